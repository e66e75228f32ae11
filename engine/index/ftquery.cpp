#include "engine/index/ftquery.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "engine/index/ftmatch.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay_lookup.h"
#include "engine/index/payload_codec.h"
#include "engine/index/sectree.h"
#include "engine/limiter/job.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

namespace {

using nat::Nat;
using textindex::FtPosting;

// More documents than this times the rarest term's, and a term's list is
// decoded for the rarest term's documents only.
constexpr uint64_t kSelectivity = 4;

Result<void> check_fulltext(const Db& db, uint64_t index_id) {
  if (db.closed) return fail(error::Error::orvdb("database is closed"));
  auto def = db.indexes.find(index_id);
  if (def == db.indexes.end() || def->second.kind != schema::IndexDef::FULLTEXT) {
    return fail(error::Kind::Schema, "Index " + std::to_string(index_id) + " is not a FULLTEXT index");
  }
  return {};
}

PostKey term_key(uint64_t index_id, const std::string& term, uint8_t lane) {
  PostKey k;
  k.form = PostKey::Form::FtTerm;
  k.index_id = index_id;
  k.lane = lane;
  k.key_bytes = term;
  return k;
}

SharedFtList cached_term(Db& db, const PostKey& key) {
  std::optional<PostVal> hit = posting_cache_get(db, key);
  if (!hit || hit->kind != PostVal::Kind::Ft) return nullptr;
  return hit->ft;
}

unexpected<error::Error> wrong_codec() {
  return fail(error::Kind::Corruption, "FULLTEXT term has wrong payload codec");
}

unexpected<error::Error> payload_corrupt(const error::Error& e) {
  return fail(error::Kind::Corruption, "FULLTEXT term payload corrupt: " + e.message());
}

// The limiter's estimate of a list in memory.
uint64_t estimate(const FtList& list) {
  uint64_t bytes = 0;
  for (const FtPosting& p : list) bytes += 40 + 8 * static_cast<uint64_t>(p.positions.size());
  return bytes;
}

limiter::job::Meter postings_meter() {
  return limiter::job::Meter(limiter::job::RIGID, limiter::job::JobPath::Postings, nullptr, limiter::job::kStepBytes);
}

// The entry's payload decoded, for `wanted` only when given.
Result<FtList> decode_entry(Db& db, uint8_t lane, const secindex::SecEntry& entry, const std::vector<Nat>* wanted) {
  if (entry.codec != kCodecFtPosting) return wrong_codec();
  ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, lane, entry.location));
  Result<FtList> list = wanted ? textindex::decode_fulltext_posting_within(raw, true, entry.count, *wanted)
                               : textindex::decode_fulltext_posting(raw, true, entry.count);
  if (!list) return payload_corrupt(list.error());
  return list;
}

std::vector<std::string> distinct(std::span<const std::string> terms) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : terms) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

bool covered(std::span<const ixmaint::URange> ranges, const Nat& u) {
  auto it = std::partition_point(ranges.begin(), ranges.end(), [&](const ixmaint::URange& r) { return r.second < u; });
  return it != ranges.end() && it->first <= u;
}

PostKey overlay_term_key(uint64_t index_id, const std::string& term, uint8_t lane, uint64_t version) {
  PostKey k;
  k.form = PostKey::Form::OverlayFtTerm;
  k.index_id = index_id;
  k.lane = lane;
  k.key_bytes = term;
  k.overlay_serial = version;
  return k;
}

// The overlay's postings of a term (empty when it has none).
std::span<const FtPosting> overlay_postings(const ixmaint::Overlay& ov, uint64_t index_id, const std::string& term) {
  auto part = ov.fulltext.find(index_id);
  if (part == ov.fulltext.end()) return {};
  auto it = part->second.terms.find(term);
  if (it == part->second.terms.end()) return {};
  return it->second;
}

// The documents of a persisted list seen through an overlay, as
// apply_ft_overlay's list would hold them.
std::vector<Nat> current_docs(std::span<const FtPosting> persisted, std::span<const ixmaint::URange> ranges,
                              std::span<const FtPosting> changed) {
  std::vector<Nat> out;
  out.reserve(persisted.size() + changed.size());
  size_t r = 0;
  size_t c = 0;
  for (const FtPosting& p : persisted) {
    while (r < ranges.size() && ranges[r].second < p.u) ++r;
    if (r < ranges.size() && ranges[r].first <= p.u) continue;
    while (c < changed.size() && changed[c].u < p.u) out.push_back(changed[c++].u);
    out.push_back(p.u);
  }
  for (; c < changed.size(); ++c) out.push_back(changed[c].u);
  return out;
}

// The posting of u in a term's list seen through an overlay: from `changed`
// when u lies in a range, else from `persisted`; null when the list does not
// hold u. The cursors only move forward: u must ascend between calls.
const FtPosting* find_posting(std::span<const FtPosting> persisted, std::span<const FtPosting> changed,
                              std::span<const ixmaint::URange> ranges, const Nat& u, size_t& at_p, size_t& at_c) {
  const bool inside = covered(ranges, u);
  const std::span<const FtPosting> list = inside ? changed : persisted;
  size_t& at = inside ? at_c : at_p;
  at = textindex::seek(list, at, u);
  return at < list.size() && list[at].u == u ? &list[at] : nullptr;
}

}  // namespace

FtList apply_ft_overlay(std::span<const FtPosting> persisted, std::span<const ixmaint::URange> ranges,
                        std::span<const FtPosting> changed) {
  FtList out;
  out.reserve(persisted.size() + changed.size());
  size_t r = 0;
  size_t c = 0;
  for (const FtPosting& p : persisted) {
    while (r < ranges.size() && ranges[r].second < p.u) ++r;
    if (r < ranges.size() && ranges[r].first <= p.u) continue;
    while (c < changed.size() && changed[c].u < p.u) out.push_back(changed[c++]);
    out.push_back(p);
  }
  out.insert(out.end(), changed.begin() + static_cast<std::ptrdiff_t>(c), changed.end());
  return out;
}

Result<SharedFtList> base_fulltext_term_posting(Db& db, uint64_t index_id, const std::string& term, uint8_t lane) {
  const PostKey key = term_key(index_id, term, lane);
  if (SharedFtList hit = cached_term(db, key)) return hit;
  ORV_ASSIGN(std::optional<secindex::SecEntry> entry, lookup_entry(db, index_id, lane, val::Val(term)));
  FtList list;
  if (entry) {
    ORV_ASSIGN(list, decode_entry(db, lane, *entry, nullptr));
  }
  PostVal put;
  put.kind = PostVal::Kind::Ft;
  put.ft = std::make_shared<const FtList>(std::move(list));
  SharedFtList result = put.ft;
  posting_cache_put(db, key, std::move(put));
  return result;
}

Result<SharedFtList> fulltext_term_posting(Db& db, uint64_t index_id, const std::string& term, uint8_t lane) {
  ORV_TRY(check_fulltext(db, index_id));
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_ft_overlay(db, index_id, lane));
  if (!ov) return base_fulltext_term_posting(db, index_id, term, lane);
  // The merged list is cached under the overlay's version, which no later
  // overlay shares.
  const PostKey key = overlay_term_key(index_id, term, lane, ov->version);
  if (SharedFtList hit = cached_term(db, key)) return hit;
  ORV_ASSIGN(SharedFtList base, base_fulltext_term_posting(db, index_id, term, lane));
  PostVal put;
  put.kind = PostVal::Kind::Ft;
  put.ft = std::make_shared<const FtList>(apply_ft_overlay(*base, ov->ranges, overlay_postings(*ov, index_id, term)));
  SharedFtList result = put.ft;
  posting_cache_put(db, key, std::move(put));
  return result;
}

Result<std::optional<std::vector<Nat>>> fulltext_overlay_docs(Db& db, uint64_t index_id,
                                                              std::span<const std::string> terms, uint8_t lane,
                                                              bool phrase) {
  ORV_TRY(check_fulltext(db, index_id));
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_ft_overlay(db, index_id, lane));
  if (!ov) return std::optional<std::vector<Nat>>();
  const std::vector<std::string> uniq = distinct(terms);
  std::vector<Nat> none;
  if (uniq.empty()) return std::optional<std::vector<Nat>>(std::move(none));
  const std::span<const ixmaint::URange> ranges = ov->ranges;

  // Plan: per term a cached persisted list or the tree entry, and the
  // overlay's postings; the estimate (persisted count plus overlay postings)
  // is at least the current list's length.
  struct Plan {
    SharedFtList cached;
    std::optional<secindex::SecEntry> entry;
    uint64_t persisted = 0;
    std::span<const FtPosting> added;
    uint64_t estimate = 0;
  };
  std::vector<Plan> plans(uniq.size());
  for (size_t i = 0; i < uniq.size(); ++i) {
    Plan& p = plans[i];
    p.added = overlay_postings(*ov, index_id, uniq[i]);
    p.cached = cached_term(db, term_key(index_id, uniq[i], lane));
    if (p.cached) {
      p.persisted = p.cached->size();
    } else {
      ORV_ASSIGN(p.entry, lookup_entry(db, index_id, lane, val::Val(uniq[i])));
      p.persisted = p.entry ? p.entry->count : 0;
    }
    p.estimate = p.persisted > UINT64_MAX - p.added.size() ? UINT64_MAX : p.persisted + p.added.size();
    // A term without any posting: no document has them all.
    if (p.estimate == 0) return std::optional<std::vector<Nat>>(std::move(none));
  }
  size_t pivot = 0;
  for (size_t i = 1; i < plans.size(); ++i) {
    if (plans[i].estimate < plans[pivot].estimate) pivot = i;
  }
  const uint64_t min = plans[pivot].estimate;
  limiter::job::Meter meter = postings_meter();

  // The pivot's current documents.
  ORV_ASSIGN(plans[pivot].cached, base_fulltext_term_posting(db, index_id, uniq[pivot], lane));
  std::vector<Nat> docs = current_docs(*plans[pivot].cached, ranges, plans[pivot].added);

  // Each other term's persisted postings: the whole list (cached), or for a
  // long one only those of the documents still in question.
  std::vector<FtList> cut(uniq.size());
  std::vector<std::span<const FtPosting>> persisted(uniq.size());
  persisted[pivot] = *plans[pivot].cached;
  std::vector<size_t> order;
  for (size_t i = 0; i < uniq.size(); ++i) {
    if (i != pivot) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return plans[a].estimate < plans[b].estimate; });
  for (size_t i : order) {
    if (docs.empty()) break;
    Plan& p = plans[i];
    const bool long_term = !p.cached && p.entry && min <= UINT64_MAX / kSelectivity && p.persisted > kSelectivity * min;
    if (long_term) {
      std::vector<Nat> outside;
      outside.reserve(docs.size());
      for (const Nat& u : docs) {
        if (!covered(ranges, u)) outside.push_back(u);
      }
      if (!outside.empty()) {
        ORV_ASSIGN(cut[i], decode_entry(db, lane, *p.entry, &outside));
        ORV_TRY(meter.grow(estimate(cut[i])));
      }
      persisted[i] = cut[i];
    } else if (p.persisted > 0) {
      if (!p.cached) {
        ORV_ASSIGN(p.cached, base_fulltext_term_posting(db, index_id, uniq[i], lane));
      }
      persisted[i] = *p.cached;
    }
    // Keep the documents whose current list of this term holds them.
    std::vector<Nat> kept;
    kept.reserve(docs.size());
    size_t at_p = 0;
    size_t at_a = 0;
    for (const Nat& u : docs) {
      if (find_posting(persisted[i], p.added, ranges, u, at_p, at_a)) kept.push_back(u);
    }
    docs = std::move(kept);
  }
  if (!phrase || docs.empty()) return std::optional<std::vector<Nat>>(std::move(docs));

  // A phrase: the positions of each document still in question, per term of
  // the sequence (repeats included).
  std::vector<size_t> seq;
  seq.reserve(terms.size());
  for (const std::string& t : terms) {
    seq.push_back(static_cast<size_t>(std::find(uniq.begin(), uniq.end(), t) - uniq.begin()));
  }
  std::vector<size_t> at_p(uniq.size(), 0);
  std::vector<size_t> at_a(uniq.size(), 0);
  std::vector<const FtPosting*> found(uniq.size());
  std::vector<const std::vector<uint64_t>*> positions(seq.size());
  std::vector<Nat> out;
  for (const Nat& u : docs) {
    bool all = true;
    for (size_t i = 0; i < uniq.size() && all; ++i) {
      found[i] = find_posting(persisted[i], plans[i].added, ranges, u, at_p[i], at_a[i]);
      all = found[i] != nullptr;
    }
    if (!all) continue;
    for (size_t k = 0; k < seq.size(); ++k) positions[k] = &found[seq[k]]->positions;
    if (textindex::phrase_at(positions)) out.push_back(u);
  }
  return std::optional<std::vector<Nat>>(std::move(out));
}

Result<FtPayloads> fulltext_payloads(Db& db, uint64_t index_id, std::span<const std::string> terms, uint8_t lane) {
  limiter::job::Meter meter = postings_meter();
  FtPayloads out;
  for (std::string& t : distinct(terms)) {
    ORV_ASSIGN(SharedFtList list, fulltext_term_posting(db, index_id, t, lane));
    ORV_TRY(meter.grow(estimate(*list)));
    out.emplace_back(std::move(t), std::move(list));
  }
  return out;
}

Result<FtConjPayloads> fulltext_payloads_conj(Db& db, uint64_t index_id, std::span<const std::string> terms,
                                              uint8_t lane) {
  ORV_TRY(check_fulltext(db, index_id));
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_ft_overlay(db, index_id, lane));
  const std::vector<std::string> uniq = distinct(terms);
  FtConjPayloads out;
  auto whole = [&](std::vector<uint64_t> freqs) -> Result<FtConjPayloads> {
    ORV_ASSIGN(out.pairs, fulltext_payloads(db, index_id, uniq, lane));
    if (freqs.empty()) {
      for (const auto& [t, l] : out.pairs) freqs.push_back(l->size());
    }
    out.doc_freqs = std::move(freqs);
    return std::move(out);
  };
  if (ov || uniq.size() <= 1) return whole({});

  // Plan: a cached list, or the entry and its count.
  struct Plan {
    uint64_t count = 0;
    SharedFtList cached;
    std::optional<secindex::SecEntry> entry;
  };
  std::vector<Plan> plans(uniq.size());
  for (size_t i = 0; i < uniq.size(); ++i) {
    Plan& p = plans[i];
    p.cached = cached_term(db, term_key(index_id, uniq[i], lane));
    if (p.cached) {
      p.count = p.cached->size();
      continue;
    }
    ORV_ASSIGN(p.entry, lookup_entry(db, index_id, lane, val::Val(uniq[i])));
    p.count = p.entry ? p.entry->count : 0;
  }
  std::vector<uint64_t> freqs;
  for (const Plan& p : plans) freqs.push_back(p.count);
  const uint64_t min = *std::min_element(freqs.begin(), freqs.end());
  // A damaged count near 2^64 must not wrap the threshold.
  auto long_term = [&](const Plan& p) {
    return !p.cached && min <= UINT64_MAX / kSelectivity && p.count > kSelectivity * min;
  };
  const bool selective = min >= 1 && std::any_of(plans.begin(), plans.end(), long_term);
  if (!selective) return whole(std::move(freqs));

  const size_t pivot = static_cast<size_t>(std::find(freqs.begin(), freqs.end(), min) - freqs.begin());
  ORV_ASSIGN(SharedFtList pivot_list, fulltext_term_posting(db, index_id, uniq[pivot], lane));
  limiter::job::Meter meter = postings_meter();
  ORV_TRY(meter.grow(estimate(*pivot_list)));
  std::vector<Nat> candidates;
  candidates.reserve(pivot_list->size());
  for (const FtPosting& p : *pivot_list) candidates.push_back(p.u);

  for (size_t i = 0; i < uniq.size(); ++i) {
    SharedFtList list;
    if (i == pivot) {
      list = pivot_list;
    } else if (plans[i].cached) {
      list = plans[i].cached;
    } else if (!long_term(plans[i])) {
      ORV_ASSIGN(list, fulltext_term_posting(db, index_id, uniq[i], lane));
    } else {
      ORV_ASSIGN(FtList within, decode_entry(db, lane, *plans[i].entry, &candidates));
      list = std::make_shared<const FtList>(std::move(within));
    }
    if (i != pivot) {
      ORV_TRY(meter.grow(estimate(*list)));
    }
    out.pairs.emplace_back(uniq[i], std::move(list));
  }
  out.doc_freqs = std::move(freqs);
  return out;
}

Result<FtDocLengths> fulltext_doc_lengths(Db& db, uint64_t index_id, uint8_t lane, std::span<const Nat> wanted) {
  ORV_TRY(check_fulltext(db, index_id));
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_ft_overlay(db, index_id, lane));
  if (!ov) return base_fulltext_doc_lengths(db, index_id, lane, wanted);
  static const ixmaint::FtOv kNone;
  auto part = ov->fulltext.find(index_id);
  const ixmaint::FtOv& ft = part == ov->fulltext.end() ? kNone : part->second;
  std::vector<Nat> outside;
  std::vector<Nat> inside;
  for (const Nat& u : wanted) (covered(ov->ranges, u) ? inside : outside).push_back(u);
  ORV_ASSIGN(FtDocLengths out, base_fulltext_doc_lengths(db, index_id, lane, outside));
  for (const Nat& u : inside) {
    if (auto it = ft.doc_lengths.find(u); it != ft.doc_lengths.end()) out.lens[u] = it->second;
  }
  uint64_t changed_tokens = 0;
  for (const auto& [u, n] : ft.doc_lengths) changed_tokens += n;
  out.documents = ft.doc_lengths.size() + (out.documents > ft.base_docs ? out.documents - ft.base_docs : 0);
  out.total_tokens = changed_tokens + (out.total_tokens > ft.base_length ? out.total_tokens - ft.base_length : 0);
  return out;
}

}  // namespace orvdb::db::index
