// The typed target's plan: the converter nodes of vorn.typed's analysis of a
// type, compiled once into a table that the native walk reads. Only the
// common shapes have a native node; a type with any other node has no native
// plan, and its decoder converts in Python (vorn.typed.native says which).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/owned.h"

namespace vorn::typed {

enum class NodeKind : uint8_t {
  any,
  null,
  boolean,
  integer,
  number,
  text,
  list,
  dict,
  choice,
  lookup,
  record
};

// What a list node makes of its items.
enum class Build : uint8_t { list, tuple, set, frozenset };

// The kinds of a decoded value, in the order of a union's table.
enum class ValueKind : uint8_t { null, boolean, integer, number, text, array, object, count };

struct FieldPlan {
  Owned name;        // str
  std::string text;  // the name's UTF-8, for paths and messages made while refusing
  uint32_t node;     // the field's converter
  bool required;
  Owned default_value;  // null when there is none (required, or a factory)
  Owned factory;        // default_factory, or null
};

struct NodePlan {
  NodeKind kind = NodeKind::any;
  // Whether every decoded value this node accepts is its own result (Any,
  // list[Any], dict[str, Any]): the object target's value as it is.
  bool whole = false;
  uint32_t item = 0;  // list: the items' node; dict: the values' node
  Build build = Build::list;
  // choice (a union): the member for each kind of decoded value, -1 for none.
  int32_t members[size_t(ValueKind::count)] = {-1, -1, -1, -1, -1, -1, -1};
  std::string label;  // how a refusal names the type ("int | null")
  // lookup (enums and literals): an int (`lookup_text` false) or a str found
  // in `table` (value -> what it becomes).
  bool lookup_text = false;
  Owned table;
  // record: a dataclass (`cls` made without its __init__) or a TypedDict
  // (`cls` null: a dict of the present fields).
  Owned cls;
  newfunc make = nullptr;  // the class's tp_new, which is object's
  Owned index;             // dict: field name -> its position in `fields`
  std::vector<FieldPlan> fields;
};

struct Plan {
  std::vector<NodePlan> nodes;  // nodes[0] is the root
  Owned validation_error;       // vorn.typed.errors.ValidationError
  Owned empty_args;             // () for tp_new
};

// The plan of `entries`, a list of node descriptions made by vorn.typed.native
// (see there), as a capsule that owns it. Null with an exception pending.
PyObject* compile_plan(PyObject* entries, PyObject* validation_error);

// The plan a capsule from compile_plan holds (borrowed), or null with
// TypeError pending.
const Plan* plan_of(PyObject* capsule) noexcept;

}  // namespace vorn::typed
