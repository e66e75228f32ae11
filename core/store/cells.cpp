// Cell reads, listings and the guarded cell writes of the store.
#include <algorithm>
#include <span>

#include "core/store/store.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/crypto.h"
#include "engine/value/expected.h"
#include "core/store/internal.h"

namespace orvalin::store {
namespace {

using internal::dec;

using error::Error;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::val::Val;

// The whole v span of a u-Bahn lane.
const Nat& v_span_end() {
  // Built once, on first use. The bound lies far above 2^64, so a range read up to it can return v
  // values that do not fit 64 bits; callers have to check to_u64.
  static const Nat end = Nat::pow10(100);
  return end;
}

}  // namespace

// Absent asks for no text at all: an empty text is still a text and fails it. Otherwise the
// SHA-256 of the current bytes must equal hex, letter case included.
bool Expect::matches(const std::optional<std::string>& current) const {
  if (!current) return kind == Kind::Absent;
  if (kind == Kind::Absent) return false;
  const std::string digest = orvdb::crypto::sha256_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(current->data()), current->size()));
  // Equal lengths are needed before the loop below, which indexes hex by the digest's length.
  if (digest.size() != hex.size()) return false;
  // Runs over every byte: the time taken says nothing about where they differ.
  unsigned char diff = 0;
  for (size_t i = 0; i < digest.size(); ++i) diff |= static_cast<unsigned char>(digest[i] ^ hex[i]);
  return diff == 0;
}

// ---- Guards ----

Result<void> Store::require_content_realm(uint64_t realm) {
  // Reserved realms are sorted out first, so they answer RESERVED whether or not they are defined.
  if (reserved_for_content(realm)) return fail(Error::msg("RESERVED.realm", {{"realm", dec(realm)}}));
  if (!realm_defined(realm)) return fail(Error::msg("NOT_FOUND.realm", {{"realm", dec(realm)}}));
  return {};
}

Result<void> Store::require_not_head(const Addr& addr) {
  if (addr.v == kUHeadV && addr.lane == Lane::NL) {
    return fail(Error::msg("RESERVED.ubahn_head", {{"addr", addr.to_string()}}));
  }
  return {};
}

Result<void> Store::require_not_snapshot(const Addr& addr) {
  if (addr.realm == kSnapshotRealm && addr.v >= kAnchorStride && addr.lane == Lane::NL) {
    return fail(Error::msg("RESERVED.snapshot", {{"addr", addr.to_string()}}));
  }
  return {};
}

Result<void> Store::require_not_outline(const Addr& addr) {
  if (addr.lane == Lane::NL && addr.v >= kOutlineFirstV && addr.v < kAnchorStride) {
    return fail(Error::msg("RESERVED.outline", {{"addr", addr.to_string()}}));
  }
  return {};
}

// Refuses an NL write to an anchor version when a later version has a live cell on either lane.
// For v 400000002 the anchor is 4 and the search runs from 400000003 to 499999999; a live cell at
// 400000004 gives version=3 and newest=5.
Result<void> Store::require_newest(const Addr& addr) {
  if (addr.lane != Lane::NL || addr.v < kAnchorStride) return {};
  const uint64_t anchor = addr.v / kAnchorStride;
  const uint64_t base = anchor * kAnchorStride;
  // Computed as Nat: the range of the last anchors reaches past 2^64.
  const Nat lo = Nat::add_u64(Nat(addr.v), 1);
  const Nat hi = Nat::add_u64(Nat(base), kAnchorStride - 1);
  std::optional<Nat> newest;
  for (Lane lane : {Lane::NL, Lane::NR}) {
    ORV_ASSIGN(auto entries, db_->sparse_updates_for_u_range(Nat(addr.realm), Nat(addr.u), lo, hi, lane.number()));
    // Walks down from the highest v and stops at the first cell that is not deleted; the results
    // of the two lanes are then compared and the higher one is kept.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->second.is_tombstone()) continue;
      if (!newest || *newest < it->first) newest = it->first;
      break;
    }
  }
  if (!newest) return {};
  // newest lies in [v + 1, base + stride - 1], so the offset fits.
  const uint64_t offset = Nat::checked_sub(*newest, Nat(base))->small();
  return fail(Error::msg("OLD_VERSION.not_newest", {{"version", dec(addr.v - base + 1)},
                                                     {"anchor", dec(anchor)},
                                                     {"newest", dec(offset + 1)}}));
}

Result<void> Store::check_expect(const Addr& addr, const std::optional<Expect>& expect) {
  // Without an expectation the cell is not read, so one holding a non-text value does not block an
  // overwrite. With one, a read error comes back before any comparison.
  if (!expect) return {};
  ORV_ASSIGN(std::optional<std::string> current, get_text(addr));
  if (!expect->matches(current)) return fail(Error::msg("CONFLICT.cell_changed", {{"addr", addr.to_string()}}));
  return {};
}

// ---- Writes ----

Result<uint64_t> Store::put_text_if(const Addr& addr, std::string_view text, std::string_view user,
                                    const std::optional<Expect>& expect) {
  // The guards run from the store's role through realm, expectation, size and cell region to the
  // newest-version check, and the first failure decides the error. They all stand before the first
  // write, so a refusal leaves nothing to undo.
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(addr.realm));
  ORV_TRY(check_expect(addr, expect));
  if (text.size() > kMaxTextBytes) {
    return fail(Error::msg("INVALID.text_too_long", {{"bytes", dec(text.size())}, {"max", dec(kMaxTextBytes)}}));
  }
  ORV_TRY(require_not_head(addr));
  ORV_TRY(require_not_snapshot(addr));
  ORV_TRY(require_not_outline(addr));
  ORV_TRY(require_newest(addr));

  uint64_t counter = journal_head();
  // The heads are brought up to date before the cell. The division gives the anchor number, 3 for
  // v 300000000 and 0 for a v below kAnchorStride.
  Result<void> outcome = register_(counter, addr.realm, addr.u, addr.v / kAnchorStride, user);
  if (outcome) outcome = put_j(counter, addr, std::string(text), user);
  // Failures are collected in outcome instead of being returned early, because finish has to see
  // them: heads that register_ already wrote must be rolled back when a later step fails.
  return finish(counter, std::move(outcome));
}

Result<uint64_t> Store::delete_if(const Addr& addr, std::string_view user, const std::optional<Expect>& expect) {
  ORV_TRY(require_content_writable());
  ORV_TRY(require_content_realm(addr.realm));
  ORV_TRY(check_expect(addr, expect));
  // check_expect hands back no text, so the cell is read again. Expect::absent on an empty cell
  // passes the check above and still ends in NOT_FOUND here.
  ORV_ASSIGN(std::optional<std::string> current, get_text(addr));
  if (!current) return fail(Error::msg("NOT_FOUND.cell_empty", {{"addr", addr.to_string()}}));
  ORV_TRY(require_not_head(addr));
  ORV_TRY(require_not_snapshot(addr));
  ORV_TRY(require_not_outline(addr));
  ORV_TRY(require_newest(addr));

  // A journalled delete of a content cell: the entry numbered head + 1, the
  // cell cleared through the cell write, no head upkeep.
  uint64_t counter = journal_head();
  Result<void> outcome = put_j(counter, addr, std::nullopt, user);
  return finish(counter, std::move(outcome));
}

Result<uint64_t> Store::append_text(const Addr& addr, std::string_view text, std::optional<std::string_view> separator,
                                    std::string_view user) {
  // Reading comes before the write guards, so an undefined realm is reported by this read. The
  // size limit then applies to the joined text, inside put_text_if.
  ORV_ASSIGN(std::optional<std::string> current, get_text(addr));
  std::optional<std::string_view> existing;
  if (current) existing = *current;
  std::string joined = append_joined(existing, text, separator);
  return put_text_if(addr, joined, user, std::nullopt);
}

// ---- Reads ----

Result<std::optional<std::string>> Store::get_text(const Addr& addr) {
  // The heads realm is reserved for content and would be refused by the next check, so it branches
  // off first.
  if (addr.realm == kHeadsRealm) return read_raw(addr);
  ORV_TRY(require_content_realm(addr.realm));
  ORV_ASSIGN(std::optional<Val> value,
             db_->get_cell_value(Nat(addr.realm), Nat(addr.u), Nat(addr.v), addr.lane.number()));
  // A missing cell and a cell holding the empty value both read as no text; an empty string is
  // returned as a text.
  if (!value || value->is_none()) return std::optional<std::string>();
  if (std::string* s = value->if_str()) return std::optional<std::string>(std::move(*s));
  return fail(Error::msg("INVALID.cell_not_text", {{"addr", addr.to_string()}, {"value", value->py_repr()}}));
}

std::vector<Result<std::optional<std::string>>> Store::get_texts(std::span<const Addr> addrs) {
  // Each slot starts as a success without text, so the visitor fills in errors and texts and
  // leaves the slots of empty cells untouched.
  std::vector<Result<std::optional<std::string>>> out(addrs.size());
  // The visitor never fails, so neither do the reads as a whole.
  (void)visit_texts(addrs, [&](size_t i, Result<std::optional<std::string_view>> text) -> Result<void> {
    if (!text) out[i] = fail(std::move(text.error()));
    else if (*text) out[i] = std::optional<std::string>(std::string(**text));
    return {};
  });
  return out;
}

// Answers carry an index because they need not come in input order: for a content cell, a head and
// a content cell, the visitor gets index 1 first, and 0 and 2 afterwards from the batched read.
// The text view may point into a temporary, so a visitor must copy what it wants to keep.
Result<void> Store::visit_texts(std::span<const Addr> addrs, const TextVisit& visit) {
  auto give = [&](size_t i, const Result<std::optional<std::string>>& text) -> Result<void> {
    if (!text) return visit(i, fail(text.error()));
    if (!*text) return visit(i, std::optional<std::string_view>());
    return visit(i, std::optional<std::string_view>(**text));
  };
  // Heads and refused realms answer one by one; the rest is read together.
  std::vector<size_t> batch;
  std::vector<orvdb::db::CellKey> keys;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const Addr& a = addrs[i];
    if (a.realm == kHeadsRealm) {
      ORV_TRY(give(i, read_raw(a)));
      continue;
    }
    if (auto ok = require_content_realm(a.realm); !ok) {
      ORV_TRY(visit(i, fail(std::move(ok.error()))));
      continue;
    }
    batch.push_back(i);
    keys.push_back(orvdb::db::CellKey{Nat(a.realm), Nat(a.u), Nat(a.v), a.lane.number()});
  }
  std::vector<bool> answered(batch.size(), false);
  Result<void> visited;  // the first error of `visit`, which ends the reads
  auto read = db_->visit_cell_values(keys, [&](orvdb::db::Db::CellRead& r) -> orvdb::Result<void> {
    const size_t i = batch[r.index];
    // Marked before visit runs, so the fallback below cannot answer the same address twice.
    answered[r.index] = true;
    if (r.text) {
      visited = visit(i, std::optional<std::string_view>(*r.text));
    } else if (const std::optional<Val>& value = *r.value; !value || value->is_none()) {
      visited = visit(i, std::optional<std::string_view>());
    } else if (const std::string* s = value->if_str()) {
      visited = visit(i, std::optional<std::string_view>(*s));
    } else {
      visited = visit(i, fail(Error::msg("INVALID.cell_not_text",
                                         {{"addr", addrs[i].to_string()}, {"value", value->py_repr()}})));
    }
    // The engine's callback has its own error type. This error just stops the read, while the
    // visitor's real one waits in visited.
    if (!visited) return orvdb::unexpected<orvdb::error::Error>(orvdb::error::Error::orvdb("visit failed"));
    return {};
  });
  // Has to come before the test of read: a failing visitor makes read fail too, and the fallback
  // would go on calling it.
  ORV_TRY(visited);
  if (!read) {
    // Some cell does not read: the cells not answered yet answer as their
    // own reads do.
    for (size_t k = 0; k < batch.size(); ++k) {
      if (!answered[k]) ORV_TRY(give(batch[k], get_text(addrs[batch[k]])));
    }
  }
  return {};
}

Result<std::optional<std::string>> Store::read_raw(const Addr& addr) {
  // A head may be asked for before the heads realm is defined; that and a non-text value both
  // count as no text. Errors of the database read itself are still returned.
  if (!realm_defined(addr.realm)) return std::optional<std::string>();
  ORV_ASSIGN(std::optional<Val> value,
             db_->get_cell_value(Nat(addr.realm), Nat(addr.u), Nat(addr.v), addr.lane.number()));
  if (value) {
    if (std::string* s = value->if_str()) return std::optional<std::string>(std::move(*s));
  }
  return std::optional<std::string>();
}

Result<std::vector<std::pair<uint64_t, std::string>>> Store::list(uint64_t realm, uint64_t u, Lane lane) {
  ORV_TRY(require_content_realm(realm));
  return list_raw(realm, u, lane);
}

Result<std::vector<std::pair<uint64_t, std::string>>> Store::list_raw(uint64_t realm, uint64_t u, Lane lane) {
  // Starts at v 1, so a cell at v 0 is not listed.
  ORV_ASSIGN(auto entries, db_->sparse_updates_for_u_range(Nat(realm), Nat(u), Nat(1), v_span_end(), lane.number()));
  std::vector<std::pair<uint64_t, std::string>> out;
  for (auto& [v, cell] : entries) {
    if (cell.is_tombstone()) continue;
    std::optional<uint64_t> v64 = v.to_u64();
    std::string* text = cell.value.if_str();
    // Drops numbers, empty values and v above 64 bits, but keeps empty texts.
    if (!v64 || text == nullptr) continue;
    out.emplace_back(*v64, std::move(*text));
  }
  return out;
}

// Both bounds are included. The value is not looked at, so numbers and empty values count as live
// as long as the cell is not a tombstone. NL cells come before NR cells.
Result<std::vector<Addr>> Store::live_cells(uint64_t realm, uint64_t u, uint64_t v_from, uint64_t v_to) {
  std::vector<Addr> out;
  for (Lane lane : {Lane::NL, Lane::NR}) {
    ORV_ASSIGN(auto entries, db_->sparse_updates_for_u_range(Nat(realm), Nat(u), Nat(v_from), Nat(v_to),
                                                             lane.number()));
    for (const auto& [v, cell] : entries) {
      if (cell.is_tombstone()) continue;
      if (std::optional<uint64_t> v64 = v.to_u64()) out.push_back(Addr{realm, u, *v64, lane});
    }
  }
  return out;
}

Result<std::vector<uint64_t>> Store::cell_vs(uint64_t realm, uint64_t u, Lane lane) {
  ORV_ASSIGN(auto entries, db_->sparse_updates_for_u_range(Nat(realm), Nat(u), Nat(1), v_span_end(), lane.number()));
  std::vector<uint64_t> out;
  for (const auto& [v, cell] : entries) {
    if (cell.is_tombstone()) continue;
    const std::string* text = cell.value.if_str();
    std::optional<uint64_t> v64 = v.to_u64();
    // Stricter than list_raw: an empty text is left out too.
    if (text != nullptr && !text->empty() && v64) out.push_back(*v64);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvalin::store
