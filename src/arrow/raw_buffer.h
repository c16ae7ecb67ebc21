// Byte buffers of exported columns, in raw memory (raw_memory.h). Exhaustion
// is MemoryError, set while the interpreter lock is held (buffers are only
// made then). A buffer made during a decode takes every byte of capacity it
// grows by from that decode's output budget first.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "arrow/budget.h"
#include "arrow/raw_memory.h"
#include "foundation/compiler.h"

namespace vorn::arrow {

class RawBuffer {
 public:
  explicit RawBuffer(OutputBudget* budget) noexcept : budget_(budget) {}
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  ~RawBuffer() {
    raw_free(data_);
    note_buffer_bytes(-int64_t(capacity_));
  }

  // Sets the size to `size` bytes, new bytes zeroed. False with MemoryError
  // pending (the interpreter lock is held whenever buffers are made), or with
  // no exception when the budget cannot pay for the growth.
  bool resize(size_t size) noexcept {
    if (size > capacity_ && !grow(size)) return false;
    if (size > size_) std::memset(data_ + size_, 0, size - size_);
    size_ = size;
    return true;
  }
  // The same without zeroing the new bytes, for a buffer whose every byte is
  // written before the column is finished (or dropped, on a failure).
  bool resize_for_overwrite(size_t size) noexcept {
    if (size > capacity_ && !grow(size)) return false;
    size_ = size;
    return true;
  }
  // Appends `length` bytes. False as for `resize`. Inline up to the growth:
  // text columns append once a cell.
  bool append(const void* bytes, size_t length) noexcept {
    if (length > capacity_ - size_ && !grow(size_ + length)) return false;
    if (length != 0) std::memcpy(data_ + size_, bytes, length);
    size_ += length;
    return true;
  }

  uint8_t* data() noexcept { return data_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  template <class T>
  T* as() noexcept {
    return reinterpret_cast<T*>(data_);
  }
  // Exchanges the contents (not the budgets) of two buffers.
  void swap(RawBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  // A finished buffer charges nothing more (its decode and budget are gone).
  void seal() noexcept { budget_ = nullptr; }

 private:
  // Capacity for `size` bytes (more than it has): exact for a first size
  // (fixed-width columns are sized once), doubling for appends (text) as far
  // as the budget allows. False as for `resize`.
  VORN_NOINLINE bool grow(size_t size) noexcept {
    size_t capacity = capacity_ != 0 && capacity_ <= PY_SSIZE_T_MAX / 2 ? capacity_ * 2 : 0;
    if (capacity < size || (budget_ != nullptr && !budget_->covers(capacity - capacity_))) {
      capacity = size;
    }
    if (budget_ != nullptr && !budget_->take(capacity - capacity_)) return false;
    void* grown = raw_realloc(data_, capacity);
    if (grown == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    note_buffer_bytes(int64_t(capacity) - int64_t(capacity_));
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = capacity;
    return true;
  }

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  OutputBudget* budget_;  // null: not charged
};

inline void set_bit(uint8_t* bits, size_t i) noexcept { bits[i >> 3] |= uint8_t(1u << (i & 7)); }
inline bool get_bit(const uint8_t* bits, size_t i) noexcept {
  return (bits[i >> 3] >> (i & 7)) & 1;
}
inline size_t bitmap_bytes(size_t count) noexcept { return count / 8 + (count % 8 != 0); }

}  // namespace vorn::arrow
