// Search documents: upkeep on cell writes, current flags, the search state
// and the rebuild (which deletes every old document).
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/search/docs.h"
#include "core/search/exec.h"
#include "core/search/search_testutil.h"
#include "core/search/text.h"
#include "core/store/heads.h"
#include "core/store/store.h"
#include "engine/schema/db.h"

namespace orvalin::store::search {
namespace {

using model::Lane;
using orvdb::nat::Nat;
using testutil::A1;
using testutil::at;
using testutil::DocRow;
using testutil::SearchFx;

constexpr uint64_t A2 = 200'000'000;

TEST(SearchState, EdgeCases) {
  struct Case {
    std::optional<std::string> text;
    bool on;
    uint64_t next;
  };
  const std::vector<Case> cases = {
      {"2:0", true, 1},  {"2:", true, 1},   {"2:x", true, 1},  {"2:+", true, 1},
      {"2:-5", true, 1}, {"2:18446744073709551616", true, 1}, {"2:99999999999999999999", true, 1},
      {"2:+7", true, 7}, {"2:1735", true, 1735}, {"2:18446744073709551615", true, 18446744073709551615ull},
      {"1:7", false, 1}, {"20:7", false, 1}, {"7", false, 1}, {std::nullopt, false, 1},
      {"2: 7", true, 1}, {"2:7 ", true, 1}, {":7", false, 1}, {"2:7:8", true, 1},
  };
  for (const Case& c : cases) {
    SearchState s = parse_state(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(s.on, c.on) << c.text.value_or("<none>");
    EXPECT_EQ(s.next_doc, c.next) << c.text.value_or("<none>");
  }
}

TEST(SearchDocs, DocTextTable) {
  struct Case {
    uint64_t v;
    std::string text;
    std::optional<DocText> want;
  };
  const std::string head = R"({"a":3,"f":"orvalin-ubahn-1","k":" Plan ","l":"Long name"})";
  const std::vector<Case> cases = {
      {A1, "  Hello\n", DocText{"  Hello\n", kKindText}},
      {A1 + 5, "x", DocText{"x", kKindText}},
      {A1, " \n\t\u3000 ", std::nullopt},
      {A1, "", std::nullopt},
      {2, head, DocText{"Plan  Long name", kKindName}},
      {2, R"({"f":"orvalin-ubahn-1","k":"","l":""})", std::nullopt},
      {2, R"({"f":"orvalin-ubahn-1","k":"Nur"})", DocText{"Nur", kKindName}},
      {2, R"({"f":"orvalin-ubahn-1","l":" lang "})", DocText{"lang", kKindName}},
      {2, "{broken", std::nullopt},
      {2, R"({"f":"orvalin-realm-1","k":"x"})", std::nullopt},
      {1, "text", std::nullopt},
      {10, "outline", std::nullopt},
      {1'000'001, "attachment", std::nullopt},
      {99'999'999, "below anchors", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(doc_text(c.v, c.text), c.want) << c.v << " " << c.text;
  // The indexed form: CJK runs as bigrams plus singles, other texts unchanged.
  EXPECT_EQ(doc_index(A1, "Tokyo 東京都")->text, segment("Tokyo 東京都", true));
  EXPECT_EQ(doc_index(A1, "Tokyo")->text, "Tokyo");
  EXPECT_EQ(doc_index(2, head)->kind, kKindName);
}

TEST(SearchDocs, DocRowFieldOrder) {
  auto row = doc_row(at(5, 7, A1 + 2, Lane::NR), "t", kKindText, true);
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(orvdb::val::Val(orvdb::val::List(row)).to_json().value(), R"(["t",5,7,100000002,1,1,0])");
  row = doc_row(at(5, 7, 2, Lane::NL), "n", kKindName, false);
  EXPECT_EQ(orvdb::val::Val(orvdb::val::List(row)).to_json().value(), R"(["n",5,7,2,0,0,1])");
}

TEST(SearchDocs, WithoutUpkeepAStoreReadsAsSearchAbsent) {
  install_search_upkeep(nullptr);
  orvtest::TempDir dir;
  auto s = Store::create(dir / "s", StoreRole::local);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->search_state().on);
  EXPECT_EQ(detect(*s).on, false);
}

TEST(SearchDocs, RebuildCreatesRealmsShapeLayoutAndIndexes) {
  SearchFx fx;
  fx.realm(5, "alpha");
  const uint64_t u = fx.ubahn(5, "Plan", "Der Plan");
  fx.anchor(5, u, "Hello world");
  EXPECT_FALSE(fx.st().search_state().on);
  EXPECT_FALSE(fx.st().realm_defined(kSearchRealm));
  fx.rebuild_ok();
  auto& db = fx.st().db();
  ASSERT_TRUE(db.has_realm(Nat(kSearchRealm)));
  ASSERT_TRUE(db.has_realm(Nat(kSearchMapRealm)));
  EXPECT_EQ(db.realms.at(Nat(kSearchRealm)).name, "orvalin-suche");
  EXPECT_EQ(db.realms.at(Nat(kSearchRealm)).description, "Orvalin (reserviert, abgeleitet: Suchindex)");
  EXPECT_EQ(db.realms.at(Nat(kSearchMapRealm)).name, "orvalin-suche-zuordnung");
  EXPECT_EQ(db.realms.at(Nat(kSearchMapRealm)).description,
            "Orvalin (reserviert, abgeleitet: Adresse \u2192 Suchdokument)");
  // The CLASSIC layout makes shape 6 the default shape: the index build reads
  // the dense fields of the default shape only.
  EXPECT_EQ(db.realms.at(Nat(kSearchRealm)).default_shape_id, std::optional<uint64_t>(6));
  for (auto [id, name, kind] : std::vector<std::tuple<uint64_t, std::string, uint8_t>>{
           {kIxText, "suche_text", 3}, {kIxParts, "suche_teile", 2}, {kIxRealm, "suche_realm", 0},
           {kIxLane, "suche_lane", 0}, {kIxCur, "suche_cur", 0}}) {
    ASSERT_TRUE(db.indexes.count(id)) << id;
    EXPECT_EQ(db.indexes.at(id).name, name);
    EXPECT_EQ(db.indexes.at(id).kind, kind);
    EXPECT_EQ(db.indexes.at(id).description, "");
  }
  EXPECT_FALSE(db.indexes.count(4445303));
  EXPECT_TRUE(fx.st().search_state().on);
  EXPECT_EQ(fx.docs(), (std::vector<DocRow>{{1, "Plan Der Plan", at(5, u, 2), true, kKindName},
                                            {2, "Hello world", at(5, u, A1), true, kKindText}}));
  EXPECT_EQ(fx.st().search_state().next_doc, 3u);
  EXPECT_EQ(*fx.st().get_meta(meta::kSearch), std::optional<std::string>("2:3"));
  // A second rebuild keeps the definitions and numbers from 1 again.
  fx.rebuild_ok();
  EXPECT_EQ(fx.docs().size(), 2u);
  EXPECT_EQ(fx.st().search_state().next_doc, 3u);
  fx.reopen();
  EXPECT_TRUE(fx.st().search_state().on);
  EXPECT_EQ(fx.st().search_state().next_doc, 3u);
  EXPECT_EQ(fx.docs().size(), 2u);
}

TEST(SearchDocs, UpkeepKeepsVersionsAndCurrentFlags) {
  SearchFx fx;
  fx.realm(5, "alpha");
  fx.rebuild_ok();
  const uint64_t next = fx.st().search_state().next_doc;
  const uint64_t v1 = fx.anchor(5, 1, "first");
  ASSERT_EQ(v1, A1);
  auto v2 = fx.st().version_create(5, 1, 1, "second", "t");
  ASSERT_TRUE(v2);
  auto v3 = fx.st().version_create(5, 1, 1, "third", "t");
  ASSERT_TRUE(v3);
  auto cur_of = [&](uint64_t v, Lane lane = Lane::NL) {
    for (const DocRow& d : fx.docs())
      if (d.addr == at(5, 1, v, lane)) return std::optional<bool>(d.cur);
    return std::optional<bool>();
  };
  EXPECT_EQ(cur_of(A1), false);
  EXPECT_EQ(cur_of(A1 + 1), false);
  EXPECT_EQ(cur_of(A1 + 2), true);
  EXPECT_EQ(*fx.mapped(at(5, 1, A1)), next);
  // Deleting version 3 makes version 2 current again.
  fx.del(at(5, 1, A1 + 2));
  EXPECT_EQ(cur_of(A1 + 2), std::nullopt);
  EXPECT_EQ(fx.mapped(at(5, 1, A1 + 2)), std::nullopt);
  EXPECT_EQ(cur_of(A1 + 1), true);
  // Lanes have their own newest version.
  fx.put(at(5, 1, A1, Lane::NR), "nr one");
  EXPECT_EQ(cur_of(A1, Lane::NR), true);
  EXPECT_EQ(cur_of(A1 + 1), true);
  // A text of blanks and line ends deletes the document and its mapping;
  // the next number stays.
  const uint64_t before = fx.st().search_state().next_doc;
  fx.put(at(5, 1, A1, Lane::NR), "  \n \r\n");
  EXPECT_EQ(cur_of(A1, Lane::NR), std::nullopt);
  EXPECT_EQ(fx.mapped(at(5, 1, A1, Lane::NR)), std::nullopt);
  EXPECT_EQ(fx.st().search_state().next_doc, before);
  // Rewriting a text keeps its document number.
  const auto doc = fx.mapped(at(5, 1, A1 + 1));
  fx.put(at(5, 1, A1 + 1), "second again");
  EXPECT_EQ(fx.mapped(at(5, 1, A1 + 1)), doc);
  EXPECT_EQ(fx.st().search_state().next_doc, before);
  // The state row holds the next number.
  EXPECT_EQ(*fx.st().get_meta(meta::kSearch), std::optional<std::string>("2:" + std::to_string(before)));
}

// Writes a cell past the store's guards, journalled, committed.
void raw_put(SearchFx& fx, const model::Addr& a, std::optional<std::string> text) {
  uint64_t counter = fx.st().journal_head();
  auto w = fx.st().put_j(counter, a, text, "t");
  ASSERT_TRUE(w) << w.error().to_string();
  auto f = fx.st().finish(counter, {});
  ASSERT_TRUE(f) << f.error().to_string();
}

TEST(SearchDocs, HeadsAndCellsThatNeverHaveDocuments) {
  SearchFx fx;
  fx.realm(5, "alpha");
  fx.rebuild_ok();
  const uint64_t u = fx.ubahn(5, "Plan");
  auto names = [&] {
    std::vector<std::string> out;
    for (const DocRow& d : fx.docs()) out.push_back(d.addr.to_string() + " " + d.text);
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"R5 u2 v2 NL Plan"});
  ASSERT_EQ(u, 2u);
  // A head that does not parse loses its document; empty names have none.
  raw_put(fx, at(5, u, 2), "{broken");
  EXPECT_TRUE(names().empty());
  raw_put(fx, at(5, u, 2), R"({"a":0,"f":"orvalin-ubahn-1","k":"","l":""})");
  EXPECT_TRUE(names().empty());
  raw_put(fx, at(5, u, 2), R"({"a":0,"f":"orvalin-ubahn-1","k":"Neu","l":""})");
  EXPECT_EQ(names(), std::vector<std::string>{"R5 u2 v2 NL Neu"});
  const uint64_t next = fx.st().search_state().next_doc;
  // NR heads, realm heads, attachment records, other v, system realms and
  // addresses from 2^32 on never touch the search realms.
  raw_put(fx, at(5, u, 2, Lane::NR), R"({"a":0,"f":"orvalin-ubahn-1","k":"NR","l":""})");
  raw_put(fx, at(kHeadsRealm, 5, 1), R"({"f":"orvalin-realm-1","k":"alpha","u":9})");
  raw_put(fx, at(5, u, 1'000'001), "attachment record");
  raw_put(fx, at(5, u, 10), "outline");
  raw_put(fx, at(5, uint64_t{1} << 32, A1), "too far");
  ASSERT_TRUE(fx.st().db().create_realm(Nat(uint64_t{1} << 32), "big", "", std::nullopt, Nat(0)));
  raw_put(fx, at(uint64_t{1} << 32, 1, A1), "too far");
  EXPECT_EQ(names(), std::vector<std::string>{"R5 u2 v2 NL Neu"});
  EXPECT_EQ(fx.st().search_state().next_doc, next);
}

TEST(SearchDocs, RebuildTakesHeadsRealmsAndCounters) {
  SearchFx fx;
  fx.realm(5, "alpha");
  fx.realm(3, "gamma");
  fx.anchor(5, 1, "five");
  fx.anchor(3, 1, "three");
  fx.put(at(3, 1, A1, Lane::NR), "three nr");
  fx.put(at(3, 1, A1 + 1, Lane::NR), "three nr 2");
  ASSERT_TRUE(fx.st().snapshot_init("t"));
  raw_put(fx, at(kSnapshotRealm, 1, A1), "snapshot text");
  // A cell above the realm head's u-Bahn counter.
  raw_put(fx, at(5, 9, A1), "beyond the counter");
  fx.rebuild_ok();
  std::vector<std::string> got;
  for (const DocRow& d : fx.docs())
    got.push_back(std::to_string(d.doc) + " " + d.addr.to_string() + " " + (d.cur ? "cur" : "old") + " " + d.text);
  EXPECT_EQ(got, (std::vector<std::string>{"1 R3 u1 v100000000 NL cur three",
                                           "2 R3 u1 v100000000 NR old three nr",
                                           "3 R3 u1 v100000001 NR cur three nr 2",
                                           "4 R5 u1 v100000000 NL cur five"}));
  // Writes after the rebuild go on from the rebuilt numbers.
  fx.anchor(5, 1, "more");
  EXPECT_EQ(fx.mapped(at(5, 1, A2)), std::optional<uint64_t>(5));
}

// The mended fault: with the state lost while documents exist, every old
// document goes, not only those up to max(next_doc, n, 2).
TEST(SearchDocs, RebuildDeletesEveryOldDocument) {
  SearchFx fx;
  fx.realm(5, "alpha");
  for (int i = 0; i < 6; ++i) fx.anchor(5, 1, "text number " + std::to_string(i));
  fx.rebuild_ok();
  ASSERT_EQ(fx.docs().size(), 6u);
  for (int i = 0; i < 6; ++i) fx.del(at(5, 1, A1 * (i + 1)));
  fx.rebuild_ok();
  ASSERT_EQ(fx.docs().size(), 0u);
  for (int i = 0; i < 4; ++i) fx.anchor(5, 1, "again " + std::to_string(i));
  // Lose the state: the store opens with search off and next 1.
  ASSERT_TRUE(fx.st().put_meta(meta::kSearch, "search", "x"));
  ASSERT_TRUE(fx.st().db().commit());
  fx.reopen();
  ASSERT_FALSE(fx.st().search_state().on);
  fx.del(at(5, 1, 7 * A1));  // not kept while search is off
  fx.rebuild_ok();
  std::vector<uint64_t> live;
  for (uint64_t d = 1; d < 20; ++d) {
    auto rec = fx.st().db().get(Nat(kSearchRealm), Nat(d), 0, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(rec);
    if (*rec) live.push_back(d);
  }
  EXPECT_EQ(live, (std::vector<uint64_t>{1, 2, 3}));
  std::vector<std::string> texts;
  for (const DocRow& d : fx.docs()) texts.push_back(d.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"again 1", "again 2", "again 3"}));
}

// A u-Bahn's documents go to DATA blocks of at most kDocBlockBytes (a longer
// document stands alone), so a read of one document never makes the block
// cache load a whole u-Bahn's texts.
TEST(SearchDocs, RebuildSplitsALongUBahnIntoBlocks) {
  SearchFx fx;
  fx.realm(5, "alpha");
  const uint64_t u = fx.ubahn(5, "Lang");
  std::vector<std::string> texts;
  for (int i = 0; i < 14; ++i) {
    // A third of a block each, one text longer than a block.
    const size_t words = (i == 6 ? 2 * kDocBlockBytes : kDocBlockBytes / 3) / 8;
    std::string t = "kennung" + std::to_string(i);
    for (size_t w = 0; w < words; ++w) t += " fuellt.";
    texts.push_back(t);
    fx.anchor(5, u, t);
  }
  auto check = [&](const std::string& when) {
    const std::vector<DocRow> docs = fx.docs();
    ASSERT_EQ(docs.size(), texts.size() + 1) << when;
    EXPECT_EQ(docs[0].kind, kKindName) << when;
    std::map<uint64_t, std::vector<size_t>> blocks;  // offset -> text bytes of its documents
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(docs[i].doc, i + 1) << when;
      if (i > 0) {
        EXPECT_EQ(docs[i].text, texts[i - 1]) << when;
      }
      auto seg = fx.st().db().resolve_segment(Nat(kSearchRealm), Nat(docs[i].doc), 0);
      ASSERT_TRUE(seg && *seg) << when;
      blocks[(*seg)->block_off].push_back(docs[i].text.size());
    }
    // 13 texts of a third of a block, two or three to a block, and the long one alone.
    EXPECT_GE(blocks.size(), 6u) << when;
    EXPECT_LE(blocks.size(), 8u) << when;
    for (const auto& [off, sizes] : blocks) {
      size_t sum = 0;
      for (size_t n : sizes) sum += n;
      EXPECT_TRUE(sizes.size() == 1 || sum < kDocBlockBytes) << when << " " << off << ": " << sum;
    }
    for (int i : {0, 6, 13}) {
      auto r = search(fx.st(), "kennung" + std::to_string(i), 10, std::nullopt);
      ASSERT_TRUE(r) << when << ": " << r.error();
      ASSERT_EQ(r->total, 1u) << when << " " << i;
      EXPECT_EQ(r->hits[0].v, A1 * static_cast<uint64_t>(i + 1)) << when;
    }
  };
  fx.rebuild_ok();
  check("after the rebuild");
  fx.reopen();
  check("after a reopen");
}

TEST(SearchDocs, FailedRebuildLeavesThePreviousData) {
  SearchFx fx;
  fx.realm(5, "alpha");
  fx.realm(6, "beta");
  fx.anchor(5, 1, "kept");
  fx.rebuild_ok();
  const auto before = fx.docs();
  const SearchState state = fx.st().search_state();
  fx.anchor(6, 1, "not yet");
  // A damaged realm head fails the rebuild in its middle.
  raw_put(fx, at(kHeadsRealm, 6, 1), "{damaged");
  ASSERT_TRUE(fx.st().put_meta(meta::kSearch, "search", "2:999"));
  auto r = rebuild(fx.st());
  ASSERT_FALSE(r);
  // The uncommitted meta write of the caller went with the rollback.
  EXPECT_EQ(fx.st().search_state().on, true);
  EXPECT_EQ(fx.st().search_state().next_doc, state.next_doc + 1);
  std::vector<DocRow> after = fx.docs();
  after.pop_back();  // the document of "not yet", written by the upkeep
  EXPECT_EQ(after, before);
  fx.reopen();
  EXPECT_EQ(fx.st().search_state().next_doc, state.next_doc + 1);
}

}  // namespace
}  // namespace orvalin::store::search
