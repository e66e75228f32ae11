/*
 * Runs the client and the server side through one loop template; the sides differ in the handler
 * they pass in. run_client picks the side from the second word, sets up the engine and hands back
 * the loop's result once the engine is shut down. A handler returns nothing for a line without a
 * reply, or the reply with a flag that ends the loop.
 */
#include "core/headless/loop.h"

#include <unistd.h>

#include "core/headless/lines.h"
#include "core/protocol/frame.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::Val;

namespace {

template <class Handle>
Result<void> loop(int in_fd, int out_fd, Handle&& handle) {
  LineReader in(in_fd);
  for (;;) {
    ORV_ASSIGN(std::optional<std::string> line, in.read_line());
    if (!line) return {};
    std::optional<std::pair<std::string, bool>> reply = handle(*line);
    if (!reply) continue;
    // The reply goes out before the flag is looked at, so a quit request is answered too.
    ORV_TRY(write_line(out_fd, reply->first));
    if (reply->second) return {};
  }
}

}  // namespace

std::optional<std::pair<std::string, bool>> handle_line(ClientEngine& engine, std::string_view line) {
  return answer_line(line, [&engine](const std::string& op, const Val& request) -> Result<Val> {
    // quit is answered here and does not reach the engine.
    if (op == "quit") return protocol::ok();
    return engine.handle(op, request);
  });
}

Result<void> client_loop(ClientEngine& engine, int in_fd, int out_fd) {
  // A lost progress line is no loss: the reply's own write reports a
  // broken output.
  engine.set_line_writer([out_fd](std::string_view line) { (void)write_line(out_fd, line); });
  return loop(in_fd, out_fd, [&](std::string_view line) { return handle_line(engine, line); });
}

Result<void> run_server(ServerEngine& engine, int in_fd, int out_fd) {
  Result<void> r = loop(in_fd, out_fd, [&](std::string_view line) { return engine.handle(line); });
  // Runs after a failed loop as well; the loop's result is kept in `r` meanwhile.
  engine.stop();
  return r;
}

Result<void> run_client(const std::vector<std::string>& words, const std::optional<std::string>& profile,
                        int in_fd, int out_fd, progress::Display display) {
  if (words.size() < 2) return fail(Error::msg("INVALID.cli_missing", {{"what", "client or server"}}));
  const std::string& sub = words[1];
  if (sub == "client") {
    if (!profile) return fail(Error::msg("INVALID.cli_option_missing", {{"option", "--profile DIR"}}));
    ORV_ASSIGN(ClientEngine engine, ClientEngine::open(*profile));
    engine.set_progress_display(std::move(display));
    for (const std::string& note : engine.take_notes()) ORV_TRY(write_line(STDERR_FILENO, "Warning: " + note));
    Result<void> looped = client_loop(engine, in_fd, out_fd);
    // The engine is closed whatever the loop returned, and a closing error takes the place of the
    // loop's result.
    ORV_TRY(std::move(engine).close());
    return looped;
  }
  if (sub == "server") {
    if (words.size() < 3) return fail(Error::msg("INVALID.cli_missing", {{"what", "server directory"}}));
    ServerEngine engine(words[2]);
    return run_server(engine, in_fd, out_fd);
  }
  return fail(Error::msg("INVALID.cli_unknown_subcommand", {{"command", "headless " + sub}}));
}

}  // namespace orvalin::headless
