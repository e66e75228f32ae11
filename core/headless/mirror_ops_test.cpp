/*
 * Drives headless client engines with JSON request lines against a server running in the test
 * process, mostly in mirror mode. A fixture test makes a profile, prepares its drafts database
 * while no engine has it open, then opens an engine and compares its replies with what the server
 * holds. Stopping the server and starting it again on the same directory and address moves a test
 * between offline and online work. The last test runs the client loop in a child process and kills
 * it repeatedly to check that answered saves survive.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/headless/client_engine.h"
#include "core/headless/client_ops_testutil.h"
#include "core/headless/profile_testutil.h"
#include "core/headless/lines.h"
#include "core/headless/loop.h"
#include "core/headless/mirror_reads.h"
#include "core/serve/server_testutil.h"
#include "testing/self_child.h"
#include "testing/testing.h"

namespace orvalin::headless {
namespace {

namespace fs = std::filesystem;
using model::Addr;
using model::Lane;
using orvdb::val::Val;
using server::testutil::ServerFixture;

// The distance between two anchors: anchor 3 stands at 300000000 and its next version at
// 300000001. A v below 100000000 lies before the first anchor.
constexpr uint64_t A = 100'000'000;

using ops_fx::ask;
// The reply as JSON, or the error's key.
std::string show(const Result<Val>& r) {
  if (!r) return error_test::key_of(r.error());
  return r->to_json_unsorted().value_or("?");
}
std::string show(ClientEngine& e, std::string_view json) { return show(ask(e, json)); }
// A failed request is recorded and a null value returned, because a fatal gtest assertion cannot
// be used in a function that returns a value.
Val must(ClientEngine& e, std::string_view json) {
  auto r = ask(e, json);
  EXPECT_TRUE(r) << json << ": " << r.error().to_string();
  return r ? *r : Val();
}
// A missing field and one that as_i64 gives no value for both become 18446744073709551615, so a
// comparison with an expected number fails instead of matching by chance.
uint64_t u64(const Val& v, std::string_view key) {
  const Val* f = v.get(key);
  return f != nullptr ? static_cast<uint64_t>(f->as_i64().value_or(-1)) : ~uint64_t{0};
}
// A lane listing as "v:state[:text]"; the text of cells below the first
// anchor (heads) is left out.
std::string cells(const Val& reply) {
  // A conflicting cell at 200000000 with the text "mine" reads "200000000:conflict:mine", a head
  // at 2 just "2:synced". A reply without a cell list gives "?", which differs from the empty
  // string of an empty list.
  std::string out;
  const Val* list = reply.get("cells");
  if (list == nullptr || list->if_list() == nullptr) return "?";
  for (const Val& c : *list->if_list()) {
    const uint64_t v = u64(c, "v");
    out += (out.empty() ? "" : " ") + std::to_string(v) + ":" + *c.get("state")->if_str();
    if (v >= A) out += ":" + *c.get("text")->if_str();
  }
  return out;
}
// Gives the fields without braces, so a caller can put "op" before them and "text" or "keep" after
// them.
std::string cell_json(uint64_t realm, uint64_t u, uint64_t v, std::string_view lane) {
  return R"("realm":)" + std::to_string(realm) + R"(,"u":)" + std::to_string(u) + R"(,"v":)" + std::to_string(v) +
         R"(,"lane":")" + std::string(lane) + "\"";
}

// A server with realms 4 "vier" and 5 "fuenf" and the snapshot realm, a
// mirror profile beside it that follows realm 4, and a second writer.
class MirrorFx : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    start();
    // Headless use is switched on twice, in the server's settings and for the account, before a
    // client tries to log in.
    local(server::testutil::settings([](auto& s) { s.headless_enabled = true; }));
    local(server::testutil::update(std::string(server::testutil::kAdmin), [](auto& u) {
      u.headless = true;
      u.max_sessions = 20;
    }));
    using namespace protocol::req;
    local(RealmCreate{.realm = 4, .name = "vier", .long_ = ""});
    local(RealmCreate{.realm = 5, .name = "fuenf", .long_ = ""});
    // Realm 44451 used below is the snapshot realm; like realms 4 and 5 it is set up before cells
    // are put into it.
    local(SnapshotInit{});
    put(Addr{4, 1, A, Lane::NL}, "alpha");
    put(Addr{4, 1, A, Lane::NR}, "alpha right\nmore");
    put(Addr{4, 1, 2 * A, Lane::NL}, "beta");
    put(Addr{4, 1, 3 * A, Lane::NL}, "gamma");
    put(Addr{4, 1, 3 * A, Lane::NR}, "gamma right");
    put(Addr{5, 1, A, Lane::NL}, "five");
    put(Addr{44451, 1, A, Lane::NR}, "side");
    // Kept while the server runs, since start_again needs the same address: the profiles made
    // earlier point to it.
    at_ = addr();
  }
  void put(const Addr& a, std::string text) { local(protocol::req::Put{a, std::move(text), std::nullopt}); }
  // Reads from the server itself, past the clients and their mirrors. An error and a missing text
  // both give nullopt, which equals no expected text.
  std::optional<std::string> server_text(const Addr& a) {
    auto r = shared().execute(ops::Ctx::local(server::testutil::kAdmin), protocol::req::Get{a});
    if (!r) return std::nullopt;
    const Val* t = r->get("text");
    return t != nullptr && t->is_str() ? std::optional<std::string>(*t->if_str()) : std::nullopt;
  }
  void stop_server() { running_.reset(); }
  // A fatal assertion leaves just this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop their own test as well.
  void start_again() {
    auto back = server::Running::start(dir_, at_, limits());
    ASSERT_TRUE(back) << back.error().to_string();
    running_.emplace(std::move(*back));
  }

  fs::path make_profile(const std::string& name, Mode mode) { return testutil::make_profile_at(tmp_ / name, mode, addr()); }
  ClientEngine open(const fs::path& dir) { return testutil::open_engine(dir); }
  std::string login() {
    return R"({"op":"login","trust":"first","password":")" + std::string(server::testutil::kAdminPassword) + "\"}";
  }
  // The drafts database of a closed profile.
  template <class F>
  void with_drafts(const fs::path& dir, F&& f) {
    // The assertions return from this helper or from the passed function, not from the test: a
    // failure is recorded and the caller runs on.
    auto d = drafts::Drafts::open(dir);
    ASSERT_TRUE(d) << d.error().to_string();
    f(*d);
    ASSERT_TRUE(std::move(*d).close());
  }
  // A mirror profile following realm 4, pulled once, logged in, closed.
  fs::path synced_mirror(const std::string& name = "m") {
    const fs::path dir = make_profile(name, Mode::mirror);
    // The subscription is stored before the engine first opens, so the first sync already brings
    // realm 4.
    with_drafts(dir, [](drafts::Drafts& d) { ASSERT_TRUE(d.subscribe(4)); });
    ClientEngine e = open(dir);
    // The first 10 characters are exactly {"ok":true, so the check holds whatever fields the reply
    // adds.
    EXPECT_EQ(show(e, login()).substr(0, 10), R"({"ok":true)");
    auto s = ask(e, R"({"op":"sync"})");
    EXPECT_TRUE(s) << s.error().to_string();
    EXPECT_TRUE(std::move(e).close());
    return dir;
  }
  std::string at_;
};

TEST(LocalRealmObject, TheStoredMessageBecomesAnErrorObjectOrNull) {
  drafts::LocalRealm r;
  r.realm = 18446744073709551615ull;  // above the signed range: a big integer
  r.name = "offen";
  r.state = drafts::LocalState::proposal;
  r.started = true;
  r.created_ms = 1700000000000;
  r.suggest_realm = 12;
  r.suggest_name = "offen-2";
  // A realm without a stored message gets an explicit null, not a missing field.
  EXPECT_EQ(local_realm_val(r).to_json_unsorted().value_or("?"),
            R"({"realm":18446744073709551615,"name":"offen","state":"proposal","started":true,)"
            R"("created_ms":1700000000000,"suggest_realm":12,"suggest_name":"offen-2","message":null})");
  // Text that is not a stored error is wrapped: it becomes the message, with INVALID as code and
  // key and no parameters.
  r.message = "the server went away";
  EXPECT_EQ(local_realm_val(r).get("message")->to_json_unsorted().value_or("?"),
            R"({"code":"INVALID","key":"INVALID","params":{},"message":"the server went away"})");
  const error::ErrorInfo stored = error::ErrorInfo::of("NAME_TAKEN.local_pending", {{"name", "x"}, {"realm", "3"}});
  // A message holding an error's own JSON is read back into that error object, not wrapped a
  // second time.
  r.message = stored.to_json();
  EXPECT_EQ(*local_realm_val(r).get("message"), stored.to_val());
}

TEST_F(MirrorFx, OverlayReadsLayPendingChangesOverTheMirror) {
  const fs::path dir = synced_mirror();
  with_drafts(dir, [](drafts::Drafts& d) {
    ASSERT_TRUE(d.save(Addr{4, 1, A, Lane::NL}, "", std::string("alpha")));  // pending deletion
    ASSERT_TRUE(d.save(Addr{4, 1, 2 * A, Lane::NL}, "mine\nsecond", std::string("beta")));
    // No sync runs here, so the conflict is made by hand: the stored draft is copied, marked and
    // written back under the key of its own row.
    auto row = d.row_of(Addr{4, 1, 2 * A, Lane::NL});
    ASSERT_TRUE(row && *row);
    auto c = d.get(Addr{4, 1, 2 * A, Lane::NL});
    ASSERT_TRUE(c && *c);
    drafts::Draft conflicted = **c;
    conflicted.conflict = true;
    conflicted.error = error::ErrorInfo::of("CONFLICT.cell_changed", {{"addr", "R4 u1 v200000000 NL"}}).to_json();
    ASSERT_TRUE(d.write((*row)->first, conflicted));
    ASSERT_TRUE(d.save(Addr{4, 1, 5 * A, Lane::NL}, "fresh", std::nullopt));  // a v the mirror lacks
    ASSERT_TRUE(d.save(Addr{4, 10, 5 * A, Lane::NL}, "u-Bahn 10", std::nullopt));  // keys "4/10/..." beside "4/1/..."
    ASSERT_TRUE(d.save(Addr{44446, 1, A, Lane::NL}, "meta", std::nullopt));
    // Creating the realm also stores a draft for its head cell, which the lists and counts below
    // include.
    ASSERT_TRUE(d.create_local_realm(900, "offen", {}));
    ASSERT_TRUE(d.save(Addr{900, 1, A, Lane::NL}, "draussen", std::nullopt));
  });
  ClientEngine e = open(dir);  // not logged in: nothing here needs the server
  struct Case {
    std::string request, reply;
  };
  // A cell found neither among the drafts nor in the mirror is no error: 9 * A in realm 4 and a
  // cell of the unknown realm 77 both read as null and "synced". The pending deletion at A is null
  // as well, but "local".
  const std::vector<Case> gets = {
      {cell_json(4, 1, A, "NL"), R"({"ok":true,"text":null,"state":"local"})"},
      {cell_json(4, 1, A, "NR"), R"({"ok":true,"text":"alpha right\nmore","state":"synced"})"},
      {cell_json(4, 1, 2 * A, "NL"), R"({"ok":true,"text":"mine\nsecond","state":"conflict"})"},
      {cell_json(4, 1, 3 * A, "NL"), R"({"ok":true,"text":"gamma","state":"synced"})"},
      {cell_json(4, 1, 5 * A, "NL"), R"({"ok":true,"text":"fresh","state":"local"})"},
      {cell_json(4, 1, 9 * A, "NL"), R"({"ok":true,"text":null,"state":"synced"})"},
      {cell_json(44446, 1, A, "NL"), R"({"ok":true,"text":"meta","state":"local"})"},
      // A mirror cell of a system realm is never shown: the store id.
      {cell_json(44446, 4, 1, "NL"), R"({"ok":true,"text":null,"state":"synced"})"},
      {cell_json(900, 1, A, "NL"), R"({"ok":true,"text":"draussen","state":"local"})"},
      {cell_json(77, 1, A, "NL"), R"({"ok":true,"text":null,"state":"synced"})"},
      {cell_json(44451, 1, A, "NR"), R"({"ok":true,"text":"side","state":"synced"})"},
      // The subscription check: realm 5 is mirrored but not followed.
      {cell_json(5, 1, A, "NL"), "NOT_SUBSCRIBED.realm"},
      {cell_json(4, 1, 0, "NL"), "INVALID.addr_min_1"},
      {cell_json(4, 1, A, "XX"), "INVALID.lane"},
  };
  for (const Case& c : gets) EXPECT_EQ(show(e, R"({"op":"get",)" + c.request + "}"), c.reply) << c.request;
  auto refused = ask(e, R"({"op":"list","realm":5,"u":1,"lane":"NL"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_test::param(refused.error(), "realm"), "5");

  // The cell at A is missing from the first list because its deletion is pending, although get
  // still answers for it. Realm 900 starts with 2:local, the head draft made along with the realm.
  const std::vector<Case> lists = {
      {R"("realm":4,"u":1,"lane":"NL")",
       "2:synced 200000000:conflict:mine\nsecond 300000000:synced:gamma 500000000:local:fresh"},
      {R"("realm":4,"u":1,"lane":"NR")", "100000000:synced:alpha right\nmore 300000000:synced:gamma right"},
      {R"("realm":44446,"u":1,"lane":"NL")", "100000000:local:meta"},
      {R"("realm":44446,"u":4,"lane":"NL")", ""},
      {R"("realm":900,"u":1,"lane":"NL")", "2:local 100000000:local:draussen"},
      {R"("realm":77,"u":1,"lane":"NL")", ""},
      {R"("realm":4,"u":10,"lane":"NL")", "500000000:local:u-Bahn 10"},
  };
  for (const Case& c : lists) {
    auto r = ask(e, R"({"op":"list",)" + c.request + "}");
    ASSERT_TRUE(r) << c.request << ": " << r.error().to_string();
    EXPECT_EQ(cells(*r), c.reply) << c.request;
  }
  EXPECT_EQ(show(e, R"({"op":"list","realm":4,"u":1,"lane":"XL"})"), "INVALID.lane");
  // The request has no "u"; a missing number is reported like one of the wrong type.
  EXPECT_EQ(show(e, R"({"op":"list","realm":4,"lane":"NL"})"), "BAD_REQUEST.field_not_number");

  // The overview merges both lanes; the head cell at v 2 is part of it.
  auto overview = ask(e, R"({"op":"anchors","realm":4,"u":1})");
  ASSERT_TRUE(overview) << overview.error().to_string();
  const orvdb::val::List& rows = *overview->get("anchors")->if_list();
  // The rows stand at 2, A, 2 * A, 3 * A and 5 * A. A keeps its row although its left text is
  // deleted, since the right lane still has one.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(u64(rows[0], "v"), 2u);
  EXPECT_EQ(*rows[0].get("local"), Val(false));
  EXPECT_EQ(rows[1].to_json_unsorted().value_or("?"), R"({"v":100000000,"nl":null,"nr":"alpha right","local":true})");
  // The overview shows a text's first line: "mine\nsecond" gives "mine", as "alpha right\nmore"
  // gives "alpha right" above.
  EXPECT_EQ(rows[2].to_json_unsorted().value_or("?"), R"({"v":200000000,"nl":"mine","nr":null,"local":true})");
  // Neither lane has a pending change at 3 * A, so the row is not local; one changed lane is
  // enough to make it so.
  EXPECT_EQ(rows[3].to_json_unsorted().value_or("?"), R"({"v":300000000,"nl":"gamma","nr":"gamma right","local":false})");
  EXPECT_EQ(rows[4].to_json_unsorted().value_or("?"), R"({"v":500000000,"nl":"fresh","nr":null,"local":true})");
  EXPECT_EQ(show(e, R"({"op":"anchors","realm":44446,"u":4})"), R"({"ok":true,"anchors":[]})");
  EXPECT_EQ(show(e, R"({"op":"anchors","realm":5,"u":1})"), "NOT_SUBSCRIBED.realm");

  // The engine's own reads agree with the replies.
  auto lane = e.anchors(4, 1, Lane::NL);
  ASSERT_TRUE(lane);
  // The same four cells as in the list above, at 2, 2 * A, 3 * A and 5 * A; the deleted one does
  // not count.
  EXPECT_EQ(lane->size(), 4u);
  auto cell = e.cell_text(Addr{4, 1, 2 * A, Lane::NL});
  ASSERT_TRUE(cell);
  EXPECT_EQ(*cell, (CellRead{"mine\nsecond", EntryState::conflict}));

  // changes: in the order first saved, with state and stored error.
  auto changes = ask(e, R"({"op":"changes"})");
  ASSERT_TRUE(changes) << changes.error().to_string();
  const orvdb::val::List& ch = *changes->get("changes")->if_list();
  // Four drafts in realm 4, one in 44446, and the head and one cell in 900 make seven.
  ASSERT_EQ(ch.size(), 7u);  // the offline realm's head draft included
  EXPECT_EQ(*ch[0].get("state"), Val("local"));
  EXPECT_EQ(*ch[0].get("error"), Val());
  // Writing the conflict back under its old key kept the change in second place.
  EXPECT_EQ(*ch[1].get("state"), Val("conflict"));
  EXPECT_EQ(*ch[1].get("error")->get("key"), Val("CONFLICT.cell_changed"));
  EXPECT_EQ(u64(ch[1], "v"), 2 * A);
  EXPECT_EQ(*ch[1].get("lane"), Val("NL"));
  EXPECT_GT(u64(ch[1], "updated_ms"), 0u);

  // realms and status with "local" work without the server.
  auto realms = ask(e, R"({"op":"realms","local":"yes"})");
  ASSERT_TRUE(realms) << realms.error().to_string();
  const std::string rj = realms->to_json_unsorted().value_or("?");
  // The rows are searched for one by one, so their order is not pinned. A server realm carries
  // "subscribed", an offline one its "state".
  EXPECT_NE(rj.find(R"({"realm":4,"name":"vier","where":"server","subscribed":true})"), std::string::npos) << rj;
  EXPECT_NE(rj.find(R"({"realm":5,"name":"fuenf","where":"server","subscribed":false})"), std::string::npos) << rj;
  EXPECT_NE(rj.find(R"({"realm":900,"name":"offen","where":"local","state":"pending"})"), std::string::npos) << rj;
  auto status = ask(e, R"({"op":"status","local":true})");
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_EQ(u64(*status, "changes"), 7u);
  EXPECT_GT(u64(*status, "journal_head"), 0u);
  EXPECT_TRUE(status->get("store_id")->is_str());
  EXPECT_TRUE(status->get("origin") != nullptr);
  ASSERT_TRUE(std::move(e).close());

  // The snapshot realm passes only while it is followed.
  with_drafts(dir, [](drafts::Drafts& d) { ASSERT_TRUE(d.end_subscription(44451)); });
  ClientEngine again = open(dir);
  // Passing this check does not mean the realm exists: 77 is let through here, while a save to it
  // ends in NOT_FOUND.realm in the next test.
  for (uint64_t realm : {uint64_t{4}, uint64_t{77}, uint64_t{900}, uint64_t{44446}}) {
    EXPECT_TRUE(again.require_subscribed(realm)) << realm;
  }
  // Realm 44451 could be read above; ending its subscription is enough to refuse it, although
  // nothing was removed from the mirror by hand.
  for (uint64_t realm : {uint64_t{5}, uint64_t{44451}}) {
    auto r = again.require_subscribed(realm);
    ASSERT_FALSE(r) << realm;
    EXPECT_EQ(error_test::key_of(r.error()), "NOT_SUBSCRIBED.realm");
    EXPECT_EQ(error_test::param(r.error(), "realm"), std::to_string(realm));
  }
  ASSERT_TRUE(std::move(again).close());
}

TEST_F(MirrorFx, SaveTakesItsBaseByTheRulesAndSaysWhatItDid) {
  const fs::path dir = synced_mirror();
  with_drafts(dir, [](drafts::Drafts& d) { ASSERT_TRUE(d.create_local_realm(900, "offen", {})); });
  ClientEngine e = open(dir);
  // The text is pasted into the JSON as it is, so this helper suits texts without quotes,
  // backslashes or line feeds.
  auto save = [&](const std::string& cell, std::string_view text) {
    return show(e, R"({"op":"save",)" + cell + R"(,"text":")" + std::string(text) + "\"}");
  };
  const std::string kLocal = R"({"ok":true,"state":"local"})", kSame = R"({"ok":true,"state":"unchanged"})";
  // Each cell: a new text is a pending change; the text its base is (none
  // counts as empty) brings it back to no change at all.
  struct Case {
    std::string cell, base;
  };
  const std::vector<Case> cases = {
      {cell_json(4, 1, A, "NL"), "alpha"},           // a followed realm: the mirror's text
      {cell_json(4, 1, 7 * A, "NL"), ""},            // an empty cell there
      {cell_json(44451, 1, A, "NR"), "side"},        // the snapshot realm: the mirror's text
      {cell_json(44450, 1, A, "NL"), ""},            // another system realm: none
      {cell_json(900, 1, 3 * A, "NL"), ""},          // a realm created offline
  };
  auto pending = [&] {
    auto ch = ask(e, R"({"op":"changes"})");
    // 99 stands for a failed request and cannot be mistaken for the expected count of 1.
    return ch ? ch->get("changes")->if_list()->size() : size_t{99};
  };
  // Each case ends where it began, so the count of 1 in the next case also shows that the last one
  // left nothing behind.
  for (const Case& c : cases) {
    EXPECT_EQ(save(c.cell, c.base), kSame) << c.cell;  // nothing stored
    EXPECT_EQ(pending(), 1u) << c.cell;              // the offline realm's head only
    EXPECT_EQ(save(c.cell, "edited"), kLocal) << c.cell;
    // A second edit keeps the first base: two lines on, the original text still counts as
    // unchanged, not the text "edited".
    EXPECT_EQ(save(c.cell, "edited again"), kLocal) << c.cell;
    EXPECT_EQ(save(c.cell, c.base), kSame) << c.cell;  // back to the base: the change goes
    EXPECT_EQ(show(e, R"({"op":"get",)" + c.cell + "}").find("\"local\""), std::string::npos) << c.cell;
  }
  auto changes = ask(e, R"({"op":"changes"})");
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->get("changes")->if_list()->size(), 1u);  // the offline realm's head
  // Refusals store nothing; a realm that exists nowhere could never be sent.
  EXPECT_EQ(save(cell_json(5, 1, A, "NL"), "x"), "NOT_SUBSCRIBED.realm");
  EXPECT_EQ(save(cell_json(77, 1, A, "NL"), "x"), "NOT_FOUND.realm");
  EXPECT_EQ(show(e, R"({"op":"save",)" + cell_json(4, 1, A, "NL") + "}"), "BAD_REQUEST.field_not_text");
  EXPECT_EQ(show(e, R"({"op":"save","realm":4,"u":1,"v":1,"lane":"NM","text":"x"})"), "INVALID.lane");
  // The text is missing here too, yet the subscription error comes first: the realm is checked
  // before the text is read. In the followed realm 4 the same gap gives field_not_text.
  EXPECT_EQ(show(e, R"({"op":"save",)" + cell_json(5, 1, A, "NL") + "}"), "NOT_SUBSCRIBED.realm");
  changes = ask(e, R"({"op":"changes"})");
  EXPECT_EQ(changes->get("changes")->if_list()->size(), 1u);
  ASSERT_TRUE(std::move(e).close());

  // Single mode writes at once, conditionally.
  ClientEngine single = open(make_profile("s", Mode::single));
  // Single mode needs no login; the realm is made in the profile itself.
  ASSERT_TRUE(ask(single, R"({"op":"realm_create","realm":3,"name":"drei"})"));
  const std::string c = cell_json(3, 1, A, "NL");
  auto stored = ask(single, R"({"op":"save",)" + c + R"(,"text":"eins"})");
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored->get("state"), Val("stored"));
  EXPECT_GT(u64(*stored, "seq"), 0u);
  // Saving the stored text again writes nothing, so the reply has no sequence number.
  EXPECT_EQ(show(single, R"({"op":"save",)" + c + R"(,"text":"eins"})"), kSame);
  auto deleted = ask(single, R"({"op":"save",)" + c + R"(,"text":""})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted->get("state"), Val("stored"));
  // Saving an empty text deletes the cell, and that is a write of its own with a higher number.
  // Deleting it once more, two checks on, is unchanged.
  EXPECT_GT(u64(*deleted, "seq"), u64(*stored, "seq"));
  EXPECT_EQ(show(single, R"({"op":"get",)" + c + "}").find("eins"), std::string::npos);
  EXPECT_EQ(show(single, R"({"op":"save",)" + c + R"(,"text":""})"), kSame);
  EXPECT_EQ(show(single, R"({"op":"save","realm":3})"), "BAD_REQUEST.field_not_number");
  ASSERT_TRUE(std::move(single).close());

  // Remote mode has no local database: refused before any field is read.
  ClientEngine remote = open(make_profile("r", Mode::remote));
  EXPECT_EQ(show(remote, R"({"op":"save"})"), "BAD_REQUEST.remote_no_local_db");
  ASSERT_TRUE(std::move(remote).close());
}

// One long course of work in which later steps build on earlier ones: pull, work offline, send it,
// clash with a second client, then resolve the conflicts online and offline. Moving a step changes
// the counts that follow it.
TEST_F(MirrorFx, OfflineWorkThenSynchronisationAndConflicts) {
  const fs::path dir = make_profile("m", Mode::mirror);
  with_drafts(dir, [](drafts::Drafts& d) { ASSERT_TRUE(d.subscribe(4)); });
  ClientEngine e = open(dir);
  ASSERT_EQ(show(e, login()).substr(0, 10), R"({"ok":true)");
  Val first = must(e, R"({"op":"sync"})");
  EXPECT_EQ(u64(first, "sent"), 0u);
  EXPECT_GT(u64(first, "pulled"), 0u);
  // The mirror started empty, so the number of entries pulled is also the position reached.
  EXPECT_EQ(u64(first, "journal_head"), u64(first, "pulled"));

  stop_server();
  EXPECT_EQ(show(e, R"({"op":"save",)" + cell_json(4, 1, A, "NL") + R"(,"text":"offline edit"})"),
            R"({"ok":true,"state":"local"})");
  // The live session's connection is gone: the mirror answers.
  Val a1 = must(e, R"({"op":"anchor_new","realm":4,"u":1,"text":"first new"})");
  EXPECT_FALSE(e.connected());
  Val a2 = must(e, R"({"op":"anchor_new","realm":4,"u":1,"text":"second new"})");
  // The highest anchor in the mirror is 3, so the first new one takes 4 * A. The second takes 5 *
  // A, which shows that the pending one is counted.
  EXPECT_EQ(u64(a1, "v"), 4 * A);
  EXPECT_EQ(u64(a2, "v"), 5 * A);
  EXPECT_EQ(*a1.get("pending"), Val(true));
  Val v = must(e, R"({"op":"version_new",)" + cell_json(4, 1, 3 * A, "NR") + R"(,"text":"gamma two"})");
  // The version was asked for in the right lane, but its text goes to the left one: it appears in
  // the NL list below and in the server's NL cell after the sync.
  EXPECT_EQ(u64(v, "v"), 3 * A + 1);
  EXPECT_EQ(*v.get("pending"), Val(true));
  Val made = must(e, R"({"op":"realm_create","realm":0,"name":"neu"})");
  EXPECT_EQ(*made.get("where"), Val("local"));
  const Val& lr = *made.get("local_realm");
  EXPECT_EQ(*lr.get("state"), Val("pending"));
  EXPECT_EQ(*lr.get("message"), Val());
  // Number 0 leaves the choice to the engine. The choice itself is not pinned, just that it is at
  // least 1 and avoids realms 4 and 5.
  const uint64_t new_realm = u64(lr, "realm");
  EXPECT_GE(new_realm, 1u);
  EXPECT_NE(new_realm, 4u);
  EXPECT_NE(new_realm, 5u);
  EXPECT_EQ(show(e, R"({"op":"ubahn_names","realm":4,"u":1,"short":"x"})"), "NOT_CONNECTED.rename");

  auto lane = ask(e, R"({"op":"list","realm":4,"u":1,"lane":"NL"})");
  ASSERT_TRUE(lane) << lane.error().to_string();
  EXPECT_EQ(cells(*lane),
            "2:synced 100000000:local:offline edit 200000000:synced:beta 300000000:synced:gamma "
            "300000001:local:gamma two 400000000:local:first new 500000000:local:second new");
  auto overview = ask(e, R"({"op":"anchors","realm":4,"u":1})");
  ASSERT_TRUE(overview);
  EXPECT_EQ(u64(overview->get("anchors")->if_list()->front(), "v"), 2u);
  // The rows are 2, A, 2 * A, 3 * A, 3 * A + 1, 4 * A and 5 * A: a version has a row of its own.
  EXPECT_EQ(overview->get("anchors")->if_list()->size(), 7u);
  Val status = must(e, R"({"op":"status","local":true})");
  // The cells are the edit at A, the version at 3 * A + 1 and the anchors at 4 * A and 5 * A.
  EXPECT_EQ(u64(status, "changes"), 5u);  // four cells and the new realm's head
  const std::string realms = show(e, R"({"op":"realms","local":true})");
  EXPECT_NE(realms.find(R"("name":"neu","where":"local","state":"pending")"), std::string::npos) << realms;
  EXPECT_EQ(show(e, R"({"op":"realms"})"), "IO_ERROR");  // forwarded: no server

  ASSERT_NO_FATAL_FAILURE(start_again());
  // Asked for, the phases come as progress lines before the reply: each
  // phase that has items from its first count to its total, in order.
  std::vector<std::string> progress;
  e.set_line_writer([&progress](std::string_view l) { progress.emplace_back(l); });
  // The display (a terminal) sees every report and the end of each sync.
  std::vector<std::string> shown;
  int ended = 0;
  e.set_progress_display({[&shown](std::string_view phase, uint64_t, uint64_t) {
                            // Reports of one phase are folded into one entry, so the list shows
                            // the order of the phases; a phase that came back later would appear
                            // twice.
                            if (shown.empty() || shown.back() != phase) shown.emplace_back(phase);
                          },
                          [&ended] { ++ended; }});
  // No login request is sent after the restart: the engine connects again by itself for the sync.
  Val sent = must(e, R"({"op":"sync","progress":true,"id":9})");
  EXPECT_EQ(shown, (std::vector<std::string>{"realms", "anchors", "edits", "pull"}));
  EXPECT_EQ(ended, 1);
  std::vector<std::string> phases;
  // True at the start, so that the first phase passes the check meant for a change of phase.
  bool at_total = true;  // the phase before the current one ended at its total
  for (const std::string& line : progress) {
    auto v = Val::from_json(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ(*v->get("id"), Val(9)) << line;
    const Val& p = *v->get("progress");
    const std::string phase = *p.get("phase")->if_str();
    EXPECT_LE(u64(p, "done"), u64(p, "total")) << line;
    // On a change of phase the one before must have reached its total, and the new one must begin
    // at 0. That rules out phases that overlap or stop half way.
    if (phases.empty() || phases.back() != phase) {
      EXPECT_TRUE(at_total) << line;
      EXPECT_EQ(u64(p, "done"), 0u) << line;
      phases.push_back(phase);
    }
    at_total = u64(p, "done") == u64(p, "total");
  }
  EXPECT_TRUE(at_total);
  EXPECT_EQ(phases, (std::vector<std::string>{"realms", "anchors", "edits", "pull"}));
  EXPECT_EQ(progress.front(), R"({"id":9,"progress":{"done":0,"phase":"realms","total":1}})");
  // The new realm's head travels with the realm, not as a change of its own.
  EXPECT_EQ(u64(sent, "sent"), 4u) << sent.to_json_unsorted().value_or("");
  EXPECT_EQ(sent.get("conflicts")->if_list()->size(), 0u);
  EXPECT_EQ(sent.get("failed")->if_list()->size(), 0u);
  ASSERT_EQ(sent.get("realms_sent")->if_list()->size(), 1u);
  EXPECT_EQ(*sent.get("realms_sent")->if_list()->front().get("name"), Val("neu"));
  EXPECT_GT(u64(sent, "pulled"), 0u);
  // Positions add up across syncs: the new head is the old one plus what this sync pulled.
  EXPECT_EQ(u64(sent, "journal_head"), u64(first, "journal_head") + u64(sent, "pulled"));
  EXPECT_EQ(server_text(Addr{4, 1, A, Lane::NL}), "offline edit");
  EXPECT_EQ(server_text(Addr{4, 1, 4 * A, Lane::NL}), "first new");
  EXPECT_EQ(server_text(Addr{4, 1, 3 * A + 1, Lane::NL}), "gamma two");
  progress.clear();
  Val nothing = must(e, R"({"op":"sync","progress":true})");
  EXPECT_EQ(u64(nothing, "sent"), 0u);
  EXPECT_EQ(u64(nothing, "pulled"), 0u);
  EXPECT_EQ(progress, std::vector<std::string>{});  // no phase had anything to do
  // The end is reported for a sync with nothing to do as well, so a display is closed in both
  // cases.
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(show(e, R"({"op":"changes"})"), R"({"ok":true,"changes":[]})");
  auto synced = ask(e, R"({"op":"list","realm":4,"u":1,"lane":"NL"})");
  EXPECT_EQ(cells(*synced).find("local"), std::string::npos) << cells(*synced);

  // A second client changes cells this profile changes too.
  ClientEngine other = open(make_profile("o", Mode::remote));
  ASSERT_EQ(show(other, login()).substr(0, 10), R"({"ok":true)");
  // The order makes the clash: the local save takes its base from the mirror first, then the
  // second client changes the server's text, so the base is out of date when the sync sends it.
  auto clash = [&](uint64_t anchor, const std::string& theirs, const std::string& mine) {
    const std::string c = cell_json(4, 1, anchor * A, "NL");
    EXPECT_EQ(show(e, R"({"op":"save",)" + c + R"(,"text":")" + mine + "\"}"), R"({"ok":true,"state":"local"})");
    EXPECT_EQ(show(other, R"({"op":"put",)" + c + R"(,"text":")" + theirs + "\"}").substr(0, 10), R"({"ok":true)");
    return c;
  };
  // The four cells are each resolved in a different way below: mine, server, version, and mine
  // with a merged text.
  const std::string c1 = clash(1, "theirs one", "mine one");
  const std::string c2 = clash(2, "theirs two", "mine two");
  const std::string c4 = clash(4, "theirs four", "mine four");
  const std::string c5 = clash(5, "theirs five", "mine five");
  Val conflicts = must(e, R"({"op":"sync"})");
  // Nothing is sent, since all four changes meet a newer text on the server; they stay in the
  // profile as conflicts.
  EXPECT_EQ(u64(conflicts, "sent"), 0u);
  ASSERT_EQ(conflicts.get("conflicts")->if_list()->size(), 4u);
  const Val& entry = conflicts.get("conflicts")->if_list()->front();
  EXPECT_EQ(u64(entry, "v"), A);
  EXPECT_EQ(*entry.get("error")->get("code"), Val("CONFLICT"));
  const std::string ch = show(e, R"({"op":"changes"})");
  EXPECT_NE(ch.find(R"("state":"conflict")"), std::string::npos) << ch;
  EXPECT_EQ(show(e, R"({"op":"get",)" + c2 + "}"), R"({"ok":true,"text":"mine two","state":"conflict"})");
  auto listed = ask(e, R"({"op":"list","realm":4,"u":1,"lane":"NL"})");
  EXPECT_NE(cells(*listed).find("200000000:conflict:mine two"), std::string::npos) << cells(*listed);

  // A missing choice, one in the wrong case and one that is no text are refused alike, and the
  // conflict stays open for the next attempt.
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + c1 + "}"), "BAD_REQUEST.keep_value");
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + c1 + R"(,"keep":"Mine"})"), "BAD_REQUEST.keep_value");
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + c1 + R"(,"keep":7})"), "BAD_REQUEST.keep_value");
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + cell_json(4, 1, 9 * A, "NL") + R"(,"keep":"mine"})"),
            "NOT_FOUND.local_change");
  // mine, online: based on the server's text now, so the next sync writes it.
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + c1 + R"(,"keep":"mine"})"), R"({"ok":true,"kept":true})");
  // server: the local change goes.
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + c2 + R"(,"keep":"server"})"), R"({"ok":true,"discarded":true})");
  // version: the pending text becomes the anchor's next version.
  Val ver = must(e, R"({"op":"resolve",)" + c4 + R"(,"keep":"version"})");
  EXPECT_EQ(*ver.get("pending"), Val(true));
  // The next number after anchor 4 itself, so the other client's text at 4 * A is not overwritten.
  EXPECT_EQ(u64(ver, "v"), 4 * A + 1);
  // mine with the server's own text as the merge: nothing left to send.
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + c5 + R"(,"keep":"mine","text":"theirs five"})"),
            R"({"ok":true,"kept":false})");
  Val after = must(e, R"({"op":"sync"})");
  // The two are "mine one" at A and "mine four" at 4 * A + 1. The change at 2 * A was discarded,
  // and the one at 5 * A already equals the server's text.
  EXPECT_EQ(u64(after, "sent"), 2u) << after.to_json_unsorted().value_or("");
  EXPECT_EQ(after.get("conflicts")->if_list()->size(), 0u);
  EXPECT_EQ(server_text(Addr{4, 1, A, Lane::NL}), "mine one");
  EXPECT_EQ(server_text(Addr{4, 1, 2 * A, Lane::NL}), "theirs two");
  EXPECT_EQ(server_text(Addr{4, 1, 4 * A + 1, Lane::NL}), "mine four");
  EXPECT_EQ(server_text(Addr{4, 1, 5 * A, Lane::NL}), "theirs five");

  // mine, offline: the mirror's text is the base.
  const std::string c6 = clash(2, "theirs again", "mine again");
  // This sync records the conflict and also brings "theirs again" into the mirror, where the
  // offline resolve needs it as its base.
  ASSERT_EQ(u64(must(e, R"({"op":"sync"})"), "sent"), 0u);
  stop_server();
  EXPECT_EQ(show(e, R"({"op":"resolve",)" + c6 + R"(,"keep":"mine"})"), R"({"ok":true,"kept":true})");
  EXPECT_FALSE(e.connected());
  // Resolving turned the conflict back into an ordinary pending change with the same text.
  EXPECT_EQ(show(e, R"({"op":"get",)" + c6 + "}"), R"({"ok":true,"text":"mine again","state":"local"})");
  // discard, with and without a change.
  EXPECT_EQ(show(e, R"({"op":"discard",)" + c6 + "}"), R"({"ok":true,"discarded":true})");
  // The first discard removed the change, so the second finds none; that is an answer and not an
  // error.
  EXPECT_EQ(show(e, R"({"op":"discard",)" + c6 + "}"), R"({"ok":true,"discarded":false})");
  // With the draft gone the mirror's text shows through again.
  EXPECT_EQ(show(e, R"({"op":"get",)" + c6 + "}"), R"({"ok":true,"text":"theirs again","state":"synced"})");
  ASSERT_TRUE(std::move(e).close());
  ASSERT_TRUE(std::move(other).close());
}

TEST_F(MirrorFx, StructureWritesOnlineOfflineAndInOtherModes) {
  const fs::path dir = synced_mirror();
  ClientEngine e = open(dir);
  EXPECT_EQ(show(e, R"({"op":"realm_create","name":"ohne"})"), "BAD_REQUEST.field_not_number");
  auto no_name = ask(e, R"({"op":"realm_create","realm":0})");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(error_test::key_of(no_name.error()), "BAD_REQUEST.field_not_text");
  // The realm number was given this time, so the error names the next field; the key alone would
  // not tell which one.
  EXPECT_EQ(error_test::param(no_name.error(), "field"), "name");

  // Online: made by the server, pulled into the mirror and followed.
  Val online = must(e, R"({"op":"realm_create","realm":60,"name":"sechzig"})");
  EXPECT_EQ(*online.get("where"), Val("server"));
  EXPECT_GT(u64(online, "seq"), 0u);
  const std::string realms = show(e, R"({"op":"realms","local":1})");
  // The realm is followed without a subscribe request, and the row comes from the mirror, so
  // creating it also updated the local side.
  EXPECT_NE(realms.find(R"({"realm":60,"name":"sechzig","where":"server","subscribed":true})"), std::string::npos)
      << realms;
  Val made_u = must(e, R"({"op":"ubahn_create","realm":60,"short":"zwei"})");
  EXPECT_EQ(u64(made_u, "u"), 2u);
  EXPECT_EQ(show(e, R"({"op":"ubahn_names","realm":60,"u":2,"short":"zwo","long":"Die zweite"})"), R"({"ok":true})");
  EXPECT_EQ(show(e, R"({"op":"realm_names","realm":60,"short":"Sechzig"})"), R"({"ok":true})");
  const std::string ubahns = show(e, R"({"op":"ubahn_list","realm":60})");
  EXPECT_NE(ubahns.find(R"("short":"zwo","long":"Die zweite")"), std::string::npos) << ubahns;
  // The new name is in the mirror's own list right after the rename, without a sync in between.
  EXPECT_NE(show(e, R"({"op":"realms","local":1})").find(R"("name":"Sechzig")"), std::string::npos);

  // The connection breaks under a live session: the realm is made offline,
  // the session is dropped, and a later request logs in again.
  stop_server();
  // The engine does not notice the stopped server until it next uses the connection; the test
  // depends on this stale state.
  ASSERT_TRUE(e.connected());
  Val lost = must(e, R"({"op":"realm_create","realm":61,"name":"Gamma"})");
  EXPECT_EQ(*lost.get("where"), Val("local"));
  // A number that was asked for is kept offline; it is chosen by the engine for 0.
  EXPECT_EQ(u64(*lost.get("local_realm"), "realm"), 61u);
  EXPECT_FALSE(e.connected());
  // Names are compared without regard to case or surrounding spaces, so "  gAMMA " meets the
  // pending "Gamma".
  auto taken = ask(e, R"({"op":"realm_create","realm":0,"name":"  gAMMA "})");
  ASSERT_FALSE(taken);
  EXPECT_EQ(error_test::key_of(taken.error()), "NAME_TAKEN.local_pending");
  EXPECT_EQ(show(e, R"({"op":"ubahn_names","realm":4,"u":1,"short":"neu"})"), "NOT_CONNECTED.rename");
  // Realm 4 belongs to the server, so its structure cannot be changed offline; realm 61, made
  // offline, takes the same requests below.
  EXPECT_EQ(show(e, R"({"op":"ubahn_create","realm":4,"short":"neu"})"), "NOT_CONNECTED.ubahn_create");
  // The mirror is still in place for the next request.
  EXPECT_EQ(show(e, R"({"op":"get",)" + cell_json(4, 1, 3 * A, "NL") + "}"),
            R"({"ok":true,"text":"gamma","state":"synced"})");
  EXPECT_NE(show(e, R"({"op":"ubahn_list","realm":4})").find(R"("u":1)"), std::string::npos);
  // An offline realm takes its u-Bahns and names in the drafts database.
  Val off_u = must(e, R"({"op":"ubahn_create","realm":61,"short":"erste"})");
  // The number is taken from the reply, so the test does not depend on which one was given.
  EXPECT_EQ(show(e, R"({"op":"ubahn_names","realm":61,"u":)" + std::to_string(u64(off_u, "u")) +
                        R"(,"short":"eins"})"),
            R"({"ok":true})");
  EXPECT_NE(show(e, R"({"op":"ubahn_list","realm":61})").find(R"("short":"eins")"), std::string::npos);
  Val off_anchor = must(e, R"({"op":"anchor_new","realm":61,"u":1,"text":"lokal"})");
  // In a realm made offline the new anchor is not reported as pending, unlike the ones added
  // offline to realm 4 in the test before.
  EXPECT_EQ(*off_anchor.get("pending"), Val(false));
  // The cell at 2 lies below the first anchor, and such cells take no versions.
  EXPECT_EQ(show(e, R"({"op":"version_new",)" + cell_json(4, 1, 2, "NL") + R"(,"text":"x"})"),
            "INVALID.meta_anchor_versions");
  EXPECT_EQ(show(e, R"({"op":"anchor_new","realm":4,"u":1,"text":""})"), "INVALID.anchor_needs_text");
  ASSERT_NO_FATAL_FAILURE(start_again());
  // This request is forwarded to the server, so its success shows that the engine logged in again
  // without being told to.
  EXPECT_EQ(show(e, R"({"op":"realms"})").substr(0, 10), R"({"ok":true)");
  EXPECT_TRUE(e.connected());
  ASSERT_TRUE(std::move(e).close());

  // Client-only operations are refused in the other modes; the others pass on.
  ClientEngine remote = open(make_profile("r", Mode::remote));
  ASSERT_EQ(show(remote, login()).substr(0, 10), R"({"ok":true)");
  ClientEngine single = open(make_profile("s", Mode::single));
  // The single profile has no realm 4, yet it gives the same refusal: the mode decides before the
  // realm is looked up.
  for (ClientEngine* other : {&remote, &single}) {
    EXPECT_EQ(show(*other, R"({"op":"anchor_new","realm":4,"u":1,"text":"x"})"), "BAD_REQUEST.mirror_only");
    EXPECT_EQ(show(*other, R"({"op":"version_new",)" + cell_json(4, 1, A, "NL") + R"(,"text":"x"})"),
              "BAD_REQUEST.mirror_only");
  }
  EXPECT_EQ(show(remote, R"({"op":"realm_create","realm":62,"name":"fern"})").substr(0, 10), R"({"ok":true)");
  // anchors on a session: anchor cells only, never "local".
  auto remote_rows = ask(remote, R"({"op":"anchors","realm":4,"u":1})");
  ASSERT_TRUE(remote_rows) << remote_rows.error().to_string();
  // The first row is the anchor at A; the mirror's overview of the same cells starts with the head
  // at 2.
  EXPECT_EQ(u64(remote_rows->get("anchors")->if_list()->front(), "v"), A);
  EXPECT_EQ(remote_rows->to_json_unsorted()->find(R"("local":true)"), std::string::npos);
  ASSERT_TRUE(ask(single, R"({"op":"realm_create","realm":3,"name":"drei"})"));
  // Just the right lane is filled, so the row below has a null on the left.
  ASSERT_TRUE(ask(single, R"({"op":"put",)" + cell_json(3, 1, A, "NR") + R"(,"text":"rechts"})"));
  EXPECT_EQ(show(single, R"({"op":"anchors","realm":3,"u":1})"),
            R"({"ok":true,"anchors":[{"v":100000000,"nl":null,"nr":"rechts","local":false}]})");
  EXPECT_EQ(show(single, R"({"op":"anchors","realm":3})"), "BAD_REQUEST.field_not_number");
  ASSERT_TRUE(std::move(remote).close());
  ASSERT_TRUE(std::move(single).close());
}

TEST_F(MirrorFx, FindAnchorSearchesTheMirrorWithinItsLimits) {
  // One more than the highest limit of 1000, so that a limit of 5000 is seen to be cut.
  constexpr uint64_t kMany = 1001;
  // The cells are put before the mirror is synced, since the search reads the mirror and not the
  // server.
  for (uint64_t i = 1; i <= kMany; ++i) put(Addr{4, 2, i * A, Lane::NL}, "Treffer " + std::to_string(i));
  const fs::path dir = synced_mirror();
  ClientEngine e = open(dir);
  auto hits = [&](const std::string& fields) -> size_t {
    auto r = ask(e, R"({"op":"find_anchor",)" + fields + "}");
    EXPECT_TRUE(r) << fields << ": " << r.error().to_string();
    return r ? r->get("anchors")->if_list()->size() : 0;
  };
  // The request names no limit, so 50 of the 1001 hits come back. "treffer" also finds "Treffer
  // 1", so case does not matter.
  EXPECT_EQ(hits(R"("text":"treffer")"), 50u);
  // A limit of 0 is raised to 1; it means neither "no hits" nor "no limit".
  EXPECT_EQ(hits(R"("text":"treffer","limit":0)"), 1u);
  EXPECT_EQ(hits(R"("text":"treffer","limit":5000)"), 1000u);
  // Both lanes at 3 * A contain the word, "gamma" and "gamma right", but the anchor is given once.
  EXPECT_EQ(hits(R"("realm":4,"u":1,"text":"GAMMA")"), 1u);
  EXPECT_EQ(hits(R"("realm":4,"u":2,"text":"gamma")"), 0u);
  // The anchor number comes from the position: 300000000 / 100000000 = 3.
  EXPECT_EQ(show(e, R"({"op":"find_anchor","realm":4,"text":"gamma"})"),
            R"({"ok":true,"anchors":[{"realm":4,"u":1,"v":300000000,"lane":"NL","anchor":3,"title":"gamma"}]})");
  EXPECT_EQ(show(e, R"({"op":"find_anchor","text":""})"), "INVALID.find_anchor_empty");
  EXPECT_EQ(show(e, R"({"op":"find_anchor","realm":5,"text":"five"})"), "NOT_SUBSCRIBED.realm");
  // The realm is given as the text "4"; text is not converted to a number.
  EXPECT_EQ(show(e, R"({"op":"find_anchor","realm":"4","text":"x"})"), "BAD_REQUEST.field_not_number");
  EXPECT_EQ(show(e, R"({"op":"find_anchor","realm":4})"), "BAD_REQUEST.field_not_text");
  ASSERT_TRUE(std::move(e).close());
}

// One reply line from the child, or none when it ends or stays silent.
std::optional<std::string> read_line(int fd, std::string& buffer) {
  // One deadline for the whole line: a child that sends single bytes cannot stretch the wait
  // beyond 60 seconds.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // A read may bring more than one line. What follows the line feed stays in the caller's buffer
    // for the next call, so the same buffer must be passed for the same descriptor.
    const size_t nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    // An interrupted wait is tried again with the time that is left, worked out afresh at the top
    // of the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t r = ::read(fd, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    // At the end of the output an unfinished line in the buffer is not returned, so a reply cut by
    // the kill does not count as an answer.
    if (r <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(r));
  }
}

bool write_line(int fd, const std::string& line) {
  const std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = ::write(fd, out.data() + done, out.size() - done);
    // An interrupted write is repeated from the same place; a short one moves `done` on, so no
    // byte is sent twice.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// The `headless client` loop of the soak below, run in a process of its own
// on the descriptors it is given; skipped in an ordinary run.
TEST(SoakChild, RunsTheClientLoop) {
  const char* profile = std::getenv("ORV_SOAK_PROFILE");
  const char* in = std::getenv("ORV_SOAK_IN");
  const char* out = std::getenv("ORV_SOAK_OUT");
  // One missing variable is enough to skip, so an ordinary run of the tests does not enter the
  // loop.
  if (profile == nullptr || in == nullptr || out == nullptr) GTEST_SKIP() << "only as the soak's child";
  // The descriptors are inherited from the parent; just their numbers travel, as decimal text in
  // the environment.
  auto r = run_client({"headless", "client"}, std::string(profile), std::atoi(in), std::atoi(out));
  // _exit below writes out no stdio buffers, so they are flushed by hand first.
  std::fflush(nullptr);
  ::_exit(r ? 0 : 1);
}

// `headless client` of a mirror profile killed with SIGKILL while it
// handles save and sync lines: every save it answered "local" is still a
// pending change or already on the server after each kill.
TEST_F(MirrorFx, AKilledClientKeepsEverySaveItAnswered) {
  constexpr int kKills = 8;
  // The cells lie apart from those of the fixture, which uses u 1.
  constexpr uint64_t kU = 20;
  const fs::path dir = synced_mirror();
  ::signal(SIGPIPE, SIG_IGN);
  // The fixed seed repeats the number of requests and the length of the pauses; where the kill
  // hits still depends on the timing of the processes.
  std::mt19937_64 rng(20261216);
  std::vector<uint64_t> acked;
  uint64_t next = 0;
  auto text = [](uint64_t i) { return "s" + std::to_string(i); };
  // Each save has a cell of its own: number 7 writes "s7" to v 100000007. A lost save therefore
  // cannot be hidden by a later one.
  auto cell = [](uint64_t i) { return Addr{4, kU, A + i, Lane::NL}; };
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = orvtest::start_self("SoakChild.*",
                                          {"ORV_SOAK_PROFILE=" + dir.string(), "ORV_SOAK_IN=" + std::to_string(in[0]),
                                           "ORV_SOAK_OUT=" + std::to_string(out[1])},
                                          {in[1], out[0]});
    ASSERT_GE(pid, 0);
    ::close(in[0]);
    ::close(out[1]);
    // New in each round, so half a line from a killed child does not run into the next child's
    // replies. The child's ends of the pipes are closed just above; otherwise read_line would not
    // see the end of the output when the child dies.
    std::string buffer;
    // Between 3 and 22 requests. Every fourth is a sync, so a kill can meet saves that are
    // pending, being sent or already on the server.
    const uint64_t requests = 3 + rng() % 20;
    for (uint64_t k = 0; k < requests; ++k) {
      const bool sync = k % 4 == 3;
      const uint64_t i = next;
      const Addr a = cell(i);
      const std::string line =
          sync ? R"({"op":"sync"})"
               : R"({"op":"save",)" + cell_json(a.realm, a.u, a.v, "NL") + R"(,"text":")" + text(i) + "\"}";
      ASSERT_TRUE(write_line(in[1], line));
      // Counted when the line is sent and not when it is answered, so the number of a save cut by
      // the kill is not used again.
      if (!sync) ++next;
      if (k + 1 == requests) break;  // the last line is cut by the kill
      auto reply = read_line(out[0], buffer);
      ASSERT_TRUE(reply.has_value()) << line;
      if (!sync) {
        ASSERT_EQ(*reply, R"({"ok":true,"state":"local"})") << line;
        acked.push_back(i);
      } else {
        EXPECT_NE(reply->find(R"("ok":true)"), std::string::npos) << *reply;
      }
    }
    // A pause of up to 2999 microseconds lets the kill hit different points in the handling of the
    // last request.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A reply that made it out before the kill counts as well.
    if (auto last = read_line(out[0], buffer); last && *last == R"({"ok":true,"state":"local"})") {
      // Just the last line went unanswered in the loop, so a reply read now belongs to it. `next`
      // was already raised when it was sent, hence the one less.
      acked.push_back(next - 1);
    }
    ::close(in[1]);
    ::close(out[0]);
    // A child that ended by itself would mean the round did not test a kill at all.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the client ended by itself";

    with_drafts(dir, [&](drafts::Drafts& d) {
      // Goes through the saves of all rounds so far, so a later kill that damaged older changes
      // would show as well.
      for (uint64_t i : acked) {
        auto pending = d.get(cell(i));
        ASSERT_TRUE(pending) << pending.error().to_string();
        const bool kept = *pending && (*pending)->text == text(i);
        // Either place is enough: a save that an earlier sync sent is no longer a draft but must
        // then be on the server with the same text.
        EXPECT_TRUE(kept || server_text(cell(i)) == text(i)) << cell(i).to_string();
      }
    });
  }
  // With too few answered saves the checks above would pass without showing much.
  EXPECT_GT(acked.size(), 20u);
  // A last run sends everything: all of it is on the server. A send cut
  // after the server wrote may come back as a conflict with the very text
  // the server holds; nothing is lost either way.
  ClientEngine e = open(dir);
  // No login is sent here or by the child: what the login in synced_mirror left in the profile is
  // enough to sync.
  Val last = must(e, R"({"op":"sync"})");
  EXPECT_EQ(last.get("failed")->if_list()->size(), 0u) << last.to_json_unsorted().value_or("");
  ASSERT_TRUE(std::move(e).close());
  with_drafts(dir, [&](drafts::Drafts& d) {
    auto left = d.list();
    ASSERT_TRUE(left);
    // A change that is still pending must have the very text the server holds; a different one
    // would be a real conflict, and no one else writes these cells.
    for (const drafts::Draft& p : *left) EXPECT_EQ(server_text(p.addr), p.text) << p.addr.to_string();
  });
  for (uint64_t i : acked) EXPECT_EQ(server_text(cell(i)), text(i)) << cell(i).to_string();
}

}  // namespace
}  // namespace orvalin::headless
