#include "cli/repair.h"

#include <sys/stat.h>

#include <filesystem>

#include "cli/output.h"
#include "core/store/store.h"
#include "engine/maint/repair.h"
#include "engine/schema/open_refusal.h"

namespace orvalin::cli {

using error::Error;

namespace {

// A word a POSIX shell takes as it stands.
bool plain_word(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("_./-+,:=@%").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string repair_command(std::string_view dir) {
  std::string word;
  if (plain_word(dir)) {
    word = dir;
  } else {
    word = "'";
    for (char c : dir) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    word += "'";
  }
  return "orvalin_headless local repair " + word;
}

bool needs_repair(const Error& e) {
  const Error::Db* db = e.get_if<Error::Db>();
  return db != nullptr && orvdb::db::is_ambiguous_boundary(db->err);
}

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
