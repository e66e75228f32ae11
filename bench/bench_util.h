// What the benchmarks that run the engine beside SQLite share: the folders
// their files live in, a created database handle, a SQLite connection, and
// the context lines that name the file system and the SQLite version.
//
// Every file lives in one folder of the process under $ORV_BENCH_DIR (else
// the system's temporary folder), so both engines sync on the same file
// system; each run gets a fresh folder inside it, and all is removed
// afterwards. Failures are kept as text in `error` for SkipWithError.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/sparse.h"

namespace orvbench {

// A text cell as the sparse benchmarks write it (type Utf8).
inline orvdb::db::sparse::CellInput text_cell(uint64_t u, uint64_t v, std::string text) {
  orvdb::db::sparse::CellInput c;
  c.u = orvdb::nat::Nat(u);
  c.v = orvdb::nat::Nat(v);
  c.value = orvdb::val::Val(std::move(text));
  c.type_code = 14;
  return c;
}

namespace fsys = std::filesystem;

inline fsys::path bench_root() {
  const char* dir = std::getenv("ORV_BENCH_DIR");
  return dir && *dir ? fsys::path(dir) : fsys::temp_directory_path();
}

// The process's folder (0700) under the bench root, named after `program`
// ("orv_commit_bench" gives orv_commit_bench.XXXXXX) by the first call, and
// removed at exit. The limiter log that the first database handle places
// beside its file stays in here for the life of the process.
inline const fsys::path& process_folder(std::string_view program) {
  struct Root {
    fsys::path path;
    explicit Root(std::string_view name) {
      std::string tmpl = (bench_root() / (std::string(name) + ".XXXXXX")).string();
      if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Root() {
      std::error_code ec;
      if (!path.empty()) fsys::remove_all(path, ec);
    }
  };
  static Root root(program);
  return root.path;
}

// A fresh folder for one benchmark run, removed with its contents.
class Folder {
 public:
  explicit Folder(std::string_view program) {
    static uint64_t runs = 0;
    const fsys::path& root = process_folder(program);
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
  // A folder that could not be made ends the run: its names would otherwise
  // land in the working folder.
  std::string operator/(const char* name) const {
    if (path_.empty()) {
      std::fprintf(stderr, "no benchmark folder under %s\n", bench_root().c_str());
      std::exit(2);
    }
    return (path_ / name).string();
  }

 private:
  fsys::path path_;
};

// The counts listed in $name (comma-separated, e.g. "1000,1000000"), else in
// `fallback`; entries that are not positive numbers are left out.
inline std::vector<uint64_t> env_counts(const char* name, const char* fallback) {
  const char* e = std::getenv(name);
  const std::string list = e && *e ? e : fallback;
  std::vector<uint64_t> out;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    if (uint64_t n = std::strtoull(list.substr(at, end - at).c_str(), nullptr, 10)) out.push_back(n);
    at = end + 1;
  }
  return out;
}

inline std::string no_folder() { return "cannot make a folder under " + bench_root().string(); }

// The p-quantile (0..1) of the samples, by the nearest rank below; 0 for none.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A database created as "bench.orvdb" in a fresh folder and closed without a
// final commit; db is null when the creation failed.
struct OrvHandle {
  Folder folder;
  orvdb::db::Db::Handle db;
  std::string error;

  explicit OrvHandle(std::string_view program) : folder(program) {
    if (!folder.ok()) {
      error = no_folder();
      return;
    }
    auto r = orvdb::db::Db::create(folder / "bench.orvdb", false, orvdb::db::OpenOptions{});
    if (!r) {
      error = r.error().to_string();
      return;
    }
    db = std::move(*r);
  }
  ~OrvHandle() {
    if (db) (void)db->close(false);
  }
  OrvHandle(const OrvHandle&) = delete;
  OrvHandle& operator=(const OrvHandle&) = delete;

  // Whether r succeeded; its error text in `error` when not.
  template <class T>
  bool check(const orvdb::Result<T>& r) {
    if (!r) error = r.error().to_string();
    return static_cast<bool>(r);
  }

  // Realm 1 "recs" with the dense record shape the benchmarks share
  // (id U64, cnt I32, score F64, name Utf8) as its default; not committed.
  bool make_recs_realm(uint64_t shape) {
    using T = orvdb::codec::TypeCode;
    std::vector<orvdb::codec::FieldDef> fields;
    auto field = [&](uint64_t v, const char* name, T type) {
      orvdb::codec::FieldDef f;
      f.v = orvdb::nat::Nat(v);
      f.name = name;
      f.type = type;
      fields.push_back(std::move(f));
    };
    field(1, "id", T::U64);
    field(2, "cnt", T::I32);
    field(3, "score", T::F64);
    field(4, "name", T::Utf8);
    return check(db->create_realm(orvdb::nat::Nat(1), "recs", "", std::nullopt, orvdb::nat::Nat(0))) &&
           check(db->create_shape(shape, orvdb::nat::Nat(1), "rec", std::move(fields), "")) &&
           check(db->set_realm_default_shape(orvdb::nat::Nat(1), shape));
  }
};

// A SQLite connection to "bench.sqlite" in a fresh folder. A derived
// connection finalizes its statements in its own destructor, before this
// one closes the connection.
struct LiteConn {
  Folder folder;
  sqlite3* db = nullptr;
  std::string error;

  explicit LiteConn(std::string_view program) : folder(program) {
    if (!folder.ok()) {
      error = no_folder();
      return;
    }
    if (sqlite3_open((folder / "bench.sqlite").c_str(), &db) != SQLITE_OK) {
      error = db ? sqlite3_errmsg(db) : "sqlite3_open failed";
      return;
    }
    opened_ = true;
  }
  ~LiteConn() { sqlite3_close(db); }
  LiteConn(const LiteConn&) = delete;
  LiteConn& operator=(const LiteConn&) = delete;

  bool opened() const { return opened_; }
  bool exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    error = msg ? msg : "sqlite3_exec failed";
    sqlite3_free(msg);
    return false;
  }
  bool prepare(const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db, sql, -1, stmt, nullptr) == SQLITE_OK) return true;
    error = sqlite3_errmsg(db);
    return false;
  }
  // Steps a bound write statement to its end and resets it for the next.
  bool write(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(db);
    return false;
  }

 private:
  bool opened_ = false;
};

// Runs an outside tool (looked up on PATH) with a fixed argument vector,
// never through a shell: its exit status, -1 when it could not run or was
// killed.
inline int run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Adds which file system the syncs go to and the SQLite version to the
// benchmark context. Returns true, to run from a namespace-scope constant.
inline bool add_context() {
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
}

}  // namespace orvbench
