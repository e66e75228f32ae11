/*
 * Locates the folder beside a store's database where packages wait, and clears out what has grown
 * too old. Partial uploads are judged and deleted file by file; a staged archive goes as a whole
 * folder, by the age of its content file. Each folder is checked with lstat before it is listed,
 * so a link in its place is passed over.
 */
#include "core/backup/package_inbox.h"

#include <sys/stat.h>

#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "engine/platform/fs.h"

namespace orvalin::store::paket {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kInboxFolder = "pakete";
constexpr std::string_view kParts = "_teile";
constexpr std::string_view kContent = "_inhalt";

// The list is complete before the caller deletes anything, so removals cannot disturb a running
// iteration. A folder that cannot be opened gives an empty list.
std::vector<fsys::path> entries(const fsys::path& dir) {
  std::vector<fsys::path> out;
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const fsys::directory_entry& e : it) out.push_back(e.path());
  return out;
}

// Whether the file (not followed when a link) is old enough to go.
bool stale(const fsys::path& p, int64_t now_s) {
  struct stat st {};
  if (orvdb::platform::fs().lstat(p.c_str(), &st) != 0) return false;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  return mtime <= now_s && now_s - mtime >= kInboxMaxAgeS;
}

bool is_folder(const fsys::path& p) {
  struct stat st {};
  return orvdb::platform::fs().lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

fsys::path package_inbox(const Store& s) {
  const fsys::path folder = Store::db_path(s.dir()).parent_path();
  return folder.empty() ? fsys::path(kInboxFolder) : folder / kInboxFolder;
}

void package_inbox_cleanup_at(const fsys::path& inbox, int64_t now_s) {
  if (!is_folder(inbox)) return;
  for (const fsys::path& entry : entries(inbox)) {
    if (!is_folder(entry)) continue;
    if (entry.filename() == kParts) {
      for (const fsys::path& part : entries(entry))
        if (stale(part, now_s)) orvdb::platform::fs().unlink(part.c_str());
      continue;
    }
    for (const fsys::path& blob : entries(entry)) {
      // A blob folder without its content file stays, because the lstat in stale fails.
      if (!is_folder(blob) || !stale(blob / kContent, now_s)) continue;
      std::error_code ec;
      fsys::remove_all(blob, ec);
    }
  }
}

void package_inbox_cleanup(const Store& s) { package_inbox_cleanup_at(package_inbox(s), std::time(nullptr)); }

}  // namespace orvalin::store::paket
