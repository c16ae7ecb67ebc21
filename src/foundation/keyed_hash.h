// SipHash-1-3 under a secret random key, for the hash tables that input fills
// (the decoder's duplicate test of long key lists, the fields of Arrow's
// nested records): the key keeps hostile inputs from choosing colliding texts.
// The process's key is drawn once, with its state (foundation/process_state.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

struct HashKey {
  uint64_t k0, k1;
};

// Hash of the text's length (8 bytes, little-endian) followed by its bytes.
uint64_t keyed_hash(const HashKey& key, const uint8_t* text, size_t length) noexcept;

}  // namespace vorn
