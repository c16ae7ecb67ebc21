#include "arrow/values.h"

#include <climits>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "foundation/owned.h"

namespace vorn::arrow {

namespace {

// Arrow types nest this deep at the most; deeper values refuse their column.
constexpr int kMaxTypeDepth = 64;

struct Field;

// The type that the cells seen so far share.
struct Shape {
  Type type = Type::Null;
  std::unique_ptr<Shape> item;  // List
  std::vector<Field> fields;    // Struct: first met first
  // Struct: the fields by their keys' hashes, open addressing; a slot holds
  // a field's number plus one (0: empty), and at most half of them are used.
  std::vector<uint32_t> index;
};

// A struct's field: its key (a str, owned) and the type its values share.
// Not a std::pair: a pair cannot hold the Shape that is still being defined.
struct Field {
  Owned key;
  Py_hash_t hash;
  Shape shape;
};

// What a new field costs: its entry (the array may have doubled past it) and
// its share of the index (up to four slots while it doubles).
constexpr uint64_t kFieldBytes = 2 * sizeof(Field) + 4 * sizeof(uint32_t);

// What widening needs besides the shape: the call's state and the column
// whose cells are widened, which pays for the shapes.
struct Widening {
  Shared& shared;
  const ColumnPath& path;
  std::string problem;  // a cell that fits no type (a refusal)
};

const char* type_name(Type type) {
  switch (type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Int64:
      return "int64";
    case Type::Float64:
      return "float64";
    case Type::Utf8:
      return "utf8";
    case Type::List:
      return "list";
    case Type::Struct:
      return "struct";
    default:
      return "?";
  }
}

// The name of `value`'s type into `out`. False with an exception pending.
bool describe(PyObject* value, std::string& out) {
  // What a decode makes, without a lookup (and without its allocations).
  const char* known = value == Py_None         ? "NoneType"
                      : PyBool_Check(value)    ? "bool"
                      : PyLong_Check(value)    ? "int"
                      : PyFloat_Check(value)   ? "float"
                      : PyUnicode_Check(value) ? "str"
                      : PyList_Check(value)    ? "list"
                      : PyDict_Check(value)    ? "dict"
                                               : nullptr;
  if (known != nullptr) {
    out = known;
    return true;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Owned name = Owned::steal(PyObject_GetAttrString(type, "__name__"));
  const char* text = nullptr;
  size_t length = 0;
  if (!name || !utf8_of(name.get(), text, length)) return false;
  out.assign(text, length);
  return true;
}

void index_field(Shape& shape, size_t number) {
  size_t mask = shape.index.size() - 1;
  size_t at = size_t(shape.fields[number].hash) & mask;
  while (shape.index[at] != 0) at = (at + 1) & mask;
  shape.index[at] = uint32_t(number + 1);
}

// The field of `shape` under `key`, added if new; `hint` is where rows in the
// usual order have it. Keys are the decoded strs, whose hashes and
// comparisons run no Python code. Null with an exception pending, or refused
// by the budget (recorded).
Shape* find_field(Widening& widening, Shape& shape, PyObject* key, size_t hint) {
  std::vector<Field>& fields = shape.fields;
  if (hint < fields.size() && fields[hint].key.get() == key) return &fields[hint].shape;
  Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) return nullptr;
  if (!shape.index.empty()) {
    size_t mask = shape.index.size() - 1;
    for (size_t at = size_t(hash) & mask; shape.index[at] != 0; at = (at + 1) & mask) {
      Field& field = fields[shape.index[at] - 1];
      if (field.hash != hash) continue;
      int same = field.key.get() == key ? 1 : PyObject_RichCompareBool(field.key.get(), key, Py_EQ);
      if (same < 0) return nullptr;
      if (same) return &field.shape;
    }
  }
  if (!pay(widening.shared, widening.path, kFieldBytes)) return nullptr;
  fields.push_back(Field{Owned::borrow(key), hash, Shape{}});
  if (shape.index.size() < 2 * fields.size()) {
    shape.index.assign(shape.index.empty() ? 8 : 2 * shape.index.size(), 0);
    for (size_t number = 0; number < fields.size(); ++number) index_field(shape, number);
  } else {
    index_field(shape, fields.size() - 1);
  }
  return &fields.back().shape;
}

// Widens `shape` to take `value`. False with `problem` set (a refusal), with
// an exception pending, or refused by the budget (recorded).
bool widen(Widening& widening, Shape& shape, PyObject* value, int depth) {
  if (value == nullptr || value == Py_None) return true;
  std::string& problem = widening.problem;
  if (depth > kMaxTypeDepth) {
    problem = "nests more than 64 levels deep";
    return false;
  }
  Type type = shape.type;
  auto conflict = [&](const char* found) {
    problem = conflict_text(found, type);
    return false;
  };
  if (PyBool_Check(value)) {
    if (type == Type::Null) shape.type = Type::Bool;
    return shape.type == Type::Bool || conflict("a bool");
  }
  if (PyLong_Check(value)) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) {
      problem = "holds an int beyond 64 bits";
      return false;
    }
    if (type == Type::Null) shape.type = Type::Int64;
    return shape.type == Type::Int64 || shape.type == Type::Float64 || conflict("an int");
  }
  if (PyFloat_Check(value)) {
    if (type == Type::Null || type == Type::Int64) shape.type = Type::Float64;
    return shape.type == Type::Float64 || conflict("a float");
  }
  if (PyUnicode_Check(value)) {
    if (type == Type::Null) shape.type = Type::Utf8;
    return shape.type == Type::Utf8 || conflict("a str");
  }
  if (PyList_Check(value)) {
    if (type == Type::Null) {
      if (!pay(widening.shared, widening.path, sizeof(Shape))) return false;
      shape.type = Type::List;
      shape.item = std::make_unique<Shape>();
    }
    if (shape.type != Type::List) return conflict("a list");
    Py_ssize_t size = PyList_Size(value);
    for (Py_ssize_t i = 0; i < size; ++i) {
      if (!widen(widening, *shape.item, PyList_GetItem(value, i), depth + 1)) return false;
    }
    return true;
  }
  if (PyDict_Check(value)) {
    if (type == Type::Null) shape.type = Type::Struct;
    if (shape.type != Type::Struct) return conflict("a dict");
    Py_ssize_t at = 0;
    PyObject *key, *member;
    for (size_t hint = 0; PyDict_Next(value, &at, &key, &member); ++hint) {
      Shape* field = find_field(widening, shape, key, hint);
      if (field == nullptr || !widen(widening, *field, member, depth + 1)) return false;
    }
    return true;
  }
  std::string name;
  if (!describe(value, name)) return false;
  name = "a " + name;
  return conflict(name.c_str());
}

inline bool present(PyObject* cell) { return cell != nullptr && cell != Py_None; }

using Cells = std::span<PyObject* const>;

// Sets the validity of `column` from the cells that are missing or None.
// False as a buffer's resize.
bool mark_nulls(Column& column, Cells cells) {
  size_t nulls = 0;
  for (PyObject* cell : cells) nulls += !present(cell);
  column.null_count = int64_t(nulls);
  if (nulls == 0 || column.type == Type::Null) return true;
  if (!column.validity.resize(bitmap_bytes(cells.size()))) return false;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (present(cells[i])) set_bit(column.validity.data(), i);
  }
  return true;
}

// The row from which the cells cannot share a type, as a refusal.
Column* refused(Shared& shared, const ColumnPath& path, size_t row, const char* problem) {
  refuse(shared, "column '" + path.spelled() + "': row " + std::to_string(row) + " " + problem);
  return nullptr;
}

Column* fill(Shared& shared, const Shape& shape, Cells cells, const ColumnPath& path);

// The offsets and text of a utf8 column; the text is summed first, so that
// the budget pays for it before any of it is copied.
Column* fill_text(Shared& shared, ColumnPtr column, Cells cells, const ColumnPath& path) {
  uint64_t total = 0;
  const char* text;
  size_t length;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!present(cells[i])) continue;
    if (!utf8_of(cells[i], text, length)) return nullptr;
    total += length;
    if (total > uint64_t(INT32_MAX))
      return refused(shared, path, i, "holds more than 2 GiB of text");
  }
  if (!column->values.resize((cells.size() + 1) * 4) || !column->data.resize(size_t(total))) {
    return unmade(shared, path);
  }
  int32_t* offsets = column->values.as<int32_t>();
  size_t at = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (present(cells[i])) {
      if (!utf8_of(cells[i], text, length)) return nullptr;
      if (length != 0) std::memcpy(column->data.data() + at, text, length);
      at += length;
    }
    offsets[i + 1] = int32_t(at);
  }
  return column.release();
}

// The offsets and item column of a list column.
Column* fill_lists(Shared& shared, const Shape& shape, ColumnPtr column, Cells cells,
                   const ColumnPath& path) {
  uint64_t total = 0;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (!present(cells[i])) continue;
    total += uint64_t(PyList_Size(cells[i]));
    if (total > uint64_t(INT32_MAX))
      return refused(shared, path, i, "holds more than 2^31 list items");
  }
  if (!column->values.resize((cells.size() + 1) * 4)) return unmade(shared, path);
  if (!pay(shared, path, total * sizeof(PyObject*))) return nullptr;  // the items, gathered
  std::vector<PyObject*> items;
  items.reserve(size_t(total));
  int32_t* offsets = column->values.as<int32_t>();
  for (size_t i = 0; i < cells.size(); ++i) {
    if (present(cells[i])) {
      Py_ssize_t size = PyList_Size(cells[i]);
      for (Py_ssize_t j = 0; j < size; ++j) items.push_back(PyList_GetItem(cells[i], j));
    }
    offsets[i + 1] = int32_t(items.size());
  }
  ColumnPtr item(fill(shared, *shape.item, items, path));
  if (!item) return nullptr;
  if (!item->set_name("item", 4) || !column->adopt_child(item.release())) {
    return unmade(shared, path);
  }
  return column.release();
}

// The member columns of a struct column.
Column* fill_fields(Shared& shared, const Shape& shape, ColumnPtr column, Cells cells,
                    const ColumnPath& path) {
  // Every field that holds a value looks at every row, a quadratic amount of
  // work for rows that each bring keys of their own: the budget pays a byte
  // per look, and for the scratch array of one field's cells, before the
  // first look.
  uint64_t looks = 0;
  for (const Field& field : shape.fields)
    looks += field.shape.type != Type::Null ? cells.size() : 0;
  if (!pay(shared, path, looks + cells.size() * sizeof(PyObject*))) return nullptr;
  std::vector<PyObject*> members(cells.size());
  for (const Field& field : shape.fields) {
    const char* text;
    size_t length;
    if (!utf8_of(field.key.get(), text, length)) return nullptr;
    ColumnPath field_path{&path, text, length};
    ColumnPtr member;
    if (field.shape.type == Type::Null) {
      // No row holds a value here: nothing to look at.
      member.reset(Column::make(Type::Null, int64_t(cells.size()), shared.budget));
      if (!member) return unmade(shared, field_path);
      member->null_count = int64_t(cells.size());
    } else {
      for (size_t i = 0; i < cells.size(); ++i) {
        members[i] = nullptr;
        if (present(cells[i])) {
          members[i] = PyDict_GetItemWithError(cells[i], field.key.get());
          if (members[i] == nullptr && PyErr_Occurred()) return nullptr;
        }
      }
      member.reset(fill(shared, field.shape, members, field_path));
      if (!member) return nullptr;
    }
    if (!member->set_name(text, length)) return unmade(shared, field_path);
    if (!column->adopt_child(member.release())) return unmade(shared, path);
  }
  return column.release();
}

// Builds the column of `cells` (borrowed) of type `shape`. Null with an
// exception pending, or (none pending) with the column refused.
Column* fill(Shared& shared, const Shape& shape, Cells cells, const ColumnPath& path) {
  size_t count = cells.size();
  ColumnPtr column(Column::make(shape.type, int64_t(count), shared.budget));
  if (!column || !mark_nulls(*column, cells)) return unmade(shared, path);
  switch (shape.type) {
    case Type::Bool:
      if (!column->values.resize(bitmap_bytes(count))) return unmade(shared, path);
      for (size_t i = 0; i < count; ++i) {
        if (cells[i] == Py_True) set_bit(column->values.data(), i);
      }
      break;
    case Type::Int64:
      if (!column->values.resize(count * 8)) return unmade(shared, path);
      for (size_t i = 0; i < count; ++i) {
        if (present(cells[i])) column->values.as<int64_t>()[i] = PyLong_AsLongLong(cells[i]);
      }
      break;
    case Type::Float64:
      if (!column->values.resize(count * 8)) return unmade(shared, path);
      for (size_t i = 0; i < count; ++i) {
        if (!present(cells[i])) continue;
        double x = PyFloat_Check(cells[i]) ? PyFloat_AsDouble(cells[i]) : PyLong_AsDouble(cells[i]);
        if (x == -1.0 && PyErr_Occurred()) return nullptr;
        column->values.as<double>()[i] = x;
      }
      break;
    case Type::Utf8:
      return fill_text(shared, std::move(column), cells, path);
    case Type::List:
      return fill_lists(shared, shape, std::move(column), cells, path);
    case Type::Struct:
      return fill_fields(shared, shape, std::move(column), cells, path);
    default:
      break;
  }
  return column.release();
}

}  // namespace

std::string conflict_text(const char* found, Type held) {
  return std::string("holds ") + found + " where earlier rows hold " + type_name(held);
}

Column* plain_strings(Shared& shared, const ColumnPath& path, const Column& dictionary) {
  size_t count = size_t(dictionary.length);
  const Column& entries = *dictionary.dictionary;
  const int32_t* starts = const_cast<Column&>(entries).values.as<int32_t>();
  const int32_t* indexes = const_cast<Column&>(dictionary).values.as<int32_t>();
  const uint8_t* valid = dictionary.validity.size() != 0 ? dictionary.validity.data() : nullptr;
  // Sized first: a few entries repeated can ask for far more text than the
  // input holds.
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    if (valid != nullptr && !get_bit(valid, i)) continue;
    total += uint64_t(starts[indexes[i] + 1] - starts[indexes[i]]);
  }
  if (total > uint64_t(INT32_MAX)) {
    refuse(shared, "column '" + path.spelled() + "': more than 2 GiB of text as plain strings");
    return nullptr;
  }
  ColumnPtr column(Column::make(Type::Utf8, int64_t(count), shared.budget));
  if (!column || !column->values.resize((count + 1) * 4) ||
      !column->validity.append(dictionary.validity.data(), dictionary.validity.size()) ||
      !column->data.resize(size_t(total))) {
    return unmade(shared, path);
  }
  column->null_count = dictionary.null_count;
  int32_t* offsets = column->values.as<int32_t>();
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    if (valid == nullptr || get_bit(valid, i)) {
      int32_t start = starts[indexes[i]];
      size_t length = size_t(starts[indexes[i] + 1] - start);
      if (length != 0) std::memcpy(column->data.data() + at, entries.data.data() + start, length);
      at += length;
    }
    offsets[i + 1] = int32_t(at);
  }
  return column.release();
}

namespace {

// How to reach the tables that `document` (a dict, borrowed) holds under its
// own keys: ", such as path=('rows',)" for the first few keys whose value is
// a non-empty list of dicts, or "" when none is. Null with an exception
// pending.
PyObject* paths_to_tables(PyObject* document) {
  constexpr size_t kNamed = 3;
  Owned keys[kNamed];
  size_t found = 0;
  Py_ssize_t at = 0;
  PyObject *key, *value;
  while (found < kNamed && PyDict_Next(document, &at, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyList_Check(value) || PyList_Size(value) == 0) continue;
    bool records = true;
    for (Py_ssize_t i = 0, n = PyList_Size(value); records && i < n; ++i) {
      records = PyDict_Check(PyList_GetItem(value, i));
    }
    if (records) keys[found++] = Owned::borrow(key);
  }
  // Every key is held before the first string is made.
  Owned text = Owned::steal(PyUnicode_FromString(found != 0 ? ", such as " : ""));
  for (size_t i = 0; text && i < found; ++i) {
    Owned step =
        Owned::steal(PyUnicode_FromFormat("%spath=(%R,)", i == 0 ? "" : " or ", keys[i].get()));
    if (!step) return nullptr;
    text = Owned::steal(PyUnicode_Concat(text.get(), step.get()));
  }
  return text.release();
}

}  // namespace

Column* table_from_objects(Shared& shared, PyObject* rows) {
  std::string name;
  if (!PyList_Check(rows)) {
    if (!describe(rows, name)) return nullptr;
    if (PyDict_Check(rows)) {
      // Most often the document around the table: say how to reach it.
      Owned paths = Owned::steal(paths_to_tables(rows));
      if (!paths) return nullptr;
      raise_with(PyExc_TypeError,
                 PyUnicode_FromFormat("vorn: expected a table or a list of records, found dict; "
                                      "pass path= to reach a table inside it%U",
                                      paths.get()));
      return nullptr;
    }
    raise_with(PyExc_TypeError,
               PyUnicode_FromFormat("vorn: expected a table or a list of records, found %s",
                                    name.c_str()));
    return nullptr;
  }
  ColumnPath path;  // the table's
  size_t count = size_t(PyList_Size(rows));
  if (!pay(shared, path, count * sizeof(PyObject*))) return nullptr;
  std::vector<PyObject*> cells(count);
  for (size_t i = 0; i < count; ++i) {
    cells[i] = PyList_GetItem(rows, Py_ssize_t(i));
    if (!PyDict_Check(cells[i])) {
      if (!describe(cells[i], name)) return nullptr;
      raise_with(PyExc_TypeError,
                 PyUnicode_FromFormat("vorn: expected a list of records, found %s at index %zu",
                                      name.c_str(), i));
      return nullptr;
    }
  }
  // The table is the struct of its rows; each key's column takes its type
  // from every row that has it.
  Shape shape;
  shape.type = Type::Struct;
  Widening widening{shared, path, {}};
  for (size_t i = 0; i < count; ++i) {
    Py_ssize_t at = 0;
    PyObject *key, *member;
    for (size_t hint = 0; PyDict_Next(cells[i], &at, &key, &member); ++hint) {
      Shape* field = find_field(widening, shape, key, hint);
      if (field == nullptr) return nullptr;
      if (!widen(widening, *field, member, 1)) {
        if (widening.problem.empty()) return nullptr;
        const char* text;
        size_t length;
        if (!utf8_of(key, text, length)) return nullptr;
        return refused(shared, ColumnPath{&path, text, length}, i, widening.problem.c_str());
      }
    }
  }
  return fill(shared, shape, cells, path);
}

}  // namespace vorn::arrow
