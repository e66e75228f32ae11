#include "engine/maint/verify.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/index/sec_verify.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "engine/maint/fmt_bytes.h"
#include "engine/storage/format.h"
#include "engine/value/siphash.h"
#include "engine/value/utf8.h"
#include "engine/value/varint.h"

namespace orvdb::db::maint {

namespace {

using error::Error;
using nat::Nat;

// ---- SipHash-1-3, key (0, 0) ----------------------------------------------------

using Sip = siphash::State;

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// ---- texts ---------------------------------------------------------------------

using error::num;

std::string at_byte(uint64_t pos, const std::string& text) { return "at byte " + num(pos) + ": " + text; }

Error corrupt(const char* text) { return Error::corruption(text); }

const char* lane_name(uint8_t lane) { return lane == 0 ? "NL" : "NR"; }

std::string key_text(const LaneKey& key) {
  return "realm " + key.realm.to_string() + " lane " + std::to_string(key.lane);
}

// ---- reading the file ------------------------------------------------------------

// A read-ahead window over the database file. A span it answers stays valid
// until the next call.
class Window {
 public:
  static constexpr uint64_t kSize = 1u << 20;

  Window(const storage::Storage& st, uint64_t end) : st_(st), end_(end) {}

  Result<std::span<const uint8_t>> get(uint64_t at, uint64_t len) {
    if (at >= off_ && at - off_ <= have_ && len <= have_ - (at - off_)) {
      return std::span<const uint8_t>(buf_.data() + (at - off_), static_cast<size_t>(len));
    }
    if (len > kSize) {
      big_.resize(static_cast<size_t>(len));
      ORV_TRY(st_.read_exact_at(at, std::span<uint8_t>(big_.data(), big_.size())));
      return std::span<const uint8_t>(big_.data(), big_.size());
    }
    // Fill a whole window when the file holds it; a window that cannot be
    // read falls back to the exact range, so only the bytes asked for can
    // fail a read.
    have_ = 0;
    const uint64_t fill = end_ > at ? std::max(len, std::min(kSize, end_ - at)) : len;
    // Sized to what this read needs: most files are smaller than a window.
    if (buf_.size() < fill) buf_.resize(static_cast<size_t>(fill));
    if (fill > len) {
      if (st_.read_exact_at(at, std::span<uint8_t>(buf_.data(), static_cast<size_t>(fill)))) {
        off_ = at;
        have_ = fill;
        return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(len));
      }
    }
    ORV_TRY(st_.read_exact_at(at, std::span<uint8_t>(buf_.data(), static_cast<size_t>(len))));
    off_ = at;
    have_ = len;
    return std::span<const uint8_t>(buf_.data(), static_cast<size_t>(len));
  }

 private:
  const storage::Storage& st_;
  uint64_t end_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> big_;
  uint64_t off_ = 0;
  uint64_t have_ = 0;
};

struct Block {
  BlockInfo info;
  std::span<const uint8_t> payload;
};

// The block reader's checks (`db::Db::read_block`) over the window:
// the offset, the header, the end within the file, the payload CRC.
Result<Block> read_block_at(const StorageDb& db, Window& win, uint64_t pos, uint64_t end) {
  if (pos < format::kBlocksStart || end < format::kHeaderSize || pos > end - format::kHeaderSize) {
    return fail(Error::corruption("invalid block offset " + num(pos)));
  }
  ORV_ASSIGN(auto header, win.get(pos, format::kHeaderSize));
  ORV_ASSIGN(BlockInfo info, db.header_info(pos, header, end));
  ORV_ASSIGN(auto payload, win.get(pos + format::kHeaderSize, info.payload_len));
  if (format::crc32(payload) != info.payload_crc) {
    return fail(Error::corruption("block " + num(info.block_id) + ": payload CRC mismatch"));
  }
  return Block{info, payload};
}

// ---- the working state -------------------------------------------------------------

// (u, block id) of the DELETE entries of one (realm, lane): u below 2^64 in
// `small`, larger ones in `big`.
struct DelList {
  std::vector<std::pair<uint64_t, uint64_t>> small;
  std::vector<std::pair<Nat, uint64_t>> big;

  void add(const Nat& u, uint64_t block_id) {
    if (u.is_small()) {
      small.emplace_back(u.small(), block_id);
    } else {
      big.emplace_back(u, block_id);
    }
  }
};

// Compares the DELETE blocks of the file with the directory's entries of one
// (realm, lane), both as (u, block id): `missing` counts the file's blocks
// whose u the directory records with no id or a lower one (what
// `db::Db::delete_block_id` answers: the highest id of the u's entries),
// `orphans` the directory's entries whose u has no DELETE block in the file.
template <class U>
void compare_deletes(std::vector<std::pair<U, uint64_t>>& file, std::vector<std::pair<U, uint64_t>>& dir,
                     uint64_t& missing, uint64_t& orphans) {
  // Mostly in order already (blocks in ascending u, the directory by start).
  if (!std::is_sorted(file.begin(), file.end())) std::sort(file.begin(), file.end());
  if (!std::is_sorted(dir.begin(), dir.end())) std::sort(dir.begin(), dir.end());
  size_t i = 0, j = 0;
  while (i < file.size() || j < dir.size()) {
    // The next u of either list and the extent of its group in both.
    const U& u = j == dir.size() || (i < file.size() && file[i].first < dir[j].first) ? file[i].first : dir[j].first;
    size_t fi = i, dj = j;
    while (fi < file.size() && file[fi].first == u) ++fi;
    while (dj < dir.size() && dir[dj].first == u) ++dj;
    if (dj == j) {
      missing += fi - i;
    } else {
      const uint64_t newest = dir[dj - 1].second;
      for (size_t k = i; k < fi; ++k)
        if (newest < file[k].second) missing += 1;
      if (fi == i) orphans += dj - j;
    }
    i = fi;
    j = dj;
  }
}

// Whether a dense record surely decodes against the shape: every BASE value
// complete (texts valid UTF-8) and nothing after them. Conservative: a record
// it does not accept goes to `db::Db::decode_dense_record`, whose answer
// counts; one it accepts that decoder accepts too.
// An unsigned varint of at most 9 bytes (below 2^63) at pos; false (pos
// unchanged) for anything else, which `nat::get_vu` then reads.
inline bool short_varint(std::span<const uint8_t> in, size_t& pos, Nat& out) {
  uint64_t v = 0;
  size_t i = pos;
  for (int shift = 0; shift < 63; shift += 7) {
    if (i == in.size()) return false;
    const uint8_t b = in[i++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      out = Nat(v);
      pos = i;
      return true;
    }
  }
  return false;
}

// One BASE field of a shape for `plain_record_ok`: its type and, for the
// fixed-width types, its width.
struct FieldStep {
  codec::TypeCode type = codec::TypeCode::U8;
  uint8_t width = 0;
};

std::vector<FieldStep> field_steps(const std::vector<codec::FieldDef>& fields) {
  std::vector<FieldStep> out;
  out.reserve(fields.size());
  for (const codec::FieldDef& f : fields) out.push_back(FieldStep{f.type, static_cast<uint8_t>(f.type.fixed_width())});
  return out;
}

// Whether every byte is below 0x80 (then the text is valid UTF-8).
inline bool ascii(const uint8_t* p, size_t n) {
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

bool plain_record_ok(std::span<const FieldStep> fields, std::span<const uint8_t> rec) {
  const size_t size = rec.size();
  const uint8_t* p = rec.data();
  size_t pos = 0;
  for (const FieldStep& f : fields) {
    const codec::TypeCode t = f.type;
    if (const size_t w = f.width) {
      if (size - pos < w) return false;
      pos += w;
      continue;
    }
    switch (t) {
      case codec::TypeCode::VarUint:
      case codec::TypeCode::VarInt:
        while (pos < size && (p[pos] & 0x80)) ++pos;
        if (pos == size) return false;
        ++pos;
        break;
      case codec::TypeCode::Utf8:
      case codec::TypeCode::Bytes: {
        uint64_t n = 0;
        int shift = 0;
        for (;;) {
          if (pos == size || shift > 56) return false;
          const uint8_t b = p[pos++];
          n |= static_cast<uint64_t>(b & 0x7f) << shift;
          if (!(b & 0x80)) break;
          shift += 7;
        }
        if (n > size - pos) return false;
        if (t == codec::TypeCode::Utf8 && !ascii(p + pos, static_cast<size_t>(n)) &&
            !utf8::valid(std::string_view(reinterpret_cast<const char*>(p + pos), static_cast<size_t>(n)))) {
          return false;
        }
        pos += static_cast<size_t>(n);
        break;
      }
      default:
        return false;
    }
  }
  return pos == size;
}

struct Verifier {
  Db& db;
  const bool deep;
  const uint64_t end;
  Window win;

  std::vector<std::string> errors;  // the first kVerifyMaxErrors
  uint64_t error_count = 0;
  std::vector<std::string> warnings;

  uint64_t scanned_blocks = 0;
  uint64_t physical_records = 0;
  uint64_t secondary_entries = 0;

  std::unordered_set<uint64_t> dir_in_use;
  std::map<LaneKey, DeepAgg> aggs;
  // The last aggregate used: consecutive blocks mostly share their key.
  const LaneKey* last_key = nullptr;
  DeepAgg* last_agg = nullptr;
  // The file's DELETE blocks per (realm, lane), compared with the
  // directory after the scan.
  std::map<LaneKey, DelList> file_deletes;
  const LaneKey* last_del_key = nullptr;
  DelList* last_del = nullptr;
  uint64_t missing_deletes = 0;
  uint64_t orphan_deletes = 0;
  std::optional<std::string> deletes_unreadable;
  uint64_t file_newest = 0;
  DirFingerprint fingerprint;

  // Reused per DATA block.
  DenseSegment dense_seg;
  // The BASE fields of the shapes met, for `plain_record_ok`.
  std::unordered_map<uint64_t, std::vector<FieldStep>> shape_steps;

  // The steps of a shape; null when the handle has no such shape.
  const std::vector<FieldStep>* steps_of(uint64_t shape_id) {
    if (auto it = shape_steps.find(shape_id); it != shape_steps.end()) return &it->second;
    auto def = db.shapes.find(shape_id);
    if (def == db.shapes.end()) return nullptr;
    return &shape_steps.emplace(shape_id, field_steps(def->second.fields)).first->second;
  }

  Verifier(Db& db, bool deep) : db(db), deep(deep), end(db.storage.len()), win(db.storage, end) {}

  void error(std::string text) {
    error_count += 1;
    if (errors.size() < kVerifyMaxErrors) errors.push_back(std::move(text));
  }

  DeepAgg& agg(const Nat& realm, uint8_t lane) {
    if (last_key && last_key->lane == lane && last_key->realm == realm) return *last_agg;
    auto it = aggs.try_emplace(LaneKey{realm, lane}).first;
    last_key = &it->first;
    last_agg = &it->second;
    return it->second;
  }

  void note_newest(DeepAgg& a, uint64_t block_id) {
    a.newest_data_block = std::max(a.newest_data_block, block_id);
    file_newest = std::max(file_newest, block_id);
  }

  // The root, the runs and every page of the segment indexes, when the
  // handle has a directory root.
  void collect_dir_in_use() {
    if (db.dir.root_off == 0) return;
    dir_in_use.insert(db.dir.root_off);
    for (const directory::RunMeta& r : db.dir.runs) dir_in_use.insert(r.offset);
    auto pages = [&](const auto& index) {
      for (const segindex::RunPtr& run : index.runs())
        run->each_page([&](const segindex::PageRef& page) { dir_in_use.insert(page.offset); });
    };
    for (const auto& [key, idx] : db.dense) pages(idx.segments);
    for (const auto& [key, idx] : db.sparse) pages(idx.segments);
    for (const auto& [key, idx] : db.deletes) pages(idx.index);
  }

  // ---- content checks by kind ----

  Result<void> check_data(const BlockInfo& info, std::span<const uint8_t> p) {
    if (p.size() < 4 || std::memcmp(p.data(), dense::kTag, 4) != 0) return fail(corrupt("DATA wrong tag"));
    size_t pos = 4;
    ORV_ASSIGN(Nat realm, nat::get_vu(p, pos));
    ORV_ASSIGN(uint64_t shape, nat::get_vu_u64(p, pos, "DATA shape"));
    ORV_ASSIGN(Nat u_start, nat::get_vu(p, pos));
    ORV_ASSIGN(uint64_t n, nat::get_vu_u64(p, pos, "DATA count"));
    ORV_TRY(format::check_prefix_crc(p, pos));
    const uint64_t table_off = pos;
    const uint64_t size = p.size();
    // 4 * (n + 1) bytes; a count this large fits no payload.
    if (n >= (uint64_t{1} << 61) || table_off > size || 4 * (n + 1) > size - table_off) {
      return fail(corrupt("DATA offset table incomplete"));
    }
    const uint64_t table_end = table_off + 4 * (n + 1);
    const uint8_t* table = p.data() + table_off;
    if (table_end + format::get_u32(table + 4 * n) != size) {
      return fail(corrupt("DATA record area/offset table contradict each other"));
    }
    physical_records += n;
    if (!deep) return {};

    const uint8_t lane = static_cast<uint8_t>(info.flags & format::kFlagLaneNR);
    DenseSegment& seg = dense_seg;
    seg.u_end = n == 0 ? u_start : Nat::add_u64(u_start, n - 1);
    seg.realm = std::move(realm);
    seg.u_start = std::move(u_start);
    seg.shape = shape;
    seg.count = n;
    seg.block_id = info.block_id;
    seg.block_off = info.offset;
    seg.payload_off = info.offset + format::kHeaderSize;
    seg.table_off = seg.payload_off + table_off;
    seg.table_end = seg.payload_off + table_end;
    seg.payload_len = info.payload_len;
    seg.lane = lane;
    const std::vector<FieldStep>* fields = steps_of(shape);
    uint32_t lo = format::get_u32(table);
    for (uint64_t i = 0; i < n; ++i) {
      const uint32_t hi = format::get_u32(table + 4 * (i + 1));
      if (lo > hi || table_end + hi > size) return fail(corrupt("DATA record offset invalid"));
      const auto rec = p.subspan(static_cast<size_t>(table_end + lo), hi - lo);
      if (!fields || !plain_record_ok(*fields, rec)) ORV_TRY(db.decode_dense_record(seg, rec));
      lo = hi;
    }
    DeepAgg& a = agg(seg.realm, lane);
    a.dense_records += n;
    a.dense_shapes.insert(shape);
    if (!a.largest_dense_u || *a.largest_dense_u < seg.u_end) a.largest_dense_u = seg.u_end;
    a.dense_ranges.emplace_back(seg.u_start, seg.u_end);
    note_newest(a, info.block_id);
    fingerprint.add_dense(seg, +1);
    return {};
  }

  Result<void> check_delete(const BlockInfo& info, std::span<const uint8_t> p) {
    size_t pos = 0;
    Nat realm, u;
    if (!short_varint(p, pos, realm) || !short_varint(p, pos, u)) {
      pos = 0;
      ORV_ASSIGN(realm, nat::get_vu(p, pos));
      ORV_ASSIGN(u, nat::get_vu(p, pos));
    }
    const uint8_t lane = static_cast<uint8_t>(info.flags & format::kFlagLaneNR);
    DeepAgg& a = agg(realm, lane);
    note_newest(a, info.block_id);
    a.overlay_data = true;
    // The directory's answer for (realm, lane, u) is compared after the scan
    // (`compare_file_deletes`), all blocks at once.
    if (!last_del_key || last_del_key->lane != lane || !(last_del_key->realm == realm)) {
      auto it = file_deletes.try_emplace(LaneKey{std::move(realm), lane}).first;
      last_del_key = &it->first;
      last_del = &it->second;
    }
    last_del->add(u, info.block_id);
    return {};
  }

  Result<void> check_secondary_root(std::span<const uint8_t> p) {
    size_t pos = std::min<size_t>(4, p.size());
    ORV_TRY(nat::get_vu(p, pos));
    ORV_TRY(nat::get_vu(p, pos));
    ORV_ASSIGN(uint64_t count, nat::get_vu_u64(p, pos, "SECONDARY entries"));
    secondary_entries += count;
    return {};
  }

  Result<void> check_sparse(const BlockInfo& info, std::span<const uint8_t> p) {
    if (p.size() < 4 || std::memcmp(p.data(), sparse::kTag, 4) != 0) return fail(corrupt("SPARSE wrong tag"));
    size_t pos = 4;
    SparseSegment seg;
    ORV_ASSIGN(seg.realm, nat::get_vu(p, pos));
    ORV_ASSIGN(seg.u_start, nat::get_vu(p, pos));
    ORV_ASSIGN(seg.u_end, nat::get_vu(p, pos));
    ORV_ASSIGN(seg.groups, nat::get_vu_u64(p, pos, "SPARSE groups"));
    ORV_ASSIGN(seg.cells, nat::get_vu_u64(p, pos, "SPARSE cells"));
    ORV_TRY(format::check_prefix_crc(p, pos));
    if (seg.groups == 0 || seg.cells == 0 || seg.u_end < seg.u_start) {
      return fail(corrupt("SPARSE range/group invalid"));
    }
    seg.block_id = info.block_id;
    seg.block_off = info.offset;
    seg.payload_off = info.offset + format::kHeaderSize;
    seg.data_off = seg.payload_off + pos;
    seg.payload_len = info.payload_len;
    seg.lane = static_cast<uint8_t>(info.flags & format::kFlagLaneNR);
    ORV_ASSIGN(vindex::GroupIndex groups, db.sparse_group_index(seg, p));
    if (groups.entries.size() != seg.groups) return fail(corrupt("SPARSE group count contradicts stream"));
    if (!deep) return {};

    for (const sparse::GroupEntry& g : groups.entries) {
      // The group index checked every record against the payload.
      const uint64_t at = g.offset - seg.payload_off;
      ORV_TRY(db.decode_sparse_record(seg.realm, g.u, p.subspan(static_cast<size_t>(at), g.len)));
    }
    DeepAgg& a = agg(seg.realm, seg.lane);
    a.sparse_groups += seg.groups;
    a.sparse_cells += seg.cells;
    a.overlay_data = true;
    note_newest(a, info.block_id);
    fingerprint.add_sparse(seg, +1);
    return {};
  }

  Result<void> check_content(const Block& b) {
    switch (b.info.kind) {
      case format::kData:
        return check_data(b.info, b.payload);
      case format::kRecordDelete:
        return deep ? check_delete(b.info, b.payload) : Result<void>{};
      case format::kSecondaryRoot:
        return deep ? check_secondary_root(b.payload) : Result<void>{};
      case format::kSparse:
        return check_sparse(b.info, b.payload);
      default:
        return {};
    }
  }

  // ---- the scan ----

  Result<void> scan() {
    const ReadAt read = [this](uint64_t offset, std::span<uint8_t> out) {
      return db.storage.read_exact_at(offset, out);
    };
    uint64_t pos = format::kBlocksStart;
    uint64_t last_valid = format::kBlocksStart;
    uint64_t prev_id = 0;
    while (pos < end) {
      auto block = read_block_at(db, win, pos, end);
      if (!block) {
        ORV_ASSIGN(pos, damaged(pos, std::move(block).error(), last_valid, read));
        continue;
      }
      scanned_blocks += 1;
      const BlockInfo& info = block->info;
      const uint64_t prev = prev_id;
      prev_id = info.block_id;
      if (info.block_id <= prev && pos > format::kBlocksStart) {
        error(at_byte(pos, "block " + num(info.block_id) + ": block ids not ascending (previous " + num(prev) + ")"));
        pos = info.end;
        continue;
      }
      if (auto r = check_content(*block); !r) {
        error(at_byte(pos, r.error().to_string()));
        pos = info.end;
        continue;
      }
      pos = info.end;
      last_valid = info.end;
    }
    if (last_valid != end && error_count == 0) {
      error("last valid end " + num(last_valid) + " != file size " + num(end));
    }
    return {};
  }

  // A block the reader refused with `e`: a damaged directory block (in use:
  // an error, else a warning) continues at its end; any other damage is an
  // error and continues at the declared end, else at the next header found.
  Result<uint64_t> damaged(uint64_t pos, Error e, uint64_t& last_valid, const ReadAt& read) {
    std::array<uint8_t, format::kHeaderSize> raw{};
    auto raw_read = db.storage.read_exact_at(pos, raw);
    std::optional<format::BlockHeader> header;
    bool is_dir = false;
    uint64_t dir_end = 0;
    if (!raw_read) {
      e = std::move(raw_read).error();
    } else {
      if (auto h = format::unpack_block_header(raw)) header = *h;
      if (header && pos >= format::kBlocksStart && end >= format::kHeaderSize && pos <= end - format::kHeaderSize) {
        is_dir = header->kind == format::kDirectory;
        dir_end = format::block_end(pos, header->payload_len);
      } else {
        auto probe = [&](uint64_t offset, std::span<uint8_t> out) { return static_cast<bool>(read(offset, out)); };
        std::tie(is_dir, dir_end) = directory::damaged_directory_extent(probe, pos, raw, end);
      }
    }
    const std::string text = e.to_string();
    if (is_dir && dir_end > pos) {
      if (dir_in_use.contains(pos)) {
        error(at_byte(pos, "block directory block in use damaged (" + text +
                               "); repair_file drops the directory without data loss"));
      } else {
        warnings.push_back(at_byte(pos, "unused block directory block damaged (" + text + ")"));
      }
      last_valid = dir_end;
      return dir_end;
    }
    error(at_byte(pos, text));
    if (header) {
      const uint64_t declared = format::block_end(pos, header->payload_len);
      if (declared > pos) return declared;
    }
    return resync_block(read, pos + 8, end);
  }

  // ---- the comparisons (deep, only on a file without errors so far) ----

  template <class T, class F>
  Result<void> walk_index(const segindex::SegIndex<T>& index, F&& f) {
    auto it = index.iter_by_start();
    for (;;) {
      ORV_ASSIGN(std::optional<T> e, it.next(db.source<T>()));
      if (!e) return {};
      f(*e);
    }
  }

  void compare_directory() {
    // The directory's segments taken off the file's fingerprint; what
    // remains differs.
    bool readable = true;
    for (const auto& [key, idx] : db.dense) {
      // Segments newer ones cover stay in the file but not in the directory.
      if (idx.dropped_count != 0) {
        DirFingerprint::Sum& e = fingerprint.entries[DirFingerprint::Key{1, key.realm, key.lane}];
        e.sum -= idx.dropped_sum;
        e.count -= static_cast<int64_t>(idx.dropped_count);
      }
      auto r = walk_index(idx.segments, [&](const DenseSegment& s) { fingerprint.add_dense(s, -1); });
      if (!r) {
        error("block directory not readable: " + r.error().to_string());
        readable = false;
        break;
      }
    }
    if (readable) {
      for (const auto& [key, idx] : db.sparse) {
        // Segments a merge replaced stay in the file but not in the directory.
        if (idx.dropped_count != 0) {
          DirFingerprint::Sum& e = fingerprint.entries[DirFingerprint::Key{2, key.realm, key.lane}];
          e.sum -= idx.dropped_sum;
          e.count -= static_cast<int64_t>(idx.dropped_count);
        }
        auto r = walk_index(idx.segments, [&](const SparseSegment& s) { fingerprint.add_sparse(s, -1); });
        if (!r) {
          error("block directory not readable: " + r.error().to_string());
          readable = false;
          break;
        }
      }
    }
    if (readable) {
      if (const auto* d = fingerprint.first_difference()) {
        error(std::string("block directory does not match the data blocks: ") +
              (d->first.kind == 1 ? "dense" : "sparse") + " segments of realm " + d->first.realm.to_string() +
              " lane " + std::to_string(d->first.lane) + " differ (count difference " +
              std::to_string(d->second.count) + ")");
      }
    }
    // DELETE blocks the directory does not know.
    compare_file_deletes();
    if (deletes_unreadable) {
      error("block directory not readable: " + *deletes_unreadable);
    } else if (missing_deletes != 0) {
      error("block directory misses " + num(missing_deletes) + " DELETE block(s)");
    }
    // The persisted secondary trees.
    check_secondary_trees();
    // Per realm and lane, the newest block, the DELETE entries.
    compare_lanes();
  }

  // The DELETE blocks of the file against the directory's DELETE entries
  // (pending ones and those of its pages), per (realm, lane): fills
  // `missing_deletes`, `orphan_deletes` or, when a page cannot be read,
  // `deletes_unreadable`. Asking the directory per block
  // during the scan (`db::Db::delete_block_id`) gives the same counts.
  void compare_file_deletes() {
    DelList empty;
    for (const auto& [key, idx] : db.deletes) {
      DelList dir;
      // Sorted parts, each merged into what came before: the pending entries,
      // the index's own, then each run's pages (a run lists its entries in
      // order). Only the counts matter, not the walk's order.
      auto merged = [&dir](size_t small_from, size_t big_from) {
        std::inplace_merge(dir.small.begin(), dir.small.begin() + static_cast<ptrdiff_t>(small_from),
                           dir.small.end());
        std::inplace_merge(dir.big.begin(), dir.big.begin() + static_cast<ptrdiff_t>(big_from), dir.big.end());
      };
      for (const auto& [u, bid] : idx.pending) dir.add(u, bid);
      for (const directory::DelEntry& e : idx.index.entries()) dir.add(e.u, e.block_id);
      std::sort(dir.small.begin(), dir.small.end());
      std::sort(dir.big.begin(), dir.big.end());
      for (const segindex::RunPtr& run : idx.index.runs()) {
        const size_t small_from = dir.small.size(), big_from = dir.big.size();
        segindex::PageGroup group;
        for (size_t g = 0; g < run->groups().size(); ++g) {
          run->decode_group(g, group);
          for (size_t j = 0; j < group.n; ++j) {
            auto page = db.source<directory::DelEntry>().load_page(group.refs[j]);
            if (!page) {
              deletes_unreadable = page.error().to_string();
              return;
            }
            for (const directory::DelEntry& e : (*page)->entries) dir.add(e.u, e.block_id);
          }
        }
        merged(small_from, big_from);
      }
      auto found = file_deletes.find(key);
      DelList& file = found == file_deletes.end() ? empty : found->second;
      compare_deletes(file.small, dir.small, missing_deletes, orphan_deletes);
      compare_deletes(file.big, dir.big, missing_deletes, orphan_deletes);
      empty = DelList{};
    }
    for (const auto& [key, file] : file_deletes) {
      if (!db.deletes.contains(key)) missing_deletes += file.small.size() + file.big.size();
    }
  }

  void check_secondary_trees() {
    const index::State* st = index::find_state(db);
    if (!st) return;
    // A copy: the registry is not changed by the walks, but stays untouched
    // by construction this way.
    const auto registry = st->secondary;
    for (const auto& [id_lane, meta] : registry) {
      const std::string where =
          "SECONDARY index " + num(id_lane.first) + "/" + lane_name(id_lane.second) + ": ";
      auto problem = secondary_problem(meta);
      if (!problem) {
        error(where + problem.error().to_string());
      } else if (*problem) {
        error(where + "SECONDARY index " + num(meta.index_id) + ": " + **problem);
      }
    }
  }

  // The first problem of one tree, or none.
  Result<std::optional<std::string>> secondary_problem(const index::SecondaryMeta& meta) {
    ORV_ASSIGN(index::PagePtr top, index::sec_top(db, meta, false));
    ORV_ASSIGN(index::Finding fences, index::sec_verify_fences(db, meta, *top));
    if (fences) return fences;
    index::SecVerifyWalk walk;
    ORV_ASSIGN(index::Finding content, index::sec_verify_tree(db, meta, walk));
    if (content) return content;
    auto triple = [](uint64_t a, uint64_t b, uint64_t c) {
      return "(" + num(a) + ", " + num(b) + ", " + num(c) + ")";
    };
    if (!walk.summary && walk.segments != 0) {
      return std::optional<std::string>("document length segments without summary");
    }
    if (walk.summary && (walk.summary->documents != walk.documents || walk.summary->total_tokens != walk.tokens ||
                         walk.summary->segments != walk.segments)) {
      return std::optional<std::string>(
          "document length summary " +
          triple(walk.summary->documents, walk.summary->total_tokens, walk.summary->segments) +
          " does not match its segments " + triple(walk.documents, walk.tokens, walk.segments));
    }
    if (walk.entries != meta.entries) {
      return std::optional<std::string>(num(walk.entries) + " keys, root says " + num(meta.entries));
    }
    return std::optional<std::string>();
  }

  void compare_lanes() {
    std::vector<std::string> findings;
    const index::State* st = index::find_state(db);
    // Per realm and lane, in ascending order.
    std::set<LaneKey> keys;
    for (const auto& [key, a] : aggs) keys.insert(key);
    for (const auto& [key, idx] : db.dense) keys.insert(key);
    for (const auto& [key, idx] : db.sparse) keys.insert(key);
    for (const auto& [key, u] : db.lane_max_u) keys.insert(key);
    const DeepAgg none;
    const std::set<uint64_t> no_shapes;
    for (const LaneKey& key : keys) {
      auto found = aggs.find(key);
      const DeepAgg& a = found == aggs.end() ? none : found->second;
      const std::string who = key_text(key);
      // Overlapping dense segments, overlays.
      auto ranges = a.dense_ranges;
      std::sort(ranges.begin(), ranges.end());
      bool overlap = false;
      const Nat* largest = nullptr;
      for (const auto& r : ranges) {
        if (largest && r.first <= *largest) {
          overlap = true;
          break;
        }
        if (!largest || *largest < r.second) largest = &r.second;
      }
      if (overlap && !db.overlap_lanes.contains(key)) {
        findings.push_back(who + ": overlapping dense segments not flagged");
      }
      if (overlap || a.overlay_data) {
        const bool flagged = st && st->has_overlays && st->overlay_lanes.contains(key);
        if (!flagged) findings.push_back(who + ": overlays not flagged");
      }
      // Aggregates.
      auto dense = db.dense.find(key);
      auto sparse = db.sparse.find(key);
      const uint64_t dir_records = dense == db.dense.end() ? 0 : dense->second.dense_records;
      const std::set<uint64_t>& dir_shapes = dense == db.dense.end() ? no_shapes : dense->second.shapes;
      const uint64_t dir_groups = sparse == db.sparse.end() ? 0 : sparse->second.sparse_groups;
      const uint64_t dir_cells = sparse == db.sparse.end() ? 0 : sparse->second.sparse_cells;
      if (dir_records != a.dense_records || dir_shapes != a.dense_shapes || dir_groups != a.sparse_groups ||
          dir_cells != a.sparse_cells) {
        findings.push_back(who + ": aggregates differ from the data blocks");
      }
      // Largest dense u (no entry or 0: none).
      std::optional<Nat> recorded;
      if (auto m = db.lane_max_u.find(key); m != db.lane_max_u.end() && !(m->second == Nat(0))) {
        recorded = m->second;
      }
      if (recorded != a.largest_dense_u) findings.push_back(who + ": largest dense u differs from the data blocks");
      // Newest data block.
      auto newest = db.lane_data_max_bid.find(key);
      const bool newest_ok = newest == db.lane_data_max_bid.end() ? a.newest_data_block == 0
                                                                  : a.newest_data_block <= newest->second;
      if (!newest_ok) findings.push_back(who + ": newest data block id differs");
    }
    // The whole file's newest data block.
    if (db.data_max_bid < file_newest) findings.push_back("newest data block id differs from the data blocks");
    // DELETE entries without a DELETE block (counted with the DELETE blocks
    // above; an unreadable page was reported there and drops the findings).
    if (deletes_unreadable) return;
    if (orphan_deletes != 0) {
      findings.push_back("block directory lists " + num(orphan_deletes) + " DELETE " +
                         (orphan_deletes == 1 ? "entry" : "entries") + " without a DELETE block");
    }
    for (std::string& f : findings) error(std::move(f));
  }

  // ---- after the comparisons ----

  void index_warnings() {
    const index::State* st = index::find_state(db);
    if (!st) return;
    for (const auto& [id, def] : db.indexes) {
      for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
        if (!st->index_built.contains({id, lane})) continue;
        if (index::index_is_fresh(db, id, lane)) continue;
        const std::string name = def.name + "/" + lane_name(lane);
        if (db.config.index.maintenance) {
          warnings.push_back("Index " + name +
                             " is stale: queries use the overlay of the changes until the automatic maintenance "
                             "renews it");
        } else {
          warnings.push_back("Index " + name + " is stale (rebuild with build_indexes())");
        }
      }
    }
  }

  void handle_warnings() {
    for (const std::string& w : db.warnings) warnings.push_back(w);
    if (db.dir.flush_note) warnings.push_back(*db.dir.flush_note);
    if (db.dir.merge_note) {
      warnings.push_back("block directory is not merged any more in this session (" + *db.dir.merge_note +
                         "); repair_file drops the directory without data loss");
    }
  }

  val::Val report(double seconds) {
    val::List error_list;
    error_list.reserve(errors.size());
    for (std::string& e : errors) error_list.emplace_back(std::move(e));
    val::List warning_list;
    warning_list.reserve(warnings.size());
    for (std::string& w : warnings) warning_list.emplace_back(std::move(w));
    val::Val out = val::Val::dict();
    out.set("ok", val::Val(error_count == 0));
    out.set("seconds", val::Val(seconds));
    out.set("file_bytes", val::Val(end));
    out.set("file_size", val::Val(fmt_bytes(end)));
    out.set("scanned_blocks", val::Val(scanned_blocks));
    out.set("physical_records", val::Val(physical_records));
    out.set("secondary_directory_entries", val::Val(deep ? secondary_entries : uint64_t{0}));
    out.set("error_count", val::Val(error_count));
    out.set("errors", val::Val(std::move(error_list)));
    out.set("warnings", val::Val(std::move(warning_list)));
    return out;
  }
};

}  // namespace

uint64_t siphash13_zero(std::span<const uint8_t> bytes) noexcept {
  Sip s;
  const size_t len = bytes.size();
  const size_t full = len & ~size_t{7};
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < full; i += 8) s.absorb(load_le64(p + i));
  uint64_t last = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(p[full + i]) << (8 * i);
  return s.finish(last);
}

uint64_t DirFingerprint::nat(const nat::Nat& n) {
  if (n.is_small()) {
    std::array<uint8_t, 24> buf{};
    auto* first = reinterpret_cast<char*>(buf.data());
    auto r = std::to_chars(first, first + 20, n.small());
    const size_t len = static_cast<size_t>(r.ptr - first);
    buf[len] = 0xFF;
    return siphash13_zero(std::span<const uint8_t>(buf.data(), len + 1));
  }
  std::string text = n.to_string();
  text.push_back(static_cast<char>(0xFF));
  return siphash13_zero(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

uint64_t DirFingerprint::mix(std::span<const uint64_t> words) {
  // The word count and the words are whole 8-byte blocks: absorbed directly.
  Sip s;
  s.absorb(static_cast<uint64_t>(words.size()));
  for (uint64_t w : words) s.absorb(w);
  const uint64_t len = 8 * (words.size() + 1);
  return s.finish(len << 56);
}

uint64_t DirFingerprint::dense_hash(const DenseSegment& s) {
  const std::array<uint64_t, 10> words = {nat(s.u_start), nat(s.u_end), s.count,        s.shape,
                                          s.block_id,     s.block_off,  s.block_off + 32, s.table_off,
                                          s.table_end,    s.payload_len};
  return mix(words);
}

uint64_t DirFingerprint::sparse_hash(const SparseSegment& s) {
  const std::array<uint64_t, 9> words = {nat(s.u_start), nat(s.u_end),      s.groups,   s.cells,      s.block_id,
                                         s.block_off,    s.block_off + 32, s.data_off, s.payload_len};
  return mix(words);
}

void DirFingerprint::add_dense(const DenseSegment& s, int sign) {
  Sum& e = entries[Key{1, s.realm, s.lane}];
  const uint64_t h = dense_hash(s);
  e.sum = sign > 0 ? e.sum + h : e.sum - h;
  e.count += sign > 0 ? 1 : -1;
}

void DirFingerprint::add_sparse(const SparseSegment& s, int sign) {
  Sum& e = entries[Key{2, s.realm, s.lane}];
  const uint64_t h = sparse_hash(s);
  e.sum = sign > 0 ? e.sum + h : e.sum - h;
  e.count += sign > 0 ? 1 : -1;
}

const std::pair<const DirFingerprint::Key, DirFingerprint::Sum>* DirFingerprint::first_difference() const {
  for (const auto& e : entries)
    if (e.second.sum != 0 || e.second.count != 0) return &e;
  return nullptr;
}

Result<uint64_t> resync_block(const ReadAt& read, uint64_t from, uint64_t end) {
  if (from > ~uint64_t{0} - 7) return end;
  uint64_t p = (from + 7) & ~uint64_t{7};
  std::vector<uint8_t> buf;
  while (end >= format::kHeaderSize && p <= end - format::kHeaderSize) {
    const uint64_t n = std::min(end - p, kResyncWindow);
    buf.resize(static_cast<size_t>(n));
    ORV_TRY(read(p, std::span<uint8_t>(buf.data(), buf.size())));
    for (uint64_t q = 0; q < kResyncStep && q + format::kHeaderSize <= n; q += 8) {
      if (std::memcmp(buf.data() + q, "ORBL", 4) != 0) continue;
      if (format::unpack_block_header(std::span<const uint8_t>(buf.data() + q, format::kHeaderSize))) return p + q;
    }
    if (p > ~uint64_t{0} - kResyncStep) break;
    p += kResyncStep;
  }
  return end;
}

Result<val::Val> verify(Db& db, bool deep) {
  if (db.closed || db.storage.is_closed()) return fail(Error::orvdb("database is closed"));
  const auto started = std::chrono::steady_clock::now();
  Verifier v(db, deep);
  v.collect_dir_in_use();
  ORV_TRY(v.scan());
  if (deep && v.error_count == 0) v.compare_directory();
  v.index_warnings();
  v.handle_warnings();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  return v.report(took.count());
}

}  // namespace orvdb::db::maint
