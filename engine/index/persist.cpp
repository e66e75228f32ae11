/*
 * Writes one secondary index tree from a map held in memory and the sorted runs spilled earlier.
 * persist_secondary() sorts the map, fixes the posting width from the largest u and lets a
 * Persister merge all sources in key order into a tree writer; close_tree() then adds the root. A
 * small key is collected and encoded at once, a long one from the runs is streamed member by
 * member. The reserved document-length key takes its own path through DoclenOut, as a summary
 * followed by segments. Errors during the merge pass through prefer_damage(), which looks for a
 * damaged run behind them.
 */
#include "engine/index/persist.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "engine/index/build_budget.h"
#include "engine/index/ftformat.h"
#include "engine/index/payload_codec.h"
#include "engine/index/posting_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "engine/limiter/job.h"
#include "engine/storage/format.h"

namespace orvdb::db::index {

using idxspill::RunEntry;
using idxspill::SpillReader;
using nat::Nat;
using textindex::DocLength;
using textindex::FtPosting;
using Bytes = std::vector<uint8_t>;
using Pair = std::pair<val::Val, Bucket>;

namespace {

constexpr uint64_t kMaxU32 = 0xffffffffull;

uint64_t member_count(const Bucket& b) noexcept {
  if (const UList* l = b.ulist()) return l->size();
  if (const TermPostings* p = b.term_postings()) return p->size();
  return b.doc_lengths()->size();
}

// The counts come from run records, so a damaged one could be huge; the sum then stops at the
// maximum and does not wrap to a small total.
uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Recognizes the error by its message prefix as well as its kind, so the text of the run reader's
// error must keep that start.
bool is_run_damage(const error::Error& e) {
  return e.kind() == error::Kind::Corruption && e.message().starts_with("temporary index run damaged");
}

// No u, or a largest of 4294967295, gives 4 bytes; 4294967296 gives 8; a number beyond 64 bits
// gives 0, the delta posting.
uint8_t posting_width(const std::optional<Nat>& largest) noexcept {
  if (!largest) return 4;
  const std::optional<uint64_t> small = largest->to_u64();
  if (!small) return 0;
  return *small <= kMaxU32 ? 4 : 8;
}

// Member i of an in-memory u list or document lengths as a run would
// deliver it (term postings are walked in order instead).
RunEntry member_at(const Bucket& b, size_t i) {
  // Big lists hold Nat already, the narrower ones are widened. Must not be given term postings:
  // they would fall through to doc_lengths().
  if (const UList* l = b.ulist()) {
    return std::visit(
        [&](const auto& rep) -> RunEntry {
          if constexpr (std::is_same_v<std::decay_t<decltype(rep)>, UList::Big>)
            return RunEntry(std::in_place_type<Nat>, rep.items[i]);
          else
            return RunEntry(std::in_place_type<Nat>, Nat(uint64_t{rep.items[i]}));
        },
        l->rep);
  }
  return RunEntry(std::in_place_type<DocLength>, (*b.doc_lengths())[i]);
}

// A copy of an in-memory bucket for merging; u-list storage may be refused.
Result<Bucket> copy_bucket(const Bucket& b) {
  // merge_buckets() consumes its input, but the bucket in memory still belongs to the caller's
  // map.
  try {
    return Bucket(b);
  } catch (const std::bad_alloc&) {
    return fail(error::Kind::Memory, "index build: " + alloc_failure_text(member_count(b), sizeof(uint64_t)));
  }
}


// Orders the heap as a min-heap on (key, source).
struct HeadAfter {
  // The standard heap keeps the greatest element in front, so the comparison is turned round. Of
  // equal keys memory, source 0, comes out first, then run r as source r + 1.
  bool operator()(const MergeHead& a, const MergeHead& b) const noexcept {
    const auto c = secindex::cmp_keys(a.key, b.key);
    return c != 0 ? c > 0 : a.source > b.source;
  }
};

// One call's merge: readers, heap, writer and meter.
class Persister {
 public:
  Persister(Db& db, uint64_t index_id, uint8_t lane, uint8_t width, limiter::Limiter* limiter)
      : db_(db),
        writer_(index_id, lane),
        meter_(limiter::job::RIGID, limiter::job::JobPath::IndexBuild, limiter, limiter::job::kStepBytes),
        width_(width) {
    // A new tree is read right after it is built: its pages stay decoded.
    writer_.keep_pages([&db](uint64_t offset, secindex::SecPage page) {
      sec_page_store(db, offset, std::make_shared<const secindex::SecPage>(std::move(page)));
    });
  }

  // Both are filled by persist_secondary() before the merge. order points into the map, which must
  // stay unchanged until the merge is over.
  std::vector<const Pair*> order;
  std::vector<SpillReader> readers;

  Result<void> merge(std::span<const uint8_t> doclen_key);
  // Memory alone, gathered as Int keys: the sorted pairs key by key.
  Result<void> merge_ints(const IntPairs& ints);
  Result<ClosedTree> close(uint64_t source, uint8_t lane) { return close_tree(db_, std::move(writer_), source, lane); }
  PersistOutcome outcome;

 private:
  void push(MergeHead h) {
    heap_.push_back(std::move(h));
    std::push_heap(heap_.begin(), heap_.end(), HeadAfter{});
  }
  MergeHead pop() {
    std::pop_heap(heap_.begin(), heap_.end(), HeadAfter{});
    MergeHead h = std::move(heap_.back());
    heap_.pop_back();
    return h;
  }
  // Needs cursor_ at an existing entry. The heap holds one memory head at most, as the next is
  // pushed after the former was popped.
  Result<void> push_memory_head() {
    MergeHead h;
    ORV_TRY(secindex::encode_key(order[cursor_]->first, h.key));
    push(std::move(h));
    return {};
  }
  // A run without a head left pushes nothing, so the heap runs empty once all sources are used up.
  void push_reader_head(size_t r) {
    if (const auto& head = readers[r].head()) push(MergeHead{head->key, r + 1});
  }
  Result<uint64_t> write_collected(std::span<const uint8_t> key, bool reserved, const Bucket& bucket,
                                   bool& as_doclens);
  // One written key: the reserved key gives the document count, any other
  // adds its u references.
  void tally(uint64_t count, bool as_doclens) {
    ++outcome.distinct_values;
    if (as_doclens)
      outcome.documents = count;
    else
      outcome.u_references += count;
  }
  Result<void> stream_key(std::span<const uint8_t> key, Bucket::Kind kind, const std::vector<size_t>& rs,
                          const Bucket* mem, uint64_t total);

  Db& db_;
  secindex::SecWriter writer_;
  limiter::job::Meter meter_;
  uint8_t width_;
  std::vector<MergeHead> heap_;
  size_t cursor_ = 0;
};

// Without runs the sorted entries are written directly. Otherwise the heap holds the next key of
// each source; all heads with the smallest key form a group, the group's members are streamed or
// collected into one entry, and the sources used put their next key back.
Result<void> Persister::merge(std::span<const uint8_t> doclen_key) {
  if (readers.empty()) {
    // Memory alone: its keys in order, each encoded into one buffer. Key
    // order visits the entries all over the map, so the entries a few steps
    // ahead, then their u lists, are fetched early.
    constexpr size_t kAhead = 16;
    std::vector<uint8_t> key;
    for (size_t i = 0; i < order.size(); ++i) {
      if (i + kAhead < order.size()) {
        __builtin_prefetch(order[i + kAhead]);
        __builtin_prefetch(reinterpret_cast<const char*>(order[i + kAhead]) + 64);
      }
      if (i + kAhead / 2 < order.size())
        if (const UList* l = order[i + kAhead / 2]->second.ulist())
          if (const auto* l32 = std::get_if<UList::U32>(&l->rep)) __builtin_prefetch(l32->items.data());
      const Pair* e = order[i];
      key.clear();
      ORV_TRY(secindex::encode_key(e->first, key));
      bool as_doclens = false;
      ORV_ASSIGN(const uint64_t count, write_collected(key, std::ranges::equal(key, doclen_key), e->second, as_doclens));
      tally(count, as_doclens);
    }
    return {};
  }
  if (!order.empty()) ORV_TRY(push_memory_head());
  for (size_t r = 0; r < readers.size(); ++r) push_reader_head(r);

  std::vector<size_t> rs;
  while (!heap_.empty()) {
    // The key group: every head equal to the smallest, in source order; its
    // bytes are those of the first.
    const MergeHead first = pop();
    rs.clear();
    bool from_memory = first.source == 0;
    if (!from_memory) rs.push_back(first.source - 1);
    // Comparing with the front is enough, since equal keys leave the heap one after another by
    // source; rs therefore ends up ascending.
    while (!heap_.empty() && secindex::cmp_keys(heap_.front().key, first.key) == 0) {
      const MergeHead h = pop();
      if (h.source == 0)
        from_memory = true;
      else
        rs.push_back(h.source - 1);
    }
    const Bucket* mem = nullptr;
    if (from_memory) {
      mem = &order[cursor_]->second;
      if (++cursor_ < order.size()) ORV_TRY(push_memory_head());
    }
    const std::span<const uint8_t> key = first.key;
    const bool reserved = std::ranges::equal(key, doclen_key);

    uint64_t count = 0;
    bool as_doclens = false;
    if (rs.empty()) {
      ORV_ASSIGN(count, write_collected(key, reserved, *mem, as_doclens));
    } else {
      const Bucket::Kind kind = readers[rs.front()].head()->kind;
      uint64_t total = mem ? member_count(*mem) : 0;
      for (size_t r : rs) {
        const auto& head = readers[r].head();
        if (head->kind != kind) return fail(error::Kind::Value, "index build: one key with different posting kinds");
        total = sat_add(total, head->left);
      }
      if (mem && mem->kind() != kind)
        return fail(error::Kind::Value, "index build: one key with different posting kinds");
      // Streaming needs a form that can be written as members arrive: fixed-width u, term
      // postings, or document lengths under the reserved key. Big u are collected at any size,
      // because their codec is made by encode_bucket().
      const bool streamed =
          total >= kStreamThreshold && ((kind == Bucket::Kind::UList && (width_ == 4 || width_ == 8)) ||
                                        kind == Bucket::Kind::TermPostings ||
                                        (kind == Bucket::Kind::DocLengths && reserved));
      if (streamed) {
        ORV_TRY(stream_key(key, kind, rs, mem, total));
        count = total;
        as_doclens = kind == Bucket::Kind::DocLengths;
      } else {
        std::vector<Bucket> buckets;
        buckets.reserve(rs.size() + 1);
        // take_bucket() uses up the current record, and advance() then moves to the next key,
        // whose head joins the heap.
        for (size_t r : rs) {
          ORV_ASSIGN(Bucket b, readers[r].take_bucket());
          buckets.push_back(std::move(b));
          ORV_TRY(readers[r].advance());
          push_reader_head(r);
        }
        if (mem) {
          // In-memory members come last among equals.
          ORV_ASSIGN(Bucket copy, copy_bucket(*mem));
          buckets.push_back(std::move(copy));
        }
        ORV_ASSIGN(Bucket merged, idxspill::merge_buckets(std::move(buckets)));
        ORV_ASSIGN(count, write_collected(key, reserved, merged, as_doclens));
      }
    }

    tally(count, as_doclens);
  }
  return {};
}

Result<void> Persister::merge_ints(const IntPairs& ints) {
  // At width 4 or 8 the payload is the members at that width, written
  // here into one reused buffer; a big width goes through the bucket.
  std::vector<uint8_t> payload;
  Bucket members{UList{}};
  // Relies on the pairs being sorted, so that each key is one stretch from..to-1 with ascending u.
  return ints.each_key([&](std::span<const uint8_t> key, size_t from, size_t to) -> Result<void> {
    if (width_ == 4 || width_ == 8) {
      payload.clear();
      for (size_t k = from; k < to; ++k) {
        const uint64_t u = ints.pairs[k].u;
        // Without this 4294967296 would lose its upper bytes and be stored as 0.
        if (width_ == 4 && u > kMaxU32) return fail(error::Kind::Value, "posting u exceeds the posting width");
        // Least significant byte first: u 258 at width 4 becomes 02 01 00 00.
        for (unsigned b = 0; b < width_; ++b) payload.push_back(static_cast<uint8_t>(u >> (8 * b)));
      }
      ORV_TRY(meter_.grow(payload.size()));
      ORV_TRY(writer_.add(db_, key, to - from, width_ == 4 ? kCodecU32 : kCodecU64, payload));
      tally(to - from, false);
    } else {
      ORV_TRY(ints.list_of(from, to, *members.ulist()));
      bool as_doclens = false;
      // An Int key cannot be the reserved one, which is a string, hence false.
      ORV_ASSIGN(const uint64_t count, write_collected(key, false, members, as_doclens));
      tally(count, as_doclens);
    }
    return {};
  });
}

// Writes one fully collected key and returns its member count. as_doclens is set on the first path
// alone and otherwise left as it was, so the caller starts it at false. A reserved key holding
// some other kind is written as an ordinary entry.
Result<uint64_t> Persister::write_collected(std::span<const uint8_t> key, bool reserved, const Bucket& bucket,
                                            bool& as_doclens) {
  if (reserved && bucket.kind() == Bucket::Kind::DocLengths) {
    DoclenOut out;
    for (const DocLength& d : *bucket.doc_lengths()) ORV_TRY(out.push(d));
    ORV_TRY(out.write(db_, writer_, key));
    as_doclens = true;
    return out.documents();
  }
  ORV_ASSIGN(EncodedBucket enc, encode_bucket(bucket, width_));
  ORV_TRY(meter_.grow(enc.payload.size()));
  const uint64_t count = member_count(bucket);
  ORV_TRY(writer_.add(db_, key, count, enc.codec, enc.payload));
  return count;
}

// Merges a long key without holding its buckets. The runs are sources 0 to rs.size()-1 and memory,
// if it has the key, is the last, the same order in which collecting lists them.
Result<void> Persister::stream_key(std::span<const uint8_t> key, Bucket::Kind kind, const std::vector<size_t>& rs,
                                   const Bucket* mem, uint64_t total) {
  const size_t sources = rs.size() + (mem ? 1 : 0);
  const uint64_t mem_count = mem ? member_count(*mem) : 0;
  uint64_t mem_pos = 0;
  std::optional<TermPostings::const_iterator> mem_doc;
  if (mem && mem->term_postings()) mem_doc = mem->term_postings()->begin();
  auto next = [&](size_t i) -> Result<std::optional<RunEntry>> {
    if (i < rs.size()) return readers[rs[i]].next_entry();
    if (mem_pos == mem_count) return std::optional<RunEntry>{};
    if (mem_doc) {
      ++mem_pos;
      std::optional<RunEntry> e(**mem_doc);
      ++*mem_doc;
      return e;
    }
    return std::optional<RunEntry>(member_at(*mem, static_cast<size_t>(mem_pos++)));
  };
  auto merge_key = [](const RunEntry& e) -> const Nat& { return idxspill::merge_key(e); };

  switch (kind) {
    case Bucket::Kind::UList: {
      // Every member takes at least one byte of its run, so a damaged count
      // claims no more room than the runs can fill; honest runs get exactly
      // total x width.
      uint64_t room = mem_count;
      // A head that claims 1000000 members with 500 bytes left in its run counts as 500.
      for (size_t r : rs) room = sat_add(room, std::min(readers[r].head()->left, readers[r].bytes_left()));
      room = std::min(room, total);
      const uint64_t width = width_;
      ListVec<uint8_t> payload;
      try {
        // Division keeps the test itself from overflowing; room * width is computed only after it
        // passed.
        if (room > std::numeric_limits<size_t>::max() / width) throw std::length_error("posting payload");
        payload.reserve(static_cast<size_t>(room * width));
      } catch (const std::bad_alloc&) {
        return fail(error::Kind::Memory, "index build: " + alloc_failure_text(static_cast<size_t>(room), width));
      } catch (const std::length_error&) {
        return fail(error::Kind::Memory, "index build: " + alloc_failure_text(SIZE_MAX, width));
      }
      auto sink = [&](RunEntry&& e) -> Result<void> {
        const std::optional<uint64_t> u = std::get<Nat>(e).to_u64();
        if (!u || (width == 4 && *u > kMaxU32)) return fail(error::Kind::Value, "posting u exceeds the posting width");
        try {
          for (uint64_t b = 0; b < width; ++b) payload.push_back(static_cast<uint8_t>(*u >> (8 * b)));
        } catch (const std::bad_alloc&) {
          return fail(error::Kind::Memory, "index build: " + alloc_failure_text(payload.size() + 1, 1));
        }
        return {};
      };
      ORV_TRY(stream_merge(sources, next, merge_key, sink));
      ORV_TRY(writer_.add(db_, key, total, width == 4 ? kCodecU32 : kCodecU64,
                          std::span<const uint8_t>(payload.data(), payload.size())));
      break;
    }
    case Bucket::Kind::TermPostings: {
      textindex::FtPostingEncoder enc(total);
      auto sink = [&](RunEntry&& e) -> Result<void> {
        const FtPosting& p = std::get<FtPosting>(e);
        return enc.push(p.u, p.positions);
      };
      ORV_TRY(stream_merge(sources, next, merge_key, sink));
      const Bytes payload = std::move(enc).finish();
      ORV_TRY(writer_.add(db_, key, total, kCodecFtPosting, payload));
      break;
    }
    case Bucket::Kind::DocLengths: {
      DoclenOut out;
      auto sink = [&](RunEntry&& e) -> Result<void> { return out.push(std::get<DocLength>(std::move(e))); };
      ORV_TRY(stream_merge(sources, next, merge_key, sink));
      ORV_TRY(out.write(db_, writer_, key));
      break;
    }
  }
  for (size_t r : rs) {
    // A count left over means the written entry does not hold total members, so the build fails.
    // Only after this check may the run move to its next key.
    if (readers[r].head()->left != 0)
      return fail(error::Kind::Value, "index build: run record not read completely");
    ORV_TRY(readers[r].advance());
    push_reader_head(r);
  }
  return {};
}

// Damage of a run comes first: an error met before a run's check was
// reached may only be the consequence of its damaged bytes. Cancellation
// and file errors of the database are returned at once.
error::Error prefer_damage(error::Error e, std::vector<SpillReader>& readers) {
  if (is_run_damage(e) || e.kind() == error::Kind::ResourceLimit || e.kind() == error::Kind::Io) return e;
  // Draining reads each run on to its check. Other errors met on the way are dropped in favour of
  // e.
  for (SpillReader& r : readers) {
    auto drained = r.drain();
    if (!drained && is_run_damage(drained.error())) return std::move(drained).error();
  }
  return e;
}

}  // namespace

Result<void> DoclenOut::push(DocLength d) {
  // Within a segment the encoder refuses a repeat; across a boundary only
  // this check sees it, and readers would find the document twice.
  if (documents_ > 0 && Nat::cmp(d.first, prev_) <= 0)
    return fail(error::Kind::IndexConfig, "FULLTEXT document lengths must have strictly ascending u");
  // prev_ and the segmenter need d before it is moved into open_.
  prev_ = d.first;
  tokens_ += d.second;  // wraps, as the stored totals do
  ++documents_;
  const bool full = segmenter_.push(d.first, d.second);
  open_.push_back(std::move(d));
  if (full) return close();
  return {};
}

// The open rest is closed first, because the summary states the number of segments and is written
// before them. Without any document there is a summary of zeros and no segment.
Result<void> DoclenOut::write(Db& db, secindex::SecWriter& w, std::span<const uint8_t> key,
                              limiter::job::Meter* meter) {
  if (!open_.empty()) ORV_TRY(close());
  const Bytes summary = textindex::encode_doclen_summary(documents_, tokens_, segments_.size());
  if (meter) ORV_TRY(meter->grow(summary.size()));
  ORV_TRY(w.add(db, key, documents_, kCodecFtSummary, summary));
  for (const Segment& s : segments_) {
    if (meter) ORV_TRY(meter->grow(s.payload.size()));
    ORV_TRY(w.add(db, s.key, s.count, kCodecFtSegment, s.payload));
  }
  return {};
}

Result<void> DoclenOut::close() {
  ORV_ASSIGN(Bytes payload, textindex::encode_fulltext_doc_lengths(open_));
  // A segment is keyed by its last u, so open_ must not be empty here; both callers see to that.
  ORV_ASSIGN(Bytes key, secindex::encode_key_vec(val::Val(textindex::doclen_segment_key(open_.back().first))));
  segments_.push_back(Segment{std::move(key), open_.size(), std::move(payload)});
  open_.clear();
  return {};
}

// Lane 0 gets no flag, any other lane the NR one. The header is read back to give the caller the
// offset and id of the new block.
Result<BlockInfo> append_secondary_root(Db& db, uint8_t lane, std::span<const uint8_t> root) {
  ORV_ASSIGN(auto at, db.append_block_limit(format::kSecondaryRoot, {root}, lane ? format::kFlagLaneNR : 0,
                                            std::nullopt));
  return db.read_header_at(at.first);
}

Result<ClosedTree> close_tree(Db& db, secindex::SecWriter&& writer, uint64_t source, uint8_t lane) {
  // Uses the writer up. The pages finish() reports are counted before the root, whose bytes it
  // returned, is appended.
  ORV_ASSIGN(secindex::SecFinish fin, std::move(writer).finish(db, source));
  db.dir.tail_secondary_pages += fin.blocks;
  ORV_ASSIGN(BlockInfo root, append_secondary_root(db, lane, fin.root));
  return ClosedTree{root, std::move(fin)};
}

namespace {

// Entries in key order, equal keys in map order. Keys that are all 64-bit
// Ints (the common VALUE field) sort as plain numbers beside their entries,
// without chasing a pointer per comparison: a stable radix sort, least
// significant byte first, that skips the bytes all keys share.
void sort_by_key(std::vector<const std::pair<val::Val, Bucket>*>& order) {
  using Item = std::pair<uint64_t, const std::pair<val::Val, Bucket>*>;
  // The numbers are the keys with the sign bit flipped: -1 becomes 0x7fffffffffffffff and 0
  // becomes 0x8000000000000000, so -1 sorts first. order stays untouched until the end, and one
  // key that is not an Int sends all of it to the comparison sort.
  std::vector<Item> ints;
  ints.reserve(order.size());
  for (const auto* e : order) {
    const int64_t* i = e->first.if_int();
    if (!i) {
      std::stable_sort(order.begin(), order.end(),
                       [](const auto* a, const auto* b) { return secindex::cmp_vals(a->first, b->first) < 0; });
      return;
    }
    // The sign bit flipped: unsigned order is the signed order.
    ints.emplace_back(static_cast<uint64_t>(*i) ^ (uint64_t{1} << 63), e);
  }
  if (ints.size() > 1) {
    std::vector<Item> other(ints.size());
    // Each pass keeps the order of items with equal bytes, so what the lower bytes settled
    // survives the passes over the higher ones.
    for (unsigned shift = 0; shift < 64; shift += 8) {
      std::array<size_t, 256> at{};
      for (const Item& x : ints) ++at[(x.first >> shift) & 0xff];
      // All items share this byte, so the pass would change nothing; keys 0 to 255 need a single
      // pass.
      if (at[(ints.front().first >> shift) & 0xff] == ints.size()) continue;
      size_t sum = 0;
      // Turns counts into start positions: 3, 0, 2 becomes 0, 3, 3.
      for (size_t& c : at) sum += std::exchange(c, sum);
      for (const Item& x : ints) other[at[(x.first >> shift) & 0xff]++] = x;
      // The newest order is in ints again, however many passes were skipped.
      ints.swap(other);
    }
  }
  for (size_t k = 0; k < ints.size(); ++k) order[k] = ints[k].second;
}

}  // namespace

Result<PersistOutcome> persist_secondary(Db& db, uint64_t index_id, ValueMap& map,
                                         std::span<const idxspill::SpillRun> runs, uint64_t source, uint8_t lane,
                                         const std::optional<nat::Nat>& largest_u, limiter::Limiter* limiter) {
  // Int keys meet the runs' keys in the general merge.
  if (map.int_keys && !runs.empty()) ORV_TRY(map.expand_ints());
  const bool ints = map.int_keys;
  if (ints) map.ints.sort();
  // Unsorted members would make unsorted fixed-width payloads; a sorted
  // map costs one pass here.
  sort_buckets(map.entries);

  // The lists in the runs are not scanned here, so largest_u has to cover them. Too small a value
  // gives a width their u may not fit.
  std::optional<Nat> largest = largest_u;
  auto raise = [&](const Nat& u) {
    if (!largest || Nat::cmp(u, *largest) > 0) largest = u;
  };
  if (map.max_u) raise(*map.max_u);
  if (ints)
    if (std::optional<Nat> top = map.ints.max_u()) raise(*top);
  // last() is the largest only because the buckets were sorted above.
  for (const Pair& p : map.entries)
    if (const UList* l = p.second.ulist())
      if (std::optional<Nat> last = l->last()) raise(*last);

  Persister p(db, index_id, lane, posting_width(largest), limiter);
  p.order.reserve(map.entries.size());
  for (const Pair& e : map.entries) p.order.push_back(&e);
  sort_by_key(p.order);

  const uint64_t limit = build_memory_limit(db.config, state(db).build_memory_limit);
  // A quarter of the limit is shared by the read buffers: 64 MiB and 4 runs give 4 MiB each,
  // before the cap of kChunkMax. Without runs the divisor is 1.
  const uint64_t per_run = (limit / 4) / std::max<uint64_t>(runs.size(), 1);
  const size_t buffer = static_cast<size_t>(std::min<uint64_t>(per_run, idxspill::kChunkMax));
  p.readers.reserve(runs.size());
  for (const idxspill::SpillRun& run : runs) {
    ORV_ASSIGN(SpillReader r, SpillReader::open(run, buffer));
    p.readers.push_back(std::move(r));
  }

  ORV_ASSIGN(const Bytes doclen_key, secindex::encode_key_vec(val::Val(std::string(kDoclenKey))));
  if (auto merged = ints ? p.merge_ints(map.ints) : p.merge(doclen_key); !merged) return fail(prefer_damage(std::move(merged).error(), p.readers));

  ORV_ASSIGN(ClosedTree tree, p.close(source, lane));
  // Parses the new root once, so a tree whose directory cannot be read fails the build and is not
  // reported as done.
  ORV_TRY(parse_secondary_directory(db, tree.root));
  PersistOutcome out = p.outcome;
  out.block_offset = tree.root.offset;
  out.block_id = tree.root.block_id;
  out.payload_bytes = tree.finish.bytes + tree.finish.root.size();
  return out;
}

}  // namespace orvdb::db::index
