/*
 * Lists the exchange files of a folder, removes those past an age limit or beyond a byte quota,
 * and keeps a running byte count for exports. An upkeep run works through one open folder
 * descriptor: it lists the files, may replace modification times with first-seen times from a
 * marker file, sorts oldest first, expires, then evicts. A file is removed only under an exclusive
 * lock taken without waiting, so one locked elsewhere stays. FolderBudget holds its count in an
 * atomic and starts a run only when a reservation passes the quota and eviction is on.
 * exchange_upkeep applies the run to the import and export subfolders, and a database hook leads
 * to it.
 */
#include "engine/maint/exchange.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include "engine/platform/folder.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/value/utf8.h"

namespace orvdb::db::exchange {

namespace {

using error::Error;
using error::Kind;
using platform::fs;

// Tells apart names made by this process within the same second; the process id in the name does
// so between processes.
std::atomic<uint64_t> g_export_seq{0};

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder.back() == '/' ? folder + std::string(name) : folder + "/" + std::string(name);
}

Time time_of(const struct timespec& ts) {
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return Time(std::chrono::duration_cast<Time::duration>(d));
}

int64_t ns_since_epoch(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t secs_since_epoch(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Only ENOENT counts as missing; a permission or I/O failure stays an error for the caller.
bool is_missing(const Error& e) { return e.io_error() && e.io_error()->code == ENOENT; }

// The folder opened for the run; none when it does not exist.
Result<std::optional<platform::Fd>> open_existing_folder(const std::string& folder) {
  auto fd = platform::open_folder(folder);
  if (!fd) {
    if (is_missing(fd.error())) return std::optional<platform::Fd>();
    return fail(std::move(fd).error());
  }
  return std::optional<platform::Fd>(std::move(*fd));
}

// Opens by name below an already open parent, and O_NOFOLLOW makes a symbolic link in that place
// an error. A missing subfolder gives an empty optional; path serves only the error text.
Result<std::optional<platform::Fd>> open_existing_subfolder(int parent, const std::string& name,
                                                            const std::string& path) {
  int fd;
  do {
    fd = fs().openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<platform::Fd>();
    return fail(Error::io_path(error::IoError::from_errno(errno), path));
  }
  return std::optional<platform::Fd>(platform::Fd(fd));
}

// ---- first-seen marker ----

// Unsigned decimal with an optional leading "+", no overflow of T.
template <class T>
bool parse_unsigned(std::string_view s, T* out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  T v = 0;
  const T max = std::numeric_limits<T>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    T d = static_cast<T>(c - '0');
    // Tests v * 10 + d <= max without computing it. For 64 bits with v = 1844674407370955161, d =
    // 5 gives a limit equal to v and passes, while d = 6 lowers the limit by one and is refused.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

using u128 = unsigned __int128;
using MarkerKey = std::tuple<std::string, uint64_t, u128>;  // name, size, modification ns

// std::to_string has no 128-bit overload. Digits come out lowest first, hence the reversed copy;
// zero is handled apart because the loop would give an empty string.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return std::string(s.rbegin(), s.rend());
}

// Each line holds first-seen seconds, size, modification nanoseconds and name, parted by tabs. A
// line with 1700, 42, 5000 and "a" maps the key ("a", 42, 5000) to 1700. Malformed lines are
// skipped, and of two lines with the same key the later one wins.
std::map<MarkerKey, uint64_t> parse_marker(std::string_view text) {
  std::map<MarkerKey, uint64_t> table;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view f[3];
    bool ok = true;
    // Only three fields are cut off; whatever remains in line is the name, so a name may itself
    // contain tabs.
    for (auto& field : f) {
      size_t tab = line.find('\t');
      if (tab == std::string_view::npos) {
        ok = false;
        break;
      }
      field = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    if (!ok) continue;
    uint64_t seen = 0, size = 0;
    u128 mtime = 0;
    if (!parse_unsigned(f[0], &seen) || !parse_unsigned(f[1], &size) || !parse_unsigned(f[2], &mtime)) continue;
    table[MarkerKey(std::string(line), size, mtime)] = seen;
  }
  return table;
}

struct MarkerRead {
  std::string text;
  // Whether the caller may replace the marker: true when it is absent or was read in full as valid
  // text, false otherwise, so that an entry of an unexpected kind is left alone.
  bool writable = false;
};

MarkerRead read_marker(int dirfd) {
  MarkerRead out;
  // O_NONBLOCK keeps the open from hanging on a FIFO under this name; the fstat below then turns
  // away everything but regular files.
  int fd = fs().openat(dirfd, kMarkerName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    out.writable = errno == ENOENT;
    return out;
  }
  platform::Fd f(fd);
  struct stat st;
  if (fs().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxMarkerBytes)
    return out;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = fs().pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size is checked again here because the file can grow after the fstat.
    if (text.size() > kMaxMarkerBytes) return out;
  }
  if (!utf8::valid(text)) return out;
  out.text = std::move(text);
  out.writable = true;
  return out;
}

// Replaces the marker through a temporary file of this process; silent.
void write_marker(int dirfd, const std::string& text) {
  std::string tmp = std::string(kMarkerName) + "." + std::to_string(::getpid()) + ".tmp";
  // O_EXCL means the data always goes into a newly created file, never into one that already
  // exists under the temporary name.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = fs().openat(dirfd, tmp.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A leftover (or something planted): its name goes, whatever it leads to.
    fs().unlinkat(dirfd, tmp.c_str(), 0);
    fd = fs().openat(dirfd, tmp.c_str(), flags, 0600);
  }
  if (fd < 0) return;
  platform::Fd f(fd);
  bool ok = static_cast<bool>(fileutil::pwrite_all(fd, text.data(), text.size(), 0));
  // Closed before the rename, so that a failure reported only at close still keeps the old marker
  // in place.
  ok = ok && f.close(tmp);
  // The rename stays within one folder and swaps the marker in one step: a reader finds the old
  // text or the new one, never half of it.
  if (!ok || fs().renameat(dirfd, tmp.c_str(), dirfd, kMarkerName) != 0) fs().unlinkat(dirfd, tmp.c_str(), 0);
}

// Sets the first-seen time of each file from the marker, so that age counts from when a run first
// met the file, not from its modification time. A file is recognised by name, size and
// modification time together; if one of them changes, it counts as new and its age restarts.
void apply_marker(int dirfd, std::vector<DirFile>& files, Time now) {
  MarkerRead marker = read_marker(dirfd);
  auto table = parse_marker(marker.text);
  const int64_t now_secs = std::max<int64_t>(secs_since_epoch(now), 0);
  bool changed = false;
  std::string text;
  for (DirFile& f : files) {
    int64_t mns = ns_since_epoch(f.modified);
    u128 mtime = mns < 0 ? 0 : static_cast<u128>(mns);
    std::string name = platform::file_name(f.path);
    auto it = table.find(MarkerKey(name, f.size, mtime));
    uint64_t seen_secs;
    if (it != table.end()) {
      // A recorded time later than now is taken as now, for instance after the clock was set back,
      // which gives the file an age of zero.
      seen_secs = std::min<uint64_t>(it->second, static_cast<uint64_t>(now_secs));
      // Matched entries leave the table, so what remains at the end belongs to files that are gone
      // or changed.
      table.erase(it);
      f.seen = Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(seen_secs)));
    } else {
      seen_secs = static_cast<uint64_t>(now_secs);
      f.seen = now;
      changed = true;
    }
    text += std::to_string(seen_secs) + "\t" + std::to_string(f.size) + "\t" + u128_text(mtime) + "\t" + name + "\n";
  }
  // Written only when a file was new or an entry went stale; the new text lists just the present
  // files, which drops the stale entries.
  if (marker.writable && (changed || !table.empty())) write_marker(dirfd, text);
}

Error quota_error(const std::string& folder, uint64_t quota) {
  return Error::exchange("EXCHANGE_QUOTA_EXCEEDED", "export folder " + error::path_text(folder) + ": quota of " +
                                                        std::to_string(quota) +
                                                        " bytes exceeded; remove or unpin exchange files, or "
                                                        "raise [exchange] quota_bytes");
}

// Stops at UINT64_MAX instead of wrapping, since a wrapped sum would look like a small folder.
uint64_t total_size(const std::vector<DirFile>& files) {
  uint64_t t = 0;
  for (const DirFile& f : files) t = f.size > std::numeric_limits<uint64_t>::max() - t ? UINT64_MAX : t + f.size;
  return t;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

val::Val report_of(uint64_t expired, uint64_t evicted, uint64_t used, uint64_t quota) {
  val::Val report = val::Val::dict();
  report.set("expired", val::Val(expired));
  report.set("evicted", val::Val(evicted));
  report.set("used_bytes", val::Val(used));
  report.set("quota_bytes", val::Val(quota));
  return report;
}

// The path's components: repeated separators and "." inside the path do not
// count ("a//./b" is "a/b"); ".." is kept, as it may cross a link.
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  // The root is a component of its own, so "/a" and "a" stay different.
  if (!p.empty() && p.front() == '/') out.push_back("/");
  bool first = true;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    // A "." survives only as the very first component: "./a/./b" gives ".", "a", "b", and "/./a"
    // gives "/", "a".
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
  }
  return out;
}

}  // namespace

// ---- listing ----

Result<std::vector<DirFile>> exchange_files_at(int dirfd, const std::string& folder) {
  ORV_ASSIGN(std::vector<std::string> names, platform::folder_names(dirfd, folder));
  std::vector<DirFile> files;
  for (const std::string& raw : names) {
    if (!ends_with(raw, kFileSuffix) && !ends_with(raw, kPartSuffix)) continue;
    struct stat st;
    // Does not follow links, so symbolic links and folders are passed over, as is a file that
    // vanished since the names were read.
    if (fs().fstatat(dirfd, raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    DirFile f;
    std::string name = utf8::lossy(raw);
    f.path = join(folder, name);
    // The raw bytes are kept for system calls; path holds the name after lossy UTF-8 conversion,
    // which may no longer lead to the file.
    f.name = raw;
    f.modified = time_of(st.st_mtim);
    // Modification time is the default age base; apply_marker overrides it where a marker is used.
    f.seen = f.modified;
    f.size = static_cast<uint64_t>(st.st_size);
    f.pinned = name.size() > 11 && ends_with(name, kPinnedSuffix);
    files.push_back(std::move(f));
  }
  return files;
}

Result<std::vector<DirFile>> exchange_files(const std::string& folder) {
  ORV_ASSIGN(std::optional<platform::Fd> fd, open_existing_folder(folder));
  if (!fd) return std::vector<DirFile>();
  return exchange_files_at(fd->get(), folder);
}

// ---- removal ----

bool remove_if_free_at(int dirfd, const std::string& name, std::optional<std::pair<uint64_t, uint64_t>> only) {
  int fd = fs().openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return false;
  platform::Fd f(fd);
  // Does not wait: a lock held through another open of the file means it is in use, and the caller
  // simply keeps it.
  if (fs().flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // The name must still lead to the file locked: another process may have
  // put a new file there since the open.
  struct stat held, named;
  if (fs().fstat(fd, &held) != 0 || fs().fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return false;
  // When only is given, the file must also be that exact device and inode pair, not just any file
  // now under the name.
  if (only && (only->first != static_cast<uint64_t>(held.st_dev) || only->second != static_cast<uint64_t>(held.st_ino)))
    return false;
  // Unlinked while the lock is still held; the reset afterwards closes the descriptor.
  bool removed = fs().unlinkat(dirfd, name.c_str(), 0) == 0;
  f.reset();
  return removed;
}

// Splits the path and hands over to remove_if_free_at, so that the open, the check and the unlink
// all go through one folder descriptor. A bare name is looked up in the current folder.
bool remove_if_free(const std::string& path) {
  std::string name = platform::file_name(path);
  if (name.empty() || name == "." || name == "..") return false;
  std::string dir = path.find('/') == std::string::npos ? std::string(".") : platform::parent_dir(path);
  auto fd = platform::open_folder(dir);
  if (!fd) return false;
  return remove_if_free_at(fd->get(), name);
}

bool same_file_path(std::string_view a, std::string_view b) {
  auto abs_a = platform::absolute(a);
  auto abs_b = platform::absolute(b);
  // Both sides are compared as absolute paths or both as given; mixing the two forms would make
  // equal paths differ.
  if (abs_a && abs_b) return components(*abs_a) == components(*abs_b);
  return components(a) == components(b);
}

std::string new_export_path(const std::string& folder) {
  int64_t secs = secs_since_epoch(std::chrono::system_clock::now());
  uint64_t seq = g_export_seq.fetch_add(1);
  std::string name = "export-" + std::to_string(std::max<int64_t>(secs, 0)) + "-" + std::to_string(::getpid()) + "-" +
                     std::to_string(seq) + kFileSuffix;
  return join(folder, name);
}

bool is_free_exchange_name(std::string_view path) {
  std::string name = platform::file_name(path);
  return ends_with(name, kFileSuffix) && !ends_with(name, kPinnedSuffix);
}

Result<val::List> list(const val::Val& header, std::string_view key) {
  // A header that is no dict, a missing key and a value that is no list all end in the same error.
  const val::Val* v = header.is_dict() ? header.get(key) : nullptr;
  if (!v || !v->is_list())
    return fail(Error::exchange("STREAM_CORRUPT", "export stream: header: '" + std::string(key) + "' missing"));
  return *v->if_list();
}

// ---- upkeep ----

Result<val::Val> Upkeep::run(const std::string& folder) const {
  ORV_ASSIGN(std::optional<platform::Fd> fd, open_existing_folder(folder));
  if (!fd) return report_of(0, 0, 0, quota);
  return run_at(fd->get(), folder);
}

Result<val::Val> Upkeep::run_at(int dirfd, const std::string& folder) const {
  // Read once, so that every file in the run is aged against the same instant.
  const Time t = now.value_or(std::chrono::system_clock::now());
  ORV_ASSIGN(std::vector<DirFile> files, exchange_files_at(dirfd, folder));
  if (import_marker && !files.empty()) apply_marker(dirfd, files, t);

  // Oldest first, which is the order eviction relies on; equal times fall back to path components
  // to keep the order repeatable.
  std::stable_sort(files.begin(), files.end(), [](const DirFile& a, const DirFile& b) {
    if (a.seen != b.seen) return a.seen < b.seen;
    return components(a.path) < components(b.path);
  });
  auto kept = [&](const DirFile& f) { return keep && same_file_path(f.path, *keep); };

  uint64_t expired = 0;
  std::vector<DirFile> left;
  for (DirFile& f : files) {
    // Whole seconds, rounded down: with keep_seconds at 60, a file seen 59.9 seconds ago stays. A
    // time in the future counts as age zero.
    int64_t age = f.seen < t ? std::chrono::duration_cast<std::chrono::seconds>(t - f.seen).count() : 0;
    // The removal comes last in the condition because it acts on the disk. If it fails, the file
    // moves to left and still counts as used.
    if (!f.pinned && !kept(f) && static_cast<uint64_t>(age) >= keep_seconds && remove_if_free_at(dirfd, f.name)) {
      ++expired;
      continue;
    }
    left.push_back(std::move(f));
  }

  uint64_t used = total_size(left);
  uint64_t evicted = 0;
  if (evict) {
    for (const DirFile& f : left) {
      // Stops as soon as need more bytes fit. With quota 100 and files of 30, 40 and 50, need 0
      // removes the first (90 left); need 20 removes the second too, as 90 + 20 is over and 50 +
      // 20 is not.
      if (saturating_add(used, need) <= quota) break;
      // Pinned and kept files count towards used but are never evicted, so a run can end above the
      // quota without an error.
      if (f.pinned || kept(f)) continue;
      if (remove_if_free_at(dirfd, f.name)) {
        used -= std::min(used, f.size);
        ++evicted;
      }
    }
  }

  return report_of(expired, evicted, used, quota);
}

// ---- budget ----

Result<std::shared_ptr<FolderBudget>> FolderBudget::create(std::string folder, uint64_t quota, bool evict,
                                                           uint64_t keep_seconds) {
  // The count starts from what already lies in the folder; a missing folder counts as zero bytes.
  ORV_ASSIGN(std::vector<DirFile> files, exchange_files(folder));
  return std::make_shared<FolderBudget>(std::move(folder), quota, evict, keep_seconds, total_size(files));
}

Result<void> FolderBudget::reserve(uint64_t n) {
  // Added before the check, so that reservations racing each other cannot
  // pass the quota together unnoticed.
  uint64_t before = used_.load();
  // A failed exchange reloads before, so the sum is rebuilt from the current count. After the
  // loop, before is the value this reservation was added to.
  while (!used_.compare_exchange_weak(before, saturating_add(before, n))) {
  }
  // Reaching the quota exactly is allowed: with quota 100 and 70 used, 30 passes and 31 goes on to
  // eviction or refusal.
  if (saturating_add(before, n) <= quota_) return {};
  if (!evict_) {
    take_back(n);
    return fail(quota_error(folder_, quota_));
  }
  Upkeep u;
  u.keep_seconds = keep_seconds_;
  u.quota = quota_;
  // The run counts only files on disk, so need tells it to go on evicting until n further bytes
  // fit.
  u.need = n;
  u.evict = true;
  if (auto ran = u.run(folder_); !ran) {
    take_back(n);
    return fail(std::move(ran).error());
  }
  auto files = exchange_files(folder_);
  if (!files) {
    take_back(n);
    return fail(std::move(files).error());
  }
  uint64_t now_used = saturating_add(n, total_size(*files));
  used_.store(now_used);
  if (now_used <= quota_) return {};
  take_back(n);
  return fail(quota_error(folder_, quota_));
}

void FolderBudget::take_back(uint64_t n) noexcept { release(n); }

void FolderBudget::release(uint64_t n) {
  uint64_t cur = used_.load();
  // Floors at zero: releasing 15 from a count of 10 leaves 0, where plain subtraction would wrap
  // to a huge value and block later reservations.
  while (!used_.compare_exchange_weak(cur, cur < n ? 0 : cur - n)) {
  }
}

// ---- the database's folder ----

std::string exchange_root(const StorageDb& db) {
  // A configured folder wins; otherwise the folder sits beside the database, so "/d/x" gives
  // "/d/x.exchange".
  if (db.config.exchange.dir) return *db.config.exchange.dir;
  return db.path + ".exchange";
}

ExchangeDirs exchange_dirs(const StorageDb& db) {
  std::string root = exchange_root(db);
  return ExchangeDirs{join(root, kImportDir), join(root, kExportDir)};
}

Result<val::Val> exchange_upkeep(const StorageDb& db, const std::optional<std::string>& keep, std::optional<Time> now) {
  const config::Config::Exchange& cfg = db.config.exchange;
  Upkeep u;
  u.keep = keep;
  u.keep_seconds = cfg.keep_seconds;
  // A configured quota of zero falls back to the maximum database size.
  u.quota = cfg.quota_bytes ? cfg.quota_bytes : db.max_db_size;
  u.evict = cfg.quota_policy;
  u.now = now;
  std::string root = exchange_root(db);
  ExchangeDirs dirs = exchange_dirs(db);
  // Both subfolders are opened relative to this descriptor, so they come from the same root even
  // if its path is renamed during the run.
  ORV_ASSIGN(std::optional<platform::Fd> root_fd, open_existing_folder(root));
  val::Val report = val::Val::dict();
  const std::pair<const char*, const std::string*> sides[] = {{kImportDir, &dirs.import}, {kExportDir, &dirs.export_}};
  // Each side is measured against the full quota on its own; their sizes are not added together.
  for (const auto& side : sides) {
    u.import_marker = side.first == kImportDir;
    std::optional<platform::Fd> fd;
    if (root_fd) {
      ORV_ASSIGN(fd, open_existing_subfolder(root_fd->get(), side.first, *side.second));
    }
    if (fd) {
      ORV_ASSIGN(val::Val r, u.run_at(fd->get(), *side.second));
      report.set(side.first, std::move(r));
    } else {
      // A missing subfolder still gets an entry of zeros, so a successful report has both keys.
      report.set(side.first, report_of(0, 0, 0, u.quota));
    }
  }
  return report;
}

Result<val::Val> cleanup_exchange(const StorageDb& db) {
  if (db.closed) return fail(Kind::Orvdb, "database is closed");
  // With no path to keep, only pinned files and files locked elsewhere are spared.
  return exchange_upkeep(db, std::nullopt);
}

void register_exchange_hooks() {
  db::register_hooks([](Hooks& h) {
    h.cleanup_exchange = [](StorageDb& db) -> Result<void> {
      // The hook returns no value, so the report is dropped and only a failure is passed on.
      ORV_TRY(cleanup_exchange(db));
      return {};
    };
  });
}

}  // namespace orvdb::db::exchange
