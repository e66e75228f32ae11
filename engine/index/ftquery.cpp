#include "engine/index/ftquery.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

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
  ORV_ASSIGN(SharedFtList base, base_fulltext_term_posting(db, index_id, term, lane));
  if (!ov) return base;
  const ixmaint::FtOv& ft = ov->fulltext.at(index_id);
  std::span<const FtPosting> changed;
  if (auto it = ft.terms.find(term); it != ft.terms.end()) changed = it->second;
  return std::make_shared<const FtList>(apply_ft_overlay(*base, ov->ranges, changed));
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
