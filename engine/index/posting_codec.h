// Payloads of secondary-tree leaf entries: how a build bucket becomes the
// payload bytes and one-byte payload codec of its entry, the big-u delta
// posting (codec 0) with its decoder, the union of several postings for
// queries, and the sorting of bucket members. Free functions, no state.
//
// Big-u delta posting: one unsigned LEB128 varint of any length per u,
// strictly ascending, the first u itself and then each difference to the one
// before (every difference at least 1). No header, count or terminator: the
// entry's count says how many there are.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/index/payload_codec.h"
#include "engine/index/value_map.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::index {

struct EncodedBucket {
  uint8_t codec = 0;
  std::vector<uint8_t> payload;
};

// The entry payload of a bucket at the tree's posting width (4: every u fits
// 32 bits, 8: 64 bits, anything else: big). u lists at width 4 or 8 are
// written in member order unchecked (callers hand sorted buckets); at width
// 4 or 8 a member that does not fit is the Value error "posting u exceeds
// the posting width". Term postings and document lengths ignore the width;
// the big and FULLTEXT encoders' errors pass on.
Result<EncodedBucket> encode_bucket(const Bucket& bucket, uint8_t width);

// Value "Big-u posting must be strictly ascending" (also for a first u of 0).
Result<std::vector<uint8_t>> encode_big_posting(std::span<const nat::Nat> values);
// Corruption "Big-u posting delta must be >0", "Big-u posting trailing
// bytes"; the varint reader's errors pass on. Reserves no more entries than
// there are bytes.
Result<std::vector<nat::Nat>> decode_big_posting(std::span<const uint8_t> bytes, uint64_t count);

using SharedPosting = std::shared_ptr<const std::vector<nat::Nat>>;

// The ascending, duplicate-free union of ascending postings.
std::vector<nat::Nat> union_postings(std::span<const SharedPosting> postings);

// Sorts u numbers ascending and removes repeats, in place (a radix sort
// for longer lists: the u of many postings gathered for one union).
void sort_unique_us(std::vector<uint64_t>& us);

// Sorts the members of every bucket ascending, stably (term postings and
// document lengths by document u alone); removes nothing. A bucket already
// in order costs one pass and is not touched.
void sort_buckets(ValueMap::Entries& pairs);

}  // namespace orvdb::db::index
