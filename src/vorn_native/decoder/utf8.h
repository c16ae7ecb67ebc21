// Whether bytes are strict UTF-8, exactly as the interpreter's decoder judges
// them: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off
// sequence. For targets that take text without making a str of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vorn {

bool is_utf8_tail(const uint8_t* text, size_t length) noexcept;

inline bool is_utf8(const uint8_t* text, size_t length) noexcept {
  // Names, ids and keys are mostly ASCII: eight bytes at a time until the
  // first byte that is not.
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  for (; i < length && text[i] < 0x80; ++i) {
  }
  return i == length || is_utf8_tail(text + i, length - i);
}

}  // namespace vorn
