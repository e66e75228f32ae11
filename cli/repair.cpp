/*
 * Repairs a store's database file in place or replaces it from backups, and reports the result as
 * text. A repair first makes sure the file exists, then lets the engine fix the superblocks, and
 * checks the blocks only if the engine changed nothing. Damage found on either path sets the
 * restore hint before the error is returned. A restore skips the existence check and leaves the
 * work to the backup code.
 */
#include "cli/repair.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "cli/output.h"
#include "core/backup/restore.h"
#include "core/store/store.h"
#include "engine/maint/repair.h"

namespace orvalin::cli {

using error::Error;

namespace {

// After an error line that reports damage a repair does not undo.
void hint_restore(std::string_view dir) {
  set_error_hint("This is more than a torn last commit, which is all a repair undoes. To restore the store from "
                 "its backups, run: " + store::restore_command(dir) + "\n");
}

// Any failure of stat counts as no database here, and the error names the directory the user gave,
// not the file inside it.
Result<std::filesystem::path> existing_db(const std::string& dir) {
  std::filesystem::path path = store::Store::db_path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::msg("INVALID.not_orvalin_db", {{"path", dir}}));
  return path;
}

}  // namespace

Result<void> local_repair(const std::string& dir) {
  ORV_ASSIGN(std::filesystem::path path, existing_db(dir));
  auto repaired = orvdb::db::maint::repair_file(path.string(), {});
  if (!repaired) {
    // Other kinds of error go back without the hint, since they do not show that the store is
    // damaged.
    if (repaired.error().kind() == orvdb::error::Kind::Corruption) hint_restore(dir);
    return fail(std::move(repaired.error()));
  }
  const orvdb::db::maint::Repaired& r = *repaired;
  // A changed store returns here; the block check below runs only when the engine left the file as
  // it was.
  if (r.changed) {
    return out("Store repaired: " + dir + "\nKept the last complete commit (superblock generation " +
               std::to_string(r.generation) + "); " + std::to_string(r.discarded) +
               " bytes of an unfinished commit discarded\n");
  }
  // Agreeing superblocks say nothing about the blocks behind them.
  ORV_ASSIGN(std::optional<std::string> damage, orvdb::db::maint::damage(path.string(), {}));
  if (!damage) return out("Nothing to repair: " + dir + "\n");
  hint_restore(dir);
  return fail(orvdb::error::Error::corruption("the store's blocks do not verify: " + *damage +
                                              ". Nothing was changed"));
}

Result<void> local_restore(const std::string& dir, const std::string& from, const std::string& item) {
  ORV_ASSIGN(sicherung::Restored r, sicherung::restore_dir(dir, sicherung::given_root(from), item));
  std::string text =
      "Store restored: " + dir + "\nFrom backup " + r.item.folder + " (journal " + std::to_string(r.item.to) + ")\n";
  // One line per file set aside; with none, the text ends after the backup line.
  for (const std::filesystem::path& p : r.renamed) text += "Former file kept as " + p.string() + "\n";
  return out(text);
}

}  // namespace orvalin::cli
