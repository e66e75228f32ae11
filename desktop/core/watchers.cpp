#include "desktop/core/watchers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/backup/runs.h"
#include "core/client/drafts.h"
#include "core/client/pull.h"
#include "core/net/client.h"
#include "core/serve/session.h"
#include "core/serve/shared.h"
#include "core/store/store.h"
#include "desktop/core/client_session.h"

namespace orvalin::desktop {

bool Background::use(const std::function<void(AppState&)>& fn) {
  std::shared_lock<std::shared_mutex> lk(use_mu_);
  if (state_ == nullptr) return false;
  fn(*state_);
  return true;
}

bool Background::holds(uint64_t gen) {
  bool same = false;
  use([&](AppState& s) { same = s.generation.load(std::memory_order_seq_cst) == gen; });
  return same;
}

bool Background::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lk(pause_mu_);
  return !pause_cv_.wait_for(lk, d, [this] { return cut_; });
}

void Background::cut() {
  {
    std::unique_lock<std::shared_mutex> lk(use_mu_);
    state_ = nullptr;
  }
  {
    std::lock_guard<std::mutex> lk(pause_mu_);
    cut_ = true;
  }
  pause_cv_.notify_all();
  generation_moved(UINT64_MAX);
}

void Background::add_waker(uint64_t gen, std::function<void()> wake) {
  {
    std::lock_guard<std::mutex> lk(wake_mu_);
    if (holds(gen)) {
      wakers_.emplace_back(gen, std::move(wake));
      return;
    }
  }
  wake();
}

void Background::generation_moved(uint64_t gen) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard<std::mutex> lk(wake_mu_);
    auto keep = std::partition(wakers_.begin(), wakers_.end(), [&](const auto& w) { return w.first >= gen; });
    for (auto it = keep; it != wakers_.end(); ++it) due.push_back(std::move(it->second));
    wakers_.erase(keep, wakers_.end());
  }
  for (auto& wake : due) wake();
}

Json CellRef::to_json() const {
  return Json::object({{"realm", Json(realm)}, {"u", Json(u)}, {"v", Json(v)}, {"lane", Json(lane)}});
}

Json ChangeEvent::to_json() const {
  Json rs = Json::array();
  for (uint64_t r : realms) rs.push(Json(r));
  Json cs = Json::array();
  for (const CellRef& c : cells) cs.push(c.to_json());
  return Json::object(
      {{"realm_list", Json(realm_list)}, {"realms", std::move(rs)}, {"cells", std::move(cs)}, {"head", Json(head)}});
}

ChangeEvent change_event(const watch::Changes& changes) {
  ChangeEvent ev;
  ev.realm_list = changes.system;
  ev.realms = changes.realms;
  ev.head = changes.head;
  ev.cells.reserve(changes.addrs.size());
  for (const model::Addr& a : changes.addrs)
    ev.cells.push_back(CellRef{a.realm, a.u, a.v, a.lane == model::Lane::NR ? "NR" : "NL"});
  return ev;
}

namespace {

// A thread the system refuses is the end of the program, as for any other
// thread it cannot do without.
void spawn_detached(Background& bg, std::function<void()> body) {
  bg.thread_started();
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
}

// Ends the count of a thread however it leaves.
struct LiveMark {
  std::shared_ptr<Background> bg;
  ~LiveMark() { bg->thread_ended(); }
};

void emit(Background& bg, ShellPort& port, std::string_view name, const Json& payload) {
  bg.use([&](AppState&) { port.emit_all(name, payload); });
}

// The health generation, once per change (0: the server keeps no history).
void emit_health(Background& bg, ShellPort& port, uint64_t health, std::optional<uint64_t>& last) {
  if (health == 0 || last == health) return;
  emit(bg, port, kHealthEvent, Json(health));
  last = health;
}

// The events of one poll: the health generation when it changed; with
// changes, `since` moved on, the journal head and, when realms changed, the
// change event after `pull` (when given). Journal and change events only
// while the session lasts.
void tell(Background& bg, ShellPort& port, uint64_t gen, const watch::Watch& polled, uint64_t& since,
          std::optional<uint64_t>& last_health, const std::function<void()>& pull) {
  emit_health(bg, port, polled.second, last_health);
  if (!polled.first) return;
  const watch::Changes& changes = *polled.first;
  since = changes.head;
  if (bg.holds(gen)) emit(bg, port, kJournalEvent, Json(changes.head));
  if ((!changes.system && changes.realms.empty()) || !bg.holds(gen)) return;
  if (pull) pull();
  // The pull may have outlasted the session.
  if (bg.holds(gen)) emit(bg, port, kChangedEvent, change_event(changes).to_json());
}

// The subscribed realms; none when the drafts are closed or unreadable.
std::set<uint64_t> subscribed(AppState& state) {
  std::set<uint64_t> out;
  auto g = state.drafts.lock();
  if (!g || !**g) return out;
  Result<std::vector<uint64_t>> subs = (**g)->subscriptions();
  if (subs) out.insert(subs->begin(), subs->end());
  return out;
}

// Drafts before mirror, as the commands take them; errors are dropped.
void pull_into_mirror(AppState& state, client::Client& conn) {
  auto d = state.drafts.lock();
  if (!d || !**d) return;
  auto m = state.mirror.lock();
  if (!m || !**m) return;
  (void)drafts::pull_or_rebuild(conn, ***m, ***d);
}

struct ClientWatch {
  std::shared_ptr<Background> bg;
  ShellPort* port;
  uint64_t gen;
  WatchPeriods periods;
  std::string server;
  std::string ca_file;
  std::string user;
  uint64_t since;
};

std::optional<client::Client> watch_login(ClientWatch& w) {
  std::optional<std::string> token;
  w.bg->use([&](AppState&) {
    CmdResult<std::filesystem::path> file = token_file(*w.port, w.server, w.user);
    if (file) token = read_token(*file);
  });
  if (!token) return std::nullopt;
  client::ConnectOpts opts;
  opts.client = model::ClientKind::watch;
  opts.instance = "watch";
  opts.want_token = false;
  Result<client::Client> c = client::Client::connect_with(w.server, w.ca_file, protocol::req::TokenLogin{std::move(*token)}, opts);
  if (!c) return std::nullopt;
  return std::move(*c);
}

void run_client_watch(ClientWatch w) {
  LiveMark mark{w.bg};
  Background& bg = *w.bg;
  std::optional<client::Client> conn;
  std::optional<uint64_t> last_health;
  while (bg.holds(w.gen)) {
    if (!conn) {
      conn = watch_login(w);
      if (!conn) {
        if (bg.holds(w.gen) && !bg.pause(w.periods.retry)) return;
        continue;
      }
    }
    std::set<uint64_t> realms;
    bg.use([&](AppState& s) { realms = subscribed(s); });
    Result<watch::Watch> polled = watch::watch_health(*conn, w.since, static_cast<uint64_t>(w.periods.long_poll.count()),
                                                      std::move(realms), last_health);
    if (!polled) {
      // The next round logs in anew and reads on from the same place.
      conn.reset();
      if (bg.holds(w.gen) && !bg.pause(w.periods.retry)) return;
      continue;
    }
    tell(bg, *w.port, w.gen, *polled, w.since, last_health,
         [&] { bg.use([&](AppState& s) { pull_into_mirror(s, *conn); }); });
  }
}

struct HostedWatch {
  std::shared_ptr<Background> bg;
  ShellPort* port;
  uint64_t gen;
  WatchPeriods periods;
  std::shared_ptr<server::Shared> shared;
  uint64_t since;
  // Set when the session ends, so that the long-poll lets go of the served
  // store at once (a stopped server's folder must open again).
  std::shared_ptr<std::atomic<bool>> cancel;
};

void run_hosted_watch(HostedWatch w) {
  LiveMark mark{w.bg};
  Background& bg = *w.bg;
  std::optional<uint64_t> last_health;
  while (bg.holds(w.gen) && !w.cancel->load()) {
    Result<watch::Watch> polled =
        watch::watch_hosted_health(*w.shared, w.since, w.periods.long_poll, last_health, w.cancel.get());
    if (!polled) {
      if (!bg.pause(w.periods.hosted_retry)) return;
      continue;
    }
    tell(bg, *w.port, w.gen, *polled, w.since, last_health, nullptr);
  }
}

// Whether the session is a writable single-user store: hosted and remote
// sessions, mirrors and stores opened read-only (archives) are not.
store::Store* single_writable(session::Session& s) {
  auto* local = std::get_if<session::Session::Local>(&s.backend());
  if (local == nullptr || local->store.role() != store::StoreRole::local || local->store.is_archive()) return nullptr;
  return &local->store;
}

// One check under the session slot; false when the slot is poisoned.
bool backup_check(AppState& state, Background& bg) {
  auto g = state.session.lock();
  if (!g) return false;
  store::Store* st = **g ? single_writable(***g) : nullptr;
  bg.backup_round(st != nullptr);
  if (st == nullptr) return true;
  Result<bool> due = sicherung::due(*st, model::now_ms());
  if (due && *due) (void)sicherung::run(*st);
  return true;
}

void run_backup_schedule(std::shared_ptr<Background> bg, std::chrono::milliseconds period) {
  LiveMark mark{bg};
  for (;;) {
    if (!bg->pause(period)) return;
    bool slot_ok = true;
    if (!bg->use([&](AppState& s) { slot_ok = backup_check(s, *bg); }) || !slot_ok) return;
  }
}

}  // namespace

void start_client_watcher(ShellPort& app, const ClientCfg& cfg, uint64_t since) {
  AppState* state = app.managed();
  if (state == nullptr) return;
  ClientWatch w{state->background, &app, state->generation.load(std::memory_order_seq_cst), state->periods,
                cfg.server, cfg.ca_file, cfg.user, since};
  Background& bg = *w.bg;
  spawn_detached(bg, [w = std::move(w)]() mutable { run_client_watch(std::move(w)); });
}

void start_hosted_watcher(ShellPort& app, std::shared_ptr<server::Shared> shared) {
  AppState* state = app.managed();
  if (state == nullptr || !shared) return;
  // Taken here rather than on the new thread, so that no write after this
  // call goes unreported.
  uint64_t since = 0;
  if (auto g = shared->lock()) since = (*g)->journal_head();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<server::Shared> served = shared;
  HostedWatch w{state->background, &app, state->generation.load(std::memory_order_seq_cst), state->periods,
                std::move(shared), since, cancel};
  Background& bg = *w.bg;
  bg.add_waker(w.gen, [cancel, served] {
    cancel->store(true);
    if (std::shared_ptr<server::Shared> s = served.lock()) s->interrupt_waits();
  });
  spawn_detached(bg, [w = std::move(w)]() mutable { run_hosted_watch(std::move(w)); });
}

void start_single_backup_schedule(ShellPort& app) {
  AppState* state = app.managed();
  if (state == nullptr) return;
  std::shared_ptr<Background> bg = state->background;
  spawn_detached(*bg, [bg, period = state->periods.backup] { run_backup_schedule(bg, period); });
}

}  // namespace orvalin::desktop
