/*
 * Turns a staged archive into rows of a store in two stages: planning reads the store and fills a
 * Plan, and writing carries that Plan out with the unpacked content. package_import drives both
 * and returns between them on a dry run, so a preview and a real import share the same planning
 * code. Journal numbers come from one counter that starts at the store's journal head and passes
 * by reference through the writing helpers; Store::finish gets it together with the outcome. Blobs
 * are imported before the first row is written.
 */
#include "core/backup/package_import.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/backup/package_inbox.h"
#include "core/backup/package_verify.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"

namespace orvalin::store::paket {

using error::Error;
using orvalin::paket::CellRow;
using orvalin::paket::fold_name;
using orvalin::paket::Manifest;
using orvalin::paket::Plan;
using orvalin::paket::Target;
using orvalin::paket::UbahnRows;
using orvalin::paket::Unpacked;
namespace fsys = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1'048'576;

std::string num(uint64_t n) { return std::to_string(n); }
std::string trimmed(std::string_view s) { return std::string(orvdb::unicode::trim_white_space(s)); }

Error not_free(uint64_t realm, uint64_t u) {
  return Error::msg("NOT_FREE.package_ubahn", {{"realm", num(realm)}, {"u", num(u)}});
}
Error no_ubahn(uint64_t realm, uint64_t u) { return Error::msg("NOT_FOUND.ubahn", {{"u", num(u)}, {"realm", num(realm)}}); }

Result<structure::Head> head_or_empty(const std::optional<std::string>& text, std::string_view format,
                                      std::string_view counter_key) {
  if (!text) return structure::Head{};
  return structure::Head::parse(*text, format, counter_key);
}

// Whether the u-Bahn holds a live cell other than at v 2.
Result<bool> holds_cells(Store& s, uint64_t realm, uint64_t u) {
  for (model::Lane lane : {model::Lane(model::Lane::NL), model::Lane(model::Lane::NR)}) {
    ORV_ASSIGN(auto cells, s.list(realm, u, lane));
    for (const auto& cell : cells)
      if (cell.first != kUHeadV) return true;
  }
  return false;
}

// A nonzero target.u asks to fill that u-Bahn: it must exist without cells, and target.name is
// ignored because the existing head keeps its names. With target.u at 0 a new number and name are
// chosen. The manifest must list at least one u-Bahn.
Result<void> plan_ubahn(Store& s, const Manifest& m, const Target& target, Plan& plan) {
  if (target.realm == 0) return fail(Error::msg("INVALID.package_target_ubahn"));
  ORV_TRY(s.require_content_realm(target.realm));
  ORV_ASSIGN(structure::Head head,
             head_or_empty(m.ubahns.front().head, structure::kUBahnHeadFormat, structure::kUBahnCounterKey));
  plan.source_u = m.u;
  plan.source_name = head.short_;
  plan.realm = target.realm;
  if (target.u != 0) {
    ORV_ASSIGN(std::optional<structure::Head> existing, s.u_head(target.realm, target.u));
    if (!existing) return fail(no_ubahn(target.realm, target.u));
    ORV_ASSIGN(bool full, holds_cells(s, target.realm, target.u));
    if (full) return fail(not_free(target.realm, target.u));
    plan.u = target.u;
    plan.name = existing->short_;
    plan.renamed = false;
    plan.create = false;
    return {};
  }
  ORV_ASSIGN(std::vector<structure::UBahn> list, s.ubahn_list(target.realm));
  std::string name = trimmed(target.name);
  // Without a wish the package's own name is used, altered if it is in use. A wish that was given
  // is refused when taken, not altered.
  if (name.empty()) {
    std::vector<std::string> shorts;
    for (const structure::UBahn& b : list) shorts.push_back(b.short_);
    name = orvalin::paket::free_name(head.short_, shorts);
  } else {
    for (const structure::UBahn& b : list)
      if (fold_name(b.short_) == fold_name(name))
        return fail(Error::msg("NAME_TAKEN.ubahn_short", {{"name", name}, {"u", num(b.u)}}));
  }
  ORV_TRY(structure::check_names(name, head.long_, false));
  plan.renamed = fold_name(name) != fold_name(head.short_);
  ORV_ASSIGN(std::optional<structure::Head> rhead, s.realm_head(target.realm));
  // The realm head's counter gives the first candidate: at 3 the search starts with 4, and without
  // a head it starts with 1. The loop steps past numbers that already have a head, so a counter
  // that lags behind does no harm.
  uint64_t u = rhead ? rhead->counter + 1 : 1;
  for (;; ++u) {
    ORV_ASSIGN(std::optional<structure::Head> taken, s.u_head(target.realm, u));
    if (!taken) break;
  }
  plan.u = u;
  plan.name = std::move(name);
  plan.create = true;
  return {};
}

Result<void> plan_realm(Store& s, const Manifest& m, const Target& target, Plan& plan) {
  if (target.realm != 0 || target.u != 0) return fail(Error::msg("INVALID.package_target_realm"));
  ORV_ASSIGN(structure::Head head,
             head_or_empty(m.realm_head, structure::kRealmHeadFormat, structure::kRealmCounterKey));
  // A blank short name in the realm head falls back to the name in the manifest, so the search for
  // a free name and the renamed test have something to start from.
  const std::string own = trimmed(head.short_).empty() ? m.realm_name : head.short_;
  ORV_ASSIGN(auto realms, s.realms());
  std::string name = trimmed(target.name);
  if (name.empty()) {
    std::vector<std::string> names;
    for (const auto& r : realms) names.push_back(r.second);
    name = orvalin::paket::free_name(own, names);
  } else {
    for (const auto& r : realms)
      if (fold_name(r.second) == fold_name(name))
        return fail(Error::msg("NAME_TAKEN.realm_name", {{"name", name}, {"realm", num(r.first)}}));
  }
  ORV_TRY(structure::check_names(name, head.long_, true));
  plan.renamed = fold_name(name) != fold_name(own);
  // Realm 1 is just a probe to obtain suggest_realm; whether 1 itself would do is not looked at.
  // package_write repeats the check with the planned number and turns that result into an error.
  ORV_ASSIGN(RealmCheck first, s.realm_check(1, name));
  plan.realm = first.suggest_realm;
  plan.u = std::nullopt;
  plan.name = std::move(name);
  plan.create = true;
  return {};
}

// The attachment record a row holds, if it is one.
std::optional<attach::Attachment> attached(const CellRow& r) {
  // The range test has to come before the subtraction, which would wrap for a v below kRecordBase.
  if (r.lane != model::Lane::NL || r.v < attach::kRecordBase || r.v > attach::kRecordLast) return std::nullopt;
  return attach::Attachment::from_cell(r.v - attach::kRecordBase, r.text);
}

// Leaves out attachment records whose blob the package does not carry and
// the account may not know; counts them.
Result<std::vector<UbahnRows>> keep_known_records(std::vector<UbahnRows> content, const Manifest& m,
                                                  const MayKnow& may_know, uint64_t& refused) {
  std::set<std::string> carried;
  for (const orvalin::paket::AttachEntry& a : m.attachments) carried.insert(a.sha256);
  for (UbahnRows& ub : content) {
    std::vector<CellRow> kept;
    kept.reserve(ub.second.size());
    for (CellRow& r : ub.second) {
      std::optional<attach::Attachment> a = attached(r);
      if (a && carried.count(a->sha256) == 0) {
        bool known = true;
        // The question is put per record, so two records of one blob ask twice. An error from
        // may_know ends the import and does not count as a refusal.
        if (may_know) {
          ORV_ASSIGN(known, may_know(a->sha256));
        }
        if (!known) {
          ++refused;
          continue;
        }
      }
      kept.push_back(std::move(r));
    }
    ub.second = std::move(kept);
  }
  return content;
}

}  // namespace

Result<void> package_put_ubahn(Store& s, uint64_t& counter, uint64_t realm, uint64_t u, const HeadChoice& choice,
                               const std::vector<CellRow>& rows, std::string_view user) {
  uint64_t anchors = 0;
  const CellRow* own = nullptr;
  for (const CellRow& r : rows) {
    // Integer division gives the anchor a row belongs to: a row five past the ninth stride yields
    // 9. The highest one becomes a lower bound for the head's counter.
    anchors = std::max(anchors, r.v / kAnchorStride);
    if (own == nullptr && r.lane == model::Lane::NL && r.v == kUHeadV) own = &r;
  }
  structure::Head package_head;
  if (own != nullptr) {
    ORV_ASSIGN(package_head, structure::Head::parse(own->text, structure::kUBahnHeadFormat,
                                                    structure::kUBahnCounterKey));
  }
  structure::Head head;
  if (std::holds_alternative<std::monostate>(choice)) {
    head = package_head;
    head.counter = std::max(head.counter, anchors);
  } else if (const NewShort* renamed = std::get_if<NewShort>(&choice)) {
    // Raised as well: a counter below the package's anchors would misstate
    // the new u-Bahn.
    head = package_head;
    head.short_ = renamed->name;
    head.counter = std::max(head.counter, anchors);
  } else {
    head = std::get<structure::Head>(choice);
    // The kept head supplies the names, but its counter must not fall below any of the three: 0 in
    // the target, 7 in the package and rows up to anchor 9 give 9.
    head.counter = std::max({head.counter, package_head.counter, anchors});
  }
  ORV_TRY(s.write_u_head(counter, realm, u, head, user));
  for (const CellRow& r : rows) {
    // write_u_head has already written the chosen head; putting the package's row as well would
    // bring back its names and its lower counter.
    if (r.lane == model::Lane::NL && r.v == kUHeadV) continue;
    ORV_ASSIGN(model::Addr addr, model::Addr::new_(realm, u, r.v, r.lane));
    ORV_TRY(s.put_j(counter, addr, r.text, user));
  }
  return {};
}

Result<Plan> package_write(Store& s, const Unpacked& unpacked, Plan plan, const std::vector<UbahnRows>& content,
                           std::string_view user, std::optional<uint64_t> owner) {
  const Manifest& m = unpacked.manifest;
  attach::Blobs blobs = attach::store_blobs(s);
  for (const orvalin::paket::AttachEntry& a : m.attachments) {
    // The blob is stored under the digest of its bytes, so a digest other than the listed one
    // means the records would point at something else.
    ORV_ASSIGN(auto imported, blobs.import_file(unpacked.blob(a.sha256)));
    if (imported.first != a.sha256)
      return fail(Error::msg("CONFLICT.package_attachment_checksum", {{"sha256", a.sha256}}));
  }
  // Scans the rows of all u-Bahns before the first is put, so a bad cell at the very end still
  // stops the import with nothing journaled. A text may have 1 to kMaxTextBytes bytes, both
  // included.
  for (const UbahnRows& ub : content)
    for (const CellRow& r : ub.second)
      if (r.v == 0 || r.text.empty() || r.text.size() > kMaxTextBytes)
        return fail(Error::msg("INVALID.package_cell",
                               {{"u", num(ub.first)}, {"v", num(r.v)}, {"bytes", num(r.text.size())}}));

  const uint64_t head = s.journal_head();
  uint64_t counter = head;
  // Gathered in a lambda so that an early return inside it ends up as a value for finish.
  // Returning from package_write directly would skip finish and leave the begun writes open.
  auto write = [&]() -> Result<void> {
    if (m.is_ubahn()) {
      if (!plan.u) return fail(Error::msg("INVALID.package_target_ubahn"));
      const uint64_t u = *plan.u;
      const std::vector<CellRow> none;
      const std::vector<CellRow>& rows = content.empty() ? none : content.front().second;
      if (plan.create) {
        // The plan may have been made some time before the writing, so the number and the name are
        // looked up again here.
        ORV_ASSIGN(std::optional<structure::Head> there, s.u_head(plan.realm, u));
        if (there) return fail(not_free(plan.realm, u));
        ORV_ASSIGN(std::vector<structure::UBahn> list, s.ubahn_list(plan.realm));
        for (const structure::UBahn& b : list)
          if (fold_name(b.short_) == fold_name(plan.name))
            return fail(Error::msg("NAME_TAKEN.ubahn_short", {{"name", plan.name}, {"u", num(u)}}));
        ORV_TRY(package_put_ubahn(s, counter, plan.realm, u, NewShort{plan.name}, rows, user));
      } else {
        ORV_ASSIGN(std::optional<structure::Head> there, s.u_head(plan.realm, u));
        if (!there) return fail(no_ubahn(plan.realm, u));
        ORV_ASSIGN(bool full, holds_cells(s, plan.realm, u));
        if (full) return fail(not_free(plan.realm, u));
        ORV_TRY(package_put_ubahn(s, counter, plan.realm, u, *there, rows, user));
      }
      return s.register_(counter, plan.realm, u, 0, user);
    }
    ORV_ASSIGN(structure::Head rhead,
               head_or_empty(m.realm_head, structure::kRealmHeadFormat, structure::kRealmCounterKey));
    // From here on the names that check_names returns are used, not plan.name, so the realm row,
    // the journal entry and the head agree.
    ORV_ASSIGN(auto names, structure::check_names(plan.name, rhead.long_, true));
    ORV_ASSIGN(RealmCheck check, s.realm_check(plan.realm, names.first));
    const CheckScope place = s.role() == StoreRole::server ? CheckScope::Server : CheckScope::ThisDb;
    ORV_TRY(check.into_result(plan.realm, names.first, place));
    model::JournalEntry created =
        s.entry(model::Op::realm_create, model::Addr{plan.realm, 0, 0, model::Lane::NL}, user, names.first);
    // Takes the first number after the journal head, which makes realm_create the first entry of
    // the import's range. It must happen before the u-Bahns advance the same counter.
    created.seq = ++counter;
    ORV_TRY(s.db().create_realm(orvdb::nat::Nat(plan.realm), names.first, "", std::nullopt, orvdb::nat::Nat(0)));
    ORV_TRY(s.journal(created));
    uint64_t top = 0;
    for (const UbahnRows& ub : content) {
      ORV_TRY(package_put_ubahn(s, counter, plan.realm, ub.first, std::monostate{}, ub.second, user));
      top = std::max(top, ub.first);
    }
    if (content.empty()) ORV_TRY(s.write_u_head(counter, plan.realm, 1, structure::Head{}, user));
    structure::Head written = rhead;
    written.short_ = names.first;
    written.long_ = names.second;
    // Covers the highest u-Bahn number written, which is why the realm head comes after the
    // u-Bahns: a package counter of 2 with u-Bahns 1 and 5 gives 5. The floor of 1 fits the empty
    // u-Bahn written for a package without any.
    written.counter = std::max({rhead.counter, top, uint64_t{1}});
    ORV_TRY(s.write_realm_head(counter, plan.realm, written, user));
    if (owner) ORV_TRY(s.take_ownership(*owner, plan.realm));
    return {};
  };
  Result<void> outcome = write();
  ORV_TRY(s.finish(counter, std::move(outcome)));
  // Reached only when finish reports success. Both ends belong to the range: a head of 40 and a
  // counter of 45 give 41 to 45.
  plan.journal = std::make_pair(head + 1, counter);
  return plan;
}

Result<Plan> package_import(Store& s, const ImportRequest& req) {
  ORV_TRY(s.require_content_writable());
  const fsys::path inbox_root = package_inbox(s);
  attach::Blobs inbox(inbox_root);
  std::optional<fsys::path> staged = inbox.content(req.sha256);
  if (!staged) return fail(Error::msg("NOT_FOUND.package_staged"));
  ORV_ASSIGN(Unpacked unpacked, orvalin::paket::unpack(*staged, inbox_root));
  // m refers into unpacked, and package_write fetches the blobs through it, so unpacked has to
  // live until the writing is done.
  const Manifest& m = unpacked.manifest;
  // The first condition keeps the product from overflowing; a limit too large to express in bytes
  // refuses nothing. With a limit of 1, 1048576 bytes pass and 1048577 are refused, while 0
  // refuses any attachment that is not empty.
  for (const orvalin::paket::AttachEntry& a : m.attachments)
    if (req.attach_max_mb <= UINT64_MAX / kMiB && a.size > req.attach_max_mb * kMiB)
      return fail(Error::msg("INVALID.attachment_too_large", {{"max", num(req.attach_max_mb)}}));

  Plan plan;
  plan.unit = m.unit;
  plan.source_realm = m.realm;
  plan.ubahns = m.ubahns.size();
  plan.attachments = m.attachments.size();
  plan.cells = m.cells;
  for (const orvalin::paket::AttachEntry& a : m.attachments) plan.attachment_bytes += a.size;
  // Holds for a realm package; plan_ubahn replaces it with the short name of the u-Bahn.
  plan.source_name = m.realm_name;
  if (m.is_ubahn()) {
    ORV_TRY(plan_ubahn(s, m, req.target, plan));
  } else {
    ORV_TRY(plan_realm(s, m, req.target, plan));
  }
  if (req.dry_run) return plan;

  // Verification needs the rows as they were packed, so it comes before records are left out.
  ORV_ASSIGN(std::vector<UbahnRows> verified, package_cells(unpacked));
  ORV_ASSIGN(std::vector<UbahnRows> content,
             keep_known_records(std::move(verified), m, req.may_know, plan.records_refused));
  ORV_ASSIGN(Plan done, package_write(s, unpacked, std::move(plan), content, req.user, req.owner));
  // content no longer holds the refused records, so the new realm is not noted as naming their
  // blobs.
  for (const UbahnRows& ub : content)
    for (const CellRow& r : ub.second)
      if (std::optional<attach::Attachment> a = attached(r)) attach::note_named(s, done.realm, a->sha256);
  inbox.remove(req.sha256);
  return done;
}

}  // namespace orvalin::store::paket
