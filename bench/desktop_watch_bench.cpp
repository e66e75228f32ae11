// The desktop's background watchers on loopback. The client watcher: from
// another client's acknowledged put in a subscribed realm to the
// "orvalin:changed" event (one long-poll, one journal page, the mirror
// pull), beside the headless client's `watch` reply over the same path
// (goal: p99 at most 1.2x). The hosted watcher: from a put on the served
// store to its change event, beside a bare wait on the shared state woken
// the same way (goal: p99 at most 2 ms more). Each pair alternates in one
// benchmark, and each side has a server of its own, so that neither side's
// writes wake the other.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/client/drafts.h"
#include "core/client/trust.h"
#include "core/headless/client_engine.h"
#include "core/headless/lines.h"
#include "core/net/client.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "desktop/core/app_state.h"
#include "desktop/core/client_session.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"
#include "desktop/core/watchers.h"

namespace {

using namespace orvalin;
namespace req = protocol::req;
using orvdb::val::Val;
using Clock = std::chrono::steady_clock;

// Names the process folder under which world() puts the three server stores, the desktop's
// connection folder and the mirror.
constexpr const char* kProgram = "orv_desktop_watch_bench";
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-password";
// Every put goes to this one cell. Its realm, 3, must match the realm that serve() creates and
// that both clients subscribe to, or the watching sides would wait for a change that never
// concerns them.
const model::Addr kCell{3, 1, 100'000'000, model::Lane::NL};

// Change events of one port: (head, moment), as they come.
struct Seen {
  // Guards `changed`, which the event callback fills while a benchmark thread waits on it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<uint64_t, Clock::time_point>> changed;

  // The callback keeps `this`, so the Seen must stay at its address for as long as the port can
  // emit. Both live in the World, which is never destroyed.
  void sink(desktop::HeadlessPort& port) {
    port.on_event([this](const desktop::HeadlessPort::Event& ev) {
      if (ev.name != desktop::kChangedEvent) return;
      const desktop::Json* h = ev.payload.find("head");
      // An event without a readable head counts as 0, so it cannot satisfy a wait for a real
      // journal number.
      const uint64_t head = h ? h->as_u64().value_or(0) : 0;
      // Taken before the lock, so that time spent waiting for the mutex is not measured as event
      // delay.
      const auto at = Clock::now();
      {
        std::lock_guard<std::mutex> lk(mu);
        changed.emplace_back(head, at);
      }
      cv.notify_all();
    });
  }
  // The moment of the first change event that reached `head`.
  std::optional<Clock::time_point> wait(uint64_t head) {
    // The predicate is tested before sleeping, so an event that came before this call still
    // counts. After 10 seconds without a match the result is empty.
    std::unique_lock<std::mutex> lk(mu);
    std::optional<Clock::time_point> at;
    cv.wait_for(lk, std::chrono::seconds(10), [&] {
      // One event may cover several puts, hence `>=` and not equality. With events of heads 11 and
      // 13, a wait for 12 passes over the first and returns the moment of the second.
      for (const auto& [h, t] : changed)
        if (h >= head) {
          at = t;
          return true;
        }
      return false;
    });
    // Drops everything seen so far, matched or not. This suits callers that finish one put before
    // starting the next; two waits for overlapping puts would lose events to each other.
    changed.clear();
    return at;
  }
};

struct Served {
  std::string dir;
  std::optional<server::Running> running;
  std::filesystem::path ca;
};

// Creates a store in `dir`, starts a server on it and prepares the user, realm and cell the
// benchmarks need. Returns an empty string on success and the first error's text otherwise.
std::string serve(Served& s, const std::filesystem::path& dir) {
  s.dir = dir.string();
  if (auto made = server::init(s.dir, kUser, kPassword, {"127.0.0.1"}, "Bench"); !made) return made.error().to_string();
  server::Limits limits;
  limits.refusal_delay = std::chrono::milliseconds(0);
  // Port 0 lets the system choose a free port, so the three servers can run side by side; clients
  // must ask `running->address()` for the real one.
  auto r = server::Running::start(s.dir, "127.0.0.1:0", limits);
  if (!r) return r.error().to_string();
  s.running.emplace(std::move(*r));
  s.ca = tls::tls_dir(s.dir) / "ca.crt";
  // The headless client needs its access switched on twice, for the server and for the user. The
  // session limit is raised because the writer and the watching client log in under the same name.
  req::SettingsSet settings;
  settings.headless_enabled = true;
  req::UserUpdate user;
  user.name = kUser;
  user.headless = true;
  user.max_sessions = 20;
  // Executed in this order, since the realm must exist before the cell is put into it. The loop
  // stops at the first request that fails.
  for (protocol::Request q : std::vector<protocol::Request>{settings, user, req::RealmCreate{3, "notes", ""},
                                                            req::Put{kCell, "start", std::nullopt}}) {
    if (auto out = s.running->shared()->execute(ops::Ctx::local(kUser), std::move(q)); !out) {
      return out.error().to_string();
    }
  }
  return {};
}

// A connection of its own under a separate instance name, so that the watched side sees the put as
// another client's. The server's own CA file is what lets the TLS connection verify.
Result<client::Client> writer_of(Served& s) {
  client::ConnectOpts o;
  o.instance = "bench-writer";
  return client::Client::connect_with(s.running->address(), s.ca, req::PasswordLogin{kUser, kPassword}, o);
}

// Hands the engine a request as parsed JSON, in the process itself, so the timed path holds no
// pipe or line reading.
Result<Val> ask(headless::ClientEngine& e, const std::string& json) {
  auto v = Val::from_json(json);
  if (!v) return orvalin::fail(error::Error::msg("BAD_REQUEST.json", {{"detail", "bench request"}}));
  return e.handle(headless::op_of(*v), *v);
}

struct World {
  std::string error;
  std::filesystem::path root;
  // The desktop client session and the headless mirror, each on its server.
  Served desk_srv;
  Served head_srv;
  std::unique_ptr<desktop::HeadlessPort> port;
  std::unique_ptr<desktop::AppState> state;
  Seen seen;
  std::optional<headless::ClientEngine> mirror;
  // The hosted watcher on a served store of its own.
  Served host_srv;
  std::unique_ptr<desktop::HeadlessPort> host_port;
  std::unique_ptr<desktop::AppState> host_state;
  Seen host_seen;
};

// The order matters: the event sink is attached and the subscription stored before client_connect,
// so the session starts with realm 3 subscribed and its first events are already recorded.
std::string setup_desktop(World& w) {
  if (std::string err = serve(w.desk_srv, w.root / "desk-srv"); !err.empty()) return err;
  w.port = std::make_unique<desktop::HeadlessPort>();
  w.state = std::make_unique<desktop::AppState>();
  w.port->manage(*w.state);
  w.seen.sink(*w.port);
  const std::string addr = w.desk_srv.running->address();
  auto probed = connect::probe(addr, w.root / "conns");
  if (!probed) return probed.error().to_string();
  auto dir = connect::trust(addr, w.root / "conns", "Bench", probed->probe.fingerprint);
  if (!dir) return dir.error().to_string();
  {
    // The drafts store is opened only to write the subscription and is closed again before
    // client_connect receives the same folder.
    auto d = drafts::Drafts::open(*dir);
    if (!d) return d.error().to_string();
    if (auto sub = d->subscribe(3); !sub) return sub.error().to_string();
    if (auto closed = std::move(*d).close(); !closed) return closed.error().to_string();
  }
  auto connected = desktop::client_connect(*w.port, *w.state, addr, kUser, kPassword, dir->string());
  if (!connected) return connected.error().message;
  return {};
}

std::string setup_headless(World& w) {
  if (std::string err = serve(w.head_srv, w.root / "head-srv"); !err.empty()) return err;
  headless::Profile p;
  p.mode = headless::Mode::mirror;
  p.server = w.head_srv.running->address();
  p.user = kUser;
  p.instance = "bench-mirror";
  const std::filesystem::path dir = w.root / "mirror";
  if (auto made = headless::profile_init(dir, p); !made) return made.error().to_string();
  auto m = headless::ClientEngine::open(dir);
  if (!m) return m.error().to_string();
  w.mirror.emplace(std::move(*m));
  // Login comes first, as the subscription needs a session. The password is pasted into the JSON
  // unescaped, so kPassword must not contain a quote or a backslash.
  for (const std::string& q : {std::string(R"({"op":"login","trust":"first","password":")") + kPassword + "\"}",
                               std::string(R"({"op":"subscribe","realm":3})")}) {
    if (auto out = ask(*w.mirror, q); !out) return out.error().to_string();
  }
  // Brings the mirror up to date once before any measurement, so the first watch starts from the
  // realm's present state.
  if (auto pulled = w.mirror->pull(); !pulled) return pulled.error().to_string();
  return {};
}

// No client connects here: the watcher is given the server's shared state directly. The sink is
// attached first so that no event goes unrecorded.
std::string setup_hosted(World& w) {
  if (std::string err = serve(w.host_srv, w.root / "host-srv"); !err.empty()) return err;
  w.host_port = std::make_unique<desktop::HeadlessPort>();
  w.host_state = std::make_unique<desktop::AppState>();
  w.host_port->manage(*w.host_state);
  w.host_seen.sink(*w.host_port);
  desktop::start_hosted_watcher(*w.host_port, w.host_srv.running->shared());
  return {};
}

World& world() {
  // Built on the first call and deliberately kept until the process ends, so background watchers
  // never outlive the state they use. Setup stops at the first failing part, and its error makes
  // both benchmarks skip.
  static World* w = [] {
    auto* out = new World;
    out->root = orvbench::process_folder(kProgram);
    if (out->root.empty()) {
      out->error = orvbench::no_folder();
      return out;
    }
    out->error = setup_desktop(*out);
    if (out->error.empty()) out->error = setup_headless(*out);
    if (out->error.empty()) out->error = setup_hosted(*out);
    return out;
  }();
  return *w;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One put from another thread after a short pause: its journal number and
// the moment it was acknowledged.
struct Put {
  uint64_t seq = 0;
  Clock::time_point acked;
  bool ok = false;
};
template <class F>
std::thread put_later(F put, Put& out) {
  // `out` is held by reference and written without a lock, so the caller must keep it alive and
  // join the thread before reading it.
  return std::thread([put, &out] {
    // Gives a caller that blocks in a long-poll or wait time to get there before the put happens.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Result<uint64_t> r = put();
    // Taken straight after the put returns, before the result is looked at, so both sides measure
    // from the same point.
    out.acked = Clock::now();
    out.ok = r.has_value();
    if (r) out.seq = *r;
  });
}

void BM_ChangeEventBesideHeadlessWatch(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  auto desk_writer = writer_of(w.desk_srv);
  auto head_writer = writer_of(w.head_srv);
  if (!desk_writer || !head_writer) return state.SkipWithError("no writer");
  std::vector<double> desk_ms, head_ms;
  // Shared by both sides so that each put writes a new text: the first round writes "d 1" and "h
  // 2", the second "h 3" and "d 4". Each put thread is joined before the next starts, so the
  // counter needs no lock.
  uint64_t n = 0;
  // One side, then the other; which goes first alternates.
  auto desktop_side = [&]() -> bool {
    Put p;
    std::thread t = put_later([&] { return desk_writer->put_text_if(kCell, "d " + std::to_string(++n), std::nullopt); }, p);
    // Joined before the wait because the thread supplies `p.seq`. An event arriving meanwhile is
    // kept in `seen` with its own moment, so the join adds nothing to the measured time.
    t.join();
    const auto at = w.seen.wait(p.seq);
    if (!p.ok || !at) return false;
    desk_ms.push_back(ms_between(p.acked, *at));
    return true;
  };
  auto headless_side = [&]() -> bool {
    Put q;
    std::thread u = put_later([&] { return head_writer->put_text_if(kCell, "h " + std::to_string(++n), std::nullopt); }, q);
    // Unlike the desktop side, this call must already be waiting when the put lands, so it runs
    // here while the other thread pauses. The moment is taken before the join, which would
    // otherwise be counted.
    auto reply = ask(*w.mirror, R"({"op":"watch","timeout_ms":5000})");
    const auto replied = Clock::now();
    u.join();
    const Val* relevant = reply ? reply->get("relevant") : nullptr;
    // A watch that ends without a relevant change, such as after its 5 second timeout, fails the
    // round instead of adding a false sample.
    if (!q.ok || relevant == nullptr || !relevant->is_truthy()) return false;
    head_ms.push_back(ms_between(q.acked, replied));
    return true;
  };
  bool desktop_first = true;
  for (auto _ : state) {
    // The second side is not run when the first fails, and the benchmark then ends with an error.
    const bool ok = desktop_first ? desktop_side() && headless_side() : headless_side() && desktop_side();
    if (!ok) return state.SkipWithError("a side saw no change");
    desktop_first = !desktop_first;
    // Manual time is given in seconds while the samples are milliseconds: 3 ms and 5 ms are
    // reported as 0.008 s. The 2 ms pause before each put is left out.
    state.SetIterationTime((desk_ms.back() + head_ms.back()) / 1000.0);
  }
  state.counters["desktop_p50_ms"] = orvbench::percentile(desk_ms, 0.50);
  state.counters["desktop_p99_ms"] = orvbench::percentile(desk_ms, 0.99);
  state.counters["headless_p50_ms"] = orvbench::percentile(head_ms, 0.50);
  state.counters["headless_p99_ms"] = orvbench::percentile(head_ms, 0.99);
  // The lower bound keeps the division defined if the headless percentile is zero or below, which
  // can happen when a reply is seen before the writer's acknowledgement.
  state.counters["p99_ratio"] = orvbench::percentile(desk_ms, 0.99) / std::max(orvbench::percentile(head_ms, 0.99), 1e-9);
}
BENCHMARK(BM_ChangeEventBesideHeadlessWatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_HostedWatcherBesideBareWait(benchmark::State& state) {
  World& w = world();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::shared_ptr<server::Shared> shared = w.host_srv.running->shared();
  // Writes through a hosted session on the shared state, without a network connection, so the
  // samples hold the wake-up and not a round trip.
  auto put = [&](uint64_t k) {
    session::Session s = session::Session::hosted(shared, kUser);
    return s.put_text(kCell, "x " + std::to_string(k));
  };
  std::vector<double> watcher_ms, bare_ms;
  uint64_t n = 0;
  auto watcher_side = [&]() -> bool {
    Put p;
    std::thread t = put_later([&] { return put(++n); }, p);
    t.join();
    const auto at = w.host_seen.wait(p.seq);
    if (!p.ok || !at) return false;
    watcher_ms.push_back(ms_between(p.acked, *at));
    return true;
  };
  auto bare_side = [&]() -> bool {
    // The head is read before the put thread starts, so the put must move the journal past it:
    // with 40 read here, the wait ends once the head is beyond 40. The inner block releases the
    // lock, which the put needs too.
    uint64_t since = 0;
    {
      auto head = shared->lock();
      if (!head) return false;
      since = (*head)->journal_head();
    }
    Put q;
    std::thread u = put_later([&] { return put(++n); }, q);
    auto woke = shared->wait_health(since, std::chrono::seconds(5), std::nullopt);
    const auto replied = Clock::now();
    u.join();
    // Needs both an acknowledged put and a wait that reports a change; running into the 5 second
    // limit gives no sample.
    if (!q.ok || !woke || !woke->first) return false;
    bare_ms.push_back(ms_between(q.acked, replied));
    // The watcher's event of this put, out of the way of the next one.
    return w.host_seen.wait(q.seq).has_value();
  };
  bool watcher_first = true;
  for (auto _ : state) {
    const bool ok = watcher_first ? watcher_side() && bare_side() : bare_side() && watcher_side();
    if (!ok) return state.SkipWithError("a side saw no change");
    watcher_first = !watcher_first;
    state.SetIterationTime((watcher_ms.back() + bare_ms.back()) / 1000.0);
  }
  state.counters["watcher_p50_ms"] = orvbench::percentile(watcher_ms, 0.50);
  state.counters["watcher_p99_ms"] = orvbench::percentile(watcher_ms, 0.99);
  state.counters["bare_p50_ms"] = orvbench::percentile(bare_ms, 0.50);
  state.counters["bare_p99_ms"] = orvbench::percentile(bare_ms, 0.99);
  // A difference and not a ratio, since the goal is set in milliseconds: 3.5 ms against 2.0 ms
  // gives 1.5.
  state.counters["p99_extra_ms"] = orvbench::percentile(watcher_ms, 0.99) - orvbench::percentile(bare_ms, 0.99);
}
BENCHMARK(BM_HostedWatcherBesideBareWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
