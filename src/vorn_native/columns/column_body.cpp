// The column body's instantiations for the decoder's own slots, and the exact
// decimal quotient that every target shares.
#include "vorn_native/columns/column_body.h"

namespace vorn {

namespace {

// Integer powers of ten indexed by scale, so the denominator is an exact Python int; the caller
// keeps scale within kMaxDecimalScale.
constexpr long long kIntPowersOfTen[kMaxDecimalScale + 1] = {1,     10,     100,    1000,
                                                             10000, 100000, 1000000};

}  // namespace

// Both operands are exact Python ints, so true division rounds only once, to the nearest double,
// rather than first rounding a mantissa beyond 2^53 to a double.
bool exact_decimal_quotient(DecodeContext& c, int64_t mantissa, unsigned scale, double& quotient) {
  Owned numerator = Owned::steal(PyLong_FromLongLong(static_cast<long long>(mantissa)));
  if (!numerator) return c.python_failed();
  Owned denominator = Owned::steal(PyLong_FromLongLong(kIntPowersOfTen[scale]));
  if (!denominator) return c.python_failed();
  Owned exact = Owned::steal(PyNumber_TrueDivide(numerator.get(), denominator.get()));
  if (!exact) return c.python_failed();
  quotient = PyFloat_AsDouble(exact.get());
  // -1.0 is also a real quotient (mantissa -10, scale 1), so only a pending Python error marks
  // failure.
  if (quotient == -1.0 && PyErr_Occurred()) return c.python_failed();
  return true;
}

// Explicit instantiations for the decoder's own four slot types, emitted here so other files can
// call read_column_body with them.
template bool read_column_body(DecodeContext&, size_t, int, ListSlots&);
template bool read_column_body(DecodeContext&, size_t, int, AppendSlots&);
template bool read_column_body(DecodeContext&, size_t, int, RowSlots&);
template bool read_column_body(DecodeContext&, size_t, int, BufferSlots&);

}  // namespace vorn
