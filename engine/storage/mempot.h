// The process-wide memory pot over the caches of all open database handles,
// and the size-accounted map that decode caches are built from.
//
// Each handle keeps its caches in one cache set (`CacheSetOf<T>`), reached
// only through a `CacheGuard`, which holds the set's lock. Releasing a guard
// recounts the set's bytes (T::accounted_bytes(), which must be O(1): the
// caches keep running byte counts) and moves the difference into the pot's
// total; when the total is above the smaller of the process budget and the
// limiter's target, the releasing thread asks the pot to reclaim down to
// seven eighths of it. The pot holds registered sets weakly and shrinks them
// (T::shrink(need)), largest first, taking a set's lock only by try-lock:
// a busy set is skipped, so the pot never waits for a reader and never
// waits in a lock cycle. The limiter thread reaches the pot through
// limiter::CachePot.
//
// `POT` is the process's pot; other instances are for tests.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/limiter/limiter.h"

namespace orvdb::db::mempot {

class Pot;

// The type-erased part of a cache set: its lock and the bytes it last
// reported to its pot. A set reports to at most one pot, the one it is
// registered with; that pot must outlive it.
class CacheSet {
 public:
  virtual ~CacheSet();
  CacheSet(const CacheSet&) = delete;
  CacheSet& operator=(const CacheSet&) = delete;

 protected:
  CacheSet() = default;
  // Both run with the lock held.
  virtual uint64_t count_bytes() const = 0;
  virtual uint64_t shrink_bytes(uint64_t need) = 0;

  void lock();
  // False when the lock is busy, also when this thread holds it.
  bool try_lock();
  // Recounts into the pot and unlocks; then reclaims when the pot is over
  // its limit, unless `reclaim` is false.
  void release(bool reclaim);

 private:
  friend class Pot;
  void unlock_only();

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
  uint64_t reported_ = 0;  // guarded by mu_
  Pot* pot_ = nullptr;     // guarded by mu_
};

// A cache set holding a T, which provides
//   uint64_t accounted_bytes() const;   // O(1)
//   uint64_t shrink(uint64_t need);     // frees about `need` bytes, returns the bytes freed
template <class T>
class CacheSetOf final : public CacheSet {
 public:
  template <class... A>
  explicit CacheSetOf(A&&... a) : value_(std::forward<A>(a)...) {}

 private:
  template <class>
  friend class CacheGuard;
  uint64_t count_bytes() const override { return value_.accounted_bytes(); }
  uint64_t shrink_bytes(uint64_t need) override { return value_.shrink(need); }
  T value_;
};

// Exclusive access to one cache set. Hold it for a lookup or an insertion
// with its trim, never across file reads or decoding.
template <class T>
class CacheGuard {
 public:
  explicit CacheGuard(CacheSetOf<T>& set) : set_(&set), failures_(std::uncaught_exceptions()) {
    set.lock();
  }
  ~CacheGuard() {
    // While a failure unwinds, only the bookkeeping is done.
    set_->release(std::uncaught_exceptions() <= failures_);
  }
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;

  T& operator*() const noexcept { return set_->value_; }
  T* operator->() const noexcept { return &set_->value_; }

 private:
  CacheSetOf<T>* set_;
  int failures_;
};

class Pot final : public limiter::CachePot {
 public:
  // The budget until the first handle registers.
  static constexpr uint64_t kDefaultBudget = 4294967296ull;

  // `limiter` names the limiter that reads this pot: the pot attaches itself
  // to it at its first registration and asks it for the final log record
  // when the last participating handle leaves. Empty: no limiter. Such a
  // limiter keeps a pointer to the pot; destroy the limiter first.
  explicit Pot(std::function<limiter::Limiter*()> limiter = {});
  ~Pot() override = default;
  Pot(const Pot&) = delete;
  Pot& operator=(const Pot&) = delete;

  // Registers a handle's cache set (`register` is a keyword). The first set
  // of a pot without live sets fixes the budget and its source; a later one
  // with another total gets the returned note.
  std::optional<std::string> register_set(const std::shared_ptr<CacheSet>& set, uint64_t total_bytes,
                                          std::optional<std::string> source);
  // Removes the set (its bytes leave the total) and every dead reference;
  // with `final_log`, the last leaving set makes the limiter write its final
  // log record.
  void unregister(const std::shared_ptr<CacheSet>& set, bool final_log);

  // limiter::CachePot
  uint64_t total() const override { return total_.load(std::memory_order_acquire); }
  void set_limiter_target(uint64_t target) override { target_.store(target, std::memory_order_release); }
  // Shrinks registered sets until the total is at most the target or every
  // set was tried.
  void reclaim_to(uint64_t target) override;

  uint64_t budget() const noexcept { return budget_copy_.load(std::memory_order_acquire); }
  std::optional<std::string> budget_source() const;
  uint64_t limiter_target() const noexcept { return target_.load(std::memory_order_acquire); }
  uint64_t peak() const noexcept { return peak_.load(std::memory_order_relaxed); }
  uint64_t reclaim_passes() const noexcept { return passes_.load(std::memory_order_relaxed); }
  uint64_t reclaimed_bytes() const noexcept { return reclaimed_.load(std::memory_order_relaxed); }
  // Live registered sets.
  size_t registered() const;

 private:
  friend class CacheSet;
  // Recounts a locked set into its pot's total.
  static void account_locked(CacheSet& s);
  void drop_dead_locked();
  limiter::Limiter* limiter_locked();
  // The smaller of budget and limiter target.
  uint64_t limit() const noexcept { return std::min(budget(), limiter_target()); }

  mutable std::mutex mu_;
  std::vector<std::weak_ptr<CacheSet>> registry_;  // guarded by mu_
  uint64_t budget_ = kDefaultBudget;               // guarded by mu_
  std::optional<std::string> source_;              // guarded by mu_
  std::function<limiter::Limiter*()> limiter_fn_;
  limiter::Limiter* limiter_ = nullptr;  // guarded by mu_, resolved on first use

  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> budget_copy_{kDefaultBudget};
  std::atomic<uint64_t> peak_{0};
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> reclaimed_{0};
  std::atomic<uint64_t> target_{limiter::kNoTarget};
};

// The process's pot, attached to the process limiter. Never destroyed, so
// that the limiter thread may use it until the process ends.
extern Pot& POT;

// Fixed bookkeeping per entry of the budget maps of a handle's caches.
inline constexpr uint64_t kPostingOverhead = 140;      // posting lists
inline constexpr uint64_t kMergedCellsOverhead = 104;  // merged sparse cells of one u
inline constexpr uint64_t kSparseRecordOverhead = 80;  // decoded sparse record of one u in one block
inline constexpr uint64_t kGroupIndexOverhead = 56;    // group index of a sparse block
inline constexpr uint64_t kSecPageOverhead = 56;       // decoded secondary index page

// A size-accounted map of shared values with approximate least-recently-used
// eviction: each entry carries the tick of its last use; an eviction pass
// selects a tick threshold in linear time instead of keeping a linked order.
// Not synchronised (it lives in a cache set).
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class BudgetMap {
 public:
  using Value = std::shared_ptr<const V>;

  explicit BudgetMap(uint64_t overhead) : overhead_(overhead) {}

  // The value under key, marked as used now; null on a miss.
  Value get(const K& key) {
    ++clock_;
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    it->second.tick = clock_;
    return it->second.value;
  }

  // Stores value at the cost size + overhead. A value costing more than the
  // budget is not stored, and an older entry of the key goes. When the map
  // would exceed the budget it is first evicted to three quarters of the
  // budget minus the new cost.
  void insert(K key, Value value, uint64_t size, uint64_t budget) {
    uint64_t s = size > ~uint64_t{0} - overhead_ ? ~uint64_t{0} : size + overhead_;
    if (budget < s) {
      remove(key);
      return;
    }
    if (bytes_ > budget || s > budget - bytes_) {
      uint64_t q = budget - budget / 4;
      evict_to(s <= q ? q - s : 0);
    }
    ++clock_;
    auto [it, fresh] = map_.try_emplace(std::move(key));
    if (!fresh) bytes_ -= it->second.size;
    it->second = Slot{std::move(value), s, clock_};
    bytes_ += s;
  }

  // Evicts the oldest entries until bytes() <= target; returns the bytes
  // freed.
  uint64_t evict_to(uint64_t target) {
    uint64_t before = bytes_;
    std::vector<uint64_t> ticks;
    while (bytes_ > target && !map_.empty()) {
      // Entries to drop if all were of equal size; the loop corrects the rest.
      unsigned __int128 j128 = (static_cast<unsigned __int128>(bytes_ - target) * map_.size() + bytes_ - 1) / bytes_;
      size_t j = static_cast<size_t>(std::min<unsigned __int128>(j128, map_.size()));
      ticks.clear();
      ticks.reserve(map_.size());
      for (const auto& kv : map_) ticks.push_back(kv.second.tick);
      size_t idx = j == 0 ? 0 : j - 1;
      std::nth_element(ticks.begin(), ticks.begin() + static_cast<ptrdiff_t>(idx), ticks.end());
      uint64_t threshold = ticks[idx];
      for (auto it = map_.begin(); it != map_.end();) {
        if (it->second.tick <= threshold) {
          bytes_ -= it->second.size;
          ++evictions_;
          it = map_.erase(it);
        } else {
          ++it;
        }
      }
    }
    return before - bytes_;
  }

  bool remove(const K& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return false;
    bytes_ -= it->second.size;
    map_.erase(it);
    return true;
  }

  // Keeps only the entries for which keep(key, value) holds; returns the
  // bytes removed.
  template <class P>
  uint64_t retain(P&& keep) {
    uint64_t before = bytes_;
    for (auto it = map_.begin(); it != map_.end();) {
      if (!keep(it->first, it->second.value)) {
        bytes_ -= it->second.size;
        it = map_.erase(it);
      } else {
        ++it;
      }
    }
    return before - bytes_;
  }

  void clear() {
    map_.clear();
    bytes_ = 0;
  }

  uint64_t bytes() const noexcept { return bytes_; }
  size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  uint64_t evictions() const noexcept { return evictions_; }
  uint64_t overhead() const noexcept { return overhead_; }
  // The accounted size of an entry, if present (no use is recorded).
  std::optional<uint64_t> entry_size(const K& key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second.size;
  }

 private:
  struct Slot {
    Value value;
    uint64_t size = 0;
    uint64_t tick = 0;
  };
  std::unordered_map<K, Slot, Hash, Eq> map_;
  uint64_t overhead_;
  uint64_t bytes_ = 0;
  uint64_t clock_ = 0;
  uint64_t evictions_ = 0;
};

}  // namespace orvdb::db::mempot
