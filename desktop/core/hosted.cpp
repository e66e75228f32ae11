/*
 * Runs a server inside the desktop process and ties its life to the application state. Starting
 * closes the current session, puts the running server in its slot, opens a hosted session on the
 * same shared store and then sets a watcher on it; stopping takes the server out first, closes the
 * session and waits until the store is let go. Status reads the server slot, while renaming goes
 * through the session slot. The socket helpers at the top work out whether a listen address can be
 * reached from other machines.
 */
#include "desktop/core/hosted.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "core/client/drafts.h"
#include "core/net/tls.h"
#include "core/ops/permissions.h"
#include "core/protocol/request.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/serve/shared.h"
#include "core/store/store.h"
#include "desktop/core/settings.h"
#include "desktop/core/watchers.h"

namespace orvalin::desktop {
namespace {

// A socket address parsed from ip:port or [ip6]:port; nothing for any
// other text.
std::optional<sockaddr_storage> parse_sockaddr(std::string_view text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and 8080.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text, so "80x" is refused, as are an empty port, a sign and
  // 65536. Port 0 passes.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  sockaddr_storage out{};
  // inet_pton wants the IPv6 address without brackets. An address written without them falls
  // through to the IPv4 branch and fails there.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) != 1) return std::nullopt;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return out;
  }
  std::string h(host);
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out);
  // Only numeric addresses pass; a host name such as localhost gives nothing, and listen_reach
  // deals with that case itself.
  if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) != 1) return std::nullopt;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  return out;
}

// The whole 127 block counts for IPv4, hence the shift that leaves only the first byte in host
// order. Any family other than AF_INET is read as IPv6, here and in the helpers below, so callers
// must pass one of the two.
bool is_loopback(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr) >> 24) == 127;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&v6);
}

bool is_unspecified(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == INADDR_ANY;
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
  return IN6_IS_ADDR_UNSPECIFIED(&v6);
}

uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
}

std::string ip_text(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, buf, sizeof buf);
  // The brackets let a caller append ":" and a port without ambiguity.
  return std::string("[") + buf + "]";
}

// The local address the system picks for reaching `to`; connecting a UDP
// socket only chooses the route.
std::optional<sockaddr_storage> outgoing_address(std::string_view to) {
  std::optional<sockaddr_storage> dest = parse_sockaddr(to);
  // The probe works over IPv4 only; any other target gives no address.
  if (!dest || dest->ss_family != AF_INET) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<sockaddr_storage> out;
  // All zero apart from the family: the system chooses both the address and the port.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&*dest), sizeof(sockaddr_in)) == 0) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    // After the connect the socket's own address is the one the route uses. If a step fails the
    // result stays empty, and the socket is closed either way.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) out = local;
  }
  ::close(fd);
  return out;
}

}  // namespace

Reach listen_reach(std::string_view addr, std::string_view probe_to) {
  std::optional<sockaddr_storage> parsed = parse_sockaddr(addr);
  // "localhost:" is 10 characters long and can't be parsed as an address, so it is recognised by
  // its prefix. Any other unparsable text counts as not local, with no known network address.
  if (!parsed) return Reach{addr.size() >= 10 && addr.starts_with("localhost:"), std::nullopt};
  if (is_loopback(*parsed)) return Reach{true, std::nullopt};
  if (!is_unspecified(*parsed)) return Reach{false, ip_text(*parsed) + ":" + std::to_string(port_of(*parsed))};
  Reach out;
  std::optional<sockaddr_storage> local = outgoing_address(probe_to);
  // The address comes from the probe but the port from the listen address, since the probe
  // socket's port means nothing to others. Without a usable route the result is not local and has
  // no network address.
  if (local && !is_loopback(*local) && !is_unspecified(*local))
    out.lan = ip_text(*local) + ":" + std::to_string(port_of(*parsed));
  return out;
}

CmdResult<std::string> server_init(std::string_view dir, std::string_view admin, std::string_view password,
                                   const std::vector<std::string>& names, std::string_view server_name) {
  return cmd(server::init(std::filesystem::path(std::string(dir)), admin, password, names, server_name));
}

CmdResult<SessionInfo> server_start(ShellPort& app, AppState& state, std::string_view dir,
                                    const std::optional<std::string>& listen) {
  {
    // The check has its own block so that the slot is free again before close_session takes
    // others.
    auto g = lock(state.server);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    if (**g) return orvdb::unexpected(key_error("INVALID.server_running"));
  }
  // From here on the old session is gone, so a failed start leaves the program without one.
  if (CmdResult<void> closed = close_session(state); !closed) return orvdb::unexpected(std::move(closed.error()));
  std::optional<std::string_view> at;
  // This views the caller's string, which outlives the call. Without a listen address the choice
  // is left to the server's start.
  if (listen) at = *listen;
  Result<server::Running> started = server::Running::start(std::filesystem::path(std::string(dir)), at);
  if (!started) return orvdb::unexpected(e(std::move(started.error())));
  auto running = std::make_unique<server::Running>(std::move(*started));
  // The shared store and the address are read now because running is moved into the slot below.
  std::shared_ptr<server::Shared> shared = running->shared();
  std::string bound = running->address();
  {
    auto g = lock(state.server);
    if (!g) return orvdb::unexpected(std::move(g.error()));  // the new server stops as it drops
    // The slot was unlocked after the first check, so another start may have filled it meanwhile;
    // the exchange takes that server out, and it goes when the block ends.
    std::unique_ptr<server::Running> earlier = std::exchange(**g, std::move(running));
    (void)earlier;
  }
  // If this fails the server stays in its slot, where server_stop can still reach it, and no
  // watcher is started.
  CmdResult<SessionInfo> described = set_session(state, session::Session::hosted(shared, os_user()), nullptr, bound);
  if (!described) return described;
  start_hosted_watcher(app, std::move(shared));
  return described;
}

CmdResult<void> server_stop(AppState& state) {
  std::unique_ptr<server::Running> running;
  {
    auto g = lock(state.server);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    // Moving the server out empties the slot under its lock, so of two stops only one gets it; the
    // other finds nothing and reports success.
    running = std::move(**g);
  }
  if (!running) return {};
  // A weak pointer lets the loop below see when the last holder is gone without being a holder
  // itself.
  std::weak_ptr<server::Shared> served = running->shared();
  // Stopped on every path once taken out: also when closing fails. The
  // close ends the session's watcher, whose long-poll holds the store.
  CmdResult<void> closed = close_session(state);
  std::move(*running).stop();
  // The woken watcher lets go of the served store a moment later; the
  // folder must be free when the stop returns, for a start right after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every millisecond for at most 30 seconds. Running out of time is not reported; the
  // result is that of closing the session.
  while (!served.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return closed;
}

Json ServerStatus::to_json() const {
  // A missing text becomes JSON null, so every key is present whether or not a server runs.
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
  Json::Array rows;
  for (const UserRow& u : users) rows.push_back(u.to_json());
  return Json::object({{"running", Json(running)},
                       {"dir", opt(dir)},
                       {"addr", opt(addr)},
                       {"fingerprint", opt(fingerprint)},
                       {"ca_file", opt(ca_file)},
                       {"journal_head", journal_head ? Json(*journal_head) : Json()},
                       {"users", Json::array(std::move(rows))},
                       {"server_name", opt(server_name)},
                       {"local_only", Json(local_only)},
                       {"lan", opt(lan)},
                       {"remote_admin", Json(remote_admin)}});
}

CmdResult<ServerStatus> server_status(AppState& state) {
  // Held to the end, so server_stop can't take the server out while it is being read.
  auto g = lock(state.server);
  if (!g) return orvdb::unexpected(std::move(g.error()));
  ServerStatus out;
  const std::unique_ptr<server::Running>& running = **g;
  if (!running) return out;
  {
    // The block gives the store's lock back before the users request runs on the same shared
    // store.
    Result<server::Access<store::Store>> served = running->shared()->lock();
    if (!served) return orvdb::unexpected(e(std::move(served.error())));
    out.journal_head = (*served)->journal_head();
    Result<std::optional<std::string>> name = (*served)->server_name();
    if (!name) return orvdb::unexpected(e(std::move(name.error())));
    out.server_name = std::move(*name);
    Result<store::Settings> settings = (*served)->settings();
    if (!settings) return orvdb::unexpected(e(std::move(settings.error())));
    out.remote_admin = settings->remote_admin;
  }
  Result<orvdb::val::Val> users = running->shared()->execute(ops::Ctx::local(os_user()), protocol::req::Users{});
  if (!users) return orvdb::unexpected(e(std::move(users.error())));
  out.users = user_rows(*users);
  Reach reach = listen_reach(running->address());
  out.running = true;
  out.dir = running->directory().string();
  out.addr = running->address();
  out.fingerprint = running->fingerprint();
  // The path is only put together here; whether the file exists is not checked.
  out.ca_file = (tls::tls_dir(running->directory()) / "ca.crt").string();
  out.local_only = reach.local_only;
  out.lan = std::move(reach.lan);
  return out;
}

CmdResult<std::string> server_rename(AppState& state, std::string_view name) {
  // Going through the session means the request reaches whatever that session works on, which need
  // not be the server hosted here.
  auto g = lock(state.session);
  if (!g) return orvdb::unexpected(std::move(g.error()));
  if (!**g) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  Result<orvdb::val::Val> reply = (**g)->execute(protocol::req::ServerRename{std::string(name)});
  if (!reply) return orvdb::unexpected(e(std::move(reply.error())));
  const orvdb::val::Val* got = reply->get("server_name");
  // A reply without a text under this key counts as success with an empty name.
  if (got == nullptr || !got->is_str()) return std::string();
  return std::string(*got->if_str());
}

}  // namespace orvalin::desktop
