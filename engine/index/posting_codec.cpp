/*
 * Turns buckets of u numbers, term postings and document lengths into payload bytes, reads the
 * big-u form back, and orders and merges postings. A build runs sort_buckets first and
 * encode_bucket after it, because the fixed widths write members as they come while the other
 * encoders refuse disorder. encode_big_posting and decode_big_posting undo each other for strictly
 * ascending numbers above zero. Queries use union_postings, which hands its work to sort_unique_us
 * when all numbers fit 64 bits.
 */
#include "engine/index/posting_codec.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <type_traits>
#include <utility>

#include "engine/index/ftformat.h"
#include "engine/value/varint.h"

namespace orvdb::db::index {

namespace {

using nat::Nat;

unexpected<error::Error> too_wide() { return fail(error::Kind::Value, "posting u exceeds the posting width"); }

template <class T>
void put_le(std::vector<uint8_t>& out, T v) {
  // Shifting puts the lowest byte first whatever the byte order of the machine: 130 as a uint32_t
  // becomes 82 00 00 00.
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Members at a fixed width of W bytes, or none when one does not fit.
template <class W>
Result<std::vector<uint8_t>> fixed_width(const UList& l) {
  std::vector<uint8_t> out;
  out.reserve(l.size() * sizeof(W));
  bool fits = std::visit(
      [&](const auto& rep) {
        for (const auto& x : rep.items) {
          uint64_t v;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(x)>, Nat>) {
            // This test has to come before small(), which can only stand for a number of at most
            // 64 bits.
            if (x.is_big()) return false;
            v = x.small();
          } else {
            v = x;
          }
          // At width 4 this lets 4294967295 through and refuses 4294967296; at width 8 it can
          // never be true.
          if (v > std::numeric_limits<W>::max()) return false;
          put_le(out, static_cast<W>(v));
        }
        return true;
      },
      l.rep);
  // Members before the misfit are already in out, but they are dropped with it, so a caller never
  // sees half a payload.
  if (!fits) return too_wide();
  return out;
}

bool u_less(const Nat& a, const Nat& b) { return Nat::cmp(a, b) < 0; }

// Equal u numbers cannot be told apart, so an unstable sort serves.
template <class V, class Less>
void sort_values(V& v, Less less) {
  if (!std::is_sorted(v.begin(), v.end(), less)) std::sort(v.begin(), v.end(), less);
}

// Members of one document keep their relative order.
template <class V, class Less>
void sort_members(V& v, Less less) {
  if (!std::is_sorted(v.begin(), v.end(), less)) std::stable_sort(v.begin(), v.end(), less);
}

}  // namespace

Result<EncodedBucket> encode_bucket(const Bucket& bucket, uint8_t width) {
  if (const UList* l = bucket.ulist()) {
    if (width == 4) {
      ORV_ASSIGN(auto payload, fixed_width<uint32_t>(*l));
      return EncodedBucket{kCodecU32, std::move(payload)};
    }
    if (width == 8) {
      ORV_ASSIGN(auto payload, fixed_width<uint64_t>(*l));
      return EncodedBucket{kCodecU64, std::move(payload)};
    }
    std::vector<Nat> values = l->to_nats();
    ORV_ASSIGN(auto payload, encode_big_posting(values));
    return EncodedBucket{kCodecBigU, std::move(payload)};
  }
  if (const TermPostings* p = bucket.term_postings()) {
    textindex::FtPostingEncoder enc(p->size());
    for (const textindex::FtPosting& doc : *p) ORV_TRY(enc.push(doc.u, doc.positions));
    return EncodedBucket{kCodecFtPosting, std::move(enc).finish()};
  }
  ORV_ASSIGN(auto payload, textindex::encode_fulltext_doc_lengths(*bucket.doc_lengths()));
  return EncodedBucket{kCodecFtLengths, std::move(payload)};
}

Result<std::vector<uint8_t>> encode_big_posting(std::span<const Nat> values) {
  std::vector<uint8_t> out;
  const Nat zero;
  // Starting from zero makes the first delta the number itself, and lets the check below refuse a
  // first u of 0 as well.
  const Nat* prev = &zero;
  for (const Nat& v : values) {
    // For 1, 2, 130 the deltas are 1, 1, 128. A smaller number has no difference and an equal one
    // gives 0, so both are refused.
    auto delta = Nat::checked_sub(v, *prev);
    if (!delta || *delta == Nat(0)) return fail(error::Kind::Value, "Big-u posting must be strictly ascending");
    delta->put_vu(out);
    prev = &v;
  }
  return out;
}

Result<std::vector<Nat>> decode_big_posting(std::span<const uint8_t> bytes, uint64_t count) {
  std::vector<Nat> out;
  // The count may be damaged, but every varint takes at least one byte, so a count of 2^62 over
  // three bytes reserves three entries.
  out.reserve(std::min<uint64_t>(count, bytes.size()));
  size_t pos = 0;
  Nat prev;
  for (uint64_t i = 0; i < count; ++i) {
    ORV_ASSIGN(Nat delta, nat::get_vu(bytes, pos));
    if (delta == Nat(0)) return fail(error::Kind::Corruption, "Big-u posting delta must be >0");
    prev = Nat::add(prev, delta);
    out.push_back(prev);
  }
  if (pos != bytes.size()) return fail(error::Kind::Corruption, "Big-u posting trailing bytes");
  return out;
}

std::vector<Nat> union_postings(std::span<const SharedPosting> postings) {
  size_t n = 0;
  bool small = true;
  for (const SharedPosting& p : postings) {
    // A null posting counts as an empty one.
    if (!p) continue;
    n += p->size();
    for (const Nat& u : *p) small = small && u.is_small();
  }
  std::vector<Nat> out;
  if (small) {
    std::vector<uint64_t> all;
    all.reserve(n);
    for (const SharedPosting& p : postings)
      if (p)
        for (const Nat& u : *p) all.push_back(u.small());
    sort_unique_us(all);
    out.reserve(all.size());
    for (uint64_t u : all) out.emplace_back(u);
    return out;
  }
  // A single number beyond 64 bits sends all postings this way, through a comparison sort of Nat
  // values.
  out.reserve(n);
  for (const SharedPosting& p : postings)
    if (p) out.insert(out.end(), p->begin(), p->end());
  std::sort(out.begin(), out.end(), u_less);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void sort_unique_us(std::vector<uint64_t>& us) {
  // Below this a comparison sort is as quick.
  constexpr size_t kRadixFrom = 64;
  if (us.size() < kRadixFrom) {
    std::sort(us.begin(), us.end());
  } else {
    // Least significant byte first, as many bytes as the largest u has; a
    // byte that all u share costs one counting pass.
    const uint64_t top = *std::max_element(us.begin(), us.end());
    std::vector<uint64_t> other(us.size());
    // The shift is tested before it is used, since shifting by 64 is undefined. A largest u of 300
    // needs two passes, and 0 needs none.
    for (unsigned shift = 0; shift < 64 && (top >> shift) != 0; shift += 8) {
      std::array<size_t, 256> at{};
      for (uint64_t u : us) ++at[(u >> shift) & 0xff];
      if (at[(us.front() >> shift) & 0xff] == us.size()) continue;
      size_t sum = 0;
      // Counts become start positions: 2, 0, 3 turns into 0, 2, 2.
      for (size_t& c : at) sum += std::exchange(c, sum);
      // Walking front to back keeps u with the same byte in their earlier order, which the passes
      // over higher bytes rely on.
      for (uint64_t u : us) other[at[(u >> shift) & 0xff]++] = u;
      us.swap(other);
    }
  }
  // unique drops only neighbouring repeats, so it must follow the sort.
  us.erase(std::unique(us.begin(), us.end()), us.end());
}

void sort_buckets(ValueMap::Entries& pairs) {
  for (auto& [key, bucket] : pairs) {
    if (UList* l = bucket.ulist()) {
      std::visit(
          [](auto& rep) {
            using T = typename std::remove_cvref_t<decltype(rep.items)>::value_type;
            if constexpr (std::is_same_v<T, Nat>)
              sort_values(rep.items, u_less);
            else
              sort_values(rep.items, std::less<T>());
          },
          l->rep);
    } else if (TermPostings* p = bucket.term_postings()) {
      p->sort();
    } else if (DocLengths* d = bucket.doc_lengths()) {
      sort_members(*d, [](const textindex::DocLength& a, const textindex::DocLength& b) {
        return u_less(a.first, b.first);
      });
    }
  }
}

}  // namespace orvdb::db::index
