// Persisted FULLTEXT document lengths: the token counts of wanted documents,
// the number of documents and the total number of tokens of one index and
// lane, read from its persisted tree alone (no overlay of unmerged changes).
//
// The base key holds either the whole "FTD1" list (codec 2) or the "FTS1"
// summary (codec 3); in the second case the lengths sit in segments (codec
// 5) under keys naming each segment's last document. Only the segments that
// can hold wanted documents are decoded, and a run of more than 64 segments
// that end before the next wanted document is passed by a fresh descent
// instead of a walk. Decoded lists and segments go into the posting cache
// (kind 2) and are immutable and shared.
//
// A missing tree is not an error. Errors of the tree access pass on
// unchanged; format faults are Corruption errors (texts beside each call);
// nothing is cached when a read fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "engine/index/ftformat.h"
#include "engine/index/secindex_page.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index {

using SharedDocLenSeg = std::shared_ptr<const textindex::DocLenSeg>;

// Token counts of the wanted documents that have one, with the index's
// number of documents and total tokens.
struct FtDocLengths {
  std::map<nat::Nat, uint64_t> lens;
  uint64_t documents = 0;
  uint64_t total_tokens = 0;
  bool operator==(const FtDocLengths&) const = default;
};

// What the base key of an (index, lane) holds.
struct DoclenSource {
  struct Absent {};
  struct Whole {
    SharedDocLenSeg seg;
  };
  struct Segmented {
    uint64_t documents = 0;
    uint64_t total_tokens = 0;
  };
  std::variant<Absent, Whole, Segmented> v;
};

// What one segment walk did: scans started, segment entries visited and
// segments loaded (through the cache or not).
struct DoclenWalkStats {
  uint64_t scans = 0;
  uint64_t visited = 0;
  uint64_t loaded = 0;
};

// The persisted lengths of `wanted` (any order, repeats allowed). Errors of
// `doclen_source`, `doclen_scan` and `doclen_segment`; Corruption "FULLTEXT
// document length segments out of order" when a seek meets only segments
// that end before the document it seeks.
Result<FtDocLengths> base_fulltext_doc_lengths(Db& db, uint64_t index_id, uint8_t lane,
                                               std::span<const nat::Nat> wanted,
                                               DoclenWalkStats* stats = nullptr);

// Corruption "FULLTEXT document lengths corrupt: {decoder text}",
// "FULLTEXT document lengths have wrong payload codec"; lookup and payload
// read errors.
Result<DoclenSource> doclen_source(Db& db, uint64_t index_id, uint8_t lane);

// The decoded segment of a codec-5 entry whose key names `last`, through the
// posting cache when `use_cache`. Corruption "FULLTEXT document length
// segment has wrong payload codec", "FULLTEXT document lengths corrupt:
// {decoder text}", "FULLTEXT document length segment does not match its
// key"; payload read errors.
Result<SharedDocLenSeg> doclen_segment(Db& db, uint64_t index_id, uint8_t lane, const secindex::SecEntry& entry,
                                       const nat::Nat& last, bool use_cache);

// Continue (true), stop (false) or an error that ends the scan.
using DoclenVisitor = std::function<Result<bool>(const secindex::SecEntry&, const nat::Nat& last)>;

// Every segment entry from the one of `start` (the first whose last document
// is not below it; all without `start`), in key order, with the document its
// key names. Ends at the first key that is no segment key; Corruption
// "FULLTEXT document length segment key invalid" for a reserved-looking key
// that is none; key decoding and tree access errors; the visitor's error.
Result<void> doclen_scan(Db& db, uint64_t index_id, uint8_t lane, const std::optional<nat::Nat>& start,
                         const DoclenVisitor& visit);

}  // namespace orvdb::db::index
