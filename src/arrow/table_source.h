// vorn.dumps of an Arrow table written from its buffers (compact mode).
#pragma once

#include <Python.h>

namespace vorn::arrow {

// Consumes an 'arrow_array_stream' capsule and returns the compact document
// of the table's rows (bytes), written from its buffers; or, for a table
// that is not written so, the tuple (rows, fields) as rows_of_stream() gives
// it, for the rows path. Null with an exception set on failure.
PyObject* dumps_of_stream(PyObject* capsule);

}  // namespace vorn::arrow
