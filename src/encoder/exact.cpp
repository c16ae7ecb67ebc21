#include "encoder/exact.h"

#include "foundation/compiler.h"
#include "foundation/format.h"

namespace vorn {

// Flattened: the string table's lookup is inlined into this one frame, the
// path of every new string of a compact document, which saves a call and
// its saved registers per string. Its cold paths (growing the table, a block
// of entries, a kept block) are marked to stay calls.
VORN_FLATTEN Outcome new_text_entry(Texts& texts, StringTable& strings, PyObject* s, bool is_key,
                                    uint32_t& id) noexcept {
  Py_ssize_t length = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &length);
  if (utf8 == nullptr) {
    // A lone surrogate (the two passes name it) or no memory for the UTF-8
    // form (the two passes meet that again).
    PyErr_Clear();
    return Outcome::declined;
  }
  if (uint64_t(length) > kMaxLength) return Outcome::declined;
  int64_t entry = texts.enter(s, utf8, size_t(length), is_key);
  if (entry < 0) return Outcome::failed;
  if (size_t(entry) == strings.known.size() && !strings.known.push(-1)) return Outcome::failed;
  id = uint32_t(entry);
  return Outcome::written;
}

}  // namespace vorn
