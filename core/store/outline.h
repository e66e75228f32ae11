// The outline of a u-Bahn: its anchors in reading order, each with a level
// from 1 to 6. This module owns the outline cell format ("orvalin-outline-1:"
// and the Base64 of an "OVLG" record, split into parts under a size limit),
// its checks, and what the store's outline view needs to turn a stored
// outline into rows: resolving it against the anchors a u-Bahn has now, the
// heading level and the excerpt of an anchor text.
//
// Record of one part (varints unsigned LEB128): "OVLG", version byte 1, part
// number, parts total, entry count, then per entry k as a varint and the
// level byte. Base64 and varints are the snapshot codec's; their errors keep
// the key INVALID.snapshot_data.
//
// Everything here is pure and keeps no state.
//
// Errors: INVALID.outline_data (`detail`: "not an outline cell", "identifier
// missing", "unknown format version {n}", "invalid header", "data truncated",
// "surplus data"); INVALID.snapshot_data (`detail`) from the shared codecs;
// INVALID.outline_part_size; INVALID.outline_parts (`want`, `total`, `part`,
// `parts`); INVALID.outline_level (`anchor`, `level`, `max`);
// INVALID.outline_duplicate (`anchor`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"

namespace orvalin::outline {

inline constexpr std::string_view kPrefix = "orvalin-outline-1:";
inline constexpr uint8_t kMaxLevel = 6;

// One line of an outline: anchor k (its versions from v = k * 10^8) and level.
struct Entry {
  uint64_t k = 0;
  uint8_t level = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// One decoded part.
struct Decoded {
  uint64_t part = 0;
  uint64_t parts = 0;
  std::vector<Entry> entries;
  friend bool operator==(const Decoded&, const Decoded&) = default;
};

// One row of the outline view.
struct Row {
  uint64_t k = 0;
  uint64_t v = 0;  // the anchor's newest NL version
  uint8_t level = 0;
  std::optional<uint8_t> heading;  // ATX level of the text's first line
  std::vector<std::string> excerpt;
  friend bool operator==(const Row&, const Row&) = default;
};

// An anchor of the u-Bahn, in address order, with the heading level of its
// newest NL text.
struct Current {
  uint64_t k = 0;
  std::optional<uint8_t> heading;
};

// Part texts, part 1 first; INVALID.outline_part_size when 11 characters or
// fewer remain of `max_chars` after the reserve of 58.
Result<std::vector<std::string>> encode(std::span<const Entry> entries, uint64_t max_chars);
std::string encode_part(uint64_t part, uint64_t parts, std::span<const Entry> entries);
Result<Decoded> decode(std::string_view text);
// The entries of all parts in order; no texts: the empty outline.
Result<std::vector<Entry>> join(std::span<const std::string> texts);
// Anchors 1.., levels 1 to 6, each anchor once; the first failure wins.
Result<void> validate(std::span<const Entry> entries);

// 1 to 6 when the first line starts with that many "#" followed by a space or
// its end; else none.
std::optional<uint8_t> heading_level(std::string_view text);
// Three backticks or tildes after at most three spaces.
bool is_fence(std::string_view line);
// The first n non-blank lines, right-trimmed, each cut to 160 characters.
std::vector<std::string> excerpt(std::string_view text, size_t n);
// The stored entries laid over the anchors there are now: entries of gone
// anchors drop out, each anchor is listed once, and every anchor the outline
// does not list follows its address predecessor.
std::vector<Entry> resolve(std::span<const Entry> stored, std::span<const Current> anchors);

}  // namespace orvalin::outline
