// The progress line of long commands on standard error: one line per
// phase, redrawn in place, "\r{phase}: {done}/{total} ({rate}/s)" and an
// erase to the end of the line. It is drawn only when standard error is a
// terminal: piped or logged output stays free of it.
//
// The terminal test, the writer and the clock are a seam that tests fill;
// `on_stderr` takes the real ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/store/progress.h"

namespace orvalin::cli {

class Meter {
 public:
  struct Out {
    bool terminal = false;
    std::function<void(std::string_view)> write;
    std::function<uint64_t()> now_ms;  // a monotonic clock
  };
  // Redrawn at most every kEveryMs, and always when a phase starts or
  // reaches its total.
  static constexpr uint64_t kEveryMs = 250;

  explicit Meter(Out out) : out_(std::move(out)) {}
  // isatty(2), writes to standard error (a failed write is dropped), the
  // steady clock.
  static Meter on_stderr();
  Meter(const Meter&) = delete;
  Meter& operator=(const Meter&) = delete;
  // Ends a line that was drawn.
  ~Meter() { finish(); }

  void update(std::string_view phase, uint64_t done, uint64_t total);
  // Ends the current line with a line feed, so that what follows starts on
  // a line of its own; nothing when nothing was drawn.
  void finish();
  // A report function that updates this meter; the meter must outlive it.
  progress::Report report() {
    return [this](std::string_view phase, uint64_t done, uint64_t total) { update(phase, done, total); };
  }
  // The same with `finish` as the end of each piece of work.
  progress::Display display() { return progress::Display{report(), [this] { finish(); }}; }

  // The line without its "\r" and erase: "import: 3/10 (1.5/s)". The rate
  // has one decimal below 10 per second, none from there on.
  static std::string line(std::string_view phase, uint64_t done, uint64_t total, uint64_t elapsed_ms);

 private:
  Out out_;
  std::string phase_;
  bool drawn_ = false;  // a line of the current phase is on the screen
  uint64_t started_ms_ = 0;
  uint64_t drawn_ms_ = 0;
};

}  // namespace orvalin::cli
