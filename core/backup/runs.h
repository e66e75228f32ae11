// Room core/backup: backups: the store's side (partial databases, file
// copies, applying parts), runs, the book, restore, packages.
// May use: the engine, core/store, core/attach, core/search.
//
// Backup runs: preparing a store's backup root, deciding whether the
// schedule is due, making one item (a full backup starting a chain, a
// partial backup continuing it, or nothing when the store has not changed),
// retention of old chains, and the status a backup page shows.
//
// "Changed" means more than a new journal head: accounts, passwords, tokens,
// grants and settings are written without journal rows, so a run and the
// schedule also compare a digest of the store's system realms with the one
// of the last item (read from the item's database once per process). A
// difference alone gives a partial item whose `from` equals its `to`.
//
// `run`, `compact` and `restore` take one process-wide lock (`running()`)
// for their whole length; they do not guard the store: the caller holds it
// exclusively for the whole call.
//
// An item folder is filled under its name + ".part", synced whole, renamed
// into place and the root synced before the book lists it; the book is
// saved before the folders retention drops are removed. So after a crash
// every item the book lists is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/backup/book.h"
#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::sicherung {

// Milliseconds since the epoch (0 before it); tests install their own clock.
using Clock = uint64_t (*)();
uint64_t now_ms();
// nullptr restores the system clock.
void set_clock(Clock clock);

// Serialises runs, compactions and restores within the process.
std::mutex& running();

struct Root {
  std::filesystem::path path;
  Book book;
};

// Prepares the root of directory `dir` for a run or compaction: creates it
// (0700), loads its book; a directory that is not the one last prepared is
// a new target, whose old items of this store are removed and the book
// begun afresh. NOT_AVAILABLE.backup_dir, NOT_AVAILABLE.backup_dir_write
// (`dir`, `detail`), INVALID.backup_other_db (`dir`), INVALID.backup_book.
Result<Root> open_root(store::Store& s, std::string_view dir);

// Whether the schedule should run at `now`.
Result<bool> due(store::Store& s, uint64_t now);

struct Unchanged {};
struct Done {
  Item item;
};
using Outcome = std::variant<Unchanged, Done>;

// One run; records its failure (or clears it) for `last_error`.
Result<Outcome> run(store::Store& s);
// (time in ms, message) of the last failed run of this process.
std::optional<std::pair<uint64_t, std::string>> last_error();

// The fields of the backup page, in order.
Result<orvdb::val::Dict> status(store::Store& s);

// A digest of the store's system realms (accounts, meta, tokens, grants,
// system texts) that leaves out the bookkeeping keys.
Result<std::string> system_digest(store::Store& s);
// The same of an item's database, remembered per item folder.
std::optional<std::string> item_digest(const std::filesystem::path& root, const Item& item);

// Copies every blob of `from` into `to`; errors of the target.
Result<void> copy_blobs(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvalin::sicherung
