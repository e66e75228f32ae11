/*
 * Measures what a handle's decode caches hold and evicts from them on request. A call to shrink
 * weighs the classes through class_bytes, picks one, hands it a byte target and repeats with fresh
 * sizes until the need is met, nothing more comes or the passes run out. The u index and directory
 * page caches keep byte counts by hand beside their maps, so an entry and its count must change
 * together. Those counts are lowered through sub_floor, which stops at zero where a plain unsigned
 * subtraction would wrap.
 */
#include "engine/storage/caches.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace orvdb::db {

namespace {

uint64_t sub_floor(uint64_t a, uint64_t b) noexcept { return a > b ? a - b : 0; }

// The three sparse caches, evicted largest first as one budget. On equal
// sizes the merged cells go first, then the decoded records, then the group
// indexes: the later ones are cheaper to have and costlier to rebuild.
uint64_t evict_sparse(Caches& c, uint64_t target) {
  auto sum = [&] { return c.sparse_groups.bytes() + c.sparse_records.bytes() + c.merged_cells.bytes(); };
  const uint64_t before = sum();
  uint64_t now = before;
  // A pass trims just the largest member, by at most its own size; what is still over the target
  // falls to the next pass. With merged 2000, records 1000, groups 500 and a target of 2500, the
  // excess of 1000 asks merged to go down to 1000.
  while (now > target) {
    const uint64_t excess = now - target;
    const uint64_t g = c.sparse_groups.bytes(), r = c.sparse_records.bytes(), m = c.merged_cells.bytes();
    uint64_t freed;
    if (m >= r && m >= g) {
      freed = c.merged_cells.evict_to(sub_floor(m, excess));
    } else if (r >= g) {
      freed = c.sparse_records.evict_to(sub_floor(r, excess));
    } else {
      freed = c.sparse_groups.evict_to(sub_floor(g, excess));
    }
    // A member that frees nothing would be picked again with the same sizes, so the loop would
    // never end.
    if (freed == 0) break;
    now = sum();
  }
  return before - now;
}

}  // namespace

// ---- UIndexCache ----

std::shared_ptr<const Decoded> UIndexCache::get(const std::string& key) {
  ++clock;
  auto it = map.find(key);
  if (it == map.end()) return nullptr;
  it->second.stamp = clock;
  return it->second.value;
}

void UIndexCache::insert(std::string key, std::shared_ptr<const Decoded> value, uint64_t size) {
  if (auto it = map.find(key); it != map.end()) {
    // The replaced entry's size leaves the total first, or the key would be counted twice.
    bytes = sub_floor(bytes, it->second.size);
    map.erase(it);
  }
  ++clock;
  map.emplace(std::move(key), Slot{std::move(value), size, clock});
  bytes += size;
}

uint64_t UIndexCache::evict_to(uint64_t target) {
  // An empty map must return here even if bytes is above the target: order[i] below needs at least
  // one entry.
  if (bytes <= target || map.empty()) return 0;
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (stamp, size)
  order.reserve(map.size());
  for (const auto& [k, s] : map) order.emplace_back(s.stamp, s.size);
  std::sort(order.begin(), order.end());
  // The oldest entries whose sizes cover the excess; the last one reached
  // fixes the stamp up to which everything goes.
  uint64_t rest = bytes - target;
  size_t i = 0;
  // Sizes 10, 20, 30, 40 in stamp order with a target of 89 give an excess of 11: the 10 leaves a
  // rest of 1, the 20 covers it, and both go. The bound on i keeps it on the last entry when the
  // sizes add up to less than the excess.
  while (i + 1 < order.size() && order[i].second < rest) {
    rest -= order[i].second;
    ++i;
  }
  const uint64_t cut = order[i].first;
  const uint64_t before = bytes;
  uint64_t removed = 0;
  std::erase_if(map, [&](const auto& kv) {
    if (kv.second.stamp > cut) return false;
    removed += kv.second.size;
    return true;
  });
  bytes = sub_floor(bytes, removed);
  return before - bytes;
}

// ---- Caches ----

Caches::Caches() = default;

uint64_t Caches::class_bytes(int cls) const {
  switch (cls) {
    case 0:
      return postings.bytes();
    case 1:
      return sparse_groups.bytes() + sparse_records.bytes() + merged_cells.bytes();
    case 2:
      return blocks.bytes_used();
    case 3:
      return sec_pages.bytes();
    case 4:
      return uindex.bytes;
    case 5:
      return dir_page_bytes;
    case 6:
      return kFieldMetaBytes * static_cast<uint64_t>(field_meta.size());
    case 7:
      return blocks.verified_set().bytes() + kVerifyEntryBytes * static_cast<uint64_t>(blocks.remembered_count());
    default:
      return 0;
  }
}

uint64_t Caches::accounted_bytes() const {
  uint64_t total = 0;
  for (int c = 0; c < 8; ++c) total += class_bytes(c);
  return total;
}

uint64_t Caches::evict_sparse_to(uint64_t budget) { return evict_sparse(*this, budget); }

uint64_t Caches::shrink(uint64_t need) {
  uint64_t freed = 0;
  std::array<bool, 8> exhausted{};
  for (int pass = 0; pass < kShrinkPasses; ++pass) {
    if (freed >= need) return freed;
    const uint64_t wanted = need - freed;
    std::array<uint64_t, 8> size{};
    // Sizes are taken anew in each pass, since the last eviction changed them; a class that gave
    // something can be chosen again.
    for (int c = 0; c < 8; ++c) size[c] = class_bytes(c);

    int chosen = -1;
    for (int c = 0; c < 7; ++c) {
      if (exhausted[c] || size[c] == 0) continue;
      if (chosen < 0 || size[c] >= size[chosen]) chosen = c;  // ties: the higher class
    }
    // The verification records go last: without them every block is read
    // and checked again.
    if (chosen < 0 && !exhausted[7] && size[7] > 0) chosen = 7;
    if (chosen < 0) return freed;

    const uint64_t take = std::min(size[chosen], wanted);
    const uint64_t target = size[chosen] - take;
    uint64_t got = 0;
    switch (chosen) {
      case 0:
        got = postings.evict_to(target);
        break;
      case 1:
        got = evict_sparse(*this, target);
        break;
      case 2:
        got = blocks.evict_to(target);
        break;
      case 3:
        got = sec_pages.evict_to(target);
        break;
      case 4:
        got = uindex.evict_to(target);
        break;
      case 5:
        got = directory::evict_dir_pages_to(*this, target);
        break;
      case 6:
        // Field metadata keeps no order of use, so the whole class goes whatever the target: a
        // need of 1 still frees 248 bytes per entry.
        got = size[6];
        field_meta.clear();
        break;
      case 7: {
        if (blocks.remembered_count() > 0) blocks.forget_headers();
        auto& vs = blocks.verified_set();
        // The newest chunk stays: it holds the marks of the blocks being
        // written and read right now.
        while (vs.order().size() > 1 && size[7] - class_bytes(7) < take) vs.drop_chunk(vs.order().front());
        got = size[7] - class_bytes(7);
        break;
      }
    }
    if (got == 0) exhausted[chosen] = true;
    freed += got;
  }
  return freed;
}

void Caches::drop_dir_page(uint64_t offset) {
  auto it = dir_pages.find(offset);
  if (it == dir_pages.end()) return;
  // Both counts are measured from the page itself, so they must be lowered before the erase ends
  // the entry.
  dir_page_entries = sub_floor(dir_page_entries, directory::page_count(it->second.page));
  dir_page_bytes = sub_floor(dir_page_bytes, directory::page_bytes(it->second.page));
  dir_pages.erase(it);
}

namespace directory {

// Counts the capacity of the entry list, not its length, as reserved room takes memory too. A null
// page still costs the base of 128.
uint64_t page_bytes(const AnyPage& page) {
  return std::visit(
      [](const auto& p) -> uint64_t {
        using Entry = typename std::decay_t<decltype(p->entries)>::value_type;
        if (!p) return Caches::kPageBaseBytes;
        return Caches::kPageBaseBytes + static_cast<uint64_t>(p->entries.capacity()) * sizeof(Entry);
      },
      page);
}

uint64_t page_count(const AnyPage& page) {
  return std::visit([](const auto& p) -> uint64_t { return p ? static_cast<uint64_t>(p->entries.size()) : 0; },
                    page);
}

uint64_t evict_dir_pages_to(Caches& caches, uint64_t target) {
  if (caches.dir_page_bytes <= target) return 0;
  const uint64_t before = caches.dir_page_bytes;
  // Works from a sorted copy of ticks and offsets, because drop_dir_page erases from the map that
  // would otherwise be under iteration.
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (tick, offset)
  order.reserve(caches.dir_pages.size());
  for (const auto& [off, cp] : caches.dir_pages) order.emplace_back(cp.tick, off);
  std::sort(order.begin(), order.end());
  for (const auto& [tick, off] : order) {
    if (caches.dir_page_bytes <= target) break;
    caches.drop_dir_page(off);
  }
  return before - caches.dir_page_bytes;
}

}  // namespace directory
}  // namespace orvdb::db
