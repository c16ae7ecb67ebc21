// What every writer and walk of the encoder answers: written, not here, or
// failed. "Not here" leaves nothing pending and the caller's choice open: a
// scalar that is not one, a list that is not a table, a value the one pass
// leaves to the two passes. A failure is recorded where it happened (the
// exception is pending) and is only passed up.
#pragma once

#include <cstdint>

namespace vorn {

enum class Outcome : uint8_t {
  written,
  declined,  // not here: nothing pending; another form or path writes it
  failed,    // the exception is pending (MemoryError, in the one pass)
};

// A bool of the buffers' kind (false with MemoryError pending) as an outcome.
constexpr Outcome written_if(bool ok) noexcept { return ok ? Outcome::written : Outcome::failed; }

}  // namespace vorn
