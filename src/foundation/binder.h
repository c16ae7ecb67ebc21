// The arguments of an entry point bound by name, against one table of its
// parameters, with the messages CPython gives for a Python function's own.
// Entry points take METH_FASTCALL | METH_KEYWORDS arguments (in the stable
// ABI from 3.10): no tuple or dict is built per call.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vorn {

// What a parameter accepts: any object (borrowed), an exact or subclassed
// tuple, a truth value (PyObject_IsTrue, which may run __bool__) or a signed
// 64-bit int (__index__ is called on ints only, as PyArg's "L" does).
enum class ArgKind : uint8_t { object, tuple, flag, int64 };

struct Param {
  const char* name;
  ArgKind kind = ArgKind::object;
};

// One bound argument; `given` false leaves the caller's default in place.
struct Arg {
  PyObject* object = nullptr;  // borrowed from the call's arguments
  long long integer = 0;       // int64
  bool flag = false;           // flag
  bool given = false;
};

// An entry point's parameters: the first `positional` may come by position
// (the rest are keyword-only), the first `required` must come.
struct Signature {
  const char* function;  // for messages: "dumps"
  const Param* params;
  int count;
  int positional;
  int required;
};

// Binds a call's arguments into `out` (`signature.count` entries, defaults
// set). False with TypeError (or the error of a conversion) pending.
bool bind_args(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Arg* out) noexcept;

}  // namespace vorn
