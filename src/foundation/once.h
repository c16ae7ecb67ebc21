// The once-guard: a process-wide value made on first need. Every caller holds
// the interpreter lock, but a creation may give it up (or run finalizers that
// call back in), so creations are not serialised: the first value published
// is the one every caller gets, and a value that lost the race is discarded.
#pragma once

#include <Python.h>

#include <atomic>

namespace vorn {

// Returns the value in `slot`, calling `create` (with the interpreter lock
// held) if it is still empty. `create` returns a value that the slot keeps for
// the life of the process, or null with an exception set, which is then
// returned with the exception still pending. A value that lost a race goes to
// `discard`.
template <class T>
T* create_once(std::atomic<T*>& slot, T* (*create)(), void (*discard)(T*)) {
  if (T* ready = slot.load(std::memory_order_acquire)) return ready;
  // No lock is held while creating: a creation can run a collection, and a
  // finalizer may come back here (or fork). Two creations may race; the
  // first one published wins and the other is discarded.
  T* value = create();
  if (value == nullptr) return nullptr;
  T* first = nullptr;
  if (slot.compare_exchange_strong(first, value, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
    return value;
  }
  discard(value);
  return first;
}

// The same for one object: `create` returns a new reference, and the slot's
// value is borrowed by every caller.
inline PyObject* create_once(std::atomic<PyObject*>& slot, PyObject* (*create)()) {
  return create_once<PyObject>(slot, create, [](PyObject* lost) { Py_DECREF(lost); });
}

}  // namespace vorn
