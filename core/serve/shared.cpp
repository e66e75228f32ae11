/*
 * Puts one store, its session sets and its maintenance gate behind three separate mutexes and runs
 * requests from many threads against them. A request enters `execute`, which checks the gate,
 * hashes a new password, dispatches under the store lock, updates the session sets through `after`
 * and then notifies the sleepers in `wait_health`. Those sleepers hold the same store lock while
 * they test their conditions, so a notifier that has held that lock after its change cannot slip
 * in between test and sleep. Blocks in braces end one lock before the next is taken; keep that
 * shape when adding steps.
 */
#include "core/serve/shared.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <type_traits>
#include <variant>

#include "core/export/convert.h"
#include "core/protocol/auth.h"
#include "core/protocol/frame.h"
#include "core/ops/results.h"

namespace orvalin::server {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;
namespace req = protocol::req;

// Compares the count of exceptions in flight now with the count at locking time: 0 then and 1 now
// means the holder is unwinding, while 1 and 1 is a guard used normally inside a clean-up. The
// flag is stored before `lk_` is destroyed and unlocks, so the next holder sees it. A moved-from
// guard owns nothing and is skipped.
BreakingMutex::Guard::~Guard() {
  if (lk_.owns_lock() && std::uncaught_exceptions() > unwinding_) m_->broken_.store(true);
}

Result<BreakingMutex::Guard> BreakingMutex::lock() {
  Guard g(*this);
  // Checked only after the mutex is held, because the previous holder may have set the flag while
  // this thread was blocked on it.
  if (broken_.load()) {
    g.lk_.unlock();
    return fail(Error::msg("INTERNAL.lock"));
  }
  return g;
}

namespace {

// Starts a detached thread that owns `arg`; false when it cannot start.
template <class T>
bool spawn_detached(std::unique_ptr<T> arg, void* (*body)(void*)) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  // `body` must take ownership of the pointer it gets. The new thread may already have deleted the
  // object when this call returns, so `release` below only forgets the pointer and nothing here
  // may read through it. On failure `arg` still owns the object and frees it.
  const bool ok = pthread_create(&t, &attr, body, arg.get()) == 0;
  pthread_attr_destroy(&attr);
  if (ok) (void)arg.release();
  return ok;
}

void* wake_thread(void* p) {
  // Named from inside: a detached thread may be gone before its creator
  // could name it.
  pthread_setname_np(pthread_self(), "orvalin-wake");
  // Takes back the heap-held reference given up by `spawn_detached`. It keeps the state alive
  // until the wake-up is done; if it is the last one, the state is destroyed on this thread.
  std::unique_ptr<std::shared_ptr<Shared>> shared(static_cast<std::shared_ptr<Shared>*>(p));
  // Taking the lock orders the wake-up after a waiter's check of the
  // generation; a broken lock still wakes them.
  {
    auto g = (*shared)->lock();
  }
  (*shared)->wake_all();
  return nullptr;
}

}  // namespace

std::shared_ptr<Shared> Shared::create(store::Store store, health::History& health, Options options) {
  // The constructor is private, which `std::make_shared` could not reach, hence the plain `new`.
  return std::shared_ptr<Shared>(new Shared(std::move(store), health, options));
}

void Shared::watch_health(const std::shared_ptr<Shared>& s) {
  health::History& health = s->health();
  // A strong reference here would let the history keep the state, and with it the open store,
  // alive.
  std::weak_ptr<Shared> weak = s;
  // The sampler never takes the server lock: the wake-up runs on a thread
  // of its own. One that cannot start is dropped; waits end by time-out.
  health.on_change([weak] {
    std::shared_ptr<Shared> strong = weak.lock();
    if (!strong) return false;
    spawn_detached(std::make_unique<std::shared_ptr<Shared>>(std::move(strong)), &wake_thread);
    return true;
  });
}

void Shared::interrupt_waits() {
  {
    // A waiter holds this lock from its check of the flag until it sleeps. Once the lock is
    // obtained here, the waiter is either asleep and gets the notification, or will still check
    // and see the flag. The result is not examined: waiters on a broken lock must wake too.
    auto g = lock();
  }
  wake_all();
}

Result<Access<store::Store>> Shared::lock() {
  ORV_ASSIGN(BreakingMutex::Guard g, store_mu_.lock());
  return Access<store::Store>(std::move(g), store_);
}

Result<Access<Sessions>> Shared::sessions() {
  ORV_ASSIGN(BreakingMutex::Guard g, sessions_mu_.lock());
  return Access<Sessions>(std::move(g), sessions_);
}

Result<void> Shared::check_maintenance() {
  ORV_ASSIGN(BreakingMutex::Guard g, maintenance_mu_.lock());
  // The stored key itself becomes the error, so a caller sees exactly what `enter_maintenance` was
  // given.
  if (maintenance_) return fail(Error::msg(*maintenance_));
  return {};
}

Result<void> Shared::enter_maintenance(std::string key) {
  ORV_ASSIGN(BreakingMutex::Guard g, maintenance_mu_.lock());
  maintenance_ = std::move(key);
  return {};
}

Result<void> Shared::leave_maintenance() {
  ORV_ASSIGN(BreakingMutex::Guard g, maintenance_mu_.lock());
  maintenance_.reset();
  return {};
}

Result<std::pair<bool, uint64_t>> Shared::wait_health(uint64_t since, std::chrono::milliseconds timeout,
                                                      std::optional<uint64_t> health,
                                                      const std::atomic<bool>* cancel) {
  // Fixed once, so that repeated wake-ups cannot stretch the wait. With the default cut, a
  // time-out of 3600 s ends after 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, options_.wait_cut);
  ORV_ASSIGN(Access<store::Store> s, lock());
  uint64_t head = s->journal_head();
  // The journal is tested before the other conditions: with since 4 and head 5 the answer is
  // (true, 5) even if the health generation differs or the cancel flag is set.
  if (since < head) return std::pair{true, head};
  for (;;) {
    if (health && health_->generation() != *health) return std::pair{false, head};
    if (cancel != nullptr && cancel->load()) return std::pair{false, head};
    if (std::chrono::steady_clock::now() >= deadline) return std::pair{false, head};
    // Gives up the server lock while asleep, so writers can proceed, and holds it again on return.
    // Why it returned does not matter: the head is read again first, so a write that coincides
    // with the deadline still counts as a change.
    changed_.wait_until(s.guard().lock(), deadline);
    // The condition variable retook the raw mutex without passing `BreakingMutex::lock`, so a
    // holder that unwound during the sleep has to be noticed here.
    if (store_mu_.broken()) return fail(Error::msg("INTERNAL.lock"));
    head = s->journal_head();
    if (since < head) return std::pair{true, head};
  }
}

Result<std::vector<LiveSession>> Shared::live_sessions() {
  std::vector<LiveSession> out;
  {
    ORV_ASSIGN(Access<Sessions> s, sessions());
    out.reserve(s->live.size());
    for (const auto& [id, live] : s->live) out.push_back(live);
  }
  std::stable_sort(out.begin(), out.end(), [](const LiveSession& a, const LiveSession& b) { return a.id < b.id; });
  return out;
}

Result<Val> Shared::execute(const ops::Ctx& ctx, protocol::Request request) {
  ORV_TRY(check_maintenance());
  const bool compact = request.get_if<req::BackupCompact>() != nullptr;
  if (compact || request.get_if<req::BackupRestore>() != nullptr) {
    // Permissions are settled before the gate closes, so a refused request does not disturb other
    // users.
    if (ctx.user.role != model::Role::admin) return fail(Error::msg("PERMISSION_DENIED.admin_only"));
    if (ctx.remote) {
      ORV_ASSIGN(Access<store::Store> s, lock());
      ORV_ASSIGN(store::Settings settings, s->settings());
      if (!settings.remote_admin) return fail(Error::msg("PERMISSION_DENIED.admin_only"));
    }
    ORV_TRY(enter_maintenance(compact ? "MAINTENANCE.compact" : "MAINTENANCE.restore"));
    // The lambda catches the early return of a failed lock in `out`; returning from `execute`
    // there would leave the gate closed. Its end also releases the server lock before the
    // maintenance lock is taken.
    Result<ops::Outcome> out = [&]() -> Result<ops::Outcome> {
      ORV_ASSIGN(Access<store::Store> s, lock());
      return ops::execute_on_store(*s, ctx, std::move(request), std::nullopt);
    }();
    // Leaving happens whatever the operation gave.
    ORV_TRY(leave_maintenance());
    if (!out) return fail(std::move(out.error()));
    if (out->changed) wake_all();
    return std::move(out->reply);
  }

  // Converted after the dispatch, outside the lock.
  const std::optional<export_::PandocSpec> convert_with = conversion_asked(request);
  const protocol::Request copy = request;
  std::optional<std::string> hash;
  if (const auto* p = request.get_if<req::Password>()) {
    ORV_ASSIGN(hash, auth::hash_password(p->new_));
  } else if (const auto* a = request.get_if<req::UserAdd>()) {
    ORV_ASSIGN(hash, auth::hash_password(a->password));
  }
  Result<ops::Outcome> out = [&]() -> Result<ops::Outcome> {
    ORV_ASSIGN(Access<store::Store> s, lock());
    return ops::execute_on_store(*s, ctx, std::move(request), std::move(hash));
  }();
  // A failed operation leaves before the hooks, so the session sets follow only what the store
  // accepted.
  if (!out) return fail(std::move(out.error()));
  ORV_TRY(after(ctx, copy));
  if (out->changed) wake_all();
  if (convert_with) return export_convert(out->reply, *convert_with);
  return std::move(out->reply);
}

Result<Val> Shared::export_convert(const Val& reply, const export_::PandocSpec& settings) {
  // Owns its strings and path, so it stays valid after the lock ends and pandoc can run without
  // blocking the store.
  ConvertSetup setup;
  {
    ORV_ASSIGN(Access<store::Store> s, lock());
    ORV_ASSIGN(setup, convert_setup(*s, settings));
  }
  return convert_run_reply(reply, settings, setup, "NOT_AVAILABLE.pandoc_server");
}

std::optional<export_::PandocSpec> conversion_asked(const protocol::Request& request) {
  const auto* e = request.get_if<req::ExportRun>();
  if (e == nullptr) return std::nullopt;
  auto spec = export_::Spec::from_val(e->spec);
  if (!spec) return std::nullopt;
  return spec->pandoc;
}

Result<ConvertSetup> convert_setup(store::Store& s, const export_::PandocSpec& settings) {
  ORV_ASSIGN(store::ExportConfig config, s.export_config());
  ConvertSetup setup;
  setup.pandoc = config.pandoc;
  if (settings.template_) {
    // The engine takes part in the decision whether a template may be used: weasyprint, for
    // instance, can be refused one that html5 output accepts.
    const std::optional<std::string> engine = export_::chosen_engine(settings, {});
    ORV_ASSIGN(setup.template_file, export_::template_for_run(s, *settings.template_, engine, config.template_dir));
  }
  return setup;
}

Val convert_run_reply(const Val& reply, const export_::PandocSpec& settings, const ConvertSetup& setup,
                      std::string_view no_pandoc) {
  export_::Report report = export_::Report::from_val(reply);
  if (!setup.pandoc) {
    // A missing program does not fail the request: the Markdown files are already written, so the
    // reply stays ok and carries the reason.
    report.convert_errors.push_back(error::ErrorInfo::of(no_pandoc));
  } else {
    export_::PandocEnv env;
    env.pandoc = *setup.pandoc;
    export_::convert(report, settings, env, setup.template_file);
  }
  return protocol::ok(ops::report_fields(report));
}

Result<void> Shared::after(const ops::Ctx& ctx, const protocol::Request& request) {
  if (const auto* u = request.get_if<req::UserUpdate>()) {
    // `disabled` is optional: an update that changes just the role must leave the set as it is.
    if (!u->disabled) return {};
    std::optional<uint64_t> id;
    {
      ORV_ASSIGN(Access<store::Store> s, lock());
      ORV_ASSIGN(auto found, s->find_user(u->name));
      if (found) id = found->first.id;
    }
    // The account may be gone by now, as the operation's own lock was released before this lookup.
    if (!id) return {};
    ORV_ASSIGN(Access<Sessions> ss, sessions());
    if (*u->disabled) {
      ss->disabled_accounts.insert(*id);
    } else {
      ss->disabled_accounts.erase(*id);
    }
    return {};
  }
  if (const auto* t = request.get_if<req::TokenRevoke>()) {
    ORV_ASSIGN(Access<Sessions> ss, sessions());
    ss->revoked_tokens.insert(t->id);
    return {};
  }
  if (request.get_if<req::Password>() != nullptr) {
    // The store revoked the account's session tokens with the new password;
    // live connections that logged in with them must end as well.
    std::vector<uint64_t> ids;
    {
      ORV_ASSIGN(Access<store::Store> s, lock());
      ORV_ASSIGN(auto found, s->find_user(ctx.user.name));
      if (!found) return {};
      ORV_ASSIGN(auto tokens, s->tokens());
      for (const auto& tok : tokens) {
        // Access tokens are passed over and keep working after a password change.
        if (tok.user_id == found->first.id && tok.kind == token::TokenKind::session) ids.push_back(tok.id);
      }
    }
    ORV_ASSIGN(Access<Sessions> ss, sessions());
    ss->revoked_tokens.insert(ids.begin(), ids.end());
  }
  return {};
}

Result<List> sessions_val(Shared& shared) {
  ORV_ASSIGN(std::vector<LiveSession> live, shared.live_sessions());
  List out;
  out.reserve(live.size());
  for (const LiveSession& s : live) {
    // The order of these calls is the key order in the reply. The token id and the account id of a
    // session are left out.
    Dict d;
    d.emplace_back("id", Val(s.id));
    d.emplace_back("user", Val(s.user));
    d.emplace_back("kind", Val(s.kind.name()));
    d.emplace_back("client", Val(s.client.name()));
    d.emplace_back("instance", Val(s.instance));
    d.emplace_back("peer", Val(s.peer));
    d.emplace_back("since_ms", Val(s.since_ms));
    out.emplace_back(std::move(d));
  }
  return out;
}

}  // namespace orvalin::server
