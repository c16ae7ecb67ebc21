// A table from a column source, written as the one pass writes the list of
// its rows: the source's columns stand where the Shredder's reading of the
// dicts would have put them, and the Shredder writes them from there.
#include <algorithm>
#include <new>

#include "encoder/column_source.h"
#include "encoder/emit.h"
#include "encoder/shred.h"
#include "encoder/wire.h"
#include "foundation/format.h"

namespace vorn {

int64_t TextEntry::operator()(const char* utf8, size_t length) noexcept {
  if (uint64_t(length) > kMaxLength) return -2;
  int64_t id = texts_.enter(nullptr, utf8, length, false);
  if (id < 0) return -1;
  if (size_t(id) == strings_.known.size() && !strings_.known.push(-1)) return -1;
  return id;
}

namespace {

Shred shred(Outcome got) noexcept { return got == Outcome::failed ? Shred::failed : Shred::unfit; }

// A source's cells are all scalars: nothing is kept for a walk.
class NoCells final : public CellWalker {
 public:
  Outcome walk(PyObject*, size_t) noexcept override { return Outcome::declined; }
};

}  // namespace

Shred Shredder::write_source(ColumnSource& source, TextEntry& enter, int64_t& charge) noexcept {
  size_t n = source.rows(), width = source.columns();
  // The one pass writes a list of fewer than two rows as a list.
  if (n < 2 || uint64_t(n) > kMaxLength || width > kMaxColumns) return Shred::unfit;
  size_t words = (n + 31) / 32;
  Shred result = Shred::written;
  // Column c is columns_[c]: the names first, then the cells of each.
  for (size_t c = 0; c < width && result == Shred::written; ++c) {
    uint32_t text = 0;
    Outcome got = source.name(c, enter, text);
    if (got != Outcome::written) {
      result = shred(got);
      break;
    }
    size_t had = used_;
    int64_t made = column_of(text, words);
    // Two columns of one name are one key of a dict.
    if (made < 0 || used_ == had) result = made == -1 ? Shred::failed : Shred::unfit;
  }
  // The members of columns of records, after the table's columns.
  for (size_t c = 0; c < width && result == Shred::written; ++c) {
    size_t members = source.members(c);
    if (members == 0) continue;
    if (members > kMaxColumns - used_) {
      result = Shred::unfit;
      break;
    }
    make(members);
    columns_[c].first = uint32_t(used_);
    columns_[c].width = uint32_t(members);
    used_ += members;
    for (size_t m = 0; m < members && result == Shred::written; ++m) {
      Column& member = columns_[columns_[c].first + m];
      Outcome got = source.member_name(c, m, enter, member.key);
      if (got != Outcome::written) result = shred(got);
      // Two members of one name are one key of a dict.
      for (size_t k = 0; k < m && result == Shred::written; ++k) {
        if (columns_[columns_[c].first + k].key == member.key) result = Shred::unfit;
      }
    }
  }
  // Which rows hold each column, without their cells.
  for (size_t c = 0; c < width && result == Shred::written; ++c) {
    Column& column = columns_[c];
    size_t present = 0;
    Outcome got = source.presence(c, column.bits.data(), present);
    if (got != Outcome::written) result = shred(got);
    column.present = uint32_t(present);
    // A column that holds no value is not in any row: the caller keeps it.
    // One of fewer than two records would be written as values, from dicts.
    if (column.present < (column.records() ? 2u : 1u)) result = Shred::unfit;
  }
  // The rows' key sequences, as reading the dicts counts them.
  uint32_t keys[kMaxColumns];
  int64_t last = -1;
  for (size_t r = 0; r < n && result == Shred::written; ++r) {
    uint32_t count = 0;
    for (size_t c = 0; c < width; ++c) {
      if ((columns_[c].bits[r >> 5] >> (r & 31) & 1) != 0) keys[count++] = columns_[c].key;
    }
    if (last >= 0 && shapes_.same(size_t(last), keys, count)) {
      shapes_.again(size_t(last));
    } else if ((last = shapes_.add(keys, count)) < 0) {
      result = Shred::failed;
    }
  }
  Form form = Form::none;
  if (result == Shred::written && !former_.form(shapes_, form)) result = Shred::failed;
  if (result == Shred::written && form == Form::none) result = Shred::unfit;
  if (result == Shred::written) result = write_filled(source, enter, n, form, charge);
  reset();
  return result;
}

// write_table's bytes, each column's cells read from the source just before
// it is written and let go after it: one column's nodes at a time.
Shred Shredder::write_filled(ColumnSource& source, TextEntry& enter, size_t n, Form form,
                             int64_t& charge) noexcept {
  const Scratch<uint32_t>& header = former_.header;
  if (!out_.room(1 + Output::kVarintMax)) return Shred::failed;
  out_.byte(form == Form::rows ? tag_byte(Tag::RowTable) : tag_byte(Tag::ColumnTable));
  out_.varint(header.size());
  for (uint32_t key : header) {
    if (!emit_.string(key)) return Shred::failed;
  }
  if (!out_.room(Output::kVarintMax)) return Shred::failed;
  out_.varint(n);
  if (form == Form::columns) charge += 2 * int64_t(n);
  for (uint32_t key : header) {
    auto c = size_t(column_of_[key]);
    Column& column = columns_[c];
    if (form == Form::columns) {
      // As write_table: a presence byte and, when some rows lack the key,
      // the bitmap of those that have it.
      size_t bitmap = (n + 7) / 8;
      bool all = column.present == n;
      if (!out_.room(1 + bitmap)) return Shred::failed;
      out_.byte(all ? 0 : 1);
      if (!all) out_.bytes(column.bits.data(), bitmap);
    }
    if (!column.records()) {
      Shred wrote = write_from(source, enter, c, ColumnSource::kColumn, column, 2, charge);
      if (wrote != Shred::written) return wrote;
      continue;
    }
    // As write_column writes records, a member's cells read as it comes:
    // the records' own nodes would say nothing.
    charge += int64_t(column.present) + 1;
    if (!out_.room(2 + Output::kVarintMax)) return Shred::failed;
    out_.byte(static_cast<uint8_t>(ColumnKind::ObjectColumn));
    out_.varint(column.width);
    for (uint32_t m = 0; m < column.width; ++m) {
      if (!emit_.string(columns_[column.first + m].key)) return Shred::failed;
    }
    for (uint32_t m = 0; m < column.width; ++m) {
      Column& member = columns_[column.first + m];
      member.present = column.present;
      Shred wrote = write_from(source, enter, c, m, member, 3, charge);
      if (wrote != Shred::written) return wrote;
    }
  }
  return Shred::written;
}

Shred Shredder::write_from(ColumnSource& source, TextEntry& enter, size_t c, size_t m,
                           Column& column, size_t depth, int64_t& charge) noexcept {
  auto fill = [&](size_t from, size_t to) {
    return m == ColumnSource::kColumn
               ? source.cells(c, from, to, enter, column.cells, column.items)
               : source.member_cells(c, m, from, to, enter, column.cells, column.items);
  };
  size_t n = source.rows();
  if (!source.lists(c, m)) return write_cells(fill(0, n), column, depth, charge);
  // Lists (and Nones, in a member) are a column of values, whatever they
  // hold: the Chooser has no other kind for them. So write_column's bytes
  // come a stretch of rows at a time, their items never all held at once.
  constexpr size_t kStretch = 4096;
  charge += int64_t(column.present) + 1;
  if (!out_.room(1)) return Shred::failed;
  out_.byte(static_cast<uint8_t>(ColumnKind::Values));
  Shred result = Shred::written;
  size_t cells = 0;
  for (size_t from = 0; from < n && result == Shred::written; from += kStretch) {
    column.cells.clear();
    column.items.clear();
    Outcome got = fill(from, std::min(n, from + kStretch));
    if (got != Outcome::written) result = shred(got);
    for (size_t i = 0; i < column.cells.size() && result == Shred::written; ++i) {
      const Node& cell = column.cells[i];
      bool ok = cell.kind != NodeKind::list
                    ? emit_.scalar(cell)
                    : emit_.list(column.items.data() + uint32_t(cell.i),
                                 size_t(uint64_t(cell.i) >> 32), chooser_, charge);
      if (!ok) result = Shred::failed;
    }
    cells += column.cells.size();
  }
  // A source that gives other cells than its presence named is not written.
  if (result == Shred::written && cells != column.present) result = Shred::unfit;
  column.cells.release();
  column.items.release();
  return result;
}

Shred Shredder::write_cells(Outcome got, Column& column, size_t depth, int64_t& charge) noexcept {
  if (got != Outcome::written) return shred(got);
  // A source that gives other cells than its presence named is not written.
  if (column.cells.size() != column.present) return Shred::unfit;
  Outcome wrote = write_column(column, depth, charge);
  // Given back (kept for the next column, spare.h) rather than held.
  column.cells.release();
  column.items.release();
  return wrote == Outcome::written  ? Shred::written
         : wrote == Outcome::failed ? Shred::failed
                                    : Shred::unfit;
}

Outcome write_compact_table(ColumnSource& table, int64_t budget_base, Output& out) noexcept {
  Texts texts(true, true);  // the source's texts: no objects
  Snapshot empty(texts);
  StringTable strings;
  Chooser chooser(empty);
  Emit emit(out, strings, texts, true);
  NoCells walker;
  TextEntry enter(texts, strings);
  if (!out.room(sizeof wire::kHeader)) return Outcome::failed;
  out.bytes(wire::kHeader, sizeof wire::kHeader);
  size_t guess = std::min(table.rows(), Texts::kExpectMax) *
                 std::min(std::max(table.columns(), size_t(1)), Texts::kExpectMax);
  if (!texts.expect(guess)) return Outcome::failed;
  // Too large for the C stack, as in the one pass.
  void* memory = PyMem_Malloc(sizeof(Shredder));
  if (memory == nullptr) {
    PyErr_NoMemory();
    return Outcome::failed;
  }
  auto* shredder = new (memory) Shredder(texts, strings, empty, emit, chooser, out, walker);
  int64_t charge = 0;
  Shred got = shredder->write_source(table, enter, charge);
  shredder->~Shredder();
  PyMem_Free(memory);
  if (got == Shred::failed) return Outcome::failed;
  if (got != Shred::written) return Outcome::declined;
  // Over the budget the two passes write parts plainly: theirs to write.
  if (wire::budget_excess(charge, out.size(), budget_base) > 0) return Outcome::declined;
  return Outcome::written;
}

}  // namespace vorn
