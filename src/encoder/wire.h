// The encoder's arithmetic over the format's vocabulary (foundation/format.h):
// the header it writes, and what a value costs in bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/compiler.h"
#include "foundation/format.h"

namespace vorn::wire {

constexpr uint8_t kHeader[kHeaderSize] = {kMagic, kVersion};

constexpr uint64_t kRefLimit = 0x4000;  // references below this always pay (at most 3 bytes)
constexpr double kTwo53 = 9007199254740992.0;
constexpr int64_t kTwo53Int = int64_t(1) << 53;

// A float that decodes as an int: integral and below 2^53 in magnitude.
inline bool integral(double v) { return v > -kTwo53 && v < kTwo53 && double(int64_t(v)) == v; }

inline uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }

inline int varint_size(uint64_t v) {
  int n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Bytes of an int written as a value: SmallInt, else Int and its zigzag.
inline int int_value_size(int64_t v) { return v >= 0 && v < 0x80 ? 1 : 1 + varint_size(zigzag(v)); }

// Bytes of a string of `length` UTF-8 bytes written out in full.
inline int64_t literal_size(uint64_t length) {
  return length <= kShortStringMax ? 1 + int64_t(length)
                                   : 1 + varint_size(length) + int64_t(length);
}

// How far `charge` (a sum of counts, never negative) goes past the
// decoded-size budget of a document of `size` bytes whose budget starts at
// `base`: positive when over (at most INT64_MAX), else 0. Any 64-bit base
// may come in: it joins whichever side it adds to, where neither sum can
// pass 2^64 (a buffer's size is far below 2^58 bytes). Out of line: it runs
// once a pass, and inlined into the one pass it made the walk compiled with
// it slower (callgrind per compact encode: twitter.json 1.1%, canada.json
// 0.7% more instructions).
VORN_NOINLINE inline int64_t budget_excess(int64_t charge, size_t size, int64_t base) {
  uint64_t spent = uint64_t(charge) + (base < 0 ? uint64_t(0) - uint64_t(base) : 0);
  uint64_t budget = uint64_t(size) * uint64_t(kSizeBudgetPerByte) + (base < 0 ? 0 : uint64_t(base));
  if (spent <= budget) return 0;
  return spent - budget > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(spent - budget);
}

}  // namespace vorn::wire
