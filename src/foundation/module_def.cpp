/*
 * ModuleDefinition wraps a PyModuleDef whose single exec slot leads back to the object. That works
 * because def_ is its first member. init hands the definition to multi-phase initialisation. When
 * exec runs, it refuses non-main interpreters, makes the process state, then runs the module's
 * setup, all under guard_entry. set_module_all builds a module's __all__ list from static names.
 */
#include "foundation/module_def.h"

#include <type_traits>

#include "foundation/fault.h"
#include "foundation/interpreter.h"
#include "foundation/owned.h"
#include "foundation/process_state.h"

namespace vorn {

ModuleDefinition::ModuleDefinition(const char* name, const char* doc, PyMethodDef* methods,
                                   Setup setup) noexcept
    : def_{PyModuleDef_HEAD_INIT, name, doc, 0, methods, slots_, nullptr, nullptr, nullptr},
      slots_{{Py_mod_exec, reinterpret_cast<void*>(&ModuleDefinition::exec)}, {0, nullptr}},
      setup_(setup) {}

int ModuleDefinition::exec(PyObject* module) noexcept {
  // Standard layout makes the def_ address the object's address, which the cast in exec relies on.
  static_assert(std::is_standard_layout_v<ModuleDefinition>);
  return guard_entry(
      [&] {
        PyModuleDef* def = PyModule_GetDef(module);
        if (def == nullptr) return -1;
        if (!in_main_interpreter(def->m_name)) return -1;
        // The state exists before setup runs, so setup code may use it.
        if (process_state() == nullptr) return -1;
        auto* self = reinterpret_cast<ModuleDefinition*>(def);
        return self->setup_ != nullptr ? self->setup_(module) : 0;
      },
      -1);
}

int set_module_all(PyObject* module, const char* const* names) noexcept {
  Owned all = Owned::steal(PyList_New(0));
  if (!all) return -1;
  for (const char* const* name = names; *name != nullptr; ++name) {
    Owned text = Owned::steal(PyUnicode_InternFromString(*name));
    // On failure the Owned list is released on return and -1 is returned.
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
  }
  ProcessState* state = process_state();
  if (state == nullptr) return -1;
  // The attribute name is the state's interned "__all__".
  return PyObject_SetAttr(module, state->all, all.get());
}

}  // namespace vorn
