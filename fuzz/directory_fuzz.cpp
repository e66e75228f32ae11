// The block directory's decoders over arbitrary bytes: pages of all three
// entry types, runs, root texts and the damaged-block test must end in a
// value or an error, never a crash, a hang or an allocation of a size that
// merely stands in the input. What decodes must also write back to bytes that
// decode to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "engine/storage/dirent.h"
#include "engine/value/varint.h"

namespace {

using namespace orvdb;
using namespace orvdb::db;
using directory::PageRef;

void check(bool ok) {
  if (!ok) std::abort();
}

struct Header {
  nat::Nat realm;
  uint8_t lane = 0;
  PageRef ref;
};

// The page's own summary, found by decoding its entries here, so that the
// decoder's checks after the summary comparison are reached too.
template <class T>
std::optional<Header> own_summary(std::span<const uint8_t> p) {
  if (p.size() < 7 || std::memcmp(p.data(), "DP17", 4) != 0) return std::nullopt;
  Header h;
  size_t pos = 5;
  auto realm = nat::get_vu(p, pos);
  if (!realm || pos >= p.size()) return std::nullopt;
  h.realm = std::move(*realm);
  h.lane = p[pos++];
  auto n = nat::get_vu_u64(p, pos, "n");
  if (!n || *n == 0 || *n > directory::kPageEntries) return std::nullopt;
  std::vector<T> es;
  for (uint64_t i = 0; i < *n; ++i) {
    auto e = directory::DirCodec<T>::decode(p, pos, es.empty() ? nullptr : &es.back(), h.realm, h.lane);
    if (!e) return std::nullopt;
    es.push_back(std::move(*e));
  }
  h.ref.first_start = es.front().start();
  h.ref.max_end = es.front().end();
  for (const T& e : es) {
    h.ref.max_end = nat::Nat::max(h.ref.max_end, e.end());
    h.ref.max_block = std::max(h.ref.max_block, e.block_id);
  }
  h.ref.count = static_cast<uint32_t>(*n);
  h.ref.offset = 8192;
  return h;
}

template <class T>
void page(std::span<const uint8_t> data) {
  // A summary from the input's last bytes; it rarely fits.
  PageRef guess;
  if (!data.empty()) {
    guess.count = data.back() % 34;
    guess.max_block = data.front();
    guess.first_start = data.size() > 8 ? data[8] : 0;
    guess.max_end = data.size() > 1 ? data[data.size() - 2] : 0;
  }
  auto r = directory::decode_page<T>(data, guess);
  if (r) check(directory::page_matches(**r, guess));

  std::optional<Header> h = own_summary<T>(data);
  if (!h) return;
  auto p = directory::decode_page<T>(data, h->ref);
  if (!p) return;
  check(directory::page_matches(**p, h->ref));
  const std::vector<T>& es = (*p)->entries;
  auto again = directory::encode_page<T>(h->realm, h->lane, std::span<const T>(es));
  check(again.has_value());
  auto back = directory::decode_page<T>(*again, h->ref);
  check(back && (*back)->entries == es);
}

void run(std::span<const uint8_t> data, uint64_t run_offset) {
  auto r = directory::decode_run(data, run_offset);
  if (!r) return;
  auto bytes = directory::encode_run(r->first, r->second);
  auto back = directory::decode_run(bytes, run_offset);
  check(back && *back == *r);
}

void root(std::span<const uint8_t> data) {
  size_t start = 0;
  if (data.size() >= 4 && std::memcmp(data.data(), "DT17", 4) == 0) {
    size_t pos = 4;
    auto len = nat::get_vu_u64(data, pos, "root length");
    if (len && *len == data.size() - pos) start = pos;
  }
  (void)directory::root_json(data, start);
}

void damaged(std::span<const uint8_t> data) {
  directory::ReadFn read = [&](uint64_t off, std::span<uint8_t> buf) {
    if (off > data.size() || buf.size() > data.size() - off) return false;
    std::memcpy(buf.data(), data.data() + off, buf.size());
    return true;
  };
  for (uint64_t off : {uint64_t{0}, uint64_t{8}}) {
    if (off > data.size()) break;
    auto header = data.subspan(off, std::min<size_t>(32, data.size() - off));
    auto [yes, end] = directory::damaged_directory_extent(read, off, header, data.size());
    if (yes) check(end > off && end <= data.size() && end % 8 == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::span<const uint8_t> data(bytes, size);
  page<DenseSegment>(data);
  page<SparseSegment>(data);
  page<directory::DelEntry>(data);
  run(data, uint64_t{1} << 40);
  run(data, 65536);
  root(data);
  damaged(data);
  return 0;
}
