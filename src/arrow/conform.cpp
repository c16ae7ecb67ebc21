/*
 * Retypes a decoded table to the columns of a caller's Arrow schema before the table is sealed.
 * conform_table starts a Conformer at the root struct. members first checks that every schema
 * field names a child, then passes each named child to conform and leaves the others to keep.
 * conform compares the parsed target with the column and picks a rewrite: checked numeric
 * narrowing, offset widening, dictionary expansion or encoding, or a fresh column of nulls. Each
 * rewrite builds its new buffers under the shared budget and swaps them in only once they are
 * complete. A failure leaves either a pending Python error or a refusal recorded in `shared`.
 */
#include "arrow/conform.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "arrow/pinned.h"
#include "foundation/keyed_hash.h"
#include "foundation/process_state.h"

namespace vorn::arrow {

namespace {

// An empty validity buffer means no row is null; otherwise each row has one bit.
bool is_valid(const Column& column, size_t row) noexcept {
  return column.validity.size() == 0 || get_bit(column.validity.data(), row);
}

const char* format_of(const ArrowSchema& field) noexcept {
  return field.format != nullptr ? field.format : "";
}

// The name buffer carries a trailing NUL, which is dropped here; the empty buffer of the top-level
// struct gives an empty view.
std::string_view name_of(const Column& column) noexcept {
  if (column.name.size() == 0) return {};
  return {reinterpret_cast<const char*>(column.name.data()), column.name.size() - 1};
}

class Conformer {
 public:
  Conformer(Shared& shared, bool floats) noexcept : shared_(shared), floats_(floats) {}

  // Each child of `parent` (a Struct) that `fields` names conforms to its
  // field; the others keep their types. False: refused or failed.
  bool members(Column& parent, const ArrowSchema& schema, const ColumnPath& path) {
    // A mutable array of child pointers, so conform can replace a child through its slot.
    Column** children = reinterpret_cast<Column**>(parent.children.data());
    // First pass: every schema field must match some child by name, or a values refusal naming the
    // missing path is recorded.
    for (int64_t f = 0; f < schema.n_children; ++f) {
      const ArrowSchema& field = *schema.children[f];
      std::string_view wanted = field.name != nullptr ? field.name : "";
      bool found = false;
      for (size_t i = 0; i < parent.child_count() && !found; ++i)
        found = name_of(*children[i]) == wanted;
      if (!found) {
        ColumnPath at{&path, wanted.data(), wanted.size()};
        return refuse_values("column '" + at.spelled() + "' of the schema (Arrow type '" +
                             format_of(field) + "') is not in the table");
      }
    }
    // Second pass, in table order: each child uses the first schema field with its name, if there
    // is one.
    for (size_t i = 0; i < parent.child_count(); ++i) {
      std::string_view name = name_of(*children[i]);
      ColumnPath at{&path, name.data(), name.size()};
      const ArrowSchema* field = nullptr;
      for (int64_t f = 0; f < schema.n_children && field == nullptr; ++f) {
        const char* text = schema.children[f]->name;
        if (name == std::string_view(text != nullptr ? text : "")) field = schema.children[f];
      }
      if (!(field != nullptr ? conform(children[i], *field, at) : keep(*children[i], at))) {
        return false;
      }
    }
    return true;
  }

 private:
  // A column the schema leaves as it is: only decimals that a decode without
  // a schema makes floats become floats.
  bool keep(Column& column, const ColumnPath& path) {
    // Only the float64 schema below is passed, so a decimal column goes through numbers with
    // target "g".
    if (column.type == Type::Decimal128 && floats_) return numbers(column, float64(), path);
    if (column.type == Type::Struct) {
      for (size_t i = 0; i < column.child_count(); ++i) {
        Column& child = *column.child(i);
        std::string_view name = name_of(child);
        ColumnPath at{&path, name.data(), name.size()};
        if (!keep(child, at)) return false;
      }
    }
    // A list's item has no path of its own, so it keeps the list's path; the list is taken to hold
    // exactly one child.
    if (column.type == Type::List) return keep(*column.child(0), path);
    return true;
  }

  // A static schema with only `format` set, built once on first use.
  static const ArrowSchema& float64() noexcept {
    static const ArrowSchema field = [] {
      ArrowSchema made{};
      made.format = "g";
      return made;
    }();
    return field;
  }

  // `slot` is a reference into the parent's children, so all_null can put a new column in its
  // place.
  bool conform(Column*& slot, const ArrowSchema& field, const ColumnPath& path) {
    Target t = parse(field);
    Column& column = *slot;
    if (t.kind == Kind::other) return refuse_types(path, field, "is not a type loads_arrow builds");
    // A list target must carry one item schema, because the List case below reads `children[0]`
    // without another check.
    if (t.kind == Kind::list && field.n_children != 1) {
      return refuse_types(path, field, "has no item type");
    }
    // The field's format is later copied into the 48-byte `format` with its NUL, so any longer
    // format is refused here.
    if (std::strlen(field.format) >= sizeof column.format) {
      return refuse_types(path, field, "is not a type loads_arrow builds (its name is too long)");
    }
    // A Null column holds only nulls, so every target kind can be rebuilt from it as nulls.
    if (column.type == Type::Null) return all_null(slot, field, t, path);
    switch (t.kind) {
      case Kind::null:
        if (column.null_count != column.length) {
          // null_count below length means some row is valid; the loop finds the first one, and
          // that row is named in the refusal.
          size_t row = 0;
          while (!is_valid(column, row)) ++row;
          return refuse_value(path, field, row, "a value");
        }
        return all_null(slot, field, t, path);
      case Kind::boolean:
        // Booleans are never converted: only a Bool column takes a boolean target.
        return column.type == Type::Bool || mismatch(column, field, path);
      case Kind::integer:
      case Kind::float32:
      case Kind::float64:
      case Kind::decimal:
      case Kind::timestamp:
        // Decimals come from ints and decimal columns, which are exact;
        // floats would have to be rounded.
        if ((column.type != Type::Int64 && column.type != Type::Float64 &&
             column.type != Type::Decimal128) ||
            (column.type == Type::Float64 && t.kind == Kind::decimal)) {
          return mismatch(column, field, path);
        }
        return numbers(column, field, path);
      case Kind::utf8:
      case Kind::large_utf8:
        // utf8 keeps its buffers; large_utf8 needs 64-bit offsets, which widen makes.
        if (column.type == Type::Utf8) return t.kind == Kind::utf8 || widen(column, path);
        if (column.type == Type::Dictionary)
          return expand(column, t.kind == Kind::large_utf8, path);
        return mismatch(column, field, path);
      case Kind::dictionary:
        if (column.type == Type::Dictionary) return true;
        if (column.type == Type::Utf8) return encode(column, path);
        return mismatch(column, field, path);
      case Kind::structure:
        if (column.type != Type::Struct) return mismatch(column, field, path);
        return members(column, field, path);
      case Kind::list:
        if (column.type != Type::List) return mismatch(column, field, path);
        // The item conforms in place through the list's only child slot, with the item schema.
        return conform(reinterpret_cast<Column**>(column.children.data())[0], *field.children[0],
                       path);
      case Kind::other:
        break;
    }
    return true;
  }

  // Numbers to the target's numbers, each value checked.
  bool numbers(Column& column, const ArrowSchema& field, const ColumnPath& path) {
    // The format is copied before the shortcut, so an unchanged layout still takes the field's
    // exact format, such as a timestamp's zone.
    Target t = parse(field);
    std::snprintf(column.format, sizeof column.format, "%s", field.format);
    // The layouts already agree: Int64 to signed 64-bit integers or any timestamp, and Float64 to
    // float64.
    bool same =
        (column.type == Type::Int64 &&
         ((t.kind == Kind::integer && t.width == 8 && t.is_signed) || t.kind == Kind::timestamp)) ||
        (column.type == Type::Float64 && t.kind == Kind::float64);
    if (same) return true;
    size_t rows = size_t(column.length);
    RawBuffer made(&shared_.budget);
    // The new values buffer holds `rows * width` bytes; for example, 1000 rows to int16 take 2000
    // bytes.
    if (!made.resize(rows * t.width)) return unmade(path);
    // The common narrowings in a loop of their own; the rest, and the row
    // that does not fit, through the general one.
    size_t row = 0;
    if (column.type == Type::Int64 && t.kind == Kind::integer) {
      // The switch key folds width and sign together, with unsigned as negative: uint16 gives -2.
      // Signed 8 bytes is already covered by `same`.
      switch (int(t.width) * (t.is_signed ? 1 : -1)) {
        case 1:
          row = narrow<int8_t>(column, made);
          break;
        case 2:
          row = narrow<int16_t>(column, made);
          break;
        case 4:
          row = narrow<int32_t>(column, made);
          break;
        case -1:
          row = narrow<uint8_t>(column, made);
          break;
        case -2:
          row = narrow<uint16_t>(column, made);
          break;
        case -4:
          row = narrow<uint32_t>(column, made);
          break;
        case -8:
          row = narrow<uint64_t>(column, made);
          break;
        default:
          break;
      }
    } else if (column.type == Type::Float64 && t.kind == Kind::float32) {
      row = narrow_floats(column, made);
    }
    // The general loop resumes at the row where the fast loop stopped, so a misfit found there is
    // checked again and refused with its value text.
    for (; row < rows; ++row) {
      if (!is_valid(column, row)) continue;
      Number n;
      if (column.type == Type::Float64) {
        n.real = true;
        n.value = column.values.as<double>()[row];
      } else {
        // A decimal row takes two 64-bit words; the mantissa is read from the first, at index `2 *
        // row`.
        n.mantissa = column.values.as<int64_t>()[column.type == Type::Decimal128 ? 2 * row : row];
        n.scale = column.type == Type::Decimal128 ? column.scale : 0;
      }
      uint8_t* out = made.data() + row * t.width;
      bool fits = false;
      if (t.kind == Kind::integer || t.kind == Kind::timestamp) {
        uint64_t bits = 0;
        fits = integer_bits(n, t, bits);
        if (fits) std::memcpy(out, &bits, t.width);
      } else if (t.kind == Kind::decimal) {
        uint64_t words[2];
        fits = decimal_words(n, t, words);
        if (fits) std::memcpy(out, words, sizeof words);
      } else {
        double value = 0;
        fits = real_of(n, value);
        // real_of can fail because of a Python error, which then stands instead of a refusal.
        if (!fits && PyErr_Occurred()) return false;
        if (fits && t.kind == Kind::float32) {
          // Rounded to the nearest float32, as pyarrow casts; a finite value
          // beyond its range does not fit.
          float narrow = float(value);
          // A result that rounds to infinity fits only if the source was already infinite: 1e39 is
          // refused, and inf passes.
          fits = std::isfinite(narrow) || !std::isfinite(value);
          // Integers and scale-0 decimals must round exactly: 16777217 becomes 16777216.0f, so it
          // is refused.
          if (fits && !n.real && n.scale == 0) fits = double(narrow) == value;
          std::memcpy(out, &narrow, sizeof narrow);
        } else if (fits) {
          std::memcpy(out, &value, sizeof value);
        }
      }
      // On a misfit the column is left untouched, because `made` is swapped in only after every
      // row fits.
      if (!fits) return refuse_value(path, field, row, number_text(n));
    }
    column.values.swap(made);
    // The format, set at the top, names the exact type; `type` selects only Decimal128, Float64 or
    // Int64 here.
    column.type = t.kind == Kind::decimal ? Type::Decimal128 : Type::Int64;  // the layout
    if (t.kind == Kind::float64) column.type = Type::Float64;
    column.scale = uint8_t(t.scale);
    return true;
  }

  // Ints into `T` up to the first that does not fit (whose row is returned);
  // a null's slot holds 0, which fits every type.
  template <class T>
  static size_t narrow(const Column& column, RawBuffer& made) noexcept {
    const auto* in = reinterpret_cast<const int64_t*>(column.values.data());
    T* out = made.as<T>();
    size_t rows = size_t(column.length);
    for (size_t row = 0; row < rows; ++row) {
      int64_t v = in[row];
      // Signed targets take a range check; unsigned targets also reject negatives. For int8, 200
      // fails and its row is returned.
      bool fits = std::is_signed_v<T>
                      ? v >= int64_t(std::numeric_limits<T>::min()) &&
                            v <= int64_t(std::numeric_limits<T>::max())
                      : v >= 0 && uint64_t(v) <= uint64_t(std::numeric_limits<T>::max());
      if (!fits) return row;
      out[row] = T(v);
    }
    return rows;
  }

  // Floats rounded to float32 up to the first finite one beyond its range.
  static size_t narrow_floats(const Column& column, RawBuffer& made) noexcept {
    const auto* in = reinterpret_cast<const double*>(column.values.data());
    float* out = made.as<float>();
    size_t rows = size_t(column.length);
    for (size_t row = 0; row < rows; ++row) {
      float narrow = float(in[row]);
      // NaN passes, since it is not finite before or after the cast; 1e300 becomes inf and stops
      // the loop.
      if (!std::isfinite(narrow) && std::isfinite(in[row])) return row;
      out[row] = narrow;
    }
    return rows;
  }

  // A column of nulls as a column of the field's type (nested types too).
  bool all_null(Column*& slot, const ArrowSchema& field, const Target& t, const ColumnPath& path) {
    size_t rows = size_t(slot->length);
    // Unless the switch picks another layout, a column of Int64 layout with `rows * width` bytes
    // is used, which covers numeric and timestamp targets.
    Type layout = Type::Int64;
    size_t values = rows * t.width;
    switch (t.kind) {
      case Kind::null:
        layout = Type::Null;
        values = 0;
        break;
      case Kind::boolean:
        layout = Type::Bool;
        values = bitmap_bytes(rows);
        break;
      case Kind::utf8:
      case Kind::large_utf8:
        layout = Type::Utf8;
        // There are `rows + 1` offsets of 4 or 8 bytes: 3 rows of utf8 take 16 bytes.
        values = (rows + 1) * (t.kind == Kind::utf8 ? 4 : 8);
        break;
      case Kind::dictionary:
        layout = Type::Dictionary;
        values = rows * 4;
        break;
      case Kind::list:
        layout = Type::List;
        values = (rows + 1) * 4;
        break;
      case Kind::structure:
        layout = Type::Struct;
        values = 0;
        break;
      default:
        break;
    }
    ColumnPtr made(Column::make(layout, int64_t(rows), shared_.budget));
    if (!made) return unmade(path);
    std::string_view name = name_of(*slot);
    // A Null layout has no validity buffer; every other layout gets a bitmap of one bit per row.
    if (!made->set_name(name.data(), name.size()) || !made->values.resize(values) ||
        (layout != Type::Null && !made->validity.resize(bitmap_bytes(rows)))) {
      return unmade(path);
    }
    std::snprintf(made->format, sizeof made->format, "%s", field.format);
    made->null_count = int64_t(rows);
    made->scale = uint8_t(t.scale);
    if (layout == Type::Dictionary) {
      made->dictionary = Column::make(Type::Utf8, 0, shared_.budget);
      // An empty dictionary still needs its single leading offset.
      if (made->dictionary == nullptr || !made->dictionary->values.resize(4)) return unmade(path);
    }
    // Children: a list's item of no rows, a struct's members of as many rows.
    int64_t members = layout == Type::List ? 1 : layout == Type::Struct ? field.n_children : 0;
    for (int64_t i = 0; i < members; ++i) {
      const ArrowSchema& member = *field.children[i];
      const char* text = member.name != nullptr ? member.name : "";
      Column* child =
          Column::make(Type::Null, layout == Type::List ? 0 : int64_t(rows), shared_.budget);
      // adopt_child frees the child if it fails, and `made` frees everything else on any early
      // return.
      if (child == nullptr || !made->adopt_child(child)) return unmade(path);
      if (!child->set_name(text, std::strlen(text))) return unmade(path);
      child->null_count = child->length;
      ColumnPath at{&path, text, std::strlen(text)};
      // A reference to the slot in `made`, so the recursion can replace the placeholder child.
      Column*& held = reinterpret_cast<Column**>(made->children.data())[i];
      if (!conform(held, member, layout == Type::List ? path : at)) return false;
    }
    // The old column is freed only once its replacement is complete; on any earlier failure `slot`
    // still holds it.
    Column::destroy(slot);
    slot = made.release();
    return true;
  }

  // utf8 offsets to large_utf8's.
  bool widen(Column& column, const ColumnPath& path) {
    size_t count = size_t(column.length) + 1;
    RawBuffer made(&shared_.budget);
    if (!made.resize(count * 8)) return unmade(path);
    const int32_t* offsets = column.values.as<int32_t>();
    // An empty source offsets buffer copies nothing into the new one.
    for (size_t i = 0; i < count && column.values.size() != 0; ++i) {
      made.as<int64_t>()[i] = offsets[i];
    }
    column.values.swap(made);
    // Only the format changes; the type stays Utf8.
    std::snprintf(column.format, sizeof column.format, "U");
    return true;
  }

  // Dictionary indexes to the texts they name.
  bool expand(Column& column, bool large, const ColumnPath& path) {
    size_t rows = size_t(column.length);
    const Column& entries = *column.dictionary;
    const int32_t* indexes = column.values.as<int32_t>();
    const auto* starts = reinterpret_cast<const int32_t*>(entries.values.data());
    uint64_t total = 0;
    for (size_t row = 0; row < rows; ++row) {
      // First pass: this sums the text bytes of the valid rows. With entries "ab" and "c" and
      // indexes 0,1,0, the sum is 2+1+2 = 5.
      if (is_valid(column, row)) total += uint64_t(starts[indexes[row] + 1] - starts[indexes[row]]);
    }
    // utf8 offsets are int32, so a total above INT32_MAX is refused as a type mismatch.
    if (!large && total > uint64_t(std::numeric_limits<int32_t>::max())) {
      return refuse_types_text("column '" + path.spelled() +
                               "': more than 2 GiB of text for Arrow type 'u'");
    }
    RawBuffer offsets(&shared_.budget);
    RawBuffer text(&shared_.budget);
    if (!offsets.resize((rows + 1) * (large ? 8 : 4)) || !text.resize(size_t(total))) {
      return unmade(path);
    }
    uint64_t at = 0;
    // Second pass: copy each valid row's text. A null row adds no text and repeats the previous
    // offset, so 0,null,1 gives end offsets 2,2,3.
    for (size_t row = 0; row < rows; ++row) {
      if (is_valid(column, row)) {
        int32_t start = starts[indexes[row]];
        size_t length = size_t(starts[indexes[row] + 1] - start);
        if (length != 0) std::memcpy(text.data() + at, entries.data.data() + start, length);
        at += length;
      }
      if (large) {
        offsets.as<int64_t>()[row + 1] = int64_t(at);
      } else {
        offsets.as<int32_t>()[row + 1] = int32_t(at);
      }
    }
    // The old offsets and text end up in the locals and are freed when they go out of scope.
    column.values.swap(offsets);
    column.data.swap(text);
    Column::destroy(column.dictionary);
    column.dictionary = nullptr;
    column.type = Type::Utf8;
    std::snprintf(column.format, sizeof column.format, large ? "U" : "u");
    return true;
  }

  // Texts to a dictionary of the distinct ones, first met first.
  bool encode(Column& column, const ColumnPath& path) {
    size_t rows = size_t(column.length);
    const int32_t* offsets = column.values.as<int32_t>();
    const char* chars = reinterpret_cast<const char*>(column.data.data());
    auto text_at = [&](size_t row) {
      return std::string_view(chars + offsets[row], size_t(offsets[row + 1] - offsets[row]));
    };
    // Open addressing over a power of two at least twice the rows; a slot
    // holds an entry's first row plus one (0: empty).
    size_t slots = 2;
    while (slots < 2 * rows) slots *= 2;
    RawBuffer table(&shared_.budget);
    RawBuffer indexes(&shared_.budget);
    RawBuffer entry_rows(&shared_.budget);
    if (!table.resize(slots * sizeof(uint32_t)) || !indexes.resize(rows * 4)) return unmade(path);
    uint32_t* slot_of = table.as<uint32_t>();
    // Keyed: the texts are input's, which must not choose where they land.
    ProcessState* state = process_state();
    if (state == nullptr) return unmade(path);
    const HashKey key = state->hash_key;
    uint64_t total = 0;
    int32_t entries = 0;
    for (size_t row = 0; row < rows; ++row) {
      if (!is_valid(column, row)) continue;
      std::string_view text = text_at(row);
      // The mask is exact because `slots` is a power of two.
      size_t at =
          size_t(keyed_hash(key, reinterpret_cast<const uint8_t*>(text.data()), text.size())) &
          (slots - 1);
      // Linear probing that wraps through the mask stops at a slot holding the same text or at an
      // empty slot.
      while (slot_of[at] != 0) {
        uint32_t first = slot_of[at] - 1;
        if (text_at(first) == text) break;
        at = (at + 1) & (slots - 1);
      }
      // A new text records its first row, counts one more entry and adds its bytes to the
      // dictionary's total.
      if (slot_of[at] == 0) {
        uint32_t first = uint32_t(row);
        slot_of[at] = first + 1;
        if (!entry_rows.append(&first, sizeof first)) return unmade(path);
        total += text.size();
        ++entries;
      }
      // The entry's index: its first row's, recorded when it was met.
      uint32_t first = slot_of[at] - 1;
      // An earlier row's index is already written, so "x","y","x" gives 0,1,0.
      indexes.as<int32_t>()[row] = first == row ? entries - 1 : indexes.as<int32_t>()[first];
    }
    ColumnPtr dictionary(Column::make(Type::Utf8, entries, shared_.budget));
    if (!dictionary || !dictionary->values.resize(size_t(entries + 1) * 4) ||
        !dictionary->data.resize(size_t(total))) {
      return unmade(path);
    }
    size_t at = 0;
    // Entries are written in first-met order, since `entry_rows` grew in row order.
    for (int32_t e = 0; e < entries; ++e) {
      std::string_view text = text_at(entry_rows.as<uint32_t>()[e]);
      if (!text.empty()) std::memcpy(dictionary->data.data() + at, text.data(), text.size());
      at += text.size();
      dictionary->values.as<int32_t>()[e + 1] = int32_t(at);
    }
    // The texts have been copied into the dictionary already, so the column's own text buffer can
    // be dropped into an unbudgeted empty one.
    column.values.swap(indexes);
    RawBuffer none(nullptr);
    column.data.swap(none);
    column.dictionary = dictionary.release();
    column.type = Type::Dictionary;
    std::snprintf(column.format, sizeof column.format, "i");
    return true;
  }

  // The message names the column's current format, which may already be a converted one.
  bool mismatch(const Column& column, const ArrowSchema& field, const ColumnPath& path) {
    return refuse_types(path, field,
                        "cannot hold a column of Arrow type '" + std::string(column.format) + "'");
  }
  bool refuse_types(const ColumnPath& path, const ArrowSchema& field, const std::string& why) {
    return refuse_types_text("column '" + path.spelled() + "': Arrow type '" + format_of(field) +
                             "' " + why);
  }
  bool refuse_types_text(std::string text) {
    refuse(shared_, std::move(text));
    return false;
  }
  bool refuse_value(const ColumnPath& path, const ArrowSchema& field, size_t row,
                    const std::string& value) {
    return refuse_values("column '" + path.spelled() + "': " + value + " in row " +
                         std::to_string(row) + " does not fit Arrow type '" + format_of(field) +
                         "'");
  }
  bool refuse_values(std::string text) {
    // Only the first refusal is kept; later ones leave it unchanged.
    if (shared_.refused == Refusal::none) {
      shared_.refused = Refusal::values;
      shared_.refusal = std::move(text);
    }
    return false;
  }
  bool unmade(const ColumnPath& path) {
    // A pending Python error, such as MemoryError, stands; otherwise the failure is recorded as a
    // budget refusal at this path.
    if (!PyErr_Occurred()) refuse_budget(shared_, path);
    return false;
  }

  Shared& shared_;
  bool floats_;
};

}  // namespace

bool conform_table(Column& table, const ArrowSchema& schema, bool floats, Shared& shared) {
  // The root path has no parent, so every spelled name begins at a top-level column.
  ColumnPath path;
  return Conformer(shared, floats).members(table, schema, path);
}

}  // namespace vorn::arrow
