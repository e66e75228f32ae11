// `orvalin_headless bench snapshot` as `make bench` runs it: a generated
// folder of about 50 MiB (200 Markdown files, "## User" / "## Assistant"
// lines every few KiB) is imported and exported by the program, with and
// without --durable; in the same run the same number of bytes per export is
// written with write(2) into a fresh file and renamed into place (one fsync
// when durable). The ratio is the plain write's median over the export's.
//
// The program's figures are read from its one-line JSON record (--out).
// ORV_BENCH_PROGRAM names another build of the program; ORV_SNAPSHOT_RUNS
// the runs per program start (default 10).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kProgram[] = "orv_snapshot_cli_bench";
constexpr size_t kFiles = 200;
constexpr size_t kFileBytes = 256 << 10;
constexpr double kMiB = 1024.0 * 1024.0;

std::string program() {
  const char* other = std::getenv("ORV_BENCH_PROGRAM");
  return other && *other ? std::string(other) : std::string(ORV_HEADLESS_BIN);
}

uint64_t runs() {
  const char* e = std::getenv("ORV_SNAPSHOT_RUNS");
  return e && *e ? std::strtoull(e, nullptr, 10) : 10;
}

// xorshift64*, fixed seed: the same folder on every machine.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 0x2545F4914F6CDD1Dull;
  }
};

// Writes the folder; answers the total of the files' bytes, 0 on failure.
uint64_t make_folder(const fs::path& dir) {
  static const char* const kWords[] = {"the",  "snapshot", "of",    "cells",  "export", "reads", "every",
                                       "anchor", "in",     "order", "and",    "keeps",  "them",  "frozen",
                                       "so",   "that",     "one",   "time",   "notes",  "line"};
  Rng rng;
  uint64_t total = 0;
  for (size_t i = 0; i < kFiles; ++i) {
    std::string text;
    bool user = true;
    while (text.size() < kFileBytes) {
      text += user ? "## User\n\n" : "## Assistant\n\n";
      user = !user;
      const size_t block = 1500 + rng.next() % 3000;
      const size_t stop = text.size() + block;
      while (text.size() < stop) {
        text += kWords[rng.next() % (sizeof kWords / sizeof kWords[0])];
        text += rng.next() % 14 == 0 ? "\n" : " ";
      }
      text += "\n\n";
    }
    char name[32];
    std::snprintf(name, sizeof name, "chat%03zu.md", i);
    std::ofstream f(dir / name, std::ios::binary);
    f << text;
    if (!f.good()) return 0;
    total += text.size();
  }
  return total;
}

bool run_child(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The number after `"key":` (or after `"key":{"median":`), else -1.
double json_number(const std::string& json, const std::string& key, bool median) {
  const std::string at = "\"" + key + "\":" + (median ? "{\"median\":" : "");
  const size_t p = json.find(at);
  if (p == std::string::npos) return -1;
  return std::strtod(json.c_str() + p + at.size(), nullptr);
}

// The JSON record the program wrote under `out`.
std::string read_record(const fs::path& out) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("messwerte_")) {
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      return s.str();
    }
  }
  return {};
}

// One write(2) of `bytes` into a fresh file renamed onto `target`; one fsync
// when durable. Seconds, or -1.
double plain_write(const fs::path& dir, std::string_view bytes, bool durable) {
  const std::string tmp = (dir / "plain.md.part").string();
  const std::string target = (dir / "plain.md").string();
  const auto t0 = Clock::now();
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (ok && durable && ::fsync(fd) != 0) ok = false;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::error_code ec;
  fs::remove(target, ec);
  return ok ? s : -1;
}

void BM_BenchSnapshot(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  orvbench::Folder folder(kProgram);
  if (!folder.ok()) {
    state.SkipWithError(orvbench::no_folder().c_str());
    return;
  }
  const fs::path md = folder / "md";
  const fs::path out = folder / "out";
  std::error_code ec;
  fs::create_directory(md, ec);
  fs::create_directory(out, ec);
  const uint64_t folder_bytes = make_folder(md);
  if (folder_bytes == 0) {
    state.SkipWithError("cannot write the Markdown folder");
    return;
  }
  const uint64_t n = std::max<uint64_t>(runs() / (durable ? 2 : 1), 1);
  std::string json;
  for (auto _ : state) {
    std::vector<std::string> args = {program(), "bench", "snapshot", "--dir", md.string(), "--runs",
                                     std::to_string(n), "--out", out.string()};
    if (durable) args.push_back("--durable");
    if (!run_child(args)) {
      state.SkipWithError(("bench snapshot failed: " + program()).c_str());
      return;
    }
    json = read_record(out);
    fs::remove_all(out, ec);
    fs::create_directory(out, ec);
    const double export_ms = json_number(json, "export_ms", true);
    if (export_ms <= 0) {
      state.SkipWithError("no export median in the program's record");
      return;
    }
    state.SetIterationTime(export_ms / 1000);
  }
  const double export_ms = json_number(json, "export_ms", true);
  const double bytes = json_number(json, "bytes_per_run", false);
  // The yardstick: the same bytes per run, as many runs, in the same run.
  std::string payload(static_cast<size_t>(bytes > 0 ? bytes : 0), 'x');
  Rng rng;
  for (char& c : payload) c = static_cast<char>('a' + rng.next() % 26);
  std::vector<double> writes;
  for (uint64_t i = 0; i < n; ++i) {
    const double s = plain_write(md.parent_path(), payload, durable);
    if (s < 0) {
      state.SkipWithError("write(2) of the yardstick file failed");
      return;
    }
    writes.push_back(s * 1000);
  }
  std::sort(writes.begin(), writes.end());
  const double write_ms = writes[writes.size() / 2];
  state.counters["folder_MiB"] = static_cast<double>(folder_bytes) / kMiB;
  state.counters["runs"] = static_cast<double>(n);
  state.counters["anchors"] = json_number(json, "anchors", false);
  state.counters["export_ms"] = export_ms;
  state.counters["export_MiBps"] = json_number(json, "mib_s", false);
  state.counters["write_ms"] = write_ms;
  state.counters["write_MiBps"] = bytes / kMiB / (write_ms / 1000);
  state.counters["export_vs_write"] = write_ms / export_ms;
  state.counters["save_ms"] = json_number(json, "save_ms", true);
  state.counters["read_ms"] = json_number(json, "get_ms", true);
  state.counters["anchors_per_s"] = json_number(json, "anchors_s", false);
}
BENCHMARK(BM_BenchSnapshot)->Arg(0)->Arg(1)->ArgName("durable")->UseManualTime()->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace
