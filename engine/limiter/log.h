// The limiter's log writer: JSON-line records travel through a bounded queue
// to the writer thread "orvdb-limiter-log", which appends each as one line to
// the log file and, once the file reaches max_bytes, moves its content into a
// one-entry ZIP archive "<stem>_<stamp>.zip" beside it. Callers never wait
// for the disk: a full queue drops the record. The limiter composes the
// records (limiter.h); this module owns the queue, the file and the archives.
//
// The writer thread belongs to its Logger: `stop` (also run when the last
// copy of a Logger goes) lets it write what is queued, finish a rotation in
// progress and end, and waits for it, so that it never outlives what it uses.
//
// Several processes may share one log file. Each append and each rotation
// happens under an exclusive flock of the log file itself; a writer that
// finds the file it locked rotated away (no longer at the log's name) opens
// the log again, so no line goes into a file that is already archived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/limiter/limiter_config.h"
#include "engine/value/error.h"

namespace orvdb::limiter::log {

using Wall = std::chrono::system_clock::time_point;
using WallFn = std::function<Wall()>;

// A flush acknowledgement: set by the writer once every earlier message is
// processed.
struct Ack {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// One queue item: a line (without its line feed) or, when `flush` is set, a
// flush request.
struct Msg {
  std::string line;
  std::shared_ptr<Ack> flush;
};

struct Channel;

// A sending end; copies are further sending ends. The writer ends when the
// last one is gone.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> ch);
  Sender(const Sender& o);
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    ch_.swap(o.ch_);
    return *this;
  }
  ~Sender();
  // Queues without waiting; false when the queue is full or the writer ended.
  bool try_send(Msg m) const;

 private:
  std::shared_ptr<Channel> ch_;
};

// The receiving end, owned by the writer.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver();
  // The next message in queue order; none once the queue is empty and every
  // sending end is gone or the Logger stopped.
  std::optional<Msg> recv();

 private:
  std::shared_ptr<Channel> ch_;
};

std::pair<Sender, Receiver> channel(size_t capacity);

// Shared by the writer and the limiter's status.
struct LogState {
  std::mutex mu;
  std::string path;
  std::optional<std::string> last_error;
  uint64_t lines_written = 0;
  uint64_t rotations = 0;
};

class Logger {
 public:
  // Starts the writer thread; none when it cannot be started.
  static std::optional<Logger> start(const std::string& path, const LogConfig& cfg, WallFn wall_now = {});
  // A logger whose writer is not running yet: the caller runs `helper` with
  // the receiver when it likes (tests of a full queue).
  static std::pair<Logger, Receiver> unstarted(const std::string& path, const LogConfig& cfg);

  // Refuses further lines, lets the writer write the queued ones and waits
  // for its thread to end. Later offers and flushes fail. Nothing in a
  // forked child, which has no writer thread.
  void stop() const;

  bool offer(std::string line) const;
  // Whether the writer confirmed within the time-out that every message
  // queued before this call was processed.
  bool flush(std::chrono::milliseconds timeout) const;
  const std::shared_ptr<LogState>& state() const { return state_; }

 private:
  struct Writer;
  Logger(Sender tx, std::shared_ptr<LogState> state) : tx_(std::move(tx)), state_(std::move(state)) {}
  Sender tx_;
  std::shared_ptr<LogState> state_;
  // Declared last, so the writer is stopped before the sending end goes.
  std::shared_ptr<Writer> writer_;
};

// The writer thread's body: takes messages until every sending end is gone.
void helper(Receiver rx, std::string path, uint64_t max_bytes, std::shared_ptr<LogState> state, WallFn wall_now = {});

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, seconds truncated; a time before 1970 gives
// the epoch.
std::string utc_stamp(Wall t);

// MS-DOS time and date fields of a ZIP entry (UTC; years before 1980 count as
// 1980).
struct DosTime {
  uint16_t time = 0;
  uint16_t date = 0;
};
DosTime dos_time(Wall t);

// A ZIP archive with one deflated entry holding `content`. Fails when a size
// does not fit the 32-bit fields (no ZIP64).
Result<std::string> zip_one(std::string_view name, std::string_view content, DosTime when);

// The same archive written piece by piece: `in` fills a buffer with the next
// bytes of the content (0 at its end), `out` puts bytes at an offset of the
// archive. The local header is written first with its CRC and sizes blank
// and again once they are known, so memory stays at two 64 KiB buffers
// whatever the content's length.
using ZipIn = std::function<Result<size_t>(char* buf, size_t n)>;
using ZipOut = std::function<Result<void>(std::string_view bytes, uint64_t at)>;
Result<void> zip_stream(std::string_view name, DosTime when, const ZipIn& in, const ZipOut& out);

}  // namespace orvdb::limiter::log
