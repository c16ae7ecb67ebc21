#include "vorn_native/columns/row_filler.h"

#include "vorn_native/columns/column_body.h"

namespace vorn {

namespace {

bool holds_objects(ColumnKind kind) {
  return kind == ColumnKind::Values || kind == ColumnKind::ObjectColumn;
}

}  // namespace

// Takes a column's items as they stand in the input, into the filler's
// newest column.
struct CellSlots {
  RowFiller& filler;
  RowFiller::Column& col;  // the filler's newest column (its columns never move)
  size_t count;            // items of the column

  bool push(DecodeContext& c, uint64_t cell) {
    if (col.filled == col.capacity) [[unlikely]] {
      size_t capacity = col.capacity < 8 ? 8 : 2 * col.capacity;
      if (capacity > count) capacity = count;
      void* grown = PyMem_Realloc(col.cells, capacity * sizeof(uint64_t));
      if (grown == nullptr) return (PyErr_NoMemory(), c.python_failed());
      col.cells = static_cast<uint64_t*>(grown);
      col.capacity = capacity;
    }
    col.cells[col.filled++] = cell;
    return true;
  }

  bool begin_column(DecodeContext& c, ColumnKind kind) {
    col.kind = kind;
    if (kind == ColumnKind::Booleans || count == 0) return true;
    // Every item of the other kinds but an object column's takes a byte of
    // input at least; an object column's dicts are about to be made anyway.
    size_t capacity = count;
    if (kind != ColumnKind::ObjectColumn && c.remaining() < capacity) capacity = c.remaining();
    if (capacity == 0) return true;
    col.cells = static_cast<uint64_t*>(PyMem_Malloc(capacity * sizeof(uint64_t)));
    if (col.cells == nullptr) return (PyErr_NoMemory(), c.python_failed());
    col.capacity = capacity;
    return true;
  }
  bool put(DecodeContext& c, size_t, PyObject* item) {
    if (!push(c, uint64_t(reinterpret_cast<uintptr_t>(item)))) {
      Py_DECREF(item);
      return false;
    }
    return true;
  }
  bool put_int(DecodeContext& c, size_t, int64_t value) { return push(c, uint64_t(value)); }
  bool begin_decimals(DecodeContext&, unsigned scale) {
    col.scale = uint8_t(scale);
    return true;
  }
  bool put_decimal(DecodeContext& c, size_t, int64_t mantissa) {
    return push(c, uint64_t(mantissa));
  }
  bool begin_dictionary(DecodeContext& c, PyObject* const* entries, size_t size) {
    col.entries = filler.entries_.size();
    if (!filler.entries_.reserve(filler.entries_.size() + size)) return c.python_failed();
    for (size_t j = 0; j < size; ++j) {
      Py_INCREF(entries[j]);
      filler.entries_.push_reserved(entries[j]);
    }
    return true;
  }
  bool put_index(DecodeContext& c, size_t, size_t index) { return push(c, index); }
  bool put_bitmap(DecodeContext&, const uint8_t* bits, size_t) {
    col.bits = bits;
    return true;
  }
};

template bool read_column_body(DecodeContext&, size_t, int, CellSlots&);

RowFiller::~RowFiller() {
  for (Column& column : columns_) {
    if (holds_objects(column.kind) && !made_) {
      for (size_t i = 0; i < column.filled; ++i) {
        Py_XDECREF(reinterpret_cast<PyObject*>(uintptr_t(column.cells[i])));
      }
    }
    PyMem_Free(column.cells);
  }
  for (PyObject* entry : entries_) Py_DECREF(entry);
  for (PyObject* key : keys_) Py_DECREF(key);
}

bool RowFiller::init(DecodeContext& c, const KeyList& keys, size_t count) {
  // Rows are made with every key (when that pays) and lose the keys of
  // absent members as they are filled: cheaper than growing each dict.
  if (!maker_.init(c, keys, count)) return false;
  count_ = count;
  if (!columns_.reserve(keys.size()) || !keys_.reserve(keys.size())) return c.python_failed();
  for (size_t k = 0; k < keys.size(); ++k) {
    Py_INCREF(keys.key(k));
    keys_.push_reserved(keys.key(k));
  }
  return true;
}

bool RowFiller::read_column(DecodeContext& c, PyObject* key, const uint8_t* bitmap, size_t present,
                            int depth) {
  // The key list the caller reads from is gone when the rows are made: the
  // column names the filler's own reference to its key.
  VORN_ASSERT(columns_.size() < keys_.size() && keys_[columns_.size()] == key);
  key = keys_[columns_.size()];
  // Until its kind byte is read, a column holds nothing (kind Booleans).
  columns_.push_reserved(
      Column{key, bitmap, nullptr, nullptr, 0, 0, 0, 0, ColumnKind::Booleans, 0});
  CellSlots slots{*this, columns_.back(), bitmap == nullptr ? count_ : present};
  return read_column_body(c, slots.count, depth, slots);
}

PyObject* RowFiller::make_item(DecodeContext& c, Column& column, size_t at) {
  PyObject* item;
  switch (column.kind) {
    case ColumnKind::DeltaIntegers:
      item = PyLong_FromLongLong(static_cast<long long>(int64_t(column.cells[at])));
      break;
    case ColumnKind::Decimals:
      if (column.scale != 0) {
        return column_body::scaled_decimal(c, int64_t(column.cells[at]), column.scale);
      }
      item = PyLong_FromLongLong(static_cast<long long>(int64_t(column.cells[at])));
      break;
    case ColumnKind::StringDictionary:
      item = entries_[column.entries + size_t(column.cells[at])];
      Py_INCREF(item);
      return item;
    case ColumnKind::Booleans:
      item = ((column.bits[at >> 3] >> (at & 7)) & 1) ? Py_True : Py_False;
      Py_INCREF(item);
      return item;
    default:
      item = reinterpret_cast<PyObject*>(uintptr_t(column.cells[at]));
      column.cells[at] = 0;
      VORN_ASSERT(item != nullptr);
      return item;
  }
  return item != nullptr ? item : c.python_failed();
}

PyObject* RowFiller::finish(DecodeContext& c) {
  Owned rows = Owned::steal(PyList_New(Py_ssize_t(count_)));
  if (!rows) return c.python_failed();
  for (size_t row = 0; row < count_; ++row) {
    PyObject* dict = make_row(c, row);
    if (dict == nullptr) return nullptr;
    if (PyList_SetItem(rows.get(), Py_ssize_t(row), dict) != 0) return c.python_failed();
  }
  made_ = true;  // every object the cells held is in a row now
  return rows.release();
}

PyObject* RowFiller::make_row(DecodeContext& c, size_t row) {
  Owned dict = Owned::steal(maker_.make());
  if (!dict) return c.python_failed();
  const bool prefilled = maker_.prefills();
  for (Column& column : columns_) {
    size_t at = row;
    if (column.presence != nullptr) {
      if (!((column.presence[row >> 3] >> (row & 7)) & 1)) {
        if (prefilled && PyDict_DelItem(dict.get(), column.key) < 0) return c.python_failed();
        continue;
      }
      at = column.next++;
    }
    PyObject* item = make_item(c, column, at);
    if (item == nullptr) return nullptr;
    int status = PyDict_SetItem(dict.get(), column.key, item);
    Py_DECREF(item);
    if (status < 0) return c.python_failed();
  }
  return dict.release();
}

}  // namespace vorn
