/*
 * Builds the process-wide state once, on first need: interned attribute names, the PanicException
 * class and a random hash key. create_once publishes the first complete state. discard frees any
 * state that was only half made or lost the race.
 */
#include "foundation/process_state.h"

#include <new>

#include "foundation/entropy.h"
#include "foundation/once.h"

namespace vorn {

namespace detail {
std::atomic<ProcessState*> process_state_slot{nullptr};
}  // namespace detail

namespace {

// Releases a state that was not published (half made, or lost a race).
void discard(ProcessState* state) {
  // The fields start null from ProcessState{}, so the X forms also cover a state that failed
  // midway.
  Py_XDECREF(state->name);
  Py_XDECREF(state->all);
  Py_XDECREF(state->message);
  Py_XDECREF(state->offset);
  Py_XDECREF(state->items);
  Py_XDECREF(state->arrow_stream);
  Py_XDECREF(state->panic_type);
  Py_XDECREF(state->vorn_error.load());
  // The state was placement-constructed in PyMem memory, so it is destroyed explicitly before
  // being freed.
  state->~ProcessState();
  PyMem_Free(state);
}

ProcessState* create() {
  void* memory = PyMem_Malloc(sizeof(ProcessState));
  if (memory == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  auto* state = new (memory) ProcessState{};
  struct Name {
    // A reference, so the loop writes straight into the state's fields.
    PyObject*& slot;
    const char* text;
  };
  const Name names[] = {{state->name, "__name__"},   {state->all, "__all__"},
                        {state->message, "message"}, {state->offset, "offset"},
                        {state->items, "items"},     {state->arrow_stream, "__arrow_c_stream__"}};
  for (const Name& name : names) {
    name.slot = PyUnicode_InternFromString(name.text);
    if (name.slot == nullptr) {
      discard(state);
      return nullptr;
    }
  }
  // Based on BaseException, so a plain `except Exception` does not catch it.
  state->panic_type = PyErr_NewExceptionWithDoc(
      "vorn_native.PanicException",
      "An internal fault of vorn_native. Not an input error: please report it.",
      PyExc_BaseException, nullptr);
  // On failure either call has left its exception (OSError from system_random) pending.
  if (state->panic_type == nullptr || !system_random(&state->hash_key, sizeof state->hash_key)) {
    discard(state);
    return nullptr;
  }
  return state;
}

}  // namespace

ProcessState* detail::make_process_state() noexcept {
  return create_once(process_state_slot, create, discard);
}

}  // namespace vorn
