/*
 * Builds one Arrow column from per-row cells whose type is not known in advance. start() makes the
 * root a Null column, and each cell call first pads it with nulls up to its row through reach().
 * The first value settles a node's type, after which the put_* methods append to that node's
 * buffers and end in close_entry(). Struct fields are found through an open-addressing index of
 * field numbers, and close_record() nulls the fields a record lacks. A type conflict goes through
 * problem(), an allocation failure through unmade() and an unpaid budget through pay(); each
 * leaves broken_ set, so later cells do nothing and finish() returns null, otherwise build() turns
 * the node tree into a Column tree.
 */
#include "arrow/nested.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "arrow/values.h"
#include "foundation/process_state.h"

namespace vorn::arrow {

namespace {

// What a new field costs: its entry (the array may have doubled past it) and
// its share of the index (up to four slots while it doubles).
constexpr uint64_t kFieldBytes = 2 * sizeof(NestedField) + 4 * sizeof(uint32_t);

// Stores the Arrow C format string for a type; Struct, and any type not listed, gets "+s".
void set_type(Column& column, Type type) {
  column.type = type;
  std::snprintf(column.format, sizeof column.format, "%s",
                type == Type::Bool      ? "b"
                : type == Type::Int64   ? "l"
                : type == Type::Float64 ? "g"
                : type == Type::Utf8    ? "u"
                : type == Type::List    ? "+l"
                                        : "+s");
}

// Sets bit `at` of a bitmap that holds `at` bits, to `value`. False as a
// buffer's append.
inline bool push_bit(RawBuffer& bits, size_t at, bool value) {
  // A zero byte is appended whenever a new byte begins, so only true bits need writing. At at=8 a
  // second byte is appended, and a true value sets its bit 0.
  if (at % 8 == 0) {
    uint8_t zero = 0;
    if (!bits.append(&zero, 1)) return false;
  }
  if (value) set_bit(bits.data(), at);
  return true;
}

inline bool push_offset(RawBuffer& offsets, size_t end) {
  // Offsets are int32 as Arrow's utf8 and list types need; put_text and close_list check INT32_MAX
  // before calling this.
  int32_t value = int32_t(end);
  return offsets.append(&value, sizeof value);
}

void index_field(NestedNode& node, size_t number) {
  // The index size is always 8 or a doubling of it, so the mask works as a modulo. For example,
  // with 8 slots a hash of 13 starts at slot 5 and probes 6, 7, 0 and so on.
  size_t mask = node.index.size() - 1;
  size_t at = size_t(node.fields[number].hash) & mask;
  while (node.index[at] != 0) at = (at + 1) & mask;
  // The slot holds number+1, so 0 marks an empty slot.
  node.index[at] = uint32_t(number + 1);
}

}  // namespace

bool NestedColumn::start(DecodeContext& c) {
  ProcessState* state = process_state();
  if (state == nullptr) return c.python_failed();
  // find_field hashes keys with this process-wide key.
  hash_key_ = state->hash_key;
  root_.column.reset(Column::make(Type::Null, 0, shared_.budget));
  // The root starts as a Null column of length zero, charged to the shared budget.
  return root_.column || unmade(c, path_);
}

bool NestedColumn::unmade(DecodeContext& c, const ColumnPath& path) {
  broken_ = true;
  // broken_ is set first, so every later cell is skipped; the result is arrow::unmade's.
  return arrow::unmade(c, shared_, path);
}

bool NestedColumn::problem(const std::string& text) {
  ColumnPath path = path_;
  // For a table, the path names the current column's key as well.
  if (table_ && column_ != nullptr) path = ColumnPath{&path_, column_->text, column_->length};
  refuse(shared_, "column '" + path.spelled() + "': row " + std::to_string(row_) + " " + text);
  broken_ = true;
  // It returns true because the decode goes on and only this column gives up; finish then returns
  // null.
  return true;
}

bool NestedColumn::reach(DecodeContext& c, size_t row) {
  // Pads with nulls until the root holds `row` entries. At length 2 a cell for row 5 adds nulls at
  // rows 2, 3 and 4.
  while (!broken_ && size_t(root_.column->length) < row) {
    if (!put_null(c, root_, path_)) return false;
  }
  return true;
}

bool NestedColumn::scalar_cell(DecodeContext& c, size_t row, Scalar kind, int64_t integer,
                               double number) {
  row_ = row;
  if (kind == Scalar::none || broken_) return true;  // rows without a value are filled later
  return reach(c, row) && put_scalar(c, root_, path_, kind, integer, number);
}

bool NestedColumn::text_cell(DecodeContext& c, size_t row, const uint8_t* text, size_t length) {
  row_ = row;
  if (broken_) return true;
  return reach(c, row) && put_text(c, root_, path_, reinterpret_cast<const char*>(text), length);
}

bool NestedColumn::object_cell(DecodeContext& c, size_t row, PyObject* value) {
  row_ = row;
  if (value == Py_None || broken_) return true;
  // put_object starts at depth 1 for the root.
  return reach(c, row) && put_object(c, root_, path_, value, 1);
}

bool NestedColumn::settle(DecodeContext& c, NestedNode& node, const ColumnPath& path, Type type) {
  // The entries so far are all null.
  Column& column = *node.column;
  size_t length = size_t(column.length);
  // Sizes the buffers for `length` entries that are all null. Three earlier nulls settling as Utf8
  // give 16 bytes, four int32 offsets; Int64 gives 24 bytes.
  size_t bytes = type == Type::Bool                             ? bitmap_bytes(length)
                 : type == Type::Int64 || type == Type::Float64 ? length * 8
                 : type == Type::Struct                         ? 0
                                                                : (length + 1) * 4;
  if (!column.validity.resize(bitmap_bytes(length)) || !column.values.resize(bytes)) {
    return unmade(c, path);
  }
  if (type == Type::List) {
    // A list also needs a node for its items, paid for from the budget and starting as an empty
    // Null column.
    if (!pay(shared_, path, sizeof(NestedNode))) return (broken_ = true);
    node.item = std::make_unique<NestedNode>();
    node.item->column.reset(Column::make(Type::Null, 0, shared_.budget));
    if (!node.item->column) return unmade(c, path);
  }
  set_type(column, type);
  return true;
}

bool NestedColumn::close_entry(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                               bool valid) {
  Column& column = *node.column;
  // Every put_* ends here: one validity bit and one entry, and a null is also counted.
  if (!push_bit(column.validity, size_t(column.length), valid)) return unmade(c, path);
  ++column.length;
  if (!valid) ++node.nulls;
  return true;
}

bool NestedColumn::close_list(DecodeContext& c, NestedNode& node, const ColumnPath& path) {
  size_t items = size_t(node.item->column->length);
  // Offsets are int32, so the item count past INT32_MAX cannot be stored.
  if (items > size_t(INT32_MAX)) return problem("holds more than 2^31 list items");
  // The offset closing this list is the item count so far; its start is the previous offset.
  if (!push_offset(node.column->values, items)) return unmade(c, path);
  return close_entry(c, node, path, true);
}

bool NestedColumn::put_null(DecodeContext& c, NestedNode& node, const ColumnPath& path) {
  if (broken_) return true;
  Column& column = *node.column;
  // Each typed column gets a placeholder value, so its value buffer keeps one slot per entry; only
  // a Null column merely counts.
  switch (column.type) {
    case Type::Null:
      ++column.length;
      ++node.nulls;
      return true;
    case Type::Bool:
      if (!push_bit(column.values, size_t(column.length), false)) return unmade(c, path);
      break;
    case Type::Int64:
    case Type::Float64: {
      uint64_t zero = 0;
      if (!column.values.append(&zero, sizeof zero)) return unmade(c, path);
      break;
    }
    case Type::Utf8:
      // Repeating the current end gives an empty text span.
      if (!push_offset(column.values, column.data.size())) return unmade(c, path);
      break;
    case Type::List:
      // Repeating the current item count gives an empty list.
      if (!push_offset(column.values, size_t(node.item->column->length))) return unmade(c, path);
      break;
    case Type::Struct:
      // Every field is looked at: a byte of the budget each, as for the
      // fields a record lacks.
      if (!pay(shared_, path, node.fields.size())) return (broken_ = true);
      for (NestedField& field : node.fields) {
        ColumnPath field_path{&path, field.text, field.length};
        // Every field gets a null, so each child stays as long as the struct.
        if (!put_null(c, field.node, field_path)) return false;
        if (broken_) return true;
      }
      break;
    default:
      break;
  }
  return close_entry(c, node, path, false);
}

bool NestedColumn::put_scalar(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                              Scalar kind, int64_t integer, double number) {
  if (broken_) return true;
  if (kind == Scalar::none) return put_null(c, node, path);
  Column& column = *node.column;
  // The first non-null value settles the type: a bool as Bool, an int as Int64, anything else as
  // Float64.
  if (column.type == Type::Null) {
    Type first = kind == Scalar::boolean   ? Type::Bool
                 : kind == Scalar::integer ? Type::Int64
                                           : Type::Float64;
    if (!settle(c, node, path, first)) return false;
    if (broken_) return true;
  }
  switch (kind) {
    case Scalar::boolean:
      if (column.type != Type::Bool) return problem(conflict_text("a bool", column.type));
      if (!push_bit(column.values, size_t(column.length), integer != 0)) return unmade(c, path);
      break;
    case Scalar::integer:
      if (column.type == Type::Float64) {
        // An int joining a float64 column is written as a float.
        number = double(integer);
      } else if (column.type != Type::Int64) {
        return problem(conflict_text("an int", column.type));
      }
      if (!column.values.append(column.type == Type::Int64 ? static_cast<const void*>(&integer)
                                                           : static_cast<const void*>(&number),
                                8)) {
        return unmade(c, path);
      }
      break;
    default:
      // A float joining ints turns the column into float64 in place; both are 8 bytes wide. [1, 2]
      // followed by 2.5 becomes [1.0, 2.0, 2.5], and earlier null slots become 0.0.
      if (column.type == Type::Int64) {
        // Ints and floats mix as float64.
        int64_t* ints = column.values.as<int64_t>();
        double* floats = column.values.as<double>();
        for (size_t r = 0; r < size_t(column.length); ++r) floats[r] = double(ints[r]);
        set_type(column, Type::Float64);
      }
      if (column.type != Type::Float64) return problem(conflict_text("a float", column.type));
      if (!column.values.append(&number, sizeof number)) return unmade(c, path);
      break;
  }
  return close_entry(c, node, path, true);
}

bool NestedColumn::put_text(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                            const char* text, size_t length) {
  if (broken_) return true;
  Column& column = *node.column;
  if (column.type == Type::Null) {
    if (!settle(c, node, path, Type::Utf8)) return false;
    if (broken_) return true;
  }
  if (column.type != Type::Utf8) return problem(conflict_text("a str", column.type));
  // Written as a subtraction so the check cannot overflow; offsets are int32, so text stops at
  // INT32_MAX bytes.
  if (length > size_t(INT32_MAX) - column.data.size()) {
    return problem("holds more than 2 GiB of text");
  }
  if (!column.data.append(text, length) || !push_offset(column.values, column.data.size())) {
    return unmade(c, path);
  }
  return close_entry(c, node, path, true);
}

NestedField* NestedColumn::find_field(NestedNode& node, const char* text, size_t length,
                                      size_t hint, uint64_t& hash) {
  std::vector<NestedField>& fields = node.fields;
  auto same = [&](const NestedField& field) {
    // Two empty keys match without memcmp.
    return field.length == length && (length == 0 || std::memcmp(field.text, text, length) == 0);
  };
  // Records in the usual order have their keys where the first had them.
  if (hint < fields.size() && same(fields[hint])) return &fields[hint];
  hash = keyed_hash(hash_key_, reinterpret_cast<const uint8_t*>(text), length);
  if (node.index.empty()) return nullptr;
  size_t mask = node.index.size() - 1;
  // Probing stops at an empty slot; add_field keeps the index at most half full, so one always
  // exists.
  for (size_t at = size_t(hash) & mask; node.index[at] != 0; at = (at + 1) & mask) {
    NestedField& field = fields[node.index[at] - 1];
    if (field.hash == hash && same(field)) return &field;
  }
  return nullptr;
}

NestedField* NestedColumn::add_field(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                                     const char* text, size_t length, uint64_t hash) {
  if (!pay(shared_, path, kFieldBytes)) {
    broken_ = true;
    return nullptr;
  }
  // The entries before this one have no value here.
  size_t entries = size_t(node.column->length);
  // The new field's column starts with one null for each entry made before it, since those records
  // had no such key.
  ColumnPtr column(Column::make(Type::Null, int64_t(entries), shared_.budget));
  if (!column) {
    unmade(c, path);
    return nullptr;
  }
  std::vector<NestedField>& fields = node.fields;
  // NestedField entries are held by value, so push_back may move them; the index stores numbers,
  // not pointers, and stays valid, but an earlier NestedField* does not survive.
  fields.push_back(NestedField{text, length, Owned(), hash, 0, NestedNode{}});
  fields.back().node.column = std::move(column);
  fields.back().node.nulls = entries;
  // The index grows to keep at least two slots per field; the fifth field finds 8 < 10, so the
  // index becomes 16 slots and every field is placed again.
  if (node.index.size() < 2 * fields.size()) {
    node.index.assign(node.index.empty() ? 8 : 2 * node.index.size(), 0);
    for (size_t number = 0; number < fields.size(); ++number) index_field(node, number);
  } else {
    index_field(node, fields.size() - 1);
  }
  return &fields.back();
}

bool NestedColumn::close_record(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                                uint64_t record, size_t set) {
  // set counts the fields this record gave, so equality means none is missing. A field gave a
  // value in this record when its record mark equals `record`.
  if (set != node.fields.size()) {
    // The fields this record lacks are null. Records that each bring keys of
    // their own would make this quadratic work: a byte of the budget per
    // field looked at.
    if (!pay(shared_, path, node.fields.size())) return (broken_ = true);
    for (NestedField& field : node.fields) {
      if (field.record == record) continue;
      ColumnPath field_path{&path, field.text, field.length};
      if (!put_null(c, field.node, field_path)) return false;
      if (broken_) return true;
    }
  }
  return close_entry(c, node, path, true);
}

Column* NestedColumn::build(NestedNode& node, const ColumnPath& path) {
  Column& column = *node.column;
  column.null_count = int64_t(node.nulls);
  // A validity bitmap with no nulls is dropped, and so is the bitmap of a Null column.
  if (node.nulls == 0 || column.type == Type::Null) column.validity.resize(0);
  if (column.type == Type::List) {
    ColumnPtr item(build(*node.item, path));
    if (!item) return nullptr;
    // A list's child is named "item", and the child's column moves into the parent's tree.
    if (!item->set_name("item", 4) || !column.adopt_child(item.release())) {
      return arrow::unmade(shared_, path);
    }
  } else if (column.type == Type::Struct) {
    for (NestedField& field : node.fields) {
      ColumnPath field_path{&path, field.text, field.length};
      ColumnPtr member(build(field.node, field_path));
      if (!member) return nullptr;
      if (!member->set_name(field.text, field.length)) return arrow::unmade(shared_, field_path);
      if (!column.adopt_child(member.release())) return arrow::unmade(shared_, path);
    }
  }
  // The node gives up its column, so build runs only once per tree.
  return node.column.release();
}

Column* NestedColumn::finish(DecodeContext& c) {
  // Padding to rows_ makes rows with no value at the end null; a broken column yields null here.
  if (!reach(c, rows_) || broken_) return nullptr;
  Column* column = build(root_, path_);
  // python_failed is called only when build left a Python error pending.
  if (column == nullptr && PyErr_Occurred()) c.python_failed();
  return column;
}

}  // namespace vorn::arrow
