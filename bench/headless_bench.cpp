// `headless client` as a program on pipes, 10,000 `get` lines of 100-byte
// cells per run, each figure beside its yardstick in the same run:
//
// - single mode: beside `session::Session::execute` of the same requests in
//   this process on the same store (goal: at least 0.5x; what the program
//   adds is the line parse, the sorted reply and the write per line), and
//   beside one `orvalin_headless --local DIR get` process per request
//   (goal: the line at least 10x faster per request);
// - remote mode against a server on loopback: the forwarded `get` beside
//   the project's client `call` of the same requests on one connection
//   (goal: at least 0.8x).
//
// Lines are written by a thread of their own while the replies are read,
// as a caller streaming requests would. The program's processor time per
// line is reported split into its own code and the kernel (where the
// write and flush of each reply line lands). ORV_BENCH_PROGRAM names
// another build of the program.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bench/bench_util.h"
#include "bench/program.h"
#include "core/headless/profile.h"
#include "core/net/client.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/net/tls.h"
#include "core/search/docs.h"

namespace {

using namespace orvalin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_headless_bench";
constexpr const char* kPassword = "bench-password";
constexpr uint64_t kRealm = 3;
constexpr uint64_t kGets = 10'000;
constexpr uint64_t kFirstV = 10;
// Program runs per iteration for the one-process-per-request figure.
constexpr uint64_t kProcesses = 20;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

model::Addr addr_of(uint64_t i) { return model::Addr{kRealm, 1, kFirstV + i, model::Lane::NL}; }

// The realm with kGets cells of 100 bytes, the ones the requests read.
Result<void> fill(session::Session& s) {
  ORV_TRY(s.realm_create(kRealm, "notes"));
  std::vector<store::ImportCell> cells;
  cells.reserve(kGets);
  for (uint64_t i = 0; i < kGets; ++i) {
    std::string text = "cell " + std::to_string(i) + " ";
    text.resize(100, 'x');
    cells.push_back(store::ImportCell{kFirstV + i, model::Lane::NL, std::move(text)});
  }
  ORV_TRY(s.import_cells(kRealm, 1, cells));
  return {};
}

struct World {
  std::string error;
  fs::path single;  // profile in single mode
  fs::path remote;  // profile in remote mode
  std::optional<server::Running> running;
  fs::path ca;
  std::string lines;  // the kGets request lines
};

World& world() {
  static World* w = [] {
    auto* out = new World;
    // The program keeps search documents current in every store it opens;
    // the stores of this process do the same work.
    store::search::install();
    auto failed = [out](std::string what) {
      out->error = std::move(what);
      return out;
    };
    const fs::path root = orvbench::process_folder(kProgram);
    if (root.empty()) return failed(orvbench::no_folder());
    for (uint64_t i = 0; i < kGets; ++i) {
      out->lines += R"({"op":"get","realm":3,"u":1,"v":)" + std::to_string(kFirstV + i) +
                    R"(,"lane":"NL","id":)" + std::to_string(i) + "}\n";
    }

    out->single = root / "single";
    headless::Profile single;
    single.mode = headless::Mode::single;
    single.user = "bench";
    if (auto made = headless::profile_init(out->single, single); !made) return failed(made.error().to_string());
    auto s = session::Session::open_local(out->single / "daten", "bench");
    if (!s) return failed(s.error().to_string());
    if (auto filled = fill(*s); !filled) return failed("local store: " + filled.error().to_string());
    if (auto closed = std::move(*s).close(); !closed) return failed(closed.error().to_string());

    const fs::path srv = root / "srv";
    if (auto made = server::init(srv, "bench", kPassword, {"127.0.0.1"}, "Bench"); !made) {
      return failed(made.error().to_string());
    }
    auto r = server::Running::start(srv, "127.0.0.1:0", server::Limits{});
    if (!r) return failed(r.error().to_string());
    out->running.emplace(std::move(*r));
    out->ca = tls::tls_dir(srv) / "ca.crt";
    session::Session hosted = session::Session::hosted(out->running->shared(), "bench");
    if (auto filled = fill(hosted); !filled) return failed("server store: " + filled.error().to_string());
    // Headless logins are off on a new server and for a new account.
    protocol::req::SettingsSet on;
    on.headless_enabled = true;
    protocol::req::UserUpdate account;
    account.name = "bench";
    account.headless = true;
    for (protocol::Request req : {protocol::Request(on), protocol::Request(account)}) {
      if (auto done = hosted.execute(std::move(req)); !done) return failed(done.error().to_string());
    }

    out->remote = root / "remote";
    headless::Profile remote;
    remote.mode = headless::Mode::remote;
    remote.server = out->running->address();
    remote.ca = out->ca.string();
    remote.user = "bench";
    if (auto made = headless::profile_init(out->remote, remote); !made) return failed(made.error().to_string());
    return out;
  }();
  return *w;
}

bool ok_reply(const std::string& line) { return line.find(R"("ok":true)") != std::string::npos; }

// The request lines through a running `headless client`: microseconds per
// line from the first line written to the last reply read, or the error.
// The program's processor time for them is added to `user_us` and
// `sys_us` (per line).
std::variant<double, std::string> stream_lines(orvbench::Talk& talk, const std::string& lines, double& user_us,
                                               double& sys_us) {
  bool sent = false;
  const auto cpu0 = talk.cpu_seconds();
  const auto t0 = Clock::now();
  std::thread writer([&] { sent = talk.send(lines); });
  std::string reply;
  uint64_t bad = 0, got = 0;
  for (; got < kGets && talk.line(reply); ++got) {
    if (!ok_reply(reply)) ++bad;
  }
  const double us = us_since(t0);
  const auto cpu1 = talk.cpu_seconds();
  user_us += (cpu1.first - cpu0.first) * 1e6 / static_cast<double>(kGets);
  sys_us += (cpu1.second - cpu0.second) * 1e6 / static_cast<double>(kGets);
  writer.join();
  if (!sent || got != kGets) return "the program answered " + std::to_string(got) + " lines";
  if (bad != 0) return std::to_string(bad) + " replies failed, the last: " + reply;
  return us / static_cast<double>(kGets);
}

std::vector<std::string> client_args(const fs::path& profile) {
  return {orvbench::program_path(), "headless", "client", "--profile", profile.string()};
}

void BM_GetSingle(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  double session_us = 0, headless_us = 0, process_us = 0, user_us = 0, sys_us = 0;
  for (auto _ : state) {
    // In this process, on the same store.
    {
      auto s = session::Session::open_local(w.single / "daten", "bench");
      if (!s) return state.SkipWithError(s.error().to_string().c_str());
      const auto t0 = Clock::now();
      for (uint64_t i = 0; i < kGets; ++i) {
        auto got = s->execute(protocol::req::Get{addr_of(i)});
        if (!got) return state.SkipWithError(got.error().to_string().c_str());
        benchmark::DoNotOptimize(got);
      }
      session_us += us_since(t0) / static_cast<double>(kGets);
      if (auto closed = std::move(*s).close(); !closed) return state.SkipWithError(closed.error().to_string().c_str());
    }
    // One program, line by line.
    {
      orvbench::Talk talk(client_args(w.single));
      std::string ready;
      if (!talk.started() || !talk.send("{\"op\":\"profile\"}\n") || !talk.line(ready) || !ok_reply(ready)) {
        return state.SkipWithError(("headless client did not start: " + ready).c_str());
      }
      auto per_line = stream_lines(talk, w.lines, user_us, sys_us);
      if (auto* e = std::get_if<std::string>(&per_line)) return state.SkipWithError(e->c_str());
      if (!talk.finish()) return state.SkipWithError("headless client failed at the end");
      const double us = std::get<double>(per_line);
      headless_us += us;
      state.SetIterationTime(us * static_cast<double>(kGets) / 1e6);
    }
    // One program per request.
    {
      const auto t0 = Clock::now();
      for (uint64_t i = 0; i < kProcesses; ++i) {
        const model::Addr a = addr_of(i * (kGets / kProcesses));
        if (!orvbench::run_program({orvbench::program_path(), "--local", (w.single / "daten").string(), "get",
                                    "3", "1", std::to_string(a.v), "NL"})) {
          return state.SkipWithError("get through the local command line failed");
        }
      }
      process_us += us_since(t0) / static_cast<double>(kProcesses);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  session_us /= n;
  headless_us /= n;
  process_us /= n;
  user_us /= n;
  sys_us /= n;
  state.counters["gets"] = static_cast<double>(kGets);
  state.counters["session_us"] = session_us;
  state.counters["headless_us"] = headless_us;
  state.counters["process_us"] = process_us;
  // The program's own processor time per line, in its code and in the
  // kernel (the reply's write and its wake-up of the reader).
  state.counters["program_user_us"] = user_us;
  state.counters["program_sys_us"] = sys_us;
  // Goals: at least 0.5 and at least 10.
  state.counters["headless_vs_session"] = session_us / headless_us;
  state.counters["headless_vs_process"] = process_us / headless_us;
}
BENCHMARK(BM_GetSingle)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_GetRemote(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  double call_us = 0, forward_us = 0, user_us = 0, sys_us = 0;
  for (auto _ : state) {
    // The project's client on one connection.
    {
      auto c = client::Client::connect(w.running->address(), w.ca, "bench", kPassword);
      if (!c) return state.SkipWithError(c.error().to_string().c_str());
      const auto t0 = Clock::now();
      for (uint64_t i = 0; i < kGets; ++i) {
        auto got = c->call(protocol::req::Get{addr_of(i)});
        if (!got) return state.SkipWithError(got.error().to_string().c_str());
        benchmark::DoNotOptimize(got);
      }
      call_us += us_since(t0) / static_cast<double>(kGets);
    }
    // Forwarded by one program after its login.
    {
      orvbench::Talk talk(client_args(w.remote));
      std::string reply;
      if (!talk.started() || !talk.send(std::string(R"({"op":"login","password":")") + kPassword + "\"}\n") ||
          !talk.line(reply) || !ok_reply(reply)) {
        return state.SkipWithError(("headless login failed: " + reply).c_str());
      }
      auto per_line = stream_lines(talk, w.lines, user_us, sys_us);
      if (auto* e = std::get_if<std::string>(&per_line)) return state.SkipWithError(e->c_str());
      if (!talk.finish()) return state.SkipWithError("headless client failed at the end");
      const double us = std::get<double>(per_line);
      forward_us += us;
      state.SetIterationTime(us * static_cast<double>(kGets) / 1e6);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  call_us /= n;
  forward_us /= n;
  user_us /= n;
  sys_us /= n;
  state.counters["gets"] = static_cast<double>(kGets);
  state.counters["call_us"] = call_us;
  state.counters["forward_us"] = forward_us;
  state.counters["program_user_us"] = user_us;
  state.counters["program_sys_us"] = sys_us;
  // Goal: at least 0.8.
  state.counters["forward_vs_call"] = call_us / forward_us;
}
BENCHMARK(BM_GetRemote)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
