// Durable commits: one ~100-byte block per commit through Db::create,
// append_block_limit and Db::commit, beside SQLite doing one 100-byte insert
// per transaction with synchronous=FULL, once in WAL mode and once with a
// rollback journal (DELETE). Then many blocks (rows) under one commit.
//
// "syncs_per_commit" counts fsync and fdatasync calls per commit: ours
// through a counting platform::Fs, SQLite's at the libc calls (its unix VFS
// has no seam for them). Every file lives in one fresh folder under
// $ORV_BENCH_DIR (else the system's temporary folder), so both engines sync
// on the same file system; the folder is removed afterwards.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/fs.h"
#include "engine/storage/db.h"
#include "engine/storage/format.h"

// Every fsync and fdatasync of the process, SQLite's included, passes here.
namespace {
std::atomic<uint64_t> g_libc_syncs{0};
}  // namespace

extern "C" int fsync(int fd) {
  g_libc_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  g_libc_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using namespace orvdb;
namespace fsys = std::filesystem;

constexpr size_t kPayload = 100;

// Passes everything to the kernel and counts the syncs.
class CountingFs final : public platform::Fs {
 public:
  uint64_t syncs = 0;

  int open(const char* path, int flags, mode_t mode) override { return base_.open(path, flags, mode); }
  int close(int fd) override { return base_.close(fd); }
  ssize_t pread(int fd, void* buf, size_t n, off_t off) override { return base_.pread(fd, buf, n, off); }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) override { return base_.pwrite(fd, buf, n, off); }
  ssize_t read(int fd, void* buf, size_t n) override { return base_.read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, size_t n) override { return base_.write(fd, buf, n); }
  int fsync(int fd) override {
    ++syncs;
    return base_.fsync(fd);
  }
  int fdatasync(int fd) override {
    ++syncs;
    return base_.fdatasync(fd);
  }
  int ftruncate(int fd, off_t len) override { return base_.ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return base_.fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return base_.fchmod(fd, mode); }
  int flock(int fd, int op) override { return base_.flock(fd, op); }
  int stat(const char* path, struct stat* st) override { return base_.stat(path, st); }
  int lstat(const char* path, struct stat* st) override { return base_.lstat(path, st); }
  int rename(const char* from, const char* to) override { return base_.rename(from, to); }
  int rename_noreplace(const char* from, const char* to) override { return base_.rename_noreplace(from, to); }
  int link(const char* from, const char* to) override { return base_.link(from, to); }
  int unlink(const char* path) override { return base_.unlink(path); }
  int mkdir(const char* path, mode_t mode) override { return base_.mkdir(path, mode); }
  int statvfs(const char* path, struct statvfs* st) override { return base_.statvfs(path, st); }

 private:
  platform::Fs& base_ = platform::real_fs();
};

std::vector<uint8_t> payload(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 131 + i * 7);
  return v;
}

fsys::path bench_root() {
  const char* dir = std::getenv("ORV_BENCH_DIR");
  return dir && *dir ? fsys::path(dir) : fsys::temp_directory_path();
}

// The process's folder (0700) under the bench root, removed at exit. The
// limiter log that the first database handle places beside its file stays
// in here for the life of the process.
const fsys::path& process_folder() {
  struct Root {
    fsys::path path;
    Root() {
      std::string tmpl = (bench_root() / "orv_commit_bench.XXXXXX").string();
      if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Root() {
      std::error_code ec;
      if (!path.empty()) fsys::remove_all(path, ec);
    }
  };
  static Root root;
  return root.path;
}

// A fresh folder for one benchmark run, removed with its contents.
class Folder {
 public:
  Folder() {
    static uint64_t runs = 0;
    const fsys::path& root = process_folder();
    if (root.empty()) return;
    fsys::path p = root / ("run" + std::to_string(++runs));
    std::error_code ec;
    if (fsys::create_directory(p, ec)) path_ = std::move(p);
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) fsys::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string operator/(const char* name) const { return (path_ / name).string(); }

 private:
  fsys::path path_;
};

// ---- Orvdb ----

struct OrvDb {
  Folder folder;
  db::Db::Handle db;
  std::string error;

  OrvDb() {
    if (!folder.ok()) {
      error = "cannot make a folder under " + bench_root().string();
      return;
    }
    auto r = db::Db::create(folder / "bench.orvdb", false, db::OpenOptions{});
    if (!r) {
      error = r.error().to_string();
      return;
    }
    db = std::move(*r);
  }
  ~OrvDb() {
    if (db) (void)db->close(false);
  }
  // A block of the data kind; nothing registers it, which a commit does not
  // need.
  bool append(const std::vector<uint8_t>& bytes) {
    auto r = db->append_block_limit(format::kData, {bytes}, 0, std::nullopt);
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
  bool commit() {
    auto r = db->commit();
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }
};

void BM_OrvdbCommit(benchmark::State& state) {
  OrvDb o;
  if (!o.db) return state.SkipWithError(o.error.c_str());
  const auto bytes = payload(kPayload, 1);
  CountingFs counting;
  platform::ScopedFs guard(counting);
  for (auto _ : state) {
    if (!o.append(bytes) || !o.commit()) return state.SkipWithError(o.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["syncs_per_commit"] =
      benchmark::Counter(static_cast<double>(counting.syncs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OrvdbCommit)->Name("Commit/Orvdb")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OrvdbBatch(benchmark::State& state) {
  OrvDb o;
  if (!o.db) return state.SkipWithError(o.error.c_str());
  const auto bytes = payload(kPayload, 2);
  const int64_t n = state.range(0);
  CountingFs counting;
  platform::ScopedFs guard(counting);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) {
      if (!o.append(bytes)) return state.SkipWithError(o.error.c_str());
    }
    if (!o.commit()) return state.SkipWithError(o.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["syncs_per_commit"] =
      benchmark::Counter(static_cast<double>(counting.syncs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OrvdbBatch)->Name("Batch/Orvdb")->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- SQLite ----

struct Lite {
  Folder folder;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  std::string error;

  explicit Lite(const char* journal_mode) {
    if (!folder.ok()) {
      error = "cannot make a folder under " + bench_root().string();
      return;
    }
    if (sqlite3_open((folder / "bench.sqlite").c_str(), &db) != SQLITE_OK) {
      error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
      return;
    }
    const std::string setup = std::string("PRAGMA journal_mode=") + journal_mode +
                              "; PRAGMA synchronous=FULL;"
                              " CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL);";
    if (!exec(setup.c_str())) return;
    if (sqlite3_prepare_v2(db, "INSERT INTO t(v) VALUES (?1)", -1, &insert, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
      insert = nullptr;
    }
  }
  ~Lite() {
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  bool ready() const { return insert != nullptr; }
  bool exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    error = msg ? msg : "sqlite3_exec failed";
    sqlite3_free(msg);
    return false;
  }
  bool put(const std::vector<uint8_t>& bytes) {
    sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
};

// Autocommit: each insert is its own transaction.
void BM_SqliteCommit(benchmark::State& state, const char* journal_mode) {
  Lite l(journal_mode);
  if (!l.ready()) return state.SkipWithError(l.error.c_str());
  const auto bytes = payload(kPayload, 1);
  const uint64_t before = g_libc_syncs.load();
  for (auto _ : state) {
    if (!l.put(bytes)) return state.SkipWithError(l.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["syncs_per_commit"] =
      benchmark::Counter(static_cast<double>(g_libc_syncs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_SqliteCommit, wal, "WAL")->Name("Commit/SqliteWal")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SqliteCommit, journal, "DELETE")
    ->Name("Commit/SqliteJournal")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SqliteBatch(benchmark::State& state, const char* journal_mode) {
  Lite l(journal_mode);
  if (!l.ready()) return state.SkipWithError(l.error.c_str());
  const auto bytes = payload(kPayload, 2);
  const int64_t n = state.range(0);
  const uint64_t before = g_libc_syncs.load();
  for (auto _ : state) {
    if (!l.exec("BEGIN")) return state.SkipWithError(l.error.c_str());
    for (int64_t i = 0; i < n; ++i) {
      if (!l.put(bytes)) return state.SkipWithError(l.error.c_str());
    }
    if (!l.exec("COMMIT")) return state.SkipWithError(l.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["syncs_per_commit"] =
      benchmark::Counter(static_cast<double>(g_libc_syncs.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK_CAPTURE(BM_SqliteBatch, wal, "WAL")
    ->Name("Batch/SqliteWal")
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SqliteBatch, journal, "DELETE")
    ->Name("Batch/SqliteJournal")
    ->Arg(10000)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Which file system the syncs went to.
[[maybe_unused]] const bool kContext = [] {
  struct statfs sf {};
  const fsys::path root = bench_root();
  std::string type = "unknown";
  if (::statfs(root.c_str(), &sf) == 0) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(sf.f_type));
    type = hex;
    if (sf.f_type == 0xEF53) type = "ext4";
    if (sf.f_type == 0x01021994) type = "tmpfs (syncs cost nothing)";
    if (sf.f_type == 0x9123683E) type = "btrfs";
    if (sf.f_type == 0x58465342) type = "xfs";
  }
  benchmark::AddCustomContext("bench_dir", root.string() + " [" + type + "]");
  benchmark::AddCustomContext("sqlite", sqlite3_libversion());
  return true;
}();

}  // namespace
