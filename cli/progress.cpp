/*
 * Keeps one progress line current on a terminal: update decides whether a redraw is due, line
 * builds the text, and finish ends the row and forgets the phase.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <cstdio>

#include "cli/output.h"

namespace orvalin::cli {

Meter Meter::on_stderr() {
  Out o;
  o.terminal = ::isatty(STDERR_FILENO) != 0;
  // A progress line is no result: a failed write loses nothing.
  o.write = [](std::string_view text) { (void)err(text); };
  o.now_ms = progress::clock_ms;
  return Meter(std::move(o));
}

std::string Meter::line(std::string_view phase, uint64_t done, uint64_t total, uint64_t elapsed_ms) {
  // No elapsed time, as on a phase's first drawing, gives 0 rather than a division by zero.
  const double rate = elapsed_ms == 0 ? 0.0 : static_cast<double>(done) * 1000.0 / static_cast<double>(elapsed_ms);
  char r[48];
  std::snprintf(r, sizeof r, rate < 10 ? "%.1f" : "%.0f", rate);
  return std::string(phase) + ": " + std::to_string(done) + "/" + std::to_string(total) + " (" + r + "/s)";
}

void Meter::update(std::string_view phase, uint64_t done, uint64_t total) {
  if (!out_.terminal) return;
  const uint64_t now = out_.now_ms();
  const bool fresh = phase != phase_;
  if (fresh) {
    // Has to precede the assignment below, because finish clears phase_.
    finish();
    phase_ = std::string(phase);
    started_ms_ = now;
  } else if (done < total && now - drawn_ms_ < kEveryMs) {
    return;
  }
  // The erase removes what a longer line left behind: "19/200 (9.5/s)" is one character longer
  // than "20/200 (10/s)".
  out_.write("\r" + line(phase, done, total, now - started_ms_) + "\x1b[K");
  drawn_ = true;
  drawn_ms_ = now;
}

void Meter::finish() {
  if (drawn_) out_.write("\n");
  drawn_ = false;
  // The next update then counts as a new phase, even under the same name, and restarts the rate.
  phase_.clear();
}

}  // namespace orvalin::cli
