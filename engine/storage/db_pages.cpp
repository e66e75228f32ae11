// The handle as the page source of the segment indexes: directory pages come
// from the page cache in `Caches` or are read, decoded, checked against their
// summary and the file order, and cached up to an entry limit.
#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/storage/db.h"

namespace orvdb::db {

namespace {

std::string at(uint64_t offset) { return std::to_string(offset); }

// Whether every data block a page names ends at or before the page itself.
template <class T>
bool refers_only_backwards(const segindex::Page<T>& page, uint64_t page_offset) {
  if constexpr (std::is_same_v<T, directory::DelEntry>) {
    return true;  // deletes name their block by id only
  } else {
    for (const T& e : page.entries) {
      uint64_t end = e.payload_off > std::numeric_limits<uint64_t>::max() - e.payload_len
                         ? std::numeric_limits<uint64_t>::max()
                         : e.payload_off + e.payload_len;
      if (end > page_offset) return false;
    }
    return true;
  }
}

// Evicts oldest pages first until `n` more entries fit under three quarters
// of the limit.
void make_room(Caches& c, uint64_t n, uint64_t limit) {
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (tick, offset)
  order.reserve(c.dir_pages.size());
  for (const auto& [off, cp] : c.dir_pages) order.emplace_back(cp.tick, off);
  std::sort(order.begin(), order.end());
  const uint64_t target = limit - limit / 4;
  for (const auto& [tick, off] : order) {
    if (c.dir_page_entries + n <= target) break;
    c.drop_dir_page(off);
  }
}

}  // namespace

uint64_t StorageDb::dir_cache_limit() const noexcept { return std::max<uint64_t>(config.directory.cache_entries, 128); }

template <class T>
Result<segindex::PagePtr<T>> StorageDb::load_page_any(const segindex::PageRef& ref) {
  using PagePtr = segindex::PagePtr<T>;
  {
    CacheGuard g(*caches);
    ++g->dir_page_tick;
    auto it = g->dir_pages.find(ref.offset);
    if (it != g->dir_pages.end()) {
      if (const PagePtr* hit = std::get_if<PagePtr>(&it->second.page)) {
        if (!directory::page_matches(**hit, ref))
          return fail(directory::corrupt("page at byte " + at(ref.offset) + " contradicts its summary"));
        it->second.tick = g->dir_page_tick;
        return *hit;
      }
      // Another kind under this offset: decode again as the asked kind.
    }
  }

  auto block = read_block(ref.offset);
  if (!block) {
    if (block.error().kind() == error::Kind::Io) return fail(std::move(block).error());
    return fail(directory::corrupt("page at byte " + at(ref.offset) + ": " + block.error().to_string()));
  }
  const auto& [info, payload] = *block;
  if (info.kind != format::kDirectory)
    return fail(directory::corrupt("block at byte " + at(ref.offset) + " is no directory page"));
  ORV_ASSIGN(PagePtr page, directory::decode_page<T>(payload, ref));
  if (!refers_only_backwards(*page, ref.offset))
    return fail(directory::corrupt("page at byte " + at(ref.offset) + " refers to blocks behind it"));

  const uint64_t n = page->entries.size();
  const uint64_t limit = dir_cache_limit();
  if (n > limit) return page;
  CacheGuard g(*caches);
  if (g->dir_page_entries + n > limit) make_room(*g, n, limit);
  // A page another thread cached meanwhile is replaced with exact counts.
  g->drop_dir_page(ref.offset);
  ++g->dir_page_tick;
  directory::AnyPage any{page};
  const uint64_t bytes = directory::page_bytes(any);
  g->dir_pages.insert_or_assign(ref.offset, directory::CachedPage{std::move(any), g->dir_page_tick});
  g->dir_page_entries += n;
  g->dir_page_bytes += bytes;
  return page;
}

template Result<segindex::PagePtr<DenseSegment>> StorageDb::load_page_any<DenseSegment>(const segindex::PageRef&);
template Result<segindex::PagePtr<SparseSegment>> StorageDb::load_page_any<SparseSegment>(const segindex::PageRef&);
template Result<segindex::PagePtr<directory::DelEntry>> StorageDb::load_page_any<directory::DelEntry>(
    const segindex::PageRef&);

}  // namespace orvdb::db
