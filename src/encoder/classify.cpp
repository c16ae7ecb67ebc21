#include "encoder/classify.h"

namespace vorn {

// Each check is a call into the interpreter under the stable ABI. A type
// cannot derive from two of these (their layouts conflict), so the order
// only puts the likelier first.
Kind classify_rare(PyObject* v) noexcept {
  if (PyUnicode_Check(v)) return Kind::str_sub;
  if (PyLong_Check(v)) return Kind::int_sub;
  if (PyFloat_Check(v)) return Kind::float_sub;
  if (PyDict_Check(v)) return Kind::dict_sub;
  if (PyList_Check(v)) return Kind::list_sub;
  if (PyTuple_Check(v)) return Kind::tuple_sub;
  return Kind::other;
}

}  // namespace vorn
