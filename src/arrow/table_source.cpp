// vorn.dumps of an Arrow table from its buffers: the columns handed to the
// encoder as typed cells, with no Python object per cell. A cell here is the
// value that the table's rows (dicts without their null cells) would hold:
// an int, a finite float, a bool or a str, whose text stays in its buffer.
// A struct of such cells is a record in each row (its null members None), a
// list of them a list (its null items None). Whatever the rows would hold
// otherwise (structs or lists of anything else, a uint64
// beyond int64, a float that is not finite, bytes that are not UTF-8, a dictionary
// of anything but strings) leaves the whole table to its rows: by its type
// before a byte is written, by a value when its column is read, which is
// just before it is written (the arrays stay alive for the call, so a
// column's cells are read again rather than held). The arrays were checked
// as they were read (well_formed.h).
#include "arrow/table_source.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "arrow/cells.h"
#include "arrow/rows.h"
#include "encoder/column_source.h"
#include "foundation/format.h"
#include "vorn_native/decoder/utf8.h"

namespace vorn::arrow {

namespace {

bool bit(const void* bits, int64_t index) {
  return (static_cast<const uint8_t*>(bits)[index >> 3] >> (index & 7)) & 1;
}

bool is_string(const char* f) {
  return ((f[0] == 'u' || f[0] == 'U') && f[1] == '\0') || std::strcmp(f, "vu") == 0;
}

bool is_integer(char f) { return f != '\0' && std::strchr("csilCSIL", f) != nullptr; }

// The text of string cell `j` (physical index) of `array` of format `f`;
// false where its offsets or view do not name bytes of the array.
bool text_at(const char* f, const ArrowArray& array, int64_t j, const char*& data, size_t& size) {
  if (f[0] == 'v') {
    const char* view = static_cast<const char*>(array.buffers[1]) + j * 16;
    int32_t length, buffer, offset;
    std::memcpy(&length, view, 4);
    if (length < 0) return false;
    size = size_t(length);
    if (length <= 12) {
      data = view + 4;
      return true;
    }
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    // The data buffers stand between the views and the buffer of their sizes.
    int64_t buffers = array.n_buffers - 3;
    if (buffer < 0 || buffer >= buffers || offset < 0) return false;
    auto sizes = static_cast<const int64_t*>(array.buffers[array.n_buffers - 1]);
    if (int64_t(offset) + length > sizes[buffer]) return false;
    data = static_cast<const char*>(array.buffers[2 + buffer]) + offset;
    return true;
  }
  int64_t begin = f[0] == 'u' ? at<int32_t>(array, 1, j) : at<int64_t>(array, 1, j);
  int64_t end = f[0] == 'u' ? at<int32_t>(array, 1, j + 1) : at<int64_t>(array, 1, j + 1);
  if (begin < 0 || end < begin) return false;
  data = static_cast<const char*>(array.buffers[2]) + begin;
  size = size_t(end - begin);
  return true;
}

// A column of scalars written from here: ints, floats, bools, strings and
// dictionaries of strings.
bool scalar(const ArrowSchema& schema) {
  const char* f = schema.format;
  if (schema.dictionary != nullptr) {
    return is_integer(f[0]) && f[1] == '\0' && schema.dictionary->dictionary == nullptr &&
           is_string(schema.dictionary->format);
  }
  return (is_integer(f[0]) && f[1] == '\0') || is_string(f) || std::strcmp(f, "b") == 0 ||
         std::strcmp(f, "f") == 0 || std::strcmp(f, "g") == 0 || std::strcmp(f, "n") == 0;
}

bool is_list(const ArrowSchema& schema) {
  return schema.dictionary == nullptr && schema.n_children == 1 &&
         (std::strcmp(schema.format, "+l") == 0 || std::strcmp(schema.format, "+L") == 0);
}

bool is_struct(const ArrowSchema& schema) {
  return schema.dictionary == nullptr && std::strcmp(schema.format, "+s") == 0;
}

// A column written from here: scalars, lists of them, or structs of those
// and such lists (with members: a record without keys would be written as
// a value, from its dict).
bool written_here(const ArrowSchema& schema) {
  if (is_list(schema)) return scalar(*schema.children[0]);
  if (!is_struct(schema)) return scalar(schema);
  if (schema.n_children == 0) return false;
  for (int64_t m = 0; m < schema.n_children; ++m) {
    const ArrowSchema& member = *schema.children[m];
    if (!scalar(member) && !(is_list(member) && scalar(*member.children[0]))) return false;
  }
  return true;
}

class ArrowColumns final : public ColumnSource {
 public:
  explicit ArrowColumns(const Batches& batches) noexcept : batches_(batches) {
    for (size_t b = 0; b < batches.size(); ++b) rows_ += size_t(batches[b].length);
  }

  size_t rows() const noexcept override { return rows_; }
  size_t columns() const noexcept override { return size_t(batches_.schema().n_children); }

  Outcome name(size_t c, TextEntry& enter, uint32_t& text) noexcept override {
    return named(*batches_.schema().children[c], enter, text);
  }

  size_t members(size_t c) const noexcept override {
    const ArrowSchema& schema = *batches_.schema().children[c];
    return is_struct(schema) ? size_t(schema.n_children) : 0;
  }

  Outcome member_name(size_t c, size_t m, TextEntry& enter, uint32_t& text) noexcept override {
    return named(*batches_.schema().children[c]->children[m], enter, text);
  }

  Outcome presence(size_t c, uint32_t* bits, size_t& present) noexcept override {
    const ArrowSchema& schema = *batches_.schema().children[c];
    if (!written_here(schema)) return Outcome::declined;
    size_t r = 0;
    for (size_t b = 0; b < batches_.size(); ++b) {
      const ArrowArray& batch = batches_[b];
      const ArrowArray& array = *batch.children[c];
      if (!spans(array, batch.offset, batch.length)) return Outcome::declined;
      for (int64_t row = 0; row < batch.length; ++row, ++r) {
        int64_t j = row + batch.offset + array.offset;
        if (!valid(array, j)) continue;
        // A cell whose dictionary entry is null is a null cell.
        if (schema.dictionary != nullptr) {
          const ArrowArray* dictionary = array.dictionary;
          int64_t k = integer_at(schema.format[0], array, j);
          if (dictionary == nullptr || k < 0 || k >= dictionary->length) return Outcome::declined;
          if (!valid(*dictionary, k + dictionary->offset)) continue;
        }
        bits[r >> 5] |= uint32_t(1) << (r & 31);
        ++present;
      }
    }
    return Outcome::written;
  }

  Outcome cells(size_t c, size_t from, size_t to, TextEntry& enter, Scratch<Node>& cells,
                Scratch<Node>& items) noexcept override {
    const ArrowSchema& schema = *batches_.schema().children[c];
    bool lists = is_list(schema);
    if (!cells.reserve(to - from)) return Outcome::failed;
    for (size_t b = 0, r = 0; b < batches_.size(); r += size_t(batches_[b++].length)) {
      const ArrowArray& batch = batches_[b];
      const ArrowArray& array = *batch.children[c];
      int64_t end = within(r, batch.length, to);
      for (int64_t row = within(r, batch.length, from); row < end; ++row) {
        int64_t j = row + batch.offset + array.offset;
        Node node{{.i = 0}, NodeKind::none};
        bool present = valid(array, j);
        if (present && lists) {
          if (Outcome got = list(schema, array, j, enter, items, node); got != Outcome::written)
            return got;
        } else if (present) {
          if (Outcome got = cell(schema, array, j, enter, node, present); got != Outcome::written)
            return got;
        }
        if (present) cells.push_reserved(node);
      }
    }
    return Outcome::written;
  }

  bool lists(size_t c, size_t m) const noexcept override {
    const ArrowSchema& column = *batches_.schema().children[c];
    return is_list(m == kColumn ? column : *column.children[m]);
  }

  Outcome member_cells(size_t c, size_t m, size_t from, size_t to, TextEntry& enter,
                       Scratch<Node>& cells, Scratch<Node>& items) noexcept override {
    const ArrowSchema& schema = *batches_.schema().children[c]->children[m];
    bool lists = is_list(schema);
    if (!cells.reserve(to - from)) return Outcome::failed;
    for (size_t b = 0, r = 0; b < batches_.size(); r += size_t(batches_[b++].length)) {
      const ArrowArray& batch = batches_[b];
      const ArrowArray& records = *batch.children[c];
      if (records.n_children <= int64_t(m)) return Outcome::declined;
      const ArrowArray& array = *records.children[m];
      if (!spans(array, batch.offset + records.offset, batch.length)) return Outcome::declined;
      int64_t end = within(r, batch.length, to);
      for (int64_t row = within(r, batch.length, from); row < end; ++row) {
        if (!valid(records, row + batch.offset + records.offset)) continue;
        int64_t j = row + batch.offset + records.offset + array.offset;
        // A member without a value is None in its record.
        Node node{{.i = 0}, NodeKind::none};
        bool present = valid(array, j);
        if (present && lists) {
          if (Outcome got = list(schema, array, j, enter, items, node); got != Outcome::written)
            return got;
        } else if (present) {
          if (Outcome got = cell(schema, array, j, enter, node, present); got != Outcome::written)
            return got;
          if (!present) node = Node{{.i = 0}, NodeKind::none};
        }
        cells.push_reserved(node);
      }
    }
    return Outcome::written;
  }

 private:
  static Outcome entered(int64_t id, uint32_t& text) noexcept {
    if (id < 0) return id == -1 ? Outcome::failed : Outcome::declined;
    text = uint32_t(id);
    return Outcome::written;
  }
  static Outcome named(const ArrowSchema& schema, TextEntry& enter, uint32_t& text) noexcept {
    const char* name = schema.name == nullptr ? "" : schema.name;
    size_t length = std::strlen(name);
    if (!is_utf8(reinterpret_cast<const uint8_t*>(name), length)) return Outcome::declined;
    return entered(enter(name, length), text);
  }
  // Table row `row` as a row of the batch that starts at table row `first`
  // and holds `length`, within 0..length.
  static int64_t within(size_t first, int64_t length, size_t row) noexcept {
    return row <= first ? 0 : int64_t(std::min(row - first, size_t(length)));
  }
  // Whether `array` holds the cells from `offset` for `length`.
  static bool spans(const ArrowArray& array, int64_t offset, int64_t length) noexcept {
    return array.offset >= 0 && offset >= 0 && length >= 0 && array.length >= offset + length;
  }
  static bool valid(const ArrowArray& array, int64_t j) noexcept {
    if (array.n_buffers == 0) return false;  // the null type: no buffers at all
    return array.null_count == 0 || array.buffers[0] == nullptr || bit(array.buffers[0], j);
  }
  static Outcome string(TextEntry& enter, const char* data, size_t size, Node& node) noexcept {
    if (!is_utf8(reinterpret_cast<const uint8_t*>(data), size)) return Outcome::declined;
    uint32_t text = 0;
    Outcome got = entered(enter(data, size), text);
    node = Node{{.text = text}, NodeKind::str};
    return got;
  }

  // The value of the valid cell `j` (physical index) of `array`; `present`
  // false for a null dictionary entry.
  Outcome cell(const ArrowSchema& schema, const ArrowArray& array, int64_t j, TextEntry& enter,
               Node& node, bool& present) noexcept {
    const char* f = schema.format;
    if (schema.dictionary != nullptr) return entry(schema, array, j, enter, node, present);
    if (is_string(f)) {
      const char* data = nullptr;
      size_t size = 0;
      if (!text_at(f, array, j, data, size)) return Outcome::declined;
      return string(enter, data, size, node);
    }
    switch (f[0]) {
      case 'n':
        present = false;
        return Outcome::written;
      case 'b':
        node = Node{{.i = 0}, bit(array.buffers[1], j) ? NodeKind::true_ : NodeKind::false_};
        return Outcome::written;
      case 'f':
      case 'g': {
        double v = f[0] == 'f' ? double(at<float>(array, 1, j)) : at<double>(array, 1, j);
        // Rows with a float that is not finite go to the two passes.
        if (!std::isfinite(v)) return Outcome::declined;
        node = Node{{.f = v}, NodeKind::float_};
        return Outcome::written;
      }
      case 'L': {
        auto v = at<uint64_t>(array, 1, j);
        if (v > uint64_t(INT64_MAX)) return Outcome::declined;
        node = Node{{.i = int64_t(v)}, NodeKind::int_};
        return Outcome::written;
      }
      default:
        node = Node{{.i = integer_at(f[0], array, j)}, NodeKind::int_};
        return Outcome::written;
    }
  }

  // The list cell `j` of `array`: its items (None where one has no value)
  // appended to `items`, and its node.
  Outcome list(const ArrowSchema& schema, const ArrowArray& array, int64_t j, TextEntry& enter,
               Scratch<Node>& items, Node& node) noexcept {
    if (array.n_children != 1) return Outcome::declined;
    bool wide = schema.format[1] == 'L';
    int64_t begin = wide ? at<int64_t>(array, 1, j) : at<int32_t>(array, 1, j);
    int64_t end = wide ? at<int64_t>(array, 1, j + 1) : at<int32_t>(array, 1, j + 1);
    const ArrowArray& child = *array.children[0];
    if (begin < 0 || end < begin || end > child.length || child.offset < 0)
      return Outcome::declined;
    size_t first = items.size();
    if (uint64_t(end - begin) > kMaxLength || first > UINT32_MAX) return Outcome::declined;
    if (!items.make_room(size_t(end - begin))) return Outcome::failed;
    for (int64_t k = begin; k < end; ++k) {
      Node item{{.i = 0}, NodeKind::none};
      bool present = valid(child, k + child.offset);
      if (present) {
        Outcome got = cell(*schema.children[0], child, k + child.offset, enter, item, present);
        if (got != Outcome::written) return got;
        if (!present) item = Node{{.i = 0}, NodeKind::none};
      }
      items.push_reserved(item);
    }
    node = Node{{.i = int64_t(uint64_t(end - begin) << 32 | first)}, NodeKind::list};
    return Outcome::written;
  }

  // A dictionary cell: each entry's text is entered once, when first named.
  Outcome entry(const ArrowSchema& schema, const ArrowArray& array, int64_t j, TextEntry& enter,
                Node& node, bool& present) noexcept {
    const ArrowArray* dictionary = array.dictionary;
    if (dictionary == nullptr || dictionary->offset < 0 || dictionary->length < 0) {
      return Outcome::declined;
    }
    if (dictionary != memo_of_) {
      memo_.clear();
      if (!memo_.resize(size_t(dictionary->length), kUnknown)) return Outcome::failed;
      memo_of_ = dictionary;
    }
    int64_t at_entry = integer_at(schema.format[0], array, j);
    if (at_entry < 0 || at_entry >= dictionary->length) return Outcome::declined;
    int64_t& known = memo_[size_t(at_entry)];
    if (known == kUnknown) {
      int64_t k = at_entry + dictionary->offset;
      if (!valid(*dictionary, k)) {
        known = kNull;
      } else {
        const char* data = nullptr;
        size_t size = 0;
        if (!text_at(schema.dictionary->format, *dictionary, k, data, size))
          return Outcome::declined;
        Node made{};
        if (Outcome got = string(enter, data, size, made); got != Outcome::written) return got;
        known = made.text;
      }
    }
    // A cell whose entry is null is a null cell.
    present = known != kNull;
    if (present) node = Node{{.text = uint32_t(known)}, NodeKind::str};
    return Outcome::written;
  }

  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kNull = -2;

  const Batches& batches_;
  size_t rows_ = 0;
  // Per entry of the dictionary `memo_of_` (the last met): its text, kUnknown or kNull.
  const ArrowArray* memo_of_ = nullptr;
  Scratch<int64_t> memo_;
};

}  // namespace

PyObject* dumps_of_stream(PyObject* capsule) {
  Batches batches;
  if (!batches.read(capsule)) return nullptr;
  {
    ArrowColumns source(batches);
    Output out;
    Outcome wrote = write_compact_table(source, kSizeBudgetBase, out);
    if (wrote == Outcome::written) return out.to_bytes();
    if (wrote == Outcome::failed) return nullptr;
  }
  return rows_of(batches, true);
}

}  // namespace vorn::arrow
