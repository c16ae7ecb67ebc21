// The compact document of exact values in one pass. The choices are the
// two-pass Writer's, made from the same parts: strings are entered in
// Texts and numbered by Emit as the walk meets them, and a list of scalars
// is copied into nodes for the Chooser, which decides whether it becomes a
// typed list (until its items mix kinds that none holds). A record list,
// whose table form needs every row before the first byte, is read whole
// before it is written: by the Shredder (which hands the containers it keeps
// in cells back to this walk), or by the two passes' parts for that list
// alone.
#include <algorithm>
#include <cmath>
#include <new>

#include "encoder/classify.h"
#include "encoder/column_kind.h"
#include "encoder/direct.h"
#include "encoder/emit.h"
#include "encoder/exact.h"
#include "encoder/shred.h"
#include "encoder/snapshot.h"
#include "encoder/texts.h"
#include "encoder/wire.h"
#include "encoder/writer.h"
#include "foundation/compiler.h"
#include "foundation/format.h"

namespace vorn {

namespace {

constexpr size_t kHead = 1 + Output::kVarintMax;

// An open container: where its walk stands. Borrowed: the root holds it.
struct Open {
  PyObject* obj;
  Py_ssize_t next;  // the next item (list, tuple) or PyDict_Next position (dict)
  Py_ssize_t size;
  bool is_dict;
};

class OnePass final : public CellWalker {
 public:
  explicit OnePass(Output& out) noexcept
      : texts_(true, true),
        snapshot_(texts_),
        chooser_(snapshot_),
        emit_(out, strings_, texts_, true),
        out_(out) {}
  OnePass(const OnePass&) = delete;
  OnePass& operator=(const OnePass&) = delete;
  ~OnePass() {
    for (Shredder* shredder : shredders_) {
      if (shredder == nullptr) continue;
      shredder->~Shredder();
      PyMem_Free(shredder);
    }
  }

  Outcome run(PyObject* root, int64_t budget_base) noexcept;
  Outcome walk(PyObject* value, size_t depth) noexcept override;

 private:
  // Walks the open containers until `base` are left.
  Outcome drain(Outcome wrote, size_t base) noexcept;
  inline Outcome value(PyObject* v) noexcept;
  Outcome open(PyObject* obj, Py_ssize_t n, bool is_dict) noexcept;
  Outcome list(PyObject* obj, Py_ssize_t n, bool is_list) noexcept;
  Outcome plain_list(PyObject* obj, Py_ssize_t n, bool is_list, size_t read) noexcept;
  Outcome records(PyObject* obj, size_t n) noexcept;
  // The Shredder for record lists `level` tables deep in cells, made on
  // first use (it holds the columns of a wide table: too large for the C
  // stack that holds this pass); null when there is none that deep (the
  // two passes' parts write those lists) or, with `failed` set, no memory
  // for one.
  Shredder* shredder(size_t level, bool& failed) noexcept;
  Outcome text(PyObject* s, bool is_key, uint32_t& id) noexcept {
    return text_entry(texts_, strings_, s, is_key, id);
  }
  // Most floats of coordinates and measures have no decimal scale, and a
  // list that holds one is plain: it is written as it is read, with no
  // nodes and no choice. A list's first item, when such a float, is looked
  // at while lists keep turning out so; once several in a row do not, only
  // one list in kProbeEvery is (the Chooser looks at every float of a list
  // that may be Decimals again: marine_ik.json's many short lists of them
  // cost 4% more instructions when each was looked at twice).
  bool probing() noexcept {
    return misses_ < kProbeMisses || (++skipped_ & (kProbeEvery - 1)) == 0;
  }
  bool plain_by_float(double f) noexcept {
    bool plain = decimal_scale_from(f) == 0;
    misses_ = plain ? 0 : misses_ + 1;
    return plain;
  }

  // The entries of the strings met so far, borrowed: the root holds them,
  // and nothing here runs Python code.
  Texts texts_;
  Snapshot snapshot_;  // empty: what the Chooser reads the texts through
  StringTable strings_;
  Chooser chooser_;
  Emit emit_;
  Output& out_;
  Scratch<Node> cells_;  // the items of the list being chosen
  static constexpr uint32_t kProbeMisses = 8;
  static constexpr uint32_t kProbeEvery = 64;
  uint32_t misses_ = 0;   // lists in a row whose float had a decimal scale
  uint32_t skipped_ = 0;  // lists not looked at since
  int64_t charge_ = 0;    // the decoded-size charge of the tables and typed lists
  Open stack_[kMaxDepth];
  size_t depth_ = 0;
  // Record lists: most straight from the dicts, a Shredder for each level of
  // tables in cells, the others by the two passes' parts. The budget is
  // checked once the whole document is written.
  static constexpr size_t kShredLevels = 4;
  Shredder* shredders_[kShredLevels] = {};  // owned, one a level
  size_t shredding_ = 0;                    // the Shredders writing now
  Snapshot part_{texts_, true};
  Writer part_writer_{part_, true, 0, out_, strings_};
};

Outcome OnePass::open(PyObject* obj, Py_ssize_t n, bool is_dict) noexcept {
  // A cycle reaches the depth limit too: the two passes name either.
  if (n < 0 || uint64_t(n) > kMaxLength) return Outcome::declined;
  if (!out_.room(kHead)) return Outcome::failed;
  out_.tag_varint(tag_byte(is_dict ? Tag::Object : Tag::List), uint64_t(n));
  if (n == 0) return Outcome::written;
  if (depth_ >= size_t(kMaxDepth)) return Outcome::declined;
  stack_[depth_++] = Open{obj, 0, n, is_dict};
  return Outcome::written;
}

// A list of two or more scalars is copied into nodes for the Chooser; one
// that holds a container, or whose kinds no typed list holds, is written as
// it stands.
Outcome OnePass::list(PyObject* obj, Py_ssize_t n, bool is_list) noexcept {
  if (n < 2 || uint64_t(n) > kMaxLength) return open(obj, n, false);
  // Its items would be a level deeper than the decoder reads, scalars too:
  // the two passes name the first.
  if (depth_ >= size_t(kMaxDepth)) return Outcome::declined;
  if (probing()) {
    PyObject* first = is_list ? PyList_GetItem(obj, 0) : PyTuple_GetItem(obj, 0);
    if (classify(first) == Kind::float_) {
      double f = PyFloat_AsDouble(first);
      if (std::isfinite(f) && !wire::integral(f) && plain_by_float(f)) {
        return plain_list(obj, n, is_list, 0);
      }
    }
  }
  cells_.clear();
  if (!cells_.reserve(size_t(n))) return Outcome::failed;
  bool containers = false, records = true;
  uint32_t kinds = 0;  // of the nodes read
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
    records = records && Py_TYPE(item) == &PyDict_Type;  // as classify() tells Kind::dict
    // Once a container is met, only whether all are records counts: the
    // list is written from its frame.
    if (containers) continue;
    Kind kind = classify(item);
    if (is_container(kind)) {
      if (!records) return plain_list(obj, n, is_list, size_t(i));
      containers = true;
      continue;
    }
    Node cell;
    Outcome got = read_scalar(kind, item, texts_, strings_, cell);
    if (got != Outcome::written) return got;
    cells_.push_reserved(cell);
    kinds |= kind_bit(cell.kind);
    if (!may_be_typed(kinds)) return plain_list(obj, n, is_list, size_t(i) + 1);
  }
  if (records) return this->records(obj, size_t(n));
  if (containers) return open(obj, n, false);
  return written_if(emit_.list(cells_.data(), size_t(n), chooser_, charge_));
}

// A list that is plain whatever its other items are (its scalars so far mix
// kinds no typed list holds, or one is a container after a scalar): its
// first `read` items from their nodes, then each scalar as it is read, so
// that none is copied or chosen for. From a container on, the walk writes
// the rest from the list's frame.
Outcome OnePass::plain_list(PyObject* obj, Py_ssize_t n, bool is_list, size_t read) noexcept {
  if (!out_.room(kHead)) return Outcome::failed;
  out_.byte(tag_byte(Tag::List));
  out_.varint(uint64_t(n));
  for (size_t i = 0; i < read; ++i) {
    if (!emit_.scalar(cells_[i])) return Outcome::failed;
  }
  for (Py_ssize_t i = Py_ssize_t(read); i < n; ++i) {
    PyObject* item = is_list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i);
    if (is_container(classify(item))) {
      if (depth_ >= size_t(kMaxDepth)) return Outcome::declined;
      stack_[depth_++] = Open{obj, i, n, false};
      return Outcome::written;
    }
    // A scalar: written as the walk writes an item, with no node between.
    Outcome wrote = value(item);
    if (wrote != Outcome::written) return wrote;
  }
  return Outcome::written;
}

// A list of records: as a table straight from its dicts when the Shredder
// can, walked as a list when it finds no table form, else by the two passes
// for this list alone, checked into a snapshot of its own and written by a
// Writer with this pass's texts, string numbers and output. Reading exact
// values runs no Python code, so what this pass borrows stays valid;
// anything else declines.
Outcome OnePass::records(PyObject* obj, size_t n) noexcept {
  bool failed = false;
  if (Shredder* shredder = this->shredder(shredding_, failed)) {
    ++shredding_;
    Shred wrote = shredder->write(obj, n, depth_, charge_);
    --shredding_;
    switch (wrote) {
      case Shred::written:
        return Outcome::written;
      case Shred::plain:
        return open(obj, Py_ssize_t(n), false);
      case Shred::declined:
        return Outcome::declined;
      case Shred::failed:
        return Outcome::failed;
      case Shred::unfit:
        break;
    }
  } else if (failed) {
    return Outcome::failed;
  }
  part_.reset(depth_);
  if (!part_.build(obj, nullptr)) return part_.declined() ? Outcome::declined : Outcome::failed;
  if (!part_writer_.write_part()) return Outcome::failed;
  charge_ += part_writer_.charge();
  part_.reset(0);
  return Outcome::written;
}

Shredder* OnePass::shredder(size_t level, bool& failed) noexcept {
  if (level >= kShredLevels) return nullptr;
  Shredder*& shredder = shredders_[level];
  if (shredder == nullptr) {
    void* memory = PyMem_Malloc(sizeof(Shredder));
    if (memory == nullptr) {
      PyErr_NoMemory();
      failed = true;
      return nullptr;
    }
    shredder = new (memory) Shredder(texts_, strings_, snapshot_, emit_, chooser_, out_, *this);
  }
  return shredder;
}

// A container the Shredder kept in a cell: written here, as the walk below
// would write it, above the frames of the table around it.
Outcome OnePass::walk(PyObject* value, size_t depth) noexcept {
  size_t outer = depth_;
  depth_ = depth;
  Outcome wrote = drain(this->value(value), depth);
  depth_ = outer;
  return wrote;
}

// Inline in the walk (a call, its saved registers and its outcome's return
// per item cost twitter.json 5% more instructions); the other callers are
// once per document or per kept cell.
VORN_ALWAYS_INLINE Outcome OnePass::value(PyObject* v) noexcept {
  // An if-chain in classify()'s order, which the compiler threads into
  // classify()'s own branches (see write_plain).
  Kind kind = classify(v);
  if (kind == Kind::str) {
    uint32_t id;
    Outcome got = text(v, false, id);
    return got != Outcome::written ? got : written_if(emit_.string(id));
  }
  if (kind == Kind::int_) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow != 0) return Outcome::declined;
    return written_if(emit_.integer(i));
  }
  if (kind == Kind::float_) {
    double f = PyFloat_AsDouble(v);
    if (!std::isfinite(f)) return Outcome::declined;
    return written_if(emit_.number(f));
  }
  if (kind == Kind::dict) return open(v, PyDict_Size(v), true);
  if (kind == Kind::list) return list(v, PyList_Size(v), true);
  if (kind == Kind::none || kind == Kind::true_ || kind == Kind::false_) {
    if (!out_.room(1)) return Outcome::failed;
    out_.byte(kind == Kind::none    ? tag_byte(Tag::None)
              : kind == Kind::true_ ? tag_byte(Tag::True)
                                    : tag_byte(Tag::False));
    return Outcome::written;
  }
  if (kind == Kind::tuple) return list(v, PyTuple_Size(v), false);
  return Outcome::declined;
}

Outcome OnePass::drain(Outcome wrote, size_t base) noexcept {
  // Nothing here runs Python code: the containers cannot change under the walk.
  while (wrote == Outcome::written && depth_ > base) {
    size_t at = depth_ - 1;
    Open& top = stack_[at];
    if (top.is_dict) {
      PyObject *key, *item;
      while (depth_ == at + 1) {
        if (!PyDict_Next(top.obj, &top.next, &key, &item)) {
          --depth_;
          break;
        }
        if (Py_TYPE(key) != &PyUnicode_Type) return Outcome::declined;
        uint32_t id;
        Outcome got = text(key, true, id);
        if (got != Outcome::written) return got;
        if (!emit_.string(id)) return Outcome::failed;
        if ((wrote = value(item)) != Outcome::written) break;
      }
    } else {
      bool is_list = Py_TYPE(top.obj) == &PyList_Type;
      while (depth_ == at + 1) {
        if (top.next == top.size) {
          --depth_;
          break;
        }
        PyObject* item =
            is_list ? PyList_GetItem(top.obj, top.next) : PyTuple_GetItem(top.obj, top.next);
        ++top.next;
        if ((wrote = value(item)) != Outcome::written) break;
      }
    }
  }
  return wrote;
}

// A document that is a list of rows or records (or a dict of them) holds
// about as many strings as the rows times the width of the first; others
// start small and grow. Reading it runs no Python code: all are exact types.
size_t texts_expected(PyObject* root) noexcept {
  PyObject* first = nullptr;  // borrowed
  Py_ssize_t rows = 0;
  if (Py_TYPE(root) == &PyList_Type) {
    rows = PyList_Size(root);
    if (rows >= 2) first = PyList_GetItem(root, 0);
  } else if (Py_TYPE(root) == &PyDict_Type) {
    rows = PyDict_Size(root);
    Py_ssize_t at = 0;
    PyObject* key;
    if (rows >= 2 && !PyDict_Next(root, &at, &key, &first)) first = nullptr;
  }
  if (first == nullptr) return 0;
  PyTypeObject* row = Py_TYPE(first);
  Py_ssize_t width = row == &PyList_Type   ? PyList_Size(first)
                     : row == &PyDict_Type ? PyDict_Size(first)
                                           : 0;
  if (width < 1) return 0;
  return std::min(size_t(rows), Texts::kExpectMax) * std::min(size_t(width), Texts::kExpectMax);
}

Outcome OnePass::run(PyObject* root, int64_t budget_base) noexcept {
  if (!out_.room(sizeof wire::kHeader)) return Outcome::failed;
  out_.bytes(wire::kHeader, sizeof wire::kHeader);
  if (!texts_.expect(texts_expected(root))) return Outcome::failed;
  Outcome wrote = drain(value(root), 0);
  if (wrote != Outcome::written) return wrote;
  // The two passes write tabular parts plainly, largest first, until the
  // document fits the decoder's budget: a document that does not fit goes
  // to them whole.
  if (wire::budget_excess(charge_, out_.size(), budget_base) > 0) return Outcome::declined;
  return Outcome::written;
}

}  // namespace

Outcome write_compact(PyObject* root, int64_t budget_base, Output& out) noexcept {
  OnePass pass(out);
  return pass.run(root, budget_base);
}

}  // namespace vorn
