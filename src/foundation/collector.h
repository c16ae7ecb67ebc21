// Pausing the cyclic garbage collector around a native walk.
#pragma once

#include <Python.h>

namespace vorn {

// Pauses the collector for a decode or an encode, and restores its state on
// every path out. A decode builds nothing that can form a cycle, so
// collections triggered by its allocations would only walk the new
// containers again and again. An encode borrows what it reads: a collection
// runs finalizers and weakref callbacks, which may change or free the value
// (and let another thread run), from inside any allocation of a GC-tracked
// object, such as the exception of a str that has no UTF-8 form (on CPython
// 3.10 and 3.11 a collection runs at such an allocation). Code that the walk
// calls (a `default`) may turn the collector on again: a walk that runs
// Python code holds what it reads itself.
class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }

 private:
  bool was_enabled_;
};

}  // namespace vorn
