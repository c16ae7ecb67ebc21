/*
 * Builds, owns and frees Column nodes in raw memory. make charges the budget for the node itself,
 * allocates it, and constructs it in place; the constructor gives the same budget to every buffer.
 * destroy runs the destructor, which frees children and the dictionary recursively, and then
 * releases the memory. seal walks the same tree to detach each buffer from the budget.
 */
#include "arrow/column.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "arrow/raw_memory.h"

namespace vorn::arrow {

namespace {

// The Arrow format string that the constructor copies into `format`; a decimal starts at precision
// 38, scale 0.
const char* format_of(Type type) noexcept {
  switch (type) {
    case Type::Null:
      return "n";
    case Type::Bool:
      return "b";
    case Type::Int64:
      return "l";
    case Type::Float64:
      return "g";
    case Type::Decimal128:
      return "d:38,0";
    case Type::Utf8:
      return "u";
    case Type::Dictionary:
      return "i";  // int32 indexes; the entries are Utf8
    case Type::List:
      return "+l";
    case Type::Struct:
      return "+s";
  }
  return "n";
}

}  // namespace

Column::Column(Type t, int64_t n, OutputBudget* budget) noexcept
    : type(t),
      length(n),
      name(budget),
      validity(budget),
      values(budget),
      data(budget),
      children(budget) {
  // snprintf keeps the copy within the 48 bytes of `format` and always terminates it.
  std::snprintf(format, sizeof format, "%s", format_of(t));
}

Column::~Column() {
  for (size_t i = 0; i < child_count(); ++i) destroy(child(i));
  destroy(dictionary);
}

Column* Column::make(Type type, int64_t length, OutputBudget& budget) noexcept {
  // A budget refusal returns null with no exception set; only a failed allocation sets
  // MemoryError.
  if (!budget.take(sizeof(Column))) return nullptr;
  void* memory = raw_malloc(sizeof(Column));
  if (memory == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  return new (memory) Column(type, length, &budget);
}

void Column::destroy(Column* column) noexcept {
  if (column == nullptr) return;
  column->~Column();
  raw_free(column);
}

bool Column::adopt_child(Column* column) noexcept {
  // The pointer's own bytes are appended, so `child(i)` reads them back as `Column*`; on failure
  // the column is freed, so the caller never holds it.
  if (!children.append(&column, sizeof column)) {
    destroy(column);
    return false;
  }
  return true;
}

bool Column::set_name(const char* text, size_t size) noexcept {
  // Sized once: appending the NUL would double a long name's buffer.
  if (!name.resize(0) || !name.resize(size + 1)) return false;
  if (size != 0) std::memcpy(name.data(), text, size);
  return true;
}

void Column::seal() noexcept {
  for (RawBuffer* buffer : {&name, &validity, &values, &data, &children}) buffer->seal();
  for (size_t i = 0; i < child_count(); ++i) child(i)->seal();
  if (dictionary != nullptr) dictionary->seal();
}

// Validity counts as a buffer: Struct has only validity, Utf8 has validity, offsets and text, and
// the rest have validity and values.
int64_t Column::buffer_count() const noexcept {
  switch (type) {
    case Type::Null:
      return 0;
    case Type::Struct:
      return 1;
    case Type::Utf8:
      return 3;
    default:
      return 2;
  }
}

}  // namespace vorn::arrow
