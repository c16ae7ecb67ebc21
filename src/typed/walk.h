// The typed target's walk of the input: the decoder's readers, led by the
// plan. Lists and tables of records are read straight into the values of the
// type (a table's columns matched to the record's fields once per table);
// every other value is read by the object target and converted, its offset
// known to a refusal of the value itself.
#pragma once

#include "typed/run.h"

namespace vorn::typed {

// The value at the read position, standing at `depth`, as node `node`: a new
// reference, or null with the refusal recorded in `run` or the failure in `c`.
PyObject* read_typed(DecodeContext& c, Run& run, uint32_t node, int depth);

}  // namespace vorn::typed
