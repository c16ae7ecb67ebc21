/*
 * Implements the two functions vorn._native exposes for the typed target. One compiles a node list
 * into a plan capsule. The other decodes bytes by such a plan in a single walk that converts while
 * it parses. A refusal becomes a ValidationError built by Run::raise from the steps collected as
 * the walk unwound, unless the document itself turns out to be malformed further on.
 */
#include "typed/entry.h"

#include "foundation/fault.h"
#include "foundation/owned.h"
#include "typed/walk.h"

namespace vorn::typed {

// Steps were recorded innermost first, so they are appended in reverse after "$". A refusal in
// field b of field a recorded ".b" and then ".a", and reads "$.a.b". A negative offset is passed
// as None.
PyObject* Run::raise() const {
  std::string path = "$";
  for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) path += *step;
  Owned message =
      Owned::steal(PyUnicode_FromStringAndSize(message_.data(), Py_ssize_t(message_.size())));
  Owned where = Owned::steal(PyUnicode_FromStringAndSize(path.data(), Py_ssize_t(path.size())));
  Owned offset = offset_ < 0 ? Owned::borrow(Py_None) : Owned::steal(PyLong_FromLongLong(offset_));
  if (!message || !where || !offset) return nullptr;
  Owned error = Owned::steal(PyObject_CallFunctionObjArgs(
      plan.validation_error.get(), message.get(), where.get(), offset.get(), nullptr));
  // If building any argument or the error itself fails, that failure's exception is left pending
  // instead. Either way the result is null.
  if (error) PyErr_SetObject(plan.validation_error.get(), error.get());
  return nullptr;
}

namespace {

PyObject* decode(const Plan& plan, PyObject* data) {
  Owned converted;
  data = document_bytes(data, converted);
  if (data == nullptr) return nullptr;
  const char* bytes = PyBytes_AsString(data);
  if (bytes == nullptr) return nullptr;
  const auto* input = reinterpret_cast<const uint8_t*>(bytes);
  size_t length = size_t(PyBytes_Size(data));
  Run run(plan);
  PyObject* result = decode_document_with(input, length, [&](DecodeContext& c) -> PyObject* {
    PyObject* value = read_typed(c, run, 0, 0);
    // Only a refusal with no failure already in c raises here. Setting the failure to python makes
    // the decoder report the pending ValidationError.
    if (value == nullptr && run.refused && c.failure == Failure::none) {
      run.raise();
      c.failure = Failure::python;
    }
    return value;
  });
  if (result != nullptr || !run.refused) return result;
  // A refusal stops the walk where it is: the bytes after it are checked by
  // the object target, so that invalid input is a VornError wherever it is.
  PyObject *type, *value, *traceback;
  // The ValidationError is put aside while the whole input is decoded again. If that decode fails,
  // its exception replaces the refusal; otherwise the ValidationError is restored.
  PyErr_Fetch(&type, &value, &traceback);
  Owned whole = Owned::steal(decode_document(input, length));
  if (!whole) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return nullptr;
  }
  PyErr_Restore(type, value, traceback);
  return nullptr;
}

}  // namespace

// Only the argument count is checked here; compile_plan checks the arguments' shapes.
PyObject* typed_plan_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry(
      [&]() -> PyObject* {
        if (nargs != 2) {
          PyErr_SetString(PyExc_TypeError, "_typed_plan(entries, validation_error)");
          return nullptr;
        }
        return compile_plan(args[0], args[1]);
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* typed_decode_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guard_entry(
      [&]() -> PyObject* {
        if (nargs != 2) {
          PyErr_SetString(PyExc_TypeError, "_typed_decode(plan, data)");
          return nullptr;
        }
        // Held for the call: a default_factory may drop the decoder.
        Owned held = Owned::borrow(args[0]);
        const Plan* plan = plan_of(held.get());
        if (plan == nullptr) return nullptr;
        return decode(*plan, args[1]);
      },
      static_cast<PyObject*>(nullptr));
}

}  // namespace vorn::typed
