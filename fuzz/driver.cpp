// libFuzzer driver for the three fuzz targets of vorn (see fuzz/README.md).
//
// The interpreter is embedded once and every input goes to the real extension
// modules (built with VORN_FUZZ: coverage, ASan and UBSan instrumentation of
// the C++ decoder, encoder and Arrow builder). VORN_FUZZ_TARGET picks what an
// input is:
// - decoder (the default): a document for loads_binary. A value, a VornError
//   with a sane message and offset, or MemoryError is fine; a value is then
//   encoded again by both encoders (fuzz_targets.round_trip);
// - encoder: a program that builds a value (fuzz_targets.encoder);
// - arrow: a document for loads_arrow (fuzz_targets.arrow).
// The Python checks raise on any disagreement; anything they let escape but
// MemoryError aborts, and so does every sanitizer report.
#include <Python.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

PyObject* loads_binary = nullptr;  // borrowed for the life of the process
PyObject* vorn_error = nullptr;
PyObject* message_name = nullptr;
PyObject* offset_name = nullptr;
PyObject* round_trip = nullptr;
PyObject* check = nullptr;  // the encoder or Arrow target's check, or null for the decoder

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fuzz driver: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

PyObject* import_attr(const char* module_name, const char* attr) {
  PyObject* module = PyImport_ImportModule(module_name);
  if (module == nullptr) fail("cannot import a module (is PYTHONPATH set?)");
  PyObject* value = PyObject_GetAttrString(module, attr);
  Py_DECREF(module);
  if (value == nullptr) fail("module attribute missing");
  return value;
}

// A VornError must carry a str message and an int offset within the input,
// and its text must name both.
void check_vorn_error(PyObject* error, size_t size) {
  PyObject* message = PyObject_GetAttr(error, message_name);
  PyObject* offset = PyObject_GetAttr(error, offset_name);
  if (message == nullptr || offset == nullptr) fail("VornError without message or offset");
  if (!PyUnicode_Check(message) || PyUnicode_GetLength(message) == 0) fail("bad VornError message");
  if (!PyLong_Check(offset)) fail("VornError offset is not an int");
  unsigned long long at = PyLong_AsUnsignedLongLong(offset);
  if (at == static_cast<unsigned long long>(-1) && PyErr_Occurred())
    fail("VornError offset negative");
  if (at > size) fail("VornError offset past the end of the input");
  PyObject* expected = PyUnicode_FromFormat("vorn: offset %llu: %U", at, message);
  PyObject* text = PyObject_Str(error);
  if (expected == nullptr || text == nullptr) fail("cannot format VornError");
  if (PyUnicode_Compare(expected, text) != 0) fail("VornError text does not match its attributes");
  Py_DECREF(expected);
  Py_DECREF(text);
  Py_DECREF(message);
  Py_DECREF(offset);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every Python allocation goes through malloc, so ASan sees it.
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  PyStatus status = Py_PreInitialize(&preconfig);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  Py_InitializeEx(0);
  loads_binary = import_attr("vorn_native", "loads_binary");
  vorn_error = import_attr("vorn_native", "VornError");
  message_name = PyUnicode_InternFromString("message");
  offset_name = PyUnicode_InternFromString("offset");
  if (message_name == nullptr || offset_name == nullptr) fail("cannot intern names");
  round_trip = import_attr("fuzz_targets", "round_trip");
  const char* target = std::getenv("VORN_FUZZ_TARGET");
  if (target != nullptr && std::strcmp(target, "encoder") == 0) {
    check = import_attr("fuzz_targets", "encoder");
  } else if (target != nullptr && std::strcmp(target, "arrow") == 0) {
    check = import_attr("fuzz_targets", "arrow");
  } else if (target != nullptr && std::strcmp(target, "decoder") != 0) {
    fail("VORN_FUZZ_TARGET is decoder, encoder or arrow");
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PyObject* input =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  if (input == nullptr) fail("cannot make the input bytes");
  if (check != nullptr) {
    PyObject* checked = PyObject_CallOneArg(check, input);
    Py_DECREF(input);
    if (checked == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_MemoryError)) fail("the target's check failed");
      PyErr_Clear();
    }
    Py_XDECREF(checked);
    return 0;
  }
  PyObject* result = PyObject_CallOneArg(loads_binary, input);
  Py_DECREF(input);
  if (result != nullptr) {
    PyObject* checked = PyObject_CallOneArg(round_trip, result);
    Py_DECREF(result);
    if (checked == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_MemoryError)) fail("the encoders disagree");
      PyErr_Clear();
    }
    Py_XDECREF(checked);
    return 0;
  }
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(vorn_error))) {
    check_vorn_error(value, size);
  } else if (type == nullptr || !PyErr_GivenExceptionMatches(type, PyExc_MemoryError)) {
    PyErr_Restore(type, value, traceback);
    fail("loads_binary raised something other than VornError or MemoryError");
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return 0;
}
