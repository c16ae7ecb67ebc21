// The typed target's conversion of decoded values (what the object target
// made of a part of the input) by a node of the plan: the same results and
// refusals as vorn.typed's converters.
#pragma once

#include "typed/run.h"

namespace vorn::typed {

// The kind of a decoded value (borrowed), which is one of the object target's
// types.
ValueKind kind_of(PyObject* value) noexcept;

// `value` (borrowed) converted by node `node`, at `depth` levels of
// conversion: a new reference, or null with the refusal recorded in `run` or
// the failure in `c`.
PyObject* convert(DecodeContext& c, Run& run, uint32_t node, PyObject* value, int depth);

// The container of a list node made of `list` (a new list of its converted
// items, taken over): the list itself, or a tuple, set or frozenset of its
// items (an unhashable item of a set refused at its index). A new reference,
// or null.
PyObject* finish_sequence(DecodeContext& c, Run& run, const NodePlan& node, PyObject* list);

// The record of `node` from `values` (one per field, owned, null where the
// input had none): missing fields from their defaults or
// refused by name, then the instance (or, for a TypedDict, the dict given as
// `dict`, which holds the present fields). A new reference, or null. The
// values stay with the caller (a ScratchFrame releases them).
PyObject* finish_record(DecodeContext& c, Run& run, const NodePlan& node, PyObject** values,
                        PyObject* dict);

}  // namespace vorn::typed
