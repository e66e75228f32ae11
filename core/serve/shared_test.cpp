/*
 * Checks the shared server state from outside: long-polls and what ends them, the maintenance
 * gate, the session list, the revocation sets and the broken lock. The fixture opens a fresh store
 * per test and connects it to a health history fed by a fake limiter. Waiting tests start the
 * long-poll with `std::async`, act on the store from the test's own thread and then compare the
 * answer. They accept either order of the two threads, since a wait that starts late finds the
 * change on its first check.
 */
#include "core/serve/shared.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/health/health_testutil.h"
#include "core/serve/session.h"
#include "core/ops/account_fixture_testutil.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::server {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::val::Val;
using session::Session;
namespace req = protocol::req;
using namespace std::chrono_literals;
using ops::testutil::kPhc;
using ops::testutil::S;

const Addr kCell{3, 1, S, Lane::NL};

// Whether a background call finished; a stuck one fails the test instead of
// hanging the run.
template <class T>
bool finished(std::future<T>& f) {
  // `wait_health` gives up at the wait cut, 60 s by default, which is inside these 120 s. A lost
  // wake-up therefore tends to show as a wrong answer, not as an unfinished call.
  return f.wait_for(120s) == std::future_status::ready;
}

// Offers an open store with the administrator anna, the user bert and realm 3. The helpers take
// the server lock for one statement each, so a test must not call them while it holds that lock
// itself: the mutex is not recursive and the thread would block on its own lock.
class SharedTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Wake-up threads of the health notifier may still hold the state for a
  // moment; the store must close before its folder goes.
  void TearDown() override {
    // Gives up after 10000 steps of 1 ms, so a reference that is never dropped cannot hang the
    // run.
    for (int i = 0; i < 10000 && shared_.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  }

  void open(Options options = {}) {
    // The counter gives each call its own folder (s1, then s2), so a test can call `open` again
    // with other options while the first store still exists.
    auto created = store::Store::create(dir_ / ("s" + std::to_string(++n_)), store::StoreRole::server);
    ASSERT_TRUE(created) << coded(created);
    ASSERT_TRUE(created->create_realm_owned(3, "notes", "", "anna", std::nullopt));
    auto anna = created->add_user("anna", model::Role::admin, model::AccountKind::human, kPhc);
    ASSERT_TRUE(anna);
    anna_ = anna->id;
    ASSERT_TRUE(created->add_user("bert", model::Role::user, model::AccountKind::human, kPhc));
    shared_ = Shared::create(std::move(*created), history_, options);
    // After a second `open` the history also has the notifier of the earlier state; that one holds
    // a weak reference and does not keep the old store open.
    Shared::watch_health(shared_);
    history_.start("/x/orvalin.db");
  }
  Session hosted(std::string user = "anna") { return Session::hosted(shared_, std::move(user)); }
  // The temporary access object lives until the end of the full expression, so the lock is free
  // again when the caller gets the number.
  uint64_t head() { return (*shared_->lock())->journal_head(); }
  uint64_t id_of(const std::string& name) {
    auto found = (*shared_->lock())->find_user(name);
    EXPECT_TRUE(found && *found);
    // Two levels are tested: the lookup may fail, or succeed and find nobody. The 0 merely lets
    // the test go on after the failed expectation.
    return found && *found ? (*found)->first.id : 0;
  }

  // Declared first and so destroyed last: the store must be closed before its folder is removed.
  // The history likewise has to outlive the shared state, which keeps a pointer to it.
  orvtest::TempDir dir_;
  int n_ = 0;
  health_test::FakeLimiter lim_;
  health::History history_{lim_.env()};
  std::shared_ptr<Shared> shared_;
  uint64_t anna_ = 0;
};

TEST_F(SharedTest, WaitHealthReturns) {
  Session s = hosted();
  // Puts an entry in the journal, so that h - 1 below is a valid number under the head.
  ASSERT_TRUE(s.put_text(kCell, "one"));
  const uint64_t h = head();
  const uint64_t gen = history_.generation();
  struct Case {
    const char* name;
    uint64_t since;
    std::optional<uint64_t> health;
    std::pair<bool, uint64_t> want;
  };
  // In the second row both conditions hold, and the journal has to win. In the third, since equals
  // the head, which is not a change, so the generation decides.
  const Case cases[] = {
      {"since below the head", h - 1, std::nullopt, {true, h}},
      {"since below the head wins over the generation", h - 1, gen + 5, {true, h}},
      {"another generation", h, gen + 1, {false, h}},
  };
  for (const Case& c : cases) {
    // A long time-out: only the answer ends these waits.
    auto got = shared_->wait_health(c.since, 3600s, c.health);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST_F(SharedTest, LongTimeOutIsCut) {
  // Opens a second store with a short cut: the 120000 ms asked for below must shrink to 20 ms.
  open(Options{.wait_cut = 20ms});
  auto f = std::async(std::launch::async, [&] { return shared_->wait_health(head(), 120000ms, std::nullopt); });
  ASSERT_TRUE(finished(f));
  auto got = f.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::pair<bool, uint64_t>{false, head()}));
}

TEST_F(SharedTest, HostedPutWakesHostedWait) {
  Session waiter = hosted();
  Session writer = hosted("bert");
  const uint64_t h = head();
  auto f = std::async(std::launch::async, [&] {
    return waiter.execute(req::Wait{.since = h, .timeout_ms = 3600000});
  });
  // A write that fails on its expectation changes nothing.
  auto refused = writer.put_text_if(kCell, "x", store::Expect::sha256(std::string(64, '0')));
  EXPECT_FALSE(refused);
  auto seq = writer.put_text(kCell, "hello");
  ASSERT_TRUE(seq) << coded(seq);
  ASSERT_TRUE(finished(f));
  auto reply = f.get();
  ASSERT_TRUE(reply) << coded(reply);
  EXPECT_EQ(*reply->get("changed"), Val(true));
  // The waiter reports the very number the writer got, so it read the head after the write and not
  // a stale value from before its sleep.
  EXPECT_EQ(*reply->get("journal_head"), Val(*seq));
  EXPECT_EQ(*reply->get("health"), Val(history_.generation()));
}

// Each unconditional write of a hosted session wakes a waiting long-poll
// with the journal number it wrote.
TEST_F(SharedTest, HostedRealmCreatePutAndDeleteWakeWaiters) {
  Session writer = hosted("bert");
  // The order counts: the delete needs the text that the put before it wrote.
  const std::function<Result<uint64_t>()> writes[] = {
      [&] { return writer.realm_create(0, "woken"); },
      [&] { return writer.put_text(kCell, "wake"); },
      [&] { return writer.delete_(kCell); },
  };
  for (size_t i = 0; i < std::size(writes); ++i) {
    // Taken anew for each write; with an older number the wait would return at once for the
    // previous entry and prove nothing.
    const uint64_t h = head();
    auto f = std::async(std::launch::async, [&] { return shared_->wait_health(h, 3600s, std::nullopt); });
    auto seq = writes[i]();
    ASSERT_TRUE(seq) << i << ": " << coded(seq);
    ASSERT_TRUE(finished(f)) << i;
    auto got = f.get();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, (std::pair<bool, uint64_t>{true, *seq})) << i;
  }
}

TEST_F(SharedTest, FailedWriteWakesNoChange) {
  // This wait is meant to run out, so the cut is short; it still leaves 200 ms for the two refused
  // writes to happen during the sleep.
  open(Options{.wait_cut = 200ms});
  Session writer = hosted("bert");
  const uint64_t h = head();
  auto f = std::async(std::launch::async, [&] { return shared_->wait_health(h, 3600s, std::nullopt); });
  EXPECT_FALSE(writer.put_text_if(kCell, "x", store::Expect::sha256(std::string(64, '0'))));
  EXPECT_FALSE(writer.execute(req::Put{.addr = Addr{99, 1, S, Lane::NL}, .text = "no realm"}));
  ASSERT_TRUE(finished(f));
  // False together with the unmoved head shows that neither refusal left a journal entry.
  EXPECT_EQ(*f.get(), (std::pair<bool, uint64_t>{false, h}));
}

TEST_F(SharedTest, HealthChangeEndsTheWait) {
  // Takes a first sample so that the generation read next is a settled starting point.
  history_.sample();
  const uint64_t gen = history_.generation();
  Session waiter = hosted();
  auto f = std::async(std::launch::async, [&] {
    return waiter.execute(req::Wait{.since = head(), .timeout_ms = 3600000, .health = gen});
  });
  // The sampler raises the generation; the notifier wakes the waiters.
  lim_.add("signals_wait", 3);
  history_.sample();
  ASSERT_TRUE(finished(f));
  auto reply = f.get();
  ASSERT_TRUE(reply) << coded(reply);
  // The wait ended for health alone: nothing was written, so the journal part of the answer stays
  // false.
  EXPECT_EQ(*reply->get("changed"), Val(false));
  EXPECT_EQ(*reply->get("health"), Val(gen + 1));
}

TEST_F(SharedTest, GateRefusesExecuteButNotWaitOrSessions) {
  Session s = hosted();
  const uint64_t h = head();
  // May begin before or after the gate closes below; a wait has to get through in both cases.
  auto f = std::async(std::launch::async, [&] { return s.execute(req::Wait{.since = h, .timeout_ms = 3600000}); });
  ASSERT_TRUE(shared_->enter_maintenance("MAINTENANCE.compact"));
  Session other = hosted();
  EXPECT_EQ(coded(other.execute(req::Status{})), "MAINTENANCE.compact");
  EXPECT_EQ(coded(other.execute(req::Put{.addr = kCell, .text = "x"})), "MAINTENANCE.compact");
  auto sessions = other.execute(req::Sessions{});
  EXPECT_TRUE(sessions) << coded(sessions);
  ASSERT_TRUE(shared_->leave_maintenance());
  // Does two jobs: it shows that the gate is open again, and its journal entry ends the wait
  // started above.
  EXPECT_TRUE(other.execute(req::Put{.addr = kCell, .text = "x"}));
  ASSERT_TRUE(finished(f));
  auto reply = f.get();
  ASSERT_TRUE(reply) << coded(reply);
  EXPECT_EQ(*reply->get("changed"), Val(true));
}

TEST_F(SharedTest, MaintenanceOperations) {
  ops::Ctx user;
  {
    auto bert = (*shared_->lock())->find_user("bert");
    ASSERT_TRUE(bert && *bert);
    user.user = (*bert)->first;
    user.remote = true;
  }
  // Refused for the role, which is tested before the remote setting is read.
  EXPECT_EQ(coded(shared_->execute(user, req::BackupCompact{})), "PERMISSION_DENIED.admin_only");
  ops::Ctx admin = ops::Ctx::local("anna");
  admin.remote = true;  // remote administration is off
  // Here the role passes, and the refusal comes from the store's setting for remote
  // administration.
  EXPECT_EQ(coded(shared_->execute(admin, req::BackupRestore{})), "PERMISSION_DENIED.admin_only");
  // Whatever the operation gives, the gate opens again afterwards.
  (void)shared_->execute(ops::Ctx::local("anna"), req::BackupCompact{});
  EXPECT_TRUE(shared_->check_maintenance());
}

TEST_F(SharedTest, SessionsSortedById) {
  {
    // Scoped so that the sessions lock is released before the request below, which takes the same
    // lock.
    auto ss = shared_->sessions();
    ASSERT_TRUE(ss);
    for (uint64_t id : {3u, 1u, 2u}) {
      LiveSession l;
      l.id = id;
      l.user = "u" + std::to_string(id);
      l.peer = "10.0.0." + std::to_string(id) + ":4000";
      l.since_ms = 1000 * id;
      l.client = model::ClientKind::gui;
      (*ss)->live.emplace(id, l);
    }
  }
  auto reply = hosted().execute(req::Sessions{});
  ASSERT_TRUE(reply) << coded(reply);
  const auto& list = *reply->get("sessions")->if_list();
  ASSERT_EQ(list.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(*list[i].get("id"), Val(i + 1));
  std::vector<std::string> keys;
  for (const auto& [k, v] : *list[0].if_dict()) keys.push_back(k);
  // Fixes the names and their order, and also that the token and the account id do not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user", "kind", "client", "instance", "peer", "since_ms"}));
  EXPECT_EQ(*list[0].get("client"), Val("gui"));
  // Comes from the default in `LiveSession`; the loop above sets only the client.
  EXPECT_EQ(*list[0].get("kind"), Val("human"));
}

TEST_F(SharedTest, AfterHooksKeepTheSetsCurrent) {
  uint64_t session_tok = 0, access_tok = 0;
  {
    auto s = shared_->lock();
    ASSERT_TRUE(s);
    token::TokenRec rec;
    rec.user_id = anna_;
    rec.name = "laptop";
    rec.hash = std::string(64, 'a');
    // Added with the record's default kind, which the password step below treats as a session
    // token. The second record is the same except for name and kind, so the kind is what tells
    // them apart.
    auto a = (*s)->add_token(rec);
    rec.kind = token::TokenKind::access;
    rec.name = "script";
    auto b = (*s)->add_token(rec);
    ASSERT_TRUE(a && b);
    session_tok = a->id;
    access_tok = b->id;
  }
  auto sets = [&] {
    auto ss = shared_->sessions();
    EXPECT_TRUE(ss);
    // Returns copies and drops the sessions lock, so it can be called between two operations
    // without blocking their hooks.
    return std::pair{(*ss)->revoked_tokens, (*ss)->disabled_accounts};
  };
  Session s = hosted();
  const uint64_t bert = id_of("bert");

  ASSERT_TRUE(s.execute(req::UserUpdate{.name = "bert", .disabled = true}));
  EXPECT_EQ(sets().second, std::set<uint64_t>{bert});
  ASSERT_TRUE(s.execute(req::UserUpdate{.name = "bert", .role = model::Role::user}));
  EXPECT_EQ(sets().second, std::set<uint64_t>{bert});  // not given: unchanged
  ASSERT_TRUE(s.execute(req::UserUpdate{.name = "bert", .disabled = false}));
  EXPECT_TRUE(sets().second.empty());

  // A failed operation runs no hook.
  EXPECT_EQ(coded(s.execute(req::TokenRevoke{.id = 999})), "NOT_FOUND.token id=999");
  EXPECT_TRUE(sets().first.empty());
  ASSERT_TRUE(s.execute(req::TokenRevoke{.id = access_tok}));
  EXPECT_EQ(sets().first, std::set<uint64_t>{access_tok});

  // A new password ends the account's session tokens, live ones included;
  // the old password is not asked for here.
  auto changed = s.execute(req::Password{.old = "wrong", .new_ = "a new secret"});
  ASSERT_TRUE(changed) << coded(changed);
  // The access token is in the set from the explicit revocation above; the password change added
  // just the session token.
  EXPECT_EQ(sets().first, (std::set<uint64_t>{session_tok, access_tok}));
  // Compares the first 8 characters, the error's class with its dot, and leaves the exact reason
  // open.
  EXPECT_EQ(coded(s.execute(req::Password{.old = "", .new_ = "short"})).substr(0, 8), "INVALID.");
}

TEST_F(SharedTest, HostedRoutes) {
  Session s = hosted();
  EXPECT_EQ(s.mode_name(), "server");
  EXPECT_EQ(coded(s.execute(req::Login{})), "BAD_REQUEST.needs_server");
  EXPECT_EQ(coded(s.execute(req::Logout{})), "BAD_REQUEST.needs_server");
  ASSERT_TRUE(s.put_text(kCell, "text"));
  EXPECT_EQ(*s.get_text(kCell), std::optional<std::string>("text"));
  auto status = s.status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->second, head());
  // Closing consumes the session, hence the move; `s` must not be used afterwards.
  ASSERT_TRUE(std::move(s).close());
  EXPECT_EQ(shared_.use_count(), 1);  // closing only dropped the reference
}

TEST_F(SharedTest, BrokenLockStaysBroken) {
  Session s = hosted();
  ASSERT_TRUE(s.put_text(kCell, "before"));
  // The holder is a thread of its own, and the exception is caught inside it because one that left
  // the thread would end the process. On the way to the handler the guard sees one exception in
  // flight against 0 at locking, and marks the mutex broken.
  std::thread([&] {
    try {
      auto g = shared_->lock();
      throw std::runtime_error("holder dies");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // The second round shows that a refused attempt does not repair the lock.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(coded(s.get_text(kCell)), "INTERNAL.lock");
    EXPECT_EQ(coded(s.put_text(kCell, "after")), "INTERNAL.lock");
    EXPECT_EQ(coded(s.execute(req::Status{})), "INTERNAL.lock");
    // With since 0 and a journal that has entries, this would normally answer at once; the lock
    // error has to come first.
    EXPECT_EQ(coded(s.execute(req::Wait{.since = 0, .timeout_ms = 10})), "INTERNAL.lock");
  }
  // The other locks are their own.
  EXPECT_TRUE(shared_->sessions());
  EXPECT_TRUE(shared_->check_maintenance());
}

}  // namespace
}  // namespace orvalin::server

#pragma GCC diagnostic pop
