/*
 * Manages user accounts, realm grants and server settings by sending requests to the open session
 * and reading typed values out of its replies. Each operation goes through session_op, and an
 * error from there is handed on unchanged. Reads pass the reply to user_rows, grant_rows or
 * ServerSettings::of, while most writes keep only success or failure. Updates fill in a single
 * field of an otherwise unset request, and nothing is cached here, so each getter asks the session
 * again.
 */
#include "desktop/core/accounts.h"

#include <functional>
#include <utility>

#include "core/serve/session.h"
#include "core/store/model.h"
#include "desktop/core/sessions.h"
#include "engine/value/bigint.h"

namespace orvalin::desktop {

namespace req = protocol::req;
using orvdb::val::Val;

namespace {

// Turns a reply whose content does not matter into plain success, while its error still reaches
// the caller.
CmdResult<void> dropped(CmdResult<Val>&& reply) {
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return {};
}

// One value of the settings reply.
template <class T>
CmdResult<T> setting(AppState& state, T ServerSettings::*field) {
  CmdResult<Val> reply = session_op(state, req::SettingsGet{});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return ServerSettings::of(*reply).*field;
}

// Every other setting unset, so the operation keeps it.
CmdResult<void> settings_set(AppState& state, const std::function<void(req::SettingsSet&)>& one) {
  req::SettingsSet r;
  // The callback runs before the request is moved away and is not kept, so the setters can safely
  // capture their arguments by reference.
  one(r);
  return dropped(session_op(state, std::move(r)));
}

// Works like settings_set, except that the name is filled in first to say which account is meant.
// The callback should set just the field to be changed.
CmdResult<void> user_update(AppState& state, std::string_view name, const std::function<void(req::UserUpdate&)>& one) {
  req::UserUpdate r;
  r.name = std::string(name);
  one(r);
  return dropped(session_op(state, std::move(r)));
}

}  // namespace

Json UserRow::to_json() const {
  return Json::object({{"id", Json(id)},
                       {"name", Json(name)},
                       {"role", Json(role)},
                       {"kind", Json(kind)},
                       {"headless", Json(headless)},
                       {"max_sessions", Json(max_sessions)},
                       {"restricted", Json(restricted)}});
}

Json GrantRow::to_json() const {
  return Json::object({{"realm", Json(realm)}, {"read", Json(read)}, {"write", Json(write)}});
}

ServerSettings ServerSettings::of(const Val& reply) {
  ServerSettings out;
  // The struct's own default is handed in as the fallback, so a reply without this number leaves
  // the default in place. The same holds for attach_max_mb below.
  out.ai_realm_limit = reply_u64(reply, "ai_realm_limit", out.ai_realm_limit);
  out.attach_max_mb = reply_u64(reply, "attach_max_mb", out.attach_max_mb);
  out.headless_enabled = reply_truth(reply, "headless_enabled");
  return out;
}

// A reply without a "users" list gives an empty result and no error. Within an entry, a missing
// text becomes an empty string and a missing number 0, so one incomplete entry does not spoil the
// list.
std::vector<UserRow> user_rows(const Val& reply) {
  std::vector<UserRow> out;
  const Val* list = reply.get("users");
  if (list == nullptr || !list->is_list()) return out;
  out.reserve(list->if_list()->size());
  for (const Val& u : *list->if_list()) {
    out.push_back(UserRow{reply_u64(u, "id", 0), reply_text(u, "name").value_or(""), reply_text(u, "role").value_or(""),
                          reply_text(u, "kind").value_or(""), reply_truth(u, "headless"),
                          reply_u64(u, "max_sessions", 0), reply_truth(u, "restricted")});
  }
  return out;
}

// Keeps just the grants of the given user, compared exactly and with case. Entries whose user is
// missing or not a string are skipped, and a missing list gives no rows.
std::vector<GrantRow> grant_rows(const Val& reply, std::string_view name) {
  std::vector<GrantRow> out;
  const Val* list = reply.get("grants");
  if (list == nullptr || !list->is_list()) return out;
  for (const Val& g : *list->if_list()) {
    const Val* user = g.get("user");
    if (user == nullptr || user->if_str() == nullptr || *user->if_str() != name) continue;
    const bool write = reply_truth(g, "write");
    // Write access implies read access in the row: an entry with write true and read false comes
    // out as read true, write true.
    out.push_back(GrantRow{reply_u64(g, "realm", 0), write || reply_truth(g, "read"), write});
  }
  return out;
}

// The request is taken by value and moved into execute, so it is used up by the one call.
CmdResult<Val> session_op(AppState& state, protocol::Request request) {
  return with_session(state, [&](session::Session& s) { return s.execute(std::move(request)); });
}

CmdResult<std::vector<UserRow>> users(AppState& state) {
  CmdResult<Val> reply = session_op(state, req::Users{});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return user_rows(*reply);
}

CmdResult<uint64_t> user_add(AppState& state, std::string_view name, std::string_view password, std::string_view role,
                             std::optional<std::string_view> kind) {
  // Both words are checked before the session is asked.
  Result<model::Role> r = model::Role::parse(role);
  if (!r) return orvdb::unexpected(e(std::move(r.error())));
  // Without a given kind the account becomes "human". A word that does not parse ends the call
  // here, so no account is created.
  Result<model::AccountKind> k = model::AccountKind::parse(kind.value_or("human"));
  if (!k) return orvdb::unexpected(e(std::move(k.error())));
  CmdResult<Val> reply = session_op(
      state, req::UserAdd{.name = std::string(name), .password = std::string(password), .role = *r, .kind = *k});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  // The new account's id, or 0 if the reply carries none; a caller should not take 0 for a real
  // id.
  return reply_u64(*reply, "id", 0);
}

CmdResult<std::vector<GrantRow>> user_grants(AppState& state, std::string_view name) {
  CmdResult<Val> reply = session_op(state, req::Grants{.user = std::string(name)});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  // The name is sent with the request and applied again to the reply, so grants of other users in
  // it would not show up.
  return grant_rows(*reply, name);
}

// Both flags are sent as given; the rule that write includes read is applied when rows are read
// back, not here.
CmdResult<void> grant_set(AppState& state, std::string_view name, uint64_t realm, bool read, bool write) {
  return dropped(
      session_op(state, req::GrantSet{.user = std::string(name), .realm = realm, .read = read, .write = write}));
}

CmdResult<void> user_set_headless(AppState& state, std::string_view name, bool on) {
  // Only headless is set, so the request carries no value for the account's other properties. The
  // two setters below follow the same pattern.
  return user_update(state, name, [&](req::UserUpdate& r) { r.headless = on; });
}

CmdResult<void> user_set_restricted(AppState& state, std::string_view name, bool on) {
  return user_update(state, name, [&](req::UserUpdate& r) { r.restricted = on; });
}

CmdResult<void> user_set_max_sessions(AppState& state, std::string_view name, uint64_t max) {
  return user_update(state, name, [&](req::UserUpdate& r) { r.max_sessions = max; });
}

CmdResult<uint64_t> ai_realm_limit_get(AppState& state) { return setting(state, &ServerSettings::ai_realm_limit); }

CmdResult<void> ai_realm_limit_set(AppState& state, uint64_t limit) {
  // Zero is passed on like any other number; no range is checked on this side, and the same goes
  // for attach_max_set.
  return settings_set(state, [&](req::SettingsSet& r) { r.ai_realm_limit = limit; });
}

CmdResult<uint64_t> attach_max_get(AppState& state) { return setting(state, &ServerSettings::attach_max_mb); }

CmdResult<void> attach_max_set(AppState& state, uint64_t mb) {
  return settings_set(state, [&](req::SettingsSet& r) { r.attach_max_mb = mb; });
}

CmdResult<bool> server_headless(AppState& state) { return setting(state, &ServerSettings::headless_enabled); }

CmdResult<void> server_headless_set(AppState& state, bool on) {
  return settings_set(state, [&](req::SettingsSet& r) { r.headless_enabled = on; });
}

// Write only as far as ServerSettings goes: its of() does not pick remote_admin out of the reply,
// so setting() cannot return it.
CmdResult<void> server_remote_admin_set(AppState& state, bool on) {
  return settings_set(state, [&](req::SettingsSet& r) { r.remote_admin = on; });
}

}  // namespace orvalin::desktop
