#include "encoder/direct.h"

#include <cmath>
#include <cstring>

#include "encoder/classify.h"
#include "encoder/wire.h"
#include "foundation/compiler.h"
#include "foundation/format.h"

namespace vorn {

namespace {

// An open container: where its walk stands. Borrowed: the root holds it.
struct Open {
  PyObject* obj;
  Py_ssize_t next;  // the next item (list, tuple) or PyDict_Next position (dict)
  Py_ssize_t size;  // list, tuple
  bool is_dict;
};

// The most that a value needs before its text: a tag and a varint, or a tag
// and a double.
constexpr size_t kHead = 1 + Output::kVarintMax;

}  // namespace

// One function with its cursor in locals: the calls into the interpreter
// cannot see them, so they stay in registers across every PyFloat_AsDouble.
// Out of line: inlined into the entry point, whose own state lives across
// it, the walk kept fewer of them there (callgrind, canada.json plain: 1.9%
// more instructions inlined, 3.8% fewer out of line). Aligned to a cache
// line: where its loops fall in the lines otherwise moved with any code
// before it, and the same instructions 32 bytes off ran 4 to 12% slower
// (bench/encode_ab.py, canada.json plain).
VORN_NOINLINE VORN_CACHE_LINE_ALIGNED Outcome write_plain(PyObject* root, Output& out) noexcept {
  uint8_t* p = out.tail();
  uint8_t* end = p + out.spare();
  // Makes room for `n` more bytes at p.
  auto room = [&](size_t n) noexcept {
    if (size_t(end - p) >= n) return true;
    out.advance(size_t(p - out.tail()));
    if (!out.room(n)) return false;
    p = out.tail();
    end = p + out.spare();
    return true;
  };
  auto text = [&](PyObject* s) VORN_ALWAYS_INLINE_LAMBDA {
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &length);
    if (utf8 == nullptr) {
      // A lone surrogate (the checked encoder names it) or no memory for the
      // UTF-8 form (the checked encoder meets that again).
      PyErr_Clear();
      return Outcome::declined;
    }
    if (uint64_t(length) > kMaxLength) return Outcome::declined;
    if (!room(kHead + size_t(length))) return Outcome::failed;
    p = Output::put_string(p, utf8, size_t(length));
    return Outcome::written;
  };

  Open stack[kMaxDepth];
  size_t depth = 0;
  // Opens a container: its tag and count now, its items from the loop below.
  auto open = [&](PyObject* obj, Py_ssize_t n, bool dict, Tag tag) VORN_ALWAYS_INLINE_LAMBDA {
    // A cycle reaches the depth limit too: the checked encoder names either.
    if (n < 0 || uint64_t(n) > kMaxLength) return Outcome::declined;
    *p++ = tag_byte(tag);
    p = Output::put_varint(p, uint64_t(n));
    if (n == 0) return Outcome::written;
    if (depth >= size_t(kMaxDepth)) return Outcome::declined;
    stack[depth++] = Open{obj, 0, n, dict};
    return Outcome::written;
  };
  // Writes a scalar, or opens a container (its items follow from the loop).
  auto value = [&](PyObject* v) VORN_ALWAYS_INLINE_LAMBDA {
    if (!room(kHead)) return Outcome::failed;
    // An if-chain in classify()'s order, which the compiler threads into
    // classify()'s own branches: the same walk with a switch here counted
    // 1.6% more instructions (callgrind, canada.json plain).
    Kind kind = classify(v);
    if (kind == Kind::str) return text(v);
    if (kind == Kind::int_) {
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (overflow != 0) return Outcome::declined;
      p = Output::put_int(p, i);
      return Outcome::written;
    }
    if (kind == Kind::float_) {
      double f = PyFloat_AsDouble(v);
      if (!std::isfinite(f)) return Outcome::declined;
      p = Output::put_float(p, f);
      return Outcome::written;
    }
    if (kind == Kind::dict) return open(v, PyDict_Size(v), true, Tag::Object);
    if (kind == Kind::list) return open(v, PyList_Size(v), false, Tag::List);
    if (kind == Kind::none || kind == Kind::true_ || kind == Kind::false_) {
      *p++ = tag_byte(kind == Kind::none    ? Tag::None
                      : kind == Kind::true_ ? Tag::True
                                            : Tag::False);
      return Outcome::written;
    }
    if (kind == Kind::tuple) return open(v, PyTuple_Size(v), false, Tag::List);
    return Outcome::declined;
  };

  if (!room(sizeof wire::kHeader)) return Outcome::failed;
  std::memcpy(p, wire::kHeader, sizeof wire::kHeader);
  p += sizeof wire::kHeader;
  Outcome wrote = value(root);
  // Each container's items are written in one inner loop, left only to enter
  // a nested container (which `value` has opened on top).
  while (wrote == Outcome::written && depth > 0) {
    size_t at = depth - 1;
    Open& top = stack[at];
    if (top.is_dict) {
      PyObject *key, *item;
      while (depth == at + 1) {
        if (!PyDict_Next(top.obj, &top.next, &key, &item)) {
          --depth;
          break;
        }
        if (Py_TYPE(key) != &PyUnicode_Type) return Outcome::declined;
        if ((wrote = text(key)) != Outcome::written || (wrote = value(item)) != Outcome::written) {
          break;
        }
      }
    } else {
      // The sequence cannot change under us: nothing here runs Python code.
      bool is_list = Py_TYPE(top.obj) == &PyList_Type;
      while (depth == at + 1) {
        if (top.next == top.size) {
          --depth;
          break;
        }
        PyObject* item =
            is_list ? PyList_GetItem(top.obj, top.next) : PyTuple_GetItem(top.obj, top.next);
        ++top.next;
        if ((wrote = value(item)) != Outcome::written) break;
      }
    }
  }
  out.advance(size_t(p - out.tail()));
  return wrote;
}

}  // namespace vorn
