// The command bridge's round trip against an in-process dispatch, both on a
// single-user store just opened: session_info as a front-end test sends it
// through orvalin_cmd_bridge (a request line out, a reply line back over
// pipes) and as the desktop program runs it (dispatch on the calling
// thread). Reported only: the front-end benchmarks pay the bridge's share.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/program.h"
#include "desktop/core/app_state.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"

namespace fs = std::filesystem;
namespace dk = orvalin::desktop;

namespace {

// Divides both timed spans into a per-trip time, so the two loops must run the same count. The
// bridge ids 1 to 2000 follow the 0 used by the opening request.
constexpr int kRoundTrips = 2000;

// An empty path means failure. mkdtemp writes the final name over the X's, so the template must be
// a writable array, not a pointer to a literal.
fs::path make_dir() {
  char tmpl[] = "/tmp/bridge_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return {};
  return tmpl;
}

std::string open_line(const fs::path& store) {
  // Dumping the path as a JSON value adds the quotes and escapes it.
  return "{\"id\":0,\"cmd\":\"local_open\",\"args\":{\"create\":true,\"dir\":" + dk::Json(store.string()).dump() +
         "}}\n";
}

void BM_BridgeVsInProcessSessionInfo(benchmark::State& state) {
  const fs::path root = make_dir();
  if (root.empty()) return state.SkipWithError("mkdtemp");
  double bridge_s = 0, inproc_s = 0;
  for (auto _ : state) {
    {
      orvbench::Talk talk({ORV_CMD_BRIDGE_BIN});
      std::string line;
      if (!talk.started() || !talk.send(open_line(root / "b")) || !talk.line(line) ||
          line.find("\"ok\":true") == std::string::npos) {
        return state.SkipWithError(("bridge local_open: " + line).c_str());
      }
      // The clock starts once the open has been answered, so starting the program and creating the
      // store stay out of the figure.
      const auto t0 = std::chrono::steady_clock::now();
      // Each request waits for its reply before the next is sent, so requests never overlap.
      for (int i = 1; i <= kRoundTrips; ++i) {
        if (!talk.send("{\"id\":" + std::to_string(i) + ",\"cmd\":\"session_info\",\"args\":{}}\n") ||
            !talk.line(line)) {
          return state.SkipWithError("bridge round trip");
        }
      }
      bridge_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      // Checks the last reply only, after the clock has stopped, so the search costs the loop
      // nothing.
      if (line.find("\"mode\":\"single\"") == std::string::npos) return state.SkipWithError(line.c_str());
      talk.finish();
    }
    {
      dk::AppState app;
      dk::HeadlessPort port;
      port.manage(app);
      if (!dk::local_open(app, (root / "i").string(), true)) return state.SkipWithError("local_open");
      dk::Json reply;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 1; i <= kRoundTrips; ++i) {
        dk::Call call;
        call.name = "session_info";
        call.args = dk::Json::object();
        call.port = &port;
        // Captured by reference: `reply` outlives every call and ends up holding the last answer,
        // tested below.
        call.reply = [&reply](dk::ReplyForm, dk::Json v) { reply = std::move(v); };
        dk::dispatch(std::move(call));
      }
      inproc_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!reply.find("mode")) return state.SkipWithError(reply.dump().c_str());
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  // Seconds to microseconds per trip: 0.1 s over 2000 trips gives 50.
  state.counters["bridge_us"] = bridge_s / kRoundTrips * 1e6;
  state.counters["in_process_us"] = inproc_s / kRoundTrips * 1e6;
  state.counters["bridge_over_in_process"] = bridge_s / inproc_s;
}
// One iteration, because a second would reuse folders "b" and "i" and overwrite both times.
BENCHMARK(BM_BridgeVsInProcessSessionInfo)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
