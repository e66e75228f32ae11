/*
 * Packs the page references of a run into a compact byte string, cut into groups of kGroupPages.
 * The builder takes pages in order and codes each against the one before it, while each group
 * keeps its summary and byte position uncompressed. Since the coding restarts at every group,
 * decode_group can begin at any of them, and page lookups decode one group rather than the run.
 */
#include "engine/storage/segindex.h"

#include "engine/value/varint.h"

namespace orvdb::db::segindex {

namespace {

// A page's head: its count and whether its start and end are written whole
// instead of as differences (a hand-made run need not be ordered).
constexpr uint64_t kStartWhole = 1;
constexpr uint64_t kEndWhole = 2;

// Maps a wrapped difference to a small number whichever sign it has: for a = 5, b = 8 the
// difference -3 becomes 5, and unzigzag(5, 8) gives 5 back. Wrapping arithmetic makes this exact
// for every pair.
uint64_t zigzag(uint64_t a, uint64_t b) noexcept {
  const uint64_t d = a - b;
  return (d << 1) ^ (0 - (d >> 63));
}
uint64_t unzigzag(uint64_t z, uint64_t b) noexcept { return b + ((z >> 1) ^ (0 - (z & 1))); }

// The bytes are the run's own, written by the builder below.
uint64_t read_u64(const uint8_t* d, size_t& pos) noexcept {
  // Seven bits per byte, lowest group first, with the high bit meaning more follow: 0xAC 0x02
  // reads as 44 + 2 x 128 = 300.
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = d[pos++];
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}

[[gnu::noinline]] nat::Nat read_long_nat(const std::vector<uint8_t>& bytes, size_t& pos) {
  auto n = nat::get_vu(bytes, pos);
  return n ? std::move(*n) : nat::Nat();
}

inline nat::Nat read_nat(const std::vector<uint8_t>& bytes, size_t& pos) {
  const uint8_t* d = bytes.data() + pos;
  // Up to nine bytes hold 63 bits: the common case, read in place.
  size_t len = 0;
  while (len < 9 && (d[len] & 0x80)) ++len;
  // The last byte is then at index 8 or lower, so the value fits a uint64_t.
  if (len < 9) return nat::Nat(read_u64(bytes.data(), pos));
  return read_long_nat(bytes, pos);
}

// a + b, without the general path when both are small.
nat::Nat plus(const nat::Nat& a, const nat::Nat& b) {
  uint64_t s;
  if (a.is_small() && b.is_small() && !__builtin_add_overflow(a.small(), b.small(), &s)) return nat::Nat(s);
  return nat::Nat::add(a, b);
}

}  // namespace

RunPart::Builder::Builder(uint64_t offset, size_t expected_pages) : run_(std::make_shared<RunPart>()) {
  run_->offset = offset;
  run_->groups_.reserve((expected_pages + kGroupPages - 1) / kGroupPages);
}

void RunPart::Builder::add(const PageRef& ref) {
  RunPart& run = *run_;
  if (run.pages_ % kGroupPages == 0) {
    Group g;
    g.first_start = ref.first_start;
    g.max_end = ref.max_end;
    // The running maximum over all groups so far, so it never falls from one group to the next.
    g.prefix_max_end = run.groups_.empty() || interval::nat_lt(run.groups_.back().prefix_max_end, ref.max_end)
                           ? ref.max_end
                           : run.groups_.back().prefix_max_end;
    g.max_block = ref.max_block;
    g.pos = run.bytes_.size();
    run.groups_.push_back(std::move(g));
    // Makes the group's first page code against zeros, which is what lets decoding start at g.pos.
    prev_ = PageRef{};
  } else {
    Group& g = run.groups_.back();
    if (interval::nat_lt(g.max_end, ref.max_end)) g.max_end = ref.max_end;
    if (interval::nat_lt(g.prefix_max_end, ref.max_end)) g.prefix_max_end = ref.max_end;
    g.max_block = std::max(g.max_block, ref.max_block);
  }
  std::optional<nat::Nat> start_diff = nat::Nat::checked_sub(ref.first_start, prev_.first_start);
  // Taken against the page's own start, not the previous end: a page 130 to 150 after one starting
  // at 100 stores 30 and 20.
  std::optional<nat::Nat> end_diff = nat::Nat::checked_sub(ref.max_end, ref.first_start);
  // The count sits above the two flag bits: count 5 with a whole end gives 5 x 4 + 2 = 22.
  const uint64_t head =
      (static_cast<uint64_t>(ref.count) << 2) | (start_diff ? 0 : kStartWhole) | (end_diff ? 0 : kEndWhole);
  std::vector<uint8_t>& out = run.bytes_;
  nat::put_vu64(out, head);
  nat::put_vu64(out, zigzag(ref.offset, prev_.offset));
  (start_diff ? *start_diff : ref.first_start).put_vu(out);
  (end_diff ? *end_diff : ref.max_end).put_vu(out);
  nat::put_vu64(out, zigzag(ref.max_block, prev_.max_block));
  run.pages_ += 1;
  run.total += ref.count;
  prev_ = ref;
}

std::shared_ptr<const RunPart> RunPart::Builder::finish() && {
  run_->bytes_.shrink_to_fit();
  run_->groups_.shrink_to_fit();
  // Gives up the builder's pointer, so no add may follow.
  return std::move(run_);
}

std::shared_ptr<const RunPart> RunPart::make(uint64_t offset, const std::vector<PageRef>& pages) {
  Builder b(offset, pages.size());
  for (const PageRef& p : pages) b.add(p);
  return std::move(b).finish();
}

// Fills out.refs in order and sets out.n to the number of valid entries; with upto, decoding stops
// at the first page that starts above it.
void RunPart::decode_group(size_t g, PageGroup& out, const nat::Nat* upto) const {
  out.first = g * kGroupPages;
  const size_t n = std::min(kGroupPages, pages_ - out.first);
  out.n = 0;
  size_t pos = groups_[g].pos;
  const uint8_t* d = bytes_.data();
  uint64_t offset = 0, block = 0;
  for (size_t j = 0; j < n; ++j) {
    PageRef& ref = out.refs[j];
    const uint64_t head = read_u64(d, pos);
    offset = unzigzag(read_u64(d, pos), offset);
    nat::Nat start = read_nat(bytes_, pos);
    // The group's first page has no predecessor here; its stored difference from zero already is
    // the start.
    if (!(head & kStartWhole) && j > 0) start = plus(out.refs[j - 1].first_start, start);
    if (upto && interval::nat_lt(*upto, start)) return;
    ref.first_start = std::move(start);
    ref.count = static_cast<uint32_t>(head >> 2);
    ref.offset = offset;
    nat::Nat end = read_nat(bytes_, pos);
    ref.max_end = head & kEndWhole ? std::move(end) : plus(ref.first_start, end);
    block = unzigzag(read_u64(d, pos), block);
    ref.max_block = block;
    out.n = j + 1;
  }
}

// Decodes the whole group to reach one page, so walking a run is cheaper through each_page. The
// index must be below the page count.
PageRef RunPart::page(size_t i) const {
  PageGroup group;
  decode_group(i / kGroupPages, group);
  return std::move(group.refs[i % kGroupPages]);
}

std::vector<PageRef> RunPart::page_list() const {
  std::vector<PageRef> out;
  out.reserve(pages_);
  each_page([&](const PageRef& ref) { out.push_back(ref); });
  return out;
}

}  // namespace orvdb::db::segindex
