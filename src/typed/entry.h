// The typed target's entry points in vorn._native, whose module table lists
// them with VORN_TYPED_METHODS: compiling a plan, and decoding by one.
#pragma once

#include <Python.h>

namespace vorn::typed {

// _typed_plan(entries, validation_error) -> plan; _typed_decode(plan, data) -> value.
PyObject* typed_plan_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs);
PyObject* typed_decode_entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace vorn::typed

// The module table's entries.
#define VORN_TYPED_METHODS                                                                     \
  {"_typed_plan",                                                                              \
   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vorn::typed::typed_plan_entry)), \
   METH_FASTCALL,                                                                              \
   "_typed_plan(entries, validation_error)\n--\n\nCompiles vorn.typed.native's node list."},   \
      {"_typed_decode",                                                                        \
       reinterpret_cast<PyCFunction>(                                                          \
           reinterpret_cast<void (*)()>(vorn::typed::typed_decode_entry)),                     \
       METH_FASTCALL, "_typed_decode(plan, data)\n--\n\nDecodes `data` into the plan's type."},
