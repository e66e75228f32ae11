#include "engine/index/ftquery.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "engine/index/ftmatch.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay_lookup.h"
#include "engine/index/payload_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/index/sectree.h"
#include "engine/limiter/job.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

namespace {

using nat::Nat;
using textindex::FtPosting;

// Comparisons of document numbers in the walks below, inline for the small
// ones that nearly all are.
inline bool lt(const Nat& a, const Nat& b) {
  return a.is_small() && b.is_small() ? a.small() < b.small() : a < b;
}
inline bool same(const Nat& a, const Nat& b) {
  return a.is_small() && b.is_small() ? a.small() == b.small() : a == b;
}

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

PostKey bytes_key(uint64_t index_id, const std::string& term, uint8_t lane) {
  PostKey k = term_key(index_id, term, lane);
  k.form = PostKey::Form::FtBytes;
  return k;
}

// A term's persisted payload, checked whole once (an empty one without an
// entry).
using TermBytes = std::shared_ptr<const textindex::FtCheckedPosting>;

// A reader's error on checked bytes (never expected) as a damaged payload.
Result<void> corrupt_if(Result<void> r) {
  if (!r) return payload_corrupt(r.error());
  return {};
}

Result<textindex::FtPostingReader> open_checked(const TermBytes& t) {
  auto r = t->reader();
  if (!r) return payload_corrupt(r.error());
  return r;
}

// The persisted payload of a term, inflated, checked and cached as bytes;
// `known` is the term's entry where the caller has read it already.
Result<TermBytes> term_bytes(Db& db, uint64_t index_id, const std::string& term, uint8_t lane,
                             const secindex::SecEntry* known = nullptr) {
  const PostKey key = bytes_key(index_id, term, lane);
  if (std::optional<PostVal> hit = posting_cache_get(db, key);
      hit && hit->kind == PostVal::Kind::FtBytes && hit->ft_bytes) {
    return hit->ft_bytes;
  }
  std::optional<secindex::SecEntry> entry;
  if (known) {
    entry = *known;
  } else {
    ORV_ASSIGN(entry, lookup_entry(db, index_id, lane, val::Val(term)));
  }
  TermBytes t;
  if (entry) {
    if (entry->codec != kCodecFtPosting) return wrong_codec();
    ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, lane, entry->location));
    // Every record is read and checked once, before anything is cached.
    auto checked = textindex::check_fulltext_posting(std::move(raw), entry->count);
    if (!checked) return payload_corrupt(checked.error());
    t = std::make_shared<const textindex::FtCheckedPosting>(std::move(*checked));
  } else {
    t = std::make_shared<const textindex::FtCheckedPosting>();
  }
  PostVal put;
  put.kind = PostVal::Kind::FtBytes;
  put.ft_bytes = t;
  posting_cache_put(db, key, std::move(put));
  return t;
}

// The documents of a persisted payload seen through an overlay: those
// outside `ranges` interleaved with `added` (the overlay's postings of the
// term, all inside the ranges), as apply_ft_overlay's list would hold them.
Result<std::vector<Nat>> current_docs(const TermBytes& t, std::span<const ixmaint::URange> ranges,
                                      std::span<const FtPosting> added) {
  std::vector<Nat> out;
  size_t c = 0;
  if (t->count > 0) {
    ORV_ASSIGN(textindex::FtPostingReader r, open_checked(t));
    out.reserve(std::min<uint64_t>(r.count(), textindex::kMaxPostingReserve) + added.size());
    size_t at = 0;
    while (r.more()) {
      ORV_TRY(corrupt_if(r.next()));
      ORV_TRY(corrupt_if(r.skip_positions()));
      const Nat& u = r.u();
      while (at < ranges.size() && lt(ranges[at].second, u)) ++at;
      if (at < ranges.size() && !lt(u, ranges[at].first)) continue;
      while (c < added.size() && lt(added[c].u, u)) out.push_back(added[c++].u);
      out.push_back(u);
    }
  }
  for (; c < added.size(); ++c) out.push_back(added[c].u);
  return out;
}

// `docs` (ascending) parted into those outside and inside the ranges.
void split_covered(std::span<const Nat> docs, std::span<const ixmaint::URange> ranges, std::vector<Nat>& outside,
                   std::vector<Nat>& inside) {
  outside.clear();
  inside.clear();
  size_t at = 0;
  for (const Nat& u : docs) {
    while (at < ranges.size() && ranges[at].second < u) ++at;
    (at < ranges.size() && ranges[at].first <= u ? inside : outside).push_back(u);
  }
}

// Seeks documents, in ascending order, in a persisted payload: jumps ahead
// through its skip entries and steps over the records between. After a
// found seek the record's positions are pending: read them or not, the next
// seek steps over them.
class Seeker {
 public:
  static Result<Seeker> open(const TermBytes& t) {
    Seeker s(t);
    if (t->count > 0) {
      ORV_ASSIGN(textindex::FtPostingReader r, open_checked(t));
      s.r_ = std::move(r);
    }
    return s;
  }

  // Whether the payload holds u.
  Result<bool> seek(const Nat& u) {
    if (!r_) return false;
    if (pending_) {
      if (!lt(r_->u(), u)) return same(r_->u(), u);
      pending_ = false;
      ORV_TRY(corrupt_if(r_->skip_positions()));
    }
    // Skip entries only ascend: those before `skip_from_` lie behind, and
    // when the next one is not below u neither is any later one.
    const std::vector<textindex::FtSkip>& skips = t_->skips;
    if (skip_from_ < skips.size() && lt(skips[skip_from_].last, u)) {
      const textindex::FtSkip* s = t_->skip_before(u, skip_from_);
      skip_from_ = static_cast<size_t>(s - skips.data()) + 1;
      if (s->read > r_->read()) r_->jump(*s);
    }
    while (r_->more()) {
      ORV_TRY(corrupt_if(r_->next()));
      if (!lt(r_->u(), u)) {
        pending_ = true;
        return same(r_->u(), u);
      }
      ORV_TRY(corrupt_if(r_->skip_positions()));
    }
    r_.reset();  // past the last record
    return false;
  }

  // The positions of the record the last seek found.
  Result<void> positions(std::vector<uint64_t>& out) {
    pending_ = false;
    return corrupt_if(r_->positions(out));
  }

  // The number of positions of the record the last seek found, read from
  // its stored count; the positions are stepped over.
  Result<uint64_t> position_count() {
    pending_ = false;
    ORV_TRY(corrupt_if(r_->skip_positions()));
    size_t at = 0;
    Result<uint64_t> k = textindex::take_u64(r_->record_positions(), at);
    if (!k) return payload_corrupt(k.error());
    return *k;
  }

  // The number of records whose document is below u; u as for seek.
  Result<uint64_t> rank(const Nat& u) {
    ORV_TRY(seek(u));
    return r_ ? r_->read() - 1 : t_->count;
  }

 private:
  explicit Seeker(TermBytes t) : t_(std::move(t)) {}
  TermBytes t_;
  std::optional<textindex::FtPostingReader> r_;
  bool pending_ = false;
  size_t skip_from_ = 0;
};

// The documents of `wanted` (ascending) that a persisted payload holds.
Result<std::vector<Nat>> docs_listed(const TermBytes& t, std::span<const Nat> wanted) {
  std::vector<Nat> out;
  if (wanted.empty() || t->count == 0) return out;
  out.reserve(wanted.size());
  ORV_ASSIGN(Seeker s, Seeker::open(t));
  for (const Nat& u : wanted) {
    ORV_ASSIGN(bool found, s.seek(u));
    if (found) out.push_back(u);
  }
  return out;
}

// Two ascending lists without common members, merged.
std::vector<Nat> merge_disjoint(std::vector<Nat> a, std::span<const Nat> b) {
  if (b.empty()) return a;
  std::vector<Nat> out;
  out.reserve(a.size() + b.size());
  std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()), b.begin(), b.end(),
             std::back_inserter(out));
  return out;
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

Result<std::vector<Nat>> fulltext_conj_docs(Db& db, uint64_t index_id, std::span<const std::string> terms,
                                            uint8_t lane, bool phrase) {
  ORV_TRY(check_fulltext(db, index_id));
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_ft_overlay(db, index_id, lane));
  const std::vector<std::string> uniq = distinct(terms);
  std::vector<Nat> none;
  if (uniq.empty()) return none;
  const std::span<const ixmaint::URange> ranges = ov ? std::span<const ixmaint::URange>(ov->ranges) : std::span<const ixmaint::URange>();

  // Per term its persisted payload and the overlay's postings; the estimate
  // (persisted count plus overlay postings) is at least the current list's
  // length.
  struct Plan {
    TermBytes persisted;
    std::span<const FtPosting> added;
    uint64_t estimate = 0;
  };
  std::vector<Plan> plans(uniq.size());
  for (size_t i = 0; i < uniq.size(); ++i) {
    Plan& p = plans[i];
    if (ov) p.added = overlay_postings(*ov, index_id, uniq[i]);
    ORV_ASSIGN(p.persisted, term_bytes(db, index_id, uniq[i], lane));
    const uint64_t n = p.persisted->count;
    p.estimate = n > UINT64_MAX - p.added.size() ? UINT64_MAX : n + p.added.size();
    // A term without any posting: no document has them all.
    if (p.estimate == 0) return none;
  }
  std::vector<size_t> order(uniq.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return plans[a].estimate < plans[b].estimate; });

  // The rarest term's current documents, then those of them each other term
  // holds: a persisted payload is walked for its document numbers only,
  // stepping over the positions.
  ORV_ASSIGN(std::vector<Nat> docs, current_docs(plans[order[0]].persisted, ranges, plans[order[0]].added));
  for (size_t k = 1; k < order.size() && !phrase && !docs.empty(); ++k) {
    const Plan& p = plans[order[k]];
    if (ranges.empty()) {
      ORV_ASSIGN(docs, docs_listed(p.persisted, docs));
      continue;
    }
    std::vector<Nat> outside;
    std::vector<Nat> inside;
    split_covered(docs, ranges, outside, inside);
    ORV_ASSIGN(std::vector<Nat> kept, docs_listed(p.persisted, outside));
    size_t at = 0;
    std::erase_if(inside, [&](const Nat& u) {
      at = textindex::seek(p.added, at, u);
      return at == p.added.size() || p.added[at].u != u;
    });
    docs = merge_disjoint(std::move(kept), inside);
  }
  if (!phrase || docs.empty()) return docs;

  // A phrase: per document still in question the positions of each term
  // (persisted ones decoded for that document only, into buffers reused
  // from document to document), then the terms of the sequence (repeats
  // included) in order.
  limiter::job::Meter meter = postings_meter();
  ORV_TRY(meter.grow(40 * static_cast<uint64_t>(docs.size())));
  std::vector<Seeker> seekers;
  seekers.reserve(uniq.size());
  for (const Plan& p : plans) {
    ORV_ASSIGN(Seeker s, Seeker::open(p.persisted));
    seekers.push_back(std::move(s));
  }
  std::vector<size_t> seq;
  seq.reserve(terms.size());
  for (const std::string& t : terms) {
    seq.push_back(static_cast<size_t>(std::find(uniq.begin(), uniq.end(), t) - uniq.begin()));
  }
  std::vector<size_t> at_a(uniq.size(), 0);
  std::vector<std::vector<uint64_t>> buffers(uniq.size());
  std::vector<const std::vector<uint64_t>*> found(uniq.size());
  std::vector<const std::vector<uint64_t>*> positions(seq.size());
  std::vector<Nat> out;
  size_t at_r = 0;
  for (const Nat& u : docs) {
    while (at_r < ranges.size() && ranges[at_r].second < u) ++at_r;
    const bool inside = at_r < ranges.size() && ranges[at_r].first <= u;
    bool all = true;
    for (size_t i : order) {
      if (inside) {
        const std::span<const FtPosting> added = plans[i].added;
        at_a[i] = textindex::seek(added, at_a[i], u);
        all = at_a[i] < added.size() && added[at_a[i]].u == u;
        if (all) found[i] = &added[at_a[i]].positions;
      } else {
        ORV_ASSIGN(all, seekers[i].seek(u));
        found[i] = nullptr;
      }
      if (!all) break;
    }
    if (!all) continue;
    for (size_t i = 0; i < uniq.size(); ++i) {
      if (found[i]) continue;
      ORV_TRY(seekers[i].positions(buffers[i]));
      found[i] = &buffers[i];
    }
    for (size_t k = 0; k < seq.size(); ++k) positions[k] = found[seq[k]];
    if (textindex::phrase_at(positions)) out.push_back(u);
  }
  return out;
}

Result<std::vector<Nat>> fulltext_prefix_docs(Db& db, uint64_t index_id, std::string_view prefix, uint8_t lane) {
  ORV_TRY(check_fulltext(db, index_id));
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_ft_overlay(db, index_id, lane));
  const std::span<const ixmaint::URange> ranges =
      ov ? std::span<const ixmaint::URange>(ov->ranges) : std::span<const ixmaint::URange>();
  // Terms are text keys, ordered by their bytes after the key's tag: the
  // persisted terms with the prefix are one run of the tree from it.
  ORV_ASSIGN(std::vector<uint8_t> from, secindex::encode_key_vec(val::Val(std::string(prefix))));
  std::vector<std::pair<std::string, std::optional<secindex::SecEntry>>> terms;
  ORV_TRY(
      sec_scan(db, index_id, lane, std::span<const uint8_t>(from), [&](const secindex::SecEntry& e) -> Result<bool> {
        if (e.key.size() < from.size() || !std::equal(from.begin(), from.end(), e.key.begin())) return false;
        terms.emplace_back(std::string(e.key.begin() + 1, e.key.end()), e);
        return true;
      }));
  // Terms only the overlay holds so far.
  if (ov) {
    if (auto part = ov->fulltext.find(index_id); part != ov->fulltext.end()) {
      const size_t persisted = terms.size();
      for (const auto& [term, postings] : part->second.terms) {
        if (!term.starts_with(prefix) || postings.empty()) continue;
        auto listed = std::lower_bound(terms.begin(), terms.begin() + static_cast<std::ptrdiff_t>(persisted), term,
                                       [](const auto& t, const std::string& x) { return t.first < x; });
        if (listed == terms.begin() + static_cast<std::ptrdiff_t>(persisted) || listed->first != term)
          terms.emplace_back(term, std::nullopt);
      }
    }
  }
  std::vector<Nat> out;
  for (const auto& [term, entry] : terms) {
    ORV_ASSIGN(TermBytes t, term_bytes(db, index_id, term, lane, entry ? &*entry : nullptr));
    const std::span<const FtPosting> added = ov ? overlay_postings(*ov, index_id, term) : std::span<const FtPosting>();
    ORV_ASSIGN(std::vector<Nat> docs, current_docs(t, ranges, added));
    out.insert(out.end(), std::make_move_iterator(docs.begin()), std::make_move_iterator(docs.end()));
  }
  std::sort(out.begin(), out.end(), lt);
  out.erase(std::unique(out.begin(), out.end(), same), out.end());
  return out;
}

Result<FtTermCounts> fulltext_term_counts(Db& db, uint64_t index_id, const std::string& term, uint8_t lane,
                                          std::span<const Nat> wanted) {
  ORV_TRY(check_fulltext(db, index_id));
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_ft_overlay(db, index_id, lane));
  ORV_ASSIGN(TermBytes persisted, term_bytes(db, index_id, term, lane));
  const std::span<const FtPosting> added = ov ? overlay_postings(*ov, index_id, term) : std::span<const FtPosting>();
  const std::span<const ixmaint::URange> ranges =
      ov ? std::span<const ixmaint::URange>(ov->ranges) : std::span<const ixmaint::URange>();

  // The merged list holds the persisted documents outside the ranges and
  // every overlay posting: the persisted ones inside each range are counted
  // by their ranks at its two ends.
  FtTermCounts out;
  uint64_t inside = 0;
  if (persisted->count > 0 && !ranges.empty()) {
    ORV_ASSIGN(Seeker ranks, Seeker::open(persisted));
    for (const ixmaint::URange& r : ranges) {
      ORV_ASSIGN(uint64_t from, ranks.rank(r.first));
      ORV_ASSIGN(uint64_t past, ranks.rank(Nat::add_u64(r.second, 1)));
      inside += past - from;
    }
  }
  out.documents = persisted->count - inside + added.size();

  ORV_ASSIGN(Seeker seeker, Seeker::open(persisted));
  size_t at_r = 0;
  size_t at_a = 0;
  for (size_t i = 0; i < wanted.size(); ++i) {
    const Nat& u = wanted[i];
    while (at_r < ranges.size() && lt(ranges[at_r].second, u)) ++at_r;
    if (at_r < ranges.size() && !lt(u, ranges[at_r].first)) {
      at_a = textindex::seek(added, at_a, u);
      if (at_a < added.size() && same(added[at_a].u, u)) out.held.emplace_back(i, added[at_a].positions.size());
      continue;
    }
    ORV_ASSIGN(bool found, seeker.seek(u));
    if (!found) continue;
    ORV_ASSIGN(uint64_t n, seeker.position_count());
    out.held.emplace_back(i, n);
  }
  return out;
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
