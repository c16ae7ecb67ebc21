/*
 * Replaces whatever exception is pending with a PanicException carrying the fault's message, or
 * keeps an error when the exception class itself cannot be had.
 */
#include "foundation/fault.h"

#include "foundation/process_state.h"

namespace vorn {

void raise_panic(const char* message) noexcept {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  ProcessState* state = process_state();
  if (state == nullptr) {
    // No class to raise (memory is exhausted): keep what is pending.
    if (PyErr_Occurred()) {
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(traceback);
    } else if (type != nullptr) {
      PyErr_Restore(type, value, traceback);
    } else {
      PyErr_NoMemory();
    }
    return;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(state->panic_type, message != nullptr ? message : "internal fault");
}

}  // namespace vorn
