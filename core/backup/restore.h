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

}  // namespace orvalin::sicherung
