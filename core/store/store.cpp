/*
 * Creates, opens and closes a store folder's database and gives the rest of the store its row
 * reads, row writes and commits. The opening calls pass through from_db, which refuses a wrong
 * format and loads the role, store id and journal head into the Store. Writes stay pending until
 * finish commits them or rolls them back, so a caller does its writes first and hands their
 * outcome to finish. Engine errors are turned into store errors on the way out, some of them with
 * the command that helps. The search upkeep is process-wide state behind a mutex, and a Store
 * takes its own shared reference when it is made.
 */
#include "core/store/store.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <utility>

#include "core/store/msg.h"
#include "core/store/restore_mark.h"
#include "engine/maint/register.h"
#include "engine/maint/repair.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/dense.h"
#include "engine/schema/db.h"
#include "engine/schema/open_refusal.h"
#include "engine/value/crypto.h"
#include "engine/value/nat.h"

namespace orvalin::store {

using error::Error;
using orvdb::nat::Nat;
using orvdb::val::Val;

namespace {

// Held both to install the upkeep and to copy it out, because one shared_ptr object must not be
// read while another thread assigns it.
std::mutex g_upkeep_mu;
std::shared_ptr<SearchUpkeep> g_upkeep;

// Creates the folder and its missing parents, private to the user (existing
// folders keep their mode), and syncs the folder's parent, also when the
// folder was there: an earlier run may have made it without the sync, and
// a store acknowledged inside it must survive a power cut.
Result<void> make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path clean = dir.lexically_normal();
  // A trailing slash leaves an empty file name: "a/b/" becomes "a/b" here. Without this step the
  // parent taken below would be "a/b" itself, and the entry for b in "a" would not be synced.
  if (!clean.has_filename()) clean = clean.parent_path();
  auto made = orvdb::fileutil::create_dirs(clean.string(), 0700);
  if (made) made = orvdb::fileutil::sync_dir(clean.parent_path().string(), orvdb::platform::Durability::Fsync);
  if (made) return {};
  // A file-system failure is the store's I/O error, naming the folder.
  return fail(Error::from_engine_path(std::move(made.error())));
}

// Takes the bare engine handle, so the first-commit setup, which has no Store yet, and
// Store::put_row share one way of writing. It sends a batch of a single row at u and leaves the
// commit to the caller.
Result<void> put_row_into(orvdb::db::Db& db, uint64_t realm, uint64_t shape, uint64_t u, std::vector<Val> values) {
  orvdb::db::dense::DenseRows rows;
  orvdb::db::dense::DenseRows::Rows r;
  r.rows.push_back(std::move(values));
  rows.form = std::move(r);
  ORV_TRY(db.put_dense_batch(Nat(realm), Nat(u), rows, shape, {}, 0, false));
  return {};
}

// The store's first commit's content: the system realms and meta keys 1 to 4.
Result<void> write_store_setup(orvdb::db::Db& db, StoreRole role, const std::string& store_id) {
  // The realms are defined before the meta rows, since those rows are written into a system realm.
  for (const SystemRealmDef& def : system_schema()) {
    ORV_TRY(create_system_realm(db, def.realm, def.id, def.name, def.fields));
  }
  // from_db reads these keys back at each opening and refuses a store without a format, id or
  // journal head. The head starts at 0, so the first journalled entry gets number 1.
  const std::pair<uint64_t, std::pair<std::string_view, std::string_view>> keys[] = {
      {meta::kFormat, {"format", kStoreFormat}},
      {meta::kStoreId, {"store_id", store_id}},
      {meta::kRole, {"role", role.name()}},
      {meta::kJournalHead, {"journal_head", "0"}},
  };
  for (const auto& key : keys) {
    ORV_TRY(put_row_into(db, kMetaRealm, 3, key.first, {Val(key.second.first), Val(key.second.second)}));
  }
  return {};
}

// Some("text") with JSON-like escapes, as the unknown-format error shows it.
std::string debug_quoted(std::string_view s) {
  std::string out = "Some(\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters;
  // UTF-8 text goes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

// "No database" only when there is none: a folder the user may not read
// reports that, with the path.
Result<void> database_present(const std::filesystem::path& dir, const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  // Saved at once, because building the error below may run library calls that change errno.
  const int err = errno;
  // ENOTDIR arises when a part of the path is a regular file, for example when dir itself names a
  // file; that counts as no database too.
  if (err == ENOENT || err == ENOTDIR) return fail(Error::msg("INVALID.not_orvalin_db", {{"path", dir.string()}}));
  return fail(Error(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(err), path.string())));
}

// A word a POSIX shell takes as it stands.
bool plain_word(std::string_view s) {
  // An empty word must be quoted, or it would vanish from the command line and shift the arguments
  // after it.
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Plain ASCII ranges keep the answer independent of the locale. Any byte not listed, such as a
    // space, a tilde or a UTF-8 byte, makes shell_word quote the whole word.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_./-+,:=@%").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The engine's refusal to open the store's database as the store's error:
// a commit cut short and a file without a usable superblock name the
// program's own way out; an I/O error gets the file's path when it has none.
Error open_refused(const std::filesystem::path& dir, const std::filesystem::path& path, orvdb::error::Error e) {
  const std::string shown = orvdb::error::path_text(dir.string());
  if (orvdb::db::is_ambiguous_boundary(e)) {
    return Error::msg("DB_ERROR.commit_cut", {{"path", shown}, {"command", repair_command(shown)}});
  }
  if (e.kind() == orvdb::error::Kind::Io) return Error(std::move(e).at_path(path.string()));
  return damaged_as_shown(dir, Error(std::move(e)));
}

}  // namespace

std::string shell_word(std::string_view s) {
  if (plain_word(s)) return std::string(s);
  std::string word = "'";
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: it's becomes 'it'\''s'.
  for (char c : s) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

std::string repair_command(std::string_view dir) { return "orvalin_headless local repair " + shell_word(dir); }

std::string restore_command(std::string_view dir) {
  return "orvalin_headless local restore " + shell_word(dir) + " --from BACKUPDIR";
}

bool commit_cut_short(const Error& e) {
  // open_refused has already turned the engine's error into this message, so the key decides; an
  // error that did not go through it is tested in its engine form below.
  if (const Error::Msg* m = e.get_if<Error::Msg>()) return m->key == "DB_ERROR.commit_cut";
  const Error::Db* db = e.get_if<Error::Db>();
  return db != nullptr && orvdb::db::is_ambiguous_boundary(db->err);
}

Error damaged_as_shown(const std::filesystem::path& shown, Error e) {
  const Error::Db* db = e.get_if<Error::Db>();
  // A message error holds no engine error and comes back unchanged, so applying this twice gives
  // the same result as once.
  if (db == nullptr || !orvdb::db::is_no_usable_superblock(db->err)) return e;
  return Error::msg("DB_ERROR.damaged", {{"path", orvdb::error::path_text(shown.string())}});
}

Result<std::string> keep_last_commit(const std::filesystem::path& file) {
  // Works on the file by its path and needs no Store, since a store in this state cannot be opened
  // for writing.
  ORV_ASSIGN(orvdb::db::maint::Repaired r, orvdb::db::maint::repair_file(file.string(), {}));
  return msg::render("DB_ERROR.commit_cut_kept",
                     {{"path", orvdb::error::path_text(file.string())}, {"bytes", std::to_string(r.discarded)}});
}

void install_search_upkeep(std::shared_ptr<SearchUpkeep> upkeep) {
  std::lock_guard<std::mutex> g(g_upkeep_mu);
  // Open stores hold their own reference, so they keep the former upkeep alive and go on using it.
  // If nobody else holds it, it is destroyed here under the mutex, so its destructor must not call
  // either of these functions.
  g_upkeep = std::move(upkeep);
}

std::shared_ptr<SearchUpkeep> search_upkeep() {
  std::lock_guard<std::mutex> g(g_upkeep_mu);
  return g_upkeep;
}

Result<StoreRole> StoreRole::parse(std::string_view text) {
  if (text == "server") return StoreRole(server);
  if (text == "local") return StoreRole(local);
  if (text == "mirror") return StoreRole(mirror);
  return fail(Error::msg("INVALID.store_role", {{"role", std::string(text)}}));
}

std::string_view StoreRole::name() const noexcept {
  switch (v_) {
    case server: return "server";
    case local: return "local";
    case mirror: return "mirror";
  }
  // Reached just for a value outside the enum; the cases above cover the named roles.
  return "local";
}

Result<std::unique_ptr<orvdb::db::Db>> create_database(const std::filesystem::path& path, const DbSetup& setup) {
  // The engine's create takes an engine error; the setup's own is kept here.
  std::optional<Error> setup_error;
  auto engine_setup = [&](orvdb::db::Db& db) -> orvdb::Result<void> {
    auto written = setup(db);
    if (written) return {};
    // An engine error can travel through the engine's create as it is and comes back in its
    // result.
    if (const Error::Db* engine = written.error().get_if<Error::Db>()) return orvdb::fail(engine->err);
    setup_error = std::move(written.error());
    return orvdb::fail(orvdb::error::Error::value("the database setup failed"));
  };
  auto created = orvdb::db::Db::create(path.string(), false, orvdb::db::OpenOptions{}, engine_setup);
  if (created) return std::move(*created);
  if (setup_error) return fail(std::move(*setup_error));
  return fail(Error::from_engine_path(std::move(created.error())));
}

// These members are defined here because the header merely declares Db, and unique_ptr needs the
// complete type to destroy it.
Store::Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::filesystem::path Store::db_path(const std::filesystem::path& dir) { return dir / kDbFileName; }

Result<Store> Store::create(const std::filesystem::path& dir, StoreRole role, const Setup& more) {
  // Every store runs with the engine's real index and MATH entries.
  orvdb::db::maint::register_hooks();
  const std::filesystem::path path = db_path(dir);
  struct stat st {};
  // lstat does not follow links, so even a symbolic link to nowhere counts as an existing file.
  // The check precedes the folder creation, so a refused create makes no folders.
  if (orvdb::platform::fs().lstat(path.c_str(), &st) == 0) {
    return fail(Error::msg("INVALID.file_exists", {{"path", path.string()}}));
  }
  ORV_TRY(make_private_dirs(dir));
  ORV_ASSIGN(orvdb::crypto::Bytes random, orvdb::crypto::random_bytes(16));
  // 16 random bytes give an id of 32 hex digits.
  const std::string store_id = orvdb::crypto::hex(random);
  // The setup is the database's first commit, made before the database file
  // gets its name: an interrupted setup leaves no database file, and running
  // the setup again completes it.
  auto setup = [&](orvdb::db::Db& db) -> Result<void> {
    ORV_TRY(write_store_setup(db, role, store_id));
    if (!more) return {};
    // The caller's part sees a store over the database being created; the
    // engine keeps owning the handle.
    struct Lent {
      Store s;
      // Runs before the member s is destroyed, also when the caller's part fails or throws.
      // Without the release, the Store's unique_ptr would delete a handle the engine still owns.
      ~Lent() { (void)s.db_.release(); }
    } lent;
    lent.s.db_.reset(&db);
    lent.s.dir_ = dir;
    lent.s.store_id_ = store_id;
    lent.s.role_ = role;
    lent.s.upkeep_ = search_upkeep();
    return more(lent.s);
  };
  ORV_ASSIGN(std::unique_ptr<orvdb::db::Db> created, create_database(path, setup));
  Store s;
  s.db_ = std::move(created);
  s.dir_ = dir;
  s.store_id_ = store_id;
  s.role_ = role;
  s.journal_head_ = 0;
  s.archive_ = false;
  s.upkeep_ = search_upkeep();
  return s;
}

Result<Store> Store::open(const std::filesystem::path& dir) {
  // Every store runs with the engine's real index and MATH entries.
  orvdb::db::maint::register_hooks();
  const std::filesystem::path path = db_path(dir);
  // Read before the database is opened, because a cut restore may have left files of two different
  // sets under the store's names.
  ORV_ASSIGN(std::optional<sicherung::RestoreMark> mark, sicherung::read_restore_mark(path));
  bool complete_restore = false;
  if (mark) {
    // A restore was cut while it exchanged the file sets; only the writer
    // may set them right.
    auto cfg = orvdb::db::OpenOptions{}.resolve_config(path.string());
    if (!cfg) return fail(Error(std::move(cfg.error())));
    // Held to the end of this block, so the files are settled under the writer's lock, and given
    // back before the engine opens the database below.
    auto lock = orvdb::platform::DbLock::acquire(path.string(), cfg->lock.timeout_ms, cfg->lock.enabled);
    if (!lock) return fail(Error(std::move(lock.error())));
    ORV_ASSIGN(complete_restore, sicherung::settle_restore(path, *mark));
    // When no restore is to be completed, the mark has done its work. Otherwise it stays until the
    // new generation and role are committed, so that a cut before then leads the next opening
    // through these steps again.
    if (!complete_restore) ORV_TRY(sicherung::remove_restore_mark(path));
  }
  // Comes after the settling, since an exchange cut halfway can leave the database file missing
  // under its own name.
  ORV_TRY(database_present(dir, path));
  auto opened = orvdb::db::Db::open_with(path.string(), orvdb::db::OpenOptions{});
  if (!opened) return fail(open_refused(dir, path, std::move(opened.error())));
  ORV_ASSIGN(Store s, from_db(std::move(*opened), false));
  // from_db took the folder from the engine's path; the caller's own spelling replaces it.
  s.dir_ = dir;
  if (complete_restore) {
    // The restored set stands: a new generation tells mirrors the history
    // changed, and the store keeps the role it had.
    ORV_ASSIGN(StoreRole role, StoreRole::parse(mark->role));
    ORV_ASSIGN(orvdb::crypto::Bytes random, orvdb::crypto::random_bytes(8));
    // Both writes form one outcome: if the first fails the second is skipped, and finish rolls
    // back whatever was written.
    auto writes = [&s, &random, role]() -> Result<void> {
      ORV_TRY(s.put_meta(meta::kGeneration, "generation", orvdb::crypto::hex(random)));
      return s.put_meta(meta::kRole, "role", role.name());
    };
    ORV_TRY(s.finish(s.journal_head(), writes()));
    // from_db loaded the role that came with the restored files, so the member is set to the kept
    // role once the commit has succeeded.
    s.role_ = role;
    ORV_TRY(sicherung::remove_restore_mark(path));
  }
  return s;
}

Result<Store> Store::open_archive(const std::filesystem::path& dir) {
  ORV_ASSIGN(Store s, open_readonly(dir));
  // Changes the role in memory; the role stored in the database stays as it is.
  s.role_ = StoreRole::mirror;
  return s;
}

Result<Store> Store::open_readonly(const std::filesystem::path& dir) {
  // Every store runs with the engine's real index and MATH entries.
  orvdb::db::maint::register_hooks();
  const std::filesystem::path path = db_path(dir);
  ORV_TRY(database_present(dir, path));
  orvdb::db::OpenOptions opts;
  opts.readonly = true;
  auto opened = orvdb::db::Db::open_with(path.string(), opts);
  if (!opened) return fail(open_refused(dir, path, std::move(opened.error())));
  ORV_ASSIGN(Store s, from_db(std::move(*opened), true));
  s.dir_ = dir;
  return s;
}

Result<Store> Store::from_db(std::unique_ptr<orvdb::db::Db> db, bool archive) {
  Store s;
  s.db_ = std::move(db);
  s.archive_ = archive;
  s.dir_ = std::filesystem::path(s.db_->path).parent_path();
  // The format is checked before the other keys, so a store of another format is reported as such
  // and not by whichever key it happens to lack.
  ORV_ASSIGN(std::optional<std::string> format, s.get_meta(meta::kFormat));
  if (format && (*format == "orvalin-store-1" || *format == "orvalin-store-2")) {
    return fail(Error::msg("INVALID.db_format_old", {{"format", *format}}));
  }
  if (!format || *format != kStoreFormat) {
    return fail(Error::msg("INVALID.db_format_unknown", {{"format", format ? debug_quoted(*format) : "None"},
                                                         {"expected", std::string(kStoreFormat)}}));
  }
  ORV_ASSIGN(std::optional<std::string> role_text, s.get_meta(meta::kRole));
  ORV_ASSIGN(StoreRole role, StoreRole::parse(role_text.value_or("")));
  s.role_ = role;
  ORV_ASSIGN(std::optional<std::string> id, s.get_meta(meta::kStoreId));
  if (!id) return fail(Error::msg("INVALID.store_id_missing"));
  s.store_id_ = *id;
  ORV_ASSIGN(std::optional<std::string> head_text, s.get_meta(meta::kJournalHead));
  // A head that is not a decimal uint64 is refused like a missing one, since numbering from a
  // guessed head would repeat or skip journal numbers.
  const std::optional<uint64_t> head = head_text ? orvdb::nat::parse_u64_decimal(*head_text) : std::nullopt;
  if (!head) return fail(Error::msg("INVALID.journal_head_missing"));
  s.journal_head_ = *head;
  s.upkeep_ = search_upkeep();
  // Comes last because detect is given the store and may read from it; by now the handle, role, id
  // and head are set. Without an upkeep, search_ keeps its default, off.
  if (s.upkeep_) s.search_ = s.upkeep_->detect(s);
  return s;
}

Result<void> Store::close() && {
  // A handle already closed, as after a failed reopening, counts as success.
  if (!db_) return {};
  auto r = db_->close(true);
  // The handle is dropped even when the close failed; the error is still returned below.
  db_.reset();
  if (!r) return fail(Error(std::move(r.error())));
  return {};
}

Result<uint64_t> Store::finish(uint64_t new_head, Result<void> outcome) {
  if (outcome) {
    auto c = db_->commit();
    if (c) {
      // Moves once the commit has succeeded. With the head at 41 and three entries written,
      // new_head is 44; if the commit fails the head stays 41, and the next operation numbers from
      // 42 again.
      journal_head_ = new_head;
      return new_head;
    }
    // A failed commit joins the path of failed writes, so both are rolled back below. A failure of
    // the rollback itself is ignored in favour of this first error.
    outcome = fail(Error(std::move(c.error())));
  }
  (void)db_->rollback();
  return fail(std::move(outcome.error()));
}

Result<void> Store::commit_or_rollback(Result<void> outcome) {
  auto r = finish(journal_head_, std::move(outcome));
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<void> Store::require_content_writable() const {
  // Tested first because a store from open_archive is both an archive and a mirror, and should be
  // reported as an archive.
  if (archive_) return fail(Error::msg("READ_ONLY.archive"));
  if (role_ == StoreRole::mirror) return fail(Error::msg("READ_ONLY.mirror"));
  return {};
}

Result<void> Store::require_users_writable() const {
  if (archive_) return fail(Error::msg("READ_ONLY.archive"));
  if (role_ == StoreRole::mirror) return fail(Error::msg("READ_ONLY.users"));
  return {};
}

bool Store::realm_defined(uint64_t realm) const { return db_->realms.count(Nat(realm)) != 0; }

Result<void> Store::put_row(uint64_t realm, uint64_t shape, uint64_t u, std::vector<Val> values) {
  return put_row_into(*db_, realm, shape, u, std::move(values));
}

namespace {
Val with_u(Val rec, uint64_t u) {
  // A record that is not a dict is returned as it is, without "_u".
  if (auto* d = rec.if_dict()) d->emplace_back("_u", Val(u));
  return rec;
}
}  // namespace

Result<std::vector<Val>> Store::rows(uint64_t realm, uint64_t u_from, uint64_t u_to) {
  std::vector<Val> out;
  // A reversed range or an undefined realm gives an empty list and no error, so realms created on
  // first use can be read before they exist.
  if (u_to < u_from || !realm_defined(realm)) return out;
  const Nat to(u_to);
  Nat cursor(u_from);
  for (;;) {
    // Asks for the next stored u from the cursor on, so gaps cost no reads. With rows at 3 and 900
    // and a range of 1 to 1000, the cursor goes 1, 4, 901, and then nothing is found.
    ORV_ASSIGN(std::optional<Nat> next, db_->next_dense_u_checked(Nat(realm), 0, cursor, to));
    if (!next || *next > to) break;
    ORV_ASSIGN(std::optional<Val> rec, db_->get(Nat(realm), *next, 0, std::nullopt, std::nullopt, false));
    // The conversion succeeds here, since the number is at most u_to, itself a uint64.
    const uint64_t u = next->to_u64().value_or(0);
    if (rec) out.push_back(with_u(std::move(*rec), u));
    // At the largest u, adding 1 would wrap to 0 and start the scan over.
    if (u == UINT64_MAX) break;
    cursor = Nat(u + 1);
  }
  return out;
}

Result<std::optional<Val>> Store::row(uint64_t realm, uint64_t u) {
  if (!realm_defined(realm)) return std::optional<Val>();
  ORV_ASSIGN(std::optional<Val> rec, db_->get(Nat(realm), Nat(u), 0, std::nullopt, std::nullopt, false));
  if (!rec) return std::optional<Val>();
  return std::optional<Val>(with_u(std::move(*rec), u));
}

}  // namespace orvalin::store
