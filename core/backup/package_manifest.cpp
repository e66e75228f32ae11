/*
 * Converts package manifests and import plans to and from dictionary values, hashes cell rows,
 * picks unused names and reads the rows of a u-Bahn from the engine. Manifest::from_val stops at
 * the first bad required key, while Plan::from_val replaces bad fields with defaults. Both rest on
 * u64_of and text_or_none, which turn a missing or wrongly typed value into nullopt and leave it
 * to the caller whether that is an error. CellDigest depends on the order of its add calls, and
 * read_ubahn returns rows in one fixed order.
 */
#include "core/backup/package_manifest.h"

#include <algorithm>

#include "core/attach/attach.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::paket {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

std::optional<uint64_t> u64_of(const Val* v) { return store::attach::u64_field(v); }

Error bad(std::string_view detail) { return Error::msg("INVALID.package_manifest", {{"detail", std::string(detail)}}); }

std::optional<std::string> text_or_none(const Val* v) {
  if (v != nullptr && v->is_str()) return *v->if_str();
  return std::nullopt;
}

Val opt_text(const std::optional<std::string>& t) { return t ? Val(*t) : Val(); }
Val opt_u64(const std::optional<uint64_t>& n) { return n ? Val(*n) : Val(); }

// Fills the buffer from its last byte to its first, so the hash sees big-endian bytes on any
// machine: 0x0102 becomes six zero bytes, then 01 and 02.
void put_u64(orvdb::crypto::Sha256& sha, uint64_t n) {
  uint8_t b[8];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  sha.update(std::span<const uint8_t>(b, 8));
}

}  // namespace

Val Manifest::to_val() const {
  Dict d;
  d.emplace_back("f", Val(kFormat));
  d.emplace_back("unit", Val(unit));
  d.emplace_back("realm", Val(realm));
  // The key is written only for the unit in which from_val asks for it.
  if (is_ubahn()) d.emplace_back("u", Val(u));
  d.emplace_back("realm_head", opt_text(realm_head));
  d.emplace_back("realm_name", Val(realm_name));
  List us;
  us.reserve(ubahns.size());
  for (const UEntry& e : ubahns) us.push_back(Val(Dict{{"u", Val(e.u)}, {"head", opt_text(e.head)}, {"cells", Val(e.cells)}}));
  d.emplace_back("ubahns", Val(std::move(us)));
  d.emplace_back("cells", Val(cells));
  d.emplace_back("digest", Val(digest));
  List as;
  as.reserve(attachments.size());
  for (const AttachEntry& a : attachments) as.push_back(Val(Dict{{"sha256", Val(a.sha256)}, {"size", Val(a.size)}}));
  d.emplace_back("attachments", Val(std::move(as)));
  d.emplace_back("store_id", Val(store_id));
  d.emplace_back("user", Val(user));
  d.emplace_back("ts_ms", Val(ts_ms));
  return Val(std::move(d));
}

// The order of the checks decides which key the error names when several are bad. A bad key inside
// a list entry is reported by its own name, without the entry's index, so "u" can mean the
// top-level number or one in "ubahns".
Result<Manifest> Manifest::from_val(const Val& v) {
  Manifest m;
  const Val* f = v.get("f");
  if (f == nullptr || !f->is_str() || *f->if_str() != kFormat) return fail(bad("f"));
  std::optional<uint64_t> realm = u64_of(v.get("realm"));
  if (!realm) return fail(bad("realm"));
  m.realm = *realm;
  const Val* unit = v.get("unit");
  if (unit == nullptr || !unit->is_str() || (*unit->if_str() != kUnitRealm && *unit->if_str() != kUnitUbahn))
    return fail(bad("unit"));
  m.unit = *unit->if_str();
  if (m.is_ubahn()) {
    std::optional<uint64_t> u = u64_of(v.get("u"));
    if (!u) return fail(bad("u"));
    m.u = *u;
  }
  const Val* ubahns = v.get("ubahns");
  if (ubahns == nullptr || !ubahns->is_list()) return fail(bad("ubahns"));
  for (const Val& e : *ubahns->if_list()) {
    UEntry entry;
    std::optional<uint64_t> u = u64_of(e.get("u"));
    if (!u) return fail(bad("u"));
    std::optional<uint64_t> cells = u64_of(e.get("cells"));
    if (!cells) return fail(bad("cells"));
    entry.u = *u;
    entry.cells = *cells;
    entry.head = text_or_none(e.get("head"));
    m.ubahns.push_back(std::move(entry));
  }
  const Val* attachments = v.get("attachments");
  if (attachments == nullptr || !attachments->is_list()) return fail(bad("attachments"));
  for (const Val& e : *attachments->if_list()) {
    std::optional<std::string> sha = text_or_none(e.get("sha256"));
    if (!sha || !store::attach::valid_sha(*sha)) return fail(bad("sha256"));
    std::optional<uint64_t> size = u64_of(e.get("size"));
    if (!size) return fail(bad("size"));
    m.attachments.push_back(AttachEntry{std::move(*sha), *size});
  }
  // The descriptive fields (realm_head, realm_name, store_id, user, ts_ms) never fail the
  // manifest: a wrong type falls back to none, an empty text or 0.
  m.realm_head = text_or_none(v.get("realm_head"));
  m.realm_name = text_or_none(v.get("realm_name")).value_or("");
  std::optional<uint64_t> cells = u64_of(v.get("cells"));
  if (!cells) return fail(bad("cells"));
  m.cells = *cells;
  std::optional<std::string> digest = text_or_none(v.get("digest"));
  if (!digest) return fail(bad("digest"));
  m.digest = std::move(*digest);
  m.store_id = text_or_none(v.get("store_id")).value_or("");
  m.user = text_or_none(v.get("user")).value_or("");
  m.ts_ms = u64_of(v.get("ts_ms")).value_or(0);
  // A u-Bahn package describes exactly the one u-Bahn its own u names: with u 3, the entries {3,
  // 4}, {4} and an empty list are all refused. The size is tested first, so ubahns[0] exists when
  // it is read.
  if (m.is_ubahn() && (m.ubahns.size() != 1 || m.ubahns[0].u != m.u)) return fail(bad("ubahns"));
  return m;
}

// Each row feeds 25 bytes plus its text: 8 for u, 1 for the lane, 8 for v, 8 for the length. The
// length goes in ahead of the text so that bytes cannot move between neighbouring rows unnoticed.
// Another order or width would give the same rows a different digest.
void CellDigest::add(uint64_t u, model::Lane lane, uint64_t v, std::string_view text) {
  put_u64(sha_, u);
  const uint8_t l = lane.number();
  sha_.update(std::span<const uint8_t>(&l, 1));
  put_u64(sha_, v);
  put_u64(sha_, text.size());
  sha_.update(orvdb::crypto::as_bytes(text));
  ++count_;
}

Dict Plan::to_fields() const {
  Dict d;
  d.emplace_back("unit", Val(unit));
  d.emplace_back("source_realm", Val(source_realm));
  d.emplace_back("source_u", opt_u64(source_u));
  d.emplace_back("source_name", Val(source_name));
  d.emplace_back("realm", Val(realm));
  d.emplace_back("u", opt_u64(u));
  d.emplace_back("name", Val(name));
  d.emplace_back("renamed", Val(renamed));
  d.emplace_back("create", Val(create));
  d.emplace_back("ubahns", Val(ubahns));
  d.emplace_back("cells", Val(cells));
  d.emplace_back("attachments", Val(attachments));
  d.emplace_back("attachment_bytes", Val(attachment_bytes));
  // Both ends are null together when there is no range; from_val likewise drops a range that has
  // only one end.
  d.emplace_back("first_seq", journal ? Val(journal->first) : Val());
  d.emplace_back("last_seq", journal ? Val(journal->second) : Val());
  d.emplace_back("records_refused", Val(records_refused));
  return d;
}

Plan Plan::from_val(const Val& v) {
  Plan p;
  auto text = [&](std::string_view key) { return text_or_none(v.get(key)).value_or(""); };
  auto num = [&](std::string_view key) { return u64_of(v.get(key)).value_or(0); };
  auto flag = [&](std::string_view key) {
    const Val* b = v.get(key);
    return b != nullptr && b->is_bool() && *b->if_bool();
  };
  p.unit = text("unit");
  p.source_realm = num("source_realm");
  p.source_u = u64_of(v.get("source_u"));
  p.source_name = text("source_name");
  p.realm = num("realm");
  p.u = u64_of(v.get("u"));
  p.name = text("name");
  p.renamed = flag("renamed");
  p.create = flag("create");
  p.ubahns = num("ubahns");
  p.cells = num("cells");
  p.attachments = num("attachments");
  p.attachment_bytes = num("attachment_bytes");
  std::optional<uint64_t> first = u64_of(v.get("first_seq"));
  std::optional<uint64_t> last = u64_of(v.get("last_seq"));
  if (first && last) p.journal = std::make_pair(*first, *last);
  p.records_refused = num("records_refused");
  return p;
}

std::string fold_name(std::string_view name) {
  return orvdb::unicode::lower(orvdb::unicode::trim_white_space(name));
}

std::string free_name(std::string_view wanted, const std::vector<std::string>& taken) {
  const std::string base(orvdb::unicode::trim_white_space(wanted));
  std::vector<std::string> folded;
  folded.reserve(taken.size());
  for (const std::string& t : taken) {
    std::string f = fold_name(t);
    // With blank names left out, an empty wanted name is never taken and is returned at once,
    // without a suffix.
    if (!f.empty()) folded.push_back(std::move(f));
  }
  auto is_taken = [&](std::string_view name) {
    return std::find(folded.begin(), folded.end(), fold_name(name)) != folded.end();
  };
  if (!is_taken(base)) return base;
  // The loop ends because each n gives a different candidate and the taken names are finite.
  for (uint64_t n = 2;; ++n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    // The suffix is plain ASCII, so its bytes equal its characters: " (2)" leaves 20 for the name,
    // " (10)" leaves 19. The comparison keeps the unsigned subtraction from wrapping.
    const size_t room = suffix.size() >= 24 ? 0 : 24 - suffix.size();
    std::string cut = base.substr(0, orvdb::utf8::prefix_bytes(base, room));
    // The cut may end just after a blank, which would put two blanks before the bracket; trimming
    // makes the result shorter than 24 instead.
    cut = std::string(orvdb::unicode::trim_white_space(cut));
    // Only the end is cut: the start was trimmed already.
    std::string candidate = cut + suffix;
    if (!is_taken(candidate)) return candidate;
  }
}

}  // namespace orvalin::paket

namespace orvalin::store::paket {

using orvdb::nat::Nat;

Result<std::vector<orvalin::paket::CellRow>> read_ubahn(orvdb::db::Db& db, uint64_t realm, uint64_t u) {
  std::vector<orvalin::paket::CellRow> rows;
  if (!db.has_realm(Nat(realm))) return rows;
  for (model::Lane lane : {model::Lane(model::Lane::NL), model::Lane(model::Lane::NR)}) {
    ORV_ASSIGN(auto cells, db.sparse_updates_for_u_range(Nat(realm), Nat(u), Nat(0),
                                                         Nat(std::numeric_limits<uint64_t>::max()), lane.number()));
    // Start of this lane's rows: the sort below covers only them, so NR rows stay behind the NL
    // rows already collected.
    const size_t first = rows.size();
    for (auto& [v, cell] : cells) {
      if (cell.is_tombstone()) continue;
      const std::string* text = cell.value.if_str();
      const std::optional<uint64_t> v64 = v.to_u64();
      // One live cell that is not text, or whose v does not fit 64 bits, fails the whole read, so
      // a caller never gets a row list with silent gaps. Tombstones are skipped before this check.
      if (text == nullptr || !v64)
        return fail(error::Error::msg("INVALID.package_cell_type",
                                      {{"realm", std::to_string(realm)}, {"u", std::to_string(u)}}));
      rows.push_back(orvalin::paket::CellRow{*v64, lane, *text});
    }
    std::sort(rows.begin() + static_cast<ptrdiff_t>(first), rows.end(),
              [](const auto& a, const auto& b) { return a.v < b.v; });
  }
  return rows;
}

}  // namespace orvalin::store::paket
