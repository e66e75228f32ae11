// Room core/client: the offline client: drafts, edits, pulls,
// synchronisation, trust.
// May use: core/serve and everything below it.
//
// The client's drafts database: everything a client has not yet handed to
// its server, kept in an engine database "lokal.orvdb" of its own in the
// connection folder.
//
// Realm 1 "entwuerfe" holds the drafts (pending local changes of cells), one
// record per draft at u = its row number; realm 2 "lokale-realms" the realms
// created offline, one record at u = the realm's number; realm 3 "abos" the
// subscribed realms, one record at u = the realm's number. Every record lies
// in lane NL. A draft is tied to its cell by its key alone ("3/2/100000000/NL",
// with "#anchor" or "#version" for a new anchor or version); one address has
// at most one draft whatever its kind.
//
// `Drafts` owns the open engine database and, besides it, only an index of
// the draft keys to their rows, so that a lookup does not read every draft.
// It is built on first use and read again whenever a write failed or the
// file changed under it (a write through `db()`). Records are read from the
// engine on every call.
//
// Promises: every operation that changes records ends with its own commit,
// or with a rollback to the last commit on failure, so a failed operation
// leaves the database as it was; `put_draft_row`, `put_sub_row` and
// `put_realm` are the building blocks that write without committing (the
// caller commits or rolls back). The engine's lock file keeps a second
// handle (also in the same process) off the same folder.
//
// The caller guarantees: one thread at a time per handle.
//
// Errors (coded, besides the engine's errors and the I/O errors of opening):
//   NOT_FREE.local_change (`addr`)        save_pending: the address has a draft
//   NOT_FREE.local_change_batch (`addr`)  save_new_batch: a cell has a draft
//   NOT_FOUND.local_change (`addr`)       keep_mine: no draft at the address
//   INVALID.draft_key (`key`)             to_draft: a stored key that is no address
//   INVALID.realm_min_1                   subscribe with realm 0
//   NOT_FOUND.local_realm (`realm`)       renumber / set state of an unknown realm
//   INVALID.local_realm_transferring (`realm`)  new number for a started realm
//   INVALID.local_state_proposal          set_local_state to proposal
//   NAME_TAKEN.ubahn_short (`name`, `u`)  write_local_head: short name in use
//   INVALID.addr_min_1                    write_local_head with realm or u 0
//   the number and name errors of check_free, the name errors of
//   structure::check_names and the head errors of structure::Head::parse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/docs/drafts.h"
#include "core/store/error.h"
#include "core/store/heads.h"
#include "core/store/model.h"
#include "engine/value/val.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvalin::drafts {

inline constexpr std::string_view kFileName = "lokal.orvdb";
inline constexpr std::string_view kLegacyFileName = "entwuerfe.orvdb";

inline constexpr uint64_t kDraftsRealm = 1;
inline constexpr uint64_t kLocalRealmsRealm = 2;
inline constexpr uint64_t kSubsRealm = 3;

// Drafts per dense write of save_new_batch.
inline constexpr size_t kBatchChunk = 256;

// The state of a realm created offline.
enum class LocalState : uint8_t { pending = 0, proposal = 1, local_only = 2 };
// "pending", "proposal", "local_only".
std::string_view state_name(LocalState s);

// A realm created offline, as its record of realm 2 holds it.
struct LocalRealm {
  uint64_t realm = 0;
  std::string name;
  LocalState state = LocalState::pending;
  std::string transfer;  // 24 lower-case hex digits
  bool started = false;  // the server accepted the first part of the transfer
  uint64_t created_ms = 0;
  uint64_t suggest_realm = 0;  // 0: none
  std::string suggest_name;    // empty: none
  std::string message;         // a stored error info; empty: none

  LocalRealm clone() const { return *this; }
  // The stored message as an error info; none when it holds no error.
  std::optional<error::ErrorInfo> message_info() const;

  friend bool operator==(const LocalRealm&, const LocalRealm&) = default;
};

// (realm number, name) pairs of realms known to exist elsewhere.
using KnownRealms = std::vector<std::pair<uint64_t, std::string>>;

// 24 lower-case hex digits from 12 bytes of the secure random source.
Result<std::string> new_transfer_id();

// "realm/u/v/NL": the key of the address without suffix.
std::string addr_key(const model::Addr& a);
// The stored key of a draft: addr_key plus "#anchor" or "#version" by kind.
std::string draft_key(const model::Addr& a, DraftKind kind);

class Drafts final : public DraftsApi {
 public:
  // Opens (and, when missing, creates 0700 with its parents) the database in
  // `dir`; renames a legacy "entwuerfe.orvdb" and its companion files first.
  static Result<Drafts> open(const std::filesystem::path& dir);
  // Closes the engine database (which commits pending work); the handle is
  // gone in either case.
  Result<void> close() &&;

  Drafts(Drafts&&) noexcept;
  Drafts& operator=(Drafts&&) noexcept;
  ~Drafts() override;

  // The engine database (tests and the layers that end subscriptions).
  orvdb::db::Db& db() { return *db_; }

  // ---- Drafts ----
  Result<std::optional<Draft>> get(const model::Addr& addr) override;
  Result<std::vector<Draft>> list() override;
  Result<std::vector<std::pair<uint64_t, Draft>>> entries();
  // The drafts of one u-Bahn (every kind and lane), in row order. Read
  // through the key index: the cost follows that u-Bahn's drafts, not all.
  Result<std::vector<Draft>> ubahn_drafts(uint64_t realm, uint64_t u);
  // Entries of the realm whose text is not empty, in row order.
  Result<std::vector<std::pair<uint64_t, Draft>>> realm_cells(uint64_t realm);
  // Stores the text as the cell's draft; an existing draft keeps its row,
  // base, kind and conflict (and its error only while in conflict).
  Result<Draft> save(const model::Addr& addr, std::string_view text, std::optional<std::string> base);
  // A draft for a new cell; NOT_FREE.local_change when the address has any.
  Result<Draft> save_pending(const model::Addr& addr, std::string_view text, DraftKind kind);
  // Edit drafts without base for all cells, chunks of kBatchChunk, one
  // commit; nothing written when one address has a draft.
  Result<void> save_new_batch(const std::vector<std::pair<model::Addr, std::string>>& cells) override;
  // Deletes the cell's draft (committing); false when there is none.
  Result<bool> remove(const model::Addr& addr);
  // Re-bases the draft on the server text (none: no base) after an optional
  // replacement of its text; removes it when the text equals the server text.
  Result<std::optional<Draft>> keep_mine(const model::Addr& addr, std::optional<std::string> server_text,
                                         std::optional<std::string> replacement);
  // put_draft_row and commit, or rollback.
  Result<void> write(uint64_t row, const Draft& d);
  // Writes the draft's record at u = row, without commit.
  Result<void> put_draft_row(uint64_t row, const Draft& d);
  // The lowest row whose key (cut at its first "#") is the address's key.
  Result<std::optional<std::pair<uint64_t, orvdb::val::Val>>> row_of(const model::Addr& addr);
  // One more than the largest row, 1 when there is none.
  Result<uint64_t> next_row();
  // Deletes the draft record at `row` (committing); false when there is none.
  Result<bool> remove_row(uint64_t row);
  // In one commit: deletes the record at `remove` (0: none) and writes every
  // (row, draft) of `rewrite`; on failure nothing of it stays.
  Result<void> remove_and_write(uint64_t remove, const std::vector<std::pair<uint64_t, Draft>>& rewrite);
  // Decodes one record of realm 1.
  static Result<Draft> to_draft(const orvdb::val::Val& record);

  // ---- Subscriptions ----
  Result<void> subscribe(uint64_t realm) override;
  Result<bool> is_subscribed(uint64_t realm);
  Result<std::vector<uint64_t>> subscriptions();
  Result<std::vector<uint64_t>> unfilled();
  Result<void> mark_filled(uint64_t realm);
  Result<void> put_sub_row(uint64_t realm, bool filled);
  // Deletes the realm's subscription record (committing); false when there
  // is none.
  Result<bool> end_subscription(uint64_t realm);
  // Adds a missing realm 1, 3 and 2 in this order, each in a commit of its own.
  Result<void> ensure_realms_table();

  // ---- Realms created offline ----
  // The name as a required short name, the number and the name free among
  // `known` (reported against the last synchronisation) and the offline
  // realms other than `leave_out` (reported as local).
  Result<void> check_free(uint64_t realm, std::string_view name, const KnownRealms& known,
                          std::optional<uint64_t> leave_out);
  Result<std::optional<LocalRealm>> local_realm(uint64_t realm);
  Result<std::vector<LocalRealm>> local_realms();
  Result<bool> is_local_realm(uint64_t realm) override;
  // Writes the record at u = its realm, without commit.
  Result<void> put_realm(const LocalRealm& r);
  Result<void> save_realm(const LocalRealm& r);
  static LocalRealm realm_row(const orvdb::val::Val& record);
  // Record and subscription in one commit, then the head draft of u-Bahn 1.
  Result<LocalRealm> create_local_realm(uint64_t realm, std::string_view name, const KnownRealms& known);
  // New number and name; another number moves drafts and subscription along,
  // all in one commit.
  Result<LocalRealm> renumber_local_realm(uint64_t old_realm, uint64_t new_realm, std::string_view name,
                                          const KnownRealms& known);
  // Removes the record and the realm's drafts in one commit; the
  // subscription stays. False when there is no record.
  Result<bool> drop_local_realm(uint64_t realm);
  Result<LocalRealm> set_local_state(uint64_t realm, LocalState state);
  // The u-Bahns of an offline realm: those its drafts lie in.
  Result<std::vector<structure::UBahn>> local_ubahns(uint64_t realm);
  Result<uint64_t> local_ubahn_create(uint64_t realm, std::string_view short_name, std::string_view long_name);
  Result<structure::UBahn> write_local_head(uint64_t realm, uint64_t u, std::string_view short_name,
                                            std::string_view long_name);

 private:
  // Draft keys (cut at their first "#") and rows, as the engine holds them.
  struct RowIndex {
    bool loaded = false;
    uint64_t seen_end = 0;  // the file's end when the index last matched it
    std::map<uint64_t, std::string> key_of_row;
    std::map<std::string, std::set<uint64_t>, std::less<>> rows_of_key;
    void put(uint64_t row, std::string key);
    void erase(uint64_t row);
  };

  explicit Drafts(std::unique_ptr<orvdb::db::Db> db);

  Result<orvdb::val::List> read_all(uint64_t realm);
  Result<std::optional<orvdb::val::Val>> read_one(uint64_t realm, uint64_t u);
  Result<RowIndex*> index();
  // Records that the index matches the engine after a write of this handle.
  void index_synced();
  // Rolls back to the last commit, forgets the index and returns the error.
  error::Error undo(error::Error e);
  Result<void> commit_or_undo(Result<void> outcome);
  Result<void> delete_row(uint64_t realm, uint64_t u, bool* existed);
  Result<void> ensure_realm(uint64_t realm);

  std::unique_ptr<orvdb::db::Db> db_;
  RowIndex index_;
};

// True when the error means the connection to the server is lost: an I/O or
// TLS error, a server in maintenance, or the client's own "not connected".
// A synchronisation stops there; creating a realm falls back to offline.
bool connection_lost(const error::Error& e);

}  // namespace orvalin::drafts
