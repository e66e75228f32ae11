// Reading persisted secondary trees: the registry of the newest root of
// every (index id, lane), the freshness of an index, loading and checking
// pages through the handle's page cache, walking leaf entries in key order
// and reading posting payloads.
//
// The registry is filled by `parse_secondary_directory` (the open registers
// every root block it meets, the build and the merge rebuild the roots they
// write); it lives in the index state (engine/index/state.h) and is cleared
// with the handle's in-memory state.
//
// Decoded pages are immutable and shared between the cache and readers. The
// caches lock is held only around one cache lookup or insert, never while a
// block is read or inflated. Every format or consistency fault is a
// Corruption error (texts beside each call); nothing in the cache changes
// on a failed load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/index/secindex_page.h"
#include "engine/schema/db.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index {

// The registered tree of one (index id, lane).
struct SecondaryMeta {
  uint64_t index_id = 0;
  uint64_t source = 0;   // the root's source block id
  uint64_t entries = 0;  // the root's entry count
  uint64_t height = 0;
  uint64_t root_block_id = 0;
  uint64_t root_offset = 0;
  uint8_t lane = 0;
  bool operator==(const SecondaryMeta&) const = default;
};

using PagePtr = std::shared_ptr<const secindex::SecPage>;

// --- Registry and freshness ---

// Registers the root block `info` describes, replacing the earlier root of
// its (index id, lane); drops that index's cached postings at the lane and
// the overlays no index of the realm can use any more. Corruption
// "SECONDARY block {id}: wrong tag"; root head faults; read errors. On any
// failure the registry is unchanged.
Result<void> parse_secondary_directory(Db& db, const BlockInfo& info);
// Drops the cached overlays of the index's realm at the lane whose base is
// the source of no index of that realm any more (nothing for an unknown id).
void ixm_drop_unused_overlays(Db& db, uint64_t index_id, uint8_t lane);
// The registered tree, or null; valid until the next registration.
const SecondaryMeta* secondary_meta(const Db& db, uint64_t index_id, uint8_t lane);
// Whether the registered tree covers the newest data of the index's realm
// at the lane (true when the lane holds no data; false for an unknown id).
bool index_is_fresh(Db& db, uint64_t index_id, uint8_t lane);

// --- Pages ---

// The top page, from the cache or the root block (stored when `store`).
// "SECONDARY block {id}: header changed", "SECONDARY block {id}: root
// changed", page format faults.
Result<PagePtr> sec_top(Db& db, const SecondaryMeta& meta, bool store);
// The page at a child reference, checked against its parent's entry.
// "SECONDARY page at byte {offset} (index {id}): outside the index" | "does
// not match its parent entry" | "belongs to another index or level".
Result<PagePtr> sec_child(Db& db, const SecondaryMeta& meta, uint64_t offset, uint64_t block_id, uint64_t level,
                          bool store);
// The page cached under a block offset, or null.
PagePtr sec_page_cached(Db& db, uint64_t offset);
// Caches a page under its block offset with the page budget, replacing an
// entry there.
void sec_page_store(Db& db, uint64_t offset, PagePtr page);

// --- Walks ---

// Continue (true), stop (false) or an error that ends the walk.
using EntryVisitor = std::function<Result<bool>(const secindex::SecEntry&)>;

// Every leaf entry whose key is not less than `start` (all without one), in
// key order, until the visitor stops. "SECONDARY inner page empty"; load
// and decode errors; the visitor's error unchanged.
Result<void> sec_scan_meta(Db& db, const SecondaryMeta& meta, std::optional<std::span<const uint8_t>> start,
                           bool store, const EntryVisitor& visit);
// The leaf entry whose key equals `key`, read into `out` (true): what a walk
// from `key` sees first, if equal, without the walk's bookkeeping; the
// walk's errors. On false `out` holds whatever was read last.
Result<bool> sec_find_meta(Db& db, const SecondaryMeta& meta, std::span<const uint8_t> key, secindex::SecEntry& out);
// The same over the registered tree of (index id, lane); none: success.
Result<void> sec_scan(Db& db, uint64_t index_id, uint8_t lane, std::optional<std::span<const uint8_t>> start,
                      const EntryVisitor& visit);

// --- Payloads ---

// The uncompressed payload of a location. "SECONDARY posting chunk at byte
// {offset}: does not match its leaf entry", "Index payload zlib-corrupt:
// {text}".
Result<std::vector<uint8_t>> sec_posting_raw(Db& db, uint8_t lane, const secindex::SecLocation& loc);
// The same payload with, for a chunk, its zlib stream as stored (checked by
// inflating it), so that a rewrite can keep the stream instead of
// compressing the payload again. Inline payloads have no stream.
struct SecPayload {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> stored;
  zlib::StreamEnds ends;  // of `stored`, found while inflating it
};
Result<SecPayload> sec_posting_payload(Db& db, uint8_t lane, const secindex::SecLocation& loc);
// The same in two steps, so that the second can run on another thread: the
// stored stream of a chunk location (the block checks and read errors of
// `sec_posting_payload`), then the payload inflated from that stream ("Index
// payload zlib-corrupt: {text}"), which touches nothing but its argument.
Result<std::vector<uint8_t>> sec_posting_stored(Db& db, uint8_t lane, const secindex::SecLocation& loc);
Result<SecPayload> sec_inflate_stored(std::vector<uint8_t> stored);
// A plain posting (codec 0, 4 or 8) as ascending u. Schema "typed FULLTEXT
// payload is not a plain document ID posting list"; Corruption "Posting
// count mismatch"; big-u decoding faults.
Result<std::vector<nat::Nat>> sec_posting_us(Db& db, uint8_t lane, const secindex::SecEntry& entry);
// The same posting appended to a union being gathered (u below 2^64 to
// `small`, larger ones to `big`), with the same checks and errors. After an
// error the lists may hold part of the posting.
Result<void> sec_posting_gather(Db& db, uint8_t lane, const secindex::SecEntry& entry, std::vector<uint64_t>& small,
                                std::vector<nat::Nat>& big);

}  // namespace orvdb::db::index
