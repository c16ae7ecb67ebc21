/*
 * Checks that an Arrow array from the C data interface holds every cell its schema and indexes
 * name, before any cell is read. `malformed` works from the format string: it recurses into
 * dictionary values, struct children and the item range a list's offsets name. `valid`, `has`,
 * `offsets` and `views` each check one part of an array. Each returns the first problem as a
 * static string, or null.
 */
#include "arrow/well_formed.h"

#include <cstdint>
#include <cstring>

#include "arrow/cells.h"

namespace vorn::arrow {

namespace {

// Bit j of the validity bitmap, least significant bit first: j = 10 reads byte 1, bit 2. Every
// cell counts as valid when there is no bitmap or null_count is zero.
bool valid(const ArrowArray& array, int64_t j) {
  if (array.null_count == 0 || array.buffers[0] == nullptr) return true;
  return (static_cast<const uint8_t*>(array.buffers[0])[j >> 3] >> (j & 7)) & 1;
}

// Buffer 0, the validity bitmap, may be null; every later buffer must be present, and the count
// must match exactly.
bool has(const ArrowArray& array, int64_t buffers) {
  if (array.n_buffers != buffers || array.buffers == nullptr) return false;
  for (int64_t b = 1; b < buffers; ++b) {
    if (array.buffers[b] == nullptr) return false;
  }
  return true;
}

// The offsets of cells [j, j + count) (physical), which rise from zero:
// the first and the last left in `first` and `last`.
template <class Offset>
const char* offsets(const ArrowArray& array, int64_t j, int64_t count, int64_t& first,
                    int64_t& last) {
  // Reads count + 1 offsets from physical index j: offsets 0,3,3,5 for three cells leave first = 0
  // and last = 5.
  auto previous = int64_t(at<Offset>(array, 1, j));
  if (previous < 0) return "an offset is negative";
  first = previous;
  for (int64_t i = 1; i <= count; ++i) {
    auto next = int64_t(at<Offset>(array, 1, j + i));
    if (next < previous) return "its offsets decrease";
    previous = next;
  }
  last = previous;
  return nullptr;
}

// Each 16-byte view holds its length at byte 0. Up to 12 bytes are stored inline; longer ones name
// a data buffer at byte 8 and an offset at byte 12. Data buffers sit between the views and the
// final buffer of int64 sizes.
const char* views(const ArrowArray& array, int64_t j, int64_t count) {
  // The views, the data buffers, and the buffer of the data buffers' sizes.
  if (array.n_buffers < 3 || array.buffers == nullptr || array.buffers[1] == nullptr ||
      array.buffers[array.n_buffers - 1] == nullptr) {
    return "a buffer is missing";
  }
  int64_t data = array.n_buffers - 3;
  auto sizes = static_cast<const char*>(array.buffers[array.n_buffers - 1]);
  for (int64_t i = j; i < j + count; ++i) {
    if (!valid(array, i)) continue;
    const char* view = static_cast<const char*>(array.buffers[1]) + i * 16;
    int32_t length, buffer, offset;
    std::memcpy(&length, view, 4);
    if (length < 0) return "a view's length is negative";
    if (length <= 12) continue;
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    if (buffer < 0 || buffer >= data || array.buffers[2 + buffer] == nullptr) {
      return "a view names a data buffer it does not have";
    }
    int64_t size;
    std::memcpy(&size, sizes + int64_t(buffer) * 8, 8);
    // Summed in 64 bits, so a large offset plus length cannot wrap.
    if (offset < 0 || int64_t(offset) + length > size) {
      return "a view names bytes beyond its data buffer";
    }
  }
  return nullptr;
}

}  // namespace

const char* malformed(const ArrowSchema& schema, const ArrowArray& array, int64_t start,
                      int64_t count) noexcept {
  // Written so that offset + length cannot overflow.
  if (array.length < 0 || array.offset < 0 || array.offset > INT64_MAX - array.length) {
    return "its length or offset is out of range";
  }
  // Compared as start > length - count so that start + count is never formed.
  if (start < 0 || count < 0 || start > array.length - count) {
    return "it holds fewer cells than its parent names";
  }
  if (count == 0) return nullptr;
  // The physical index: logical start plus the array's own offset.
  int64_t j = start + array.offset;
  const char* f = schema.format;
  if (schema.dictionary != nullptr) {
    if (!has(array, 2) || array.dictionary == nullptr) return "a buffer is missing";
    const ArrowArray& values = *array.dictionary;
    if (values.length < 0) return "its dictionary's length is negative";
    // Only valid cells need an index in range; a null cell's index may hold anything.
    for (int64_t i = j; i < j + count; ++i) {
      if (!valid(array, i)) continue;
      int64_t entry = integer_at(f[0], array, i);
      if (entry < 0 || entry >= values.length) return "a dictionary index is out of range";
    }
    // The whole dictionary is checked, since any entry may be named.
    return malformed(*schema.dictionary, values, 0, values.length);
  }
  if (f[0] == 'n') return nullptr;  // no buffers at all
  if (f[0] == '+') {
    if (array.n_buffers < 1 || array.n_children != schema.n_children ||
        (array.n_children > 0 && array.children == nullptr)) {
      return "its children are not its type's";
    }
    // Struct children are read at the parent's physical cells, so they are checked at j.
    if (f[1] == 's') {
      for (int64_t c = 0; c < array.n_children; ++c) {
        if (array.children[c] == nullptr) return "its children are not its type's";
        const char* why = malformed(*schema.children[c], *array.children[c], j, count);
        if (why != nullptr) return why;
      }
      return nullptr;
    }
    if (!has(array, 2) || array.n_children != 1 || array.children[0] == nullptr) {
      return "a buffer is missing";
    }
    int64_t first = 0, last = 0;
    // '+l' lists use 32-bit offsets; other list formats use 64-bit ones.
    const char* why = f[1] == 'l' ? offsets<int32_t>(array, j, count, first, last)
                                  : offsets<int64_t>(array, j, count, first, last);
    if (why != nullptr) return why;
    if (last > array.children[0]->length) return "its offsets go beyond its items";
    // Only the items these cells reach, [first, last), are checked in the child.
    return malformed(*schema.children[0], *array.children[0], first, last - first);
  }
  if (f[0] == 'v') return views(array, j, count);
  if (f[0] == 'u' || f[0] == 'U') {
    if (array.n_buffers != 3 || array.buffers == nullptr || array.buffers[1] == nullptr) {
      return "a buffer is missing";
    }
    int64_t first = 0, last = 0;
    const char* why = f[0] == 'u' ? offsets<int32_t>(array, j, count, first, last)
                                  : offsets<int64_t>(array, j, count, first, last);
    if (why != nullptr) return why;
    // A null data buffer is accepted only when the offsets name no bytes.
    if (last > first && array.buffers[2] == nullptr) return "a buffer is missing";
    return nullptr;
  }
  // Booleans, integers and floats: a validity bitmap and the values.
  return has(array, 2) ? nullptr : "a buffer is missing";
}

}  // namespace vorn::arrow
