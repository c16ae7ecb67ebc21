// Every object that the modules keep for the life of the process, in one
// place, made once under the once-guard and reached through process_state().
//
// Why process-wide: a module keeps these objects between calls so that no call
// pays to make them, and every caller shares them. That is sound only in one
// interpreter, since a type or a str cannot cross into a sub-interpreter, so
// every module refuses to run anywhere but the main interpreter
// (module_def.h) and makes the state there, before its own setup.
//
// One state per extension module: each links its own copy of the
// foundation. What must be one object for the whole package (VornError) is
// made by vorn_native and adopted by the other modules at setup.
//
// Never freed: the modules are never unloaded, and at exit the interpreter
// is gone before anything here could be released safely, so the objects stay
// alive to the end, as a static type's would.
//
// Not here, being no Python objects: the working memory kept between calls
// (spare.h, under the interpreter lock, freed on request) and Arrow's
// counters of buffers and exports (atomics, which release callbacks update
// without the lock).
#pragma once

#include <Python.h>

#include <atomic>

#include "foundation/keyed_hash.h"

namespace vorn {

struct ProcessState {
  // Interned names, made with the state (every reference owned).
  PyObject* name;          // "__name__"
  PyObject* all;           // "__all__"
  PyObject* message;       // "message"
  PyObject* offset;        // "offset"
  PyObject* items;         // "items"
  PyObject* arrow_stream;  // "__arrow_c_stream__"

  // PanicException (foundation/fault.h), made with the state so that a fault
  // still finds it when memory has run out.
  PyObject* panic_type;

  // The decoder's VornError: made on first use by decoder/errors.cpp, or
  // adopted from vorn_native by the modules that do not define it.
  std::atomic<PyObject*> vorn_error;

  // The key of the keyed hash, secret random bytes drawn with the state.
  HashKey hash_key;
};

namespace detail {
extern std::atomic<ProcessState*> process_state_slot;
ProcessState* make_process_state() noexcept;
}  // namespace detail

// The process's state (borrowed), made on first use. Null with the exception
// pending when it cannot be made (MemoryError, or OSError when the system
// gives no random bytes); every module's exec makes it first, so a call into
// an imported module always finds it.
inline ProcessState* process_state() noexcept {
  if (ProcessState* ready = detail::process_state_slot.load(std::memory_order_acquire)) {
    return ready;
  }
  return detail::make_process_state();
}

}  // namespace vorn
