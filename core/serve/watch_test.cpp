/*
 * Checks the watch step at three levels: classify alone on hand-made entries, the client form
 * against a scripted peer, and the in-process form over a real store in a temporary directory. The
 * scripted tests compare the exact requests sent as well as the result, which shows when paging
 * starts and stops. The in-process tests take the journal head first, then write, then watch from
 * that head, so only the later writes count. Waits that should end early get long time-outs, and
 * the quiet one gets a short one.
 */
#include "core/serve/watch.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/health/health_testutil.h"
#include "core/net/peer_testutil.h"
#include "core/serve/session.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::watch {
namespace {

using client_test::Peer;
using client_test::reply;
using client_test::Step;
using error_test::coded;
using model::Addr;
using model::JournalEntry;
using model::Lane;
using model::Op;
using orvdb::val::Val;
using namespace std::chrono_literals;

// The lowest v of anchor 1 (1 * 100000000 + 0), so a default entry names that anchor's first
// version.
constexpr uint64_t S = 100000000;

// Fills Addr directly instead of going through Addr::new_, so a case can carry an address that
// new_ refuses, such as u 0 or v 0.
JournalEntry entry(uint64_t seq, Op op, uint64_t realm, uint64_t u = 1, uint64_t v = S, Lane lane = Lane::NL) {
  return JournalEntry{seq, op, Addr{realm, u, v, lane}, "ann", 1, ""};
}

TEST(Classify, Table) {
  using Filter = std::optional<std::set<uint64_t>>;
  // Filter{std::set<uint64_t>{}} is a filter that is present but empty and drops each realm;
  // std::nullopt is no filter and lets them all through.
  struct Case {
    const char* what;
    std::vector<JournalEntry> entries;
    Filter filter;
    std::vector<uint64_t> realms;
    std::vector<Addr> addrs;
    bool system;
  } cases[] = {
      {"a realm head change is system only", {entry(1, Op::put, store::kHeadsRealm, 1, 2)}, std::nullopt, {}, {},
       true},
      {"a deleted realm head too", {entry(1, Op::delete_, store::kHeadsRealm, 1, 2)}, Filter{{5}}, {}, {}, true},
      {"a realm creation passes a filter that excludes everything",
       {entry(1, Op::realm_create, 9, 0, 0), entry(2, Op::put, 3)}, Filter{std::set<uint64_t>{}}, {}, {}, true},
      {"no filter keeps every content change",
       {entry(1, Op::put, 3), entry(2, Op::delete_, 4, 2, 7, Lane::NR)}, std::nullopt, {3, 4},
       {Addr{3, 1, S, Lane::NL}, Addr{4, 2, 7, Lane::NR}}, false},
      {"an empty filter drops every content change", {entry(1, Op::put, 3), entry(2, Op::delete_, 4)},
       Filter{std::set<uint64_t>{}}, {}, {}, false},
      {"a filter keeps only its realms", {entry(1, Op::put, 3), entry(2, Op::put, 4), entry(3, Op::put, 5)},
       Filter{{3, 5, 8}}, {3, 5}, {Addr{3, 1, S, Lane::NL}, Addr{5, 1, S, Lane::NL}}, false},
      {"two writes to one cell give it once; realms ascend, cells keep their order",
       {entry(1, Op::put, 7, 2), entry(2, Op::put, 3), entry(3, Op::delete_, 7, 2), entry(4, Op::put, 7, 2, S,
                                                                                           Lane::NR)},
       std::nullopt, {3, 7}, {Addr{7, 2, S, Lane::NL}, Addr{3, 1, S, Lane::NL}, Addr{7, 2, S, Lane::NR}}, false},
      {"hidden entries change nothing", {entry(1, Op::hidden, 3), entry(2, Op::hidden, store::kHeadsRealm)},
       std::nullopt, {}, {}, false},
      {"an invalid address adds its realm but no cell",
       {entry(1, Op::put, 6, 0, 5), entry(2, Op::put, 8, 1, 0), entry(3, Op::put, 6, 1, 1)}, std::nullopt, {6, 8},
       {Addr{6, 1, 1, Lane::NL}}, false},
      {"nothing read", {}, std::nullopt, {}, {}, false},
  };
  for (const Case& c : cases) {
    // 42 matches no entry number in the table, so the head check shows that classify passes its
    // argument on and does not work it out from the entries.
    const Changes got = classify(c.entries, c.filter, 42);
    EXPECT_EQ(got.realms, c.realms) << c.what;
    EXPECT_EQ(got.addrs, c.addrs) << c.what;
    EXPECT_EQ(got.system, c.system) << c.what;
    EXPECT_EQ(got.head, 42u) << c.what;
  }
}

// ---- Over a client connection, against a scripted server ----

std::string to_json(const Val& v) {
  auto t = v.to_json();
  // The fallback text makes a failed conversion show up as a mismatch in the comparison instead of
  // reading an empty result.
  return t ? *t : "<no json>";
}

// A journal reply with puts to (realm 3, u 1, v seq) for seq in [from, to].
std::string page(uint64_t from, uint64_t to) {
  // With `from` above `to` the loop adds nothing, so page(1, 0) is a valid reply with no entries.
  // Since v equals seq, each number gives a different cell, and the cells found can be counted
  // against the entries sent.
  std::string out = R"({"ok":true,"entries":[)";
  for (uint64_t seq = from; seq <= to; ++seq) {
    if (seq != from) out += ",";
    out += R"({"seq":)" + std::to_string(seq) + R"(,"op":"put","realm":3,"u":1,"v":)" + std::to_string(seq) +
           R"(,"lane":"NL","user":"ann","ts_ms":1,"name":""})";
  }
  return out + "]}";
}
// `health` is pasted in as raw JSON, which lets a case send null or a negative number.
std::string waited(bool changed, uint64_t head, const char* health) {
  return std::string(R"({"ok":true,"changed":)") + (changed ? "true" : "false") +
         R"(,"journal_head":)" + std::to_string(head) + R"(,"health":)" + health + "}";
}
// Compared as whole text, so the order of the keys matters, and the limit has to follow kPage if
// that changes.
std::string journal_req(uint64_t since) {
  return R"({"limit":1000,"op":"journal","since":)" + std::to_string(since) + R"(,"values":false})";
}
const char* kPageRefused = R"({"ok":false,"code":"AUTH_FAILED","key":"AUTH_FAILED.read","params":{},"error":"x"})";

// Client-side fixture. The TLS set-up is made once for the suite and shared by its tests, while
// each call of step gets a new peer and a new connection, so no script runs over into the next
// case.
class WatchClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tls_ = new client_test::PeerTls(); }
  static void TearDownTestSuite() { delete tls_; }
  // A fatal failure here keeps the test body from running without usable TLS.
  void SetUp() override { ASSERT_TRUE(tls_->ok()); }

  // Runs one client step against a server answering `steps` after the login;
  // the requests it read after the login land in `sent`.
  Result<Watch> step(std::vector<Step> steps, uint64_t since, std::optional<uint64_t> health,
                     const std::optional<std::set<uint64_t>>& filter = std::nullopt) {
    // The login is answered first, so the cases list only the replies that follow it.
    steps.insert(steps.begin(), reply(client_test::kLoginOk));
    Peer peer(tls_->config(), std::move(steps));
    // Needed only because the result is assigned inside the block below and must outlive it; a
    // successful connect leads to its being overwritten.
    Result<Watch> out = fail(error::Error::msg("NOT_CONNECTED"));
    {
      // The client lives in this inner block and is therefore destroyed before the peer is joined.
      auto c = client::Client::connect_with(peer.addr(), tls_->ca(), protocol::req::TokenLogin{"t"}, {});
      if (!c) return fail(std::move(c.error()));
      out = watch_health(*c, since, 25000, filter, health);
    }
    peer.join();
    sent.clear();
    // Starts at 1 because request 0 is the login.
    for (size_t i = 1; i < peer.requests.size(); ++i) sent.push_back(to_json(peer.requests[i]));
    return out;
  }

  std::vector<std::string> sent;
  static client_test::PeerTls* tls_;
};
client_test::PeerTls* WatchClient::tls_ = nullptr;

// With `changed` false the step must stop after the wait, although it was given a script with
// nothing more to answer. The replies also pin how the health number is read: 5 stays 5, while -2
// and null both become 0.
TEST_F(WatchClient, QuietWaitGivesOnlyTheHealth) {
  struct Case {
    const char* health_sent;
    std::optional<uint64_t> health;
    const char* health_reply;
    uint64_t want;
  } cases[] = {
      {R"("health":4,)", 4, "5", 5},
      {"", std::nullopt, "-2", 0},
      {"", std::nullopt, "null", 0},
  };
  for (const Case& c : cases) {
    auto w = step({reply(waited(false, 9, c.health_reply))}, 9, c.health);
    ASSERT_TRUE(w) << coded(w);
    EXPECT_EQ(w->first, std::nullopt);
    EXPECT_EQ(w->second, c.want) << c.health_reply;
    // A list of exactly one request proves that no journal page was asked for. Without a health
    // number the field is left out of the request altogether.
    EXPECT_EQ(sent, (std::vector<std::string>{std::string(R"({)") + c.health_sent +
                                              R"("op":"wait","since":9,"timeout_ms":25000})"}))
        << c.health_reply;
  }
}

// 2500 entries need three pages, asked for from 0, 1000 and 2000. The third ends at 2500, which is
// the head of the wait, so no fourth request follows; with the wait that makes four.
TEST_F(WatchClient, NewEntriesAreReadInPagesOfAThousand) {
  auto w = step({reply(waited(true, 2500, "3")), reply(page(1, 1000)), reply(page(1001, 2000)),
                 reply(page(2001, 2500))},
                0, std::nullopt);
  ASSERT_TRUE(w) << coded(w);
  ASSERT_TRUE(w->first);
  EXPECT_EQ(w->second, 3u);
  EXPECT_EQ(w->first->head, 2500u);
  EXPECT_EQ(w->first->realms, std::vector<uint64_t>{3});
  ASSERT_EQ(w->first->addrs.size(), 2500u);
  EXPECT_EQ(w->first->addrs.front(), (Addr{3, 1, 1, Lane::NL}));
  // The last cell has v 2500, which shows that the short final page was added too and that order
  // holds across pages.
  EXPECT_EQ(w->first->addrs.back(), (Addr{3, 1, 2500, Lane::NL}));
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], journal_req(0));
  EXPECT_EQ(sent[2], journal_req(1000));
  EXPECT_EQ(sent[3], journal_req(2000));
}

// The first page moves the position from 0 to 3 while the head is 10, so the loop has to ask
// again. The second reply is either empty or ends at 3, which is not past the position, and both
// must end the loop.
TEST_F(WatchClient, PagingEndsEarlyOnAPageThatDoesNotMoveOn) {
  struct Case {
    const char* what;
    std::string second_page;
  } cases[] = {
      {"empty", page(1, 0)},
      // A server that repeats itself must not keep the watcher paging.
      {"behind", page(2, 3)},
  };
  for (const Case& c : cases) {
    auto w = step({reply(waited(true, 10, "0")), reply(page(1, 3)), reply(c.second_page)}, 0, std::nullopt);
    ASSERT_TRUE(w) << c.what << ": " << coded(w);
    ASSERT_TRUE(w->first) << c.what;
    EXPECT_EQ(w->first->head, 10u) << c.what;  // still the head of the wait
    EXPECT_EQ(w->first->addrs, (std::vector<Addr>{{3, 1, 1, Lane::NL}, {3, 1, 2, Lane::NL}, {3, 1, 3, Lane::NL}}))
        << c.what;
    // This list is what proves the stop. Cells 2 and 3 of the repeated page would be dropped as
    // duplicates in any case, but a further round would show as another request from 3.
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"op":"wait","since":0,"timeout_ms":25000})", journal_req(0),
                                              journal_req(3)}))
        << c.what;
  }
}

// The wait reports 2 and the page runs to 5, so the loop ends after one page and the head is 5.
// The filter must not hold the head back: a caller that resumed from a lower number would read the
// same dropped entries again.
TEST_F(WatchClient, HeadIsTheFurtherOfWaitAndPages) {
  // The journal moved on between the wait and the page.
  auto w = step({reply(waited(true, 2, "0")), reply(page(1, 5))}, 0, std::nullopt, std::set<uint64_t>{4});
  ASSERT_TRUE(w) << coded(w);
  ASSERT_TRUE(w->first);
  EXPECT_EQ(w->first->head, 5u);
  EXPECT_TRUE(w->first->addrs.empty());  // the filter dropped realm 3
  EXPECT_EQ(sent.size(), 2u);
}

// Fails the step at the wait, at a page after a good one, at a reply whose entries are not a list,
// and at a closed connection. In each case the result is the error itself, so the 1000 entries of
// the good first page are not handed out.
TEST_F(WatchClient, AnErrorDropsEverythingRead) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string key;
  } cases[] = {
      {"wait refused", {reply(kPageRefused)}, "AUTH_FAILED.read"},
      {"second page refused", {reply(waited(true, 2000, "1")), reply(page(1, 1000)), reply(kPageRefused)},
       "AUTH_FAILED.read"},
      {"malformed page", {reply(waited(true, 5, "1")), reply(R"({"ok":true,"entries":7})")},
       "BAD_REQUEST.field_missing"},
      {"connection ends", {reply(waited(true, 5, "1")), Step{Step::CloseAtOnce, ""}}, "NOT_CONNECTED.closed"},
  };
  // Not const, because the steps are moved out of the case.
  for (Case& c : cases) {
    auto w = step(std::move(c.steps), 0, std::nullopt);
    ASSERT_FALSE(w) << c.what;
    EXPECT_EQ(client_test::key(w), c.key) << c.what;
  }
}

// ---- Inside the hosting process, over a real shared state ----

class WatchHosted : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = store::Store::create(dir_ / "s", store::StoreRole::server);
    ASSERT_TRUE(created) << coded(created);
    // Done before the store is moved into the shared state on the next line, while `created` still
    // owns it.
    ASSERT_TRUE(created->create_realm_owned(3, "notes", "", "anna", std::nullopt));
    shared_ = server::Shared::create(std::move(*created), history_);
    history_.start("/x/orvalin.db");
  }
  // Wake-up threads of the health notifier may hold the state for a moment.
  void TearDown() override {
    // Polls for at most 10000 rounds of 1 ms, about ten seconds or a little more, until the
    // fixture holds the last reference.
    for (int i = 0; i < 10000 && shared_.use_count() > 1; ++i) std::this_thread::sleep_for(1ms);
  }
  // The lock lasts only to the end of this expression, so a test holds nothing when it goes on to
  // write or wait.
  uint64_t head() { return (*shared_->lock())->journal_head(); }
  session::Session hosted() { return session::Session::hosted(shared_, "anna"); }

  // Members are destroyed in reverse order: the shared state goes first, then the history it was
  // created with, then the limiter behind that history, and the directory last.
  orvtest::TempDir dir_;
  health_test::FakeLimiter lim_;
  health::History history_{lim_.env()};
  std::shared_ptr<server::Shared> shared_;
};

TEST_F(WatchHosted, APutFromAnotherThreadWakesTheWatch) {
  {
    // The u-Bahn exists already, so the watched put writes one cell.
    session::Session s = hosted();
    ASSERT_TRUE(s.put_text(Addr{3, 1, S, Lane::NL}, "first"));
  }
  // Taken after the first put and before either thread starts, so the step covers the second put
  // alone.
  const uint64_t since = head();
  auto watching = std::async(std::launch::async, [&] { return watch_hosted_health(*shared_, since, 120s, std::nullopt); });
  // The watcher may not sleep yet; the put is found either way.
  std::thread writer([&] {
    session::Session s = hosted();
    EXPECT_TRUE(s.put_text(Addr{3, 1, S, Lane::NR}, "hello"));
  });
  writer.join();
  ASSERT_EQ(watching.wait_for(120s), std::future_status::ready);
  auto w = watching.get();
  ASSERT_TRUE(w) << coded(w);
  ASSERT_TRUE(w->first);
  // Safe to compare, since the writer has been joined and nothing else writes to this store.
  EXPECT_EQ(w->first->head, head());
  EXPECT_EQ(w->first->realms, std::vector<uint64_t>{3});
  EXPECT_EQ(w->first->addrs, std::vector<Addr>{(Addr{3, 1, S, Lane::NR})});
  EXPECT_EQ(w->second, history_.generation());
}

// The first wait passes the current generation and so runs out its 20 ms. The second passes a
// different one and returns without any journal change; both report the current generation, not
// the number passed in.
TEST_F(WatchHosted, QuietWaitsGiveTheHealthGeneration) {
  const uint64_t gen = history_.generation();
  auto timed_out = watch_hosted_health(*shared_, head(), 20ms, gen);
  ASSERT_TRUE(timed_out) << coded(timed_out);
  EXPECT_EQ(timed_out->first, std::nullopt);
  EXPECT_EQ(timed_out->second, gen);

  // A generation other than the caller's ends the wait at once.
  auto moved = watch_hosted_health(*shared_, head(), 120s, gen + 1);
  ASSERT_TRUE(moved) << coded(moved);
  EXPECT_EQ(moved->first, std::nullopt);
  EXPECT_EQ(moved->second, gen);
}

TEST_F(WatchHosted, ManyEntriesAreReadWhole) {
  const uint64_t since = head();
  std::vector<store::ImportCell> cells;
  // 1500 cells exceed one page of 1000, so the step has to take the lock more than once. They run
  // from v 3 to 3 + 1500 - 1 = 1502, the two ends checked below.
  for (uint64_t v = 3; v < 3 + 1500; ++v) cells.push_back({v, Lane::NR, "x"});
  session::Session s = hosted();
  ASSERT_TRUE(s.import_cells(3, 1, cells));
  auto w = watch_hosted_health(*shared_, since, 120s, std::nullopt);
  ASSERT_TRUE(w) << coded(w);
  ASSERT_TRUE(w->first);
  EXPECT_EQ(w->first->head, head());
  ASSERT_EQ(w->first->addrs.size(), 1500u);
  EXPECT_EQ(w->first->addrs.front(), (Addr{3, 1, 3, Lane::NR}));
  EXPECT_EQ(w->first->addrs.back(), (Addr{3, 1, 1502, Lane::NR}));

  // Repeating the step reads the same again.
  auto again = watch_hosted_health(*shared_, since, 120s, std::nullopt);
  ASSERT_TRUE(again) << coded(again);
  // Compares the whole of Changes, head and system flag included, not just the cells.
  EXPECT_EQ(again->first, w->first);
}

TEST_F(WatchHosted, BrokenLockEndsTheStep) {
  session::Session s = hosted();
  const uint64_t since = head();
  // Leaves an entry past `since`, so the step has something to read from the store.
  ASSERT_TRUE(s.put_text(Addr{3, 1, S, Lane::NL}, "one"));
  // The guard is a named variable so that it is still held when the exception is thrown. The catch
  // stays inside the thread, because an exception leaving a thread function ends the process, and
  // the join makes sure the lock is broken before the watch starts.
  std::thread([&] {
    try {
      auto g = shared_->lock();
      throw std::runtime_error("holder dies");
    } catch (const std::runtime_error&) {
    }
  }).join();
  EXPECT_EQ(coded(watch_hosted_health(*shared_, since, 120s, std::nullopt)), "INTERNAL.lock");
}

}  // namespace
}  // namespace orvalin::watch
