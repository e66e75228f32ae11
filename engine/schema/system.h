// The identity of a database and its two side files: the key file (a random
// 32-byte layout key bound to the database id and name, written once), the
// layout plan (the schema of the last one or two layout generations, sealed
// with AES-256-GCM under that key, the whole file under a keyed MAC) and the
// system record R0,u1 (payload of every block of kind 13: id, name, side-file
// names, layout generation and the digest of its schema).
//
// This module owns the formats of the three, sealing and opening of plan
// entries, building and checking of system records, the atomic writer of
// side files and the writer of a new database's first blocks. The database
// handle decides when they run (create, open, commit, rollback, compaction).
//
// Promises: the key file and every temporary file are created with mode 0600
// from their first byte, exclusively and without following a link at the
// name; the key file is never overwritten, and a failed creation leaves no
// key file at its name. A failed `atomic_write` leaves the target as it was
// and removes its temporary file. Key bytes and texts holding them are wiped
// when they are dropped; the key never appears in an error or a warning.
//
// Every JSON text written here is the sorted, compact JSON of a value.
//
// The caller guarantees: sidecar paths are resolved and checked (a path from
// a configuration found beside the database stays inside its folder) before
// they get here; creation and commit run under the database's writer lock.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/durability.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db {
struct Hooks;
}  // namespace orvdb::db

namespace orvdb::db::system {

inline constexpr std::string_view kKeyContract = "ORVDB027_KEY_V1";
inline constexpr std::string_view kPlanContract = "ORVDB027_EXTERNAL_LAYOUT_V1";
inline constexpr std::string_view kRecordContract = "ORVDB027_R0U1_V1";
inline constexpr std::string_view kCipherText = "AES-256-GCM + HMAC-SHA256";
inline constexpr size_t kKeySize = 32;
// The largest system-record payload the identity probe reads.
inline constexpr uint64_t kMaxIdentityPayload = 1048576;
// The most a key file can hold: what key_create writes is under 2 KiB (the
// contract, a 36-character database id, a file name of at most 255 bytes
// with each byte escaped to at most 6, 44 Base64 characters); the rest is
// room for a copy re-indented by hand.
inline constexpr uint64_t kMaxKeyFileBytes = 16384;
// The most a layout plan can hold: envelope_bytes refuses to make a larger
// one, so every plan this engine writes reads back.
inline constexpr uint64_t kMaxPlanBytes = 67108864;

// The layout key: a byte list that overwrites its bytes with zeros when it is
// released, reassigned or moved from. Move-only, so no stray copy outlives
// the handle that owns it.
class SecretKey {
 public:
  SecretKey() noexcept = default;
  explicit SecretKey(std::vector<uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
  ~SecretKey() { wipe(); }
  SecretKey(SecretKey&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretKey& operator=(SecretKey&& o) noexcept {
    if (this != &o) {
      wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  std::span<const uint8_t> bytes() const noexcept { return bytes_; }
  size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  void wipe() noexcept {
    if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  std::vector<uint8_t> bytes_;
};

// The part of an open handle that this module owns. The storage layer holds
// and clears it; its special members are the implicit ones.
struct SystemState {
  SecretKey key;
  std::string layout_path;
  std::string key_path;
  // The plan's entries as read at open.
  std::vector<val::Val> entries;
  // The current system record.
  val::Val record;
  // The sealed entry whose generation and digest the current record names.
  val::Val entry_in_force;

  // Cell "5" as 0..2^63-1 (booleans count as 0 and 1).
  // Corruption "R0,u1 layout generation invalid".
  Result<uint64_t> generation() const;
  // One cell of the record, or null.
  const val::Val* cell(std::string_view key) const;
  // Cell "1" as text; another value gives its Python representation, a
  // missing cell the empty text.
  std::string db_id() const;
};

// (plan path, key path): the suffixes appended to the whole path.
std::pair<std::string, std::string> default_sidecars(std::string_view db_path);

// Reads a JSON side file of at most max_bytes; a larger one is judged by its
// size and never read.
// NotFound "[Errno 2] No such file or directory: '{path}'"; IoPath for other
// read failures; Corruption "{path}: not UTF-8", "{path}: invalid JSON ({parser
// message})", "{path}: invalid JSON (file of {size} bytes is larger than the
// {max_bytes} bytes it may hold)".
Result<val::Val> read_json(const std::string& path, uint64_t max_bytes = kMaxPlanBytes);

// Creates the key file (its folder too) with 32 fresh random bytes. The file
// is written as "<key path>.part", synced, moved to its name without
// replacing anything and the folder synced.
// Exists "[Errno 17] File exists: '{path}'"; IoPath with the key path for
// folder, creation, write, sync and rename failures (no key file is left);
// random-source errors unchanged.
Result<SecretKey> key_create(const std::string& key_path, std::string_view db_id, std::string_view db_name,
                             platform::Durability durability);
// Corruption "Wrong layout key file (database ID or name does not match)",
// "Layout key missing", "Layout key length invalid"; read_json's errors and
// Base64 errors unchanged.
Result<SecretKey> key_load(const std::string& key_path, std::string_view db_id, std::string_view db_name);
// "layout key file {path} is accessible by group/others (mode {octal});
// restrict it with chmod 600" when a group or other bit is set.
std::optional<std::string> key_permission_warning(const std::string& key_path);

// The empty schema: the contract and six empty lists.
val::Val empty_schema();

// "<label>:{db id}:{generation}:{digest}", the associated data of an entry.
std::string entry_aad(std::string_view db_id, uint64_t generation, std::string_view digest);
// The entry "generation", "sha256", "nonce", "ciphertext" for a snapshot.
// Crypto errors unchanged.
Result<val::Val> seal_entry(std::string_view db_id, uint64_t generation, std::span<const uint8_t> snapshot,
                            std::span<const uint8_t> key);
// The schema value sealed in an entry. Corruption "Layout plan: generation
// invalid", "Layout plan: schema digest missing", "Layout plan: nonce
// missing", "Layout plan: ciphertext missing", "Layout plan snapshot is not
// UTF-8", "Layout plan snapshot contract mismatch", "Layout plan snapshot
// digest mismatch" and the unkeyed-digest text naming 0.27.1; Base64, AES-GCM
// and JSON errors unchanged.
Result<val::Val> open_entry(std::string_view db_id, const val::Val& entry, std::span<const uint8_t> key);
// Corruption "Layout plan: schema digest missing".
Result<std::string> entry_digest(const val::Val& entry);
// Corruption "Layout plan: generation invalid".
Result<uint64_t> entry_generation(const val::Val& entry);

// The plan file's bytes: "contract", "db_id", "entries" and their "mac".
// SizeLimit "layout plan of {size} bytes is larger than the {kMaxPlanBytes}
// bytes it may hold" (a schema too large to publish).
Result<std::string> envelope_bytes(std::string_view db_id, std::span<const val::Val> entries,
                                   std::span<const uint8_t> key);
// The 1 or 2 entries of the plan at path. read_json's errors; Corruption
// "External layout plan does not belong to the database" (checked before the
// MAC), "Layout plan: integrity check failed", "Layout plan: invalid
// generation list".
Result<std::vector<val::Val>> read_envelope(const std::string& plan_path, std::string_view db_id,
                                            std::span<const uint8_t> key);

// Replaces the file at path by the bytes: a new temporary sibling
// ".{name}.{12 hex}.tmp" (mode 0600), synced, renamed over path, folder
// synced; the folder is created when missing. Errors through at_path(path).
Result<void> atomic_write(const std::string& path, std::span<const uint8_t> bytes, platform::Durability durability);

// The cell "9" value: lane_NL 0, lane_NR 1, realm_span 10^100.
val::Val math_constants_cell();
// The first record of a database: cells "1" to "9".
val::Val bootstrap_record(std::string_view db_id, std::string_view db_name, std::string_view plan_name,
                          std::string_view key_name, uint64_t generation, std::string_view digest,
                          uint64_t created_ns);
// The record of a new generation: cells "1"-"4", "7", "8" copied (null when
// missing), "5" and "6" new, no "9".
val::Val next_record(const val::Val& current, uint64_t generation, std::string_view digest);
// A copy for the first block of a compaction target, with or without cell "9".
val::Val initial_record_from(const val::Val& record, bool keep_constants);

// Corruption "R0,u1 bootstrap contract invalid", "R0,u1 cells missing",
// "R0,u1,v9: fixed system constants violated (REALM_SPAN=10**100, NL=0,
// NR=1)", "R0,u1,v{n} missing", and with a predecessor "R0,u1 immutable system
// cells violated", "R0,u1 layout generation skipped".
Result<void> check_record(const val::Val& record, const val::Val* predecessor);
// The current record against the first one of the file: check_record(first)
// errors, "R0,u1 immutable system cells violated", "R0,u1 layout generation
// goes backwards".
Result<void> check_record_bound(const val::Val& current, const val::Val& first);

// Creates a new database file: both superblock slots and the first system
// record block, padded to a multiple of 8, then syncs file and folder.
// Exists "[Errno 17] File exists: '{path}'"; Io/IoPath for write and sync
// failures (the partial file stays for the caller to remove).
Result<void> write_initial_db(const std::string& path, const val::Val& first_record,
                              platform::Durability durability);

// (cell "1", cell "2") of the first block of a database file; none on any
// problem.
std::optional<std::pair<std::string, std::string>> read_db_identity(const std::string& path);
// The "db_id" named by a plan or key file; none on any problem.
std::optional<std::string> sidecar_db_id(const std::string& path);

// The process-wide hook table, with this layer's entries (record checks,
// commit) written into it on the first call.
const db::Hooks& hooks();

}  // namespace orvdb::db::system
