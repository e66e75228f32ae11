// Packages beside tar and sha256sum, in the same run, over a realm of
// 100,000 cells (100 u-Bahns of 1,000 cells of about 300 bytes) with 200 MB
// of attachments (100 blobs of 2 MB that do not compress):
//  - exporting the realm against `tar -cf` of the store's database file and
//    blob folder plus `sha256sum` of the same files (speed ratio, goal
//    >= 0.7);
//  - unpacking and verifying the package (the verification imports the
//    content into a temporary database) against `tar -xf` of that tar
//    archive plus `sha256sum` of the unpacked files (goal >= 0.5);
//  - importing the package into another store: cells per second, reported;
//  - staging the package on a server over loopback: MB/s, reported.
//
// The export syncs its archive, the yardstick syncs nothing. The tools run
// through a fixed argv (posix_spawnp), never a shell. ORV_PACKAGE_BENCH_SCALE
// divides the cells and the attachment bytes for quick runs (default 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/store_fill.h"
#include "core/backup/package_archive.h"
#include "core/backup/package_export.h"
#include "core/backup/package_import.h"
#include "core/backup/package_inbox.h"
#include "core/backup/package_verify.h"
#include "core/net/client.h"
#include "core/serve/package_stage.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/store/store.h"

extern char** environ;

namespace {

using namespace orvalin;
using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;
namespace attach = store::attach;

constexpr const char* kProgram = "orv_package_bench";
constexpr const char* kPassword = "bench-password";
constexpr uint64_t kUbahns = 100;
constexpr uint64_t kCells = 100'000;
constexpr uint64_t kBlobs = 100;
constexpr uint64_t kAttachBytes = 200'000'000;
constexpr size_t kCellBytes = 300;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uint64_t scale() {
  const char* env = std::getenv("ORV_PACKAGE_BENCH_SCALE");
  if (env && *env) {
    const long long v = std::atoll(env);
    if (v > 0) return static_cast<uint64_t>(v);
  }
  return 1;
}

// `sha256sum` over the regular files below `dir`, one call, output dropped.
int sha256sum_tree(const fsys::path& dir, const fsys::path& out) {
  std::vector<std::string> args{"sha256sum"};
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(dir, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) args.push_back(it->path().string());
  }
  // Standard output goes to a file, as a caller would keep the sums.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void drop(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
}

struct World {
  fsys::path root;
  fsys::path store_dir;
  std::optional<store::Store> s;
  uint64_t realm = 0;
  uint64_t cells = 0;
  fsys::path archive;   // the package, once exported
  fsys::path tar;       // the yardstick's archive of the same files
  uint64_t archive_bytes = 0;
  std::string error;
};

std::optional<std::string> fill(World& w) {
  const uint64_t k = scale();
  fsys::create_directories(w.store_dir);
  std::ofstream(w.store_dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
  auto made = store::Store::create(w.store_dir, store::StoreRole::local);
  if (!made) return made.error().to_string();
  w.s.emplace(std::move(*made));
  store::Store& s = *w.s;
  auto realm = s.create_realm_owned(0, "paket", "", "bench", std::nullopt);
  if (!realm) return realm.error().to_string();
  w.realm = realm->first;
  std::mt19937_64 rng(11);
  const uint64_t per_u = kCells / k / kUbahns;
  std::vector<store::ImportCell> cells;
  for (uint64_t i = 0; i < kUbahns; ++i) {
    uint64_t u = 1;
    if (i > 0) {
      auto made_u = s.ubahn_create(w.realm, "u" + std::to_string(i + 1), "", "bench");
      if (!made_u) return made_u.error().to_string();
      u = *made_u;
    }
    cells.clear();
    for (uint64_t v = 1; v <= per_u; ++v) {
      std::string text = "Zelle " + std::to_string(i) + "." + std::to_string(v) + ": ";
      while (text.size() < kCellBytes) text += "lorem ipsum dolor sit amet " + std::to_string(rng() % 100000) + " ";
      cells.push_back({v, model::Lane::NR, std::move(text)});
    }
    auto r = s.import_cells(w.realm, u, cells, "bench");
    if (!r) return r.error().to_string();
    w.cells += per_u;
  }
  // One blob per u-Bahn of the first kBlobs, each named by a record.
  auto us = s.ubahn_list(w.realm);
  if (!us) return us.error().to_string();
  attach::Blobs blobs = attach::store_blobs(s);
  const uint64_t blob_bytes = kAttachBytes / k / kBlobs;
  std::vector<uint64_t> words((blob_bytes + 7) / 8);
  const fsys::path tmp = w.root / "blob.tmp";
  for (uint64_t i = 0; i < kBlobs && i < us->size(); ++i) {
    if (auto e = orvbench::write_random_file(tmp, rng, words, blob_bytes)) return e;
    auto in = blobs.import_file(tmp);
    if (!in) return in.error().to_string();
    auto rec = attach::attach_add_checked(s, w.realm, (*us)[i].u, std::nullopt, "anhang" + std::to_string(i) + ".bin",
                                          in->first, blob_bytes, "bench");
    if (!rec) return rec.error().to_string();
  }
  drop(tmp);
  return std::nullopt;
}

World& world() {
  static World* w = [] {
    auto* out = new World;
    out->root = orvbench::process_folder(kProgram);
    if (out->root.empty()) {
      out->error = orvbench::no_folder();
      return out;
    }
    out->store_dir = out->root / "store";
    if (auto e = fill(*out)) out->error = *e;
    return out;
  }();
  return *w;
}

bool ready(benchmark::State& state, World& w) {
  if (w.error.empty()) return true;
  state.SkipWithError(w.error.c_str());
  return false;
}

void BM_ExportVsTarSha256sum(benchmark::State& state) {
  World& w = world();
  if (!ready(state, w)) return;
  store::Store& s = *w.s;
  const fsys::path db = store::Store::db_path(w.store_dir);
  const fsys::path blob_dir = attach::store_blobs(s).root();
  double ours = 0, yard = 0;
  for (auto _ : state) {
    w.archive = w.root / "realm.orvp";
    drop(w.archive);
    auto t0 = Clock::now();
    auto out = store::paket::package_export(s, paket::RealmUnit{w.realm}, w.archive, attach::store_blobs(s), "bench");
    ours = since(t0);
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    w.archive_bytes = out->second;

    w.tar = w.root / "same.tar";
    drop(w.tar);
    t0 = Clock::now();
    const bool tar_ok = orvbench::run_tool({"tar", "-cf", w.tar.string(), "-C", w.store_dir.string(), db.filename().string(),
                                  blob_dir.filename().string()}) == 0;
    std::vector<std::string> sums{"sha256sum", db.string()};
    const int sum_rc = tar_ok ? sha256sum_tree(blob_dir, w.root / "sums.txt") : -1;
    const int db_rc = tar_ok ? orvbench::run_tool(std::move(sums)) : -1;
    yard = since(t0);
    if (!tar_ok || sum_rc != 0 || db_rc != 0) {
      state.SkipWithError("tar or sha256sum failed");
      return;
    }
  }
  state.counters["cells"] = static_cast<double>(w.cells);
  state.counters["package_mb"] = static_cast<double>(w.archive_bytes) / 1e6;
  state.counters["export_s"] = ours;
  state.counters["tar_sha256sum_s"] = yard;
  state.counters["speed_ratio"] = yard / ours;  // goal >= 0.7
}

void BM_UnpackVerifyVsTarX(benchmark::State& state) {
  World& w = world();
  if (!ready(state, w)) return;
  if (w.archive.empty() || w.tar.empty()) {
    state.SkipWithError("run BM_ExportVsTarSha256sum first");
    return;
  }
  const fsys::path base = w.root / "unpack";
  const fsys::path out = w.root / "untar";
  double ours = 0, yard = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      auto unpacked = paket::unpack(w.archive, base);
      if (!unpacked) {
        state.SkipWithError(unpacked.error().to_string().c_str());
        return;
      }
      auto rows = store::paket::package_cells(*unpacked);
      if (!rows) {
        state.SkipWithError(rows.error().to_string().c_str());
        return;
      }
      benchmark::DoNotOptimize(rows->size());
    }  // the work folder goes here, as after an import
    ours = since(t0);

    drop(out);
    fsys::create_directories(out);
    t0 = Clock::now();
    const int rc = orvbench::run_tool({"tar", "-xf", w.tar.string(), "-C", out.string()});
    const int sum_rc = rc == 0 ? sha256sum_tree(out, w.root / "sums.txt") : -1;
    yard = since(t0);
    drop(out);
    if (rc != 0 || sum_rc != 0) {
      state.SkipWithError("tar -xf or sha256sum failed");
      return;
    }
  }
  state.counters["unpack_verify_s"] = ours;
  state.counters["tar_x_sha256sum_s"] = yard;
  state.counters["speed_ratio"] = yard / ours;  // goal >= 0.5
  drop(base);
}

// The package imported as a new realm of another store; each iteration one
// more realm there.
void BM_ImportCellsPerSecond(benchmark::State& state) {
  World& w = world();
  if (!ready(state, w)) return;
  if (w.archive.empty()) {
    state.SkipWithError("run BM_ExportVsTarSha256sum first");
    return;
  }
  const fsys::path dir = w.root / "import";
  std::optional<store::Store> t;
  {
    fsys::create_directories(dir);
    std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
    auto made = store::Store::create(dir, store::StoreRole::local);
    if (!made) {
      state.SkipWithError(made.error().to_string().c_str());
      return;
    }
    t.emplace(std::move(*made));
  }
  uint64_t cells = 0;
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto staged = attach::Blobs(store::paket::package_inbox(*t)).import_file(w.archive);
    if (!staged) {
      state.SkipWithError(staged.error().to_string().c_str());
      break;
    }
    store::paket::ImportRequest req;
    req.sha256 = staged->first;
    req.user = "bench";
    req.attach_max_mb = 500;
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto plan = store::paket::package_import(*t, req);
    secs += since(t0);
    if (!plan) {
      state.SkipWithError(plan.error().to_string().c_str());
      break;
    }
    cells += plan->cells;
  }
  state.counters["cells_per_s"] = secs > 0 ? static_cast<double>(cells) / secs : 0;
  t.reset();
  drop(dir);
}

// The package staged on a server on 127.0.0.1 through a remote session
// (4 MiB Base64 chunks over TLS); the server's inbox is emptied between
// iterations, so every one sends the whole file.
void BM_RemoteStagingLoopback(benchmark::State& state) {
  World& w = world();
  if (!ready(state, w)) return;
  if (w.archive.empty()) {
    state.SkipWithError("run BM_ExportVsTarSha256sum first");
    return;
  }
  const fsys::path dir = w.root / "srv";
  if (auto made = server::init(dir, "bench", kPassword, {"127.0.0.1"}, "Bench"); !made) {
    state.SkipWithError(made.error().to_string().c_str());
    return;
  }
  server::Limits limits;
  limits.refusal_delay = std::chrono::milliseconds(0);
  std::optional<server::Running> running;
  {
    auto r = server::Running::start(dir, "127.0.0.1:0", limits);
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    running.emplace(std::move(*r));
  }
  auto c = client::Client::connect_with(running->address(), tls::tls_dir(dir) / "ca.crt",
                                        protocol::req::PasswordLogin{"bench", kPassword}, client::ConnectOpts{});
  if (!c) {
    state.SkipWithError(c.error().to_string().c_str());
    return;
  }
  {
    session::Session session = session::Session::remote(std::move(*c), "bench");
    double secs = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto sha = paket::stage(session, w.archive);
      secs += since(t0);
      if (!sha) {
        state.SkipWithError(sha.error().to_string().c_str());
        break;
      }
      bytes += w.archive_bytes;
      state.PauseTiming();
      if (auto held = running->shared()->lock()) {
        attach::Blobs(store::paket::package_inbox(**held)).remove(*sha);
      }
      state.ResumeTiming();
    }
    state.counters["mb_per_s"] = secs > 0 ? static_cast<double>(bytes) / 1e6 / secs : 0;
  }
  running.reset();
  drop(dir);
}

const bool context = orvbench::add_context();

BENCHMARK(BM_ExportVsTarSha256sum)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_UnpackVerifyVsTarX)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ImportCellsPerSecond)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RemoteStagingLoopback)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
