// A table handed to the compact encoder column by column, as typed cells
// rather than Python objects (an Arrow table's buffers, say). The encoder
// writes it as it writes the list of its rows as dicts without their absent
// cells: the same Shredder, table form and column kinds, so the same bytes.
// The source enters its strings itself, as UTF-8 that stays where it is
// until the document is written: no str is made for them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/column_kind.h"
#include "encoder/outcome.h"
#include "encoder/output.h"
#include "encoder/snapshot.h"
#include "encoder/texts.h"
#include "foundation/membuf.h"

namespace vorn {

// Enters texts in the document's string table, each new one not yet written.
class TextEntry {
 public:
  TextEntry(Texts& texts, StringTable& strings) noexcept : texts_(texts), strings_(strings) {}
  // The entry of `utf8[0..length)` (strict UTF-8, kept alive by the source
  // until the document is written). -1 with MemoryError pending; -2 for a
  // text too long for the format.
  int64_t operator()(const char* utf8, size_t length) noexcept;

 private:
  Texts& texts_;  // borrowed: no object is held for these texts
  StringTable& strings_;
};

// A source answers with an Outcome: written (the cells are given), declined
// (nothing pending: the caller writes the table another way) or failed
// (MemoryError pending).

class ColumnSource {
 public:
  virtual size_t rows() const noexcept = 0;
  virtual size_t columns() const noexcept = 0;
  // The entry of column `c`'s name.
  virtual Outcome name(size_t c, TextEntry& enter, uint32_t& text) noexcept = 0;
  // Sets the bits of the rows where column `c` has a value in `bits`
  // (zeroed, 32 rows a word) and counts them in `present`: the rows' shapes
  // and so the table's form, before a cell is read. `unfit` for a column of
  // a type the source cannot give.
  virtual Outcome presence(size_t c, uint32_t* bits, size_t& present) noexcept = 0;
  // Appends a node for each cell of column `c` (not one of records) in rows
  // [from, to) that has a value, in row order (ints, floats, bools, strs):
  // those of the rows presence() named. A list of scalars appends its items to `items`
  // and is the node {.i = count << 32 | where its items start},
  // NodeKind::list. Asked once a column, just before it is written, so that
  // one column's nodes are held at a time: the source's own cells are what
  // stays alive for the call.
  virtual Outcome cells(size_t c, size_t from, size_t to, TextEntry& enter, Scratch<Node>& cells,
                        Scratch<Node>& items) noexcept = 0;
  // Whether each cell of column `c` (or of its member `m`; kColumn for the
  // column itself) that has a value is a list: such a column is written as
  // values whatever its lists hold, so its cells are read a stretch of rows
  // at a time.
  static constexpr size_t kColumn = SIZE_MAX;
  virtual bool lists(size_t c, size_t m) const noexcept = 0;
  // Column `c`'s members when each of its cells is a record of those keys,
  // in this order; 0 for a column of scalars.
  virtual size_t members(size_t c) const noexcept = 0;
  virtual Outcome member_name(size_t c, size_t m, TextEntry& enter, uint32_t& text) noexcept = 0;
  // Appends a node for member `m` of each record of column `c` in rows
  // [from, to), in row order: a scalar or a list of them (as in cells()),
  // or None where it has no value.
  virtual Outcome member_cells(size_t c, size_t m, size_t from, size_t to, TextEntry& enter,
                               Scratch<Node>& cells, Scratch<Node>& items) noexcept = 0;

 protected:
  ~ColumnSource() = default;
};

// Writes the compact document of `table`'s rows into `out` (empty), for a
// decoder whose budget starts at `budget_base`: the bytes of the list of its
// rows. Declined (nothing pending) wherever that list would not be written
// as a table here: fewer than two rows, a form other than a table, too many
// or repeated columns, a cell the source cannot give, over the budget. Such
// a cell may be met once part of `out` is written: the caller drops it.
Outcome write_compact_table(ColumnSource& table, int64_t budget_base, Output& out) noexcept;

}  // namespace vorn
