// Reading the cells of a nested column: from the input, with the value
// reader's checks and failures in its order, and from decoded objects.
#include <cstring>
#include <string_view>

#include "arrow/nested.h"
#include "arrow/values.h"
#include "vorn_native/columns/column_body.h"
#include "vorn_native/decoder/primitives.h"
#include "vorn_native/decoder/values.h"

namespace vorn::arrow {

// The scalars and strings of one value, as the column body's readers take
// them, into one node.
struct NestedInto {
  NestedColumn& self;
  NestedNode& node;
  const ColumnPath& path;

  // The row argument is ignored: the node this holds says where the value goes, so column_body's
  // readers can write one scalar or string into any level of the tree.
  bool take_scalar(DecodeContext& c, size_t, Scalar kind, int64_t integer, double number) {
    return self.put_scalar(c, node, path, kind, integer, number);
  }
  bool take_text(DecodeContext& c, size_t, const uint8_t* text, size_t length) {
    return self.put_text(c, node, path, reinterpret_cast<const char*>(text), length);
  }
};

// Reads one whole value with the decoder's reader and drops it, so a refused column or a repeated
// key still has its bytes checked and the position moved past them; false when read_value gave no
// object.
bool NestedColumn::skip(DecodeContext& c, int depth) {
  Owned value = Owned::steal(read_value(c, depth));
  return bool(value);
}

// row_ is set first so a refusal anywhere in this cell can name its row; the value then starts at
// type level 1, the column's own.
bool NestedColumn::read_cell(DecodeContext& c, size_t row, int depth) {
  row_ = row;
  return reach(c, row) && read_into(c, root_, path_, depth, 1);
}

bool NestedColumn::read_into(DecodeContext& c, NestedNode& node, const ColumnPath& path, int depth,
                             int level) {
  // Once refused, each later value goes only through the decoder, which keeps its checks and
  // failures while nothing is written.
  if (broken_) return skip(c, depth);
  // The value reader's own checks, in its order.
  if (depth > kMaxDepth) return c.fail("nesting too deep", c.pos);
  if (c.pos >= c.end) return c.fail("truncated input", c.pos);
  uint8_t tag = *c.pos;
  // None takes its one byte and becomes a null entry at this node, whatever type the node has.
  if (tag == tag_byte(Tag::None)) {
    ++c.pos;
    return put_null(c, node, path);
  }
  Type type = node.column->type;
  if (tag == tag_byte(Tag::List) || tag == tag_byte(Tag::Object)) {
    bool list = tag == tag_byte(Tag::List);
    // level counts Arrow type levels, not input depth: a list or dict at level 65 would nest
    // deeper than kMaxTypeDepth, and a node already settled to the other kind cannot take it
    // either; after either refusal broken_ is set and the whole value is skipped below.
    if (level > kMaxTypeDepth)
      problem("nests more than 64 levels deep");
    else if (type != Type::Null && type != (list ? Type::List : Type::Struct)) {
      problem(conflict_text(list ? "a list" : "a dict", type));
    }
    if (broken_) return skip(c, depth);
    // The tag is consumed only here, so the skip above still starts at the tag.
    ++c.pos;
    return list ? read_list(c, node, path, depth, level) : read_record(c, node, path, depth, level);
  }
  NestedInto into{*this, node, path};
  // Each reader returns 0 when the tag is not its own, a positive value when it took the value,
  // and a negative one on a recorded failure.
  int taken = column_body::take_scalar(c, 0, into);
  if (taken == 0) taken = column_body::take_text(c, 0, into);
  if (taken != 0) {
    // Scalars nest no deeper than the values around them, except as the
    // column's first level.
    if (taken > 0 && level > kMaxTypeDepth && !broken_) problem("nests more than 64 levels deep");
    return taken > 0;
  }
  // Anchors, references and tables (and what is no value at all): as the
  // decoder reads them.
  Owned value = Owned::steal(read_value(c, depth));
  // A null from read_value is a recorded failure; an object is appended at this same type level.
  return value && put_object(c, node, path, value.get(), level);
}

bool NestedColumn::read_list(DecodeContext& c, NestedNode& node, const ColumnPath& path, int depth,
                             int level) {
  uint64_t count;
  if (!read_length(c, count)) return false;
  // Each item takes at least one byte, so a count above what is left is truncated input, found
  // before any item is read.
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  // The first list at a Null node settles it as List, which gives the node the item child the loop
  // writes into.
  if (node.column->type == Type::Null && !settle(c, node, path, Type::List)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    // If an item refuses the column, the items after it are only skipped, so the cell is still
    // read to its end.
    bool read = broken_ ? skip(c, depth + 1) : read_into(c, *node.item, path, depth + 1, level + 1);
    if (!read) return false;
  }
  // Nothing is written after a refusal, so a refused list closes no entry.
  return broken_ || close_list(c, node, path);
}

bool NestedColumn::read_record(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                               int depth, int level) {
  uint64_t count;
  if (!read_length(c, count)) return false;
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  if (node.column->type == Type::Null && !settle(c, node, path, Type::Struct)) return false;
  // Each record takes a new number; a field whose `record` already equals it was set earlier in
  // this same record, which is how a repeated key is found.
  uint64_t record = ++records_;
  size_t set = 0;
  Owned seen;  // keys that are no field, met once the column was refused: for the duplicate test
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* at = c.pos;
    if (at >= c.end) return c.fail("truncated input", at);
    const uint8_t* bytes;
    size_t length;
    NestedField* field = nullptr;
    uint64_t hash = 0;
    if (is_short_string(*at) && i < node.fields.size() && !broken_) {
      // The key the records before had here, sent as text again: its bytes
      // were checked as UTF-8 when they were first met.
      NestedField& usual = node.fields[size_t(i)];
      length = *at & kShortStringMax;
      bytes = at + 1;
      // The size test keeps memcmp inside the input; on a mismatch `field` stays null and the key
      // is read the general way from `at`.
      if (usual.length == length && size_t(c.end - bytes) >= length &&
          std::memcmp(usual.text, bytes, length) == 0) {
        if (length >= 2 && !c.append_text(bytes, length)) return false;
        c.pos = bytes + length;
        field = &usual;
      }
    }
    if (field == nullptr) {
      // Negative is a recorded failure; 0 means what stands at the key's place is no string.
      int read = column_body::text_at(c, bytes, length);
      if (read < 0) return false;
      if (read == 0) return c.fail("key must be a string", at);
      // The hint is i, the place where records in the usual order keep this key; on a miss `hash`
      // comes back for add_field.
      field = find_field(node, reinterpret_cast<const char*>(bytes), length, size_t(i), hash);
    }
    const char* text = reinterpret_cast<const char*>(bytes);
    bool duplicate = false;
    if (field != nullptr) {
      duplicate = field->record == record;
      field->record = record;
    } else if (!broken_) {
      field = add_field(c, node, path, text, length, hash);
      if (field == nullptr && !broken_) return false;
      if (field != nullptr) field->record = record;
    }
    // Keys with no field are kept as str in a set made on first need, so after {"a": <refused
    // value>, "b": 1, "b": 2} the second "b" is still found as a duplicate.
    if (field == nullptr) {
      if (!seen) seen = Owned::steal(PySet_New(nullptr));
      Owned key = Owned::steal(PyUnicode_FromStringAndSize(text, Py_ssize_t(length)));
      if (!seen || !key) return c.python_failed();
      int met = PySet_Contains(seen.get(), key.get());
      if (met < 0 || (met == 0 && PySet_Add(seen.get(), key.get()) < 0)) return c.python_failed();
      duplicate = met == 1;
    }
    // At the root, column_ notes the field being read so a table's refusals can name that column.
    if (&node == &root_) column_ = field;
    // A duplicate's value is still skipped before the failure is raised, so the failure's offset
    // is the position just after that value.
    if (duplicate || field == nullptr || broken_) {
      if (!skip(c, depth + 1)) return false;
    } else {
      ColumnPath field_path{&path, field->text, field->length};
      if (!read_into(c, field->node, field_path, depth + 1, level + 1)) return false;
    }
    if (duplicate) {
      return c.fail_at(c.offset(c.pos), {"duplicate key '", std::string_view(text, length), "'"});
    }
    // Repeated keys have failed by this point, so `set` counts the distinct keys of this record
    // for close_record.
    ++set;
  }
  if (broken_) return true;
  return close_record(c, node, path, record, set);
}

bool NestedColumn::put_object(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                              PyObject* value, int level) {
  // Decoded objects have no bytes left to check, so after a refusal they are simply ignored.
  if (broken_) return true;
  if (value == Py_None) return put_null(c, node, path);
  // The depth test comes after None, so a None nested too deep is still a null.
  if (level > kMaxTypeDepth) return problem("nests more than 64 levels deep");
  // bool is tested before int, as a Python bool also passes PyLong_Check.
  if (PyBool_Check(value)) {
    return put_scalar(c, node, path, Scalar::boolean, value == Py_True, 0.0);
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Ints beyond the int64 range refuse the column instead of being rounded.
    if (overflow != 0) return problem("holds an int beyond 64 bits");
    return put_scalar(c, node, path, Scalar::integer, integer, 0.0);
  }
  if (PyFloat_Check(value)) {
    return put_scalar(c, node, path, Scalar::number, 0, PyFloat_AsDouble(value));
  }
  if (PyUnicode_Check(value)) {
    const char* text;
    size_t length;
    if (!utf8_of(value, text, length)) return c.python_failed();
    return put_text(c, node, path, text, length);
  }
  Type type = node.column->type;
  if (PyList_Check(value)) {
    if (type != Type::Null && type != Type::List) return problem(conflict_text("a list", type));
    if (type == Type::Null && !settle(c, node, path, Type::List)) return false;
    Py_ssize_t size = PyList_Size(value);
    // The loop stops at a refusal, since the remaining items need no reading.
    for (Py_ssize_t i = 0; i < size && !broken_; ++i) {
      if (!put_object(c, *node.item, path, PyList_GetItem(value, i), level + 1)) return false;
    }
    return broken_ || close_list(c, node, path);
  }
  // Any object other than a list or a dict fits no Arrow type.
  if (!PyDict_Check(value)) return problem("holds a value of no Arrow type");
  if (type != Type::Null && type != Type::Struct) return problem(conflict_text("a dict", type));
  if (type == Type::Null && !settle(c, node, path, Type::Struct)) return false;
  uint64_t record = ++records_;
  size_t set = 0;
  Py_ssize_t at = 0;
  PyObject *key, *member;
  // `hint` is the key's place in dict order, the same guess the input path makes; there is no
  // duplicate test, because a dict's keys are distinct.
  for (size_t hint = 0; !broken_ && PyDict_Next(value, &at, &key, &member); ++hint) {
    if (!PyUnicode_Check(key)) return problem("holds a dict with a key that is no str");
    const char* text;
    size_t length;
    if (!utf8_of(key, text, length)) return c.python_failed();
    uint64_t hash = 0;
    NestedField* field = find_field(node, text, length, hint, hash);
    if (field == nullptr) {
      field = add_field(c, node, path, text, length, hash);
      // A refusal in add_field ends the record with true; null without a refusal is a recorded
      // failure.
      if (field == nullptr) return broken_;
      field->str = Owned::borrow(key);  // holds `text`
    }
    field->record = record;
    if (&node == &root_) column_ = field;
    ColumnPath field_path{&path, field->text, field->length};
    if (!put_object(c, field->node, field_path, member, level + 1)) return false;
    ++set;
  }
  if (broken_) return true;
  return close_record(c, node, path, record, set);
}

// Each item of the list is one row, read into the root at type level 0, so the root struct is the
// table and its fields are the columns; rows_ becomes the item count.
bool NestedColumn::read_rows(DecodeContext& c, int depth, std::string& misfit) {
  uint64_t count;
  if (!read_length(c, count)) return false;
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  table_ = true;
  rows_ = size_t(count);
  if (!settle(c, root_, path_, Type::Struct)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    row_ = size_t(i);
    // The value reader's own checks, in its order.
    if (depth + 1 > kMaxDepth) return c.fail("nesting too deep", c.pos);
    if (c.pos >= c.end) return c.fail("truncated input", c.pos);
    // After the first misfit, every later item is only read through read_value so the decoder's
    // checks still run; Object tags before that are read straight from the input into the root.
    if (misfit.empty() && *c.pos == tag_byte(Tag::Object)) {
      ++c.pos;
      if (!read_record(c, root_, path_, depth + 1, 0)) return false;
      continue;
    }
    Owned item = Owned::steal(read_value(c, depth + 1));
    if (!item) return false;
    if (!misfit.empty()) continue;
    // A dict that comes back as an object, through an anchor or a reference, is added to the root
    // the same way.
    if (PyDict_Check(item.get())) {
      if (!put_object(c, root_, path_, item.get(), 0)) return false;
      continue;
    }
    PyObject* value = item.get();
    const char* name = value == Py_None         ? "NoneType"
                       : PyBool_Check(value)    ? "bool"
                       : PyLong_Check(value)    ? "int"
                       : PyFloat_Check(value)   ? "float"
                       : PyUnicode_Check(value) ? "str"
                                                : "list";
    // A fourth item of 5 gives "int at index 3"; only the first misfit is kept, because later
    // items take the non-empty branch above.
    misfit = std::string(name) + " at index " + std::to_string(i);
  }
  return true;
}

}  // namespace vorn::arrow
