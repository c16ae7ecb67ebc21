#include "encoder/snapshot.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "encoder/classify.h"
#include "encoder/refusal.h"
#include "encoder/rich.h"
#include "encoder/wire.h"
#include "foundation/compiler.h"
#include "foundation/fault.h"
#include "foundation/owned.h"
#include "foundation/process_state.h"

namespace vorn {

namespace {

// How many times in a row `default` may return an unsupported value for one
// place (DEFAULT_CALLS of the pure encoder's check pass).
constexpr Py_ssize_t kDefaultCalls = 64;

// Room for `more` nodes, whose indexes must fit the 32-bit fields.
bool node_room(Scratch<Node>& nodes, size_t more) noexcept {
  if (more > UINT32_MAX - 1 - nodes.size()) {
    PyErr_NoMemory();
    return false;
  }
  return nodes.make_room(more);
}

// Whether values of `type` are Arrow tables, as getattr(type,
// "__arrow_c_stream__", None) is not None tells; -1 with an exception pending.
int arrow_stream(PyTypeObject* type) noexcept {
  ProcessState* state = process_state();
  if (state == nullptr) return -1;
  Owned method =
      Owned::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), state->arrow_stream));
  if (method) return method.get() != Py_None ? 1 : 0;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();
  return 0;
}

// <0, 0 or >0 as the text of key `a` sorts before, with or after key `b`'s;
// the keys are every other node from `keys`. Compact texts share one entry
// for equal texts; plain ones give each string its own, so texts are
// compared byte by byte.
int compare_keys(const Node* keys, const Texts& texts, size_t a, size_t b) noexcept {
  uint32_t x = keys[2 * a].text, y = keys[2 * b].text;
  if (x == y) return 0;
  const Text &s = texts[x], &t = texts[y];
  if (s.length != t.length) return s.length < t.length ? -1 : 1;
  return s.length == 0 ? 0 : std::memcmp(s.utf8, t.utf8, s.length);
}

// The first of `count` keys (every other node from `keys`, each a text)
// whose text an earlier key has, or `count`; `order` has room for twice
// `count`. Sorted by text, a key that repeats an earlier one comes right
// after another of its text: n log n comparisons, where comparing each key
// with those before it would be quadratic. A merge sort of its own, out of
// line: std::sort's templates, merged into the module, cost the encoder's
// hot loops some of the inlining they had (callgrind, canada.json two
// passes: 1.5% more instructions).
VORN_NOINLINE size_t first_repeat(const Node* keys, size_t count, const Texts& texts,
                                  uint32_t* order) noexcept {
  uint32_t* from = order;
  uint32_t* to = order + count;
  for (size_t k = 0; k < count; ++k) from[k] = uint32_t(k);
  // Runs of 1, 2, 4, ... keys merged: stable, so keys of one text stay in
  // the order of their places.
  for (size_t width = 1; width < count; width *= 2) {
    for (size_t lo = 0; lo < count; lo += 2 * width) {
      size_t mid = std::min(lo + width, count), hi = std::min(lo + 2 * width, count);
      size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi) {
        to[out++] = compare_keys(keys, texts, from[j], from[i]) < 0 ? from[j++] : from[i++];
      }
      while (i < mid) to[out++] = from[i++];
      while (j < hi) to[out++] = from[j++];
    }
    std::swap(from, to);
  }
  size_t repeat = count;
  for (size_t i = 1; i < count; ++i) {
    if (from[i] < repeat && compare_keys(keys, texts, from[i - 1], from[i]) == 0) repeat = from[i];
  }
  return repeat;
}

}  // namespace

void Snapshot::reset(size_t base_depth) noexcept {
  // Once built, no node is raw any more.
  for (size_t i = 0; !complete_ && i < nodes.size(); ++i) {
    if (nodes[i].kind == NodeKind::raw) Py_DECREF(nodes[i].raw);
  }
  for (size_t i = 0; i < boxes.size(); ++i) Py_DECREF(boxes[i].obj);
  nodes.clear();
  boxes.clear();
  frames_.clear();
  raws_.clear();
  order_.clear();
  floats = 0;
  complete_ = declined_ = false;
  base_depth_ = base_depth;
}

void Snapshot::release() noexcept {
  reset(0);
  nodes.release();
  boxes.release();
  frames_.release();
  raws_.release();
  order_.release();
}

bool Snapshot::item_room(size_t more) noexcept {
  return node_room(nodes, more) && raws_.make_room(more);
}

bool Snapshot::build(PyObject* root, PyObject* fallback, PyObject* arrow) noexcept {
  fallback_ = fallback;
  arrow_ = arrow;
  if (!node_room(nodes, 1)) return false;
  Py_INCREF(root);
  nodes.push_reserved(Node{{.raw = root}, NodeKind::raw});
  if (!check(0)) return false;
  while (!frames_.empty()) {
    Frame& frame = frames_.back();
    // Valid scalars are copied already: only raw nodes wait to be checked.
    if (frame.raw_at == frame.raw_end) {
      if (frame.unsure_keys && !distinct_keys(frame.box, false)) return false;
      frames_.pop();
      continue;
    }
    uint32_t node = raws_[frame.raw_at++];
    frame.next = node + 1;
    bool is_key = frame.is_dict && ((node - boxes[frame.box].first) & 1) == 0;
    if (!(is_key ? check_key(node) : check(node))) return false;
  }
  complete_ = true;
  // A part's snapshot is used again, and its texts go on being entered by
  // the one pass.
  if (exact_only_) return true;
  // What only the checking needs goes back before the writer asks for its
  // buffers, which can take its place.
  frames_.release();
  raws_.release();
  order_.release();
  texts.seal();
  return true;
}

int64_t Snapshot::text_of(PyObject* obj, bool is_key) noexcept {
  int64_t id = texts.seen(obj);
  if (id >= 0) return id;
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &length);
  if (utf8 == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
    PyErr_Clear();
    return -2;
  }
  if (length > int64_t(kMaxLength)) return -2;
  if (!texts.borrowed()) Py_INCREF(obj);
  return texts.enter(obj, utf8, size_t(length), is_key);
}

bool Snapshot::add_item(PyObject* item, bool is_key) noexcept {
  Kind kind = classify(item);
  if (kind == Kind::str) {
    int64_t id = text_of(item, is_key);
    if (id == -1) return false;
    if (id == -2 && exact_only_) {
      // Refused: the one pass reads no further (see direct.h).
      declined_ = true;
      return false;
    }
    if (id >= 0) {
      nodes.push_reserved(Node{{.text = uint32_t(id)}, NodeKind::str});
      return true;
    }
  } else if (!is_key) {
    switch (kind) {
      case Kind::int_: {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow == 0) {
          nodes.push_reserved(Node{{.i = value}, NodeKind::int_});
          return true;
        }
        break;
      }
      case Kind::float_: {
        double value = PyFloat_AsDouble(item);
        if (std::isfinite(value)) {
          ++floats;
          nodes.push_reserved(Node{{.f = value}, NodeKind::float_});
          return true;
        }
        break;
      }
      case Kind::none:
      case Kind::true_:
      case Kind::false_:
        nodes.push_reserved(Node{{.i = 0},
                                 kind == Kind::none    ? NodeKind::none
                                 : kind == Kind::true_ ? NodeKind::true_
                                                       : NodeKind::false_});
        return true;
      default:
        break;
    }
  }
  Py_INCREF(item);
  raws_.push_reserved(uint32_t(nodes.size()));
  nodes.push_reserved(Node{{.raw = item}, NodeKind::raw});
  return true;
}

bool Snapshot::check(uint32_t node) noexcept {
  PyObject* obj = nodes[node].raw;
  Py_ssize_t calls = 0, conversions = 0;
  for (;;) {
    Kind kind = classify(obj);
    switch (kind) {
      case Kind::dict:
      case Kind::list:
      case Kind::tuple:
        return open(node, obj, true);
      case Kind::str:
      case Kind::str_sub:
        return check_text(node, obj, kind == Kind::str, false);
      case Kind::int_:
      case Kind::int_sub: {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0) return refuse(Reason::scalar, obj, true, 0);
        if (value == -1 && PyErr_Occurred()) return false;
        nodes[node] = Node{{.i = value}, kind == Kind::int_ ? NodeKind::int_ : NodeKind::int_sub};
        Py_DECREF(obj);
        return true;
      }
      case Kind::float_:
      case Kind::float_sub: {
        double value = PyFloat_AsDouble(obj);
        if (!std::isfinite(value)) return refuse(Reason::scalar, obj, true, 0);
        ++floats;
        nodes[node] =
            Node{{.f = value}, kind == Kind::float_ ? NodeKind::float_ : NodeKind::float_sub};
        Py_DECREF(obj);
        return true;
      }
      case Kind::none:
      case Kind::true_:
      case Kind::false_:
        nodes[node].kind = kind == Kind::none    ? NodeKind::none
                           : kind == Kind::true_ ? NodeKind::true_
                                                 : NodeKind::false_;
        Py_DECREF(obj);
        return true;
      default:
        break;
    }
    // Reading a subclass calls its items() or __iter__, and the conversions
    // call Python too.
    if (exact_only_) {
      declined_ = true;
      return false;
    }
    if (kind == Kind::dict_sub || kind == Kind::list_sub || kind == Kind::tuple_sub) {
      int named = kind == Kind::tuple_sub ? is_named_tuple(Py_TYPE(obj)) : 0;
      if (named < 0) return false;
      if (named == 0) return open(node, obj, false);
    }
    if (conversions < kDefaultCalls) {
      Owned converted;
      Conversion conversion = convert_rich(obj, converted);
      if (conversion == Conversion::failed) return false;
      if (conversion == Conversion::converted) {
        nodes[node].raw = converted.release();
        Py_DECREF(obj);
        obj = nodes[node].raw;
        ++conversions;
        continue;
      }
    }
    if (calls == kDefaultCalls) return refuse(Reason::unsupported, obj, true, calls);
    PyObject* hook = fallback_;
    if (arrow_ != nullptr) {
      int table = arrow_stream(Py_TYPE(obj));
      if (table < 0) return false;
      if (table != 0) hook = arrow_;
    }
    if (hook == nullptr) return refuse(Reason::unsupported, obj, true, calls);
    PyObject* replaced = PyObject_CallFunctionObjArgs(hook, obj, nullptr);
    if (replaced == nullptr) return false;
    nodes[node].raw = replaced;
    Py_DECREF(obj);
    obj = replaced;
    ++calls;
  }
}

bool Snapshot::check_key(uint32_t node) noexcept {
  PyObject* obj = nodes[node].raw;
  if (!PyUnicode_Check(obj)) return refuse(Reason::key, obj, false, 0);
  bool exact = Py_TYPE(obj) == &PyUnicode_Type;
  if (!exact) frames_.back().unsure_keys = true;
  return check_text(node, obj, exact, true);
}

bool Snapshot::check_text(uint32_t node, PyObject* obj, bool exact, bool is_key) noexcept {
  int64_t id = text_of(obj, is_key);
  if (id == -1) return false;
  if (id == -2)
    return is_key ? refuse(Reason::key, obj, false, 0) : refuse(Reason::scalar, obj, true, 0);
  nodes[node] = Node{{.text = uint32_t(id)}, exact ? NodeKind::str : NodeKind::str_sub};
  Py_DECREF(obj);
  return true;
}

bool Snapshot::open(uint32_t node, PyObject* obj, bool exact) noexcept {
  for (size_t depth = 0; depth < frames_.size(); ++depth) {
    if (frames_[depth].obj == obj) return refuse(Reason::cycle, obj, true, Py_ssize_t(depth));
  }
  size_t depth = base_depth_ + frames_.size();
  bool is_dict = exact ? Py_TYPE(obj) == &PyDict_Type : PyDict_Check(obj);
  uint32_t first = uint32_t(nodes.size());
  uint32_t count = 0;
  uint32_t raw_begin = uint32_t(raws_.size());
  if (!add_items(obj, exact, is_dict, count)) return false;
  if (depth >= size_t(kMaxDepth) && count > 0) {
    Owned key = is_dict ? Owned::borrow(key_object(first)) : Owned::steal(PyLong_FromLong(0));
    if (!key) return false;
    return refuse(Reason::depth, key.get(), true, Py_ssize_t(depth));
  }
  if (int64_t(count) > int64_t(kMaxLength)) return refuse(Reason::count, obj, true, 0);
  if (!boxes.make_room(1)) return false;
  boxes.push_reserved(Box{obj, first, count});
  nodes[node].box = uint32_t(boxes.size() - 1);
  nodes[node].kind = !is_dict ? NodeKind::list : exact ? NodeKind::dict : NodeKind::dict_sub;
  // Items that are all valid scalars are done: no frame needs to visit them.
  uint32_t raw_end = uint32_t(raws_.size());
  bool unsure_keys = is_dict && !exact;
  if (raw_end == raw_begin) return !unsure_keys || distinct_keys(uint32_t(boxes.size() - 1), true);
  return frames_.push(
      Frame{obj, uint32_t(boxes.size() - 1), first, raw_begin, raw_end, is_dict, unsure_keys});
}

// What counts is a key's text, not its own hash and equality, so nothing
// here runs Python code.
bool Snapshot::distinct_keys(uint32_t box, bool with_current) noexcept {
  uint32_t first = boxes[box].first, count = boxes[box].count;
  if (count < 2) return true;
  order_.clear();
  if (!order_.reserve(2 * size_t(count))) return false;
  order_.extend_reserved(2 * size_t(count));
  size_t repeat = first_repeat(&nodes[first], count, texts, order_.data());
  if (repeat == count) return true;
  // Held by the texts until the snapshot is released; a borrowed one is
  // not read (a part's refusal declines).
  return refuse(Reason::repeat, texts[nodes[first + 2 * repeat].text].obj, with_current, 0);
}

// Reading an item's text may run a collection (see CollectorPause) whose
// finalizers change the container being read: each item is held while it is
// read, and a list's size is read again at every step. A dict changed under
// PyDict_Next is still read safely (perhaps not every item once). `count` is
// the items read, never more than the room made for them.
bool Snapshot::add_items(PyObject* obj, bool exact, bool is_dict, uint32_t& count) noexcept {
  if (!is_dict && exact && Py_TYPE(obj) == &PyTuple_Type) {
    // Fixed, and held by its node: its items need no reference of their own.
    Py_ssize_t n = PyTuple_Size(obj);
    if (!item_room(size_t(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!add_item(PyTuple_GetItem(obj, i), false)) return false;
    }
    count = uint32_t(n);
    return true;
  }
  if (is_dict && exact) {
    Py_ssize_t n = PyDict_Size(obj);
    if (size_t(n) > UINT32_MAX / 2 || !item_room(2 * size_t(n))) {
      if (!PyErr_Occurred()) PyErr_NoMemory();
      return false;
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (count < uint32_t(n) && PyDict_Next(obj, &pos, &key, &value)) {
      Owned held_key = Owned::borrow(key), held_value = Owned::borrow(value);
      if (!add_item(key, true) || !add_item(value, false)) return false;
      ++count;
    }
    return true;
  }
  // A list, or a subclass read as Python reads it: through __iter__ or items().
  Owned copy;
  if (is_dict) {
    ProcessState* state = process_state();
    if (state == nullptr) return false;
    Owned items = Owned::steal(PyObject_CallMethodObjArgs(obj, state->items, nullptr));
    if (!items) return false;
    copy = items_of(items.get());
  } else if (!exact) {
    copy = items_of(obj);
  }
  if (!exact && !copy) return false;
  PyObject* list = exact ? obj : copy.get();
  Py_ssize_t n = PyList_Size(list);
  if (n < 0 || size_t(n) > UINT32_MAX / 2 || !item_room((is_dict ? 2 : 1) * size_t(n))) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return false;
  }
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(list); ++i, ++count) {
    Owned item = Owned::borrow(PyList_GetItem(list, i));
    if (!is_dict) {
      if (!add_item(item.get(), false)) return false;
      continue;
    }
    // Unpacked as Python unpacks `key, value = item`: through its iterator,
    // which is asked for a third value and no more.
    Owned iterator = Owned::steal(PyObject_GetIter(item.get()));
    if (!iterator) return false;
    Owned pair[3];
    Py_ssize_t size = 0;
    for (; size < 3; ++size) {
      pair[size] = Owned::steal(PyIter_Next(iterator.get()));
      if (!pair[size]) break;
    }
    if (PyErr_Occurred()) return false;
    if (size != 2) {
      // Python's own unpacking messages; if the text cannot be made, its
      // MemoryError stands (3.10 would raise the type with no message).
      if (size < 2) {
        raise_with(PyExc_ValueError,
                   PyUnicode_FromFormat("not enough values to unpack (expected 2, got %zd)", size));
      } else {
        raise_with(PyExc_ValueError,
                   PyUnicode_FromString("too many values to unpack (expected 2)"));
      }
      return false;
    }
    if (!add_item(pair[0].get(), true) || !add_item(pair[1].get(), false)) return false;
  }
  return true;
}

PyObject* Snapshot::key_object(uint32_t node) const noexcept {
  const Node& key = nodes[node];
  bool text = key.kind == NodeKind::str || key.kind == NodeKind::str_sub;
  return text ? texts[key.text].obj : key.raw;
}

PyObject* Snapshot::path(bool with_current) noexcept {
  Owned keys = Owned::steal(PyList_New(0));
  if (!keys) return nullptr;
  size_t depth = frames_.size() - (with_current || frames_.empty() ? 0 : 1);
  for (size_t k = 0; k < depth; ++k) {
    const Frame& frame = frames_[k];
    uint32_t first = boxes[frame.box].first;
    uint32_t current = frame.next - 1;
    Owned key;
    if (!frame.is_dict) {
      key = Owned::steal(PyLong_FromUnsignedLong(current - first));
    } else {
      key = Owned::borrow(key_object(first + ((current - first) & ~1u)));
    }
    if (!key || PyList_Append(keys.get(), key.get()) < 0) return nullptr;
  }
  return keys.release();
}

bool Snapshot::refuse(Reason reason, PyObject* value, bool with_current,
                      Py_ssize_t extra) noexcept {
  if (exact_only_) {
    // The two passes over the whole value raise this error with its path.
    declined_ = true;
    return false;
  }
  Owned keys = Owned::steal(path(with_current));
  if (!keys) return false;
  return vorn::refuse(reason, value, keys.get(), extra);
}

}  // namespace vorn
