/*
 * Turns outline entries into part texts and back, checks entry lists, reads headings and excerpts
 * out of plain text, and lays a stored outline over the current anchors. encode cuts the entries
 * into runs and encode_part writes each run as one record; join decodes the texts in turn and puts
 * the runs together again. Neither direction looks at level ranges or repeated anchors, so a
 * caller that needs those rules must call validate itself.
 */
#include "core/store/outline.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/store/snapshot.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"

namespace orvalin::outline {

using error::Error;

namespace {

constexpr std::string_view kMagic = "OVLG";
constexpr uint8_t kVersion = 1;
constexpr uint64_t kReserve = 58;
constexpr uint64_t kMinLeft = 11;  // this much or less is refused
constexpr size_t kExcerptChars = 160;

Error data_error(std::string detail) { return Error::msg("INVALID.outline_data", {{"detail", std::move(detail)}}); }

// Has to agree with the bytes put_vu64 writes, since encode plans its cuts with it: seven bits to
// a byte and at least one byte, so 0 takes 1 and 300 takes 2.
size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

uint8_t clamp_level(uint64_t level) { return static_cast<uint8_t>(std::clamp<uint64_t>(level, 1, kMaxLevel)); }

// Without a line feed find gives npos and the whole text is the line. A carriage return before the
// line feed is dropped, so "##\r\n" still reads as a bare "##".
std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::string encode_part(uint64_t part, uint64_t parts, std::span<const Entry> entries) {
  std::vector<uint8_t> buf(kMagic.begin(), kMagic.end());
  // An entry takes at most 11 bytes: ten for a 64-bit varint and one for the level.
  buf.reserve(16 + 11 * entries.size() + 16);
  buf.push_back(kVersion);
  orvdb::nat::put_vu64(buf, part);
  orvdb::nat::put_vu64(buf, parts);
  orvdb::nat::put_vu64(buf, entries.size());
  for (const Entry& e : entries) {
    orvdb::nat::put_vu64(buf, e.k);
    buf.push_back(e.level);
  }
  std::string out(kPrefix);
  out += snapshot::b64_encode(buf);
  return out;
}

Result<std::vector<std::string>> encode(std::span<const Entry> entries, uint64_t max_chars) {
  // The comparison comes first because the subtraction is unsigned and would wrap for a small
  // max_chars.
  const uint64_t left = max_chars > kReserve ? max_chars - kReserve : 0;
  if (left <= kMinLeft) return fail(Error::msg("INVALID.outline_part_size"));
  // Base64 spends four characters on three bytes, so the characters left become a byte budget: 70
  // - 58 = 12 characters give 9 bytes. Dividing first rounds down to whole groups.
  const uint64_t budget = left / 4 * 3;
  std::vector<std::pair<size_t, size_t>> cuts;
  size_t start = 0;
  uint64_t running = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t size = varint_len(entries[i].k) + 1;
    // The test i > start keeps a part from being empty: an entry larger than the budget is still
    // placed, alone in its part.
    if (i > start && running + size > budget) {
      cuts.emplace_back(start, i);
      start = i;
      running = 0;
    }
    running += size;
  }
  // Closes the last run. With no entries it adds the cut (0, 0), so an empty outline still yields
  // one text.
  cuts.emplace_back(start, entries.size());
  std::vector<std::string> texts;
  texts.reserve(cuts.size());
  // Every header carries the total number of parts, so writing can start only when all cuts are
  // known.
  for (size_t p = 0; p < cuts.size(); ++p) {
    texts.push_back(encode_part(p + 1, cuts.size(), entries.subspan(cuts[p].first, cuts[p].second - cuts[p].first)));
  }
  return texts;
}

Result<Decoded> decode(std::string_view text) {
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return fail(data_error("not an outline cell"));
  }
  ORV_ASSIGN(std::vector<uint8_t> bytes, snapshot::b64_decode(text.substr(kPrefix.size())));
  // Five bytes are the identifier and the version, which the next checks read by fixed index.
  if (bytes.size() < 5 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != kMagic) {
    return fail(data_error("identifier missing"));
  }
  if (bytes[4] != kVersion) return fail(data_error("unknown format version " + std::to_string(bytes[4])));
  size_t pos = 5;
  Decoded out;
  ORV_ASSIGN(out.part, snapshot::get_varint(bytes, pos));
  ORV_ASSIGN(out.parts, snapshot::get_varint(bytes, pos));
  ORV_ASSIGN(uint64_t count, snapshot::get_varint(bytes, pos));
  // An entry takes at least two bytes, so a count above the record size cannot be right. Checking
  // it here also bounds the reserve below.
  if (out.part == 0 || out.part > out.parts || count > bytes.size()) return fail(data_error("invalid header"));
  out.entries.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    ORV_ASSIGN(uint64_t k, snapshot::get_varint(bytes, pos));
    // The varint may have ended on the last byte, so the level byte needs its own check.
    if (pos >= bytes.size()) return fail(data_error("data truncated"));
    out.entries.push_back(Entry{k, bytes[pos++]});
  }
  if (pos != bytes.size()) return fail(data_error("surplus data"));
  return out;
}

Result<std::vector<Entry>> join(std::span<const std::string> texts) {
  std::vector<Entry> out;
  // m counts from 1 like the part numbers. Texts that are out of order, repeated or incomplete
  // therefore fail at the first position that does not match.
  for (size_t m = 1; m <= texts.size(); ++m) {
    ORV_ASSIGN(Decoded d, decode(texts[m - 1]));
    if (d.part != m || d.parts != texts.size()) {
      return fail(Error::msg("INVALID.outline_parts", {{"want", std::to_string(m)},
                                                       {"total", std::to_string(texts.size())},
                                                       {"part", std::to_string(d.part)},
                                                       {"parts", std::to_string(d.parts)}}));
    }
    out.insert(out.end(), d.entries.begin(), d.entries.end());
  }
  return out;
}

Result<void> validate(std::span<const Entry> entries) {
  std::unordered_set<uint64_t> seen;
  seen.reserve(entries.size());
  for (const Entry& e : entries) {
    // Comes before the duplicate check, so an entry that breaks both rules is reported for its
    // level.
    if (e.k == 0 || e.level < 1 || e.level > kMaxLevel) {
      return fail(Error::msg("INVALID.outline_level", {{"anchor", std::to_string(e.k)},
                                                       {"level", std::to_string(e.level)},
                                                       {"max", std::to_string(kMaxLevel)}}));
    }
    if (!seen.insert(e.k).second) {
      return fail(Error::msg("INVALID.outline_duplicate", {{"anchor", std::to_string(e.k)}}));
    }
  }
  return {};
}

std::optional<uint8_t> heading_level(std::string_view text) {
  std::string_view line = first_line(text);
  size_t run = 0;
  while (run < line.size() && line[run] == '#') ++run;
  // The run is counted to its end, so seven "#" give no heading rather than level 6.
  if (run < 1 || run > kMaxLevel) return std::nullopt;
  if (run < line.size() && line[run] != ' ') return std::nullopt;
  return static_cast<uint8_t>(run);
}

// At most three spaces are skipped; with four, rest begins with a space and matches neither fence.
bool is_fence(std::string_view line) {
  size_t i = 0;
  while (i < 3 && i < line.size() && line[i] == ' ') ++i;
  std::string_view rest = line.substr(i);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

std::vector<std::string> excerpt(std::string_view text, size_t n) {
  std::vector<std::string> out;
  size_t at = 0;
  // at may equal the text size after a final line feed; that last empty line is blank and adds
  // nothing.
  while (out.size() < n && at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // core has to be a view into line, because the pointer difference below measures the leading
    // white space.
    std::string_view core = orvdb::unicode::trim_white_space(line);
    if (!core.empty()) {
      // Keep leading white space, drop the trailing run.
      line = line.substr(0, static_cast<size_t>(core.data() - line.data()) + core.size());
      // The limit counts characters while substr needs bytes, hence the conversion.
      out.emplace_back(line.substr(0, orvdb::utf8::prefix_bytes(line, kExcerptChars)));
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  return out;
}

std::vector<Entry> resolve(std::span<const Entry> stored, std::span<const Current> anchors) {
  std::unordered_set<uint64_t> present;
  present.reserve(anchors.size());
  for (const Current& a : anchors) present.insert(a.k);

  std::vector<Entry> out;
  std::unordered_set<uint64_t> taken;
  for (const Entry& e : stored) {
    // The presence test runs first, so only kept anchors enter taken. Of several entries for one
    // anchor the first stays, with its place and level.
    if (present.contains(e.k) && taken.insert(e.k).second) out.push_back(e);
  }

  if (out.empty()) {
    // With nothing stored to go by, an anchor without a heading takes over the level of the one
    // before it, starting from 1.
    uint8_t level = 1;
    for (const Current& a : anchors) {
      if (a.heading) level = clamp_level(*a.heading);
      out.push_back(Entry{a.k, level});
    }
    return out;
  }

  std::unordered_map<uint64_t, size_t> pos;
  // An insertion shifts every later position, so the index is rebuilt after each one.
  auto index = [&] {
    pos.clear();
    for (size_t i = 0; i < out.size(); ++i) pos[out[i].k] = i;
  };
  index();
  const Current* prev = nullptr;
  for (const Current& a : anchors) {
    if (!pos.contains(a.k)) {
      Entry e{a.k, 1};
      size_t at = 0;
      if (prev != nullptr) {
        // prev was either listed already or inserted in its own turn, so new anchors in a row form
        // a chain behind it.
        if (auto it = pos.find(prev->k); it != pos.end()) {
          at = it->second + 1;
          e.level = out[it->second].level;
        }
      }
      // The anchor's own heading outranks the level taken from its predecessor.
      if (a.heading) e.level = *a.heading;
      e.level = clamp_level(e.level);
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), e);
      index();
    }
    // Moves on for listed anchors too, since the next new one must follow its neighbour by
    // address, wherever that stands in the outline.
    prev = &a;
  }
  return out;
}

}  // namespace orvalin::outline
