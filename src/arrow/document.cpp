#include "arrow/document.h"

#include <cstring>
#include <string>

#include "arrow/conform.h"
#include "arrow/nested.h"
#include "arrow/values.h"
#include "foundation/fault.h"
#include "foundation/owned.h"
#include "vorn_native/columns/column_body.h"
#include "vorn_native/columns/table_body.h"
#include "vorn_native/columns/typed_list.h"
#include "vorn_native/decoder/context.h"
#include "vorn_native/decoder/primitives.h"
#include "vorn_native/decoder/values.h"

namespace vorn::arrow {

namespace {

// What the walk along the path found.
struct Found {
  Found(Shared& s, PyObject* p) noexcept : shared(s), path(p) {}
  Shared& shared;
  PyObject* path;                  // borrowed tuple
  ColumnPtr table;                 // a table read straight into columns
  Owned value;                     // or a value read as Python objects ...
  Py_ssize_t rest = 0;             // ... at this many path steps, the others still to follow
  PyObject* error_type = nullptr;  // or the path leads nowhere (with `error`)
  std::string error;
};

PyObject* placeholder() {
  Py_INCREF(Py_None);
  return Py_None;
}

// Raises the refusal recorded in `shared`: TypeError, or vorn.OutputTooLarge
// (defined in Python, with its column, bytes asked and budget).
void raise_refusal(const Shared& shared) {
  if (shared.refused == Refusal::types || shared.refused == Refusal::values) {
    raise_with(shared.refused == Refusal::types ? PyExc_TypeError : PyExc_ValueError,
               PyUnicode_FromString(("vorn: " + shared.refusal).c_str()));
    return;
  }
  Owned module = Owned::steal(PyImport_ImportModule("vorn._arrow_table"));
  if (!module) return;
  Owned type = Owned::steal(PyObject_GetAttrString(module.get(), "OutputTooLarge"));
  if (!type) return;
  PyObject* column =
      PyUnicode_DecodeUTF8(shared.refusal.data(), Py_ssize_t(shared.refusal.size()), "replace");
  if (column == nullptr) return;
  Owned error = Owned::steal(PyObject_CallFunction(
      type.get(), "NKK", column, static_cast<unsigned long long>(shared.budget.asked()),
      static_cast<unsigned long long>(shared.budget.limit())));
  if (error) PyErr_SetObject(type.get(), error.get());
}

void lead_nowhere(Found& found, PyObject* type, std::string text) {
  if (found.error_type != nullptr) return;
  found.error_type = type;
  found.error = std::move(text);
}

// Whether the list at `c.pos` opens with a dict (or is empty), read ahead
// without moving: a list of values is read as values, to be a table of one
// column, as a list of anything else is, to be refused by what it holds.
bool first_item_is_dict(const DecodeContext& c) {
  const uint8_t* p = c.pos + 1;  // the count's varint
  uint64_t count = 0;
  for (int shift = 0; p < c.end && shift < 64; shift += 7) {
    uint8_t byte = *p++;
    count |= uint64_t(byte & 0x7F) << shift;
    if (byte < 0x80) {
      // A bad count is the rows' reader's to refuse.
      return count == 0 || p == c.end || *p == tag_byte(Tag::Object);
    }
  }
  return true;
}

// The table at the end of the path: tables and typed lists of records are read
// into columns, anything else as Python values.
PyObject* read_target(DecodeContext& c, int depth, Found& found) {
  uint8_t tag = *c.pos;
  if (tag == tag_byte(Tag::RowTable) || tag == tag_byte(Tag::ColumnTable)) {
    ++c.pos;
    TableFiller filler(found.shared);
    bool read = tag == tag_byte(Tag::RowTable) ? read_row_table_into(c, depth, filler)
                                               : read_column_table_into(c, depth, filler);
    found.table.reset(filler.finish());
    return read ? placeholder() : nullptr;
  }
  if (tag == tag_byte(Tag::TypedList)) {
    ++c.pos;
    uint64_t count;
    if (!read_typed_list_count(c, count)) return nullptr;
    ColumnPath path;  // the table's
    Column* column =
        read_arrow_column(c, found.shared, size_t(count), nullptr, size_t(count), depth + 1, path);
    if (column == nullptr) return c.failure == Failure::none ? placeholder() : nullptr;
    if (column->type == Type::Struct) {
      found.table.reset(column);
      return placeholder();
    }
    // A typed list of values is a table of one column.
    ColumnPtr values(column);
    found.table.reset(Column::make(Type::Struct, column->length, found.shared.budget));
    if (!found.table || !values->set_name("values", 6) ||
        !found.table->adopt_child(values.release())) {
      return unmade(c, found.shared, path) ? placeholder() : nullptr;
    }
    return placeholder();
  }
  if (tag == tag_byte(Tag::List) && first_item_is_dict(c)) {
    // A list of dicts: its rows read straight into columns.
    ++c.pos;
    ColumnPath path;  // the table's
    NestedColumn rows(found.shared, path, 0);
    std::string misfit;
    if (!rows.start(c) || !rows.read_rows(c, depth, misfit)) return nullptr;
    if (!misfit.empty()) {
      lead_nowhere(found, PyExc_TypeError, "vorn: expected a list of records, found " + misfit);
      return placeholder();
    }
    found.table.reset(rows.finish(c));
    return found.table || c.failure == Failure::none ? placeholder() : nullptr;
  }
  PyObject* value = read_value(c, depth);
  if (value == nullptr) return nullptr;
  found.value = Owned::steal(value);
  found.rest = PyTuple_Size(found.path);
  return placeholder();
}

PyObject* read_along(DecodeContext& c, int depth, Py_ssize_t step, Found& found);

// An Object on the path: its members are read as the decoder reads them, the
// one under the path's key along the rest of the path.
PyObject* read_object_along(DecodeContext& c, int depth, Py_ssize_t step, Found& found,
                            PyObject* wanted) {
  uint64_t count;
  if (!read_length(c, count)) return nullptr;
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return c.python_failed();
  bool seen = false;
  for (uint64_t i = 0; i < count; ++i) {
    StringItem key;
    if (!read_string_item(c, key)) return nullptr;
    Owned key_ref = Owned::steal(key.str);
    int match = seen ? 0 : PyObject_RichCompareBool(key.str, wanted, Py_EQ);
    if (match < 0) return c.python_failed();
    seen = seen || match;
    Owned value =
        Owned::steal(match ? read_along(c, depth + 1, step + 1, found) : read_value(c, depth + 1));
    if (!value) return nullptr;
    if (PyDict_SetItem(dict.get(), key.str, value.get()) < 0) return c.python_failed();
    if (uint64_t(PyDict_Size(dict.get())) != i + 1) {
      return c.fail_at(c.offset(c.pos),
                       {"duplicate key '", span_text(c, key.start, key.length), "'"});
    }
  }
  if (!seen) {
    Owned text = Owned::steal(PyObject_Repr(wanted));
    const char* chars = "?";
    size_t size = 1;
    if (!text || !utf8_of(text.get(), chars, size)) return c.python_failed();
    lead_nowhere(
        found, PyExc_KeyError,
        "vorn: no member " + std::string(chars, size) + " at path step " + std::to_string(step));
  }
  return placeholder();
}

// A List on the path: its items are read as the decoder reads them, the one
// at the path's index along the rest of the path.
PyObject* read_list_along(DecodeContext& c, int depth, Py_ssize_t step, Found& found,
                          long long wanted) {
  uint64_t count;
  if (!read_length(c, count)) return nullptr;
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  long long index = wanted < 0 ? wanted + (long long)count : wanted;
  for (uint64_t i = 0; i < count; ++i) {
    Owned item = Owned::steal(index == (long long)i ? read_along(c, depth + 1, step + 1, found)
                                                    : read_value(c, depth + 1));
    if (!item) return nullptr;
  }
  if (index < 0 || uint64_t(index) >= count) {
    lead_nowhere(found, PyExc_IndexError,
                 "vorn: index " + std::to_string(wanted) + " out of range at path step " +
                     std::to_string(step));
  }
  return placeholder();
}

PyObject* read_along(DecodeContext& c, int depth, Py_ssize_t step, Found& found) {
  // The checks of the value reader, before any tag is looked at.
  if (depth > kMaxDepth) return c.fail("nesting too deep", c.pos);
  if (c.pos >= c.end) return c.fail("truncated input", c.pos);
  if (step == PyTuple_Size(found.path)) return read_target(c, depth, found);
  PyObject* wanted = PyTuple_GetItem(found.path, step);
  uint8_t tag = *c.pos;
  if (tag == tag_byte(Tag::Object) && PyUnicode_Check(wanted)) {
    ++c.pos;
    return read_object_along(c, depth, step, found, wanted);
  }
  if (tag == tag_byte(Tag::List) && PyLong_Check(wanted) && !PyBool_Check(wanted)) {
    long long index = PyLong_AsLongLong(wanted);
    if (index == -1 && PyErr_Occurred()) return c.python_failed();
    ++c.pos;
    return read_list_along(c, depth, step, found, index);
  }
  // Anchors, references and anything the path cannot enter: the value as
  // Python objects, followed along the rest of the path afterwards.
  PyObject* value = read_value(c, depth);
  if (value == nullptr) return nullptr;
  found.value = Owned::steal(value);
  found.rest = step;
  return placeholder();
}

// Follows the rest of the path through Python values. The steps are exact
// strs and ints, so that no lookup runs Python code; each value on the way is
// held. Null with an exception set.
Owned follow(Found& found) {
  Owned value = Owned::borrow(found.value.get());
  for (Py_ssize_t step = found.rest; step < PyTuple_Size(found.path); ++step) {
    PyObject* wanted = PyTuple_GetItem(found.path, step);
    PyObject* next;
    if (PyDict_Check(value.get()) && PyUnicode_Check(wanted)) {
      next = PyDict_GetItemWithError(value.get(), wanted);
      if (next == nullptr) {
        if (!PyErr_Occurred()) {
          raise_with(PyExc_KeyError,
                     PyUnicode_FromFormat("vorn: no member %R at path step %zd", wanted, step));
        }
        return Owned();
      }
    } else if (PyList_Check(value.get()) && PyLong_Check(wanted) && !PyBool_Check(wanted)) {
      Py_ssize_t index = PyLong_AsSsize_t(wanted);
      if (index == -1 && PyErr_Occurred()) return Owned();
      if (index < 0) index += PyList_Size(value.get());
      next = index >= 0 ? PyList_GetItem(value.get(), index) : nullptr;
      if (next == nullptr) {
        PyErr_Clear();
        raise_with(
            PyExc_IndexError,
            PyUnicode_FromFormat("vorn: index %R out of range at path step %zd", wanted, step));
        return Owned();
      }
    } else {
      raise_with(PyExc_TypeError,
                 PyUnicode_FromFormat("vorn: path step %zd (%R) cannot enter %S", step, wanted,
                                      reinterpret_cast<PyObject*>(Py_TYPE(value.get()))));
      return Owned();
    }
    value = Owned::borrow(next);
  }
  return value;
}

// Arrow's field names end at their first NUL: a name that holds one would
// come out cut short, and two columns could come out under one name. True
// when a name under `column` holds one, with `path` its column's name path
// (`outer.inner`, NULs shown as \x00).
bool name_holds_nul(const Column& column, std::string& path) {
  size_t outer = path.size();
  for (size_t i = 0; i < column.child_count(); ++i) {
    const Column& child = *column.child(i);
    const char* name = reinterpret_cast<const char*>(child.name.data());
    size_t length = child.name.size() == 0 ? 0 : child.name.size() - 1;  // without the final NUL
    // A list's item is not a column of its own: its path is the list's.
    if (column.type == Type::Struct) {
      path.resize(outer);
      if (!path.empty()) path += '.';
      for (size_t k = 0; k < length; ++k)
        path += name[k] != '\0' ? std::string(1, name[k]) : "\\x00";
      if (std::memchr(name, 0, length) != nullptr) return true;
    }
    if (name_holds_nul(child, path)) return true;
  }
  path.resize(outer);
  return false;
}

}  // namespace

Batch* decode_table(const uint8_t* input, size_t length, PyObject* path, Shared& shared) {
  Found found{shared, path};
  Owned done = Owned::steal(decode_document_with(
      input, length, [&](DecodeContext& c) { return read_along(c, 0, 0, found); }));
  if (!done) return nullptr;
  if (found.error_type != nullptr) {
    raise_with(found.error_type, PyUnicode_FromString(found.error.c_str()));
    return nullptr;
  }
  if (found.value) {
    // The decoded values are read as they stand, borrowed: no collection
    // (and none of the finalizers it may run) comes between.
    CollectorPause pause;
    Owned value = follow(found);
    if (!value) return nullptr;
    found.table.reset(table_from_objects(shared, value.get()));
    if (!found.table && PyErr_Occurred()) return nullptr;
  }
  if (shared.refused != Refusal::none) {
    raise_refusal(shared);
    return nullptr;
  }
  if (!found.table) throw InternalFault("no table and no refusal");
  std::string column;
  if (name_holds_nul(*found.table, column)) {
    raise_with(PyExc_ValueError,
               PyUnicode_FromString(("vorn: column '" + column +
                                     "': an Arrow field name cannot hold a NUL character")
                                        .c_str()));
    return nullptr;
  }
  if (shared.schema != nullptr &&
      !conform_table(*found.table, *shared.schema, shared.decimal_floats, shared)) {
    if (!PyErr_Occurred()) raise_refusal(shared);
    return nullptr;
  }
  found.table->seal();
  return Batch::make(found.table.release());
}

}  // namespace vorn::arrow
