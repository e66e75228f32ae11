// The block scan and the storage-state load over arbitrary block streams.
//
// Input: two bytes (little-endian u16 n) choosing the directory root at byte
// 8192 + 8 * n (0: no root), then the bytes that follow a valid system record
// block in the file. The scan of the whole file and the load (root, tail
// scan, fallback) must recognise every damage as an error value or a
// warning: never a crash, a hang or an allocation sized by the input. The
// directory pages the load left on disk are then read through the indexes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "fuzz/memdb.h"

namespace {

using namespace orvdb;

std::vector<uint8_t> file_image(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(format::kBlocksStart, 0);
  const std::string record = R"({"cells":{}})";
  std::vector<uint8_t> payload(record.begin(), record.end());
  auto header = format::pack_block_header(format::kSystemRecord, 1, payload, 0);
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), payload.begin(), payload.end());
  while (file.size() % 8) file.push_back(0);
  file.insert(file.end(), data, data + size);
  return file;
}

// Reads every entry of every index and resolves a few u, loading the pages
// the runs refer to. Errors are fine; crashes are not.
void walk(db::Db& d) {
  for (auto& [key, idx] : d.dense) {
    (void)idx.segments.collect_by_start(d.source<db::DenseSegment>());
    for (uint64_t u : {1, 2, 100})
      (void)d.resolve_segment(key.realm, nat::Nat(u), key.lane);
  }
  for (auto& [key, idx] : d.sparse) (void)idx.segments.collect_by_start(d.source<db::SparseSegment>());
  for (auto& [key, idx] : d.deletes) {
    (void)idx.index.collect_by_start(d.source<db::directory::DelEntry>());
    (void)d.delete_block_id(key.realm, key.lane, nat::Nat(1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t pick = uint64_t(data[0]) | uint64_t(data[1]) << 8;
  const std::vector<uint8_t> file = file_image(data + 2, size - 2);
  const uint64_t end = file.size();

  if (auto scan = orvfuzz::memory_handle(file, "scan_fuzz")) {
    (void)scan->open_scan_range(format::kBlocksStart, end, std::nullopt);
    walk(*scan);
  }
  if (auto load = orvfuzz::memory_handle(file, "scan_fuzz")) {
    load->current_super.dir_root = pick ? format::kBlocksStart + 8 * pick : 0;
    (void)load->load_storage_state(end & ~uint64_t{7});
    walk(*load);
  }
  return 0;
}
