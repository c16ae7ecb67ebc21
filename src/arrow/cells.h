// Reading one cell of an exported array's buffers: the buffers need not be
// aligned for their type, so every read is a memcpy.
#pragma once

#include <cstdint>
#include <cstring>

#include "arrow/abi.h"

namespace vorn::arrow {

template <class T>
T at(const ArrowArray& array, int buffer, int64_t index) noexcept {
  T value;
  std::memcpy(&value, static_cast<const char*>(array.buffers[buffer]) + index * int64_t(sizeof(T)),
              sizeof(T));
  return value;
}

// The integer cell of format `f` (one of "csilCSIL") at physical index `j`.
// A uint64 beyond the signed range comes out negative: the caller checks it.
inline int64_t integer_at(char f, const ArrowArray& array, int64_t j) noexcept {
  switch (f) {
    case 'c':
      return at<int8_t>(array, 1, j);
    case 's':
      return at<int16_t>(array, 1, j);
    case 'i':
      return at<int32_t>(array, 1, j);
    case 'l':
      return at<int64_t>(array, 1, j);
    case 'C':
      return at<uint8_t>(array, 1, j);
    case 'S':
      return at<uint16_t>(array, 1, j);
    case 'I':
      return at<uint32_t>(array, 1, j);
    default:
      return int64_t(at<uint64_t>(array, 1, j));
  }
}

}  // namespace vorn::arrow
