/*
 * Converts a value decoded by the object target into the typed result that one plan node asks for,
 * by recursive dispatch in convert. Scalars are checked by exact type and returned as they are;
 * lists, dicts and records are rebuilt item by item; unions pick a member by the value's kind;
 * enums and literals are looked up in a table. Each function returns a new reference, or null
 * after either recording a refusal in the Run (later a ValidationError) or leaving a Python
 * failure in the DecodeContext. A refusal deep inside adds one path step on each level it passes
 * back through, innermost first.
 */
#include "typed/convert.h"

namespace vorn::typed {

namespace {

// Indexed by ValueKind, so the order must match that enum's: null, bool, int, float, str, array,
// object. refuse_expected uses it to name what the input held.
constexpr const char* kKindNames[] = {"null", "bool", "int", "float", "str", "array", "object"};

PyObject* convert_list(DecodeContext& c, Run& run, const NodePlan& node, PyObject* value,
                       int depth) {
  Py_ssize_t count = PyList_Size(value);
  // The output list is made at full size up front and filled with PyList_SetItem, which takes over
  // each converted item's reference.
  Owned out = Owned::steal(PyList_New(count));
  if (!out) return c.python_failed();
  for (Py_ssize_t i = 0; i < count && i < PyList_Size(value); ++i) {
    Owned item = Owned::borrow(PyList_GetItem(value, i));
    PyObject* converted = convert(c, run, node.item, item.get(), depth + 1);
    if (converted == nullptr) {
      // The failing item's index becomes a path step as the refusal or failure passes up.
      run.item_step(size_t(i));
      return nullptr;
    }
    PyList_SetItem(out.get(), i, converted);
  }
  return finish_sequence(c, run, node, out.release());
}

// Keys are copied as they are. Only the values go through the dict node's item converter, in the
// input's order.
PyObject* convert_dict(DecodeContext& c, Run& run, const NodePlan& node, PyObject* value,
                       int depth) {
  Owned out = Owned::steal(PyDict_New());
  if (!out) return c.python_failed();
  Py_ssize_t position = 0;
  PyObject* key_ref;
  PyObject* item_ref;
  while (PyDict_Next(value, &position, &key_ref, &item_ref)) {
    Owned key = Owned::borrow(key_ref);
    Owned item = Owned::borrow(item_ref);
    Owned converted = Owned::steal(convert(c, run, node.item, item.get(), depth + 1));
    if (!converted) {
      // A refusal inside a dict's value records the fixed step "[...]" rather than the key.
      run.step("[...]");
      return nullptr;
    }
    if (PyDict_SetItem(out.get(), key.get(), converted.get()) < 0) return c.python_failed();
  }
  return out.release();
}

// An enum's member or a literal's value, by the decoded int or str.
PyObject* convert_lookup(DecodeContext& c, Run& run, const NodePlan& node, PyObject* value) {
  // These are exact type checks. A bool is not an exact int, so True is refused rather than
  // matched with the table's entry for 1.
  if (node.lookup_text ? !PyUnicode_CheckExact(value) : !PyLong_CheckExact(value)) {
    return refuse_expected(run, node.lookup_text ? "str" : "int", value);
  }
  // A found value is borrowed from the table, so it gets its own reference before it is returned.
  PyObject* found = PyDict_GetItemWithError(node.table.get(), value);
  if (found != nullptr) {
    Py_INCREF(found);
    return found;
  }
  if (PyErr_Occurred()) return c.python_failed();
  Owned text = Owned::steal(PyObject_Repr(value));
  if (!text) return c.python_failed();
  const char* repr = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
  if (repr == nullptr) return c.python_failed();
  // For example, a decoded 7 missing from the table is refused as "Invalid enum value 7", and a
  // str is shown by its repr, with quotes.
  return run.refuse(std::string("Invalid enum value ") + repr);
}

PyObject* convert_record(DecodeContext& c, Run& run, const NodePlan& node, PyObject* value,
                         int depth) {
  // One slot per field, indexed by the field's position in node.fields. The frame releases
  // whatever the slots hold when it goes, whichever way this function returns.
  ScratchFrame frame(run, node.fields.size());
  if (!frame.ok()) return c.python_failed();
  Owned dict;
  if (!node.cls) {  // a TypedDict: the present fields in the order of the input
    dict = Owned::steal(PyDict_New());
    if (!dict) return c.python_failed();
  }
  Py_ssize_t position = 0;
  PyObject* key_ref;
  PyObject* item_ref;
  while (PyDict_Next(value, &position, &key_ref, &item_ref)) {
    Owned key = Owned::borrow(key_ref);
    Owned item = Owned::borrow(item_ref);
    // node.index maps a field name to its position as an int, so one dict lookup tells both
    // whether the key is a field and which slot it fills.
    PyObject* found = PyDict_GetItemWithError(node.index.get(), key.get());
    if (found == nullptr) {
      if (PyErr_Occurred()) return c.python_failed();
      continue;  // unknown keys are ignored
    }
    size_t f = size_t(PyLong_AsSsize_t(found));
    const FieldPlan& field = node.fields[f];
    PyObject* converted = convert(c, run, field.node, item.get(), depth + 1);
    if (converted == nullptr) {
      // Null without a refusal is a Python failure, which carries no path. Only a refusal gets the
      // ".name" step: a bad value under key "age" adds ".age".
      if (!run.refused) return nullptr;
      // A decoded key may have no UTF-8 form made yet: making it can fail.
      Py_ssize_t size;
      const char* text = PyUnicode_AsUTF8AndSize(key.get(), &size);
      if (text == nullptr) {
        run.refused = false;  // the MemoryError is the outcome now
        return c.python_failed();
      }
      run.step("." + std::string(text, size_t(size)));
      return nullptr;
    }
    // Releases a value the slot may already hold, so each slot owns exactly one reference.
    Py_XDECREF(frame.at(f));
    frame.at(f) = converted;
    // For a TypedDict, the dict gets the converted value under the input's own key, so present
    // fields keep the input's order. The frame keeps its reference too.
    if (dict && PyDict_SetItem(dict.get(), key.get(), converted) < 0) return c.python_failed();
  }
  PyObject* result = finish_record(c, run, node, frame.values(), dict.get());
  return result;
}

}  // namespace

// Only exact types are matched. A subclass of int, str, list or dict, or any other type, is
// ValueKind::count, which no union member and no kind name covers.
ValueKind kind_of(PyObject* value) noexcept {
  if (value == Py_None) return ValueKind::null;
  if (PyBool_Check(value)) return ValueKind::boolean;
  if (PyLong_CheckExact(value)) return ValueKind::integer;
  if (PyFloat_CheckExact(value)) return ValueKind::number;
  if (PyUnicode_CheckExact(value)) return ValueKind::text;
  if (PyList_CheckExact(value)) return ValueKind::array;
  if (PyDict_CheckExact(value)) return ValueKind::object;
  return ValueKind::count;
}

Failed refuse_expected(Run& run, std::string_view label, PyObject* value) {
  ValueKind kind = kind_of(value);
  // count has no entry in kKindNames, so such a value is named "?". For example, label "int" with
  // a str gives "Expected `int`, got `str`".
  std::string got = kind == ValueKind::count ? "?" : kKindNames[size_t(kind)];
  std::string message = "Expected `";
  message.append(label);
  message.append("`, got `").append(got).append("`");
  return run.refuse(std::move(message));
}

PyObject* convert(DecodeContext& c, Run& run, uint32_t index, PyObject* value, int depth) {
  const NodePlan& node = run.plan.nodes[index];
  // Depth counts conversion levels from the root at 0, and each list item, dict value or record
  // field adds one. Past kMaxConvertDepth the value is refused rather than recursed into.
  if (depth > kMaxConvertDepth) [[unlikely]]
    return run.refuse_too_deep();
  if (node.whole) {  // a list or a dict of anything: a refusal is only by its kind
    switch (node.kind) {
      case NodeKind::list:
        if (!PyList_CheckExact(value)) return refuse_expected(run, "array", value);
        break;
      case NodeKind::dict:
        if (!PyDict_CheckExact(value)) return refuse_expected(run, "object", value);
        break;
      default:
        break;
    }
    // The input object itself is the result, shared rather than copied, so list[Any] returns the
    // very list the object target made.
    Py_INCREF(value);
    return value;
  }
  switch (node.kind) {
    case NodeKind::any:
      break;
    case NodeKind::null:
      if (value != Py_None) return refuse_expected(run, "null", value);
      break;
    case NodeKind::boolean:
      if (!PyBool_Check(value)) return refuse_expected(run, "bool", value);
      break;
    case NodeKind::integer:
      if (!PyLong_CheckExact(value)) return refuse_expected(run, "int", value);
      break;
    case NodeKind::number:
      // A float node also takes an int, as a new float of the same value: 3 becomes 3.0. An int
      // too large for a double fails with the OverflowError that PyLong_AsDouble raises.
      if (PyLong_CheckExact(value)) {
        double x = PyLong_AsDouble(value);
        if (x == -1.0 && PyErr_Occurred()) return c.python_failed();
        PyObject* number = PyFloat_FromDouble(x);
        return number != nullptr ? number : c.python_failed();
      }
      if (!PyFloat_CheckExact(value)) return refuse_expected(run, "float", value);
      break;
    case NodeKind::text:
      if (!PyUnicode_CheckExact(value)) return refuse_expected(run, "str", value);
      break;
    case NodeKind::list:
      if (!PyList_CheckExact(value)) return refuse_expected(run, "array", value);
      return convert_list(c, run, node, value, depth);
    case NodeKind::dict:
      if (!PyDict_CheckExact(value)) return refuse_expected(run, "object", value);
      return convert_dict(c, run, node, value, depth);
    case NodeKind::choice: {
      ValueKind kind = kind_of(value);
      // The union's table holds a member node per ValueKind. For "int | null", a str finds -1 and
      // is refused with the whole union's label.
      int32_t member = kind == ValueKind::count ? -1 : node.members[size_t(kind)];
      if (member < 0) return refuse_expected(run, node.label, value);
      // The member converts at the same level: a union adds no step.
      return convert(c, run, uint32_t(member), value, depth);
    }
    case NodeKind::lookup:
      return convert_lookup(c, run, node, value);
    case NodeKind::record:
      if (!PyDict_CheckExact(value)) return refuse_expected(run, "object", value);
      return convert_record(c, run, node, value, depth);
  }
  // A scalar that passed its check is returned as the same object with a new reference.
  Py_INCREF(value);
  return value;
}

// Takes over `list`. For Build::list it is the result itself; otherwise it is released when this
// returns, after its items were copied into the new container.
PyObject* finish_sequence(DecodeContext& c, Run& run, const NodePlan& node, PyObject* list) {
  Owned items = Owned::steal(list);
  PyObject* made = nullptr;
  switch (node.build) {
    case Build::list:
      return items.release();
    case Build::tuple:
      made = PyList_AsTuple(items.get());
      return made != nullptr ? made : c.python_failed();
    case Build::set:
      made = PySet_New(items.get());
      break;
    case Build::frozenset:
      made = PyFrozenSet_New(items.get());
      break;
  }
  if (made != nullptr) return made;
  // Only a TypeError, which set creation raises for an unhashable item, becomes a refusal. Any
  // other error stays a Python failure.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return c.python_failed();
  // An unhashable item: the first one, named by its type, as the Python
  // converter refuses it.
  PyErr_Clear();
  // Scans for the first item whose hash fails, so the path names its index. In [1, [2], [3]] the
  // scan stops at index 1, refused as `list`.
  for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
    Owned item = Owned::borrow(PyList_GetItem(items.get(), i));
    if (PyObject_Hash(item.get()) != -1) continue;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return c.python_failed();
    PyErr_Clear();
    Owned name = Owned::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(item.get())), "__name__"));
    const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (text == nullptr) return c.python_failed();
    // The refusal is recorded first and then the index step, as convert_list does for a failing
    // item.
    run.refuse(std::string("Expected a hashable value, got `") + text + "`");
    run.item_step(size_t(i));
    return nullptr;
  }
  PyErr_SetString(PyExc_TypeError, "unhashable item");  // a set that refused hashable items
  return c.python_failed();
}

PyObject* finish_record(DecodeContext& c, Run& run, const NodePlan& node, PyObject** values,
                        PyObject* dict) {
  const size_t count = node.fields.size();
  for (size_t f = 0; f < count; ++f) {
    // Present fields are skipped. Each missing one is filled or refused in declared order, so the
    // first missing required field in that order is the one named.
    if (values[f] != nullptr) continue;
    const FieldPlan& field = node.fields[f];
    if (field.required) {
      return run.refuse("Object missing required field `" + field.text + "`");
    }
    // A factory wins over a default. It is called once per missing field, running Python code in
    // the middle of the decode.
    if (field.factory) {
      values[f] = PyObject_CallNoArgs(field.factory.get());
      if (values[f] == nullptr) return c.python_failed();
    } else if (field.default_value && node.cls) {
      // A new reference to the one default object, which the frame releases like any converted
      // value.
      values[f] = Owned::borrow(field.default_value.get()).release();
    } else {
      continue;
    }
    // A factory's result also goes into a TypedDict's dict, under the field's declared name.
    if (dict != nullptr && PyDict_SetItem(dict, field.name.get(), values[f]) < 0) {
      return c.python_failed();
    }
  }
  // The dict is owned by the caller, so the result needs a reference of its own.
  if (!node.cls) {
    Py_INCREF(dict);
    return dict;
  }
  // As object.__new__(cls), then each field stored past the class's
  // __setattr__ (frozen classes too), into its slot or the instance's dict.
  Owned instance = Owned::steal(node.make(reinterpret_cast<PyTypeObject*>(node.cls.get()),
                                          run.plan.empty_args.get(), nullptr));
  // node.make is object's tp_new, which compile_record checks, called with empty args, so no
  // __init__ of the class runs.
  if (!instance) return c.python_failed();
  for (size_t f = 0; f < count; ++f) {
    if (values[f] == nullptr) continue;
    // Fields missing with no default are left unset on the instance. GenericSetAttr takes its own
    // reference, and the frame still releases its own.
    if (PyObject_GenericSetAttr(instance.get(), node.fields[f].name.get(), values[f]) < 0) {
      return c.python_failed();
    }
  }
  return instance.release();
}

}  // namespace vorn::typed
