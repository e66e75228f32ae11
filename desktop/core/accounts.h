// The users view and the server view: accounts, realm grants and the
// store-wide settings of the store behind the current session, whatever its
// mode. Each command runs one operation on the session while holding its
// slot and reshapes the reply; who may run it is the operation's concern.
//
// A reply is taken as it comes: a value that is missing or of the wrong type
// takes its default (0, "", false, or the setting's default), so a malformed
// reply never fails a command. Errors: "NOT_AVAILABLE.no_session",
// "INTERNAL.lock", the operation's own errors unchanged, and for user_add
// "INVALID.role" {role} and "INVALID.account_kind" {kind} before the session
// is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/reply_fields.h"
#include "core/protocol/request.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "engine/value/val.h"

namespace orvalin::desktop {

// One account as the users view shows it.
struct UserRow {
  uint64_t id = 0;
  std::string name;
  std::string role;
  std::string kind;
  bool headless = false;
  uint64_t max_sessions = 0;
  bool restricted = false;

  Json to_json() const;
  friend bool operator==(const UserRow&, const UserRow&) = default;
};

// One realm grant of a user; `read` is set whenever the grant reads or writes.
struct GrantRow {
  uint64_t realm = 0;
  bool read = false;
  bool write = false;

  Json to_json() const;
  friend bool operator==(const GrantRow&, const GrantRow&) = default;
};

// The accounts under "users" of a `users` reply, in reply order (none when
// that is no list).
std::vector<UserRow> user_rows(const orvdb::val::Val& reply);
// The grants under "grants" whose "user" is exactly `name`, in reply order.
std::vector<GrantRow> grant_rows(const orvdb::val::Val& reply, std::string_view name);

// The settings the server view shows, read from a `settings_get` reply:
// 100, 500 and false where the reply lacks a value or mistypes it.
struct ServerSettings {
  uint64_t ai_realm_limit = 100;
  uint64_t attach_max_mb = 500;
  bool headless_enabled = false;

  static ServerSettings of(const orvdb::val::Val& reply);
  friend bool operator==(const ServerSettings&, const ServerSettings&) = default;
};

// Runs one operation on the current session while holding its slot.
CmdResult<orvdb::val::Val> session_op(AppState& state, protocol::Request request);


// ---- the commands ----
CmdResult<std::vector<UserRow>> users(AppState& state);
// The new account's id (0 when the reply has none). A missing kind is "human".
CmdResult<uint64_t> user_add(AppState& state, std::string_view name, std::string_view password, std::string_view role,
                             std::optional<std::string_view> kind);
CmdResult<std::vector<GrantRow>> user_grants(AppState& state, std::string_view name);
CmdResult<void> grant_set(AppState& state, std::string_view name, uint64_t realm, bool read, bool write);
// Each changes only its one field of the account.
CmdResult<void> user_set_headless(AppState& state, std::string_view name, bool on);
CmdResult<void> user_set_restricted(AppState& state, std::string_view name, bool on);
CmdResult<void> user_set_max_sessions(AppState& state, std::string_view name, uint64_t max);
// Getters of the settings as ServerSettings reads them; the setters change
// only their one setting.
CmdResult<uint64_t> ai_realm_limit_get(AppState& state);
CmdResult<void> ai_realm_limit_set(AppState& state, uint64_t limit);
CmdResult<uint64_t> attach_max_get(AppState& state);
CmdResult<void> attach_max_set(AppState& state, uint64_t mb);
CmdResult<bool> server_headless(AppState& state);
CmdResult<void> server_headless_set(AppState& state, bool on);
CmdResult<void> server_remote_admin_set(AppState& state, bool on);

}  // namespace orvalin::desktop
