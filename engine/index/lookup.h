// Index lookups on persisted trees: the entries whose keys equal a value or
// lie in a range, and the ascending posting (u list) of a condition, with
// the posting cache shared with the full-text queries.
//
// The posting cache is the handle caches' class 0, keyed by the bytes of a
// `PostKey` (every form carries index id and lane, so registering a new
// tree can drop all of an index's entries at once). Cached values are
// immutable and shared. A missing tree is not an error: lookups find
// nothing. Whether a tree is fresh enough to answer is the caller's concern.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/index/ftformat.h"
#include "engine/index/posting_codec.h"
#include "engine/index/sectree.h"
#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

// A condition on one index: equality with a value, or a range with both
// bounds inclusive.
struct Cond {
  enum class Kind : uint8_t { Eq, Range };
  Kind kind = Kind::Eq;
  val::Val value;  // Eq
  val::Val lower;  // Range
  val::Val upper;

  static Cond eq(val::Val v);
  static Cond range(val::Val lo, val::Val hi);
};

// SharedPosting (a shared, immutable ascending u list) is in posting_codec.h.

}  // namespace orvdb::db::index

namespace orvdb::db {

// The key of the posting cache.
struct PostKey {
  enum class Form : uint8_t { Value = 0, OverlayValue = 1, FtTerm = 2, DocLen = 3, OverlayFtTerm = 4, FtBytes = 5 };
  Form form = Form::Value;
  uint64_t index_id = 0;
  uint8_t lane = 0;
  val::Val value;               // Value, OverlayValue
  uint64_t overlay_serial = 0;  // OverlayValue, OverlayFtTerm
  std::string key_bytes;        // FtTerm, DocLen, OverlayFtTerm, FtBytes (encoded key bytes; empty: a whole length list)

  static PostKey of_value(const val::Val& v, uint64_t index_id, uint8_t lane);
  // The cache's key bytes: form, index id and lane first, so an index's
  // entries are found by prefix.
  std::string bytes() const;
};

// A cached value: u list (kind 0), full-text postings (kind 1), a
// document-length segment (kind 2) or a term's checked FTP1 payload as
// stored, inflated, with its skip entries (kind 3: a byte or two per gap and
// position, several times smaller than the decoded postings).
struct PostVal {
  enum class Kind : uint8_t { Us = 0, Ft = 1, DocLen = 2, FtBytes = 3 };
  Kind kind = Kind::Us;
  index::SharedPosting us;
  std::shared_ptr<const std::vector<textindex::FtPosting>> ft;
  std::shared_ptr<const textindex::DocLenSeg> doclen;
  std::shared_ptr<const textindex::FtCheckedPosting> ft_bytes;
};

}  // namespace orvdb::db

namespace orvdb::db::index {

// The entry whose key equals the value's, or none (also without a tree).
Result<std::optional<secindex::SecEntry>> lookup_entry(Db& db, uint64_t index_id, uint8_t lane, const val::Val& v);
// All entries equal to the value: NaN (anywhere inside) equals nothing;
// List and Dict values are matched by value equality over the JSON keys.
Result<std::vector<secindex::SecEntry>> eq_entries(Db& db, uint64_t index_id, uint8_t lane, const val::Val& v);
// Every entry with a key between the bounds inclusive.
Result<void> range_entries(Db& db, uint64_t index_id, uint8_t lane, const val::Val& lower, const val::Val& upper,
                           const EntryVisitor& visit);
// The posting of one value, through the cache (empty results not cached).
Result<SharedPosting> load_posting(Db& db, uint64_t index_id, const val::Val& v, uint8_t lane);
// The posting of one entry, through the cache.
Result<SharedPosting> entry_posting(Db& db, uint64_t index_id, uint8_t lane, const secindex::SecEntry& entry);
// Inserts with the posting budget; an entry alone above the budget is not kept.
void posting_cache_put(Db& db, const PostKey& key, PostVal value);
// A cached value of the key, or none (any kind; callers check the kind).
std::optional<PostVal> posting_cache_get(Db& db, const PostKey& key);
// Drops every cached entry, of every form, of the index at the lane.
void posting_cache_drop_index(Db& db, uint64_t index_id, uint8_t lane);
// The ascending, duplicate-free posting of a condition.
Result<SharedPosting> posting_for_condition(Db& db, uint64_t index_id, const Cond& cond, uint8_t lane);

}  // namespace orvdb::db::index
