// The segment index: which directory entries of one (realm, lane) and one
// entry kind hold a given u.
//
// Two layers: the in-memory tail (entries registered since the last
// directory flush, in registration order, under an interval index) and the
// directory runs (immutable lists of page summaries; the pages themselves are
// loaded on demand through a PageSource, which the database handle
// implements with its page cache).
//
// Newness is the block id: the newest entry is the one with the largest
// block id. Queries read a page only when its summary can hold a result.
// Errors come only from the page source or a visitor and pass unchanged.
// The index has no lock of its own: queries need shared access, changes
// exclusive access. Run parts and pages are immutable and shared.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/storage/interval.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::segindex {

// Summary of one directory page inside a run.
struct PageRef {
  nat::Nat first_start;  // start of the page's first entry
  nat::Nat max_end;      // largest end among its entries
  uint64_t offset = 0;   // file offset of the page block; identifies it in the page cache
  uint64_t max_block = 0;
  uint32_t count = 0;  // 1 to 32
  bool operator==(const PageRef&) const = default;
};

// One decoded directory page.
template <class T>
struct Page {
  std::vector<T> entries;         // ascending start
  std::vector<nat::Nat> max_end;  // prefix maximum of the entries' ends

  static Page make(std::vector<T> entries);
};

// One run of one (kind, realm, lane): its page summaries. A large database
// has hundreds of thousands of pages, so the summaries are kept delta-coded
// in groups of kGroupPages (a dozen bytes a page instead of a PageRef and a
// prefix maximum) and a group is decoded when a query reaches it; per group
// the first start, the largest end and block id, and the prefix maximum of
// the ends stay decoded for the searches.
inline constexpr size_t kGroupPages = 16;

// The decoded summaries of one group.
struct PageGroup {
  size_t first = 0;  // run index of the group's first page
  size_t n = 0;
  std::array<PageRef, kGroupPages> refs;
};

struct RunPart {
  uint64_t offset = 0;  // the run block that listed it
  uint64_t total = 0;   // sum of the pages' counts

  struct Group {
    nat::Nat first_start;     // of the group's first page
    nat::Nat max_end;         // largest end among the group's pages
    nat::Nat prefix_max_end;  // largest end among the pages of groups 0..this
    uint64_t max_block = 0;
    uint64_t pos = 0;  // of the group's first page in `bytes`
  };

  size_t page_count() const noexcept { return pages_; }
  const std::vector<Group>& groups() const noexcept { return groups_; }
  // The pages of group g (g < groups().size()); with `upto` only those
  // whose first start is <= *upto.
  void decode_group(size_t g, PageGroup& out, const nat::Nat* upto = nullptr) const;
  // Page i (i < page_count()).
  PageRef page(size_t i) const;
  // Every page in order.
  std::vector<PageRef> page_list() const;
  template <class F>
  void each_page(F&& f) const {
    PageGroup group;
    for (size_t g = 0; g < groups_.size(); ++g) {
      decode_group(g, group);
      for (size_t j = 0; j < group.n; ++j) f(group.refs[j]);
    }
  }

  // Builds a run part page by page (ascending first_start, as the page
  // writer makes them).
  class Builder {
   public:
    explicit Builder(uint64_t offset, size_t expected_pages = 0);
    void add(const PageRef& ref);
    std::shared_ptr<const RunPart> finish() &&;

   private:
    std::shared_ptr<RunPart> run_;
    PageRef prev_;
  };

  static std::shared_ptr<const RunPart> make(uint64_t offset, const std::vector<PageRef>& pages);

 private:
  std::vector<Group> groups_;
  std::vector<uint8_t> bytes_;
  size_t pages_ = 0;
};
using RunPtr = std::shared_ptr<const RunPart>;

template <class T>
using PagePtr = std::shared_ptr<const Page<T>>;

// Loads pages of one entry type for the runs (the database handle).
template <class T>
class PageSource {
 public:
  virtual ~PageSource() = default;
  virtual Result<PagePtr<T>> load_page(const PageRef& ref) = 0;
};

// A cursor over one run; holds at most one page and the summaries of its
// group.
template <class T>
struct RunCur {
  RunPtr run;
  size_t page_index = 0;
  PagePtr<T> page;
  size_t pos = 0;
  PageGroup group;

  // The current entry, or none at the end. Does not advance (pos += 1 does).
  Result<std::optional<T>> peek(PageSource<T>& source);
};

template <class T>
class SegIndex;

// Entries in (start, block id) order: the order of a directory page.
template <class T>
bool by_start_then_block(const T& a, const T& b) {
  if (auto c = nat::Nat::cmp(a.start(), b.start()); c != 0) return c < 0;
  return a.block_id < b.block_id;
}

// Iterator over all entries of an index in ascending (start, block id).
template <class T>
class ByStart {
 public:
  Result<std::optional<T>> next(PageSource<T>& source);

 private:
  friend class SegIndex<T>;
  struct HeapItem {
    nat::Nat start;
    uint64_t block_id;
    size_t cursor;
  };
  std::vector<RunCur<T>> cursors_;
  std::vector<T> mem_;  // descending start; consumed from the back
  std::vector<HeapItem> heap_;
  bool started_ = false;
};

template <class T>
class SegIndex {
 public:
  // Visitor of a run scan: true asks to stop.
  using StopVisitor = std::function<bool(const T&)>;
  using Visitor = std::function<Result<void>(const T&)>;

  // Changes.
  void push(T entry);
  void add_run(RunPtr run);
  void set_runs(std::vector<RunPtr> runs);
  // Empties the in-memory tail (after a flush wrote it into a run).
  void clear_entries();
  // Keeps only the tail entries for which keep(entry) is true.
  template <class Keep>
  void retain_entries(Keep&& keep) {
    std::vector<T> kept;
    kept.reserve(entries_.size());
    for (T& e : entries_)
      if (keep(static_cast<const T&>(e))) kept.push_back(std::move(e));
    clear_entries();
    for (T& e : kept) push(std::move(e));
  }

  // Queries.
  Result<std::optional<T>> stab_newest(PageSource<T>& source, const nat::Nat& u) const;
  Result<void> stab(PageSource<T>& source, const nat::Nat& u, std::vector<T>& out) const;
  Result<void> visit_containing(PageSource<T>& source, const nat::Nat& u, uint64_t min_block,
                                const Visitor& visitor) const;
  static Result<bool> runs_overlapping(const std::vector<RunPtr>& runs, PageSource<T>& source, const nat::Nat& lo,
                                       const nat::Nat& hi, const StopVisitor& visitor);
  Result<bool> any_overlap(PageSource<T>& source, const nat::Nat& lo, const nat::Nat& hi) const;
  Result<std::optional<T>> first_start_after(PageSource<T>& source, const nat::Nat& u) const;
  Result<std::optional<nat::Nat>> first_covered_from(PageSource<T>& source, const nat::Nat& u) const;
  ByStart<T> iter_by_start() const;
  Result<std::vector<T>> collect_by_start(PageSource<T>& source) const;
  Result<std::vector<T>> collect_block_order(PageSource<T>& source) const;

  const std::vector<RunPtr>& runs() const noexcept { return runs_; }
  const std::vector<T>& entries() const noexcept { return entries_; }
  const interval::IntervalIndex& index() const noexcept { return index_; }
  uint64_t run_total() const noexcept { return run_total_; }
  bool empty() const noexcept { return runs_.empty() && entries_.empty(); }

 private:
  std::vector<RunPtr> runs_;
  std::vector<T> entries_;
  interval::IntervalIndex index_;
  uint64_t run_total_ = 0;
};

}  // namespace orvdb::db::segindex

#include "engine/storage/segindex_impl.h"
