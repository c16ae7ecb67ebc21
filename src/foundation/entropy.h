// Secure random bytes from the operating system, for keys that input must
// not be able to predict. The source is chosen when the module is built:
// getrandom on Linux, getentropy on macOS, BCryptGenRandom on Windows.
#pragma once

#include <cstddef>

namespace vorn {

// Fills `size` bytes at `buffer`. False with OSError pending when the
// system gives none.
bool system_random(void* buffer, size_t size) noexcept;

}  // namespace vorn
