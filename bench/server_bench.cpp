// The served store in one process against a local session on the same
// store: hosted get and put (goal: at least 0.9x local), the put-to-wake
// latency of a hosted long-poll (goal: p99 under 2 ms), and starting the
// health history over a limiter log of earlier days (goal: a 1 GiB log
// under 50 ms and within 2x of a 10 MiB one: only the tail is read).
//
// The big logs are sparse files: only their last MiB holds lines, which is
// all the tail reader ever reaches before its cut-off.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/health/health.h"
#include "core/serve/session.h"
#include "core/serve/shared.h"

namespace {

using namespace orvalin;
using model::Addr;
using model::Lane;

constexpr const char* kProgram = "orv_server_bench";
constexpr uint64_t S = 100000000;
const Addr kCell{3, 1, S, Lane::NL};

// A store folder with realm 3 and one cell.
bool make_store(const std::string& dir, std::string& error) {
  auto created = store::Store::create(dir, store::StoreRole::server);
  if (!created) {
    error = created.error().to_string();
    return false;
  }
  auto realm = created->create_realm_owned(3, "notes", "", "bench", std::nullopt);
  auto put = created->put_text_if(kCell, "a cell of some sixty bytes of text, as notes often are", "bench", {});
  if (!realm || !put || !std::move(*created).close()) {
    error = "store setup failed";
    return false;
  }
  return true;
}

struct Fixture {
  orvbench::Folder folder{kProgram};
  std::optional<session::Session> local;
  std::shared_ptr<server::Shared> shared;
  std::optional<session::Session> hosted;
  std::string error;

  explicit Fixture(bool hosted_store) {
    if (!folder.ok()) {
      error = orvbench::no_folder();
      return;
    }
    const std::string dir = folder / "store";
    if (!make_store(dir, error)) return;
    if (!hosted_store) {
      auto s = session::Session::open_local(dir, "bench");
      if (!s) error = s.error().to_string();
      else local.emplace(std::move(*s));
      return;
    }
    auto st = store::Store::open(dir);
    if (!st) {
      error = st.error().to_string();
      return;
    }
    shared = server::Shared::create(std::move(*st));
    server::Shared::watch_health(shared);
    hosted.emplace(session::Session::hosted(shared, "bench"));
  }
  session::Session& s() { return local ? *local : *hosted; }
};

void Get(benchmark::State& state, bool hosted) {
  Fixture f(hosted);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto t = f.s().get_text(kCell);
    if (!t) return state.SkipWithError("get failed");
    benchmark::DoNotOptimize(t);
  }
}
void BM_LocalGet(benchmark::State& state) { Get(state, false); }
void BM_HostedGet(benchmark::State& state) { Get(state, true); }
BENCHMARK(BM_LocalGet);
BENCHMARK(BM_HostedGet);

void Put(benchmark::State& state, bool hosted) {
  Fixture f(hosted);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  uint64_t i = 0;
  for (auto _ : state) {
    if (!f.s().put_text(kCell, "version " + std::to_string(++i))) return state.SkipWithError("put failed");
  }
}
void BM_LocalPut(benchmark::State& state) { Put(state, false); }
void BM_HostedPut(benchmark::State& state) { Put(state, true); }
BENCHMARK(BM_LocalPut)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostedPut)->Unit(benchmark::kMicrosecond);

// One hosted session waits; another puts. Time from the put's return to the
// wait's return, p50 and p99 over the iterations.
void BM_PutToWake(benchmark::State& state) {
  Fixture f(true);
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  session::Session waiter = session::Session::hosted(f.shared, "waiter");
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  for (auto _ : state) {
    const uint64_t head = (*f.shared->lock())->journal_head();
    std::atomic<bool> armed{false};
    Clock::time_point woke;
    std::thread t([&] {
      armed.store(true);
      auto r = waiter.execute(protocol::req::Wait{head, 10000, std::nullopt});
      woke = Clock::now();
      benchmark::DoNotOptimize(r);
    });
    while (!armed.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // let it reach the wait
    (void)f.hosted->put_text(kCell, "wake " + std::to_string(head));
    const auto put_done = Clock::now();
    t.join();
    us.push_back(std::chrono::duration<double, std::micro>(woke - put_done).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_PutToWake)->Iterations(300)->Unit(benchmark::kMicrosecond);

// A limiter log of `bytes` whose last MiB holds lines of yesterday.
bool make_log(const std::string& path, uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto yesterday = std::chrono::system_clock::now() - std::chrono::hours(30);
  const std::string stamp = orvdb::limiter::log::utc_stamp(yesterday);
  const std::string line = R"({"ts":")" + stamp +
                           R"(","pid":1,"db":"/bench.db","counters":{"signals_wait":1,"wait_ms_total":3,"peak_level":1000}})"
                           "\n";
  std::string tail;
  while (tail.size() < (1u << 20)) tail += line;
  bool ok = ::ftruncate(fd, static_cast<off_t>(bytes - tail.size())) == 0 &&
            ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(bytes - tail.size())) ==
                static_cast<ssize_t>(tail.size());
  return ::close(fd) == 0 && ok;
}

void BM_HealthStart(benchmark::State& state) {
  orvbench::Folder folder(kProgram);
  if (!folder.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
  const std::string log = folder / "limiter.log";
  if (!make_log(log, static_cast<uint64_t>(state.range(0)) << 20)) return state.SkipWithError("log not written");
  health::Env env = health::Env::system();
  env.thread = false;
  env.limiter.status = [log] {
    orvdb::val::Dict l;
    l.emplace_back("file", orvdb::val::Val(log));
    orvdb::val::Dict d;
    d.emplace_back("log", orvdb::val::Val(std::move(l)));
    return orvdb::val::Val(std::move(d));
  };
  uint64_t i = 0;
  for (auto _ : state) {
    health::History h(env);
    h.start("/bench" + std::to_string(++i) + ".db");
    benchmark::DoNotOptimize(h.generation());
  }
}
BENCHMARK(BM_HealthStart)->Arg(10)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
