/*
 * Queues log lines in a bounded channel and has one writer thread append them to a text file,
 * which is turned into a one-entry ZIP archive once it reaches a size limit. Producers go through
 * Logger and Sender, which refuse a message when the queue is full, and helper takes messages from
 * the Receiver in order. For each line it opens and locks the file, appends, and rotates if
 * needed, then records the outcome in the shared LogState. Channel state is guarded by one mutex,
 * and stopping closes the channel before joining the thread, so queued lines are still handled.
 */
#include "engine/value/civil.h"
#include "engine/limiter/log.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/thread.h"
#include "engine/value/utf8.h"

namespace orvdb::limiter::log {

// ---- settings ---------------------------------------------------------------

std::optional<std::string> LogConfig::check() const {
  if (interval_min < 1 || interval_min > kMaxIntervalMin)
    return "'limiter_log.interval_min' must be between 1 and " + std::to_string(kMaxIntervalMin) + " (one year)";
  if (max_bytes < 1024) return std::string("'limiter_log.max_bytes' must be at least 1024");
  // A log is rotated after the append that reaches max_bytes, so it can end up larger than the
  // setting by part of a line. The gap below 4 GiB leaves room for that and for the ZIP headers.
  if (max_bytes >= kMaxLogBytes)
    return "'limiter_log.max_bytes' must be below " + std::to_string(kMaxLogBytes) +
           " (4 GiB - 1 MiB): rotation archives are written without ZIP64";
  if (buffer_records < 1 || buffer_records > 10000)
    return std::string("'limiter_log.buffer_records' must be between 1 and 10000");
  return std::nullopt;
}

// Picks the log file from the setting and the database's folder. With the database at /data/a.db,
// no path gives /data/limiter.txt, "logs" gives /data/logs/limiter.txt and "x.TXT" gives
// /data/x.TXT. With neither path nor database there is no file, and a relative path without a
// database stays relative to the working directory.
std::optional<std::string> LogConfig::file_for(const std::optional<std::string>& db_path) const {
  namespace fs = std::filesystem;
  std::optional<fs::path> base;
  if (db_path) {
    fs::path parent = fs::path(*db_path).parent_path();
    // A bare file name such as "a.db" has an empty parent, which stands for the current directory.
    base = parent.empty() ? fs::path(".") : parent;
  }
  if (!path) {
    if (!base) return std::nullopt;
    return (*base / "limiter.txt").string();
  }
  fs::path p(*path);
  if (p.is_relative() && base) p = *base / p;
  std::string ext = p.extension().string();
  std::string lower;
  // Only ASCII letters are folded, so the result does not depend on the locale.
  for (char c : ext) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == ".txt") return p.string();
  return (p / "limiter.txt").string();
}

// ---- queue ------------------------------------------------------------------

struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Msg> q;
  size_t cap = 1;
  // Counts the Sender objects that hold this channel; at zero, recv stops waiting once the queue
  // is empty.
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // no more messages: the writer ends once the queue is empty
};

std::pair<Sender, Receiver> channel(size_t capacity) {
  auto ch = std::make_shared<Channel>();
  ch->cap = capacity;
  return {Sender(ch), Receiver(ch)};
}

Sender::Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {
  std::lock_guard lk(ch_->mu);
  ++ch_->senders;
}

// A copy counts as one more sender, so the channel stays open until the copies are gone too. A
// Sender without a channel holds no count.
Sender::Sender(const Sender& o) : ch_(o.ch_) {
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  ++ch_->senders;
}

Sender::~Sender() {
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  // The receiver may be asleep on an empty queue, and without this wake-up it would not notice
  // that the last sender has left.
  if (--ch_->senders == 0) ch_->cv.notify_all();
}

// Does not wait for space: a full queue, a closed channel or a missing receiver gives false and
// the message is dropped. Flush requests take up a slot like lines do.
bool Sender::try_send(Msg m) const {
  if (!ch_) return false;
  std::lock_guard lk(ch_->mu);
  if (!ch_->receiver_alive || ch_->closed || ch_->q.size() >= ch_->cap) return false;
  ch_->q.push_back(std::move(m));
  ch_->cv.notify_one();
  return true;
}

Receiver::~Receiver() {
  if (!ch_) return;
  std::lock_guard lk(ch_->mu);
  // Set under the lock, so a try_send that comes later sees it and refuses instead of filling a
  // queue that nobody empties.
  ch_->receiver_alive = false;
  ch_->q.clear();
}

std::optional<Msg> Receiver::recv() {
  std::unique_lock lk(ch_->mu);
  ch_->cv.wait(lk, [&] { return !ch_->q.empty() || ch_->senders == 0 || ch_->closed; });
  // The queue is looked at before giving up, so messages accepted before the close or the last
  // sender's exit are still delivered. An empty result means the end, not a pause.
  if (ch_->q.empty()) return std::nullopt;
  Msg m = std::move(ch_->q.front());
  ch_->q.pop_front();
  return m;
}

// ---- logger -----------------------------------------------------------------

std::pair<Logger, Receiver> Logger::unstarted(const std::string& path, const LogConfig& cfg) {
  // No thread is started here: the caller gets the Receiver and must drain it, for example by
  // running helper. Such a Logger has no writer_, so stop does nothing for it.
  auto [tx, rx] = channel(static_cast<size_t>(cfg.buffer_records));
  auto state = std::make_shared<LogState>();
  state->path = path;
  return {Logger(std::move(tx), std::move(state)), std::move(rx)};
}

// The writer thread of a started Logger, shared by its copies; the last copy
// stops it.
struct Logger::Writer {
  std::shared_ptr<Channel> ch;
  pthread_t thread{};
  pid_t pid = 0;  // the process that started it
  std::mutex mu;
  bool joined = false;

  ~Writer() { stop(); }
  // Closes the channel first, which makes try_send refuse new messages and lets helper finish the
  // queue and return; joining before closing could wait forever. Repeated calls are harmless
  // because of joined.
  void stop() {
    {
      std::lock_guard lk(ch->mu);
      ch->closed = true;
    }
    ch->cv.notify_all();
    // Held across the join, so a second thread calling stop waits here until the writer has ended
    // and then finds joined set.
    std::lock_guard lk(mu);
    // A forked child has the object but not the thread.
    if (joined || pid != ::getpid()) return;
    pthread_join(thread, nullptr);
    joined = true;
  }
};

std::optional<Logger> Logger::start(const std::string& path, const LogConfig& cfg, WallFn wall_now) {
  auto ch = std::make_shared<Channel>();
  ch->cap = static_cast<size_t>(cfg.buffer_records);
  Sender tx(ch);
  Receiver rx(ch);
  auto writer = std::make_shared<Writer>();
  writer->ch = std::move(ch);
  auto state = std::make_shared<LogState>();
  state->path = path;
  // The Receiver reaches the thread through a shared box and is moved out there, so that it lives
  // and ends with helper on the writer thread.
  auto rx_box = std::make_shared<Receiver>(std::move(rx));
  std::string error;
  bool ok = spawn_thread(
      "orvdb-limiter-log", 0,
      [rx_box, path, max = cfg.max_bytes, state, wall_now]() mutable {
        Receiver r = std::move(*rx_box);
        rx_box.reset();
        helper(std::move(r), path, max, std::move(state), std::move(wall_now));
      },
      false, &writer->thread, &error);
  // On this path pid is still 0, which matches no running process, so the Writer's destructor does
  // not join a thread that was never created.
  if (!ok) return std::nullopt;
  writer->pid = ::getpid();
  Logger logger(std::move(tx), std::move(state));
  logger.writer_ = std::move(writer);
  return logger;
}

void Logger::stop() const {
  if (writer_) writer_->stop();
}

bool Logger::offer(std::string line) const { return tx_.try_send(Msg{std::move(line), nullptr}); }

// The queue is first in, first out, so the ack is reached after every line accepted before it has
// been handled, including lines whose write failed. False means the request was refused or the
// time ran out. The ack is shared, so the writer can still signal it after this call has timed
// out.
bool Logger::flush(std::chrono::milliseconds timeout) const {
  auto ack = std::make_shared<Ack>();
  if (!tx_.try_send(Msg{{}, ack})) return false;
  std::unique_lock lk(ack->mu);
  return ack->cv.wait_for(lk, timeout, [&] { return ack->done; });
}

// ---- time -------------------------------------------------------------------

namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Proleptic Gregorian date of whole seconds since 1970-01-01 (not before it).
Civil civil(Wall t) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  const civil::Date date = civil::from_days(days);
  // For example, 90061 seconds are 1 day and 3661 seconds over, which gives 1970-01-02 01:01:01.
  return Civil{date.year, date.month, date.day, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem % 3600 / 60),
               static_cast<unsigned>(rem % 60)};
}

}  // namespace

std::string utc_stamp(Wall t) {
  Civil c = civil(t);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(c.year), c.month, c.day,
           c.hour, c.minute, c.second);
  return buf;
}

// Packs the time as hour, minute and half-seconds, and the date as years since 1980, month and
// day. 2024-03-05 13:45:31 gives 13*2048 + 45*32 + 15 = 28079 and 44*512 + 3*32 + 5 = 22629. An
// odd second is rounded down, and years before 1980 become 1980.
DosTime dos_time(Wall t) {
  Civil c = civil(t);
  int64_t years = c.year < 1980 ? 0 : c.year - 1980;
  DosTime d;
  d.time = static_cast<uint16_t>(c.hour * 2048 + c.minute * 32 + c.second / 2);
  d.date = static_cast<uint16_t>(years * 512 + c.month * 32 + c.day);
  return d;
}

// ---- ZIP --------------------------------------------------------------------

namespace {

// ZIP fields are little-endian: the low byte goes first whatever the host's byte order.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

error::Error zip_error(std::string text) { return error::Error::io(error::IoError::custom(std::move(text))); }

// ZIP64 reserves this value as a marker in 32-bit size fields, so a content size equal to it is
// refused as well.
constexpr uint64_t k32 = 0xffffffffULL;
constexpr size_t kChunk = 65536;

std::string too_large() { return "log file too large for a ZIP archive without ZIP64"; }

// Takes 30 bytes plus the name whatever the numbers are, which is what lets zip_stream write it
// first with zeros and later overwrite it in place.
std::string local_header(std::string_view name, DosTime when, uint32_t crc, uint64_t packed, uint64_t size) {
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 20);
  put16(out, 0);
  put16(out, 8);
  put16(out, when.time);
  put16(out, when.date);
  put32(out, crc);
  put32(out, static_cast<uint32_t>(packed));
  put32(out, static_cast<uint32_t>(size));
  put16(out, static_cast<uint32_t>(name.size()));
  put16(out, 0);
  out.append(name);
  return out;
}

// Raw DEFLATE (no zlib header) at level 6 with a running CRC-32, fed and
// drained one buffer at a time.
class Deflater {
 public:
  Deflater() { ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }
  uint32_t crc() const { return static_cast<uint32_t>(crc_); }

  // Compresses `in` (the last piece when `finish`), handing each output
  // buffer to `out`.
  template <class Out>
  Result<void> feed(std::string_view in, bool finish, Out&& out) {
    // The CRC covers the uncompressed bytes. Empty input is skipped because zlib's crc32 restarts
    // from its initial value when given a null buffer.
    if (!in.empty()) crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size()));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    int rc;
    // A completely filled output buffer may mean that more is pending, so deflate is called again;
    // when finishing, the loop runs on to the end of the stream. Z_BUF_ERROR is not a failure
    // here: it says that a repeated call had nothing left to do.
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.get());
      z_.avail_out = kChunk;
      rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return fail(zip_error("deflate failed"));
      // The view points into buf_, which the next round overwrites, so `out` must use or copy the
      // bytes before it returns.
      if (size_t made = kChunk - z_.avail_out; made > 0) ORV_TRY(out(std::string_view(buf_.get(), made)));
    } while (z_.avail_out == 0 || (finish && rc != Z_STREAM_END));
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  uLong crc_ = crc32(0L, Z_NULL, 0);
  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kChunk);
};

}  // namespace

// Pulls content from `in` until it returns 0 and hands the archive to `out` with the offset of
// each piece. `out` must accept a second write at offset 0. On an error, what was already written
// is not a usable archive.
Result<void> zip_stream(std::string_view name, DosTime when, const ZipIn& in, const ZipOut& out) {
  if (name.size() > 0xffff) return fail(zip_error("entry name too long for a ZIP archive"));
  Deflater d;
  if (!d.ok()) return fail(zip_error("deflate init failed"));
  const uint64_t n = name.size();
  // The local header's CRC and sizes are known only at the end; its place is
  // taken now and it is written again then.
  ORV_TRY(out(local_header(name, when, 0, 0, 0), 0));
  // Next free offset, starting just after the local header. For the 11-byte name "limiter.txt" the
  // compressed data begins at 41.
  uint64_t at = 30 + n;
  auto sink = [&](std::string_view bytes) -> Result<void> {
    ORV_TRY(out(bytes, at));
    at += bytes.size();
    return {};
  };
  auto piece = std::make_unique<char[]>(kChunk);
  uint64_t size = 0;
  for (;;) {
    ORV_ASSIGN(size_t got, in(piece.get(), kChunk));
    size += got;
    if (size >= k32) return fail(zip_error(too_large()));
    // The empty read at the end doubles as the finishing call, so empty content also gets a
    // complete DEFLATE stream.
    ORV_TRY(d.feed(std::string_view(piece.get(), got), got == 0, sink));
    if (got == 0) break;
  }
  const uint64_t c = at - 30 - n;
  const uint64_t dir_at = at;
  // Adds the directory entry (46 bytes plus the name) and the 22-byte end record, so that the
  // offsets fit in 32 bits. With an 11-byte name and 100 compressed bytes, dir_at is 141 and the
  // archive is 141 + 57 + 22 = 220 bytes long.
  if (dir_at + 46 + n + 22 > k32) return fail(zip_error(too_large()));
  const uint32_t crc = d.crc();

  // The central directory entry repeats the local header's values; its last number is the local
  // header's offset, 0 for a single entry.
  std::string tail;
  put32(tail, 0x02014b50);
  put16(tail, 20);
  put16(tail, 20);
  put16(tail, 0);
  put16(tail, 8);
  put16(tail, when.time);
  put16(tail, when.date);
  put32(tail, crc);
  put32(tail, static_cast<uint32_t>(c));
  put32(tail, static_cast<uint32_t>(size));
  put16(tail, static_cast<uint32_t>(n));
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 0);
  put32(tail, 0);
  put32(tail, 0);
  tail.append(name);

  // The end record: one entry in total, then the directory's size and where it starts.
  put32(tail, 0x06054b50);
  put16(tail, 0);
  put16(tail, 0);
  put16(tail, 1);
  put16(tail, 1);
  put32(tail, static_cast<uint32_t>(46 + n));
  put32(tail, static_cast<uint32_t>(dir_at));
  put16(tail, 0);
  ORV_TRY(out(tail, dir_at));
  return out(local_header(name, when, crc, c, size), 0);
}

Result<std::string> zip_one(std::string_view name, std::string_view content, DosTime when) {
  if (content.size() >= k32) return fail(zip_error(too_large()));
  size_t taken = 0;
  std::string zip;
  auto in = [&](char* buf, size_t cap) -> Result<size_t> {
    const size_t got = std::min(cap, content.size() - taken);
    if (got > 0) std::memcpy(buf, content.data() + taken, got);
    taken += got;
    return got;
  };
  auto out = [&](std::string_view bytes, uint64_t at) -> Result<void> {
    const size_t pos = static_cast<size_t>(at);
    // The buffer only grows, so the final header rewrite at offset 0 replaces bytes without
    // cutting off the rest.
    if (zip.size() < pos + bytes.size()) zip.resize(pos + bytes.size());
    std::memcpy(zip.data() + pos, bytes.data(), bytes.size());
    return {};
  };
  ORV_TRY(zip_stream(name, when, in, out));
  return zip;
}

// ---- writer -----------------------------------------------------------------

namespace {

// Uses lstat, so a symbolic link counts as a taken name even when its target is missing.
bool exists_no_follow(const std::string& p) {
  struct stat st;
  return platform::fs().lstat(p.c_str(), &st) == 0;
}

std::string error_text(const error::Error& e) {
  if (const error::IoError* io = e.io_error()) return io->text;
  return e.to_string();
}

error::Error path_error(int err, const std::string& path) {
  return error::Error::io_path(error::IoError::from_errno(err), path);
}

// Opens the log for appending and takes its exclusive lock, which every
// process writing this log holds across each append and each rotation. A
// rotation elsewhere between the open and the lock has removed the file's
// name: the lock then guards a file nobody reads any more, so the log is
// opened again.
Result<fileutil::Fd> open_locked(const std::string& path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // Opened for reading too, because rotate reads the content back through this same descriptor.
    // O_NOFOLLOW makes the open fail when the log's name is a symbolic link.
    auto opened = fileutil::open_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened) return fail(std::move(opened).error().at_path(path));
    fileutil::Fd fd = std::move(*opened);
    int r;
    do r = platform::fs().flock(fd.get(), LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) return fail(path_error(errno, path));
    struct stat held, named;
    if (platform::fs().fstat(fd.get(), &held) != 0) return fail(path_error(errno, path));
    // A link count of 0 means the name was removed while waiting. Otherwise the name must still
    // lead to the same device and inode, since another file may have taken it; if it does not, the
    // next attempt opens afresh.
    if (held.st_nlink > 0) {
      if (platform::fs().lstat(path.c_str(), &named) == 0) {
        if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
      } else if (errno != ENOENT) {
        return fail(path_error(errno, path));
      }
    }
  }
  return fail(path_error(EAGAIN, path));
}

// Moves the content of the locked log into a fresh archive beside it, then
// removes the log's name so that the next line starts a new file. Writers
// waiting for the lock find their file unlinked and open the new one. The
// log streams into the archive a buffer at a time, however large it is.
Result<void> rotate(int fd, const std::string& path, const WallFn& wall_now) {
  namespace fs = std::filesystem;
  struct stat st;
  if (platform::fs().fstat(fd, &st) != 0) return fail(path_error(errno, path));
  // Refused before a byte is read; zip_stream checks again as it goes.
  if (static_cast<uint64_t>(st.st_size) >= k32) return fail(zip_error(too_large()));
  // Read once, so the archive's name and the time stored inside it agree.
  Wall now = wall_now();
  std::string stamp;
  // Drops the separators: 1970-01-02T01:01:01Z becomes 19700102T010101Z.
  for (char ch : utc_stamp(now))
    if (ch != '-' && ch != ':') stamp += ch;
  fs::path p(path);
  std::string stem = p.stem().string();
  if (stem.empty() || !utf8::valid(stem)) stem = "limiter";
  std::string entry = p.filename().string();
  if (!utf8::valid(entry)) entry = "limiter.txt";
  std::string folder = p.parent_path().string();
  if (folder.empty()) folder = ".";

  // Reads with pread from its own position, which starts at 0 on each call, so a retry under
  // another archive name copies the whole log again.
  auto fill = [&](int out, const std::string& part) -> Result<void> {
    uint64_t pos = 0;
    auto in = [&](char* buf, size_t n) -> Result<size_t> {
      for (;;) {
        ssize_t r = platform::fs().pread(fd, buf, n, static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return fail(path_error(errno, path));
        pos += static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
      }
    };
    auto put = [&](std::string_view bytes, uint64_t at) -> Result<void> {
      auto w = fileutil::pwrite_all(out, bytes.data(), bytes.size(), at);
      if (!w) return fail(std::move(w).error().at_path(part));
      return {};
    };
    return zip_stream(entry, dos_time(now), in, put);
  };
  std::string base = (fs::path(folder) / (stem + "_" + stamp)).string();
  // Written as ".part", synced and renamed; the log goes only once the
  // archive is safely in place. A name taken meanwhile by someone else
  // moves on to the next counter.
  for (uint64_t i = 0;; ++i) {
    // The names tried are limiter_19700102T010101Z.zip, then the same with _1, _2 and so on before
    // the extension.
    std::string archive = i == 0 ? base + ".zip" : base + "_" + std::to_string(i) + ".zip";
    // Saves compressing the log for a name already seen to be taken; no_replace below settles the
    // case where it is taken after this check.
    if (exists_no_follow(archive)) continue;
    auto written = fileutil::write_file_durable_by(archive, fill, /*no_replace=*/true);
    if (written) break;
    const error::IoError* io = written.error().io_error();
    if (!io || io->code != EEXIST || i >= 100000) return written;
  }
  // Done while the caller still holds the lock, so no other process that honours it can append
  // between the copy and the removal. A failure leaves both the log and its archive.
  if (platform::fs().unlink(path.c_str()) != 0) return fail(path_error(errno, path));
  return {};
}

// Appends one line and returns whether the log was rotated afterwards. The lock is held from
// open_locked until the close, so the size check and the rotation see a file that other writers
// cannot extend.
Result<bool> write_line(const std::string& path, const std::string& line, uint64_t max_bytes, const WallFn& wall_now) {
  std::string folder = std::filesystem::path(path).parent_path().string();
  if (!folder.empty()) ORV_TRY(fileutil::create_dirs(folder, 0700));
  ORV_ASSIGN(fileutil::Fd fd, open_locked(path));
  std::string buf = line;
  buf += '\n';
  ORV_TRY(fileutil::write_all(fd.get(), buf, path));
  struct stat st;
  if (platform::fs().fstat(fd.get(), &st) != 0) return fail(path_error(errno, path));
  bool rotated = false;
  // The size already includes the new line: with a limit of 1024, a log of 1000 bytes and a line
  // of 23 plus its newline reach 1024 and rotate. If rotation fails before the unlink, the log
  // stays and the next append tries again.
  if (static_cast<uint64_t>(st.st_size) >= max_bytes) {
    ORV_TRY(rotate(fd.get(), path, wall_now));
    rotated = true;
  }
  // Closing releases the lock.
  ORV_TRY(fd.close(path));
  return rotated;
}

}  // namespace

// The writer's loop, which ends when recv reports that the channel is finished and empty. A failed
// line is recorded and not retried, and the loop goes on with the next message.
void helper(Receiver rx, std::string path, uint64_t max_bytes, std::shared_ptr<LogState> state, WallFn wall_now) {
  if (!wall_now) wall_now = [] { return std::chrono::system_clock::now(); };
  while (auto m = rx.recv()) {
    if (m->flush) {
      std::lock_guard lk(m->flush->mu);
      m->flush->done = true;
      m->flush->cv.notify_all();
      continue;
    }
    auto r = write_line(path, m->line, max_bytes, wall_now);
    // Taken after the write, so that readers of the state do not wait for disk work or a rotation.
    // A later success leaves last_error as it was.
    std::lock_guard lk(state->mu);
    if (!r) {
      // The status shows this text, so the path is made valid UTF-8.
      state->last_error = error::path_text(path) + ": " + error_text(r.error());
    } else {
      ++state->lines_written;
      if (*r) ++state->rotations;
    }
  }
}

}  // namespace orvdb::limiter::log
