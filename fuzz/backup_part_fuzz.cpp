// The readers a store applies a partial backup through: the part's journal
// head text and its journal rows, from arbitrary bytes. Each answers a value
// that holds what it promises, or an error; nothing else.
//
// Input: a kind byte for the meta row (0: none, 1: text value, 2: number
// value, 3: no value field), a length byte and the text; the store's head
// (one byte); then rows until the input ends: a flags byte (bit i set: field
// i left out, bit 7: "_u" left out), a sequence offset byte, an operation
// byte, realm, u, v and lane bytes, and a length byte with the user name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/sicherung.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace {

using orvdb::val::Val;
using namespace orvalin::store;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Input {
  const uint8_t* p;
  size_t n;
  bool empty() const { return n == 0; }
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::string text(size_t len) {
    len = len < n ? len : n;
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
};

// What the head reader must accept: digits, a "+" before them allowed,
// within 64 bits.
std::optional<uint64_t> expected_end(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

const char* const kOps[] = {"put", "delete", "realm_create", "hidden", "PUT", ""};
const char* const kFields[] = {"op", "realm", "u", "v", "lane", "user", "ts_ms", "name"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t kind = in.byte() % 4;
  const std::string head_text = in.text(in.byte() % 32);
  std::optional<Val> meta;
  if (kind != 0) {
    Val d = Val::dict();
    d.set("name", Val("journal_head"));
    if (kind == 1) d.set("value", Val(head_text));
    if (kind == 2) d.set("value", Val(uint64_t{head_text.size()}));
    meta = std::move(d);
  }
  auto end = sicherung::part_end(meta);
  const std::optional<uint64_t> want = kind == 1 ? expected_end(head_text) : std::nullopt;
  if (end.has_value() != want.has_value()) die("journal head accepted or refused wrongly");
  if (end && *end != *want) die("journal head read wrongly");
  if (!end && orvalin::error::ErrorInfo::from(end.error()).key != "INVALID.backup_part") die("head error key");

  const uint64_t head = in.byte();
  std::vector<Val> rows;
  while (!in.empty() && rows.size() < 64) {
    const uint8_t flags = in.byte();
    const uint64_t seq = head + 1 + rows.size() + in.byte() % 3;  // mostly in order
    std::vector<Val> fields{Val(kOps[in.byte() % 6]), Val(uint64_t{in.byte()}), Val(uint64_t{in.byte()}),
                            Val(uint64_t{in.byte()}), Val(uint64_t{in.byte()}), Val(in.text(in.byte() % 8)),
                            Val(uint64_t{1}),         Val("")};
    Val row = Val::dict();
    for (size_t i = 0; i < fields.size(); ++i) {
      if ((flags & (1u << i)) == 0) row.set(kFields[i], fields[i]);
    }
    if ((flags & 0x80) == 0) row.set("_u", Val(seq));
    rows.push_back(std::move(row));
  }
  const uint64_t part_to = end ? *end : head + rows.size();
  auto entries = sicherung::part_entries(rows, head, part_to);
  if (!entries) return 0;
  if (part_to < head || entries->size() != part_to - head) die("rows accepted that do not follow on");
  for (size_t i = 0; i < entries->size(); ++i) {
    const orvalin::model::JournalEntry& e = (*entries)[i];
    if (e.seq != head + 1 + i) die("a gap was accepted");
    // A row read is a row the store writes back the same.
    Val again = Val::dict();
    const std::vector<Val> written = sicherung::journal_row(e);
    for (size_t k = 0; k < written.size(); ++k) again.set(kFields[k], written[k]);
    again.set("_u", Val(e.seq));
    auto parsed = Store::parse_entry(again);
    if (!parsed || !(*parsed == e)) die("an entry does not survive its own row");
  }
  return 0;
}
