// The server the desktop hosts for the local network inside its own
// process: making a server folder, starting it as the current session
// (mode server), stopping it, its status for the server view, renaming it,
// and the address other machines reach it under.
//
// The server lives in the `server` slot, apart from the session: closing or
// switching the session ends the hosted session and its watcher, while the
// server keeps serving until server_stop or the program's exit. The server
// slot is never held together with another slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/accounts.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/sessions.h"
#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

// Whether a listen address serves this machine only, and the address the
// local network reaches it under when one is known.
struct Reach {
  bool local_only = false;
  std::optional<std::string> lan;
  friend bool operator==(const Reach&, const Reach&) = default;
};

// ip:port (IPv6 in brackets). For the unspecified address the outgoing
// interface is asked of the system with a connected UDP socket, which sends
// nothing; `probe_to` is the address it is connected to.
Reach listen_reach(std::string_view addr, std::string_view probe_to = "192.0.2.1:9");

// What the server view shows of the hosted server; every text null and the
// list empty while none runs.
struct ServerStatus {
  bool running = false;
  std::optional<std::string> dir;
  std::optional<std::string> addr;
  std::optional<std::string> fingerprint;
  std::optional<std::string> ca_file;
  std::optional<uint64_t> journal_head;
  std::vector<UserRow> users;
  std::optional<std::string> server_name;
  bool local_only = false;
  std::optional<std::string> lan;
  bool remote_admin = false;
  Json to_json() const;
};

// ---- the commands ----
// The CA fingerprint of the new server folder; nothing is opened.
CmdResult<std::string> server_init(std::string_view dir, std::string_view admin, std::string_view password,
                                   const std::vector<std::string>& names, std::string_view server_name);
CmdResult<SessionInfo> server_start(ShellPort& app, AppState& state, std::string_view dir,
                                    const std::optional<std::string>& listen);
CmdResult<void> server_stop(AppState& state);
CmdResult<ServerStatus> server_status(AppState& state);
CmdResult<std::string> server_rename(AppState& state, std::string_view name);

}  // namespace orvalin::desktop
