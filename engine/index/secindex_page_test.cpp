// Secondary index pages and their writer: the exact bytes of a small tree,
// the page readers' faults, and large trees written into a scratch database
// and read back block by block.
#include "engine/index/secindex_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/page_deflate_testutil.h"
#include "engine/index/secindex_key.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/storage/db.h"
#include "engine/storage/db_testutil.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db::secindex {
namespace {

using orvtest::hex;
using deflate_test::deflate_threads;
using orvtest::unhex;
using val::Val;
using Bytes = std::vector<uint8_t>;

// Works for a Result of any type and does not call error() on a success. Some tests compare this
// text directly, so an unexpected success shows up there as "<ok>" against the expected fault.
std::string message(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// Takes the value without checking, so it is meant for values that encode_key_vec accepts.
Bytes key_of(const Val& v) { return encode_key_vec(v).value(); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Seven bits per byte, low group first, with the high bit set on all but the last byte: 300
// becomes ac 02 and 128 becomes 80 01.
Bytes vu(uint64_t v) {
  Bytes out;
  nat::put_vu64(out, v);
  return out;
}

Bytes magic(const uint8_t (&m)[4]) { return Bytes(m, m + 4); }

// Incompressible bytes that repeat for the same seed. Each 64-bit word gives eight bytes, low byte
// first, and the inner bound cuts the last word short: for n = 10 the second word gives two bytes.
Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t w = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<uint8_t>(w >> (8 * k));
  }
  return out;
}

// Payload bytes that compress well but not to nothing.
Bytes patterned(size_t n, uint64_t seed) {
  Bytes out(n);
  // A short sawtooth that creeps up by one every seven bytes: seed 0 starts 0, 3, 6, 9, 12, 0, 3,
  // 7. Everything is taken modulo 256, so seeds that differ by a multiple of 256 give the same
  // bytes.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((seed * 31 + i / 7 + (i % 5) * 3) & 0xff);
  return out;
}

// ---- A tree read back from the file ----

// One leaf entry as it was added.
struct Added {
  Bytes key;
  uint64_t count = 0;
  uint8_t codec = 0;
  Bytes payload;
};

// What the walk of a written tree found.
struct Walked {
  RootHead head;
  std::vector<SecEntry> entries;  // in leaf order
  // Parallel to `entries`: leaf() pushes the payload before it pushes the entry, so an index valid
  // in `entries` is valid here too, even after a walk that stopped early.
  std::vector<Bytes> payloads;    // inflated from chunks where needed
  std::set<uint64_t> blocks;      // kind-15 blocks reached (offsets)
  uint64_t pages = 0;
  uint64_t max_chunks_in_leaf = 0;
};

// Reads a written tree top-down with the page readers under test: walk() takes the root apart,
// visit() recurses through inner pages, and leaf() gathers entries and payloads. Functions
// returning void use ASSERT, which leaves only the function it is in; the others record a failure
// and return an empty result. The reader remembers the pages it has reached, so use a new one for
// each walk.
class Reader {
 public:
  Reader(StorageDb& db, uint64_t index_id, uint8_t lane) : db_(db), index_id_(index_id), lane_(lane) {}

  // Checks the root payload and every page and chunk under it.
  void walk(const Bytes& root, uint64_t root_offset, Walked& out) {
    ASSERT_GE(root.size(), 4u);
    ASSERT_TRUE(std::equal(root.begin(), root.begin() + 4, kRootMagic));
    auto head = parse_root_head(root);
    ASSERT_TRUE(head) << message(head);
    out.head = *head;
    EXPECT_EQ(head->index_id, index_id_);
    size_t pos = head->pos;
    auto len = nat::get_vu_u64(root, pos, "SECONDARY top");
    ASSERT_TRUE(len) << message(len);
    auto body = inflate(std::span<const uint8_t>(root).subspan(pos), *len);
    ASSERT_TRUE(body) << message(body);
    // The root carries the top page without a page header, so its level comes from the height: at
    // height 0 the body is parsed as a leaf, above that as an inner page.
    auto page = parse_body(head->height, std::move(*body));
    ASSERT_TRUE(page) << message(page);
    // Must be set before visit(), which requires every child to lie below this offset; left at 0,
    // every child would fail that check.
    root_offset_ = root_offset;
    // The top page has no parent key and no block of its own, so it gets no fence, and offset 0
    // stands for "inside the root".
    visit(*page, out, nullptr, 0);
  }

 private:
  // `fence`: the key the parent holds for this page; `at`: its block offset.
  void visit(const SecPage& page, Walked& out, const Bytes* fence, uint64_t at) {
    out.pages += 1;
    ASSERT_GT(page.size(), 0u) << "pages are never empty";
    auto first = page.key_at(0);
    ASSERT_TRUE(first) << message(first);
    // The parent's copy of the key must be byte for byte the first key of the child, not merely
    // compare equal to it.
    if (fence) {
      EXPECT_EQ(hex(Bytes(first->begin(), first->end())), hex(*fence)) << "fence of the page at " << at;
    }
    if (page.level == 0) return leaf(page, out, at);
    // Starts at 0 for each inner page, so the first child only has to have a nonzero offset; each
    // later one must lie beyond the child before it, because the file is append-only and pages of
    // a level are written in key order.
    uint64_t previous = 0;
    for (size_t i = 0; i < page.size(); ++i) {
      auto key = page.key_at(i);
      auto child = page.child(i);
      ASSERT_TRUE(key && child) << message(key) << message(child);
      if (i > 0) {
        // Strict, unlike the leaf order checked in round_trip, which lets neighbours be equal. A
        // tree where a run of equal keys starts two sibling pages would fail here, so inputs to a
        // walk should not contain such runs.
        EXPECT_TRUE(cmp_keys(*page.key_at(i - 1), *key) < 0);
      }
      EXPECT_GT(child->first, previous) << "children in writing order";
      EXPECT_LT(child->first, root_offset_) << "pages come before their root";
      previous = child->first;
      // The level is above 0 here, since leaves returned earlier, so the subtraction cannot wrap.
      // load() then requires the child to state exactly this level in its own header.
      auto sub = load(child->first, child->second, page.level - 1);
      // load() has already recorded the failure. The walk ends with fewer entries, which is why
      // round_trip compares only up to the shorter of the two lists.
      if (!sub) return;
      const Bytes fence_key(key->begin(), key->end());
      visit(*sub, out, &fence_key, child->first);
      // A failed ASSERT in the nested call returns from that call alone, so each level of the
      // recursion has to look for it and stop.
      if (testing::Test::HasFatalFailure()) return;
    }
  }

  void leaf(const SecPage& page, Walked& out, uint64_t at) {
    out.max_chunks_in_leaf = std::max<uint64_t>(out.max_chunks_in_leaf, page.chunks.size());
    // Holds one more than the highest chunk index used so far. An entry may stay in the current
    // chunk (c + 1 == next_chunk) or open the next one (c == next_chunk): indexes 0, 0, 1, 2 move
    // it through 1, 1, 2, 3. A jump from 0 to 2 meets next_chunk 1 and fails, and the first chunk
    // used has to be 0.
    size_t next_chunk = 0;  // entries refer to the table in order, from its start
    for (size_t c = 0; c < page.chunks.size(); ++c) {
      // A leaf inside the root has no block offset to compare with, so this check is skipped for
      // it.
      if (at != 0) {
        EXPECT_LT(page.chunks[c].first, at) << "a chunk is written before its leaf";
      }
      if (c > 0) {
        // Strictly rising offsets also mean that the table has no duplicates, so the search below
        // finds the one index an entry can mean.
        EXPECT_GT(page.chunks[c].first, page.chunks[c - 1].first);
      }
    }
    for (size_t i = 0; i < page.size(); ++i) {
      auto e = page.entry(i);
      ASSERT_TRUE(e) << message(e);
      if (e->location.kind == SecLocation::Kind::Inline) {
        EXPECT_LE(e->location.payload.size(), kInlineMax);
        // A copy, because the entry itself is moved into `entries` at the end of the loop.
        out.payloads.push_back(e->location.payload);
      } else {
        // entry() has already turned the chunk index into the block's offset and id, so the index
        // is recovered by looking that pair up in the table.
        auto idx = std::find(page.chunks.begin(), page.chunks.end(),
                             std::pair(e->location.block_offset, e->location.block_id));
        ASSERT_NE(idx, page.chunks.end());
        const size_t c = static_cast<size_t>(idx - page.chunks.begin());
        EXPECT_TRUE(c == next_chunk || c + 1 == next_chunk) << "chunk index " << c;
        next_chunk = c + 1;
        out.payloads.push_back(chunk_payload(e->location));
      }
      out.entries.push_back(std::move(*e));
    }
    // Together with the in-order check this proves that the table lists exactly the chunks its
    // entries use: one listed but never referred to leaves next_chunk short of the table's size.
    EXPECT_EQ(next_chunk, page.chunks.size()) << "every chunk of a leaf is used by it";
  }

  // A kind-15 block of this tree: header, lane and magic checked.
  std::optional<Bytes> block(uint64_t offset, uint64_t id, const uint8_t (&m)[4]) {
    // Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value; the explicit returns are what stop the reading.
    auto b = db_.read_block(offset);
    EXPECT_TRUE(b) << message(b);
    if (!b) return std::nullopt;
    EXPECT_EQ(b->first.block_id, id);
    EXPECT_EQ(b->first.kind, format::kSecondaryPages);
    // Only the lane bit is compared; other flags on the block do not matter here.
    EXPECT_EQ(b->first.flags & format::kFlagLaneNR, lane_ ? format::kFlagLaneNR : 0);
    EXPECT_GE(b->second.size(), 4u);
    // The size is tested again because EXPECT_GE does not stop the function, and the comparison
    // would otherwise read past a payload shorter than the magic.
    if (b->second.size() < 4 || !std::equal(m, m + 4, b->second.begin())) {
      ADD_FAILURE() << "magic at " << offset;
      return std::nullopt;
    }
    return std::move(b->second);
  }

  std::optional<SecPage> load(uint64_t offset, uint64_t id, uint64_t level) {
    // Recorded before the block is read, so a page that two parents share, or one that leads back
    // to itself, is noticed on the second visit. round_trip later uses the same set to find blocks
    // that nothing refers to.
    EXPECT_TRUE(seen_.insert(offset).second) << "page reached twice";
    auto payload = block(offset, id, level == 0 ? kLeafMagic : kInnerMagic);
    if (!payload) return std::nullopt;
    // Skips the magic that block() has checked. The three reads advance `pos` over index id, level
    // and body length in that order and leave it at the start of the zlib stream.
    size_t pos = 4;
    auto index = nat::get_vu_u64(*payload, pos, "SECONDARY page");
    auto lv = nat::get_vu_u64(*payload, pos, "SECONDARY page");
    auto len = nat::get_vu_u64(*payload, pos, "SECONDARY page");
    EXPECT_TRUE(index && lv && len);
    if (!index || !lv || !len) return std::nullopt;
    EXPECT_EQ(*index, index_id_);
    EXPECT_EQ(*lv, level);
    auto body = inflate(std::span<const uint8_t>(*payload).subspan(pos), *len);
    EXPECT_TRUE(body) << message(body);
    if (!body) return std::nullopt;
    auto page = parse_body(level, std::move(*body));
    EXPECT_TRUE(page) << message(page);
    if (!page) return std::nullopt;
    return std::move(*page);
  }

  Bytes chunk_payload(const SecLocation& loc) {
    // Each chunk is read and checked once and its payload kept as long as the reader lives, since
    // many entries point into it. Chunks go into `seen_` without the "reached twice" check that
    // pages get: several entries, also from different leaves, may share one.
    auto it = chunks_.find(loc.block_offset);
    if (it == chunks_.end()) {
      seen_.insert(loc.block_offset);
      auto payload = block(loc.block_offset, loc.block_id, kChunkMagic);
      if (!payload) return {};
      size_t pos = 4;
      auto index = nat::get_vu_u64(*payload, pos, "chunk");
      EXPECT_TRUE(index && *index == index_id_);
      // The whole payload is kept, magic included, because `rel` counts from the magic.
      it = chunks_.emplace(loc.block_offset, std::move(*payload)).first;
    }
    const Bytes& c = it->second;
    EXPECT_LE(loc.rel + loc.clen, c.size());
    // EXPECT_LE only records the failure; this return is what keeps such a location from reaching
    // subspan(). The empty result still gives the entry a payload, so the two lists stay parallel.
    if (loc.rel + loc.clen > c.size()) return {};
    // Deflate expands by at most about 1032 to 1, so an intact stream fits this limit whatever it
    // holds: 100 compressed bytes allow 103264 bytes of output.
    auto raw = zlib::decompress_with_limit(std::span<const uint8_t>(c).subspan(loc.rel, loc.clen), loc.clen * 1032 + 64);
    EXPECT_TRUE(raw) << (raw ? "" : raw.error());
    return raw ? std::move(*raw) : Bytes{};
  }

 public:
  std::set<uint64_t> seen_;

 private:
  StorageDb& db_;
  uint64_t index_id_;
  uint8_t lane_;
  uint64_t root_offset_ = 0;
  std::map<uint64_t, Bytes> chunks_;
};

// Every block of the file: (offset, kind, payload length).
struct BlockRow {
  uint64_t offset, kind, len;
};
std::vector<BlockRow> all_blocks(StorageDb& db) {
  std::vector<BlockRow> out;
  // The loop steps from one block header to the end of that block, so it needs every byte from
  // kBlocksStart to the end of the file to belong to whole blocks.
  for (uint64_t at = format::kBlocksStart; at < db.storage.len();) {
    auto info = db.read_header_at(at);
    EXPECT_TRUE(info) << message(info);
    // Without a header there is no end to step to; going on would read the same offset forever.
    if (!info) break;
    out.push_back({at, info->kind, info->payload_len});
    at = info->end;
  }
  return out;
}

struct Fixture {
  // Declared before `db`, so the directory exists when the database is created in it and is
  // removed only after the handle is destroyed. `db` can be null, which the tests check first.
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> db = db_test::make_db(dir.path());

  // Writes the entries and the root (kind 7); returns the root's offset.
  Result<std::pair<uint64_t, SecFinish>> write(uint64_t index_id, uint8_t lane, const std::vector<Added>& in,
                                               uint64_t source) {
    SecWriter w(index_id, lane);
    // The first error leaves the function and destroys the writer. No root is appended then, so
    // blocks already written stay in the file with nothing referring to them.
    for (const Added& a : in) ORV_TRY(w.add(*db, a.key, a.count, a.codec, a.payload));
    ORV_ASSIGN(SecFinish f, std::move(w).finish(*db, source));
    // finish() only returns the root's bytes, so the root is appended here, after all blocks it
    // refers to and with the same lane flag as they have.
    ORV_ASSIGN(auto at, db->append_block_limit(format::kSecondaryRoot, {std::span<const uint8_t>(f.root)},
                                               lane ? format::kFlagLaneNR : 0, std::nullopt));
    return std::pair(at.first, std::move(f));
  }

  // Writes, walks and compares with the input.
  Walked round_trip(uint64_t index_id, uint8_t lane, const std::vector<Added>& in, uint64_t source = 9) {
    Walked w;
    // Taken before writing, so blocks left by an earlier tree or by a failed attempt in the same
    // file are not counted against this one.
    const uint64_t start = db->storage.len();
    auto r = write(index_id, lane, in, source);
    EXPECT_TRUE(r) << message(r);
    if (!r) return w;
    Reader reader(*db, index_id, lane);
    reader.walk(r->second.root, r->first, w);
    if (testing::Test::HasFatalFailure()) return w;
    EXPECT_EQ(w.head.source, source);
    EXPECT_EQ(w.head.entries, in.size());
    EXPECT_EQ(w.entries.size(), in.size());
    for (size_t i = 0; i < std::min(in.size(), w.entries.size()); ++i) {
      EXPECT_TRUE(w.entries[i].key == in[i].key) << i << ": " << hex(w.entries[i].key) << " != " << hex(in[i].key);
      EXPECT_EQ(w.entries[i].count, in[i].count) << i;
      EXPECT_EQ(w.entries[i].codec, in[i].codec) << i;
      // Exactly the payloads above kInlineMax go into chunks: 256 bytes stay inline, 257 do not.
      EXPECT_EQ(w.entries[i].location.kind == SecLocation::Kind::Chunk, in[i].payload.size() > kInlineMax) << i;
      EXPECT_TRUE(w.payloads[i] == in[i].payload) << i;
      if (i > 0) {
        EXPECT_TRUE(cmp_keys(w.entries[i - 1].key, w.entries[i].key) <= 0) << i;
      }
    }
    // Every kind-15 block since the start belongs to the tree, and the
    // totals count them.
    uint64_t blocks = 0, bytes = 0;
    for (const BlockRow& b : all_blocks(*db)) {
      if (b.kind != format::kSecondaryPages || b.offset < start) continue;
      blocks += 1;
      bytes += b.len;
      // Catches a block that was written but that no page refers to; the walk alone would never
      // come across it.
      EXPECT_TRUE(reader.seen_.count(b.offset)) << "block at " << b.offset << " is not part of the tree";
    }
    // The writer's own totals must match what is in the file. Page and chunk payloads count, the
    // kind-7 root does not.
    EXPECT_EQ(r->second.blocks, blocks);
    EXPECT_EQ(r->second.bytes, bytes);
    return w;
  }
};

Added entry(const Val& key, Bytes payload, uint64_t count = 1, uint8_t codec = index::kCodecU32) {
  // Count and codec need not fit the payload: many tests pair 40 or so pattern bytes with a count
  // of 1, and round_trip expects all three back exactly as given.
  return Added{key_of(key), count, codec, std::move(payload)};
}

// ---- Small trees, byte for byte ----

TEST(SecWriter, EmptyTreeIsARootAlone) {
  Fixture fx;
  ASSERT_TRUE(fx.db);
  SecWriter w(7, 0);
  auto f = std::move(w).finish(*fx.db, 5);
  ASSERT_TRUE(f) << message(f);
  // After the magic: index id 7, source 5, no entries, height 0 and a body length of 2. The body
  // is a leaf with an empty chunk table (00) and no entries (00), so even an empty tree has a top
  // page that parses.
  EXPECT_EQ(hex(f->root), hex(concat({magic(kRootMagic), unhex("07 05 00 00 02"), zlib::compress(unhex("00 00"), 1)})));
  EXPECT_EQ(f->blocks, 0u);
  EXPECT_EQ(f->bytes, 0u);
  // finish() hands the root to the caller without writing it, so the file still ends where its
  // blocks would start.
  EXPECT_EQ(fx.db->storage.len(), format::kBlocksStart) << "nothing written";
}

TEST(SecWriter, OneLeafTreeBytes) {
  Fixture fx;
  ASSERT_TRUE(fx.db);
  // One byte over kInlineMax, the smallest payload that goes into a chunk.
  const Bytes big = patterned(257, 3);
  SecWriter w(7, 1);
  ASSERT_TRUE(w.add(*fx.db, key_of(Val(1)), 1, index::kCodecU32, unhex("61 62")));
  ASSERT_TRUE(w.add(*fx.db, key_of(Val(2)), 3, index::kCodecU64, big));
  ASSERT_TRUE(w.add(*fx.db, key_of(Val("x")), 0, index::kCodecBigU, {}));
  auto f = std::move(w).finish(*fx.db, 300);
  ASSERT_TRUE(f) << message(f);

  // The 257-byte payload went into the one chunk, the leaf into the root.
  auto blocks = all_blocks(*fx.db);
  ASSERT_EQ(blocks.size(), 1u);
  auto chunk = fx.db->read_block(blocks[0].offset);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->first.flags, format::kFlagLaneNR);
  const Bytes z = zlib::compress(big, 1);
  EXPECT_EQ(hex(chunk->second), hex(concat({magic(kChunkMagic), vu(7), z})));
  EXPECT_EQ(f->blocks, 1u);
  EXPECT_EQ(f->bytes, chunk->second.size());

  // The first entry reads: key length 2, key 03 02, count 1, codec 04, location 00 for inline,
  // length 2, then the bytes 61 62. The second has codec 08 and location 01, followed by chunk
  // index 0, position 5 and the compressed length. The third is inline with length 0. The offset
  // and id of the chunk stand only in the table at the front.
  const Bytes body = concat({vu(1), vu(blocks[0].offset), vu(chunk->first.block_id),  // chunk table
                             vu(3),                                                   // entries
                             unhex("02 03 02"), vu(1), unhex("04 00 02 61 62"),
                             unhex("02 03 04"), vu(3), unhex("08 01"), vu(0), vu(5), vu(z.size()),
                             unhex("02 06 78"), vu(0), unhex("00 00 00")});
  // Header fields in order: index 7, source 300 (two bytes, ac 02), three entries, height 0, then
  // the length of the body before compression.
  EXPECT_EQ(hex(f->root), hex(concat({magic(kRootMagic), vu(7), vu(300), vu(3), vu(0), vu(body.size()),
                                      zlib::compress(body, 1)})));
  auto page = parse_body(0, body);
  ASSERT_TRUE(page) << message(page);
  ASSERT_EQ(page->size(), 3u);
  auto e = page->entry(1);
  ASSERT_TRUE(e) << message(e);
  SecLocation want;
  want.kind = SecLocation::Kind::Chunk;
  want.block_offset = blocks[0].offset;
  want.block_id = chunk->first.block_id;
  // The stream starts behind four bytes of magic and the one-byte index id, since positions count
  // from the start of the chunk's payload.
  want.rel = 5;
  want.clen = z.size();
  EXPECT_EQ(e->location, want);
  EXPECT_EQ(e->count, 3u);
  EXPECT_EQ(e->codec, index::kCodecU64);
}

TEST(SecWriter, InlineLimitAndChunkBeforeItsLeaf) {
  Fixture fx;
  ASSERT_TRUE(fx.db);
  // Enough small entries after the two to close several leaves.
  std::vector<Added> in;
  in.push_back(entry(Val(0), patterned(256, 1)));
  in.push_back(entry(Val(1), patterned(257, 2)));
  for (int i = 2; i < 400; ++i) in.push_back(entry(Val(i), patterned(40, i)));
  Walked w = fx.round_trip(3, 0, in);
  // round_trip returns early with few or no entries when something fails, so the indexing below
  // depends on this check.
  ASSERT_FALSE(testing::Test::HasFailure());
  EXPECT_EQ(w.entries[0].location.kind, SecLocation::Kind::Inline);
  EXPECT_EQ(w.entries[1].location.kind, SecLocation::Kind::Chunk);
  EXPECT_GT(w.head.height, 0u);
  // The chunk is the file's first block, the first leaf the second.
  auto blocks = all_blocks(*fx.db);
  ASSERT_GE(blocks.size(), 2u);
  // The order is forced: a leaf's chunk table names the offset and id of the chunk block, which
  // are known only once the chunk has been appended.
  EXPECT_EQ(w.entries[1].location.block_offset, blocks[0].offset);
  auto leaf = fx.db->read_block(blocks[1].offset);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(std::equal(kLeafMagic, kLeafMagic + 4, leaf->second.begin()));
}

TEST(SecWriter, AHandfulOfEntriesWritesNoPageBlock) {
  Fixture fx;
  ASSERT_TRUE(fx.db);
  std::vector<Added> in;
  // Payloads of 0 to 19 bytes, 190 in all, stay far below kPageTarget even with their keys. The
  // only leaf therefore never closes before finish() and is placed inside the root.
  for (int i = 0; i < 20; ++i) in.push_back(entry(Val(i * 3 - 10), patterned(i, i)));
  Walked w = fx.round_trip(1, 0, in);
  EXPECT_EQ(w.head.height, 0u);
  EXPECT_EQ(w.pages, 1u);
  for (const BlockRow& b : all_blocks(*fx.db)) {
    EXPECT_NE(b.kind, format::kSecondaryPages);
  }
}

TEST(SecWriter, KeyOrder) {
  const Bytes list = key_of(Val(val::List{Val(1)}));
  struct Case {
    const char* name;
    Bytes first, second;
    bool accepted;
  };
  // Order is by cmp_keys, so 1, 1.0 and true count as the same key, as do two NaNs, and a repeat
  // is refused. Equal List and Dict keys are accepted, and so is a repeated empty key, which has
  // no tag byte to judge by. Keys of different kinds have a fixed order too: a Str after a Bytes
  // goes backwards, a Str after a number goes forwards.
  const Case cases[] = {
      {"repeated Int", key_of(Val(5)), key_of(Val(5)), false},
      {"repeated Str", key_of(Val("a")), key_of(Val("a")), false},
      {"equal numbers", key_of(Val(1)), key_of(Val(1.0)), false},
      {"true after 1", key_of(Val(1)), key_of(Val(true)), false},
      {"repeated None", key_of(Val()), key_of(Val()), false},
      {"repeated NaN", key_of(Val(std::nan(""))), key_of(Val(std::nan(""))), false},
      {"repeated List", list, list, true},
      {"repeated Dict", key_of(Val::dict()), key_of(Val::dict()), true},
      {"repeated empty key", {}, {}, true},
      {"smaller Int", key_of(Val(5)), key_of(Val(4)), false},
      {"Str after Bytes", key_of(Val(val::Bytes{})), key_of(Val("z")), false},
      {"smaller List", key_of(Val(val::List{Val(2)})), list, false},
      {"larger", key_of(Val(5)), key_of(Val(5.5)), true},
      {"next class", key_of(Val(5)), key_of(Val("")), true},
  };
  // The first payload inline, or chunked: then a helper compresses it and
  // the second key is checked while the first still waits for its stream.
  const Bytes firsts[] = {unhex("01 00 00 00"), patterned(4 * (kInlineMax + 1), 3)};
  for (const Case& c : cases) {
    for (const Bytes& first_payload : firsts) {
      SCOPED_TRACE(first_payload.size());
      Fixture fx;
      ASSERT_TRUE(fx.db);
      SecWriter w(1, 0);
      // Comes before the first add, as set_helpers requires.
      w.set_helpers(2);
      // The two payloads of 4 and 1028 bytes give counts of 1 and 257.
      ASSERT_TRUE(w.add(*fx.db, c.first, first_payload.size() / 4, index::kCodecU32, first_payload));
      auto r = w.add(*fx.db, c.second, 1, index::kCodecU32, unhex("02 00 00 00"));
      EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().kind(), error::Kind::Value);
        EXPECT_EQ(r.error().to_string(), "SECONDARY keys must arrive in ascending order") << c.name;
      }
      // A refused key does not end the writer: finish() still closes a valid tree from the entries
      // accepted before it.
      auto f = std::move(w).finish(*fx.db, 0);
      ASSERT_TRUE(f) << message(f);
      auto head = parse_root_head(f->root);
      ASSERT_TRUE(head);
      EXPECT_EQ(head->entries, c.accepted ? 2u : 1u) << c.name << ": a refused key is not counted";
    }
  }
}

TEST(SecWriter, ThreeMegabytesOfPayloadsInOneLeaf) {
  Fixture fx;
  ASSERT_TRUE(fx.db);
  // Twelve incompressible payloads of 256 KiB: three fit a 1 MiB chunk,
  // so the leaf (which counts only key + 24 per chunked entry) needs four.
  std::vector<Added> in;
  // Four payloads alone are 4 * 262144 = 1048576 bytes, which is already kChunkTarget; the chunk
  // header and the overhead of each zlib stream push a fourth past it. So each chunk closes with
  // three, and the twelve need four chunks.
  for (int i = 0; i < 12; ++i) in.push_back(entry(Val(i), random_bytes(256 << 10, i)));
  Walked w = fx.round_trip(2, 1, in);
  ASSERT_FALSE(testing::Test::HasFailure());
  EXPECT_EQ(w.head.height, 0u);
  EXPECT_GE(w.max_chunks_in_leaf, 3u);
  std::vector<uint64_t> rels;
  for (const SecEntry& e : w.entries) {
    if (e.location.block_offset == w.entries[0].location.block_offset) rels.push_back(e.location.rel);
  }
  ASSERT_EQ(rels.size(), 3u);
  // Four bytes of magic and one byte for index id 2.
  EXPECT_EQ(rels[0], 5u) << "streams start after the chunk header";
  for (const BlockRow& b : all_blocks(*fx.db)) {
    if (b.kind == format::kSecondaryPages) {
      EXPECT_LE(b.len, kChunkTarget);
    }
  }
}

// 10^5 keys of mixed kinds with payloads from nothing to 3 MiB.
TEST(SecWriter, LargeTreeReadsBack) {
  Fixture fx;
  ASSERT_TRUE(fx.db);
  std::mt19937_64 rng(42);
  std::vector<Bytes> keys;
  std::set<std::string> texts;
  for (int i = 0; i < 100000; ++i) {
    switch (rng() % 4) {
      case 0: keys.push_back(key_of(Val(static_cast<int64_t>(rng())))); break;
      case 1: keys.push_back(key_of(Val(static_cast<double>(static_cast<int64_t>(rng() % 1000000)) / 7.0))); break;
      case 2: keys.push_back(key_of(Val("k" + std::to_string(rng() % 10000000)))); break;
      default: keys.push_back(key_of(Val(random_bytes(1 + rng() % 12, rng())))); break;
    }
  }
  // Sorted with cmp_keys, the order that the tree's keys are checked in throughout these tests.
  std::sort(keys.begin(), keys.end(), [](const Bytes& a, const Bytes& b) { return cmp_keys(a, b) < 0; });
  // unique() drops only neighbours, so it has to follow the sort. Duplicates do occur, for
  // instance among the one-byte Bytes keys, which have just 256 values, and the writer would
  // refuse them.
  keys.erase(std::unique(keys.begin(), keys.end(), [](const Bytes& a, const Bytes& b) { return cmp_keys(a, b) == 0; }),
             keys.end());
  ASSERT_GT(keys.size(), 90000u);

  std::vector<Added> in;
  in.reserve(keys.size());
  const Bytes noise = random_bytes(3 << 20, 7);
  for (size_t i = 0; i < keys.size(); ++i) {
    Bytes payload;
    const uint64_t r = rng() % 100000;
    if (r < 12) {  // large: 300 KiB to 3 MiB, half of them incompressible
      // Values 0 to 2 of r give exactly 3 MiB; 3 to 11 give at most 307200 + 2097151 = 2404351
      // bytes. Neither exceeds the 3 MiB of `noise`, so the slice taken for odd r stays within it.
      const size_t n = r < 3 ? (3u << 20) : (300u << 10) + rng() % (2u << 20);
      payload = r % 2 ? Bytes(noise.begin(), noise.begin() + static_cast<ptrdiff_t>(n)) : patterned(n, i);
    } else if (r < 3000) {
      payload = patterned(200 + rng() % 2000, i);  // around and above the inline limit
    } else {
      payload = patterned(rng() % 48, i);
    }
    // Moves the key out of `keys`, whose elements are not used again; from here on the input is
    // `in` alone.
    in.push_back(Added{std::move(keys[i]), 1 + rng() % 1000, static_cast<uint8_t>(i % 3 == 0 ? index::kCodecU64 : index::kCodecU32),
                       std::move(payload)});
  }
  Walked w = fx.round_trip(11, 1, in, 123);
  // At height 2 there is a full layer of inner pages between the leaves and the root, so splitting
  // of inner pages and the fences across two levels are covered as well.
  EXPECT_GE(w.head.height, 2u);
  EXPECT_GT(w.pages, 100u);
}

// ---- Failures of the file ----

TEST(SecWriter, FailedBlockWriteLeavesNoRoot) {
  // Twenty incompressible 1 MiB payloads fill the 8 MiB write buffer twice;
  // the n-th write into the file fails.
  const Bytes noise = random_bytes(1 << 20, 5);
  for (uint64_t nth : {1, 2}) {
    Fixture fx;
    ASSERT_TRUE(fx.db);
    std::vector<Added> in;
    for (int i = 0; i < 20; ++i) {
      // Each payload gets its own first byte, so one returned in place of another would be
      // noticed.
      Bytes p = noise;
      p[0] = static_cast<uint8_t>(i);
      in.push_back(entry(Val(i), std::move(p)));
    }
    {
      // The fault injection ends with this block, so the checks below read the file and write the
      // next tree without it.
      platform::FaultFs faults;
      platform::ScopedFs guard(faults);
      faults.fail_nth(platform::FaultFs::Op::Write, nth, ENOSPC);
      auto r = fx.write(4, 0, in, 1);
      ASSERT_FALSE(r) << nth;
      EXPECT_EQ(r.error().kind(), error::Kind::Io);
      EXPECT_EQ(r.error().io_error()->code, ENOSPC);
    }
    for (const BlockRow& b : all_blocks(*fx.db)) {
      // Blocks written before the failure may remain, but no kind-7 root may be among them.
      EXPECT_EQ(b.kind, format::kSecondaryPages) << nth;
    }
    EXPECT_FALSE(fx.db->state_unclear);
    // The handle writes a whole tree afterwards.
    std::vector<Added> small{entry(Val(1), patterned(300, 1)), entry(Val(2), {})};
    // The failed tree's blocks are still in the file; round_trip counts only from the current end,
    // so they do not disturb its totals.
    Walked w = fx.round_trip(5, 0, small);
    EXPECT_EQ(w.entries.size(), 2u);
  }
}

// ---- Leaves compressed on helper threads ----

// `n` ascending Int keys with short payloads; every `chunk_every`-th (0:
// none) carries a payload that goes into a chunk.
std::vector<Added> ascending(size_t n, size_t chunk_every, size_t small = 8) {
  std::vector<Added> in;
  in.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The test for 0 comes first, since the remainder by 0 is undefined. Entry 0 is a big one
    // whenever chunks are asked for. Big payloads are 300 to 2299 bytes and so always chunked;
    // small ones reach `small` + 4, so the largest `small` used, 240, still stays inline at 244.
    const bool big = chunk_every != 0 && i % chunk_every == 0;
    in.push_back(entry(Val(static_cast<int64_t>(i * 3)), patterned(big ? 300 + i % 2000 : small + i % 5, i), 1 + i % 9));
  }
  return in;
}

// A tree written with `helpers` threads: the file's bytes, the pages handed
// to the sink and the finish.
struct Written {
  Bytes file;
  std::vector<std::tuple<uint64_t, uint64_t, Bytes>> kept;
  SecFinish fin;
  size_t threads_midway = 0;  // helper threads running halfway through
};
// After a failure it returns early with `file` empty, which callers check before comparing. The
// writer is declared after the fixture and `out`, so it is destroyed first, while the database and
// the sink's target still exist.
Written write_with(unsigned helpers, const std::vector<Added>& in) {
  Written out;
  Fixture fx;
  EXPECT_TRUE(fx.db);
  if (!fx.db) return out;
  SecWriter w(6, 1);
  w.set_helpers(helpers);
  w.keep_pages([&](uint64_t offset, SecPage page) {
    // The page may have been decoded by the writer on any path, so it is parsed again from its own
    // body, and the entry offsets and chunk table must agree. The body is moved out only after
    // these comparisons.
    auto again = parse_body(page.level, page.body);
    EXPECT_TRUE(again) << message(again);
    if (again) {
      EXPECT_EQ(again->offsets, page.offsets);
      EXPECT_EQ(again->chunks, page.chunks);
    }
    out.kept.emplace_back(offset, page.level, std::move(page.body));
  });
  for (size_t i = 0; i < in.size(); ++i) {
    auto r = w.add(*fx.db, in[i].key, in[i].count, in[i].codec, in[i].payload);
    EXPECT_TRUE(r) << message(r);
    if (!r) return out;
    if (i == in.size() / 2) out.threads_midway = deflate_threads(helpers);
  }
  auto fin = std::move(w).finish(*fx.db, 77);
  EXPECT_TRUE(fin) << message(fin);
  if (!fin) return out;
  out.fin = std::move(*fin);
  // The whole file is taken, from its first byte, so a comparison covers block headers, ids and
  // order as well as page contents.
  auto file = fx.db->storage.read_vec(0, fx.db->storage.len());
  EXPECT_TRUE(file) << message(file);
  if (file) out.file = std::move(*file);
  return out;
}

TEST(SecWriter, HelperThreadsWriteTheSameBlocksAsTheCallerAlone) {
  struct Case {
    const char* name;
    size_t n, chunk_every, small;
  };
  const Case cases[] = {
      {"one leaf", 20, 0, 8},
      {"a few leaves", 400, 0, 8},
      {"more leaves than the queue holds", 90000, 0, 8},
      {"large inline payloads", 30000, 0, 240},
      {"a chunk now and then", 40000, 613, 8},
      {"every payload in a chunk", 4000, 1, 8},
      {"more chunked payloads than wait at once", 9000, 1, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Added> in = ascending(c.n, c.chunk_every, c.small);
    // The tree written by the calling thread alone is the reference for every helper count.
    const Written alone = write_with(0, in);
    ASSERT_FALSE(alone.file.empty());
    EXPECT_EQ(alone.threads_midway, 0u);
    for (unsigned helpers : {1u, 3u}) {
      SCOPED_TRACE(helpers);
      const Written par = write_with(helpers, in);
      EXPECT_TRUE(par.file == alone.file);
      // Compared as a list, so the sink must also be called in the same order, whichever helper
      // finishes first.
      EXPECT_TRUE(par.kept == alone.kept);
      EXPECT_TRUE(par.fin.root == alone.fin.root);
      EXPECT_EQ(par.fin.blocks, alone.fin.blocks);
      EXPECT_EQ(par.fin.bytes, alone.fin.bytes);
      // A tree of only a few pages may not have handed anything to the helpers by the halfway
      // point, so the thread count is checked on larger ones only.
      if (alone.kept.size() > 4) {
        EXPECT_EQ(par.threads_midway, helpers);
      }
    }
    // The writers are gone by now, and their threads must have ended with them.
    EXPECT_EQ(deflate_threads(0), 0u);
  }
  // The large case has more leaves than the queue's bound.
  EXPECT_GT(write_with(0, ascending(90000, 0)).kept.size(), kDeflateMaxPages + 100);
}

TEST(SecWriter, ARefusedAppendAmidQueuedLeavesStopsTheHelpers) {
  // Inline payloads only, and every third payload chunked (those wait for
  // the helpers with the entries behind them).
  for (const auto& [n, chunk_every] : {std::pair<size_t, size_t>{60000, 0}, {20000, 3}}) {
    SCOPED_TRACE(chunk_every);
    const std::vector<Added> in = ascending(n, chunk_every);
    const Written alone = write_with(0, in);
    ASSERT_FALSE(alone.file.empty());
    for (unsigned percent : {1u, 30u, 70u, 99u}) {
      SCOPED_TRACE(percent);
      Fixture fx;
      ASSERT_TRUE(fx.db);
      const uint64_t start = fx.db->storage.len();
      // Leaves room for only a share of the tree's bytes: if the tree takes 1000000 bytes, 30
      // percent puts the cap 300000 bytes behind the start. As even 99 percent is less than the
      // whole, some append has to be refused.
      const uint64_t cap = start + (alone.file.size() - start) * percent / 100;
      fx.db->max_db_size = cap;
      Result<void> r;
      {
        // The inner block destroys the writer with leaves still queued, before the thread count is
        // checked.
        SecWriter w(6, 1);
        w.set_helpers(3);
        for (const Added& a : in) {
          r = w.add(*fx.db, a.key, a.count, a.codec, a.payload);
          if (!r) break;
        }
        // With helpers, blocks are written later than the add that caused them, so all adds may
        // succeed and the refusal come only from finish().
        if (r) {
          auto fin = std::move(w).finish(*fx.db, 77);
          r = fin ? Result<void>{} : Result<void>(fail(std::move(fin).error()));
        }
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), error::Kind::SizeLimit);
      EXPECT_EQ(deflate_threads(0), 0u);
      // What was written is the start of the same tree, in the same order;
      // no root refers to it.
      auto file = fx.db->storage.read_vec(0, fx.db->storage.len());
      ASSERT_TRUE(file) << message(file);
      EXPECT_LE(file->size(), cap);
      // Has to hold before the comparison below, which reads as many bytes from the reference as
      // this file has.
      ASSERT_LE(file->size(), alone.file.size());
      // The refused run has to be an exact prefix of the full one: blocks went out in tree order,
      // and nothing was written after the refusal or in part.
      EXPECT_TRUE(std::equal(file->begin(), file->end(), alone.file.begin()));
      for (const BlockRow& b : all_blocks(*fx.db)) EXPECT_EQ(b.kind, format::kSecondaryPages);
      // The handle writes a whole tree afterwards.
      fx.db->max_db_size = kDefaultMaxDbSize;
      Walked w = fx.round_trip(5, 0, ascending(3000, 0));
      EXPECT_EQ(w.entries.size(), 3000u);
    }
  }
}

// ---- Readers ----

Bytes leaf_body(std::vector<std::pair<uint64_t, uint64_t>> chunks, std::vector<Bytes> entries) {
  // Counts come from the lists, but the entries are raw bytes that nobody checks, so a test can
  // put a malformed one into an otherwise valid body.
  Bytes out = vu(chunks.size());
  for (auto [o, i] : chunks) out = concat({out, vu(o), vu(i)});
  out = concat({out, vu(entries.size())});
  for (const Bytes& e : entries) out = concat({out, e});
  return out;
}

TEST(SecReader, ParseBodyFaults) {
  const Bytes good_entry = unhex("02 03 02  05  04 00  02 61 62");  // key 1, count 5, codec 4, inline "ab"
  // The second entry has the one-byte key 06, count 1, codec 0 and a chunk location: table index
  // 0, position 4, compressed length 7.
  const Bytes good = leaf_body({{8192, 3}}, {good_entry, unhex("01 06 01 00 01 00 04 07")});
  ASSERT_TRUE(parse_body(0, good)) << message(parse_body(0, good));
  struct Case {
    const char* name;
    uint64_t level;
    Bytes body;
    const char* message;
  };
  Bytes cut = good;
  // Removes the final compressed length, so the last varint has no byte left to read.
  cut.pop_back();
  Bytes extra = good;
  // The entry count is still 2, so the added zero belongs to no entry.
  extra.push_back(0);
  // Nine ff bytes fill 63 bits and leave the tenth room for one more, so a tenth byte of 02 stands
  // for 2^64 and is too large. The bogus counts ff ff ff ff 0f are 2^32 - 1: valid numbers, which
  // the parser must not trust for reserving memory but run into the end of the body instead. A
  // final 85 announces another byte that never comes.
  const Case cases[] = {
      {"empty leaf", 0, {}, "VarUInt ends prematurely"},
      {"one byte missing", 0, cut, "VarUInt ends prematurely"},
      {"one byte extra", 0, extra, "SECONDARY page trailing bytes"},
      {"empty inner", 1, {}, "VarUInt ends prematurely"},
      {"inner trailing", 1, unhex("01 01 06 80 40 01 00"), "SECONDARY page trailing bytes"},
      {"inner child cut", 1, unhex("01 01 06 80 40"), "VarUInt ends prematurely"},
      {"chunk count too large", 0, unhex("ff ff ff ff ff ff ff ff ff 7f"), "SECONDARY chunks: value too large"},
      {"bogus chunk count", 0, unhex("ff ff ff ff 0f 01 02"), "VarUInt ends prematurely"},
      {"entry count too large", 0, unhex("00 ff ff ff ff ff ff ff ff ff 02"), "SECONDARY entries: value too large"},
      {"bogus entry count", 0, unhex("00 ff ff ff ff 0f 00"), "VarUInt ends prematurely"},
      {"key outside", 0, unhex("00 01 05 03 02"), "SECONDARY key outside the page"},
      {"key length too large", 1, unhex("01 ff ff ff ff ff ff ff ff ff 02"), "SECONDARY key: value too large"},
      {"entry incomplete", 0, unhex("00 01 02 03 02 05 04"), "SECONDARY entry incomplete"},
      {"count cut", 0, unhex("00 01 02 03 02 85"), "VarUInt ends prematurely"},
      {"inline outside", 0, unhex("00 01 02 03 02 05 04 00 03 61 62"), "SECONDARY inline posting outside the page"},
      {"chunk ref cut", 0, unhex("00 01 02 03 02 05 04 01 00 05"), "VarUInt ends prematurely"},
      {"chunk ref too large", 0, unhex("00 01 02 03 02 05 04 01 00 05 ff ff ff ff ff ff ff ff ff 02"),
       "SECONDARY chunk ref: value too large"},
  };
  for (const Case& c : cases) {
    auto p = parse_body(c.level, c.body);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().kind(), error::Kind::Corruption) << c.name;
    EXPECT_EQ(p.error().to_string(), c.message) << c.name;
  }
}

TEST(SecReader, EntryFaults) {
  struct Case {
    const char* name;
    Bytes entry;
    const char* message;
  };
  // parse_body only steps over entries to find where they start. Location 2 gets through because
  // any nonzero kind is stepped over as three varints, here 00 00 00; entry() is what rejects it.
  const Case cases[] = {
      // These pass parse_body: the page does not judge codecs and location kinds.
      {"codec 6", unhex("02 03 02 01 06 00 00"), "SECONDARY payload codec invalid"},
      {"codec 7", unhex("02 03 02 01 07 00 00"), "SECONDARY payload codec invalid"},
      {"codec 9", unhex("02 03 02 01 09 00 00"), "SECONDARY payload codec invalid"},
      {"location 2", unhex("02 03 02 01 04 02 00 00 00"), "SECONDARY location kind invalid"},
      {"chunk index 1 of 1", unhex("02 03 02 01 04 01 01 05 07"), "SECONDARY chunk index invalid"},
  };
  for (const Case& c : cases) {
    auto p = parse_body(0, leaf_body({{9000, 4}}, {c.entry}));
    ASSERT_TRUE(p) << c.name << ": " << message(p);
    auto e = p->entry(0);
    ASSERT_FALSE(e) << c.name;
    EXPECT_EQ(e.error().to_string(), c.message) << c.name;
    // key_at() reads nothing behind the key, so a search by key works even on an entry that cannot
    // be decoded.
    EXPECT_TRUE(p->key_at(0)) << "the key still reads";
  }
  // Codecs 0 to 5 and 8 are read.
  for (uint8_t codec : {0, 1, 2, 3, 4, 5, 8}) {
    // The location bytes 01 00 05 07 mean chunk, table index 0, position 5, length 7; entry()
    // replaces the index with the table's pair (9000, 4).
    auto p = parse_body(0, leaf_body({{9000, 4}}, {concat({unhex("02 03 02 01"), Bytes{codec}, unhex("01 00 05 07")})}));
    ASSERT_TRUE(p);
    auto e = p->entry(0);
    ASSERT_TRUE(e) << int(codec) << ": " << message(e);
    EXPECT_EQ(e->location.block_offset, 9000u);
    EXPECT_EQ(e->location.block_id, 4u);
    EXPECT_EQ(e->location.rel, 5u);
    EXPECT_EQ(e->location.clen, 7u);
  }
  // Pages put together by hand: faults that parse_body would have caught.
  SecPage page;
  // One entry starting at byte 0, without the counts a real body begins with, and an empty chunk
  // table. In the last case index 0 would be invalid in that table, but the missing length is
  // reported first, since the three varints are read before the index is judged.
  page.offsets = {0};
  for (auto [body, msg] : std::vector<std::pair<Bytes, const char*>>{
           {unhex("02 03 02 01"), "SECONDARY width missing"},
           {unhex("02 03 02 01 04"), "SECONDARY location missing"},
           {unhex("05 03 02"), "SECONDARY page key outside the page"},
           {unhex("02 03 02 01 04 00 05 61"), "SECONDARY inline posting outside the page"},
           {unhex("02 03 02 01 04 01 00 01"), "VarUInt ends prematurely"},
       }) {
    page.body = body;
    auto e = page.entry(0);
    ASSERT_FALSE(e) << msg;
    EXPECT_EQ(e.error().to_string(), msg);
  }
  page.body = unhex("05 03 02");
  EXPECT_EQ(message(page.key_at(0)), "SECONDARY page key outside the page");
  // child() has to get past the key to reach the child's offset, so it reports the same key fault.
  EXPECT_EQ(message(page.child(0)), "SECONDARY page key outside the page");
  page.body = unhex("02 03 02 80");
  EXPECT_EQ(message(page.child(0)), "VarUInt ends prematurely");
}

TEST(SecReader, RootHeadAndInflate) {
  auto head = parse_root_head(concat({magic(kRootMagic), unhex("07 05 80 01 40 02")}));
  ASSERT_TRUE(head) << message(head);
  EXPECT_EQ(head->index_id, 7u);
  EXPECT_EQ(head->source, 5u);
  EXPECT_EQ(head->entries, 128u);
  EXPECT_EQ(head->height, 64u);
  // Four bytes of magic, one each for index and source, two for 128 entries (80 01) and one for
  // the height. The 02 left at `pos` is the body length, which parse_root_head does not read.
  EXPECT_EQ(head->pos, 9u);
  struct Case {
    Bytes payload;
    const char* message;
  };
  // Height 41 is 65, one above the limit, while the 40 used above is 64 and passes. The payloads
  // shorter than the magic must give a varint fault too: reading starts at position 4, already
  // behind their end.
  const Case cases[] = {
      {concat({magic(kRootMagic), unhex("07 05 00 41 02")}), "SECONDARY tree height invalid"},
      {concat({magic(kRootMagic), unhex("07 05 00")}), "VarUInt ends prematurely"},
      {concat({magic(kRootMagic), unhex("ff ff ff ff ff ff ff ff ff 02")}), "SECONDARY index: value too large"},
      {concat({magic(kRootMagic), unhex("01 ff ff ff ff ff ff ff ff ff 02")}), "SECONDARY source: value too large"},
      {concat({magic(kRootMagic), unhex("01 01 ff ff ff ff ff ff ff ff ff 02")}), "SECONDARY entries: value too large"},
      {concat({magic(kRootMagic), unhex("01 01 01 ff ff ff ff ff ff ff ff ff 02")}), "SECONDARY height: value too large"},
      {unhex("53 49"), "VarUInt ends prematurely"},
      {{}, "VarUInt ends prematurely"},
  };
  for (const Case& c : cases) {
    auto h = parse_root_head(c.payload);
    ASSERT_FALSE(h) << hex(c.payload);
    EXPECT_EQ(h.error().kind(), error::Kind::Corruption);
    EXPECT_EQ(h.error().to_string(), c.message) << hex(c.payload);
  }

  const Bytes body = patterned(5000, 1);
  const Bytes z = zlib::compress(body, 1);
  auto back = inflate(z, body.size());
  ASSERT_TRUE(back) << message(back);
  EXPECT_TRUE(*back == body);
  // The two directions fail differently. Expecting too much lets the stream end early and gives a
  // length mismatch; expecting too little makes the decompressor stop at its limit, which is
  // reported as zlib corruption.
  EXPECT_EQ(message(inflate(z, body.size() + 1)), "SECONDARY page length mismatch");
  EXPECT_EQ(message(inflate(z, body.size() - 1)),
            "SECONDARY page zlib-corrupt: decompressed data exceeds the limit of 4999 bytes");
  Bytes damaged = z;
  damaged[damaged.size() / 2] ^= 0xff;
  auto bad = inflate(damaged, body.size());
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; what follows is the decompressor's own text and depends on how the
  // flipped byte misleads it.
  EXPECT_EQ(bad.error().to_string().rfind("SECONDARY page zlib-corrupt: ", 0), 0u) << bad.error().to_string();
  // A claimed length far beyond what the stream can hold is capped by it.
  EXPECT_EQ(message(inflate(zlib::compress(Bytes(10, 0), 1), uint64_t{1} << 40)), "SECONDARY page length mismatch");
}

}  // namespace
}  // namespace orvdb::db::secindex
