/*
 * Reads an Arrow C schema field's format string into a Target (kind, width, sign, and decimal
 * precision and scale), and converts one Number cell to such a target without loss. Integers are
 * range-checked against the width, a float64 is given only where it is exact or where a decode
 * without a schema would round it the same way, and decimal128 words are rescaled without
 * rounding. Decimal limits come from a table of 128-bit powers of ten built once on first use, and
 * number_text renders a cell for refusal messages.
 */
#include "arrow/pinned.h"

#include <Python.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/format.h"
#include "foundation/owned.h"

namespace vorn::arrow {

namespace {

// Reads the digits at `at` (at most a few: larger numbers are no type's),
// moving past them. False when there are none.
bool read_number(const char*& at, unsigned& out) noexcept {
  // The loop stops once the value passes 10000, well before out * 10 could wrap: "38" gives 38,
  // while "999999" fails at its sixth digit.
  if (*at < '0' || *at > '9') return false;
  out = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (out > 10000) return false;
    out = out * 10 + unsigned(*at - '0');
  }
  return true;
}

}  // namespace

Target parse(const ArrowSchema& field) {
  Target t;
  const char* f = field.format;
  if (f == nullptr) return t;
  // A dictionary is built only as int32 indices over utf8 entries with no dictionary of their own;
  // any other dictionary stays other.
  if (field.dictionary != nullptr) {
    const ArrowSchema& entries = *field.dictionary;
    if (std::strcmp(f, "i") == 0 && entries.format != nullptr &&
        std::strcmp(entries.format, "u") == 0 && entries.dictionary == nullptr) {
      t.kind = Kind::dictionary;
    }
    return t;
  }
  // The place in kInts gives both traits: i % 4 picks widths 1, 2, 4 and 8, and the first four
  // letters are signed, so 'I' at 6 is a 4-byte unsigned int.
  static constexpr char kInts[] = "csilCSIL";
  if (f[0] != '\0' && f[1] == '\0') {
    if (const char* at = std::strchr(kInts, f[0])) {
      size_t i = size_t(at - kInts);
      t.kind = Kind::integer;
      t.width = 1u << (i % 4);
      t.is_signed = i < 4;
      return t;
    }
    switch (f[0]) {
      case 'n':
        t.kind = Kind::null;
        break;
      case 'b':
        t.kind = Kind::boolean;
        break;
      case 'f':
        t.kind = Kind::float32;
        t.width = 4;
        break;
      // The default width of 8 already serves float64.
      case 'g':
        t.kind = Kind::float64;
        break;
      case 'u':
        t.kind = Kind::utf8;
        break;
      case 'U':
        t.kind = Kind::large_utf8;
        break;
      default:
        break;
    }
    return t;
  }
  if (std::strcmp(f, "+s") == 0) t.kind = Kind::structure;
  if (std::strcmp(f, "+l") == 0) t.kind = Kind::list;
  // The f[2] test keeps strchr from matching the terminator; whatever follows the colon is not
  // examined.
  if (f[0] == 't' && f[1] == 's' && f[2] != '\0' && std::strchr("smun", f[2]) && f[3] == ':') {
    t.kind = Kind::timestamp;
  }
  // "d:precision,scale" with an optional ",128" (the bit width).
  unsigned precision = 0, scale = 0, bits = 128;
  // Formats that reach this line have at least two characters, so f + 2 stays within the string.
  const char* at = f + 2;
  // "d:10,2" gives precision 10 and scale 2, while "d:10,2,256" and "d:39,0" fail the tests and
  // leave the kind as it was.
  if (f[0] == 'd' && f[1] == ':' && read_number(at, precision) && *at++ == ',' &&
      read_number(at, scale) && (*at == '\0' || (*at++ == ',' && read_number(at, bits))) &&
      *at == '\0' && bits == 128 && precision >= 1 && precision <= 38 && scale <= precision) {
    t.kind = Kind::decimal;
    t.width = 16;
    t.precision = precision;
    t.scale = scale;
  }
  return t;
}

namespace {

// Magnitudes of decimal128 values.
struct U128 {
  uint64_t hi = 0, lo = 0;
  bool operator<(const U128& o) const noexcept { return hi != o.hi ? hi < o.hi : lo < o.lo; }
  // Times ten; the caller keeps the value below 10^38, far below 2^128.
  U128 times_ten() const noexcept {
    // The low word is multiplied in 32-bit halves so that no partial product overflows, and each
    // half's upper bits carry up into the next word.
    uint64_t low = (lo & 0xffffffffu) * 10;
    uint64_t high = (lo >> 32) * 10 + (low >> 32);
    return {hi * 10 + (high >> 32), (high << 32) | (low & 0xffffffffu)};
  }
};

constexpr unsigned kMaxPrecision = 38;

const U128& power_of_ten(unsigned n) noexcept {
  static const auto table = [] {
    struct Table {
      U128 at[kMaxPrecision + 1];
    } powers;
    // Entry n holds 10^n for n up to 38, so power_of_ten(p) is the smallest magnitude with p + 1
    // digits.
    powers.at[0] = {0, 1};
    for (unsigned i = 1; i <= kMaxPrecision; ++i) powers.at[i] = powers.at[i - 1].times_ten();
    return powers;
  }();
  return table.at[n];
}

// Its seven entries cover scales 0 through 6, and kPowers in quotient is indexed the same way.
constexpr int64_t kIntPowersOfTen[kMaxDecimalScale + 1] = {1,     10,     100,    1000,
                                                           10000, 100000, 1000000};

}  // namespace

// The Python int division where the mantissa is not exact in a double.
bool quotient(int64_t mantissa, unsigned scale, double& out) {
  static constexpr double kPowers[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
  uint64_t magnitude = mantissa < 0 ? 0 - uint64_t(mantissa) : uint64_t(mantissa);
  // Every int64 with magnitude up to 2^53 is exact as a double, and so are powers of ten up to
  // 10^6, so one IEEE division already gives the nearest double; larger mantissas use Python's int
  // true division, which rounds the exact quotient once.
  if (magnitude <= (uint64_t(1) << 53)) {
    out = double(mantissa) / kPowers[scale];
    return true;
  }
  Owned numerator = Owned::steal(PyLong_FromLongLong(static_cast<long long>(mantissa)));
  Owned denominator = Owned::steal(PyLong_FromLongLong(kIntPowersOfTen[scale]));
  if (!numerator || !denominator) return false;
  Owned exact = Owned::steal(PyNumber_TrueDivide(numerator.get(), denominator.get()));
  if (!exact) return false;
  out = PyFloat_AsDouble(exact.get());
  // -1.0 can also be a real result, so only a pending exception marks a failure.
  return !(out == -1.0 && PyErr_Occurred());
}

namespace {

// The int a number is, when it is one: integral floats and decimals too.
bool integral(const Number& n, int64_t& out, bool& beyond_int64) noexcept {
  beyond_int64 = false;
  if (n.real) {
    if (!std::isfinite(n.value) || std::trunc(n.value) != n.value) return false;
    // The bounds are -2^63 and 2^63, so every integral double in that range converts to int64
    // exactly.
    if (n.value >= -9223372036854775808.0 && n.value < 9223372036854775808.0) {
      out = int64_t(n.value);
      return true;
    }
    beyond_int64 = true;  // only a uint64 may hold it
    return n.value > 0 && n.value < 18446744073709551616.0;
  }
  // A decimal is an int only when 10^scale divides its mantissa: 1500 at scale 2 gives 15, while
  // 1505 at scale 2 is no int.
  int64_t divisor = kIntPowersOfTen[n.scale];
  if (n.mantissa % divisor != 0) return false;
  out = n.mantissa / divisor;
  return true;
}

}  // namespace

bool integer_bits(const Number& n, const Target& t, uint64_t& bits) noexcept {
  int64_t v = 0;
  bool beyond = false;
  if (!integral(n, v, beyond)) return false;
  // A value past the int64 range fits only an unsigned 8-byte target.
  if (beyond) {
    if (t.is_signed || t.width != 8) return false;
    bits = uint64_t(n.value);
    return true;
  }
  if (t.is_signed) {
    if (t.width < 8) {
      // For width 2 the limit is 32768, so -32768 through 32767 pass; an unsigned width 1 takes 0
      // through 255.
      int64_t limit = int64_t(1) << (8 * t.width - 1);
      if (v < -limit || v >= limit) return false;
    }
  } else if (v < 0 || (t.width < 8 && uint64_t(v) >= (uint64_t(1) << (8 * t.width)))) {
    return false;
  }
  bits = uint64_t(v);
  return true;
}

bool real_of(const Number& n, double& out) {
  if (n.real) {
    out = n.value;
    return true;
  }
  if (n.scale != 0) return quotient(n.mantissa, n.scale, out);
  out = double(n.mantissa);
  // The cast back must give the mantissa again, which fails for ints that a double rounds above
  // 2^53; 2^63 is excluded first because INT64_MAX rounds to it and casting it to int64 is out of
  // range.
  return out != 9223372036854775808.0 && int64_t(out) == n.mantissa;
}

bool decimal_words(const Number& n, const Target& t, uint64_t words[2]) noexcept {
  if (n.real) return false;
  int64_t m = n.mantissa;
  unsigned scale = n.scale;
  // Lowering the scale may only drop trailing zeros: 150 at scale 2 becomes 15 at scale 1, while
  // 155 at scale 2 fails.
  while (scale > t.scale) {
    if (m % 10 != 0) return false;
    m /= 10;
    --scale;
  }
  U128 magnitude{0, m < 0 ? 0 - uint64_t(m) : uint64_t(m)};
  // A value fits precision p when its magnitude is below 10^p; the test after each step keeps
  // every times_ten input below 10^38.
  const U128& limit = power_of_ten(t.precision);
  if (!(magnitude < limit)) return false;
  for (; scale < t.scale; ++scale) {
    magnitude = magnitude.times_ten();
    if (!(magnitude < limit)) return false;
  }
  // The two's complement of the 128-bit magnitude: both words are inverted, one is added to lo,
  // and the carry goes into hi when lo wraps to 0.
  if (m < 0) {
    magnitude.lo = ~magnitude.lo + 1;
    magnitude.hi = ~magnitude.hi + (magnitude.lo == 0 ? 1 : 0);
  }
  words[0] = magnitude.lo;
  words[1] = magnitude.hi;
  return true;
}

std::string number_text(const Number& n) {
  if (n.real) {
    char text[32];
    // Seventeen significant digits are enough for any double to read back as the same value.
    std::snprintf(text, sizeof text, "%.17g", n.value);
    return text;
  }
  std::string digits = std::to_string(n.mantissa);
  if (n.scale == 0) return digits;
  bool negative = n.mantissa < 0;
  std::string body = negative ? digits.substr(1) : digits;
  // Zeros are padded so a digit stands before the point: mantissa -5 at scale 3 gives "0005", then
  // "0.005", then "-0.005".
  if (body.size() <= n.scale) body.insert(0, n.scale + 1 - body.size(), '0');
  body.insert(body.size() - n.scale, ".");
  return (negative ? "-" : "") + body;
}
}  // namespace vorn::arrow
