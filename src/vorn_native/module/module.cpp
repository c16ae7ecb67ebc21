// The module's boundary with the interpreter: initialisation and the
// loads_binary entry point. Nothing here keeps per-module or per-call state.
#include <Python.h>

#include "foundation/binder.h"
#include "foundation/fault.h"
#include "foundation/module_def.h"
#include "foundation/owned.h"
#include "vorn_native/decoder/context.h"
#include "vorn_native/decoder/errors.h"

namespace vorn {

namespace {

constexpr Param kLoadsParams[] = {{"data"}};
constexpr Signature kLoads = {"loads_binary", kLoadsParams, 1, 1, 1};

PyObject* loads_binary_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arg bound[1];
  if (!bind_args(kLoads, args, nargs, kwnames, bound)) return nullptr;
  return decode_object(bound[0].object);
}

PyObject* loads_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&] { return loads_binary_body(args, nargs, kwnames); },
                     static_cast<PyObject*>(nullptr));
}

PyMethodDef methods[] = {
    {"loads_binary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loads_binary)),
     METH_FASTCALL | METH_KEYWORDS,
     "loads_binary(data)\n--\n\nDecodes VORN binary into dict/list/str/int/float/bool/None."},
    {nullptr, nullptr, 0, nullptr},
};

// The exception type is one heap type for the whole process (hence the main
// interpreter alone: a type cannot be shared between interpreters).
int setup(PyObject* module) {
  static const char* const names[] = {"loads_binary", "VornError", nullptr};
  PyObject* error_type = try_vorn_error_type();
  if (error_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "VornError", error_type) < 0) return -1;
  return set_module_all(module, names);
}

ModuleDefinition definition("vorn_native", "", methods, setup);

}  // namespace

}  // namespace vorn

// PyMODINIT_FUNC already declares extern "C" linkage in C++.
PyMODINIT_FUNC PyInit_vorn_native(void) { return vorn::definition.init(); }
