/*
 * Lists, finds, adds and deletes the attachment records kept as cells of a u-Bahn, and tracks
 * which digests a caller may name. Lookup, adding and deletion build on attach_list, which checks
 * the realm and drops cells that are not records. Adding passes its refusals and classify, picks
 * an id, commits through the journal and then calls note_named; deletion edits the realm list,
 * commits and then rescans the realm. The realm list is a file per blob under the blob root, while
 * proved uploads sit in one mutex-guarded map in memory.
 */
#include "core/attach/attach_ops.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "engine/platform/fileutil.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"

namespace orvalin::store::attach {

namespace fsys = std::filesystem;
using orvdb::nat::Nat;
using orvdb::val::Val;

namespace {

constexpr uint64_t kMiB = 1'048'576;
// A JSON list of realm numbers of at most 20 digits each.
constexpr uint64_t kMaxListFileBytes = 16 * kMiB;

error::Error attachment_not_found(uint64_t realm, uint64_t u, uint64_t id) {
  return error::Error::msg("NOT_FOUND.attachment",
                           {{"id", std::to_string(id)}, {"realm", std::to_string(realm)}, {"u", std::to_string(u)}});
}

// Trims before lower-casing, so " Bericht.PDF " and "bericht.pdf" give the same key.
std::string name_key(std::string_view name) {
  return orvdb::unicode::lower(orvdb::unicode::trim_white_space(name));
}


// ---- The derived list of realms naming a blob ----

fsys::path list_path(Store& s, std::string_view sha) {
  return store_blobs(s).root() / "_realms" / std::string(sha);
}

// None when the list is missing or damaged.
std::optional<std::set<uint64_t>> read_list(Store& s, std::string_view sha) {
  auto text = orvdb::fileutil::read_file(list_path(s, sha).string(), kMaxListFileBytes);
  if (!text) return std::nullopt;
  auto v = Val::from_json(*text);
  if (!v || !v->is_list()) return std::nullopt;
  std::set<uint64_t> out;
  for (const Val& item : *v->if_list()) {
    const int64_t* n = item.if_int();
    // One entry that is not a positive integer discards the whole list, so list_of rebuilds it
    // from the records instead of working with a part of it.
    if (!n || *n <= 0) return std::nullopt;
    out.insert(static_cast<uint64_t>(*n));
  }
  return out;
}

Result<void> write_list(Store& s, std::string_view sha, const std::set<uint64_t>& realms) {
  const fsys::path p = list_path(s, sha);
  // The first list written for a store finds no "_realms" folder yet.
  ORV_TRY(orvdb::fileutil::create_dirs(p.parent_path().string()));
  Val l = Val::list();
  for (uint64_t r : realms) l.push(Val(r));
  ORV_ASSIGN(std::string text, l.to_json());
  // Replaced whole: a reader sees the old list or the new one.
  ORV_TRY(orvdb::fileutil::write_file_durable(p.string(), text, false));
  return {};
}

// Whether a record of the realm names the blob (a scan of its u-Bahns).
Result<bool> realm_names(Store& s, uint64_t realm, std::string_view sha) {
  ORV_ASSIGN(std::vector<structure::UBahn> ubahns, s.ubahn_list(realm));
  for (const structure::UBahn& b : ubahns) {
    ORV_ASSIGN(std::vector<Attachment> records, attach_list(s, realm, b.u));
    for (const Attachment& a : records)
      if (a.sha256 == sha) return true;
  }
  return false;
}

Result<std::set<uint64_t>> rebuild_list(Store& s, std::string_view sha) {
  std::set<uint64_t> out;
  ORV_ASSIGN(auto realms, s.realms());
  for (const auto& entry : realms) {
    // A realm that refuses content access is left out rather than failing the rebuild, since
    // attach_list would refuse it in the scan below.
    if (!s.require_content_realm(entry.first)) continue;
    ORV_ASSIGN(bool names, realm_names(s, entry.first, sha));
    if (names) out.insert(entry.first);
  }
  // The result is stored even when it is empty, so the next list_of reads the file instead of
  // scanning the realms again. A failed write fails the rebuild.
  ORV_TRY(write_list(s, sha, out));
  return out;
}

Result<std::set<uint64_t>> list_of(Store& s, std::string_view sha) {
  if (std::optional<std::set<uint64_t>> l = read_list(s, sha)) return std::move(*l);
  return rebuild_list(s, sha);
}

// ---- Proved possession, per store and process ----

std::mutex g_proved_mu;
// Held in memory alone, so a restart forgets the proofs. The store id as outer key keeps an upload
// to one store from counting in another store opened by the same process.
std::map<std::string, std::set<std::pair<std::string, std::string>>> g_proved;  // store id -> (user, sha)

}  // namespace

Blobs store_blobs(Store& s) { return Blobs(Store::db_path(s.dir()).parent_path() / std::string(kBlobFolder)); }

Result<std::vector<Attachment>> attach_list(Store& s, uint64_t realm, uint64_t u) {
  ORV_TRY(s.require_content_realm(realm));
  // Only the record range: anchor texts above it are never read here.
  ORV_ASSIGN(auto cells, s.db().sparse_updates_for_u_range(Nat(realm), Nat(u), Nat(kRecordBase), Nat(kRecordLast),
                                                           model::Lane(model::Lane::NL).number()));
  std::vector<Attachment> out;
  for (auto& [v, cell] : cells) {
    // A deleted record leaves a tombstone in its cell, which is no record for a reader.
    if (cell.is_tombstone()) continue;
    const std::optional<uint64_t> v64 = v.to_u64();
    const std::string* text = cell.value.if_str();
    // The range is tested again before the subtraction below, which is unsigned and would wrap for
    // a v under kRecordBase.
    if (!v64 || !text || *v64 < kRecordBase || *v64 > kRecordLast) continue;
    if (std::optional<Attachment> a = Attachment::from_cell(*v64 - kRecordBase, *text)) out.push_back(std::move(*a));
  }
  // Callers depend on this order: attach_by_name walks the list backwards to meet the newest
  // record first.
  std::sort(out.begin(), out.end(), [](const Attachment& a, const Attachment& b) { return a.id < b.id; });
  return out;
}

Result<Attachment> attach_get(Store& s, uint64_t realm, uint64_t u, uint64_t id) {
  ORV_ASSIGN(std::vector<Attachment> records, attach_list(s, realm, u));
  for (Attachment& a : records)
    if (a.id == id) return std::move(a);
  return fail(attachment_not_found(realm, u, id));
}

Result<std::optional<Attachment>> attach_by_name(Store& s, uint64_t realm, uint64_t u, std::string_view name) {
  const std::string key = name_key(name);
  ORV_ASSIGN(std::vector<Attachment> records, attach_list(s, realm, u));
  // Ids grow with each addition, so the first hit from the back is the newest. With "a.txt" as ids
  // 2 and 5, id 5 is returned.
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (orvdb::unicode::lower(it->name) == key) return std::optional<Attachment>(std::move(*it));
  return std::optional<Attachment>();
}

// Two passes, because an identical record wins over a name clash even when the clash is newer.
// With id 1 "a.txt" of content X and id 2 "a.txt" of content Y, asking for "a.txt" with X and the
// anchor of id 1 gives Identical with id 1. The same name and content at another anchor is neither
// case and gives New, if no other record of that name differs in content.
Classified classify(std::span<const Attachment> records, std::string_view name, std::string_view sha256,
                    std::optional<uint64_t> anchor) {
  anchor = anchor_or_none(anchor);
  std::vector<const Attachment*> newest_first;
  for (const Attachment& a : records) newest_first.push_back(&a);
  std::sort(newest_first.begin(), newest_first.end(), [](const Attachment* a, const Attachment* b) { return a->id > b->id; });
  for (const Attachment* a : newest_first)
    if (a->sha256 == sha256 && a->anchor == anchor && same_name(a->name, name)) return {Kind::Identical, *a};
  for (const Attachment* a : newest_first)
    if (same_name(a->name, name) && a->sha256 != sha256) return {Kind::NameTaken, {}};
  return {Kind::New, {}};
}

Result<AddOutcome> attach_add_checked(Store& s, uint64_t realm, uint64_t u, std::optional<uint64_t> anchor,
                                      std::string_view name, std::string_view sha256, uint64_t size,
                                      std::string_view user, bool known) {
  ORV_TRY(s.require_content_writable());
  ORV_TRY(s.require_content_realm(realm));
  if (!valid_sha(sha256)) return fail(error::Error::msg("INVALID.sha256"));
  // From here on the cleaned name is used, for the duplicate test as well as for the record, so a
  // name given with a path compares equal to the stored one.
  ORV_ASSIGN(std::string cleaned, clean_name(name));
  ORV_ASSIGN(std::optional<structure::Head> head, s.u_head(realm, u));
  if (!head)
    return fail(error::Error::msg("NOT_FOUND.ubahn_r", {{"realm", std::to_string(realm)}, {"u", std::to_string(u)}}));
  anchor = anchor_or_none(anchor);
  ORV_ASSIGN(std::vector<Attachment> records, attach_list(s, realm, u));
  const Classified c = classify(records, cleaned, sha256, anchor);
  // Returned before the size limit and the blob check, so repeating an addition succeeds with the
  // old id and time even if the limit has since been lowered. Nothing is written.
  if (c.kind == Kind::Identical) return AddOutcome{c.record.id, c.record.ts_ms, true, false};

  ORV_ASSIGN(Settings settings, s.settings());
  if (size > settings.attach_max_mb * kMiB)
    return fail(error::Error::msg("INVALID.attachment_too_large", {{"max", std::to_string(settings.attach_max_mb)}}));
  Blobs blobs = store_blobs(s);
  // Absent content and content the caller may not name get the same refusal, so the answer does
  // not tell such a caller that the blob is present.
  if (!blobs.has(sha256) || !known) return fail(error::Error::msg("NOT_FOUND.attachment_upload_first"));
  // The claimed size is what downloads and the size limit rely on.
  std::error_code ec;
  const uint64_t actual = fsys::file_size(*blobs.content(sha256), ec);
  if (ec || actual != size) return fail(error::Error::msg("CONFLICT.checksum"));
  // Newest update of every record cell, tombstones included: a deleted
  // newest id is not given out again while its tombstone lasts.
  ORV_ASSIGN(auto updates, s.db().sparse_updates_for_u_range(Nat(realm), Nat(u), Nat(kRecordBase),
                                                             Nat(kRecordLast + 1), model::Lane(model::Lane::NL).number()));
  uint64_t top = 0;
  for (const auto& [v, cell] : updates)
    if (std::optional<uint64_t> v64 = v.to_u64()) top = std::max(top, *v64);
  // Subtracting kRecordBase - 1 turns the highest used v into the next free id: a top of 1,000,007
  // is id 7, and 1,000,007 - 999,999 = 8. Without a cell in the range top stays 0 and the first id
  // is 1.
  const uint64_t id = top >= kRecordBase ? top - (kRecordBase - 1) : 1;
  // Id 89,999,999 lies at v 90,999,999, which is kRecordLast; a higher id would put the cell
  // outside the range attach_list reads.
  if (id > kMaxId) return fail(error::Error::msg("INVALID.too_many_attachments"));

  Attachment a{id, cleaned, size, std::string(sha256), anchor, std::string(user), model::now_ms()};
  uint64_t counter = s.journal_head();
  Result<void> outcome = s.put_j(counter, model::Addr{realm, u, kRecordBase + id, model::Lane::NL}, a.to_cell(), user);
  ORV_TRY(s.finish(counter, std::move(outcome)));
  // Reached only when finish has succeeded, so a failed commit does not add the realm to the list.
  note_named(s, realm, sha256);
  // A taken name does not block the addition: the older record stays, and replaces_older reports
  // that attach_by_name now finds the new one.
  return AddOutcome{id, a.ts_ms, false, c.kind == Kind::NameTaken};
}

Result<uint64_t> attach_delete(Store& s, uint64_t realm, uint64_t u, uint64_t id, std::string_view user) {
  ORV_TRY(s.require_content_writable());
  // Also applies the realm check, through attach_list, and supplies the digest whose list must be
  // edited. A second deletion of the same id ends here with NOT_FOUND.attachment.
  ORV_ASSIGN(Attachment a, attach_get(s, realm, u, id));
  // Before the commit: a crash after it leaves the realm unlisted, never
  // listed without a record.
  std::optional<std::set<uint64_t>> listed = read_list(s, a.sha256);
  // A failed write ends the deletion while the record still exists. A missing or damaged list is
  // left alone, since its later rebuild reads the records as they are then.
  if (listed && listed->erase(realm)) ORV_TRY(write_list(s, a.sha256, *listed));
  uint64_t counter = s.journal_head();
  Result<void> outcome = s.put_j(counter, model::Addr{realm, u, kRecordBase + id, model::Lane::NL}, std::nullopt, user);
  ORV_ASSIGN(uint64_t head, s.finish(counter, std::move(outcome)));
  if (listed) {
    // Another record of the realm may name the same content, for instance under another name or
    // anchor, and then the realm belongs back on the list. The record is already deleted, so a
    // failure here does not change the result.
    auto still = realm_names(s, realm, a.sha256);
    if (still && *still) {
      listed->insert(realm);
      (void)write_list(s, a.sha256, *listed);
    }
  }
  return head;
}

void note_named(Store& s, uint64_t realm, std::string_view sha256) {
  if (!valid_sha(sha256)) return;
  // After the commit: a crash before this leaves the realm unlisted, which
  // only makes the blob look less known.
  if (auto l = list_of(s, sha256)) {
    // When list_of has just rebuilt the list from the committed records, the realm is normally in
    // it already and the second write is skipped.
    if (!l->count(realm)) {
      l->insert(realm);
      (void)write_list(s, sha256, *l);
    }
  }
}

// The realms come out ascending, from the order of the set. A malformed digest gives an empty
// answer, not an error, and never becomes a file name.
Result<std::vector<uint64_t>> naming_realms(Store& s, std::string_view sha256) {
  if (!valid_sha(sha256)) return std::vector<uint64_t>{};
  ORV_ASSIGN(std::set<uint64_t> l, list_of(s, sha256));
  return std::vector<uint64_t>(l.begin(), l.end());
}

// Repeating a proof changes nothing, because the pairs form a set.
void note_proved(const Store& s, std::string_view user, std::string_view sha256) {
  std::lock_guard lock(g_proved_mu);
  g_proved[s.store_id()].emplace(std::string(user), std::string(sha256));
}

bool proved(const Store& s, std::string_view user, std::string_view sha256) {
  // Looked up with find, so asking about a store without proofs adds no empty entry to the map.
  std::lock_guard lock(g_proved_mu);
  auto it = g_proved.find(s.store_id());
  return it != g_proved.end() && it->second.count({std::string(user), std::string(sha256)}) > 0;
}

}  // namespace orvalin::store::attach
