/*
 * Runs the mirror pull between a real server, a client connection, a mirror store and a drafts
 * database. The tests put cells on the server, pull, and compare mirror texts, journal heads and
 * subscriptions; a tap on the connection records the requests, so the paging and the backfills can
 * be checked as well. Server and mirror are also driven apart, by a second server, a changed
 * generation or an older copy of the server's folder, to see a pull refused or the mirror rebuilt.
 * Stopping, changing, starting and reconnecting have to happen in that order, since the folder is
 * changed while no server runs on it.
 */
#include "core/client/pull.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/client/client_testutil.h"
#include "core/store/error_testutil.h"

namespace orvalin::drafts {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using testutil::A;
using testutil::ClientFx;
using testutil::u64_of;
namespace fs = std::filesystem;

// Adds to ClientFx what the pull tests share: filling the server's journal, reading back the
// journal requests and comparing mirror and server.
struct PullFx : ClientFx {
  // `n` journal positions in (realm, u), one cell each at v = A + i.
  void fill(uint64_t realm, uint64_t u, uint64_t n, std::string_view tag) {
    // The text is the tag with the index added: fill(3, 2, 700, "drei-") ends with "drei-699" at v
    // = A + 699.
    std::vector<store::ImportCell> cells;
    for (uint64_t i = 0; i < n; ++i) {
      cells.push_back(store::ImportCell{A + i, Lane::NL, std::string(tag) + std::to_string(i)});
    }
    auto s = server();
    auto r = s.import_cells(realm, u, cells);
    ASSERT_TRUE(r) << r.error();
  }
  Result<uint64_t> pull_now() { return pull(client(), *mirror, *drafts); }
  // The journal requests the tap saw, as (since, realms).
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> journal_requests() {
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> out;
    for (const auto& r : tap->of("journal")) {
      // Checked for each recorded request: pages of 500, with the values included.
      EXPECT_EQ(u64_of(r, "limit"), 500u);
      EXPECT_TRUE(r.get("values") != nullptr && r.get("values")->is_truthy());
      std::vector<uint64_t> realms;
      // A request without a realm list comes out with an empty one.
      if (const auto* l = r.get("realms") != nullptr ? r.get("realms")->if_list() : nullptr) {
        for (const auto& x : *l) realms.push_back(static_cast<uint64_t>(*x.if_int()));
      }
      out.emplace_back(u64_of(r, "since"), realms);
    }
    return out;
  }
  // Every cell of the server's journal in `realms` reads the same in the mirror.
  void expect_mirror_equal(const std::set<uint64_t>& realms) {
    auto s = server();
    auto entries = s.journal(0, 100000);
    ASSERT_TRUE(entries) << entries.error();
    // Counts the comparisons, so that a journal without entries of these realms fails instead of
    // passing with nothing compared.
    size_t checked = 0;
    for (const auto& e : *entries) {
      if (realms.count(e.addr.realm) == 0) continue;
      EXPECT_EQ(mirror_text(e.addr), server_text(e.addr)) << e.addr.to_string();
      ++checked;
    }
    EXPECT_GT(checked, 0u);
    // The heads must agree even when the journal also holds positions of realms that are not
    // subscribed.
    EXPECT_EQ(mirror->journal_head(), server_head());
  }
};

// A first pull into an empty mirror: it takes over the server's origin and generation, replays the
// journal in pages and fills realm 3, and a second pull finds nothing to do.
TEST_F(PullFx, FreshMirrorTakesServerIdentityAndReachesItsHeadInPages) {
  fill(3, 2, 700, "drei-");
  fill(4, 2, 450, "vier-");  // not subscribed: placeholders only
  ASSERT_TRUE(drafts->subscribe(3));
  const uint64_t head = server_head();
  // The 700 and 450 cells alone make 1150 positions. The head thus lies past 1000, which the list
  // of page starts below depends on.
  ASSERT_GT(head, 1100u);

  auto applied = pull_now();
  ASSERT_TRUE(applied) << applied.error();
  // Positions of realm 4 count as applied too, although their texts do not reach the mirror.
  EXPECT_EQ(*applied, head);
  EXPECT_EQ(mirror->journal_head(), head);
  auto s = server();
  auto st = s.status();
  ASSERT_TRUE(st);
  EXPECT_EQ(mirror->get_meta(store::meta::kOrigin).value(), st->first);
  auto full = s.execute(protocol::req::Status{});
  ASSERT_TRUE(full);
  ASSERT_TRUE(full->get("generation") != nullptr && full->get("generation")->is_str());
  EXPECT_EQ(mirror->origin_generation().value(), *full->get("generation")->if_str());
  EXPECT_EQ(mirror_text(Addr{3, 2, A + 699, Lane::NL}), std::optional<std::string>("drei-699"));
  EXPECT_EQ(mirror_text(Addr{4, 2, A + 1, Lane::NL}), std::nullopt);

  // Pages of 500 from 0 until an empty one, then realm 3 filled once from
  // 0 up to the head reached.
  std::vector<uint64_t> sinces;
  for (const auto& [since, realms] : journal_requests()) {
    EXPECT_EQ(realms, std::vector<uint64_t>{3});
    sinces.push_back(since);
  }
  // The first four starts belong to the replay: three pages, then the empty one at the head. The
  // last three are the backfill, which stops at the head without asking for an empty page.
  EXPECT_EQ(sinces, (std::vector<uint64_t>{0, 500, 1000, head, 0, 500, 1000}));
  EXPECT_EQ(drafts->unfilled().value(), std::vector<uint64_t>{});

  // Nothing new: one empty page, nothing applied.
  tap->requests.clear();
  auto again = pull_now();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  ASSERT_EQ(journal_requests().size(), 1u);
  EXPECT_EQ(journal_requests()[0].first, head);
}

// The store has the local role, and sync_filtered must see that before it sends a request.
TEST_F(PullFx, NotMirrorIsRefusedBeforeAnythingIsSent) {
  auto local = store::Store::create(tmp_ / "local", store::StoreRole::local);
  ASSERT_TRUE(local);
  auto r = client().sync_filtered(*local, std::nullopt);
  EXPECT_EQ(coded(r), "INVALID.not_mirror");
  EXPECT_TRUE(tap->requests.empty());
}

TEST_F(PullFx, AnotherServerIsRefusedAndNothingChanges) {
  fill(3, 2, 5, "x");
  ASSERT_TRUE(drafts->subscribe(3));
  // This pull ties the mirror to the first server; the later refusal compares against that origin.
  ASSERT_TRUE(pull_now());
  const uint64_t head = mirror->journal_head();
  const auto origin = mirror->get_meta(store::meta::kOrigin).value();

  // A second server with a folder and an origin of its own, used below with the same mirror and
  // drafts.
  const fs::path other = tmp_ / "srv2";
  ASSERT_TRUE(server::init(other, server::testutil::kAdmin, server::testutil::kAdminPassword,
                           {"localhost", "127.0.0.1"}, "Other"));
  auto run2 = server::Running::start(other, "127.0.0.1:0", limits());
  ASSERT_TRUE(run2) << run2.error();
  auto c2 = client::Client::connect_with(run2->address(), tls::tls_dir(other) / "ca.crt",
                                         protocol::req::PasswordLogin{std::string(server::testutil::kAdmin),
                                                                      std::string(server::testutil::kAdminPassword)},
                                         server::testutil::opts());
  ASSERT_TRUE(c2) << c2.error();
  auto st2 = c2->status();
  ASSERT_TRUE(st2);
  auto r = pull(*c2, *mirror, *drafts);
  // The message names the server's origin first and the mirror's second. pull checks this before
  // it tidies subscriptions, so the old cells are still there.
  EXPECT_EQ(coded(r), "INVALID.mirror_other_server server=" + st2->first + " store=" + *origin);
  EXPECT_EQ(mirror->journal_head(), head);
  EXPECT_EQ(mirror->get_meta(store::meta::kOrigin).value(), origin);
  EXPECT_EQ(mirror_text(Addr{3, 2, A + 4, Lane::NL}), std::optional<std::string>("x4"));
}

// The server folder changes while it is stopped; the mirror must notice and
// pull_or_rebuild must start it afresh.
struct RebuildCase {
  const char* name;
  bool shorter;  // an earlier copy of the folder put back; else a new generation
};

// Two ways for a server to stop matching its mirror: the same journal under another generation,
// and a journal that falls behind the mirror's head. A plain pull must refuse both, and the
// rebuild must end with equal contents.
TEST_F(PullFx, ReplacedServerGivesGenerationConflictAndRebuildEndsEqual) {
  for (const RebuildCase& c : {RebuildCase{"new generation", false}, RebuildCase{"shorter journal", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path mdir = tmp_ / "client" / "spiegel";
    // Session and mirror are let go before the mirror's directory is removed and created anew for
    // this round.
    session.reset();
    mirror.reset();
    fs::remove_all(mdir);
    auto m = store::Store::create(mdir, store::StoreRole::mirror);
    ASSERT_TRUE(m);
    mirror.emplace(std::move(*m));
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_TRUE(drafts->subscribe(3));
    // The server lives on from round to round, so each round writes to its own u: 5 and 15 in the
    // first, 6 and 16 in the second.
    const uint64_t u = c.shorter ? 6 : 5;

    fill(3, u, 3, "early");
    // The server is stopped before its folder is copied. The copy holds "early" but not "late",
    // which is written after the restart.
    running_.reset();
    const fs::path copy = tmp_ / "copy";
    fs::remove_all(copy);
    fs::copy(dir_, copy, fs::copy_options::recursive);
    ASSERT_NO_FATAL_FAILURE(start());
    fill(3, u + 10, 4, "late");
    ASSERT_NO_FATAL_FAILURE(reconnect());
    ASSERT_TRUE(pull_now());
    ASSERT_EQ(mirror->journal_head(), server_head());

    running_.reset();
    if (c.shorter) {
      fs::remove_all(dir_);
      fs::rename(copy, dir_);
    } else {
      // Opens the server's store directly, possible here because the server is down, and changes
      // nothing but the generation.
      auto st = store::Store::open(dir_);
      ASSERT_TRUE(st) << st.error();
      ASSERT_TRUE(st->put_meta(store::meta::kGeneration, "generation", "elsewhere"));
      ASSERT_TRUE(st->commit_or_rollback({}));
      ASSERT_TRUE(std::move(*st).close());
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(reconnect());
    if (c.shorter) {
      // The point of this round: the mirror has positions that the server no longer has.
      ASSERT_LT(server_head(), mirror->journal_head());
    }

    EXPECT_EQ(coded(pull_now()), "CONFLICT.mirror_generation");
    auto r = pull_or_rebuild(client(), *mirror, *drafts);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->second);
    // The mirror was emptied, so the replay runs from 0 and applies as many positions as the
    // server's head says.
    EXPECT_EQ(r->first, server_head());
    auto st = server().status();
    ASSERT_TRUE(st);
    EXPECT_EQ(mirror->get_meta(store::meta::kOrigin).value(), st->first);
    EXPECT_NO_FATAL_FAILURE(expect_mirror_equal({3}));
    // "late0" was written after the copy was made. Putting the copy back removes it from the
    // server, and the rebuilt mirror must not keep it.
    EXPECT_EQ(mirror_text(Addr{3, u + 10, A, Lane::NL}),
              c.shorter ? std::nullopt : std::optional<std::string>("late0"));

    // Equal again: a plain pull goes through, nothing rebuilt.
    auto again = pull_or_rebuild(client(), *mirror, *drafts);
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(again->second);
  }
}

// Realms 3 and 5 are on the server, 12 is neither there nor made offline, and 44451 and 44452 are
// not set up yet. After the pulls 12 and the withdrawn 5 must be gone, while the system realms and
// the offline realm 20 stay.
TEST_F(PullFx, SubscriptionsFollowTheServersListExceptSystemAndOfflineRealms) {
  fill(3, 2, 2, "drei");
  fill(5, 2, 2, "fuenf");
  for (uint64_t r : {3, 5, 12, 44451, 44452}) ASSERT_TRUE(drafts->subscribe(r));
  // Realm 20 made offline and not handed over: the server does not list it.
  ASSERT_TRUE(drafts->create_local_realm(20, "unterwegs", {}));
  ASSERT_TRUE(drafts->is_subscribed(20).value());
  ASSERT_TRUE(pull_now());
  EXPECT_EQ(mirror_text(Addr{5, 2, A + 1, Lane::NL}), std::optional<std::string>("fuenf1"));

  // Ulla may no longer read realm 5.
  local(protocol::req::GrantSet{.user = std::string(testutil::kUser), .realm = 5, .read = false, .write = false});
  auto r = pull_now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(drafts->subscriptions().value(), (std::vector<uint64_t>{3, 20, 44451, 44452}));
  EXPECT_EQ(mirror_text(Addr{5, 2, A + 1, Lane::NL}), std::nullopt);
  EXPECT_EQ(mirror_text(Addr{3, 2, A + 1, Lane::NL}), std::optional<std::string>("drei1"));
  EXPECT_TRUE(drafts->local_realm(20).value().has_value());
  // Realm 20 is skipped by the backfill while the server does not list it, and so stays unfilled.
  // The two system realms are backfilled even when unlisted.
  EXPECT_TRUE(drafts->unfilled().value() == std::vector<uint64_t>{20});

  // unsubscribe drops the record and the cells.
  ASSERT_TRUE(unsubscribe(*mirror, *drafts, 3));
  EXPECT_FALSE(drafts->is_subscribed(3).value());
  EXPECT_EQ(mirror_text(Addr{3, 2, A + 1, Lane::NL}), std::nullopt);
}

// The first pull finds neither system realm and subscribes to nothing; the one after they are set
// up takes on both.
TEST_F(PullFx, SnapshotAndExportRealmsAreSubscribedOnceTheServerHasThem) {
  ASSERT_TRUE(pull_now());
  EXPECT_FALSE(drafts->is_subscribed(44451).value());
  EXPECT_FALSE(drafts->is_subscribed(44452).value());
  local(protocol::req::SnapshotInit{});
  local(protocol::req::ExportInit{});
  // The export realm is listed to those who may read it.
  local(protocol::req::GrantSet{.user = std::string(testutil::kUser), .realm = 44452, .read = true, .write = false});
  auto r = pull_now();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(drafts->is_subscribed(44451).value());
  EXPECT_TRUE(drafts->is_subscribed(44452).value());
  // pull subscribes before it looks for unfilled realms, so both are filled in the same call.
  EXPECT_EQ(drafts->unfilled().value(), std::vector<uint64_t>{});
}

// Realm 5 is subscribed when the mirror's head is already past its older cells. The replay goes on
// from the head, and a separate backfill has to fetch what lies before it.
TEST_F(PullFx, LateSubscriptionIsPulledFromTheHeadOnAndBackfilledOnce) {
  fill(5, 2, 30, "alt");  // before the subscription
  // Fills the journal up with just as many cells as are missing to reach 900.
  fill(3, 2, 900 - server_head(), "drei");
  ASSERT_TRUE(drafts->subscribe(3));
  ASSERT_TRUE(pull_now());
  const uint64_t head = mirror->journal_head();
  ASSERT_GE(head, 900u);
  EXPECT_EQ(mirror_text(Addr{5, 2, A + 3, Lane::NL}), std::nullopt);

  ASSERT_TRUE(drafts->subscribe(5));
  fill(5, 3, 2, "neu");
  // Overwrites the last of the 30 older cells after the first pull; the newer text has to win over
  // the "alt29" further back in the journal.
  server_put(Addr{5, 2, A + 29, Lane::NL}, "alt29 geaendert");
  tap->requests.clear();
  ASSERT_TRUE(pull_now());
  auto reqs = journal_requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].first, head);
  EXPECT_EQ(reqs[0].second, (std::vector<uint64_t>{3, 5}));
  size_t backfills = 0;
  // A request for realm 5 alone is a backfill, as the replay asks for 3 and 5 together.
  for (const auto& [since, realms] : reqs) backfills += realms == std::vector<uint64_t>{5} ? 1 : 0;
  EXPECT_GE(backfills, 1u);
  // This cell lies before the old head and has not changed since, so the replay could not have
  // brought it.
  EXPECT_EQ(mirror_text(Addr{5, 2, A + 3, Lane::NL}), std::optional<std::string>("alt3"));
  EXPECT_EQ(mirror_text(Addr{5, 2, A + 29, Lane::NL}), std::optional<std::string>("alt29 geaendert"));
  EXPECT_EQ(mirror_text(Addr{5, 3, A + 1, Lane::NL}), std::optional<std::string>("neu1"));
  EXPECT_EQ(drafts->unfilled().value(), std::vector<uint64_t>{});
  EXPECT_NO_FATAL_FAILURE(expect_mirror_equal({3, 5}));

  tap->requests.clear();
  ASSERT_TRUE(pull_now());
  // Once marked as filled, realm 5 must not be fetched on its own again.
  for (const auto& [since, realms] : journal_requests()) EXPECT_NE(realms, std::vector<uint64_t>{5});
}

}  // namespace
}  // namespace orvalin::drafts
