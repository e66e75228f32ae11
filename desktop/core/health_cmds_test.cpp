// The health, journal, limiter-text and search-index commands: the health
// values and the day range, journal rows, the limiter texts' fallbacks to
// the built-in catalogues, and the index rebuild on a client's mirror or
// through the session, in every session mode.
#include "desktop/core/health_cmds.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/search/docs.h"
#include "core/store/talk.h"
#include "desktop/core/accounts.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;
// Each text in these tests sits at a whole multiple of this in v, so cells 1, 2 and 3 land on
// 100000000, 200000000 and 300000000.
constexpr uint64_t kHcAnchor = 100'000'000;  // one anchor's span of v

// The built-in reply of `lang`: its keys and every scene of the catalogue,
// in catalogue order, as stored but without the format key.
void hc_expect_builtin(const Json& got, std::string_view lang) {
  // The helper runs in loops over several languages, so the trace is what tells which one failed.
  SCOPED_TRACE(std::string("built-in ") + std::string(lang));
  ASSERT_TRUE(got.if_object()) << got.dump();
  // Comparing dumped text checks the type along with the value: a string "0" would dump with its
  // quotes and fail.
  EXPECT_EQ(got.find("rev")->dump(), "0");
  EXPECT_EQ(got.find("builtin")->dump(), "true");
  EXPECT_EQ(got.find("unchanged")->dump(), "false");
  // A built-in reply names no language, while a stored one does; a caller who asked for an unknown
  // language can't read the German fallback off this reply.
  EXPECT_EQ(got.find("lang"), nullptr);
  const Json::Array* texts = got.find("texts")->if_array();
  ASSERT_NE(texts, nullptr);
  const std::vector<talk::Text> want = talk::builtin_lang(lang);
  // An empty catalogue would let the loop below pass without comparing anything.
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(texts->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // The expected record goes through the same steps as a stored one: the catalogue text becomes
    // a value, loses "f" and is turned into JSON, then is compared whole.
    orvdb::val::Val record = want[i].to_val();
    record.remove("f");
    EXPECT_EQ((*texts)[i], *json(record)) << i;
    EXPECT_EQ((*texts)[i].find("f"), nullptr);
  }
}

// A store's reply: its revision, its language and its texts numbered by v.
void hc_expect_stored(const Json& got, std::string_view lang, bool unchanged) {
  SCOPED_TRACE(std::string("stored ") + std::string(lang));
  ASSERT_TRUE(got.if_object()) << got.dump();
  // The key must be absent here, not merely false.
  EXPECT_EQ(got.find("builtin"), nullptr);
  ASSERT_TRUE(got.find("rev")->as_u64());
  // A revision above 0 sets a stored reply apart from the built-in one, whose revision is fixed at
  // 0.
  EXPECT_GT(*got.find("rev")->as_u64(), 0u);
  EXPECT_EQ(*got.find("lang")->if_string(), lang);
  EXPECT_EQ(got.find("unchanged")->dump(), unchanged ? "true" : "false");
  const Json::Array* texts = got.find("texts")->if_array();
  ASSERT_NE(texts, nullptr);
  // An unchanged reply still carries its revision and language, checked above, but no texts, so
  // the checks on the first text must not run.
  if (unchanged) {
    EXPECT_TRUE(texts->empty());
    return;
  }
  ASSERT_EQ(texts->size(), talk::builtin_lang(lang).size());
  EXPECT_NE((*texts)[0].find("v"), nullptr);
  // The first stored text must be the catalogue's first, which ties the store's order to the order
  // of the catalogue.
  EXPECT_EQ(*(*texts)[0].find("id")->if_string(), talk::builtin_lang(lang)[0].id);
}

TEST(DesktopHealthCmds, DayBoundsThatAreBlankAreLeftOut) {
  struct Case {
    std::string_view from, to;
    std::optional<std::string> want_from, want_to;
  };
  // Trimming only decides whether a bound is blank. The third row shows it: " \t\n" is dropped,
  // while " 2026-12-01 " keeps its spaces. The last row shows that no date check happens at this
  // stage; "x" goes out and refusing it is left to the operation.
  const Case cases[] = {
      {"", "", std::nullopt, std::nullopt},
      {"   ", "2026-12-01", std::nullopt, "2026-12-01"},
      {" \t\n", " 2026-12-01 ", std::nullopt, " 2026-12-01 "},  // sent as given
      {"2026-11-01", "\t", "2026-11-01", std::nullopt},
      {"x", "y", "x", "y"},
  };
  for (const Case& c : cases) {
    protocol::req::HealthDays r = health_days_request(c.from, c.to);
    EXPECT_EQ(r.from, c.want_from) << "[" << c.from << "]";
    EXPECT_EQ(r.to, c.want_to) << "[" << c.to << "]";
  }
}

TEST(DesktopHealthCmds, JournalRowsCarryTheEntry) {
  // The initialiser runs seq, operation, address (realm, u, v, lane), user, time, name, so {3, 2,
  // kHcAnchor, NR} must come out as realm 3, u 2, v 100000000, lane NR. The dump is compared byte
  // for byte, with its keys in alphabetical order, and delete_ must appear as "delete" without the
  // underscore.
  const struct {
    model::JournalEntry entry;
    const char* want;
  } cases[] = {
      {{7, model::Op::put, {3, 2, kHcAnchor, model::Lane::NR}, "ulla", 1765000000123, ""},
       R"({"lane":"NR","name":"","op":"put","realm":3,"seq":7,"ts_ms":1765000000123,"u":2,"user":"ulla","v":100000000})"},
      {{8, model::Op::delete_, {3, 2, 5, model::Lane::NL}, "otto", 1, ""},
       R"({"lane":"NL","name":"","op":"delete","realm":3,"seq":8,"ts_ms":1,"u":2,"user":"otto","v":5})"},
      {{9, model::Op::realm_create, {6, 0, 0, model::Lane::NL}, "admin", 2, "sechs"},
       R"({"lane":"NL","name":"sechs","op":"realm_create","realm":6,"seq":9,"ts_ms":2,"u":0,"user":"admin","v":0})"},
      {{10, model::Op::hidden, {0, 0, 0, model::Lane::NL}, "", 0, ""},
       R"({"lane":"NL","name":"","op":"hidden","realm":0,"seq":10,"ts_ms":0,"u":0,"user":"","v":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(JournalRow::of(c.entry).to_json().dump(), c.want);
}

TEST(DesktopHealthCmds, WithoutASessionOnlyTheLimiterTextsAnswer) {
  AppState none;
  AppState poisoned;
  testutil::poison_slot(poisoned.session);
  // The commands return different result types; each lambda reduces its own to the error key, so
  // one loop can check them all against both states.
  const std::pair<const char*, std::function<std::string(AppState&)>> calls[] = {
      {"health", [](AppState& s) { return key_of(health(s)); }},
      {"health_detail", [](AppState& s) { return key_of(health_detail(s)); }},
      {"health_days", [](AppState& s) { return key_of(health_days(s, "", "")); }},
      {"journal", [](AppState& s) { return key_of(journal(s, 0, 10)); }},
      {"search_rebuild", [](AppState& s) { return key_of(search_rebuild(s)); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(none), "NOT_AVAILABLE.no_session") << name;
    EXPECT_EQ(call(poisoned), "INTERNAL.lock") << name;
  }
  // The limiter texts fall back to the program's catalogues; a language
  // without one is German.
  const std::pair<std::optional<std::string>, std::string_view> langs[] = {
      {std::nullopt, "de"}, {"fr", "fr"}, {"ja", "ja"}, {"xx", "de"}, {"FR", "de"}, {"", "de"}};
  // The two calls also differ in the revision passed. Even with 3 the built-in reply must say
  // unchanged false and bring its texts, since it has no revision to compare. "FR" giving German
  // shows that the match is case-sensitive.
  for (const auto& [lang, want] : langs) {
    hc_expect_builtin(limiter_texts(none, std::nullopt, lang), want);
    hc_expect_builtin(limiter_texts(poisoned, 3, lang), want);
  }
  // The poisoned slot was released every time.
  EXPECT_EQ(key_of(lock(poisoned.session)), "INTERNAL.lock");
}

// Adds helpers that write to and read from the server directly, beside the desktop session, so the
// expected values don't come through the commands under test.
class HealthCmdsFx : public testutil::DesktopServerFx {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it, which is why callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void server_put(const model::Addr& a, std::string_view text) {
    auto s = server_side();
    auto r = s.put_text(a, text);
    ASSERT_TRUE(r) << r.error();
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty list
  // returned; the callers' size checks then stop the test.
  std::vector<model::JournalEntry> server_journal(uint64_t since, uint64_t limit) {
    auto s = server_side();
    auto r = s.journal(since, limit);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<model::JournalEntry>{};
  }
  // Remote administration is switched on from the hosted session first, and only then does the
  // administrator connect as a client.
  void connect_admin() {
    ASSERT_TRUE(open_hosted());
    ASSERT_TRUE(server_remote_admin_set(state(), true));
    auto c = connect_client(server::testutil::kAdmin, server::testutil::kAdminPassword);
    ASSERT_TRUE(c) << c.error().key;
  }
  // Realm 6, which ulla may not read, with one text.
  void hidden_realm() {
    // The realm has to exist before a text can be put into it.
    local(protocol::req::RealmCreate{.realm = 6, .name = "sechs", .long_ = ""});
    ASSERT_NO_FATAL_FAILURE(server_put({6, 1, kHcAnchor, model::Lane::NL}, "geheim sechs"));
  }
};

TEST_F(HealthCmdsFx, CommandsRunInEveryMode) {
  ASSERT_NO_FATAL_FAILURE(server_put({3, 1, kHcAnchor, model::Lane::NL}, "Ein Text in drei"));
  // The strings are the keys expected of the commands, "ok" meaning success. admin_health serves
  // both health_detail and health_days, which must be refused alike.
  struct Case {
    const char* mode;
    std::function<void()> open;
    std::string health, admin_health, journal, rebuild;
  };
  const std::string mirror = "NOT_AVAILABLE.health_mirror";
  // Two differences matter here. An ordinary client may read health but not its detail or days,
  // and stores without a live server refuse all three. The journal is readable in every mode, the
  // archive included.
  const Case cases[] = {
      {"single", [this] { ASSERT_TRUE(open_single()); }, "ok", "ok", "ok", "ok"},
      {"hosted", [this] { ASSERT_TRUE(open_hosted()); }, "ok", "ok", "ok", "ok"},
      // ulla's rebuild is the mirror's: the server would refuse her.
      {"client", [this] { ASSERT_TRUE(connect_client()); }, "ok", "PERMISSION_DENIED.admin_only", "ok", "ok"},
      {"client, administrator", [this] { connect_admin(); }, "ok", "ok", "ok", "ok"},
      {"offline",
       [this] {
         ASSERT_TRUE(connect_client());
         ASSERT_TRUE(go_offline());
       },
       mirror, mirror, "ok", "ok"},
      {"mirror folder", [this] { ASSERT_TRUE(open_mirror_folder()); }, mirror, mirror, "ok", "ok"},
      // The read-only database itself refuses the rebuild's writes.
      {"archive", [this] { ASSERT_TRUE(open_archive_store()); }, mirror, mirror, "ok", "DB_ERROR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The openers assert inside lambdas, where a failure only returns from the lambda; without
    // this check the commands would run on whatever session was left.
    ASSERT_NO_FATAL_FAILURE(c.open());
    auto h = health(state());
    EXPECT_EQ(key_of(h), c.health);
    // The value may be looked at only on success, as several modes expect an error here.
    if (h) {
      EXPECT_TRUE(h->if_object()) << h->dump();
    }
    auto d = health_detail(state());
    EXPECT_EQ(key_of(d), c.admin_health);
    if (d) {
      EXPECT_FALSE(d->is_null());
    }
    // Both bounds are blank and so left out, which means a refusal in this table comes from the
    // mode and not from a bad date.
    auto days = health_days(state(), " ", "");
    EXPECT_EQ(key_of(days), c.admin_health);
    if (days) {
      EXPECT_FALSE(days->is_null());
    }
    EXPECT_EQ(key_of(journal(state(), 0, 10)), c.journal);
    auto built = search_rebuild(state());
    EXPECT_EQ(key_of(built), c.rebuild) << (built ? "" : built.error().message);
    if (built) {
      EXPECT_GE(built->ms, 0.0);
    }
    // Each mode is closed before the next one opens, and closing has to succeed in every one of
    // them.
    ASSERT_TRUE(close_session(state()));
  }
}

// A bound that is not blank is sent, and refused when it is no date; a
// blank one is not sent.
TEST_F(HealthCmdsFx, DayRangeSendsOnlyBoundsThatAreNotBlank) {
  ASSERT_TRUE(open_hosted());
  auto today = health(state());
  ASSERT_TRUE(today) << today.error().key;
  ASSERT_TRUE(health_days(state(), "  ", "\t"));
  // The blank first bound is dropped, so the refusal can only be due to the second.
  auto bad_to = health_days(state(), "   ", "no date");
  ASSERT_FALSE(bad_to);
  // The same request made directly on the server gives the reference error; equality shows that
  // the command passes the operation's error on unchanged.
  auto bad_there = server_side().execute(protocol::req::HealthDays{.from = std::nullopt, .to = "no date"});
  ASSERT_FALSE(bad_there);
  EXPECT_EQ(bad_to.error(), e(bad_there.error()));
  EXPECT_FALSE(health_days(state(), "no date", ""));
  // A real range answers as the operation does.
  auto range = health_days(state(), "2026-01-01", "2026-01-03");
  ASSERT_TRUE(range) << range.error().key;
  // The command hands out only the value under "health", so the direct reply is unwrapped before
  // comparing.
  auto there = server_side().execute(protocol::req::HealthDays{.from = "2026-01-01", .to = "2026-01-03"});
  ASSERT_TRUE(there);
  EXPECT_EQ(*range, *json(*there->get("health")));
}

TEST_F(HealthCmdsFx, JournalRowsInHostedAndClientSessions) {
  ASSERT_NO_FATAL_FAILURE(server_put({3, 1, kHcAnchor, model::Lane::NL}, "eins"));
  ASSERT_NO_FATAL_FAILURE(server_put({3, 1, kHcAnchor, model::Lane::NR}, "rechts"));
  ASSERT_NO_FATAL_FAILURE(hidden_realm());
  auto s = server_side();
  ASSERT_TRUE(s.delete_({3, 1, kHcAnchor, model::Lane::NR}));
  const std::vector<model::JournalEntry> all = server_journal(0, 100);
  // More than six entries are needed so that the window below, which ends at seq 5, is cut by its
  // limit and not by the end of the journal.
  ASSERT_GT(all.size(), 6u);

  ASSERT_TRUE(open_hosted());
  auto rows = journal(state(), 0, 100);
  ASSERT_TRUE(rows) << rows.error().key;
  ASSERT_EQ(rows->size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ((*rows)[i], JournalRow::of(all[i]));
  // The start is exclusive: since 2 with limit 3 gives seq 3, 4 and 5.
  auto window = journal(state(), 2, 3);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->size(), 3u);
  EXPECT_EQ((*window)[0].seq, 3u);
  EXPECT_EQ((*window)[2].seq, 5u);

  // ulla sees the same positions; realm 6 only as hidden entries.
  ASSERT_TRUE(connect_client());
  auto seen = journal(state(), 0, 100);
  ASSERT_TRUE(seen) << seen.error().key;
  // Entries the user may not read are masked, not dropped, so the count and the seq numbers match
  // the server's.
  ASSERT_EQ(seen->size(), all.size());
  size_t hidden = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*seen)[i].seq, all[i].seq);
    // Realm 6 must lose its operation and name, and realm 3 must arrive complete. Entries of other
    // realms are checked for their seq only.
    if (all[i].addr.realm == 6) {
      EXPECT_EQ((*seen)[i].op, "hidden");
      EXPECT_EQ((*seen)[i].name, "");
      ++hidden;
    } else if (all[i].addr.realm == 3) {
      EXPECT_EQ((*seen)[i], JournalRow::of(all[i]));
    }
  }
  // Without this the test would pass even if the loop had never met an entry of realm 6.
  EXPECT_GE(hidden, 1u);
}

// A server answers at most 1000 entries; a hosted store gives what is asked.
TEST_F(HealthCmdsFx, RemoteJournalIsBoundedByTheServer) {
  std::vector<store::ImportCell> cells;
  // The last cell lies at 1100 times 100000000, or 110000000000, which needs the 64-bit counter.
  for (uint64_t i = 1; i <= 1100; ++i) cells.push_back({i * kHcAnchor, model::Lane::NL, "z" + std::to_string(i)});
  auto s = server_side();
  ASSERT_TRUE(s.import_cells(3, 1, cells));
  // The limit of 5000 lies well above the number of entries made here, so the size of the list is
  // the length of the whole journal.
  const uint64_t head = server_journal(0, 5000).size();
  ASSERT_GT(head, 1100u);
  ASSERT_TRUE(connect_client());
  auto remote = journal(state(), 0, 5000);
  ASSERT_TRUE(remote) << remote.error().key;
  // Of the 5000 asked for, the first 1000 arrive, starting at seq 1; the cut falls on the newest
  // entries.
  EXPECT_EQ(remote->size(), 1000u);
  EXPECT_EQ(remote->front().seq, 1u);
  ASSERT_TRUE(open_hosted());
  auto hosted = journal(state(), 0, 5000);
  ASSERT_TRUE(hosted);
  EXPECT_EQ(hosted->size(), head);
}

TEST_F(HealthCmdsFx, LimiterTextsComeFromTheStoreOrTheBuiltInCatalogues) {
  // A local store holds every catalogue: its reply, numbered by v.
  ASSERT_TRUE(open_single());
  Json fr = limiter_texts(state(), std::nullopt, std::string("fr"));
  hc_expect_stored(fr, "fr", false);
  const uint64_t rev = *fr.find("rev")->as_u64();
  // Passing the store's current revision gives the unchanged reply without texts; the next call
  // passes an older one and must get them all again.
  hc_expect_stored(limiter_texts(state(), rev, std::string("fr")), "fr", true);
  hc_expect_stored(limiter_texts(state(), rev - 1, std::string("fr")), "fr", false);
  // The unknown language becomes German before the store is asked, so the reply is a stored one
  // and not the built-in fallback.
  hc_expect_stored(limiter_texts(state(), std::nullopt, std::string("xx")), "de", false);

  // A store with only the German scenes: French comes from the program.
  {
    const auto dir = tmp_ / "only-de";
    auto made = store::Store::create(dir, store::StoreRole::local);
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(made->limiter_seed("de", talk::builtin_lang("de")));
    // The session takes the store over by move, so made must not be used after this.
    ASSERT_TRUE(set_session(state(), session::Session::local(std::move(*made), "tester"), nullptr, dir.string()));
  }
  // The store does hold German texts, yet the answer must be the built-in French: the asked
  // language counts for more than the source.
  hc_expect_builtin(limiter_texts(state(), std::nullopt, std::string("fr")), "fr");
  hc_expect_stored(limiter_texts(state(), std::nullopt, std::string("de")), "de", false);

  // A mirror holds none.
  ASSERT_TRUE(open_mirror_folder());
  hc_expect_builtin(limiter_texts(state(), std::nullopt, std::string("pt")), "pt");

  // A client asks its server; once the server is gone, the program answers.
  ASSERT_TRUE(connect_client());
  hc_expect_stored(limiter_texts(state(), std::nullopt, std::string("es")), "es", false);
  // The client session stays open while its server goes away, so the next call runs into a failed
  // operation rather than a missing session.
  running_.reset();
  hc_expect_builtin(limiter_texts(state(), std::nullopt, std::string("es")), "es");
}

TEST_F(HealthCmdsFx, ClientRebuildsItsMirrorAndAsksTheServerNothing) {
  ASSERT_NO_FATAL_FAILURE(server_put({3, 1, kHcAnchor, model::Lane::NL}, "Ein Text in drei"));
  ASSERT_NO_FATAL_FAILURE(server_put({3, 1, 2 * kHcAnchor, model::Lane::NL}, "Noch einer"));
  ASSERT_NO_FATAL_FAILURE(hidden_realm());
  ASSERT_TRUE(open_hosted());
  // This rebuild runs on the server's own store and gives the larger count that the mirror's is
  // compared with below.
  auto served = search_rebuild(state());
  ASSERT_TRUE(served) << served.error().key;

  // ulla may not rebuild the server's index; her own mirror's she may.
  ASSERT_TRUE(connect_client());
  {
    // The mirror gets realm 3 only after a subscription. The block gives the drafts slot back
    // before the pull starts.
    auto d = lock(state().drafts);
    ASSERT_TRUE(d && **d);
    ASSERT_TRUE((**d)->subscribe(3));
  }
  ASSERT_TRUE(pull_mirror(state()));
  auto mirrored = search_rebuild(state());
  ASSERT_TRUE(mirrored) << mirrored.error().key;
  // The same request sent through the session is refused, so the success above can't have come
  // from the server.
  auto asked = with_session(state(), [](session::Session& s) { return s.execute(protocol::req::SearchRebuild{}); });
  EXPECT_EQ(key_of(asked), "PERMISSION_DENIED.admin_only");
  {
    auto m = lock(state().mirror);
    ASSERT_TRUE(m);
    ASSERT_TRUE(**m);
    // Rebuilding the mirror store directly must count the same documents, which shows which store
    // the command worked on.
    auto again = store::search::rebuild(***m);
    ASSERT_TRUE(again);
    EXPECT_EQ(mirrored->docs, again->docs);
  }
  // Realm 6 is the server's alone.
  EXPECT_LT(mirrored->docs, served->docs);
  // Rules out an empty mirror, which would satisfy the comparison above as well.
  EXPECT_GT(mirrored->docs, 0u);

  // With the server gone the mirror's rebuild still works.
  running_.reset();
  EXPECT_TRUE(search_rebuild(state()));
}

}  // namespace
}  // namespace orvalin::desktop
