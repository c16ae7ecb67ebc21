/*
 * Releases the decoder context's objects, records decode failures, and turns a bytes-like object
 * into a decoded value: input that is not bytes is converted first, then its buffer is read from
 * depth 0.
 */
#include "vorn_native/decoder/context.h"

#include "foundation/owned.h"
#include "vorn_native/decoder/values.h"

namespace vorn {

DecodeContext::~DecodeContext() {
  // Slots may still be null, such as an anchor whose value was never read or a string entry
  // without its object, hence the X variant.
  for (size_t i = 0; i < strings.size(); ++i) Py_XDECREF(strings[i].str);
  for (size_t i = 0; i < anchors.size(); ++i) Py_XDECREF(anchors[i]);
  for (size_t i = 0; i < key_cache.size(); ++i) Py_XDECREF(key_cache[i].str);
}

PyObject* DecodeContext::make_entry_str(StringEntry& entry) noexcept {
  entry.str = PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(base + entry.start),
                                          Py_ssize_t(entry.length));
  return entry.str != nullptr ? entry.str : python_failed();
}

Failed DecodeContext::fail_at(uint64_t at, std::initializer_list<std::string_view> parts) noexcept {
  try {
    // The message is rebuilt from its parts. If building it runs out of memory, a Python
    // MemoryError is recorded in place of the decode failure.
    error.message.clear();
    for (std::string_view part : parts) error.message += part;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return python_failed();
  }
  failure = Failure::decode;
  error.offset = at;
  return {};
}

PyObject* decode_document(const uint8_t* input, size_t length) {
  return decode_document_with(input, length, [](DecodeContext& c) { return read_value(c, 0); });
}

PyObject* document_bytes(PyObject* data, Owned& converted) noexcept {
  // Bytes and its subclasses are used as they are. Anything else is converted, and the copy stays
  // alive in `converted` until the caller's decode ends.
  if (PyType_GetFlags(Py_TYPE(data)) & Py_TPFLAGS_BYTES_SUBCLASS) return data;
  converted = Owned::steal(PyBytes_FromObject(data));
  return converted.get();
}

PyObject* decode_object(PyObject* data) {
  Owned converted;
  data = document_bytes(data, converted);
  if (data == nullptr) return nullptr;
  const char* bytes = PyBytes_AsString(data);
  if (bytes == nullptr) return nullptr;
  Py_ssize_t length = PyBytes_Size(data);
  return decode_document(reinterpret_cast<const uint8_t*>(bytes), size_t(length));
}

}  // namespace vorn
