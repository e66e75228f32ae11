// Lengths and cell values of the dense batch input forms (dense.h).
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "engine/schema/dense.h"
#include "engine/value/utf8.h"

namespace orvdb::db::dense {

namespace {

// Matches the eight integer vector types exactly. It includes vector<uint64_t>, so a branch that
// treats that type differently has to be tested before this one.
template <class T>
inline constexpr bool kIntVec =
    std::is_same_v<T, std::vector<uint8_t>> || std::is_same_v<T, std::vector<uint16_t>> ||
    std::is_same_v<T, std::vector<uint32_t>> || std::is_same_v<T, std::vector<uint64_t>> ||
    std::is_same_v<T, std::vector<int8_t>> || std::is_same_v<T, std::vector<int16_t>> ||
    std::is_same_v<T, std::vector<int32_t>> || std::is_same_v<T, std::vector<int64_t>>;

// Cell i of a text column; an offset pair that decreases or leaves the area
// reads as empty instead of reaching outside it.
std::string_view text_cell(const ColData::Texts& t, uint64_t i) {
  // Cell i needs both offsets i and i + 1: offsets {0, 3, 5} hold two cells, and cell 1 is bytes 3
  // up to 5.
  if (i + 1 >= t.offsets.size()) return {};
  const uint64_t a = t.offsets[i], b = t.offsets[i + 1];
  // Testing b < a first keeps b - a from wrapping, and with a <= b the one bound on b covers a as
  // well.
  if (b < a || b > t.area.size()) return {};
  return {reinterpret_cast<const char*>(t.area.data()) + a, static_cast<size_t>(b - a)};
}

}  // namespace

uint64_t ColData::len() const noexcept {
  return std::visit(
      [](const auto& d) -> uint64_t {
        using T = std::decay_t<decltype(d)>;
        // n text cells carry n + 1 offsets; without the empty test, size() - 1 would wrap to a
        // huge length.
        if constexpr (std::is_same_v<T, Bools>) return d.values.size();
        else if constexpr (std::is_same_v<T, Texts>) return d.offsets.empty() ? 0 : d.offsets.size() - 1;
        else return d.size();
      },
      data);
}

val::Val ColData::get_val(uint64_t i) const {
  // The branches below index their vectors unchecked, so they rely on this bound.
  if (i >= len()) return val::Val();
  return std::visit(
      [i](const auto& d) -> val::Val {
        using T = std::decay_t<decltype(d)>;
        // Comes before kIntVec, which also matches this type: through int64_t, 2^64 - 1 would turn
        // into -1.
        if constexpr (std::is_same_v<T, std::vector<uint64_t>>) {
          return val::Val::int_(static_cast<__int128>(d[i]));
        } else if constexpr (kIntVec<T>) {
          return val::Val(static_cast<int64_t>(d[i]));
        } else if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>>) {
          return val::Val(static_cast<double>(d[i]));
        } else if constexpr (std::is_same_v<T, Bools>) {
          return val::Val(d.values[i] != 0);
        } else if constexpr (std::is_same_v<T, Texts>) {
          const std::string_view s = text_cell(d, i);
          // Cells of a non-text column keep their raw bytes, with no UTF-8 check.
          if (!d.text) return val::Val(val::Bytes(s.begin(), s.end()));
          if (utf8::valid(s)) return val::Val(std::string(s));
          return val::Val(utf8::lossy(s));
        } else if constexpr (std::is_same_v<T, std::vector<val::Val>>) {
          return d[i];
        } else {
          // The condition depends on T, so it fails only when a column kind reaches this branch; a
          // new alternative in `data` stops the build here until it is handled.
          static_assert(sizeof(T) == 0, "unhandled column kind");
        }
      },
      data);
}

// Gives nullopt both past the end and for columns that are neither integer nor Bools, even a Val
// column whose cell holds an integer. 128 bits fit the full int64_t and uint64_t ranges.
std::optional<__int128> ColData::get_i128(uint64_t i) const {
  if (i >= len()) return std::nullopt;
  return std::visit(
      [i](const auto& d) -> std::optional<__int128> {
        using T = std::decay_t<decltype(d)>;
        if constexpr (kIntVec<T>) return static_cast<__int128>(d[i]);
        else if constexpr (std::is_same_v<T, Bools>) return d.values[i] != 0 ? 1 : 0;
        else return std::nullopt;
      },
      data);
}

uint64_t DenseRows::len() const noexcept {
  return std::visit(
      [](const auto& f) -> uint64_t {
        using T = std::decay_t<decltype(f)>;
        // Strided division drops an incomplete last row: 7 values at stride 3 are 2 rows. Columns
        // reports its stored count without consulting the columns.
        if constexpr (std::is_same_v<T, Rows>) return f.rows.size();
        else if constexpr (std::is_same_v<T, Dicts>) return f.dicts.size();
        else if constexpr (std::is_same_v<T, Strided>) return f.stride == 0 ? 0 : f.values.size() / f.stride;
        else if constexpr (std::is_same_v<T, Columns>) return f.count;
        else return f.offsets.empty() ? 0 : f.offsets.size() - 1;
      },
      form);
}

}  // namespace orvdb::db::dense
