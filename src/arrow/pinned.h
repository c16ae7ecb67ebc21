// The types a schema pins, as read from an Arrow format string, and the
// checked conversions of one numeric cell to them: exact for ints and
// decimals, rounded only where a float64 or float32 asks for it.
#pragma once

#include <cstdint>
#include <string>

#include "arrow/abi.h"

namespace vorn::arrow {

// What a schema field asks for.
enum class Kind : uint8_t {
  null,
  boolean,
  integer,
  float32,
  float64,
  decimal,
  timestamp,
  utf8,
  large_utf8,
  dictionary,
  list,
  structure,
  other
};

struct Target {
  Kind kind = Kind::other;
  unsigned width = 8;  // bytes of an integer, a float, a timestamp or a decimal
  bool is_signed = true;
  unsigned precision = 0;  // decimal
  unsigned scale = 0;      // decimal
};

// The type of a field (its format, and for a dictionary its entries'); other
// for a type not built.
Target parse(const ArrowSchema& field);

// One cell of a numeric column: an int, a decimal (mantissa / 10^scale) or a
// double.
struct Number {
  bool real = false;
  int64_t mantissa = 0;
  unsigned scale = 0;
  double value = 0;
};

// m / 10^scale rounded to the nearest double, as a decode without a schema
// makes it (scale at most 6). False with the exception pending.
bool quotient(int64_t mantissa, unsigned scale, double& out);

// The target's bits of an integer (little-endian, in the low `width` bytes),
// when the number is an int in the target's range.
bool integer_bits(const Number& n, const Target& t, uint64_t& bits) noexcept;

// A float64 of the number: ints only where exact (as pyarrow's safe cast),
// decimals rounded as a decode makes them. False (no exception) when it does
// not fit; false with an exception pending when Python failed.
bool real_of(const Number& n, double& out);

// The decimal128 (two little-endian words) of an int or a decimal at the
// target's scale, when it needs no rounding and has at most the target's
// precision digits.
bool decimal_words(const Number& n, const Target& t, uint64_t words[2]) noexcept;

// The number as the refusal of a value shows it.
std::string number_text(const Number& n);

}  // namespace vorn::arrow
