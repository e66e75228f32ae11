/*
 * Exercises how a store numbers, adds, counts, finds and deletes anchors and their versions. Tests
 * drive a store through fixture helpers and compare returned v numbers, journal entries and coded
 * errors. Version n of an anchor sits at anchor * S + n - 1, so version 3 of anchor 2 is at 2 * S
 * + 2. The raw helper plants or clears cells past the store, which is how the tests reach states
 * where a head and the cells disagree.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::val::Val;
using store_test::R;
using store_test::S;

// A local store with content realms defined (no heads yet).
struct AnchorFx : store_test::StoreFx {
  using StoreFx::StoreFx;

  // A cell of realm R written past the store (no heads, no journal), committed.
  void raw(uint64_t u, uint64_t v, Lane lane, std::optional<std::string> text) {
    StoreFx::raw(R, u, v, lane, text ? std::optional<Val>(Val(*text)) : std::nullopt);
  }

  // Returns the v of the new anchor's first version. A refused call is recorded as a test failure
  // and gives 0, which cannot be mistaken for a result because the lowest anchor v is S.
  uint64_t create(uint64_t u, std::string_view text) {
    auto r = s->anchor_create(R, u, text, "u");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  uint64_t version(uint64_t u, uint64_t anchor, std::string_view text) {
    auto r = s->version_create(R, u, anchor, text, "u");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  // Gives a version number counted from 1, not a v: with the newest cell at S + 2 it returns 3. An
  // anchor without live cells gives 0.
  uint64_t top(uint64_t u, uint64_t anchor) {
    auto r = s->top_version(R, u, anchor);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  // Expects the u-Bahn head to exist, so call it after a write that created one; a missing head
  // fails the test instead of passing as a count of 0.
  uint64_t head_counter(uint64_t u) {
    auto r = s->u_head(R, u);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->counter : 0;
  }
};

TEST(AnchorCreate, FirstAnchorCreatesTheHeads) {
  AnchorFx fx;
  const uint64_t h0 = fx.st().journal_head();
  EXPECT_EQ(fx.create(3, "First"), S);
  // Both heads are journalled before the cell they count: first the u-Bahn head at v 2, then the
  // realm head, kept in realm 44450 under u 7 because the realm is 7, and the cell last.
  EXPECT_EQ(fx.journal_after(h0),
            (std::vector<std::string>{"put R7 u3 v2 NL", "put R44450 u7 v1 NL", "put R7 u3 v100000000 NL"}));
  EXPECT_EQ(fx.st().journal_head(), h0 + 3);
  EXPECT_EQ(fx.head_counter(3), 1u);
  auto rh = fx.st().realm_head(R);
  ASSERT_TRUE(rh && *rh);
  // The realm counter follows the highest u-Bahn number written, not how many exist, so a lone
  // u-Bahn 3 gives 3.
  EXPECT_EQ((*rh)->counter, 3u);

  // The next one writes the raised u-Bahn head and the cell.
  EXPECT_EQ(fx.create(3, "Second"), 2 * S);
  EXPECT_EQ(fx.journal_after(h0 + 3), (std::vector<std::string>{"put R7 u3 v2 NL", "put R7 u3 v200000000 NL"}));
  EXPECT_EQ(fx.head_counter(3), 2u);
  auto text = fx.st().get_text(Addr{R, 3, 2 * S, Lane::NL});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "Second");
}

TEST(AnchorCreate, SkipsNumbersThatHaveCellsAndNeverReusesDeletedOnes) {
  AnchorFx fx;
  for (int i = 0; i < 3; ++i) fx.create(1, "a");
  EXPECT_EQ(fx.head_counter(1), 3u);
  // Anchor 4 has a live cell the head does not know of (only on NR).
  fx.raw(1, 4 * S + 2, Lane::NR, "stray");
  // The head says 3, so 4 would be next, but v 400000002 belongs to anchor 4 and is live. Creation
  // steps over it to 5, and the head jumps from 3 to 5.
  EXPECT_EQ(fx.create(1, "b"), 5 * S);
  EXPECT_EQ(fx.head_counter(1), 5u);

  auto del = fx.st().anchor_delete(R, 1, 5, false, "u");
  ASSERT_TRUE(del) << del.error().to_string();
  EXPECT_EQ(fx.top(1, 5), 0u);
  // Deleting the anchor leaves the counter alone. Were it lowered to 4, number 5 would be given
  // out again and one address would stand for two different anchors.
  EXPECT_EQ(fx.head_counter(1), 5u);
  EXPECT_EQ(fx.create(1, "c"), 6 * S);
}

TEST(AnchorCreate, ANumberPastTheAddressableRangeIsRefused) {
  AnchorFx fx;
  // A u-Bahn head counting the last anchor whose first v fits 64 bits.
  uint64_t counter = fx.st().journal_head();
  structure::Head head;
  // UINT64_MAX / S is 184467440737. The next anchor would start at 18446744073800000000, above the
  // largest 64-bit value 18446744073709551615, so creation has to refuse instead of wrapping
  // around.
  head.counter = UINT64_MAX / S;
  ASSERT_TRUE(fx.st().finish(counter, fx.st().write_u_head(counter, R, 1, head, "u")));
  const uint64_t h0 = fx.st().journal_head();
  auto r = fx.st().anchor_create(R, 1, "text", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "INVALID");
  EXPECT_EQ(fx.st().journal_head(), h0);

  // One below it, the last anchor is still given out.
  head.counter = UINT64_MAX / S - 1;
  counter = fx.st().journal_head();
  ASSERT_TRUE(fx.st().finish(counter, fx.st().write_u_head(counter, R, 2, head, "u")));
  EXPECT_EQ(fx.create(2, "last"), (UINT64_MAX / S) * S);
}

TEST(VersionCreate, NumbersGoAboveTheNewest) {
  AnchorFx fx;
  ASSERT_EQ(fx.create(1, "v1"), S);
  EXPECT_EQ(fx.version(1, 1, "v2"), S + 1);
  EXPECT_EQ(fx.version(1, 1, "v3"), S + 2);
  // Version 2 deleted by hand: the gap is not filled.
  fx.raw(1, S + 1, Lane::NL, std::nullopt);
  // Versions 1 and 3 remain. The newest decides, so the next one is 4 at S + 3 and the hole at S +
  // 1 stays.
  EXPECT_EQ(fx.top(1, 1), 3u);
  const uint64_t h0 = fx.st().journal_head();
  EXPECT_EQ(fx.version(1, 1, "v4"), S + 3);
  // The head already counts anchor 1: only the cell is journalled.
  EXPECT_EQ(fx.journal_after(h0), (std::vector<std::string>{"put R7 u1 v100000003 NL"}));

  // An anchor whose only live cell is the NR cell of version 2.
  fx.raw(1, 2 * S + 1, Lane::NR, "side");
  EXPECT_EQ(fx.top(1, 2), 2u);
  EXPECT_EQ(fx.version(1, 2, "v3"), 2 * S + 2);
  EXPECT_EQ(fx.top(1, 2), 3u);
  EXPECT_EQ(fx.head_counter(1), 2u);
  // Older NL versions are now frozen.
  EXPECT_EQ(coded(fx.st().put_text_if(Addr{R, 1, S + 2, Lane::NL}, "x", "u", std::nullopt)),
            "OLD_VERSION.not_newest version=3 anchor=1 newest=4");
}

TEST(VersionCreate, RefusalsInOrder) {
  AnchorFx fx;
  fx.create(1, "v1");
  const std::string big(kMaxTextBytes + 1, 'x');
  const std::string exact(kMaxTextBytes, 'x');
  struct Case {
    uint64_t realm;
    uint64_t anchor;
    std::string_view text;
    std::string error;
  };
  // Rows break several rules at once so that the error tells which check came first: realm, then
  // anchor 0, then text, then whether the anchor exists. The first row has a reserved realm,
  // anchor 0 and an empty text, and must report the realm.
  const std::vector<Case> cases = {
      {44445, 0, "", "RESERVED.realm realm=44445"},
      {99, 0, "", "NOT_FOUND.realm realm=99"},
      {R, 0, "", "INVALID.meta_anchor_versions"},
      {R, 0, "t", "INVALID.meta_anchor_versions"},
      // The text is judged before the anchor is looked up.
      {R, 9, big, "INVALID.version_text"},
      {R, 9, "", "INVALID.version_text"},
      {R, 1, big, "INVALID.version_text"},
      {R, 9, "t", "NOT_FOUND.anchor anchor=9 realm=7 u=1"},
  };
  const uint64_t h0 = fx.st().journal_head();
  for (const Case& c : cases) {
    EXPECT_EQ(coded(fx.st().version_create(c.realm, 1, c.anchor, c.text, "u")), c.error)
        << c.realm << " " << c.anchor << " " << c.text.size();
  }
  EXPECT_EQ(fx.st().journal_head(), h0);
  EXPECT_EQ(fx.top(1, 1), 1u);
  EXPECT_EQ(fx.version(1, 1, exact), S + 1);
}

TEST(VersionCreate, TheVersionLimit) {
  AnchorFx fx;
  // Version 99 999 998 is the newest: one more fits, then the range is full.
  fx.raw(1, 3 * S + 99'999'997, Lane::NR, "side");
  EXPECT_EQ(fx.top(1, 3), 99'999'998u);
  EXPECT_EQ(fx.version(1, 3, "last"), 3 * S + 99'999'998);
  EXPECT_EQ(fx.top(1, 3), 99'999'999u);
  const uint64_t h0 = fx.st().journal_head();
  EXPECT_EQ(coded(fx.st().version_create(R, 1, 3, "more", "u")), "INVALID.versions_full anchor=3");
  EXPECT_EQ(fx.st().journal_head(), h0);

  // The last anchor ends at v = 2^64 - 1, long before 99 999 999 versions.
  const uint64_t last_anchor = UINT64_MAX / S;
  // The last anchor starts at 18446744073700000000, so UINT64_MAX - 1 is its version 9551615 and
  // the next call takes version 9551616, at the highest v there is.
  fx.raw(2, UINT64_MAX - 1, Lane::NL, "second to last");
  EXPECT_EQ(fx.version(2, last_anchor, "at the very end"), UINT64_MAX);
  EXPECT_EQ(coded(fx.st().version_create(R, 2, last_anchor, "beyond", "u")), "INVALID.versions_full anchor=184467440737");
  // Anchors above it have no addressable cells.
  EXPECT_EQ(coded(fx.st().version_create(R, 2, last_anchor + 1, "t", "u")),
            "NOT_FOUND.anchor anchor=184467440738 realm=7 u=2");
  // Multiplied in 64 bits, this anchor's start would wrap to v 90448384, below the first anchor.
  // The answer must be that the anchor does not exist, even for a dry run.
  EXPECT_EQ(coded(fx.st().anchor_delete(R, 2, last_anchor + 1, true, "u")),
            "NOT_FOUND.anchor anchor=184467440738 realm=7 u=2");
}

TEST(AnchorDelete, DryRunCountsAndTheRealRunDeletesEveryCell) {
  AnchorFx fx;
  fx.create(1, "v1");
  fx.version(1, 1, "v2");
  fx.version(1, 1, "v3");
  ASSERT_TRUE(fx.st().put_text_if(Addr{R, 1, S + 1, Lane::NR}, "side of v2", "u", std::nullopt));
  fx.create(1, "other anchor");
  const uint64_t h0 = fx.st().journal_head();

  auto dry = fx.st().anchor_delete(R, 1, 1, true, "u");
  ASSERT_TRUE(dry) << dry.error().to_string();
  // Version 2 has a cell on both lanes and counts once, so three versions stand for four cells.
  EXPECT_EQ(dry->versions, 3u);
  EXPECT_EQ(dry->nl_cells, 3u);
  EXPECT_EQ(dry->nr_cells, 1u);
  EXPECT_EQ(dry->head, h0);
  EXPECT_EQ(fx.st().journal_head(), h0);
  EXPECT_EQ(fx.top(1, 1), 3u);

  auto real = fx.st().anchor_delete(R, 1, 1, false, "u");
  ASSERT_TRUE(real) << real.error().to_string();
  EXPECT_EQ(real->versions, 3u);
  EXPECT_EQ(real->nl_cells, 3u);
  EXPECT_EQ(real->nr_cells, 1u);
  // One journal entry per deleted cell: 3 on NL plus 1 on NR.
  EXPECT_EQ(real->head, h0 + 4);
  EXPECT_EQ(fx.st().journal_head(), h0 + 4);
  // Entries come lane by lane, NL first, with v rising inside each lane, so v 100000001 appears
  // twice, second and last.
  EXPECT_EQ(fx.journal_after(h0),
            (std::vector<std::string>{"delete R7 u1 v100000000 NL", "delete R7 u1 v100000001 NL",
                                      "delete R7 u1 v100000002 NL", "delete R7 u1 v100000001 NR"}));
  EXPECT_EQ(fx.top(1, 1), 0u);
  EXPECT_EQ(fx.top(1, 2), 1u);
  EXPECT_EQ(coded(fx.st().anchor_delete(R, 1, 1, false, "u")), "NOT_FOUND.anchor anchor=1 realm=7 u=1");
  EXPECT_EQ(coded(fx.st().anchor_delete(R, 1, 0, false, "u")), "INVALID.meta_anchor_versions");
  EXPECT_EQ(coded(fx.st().anchor_delete(44450, 1, 1, false, "u")), "RESERVED.realm realm=44450");
}

TEST(AnchorWrites, ArchiveAndMirrorRefuseFirst) {
  AnchorFx mirror(StoreRole::mirror);
  // The other arguments are wrong as well: realm 44444 is reserved and the text is empty.
  // READ_ONLY shows that the store's role is judged before them.
  EXPECT_EQ(coded(mirror.st().anchor_create(44444, 1, "", "u")), "READ_ONLY.mirror");
  EXPECT_EQ(coded(mirror.st().version_create(44444, 1, 0, "", "u")), "READ_ONLY.mirror");
  EXPECT_EQ(coded(mirror.st().anchor_delete(44444, 1, 0, true, "u")), "READ_ONLY.mirror");

  AnchorFx fx;
  fx.create(1, "text");
  // The store is closed and dropped from the fixture before its directory is opened again as an
  // archive; fx.s is empty from then on, so the helpers that use it are off limits.
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  auto archive = Store::open_archive(fx.dir / "s");
  ASSERT_TRUE(archive) << archive.error().to_string();
  EXPECT_EQ(coded(archive->anchor_create(R, 1, "t", "u")), "READ_ONLY.archive");
  EXPECT_EQ(coded(archive->version_create(R, 1, 1, "t", "u")), "READ_ONLY.archive");
  EXPECT_EQ(coded(archive->anchor_delete(R, 1, 1, true, "u")), "READ_ONLY.archive");
  // Reads still work.
  auto top = archive->top_version(R, 1, 1);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, 1u);
}

TEST(AnchorCreate, TextLimits) {
  AnchorFx fx;
  EXPECT_EQ(coded(fx.st().anchor_create(R, 1, "", "u")), "INVALID.anchor_text");
  EXPECT_EQ(coded(fx.st().anchor_create(R, 1, std::string(kMaxTextBytes + 1, 'x'), "u")), "INVALID.anchor_text");
  EXPECT_EQ(coded(fx.st().anchor_create(44453, 1, "", "u")), "RESERVED.realm realm=44453");
  EXPECT_EQ(fx.st().journal_head(), 0u);
  EXPECT_EQ(fx.create(1, std::string(kMaxTextBytes, 'x')), S);
}

TEST(AnchorReads, CountAndNewestNL) {
  AnchorFx fx;
  fx.create(1, "a1 v1");
  fx.version(1, 1, "a1 v2");
  fx.create(1, "a2 v1");
  // Anchor 2's newest version has only an NR cell; anchor 3 has only NR.
  fx.raw(1, 2 * S + 1, Lane::NR, "a2 v2 side");
  fx.raw(1, 3 * S, Lane::NR, "a3 side");
  // Meta-anchor cells are not anchors.
  ASSERT_TRUE(fx.st().put_text_if(Addr{R, 1, 1, Lane::NL}, "meta", "u", std::nullopt));

  // Picks the highest NL cell of an anchor and ignores NR. Anchor 2 therefore answers with version
  // 1 at 2 * S although its newest version is 2, and anchor 3 is left out.
  auto newest = fx.st().newest_nl(R, 1);
  ASSERT_TRUE(newest) << newest.error().to_string();
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].anchor, 1u);
  EXPECT_EQ((*newest)[0].v, S + 1);
  EXPECT_EQ((*newest)[0].text, "a1 v2");
  EXPECT_EQ((*newest)[1].anchor, 2u);
  EXPECT_EQ((*newest)[1].v, 2 * S);
  EXPECT_EQ((*newest)[1].text, "a2 v1");

  auto count = fx.st().anchor_count(R, 1);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 3u);
  // An undefined realm counts 0, while a reserved one is an error.
  auto none = fx.st().anchor_count(99, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(coded(fx.st().anchor_count(44445, 1)), "RESERVED.realm realm=44445");
}

// Realm R with u-Bahns 1 and 2, realm 8 with u-Bahn 1.
struct SearchFx : AnchorFx {
  // Realm 8 is defined next to R so that searches can span realms. The texts vary in letter case,
  // leading blank lines and the place of the word, since a title is the first line that is not
  // blank, trimmed.
  SearchFx() : AnchorFx(StoreRole::local, {R, 8}) {
    add(R, 1, "Introduction\nbody");
    add(R, 1, "intro\n");
    add(R, 1, "Overview\nIntro on the second line");
    add(R, 2, "  \n\n   INTRO   \nbody");
    add(8, 1, "An intro, inside");
    // An older version titled Intro whose newest is not.
    const uint64_t v = add(R, 2, "Intro old");
    EXPECT_TRUE(st().version_create(R, 2, v / S, "Renamed", "u"));
  }
  uint64_t add(uint64_t realm, uint64_t u, std::string_view text) {
    auto r = st().anchor_create(realm, u, text, "u");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  std::vector<std::string> find(std::string_view query, std::vector<uint64_t> realms, bool single_u, uint64_t u,
                                uint64_t limit) {
    auto r = st().find_anchors(query, realms, single_u, u, limit);
    EXPECT_TRUE(r) << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const AnchorHit& h : *r) out.push_back(h.addr.to_string() + " " + h.title);
    }
    return out;
  }
};

TEST(FindAnchors, MatchesTitlesInAddressOrder) {
  SearchFx fx;
  const std::vector<std::string> all = {"R7 u1 v100000000 NL Introduction", "R7 u1 v200000000 NL intro",
                                        "R7 u2 v100000000 NL INTRO", "R8 u1 v100000000 NL An intro, inside"};
  // Reserved and undefined realms are skipped.
  EXPECT_EQ(fx.find("  Intro ", {R, 44445, 99, 8}, false, 0, 100), all);
  // Realms are searched in the order given, not by number; inside a realm the hits go by u-Bahn,
  // then by v.
  EXPECT_EQ(fx.find("intro", {8, R}, false, 0, 100),
            (std::vector<std::string>{all[3], all[0], all[1], all[2]}));
  EXPECT_EQ(fx.find("Intro", {R, 8}, false, 0, 2), (std::vector<std::string>{all[0], all[1]}));
  // A limit of 0 still yields one hit.
  EXPECT_EQ(fx.find("Intro", {R, 8}, false, 0, 0), (std::vector<std::string>{all[0]}));
  EXPECT_EQ(fx.find("Intro", {R}, true, 2, 100), (std::vector<std::string>{all[2]}));
  EXPECT_EQ(fx.find("renamed", {R}, true, 2, 100), (std::vector<std::string>{"R7 u2 v200000001 NL Renamed"}));
  // The phrase stands in the body of the Overview anchor, and bodies are not searched.
  EXPECT_TRUE(fx.find("second line", {R, 8}, false, 0, 100).empty());
  EXPECT_EQ(coded(fx.st().find_anchors(" \t\n", {R}, false, 0, 10)), "INVALID.find_anchor_empty");
}

}  // namespace
}  // namespace orvalin::store
