// Progress of long work, told to whoever shows it: the work names its
// phase and counts done and total in the phase's own unit (files, changes,
// journal positions). An empty report function means nobody watches; the
// work calls it on its own thread, as often as it likes, and a reporter
// that draws decides itself how often it draws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace orvalin::progress {

using Report = std::function<void(std::string_view phase, uint64_t done, uint64_t total)>;

inline void tell(const Report& report, std::string_view phase, uint64_t done, uint64_t total) {
  if (report) report(phase, done, total);
}

// A display of progress (a terminal line): shown through `report` until
// `end` says the work is over. Either may be empty.
struct Display {
  Report report;
  std::function<void()> end;
};

// Milliseconds of the monotonic clock: how reporters time their drawing.
inline uint64_t clock_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace orvalin::progress
