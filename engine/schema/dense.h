// Dense records: the input forms of a dense batch (`db::dense::DenseRows`,
// `db::dense::ColData`, extension rows), a decoded record
// (`db::dense::DenseRecord`) and the small list helpers the record reads use.
//
// Payload of a DATA block (kind 4), varuints unsigned LEB128:
//   prefix  "D28D", realm, shape id (u64), u_start (>= 1), n (u64, >= 1),
//           CRC-32C seal of the prefix bytes
//   table   n + 1 little-endian u32 offsets into the record area: 0 first,
//           never decreasing, the area length last
//   area    the n records back to back
// A record is its shape's fields in field order (the field codec), then
// nothing or one extension area:
//   0xEA, count (u64), count x (head H = v delta * 2 + has-value, [raw value])
// with v strictly ascending above the realm's extension boundary.
//
// The writes and reads on the handle are declared in engine/schema/db.h
// (dense_write.cpp, dense_read.cpp, record_read.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::dense {

inline constexpr uint8_t kBlockKind = 4;
inline constexpr char kTag[4] = {'D', '2', '8', 'D'};
inline constexpr uint8_t kExtTag = 0xEA;

// One typed column of a `Columns` batch.
struct ColData {
  struct Bools {
    std::vector<uint8_t> values;  // not 0: true
  };
  // Cell i is area[offsets[i], offsets[i + 1]); Str when `text`, else Bytes.
  struct Texts {
    bool text = true;
    std::vector<uint8_t> area;
    std::vector<uint64_t> offsets;
  };
  using Data = std::variant<std::vector<uint8_t>, std::vector<uint16_t>, std::vector<uint32_t>,
                            std::vector<uint64_t>, std::vector<int8_t>, std::vector<int16_t>,
                            std::vector<int32_t>, std::vector<int64_t>, std::vector<float>, std::vector<double>,
                            Bools, Texts, std::vector<val::Val>>;
  Data data;

  // Number of cells (Texts: offset entries - 1, 0 for an empty table).
  uint64_t len() const noexcept;
  // The value of cell i < len(): Int (BigInt above 2^63-1), Float, Bool, Str
  // (invalid UTF-8 replaced) or Bytes, or a copy of the stored value.
  val::Val get_val(uint64_t i) const;
  // Integer and Bools cells as an integer; none for the other kinds.
  std::optional<__int128> get_i128(uint64_t i) const;
};

// The records of a batch in one of five forms.
struct DenseRows {
  struct Rows {
    std::vector<std::vector<val::Val>> rows;  // one value per shape field
  };
  struct Dicts {
    std::vector<val::Val> dicts;  // field name -> value
  };
  struct Strided {
    uint64_t stride = 0;
    std::vector<val::Val> values;  // row order
  };
  struct Columns {
    uint64_t count = 0;
    std::vector<ColData> columns;  // shape field order
  };
  struct Raw {
    std::vector<uint8_t> area;
    std::vector<uint32_t> offsets;  // one more than there are records
  };
  std::variant<Rows, Dicts, Strided, Columns, Raw> form;

  uint64_t len() const noexcept;
};

// Extension values of one u: (key, value) pairs; a key is an extension
// field's name or its v (number or "v<digits>"); values may be None.
struct ExtRow {
  nat::Nat u;
  std::vector<std::pair<val::Val, val::Val>> pairs;
};

// The next block's worth of `Raw` records: `area` points into the input,
// `offsets` are rebased to 0, `next` is the record index after the last.
struct RawTake {
  std::span<const uint8_t> area;
  std::vector<uint32_t> offsets;
  uint64_t next = 0;
};

// A decoded dense record.
struct DenseRecord {
  nat::Nat realm;
  nat::Nat u;                              // 0 from the decoder; reads set it
  val::Dict fields;                        // (field name, value) in shape order
  uint64_t shape_id = 0;
  std::map<nat::Nat, val::Val> base;        // v -> value of the shape's fields
  std::map<nat::Nat, val::Val> extensions;  // v -> value of the other stored v
  uint8_t lane = 0;
};

// Replaces the value of the first pair named `name`, else appends the pair.
void set_or_push(val::Dict& list, std::string_view name, val::Val value);
// Replaces the value of the first pair named `name`; drops it otherwise.
void set_value(val::Dict& list, std::string_view name, val::Val value);

}  // namespace orvdb::db::dense

namespace orvdb::db::read {
// The same on a Dict value: a present key keeps its place.
void set_or_push(val::Val& dict, std::string_view name, val::Val value);
}  // namespace orvdb::db::read
