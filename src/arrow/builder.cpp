/*
 * Reads each column body into one Arrow column. A column is refused in one of two ways. When its
 * cells share no type, a refusal is recorded and its items are still read and dropped. When the
 * budget cannot pay, the budget refuses it and its items are likewise read and dropped.
 * MemoryError instead ends the decode. ColumnSlots fills one column. Values columns settle their
 * type on the first cell that is not None, and move to a NestedColumn on a list or dict.
 * TableFiller puts each column under a struct column. Only the first refusal across the whole
 * decode is kept in Shared.
 */
#include "arrow/builder.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "arrow/nested.h"
#include "arrow/values.h"
#include "foundation/owned.h"
#include "vorn_native/columns/column_body.h"

namespace vorn::arrow {

// The first refusal is kept, whatever its kind, so the error names the first column that failed;
// later ones are ignored.
void refuse(Shared& shared, std::string message) {
  if (shared.refused != Refusal::none) return;
  shared.refused = Refusal::types;
  shared.refusal = std::move(message);
}

void refuse_budget(Shared& shared, const ColumnPath& path) {
  if (shared.refused != Refusal::none) return;
  shared.refused = Refusal::budget;
  shared.refusal = path.spelled();
}

// A refused take also zeroes the budget, so every later pay fails too; only the first failing path
// is recorded.
bool pay(Shared& shared, const ColumnPath& path, uint64_t bytes) {
  if (shared.budget.take(bytes)) return true;
  refuse_budget(shared, path);
  return false;
}

// The text points into the str's cached UTF-8 buffer, so it stays valid only while the str lives.
bool utf8_of(PyObject* str, const char*& text, size_t& length) {
  Py_ssize_t size = 0;
  text = PyUnicode_AsUTF8AndSize(str, &size);
  length = size_t(size);
  return text != nullptr;
}

// Sizes the column's value buffer at `width` bytes per row for every row, not only the present
// ones. With a presence bitmap, the bitmap is copied as validity and the absent rows are counted
// as nulls. For example, 10 rows with 7 present give null_count 3.
bool ColumnSlots::start(DecodeContext& c, Type type, size_t width) {
  // Every column has a slot for each of the table's rows, however few of
  // them its items fill: the budget pays for all of them here.
  column_.reset(Column::make(type, int64_t(rows_), shared_.budget));
  if (!column_) return unmade(c);
  // Without a presence bitmap the body writes every slot (a failure drops
  // the column), so the values are not zeroed first.
  bool every_row = presence_ == nullptr && present_ == rows_;
  // resize zeroes the new bytes, which matters when a bitmap leaves rows unwritten.
  if (width != 0 && !(every_row ? column_->values.resize_for_overwrite(rows_ * width)
                                : column_->values.resize(rows_ * width))) {
    return unmade(c);
  }
  if (presence_ != nullptr && present_ != rows_) {
    // The rows the column leaves out are its nulls.
    if (!column_->validity.append(presence_, bitmap_bytes(rows_))) return unmade(c);
    column_->null_count = int64_t(rows_ - present_);
  }
  return true;
}

bool ColumnSlots::begin_column(DecodeContext& c, ColumnKind kind) {
  kind_ = kind;
  switch (kind) {
    // Values columns start as Null with no buffers; settle() sizes them once a typed cell arrives.
    case ColumnKind::Values:
      // Typed by the first cell that is not None. Placing items under a
      // presence bitmap walks its bits, paid for as the bitmap it will copy.
      if (presence_ != nullptr && present_ != rows_ && !shared_.budget.take(bitmap_bytes(rows_))) {
        return unmade(c);
      }
      column_.reset(Column::make(Type::Null, int64_t(rows_), shared_.budget));
      // When the budget refuses, unmade returns true with the lane refused, so the body is still
      // read.
      return column_ || unmade(c);
    case ColumnKind::DeltaIntegers:
      return start(c, Type::Int64, 8);
    case ColumnKind::Decimals:
      return true;  // typed by its scale
    case ColumnKind::StringDictionary:
      return start(c, Type::Dictionary, 4);
    case ColumnKind::Booleans:
      if (!start(c, Type::Bool, 0)) return false;
      // A Bool column's value bitmap is sized here; after a refused start there is no column to
      // resize.
      return lane_ == Lane::refused || column_->values.resize(bitmap_bytes(rows_)) || unmade(c);
    case ColumnKind::ObjectColumn:
      return start(c, Type::Struct, 0);
  }
  return true;
}

// Takes ownership of `item` on every path, including the error path, which releases it first.
bool ColumnSlots::put(DecodeContext& c, size_t i, PyObject* item) {
  if (kind_ != ColumnKind::Values || i >= present_) [[unlikely]] {
    Py_DECREF(item);
    return c.fail_at("internal row index", 0);
  }
  size_t row = row_of(i);
  if (lane_ == Lane::scalars) return put_scalar(c, row, item);
  // A refused lane reaches the final return, and the Owned releases the item there.
  Owned cell = Owned::steal(item);
  if (lane_ == Lane::nested) {
    return nested_->object_cell(c, row, item) && nested_refused();
  }
  return true;
}

// Buffers by type for rows = 5: Bool takes 1 byte of bits, Utf8 takes 24 bytes of int32 offsets
// (rows + 1), and the others take 40. The validity bitmap is always made here, because None cells
// are possible in any row.
bool ColumnSlots::settle(DecodeContext& c, Type first) {
  // The first cell that is not None decides the buffers.
  Column& column = *column_;
  size_t bytes = first == Type::Bool   ? bitmap_bytes(rows_)
                 : first == Type::Utf8 ? (rows_ + 1) * 4
                                       : rows_ * 8;
  if (!column.values.resize(bytes) || !column.validity.resize(bitmap_bytes(rows_))) {
    return unmade(c);
  }
  column.type = first;
  std::snprintf(column.format, sizeof column.format, "%s",
                first == Type::Bool      ? "b"
                : first == Type::Int64   ? "l"
                : first == Type::Float64 ? "g"
                                         : "u");
  return true;
}

// Returns true so the reader keeps consuming the input; only the first such message reaches the
// caller through refuse().
bool ColumnSlots::mismatch(size_t row, const std::string& problem) {
  refuse(shared_, "column '" + path_.spelled() + "': row " + std::to_string(row) + " " + problem);
  lane_ = Lane::refused;
  return true;
}

bool ColumnSlots::cell_bool(DecodeContext& c, size_t row, bool value) {
  Column& column = *column_;
  // On a budget refusal settle returns true with the lane refused, and the cell is dropped as
  // true; a MemoryError returns false.
  if (column.type == Type::Null && (!settle(c, Type::Bool) || lane_ == Lane::refused)) {
    return lane_ == Lane::refused;
  }
  if (column.type != Type::Bool) return mismatch(row, conflict_text("a bool", column.type));
  if (value) set_bit(column.values.data(), row);
  return valid(row);
}

bool ColumnSlots::cell_int(DecodeContext& c, size_t row, int64_t value) {
  Column& column = *column_;
  if (column.type == Type::Null && (!settle(c, Type::Int64) || lane_ == Lane::refused)) {
    return lane_ == Lane::refused;
  }
  if (column.type == Type::Int64) {
    column.values.as<int64_t>()[row] = value;
  } else if (column.type == Type::Float64) {
    column.values.as<double>()[row] = double(value);
  } else {
    return mismatch(row, conflict_text("an int", column.type));
  }
  return valid(row);
}

bool ColumnSlots::cell_float(DecodeContext& c, size_t row, double value) {
  Column& column = *column_;
  if (column.type == Type::Null && (!settle(c, Type::Float64) || lane_ == Lane::refused)) {
    return lane_ == Lane::refused;
  }
  // An int column meeting its first float is rewritten in place as doubles, since both types are 8
  // bytes wide. Only rows before `row` can hold values, because rows fill in order. Rows that are
  // None convert whatever their slot holds, but their validity bit stays clear.
  if (column.type == Type::Int64) {
    // Ints and floats mix as float64.
    int64_t* ints = column.values.as<int64_t>();
    double* floats = column.values.as<double>();
    for (size_t r = 0; r < row; ++r) floats[r] = double(ints[r]);
    column.type = Type::Float64;
    std::snprintf(column.format, sizeof column.format, "g");
  }
  if (column.type != Type::Float64) return mismatch(row, conflict_text("a float", column.type));
  column.values.as<double>()[row] = value;
  return valid(row);
}

bool ColumnSlots::cell_str(DecodeContext& c, size_t row, PyObject* str) {
  const char* text;
  size_t length;
  if (!utf8_of(str, text, length)) return c.python_failed();
  return cell_text(c, row, text, length);
}

bool ColumnSlots::cell_text(DecodeContext& c, size_t row, const char* text, size_t length) {
  Column& column = *column_;
  if (column.type == Type::Null && (!settle(c, Type::Utf8) || lane_ == Lane::refused)) {
    return lane_ == Lane::refused;
  }
  if (column.type != Type::Utf8) return mismatch(row, conflict_text("a str", column.type));
  // Arrow utf8 offsets are int32, so the column's total text may not pass INT32_MAX; the check is
  // written as a subtraction so that it cannot overflow.
  if (length > size_t(INT32_MAX) - column.data.size()) {
    return mismatch(row, "holds more than 2 GiB of text");
  }
  if (!column.data.append(text, length)) return unmade(c);
  // Only the end offset of this row is written; the start is the previous row's end, and
  // finish_scalars repairs the rows that got no text.
  column.values.as<int32_t>()[row + 1] = int32_t(column.data.size());
  return valid(row);
}

bool ColumnSlots::put_scalar(DecodeContext& c, size_t row, PyObject* item) {
  Owned cell = Owned::steal(item);
  // None leaves the validity bit clear and counts toward null_count in finish_scalars.
  if (item == Py_None) return true;
  if (PyBool_Check(item)) return cell_bool(c, row, item == Py_True);
  if (PyLong_Check(item)) {
    int overflow = 0;
    // Ints outside int64 refuse the column instead of being rounded to a float.
    long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0) return mismatch(row, "holds an int beyond 64 bits");
    return cell_int(c, row, value);
  }
  if (PyFloat_Check(item)) return cell_float(c, row, PyFloat_AsDouble(item));
  if (PyUnicode_Check(item)) return cell_str(c, row, item);
  // A list or dict after a typed scalar cannot share an Arrow type with it.
  if (column_->type != Type::Null) {
    return mismatch(row, conflict_text(PyList_Check(item) ? "a list" : "a dict", column_->type));
  }
  // Lists and dicts after None only (these reached through anchors,
  // references or tables).
  if (!to_nested(c)) return false;
  if (lane_ == Lane::refused) return true;
  return nested_->object_cell(c, row, item) && nested_refused();
}

// Handles the slow cases of take_scalar: a refused lane, a nested lane, an index past present_, or
// a scalar that must settle or convert the type.
bool ColumnSlots::take_scalar_elsewhere(DecodeContext& c, size_t i, Scalar kind, int64_t integer,
                                        double number) {
  if (lane_ == Lane::refused) return true;
  if (i >= present_) [[unlikely]]
    return c.fail_at("internal row index", 0);
  size_t row = row_of(i);
  if (lane_ == Lane::nested) {
    return nested_->scalar_cell(c, row, kind, integer, number) && nested_refused();
  }
  return take_scalar_at(c, row, kind, integer, number);
}

bool ColumnSlots::take_scalar_at(DecodeContext& c, size_t row, Scalar kind, int64_t integer,
                                 double number) {
  switch (kind) {
    case Scalar::none:
      return true;
    case Scalar::boolean:
      return cell_bool(c, row, integer != 0);
    case Scalar::integer:
      return cell_int(c, row, integer);
    case Scalar::number:
      return cell_float(c, row, number);
  }
  return true;
}

bool ColumnSlots::take_text_elsewhere(DecodeContext& c, size_t i, const uint8_t* text,
                                      size_t length) {
  if (lane_ == Lane::refused) return true;
  if (i >= present_) [[unlikely]]
    return c.fail_at("internal row index", 0);
  if (lane_ == Lane::nested) {
    return nested_->text_cell(c, row_of(i), text, length) && nested_refused();
  }
  return cell_text(c, row_of(i), reinterpret_cast<const char*>(text), length);
}

// Returns 1 when the nested column read the cell at c.pos, and -1 on failure. It returns 0 when
// the tag is not a list or object, or when this column is not nested, which leaves the cell to the
// reader.
int ColumnSlots::take_nested(DecodeContext& c, size_t i, int depth) {
  uint8_t tag = *c.pos;
  if (tag != tag_byte(Tag::List) && tag != tag_byte(Tag::Object)) return 0;
  // After scalars, put() refuses the column; a refused column drops it.
  if (lane_ == Lane::scalars && column_->type == Type::Null && !to_nested(c)) return -1;
  if (lane_ != Lane::nested) return 0;
  if (i >= present_) [[unlikely]]
    return (c.fail_at("internal row index", 0), -1);
  return nested_->read_cell(c, row_of(i), depth) && nested_refused() ? 1 : -1;
}

// The NestedColumn is paid for before it is made, like every other allocation here.
bool ColumnSlots::to_nested(DecodeContext& c) {
  if (!shared_.budget.take(sizeof(NestedColumn))) return unmade(c);
  nested_ = std::make_unique<NestedColumn>(shared_, path_, rows_);
  lane_ = Lane::nested;
  if (!nested_->start(c)) return false;
  return nested_refused();
}

// Always returns true: a refusal inside the nested column only switches this column to dropping
// its items.
bool ColumnSlots::nested_refused() noexcept {
  if (nested_->refused()) lane_ = Lane::refused;
  return true;
}

ColumnSlots::ColumnSlots(Shared& shared, size_t rows, const uint8_t* presence, size_t present,
                         const ColumnPath& path) noexcept
    : shared_(shared), rows_(rows), presence_(presence), present_(present), path_(path) {}

ColumnSlots::~ColumnSlots() = default;

// A validity bitmap is dropped when it says nothing. That happens for an all-Null column and when
// every row is valid.
Column* ColumnSlots::finish_scalars(DecodeContext&) {
  Column& column = *column_;
  column.null_count = int64_t(rows_ - valid_);
  if (column.type == Type::Null) {
    column.validity.resize(0);
  } else if (valid_ == rows_) {
    column.validity.resize(0);
  }
  // Offsets start at zero from resize. For rows "ab", None, "c" they are written as [0,2,0,3], and
  // this pass makes them [0,2,2,3].
  if (column.type == Type::Utf8) {
    // Rows without text end where the row before them ends.
    int32_t* offsets = column.values.as<int32_t>();
    for (size_t r = 0; r < rows_; ++r) {
      if (offsets[r + 1] < offsets[r]) offsets[r + 1] = offsets[r];
    }
  }
  return column_.release();
}

bool ColumnSlots::begin_decimals(DecodeContext& c, unsigned scale) {
  // Scale 0 is how integers far apart are sent (each one's own varint rather
  // than a delta): they decode as ints, and as a float64 the ones above 2^53
  // would be rounded.
  if (scale == 0) return start(c, Type::Int64, 8);
  // Without decimal128 a scaled decimal becomes a float64, the mantissa divided by 10^scale
  // through decimal_quotient in put_decimal.
  if (!shared_.decimal128) {
    if (!start(c, Type::Float64, 8)) return false;
    if (lane_ != Lane::refused) column_->scale = uint8_t(scale);
    return true;
  }
  if (!start(c, Type::Decimal128, 16)) return false;
  if (lane_ == Lane::refused) return true;
  column_->scale = uint8_t(scale);
  // Arrow's format string for decimal128 with precision 38 and this scale, for example "d:38,2".
  std::snprintf(column_->format, sizeof column_->format, "d:38,%u", scale);
  return true;
}

bool ColumnSlots::put_decimal(DecodeContext& c, size_t i, int64_t mantissa) {
  if (lane_ == Lane::refused) [[unlikely]]
    return true;
  size_t row = row_of(i);
  if (column_->type == Type::Int64) {
    column_->values.as<int64_t>()[row] = mantissa;
    return true;
  }
  if (column_->type == Type::Float64) {
    return decimal_quotient(c, mantissa, column_->scale, column_->values.as<double>()[row]);
  }
  // Sign-extends the mantissa into the high word. For example, -5 is stored as words {-5, -1}, and
  // 7 as {7, 0}.
  int64_t* words = column_->values.as<int64_t>() + 2 * row;  // little-endian 128 bits
  words[0] = mantissa;
  words[1] = mantissa < 0 ? -1 : 0;
  return true;
}

// Builds the dictionary as its own utf8 column of `size` entries; the index column refers to it by
// int32 position.
bool ColumnSlots::begin_dictionary(DecodeContext& c, PyObject* const* entries, size_t size) {
  if (lane_ == Lane::refused) return true;
  // Sized first: entries need not differ, and each may be a reference to one
  // long text.
  uint64_t total = 0;
  // The first pass only adds up the lengths, so the 2 GiB limit is checked before any buffer is
  // made. Entries can repeat one long text, so the total can be far more than the input.
  for (size_t j = 0; j < size; ++j) {
    const char* text;
    size_t length;
    if (!utf8_of(entries[j], text, length)) return c.python_failed();
    total += length;
    if (total > uint64_t(INT32_MAX)) {
      refuse(shared_,
             "column '" + path_.spelled() + "': its dictionary holds more than 2 GiB of text");
      lane_ = Lane::refused;
      return true;
    }
  }
  Column* dictionary = Column::make(Type::Utf8, int64_t(size), shared_.budget);
  if (dictionary == nullptr) return unmade(c);
  column_->dictionary = dictionary;
  if (!dictionary->values.resize((size + 1) * 4) || !dictionary->data.resize(size_t(total))) {
    return unmade(c);
  }
  int32_t* offsets = dictionary->values.as<int32_t>();
  size_t at = 0;
  for (size_t j = 0; j < size; ++j) {
    const char* text;
    size_t length;
    if (!utf8_of(entries[j], text, length)) return c.python_failed();
    if (length != 0) std::memcpy(dictionary->data.data() + at, text, length);
    at += length;
    offsets[j + 1] = int32_t(at);
  }
  return true;
}

// Bit i of `bits` belongs to item i. With no presence bitmap the items are the rows, and the bits
// are copied as a whole. Otherwise each item's bit is moved to its row through row_of.
bool ColumnSlots::put_bitmap(DecodeContext&, const uint8_t* bits, size_t count) {
  if (lane_ == Lane::refused) return true;
  uint8_t* out = column_->values.data();
  if (presence_ == nullptr) {
    if (count != 0) std::memcpy(out, bits, bitmap_bytes(count));
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    size_t row = row_of(i);
    if (get_bit(bits, i)) set_bit(out, row);
  }
  return true;
}

// Each member of an object column is read as a column of its own, under the same presence bitmap
// and a path extended by the key. A refused member is skipped, and the loop reads the other
// members, because their items are still in the input.
bool ColumnSlots::read_members(DecodeContext& c, const KeyList& keys, size_t count, int depth) {
  for (size_t k = 0; k < keys.size(); ++k) {
    const char* text;
    size_t length;
    if (!utf8_of(keys.key(k), text, length)) return c.python_failed();
    ColumnPath path{&path_, text, length};
    Column* member = read_arrow_column(c, shared_, rows_, presence_, count, depth, path);
    if (member == nullptr) {
      if (c.failure != Failure::none) return false;
      continue;  // refused: the other members are still read
    }
    // A refused parent still reads its members, so the input is consumed, but it keeps none of
    // them.
    if (lane_ == Lane::refused) {
      Column::destroy(member);
      continue;
    }
    if (!member->set_name(text, length)) {
      Column::destroy(member);
      if (!unmade(c)) return false;
      continue;
    }
    if (!column_->adopt_child(member) && !unmade(c)) return false;
  }
  return true;
}

Column* ColumnSlots::finish(DecodeContext& c) {
  if (lane_ == Lane::refused) return nullptr;
  if (kind_ == ColumnKind::Values) {
    return lane_ == Lane::scalars ? finish_scalars(c) : nested_->finish(c);
  }
  // The conversion below fails with an exception pending, or refuses.
  Column* column = column_.get();
  // plain_strings builds a new utf8 column from the dictionary one. column_ keeps the original,
  // which is freed with the slots.
  if (kind_ == ColumnKind::StringDictionary && shared_.plain_strings) {
    column = plain_strings(shared_, path_, *column_);
  } else {
    column_.release();
  }
  if (column == nullptr && PyErr_Occurred()) c.python_failed();
  return column;
}

// The slots, and the path they borrow, live only for this call; the column they return is handed
// to the caller.
Column* read_arrow_column(DecodeContext& c, Shared& shared, size_t rows, const uint8_t* presence,
                          size_t present, int depth, const ColumnPath& path) {
  ColumnSlots slots(shared, rows, presence, present, path);
  if (!read_column_body(c, present, depth, slots)) return nullptr;
  return slots.finish(c);
}

// The table is a struct column of `count` rows, paid for by the budget; its columns are adopted
// one by one in read_column.
bool TableFiller::init(DecodeContext& c, const KeyList&, size_t count) {
  rows_ = count;
  table_.reset(Column::make(Type::Struct, int64_t(count), shared_.budget));
  return table_ || unmade(c, shared_, path_);
}

bool TableFiller::read_column(DecodeContext& c, PyObject* key, const uint8_t* bitmap,
                              size_t present, int depth) {
  const char* text;
  size_t length;
  if (!utf8_of(key, text, length)) return c.python_failed();
  ColumnPath path{&path_, text, length};
  ColumnPtr column(
      read_arrow_column(c, shared_, rows_, bitmap, bitmap ? present : rows_, depth, path));
  // A refused column or table: the other columns are still read.
  if (!column) return c.failure == Failure::none;
  // When the table itself was refused, each column is still read in full and then dropped.
  if (!table_) return true;
  if (!column->set_name(text, length)) return unmade(c, shared_, path);
  return table_->adopt_child(column.release()) || unmade(c, shared_, path_);
}

}  // namespace vorn::arrow

namespace vorn {
// The generic column-body reader, built for these slots so that its item hooks inline.
template bool read_column_body(DecodeContext&, size_t, int, arrow::ColumnSlots&);
}  // namespace vorn
