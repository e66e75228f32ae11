/*
 * Joins each page's parts into a body and compresses it with zlib, handing results back in queue
 * order. put() adds a waiting slot to one of two lines; helpers in work(), or the caller in
 * take(), claim the oldest, compress it with the mutex released and mark it done or failed, and
 * take() removes the front slot. mu_ guards the lines, seq_ and stop_, while started_ is read
 * without it, so put() must be called from one thread.
 */
#include "engine/index/page_deflate.h"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/index/helper_threads.h"
#include "engine/index/secindex_page.h"
#include "engine/storage/zlib_codec.h"

namespace orvdb::db::secindex {

PageDeflater::PageDeflater(unsigned helpers, int level) : want_(helpers), level_(level) {}

// stop_ is set under the mutex, so a helper about to wait cannot miss it. A page being compressed
// is finished first.
PageDeflater::~PageDeflater() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned PageDeflater::default_helpers() {
  // hardware_concurrency() may return 0 when unknown, which gives no helpers; 2 cores give 1 and 8
  // give 3.
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(3u, cores - 1);
}

bool PageDeflater::deflate(Page& page) const noexcept {
  try {
    if (page.head.empty()) {
      page.body = std::move(page.entries);
      page.entries.clear();
    } else {
      page.body.reserve(page.head.size() + page.entries.size());
      page.body.assign(page.head.begin(), page.head.end());
      page.body.insert(page.body.end(), page.entries.begin(), page.entries.end());
      page.head.clear();
      page.entries.clear();
    }
    page.z = zlib::compress(page.body, level_);
    if (page.decode) {
      Result<SecPage> parsed = parse_body(0, std::move(page.body));
      if (parsed) {
        page.body = std::move(parsed->body);
        page.offsets = std::move(parsed->offsets);
        page.chunks = std::move(parsed->chunks);
        page.decoded = true;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void PageDeflater::start() {
  started_ = true;
  index::start_helpers(threads_, want_, kDeflateThreadName, [this] { work(); });
}

PageDeflater::Queue PageDeflater::oldest_open() const noexcept {
  const Line& pages = lines_[kPages];
  const Line& payloads = lines_[kPayloads];
  if (!pages.open()) return kPayloads;
  if (!payloads.open()) return kPages;
  return pages.q[pages.claimed].seq < payloads.q[payloads.claimed].seq ? kPages : kPayloads;
}

void PageDeflater::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [this] { return stop_ || lines_[kPages].open() || lines_[kPayloads].open(); });
    if (stop_) return;
    deflate_next(oldest_open(), lk);
    done_cv_.notify_all();
  }
}

void PageDeflater::deflate_next(Queue q, std::unique_lock<std::mutex>& lk) {
  // Claiming under the lock gives the page to one thread. The reference outlasts the unlocked
  // stretch because take() pops a slot only once it is done or failed.
  Slot& s = lines_[q].q[lines_[q].claimed++];
  s.st = St::Working;
  lk.unlock();
  const bool ok = deflate(s.page);
  lk.lock();
  s.st = ok ? St::Done : St::Failed;
}

void PageDeflater::put(Page page, Queue q) {
  if (!started_ && want_ > 0) start();
  {
    std::lock_guard lk(mu_);
    // Measured before the move and kept in the slot, because deflate() empties entries and take()
    // must subtract the same number.
    const size_t n = page.entries.size();
    Line& line = lines_[q];
    line.bytes += n;
    line.q.push_back(Slot{std::move(page), St::Waiting, n, seq_++});
  }
  work_cv_.notify_one();
}

bool PageDeflater::empty(Queue q) const {
  std::lock_guard lk(mu_);
  return lines_[q].q.empty();
}

bool PageDeflater::full(Queue q) const {
  std::lock_guard lk(mu_);
  return lines_[q].bytes >= kDeflateMaxBytes || lines_[q].q.size() >= kDeflateMaxPages;
}

bool PageDeflater::front_done(Queue q) const {
  std::lock_guard lk(mu_);
  const std::deque<Slot>& slots = lines_[q].q;
  return !slots.empty() && (slots.front().st == St::Done || slots.front().st == St::Failed);
}

Result<PageDeflater::Page> PageDeflater::take(Queue q) {
  std::unique_lock lk(mu_);
  Line& line = lines_[q];
  Slot& s = line.q.front();
  // Rather than wait, the caller compresses pages no helper has taken yet,
  // the oldest first.
  while (s.st != St::Done && s.st != St::Failed) {
    if (!line.open()) {
      done_cv_.wait(lk, [&s] { return s.st == St::Done || s.st == St::Failed; });
      break;
    }
    deflate_next(q, lk);
  }
  const bool failed = s.st == St::Failed;
  Page page = std::move(s.page);
  line.bytes -= s.bytes;
  line.q.pop_front();
  // The popped slot was a claimed one; with 3 claimed before, 2 remain.
  --line.claimed;
  lk.unlock();
  if (failed) return fail(error::Error::memory("index build: out of memory compressing a page"));
  return page;
}

}  // namespace orvdb::db::secindex
