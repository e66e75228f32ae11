// Template bodies of the segment index (included by segindex.h).
#pragma once

namespace orvdb::db::segindex {

namespace detail {

// The collecting queries reserve room for at most this many entries up
// front; the rest grows as the entries arrive.
inline constexpr uint64_t kCollectReserveMax = 1048576;

// Page i of a run, decoded into `group` (empty or holding a group of this
// run) unless it holds it already.
inline const PageRef& ref_of(const RunPart& run, size_t i, PageGroup& group) {
  // A group filled by pages_le may hold only its leading pages, so a page beyond group.n is
  // decoded anew even when its group is already in place. Page 20 belongs to group 1, whose first
  // page is 16, and is found at refs[4].
  if (group.n == 0 || i < group.first || i - group.first >= group.n) run.decode_group(i / kGroupPages, group);
  return group.refs[i - group.first];
}

// Number of a run's pages whose first start is <= x; when there is one,
// `group` (empty or holding a group of this run) holds the last of them
// decoded.
inline size_t pages_le(const RunPart& run, const nat::Nat& x, PageGroup& group) {
  const std::vector<RunPart::Group>& groups = run.groups();
  // Pages ascend by first start, so the groups do too and a binary search over their decoded heads
  // is enough. The boundary lies inside group g - 1, because group g already starts above x.
  auto git = std::partition_point(groups.begin(), groups.end(),
                                  [&](const RunPart::Group& g) { return interval::nat_le(g.first_start, x); });
  const size_t g = static_cast<size_t>(git - groups.begin());
  if (g == 0) return 0;
  // Only the group's pages up to x are decoded.
  run.decode_group(g - 1, group, &x);
  // Pages of earlier groups start no later than this group's first page, so they count in full: 3
  // matching pages in group 1 give 16 + 3 = 19.
  return group.first + group.n;
}

// Number of a page's entries whose start is <= x.
template <class T>
size_t entries_le(const Page<T>& page, const nat::Nat& x) {
  auto it = std::partition_point(page.entries.begin(), page.entries.end(),
                                 [&](const T& e) { return interval::nat_le(e.start(), x); });
  return static_cast<size_t>(it - page.entries.begin());
}

// The run scan over [lo, hi]: pages and entries from the higher start
// downwards, cut off by the prefix maxima of the ends. `want(max_block)`
// false skips a page (or a whole group of pages) before it is loaded;
// `hand(entry)` returns true to stop.
template <class T, class Want, class Hand>
Result<bool> scan_runs(const std::vector<RunPtr>& runs, PageSource<T>& source, const nat::Nat& lo, const nat::Nat& hi,
                       Want&& want, Hand&& hand) {
  PageGroup group;
  std::array<const nat::Nat*, kGroupPages> prefix{};  // prefix maxima of the ends inside the group
  for (const RunPtr& run : runs) {
    const std::vector<RunPart::Group>& groups = run->groups();
    group.n = 0;  // another run's
    const size_t k_end = pages_le(*run, hi, group);
    if (k_end == 0) continue;
    // k_end 19 gives group 1 and j_end 3; k_end 32 gives group 1 and j_end 16. Groups below the
    // first one visited are full, so the loop header resets j_end to kGroupPages.
    size_t g = (k_end - 1) / kGroupPages;
    size_t j_end = k_end - g * kGroupPages;
    for (bool more = true; more; j_end = kGroupPages) {
      const RunPart::Group& sum = groups[g];
      if (interval::nat_lt(sum.prefix_max_end, lo)) break;  // no earlier page reaches lo
      // A group that falls short of lo is stepped over, not taken as the end: an earlier group may
      // still hold a long entry that reaches lo.
      if (!interval::nat_lt(sum.max_end, lo) && want(sum.max_block)) {
        if (group.first != g * kGroupPages || group.n < j_end) run->decode_group(g, group);
        const nat::Nat* before = g > 0 ? &groups[g - 1].prefix_max_end : nullptr;
        for (size_t j = 0; j < j_end; ++j) {
          const nat::Nat& e = group.refs[j].max_end;
          prefix[j] = j == 0 || interval::nat_lt(*prefix[j - 1], e) ? &e : prefix[j - 1];
        }
        for (size_t j = j_end; j-- > 0;) {
          // prefix[j] speaks for pages 0..j of this group only, so the groups before it must fall
          // short as well before the scan of this run can end.
          if (interval::nat_lt(*prefix[j], lo) && (!before || interval::nat_lt(*before, lo))) {
            more = false;  // no earlier page reaches lo
            break;
          }
          const PageRef& ref = group.refs[j];
          if (interval::nat_lt(ref.max_end, lo)) continue;
          // Asked again for each page, since an entry handed over in the meantime may have raised
          // the caller's bar.
          if (!want(ref.max_block)) continue;
          ORV_ASSIGN(PagePtr<T> page, source.load_page(ref));
          const std::vector<T>& es = page->entries;
          // The binary search cuts off starts beyond hi. Going down from there, page->max_end[i]
          // covers entries 0..i, so the first value below lo ends the page.
          for (size_t i = entries_le(*page, hi); i-- > 0;) {
            if (interval::nat_lt(page->max_end[i], lo)) break;
            if (interval::nat_lt(es[i].end(), lo)) continue;
            ORV_ASSIGN(bool stop, hand(es[i]));
            if (stop) return true;
          }
        }
      }
      if (g == 0) break;
      --g;
    }
  }
  return false;
}

inline uint64_t block_of(const auto& e) noexcept { return e.block_id; }

}  // namespace detail

// m points at the largest end so far, so the list stays in place until the loop is over and is
// moved into the page only then. Ends 9, 4, 12, 5 give 9, 9, 12, 12.
template <class T>
Page<T> Page<T>::make(std::vector<T> entries) {
  Page<T> page;
  page.max_end.reserve(entries.size());
  const nat::Nat* m = nullptr;
  for (const T& e : entries) {
    if (!m || !interval::nat_lt(e.end(), *m)) m = &e.end();
    page.max_end.push_back(*m);
  }
  page.entries = std::move(entries);
  return page;
}

// Stepping past a page's last entry only raises pos; the page change happens here on the next
// call, and the loop also passes over pages without entries. At the end page is null and
// page_index equals page_count(), so further calls return none again.
template <class T>
Result<std::optional<T>> RunCur<T>::peek(PageSource<T>& source) {
  if (!page) {
    if (page_index >= run->page_count()) return std::nullopt;
    ORV_ASSIGN(page, source.load_page(detail::ref_of(*run, page_index, group)));
    pos = 0;
  }
  while (pos >= page->entries.size()) {
    page.reset();
    ++page_index;
    if (page_index >= run->page_count()) return std::nullopt;
    ORV_ASSIGN(page, source.load_page(detail::ref_of(*run, page_index, group)));
    pos = 0;
  }
  return std::optional<T>(page->entries[pos]);
}

template <class T>
Result<std::optional<T>> ByStart<T>::next(PageSource<T>& source) {
  // Min-heap on (start, block id, cursor): `after(a, b)` puts a below b.
  auto after = [](const HeapItem& a, const HeapItem& b) {
    auto c = nat::Nat::cmp(a.start, b.start);
    if (c != 0) return c > 0;
    if (a.block_id != b.block_id) return a.block_id > b.block_id;
    return a.cursor > b.cursor;
  };
  if (!started_) {
    // The first call reads the first page of each non-empty run; making the iterator reads
    // nothing. From then on the heap holds at most one item per cursor, the key of its current
    // entry.
    for (size_t j = 0; j < cursors_.size(); ++j) {
      ORV_ASSIGN(std::optional<T> e, cursors_[j].peek(source));
      if (!e) continue;
      heap_.push_back(HeapItem{e->start(), e->block_id, j});
      std::push_heap(heap_.begin(), heap_.end(), after);
    }
    started_ = true;
  }
  if (mem_.empty() && heap_.empty()) return std::nullopt;

  if (!mem_.empty()) {
    const T& m = mem_.back();
    bool take = heap_.empty();
    if (!take) {
      const HeapItem& top = heap_.front();
      auto c = nat::Nat::cmp(m.start(), top.start);
      // At an equal (start, block id) the run entry comes first.
      take = c < 0 || (c == 0 && m.block_id < top.block_id);
    }
    if (take) {
      std::optional<T> out(std::move(mem_.back()));
      mem_.pop_back();
      return out;
    }
  }

  std::pop_heap(heap_.begin(), heap_.end(), after);
  size_t j = heap_.back().cursor;
  heap_.pop_back();
  RunCur<T>& cur = cursors_[j];
  // The cursor still stands on the entry whose key was in the heap, so this peek loads nothing.
  // The peek after the step may load the run's next page, and its error is returned in place of e.
  ORV_ASSIGN(std::optional<T> e, cur.peek(source));
  cur.pos += 1;
  ORV_ASSIGN(std::optional<T> following, cur.peek(source));
  if (following) {
    heap_.push_back(HeapItem{following->start(), following->block_id, j});
    std::push_heap(heap_.begin(), heap_.end(), after);
  }
  return e;
}

template <class T>
void SegIndex<T>::push(T entry) {
  // The id is the position the entry is about to take in entries_, so it is read before push_back,
  // and the entry's bounds before the move.
  index_.insert(entry.start(), entry.end(), entries_.size());
  entries_.push_back(std::move(entry));
}

template <class T>
void SegIndex<T>::add_run(RunPtr run) {
  run_total_ += run->total;
  runs_.push_back(std::move(run));
}

template <class T>
void SegIndex<T>::set_runs(std::vector<RunPtr> runs) {
  uint64_t total = 0;
  for (const RunPtr& r : runs) total += r->total;
  run_total_ = total;
  runs_ = std::move(runs);
}

template <class T>
void SegIndex<T>::clear_entries() {
  // Released, not just cleared: the tail may have been large before a flush.
  std::vector<T>().swap(entries_);
  index_ = interval::IntervalIndex();
}

template <class T>
Result<std::optional<T>> SegIndex<T>::stab_newest(PageSource<T>& source, const nat::Nat& u) const {
  // The tail is searched first because it costs no page load, and its best block id then lets the
  // scan skip pages. Both comparisons are strict: a best of 41 skips a page whose max_block is 41,
  // and on equal ids the entry found first stays.
  std::optional<T> best;
  if (const T* m = interval::stab_newest<T>(index_, std::span<const T>(entries_), u, detail::block_of<T>)) best = *m;
  ORV_TRY(detail::scan_runs<T>(
      runs_, source, u, u, [&](uint64_t max_block) { return !best || best->block_id < max_block; },
      [&](const T& e) -> Result<bool> {
        if (!best || e.block_id > best->block_id) best = e;
        return false;
      }));
  return best;
}

// Appends to out without clearing it: first the tail's hits, then those of the runs. On an error
// the hits found so far stay in out.
template <class T>
Result<void> SegIndex<T>::stab(PageSource<T>& source, const nat::Nat& u, std::vector<T>& out) const {
  index_.stab_each(u, [&](uint64_t id) {
    if (id < entries_.size()) out.push_back(entries_[id]);
  });
  if (runs_.empty()) return {};
  ORV_TRY(runs_overlapping(runs_, source, u, u, [&](const T& e) {
    out.push_back(e);
    return false;
  }));
  return {};
}

template <class T>
Result<void> SegIndex<T>::visit_containing(PageSource<T>& source, const nat::Nat& u, uint64_t min_block,
                                           const Visitor& visitor) const {
  ORV_TRY(
      interval::visit_containing<T>(index_, std::span<const T>(entries_), u, min_block, detail::block_of<T>, visitor));
  ORV_TRY(detail::scan_runs<T>(
      runs_, source, u, u, [&](uint64_t max_block) { return max_block > min_block; },
      [&](const T& e) -> Result<bool> {
        if (e.block_id > min_block) ORV_TRY(visitor(e));
        return false;
      }));
  return {};
}

template <class T>
Result<bool> SegIndex<T>::runs_overlapping(const std::vector<RunPtr>& runs, PageSource<T>& source, const nat::Nat& lo,
                                           const nat::Nat& hi, const StopVisitor& visitor) {
  return detail::scan_runs<T>(
      runs, source, lo, hi, [](uint64_t) { return true; }, [&](const T& e) -> Result<bool> { return visitor(e); });
}

template <class T>
Result<bool> SegIndex<T>::any_overlap(PageSource<T>& source, const nat::Nat& lo, const nat::Nat& hi) const {
  if (index_.any_overlap(lo, hi)) return true;
  if (runs_.empty()) return false;
  return runs_overlapping(runs_, source, lo, hi, [](const T&) { return true; });
}

template <class T>
Result<std::optional<T>> SegIndex<T>::first_start_after(PageSource<T>& source, const nat::Nat& u) const {
  std::optional<T> best;
  if (std::optional<interval::Pos> p = index_.first_after(u)) {
    uint64_t id = index_.blocks()[p->block].ids[p->index];
    if (id < entries_.size()) best = entries_[id];
  }
  PageGroup group;
  for (const RunPtr& run : runs_) {
    const size_t count = run->page_count();
    group.n = 0;  // another run's
    size_t p = detail::pages_le(*run, u, group);
    std::optional<T> cand;
    if (p > 0) {
      // The last page starting at or before u may still hold later starts. If it does not, the
      // answer is the front of page p, which pages_le has not decoded, so ref_of decodes its
      // group.
      ORV_ASSIGN(PagePtr<T> page, source.load_page(detail::ref_of(*run, p - 1, group)));
      size_t i = detail::entries_le(*page, u);
      if (i < page->entries.size()) {
        cand = page->entries[i];
      } else if (p < count) {
        ORV_ASSIGN(PagePtr<T> next, source.load_page(detail::ref_of(*run, p, group)));
        if (!next->entries.empty()) cand = next->entries.front();
      }
    } else if (count > 0) {
      ORV_ASSIGN(PagePtr<T> first, source.load_page(detail::ref_of(*run, 0, group)));
      if (!first->entries.empty()) cand = first->entries.front();
    }
    if (!cand) continue;
    // At an equal start the smaller block id wins here.
    if (!best) {
      best = std::move(cand);
    } else {
      auto c = nat::Nat::cmp(cand->start(), best->start());
      if (c < 0 || (c == 0 && cand->block_id < best->block_id)) best = std::move(cand);
    }
  }
  return best;
}

template <class T>
Result<std::optional<nat::Nat>> SegIndex<T>::first_covered_from(PageSource<T>& source, const nat::Nat& u) const {
  std::optional<nat::Nat> mem = index_.first_covered_from(u);
  if (mem && *mem == u) return std::optional<nat::Nat>(u);
  if (index_.any_overlap(u, u)) return std::optional<nat::Nat>(u);
  if (!runs_.empty()) {
    ORV_ASSIGN(bool hit, runs_overlapping(runs_, source, u, u, [](const T&) { return true; }));
    if (hit) return std::optional<nat::Nat>(u);
  }
  // Nothing covers u here, so the next covered point must be the start of an entry: with 10 to 14
  // and 20 to 21, u = 15 gives 20.
  ORV_ASSIGN(std::optional<T> next, first_start_after(source, u));
  if (!next) return std::optional<nat::Nat>();
  return std::optional<nat::Nat>(next->start());
}

template <class T>
ByStart<T> SegIndex<T>::iter_by_start() const {
  ByStart<T> it;
  // The tail is copied and the cursors share ownership of the runs, so later changes to the index
  // do not reach the iterator. The reversal lets next() take the smallest entry with pop_back.
  it.mem_ = interval::iter_by_start<T>(index_, std::span<const T>(entries_));
  std::reverse(it.mem_.begin(), it.mem_.end());
  it.cursors_.reserve(runs_.size());
  for (const RunPtr& run : runs_) {
    RunCur<T> cur;
    cur.run = run;
    it.cursors_.push_back(std::move(cur));
  }
  return it;
}

template <class T>
Result<std::vector<T>> SegIndex<T>::collect_by_start(PageSource<T>& source) const {
  std::vector<T> out;
  out.reserve(std::min<uint64_t>(run_total_ + entries_.size(), detail::kCollectReserveMax));
  ByStart<T> it = iter_by_start();
  for (;;) {
    ORV_ASSIGN(std::optional<T> e, it.next(source));
    if (!e) break;
    out.push_back(std::move(*e));
  }
  return out;
}

template <class T>
Result<std::vector<T>> SegIndex<T>::collect_block_order(PageSource<T>& source) const {
  // Without runs the tail is returned as it stands, in registration order. With runs the sort is
  // stable, so entries of equal block id stay in ascending start.
  if (runs_.empty()) return entries_;
  ORV_ASSIGN(std::vector<T> out, collect_by_start(source));
  std::stable_sort(out.begin(), out.end(), [](const T& a, const T& b) { return a.block_id < b.block_id; });
  return out;
}

}  // namespace orvdb::db::segindex
