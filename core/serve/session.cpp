/*
 * Runs reads, writes and whole requests against one of three back ends held in `back_`: a store
 * the session owns, the shared state of a server in the same process, or a client connection. The
 * typed calls first ask remote() for a connection and otherwise go through with_store, which takes
 * the server's lock where there is one and wakes waiters after a successful write. Requests in
 * message form go through execute, which picks the back end itself and also carries the template
 * calls. close consumes the session, so it has to be the last call.
 */
#include "core/serve/session.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/protocol/auth.h"
#include "core/protocol/frame.h"
#include "core/ops/dispatch.h"
#include "core/ops/permissions.h"
#include "core/store/index.h"

namespace orvalin::session {

using orvdb::val::Val;

// Copies the line into its own string, so the result does not depend on the lifetime of `text`.
std::string first_line(std::string_view text) { return std::string(index::first_line(text)); }

// Only a store with the local role has its limiter seeded; any other role, such as a mirror, is
// handed over as opened.
Result<Session> Session::open_local(const std::filesystem::path& dir, std::string user) {
  ORV_ASSIGN(store::Store s, store::Store::open(dir));
  if (s.role() == store::StoreRole::local) {
    auto seeded = s.limiter_seed_on_start();
    if (!seeded) return fail(std::move(seeded.error()));  // the store is dropped with `s`
  }
  return Session(Local{std::move(s)}, std::move(user));
}

// Unlike open_local, this seeds no limiter, whatever the store's role.
Result<Session> Session::open_local_readonly(const std::filesystem::path& dir, std::string user) {
  ORV_ASSIGN(store::Store s, store::Store::open_readonly(dir));
  return Session(Local{std::move(s)}, std::move(user));
}

// Takes over a store that is already open. No limiter is seeded here, so a caller who needs that
// does it beforehand.
Session Session::local(store::Store store, std::string user) {
  return Session(Local{std::move(store)}, std::move(user));
}

// The session becomes a co-owner of the shared state and keeps it alive until close or
// destruction. `shared` must not be null: the calls dereference it unchecked.
Session Session::hosted(std::shared_ptr<server::Shared> shared, std::string user) {
  return Session(Hosted{std::move(shared)}, std::move(user));
}

Session Session::remote(client::Client client, std::string user) {
  return Session(Remote{std::move(client)}, std::move(user));
}

// Null means the session is not remote, which is how the other methods choose their branch. The
// pointer leads into `back_`, so it must not be kept past a move or close of the session.
client::Client* Session::remote() noexcept {
  auto* r = std::get_if<Remote>(&back_);
  return r != nullptr ? &r->client : nullptr;
}

// Runs `f` on the store of a local or hosted session. Callers must have dealt with a remote
// session first, since std::get throws for it. `f` has to return a Result, because a failed lock
// is reported through the same type and `out` is tested for success.
template <class F>
auto Session::with_store(bool write, F&& f) -> std::invoke_result_t<F, store::Store&> {
  if (auto* local = std::get_if<Local>(&back_)) return f(local->store);
  server::Shared& shared = *std::get<Hosted>(back_).shared;
  using R = std::invoke_result_t<F, store::Store&>;
  // The lock lives only inside this lambda, so it is released before wake_all below and woken
  // waiters do not run into it. If taking it fails, the error becomes `out` and `f` never runs.
  R out = [&]() -> R {
    ORV_ASSIGN(auto s, shared.lock());
    return f(*s);
  }();
  // A failed write wakes nobody, and reads pass false. An owned store has returned above, as it
  // has no server waiters to tell.
  if (write && out) shared.wake_all();
  return out;
}

// An owned store is "mirror" for the mirror role and "single" for any other. Once Local and Remote
// are ruled out, only Hosted is left.
std::string_view Session::mode_name() const {
  if (const auto* local = std::get_if<Local>(&back_)) {
    return local->store.role() == store::StoreRole::mirror ? "mirror" : "single";
  }
  return std::holds_alternative<Remote>(back_) ? "client" : "server";
}

// Only closing an owned store can report an error; the other two branches just let go of what they
// hold.
Result<void> Session::close() && {
  if (auto* local = std::get_if<Local>(&back_)) return std::move(local->store).close();
  if (auto* r = std::get_if<Remote>(&back_)) {
    // Dropping the connection sends the close notification.
    client::Client dropped = std::move(r->client);
    return {};
  }
  // Gives up this session's reference only; the shared state lives on while others hold it.
  std::get<Hosted>(back_).shared.reset();
  return {};
}

namespace {

// The long-poll and the session list are answered by the hosted session
// itself; neither passes the maintenance gate.
Result<Val> hosted_wait(server::Shared& shared, const protocol::req::Wait& w) {
  // Any time-out above the wait cut is cut anyway; the cap keeps the
  // conversion in range.
  const auto timeout = std::chrono::milliseconds(std::min<uint64_t>(w.timeout_ms, uint64_t{1} << 40));
  // With timeout_ms at the uint64_t maximum, the cap gives 2^40 ms, nearly 35 years, which fits
  // the signed count of milliseconds.
  ORV_ASSIGN(auto got, shared.wait_health(w.since, timeout, w.health));
  // Read after the wait has returned, so the reply carries the generation as it stands then, not
  // the `w.health` the caller sent.
  const uint64_t gen = shared.health().generation();
  return protocol::ok({{"changed", Val(got.first)}, {"journal_head", Val(got.second)}, {"health", Val(gen)}});
}

}  // namespace

Result<Val> Session::execute(protocol::Request request) {
  if (client::Client* c = remote()) {
    // Noted before the call, because the request is moved away in the next statement.
    const bool rename = request.get_if<protocol::req::ServerRename>() != nullptr;
    ORV_ASSIGN(Val reply, c->call(std::move(request)));
    // Keeps the name held by the client in step with a rename that succeeded; a failed call has
    // already returned and leaves it alone. A reply whose server_name is missing or not a string
    // clears it.
    if (rename) {
      const Val* name = reply.get("server_name");
      c->set_server_name(name != nullptr && name->is_str() ? std::optional<std::string>(*name->if_str())
                                                           : std::nullopt);
    }
    return reply;
  }
  if (auto* hosted = std::get_if<Hosted>(&back_)) {
    server::Shared& shared = *hosted->shared;
    if (const auto* w = request.get_if<protocol::req::Wait>()) return hosted_wait(shared, *w);
    if (request.get_if<protocol::req::Sessions>() != nullptr) {
      ORV_ASSIGN(orvdb::val::List list, server::sessions_val(shared));
      return protocol::ok({{"sessions", Val(std::move(list))}});
    }
    // login and logout go this way too; the dispatch refuses them.
    return shared.execute(ops::Ctx::local(user_), std::move(request));
  }
  // login, logout, wait and sessions carry no password to hash; the
  // dispatch refuses them before it touches the store.
  // The old password is not asked for here: whoever opens the store on this
  // computer already holds it.
  std::optional<std::string> hash;
  // Hashing comes before the request is moved into the operation. For any other request `hash`
  // stays empty.
  if (const auto* p = request.get_if<protocol::req::Password>()) {
    ORV_ASSIGN(hash, auth::hash_password(p->new_));
  } else if (const auto* a = request.get_if<protocol::req::UserAdd>()) {
    ORV_ASSIGN(hash, auth::hash_password(a->password));
  }
  // Remote and hosted sessions have returned by now, so the variant must hold Local.
  store::Store& store = std::get<Local>(back_).store;
  // Has to be read while `request` is still whole; the next statement moves it.
  const std::optional<export_::PandocSpec> convert_with = server::conversion_asked(request);
  ORV_ASSIGN(ops::Outcome out, ops::execute_on_store(store, ops::Ctx::local(user_), std::move(request),
                                                     std::move(hash)));
  // Without a conversion the reply goes out unchanged. Otherwise the conversion starts from the
  // reply of an operation that has already succeeded, so an error from here on does not mean the
  // operation failed.
  if (!convert_with) return std::move(out.reply);
  ORV_ASSIGN(server::ConvertSetup setup, server::convert_setup(store, *convert_with));
  return server::convert_run_reply(out.reply, *convert_with, setup, "NOT_AVAILABLE.pandoc_local");
}

// An empty optional means the session has no store of its own (hosted or remote) and is not a
// failure. Callers test the optional first, then the Result inside it.
std::optional<Result<std::pair<std::string, std::vector<model::Addr>>>> Session::snapshot_refs(uint64_t u,
                                                                                               uint64_t v) {
  auto* local = std::get_if<Local>(&back_);
  if (local == nullptr) return std::nullopt;
  Result<store::SnapState> state = ops::snapshot_get(local->store, ops::Ctx::local(user_), u, v);
  if (!state) return Result<std::pair<std::string, std::vector<model::Addr>>>(fail(std::move(state.error())));
  return Result<std::pair<std::string, std::vector<model::Addr>>>(
      std::pair{std::move(state->name), std::move(state->refs)});
}

Result<std::optional<std::string>> Session::get_text(const model::Addr& addr) {
  if (client::Client* c = remote()) return c->get_text(addr);
  return with_store(false, [&](store::Store& s) { return s.get_text(addr); });
}

// The outer Result fails for the call as a whole, for example when the server's lock cannot be
// taken; the inner ones belong to the single addresses.
Result<std::vector<Result<std::optional<std::string>>>> Session::get_texts(std::span<const model::Addr> addrs) {
  // A client has no store here: one read each, through the server.
  if (remote() != nullptr) return docs::Front::get_texts(addrs);
  return with_store(false, [&](store::Store& s) -> Result<std::vector<Result<std::optional<std::string>>>> {
    return s.get_texts(addrs);
  });
}

// On a hosted session `visit` runs under the server's lock: a slow visitor holds up others, and
// calling back into this session would ask for the same lock again.
Result<void> Session::visit_texts(std::span<const model::Addr> addrs, const TextVisit& visit) {
  if (remote() != nullptr) return docs::Front::visit_texts(addrs, visit);
  return with_store(false, [&](store::Store& s) { return s.visit_texts(addrs, visit); });
}

// Over a connection only the address, text and expectation are passed; `user_` goes along only
// when the store is reached directly.
Result<uint64_t> Session::put_text_if(const model::Addr& addr, std::string_view text,
                                      const std::optional<store::Expect>& expect) {
  if (client::Client* c = remote()) return c->put_text_if(addr, text, expect);
  return with_store(true, [&](store::Store& s) { return s.put_text_if(addr, text, user_, expect); });
}

Result<uint64_t> Session::delete_if(const model::Addr& addr, const std::optional<store::Expect>& expect) {
  if (client::Client* c = remote()) {
    ORV_ASSIGN(Val reply, c->call(protocol::req::Delete{addr, expect}));
    return client::read_seq(reply);
  }
  return with_store(true, [&](store::Store& s) { return s.delete_if(addr, user_, expect); });
}

// Shares the path of put_text_if with no expectation set, so a hosted write wakes waiters here
// too.
Result<uint64_t> Session::put_text(const model::Addr& addr, std::string_view text) {
  return put_text_if(addr, text, std::nullopt);
}

Result<uint64_t> Session::delete_(const model::Addr& addr) { return delete_if(addr, std::nullopt); }

Result<uint64_t> Session::realm_create(uint64_t number, std::string_view name) {
  if (client::Client* c = remote()) {
    // The server decides who owns the realm.
    ORV_ASSIGN(Val reply, c->call(protocol::req::RealmCreate{number, std::string(name), ""}));
    return client::read_seq(reply);
  }
  return with_store(true, [&](store::Store& s) -> Result<uint64_t> {
    // Only the second half of the pair is returned, to match the single number the remote branch
    // reads from its reply.
    ORV_ASSIGN(auto created, s.create_realm_owned(number, name, "", user_, std::nullopt));
    return created.second;
  });
}

Result<std::vector<std::pair<uint64_t, std::string>>> Session::list(uint64_t realm, uint64_t u, model::Lane lane) {
  if (client::Client* c = remote()) return c->list(realm, u, lane);
  return with_store(false, [&](store::Store& s) { return s.list(realm, u, lane); });
}

// Joins the two lanes by `v`. With S as the stride, NL holding S and 2S and NR holding 2S and 3S
// give three rows, of which only 2S has both texts. The lanes are read by two separate calls, so
// on a shared store a write can fall between them.
Result<std::vector<Anchor>> Session::anchors(uint64_t realm, uint64_t u) {
  ORV_ASSIGN(auto nl, list(realm, u, model::Lane::NL));
  ORV_ASSIGN(auto nr, list(realm, u, model::Lane::NR));
  std::map<uint64_t, Anchor> rows;
  for (const auto& [v, text] : nl) {
    // Cells below the stride are not anchors; the stride itself is the first value kept.
    if (v < store::kAnchorStride) continue;
    Anchor& a = rows[v];
    a.v = v;
    a.nl = first_line(text);
  }
  for (const auto& [v, text] : nr) {
    if (v < store::kAnchorStride) continue;
    // Finds the row the NL pass made, or creates one whose `nl` keeps its default.
    Anchor& a = rows[v];
    a.v = v;
    a.nr = first_line(text);
  }
  std::vector<Anchor> out;
  out.reserve(rows.size());
  // The map is ordered by key, so the anchors come out in ascending `v`.
  for (auto& [v, a] : rows) out.push_back(std::move(a));
  return out;
}

Result<std::vector<std::pair<uint64_t, std::string>>> Session::realms() {
  if (client::Client* c = remote()) return c->realms();
  return with_store(false, [](store::Store& s) { return s.realms(); });
}

Result<store::RealmCheck> Session::realm_check(uint64_t number, std::string_view name) {
  if (client::Client* c = remote()) return c->realm_check(number, name);
  // The spelled-out return type makes the lambda yield a Result, which with_store needs to pass on
  // a lock error.
  return with_store(false, [&](store::Store& s) -> Result<store::RealmCheck> { return s.realm_check(number, name); });
}

Result<std::vector<model::JournalEntry>> Session::journal(uint64_t since, uint64_t limit) {
  if (client::Client* c = remote()) return c->journal(since, limit);
  return with_store(false, [&](store::Store& s) { return s.journal_since(since, limit); });
}

// Over a connection the entries are fetched in full before the first visit, so `limit` also bounds
// the memory used. The first visit that fails ends the loop and its error is returned.
Result<void> Session::journal_each(uint64_t since, uint64_t limit,
                                   const std::function<Result<void>(const model::JournalEntry&)>& visit) {
  if (client::Client* c = remote()) {
    ORV_ASSIGN(std::vector<model::JournalEntry> entries, c->journal(since, limit));
    for (const model::JournalEntry& e : entries) ORV_TRY(visit(e));
    return {};
  }
  return with_store(false, [&](store::Store& s) { return s.journal_each(since, limit, visit); });
}

Result<std::pair<std::string, uint64_t>> Session::status() {
  if (client::Client* c = remote()) return c->status();
  // Both values are read in one with_store call, so on a hosted session they come from under the
  // same lock.
  return with_store(false, [](store::Store& s) -> Result<std::pair<std::string, uint64_t>> {
    return std::pair{s.store_id(), s.journal_head()};
  });
}

Result<std::optional<std::string>> Session::server_name() {
  if (client::Client* c = remote()) return c->server_name();
  return with_store(false, [](store::Store& s) { return s.server_name(); });
}

Result<std::pair<uint64_t, uint64_t>> Session::import_cells(uint64_t realm, uint64_t u,
                                                            const std::vector<store::ImportCell>& cells) {
  // Refused before any cell is looked at; with_store below has no branch for a remote session.
  if (remote() != nullptr) return fail(error::Error::msg("BAD_REQUEST.import_client"));
  return with_store(true, [&](store::Store& s) { return s.import_cells(realm, u, cells, user_); });
}

Result<std::pair<uint64_t, uint64_t>> Session::import_cells(uint64_t realm, uint64_t u,
                                                            std::span<const store::ImportCellView> cells) {
  if (remote() != nullptr) return fail(error::Error::msg("BAD_REQUEST.import_client"));
  return with_store(true, [&](store::Store& s) { return s.import_cells(realm, u, cells, user_); });
}

Result<std::pair<uint64_t, uint64_t>> Session::transfer_realm(uint64_t realm, std::string_view name,
                                                              std::string_view transfer_id, bool create,
                                                              const std::vector<store::TransferCell>& cells) {
  if (client::Client* c = remote()) {
    // The protocol has its own cell type, so the cells are carried over field by field in their
    // given order.
    std::vector<protocol::req::TransferCell> sent;
    sent.reserve(cells.size());
    for (const store::TransferCell& cell : cells) sent.push_back({cell.u, cell.v, cell.lane, cell.text});
    return c->transfer_realm(realm, name, transfer_id, create, std::move(sent));
  }
  // The local user is nobody's account: the realm gets no owner.
  return with_store(true, [&](store::Store& s) {
    return s.transfer_realm_owned(realm, name, transfer_id, create, cells, user_, std::nullopt);
  });
}

// Goes through execute and so works on all three back ends. A reply without a list gives an empty
// vector, while one entry that cannot be read fails the whole call.
Result<std::vector<ladestation::Template>> Session::templates() {
  ORV_ASSIGN(Val reply, execute(protocol::req::Templates{}));
  std::vector<ladestation::Template> out;
  const Val* list = reply.get("templates");
  if (list == nullptr || list->if_list() == nullptr) return out;
  for (const Val& e : *list->if_list()) {
    ORV_ASSIGN(ladestation::Template t, ladestation::Template::from_val(e));
    out.push_back(std::move(t));
  }
  return out;
}

Result<int64_t> Session::template_save(ladestation::Template tpl) {
  ORV_ASSIGN(Val reply, execute(protocol::req::TemplateSave{std::move(tpl)}));
  const Val* v = reply.get("v");
  // A reply with no "v", or one that is not an integer, gives 0 rather than an error.
  return v != nullptr ? v->as_i64().value_or(0) : 0;
}

Result<bool> Session::template_delete(std::string name) {
  ORV_ASSIGN(Val reply, execute(protocol::req::TemplateDelete{std::move(name)}));
  const Val* d = reply.get("deleted");
  // Anything but a boolean true, including a missing field, counts as not deleted; a failed
  // request has already returned its error.
  return d != nullptr && d->if_bool() != nullptr && *d->if_bool();
}

}  // namespace orvalin::session
