// The settings of the process RAM limiter and of its log: the "limiter" and
// "limiter_log" sections of the engine configuration, with their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvdb::limiter::log {

struct LogConfig {
  std::optional<std::string> path;  // a ".txt" file or a folder
  uint64_t interval_min = 30;
  uint64_t max_bytes = 60000000;
  uint64_t buffer_records = 16;
  bool enabled = true;

  bool operator==(const LogConfig&) const = default;

  // The first violated rule's message, or none.
  std::optional<std::string> check() const;
  // The log file for these settings beside a database, or none.
  std::optional<std::string> file_for(const std::optional<std::string>& db_path) const;
};

// Largest interval_min: one year of minutes.
inline constexpr uint64_t kMaxIntervalMin = 527040;
// Rotation archives carry 32-bit sizes (no ZIP64); a file rotated at
// max_bytes grows by at most one record past it, so the limit keeps 1 MiB of
// room below 4 GiB.
inline constexpr uint64_t kMaxLogBytes = (uint64_t{4} << 30) - (uint64_t{1} << 20);

}  // namespace orvdb::limiter::log

namespace orvdb::limiter {

struct LimiterConfig {
  log::LogConfig log;
  uint64_t notify_wait_s = 300;
  uint64_t wait_timeout_s = 0;
  uint64_t ram_bytes = 0;
  uint64_t probe_bytes = 268435456;
  uint32_t reserve_percent = 10;
  uint32_t warn_percent = 5;
  uint32_t tick_ms = 20;
  bool enabled = true;
  bool dry_run = false;
  bool cancel_over_limit = true;

  bool operator==(const LimiterConfig&) const = default;

  // The first violated rule's message (the log's rules last), or none.
  std::optional<std::string> check() const;
};

}  // namespace orvdb::limiter
