#include "cli/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalin::cli {
namespace {

// A meter over a recorded screen and a clock the test moves.
struct MeterScreen {
  std::string screen;
  uint64_t now = 1000;
  Meter::Out out(bool terminal) {
    return Meter::Out{terminal, [this](std::string_view t) { screen += t; }, [this] { return now; }};
  }
};

TEST(ProgressMeter, LineFormat) {
  struct Case {
    std::string_view phase;
    uint64_t done, total, elapsed_ms;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"pull", 0, 28876, 0, "pull: 0/28876 (0.0/s)"},
      {"import", 3, 10, 2000, "import: 3/10 (1.5/s)"},
      {"edits", 990, 28876, 2000, "edits: 990/28876 (495/s)"},
      {"runs", 19, 200, 2000, "runs: 19/200 (9.5/s)"},
      {"runs", 20, 200, 2000, "runs: 20/200 (10/s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Meter::line(c.phase, c.done, c.total, c.elapsed_ms), c.line) << c.line;
}

TEST(ProgressMeter, DrawsInPlaceOnATerminal) {
  MeterScreen s;
  {
    Meter m(s.out(true));
    m.update("import", 0, 4);
    s.now += 100;
    m.update("import", 1, 4);  // too soon after the last drawing: skipped
    s.now += Meter::kEveryMs;
    m.update("import", 2, 4);
    s.now += 10;
    m.update("import", 4, 4);  // the total is always drawn
    m.update("runs", 0, 2);    // a new phase starts on a new line
  }  // the end closes the last line
  EXPECT_EQ(s.screen,
            "\rimport: 0/4 (0.0/s)\x1b[K"
            "\rimport: 2/4 (5.7/s)\x1b[K"
            "\rimport: 4/4 (11/s)\x1b[K\n"
            "\rruns: 0/2 (0.0/s)\x1b[K\n");
}

TEST(ProgressMeter, NothingWithoutATerminal) {
  MeterScreen s;
  {
    Meter m(s.out(false));
    progress::Report r = m.report();
    r("pull", 0, 10);
    r("pull", 10, 10);
    m.finish();
  }
  EXPECT_EQ(s.screen, "");
  // And nothing to end when nothing was drawn.
  Meter quiet(s.out(true));
  quiet.finish();
  EXPECT_EQ(s.screen, "");
}

}  // namespace
}  // namespace orvalin::cli
