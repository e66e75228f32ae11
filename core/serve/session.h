// Room core/serve: the serving side: sessions (local, hosted, remote), the
// server and its shared state, watch, the transfers that stand on operations.
// May use: everything below it, core/ops and core/net.
//
// The one object through which the programs work on a database: it names an
// operation once and runs it where the database is: a store opened on this
// computer (`Local`) or the store of a server running in this process
// (`Hosted`, through the server's shared state and its lock), or a server
// reached over the network (`Remote`, one logged-in client connection). The
// session adds no permission logic of its own: locally the operation
// dispatch decides as the session's user, remotely the server decides.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <type_traits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/docs/front.h"
#include "core/net/client.h"
#include "core/protocol/request.h"
#include "core/serve/shared.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::session {

// One version of one anchor: the first lines of its NL and NR texts.
struct Anchor {
  uint64_t v = 0;
  std::optional<std::string> nl;
  std::optional<std::string> nr;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// The first non-blank line, trimmed and cut to 120 characters.
std::string first_line(std::string_view text);

class Session final : public docs::Front {
 public:
  // A store opened on this computer, owned by the session.
  struct Local {
    store::Store store;
  };
  // The store of a server in this process, shared with its connections.
  struct Hosted {
    std::shared_ptr<server::Shared> shared;
  };
  // A server reached over the network; the session owns the connection and
  // sends nothing of its user name (the server knows the login).
  struct Remote {
    client::Client client;
  };
  using Backend = std::variant<Local, Hosted, Remote>;

  Session(Session&&) noexcept = default;
  Session& operator=(Session&&) noexcept = default;

  // Opens the store; a local (not server, not mirror) store gets the
  // built-in limiter texts it lacks.
  static Result<Session> open_local(const std::filesystem::path& dir, std::string user);
  // Opens the store only for reading (store::Store::open_readonly): no
  // writer lock, nothing seeded, every write refused.
  static Result<Session> open_local_readonly(const std::filesystem::path& dir, std::string user);
  // A session over a store opened already; close() closes it, and the
  // owner may take it back through backend().
  static Session local(store::Store store, std::string user);
  // A session on a running server's store for `user`.
  static Session hosted(std::shared_ptr<server::Shared> shared, std::string user);
  // A session over a logged-in connection, for `user`.
  static Session remote(client::Client client, std::string user);
  // Local: closes the store. Hosted: drops the reference. Remote: drops the
  // connection.
  Result<void> close() &&;

  // Any operation of the protocol; the reply object ("ok": true, fields).
  Result<orvdb::val::Val> execute(protocol::Request request) override;
  // "mirror" over a mirror store, "server" on a hosted one, "client" on a
  // remote one, else "single".
  std::string_view mode_name() const override;

  Result<std::optional<std::string>> get_text(const model::Addr& addr) override;
  Result<std::vector<Result<std::optional<std::string>>>> get_texts(std::span<const model::Addr> addrs) override;
  Result<void> visit_texts(std::span<const model::Addr> addrs, const TextVisit& visit) override;
  Result<uint64_t> put_text_if(const model::Addr& addr, std::string_view text,
                               const std::optional<store::Expect>& expect);
  Result<uint64_t> delete_if(const model::Addr& addr, const std::optional<store::Expect>& expect);
  // The unconditional forms: whatever the cell holds is replaced / deleted.
  Result<uint64_t> put_text(const model::Addr& addr, std::string_view text);
  Result<uint64_t> delete_(const model::Addr& addr);
  // A realm with the short name and no long name, journaled under the
  // session's user and owned by no account; number 0 takes the first free
  // number. Returns the journal number (not the realm number).
  Result<uint64_t> realm_create(uint64_t number, std::string_view name);
  Result<std::vector<std::pair<uint64_t, std::string>>> list(uint64_t realm, uint64_t u, model::Lane lane);
  // The anchor versions of a u-Bahn in ascending v (heads fall away).
  Result<std::vector<Anchor>> anchors(uint64_t realm, uint64_t u);
  Result<std::vector<std::pair<uint64_t, std::string>>> realms() override;
  // Local: the dispatch's check and read, no reply in between.
  std::optional<Result<std::pair<std::string, std::vector<model::Addr>>>> snapshot_refs(uint64_t u,
                                                                                        uint64_t v) override;
  Result<store::RealmCheck> realm_check(uint64_t number, std::string_view name);
  Result<std::vector<model::JournalEntry>> journal(uint64_t since, uint64_t limit);
  // The same entries one at a time (store::Store::journal_each).
  Result<void> journal_each(uint64_t since, uint64_t limit,
                            const std::function<Result<void>(const model::JournalEntry&)>& visit);
  // (store id, journal head).
  Result<std::pair<std::string, uint64_t>> status();
  // Remote: the name cached in the connection (from the login, replaced by a
  // successful server_rename through `execute`); never fails.
  Result<std::optional<std::string>> server_name();
  // Fills an empty u-Bahn with prepared cells (v, lane, text) under the
  // session's user: (first journal number, journal head). Remote:
  // BAD_REQUEST.import_client (a client imports through its change store).
  Result<std::pair<uint64_t, uint64_t>> import_cells(uint64_t realm, uint64_t u,
                                                     const std::vector<store::ImportCell>& cells);
  Result<std::pair<uint64_t, uint64_t>> import_cells(uint64_t realm, uint64_t u,
                                                     std::span<const store::ImportCellView> cells);
  // Hands over a realm made offline under its transfer identifier; `create`
  // starts the transfer, false continues it. (journal head, cells written).
  Result<std::pair<uint64_t, uint64_t>> transfer_realm(uint64_t realm, std::string_view name,
                                                       std::string_view transfer_id, bool create,
                                                       const std::vector<store::TransferCell>& cells);
  Result<std::vector<ladestation::Template>> templates();
  Result<int64_t> template_save(ladestation::Template tpl);
  Result<bool> template_delete(std::string name);

  const std::string& user() const noexcept { return user_; }
  Backend& backend() noexcept { return back_; }

 private:
  Session(Backend back, std::string user) : back_(std::move(back)), user_(std::move(user)) {}
  // The connection of a remote session, else null.
  client::Client* remote() noexcept;
  // Runs `f` on the store (not for remote sessions): a hosted one under the
  // server lock; a hosted write that succeeded wakes the long-polls after the
  // lock is released.
  template <class F>
  auto with_store(bool write, F&& f) -> std::invoke_result_t<F, store::Store&>;

  Backend back_;
  std::string user_;
};

}  // namespace orvalin::session
