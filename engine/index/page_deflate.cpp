#include "engine/index/page_deflate.h"

#include <pthread.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

#include "engine/index/secindex_page.h"
#include "engine/storage/zlib_codec.h"

namespace orvdb::db::secindex {

PageDeflater::PageDeflater(unsigned helpers, int level) : want_(helpers), level_(level) {}

PageDeflater::~PageDeflater() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned PageDeflater::default_helpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : std::min(3u, cores - 1);
}

bool PageDeflater::deflate(Page& page) const noexcept {
  try {
    page.body.reserve(page.head.size() + page.entries.size());
    page.body.assign(page.head.begin(), page.head.end());
    page.body.insert(page.body.end(), page.entries.begin(), page.entries.end());
    page.head.clear();
    page.entries.clear();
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
  threads_.reserve(want_);
  for (unsigned i = 0; i < want_; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
      pthread_setname_np(threads_.back().native_handle(), kDeflateThreadName);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller compresses what none takes
    }
  }
}

void PageDeflater::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    work_cv_.wait(lk, [this] { return stop_ || claimed_ < q_.size(); });
    if (stop_) return;
    deflate_next(lk);
    done_cv_.notify_one();
  }
}

void PageDeflater::deflate_next(std::unique_lock<std::mutex>& lk) {
  Slot& s = q_[claimed_++];
  s.st = St::Working;
  lk.unlock();
  const bool ok = deflate(s.page);
  lk.lock();
  s.st = ok ? St::Done : St::Failed;
}

void PageDeflater::put(Page page) {
  if (!started_ && want_ > 0) start();
  {
    std::lock_guard lk(mu_);
    const size_t n = page.entries.size();
    bytes_ += n;
    q_.push_back(Slot{std::move(page), St::Waiting, n});
  }
  work_cv_.notify_one();
}

bool PageDeflater::empty() const {
  std::lock_guard lk(mu_);
  return q_.empty();
}

bool PageDeflater::full() const {
  std::lock_guard lk(mu_);
  return bytes_ >= kDeflateMaxBytes || q_.size() >= kDeflateMaxPages;
}

bool PageDeflater::front_done() const {
  std::lock_guard lk(mu_);
  return !q_.empty() && (q_.front().st == St::Done || q_.front().st == St::Failed);
}

Result<PageDeflater::Page> PageDeflater::take() {
  std::unique_lock lk(mu_);
  Slot& s = q_.front();
  // Rather than wait, the caller compresses pages no helper has taken yet,
  // the oldest first.
  while (s.st != St::Done && s.st != St::Failed) {
    if (claimed_ == q_.size()) {
      done_cv_.wait(lk, [&s] { return s.st == St::Done || s.st == St::Failed; });
      break;
    }
    deflate_next(lk);
  }
  const bool failed = s.st == St::Failed;
  Page page = std::move(s.page);
  bytes_ -= s.bytes;
  q_.pop_front();
  --claimed_;
  lk.unlock();
  if (failed) return fail(error::Error::memory("index build: out of memory compressing a page"));
  return page;
}

}  // namespace orvdb::db::secindex
