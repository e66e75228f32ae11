#include "engine/index/lookup.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/value/val.h"

namespace orvdb::db {

namespace {

void put_be64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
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

// Form byte, index id (8 bytes) and lane lead every key.
constexpr size_t kKeyPrefix = 10;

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
  std::string out;
  out.reserve(kKeyPrefix + 16 + key_bytes.size());
  out.push_back(static_cast<char>(form));
  put_be64(out, index_id);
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

void posting_cache_put(Db& db, const PostKey& key, PostVal value) {
  const std::optional<uint64_t> cost = post_cost(value);
  if (!cost) return;
  std::string bytes = key.bytes();
  auto cached = std::make_shared<const CachedPost>(std::move(value));
  const uint64_t budget = db.config.cache.posting_cache_bytes;
  CacheGuard g(*db.caches);
  g->postings.insert(std::move(bytes), std::move(cached), *cost, budget);
}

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
  std::string prefix;
  put_be64(prefix, index_id);
  prefix.push_back(static_cast<char>(lane));
  CacheGuard g(*db.caches);
  g->postings.retain([&](const std::string& key, const auto&) {
    return key.size() < kKeyPrefix || key.compare(1, kKeyPrefix - 1, prefix) != 0;
  });
}

}  // namespace orvdb::db::index
