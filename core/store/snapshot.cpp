/*
 * Turns a name and a list of addresses into one or more printable texts and back. Each text is a
 * prefix followed by the Base64 of a binary part: identifier, version, part number, part count,
 * name, and then a lane byte and three varints per address. Encoding first cuts the list to fit a
 * character limit, since each part states the total, and then writes the parts. Decoding checks
 * one part on its own, and joining uses the part numbers to require a complete set in order.
 */
#include "core/store/snapshot.h"

#include "engine/value/crypto.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"

namespace orvalin::snapshot {

using error::Error;

namespace {

constexpr std::string_view kMagic = "OVLS";
constexpr uint8_t kVersion = 1;
// 44 characters of Base64 carry 33 bytes, and the largest estimate for one address in encode is 3
// * 10 + 2 = 32, so a single address fits within the smallest budget.
constexpr uint64_t kMinBudget = 44;

// Seven bits go into each byte: 127 takes one byte, 128 takes two, and the largest 64-bit value
// takes ten.
size_t varint_len(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

Error data_error(std::string detail) { return Error::msg("INVALID.snapshot_data", {{"detail", std::move(detail)}}); }

std::string b64_encode(std::span<const uint8_t> bytes) { return orvdb::crypto::b64encode(bytes); }

Result<std::vector<uint8_t>> b64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail(data_error("Base64 length"));
  auto r = orvdb::crypto::b64decode(text, orvdb::crypto::B64Mode::padded_groups);
  if (!r) return fail(data_error("invalid Base64"));
  return std::move(*r);
}

// Reads seven bits per byte, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. The position moves
// only on success, so after an error it still points at the start of the number.
Result<uint64_t> get_varint(std::span<const uint8_t> bytes, size_t& position) {
  uint64_t value = 0;
  size_t at = position;
  for (unsigned k = 0; k < 10; ++k, ++at) {
    if (at >= bytes.size()) return fail(data_error("data truncated"));
    const uint8_t b = bytes[at];
    if (k == 9) {
      // Only bit 63 is left; the other bits of a tenth byte are dropped.
      value |= uint64_t(b & 1) << 63;
      if (b & 0x80) return fail(data_error(at + 1 < bytes.size() ? "number too large" : "data truncated"));
    } else {
      value |= uint64_t(b & 0x7f) << (7 * k);
    }
    if (!(b & 0x80)) {
      position = at + 1;
      return value;
    }
  }
  return fail(data_error("number too large"));  // not reached: the tenth byte decides
}

std::string encode_part(std::string_view name, uint64_t part, uint64_t parts, std::span<const model::Addr> refs) {
  std::vector<uint8_t> buf(kMagic.begin(), kMagic.end());
  buf.reserve(name.size() + 10 * refs.size() + 16 + 30);
  buf.push_back(kVersion);
  orvdb::nat::put_vu64(buf, part);
  orvdb::nat::put_vu64(buf, parts);
  orvdb::nat::put_vu64(buf, name.size());
  buf.insert(buf.end(), name.begin(), name.end());
  orvdb::nat::put_vu64(buf, refs.size());
  for (const model::Addr& a : refs) {
    buf.push_back(a.lane.number());
    orvdb::nat::put_vu64(buf, a.realm);
    orvdb::nat::put_vu64(buf, a.u);
    orvdb::nat::put_vu64(buf, a.v);
  }
  std::string out(kPrefix);
  out += b64_encode(buf);
  return out;
}

Result<std::vector<std::string>> encode(std::string_view name, std::span<const model::Addr> refs,
                                        uint64_t max_chars) {
  // Room for the name and header once in Base64. A 10-byte name reserves (40 + 64) / 3 + 27 = 61
  // characters, so 105 is the smallest limit accepted for it. The comparison below keeps the
  // unsigned subtraction from wrapping.
  const uint64_t reserve = (4 * uint64_t(name.size()) + 64) / 3 + 27;
  const uint64_t budget = max_chars > reserve ? max_chars - reserve : 0;
  if (budget < kMinBudget) return fail(Error::msg("INVALID.snapshot_part_size"));
  // Dividing first counts whole groups of four only: a budget of 139 gives 34 groups, or 102
  // bytes.
  const uint64_t byte_budget = budget / 4 * 3;

  // Cut points: each part is refs[start, end).
  std::vector<std::pair<size_t, size_t>> cuts;
  size_t start = 0;
  uint64_t running = 0;
  for (size_t i = 0; i < refs.size(); ++i) {
    const uint64_t est = varint_len(refs[i].realm) + varint_len(refs[i].u) + varint_len(refs[i].v) + 2;
    // The i > start condition keeps a part from being cut empty.
    if (i > start && running + est > byte_budget) {
      cuts.emplace_back(start, i);
      start = i;
      running = 0;
    }
    running += est;
  }
  // Closes the last part. An empty list gives the single cut (0, 0), and so one text that carries
  // just the name.
  cuts.emplace_back(start, refs.size());

  std::vector<std::string> texts;
  texts.reserve(cuts.size());
  for (size_t p = 0; p < cuts.size(); ++p) {
    texts.push_back(encode_part(name, p + 1, cuts.size(), refs.subspan(cuts[p].first, cuts[p].second - cuts[p].first)));
  }
  return texts;
}

Result<Part> decode(std::string_view text) {
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return fail(Error::msg("INVALID.not_snapshot_cell"));
  }
  ORV_ASSIGN(std::vector<uint8_t> bytes, b64_decode(text.substr(kPrefix.size())));
  if (bytes.size() < 5 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 4) != kMagic) {
    return fail(data_error("identifier missing"));
  }
  if (bytes[4] != kVersion) return fail(data_error("unknown format version " + std::to_string(bytes[4])));
  size_t pos = 5;
  Part out;
  ORV_ASSIGN(out.part, get_varint(bytes, pos));
  ORV_ASSIGN(out.parts, get_varint(bytes, pos));
  ORV_ASSIGN(uint64_t name_len, get_varint(bytes, pos));
  // Compared with the bytes left, because pos + name_len could overflow for a huge length.
  if (name_len > bytes.size() - pos) return fail(data_error("name truncated"));
  out.name.assign(reinterpret_cast<const char*>(bytes.data() + pos), static_cast<size_t>(name_len));
  pos += static_cast<size_t>(name_len);
  if (!orvdb::utf8::valid(out.name)) return fail(data_error("name is not UTF-8"));
  ORV_ASSIGN(uint64_t count, get_varint(bytes, pos));
  // An address takes at least four bytes, so a count above the whole size cannot be met; refusing
  // it here also bounds the reserve below.
  if (out.part == 0 || out.part > out.parts || count > bytes.size()) return fail(data_error("invalid header"));
  out.refs.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    // get_varint checks its own bounds, but the lane byte is read directly.
    if (pos >= bytes.size()) return fail(data_error("data truncated"));
    ORV_ASSIGN(model::Lane lane, model::Lane::from_db(bytes[pos]));
    ++pos;
    ORV_ASSIGN(uint64_t realm, get_varint(bytes, pos));
    ORV_ASSIGN(uint64_t u, get_varint(bytes, pos));
    ORV_ASSIGN(uint64_t v, get_varint(bytes, pos));
    ORV_ASSIGN(model::Addr addr, model::Addr::new_(realm, u, v, lane));
    out.refs.push_back(addr);
  }
  if (pos != bytes.size()) return fail(data_error("surplus data"));
  return out;
}

Result<std::pair<std::string, std::vector<model::Addr>>> join(std::span<const std::string> texts) {
  if (texts.empty()) return std::pair<std::string, std::vector<model::Addr>>();
  ORV_ASSIGN(Part first, decode(texts[0]));
  return join(std::move(first), texts.subspan(1));
}

Result<std::pair<std::string, std::vector<model::Addr>>> join(Part first, std::span<const std::string> rest) {
  const size_t total = rest.size() + 1;
  // The total is the number of texts given: two texts of a three-part set fail at the first, which
  // says 3 where 2 is wanted, and swapped texts fail on the part number.
  auto in_place = [&](const Part& p, size_t m) -> Result<void> {
    if (p.part == m && p.parts == total) return {};
    return fail(Error::msg("INVALID.snapshot_parts", {{"want", std::to_string(m)},
                                                      {"total", std::to_string(total)},
                                                      {"part", std::to_string(p.part)},
                                                      {"parts", std::to_string(p.parts)}}));
  };
  ORV_TRY(in_place(first, 1));
  std::pair<std::string, std::vector<model::Addr>> out{std::move(first.name), std::move(first.refs)};
  for (size_t m = 2; m <= total; ++m) {
    // Part numbers start at 1 and the first part is already taken, so part 2 is rest[0].
    ORV_ASSIGN(Part p, decode(rest[m - 2]));
    ORV_TRY(in_place(p, m));
    out.second.insert(out.second.end(), p.refs.begin(), p.refs.end());
  }
  return out;
}

}  // namespace orvalin::snapshot
