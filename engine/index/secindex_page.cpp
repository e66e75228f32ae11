/*
 * Writes a secondary index as a tree of zlib-compressed pages, bottom up from ascending keys, and
 * parses such pages back. Entries pass from add, through a queue while helpers compress large
 * payloads, into the open leaf; large payloads go to chunk blocks that the leaf refers to. Each
 * level holds back its newest page, so finish can put the top page into the root instead of a
 * block. Placing a block records its first key and address one level up, so children must be
 * written before their parent. On reading, parse_body checks a page's layout once and SecPage then
 * decodes entries by offset.
 */
#include "engine/index/secindex_page.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "engine/index/secindex_key.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/varint.h"

namespace orvdb::db::secindex {

namespace {

error::Error corrupt(const char* what) { return error::Error::corruption(what); }

inline void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
  out.insert(out.end(), b.begin(), b.end());
}

// Key length and key.
inline void put_key(std::vector<uint8_t>& out, std::span<const uint8_t> key) {
  // The length prefix is what lets take_key find the end of the key, as keys hold arbitrary bytes.
  nat::put_vu64(out, key.size());
  put_bytes(out, key);
}

// Reads a key length at pos and moves past the key.
Result<std::span<const uint8_t>> take_key(std::span<const uint8_t> body, size_t& pos, const char* outside) {
  ORV_ASSIGN(uint64_t len, nat::get_vu_u64(body, pos, "SECONDARY key"));
  // Compares with what is left instead of adding to pos: a length near 2^64 would wrap the sum and
  // pass the check.
  if (len > body.size() - pos) return fail(corrupt(outside));
  std::span<const uint8_t> key = body.subspan(pos, static_cast<size_t>(len));
  pos += static_cast<size_t>(len);
  // The span points into body, so it is valid only as long as that buffer is.
  return key;
}

}  // namespace

// ---- Readers ----

Result<RootHead> parse_root_head(std::span<const uint8_t> payload) {
  RootHead h;
  // A payload shorter than its magic has nothing to read after it.
  size_t pos = std::min<size_t>(4, payload.size());
  // The fields are read in the order finish writes them. The magic is skipped here, not compared.
  ORV_ASSIGN(h.index_id, nat::get_vu_u64(payload, pos, "SECONDARY index"));
  ORV_ASSIGN(h.source, nat::get_vu_u64(payload, pos, "SECONDARY source"));
  ORV_ASSIGN(h.entries, nat::get_vu_u64(payload, pos, "SECONDARY entries"));
  ORV_ASSIGN(h.height, nat::get_vu_u64(payload, pos, "SECONDARY height"));
  if (h.height > kMaxHeight) return fail(corrupt("SECONDARY tree height invalid"));
  // Marks the position after the height, where finish writes the body length and the compressed
  // top page.
  h.pos = pos;
  return h;
}

// expected serves as the limit for decompression and as the exact size, so a page that comes out
// shorter is refused too.
Result<std::vector<uint8_t>> inflate(std::span<const uint8_t> data, uint64_t expected) {
  auto out = zlib::decompress_with_limit(data, expected);
  if (!out) return fail(error::Error::corruption("SECONDARY page zlib-corrupt: " + out.error()));
  if (out->size() != expected) return fail(corrupt("SECONDARY page length mismatch"));
  return std::move(*out);
}

// Walks the whole body and notes where each entry starts, so later lookups go straight to an
// entry. Level 0 bodies start with a chunk table; others hold a key and a child address per entry.
// Codec and location values are left for entry_into to check.
Result<SecPage> parse_body(uint64_t level, std::vector<uint8_t> body) {
  SecPage page;
  page.level = level;
  const std::span<const uint8_t> b(body);
  size_t pos = 0;
  if (level == 0) {
    ORV_ASSIGN(uint64_t nchunks, nat::get_vu_u64(b, pos, "SECONDARY chunks"));
    // Each reference takes at least two bytes.
    page.chunks.reserve(static_cast<size_t>(std::min<uint64_t>(nchunks, (b.size() - pos) / 2)));
    for (uint64_t i = 0; i < nchunks; ++i) {
      ORV_ASSIGN(uint64_t off, nat::get_vu_u64(b, pos, "SECONDARY chunk"));
      ORV_ASSIGN(uint64_t id, nat::get_vu_u64(b, pos, "SECONDARY chunk"));
      page.chunks.emplace_back(off, id);
    }
  }
  ORV_ASSIGN(uint64_t n, nat::get_vu_u64(b, pos, "SECONDARY entries"));
  // An entry takes at least one byte, so the body size bounds the reservation and a damaged count
  // of 2^60 cannot ask for huge memory.
  page.offsets.reserve(static_cast<size_t>(std::min<uint64_t>(n, b.size())));
  for (uint64_t i = 0; i < n; ++i) {
    // Offsets are stored in 32 bits, so an entry that starts beyond that range is refused rather
    // than cut short.
    if (pos > std::numeric_limits<uint32_t>::max()) return fail(corrupt("SECONDARY page too large"));
    page.offsets.push_back(static_cast<uint32_t>(pos));
    ORV_TRY(take_key(b, pos, "SECONDARY key outside the page"));
    if (level != 0) {
      ORV_TRY(nat::get_vu_u64(b, pos, "SECONDARY child"));
      ORV_TRY(nat::get_vu_u64(b, pos, "SECONDARY child"));
      continue;
    }
    ORV_TRY(nat::get_vu_u64(b, pos, "SECONDARY count"));
    if (b.size() - pos < 2) return fail(corrupt("SECONDARY entry incomplete"));
    // The byte at pos is the codec and the next one the location: 0 for an inline payload,
    // otherwise a chunk reference.
    const uint8_t loc = b[pos + 1];
    pos += 2;
    if (loc == 0) {
      ORV_ASSIGN(uint64_t len, nat::get_vu_u64(b, pos, "SECONDARY inline"));
      if (len > b.size() - pos) return fail(corrupt("SECONDARY inline posting outside the page"));
      pos += static_cast<size_t>(len);
    } else {
      // Steps over the chunk index, offset and compressed length. The index is held against the
      // chunk table when the entry is decoded.
      for (int k = 0; k < 3; ++k) ORV_TRY(nat::get_vu_u64(b, pos, "SECONDARY chunk ref"));
    }
  }
  if (pos != b.size()) return fail(corrupt("SECONDARY page trailing bytes"));
  // The offsets are positions and not pointers, so they stay right after the body moves.
  page.body = std::move(body);
  return page;
}

// i must be below offsets.size(). The span points into this page's body and must not outlive it.
Result<std::span<const uint8_t>> SecPage::key_at(size_t i) const {
  size_t pos = offsets[i];
  return take_key(body, pos, "SECONDARY page key outside the page");
}

// Meant for pages above level 0: in a leaf, the bytes after the key are a count and a codec, not
// an address.
Result<std::pair<uint64_t, uint64_t>> SecPage::child(size_t i) const {
  size_t pos = offsets[i];
  ORV_TRY(take_key(body, pos, "SECONDARY page key outside the page"));
  ORV_ASSIGN(uint64_t off, nat::get_vu_u64(body, pos, "SECONDARY child"));
  ORV_ASSIGN(uint64_t id, nat::get_vu_u64(body, pos, "SECONDARY child"));
  return std::pair(off, id);
}

Result<SecEntry> SecPage::entry(size_t i) const {
  SecEntry e;
  ORV_TRY(entry_into(i, e));
  return e;
}

// Overwrites e in place, so a caller scanning many entries reuses its buffers. If this fails, e
// may be partly changed.
Result<void> SecPage::entry_into(size_t i, SecEntry& e) const {
  const std::span<const uint8_t> b(body);
  size_t pos = offsets[i];
  ORV_ASSIGN(std::span<const uint8_t> key, take_key(b, pos, "SECONDARY page key outside the page"));
  e.key.assign(key.begin(), key.end());
  ORV_ASSIGN(e.count, nat::get_vu_u64(b, pos, "SECONDARY count"));
  if (pos >= b.size()) return fail(corrupt("SECONDARY width missing"));
  if (b.size() - pos < 2) return fail(corrupt("SECONDARY location missing"));
  e.codec = b[pos];
  const uint8_t loc = b[pos + 1];
  pos += 2;
  // Codecs 0 to 5 and kCodecU64 are accepted; others are refused before the payload is looked at.
  if (e.codec > 5 && e.codec != index::kCodecU64) return fail(corrupt("SECONDARY payload codec invalid"));
  if (loc == 0) {
    ORV_ASSIGN(uint64_t len, nat::get_vu_u64(b, pos, "SECONDARY inline"));
    if (len > b.size() - pos) return fail(corrupt("SECONDARY inline posting outside the page"));
    e.location.kind = SecLocation::Kind::Inline;
    e.location.payload.assign(b.begin() + static_cast<ptrdiff_t>(pos),
                              b.begin() + static_cast<ptrdiff_t>(pos + static_cast<size_t>(len)));
    // The fields of the other location kind are reset, so nothing of the previous entry in a
    // reused e remains.
    e.location.block_offset = 0;
    e.location.block_id = 0;
    e.location.rel = 0;
    e.location.clen = 0;
    return {};
  }
  if (loc != 1) return fail(corrupt("SECONDARY location kind invalid"));
  ORV_ASSIGN(uint64_t idx, nat::get_vu_u64(b, pos, "SECONDARY chunk"));
  ORV_ASSIGN(e.location.rel, nat::get_vu_u64(b, pos, "SECONDARY rel"));
  ORV_ASSIGN(e.location.clen, nat::get_vu_u64(b, pos, "SECONDARY clen"));
  // The index refers to this page's own chunk table, so it must be in range before the lookup
  // below.
  if (idx >= chunks.size()) return fail(corrupt("SECONDARY chunk index invalid"));
  e.location.kind = SecLocation::Kind::Chunk;
  e.location.payload.clear();
  e.location.block_offset = chunks[static_cast<size_t>(idx)].first;
  e.location.block_id = chunks[static_cast<size_t>(idx)].second;
  return {};
}

// ---- Writer ----

SecWriter::SecWriter(uint64_t index_id, uint8_t lane)
    : index_id_(index_id), flags_(lane ? format::kFlagLaneNR : 0), levels_(1) {
  // chunk_ starts with its magic and index id. chunk_header_len_ marks the end of that prefix,
  // which stays in the buffer from one chunk to the next.
  chunk_.reserve(16);
  put_bytes(chunk_, kChunkMagic);
  nat::put_vu64(chunk_, index_id_);
  chunk_header_len_ = chunk_.size();
}

Result<std::pair<uint64_t, uint64_t>> SecWriter::append(StorageDb& db, std::span<const uint8_t> head,
                                                        std::span<const uint8_t> rest) {
  ORV_ASSIGN(auto at, db.append_block_limit(format::kSecondaryPages, {head, rest}, flags_, std::nullopt));
  // Counted after the append succeeds. The root does not pass through here, so the totals leave it
  // out.
  bytes_ += head.size() + rest.size();
  blocks_ += 1;
  return at;
}

// With entries in the open leaf this is a view into leaf_, which the next entry may invalidate.
// After a leaf is closed it is the copy that finish_leaf kept.
std::span<const uint8_t> SecWriter::last_key() const {
  if (npending_ == 0) return last_key_;
  return std::span<const uint8_t>(leaf_).subspan(last_at_, last_len_);
}

// Made on first use with helpers_ as it is then, so a writer that needs no helper creates none.
PageDeflater& SecWriter::deflater() {
  if (!deflater_) deflater_ = std::make_unique<PageDeflater>(helpers_, kZlibLevel);
  return *deflater_;
}

Result<void> SecWriter::add(StorageDb& db, std::span<const uint8_t> key, uint64_t count, uint8_t codec,
                            std::span<const uint8_t> payload, std::span<const uint8_t> stored) {
  if (has_last_) {
    // The newest key is the last one held, if there is any; otherwise it is the last one entered.
    const auto c = cmp_keys(held_.empty() ? last_key() : std::span<const uint8_t>(held_.back().key), key);
    // Equal keys are refused for tags below 8. Other tags may repeat, since such keys can compare
    // equal with different bytes: 09 41 and 0f 41 do.
    if (c > 0 || (c == 0 && !key.empty() && key[0] < 8)) {
      return fail(error::Error::value("SECONDARY keys must arrive in ascending order"));
    }
  }
  const bool chunked = payload.size() > kInlineMax;
  const bool deflate = chunked && stored.empty() && helpers_ > 0;
  // The direct way is open only while nothing is held; otherwise this entry would overtake earlier
  // ones and break the key order.
  if (!deflate && held_.empty()) {
    if (!chunked) return enter(db, key, count, codec, false, payload);
    if (!stored.empty()) return enter(db, key, count, codec, true, stored);
    const std::vector<uint8_t> z = zlib::compress(payload, kZlibLevel);
    return enter(db, key, count, codec, true, z);
  }
  // Compressing a large payload takes far longer than entering one: the
  // helpers compress it while later entries wait here behind it.
  Held h;
  h.key.assign(key.begin(), key.end());
  h.count = count;
  h.codec = codec;
  h.chunked = chunked;
  h.deflating = deflate;
  if (deflate) {
    PageDeflater::Page p;
    p.entries.assign(payload.begin(), payload.end());
    deflater().put(std::move(p), PageDeflater::kPayloads);
  } else {
    // The caller's spans may not last beyond this call, so a waiting entry keeps its own copy: the
    // compressed form if chunked, else the payload.
    const std::span<const uint8_t> bytes = chunked ? stored : payload;
    h.bytes.assign(bytes.begin(), bytes.end());
  }
  // An entry being compressed adds just its key here, as its payload has gone to the deflater.
  // release subtracts the same sum.
  held_bytes_ += h.key.size() + h.bytes.size();
  held_.push_back(std::move(h));
  // The first entry may be held and not yet entered, and the next add must still be checked
  // against it.
  has_last_ = true;
  return release(db, false);
}

// Enters held entries from the front and stops at the first whose payload is not compressed yet,
// which keeps the key order. With all set, or once a limit is reached, it waits for that payload
// instead.
Result<void> SecWriter::release(StorageDb& db, bool all) {
  while (!held_.empty()) {
    Held& h = held_.front();
    std::vector<uint8_t> z;
    if (h.deflating) {
      const bool wait = all || held_bytes_ >= kDeflateMaxBytes || held_.size() >= kDeflateMaxPages * 8 ||
                        deflater_->full(PageDeflater::kPayloads);
      if (!wait && !deflater_->front_done(PageDeflater::kPayloads)) break;
      ORV_ASSIGN(PageDeflater::Page p, deflater_->take(PageDeflater::kPayloads));
      z = std::move(p.z);
    }
    // h refers to the queue's front, so the entry is moved out before pop_front destroys it.
    const Held e = std::move(h);
    held_.pop_front();
    held_bytes_ -= e.key.size() + e.bytes.size();
    ORV_TRY(enter(db, e.key, e.count, e.codec, e.chunked, e.deflating ? std::span<const uint8_t>(z) : e.bytes));
  }
  return {};
}

Result<void> SecWriter::enter(StorageDb& db, std::span<const uint8_t> key, uint64_t count, uint8_t codec, bool chunked,
                              std::span<const uint8_t> bytes) {
  // The entry goes straight into the open leaf's entries, as its body
  // holds it: the key, count, codec and whether the payload is chunked.
  auto head = [&](uint8_t chunk) {
    nat::put_vu64(leaf_, key.size());
    // Taken after the length is written, so it points at the key itself, where last_key and
    // finish_leaf read it.
    last_at_ = leaf_.size();
    put_bytes(leaf_, key);
    nat::put_vu64(leaf_, count);
    leaf_.push_back(codec);
    leaf_.push_back(chunk);
  };
  if (chunked) {
    const std::span<const uint8_t> z = bytes;
    // Must come before rel is taken, as a flush starts a new chunk. A payload larger than the
    // target goes alone into an empty chunk, without a flush of the bare header first.
    if (chunk_.size() > chunk_header_len_ && chunk_.size() + z.size() > kChunkTarget) ORV_TRY(flush_chunk(db));
    const uint64_t rel = chunk_.size();
    put_bytes(chunk_, z);
    head(1);
    // The open chunk is not in the table yet; this is the index it gets when flush_chunk appends
    // it.
    nat::put_vu64(leaf_, chunk_table_.size());
    nat::put_vu64(leaf_, rel);
    nat::put_vu64(leaf_, z.size());
    // The payload lies outside the leaf, so it does not count towards the page size.
    estimate_ += key.size() + 24;
  } else {
    head(0);
    nat::put_vu64(leaf_, bytes.size());
    put_bytes(leaf_, bytes);
    estimate_ += key.size() + bytes.size() + 24;
  }
  if (npending_ == 0) {
    first_at_ = last_at_;
    first_len_ = key.size();
  }
  last_len_ = key.size();
  has_last_ = true;
  ++npending_;
  ++total_;
  // Tested after the entry is added, so a leaf can pass the target by its last entry.
  if (estimate_ >= kPageTarget) ORV_TRY(finish_leaf(db));
  return {};
}

Result<void> SecWriter::flush_chunk(StorageDb& db) {
  if (chunk_.size() <= chunk_header_len_) return {};
  // Leaves queued before this chunk are written before it.
  ORV_TRY(drain(db, true));
  const std::span<const uint8_t> all(chunk_);
  ORV_ASSIGN(auto at, append(db, all.first(chunk_header_len_), all.subspan(chunk_header_len_)));
  chunk_table_.push_back(at);
  // Keeps the header for the next chunk, so offsets count from the start of the block's payload,
  // header included.
  chunk_.resize(chunk_header_len_);
  return {};
}

Result<void> SecWriter::finish_leaf(StorageDb& db) {
  if (npending_ == 0) return {};
  // The open chunk has to be in the table before the table is written below, or the leaf's last
  // entries would refer past its end.
  ORV_TRY(flush_chunk(db));
  PendingPage page;
  const std::span<const uint8_t> entries(leaf_);
  const std::span<const uint8_t> first = entries.subspan(first_at_, first_len_);
  page.first_key.assign(first.begin(), first.end());
  const std::span<const uint8_t> last = entries.subspan(last_at_, last_len_);
  // Copied before leaf_ is moved or cleared, because add still compares the next key with it.
  last_key_.assign(last.begin(), last.end());
  // The body is the chunk table and the entry count, then the entries.
  std::vector<uint8_t>& head = helpers_ > 0 ? page.head : page.body;
  // drain hands back the buffers of placed pages; using them again saves allocating a leaf's
  // memory anew.
  if (helpers_ > 0 && !spare_.empty()) {
    head = std::move(spare_.back().first);
    page.body = std::move(leaf_);
    leaf_ = std::move(spare_.back().second);
    spare_.pop_back();
  } else if (helpers_ > 0) {
    page.body = std::move(leaf_);
    leaf_ = std::vector<uint8_t>();
  } else {
    head.reserve(static_cast<size_t>(estimate_) + 16 * chunk_table_.size() + 16);
  }
  nat::put_vu64(head, chunk_table_.size());
  for (const auto& [off, id] : chunk_table_) {
    nat::put_vu64(head, off);
    nat::put_vu64(head, id);
  }
  nat::put_vu64(head, npending_);
  // Alone, the caller joins the parts here; else a helper does.
  if (helpers_ == 0) put_bytes(page.body, leaf_);
  leaf_.clear();
  npending_ = 0;
  // Chunk indexes start again at 0, so a chunk belongs to one leaf.
  chunk_table_.clear();
  estimate_ = 0;
  return push_page(db, 0, std::move(page));
}

// The newest page of a level waits here until another arrives or finish decides about it. A level
// whose only page is still waiting can become the root.
Result<void> SecWriter::push_page(StorageDb& db, size_t level, PendingPage page) {
  if (levels_[level].pending) {
    PendingPage older = std::move(*levels_[level].pending);
    levels_[level].pending.reset();
    ORV_TRY(write_page(db, level, std::move(older)));
  }
  levels_[level].pending = std::move(page);
  return {};
}

Result<void> SecWriter::write_page(StorageDb& db, size_t level, PendingPage page) {
  if (level > kMaxWriteLevel) return fail(error::Error::value("SECONDARY tree would exceed the maximum height"));
  if (level == 0 && helpers_ > 0) {
    // Leaves are compressed beside the caller; inner pages follow their
    // children's blocks at once, so they are written here.
    PageDeflater::Page p;
    p.first_key = std::move(page.first_key);
    p.head = std::move(page.head);
    p.entries = std::move(page.body);
    // The helper is asked to parse the page only when there is a sink to receive it.
    p.decode = static_cast<bool>(sink_);
    deflater().put(std::move(p));
    return drain(db, false);
  }
  const std::vector<uint8_t> z = zlib::compress(page.body, kZlibLevel);
  return place(db, level, std::move(page), z);
}

// Places finished leaves in the order they were queued, since the level above must list its
// children in key order. A full queue makes it wait for the front page.
Result<void> SecWriter::drain(StorageDb& db, bool all) {
  if (!deflater_) return {};
  while (!deflater_->empty() && (all || deflater_->full() || deflater_->front_done())) {
    ORV_ASSIGN(PageDeflater::Page p, deflater_->take());
    // Keeps used buffers for finish_leaf, up to a fixed number so that memory stays bounded.
    if (spare_.size() < kDeflateMaxPages) spare_.emplace_back(std::move(p.head), std::move(p.entries));
    std::optional<SecPage> decoded;
    if (p.decoded) {
      decoded.emplace();
      decoded->offsets = std::move(p.offsets);
      decoded->chunks = std::move(p.chunks);
    }
    ORV_TRY(place(db, 0, PendingPage{std::move(p.first_key), {}, std::move(p.body)}, p.z, std::move(decoded)));
  }
  return {};
}

Result<void> SecWriter::place(StorageDb& db, size_t level, PendingPage page, std::span<const uint8_t> z,
                              std::optional<SecPage> decoded) {
  std::vector<uint8_t> head;
  head.reserve(24);
  put_bytes(head, level == 0 ? std::span<const uint8_t>(kLeafMagic) : std::span<const uint8_t>(kInnerMagic));
  nat::put_vu64(head, index_id_);
  nat::put_vu64(head, level);
  // The uncompressed size, needed by a reader as the expected length for inflate.
  nat::put_vu64(head, page.body.size());
  ORV_ASSIGN(auto at, append(db, head, z));
  if (sink_) {
    // A body that does not parse is left out (the writer's own always do).
    if (decoded) {
      decoded->body = std::move(page.body);
      decoded->level = level;
    } else if (Result<SecPage> parsed = parse_body(level, std::move(page.body))) {
      decoded = std::move(*parsed);
    }
    if (decoded) sink_(at.first, std::move(*decoded));
  }
  // A level with a written page cannot be the root level; finish tests this count.
  levels_[level].written += 1;
  if (levels_.size() == level + 1) levels_.emplace_back();
  LevelW& parent = levels_[level + 1];
  // The first child's key also becomes the key of the inner page being gathered.
  if (!parent.first_key) parent.first_key = page.first_key;
  put_key(parent.entries, page.first_key);
  nat::put_vu64(parent.entries, at.first);
  nat::put_vu64(parent.entries, at.second);
  parent.count += 1;
  // Requiring two children, even when long keys fill the page with one, makes each level smaller
  // than the one below, so the tree comes to an end. Closing the page may write an older one and
  // so reach further up.
  if (parent.count >= 2 && parent.entries.size() >= kPageTarget) ORV_TRY(finish_inner(db, level + 1));
  return {};
}

Result<void> SecWriter::finish_inner(StorageDb& db, size_t level) {
  LevelW& lv = levels_[level];
  if (lv.count == 0) return {};
  PendingPage page;
  page.body.reserve(lv.entries.size() + 10);
  nat::put_vu64(page.body, lv.count);
  put_bytes(page.body, lv.entries);
  page.first_key = lv.first_key ? std::move(*lv.first_key) : std::vector<uint8_t>{};
  // Cleared before the page is passed on; place sets the first key only when there is none, so the
  // next page would otherwise keep this one's.
  lv.first_key.reset();
  lv.entries.clear();
  lv.count = 0;
  return push_page(db, level, std::move(page));
}

Result<SecFinish> SecWriter::finish(StorageDb& db, uint64_t source) && {
  // Held entries have to reach the open leaf before it is closed, or they would be missing from
  // the tree.
  ORV_TRY(release(db, true));
  ORV_TRY(finish_leaf(db));
  // Which page is the top depends on every queued leaf being written.
  ORV_TRY(drain(db, true));
  std::optional<PendingPage> top;
  size_t height = 0;
  // Writing a level's waiting page can add a level, so the size is read anew on each pass. With
  // two leaves, the first is already written and the second follows here; level 1 then holds one
  // unwritten page with two children, which becomes the root at height 1.
  for (size_t lv = 0; lv < levels_.size(); ++lv) {
    if (lv > 0) ORV_TRY(finish_inner(db, lv));
    std::optional<PendingPage> pending = std::move(levels_[lv].pending);
    levels_[lv].pending.reset();
    if (levels_[lv].written == 0 && lv + 1 == levels_.size()) {
      top = std::move(pending);
      height = lv;
      break;
    }
    if (pending) ORV_TRY(write_page(db, lv, std::move(*pending)));
    // A leaf may just have been queued, and its address must be in the parent before that level is
    // closed.
    ORV_TRY(drain(db, true));
  }
  // An index without entries gets an empty leaf: zero chunks and zero entries.
  std::vector<uint8_t> body = top ? std::move(top->body) : std::vector<uint8_t>{0, 0};
  // With helpers, a leaf that becomes the root has not passed through one, so its two parts are
  // still separate and are joined here.
  if (top && !top->head.empty()) body.insert(body.begin(), top->head.begin(), top->head.end());
  const std::vector<uint8_t> z = zlib::compress(body, kZlibLevel);
  SecFinish out;
  out.root.reserve(64 + z.size());
  out.root.assign(std::begin(kRootMagic), std::end(kRootMagic));
  nat::put_vu64(out.root, index_id_);
  nat::put_vu64(out.root, source);
  nat::put_vu64(out.root, total_);
  nat::put_vu64(out.root, height);
  nat::put_vu64(out.root, body.size());
  put_bytes(out.root, z);
  out.bytes = bytes_;
  out.blocks = blocks_;
  return out;
}

}  // namespace orvdb::db::secindex
