// The module vorn._arrow: decoded tables as Arrow C data, behind the
// Python class vorn.ArrowTable (python/vorn/_arrow_table.py).
#include <Python.h>

#include <cstring>

#include "arrow/batch.h"
#include "arrow/budget.h"
#include "arrow/document.h"
#include "arrow/raw_memory.h"
#include "arrow/rows.h"
#include "arrow/table_source.h"
#include "foundation/binder.h"
#include "foundation/fault.h"
#include "foundation/module_def.h"
#include "foundation/owned.h"
#include "vorn_native/decoder/context.h"
#include "vorn_native/decoder/errors.h"

namespace vorn::arrow {

namespace {

// Every batch capsule carries this name, and PyCapsule_GetPointer checks it, so a capsule of
// another kind yields null with a Python error set.
constexpr const char* kBatchName = "vorn._arrow.batch";

// The batch capsule's destructor releases the batch when the capsule is collected; a name mismatch
// gives a null pointer and nothing is released.
void drop_batch(PyObject* capsule) {
  auto* batch = static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchName));
  if (batch != nullptr) batch->release();
}

// A consumed capsule holds a released structure; one never consumed is
// released here, when it is collected.
void drop_schema(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema == nullptr) return;
  if (schema->release != nullptr) schema->release(schema);
  // The structure itself came from raw_calloc in export_capsule, so it is freed with raw_free
  // whether or not its contents were released by a consumer.
  raw_free(schema);
}

// Same rule as drop_schema, for an exported array.
void drop_array(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array == nullptr) return;
  if (array->release != nullptr) array->release(array);
  raw_free(array);
}

// Same rule as drop_schema, for an exported stream.
void drop_stream(PyObject* capsule) {
  auto* stream =
      static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, "arrow_array_stream"));
  if (stream == nullptr) return;
  if (stream->release != nullptr) stream->release(stream);
  raw_free(stream);
}

// Null with an error set when the argument is not a batch capsule; each body below returns null at
// once in that case.
Batch* batch_of(PyObject* capsule) {
  return static_cast<Batch*>(PyCapsule_GetPointer(capsule, kBatchName));
}

// The path with each step as an exact str or int: a subclass's value is
// copied out without calling its methods, so that no lookup along the path
// runs Python code. Null with TypeError for any other step.
Owned exact_steps(PyObject* path) {
  Py_ssize_t count = PyTuple_Size(path);
  // A fresh tuple; PyTuple_SetItem steals each copied step, so a failure part way leaves Owned to
  // drop the partly filled tuple.
  Owned steps = Owned::steal(PyTuple_New(count));
  if (!steps) return steps;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* step = PyTuple_GetItem(path, i);
    PyObject* exact;
    if (PyUnicode_Check(step)) {
      // A substring over the full length is an exact str even when step is a str subclass.
      exact = PyUnicode_Substring(step, 0, PyUnicode_GetLength(step));
    } else if (PyLong_Check(step) && !PyBool_Check(step)) {
      exact = PyNumber_Index(step);  // an int subclass: an exact copy, no __index__ call
    } else {
      raise_with(PyExc_TypeError,
                 PyUnicode_FromFormat("path steps are str keys or int indexes, not %R", step));
      return Owned();
    }
    if (exact == nullptr) return Owned();
    PyTuple_SetItem(steps.get(), i, exact);
  }
  return steps;
}

constexpr Param kDecodeParams[] = {{"data"},
                                   {"path", ArgKind::tuple},
                                   {"decimal128", ArgKind::flag},
                                   {"plain_strings", ArgKind::flag},
                                   {"max_bytes"},
                                   {"schema"}};
// The decode signature over the six parameters above, as bind_args reads it.
constexpr Signature kDecode = {"decode", kDecodeParams, 6, 6, 1};

// decode(data, path, decimal128, plain_strings, max_bytes, schema) -> batch
PyObject* decode_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arg bound[6];
  if (!bind_args(kDecode, args, nargs, kwnames, bound)) return nullptr;
  PyObject* data = bound[0].object;
  PyObject* path = bound[1].object;
  // An absent max_bytes is treated as None, so the default budget applies.
  PyObject* max_bytes = bound[4].given ? bound[4].object : Py_None;
  Owned converted;
  // converted owns any new object document_bytes makes, keeping the returned data alive until this
  // function returns.
  data = document_bytes(data, converted);
  if (data == nullptr) return nullptr;
  const char* bytes = PyBytes_AsString(data);
  if (bytes == nullptr) return nullptr;
  size_t length = size_t(PyBytes_Size(data));
  // The budget starts from the input's length and is replaced only by an explicit max_bytes.
  uint64_t budget = default_budget(length);
  if (max_bytes != Py_None) {
    if (!PyLong_Check(max_bytes) || PyBool_Check(max_bytes)) {
      PyErr_SetString(PyExc_TypeError, "max_bytes is an int or None");
      return nullptr;
    }
    budget = PyLong_AsUnsignedLongLong(max_bytes);  // OverflowError below 0 or past 2^64
    // -1 is also the valid value 2^64-1, so only a pending error means failure.
    if (budget == uint64_t(-1) && PyErr_Occurred()) return nullptr;
  }
  // A missing path is an empty tuple, the form exact_steps also returns.
  Owned steps = path == nullptr ? Owned::steal(PyTuple_New(0)) : exact_steps(path);
  if (!steps) return nullptr;
  // shared carries the budget and the option flags into decode_table.
  Shared shared(budget);
  shared.decimal128 = bound[2].flag;
  shared.plain_strings = bound[3].flag;
  if (bound[5].given && bound[5].object != Py_None) {
    // An 'arrow_schema' capsule, borrowed for the call: the decode reads
    // every decimal exactly, for the schema to say what it becomes.
    auto* schema =
        static_cast<const ArrowSchema*>(PyCapsule_GetPointer(bound[5].object, "arrow_schema"));
    if (schema == nullptr) return nullptr;
    if (schema->format == nullptr || std::strcmp(schema->format, "+s") != 0) {
      raise_with(PyExc_TypeError,
                 PyUnicode_FromFormat("vorn: a schema is a struct of columns (Arrow type '+s'), "
                                      "not Arrow type '%s'",
                                      schema->format != nullptr ? schema->format : ""));
      return nullptr;
    }
    shared.schema = schema;
    // With a schema, decimals are always read exactly; decimal_floats remembers that the caller
    // had not asked for decimal128. For example, decimal128=False with a schema gives
    // decimal_floats true and decimal128 true.
    shared.decimal_floats = !shared.decimal128;
    shared.decimal128 = true;
  }
  // Null comes back with a Python error already set.
  Batch* batch = decode_table(reinterpret_cast<const uint8_t*>(bytes), length, steps.get(), shared);
  if (batch == nullptr) return nullptr;
  PyObject* capsule = PyCapsule_New(batch, kBatchName, drop_batch);
  // If the capsule cannot be made, nothing owns the batch, so it is released here.
  if (capsule == nullptr) batch->release();
  return capsule;
}

template <class Node>
PyObject* export_capsule(Batch* batch, const char* name, bool (Batch::*fill)(Node*),
                         void (*drop)(PyObject*)) {
  // The node is zeroed, so its release pointer stays null until fill sets it. fill is a Batch
  // member pointer, which lets one template serve schema, array and stream.
  auto* node = static_cast<Node*>(raw_calloc(1, sizeof(Node)));
  if (node == nullptr) return PyErr_NoMemory();
  if (!(batch->*fill)(node)) {
    raw_free(node);
    return nullptr;
  }
  PyObject* capsule = PyCapsule_New(node, name, drop);
  if (capsule == nullptr) {
    // Without a capsule, the filled node is released and freed here, as its drop function would
    // have done.
    node->release(node);
    raw_free(node);
  }
  return capsule;
}

PyObject* schema_body(PyObject* capsule) {
  Batch* batch = batch_of(capsule);
  if (batch == nullptr) return nullptr;
  return export_capsule(batch, "arrow_schema", &Batch::export_schema, drop_schema);
}

PyObject* array_body(PyObject* capsule) {
  Batch* batch = batch_of(capsule);
  if (batch == nullptr) return nullptr;
  // The schema capsule is made first; if the array export then fails, Owned drops it and
  // drop_schema releases it.
  Owned schema = Owned::steal(schema_body(capsule));
  if (!schema) return nullptr;
  Owned array =
      Owned::steal(export_capsule(batch, "arrow_array", &Batch::export_array, drop_array));
  if (!array) return nullptr;
  // PyTuple_Pack takes its own references, and Owned drops the local ones on return.
  return PyTuple_Pack(2, schema.get(), array.get());
}

PyObject* stream_body(PyObject* capsule) {
  Batch* batch = batch_of(capsule);
  if (batch == nullptr) return nullptr;
  return export_capsule(batch, "arrow_array_stream", &Batch::export_stream, drop_stream);
}

PyObject* shape_body(PyObject* capsule) {
  Batch* batch = batch_of(capsule);
  if (batch == nullptr) return nullptr;
  // The batch's table is a column whose children are the columns, so its length is the row count.
  const Column& table = batch->table();
  Owned names = Owned::steal(PyList_New(Py_ssize_t(table.child_count())));
  if (!names) return nullptr;
  for (size_t i = 0; i < table.child_count(); ++i) {
    const RawBuffer& name = table.child(i)->name;
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(name.data()),
                                          Py_ssize_t(name.size() - 1), "strict");
    if (text == nullptr) return nullptr;
    // PyList_SetItem steals text, so no reference leaks if a later name fails.
    PyList_SetItem(names.get(), Py_ssize_t(i), text);
  }
  // "O" adds a reference to names, and Owned releases the local one.
  return Py_BuildValue("(LO)", static_cast<long long>(table.length), names.get());
}

PyObject* decode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&] { return decode_body(args, nargs, kwnames); },
                     static_cast<PyObject*>(nullptr));
}
PyObject* export_schema(PyObject*, PyObject* capsule) {
  return guard_entry([&] { return schema_body(capsule); }, static_cast<PyObject*>(nullptr));
}
PyObject* export_array(PyObject*, PyObject* capsule) {
  return guard_entry([&] { return array_body(capsule); }, static_cast<PyObject*>(nullptr));
}
PyObject* export_stream(PyObject*, PyObject* capsule) {
  return guard_entry([&] { return stream_body(capsule); }, static_cast<PyObject*>(nullptr));
}
PyObject* shape(PyObject*, PyObject* capsule) {
  return guard_entry([&] { return shape_body(capsule); }, static_cast<PyObject*>(nullptr));
}
PyObject* rows(PyObject*, PyObject* capsule) {
  // rows and rows_and_fields share rows_of_stream; the flag asks for the fields as well.
  return guard_entry([&] { return rows_of_stream(capsule, false); },
                     static_cast<PyObject*>(nullptr));
}
PyObject* rows_and_fields(PyObject*, PyObject* capsule) {
  return guard_entry([&] { return rows_of_stream(capsule, true); },
                     static_cast<PyObject*>(nullptr));
}
PyObject* dumps(PyObject*, PyObject* capsule) {
  return guard_entry([&] { return dumps_of_stream(capsule); }, static_cast<PyObject*>(nullptr));
}
PyObject* live(PyObject*, PyObject*) { return PyLong_FromLongLong(live_exports()); }
PyObject* memory(PyObject*, PyObject* reset) {
  // The pair is built before any reset, so the peak returned covers the time since the previous
  // reset.
  PyObject* result = Py_BuildValue("(LL)", static_cast<long long>(buffer_bytes()),
                                   static_cast<long long>(peak_buffer_bytes()));
  if (PyObject_IsTrue(reset) == 1) reset_peak_buffer_bytes();
  return result;
}
PyObject* fail_after(PyObject*, PyObject* count) {
  long long n = PyLong_AsLongLong(count);
  // -1 is also a valid count (no failures), so only a pending error means failure.
  if (n == -1 && PyErr_Occurred()) return nullptr;
  fail_raw_allocations_after(n);
  Py_RETURN_NONE;
}

// decode is cast through a generic function pointer because its fastcall-with-keywords signature
// is not PyCFunction's; METH_FASTCALL | METH_KEYWORDS tells Python how to call it.
PyMethodDef methods[] = {
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_FASTCALL | METH_KEYWORDS,
     "decode(data, path=(), decimal128=False, plain_strings=False, max_bytes=None, schema=None)"
     "\n--\n\nThe table at `path` as a batch; max_bytes is the output budget (None: the "
     "default), schema an 'arrow_schema' capsule of the types to build."},
    {"export_schema", export_schema, METH_O, "An 'arrow_schema' capsule of a batch."},
    {"export_array", export_array, METH_O, "('arrow_schema', 'arrow_array') capsules of a batch."},
    {"export_stream", export_stream, METH_O, "An 'arrow_array_stream' capsule of a batch."},
    {"shape", shape, METH_O, "(rows, column names) of a batch."},
    {"rows", rows, METH_O,
     "The rows of an 'arrow_array_stream' capsule as dicts without their null cells; the stream "
     "is consumed."},
    {"rows_and_fields", rows_and_fields, METH_O,
     "(rows, fields): the rows as rows() gives them and each column as (name, Arrow format, "
     "names of its children); the stream is consumed."},
    {"dumps", dumps, METH_O,
     "The compact document of an 'arrow_array_stream' capsule's rows written from its buffers, "
     "or (rows, fields) as rows_and_fields() gives them for a table not written so; the stream "
     "is consumed."},
    {"live_exports", live, METH_NOARGS, "Exported structures and batches not yet released."},
    {"buffer_memory", memory, METH_O,
     "(bytes held by column buffers, peak since the last reset); a true argument resets."},
    {"fail_raw_allocations_after", fail_after, METH_O,
     "For the fault sweep: after n more raw allocations every one fails (-1: none)."},
    {nullptr, nullptr, 0, nullptr},
};

// The decoder's exception is the one type for both modules. Imported after
// the main-interpreter check, so that a refusal names this module.
int setup(PyObject*) { return adopt_vorn_native_error() ? 0 : -1; }

ModuleDefinition definition("vorn._arrow", "Decoded tables as Arrow C data.", methods, setup);

}  // namespace

}  // namespace vorn::arrow

// The module's init entry point, named after the last component of vorn._arrow.
PyMODINIT_FUNC PyInit__arrow(void) { return vorn::arrow::definition.init(); }
