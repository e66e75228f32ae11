// Search execution and ranking: limits, errors, filters, order, boosts,
// folding and CJK.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/search/exec.h"
#include "core/search/reply.h"
#include "core/store/index.h"
#include "core/search/search_testutil.h"
#include "core/store/error_testutil.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"

namespace orvalin::store::search {
namespace {

using error_test::coded;
using model::Lane;
using orvdb::nat::Nat;
using testutil::A1;
using testutil::at;
using testutil::SearchFx;

// "R5 u1 v100000000 NL" per hit.
std::vector<std::string> addrs(const SearchResult& r) {
  std::vector<std::string> out;
  for (const Hit& h : r.hits) out.push_back(model::Addr{h.realm, h.u, h.v, h.lane}.to_string());
  return out;
}

// Opens a store with realm 5 "alpha" and realm 6 "Projekt" and builds the search data at once, so
// searches in these tests start with the index on and report no rebuild of their own. Tests that
// need the data missing use the plain SearchFx instead.
struct ExecFx : SearchFx {
  ExecFx() {
    realm(5, "alpha");
    realm(6, "Projekt");
    rebuild_ok();
  }
  // A failed search is reported here and becomes an empty result, so the test goes on after it;
  // assert the number of hits before reading `hits[0]`.
  SearchResult run(const std::string& q, uint64_t limit = 300, const Allowed& allowed = std::nullopt) {
    auto r = search(st(), q, limit, allowed);
    EXPECT_TRUE(r) << q << ": " << r.error().to_string();
    return r ? *r : SearchResult{};
  }
  // The error comes back as its code followed by its parameters, as in "BAD_QUERY.prefix_short
  // term=nu", so one comparison pins both.
  std::string err(const std::string& q) {
    auto r = search(st(), q, 300, std::nullopt);
    EXPECT_FALSE(r) << q;
    return coded(r);
  }
};

// A limit of 0 is raised to 1 instead of giving no hits, while `total` counts the matches before
// the limit cuts them: with three matching texts, limit 0 shows 1 of 3 and limit 2 shows 2 of 3.
TEST(SearchExec, LimitsAndTotal) {
  ExecFx fx;
  for (int i = 0; i < 3; ++i) fx.anchor(5, 1, "common text " + std::to_string(i));
  auto r = fx.run("common", 0);
  EXPECT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.total, 3u);
  r = fx.run("common", 2);
  EXPECT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.total, 3u);
  EXPECT_FALSE(r.built);
}

TEST(SearchExec, LimitAbove5000Keeps5000) {
  ExecFx fx;
  // The cells go into the realm as one batch, past the search upkeep, so the postings know nothing
  // of them until the rebuild below. Each k gets its own v, k times A1, so none overwrites
  // another.
  std::vector<orvdb::db::sparse::CellInput> cells;
  for (uint64_t k = 1; k <= 5003; ++k) {
    orvdb::db::sparse::CellInput c;
    c.u = Nat(1);
    c.v = Nat(k * A1);
    c.value = orvdb::val::Val("many " + std::to_string(k));
    c.type_code = static_cast<uint8_t>(orvdb::codec::TypeCode::Utf8);
    cells.push_back(std::move(c));
  }
  ASSERT_TRUE(fx.st().db().put_points(Nat(5), std::move(cells), 0, true, 10000));
  fx.rebuild_ok();
  auto r = fx.run("many", 9000);
  EXPECT_EQ(r.hits.size(), 5000u);
  EXPECT_EQ(r.total, 5003u);
}

TEST(SearchExec, StaleSearchDataIsRebuiltFirst) {
  install_search_upkeep(nullptr);
  SearchFx fx;  // installs the upkeep again
  fx.realm(5, "alpha");
  fx.anchor(5, 1, "written before");
  ASSERT_FALSE(fx.st().search_state().on);
  // `search_query` works only on search data that is there, while `search` below rebuilds first
  // and says so in `built`. This check has to come before that call, which turns the state on.
  EXPECT_EQ(coded(search_query(fx.st(), *parse("written"), 10, std::nullopt)),
            "NOT_AVAILABLE.search_index");
  auto r = search(fx.st(), "written", 10, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->built);
  // The one document is the anchor's text; the realm's name adds none.
  EXPECT_EQ(r->built->docs, 1u);
  EXPECT_GE(r->built->ms, 0.0);
  EXPECT_EQ(addrs(*r), std::vector<std::string>{"R5 u1 v100000000 NL"});
  // A query that does not parse is refused before any rebuild.
  ASSERT_TRUE(fx.st().put_meta(meta::kSearch, "search", "1:5"));
  // Committed before the reopen, so that the store opened next reads the overwritten mark and
  // comes up with its search state off.
  ASSERT_TRUE(fx.st().db().commit());
  fx.reopen();
  EXPECT_EQ(coded(search(fx.st(), "(a", 10, std::nullopt)), "BAD_QUERY.paren_open");
  // The state being still off shows that the parse error came before a rebuild could start.
  EXPECT_FALSE(fx.st().search_state().on);
  // A text of filters alone parses without error but yields no tree; running such a query is what
  // is refused.
  EXPECT_EQ(coded(search(fx.st(), "u:1", 10, std::nullopt)), "BAD_QUERY.empty");
}

// Without search data a read-only store cannot rebuild: the search says the
// index is missing instead of failing on a write; with data it searches.
TEST(SearchExec, ReadOnlyStoresSearchOnlyWithSearchData) {
  install_search_upkeep(nullptr);
  SearchFx fx;
  fx.realm(5, "alpha");
  fx.anchor(5, 1, "written before");
  ASSERT_FALSE(fx.st().search_state().on);
  // The writable store is closed and released before its directory is opened in another mode;
  // `fx.s` stays empty until `reopen()` below.
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  for (bool archive : {true, false}) {
    SCOPED_TRACE(archive ? "archive" : "read-only");
    auto ro = archive ? Store::open_archive(fx.dir / "s") : Store::open_readonly(fx.dir / "s");
    ASSERT_TRUE(ro) << ro.error().to_string();
    EXPECT_EQ(coded(search(*ro, "written", 10, std::nullopt)), "NOT_AVAILABLE.search_index");
  }
  // Building the data takes a writable store. Once it is closed again, the archive opened below
  // finds the data in place and searches without a rebuild, so `built` stays unset.
  fx.reopen();
  fx.rebuild_ok();
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  auto ro = Store::open_archive(fx.dir / "s");
  ASSERT_TRUE(ro) << ro.error().to_string();
  auto r = search(*ro, "written", 10, std::nullopt);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->built);
  EXPECT_EQ(addrs(*r), std::vector<std::string>{"R5 u1 v100000000 NL"});
}

TEST(SearchExec, ErrorsWhenRun) {
  ExecFx fx;
  fx.anchor(5, 1, "abc nummer");
  // Two characters before the star are too few and three are enough, as "abc*" shows below; `term`
  // carries the text without its star.
  EXPECT_EQ(fx.err("nu*"), "BAD_QUERY.prefix_short term=nu");
  EXPECT_EQ(fx.err("*ab"), "BAD_QUERY.prefix_short term=ab");
  EXPECT_EQ(fx.run("abc*").total, 1u);
  // Gives "a" a hit, so that the run gets past the word part and on to the exclusion. The parser
  // lets the query through because `check_at` does not look inside a Not; the Or with an exclusion
  // among its alternatives is refused when the query runs.
  fx.anchor(5, 1, "a b");
  EXPECT_EQ(fx.err("a -(b OR -c)"), "BAD_QUERY.only_exclusions");
  EXPECT_EQ(fx.err("abc realm:nichts"), "BAD_QUERY.realm_unknown value=nichts");
  // An And whose word part is empty stops before the short prefix.
  EXPECT_EQ(fx.run("zzz nu*").total, 0u);
}

TEST(SearchExec, RealmFilters) {
  ExecFx fx;
  fx.realm(12, "zwölf");
  // Realm 13 is named like the number of realm 12. While both exist, the number wins, so R12 and
  // r12 below must not bring in realm 13.
  fx.realm(13, "12");
  for (uint64_t r : {5, 6, 12, 13}) fx.anchor(r, 1, "word");
  EXPECT_EQ(addrs(fx.run("word realm:R12")), std::vector<std::string>{"R12 u1 v100000000 NL"});
  EXPECT_EQ(addrs(fx.run("word realm:r12")), std::vector<std::string>{"R12 u1 v100000000 NL"});
  EXPECT_EQ(addrs(fx.run("word realm:PROJEKT")), std::vector<std::string>{"R6 u1 v100000000 NL"});
  EXPECT_EQ(addrs(fx.run("word realm:zwölf")), std::vector<std::string>{"R12 u1 v100000000 NL"});
  // Realm filters add up: a document in either realm counts.
  EXPECT_EQ(fx.run("word realm:5 realm:6").total, 2u);
  // realm:12 names realm 13 once no realm 12 exists.
  auto s = search(fx.st(), "word realm:13", 10, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(addrs(*s), std::vector<std::string>{"R13 u1 v100000000 NL"});
  // Allowed realms: a filter outside them finds nothing, without error.
  auto r = fx.run("word realm:6", 10, std::vector<uint64_t>{5});
  EXPECT_EQ(r.total, 0u);
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(fx.run("word", 10, std::vector<uint64_t>{5, 12}).total, 2u);
  // An empty list allows no realm at all, unlike `nullopt`, which sets no restriction.
  EXPECT_EQ(fx.run("word", 10, std::vector<uint64_t>{}).total, 0u);
}

TEST(SearchExec, RealmNamedLikeANumber) {
  ExecFx fx;
  fx.realm(13, "12");
  fx.anchor(13, 1, "word");
  // Only realms 5, 6 and 13 exist here, so 12 fits no number and is looked up as a name.
  EXPECT_EQ(addrs(fx.run("word realm:12")), std::vector<std::string>{"R13 u1 v100000000 NL"});
}

TEST(SearchExec, OldVersionsOnlyWithOldFilter) {
  ExecFx fx;
  // Here "alt" is a plain word of the text; it acts as a filter key only with a colon after it.
  fx.anchor(5, 1, "alt");
  ASSERT_TRUE(fx.st().version_create(5, 1, 1, "neu", "t"));
  EXPECT_EQ(fx.run("alt").total, 0u);
  auto r = fx.run("alt old:yes");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_FALSE(r.hits[0].current);
  // The filter adds old versions to the current ones rather than replacing them, so the new text
  // is still found, marked as current.
  r = fx.run("neu old:yes");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_TRUE(r.hits[0].current);
}

// Ties keep the order in which the documents were added. The writes alternate between realms 6, 5
// and 6, so sorting by realm or by address would give another order and fail.
TEST(SearchExec, EqualScoresInDocumentOrder) {
  ExecFx fx;
  fx.anchor(6, 1, "same");
  fx.anchor(5, 1, "same");
  fx.anchor(6, 1, "same");
  auto r = fx.run("same");
  EXPECT_EQ(addrs(r), (std::vector<std::string>{"R6 u1 v100000000 NL", "R5 u1 v100000000 NL",
                                                "R6 u1 v200000000 NL"}));
  EXPECT_EQ(r.hits[0].score, r.hits[2].score);
}

TEST(SearchExec, PrefixScoresAndNameBoost) {
  ExecFx fx;
  fx.ubahn(5, "Garten", "");
  fx.anchor(5, 1, "Gartenhaus");
  auto r = fx.run("gart*");
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].kind, kKindName);
  // A prefix hit scores a flat 1.0, here for the text "Gartenhaus", and a name's score is
  // multiplied by 2.5.
  EXPECT_EQ(r.hits[0].score, 2.5);
  EXPECT_EQ(r.hits[1].score, 1.0);
  // The boost comes after the limit: the best BM25 document is kept and the
  // name document moves above it only among the kept hits.
  fx.anchor(5, 1, "Garten Garten Garten");
  r = fx.run("garten", 1);
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].kind, kKindText);
  // With room for two, the name is among the kept hits, and its boost lifts it above the text that
  // repeats the word three times.
  r = fx.run("garten", 2);
  ASSERT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.hits[0].kind, kKindName);
}

TEST(SearchExec, PhrasesAndEmptyWords) {
  ExecFx fx;
  fx.anchor(5, 1, "rot und blau");
  // The words of a phrase must stand next to each other; "und" between them breaks this one.
  // Capitals and the comma in the third query make no difference, as tokens are compared and not
  // characters.
  EXPECT_EQ(fx.run("\"rot blau\"").total, 0u);
  EXPECT_EQ(fx.run("\"rot und\"").total, 1u);
  EXPECT_EQ(fx.run("\"ROT, UND\"").total, 1u);
  // Dots are not white space, so the parser keeps this phrase as a leaf. It holds no token and
  // matches nothing, and in the next query it empties the whole And.
  EXPECT_EQ(fx.run("\"...\"").total, 0u);
  EXPECT_EQ(fx.run("rot \"...\"").total, 0u);
}

TEST(SearchExec, CaseFoldingWithoutAccentFolding) {
  ExecFx fx;
  fx.anchor(5, 1, "École Straße");
  EXPECT_EQ(fx.run("ÉCOLE").total, 1u);
  EXPECT_EQ(fx.run("école").total, 1u);
  EXPECT_EQ(fx.run("ecole").total, 0u);
  EXPECT_EQ(fx.run("STRASSE").total, 1u);  // case folding maps ß to ss
  // Lower-casing gives "traß", which stands in "straße"; the ß is not turned into ss as it is for
  // whole words.
  EXPECT_EQ(fx.run("*TRAß").total, 1u);
  EXPECT_EQ(fx.run("*trass").total, 0u);   // parts compare lower-cased
}

TEST(SearchExec, CjkCharactersAndSnippets) {
  ExecFx fx;
  fx.anchor(5, 1, "我住在東京都。");
  auto r = fx.run("京");
  ASSERT_EQ(r.hits.size(), 1u);
  std::string shown;
  for (const Piece& p : r.hits[0].snippet) shown += p.marked ? "<" + p.text + ">" : p.text;
  EXPECT_EQ(shown, "我住在東<京>都。");
  // Each CJK character is a token of its own, so a word of two needs both side by side in this
  // order; the reverse finds nothing.
  EXPECT_EQ(fx.run("東京").total, 1u);
  EXPECT_EQ(fx.run("京東").total, 0u);
  // The source cell gone behind the search's back: the hit stays, its
  // snippet is empty.
  std::vector<orvdb::db::sparse::CellInput> cells(1);
  cells[0].u = Nat(1);
  cells[0].v = Nat(A1);
  // The tombstone goes in past the upkeep, so the postings still list the document while its text
  // can no longer be read.
  cells[0].tombstone = true;
  ASSERT_TRUE(fx.st().db().put_points(Nat(5), std::move(cells), 0, true, 10000));
  r = fx.run("京");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_TRUE(r.hits[0].snippet.empty());
}

// Hits read their documents from the stored rows; a cell written straight
// over a document row (outside the upkeep) still counts, as in any record
// read: its text gives the snippet, its cur flag the filter.
TEST(SearchExec, DocumentCellsOverStoredRows) {
  ExecFx fx;
  fx.anchor(5, 1, "Latin words near the river");
  fx.anchor(5, 2, "Latin words near the sea");
  auto r = fx.run("latin");
  ASSERT_EQ(r.hits.size(), 2u);
  std::string shown;
  for (const Piece& p : r.hits[0].snippet) shown += p.marked ? "<" + p.text + ">" : p.text;
  EXPECT_EQ(shown, "<Latin> words near the river");

  // `mapped` gives the u under which a document's row lies in the search realm. Both are fetched
  // before the write, since the cells below are addressed by them.
  const std::optional<uint64_t> first = fx.mapped(at(5, 1, A1));
  const std::optional<uint64_t> second = fx.mapped(at(5, 2, A1));
  ASSERT_TRUE(first && second);
  std::vector<orvdb::db::sparse::CellInput> cells(2);
  cells[0].u = Nat(*first);
  cells[0].v = Nat(1);
  cells[0].value = orvdb::val::Val(std::string("Latin words, written over"));
  cells[0].type_code = static_cast<uint8_t>(orvdb::codec::TypeCode::Utf8);
  cells[1].u = Nat(*second);
  // On the second document only the cur flag is set to 0. The postings still list it, but the
  // default filter for current versions now drops it, which leaves one hit.
  cells[1].v = Nat(6);
  cells[1].value = orvdb::val::Val(int64_t{0});
  cells[1].type_code = static_cast<uint8_t>(orvdb::codec::TypeCode::U8);
  ASSERT_TRUE(fx.st().db().put_points(Nat(kSearchRealm), std::move(cells), 0, true, 10000));
  r = fx.run("latin");
  ASSERT_EQ(r.hits.size(), 1u);
  EXPECT_EQ(r.hits[0].u, 1u);
  shown.clear();
  for (const Piece& p : r.hits[0].snippet) shown += p.marked ? "<" + p.text + ">" : p.text;
  EXPECT_EQ(shown, "<Latin> words, written over");
}

// CJK hits read their source cell for the snippet; the reply's titles come
// from the lane-NL cell on both lanes, alike with and without the titles the
// run kept.
TEST(SearchExec, CjkHitTitlesInTheReply) {
  ExecFx fx;
  fx.anchor(5, 1, "東京の話\n本文です。");
  fx.put(at(5, 1, A1, Lane::NR), "東京の別の話\n右です。");
  fx.anchor(5, 2, "Kein CJK\n東京 steht hier");
  auto r = fx.run("東京");
  ASSERT_EQ(r.hits.size(), 3u);
  // The list of hits is read as the first field of the reply. The lines are sorted, so the test
  // does not depend on the ranking.
  auto titles = [&](const SearchResult& res) {
    std::vector<std::string> out;
    const orvdb::val::Dict fields = result_fields(fx.st(), res);
    for (const orvdb::val::Val& h : *fields.front().second.if_list()) {
      const orvdb::val::Val* a = h.get("u");
      const orvdb::val::Val* lane = h.get("lane");
      out.push_back(std::to_string(*a->if_int()) + *lane->if_str() + ":" + *h.get("title")->if_str());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> want = {"1NL:" + export_::anchor_title("東京の話\n本文です。"),
                                         "1NR:" + export_::anchor_title("東京の話\n本文です。"),
                                         "2NL:" + export_::anchor_title("Kein CJK\n東京 steht hier")};
  EXPECT_EQ(r.titles.size(), 2u);  // the two lane-NL cells read for snippets
  EXPECT_EQ(titles(r), want);
  // Guards the comparison above: were `anchor_title` to give an empty text, wrong empty titles
  // would pass unnoticed.
  EXPECT_FALSE(want[0].ends_with(":"));
  // With the kept titles gone, the reply has to read the cells itself and must come to the same
  // lines.
  r.titles.clear();
  EXPECT_EQ(titles(r), want);
}

// Titles of hits without CJK are read in one batch: each hit gets the
// title of its own lane-NL cell, and a cell gone behind the search's back
// leaves only its own title empty.
TEST(SearchExec, TitlesReadTogetherForTheReply) {
  ExecFx fx;
  fx.anchor(5, 1, "Erste Linde\nText");
  fx.put(at(5, 1, A1, Lane::NR), "Rechte Linde\nText");
  fx.anchor(5, 2, "Zweite Linde\nText");
  fx.anchor(6, 1, "Dritte Linde\nText");
  // Each call searches anew, so the second one sees the store after the cell was removed.
  auto titles = [&] {
    std::vector<std::string> out;
    const orvdb::val::Dict fields = result_fields(fx.st(), fx.run("linde"));
    for (const orvdb::val::Val& h : *fields.front().second.if_list())
      out.push_back(std::to_string(*h.get("realm")->if_int()) + "/" + std::to_string(*h.get("u")->if_int()) +
                    *h.get("lane")->if_str() + ":" + *h.get("title")->if_str());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(titles(), (std::vector<std::string>{"5/1NL:Erste Linde", "5/1NR:Erste Linde", "5/2NL:Zweite Linde",
                                                "6/1NL:Dritte Linde"}));
  // Removes the lane-NL cell at u 2 in realm 5. The search data is untouched, so the hit stays in
  // the list and only its title goes blank.
  std::vector<orvdb::db::sparse::CellInput> cells(1);
  cells[0].u = Nat(2);
  cells[0].v = Nat(A1);
  cells[0].tombstone = true;
  ASSERT_TRUE(fx.st().db().put_points(Nat(5), std::move(cells), 0, true, 10000));
  EXPECT_EQ(titles(), (std::vector<std::string>{"5/1NL:Erste Linde", "5/1NR:Erste Linde", "5/2NL:",
                                                "6/1NL:Dritte Linde"}));
}

TEST(SearchExec, FiltersOnLaneUAndKind) {
  ExecFx fx;
  // The last check counts on this u being 2.
  const uint64_t u = fx.ubahn(5, "Baum", "");
  fx.anchor(5, 1, "Baum eins");
  fx.anchor(5, u, "Baum zwei");
  fx.put(at(5, 1, A1, Lane::NR), "Baum drei");
  EXPECT_EQ(fx.run("baum").total, 4u);
  EXPECT_EQ(addrs(fx.run("baum side:NR")), std::vector<std::string>{"R5 u1 v100000000 NR"});
  // The two hits are "Baum eins" and "Baum drei", one on each lane.
  EXPECT_EQ(fx.run("baum u:1").total, 2u);
  EXPECT_EQ(fx.run("baum kind:name").total, 1u);
  // Filters with different keys must hold together: only "Baum zwei" is a text at u 2.
  EXPECT_EQ(fx.run("baum kind:text u:2").total, 1u);
}

}  // namespace
}  // namespace orvalin::store::search
