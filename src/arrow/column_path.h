// The name path of a column ("outer.inner"), for refusals. Each column links
// to its parent's path and its own name, and the path is spelled out only when
// a refusal names it: a copy per column would cost every nested column the
// names of all the columns above it.
#pragma once

#include <cstddef>
#include <string>

namespace vorn::arrow {

struct ColumnPath {
  const ColumnPath* parent = nullptr;  // null: the table (no name)
  const char* text = nullptr;          // UTF-8, borrowed for as long as the column is read
  size_t length = 0;

  std::string spelled() const {
    size_t size = 0;
    for (const ColumnPath* at = this; at->parent != nullptr; at = at->parent)
      size += at->length + 1;
    std::string out(size == 0 ? 0 : size - 1, '.');
    size_t end = out.size();
    for (const ColumnPath* at = this; at->parent != nullptr; at = at->parent) {
      end -= at->length;
      out.replace(end, at->length, at->text, at->length);
      if (end != 0) --end;
    }
    return out;
  }
};

}  // namespace vorn::arrow
