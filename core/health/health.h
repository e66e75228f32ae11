// Room core/health: the limiter's health history and its mood.
// May use: the engine, core/store.
//
// The health history of the engine limiter for one database: today's figures
// live from samples of the process limiter, earlier days read back from the
// limiter's JSON-line log, each day condensed into a traffic light and today
// also into a mood word.
//
// One history per process (`process()`), bound to one database at a time;
// `start` builds it (or keeps it for the same database) and starts the
// sampling thread "orvalin-health", which samples once a minute. A sample
// whose coarse summary differs from the last one raises the generation and
// calls the change callbacks, after the history lock is released.
//
// The process history, its callbacks and its thread flag are never
// destroyed, so the detached sampling thread never touches a dead object.
// Other `History` objects are for tests: limiter, clock, zone and process id
// are injected and no thread runs unless asked for.
//
// Dates are local day numbers (days since 1970-01-01 of the local calendar).
// Local dates and offsets come from the C time functions and the system zone
// data (localtime_r and tm_gmtoff).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "engine/limiter/limiter.h"
#include "engine/value/val.h"

namespace orvalin::health {

using Date = int64_t;

// One local calendar day of limiter activity.
struct Day {
  std::array<uint64_t, 24> hours{};
  uint64_t waits = 0;
  uint64_t wait_ms = 0;
  uint64_t wait_max_ms = 0;
  uint64_t long_waits = 0;
  uint64_t cancels = 0;
  uint64_t timeouts = 0;
  uint64_t yellow_ms = 0;
  uint64_t red_ms = 0;
  uint64_t shrinks = 0;
  uint64_t peak_level = 0;

  // Folds one limiter counter in; names it does not know are ignored. Hours
  // above 23 count as 23.
  void add(std::string_view name, uint64_t value, unsigned hour);
  uint64_t hard() const;
  // {date, waits, ..., peak_level, ampel}; the hours are not part of it.
  orvdb::val::Val to_val(Date date) const;
  friend bool operator==(const Day&, const Day&) = default;
};

// Field by field: sums, maxima for wait_max_ms and peak_level.
Day total(const Day& from_log, const Day& live);
// The light of a whole past day: "green", "yellow" or "red".
std::string_view day_light(const Day& d);
// The light of today so far; zone 0 green, 1 yellow, 2 (or more) red.
std::string_view today_light(const Day& d, uint64_t elapsed_ms, int zone);
// "calm", "some", "yellow", "red" or "chronic".
std::string_view mood(const Day& d, uint64_t elapsed_ms, std::string_view zone_word);

// The UTC offset in seconds at a Unix instant.
struct TimeZone {
  std::function<int64_t(int64_t unix_s)> offset;
  // The process's zone (TZ / the system zone data); offset 0 where it
  // cannot be read.
  static TimeZone system();
};
// Local date and hour of a Unix instant.
std::pair<Date, unsigned> local_date_hour(int64_t unix_s, const TimeZone& tz);
// The first instant of a local date: after a gap at midnight the first
// instant after the gap, in a fold the earlier midnight; 0 when it cannot be
// computed.
int64_t day_start(Date date, const TimeZone& tz);
// "YYYY-MM-DD" of a date.
std::string date_text(Date date);
// A trimmed "YYYY-MM-DD", else INVALID.date (`date` = the text as given).
Result<Date> parse_date(std::string_view text);
// Milliseconds since the epoch of an RFC 3339 timestamp (date, time,
// optional fraction, "Z" or an offset); none when it is not one.
std::optional<int64_t> parse_timestamp(std::string_view text);

// One parsed line of the limiter log.
struct LogLine {
  int64_t ts_ms = 0;
  int64_t pid = 0;
  std::string db;
  std::vector<std::pair<std::string, uint64_t>> counters;
};
std::optional<LogLine> parse_line(std::string_view text);

// Reads a log's tail backwards in chunks (the last `chunk` bytes first) and
// keeps the lines at or after `keep_from_ms`; stops after the chunk that
// reached a line before `cutoff_ms` or the start of the file. `read` fills
// a buffer from an offset and returns the bytes read; a failure ends the
// reading with nothing kept.
struct Tail {
  std::vector<LogLine> lines;
  bool failed = false;
};
using ReadAt = std::function<std::optional<size_t>(uint64_t offset, char* buf, size_t n)>;
inline constexpr size_t kTailChunk = 262144;
Tail read_tail(uint64_t size, const ReadAt& read, int64_t keep_from_ms, int64_t cutoff_ms,
               size_t chunk = kTailChunk);

// What the history reads from the limiter; `from_limiter` is the process
// limiter (or any other instance).
struct Source {
  std::function<std::vector<std::pair<const char*, uint64_t>>()> counters;  // fixed order
  std::function<orvdb::val::Val()> status;
  std::function<int()> zone;  // 0 green, 1 yellow, 2 red
  std::function<uint64_t()> level;
  std::function<orvdb::limiter::Bounds()> bounds;
  static Source from_limiter(orvdb::limiter::Limiter& lim);
};

struct Env {
  Source limiter;
  std::function<std::chrono::system_clock::time_point()> now;
  // Asked when the history is (re)built.
  std::function<TimeZone()> zone;
  int64_t pid = 0;
  std::chrono::milliseconds interval{60000};
  bool thread = true;  // whether `start` starts the sampling thread
  // The process limiter, the system clock and zone, this process's id.
  static Env system();
};

class History {
 public:
  explicit History(Env env);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Builds the history for the database file at `db_path`, or keeps it when
  // it already belongs to that database; starts the sampling thread once.
  void start(const std::string& db_path);
  // 0 while no history exists.
  uint64_t generation();
  // A callback stays registered while it returns true. It must not register
  // another one.
  void on_change(std::function<bool()> callback);
  // One sampling step: the callbacks run when the summary changed.
  void sample();
  // NOT_AVAILABLE.health_db without a history. Takes a sample first.
  Result<orvdb::val::Val> today();
  // NOT_AVAILABLE.health without a history. Both bounds inclusive.
  Result<orvdb::val::Val> days(std::optional<Date> from, std::optional<Date> to);
  Result<orvdb::val::Val> detail();

 private:
  struct State;
  bool sample_into(State& st);
  uint64_t now_ms() const;
  void notify();
  Result<orvdb::val::Val> today_value(bool& changed);
  static void* thread_main(void* self);

  Env env_;
  std::mutex mu_;
  std::unique_ptr<State> state_;
  std::mutex notify_mu_;
  std::vector<std::function<bool()>> callbacks_;
  std::atomic<bool> thread_{false};
};

// The process's history (never destroyed).
History& process();
// The process history's operations.
void start(const std::string& db_path);
uint64_t generation();
void on_change(std::function<bool()> callback);
Result<orvdb::val::Val> today();
Result<orvdb::val::Val> days(std::optional<Date> from, std::optional<Date> to);
Result<orvdb::val::Val> detail();

}  // namespace orvalin::health
