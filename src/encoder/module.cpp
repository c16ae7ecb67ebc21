// The encoder module's boundary with the interpreter: initialisation and the
// dumps and encode entry points. Nothing here keeps per-module or per-call
// state; the only thing kept between calls is the spare working memory.
#include <Python.h>

#include "encoder/direct.h"
#include "encoder/snapshot.h"
#include "encoder/wire.h"
#include "encoder/writer.h"
#include "foundation/binder.h"
#include "foundation/collector.h"
#include "foundation/fault.h"
#include "foundation/module_def.h"
#include "foundation/owned.h"
#include "foundation/spare.h"

namespace vorn {

namespace {

PyObject* encode_value(PyObject* obj, PyObject* compact_arg, int64_t budget_base,
                       PyObject* fallback_arg, PyObject* arrow_arg) {
  int compact = compact_arg == nullptr ? 1 : PyObject_IsTrue(compact_arg);
  if (compact < 0) return nullptr;
  // Held for the whole call: a `default` may drop the caller's references.
  Owned fallback = Owned::borrow(fallback_arg == Py_None ? nullptr : fallback_arg);
  Owned arrow = Owned::borrow(arrow_arg == Py_None ? nullptr : arrow_arg);
  // The walks below borrow what they read (see CollectorPause).
  CollectorPause pause;
  {
    // Exact values in one pass; anything else (declined) in two.
    Output out;
    Direct direct = compact == 0 ? write_plain(obj, out) : write_compact(obj, budget_base, out);
    if (direct == Direct::written) return out.to_bytes();
    if (direct == Direct::failed) return nullptr;
  }
  Texts texts(compact != 0);
  Snapshot snapshot(texts);
  if (!snapshot.build(obj, fallback.get(), arrow.get())) return nullptr;
  Output out;
  StringTable strings;
  Writer writer(snapshot, compact != 0, budget_base, out, strings);
  return writer.run();
}

// `_arrow`, for vorn.dumps alone: called in place of `default` with each
// value whose type has __arrow_c_stream__, to give its rows.
constexpr Param kDumpsParams[] = {{"obj"}, {"compact"}, {"default"}, {"_arrow"}};
constexpr Signature kDumps = {"dumps", kDumpsParams, 4, 1, 1};
constexpr Param kEncodeParams[] = {
    {"obj"}, {"compact"}, {"budget_base", ArgKind::int64}, {"default"}};
constexpr Signature kEncode = {"encode", kEncodeParams, 4, 4, 1};

PyObject* dumps(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry(
      [&]() -> PyObject* {
        Arg bound[4];
        if (!bind_args(kDumps, args, nargs, kwnames, bound)) return nullptr;
        return encode_value(bound[0].object, bound[1].object, kSizeBudgetBase, bound[2].object,
                            bound[3].object);
      },
      static_cast<PyObject*>(nullptr));
}

PyObject* encode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry(
      [&]() -> PyObject* {
        Arg bound[4];
        bound[2].integer = kSizeBudgetBase;
        if (!bind_args(kEncode, args, nargs, kwnames, bound)) return nullptr;
        return encode_value(bound[0].object, bound[1].object, bound[2].integer, bound[3].object,
                            nullptr);
      },
      static_cast<PyObject*>(nullptr));
}

// Frees the working memory kept for the next call, for a caller that wants
// it back now or that measures one call's memory from nothing.
PyObject* drop_spare(PyObject*, PyObject*) { return PyLong_FromSize_t(spare::drop()); }

PyMethodDef methods[] = {
    {"dumps", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dumps)),
     METH_FASTCALL | METH_KEYWORDS,
     "dumps(obj, *, compact=True, default=None)\n--\n\n"
     "Encodes obj as a VORN document: the bytes of vorn.pure.dumps."},
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode(obj, compact=True, budget_base=4194304, default=None)\n--\n\n"
     "dumps, for a decoder whose decoded-size budget starts at budget_base."},
    {"drop_spare", drop_spare, METH_NOARGS,
     "drop_spare()\n--\n\n"
     "Frees the working memory kept from earlier calls; returns how many bytes it held."},
    {nullptr, nullptr, 0, nullptr},
};

// The interned strings and the panic type that the encoder uses are the
// process's (see ModuleDefinition).
ModuleDefinition definition("vorn._native", "The native VORN encoder.", methods);

}  // namespace

}  // namespace vorn

PyMODINIT_FUNC PyInit__native(void) { return vorn::definition.init(); }
