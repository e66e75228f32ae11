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
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "engine/platform/fs.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"

// Every fsync and fdatasync of the process, SQLite's included, passes here.
namespace {
// Atomic because any thread in the process may sync. Relaxed order is enough, as only the total
// matters and nothing else is published through it. It is never reset, so a reader takes a value
// before its loop and subtracts it afterwards.
std::atomic<uint64_t> g_libc_syncs{0};
}  // namespace

// Defined outside the unnamed namespace, since it needs external linkage to be picked up in place
// of libc's symbol. It enters the kernel by raw syscall because a call to fsync here would come
// straight back to this function. syscall() returns -1 and sets errno on failure, so callers see
// the usual contract.
extern "C" int fsync(int fd) {
  g_libc_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// Adds to the same total as fsync, so the figure does not depend on which of the two calls SQLite
// was built to use.
extern "C" int fdatasync(int fd) {
  g_libc_syncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

using namespace orvdb;

constexpr size_t kPayload = 100;
constexpr char kProgram[] = "orv_commit_bench";

// Passes everything to the kernel and counts the syncs.
class CountingFs final : public platform::Fs {
 public:
  // Raised before the call is forwarded, so a sync that fails counts too. Each benchmark function
  // makes its own CountingFs, so every run starts from zero.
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
  // Bound to the real file system rather than to whichever one is installed, so installing this
  // object through ScopedFs cannot make it forward to itself.
  platform::Fs& base_ = platform::real_fs();
};

// Repeatable bytes that differ by seed, each sum cut to its low 8 bits: seed 1 gives 131, 138, 145
// and so on, and wraps at i = 18, where 131 + 126 = 257 becomes 1. The pattern repeats only after
// 256 bytes, so a 100-byte payload holds no value twice.
std::vector<uint8_t> payload(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 131 + i * 7);
  return v;
}

// ---- Orvdb ----

struct OrvDb : orvbench::OrvHandle {
  OrvDb() : OrvHandle(kProgram) {}
  // A block of the data kind; nothing registers it, which a commit does not
  // need.
  bool append(const std::vector<uint8_t>& bytes) {
    // Only appends; the block becomes durable with the next commit(), which lets the batch
    // benchmark put many appends under one commit.
    return check(db->append_block_limit(format::kData, {bytes}, 0, std::nullopt));
  }
  bool commit() { return check(db->commit()); }
};

void BM_OrvdbCommit(benchmark::State& state) {
  OrvDb o;
  if (!o.db) return state.SkipWithError(o.error.c_str());
  const auto bytes = payload(kPayload, 1);
  CountingFs counting;
  // Installed after the database is created, so the syncs of setup stay out of the count. The
  // guard is declared after the object it points to and is therefore destroyed first.
  platform::ScopedFs guard(counting);
  for (auto _ : state) {
    if (!o.append(bytes) || !o.commit()) return state.SkipWithError(o.error.c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // kAvgIterations divides the total by the iterations, and each iteration commits once: 2000
  // syncs over 1000 iterations would show as 2.
  state.counters["syncs_per_commit"] =
      benchmark::Counter(static_cast<double>(counting.syncs), benchmark::Counter::kAvgIterations);
}
// Wall-clock time, because a commit spends much of its time waiting for the disk, which CPU time
// would miss.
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
  // Items are blocks while the sync counter stays per commit: 3 iterations with n = 10000 make
  // 30000 items, but the syncs are divided by 3.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
  state.counters["syncs_per_commit"] =
      benchmark::Counter(static_cast<double>(counting.syncs), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_OrvdbBatch)->Name("Batch/Orvdb")->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- SQLite ----

struct Lite : orvbench::LiteConn {
  // Stays null unless every step of the constructor succeeds, which is what ready() tests.
  sqlite3_stmt* insert = nullptr;

  explicit Lite(const char* journal_mode) : LiteConn(kProgram) {
    if (!opened()) return;
    // synchronous is a setting of the connection, not of the file, so it has to be set on the same
    // connection that runs the inserts.
    const std::string setup = std::string("PRAGMA journal_mode=") + journal_mode +
                              "; PRAGMA synchronous=FULL;"
                              " CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB NOT NULL);";
    if (!exec(setup.c_str())) return;
    if (!prepare("INSERT INTO t(v) VALUES (?1)", &insert)) insert = nullptr;
  }
  // Runs before the LiteConn base is destroyed, as a statement must be finalized before its
  // connection can close. Finalizing null does nothing, so a half-built object is fine.
  ~Lite() { sqlite3_finalize(insert); }
  bool ready() const { return insert != nullptr; }
  bool put(const std::vector<uint8_t>& bytes) {
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so bytes must stay alive and
    // unchanged while the insert runs. The id is left out, so SQLite assigns the next one and rows
    // go to the end of the table.
    sqlite3_bind_blob(insert, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    return write(insert);
  }
};

// Autocommit: each insert is its own transaction.
void BM_SqliteCommit(benchmark::State& state, const char* journal_mode) {
  Lite l(journal_mode);
  if (!l.ready()) return state.SkipWithError(l.error.c_str());
  const auto bytes = payload(kPayload, 1);
  // Taken after the table is set up, so only syncs made during the loop count, including those of
  // any WAL checkpoint that falls within it. Syncs made on closing come after the counter is read.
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
    // An explicit transaction suspends autocommit, so the n inserts share one commit. Rows stay in
    // the table between iterations, so it grows as the run goes on.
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

// Exists for its initializer, which runs during static initialization and so adds the context
// before the benchmarks start.
[[maybe_unused]] const bool kContext = orvbench::add_context();

}  // namespace
