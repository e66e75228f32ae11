// Candidate documents of full-text queries from term posting lists: the
// documents of mode "all" or "any", the documents where a phrase's terms sit
// at consecutive positions, and the galloping seek they walk lists with.
// Pure functions over borrowed lists; no state, no database access.
//
// Errors: IndexConfig "FULLTEXT mode must be 'all' or 'any'".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index/ftformat.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::textindex {

// A term and its posting list (ascending u), borrowed.
using FtTermView = std::pair<std::string_view, std::span<const FtPosting>>;

// The first index at or after `start` whose u is not below `u`, or the
// list's length. Gallops from `start`, so forward-only cursors cost about
// the logarithm of each gap.
size_t seek(std::span<const FtPosting> list, size_t start, const nat::Nat& u);

// Ascending documents of all terms ("all") or of any term ("any"); the mode
// is compared lower-cased and untrimmed, and checked even without pairs.
Result<std::vector<nat::Nat>> fulltext_candidate_docs(std::span<const FtTermView> pairs, std::string_view mode);

// Ascending documents in which the terms of `terms` (repeats kept) occur at
// consecutive positions. A term without a pair has no documents.
std::vector<nat::Nat> phrase_candidate_docs(std::span<const std::string> terms, std::span<const FtTermView> pairs);

// Whether one document holds the phrase: the position lists of its terms in
// phrase order; some position of the first term has the k-th term k places
// later (a single term: any position).
bool phrase_at(std::span<const std::vector<uint64_t>* const> positions);

}  // namespace orvdb::textindex
