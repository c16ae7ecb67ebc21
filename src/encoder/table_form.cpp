#include "encoder/table_form.h"

#include <algorithm>
#include <functional>

#include "encoder/wire.h"

namespace vorn {

void Shapes::clear() noexcept {
  keys_.clear();
  starts_.clear();
  hashes_.clear();
  rows_.clear();
  table_.clear();
}

bool Shapes::grow() noexcept {
  size_t cap = table_.empty() ? 16 : 2 * table_.size();
  table_.clear();
  if (!table_.resize(cap, 0)) return false;
  size_t mask = cap - 1;
  for (size_t s = 0; s < hashes_.size(); ++s) {
    size_t slot = hashes_[s] & mask;
    while (table_[slot] != 0) slot = (slot + 1) & mask;
    table_[slot] = uint32_t(s + 1);
  }
  return true;
}

int64_t Shapes::add(const uint32_t* keys, uint32_t count) noexcept {
  uint64_t h = count;
  for (uint32_t k = 0; k < count; ++k) h = (h ^ keys[k]) * 0x9E3779B97F4A7C15ull;
  uint32_t hash = uint32_t(h ^ (h >> 32));
  // At most half full.
  if (2 * (size() + 1) > table_.size() && !grow()) return -1;
  size_t mask = table_.size() - 1;
  size_t slot = hash & mask;
  for (; table_[slot] != 0; slot = (slot + 1) & mask) {
    uint32_t s = table_[slot] - 1;
    if (hashes_[s] == hash && same(s, keys, count)) {
      again(s);
      return s;
    }
  }
  if (uint64_t(keys_.size()) + count > UINT32_MAX) {
    PyErr_NoMemory();
    return -1;
  }
  if (!starts_.push(uint32_t(keys_.size())) || !hashes_.push(hash) || !rows_.push(1) ||
      !keys_.make_room(count)) {
    return -1;
  }
  for (uint32_t k = 0; k < count; ++k) keys_.push_reserved(keys[k]);
  table_[slot] = uint32_t(size());
  return int64_t(size() - 1);
}

bool TableFormer::shapes(const uint32_t* rows, size_t n) noexcept {
  shapes_.clear();
  const Box* last = nullptr;  // the row before
  int64_t shape = -1;         // and its shape
  for (size_t r = 0; r < n; ++r) {
    const Box& box = row(rows[r]);
    // Rows mostly have the keys of the row before: no need to look them up.
    if (last != nullptr && last->count == box.count) {
      uint32_t k = 0;
      while (k < box.count && key(box, k) == key(*last, k)) ++k;
      if (k == box.count) {
        shapes_.again(size_t(shape));
        continue;
      }
    }
    last = &box;
    row_keys_.clear();
    if (!row_keys_.reserve(box.count)) return false;
    for (uint32_t k = 0; k < box.count; ++k) row_keys_.push_reserved(key(box, k));
    shape = shapes_.add(row_keys_.data(), box.count);
    if (shape < 0) return false;
  }
  return true;
}

bool TableFormer::merge(const Shapes& shapes, bool& merged) noexcept {
  merged = false;
  size_t texts = snapshot_.texts.size();
  if (rank_.size() < texts && !rank_.resize(texts, -1)) return false;
  keys_.clear();
  present_.clear();
  edges_.clear();
  struct Reset {  // leaves rank_ all -1 again
    Scratch<int32_t>& rank;
    Scratch<uint32_t>& keys;
    ~Reset() {
      for (uint32_t text : keys) rank[text] = -1;
    }
  } reset{rank_, keys_};
  for (size_t shape = 0; shape < shapes.size(); ++shape) {
    const uint32_t* keys = shapes.keys(shape);
    for (uint32_t k = 0; k < shapes.count(shape); ++k) {
      uint32_t text = keys[k];
      if (rank_[text] < 0) {
        if (!keys_.push(text) || !present_.push(0)) return false;
        rank_[text] = int32_t(keys_.size() - 1);
      }
      present_[size_t(rank_[text])] += shapes.rows(shape);
      if (k > 0) {
        uint64_t edge = uint64_t(rank_[keys[k - 1]]) << 32 | uint32_t(rank_[text]);
        if (!edges_.push(edge)) return false;
      }
    }
  }
  std::sort(edges_.begin(), edges_.end());
  edges_.truncate(size_t(std::unique(edges_.begin(), edges_.end()) - edges_.begin()));
  size_t count = keys_.size();
  waiting_.clear();
  if (!waiting_.resize(count, 0)) return false;
  for (uint64_t edge : edges_) ++waiting_[uint32_t(edge)];
  ready_.clear();
  if (!ready_.reserve(count)) return false;
  for (uint32_t r = 0; r < count; ++r) {
    if (waiting_[r] == 0) ready_.push_reserved(r);
  }
  // A min-heap of ranks: the key seen first goes first among the free ones.
  std::greater<uint32_t> later;
  std::make_heap(ready_.begin(), ready_.end(), later);
  size_t start = header.size();
  while (!ready_.empty()) {
    std::pop_heap(ready_.begin(), ready_.end(), later);
    uint32_t r = ready_.back();
    ready_.pop();
    if (!header.push(keys_[r])) return false;
    // The edges from r are contiguous in the sorted list.
    uint64_t* from = std::lower_bound(edges_.begin(), edges_.end(), uint64_t(r) << 32);
    for (; from != edges_.end() && uint32_t(*from >> 32) == r; ++from) {
      uint32_t next = uint32_t(*from);
      if (--waiting_[next] == 0) {
        ready_.push_reserved(next);
        std::push_heap(ready_.begin(), ready_.end(), later);
      }
    }
  }
  if (header.size() - start != count || count == 0) {
    header.truncate(start);
    return true;
  }
  merged = true;
  return true;
}

// The bytes a column table writes that the plain objects do not, against
// the bytes the objects write that the table does not; the cells' values
// cost the same in both (a column kind is only taken where it is smaller).
// The table: the count of its header, and a column's presence byte, kind
// byte and, when some rows lack its key, a bitmap of a bit a row (the bitmaps
// of many sparse columns grow with rows times columns). The objects: a row's
// tag and key count, and every occurrence of a key after its first, which
// the table's header writes once: the empty key in one byte, any other in
// at least two (a one-byte text written out, or a string reference). The
// order in which strings are first met differs between the two, and with
// it the size of a few references, so the sums are close, not exact.
// A row table needs no such test: it has no presence bytes nor bitmaps, and
// its count and kind bytes, varint(H) + H, stay below what two or more rows
// of H keys spend on tags, counts and repeated keys.
bool TableFormer::smaller(const Shapes& shapes) const noexcept {
  uint64_t rows = 0, objects = 0;
  for (size_t shape = 0; shape < shapes.size(); ++shape) {
    rows += shapes.rows(shape);
    objects += uint64_t(shapes.rows(shape)) * uint64_t(1 + wire::varint_size(shapes.count(shape)));
  }
  uint64_t table = uint64_t(wire::varint_size(keys_.size()));
  for (size_t r = 0; r < keys_.size(); ++r) {
    uint64_t present = present_[r];
    table += 2 + (present < rows ? (rows + 7) / 8 : 0);
    objects += (present - 1) * (snapshot_.texts[keys_[r]].length == 0 ? 1 : 2);
  }
  return table < objects;
}

bool TableFormer::form(const uint32_t* rows, size_t n, Form& form) noexcept {
  return shapes(rows, n) && this->form(shapes_, form);
}

bool TableFormer::form(const Shapes& shapes, Form& form) noexcept {
  form = Form::none;
  header.clear();
  if (shapes.size() == 1) {
    uint32_t count = shapes.count(0);
    if (count == 0) return true;
    if (!header.reserve(count)) return false;
    for (uint32_t k = 0; k < count; ++k) header.push_reserved(shapes.keys(0)[k]);
    form = Form::rows;
    return true;
  }
  bool merged = false;
  if (!merge(shapes, merged)) return false;
  if (!merged) return true;
  if (!smaller(shapes)) {
    header.clear();
    return true;
  }
  form = Form::columns;
  return true;
}

}  // namespace vorn
