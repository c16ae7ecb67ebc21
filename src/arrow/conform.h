// The types a caller pins with an Arrow schema: each field of the schema
// retypes the decoded column of its name, where every value fits the type
// asked for. Columns the schema does not name keep the types they were built
// with.
#pragma once

#include "arrow/abi.h"
#include "arrow/builder.h"

namespace vorn::arrow {

// Retypes the columns of `table` (a Struct column, not yet sealed) to the
// fields of `schema` (a struct schema, borrowed), charging what the new
// buffers take to the decode's budget. With `floats` the decimal128 columns
// that the schema does not retype become float64, as a decode without a
// schema makes them. False with MemoryError pending or a refusal recorded in
// `shared` (a type not built, a column missing or of another kind: types; a
// value that does not fit: values; the budget).
bool conform_table(Column& table, const ArrowSchema& schema, bool floats, Shared& shared);

}  // namespace vorn::arrow
