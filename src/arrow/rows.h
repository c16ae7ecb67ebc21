// Arrow C streams read back as rows: the other direction of vorn._arrow,
// so that vorn.dumps can write a pyarrow or polars table.
#pragma once

#include <Python.h>

#include <cstddef>

#include "arrow/abi.h"
#include "foundation/membuf.h"

namespace vorn::arrow {

// A stream read whole: its schema, each column of a type read here, and
// every batch, released when this goes (text written from them stays where
// it is until then).
class Batches {
 public:
  Batches() = default;
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;
  ~Batches();
  // Consumes an 'arrow_array_stream' capsule (the stream is released here).
  // False with an exception set: TypeError naming a column of a type we do
  // not read.
  bool read(PyObject* capsule);
  const ArrowSchema& schema() const noexcept { return schema_; }
  size_t size() const noexcept { return arrays_.size(); }
  const ArrowArray& operator[](size_t b) const noexcept { return arrays_[b]; }

 private:
  ArrowSchema schema_{};
  MemBuf<ArrowArray> arrays_;  // each ours to release
};

// The rows of `batches` as rows_of_stream() gives them.
PyObject* rows_of(const Batches& batches, bool with_fields);

// Consumes an 'arrow_array_stream' capsule (the stream is released once,
// here) and returns a new list of dicts, one per row, without the null
// cells of the top-level columns; nested nulls stay None. Null with an
// exception set on failure: TypeError for a column type we do not read.
// With `with_fields`, a tuple (rows, fields) instead: each top-level column
// as (name, Arrow format, names of its children), a dictionary's format being
// its values', so that columns which no row holds can still be written.
PyObject* rows_of_stream(PyObject* capsule, bool with_fields);

}  // namespace vorn::arrow
