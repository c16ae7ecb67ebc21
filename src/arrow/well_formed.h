// Arrays handed to vorn.dumps are checked before a cell is read: both ways
// of writing a table read offsets, views and dictionary indexes as they
// stand, so an array that names bytes or items it does not hold is refused
// here rather than read out of bounds.
#pragma once

#include "arrow/abi.h"

namespace vorn::arrow {

// What is wrong with the cells [start, start + count) of `array` (logical
// indexes, its offset not yet added), read as `schema`, of a type the rows
// path reads; null when nothing is. The C data interface carries no buffer
// sizes but a view's data buffers': offsets are checked to rise from zero
// and a list's to stay within its child; a string's data buffer is taken to
// hold what its last offset names, as the producer promised.
const char* malformed(const ArrowSchema& schema, const ArrowArray& array, int64_t start,
                      int64_t count) noexcept;

}  // namespace vorn::arrow
