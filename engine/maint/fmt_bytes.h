// Byte sizes in human form for the maintenance reports and messages: the
// verification report's "file_size" and the compaction's messages.
#pragma once

#include <cstdint>
#include <string>

namespace orvdb::db::maint {

// The count in binary units: divided by 1024 while it is at least 1024 and
// the unit is not yet TiB, written with two decimals, a comma between every
// group of three digits of the integer part and a blank before the unit
// ("B", "KiB", "MiB", "GiB", "TiB"): 512 gives "512.00 B", 1536 "1.50 KiB",
// 5 x 2^50 "5,120.00 TiB".
std::string fmt_bytes(uint64_t n);

}  // namespace orvdb::db::maint
