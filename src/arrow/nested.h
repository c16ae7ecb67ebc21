// A Values column whose cells are lists and records (and the scalars and
// strings inside them), built into list and struct columns as the input is
// read, with no Python object per cell. The type grows as for cells decoded
// to objects: the first value that is not None types a column, ints and
// floats mix as float64, a record's fields are its keys in the order they are
// first met, and a value that fits no type refuses the column. Values the
// input sends through anchors, references or tables are decoded to objects
// by the decoder and appended from those.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "arrow/builder.h"
#include "foundation/keyed_hash.h"
#include "foundation/owned.h"

namespace vorn::arrow {

struct NestedField;

// One column of the tree as it grows: its entries so far (Null-typed until
// the first that is not None) and its children.
struct NestedNode {
  ColumnPtr column;
  size_t nulls = 0;
  std::unique_ptr<NestedNode> item;  // List
  std::vector<NestedField> fields;   // Struct: first met first
  // Struct: the fields by their keys' hashes, open addressing; a slot holds
  // a field's number plus one (0: empty), and at most half of them are used.
  std::vector<uint32_t> index;
};

struct NestedField {
  const char* text;  // the key's UTF-8: in the input, or held by `str`
  size_t length;
  Owned str;  // the key's str, when it came from a decoded object
  uint64_t hash;
  uint64_t record = 0;  // the last record that set it (each record has a number)
  NestedNode node;
};

class NestedColumn {
 public:
  // Arrow types nest this deep at the most; deeper values refuse their column.
  static constexpr int kMaxTypeDepth = 64;

  NestedColumn(Shared& shared, const ColumnPath& path, size_t rows) noexcept
      : shared_(shared), path_(path), rows_(rows) {}
  NestedColumn(const NestedColumn&) = delete;
  NestedColumn& operator=(const NestedColumn&) = delete;

  // Makes the column. False with the failure recorded; a refusal of the
  // budget refuses the column (true).
  bool start(DecodeContext& c);
  // Cell `row` (rows before it that have none are null) from the value at
  // the read position, which stands at `depth`; from a scalar or a string;
  // from a decoded object (borrowed). False with the failure recorded; a
  // value that does not fit refuses the column, and the rest of its cell is
  // still read (true).
  bool read_cell(DecodeContext& c, size_t row, int depth);
  bool scalar_cell(DecodeContext& c, size_t row, Scalar kind, int64_t integer, double number);
  bool text_cell(DecodeContext& c, size_t row, const uint8_t* text, size_t length);
  bool object_cell(DecodeContext& c, size_t row, PyObject* value);
  // The body of a List whose tag stood at `depth` (read) as the rows of a
  // table: each item a dict, its keys the table's columns (first met first).
  // The first item that is no dict is told in `misfit` ("int at index 3"),
  // and the rest are only read. False with the failure recorded.
  bool read_rows(DecodeContext& c, int depth, std::string& misfit);
  // Whether the column was refused (recorded in the call's state).
  bool refused() const noexcept { return broken_; }
  // The column of all rows (the caller owns it), or null: with the failure
  // recorded, or (none recorded) the column refused.
  Column* finish(DecodeContext& c);

 private:
  friend struct NestedInto;
  bool reach(DecodeContext& c, size_t row);
  bool read_into(DecodeContext& c, NestedNode& node, const ColumnPath& path, int depth, int level);
  bool read_list(DecodeContext& c, NestedNode& node, const ColumnPath& path, int depth, int level);
  bool read_record(DecodeContext& c, NestedNode& node, const ColumnPath& path, int depth,
                   int level);
  bool put_object(DecodeContext& c, NestedNode& node, const ColumnPath& path, PyObject* value,
                  int level);
  bool put_scalar(DecodeContext& c, NestedNode& node, const ColumnPath& path, Scalar kind,
                  int64_t integer, double number);
  bool put_text(DecodeContext& c, NestedNode& node, const ColumnPath& path, const char* text,
                size_t length);
  bool put_null(DecodeContext& c, NestedNode& node, const ColumnPath& path);
  bool settle(DecodeContext& c, NestedNode& node, const ColumnPath& path, Type type);
  bool close_entry(DecodeContext& c, NestedNode& node, const ColumnPath& path, bool valid);
  bool close_list(DecodeContext& c, NestedNode& node, const ColumnPath& path);
  bool close_record(DecodeContext& c, NestedNode& node, const ColumnPath& path, uint64_t record,
                    size_t set);
  // The field under a key, or null with `hash` set to the key's hash; `hint`
  // is where records in the usual order have it.
  NestedField* find_field(NestedNode& node, const char* text, size_t length, size_t hint,
                          uint64_t& hash);
  NestedField* add_field(DecodeContext& c, NestedNode& node, const ColumnPath& path,
                         const char* text, size_t length, uint64_t hash);
  bool skip(DecodeContext& c, int depth);
  bool unmade(DecodeContext& c, const ColumnPath& path);
  bool problem(const std::string& text);
  Column* build(NestedNode& node, const ColumnPath& path);

  Shared& shared_;
  const ColumnPath& path_;
  HashKey hash_key_{};  // the process's, once started
  size_t rows_;
  size_t row_ = 0;  // the cell being read, for refusals
  // A table's refusals name the column of the row's key being read.
  bool table_ = false;
  const NestedField* column_ = nullptr;
  uint64_t records_ = 0;
  NestedNode root_;
  // Refused: nothing more is written, and what is left of the cell is read
  // only to check it.
  bool broken_ = false;
};

}  // namespace vorn::arrow
