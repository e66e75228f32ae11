// Building persisted secondary trees for tests and fuzz targets: entries of
// every payload kind (plain postings, FULLTEXT terms, whole and segmented
// document lengths), trees written with the tree writer and registered, and
// hand-made pages in any order and shape for the faults the writer refuses
// to make. (engine/index/sectree_testutil.h holds the GoogleTest-bound
// helpers of the tree access tests: random values and plain postings.)
//
// No GoogleTest inside, so fuzz targets can use it. Keys the helpers build
// are assumed encodable; hand-made pages hold inline payloads only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/index/ftformat.h"
#include "engine/index/payload_codec.h"
#include "engine/index/persist.h"
#include "engine/index/secindex_key.h"
#include "engine/index/secindex_page.h"
#include "engine/index/sectree.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/varint.h"

namespace orvdb::db::index::tree_test {

using Bytes = std::vector<uint8_t>;

struct TreeEntry {
  Bytes key;
  uint64_t count = 0;
  uint8_t codec = 0;
  Bytes payload;
};

inline Bytes key_of(const val::Val& v) {
  auto k = secindex::encode_key_vec(v);
  return k ? std::move(*k) : Bytes{};
}
inline Bytes text_key(std::string_view s) { return key_of(val::Val(std::string(s))); }

// A codec-8 posting of the u values (ascending).
inline TreeEntry u64_posting(Bytes key, std::span<const uint64_t> us) {
  TreeEntry e{std::move(key), us.size(), kCodecU64, {}};
  for (uint64_t u : us) {
    for (int b = 0; b < 8; ++b) e.payload.push_back(static_cast<uint8_t>(u >> (8 * b)));
  }
  return e;
}

// A term's "FTP1" posting (codec 1).
inline TreeEntry term_entry(std::string_view term, std::span<const textindex::FtPosting> postings) {
  auto payload = textindex::encode_fulltext_posting(postings);
  return TreeEntry{text_key(term), postings.size(), kCodecFtPosting, payload ? std::move(*payload) : Bytes{}};
}

// All document lengths as one list under the base key (codec 2).
inline TreeEntry whole_lengths(std::span<const textindex::DocLength> pairs) {
  auto payload = textindex::encode_fulltext_doc_lengths(pairs);
  return TreeEntry{text_key(textindex::kDoclenBaseKey), pairs.size(), kCodecFtLengths,
                   payload ? std::move(*payload) : Bytes{}};
}

// One segment (codec 5) under the key of `last`.
inline TreeEntry segment_entry(const nat::Nat& last, std::span<const textindex::DocLength> pairs) {
  auto payload = textindex::encode_fulltext_doc_lengths(pairs);
  return TreeEntry{text_key(textindex::doclen_segment_key(last)), pairs.size(), kCodecFtSegment,
                   payload ? std::move(*payload) : Bytes{}};
}

// The summary under the base key, then each segment under its last document.
inline std::vector<TreeEntry> segmented_lengths(std::span<const std::vector<textindex::DocLength>> segments) {
  uint64_t documents = 0, tokens = 0;
  std::vector<TreeEntry> out(1);
  for (const auto& s : segments) {
    documents += s.size();
    for (const auto& [u, n] : s) tokens += n;
    out.push_back(segment_entry(s.back().first, s));
  }
  out[0] = TreeEntry{text_key(textindex::kDoclenBaseKey), documents, kCodecFtSummary,
                     textindex::encode_doclen_summary(documents, tokens, segments.size())};
  return out;
}

// Appends a root payload as a kind-7 block of the lane; its block.
inline Result<BlockInfo> append_root(Db& db, uint8_t lane, std::span<const uint8_t> root) {
  return append_secondary_root(db, lane, root);
}

// Appends a root payload as a kind-7 block and registers it; the
// registered tree.
inline Result<SecondaryMeta> register_root(Db& db, uint64_t index_id, uint8_t lane,
                                           std::span<const uint8_t> root) {
  ORV_ASSIGN(BlockInfo info, append_root(db, lane, root));
  ORV_TRY(parse_secondary_directory(db, info));
  const SecondaryMeta* meta = secondary_meta(db, index_id, lane);
  if (!meta) return fail(error::Kind::Corruption, "tree not registered");
  return *meta;
}

// Writes the entries (ascending keys) with the tree writer and registers
// the tree.
inline Result<SecondaryMeta> write_tree(Db& db, uint64_t index_id, uint8_t lane, std::span<const TreeEntry> in,
                                        uint64_t source = 1) {
  secindex::SecWriter w(index_id, lane);
  for (const TreeEntry& e : in) ORV_TRY(w.add(db, e.key, e.count, e.codec, e.payload));
  ORV_ASSIGN(ClosedTree tree, close_tree(db, std::move(w), source, lane));
  ORV_TRY(parse_secondary_directory(db, tree.root));
  const SecondaryMeta* meta = secondary_meta(db, index_id, lane);
  if (!meta) return fail(error::Kind::Corruption, "tree not registered");
  return *meta;
}

// ---- Hand-made pages ----

inline void put_bytes(Bytes& out, std::span<const uint8_t> b) {
  nat::put_vu64(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

// A leaf body with the entries as given, all inline.
inline Bytes leaf_body(std::span<const TreeEntry> entries) {
  Bytes out;
  nat::put_vu64(out, 0);  // no chunks
  nat::put_vu64(out, entries.size());
  for (const TreeEntry& e : entries) {
    put_bytes(out, e.key);
    nat::put_vu64(out, e.count);
    out.push_back(e.codec);
    out.push_back(0);  // inline
    put_bytes(out, e.payload);
  }
  return out;
}

struct ChildRef {
  Bytes fence;
  uint64_t offset = 0;
  uint64_t block_id = 0;
};

inline Bytes inner_body(std::span<const ChildRef> children) {
  Bytes out;
  nat::put_vu64(out, children.size());
  for (const ChildRef& c : children) {
    put_bytes(out, c.fence);
    nat::put_vu64(out, c.offset);
    nat::put_vu64(out, c.block_id);
  }
  return out;
}

// Appends a page block (kind 15) of the level with the body; (offset, id).
inline Result<std::pair<uint64_t, uint64_t>> append_page(Db& db, uint64_t index_id, uint8_t lane, uint64_t level,
                                                         std::span<const uint8_t> body) {
  Bytes p(level == 0 ? secindex::kLeafMagic : secindex::kInnerMagic,
          (level == 0 ? secindex::kLeafMagic : secindex::kInnerMagic) + 4);
  nat::put_vu64(p, index_id);
  nat::put_vu64(p, level);
  nat::put_vu64(p, body.size());
  const Bytes z = zlib::compress(body, secindex::kZlibLevel);
  p.insert(p.end(), z.begin(), z.end());
  return db.append_block_limit(format::kSecondaryPages, {std::span<const uint8_t>(p)},
                               lane ? format::kFlagLaneNR : 0, std::nullopt);
}

// A root payload carrying `body` as its top page.
inline Bytes root_payload(uint64_t index_id, uint64_t source, uint64_t entries, uint64_t height,
                          std::span<const uint8_t> body) {
  Bytes p(secindex::kRootMagic, secindex::kRootMagic + 4);
  nat::put_vu64(p, index_id);
  nat::put_vu64(p, source);
  nat::put_vu64(p, entries);
  nat::put_vu64(p, height);
  nat::put_vu64(p, body.size());
  const Bytes z = zlib::compress(body, secindex::kZlibLevel);
  p.insert(p.end(), z.begin(), z.end());
  return p;
}

// A tree of height 1 from hand-made leaves, each fenced by its first key
// unless `fences` gives the fences; registered.
inline Result<SecondaryMeta> write_raw_tree(Db& db, uint64_t index_id, uint8_t lane,
                                            const std::vector<std::vector<TreeEntry>>& leaves,
                                            const std::vector<Bytes>& fences = {}) {
  std::vector<ChildRef> refs;
  uint64_t entries = 0;
  for (size_t i = 0; i < leaves.size(); ++i) {
    ORV_ASSIGN(auto at, append_page(db, index_id, lane, 0, leaf_body(leaves[i])));
    Bytes fence = i < fences.size() ? fences[i] : leaves[i].empty() ? Bytes{} : leaves[i].front().key;
    refs.push_back(ChildRef{std::move(fence), at.first, at.second});
    entries += leaves[i].size();
  }
  return register_root(db, index_id, lane, root_payload(index_id, 1, entries, 1, inner_body(refs)));
}

// A tree of height 0 whose top page holds the entries as given.
inline Result<SecondaryMeta> write_raw_leaf(Db& db, uint64_t index_id, uint8_t lane,
                                            std::span<const TreeEntry> entries) {
  return register_root(db, index_id, lane, root_payload(index_id, 1, entries.size(), 0, leaf_body(entries)));
}

}  // namespace orvdb::db::index::tree_test
