// FULLTEXT queries as the data stands now: the posting list of a term and
// the payloads of a query's terms (persisted lists corrected by the overlay
// of unmerged changes), a conjunctive fetch that decodes long lists only for
// the documents that can still match, the documents of "all" and phrase
// candidates, a term's document and position counts for ranking, and the
// current document lengths.
//
// Persisted term lists are cached in the posting cache (FtTerm keys, kind 1)
// and shared immutably; lists merged with an overlay are cached likewise
// under the overlay's version (OverlayFtTerm keys), which no later overlay
// shares. The candidates read persisted lists as their checked payload bytes
// (FtBytes keys, kind 3), which the overlay leaves as they are.
// Fetches of several terms book their memory estimate (40 bytes plus 8 per
// position, per posting) with the limiter, which may cancel them; a phrase's
// candidates book 40 bytes per document in question.
//
// Errors: Orvdb "database is closed"; Schema "Index {id} is not a FULLTEXT
// index"; StaleIndex "Index {name}/{lane} is not fresh" when the index is
// stale and no overlay corrects it (the persisted data alone would miss new
// documents and find deleted text); Corruption "FULLTEXT term has wrong
// payload codec", "FULLTEXT term payload corrupt: {decoder text}". Overlay,
// tree access and limiter errors pass unchanged; nothing is cached when a
// read fails.
//
// The caller guarantees what overlay.h asks: the handle is not changed while
// these run; query threads may share it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index/change_tracking.h"
#include "engine/index/doclen.h"
#include "engine/index/ftformat.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index {

using FtList = std::vector<textindex::FtPosting>;
using SharedFtList = std::shared_ptr<const FtList>;
// (term, its posting list), one per distinct term, in query order.
using FtPayloads = std::vector<std::pair<std::string, SharedFtList>>;

struct FtConjPayloads {
  FtPayloads pairs;
  // Documents of each term's full list, also where its list was cut down to
  // the candidates of the rarest term.
  std::vector<uint64_t> doc_freqs;
};

// The persisted list of a term (empty without a tree or an entry), cached.
Result<SharedFtList> base_fulltext_term_posting(Db& db, uint64_t index_id, const std::string& term, uint8_t lane);

// The term's current list, ascending u.
Result<SharedFtList> fulltext_term_posting(Db& db, uint64_t index_id, const std::string& term, uint8_t lane);

// The current lists of the distinct terms.
Result<FtPayloads> fulltext_payloads(Db& db, uint64_t index_id, std::span<const std::string> terms, uint8_t lane);

// As fulltext_payloads, for "all" and phrase queries: when the index is fresh
// and a term's list is more than 4 times as long as the rarest one's, it is
// decoded only for the rarest term's documents.
Result<FtConjPayloads> fulltext_payloads_conj(Db& db, uint64_t index_id, std::span<const std::string> terms,
                                              uint8_t lane);

// The index candidates of mode "all" (phrase false) and of phrases (`terms`
// the phrase's sequence), fresh or through the overlay: the documents the
// candidates over fulltext_payloads_conj's lists would give. Persisted term
// payloads are cached as their checked bytes (FtBytes keys); the walk starts
// from the term with the fewest postings, steps over the positions of the
// others and decodes positions only for a phrase's remaining documents.
// Errors as fulltext_payloads_conj's.
Result<std::vector<nat::Nat>> fulltext_conj_docs(Db& db, uint64_t index_id, std::span<const std::string> terms,
                                                 uint8_t lane, bool phrase);

// The documents (ascending) whose current lists hold a term starting with
// `prefix`: the persisted terms are one run of the term tree from the
// prefix, joined by the overlay's terms; each list is walked for its
// document numbers only, as fulltext_conj_docs walks one. Errors as
// fulltext_term_posting's.
Result<std::vector<nat::Nat>> fulltext_prefix_docs(Db& db, uint64_t index_id, std::string_view prefix, uint8_t lane);

// What ranking needs of a term: the number of documents in its current list
// and, of the wanted documents (ascending) that list holds, their index in
// `wanted` (ascending) with their count of positions. The same answers as
// counting on fulltext_term_posting's list, but the persisted payload is read
// as its cached checked bytes (FtBytes keys) through the skip entries, and
// positions are counted, never decoded. Errors as fulltext_term_posting's.
struct FtTermCounts {
  uint64_t documents = 0;
  std::vector<std::pair<size_t, uint64_t>> held;
  friend bool operator==(const FtTermCounts&, const FtTermCounts&) = default;
};
Result<FtTermCounts> fulltext_term_counts(Db& db, uint64_t index_id, const std::string& term, uint8_t lane,
                                          std::span<const nat::Nat> wanted);

// The current token counts of the wanted documents (any order) with the
// index's current number of documents and total tokens.
Result<FtDocLengths> fulltext_doc_lengths(Db& db, uint64_t index_id, uint8_t lane, std::span<const nat::Nat> wanted);

// A persisted list seen through an overlay: its postings outside `ranges`
// interleaved with `changed` (the overlay's postings of the term); both
// ascending.
FtList apply_ft_overlay(std::span<const textindex::FtPosting> persisted, std::span<const ixmaint::URange> ranges,
                        std::span<const textindex::FtPosting> changed);

}  // namespace orvdb::db::index
