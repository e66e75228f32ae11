/*
 * Keeps three stores keyed by block offset in step: whole payloads, marks of verified offsets, and
 * remembered header facts. When get finds no payload, partial picks the way to read the block from
 * its mark, its facts and a per-block request count. After enough requests it answers load_whole
 * and leaves a one-shot hint, which the next insert consumes to tag the payload as admitted.
 * Tagged payloads then steer level_: eviction by an insert before enough hits raises it, heavy use
 * in get lowers it, and partial asks for more requests as it rises. One clock_ stamps payloads and
 * facts, so both age by the same order of use.
 */
#include "engine/storage/blockcache.h"
#include "engine/value/saturate.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace orvdb::db::blockcache {

namespace {

// Held as 64 bits so that the thresholds can be compared in 64 bits before they are narrowed.
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
// Slots per chunk: 1 MiB of file divided into 8-byte steps gives 131072.
constexpr uint32_t kSlots = 1u << 17;

// Stops at the maximum, because a wrap to 0 would make a heavily used block look unused.
uint32_t bump(uint32_t h) noexcept { return h == std::numeric_limits<uint32_t>::max() ? h : h + 1; }
// Charge and refund both go through this function, so bytes_used_ returns to 0 when the last
// payload leaves.
uint64_t cost(const Payload& p) noexcept { return sat_add(p ? p->size() : 0, kBlockOverhead); }

}  // namespace

// ---- VerifiedSet ----

uint64_t VerifiedSet::chunk_bytes(const Chunk& c) noexcept {
  // Charges a list by capacity, as insert does; using the size here would leave bytes_ wrong once
  // a chunk is dropped.
  return c.is_bitmap() ? kBitmapBytes : 4 * static_cast<uint64_t>(c.list.capacity());
}

uint64_t VerifiedSet::chunk_marks(const Chunk& c) noexcept {
  if (!c.is_bitmap()) return c.list.size();
  uint64_t n = 0;
  for (size_t i = 0; i < kBitmapWords; ++i) n += static_cast<uint64_t>(std::popcount(c.bits[i]));
  return n;
}

const VerifiedSet::Chunk* VerifiedSet::chunk(uint64_t n) const {
  auto it = chunks_.find(n);
  return it == chunks_.end() ? nullptr : &it->second;
}

bool VerifiedSet::contains(uint64_t offset) const {
  // slot_of discards the low three bits, so without this test 8204 would match the mark of 8200.
  if (offset % 8 != 0) return false;
  auto it = chunks_.find(chunk_of(offset));
  if (it == chunks_.end()) return false;
  const Chunk& c = it->second;
  uint32_t s = slot_of(offset);
  // Offset 8200 has slot 1025, which is word 16, bit 1.
  if (c.is_bitmap()) return (c.bits[s >> 6] >> (s & 63)) & 1;
  return std::binary_search(c.list.begin(), c.list.end(), s);
}

// Chunks age by when they were first marked, not by last use. The trimming loop at the end stops
// at one remaining chunk, so a set with a single chunk keeps it.
void VerifiedSet::insert(uint64_t offset) {
  if (offset % 8 != 0) return;
  uint64_t n = chunk_of(offset);
  auto [it, fresh] = chunks_.try_emplace(n);
  if (fresh) {
    order_.push_back(n);
    bytes_ += kChunkOverhead;
  }
  Chunk& c = it->second;
  uint32_t s = slot_of(offset);
  if (c.is_bitmap()) {
    uint64_t& w = c.bits[s >> 6];
    uint64_t bit = uint64_t{1} << (s & 63);
    if (!(w & bit)) {
      w |= bit;
      ++count_;
    }
  } else {
    auto pos = std::lower_bound(c.list.begin(), c.list.end(), s);
    if (pos == c.list.end() || *pos != s) {
      ++count_;
      // Reached only for a slot not yet in the list, so a list of 4096 marks converts on the
      // 4097th.
      if (c.list.size() >= kListMax) {
        // Dense enough: a fixed bitmap costs less than the list.
        auto bits = std::make_unique<uint64_t[]>(kBitmapWords);
        for (uint32_t x : c.list) bits[x >> 6] |= uint64_t{1} << (x & 63);
        bits[s >> 6] |= uint64_t{1} << (s & 63);
        // Refund the list before the swap, while its capacity can still be read.
        bytes_ -= 4 * static_cast<uint64_t>(c.list.capacity());
        // Swapping with an empty vector releases the storage; clear() would keep the capacity.
        std::vector<uint32_t>().swap(c.list);
        c.bits = std::move(bits);
        bytes_ += kBitmapBytes;
      } else {
        // Charge only the growth: an insertion that fits the reserved capacity adds 0 bytes.
        uint64_t cap = c.list.capacity();
        c.list.insert(pos, s);
        bytes_ += 4 * (static_cast<uint64_t>(c.list.capacity()) - cap);
      }
    }
  }
  while (order_.size() >= 2 && bytes_ > kVerifiedBytesMax) drop_chunk(order_.front());
}

// An emptied chunk stays in chunks_ and order_ with its bytes charged, and a bitmap does not turn
// back into a list.
void VerifiedSet::remove(uint64_t offset) {
  if (offset % 8 != 0) return;
  auto it = chunks_.find(chunk_of(offset));
  if (it == chunks_.end()) return;
  Chunk& c = it->second;
  uint32_t s = slot_of(offset);
  if (c.is_bitmap()) {
    uint64_t& w = c.bits[s >> 6];
    uint64_t bit = uint64_t{1} << (s & 63);
    if (w & bit) {
      w &= ~bit;
      --count_;
    }
  } else {
    auto pos = std::lower_bound(c.list.begin(), c.list.end(), s);
    if (pos != c.list.end() && *pos == s) {
      c.list.erase(pos);  // the capacity stays reserved
      --count_;
    }
  }
}

void VerifiedSet::drop_chunk(uint64_t n) {
  auto it = chunks_.find(n);
  if (it == chunks_.end()) return;
  // Marks and bytes are computed from the chunk itself, so both totals must be reduced before the
  // erase.
  count_ -= chunk_marks(it->second);
  bytes_ -= chunk_bytes(it->second) + kChunkOverhead;
  chunks_.erase(it);
  auto q = std::find(order_.begin(), order_.end(), n);  // usually the front
  if (q != order_.end()) order_.erase(q);
}

void VerifiedSet::invalidate_from(uint64_t from) {
  uint64_t own = chunk_of(from);
  for (auto it = chunks_.begin(); it != chunks_.end();) {
    // Chunks above the one holding `from` go whole; that one is trimmed slot by slot below.
    if (it->first > own) {
      count_ -= chunk_marks(it->second);
      bytes_ -= chunk_bytes(it->second) + kChunkOverhead;
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
  // order_ must name exactly the chunks in the map, since insert picks its victims from it.
  std::erase_if(order_, [&](uint64_t n) { return n > own; });

  auto it = chunks_.find(own);
  if (it == chunks_.end()) return;
  Chunk& c = it->second;
  // A bitmap clears from the slot of `from` rounded down to a multiple of 8;
  // a list keeps every slot whose offset is below `from`.
  uint64_t rel = from - (own << 20);
  uint64_t first = c.is_bitmap() ? rel / 8 : (rel + 7) / 8;
  // Rounding up for a list can give 131072, one past the last slot, when `from` lies in the
  // chunk's last 7 bytes; nothing is left to cut then.
  if (first >= kSlots) return;
  uint32_t f = static_cast<uint32_t>(first);
  if (c.is_bitmap()) {
    // Only the first word can be cut in part. From slot 510 the mask covers bits 62 and 63 of word
    // 7, then s jumps to 512 and whole words follow.
    for (uint32_t s = f; s < kSlots;) {
      uint64_t& w = c.bits[s >> 6];
      uint64_t mask = ~uint64_t{0} << (s & 63);
      count_ -= static_cast<uint64_t>(std::popcount(w & mask));
      w &= ~mask;
      s = (s | 63) + 1;
    }
  } else {
    auto pos = std::lower_bound(c.list.begin(), c.list.end(), f);
    count_ -= static_cast<uint64_t>(c.list.end() - pos);
    c.list.erase(pos, c.list.end());
  }
}

// ---- BlockBytes ----

BlockBytes BlockBytes::owned(std::vector<uint8_t> bytes) {
  BlockBytes b;
  // Read the length before the move empties the source vector.
  b.len_ = bytes.size();
  b.own_ = std::move(bytes);
  return b;
}

BlockBytes BlockBytes::view(Payload payload, uint64_t start, uint64_t len) {
  BlockBytes b;
  size_t size = payload ? payload->size() : 0;
  // Clipping start first keeps size - b.start_ from wrapping below zero. A null payload has size 0
  // and yields an empty window.
  b.start_ = static_cast<size_t>(std::min<uint64_t>(start, size));
  b.len_ = static_cast<size_t>(std::min<uint64_t>(len, size - b.start_));
  b.shared_ = std::move(payload);
  return b;
}

std::span<const uint8_t> BlockBytes::bytes() const noexcept {
  if (shared_) return std::span<const uint8_t>(shared_->data() + start_, len_);
  return std::span<const uint8_t>(own_.data(), len_);
}

// ---- BlockCache ----

uint32_t BlockCache::hit_threshold(uint64_t len) noexcept {
  // The floor of 64 holds for lengths below 1 MiB + 16 KiB; above that each further 16 KiB adds
  // one hit.
  return static_cast<uint32_t>(std::min(std::max<uint64_t>(len >> 14, 64), kU32Max));
}

uint32_t BlockCache::fourfold_threshold(uint64_t len) noexcept {
  // The product cannot overflow: len >> 14 is below 2^50, so four times it fits in 64 bits.
  return static_cast<uint32_t>(std::min(4 * std::max<uint64_t>(len >> 14, 64), kU32Max));
}

// A plain lookup, like cached(): it leaves tick and hits alone, so looking does not change what is
// evicted.
const VerifiedBlock* BlockCache::remembered(uint64_t offset) const {
  auto it = verified_.find(offset);
  return it == verified_.end() ? nullptr : &it->second;
}

const CachedBlock* BlockCache::cached(uint64_t offset) const {
  auto it = blocks_.find(offset);
  return it == blocks_.end() ? nullptr : &it->second;
}

Payload BlockCache::get(uint64_t offset) {
  ++clock_;
  auto it = blocks_.find(offset);
  if (it == blocks_.end()) return nullptr;
  CachedBlock& b = it->second;
  b.tick = clock_;
  // Once hits is saturated it can equal a capped threshold on every call; comparing with the
  // earlier value keeps level_ from falling each time.
  uint32_t before = b.hits;
  b.hits = bump(b.hits);
  ++hits_;
  // A promoted block in heavy use: promotion may get easier again.
  if (b.admitted && b.hits != before && b.hits == fourfold_threshold(b.payload->size()) && level_ > 0) --level_;
  return b.payload;
}

Access BlockCache::partial(uint64_t offset, uint64_t max_cacheable) {
  // The mark decides first: facts remembered for an offset without a mark still give load.
  if (!vset_.contains(offset)) return Access{Access::load, 0};
  ++clock_;
  auto it = verified_.find(offset);
  if (it == verified_.end()) {
    ++partials_;
    return Access{Access::unknown, 0};
  }
  VerifiedBlock& v = it->second;
  v.tick = clock_;
  // At level 0 eight requests are answered partial and the ninth load_whole; at level 16 it takes
  // 524288 first. A block too long to cache stays partial whatever its count.
  if (v.payload_len > max_cacheable || v.hits < (uint64_t{8} << level_)) {
    v.hits = bump(v.hits);
    ++partials_;
    return Access{Access::partial, v.payload_len};
  }
  // Counting starts over, so if the whole payload is not inserted the block must earn promotion
  // again.
  v.hits = 0;
  hint_ = true;
  hint_offset_ = offset;
  return Access{Access::load_whole, v.payload_len};
}

void BlockCache::drop_cached(std::unordered_map<uint64_t, CachedBlock>::iterator it) {
  bytes_used_ -= cost(it->second.payload);
  blocks_.erase(it);
}

uint64_t BlockCache::evict_lru(uint64_t target, bool in_insert) {
  // Returns before the sorted copy of all entries is built, which is the costly part.
  if (bytes_used_ <= target) return 0;
  uint64_t before = bytes_used_;
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (tick, offset)
  order.reserve(blocks_.size());
  for (const auto& [off, b] : blocks_) order.emplace_back(b.tick, off);
  std::sort(order.begin(), order.end());
  // Walks a copy of the keys, so erasing from blocks_ does not disturb the loop.
  for (const auto& [tick, off] : order) {
    if (bytes_used_ <= target) break;
    auto it = blocks_.find(off);
    const CachedBlock& b = it->second;
    // A promoted block evicted before it paid off: promote less eagerly.
    if (in_insert && b.admitted && b.hits < hit_threshold(b.payload->size())) level_ = std::min(level_ + 2, kLevelMax);
    drop_cached(it);
    ++evictions_;
  }
  return before - bytes_used_;
}

bool BlockCache::insert(uint64_t offset, Payload payload, uint64_t budget) {
  ++clock_;
  bool admitted = hint_ && hint_offset_ == offset;
  // Cleared whatever the offset or outcome, so a hint serves one insert at most.
  hint_ = false;
  if (!payload) return false;
  // The old payload leaves before the budget check, so its bytes do not count against its
  // replacement.
  if (auto it = blocks_.find(offset); it != blocks_.end()) drop_cached(it);
  uint64_t s = cost(payload);
  // The first comparison guards the subtraction, which would wrap if a smaller budget than before
  // is passed.
  if (bytes_used_ > budget || s > budget - bytes_used_) {
    // With budget 10000 and cost 1000, q is 7500 and the target 6500. The spare quarter lets
    // several inserts follow without another sort.
    uint64_t q = budget - budget / 4;
    evict_lru(s <= q ? q - s : 0, /*in_insert=*/true);
  }
  // After the eviction this holds only when the payload alone costs more than the budget.
  if (bytes_used_ > budget || s > budget - bytes_used_) return false;
  CachedBlock b;
  b.payload = std::move(payload);
  b.tick = clock_;
  b.admitted = admitted;
  blocks_.emplace(offset, std::move(b));
  bytes_used_ += s;
  return true;
}

uint64_t BlockCache::evict_to(uint64_t target) { return evict_lru(target, /*in_insert=*/false); }

void BlockCache::remember(const BlockFacts& f) {
  ++clock_;
  // Updating a known offset does not grow the map, so it drops nothing.
  if (verified_.size() >= kRememberedMax && !verified_.count(f.offset)) {
    // Drop the older half: every entry at or below the median tick.
    std::vector<uint64_t> ticks;
    ticks.reserve(verified_.size());
    for (const auto& [off, v] : verified_) ticks.push_back(v.tick);
    // For 49152 entries this is index 24575. Ticks are distinct, so 24576 entries go and 24576
    // stay.
    auto mid = ticks.begin() + static_cast<ptrdiff_t>((ticks.size() - 1) / 2);
    std::nth_element(ticks.begin(), mid, ticks.end());
    uint64_t median = *mid;
    std::erase_if(verified_, [&](const auto& kv) { return kv.second.tick <= median; });
  }
  VerifiedBlock& v = verified_[f.offset];
  v.payload_len = f.payload_len;
  v.block_id = f.block_id;
  v.flags = f.flags;
  v.kind = f.kind;
  v.tick = clock_;
  // Fresh facts also restart the count towards promotion.
  v.hits = 0;
}

void BlockCache::mark_verified(const BlockFacts& f) {
  // An offset that is not a multiple of 8 gets no mark here, yet its facts are still remembered.
  vset_.insert(f.offset);
  remember(f);
}

void BlockCache::invalidate_from(uint64_t offset) {
  // Removals here count neither as evictions nor towards level_.
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    if (it->first >= offset) {
      bytes_used_ -= cost(it->second.payload);
      it = blocks_.erase(it);
    } else {
      ++it;
    }
  }
  vset_.invalidate_from(offset);
  std::erase_if(verified_, [&](const auto& kv) { return kv.first >= offset; });
}

void BlockCache::forget(uint64_t offset) {
  vset_.remove(offset);
  verified_.erase(offset);
  if (auto it = blocks_.find(offset); it != blocks_.end()) drop_cached(it);
}

// Marks and payloads stay, so partial answers unknown for a marked block until remember supplies
// its facts again.
void BlockCache::forget_headers() { verified_.clear(); }

}  // namespace orvdb::db::blockcache
