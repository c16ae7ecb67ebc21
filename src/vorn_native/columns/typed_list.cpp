/*
 * Reads a TypedList body into a new Python list, either presized to its count or grown one append
 * at a time.
 */
#include "vorn_native/columns/typed_list.h"

#include "foundation/owned.h"
#include "vorn_native/columns/slots.h"
#include "vorn_native/decoder/primitives.h"

namespace vorn {

PyObject* read_typed_list(DecodeContext& c, int depth) {
  uint64_t count;
  if (!read_typed_list_count(c, count)) return nullptr;
  // Presized when the input can pay for the slots (see `claim_slots`).
  int64_t claim = int64_t(count);
  // Without a claim, the list starts empty and grows with each appended item instead of being
  // sized to `count` up front.
  if (!c.claim_slots(claim)) {
    Owned list = Owned::steal(PyList_New(0));
    if (!list) return c.python_failed();
    AppendSlots items{list.get()};
    if (!read_column_body(c, size_t(count), depth + 1, items)) return nullptr;
    return list.release();
  }
  Owned list = Owned::steal(PyList_New(Py_ssize_t(count)));
  if (!list) return c.python_failed();
  // ListSlots place item i at index i of the presized list.
  ListSlots items{list.get()};
  if (!read_column_body(c, size_t(count), depth + 1, items)) return nullptr;
  c.release_slots(claim);
  return list.release();
}

}  // namespace vorn
