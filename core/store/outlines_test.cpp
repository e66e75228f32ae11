/*
 * Drives outlines through a real store: each test sets entries on one u-Bahn and compares the
 * view, the raw parts, the error codes and the journal rows that result. The fixture supplies
 * three anchors and short calls for setting an outline and for fetching the stamp that a guarded
 * change needs. Small part budgets force outlines of several parts, so that shrinking and gaps can
 * be seen. The last test builds its own stores on disk, because it has to close and reopen them
 * around injected file system faults.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/outline.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/schema/db.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using outline::Entry;
using store_test::kBudget;
using store_test::R;
using store_test::S;

// The three anchors differ on purpose: a first-level heading, text without a heading, and a
// second-level heading with a blank line and stray spaces. Their numbers are 1 to 3 in the order
// of creation, which the expected rows rely on.
struct OutlineFx : store_test::StoreFx {
  OutlineFx() {
    for (const char* t : {"# One\nbody", "plain", "## Three\n\n  more  \nlast"}) EXPECT_TRUE(s->anchor_create(R, 1, t, "u"));
  }
  Result<uint64_t> set(const std::vector<Entry>& e, std::optional<Expect> expect = std::nullopt,
                       uint64_t budget = kBudget) {
    return s->outline_set(R, 1, e, expect, budget, "ann");
  }
  // Turns the present state into the expectation that matches it: the stored stamp, or absence
  // when there is no outline.
  Expect stamp() {
    auto v = s->outline_view(R, 1, 0);
    EXPECT_TRUE(v);
    return v->stamp ? Expect::sha256(*v->stamp) : Expect::absent();
  }
};

TEST(OutlineStore, ViewWithoutAndWithOutline) {
  OutlineFx fx;
  auto v = fx.st().outline_view(R, 1, 2);
  ASSERT_TRUE(v) << v.error();
  EXPECT_FALSE(v->stored);
  EXPECT_EQ(v->stamp, std::nullopt);
  // Without an outline the anchors come in address order and take their level from their headings;
  // the plain one stays at the level before it. The excerpt of two lines passes over the blank
  // line and drops trailing spaces but keeps leading ones.
  EXPECT_EQ(v->rows, (std::vector<outline::Row>{{1, S, 1, 1, {"# One", "body"}},
                                                {2, 2 * S, 1, std::nullopt, {"plain"}},
                                                {3, 3 * S, 2, 2, {"## Three", "  more"}}}));
  ASSERT_TRUE(fx.set({{3, 1}, {1, 4}}, Expect::absent()));
  v = fx.st().outline_view(R, 1, 0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->stored);
  auto parts = fx.st().outline_parts(R, 1);
  ASSERT_EQ(parts->size(), 1u);
  // One part: the stamp is the digest of its text alone.
  EXPECT_EQ(*v->stamp, orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(parts->front())));
  // Anchor 2 is not in the outline, so it follows the stored entries at the level of the last one,
  // 4. The fourth column still shows the level of the heading in the text, whatever the outline
  // says, and zero lines give empty excerpts.
  EXPECT_EQ(v->rows, (std::vector<outline::Row>{{3, 3 * S, 1, 2, {}}, {1, S, 4, 1, {}}, {2, 2 * S, 4, {}, {}}}));
  EXPECT_EQ(coded(fx.st().outline_view(0, 1, 0)), "INVALID.addr_min_1");
}

TEST(OutlineStore, SetChecksExpectationsAndAnchors) {
  OutlineFx fx;
  const uint64_t h0 = fx.st().journal_head();
  EXPECT_EQ(coded(fx.set({{1, 7}})), "INVALID.outline_level anchor=1 level=7 max=6");
  EXPECT_EQ(coded(fx.set({{1, 1}, {1, 2}})), "INVALID.outline_duplicate anchor=1");
  // Anchor 1 exists and 10 to 20 do not, so eleven are missing and the message names the first
  // ten.
  std::vector<Entry> gone{{1, 1}};
  for (uint64_t k = 10; k < 21; ++k) gone.push_back({k, 1});
  EXPECT_EQ(coded(fx.set(gone)), "NOT_FOUND.outline_anchors count=11 list=10, 11, 12, 13, 14, 15, 16, 17, 18, 19");
  EXPECT_EQ(coded(fx.st().outline_set(44449, 1, {}, std::nullopt, kBudget, "a")), "RESERVED.realm realm=44449");
  // One below the budget of 70 with which the tests further down store their parts.
  EXPECT_EQ(coded(fx.set({{1, 1}}, std::nullopt, 69)), "INVALID.outline_part_size");
  // None of the refusals above may have written a journal row.
  EXPECT_EQ(fx.st().journal_head(), h0);

  ASSERT_TRUE(fx.set({{1, 1}}, Expect::absent()));
  EXPECT_EQ(coded(fx.set({}, Expect::absent())), "CONFLICT.outline_changed realm=7 u=1");
  EXPECT_EQ(coded(fx.set({}, Expect::sha256(std::string(64, '0')))), "CONFLICT.outline_changed realm=7 u=1");
  // The same entries again rewrite the part with a journal row.
  const uint64_t h1 = fx.st().journal_head();
  ASSERT_TRUE(fx.set({{1, 1}}, fx.stamp()));
  EXPECT_EQ(fx.journal_after(h1), std::vector<std::string>{"put R7 u1 v10 NL"});
  // Back to address order with the current stamp deletes every part.
  ASSERT_TRUE(fx.set({}, fx.stamp()));
  EXPECT_EQ(fx.st().outline_parts(R, 1)->size(), 0u);
  EXPECT_FALSE(fx.st().outline_view(R, 1, 0)->stored);
  // The cells of an outline are closed to plain text writes; v10 is refused even though no outline
  // is stored at this point.
  EXPECT_EQ(coded(fx.st().put_text_if(Addr{R, 1, 10, Lane::NL}, "x", "u", std::nullopt)),
            "RESERVED.outline addr=R7 u1 v10 NL");
  store_test::StoreFx mirror(StoreRole::mirror);
  EXPECT_EQ(coded(mirror.st().outline_set(R, 1, {}, std::nullopt, kBudget, "a")), "READ_ONLY.mirror");
}

TEST(OutlineStore, ShrinkingDeletesPartsAndMissingPartsFail) {
  OutlineFx fx;
  // Nine more anchors beside the fixture's three make twelve, enough for three parts of four.
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(fx.st().anchor_create(R, 1, "x", "u"));
  std::vector<Entry> twelve;
  for (uint64_t k = 1; k <= 12; ++k) twelve.push_back({k, 1});
  ASSERT_TRUE(fx.set(twelve, std::nullopt, 70));  // four to a part
  ASSERT_EQ(fx.st().outline_parts(R, 1)->size(), 3u);
  const uint64_t h = fx.st().journal_head();
  ASSERT_TRUE(fx.set({{2, 1}, {1, 2}}, std::nullopt, 70));
  // One part remains, so the first cell is overwritten and the two behind it are deleted, each
  // with its own journal row.
  EXPECT_EQ(fx.journal_after(h),
            (std::vector<std::string>{"put R7 u1 v10 NL", "delete R7 u1 v11 NL", "delete R7 u1 v12 NL"}));
  EXPECT_EQ(*fx.st().read_raw(Addr{R, 1, 11, Lane::NL}), std::nullopt);
  // Two entries are stored, yet the view still has a row for each of the twelve anchors.
  EXPECT_EQ(fx.st().outline_view(R, 1, 0)->rows.size(), 12u);

  ASSERT_TRUE(fx.set(twelve, std::nullopt, 70));
  // Takes out the middle part behind the store's back. Reading fails from then on, and so does
  // removing the outline, since outline_set reads the old parts first.
  fx.raw(R, 1, 11, Lane::NL, std::nullopt);
  EXPECT_EQ(coded(fx.st().outline_view(R, 1, 0)), "NOT_FOUND.outline_part realm=7 u=1 part=2");
  EXPECT_EQ(coded(fx.set({})), "NOT_FOUND.outline_part realm=7 u=1 part=2");
  // A forged total is not trusted: the first gap ends the read.
  fx.raw(R, 1, 10, Lane::NL, orvdb::val::Val(outline::encode_part(1, UINT64_MAX, twelve)));
  EXPECT_EQ(coded(fx.st().outline_parts(R, 1)), "NOT_FOUND.outline_part realm=7 u=1 part=2");
}

// Every failing write or sync of an outline change leaves the old outline.
TEST(OutlineStore, WriteFaultsKeepTheOldOutline) {
  using orvdb::platform::FaultFs;
  for (FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync}) {
    bool succeeded = false;
    // Each round makes a later call fail, until n lies beyond the calls the change makes and it
    // succeeds. The bound of 200 only keeps a change that never succeeds from looping forever.
    for (uint64_t n = 1; !succeeded && n < 200; ++n) {
      orvtest::TempDir dir;
      std::vector<std::string> before;
      uint64_t h0 = 0;
      {
        auto s = Store::create(dir / "s", StoreRole::local);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->db().create_realm(orvdb::nat::Nat(R), "r", "", std::nullopt, orvdb::nat::Nat(0)));
        ASSERT_TRUE(s->db().commit());
        for (int i = 0; i < 9; ++i) ASSERT_TRUE(s->anchor_create(R, 1, "x", "u"));
        // Six entries at four to a part give two parts, while the change below leaves one. The
        // number of parts therefore tells the old outline from the new one.
        ASSERT_TRUE(s->outline_set(R, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}, std::nullopt, 70, "u"));
        before = *s->outline_parts(R, 1);
        h0 = s->journal_head();
        ASSERT_TRUE(std::move(*s).close());
      }
      FaultFs faults;
      {
        // Declared before the store, so the store is destroyed while the fault layer is still in
        // place.
        orvdb::platform::ScopedFs guard(faults);
        auto s = Store::open(dir / "s");
        ASSERT_TRUE(s);
        // Armed only after the open, so that the fault strikes the outline change and not the
        // opening.
        faults.fail_nth(op, n);
        succeeded = s->outline_set(R, 1, {{9, 2}}, std::nullopt, 70, "ann").has_value();
        (void)std::move(*s).close();
      }
      // The reopen must run without faults, as it shows what really reached the disk.
      faults.reset();
      auto s = Store::open(dir / "s");
      ASSERT_TRUE(s) << s.error();
      auto parts = s->outline_parts(R, 1);
      ASSERT_TRUE(parts) << parts.error();
      if (parts->size() == 1) {
        // One put for the new part and one delete for the second old part.
        EXPECT_EQ(s->journal_head(), h0 + 2);
        EXPECT_EQ(*outline::join(*parts), (std::vector<Entry>{{9, 2}}));
      } else {
        // With the old outline still there, the change must have reported its failure, and neither
        // the parts nor the journal may show a trace of it.
        EXPECT_FALSE(succeeded);
        EXPECT_EQ(*parts, before) << "fault at call " << n;
        EXPECT_EQ(s->journal_head(), h0);
      }
      (void)std::move(*s).close();
      if (HasFailure()) return;
    }
    // Fails if the rounds ran out before one got through without meeting its fault.
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace
}  // namespace orvalin::store
