#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store_testutil.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using store_test::StoreFx;

talk::Text scene(std::string id, std::string cat) {
  return talk::Text{std::move(id), std::move(cat), 1, {}, {{"L", "Hallo"}}};
}

std::vector<uint64_t> vs_of(Store& s, std::string_view lang) {
  auto r = s.limiter_texts(lang);
  EXPECT_TRUE(r) << coded(r);
  std::vector<uint64_t> out;
  if (r) {
    for (const auto& [v, t] : *r) out.push_back(v);
  }
  return out;
}

TEST(LimiterTexts, SeedAllOnceThenNothing) {
  StoreFx fx;
  Store& s = fx.st();
  auto first = s.limiter_seed_all();
  ASSERT_TRUE(first) << coded(first);
  EXPECT_EQ(*first, 7u * 108u);
  EXPECT_EQ(s.journal_head(), 0u);
  auto again = s.limiter_seed_all();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  auto rev = s.limiter_rev();
  ASSERT_TRUE(rev);
  EXPECT_EQ(*rev, 7u * 108u);

  // Heads: German plain, the others with their code.
  auto de = s.u_head(kSystemRealm, 2);
  ASSERT_TRUE(de && *de);
  EXPECT_EQ((*de)->short_, "Herr Limiter");
  EXPECT_EQ((*de)->long_, "Texte von Herrn Limiter (Health)");
  EXPECT_EQ((*de)->counter, 7u);
  auto fr = s.u_head(kSystemRealm, 4);
  ASSERT_TRUE(fr && *fr);
  EXPECT_EQ((*fr)->short_, "Herr Limiter (fr)");
  EXPECT_EQ((*fr)->long_, "Texte von Herrn Limiter (Health, fr)");

  // Scenes of a category follow one another under its anchor, in catalogue order.
  auto texts = s.limiter_texts("en");
  ASSERT_TRUE(texts);
  const std::vector<talk::Text> builtin = talk::builtin_lang("en");
  uint64_t first_gelb = 0;
  for (const auto& [v, t] : *texts) {
    if (t.cat == "gelb" && first_gelb == 0) first_gelb = v;
  }
  EXPECT_EQ(first_gelb, 3 * kAnchorStride);
  auto realms = s.realms();
  ASSERT_TRUE(realms);
  EXPECT_TRUE(s.realm_defined(kSystemRealm));

  // The texts survive a reopen and are not seeded again.
  const auto dir = s.dir();
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  auto reopened = Store::open(dir);
  ASSERT_TRUE(reopened) << coded(reopened);
  auto third = reopened->limiter_seed_all();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 0u);
  EXPECT_EQ(vs_of(*reopened, "en").size(), 108u);
}

TEST(LimiterTexts, NewScenesLandAfterStoredOnes) {
  StoreFx fx;
  Store& s = fx.st();
  std::vector<talk::Text> five;
  for (int i = 0; i < 5; ++i) five.push_back(scene("r-" + std::to_string(i), "ruhig"));
  ASSERT_EQ(*s.limiter_seed("de", five), 5u);
  std::vector<talk::Text> six = five;
  six.push_back(scene("r-new", "ruhig"));
  six.push_back(scene("y-new", "gelb"));
  ASSERT_EQ(*s.limiter_seed("de", six), 2u);
  EXPECT_EQ(vs_of(s, "de"), (std::vector<uint64_t>{100'000'000, 100'000'001, 100'000'002, 100'000'003,
                                                   100'000'004, 100'000'005, 300'000'000}));
  // A text dropped from a newer catalogue stays stored.
  ASSERT_EQ(*s.limiter_seed("de", {scene("r-0", "ruhig")}), 0u);
  EXPECT_EQ(vs_of(s, "de").size(), 7u);
  // An unknown code lands in the German u-Bahn.
  ASSERT_EQ(*s.limiter_seed("xx", {scene("s-x", "sonder")}), 1u);
  EXPECT_EQ(vs_of(s, "de").back(), 700'000'000u);
  EXPECT_EQ(vs_of(s, "xx"), vs_of(s, "de"));
}

TEST(LimiterTexts, ForeignCellIsSkippedAndOverwritten) {
  StoreFx fx;
  Store& s = fx.st();
  ASSERT_EQ(*s.limiter_seed("en", {scene("y-1", "gelb")}), 1u);
  fx.raw(kSystemRealm, 3, 300'000'001, Lane::NL, orvdb::val::Val("not a scene"));
  ASSERT_TRUE(s.db().commit());
  EXPECT_EQ(vs_of(s, "en"), (std::vector<uint64_t>{300'000'000}));
  EXPECT_EQ(*s.limiter_rev(), 1u);
  ASSERT_EQ(*s.limiter_seed("en", {scene("y-1", "gelb"), scene("y-2", "gelb")}), 1u);
  EXPECT_EQ(vs_of(s, "en"), (std::vector<uint64_t>{300'000'000, 300'000'001}));
  auto cell = s.read_raw(Addr{kSystemRealm, 3, 300'000'001, Lane::NL});
  ASSERT_TRUE(cell && *cell);
  EXPECT_EQ(talk::Text::from_cell(**cell)->id, "y-2");
}

TEST(LimiterTexts, UnknownCategoryRollsTheLanguageBack) {
  StoreFx fx;
  Store& s = fx.st();
  EXPECT_EQ(coded(s.limiter_seed("de", {scene("r-1", "ruhig"), scene("q-1", "quer")})),
            "INVALID.limiter_category category=quer");
  EXPECT_FALSE(s.realm_defined(kSystemRealm));
  EXPECT_TRUE(vs_of(s, "de").empty());
  // The store stays usable and the next seeding works.
  ASSERT_EQ(*s.limiter_seed("de", {scene("r-1", "ruhig")}), 1u);
  EXPECT_EQ(vs_of(s, "de"), (std::vector<uint64_t>{100'000'000}));
}

TEST(LimiterTexts, MirrorSeedsNothing) {
  StoreFx fx(StoreRole::mirror);
  auto n = fx.st().limiter_seed_all();
  ASSERT_TRUE(n) << coded(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(*fx.st().limiter_rev(), 0u);
  EXPECT_FALSE(fx.st().realm_defined(kSystemRealm));
  auto start = fx.st().limiter_seed_on_start();
  ASSERT_TRUE(start) << coded(start);
  EXPECT_EQ(*start, 0u);
  EXPECT_FALSE(*fx.st().get_meta(meta::kLimiterSeeded));
  EXPECT_FALSE(fx.st().realm_defined(kSystemRealm));
}

// A start seeds once and then trusts key 39 while it names this program's
// catalogues; any other value sends it through the full seeding again.
TEST(LimiterTexts, StartSeedingKeepsItsMark) {
  StoreFx fx;
  Store& s = fx.st();
  auto first = s.limiter_seed_on_start();
  ASSERT_TRUE(first) << coded(first);
  EXPECT_EQ(*first, 7u * 108u);
  EXPECT_EQ(s.journal_head(), 0u);
  auto mark = s.get_meta(meta::kLimiterSeeded);
  ASSERT_TRUE(mark && *mark);
  EXPECT_EQ((*mark)->size(), 64u);

  // Skipped while the mark holds: a scene damaged below the store's
  // operations is not looked at.
  fx.raw(kSystemRealm, 2, kAnchorStride, Lane::NL, orvdb::val::Val("not a scene"));
  ASSERT_TRUE(s.db().commit());
  auto skipped = s.limiter_seed_on_start();
  ASSERT_TRUE(skipped) << coded(skipped);
  EXPECT_EQ(*skipped, 0u);
  EXPECT_EQ(*s.limiter_rev(), 7u * 108u - 1);

  // Another catalogue (an older or newer program): the full seeding runs,
  // restores the scene and writes this program's mark.
  ASSERT_TRUE(s.commit_or_rollback(s.put_meta(meta::kLimiterSeeded, "limiter_seeded", std::string(64, '0'))));
  auto again = s.limiter_seed_on_start();
  ASSERT_TRUE(again) << coded(again);
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(*s.limiter_rev(), 7u * 108u);
  EXPECT_EQ(*s.get_meta(meta::kLimiterSeeded), *mark);

  // The mark survives a reopen.
  const auto dir = s.dir();
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  auto reopened = Store::open(dir);
  ASSERT_TRUE(reopened) << coded(reopened);
  auto third = reopened->limiter_seed_on_start();
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 0u);
  EXPECT_EQ(*reopened->get_meta(meta::kLimiterSeeded), *mark);
}

}  // namespace
}  // namespace orvalin::store
