// Work on the items a backup root holds: verification against the book,
// compaction copies (a full copy, then the store's database compacted),
// assembly of the chain up to one item into a complete database, and the
// restore that puts an assembled database in place of the store's own.
//
// Verification and assembly read the root and write nothing in it;
// compaction and restore take `running()` for their whole length. A failed
// assembly removes its target; a failed compaction copy or restore leaves
// the store's database as it was (beyond what `Store::compact` and
// `Store::replace_with` themselves promise).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/book.h"
#include "core/store/error.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::sicherung {

// The folders of damaged items, in book order. NOT_FOUND.backup_book (`dir`),
// INVALID.backup_book.
Result<std::vector<std::string>> verify(const std::filesystem::path& root);

struct Compacted {
  Item item;
  uint64_t bytes_before = 0;
  uint64_t bytes_after = 0;
};
Result<Compacted> compact(store::Store& s);

// Builds the database of `folder`'s chain in `target` (which must not
// exist). NOT_FOUND.backup_book, NOT_FOUND.backup_item,
// INVALID.backup_chain_broken, INVALID.file_exists (`path`),
// CONFLICT.backup_checksum (`folder`), the store's errors.
Result<Item> assemble(const std::filesystem::path& root, std::string_view folder, const std::filesystem::path& target);

struct Restored {
  Item item;
  std::vector<std::filesystem::path> renamed;
};
// NOT_AVAILABLE.backup_dir, the errors of `assemble` and of
// `Store::replace_with`.
Result<Restored> restore(store::Store& s, std::string_view folder);

// The backup root a folder named by hand stands for: the folder itself when
// it holds a book, else its root folder (`root_of`).
std::filesystem::path given_root(const std::filesystem::path& dir);

// Restores the store in `dir` from the backup root `root` (no settings are
// read), also when the store's database no longer opens; `folder` empty
// names the last item of the newest chain. A store that opens is restored as
// by `restore`. Otherwise, under the database's writer's lock (the lock's
// error when another process holds it), the chain is assembled and checked
// as by `assemble`, its store id compared with the store's where a read-only
// open still reads that (INVALID.restore_other_db), the store's files are
// moved aside and the assembled ones put in their place
// (`store::sicherung::exchange_db_set`), and the store is opened once to
// complete the exchange. INVALID.not_orvalin_db without a database file,
// NOT_FOUND.backup_book (also for a book without a chain), READ_ONLY.mirror,
// the errors of `assemble`.
Result<Restored> restore_dir(const std::filesystem::path& dir, const std::filesystem::path& root,
                             std::string_view folder);

}  // namespace orvalin::sicherung
