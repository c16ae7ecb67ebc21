/*
 * Fills a buffer from the operating system's secure source. Each branch loops until the whole size
 * is delivered, since one call may deliver less than asked. Any failure leaves OSError pending.
 */
#include "foundation/entropy.h"

#include <Python.h>

#include <cerrno>
#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX  // MinGW's C++ library defines it already
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>
#elif defined(__APPLE__)
#include <sys/random.h>  // getentropy: macOS 10.12 and later
#elif defined(__linux__)
#include <sys/random.h>  // getrandom: glibc 2.25 and musl 1.1.20 and later
#else
#error "no secure random source is known for this platform (see src/foundation/entropy.cpp)"
#endif

namespace vorn {

bool system_random(void* buffer, size_t size) noexcept {
  auto* out = static_cast<uint8_t*>(buffer);
#if defined(_WIN32)
  while (size > 0) {
    // BCryptGenRandom takes a ULONG length, so a larger size_t request is served in chunks of at
    // most ULONG's maximum.
    ULONG step = size > ULONG(-1) ? ULONG(-1) : ULONG(size);
    NTSTATUS status = BCryptGenRandom(nullptr, out, step, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      PyErr_Format(PyExc_OSError, "BCryptGenRandom failed with status 0x%x", int(status));
      return false;
    }
    out += step;
    size -= step;
  }
#elif defined(__APPLE__)
  while (size > 0) {
    size_t step = size > 256 ? 256 : size;  // getentropy's most per call
    if (getentropy(out, step) != 0) {
      PyErr_SetFromErrno(PyExc_OSError);
      return false;
    }
    out += step;
    size -= step;
  }
#else
  while (size > 0) {
    // getrandom may return fewer bytes than asked, for instance when a signal arrives, so the loop
    // advances by what it got.
    auto got = getrandom(out, size, 0);
    if (got < 0) {
      // An interrupted call delivered nothing and is simply retried.
      if (errno == EINTR) continue;
      PyErr_SetFromErrno(PyExc_OSError);
      return false;
    }
    out += got;
    size -= size_t(got);
  }
#endif
  return true;
}

}  // namespace vorn
