// The small codes the limiter, its jobs and its policy share: zones, job
// paths, job kinds, job states (a signal is the state the limiter asks for)
// and cancellation reasons, with their texts.
#pragma once

#include <cstdint>

namespace orvdb::limiter {

enum class Zone : uint8_t { Green = 0, Yellow = 1, Red = 2 };
const char* zone_name(Zone z) noexcept;

}  // namespace orvdb::limiter

namespace orvdb::limiter::job {

// The phase of work a job belongs to.
enum class JobPath : uint8_t {
  Collect = 0,
  PyConvert = 1,
  Sort = 2,
  Candidates = 3,
  Postings = 4,
  TextVerify = 5,
  IndexBuild = 6,
  Write = 7,
  Compact = 8,
  Export = 9,
  Import = 10,
};
inline constexpr int kPathCount = 11;
const char* path_name(uint8_t path) noexcept;

// Job kinds.
inline constexpr uint8_t ELASTIC = 0;  // can release memory when asked
inline constexpr uint8_t RIGID = 1;
const char* kind_name(uint8_t kind) noexcept;

// Job states; as signals, RUNNING means resume.
inline constexpr uint8_t RUNNING = 0;
inline constexpr uint8_t PROBE = 1;
inline constexpr uint8_t SHRINK = 2;
inline constexpr uint8_t WAIT = 3;
inline constexpr uint8_t CANCEL = 4;
inline constexpr uint8_t RESUME = RUNNING;

// Cancellation reasons.
inline constexpr uint8_t REASON_APP = 0;
inline constexpr uint8_t REASON_LIMITER = 1;
inline constexpr uint8_t REASON_WAIT_TIMEOUT = 2;
inline constexpr uint8_t REASON_NONE = 255;

}  // namespace orvdb::limiter::job
