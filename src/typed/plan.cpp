/*
 * Turns the node list that vorn.typed.native builds, one tuple per node with its kind name first,
 * into a Plan whose nodes refer to each other by index into that list. The plan is handed out in a
 * capsule that deletes it when freed. compile_plan sizes the node table first, compiles each entry
 * in place while checking every index against the node count, and then marks the nodes whose
 * result is the input itself. plan_of leads back from the capsule to the plan after checking the
 * capsule's name. A malformed entry gives TypeError and no plan.
 */
#include "typed/plan.h"

#include <cstring>
#include <memory>

namespace vorn::typed {

namespace {

constexpr const char* kCapsuleName = "vorn._native.typed_plan";

// Item `i` of the tuple `entry` as a new reference, or null with TypeError.
Owned item_of(PyObject* entry, Py_ssize_t i) {
  if (!PyTuple_Check(entry) || i >= PyTuple_Size(entry)) {
    PyErr_SetString(PyExc_TypeError, "malformed typed plan");
    return Owned();
  }
  // Borrow adds a reference, so the caller owns the item.
  return Owned::borrow(PyTuple_GetItem(entry, i));
}

// Reads item i of entry as a node index below count. -1 is allowed only with allow_none, for a
// union kind with no member. With 5 nodes, 4 passes and 5 fails; a non-int fails with the
// TypeError from PyLong_AsLong.
bool node_index(PyObject* entry, Py_ssize_t i, size_t count, int32_t& out, bool allow_none) {
  Owned value = item_of(entry, i);
  if (!value) return false;
  long index = PyLong_AsLong(value.get());
  if (index == -1 && PyErr_Occurred()) return false;
  if (index < (allow_none ? -1 : 0) || (index >= 0 && size_t(index) >= count)) {
    PyErr_SetString(PyExc_TypeError, "malformed typed plan: node out of range");
    return false;
  }
  out = int32_t(index);
  return true;
}

// A record entry is (kind, class or None, fields), and each field is a tuple (name, node,
// required, has_default, default, factory).
bool compile_record(PyObject* entry, size_t count, NodePlan& node) {
  Owned cls = item_of(entry, 1);
  Owned fields = item_of(entry, 2);
  if (!cls || !fields) return false;
  if (cls.get() != Py_None) {
    if (!PyType_Check(cls.get())) {
      PyErr_SetString(PyExc_TypeError, "malformed typed plan: record class");
      return false;
    }
    // Only classes that object.__new__ makes: their instances come from
    // tp_new with no arguments, as object.__new__(cls) makes them.
    auto make = reinterpret_cast<newfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls.get()), Py_tp_new));
    auto object_make = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
    if (make == nullptr || make != object_make) {
      PyErr_SetString(PyExc_TypeError, "typed plan: the class has a __new__ of its own");
      return false;
    }
    node.make = make;
    node.cls = std::move(cls);
  }
  if (!PyTuple_Check(fields.get())) {
    PyErr_SetString(PyExc_TypeError, "malformed typed plan: fields");
    return false;
  }
  node.index = Owned::steal(PyDict_New());
  if (!node.index) return false;
  Py_ssize_t n = PyTuple_Size(fields.get());
  node.fields.reserve(size_t(n));
  for (Py_ssize_t f = 0; f < n; ++f) {
    Owned field = item_of(fields.get(), f);
    if (!field) return false;
    FieldPlan plan;
    plan.name = item_of(field.get(), 0);
    Owned required = item_of(field.get(), 2);
    Owned has_default = item_of(field.get(), 3);
    Owned default_value = item_of(field.get(), 4);
    Owned factory = item_of(field.get(), 5);
    int32_t field_node;
    if (!plan.name || !required || !has_default || !default_value || !factory ||
        !node_index(field.get(), 1, count, field_node, false)) {
      return false;
    }
    if (!PyUnicode_Check(plan.name.get())) {
      PyErr_SetString(PyExc_TypeError, "malformed typed plan: field name");
      return false;
    }
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(plan.name.get(), &size);
    if (text == nullptr) return false;
    plan.text.assign(text, size_t(size));
    plan.node = uint32_t(field_node);
    // The flag is compared with the True object itself, so only True sets it.
    plan.required = required.get() == Py_True;
    // has_default, not the default's value, decides whether there is a default, so a default of
    // None is kept as a real default.
    if (has_default.get() == Py_True) plan.default_value = std::move(default_value);
    if (factory.get() != Py_None) plan.factory = std::move(factory);
    // The field's position goes into node.index under its name, and convert_record reads it back
    // to find the slot.
    Owned position = Owned::steal(PyLong_FromSsize_t(f));
    if (!position || PyDict_SetItem(node.index.get(), plan.name.get(), position.get()) < 0) {
      return false;
    }
    node.fields.push_back(std::move(plan));
  }
  return true;
}

// Fills node from entry by the kind name in item 0. The members other kinds use stay at their
// NodePlan defaults.
bool compile_node(PyObject* entry, size_t count, NodePlan& node) {
  Owned name = item_of(entry, 0);
  if (!name) return false;
  const char* kind = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (kind == nullptr) return false;
  static constexpr struct {
    const char* name;
    NodeKind kind;
  } kScalars[] = {{"any", NodeKind::any},      {"null", NodeKind::null},
                  {"bool", NodeKind::boolean}, {"int", NodeKind::integer},
                  {"float", NodeKind::number}, {"str", NodeKind::text}};
  for (const auto& scalar : kScalars) {
    if (std::strcmp(kind, scalar.name) == 0) {
      node.kind = scalar.kind;
      return true;
    }
  }
  int32_t index;
  // list and dict both take their item node from item 1. Only a list may carry a build name in
  // item 2, and any unknown name means a plain list.
  if (std::strcmp(kind, "list") == 0 || std::strcmp(kind, "dict") == 0) {
    node.kind = kind[0] == 'l' ? NodeKind::list : NodeKind::dict;
    if (!node_index(entry, 1, count, index, false)) return false;
    node.item = uint32_t(index);
    if (node.kind == NodeKind::list && PyTuple_Size(entry) > 2) {  // tuple[T, ...], set[T], ...
      Owned build = item_of(entry, 2);
      if (!build) return false;
      const char* built = PyUnicode_AsUTF8AndSize(build.get(), nullptr);
      if (built == nullptr) return false;
      node.build = std::strcmp(built, "tuple") == 0       ? Build::tuple
                   : std::strcmp(built, "set") == 0       ? Build::set
                   : std::strcmp(built, "frozenset") == 0 ? Build::frozenset
                                                          : Build::list;
    }
    return true;
  }
  if (std::strcmp(kind, "union") == 0) {
    node.kind = NodeKind::choice;
    Owned label = item_of(entry, 1);
    Owned members = item_of(entry, 2);
    if (!label || !members) return false;
    const char* text = PyUnicode_AsUTF8AndSize(label.get(), nullptr);
    if (text == nullptr) return false;
    node.label = text;
    // members must hold one node index per ValueKind, in that enum's order, with -1 where that
    // kind of value has no member. A shorter tuple fails in item_of.
    for (size_t k = 0; k < size_t(ValueKind::count); ++k) {
      if (!node_index(members.get(), Py_ssize_t(k), count, node.members[k], true)) return false;
    }
    return true;
  }
  if (std::strcmp(kind, "lookup") == 0) {
    node.kind = NodeKind::lookup;
    Owned text = item_of(entry, 1);
    node.table = item_of(entry, 2);
    if (!text || !node.table) return false;
    if (!PyDict_CheckExact(node.table.get())) {
      PyErr_SetString(PyExc_TypeError, "malformed typed plan: lookup table");
      return false;
    }
    // True selects str keys; any other flag value selects int keys.
    node.lookup_text = text.get() == Py_True;
    return true;
  }
  if (std::strcmp(kind, "record") == 0) {
    node.kind = NodeKind::record;
    return compile_record(entry, count, node);
  }
  PyErr_Format(PyExc_TypeError, "malformed typed plan: node kind %s", kind);
  return false;
}

void release_plan(PyObject* capsule) {
  // Called when the capsule is freed: the Plan and every reference it holds go with it.
  delete static_cast<Plan*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace

PyObject* compile_plan(PyObject* entries, PyObject* validation_error) {
  if (!PyList_Check(entries) || PyList_Size(entries) == 0) {
    PyErr_SetString(PyExc_TypeError, "a typed plan is a non-empty list of nodes");
    return nullptr;
  }
  auto plan = std::make_unique<Plan>();
  size_t count = size_t(PyList_Size(entries));
  // All nodes exist before any is compiled, so an entry can name a later node or an earlier one,
  // as a recursive type needs. node_index checks only the range.
  plan->nodes.resize(count);
  for (size_t i = 0; i < count; ++i) {
    Owned entry = Owned::borrow(PyList_GetItem(entries, Py_ssize_t(i)));
    if (!entry || !compile_node(entry.get(), count, plan->nodes[i])) return nullptr;
  }
  // This runs after all nodes are compiled, since a list or dict node reads its item's kind, which
  // may be compiled later. list[Any] with build list is whole, but tuple[Any, ...] is not, since
  // its result must be a new tuple.
  for (NodePlan& node : plan->nodes) {
    node.whole = node.kind == NodeKind::any ||
                 (((node.kind == NodeKind::list && node.build == Build::list) ||
                   node.kind == NodeKind::dict) &&
                  plan->nodes[node.item].kind == NodeKind::any);
  }
  // Borrow gives the plan its own reference to the error class.
  plan->validation_error = Owned::borrow(validation_error);
  plan->empty_args = Owned::steal(PyTuple_New(0));
  if (!plan->empty_args) return nullptr;
  // The unique_ptr lets go only once the capsule owns the Plan. If PyCapsule_New fails, the
  // unique_ptr deletes the Plan.
  PyObject* capsule = PyCapsule_New(plan.get(), kCapsuleName, release_plan);
  if (capsule != nullptr) plan.release();
  return capsule;
}

const Plan* plan_of(PyObject* capsule) noexcept {
  // IsValid checks the capsule's name, so any other capsule or object is refused with TypeError.
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) {
    PyErr_SetString(PyExc_TypeError, "expected a typed plan");
    return nullptr;
  }
  return static_cast<const Plan*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

}  // namespace vorn::typed
