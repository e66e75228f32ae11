/*
 * Stores a client's unsent drafts, offline realms and subscriptions as rows of a local engine
 * database and reads them back as typed values. A draft lookup goes from address to key, through
 * the in-memory index to a row, and then reads that record and checks its key again before
 * trusting the index. A change first runs an uncommitted building block, whose result goes to
 * commit_or_undo, which either commits or rolls back and drops the index. The index and the
 * engine's end mark are the state these paths share, so a write has to update both. open must
 * succeed first, because it defines the three realms the other methods use.
 */
#include "core/client/drafts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "engine/maint/delete.h"
#include "engine/maint/register.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/value/codec.h"
#include "engine/value/nat.h"
#include "core/client/internal.h"

namespace orvalin::drafts {

using error::Error;
using model::Addr;
using model::Lane;
using orvdb::codec::FieldDef;
using orvdb::codec::TypeCode;
using orvdb::nat::Nat;
using orvdb::val::Val;

namespace {

using internal::addr_error;

constexpr uint64_t kLastU = UINT64_MAX;

// One column of a record. Its place in RealmSpec::fields gives the column its number.
struct NamedType {
  const char* name;
  TypeCode type;
};

// Everything define_realm needs to set up one realm. The shape name is used for the layout as
// well.
struct RealmSpec {
  uint64_t realm;
  const char* name;
  const char* description;
  const char* shape;
  std::vector<NamedType> fields;
};

// The realm must be 1, 2 or 3, since it is turned into an array position without a check. The
// entries therefore have to stay in the order of kDraftsRealm, kLocalRealmsRealm and kSubsRealm:
// realm 3 reads specs[2], the "abos" entry.
const RealmSpec& spec_of(uint64_t realm) {
  static const RealmSpec specs[] = {
      {kDraftsRealm,
       "entwuerfe",
       "Orvalin: lokale Entwürfe",
       "entwurf",
       {{"key", TypeCode::Utf8},
        {"text", TypeCode::Utf8},
        {"base", TypeCode::Utf8},
        {"has_base", TypeCode::U8},
        {"updated_ms", TypeCode::VarUint},
        {"conflict", TypeCode::U8},
        {"error", TypeCode::Utf8}}},
      {kLocalRealmsRealm,
       "lokale-realms",
       "Orvalin: offline angelegte Realms",
       "lokaler-realm",
       {{"name", TypeCode::Utf8},
        {"state", TypeCode::Utf8},
        {"transfer", TypeCode::Utf8},
        {"started", TypeCode::U8},
        {"created_ms", TypeCode::VarUint},
        {"suggest_realm", TypeCode::VarUint},
        {"suggest_name", TypeCode::Utf8},
        {"message", TypeCode::Utf8}}},
      {kSubsRealm,
       "abos",
       "Orvalin: abonnierte Realms (automatisches Holen)",
       "abo",
       {{"since_ms", TypeCode::VarUint}, {"filled", TypeCode::U8}}},
  };
  return specs[realm - 1];
}

// The realm, its one shape (id = realm number) and its CLASSIC layout over
// u 1 and up; no commit.
orvdb::Result<void> define_realm(orvdb::db::Db& db, uint64_t realm) {
  const RealmSpec& s = spec_of(realm);
  std::vector<FieldDef> fields;
  // Fields are numbered from 1 in list order, so in realm 1 "key" is 1 and "error" is 7. Writers
  // pass bare values without names, so the order here and the order in draft_values, put_sub_row
  // and put_realm must change together. A realm that exists is not defined again, so an edited
  // list does not reach databases already on disk.
  uint64_t v = 1;
  for (const NamedType& t : s.fields) {
    FieldDef f;
    f.v = Nat(v++);
    f.name = t.name;
    f.type = t.type;
    fields.push_back(std::move(f));
  }
  ORV_TRY(db.create_realm(Nat(realm), s.name, s.description, std::nullopt, Nat(0)));
  ORV_TRY(db.create_shape(realm, Nat(realm), s.shape, std::move(fields), ""));
  ORV_TRY(db.create_classic_layout(realm, Nat(realm), s.shape, realm, Nat(0), Nat(1), std::nullopt, 0, ""));
  return {};
}

// File-system failures of opening are I/O errors, not engine errors.
Error io_error(int err) { return Error::io_errno(err); }

// The folder and its missing parents, private to the user (it holds server
// texts that grants restrict), and its parent synced so that the database
// made inside survives a power cut.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path clean = dir.lexically_normal();
  // A trailing slash survives normalisation: "a/b/" has an empty filename and its parent path is
  // "a/b". Without this step the sync below would hit the new folder itself instead of "a".
  if (!clean.has_filename()) clean = clean.parent_path();
  auto made = orvdb::fileutil::create_dirs(clean.string(), 0700);
  // A single relative name such as "x" has no parent path, so there is nothing to sync by name.
  if (made && clean.has_parent_path())
    made = orvdb::fileutil::sync_dir(clean.parent_path().string(), orvdb::platform::Durability::Fsync);
  if (!made) return fail(Error::from_engine(std::move(made.error())));
  return {};
}

// Moves "entwuerfe.orvdb*" to "lokal.orvdb*" when only the old main file is
// there. The companions go first and the main file last: a crash between
// the renames leaves the old main file, and the next open moves the rest.
Result<void> rename_legacy(const std::filesystem::path& dir, const std::filesystem::path& main) {
  auto& fs = orvdb::platform::fs();
  struct stat st {};
  // An existing main file ends the move at once, so legacy files are never renamed over a database
  // in use.
  if (fs.lstat(main.c_str(), &st) == 0) return {};
  const std::filesystem::path legacy = dir / kLegacyFileName;
  if (fs.lstat(legacy.c_str(), &st) != 0) return {};
  // The names are collected before the first rename, so the folder does not change while it is
  // being iterated.
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.starts_with(kLegacyFileName) && name != kLegacyFileName) names.push_back(std::move(name));
  }
  if (ec) return fail(io_error(ec.value()));
  names.emplace_back(kLegacyFileName);
  for (const std::string& name : names) {
    std::string target(kFileName);
    // Keeps whatever follows the legacy name, so "entwuerfe.orvdb-x" becomes "lokal.orvdb-x" and
    // the main file, with nothing after it, becomes exactly kFileName.
    target += std::string_view(name).substr(kLegacyFileName.size());
    const std::filesystem::path from = dir / name;
    const std::filesystem::path to = dir / target;
    if (fs.rename(from.c_str(), to.c_str()) != 0) return fail(io_error(errno));
  }
  // Renames change the folder, not the files, so the folder is what has to be synced for them to
  // last.
  auto synced = orvdb::fileutil::sync_dir(dir.string(), orvdb::platform::Durability::Fsync);
  if (!synced) return fail(Error::from_engine(std::move(synced.error())));
  return {};
}

// A missing field and a field of another type both read as the empty string, so callers cannot
// tell them from a stored empty text.
std::string text_of(const Val& rec, std::string_view name) {
  const Val* v = rec.get(name);
  return v != nullptr && v->is_str() ? *v->if_str() : std::string();
}

// Reads a number that the engine may hand back as a small or a big integer. Missing, negative,
// non-numeric and larger than 64-bit values all become 0, which is why callers treat row or realm
// 0 as "no usable number".
uint64_t int_of(const Val& rec, std::string_view name) {
  const Val* v = rec.get(name);
  if (v == nullptr) return 0;
  if (const int64_t* i = v->if_int()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (v->is_bigint()) {
    const std::optional<Nat> n = v->as_nat();
    if (n) return n->to_u64().value_or(0);
  }
  return 0;
}

// Drops the kind suffix. Without a "#", find returns npos and substr keeps the whole key. The
// result points into the argument, so it must not outlive it.
std::string_view cut_key(std::string_view key) { return key.substr(0, key.find('#')); }

Val flag(bool b) { return Val(b ? 1 : 0); }

// The values stand in the field order of realm 1. The has_base flag is what separates "no base"
// from an empty base, as both store an empty text. The kind has no field of its own and survives
// only as the suffix of the key.
std::vector<Val> draft_values(const Draft& d) {
  return {Val(draft_key(d.addr, d.kind)), Val(d.text),         Val(d.base.value_or(std::string())),
          flag(d.base.has_value()),       Val(d.updated_ms),   flag(d.conflict),
          Val(d.error)};
}

}  // namespace

// Numbers are written without padding, so keys sort as text: "3/10/1/NL" comes before "3/2/1/NL".
// Keys sharing a prefix still lie next to each other, which is all ubahn_drafts needs.
std::string addr_key(const Addr& a) {
  std::string out = std::to_string(a.realm);
  out += '/';
  out += std::to_string(a.u);
  out += '/';
  out += std::to_string(a.v);
  out += '/';
  out += a.lane.name();
  return out;
}

// An edit gets no suffix, and to_draft reads a key without one back as an edit. The two suffixes
// here must match the words compared there.
std::string draft_key(const Addr& a, DraftKind kind) {
  std::string out = addr_key(a);
  if (kind == DraftKind::NewAnchor) out += "#anchor";
  if (kind == DraftKind::NewVersion) out += "#version";
  return out;
}

// ---- Handle ----

Drafts::Drafts(std::unique_ptr<orvdb::db::Db> db) : db_(std::move(db)) {}
// The moves are defined here because the header only declares Db, and the owning pointer needs the
// full type to destroy it.
Drafts::Drafts(Drafts&&) noexcept = default;
Drafts& Drafts::operator=(Drafts&&) noexcept = default;
// A handle that was moved from or closed holds no database and does nothing here. The result of
// closing is dropped because a destructor cannot report it; call close() to learn of a failure.
Drafts::~Drafts() {
  if (db_) (void)db_->close(false);
}

// The legacy rename has to come before the check for the main file. Otherwise an old database
// would be overlooked and a new, empty one created beside it.
Result<Drafts> Drafts::open(const std::filesystem::path& dir) {
  orvdb::db::maint::register_hooks();
  const std::filesystem::path main = dir / kFileName;
  ORV_TRY(rename_legacy(dir, main));
  struct stat st {};
  std::unique_ptr<orvdb::db::Db> db;
  if (orvdb::platform::fs().lstat(main.c_str(), &st) == 0) {
    ORV_ASSIGN(db, orvdb::db::Db::open_with(main.string(), orvdb::db::OpenOptions{}));
  } else {
    // Only "no such file" means that a database may be created. Any other failure, such as a
    // missing permission, is returned, since the file may well exist.
    if (errno != ENOENT) return fail(io_error(errno));
    ORV_TRY(make_private_dirs(dir));
    // Realm 1 is the first commit, made before the file gets its name.
    auto setup = [](orvdb::db::Db& d) { return define_realm(d, kDraftsRealm); };
    ORV_ASSIGN(db, orvdb::db::Db::create(main.string(), false, orvdb::db::OpenOptions{}, setup));
  }
  Drafts d(std::move(db));
  auto ensured = d.ensure_realms_table();
  if (!ensured) {
    (void)d.db_->close(false);
    // The database is already closed, so the pointer is cleared to keep the destructor from
    // closing it a second time.
    d.db_.reset();
    return fail(std::move(ensured.error()));
  }
  return d;
}

// Closing twice is harmless, as the second call finds no database and succeeds. After the first
// call the pointer is gone even when closing failed, and the other methods use it without a check,
// so the handle must not be used again.
Result<void> Drafts::close() && {
  if (!db_) return {};
  auto r = db_->close(true);
  db_.reset();
  if (!r) return fail(Error(std::move(r.error())));
  return {};
}

// Does nothing when the realm exists, so it can run at every open. A definition takes three engine
// calls; if a later one fails, the rollback also removes the realm itself. Otherwise has_realm
// would find a half-defined realm next time and skip it.
Result<void> Drafts::ensure_realm(uint64_t realm) {
  if (db_->has_realm(Nat(realm))) return {};
  auto defined = define_realm(*db_, realm);
  if (!defined) return fail(undo(Error(std::move(defined.error()))));
  auto committed = db_->commit();
  if (!committed) return fail(undo(Error(std::move(committed.error()))));
  return {};
}

Result<void> Drafts::ensure_realms_table() {
  // Realm 1 too: a file cut short between its creation and its first commit
  // gets it here.
  ORV_TRY(ensure_realm(kDraftsRealm));
  ORV_TRY(ensure_realm(kSubsRealm));
  return ensure_realm(kLocalRealmsRealm);
}

// The outcome of the rollback is ignored so that the caller sees the first error, the one that
// explains the failure. The index goes too, because it may already name rows whose writes were
// just taken back.
Error Drafts::undo(Error e) {
  (void)db_->rollback();
  index_ = RowIndex{};
  return e;
}

// Must be called after every write of this handle, and again after the commit. Otherwise index()
// would see a different end and read all draft keys anew. An index that is not loaded stays that
// way.
void Drafts::index_synced() {
  if (index_.loaded) index_.seen_end = db_->mark().end;
}

// The write has already run by the time this is entered, since it is evaluated as the argument. A
// failed outcome is never committed, and a failed commit is treated like a failed write.
Result<void> Drafts::commit_or_undo(Result<void> outcome) {
  if (outcome) {
    auto c = db_->commit();
    if (c) {
      index_synced();
      return {};
    }
    outcome = fail(Error(std::move(c.error())));
  }
  return fail(undo(std::move(outcome.error())));
}

// Starts at u 1, so a record at u 0 would not be returned. The whole realm is held in memory at
// once.
Result<orvdb::val::List> Drafts::read_all(uint64_t realm) {
  ORV_ASSIGN(orvdb::val::List l, db_->range(Nat(realm), Nat(1), Nat(kLastU), Lane(Lane::NL).number(), std::nullopt,
                                            std::nullopt, false));
  return l;
}

Result<std::optional<Val>> Drafts::read_one(uint64_t realm, uint64_t u) {
  ORV_ASSIGN(std::optional<Val> rec,
             db_->get(Nat(realm), Nat(u), Lane(Lane::NL).number(), std::nullopt, std::nullopt, false));
  return rec;
}

// Does not commit. The draft index is touched only for realm 1, because rows of the other realms
// reuse the same numbers with another meaning: realm 3, row 5 is a subscription, not draft 5.
Result<void> Drafts::delete_row(uint64_t realm, uint64_t u, bool* existed) {
  ORV_ASSIGN(bool had, orvdb::db::maint::delete_(*db_, Nat(realm), Nat(u), Lane(Lane::NL).number(), false));
  if (existed != nullptr) *existed = had;
  if (realm == kDraftsRealm && had) index_.erase(u);
  index_synced();
  return {};
}

// ---- Row index ----

void Drafts::RowIndex::put(uint64_t row, std::string key) {
  // A row that gets a new key must first leave its old one, or a lookup of the old key would still
  // lead to it.
  erase(row);
  rows_of_key[key].insert(row);
  key_of_row.emplace(row, std::move(key));
}

void Drafts::RowIndex::erase(uint64_t row) {
  auto it = key_of_row.find(row);
  if (it == key_of_row.end()) return;
  auto k = rows_of_key.find(it->second);
  if (k != rows_of_key.end()) {
    k->second.erase(row);
    // Empty sets are removed, so a key found in the map has at least one row. row_of relies on
    // this when it takes the first element without a check.
    if (k->second.empty()) rows_of_key.erase(k);
  }
  key_of_row.erase(it);
}

// Rebuilds when nothing is loaded or the file's end has moved since the last sync. The new index
// is filled on the side, so a failed read leaves the old one untouched. The returned pointer
// refers to the member itself, so its contents change with later writes and resets.
Result<Drafts::RowIndex*> Drafts::index() {
  if (!index_.loaded || index_.seen_end != db_->mark().end) {
    RowIndex fresh;
    ORV_ASSIGN(orvdb::val::List recs, read_all(kDraftsRealm));
    for (const Val& rec : recs) fresh.put(int_of(rec, "_u"), std::string(cut_key(text_of(rec, "key"))));
    fresh.loaded = true;
    fresh.seen_end = db_->mark().end;
    index_ = std::move(fresh);
  }
  return &index_;
}

// ---- Drafts ----

Result<Draft> Drafts::to_draft(const Val& record) {
  // For "3/2/100000000/NL#anchor" the hash is at 16, the address splits into "3", "2", "100000000"
  // and "NL", and the suffix "anchor" gives NewAnchor. An unknown suffix reads as an edit.
  const std::string key = text_of(record, "key");
  const size_t hash = key.find('#');
  const std::string_view addr_part = std::string_view(key).substr(0, hash);
  const std::string_view suffix =
      hash == std::string::npos ? std::string_view() : std::string_view(key).substr(hash + 1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t slash = addr_part.find('/', start);
    parts.push_back(addr_part.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  uint64_t n[3] = {0, 0, 0};
  // Fewer than three parts, or a part that is not a decimal number, fails with the stored key in
  // the error. Parts after the fourth are ignored.
  for (size_t i = 0; i < 3; ++i) {
    const std::optional<uint64_t> p = i < parts.size() ? orvdb::nat::parse_u64_decimal(parts[i]) : std::nullopt;
    if (!p) return fail(Error::msg("INVALID.draft_key", {{"key", key}}));
    n[i] = *p;
  }
  ORV_ASSIGN(Lane lane, Lane::parse(parts.size() >= 4 ? parts[3] : std::string_view()));
  ORV_ASSIGN(Addr addr, Addr::new_(n[0], n[1], n[2], lane));
  Draft d;
  d.addr = addr;
  d.text = text_of(record, "text");
  if (int_of(record, "has_base") != 0) d.base = text_of(record, "base");
  d.updated_ms = int_of(record, "updated_ms");
  d.conflict = int_of(record, "conflict") != 0;
  d.error = text_of(record, "error");
  d.kind = suffix == "anchor" ? DraftKind::NewAnchor : suffix == "version" ? DraftKind::NewVersion : DraftKind::Edit;
  return d;
}

Result<std::optional<std::pair<uint64_t, Val>>> Drafts::row_of(const Addr& addr) {
  using Found = std::optional<std::pair<uint64_t, Val>>;
  const std::string key = addr_key(addr);
  // The end mark alone can miss a change, so the record found is compared with the key. On a
  // mismatch the index is dropped and the search runs once more; a second mismatch counts as no
  // draft.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ORV_ASSIGN(RowIndex * idx, index());
    auto it = idx->rows_of_key.find(key);
    if (it == idx->rows_of_key.end()) return Found();
    const uint64_t row = *it->second.begin();
    ORV_ASSIGN(std::optional<Val> rec, read_one(kDraftsRealm, row));
    if (rec && cut_key(text_of(*rec, "key")) == key) return Found(std::in_place, row, std::move(*rec));
    // The engine changed under the index (a write of another layer rolled
    // back): read the keys again.
    index_ = RowIndex{};
  }
  return Found();
}

// Gaps are not filled: rows 1, 2 and 5 give 6. Once row 5 is deleted the answer is 3, so a row
// number does not identify a draft for good.
Result<uint64_t> Drafts::next_row() {
  ORV_ASSIGN(RowIndex * idx, index());
  if (idx->key_of_row.empty()) return uint64_t{1};
  return idx->key_of_row.rbegin()->first + 1;
}

Result<std::optional<Draft>> Drafts::get(const Addr& addr) {
  ORV_ASSIGN(auto found, row_of(addr));
  if (!found) return std::optional<Draft>();
  ORV_ASSIGN(Draft d, to_draft(found->second));
  return std::optional<Draft>(std::move(d));
}

// Reads the engine directly, without the index. One record whose key cannot be decoded fails the
// whole call, and with it list and realm_cells.
Result<std::vector<std::pair<uint64_t, Draft>>> Drafts::entries() {
  ORV_ASSIGN(orvdb::val::List recs, read_all(kDraftsRealm));
  std::vector<std::pair<uint64_t, Draft>> out;
  out.reserve(recs.size());
  for (const Val& rec : recs) {
    ORV_ASSIGN(Draft d, to_draft(rec));
    out.emplace_back(int_of(rec, "_u"), std::move(d));
  }
  return out;
}

Result<std::vector<Draft>> Drafts::list() {
  ORV_ASSIGN(auto all, entries());
  std::vector<Draft> out;
  out.reserve(all.size());
  for (auto& e : all) out.push_back(std::move(e.second));
  return out;
}

Result<std::vector<Draft>> Drafts::ubahn_drafts(uint64_t realm, uint64_t u) {
  // Keys are "realm/u/v/lane": those of one u-Bahn sort together.
  const std::string prefix = std::to_string(realm) + '/' + std::to_string(u) + '/';
  for (int attempt = 0; attempt < 2; ++attempt) {
    ORV_ASSIGN(RowIndex * idx, index());
    std::vector<std::pair<uint64_t, std::string>> rows;
    for (auto it = idx->rows_of_key.lower_bound(prefix);
         it != idx->rows_of_key.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      for (uint64_t row : it->second) rows.emplace_back(row, it->first);
    }
    // The index yields the rows in key order; sorting the pairs puts them in row order.
    std::sort(rows.begin(), rows.end());
    std::vector<Draft> out;
    out.reserve(rows.size());
    bool stale = false;
    for (const auto& [row, key] : rows) {
      ORV_ASSIGN(std::optional<Val> rec, read_one(kDraftsRealm, row));
      if (!rec || cut_key(text_of(*rec, "key")) != key) {
        stale = true;
        break;
      }
      ORV_ASSIGN(Draft d, to_draft(*rec));
      out.push_back(std::move(d));
    }
    if (!stale) return out;
    // The engine changed under the index: read the keys again.
    index_ = RowIndex{};
  }
  // Two stale passes end here. Reading every draft and filtering by address needs no index, so the
  // answer is still complete.
  ORV_ASSIGN(auto all, entries());
  std::vector<Draft> out;
  for (auto& e : all)
    if (e.second.addr.realm == realm && e.second.addr.u == u) out.push_back(std::move(e.second));
  return out;
}

// Decodes the drafts of all realms before filtering, so the cost follows their total number and a
// broken key in another realm fails this call too.
Result<std::vector<std::pair<uint64_t, Draft>>> Drafts::realm_cells(uint64_t realm) {
  ORV_ASSIGN(auto all, entries());
  std::vector<std::pair<uint64_t, Draft>> out;
  for (auto& e : all) {
    if (e.second.addr.realm == realm && !e.second.text.empty()) out.push_back(std::move(e));
  }
  return out;
}

Result<void> Drafts::put_draft_row(uint64_t row, const Draft& d) {
  orvdb::db::dense::DenseRows rows;
  orvdb::db::dense::DenseRows::Rows r;
  r.rows.push_back(draft_values(d));
  rows.form = std::move(r);
  ORV_TRY(db_->put_dense_batch(Nat(kDraftsRealm), Nat(row), rows, kDraftsRealm, {}, Lane(Lane::NL).number(), false));
  // The index gets the key without suffix, so an edit, an anchor and a version at one address meet
  // under the same key. The key goes in before the end mark is taken, so that the mark vouches for
  // an index that already has it.
  if (index_.loaded) index_.put(row, addr_key(d.addr));
  index_synced();
  return {};
}

Result<void> Drafts::write(uint64_t row, const Draft& d) { return commit_or_undo(put_draft_row(row, d)); }

Result<bool> Drafts::remove_row(uint64_t row) {
  bool had = false;
  // had is filled while the argument is evaluated, and it is returned only after the commit
  // succeeded.
  ORV_TRY(commit_or_undo(delete_row(kDraftsRealm, row, &had)));
  return had;
}

// The deletion comes first, so a row named both in remove and in rewrite ends up written. The
// first failure stops the loop and the rollback undoes the steps before it.
Result<void> Drafts::remove_and_write(uint64_t remove, const std::vector<std::pair<uint64_t, Draft>>& rewrite) {
  Result<void> outcome;
  if (remove != 0) outcome = delete_row(kDraftsRealm, remove, nullptr);
  for (const auto& [row, d] : rewrite) {
    if (!outcome) break;
    outcome = put_draft_row(row, d);
  }
  return commit_or_undo(std::move(outcome));
}

Result<bool> Drafts::end_subscription(uint64_t realm) {
  bool had = false;
  ORV_TRY(commit_or_undo(delete_row(kSubsRealm, realm, &had)));
  return had;
}

// The base is used only when a new draft is made. For an existing draft the argument is ignored
// and the stored base stays, however often the text is saved.
Result<Draft> Drafts::save(const Addr& addr, std::string_view text, std::optional<std::string> base) {
  ORV_ASSIGN(auto found, row_of(addr));
  Draft d;
  uint64_t row = 0;
  if (found) {
    ORV_ASSIGN(d, to_draft(found->second));
    row = found->first;
    if (!d.conflict) d.error.clear();
  } else {
    ORV_ASSIGN(row, next_row());
    d.addr = addr;
    d.base = std::move(base);
  }
  d.text = std::string(text);
  d.updated_ms = model::now_ms();
  ORV_TRY(write(row, d));
  return d;
}

// The lookup ignores the kind, so a plain edit at the address blocks a new anchor or version too.
// The draft is stored without a base.
Result<Draft> Drafts::save_pending(const Addr& addr, std::string_view text, DraftKind kind) {
  ORV_ASSIGN(auto found, row_of(addr));
  if (found) return fail(addr_error("NOT_FREE.local_change", addr));
  ORV_ASSIGN(uint64_t row, next_row());
  Draft d;
  d.addr = addr;
  d.text = std::string(text);
  d.kind = kind;
  d.updated_ms = model::now_ms();
  ORV_TRY(write(row, d));
  return d;
}

Result<void> Drafts::save_new_batch(const std::vector<std::pair<Addr, std::string>>& cells) {
  ORV_ASSIGN(RowIndex * idx, index());
  // An address named twice in the batch would get two drafts.
  std::set<std::string> seen;
  for (const auto& cell : cells) {
    std::string key = addr_key(cell.first);
    // The index is asked before insert, because insert takes the key by move. The whole batch is
    // checked before the first write.
    if (idx->rows_of_key.count(key) != 0 || !seen.insert(std::move(key)).second)
      return fail(addr_error("NOT_FREE.local_change_batch", cell.first));
  }
  if (cells.empty()) return {};
  // Cell i gets row first + i. With 7 as the largest row and 600 cells, the chunks start at rows
  // 8, 264 and 520, and the last one holds 88 cells, ending at row 607.
  const uint64_t first = idx->key_of_row.empty() ? 1 : idx->key_of_row.rbegin()->first + 1;
  const uint64_t now = model::now_ms();
  // The lambda turns the first failing chunk into one result, so that commit_or_undo can roll back
  // the chunks written before it.
  auto written = [&]() -> Result<void> {
    for (size_t at = 0; at < cells.size(); at += kBatchChunk) {
      const size_t end = std::min(cells.size(), at + kBatchChunk);
      orvdb::db::dense::DenseRows rows;
      orvdb::db::dense::DenseRows::Rows r;
      r.rows.reserve(end - at);
      for (size_t i = at; i < end; ++i) {
        Draft d;
        d.addr = cells[i].first;
        d.text = cells[i].second;
        d.updated_ms = now;
        r.rows.push_back(draft_values(d));
      }
      rows.form = std::move(r);
      ORV_TRY(db_->put_dense_batch(Nat(kDraftsRealm), Nat(first + at), rows, kDraftsRealm, {},
                                   Lane(Lane::NL).number(), false));
    }
    return {};
  }();
  ORV_TRY(commit_or_undo(std::move(written)));
  // The commit has already marked the index as current, though the new rows are not in it yet.
  // They must be added before anything else looks up a draft or picks a row.
  if (index_.loaded) {
    for (size_t i = 0; i < cells.size(); ++i) index_.put(first + i, addr_key(cells[i].first));
  }
  return {};
}

Result<bool> Drafts::remove(const Addr& addr) {
  ORV_ASSIGN(auto found, row_of(addr));
  if (!found) return false;
  ORV_TRY(commit_or_undo(delete_row(kDraftsRealm, found->first, nullptr)));
  return true;
}

// Works on the existing row and fails when there is none, rather than creating a draft.
Result<std::optional<Draft>> Drafts::keep_mine(const Addr& addr, std::optional<std::string> server_text,
                                               std::optional<std::string> replacement) {
  ORV_ASSIGN(auto found, row_of(addr));
  if (!found) return fail(addr_error("NOT_FOUND.local_change", addr));
  ORV_ASSIGN(Draft d, to_draft(found->second));
  if (replacement) d.text = std::move(*replacement);
  // A missing server text compares like an empty one, so an empty draft for a cell the server does
  // not have is removed instead of stored.
  if (d.text == server_text.value_or(std::string())) {
    ORV_TRY(commit_or_undo(delete_row(kDraftsRealm, found->first, nullptr)));
    return std::optional<Draft>();
  }
  d.base = std::move(server_text);
  d.conflict = false;
  d.error.clear();
  d.updated_ms = model::now_ms();
  ORV_TRY(write(found->first, d));
  return std::optional<Draft>(std::move(d));
}

// ---- Subscriptions ----

Result<void> Drafts::put_sub_row(uint64_t realm, bool filled) {
  orvdb::db::dense::DenseRows rows;
  orvdb::db::dense::DenseRows::Rows r;
  r.rows.push_back({Val(model::now_ms()), flag(filled)});
  rows.form = std::move(r);
  ORV_TRY(db_->put_dense_batch(Nat(kSubsRealm), Nat(realm), rows, kSubsRealm, {}, Lane(Lane::NL).number(), false));
  // No draft key changed, but the write moved the file's end. Without this the next draft lookup
  // would rebuild the index for nothing.
  index_synced();
  return {};
}

Result<bool> Drafts::is_subscribed(uint64_t realm) {
  if (realm == 0) return false;
  ORV_ASSIGN(std::optional<Val> rec, read_one(kSubsRealm, realm));
  return rec.has_value();
}

// An existing record is left alone. Writing it again would set filled back to 0 and make unfilled
// report the realm once more.
Result<void> Drafts::subscribe(uint64_t realm) {
  if (realm == 0) return fail(Error::msg("INVALID.realm_min_1"));
  ORV_ASSIGN(bool already, is_subscribed(realm));
  if (already) return {};
  return commit_or_undo(put_sub_row(realm, false));
}

// Without a subscription this succeeds and writes nothing, so a subscription that has ended in the
// meantime is not brought back.
Result<void> Drafts::mark_filled(uint64_t realm) {
  ORV_ASSIGN(bool subscribed, is_subscribed(realm));
  if (!subscribed) return {};
  return commit_or_undo(put_sub_row(realm, true));
}

Result<std::vector<uint64_t>> Drafts::subscriptions() {
  ORV_ASSIGN(orvdb::val::List recs, read_all(kSubsRealm));
  std::vector<uint64_t> out;
  for (const Val& rec : recs) {
    const uint64_t u = int_of(rec, "_u");
    // The realm number comes from the record's position, and 0 means that it could not be read as
    // a number.
    if (u != 0) out.push_back(u);
  }
  return out;
}

Result<std::vector<uint64_t>> Drafts::unfilled() {
  ORV_ASSIGN(orvdb::val::List recs, read_all(kSubsRealm));
  std::vector<uint64_t> out;
  for (const Val& rec : recs) {
    const uint64_t u = int_of(rec, "_u");
    if (u != 0 && int_of(rec, "filled") == 0) out.push_back(u);
  }
  return out;
}

// ---- Realms created offline: records ----

std::string_view state_name(LocalState s) {
  // These words are stored in the records and compared in realm_row, so changing one changes how
  // existing rows are read. A value outside the enum is named "pending".
  switch (s) {
    case LocalState::proposal: return "proposal";
    case LocalState::local_only: return "local_only";
    case LocalState::pending: break;
  }
  return "pending";
}

std::optional<error::ErrorInfo> LocalRealm::message_info() const {
  error::ErrorInfo info = error::ErrorInfo::from_stored(message);
  if (info.is_empty()) return std::nullopt;
  return info;
}

LocalRealm Drafts::realm_row(const Val& record) {
  LocalRealm r;
  r.realm = int_of(record, "_u");
  r.name = text_of(record, "name");
  const std::string state = text_of(record, "state");
  // An unknown or missing state falls back to pending, matching state_name.
  r.state = state == "local_only" ? LocalState::local_only
            : state == "proposal" ? LocalState::proposal
                                  : LocalState::pending;
  r.transfer = text_of(record, "transfer");
  r.started = int_of(record, "started") != 0;
  r.created_ms = int_of(record, "created_ms");
  r.suggest_realm = int_of(record, "suggest_realm");
  r.suggest_name = text_of(record, "suggest_name");
  r.message = text_of(record, "message");
  return r;
}

Result<void> Drafts::put_realm(const LocalRealm& r) {
  orvdb::db::dense::DenseRows rows;
  orvdb::db::dense::DenseRows::Rows list;
  // Eight values in the field order of realm 2. The realm number is not among them: it is the row
  // itself, and realm_row takes it from there.
  list.rows.push_back({Val(r.name), Val(state_name(r.state)), Val(r.transfer), flag(r.started), Val(r.created_ms),
                       Val(r.suggest_realm), Val(r.suggest_name), Val(r.message)});
  rows.form = std::move(list);
  ORV_TRY(db_->put_dense_batch(Nat(kLocalRealmsRealm), Nat(r.realm), rows, kLocalRealmsRealm, {},
                               Lane(Lane::NL).number(), false));
  index_synced();
  return {};
}

Result<void> Drafts::save_realm(const LocalRealm& r) { return commit_or_undo(put_realm(r)); }

Result<std::optional<LocalRealm>> Drafts::local_realm(uint64_t realm) {
  if (realm == 0) return std::optional<LocalRealm>();
  ORV_ASSIGN(std::optional<Val> rec, read_one(kLocalRealmsRealm, realm));
  if (!rec) return std::optional<LocalRealm>();
  return std::optional<LocalRealm>(realm_row(*rec));
}

Result<std::vector<LocalRealm>> Drafts::local_realms() {
  ORV_ASSIGN(orvdb::val::List recs, read_all(kLocalRealmsRealm));
  std::vector<LocalRealm> out;
  out.reserve(recs.size());
  for (const Val& rec : recs) out.push_back(realm_row(rec));
  return out;
}

// A failed read is returned as an error and not as false, so a caller does not mistake an
// unreadable record for a realm that is not local.
Result<bool> Drafts::is_local_realm(uint64_t realm) {
  ORV_ASSIGN(std::optional<LocalRealm> r, local_realm(realm));
  return r.has_value();
}

// Compares the codes exactly. A code missing from this list counts as an ordinary failure, so a
// new kind of connection error has to be added here.
bool connection_lost(const error::Error& e) {
  const std::string code = e.code();
  return code == "IO_ERROR" || code == "TLS_ERROR" || code == "MAINTENANCE" ||
         code == "NOT_CONNECTED";
}

}  // namespace orvalin::drafts
