// Reading exact values into nodes, for the compact one pass and what it
// writes from them: these borrow what they read, since nothing they do runs
// Python code (the collector is paused: see CollectorPause).
#pragma once

#include <Python.h>

#include <cmath>
#include <cstdint>

#include "encoder/classify.h"
#include "encoder/column_kind.h"
#include "encoder/outcome.h"
#include "encoder/snapshot.h"
#include "encoder/texts.h"
#include "foundation/compiler.h"

namespace vorn {

// text_entry() for a string that `texts` does not know as this object.
Outcome new_text_entry(Texts& texts, StringTable& strings, PyObject* s, bool is_key,
                       uint32_t& id) noexcept;

// The entry `id` of `s` (an exact str, borrowed), entered in `texts` and,
// when new, in `strings` as not yet written. Declined when it has no UTF-8
// form or is too long (the two passes name it, nothing is pending): the
// whole value is then refused, and nothing of it is worth reading on. Inline
// up to the call: a string met before as this very object (most keys) costs
// no call, nor the saved registers of the lookup's frame.
inline Outcome text_entry(Texts& texts, StringTable& strings, PyObject* s, bool is_key,
                          uint32_t& id) noexcept {
  int64_t seen = texts.seen(s);
  if (seen < 0) return new_text_entry(texts, strings, s, is_key, id);
  id = uint32_t(seen);
  return Outcome::written;
}

// `item` (borrowed, of the exact scalar `kind`) as a node. Declined for a
// kind that is not one, an int beyond 64 bits, a float that is not finite
// or a str that text_entry() declines: the two passes refuse these or hand
// them to `default`, and the one pass reads no further.
VORN_ALWAYS_INLINE Outcome read_scalar(Kind kind, PyObject* item, Texts& texts,
                                       StringTable& strings, Node& node) noexcept {
  switch (kind) {
    case Kind::str: {
      uint32_t id;
      Outcome got = text_entry(texts, strings, item, false, id);
      node = Node{{.text = id}, NodeKind::str};
      return got;
    }
    case Kind::int_: {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
      node = Node{{.i = v}, NodeKind::int_};
      return overflow == 0 ? Outcome::written : Outcome::declined;
    }
    case Kind::float_: {
      double f = PyFloat_AsDouble(item);
      node = Node{{.f = f}, NodeKind::float_};
      return std::isfinite(f) ? Outcome::written : Outcome::declined;
    }
    case Kind::none:
      node = Node{{.i = 0}, NodeKind::none};
      return Outcome::written;
    case Kind::true_:
      node = Node{{.i = 0}, NodeKind::true_};
      return Outcome::written;
    case Kind::false_:
      node = Node{{.i = 0}, NodeKind::false_};
      return Outcome::written;
    default:
      return Outcome::declined;
  }
}

}  // namespace vorn
