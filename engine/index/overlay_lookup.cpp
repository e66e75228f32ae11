// Overlay-aware index lookups (see overlay_lookup.h).
#include "engine/index/overlay_lookup.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/secindex_key.h"
#include "engine/index/sectree.h"
#include "engine/index/value_map.h"
#include "engine/value/query.h"

namespace orvdb::db::index::ixmaint {

namespace {

using nat::Nat;

bool is_nan(const val::Val& v) {
  const double* f = v.if_float();
  return f && std::isnan(*f);
}

// The range class of a bound: 0 numeric, 1 text, 2 bytes; none otherwise.
std::optional<uint8_t> bound_class(const val::Val& v) {
  switch (v.kind()) {
    case val::Kind::Bool:
    case val::Kind::Int:
    case val::Kind::BigInt: return 0;
    case val::Kind::Float: return is_nan(v) ? std::nullopt : std::optional<uint8_t>(0);
    case val::Kind::Str: return 1;
    case val::Kind::Bytes: return 2;
    default: return std::nullopt;
  }
}

// The overlay's u lists of the keys that satisfy the condition.
Result<std::vector<const std::vector<Nat>*>> overlay_lists(const KeyMap& map, const Cond& cond) {
  std::vector<const std::vector<Nat>*> out;
  if (cond.kind == Cond::Kind::Eq) {
    const val::Val& v = cond.value;
    if (contains_nan(v)) return out;
    if (!v.is_list() && !v.is_dict()) {
      // Storage kept per thread: the lookup allocates no key (a big one is
      // not kept).
      thread_local OKey k;
      if (k.capacity() > 4096) k = {};
      k.clear();
      ORV_TRY(secindex::encode_key(v, k));
      // Outside the span of the overlay's keys (new documents often bring
      // new values): no bisection.
      if (map.empty() || secindex::cmp_keys(k, map.begin()->first) < 0 ||
          secindex::cmp_keys(k, std::prev(map.end())->first) > 0) {
        return out;
      }
      if (auto it = map.find(k); it != map.end()) out.push_back(&it->second);
      return out;
    }
    // JSON keys do not order by value equality: each is decoded and compared.
    for (const auto& [key, us] : map) {
      if (!key.empty() && key[0] <= secindex::kTagBytes) continue;
      ORV_ASSIGN(val::Val stored, secindex::decode_key(key));
      if (stored == v) out.push_back(&us);
    }
    return out;
  }
  const std::optional<uint8_t> cls = bound_class(cond.lower);
  if (cls && cls == bound_class(cond.upper)) {
    ORV_ASSIGN(OKey lo, secindex::encode_key_vec(cond.lower));
    ORV_ASSIGN(OKey hi, secindex::encode_key_vec(cond.upper));
    if (secindex::cmp_keys(lo, hi) > 0) return out;
    for (auto it = map.lower_bound(lo); it != map.end(); ++it) {
      if (secindex::range_class_of(it->first) != *cls || secindex::cmp_keys(it->first, hi) > 0) break;
      out.push_back(&it->second);
    }
    return out;
  }
  // Mixed or unordered bounds: Python's comparison decides; a key that
  // cannot be ordered against a bound is not in range.
  for (const auto& [key, us] : map) {
    ORV_ASSIGN(val::Val stored, secindex::decode_key(key));
    ORV_ASSIGN(bool inside, query::match_raw(stored, "between", cond.lower, cond.upper));
    if (inside) out.push_back(&us);
  }
  return out;
}

// Whether a u of the ascending list lies in one of the ranges.
bool any_covered(std::span<const Nat> us, std::span<const URange> ranges) {
  size_t at = 0;
  for (const Nat& u : us) {
    while (at < ranges.size() && ranges[at].second < u) ++at;
    if (at == ranges.size()) return false;
    if (ranges[at].first <= u) return true;
  }
  return false;
}

}  // namespace

error::Error stale_index_error(const Db& db, uint64_t index_id, uint8_t lane, std::string_view text) {
  auto def = db.indexes.find(index_id);
  const std::string name = val::Val(def == db.indexes.end() ? std::string() : def->second.name).py_repr();
  return error::Error(error::Kind::StaleIndex,
                      "Index " + name + "/" + (lane == 1 ? "NR" : "NL") + " " + std::string(text));
}

Result<OverlayPtr> ixm_for_query(Db& db, uint64_t index_id, uint8_t lane, std::string_view text) {
  if (index_is_fresh(db, index_id, lane)) return OverlayPtr();
  ORV_ASSIGN(OverlayPtr ov, ixm_overlay(db, index_id, lane));
  if (!ov) return fail(stale_index_error(db, index_id, lane, text));
  return ov;
}

Result<OverlayPtr> ixm_ft_overlay(Db& db, uint64_t index_id, uint8_t lane) {
  ORV_ASSIGN(OverlayPtr ov, ixm_for_query(db, index_id, lane, "is not fresh"));
  if (ov && !ov->fulltext.contains(index_id)) return OverlayPtr();
  return ov;
}

Result<SharedPosting> ov_posting(Db& db, const OverlayPtr& ov, uint64_t index_id, const Cond& cond, uint8_t lane) {
  if (ov) return ov_posting_for_condition(db, *ov, index_id, cond, lane);
  return posting_for_condition(db, index_id, cond, lane);
}

Result<SharedPosting> ov_posting_for_condition(Db& db, const Overlay& ov, uint64_t index_id, const Cond& cond,
                                               uint8_t lane) {
  const bool cacheable =
      cond.kind == Cond::Kind::Eq && !is_nan(cond.value) && !cond.value.is_list() && !cond.value.is_dict();
  // The overlay's keys first: they are in memory, and a value they do not
  // hold needs no look into the cache under the overlay's version.
  std::vector<const std::vector<Nat>*> lists;
  if (auto map = ov.entries.find(index_id); map != ov.entries.end()) {
    ORV_ASSIGN(lists, overlay_lists(map->second, cond));
    std::erase_if(lists, [](const std::vector<Nat>* l) { return l->empty(); });
  }
  PostKey key;
  auto cached = [&]() -> SharedPosting {
    key.form = PostKey::Form::OverlayValue;
    key.index_id = index_id;
    key.lane = lane;
    key.value = cond.value;
    key.overlay_serial = ov.version;
    std::optional<PostVal> hit = posting_cache_get(db, key);
    return hit && hit->kind == PostVal::Kind::Us ? hit->us : nullptr;
  };
  if (cacheable && !lists.empty()) {
    if (SharedPosting hit = cached()) return hit;
  }
  ORV_ASSIGN(SharedPosting persisted, posting_for_condition(db, index_id, cond, lane));
  // Unchanged by the overlay (the usual case for a key of old documents):
  // the persisted posting itself, not a copy, and not cached a second time:
  // its own entry holds it (an empty one is not cached, as without overlay).
  if (lists.empty() && !any_covered(*persisted, ov.ranges)) return persisted;
  if (cacheable && lists.empty()) {
    if (SharedPosting hit = cached()) return hit;
  }
  std::vector<Nat> added;
  if (lists.size() == 1) {
    added = *lists.front();
  } else if (lists.size() > 1) {
    for (const auto* l : lists) added.insert(added.end(), l->begin(), l->end());
    std::sort(added.begin(), added.end());
    added.erase(std::unique(added.begin(), added.end()), added.end());
  }
  SharedPosting result = std::make_shared<const std::vector<Nat>>(apply_overlay(*persisted, ov.ranges, added));
  if (cacheable) {
    PostVal put;
    put.kind = PostVal::Kind::Us;
    put.us = result;
    posting_cache_put(db, key, std::move(put));
  }
  return result;
}

}  // namespace orvdb::db::index::ixmaint
