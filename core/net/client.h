// Room core/net: the transport: TLS 1.3 and the client connection.
// May use: the engine, core/store, core/protocol.
//
// The client end of the wire protocol: one TCP connection wrapped in TLS 1.3
// with a pinned CA, logged in as one user, carrying one request and one reply
// at a time. Also the plain TCP connect with a time-out per address and the
// probe that reads a server's CA before it is trusted.
//
// A `Client` exists only logged in. It is owned by one holder and used by one
// thread at a time; it holds no lock. After a call fails with an I/O error, a
// time-out or NOT_CONNECTED.closed its owner drops it; there is no reconnect
// inside. Dropping it sends the TLS close notification (no logout request).
//
// The reply readers are free functions so that they can be exercised over
// arbitrary replies; each fails on the first missing or malformed field
// (BAD_REQUEST.field_not_text, field_not_number {field}; a list field that
// is missing or not a list BAD_REQUEST.field_missing {field}) and returns
// nothing of a failed read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/protocol/frame.h"
#include "core/protocol/request.h"
#include "core/net/tls.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/progress.h"
#include "core/store/store.h"
#include "core/store/system_schema.h"
#include "engine/value/val.h"

namespace orvalin::client {

// Connect time-out per resolved address, and read and write time-outs.
inline constexpr uint32_t kConnectTimeoutMs = 10'000;
inline constexpr uint32_t kIoTimeoutMs = 120'000;
// Entries per journal request of the mirror pull and the backfill.
inline constexpr uint64_t kJournalPage = 500;

// The login options.
struct ConnectOpts {
  std::string instance;
  bool want_token = false;
  model::ClientKind client = model::ClientKind::cli;
};

// "HOST:PORT" (IPv6 in brackets) resolved by the system, each address tried
// in order with a 10 s time-out; the first that answers is returned.
// INVALID.server_address {addr, detail}, INVALID.server_address_none
// {addr}, else the I/O error of the last attempt.
Result<tls::TcpStream> connect_tcp(std::string_view addr);

// connect_tcp, 120 s time-outs, then tls::probe.
Result<tls::Probe> probe(std::string_view addr);

// What a login reply gave.
struct Login {
  model::User user;
  uint64_t session_id = 0;
  int64_t protocol = 0;
  std::optional<std::pair<std::string, int64_t>> token;
  std::optional<std::string> server_name;
};

// ---- Reply readers ----
// "user", "role", "kind", "session_id"; then the optional "protocol",
// "server_name" (kept when not blank) and "token" with "token_expires_ms".
Result<Login> read_login(const orvdb::val::Val& reply);
// (store id, journal head).
Result<std::pair<std::string, uint64_t>> read_status(const orvdb::val::Val& reply);
// (realm, name) of "realms" in reply order.
Result<std::vector<std::pair<uint64_t, std::string>>> read_realms(const orvdb::val::Val& reply);
// (v, text) of "cells" in reply order.
Result<std::vector<std::pair<uint64_t, std::string>>> read_cells(const orvdb::val::Val& reply);
// "text" when it is a text (the empty one included).
std::optional<std::string> read_text(const orvdb::val::Val& reply);
// "seq".
Result<uint64_t> read_seq(const orvdb::val::Val& reply);
Result<store::RealmCheck> read_realm_check(const orvdb::val::Val& reply);
// (journal head, changed, health); a health that is no integer of at least 0
// reads as 0.
Result<std::tuple<uint64_t, bool, uint64_t>> read_wait(const orvdb::val::Val& reply);
// (journal head, cells written).
Result<std::pair<uint64_t, uint64_t>> read_transfer(const orvdb::val::Val& reply);
// The "entries" with their optional current texts.
Result<std::vector<std::pair<model::JournalEntry, std::optional<std::string>>>> list_of(
    const orvdb::val::Val& reply);
// The entries of "entries" without their texts.
Result<std::vector<model::JournalEntry>> read_journal(const orvdb::val::Val& reply);
// The reply when its "ok" is truthy, else the server's error rebuilt.
Result<orvdb::val::Val> check_reply(orvdb::val::Val reply);
// One element of a users reply: "id", "name", "role", "kind" and
// "max_sessions" required in that order; the flags "headless", "disabled"
// and "restricted" are the truth values of their fields (absent: false).
Result<model::User> parse_user(const orvdb::val::Val& element);
// The elements of "users" in reply order; the first bad one fails the read.
Result<std::vector<model::User>> read_users(const orvdb::val::Val& reply);

class Client {
 public:
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  // Trusts only the CA of `ca_file`, connects, handshakes completely, logs in.
  // The errors of tls::client_config, tls::server_name, connect_tcp; I/O
  // errors of the socket options; TLS_ERROR.connect {addr, detail}; the
  // server's login error; the login reader's errors. Nothing stays open after
  // a failure.
  static Result<Client> connect_with(std::string_view server, const std::filesystem::path& ca_file,
                                     const protocol::Credential& credential, const ConnectOpts& opts);
  // The login over an established stream (the last steps of connect_with).
  static Result<Client> login(std::unique_ptr<protocol::ByteStream> stream, std::string server,
                              const protocol::Credential& credential, const ConnectOpts& opts);

  // connect_with as a command-line client: no instance, no token.
  static Result<Client> connect(std::string_view server, const std::filesystem::path& ca_file, std::string_view user,
                                std::string_view password);

  // One frame out, one frame in. The stream's errors as they are;
  // NOT_CONNECTED.closed when the server closed instead of answering; a
  // reply whose "ok" is not truthy as the server's error.
  Result<orvdb::val::Val> call(protocol::Request request);

  Result<void> logout();
  Result<std::pair<std::string, uint64_t>> status();
  Result<std::vector<std::pair<uint64_t, std::string>>> realms();
  Result<std::vector<std::pair<uint64_t, std::string>>> list(uint64_t realm, uint64_t u, model::Lane lane);
  Result<std::optional<std::string>> get_text(const model::Addr& addr);
  Result<uint64_t> put_text_if(const model::Addr& addr, std::string_view text,
                               const std::optional<store::Expect>& expect);
  Result<store::RealmCheck> realm_check(uint64_t realm, std::string_view name);
  Result<std::tuple<uint64_t, bool, uint64_t>> wait_health(uint64_t since, uint64_t timeout_ms,
                                                            std::optional<uint64_t> health);
  Result<std::pair<uint64_t, uint64_t>> transfer_realm(uint64_t realm, std::string_view name,
                                                       std::string_view transfer, bool create,
                                                       std::vector<protocol::req::TransferCell> cells);
  Result<std::vector<model::JournalEntry>> journal(uint64_t since, uint64_t limit);
  // The journal number of the creation (0 lets the server pick the realm).
  Result<uint64_t> realm_create(uint64_t realm, std::string_view name);
  // ---- Mirror pull ----
  // Steps 1 to 3 of sync_filtered alone: the mirror is one and belongs to
  // this server and its history (a new mirror takes them now).
  Result<void> check_origin(store::Store& mirror);
  // Replays the server's journal into the mirror in pages of kJournalPage,
  // restricted to `realms` when given (other positions arrive as hidden
  // placeholders and only advance the head). A new mirror takes the server's
  // store id and generation first. Returns (head before, head after,
  // positions applied). INVALID.not_mirror (nothing sent);
  // INVALID.mirror_other_server {store, server}; CONFLICT.mirror_generation
  // when the server's generation changed or its journal is shorter than the
  // mirror's. Each page is committed before the next is asked for and
  // reported to `report` as phase "pull": positions applied of those the
  // server's journal had beyond the mirror's head.
  Result<std::tuple<uint64_t, uint64_t, uint64_t>> sync_filtered(store::Store& mirror,
                                                                   const std::optional<std::vector<uint64_t>>& realms,
                                                                   const progress::Report& report = {});
  // Writes the current texts of the realm's cells, as of the mirror's head,
  // into the mirror without journal rows.
  Result<void> backfill(store::Store& mirror, uint64_t realm);

  // One's own password; the server checks the current one.
  Result<void> password(std::string_view old_password, std::string_view new_password);
  Result<std::vector<model::User>> users();
  // The new user's id.
  Result<uint64_t> user_add(std::string_view name, std::string_view password, model::Role role,
                            model::AccountKind kind);

  const model::User& user() const noexcept { return user_; }
  const std::string& server() const noexcept { return server_; }
  uint64_t session_id() const noexcept { return session_id_; }
  int64_t protocol() const noexcept { return protocol_; }
  const std::optional<std::pair<std::string, int64_t>>& token() const noexcept { return token_; }
  const std::optional<std::string>& server_name() const noexcept { return server_name_; }
  // Replaces the cached name (after a rename went through this connection).
  void set_server_name(std::optional<std::string> name) noexcept { server_name_ = std::move(name); }

 private:
  Client(std::unique_ptr<protocol::ByteStream> stream, std::string server);

  std::unique_ptr<protocol::ByteStream> stream_;
  model::User user_;
  std::string server_;
  uint64_t session_id_ = 0;
  int64_t protocol_ = 0;
  std::optional<std::pair<std::string, int64_t>> token_;
  std::optional<std::string> server_name_;
};

}  // namespace orvalin::client
