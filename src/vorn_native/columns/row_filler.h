// The rows of a table. A table sends its columns one after the other, each
// for every row. Placing each item into its row as its column is read would
// walk all the row dicts once per column, and would make the items of one row
// far apart in memory; for large tables both cost more than the reading. The
// filler keeps each column as it stands in the input (integers, decimal
// mantissas, dictionary indexes, the bits of a Booleans column; objects only
// for the other kinds) and makes the rows at the end, one at a time with
// their items: the work of a row stays in the caches, and the objects of a
// row lie together, which also makes freeing the result cheaper. A table
// whose columns are broken never pays for its row count.
#pragma once

#include "foundation/membuf.h"
#include "foundation/owned.h"
#include "vorn_native/columns/key_list.h"
#include "vorn_native/columns/slots.h"

namespace vorn {

class RowFiller {
 public:
  RowFiller() noexcept = default;
  RowFiller(const RowFiller&) = delete;
  RowFiller& operator=(const RowFiller&) = delete;
  ~RowFiller();

  // Prepares `count` rows for the columns `keys`. False with the failure
  // recorded.
  bool init(DecodeContext& c, const KeyList& keys, size_t count);
  // Reads the next column's body at `depth`, under `key`: for every row when
  // `bitmap` is null, otherwise for the `present` rows whose bit is set, in
  // increasing order. False with the failure recorded.
  bool read_column(DecodeContext& c, PyObject* key, const uint8_t* bitmap, size_t present,
                   int depth);
  // Makes the rows and hands over their list (a new reference), or null with
  // the failure recorded.
  PyObject* finish(DecodeContext& c);

  // One column as read, one cell a present row: an owned object (Values,
  // ObjectColumn), an integer (DeltaIntegers), a mantissa (Decimals) or an
  // index (StringDictionary); Booleans keep their bits in the input.
  struct Column {
    PyObject* key;            // borrowed from `keys_`
    const uint8_t* presence;  // null: every row
    const uint8_t* bits;      // Booleans
    uint64_t* cells;          // PyMem, owned by the filler
    size_t filled;
    size_t capacity;
    size_t next;     // the cell of the next present row, while rows are made
    size_t entries;  // StringDictionary: its first entry in `entries_`
    ColumnKind kind;
    uint8_t scale;  // Decimals
  };

  // For targets that make their own rows from the columns read (the typed
  // target): the row count, the columns, and the item of a column's cell
  // `at` (a new reference, or null with the failure recorded; an object cell
  // is handed over and left empty).
  size_t count() const noexcept { return count_; }
  MemBuf<Column>& columns() noexcept { return columns_; }
  PyObject* make_item(DecodeContext& c, Column& column, size_t at);

 private:
  friend struct CellSlots;

  // Row `row` (rows are made in increasing order): a new dict, or null with
  // the failure recorded.
  PyObject* make_row(DecodeContext& c, size_t row);

  RowMaker maker_;
  size_t count_ = 0;
  bool made_ = false;       // the rows are made: no cell holds an object
  MemBuf<PyObject*> keys_;  // owned: the caller's key list is gone by finish()
  MemBuf<Column> columns_;
  MemBuf<PyObject*> entries_;  // owned: the dictionaries' entries
};

}  // namespace vorn
