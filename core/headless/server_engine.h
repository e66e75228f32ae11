// The server side of the headless mode: one server directory and, while
// started, the server running in this process. It answers server_init,
// server_start, server_stop, server_status, catalog and quit itself and runs
// every other operation on the directory's store as the administrator
// "server": through the running server, or by opening the store for that
// one request.
//
// Standard input is the trust boundary: whoever writes the lines acts as
// the administrator without a login, so the loop must never be connected
// to a socket or to another user's input.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/serve/server.h"
#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::headless {

// The user name under which the engine runs store operations.
inline constexpr std::string_view kServerUser = "server";

class ServerEngine {
 public:
  explicit ServerEngine(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ServerEngine(ServerEngine&&) noexcept = default;
  ~ServerEngine() { stop(); }

  // nullopt for a blank line; else the reply line and whether it ends the
  // loop (only "quit").
  std::optional<std::pair<std::string, bool>> handle(std::string_view line);
  // The server_status reply of a running server.
  static Result<orvdb::val::Val> status(server::Running& running);
  // Stops a running server (and waits for its threads); cannot fail.
  void stop();

  bool running() const noexcept { return running_.has_value(); }
  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  Result<orvdb::val::Val> answer(const std::string& op, const orvdb::val::Val& request);
  Result<orvdb::val::Val> init(const orvdb::val::Val& request);
  Result<orvdb::val::Val> run_store_op(const orvdb::val::Val& request);

  std::filesystem::path dir_;
  std::optional<server::Running> running_;
};

}  // namespace orvalin::headless
