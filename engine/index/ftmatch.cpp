/*
 * Finds which documents match a full-text query by walking term posting lists sorted by document.
 * The "all" and "any" modes collect document numbers and intersect or merge them. The phrase
 * search lets its shortest list propose documents, moves one cursor per term to each of them with
 * seek, and hands the position lists of a document found in every list to phrase_at. The cursors
 * only move forward, so the lists must be ascending.
 */
#include "engine/index/ftmatch.h"

#include <algorithm>
#include <cstddef>

#include "engine/value/setops.h"
#include "engine/value/unicode.h"

namespace orvdb::textindex {

using nat::Nat;

// Everything before lo is known to be below u. From start 0 with the answer at index 5, the probes
// 0, 1 and 3 fall below u, the probe at 7 does not, and the binary search covers only indexes 4 to
// 7.
size_t seek(std::span<const FtPosting> list, size_t start, const Nat& u) {
  const size_t n = list.size();
  size_t lo = start;
  size_t probe = start;
  size_t step = 1;
  while (probe < n && list[probe].u < u) {
    lo = probe + 1;
    // Clamping to n keeps probe + step from overflowing or passing the end.
    probe = step > n - probe ? n : probe + step;
    step *= 2;
  }
  const size_t hi = std::min(probe + 1, n);
  if (lo >= hi) return lo;
  auto it =
      std::partition_point(list.begin() + static_cast<std::ptrdiff_t>(lo),
                           list.begin() + static_cast<std::ptrdiff_t>(hi), [&](const FtPosting& p) { return p.u < u; });
  return static_cast<size_t>(it - list.begin());
}

Result<std::vector<Nat>> fulltext_candidate_docs(std::span<const FtTermView> pairs, std::string_view mode) {
  const std::string m = unicode::lower(mode);
  if (m != "all" && m != "any") return fail(error::Kind::IndexConfig, "FULLTEXT mode must be 'all' or 'any'");
  std::vector<Nat> out;
  if (pairs.empty()) return out;
  if (m == "any") {
    for (const FtTermView& p : pairs) {
      for (const FtPosting& x : p.second) out.push_back(x.u);
    }
    // A document appears once per term that holds it, and unique drops only adjacent duplicates.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  std::vector<std::span<const FtPosting>> lists;
  lists.reserve(pairs.size());
  for (const FtTermView& p : pairs) lists.push_back(p.second);
  // Starting from the shortest list keeps the running intersection small; an empty list sorts
  // first and ends the work at once.
  std::stable_sort(lists.begin(), lists.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  auto docs = [](std::span<const FtPosting> l) {
    std::vector<Nat> us;
    us.reserve(l.size());
    for (const FtPosting& x : l) us.push_back(x.u);
    return us;
  };
  out = docs(lists.front());
  for (size_t i = 1; i < lists.size() && !out.empty(); ++i) out = setops::intersect_sorted(out, docs(lists[i]));
  return out;
}

std::vector<Nat> phrase_candidate_docs(std::span<const std::string> terms, std::span<const FtTermView> pairs) {
  std::vector<Nat> out;
  if (terms.empty()) return out;
  std::vector<std::span<const FtPosting>> lists;
  lists.reserve(terms.size());
  for (const std::string& t : terms) {
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const FtTermView& p) { return p.first == t; });
    if (it == pairs.end() || it->second.empty()) return out;
    lists.push_back(it->second);
  }
  // A match must be in every list, so the shortest one bounds the documents to try.
  size_t driver = 0;
  for (size_t j = 1; j < lists.size(); ++j) {
    if (lists[j].size() < lists[driver].size()) driver = j;
  }
  std::vector<size_t> cursor(lists.size(), 0);
  std::vector<const std::vector<uint64_t>*> positions(lists.size());
  for (const FtPosting& d : lists[driver]) {
    bool all = true;
    for (size_t j = 0; j < lists.size(); ++j) {
      cursor[j] = seek(lists[j], cursor[j], d.u);
      if (cursor[j] == lists[j].size() || lists[j][cursor[j]].u != d.u) {
        // Cursors after j stay behind, which is harmless: the next document is larger and seek
        // catches them up.
        all = false;
        break;
      }
      positions[j] = &lists[j][cursor[j]].positions;
    }
    if (!all) continue;
    if (phrase_at(positions)) out.push_back(d.u);
  }
  return out;
}

bool phrase_at(std::span<const std::vector<uint64_t>* const> positions) {
  if (positions.empty()) return false;
  if (positions.size() == 1) return !positions[0]->empty();
  // The wanted positions only grow with p: one forward cursor per list, so
  // the walk is linear in the lists' lengths.
  constexpr size_t kInline = 8;
  // Each term slot has its own cursor, so a repeated term can share a list. Up to eight terms need
  // no allocation.
  size_t inline_at[kInline] = {};
  std::vector<size_t> more;
  if (positions.size() > kInline) more.assign(positions.size(), 0);
  size_t* at = positions.size() > kInline ? more.data() : inline_at;
  for (uint64_t p : *positions[0]) {
    bool chain = true;
    for (size_t k = 1; k < positions.size() && chain; ++k) {
      // A position past 2^64 cannot follow; it wraps to a small number.
      const uint64_t want = p + k;
      if (want < p) return false;  // so would every later p's
      const std::vector<uint64_t>& list = *positions[k];
      size_t& c = at[k];
      while (c < list.size() && list[c] < want) ++c;
      if (c == list.size()) return false;  // later p want more still
      // With lists {3, 9} and {5, 10}, p = 3 wants 4 but meets 5; p = 9 wants 10 and completes the
      // chain.
      chain = list[c] == want;
    }
    if (chain) return true;
  }
  return false;
}

}  // namespace orvdb::textindex
