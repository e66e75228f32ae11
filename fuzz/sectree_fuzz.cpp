// Persisted secondary trees over damaged blocks: lookups, scans, payload
// reads, the document-length walk and both verification passes must end in
// a value, an error or a finding, never a crash, a hang or an allocation
// sized by the damage. Verification must add no page to the page cache, and
// an undamaged file must verify clean.
//
// The file holds four trees written once by the tree writer: plain postings
// of every plain codec with a chunked payload (index 1, NL), a FULLTEXT tree
// with a summary, 100 segments and terms (index 2, NR), a FULLTEXT tree with
// a whole length list (index 3, NL), and a tree of height 2 made of very
// long keys (index 4, NR). Every block sits in a slot with room to spare, so
// a damaged page can grow without moving the blocks after it.
//
// Input: records of five bytes (block selector, operation, position low and
// high byte, value), applied to the kind-7 and kind-15 blocks:
//   op % 5 == 0  set a payload byte (after the body edits below)
//   op % 5 == 1  set a byte of the page's inflated body
//   op % 5 == 2  insert a byte into the inflated body
//   op % 5 == 3  erase 1 to 16 bytes of the inflated body
//   op % 5 == 4  header: the kind, the lane flag or the block id
// A body edit recompresses the body behind the page's own head. Every
// header is written with its checksums recomputed.
//
// Each tree the input touched is then merged with a small overlay drawn
// from the input's first bytes (changed ranges, keys or terms with u inside
// them, document lengths): the merge ends in an error or a new tree, and a
// tree that verified clean merges into one that verifies clean.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/index/doclen.h"
#include "engine/index/ftformat.h"
#include "engine/index/ftquery.h"
#include "engine/index/lookup.h"
#include "engine/index/merge.h"
#include "engine/index/overlay.h"
#include "engine/index/sec_verify.h"
#include "engine/index/secindex_key.h"
#include "engine/index/secindex_page.h"
#include "engine/index/sectree.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/index/state.h"
#include "engine/limiter/limiter.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/varint.h"
#include "fuzz/memdb.h"

namespace {

using namespace orvdb;
using namespace orvdb::db::index;
using namespace orvdb::db::index::tree_test;
using nat::Nat;
using textindex::DocLength;
using val::Val;

[[noreturn]] void broken(const char* what) { orvfuzz::broken("sectree_fuzz", what); }

constexpr uint64_t kSlack = 512;
constexpr size_t kMaxVisits = 20'000;

struct Tree {
  uint64_t index_id;
  uint8_t lane;
};
constexpr Tree kTrees[] = {{1, 0}, {2, 1}, {3, 0}, {4, 1}};

// One kind-7 or kind-15 block of the image.
struct Block {
  uint64_t offset = 0;  // in the image
  uint64_t room = 0;    // payload bytes the slot holds
  uint8_t kind = 0;
  uint16_t flags = 0;
  uint64_t block_id = 0;
  size_t tree = 0;  // index into kTrees
  Bytes payload;
  // Pages and roots: the payload is head + vu(body length) + zlib(body).
  bool paged = false;
  Bytes head;
  uint64_t level = 0;
  Bytes body;
};

struct Base {
  Bytes image;
  std::vector<Block> blocks;
  std::vector<uint64_t> roots;  // root offsets in the image
};

std::vector<TreeEntry> sorted(std::vector<TreeEntry> in) {
  std::stable_sort(in.begin(), in.end(),
                   [](const TreeEntry& a, const TreeEntry& b) { return db::secindex::cmp_keys(a.key, b.key) < 0; });
  return in;
}

std::vector<TreeEntry> plain_tree() {
  std::vector<TreeEntry> in;
  for (int64_t k = 0; k < 600; ++k) {
    std::vector<uint64_t> us{uint64_t(k) + 1, uint64_t(k) * 3 + 7};
    TreeEntry e = u64_posting(key_of(Val(k)), us);
    if (k % 3 == 1) {
      e.codec = kCodecU32;
      e.payload.clear();
      for (uint64_t u : us)
        for (int b = 0; b < 4; ++b) e.payload.push_back(static_cast<uint8_t>(u >> (8 * b)));
    } else if (k % 3 == 2) {
      const std::vector<Nat> big{Nat(uint64_t(k)), Nat::mul(Nat(uint64_t{1} << 40), Nat(uint64_t{1} << 40))};
      e.codec = kCodecBigU;
      e.payload = encode_big_posting(big).value();
    }
    in.push_back(std::move(e));
  }
  std::vector<uint64_t> many;
  for (uint64_t u = 1; u <= 60; ++u) many.push_back(u * 11);
  in.push_back(u64_posting(key_of(Val("chunky")), many));
  in.push_back(u64_posting(key_of(Val(val::List{Val(1)})), std::vector<uint64_t>{2}));
  in.push_back(u64_posting(key_of(Val(val::List{Val(1), Val(2)})), std::vector<uint64_t>{3}));
  return sorted(std::move(in));
}

std::vector<TreeEntry> segmented_tree() {
  std::vector<std::vector<DocLength>> segs;
  for (uint64_t s = 0; s < 100; ++s) {
    std::vector<DocLength> seg;
    for (uint64_t k = 1; k <= 3; ++k) seg.emplace_back(Nat((s * 3 + k) * 10), 1 + (s + k) % 9);
    segs.push_back(std::move(seg));
  }
  std::vector<TreeEntry> in = segmented_lengths(segs);
  for (int t = 0; t < 100; ++t) {
    const std::vector<textindex::FtPosting> p{{Nat(10 + uint64_t(t) * 10), {0, 2}}, {Nat(3000), {1}}};
    in.push_back(term_entry("t" + std::to_string(1000 + t), p));
  }
  std::vector<textindex::FtPosting> wide;
  for (uint64_t u = 1; u <= 120; ++u) wide.push_back({Nat(u * 10), {u, u + 5}});
  in.push_back(term_entry("zz", wide));
  return sorted(std::move(in));
}

std::vector<TreeEntry> whole_tree() {
  std::vector<DocLength> lens;
  for (uint64_t u = 1; u <= 50; ++u) lens.emplace_back(Nat(u), u % 13);
  std::vector<TreeEntry> in{whole_lengths(lens)};
  const std::vector<textindex::FtPosting> a{{Nat(1), {0}}, {Nat(7), {2, 3}}};
  in.push_back(term_entry("a", a));
  in.push_back(term_entry("b", a));
  return sorted(std::move(in));
}

std::vector<TreeEntry> tall_tree() {
  std::vector<TreeEntry> in;
  for (int k = 0; k < 24; ++k) {
    in.push_back(u64_posting(key_of(Val(std::string(1000, 'k') + std::to_string(100 + k))),
                             std::vector<uint64_t>{uint64_t(k) + 1}));
  }
  return in;
}

// The offset fields of a page body mapped to the image.
std::optional<Bytes> relocate(const Bytes& body, uint64_t level, const std::unordered_map<uint64_t, uint64_t>& to) {
  Bytes out;
  size_t pos = 0;
  auto n = nat::get_vu_u64(body, pos, "n");
  if (!n) return std::nullopt;
  nat::put_vu64(out, *n);
  auto ref = [&]() -> bool {
    auto off = nat::get_vu_u64(body, pos, "off");
    auto id = nat::get_vu_u64(body, pos, "id");
    if (!off || !id || !to.contains(*off)) return false;
    nat::put_vu64(out, to.at(*off));
    nat::put_vu64(out, *id);
    return true;
  };
  if (level == 0) {
    for (uint64_t i = 0; i < *n; ++i)
      if (!ref()) return std::nullopt;
    out.insert(out.end(), body.begin() + static_cast<ptrdiff_t>(pos), body.end());
    return out;
  }
  for (uint64_t i = 0; i < *n; ++i) {
    auto len = nat::get_vu_u64(body, pos, "len");
    if (!len || *len > body.size() - pos) return std::nullopt;
    nat::put_vu64(out, *len);
    out.insert(out.end(), body.begin() + static_cast<ptrdiff_t>(pos),
               body.begin() + static_cast<ptrdiff_t>(pos + *len));
    pos += *len;
    if (!ref()) return std::nullopt;
  }
  return pos == body.size() ? std::optional<Bytes>(out) : std::nullopt;
}

// Splits a page or root payload into head, level and inflated body.
bool split(Block& b) {
  const std::span<const uint8_t> p(b.payload);
  if (p.size() < 4) return false;
  size_t pos = 4;
  if (b.kind == format::kSecondaryRoot) {
    auto head = db::secindex::parse_root_head(p);
    if (!head) return false;
    pos = head->pos;
    b.level = head->height;
  } else if (std::memcmp(p.data(), "SL28", 4) == 0 || std::memcmp(p.data(), "SN28", 4) == 0) {
    auto id = nat::get_vu_u64(p, pos, "id");
    auto level = nat::get_vu_u64(p, pos, "level");
    if (!id || !level) return false;
    b.level = *level;
  } else {
    return false;  // a chunk
  }
  b.head.assign(p.begin(), p.begin() + static_cast<ptrdiff_t>(pos));
  auto len = nat::get_vu_u64(p, pos, "len");
  if (!len) return false;
  auto body = db::secindex::inflate(p.subspan(pos), *len);
  if (!body) return false;
  b.body = std::move(*body);
  b.paged = true;
  return true;
}

void join(Block& b) {
  b.payload = b.head;
  nat::put_vu64(b.payload, b.body.size());
  const Bytes z = zlib::compress(b.body, db::secindex::kZlibLevel);
  b.payload.insert(b.payload.end(), z.begin(), z.end());
}

void put_block(Bytes& image, const Block& b) {
  const auto header = format::pack_block_header(b.kind, b.block_id, b.payload, b.flags);
  std::fill(image.begin() + static_cast<ptrdiff_t>(b.offset),
            image.begin() + static_cast<ptrdiff_t>(b.offset + format::kHeaderSize + b.room), 0);
  std::copy(header.begin(), header.end(), image.begin() + static_cast<ptrdiff_t>(b.offset));
  std::copy(b.payload.begin(), b.payload.end(),
            image.begin() + static_cast<ptrdiff_t>(b.offset + format::kHeaderSize));
}

// Writes the trees with the tree writer, then lays their blocks out in
// slots and points every reference at the new places.
Base build() {
  auto d = orvfuzz::memory_handle(Bytes(format::kBlocksStart, 0), "sectree_fuzz_build");
  if (!d) broken("no memory file");
  const std::vector<TreeEntry> trees[] = {plain_tree(), segmented_tree(), whole_tree(), tall_tree()};
  for (size_t t = 0; t < 4; ++t) {
    db::secindex::SecWriter w(kTrees[t].index_id, kTrees[t].lane);
    for (const TreeEntry& e : trees[t]) {
      if (!w.add(*d, e.key, e.count, e.codec, e.payload)) broken("tree writer refused an entry");
    }
    auto f = std::move(w).finish(*d, 1);
    if (!f) broken("tree writer did not finish");
    if (!d->append_block_limit(format::kSecondaryRoot, {std::span<const uint8_t>(f->root)},
                               kTrees[t].lane ? format::kFlagLaneNR : 0, std::nullopt)) {
      broken("root not written");
    }
  }

  Base base;
  std::unordered_map<uint64_t, uint64_t> to;
  uint64_t at = format::kBlocksStart;
  for (uint64_t off = format::kBlocksStart; off < d->storage.len();) {
    auto blk = d->read_block(off);
    if (!blk) broken("written block unreadable");
    Block b;
    b.kind = blk->first.kind;
    b.flags = blk->first.flags;
    b.block_id = blk->first.block_id;
    b.payload = std::move(blk->second);
    b.tree = base.roots.size();  // every tree's blocks come before its root
    b.offset = at;
    b.room = (b.payload.size() + kSlack + 7) / 8 * 8;
    to[off] = at;
    at += format::kHeaderSize + b.room;
    off = blk->first.end;
    if (split(b)) {
      auto moved = relocate(b.body, b.level, to);
      if (!moved) broken("written page does not relocate");
      b.body = std::move(*moved);
      join(b);
      if (b.payload.size() > b.room) broken("relocated page outgrew its slot");
    }
    if (b.kind == format::kSecondaryRoot) base.roots.push_back(b.offset);
    base.blocks.push_back(std::move(b));
  }
  base.image.assign(at, 0);
  for (const Block& b : base.blocks) put_block(base.image, b);
  return base;
}

const Base& base() {
  static const Base b = [] {
    register_hooks();
    // The merges meter their memory: no sampling, no log file.
    limiter::LimiterConfig cfg;
    cfg.enabled = false;
    cfg.log.enabled = false;
    (void)limiter::global().configure_for(cfg, std::nullopt, std::nullopt);
    return build();
  }();
  return b;
}

// Applies the input; the trees whose blocks it touched.
std::vector<bool> damage(std::vector<Block>& blocks, std::span<const uint8_t> in) {
  std::vector<bool> touched(std::size(kTrees), false);
  std::vector<std::vector<std::pair<uint16_t, uint8_t>>> raw(blocks.size());
  std::vector<bool> dirty(blocks.size(), false);
  for (size_t i = 0; i + 5 <= in.size(); i += 5) {
    const size_t which = in[i] % blocks.size();
    Block& b = blocks[which];
    touched[b.tree] = true;
    const uint8_t op = in[i + 1] % 5;
    const uint16_t pos = static_cast<uint16_t>(in[i + 2] | in[i + 3] << 8);
    const uint8_t value = in[i + 4];
    switch (op) {
      case 0:
        raw[which].emplace_back(pos, value);
        break;
      case 1:
        if (b.paged && !b.body.empty()) {
          b.body[pos % b.body.size()] = value;
          dirty[which] = true;
        }
        break;
      case 2:
        if (b.paged) {
          b.body.insert(b.body.begin() + static_cast<ptrdiff_t>(pos % (b.body.size() + 1)), value);
          dirty[which] = true;
        }
        break;
      case 3:
        if (b.paged && !b.body.empty()) {
          const size_t from = pos % b.body.size();
          const size_t n = std::min<size_t>(1 + value % 16, b.body.size() - from);
          b.body.erase(b.body.begin() + static_cast<ptrdiff_t>(from),
                       b.body.begin() + static_cast<ptrdiff_t>(from + n));
          dirty[which] = true;
        }
        break;
      default:
        switch (pos % 3) {
          case 0:
            b.kind = value % 2 ? format::kSecondaryRoot : format::kSecondaryPages;
            break;
          case 1:
            b.flags ^= format::kFlagLaneNR;
            break;
          default:
            b.block_id += static_cast<int8_t>(value);
        }
    }
  }
  for (size_t k = 0; k < blocks.size(); ++k) {
    Block& b = blocks[k];
    if (dirty[k]) join(b);
    if (b.payload.size() > b.room) b.payload.resize(b.room);
    for (auto [pos, value] : raw[k]) {
      if (!b.payload.empty()) b.payload[pos % b.payload.size()] = value;
    }
  }
  return touched;
}

// Everything a reader does with one tree. Errors are fine.
void read(db::Db& d, const SecondaryMeta& meta) {
  size_t visits = 0;
  (void)sec_scan(d, meta.index_id, meta.lane, std::nullopt, [&](const db::secindex::SecEntry& e) -> Result<bool> {
    if (e.codec == kCodecBigU || e.codec == kCodecU32 || e.codec == kCodecU64) {
      (void)sec_posting_us(d, meta.lane, e);
    } else {
      (void)sec_posting_raw(d, meta.lane, e.location);
    }
    return ++visits < kMaxVisits;
  });
  for (const Val& start : {Val(50), Val("m"), Val(std::string(textindex::kDoclenBaseKey))}) {
    const Bytes key = key_of(start);
    size_t n = 0;
    (void)sec_scan(d, meta.index_id, meta.lane, std::span<const uint8_t>(key),
                   [&](const db::secindex::SecEntry&) -> Result<bool> { return ++n < 50; });
  }

  (void)lookup_entry(d, meta.index_id, meta.lane, Val(7));
  (void)eq_entries(d, meta.index_id, meta.lane, Val(val::List{Val(1)}));
  (void)posting_for_condition(d, meta.index_id, Cond::eq(Val(3)), meta.lane);
  (void)posting_for_condition(d, meta.index_id, Cond::eq(Val("chunky")), meta.lane);
  (void)posting_for_condition(d, meta.index_id, Cond::range(Val(10), Val(90)), meta.lane);
  (void)posting_for_condition(d, meta.index_id, Cond::range(Val("a"), Val(5)), meta.lane);

  for (const char* term : {"a", "zz", "t1050", "none"}) {
    (void)base_fulltext_term_posting(d, meta.index_id, term, meta.lane);
  }

  const std::vector<Nat> wanted{Nat(1), Nat(10), Nat(15), Nat(250), Nat(700), Nat(2990), Nat(3000), Nat(99'999)};
  (void)base_fulltext_doc_lengths(d, meta.index_id, meta.lane, wanted);
  (void)base_fulltext_doc_lengths(d, meta.index_id, meta.lane, std::vector<Nat>{Nat(10), Nat(2980)});
  size_t segs = 0;
  (void)doclen_scan(d, meta.index_id, meta.lane, std::nullopt,
                    [&](const db::secindex::SecEntry& e, const Nat& last) -> Result<bool> {
                      (void)doclen_segment(d, meta.index_id, meta.lane, e, last, false);
                      return ++segs < 200;
                    });
}

// Both verification passes; they must not add pages to the cache. An
// undamaged tree must pass. True when the tree verified clean.
bool verify(db::Db& d, const SecondaryMeta& meta, bool clean) {
  size_t before;
  {
    db::CacheGuard g(*d.caches);
    before = g->sec_pages.size();
  }
  auto top = sec_top(d, meta, false);
  Result<Finding> fences = top ? sec_verify_fences(d, meta, **top) : Result<Finding>(fail(top.error()));
  SecVerifyWalk walk;
  Result<Finding> entries = sec_verify_tree(d, meta, walk);
  {
    db::CacheGuard g(*d.caches);
    if (g->sec_pages.size() > before) broken("verification stored pages");
  }
  const bool whole = fences && !*fences && entries && !*entries && walk.entries == meta.entries &&
                     !(walk.summary && (walk.summary->documents != walk.documents ||
                                        walk.summary->total_tokens != walk.tokens ||
                                        walk.summary->segments != walk.segments));
  if (!clean) return whole;
  if (!fences || *fences || !entries || *entries) broken("undamaged tree failed verification");
  if (walk.entries != meta.entries) broken("undamaged tree: entry count differs from its root");
  if (!whole) broken("undamaged tree: segments differ from their summary");
  return true;
}

// Sets a key's u list, keeping the map's key order.
void set_key(ixmaint::KeyMap& map, std::vector<uint8_t> key, std::vector<Nat> us) {
  auto& items = map.items();
  auto at = std::lower_bound(items.begin(), items.end(), key,
                             [](const auto& e, const std::vector<uint8_t>& k) { return db::secindex::cmp_keys(e.first, k) < 0; });
  if (at != items.end() && db::secindex::cmp_keys(at->first, key) == 0) {
    at->second = std::move(us);
  } else {
    items.insert(at, {std::move(key), std::move(us)});
  }
}

// The overlay a merge gets: up to three changed ranges drawn from the
// input's first bytes, and u inside them for keys and terms of the trees.
struct MergeInput {
  ixmaint::URanges ranges;
  ixmaint::KeyMap keys;
  ixmaint::FtOv ft;
  uint8_t width = kCodecU32;
};

MergeInput merge_input(std::span<const uint8_t> in, size_t tree) {
  auto at = [&](size_t i) -> uint64_t { return i < in.size() ? in[i] : 0; };
  MergeInput m;
  const uint8_t widths[] = {kCodecU32, kCodecU64, kCodecBigU};
  m.width = widths[at(0) % 3];
  ixmaint::URanges raw;
  for (size_t r = 0; r < 3; ++r) {
    const uint64_t first = 1 + at(1 + 2 * r) * 12;
    raw.emplace_back(Nat(first), Nat(first + at(2 + 2 * r) % 40));
  }
  std::sort(raw.begin(), raw.end());
  ixmaint::URanges merged;
  for (const auto& r : raw) {
    if (!merged.empty() && Nat::cmp(merged.back().second, r.first) >= 0) {
      if (Nat::cmp(merged.back().second, r.second) < 0) merged.back().second = r.second;
    } else {
      merged.push_back(r);
    }
  }
  m.ranges = std::move(merged);
  for (size_t r = 0; r < m.ranges.size(); ++r) {
    const uint64_t first = m.ranges[r].first.small();
    const uint64_t last = m.ranges[r].second.small();
    const uint64_t pick = at(7 + r);
    std::vector<Nat> us;
    for (uint64_t u = first; u <= last; u += 1 + pick % 7) us.emplace_back(u);
    if (tree == 0) {
      set_key(m.keys, key_of(pick % 4 == 0 ? Val("chunky") : Val(static_cast<int64_t>(pick * 3 % 620))), us);
    } else if (tree == 3) {
      set_key(m.keys, key_of(Val(std::string(1000, 'k') + std::to_string(90 + pick % 40))), us);
    } else {
      std::vector<textindex::FtPosting> ps;
      for (const Nat& u : us) ps.push_back({u, {0, 1 + pick % 3}});
      m.ft.terms[pick % 5 == 0 ? "zz" : "t" + std::to_string(1000 + pick % 110)] = ps;
      for (const Nat& u : us) m.ft.doc_lengths[u] = 2 + pick % 3;
    }
  }
  return m;
}

// Merges the tree with the input's overlay: an error or a new tree; a tree
// that verified clean gives a new tree that verifies clean, and an
// undamaged one merges.
void merge(db::Db& d, const SecondaryMeta& meta, size_t tree, std::span<const uint8_t> in, bool clean,
           bool was_whole) {
  const MergeInput m = merge_input(in, tree);
  MergeTarget t;
  t.index_id = meta.index_id;
  t.lane = meta.lane;
  t.ranges = m.ranges;
  t.source = 2;
  const bool fulltext = tree == 1 || tree == 2;
  const Result<void> r = fulltext ? ixm_merge_rebuild_fulltext(d, t, m.ft) : ixm_merge_rebuild(d, t, m.keys, m.width);
  if (!r) {
    // Only the whole length list cannot be merged.
    if (clean && tree != 2) broken("an undamaged tree did not merge");
    return;
  }
  const SecondaryMeta* now = secondary_meta(d, meta.index_id, meta.lane);
  if (!now) broken("a merge succeeded without registering its tree");
  const SecondaryMeta after = *now;
  if (!verify(d, after, false) && was_whole) broken("a whole tree merged into one that does not verify");
  read(d, after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Base& b = base();
  std::vector<Block> blocks = b.blocks;
  const bool clean = size < 5;
  const std::vector<bool> touched = damage(blocks, std::span<const uint8_t>(data, size));
  Bytes image = b.image;
  for (const Block& blk : blocks) put_block(image, blk);

  auto d = orvfuzz::memory_handle(image, "sectree_fuzz");
  if (!d) return 0;
  for (uint64_t root : b.roots) {
    auto info = d->read_header_at(root);
    if (info) (void)parse_secondary_directory(*d, *info);
  }
  for (size_t k = 0; k < std::size(kTrees); ++k) {
    // Damage reaches only the trees it touched.
    if (!clean && !touched[k]) continue;
    const Tree& t = kTrees[k];
    const SecondaryMeta* m = secondary_meta(*d, t.index_id, t.lane);
    if (!m) {
      if (clean) broken("undamaged root not registered");
      continue;
    }
    const SecondaryMeta meta = *m;
    const bool whole = verify(*d, meta, clean);
    read(*d, meta);
    // Again over a warm cache.
    verify(*d, meta, clean);
    merge(*d, meta, k, std::span<const uint8_t>(data, size), clean, whole);
  }
  return 0;
}
