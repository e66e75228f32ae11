// Room core/store: the domain store over one engine database: content realms,
// journal, accounts, grants, settings, snapshots, outlines, the Markdown
// import.
// May use: the engine.
//
// The domain store: one engine database that holds a store's content realms,
// its journal, accounts, tokens, grants and settings.
//
// A store is a folder with the database file "orvalin.orvdb" (and the
// engine's companion files). `Store` owns the open engine handle and the
// facts read at open (role, store id, journal head, archive flag, search
// state). It is used by one thread at a time; callers that share it keep it
// behind a mutex.
//
// Writing operations follow one pattern: refusals (archive, mirror) and all
// guards first, writing nothing; then the writes, journalled under a running
// counter that starts at the committed journal head; then `finish`, which
// commits and takes the counter over as the new head, or rolls every write of
// the operation back and returns the error. So a failed operation leaves the
// store exactly as it was, and journal numbers stay gap-free.
//
// The store's files and folders are private to the user: folders 0700, files
// 0600.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/heads.h"
#include "core/store/error.h"
#include "core/store/ladestation.h"
#include "core/store/model.h"
#include "core/store/outline.h"
#include "core/store/system_schema.h"
#include "core/store/talk.h"
#include "core/store/token.h"
#include "engine/value/val.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvalin::store {

class Store;
namespace sicherung {
struct PartInfo;
}  // namespace sicherung

inline constexpr std::string_view kDbFileName = "orvalin.orvdb";
inline constexpr std::string_view kStoreFormat = "orvalin-store-3";

// Realms created on first use.
inline constexpr uint64_t kSystemRealm = 44449;    // limiter texts, import templates
inline constexpr uint64_t kHeadsRealm = 44450;     // realm head cells
inline constexpr uint64_t kSnapshotRealm = 44451;  // snapshots
inline constexpr uint64_t kExportRealm = 44452;    // export profiles, pandoc templates
inline constexpr uint64_t kSearchRealm = 44453;    // derived search documents
inline constexpr uint64_t kSearchMapRealm = 44454; // cell address -> search document
inline constexpr uint64_t kFirstSystemRealm = 44444;
inline constexpr uint64_t kLastSystemRealm = 44454;

inline constexpr uint64_t kAnchorStride = 100'000'000;  // v of anchor A starts at A * stride
inline constexpr uint64_t kUHeadV = 2;                   // u-Bahn head cell (NL)
inline constexpr uint64_t kOutlineFirstV = 10;           // outline parts: 10 .. stride - 1 (NL)
inline constexpr uint64_t kMaxTextBytes = 8'388'608;     // largest text a cell write takes

// Realms that content operations refuse ("RESERVED.realm"): the system
// realms except the snapshot and export realms.
inline bool reserved_for_content(uint64_t realm) {
  return (realm >= kFirstSystemRealm && realm <= kHeadsRealm) || realm == kSearchRealm || realm == kSearchMapRealm;
}

// Meta keys (realm 44446, u = key).
namespace meta {
inline constexpr uint64_t kFormat = 1, kRole = 2, kJournalHead = 3, kStoreId = 4, kOrigin = 5;
inline constexpr uint64_t kHeadlessEnabled = 10, kRemoteAdmin = 11, kSessionIdle = 12, kSessionMax = 13;
inline constexpr uint64_t kSearch = 20, kExportDir = 21, kTemplateDir = 22, kPandoc = 23, kAttachMaxMb = 24;
inline constexpr uint64_t kServerName = 25, kAiRealmLimit = 26;
inline constexpr uint64_t kGeneration = 30, kBackupDir = 31, kBackupDays = 32, kBackupParts = 33;
inline constexpr uint64_t kBackupChains = 34, kBackupCompactKeep = 35, kBackupUsed = 36;
inline constexpr uint64_t kOriginGeneration = 37, kRestrictedUsers = 38;
// The fingerprint of the built-in limiter catalogues every scene of which is
// stored; lets a start skip re-reading the scenes.
inline constexpr uint64_t kLimiterSeeded = 39;
inline constexpr uint64_t kOwnedRealmsBase = 1'000'000;  // + user id: "owned_realms.<id>"
}  // namespace meta

// What a store is for; kept by name in meta key 2.
class StoreRole {
 public:
  enum Value : uint8_t { server = 0, local = 1, mirror = 2 };
  constexpr StoreRole(Value v) noexcept : v_(v) {}
  // Exactly "server", "local" or "mirror"; else INVALID.store_role (`role`).
  static Result<StoreRole> parse(std::string_view text);
  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend constexpr bool operator==(StoreRole, StoreRole) = default;

 private:
  Value v_;
};

// The precondition of a conditional cell write.
struct Expect {
  enum class Kind : uint8_t { Absent, Sha256 };
  Kind kind = Kind::Absent;
  std::string hex;  // Sha256: 64 characters, compared as given

  static Expect absent() { return Expect{}; }
  static Expect sha256(std::string hex) { return Expect{Kind::Sha256, std::move(hex)}; }
  // Absent: the cell holds no text. Sha256: it holds a text with that digest.
  bool matches(const std::optional<std::string>& current) const;
  friend bool operator==(const Expect&, const Expect&) = default;
};

// The server settings (meta keys 10 to 13, 24, 26).
struct Settings {
  bool headless_enabled = false;
  bool remote_admin = false;
  uint64_t session_idle_s = 86400;
  uint64_t session_max_s = 2592000;
  uint64_t attach_max_mb = 500;
  uint64_t ai_realm_limit = 100;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The export configuration (meta keys 21 to 23) with defaults applied.
struct ExportConfig {
  std::filesystem::path export_dir;
  std::filesystem::path template_dir;
  std::optional<std::string> pandoc;
  friend bool operator==(const ExportConfig&, const ExportConfig&) = default;
};

// Whether derived search documents are kept, and the next document number.
struct SearchState {
  bool on = false;
  uint64_t next_doc = 1;
};

// The search module's side of a cell write. The store decides when upkeep
// runs and in which order; an implementation only answers the single steps.
// Without one installed every store reads as "search absent".
class SearchUpkeep {
 public:
  virtual ~SearchUpkeep() = default;
  // Whether the search realms exist and are current; never fails.
  virtual SearchState detect(Store& store) = 0;
  // The document number mapped to the cell, if any.
  virtual Result<std::optional<uint64_t>> doc_of(Store& store, const model::Addr& addr) = 0;
  // The indexed form of a text at v, or none when the text gives no document.
  virtual Result<std::optional<orvdb::val::Val>> doc_index(uint64_t v, std::string_view text) = 0;
  // The record values (field order) of the document row.
  virtual Result<std::vector<orvdb::val::Val>> doc_row(const model::Addr& addr, const orvdb::val::Val& document,
                                                      bool current) = 0;
  virtual Result<void> map_set(Store& store, const model::Addr& addr, bool present, uint64_t number) = 0;
  virtual Result<void> doc_delete(Store& store, uint64_t number) = 0;
  virtual Result<void> fix_current(Store& store, uint64_t realm, uint64_t u, uint64_t anchor, model::Lane lane) = 0;
};

// Installs the process's search upkeep (null: none). Call before opening
// stores; not synchronised with open stores.
void install_search_upkeep(std::shared_ptr<SearchUpkeep> upkeep);
std::shared_ptr<SearchUpkeep> search_upkeep();

// A new engine database whose first commit holds `setup`'s writes, made
// while the file has a temporary name (Db::create): a create cut short
// leaves no database at `path`. The setup's error comes back as it was, the
// engine's as Error::from_engine_path makes it.
using DbSetup = std::function<Result<void>(orvdb::db::Db&)>;
Result<std::unique_ptr<orvdb::db::Db>> create_database(const std::filesystem::path& path, const DbSetup& setup);

// ---- Commits cut short ----
// A power cut while a commit's superblock is written leaves a database that
// opens only for reading (the engine cannot tell that commit from a complete
// one). Store::open refuses such a store with DB_ERROR.commit_cut (`path`,
// `command`: repair_command), one without a usable superblock with
// DB_ERROR.damaged (`path`).

// A word as a POSIX shell takes it: quoted where needed.
std::string shell_word(std::string_view s);
// The command lines that repair the store in `dir` and that restore it
// (BACKUPDIR standing for the backup folder), `dir` quoted for a POSIX
// shell where needed.
std::string repair_command(std::string_view dir);
std::string restore_command(std::string_view dir);
// Whether an open was refused for a commit cut short (the store's refusal
// or the engine's).
bool commit_cut_short(const error::Error& e);
// The engine's refusal of a database file without a usable superblock as
// DB_ERROR.damaged (`path`: `shown`); any other error as it is.
error::Error damaged_as_shown(const std::filesystem::path& shown, error::Error e);
// Keeps the last complete commit of the database file, as `local repair`
// does: the commit cut short was never reported as done, so nothing
// acknowledged is lost. The note for people (DB_ERROR.commit_cut_kept).
// The engine's errors of maint::repair_file.
Result<std::string> keep_last_commit(const std::filesystem::path& file);

// Results of the clearing and deleting operations.
struct ClearCounts {
  uint64_t anchors = 0;
  uint64_t cells = 0;
  uint64_t head = 0;
};
struct RealmClearCounts {
  uint64_t ubahns = 0;
  uint64_t anchors = 0;
  uint64_t cells = 0;
  uint64_t head = 0;
};
struct AnchorDeleteCounts {
  uint64_t versions = 0;
  uint64_t nl_cells = 0;
  uint64_t nr_cells = 0;
  uint64_t head = 0;
};
struct NewestText {
  uint64_t anchor = 0;
  uint64_t v = 0;
  std::string text;
};
struct AnchorHit {
  model::Addr addr;
  std::string title;
};

// Snapshots (snapshots.cpp).
struct SnapSaved {
  uint64_t u = 0;
  uint64_t anchor = 0;
  uint64_t v = 0;      // start cell of the new revision
  uint64_t parts = 0;
  std::string name;
  std::vector<model::Addr> frozen;  // new versions made by freezing, in order
  friend bool operator==(const SnapSaved&, const SnapSaved&) = default;
};
struct SnapRevision {
  uint64_t v = 0;        // start cell
  uint64_t entries = 0;  // references over all parts
  uint64_t parts = 0;    // as the start cell states
  friend bool operator==(const SnapRevision&, const SnapRevision&) = default;
};
struct SnapInfo {
  uint64_t anchor = 0;
  std::string name;  // of the newest revision
  std::vector<SnapRevision> revisions;
  friend bool operator==(const SnapInfo&, const SnapInfo&) = default;
};
struct SnapState {
  std::string name;
  uint64_t parts = 0;
  std::vector<model::Addr> refs;
  friend bool operator==(const SnapState&, const SnapState&) = default;
};

// The outline view of a u-Bahn (outlines.cpp).
struct OutlineView {
  std::vector<outline::Row> rows;
  bool stored = false;
  std::optional<std::string> stamp;  // 64 hex digits when stored
};

// One cell of an import into a single u-Bahn.
struct ImportCell {
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  std::string text;
};
// The same as a view into the caller's bytes, which must outlive the call.
struct ImportCellView {
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  std::string_view text;
};
// One cell of a realm transfer.
struct TransferCell {
  uint64_t u = 0;
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  std::string text;
};
// A server journal entry as a mirror receives it, with the cell's new text
// for a put (none: the cell is deleted).
struct RemoteEntry {
  model::JournalEntry entry;
  std::optional<std::string> text;
};

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  ~Store();

  // ---- Directory, opening, finishing ----
  static std::filesystem::path db_path(const std::filesystem::path& dir);
  // A new store folder (parents created) with its system realms and meta
  // keys; INVALID.file_exists (`path`) when the database file exists.
  // `more`, when given, is the caller's part of the setup: it runs over the
  // new store before the database file gets its name, so a setup cut short
  // anywhere leaves no database, and its error ends the setup.
  using Setup = std::function<Result<void>(Store&)>;
  static Result<Store> create(const std::filesystem::path& dir, StoreRole role, const Setup& more = nullptr);
  // INVALID.not_orvalin_db (`path`) without a database file.
  static Result<Store> open(const std::filesystem::path& dir);
  // Read-only, role mirror, archive flag set.
  static Result<Store> open_archive(const std::filesystem::path& dir);
  // Read-only with the archive flag set (every write refuses), keeping the
  // stored role: reading a store that cannot be opened for writing.
  static Result<Store> open_readonly(const std::filesystem::path& dir);
  static Result<Store> from_db(std::unique_ptr<orvdb::db::Db> db, bool archive);
  // Commits pending work, then closes.
  Result<void> close() &&;
  // Commits on success (then the journal head becomes new_head) or rolls the
  // operation's writes back and returns its error (a failed commit included).
  Result<uint64_t> finish(uint64_t new_head, Result<void> outcome);

  // Records of any realm on lane NL (dense, one per u).
  Result<void> put_row(uint64_t realm, uint64_t shape, uint64_t u, std::vector<orvdb::val::Val> values);
  // Dicts keyed by field name plus "_u", ascending u, both ends included.
  Result<std::vector<orvdb::val::Val>> rows(uint64_t realm, uint64_t u_from, uint64_t u_to);
  Result<std::optional<orvdb::val::Val>> row(uint64_t realm, uint64_t u);

  // ---- Facts ----
  orvdb::db::Db& db() noexcept { return *db_; }
  const std::filesystem::path& dir() const noexcept { return dir_; }
  const std::string& store_id() const noexcept { return store_id_; }
  uint64_t journal_head() const noexcept { return journal_head_; }
  StoreRole role() const noexcept { return role_; }
  bool is_archive() const noexcept { return archive_; }
  const SearchState& search_state() const noexcept { return search_; }
  SearchState& search_state_mut() noexcept { return search_; }
  // READ_ONLY.archive, then READ_ONLY.mirror: the refusals of content writes.
  Result<void> require_content_writable() const;
  // READ_ONLY.archive, then READ_ONLY.users: accounts, tokens, grants, settings.
  Result<void> require_users_writable() const;
  // Commits with the journal head unchanged; rolls back and returns the error
  // when the writes or the commit failed.
  Result<void> commit_or_rollback(Result<void> outcome);

  // ---- Meta keys and settings ----
  Result<std::optional<std::string>> get_meta(uint64_t key);
  Result<void> put_meta(uint64_t key, std::string_view name, std::string_view value);
  Result<Settings> settings();
  Result<void> set_settings(const Settings& s);
  Result<std::optional<std::string>> server_name();
  Result<std::string> set_server_name(std::string_view name);
  Result<void> set_origin(std::string_view origin);
  Result<ExportConfig> export_config();
  Result<void> set_export_config(std::optional<std::string_view> export_dir,
                                 std::optional<std::string_view> template_dir,
                                 std::optional<std::string_view> pandoc);

  // ---- Journal and cell write ----
  model::JournalEntry entry(model::Op op, const model::Addr& addr, std::string_view user, std::string_view name) const;
  // Writes (text) or clears (none) the cell with search upkeep and appends
  // its journal entry numbered ++counter. No commit.
  Result<void> put_j(uint64_t& counter, const model::Addr& addr, const std::optional<std::string>& text,
                     std::string_view user);
  // Appends the row and sets meta key 3; no commit.
  Result<void> journal(const model::JournalEntry& e);
  Result<std::vector<model::JournalEntry>> journal_since(uint64_t after, uint64_t limit);
  // The same entries handed to `visit` one at a time, ascending, without
  // holding the range; stops at the first error of a read or of `visit`.
  Result<void> journal_each(uint64_t after, uint64_t limit,
                            const std::function<Result<void>(const model::JournalEntry&)>& visit);
  Result<std::optional<model::JournalEntry>> last_entry_for(const model::Addr& addr);
  static Result<model::JournalEntry> parse_entry(const orvdb::val::Val& row);
  // The journal realm's eight fields of an entry: op, realm, u, v, lane (0 NL,
  // 1 NR), user, ts_ms, name. The sequence number is the row's u.
  static std::vector<orvdb::val::Val> journal_fields(const model::JournalEntry& e);
  // The cell write under every journalled or unjournalled writer; no commit.
  Result<void> write_cell(const model::Addr& addr, const std::optional<std::string>& text);

  // ---- Head cells ----
  Result<std::optional<structure::Head>> realm_head(uint64_t realm);
  Result<void> write_realm_head(uint64_t& counter, uint64_t realm, const structure::Head& head, std::string_view user);
  Result<std::optional<structure::Head>> u_head(uint64_t realm, uint64_t u);
  Result<void> write_u_head(uint64_t& counter, uint64_t realm, uint64_t u, const structure::Head& head,
                            std::string_view user);
  // Raises the u-Bahn and realm heads to cover a write of `anchor` in (realm, u).
  Result<void> register_(uint64_t& counter, uint64_t realm, uint64_t u, uint64_t anchor, std::string_view user);

  // ---- Whether a realm is defined in the engine ----
  bool realm_defined(uint64_t realm) const;

  // ==== User accounts (users.cpp) ====
  Result<model::User> add_user(std::string_view name, model::Role role, model::AccountKind kind,
                               std::string_view password_hash);
  Result<void> update_user(const model::User& user);
  Result<void> set_password(std::string_view name, std::string_view password_hash);
  // The account and its stored password hash.
  Result<std::optional<std::pair<model::User, std::string>>> find_user(std::string_view name);
  Result<std::optional<model::User>> user_by_id(uint64_t id);
  Result<std::vector<model::User>> users();
  Result<std::set<uint64_t>> restricted_ids();
  Result<model::User> with_restriction(model::User user);
  static Result<model::User> parse_user(const orvdb::val::Val& row);
  static std::vector<orvdb::val::Val> user_row(const model::User& user, std::string_view password_hash,
                                              uint64_t created_ms);

  // ==== Tokens (tokens.cpp) ====
  Result<token::TokenRec> add_token(token::TokenRec rec);
  Result<void> update_token(const token::TokenRec& rec);
  Result<std::optional<token::TokenRec>> token(uint64_t id);
  Result<std::vector<token::TokenRec>> tokens();
  // kind none: every kind. No commit.
  Result<void> revoke_tokens_of(uint64_t user_id, std::optional<token::TokenKind> kind);
  static Result<token::TokenRec> parse_token(const orvdb::val::Val& row);
  static std::vector<orvdb::val::Val> token_row(const token::TokenRec& rec);

  // ==== Grants, rights and ownership (grants.cpp) ====
  Result<void> put_grant(const model::Grant& grant);
  Result<void> set_grant(const model::Grant& grant);
  Result<std::vector<model::Grant>> grants();
  Result<bool> grants_apply(const model::User& user);
  // (read, write)
  Result<std::pair<bool, bool>> rights(const model::User& user, uint64_t realm);
  Result<uint64_t> owned_realms(uint64_t user_id);
  Result<void> take_ownership(uint64_t user_id, uint64_t realm);
  // Clearing realm 44451 or one of its u-Bahns deletes past every snapshot
  // guard, so only administrators may; anyone else gets
  // PERMISSION_DENIED.no_write (`realm`). Asked before realm_clear and
  // ubahn_clear, after the write check; every other realm passes.
  static Result<void> require_clear_right(const model::User& user, uint64_t realm);

  // ==== Cell reads and guarded writes (cells.cpp) ====
  // The cell save, one commit, returning the new journal head. Refusals in
  // this order, each writing nothing: READ_ONLY.archive, READ_ONLY.mirror,
  // RESERVED.realm / NOT_FOUND.realm (`realm`), CONFLICT.cell_changed (`addr`),
  // INVALID.text_too_long (`bytes`, `max`: over 8 388 608 bytes),
  // RESERVED.ubahn_head, RESERVED.snapshot, RESERVED.outline (`addr`),
  // OLD_VERSION.not_newest (`version`, `anchor`, `newest`). Then head upkeep,
  // the journalled write and `finish`. Writing the same text again is a new
  // entry.
  Result<uint64_t> put_text_if(const model::Addr& addr, std::string_view text, std::string_view user,
                               const std::optional<Expect>& expect);
  // The same refusals without the size check, plus NOT_FOUND.cell_empty
  // (`addr`) for a cell without text; no head upkeep.
  Result<uint64_t> delete_if(const model::Addr& addr, std::string_view user, const std::optional<Expect>& expect);
  // put_text_if of the current text joined with `text` (separator "\n\n").
  Result<uint64_t> append_text(const model::Addr& addr, std::string_view text,
                               std::optional<std::string_view> separator, std::string_view user);
  // Content realms (and realm heads, read raw); INVALID.cell_not_text (`addr`,
  // `value`) for a cell holding another value.
  Result<std::optional<std::string>> get_text(const model::Addr& addr);
  // get_text of every address, in the order given; the cells are read
  // together (engine/schema `get_cell_values`), so that neighbours share
  // their blocks. Every entry is what get_text answers for it.
  std::vector<Result<std::optional<std::string>>> get_texts(std::span<const model::Addr> addrs);
  // The same answers handed to `visit` (index into addrs, answer) as they are
  // read, each index once, in the order read; a text is a view valid during
  // the call only. An error of `visit` ends the reads and is returned.
  using TextVisit = std::function<Result<void>(size_t, Result<std::optional<std::string_view>>)>;
  Result<void> visit_texts(std::span<const model::Addr> addrs, const TextVisit& visit);
  // Any realm, no checks; a non-text value reads as none.
  Result<std::optional<std::string>> read_raw(const model::Addr& addr);
  // The text cells (empty texts included) of one lane, ascending v; `list`
  // checks the realm like get_text, `list_raw` does not.
  Result<std::vector<std::pair<uint64_t, std::string>>> list(uint64_t realm, uint64_t u, model::Lane lane);
  Result<std::vector<std::pair<uint64_t, std::string>>> list_raw(uint64_t realm, uint64_t u, model::Lane lane);
  // Every live cell (any value) with v_from <= v <= v_to: NL ascending, then NR.
  Result<std::vector<model::Addr>> live_cells(uint64_t realm, uint64_t u, uint64_t v_from, uint64_t v_to);
  // The v of every non-empty text cell of the lane, ascending.
  Result<std::vector<uint64_t>> cell_vs(uint64_t realm, uint64_t u, model::Lane lane);
  Result<void> require_content_realm(uint64_t realm);
  Result<void> require_not_head(const model::Addr& addr);
  Result<void> require_not_snapshot(const model::Addr& addr);
  Result<void> require_not_outline(const model::Addr& addr);
  // On NL at v >= 100 000 000: no later version of the anchor is live on
  // either lane.
  Result<void> require_newest(const model::Addr& addr);
  Result<void> check_expect(const model::Addr& addr, const std::optional<Expect>& expect);

  // ==== Realms (realms.cpp) ====
  // The writers refuse archives and mirrors first (READ_ONLY.archive,
  // READ_ONLY.mirror); names are checked by structure::check_names.
  // Every defined realm but 44444..44450, 44453, 44454, ascending, named by
  // its head's short name, else by the engine's display name. Never fails.
  Result<std::vector<std::pair<uint64_t, std::string>>> realms();
  // The name `realms()` lists one realm under; none where it lists no such
  // realm. Never fails.
  std::optional<std::string> realm_list_name(uint64_t realm);
  // Whether number and name are free for a new realm, with the suggestions;
  // never fails.
  Result<RealmCheck> realm_check(uint64_t number, std::string_view name);
  // The realm with u-Bahn 1 and its head in one commit (three journal
  // entries); number 0 takes the first free number. Taken number or name:
  // REALM_TAKEN / NAME_TAKEN (_server on a server store, else _this_db).
  // Returns (number, journal head).
  Result<std::pair<uint64_t, uint64_t>> create_realm_owned(uint64_t number, std::string_view short_name,
                                                           std::string_view long_name, std::string_view user,
                                                           std::optional<uint64_t> owner);
  // New names in the realm head (one entry); NAME_TAKEN.realm_name (`name`,
  // `realm`). The engine's display name stays. Returns the journal head.
  Result<uint64_t> realm_set_names(uint64_t realm, std::string_view short_name, std::string_view long_name,
                                   std::string_view user);
  // clear_ubahns over every listed u-Bahn of the realm.
  Result<RealmClearCounts> realm_clear(uint64_t realm, bool dry_run, std::string_view user);

  // ==== u-Bahns (ubahns.cpp) ====
  // Writers refuse archives and mirrors first, then reserved or undefined
  // realms (RESERVED.realm, NOT_FOUND.realm). Short names are optional and
  // unique per realm, compared trimmed and lower-cased.
  // The u-Bahns with a head from 1 to the realm head's counter; a damaged
  // head fails the whole listing.
  Result<std::vector<structure::UBahn>> ubahn_list(uint64_t realm);
  // A new head above the realm head's counter and every existing head (two
  // journal entries); returns u.
  Result<uint64_t> ubahn_create(uint64_t realm, std::string_view short_name, std::string_view long_name,
                                std::string_view user);
  // NOT_FOUND.ubahn (`u`, `realm`) without head. Returns the journal head.
  Result<uint64_t> ubahn_set_names(uint64_t realm, uint64_t u, std::string_view short_name,
                                   std::string_view long_name, std::string_view user);
  // NAME_TAKEN.ubahn_short (`name`, `u`); blank names never collide.
  Result<void> require_unique_ubahn_name(uint64_t realm, std::optional<uint64_t> except_u, std::string_view short_name);
  // NOT_FOUND.ubahn without head, then clear_ubahns of that one u-Bahn.
  Result<ClearCounts> ubahn_clear(uint64_t realm, uint64_t u, bool dry_run, std::string_view user);
  // Deletes every live cell of the u-Bahns but their heads, past all guards
  // (one entry each), then sets non-zero anchor counters back to 0; one
  // commit. A dry run only counts and writes nothing.
  Result<ClearCounts> clear_ubahns(uint64_t realm, const std::vector<uint64_t>& us, bool dry_run,
                                   std::string_view user);

  // ==== Anchors and versions (anchors.cpp) ====
  // Anchor A owns v = A * 100 000 000 and the 99 999 999 v above it; version
  // n lies at offset n - 1 on both lanes. The writers refuse archives and
  // mirrors first, then reserved or undefined realms.
  // The first version of a new anchor numbered above the u-Bahn head's
  // counter and above every anchor with live cells; returns its v.
  // INVALID.anchor_text for an empty text or one over 8 388 608 bytes.
  Result<uint64_t> anchor_create(uint64_t realm, uint64_t u, std::string_view text, std::string_view user);
  // A version above the newest; returns its v. INVALID.meta_anchor_versions,
  // INVALID.version_text, NOT_FOUND.anchor (`anchor`, `realm`, `u`),
  // INVALID.versions_full (`anchor`), in this order.
  Result<uint64_t> version_create(uint64_t realm, uint64_t u, uint64_t anchor, std::string_view text,
                                  std::string_view user);
  // Deletes every live cell of the anchor (journalled, no guards); a dry run
  // only counts. The u-Bahn head's counter stays, so the number is not reused.
  Result<AnchorDeleteCounts> anchor_delete(uint64_t realm, uint64_t u, uint64_t anchor, bool dry_run,
                                           std::string_view user);
  // The newest version with a live cell on either lane, 0 for none.
  Result<uint64_t> top_version(uint64_t realm, uint64_t u, uint64_t anchor);
  // Distinct anchors holding a text on either lane; 0 for an undefined realm.
  Result<uint64_t> anchor_count(uint64_t realm, uint64_t u);
  // For each anchor with an NL text, the NL text of its highest v.
  Result<std::vector<NewestText>> newest_nl(uint64_t realm, uint64_t u);
  // Anchors whose title (first non-blank line of the newest NL text) holds
  // the trimmed, lower-cased query; realm by realm, u-Bahn by u-Bahn, anchor by
  // anchor, stopping once `limit` hits are collected (at least one).
  // INVALID.find_anchor_empty for a blank query.
  Result<std::vector<AnchorHit>> find_anchors(std::string_view query, const std::vector<uint64_t>& realms,
                                              bool single_u, uint64_t u, uint64_t limit);

  // ==== Snapshots (snapshots.cpp) ====
  // Realm 44451 holds the snapshots: a project is a u-Bahn, a snapshot an
  // anchor of it, a revision a run of versions whose k-th cell (NL) holds
  // part k of the encoded snapshot. Revisions are only ever added.
  // Every writer refuses archives and mirrors first (READ_ONLY.archive,
  // READ_ONLY.mirror), and a failed writer leaves the store as it was.

  // Creates realm 44451 when missing and commits; returns the journal head.
  Result<uint64_t> snapshot_init(std::string_view user);
  // A new snapshot (anchor none) or a new revision of `anchor` in `project`
  // (0 means 1), in one commit together with the realm's creation and the
  // freezing of every NL reference to an anchor's newest version (copied
  // into a new version, once per anchor). Refusals, in this order:
  // INVALID.snapshot_empty; NOT_FOUND.snapshot_refs (`count`, `list`: the
  // first 20 of the empty or non-content references); INVALID.snapshot_name
  // (over 200 characters trimmed); NOT_FOUND.snapshot_project (`u`);
  // INVALID.versions_full (`anchor`) when a frozen anchor has no version
  // left; NOT_FOUND.snapshot_anchor (`anchor`, `u`); the codec's errors;
  // INVALID.snapshot_revisions_full (`anchor`).
  Result<SnapSaved> snapshot_save(uint64_t project, std::string_view name, std::optional<uint64_t> anchor,
                                  const std::vector<model::Addr>& refs, uint64_t budget, std::string_view user);
  // Ascending anchors, each with its revisions in ascending v; cells that do
  // not decode are skipped. Empty without realm 44451.
  Result<std::vector<SnapInfo>> snapshot_list(uint64_t project);
  // The revision starting at (44451, u, v, NL). INVALID.addr_min_1,
  // NOT_FOUND.snapshot_at (`u`, `v`), INVALID.snapshot_not_start (`u`, `v`,
  // `part`), NOT_FOUND.snapshot_part (`part`: the first missing one), the
  // codec's errors.
  Result<SnapState> snapshot_get(uint64_t u, uint64_t v);
  // The name in the anchor's version-1 cell, none when it does not decode.
  Result<std::optional<std::string>> snapshot_first_part(uint64_t u, uint64_t anchor);
  // Creates realm 44451 with its heads inside the caller's write, advancing
  // the counter per journal row; no commit. Whether it was created now.
  Result<bool> ensure_snapshot_realm_tx(uint64_t& counter, std::string_view user);

  // ==== Outlines (outlines.cpp) ====
  // Part k of a u-Bahn's outline lies at (realm, u, 9 + k, NL); part 1 states
  // the total. The stamp is the SHA-256 of the part texts joined by "\n".

  // The stored part texts in order (none: no outline). INVALID.addr_min_1,
  // the codec's errors, NOT_FOUND.outline_part (`realm`, `u`, `part`).
  Result<std::vector<std::string>> outline_parts(uint64_t realm, uint64_t u);
  // The rows of the outline view with `lines` excerpt lines each.
  Result<OutlineView> outline_view(uint64_t realm, uint64_t u, uint64_t lines);
  // Replaces the outline in one commit; an empty list removes it. Refusals,
  // writing nothing: READ_ONLY.archive, READ_ONLY.mirror, NOT_FOUND.realm,
  // RESERVED.realm, the codec's checks, the reading errors,
  // CONFLICT.outline_changed (`realm`, `u`), NOT_FOUND.outline_anchors
  // (`count`, `list`: the first 10), the codec's encoding errors,
  // INVALID.outline_too_large. Returns the journal head.
  Result<uint64_t> outline_set(uint64_t realm, uint64_t u, const std::vector<outline::Entry>& entries,
                               const std::optional<Expect>& expect, uint64_t budget, std::string_view user);

  // ==== Bulk writes (transfer.cpp) ====
  // Both refuse archives and mirrors first (READ_ONLY.archive,
  // READ_ONLY.mirror), check everything before writing, write one journal
  // row per cell through head upkeep and commit once; a failure leaves the
  // store as it was.

  // Fills an empty u-Bahn of a content realm. Refusals, in this order:
  // RESERVED.realm / NOT_FOUND.realm (`realm`), INVALID.import_nothing,
  // NOT_FREE.ubahn_written (`realm`, `u`: a live cell other than the u-Bahn
  // head), RESERVED.import_head (v 2 on NL), INVALID.import_cell (`v`,
  // `bytes`: v 0 or a text over 8 388 608 bytes), INVALID.addr_min_1.
  // Returns (first journal number written, journal head).
  Result<std::pair<uint64_t, uint64_t>> import_cells(uint64_t realm, uint64_t u, const std::vector<ImportCell>& cells,
                                                     std::string_view user);
  // The same over views: no copy of the whole input is made.
  Result<std::pair<uint64_t, uint64_t>> import_cells(uint64_t realm, uint64_t u,
                                                     std::span<const ImportCellView> cells, std::string_view user);
  // Takes over a realm made offline under a transfer identifier. `create`
  // starts the transfer (the realm gets the marker "orvalin-transfer:<id>"
  // as its engine description and, with `owner`, that account as owner);
  // without it the marked realm is continued, its stored texts must equal
  // the sent ones. Refusals: INVALID.transfer_id (not 1 to 100 bytes); with
  // create the name checks and REALM_TAKEN / NAME_TAKEN, else
  // NOT_FOUND.transfer_realm (`realm`); INVALID.addr_min_1,
  // INVALID.transfer_text (`addr`, `bytes`: empty or over 8 388 608 bytes),
  // CONFLICT.transfer_text (`addr`); the u-Bahn head parser's errors.
  // Returns (journal head, cells written).
  Result<std::pair<uint64_t, uint64_t>> transfer_realm_owned(uint64_t realm, std::string_view name,
                                                             std::string_view transfer_id, bool create,
                                                             const std::vector<TransferCell>& cells,
                                                             std::string_view user, std::optional<uint64_t> owner);

  // ==== Mirror application (mirror.cpp) ====
  // Only a mirror store changes this way, and only through these calls: each
  // checks the whole batch first, writes in one scope and commits once, so
  // a failure leaves cells, realms and journal head as they were. A batch
  // with an entry addressed into a realm no server journals (44444..44449,
  // 44453, 44454) is refused with RESERVED.realm (`realm`).

  // Replays server entries in order; each must be numbered head + 1
  // (BAD_REQUEST.journal_gap `expected`, `received`). A write into an
  // undefined realm defines it first (unnamed until its backfill). Returns
  // the journal head. INVALID.mirror_only_apply on other stores.
  Result<uint64_t> apply_remote(const std::vector<RemoteEntry>& entries);
  // Writes the final state of every address of the realm named by the
  // entries (at or below the head; no journal rows) and gives an unnamed
  // realm its name. Returns the number of addresses written.
  // INVALID.mirror_only_fetch on other stores.
  Result<uint64_t> apply_backfill(uint64_t realm, const std::vector<RemoteEntry>& entries);
  // Deletes every live cell of the realm on both lanes (no journal rows);
  // the definition, its head and the journal stay. System realms but 44451
  // and 44452, and undefined realms, give 0. Returns the number of cells
  // that held a text. INVALID.mirror_only on other stores.
  Result<uint64_t> purge_realm(uint64_t realm);

  // ==== Import templates and the export realm (templates.cpp) ====
  // Templates are plain cells of (44449, u 1, NL) at multiples of 100 000 000,
  // replaced in place, without journal rows. Export profiles (u 1) and pandoc
  // templates (u 2) are journalled anchors of realm 44452. Every writer
  // refuses archives and mirrors first (READ_ONLY.archive, READ_ONLY.mirror).

  // (v, template) of every stored cell that reads as a template, stably by
  // the lower-cased name; empty without realm 44449.
  Result<std::vector<std::pair<uint64_t, ladestation::Template>>> templates();
  // Ladestation::Template::validate's errors; the same trimmed name (case
  // matters) reuses its cell, else the next multiple of 100 000 000 above
  // every live cell. Returns the v.
  Result<uint64_t> template_save(const ladestation::Template& tpl);
  // Whether a template of that trimmed name was there (and is deleted).
  Result<bool> template_delete(std::string_view name);
  // Creates realm 44452 with its heads when missing; returns the journal head.
  Result<uint64_t> export_init(std::string_view user);
  // A new entry (anchor none) or a new version of `anchor` in u 1 or 2;
  // NOT_FOUND.export_entry (`anchor`) for an anchor without versions.
  // Returns the anchor number.
  Result<uint64_t> export_item_save(uint64_t u, std::optional<uint64_t> anchor, std::string_view text,
                                    std::string_view user);
  // Deletes every NL version of the entry, one journal row each;
  // NOT_FOUND.export_entry (`anchor`) when there is none. Returns the
  // journal head.
  Result<uint64_t> export_item_delete(uint64_t u, uint64_t anchor, std::string_view user);

  // ==== Backups (core/backup/sicherung.cpp, beside the attachment records) ====
  // Writes the database of a partial backup into `folder` (made 0700 with
  // its parents): the system realms, the journal rows from + 1 .. head and
  // the current state of every cell they name. INVALID.backup_journal_ahead
  // (`from`, `to`) when `from` lies past the head, creating nothing. On
  // failure the folder stays as far as it got; the part's database is
  // closed in every case.
  Result<sicherung::PartInfo> write_part(const std::filesystem::path& folder, uint64_t from);
  // Copies the database's file set (the files that exist, as regular files)
  // into `target` (made 0700 with its parents), each file 0600 and synced
  // with its folder before it counts. Returns the bytes copied; the first
  // failure ends the call, files copied before stay.
  Result<uint64_t> copy_db_files(const std::filesystem::path& target);
  // Brings the store forward by the part in `folder`: its system realms,
  // the realms it defines that the store lacks, its journal rows after the
  // store's head and the final state of every cell they name, all in one
  // commit (so a failure or a cut leaves the store at its start). Refusals:
  // READ_ONLY.archive, READ_ONLY.mirror; the part's open error;
  // INVALID.backup_part (`detail` "journal_head"); INVALID.backup_part_order
  // (`from`, `to`) when the part ends before the head or lacks a row after
  // it. The store's own search state (meta key 20) is kept.
  Result<sicherung::PartInfo> apply_part(const std::filesystem::path& folder);
  // Puts the database assembled in `source` in place of the store's, moving
  // each former file to its name + ".vor_wiederherstellung_" + `stamp`
  // (never replacing a file there), copies the source's blobs and gives the
  // store a new generation. Returns the moved-aside paths. Refusals, the
  // store unchanged and open: READ_ONLY.archive, READ_ONLY.mirror, the
  // source's open error, INVALID.restore_other_db. A failed move puts the
  // old names back and reopens. A failure after the move leaves the
  // store's handle closed; only opening it again makes it usable.
  Result<std::vector<std::filesystem::path>> replace_with(const std::filesystem::path& source,
                                                          std::string_view stamp);
  // A mirror only (INVALID.mirror_only_apply): deletes its database files
  // and starts a new empty mirror (new store id) in the folder; the blobs
  // stay. A failure after the close leaves the handle closed.
  Result<void> reset_mirror();
  // Compacts the database file in place; (bytes before, bytes after). The
  // store is opened again whether or not the compaction worked; when that
  // fails the handle stays closed. READ_ONLY.archive, READ_ONLY.mirror.
  Result<std::pair<uint64_t, uint64_t>> compact();
  // Meta keys 30 (the generation, new at each replacement) and 37 (a
  // mirror's server generation); the empty text when unset.
  Result<std::string> generation();
  Result<std::string> origin_generation();
  // Write meta key 37 (any role) or 36 (READ_ONLY.users on a mirror) and
  // commit, the journal untouched. READ_ONLY.archive on archives.
  Result<void> set_origin_generation(std::string_view text);
  Result<void> set_backup_used(std::string_view text);
  // Rebuilds the search index when the store has none current.
  Result<void> prepare_archive();
  // Whether the database handle is open (replace, reset and compact close
  // it, and leave it closed when opening again fails).
  bool is_open() const noexcept { return db_ != nullptr; }

  // ==== Limiter texts (limiter_texts.cpp) ====
  // Scenes live in the system realm, one u-Bahn per language, scene n of a
  // category at v = anchor * stride + n on NL. Seeding only appends scenes
  // whose id is not stored yet and writes no journal rows; mirrors seed
  // nothing. Returns the number of scenes written.
  Result<uint64_t> limiter_seed(std::string_view lang, const std::vector<talk::Text>& texts);
  // Every language in seeding order, each committed by itself.
  Result<uint64_t> limiter_seed_all();
  // The seeding of a start: nothing when meta key 39 holds the fingerprint
  // of this program's catalogues, else limiter_seed_all and then the key in
  // a commit of its own (so the key never names scenes a crash lost). A
  // mirror seeds nothing and keeps no key.
  Result<uint64_t> limiter_seed_on_start();
  // The stored scenes of a language in ascending v; cells that are not
  // scenes are skipped.
  Result<std::vector<std::pair<uint64_t, talk::Text>>> limiter_texts(std::string_view lang);
  // The number of stored scenes over all languages.
  Result<uint64_t> limiter_rev();

 private:
  Store();
  // A listed realm's head short name, else the engine's display name.
  std::string listed_name(uint64_t realm, const std::string& engine_name);

  std::unique_ptr<orvdb::db::Db> db_;
  std::filesystem::path dir_;
  std::string store_id_;
  uint64_t journal_head_ = 0;
  StoreRole role_ = StoreRole::local;
  bool archive_ = false;
  SearchState search_;
  std::shared_ptr<SearchUpkeep> upkeep_;
};

// The same check as Store::realm_check against caller-supplied lists: the
// numbers of `numbers` count as taken, the names of `names` as used.
RealmCheck realm_check_in(uint64_t number, std::string_view name,
                          const std::vector<std::pair<uint64_t, std::string>>& numbers,
                          const std::vector<std::pair<uint64_t, std::string>>& names);

}  // namespace orvalin::store
