#include "encoder/rich.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "foundation/once.h"

namespace vorn {

namespace {

#define VORN_NAME(fn, text)                                                    \
  PyObject* fn() {                                                             \
    static std::atomic<PyObject*> slot{nullptr};                               \
    return create_once(slot, [] { return PyUnicode_InternFromString(text); }); \
  }

VORN_NAME(name_fields, "_fields")
VORN_NAME(name_dataclass_fields, "__dataclass_fields__")
VORN_NAME(name_module, "__module__")
VORN_NAME(name_qualname, "__qualname__")
VORN_NAME(name_value, "value")
VORN_NAME(name_name, "name")
VORN_NAME(name_isoformat, "isoformat")
VORN_NAME(name_str, "__str__")
VORN_NAME(name_contiguous, "c_contiguous")
VORN_NAME(name_item, "item")
VORN_NAME(name_builtins, "builtins")
VORN_NAME(module_enum, "enum")
VORN_NAME(module_datetime, "datetime")
VORN_NAME(module_uuid, "uuid")
VORN_NAME(module_decimal, "decimal")
VORN_NAME(module_numpy, "numpy")
VORN_NAME(class_enum, "Enum")
VORN_NAME(class_date, "date")
VORN_NAME(class_time, "time")
VORN_NAME(class_uuid, "UUID")
VORN_NAME(class_decimal, "Decimal")
VORN_NAME(class_generic, "generic")

#undef VORN_NAME

// getattr(obj, name, None) as null: false only with an exception pending
// (other than AttributeError).
bool attribute(PyObject* obj, PyObject* name, Owned& out) noexcept {
  if (name == nullptr) return false;
  out = Owned::steal(PyObject_GetAttr(obj, name));
  if (out) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

// The class `name` of `module` when the module is imported already and has
// it (an instance cannot exist before): false only with an exception pending.
bool loaded_class(PyObject* module, PyObject* name, Owned& out) noexcept {
  out = Owned();
  if (module == nullptr) return false;
  Owned loaded = Owned::steal(PyImport_GetModule(module));
  if (!loaded) return !PyErr_Occurred();
  if (!attribute(loaded.get(), name, out)) return false;
  if (out && !PyType_Check(out.get())) out = Owned();
  return true;
}

// 1 when `obj` is an instance of the class `name` of `module`, which is kept
// in `cls`; 0 if not, -1 with an exception pending.
int instance_of(PyObject* obj, PyObject* module, PyObject* name, Owned& cls) noexcept {
  if (name == nullptr || !loaded_class(module, name, cls)) return -1;
  return cls ? PyObject_IsInstance(obj, cls.get()) : 0;
}

// cls.method(obj): the base class's method, never the instance's own.
Owned call_base(PyObject* cls, PyObject* method, PyObject* obj) noexcept {
  if (method == nullptr) return Owned();
  Owned function = Owned::steal(PyObject_GetAttr(cls, method));
  if (!function) return Owned();
  return Owned::steal(PyObject_CallFunctionObjArgs(function.get(), obj, nullptr));
}

int digits(const char* s, size_t n) noexcept {
  int value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

// `text`, the isoformat() of a datetime or time whose clock ends at `end`
// (or at `end` plus the microseconds), with its offset rounded to whole
// minutes as msgspec writes it, half a minute down: `Z` for zero. The offset
// is `+HH:MM`, `+HH:MM:SS` or `+HH:MM:SS.ffffff`.
Owned clock(Owned text, size_t end) noexcept {
  if (!text) return text;
  Py_ssize_t length = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), &length);
  if (s == nullptr) return Owned();
  size_t n = size_t(length);
  if (n > end && s[end] == '.') end += 7;
  if (n <= end) return text;
  if (n < end + 6) {
    PyErr_SetString(PyExc_ValueError, "unexpected isoformat() text");
    return Owned();
  }
  char sign = s[end];
  int seconds = digits(s + end + 1, 2) * 3600 + digits(s + end + 4, 2) * 60;
  if (n >= end + 9) {
    seconds += digits(s + end + 7, 2);
    // A negative offset's seconds, floored, as timedelta keeps them.
    if (sign == '-' && n > end + 10 && digits(s + end + 10, n - end - 10) != 0) ++seconds;
  }
  int minutes = (seconds + 29) / 60;
  char out[64];  // the clock is 26 characters at most
  std::memcpy(out, s, end);
  size_t size = end;
  if (minutes == 0) {
    out[size++] = 'Z';
  } else {
    size += size_t(std::snprintf(out + end, sizeof out - end, "%c%02d:%02d", sign, minutes / 60,
                                 minutes % 60));
  }
  return Owned::steal(PyUnicode_FromStringAndSize(out, Py_ssize_t(size)));
}

Owned named_tuple_dict(PyObject* obj, PyObject* fields) noexcept {
  Owned out = Owned::steal(PyDict_New());
  if (!out) return out;
  Py_ssize_t n = PyTuple_Size(fields);
  // zip(): as many as the shorter has; the tuple's own items, not its __iter__.
  for (Py_ssize_t i = 0; i < n && i < PyTuple_Size(obj); ++i) {
    if (PyDict_SetItem(out.get(), PyTuple_GetItem(fields, i), PyTuple_GetItem(obj, i)) < 0) {
      return Owned();
    }
  }
  return out;
}

// Its fields by dataclasses.fields(type(obj)), in order, but a field never set.
Owned dataclass_dict(PyObject* obj) noexcept {
  Owned module = Owned::steal(PyImport_ImportModule("dataclasses"));
  if (!module) return module;
  Owned fields = Owned::steal(
      PyObject_CallMethod(module.get(), "fields", "O", reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  Owned list = fields ? items_of(fields.get()) : Owned();
  Owned out = Owned::steal(list ? PyDict_New() : nullptr);
  if (!out) return out;
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    PyObject* key = name_name();
    Owned name = Owned::steal(key ? PyObject_GetAttr(PyList_GetItem(list.get(), i), key) : nullptr);
    if (!name) return Owned();
    Owned value = Owned::steal(PyObject_GetAttr(obj, name.get()));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Owned();
      PyErr_Clear();
      continue;
    }
    if (PyDict_SetItem(out.get(), name.get(), value.get()) < 0) return Owned();
  }
  return out;
}

// Padded standard base64 of a bytes-like value, as text.
Owned base64(PyObject* obj) noexcept {
  Owned module = Owned::steal(PyImport_ImportModule("binascii"));
  if (!module) return module;
  Owned encoded = Owned::steal(PyObject_CallMethod(module.get(), "b2a_base64", "O", obj));
  if (!encoded) return encoded;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) < 0) return Owned();
  // Without the newline that b2a_base64 ends with.
  return Owned::steal(PyUnicode_DecodeASCII(data, size > 0 ? size - 1 : 0, nullptr));
}

// Its items as a list, sorted when all are exact str, or all exact int or
// float: comparing those runs no Python code.
Owned set_list(PyObject* obj) noexcept {
  Owned list = items_of(obj);
  if (!list) return list;
  Py_ssize_t n = PyList_Size(list.get());
  bool texts = true, numbers = true;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyTypeObject* type = Py_TYPE(PyList_GetItem(list.get(), i));
    texts = texts && type == &PyUnicode_Type;
    numbers = numbers && (type == &PyLong_Type || type == &PyFloat_Type);
  }
  if ((texts || numbers) && PyList_Sort(list.get()) < 0) return Owned();
  return list;
}

Conversion done(Owned value, Owned& out) noexcept {
  if (!value) return Conversion::failed;
  out = std::move(value);
  return Conversion::converted;
}

}  // namespace

int is_named_tuple(PyTypeObject* type) noexcept {
  Owned fields;
  if (!attribute(reinterpret_cast<PyObject*>(type), name_fields(), fields)) return -1;
  return fields && PyTuple_CheckExact(fields.get()) ? 1 : 0;
}

// The order of vorn.pure.rich.convert, whose calls these repeat.
Conversion convert_rich(PyObject* obj, Owned& out) noexcept {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  Owned found;
  if (PyTuple_Check(obj)) {
    if (!attribute(type, name_fields(), found)) return Conversion::failed;
    if (!found || !PyTuple_CheckExact(found.get())) return Conversion::none;
    return done(named_tuple_dict(obj, found.get()), out);
  }
  // Enum first: the class of a member answers a missing attribute in Python
  // (EnumType.__getattr__).
  int is = instance_of(obj, module_enum(), class_enum(), found);
  if (is != 0) {
    return is < 0 ? Conversion::failed
                  : done(Owned::steal(PyObject_GetAttr(obj, name_value())), out);
  }
  if (!attribute(type, name_dataclass_fields(), found)) return Conversion::failed;
  if (found && found.get() != Py_None) return done(dataclass_dict(obj), out);
  if ((is = instance_of(obj, module_datetime(), module_datetime(), found)) != 0) {
    return is < 0 ? Conversion::failed
                  : done(clock(call_base(found.get(), name_isoformat(), obj), 19), out);
  }
  if ((is = instance_of(obj, module_datetime(), class_date(), found)) != 0) {
    return is < 0 ? Conversion::failed : done(call_base(found.get(), name_isoformat(), obj), out);
  }
  if ((is = instance_of(obj, module_datetime(), class_time(), found)) != 0) {
    return is < 0 ? Conversion::failed
                  : done(clock(call_base(found.get(), name_isoformat(), obj), 8), out);
  }
  if ((is = instance_of(obj, module_uuid(), class_uuid(), found)) != 0) {
    return is < 0 ? Conversion::failed : done(call_base(found.get(), name_str(), obj), out);
  }
  if ((is = instance_of(obj, module_decimal(), class_decimal(), found)) != 0) {
    return is < 0 ? Conversion::failed : done(call_base(found.get(), name_str(), obj), out);
  }
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) return done(base64(obj), out);
  if (PyMemoryView_Check(obj)) {
    Owned contiguous = Owned::steal(PyObject_GetAttr(obj, name_contiguous()));
    int yes = contiguous ? PyObject_IsTrue(contiguous.get()) : -1;
    if (yes < 0) return Conversion::failed;
    if (yes) return done(base64(obj), out);
  }
  if (PyAnySet_Check(obj)) return done(set_list(obj), out);
  if ((is = instance_of(obj, module_numpy(), class_generic(), found)) != 0) {
    PyObject* item = name_item();
    if (is < 0 || item == nullptr) return Conversion::failed;
    return done(Owned::steal(PyObject_CallMethodObjArgs(obj, item, nullptr)), out);
  }
  return Conversion::none;
}

Owned qualified_name(PyTypeObject* type) noexcept {
  PyObject* cls = reinterpret_cast<PyObject*>(type);
  Owned module, qualname = Owned::steal(PyObject_GetAttr(cls, name_qualname()));
  if (!qualname || !attribute(cls, name_module(), module)) return Owned();
  PyObject* builtins = name_builtins();
  if (builtins == nullptr) return Owned();
  if (module && PyUnicode_CheckExact(module.get())) {
    int same = PyUnicode_Compare(module.get(), builtins);
    if (same == -1 && PyErr_Occurred()) return Owned();
    if (same != 0) return Owned::steal(PyUnicode_FromFormat("%U.%S", module.get(), qualname.get()));
  }
  return Owned::steal(PyObject_Str(qualname.get()));
}

Owned items_of(PyObject* iterable) noexcept {
  Owned iterator = Owned::steal(PyObject_GetIter(iterable));
  Owned list = Owned::steal(iterator ? PyList_New(0) : nullptr);
  if (!list) return Owned();
  while (Owned item = Owned::steal(PyIter_Next(iterator.get()))) {
    if (PyList_Append(list.get(), item.get()) < 0) return Owned();
  }
  if (PyErr_Occurred()) return Owned();
  return list;
}

}  // namespace vorn
