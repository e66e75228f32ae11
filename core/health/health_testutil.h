// A limiter, clock and zone for tests of the health history: counters,
// status, zone and level are plain fields the test sets. Only for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/health/health.h"
#include "engine/limiter/limiter.h"

namespace orvalin::health_test {

struct FakeLimiter {
  std::vector<std::pair<const char*, uint64_t>> counters;
  std::optional<std::string> log_file;
  int zone = 0;
  uint64_t level = 0;
  orvdb::limiter::Bounds bounds{std::nullopt, 1000, 1000, 800, 0};
  std::chrono::system_clock::time_point now{};

  FakeLimiter() {
    for (size_t i = 0; i < orvdb::limiter::kCounterCount; ++i)
      counters.emplace_back(orvdb::limiter::Counters::name(i), 0);
  }
  void add(std::string_view name, uint64_t n) {
    for (auto& [k, v] : counters)
      if (name == k) v += n;
  }
  void set(std::string_view name, uint64_t n) {
    for (auto& [k, v] : counters)
      if (name == k) v = n;
  }
  orvdb::val::Val status() const {
    orvdb::val::Dict d;
    d.emplace_back("mode", orvdb::val::Val("active"));
    d.emplace_back("level_bytes", orvdb::val::Val(level));
    if (log_file) {
      orvdb::val::Dict l;
      l.emplace_back("file", orvdb::val::Val(*log_file));
      d.emplace_back("log", orvdb::val::Val(std::move(l)));
    } else {
      d.emplace_back("log", orvdb::val::Val());
    }
    return orvdb::val::Val(std::move(d));
  }
  // The history's view of this limiter (the fake must outlive the history).
  health::Env env(int64_t pid = 4242) {
    health::Env e;
    e.limiter.counters = [this] { return counters; };
    e.limiter.status = [this] { return status(); };
    e.limiter.zone = [this] { return zone; };
    e.limiter.level = [this] { return level; };
    e.limiter.bounds = [this] { return bounds; };
    e.now = [this] { return now; };
    e.zone = [] { return health::TimeZone{[](int64_t) -> int64_t { return 0; }}; };
    e.pid = pid;
    e.thread = false;
    return e;
  }
};

// The instant of a UTC date and time.
inline std::chrono::system_clock::time_point utc(health::Date day, int h = 0, int m = 0, int s = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(day * 86400 + h * 3600 + m * 60 + s));
}

}  // namespace orvalin::health_test
