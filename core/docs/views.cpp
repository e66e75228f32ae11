#include "core/docs/views.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/store/error.h"
#include "core/store/heads.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/thread.h"
#include "engine/platform/writeback.h"

namespace orvalin {

using error::Error;
using orvdb::val::Val;

namespace {

// Small enough that the writes still due once the last text is read end
// soon after it; large enough that a write call costs little per byte.
constexpr size_t kBuffer = 256 << 10;
constexpr size_t kFailureLines = 20;
constexpr size_t kDraftLines = 10;
constexpr size_t kReadBatch = 4096;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

Error unreadable(const std::vector<std::string>& lines) {
  std::string list;
  for (size_t i = 0; i < lines.size() && i < kFailureLines; ++i) list += (i ? "; " : "") + lines[i];
  return Error::msg("NOT_FOUND.export_unreadable", {{"count", std::to_string(lines.size())}, {"list", list}});
}

// The file being written under "<target>.part": created exclusively, never
// through a link; removed unless committed. Bytes gather in buffers of
// kBuffer which a writer thread of the file's own writes out while the
// caller fills the next, so that reading the texts and writing them take
// the time of the slower rather than of both; at most kBuffers wait.
// A durable file is synced every kSyncStep bytes by a second thread while
// the writing goes on, so that the sync at the end has little left to wait
// for: a sync costs about as much as the data written since the last one.
// The first failed write or sync ends the writing: later writes and
// commit() answer with it, so an early sync's failure is never lost to a
// later sync that succeeds. Where no thread can be started the caller
// writes itself and only starts the write-back every kSyncStep bytes.
class PartFile {
 public:
  static Result<PartFile> create(const std::filesystem::path& target, bool durable) {
    PartFile f;
    f.target_ = target.string();
    f.tmp_ = f.target_ + ".part";
    f.durable_ = durable;
    struct stat st {};
    if (::lstat(f.tmp_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)orvdb::platform::fs().unlink(f.tmp_.c_str());
    auto created = orvdb::fileutil::create_exclusive(f.tmp_, 0600);
    // A missing or closed folder is the user's to fix: name the file they
    // asked for, not the temporary one.
    if (!created) return fail(error::from_engine_at(created.error(), f.target_));
    f.fd_ = std::move(*created);
    f.open_ = true;
    return f;
  }
  PartFile(PartFile&& o) noexcept
      : target_(std::move(o.target_)), tmp_(std::move(o.tmp_)), buf_(std::move(o.buf_)), fd_(std::move(o.fd_)),
        progress_(o.progress_), durable_(o.durable_), open_(std::exchange(o.open_, false)),
        no_thread_(o.no_thread_),
        pipe_(std::move(o.pipe_)) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() { discard(); }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      if (buf_.capacity() < kBuffer) buf_.reserve(kBuffer);
      const size_t n = std::min(data.size(), kBuffer - buf_.size());
      buf_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (buf_.size() == kBuffer) ORV_TRY(hand_off());
    }
    return {};
  }
  // Write out, sync when durable, close, rename onto the target.
  Result<void> commit() {
    if (!buf_.empty()) ORV_TRY(hand_off());
    // The last sync may run beside the syncer's last one, whose failure
    // still counts: the syncer is joined after it.
    const bool written = end_writer(false);
    Result<void> synced;
    if (written && durable_) synced = sync_fd(fd_.get());
    ORV_TRY(end_threads());
    ORV_TRY(synced);
    ORV_TRY(fd_.close(tmp_));
    // The file replaced is freed off this thread: freeing a large file can
    // take as long as writing the new one.
    const int replaced = orvdb::fileutil::hold_regular(target_);
    auto renamed = orvdb::fileutil::rename_file(tmp_, target_, false);
    orvdb::fileutil::close_in_background(replaced);
    ORV_TRY(renamed);
    open_ = false;
    if (durable_) {
      ORV_TRY(orvdb::fileutil::sync_dir(orvdb::fileutil::parent_dir(target_), orvdb::platform::Durability::Fsync));
    }
    return {};
  }
  void discard() {
    (void)end_writer(true);
    (void)end_threads();
    if (!open_) return;
    open_ = false;
    fd_.reset();
    (void)orvdb::platform::fs().unlink(tmp_.c_str());
  }

 private:
  static constexpr size_t kBuffers = 8;
  static constexpr uint64_t kSyncStep = 1 << 20;

  // What the caller, the writer and the syncer share: a ring of buffers, the
  // `count` from `head` on queued in order. The writer writes the head slot
  // in place, which the caller leaves alone until it is given back; the
  // others hold spare buffers. Fixed slots and lines of its own: the threads'
  // traffic on it allocates nothing and shares no cache line with the reads.
  // The caller touches the descriptor again only once the writer is joined,
  // and closes it only once the syncer is joined too.
  struct alignas(128) Pipe {
    std::mutex m;
    std::condition_variable cv;
    std::array<std::string, kBuffers> slots;
    size_t head = 0;
    size_t count = 0;
    bool closing = false;   // no more buffers come
    bool dropping = false;  // the file is discarded: write nothing more
    Result<void> failed;    // the first failed write or sync
    uint64_t written = 0;   // bytes the writer has written
    bool written_all = false;  // the writer is gone: the syncer ends
    pthread_t thread{};
    pthread_t syncer{};
    bool has_syncer = false;
  };

  PartFile() = default;

  // Gives the full buffer to the writer (or writes it where there is none)
  // and takes a spare one, waiting while all are in use.
  Result<void> hand_off() {
    if (!pipe_ && !no_thread_) start_writer();
    if (!pipe_) {
      ORV_TRY(put(fd_.get(), tmp_, durable_, progress_, buf_));
      buf_.clear();
      return {};
    }
    Pipe& p = *pipe_;
    std::unique_lock lock(p.m);
    p.cv.wait(lock, [&] { return p.count < kBuffers || !p.failed; });
    if (!p.failed) return fail(p.failed.error());
    // The slot gives back a spare buffer, written and cleared.
    std::swap(buf_, p.slots[(p.head + p.count) % kBuffers]);
    ++p.count;
    lock.unlock();
    p.cv.notify_all();
    return {};
  }
  void start_writer() {
    auto p = std::make_unique<Pipe>();
    std::string error;
    // The threads own nothing of this object, which may still move.
    if (durable_) {
      auto sync_body = [pp = p.get(), fd = fd_.get()] { sync_loop(*pp, fd); };
      p->has_syncer = orvdb::limiter::spawn_thread("orv-export-sync", 0, sync_body, false, &p->syncer, &error);
    }
    // Without a syncer the writer starts the write-back itself, a plain
    // file's too: replacing a file makes the kernel start it at the rename
    // at the latest, which would then take the caller's time.
    const bool hint = !p->has_syncer;
    auto body = [pp = p.get(), fd = fd_.get(), tmp = tmp_, hint] { write_loop(*pp, fd, tmp, hint); };
    if (!orvdb::limiter::spawn_thread("orv-export", 0, body, false, &p->thread, &error)) {
      no_thread_ = true;
      end_syncer(*p);
      return;
    }
    pipe_ = std::move(p);
  }
  static void write_loop(Pipe& p, int fd, const std::string& tmp, bool hint) {
    Progress at;
    std::unique_lock lock(p.m);
    for (;;) {
      p.cv.wait(lock, [&] { return p.count > 0 || p.closing; });
      if (p.count == 0) return;
      std::string& buf = p.slots[p.head];
      const bool skip = p.dropping || !p.failed;
      lock.unlock();
      Result<void> put_ok = skip ? Result<void>() : put(fd, tmp, hint, at, buf);
      lock.lock();
      buf.clear();
      if (!put_ok && p.failed) p.failed = std::move(put_ok);
      p.written = at.written;
      p.head = (p.head + 1) % kBuffers;
      --p.count;
      p.cv.notify_all();
    }
  }
  // Syncs whenever kSyncStep more bytes are written, until the writer is
  // gone; the final sync is commit()'s.
  static void sync_loop(Pipe& p, int fd) {
    uint64_t synced = 0;
    std::unique_lock lock(p.m);
    for (;;) {
      p.cv.wait(lock, [&] { return p.written_all || p.written - synced >= kSyncStep; });
      if (p.written_all || p.dropping || !p.failed) return;
      const uint64_t upto = p.written;
      lock.unlock();
      Result<void> synced_ok = sync_fd(fd);
      lock.lock();
      if (!synced_ok && p.failed) p.failed = std::move(synced_ok);
      synced = upto;
    }
  }
  static Result<void> sync_fd(int fd) {
    ORV_TRY(orvdb::fileutil::sync_file(fd, orvdb::platform::Durability::Fsync));
    return {};
  }
  static void end_syncer(Pipe& p) {
    if (!p.has_syncer) return;
    {
      std::lock_guard lock(p.m);
      p.written_all = true;
    }
    p.cv.notify_all();
    pthread_join(p.syncer, nullptr);
    p.has_syncer = false;
  }
  // Waits for the writer to write out (or, when dropping, to let go of)
  // what it holds and joins it; from then on the syncer starts no sync.
  // False when a write or sync has failed so far.
  bool end_writer(bool dropping) {
    if (!pipe_) return true;
    Pipe& p = *pipe_;
    {
      std::lock_guard lock(p.m);
      p.closing = true;
      p.dropping = p.dropping || dropping;
    }
    p.cv.notify_all();
    pthread_join(p.thread, nullptr);
    std::lock_guard lock(p.m);
    p.written_all = true;
    p.cv.notify_all();
    return bool(p.failed);
  }
  // Joins the syncer too; the first failure of either thread comes back.
  Result<void> end_threads() {
    if (!pipe_) return {};
    end_syncer(*pipe_);
    Result<void> out = std::move(pipe_->failed);
    pipe_.reset();
    return out;
  }
  // Bytes written, and those whose write-back has been started.
  struct Progress {
    uint64_t written = 0;
    uint64_t started = 0;
  };
  static Result<void> put(int fd, const std::string& tmp, bool hint, Progress& at, std::string_view data) {
    ORV_TRY(orvdb::fileutil::write_all(fd, data, tmp));
    at.written += data.size();
    // Only a head start for the sync in commit(), which still decides, or
    // for the write-back a rename over the target starts; in steps of
    // kSyncStep, which the disk takes better than many small ones.
    if (hint && at.written - at.started >= kSyncStep) {
      orvdb::platform::start_writeback(fd, at.started, at.written - at.started);
      at.started = at.written;
    }
    return {};
  }
  std::string target_, tmp_, buf_;
  orvdb::fileutil::Fd fd_;
  Progress progress_;
  bool durable_ = false;
  bool open_ = false;
  bool no_thread_ = false;
  std::unique_ptr<Pipe> pipe_;
};

}  // namespace

namespace snapshot {

Result<Val> save(docs::Front& session, drafts::DraftsApi* drafts, uint64_t u, std::string_view name,
                 std::optional<uint64_t> anchor, const std::vector<model::Addr>& refs) {
  if (drafts != nullptr) {
    if (session.mode_name() == "mirror") return fail(Error::msg("NOT_CONNECTED.snapshot_save"));
    std::vector<model::Addr> pending;
    std::set<model::Addr> seen;
    for (const model::Addr& a : refs) {
      ORV_ASSIGN(std::optional<drafts::Draft> d, drafts->get(a));
      if (d && seen.insert(a).second) pending.push_back(a);
    }
    if (!pending.empty()) {
      std::string list;
      for (size_t i = 0; i < pending.size() && i < kDraftLines; ++i) list += (i ? ", " : "") + pending[i].to_string();
      return fail(Error::msg("CONFLICT.sync_first", {{"count", std::to_string(pending.size())}, {"list", list}}));
    }
  }
  ORV_ASSIGN(Val reply, session.execute(protocol::req::SnapshotSave{
                            .refs = refs, .u = u, .name = std::string(name), .anchor = anchor}));
  // The snapshot is saved; a failed subscription is still reported.
  if (drafts != nullptr) ORV_TRY(drafts->subscribe(store::kSnapshotRealm));
  return reply;
}

Result<std::pair<std::string, std::vector<model::Addr>>> get(docs::Front& session, uint64_t u, uint64_t v) {
  if (auto direct = session.snapshot_refs(u, v)) return std::move(*direct);
  ORV_ASSIGN(Val reply, session.execute(protocol::req::SnapshotGet{.u = u, .v = v}));
  std::pair<std::string, std::vector<model::Addr>> out;
  if (const Val* n = reply.get("name"); n != nullptr && n->if_str() != nullptr) out.first = *n->if_str();
  if (const Val* refs = reply.get("refs"); refs != nullptr && refs->if_list() != nullptr) {
    for (const Val& e : *refs->if_list()) {
      ORV_ASSIGN(model::Addr a, protocol::get_addr(e));
      out.second.push_back(a);
    }
  }
  return out;
}

Result<ExportResult> export_(docs::Front& session, const std::vector<model::Addr>& refs,
                             const std::filesystem::path& path, bool durable, bool mirror_absent, const Hook& hook) {
  const auto t0 = std::chrono::steady_clock::now();
  ORV_ASSIGN(PartFile file, PartFile::create(path, durable));
  ExportResult out;
  std::vector<std::string> failures;
  Result<void> written;
  Sink sink = [&](std::string_view data) -> Result<void> {
    out.bytes += data.size();
    return file.write(data);
  };
  // A failure line starts with the entry's number and address; it is only
  // built for a failure.
  auto head = [&](size_t i) { return std::to_string(i + 1) + ". " + refs[i].to_string(); };
  auto take = [&](size_t i, const Result<std::optional<std::string_view>>& text) {
    if (!text) {
      failures.push_back(head(i) + " (" + text.error().message() + ")");
    } else if (!*text && mirror_absent) {
      failures.push_back(head(i) + " (" + Error::msg("NOT_FOUND.not_in_mirror").message() + ")");
    } else if (!*text || (*text)->empty()) {
      failures.push_back(head(i) + " (empty)");
    } else if (failures.empty() && written) {
      written = hook(i, **text, sink);
    }
  };
  // Read kReadBatch texts at a time: the session reads them in address
  // order, which shares blocks between neighbours, and memory stays that of
  // one batch. Texts come as views while they arrive in the references'
  // order; one that comes early is kept until its turn.
  std::vector<std::optional<Result<std::optional<std::string>>>> early;
  for (size_t base = 0; base < refs.size(); base += kReadBatch) {
    const size_t n = std::min(kReadBatch, refs.size() - base);
    size_t next = 0;  // the batch's next entry to take
    early.assign(n, std::nullopt);
    auto take_early = [&] {
      for (; next < n && early[next]; ++next) {
        const Result<std::optional<std::string>>& kept = *early[next];
        if (!kept) take(base + next, fail(kept.error()));
        else if (!*kept) take(base + next, std::optional<std::string_view>());
        else take(base + next, std::optional<std::string_view>(**kept));
        early[next].reset();
      }
    };
    ORV_TRY(session.visit_texts(std::span<const model::Addr>(refs).subspan(base, n),
                                [&](size_t k, Result<std::optional<std::string_view>> text) -> Result<void> {
                                  if (k != next) {
                                    if (!text) early[k].emplace(fail(std::move(text.error())));
                                    else if (!*text) early[k].emplace(std::optional<std::string>());
                                    else early[k].emplace(std::optional<std::string>(std::string(**text)));
                                    return {};
                                  }
                                  take(base + k, text);
                                  ++next;
                                  take_early();
                                  return {};
                                }));
    take_early();
  }
  if (!failures.empty()) return fail(unreadable(failures));
  ORV_TRY(written);
  ORV_TRY(file.commit());
  out.entries = refs.size();
  out.ms = ms_since(t0);
  return out;
}

Result<ExportResult> export_snapshot(docs::Front& session, uint64_t u, uint64_t v, const std::filesystem::path& path,
                                     bool durable) {
  ORV_ASSIGN(auto snap, get(session, u, v));
  return export_(session, snap.second, path, durable, session.mode_name() == "mirror",
                 [](size_t, std::string_view text, const Sink& sink) -> Result<void> {
                   ORV_TRY(sink(text));
                   if (!text.ends_with('\n')) ORV_TRY(sink("\n"));
                   return {};
                 });
}

Result<ExportResult> export_snapshot_index(docs::Front& session, uint64_t u, uint64_t v,
                                           const std::filesystem::path& path, index::Format format, uint32_t flags,
                                           bool durable) {
  const auto t0 = std::chrono::steady_clock::now();
  ORV_ASSIGN(auto snap, get(session, u, v));
  ORV_ASSIGN(auto realm_names, session.realms());
  const index::Columns cols{(flags & 1u) != 0, (flags & (1u << 8)) != 0, (flags & (1u << 16)) != 0};
  std::map<uint64_t, std::string> realm_name(realm_names.begin(), realm_names.end());
  std::map<std::pair<uint64_t, uint64_t>, std::string> ubahn_name;
  std::set<uint64_t> asked;
  std::string output = index::header(format, cols);
  std::vector<std::string> failures;
  const auto& refs = snap.second;
  for (size_t i = 0; i < refs.size(); ++i) {
    const model::Addr& a = refs[i];
    if (asked.insert(a.realm).second) {
      auto listed = session.execute(protocol::req::UbahnList{.realm = a.realm});
      if (listed) {
        if (const Val* l = listed->get("ubahns")) {
          for (const structure::UBahn& ub : structure::UBahn::list_from_val(*l)) ubahn_name[{a.realm, ub.u}] = ub.short_;
        }
      }
    }
    std::optional<std::string> text;
    const bool need = cols.chars || cols.hash || (cols.title && a.lane == model::Lane::NL);
    if (need) {
      const std::string head = std::to_string(i + 1) + ". " + a.to_string();
      auto t = session.get_text(a);
      if (!t) {
        failures.push_back(head + " (" + t.error().message() + ")");
        continue;
      }
      if (!*t) {
        failures.push_back(head + " (empty)");
        continue;
      }
      text = std::move(**t);
    }
    std::optional<std::string> title_source;
    if (cols.title) {
      if (a.lane == model::Lane::NL) {
        title_source = text;
      } else {
        auto t = session.get_text(model::Addr{a.realm, a.u, a.v, model::Lane::NL});
        if (t && *t) title_source = std::move(**t);
      }
    }
    auto rn = realm_name.find(a.realm);
    auto un = ubahn_name.find({a.realm, a.u});
    const std::optional<std::string_view> text_view =
        (cols.chars || cols.hash) && text ? std::optional<std::string_view>(*text) : std::nullopt;
    const std::optional<std::string_view> title_view =
        title_source ? std::optional<std::string_view>(*title_source) : std::nullopt;
    index::Row row = index::Row::build(a, rn != realm_name.end() ? rn->second : "",
                                       un != ubahn_name.end() ? un->second : "", cols, text_view, title_view);
    ORV_ASSIGN(std::string line, index::line(format, cols, row, i == 0));
    output += line;
  }
  if (!failures.empty()) return fail(unreadable(failures));
  if (format == index::Format::json) output += refs.empty() ? "]\n" : "\n]\n";
  ORV_ASSIGN(PartFile file, PartFile::create(path, durable));
  ORV_TRY(file.write(output));
  ORV_TRY(file.commit());
  return ExportResult{refs.size(), output.size(), ms_since(t0)};
}

}  // namespace snapshot

namespace outline {

std::optional<std::string> Numbering::next(uint8_t level) {
  const size_t l = std::clamp<size_t>(level, 1, 6);
  ++counters[l - 1];
  for (size_t i = l; i < 6; ++i) counters[i] = 0;
  std::string out;
  for (size_t i = 0; i < l; ++i) {
    if (counters[i] == 0) return std::nullopt;
    if (i) out += '.';
    out += std::to_string(counters[i]);
  }
  return out;
}

namespace {

// Length of "1.2.3" (groups of 1 to 6 digits, one final "." allowed) at the
// start of s with exactly `groups` groups, followed by a space; the length
// ends after the last digit. Zero when there is none.
size_t numbering_len(std::string_view s, size_t groups) {
  size_t i = 0, found = 0, last_digit = 0;
  while (true) {
    size_t d = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++d;
    if (d < 1 || d > 6) return 0;
    ++found;
    last_digit = i;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (i < s.size() && s[i] >= '0' && s[i] <= '9') continue;
    }
    break;
  }
  if (found != groups || i >= s.size() || s[i] != ' ') return 0;
  return last_digit;
}

}  // namespace

std::optional<std::string> relevel(std::string_view text, uint8_t level, const std::optional<std::string>& number) {
  const std::optional<uint8_t> h = heading_level(text);
  if (!h || level < 1 || level > 6) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 16);
  bool fenced = false, first = true;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    at = end;
    if (!first) {
      if (is_fence(line)) {
        fenced = !fenced;
        out += line;
        continue;
      }
      if (fenced) {
        out += line;
        continue;
      }
    }
    std::string_view content = line;
    if (content.ends_with('\n')) content.remove_suffix(1);
    if (content.ends_with('\r')) content.remove_suffix(1);
    size_t run = 0;
    while (run < content.size() && content[run] == '#') ++run;
    if (content.empty() || run < 1 || run > 6 || (run < content.size() && content[run] != ' ')) {
      out += line;
      first = false;
      continue;
    }
    const int moved = int(level) - int(*h) + int(run);
    if (moved < 1 || moved > 6) return std::nullopt;
    out.append(static_cast<size_t>(moved), '#');
    std::string_view rest = line.substr(run);
    if (first && number && rest.starts_with(' ')) {
      const size_t n = numbering_len(rest.substr(1), *h);
      if (n > 0) {
        out += ' ';
        out += *number;
        out += rest.substr(1 + n);
        first = false;
        continue;
      }
    }
    out += rest;
    first = false;
  }
  if (out == text) return std::nullopt;
  return out;
}

Result<View> get(docs::Front& session, uint64_t realm, uint64_t u, uint8_t lines) {
  ORV_ASSIGN(Val reply, session.execute(protocol::req::OutlineGet{.realm = realm, .u = u, .lines = lines}));
  View view;
  if (const Val* entries = reply.get("entries"); entries != nullptr && entries->if_list() != nullptr) {
    for (const Val& e : *entries->if_list()) {
      Row row;
      ORV_ASSIGN(row.k, protocol::get_u64(e, "k"));
      ORV_ASSIGN(row.v, protocol::get_u64(e, "v"));
      ORV_ASSIGN(uint64_t level, protocol::get_u64(e, "level"));
      row.level = static_cast<uint8_t>(std::min<uint64_t>(level, 255));
      if (const Val* h = e.get("heading"); h != nullptr && !h->is_none()) {
        ORV_ASSIGN(uint64_t hl, protocol::get_u64(e, "heading"));
        row.heading = static_cast<uint8_t>(std::min<uint64_t>(hl, 255));
      }
      if (const Val* x = e.get("excerpt"); x != nullptr && x->if_list() != nullptr) {
        for (const Val& line : *x->if_list()) {
          if (line.if_str() != nullptr) row.excerpt.push_back(*line.if_str());
        }
      }
      view.rows.push_back(std::move(row));
    }
  }
  if (const Val* s = reply.get("stored"); s != nullptr && s->if_bool() != nullptr) view.stored = *s->if_bool();
  ORV_ASSIGN(view.expect, protocol::expect_from_val(reply));
  return view;
}

Result<Val> save(docs::Front& session, uint64_t realm, uint64_t u, const std::vector<Entry>& entries,
                 const std::optional<store::Expect>& expect) {
  if (session.mode_name() == "mirror") return fail(Error::msg("NOT_CONNECTED.outline_set"));
  return session.execute(protocol::req::OutlineSet{.realm = realm, .u = u, .entries = entries, .expect = expect});
}

Result<ExportResult> export_ubahn(docs::Front& session, uint64_t realm, uint64_t u, const std::filesystem::path& path,
                                  bool durable) {
  ORV_ASSIGN(View view, get(session, realm, u, 0));
  if (view.rows.empty()) {
    return fail(Error::msg("NOT_FOUND.no_anchors", {{"realm", std::to_string(realm)}, {"u", std::to_string(u)}}));
  }
  std::vector<model::Addr> refs;
  std::vector<uint8_t> levels;
  for (const Row& r : view.rows) {
    ORV_ASSIGN(model::Addr a, model::Addr::new_(realm, u, r.v, model::Lane::NL));
    refs.push_back(a);
    levels.push_back(r.level);
  }
  ExportResult out;
  Numbering numbering;
  auto hook = [&](size_t i, std::string_view text, const snapshot::Sink& sink) -> Result<void> {
    const uint8_t level = levels[i];
    std::optional<std::string> changed;
    if (std::optional<uint8_t> h = heading_level(text)) {
      std::optional<std::string> number = numbering.next(level);
      changed = relevel(text, level, number);
      if (changed) {
        ++out.adjusted;
      } else if (!relevel(text, level, std::nullopt) && *h != level) {
        ++out.kept;
      }
    }
    const std::string_view written = changed ? std::string_view(*changed) : text;
    ORV_TRY(sink(written));
    if (!written.ends_with('\n')) ORV_TRY(sink("\n"));
    return {};
  };
  ORV_ASSIGN(snapshot::ExportResult common, snapshot::export_(session, refs, path, durable, false, hook));
  out.entries = common.entries;
  out.bytes = common.bytes;
  out.ms = common.ms;
  return out;
}

}  // namespace outline
}  // namespace orvalin
