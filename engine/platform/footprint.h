// What the limiter measures: the process's memory footprint and the
// machine's physical RAM, read from the operating system. Each is absent when
// it cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvdb::limiter::footprint {

// Bytes of anonymous resident memory plus swapped-out memory of this process
// (what the process itself holds), or the resident set when the kernel does
// not report those.
std::optional<uint64_t> footprint();
// Total physical memory in bytes.
std::optional<uint64_t> phys_ram();
// A cap imposed from outside the process; none exists in this system.
std::optional<uint64_t> ram_cap();

// The footprint from the text of /proc/<pid>/status.
std::optional<uint64_t> from_proc_status(std::string_view text);

}  // namespace orvdb::limiter::footprint
