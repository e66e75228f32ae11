// Room core/search: full-text search: queries, search documents, ranking,
// replies.
// May use: the engine, core/store.
//
// Search execution and ranking: a parsed query runs over the search
// documents (core/search/docs.h) through the engine's indexes on
// realm 44453 (FULLTEXT postings for words and phrases, and for word
// beginnings the postings of the terms they begin; TRIGRAM candidates checked
// against the record for parts and for beginnings the term list cannot
// answer; VALUE indexes for realm, lane and current flag), is ranked with BM25 (k1 1.2, b 0.75), cut to
// the limit, and its kept hits get snippets; name documents are boosted
// (score x 1.5 + 1) after the limit.
//
// Everything here only reads, apart from the rebuild that `search` starts
// when the store's search data is not current. The posting cache and the
// record cache live for one run. Errors: BAD_QUERY.empty, .prefix_short
// (`term`), .realm_unknown (`value`), .only_exclusions,
// NOT_AVAILABLE.search_index, engine errors unchanged. Tree walks stay
// within the query's depth bound (core/search/query.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/search/docs.h"
#include "core/search/query.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/index/ftquery.h"

namespace orvalin::store::search {

inline constexpr uint64_t kMaxLimit = 5000;

// One piece of a snippet.
struct Piece {
  std::string text;
  bool marked = false;
  friend bool operator==(const Piece&, const Piece&) = default;
};
using Snippet = std::vector<Piece>;

struct Hit {
  Snippet snippet;
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  double score = 0;
  bool current = false;
  uint8_t kind = kKindText;
  friend bool operator==(const Hit&, const Hit&) = default;
};

struct SearchResult {
  std::optional<Rebuilt> built;
  std::vector<Hit> hits;
  std::vector<std::string> marks;
  std::vector<std::pair<std::string, std::string>> terms;
  uint64_t total = 0;
  double ms = 0;
  // Titles of lane-NL anchor cells the run has read already, by
  // (realm, u, v), so that the reply does not read them a second time.
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::string> titles;
};

// None: every realm; otherwise only documents of these realms.
using Allowed = std::optional<std::vector<uint64_t>>;

// Term text -> its posting in index 4445301, read at most once per run.
using PostingCache = std::map<std::string, orvdb::db::index::SharedFtList, std::less<>>;

// Parses, rebuilds first when the search data is not current, runs.
Result<SearchResult> search(Store& store, std::string_view text, uint64_t limit, const Allowed& allowed);
// Runs a parsed query; `built` stays empty.
Result<SearchResult> search_query(Store& store, const Query& query, uint64_t limit, const Allowed& allowed);
// The ascending documents of a node; `restriction` (ascending) narrows the
// checked variants.
Result<std::vector<uint64_t>> eval(Store& store, PostingCache& cache, const Node& node,
                                   const std::optional<std::vector<uint64_t>>& restriction);
Result<orvdb::db::index::SharedFtList> posting(Store& store, PostingCache& cache, const std::string& term);
// The realm numbers named by the filter texts; BAD_QUERY.realm_unknown.
Result<std::vector<uint64_t>> resolve_realms(Store& store, const std::vector<std::string>& texts);

}  // namespace orvalin::store::search
