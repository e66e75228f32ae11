// The overlays of unmerged index changes that a handle has computed, kept by
// (realm, lane, base block) and handed out by shared reference. The cache
// never looks inside an overlay: what one holds, and when a new one replaces
// the stored one, is the overlay computation's business (it passes its test
// to `store_if`). Owned by the handle's index state (`State::overlays`).
//
// Stored overlays are immutable; a holder may keep using one after the cache
// replaced or dropped it. One mutex guards the map. Every call takes it for
// its own duration only, and `visit` runs its visitor under it: a visitor
// must not call back into the cache, nor take the handle's caches lock (the
// two locks are never held together). Overlays are computed and read outside
// the mutex; two threads may compute one key at once, and `store_if` decides
// which result stays.
//
// The cache is a template over the overlay type so that it holds typed
// pointers before the overlay itself is defined; the handle's cache is
// `OverlayCache`, over `ixmaint::Overlay`.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "engine/value/nat.h"

namespace orvdb::db::index::ixmaint {

struct Overlay;  // defined by the overlay computation

// (realm, lane, base block): the base block is the source block of the
// persisted trees whose changes the overlay covers. Ordered by realm, lane,
// then base, so that the entries of one (realm, lane) lie together.
struct OverlayKey {
  nat::Nat realm;
  uint8_t lane = 0;
  uint64_t base = 0;

  bool operator==(const OverlayKey&) const = default;
  friend std::strong_ordering operator<=>(const OverlayKey& a, const OverlayKey& b) noexcept {
    if (auto c = nat::Nat::cmp(a.realm, b.realm); c != 0) return c;
    if (auto c = a.lane <=> b.lane; c != 0) return c;
    return a.base <=> b.base;
  }
};

template <class O>
class OverlayCacheT {
 public:
  using Ptr = std::shared_ptr<const O>;

  OverlayCacheT() = default;
  OverlayCacheT(const OverlayCacheT&) = delete;
  OverlayCacheT& operator=(const OverlayCacheT&) = delete;

  // The overlay stored under the key, or null.
  Ptr find(const nat::Nat& realm, uint8_t lane, uint64_t base) const;

  // Under the mutex: `replace(current)` (current null when the key holds
  // nothing) says whether `fresh` takes the key. True: `fresh` is stored,
  // replacing what was there, and returned. False: the stored overlay (or
  // null) is returned and `fresh` is dropped. A null `fresh` is never
  // stored: storing it removes the key.
  template <class Replace>
  Ptr store_if(OverlayKey key, Ptr fresh, Replace&& replace);

  // Removes every entry.
  void empty();

  // Removes the entries of this realm and lane whose base block is not in
  // `bases`; entries of other realms and lanes stay.
  void retain(const nat::Nat& realm, uint8_t lane, std::span<const uint64_t> bases);

  // Calls `visitor(base, overlay)` for each overlay of this realm and lane,
  // ascending base, under the mutex (see the banner).
  template <class Visitor>
  void visit(const nat::Nat& realm, uint8_t lane, Visitor&& visitor) const;

 private:
  using Map = std::map<OverlayKey, Ptr>;
  // The first entry of (realm, lane), or end.
  typename Map::const_iterator lane_begin(const nat::Nat& realm, uint8_t lane) const {
    return map_.lower_bound(OverlayKey{realm, lane, 0});
  }
  static bool in_lane(const OverlayKey& k, const nat::Nat& realm, uint8_t lane) noexcept {
    return k.lane == lane && k.realm == realm;
  }

  mutable std::mutex mu_;
  Map map_;
};

template <class O>
auto OverlayCacheT<O>::find(const nat::Nat& realm, uint8_t lane, uint64_t base) const -> Ptr {
  const OverlayKey key{realm, lane, base};
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second;
}

template <class O>
template <class Replace>
auto OverlayCacheT<O>::store_if(OverlayKey key, Ptr fresh, Replace&& replace) -> Ptr {
  // The dropped overlay is released after the mutex: its destructor may be
  // large and runs outside the lock.
  Ptr dropped;
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  const O* current = it == map_.end() ? nullptr : it->second.get();
  if (!replace(current)) return it == map_.end() ? nullptr : it->second;
  if (!fresh) {
    if (it != map_.end()) {
      dropped = std::move(it->second);
      map_.erase(it);
    }
    return nullptr;
  }
  if (it == map_.end()) {
    map_.emplace(std::move(key), fresh);
  } else {
    dropped = std::exchange(it->second, fresh);
  }
  return fresh;
}

template <class O>
void OverlayCacheT<O>::empty() {
  Map gone;
  {
    std::lock_guard lock(mu_);
    gone.swap(map_);
  }
}

template <class O>
void OverlayCacheT<O>::retain(const nat::Nat& realm, uint8_t lane, std::span<const uint64_t> bases) {
  std::vector<Ptr> gone;
  std::lock_guard lock(mu_);
  for (auto it = map_.lower_bound(OverlayKey{realm, lane, 0}); it != map_.end() && in_lane(it->first, realm, lane);) {
    if (std::find(bases.begin(), bases.end(), it->first.base) != bases.end()) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second));
    it = map_.erase(it);
  }
}

template <class O>
template <class Visitor>
void OverlayCacheT<O>::visit(const nat::Nat& realm, uint8_t lane, Visitor&& visitor) const {
  std::lock_guard lock(mu_);
  for (auto it = lane_begin(realm, lane); it != map_.end() && in_lane(it->first, realm, lane); ++it) {
    visitor(it->first.base, it->second);
  }
}

using OverlayCache = OverlayCacheT<Overlay>;
extern template class OverlayCacheT<Overlay>;

}  // namespace orvdb::db::index::ixmaint
