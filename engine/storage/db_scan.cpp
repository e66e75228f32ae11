// The block scan: rebuilds the storage state from a range of blocks, and the
// meta blocks it applies (deletes, checkpoints, DB_CONFIG).
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "engine/storage/db.h"
#include "engine/value/saturate.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"

namespace orvdb::db {
namespace {

using error::Error;
using error::Kind;

constexpr uint64_t kSmallBlock = 16384;       // blocks up to this size are read ahead in large chunks
constexpr uint64_t kChunkLarge = 64 * 1024;   // read-ahead among small blocks
constexpr uint64_t kChunkSmall = 512;         // read-ahead beside a large block
// A refill reads at least this much unless the file ends sooner.
constexpr uint64_t kMinRefill = 512;
constexpr uint64_t kPrefixWindow = 96;        // first look at a data block's prefix
constexpr uint64_t kMetaInWindow = 64 * 1024; // meta payloads read through the window
using error::num;

Error bootstrap_missing() { return Error::corruption("R0,u1 bootstrap missing or invalid end of file"); }

// Holds no end of range: the scan derives it from u_start and count.
struct DataPrefix {
  nat::Nat realm;
  uint64_t shape = 0;
  nat::Nat u_start;
  uint64_t count = 0;
  size_t len = 0;  // prefix length including its CRC
};

// Unlike the dense prefix, this one carries its last u explicitly, and the scan checks it against
// u_start.
struct SparsePrefix {
  nat::Nat realm;
  nat::Nat u_start;
  nat::Nat u_end;
  uint64_t groups = 0;
  uint64_t cells = 0;
  size_t len = 0;
};

// The array type counts the terminating null, so the tag is four characters. The size test comes
// first because memcmp would read past a shorter input.
bool has_tag(std::span<const uint8_t> in, const char (&tag)[5]) {
  return in.size() >= 4 && std::memcmp(in.data(), tag, 4) == 0;
}

// Expects pos just behind the last prefix field, where the CRC check starts. Any failure comes
// back as Corruption, the kind that parse_windowed answers with a larger window.
Result<void> sealed(std::span<const uint8_t> in, size_t& pos, const char* what, uint64_t bid, uint64_t at) {
  auto r = format::check_prefix_crc(in, pos);
  if (!r)
    return fail(Error::corruption(std::string(what) + " block " + num(bid) + " (byte " + num(at) +
                                  "): " + r.error().message()));
  return {};
}

// The fields are read in stored order, with pos carried from one to the next, so the order of
// these calls is the format. A window that ends too early fails here just as damaged bytes do;
// parse_windowed tells the two apart by trying again with more bytes.
Result<DataPrefix> parse_data_prefix(std::span<const uint8_t> in, uint64_t bid, uint64_t at) {
  if (!has_tag(in, "D28D")) return fail(Error::corruption("DATA block " + num(bid) + ": wrong tag"));
  size_t pos = 4;
  DataPrefix p;
  ORV_ASSIGN(p.realm, nat::get_vu(in, pos));
  ORV_ASSIGN(p.shape, nat::get_vu_u64(in, pos, "DATA shape"));
  ORV_ASSIGN(p.u_start, nat::get_vu(in, pos));
  ORV_ASSIGN(p.count, nat::get_vu_u64(in, pos, "DATA count"));
  ORV_TRY(sealed(in, pos, "DATA", bid, at));
  p.len = pos;
  return p;
}

Result<SparsePrefix> parse_sparse_prefix(std::span<const uint8_t> in, uint64_t bid, uint64_t at) {
  if (!has_tag(in, "SP28")) return fail(Error::corruption("SPARSE block " + num(bid) + ": wrong tag"));
  size_t pos = 4;
  SparsePrefix p;
  ORV_ASSIGN(p.realm, nat::get_vu(in, pos));
  ORV_ASSIGN(p.u_start, nat::get_vu(in, pos));
  ORV_ASSIGN(p.u_end, nat::get_vu(in, pos));
  ORV_ASSIGN(p.groups, nat::get_vu_u64(in, pos, "SPARSE groups"));
  ORV_ASSIGN(p.cells, nat::get_vu_u64(in, pos, "SPARSE cells"));
  ORV_TRY(sealed(in, pos, "SPARSE", bid, at));
  p.len = pos;
  return p;
}

// Parses a data block's prefix from a window that starts small and grows
// eightfold while the prefix may simply not fit yet.
template <class Parse>
auto parse_windowed(ScanBuf& buf, const storage::Storage& st, const BlockInfo& info, Parse parse)
    -> decltype(parse(std::span<const uint8_t>{})) {
  // Offsets passed to the buffer are absolute, so the window starts right behind the block header.
  const uint64_t start = info.offset + format::kHeaderSize;
  const uint64_t avail = st.len() > start ? st.len() - start : 0;
  const uint64_t plen = info.payload_len;
  // At least 4 bytes are asked for so that the tag can be compared, but never more than the file
  // still holds. A payload of 1000 bytes is tried with 96, then 768, then 1000.
  uint64_t win = std::min(std::min(std::max<uint64_t>(plen, 4), kPrefixWindow), avail);
  for (;;) {
    ORV_ASSIGN(auto bytes, buf.get(st, start, win));
    auto r = parse(bytes);
    // Only Corruption can mean that the window was too short, so other errors return at once. When
    // the window already covers the payload or reaches the end of the file, more bytes cannot help
    // and the error stands.
    if (r || r.error().kind() != Kind::Corruption || win >= plen || win >= avail) return r;
    win = std::min(std::min(win * 8, plen), avail);
  }
}

}  // namespace

Result<val::Val> parse_metadata_json(std::span<const uint8_t> payload) {
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (!utf8::valid(text)) return fail(Error::corruption("metadata UTF-8: " + utf8::fault(text)));
  return val::Val::from_json(text);
}

// The returned span points into the shared buffer, and a later call may refill it. Callers must
// finish with one span, or copy from it, before asking for the next.
Result<std::span<const uint8_t>> ScanBuf::get(const storage::Storage& st, uint64_t at, uint64_t len) {
  const uint64_t view = st.len();
  // The sum saturates, so an overflowing range ends at the largest value and is rejected below
  // instead of wrapping to a small offset.
  const uint64_t end = sat_add(at, len);
  if (end == std::numeric_limits<uint64_t>::max() || end > view)
    return fail(Error::corruption("read " + num(at) + ".." + num(end) + " beyond end of file " + num(view)));
  if (at >= offset && end <= offset + length)
    return std::span<const uint8_t>(buffer.data() + (at - offset), static_cast<size_t>(len));
  // Reads ahead by the chunk size but stops at the end of the file. With 10000 bytes in the file,
  // a 32-byte request at 9900 loads 100. The result still covers len, because end was checked
  // against view.
  uint64_t size = std::min(std::max({len, chunk, kMinRefill}), view - at);
  buffer.resize(static_cast<size_t>(size));
  // Invalidate first: a failed read must not leave stale bytes in the window.
  length = 0;
  ORV_TRY(st.read_exact_at(at, std::span<uint8_t>(buffer.data(), buffer.size())));
  offset = at;
  length = size;
  return std::span<const uint8_t>(buffer.data(), static_cast<size_t>(len));
}

// The scan passes each delete, checkpoint and config block through here in file order, so a later
// checkpoint or config replaces the values of an earlier one.
Result<void> StorageDb::apply_meta_block(const BlockInfo& info, std::span<const uint8_t> payload) {
  switch (info.kind) {
    case format::kRecordDelete: {
      size_t pos = 0;
      ORV_ASSIGN(nat::Nat realm, nat::get_vu(payload, pos));
      ORV_ASSIGN(nat::Nat u, nat::get_vu(payload, pos));
      // The two numbers must use up the payload exactly.
      if (pos != payload.size()) return fail(Error::corruption("DELETE trailing bytes"));
      register_delete(realm, static_cast<uint8_t>(info.flags & format::kFlagLaneNR), u, info.block_id);
      return {};
    }
    case format::kCheckpoint: {
      // A checkpoint with another tag is accepted but leaves checkpoint_info as it was.
      if (!has_tag(payload, "CP10")) return {};
      auto rest = payload.subspan(4);
      std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
      // A document that cannot be read leaves an empty one, not a failure.
      checkpoint_info = val::Val::dict();
      if (utf8::valid(text))
        if (auto doc = val::Val::from_json(text)) checkpoint_info = std::move(*doc);
      return {};
    }
    case format::kDbConfig: {
      ORV_ASSIGN(val::Val doc, parse_metadata_json(payload));
      // Only a dictionary is asked for its fields; anything else gives null and fails the contract
      // test. The lookup of the size further down relies on that.
      const val::Val* contract = doc.is_dict() ? doc.get("contract") : nullptr;
      if (!contract || !contract->if_str() || *contract->if_str() != kDbConfigContract)
        return fail(Error::corruption("unknown DB_CONFIG contract"));
      const val::Val* size = doc.get("max_db_size_bytes");
      // A config without a size sets the default again, even if an earlier block had set another
      // limit.
      if (!size) {
        max_db_size = kDefaultMaxDbSize;
        return {};
      }
      std::optional<big::BigInt> n;
      if (size->is_int() || size->is_bigint()) n = size->as_bigint();
      if (!n || n->sign() <= 0 || n->bit_length() > 127)
        return fail(Error::corruption("DB_CONFIG max_db_size_bytes must be >0"));
      // Sizes of up to 127 bits are accepted, but the field holds 64, so 2^64 is stored as 2^64 -
      // 1.
      max_db_size = n->fits_u64() ? n->to_u64() : std::numeric_limits<uint64_t>::max();
      return {};
    }
    default:
      return {};
  }
}

// Walks the blocks from one header to the next and returns the last system record seen. The record
// argument is the one already known to the caller; if there is none and the range holds none
// either, the scan fails.
Result<val::Val> StorageDb::open_scan_range(uint64_t from, uint64_t to, std::optional<val::Val> record) {
  std::optional<uint64_t> prev;
  // A scan that starts past the first block continues an earlier one, so its ids must lie above
  // the last covered id. A scan from the very start has no predecessor to compare with.
  if (from > format::kBlocksStart) prev = dir.covered_block_id;
  std::optional<uint64_t> last;
  uint64_t highest = 0;
  ScanBuf buf;
  if (from > to) return fail(bootstrap_missing());

  uint64_t p = from;
  while (p < to) {
    const uint64_t view = storage.len();
    // The test of view against the header size must precede the subtraction, which would otherwise
    // wrap for a tiny file.
    if (p < format::kBlocksStart || view < format::kHeaderSize || p > view - format::kHeaderSize)
      return fail(Error::corruption("invalid block offset " + num(p)));
    ORV_ASSIGN(auto head, buf.get(storage, p, format::kHeaderSize));
    auto checked = header_info(p, head, view);
    // A bad header is fatal unless it can be shown to belong to a directory block. Those can be
    // skipped because the scan rebuilds their content from the data blocks; the skip is kept as a
    // warning and a count.
    if (!checked) {
      std::array<uint8_t, format::kHeaderSize> raw{};
      ORV_TRY(storage.read_exact_at(p, raw));
      auto read = [this](uint64_t off, std::span<uint8_t> out) { return storage.read_exact_at(off, out).has_value(); };
      auto [damaged, end] = directory::damaged_directory_extent(read, p, raw, to);
      if (!damaged) return fail(std::move(checked).error());
      warnings.push_back("damaged block directory block at byte " + num(p) + " skipped (" +
                         checked.error().to_string() + ")");
      dir.skipped_dir_blocks += 1;
      p = end;
      continue;
    }
    const BlockInfo info = *checked;
    // Small blocks are likely to be followed by headers that fit the same read, so a large chunk
    // saves calls. Beside a large block, most of what was read ahead would be payload that the
    // scan steps over.
    buf.chunk = info.end - p <= kSmallBlock ? kChunkLarge : kChunkSmall;
    if (info.end > to) return fail(Error::corruption("system bootstrap: incomplete commit block"));

    const uint64_t payload_off = p + format::kHeaderSize;
    const uint64_t payload_end = payload_off + info.payload_len;
    const auto lane = static_cast<uint8_t>(info.flags & format::kFlagLaneNR);
    switch (info.kind) {
      case format::kData: {
        const uint64_t bid = info.block_id;
        ORV_ASSIGN(DataPrefix pre, parse_windowed(buf, storage, info, [&](std::span<const uint8_t> in) {
                     return parse_data_prefix(in, bid, p);
                   }));
        if (pre.u_start == nat::Nat(0)) return fail(Error::corruption("DATA block " + num(bid) + ": u_start = 0"));
        const uint64_t table_off = payload_off + pre.len;
        // 4 * (count + 1) bytes; a count this large cannot fit any payload.
        if (pre.count >= (uint64_t{1} << 61) || table_off > payload_end ||
            4 * (pre.count + 1) > payload_end - table_off)
          return fail(Error::corruption("DATA block " + num(bid) + ": offset table too large"));
        // The table has one entry more than there are records: 100 records take 4 * 101 = 404
        // bytes.
        const uint64_t table_end = table_off + 4 * (pre.count + 1);
        ORV_ASSIGN(auto last_entry, buf.get(storage, table_end - 4, 4));
        // The last entry is the length of the data behind the table, so it must lead exactly to
        // the end of the payload. With a table ending at 8656 and a last entry of 300, the payload
        // has to end at 8956.
        if (table_end + format::get_u32(last_entry.data()) != payload_end)
          return fail(Error::corruption("DATA block " + num(bid) + " (byte " + num(p) +
                                        "): prefix and offset table contradict each other"));
        DenseSegment s;
        s.realm = std::move(pre.realm);
        // This must run before u_start is moved away on the next line. An empty block gets its
        // start as its end, since count - 1 would wrap at 0; otherwise a start of 151 with 150
        // records ends at 300.
        s.u_end = pre.count == 0 ? pre.u_start : nat::Nat::add_u64(pre.u_start, pre.count - 1);
        s.u_start = std::move(pre.u_start);
        s.shape = pre.shape;
        s.count = pre.count;
        s.block_id = bid;
        s.block_off = p;
        s.payload_off = payload_off;
        s.table_off = table_off;
        s.table_end = table_end;
        s.payload_len = info.payload_len;
        s.lane = lane;
        ORV_TRY(register_segment(std::move(s)));
        break;
      }
      case format::kSparse: {
        const uint64_t bid = info.block_id;
        ORV_ASSIGN(SparsePrefix pre, parse_windowed(buf, storage, info, [&](std::span<const uint8_t> in) {
                     return parse_sparse_prefix(in, bid, p);
                   }));
        if (pre.groups < 1 || pre.cells < 1 || pre.u_start == nat::Nat(0) || pre.u_end < pre.u_start)
          return fail(Error::corruption("SPARSE block " + num(bid) + ": invalid range/group"));
        if (pre.len > info.payload_len)
          return fail(Error::corruption("SPARSE block " + num(bid) + ": prefix too large"));
        SparseSegment s;
        s.realm = std::move(pre.realm);
        s.u_start = std::move(pre.u_start);
        s.u_end = std::move(pre.u_end);
        s.groups = pre.groups;
        s.cells = pre.cells;
        s.block_id = bid;
        s.block_off = p;
        s.payload_off = payload_off;
        s.data_off = payload_off + pre.len;
        s.payload_len = info.payload_len;
        s.lane = lane;
        register_sparse_segment(std::move(s));
        break;
      }
      case format::kRecordDelete:
      case format::kCheckpoint:
      case format::kDbConfig: {
        // Payloads that come through the window have their CRC checked here, before anything is
        // applied.
        if (info.payload_len <= kMetaInWindow) {
          ORV_ASSIGN(auto payload, buf.get(storage, payload_off, info.payload_len));
          if (format::crc32(payload) != info.payload_crc)
            return fail(Error::corruption("block " + num(info.block_id) + ": payload CRC mismatch"));
          ORV_TRY(apply_meta_block(info, payload));
        } else {
          ORV_ASSIGN(auto block, read_block(p));
          ORV_TRY(apply_meta_block(info, block.second));
        }
        // The offsets are noted only after the block was applied, and the last block of each kind
        // wins.
        if (info.kind == format::kCheckpoint) dir.checkpoint_off = p;
        if (info.kind == format::kDbConfig) dir.config_off = p;
        break;
      }
      case format::kSecondaryRoot:
        ORV_TRY(hooks->parse_secondary_directory(*this, info));
        break;
      case format::kSystemRecord: {
        ORV_ASSIGN(auto block, read_block(p));
        ORV_ASSIGN(val::Val next, parse_metadata_json(block.second));
        // The new record is checked against the one in force, or against null for the first, and
        // replaces it only if the check passes.
        ORV_TRY(hooks->check_record(next, record ? &*record : nullptr));
        const val::Val* cells = next.get("cells");
        if (cells && cells->get("9")) math_constants_stored = true;
        record = std::move(next);
        dir.system_off = p;
        break;
      }
      case format::kDirectory:
        break;  // rebuilt from the data blocks themselves
      case format::kSecondaryPages:
        dir.tail_secondary_pages += 1;
        break;
      default:  // the schema kinds
        return fail(Error::corruption("layout metadata must not be stored inside the DB"));
    }

    // Ids may have gaps but must rise strictly, so a repeated id fails as well. Skipped directory
    // blocks do not take part in this.
    if (prev && info.block_id <= *prev)
      return fail(Error::corruption("block " + num(info.block_id) + " at byte " + num(p) +
                                    ": block ids not ascending (previous " + num(*prev) + ")"));
    prev = info.block_id;
    last = info.block_id;
    highest = std::max(highest, info.block_id);
    p = info.end;
  }

  if (!record) return fail(bootstrap_missing());
  // The end of data and the id counters are set only after the whole range was read and a record
  // was found.
  data_end = to;
  // Never lowers the counter: with a highest id of 41 it becomes at least 42, and an empty range
  // leaves any value above 0 alone.
  next_block_id = std::max(next_block_id, sat_add(highest, 1));
  if (last) dir.covered_block_id = *last;
  return std::move(*record);
}

}  // namespace orvdb::db
