#include "vorn_native/decoder/utf8.h"

namespace vorn {

bool is_utf8_tail(const uint8_t* text, size_t length) noexcept {
  size_t i = 0;
  while (i < length) {
    uint8_t lead = text[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range of the first continuation byte depends on the lead byte:
    // that is where overlong forms, surrogates and code points past U+10FFFF
    // are told apart. The others are always 0x80 to 0xBF.
    size_t tails;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      tails = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      tails = 2;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates U+D800 to U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      tails = 3;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;  // a continuation byte, 0xC0, 0xC1 or 0xF5 to 0xFF
    }
    if (length - i <= tails) return false;
    if (text[i + 1] < low || text[i + 1] > high) return false;
    for (size_t k = 2; k <= tails; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return false;
    }
    i += tails + 1;
  }
  return true;
}

}  // namespace vorn
