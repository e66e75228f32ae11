/*
 * Keeps a small text note beside a database while its file set is exchanged, and settles an
 * exchange that was cut short. The note holds a stamp, a role and the old set's file names, one
 * per line, and its form is checked on writing and again on reading, before settling acts on it.
 * Settling derives the aside names from the stamp and judges from the files on disk whether the
 * new set stands or the old one must be renamed back. It leaves the note in place; removing it is
 * a separate call.
 */
#include "core/store/restore_mark.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"

namespace orvalin::store::sicherung {

using orvalin::error::Error;

namespace {

constexpr std::string_view kAsideInfix = ".vor_wiederherstellung_";
constexpr std::string_view kMarkSuffix = ".wiederherstellung";
constexpr uint64_t kMaxMarkBytes = 4096;

Result<void> engine_result(orvdb::Result<void> r) {
  if (r) return {};
  if (const orvdb::error::IoError* io = r.error().io_error()) return fail(Error(*io));
  return fail(Error(std::move(r.error())));
}

// lstat does not follow links, so a symbolic link under the name does not count as the file; a
// failed lstat gives false too.
bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return orvdb::platform::fs().lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A rename or unlink changes the folder, not the file, so it is the parent folder that has to be
// synced.
Result<void> sync_folder_of(const std::filesystem::path& file) {
  return engine_result(orvdb::fileutil::sync_dir(orvdb::fileutil::parent_dir(file.string()),
                                                  orvdb::platform::Durability::Fsync));
}

Result<void> unlink_if_present(const std::filesystem::path& p) {
  if (orvdb::platform::fs().unlink(p.c_str()) != 0 && errno != ENOENT) return fail(Error::io_errno(errno));
  return {};
}

// One line of the note: no separator and no NUL inside.
bool plain_line(std::string_view s) {
  // The slash is refused because the stamp becomes part of a file name in moved_aside, where "a/b"
  // would lead into another folder.
  return !s.empty() && s.find('\n') == std::string_view::npos && s.find('\0') == std::string_view::npos &&
         s.find('/') == std::string_view::npos;
}

Error bad_mark(const std::filesystem::path& db_file) {
  return Error::msg("INVALID.restore_mark", {{"path", restore_mark_path(db_file).string()}});
}

}  // namespace

std::vector<std::filesystem::path> db_files(const std::filesystem::path& db_file) {
  std::filesystem::path enc = db_file, key = db_file;
  enc += ".layout.enc";
  key += ".layout.key";
  return {db_file, enc, key};
}

std::filesystem::path moved_aside(const std::filesystem::path& file, std::string_view stamp) {
  std::filesystem::path aside = file;
  aside += std::string(kAsideInfix);
  aside += std::string(stamp);
  return aside;
}

std::filesystem::path restore_mark_path(const std::filesystem::path& db_file) {
  std::filesystem::path mark = db_file;
  mark += std::string(kMarkSuffix);
  return mark;
}

Result<void> write_restore_mark(const std::filesystem::path& db_file, const RestoreMark& mark) {
  if (!plain_line(mark.stamp) || !plain_line(mark.role)) return fail(bad_mark(db_file));
  std::string text = mark.stamp + "\n" + mark.role + "\n";
  for (const std::string& name : mark.present) {
    if (!plain_line(name)) return fail(bad_mark(db_file));
    text += name + "\n";
  }
  return engine_result(orvdb::fileutil::write_file_durable(restore_mark_path(db_file).string(), text, true));
}

Result<std::optional<RestoreMark>> read_restore_mark(const std::filesystem::path& db_file) {
  const std::filesystem::path path = restore_mark_path(db_file);
  struct stat st {};
  // A folder that cannot be searched is left to the open that follows,
  // which names the cause and the database's path.
  if (orvdb::platform::fs().lstat(path.c_str(), &st) != 0) return std::optional<RestoreMark>{};
  auto text = orvdb::fileutil::read_file(path.string(), kMaxMarkBytes);
  if (!text) return fail(bad_mark(db_file));
  std::vector<std::string> lines;
  std::string_view rest = *text;
  // Each line must end in a newline: "stamp\nlocal\n" gives two lines and leaves nothing, while
  // "stamp\nlocal" stops at "local" and is refused.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return fail(bad_mark(db_file));  // cut short
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (lines.size() < 2) return fail(bad_mark(db_file));
  RestoreMark mark{lines[0], lines[1], {lines.begin() + 2, lines.end()}};
  std::vector<std::string> known;
  for (const auto& f : db_files(db_file)) known.push_back(f.filename().string());
  for (const std::string& name : mark.present) {
    if (std::find(known.begin(), known.end(), name) == known.end()) return fail(bad_mark(db_file));
  }
  if (!plain_line(mark.stamp) || !plain_line(mark.role)) return fail(bad_mark(db_file));
  return std::optional<RestoreMark>(std::move(mark));
}

Result<void> remove_restore_mark(const std::filesystem::path& db_file) {
  ORV_TRY(unlink_if_present(restore_mark_path(db_file)));
  return sync_folder_of(db_file);
}

Result<bool> settle_restore(const std::filesystem::path& db_file, const RestoreMark& mark) {
  const std::vector<std::filesystem::path> files = db_files(db_file);
  const std::filesystem::path db_aside = moved_aside(db_file, mark.stamp);
  // The database file leaves first and arrives last: in place, it is the old
  // one when nothing was moved aside, else the new one with its whole set.
  if (is_regular(db_file)) return is_regular(db_aside);
  if (!is_regular(db_aside)) return fail(Error::msg("INVALID.restore_incomplete", {{"path", db_file.string()}}));
  // The old set back: its companions first, the database file last.
  for (size_t k = files.size(); k-- > 1;) {
    const std::filesystem::path& file = files[k];
    const bool had = std::find(mark.present.begin(), mark.present.end(), file.filename().string()) != mark.present.end();
    const std::filesystem::path aside = moved_aside(file, mark.stamp);
    // An earlier call that was cut may also have put it back already. Either way the file under
    // its own name is the old one, and the unlink below would destroy it.
    if (had && !is_regular(aside)) continue;  // never moved
    ORV_TRY(unlink_if_present(file));         // the new set's, if any
    if (had) ORV_TRY(engine_result(orvdb::fileutil::rename_file(aside.string(), file.string(), true)));
  }
  // The companions' renames must be durable before the database file returns: once it is in place,
  // a later call returns at the top and no longer looks at them.
  ORV_TRY(sync_folder_of(db_file));
  ORV_TRY(engine_result(orvdb::fileutil::rename_file(db_aside.string(), db_file.string(), true)));
  ORV_TRY(sync_folder_of(db_file));
  return false;
}

}  // namespace orvalin::store::sicherung
