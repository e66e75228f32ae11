// Snapshots in realm 44451: saving (with the freezing of referenced newest
// versions), listing and reading revisions.
#include <limits>
#include <map>
#include <set>
#include <tuple>

#include "core/store/snapshot.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"
#include "core/store/internal.h"

namespace orvalin::store {

using error::Error;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;

namespace {

using internal::dec;

constexpr uint64_t kNameMax = 200;      // characters
constexpr size_t kListedRefs = 20;      // references named in an error
// Highest version number that a save hands out, for a frozen copy as for a part. Version n sits at
// offset n - 1, so an anchor's final offset, kAnchorStride - 1, is not used by a save.
constexpr uint64_t kLastVersion = kAnchorStride - 1;

// Judges the number alone. Whether such a realm exists is a separate question, which the caller
// puts to realm_defined().
bool content_realm_number(uint64_t realm) {
  return !((realm >= kFirstSystemRealm && realm <= kSnapshotRealm) || realm == kSearchRealm ||
           realm == kSearchMapRealm);
}

// v of version `version` (1-based) of `anchor`, none past 2^64 - 1.
std::optional<uint64_t> version_v(uint64_t anchor, uint64_t version) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  // Tested before the multiplication, which could otherwise wrap. The next check refuses version
  // 0, whose version - 1 would wrap too. Anchor 1, version 2 gives 100000001. The version is not
  // held against the stride here, so callers must keep it inside the anchor's range.
  if (anchor > max / kAnchorStride) return std::nullopt;
  const uint64_t base = anchor * kAnchorStride;
  if (version == 0 || version - 1 > max - base) return std::nullopt;
  return base + (version - 1);
}

}  // namespace

// Returns whether the realm had to be created. It advances the caller's counter and finishes
// nothing itself, so the caller must pass that counter and the outcome to finish().
Result<bool> Store::ensure_snapshot_realm_tx(uint64_t& counter, std::string_view user) {
  if (realm_defined(kSnapshotRealm)) return false;
  model::JournalEntry created =
      entry(model::Op::realm_create, Addr{kSnapshotRealm, 0, 0, Lane::NL}, user, "Snapshots");
  created.seq = ++counter;
  ORV_TRY(db().create_realm(Nat(kSnapshotRealm), "Snapshots", "", std::nullopt, Nat(0)));
  ORV_TRY(journal(created));
  // Project 1 gets an empty head at once. Without it the first save would find no head for its
  // default project and stop with NOT_FOUND.snapshot_project.
  ORV_TRY(write_u_head(counter, kSnapshotRealm, 1, structure::Head{}, user));
  structure::Head head;
  head.short_ = "Snapshots";
  head.long_ = "Snapshots (eine u-Bahn je Projekt)";
  head.counter = 1;
  ORV_TRY(write_realm_head(counter, kSnapshotRealm, head, user));
  return true;
}

Result<uint64_t> Store::snapshot_init(std::string_view user) {
  ORV_TRY(require_content_writable());
  uint64_t counter = journal_head();
  // ORV_TRY leaves the lambda and not the method, so a failure halfway still reaches finish()
  // along with the counter. If the realm exists already, the counter stays at the journal head.
  Result<void> outcome = [&]() -> Result<void> {
    ORV_TRY(ensure_snapshot_realm_tx(counter, user));
    return {};
  }();
  return finish(counter, std::move(outcome));
}

// Works in two stages. References and name are checked first without writing; then one lambda
// creates the realm if needed, freezes, picks the anchor and stores the parts. A failure in the
// second stage goes through finish() like a success, so no early return may be placed between the
// first write and that call.
Result<SnapSaved> Store::snapshot_save(uint64_t project, std::string_view name, std::optional<uint64_t> anchor,
                                       const std::vector<Addr>& refs, uint64_t budget, std::string_view user) {
  ORV_TRY(require_content_writable());
  if (refs.empty()) return fail(Error::msg("INVALID.snapshot_empty"));

  // Every reference must name a content anchor cell holding a text; the
  // texts are kept for the freezing below.
  std::map<Addr, std::string> texts;
  std::vector<std::string> bad;
  auto anchor_ref = [&](const Addr& r) {
    return content_realm_number(r.realm) && realm_defined(r.realm) && r.v >= kAnchorStride;
  };
  std::vector<Addr> readable;
  for (const Addr& r : refs) {
    if (anchor_ref(r)) readable.push_back(r);
  }
  // The results come in the order of `readable`. The loop below applies the same anchor_ref() test
  // and moves `next` on for passing references only, which keeps each result with its reference;
  // the two tests must stay identical.
  std::vector<Result<std::optional<std::string>>> read = get_texts(readable);
  size_t next = 0;
  for (const Addr& r : refs) {
    if (!anchor_ref(r)) {
      bad.push_back(r.to_string() + " (no content anchor)");
      continue;
    }
    ORV_ASSIGN(std::optional<std::string> text, std::move(read[next++]));
    if (!text || text->empty()) {
      bad.push_back(r.to_string() + " (empty)");
      continue;
    }
    // A reference given twice keeps its first text. Once `bad` is known to be empty, each
    // reference has an entry, which the texts.at() of the freeze relies on.
    texts.emplace(r, std::move(*text));
  }
  if (!bad.empty()) {
    std::string list;
    // The count covers all bad references, the list the first 20: with 25 of them the error says
    // 25 and names 20.
    for (size_t i = 0; i < bad.size() && i < kListedRefs; ++i) list += (i ? ", " : "") + bad[i];
    return fail(Error::msg("NOT_FOUND.snapshot_refs", {{"count", dec(bad.size())}, {"list", list}}));
  }

  const std::string trimmed(orvdb::unicode::trim_white_space(name));
  if (orvdb::utf8::char_count(trimmed) > kNameMax) return fail(Error::msg("INVALID.snapshot_name"));
  if (project == 0) project = 1;

  uint64_t counter = journal_head();
  SnapSaved saved;
  saved.u = project;
  auto write = [&]() -> Result<void> {
    ORV_TRY(ensure_snapshot_realm_tx(counter, user));
    ORV_ASSIGN(std::optional<structure::Head> head, u_head(kSnapshotRealm, project));
    if (!head) return fail(Error::msg("NOT_FOUND.snapshot_project", {{"u", dec(project)}}));

    // Freeze: an NL reference to its anchor's newest version gets a copy
    // above it, so the referenced version can no longer change.
    std::set<std::tuple<uint64_t, uint64_t, uint64_t>> seen;
    for (const Addr& r : refs) {
      if (r.lane != Lane::NL) continue;
      const uint64_t a = r.v / kAnchorStride;
      if (!seen.emplace(r.realm, r.u, a).second) continue;
      ORV_ASSIGN(uint64_t n, top_version(r.realm, r.u, a));
      // top_version() counts from 1 and the offset within the anchor from 0. For v = 200000001 the
      // offset is 1, hence version 2, and the freeze goes ahead if n is 2.
      if (n != r.v % kAnchorStride + 1) continue;
      // The copy would land in the next anchor's range (or past 2^64).
      std::optional<uint64_t> copy_v = n < kLastVersion ? version_v(a, n + 1) : std::nullopt;
      if (!copy_v) return fail(Error::msg("INVALID.versions_full", {{"anchor", dec(a)}}));
      const Addr copy{r.realm, r.u, *copy_v, Lane::NL};
      ORV_TRY(register_(counter, r.realm, r.u, a, user));
      ORV_TRY(put_j(counter, copy, texts.at(r), user));
      saved.frozen.push_back(copy);
    }

    uint64_t t = 1;
    // A given anchor must already hold a version and gets the parts after its newest one. A blank
    // name then falls back to the name stored at version 1, and to "snap-" with the anchor number
    // if that cell gives none.
    if (anchor) {
      saved.anchor = *anchor;
      ORV_ASSIGN(uint64_t n, top_version(kSnapshotRealm, project, *anchor));
      if (n == 0) {
        return fail(Error::msg("NOT_FOUND.snapshot_anchor", {{"anchor", dec(*anchor)}, {"u", dec(project)}}));
      }
      t = n + 1;
      if (!trimmed.empty()) {
        saved.name = trimmed;
      } else {
        ORV_ASSIGN(std::optional<std::string> first, snapshot_first_part(project, *anchor));
        saved.name = first ? std::move(*first) : "snap-" + dec(*anchor);
      }
    } else {
      // The counter is a starting point and may lag behind the cells. With counter 1 and anchors 2
      // and 3 in use, the loop settles on 4. The version_v() test also ends the search before the
      // addresses run past 2^64 - 1.
      uint64_t a = head->counter + 1;
      while (true) {
        if (!version_v(a, kLastVersion)) return fail(Error::msg("INVALID.snapshot_revisions_full", {{"anchor", dec(a)}}));
        ORV_ASSIGN(uint64_t n, top_version(kSnapshotRealm, project, a));
        if (n == 0) break;
        ++a;
      }
      saved.anchor = a;
      saved.name = trimmed.empty() ? "snap-" + dec(a) : trimmed;
    }

    // The name must be settled by now, because each part carries it and its length takes from the
    // budget.
    ORV_ASSIGN(std::vector<std::string> parts, snapshot::encode(saved.name, refs, budget));
    // The last part gets version t + parts - 1, which may reach kAnchorStride - 1 at most. Since
    // version_v() accepts that version, it also accepts the lower t, so the dereference below has
    // a value.
    if (t + parts.size() > kAnchorStride || !version_v(saved.anchor, t + parts.size() - 1)) {
      return fail(Error::msg("INVALID.snapshot_revisions_full", {{"anchor", dec(saved.anchor)}}));
    }
    saved.v = *version_v(saved.anchor, t);
    saved.parts = parts.size();
    ORV_TRY(register_(counter, kSnapshotRealm, project, saved.anchor, user));
    for (size_t k = 0; k < parts.size(); ++k) {
      ORV_TRY(put_j(counter, Addr{kSnapshotRealm, project, saved.v + k, Lane::NL}, std::move(parts[k]), user));
    }
    return {};
  };
  Result<void> outcome = write();
  ORV_TRY(finish(counter, std::move(outcome)));
  return saved;
}

Result<std::vector<SnapInfo>> Store::snapshot_list(uint64_t project) {
  std::vector<SnapInfo> out;
  if (!realm_defined(kSnapshotRealm)) return out;
  if (project == 0) project = 1;
  ORV_ASSIGN(auto cells, list_raw(kSnapshotRealm, project, Lane::NL));
  // Grouping looks at the last entry alone and so needs the cells in ascending v. Cells below
  // kAnchorStride belong to no anchor, and texts that do not decode are passed over.
  for (const auto& [v, text] : cells) {
    if (v < kAnchorStride) continue;
    auto part = snapshot::decode(text);
    if (!part) continue;
    if (part->part == 1) {
      const uint64_t a = v / kAnchorStride;
      if (out.empty() || out.back().anchor != a) out.push_back(SnapInfo{a, {}, {}});
      // Each later revision overwrites the name, so the list shows that of the newest revision.
      out.back().name = part->name;
      out.back().revisions.push_back(SnapRevision{v, part->refs.size(), part->parts});
    } else if (!out.empty() && !out.back().revisions.empty()) {
      // Later parts add to the revision opened last: 30 references in 8 parts are listed as 30
      // entries.
      out.back().revisions.back().entries += part->refs.size();
    }
  }
  return out;
}

Result<SnapState> Store::snapshot_get(uint64_t u, uint64_t v) {
  if (u == 0 || v == 0) return fail(Error::msg("INVALID.addr_min_1"));
  ORV_ASSIGN(std::optional<std::string> first, read_raw(Addr{kSnapshotRealm, u, v, Lane::NL}));
  if (!first || first->empty()) return fail(Error::msg("NOT_FOUND.snapshot_at", {{"u", dec(u)}, {"v", dec(v)}}));
  ORV_ASSIGN(snapshot::Part head, snapshot::decode(*first));
  if (head.part != 1) {
    return fail(Error::msg("INVALID.snapshot_not_start", {{"u", dec(u)}, {"v", dec(v)}, {"part", dec(head.part)}}));
  }
  // The stated total is not trusted for memory: texts are gathered one by
  // one, and the first missing part ends the read. The first part is not
  // decoded twice.
  const uint64_t total = head.parts;
  std::vector<std::string> rest;
  for (uint64_t i = 1; i < total; ++i) {
    std::optional<std::string> text;
    // Near the top of the number range v + i would wrap to a low address. The text then stays
    // empty and the part is reported as missing.
    if (v <= std::numeric_limits<uint64_t>::max() - i) {
      ORV_ASSIGN(text, read_raw(Addr{kSnapshotRealm, u, v + i, Lane::NL}));
    }
    if (!text || text->empty()) return fail(Error::msg("NOT_FOUND.snapshot_part", {{"part", dec(i + 1)}}));
    rest.push_back(std::move(*text));
  }
  ORV_ASSIGN(auto joined, snapshot::join(std::move(head), rest));
  return SnapState{std::move(joined.first), total, std::move(joined.second)};
}

// Gives the name held by an anchor's version 1. An anchor out of range, a missing cell or a text
// that does not decode yields nullopt, so the caller can choose another name; anchor 0 and failed
// reads are errors.
Result<std::optional<std::string>> Store::snapshot_first_part(uint64_t u, uint64_t anchor) {
  if (anchor == 0) return fail(Error::msg("INVALID.addr_min_1"));
  std::optional<uint64_t> v = version_v(anchor, 1);
  if (!v || u == 0) return std::optional<std::string>();
  ORV_ASSIGN(std::optional<std::string> text, read_raw(Addr{kSnapshotRealm, u, *v, Lane::NL}));
  if (!text) return std::optional<std::string>();
  auto part = snapshot::decode(*text);
  if (!part) return std::optional<std::string>();
  return std::optional<std::string>(std::move(part->name));
}

}  // namespace orvalin::store
