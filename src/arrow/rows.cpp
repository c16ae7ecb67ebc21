// Reading Arrow arrays cell by cell into Python values. The schema is checked
// whole before the first batch, so that an unsupported column is refused by
// name even for an empty table.
#include "arrow/rows.h"

#include <cstdint>
#include <cstring>

#include "arrow/abi.h"
#include "arrow/well_formed.h"
#include "foundation/collector.h"
#include "foundation/owned.h"

namespace vorn::arrow {

namespace {

// Releases what a producer handed us, once, whichever way we leave.
struct SchemaGuard {
  ArrowSchema schema{};
  ~SchemaGuard() {
    if (schema.release != nullptr) schema.release(&schema);
  }
};
struct ArrayGuard {
  ArrowArray array{};
  ~ArrayGuard() {
    if (array.release != nullptr) array.release(&array);
  }
};
struct StreamGuard {
  ArrowArrayStream stream{};
  ~StreamGuard() {
    if (stream.release != nullptr) stream.release(&stream);
  }
};

// Objects made once a batch and handed out again: the keys of a struct
// column's members and the value of each entry of a dictionary (the next
// batch brings its own dictionaries, maybe at the same addresses). A
// repeated string is then one object, as the decoder makes it, which the
// encoder also finds again by identity. Up to kMemos owners; cells of any
// other owner are made afresh.
class Memos {
 public:
  Memos() = default;
  Memos(const Memos&) = delete;
  Memos& operator=(const Memos&) = delete;
  ~Memos() { forget(); }

  // The slots of `owner` (`count` of them, owned; null until made), or null
  // when no memo can be kept for it (none pending).
  PyObject** slots(const void* owner, size_t count) noexcept {
    for (size_t i = 0; i < used_; ++i) {
      if (memos_[i].owner == owner) return memos_[i].count == count ? memos_[i].objects : nullptr;
    }
    if (used_ == kMemos || count == 0) return nullptr;
    auto* objects = static_cast<PyObject**>(PyMem_Calloc(count, sizeof(PyObject*)));
    if (objects == nullptr) return nullptr;  // made afresh instead
    memos_[used_++] = Memo{owner, objects, count};
    return objects;
  }
  void forget() noexcept {
    for (size_t i = 0; i < used_; ++i) {
      for (size_t k = 0; k < memos_[i].count; ++k) Py_XDECREF(memos_[i].objects[k]);
      PyMem_Free(memos_[i].objects);
    }
    used_ = 0;
  }

 private:
  static constexpr size_t kMemos = 64;
  struct Memo {
    const void* owner;
    PyObject** objects;
    size_t count;
  };
  Memo memos_[kMemos];
  size_t used_ = 0;
};

bool is_signed_int(char c) { return c == 'c' || c == 's' || c == 'i' || c == 'l'; }
bool is_unsigned_int(char c) { return c == 'C' || c == 'S' || c == 'I' || c == 'L'; }

// The checks and the cell reader recurse once a level, so a schema nested
// deeper than the values of a document may be is refused before either runs
// (a producer can hand us any depth).
constexpr int kMaxSchemaDepth = 64;

bool nests_within(const ArrowSchema* schema, int levels) {
  if (levels < 0) return false;
  if (schema->dictionary != nullptr && !nests_within(schema->dictionary, levels - 1)) return false;
  for (int64_t i = 0; i < schema->n_children; ++i) {
    if (!nests_within(schema->children[i], levels - 1)) return false;
  }
  return true;
}

// The formats read here; anything else is named in the refusal.
bool supported(const ArrowSchema* schema) {
  const char* f = schema->format;
  if (schema->dictionary != nullptr) {
    return f[1] == '\0' && (is_signed_int(f[0]) || is_unsigned_int(f[0])) &&
           supported(schema->dictionary);
  }
  if (f[0] != '\0' && f[1] == '\0') {
    return is_signed_int(f[0]) || is_unsigned_int(f[0]) || std::strchr("nbfguU", f[0]) != nullptr;
  }
  if (std::strcmp(f, "vu") == 0) return true;
  if (std::strcmp(f, "+s") == 0 || std::strcmp(f, "+l") == 0 || std::strcmp(f, "+L") == 0) {
    if (f[1] != 's' && schema->n_children != 1) return false;
    for (int64_t i = 0; i < schema->n_children; ++i) {
      if (!supported(schema->children[i])) return false;
    }
    return true;
  }
  return false;
}

// The first unsupported format under `schema`, for the message.
const char* first_unsupported(const ArrowSchema* schema) {
  const char* f = schema->format;
  if (f[0] == '+' && schema->dictionary == nullptr) {
    for (int64_t i = 0; i < schema->n_children; ++i) {
      if (!supported(schema->children[i])) return first_unsupported(schema->children[i]);
    }
  }
  if (schema->dictionary != nullptr && !supported(schema->dictionary)) {
    return first_unsupported(schema->dictionary);
  }
  return f;
}

template <class T>
T at(const ArrowArray* array, int buffer, int64_t index) {
  T value;
  std::memcpy(&value, static_cast<const char*>(array->buffers[buffer]) + index * int64_t(sizeof(T)),
              sizeof(T));
  return value;
}

bool bit(const void* bits, int64_t index) {
  return (static_cast<const uint8_t*>(bits)[index >> 3] >> (index & 7)) & 1;
}

// A column of the null type has no buffers at all (not even the validity
// bitmap's slot): every cell is null, wherever the column stands.
bool null_typed(const ArrowSchema* schema) {
  return schema->dictionary == nullptr && std::strcmp(schema->format, "n") == 0;
}

// Whether the cell at logical index `row` of `array` is not null.
bool valid(const ArrowSchema* schema, const ArrowArray* array, int64_t row) {
  if (null_typed(schema) || array->n_buffers == 0) return false;
  if (array->null_count == 0 || array->buffers[0] == nullptr) return true;
  return bit(array->buffers[0], row + array->offset);
}

// An integer cell of format `f` at physical index `j`, widened.
bool integer(char f, const ArrowArray* array, int64_t j, long long* out_signed,
             unsigned long long* out_unsigned) {
  switch (f) {
    case 'c':
      *out_signed = at<int8_t>(array, 1, j);
      return true;
    case 's':
      *out_signed = at<int16_t>(array, 1, j);
      return true;
    case 'i':
      *out_signed = at<int32_t>(array, 1, j);
      return true;
    case 'l':
      *out_signed = at<int64_t>(array, 1, j);
      return true;
    case 'C':
      *out_unsigned = at<uint8_t>(array, 1, j);
      return false;
    case 'S':
      *out_unsigned = at<uint16_t>(array, 1, j);
      return false;
    case 'I':
      *out_unsigned = at<uint32_t>(array, 1, j);
      return false;
    default:
      *out_unsigned = at<uint64_t>(array, 1, j);
      return false;
  }
}

// The dictionary entry that the cell at logical index `row` names.
int64_t entry_of(const ArrowSchema* schema, const ArrowArray* array, int64_t row) {
  long long s = 0;
  unsigned long long u = 0;
  return integer(schema->format[0], array, row + array->offset, &s, &u) ? int64_t(s) : int64_t(u);
}

// Whether the cell has a value: not null itself, nor a null dictionary entry.
bool present(const ArrowSchema* schema, const ArrowArray* array, int64_t row) {
  if (!valid(schema, array, row)) return false;
  return schema->dictionary == nullptr ||
         valid(schema->dictionary, array->dictionary, entry_of(schema, array, row));
}

PyObject* text(const char* data, int64_t size) {
  return PyUnicode_DecodeUTF8(data, Py_ssize_t(size), "strict");
}

PyObject* value_at(Memos& memos, const ArrowSchema* schema, const ArrowArray* array, int64_t row);

PyObject* struct_at(Memos& memos, const ArrowSchema* schema, const ArrowArray* array, int64_t row) {
  Owned dict = Owned::steal(PyDict_New());
  if (!dict) return nullptr;
  PyObject** keys = memos.slots(schema, size_t(schema->n_children));
  for (int64_t i = 0; i < schema->n_children; ++i) {
    const ArrowArray* child = array->children[i];
    Owned cell;
    if (present(schema->children[i], child, row + array->offset)) {
      cell = Owned::steal(value_at(memos, schema->children[i], child, row + array->offset));
    } else {
      cell = Owned::borrow(Py_None);
    }
    if (!cell) return nullptr;
    const char* name = schema->children[i]->name;
    Owned fresh;
    PyObject* key = keys != nullptr ? keys[i] : nullptr;
    if (key == nullptr) {
      fresh = Owned::steal(PyUnicode_FromString(name == nullptr ? "" : name));
      if (!fresh) return nullptr;
      key = fresh.get();
      if (keys != nullptr) keys[i] = Py_NewRef(key);
    }
    if (PyDict_SetItem(dict.get(), key, cell.get()) < 0) return nullptr;
  }
  return dict.release();
}

// The value of entry `entry` of the dictionary under `schema`, made once a batch.
PyObject* entry_at(Memos& memos, const ArrowSchema* schema, const ArrowArray* array,
                   int64_t entry) {
  const ArrowArray* values = array->dictionary;
  // A dictionary with more entries than the cells that name them is not
  // worth its slots; entries that are lists or dicts are made for each cell,
  // so that no two rows share a mutable value.
  PyObject** made = values->length <= array->length && schema->dictionary->format[0] != '+'
                        ? memos.slots(values, size_t(values->length))
                        : nullptr;
  if (made == nullptr || entry < 0 || entry >= values->length) {
    return value_at(memos, schema->dictionary, values, entry);
  }
  if (made[entry] == nullptr) {
    made[entry] = value_at(memos, schema->dictionary, values, entry);
    if (made[entry] == nullptr) return nullptr;
  }
  return Py_NewRef(made[entry]);
}

template <class Offset>
PyObject* list_at(Memos& memos, const ArrowSchema* schema, const ArrowArray* array, int64_t j) {
  auto begin = int64_t(at<Offset>(array, 1, j));
  auto end = int64_t(at<Offset>(array, 1, j + 1));
  Owned list = Owned::steal(PyList_New(Py_ssize_t(end - begin)));
  if (!list) return nullptr;
  const ArrowArray* child = array->children[0];
  for (int64_t k = begin; k < end; ++k) {
    PyObject* item = present(schema->children[0], child, k)
                         ? value_at(memos, schema->children[0], child, k)
                         : Py_NewRef(Py_None);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(k - begin), item);
  }
  return list.release();
}

// A string of a utf8 view array: short ones inline, long ones in a data buffer.
PyObject* view_at(const ArrowArray* array, int64_t j) {
  const char* view = static_cast<const char*>(array->buffers[1]) + j * 16;
  int32_t size;
  std::memcpy(&size, view, 4);
  if (size <= 12) return text(view + 4, size);
  int32_t buffer;
  int32_t offset;
  std::memcpy(&buffer, view + 8, 4);
  std::memcpy(&offset, view + 12, 4);
  return text(static_cast<const char*>(array->buffers[2 + buffer]) + offset, size);
}

// The cell at logical index `row` of `array` (present), as a new reference.
PyObject* value_at(Memos& memos, const ArrowSchema* schema, const ArrowArray* array, int64_t row) {
  const char* f = schema->format;
  int64_t j = row + array->offset;
  if (schema->dictionary != nullptr)
    return entry_at(memos, schema, array, entry_of(schema, array, row));
  if (f[0] == '+') {
    if (f[1] == 's') return struct_at(memos, schema, array, row);
    return f[1] == 'l' ? list_at<int32_t>(memos, schema, array, j)
                       : list_at<int64_t>(memos, schema, array, j);
  }
  if (f[0] == 'v') return view_at(array, j);
  switch (f[0]) {
    case 'n':
      Py_RETURN_NONE;
    case 'b':
      return PyBool_FromLong(bit(array->buffers[1], j));
    case 'f':
      return PyFloat_FromDouble(at<float>(array, 1, j));
    case 'g':
      return PyFloat_FromDouble(at<double>(array, 1, j));
    case 'u': {
      auto begin = at<int32_t>(array, 1, j);
      return text(static_cast<const char*>(array->buffers[2]) + begin,
                  at<int32_t>(array, 1, j + 1) - begin);
    }
    case 'U': {
      auto begin = at<int64_t>(array, 1, j);
      return text(static_cast<const char*>(array->buffers[2]) + begin,
                  at<int64_t>(array, 1, j + 1) - begin);
    }
    default: {
      long long s = 0;
      unsigned long long u = 0;
      return integer(f[0], array, j, &s, &u) ? PyLong_FromLongLong(s)
                                             : PyLong_FromUnsignedLongLong(u);
    }
  }
}

PyObject* stream_error(ArrowArrayStream* stream, int code) {
  const char* message =
      stream->get_last_error != nullptr ? stream->get_last_error(stream) : nullptr;
  PyErr_Format(PyExc_OSError, "the Arrow stream failed (error %d): %s", code,
               message != nullptr ? message : "no message");
  return nullptr;
}

// Appends the rows of one batch (a struct array of the columns) to `rows`.
bool append_rows(Memos& memos, const ArrowSchema* schema, PyObject* const* names,
                 const ArrowArray* batch, PyObject* rows) {
  for (int64_t row = 0; row < batch->length; ++row) {
    Owned dict = Owned::steal(PyDict_New());
    if (!dict) return false;
    for (int64_t i = 0; i < schema->n_children; ++i) {
      const ArrowArray* column = batch->children[i];
      int64_t at_row = row + batch->offset;
      // A null cell, or one whose dictionary entry is null, is an absent cell.
      if (!present(schema->children[i], column, at_row)) continue;
      Owned cell = Owned::steal(value_at(memos, schema->children[i], column, at_row));
      if (!cell || PyDict_SetItem(dict.get(), names[i], cell.get()) < 0) return false;
    }
    if (PyList_Append(rows, dict.get()) < 0) return false;
  }
  return true;
}

// (name, format, child names) of a column, the format of a dictionary's
// values standing for the dictionary; a new reference or null.
PyObject* field_of(const ArrowSchema* column) {
  const ArrowSchema* values = column->dictionary != nullptr ? column->dictionary : column;
  Owned children = Owned::steal(PyTuple_New(Py_ssize_t(values->n_children)));
  if (!children) return nullptr;
  for (int64_t i = 0; i < values->n_children; ++i) {
    const char* name = values->children[i]->name;
    PyObject* text = PyUnicode_FromString(name == nullptr ? "" : name);
    if (text == nullptr) return nullptr;
    PyTuple_SetItem(children.get(), Py_ssize_t(i), text);
  }
  return Py_BuildValue("(ssO)", column->name == nullptr ? "" : column->name, values->format,
                       children.get());
}

}  // namespace

Batches::~Batches() {
  for (size_t b = 0; b < arrays_.size(); ++b) {
    if (arrays_[b].release != nullptr) arrays_[b].release(&arrays_[b]);
  }
  if (schema_.release != nullptr) schema_.release(&schema_);
}

bool Batches::read(PyObject* capsule) {
  auto* source =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (source == nullptr) return false;
  if (source->release == nullptr) {
    PyErr_SetString(PyExc_ValueError, "the Arrow stream was already consumed");
    return false;
  }
  // Moving the stream out marks the capsule's copy released: its destructor
  // then leaves it alone and ours releases it, once.
  StreamGuard guard;
  guard.stream = *source;
  source->release = nullptr;
  ArrowArrayStream* stream = &guard.stream;
  if (int code = stream->get_schema(stream, &schema_); code != 0) {
    stream_error(stream, code);
    return false;
  }
  if (std::strcmp(schema_.format, "+s") != 0) {
    PyErr_Format(PyExc_TypeError, "an Arrow stream of records was expected, not of format '%s'",
                 schema_.format);
    return false;
  }
  for (int64_t i = 0; i < schema_.n_children; ++i) {
    const ArrowSchema* column = schema_.children[i];
    if (!nests_within(column, kMaxSchemaDepth)) {
      PyErr_Format(PyExc_TypeError, "column '%s': its Arrow type nests more than %d levels deep",
                   column->name == nullptr ? "" : column->name, kMaxSchemaDepth);
      return false;
    }
    if (!supported(column)) {
      PyErr_Format(PyExc_TypeError, "column '%s': Arrow type '%s' cannot be written",
                   column->name == nullptr ? "" : column->name, first_unsupported(column));
      return false;
    }
  }
  for (;;) {
    ArrayGuard batch;
    if (int code = stream->get_next(stream, &batch.array); code != 0) {
      stream_error(stream, code);
      return false;
    }
    if (batch.array.release == nullptr) return true;  // the end of the stream
    const ArrowArray& records = batch.array;
    if (records.n_children != schema_.n_children ||
        (records.n_children > 0 && records.children == nullptr)) {
      PyErr_SetString(PyExc_ValueError, "an Arrow batch does not have the schema's columns");
      return false;
    }
    // Both ways of writing read the cells as they stand: an array that
    // names what it does not hold is refused, whichever way would write it.
    for (int64_t i = 0; i < records.n_children; ++i) {
      const ArrowSchema& column = *schema_.children[i];
      const char* why =
          records.children[i] == nullptr || records.offset < 0 || records.length < 0
              ? "a batch without its cells"
              : malformed(column, *records.children[i], records.offset, records.length);
      if (why != nullptr) {
        PyErr_Format(PyExc_ValueError, "column '%s': malformed Arrow array: %s",
                     column.name == nullptr ? "" : column.name, why);
        return false;
      }
    }
    if (!arrays_.push(batch.array)) return false;
    batch.array.release = nullptr;  // ours now
  }
}

PyObject* rows_of(const Batches& batches, bool with_fields) {
  const ArrowSchema& top = batches.schema();
  Owned names = Owned::steal(PyList_New(Py_ssize_t(top.n_children)));
  if (!names) return nullptr;
  Owned fields;
  if (with_fields) {
    fields = Owned::steal(PyList_New(Py_ssize_t(top.n_children)));
    if (!fields) return nullptr;
  }
  for (int64_t i = 0; i < top.n_children; ++i) {
    const ArrowSchema* column = top.children[i];
    const char* name = column->name == nullptr ? "" : column->name;
    PyObject* key = PyUnicode_FromString(name);
    if (key == nullptr) return nullptr;
    PyList_SetItem(names.get(), Py_ssize_t(i), key);
    if (with_fields) {
      PyObject* field = field_of(column);
      if (field == nullptr) return nullptr;
      PyList_SetItem(fields.get(), Py_ssize_t(i), field);
    }
  }
  Owned keys = Owned::steal(PyList_AsTuple(names.get()));
  if (!keys) return nullptr;
  // Tuples of the limited API have no item array to point into.
  PyObject* key_array[64];
  PyObject** key_at = key_array;
  Owned rows = Owned::steal(PyList_New(0));
  if (!rows) return nullptr;
  PyObject** heap_keys = nullptr;
  if (top.n_children > 64) {
    heap_keys = static_cast<PyObject**>(PyMem_Malloc(size_t(top.n_children) * sizeof(PyObject*)));
    if (heap_keys == nullptr) return PyErr_NoMemory();
    key_at = heap_keys;
  }
  for (int64_t i = 0; i < top.n_children; ++i) key_at[i] = PyTuple_GetItem(keys.get(), i);
  bool ok = true;
  {
    // Rows are new dicts and lists that form no cycle: collections on the way
    // would only walk them again and again.
    CollectorPause pause;
    Memos memos;
    for (size_t b = 0; ok && b < batches.size(); ++b) {
      ok = append_rows(memos, &top, key_at, &batches[b], rows.get());
      // The batch's dictionaries go with it; struct keys are made again for
      // the next one (once a batch).
      memos.forget();
    }
  }
  PyMem_Free(heap_keys);
  if (!ok) return nullptr;
  if (with_fields) return PyTuple_Pack(2, rows.get(), fields.get());
  return rows.release();
}

PyObject* rows_of_stream(PyObject* capsule, bool with_fields) {
  Batches batches;
  if (!batches.read(capsule)) return nullptr;
  return rows_of(batches, with_fields);
}

}  // namespace vorn::arrow
