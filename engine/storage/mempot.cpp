/*
 * Tracks how many bytes a group of cache sets holds together and shrinks the sets when the sum
 * passes a limit. A set works under its own lock and, on release, reports the change in its size
 * to the pot's atomic total; if that is over the limit, the releasing thread runs a reclaim pass
 * over the registered sets. The pot's mutex guards the registry and budget, and no function here
 * holds it together with a set's lock, so the two cannot deadlock.
 */
#include "engine/storage/mempot.h"

namespace orvdb::db::mempot {

namespace {

void raise_to(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once v is stored or another thread has stored
  // something at least as large.
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

bool same_set(const std::weak_ptr<CacheSet>& w, const std::shared_ptr<CacheSet>& s) {
  // Ownership is compared instead of the pointer, which also works for a weak pointer that has
  // expired.
  return !w.owner_before(s) && !s.owner_before(w);
}

}  // namespace

// The pot is never destroyed, so a set that dies during process exit can still subtract its bytes.
// The limiter is fetched through the function only when first needed.
Pot& POT = *new Pot([] { return &limiter::global(); });

// ---- CacheSet ----

CacheSet::~CacheSet() {
  if (pot_ && reported_ != 0) pot_->total_.fetch_sub(reported_, std::memory_order_acq_rel);
}

void CacheSet::lock() {
  mu_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool CacheSet::try_lock() {
  // Trying a std::mutex that this thread holds is undefined: report busy.
  if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return false;
  if (!mu_.try_lock()) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void CacheSet::unlock_only() {
  // The owner is cleared while the mutex is still held; done afterwards, it could wipe out the id
  // of the next holder.
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  mu_.unlock();
}

void CacheSet::release(bool reclaim) {
  Pot* pot = pot_;
  bool over = false;
  if (pot) {
    Pot::account_locked(*this);
    over = pot->total() > pot->limit();
  }
  // The reclaim has to wait until the lock is dropped, since it would otherwise find this very set
  // busy and skip it.
  unlock_only();
  if (!over || !reclaim) return;
  // Compared again with fresh values: another thread may have reclaimed.
  uint64_t limit = pot->limit();
  // Aims at seven eighths of the limit, for example 700 for a limit of 800, so that the next small
  // growth does not start another pass.
  if (pot->total() > limit) pot->reclaim_to(limit - limit / 8);
}

// ---- Pot ----

Pot::Pot(std::function<limiter::Limiter*()> limiter) : limiter_fn_(std::move(limiter)) {}

void Pot::account_locked(CacheSet& s) {
  Pot* p = s.pot_;
  if (!p) return;
  uint64_t now = s.count_bytes();
  if (now == s.reported_) return;
  // When the set shrank, the unsigned difference wraps and the addition subtracts: from 100 to 40
  // bytes the total falls by 60.
  uint64_t old_total = p->total_.fetch_add(now - s.reported_, std::memory_order_acq_rel);
  if (now > s.reported_) raise_to(p->peak_, old_total + (now - s.reported_));
  s.reported_ = now;
}

void Pot::drop_dead_locked() {
  std::erase_if(registry_, [](const std::weak_ptr<CacheSet>& w) { return w.expired(); });
}

limiter::Limiter* Pot::limiter_locked() {
  if (!limiter_ && limiter_fn_) {
    limiter_ = limiter_fn_();
    if (limiter_) limiter_->attach_cache_pot(this);
  }
  return limiter_;
}

std::optional<std::string> Pot::register_set(const std::shared_ptr<CacheSet>& set, uint64_t total_bytes,
                                             std::optional<std::string> source) {
  if (!set) return std::nullopt;
  // Bind first, so that the set's bytes are in the total before a reclaim
  // can find it in the registry.
  set->lock();
  if (set->pot_ != this) {
    // A set moving from another pot takes its bytes out there and restarts at zero, so that the
    // accounting below adds its full size here.
    if (set->pot_) set->pot_->total_.fetch_sub(set->reported_, std::memory_order_acq_rel);
    set->reported_ = 0;
    set->pot_ = this;
  }
  account_locked(*set);
  set->unlock_only();

  std::optional<std::string> note;
  std::lock_guard lk(mu_);
  // Dead sets go first, so that they cannot keep an old budget in force.
  drop_dead_locked();
  if (registry_.empty()) {
    budget_ = total_bytes;
    budget_copy_.store(total_bytes, std::memory_order_release);
    source_ = std::move(source);
  } else if (total_bytes != budget_) {
    note = "cache.total_bytes = " + std::to_string(total_bytes) +
           " of this handle ignored: the process cache budget is " + std::to_string(budget_) + " bytes" +
           (source_ ? " from " + *source_ : std::string()) +
           " (set by the first open handle; change it while no handle is open)";
  }
  registry_.push_back(set);
  limiter_locked();
  return note;
}

void Pot::unregister(const std::shared_ptr<CacheSet>& set, bool final_log) {
  if (set) {
    set->lock();
    if (set->pot_ == this) {
      total_.fetch_sub(set->reported_, std::memory_order_acq_rel);
      set->reported_ = 0;
      set->pot_ = nullptr;
    }
    set->unlock_only();
  }
  limiter::Limiter* lim = nullptr;
  {
    std::lock_guard lk(mu_);
    std::erase_if(registry_, [&](const std::weak_ptr<CacheSet>& w) { return w.expired() || (set && same_set(w, set)); });
    if (final_log && registry_.empty()) lim = limiter_locked();
  }
  // Called with mu_ released, so a call from there back into the pot would not block on it.
  if (lim) lim->log_final();
}

void Pot::reclaim_to(uint64_t target) {
  if (total() <= target) return;
  // Strong references keep the sets alive through the pass, which lets mu_ go before any set is
  // locked.
  std::vector<std::shared_ptr<CacheSet>> live;
  {
    std::lock_guard lk(mu_);
    drop_dead_locked();
    live.reserve(registry_.size());
    for (const auto& w : registry_)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  passes_.fetch_add(1, std::memory_order_relaxed);

  struct Item {
    CacheSet* set;
    uint64_t bytes;
  };
  std::vector<Item> items;
  items.reserve(live.size());
  for (const auto& s : live) {
    if (!s->try_lock()) continue;  // busy: left out of this pass
    items.push_back(Item{s.get(), s->reported_});
    s->unlock_only();
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.bytes > b.bytes; });
  unsigned __int128 sum = 0;
  for (const Item& it : items) sum += it.bytes;
  // Avoids a division by zero when no set has reported any bytes.
  if (sum < 2) sum = 1;

  auto shrink = [&](CacheSet* s, uint64_t need) {
    if (!s->try_lock()) return;
    uint64_t freed = s->shrink_bytes(need);
    reclaimed_.fetch_add(freed, std::memory_order_relaxed);
    account_locked(*s);
    s->unlock_only();
  };
  // Each set in proportion to its size, then whatever is still missing.
  for (const Item& it : items) {
    uint64_t t = total();
    if (t <= target) return;
    // The total is read anew for each set. With sets of 600 and 200 bytes and a target of 700, the
    // first is asked for 600 * 100 / 800 + 1 = 76; if it frees just that, the second is asked for
    // 200 * 24 / 800 + 1 = 7, and the second loop seeks the remaining 17. The product needs 128
    // bits, and the cap keeps the + 1 from wrapping.
    unsigned __int128 share = static_cast<unsigned __int128>(it.bytes) * (t - target) / sum;
    uint64_t need = share >= ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(share) + 1;
    shrink(it.set, need);
  }
  for (const Item& it : items) {
    uint64_t t = total();
    if (t <= target) return;
    // Sets that are busy again are skipped, so the pass may end above the target.
    shrink(it.set, t - target);
  }
}

std::optional<std::string> Pot::budget_source() const {
  std::lock_guard lk(mu_);
  return source_;
}

size_t Pot::registered() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& w : registry_) n += w.expired() ? 0 : 1;
  return n;
}

}  // namespace orvdb::db::mempot
