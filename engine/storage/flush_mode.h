// The directory flush mode of the commit that a closing writer makes.
//
// Besides the thresholds of every commit, that commit flushes once
// kCloseFlushEntries entries are pending, so that the next open reads a root
// instead of scanning the blocks that short-lived writers (one put per
// process) leave behind; a handle that stays open flushes by the
// "directory" thresholds alone. I/O errors of this flush fail the commit as
// those of a plain commit do.
#pragma once

#include <cstdint>

namespace orvdb::db {

inline constexpr uint8_t kFlushClose = 4;
inline constexpr uint64_t kCloseFlushEntries = 64;

}  // namespace orvdb::db
