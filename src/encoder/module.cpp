// The vorn package's native module and its boundary with the interpreter:
// initialisation, the encoder's dumps and encode entry points, and loads
// (the decoder, or typed decoding when a type is asked for). Nothing here
// keeps per-module or per-call state; the only thing kept between calls is
// the spare working memory.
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
#include "typed/entry.h"
#include "vorn_native/decoder/context.h"
#include "vorn_native/decoder/errors.h"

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
    Outcome direct = compact == 0 ? write_plain(obj, out) : write_compact(obj, budget_base, out);
    if (direct == Outcome::written) return out.to_bytes();
    if (direct == Outcome::failed) return nullptr;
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

constexpr Param kLoadsParams[] = {{"data"}, {"type"}, {"dec_hook"}};
constexpr Signature kLoads = {"loads", kLoadsParams, 3, 1, 1};

// vorn.loads. Untyped (no `type`, no `dec_hook`), the decoder straight away,
// with no Python frame between; otherwise vorn.typed.loads, which analyses
// the type once and converts the decoded value.
PyObject* loads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry(
      [&]() -> PyObject* {
        Arg bound[3];
        if (!bind_args(kLoads, args, nargs, kwnames, bound)) return nullptr;
        if (!bound[1].given && !bound[2].given) return decode_object(bound[0].object);
        Owned typed = Owned::steal(PyImport_ImportModule("vorn.typed"));
        if (!typed) return nullptr;
        Owned function = Owned::steal(PyObject_GetAttrString(typed.get(), "loads"));
        if (!function) return nullptr;
        // Only what was given, so that vorn.typed.loads keeps its defaults.
        Owned positional = Owned::steal(PyTuple_Pack(1, bound[0].object));
        Owned named = Owned::steal(PyDict_New());
        if (!positional || !named) return nullptr;
        if (bound[1].given && PyDict_SetItemString(named.get(), "type", bound[1].object) < 0) {
          return nullptr;
        }
        if (bound[2].given && PyDict_SetItemString(named.get(), "dec_hook", bound[2].object) < 0) {
          return nullptr;
        }
        return PyObject_Call(function.get(), positional.get(), named.get());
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
    {"loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(loads)),
     METH_FASTCALL | METH_KEYWORDS,
     "loads(data, *, type=typing.Any, dec_hook=None)\n--\n\n"
     "Decodes the VORN document `data`; with `type`, into that type (vorn.typed)."},
    {"drop_spare", drop_spare, METH_NOARGS,
     "drop_spare()\n--\n\n"
     "Frees the working memory kept from earlier calls; returns how many bytes it held."},
    VORN_TYPED_METHODS{nullptr, nullptr, 0, nullptr},
};

// The interned strings and the panic type that the encoder uses are the
// process's (see ModuleDefinition). The decoder's exception is vorn_native's
// one type, imported after the main-interpreter check.
int setup(PyObject*) { return adopt_vorn_native_error() ? 0 : -1; }

ModuleDefinition definition("vorn._native", "The native VORN encoder and loads.", methods, setup);

}  // namespace

}  // namespace vorn

PyMODINIT_FUNC PyInit__native(void) { return vorn::definition.init(); }
