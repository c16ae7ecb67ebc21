#include "arrow/conform.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/format.h"
#include "foundation/owned.h"

namespace vorn::arrow {

namespace {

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

// Reads the digits at `at` (at most a few: larger numbers are no type's),
// moving past them. False when there are none.
bool read_number(const char*& at, unsigned& out) noexcept {
  if (*at < '0' || *at > '9') return false;
  out = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (out > 10000) return false;
    out = out * 10 + unsigned(*at - '0');
  }
  return true;
}

Target parse(const ArrowSchema& field) {
  Target t;
  const char* f = field.format;
  if (f == nullptr) return t;
  if (field.dictionary != nullptr) {
    const ArrowSchema& entries = *field.dictionary;
    if (std::strcmp(f, "i") == 0 && entries.format != nullptr &&
        std::strcmp(entries.format, "u") == 0 && entries.dictionary == nullptr) {
      t.kind = Kind::dictionary;
    }
    return t;
  }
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
  if (f[0] == 't' && f[1] == 's' && f[2] != '\0' && std::strchr("smun", f[2]) && f[3] == ':') {
    t.kind = Kind::timestamp;
  }
  // "d:precision,scale" with an optional ",128" (the bit width).
  unsigned precision = 0, scale = 0, bits = 128;
  const char* at = f + 2;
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

// Magnitudes of decimal128 values.
struct U128 {
  uint64_t hi = 0, lo = 0;
  bool operator<(const U128& o) const noexcept { return hi != o.hi ? hi < o.hi : lo < o.lo; }
  // Times ten; the caller keeps the value below 10^38, far below 2^128.
  U128 times_ten() const noexcept {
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
    powers.at[0] = {0, 1};
    for (unsigned i = 1; i <= kMaxPrecision; ++i) powers.at[i] = powers.at[i - 1].times_ten();
    return powers;
  }();
  return table.at[n];
}

constexpr int64_t kIntPowersOfTen[kMaxDecimalScale + 1] = {1,     10,     100,    1000,
                                                           10000, 100000, 1000000};

// One cell of a numeric column: an int, a decimal (mantissa / 10^scale) or a
// double.
struct Number {
  bool real = false;
  int64_t mantissa = 0;
  unsigned scale = 0;
  double value = 0;
};

// m / 10^scale rounded to the nearest double, as a decode without a schema
// makes it; the Python int division where the mantissa is not exact in a
// double. False with the exception pending.
bool quotient(int64_t mantissa, unsigned scale, double& out) {
  static constexpr double kPowers[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 100000.0, 1000000.0};
  uint64_t magnitude = mantissa < 0 ? 0 - uint64_t(mantissa) : uint64_t(mantissa);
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
  return !(out == -1.0 && PyErr_Occurred());
}

// The int a number is, when it is one: integral floats and decimals too.
bool integral(const Number& n, int64_t& out, bool& beyond_int64) noexcept {
  beyond_int64 = false;
  if (n.real) {
    if (!std::isfinite(n.value) || std::trunc(n.value) != n.value) return false;
    if (n.value >= -9223372036854775808.0 && n.value < 9223372036854775808.0) {
      out = int64_t(n.value);
      return true;
    }
    beyond_int64 = true;  // only a uint64 may hold it
    return n.value > 0 && n.value < 18446744073709551616.0;
  }
  int64_t divisor = kIntPowersOfTen[n.scale];
  if (n.mantissa % divisor != 0) return false;
  out = n.mantissa / divisor;
  return true;
}

// The target's bits of an integer (little-endian, in the low `width` bytes),
// when the number is an int in the target's range.
bool integer_bits(const Number& n, const Target& t, uint64_t& bits) noexcept {
  int64_t v = 0;
  bool beyond = false;
  if (!integral(n, v, beyond)) return false;
  if (beyond) {
    if (t.is_signed || t.width != 8) return false;
    bits = uint64_t(n.value);
    return true;
  }
  if (t.is_signed) {
    if (t.width < 8) {
      int64_t limit = int64_t(1) << (8 * t.width - 1);
      if (v < -limit || v >= limit) return false;
    }
  } else if (v < 0 || (t.width < 8 && uint64_t(v) >= (uint64_t(1) << (8 * t.width)))) {
    return false;
  }
  bits = uint64_t(v);
  return true;
}

// A float64 of the number: ints only where exact (as pyarrow's safe cast),
// decimals rounded as a decode makes them. False (no exception) when it does
// not fit; false with an exception pending when Python failed.
bool real_of(const Number& n, double& out) {
  if (n.real) {
    out = n.value;
    return true;
  }
  if (n.scale != 0) return quotient(n.mantissa, n.scale, out);
  out = double(n.mantissa);
  return out != 9223372036854775808.0 && int64_t(out) == n.mantissa;
}

// The decimal128 of an int or a decimal at the target's scale, when it needs
// no rounding and has at most the target's precision digits.
bool decimal_words(const Number& n, const Target& t, uint64_t words[2]) noexcept {
  if (n.real) return false;
  int64_t m = n.mantissa;
  unsigned scale = n.scale;
  while (scale > t.scale) {
    if (m % 10 != 0) return false;
    m /= 10;
    --scale;
  }
  U128 magnitude{0, m < 0 ? 0 - uint64_t(m) : uint64_t(m)};
  const U128& limit = power_of_ten(t.precision);
  if (!(magnitude < limit)) return false;
  for (; scale < t.scale; ++scale) {
    magnitude = magnitude.times_ten();
    if (!(magnitude < limit)) return false;
  }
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
    std::snprintf(text, sizeof text, "%.17g", n.value);
    return text;
  }
  std::string digits = std::to_string(n.mantissa);
  if (n.scale == 0) return digits;
  bool negative = n.mantissa < 0;
  std::string body = negative ? digits.substr(1) : digits;
  if (body.size() <= n.scale) body.insert(0, n.scale + 1 - body.size(), '0');
  body.insert(body.size() - n.scale, ".");
  return (negative ? "-" : "") + body;
}

bool is_valid(const Column& column, size_t row) noexcept {
  return column.validity.size() == 0 || get_bit(column.validity.data(), row);
}

const char* format_of(const ArrowSchema& field) noexcept {
  return field.format != nullptr ? field.format : "";
}

std::string_view name_of(const Column& column) noexcept {
  if (column.name.size() == 0) return {};
  return {reinterpret_cast<const char*>(column.name.data()), column.name.size() - 1};
}

class Conformer {
 public:
  Conformer(Shared& shared, bool floats) noexcept : shared_(shared), floats_(floats) {}

  // Each child of `parent` (a Struct) that `fields` names conforms to its
  // field; the others keep their types. False: refused or failed.
  bool members(Column& parent, const ArrowSchema& schema, const ColumnPath& path) {
    Column** children = reinterpret_cast<Column**>(parent.children.data());
    for (int64_t f = 0; f < schema.n_children; ++f) {
      const ArrowSchema& field = *schema.children[f];
      std::string_view wanted = field.name != nullptr ? field.name : "";
      bool found = false;
      for (size_t i = 0; i < parent.child_count() && !found; ++i)
        found = name_of(*children[i]) == wanted;
      if (!found) {
        ColumnPath at{&path, wanted.data(), wanted.size()};
        return refuse_values("column '" + at.spelled() + "' of the schema (Arrow type '" +
                             format_of(field) + "') is not in the table");
      }
    }
    for (size_t i = 0; i < parent.child_count(); ++i) {
      std::string_view name = name_of(*children[i]);
      ColumnPath at{&path, name.data(), name.size()};
      const ArrowSchema* field = nullptr;
      for (int64_t f = 0; f < schema.n_children && field == nullptr; ++f) {
        const char* text = schema.children[f]->name;
        if (name == std::string_view(text != nullptr ? text : "")) field = schema.children[f];
      }
      if (!(field != nullptr ? conform(children[i], *field, at) : keep(*children[i], at))) {
        return false;
      }
    }
    return true;
  }

 private:
  // A column the schema leaves as it is: only decimals that a decode without
  // a schema makes floats become floats.
  bool keep(Column& column, const ColumnPath& path) {
    if (column.type == Type::Decimal128 && floats_) return numbers(column, float64(), path);
    if (column.type == Type::Struct) {
      for (size_t i = 0; i < column.child_count(); ++i) {
        Column& child = *column.child(i);
        std::string_view name = name_of(child);
        ColumnPath at{&path, name.data(), name.size()};
        if (!keep(child, at)) return false;
      }
    }
    if (column.type == Type::List) return keep(*column.child(0), path);
    return true;
  }

  static const ArrowSchema& float64() noexcept {
    static const ArrowSchema field = [] {
      ArrowSchema made{};
      made.format = "g";
      return made;
    }();
    return field;
  }

  bool conform(Column*& slot, const ArrowSchema& field, const ColumnPath& path) {
    Target t = parse(field);
    Column& column = *slot;
    if (t.kind == Kind::other) return refuse_types(path, field, "is not a type loads_arrow builds");
    if (t.kind == Kind::list && field.n_children != 1) {
      return refuse_types(path, field, "has no item type");
    }
    if (std::strlen(field.format) >= sizeof column.format) {
      return refuse_types(path, field, "is not a type loads_arrow builds (its name is too long)");
    }
    if (column.type == Type::Null) return all_null(slot, field, t, path);
    switch (t.kind) {
      case Kind::null:
        if (column.null_count != column.length) {
          size_t row = 0;
          while (!is_valid(column, row)) ++row;
          return refuse_value(path, field, row, "a value");
        }
        return all_null(slot, field, t, path);
      case Kind::boolean:
        return column.type == Type::Bool || mismatch(column, field, path);
      case Kind::integer:
      case Kind::float32:
      case Kind::float64:
      case Kind::decimal:
      case Kind::timestamp:
        // Decimals come from ints and decimal columns, which are exact;
        // floats would have to be rounded.
        if ((column.type != Type::Int64 && column.type != Type::Float64 &&
             column.type != Type::Decimal128) ||
            (column.type == Type::Float64 && t.kind == Kind::decimal)) {
          return mismatch(column, field, path);
        }
        return numbers(column, field, path);
      case Kind::utf8:
      case Kind::large_utf8:
        if (column.type == Type::Utf8) return t.kind == Kind::utf8 || widen(column, path);
        if (column.type == Type::Dictionary)
          return expand(column, t.kind == Kind::large_utf8, path);
        return mismatch(column, field, path);
      case Kind::dictionary:
        if (column.type == Type::Dictionary) return true;
        if (column.type == Type::Utf8) return encode(column, path);
        return mismatch(column, field, path);
      case Kind::structure:
        if (column.type != Type::Struct) return mismatch(column, field, path);
        return members(column, field, path);
      case Kind::list:
        if (column.type != Type::List) return mismatch(column, field, path);
        return conform(reinterpret_cast<Column**>(column.children.data())[0], *field.children[0],
                       path);
      case Kind::other:
        break;
    }
    return true;
  }

  // Numbers to the target's numbers, each value checked.
  bool numbers(Column& column, const ArrowSchema& field, const ColumnPath& path) {
    Target t = parse(field);
    std::snprintf(column.format, sizeof column.format, "%s", field.format);
    bool same =
        (column.type == Type::Int64 &&
         ((t.kind == Kind::integer && t.width == 8 && t.is_signed) || t.kind == Kind::timestamp)) ||
        (column.type == Type::Float64 && t.kind == Kind::float64);
    if (same) return true;
    size_t rows = size_t(column.length);
    RawBuffer made(&shared_.budget);
    if (!made.resize(rows * t.width)) return unmade(path);
    // The common narrowings in a loop of their own; the rest, and the row
    // that does not fit, through the general one.
    size_t row = 0;
    if (column.type == Type::Int64 && t.kind == Kind::integer) {
      switch (int(t.width) * (t.is_signed ? 1 : -1)) {
        case 1:
          row = narrow<int8_t>(column, made);
          break;
        case 2:
          row = narrow<int16_t>(column, made);
          break;
        case 4:
          row = narrow<int32_t>(column, made);
          break;
        case -1:
          row = narrow<uint8_t>(column, made);
          break;
        case -2:
          row = narrow<uint16_t>(column, made);
          break;
        case -4:
          row = narrow<uint32_t>(column, made);
          break;
        case -8:
          row = narrow<uint64_t>(column, made);
          break;
        default:
          break;
      }
    } else if (column.type == Type::Float64 && t.kind == Kind::float32) {
      row = narrow_floats(column, made);
    }
    for (; row < rows; ++row) {
      if (!is_valid(column, row)) continue;
      Number n;
      if (column.type == Type::Float64) {
        n.real = true;
        n.value = column.values.as<double>()[row];
      } else {
        n.mantissa = column.values.as<int64_t>()[column.type == Type::Decimal128 ? 2 * row : row];
        n.scale = column.type == Type::Decimal128 ? column.scale : 0;
      }
      uint8_t* out = made.data() + row * t.width;
      bool fits = false;
      if (t.kind == Kind::integer || t.kind == Kind::timestamp) {
        uint64_t bits = 0;
        fits = integer_bits(n, t, bits);
        if (fits) std::memcpy(out, &bits, t.width);
      } else if (t.kind == Kind::decimal) {
        uint64_t words[2];
        fits = decimal_words(n, t, words);
        if (fits) std::memcpy(out, words, sizeof words);
      } else {
        double value = 0;
        fits = real_of(n, value);
        if (!fits && PyErr_Occurred()) return false;
        if (fits && t.kind == Kind::float32) {
          // Rounded to the nearest float32, as pyarrow casts; a finite value
          // beyond its range does not fit.
          float narrow = float(value);
          fits = std::isfinite(narrow) || !std::isfinite(value);
          if (fits && !n.real && n.scale == 0) fits = double(narrow) == value;
          std::memcpy(out, &narrow, sizeof narrow);
        } else if (fits) {
          std::memcpy(out, &value, sizeof value);
        }
      }
      if (!fits) return refuse_value(path, field, row, number_text(n));
    }
    column.values.swap(made);
    column.type = t.kind == Kind::decimal ? Type::Decimal128 : Type::Int64;  // the layout
    if (t.kind == Kind::float64) column.type = Type::Float64;
    column.scale = uint8_t(t.scale);
    return true;
  }

  // Ints into `T` up to the first that does not fit (whose row is returned);
  // a null's slot holds 0, which fits every type.
  template <class T>
  static size_t narrow(const Column& column, RawBuffer& made) noexcept {
    const auto* in = reinterpret_cast<const int64_t*>(column.values.data());
    T* out = made.as<T>();
    size_t rows = size_t(column.length);
    for (size_t row = 0; row < rows; ++row) {
      int64_t v = in[row];
      bool fits = std::is_signed_v<T>
                      ? v >= int64_t(std::numeric_limits<T>::min()) &&
                            v <= int64_t(std::numeric_limits<T>::max())
                      : v >= 0 && uint64_t(v) <= uint64_t(std::numeric_limits<T>::max());
      if (!fits) return row;
      out[row] = T(v);
    }
    return rows;
  }

  // Floats rounded to float32 up to the first finite one beyond its range.
  static size_t narrow_floats(const Column& column, RawBuffer& made) noexcept {
    const auto* in = reinterpret_cast<const double*>(column.values.data());
    float* out = made.as<float>();
    size_t rows = size_t(column.length);
    for (size_t row = 0; row < rows; ++row) {
      float narrow = float(in[row]);
      if (!std::isfinite(narrow) && std::isfinite(in[row])) return row;
      out[row] = narrow;
    }
    return rows;
  }

  // A column of nulls as a column of the field's type (nested types too).
  bool all_null(Column*& slot, const ArrowSchema& field, const Target& t, const ColumnPath& path) {
    size_t rows = size_t(slot->length);
    Type layout = Type::Int64;
    size_t values = rows * t.width;
    switch (t.kind) {
      case Kind::null:
        layout = Type::Null;
        values = 0;
        break;
      case Kind::boolean:
        layout = Type::Bool;
        values = bitmap_bytes(rows);
        break;
      case Kind::utf8:
      case Kind::large_utf8:
        layout = Type::Utf8;
        values = (rows + 1) * (t.kind == Kind::utf8 ? 4 : 8);
        break;
      case Kind::dictionary:
        layout = Type::Dictionary;
        values = rows * 4;
        break;
      case Kind::list:
        layout = Type::List;
        values = (rows + 1) * 4;
        break;
      case Kind::structure:
        layout = Type::Struct;
        values = 0;
        break;
      default:
        break;
    }
    ColumnPtr made(Column::make(layout, int64_t(rows), shared_.budget));
    if (!made) return unmade(path);
    std::string_view name = name_of(*slot);
    if (!made->set_name(name.data(), name.size()) || !made->values.resize(values) ||
        (layout != Type::Null && !made->validity.resize(bitmap_bytes(rows)))) {
      return unmade(path);
    }
    std::snprintf(made->format, sizeof made->format, "%s", field.format);
    made->null_count = int64_t(rows);
    made->scale = uint8_t(t.scale);
    if (layout == Type::Dictionary) {
      made->dictionary = Column::make(Type::Utf8, 0, shared_.budget);
      if (made->dictionary == nullptr || !made->dictionary->values.resize(4)) return unmade(path);
    }
    // Children: a list's item of no rows, a struct's members of as many rows.
    int64_t members = layout == Type::List ? 1 : layout == Type::Struct ? field.n_children : 0;
    for (int64_t i = 0; i < members; ++i) {
      const ArrowSchema& member = *field.children[i];
      const char* text = member.name != nullptr ? member.name : "";
      Column* child =
          Column::make(Type::Null, layout == Type::List ? 0 : int64_t(rows), shared_.budget);
      if (child == nullptr || !made->adopt_child(child)) return unmade(path);
      if (!child->set_name(text, std::strlen(text))) return unmade(path);
      child->null_count = child->length;
      ColumnPath at{&path, text, std::strlen(text)};
      Column*& held = reinterpret_cast<Column**>(made->children.data())[i];
      if (!conform(held, member, layout == Type::List ? path : at)) return false;
    }
    Column::destroy(slot);
    slot = made.release();
    return true;
  }

  // utf8 offsets to large_utf8's.
  bool widen(Column& column, const ColumnPath& path) {
    size_t count = size_t(column.length) + 1;
    RawBuffer made(&shared_.budget);
    if (!made.resize(count * 8)) return unmade(path);
    const int32_t* offsets = column.values.as<int32_t>();
    for (size_t i = 0; i < count && column.values.size() != 0; ++i) {
      made.as<int64_t>()[i] = offsets[i];
    }
    column.values.swap(made);
    std::snprintf(column.format, sizeof column.format, "U");
    return true;
  }

  // Dictionary indexes to the texts they name.
  bool expand(Column& column, bool large, const ColumnPath& path) {
    size_t rows = size_t(column.length);
    const Column& entries = *column.dictionary;
    const int32_t* indexes = column.values.as<int32_t>();
    const auto* starts = reinterpret_cast<const int32_t*>(entries.values.data());
    uint64_t total = 0;
    for (size_t row = 0; row < rows; ++row) {
      if (is_valid(column, row)) total += uint64_t(starts[indexes[row] + 1] - starts[indexes[row]]);
    }
    if (!large && total > uint64_t(std::numeric_limits<int32_t>::max())) {
      return refuse_types_text("column '" + path.spelled() +
                               "': more than 2 GiB of text for Arrow type 'u'");
    }
    RawBuffer offsets(&shared_.budget);
    RawBuffer text(&shared_.budget);
    if (!offsets.resize((rows + 1) * (large ? 8 : 4)) || !text.resize(size_t(total))) {
      return unmade(path);
    }
    uint64_t at = 0;
    for (size_t row = 0; row < rows; ++row) {
      if (is_valid(column, row)) {
        int32_t start = starts[indexes[row]];
        size_t length = size_t(starts[indexes[row] + 1] - start);
        if (length != 0) std::memcpy(text.data() + at, entries.data.data() + start, length);
        at += length;
      }
      if (large) {
        offsets.as<int64_t>()[row + 1] = int64_t(at);
      } else {
        offsets.as<int32_t>()[row + 1] = int32_t(at);
      }
    }
    column.values.swap(offsets);
    column.data.swap(text);
    Column::destroy(column.dictionary);
    column.dictionary = nullptr;
    column.type = Type::Utf8;
    std::snprintf(column.format, sizeof column.format, large ? "U" : "u");
    return true;
  }

  // Texts to a dictionary of the distinct ones, first met first.
  bool encode(Column& column, const ColumnPath& path) {
    size_t rows = size_t(column.length);
    const int32_t* offsets = column.values.as<int32_t>();
    const char* chars = reinterpret_cast<const char*>(column.data.data());
    auto text_at = [&](size_t row) {
      return std::string_view(chars + offsets[row], size_t(offsets[row + 1] - offsets[row]));
    };
    // Open addressing over a power of two at least twice the rows; a slot
    // holds an entry's first row plus one (0: empty).
    size_t slots = 2;
    while (slots < 2 * rows) slots *= 2;
    RawBuffer table(&shared_.budget);
    RawBuffer indexes(&shared_.budget);
    RawBuffer entry_rows(&shared_.budget);
    if (!table.resize(slots * sizeof(uint32_t)) || !indexes.resize(rows * 4)) return unmade(path);
    uint32_t* slot_of = table.as<uint32_t>();
    uint64_t total = 0;
    int32_t entries = 0;
    for (size_t row = 0; row < rows; ++row) {
      if (!is_valid(column, row)) continue;
      std::string_view text = text_at(row);
      size_t at = std::hash<std::string_view>{}(text) & (slots - 1);
      while (slot_of[at] != 0) {
        uint32_t first = slot_of[at] - 1;
        if (text_at(first) == text) break;
        at = (at + 1) & (slots - 1);
      }
      if (slot_of[at] == 0) {
        uint32_t first = uint32_t(row);
        slot_of[at] = first + 1;
        if (!entry_rows.append(&first, sizeof first)) return unmade(path);
        total += text.size();
        ++entries;
      }
      // The entry's index: its first row's, recorded when it was met.
      uint32_t first = slot_of[at] - 1;
      indexes.as<int32_t>()[row] = first == row ? entries - 1 : indexes.as<int32_t>()[first];
    }
    ColumnPtr dictionary(Column::make(Type::Utf8, entries, shared_.budget));
    if (!dictionary || !dictionary->values.resize(size_t(entries + 1) * 4) ||
        !dictionary->data.resize(size_t(total))) {
      return unmade(path);
    }
    size_t at = 0;
    for (int32_t e = 0; e < entries; ++e) {
      std::string_view text = text_at(entry_rows.as<uint32_t>()[e]);
      if (!text.empty()) std::memcpy(dictionary->data.data() + at, text.data(), text.size());
      at += text.size();
      dictionary->values.as<int32_t>()[e + 1] = int32_t(at);
    }
    column.values.swap(indexes);
    RawBuffer none(nullptr);
    column.data.swap(none);
    column.dictionary = dictionary.release();
    column.type = Type::Dictionary;
    std::snprintf(column.format, sizeof column.format, "i");
    return true;
  }

  bool mismatch(const Column& column, const ArrowSchema& field, const ColumnPath& path) {
    return refuse_types(path, field,
                        "cannot hold a column of Arrow type '" + std::string(column.format) + "'");
  }
  bool refuse_types(const ColumnPath& path, const ArrowSchema& field, const std::string& why) {
    return refuse_types_text("column '" + path.spelled() + "': Arrow type '" + format_of(field) +
                             "' " + why);
  }
  bool refuse_types_text(std::string text) {
    refuse(shared_, std::move(text));
    return false;
  }
  bool refuse_value(const ColumnPath& path, const ArrowSchema& field, size_t row,
                    const std::string& value) {
    return refuse_values("column '" + path.spelled() + "': " + value + " in row " +
                         std::to_string(row) + " does not fit Arrow type '" + format_of(field) +
                         "'");
  }
  bool refuse_values(std::string text) {
    if (shared_.refused == Refusal::none) {
      shared_.refused = Refusal::values;
      shared_.refusal = std::move(text);
    }
    return false;
  }
  bool unmade(const ColumnPath& path) {
    if (!PyErr_Occurred()) refuse_budget(shared_, path);
    return false;
  }

  Shared& shared_;
  bool floats_;
};

}  // namespace

bool conform_table(Column& table, const ArrowSchema& schema, bool floats, Shared& shared) {
  ColumnPath path;
  return Conformer(shared, floats).members(table, schema, path);
}

}  // namespace vorn::arrow
