/*
 * Runs snapshot saving, listing and reading against real stores. Fixture tests build anchors with
 * text in realm R, save references to them through save(), and then look at the cells, the journal
 * head and the version counts as well as the returned values. raw() plants cells that the normal
 * calls would not leave behind, such as junk, gaps and forged totals. The final test leaves the
 * fixture aside: it closes and reopens a store around injected faults, to see what a failed save
 * leaves on disk.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/snapshot.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using store_test::kBudget;
using store_test::R;
using store_test::S;

constexpr uint64_t P = kSnapshotRealm;

struct SnapshotFx : store_test::StoreFx {
  SnapshotFx() : StoreFx(StoreRole::local, {R, kExportRealm}) {}

  // A new anchor of (R, 1) with `versions` versions; returns its number.
  uint64_t anchor(int versions, const std::string& text = "t") {
    // anchor_create() returns the address number of version 1, and dividing by S gives the anchor
    // number. Version i holds the text followed by i, so a test can tell from a text which version
    // was copied.
    auto v = s->anchor_create(R, 1, text + "1", "u");
    EXPECT_TRUE(v) << v.error();
    for (int i = 2; i <= versions; ++i) EXPECT_TRUE(s->version_create(R, 1, *v / S, text + std::to_string(i), "u"));
    return *v / S;
  }
  Result<SnapSaved> save(const std::vector<Addr>& refs, std::string_view name = "",
                         std::optional<uint64_t> anchor = std::nullopt, uint64_t project = 1) {
    return s->snapshot_save(project, name, anchor, refs, kBudget, "ann");
  }
};

// Versions count from 1 and offsets from 0: nl(2, 3) has v = 200000002.
Addr nl(uint64_t a, uint64_t version) { return Addr{R, 1, a * S + version - 1, Lane::NL}; }

TEST(SnapshotStore, InitCreatesTheRealmOnce) {
  SnapshotFx fx;
  const uint64_t h0 = fx.st().journal_head();
  auto h = fx.st().snapshot_init("ann");
  ASSERT_TRUE(h) << h.error();
  // The three journal entries are the realm, the head of project 1 and the head of the realm, in
  // that order. A second init adds none and returns the same number.
  EXPECT_EQ(*h, h0 + 3);
  EXPECT_TRUE(fx.st().realm_defined(P));
  EXPECT_EQ(fx.journal_after(h0), (std::vector<std::string>{"realm_create R44451 u0 v0 NL", "put R44451 u1 v2 NL",
                                                              "put R44450 u44451 v1 NL"}));
  auto rhead = fx.st().realm_head(P);
  ASSERT_TRUE(rhead && *rhead);
  EXPECT_EQ((*rhead)->short_, "Snapshots");
  EXPECT_EQ((*rhead)->long_, "Snapshots (eine u-Bahn je Projekt)");
  EXPECT_EQ((*rhead)->counter, 1u);
  EXPECT_EQ(*fx.st().u_head(P, 1).value(), structure::Head{});
  EXPECT_EQ(*fx.st().snapshot_init("ann"), h0 + 3);  // nothing more
  SnapshotFx mirror_fx;
  store_test::StoreFx mirror(StoreRole::mirror);
  EXPECT_EQ(coded(mirror.st().snapshot_init("a")), "READ_ONLY.mirror");
  // The role is checked before the references, so the mirror's refusal comes first although nl(1,
  // 1) does not exist there.
  EXPECT_EQ(coded(mirror.st().snapshot_save(1, "", std::nullopt, {nl(1, 1)}, kBudget, "a")), "READ_ONLY.mirror");
}

TEST(SnapshotStore, ReferenceChecks) {
  SnapshotFx fx;
  const uint64_t a = fx.anchor(1);
  const uint64_t h0 = fx.st().journal_head();
  EXPECT_EQ(coded(fx.save({})), "INVALID.snapshot_empty");
  // Realm 44452 is a content realm here; 44451 and undefined realms are not.
  fx.raw(kExportRealm, 1, S, Lane::NL, orvdb::val::Val("profile"));
  // The first reference is good and the other five fail, listed in the order given. Three are no
  // content anchors: the snapshot realm, an undefined realm and a v below the stride. Two have a
  // valid address without a text, one of them because the NR lane of that cell is empty.
  EXPECT_EQ(coded(fx.save({Addr{kExportRealm, 1, S, Lane::NL}, Addr{P, 1, S, Lane::NL}, Addr{99, 1, S, Lane::NL},
                           Addr{R, 1, 5, Lane::NL}, nl(a, 2), Addr{R, 1, a * S, Lane::NR}})),
            "NOT_FOUND.snapshot_refs count=5 list=R44451 u1 v100000000 NL (no content anchor), R99 u1 v100000000 "
            "NL (no content anchor), R7 u1 v5 NL (no content anchor), R7 u1 v100000001 NL (empty), R7 u1 "
            "v100000000 NR (empty)");
  std::vector<Addr> many(25, nl(a, 3));
  auto r = fx.save(many);
  EXPECT_EQ(r.error().get_if<error::Error::Msg>()->params[0].second, "25");
  const std::string message = r.error().message();
  // Twenty listed references are joined by 19 commas, while the count parameter still says 25.
  EXPECT_EQ(std::count(message.begin(), message.end(), ','), 19);
  EXPECT_EQ(coded(fx.save({nl(a, 1)}, std::string(201, 'x'))), "INVALID.snapshot_name");
  // The limit of 200 applies after trimming, so the blanks around the name do not count.
  EXPECT_EQ(coded(fx.save({nl(a, 1)}, "  " + std::string(200, 'x') + " \n")), "<ok>");
  EXPECT_GT(fx.st().journal_head(), h0);
}

TEST(SnapshotStore, FreezesOncePerAnchorAndOnlyTheNewest) {
  SnapshotFx fx;
  const uint64_t a = fx.anchor(2, "a");  // versions 1, 2
  const uint64_t b = fx.anchor(1, "b");
  const uint64_t c = fx.anchor(1, "c");
  fx.raw(R, 1, c * S, Lane::NR, orvdb::val::Val("c side"));
  // a: the first NL reference names version 1 (not newest): no freeze, and
  // the later reference to the newest is skipped. b: frozen once. c: NR only.
  auto s = fx.save({nl(a, 1), nl(a, 2), nl(b, 1), nl(b, 1), Addr{R, 1, c * S, Lane::NR}});
  ASSERT_TRUE(s) << s.error();
  // `frozen` lists the new copies and not the references. The repeated reference to b yields one
  // copy.
  EXPECT_EQ(s->frozen, (std::vector<Addr>{nl(b, 2)}));
  EXPECT_EQ(*fx.st().get_text(nl(b, 2)), "b1");
  EXPECT_EQ(*fx.st().top_version(R, 1, a), 2u);
  EXPECT_EQ(*fx.st().top_version(R, 1, c), 1u);
  // The referenced version is no longer the newest: it cannot change.
  EXPECT_EQ(coded(fx.st().put_text_if(nl(b, 1), "x", "u", std::nullopt)).substr(0, 24), "OLD_VERSION.not_newest v");
  EXPECT_EQ(s->u, 1u);
  EXPECT_EQ(s->anchor, 1u);
  EXPECT_EQ(s->v, S);
  EXPECT_EQ(s->parts, 1u);
  EXPECT_EQ(s->name, "snap-1");
  auto got = fx.st().snapshot_get(1, S);
  ASSERT_TRUE(got) << got.error();
  // The snapshot keeps the addresses as they were given, in order and with duplicates. It points
  // at version 1 of b and not at the copy above it.
  EXPECT_EQ(got->refs, (std::vector<Addr>{nl(a, 1), nl(a, 2), nl(b, 1), nl(b, 1), Addr{R, 1, c * S, Lane::NR}}));
}

TEST(SnapshotStore, AnchorsRevisionsNamesAndListing) {
  SnapshotFx fx;
  const uint64_t a = fx.anchor(1);
  // An NR reference is never frozen, so the saves of this test leave the anchor's versions alone
  // and can repeat the same address.
  fx.raw(R, 1, a * S, Lane::NR, orvdb::val::Val("side"));
  auto first = fx.save({Addr{R, 1, a * S, Lane::NR}}, "  Sent to Bob ");
  EXPECT_EQ(coded(first), "<ok>");
  // A stale counter (1) and anchors 2, 3 taken behind its back: the next is 4.
  fx.raw(P, 1, 2 * S, Lane::NL, orvdb::val::Val("junk"));
  fx.raw(P, 1, 3 * S + 4, Lane::NR, orvdb::val::Val("junk"));
  auto second = fx.save({Addr{R, 1, a * S, Lane::NR}}, "", std::nullopt, 0);  // project 0 is 1
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->anchor, 4u);
  EXPECT_EQ(second->name, "snap-4");
  // Revisions: a named one, then an unnamed one takes version 1's name.
  auto rev = fx.save({Addr{R, 1, a * S, Lane::NR}}, "renamed", 1);
  ASSERT_TRUE(rev) << rev.error();
  EXPECT_EQ(rev->v, S + 1);
  EXPECT_EQ(rev->name, "renamed");
  // A blank name counts as no name. It takes the one stored at version 1, "Sent to Bob", and not
  // that of the latest revision, "renamed".
  auto rev2 = fx.save({Addr{R, 1, a * S, Lane::NR}, Addr{R, 1, a * S, Lane::NR}}, " ", 1);
  ASSERT_TRUE(rev2);
  EXPECT_EQ(rev2->name, "Sent to Bob");
  EXPECT_EQ(coded(fx.save({Addr{R, 1, a * S, Lane::NR}}, "", 9)), "NOT_FOUND.snapshot_anchor anchor=9 u=1");
  EXPECT_EQ(coded(fx.save({Addr{R, 1, a * S, Lane::NR}}, "", std::nullopt, 2)), "NOT_FOUND.snapshot_project u=2");

  auto list = fx.st().snapshot_list(1);
  ASSERT_TRUE(list) << list.error();
  // Anchor 2 is absent because its text does not decode, and anchor 3 because its cell lies in the
  // NR lane, which the listing does not read. Both still count as taken when a new anchor is
  // chosen.
  EXPECT_EQ(*list, (std::vector<SnapInfo>{
                       {1, "Sent to Bob", {{S, 1, 1}, {S + 1, 1, 1}, {S + 2, 2, 1}}},
                       {4, "snap-4", {{4 * S, 1, 1}}},
                   }));
  // Listing a project that does not exist gives an empty list, where saving into it is an error.
  EXPECT_EQ(fx.st().snapshot_list(2)->size(), 0u);
}

TEST(SnapshotStore, MultiPartRevisionsReadBack) {
  SnapshotFx fx;
  const uint64_t a = fx.anchor(1);
  std::vector<Addr> refs;
  for (uint64_t i = 0; i < 30; ++i) refs.push_back(Addr{R, 1, a * S + i, Lane::NR});
  for (uint64_t i = 0; i < 30; ++i) fx.raw(R, 1, a * S + i, Lane::NR, orvdb::val::Val("n"));
  // The one-character name reserves 49 characters, and the remaining 44 carry 33 bytes. An address
  // takes seven here: lane, realm and u one each, v four. Four to a part make 8 parts for 30
  // references, the last holding two.
  auto s = fx.st().snapshot_save(1, "s", std::nullopt, refs, 49 + 44, "ann");  // four references a part
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->parts, 8u);
  auto got = fx.st().snapshot_get(1, S);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->parts, 8u);
  EXPECT_EQ(got->refs, refs);
  EXPECT_EQ(fx.st().snapshot_list(1)->front().revisions, (std::vector<SnapRevision>{{S, 30, 8}}));
  // The parts lie at S to S + 7. S + 1 therefore holds part 2, which cannot start a read, and S +
  // 9 is past the end.
  EXPECT_EQ(coded(fx.st().snapshot_get(1, S + 1)), "INVALID.snapshot_not_start u=1 v=100000001 part=2");
  EXPECT_EQ(coded(fx.st().snapshot_get(1, S + 9)), "NOT_FOUND.snapshot_at u=1 v=100000009");
  EXPECT_EQ(coded(fx.st().snapshot_get(0, S)), "INVALID.addr_min_1");
  // Offset 3 is the fourth part. Removing it must fail the whole read and not shorten the list.
  fx.raw(P, 1, S + 3, Lane::NL, std::nullopt);
  EXPECT_EQ(coded(fx.st().snapshot_get(1, S)), "NOT_FOUND.snapshot_part part=4");
  // A forged total is not trusted: the read stops at the first gap.
  fx.raw(P, 1, 7 * S, Lane::NL, orvdb::val::Val(snapshot::encode_part("x", 1, UINT64_MAX, refs)));
  EXPECT_EQ(coded(fx.st().snapshot_get(1, 7 * S)), "NOT_FOUND.snapshot_part part=2");
  fx.raw(P, 1, 8 * S, Lane::NL, orvdb::val::Val("garbage"));
  EXPECT_EQ(coded(fx.st().snapshot_get(1, 8 * S)), "INVALID.not_snapshot_cell");
  // The same cell makes snapshot_get() fail, while the name lookup treats it as having no name.
  EXPECT_EQ(*fx.st().snapshot_first_part(1, 8), std::nullopt);
  EXPECT_EQ(*fx.st().snapshot_first_part(1, 1), std::optional<std::string>("s"));
  EXPECT_EQ(coded(fx.st().snapshot_first_part(1, 0)), "INVALID.addr_min_1");
}

TEST(SnapshotStore, FailedSaveLeavesNothing) {
  SnapshotFx fx;
  const uint64_t a = fx.anchor(1);
  const uint64_t h0 = fx.st().journal_head();
  // The project check fails after the realm was created and a version frozen.
  EXPECT_EQ(coded(fx.save({nl(a, 1)}, "", std::nullopt, 3)), "NOT_FOUND.snapshot_project u=3");
  EXPECT_FALSE(fx.st().realm_defined(P));
  EXPECT_EQ(fx.st().journal_head(), h0);
  EXPECT_EQ(*fx.st().top_version(R, 1, a), 1u);
  // The codec's refusal comes after the freeze.
  EXPECT_EQ(coded(fx.st().snapshot_save(1, "", std::nullopt, {nl(a, 1)}, 40, "ann")), "INVALID.snapshot_part_size");
  EXPECT_FALSE(fx.st().realm_defined(P));
  EXPECT_EQ(*fx.st().top_version(R, 1, a), 1u);
  EXPECT_EQ(fx.st().journal_head(), h0);
  // The same store must accept a proper save after the two failures, so they may not leave it in a
  // broken state.
  EXPECT_TRUE(fx.save({nl(a, 1)}));
}

// A reference to the last version an anchor can hold cannot be frozen: the
// copy would land on the next anchor's first version.
TEST(SnapshotStore, FreezeNeverSpillsIntoTheNextAnchor) {
  SnapshotFx fx;
  const uint64_t a = fx.anchor(1);
  // Offset S - 1 is the last cell of the anchor; one step further is version 1 of the next one,
  // which the final check expects to be empty.
  fx.raw(R, 1, a * S + S - 1, Lane::NL, orvdb::val::Val("last"));
  EXPECT_EQ(coded(fx.save({Addr{R, 1, a * S + S - 1, Lane::NL}})), "INVALID.versions_full anchor=" + std::to_string(a));
  EXPECT_EQ(*fx.st().read_raw(Addr{R, 1, (a + 1) * S, Lane::NL}), std::nullopt);
}

// Every failing write or sync of a save, from the first to past the last:
// the save fails whole or succeeds whole, and a reopened store agrees.
TEST(SnapshotStore, WriteFaultsLeaveNothing) {
  using orvdb::platform::FaultFs;
  for (FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync}) {
    bool succeeded = false;
    // Each round builds a new store and fails the nth write or sync. Once n exceeds the number of
    // calls that a save makes, no fault strikes and the save succeeds, which ends the loop.
    for (uint64_t n = 1; !succeeded && n < 200; ++n) {
      orvtest::TempDir dir;
      uint64_t a = 0, h0 = 0;
      {
        auto s = Store::create(dir / "s", StoreRole::local);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->db().create_realm(orvdb::nat::Nat(R), "r", "", std::nullopt, orvdb::nat::Nat(0)));
        ASSERT_TRUE(s->db().commit());
        a = *s->anchor_create(R, 1, "text", "u") / S;
        h0 = s->journal_head();
        ASSERT_TRUE(std::move(*s).close());
      }
      FaultFs faults;
      {
        orvdb::platform::ScopedFs guard(faults);
        auto s = Store::open(dir / "s");
        ASSERT_TRUE(s);
        // Armed after the store is open, so that the fault cannot hit the opening. The store is
        // opened under the guard and reopened after the block without it.
        faults.fail_nth(op, n);
        auto r = s->snapshot_save(1, "x", std::nullopt, {nl(a, 1)}, kBudget, "ann");
        succeeded = r.has_value();
        (void)std::move(*s).close();
      }
      faults.reset();
      auto s = Store::open(dir / "s");
      ASSERT_TRUE(s) << s.error();
      const std::string label = "fault at call " + std::to_string(n);
      // The presence of the realm decides which of two complete outcomes is checked. A save that
      // reported an error may still be found whole on reopening; the reverse, a reported success
      // with nothing stored, is a failure.
      if (s->realm_defined(P)) {
        // Creating the realm accounts for three of the six entries, the freeze and the stored
        // revision for the rest.
        EXPECT_EQ(s->journal_head(), h0 + 6) << label;
        EXPECT_EQ(*s->top_version(R, 1, a), 2u) << label;
        auto got = s->snapshot_get(1, S);
        ASSERT_TRUE(got) << label << got.error();
        EXPECT_EQ(got->refs, std::vector<Addr>{nl(a, 1)});
      } else {
        EXPECT_FALSE(succeeded) << label;
        EXPECT_EQ(s->journal_head(), h0) << label;
        EXPECT_EQ(*s->top_version(R, 1, a), 1u) << label;
        EXPECT_EQ(s->journal_since(h0, 100)->size(), 0u) << label;
      }
      (void)std::move(*s).close();
      // Stops at the first failing round, since later ones would likely repeat the same messages.
      if (HasFailure()) return;
    }
    // Shows that the loop ended with a save untouched by faults and did not just run out at 200.
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace
}  // namespace orvalin::store
