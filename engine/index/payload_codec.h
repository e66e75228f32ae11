// The payload codec byte stored beside each leaf entry of a secondary tree:
// how the entry's payload is written. No other value is written, and readers
// refuse others. 0, 4 and 8 are plain postings (ascending u), the others
// typed FULLTEXT payloads.
#pragma once

#include <cstdint>

namespace orvdb::db::index {

inline constexpr uint8_t kCodecBigU = 0;       // big-u delta posting
inline constexpr uint8_t kCodecFtPosting = 1;  // "FTP1" term posting
inline constexpr uint8_t kCodecFtLengths = 2;  // "FTD1" of all document lengths
inline constexpr uint8_t kCodecFtSummary = 3;  // "FTS1" document-length summary
inline constexpr uint8_t kCodecU32 = 4;        // u as 4 bytes little-endian each
inline constexpr uint8_t kCodecFtSegment = 5;  // "FTD1" of one document-length segment
inline constexpr uint8_t kCodecU64 = 8;        // u as 8 bytes little-endian each

}  // namespace orvdb::db::index
