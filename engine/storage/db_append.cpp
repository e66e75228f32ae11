// Block append, the database size limit and the data marks.
#include <algorithm>
#include <string>

#include "engine/storage/db.h"

namespace orvdb::db {

// Refuses or writes one block at the end of storage and returns its offset and id. The size check
// comes before the first append, so a refusal leaves nothing to undo. With a 5 byte payload at
// 8192, 8192 + 32 + 5 = 8229 is rounded up to 8232, and that padded end is compared with the cap.
Result<std::pair<uint64_t, uint64_t>> StorageDb::append_block_limit(uint8_t kind,
                                                             std::initializer_list<std::span<const uint8_t>> payload,
                                                             uint16_t flags, std::optional<uint64_t> limit) {
  ORV_TRY(check_writable());
  // Schema blocks live in the layout plan; the next commit publishes them.
  if (format::is_schema_kind(kind)) {
    // The returned pair is not reserved: neither data_end nor next_block_id moves, so the next
    // written block gets this id.
    schema_dirty = true;
    return std::pair{data_end, next_block_id};
  }

  const uint64_t current = storage.len();
  unsigned __int128 len128 = 0;
  for (const auto& s : payload) len128 += s.size();
  const uint64_t len = static_cast<uint64_t>(len128);  // slices in memory: fits
  // Padded end; past 64 bits it counts as the largest u64.
  const unsigned __int128 end128 = (static_cast<unsigned __int128>(current) + format::kHeaderSize + len128 + 7) / 8 * 8;
  const uint64_t next = end128 > ~uint64_t{0} ? ~uint64_t{0} : static_cast<uint64_t>(end128);
  const uint64_t cap = limit ? *limit : max_db_size;
  if (next > cap) {
    return fail(error::Kind::SizeLimit, "DB maximum exceeded: current=" + std::to_string(current) +
                                            ", next=" + std::to_string(next) + ", limit=" + std::to_string(cap) +
                                            " bytes");
  }

  // The header goes out before the payload but carries its CRC, so the slices are walked once here
  // and again for the write. Padding is not covered.
  uint32_t crc = 0;
  for (const auto& s : payload) crc = format::crc32_extend(crc, s);
  format::BlockHeader h;
  h.kind = kind;
  h.flags = flags;
  h.block_id = next_block_id;
  h.payload_len = len;
  h.payload_crc = crc;
  const auto header = format::pack_block_header(h);

  auto write = [&]() -> Result<void> {
    ORV_TRY(storage.append(header));
    for (const auto& s : payload) ORV_TRY(storage.append(s));
    const uint64_t unpadded = current + format::kHeaderSize + len;
    if (unpadded % 8 != 0) ORV_TRY(storage.append_zeros(static_cast<size_t>(8 - unpadded % 8)));
    return {};
  };
  if (auto w = write(); !w) {
    // A failed cut-back latches the handle; its error then tells why.
    ORV_TRY(cut_back(current));
    return fail(std::move(w).error());
  }

  // Id and end move only after the whole block is appended, so a retry after a failed write reuses
  // both.
  const uint64_t id = next_block_id;
  next_block_id += 1;
  data_end = next;
  return std::pair{current, id};
}

Result<uint64_t> StorageDb::set_max_db_size(uint64_t size_bytes, bool commit) {
  if (size_bytes == 0) return fail(error::Error::value("size_bytes must be a positive integer"));
  const uint64_t end = storage.len();
  if (size_bytes < end) {
    return fail(error::Kind::SizeLimit, "new DB maximum " + std::to_string(size_bytes) +
                                            " is below the current file size " + std::to_string(end));
  }
  val::Val doc = val::Val::dict();
  doc.set("contract", val::Val::str(kDbConfigContract));
  doc.set("max_db_size_bytes", val::Val(static_cast<unsigned long long>(size_bytes)));
  ORV_ASSIGN(std::string text, doc.to_json());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The new limit is passed explicitly because max_db_size still holds the old one. The config
  // block must fit under the limit it announces, and a full database can still be raised.
  ORV_ASSIGN(auto placed, append_block_limit(format::kDbConfig, {bytes}, 0, size_bytes));
  dir.config_off = placed.first;
  max_db_size = size_bytes;
  if (commit) ORV_TRY(hooks->commit(*this));
  return size_bytes;
}

// Ids may arrive out of order, so both marks take the maximum. A lane seen for the first time
// starts from a zero mark.
void StorageDb::note_data_block(const LaneKey& key, uint64_t block_id) {
  data_max_bid = std::max(data_max_bid, block_id);
  uint64_t& mark = lane_data_max_bid[key];
  mark = std::max(mark, block_id);
}

}  // namespace orvdb::db
