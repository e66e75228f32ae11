// The exchange folder of a database: "<db>.exchange" beside the database file
// (or the `exchange.dir` setting) with the subfolders "import" and "export".
// This module owns which files in them count (regular files named "*.orvx"
// or "*.orvx.part"; "*.pinned.orvx" never leaves), their expiry after
// `keep_seconds`, the byte quota (evicting the oldest files or refusing new
// output), the byte budget an export writes against, export file names and
// the first-seen marker ".orvdb-seen" of the import folder, so that a file
// copied in with an old time does not expire at once.
//
//   exchange::Upkeep u;
//   u.keep_seconds = 3600;
//   u.quota = 1 << 30;
//   ORV_ASSIGN(val::Val report, u.run(folder));  // {"expired", "evicted", "used_bytes", "quota_bytes"}
//
// The folders are shared with other processes and people. Each is opened once
// without following a link; listing, locking, creating, renaming and removing
// happen through that descriptor, and entries are judged by their own
// metadata (a link named "x.orvx" is no exchange file). A file is removed only
// under an exclusive lock taken without waiting, and only while the name still
// leads to the file locked; every writer and reader of an exchange file holds
// a shared lock while it works, so a file in use stays.
//
// Failures: a folder that cannot be listed (a missing one counts as empty)
// fails the run with IoPath naming the folder. A file that cannot be opened,
// locked or removed stays and is not counted. Marker failures are silent; a
// marker that cannot be read is never overwritten.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/container.h"
#include "engine/storage/db.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db::exchange {

using Time = std::chrono::system_clock::time_point;

inline constexpr char kImportDir[] = "import";
inline constexpr char kExportDir[] = "export";
inline constexpr char kMarkerName[] = ".orvdb-seen";
inline constexpr char kFileSuffix[] = ".orvx";
inline constexpr char kPartSuffix[] = ".orvx.part";
inline constexpr char kPinnedSuffix[] = ".pinned.orvx";
// A marker larger than this is not read (and so not rewritten).
inline constexpr uint64_t kMaxMarkerBytes = uint64_t{64} << 20;

// One listed exchange file.
struct DirFile {
  std::string path;  // folder + "/" + name (invalid UTF-8 replaced)
  std::string name;  // the entry's name as stored, for calls through the folder
  Time modified{};   // the epoch when the system cannot tell
  Time seen{};       // where its age counts from
  uint64_t size = 0;
  bool pinned = false;
};

// One upkeep run over one folder.
struct Upkeep {
  std::optional<std::string> keep;  // a file this run must not remove
  uint64_t keep_seconds = 3600;
  uint64_t quota = 0;
  uint64_t need = 0;  // bytes that must fit besides the files
  bool evict = true;
  bool import_marker = false;
  std::optional<Time> now;  // none: the system clock

  // The folder's report. IoPath when the folder cannot be listed.
  Result<val::Val> run(const std::string& folder) const;
  // The same over a folder already opened; `folder` names it.
  Result<val::Val> run_at(int dirfd, const std::string& folder) const;
};

// The folder's exchange files, in listing order; empty for a missing folder.
Result<std::vector<DirFile>> exchange_files(const std::string& folder);
Result<std::vector<DirFile>> exchange_files_at(int dirfd, const std::string& folder);

// Removes the file when nobody else holds a lock on it; true when removed.
// A link is never followed.
bool remove_if_free(const std::string& path);
// With `only`, the file is removed only while it is that (device, inode).
bool remove_if_free_at(int dirfd, const std::string& name,
                       std::optional<std::pair<uint64_t, uint64_t>> only = std::nullopt);

// Whether two paths name the same file (compared as absolute paths).
bool same_file_path(std::string_view a, std::string_view b);

// "export-{seconds}-{pid}-{sequence}.orvx" in the folder; the sequence is
// process-wide, so two names of one second differ.
std::string new_export_path(const std::string& folder);

// The name ends in ".orvx" but not in ".pinned.orvx": an import may delete it.
bool is_free_exchange_name(std::string_view path);

// The list under `key` of an exchange file's header dictionary.
// Exchange STREAM_CORRUPT "export stream: header: '{key}' missing".
Result<val::List> list(const val::Val& header, std::string_view key);

// The byte budget of one export on its export folder, shared with the
// export's container writer.
class FolderBudget final : public container::Budget {
 public:
  // Used bytes start at the size of the folder's exchange files. IoPath.
  static Result<std::shared_ptr<FolderBudget>> create(std::string folder, uint64_t quota, bool evict,
                                                      uint64_t keep_seconds);

  // Exchange EXCHANGE_QUOTA_EXCEEDED "export folder {folder}: quota of
  // {quota} bytes exceeded; remove or unpin exchange files, or raise
  // [exchange] quota_bytes"; the IoPath of an eviction's upkeep. A refusal
  // leaves the used count as it was.
  Result<void> reserve(uint64_t n) override;
  // Never below 0.
  void release(uint64_t n) override;

  uint64_t used() const noexcept { return used_.load(); }
  const std::string& folder() const noexcept { return folder_; }

  FolderBudget(std::string folder, uint64_t quota, bool evict, uint64_t keep_seconds, uint64_t used)
      : folder_(std::move(folder)), quota_(quota), keep_seconds_(keep_seconds), used_(used), evict_(evict) {}

 private:
  void take_back(uint64_t n) noexcept;

  std::string folder_;
  uint64_t quota_;
  uint64_t keep_seconds_;
  std::atomic<uint64_t> used_;
  bool evict_;
};

// --- The database's exchange folder ---

struct ExchangeDirs {
  std::string import;
  std::string export_;
};
// `exchange.dir`, else the database path + ".exchange"; its "import" and
// "export".
std::string exchange_root(const StorageDb& db);
ExchangeDirs exchange_dirs(const StorageDb& db);
// The upkeep of the import folder (with the marker) and then of the export
// folder: {"import": report, "export": report}. The quota is
// `exchange.quota_bytes`, or the database's maximum size when that is 0.
// The first error ends the call.
Result<val::Val> exchange_upkeep(const StorageDb& db, const std::optional<std::string>& keep,
                                 std::optional<Time> now = std::nullopt);
// exchange_upkeep without a file to keep; Orvdb "database is closed".
Result<val::Val> cleanup_exchange(const StorageDb& db);

// Writes the open's exchange upkeep into the process-wide hook table.
void register_exchange_hooks();

}  // namespace orvdb::db::exchange
