/*
 * Binds a fast-call's arguments against a Signature in two passes. The first puts positionals in
 * the leading slots, matches each keyword name to a parameter, and rejects surplus, unknown,
 * repeated or missing arguments. The second converts each given argument by its kind. Conversion
 * waits until every name is bound, because it may run Python code. On failure a TypeError, or the
 * conversion's own error, is pending, and `out` may already be partly filled.
 */
#include "foundation/binder.h"

#include "foundation/fault.h"

namespace vorn {

namespace {

// Checks or converts one bound argument in place; object parameters pass through unchanged, and
// PyTuple_Check also accepts tuple subclasses.
bool convert(const Signature& signature, const Param& param, Arg& out) noexcept {
  PyObject* value = out.object;
  switch (param.kind) {
    case ArgKind::object:
      return true;
    case ArgKind::tuple:
      if (PyTuple_Check(value)) return true;
      // The type's repr: its name is out of reach in the stable ABI before 3.11.
      raise_with(
          PyExc_TypeError,
          PyUnicode_FromFormat("%s() argument '%s' must be a tuple, not %S", signature.function,
                               param.name, reinterpret_cast<PyObject*>(Py_TYPE(value))));
      return false;
    case ArgKind::flag: {
      int truth = PyObject_IsTrue(value);
      // A negative result means __bool__ raised; its exception stays pending.
      if (truth < 0) return false;
      out.flag = truth != 0;
      return true;
    }
    case ArgKind::int64:
      // TypeError for what has no __index__, OverflowError past 64 bits.
      out.integer = PyLong_AsLongLong(value);
      // -1 is a legal value, so only a pending error marks failure: a Python -1 gives integer -1
      // and true.
      return !(out.integer == -1 && PyErr_Occurred());
  }
  // Reached only for a kind outside the enum.
  return true;
}

// The parameter named `name`, or -1 (the comparison raises nothing).
int find_param(const Signature& signature, PyObject* name) noexcept {
  for (int i = 0; i < signature.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(name, signature.params[i].name) == 0) return i;
  }
  return -1;
}

}  // namespace

bool bind_args(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Arg* out) noexcept {
  // With positional 2, a call with three positionals fails here before anything is bound.
  if (nargs > signature.positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd were given",
                 signature.function, signature.positional, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    out[i].object = args[i];
    out[i].given = true;
  }
  // Keyword values follow the positionals in `args`, so keyword k's value is at args[nargs + k].
  Py_ssize_t keywords = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* name = PyTuple_GetItem(kwnames, k);
    if (name == nullptr) return false;
    // Any parameter may be matched by name, including one that could have come by position.
    int i = find_param(signature, name);
    if (i < 0) {
      raise_with(PyExc_TypeError,
                 PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'",
                                      signature.function, name));
      return false;
    }
    // Catches a name given both by position and by keyword.
    if (out[i].given) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                   signature.function, signature.params[i].name);
      return false;
    }
    out[i].object = args[nargs + k];
    out[i].given = true;
  }
  // Required parameters are the leading ones, whether they were given by position or by name.
  for (int i = 0; i < signature.required; ++i) {
    if (!out[i].given) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                   signature.function, signature.params[i].name);
      return false;
    }
  }
  // Converted once every name is bound: a conversion may run Python code.
  for (int i = 0; i < signature.count; ++i) {
    // Only given arguments are converted; the caller's defaults in the other slots stay untouched.
    if (out[i].given && !convert(signature, signature.params[i], out[i])) return false;
  }
  return true;
}

}  // namespace vorn
