// Small helpers the search's own files share; not part of its interface
// (nothing outside core/search includes this).
#pragma once

#include <chrono>

namespace orvalin::store::search::internal {

// Milliseconds since `start`, with the fraction, for the timing fields of
// replies and rebuild reports.
inline double elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

}  // namespace orvalin::store::search::internal
