// The desktop as a client of a server: server addresses, the stored login
// tokens, connecting with a password or a token (mode client), opening a
// connection folder without a connection (mode offline), the mirror store
// beside the drafts database, and the mirror pull the content commands run
// before they read or write in client mode.
//
// Every opening goes through set_session. A login that fails leaves the
// current session open; from the close of the current session on, a failure
// leaves no session open.
//
// Tokens: one file per (server, user) in the application data folder's
// "tokens" folder (0700), named by the first 32 hex digits of the SHA-256
// of "server\nuser", written 0600 whole or not at all. Tokens never appear
// in errors, events or logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/sessions.h"
#include "desktop/core/settings.h"
#include "desktop/core/shell_port.h"

namespace orvalin::store {
class Store;
}

namespace orvalin::desktop {


// A token file holds one token; anything longer is no token of ours.
inline constexpr uint64_t kTokenFileMax = 4096;

// The address with ":49494" appended when it has no ":" at all or ends
// with "]"; otherwise unchanged (no white space removed).
std::string norm_server(std::string_view address);

// The settings of a connection folder: "NOT_FOUND.connection_dir" for a
// blank folder, "NOT_FOUND.connection_ca" {dir} without its "ca.crt".
CmdResult<ClientCfg> client_cfg(std::string_view server, std::string_view user, std::string_view dir);

// application data folder / "tokens" / first 32 hex digits of
// text_hash(server "\n" user). The server is taken as given.
CmdResult<std::filesystem::path> token_file(ShellPort& app, std::string_view server, std::string_view user);

// The stored token, white space at both ends removed; nothing when the
// file cannot be read or holds more than kTokenFileMax bytes.
std::optional<std::string> read_token(const std::filesystem::path& file);

// application data folder / "verbindungen".
CmdResult<std::filesystem::path> default_client_base(ShellPort& app);

// Logs in (an empty password: with the stored token), then closes the
// current session and opens the folder's drafts database and mirror, pulls
// the subscribed realms and makes the remote session current (mode client)
// with its client watcher running.
CmdResult<SessionInfo> do_connect(ShellPort& app, AppState& state, const ClientCfg& cfg, std::string_view password);

// The mirror store of a connection folder ("spiegel"), created with the
// role mirror on first use.
CmdResult<store::Store> open_mirror(const std::filesystem::path& dir);

// Closes the current session and opens the connection folder's drafts
// database and mirror as a local session (mode offline); no server is asked.
CmdResult<SessionInfo> open_offline(AppState& state, const ClientCfg& cfg);

// In client mode: pulls the subscribed realms into the mirror and returns
// how many journal positions it advanced; 0 in every other mode. Holds the
// drafts, mirror and session slots, in that order, for the whole pull.
CmdResult<uint64_t> pull_mirror(AppState& state);

// The answer of client_probe.
struct ProbeResult {
  std::string fingerprint;
  std::optional<std::string> dir;
  // {"fingerprint", "dir"} in this order.
  Json to_json() const;
};

// ---- the commands ----
CmdResult<SessionInfo> client_connect(ShellPort& app, AppState& state, std::string_view server, std::string_view user,
                                      std::string_view password, std::string_view dir);
CmdResult<SessionInfo> client_offline(AppState& state, std::string_view server, std::string_view user,
                                      std::string_view dir);
CmdResult<SessionInfo> client_reconnect(ShellPort& app, AppState& state);
CmdResult<void> client_logout(ShellPort& app, AppState& state);
CmdResult<ProbeResult> client_probe(ShellPort& app, std::string_view server, std::string_view base);
CmdResult<std::string> client_trust(ShellPort& app, std::string_view server, std::string_view base,
                                    std::string_view label, std::string_view fingerprint);
CmdResult<bool> client_has_token(ShellPort& app, std::string_view server, std::string_view user);
CmdResult<std::string> client_base_default(ShellPort& app);

}  // namespace orvalin::desktop
