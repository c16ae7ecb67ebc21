// The compiler extensions the code uses, under one set of names with GCC and
// Clang spellings and MSVC ones, so that no other file writes vendor syntax.
// Where C++20 has a standard spelling the code uses that instead: <bit> for
// bit counts and rotations, [[likely]] and [[unlikely]] for branch weights.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define VORN_MSVC 1
#else
#define VORN_MSVC 0
#endif

#if VORN_MSVC
// Before a declaration: never inline this function (cold, or large).
#define VORN_NOINLINE __declspec(noinline)
// Before an inline function's definition: inline it at every call.
#define VORN_ALWAYS_INLINE __forceinline
// Before a definition: inline every call its body makes. MSVC has no
// equivalent; its inliner decides alone.
#define VORN_FLATTEN
// After a lambda's parameter list: always inline its calls. MSVC inlines
// small lambdas by itself and has no spelling for the request here.
#define VORN_ALWAYS_INLINE_LAMBDA
// Before a loop: unroll it `n` times. MSVC has no such request.
#define VORN_UNROLL(n)
// Before a function definition: start it on a cache line, so that where its
// hot loops fall does not move with the code before it. MSVC has no spelling.
#define VORN_CACHE_LINE_ALIGNED
#else
#define VORN_NOINLINE [[gnu::noinline]]
#define VORN_ALWAYS_INLINE [[gnu::always_inline]] inline
#define VORN_FLATTEN [[gnu::flatten]]
#define VORN_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
#define VORN_PRAGMA(text) _Pragma(#text)
#define VORN_UNROLL(n) VORN_PRAGMA(GCC unroll n)
#define VORN_CACHE_LINE_ALIGNED [[gnu::aligned(64)]]
#endif

namespace vorn {

// Asks for the cache line at `p` ahead of its use; a hint only.
inline void prefetch(const void* p) noexcept {
#if !VORN_MSVC
  __builtin_prefetch(p);
#elif defined(_M_X64) || defined(_M_IX86)
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#elif defined(_M_ARM64)
  __prefetch(p);
#else
  (void)p;
#endif
}

// The 128-bit product of `a` and `b`: the low word returned, the high one
// in `high`.
inline uint64_t multiply_wide(uint64_t a, uint64_t b, uint64_t& high) noexcept {
#if defined(__SIZEOF_INT128__)
  __extension__ typedef unsigned __int128 Wide;  // marked so -Wpedantic allows it here
  Wide product = Wide(a) * b;
  high = uint64_t(product >> 64);
  return uint64_t(product);
#elif VORN_MSVC && defined(_M_X64)
  return _umul128(a, b, &high);
#elif VORN_MSVC && defined(_M_ARM64)
  high = __umulh(a, b);
  return a * b;
#else
  // Four products of 32-bit halves; the middle sum cannot overflow.
  uint64_t a0 = uint32_t(a), a1 = a >> 32, b0 = uint32_t(b), b1 = b >> 32;
  uint64_t low = a0 * b0, cross = a1 * b0 + (low >> 32);
  uint64_t middle = a0 * b1 + uint32_t(cross);
  high = a1 * b1 + (cross >> 32) + (middle >> 32);
  return (middle << 32) | uint32_t(low);
#endif
}

// The eight bytes at `p` (any alignment) as a little-endian word.
inline uint64_t load_le64(const uint8_t* p) noexcept {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = swapped << 8 | ((word >> (8 * i)) & 0xff);
    word = swapped;
  }
  return word;
}

}  // namespace vorn
