/*
 * Stores merged cells as runs in a shared temporary file and streams them back one record at a
 * time. TempWriter::record encodes each cell into a RunWriter, and finish closes the run and
 * yields the byte range that TempStream::open takes. On the read side take_bytes is the one place
 * that moves the position and extends the checksum, while peek only looks into a window over the
 * file; read_vu and advance build on both. A run counts as intact only once advance has passed the
 * end marker, so records handed out earlier are still unverified.
 */
#include "engine/maint/spill.h"

#include <algorithm>
#include <cstring>

#include "engine/platform/platform.h"
#include "engine/storage/format.h"
#include "engine/value/varint.h"

namespace orvdb::db::merge {

using error::Error;

namespace {

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

Error run_damaged(std::string_view what) {
  return Error::corruption("temporary merge run damaged (" + std::string(what) + ")");
}

size_t run_buffer_size(size_t runs) noexcept {
  // With 32 runs each window is 1 MiB, with 33 it is 1016800 bytes. Above 8192 runs the 4 KiB
  // minimum applies and the total exceeds the budget.
  return std::clamp(kRunWindowBudget / std::max<size_t>(runs, 1), kRunWindowMin, kRunBuffer);
}

// ---- TempFile ----

Result<std::shared_ptr<TempFile>> TempFile::create(std::string_view folder) {
  ORV_ASSIGN(fileutil::Fd fd, platform::anonymous_temp(folder, "orvdb_merge"));
  return std::make_shared<TempFile>(std::move(fd), "temporary merge run");
}

// ---- TempWriter ----

TempWriter::TempWriter(std::shared_ptr<TempFile> file)
    : file_(std::move(file)), out_(file_, as_bytes(kRunMagic), kRunBuffer) {}

Result<void> TempWriter::write(std::span<const uint8_t> bytes) { return out_.write(bytes); }

Result<void> TempWriter::record(const nat::Nat& u, const nat::Nat& v, uint64_t block_id, uint8_t flags,
                                std::optional<uint8_t> type, std::span<const uint8_t> data) {
  std::vector<uint8_t> head;
  head.reserve(48);
  head.push_back(0x01);
  u.put_vu(head);
  v.put_vu(head);
  nat::put_vu64(head, block_id);
  head.push_back(flags);
  head.push_back(type ? *type : kNoType);
  nat::put_vu64(head, data.size());
  ORV_TRY(write(head));
  ORV_TRY(write(data));
  ++count_;
  return {};
}

Result<std::optional<TempRun>> TempWriter::finish() {
  ORV_ASSIGN(auto range, out_.finish(count_));
  if (count_ == 0) return std::optional<TempRun>{};
  return std::optional<TempRun>{TempRun{file_, range.first, range.second}};
}

// ---- TempStream ----

Result<TempStream> TempStream::open(const TempRun& run, size_t buf_size) {
  TempStream s;
  s.file_ = run.file;
  s.start_ = run.start;
  // Keeps end_ - pos_ from wrapping when a run's end lies before its start.
  s.end_ = std::max(run.start, run.end);
  s.pos_ = run.start;
  s.win_start_ = run.start;
  ORV_ASSIGN(auto magic, s.take_bytes(kRunMagic.size(), buf_size));
  if (!std::equal(magic.begin(), magic.end(), as_bytes(kRunMagic).begin())) return fail(run_damaged("magic"));
  ORV_TRY(s.advance(buf_size));
  return s;
}

// The span points into win_, so it is void once a later call refills or frees the window.
Result<std::span<const uint8_t>> TempStream::peek(uint64_t n, size_t buf_size) {
  const uint64_t left = end_ - pos_;
  const uint64_t want = std::min(n, left);
  const uint64_t win_end = win_start_ + win_.size();
  // After take_bytes has read around the window, pos_ may lie beyond it even when want is 0;
  // refilling then too keeps off within win_.
  if (pos_ < win_start_ || pos_ + want > win_end) {
    const uint64_t len = std::min<uint64_t>(std::max<uint64_t>(n, buf_size), left);
    win_.resize(static_cast<size_t>(len));
    win_start_ = pos_;
    if (auto r = file_->read_at(pos_, win_); !r) {
      // With the window emptied, a later peek reads again instead of serving bytes that never
      // arrived.
      win_.clear();
      return fail(std::move(r).error());
    }
  }
  const size_t off = static_cast<size_t>(pos_ - win_start_);
  return std::span<const uint8_t>(win_).subspan(off, std::min<size_t>(win_.size() - off, static_cast<size_t>(want)));
}

Result<std::vector<uint8_t>> TempStream::take_bytes(uint64_t n, size_t buf_size) {
  if (n > end_ - pos_) return fail(run_damaged("truncated"));
  std::vector<uint8_t> out;
  if (n > buf_size) {
    out.resize(static_cast<size_t>(n));
    ORV_TRY(file_->read_at(pos_, out));
  } else {
    ORV_ASSIGN(auto got, peek(n, buf_size));
    if (got.size() < n) return fail(run_damaged("truncated"));
    out.assign(got.begin(), got.begin() + static_cast<ptrdiff_t>(n));
  }
  // Consumed bytes enter the checksum once and in file order; bytes that were only peeked at do
  // not.
  crc_ = format::crc32_extend(crc_, out);
  pos_ += n;
  return out;
}

Result<nat::Nat> TempStream::read_vu(size_t buf_size) {
  ORV_ASSIGN(auto ahead, peek(16, buf_size));
  std::vector<uint8_t> bytes;
  // The last byte of a varint has its top bit clear: 300 is stored as AC 02, so stop is at index 1
  // and two bytes are taken.
  auto stop = std::find_if(ahead.begin(), ahead.end(), [](uint8_t b) { return b < 0x80; });
  if (stop != ahead.end()) {
    ORV_ASSIGN(bytes, take_bytes(static_cast<uint64_t>(stop - ahead.begin()) + 1, buf_size));
  } else {
    // A varint longer than the look-ahead.
    for (;;) {
      ORV_ASSIGN(auto one, take_bytes(1, buf_size));
      bytes.push_back(one[0]);
      if (one[0] < 0x80) break;
    }
  }
  size_t at = 0;
  return nat::get_vu(bytes, at);
}

Result<void> TempStream::advance(size_t buf_size) {
  // Data is skipped only when none of it was taken, so a caller takes all data_len bytes or none.
  // Skipped bytes still go through take_bytes because the checksum covers them.
  if (head_ && pos_ == head_->data_pos) {
    for (uint64_t left = head_->data_len; left > 0;) {
      const uint64_t piece = std::min<uint64_t>(left, kRunBuffer);
      ORV_TRY(take_bytes(piece, buf_size));
      left -= piece;
    }
  }
  head_.reset();
  if (finished_) return {};

  ORV_ASSIGN(auto marker, take_bytes(1, buf_size));
  if (marker[0] == 0x01) {
    TempHead h;
    ORV_ASSIGN(h.u, read_vu(buf_size));
    ORV_ASSIGN(h.v, read_vu(buf_size));
    ORV_ASSIGN(nat::Nat block, read_vu(buf_size));
    auto block_id = block.to_u64();
    if (!block_id) return fail(run_damaged("block id"));
    h.block_id = *block_id;
    ORV_ASSIGN(auto ft, take_bytes(2, buf_size));
    h.flags = ft[0];
    if (ft[1] != kNoType) {
      if (ft[1] < 1 || ft[1] > 15) return fail(run_damaged("type code"));
      h.type = ft[1];
    }
    ORV_ASSIGN(nat::Nat length, read_vu(buf_size));
    auto len = length.to_u64();
    if (!len || *len > end_ - pos_) return fail(run_damaged("length"));
    ++count_;
    h.data_pos = pos_;
    h.data_len = *len;
    head_ = std::move(h);
    return {};
  }
  if (marker[0] != 0x00) return fail(run_damaged("record marker"));

  ORV_ASSIGN(auto count, take_bytes(8, buf_size));
  // Saved before the stored CRC is consumed, since take_bytes mixes those four bytes into crc_ as
  // well.
  const uint32_t kept = crc_;
  crc_ = 0;
  ORV_ASSIGN(auto crc, take_bytes(4, buf_size));
  if (format::get_u64(count.data()) != count_ || format::get_u32(crc.data()) != kept || pos_ != end_)
    return fail(run_damaged("CRC"));
  finished_ = true;
  win_.clear();
  win_.shrink_to_fit();
  return {};
}

}  // namespace orvdb::db::merge
