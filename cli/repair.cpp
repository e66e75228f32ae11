#include "cli/repair.h"

#include <sys/stat.h>

#include <filesystem>

#include "cli/output.h"
#include "core/store/store.h"
#include "engine/maint/repair.h"

namespace orvalin::cli {

using error::Error;

Result<void> local_repair(const std::string& dir) {
  const std::filesystem::path path = store::Store::db_path(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error::msg("INVALID.not_orvalin_db", {{"path", dir}}));
  ORV_ASSIGN(orvdb::db::maint::Repaired r, orvdb::db::maint::repair_file(path.string(), {}));
  if (!r.changed) return out("Nothing to repair: " + dir + "\n");
  return out("Store repaired: " + dir + "\nKept the last complete commit (superblock generation " +
             std::to_string(r.generation) + "); " + std::to_string(r.discarded) +
             " bytes of an unfinished commit discarded\n");
}

}  // namespace orvalin::cli
