// The index-build spill-run reader behind its checksum: the last four bytes
// of the input are replaced by the CRC-32 of everything before them, so that
// mutations reach the entry and member decoders instead of dying at the
// check. Every input must end in buckets or an error value, never a crash,
// a hang or an allocation sized by a count from the input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/index/idxspill.h"
#include "engine/storage/format.h"

namespace {

using namespace orvdb::db;

std::shared_ptr<idxspill::SpillFile> spill_file() {
  static std::shared_ptr<idxspill::SpillFile> file = [] {
    std::vector<std::string> folders{std::filesystem::temp_directory_path().string(), "."};
    auto f = idxspill::SpillFile::create(folders);
    if (!f) __builtin_trap();
    return *f;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (bytes.size() >= 4) {
    const size_t n = bytes.size() - 4;
    orvdb::format::put_u32(bytes.data() + n, orvdb::format::crc32(std::span<const uint8_t>(bytes).first(n)));
  }
  auto file = spill_file();
  if (!file->write_at(0, bytes)) return 0;
  const idxspill::SpillRun run{file, 0, bytes.size()};
  // The smallest chunk, so that longer inputs are refilled on the way.
  auto reader = idxspill::SpillReader::open(run, 0);
  if (!reader) return 0;
  std::vector<index::Bucket> buckets;
  // Every entry takes at least three bytes, so this ends on every input.
  for (size_t i = 0; i <= size && reader->head(); ++i) {
    if (i % 2 == 0) {
      auto b = reader->take_bucket();
      if (!b) return 0;
      buckets.push_back(std::move(*b));
    } else {
      for (;;) {
        auto e = reader->next_entry();
        if (!e) return 0;
        if (!*e) break;
        (void)idxspill::merge_key(**e);
      }
    }
    if (!reader->advance()) return 0;
  }
  if (!buckets.empty()) (void)idxspill::merge_buckets(std::move(buckets));
  return 0;
}
