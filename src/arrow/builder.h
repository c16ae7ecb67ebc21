// The Arrow target of the column-body readers: each column body is read into
// one Arrow column, typed by its kind, with the rows that a presence bitmap
// leaves out as nulls. The same readers, checks, budgets and failures as the
// decoder's own slots; only what the items become differs.
#pragma once

#include <memory>
#include <string>

#include "arrow/abi.h"
#include "arrow/column.h"
#include "arrow/column_path.h"
#include "foundation/compiler.h"
#include "vorn_native/columns/key_list.h"
#include "vorn_native/columns/slots.h"

namespace vorn::arrow {

// Why a column was refused: its cells share no Arrow type, or a schema asks
// for a type it cannot have (TypeError); a schema's type cannot hold one of
// its values, or names no column (ValueError); the output budget cannot pay
// for it (OutputTooLarge).
enum class Refusal : uint8_t { none, types, values, budget };

// What one decode asks for, and the first column it cannot convert.
struct Shared {
  explicit Shared(uint64_t max_bytes) noexcept : budget(max_bytes) {}
  bool decimal128 = false;              // Decimals as decimal128(38, scale) rather than float64
  bool plain_strings = false;           // dictionary columns as plain utf8
  const ArrowSchema* schema = nullptr;  // borrowed: the types the caller pins
  bool decimal_floats = false;          // with a schema: the decimals it leaves, as float64
  OutputBudget budget;
  Refusal refused = Refusal::none;
  std::string refusal;  // the TypeError's text, or the name path of the column over budget
};

// Records `message` as the refusal unless one is recorded already; decoding
// goes on, so that invalid input still fails as invalid input.
void refuse(Shared& shared, std::string message);
// The same for the column at `path` after the budget refused what it asked.
void refuse_budget(Shared& shared, const ColumnPath& path);
// Takes `bytes` from the budget for the column at `path`; false (refused,
// recorded) when the budget cannot pay.
bool pay(Shared& shared, const ColumnPath& path, uint64_t bytes);
// After a column or buffer of the column at `path` could not be made: null,
// with MemoryError pending or (none pending) the column refused as over
// budget.
inline Column* unmade(Shared& shared, const ColumnPath& path) {
  if (!PyErr_Occurred()) refuse_budget(shared, path);
  return nullptr;
}
// The same while reading: false with MemoryError recorded in `c`, or true
// (the input is still read) with the column refused.
inline bool unmade(DecodeContext& c, Shared& shared, const ColumnPath& path) {
  if (PyErr_Occurred()) return c.python_failed();
  refuse_budget(shared, path);
  return true;
}

class NestedColumn;

class ColumnSlots {
 public:
  // A column of `rows` rows under the name path `path` (borrowed), filled by
  // a column body whose item j goes to the j-th row set in `presence` (every
  // row when null).
  ColumnSlots(Shared& shared, size_t rows, const uint8_t* presence, size_t present,
              const ColumnPath& path) noexcept;
  ColumnSlots(const ColumnSlots&) = delete;
  ColumnSlots& operator=(const ColumnSlots&) = delete;
  ~ColumnSlots();

  bool begin_column(DecodeContext& c, ColumnKind kind);
  bool put(DecodeContext& c, size_t i, PyObject* item);
  bool begin_decimals(DecodeContext& c, unsigned scale);
  bool put_decimal(DecodeContext& c, size_t i, int64_t mantissa);
  bool begin_dictionary(DecodeContext& c, PyObject* const* entries, size_t size);
  bool put_bitmap(DecodeContext& c, const uint8_t* bits, size_t count);
  bool read_members(DecodeContext& c, const KeyList& keys, size_t count, int depth);
  int take_nested(DecodeContext& c, size_t i, int depth);

  // The hooks called once an item: inline, each a store into the column's
  // buffer in the usual case (every row present, the type settled); the rest
  // out of line.
  VORN_ALWAYS_INLINE bool put_int(DecodeContext&, size_t i, int64_t value) {
    if (lane_ == Lane::refused) [[unlikely]]
      return true;
    column_->values.as<int64_t>()[row_of(i)] = value;
    return true;
  }
  VORN_ALWAYS_INLINE bool put_index(DecodeContext&, size_t i, size_t index) {
    if (lane_ == Lane::refused) [[unlikely]]
      return true;
    column_->values.as<int32_t>()[row_of(i)] = int32_t(index);
    return true;
  }
  VORN_ALWAYS_INLINE bool take_scalar(DecodeContext& c, size_t i, Scalar kind, int64_t integer,
                                      double number) {
    if (lane_ != Lane::scalars || i >= present_) [[unlikely]]
      return take_scalar_elsewhere(c, i, kind, integer, number);
    size_t row = row_of(i);
    Column& column = *column_;
    if (kind == Scalar::integer && column.type == Type::Int64) [[likely]] {
      column.values.as<int64_t>()[row] = integer;
      return valid(row);
    }
    if (kind == Scalar::number && column.type == Type::Float64) [[likely]] {
      column.values.as<double>()[row] = number;
      return valid(row);
    }
    if (kind == Scalar::none) return true;
    return take_scalar_at(c, row, kind, integer, number);
  }
  VORN_ALWAYS_INLINE bool take_text(DecodeContext& c, size_t i, const uint8_t* text,
                                    size_t length) {
    if (lane_ == Lane::scalars && i < present_ && column_->type == Type::Utf8 &&
        length <= size_t(INT32_MAX) - column_->data.size()) [[likely]] {
      size_t row = row_of(i);
      Column& column = *column_;
      if (!column.data.append(text, length)) return unmade(c);
      column.values.as<int32_t>()[row + 1] = int32_t(column.data.size());
      return valid(row);
    }
    return take_text_elsewhere(c, i, text, length);
  }

  // The finished column (the caller owns it), or null: with the failure
  // recorded in `c`, or (none recorded) the column refused.
  Column* finish(DecodeContext& c);

 private:
  size_t row_of(size_t i) noexcept {
    if (presence_ == nullptr) return i;
    while (!get_bit(presence_, cursor_)) ++cursor_;
    return cursor_++;
  }
  bool start(DecodeContext& c, Type type, size_t width);
  // The column could not be made: MemoryError ends the decode (false); a
  // refusal of the budget refuses the column, and its items are read and
  // dropped (true).
  bool unmade(DecodeContext& c) {
    lane_ = Lane::refused;
    return arrow::unmade(c, shared_, path_);
  }
  // Values columns of scalars fill their buffers as the items arrive; a
  // column whose first value is a list or a dict is built by `nested_`.
  bool put_scalar(DecodeContext& c, size_t row, PyObject* item);
  // A scalar that settles the column's type, mixes ints into floats or does
  // not fit; one for a refused or nested column, or out of range.
  bool take_scalar_at(DecodeContext& c, size_t row, Scalar kind, int64_t integer, double number);
  bool take_text_elsewhere(DecodeContext& c, size_t i, const uint8_t* text, size_t length);
  bool take_scalar_elsewhere(DecodeContext& c, size_t i, Scalar kind, int64_t integer,
                             double number);
  bool settle(DecodeContext& c, Type first);  // refused (true) when the budget cannot pay
  bool mismatch(size_t row, const std::string& problem);  // a refusal; decoding goes on
  bool cell_bool(DecodeContext& c, size_t row, bool value);
  bool cell_int(DecodeContext& c, size_t row, int64_t value);
  bool cell_float(DecodeContext& c, size_t row, double value);
  bool cell_str(DecodeContext& c, size_t row, PyObject* str);
  bool cell_text(DecodeContext& c, size_t row, const char* text, size_t length);
  bool valid(size_t row) noexcept {
    set_bit(column_->validity.data(), row);
    ++valid_;
    return true;
  }
  bool to_nested(DecodeContext& c);
  bool nested_refused() noexcept;
  Column* finish_scalars(DecodeContext& c);

  Shared& shared_;
  size_t rows_;
  const uint8_t* presence_;  // borrowed from the input
  size_t present_;
  const ColumnPath& path_;
  size_t cursor_ = 0;
  ColumnKind kind_ = ColumnKind::Values;
  ColumnPtr column_;
  std::unique_ptr<NestedColumn> nested_;
  // Values columns fill scalars or nested values; a refused column of any
  // kind takes its items and drops them.
  enum class Lane : uint8_t { scalars, nested, refused } lane_ = Lane::scalars;
  size_t valid_ = 0;  // scalars: cells that are not None
};

// A column body read into one column; the column, or null: with the failure
// recorded, or (none recorded) the column refused.
Column* read_arrow_column(DecodeContext& c, Shared& shared, size_t rows, const uint8_t* presence,
                          size_t present, int depth, const ColumnPath& path);

// The table target of the row and columnar table readers: one column per key.
class TableFiller {
 public:
  explicit TableFiller(Shared& shared) noexcept : shared_(shared) {}
  bool init(DecodeContext& c, const KeyList& keys, size_t count);
  bool read_column(DecodeContext& c, PyObject* key, const uint8_t* bitmap, size_t present,
                   int depth);
  // The table as a struct column of its columns (the caller owns it); null
  // when it was refused.
  Column* finish() noexcept { return table_.release(); }

 private:
  Shared& shared_;
  size_t rows_ = 0;
  ColumnPath path_;  // the table's: no name
  ColumnPtr table_;
};

// The UTF-8 text of a str (borrowed), or false with the exception pending.
bool utf8_of(PyObject* str, const char*& text, size_t& length);

}  // namespace vorn::arrow
