/*
 * Out-of-line readers behind the inline fast paths: the general varint decoder, a two- and
 * three-byte path for number varints that falls back to it, and text that becomes a str.
 */
#include "vorn_native/decoder/primitives.h"

#include "foundation/compiler.h"

namespace vorn {

// Base-128, low bits first: byte k adds its seven low bits at bit 7k, and a byte below 0x80 ends
// it; on failure the position stays at `start`.
bool read_varint_slow(DecodeContext& c, uint64_t& value) {
  const uint8_t* start = c.pos;
  size_t available = c.remaining();
  uint64_t result = 0;
  // Bytes 0 to 8 carry seven bits each; the loop is fully unrolled.
  VORN_UNROLL(9)
  for (unsigned k = 0; k < 9; ++k) {
    if (k >= available) {
      return c.fail("truncated input", start);
    }
    uint8_t byte = start[k];
    result |= uint64_t(byte & 0x7F) << (7 * k);
    if (byte < 0x80) {
      c.pos = start + k + 1;
      value = result;
      return true;
    }
  }
  // The tenth byte can only carry bit 63.
  if (available < 10) {
    return c.fail("truncated input", start);
  }
  // Nine bytes carry 63 bits, so only 0 or 1 may follow.
  if (start[9] > 1) {
    return c.fail("varint overflows 64 bits", start);
  }
  c.pos = start + 10;
  value = result | (uint64_t(start[9]) << 63);
  return true;
}

bool read_number_varint_wide(DecodeContext& c, uint64_t& value) {
  const uint8_t* p = c.pos;
  if (c.end - p >= 3) [[likely]] {
    uint64_t b1 = p[1];
    if (b1 < 0x80) {
      c.pos = p + 2;
      // E.g. 0x96 0x01 gives 0x16 | 1 << 7 = 150.
      value = (p[0] & 0x7F) | b1 << 7;
      return true;
    }
    uint64_t b2 = p[2];
    if (b2 < 0x80) {
      c.pos = p + 3;
      value = (p[0] & 0x7F) | (b1 & 0x7F) << 7 | b2 << 14;
      return true;
    }
  }
  return read_varint_slow(c, value);
}

PyObject* read_text(DecodeContext& c, const uint8_t* start, size_t length) {
  if (size_t(c.end - start) < length) return c.fail("truncated input", start);
  PyObject* text =
      PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(start), Py_ssize_t(length));
  if (text == nullptr) [[unlikely]] {
    // Only bad UTF-8 becomes a decode failure; a MemoryError stays pending.
    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();
      return c.fail("string is not valid UTF-8", start);
    }
    return c.python_failed();
  }
  c.pos = start + length;
  return text;
}

}  // namespace vorn
