// The snapshot cell format: a snapshot is a named, ordered list of cell
// addresses, kept as one or more cell texts ("orvalin-snapshot-1:" and the
// Base64 of an "OVLS" record). This module splits a snapshot into parts under
// a size budget, decodes one part and joins the parts of one snapshot. It
// also owns the Base64 wrappers and the varint reader that the outline cells
// share; their errors are INVALID.snapshot_data (`detail`) whichever format
// is read.
//
// Record of one part (varints unsigned LEB128): "OVLS", version byte 1, part
// number, parts total, name length, name bytes (UTF-8), address count, then
// per address the lane byte (0 NL, 1 NR) and realm, u, v.
//
// Everything here is pure and keeps no state. Decoders bound every count by
// the decoded length before they reserve memory for it.
//
// Errors: INVALID.not_snapshot_cell; INVALID.snapshot_data (`detail`: "Base64
// length", "invalid Base64", "identifier missing", "unknown format version
// {n}", "name truncated", "name is not UTF-8", "invalid header", "data
// truncated", "number too large", "surplus data"); INVALID.snapshot_part_size;
// INVALID.snapshot_parts (`want`, `total`, `part`, `parts`);
// INVALID.lane_number (`lane`); INVALID.addr_min_1.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::snapshot {

inline constexpr std::string_view kPrefix = "orvalin-snapshot-1:";

// One decoded part.
struct Part {
  std::string name;
  uint64_t part = 0;   // from 1
  uint64_t parts = 0;  // total of the snapshot
  std::vector<model::Addr> refs;
  friend bool operator==(const Part&, const Part&) = default;
};

// The texts of all parts, part 1 first, each at most `max_chars` characters
// long (the name's share estimated). INVALID.snapshot_part_size when fewer
// than 44 characters remain after the header reserve.
Result<std::vector<std::string>> encode(std::string_view name, std::span<const model::Addr> refs, uint64_t max_chars);
std::string encode_part(std::string_view name, uint64_t part, uint64_t parts, std::span<const model::Addr> refs);
Result<Part> decode(std::string_view text);
// (name of part 1, the refs of all parts in order); no texts: ("", {}).
Result<std::pair<std::string, std::vector<model::Addr>>> join(std::span<const std::string> texts);
// join() of texts whose first is already decoded as `first`.
Result<std::pair<std::string, std::vector<model::Addr>>> join(Part first, std::span<const std::string> rest);

// Standard alphabet, "=" padding. The decoder takes padded groups anywhere.
std::string b64_encode(std::span<const uint8_t> bytes);
Result<std::vector<uint8_t>> b64_decode(std::string_view text);

// Unsigned LEB128 of at most ten bytes; of a tenth byte only bit 0 counts.
// The position moves past the number on success only.
Result<uint64_t> get_varint(std::span<const uint8_t> bytes, size_t& position);

// INVALID.snapshot_data with `detail`.
error::Error data_error(std::string detail);

}  // namespace orvalin::snapshot
