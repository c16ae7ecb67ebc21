// What a value is, for every writer of the encoder: one question asked the
// same way by the one pass, the plain pass, the Shredder and the snapshot.
// The exact types of JSON's values are told by their type pointer, inline,
// which is all the one pass ever meets; subclasses and everything else are
// told apart out of line, where a subclass check is a call anyway.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vorn {

enum class Kind : uint8_t {
  str,
  int_,
  float_,
  dict,
  list,
  tuple,
  none,
  true_,
  false_,
  // Read only by the two passes: each runs Python code, or may.
  str_sub,
  int_sub,  // not bool, which is exact
  float_sub,
  dict_sub,
  list_sub,
  tuple_sub,
  other,  // for the conversions, `default` or a refusal
};

// The rare kinds: a subclass of a JSON type, or `other`.
Kind classify_rare(PyObject* v) noexcept;

// The kind of `v` (borrowed). Inline up to the rare kinds: the branches
// fold into whatever the caller then does with the kind. The order is the
// frequency in documents (strings and numbers before containers; None and
// the bools by pointer, which costs no load of the type).
inline Kind classify(PyObject* v) noexcept {
  PyTypeObject* type = Py_TYPE(v);
  if (type == &PyUnicode_Type) return Kind::str;
  if (type == &PyLong_Type) return Kind::int_;
  if (type == &PyFloat_Type) return Kind::float_;
  if (type == &PyDict_Type) return Kind::dict;
  if (type == &PyList_Type) return Kind::list;
  if (v == Py_None) return Kind::none;
  if (v == Py_True) return Kind::true_;
  if (v == Py_False) return Kind::false_;
  if (type == &PyTuple_Type) return Kind::tuple;
  return classify_rare(v);
}

constexpr bool is_container(Kind kind) noexcept {
  return kind == Kind::dict || kind == Kind::list || kind == Kind::tuple;
}

}  // namespace vorn
