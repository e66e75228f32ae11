// Model test of search documents and execution: random stores (Latin texts with
// diacritics and case variants, CJK texts, versions on both lanes, u-Bahn
// heads, deletes) and random queries. The documents agree with the content,
// and hits, total, order, scores (bit for bit), current flags and snippets
// equal a brute-force evaluator without indexes: after upkeep writes, after
// a rebuild and after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/search/exec.h"
#include "core/search/search_model.h"
#include "core/search/search_testutil.h"

namespace orvalin::store::search {
namespace {

using model::Lane;
using testutil::SearchFx;

// Many entries are spellings of one word that differ only in case, diacritics or ß against ss, so
// random texts and queries often meet through folding and not through equal bytes. A larger or
// more varied list would make hits rarer and could break the hit threshold in check_queries.
const std::vector<std::string> kWords = {
    "Straße", "strasse", "STRASSE", "École", "école", "ecole", "Über", "über", "uber", "naïve", "Naive",
    "東京",   "京都",    "東京都",  "日本語", "データ", "foo",   "Foo",  "FOO",  "bar",  "baz_1", "Foo-bar",
    "42",     "x",       "İstanbul", "ΣΊΣΥΦΟΣ", "東",
};

// One generator feeds both the writes and the queries, so the seed fixes the whole run on a given
// standard library. An added or removed draw shifts everything after it.
struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed) : rng(seed) {}
  // Needs n of at least 1: for 0, n - 1 wraps to the largest uint64_t and the result is no valid
  // index.
  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }
  bool coin(int percent) { return pick(100) < static_cast<uint64_t>(percent); }
  const std::string& word() { return kWords[pick(kWords.size())]; }

  std::string text() {
    if (coin(5)) return coin(50) ? "  \n\t" : "";
    std::string out;
    const uint64_t n = 1 + pick(6);
    for (uint64_t i = 0; i < n; ++i) {
      // The second draw happens only when the first is not 0, so the odds are 4/16 for a comma,
      // 3/16 for a newline and 9/16 for a space.
      if (i) out += pick(4) == 0 ? ", " : pick(4) == 0 ? "\n" : " ";
      out += word();
    }
    return out;
  }

  std::string term() {
    switch (pick(9)) {
      case 0: return "\"" + word() + " " + word() + "\"";
      case 1: {
        static const std::vector<std::string> pre = {"str*", "Stra*", "éco*", "eco*", "über*", "fo*", "東京*", "baz*", "nai*"};
        return pre[pick(pre.size())];
      }
      case 2: {
        static const std::vector<std::string> part = {"*ass", "*col", "*COLE", "*ber", "*oo-", "*aïv", "*京都"};
        return part[pick(part.size())];
      }
      // This character is no entry of kWords by itself but stands inside 東京, 京都 and 東京都.
      case 3: return "京";
      default: return word();
    }
  }

  // The leading term is never an exclusion, so a query always asks for something, even when both
  // extras exclude.
  std::string query() {
    std::string q = term();
    const uint64_t extra = pick(3);
    for (uint64_t i = 0; i < extra; ++i) {
      switch (pick(4)) {
        case 0: q += " OR " + term(); break;
        case 1: q += " -" + word(); break;
        default: q += " " + term(); break;
      }
    }
    static const std::vector<std::string> filters = {"realm:alpha", "realm:6", "realm:R5", "side:NR", "side:NL",
                                                     "old:yes", "kind:name", "kind:text", "u:1", "u:2",
                                                     "realm:東京"};
    // The two filter draws are independent: about 51% of queries have none (0.6 x 0.85) and 6%
    // have two, which may repeat or contradict each other.
    if (coin(40)) q += " " + filters[pick(filters.size())];
    if (coin(15)) q += " " + filters[pick(filters.size())];
    return q;
  }
};

// The store's documents are exactly those the content calls for.
void check_docs(SearchFx& fx, const std::vector<model_test::MDoc>& want) {
  std::vector<testutil::DocRow> expect;
  for (const auto& m : want) {
    EXPECT_NE(m.doc, 0u) << m.addr.to_string() << " has no document";
    expect.push_back(testutil::DocRow{m.doc, m.stored, m.addr, m.cur, m.kind});
  }
  // Whole vectors are compared, so both must be in document order; a surplus or doubled document
  // in the store then fails as well as a missing one.
  std::sort(expect.begin(), expect.end(), [](const auto& a, const auto& b) { return a.doc < b.doc; });
  EXPECT_EQ(fx.docs(), expect);
}

// The model is built once from the store's present content, so nothing may write to the store
// during the loop. A failed ASSERT leaves only this helper; the calling test goes on.
void check_queries(SearchFx& fx, Gen& g, int count, const std::string& phase, uint64_t* most = nullptr) {
  auto docs = model_test::model_docs(fx.st());
  check_docs(fx, docs);
  model_test::Model m(fx.st(), docs);
  // The ends matter: 0 keeps no hits, and 9000 lies above kMaxLimit (5000).
  static const std::vector<uint64_t> limits = {0, 1, 3, 300, 9000};
  int with_hits = 0, refused = 0;
  for (int i = 0; i < count; ++i) {
    const std::string text = g.query();
    auto q = parse(text);
    ASSERT_TRUE(q) << text << ": " << q.error().to_string();
    const uint64_t limit = limits[g.pick(limits.size())];
    Allowed allowed;
    // An unset list, two draws in five, admits every realm, while an empty one admits none. The
    // list {7, 6} is deliberately not ascending.
    switch (g.pick(5)) {
      case 0: allowed = std::vector<uint64_t>{5}; break;
      case 1: allowed = std::vector<uint64_t>{}; break;
      case 2: allowed = std::vector<uint64_t>{7, 6}; break;
      default: break;
    }
    auto got = search_query(fx.st(), *q, limit, allowed);
    auto want = m.run(*q, limit, allowed);
    ASSERT_EQ(got.has_value(), want.has_value())
        << phase << " «" << text << "»: " << (got ? "" : got.error().to_string())
        << (want ? "" : want.error().to_string());
    if (!got) {
      EXPECT_EQ(got.error().to_string(), want.error().to_string()) << phase << " «" << text << "»";
      ++refused;
      continue;
    }
    // At least a quarter must count here, 10 of 40. Limit 0 and the empty realm list each take a
    // fifth of the draws, so only about 64% of queries can show a hit at all.
    if (!got->hits.empty()) ++with_hits;
    // The total is used because the limit cuts the hit list. The maximum carries over when the
    // caller passes the same variable to several calls.
    if (most != nullptr) *most = std::max(*most, got->total);
    EXPECT_EQ(model_test::show_hits(*got), model_test::show_hits(*want))
        << phase << " «" << text << "» limit " << limit;
    EXPECT_FALSE(got->built);
    EXPECT_EQ(got->marks, q->marks());
    EXPECT_EQ(got->terms, q->terms());
  }
  // The queries reach documents: the comparison is not one of empty lists.
  EXPECT_GE(with_hits, count / 4) << phase << ": " << docs.size() << " documents, " << refused << " refused";
  if (std::getenv("ORV_SEARCH_MODEL_STATS"))
    std::printf("%s: %zu documents, %d of %d queries with hits, %d refused\n", phase.c_str(), docs.size(), with_hits,
                count, refused);
}

// Realms 5, 6 and 7 must exist, each with at least one u-Bahn, or the draw from the list has
// nothing to pick. Write results are dropped on purpose: a refused write is harmless, since the
// model reads what the store really holds.
void random_writes(SearchFx& fx, Gen& g, int ops) {
  const std::vector<uint64_t> realms = {5, 6, 7};
  for (int i = 0; i < ops; ++i) {
    const uint64_t r = realms[g.pick(realms.size())];
    auto list = fx.st().ubahn_list(r);
    ASSERT_TRUE(list);
    const uint64_t u = (*list)[g.pick(list->size())].u;
    auto vs_nl = fx.st().cell_vs(r, u, Lane::NL);
    auto vs_nr = fx.st().cell_vs(r, u, Lane::NR);
    ASSERT_TRUE(vs_nl && vs_nr);
    std::vector<uint64_t> anchors;
    // Division turns a cell's v into its anchor number. Cells sharing a quotient add that number
    // again, so such anchors are drawn more often; values below the stride are left out.
    for (uint64_t v : *vs_nl)
      if (v >= kAnchorStride) anchors.push_back(v / kAnchorStride);
    switch (g.pick(9)) {
      case 0:
        (void)fx.st().ubahn_create(r, g.coin(30) ? "" : g.word() + std::to_string(g.pick(100)), g.coin(50) ? g.word() : "", "t");
        break;
      case 1:
        (void)fx.st().ubahn_set_names(r, u, g.coin(20) ? "" : g.word() + std::to_string(g.pick(100)), g.text(), "t");
        break;
      case 2:
      case 3:
        (void)fx.st().anchor_create(r, u, g.text(), "t");
        break;
      case 4:
        if (!anchors.empty()) (void)fx.st().version_create(r, u, anchors[g.pick(anchors.size())], g.text(), "t");
        break;
      case 5: {  // any version on NR, or the newest on NL
        if (vs_nl->empty()) break;
        const uint64_t v = (*vs_nl)[g.pick(vs_nl->size())];
        if (v < kAnchorStride) break;
        (void)fx.st().put_text_if(model::Addr{r, u, v, g.coin(70) ? Lane::NR : Lane::NL}, g.text(), "t", std::nullopt);
        break;
      }
      case 6: {
        // This must stay a reference: the delete below finds the lane by comparing addresses, and
        // a copy would always yield NR.
        const auto& vs = g.coin(50) ? *vs_nl : *vs_nr;
        if (vs.empty()) break;
        const uint64_t v = vs[g.pick(vs.size())];
        if (v < kAnchorStride) break;
        (void)fx.st().delete_if(model::Addr{r, u, v, &vs == &*vs_nl ? Lane::NL : Lane::NR}, "t", std::nullopt);
        break;
      }
      case 7:
        if (!anchors.empty() && g.coin(40)) (void)fx.st().anchor_delete(r, u, anchors[g.pick(anchors.size())], false, "t");
        break;
      default:
        (void)fx.st().anchor_create(r, u, g.text(), "t");
        break;
    }
  }
}

class SearchModel : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SearchModel, EqualsBruteForce) {
  Gen g(GetParam());
  SearchFx fx;
  fx.realm(5, "alpha");
  fx.realm(6, "Beta");
  fx.realm(7, "東京");
  // Without this rebuild the first 25 writes may run with search off; the check after them then
  // turns it on, so the next 35 always go through upkeep.
  if (g.coin(50)) fx.rebuild_ok();  // upkeep from the start, or a first rebuild later
  random_writes(fx, g, 25);
  if (!fx.st().search_state().on) fx.rebuild_ok();
  random_writes(fx, g, 35);
  check_queries(fx, g, 40, "upkeep");
  fx.rebuild_ok();
  check_queries(fx, g, 40, "rebuild");
  // Writing after the rebuild makes the reopened store hold both rebuilt documents and later
  // changes.
  random_writes(fx, g, 15);
  fx.reopen();
  check_queries(fx, g, 40, "reopen");
}

INSTANTIATE_TEST_SUITE_P(Seeds, SearchModel, ::testing::Values(1, 2, 3, 4, 5, 6));

// Enough documents that common words have more candidates than the filters
// read record by record, so the filters also run over whole postings.
class SearchModelMany : public ::testing::TestWithParam<uint64_t> {};

TEST_P(SearchModelMany, EqualsBruteForce) {
  Gen g(GetParam());
  SearchFx fx;
  fx.realm(5, "alpha");
  fx.realm(6, "Beta");
  fx.realm(7, "東京");
  // Rebuilding while the store is nearly empty sends all 600 writes through upkeep.
  fx.rebuild_ok();
  random_writes(fx, g, 600);
  uint64_t most = 0;
  check_queries(fx, g, 40, "upkeep", &most);
  fx.reopen();
  check_queries(fx, g, 40, "reopen", &most);
  EXPECT_GT(most, 64u) << "no query had more candidates than the filters read one by one";
}

// The seeds must still reach a total above 64 and the hit quota, so changes to the generator or
// the word list may call for other seeds.
INSTANTIATE_TEST_SUITE_P(Seeds, SearchModelMany, ::testing::Values(11, 12));

}  // namespace
}  // namespace orvalin::store::search
