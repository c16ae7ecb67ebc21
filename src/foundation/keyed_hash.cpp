/*
 * Computes SipHash-1-3, with one compression round per word and three finishing rounds, over an
 * 8-byte length word followed by the text. Full 8-byte words go through absorb. The 0 to 7
 * trailing bytes are packed into the last block, whose top byte holds the message length.
 */
#include "foundation/keyed_hash.h"

#include <bit>

#include "foundation/compiler.h"

namespace vorn {

namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  explicit SipState(const HashKey& key)
      : v0(key.k0 ^ 0x736f6d6570736575ull),
        v1(key.k1 ^ 0x646f72616e646f6dull),
        v2(key.k0 ^ 0x6c7967656e657261ull),
        v3(key.k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(uint64_t m) {  // one compression round
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t finish(uint64_t last_block) {
    absorb(last_block);
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

uint64_t keyed_hash(const HashKey& key, const uint8_t* text, size_t length) noexcept {
  SipState state(key);
  state.absorb(uint64_t(length));  // the 8-byte length prefix is the first word
  // Rounds down to whole words: for length 11, whole is 8, so one word is absorbed after the
  // length word.
  size_t whole = length & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) state.absorb(load_le64(text + i));
  // The length word counts toward the message: for length 11 the top byte is 19, and bytes 8 to 10
  // fill the low three bytes.
  uint64_t last = uint64_t(length + 8) << 56;  // total message length
  for (size_t i = 0; i < (length & 7); ++i) last |= uint64_t(text[whole + i]) << (8 * i);
  return state.finish(last);
}

}  // namespace vorn
