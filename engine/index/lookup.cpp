#include "engine/index/lookup.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "engine/index/secindex_key.h"
#include "engine/index/value_map.h"
#include "engine/value/query.h"
#include "engine/value/val.h"

namespace orvdb::db {

namespace {

void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Unsigned LEB128: prefix-free, so the index id and lane that follow the
// form byte can be matched as a prefix.
void put_vu(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The index id and lane as they follow the form byte of every key.
std::string index_lane(uint64_t index_id, uint8_t lane) {
  std::string out;
  put_vu(out, index_id);
  out.push_back(static_cast<char>(lane));
  return out;
}

// The value as a cache key: values that are equal keys of an index (1, 1.0
// and true) give the same bytes, so a query for 1.0 finds the posting cached
// for the key 1. Lists and Dicts keep their representation, which tells
// [1] from [1.0]: a tree may hold both as separate entries.
void put_value(std::string& out, const val::Val& v) {
  const val::ValKey::Canonical c = val::ValKey(v).canonical();
  using K = val::ValKey::Canonical::K;
  switch (c.k) {
    case K::None:
      out.push_back('n');
      return;
    case K::Int:
      if (c.small_valid) {
        out.push_back('i');
        put_be64(out, static_cast<uint64_t>(c.small));
      } else {
        out.push_back('I');
        c.i.append_decimal(out);
      }
      return;
    case K::Float:
      out.push_back('f');
      put_be64(out, c.float_bits);
      return;
    case K::Text:
      out.push_back('s');
      out.append(c.borrowed);
      return;
    case K::Bytes:
      out.push_back('b');
      out.append(c.borrowed);
      return;
    case K::Repr:
      out.push_back('r');
      out.append(c.owned);
      return;
  }
}

// The cache key bytes of a Value form key (PostKey::bytes without a PostKey).
std::string value_key_bytes(const val::Val& v, uint64_t index_id, uint8_t lane) {
  // Short: a small Int's key stays within the string's inline storage.
  std::string out;
  out.push_back(static_cast<char>(PostKey::Form::Value));
  put_vu(out, index_id);
  out.push_back(static_cast<char>(lane));
  put_value(out, v);
  return out;
}

}  // namespace

PostKey PostKey::of_value(const val::Val& v, uint64_t index_id, uint8_t lane) {
  PostKey k;
  k.form = Form::Value;
  k.index_id = index_id;
  k.lane = lane;
  k.value = v;
  return k;
}

std::string PostKey::bytes() const {
  if (form == Form::Value) return value_key_bytes(value, index_id, lane);
  std::string out;
  out.push_back(static_cast<char>(form));
  put_vu(out, index_id);
  out.push_back(static_cast<char>(lane));
  switch (form) {
    case Form::Value:
      put_value(out, value);
      break;
    case Form::OverlayValue:
      put_be64(out, overlay_serial);
      put_value(out, value);
      break;
    case Form::FtTerm:
    case Form::DocLen:
    case Form::FtBytes:
      out.append(key_bytes);
      break;
    case Form::OverlayFtTerm:
      put_be64(out, overlay_serial);
      out.append(key_bytes);
      break;
  }
  return out;
}

}  // namespace orvdb::db

namespace orvdb::db::index {

namespace {

// How the caches hold a posting: the record stores `Decoded` values only.
struct CachedPost final : Decoded {
  explicit CachedPost(PostVal v) : value(std::move(v)) {}
  PostVal value;
};

// What a big u adds to a cached list.
uint64_t big_extra(const nat::Nat& u) {
  const big::BigInt* b = u.big_ptr();
  return b ? 32 + b->bit_length() / 8 : 0;
}

// The accounted size of a cached value by its kind; none for an empty
// reference, which is not cached.
std::optional<uint64_t> post_cost(const PostVal& v) {
  uint64_t cost = 0;
  switch (v.kind) {
    case PostVal::Kind::Us:
      if (!v.us) return std::nullopt;
      cost = 16 * static_cast<uint64_t>(v.us->capacity()) + 48;
      for (const nat::Nat& u : *v.us) cost += big_extra(u);
      return cost;
    case PostVal::Kind::Ft:
      if (!v.ft) return std::nullopt;
      cost = 40 * static_cast<uint64_t>(v.ft->capacity()) + 48;
      for (const textindex::FtPosting& p : *v.ft) cost += 8 * static_cast<uint64_t>(p.positions.capacity()) + big_extra(p.u);
      return cost;
    case PostVal::Kind::DocLen:
      if (!v.doclen) return std::nullopt;
      cost = 16 * static_cast<uint64_t>(v.doclen->us.capacity()) + 8 * static_cast<uint64_t>(v.doclen->lens.capacity()) +
             96;
      for (const nat::Nat& u : v.doclen->us) cost += big_extra(u);
      return cost;
    case PostVal::Kind::FtBytes:
      if (!v.ft_bytes) return std::nullopt;
      cost = static_cast<uint64_t>(v.ft_bytes->bytes.capacity()) +
             sizeof(textindex::FtSkip) * static_cast<uint64_t>(v.ft_bytes->skips.capacity()) + 48;
      for (const textindex::FtSkip& s : v.ft_bytes->skips) cost += big_extra(s.last);
      return cost;
  }
  return std::nullopt;
}

}  // namespace

Cond Cond::eq(val::Val v) {
  Cond c;
  c.kind = Kind::Eq;
  c.value = std::move(v);
  return c;
}

Cond Cond::range(val::Val lo, val::Val hi) {
  Cond c;
  c.kind = Kind::Range;
  c.lower = std::move(lo);
  c.upper = std::move(hi);
  return c;
}

// ---- Posting cache ----

namespace {

void cache_put(Db& db, std::string bytes, PostVal value) {
  const std::optional<uint64_t> cost = post_cost(value);
  if (!cost) return;
  auto cached = std::make_shared<const CachedPost>(std::move(value));
  const uint64_t budget = db.config.cache.posting_cache_bytes;
  CacheGuard g(*db.caches);
  g->postings.insert(std::move(bytes), std::move(cached), *cost, budget);
}

// The u list cached under the key bytes, or null.
SharedPosting cached_us(Db& db, const std::string& bytes) {
  std::shared_ptr<const Decoded> hit;
  {
    CacheGuard g(*db.caches);
    hit = g->postings.get(bytes);
  }
  // An exact type test, cheaper than a dynamic_cast (the class is final).
  if (!hit) return nullptr;
  const auto& obj = *hit;
  if (typeid(obj) != typeid(CachedPost)) return nullptr;
  const auto* cached = static_cast<const CachedPost*>(hit.get());
  return cached->value.kind == PostVal::Kind::Us ? cached->value.us : nullptr;
}

}  // namespace

void posting_cache_put(Db& db, const PostKey& key, PostVal value) { cache_put(db, key.bytes(), std::move(value)); }

std::optional<PostVal> posting_cache_get(Db& db, const PostKey& key) {
  const std::string bytes = key.bytes();
  std::shared_ptr<const Decoded> hit;
  {
    CacheGuard g(*db.caches);
    hit = g->postings.get(bytes);
  }
  const auto* cached = dynamic_cast<const CachedPost*>(hit.get());
  if (!cached) return std::nullopt;
  return cached->value;
}

void posting_cache_drop_index(Db& db, uint64_t index_id, uint8_t lane) {
  const std::string prefix = index_lane(index_id, lane);
  CacheGuard g(*db.caches);
  g->postings.retain([&](const std::string& key, const auto&) {
    return key.size() <= prefix.size() || key.compare(1, prefix.size(), prefix) != 0;
  });
}

// ---- Lookups ----

namespace {

using secindex::SecEntry;

// Postings of more entries than this are read past the cache, so that one
// wide range does not flush the single-value postings.
constexpr size_t kCachedEntriesMax = 64;

// The range class of a bound: 0 numeric, 1 text, 2 bytes; none for None,
// NaN, List and Dict.
std::optional<uint8_t> bound_class(const val::Val& v) {
  switch (v.kind()) {
    case val::Kind::Bool:
    case val::Kind::Int:
    case val::Kind::BigInt: return 0;
    case val::Kind::Float:
      if (std::isnan(*v.if_float())) return std::nullopt;
      return 0;
    case val::Kind::Str: return 1;
    case val::Kind::Bytes: return 2;
    default: return std::nullopt;
  }
}

// One shared empty list: postings are immutable, so no query needs its own.
SharedPosting empty_posting() {
  static const SharedPosting empty = std::make_shared<const std::vector<nat::Nat>>();
  return empty;
}

}  // namespace

Result<std::optional<SecEntry>> lookup_entry(Db& db, uint64_t index_id, uint8_t lane, const val::Val& v) {
  ORV_ASSIGN(std::vector<uint8_t> key, secindex::encode_key_vec(v));
  const SecondaryMeta* found = secondary_meta(db, index_id, lane);
  if (!found) return std::optional<SecEntry>();
  const SecondaryMeta meta = *found;
  SecEntry entry;
  ORV_ASSIGN(bool hit, sec_find_meta(db, meta, std::span<const uint8_t>(key), entry));
  if (!hit) return std::optional<SecEntry>();
  return std::optional<SecEntry>(std::move(entry));
}

Result<std::vector<SecEntry>> eq_entries(Db& db, uint64_t index_id, uint8_t lane, const val::Val& v) {
  std::vector<SecEntry> out;
  if (contains_nan(v)) return out;
  if (!v.is_list() && !v.is_dict()) {
    ORV_ASSIGN(std::optional<SecEntry> hit, lookup_entry(db, index_id, lane, v));
    if (hit) out.push_back(std::move(*hit));
    return out;
  }
  // JSON keys do not sort by value equality ([1] and [1.0] are two keys):
  // every one is decoded and compared.
  const SecondaryMeta* found = secondary_meta(db, index_id, lane);
  if (!found) return out;
  const SecondaryMeta meta = *found;
  const uint8_t start[1] = {secindex::kTagJson};
  ORV_TRY(sec_scan_meta(db, meta, std::span<const uint8_t>(start), true, [&](const SecEntry& e) -> Result<bool> {
    if (!e.key.empty() && e.key[0] <= secindex::kTagBytes) return false;
    ORV_ASSIGN(val::Val stored, secindex::decode_key(e.key));
    if (stored == v) out.push_back(e);
    return true;
  }));
  return out;
}

Result<void> range_entries(Db& db, uint64_t index_id, uint8_t lane, const val::Val& lower, const val::Val& upper,
                           const EntryVisitor& visit) {
  const SecondaryMeta* found = secondary_meta(db, index_id, lane);
  if (!found) return {};
  const SecondaryMeta meta = *found;
  const std::optional<uint8_t> lo_class = bound_class(lower);
  if (lo_class && lo_class == bound_class(upper)) {
    // One ordered walk from the lower bound to the upper one.
    ORV_ASSIGN(std::vector<uint8_t> lo, secindex::encode_key_vec(lower));
    ORV_ASSIGN(std::vector<uint8_t> hi, secindex::encode_key_vec(upper));
    if (secindex::cmp_keys(lo, hi) > 0) return {};
    return sec_scan_meta(db, meta, std::span<const uint8_t>(lo), true, [&](const SecEntry& e) -> Result<bool> {
      if (secindex::range_class_of(e.key) != *lo_class || secindex::cmp_keys(e.key, hi) > 0) return false;
      return visit(e);
    });
  }
  // Mixed or unordered bounds: every key is decoded and tested by Python's
  // rules; a key that cannot be ordered against a bound is not in range.
  return sec_scan_meta(db, meta, std::nullopt, true, [&](const SecEntry& e) -> Result<bool> {
    ORV_ASSIGN(val::Val stored, secindex::decode_key(e.key));
    ORV_ASSIGN(bool inside, query::match_raw(stored, "between", lower, upper));
    if (!inside) return true;
    return visit(e);
  });
}

namespace {

// Storage a thread reuses from lookup to lookup; a big key or payload is not
// kept past the next lookup.
struct Scratch {
  static constexpr size_t kKeep = 4096;
  std::vector<uint8_t> key;
  SecEntry entry;
  void trim() {
    if (key.capacity() > kKeep) key = {};
    if (entry.key.capacity() > kKeep) entry.key = {};
    if (entry.location.payload.capacity() > kKeep) entry.location.payload = {};
  }
};

// The entry's posting read from the tree and cached under the key bytes.
Result<SharedPosting> read_posting(Db& db, std::string bytes, uint8_t lane, const SecEntry& entry) {
  ORV_ASSIGN(std::vector<nat::Nat> us, sec_posting_us(db, lane, entry));
  PostVal put;
  put.kind = PostVal::Kind::Us;
  put.us = std::make_shared<const std::vector<nat::Nat>>(std::move(us));
  SharedPosting result = put.us;
  cache_put(db, std::move(bytes), std::move(put));
  return result;
}

}  // namespace

Result<SharedPosting> load_posting(Db& db, uint64_t index_id, const val::Val& v, uint8_t lane) {
  // Equal keys (1, 1.0, true) share their cache key, so the entry found is
  // cached under this one: no second look into the cache.
  std::string bytes = value_key_bytes(v, index_id, lane);
  if (SharedPosting hit = cached_us(db, bytes)) return hit;
  // The key and the entry in storage kept per thread: a lookup allocates
  // neither (nothing here calls back into this function).
  thread_local Scratch scratch;
  std::vector<uint8_t>& key = scratch.key;
  SecEntry& entry = scratch.entry;
  scratch.trim();
  key.clear();
  ORV_TRY(secindex::encode_key(v, key));
  const SecondaryMeta* found = secondary_meta(db, index_id, lane);
  if (!found) return empty_posting();
  const SecondaryMeta meta = *found;
  ORV_ASSIGN(bool found_entry, sec_find_meta(db, meta, std::span<const uint8_t>(key), entry));
  if (!found_entry) return empty_posting();
  return read_posting(db, std::move(bytes), lane, entry);
}

Result<SharedPosting> entry_posting(Db& db, uint64_t index_id, uint8_t lane, const SecEntry& entry) {
  ORV_ASSIGN(val::Val value, secindex::decode_key(entry.key));
  std::string bytes = value_key_bytes(value, index_id, lane);
  if (SharedPosting hit = cached_us(db, bytes)) return hit;
  return read_posting(db, std::move(bytes), lane, entry);
}

namespace {

// The postings of the entries a condition matches: up to 64 are kept as
// copies and read through the cache at the end; from the 65th on all are
// read past the cache into one union as they come.
class Gather {
 public:
  Gather(Db& db, uint64_t index_id, uint8_t lane) : db_(db), index_id_(index_id), lane_(lane) {}

  Result<bool> add(const SecEntry& e) {
    if (!wide_) {
      if (first_.size() < kCachedEntriesMax) {
        first_.push_back(e);
        return true;
      }
      wide_ = true;
      for (const SecEntry& f : first_) ORV_TRY(sec_posting_gather(db_, lane_, f, small_, big_));
      first_.clear();
    }
    ORV_TRY(sec_posting_gather(db_, lane_, e, small_, big_));
    return true;
  }

  Result<SharedPosting> finish() && {
    if (wide_) return std::make_shared<const std::vector<nat::Nat>>(union_of());
    if (first_.empty()) return empty_posting();
    if (first_.size() == 1) return entry_posting(db_, index_id_, lane_, first_.front());
    std::vector<SharedPosting> parts;
    parts.reserve(first_.size());
    for (const SecEntry& e : first_) {
      ORV_ASSIGN(SharedPosting p, entry_posting(db_, index_id_, lane_, e));
      parts.push_back(std::move(p));
    }
    return std::make_shared<const std::vector<nat::Nat>>(union_postings(parts));
  }

 private:
  std::vector<nat::Nat> union_of() {
    sort_unique_us(small_);
    std::vector<nat::Nat> out;
    out.reserve(small_.size() + big_.size());
    for (uint64_t u : small_) out.emplace_back(u);
    if (!big_.empty()) {
      // Big u lie above every small one.
      std::sort(big_.begin(), big_.end());
      big_.erase(std::unique(big_.begin(), big_.end()), big_.end());
      for (nat::Nat& u : big_) out.push_back(std::move(u));
    }
    return out;
  }

  Db& db_;
  uint64_t index_id_;
  uint8_t lane_;
  std::vector<SecEntry> first_;
  bool wide_ = false;
  std::vector<uint64_t> small_;
  std::vector<nat::Nat> big_;
};

}  // namespace

Result<SharedPosting> posting_for_condition(Db& db, uint64_t index_id, const Cond& cond, uint8_t lane) {
  Gather gather(db, index_id, lane);
  if (cond.kind == Cond::Kind::Eq) {
    const val::Val& v = cond.value;
    const bool nan = v.is_float() && std::isnan(*v.if_float());
    if (!nan && !v.is_list() && !v.is_dict()) return load_posting(db, index_id, v, lane);
    ORV_ASSIGN(std::vector<SecEntry> entries, eq_entries(db, index_id, lane, v));
    for (const SecEntry& e : entries) ORV_TRY(gather.add(e));
  } else {
    ORV_TRY(range_entries(db, index_id, lane, cond.lower, cond.upper,
                          [&](const SecEntry& e) { return gather.add(e); }));
  }
  return std::move(gather).finish();
}

}  // namespace orvdb::db::index
