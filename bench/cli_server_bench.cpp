// The command-line program against a server on loopback. No outside
// program does the same work, so the figures are the program's own:
//
// - `--server … status` as one process, its wall time split into process
//   start (the program printing its usage), TCP connect and TLS handshake,
//   the password login (Argon2 on the server) and the status request, each
//   measured in this process in the same iteration; the rest is what the
//   program does around them. Beside it `--local … status` on a store of
//   the same size.
// - `sync --mirror` of the server's 20,000 journal entries into a fresh
//   mirror beside the mirror pull of the same entries in this process
//   (subscribed realm, same journal replay), same run, and beside the
//   command's own call (sync_filtered) in this process. Goal: the command
//   within 1.1x of the pull with the login and the mirror's open and close
//   that the command takes too.
//
// ORV_BENCH_PROGRAM names another build of the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/program.h"
#include "core/client/drafts.h"
#include "core/client/pull.h"
#include "core/net/client.h"
#include "core/search/docs.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/net/tls.h"

namespace {

using namespace orvalin;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "orv_cli_server_bench";
constexpr const char* kPassword = "bench-password";
constexpr uint64_t kRealm = 3;
// Journal entries of each store: the realm's creation, one per cell and
// what the store's setup wrote.
constexpr uint64_t kEntries = 20'000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The realm with its cells, 100 bytes each, on the session's store: as
// many as make the journal kEntries long.
Result<void> fill(session::Session& s) {
  ORV_TRY(s.realm_create(kRealm, "notes"));
  ORV_ASSIGN(auto status, s.status());
  if (status.second >= kEntries) return fail(error::Error::invalid("journal too long already"));
  const uint64_t n = kEntries - status.second;
  std::vector<store::ImportCell> cells;
  cells.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::string text = "cell " + std::to_string(i) + " ";
    text.resize(100, 'x');
    cells.push_back(store::ImportCell{10 + i, model::Lane::NL, std::move(text)});
  }
  ORV_TRY(s.import_cells(kRealm, 1, cells));
  return {};
}

struct World {
  std::string error;
  fs::path root;
  fs::path local;
  std::optional<server::Running> running;
  fs::path ca;
  std::string address;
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
    out->root = orvbench::process_folder(kProgram);
    if (out->root.empty()) return failed(orvbench::no_folder());
    const fs::path srv = out->root / "srv";
    if (auto made = server::init(srv, "bench", kPassword, {"127.0.0.1"}, "Bench"); !made) {
      return failed(made.error().to_string());
    }
    auto r = server::Running::start(srv, "127.0.0.1:0", server::Limits{});
    if (!r) return failed(r.error().to_string());
    out->running.emplace(std::move(*r));
    out->address = out->running->address();
    out->ca = tls::tls_dir(srv) / "ca.crt";
    session::Session hosted = session::Session::hosted(out->running->shared(), "bench");
    if (auto filled = fill(hosted); !filled) return failed("server store: " + filled.error().to_string());

    out->local = out->root / "local";
    auto st = store::Store::create(out->local, store::StoreRole::local);
    if (!st) return failed(st.error().to_string());
    session::Session local = session::Session::local(std::move(*st), "bench");
    if (auto filled = fill(local); !filled) return failed("local store: " + filled.error().to_string());
    if (auto closed = std::move(local).close(); !closed) return failed(closed.error().to_string());
    return out;
  }();
  return *w;
}

std::vector<std::string> server_args(const World& w, std::vector<std::string> words) {
  std::vector<std::string> args = {orvbench::program_path(), "--server", w.address, "--ca", w.ca.string(),
                                   "--user", "bench"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

const orvbench::Env& password_env() {
  static const orvbench::Env env = {std::string("ORVALIN_PASSWORD=") + kPassword};
  return env;
}

// Process start alone: the program printing its usage.
bool start_once() { return orvbench::run_program({orvbench::program_path(), "--help"}); }

// The program's own steps, in this process: (TCP + TLS, login, request) in
// milliseconds.
Result<std::array<double, 3>> steps_in_process(const World& w) {
  std::array<double, 3> ms{};
  auto t0 = Clock::now();
  ORV_ASSIGN(tls::ClientConfig config, tls::client_config(w.ca));
  ORV_ASSIGN(tls::ServerName name, tls::server_name(w.address));
  ORV_ASSIGN(tls::TcpStream socket, client::connect_tcp(w.address));
  ORV_TRY(socket.set_timeouts(client::kIoTimeoutMs, client::kIoTimeoutMs));
  ORV_TRY(socket.set_nodelay());
  ORV_ASSIGN(tls::Stream stream, tls::Stream::connect(config, w.address, name, std::move(socket)));
  ms[0] = ms_since(t0);
  t0 = Clock::now();
  ORV_ASSIGN(client::Client c,
             client::Client::login(std::make_unique<tls::Stream>(std::move(stream)), w.address,
                                   protocol::req::PasswordLogin{"bench", kPassword}, client::ConnectOpts{}));
  ms[1] = ms_since(t0);
  t0 = Clock::now();
  ORV_TRY(c.status());
  ms[2] = ms_since(t0);
  return ms;
}

void BM_StatusServer(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<double> start, tcp_tls, login, request, wall;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!start_once()) return state.SkipWithError("the program did not print its usage");
    start.push_back(ms_since(t0));
    auto steps = steps_in_process(w);
    if (!steps) return state.SkipWithError(steps.error().to_string().c_str());
    tcp_tls.push_back((*steps)[0]);
    login.push_back((*steps)[1]);
    request.push_back((*steps)[2]);
    t0 = Clock::now();
    if (!orvbench::run_program(server_args(w, {"status"}), password_env())) {
      return state.SkipWithError("status against the server failed");
    }
    const double ms = ms_since(t0);
    wall.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  const double total = median(wall);
  state.counters["wall_ms"] = total;
  state.counters["start_ms"] = median(start);
  state.counters["tcp_tls_ms"] = median(tcp_tls);
  state.counters["login_ms"] = median(login);
  state.counters["request_ms"] = median(request);
  state.counters["other_ms"] =
      total - median(start) - median(tcp_tls) - median(login) - median(request);
}
BENCHMARK(BM_StatusServer)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_StatusLocal(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<double> start, wall;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!start_once()) return state.SkipWithError("the program did not print its usage");
    start.push_back(ms_since(t0));
    t0 = Clock::now();
    if (!orvbench::run_program({orvbench::program_path(), "--local", w.local.string(), "status"})) {
      return state.SkipWithError("status of the local store failed");
    }
    const double ms = ms_since(t0);
    wall.push_back(ms);
    state.SetIterationTime(ms / 1000);
  }
  state.counters["wall_ms"] = median(wall);
  state.counters["start_ms"] = median(start);
  state.counters["entries"] = static_cast<double>(kEntries);
}
BENCHMARK(BM_StatusLocal)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A fresh empty mirror store at `dir` (closed).
Result<void> fresh_mirror(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  ORV_ASSIGN(store::Store m, store::Store::create(dir, store::StoreRole::mirror));
  return std::move(m).close();
}

struct PullTimes {
  double login = 0;       // connect and password login
  double open_close = 0;  // opening and closing the mirror and drafts
  double pull = 0;
};

// The in-process pull into a fresh mirror, with the entries applied
// checked.
Result<PullTimes> pull_in_process(const World& w, const fs::path& dir) {
  PullTimes t;
  ORV_TRY(fresh_mirror(dir / "spiegel"));
  auto t0 = Clock::now();
  ORV_ASSIGN(store::Store mirror, store::Store::open(dir / "spiegel"));
  ORV_ASSIGN(drafts::Drafts d, drafts::Drafts::open(dir));
  t.open_close = ms_since(t0);
  // Subscribed and counted as filled: the pull replays the journal alone,
  // as the command does.
  ORV_TRY(d.subscribe(kRealm));
  ORV_TRY(d.mark_filled(kRealm));
  t0 = Clock::now();
  ORV_ASSIGN(client::Client c, client::Client::connect(w.address, w.ca, "bench", kPassword));
  t.login = ms_since(t0);
  t0 = Clock::now();
  ORV_ASSIGN(uint64_t applied, drafts::pull(c, mirror, d));
  t.pull = ms_since(t0);
  if (applied != kEntries) return fail(error::Error::invalid("pull applied " + std::to_string(applied)));
  t0 = Clock::now();
  ORV_TRY(std::move(d).close());
  ORV_TRY(std::move(mirror).close());
  t.open_close += ms_since(t0);
  return t;
}

// The command's own call in this process: sync_filtered over all realms
// into a fresh mirror, login and mirror open and close excluded.
Result<double> sync_in_process(const World& w, const fs::path& dir) {
  ORV_TRY(fresh_mirror(dir));
  ORV_ASSIGN(store::Store mirror, store::Store::open(dir));
  ORV_ASSIGN(client::Client c, client::Client::connect(w.address, w.ca, "bench", kPassword));
  const auto t0 = Clock::now();
  ORV_ASSIGN(auto moved, c.sync_filtered(mirror, std::nullopt));
  const double ms = ms_since(t0);
  if (std::get<2>(moved) != kEntries) return fail(error::Error::invalid("sync applied " + std::to_string(std::get<2>(moved))));
  ORV_TRY(std::move(mirror).close());
  return ms;
}

void BM_SyncMirror(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::vector<double> cli, login, pull, open_close, call;
  std::string expect = std::to_string(kEntries);
  expect += " changes applied)";
  for (auto _ : state) {
    orvbench::Folder folder(kProgram);
    if (!folder.ok()) return state.SkipWithError(orvbench::no_folder().c_str());
    const fs::path mirror = folder / "mirror";
    if (auto made = fresh_mirror(mirror); !made) return state.SkipWithError(made.error().to_string().c_str());
    std::string printed;
    auto t0 = Clock::now();
    if (!orvbench::run_program(server_args(w, {"sync", "--mirror", mirror.string()}), password_env(), &printed)) {
      return state.SkipWithError("sync --mirror failed");
    }
    const double ms = ms_since(t0);
    if (printed.find(expect) == std::string::npos) {
      std::string what = "sync printed: ";
      what += printed;
      return state.SkipWithError(what.c_str());
    }
    cli.push_back(ms);
    state.SetIterationTime(ms / 1000);

    auto in_process = pull_in_process(w, folder / "drafts");
    if (!in_process) return state.SkipWithError(in_process.error().to_string().c_str());
    login.push_back(in_process->login);
    pull.push_back(in_process->pull);
    open_close.push_back(in_process->open_close);
    auto called = sync_in_process(w, folder / "mirror2");
    if (!called) return state.SkipWithError(called.error().to_string().c_str());
    call.push_back(*called);
  }
  const double cli_ms = median(cli), login_ms = median(login), pull_ms = median(pull);
  state.counters["entries"] = static_cast<double>(kEntries);
  state.counters["sync_ms"] = cli_ms;
  state.counters["pull_ms"] = pull_ms;
  state.counters["login_ms"] = login_ms;
  state.counters["open_close_ms"] = median(open_close);
  state.counters["sync_call_ms"] = median(call);
  // Goal: at most 1.1 against the pull with the steps the command takes
  // as well (login, mirror open and close); the bare pull beside it.
  state.counters["sync_vs_pull_steps"] = cli_ms / (login_ms + median(open_close) + pull_ms);
  state.counters["sync_vs_pull"] = cli_ms / pull_ms;
}
BENCHMARK(BM_SyncMirror)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
