/*
 * Writes and reads result containers: a checksummed header, chunks of encoded items, then a footer
 * and a trailer that points back to it. On the writing side push_parts gathers items into a chunk,
 * flush_chunk and write_chunk frame it, and reserve and emit pass it to memory or to a ".part"
 * file that finish syncs and renames. On the reading side open_frame checks both ends of the
 * container before next_value loads chunks in order up to the footer. After a failed file write or
 * a failed item read the error is kept and returned by later calls.
 */
#include "engine/storage/container.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/storage/crc32c.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/utf8.h"
#include "engine/value/valcodec.h"

namespace orvdb::container {

namespace {

using error::Error;
using error::IoError;
using error::Kind;
using format::get_u16;
using format::get_u32;
using format::get_u64;
using format::put_u16;
using format::put_u32;
using format::put_u64;

constexpr uint8_t kMagic[4] = {'O', 'R', 'V', 'C'};
constexpr size_t kFileBuffer = 1u << 20;
// A synced file's writeback is started every this many bytes, so that the
// sync at its end waits for the last of them only.
constexpr uint64_t kWritebackStep = 8u << 20;
// Tag 2, codec 1, a zero byte, then item count, raw length, stored length and the header's CRC at
// 4 bytes each.
constexpr size_t kChunkHead = 20;
// Tag 2, reserved 2, three 8-byte counts and a 4-byte value length. With the CRC and the trailer a
// footer takes 48 bytes plus its value, the number the reader checks.
constexpr size_t kFooterHead = 32;
constexpr size_t kTrailer = 12;
constexpr char kRowsKind[] = "orvdb.rows/1";

// The CRC is taken before the vector grows, so it covers the bytes in front of it and not itself.
void put_crc(std::vector<uint8_t>& b, size_t from = 0) {
  uint32_t c = crc32c(std::span<const uint8_t>(b).subspan(from));
  size_t at = b.size();
  b.resize(at + 4);
  put_u32(b.data() + at, c);
}

std::string lossy(std::string_view s) { return utf8::lossy(s); }

}  // namespace

// ---- locked ".part" files ----

Result<platform::Fd> create_locked_part(std::string_view part_path) {
  // The file is made under a hidden name and renamed only after the lock call, so the ".part" name
  // does not exist before that. For /d/x.part the hidden name is /d/.x.part.init, in the same
  // directory because a rename cannot cross file systems.
  std::string part(part_path);
  std::string name = platform::file_name(part);
  std::string tmp = "." + name + ".init";
  if (part.find('/') != std::string::npos) {
    std::string dir = platform::parent_dir(part);
    tmp = (dir.back() == '/' ? dir : dir + "/") + tmp;
  }
  auto created = platform::create_new(tmp, true);
  if (!created) {
    if (created.error().kind() == Kind::Exists)
      return fail(Kind::Exists, "[Errno 17] File exists: '" + lossy(tmp) + "' (leftover of an interrupted writer of " +
                                    lossy(part) + "; delete it)");
    return fail(std::move(created).error().at_path(part));
  }
  platform::Fd fd = std::move(*created);
  // Shared: readers may share it, a remover's exclusive lock fails meanwhile.
  platform::fs().flock(fd.get(), LOCK_SH | LOCK_NB);
  // Refuses an existing ".part" instead of replacing it, as it may belong to another writer; the
  // hidden file then goes again.
  if (auto r = platform::rename_no_replace(tmp, part); !r) {
    platform::fs().unlink(tmp.c_str());
    if (r.error().io_error() && r.error().io_error()->code == EEXIST)
      return fail(Kind::Exists, "[Errno 17] File exists: '" + lossy(part) + "'");
    return fail(std::move(r).error().at_path(part));
  }
  return fd;
}

// ---- writer ----

Result<ContainerWriter> ContainerWriter::create(std::string_view path, std::string_view kind, const val::Val& header,
                                                uint8_t codec, FinishSync durability,
                                                std::shared_ptr<Budget> budget) {
  if (kind.size() > 65535) return fail(Kind::Value, "container kind too long");
  ContainerWriter w;
  w.path_ = std::string(path);
  w.part_path_ = w.path_ + ".part";
  ORV_ASSIGN(w.file_, create_locked_part(w.part_path_));
  // From here on an early return destroys w, and abandon() then removes the ".part" file.
  w.out_ = Out::File;
  w.codec_ = codec;
  w.durability_ = durability;
  w.budget_ = std::move(budget);
  ORV_TRY(w.begin(kind, header));
  return w;
}

Result<ContainerWriter> ContainerWriter::create_memory(std::string_view kind, const val::Val& header, uint8_t codec) {
  if (kind.size() > 65535) return fail(Kind::Value, "container kind too long");
  ContainerWriter w;
  w.out_ = Out::Memory;
  w.memory_ = true;
  w.codec_ = codec;
  ORV_TRY(w.begin(kind, header));
  return w;
}

ContainerWriter::ContainerWriter(ContainerWriter&& o) noexcept { *this = std::move(o); }

ContainerWriter& ContainerWriter::operator=(ContainerWriter&& o) noexcept {
  if (this != &o) {
    // Whatever this writer had unfinished is dropped first, while its own paths and budget are
    // still there.
    abandon();
    path_ = std::move(o.path_);
    part_path_ = std::move(o.part_path_);
    chunk_ = std::move(o.chunk_);
    chunk_items_ = o.chunk_items_;
    // The source must end up as Taken with nothing reserved, or its destructor would unlink the
    // file and release the budget that now belong to this writer.
    out_ = std::exchange(o.out_, Out::Taken);
    mem_ = std::move(o.mem_);
    file_ = std::move(o.file_);
    file_buf_ = std::move(o.file_buf_);
    file_off_ = o.file_off_;
    written_back_ = o.written_back_;
    chunks_ = o.chunks_;
    items_ = o.items_;
    raw_ = o.raw_;
    written_ = o.written_;
    budget_ = std::move(o.budget_);
    reserved_ = std::exchange(o.reserved_, 0);
    item_crc_ = o.item_crc_;
    chunk_crc_ = o.chunk_crc_;
    codec_ = o.codec_;
    durability_ = o.durability_;
    memory_ = o.memory_;
    failed_ = std::move(o.failed_);
  }
  return *this;
}

ContainerWriter::~ContainerWriter() { abandon(); }

// Drops an unfinished container: the ".part" file is deleted and the reserved bytes go back to the
// budget. After a successful finish out_ is Taken and reserved_ is 0, so the destructor's call
// changes nothing.
void ContainerWriter::abandon() noexcept {
  if (out_ == Out::File && file_.valid()) {
    platform::fs().flock(file_.get(), LOCK_UN);
    file_.reset();
    platform::fs().unlink(part_path_.c_str());
  }
  out_ = Out::Taken;
  if (budget_ && reserved_ > 0) budget_->release(reserved_);
  reserved_ = 0;
}

Result<void> ContainerWriter::begin(std::string_view kind, const val::Val& header) {
  std::vector<uint8_t> h(8);
  std::memcpy(h.data(), kMagic, 4);
  h[4] = 1;  // version
  h[5] = 0;  // flags
  put_u16(h.data() + 6, static_cast<uint16_t>(kind.size()));
  h.insert(h.end(), kind.begin(), kind.end());
  std::vector<uint8_t> value = valcodec::encode(header);
  if (value.size() > kMaxRawLen) return fail(Kind::Value, "container header value too large");
  // A kind of 12 bytes and a value of H bytes give 8 + 12 + 4 + H + 4 = 28 + H bytes, which is
  // where open_frame expects the first chunk.
  size_t at = h.size();
  h.resize(at + 4);
  put_u32(h.data() + at, static_cast<uint32_t>(value.size()));
  h.insert(h.end(), value.begin(), value.end());
  put_crc(h);
  // The chunk and file buffers grow with what is written rather than being
  // reserved whole: most containers are small, and a reservation of a MiB is
  // an mmap and munmap of its own in allocators that serve large blocks so.
  return write_out(h);
}

// Writes at an offset of its own: file_off_ counts the bytes that have reached the file, while
// written_ also counts those still in file_buf_. Short writes continue where they stopped.
Result<void> ContainerWriter::write_direct(const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = platform::fs().pwrite(file_.get(), p, n, static_cast<off_t>(file_off_));
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes is reported as EIO, since retrying it could loop forever.
    if (w <= 0) return fail(Error::io_path(IoError::from_errno(w < 0 ? errno : EIO), part_path_));
    p += w;
    n -= static_cast<size_t>(w);
    file_off_ += static_cast<uint64_t>(w);
  }
  if (durability_ && file_off_ - written_back_ >= kWritebackStep) {
    // Only a hint: its failure changes nothing, the sync at the end decides.
    platform::fs().start_writeback(file_.get(), static_cast<off_t>(written_back_),
                                   static_cast<off_t>(file_off_ - written_back_));
    written_back_ = file_off_;
  }
  return {};
}

Result<void> ContainerWriter::flush_file_buffer() {
  ORV_TRY(write_direct(file_buf_.data(), file_buf_.size()));
  file_buf_.clear();
  return {};
}

Result<void> ContainerWriter::write_file(std::span<const uint8_t> bytes) {
  // Large pieces (a chunk's bytes) go out from where they are, rather than
  // through the buffer.
  if (bytes.size() >= kFileBuffer / 4) {
    // Buffered bytes come earlier in the container, so they must reach the file first.
    if (!file_buf_.empty()) ORV_TRY(flush_file_buffer());
    return write_direct(bytes.data(), bytes.size());
  }
  // Pieces here are below 256 KiB, so after a flush one fits and the buffer stays within 1 MiB.
  if (file_buf_.size() + bytes.size() > kFileBuffer) ORV_TRY(flush_file_buffer());
  file_buf_.insert(file_buf_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> ContainerWriter::reserve(uint64_t n) {
  if (out_ == Out::Taken) return fail(Kind::Value, "container already finished");
  if (failed_) return fail(*failed_);
  if (budget_) {
    ORV_TRY(budget_->reserve(n));
    reserved_ += n;
  }
  return {};
}

// Expects the caller to have reserved the bytes. written_ grows by what was accepted, buffered or
// not, and so doubles as the offset of the next byte in the container.
Result<void> ContainerWriter::emit(std::span<const uint8_t> bytes) {
  if (out_ == Out::Taken) return fail(Kind::Value, "container already finished");
  if (failed_) return fail(*failed_);
  if (out_ == Out::Memory) {
    mem_.insert(mem_.end(), bytes.begin(), bytes.end());
  } else if (auto r = write_file(bytes); !r) {
    // The file's end is unknown now: nothing more may be written to it.
    failed_ = r.error();
    return r;
  }
  written_ += bytes.size();
  return {};
}

Result<void> ContainerWriter::write_out(std::span<const uint8_t> bytes) {
  ORV_TRY(reserve(bytes.size()));
  return emit(bytes);
}

Result<void> ContainerWriter::push_raw(std::span<const uint8_t> item) {
  const std::span<const uint8_t> parts[] = {item};
  return push_parts(parts);
}

// Takes one item given in pieces. The chunk is closed first if the item would push it over the
// limit: with 10 bytes of room an item of 10 fills it and is flushed at once, while one of 11
// starts the next chunk. So a chunk exceeds kChunkLimit only when it holds a single item.
Result<void> ContainerWriter::push_parts(std::span<const std::span<const uint8_t>> parts) {
  uint64_t size = 0;
  for (const auto& part : parts) size += part.size();
  if (size > kMaxRawLen) return fail(Kind::Value, "container item larger than a chunk");
  // A value always has its tag byte; an empty item could never be read back.
  if (size == 0) return fail(Kind::Value, "container item is empty");
  if (out_ == Out::Taken) return fail(Kind::Value, "container already finished");
  if (failed_) return fail(*failed_);
  if (chunk_items_ > 0 && chunk_.size() + size > kChunkLimit) ORV_TRY(flush_chunk());
  // A large stored item goes out from the caller's memory without being copied into chunk_.
  // Compressed chunks can't take this way, as their bytes have yet to be made.
  if (chunk_items_ == 0 && size >= kChunkLimit && codec_ == kCodecStored) {
    // The chunk flush_chunk would write for this item alone.
    uint32_t crc = 0;
    for (const auto& part : parts) crc = crc32c_extend(crc, part);
    ORV_TRY(write_chunk(1, size, parts, crc));
    // The items' CRC over this item, from the item's own CRC.
    item_crc_ = internal::crc32c_shift(item_crc_, size) ^ crc;
    return {};
  }
  // A stored chunk's CRC is that of its items' bytes: one pass gives both
  // (the items' CRC takes the chunk's in when it is written).
  uint32_t& crc = codec_ == kCodecStored ? chunk_crc_ : item_crc_;
  for (const auto& part : parts) {
    chunk_.insert(chunk_.end(), part.begin(), part.end());
    crc = crc32c_extend(crc, part);
  }
  ++chunk_items_;
  if (chunk_.size() >= kChunkLimit) ORV_TRY(flush_chunk());
  return {};
}

// CRC of the items pushed so far. For stored chunks the open chunk's share is still apart in
// chunk_crc_ and is folded in here without changing state, so asking between pushes does not
// disturb the later flush.
uint32_t ContainerWriter::item_crc() const noexcept {
  if (codec_ != kCodecStored || chunk_.empty()) return item_crc_;
  return internal::crc32c_shift(item_crc_, chunk_.size()) ^ chunk_crc_;
}

Result<void> ContainerWriter::flush_chunk() {
  if (chunk_items_ == 0) return {};
  std::vector<uint8_t> packed;
  std::span<const uint8_t> stored = chunk_;
  uint32_t crc = chunk_crc_;
  if (codec_ == kCodecZlib) {
    packed = zlib::compress(chunk_, 1);
    stored = packed;
    crc = crc32c(stored);
  }
  const std::span<const uint8_t> parts[] = {stored};
  // If this fails the chunk's items and counters stay as they are; they are reset only once the
  // chunk has been written.
  ORV_TRY(write_chunk(static_cast<uint32_t>(chunk_items_), chunk_.size(), parts, crc));
  if (codec_ == kCodecStored) item_crc_ = internal::crc32c_shift(item_crc_, chunk_.size()) ^ chunk_crc_;
  chunk_crc_ = 0;
  chunk_items_ = 0;
  chunk_.clear();
  if (chunk_.capacity() > kChunkLimit + 4096) std::vector<uint8_t>().swap(chunk_);
  return {};
}

// raw is the length before compression, while the stored size is summed from the parts. The header
// has its own CRC over its first 16 bytes, so that the reader can check the lengths before it uses
// them. A chunk of 100 stored bytes takes 20 + 100 + 4 = 124.
Result<void> ContainerWriter::write_chunk(uint32_t items, uint64_t raw,
                                          std::span<const std::span<const uint8_t>> stored, uint32_t crc) {
  uint64_t size = 0;
  for (const auto& part : stored) size += part.size();
  uint8_t head[kChunkHead];
  head[0] = 'C';
  head[1] = 'K';
  head[2] = codec_;
  head[3] = 0;
  put_u32(head + 4, items);
  put_u32(head + 8, static_cast<uint32_t>(raw));
  put_u32(head + 12, static_cast<uint32_t>(size));
  put_u32(head + 16, crc32c({head, 16}));
  uint8_t tail[4];
  put_u32(tail, crc);
  // One reservation for the whole chunk, so that a refusal leaves no half chunk.
  ORV_TRY(reserve(kChunkHead + size + 4));
  ORV_TRY(emit({head, kChunkHead}));
  for (const auto& part : stored) ORV_TRY(emit(part));
  ORV_TRY(emit({tail, 4}));
  ++chunks_;
  items_ += items;
  raw_ += raw;
  return {};
}

Result<void> ContainerWriter::write_tail(const val::Val& footer) {
  // The open chunk must go out before written_ is read, which then is the footer's offset.
  ORV_TRY(flush_chunk());
  uint64_t footer_off = written_;
  std::vector<uint8_t> value = valcodec::encode(footer);
  if (value.size() > kMaxRawLen) return fail(Kind::Value, "container footer value too large");
  std::vector<uint8_t> f(kFooterHead);
  f[0] = 'F';
  f[1] = 'T';
  put_u16(f.data() + 2, 0);
  put_u64(f.data() + 4, chunks_);
  put_u64(f.data() + 12, items_);
  put_u64(f.data() + 20, raw_);
  put_u32(f.data() + 28, static_cast<uint32_t>(value.size()));
  f.insert(f.end(), value.begin(), value.end());
  // Covers the footer head and value. The trailer after it has no CRC; the reader checks it by its
  // magic and by the footer offset adding up to the total length.
  put_crc(f);
  size_t at = f.size();
  f.resize(at + kTrailer);
  put_u64(f.data() + at, footer_off);
  std::memcpy(f.data() + at + 8, kMagic, 4);
  return write_out(f);
}

Result<platform::Fd> ContainerWriter::finish_file(const val::Val& footer, bool keep_locked) {
  if (out_ == Out::Taken) return fail(Kind::Value, "container already finished");
  if (out_ == Out::Memory) return fail(Kind::Value, "container is in memory; use finish_memory");
  // If this fails out_ stays at File, so abandon() still removes the ".part" later.
  ORV_TRY(write_tail(footer));
  bool renamed = false;
  auto durable = [&]() -> Result<void> {
    if (failed_) return fail(*failed_);
    ORV_TRY(flush_file_buffer());
    // With durability set, the contents are synced before the rename, so the final name does not
    // appear over data that is not yet synced; syncing the directory afterwards makes the name
    // itself last.
    if (durability_) {
      if (auto s = platform::sync_file(file_.get(), *durability_); !s) return fail(std::move(s).error().at_path(part_path_));
    }
    if (auto r = platform::rename_no_replace(part_path_, path_); !r) {
      if (r.error().io_error() && r.error().io_error()->code == EEXIST)
        return fail(Kind::Exists, "result file " + lossy(path_) + " already exists");
      return fail(std::move(r).error().at_path(path_));
    }
    // The cleanup below may delete path_ only after our own rename. When the rename failed because
    // the name was taken, that file belongs to someone else.
    renamed = true;
    if (durability_) {
      if (auto s = platform::sync_dir(platform::parent_dir(path_), *durability_); !s)
        return fail(std::move(s).error().at_path(path_));
    }
    if (!keep_locked) {
      platform::fs().flock(file_.get(), LOCK_UN);
      // The last chance to hear of a deferred write error.
      ORV_TRY(file_.close(path_));
    }
    return {};
  };
  if (auto r = durable(); !r) {
    if (file_.valid()) platform::fs().flock(file_.get(), LOCK_UN);
    file_.reset();
    platform::fs().unlink(part_path_.c_str());
    if (renamed) platform::fs().unlink(path_.c_str());
    // reserved_ is left as it is, so the destructor returns these bytes to the budget.
    out_ = Out::Taken;
    return fail(std::move(r).error());
  }
  out_ = Out::Taken;
  reserved_ = 0;  // the bytes now belong to the finished file
  std::vector<uint8_t>().swap(file_buf_);
  // Already closed unless keep_locked was asked for; then the lock is handed over with the
  // descriptor.
  return std::move(file_);
}

Result<uint64_t> ContainerWriter::finish(const val::Val& footer) {
  ORV_TRY(finish_file(footer, /*keep_locked=*/false));
  return written_;
}

Result<std::pair<platform::Fd, uint64_t>> ContainerWriter::finish_locked(const val::Val& footer) {
  ORV_ASSIGN(platform::Fd fd, finish_file(footer, /*keep_locked=*/true));
  return std::make_pair(std::move(fd), written_);
}

Result<std::vector<uint8_t>> ContainerWriter::finish_memory(const val::Val& footer) {
  if (out_ == Out::Taken) return fail(Kind::Value, "container already finished");
  if (!memory_) return fail(Kind::Value, "container was moved into a file; use finish");
  ORV_TRY(write_tail(footer));
  out_ = Out::Taken;
  reserved_ = 0;
  return std::move(mem_);
}

Result<void> ContainerWriter::spill_to_file(std::string_view path, FinishSync durability,
                                            std::shared_ptr<Budget> budget) {
  if (out_ == Out::Taken) return fail(Kind::Value, "container already finished");
  if (!memory_) return fail(Kind::Value, "container is not in memory");
  std::string final_path(path), part = final_path + ".part";
  // The file and the reservation come before any change to the writer, so if either is refused it
  // goes on in memory.
  ORV_ASSIGN(platform::Fd fd, create_locked_part(part));
  if (budget) {
    if (auto r = budget->reserve(mem_.size()); !r) {
      // Stay in memory; the new ".part" goes again.
      platform::fs().flock(fd.get(), LOCK_UN);
      fd.reset();
      platform::fs().unlink(part.c_str());
      return r;
    }
  }
  std::vector<uint8_t> moved = std::move(mem_);
  mem_.clear();
  path_ = std::move(final_path);
  part_path_ = std::move(part);
  file_ = std::move(fd);
  file_off_ = 0;
  written_back_ = 0;
  file_buf_.clear();
  durability_ = durability;
  memory_ = false;
  out_ = Out::File;
  budget_ = std::move(budget);
  // A writer in memory has no budget, so the bytes written so far are first charged here.
  reserved_ += budget_ ? moved.size() : 0;
  // Goes round emit(), as written_ already includes these bytes and the footer offset depends on
  // it.
  if (auto r = write_file(moved); !r) {
    failed_ = r.error();
    return r;
  }
  return {};
}

// ---- reader ----

error::Error ContainerReader::corrupt(const std::string& detail) const {
  return Error(Kind::Corruption, "result container " + lossy(path_) + ": " + detail);
}

Result<void> ContainerReader::read_at(uint64_t pos, uint8_t* dst, size_t n) const {
  // Compared by subtraction, since pos + n could overflow with a large offset.
  if (pos > total_ || n > total_ - pos) return fail(corrupt("truncated"));
  if (in_memory_) {
    if (n) std::memcpy(dst, bytes_.data() + pos, n);
    return {};
  }
  while (n > 0) {
    ssize_t r = platform::fs().pread(fd_.get(), dst, n, static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    // A read error is no damage of the file: it passes as what it is.
    if (r < 0) return fail(Error::io_path(IoError::from_errno(errno), path_));
    if (r == 0) return fail(corrupt("truncated"));  // shorter than it was a moment ago
    dst += r;
    n -= static_cast<size_t>(r);
    pos += static_cast<uint64_t>(r);
  }
  return {};
}

Result<ContainerReader> ContainerReader::open_shared(std::string_view path) {
  std::string p(path);
  auto opened = fileutil::open_file(p, O_RDONLY | O_CLOEXEC);
  if (!opened) return fail(std::move(opened).error().at_path(p));
  platform::Fd f = std::move(*opened);
  // Only a lock held elsewhere refuses the open; other flock errors are let pass.
  if (platform::fs().flock(f.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    return fail(Error::io_path(IoError{EWOULDBLOCK, "the file is locked by another process (being removed)"}, p));
  return from_file(std::move(f), p);
}

Result<ContainerReader> ContainerReader::from_file(platform::Fd fd, std::string_view path) {
  ContainerReader r;
  r.path_ = std::string(path);
  auto size = platform::file_size(fd.get());
  if (!size) return fail(std::move(size).error().at_path(r.path_));
  r.total_ = *size;
  r.fd_ = std::move(fd);
  ORV_TRY(r.open_frame());
  return r;
}

Result<ContainerReader> ContainerReader::from_bytes(std::vector<uint8_t> bytes, std::string_view name) {
  ContainerReader r;
  r.path_ = std::string(name);
  r.total_ = bytes.size();
  r.bytes_ = std::move(bytes);
  r.in_memory_ = true;
  ORV_TRY(r.open_frame());
  return r;
}

Result<void> ContainerReader::open_frame() {
  const uint64_t L = total_;
  if (L < 24) return fail(corrupt("too short"));
  uint8_t head[8];
  ORV_TRY(read_at(0, head, 8));
  if (std::memcmp(head, kMagic, 4) != 0) return fail(corrupt("not a result container (magic)"));
  if (head[4] != 1) return fail(corrupt("unsupported version " + std::to_string(head[4])));
  if (head[5] != 0) return fail(corrupt("unknown header flags " + std::to_string(head[5])));
  const uint64_t K = get_u16(head + 6);
  if (12 + K > L) return fail(corrupt("truncated"));
  std::string kind(K, '\0');
  uint8_t hlen[4];
  ORV_TRY(read_at(8, reinterpret_cast<uint8_t*>(kind.data()), K));
  ORV_TRY(read_at(8 + K, hlen, 4));
  const uint64_t H = get_u32(hlen);
  // Header and footer values are bounded like items; no stated length is
  // allocated before it is checked against that bound and the file's size.
  if (H > kMaxRawLen || H > L) return fail(corrupt("header length"));
  uint8_t trailer[kTrailer];
  if (auto t = read_at(L - kTrailer, trailer, kTrailer); !t) {
    if (t.error().kind() != Kind::Corruption) return t;
    return fail(corrupt("trailer missing (incomplete file)"));
  }
  if (std::memcmp(trailer + 8, kMagic, 4) != 0) return fail(corrupt("trailer missing (incomplete file)"));
  const uint64_t header_end = 16 + K + H;
  footer_off_ = get_u64(trailer);
  if (footer_off_ < header_end) return fail(corrupt("header length"));
  // The first test protects the subtraction in the second. 48 is the size of a footer with an
  // empty value, trailer included.
  if (footer_off_ > L || L - footer_off_ < 48) return fail(corrupt("footer offset"));
  // header_end <= footer_off_ <= L: H bytes and their CRC lie inside the file.
  std::vector<uint8_t> value(H);
  uint8_t crc_bytes[4];
  ORV_TRY(read_at(12 + K, value.data(), H));
  ORV_TRY(read_at(12 + K + H, crc_bytes, 4));
  uint32_t c = crc32c({head, 8});
  c = crc32c_extend(c, {reinterpret_cast<const uint8_t*>(kind.data()), kind.size()});
  c = crc32c_extend(c, {hlen, 4});
  c = crc32c_extend(c, value);
  if (c != get_u32(crc_bytes)) return fail(corrupt("header checksum mismatch"));
  if (!utf8::valid(kind)) return fail(corrupt("kind is not UTF-8"));
  ORV_ASSIGN(header_, valcodec::decode_all(value));
  kind_ = std::move(kind);
  uint8_t fh[kFooterHead];
  ORV_TRY(read_at(footer_off_, fh, kFooterHead));
  if (fh[0] != 'F' || fh[1] != 'T') return fail(corrupt("footer tag"));
  if (get_u16(fh + 2) != 0) return fail(corrupt("footer reserved bytes"));
  const uint64_t F = get_u32(fh + 28);
  // The lengths must add up exactly: with L = 1000 and the footer at 900, F has to be 52. Extra
  // bytes between footer and trailer are refused too.
  if (F > kMaxRawLen || L != footer_off_ + F + 48) return fail(corrupt("footer length"));
  std::vector<uint8_t> fvalue(F);
  ORV_TRY(read_at(footer_off_ + kFooterHead, fvalue.data(), F));
  ORV_TRY(read_at(footer_off_ + kFooterHead + F, crc_bytes, 4));
  if (crc32c_extend(crc32c({fh, kFooterHead}), fvalue) != get_u32(crc_bytes))
    return fail(corrupt("footer checksum mismatch"));
  footer_chunks_ = get_u64(fh + 4);
  footer_items_ = get_u64(fh + 12);
  footer_raw_ = get_u64(fh + 20);
  ORV_ASSIGN(footer_, valcodec::decode_all(fvalue));
  pos_ = header_end;
  return {};
}

Result<void> ContainerReader::load_chunk() {
  const uint64_t at = pos_;
  const std::string where = std::to_string(at);
  // pos_ does not pass footer_off_: open_frame starts it at or before the footer and an accepted
  // chunk ends by it, so the subtraction cannot wrap.
  if (footer_off_ - pos_ < kChunkHead) return fail(corrupt("chunk header beyond the footer"));
  uint8_t h[kChunkHead];
  ORV_TRY(read_at(at, h, kChunkHead));
  if (h[0] != 'C' || h[1] != 'K' || h[3] != 0) return fail(corrupt("chunk tag at byte " + where));
  if (crc32c({h, 16}) != get_u32(h + 16)) return fail(corrupt("chunk header checksum mismatch at byte " + where));
  const uint8_t codec = h[2];
  const uint32_t items = get_u32(h + 4);
  const uint32_t raw_len = get_u32(h + 8);
  const uint64_t S = get_u32(h + 12);
  // Stored bytes: the raw bytes themselves, or a zlib stream of them, which
  // zlib keeps within its compressBound (and the stored-block fallback
  // within raw + 5 per 64 KiB + 6).
  const uint64_t max_stored = codec == kCodecStored ? uint64_t{raw_len} : uint64_t{raw_len} + raw_len / 1024 + 64;
  // These tests stand before the allocation of S bytes. A chunk without items is refused, so after
  // a successful load next_inner has an item to decode.
  if (raw_len > kMaxRawLen || items == 0 || S > max_stored || kChunkHead + S + 4 > footer_off_ - at)
    return fail(corrupt("chunk lengths at byte " + where));
  std::vector<uint8_t> stored(S);
  uint8_t crc_bytes[4];
  ORV_TRY(read_at(at + kChunkHead, stored.data(), S));
  ORV_TRY(read_at(at + kChunkHead + S, crc_bytes, 4));
  if (crc32c(stored) != get_u32(crc_bytes)) return fail(corrupt("chunk checksum mismatch at byte " + where));
  std::vector<uint8_t> raw;
  if (codec == kCodecStored) {
    raw = std::move(stored);
  } else if (codec == kCodecZlib) {
    // The stated raw length caps the output, so a small stream can't expand without bound; a
    // shorter result fails the length check below.
    auto inflated = zlib::decompress_with_limit(stored, raw_len);
    if (!inflated) return fail(corrupt("chunk zlib: " + inflated.error()));
    raw = std::move(*inflated);
  } else {
    return fail(corrupt("unknown chunk codec " + std::to_string(codec)));
  }
  if (raw.size() != raw_len) return fail(corrupt("chunk raw length"));
  pos_ = at + kChunkHead + S + 4;
  ++chunks_read_;
  items_read_ += items;
  chunk_ = std::move(raw);
  chunk_pos_ = 0;
  chunk_left_ = items;
  return {};
}

Result<std::optional<val::Val>> ContainerReader::next_inner() {
  for (;;) {
    if (chunk_left_ > 0) {
      size_t start = chunk_pos_;
      // A limit of 0 means none. The count is made before decoding, so an item over the limit is
      // not built.
      if (item_value_limit_ && valcodec::more_values_than(chunk_, chunk_pos_, item_value_limit_))
        return fail(error::Kind::SizeLimit,
                    "container item holds more than " + std::to_string(item_value_limit_) + " values");
      ORV_ASSIGN(val::Val v, valcodec::decode_at(chunk_, chunk_pos_, 0));
      // Runs over the encoded bytes in item order, whatever the chunking or codec, so after the
      // last item it matches the writer's item_crc().
      item_crc_ = crc32c_extend(item_crc_, std::span<const uint8_t>(chunk_).subspan(start, chunk_pos_ - start));
      if (kind_ == kRowsKind && !v.is_dict()) return fail(corrupt("result row is not a map"));
      --chunk_left_;
      if (chunk_left_ == 0 && chunk_pos_ < chunk_.size()) return fail(corrupt("chunk has bytes after its last item"));
      return std::optional<val::Val>(std::move(v));
    }
    if (chunk_pos_ < chunk_.size()) return fail(corrupt("chunk has bytes after its last item"));
    if (pos_ == footer_off_) {
      // Catches whole chunks missing or added, which the checksums of single chunks cannot notice.
      if (chunks_read_ == footer_chunks_ && items_read_ == footer_items_) return std::optional<val::Val>();
      return fail(corrupt("chunk or item count differs from the footer"));
    }
    ORV_TRY(load_chunk());
  }
}

std::optional<std::pair<uint64_t, uint64_t>> ContainerReader::file_id() const {
  struct stat st;
  if (in_memory_ || !fd_.valid() || platform::fs().fstat(fd_.get(), &st) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

void ContainerReader::close() {
  if (fd_.valid()) {
    platform::fs().flock(fd_.get(), LOCK_UN);
    fd_.reset();
  }
  if (!failed_) failed_ = corrupt("reader is closed");
}

// A failed item can leave chunk_pos_ in the middle of the chunk, so the error is kept and repeated
// rather than decoding on from there. The end is no error: asking again returns the empty optional
// again.
Result<std::optional<val::Val>> ContainerReader::next_value() {
  if (failed_) return fail(*failed_);
  auto r = next_inner();
  if (!r) failed_ = r.error();
  return r;
}

}  // namespace orvdb::container
