#include "engine/index/sectree.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <typeinfo>
#include <utility>

#include "engine/index/change_tracking.h"
#include "engine/index/lookup.h"
#include "engine/index/payload_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/index/state.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/saturate.h"
#include "engine/value/varint.h"

namespace orvdb::db::index {

namespace {

using error::Error;
using secindex::SecEntry;
using secindex::SecLocation;
using secindex::SecPage;

// How the caches hold a page: the record stores `Decoded` values only.
struct CachedPage final : Decoded {
  explicit CachedPage(PagePtr p) : page(std::move(p)) {}
  PagePtr page;
};

// The page of a cache entry, or null: an exact type test, cheaper than a
// dynamic_cast (the class is final).
const CachedPage* as_page(const std::shared_ptr<const Decoded>& hit) {
  if (!hit) return nullptr;
  const Decoded& obj = *hit;
  return typeid(obj) == typeid(CachedPage) ? static_cast<const CachedPage*>(hit.get()) : nullptr;
}

// The accounted size of a page: its lists by reserved capacity.
uint64_t page_cost(const SecPage& p) {
  return p.body.capacity() + 4 * static_cast<uint64_t>(p.offsets.capacity()) +
         16 * static_cast<uint64_t>(p.chunks.capacity()) + 96;
}

bool has_magic(std::span<const uint8_t> payload, const uint8_t (&magic)[4]) {
  return payload.size() >= 4 && std::memcmp(payload.data(), magic, 4) == 0;
}

uint8_t lane_of(uint16_t flags) { return (flags & format::kFlagLaneNR) ? 1 : 0; }

std::string page_at(uint64_t offset, uint64_t index_id) {
  return "SECONDARY page at byte " + std::to_string(offset) + " (index " + std::to_string(index_id) + "): ";
}

// The inflated, parsed page whose body length is read at `pos`, counted as
// one decode and stored in the cache when asked.
Result<PagePtr> finish_page(Db& db, std::span<const uint8_t> payload, size_t pos, uint64_t level, const char* label,
                            uint64_t offset, bool store) {
  ORV_ASSIGN(uint64_t body_len, nat::get_vu_u64(payload, pos, label));
  ORV_ASSIGN(std::vector<uint8_t> body, secindex::inflate(payload.subspan(pos), body_len));
  ORV_ASSIGN(SecPage page, secindex::parse_body(level, std::move(body)));
  PagePtr shared = std::make_shared<const SecPage>(std::move(page));
  const uint64_t cost = page_cost(*shared);
  std::shared_ptr<const CachedPage> value = store ? std::make_shared<const CachedPage>(shared) : nullptr;
  const uint64_t budget = db.config.cache.index_page_cache_bytes;
  CacheGuard g(*db.caches);
  g->sec_page_loads += 1;
  if (value) g->sec_pages.insert(offset, std::move(value), cost, budget);
  return shared;
}

// Index of the first entry whose key is greater than `key` (`or_equal`:
// not less than it).
Result<size_t> search(const SecPage& page, std::span<const uint8_t> key, bool or_equal) {
  size_t lo = 0, hi = page.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    ORV_ASSIGN(std::span<const uint8_t> k, page.key_at(mid));
    const auto c = secindex::cmp_keys(k, key);
    if (c < 0 || (!or_equal && c == 0)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Error inner_empty() { return Error::corruption("SECONDARY inner page empty"); }

}  // namespace

// ---- Registry and freshness ----

Result<void> parse_secondary_directory(Db& db, const BlockInfo& info) {
  const uint64_t file_end = db.storage.len();
  const uint64_t start = sat_add(info.offset, format::kHeaderSize);
  const uint64_t left = file_end > start ? file_end - start : 0;
  const uint64_t n = std::min<uint64_t>({info.payload_len, left, 128});
  ORV_ASSIGN(std::vector<uint8_t> head_bytes, db.storage.read_vec(start, n));
  if (!has_magic(head_bytes, secindex::kRootMagic)) {
    return fail(Error::corruption("SECONDARY block " + std::to_string(info.block_id) + ": wrong tag"));
  }
  ORV_ASSIGN(secindex::RootHead head, secindex::parse_root_head(head_bytes));

  SecondaryMeta meta;
  meta.index_id = head.index_id;
  meta.source = head.source;
  meta.entries = head.entries;
  meta.height = head.height;
  meta.root_block_id = info.block_id;
  meta.root_offset = info.offset;
  meta.lane = lane_of(info.flags);
  State& st = state(db);
  st.secondary[{meta.index_id, meta.lane}] = meta;
  st.index_built[{meta.index_id, meta.lane}] = meta.source;

  // Cached postings may stem from the replaced tree.
  posting_cache_drop_index(db, meta.index_id, meta.lane);
  ixm_drop_unused_overlays(db, meta.index_id, meta.lane);
  return {};
}

void ixm_drop_unused_overlays(Db& db, uint64_t index_id, uint8_t lane) {
  auto def = db.indexes.find(index_id);
  if (def == db.indexes.end()) return;
  const nat::Nat& realm = def->second.realm_id;
  State& st = state(db);
  std::vector<uint64_t> bases;
  for (const auto& [id, other] : db.indexes) {
    if (other.realm_id != realm) continue;
    if (auto it = st.index_built.find({id, lane}); it != st.index_built.end()) bases.push_back(it->second);
  }
  st.overlays.retain(realm, lane, bases);
}

const SecondaryMeta* secondary_meta(const Db& db, uint64_t index_id, uint8_t lane) {
  const State* st = find_state(db);
  if (!st) return nullptr;
  auto it = st->secondary.find({index_id, lane});
  return it == st->secondary.end() ? nullptr : &it->second;
}

bool index_is_fresh(Db& db, uint64_t index_id, uint8_t lane) {
  auto def = db.indexes.find(index_id);
  if (def == db.indexes.end()) return false;
  const uint64_t newest = ixmaint::lane_data_max(db, def->second.realm_id, lane);
  if (newest == 0) return true;
  const State* st = find_state(db);
  if (!st) return false;
  auto it = st->index_built.find({index_id, lane});
  return it != st->index_built.end() && it->second >= newest;
}

// ---- Pages ----

PagePtr sec_page_cached(Db& db, uint64_t offset) {
  std::shared_ptr<const Decoded> hit;
  {
    CacheGuard g(*db.caches);
    hit = g->sec_pages.get(offset);
  }
  const CachedPage* cached = as_page(hit);
  return cached ? cached->page : nullptr;
}

void sec_page_store(Db& db, uint64_t offset, PagePtr page) {
  if (!page) return;
  const uint64_t cost = page_cost(*page);
  auto value = std::make_shared<const CachedPage>(std::move(page));
  const uint64_t budget = db.config.cache.index_page_cache_bytes;
  CacheGuard g(*db.caches);
  g->sec_pages.insert(offset, std::move(value), cost, budget);
}

Result<PagePtr> sec_top(Db& db, const SecondaryMeta& meta, bool store) {
  if (PagePtr hit = sec_page_cached(db, meta.root_offset)) return hit;
  ORV_ASSIGN(auto block, db.read_block(meta.root_offset));
  const auto& [info, payload] = block;
  const std::string at = "SECONDARY block " + std::to_string(meta.root_block_id) + ": ";
  if (info.kind != format::kSecondaryRoot || info.block_id != meta.root_block_id) {
    return fail(Error::corruption(at + "header changed"));
  }
  ORV_ASSIGN(secindex::RootHead head, secindex::parse_root_head(payload));
  if (!has_magic(payload, secindex::kRootMagic) || head.index_id != meta.index_id || head.source != meta.source ||
      head.entries != meta.entries || head.height != meta.height) {
    return fail(Error::corruption(at + "root changed"));
  }
  return finish_page(db, payload, head.pos, head.height, "SECONDARY top", meta.root_offset, store);
}

Result<PagePtr> sec_child(Db& db, const SecondaryMeta& meta, uint64_t offset, uint64_t block_id, uint64_t level,
                          bool store) {
  if (PagePtr hit = sec_page_cached(db, offset); hit && hit->level == level) return hit;
  // Every page of a tree is written before its root.
  if (offset < format::kBlocksStart || offset >= meta.root_offset) {
    return fail(Error::corruption(page_at(offset, meta.index_id) + "outside the index"));
  }
  ORV_ASSIGN(auto block, db.read_block(offset));
  const auto& [info, payload] = block;
  if (info.block_id != block_id || info.kind != format::kSecondaryPages || lane_of(info.flags) != meta.lane ||
      !has_magic(payload, level == 0 ? secindex::kLeafMagic : secindex::kInnerMagic)) {
    return fail(Error::corruption(page_at(offset, meta.index_id) + "does not match its parent entry"));
  }
  size_t pos = 4;
  ORV_ASSIGN(uint64_t index_id, nat::get_vu_u64(payload, pos, "SECONDARY page"));
  ORV_ASSIGN(uint64_t page_level, nat::get_vu_u64(payload, pos, "SECONDARY page"));
  if (index_id != meta.index_id || page_level != level) {
    return fail(Error::corruption(page_at(offset, meta.index_id) + "belongs to another index or level"));
  }
  return finish_page(db, payload, pos, level, "SECONDARY page", offset, store);
}

// ---- Walks ----

Result<void> sec_scan_meta(Db& db, const SecondaryMeta& meta, std::optional<std::span<const uint8_t>> start,
                           bool store, const EntryVisitor& visit) {
  struct Frame {
    PagePtr page;
    size_t pos = 0;
  };
  std::vector<Frame> stack;
  stack.reserve(static_cast<size_t>(std::min<uint64_t>(meta.height, secindex::kMaxHeight)) + 1);

  // The child of `page` at `pos`, one level down.
  auto child_of = [&](const SecPage& page, size_t pos) -> Result<PagePtr> {
    ORV_ASSIGN(auto ref, page.child(pos));
    return sec_child(db, meta, ref.first, ref.second, page.level - 1, store);
  };

  // Down to the first leaf that can hold the start key.
  ORV_ASSIGN(PagePtr page, sec_top(db, meta, store));
  while (page->level > 0) {
    if (page->size() == 0) return fail(inner_empty());
    size_t pos = 0;
    if (start) {
      ORV_ASSIGN(size_t above, search(*page, *start, false));
      pos = above > 0 ? above - 1 : 0;
    }
    ORV_ASSIGN(PagePtr child, child_of(*page, pos));
    stack.push_back(Frame{std::move(page), pos});
    page = std::move(child);
  }
  size_t first = 0;
  if (start) {
    ORV_ASSIGN(first, search(*page, *start, true));
  }
  stack.push_back(Frame{std::move(page), first});

  SecEntry entry;  // reused: its lists keep their storage from entry to entry
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.page->level == 0) {
      const SecPage& leaf = *top.page;
      for (size_t& pos = top.pos; pos < leaf.size();) {
        ORV_TRY(leaf.entry_into(pos, entry));
        ++pos;
        ORV_ASSIGN(bool more, visit(entry));
        if (!more) return {};
      }
      stack.pop_back();
      continue;
    }
    // Back from a child: on to the next one, then down its first entries.
    if (++top.pos >= top.page->size()) {
      stack.pop_back();
      continue;
    }
    PagePtr parent = top.page;
    size_t pos = top.pos;
    for (;;) {
      ORV_ASSIGN(PagePtr child, child_of(*parent, pos));
      if (child->level > 0 && child->size() == 0) return fail(inner_empty());
      const bool leaf = child->level == 0;
      stack.push_back(Frame{child, 0});
      if (leaf) break;
      parent = std::move(child);
      pos = 0;
    }
  }
  return {};
}

namespace {

// The deepest page on the way to `key` that the cache holds without a gap
// from the top, found under one hold of the cache lock (the inner pages are
// only searched, nothing is read or decoded); null when the top is not
// cached. A fault in a page ends the way there: the caller's descent meets
// it again and reports it.
PagePtr cached_way(Db& db, const SecondaryMeta& meta, std::span<const uint8_t> key) {
  CacheGuard g(*db.caches);
  const CachedPage* at = as_page(g->sec_pages.get(meta.root_offset));
  if (!at) return nullptr;
  while (at->page->level > 0 && at->page->size() > 0) {
    const SecPage& page = *at->page;
    auto above = search(page, key, false);
    if (!above) break;
    auto ref = page.child(*above > 0 ? *above - 1 : 0);
    if (!ref) break;
    const CachedPage* child = as_page(g->sec_pages.get(ref->first));
    if (!child || child->page->level != page.level - 1) break;
    at = child;
  }
  return at->page;
}

}  // namespace

Result<bool> sec_find_meta(Db& db, const SecondaryMeta& meta, std::span<const uint8_t> key, SecEntry& out) {
  // The descent of sec_scan_meta, from the deepest page the cache holds on
  // the way; only a key past its leaf's last entry takes the walk, which goes
  // on to the next leaf.
  PagePtr page = cached_way(db, meta, key);
  if (!page) {
    ORV_ASSIGN(page, sec_top(db, meta, true));
  }
  while (page->level > 0) {
    if (page->size() == 0) return fail(inner_empty());
    ORV_ASSIGN(size_t above, search(*page, key, false));
    ORV_ASSIGN(auto ref, page->child(above > 0 ? above - 1 : 0));
    ORV_ASSIGN(page, sec_child(db, meta, ref.first, ref.second, page->level - 1, true));
  }
  ORV_ASSIGN(size_t first, search(*page, key, true));
  if (first < page->size()) {
    ORV_TRY(page->entry_into(first, out));
    return secindex::cmp_keys(out.key, key) == 0;
  }
  bool hit = false;
  ORV_TRY(sec_scan_meta(db, meta, key, true, [&](const SecEntry& e) -> Result<bool> {
    if (secindex::cmp_keys(e.key, key) == 0) {
      out = e;
      hit = true;
    }
    return false;
  }));
  return hit;
}

Result<void> sec_scan(Db& db, uint64_t index_id, uint8_t lane, std::optional<std::span<const uint8_t>> start,
                      const EntryVisitor& visit) {
  const SecondaryMeta* found = secondary_meta(db, index_id, lane);
  if (!found) return {};
  // A copy: the visitor may register another root.
  const SecondaryMeta meta = *found;
  return sec_scan_meta(db, meta, start, true, visit);
}

// ---- Payloads ----

namespace {

// The stored bytes of a chunk location, after checking its block header.
Result<blockcache::BlockBytes> chunk_bytes(Db& db, uint8_t lane, const SecLocation& loc) {
  // The header first: a reference to another block must not load that block.
  ORV_ASSIGN(HeaderFacts facts, db.block_header_of(loc.block_offset));
  if (facts.block_id != loc.block_id || facts.kind != format::kSecondaryPages || lane_of(facts.flags) != lane) {
    return fail(Error::corruption("SECONDARY posting chunk at byte " + std::to_string(loc.block_offset) +
                                  ": does not match its leaf entry"));
  }
  return db.block_range(loc.block_offset, loc.rel, loc.clen);
}

// A chunk's stream inflates to at most this many bytes.
uint64_t chunk_limit(uint64_t clen) { return sat_add(sat_mul(clen, 1032), 64); }

Error chunk_corrupt(const std::string& why) { return Error::corruption("Index payload zlib-corrupt: " + why); }

// The payload of a chunk location.
Result<std::vector<uint8_t>> chunk_payload(Db& db, uint8_t lane, const SecLocation& loc) {
  ORV_ASSIGN(blockcache::BlockBytes bytes, chunk_bytes(db, lane, loc));
  auto out = zlib::decompress_with_limit(bytes.bytes(), chunk_limit(loc.clen));
  if (!out) return fail(chunk_corrupt(out.error()));
  return std::move(*out);
}

bool typed_fulltext(uint8_t codec) {
  return codec == kCodecFtPosting || codec == kCodecFtLengths || codec == kCodecFtSummary ||
         codec == kCodecFtSegment;
}

Error not_plain() {
  return Error(error::Kind::Schema, "typed FULLTEXT payload is not a plain document ID posting list");
}

Error count_mismatch() { return Error::corruption("Posting count mismatch"); }

// Calls `put` with each u of a plain posting, in payload order, after the
// checks of `sec_posting_us`; big-u payloads are handed over whole to
// `put_all`. Inline payloads are read in place.
template <class Put, class PutAll>
Result<void> each_u(Db& db, uint8_t lane, const SecEntry& entry, Put&& put, PutAll&& put_all) {
  const uint8_t codec = entry.codec;
  if (typed_fulltext(codec)) return fail(not_plain());
  std::vector<uint8_t> chunk;
  std::span<const uint8_t> raw(entry.location.payload);
  if (entry.location.kind == SecLocation::Kind::Chunk) {
    ORV_ASSIGN(chunk, chunk_payload(db, lane, entry.location));
    raw = chunk;
  }
  if (codec == kCodecU32 || codec == kCodecU64) {
    const size_t width = codec == kCodecU32 ? 4 : 8;
    if (raw.size() % width != 0 || raw.size() / width != entry.count) return fail(count_mismatch());
    if (width == 4) {
      for (size_t i = 0; i < raw.size(); i += 4) put(uint64_t{format::get_u32(raw.data() + i)});
    } else {
      for (size_t i = 0; i < raw.size(); i += 8) put(format::get_u64(raw.data() + i));
    }
    return {};
  }
  ORV_ASSIGN(std::vector<nat::Nat> us, decode_big_posting(raw, entry.count));
  if (us.size() != entry.count) return fail(count_mismatch());
  put_all(std::move(us));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> sec_posting_raw(Db& db, uint8_t lane, const SecLocation& loc) {
  if (loc.kind == SecLocation::Kind::Inline) return loc.payload;
  return chunk_payload(db, lane, loc);
}

Result<SecPayload> sec_posting_payload(Db& db, uint8_t lane, const SecLocation& loc) {
  if (loc.kind == SecLocation::Kind::Inline) {
    SecPayload out;
    out.raw = loc.payload;
    return out;
  }
  ORV_ASSIGN(std::vector<uint8_t> stored, sec_posting_stored(db, lane, loc));
  return sec_inflate_stored(std::move(stored));
}

Result<std::vector<uint8_t>> sec_posting_stored(Db& db, uint8_t lane, const SecLocation& loc) {
  ORV_ASSIGN(blockcache::BlockBytes bytes, chunk_bytes(db, lane, loc));
  return std::vector<uint8_t>(bytes.bytes().begin(), bytes.bytes().end());
}

Result<SecPayload> sec_inflate_stored(std::vector<uint8_t> stored) {
  SecPayload out;
  auto raw = zlib::decompress_with_ends(stored, chunk_limit(stored.size()), out.ends);
  if (!raw) return fail(chunk_corrupt(raw.error()));
  out.raw = std::move(*raw);
  out.stored = std::move(stored);
  return out;
}

Result<std::vector<nat::Nat>> sec_posting_us(Db& db, uint8_t lane, const SecEntry& entry) {
  std::vector<nat::Nat> out;
  ORV_TRY(each_u(
      db, lane, entry,
      [&](uint64_t u) {
        if (out.empty()) out.reserve(static_cast<size_t>(entry.count));  // the payload holds that many
        out.emplace_back(u);
      },
      [&](std::vector<nat::Nat>&& all) { out = std::move(all); }));
  return out;
}

Result<void> sec_posting_gather(Db& db, uint8_t lane, const SecEntry& entry, std::vector<uint64_t>& small,
                                std::vector<nat::Nat>& big) {
  return each_u(
      db, lane, entry, [&](uint64_t u) { small.push_back(u); },
      [&](std::vector<nat::Nat>&& all) {
        for (nat::Nat& u : all) {
          if (u.is_small()) {
            small.push_back(u.small());
          } else {
            big.push_back(std::move(u));
          }
        }
      });
}

}  // namespace orvdb::db::index
