/*
 * Answers one request line at a time for a single server directory. handle() passes the line to
 * answer(), which deals with the server's own operations by name and hands other names to
 * run_store_op(). The methods share running_: server_start fills it, stop() empties it, and its
 * presence decides whether a store operation goes through the live server or through a session
 * opened for that one request. The directory must have been initialised before a start or a store
 * operation can succeed.
 */
#include "core/headless/server_engine.h"

#include <array>
#include <vector>

#include "core/headless/lines.h"
#include "core/protocol/catalog.h"
#include "core/protocol/frame.h"
#include "core/protocol/request.h"
#include "core/serve/session.h"
#include "core/net/tls.h"
#include "engine/value/utf8.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::Val;

namespace {

std::string path_shown(const std::filesystem::path& p) { return orvdb::utf8::lossy(p.native()); }

// "names": a list gives its texts, a text its comma pieces (empty ones
// kept: the server drops blanks), any other value one empty name.
std::vector<std::string> names_of(const Val& request) {
  std::vector<std::string> names;
  const Val* v = request.get("names");
  if (v == nullptr) return names;
  if (const auto* list = v->if_list()) {
    for (const Val& item : *list)
      if (const std::string* s = item.if_str()) names.push_back(*s);
    return names;
  }
  const std::string* text = v->if_str();
  const std::string_view t = text != nullptr ? std::string_view(*text) : std::string_view();
  size_t start = 0;
  // Each pass takes the text up to the next comma, the last one takes the rest. For "a,b" the
  // comma at 1 gives "a" and moves start to 2; no comma is left there, so "b" ends the loop.
  for (;;) {
    const size_t comma = t.find(',', start);
    names.emplace_back(t.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

}  // namespace

std::optional<std::pair<std::string, bool>> ServerEngine::handle(std::string_view line) {
  return answer_line(line, [this](const std::string& op, const Val& request) { return answer(op, request); });
}

Result<Val> ServerEngine::answer(const std::string& op, const Val& request) {
  if (op == "quit" || op == "server_stop") {
    stop();
    return protocol::ok();
  }
  if (op == "catalog") {
    constexpr std::array<ops::Place, 2> places{ops::Place::server, ops::Place::server_local};
    return line_catalog(ops::catalog_val(places));
  }
  if (op == "server_init") return init(request);
  if (op == "server_start") {
    if (running_) return fail(Error::msg("INVALID.server_running"));
    std::optional<std::string> listen = protocol::opt_str(request, "listen");
    std::optional<std::string_view> at;
    if (listen) at = *listen;
    ORV_ASSIGN(server::Running r, server::Running::start(dir_, at));
    // The reply reads r, so it is built before r is moved into running_. A failed start has
    // already returned above and leaves running_ empty.
    Val reply = protocol::ok({{"listen", Val(r.address())}, {"fingerprint", Val(r.fingerprint())}});
    running_.emplace(std::move(r));
    return reply;
  }
  if (op == "server_status") {
    if (running_) return status(*running_);
    return protocol::ok({{"running", Val(false)}, {"dir", Val(path_shown(dir_))}});
  }
  return run_store_op(request);
}

Result<Val> ServerEngine::init(const Val& request) {
  const std::vector<std::string> names = names_of(request);
  // server_name is checked first, then admin, then password, and the first bad one decides the
  // error. All of this comes before server::init, so a request with a missing field leaves no
  // directory behind.
  std::optional<std::string> title = protocol::opt_str(request, "server_name");
  if (!title) return fail(Error::msg("BAD_REQUEST.field_missing", {{"field", "server_name"}}));
  ORV_ASSIGN(std::string admin, protocol::get_str(request, "admin"));
  ORV_ASSIGN(std::string password, protocol::get_str(request, "password"));
  ORV_ASSIGN(std::string fingerprint, server::init(dir_, admin, password, names, *title));
  return protocol::ok(
      {{"fingerprint", Val(std::move(fingerprint))}, {"ca", Val(path_shown(tls::tls_dir(dir_) / "ca.crt"))}});
}

Result<Val> ServerEngine::run_store_op(const Val& request) {
  ORV_ASSIGN(protocol::Request req, protocol::Request::from_val(request));
  // A running server holds the store, so opening it again would fail; the session uses the
  // server's shared state instead.
  if (running_) {
    session::Session s = session::Session::hosted(running_->shared(), std::string(kServerUser));
    return s.execute(std::move(req));
  }
  ORV_ASSIGN(session::Session s, session::Session::open_local(dir_, std::string(kServerUser)));
  Result<Val> result = s.execute(std::move(req));
  // Closed before the reply is returned, so the next request can open the store again. If closing
  // fails, that error replaces the result.
  ORV_TRY(std::move(s).close());
  return result;
}

Result<Val> ServerEngine::status(server::Running& running) {
  std::string store_id;
  uint64_t head = 0;
  std::optional<std::string> name;
  {
    // The lock lasts until the end of this block. The values are copied out so that
    // live_sessions() is called without it.
    ORV_ASSIGN(auto store, running.shared()->lock());
    store_id = store->store_id();
    head = store->journal_head();
    ORV_ASSIGN(name, store->server_name());
  }
  ORV_ASSIGN(auto sessions, running.shared()->live_sessions());
  return protocol::ok({{"running", Val(true)},
                       {"dir", Val(path_shown(running.directory()))},
                       {"listen", Val(running.address())},
                       {"fingerprint", Val(running.fingerprint())},
                       {"server_name", name ? Val(*name) : Val()},
                       {"store_id", Val(store_id)},
                       {"journal_head", Val(static_cast<unsigned long long>(head))},
                       {"sessions", Val(static_cast<unsigned long long>(sessions.size()))}});
}

void ServerEngine::stop() {
  // Forget the server before stopping it.
  std::optional<server::Running> r = std::move(running_);
  // A moved-from optional still counts as holding a value, so without the reset running() would
  // stay true.
  running_.reset();
  if (r) std::move(*r).stop();
}

}  // namespace orvalin::headless
