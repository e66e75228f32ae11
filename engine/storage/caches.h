// The per-handle decode caches (`db::Caches`): everything a handle keeps of
// decoded blocks, behind one mutex, registered with the process memory pot.
//
// Eight classes give memory back in a fixed order of preference when the
// pot asks (`shrink`): postings (0), the three sparse caches (1, one shared
// budget), block payloads (2), secondary index pages (3), u indexes (4),
// directory pages (5), field metadata (6) and, last, the verification
// records of the block cache (7). The record knows sizes and eviction, not
// what the decoded values mean: the readers that fill a class own its value
// types and pass them in as `Decoded` objects.
//
// Every member is touched only under the mutex of the `CacheSetOf<Caches>`
// that holds the record (through `mempot::CacheGuard`); nothing here locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "engine/storage/blockcache.h"
#include "engine/storage/dirent.h"
#include "engine/storage/mempot.h"

namespace orvdb::db {

// Base of a decoded value kept by a cache class whose contents belong to a
// reader above the storage layer.
struct Decoded {
  virtual ~Decoded() = default;
};

namespace directory {

// A cached directory page of any kind.
using AnyPage = std::variant<segindex::PagePtr<DenseSegment>, segindex::PagePtr<SparseSegment>,
                             segindex::PagePtr<DelEntry>>;

struct CachedPage {
  AnyPage page;
  uint64_t tick = 0;
};

}  // namespace directory

// Cached u indexes: evicted by last-use stamp with their own byte count.
struct UIndexCache {
  struct Slot {
    std::shared_ptr<const Decoded> value;
    uint64_t size = 0;
    uint64_t stamp = 0;
  };
  std::unordered_map<std::string, Slot> map;
  uint64_t bytes = 0;
  uint64_t clock = 0;

  std::shared_ptr<const Decoded> get(const std::string& key);
  void insert(std::string key, std::shared_ptr<const Decoded> value, uint64_t size);
  // Removes every index whose stamp is not above the stamp up to which the
  // oldest cover the excess over the target. Returns the bytes freed.
  uint64_t evict_to(uint64_t target);
  void clear() {
    map.clear();
    bytes = 0;
  }
};

struct Caches {
  static constexpr uint64_t kFieldMetaBytes = 248;
  static constexpr uint64_t kVerifyEntryBytes = 64;
  static constexpr uint64_t kPageBaseBytes = 128;
  static constexpr int kShrinkPasses = 16;

  Caches();

  // Class 0: postings, keyed by the index reader's own key bytes.
  mempot::BudgetMap<std::string, Decoded> postings{mempot::kPostingOverhead};
  // Class 1: the sparse caches under one shared budget.
  mempot::BudgetMap<uint64_t, Decoded> sparse_groups{mempot::kGroupIndexOverhead};  // by block offset
  mempot::BudgetMap<std::string, Decoded> sparse_records{mempot::kSparseRecordOverhead};
  mempot::BudgetMap<std::string, Decoded> merged_cells{mempot::kMergedCellsOverhead};
  // Class 2 and 7: block payloads and verification records.
  blockcache::BlockCache blocks;
  // Payloads read and checked whole for the block cache (its load counter).
  uint64_t block_loads = 0;
  // Class 3: secondary index pages, by page block offset.
  mempot::BudgetMap<uint64_t, Decoded> sec_pages{mempot::kSecPageOverhead};
  // Secondary index pages read and decoded (their load counter).
  uint64_t sec_page_loads = 0;
  // Class 4: u indexes.
  UIndexCache uindex;
  // Class 5: directory pages by page offset.
  std::unordered_map<uint64_t, directory::CachedPage> dir_pages;
  uint64_t dir_page_entries = 0;
  uint64_t dir_page_bytes = 0;
  uint64_t dir_page_tick = 0;
  // Class 6: field metadata, 248 bytes counted per entry.
  std::unordered_map<std::string, std::shared_ptr<const Decoded>> field_meta;
  uint64_t field_meta_lookups = 0;

  // Size of each class, as `shrink` weighs them.
  uint64_t class_bytes(int cls) const;
  // The record's total (sum over the classes).
  uint64_t accounted_bytes() const;
  // Gives back at least `need` bytes where possible; returns what it freed.
  uint64_t shrink(uint64_t need);
  // Trims the three sparse caches together to `budget`.
  uint64_t evict_sparse_to(uint64_t budget);

  // Drops a cached directory page's share and its counts (floored at 0).
  void drop_dir_page(uint64_t offset);
};

using CacheSet = mempot::CacheSetOf<Caches>;
using CacheGuard = mempot::CacheGuard<Caches>;

namespace directory {

// Estimated memory of one cached page: 128 plus its entry list's room.
uint64_t page_bytes(const AnyPage& page);
uint64_t page_count(const AnyPage& page);

// Evicts cached directory pages, oldest tick first (ties by offset), until
// their estimated memory is at the target. Returns the bytes freed.
uint64_t evict_dir_pages_to(Caches& caches, uint64_t target);

}  // namespace directory
}  // namespace orvdb::db
