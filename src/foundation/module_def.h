// The definition of each of the package's extension modules: its method
// table, and a setup step that its exec slot runs under guard_entry. The
// modules keep process-wide objects (foundation/process_state.h), which
// cannot cross into a sub-interpreter, so every module refuses to be executed
// anywhere but the main interpreter, then makes the process's state, before
// its setup runs.
#pragma once

#include <Python.h>

namespace vorn {

class ModuleDefinition {
 public:
  // What the exec step adds to `module`: 0, or -1 with an exception set.
  using Setup = int (*)(PyObject* module);

  // `name` is the import name ("vorn._native"); every argument is static.
  ModuleDefinition(const char* name, const char* doc, PyMethodDef* methods,
                   Setup setup = nullptr) noexcept;
  ModuleDefinition(const ModuleDefinition&) = delete;
  ModuleDefinition& operator=(const ModuleDefinition&) = delete;

  // For the module's PyInit function (multi-phase initialisation).
  PyObject* init() noexcept { return PyModuleDef_Init(&def_); }

 private:
  static int exec(PyObject* module) noexcept;

  PyModuleDef def_;  // first: exec finds the definition from the module's def
  PyModuleDef_Slot slots_[2];
  Setup setup_;
};

// Sets the module's __all__ to `names` (a null-terminated list of static
// texts). 0, or -1 with an exception set.
int set_module_all(PyObject* module, const char* const* names) noexcept;

}  // namespace vorn
