/*
 * Runs JSON request lines through a ClientEngine in mirror mode and compares the replies, the
 * error keys and the state left in the engine's mirror, drafts and last_seq. The Mirror tests work
 * against a server that the fixture fills and that a test can stop and restart. Changes are
 * written on the server's side, and a pull or a watch then brings them to the client. The
 * OfflineRealms test starts no server and follows realms that exist only in the client's drafts.
 * Steps inside a test build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include "core/client/drafts.h"
#include "core/headless/client_ops.h"
#include "core/headless/client_ops_testutil.h"

namespace orvalin::headless {
namespace {

using namespace ops_fx;
using orvdb::val::Val;
namespace req = protocol::req;

// A null pointer or a value that is not a list gives an empty vector, so a reply without the
// member shows up as a failed comparison and not as a crash.
std::vector<uint64_t> numbers(const Val* list) {
  std::vector<uint64_t> out;
  if (list == nullptr || list->if_list() == nullptr) return out;
  // An element that is no integer becomes -1 and then the largest uint64_t. It stays in the result
  // and spoils the comparison, where skipping it could hide it.
  for (const Val& v : *list->if_list()) out.push_back(static_cast<uint64_t>(v.as_i64().value_or(-1)));
  return out;
}
// Looks the cell up through the drafts laid over the mirror, so an unsent change is seen before
// the pulled text. A failed lookup is recorded as a test failure and then also gives nullopt, the
// same value as a cell without text.
std::optional<std::string> seen(ClientEngine& e, const model::Addr& a) {
  auto t = overlay_cell(EngineParts::drafts(e), EngineParts::mirror(e), a);
  EXPECT_TRUE(t) << t.error().to_string();
  return t ? t->text : std::nullopt;
}

// Before each test the server gets realm 4 with the text "vier" at u 1, v kA, and realm 5 with no
// cells. The tests follow realm 4 and mostly use realm 5 as the one that is not followed.
class Mirror : public EngineFx {
 protected:
  void SetUp() override {
    EngineFx::SetUp();
    local(req::RealmCreate{4, "four", ""});
    local(req::Put{model::Addr{4, 1, kA, model::Lane::NL}, "vier", std::nullopt});
    local(req::RealmCreate{5, "five", ""});
  }
};

TEST_F(Mirror, SubscriptionsAreKeptAndUnsubscribingEmptiesTheRealm) {
  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  EXPECT_EQ(key(ask(e, R"({"op":"subscribe","realm":4})")), "ok");
  // Subscribing again is no error and adds no second entry: the list below still holds 4 once.
  EXPECT_EQ(key(ask(e, R"({"op":"subscribe","realm":4})")), "ok");
  EXPECT_EQ(key(ask(e, R"({"op":"subscribe","realm":0})")), "INVALID.realm_min_1");
  EXPECT_EQ(key(ask(e, R"({"op":"subscribe"})")), "BAD_REQUEST.field_not_number");
  EXPECT_EQ(numbers(must(ask(e, R"({"op":"subscriptions"})")).get("realms")), (std::vector<uint64_t>{4}));
  // The pull takes on the system realms the server has.
  local(req::SnapshotInit{});
  local(req::ExportInit{});
  ASSERT_TRUE(e.pull());
  const std::vector<uint64_t> after = numbers(must(ask(e, R"({"op":"subscriptions"})")).get("realms"));
  EXPECT_EQ(after, (std::vector<uint64_t>{4, 44451, 44452}));
  const model::Addr cell{4, 1, kA, model::Lane::NL};
  // A missing cell turns into the empty text here, so it fails the comparison without an access to
  // an empty optional.
  EXPECT_EQ(seen(e, cell).value_or(""), "vier");

  // A realm whose subscription is gone already still loses its cells.
  ASSERT_TRUE(EngineParts::drafts(e).end_subscription(4));
  auto none = must(ask(e, R"({"op":"unsubscribe","realm":4})"));
  // "removed" tells whether a subscription was there to end. It is false here although the request
  // still clears cells, which the next check shows.
  EXPECT_EQ(*none.get("removed"), Val(false));
  // Reads the mirror itself and not seen(), so that a draft could not stand in for the pulled
  // text. The outer result is the lookup, the inner optional the text.
  auto text = EngineParts::mirror(e).get_text(cell);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->has_value());

  // No pull follows this subscription, so "removed" is true for a realm whose cells were never
  // fetched. Ending it leaves the two system realms in the list.
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":5})"));
  EXPECT_EQ(*must(ask(e, R"({"op":"unsubscribe","realm":5})")).get("removed"), Val(true));
  EXPECT_EQ(numbers(must(ask(e, R"({"op":"subscriptions"})")).get("realms")),
            (std::vector<uint64_t>{44451, 44452}));
  // close() is called on an rvalue, so the engine is given up here and must not be used
  // afterwards.
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Mirror, WatchReportsWhatChangedAndPullsWhatConcernsTheClient) {
  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":4})"));
  ASSERT_TRUE(e.pull());
  const uint64_t start = EngineParts::mirror(e).journal_head();
  // A reference into the engine, so each later check sees the value that the latest watch left
  // there.
  uint64_t& last_seq = EngineParts::last_seq(e);

  // Nothing happens.
  auto quiet = must(ask(e, R"({"op":"watch","timeout_ms":30})"));
  // The whole reply is compared as text, which also shows that a quiet watch sends no "relevant"
  // or "cells" member. The head it names is the mirror's own, as last_seq is still 0.
  EXPECT_EQ(json(&quiet), R"({"ok":true,"changed":false,"journal_head":)" + std::to_string(start) + "}");
  EXPECT_EQ(last_seq, 0u);

  // A realm this client does not follow: seen, not fetched, not reported again.
  const uint64_t in5 = write({5, 1, kA, model::Lane::NL}, "fünf");
  auto other = must(ask(e, R"({"op":"watch","timeout_ms":30})"));
  EXPECT_EQ(json(&other), R"({"ok":true,"changed":true,"relevant":false,"journal_head":)" + std::to_string(in5) +
                              R"(,"realm_list":false,"realms":[],"cells":[],"pulled":0})");
  EXPECT_EQ(last_seq, in5);
  // The two positions part here: last_seq moved on to in5 while the mirror stays at start, because
  // nothing was pulled. Watching from the mirror's head alone would report the change in realm 5
  // again and again.
  EXPECT_EQ(EngineParts::mirror(e).journal_head(), start);
  auto again = must(ask(e, R"({"op":"watch","timeout_ms":30})"));
  EXPECT_EQ(*again.get("changed"), Val(false));
  // The quiet reply now names in5 and not the mirror's older head.
  EXPECT_EQ(number(again, "journal_head"), in5);

  // One cell written twice is one cell; the mirror follows.
  const model::Addr cell{4, 1, kA, model::Lane::NL};
  write(cell, "eins");
  const uint64_t head = write(cell, "zwei");
  // "timeout_ms" null is the default wait, which ends at once on a change.
  auto twice = must(ask(e, R"({"op":"watch","timeout_ms":null})"));
  EXPECT_EQ(*twice.get("relevant"), Val(true));
  EXPECT_EQ(number(twice, "journal_head"), head);
  EXPECT_EQ(json(twice.get("realms")), "[4]");
  // The address is listed once for both writes, with kA spelled out as 100000000.
  EXPECT_EQ(json(twice.get("cells")), R"([{"realm":4,"u":1,"v":100000000,"lane":"NL"}])");
  // "pulled" does not count cells: it is at least 2 for the two writes although "cells" has one
  // entry.
  EXPECT_GE(number(twice, "pulled"), 2u);
  EXPECT_EQ(seen(e, cell).value_or(""), "zwei");

  // A new realm changes the list of realms: relevant, and pulled.
  local(req::RealmCreate{6, "six", ""});
  auto created = must(ask(e, R"({"op":"watch","timeout_ms":1000})"));
  EXPECT_EQ(*created.get("realm_list"), Val(true));
  EXPECT_EQ(*created.get("relevant"), Val(true));
  // Realm 6 is not followed, so it is missing from "realms". Only "realm_list" makes this change
  // relevant.
  EXPECT_EQ(json(created.get("realms")), "[]");
  EXPECT_GT(number(created, "pulled"), 0u);
  // After a relevant change the pull brings the mirror up to the head in the reply, unlike after
  // the change in realm 5.
  EXPECT_EQ(EngineParts::mirror(e).journal_head(), number(created, "journal_head"));

  // A number sent as text and a negative number get the same key, so a caller can't tell the two
  // apart by it.
  EXPECT_EQ(key(ask(e, R"({"op":"watch","timeout_ms":"5"})")), "BAD_REQUEST.field_not_number");
  EXPECT_EQ(key(ask(e, R"({"op":"watch","timeout_ms":-1})")), "BAD_REQUEST.field_not_number");
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Mirror, AWatchThatLosesTheServerDropsTheSessionAndTheNextLogsInAgain) {
  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":4})"));
  // Taken before the server goes away, to show below that the failed watch does not move it.
  const uint64_t before = EngineParts::last_seq(e);
  stop_server();
  auto lost = ask(e, R"({"op":"watch","timeout_ms":30})");
  ASSERT_FALSE(lost);
  const std::string code = lost.error().code();
  // Which layer notices the loss first is not fixed, so the codes for the socket, for TLS and for
  // a missing connection are all accepted.
  EXPECT_TRUE(code == "IO_ERROR" || code == "TLS_ERROR" || code == "NOT_CONNECTED") << lost.error().to_string();
  EXPECT_FALSE(e.connected());
  // Had the failed watch moved last_seq, changes made around the outage could be skipped by the
  // next one.
  EXPECT_EQ(EngineParts::last_seq(e), before);
  restart_server();
  write({4, 1, kA, model::Lane::NL}, "zurück");
  // No login is sent between the two watches: the request itself has to bring the session back
  // before it can wait.
  auto back = ask(e, R"({"op":"watch","timeout_ms":1000})");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(e.connected());
  EXPECT_EQ(*back->get("relevant"), Val(true));
  EXPECT_EQ(seen(e, {4, 1, kA, model::Lane::NL}).value_or(""), "zurück");
  ASSERT_TRUE(std::move(e).close());

  // Without any token the session step's error is the reply.
  ClientEngine fresh = open(make_profile("n", Mode::mirror));
  EXPECT_EQ(key(ask(fresh, R"({"op":"watch","timeout_ms":30})")), "NOT_CONNECTED.not_logged_in");
  ASSERT_TRUE(std::move(fresh).close());
}

TEST_F(Mirror, ClientOnlyNamesNameTheMirrorModeInRemoteAndSingleMode) {
  ClientEngine remote = logged_in(make_profile("r", Mode::remote));
  ClientEngine single = open(make_profile("s", Mode::single));
  for (std::string_view op : {"subscriptions", "subscribe", "unsubscribe", "watch", "local_realms",
                              "local_realm_keep", "local_realm_retry", "local_realm_accept"}) {
    // Each request carries a realm, also for operations that need none, so that a missing field
    // can't be the reason for the refusal.
    const std::string r = R"({"op":")" + std::string(op) + R"(","realm":4})";
    for (ClientEngine* e : {&remote, &single}) {
      auto reply = ask(*e, r);
      ASSERT_FALSE(reply) << op;
      EXPECT_EQ(error_test::key_of(reply.error()), "BAD_REQUEST.mirror_only") << op;
      EXPECT_EQ(error_test::param(reply.error(), "op"), op);
      // The refusal names the operation and the profile's mode, so both are checked for each pair
      // of engine and operation.
      EXPECT_EQ(error_test::param(reply.error(), "mode"), e == &remote ? "remote" : "single") << op;
    }
  }
  ASSERT_TRUE(std::move(remote).close());
  ASSERT_TRUE(std::move(single).close());
}

TEST_F(Mirror, TheLocalJournalReadsTheMirrorAndOtherwiseTheServerAnswers) {
  // More than a page of entries in a subscribed realm.
  {
    // The session works on the running server's shared state inside this process. The block ends
    // it before the client logs in.
    session::Session hosted = session::Session::hosted(running_->shared(), std::string(kAdmin));
    std::vector<store::ImportCell> cells;
    // 1005 cells are needed to get past the limit of 1000 entries that a case below expects. Their
    // v values are the multiples of kA from 1 to 1005 times.
    for (uint64_t k = 1; k <= 1005; ++k) cells.push_back({k * kA, model::Lane::NL, "t" + std::to_string(k)});
    local(req::UbahnCreate{4, "bulk", ""});
    auto imported = hosted.import_cells(4, 2, cells);
    ASSERT_TRUE(imported) << imported.error().to_string();
  }
  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":4})"));
  ASSERT_TRUE(e.pull());
  // Written after the pull, so the server's head is ahead of the mirror's. Without this difference
  // the checks on "journal_head" could not tell who answered.
  write({5, 1, kA, model::Lane::NL}, "only on the server");
  const uint64_t head = EngineParts::mirror(e).journal_head();
  ASSERT_GT(head, 1000u);

  struct Case {
    std::string request;
    size_t entries;
  };
  // The limit is brought into the range 1 to 1000: 0 gives one entry and 5000 gives 1000. "since"
  // is exclusive, so head - 2 leaves the two entries head - 1 and head, and a value at or past the
  // head gives an empty list and no error. For "local" the number 1 and the text "y" count as
  // true.
  const std::vector<Case> cases = {
      {R"({"op":"journal","local":true,"since":0,"limit":0})", 1},
      {R"({"op":"journal","local":1,"since":0,"limit":5000})", 1000},
      {R"({"op":"journal","local":"y","since":)" + std::to_string(head - 2) + R"(,"limit":10})", 2},
      {R"({"op":"journal","local":true,"since":)" + std::to_string(head) + R"(,"limit":10})", 0},
      {R"({"op":"journal","local":true,"since":)" + std::to_string(head + 50) + R"(,"limit":10})", 0},
  };
  for (const Case& c : cases) {
    auto r = must(ask(e, c.request), c.request);
    const Val* entries = r.get("entries");
    ASSERT_TRUE(entries != nullptr && entries->if_list() != nullptr) << c.request;
    EXPECT_EQ(entries->if_list()->size(), c.entries) << c.request;
    EXPECT_EQ(number(r, "journal_head"), head) << c.request;
  }
  auto first = must(ask(e, R"({"op":"journal","local":true,"since":0,"limit":1})"));
  const Val& entry = first.get("entries")->if_list()->front();
  std::vector<std::string> keys;
  for (const auto& kv : *entry.if_dict()) keys.push_back(kv.first);
  // The keys are compared in the order the reply holds them, so moving a member fails here as well
  // as dropping one.
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "op", "realm", "u", "v", "lane", "user", "ts_ms", "name"}));
  // Neither "since" nor "limit" has a default when the mirror's journal is read.
  EXPECT_EQ(key(ask(e, R"({"op":"journal","local":true,"limit":1})")), "BAD_REQUEST.field_not_number");
  EXPECT_EQ(key(ask(e, R"({"op":"journal","local":true,"since":0})")), "BAD_REQUEST.field_not_number");

  // Without a true "local" the server answers with its own head.
  auto status = writer().status();
  ASSERT_TRUE(status);
  ASSERT_GT(status->second, head);
  // A missing "local", 0 and false all go to the server, whose head is status->second.
  for (std::string_view r : {R"({"op":"journal","since":0,"limit":1})",
                             R"({"op":"journal","local":0,"since":0,"limit":1})",
                             R"({"op":"journal","local":false,"since":0,"limit":1})"}) {
    EXPECT_EQ(number(must(ask(e, r), r), "journal_head"), status->second) << r;
  }
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Mirror, DiffAsksTheServerAndFallsBackOnTheMirror) {
  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":4})"));
  // The two writes come before the pull so that the mirror has enough rows for the order check
  // once the server is gone.
  write({4, 1, 2 * kA, model::Lane::NL}, "zwei");
  write({4, 1, 3 * kA, model::Lane::NL}, "drei");
  ASSERT_TRUE(e.pull());

  auto online = must(ask(e, R"({"op":"diff"})"));
  EXPECT_EQ(*online.get("offline"), Val(false));
  EXPECT_TRUE(online.get("rows") != nullptr);

  EXPECT_EQ(key(ask(e, R"({"op":"diff","realms":5})")), "BAD_REQUEST.field_not_list");
  EXPECT_EQ(key(ask(e, R"({"op":"diff","exclude_self":true,"only_self":true})")), "INVALID.diff_self_both");
  EXPECT_EQ(key(ask(e, R"({"op":"diff","since":"x"})")), "BAD_REQUEST.field_not_number");

  // From here on the same operation must be answered from the mirror, with "offline" true and the
  // mirror's head.
  stop_server();
  auto offline = must(ask(e, R"({"op":"diff","realms":[4]})"));
  EXPECT_EQ(*offline.get("offline"), Val(true));
  EXPECT_EQ(number(offline, "journal_head"), EngineParts::mirror(e).journal_head());
  const auto* rows = offline.get("rows")->if_list();
  ASSERT_TRUE(rows != nullptr);
  ASSERT_GE(rows->size(), 2u);
  // Neighbours are compared, starting at the second row: the newest change comes first and no two
  // rows share a last_seq.
  for (size_t i = 1; i < rows->size(); ++i) {
    EXPECT_GT(number((*rows)[i - 1], "last_seq"), number((*rows)[i], "last_seq")) << json(&offline);
  }
  // The profile's user stands for "self".
  auto others = must(ask(e, R"({"op":"diff","exclude_self":true})"));
  // Nothing is left because the cells written above count as this user's own.
  EXPECT_EQ(json(others.get("rows")), "[]");
  // The fields are checked offline too, with the same key as online.
  EXPECT_EQ(key(ask(e, R"({"op":"diff","realms":5})")), "BAD_REQUEST.field_not_list");
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Mirror, AppendJoinsWithTheTextThisClientSees) {
  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":4})"));
  ASSERT_TRUE(e.pull());
  // An empty cell of the followed realm.
  struct Case {
    std::string request;
    std::string state;
    std::string text;
  };
  // An unfinished object that ends in a comma. Each case adds its "text" and perhaps "sep", and
  // the closing brace.
  const std::string at9 = R"({"op":"append","realm":4,"u":1,"v":300000000,"lane":"NL",)";
  // The cases run in order on the same cells, so each expected text contains the ones before it.
  // The first append to an empty cell adds no separator. A missing or null "sep" means a blank
  // line between the parts, while an empty one joins them directly, as "c" and "d" become "cd".
  const std::vector<Case> cases = {
      {at9 + R"("text":"a"})", "local", "a"},
      {at9 + R"("text":"b"})", "local", "a\n\nb"},
      {at9 + R"("text":"c","sep":" "})", "local", "a\n\nb c"},
      {at9 + R"("text":"d","sep":""})", "local", "a\n\nb cd"},
      {at9 + R"("text":"e","sep":null})", "local", "a\n\nb cd\n\ne"},
      // Onto the mirror's text, then onto the change made from it.
      {R"({"op":"append","realm":4,"u":1,"v":100000000,"lane":" nl ","text":"x"})", "local", "vier\n\nx"},
      {R"({"op":"append","realm":4,"u":1,"v":100000000,"lane":"NL","text":"y","sep":"-"})", "local",
       "vier\n\nx-y"},
  };
  for (const Case& c : cases) {
    auto r = must(ask(e, c.request), c.request);
    EXPECT_EQ(json(r.get("state")), "\"" + c.state + "\"") << c.request;
    // Qualified because plain req is the alias for protocol::req here. The address is read from
    // the request itself, so the lane " nl " has to lead to the same cell as "NL".
    const Val rq = ops_fx::req(c.request);
    auto addr = protocol::get_addr(rq);
    ASSERT_TRUE(addr);
    // The marker keeps a cell without text apart from one whose text is empty.
    EXPECT_EQ(seen(e, *addr).value_or("<none>"), c.text) << c.request;
  }
  // Appending nothing to an empty cell leaves it as it was.
  EXPECT_EQ(json(must(ask(e, R"({"op":"append","realm":4,"u":1,"v":400000000,"lane":"NL","text":""})")).get("state")),
            R"("unchanged")");

  // Realm 9 with a bad field or address gives the error for that field and not NOT_FOUND.realm, so
  // the request's own values are checked before the realm is looked up.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"op":"append","realm":5,"u":1,"v":100000000,"lane":"NL","text":"x"})", "NOT_SUBSCRIBED.realm"},
      // Realm 9 exists nowhere: a change there could never be sent.
      {R"({"op":"append","realm":9,"u":1,"v":100000000,"lane":"NL","text":"x"})", "NOT_FOUND.realm"},
      {R"({"op":"append","realm":9,"u":1,"v":100000000,"lane":"NL"})", "BAD_REQUEST.field_not_text"},
      {R"({"op":"append","realm":9,"u":1,"v":100000000,"lane":"NL","text":"x","sep":5})",
       "BAD_REQUEST.field_not_text"},
      {R"({"op":"append","realm":9,"u":0,"v":100000000,"lane":"NL","text":"x"})", "INVALID.addr_min_1"},
      {R"({"op":"append","realm":9,"u":1,"v":100000000,"lane":"XL","text":"x"})", "INVALID.lane"},
      {R"({"op":"append","realm":9,"u":1,"lane":"NL","text":"x"})", "BAD_REQUEST.field_not_number"},
  };
  for (const auto& [request, want] : refusals) EXPECT_EQ(key(ask(e, request)), want) << request;
  // Realm 5 is on the server but not followed; the mirror learnt of it in the pull.
  // The refusals left the appended cell as it was.
  EXPECT_EQ(seen(e, {4, 1, 3 * kA, model::Lane::NL}).value_or(""), "a\n\nb cd\n\ne");
  ASSERT_TRUE(std::move(e).close());
}

// Opens a mirror profile whose server address is a loopback port where the fixture starts nothing,
// so each step has to work from local state.
class OfflineRealms : public ::testing::Test {
 protected:
  ClientEngine open() {
    const fs::path dir = tmp_ / "m";
    Profile p;
    p.mode = Mode::mirror;
    p.server = "127.0.0.1:1";
    p.user = "ada";
    p.instance = "inst";
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(profile_init(dir, p));
    auto e = ClientEngine::open(dir);
    EXPECT_TRUE(e) << e.error().to_string();
    return std::move(*e);
  }
  orvtest::TempDir tmp_;
};

TEST_F(OfflineRealms, KeepRetryAndAcceptSettleTheRealmsMadeOffline) {
  ClientEngine e = open();
  drafts::Drafts& d = EngineParts::drafts(e);
  ASSERT_TRUE(d.create_local_realm(20, "zwanzig", {}));
  ASSERT_TRUE(d.create_local_realm(21, "einundzwanzig", {}));
  ASSERT_TRUE(d.create_local_realm(22, "zweiundzwanzig", {}));
  // Creating a local realm also subscribes to it, so no subscribe request is needed before its
  // cells are used.
  EXPECT_EQ(json(must(ask(e, R"({"op":"subscriptions"})")).get("realms")), "[20,21,22]");

  auto listed = must(ask(e, R"({"op":"local_realms"})"));
  // Points into listed, which therefore has to stay alive as a named value.
  const auto* all = listed.get("local_realms")->if_list();
  ASSERT_TRUE(all != nullptr);
  ASSERT_EQ(all->size(), 3u);
  std::vector<std::string> keys;
  for (const auto& kv : *(*all)[0].if_dict()) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"realm", "name", "state", "started", "created_ms", "suggest_realm",
                                            "suggest_name", "message"}));
  EXPECT_EQ(json((*all)[0].get("state")), R"("pending")");
  EXPECT_EQ(json((*all)[0].get("message")), "null");

  auto kept = must(ask(e, R"({"op":"local_realm_keep","realm":20})"));
  EXPECT_EQ(json(kept.get("local_realm")->get("state")), R"("local_only")");

  // A stored message is cleared by a retry.
  auto r21 = d.local_realm(21);
  ASSERT_TRUE(r21 && *r21);
  // With no server to refuse the realm, its answer is written into the record by hand: a proposal
  // with a message and the suggestion 31, "neu".
  drafts::LocalRealm failed = (*r21)->clone();
  failed.state = drafts::LocalState::proposal;
  failed.message = "server said no";
  failed.suggest_realm = 31;
  failed.suggest_name = "neu";
  ASSERT_TRUE(d.save_realm(failed));
  auto shown = must(ask(e, R"({"op":"local_realms"})"));
  const Val& with_message = (*shown.get("local_realms")->if_list())[1];
  // The record keeps plain text, while the reply wraps it in an error object with the key INVALID.
  EXPECT_EQ(json(with_message.get("message")->get("key")), R"("INVALID")");
  EXPECT_EQ(json(with_message.get("message")->get("message")), R"("server said no")");
  auto retried = must(ask(e, R"({"op":"local_realm_retry","realm":21})"));
  EXPECT_EQ(json(retried.get("local_realm")->get("state")), R"("pending")");
  EXPECT_EQ(json(retried.get("local_realm")->get("message")), "null");

  // Accept takes the suggestion; the realm's drafts and subscription move.
  failed.state = drafts::LocalState::proposal;
  failed.message.clear();
  ASSERT_TRUE(d.save_realm(failed));
  // Gives realm 21 a draft before the accept, so that there is something to move to 31.
  ASSERT_TRUE(ask(e, R"({"op":"append","realm":21,"u":1,"v":100000000,"lane":"NL","text":"inhalt"})"));
  auto accepted = must(ask(e, R"({"op":"local_realm_accept","realm":21})"));
  const Val* moved = accepted.get("local_realm");
  EXPECT_EQ(number(*moved, "realm"), 31u);
  EXPECT_EQ(json(moved->get("name")), R"("neu")");
  EXPECT_EQ(json(moved->get("state")), R"("pending")");
  // 0 stands for no suggestion: it is used up once it has been taken.
  EXPECT_EQ(number(*moved, "suggest_realm"), 0u);
  EXPECT_EQ(seen(e, {31, 1, kA, model::Lane::NL}).value_or(""), "inhalt");
  EXPECT_FALSE(seen(e, {21, 1, kA, model::Lane::NL}).has_value());
  EXPECT_EQ(json(must(ask(e, R"({"op":"subscriptions"})")).get("realms")), "[20,22,31]");

  // Without a suggestion the present number and name stay; given ones win.
  auto same = must(ask(e, R"({"op":"local_realm_accept","realm":22})"));
  EXPECT_EQ(number(*same.get("local_realm"), "realm"), 22u);
  EXPECT_EQ(json(same.get("local_realm")->get("name")), R"("zweiundzwanzig")");
  auto given = must(ask(e, R"({"op":"local_realm_accept","realm":22,"new_realm":40,"new_name":"vierzig"})"));
  EXPECT_EQ(number(*given.get("local_realm"), "realm"), 40u);
  EXPECT_EQ(json(given.get("local_realm")->get("name")), R"("vierzig")");
  // 31 is in use since realm 21 moved there, and a clash with another local realm is found without
  // a server.
  EXPECT_EQ(key(ask(e, R"({"op":"local_realm_accept","realm":40,"new_realm":31})")), "REALM_TAKEN.number_local");

  // A realm whose transfer began keeps its number and name.
  auto r40 = d.local_realm(40);
  ASSERT_TRUE(r40 && *r40);
  drafts::LocalRealm begun = (*r40)->clone();
  begun.started = true;
  ASSERT_TRUE(d.save_realm(begun));
  // For realm 22 an accept with no new values went through. Once "started" is set even that is
  // refused, not only a real change of number or name.
  EXPECT_EQ(key(ask(e, R"({"op":"local_realm_accept","realm":40})")), "INVALID.local_realm_transferring");
  EXPECT_EQ(key(ask(e, R"({"op":"local_realm_accept","realm":40,"new_name":"anders"})")),
            "INVALID.local_realm_transferring");

  for (std::string_view op : {"local_realm_keep", "local_realm_retry", "local_realm_accept"}) {
    auto r = ask(e, R"({"op":")" + std::string(op) + R"(","realm":99})");
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(error_test::key_of(r.error()), "NOT_FOUND.local_realm") << op;
    // Error parameters are text, so the number 99 comes back as "99".
    EXPECT_EQ(error_test::param(r.error(), "realm"), "99") << op;
    EXPECT_EQ(key(ask(e, R"({"op":")" + std::string(op) + R"("})")), "BAD_REQUEST.field_not_number") << op;
  }
  ASSERT_TRUE(std::move(e).close());
}

}  // namespace
}  // namespace orvalin::headless
