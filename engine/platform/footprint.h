// What the limiter measures: the process's memory footprint, the machine's
// physical RAM and the memory limit of the process's cgroup, read from the
// operating system. Each is absent when it cannot be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvdb::limiter::footprint {

// Bytes of anonymous resident memory plus swapped-out memory of this process
// (what the process itself holds), or the resident set when the kernel does
// not report those.
std::optional<uint64_t> footprint();
// Total physical memory in bytes.
std::optional<uint64_t> phys_ram();
// The cap imposed from outside the process: cgroup_memory_max("").
std::optional<uint64_t> ram_cap();

// The smallest cgroup v2 "memory.max" from the process's cgroup up to the
// top of the hierarchy (the kernel enforces every limit on that path). The
// cgroup comes from the "0::/path" line of root + "/proc/self/cgroup", the
// limits from root + "/sys/fs/cgroup" + path + "/memory.max" and each parent's.
// "max", 0, unreadable and malformed values set no limit. None without a v2
// line, for a path that leaves the visible hierarchy (".."), or when no level
// sets a limit. root is "" for the running system; tests pass a folder.
std::optional<uint64_t> cgroup_memory_max(const std::string& root);

// The footprint from the text of /proc/<pid>/status.
std::optional<uint64_t> from_proc_status(std::string_view text);

}  // namespace orvdb::limiter::footprint
