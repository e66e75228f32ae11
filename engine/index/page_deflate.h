// Compressing the leaf pages of a tree writer on a few helper threads: page
// bodies go in, their zlib streams come back strictly in the order they
// went in, so that the caller appends them as blocks in that order. The
// helpers only compress bytes; everything done with a stream (block
// appends, the caches, the meter) stays on the calling thread.
//
// Two queues share the helpers: leaf pages and the large payloads bound for
// chunks. Each keeps its own order; the helpers take the oldest work of
// either.
//
// Helpers start with the first page. When the caller waits for a page no
// helper has taken yet it compresses it itself, so a busy machine is never
// slower than compressing everything on the calling thread. The destructor
// stops and joins the helpers and drops the pages left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/value/error.h"

namespace orvdb::db::secindex {

// Bodies queued at most (bytes, pages) before the caller must take some.
inline constexpr size_t kDeflateMaxBytes = 4u << 20;
inline constexpr size_t kDeflateMaxPages = 512;
// The helpers' thread name.
inline constexpr char kDeflateThreadName[] = "orvdb-page-zlib";

class PageDeflater {
 public:
  // A page goes in as its body's two parts (`head` then `entries`), which
  // the helper joins into `body`: the body's memory is taken on the
  // helper's side, and the parts come back emptied for the caller to reuse.
  struct Page {
    std::vector<uint8_t> first_key;
    std::vector<uint8_t> head;
    std::vector<uint8_t> entries;
    std::vector<uint8_t> body;
    std::vector<uint8_t> z;  // the stream of `body`
    // Asked for with `decode`: where the body's entries start and its chunk
    // table, as `parse_body` finds them (`decoded` when it did).
    bool decode = false;
    bool decoded = false;
    std::vector<uint32_t> offsets;
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
  };

  // `helpers` threads at most (none: the caller compresses every page).
  explicit PageDeflater(unsigned helpers, int level);
  ~PageDeflater();
  PageDeflater(const PageDeflater&) = delete;
  PageDeflater& operator=(const PageDeflater&) = delete;

  // Helpers worth starting here: up to 3 beside the calling thread, none on
  // a single core.
  static unsigned default_helpers();

  // The queues: leaf pages, and payloads (`entries` only, never decoded).
  enum Queue : uint8_t { kPages = 0, kPayloads = 1 };

  // Queues a page (its `body` and `z` are made here).
  void put(Page page, Queue q = kPages);
  bool empty(Queue q = kPages) const;
  // Whether the queue holds its bound or more.
  bool full(Queue q = kPages) const;
  // Whether the queue's oldest page is compressed already.
  bool front_done(Queue q = kPages) const;
  // The queue's oldest page with its stream; waits for it or compresses it
  // here. Memory "index build: out of memory compressing a page" when its
  // compression found no memory. Not on an empty queue.
  Result<Page> take(Queue q = kPages);

 private:
  enum class St : uint8_t { Waiting, Working, Done, Failed };
  struct Slot {
    Page page;
    St st = St::Waiting;
    size_t bytes = 0;
    uint64_t seq = 0;  // order of arrival over both queues
  };
  struct Line {
    std::deque<Slot> q;  // references stay valid while pages are added
    size_t claimed = 0;  // the first `claimed` slots are taken by someone
    size_t bytes = 0;    // entry bytes queued
    bool open() const noexcept { return claimed < q.size(); }
  };
  void start();
  void work();
  // The queue whose oldest unclaimed page came first; one must have one.
  Queue oldest_open() const noexcept;
  // Claims the first unclaimed page of `q` and compresses it with `lk`
  // released.
  void deflate_next(Queue q, std::unique_lock<std::mutex>& lk);
  bool deflate(Page& page) const noexcept;

  const unsigned want_;
  const int level_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a page to take, or stop
  std::condition_variable done_cv_;  // a page finished
  Line lines_[2];
  uint64_t seq_ = 0;
  bool stop_ = false;
  bool started_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvdb::db::secindex
