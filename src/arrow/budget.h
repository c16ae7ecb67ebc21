// The output budget of one loads_arrow call, in bytes. What the Arrow target
// makes (column buffers by their capacity, the columns themselves, the
// scratch arrays of lists of dicts) and the per-cell work that makes nothing
// is taken from it before it is made or done, so that a small document cannot
// make far more than its size promises (a few bytes of references can stand
// for megabytes of text in every cell). A request that does not fit takes
// nothing, and nothing fits after it: the call ends in OutputTooLarge once the
// input has been read to its end.
#pragma once

#include <cstdint>

namespace vorn::arrow {

// The default budget: 256 bytes per input byte (eight bytes for each of the
// 32 items per input byte that the decoder's size budget allows) plus 32 MiB.
inline constexpr uint64_t kBudgetPerInputByte = 256;
inline constexpr uint64_t kBudgetBase = uint64_t(32) << 20;

inline uint64_t default_budget(uint64_t input_length) noexcept {
  return input_length * kBudgetPerInputByte + kBudgetBase;
}

class OutputBudget {
 public:
  explicit OutputBudget(uint64_t bytes) noexcept : limit_(bytes), left_(bytes) {}
  OutputBudget(const OutputBudget&) = delete;
  OutputBudget& operator=(const OutputBudget&) = delete;

  // Whether `bytes` would fit, without taking them.
  bool covers(uint64_t bytes) const noexcept { return bytes <= left_; }
  // Takes `bytes`. False when fewer are left: nothing is taken, the first
  // such request is remembered, and every later one is refused too.
  bool take(uint64_t bytes) noexcept {
    if (bytes <= left_) [[likely]] {
      left_ -= bytes;
      return true;
    }
    if (asked_ == 0) asked_ = bytes;
    left_ = 0;
    return false;
  }

  uint64_t limit() const noexcept { return limit_; }
  // The bytes of the first request refused (0: none was).
  uint64_t asked() const noexcept { return asked_; }

 private:
  uint64_t limit_;
  uint64_t left_;
  uint64_t asked_ = 0;
};

}  // namespace vorn::arrow
