// Peak memory growth of a part of a run (a benchmark's timed part, a test's
// step in a process of its own): the heap is trimmed and
// the kernel's peak resident size (VmHWM) reset at construction, and `mib()`
// answers how far the peak rose above the resident size of that moment
// (-1 when the peak cannot be reset or read).
#pragma once

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace orvtest {

// One "VmXXX:" value of /proc/self/status in KiB; none when absent.
inline std::optional<uint64_t> status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(k, 0) == 0) return std::stoull(line.substr(k.size()));
  }
  return std::nullopt;
}

class PeakGrowth {
 public:
  PeakGrowth() {
    // Freed but resident heap pages would hide the part's allocations.
    ::malloc_trim(0);
    std::ofstream f("/proc/self/clear_refs");
    f << "5";  // resets VmHWM to the current resident size
    f.flush();
    ok_ = static_cast<bool>(f);
    if (auto rss = status_kib("VmRSS")) base_ = *rss;
    else ok_ = false;
  }
  double mib() const {
    if (!ok_) return -1;
    auto hwm = status_kib("VmHWM");
    if (!hwm) return -1;
    return static_cast<double>(*hwm > base_ ? *hwm - base_ : 0) / 1024.0;
  }

 private:
  bool ok_ = false;
  uint64_t base_ = 0;
};

}  // namespace orvtest
