/*
 * Builds and raises the exception for a value the encoder refuses, with a message that names where
 * the value sits as a path. format_path renders the key list as `$` followed by `[index]`, `.name`
 * or `["quoted"]` parts, eliding the middle of long paths. refuse may first append the offending
 * key to the caller's `keys` list, then picks the exception type and message for the Reason, makes
 * the instance itself and sets it. refuse returns false in every case.
 */
#include "encoder/refusal.h"

#include <cstdio>

#include "encoder/rich.h"
#include "encoder/wire.h"
#include "foundation/membuf.h"
#include "foundation/owned.h"
#include "foundation/process_state.h"

namespace vorn {

namespace {

// When the joined path has more characters than this, format_path keeps a head and a tail of at
// most half of it each and puts `...` between them.
constexpr Py_ssize_t kPathLimit = 200;  // paths beyond this keep their ends (PATH_LIMIT)

// `key` as JSON writes it: quoted, with every character beyond ASCII escaped.
Owned quoted(PyObject* key) {
  Py_ssize_t length = PyUnicode_GetLength(key);
  if (length < 0) return Owned();
  MemBuf<char> out;
  // Two extra chars are for the quotes; escapes grow the buffer further through push.
  if (!out.reserve(size_t(length) + 2)) return Owned();
  auto put = [&](const char* text) {
    for (; *text != '\0'; ++text) {
      if (!out.push(*text)) return false;
    }
    return true;
  };
  auto escape = [&](Py_UCS4 unit) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(unit));
    return put(buffer);
  };
  bool ok = out.push('"');
  for (Py_ssize_t i = 0; ok && i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(key, i);
    switch (c) {
      case '"':
        ok = put("\\\"");
        break;
      case '\\':
        ok = put("\\\\");
        break;
      case '\n':
        ok = put("\\n");
        break;
      case '\r':
        ok = put("\\r");
        break;
      case '\t':
        ok = put("\\t");
        break;
      case '\b':
        ok = put("\\b");
        break;
      case '\f':
        ok = put("\\f");
        break;
      default:
        if (c >= 0x20 && c < 0x7f) {
          ok = out.push(char(c));
        } else if (c > 0xffff) {
          ok = escape(0xd800 + ((c - 0x10000) >> 10)) && escape(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
          ok = escape(c);
        }
    }
  }
  if (!ok || !out.push('"')) return Owned();
  return Owned::steal(PyUnicode_FromStringAndSize(out.data(), Py_ssize_t(out.size())));
}

Owned part(PyObject* key) {
  // Integers are list indexes, e.g. 3 becomes `[3]`.
  if (PyLong_Check(key)) return Owned::steal(PyUnicode_FromFormat("[%S]", key));
  // Not text: the first key of a dict too deep to open, named before its keys are checked.
  if (!PyUnicode_Check(key)) return Owned::steal(PyUnicode_FromFormat("[%R]", key));
  int identifier = PyUnicode_IsIdentifier(key);
  if (identifier < 0) return Owned();
  // Keys that are identifiers read as attributes, e.g. `.name`; any other text is written through
  // quoted() inside brackets.
  if (identifier) return Owned::steal(PyUnicode_FromFormat(".%U", key));
  Owned text = quoted(key);
  if (!text) return Owned();
  return Owned::steal(PyUnicode_FromFormat("[%U]", text.get()));
}

// `$` and the parts of `keys[0..count)`, the middle elided beyond the limit.
Owned format_path(PyObject* keys, Py_ssize_t count) {
  Owned parts = Owned::steal(PyList_New(0));
  Owned root = Owned::steal(PyUnicode_FromString("$"));
  if (!parts || !root || PyList_Append(parts.get(), root.get()) < 0) return Owned();
  Py_ssize_t total = 1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Held: part() may run Python code (a subclass's __str__ or isidentifier).
    Owned key = Owned::borrow(PyList_GetItem(keys, i));
    if (!key) return Owned();
    Owned text = part(key.get());
    if (!text || PyList_Append(parts.get(), text.get()) < 0) return Owned();
    // `total` counts characters of all parts, starting at 1 for `$`.
    total += PyUnicode_GetLength(text.get());
  }
  Owned empty = Owned::steal(PyUnicode_FromString(""));
  if (!empty) return Owned();
  Py_ssize_t n = count + 1;
  // Short paths such as `$.a[0]` (6 characters) are joined whole.
  if (total <= kPathLimit) return Owned::steal(PyUnicode_Join(empty.get(), parts.get()));
  auto length = [&](Py_ssize_t i) { return PyUnicode_GetLength(PyList_GetItem(parts.get(), i)); };
  Py_ssize_t half = kPathLimit / 2;
  Py_ssize_t head = 1, size = length(0);
  while (head < n && size + length(head) <= half) size += length(head++);
  Py_ssize_t tail = n;
  size = 0;
  while (tail > head && size + length(tail - 1) <= half) size += length(--tail);
  Owned first = Owned::steal(PyList_GetSlice(parts.get(), 0, head));
  Owned last = Owned::steal(PyList_GetSlice(parts.get(), tail, n));
  if (!first || !last) return Owned();
  Owned start = Owned::steal(PyUnicode_Join(empty.get(), first.get()));
  Owned end = Owned::steal(PyUnicode_Join(empty.get(), last.get()));
  if (!start || !end) return Owned();
  return Owned::steal(PyUnicode_FromFormat("%U...%U", start.get(), end.get()));
}

Owned type_name(PyObject* value) {
  ProcessState* state = process_state();
  if (state == nullptr) return Owned();
  // The attribute named by the process state's `name` is read from the value's type. The result is
  // null when the process state is absent.
  return Owned::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value)), state->name));
}

// The message for text that cannot be written: a lone surrogate, or too long.
Owned text_message(const char* what, PyObject* text, PyObject* path) {
  Py_ssize_t length = PyUnicode_GetLength(text);
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(text, i);
    // The first surrogate code point found is reported as `U+XXXX`. Text without one is reported
    // by its UTF-8 byte length against kMaxLength.
    if (c >= 0xd800 && c <= 0xdfff) {
      char code[16];
      std::snprintf(code, sizeof code, "%04X", unsigned(c));
      return Owned::steal(PyUnicode_FromFormat(
          "%s at %U cannot be written as UTF-8 (lone surrogate U+%s)", what, path, code));
    }
  }
  Py_ssize_t size = 0;
  if (PyUnicode_AsUTF8AndSize(text, &size) == nullptr) return Owned();
  return Owned::steal(PyUnicode_FromFormat("%s at %U is %zd bytes long; the limit is %lld", what,
                                           path, size, (long long)int64_t(kMaxLength)));
}

}  // namespace

bool refuse(Reason reason, PyObject* value, PyObject* keys, Py_ssize_t extra) noexcept {
  Py_ssize_t count = PyList_Size(keys);
  PyObject* error = PyExc_ValueError;
  Owned message;
  Owned path;
  // Text keys (bad or repeated) and the first key of a too-deep container join the path, so the
  // message points at them. This appends to the caller's list. A key that is not text stays out,
  // so the path names the dict.
  if ((reason == Reason::key && PyUnicode_Check(value)) || reason == Reason::repeat) {
    if (PyList_Append(keys, value) < 0) return false;
    ++count;
  } else if (reason == Reason::depth) {
    if (PyList_Append(keys, value) < 0) return false;
    ++count;
  }
  path = format_path(keys, count);
  if (!path) return false;
  switch (reason) {
    case Reason::scalar:
      if (PyLong_Check(value)) {
        // Ints outside the signed 64-bit range raise OverflowError rather than ValueError.
        error = PyExc_OverflowError;
        message = Owned::steal(
            PyUnicode_FromFormat("int at %U is outside the signed 64-bit range", path.get()));
      } else if (PyFloat_Check(value)) {
        // The base value's repr: a subclass's own __repr__ may say anything.
        Owned base = Owned::steal(PyFloat_FromDouble(PyFloat_AsDouble(value)));
        if (!base) return false;
        message = Owned::steal(
            PyUnicode_FromFormat("float at %U is not finite (%R)", path.get(), base.get()));
      } else {
        message = text_message("str", value, path.get());
      }
      break;
    case Reason::key:
      if (PyUnicode_Check(value)) {
        message = text_message("dict key", value, path.get());
      } else {
        error = PyExc_TypeError;
        Owned name = qualified_name(Py_TYPE(value));
        if (!name) return false;
        message = Owned::steal(PyUnicode_FromFormat("dict key %R at %U is of type %U, not str",
                                                    value, path.get(), name.get()));
      }
      break;
    case Reason::repeat:
      message =
          Owned::steal(PyUnicode_FromFormat("dict key at %U repeats an earlier key", path.get()));
      break;
    case Reason::cycle: {
      Owned name = type_name(value);
      // `extra` is the depth at which the container was opened, so the first `extra` keys name
      // where it opened, while `path` names where it is met again.
      Owned open = format_path(keys, extra);
      if (!name || !open) return false;
      message = Owned::steal(PyUnicode_FromFormat("%U at %U contains itself (at %U)", name.get(),
                                                  open.get(), path.get()));
      break;
    }
    case Reason::depth:
      // `extra` is the container's depth, so the message reports one level more than that.
      message = Owned::steal(
          PyUnicode_FromFormat("value at %U is nested %zd levels deep; the limit is %d", path.get(),
                               extra + 1, kMaxDepth));
      break;
    case Reason::count: {
      Owned name = type_name(value);
      if (!name) return false;
      message = Owned::steal(PyUnicode_FromFormat("%U at %U has more than %lld items", name.get(),
                                                  path.get(), (long long)int64_t(kMaxLength)));
      break;
    }
    case Reason::unsupported: {
      error = PyExc_TypeError;
      Owned name = qualified_name(Py_TYPE(value));
      if (!name) return false;
      // A nonzero `extra` counts the calls of default that returned no supported value.
      message = Owned::steal(
          extra == 0
              ? PyUnicode_FromFormat("value of type %U at %U is not supported", name.get(),
                                     path.get())
              : PyUnicode_FromFormat("value of type %U at %U is not supported (default returned no "
                                     "supported value in %zd calls)",
                                     name.get(), path.get(), extra));
      break;
    }
  }
  if (!message) return false;
  // The instance is made here, where failing to make it is a MemoryError,
  // rather than when the interpreter first looks at the exception.
  Owned instance = Owned::steal(PyObject_CallFunctionObjArgs(error, message.get(), nullptr));
  // If building the instance failed, its own exception is left pending instead.
  if (!instance) return false;
  // The ready instance is set, so no further allocation is needed when the exception is raised.
  PyErr_SetObject(error, instance.get());
  return false;
}

}  // namespace vorn
