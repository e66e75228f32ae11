/*
 * Runs a session over a real store on disk and checks both what its calls return and what they
 * leave behind: texts, journal entries, users, realms and templates. The fixture writes a store,
 * closes it and only then opens the session on the same folder, so a test starts from data that
 * has been through a close and an open. Tests act through the session and look at the outcome
 * through it again or directly in the store behind it. Errors are compared in their coded form,
 * and journal numbers returned by one call are the starting point for later checks.
 */
#include "core/serve/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/protocol/auth.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::session {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
namespace req = protocol::req;

// A session opened by a test is a local of the test body and is destroyed before the fixture's
// members, so the store is let go before its temporary folder is.
class LocalSession : public ::testing::Test {
 protected:
  // A store of the given role with realm 3 ("notes") made by the store's own writer.
  Session open(store::StoreRole role = store::StoreRole::local, std::string user = "anna") {
    // Each call gets a folder of its own; the last one is `path_`.
    path_ = dir_ / ("s" + std::to_string(++stores_));
    {
      auto created = store::Store::create(path_, role);
      if (!created) ADD_FAILURE() << coded(created);
      // A mirror store is left without realm 3. Realm creation on a mirror is an error, which the
      // tests below check through the session.
      if (role != store::StoreRole::mirror) {
        // The creator is "anna" whatever user the session is opened for. A test that looks for the
        // session's user in new journal entries therefore opens as someone else, such as "berta"
        // or "bea".
        EXPECT_TRUE(created->create_realm_owned(3, "notes", "", "anna", std::nullopt));
      }
      // The writer is closed before the session opens the same path, and closing consumes it,
      // hence the move.
      EXPECT_TRUE(std::move(*created).close());
    }
    auto s = Session::open_local(path_, std::move(user));
    if (!s) ADD_FAILURE() << coded(s);
    // `*s` is an lvalue inside the result, so without the move the return would ask for a copy of
    // the session.
    return std::move(*s);
  }
  // Reaches past the session to its store. std::get throws if the backend is not a local one, and
  // the reference is good only while the session stays open and is not moved.
  store::Store& st(Session& s) { return std::get<Session::Local>(s.backend()).store; }

  orvtest::TempDir dir_;
  std::filesystem::path path_;
  int stores_ = 0;
};

// The limiter revision is 7 * 108 = 756 after the first opening and still 756 after the second, so
// opening must notice that a store is already seeded. A server store opened the same way stays at
// 0.
TEST_F(LocalSession, OpeningSeedsLimiterTextsOnlyInLocalStores) {
  Session local = open();
  EXPECT_EQ(*st(local).limiter_rev(), 7u * 108u);
  EXPECT_EQ(local.user(), "anna");
  ASSERT_TRUE(std::move(local).close());

  // Reopening adds nothing and the journal never saw the texts.
  auto again = Session::open_local(path_, "anna");
  ASSERT_TRUE(again);
  EXPECT_EQ(*st(*again).limiter_rev(), 7u * 108u);
  // status() pairs the store id with the journal head. Seeding through the journal would have
  // pushed the head past 3.
  EXPECT_EQ(again->status()->second, 3u);  // the realm creation only
  ASSERT_TRUE(std::move(*again).close());

  orvtest::TempDir other;
  auto server = store::Store::create(other / "srv", store::StoreRole::server);
  ASSERT_TRUE(server && std::move(*server).close());
  auto srv = Session::open_local(other / "srv", "anna");
  ASSERT_TRUE(srv);
  EXPECT_EQ(*st(*srv).limiter_rev(), 0u);

  // Opening does not create: a path without a store is an error.
  EXPECT_FALSE(Session::open_local(other / "missing", "anna"));
}

TEST_F(LocalSession, ServerOperationsAreRefusedBeforeTheStore) {
  Session s = open();
  // Each element is wrapped in a Request because a braced list in a range-for needs one common
  // type.
  for (protocol::Request r : {protocol::Request(req::Wait{}), protocol::Request(req::Sessions{}),
                              protocol::Request(req::Logout{})}) {
    EXPECT_EQ(coded(s.execute(r)), "BAD_REQUEST.needs_server") << r.op();
  }
  // A request that needs no server still succeeds after the three refusals, so they left the
  // session usable.
  auto st = s.execute(req::Status{});
  ASSERT_TRUE(st) << coded(st);
  EXPECT_TRUE(st->get("ok") && *st->get("ok")->if_bool());
}

// The session user and the added user are both "bert" because the Password request carries no user
// name: the session decides whose hash is replaced.
TEST_F(LocalSession, PasswordsAreHashedBeforeTheOperation) {
  Session s = open(store::StoreRole::local, "bert");
  // Seven characters against a minimum of eight. The refusal comes before anything is stored, so
  // the user list stays empty.
  EXPECT_EQ(coded(s.execute(req::UserAdd{.name = "bert", .password = "1234567"})),
            "INVALID.password_too_short min=8");
  EXPECT_TRUE(st(s).users()->empty());

  ASSERT_TRUE(s.execute(req::UserAdd{.name = "bert", .password = "first-secret"}));
  auto found = st(s).find_user("bert");
  // Two layers to check: the lookup itself can fail, and a lookup that works can find nobody. Only
  // then may the hash in `second` be read.
  ASSERT_TRUE(found && *found);
  EXPECT_TRUE(auth::verify_password("first-secret", (*found)->second));

  // Whoever opened the store changes the password without the old one.
  auto changed = s.execute(req::Password{.old = "wrong", .new_ = "second-secret"});
  ASSERT_TRUE(changed) << coded(changed);
  found = st(s).find_user("bert");
  EXPECT_TRUE(auth::verify_password("second-secret", (*found)->second));
}

TEST_F(LocalSession, CellCallsRunAsTheSessionUser) {
  Session s = open();
  const Addr a{3, 1, 100'000'000, Lane::NL};
  auto seq = s.put_text_if(a, "# Title\nbody", store::Expect::absent());
  ASSERT_TRUE(seq) << coded(seq);
  EXPECT_EQ(*s.get_text(a), std::optional<std::string>("# Title\nbody"));
  // The same expectation held for the first write and fails now because the cell is filled. Only
  // the leading code is compared, not the details after it.
  EXPECT_EQ(coded(s.put_text_if(a, "again", store::Expect::absent())).substr(0, 8), "CONFLICT");
  // The journal is read from after the given number, so starting at `*seq - 1` gives the write
  // itself as the single entry.
  auto entries = s.journal(*seq - 1, 10);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].user, "anna");

  auto del = s.delete_if(a, std::nullopt);
  ASSERT_TRUE(del);
  EXPECT_EQ(*s.get_text(a), std::nullopt);
  auto [id, head] = *s.status();
  EXPECT_EQ(id, st(s).store_id());
  EXPECT_EQ(head, *del);

  auto realms = s.realms();
  ASSERT_TRUE(realms);
  EXPECT_EQ(realms->back(), (std::pair<uint64_t, std::string>{3, "notes"}));
  // The realm was made as "notes", so a taken "NOTES" shows that realm names are compared without
  // regard to case.
  auto check = s.realm_check(3, "NOTES");
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->realm_free);
  EXPECT_FALSE(check->name_free);
}

// Cells at the same v become one row with the left and right first lines side by side. A v that is
// filled in one lane only still gets its row, with nullopt for the other lane.
TEST_F(LocalSession, AnchorsFoldBothLanes) {
  Session s = open();
  auto empty = s.anchors(3, 1);  // the u-Bahn holds only its head
  ASSERT_TRUE(empty) << coded(empty);
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(s.put_text_if({3, 1, 100'000'000, Lane::NL}, "\n  Erste Notiz  \nmehr", std::nullopt));
  ASSERT_TRUE(s.put_text_if({3, 1, 200'000'000, Lane::NL}, "links", std::nullopt));
  ASSERT_TRUE(s.put_text_if({3, 1, 200'000'000, Lane::NR}, "rechts", std::nullopt));
  ASSERT_TRUE(s.put_text_if({3, 1, 200'000'001, Lane::NR}, "nur rechts", std::nullopt));
  auto rows = s.anchors(3, 1);
  ASSERT_TRUE(rows) << coded(rows);
  EXPECT_EQ(*rows, (std::vector<Anchor>{{100'000'000, "Erste Notiz", std::nullopt},
                                        {200'000'000, "links", "rechts"},
                                        {200'000'001, std::nullopt, "nur rechts"}}));
}

TEST(FirstLine, Cases) {
  EXPECT_EQ(first_line("\r\n  \n  Wort  \nrest"), "Wort");
  EXPECT_EQ(first_line(std::string(300, 'x')), std::string(120, 'x'));
  // The limit counts characters, not bytes. The two bytes of "ä" take the place of two x, leaving
  // 129 characters in 130 bytes; the cut keeps "ä" and 119 x, which is 120 characters in 121
  // bytes.
  EXPECT_EQ(first_line(std::string(130, 'x').replace(0, 2, "ä")), std::string("ä") + std::string(119, 'x'));
  EXPECT_EQ(first_line("   "), "");
  EXPECT_EQ(first_line(""), "");
}

TEST_F(LocalSession, UnconditionalWriteDeleteAndRealmCreate) {
  Session s = open(store::StoreRole::local, "berta");
  const Addr a{3, 1, 100'000'000, Lane::NL};
  auto first = s.put_text(a, "eins");
  ASSERT_TRUE(first) << coded(first);
  auto second = s.put_text(a, "zwei");  // replaces whatever is there
  ASSERT_TRUE(second) << coded(second);
  // One write takes one journal number, so consecutive calls with nothing between them differ by
  // exactly one.
  EXPECT_EQ(*second, *first + 1);
  EXPECT_EQ(*s.get_text(a), "zwei");

  auto gone = s.delete_(a);
  ASSERT_TRUE(gone) << coded(gone);
  EXPECT_EQ(*gone, *second + 1);
  EXPECT_EQ(*s.get_text(a), std::nullopt);
  // Deleting an empty cell is an error and not a silent success, even right after a delete that
  // worked.
  EXPECT_EQ(coded(s.delete_(a)), "NOT_FOUND.cell_empty addr=R3 u1 v100000000 NL");

  // Number 0: the store picks the first free number; only the journal number comes back.
  auto made = s.realm_create(0, "zweites");
  ASSERT_TRUE(made) << coded(made);
  EXPECT_EQ(*made, s.status()->second);
  auto realms = s.realms();
  ASSERT_TRUE(realms);
  // Realm 3 came from the fixture, so the first free number is 1, and the list is ordered by
  // number and not by creation.
  EXPECT_EQ(*realms, (std::vector<std::pair<uint64_t, std::string>>{{1, "zweites"}, {3, "notes"}}));
  // Starting after the delete leaves out the fixture's own realm creation by "anna", which would
  // fail the checks in the loop.
  auto journal = s.journal(*gone, 100);
  ASSERT_TRUE(journal);
  // Without this flag the loop would also pass on a journal that lacks the entry.
  bool journaled = false;
  for (const auto& e : *journal) {
    if (e.op == model::Op::realm_create) {
      journaled = true;
      EXPECT_EQ(e.user, "berta");
      EXPECT_EQ(e.name, "zweites");
      EXPECT_EQ(e.addr.realm, 1u);
    }
  }
  EXPECT_TRUE(journaled);
  EXPECT_EQ(coded(s.realm_create(3, "other")).substr(0, 11), "REALM_TAKEN");
  ASSERT_TRUE(std::move(s).close());

  Session m = open(store::StoreRole::mirror);
  EXPECT_EQ(coded(m.realm_create(0, "x")), "READ_ONLY.mirror");
  // This store has no realm 3 at all, yet the answer is about the role: the mirror check comes
  // before the realm is looked up.
  EXPECT_EQ(coded(m.put_text(a, "x")), "READ_ONLY.mirror");
}

TEST_F(LocalSession, ImportAndTransferUnderTheSessionUser) {
  Session s = open(store::StoreRole::local, "bea");
  constexpr uint64_t S = store::kAnchorStride;
  const uint64_t before = s.status()->second;
  auto imported = s.import_cells(3, 2, {{1, Lane::NL, "meta"}, {S, Lane::NL, "# One"}, {2 * S, Lane::NL, "# Two"}});
  ASSERT_TRUE(imported) << coded(imported);
  // An import returns its first and last journal number, so the range starts right after `before`
  // and ends at the head.
  EXPECT_EQ(imported->first, before + 1);
  EXPECT_EQ(imported->second, s.status()->second);
  EXPECT_EQ(s.get_text(Addr{3, 2, 2 * S, Lane::NL}).value(), "# Two");
  EXPECT_EQ(st(s).journal_since(before, 100).value().back().user, "bea");
  // The position 3 * S is free, but an import wants the whole u unwritten, and the first import
  // filled it.
  EXPECT_EQ(coded(s.import_cells(3, 2, {{3 * S, Lane::NL, "x"}})), "NOT_FREE.ubahn_written realm=3 u=2");

  auto moved = s.transfer_realm(40, "Offline", "tx-1", true, {{1, S, Lane::NL, "away"}, {2, S, Lane::NR, "too"}});
  ASSERT_TRUE(moved) << coded(moved);
  // A transfer returns the journal head and the number of cells written, here two.
  EXPECT_EQ(*moved, (std::pair<uint64_t, uint64_t>{s.status()->second, 2}));
  EXPECT_EQ(s.get_text(Addr{40, 2, S, Lane::NR}).value(), "too");
  // The same cells once more after a lost reply: accepted, nothing differs.
  moved = s.transfer_realm(40, "Offline", "tx-1", false, {{1, S, Lane::NL, "away"}});
  ASSERT_TRUE(moved) << coded(moved);
  // Realm 40 exists by now, but it was made by "tx-1". Without the create flag another transfer
  // name does not find it.
  EXPECT_EQ(coded(s.transfer_realm(40, "Offline", "tx-2", false, {})), "NOT_FOUND.transfer_realm realm=40");

  // The two operations answer through the session too.
  auto reply = s.execute(req::RealmTransfer{.realm = 41, .name = "Second", .transfer = "tx-3", .create = true,
                                            .cells = {{1, S, Lane::NL, "x"}}});
  ASSERT_TRUE(reply) << coded(reply);
  EXPECT_EQ(*reply->get("written")->as_i64(), 1);
  diff::Query q;
  // `before` also precedes realm 40, so the realm filter is what keeps that transfer out of the
  // count.
  q.since = before;
  q.realms = {41};
  reply = s.execute(req::Diff{q});
  ASSERT_TRUE(reply) << coded(reply);
  EXPECT_EQ(*reply->get("count")->as_i64(), 2);  // the realm and the cell; head writes fold
  EXPECT_EQ(*reply->get("rows")->if_list()->front().get("title")->if_str(), "x");
}

TEST_F(LocalSession, MirrorSessionsImportNothing) {
  Session s = open(store::StoreRole::mirror);
  EXPECT_EQ(coded(s.import_cells(3, 1, {{store::kAnchorStride, Lane::NL, "x"}})), "READ_ONLY.mirror");
  // A transfer without cells is refused too, so the refusal does not depend on there being
  // something to write.
  EXPECT_EQ(coded(s.transfer_realm(40, "Offline", "t", true, {})), "READ_ONLY.mirror");
}

}  // namespace
}  // namespace orvalin::session

namespace orvalin::session {
namespace {

TEST_F(LocalSession, TemplatesThroughTheSession) {
  Session s = open();
  EXPECT_TRUE(s.templates()->empty());
  auto rules = ladestation::Rules::from_levels({3, 1}, {"§"});
  ASSERT_TRUE(rules);
  auto v = s.template_save(ladestation::Template{" Kapitel ", *rules});
  ASSERT_TRUE(v) << coded(v);
  EXPECT_EQ(*v, 100'000'000);
  // The name is trimmed before it is stored, so " Kapitel " and "Kapitel" are one template: the
  // second save returns the same position and the list keeps a single entry.
  EXPECT_EQ(*s.template_save(ladestation::Template{"Kapitel", *rules}), 100'000'000);
  EXPECT_EQ(coded(s.template_save(ladestation::Template{"", *rules})), "INVALID.template_name");
  auto listed = s.templates();
  ASSERT_TRUE(listed) << coded(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), (ladestation::Template{"Kapitel", *rules}));
  EXPECT_EQ(*s.template_delete("Kapitel "), true);
  // Deletion trims the name as well. A template that is already gone gives false, not an error.
  EXPECT_EQ(*s.template_delete("Kapitel"), false);
  EXPECT_TRUE(s.templates()->empty());
  ASSERT_TRUE(std::move(s).close());
}

}  // namespace
}  // namespace orvalin::session

#pragma GCC diagnostic pop
