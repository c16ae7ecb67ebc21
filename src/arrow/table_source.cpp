// vorn.dumps of an Arrow table from its buffers: the columns handed to the
// encoder as typed cells, with no Python object per cell. A cell here is the
// value that the table's rows (dicts without their null cells) would hold:
// an int, a finite float, a bool or a str, whose text stays in its buffer.
// Whatever the rows would hold otherwise (structs, lists, a uint64 beyond
// int64, a float that is not finite, bytes that are not UTF-8, a dictionary
// of anything but strings) leaves the whole table to its rows, before a
// byte is written.
#include "arrow/table_source.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "arrow/rows.h"
#include "encoder/column_source.h"
#include "foundation/format.h"
#include "vorn_native/decoder/utf8.h"

namespace vorn::arrow {

namespace {

template <class T>
T at(const ArrowArray& array, int buffer, int64_t index) {
  T value;
  std::memcpy(&value, static_cast<const char*>(array.buffers[buffer]) + index * int64_t(sizeof(T)),
              sizeof(T));
  return value;
}

bool bit(const void* bits, int64_t index) {
  return (static_cast<const uint8_t*>(bits)[index >> 3] >> (index & 7)) & 1;
}

bool is_string(const char* f) {
  return ((f[0] == 'u' || f[0] == 'U') && f[1] == '\0') || std::strcmp(f, "vu") == 0;
}

bool is_integer(char f) { return f != '\0' && std::strchr("csilCSIL", f) != nullptr; }

// The text of string cell `j` (physical index) of `array` of format `f`.
void text_at(const char* f, const ArrowArray& array, int64_t j, const char*& data, size_t& size) {
  if (f[0] == 'v') {
    const char* view = static_cast<const char*>(array.buffers[1]) + j * 16;
    int32_t length, buffer, offset;
    std::memcpy(&length, view, 4);
    size = size_t(length);
    if (length <= 12) {
      data = view + 4;
      return;
    }
    std::memcpy(&buffer, view + 8, 4);
    std::memcpy(&offset, view + 12, 4);
    data = static_cast<const char*>(array.buffers[2 + buffer]) + offset;
    return;
  }
  int64_t begin = f[0] == 'u' ? at<int32_t>(array, 1, j) : at<int64_t>(array, 1, j);
  int64_t end = f[0] == 'u' ? at<int32_t>(array, 1, j + 1) : at<int64_t>(array, 1, j + 1);
  data = static_cast<const char*>(array.buffers[2]) + begin;
  size = size_t(end - begin);
}

class ArrowColumns final : public ColumnSource {
 public:
  explicit ArrowColumns(const Batches& batches) noexcept : batches_(batches) {
    for (size_t b = 0; b < batches.size(); ++b) rows_ += size_t(batches[b].length);
  }

  size_t rows() const noexcept override { return rows_; }
  size_t columns() const noexcept override { return size_t(batches_.schema().n_children); }

  Fill name(size_t c, TextEntry& enter, uint32_t& text) noexcept override {
    const char* name = batches_.schema().children[c]->name;
    if (name == nullptr) name = "";
    size_t length = std::strlen(name);
    if (!is_utf8(reinterpret_cast<const uint8_t*>(name), length)) return Fill::unfit;
    return entered(enter(name, length), text);
  }

  Fill cells(size_t c, TextEntry& enter, Scratch<Node>& cells, uint32_t* bits) noexcept override {
    const ArrowSchema& schema = *batches_.schema().children[c];
    const char* f = schema.format;
    if (schema.dictionary != nullptr) {
      if (!is_integer(f[0]) || f[1] != '\0' || schema.dictionary->dictionary != nullptr ||
          !is_string(schema.dictionary->format)) {
        return Fill::unfit;
      }
    } else if (!(is_integer(f[0]) && f[1] == '\0') && !is_string(f) && std::strcmp(f, "b") != 0 &&
               std::strcmp(f, "f") != 0 && std::strcmp(f, "g") != 0 && std::strcmp(f, "n") != 0) {
      return Fill::unfit;
    }
    if (!cells.reserve(rows_)) return Fill::failed;
    size_t base = 0;
    for (size_t b = 0; b < batches_.size(); ++b) {
      const ArrowArray& batch = batches_[b];
      const ArrowArray& array = *batch.children[c];
      if (array.offset < 0 || batch.offset < 0 || array.length < batch.offset + batch.length) {
        return Fill::unfit;
      }
      Fill got = schema.dictionary != nullptr
                     ? entries(schema, array, batch, base, enter, cells, bits)
                     : values(f, array, batch, base, enter, cells, bits);
      if (got != Fill::ok) return got;
      base += size_t(batch.length);
    }
    return Fill::ok;
  }

 private:
  static Fill entered(int64_t id, uint32_t& text) noexcept {
    if (id < 0) return id == -1 ? Fill::failed : Fill::unfit;
    text = uint32_t(id);
    return Fill::ok;
  }
  static bool valid(const ArrowArray& array, int64_t j) noexcept {
    if (array.n_buffers == 0) return false;  // the null type: no buffers at all
    return array.null_count == 0 || array.buffers[0] == nullptr || bit(array.buffers[0], j);
  }
  static Fill string(TextEntry& enter, const char* data, size_t size, Node& node) noexcept {
    if (!is_utf8(reinterpret_cast<const uint8_t*>(data), size)) return Fill::unfit;
    uint32_t text = 0;
    Fill got = entered(enter(data, size), text);
    node = Node{{.text = text}, NodeKind::str};
    return got;
  }

  // The cells of one batch's slice of a column of plain values.
  static Fill values(const char* f, const ArrowArray& array, const ArrowArray& batch, size_t base,
                     TextEntry& enter, Scratch<Node>& cells, uint32_t* bits) noexcept {
    if (f[0] == 'n') return Fill::ok;
    bool text = is_string(f);
    for (int64_t row = 0; row < batch.length; ++row) {
      int64_t j = row + batch.offset + array.offset;
      if (!valid(array, j)) continue;
      Node node{{.i = 0}, NodeKind::int_};
      if (text) {
        const char* data = nullptr;
        size_t size = 0;
        text_at(f, array, j, data, size);
        if (Fill got = string(enter, data, size, node); got != Fill::ok) return got;
      } else {
        switch (f[0]) {
          case 'b':
            node.kind = bit(array.buffers[1], j) ? NodeKind::true_ : NodeKind::false_;
            break;
          case 'f':
          case 'g': {
            double v = f[0] == 'f' ? double(at<float>(array, 1, j)) : at<double>(array, 1, j);
            // Rows with a float that is not finite go to the two passes.
            if (!std::isfinite(v)) return Fill::unfit;
            node = Node{{.f = v}, NodeKind::float_};
            break;
          }
          case 'L': {
            auto v = at<uint64_t>(array, 1, j);
            if (v > uint64_t(INT64_MAX)) return Fill::unfit;
            node.i = int64_t(v);
            break;
          }
          default:
            node.i = integer(f[0], array, j);
        }
      }
      size_t r = base + size_t(row);
      bits[r >> 5] |= uint32_t(1) << (r & 31);
      cells.push_reserved(node);
    }
    return Fill::ok;
  }

  static int64_t integer(char f, const ArrowArray& array, int64_t j) noexcept {
    switch (f) {
      case 'c':
        return at<int8_t>(array, 1, j);
      case 's':
        return at<int16_t>(array, 1, j);
      case 'i':
        return at<int32_t>(array, 1, j);
      case 'l':
        return at<int64_t>(array, 1, j);
      case 'C':
        return at<uint8_t>(array, 1, j);
      case 'S':
        return at<uint16_t>(array, 1, j);
      case 'I':
        return at<uint32_t>(array, 1, j);
      default:
        return -1;  // 'L' is read where its range is checked
    }
  }

  // The cells of one batch's slice of a dictionary column: each entry's text
  // is entered once, when first named.
  Fill entries(const ArrowSchema& schema, const ArrowArray& array, const ArrowArray& batch,
               size_t base, TextEntry& enter, Scratch<Node>& cells, uint32_t* bits) noexcept {
    const ArrowArray* dictionary = array.dictionary;
    if (dictionary == nullptr || dictionary->offset < 0) return Fill::unfit;
    const char* values_format = schema.dictionary->format;
    char index = schema.format[0];
    memo_.clear();
    if (!memo_.resize(size_t(dictionary->length), kUnknown)) return Fill::failed;
    for (int64_t row = 0; row < batch.length; ++row) {
      int64_t j = row + batch.offset + array.offset;
      if (!valid(array, j)) continue;
      int64_t entry = index == 'L' ? int64_t(at<uint64_t>(array, 1, j)) : integer(index, array, j);
      if (entry < 0 || entry >= dictionary->length) return Fill::unfit;
      int64_t& known = memo_[size_t(entry)];
      if (known == kUnknown) {
        int64_t k = entry + dictionary->offset;
        if (!valid(*dictionary, k)) {
          known = kNull;
        } else {
          const char* data = nullptr;
          size_t size = 0;
          text_at(values_format, *dictionary, k, data, size);
          Node node{};
          if (Fill got = string(enter, data, size, node); got != Fill::ok) return got;
          known = node.text;
        }
      }
      // A cell whose entry is null is a null cell.
      if (known == kNull) continue;
      size_t r = base + size_t(row);
      bits[r >> 5] |= uint32_t(1) << (r & 31);
      cells.push_reserved(Node{{.text = uint32_t(known)}, NodeKind::str});
    }
    return Fill::ok;
  }

  static constexpr int64_t kUnknown = -1;
  static constexpr int64_t kNull = -2;

  const Batches& batches_;
  size_t rows_ = 0;
  Scratch<int64_t> memo_;  // per dictionary entry of the batch: its text, kUnknown or kNull
};

}  // namespace

PyObject* dumps_of_stream(PyObject* capsule) {
  Batches batches;
  if (!batches.read(capsule)) return nullptr;
  {
    ArrowColumns source(batches);
    Output out;
    Direct wrote = write_compact_table(source, kSizeBudgetBase, out);
    if (wrote == Direct::written) return out.to_bytes();
    if (wrote == Direct::failed) return nullptr;
  }
  return rows_of(batches, true);
}

}  // namespace vorn::arrow
