// Full-text queries and index candidates: the pure matching functions case
// by case, the persisted and overlaid term lists, the conjunctive fetch's
// selective decoding, document lengths, every operator's answers and
// refusals, the stale error on every path, and a model of random writes
// after a build whose every answer must equal a brute force.
#include "engine/index/build.h"
#include "engine/index/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/ftmatch.h"
#include "engine/index/ftquery.h"
#include "engine/index/overlay_testutil.h"
#include "engine/value/setops.h"

namespace orvdb::db::index::ixmaint {
namespace {

using namespace ov_test;  // NOLINT: the fixture's names are this file's vocabulary
using textindex::FtPosting;
using textindex::FtTermView;

FtPosting post(uint64_t u, std::vector<uint64_t> positions) { return FtPosting{Nat(u), std::move(positions)}; }

// Each document holds the term once, at position 0. The u must be given in ascending order, since
// nothing here sorts them and the matching functions work on sorted lists.
std::vector<FtPosting> docs_of(std::initializer_list<uint64_t> us) {
  std::vector<FtPosting> out;
  for (uint64_t u : us) out.push_back(post(u, {0}));
  return out;
}

// ---- Matching ----

TEST(FtMatch, Seek) {
  const std::vector<FtPosting> list = docs_of({2, 4, 6, 8, 10, 12, 14, 16, 18, 20});
  // want is the index of the first posting, from start on, whose u is not below the one sought, or
  // the list's size if there is none. For u 13 that is index 6, which holds 14. The search does
  // not go back before start: from 3, u 2 gives 3 although index 0 would fit.
  struct Case {
    size_t start;
    uint64_t u;
    size_t want;
  } cases[] = {{0, 1, 0}, {0, 2, 0},  {0, 3, 1},  {0, 20, 9},  {0, 21, 10}, {3, 2, 3},
               {3, 9, 4}, {5, 19, 9}, {9, 20, 9}, {10, 1, 10}, {0, 13, 6},  {1, 17, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(textindex::seek(list, c.start, Nat(c.u)), c.want) << c.start << " " << c.u;
  }
  EXPECT_EQ(textindex::seek({}, 0, Nat(1)), 0u);
  // Against a linear search, over a long list and every start.
  std::vector<FtPosting> longer;
  // Builds 100 postings, u 3, 10 and so on up to 696. Their position lists stay empty because seek
  // compares u alone.
  for (uint64_t u = 3; u < 700; u += 7) longer.push_back(post(u, {}));
  // The starts include 100, the end of the list. The u tried include 0, below the first posting; 3
  // and 696, which equal the first and the last; and values past the end such as 699.
  for (size_t start = 0; start <= longer.size(); start += 5) {
    for (uint64_t u = 0; u < 710; u += 3) {
      size_t want = start;
      while (want < longer.size() && longer[want].u < Nat(u)) ++want;
      ASSERT_EQ(textindex::seek(longer, start, Nat(u)), want) << start << " " << u;
    }
  }
}

TEST(FtMatch, CandidateDocsByMode) {
  const std::vector<FtPosting> a = docs_of({1, 3}), b = docs_of({3, 4}), none;
  // "a" is in u 1 and 3, "b" in 3 and 4, so 3 is the one document they share.
  const std::vector<FtTermView> two{{"a", a}, {"b", b}};
  const std::vector<FtTermView> with_empty{{"a", a}, {"x", none}};
  // The mode is compared without regard to case but is not trimmed, so " all" is refused. A bad
  // mode is refused even when there are no terms, whereas "all" without terms answers nothing.
  struct Case {
    const char* mode;
    std::vector<FtTermView> pairs;
    std::string want;
  } cases[] = {
      {"any", two, "1 3 4"},
      {"all", two, "3"},
      {"ALL", two, "3"},
      {"Any", with_empty, "1 3"},
      {"all", with_empty, ""},
      {"all", {}, ""},
      {" all", two, "IndexConfig: FULLTEXT mode must be 'all' or 'any'"},
      {"both", {}, "IndexConfig: FULLTEXT mode must be 'all' or 'any'"},
  };
  for (const Case& c : cases) {
    auto got = textindex::fulltext_candidate_docs(c.pairs, c.mode);
    // Holds either the u joined by spaces or the error's text, so that one column of the table can
    // describe both outcomes.
    std::string text;
    if (!got) {
      text = outcome(got);
    } else {
      for (const Nat& u : *got) text += (text.empty() ? "" : " ") + u.to_string();
    }
    EXPECT_EQ(text, c.want) << c.mode;
  }
}

TEST(FtMatch, PhraseNeedsConsecutivePositions) {
  // u 1: a@4 b@5; u 2: b@4 a@5; u 3: a@0 a@1 b@7; u 4: a@2 a@9 b@3.
  const std::vector<FtPosting> a{post(1, {4}), post(2, {5}), post(3, {0, 1}), post(4, {2, 9})};
  const std::vector<FtPosting> b{post(1, {5}), post(2, {4}), post(3, {7}), post(4, {3})};
  const std::vector<FtPosting> empty;
  const std::vector<FtTermView> pairs{{"a", a}, {"b", b}, {"e", empty}};
  // The terms may repeat while pairs names each term once. "a a" fits u 3 alone, with positions 0
  // and 1; u 4 has "a" twice, but at 2 and 9. "a b a" fails in u 1 because nothing stands at 6
  // after a@4 b@5. A term without a pair and one with an empty list both match nothing.
  struct Case {
    std::vector<std::string> terms;
    Us want;
  } cases[] = {
      {{"a", "b"}, us_of({1, 4})},
      {{"b", "a"}, us_of({2})},
      {{"a", "a"}, us_of({3})},
      {{"a"}, us_of({1, 2, 3, 4})},
      {{"a", "b", "a"}, {}},
      {{"a", "missing"}, {}},
      {{"e"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& t : c.terms) name += t + " ";
    EXPECT_EQ(textindex::phrase_candidate_docs(c.terms, pairs), c.want) << name;
  }
  // Longer position lists: anchors that fail before a later one chains.
  constexpr uint64_t kMax = UINT64_MAX;
  // List i holds the positions of the phrase's term i, and want tells whether some p in the first
  // list has p + i in each list i. In the first case 1 needs 2 and 3 needs 4, both absent, but 8
  // finds 9. In the second, 0 and 1 lack 2, then 4, 5 and 6 chain.
  struct At {
    std::vector<std::vector<uint64_t>> lists;
    bool want;
  } ats[] = {
      {{{1, 3, 8}, {5, 9}}, true},
      {{{0, 4}, {1, 5}, {6}}, true},
      {{{0, 4}, {1, 5}, {3}}, false},
      {{{2, 7, 11}, {1, 4, 9}}, false},
      {{{0, 1, 2}, {0, 1, 2}}, true},
      {{{kMax - 1, kMax}, {0, kMax}}, true},
      {{{kMax}, {0}}, false},  // the position after the last one wraps
  };
  for (const At& c : ats) {
    std::vector<const std::vector<uint64_t>*> lists;
    for (const auto& l : c.lists) lists.push_back(&l);
    EXPECT_EQ(textindex::phrase_at(lists), c.want) << c.lists.size() << " lists from " << c.lists[0][0];
  }
}

TEST(FtQuery, OverlayReplacesChangedDocuments) {
  // Changed ranges [5, 9] and [12, 12].
  const URanges ranges{{Nat(5), Nat(9)}, {Nat(12), Nat(12)}};
  const std::vector<FtPosting> persisted{post(3, {0}), post(7, {1}), post(8, {2}), post(10, {0}), post(12, {4})};
  // The persisted u 7, 8 and 12 lie in the changed ranges and are dropped; 3 and 10 stay, and the
  // changed list is merged in. In the first case u 8 therefore vanishes, because changed does not
  // name it. In the last, u 1 is added although no range covers it.
  struct Case {
    const char* name;
    std::vector<FtPosting> changed;
    std::vector<FtPosting> want;
  } cases[] = {
      {"replaced and appended",
       {post(7, {5}), post(12, {1})},
       {post(3, {0}), post(7, {5}), post(10, {0}), post(12, {1})}},
      {"a document that lost the term vanishes", {}, {post(3, {0}), post(10, {0})}},
      {"new documents before and between",
       {post(1, {0}), post(6, {0})},
       {post(1, {0}), post(3, {0}), post(6, {0}), post(10, {0})}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_ft_overlay(persisted, ranges, c.changed), c.want) << c.name;
  }
  // With nothing persisted the changed list is the whole answer, including u 3 and 10, which lie
  // outside the ranges.
  EXPECT_EQ(apply_ft_overlay({}, ranges, persisted), persisted);
}

// ---- Against a database ----

// RulesFx (u 1..10, title "alpha", built) whose FULLTEXT tree is replaced
// by hand-made term lists, fresh.
struct TermsFx : RulesFx {
  // Takes the terms in any order: a copy is sorted by key before the tree is written. An ASSERT
  // that fails in here leaves only this method, not the calling test.
  void write_terms(const std::vector<tree_test::TreeEntry>& terms) {
    std::vector<tree_test::TreeEntry> entries = terms;
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return secindex::cmp_keys(a.key, b.key) < 0; });
    // The tree is written with the lane's current data maximum so that it counts as fresh;
    // otherwise queries would meet the stale error instead of these lists.
    auto meta = tree_test::write_tree(*db, kFt, 0, entries, db->lane_data_max(LaneKey{Nat(1), 0}));
    ASSERT_TRUE(meta) << outcome(meta);
    commit();
  }
  // Puts the term into n consecutive documents, at position 0 in each: term("b", 5, 41) covers u
  // 5..45.
  static tree_test::TreeEntry term(const std::string& t, uint64_t from, uint64_t n) {
    std::vector<FtPosting> list;
    for (uint64_t u = from; u < from + n; ++u) list.push_back(post(u, {0}));
    return tree_test::term_entry(t, list);
  }
  // Looks for the term's persisted list. A list merged with an overlay is cached under another
  // form of key and is not found here.
  bool term_cached(const std::string& t) {
    PostKey k;
    k.form = PostKey::Form::FtTerm;
    k.index_id = kFt;
    k.key_bytes = t;
    auto hit = posting_cache_get(*db, k);
    return hit && hit->kind == PostVal::Kind::Ft;
  }
};

TEST(FtQuery, PersistedTermsAreCachedAndChecked) {
  TermsFx fx;
  ASSERT_TRUE(fx.db);
  // Two damaged terms are written beside a good one: "codec" names a codec that is not the posting
  // codec, and "junk" names the right one over bytes that do not decode. Writing them succeeds;
  // the errors come when a query reads the term.
  fx.write_terms({TermsFx::term("a", 1, 3), tree_test::TreeEntry{tree_test::text_key("codec"), 1, kCodecU32, {1}},
                  tree_test::TreeEntry{tree_test::text_key("junk"), 1, kCodecFtPosting, {1, 2, 3}}});
  // A term nowhere: empty, cached, and the same list the second time.
  auto none = fulltext_term_posting(*fx.db, kFt, "nowhere", 0);
  ASSERT_TRUE(none) << outcome(none);
  EXPECT_TRUE((*none)->empty());
  EXPECT_TRUE(fx.term_cached("nowhere"));
  // Compares the pointers and not the contents, so an equal list made afresh would fail.
  EXPECT_EQ(fulltext_term_posting(*fx.db, kFt, "nowhere", 0).value(), *none);
  auto a = fulltext_term_posting(*fx.db, kFt, "a", 0);
  ASSERT_TRUE(a) << outcome(a);
  EXPECT_EQ((*a)->size(), 3u);

  EXPECT_EQ(outcome(fulltext_term_posting(*fx.db, kFt, "codec", 0)),
            "Corruption: FULLTEXT term has wrong payload codec");
  // rfind with position 0 tests whether the text starts with the prefix; what the decoder adds
  // after it is left open.
  EXPECT_EQ(
      outcome(fulltext_term_posting(*fx.db, kFt, "junk", 0)).rfind("Corruption: FULLTEXT term payload corrupt: ", 0),
      0u);
  // A list that failed to decode must leave no cache entry, or a later query could be answered
  // from it instead of failing again.
  EXPECT_FALSE(fx.term_cached("junk"));
  EXPECT_EQ(outcome(fulltext_term_posting(*fx.db, kById, "a", 0)), "Schema: Index 1 is not a FULLTEXT index");
  // An unknown index and an index of another family get the same message.
  EXPECT_EQ(outcome(fulltext_doc_lengths(*fx.db, 99, 0, {})), "Schema: Index 99 is not a FULLTEXT index");
  EXPECT_EQ(outcome(fulltext_payloads_conj(*fx.db, kTok, std::vector<std::string>{"a"}, 0)),
            "Schema: Index 3 is not a FULLTEXT index");
  // The counts for ranking make the same checks on the bytes they read.
  const std::vector<Nat> one{Nat(1)};
  EXPECT_EQ(outcome(fulltext_term_counts(*fx.db, kFt, "codec", 0, one)),
            "Corruption: FULLTEXT term has wrong payload codec");
  EXPECT_EQ(outcome(fulltext_term_counts(*fx.db, kFt, "junk", 0, one)).rfind("Corruption: FULLTEXT term payload corrupt: ", 0),
            0u);
  EXPECT_EQ(outcome(fulltext_term_counts(*fx.db, kTok, "a", 0, one)), "Schema: Index 3 is not a FULLTEXT index");

  // Through an overlay a lone uncached term is read for its documents only:
  // the same checks hold and nothing damaged is cached.
  fx.put({cell(20, 2, Val("other"), codec::TypeCode::Utf8)});
  // Counted before the damaged reads and compared after them, so a list stored under any key would
  // show.
  const size_t before = fx.cached_postings();
  EXPECT_EQ(outcome(index_candidates(*fx.db, kFt, "fulltext", Val("codec"), Val(), 0, Val())),
            "Corruption: FULLTEXT term has wrong payload codec");
  EXPECT_EQ(outcome(index_candidates(*fx.db, kFt, "fulltext", Val("junk"), Val(), 0, Val()))
                .rfind("Corruption: FULLTEXT term payload corrupt: ", 0),
            0u);
  EXPECT_EQ(fx.cached_postings(), before);
  EXPECT_EQ(index_candidates(*fx.db, kFt, "fulltext", Val("a"), Val(), 0, Val()).value(), us_of({1, 2, 3}));
  // Both terms have documents, "other" in u 20 through the overlay and "a" in u 1..3 from the
  // tree, but they share none.
  EXPECT_EQ(index_candidates(*fx.db, kFt, "fulltext", Val("other a"), Val(), 0, Val()).value(), Us{});
  EXPECT_EQ(index_candidates(*fx.db, kFt, "fulltext", Val("other"), Val(), 0, Val()).value(), us_of({20}));
}

TEST(FtQuery, ConjunctiveFetchDecodesLongListsForTheRarestTerm) {
  TermsFx fx;
  ASSERT_TRUE(fx.db);
  // "r" in u 1..10; "b" in u 5..45 (41); "c" in u 5..44 (40); "d" in 100.
  fx.write_terms(
      {TermsFx::term("r", 1, 10), TermsFx::term("b", 5, 41), TermsFx::term("c", 5, 40), TermsFx::term("d", 1, 100)});
  // sizes are the lengths of the lists as fetched, freqs the number of documents each term has in
  // full. They differ for a cut list: "b" comes back with 6 postings while its frequency stays 41.
  struct Case {
    std::vector<std::string> terms;
    std::vector<size_t> sizes;
    std::vector<uint64_t> freqs;
  } cases[] = {
      {{"r", "b"}, {10, 6}, {10, 41}},                      // 41 > 4 x 10: "b" cut to u 5..10
      {{"r", "c"}, {10, 40}, {10, 40}},                     // 40: decoded fully
      {{"zero", "d"}, {0, 100}, {0, 100}},                  // no rarest documents: fully
      {{"b", "r", "b", "d"}, {6, 10, 100}, {41, 10, 100}},  // distinct, in query order; "d" cached whole
      {{"d"}, {100}, {100}},
  };
  // The cases share one cache, so their order matters. The case with "zero" and "d" fetches "d"
  // whole and leaves it cached, which is why the next case gets all 100 postings of "d" although
  // 100 is more than 4 x 10.
  for (const Case& c : cases) {
    auto got = fulltext_payloads_conj(*fx.db, kFt, c.terms, 0);
    ASSERT_TRUE(got) << outcome(got);
    std::vector<size_t> sizes;
    for (const auto& [t, l] : got->pairs) sizes.push_back(l->size());
    EXPECT_EQ(sizes, c.sizes) << c.terms.front();
    EXPECT_EQ(got->doc_freqs, c.freqs) << c.terms.front();
  }
  // A cut list is not cached as the term's list.
  EXPECT_FALSE(fx.term_cached("b"));
  // Once cached, a long list is used whole.
  ASSERT_TRUE(base_fulltext_term_posting(*fx.db, kFt, "b", 0));
  auto cached = fulltext_payloads_conj(*fx.db, kFt, std::vector<std::string>{"r", "b"}, 0);
  ASSERT_TRUE(cached) << outcome(cached);
  // The same query gave 6 postings for "b" in the first case, before the full list was cached.
  EXPECT_EQ(cached->pairs[1].second->size(), 41u);

  // «a», «b», «a» fetches two lists, «a» first.
  auto payloads = fulltext_payloads(*fx.db, kFt, std::vector<std::string>{"r", "b", "r"}, 0);
  ASSERT_TRUE(payloads) << outcome(payloads);
  ASSERT_EQ(payloads->size(), 2u);
  EXPECT_EQ((*payloads)[0].first, "r");
  EXPECT_EQ((*payloads)[1].first, "b");

  // "all" over a term nowhere finds nothing; "any" the other term's.
  const Val any = *Val::from_json(R"({"mode": "ANY"})");
  EXPECT_EQ(index_candidates(*fx.db, kFt, "fulltext", Val("zero d"), Val(), 0, Val()).value(), Us{});
  // The mode is written "ANY", so this also covers lower-casing the option. The ten documents of
  // "r" answer although "zero" has none.
  EXPECT_EQ(index_candidates(*fx.db, kFt, "fulltext", Val("zero r"), Val(), 0, any).value(),
            us_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(index_candidates(*fx.db, kFt, "fulltext", Val("r b"), Val(), 0, Val()).value(), us_of({5, 6, 7, 8, 9, 10}));
}

// Through an overlay, "all" and phrase candidates are computed on lists cut
// down to the rarest term's documents (long persisted lists decoded for
// those only); they must equal the candidates over the whole merged lists.
TEST(FtQuery, OverlayCandidatesEqualThoseOfTheWholeLists) {
  TermsFx fx;
  ASSERT_TRUE(fx.db);
  // Persisted: "r" in u 1..10, "b" 5..45, "c" 5..44, "d" 1..100, "e" 30..33.
  fx.write_terms({TermsFx::term("r", 1, 10), TermsFx::term("b", 5, 41), TermsFx::term("c", 5, 40),
                  TermsFx::term("d", 1, 100), TermsFx::term("e", 30, 4)});
  const std::vector<std::string> words{"r", "b", "c", "d", "e", "zero"};
  uint64_t seed = 7;
  // Returns a number from 0 to n - 1, so n must not be 0. The seed is fixed, which makes each run
  // draw the same sequence; the shift drops the low bits, which repeat quickly in a generator of
  // this kind.
  auto below = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  // The reference answer: it fetches each term's complete merged list and runs the pure matching
  // functions on those, without any cutting down.
  auto whole_lists = [&](const std::vector<std::string>& terms, bool phrase) -> Us {
    auto pairs = fulltext_payloads(*fx.db, kFt, terms, 0);
    // An EXPECT, because an ASSERT cannot be used in a lambda that returns a value.
    EXPECT_TRUE(pairs) << outcome(pairs);
    std::vector<FtTermView> views;
    for (const auto& [t, l] : *pairs) {
      // One term without documents empties both a conjunction and a phrase.
      if (l->empty()) return {};
      views.emplace_back(t, *l);
    }
    if (phrase) return textindex::phrase_candidate_docs(terms, views);
    return textindex::fulltext_candidate_docs(views, "all").value();
  };
  // The first three rounds draw u from 1..60, which the persisted lists name; the later ones go up
  // to 120, past the last document of "d" at 100, so that new documents appear.
  for (int round = 0; round < 6; ++round) {
    // Rewrite some documents (also ones the persisted lists name) and add new ones.
    std::set<uint64_t> us;
    while (us.size() < 12) us.insert(1 + below(round < 3 ? 60 : 120));
    std::vector<sparse::CellInput> cells;
    for (uint64_t u : us) {
      std::string text;
      const uint64_t n = below(5);
      // A text has 0 to 4 words, and an empty one takes all terms from its document. The last
      // word, "zero", is left out of the draw and so stays without documents.
      for (uint64_t k = 0; k < n; ++k) text += (k ? " " : "") + words[below(words.size() - 1)];
      cells.push_back(cell(u, 2, Val(text), codec::TypeCode::Utf8));
    }
    fx.put(std::move(cells));
    // Odd rounds also delete a record, which may be one that was rewritten just above.
    if (round % 2 == 1) fx.delete_record(1 + below(60));
    for (int q = 0; q < 40; ++q) {
      std::vector<std::string> terms;
      const uint64_t n = 1 + below(3);
      // Queries draw from all six words, so they can repeat a term or ask for "zero".
      for (uint64_t k = 0; k < n; ++k) terms.push_back(words[below(words.size())]);
      std::string text;
      for (const std::string& t : terms) text += (text.empty() ? "" : " ") + t;
      if (q % 3 == 0) {
        // Cold lists too: they are then narrowed as u lists first.
        CacheGuard g(*fx.db->caches);
        g->postings.clear();
      }
      auto all = index_candidates(*fx.db, kFt, "fulltext", Val(text), Val(), 0, Val());
      ASSERT_TRUE(all) << outcome(all);
      // Once more on the u lists the first query cached.
      auto again = index_candidates(*fx.db, kFt, "fulltext", Val(text), Val(), 0, Val());
      ASSERT_TRUE(again) << outcome(again);
      EXPECT_EQ(*again, *all) << "again: " << text;
      // The reference runs after both queries on purpose: it fetches the whole lists, and with
      // those in the cache the candidates would no longer be computed on cut lists.
      EXPECT_EQ(*all, whole_lists(terms, false)) << "all: " << text;
      // Every third query empties the cache here instead, so that the phrase also starts from cold
      // lists. The queries in between go on with what is cached.
      if (q % 3 == 1) {
        CacheGuard g(*fx.db->caches);
        g->postings.clear();
      }
      auto phrase = index_candidates(*fx.db, kFt, "phrase", Val(text), Val(), 0, Val());
      ASSERT_TRUE(phrase) << outcome(phrase);
      auto phrase_again = index_candidates(*fx.db, kFt, "phrase", Val(text), Val(), 0, Val());
      ASSERT_TRUE(phrase_again) << outcome(phrase_again);
      EXPECT_EQ(*phrase_again, *phrase) << "phrase again: " << text;
      EXPECT_EQ(*phrase, whole_lists(terms, true)) << "phrase: " << text;
    }
    // A merged list is cached under the overlay's version.
    auto ov = ixm_ft_overlay(*fx.db, kFt, 0);
    // Has to be an ASSERT, since the overlay is dereferenced below; a null one would mean that the
    // writes left no overlay.
    ASSERT_TRUE(ov && *ov) << outcome(ov);
    PostKey k;
    k.form = PostKey::Form::OverlayFtTerm;
    k.index_id = kFt;
    k.key_bytes = "d";
    // The version is part of the key, so a list merged with another overlay is a different entry
    // and cannot be taken for this one.
    k.overlay_serial = (*ov)->version;
    auto d = fulltext_term_posting(*fx.db, kFt, "d", 0);
    ASSERT_TRUE(d) << outcome(d);
    auto hit = posting_cache_get(*fx.db, k);
    ASSERT_TRUE(hit && hit->kind == PostVal::Kind::Ft);
    EXPECT_EQ(hit->ft, *d);
    EXPECT_EQ(fulltext_term_posting(*fx.db, kFt, "d", 0).value(), *d);
  }
}

// A term's document count and the wanted documents' position counts, read
// from the checked bytes through skip entries and the overlay, must equal
// counting on the term's merged list: long persisted lists with gaps and
// records without positions, then random rewrites, new documents and
// deletions, with warm and cold caches.
TEST(FtQuery, TermCountsEqualCountingOnTheWholeList) {
  TermsFx fx;
  ASSERT_TRUE(fx.db);
  uint64_t seed = 11;
  auto below = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  // "p" in about half of u 1..600 (many skip entries), "q" in a tenth, "r"
  // in u 1..3; 0 to 4 positions each.
  auto random_list = [&](uint64_t every, uint64_t to) {
    // Keeps each u with a chance of one in every; with 1 all of them stay, because below(1) is 0.
    std::vector<FtPosting> list;
    for (uint64_t u = 1; u <= to; ++u) {
      if (below(every) != 0) continue;
      std::vector<uint64_t> positions;
      // n is drawn once, before the loop, and may be 0, which gives a record without positions.
      // The first position is 0 to 2 and each step adds 1 to 200, so positions rise strictly.
      for (uint64_t at = below(3), n = below(5); positions.size() < n; at += 1 + below(200)) positions.push_back(at);
      list.push_back(post(u, std::move(positions)));
    }
    return list;
  };
  // Items in braces are evaluated from left to right, so the three lists draw from the generator
  // in a fixed order and come out the same on each run.
  fx.write_terms({tree_test::term_entry("p", random_list(2, 600)), tree_test::term_entry("q", random_list(10, 600)),
                  tree_test::term_entry("r", random_list(1, 3))});
  const std::vector<std::string> words{"p", "q", "r", "zero"};
  auto check = [&](const std::string& stage) {
    for (int q = 0; q < 24; ++q) {
      const std::string& term = words[below(words.size())];
      // Wanted: empty, a few, or many of u 1..700, ascending.
      std::vector<Nat> wanted;
      // Every fourth query steps by 1 and wants nearly all of u 1..700; the others step by up to
      // 40. When q % 8 is 7 the loop does not run and wanted stays empty.
      const uint64_t every = q % 4 == 0 ? 1 : 1 + below(40);
      for (uint64_t u = 1 + below(5); u <= 700 && q % 8 != 7; u += 1 + below(every)) wanted.emplace_back(u);
      // Emptied before the counts are taken, so that they come from the stored bytes. The whole
      // list is fetched only afterwards, and later queries may find it cached.
      if (q % 3 == 0) {
        CacheGuard g(*fx.db->caches);
        g->postings.clear();
      }
      auto got = fulltext_term_counts(*fx.db, kFt, term, 0, wanted);
      ASSERT_TRUE(got) << outcome(got);
      auto list = fulltext_term_posting(*fx.db, kFt, term, 0);
      ASSERT_TRUE(list) << outcome(list);
      // Counts the slow way. documents covers the whole list, whatever is wanted, while held pairs
      // an index into wanted, not a u, with the number of positions. A wanted document that holds
      // the term without positions is listed with 0; one without the term is left out.
      FtTermCounts want;
      want.documents = (*list)->size();
      for (size_t i = 0; i < wanted.size(); ++i) {
        for (const FtPosting& e : **list) {
          if (e.u == wanted[i]) want.held.emplace_back(i, e.positions.size());
        }
      }
      ASSERT_EQ(got->documents, want.documents) << stage << ", term " << term << ", query " << q;
      ASSERT_EQ(got->held, want.held) << stage << ", term " << term << ", query " << q;
    }
  };
  check("fresh");
  // Three rounds stay within the u the persisted lists span, 1..600; the later ones reach 700 and
  // so add documents beyond them.
  for (int round = 0; round < 6; ++round) {
    std::set<uint64_t> us;
    while (us.size() < 15) us.insert(1 + below(round < 3 ? 600 : 700));
    std::vector<sparse::CellInput> cells;
    for (uint64_t u : us) {
      std::string text;
      const uint64_t n = below(6);
      for (uint64_t k = 0; k < n; ++k) text += (k ? " " : "") + words[below(words.size() - 1)];
      cells.push_back(cell(u, 2, Val(text), codec::TypeCode::Utf8));
    }
    fx.put(std::move(cells));
    fx.delete_record(1 + below(600));
    check("round " + std::to_string(round));
  }
}

// The documents of a word beginning: the union of the current lists of
// every term that starts with it, persisted or only in the overlay, must
// equal that union taken term by term; beginnings matching one term, many,
// none, a whole term, and a multi-byte term; then random rewrites, new
// terms and deletions.
TEST(FtQuery, PrefixDocsAreTheUnionOfTheMatchingTerms) {
  TermsFx fx;
  ASSERT_TRUE(fx.db);
  fx.write_terms({TermsFx::term("al", 1, 3), TermsFx::term("alp", 2, 4), TermsFx::term("alpha", 30, 5),
                  TermsFx::term("alpine", 4, 2), TermsFx::term("alz", 50, 2), TermsFx::term("am", 1, 60),
                  TermsFx::term("b", 1, 9), TermsFx::term("\xc3\xa9t\xc3\xa9", 7, 3)});
  // Every term the database can hold: those above and those written below.
  const std::vector<std::string> vocab{"al",     "alp",     "alpha", "alpine",
                                       "alz",    "am",      "b",     "\xc3\xa9t\xc3\xa9",
                                       "alpaca", "alphorn", "amble", "\xc3\xa9tude"};
  // Prefixes are compared byte by byte, which is why one of them may end in the middle of a
  // two-byte character. "alp" is itself a term, "alph" is not one but begins "alpha" and
  // "alphorn", and "alphas" and "zz" begin nothing.
  const std::vector<std::string> prefixes{"al", "alp", "alph",      "alpha",    "alphas", "am",
                                          "a",  "zz",  "\xc3\xa9t", "\xc3\xa9", "\xc3"};
  auto check = [&](const std::string& stage) {
    for (const std::string& p : prefixes) {
      // The set puts the u in ascending order and drops repeats, as the answer must: u 2 holds
      // both "al" and "alp" but may appear once.
      std::set<Nat> want;
      for (const std::string& t : vocab) {
        if (!t.starts_with(p)) continue;
        auto list = fulltext_term_posting(*fx.db, kFt, t, 0);
        ASSERT_TRUE(list) << outcome(list);
        for (const FtPosting& e : **list) want.insert(e.u);
      }
      auto got = fulltext_prefix_docs(*fx.db, kFt, p, 0);
      ASSERT_TRUE(got) << outcome(got);
      EXPECT_EQ(*got, std::vector<Nat>(want.begin(), want.end())) << stage << ", prefix " << p;
    }
  };
  check("persisted");
  uint64_t seed = 5;
  auto below = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  for (int round = 0; round < 5; ++round) {
    std::set<uint64_t> us;
    while (us.size() < 10) us.insert(1 + below(80));
    std::vector<sparse::CellInput> cells;
    for (uint64_t u : us) {
      std::string text;
      const uint64_t n = below(4);
      // Draws from all twelve words. The last four are not in the written tree, so they can be
      // found through the overlay alone.
      for (uint64_t k = 0; k < n; ++k) text += (k ? " " : "") + vocab[below(vocab.size())];
      cells.push_back(cell(u, 2, Val(text), codec::TypeCode::Utf8));
    }
    fx.put(std::move(cells));
    fx.delete_record(1 + below(60));
    // The other rounds keep the cache, so a list left over from before the write and wrongly
    // reused would show in the check.
    if (round % 2 == 0) {
      CacheGuard g(*fx.db->caches);
      g->postings.clear();
    }
    check("round " + std::to_string(round));
  }
  EXPECT_EQ(outcome(fulltext_prefix_docs(*fx.db, kTok, "a", 0)), "Schema: Index 3 is not a FULLTEXT index");
}

TEST(FtQuery, PrefixDocsCheckThePayloadsTheyRead) {
  TermsFx fx;
  ASSERT_TRUE(fx.db);
  fx.write_terms({TermsFx::term("a", 1, 3), tree_test::TreeEntry{tree_test::text_key("codec"), 1, kCodecU32, {1}},
                  tree_test::TreeEntry{tree_test::text_key("junk"), 1, kCodecFtPosting, {1, 2, 3}}});
  // The prefix need not name the damaged term in full; it is enough that the term's payload has to
  // be read for the union.
  EXPECT_EQ(outcome(fulltext_prefix_docs(*fx.db, kFt, "co", 0)), "Corruption: FULLTEXT term has wrong payload codec");
  EXPECT_EQ(outcome(fulltext_prefix_docs(*fx.db, kFt, "j", 0)).rfind("Corruption: FULLTEXT term payload corrupt: ", 0),
            0u);
  // Beginnings whose run of terms stops before a damaged one never read it.
  EXPECT_EQ(fulltext_prefix_docs(*fx.db, kFt, "a", 0).value(), us_of({1, 2, 3}));
  // The first term after "d" is "junk", which does not begin with it, so the damaged bytes stay
  // unread and the answer is empty, not an error.
  EXPECT_EQ(fulltext_prefix_docs(*fx.db, kFt, "d", 0).value(), std::vector<Nat>{});
}

TEST(FtQuery, DocumentLengthsThroughTheOverlay) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  const std::vector<Nat> wanted{Nat(2), Nat(5), Nat(6), Nat(11)};
  auto lens = [&](uint8_t lane) {
    auto r = fulltext_doc_lengths(*fx.db, kFt, lane, wanted);
    EXPECT_TRUE(r) << outcome(r);
    return r ? *r : FtDocLengths{};
  };
  // Never persisted and no data: nothing.
  EXPECT_EQ(lens(1), FtDocLengths{});
  // After the lengths come the number of documents and the sum of tokens: ten titles of one word
  // each. u 11 does not exist yet and is left out, not listed with 0.
  EXPECT_EQ(lens(0), (FtDocLengths{{{Nat(2), 1}, {Nat(5), 1}, {Nat(6), 1}}, 10, 10}));

  // u 5 now has three tokens (answered from the overlay though the tree
  // holds 1); u 2 lost its record; u 11 is new.
  fx.put({cell(5, 2, Val("x y z"), codec::TypeCode::Utf8), cell(11, 2, Val("q"), codec::TypeCode::Utf8)});
  fx.delete_record(2);
  // There are still 10 documents, one lost and one new. The tokens go from 10 to 12: minus 1 for u
  // 2, plus 2 for u 5, which grows from 1 to 3, and plus 1 for u 11.
  EXPECT_EQ(lens(0), (FtDocLengths{{{Nat(5), 3}, {Nat(6), 1}, {Nat(11), 1}}, 10, 12}));
}

TEST(FtQuery, DocumentLengthsOfAnEmptyTreePlusTheOverlay) {
  OvFx fx;
  ASSERT_TRUE(fx.db);
  fx.build_all();  // no documents: no length entry at all
  fx.dense_batch(1, 3, 1);
  auto got = fulltext_doc_lengths(*fx.db, kFt, 0, std::vector<Nat>{Nat(1), Nat(3), Nat(4)});
  ASSERT_TRUE(got) << outcome(got);
  uint64_t total = 0;
  std::map<Nat, uint64_t> want;
  // The totals take in all three documents, though u 2 is not wanted and has no length in the
  // answer; u 4 is wanted but does not exist.
  for (uint64_t u = 1; u <= 3; ++u) {
    const uint64_t n = textindex::simple_tokens(*fx.model.value(u, 2), false).size();
    total += n;
    if (u != 2) want[Nat(u)] = n;
  }
  EXPECT_EQ(got->lens, want);
  EXPECT_EQ(got->documents, 3u);
  EXPECT_EQ(got->total_tokens, total);
}

TEST(IndexCandidates, OperatorsAndRefusals) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  // Gives the table below its distinct answers: "Gam" is in the note of u 3 alone, "amma" in the
  // notes of 3 and 4, and u 4 is the one title with "beta", standing before "alpha". The rebuild
  // that follows puts these values into the trees, so the table runs without pending writes.
  fx.put({cell(3, dense_test::kNoteV, Val("Gamma ray"), codec::TypeCode::Utf8),
          cell(4, dense_test::kNoteV, Val("gamma"), codec::TypeCode::Utf8),
          cell(4, 2, Val("beta alpha"), codec::TypeCode::Utf8)});
  fx.commit();
  fx.build_all();
  const Val list_a_b_a(val::List{Val("zzz"), Val("beta"), Val("zzz")});
  const Val any = *Val::from_json(R"({"mode": "any"})");
  struct Case {
    const char* name;
    uint64_t index;
    const char* op;
    Val value;
    Val upper;
    Val options;
    std::string want;  // the u, or the error
  } cases[] = {
      {"EQ as eq", kById, "EQ", Val(3), Val(), Val(), "3"},
      {"between", kById, "between", Val(2), Val(4.5), Val(), "2 3 4"},
      {"between mixed bounds", kById, "between", Val(1), Val("z"), Val(), ""},
      {"lt", kById, "lt", Val(3), Val(), Val(), "Schema: VALUE index does not support operator 'lt'"},
      {"token", kTok, "token", Val("beta"), Val(), Val(), "4"},
      {"token of two words", kTok, "token", Val("alpha beta"), Val(), Val(), ""},
      {"tokens_any skips a missing key", kTok, "tokens_any", list_a_b_a, Val(), Val(), "4"},
      {"tokens_all with a missing key", kTok, "tokens_all", Val(val::List{Val("alpha"), Val("zzz")}), Val(), Val(), ""},
      {"tokens_all", kTok, "Tokens_All", Val(val::List{Val("alpha"), Val("beta")}), Val(), Val(), "4"},
      {"token operator on TOKEN", kTok, "eq", Val("a"), Val(), Val(),
       "Schema: TOKEN index does not support operator 'eq'"},
      {"contains", kTri, "contains", Val("amma"), Val(), Val(), "3 4"},
      {"contains is case-sensitive", kTri, "contains", Val("Gam"), Val(), Val(), "3"},
      {"contains shorter than n", kTri, "contains", Val("al"), Val(), Val(),
       "Value: index 'tri': pattern 'al' is shorter than its n-gram length; the TRIGRAM index cannot answer it "
       "(use sql(), which scans)"},
      {"icontains on a case-sensitive index", kTri, "icontains", Val("gamma"), Val(), Val(),
       "Schema: index 'tri': 'icontains' needs a casefold TRIGRAM index; this one tells cases apart (use sql(), "
       "which scans)"},
      {"other TRIGRAM operator", kTri, "Like", Val("gamma"), Val(), Val(),
       "Schema: Index family TRIGRAM does not support operator 'like'"},
      {"fulltext all", kFt, "fulltext", Val("alpha beta"), Val(), Val(), "4"},
      {"fulltext any, one term nowhere", kFt, "fulltext", Val("zzz alpha"), Val(), any, "1 2 3 4 5 6 7 8 9 10"},
      {"fulltext all, one term nowhere", kFt, "fulltext", Val("zzz alpha"), Val(), Val(), ""},
      {"fulltext without terms", kFt, "fulltext", Val("  ,"), Val(), Val(), ""},
      {"fulltext bad mode", kFt, "fulltext", Val("alpha"), Val(), *Val::from_json(R"({"mode": "some"})"),
       "IndexConfig: FULLTEXT mode must be 'all' or 'any'"},
      {"phrase", kFt, "phrase", Val("beta alpha"), Val(), Val(), "4"},
      {"phrase reversed", kFt, "PHRASE", Val("alpha beta"), Val(), Val(), ""},
      {"phrase ignores the mode", kFt, "phrase", Val("alpha"), Val(), *Val::from_json(R"({"mode": 3})"),
       "1 2 3 4 5 6 7 8 9 10"},
      {"other FULLTEXT operator", kFt, "contains", Val("alpha"), Val(), Val(),
       "Schema: Index family FULLTEXT does not support operator 'contains'"},
      {"unknown index", 99, "eq", Val(1), Val(), Val(), "Schema: Index 99 missing"},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, because the cases that succeed add postings to the cache.
    const size_t before = fx.cached_postings();
    auto got = index_candidates(*fx.db, c.index, c.op, c.value, c.upper, 0, c.options);
    std::string text;
    if (!got) {
      text = outcome(got);
      // Refused before any posting was read.
      EXPECT_EQ(fx.cached_postings(), before) << c.name;
    } else {
      for (const Nat& u : *got) text += (text.empty() ? "" : " ") + u.to_string();
    }
    EXPECT_EQ(text, c.want) << c.name;
    // An empty answer is no refusal, so the check above does not cover this case. The string_view
    // makes == compare the characters and not the pointers.
    if (std::string_view(c.name) == "token of two words") {
      EXPECT_EQ(fx.cached_postings(), before);  // no posting read
    }
  }

  // The same through an overlay.
  fx.put({cell(6, 2, Val("beta"), codec::TypeCode::Utf8)});
  EXPECT_EQ(index_candidates(*fx.db, kTok, "token", Val("beta"), Val(), 0, Val()).value(), us_of({4, 6}));
  // u 6 is gone from "alpha" because its title is now "beta", although the tree still lists it.
  EXPECT_EQ(index_candidates(*fx.db, kFt, "fulltext", Val("alpha"), Val(), 0, Val()).value(),
            us_of({1, 2, 3, 4, 5, 7, 8, 9, 10}));

  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  // On an open database index 99 is reported missing; here the closed handle has to be noticed
  // first.
  EXPECT_EQ(outcome(index_candidates(*fx.db, 99, "eq", Val(1), Val(), 0, Val())), "Orvdb: database is closed");
  EXPECT_EQ(outcome(fulltext_term_posting(*fx.db, kFt, "alpha", 0)), "Orvdb: database is closed");
  EXPECT_EQ(outcome(fulltext_doc_lengths(*fx.db, kFt, 0, {})), "Orvdb: database is closed");
  EXPECT_EQ(outcome(fulltext_payloads_conj(*fx.db, kFt, std::vector<std::string>{"a"}, 0)),
            "Orvdb: database is closed");
  fx.db.reset();
}

TEST(IndexCandidates, OverBudgetEveryPathFailsStale) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  // One byte cannot hold the change written below, so no overlay can be built. The change touches
  // only a title, yet the queries on by_id have to fail as well.
  fx.db->config.index.overlay_max_bytes = 1;
  fx.put({cell(5, 2, Val("beta"), codec::TypeCode::Utf8)});
  const std::vector<std::string> terms{"alpha", "beta"};
  const Val any = *Val::from_json(R"({"mode": "any"})");
  // Each query is kept as a function so that the same list can run twice, first against stale
  // indexes and again after the rebuild. The lambdas capture fx, terms and any by reference, so
  // these must outlive the table.
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* index;
  } cases[] = {
      {"eq", [&] { return outcome(index_candidates(*fx.db, kById, "eq", Val(1), Val(), 0, Val())); }, "by_id"},
      {"between", [&] { return outcome(index_candidates(*fx.db, kById, "between", Val(1), Val(3), 0, Val())); },
       "by_id"},
      {"token", [&] { return outcome(index_candidates(*fx.db, kTok, "token", Val("beta"), Val(), 0, Val())); }, "tok"},
      {"contains", [&] { return outcome(index_candidates(*fx.db, kTri, "contains", Val("bet"), Val(), 0, Val())); },
       "tri"},
      {"fulltext any",
       [&] { return outcome(index_candidates(*fx.db, kFt, "fulltext", Val("alpha beta"), Val(), 0, any)); }, "ft"},
      {"phrase", [&] { return outcome(index_candidates(*fx.db, kFt, "phrase", Val("alpha"), Val(), 0, Val())); }, "ft"},
      {"term posting", [&] { return outcome(fulltext_term_posting(*fx.db, kFt, "alpha", 0)); }, "ft"},
      {"payloads", [&] { return outcome(fulltext_payloads(*fx.db, kFt, terms, 0)); }, "ft"},
      {"payloads conj", [&] { return outcome(fulltext_payloads_conj(*fx.db, kFt, terms, 0)); }, "ft"},
      {"doc lengths", [&] { return outcome(fulltext_doc_lengths(*fx.db, kFt, 0, std::vector<Nat>{Nat(5)})); }, "ft"},
      {"term counts", [&] { return outcome(fulltext_term_counts(*fx.db, kFt, "alpha", 0, std::vector<Nat>{Nat(5)})); },
       "ft"},
  };
  for (const Case& c : cases) {
    // The message names lane 0 as NL; lane 1 appears as NR below.
    EXPECT_EQ(c.run(), "StaleIndex: Index '" + std::string(c.index) + "'/NL is not fresh") << c.what;
  }
  // Lane 1 has data and no tree.
  fx.put_rows(1, {dense_test::row1(1)}, std::nullopt, 1);
  EXPECT_EQ(outcome(fulltext_term_posting(*fx.db, kFt, "alpha", 1)), "StaleIndex: Index 'ft'/NR is not fresh");
  EXPECT_EQ(outcome(index_candidates(*fx.db, kTok, "token", Val("a"), Val(), 1, Val())),
            "StaleIndex: Index 'tok'/NR is not fresh");

  // A rebuild clears it.
  fx.build_all();
  // Only success is asked for here; what the queries answer is covered by the other tests.
  for (const Case& c : cases) EXPECT_EQ(c.run(), "<ok>") << c.what;
}

// ---- The model ----

constexpr uint64_t kTriFold = 7;  // TRIGRAM on v12 with casefold

// Checks index answers against a brute force over model, the fixture's own copy of the written
// values. The brute_ methods walk all_u() and append as they go, so the comparisons rely on it
// being ascending. Call build_every before check_answers, and keep model in step with the
// database, also after a rollback.
struct ModelFx : OvFx {
  ModelFx() {
    // A constructor cannot end the test, so it returns early and the test itself asserts that the
    // database is there.
    if (!db) return;
    auto r = db->create_index_ext(kTriFold, Nat(1), "tri_fold", Val(static_cast<int64_t>(dense_test::kNoteV)),
                                  Val("TRIGRAM"), Val(), std::nullopt, true, std::nullopt, "");
    EXPECT_TRUE(r) << outcome(r);
    commit();
  }
  // Adds the casefold index created above to the fixture's own list of indexes.
  void build_every() {
    std::vector<uint64_t> ids{kTriFold};
    for (const IndexSpec& s : kIndexes) ids.push_back(s.id);
    build(ids);
  }

  // No value and an empty text are different results: a document with an empty text has zero
  // tokens but still counts as a document in the length totals.
  std::optional<std::vector<std::string>> ft_tokens(uint64_t u) {
    std::optional<Val> v = model.value(u, 2);
    if (!v) return std::nullopt;
    return textindex::simple_tokens(*v, fold(kFt));
  }
  bool fold(uint64_t id) { return KeyGen::of(def(id)).value().casefold; }
  // A word as the index holds it.
  std::string key_of_word(uint64_t id, const std::string& w) { return textindex::normalize_text(Val(w), fold(id)); }
  // A position is the token's index in the document, from 0. Documents without the term are left
  // out, not listed with an empty position list.
  std::vector<FtPosting> brute_term(const std::string& term) {
    std::vector<FtPosting> out;
    for (uint64_t u : all_u()) {
      auto toks = ft_tokens(u);
      if (!toks) continue;
      FtPosting p{Nat(u), {}};
      for (size_t i = 0; i < toks->size(); ++i) {
        if ((*toks)[i] == term) p.positions.push_back(i);
      }
      if (!p.positions.empty()) out.push_back(std::move(p));
    }
    return out;
  }
  // u whose tokens match: all terms, any term, or the phrase.
  Us brute_ft(std::vector<std::string> terms, const std::string& how) {
    // The tokens come folded as the index folds them, so the terms must be too before they can be
    // compared.
    for (std::string& t : terms) t = key_of_word(kFt, t);
    Us out;
    for (uint64_t u : all_u()) {
      auto toks = ft_tokens(u);
      if (!toks) continue;
      const std::set<std::string> have(toks->begin(), toks->end());
      // Starts true for "all" and false for "any", the values that leave && and || unaffected in
      // the loop below.
      bool hit = how == "all";
      if (how == "phrase") {
        hit = false;
        // Adding on the left avoids an unsigned wrap when the document is shorter than the phrase:
        // with 2 terms and 1 token, 0 + 2 <= 1 is false and nothing is compared.
        for (size_t i = 0; i + terms.size() <= toks->size() && !hit; ++i) {
          hit = std::equal(terms.begin(), terms.end(), toks->begin() + static_cast<std::ptrdiff_t>(i));
        }
      } else {
        for (const std::string& t : terms) {
          if (how == "all")
            hit = hit && have.contains(t);
          else
            hit = hit || have.contains(t);
        }
      }
      if (hit) out.emplace_back(u);
    }
    return out;
  }
  // u whose indexed text holds every key of the pattern.
  Us brute_grams(uint64_t id, const std::string& pattern) {
    // Asks for the n-grams and not for the pattern itself, because that is what the index answers;
    // a text may hold them all without containing the pattern.
    const std::string text = key_of_word(id, pattern);
    std::set<std::string> want;
    for (std::string_view g : textindex::ngram_slices(text, 3)) want.emplace(g);
    Us out;
    for (uint64_t u : all_u()) {
      std::set<std::string> have;
      for (const Val& k : keys(id, u)) have.insert(*k.if_str());
      // std::includes needs both ranges sorted, which the sets ensure.
      if (std::includes(have.begin(), have.end(), want.begin(), want.end())) out.emplace_back(u);
    }
    return out;
  }

  // Always asks lane 0. A failing ASSERT leaves only this method, so the remaining checks of the
  // round still run.
  void expect(uint64_t id, const char* op, const Val& value, const Val& upper, const Val& options, const Us& want) {
    auto got = index_candidates(*db, id, op, value, upper, 0, options);
    ASSERT_TRUE(got) << op << " " << value.py_repr() << ": " << outcome(got);
    EXPECT_EQ(*got, want) << op << " " << value.py_repr() << " " << upper.py_repr();
  }

  const std::string& word() { return kWords[below(kWords.size())]; }

  void check_answers() {
    const Val any = *Val::from_json(R"({"mode": "any"})");
    for (int i = 0; i < 4; ++i) {
      const int64_t x = static_cast<int64_t>(below(20));
      expect(kById, "eq", Val(x), Val(), Val(), brute(kById, [&](const Val& k) { return k == Val(x); }));
      // Both bounds run from -1 to 20 and are drawn apart, so the lower may exceed the upper and
      // the range then holds nothing.
      const int64_t a = static_cast<int64_t>(below(22)) - 1, b = static_cast<int64_t>(below(22)) - 1;
      expect(kById, "between", Val(a), Val(b), Val(),
             brute(kById, [&](const Val& k) { return *query::match_raw(k, "between", Val(a), Val(b)); }));
    }
    // Fixed bounds that random integers would not give: a number against a string, a fraction
    // against an integer, a boolean against a fraction, and two strings.
    for (const auto& bounds : std::vector<std::pair<Val, Val>>{
             {Val(1), Val("z")}, {Val(2.5), Val(9)}, {Val(true), Val(4.0)}, {Val("n"), Val("z")}}) {
      const Val& lo = bounds.first;
      const Val& hi = bounds.second;
      // The type of the lower bound picks the index, so the pair of 1 and "z" goes to the one on
      // numbers.
      const uint64_t id = lo.is_str() ? kByState : kById;
      expect(id, "between", lo, hi, Val(),
             brute(id, [&](const Val& k) { return *query::match_raw(k, "between", lo, hi); }));
    }
    for (const std::string& w : kWords) {
      const Val key(key_of_word(kTok, w));
      expect(kTok, "token", Val(w), Val(), Val(), brute(kTok, [&](const Val& k) { return k == key; }));
      const std::string term = key_of_word(kFt, w);
      // Compares the term's whole list, positions included, which the document answers alone would
      // not check.
      auto posting = fulltext_term_posting(*db, kFt, term, 0);
      ASSERT_TRUE(posting) << outcome(posting);
      EXPECT_EQ(**posting, brute_term(term)) << w;
    }
    for (int i = 0; i < 3; ++i) {
      const std::string w1 = word(), w2 = word(), w3 = word();
      // The last word belongs to no document: "tokens_any" has to pass over it and answer for the
      // other two.
      const Val items(val::List{Val(w1), Val(w2), Val("nowhere")});
      const Val k1(key_of_word(kTok, w1)), k2(key_of_word(kTok, w2));
      expect(kTok, "tokens_any", items, Val(), Val(), brute(kTok, [&](const Val& k) { return k == k1 || k == k2; }));
      const Us with1 = brute(kTok, [&](const Val& k) { return k == k1; });
      const Us with2 = brute(kTok, [&](const Val& k) { return k == k2; });
      expect(kTok, "tokens_all", Val(val::List{Val(w1), Val(w2)}), Val(), Val(),
             setops::intersect_sorted(with1, with2));
      expect(kFt, "fulltext", Val(w1 + " " + w2 + " " + w3), Val(), Val(), brute_ft({w1, w2, w3}, "all"));
      expect(kFt, "fulltext", Val(w1 + " " + w2 + " nowhere"), Val(), any, brute_ft({w1, w2, "nowhere"}, "any"));
      expect(kFt, "phrase", Val(w1 + " " + w2), Val(), Val(), brute_ft({w1, w2}, "phrase"));
      // Substrings within and across words.
      const std::string joined = w1 + " " + w2;
      // Picks a substring of 3 to 6 bytes that stays inside the text. With 10 bytes, from is at
      // most 6; then 4 bytes remain, min(4, 2) is 2 and the length is 3 or 4. Fewer than 3 bytes
      // would be refused as shorter than the n-gram.
      const size_t from = below(joined.size() - 3);
      const std::string pattern = joined.substr(from, 3 + below(std::min<size_t>(4, joined.size() - from - 2)));
      expect(kTri, "contains", Val(pattern), Val(), Val(), brute_grams(kTri, pattern));
      std::string upper = pattern;
      // The cast to unsigned char is needed because toupper is undefined for negative values,
      // which a plain char above 127 may have.
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      expect(kTriFold, "icontains", Val(upper), Val(), Val(), brute_grams(kTriFold, upper));
      // On the casefold index "contains" works with folded keys as well, so the answer may include
      // texts that differ from the pattern in case.
      expect(kTriFold, "contains", Val(pattern), Val(), Val(), brute_grams(kTriFold, pattern));
    }
    // Document lengths of a sample, and of nothing.
    std::vector<Nat> wanted;
    // The totals cover all documents with a title, while lens holds only the sampled ones, so the
    // sum of lens is not the total.
    FtDocLengths want;
    for (uint64_t u : all_u()) {
      auto toks = ft_tokens(u);
      if (toks) {
        ++want.documents;
        want.total_tokens += toks->size();
      }
      // Takes about one u in three. It stands after the totals, which must count the others too; a
      // sampled u without a title is asked for but expected to be absent.
      if (below(3) != 0) continue;
      wanted.emplace_back(u);
      if (toks) want.lens[Nat(u)] = toks->size();
    }
    // A u that is expected to have no length, added last to keep wanted ascending.
    wanted.emplace_back(1000);
    auto got = fulltext_doc_lengths(*db, kFt, 0, wanted);
    ASSERT_TRUE(got) << outcome(got);
    EXPECT_EQ(*got, want);
  }
};

TEST(IndexCandidates, RandomWritesAfterABuildMatchABruteForce) {
  // A plain TEST has no fixture of its own, so this one's SetUp is called by hand.
  lifecycle_test::DisabledLimiter().SetUp();
  ModelFx fx;
  ASSERT_TRUE(fx.db);
  fx.dense_batch(1, 60, 1);
  fx.dense_batch(61, 20, 2);
  fx.cells(40, 30);
  fx.commit();
  fx.build_every();
  // Checks the freshly built trees before any random write, so that a failure here cannot come
  // from the overlays.
  fx.check_answers();

  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fx.random_round();
    // Commits in rounds 2, 5, 8 and so on, and rolls back in rounds 6, 13 and 20. Round 20 does
    // both, commit first, so its rollback has nothing left to undo.
    if (round % 3 == 2) fx.commit();
    if (round % 7 == 6) {
      ASSERT_EQ(outcome(fx.db->rollback()), "<ok>");
      // The model has to go back with the database, or the brute force would still see the writes
      // just undone.
      fx.model = fx.committed;
    }
    if (round == 12) {
      // Commits first, so that reopening loses no write the model still holds.
      fx.commit();
      fx.reopen();
      ASSERT_TRUE(fx.db);
    }
    if (round == 18) fx.build(std::vector<uint64_t>{kFt, kTok});  // two source blocks from now on
    fx.check_answers();
    if (round == 8 || round == 21) {
      // A real rebuild of every index answers as the overlays did.
      auto r = build_indexes(*fx.db, std::nullopt, true);
      ASSERT_TRUE(r) << outcome(r);
      // The rebuild is called directly and not through the fixture, so its committed copy, which a
      // later rollback restores from, is set here.
      fx.committed = fx.model;
      fx.check_answers();
    }
    // Ends the test at the first round with a failure; the ASSERTs inside check_answers leave only
    // that method, and later rounds would mostly repeat the same error.
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
}

}  // namespace
}  // namespace orvdb::db::index::ixmaint
