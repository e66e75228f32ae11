// The headless client on loopback: the time from another client's
// acknowledged put in a subscribed realm to the reply of the mirror's
// `watch` (one long-poll, one journal page, a one-entry pull), beside a bare
// `wait` long-poll on the same server woken the same way (goal: p99 within
// the bare wake plus 10 ms, and under 50 ms). Also `ladestation_apply` of a
// 50 MiB Markdown file in mirror mode (pending local changes) beside the
// same import in single mode (goal: at least 0.5x of its speed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/headless/client_engine.h"
#include "core/headless/lines.h"
#include "core/net/client.h"
#include "core/serve/server.h"
#include "core/store/ladestation.h"

namespace {

using namespace orvalin;
namespace req = protocol::req;
using orvdb::val::Val;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_headless_watch_bench";
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
// The cell every timed put overwrites. It lies in realm 3, the realm the mirror subscribes to, so
// each put counts as a change there.
const model::Addr kCell{3, 1, 100'000'000, model::Lane::NL};
constexpr size_t kFileBytes = 50u << 20;

// State shared by all three benchmarks: one server and two engines, with the import file both
// engines read. A non-empty `error` means setup stopped early, and the members after the failing
// step may be unset, so each benchmark checks it before touching anything else.
struct World {
  std::string error;
  std::filesystem::path root;
  std::string dir;
  std::optional<server::Running> running;
  std::filesystem::path ca;
  std::optional<headless::ClientEngine> mirror;
  std::optional<headless::ClientEngine> single;
  std::string md;  // the 50 MiB file
  std::string md_hash;
  // Goes up across both import variants and is never reset, so no import reuses an earlier number.
  uint64_t next_u = 2;
};

// Sends one JSON request through the engine in-process. The operation name is taken from the
// parsed object itself, and text that does not parse comes back as an error Result, so callers
// have one failure path.
Result<Val> ask(headless::ClientEngine& e, const std::string& json) {
  auto v = Val::from_json(json);
  if (!v) return orvalin::fail(error::Error::msg("BAD_REQUEST.json", {{"detail", "bench request"}}));
  return e.handle(headless::op_of(*v), *v);
}

// Opens a separate network connection per call, checked against the server's own CA file, so
// `running` and `ca` must be set first.
Result<client::Client> connect(World& w) {
  client::ConnectOpts o;
  o.instance = "bench-writer";
  return client::Client::connect_with(w.running->address(), w.ca,
                                      protocol::req::PasswordLogin{kUser, kPassword}, o);
}

// Writes a profile into its own subfolder and opens the engine from there, so mirror and single
// share no files. Only the mirror gets a server address.
Result<headless::ClientEngine> engine(World& w, headless::Mode mode, const std::string& name) {
  headless::Profile p;
  p.mode = mode;
  p.server = mode == headless::Mode::single ? "" : w.running->address();
  p.user = kUser;
  p.instance = "bench-" + name;
  const std::filesystem::path dir = w.root / name;
  ORV_TRY(headless::profile_init(dir, p));
  return headless::ClientEngine::open(dir);
}

// Returns an empty string on success, otherwise the text of the first failing step. The order
// matters: the server must run before its address is used, and realm 3 must exist before the put
// and the subscription.
std::string setup(World& w) {
  w.root = orvbench::process_folder(kProgram);
  if (w.root.empty()) return orvbench::no_folder();
  w.dir = (w.root / "srv").string();
  if (auto made = server::init(w.dir, kUser, kPassword, {"127.0.0.1"}, "Bench"); !made) return made.error().to_string();
  server::Limits limits;
  limits.refusal_delay = std::chrono::milliseconds(0);
  // Port 0 lets the system choose a free port; clients therefore ask `address()` for the real one.
  auto r = server::Running::start(w.dir, "127.0.0.1:0", limits);
  if (!r) return r.error().to_string();
  w.running.emplace(std::move(*r));
  w.ca = tls::tls_dir(w.dir) / "ca.crt";
  auto& shared = *w.running->shared();
  const ops::Ctx ctx = ops::Ctx::local(kUser);
  req::SettingsSet settings;
  settings.headless_enabled = true;
  req::UserUpdate user;
  user.name = kUser;
  user.headless = true;
  user.max_sessions = 20;
  // Run in order directly on the server's shared state, without a connection: headless access is
  // enabled for server and user before the mirror logs in, and the realm is created before the
  // cell is written into it.
  for (protocol::Request q : std::vector<protocol::Request>{settings, user, req::RealmCreate{3, "notes", ""},
                                                            req::Put{kCell, "start", std::nullopt}}) {
    if (auto out = shared.execute(ctx, std::move(q)); !out) return out.error().to_string();
  }
  auto m = engine(w, headless::Mode::mirror, "mirror");
  if (!m) return m.error().to_string();
  w.mirror.emplace(std::move(*m));
  for (const std::string& q : {std::string(R"({"op":"login","trust":"first","password":")") + kPassword + "\"}",
                               std::string(R"({"op":"subscribe","realm":3})")}) {
    if (auto out = ask(*w.mirror, q); !out) return out.error().to_string();
  }
  // Fetches the starting state now, so the first timed watch does not have to.
  if (auto pulled = w.mirror->pull(); !pulled) return pulled.error().to_string();
  auto s = engine(w, headless::Mode::single, "single");
  if (!s) return s.error().to_string();
  w.single.emplace(std::move(*s));
  // The single engine has its own store, so the realm created on the server has to be created here
  // again.
  if (auto out = ask(*w.single, R"({"op":"realm_create","realm":3,"name":"notes"})"); !out) {
    return out.error().to_string();
  }
  // Sections of about 4 KiB, each under a level-1 heading.
  const std::string para(4000, 'x');
  // The size is tested before each append, so the text ends at or just past the target: 13,048
  // sections give 52,428,806 bytes, 6 more than 50 MiB.
  for (uint64_t k = 1; w.md.size() < kFileBytes; ++k) w.md += "# Section " + std::to_string(k) + "\n\n" + para + "\n\n";
  w.md_hash = ladestation::file_hash(w.md);
  // The temporary stream closes at the end of this statement, so the file is flushed before any
  // import. Binary mode keeps its bytes equal to those hashed above.
  std::ofstream(w.root / "big.md", std::ios::binary) << w.md;
  return {};
}

// Setup runs once, on the first call, and later calls get the same object even if it failed. It is
// never deleted, so no server or engine is torn down during static destruction.
World& world() {
  static World* w = [] {
    auto* out = new World;
    out->error = setup(*out);
    return out;
  }();
  return *w;
}

// One put from another thread after a short pause; returns the moment the
// server acknowledged it.
std::thread put_later(client::Client& writer, uint64_t n, Clock::time_point& acked, bool& ok) {
  // The thread writes through references into the caller's frame: the caller must join before
  // reading `acked` or `ok` and before leaving their scope. The pause gives the caller time to
  // enter its long-poll first.
  return std::thread([&writer, n, &acked, &ok] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ok = writer.put_text_if(kCell, "text " + std::to_string(n), std::nullopt).has_value();
    acked = Clock::now();
  });
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = orvbench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvbench::percentile(ms, 0.99);
}

void BM_WatchAfterPut(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto writer = connect(w);
  if (!writer) return state.SkipWithError(writer.error().to_string().c_str());
  std::vector<double> ms;
  uint64_t n = 0;
  for (auto _ : state) {
    Clock::time_point acked;
    bool ok = false;
    std::thread t = put_later(*writer, ++n, acked, ok);
    auto reply = ask(*w.mirror, R"({"op":"watch","timeout_ms":5000})");
    const auto replied = Clock::now();
    t.join();
    const Val* relevant = reply ? reply->get("relevant") : nullptr;
    // A watch that ends without a relevant change fails the run instead of adding a timeout to the
    // samples.
    if (!ok || relevant == nullptr || !relevant->is_truthy()) return state.SkipWithError("watch saw no change");
    const double d = std::chrono::duration<double, std::milli>(replied - acked).count();
    ms.push_back(d);
    // The library expects seconds: 12 ms is passed as 0.012.
    state.SetIterationTime(d / 1000.0);
  }
  report(state, ms);
}
// Manual time keeps the 2 ms pause and the thread start out of the result.
BENCHMARK(BM_WatchAfterPut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_BareWaitAfterPut(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto writer = connect(w);
  auto waiter = connect(w);
  if (!writer || !waiter) return state.SkipWithError("no connection");
  std::vector<double> ms;
  uint64_t n = 0;
  for (auto _ : state) {
    // Read before the writer starts, so the put is newer than the state the wait compares with,
    // even if it lands before the wait begins.
    auto status = waiter->status();
    if (!status) return state.SkipWithError(status.error().to_string().c_str());
    Clock::time_point acked;
    bool ok = false;
    std::thread t = put_later(*writer, ++n, acked, ok);
    auto woke = waiter->wait_health(status->second, 5000, std::nullopt);
    const auto replied = Clock::now();
    t.join();
    if (!ok || !woke || !std::get<1>(*woke)) return state.SkipWithError("wait saw no change");
    const double d = std::chrono::duration<double, std::milli>(replied - acked).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000.0);
  }
  report(state, ms);
}
BENCHMARK(BM_BareWaitAfterPut)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

// The import into a fresh u-Bahn; arg 0 mirror (pending changes), 1 single.
void BM_LadestationApply50MiB(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const bool single = state.range(0) == 1;
  headless::ClientEngine& e = single ? *w.single : *w.mirror;
  for (auto _ : state) {
    state.PauseTiming();
    const uint64_t u = w.next_u++;
    const std::string made = R"({"op":"ubahn_create","realm":3,"short":"u)" + std::to_string(u) + "\"}";
    if (single) {
      if (auto out = ask(e, made); !out) return state.SkipWithError(out.error().to_string().c_str());
    } else {
      req::UbahnCreate c{3, "u" + std::to_string(u), ""};
      // Created on the server directly, not through the mirror engine, and while timing is paused,
      // so only the import is measured.
      if (auto out = w.running->shared()->execute(ops::Ctx::local(kUser), c); !out) {
        return state.SkipWithError(out.error().to_string().c_str());
      }
    }
    // Heading level 1 matches the `# Section` lines written in setup, so the rules cut at every
    // section.
    const std::string apply = R"({"op":"ladestation_apply","rules":{"headings":[1]},"realm":3,"u":)" +
                              std::to_string(u) + R"(,"path":")" + (w.root / "big.md").string() +
                              R"(","sha256":")" + w.md_hash + "\"}";
    state.ResumeTiming();
    auto out = ask(e, apply);
    if (!out) return state.SkipWithError(out.error().to_string().c_str());
  }
  // Gives bytes per second, which makes the two variants directly comparable; two iterations count
  // the file twice.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.md.size()));
  state.SetLabel(single ? "single (stored)" : "mirror (pending changes)");
}
BENCHMARK(BM_LadestationApply50MiB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
