#include "typed/walk.h"

#include <cstring>

#include "typed/convert.h"
#include "vorn_native/columns/row_filler.h"
#include "vorn_native/columns/table_body.h"
#include "vorn_native/decoder/primitives.h"
#include "vorn_native/decoder/values.h"

namespace vorn::typed {

namespace {

// Any value: the object target's, then converted.
PyObject* read_converted(DecodeContext& c, Run& run, uint32_t node, int depth) {
  const uint8_t* at = c.pos;
  Owned value = Owned::steal(read_value(c, depth));
  if (!value) return nullptr;
  size_t steps = run.steps();
  PyObject* out = convert(c, run, node, value.get(), depth);
  if (out == nullptr) run.offset_at(steps, c.offset(at));
  return out;
}

// A List (its tag at `at`, read) of `node`'s items, as read_list reads one.
PyObject* read_list_typed(DecodeContext& c, Run& run, const NodePlan& node, uint32_t index,
                          const uint8_t* at, int depth) {
  uint64_t count;
  if (!read_length(c, count)) return nullptr;
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  int64_t claim = int64_t(count) * 8;
  if (!c.claim_slots(claim)) {  // a list that grows as its items arrive: the object target's
    c.pos = at;
    return read_converted(c, run, index, depth);
  }
  Owned list = Owned::steal(PyList_New(Py_ssize_t(count)));
  if (!list) return c.python_failed();
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = read_typed(c, run, node.item, depth + 1);
    if (item == nullptr) {
      run.item_step(i);
      return nullptr;
    }
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  c.release_slots(claim);
  return finish_sequence(c, run, node, list.release());
}

// An Object (its tag read) as a dict of `node`'s values, as
// read_object reads one.
PyObject* read_dict_typed(DecodeContext& c, Run& run, const NodePlan& node, int depth) {
  uint64_t count;
  if (!read_length(c, count)) return nullptr;
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return c.python_failed();
  for (uint64_t i = 0; i < count; ++i) {
    StringItem key;
    if (!read_string_item(c, key)) return nullptr;
    Owned key_ref = Owned::steal(key.str);
    Owned value = Owned::steal(read_typed(c, run, node.item, depth + 1));
    if (!value) {
      run.step("[...]");
      return nullptr;
    }
    if (PyDict_SetItem(dict.get(), key.str, value.get()) < 0) return c.python_failed();
    if (uint64_t(PyDict_Size(dict.get())) != i + 1) {
      return c.fail_at(c.offset(c.pos),
                       {"duplicate key '", span_text(c, key.start, key.length), "'"});
    }
  }
  return dict.release();
}

// The most keys an object read as a record may have: its keys are checked
// against each other by their text. Larger objects are read as dicts.
constexpr uint64_t kMaxRecordKeys = 32;

// An Object (its tag at `at`, read) as the record of `node`: known keys read
// by their field's node, the others by the object target and dropped, the
// checks and failures of read_object.
PyObject* read_record_typed(DecodeContext& c, Run& run, const NodePlan& node, uint32_t index,
                            const uint8_t* at, int depth) {
  uint64_t count;
  if (!read_length(c, count)) return nullptr;
  if (count > c.remaining()) return c.fail("truncated input", c.pos);
  if (count > kMaxRecordKeys) {
    c.pos = at;
    return read_converted(c, run, index, depth);
  }
  ScratchFrame frame(run, node.fields.size());
  if (!frame.ok()) return c.python_failed();
  Owned dict;
  if (!node.cls) {
    dict = Owned::steal(PyDict_New());
    if (!dict) return c.python_failed();
  }
  struct Span {
    size_t start, length;
  } spans[kMaxRecordKeys];
  for (size_t i = 0; i < count; ++i) {
    StringItem key;
    if (!read_string_item(c, key)) return nullptr;
    Owned key_ref = Owned::steal(key.str);
    PyObject* found = PyDict_GetItemWithError(node.index.get(), key.str);
    if (found == nullptr && PyErr_Occurred()) return c.python_failed();
    Owned value;
    const FieldPlan* field = nullptr;
    if (found != nullptr) {
      field = &node.fields[size_t(PyLong_AsSsize_t(found))];
      value = Owned::steal(read_typed(c, run, field->node, depth + 1));
      if (!value && run.refused) {
        run.step("." + std::string(span_text(c, key.start, key.length)));
      }
    } else {
      value = Owned::steal(read_value(c, depth + 1));  // an unknown key's value is checked, dropped
    }
    if (!value) return nullptr;
    for (size_t k = 0; k < i; ++k) {
      if (spans[k].length == key.length &&
          std::memcmp(c.base + spans[k].start, c.base + key.start, key.length) == 0) {
        return c.fail_at(c.offset(c.pos),
                         {"duplicate key '", span_text(c, key.start, key.length), "'"});
      }
    }
    spans[i] = Span{key.start, key.length};
    if (field == nullptr) continue;
    if (dict && PyDict_SetItem(dict.get(), key.str, value.get()) < 0) return c.python_failed();
    frame.at(size_t(field - node.fields.data())) = value.release();
  }
  return finish_record(c, run, node, frame.values(), dict.get());
}

// A RowTable or ColumnTable (its tag read) as a list of the records of
// `record`: the columns read as the object target reads them, matched to the
// fields once, then each row made from its cells.
PyObject* read_table_typed(DecodeContext& c, Run& run, const NodePlan& record, uint8_t tag,
                           int depth) {
  RowFiller rows;
  bool read = tag == tag_byte(Tag::RowTable) ? read_row_table_into(c, depth, rows)
                                             : read_column_table_into(c, depth, rows);
  if (!read) return nullptr;
  MemBuf<RowFiller::Column>& columns = rows.columns();
  MemBuf<int32_t> fields;  // a column's field, -1 for a column the record ignores
  if (!fields.resize(columns.size(), -1)) return c.python_failed();
  for (size_t j = 0; j < columns.size(); ++j) {
    PyObject* found = PyDict_GetItemWithError(record.index.get(), columns[j].key);
    if (found != nullptr) {
      fields[j] = int32_t(PyLong_AsSsize_t(found));
    } else if (PyErr_Occurred()) {
      return c.python_failed();
    }
  }
  size_t count = rows.count();
  Owned list = Owned::steal(PyList_New(Py_ssize_t(count)));
  if (!list) return c.python_failed();
  for (size_t row = 0; row < count; ++row) {
    ScratchFrame frame(run, record.fields.size());
    if (!frame.ok()) return c.python_failed();
    Owned dict;
    if (!record.cls) {
      dict = Owned::steal(PyDict_New());
      if (!dict) return c.python_failed();
    }
    for (size_t j = 0; j < columns.size(); ++j) {
      RowFiller::Column& column = columns[j];
      size_t at = row;
      if (column.presence != nullptr) {
        if (!((column.presence[row >> 3] >> (row & 7)) & 1)) continue;
        at = column.next++;
      }
      int32_t f = fields[j];
      if (f < 0) continue;  // an object cell left is released with the filler
      Owned item = Owned::steal(rows.make_item(c, column, at));
      if (!item) return nullptr;
      const FieldPlan& field = record.fields[size_t(f)];
      PyObject* converted = convert(c, run, field.node, item.get(), depth + 2);
      if (converted == nullptr) {
        if (run.refused) {
          run.step("." + field.text);
        }
        run.item_step(row);
        return nullptr;
      }
      frame.at(size_t(f)) = converted;
      if (dict && PyDict_SetItem(dict.get(), column.key, converted) < 0) {
        return c.python_failed();
      }
    }
    PyObject* made = finish_record(c, run, record, frame.values(), dict.get());
    if (made == nullptr) {
      run.item_step(row);
      return nullptr;
    }
    PyList_SetItem(list.get(), Py_ssize_t(row), made);
  }
  return list.release();
}

}  // namespace

PyObject* read_typed(DecodeContext& c, Run& run, uint32_t index, int depth) {
  const NodePlan* node = &run.plan.nodes[index];
  if (node->whole) return read_converted(c, run, index, depth);
  if (depth > kMaxDepth || c.pos >= c.end) [[unlikely]]
    return read_converted(c, run, index, depth);  // the reader's failure
  const uint8_t* at = c.pos;
  uint8_t tag = *at;
  bool table = tag == tag_byte(Tag::RowTable) || tag == tag_byte(Tag::ColumnTable);
  bool object = tag == tag_byte(Tag::Object);
  if (node->kind == NodeKind::choice && (tag == tag_byte(Tag::List) || table || object)) {
    // A union reads a list by its array member, an object by its object member.
    int32_t member = node->members[size_t(object ? ValueKind::object : ValueKind::array)];
    if (member < 0) return read_converted(c, run, index, depth);
    index = uint32_t(member);
    node = &run.plan.nodes[index];
  }
  if (object && (node->kind == NodeKind::record || node->kind == NodeKind::dict)) {
    ++c.pos;
    size_t steps = run.steps();
    PyObject* value = node->kind == NodeKind::dict
                          ? read_dict_typed(c, run, *node, depth)
                          : read_record_typed(c, run, *node, index, at, depth);
    if (value == nullptr) run.offset_at(steps, c.offset(at));
    return value;
  }
  if (node->kind == NodeKind::list) {
    if (tag == tag_byte(Tag::List)) {
      ++c.pos;
      return read_list_typed(c, run, *node, index, at, depth);
    }
    const NodePlan& item = run.plan.nodes[node->item];
    if (table && item.whole && item.kind == NodeKind::dict && node->build == Build::list) {
      return read_value(c, depth);  // rows of dicts, as the object target makes them
    }
    if (table && item.kind == NodeKind::record) {
      ++c.pos;
      size_t steps = run.steps();
      PyObject* rows = read_table_typed(c, run, item, tag, depth);
      if (rows != nullptr) rows = finish_sequence(c, run, *node, rows);
      if (rows == nullptr) run.offset_at(steps, c.offset(at));
      return rows;
    }
  }
  return read_converted(c, run, index, depth);
}

}  // namespace vorn::typed
