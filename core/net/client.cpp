/*
 * Speaks the client side of a request and reply protocol: it connects over TCP and TLS, logs in,
 * sends typed requests, and fills a local mirror store from the server's journal. Requests go
 * through Client::call, which writes one message, reads one reply and turns a refusal into an
 * error; the read functions then pick the fields out of the accepted reply. The calls share one
 * stream, so one has to finish before the next begins. For a pull, the mirror's own journal head
 * is the cursor that says where to go on.
 */
#include "core/net/client.h"

#include "core/net/address.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/store/error.h"

namespace orvalin::client {
namespace {

using error::Error;
using orvdb::val::Val;

// Shared by the list readers: a list that is absent or of another type is an error, while an empty
// list is a normal, empty result.
Error list_missing(std::string_view field) {
  return Error::msg("BAD_REQUEST.field_missing", {{"field", std::string(field)}});
}

// nullptr both for a missing field and for one that is not a list. The pointer borrows from the
// reply, which must outlive its use.
const orvdb::val::List* list_field(const Val& reply, std::string_view field) {
  const Val* v = reply.get(field);
  return v != nullptr ? v->if_list() : nullptr;
}

// An absent key reads as false, so a flag the server leaves out counts as a no.
bool truthy(const Val& reply, std::string_view key) {
  const Val* v = reply.get(key);
  return v != nullptr && v->is_truthy();
}

// An integer field, else 0.
int64_t int_or_zero(const Val& reply, std::string_view key) {
  const Val* v = reply.get(key);
  const int64_t* i = v != nullptr ? v->if_int() : nullptr;
  return i != nullptr ? *i : 0;
}

// True for the empty string as well. read_login uses this to treat a server name of nothing but
// white space as no name.
bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// One connect with a time-out; the socket is blocking again afterwards.
Result<tls::TcpStream> connect_one(const addrinfo* ai, uint32_t timeout_ms) {
  // Non-blocking from the start, so that connect returns at once and poll sets the limit on the
  // wait instead of the system's own, often much longer, connect time-out.
  tls::TcpStream s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
  if (!s.valid()) return fail(Error::io_errno(errno));
  if (::connect(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0) {
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for below; a second connect call on the socket would fail.
    if (errno != EINPROGRESS && errno != EINTR) return fail(Error::io_errno(errno));
    pollfd p{s.fd(), POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout_ms));
    while (r < 0 && errno == EINTR);
    if (r < 0) return fail(Error::io_errno(errno));
    if (r == 0) return fail(Error::io_errno(ETIMEDOUT));
    // Writable only means that the attempt has ended. Its outcome is in SO_ERROR; without this
    // check a refused connection would be returned as a good one.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(Error::io_errno(errno));
    if (err != 0) return fail(Error::io_errno(err));
  }
  // Clears the one flag and puts the others back as they were read.
  const int flags = ::fcntl(s.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(s.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(Error::io_errno(errno));
  return s;
}

}  // namespace

// Resolves the host and tries its addresses in the resolver's order until one connects. Only the
// last failure is kept, so the error tells of the address tried last.
Result<tls::TcpStream> connect_tcp(std::string_view addr) {
  ORV_ASSIGN(tls::HostPort hp, tls::server_address(addr));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is already known to be digits, so no service name has to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno, which has to be read before another call changes
    // it; the other codes have their own texts.
    std::string detail = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return fail(Error::msg("INVALID.server_address", {{"addr", std::string(addr)}, {"detail", std::move(detail)}}));
  }
  // Frees the list on every return below, while the loop walks it through the plain pointer.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  if (list == nullptr) return fail(Error::msg("INVALID.server_address_none", {{"addr", std::string(addr)}}));
  // Set by each failed attempt. The list has at least one entry at this point, so after the loop
  // it holds an error and may be dereferenced.
  std::optional<Error> last;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Each address gets the full time-out: a host with three addresses that do not answer takes up
    // to three times kConnectTimeoutMs.
    auto s = connect_one(ai, kConnectTimeoutMs);
    if (s) return s;
    last = std::move(s.error());
  }
  // The address with its port tells the user where nothing answered.
  if (const auto* io = last->get_if<Error::Io>()) return fail(error::io_at(io->io.code, addr));
  return fail(std::move(*last));
}

Result<tls::Probe> probe(std::string_view addr) {
  ORV_ASSIGN(tls::TcpStream s, connect_tcp(addr));
  // Set before the socket is handed over, so that tls::probe starts with the limits in place.
  ORV_TRY(s.set_timeouts(kIoTimeoutMs, kIoTimeoutMs));
  return tls::probe(addr, std::move(s));
}

// ---- Reply readers ----

Result<Login> read_login(const Val& reply) {
  // Role and kind arrive as text and go through their parsers; a text the parser refuses fails the
  // whole login instead of falling back to a default.
  ORV_ASSIGN(std::string name, protocol::get_str(reply, "user"));
  ORV_ASSIGN(std::string role_text, protocol::get_str(reply, "role"));
  ORV_ASSIGN(model::Role role, model::Role::parse(role_text));
  ORV_ASSIGN(std::string kind_text, protocol::get_str(reply, "kind"));
  ORV_ASSIGN(model::AccountKind kind, model::AccountKind::parse(kind_text));
  Login out;
  ORV_ASSIGN(out.session_id, protocol::get_u64(reply, "session_id"));
  out.user = model::User::new_(0, std::move(name), role, kind);
  out.protocol = int_or_zero(reply, "protocol");
  if (auto sn = protocol::opt_str(reply, "server_name"); sn && !blank(*sn)) out.server_name = std::move(*sn);
  // A token whose expiry is missing or not an integer is still kept, with 0 as the expiry.
  if (auto token = protocol::opt_str(reply, "token"))
    out.token = std::make_pair(std::move(*token), int_or_zero(reply, "token_expires_ms"));
  return out;
}

// The store id comes first, the journal head second; check_origin compares both with what the
// mirror holds.
Result<std::pair<std::string, uint64_t>> read_status(const Val& reply) {
  ORV_ASSIGN(std::string id, protocol::get_str(reply, "store_id"));
  ORV_ASSIGN(uint64_t head, protocol::get_u64(reply, "journal_head"));
  return std::make_pair(std::move(id), head);
}

// Keeps the server's order and any duplicates. One entry that cannot be read fails the whole
// reply, so the caller does not mistake a shortened list for the full one.
Result<std::vector<std::pair<uint64_t, std::string>>> read_realms(const Val& reply) {
  const auto* list = list_field(reply, "realms");
  if (list == nullptr) return fail(list_missing("realms"));
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const Val& e : *list) {
    ORV_ASSIGN(uint64_t realm, protocol::get_u64(e, "realm"));
    ORV_ASSIGN(std::string name, protocol::get_str(e, "name"));
    out.emplace_back(realm, std::move(name));
  }
  return out;
}

Result<std::vector<std::pair<uint64_t, std::string>>> read_cells(const Val& reply) {
  const auto* list = list_field(reply, "cells");
  if (list == nullptr) return fail(list_missing("cells"));
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const Val& e : *list) {
    ORV_ASSIGN(uint64_t v, protocol::get_u64(e, "v"));
    ORV_ASSIGN(std::string text, protocol::get_str(e, "text"));
    out.emplace_back(v, std::move(text));
  }
  return out;
}

// nullopt when the field is missing or not a string. An empty string is returned as a value, so
// the caller can tell an empty text from none.
std::optional<std::string> read_text(const Val& reply) {
  const Val* t = reply.get("text");
  if (t == nullptr || !t->is_str()) return std::nullopt;
  return *t->if_str();
}

Result<uint64_t> read_seq(const Val& reply) { return protocol::get_u64(reply, "seq"); }

Result<store::RealmCheck> read_realm_check(const Val& reply) {
  store::RealmCheck out;
  // Absent flags read as not free, so a caller does not take a realm or name that the server has
  // not said is free.
  out.realm_free = truthy(reply, "realm_free");
  out.name_free = truthy(reply, "name_free");
  ORV_ASSIGN(out.suggest_realm, protocol::get_u64(reply, "suggest_realm"));
  ORV_ASSIGN(out.suggest_name, protocol::get_str(reply, "suggest_name"));
  return out;
}

// The health number is optional: missing, of another type, zero or negative, it becomes 0. The
// test before the cast matters, as -1 would otherwise turn into 18446744073709551615.
Result<std::tuple<uint64_t, bool, uint64_t>> read_wait(const Val& reply) {
  const int64_t health = int_or_zero(reply, "health");
  const bool changed = truthy(reply, "changed");
  ORV_ASSIGN(uint64_t head, protocol::get_u64(reply, "journal_head"));
  return std::make_tuple(head, changed, health > 0 ? static_cast<uint64_t>(health) : uint64_t{0});
}

Result<std::pair<uint64_t, uint64_t>> read_transfer(const Val& reply) {
  ORV_ASSIGN(uint64_t head, protocol::get_u64(reply, "journal_head"));
  ORV_ASSIGN(uint64_t written, protocol::get_u64(reply, "written"));
  return std::make_pair(head, written);
}

// Pairs each journal entry with the text that came with it, if one did. Both journal reads use
// this, so they decode entries alike.
Result<std::vector<std::pair<model::JournalEntry, std::optional<std::string>>>> list_of(const Val& reply) {
  const auto* list = list_field(reply, "entries");
  if (list == nullptr) return fail(list_missing("entries"));
  std::vector<std::pair<model::JournalEntry, std::optional<std::string>>> out;
  out.reserve(list->size());
  for (const Val& e : *list) {
    ORV_ASSIGN(auto entry, protocol::entry_from_val(e));
    out.push_back(std::move(entry));
  }
  return out;
}

// Drops the texts that list_of returns and keeps the entries in order.
Result<std::vector<model::JournalEntry>> read_journal(const Val& reply) {
  ORV_ASSIGN(auto pairs, list_of(reply));
  std::vector<model::JournalEntry> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.first));
  return out;
}

// Anything but a truthy "ok" is a refusal, a missing key included. An accepted reply is passed on
// whole, so that the readers find their fields in it.
Result<Val> check_reply(Val reply) {
  if (truthy(reply, "ok")) return reply;
  return fail(protocol::error_of(reply));
}

// ---- Client ----

Client::Client(std::unique_ptr<protocol::ByteStream> stream, std::string server)
    : stream_(std::move(stream)), user_(model::User::new_(0, "", model::Role::user, model::AccountKind::human)),
      server_(std::move(server)) {}

// The certificate file and the server name are dealt with first, so a failure there ends the call
// before a connection is opened.
Result<Client> Client::connect_with(std::string_view server, const std::filesystem::path& ca_file,
                                    const protocol::Credential& credential, const ConnectOpts& opts) {
  ORV_ASSIGN(tls::ClientConfig config, tls::client_config(ca_file));
  ORV_ASSIGN(tls::ServerName name, tls::server_name(server));
  ORV_ASSIGN(tls::TcpStream socket, connect_tcp(server));
  // Set on the plain socket before the TLS connect, so that a server which accepts and then stays
  // silent cannot hold up the handshake without limit.
  ORV_TRY(socket.set_timeouts(kIoTimeoutMs, kIoTimeoutMs));
  // A call writes a message and then waits for the answer, so holding back small writes to gather
  // more would only add delay.
  ORV_TRY(socket.set_nodelay());
  ORV_ASSIGN(tls::Stream stream, tls::Stream::connect(config, server, name, std::move(socket)));
  return login(std::make_unique<tls::Stream>(std::move(stream)), std::string(server), credential, opts);
}

// Takes any ByteStream, so logging in does not depend on TLS. The client is built first with
// placeholder user data because the login request itself goes through call; the reply then fills
// the fields. On failure the client is destroyed along with its stream, and the caller gets only
// the error.
Result<Client> Client::login(std::unique_ptr<protocol::ByteStream> stream, std::string server,
                             const protocol::Credential& credential, const ConnectOpts& opts) {
  Client c(std::move(stream), std::move(server));
  protocol::req::Login req;
  req.protocols = {static_cast<int64_t>(protocol::kProtocolVersion)};
  req.credential = credential;
  req.client = opts.client;
  req.instance = opts.instance;
  req.want_token = opts.want_token;
  ORV_ASSIGN(Val reply, c.call(std::move(req)));
  ORV_ASSIGN(Login l, read_login(reply));
  c.user_ = std::move(l.user);
  c.session_id_ = l.session_id;
  c.protocol_ = l.protocol;
  c.token_ = std::move(l.token);
  c.server_name_ = std::move(l.server_name);
  return c;
}

// Nothing here matches a reply to its request: the pairing rests on order alone, so two threads
// must not call on the same client at once.
Result<Val> Client::call(protocol::Request request) {
  ORV_TRY(protocol::write_msg(*stream_, request.to_val()));
  ORV_ASSIGN(std::optional<Val> reply, protocol::read_msg(*stream_));
  // The stream ended without another message. This becomes an error of its own, so that callers do
  // not have to handle an empty reply.
  if (!reply) return fail(Error::msg("NOT_CONNECTED.closed"));
  return check_reply(std::move(*reply));
}

// The content of the reply is dropped, but a refusal still comes back as an error. The stream is
// not closed here.
Result<void> Client::logout() {
  ORV_TRY(call(protocol::req::Logout{}));
  return {};
}

Result<std::pair<std::string, uint64_t>> Client::status() {
  ORV_ASSIGN(Val r, call(protocol::req::Status{}));
  return read_status(r);
}

Result<std::vector<std::pair<uint64_t, std::string>>> Client::realms() {
  ORV_ASSIGN(Val r, call(protocol::req::Realms{}));
  return read_realms(r);
}

Result<std::vector<std::pair<uint64_t, std::string>>> Client::list(uint64_t realm, uint64_t u, model::Lane lane) {
  protocol::req::List req;
  req.realm = realm;
  req.u = u;
  req.lane = lane;
  ORV_ASSIGN(Val r, call(std::move(req)));
  return read_cells(r);
}

Result<std::optional<std::string>> Client::get_text(const model::Addr& addr) {
  ORV_ASSIGN(Val r, call(protocol::req::Get{addr}));
  return read_text(r);
}

// The condition travels in the same request as the text. Reading the cell first and comparing here
// would leave a gap in which another client could write.
Result<uint64_t> Client::put_text_if(const model::Addr& addr, std::string_view text,
                                     const std::optional<store::Expect>& expect) {
  ORV_ASSIGN(Val r, call(protocol::req::Put{addr, std::string(text), expect}));
  return read_seq(r);
}

Result<store::RealmCheck> Client::realm_check(uint64_t realm, std::string_view name) {
  ORV_ASSIGN(Val r, call(protocol::req::RealmCheck{realm, std::string(name)}));
  return read_realm_check(r);
}

// timeout_ms is only passed on in the request. The socket time-outs from connect_with do not
// change with it, so a wait longer than kIoTimeoutMs may end as a failed read.
Result<std::tuple<uint64_t, bool, uint64_t>> Client::wait_health(uint64_t since, uint64_t timeout_ms,
                                                                  std::optional<uint64_t> health) {
  ORV_ASSIGN(Val r, call(protocol::req::Wait{since, timeout_ms, health}));
  return read_wait(r);
}

// The cells go out together in one request, so a transfer has one answer: a refusal, or the new
// journal head and the count written.
Result<std::pair<uint64_t, uint64_t>> Client::transfer_realm(uint64_t realm, std::string_view name,
                                                             std::string_view transfer, bool create,
                                                             std::vector<protocol::req::TransferCell> cells) {
  protocol::req::RealmTransfer req;
  req.realm = realm;
  req.name = std::string(name);
  req.transfer = std::string(transfer);
  req.create = create;
  req.cells = std::move(cells);
  ORV_ASSIGN(Val r, call(std::move(req)));
  return read_transfer(r);
}

Result<std::vector<model::JournalEntry>> Client::journal(uint64_t since, uint64_t limit) {
  protocol::req::Journal req;
  req.since = since;
  req.limit = limit;
  ORV_ASSIGN(Val r, call(std::move(req)));
  return read_journal(r);
}

// ---- Mirror pull ----

namespace {

// One journal page with the cells' current texts; `head` gets the server's
// journal head when the reply names one.
Result<std::vector<store::RemoteEntry>> journal_page(Client& c, uint64_t since,
                                                     const std::optional<std::vector<uint64_t>>& realms,
                                                     uint64_t* head = nullptr) {
  protocol::req::Journal req;
  req.since = since;
  req.limit = kJournalPage;
  // Asks for the texts too, which the mirror needs to fill its cells; Client::journal leaves this
  // field alone.
  req.values = true;
  req.realms = realms;
  ORV_ASSIGN(Val r, c.call(std::move(req)));
  ORV_ASSIGN(auto pairs, list_of(r));
  if (head != nullptr) {
    // Reading the field may fail, or it may be absent; both give 0. The head only serves the
    // progress total, so a missing one does not stop the pull.
    auto given = protocol::opt_u64(r, "journal_head");
    *head = given && *given ? **given : 0;
  }
  std::vector<store::RemoteEntry> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(store::RemoteEntry{std::move(p.first), std::move(p.second)});
  return out;
}

}  // namespace

// Ties a mirror to one server store and one generation of it, so that entries of two different
// journals are not mixed. The first contact records both; later ones compare and change nothing.
Result<void> Client::check_origin(store::Store& mirror) {
  if (mirror.role() != store::StoreRole::mirror) return fail(Error::msg("INVALID.not_mirror"));
  ORV_ASSIGN(Val st, call(protocol::req::Status{}));
  ORV_ASSIGN(auto status, read_status(st));
  const std::string& server_id = status.first;
  const uint64_t server_head = status.second;
  // A missing generation is no error. The same reading is used to record and to compare, so
  // repeated runs against a server that names none agree.
  const Val* gen_val = st.get("generation");
  const std::string generation = gen_val != nullptr && gen_val->is_str() ? *gen_val->if_str() : std::string();

  ORV_ASSIGN(std::optional<std::string> origin, mirror.get_meta(store::meta::kOrigin));
  if (!origin) {
    ORV_TRY(mirror.set_origin(server_id));
    ORV_TRY(mirror.set_origin_generation(generation));
    return {};
  }
  if (*origin != server_id) {
    return fail(Error::msg("INVALID.mirror_other_server", {{"server", server_id}, {"store", *origin}}));
  }
  ORV_ASSIGN(std::string recorded, mirror.origin_generation());
  // A mirror ahead of the server also means that the journals have parted. With the mirror at 120
  // and the server at 100, a pull would start from 120 and miss what the server later writes as
  // 101 to 120.
  if (recorded != generation || mirror.journal_head() > server_head) {
    return fail(Error::msg("CONFLICT.mirror_generation"));
  }
  return {};
}

// Pulls page after page until one comes back empty. The cursor is the mirror's journal head, read
// anew each round, so the loop relies on apply_remote moving it forward. After an error the pages
// already applied are not undone here, and the next run goes on from the head they left.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> Client::sync_filtered(
    store::Store& mirror, const std::optional<std::vector<uint64_t>>& realms, const progress::Report& report) {
  ORV_TRY(check_origin(mirror));
  const uint64_t before = mirror.journal_head();
  for (bool first = true;; first = false) {
    uint64_t server_head = 0;
    ORV_ASSIGN(auto page, journal_page(*this, mirror.journal_head(), realms, &server_head));
    if (page.empty()) break;
    // The server's journal may grow meanwhile: the total follows it.
    auto total = [&](uint64_t done) { return std::max(done, server_head > before ? server_head - before : 0); };
    // Sent only once the first page is there, because the total comes with it; a run with nothing
    // to pull reports nothing.
    if (first) progress::tell(report, "pull", 0, total(0));
    ORV_TRY(mirror.apply_remote(page));
    // Counts how far the head has moved, not the entries. From 100 with the server at 350 the
    // total is 250, and a page that brings the mirror to 300 reports 200 of 250.
    const uint64_t done = mirror.journal_head() - before;
    progress::tell(report, "pull", done, total(done));
  }
  const uint64_t after = mirror.journal_head();
  return std::make_tuple(before, after, after - before);
}

// Collects one realm's entries from the start of the journal up to the mirror's present head, and
// hands them over in one step, so a page that fails leaves the mirror as it was. Expects a mirror
// that check_origin has already accepted.
Result<void> Client::backfill(store::Store& mirror, uint64_t realm) {
  const uint64_t head = mirror.journal_head();
  std::vector<store::RemoteEntry> collected;
  const std::optional<std::vector<uint64_t>> only = std::vector<uint64_t>{realm};
  uint64_t since = 0;
  // An empty mirror has no past to fetch, so no page is asked for; apply_backfill still runs, with
  // an empty list.
  while (head > 0) {
    ORV_ASSIGN(auto page, journal_page(*this, since, only));
    if (page.empty()) break;
    // Taken before the loop below moves entries out of the page.
    const uint64_t last = page.back().entry.seq;
    for (auto& e : page) {
      // Entries past the head are left to the normal pull, which starts there. With the head at
      // 100 and a page of 90, 100 and 105, the first two are kept and 105 ends the paging.
      if (e.entry.seq <= head && e.entry.addr.realm == realm) collected.push_back(std::move(e));
    }
    // A page that does not move forward would ask for itself again.
    if (last >= head || last <= since) break;
    since = last;
  }
  ORV_TRY(mirror.apply_backfill(realm, collected));
  return {};
}

Result<uint64_t> Client::realm_create(uint64_t realm, std::string_view name) {
  protocol::req::RealmCreate req;
  req.realm = realm;
  req.name = std::string(name);
  ORV_ASSIGN(Val r, call(std::move(req)));
  return read_seq(r);
}

Result<void> Client::password(std::string_view old_password, std::string_view new_password) {
  protocol::req::Password req;
  req.old = std::string(old_password);
  req.new_ = std::string(new_password);
  ORV_TRY(call(std::move(req)));
  return {};
}

Result<std::vector<model::User>> Client::users() {
  ORV_ASSIGN(Val r, call(protocol::req::Users{}));
  return read_users(r);
}

Result<uint64_t> Client::user_add(std::string_view name, std::string_view password, model::Role role,
                                  model::AccountKind kind) {
  protocol::req::UserAdd req;
  req.name = std::string(name);
  req.password = std::string(password);
  req.role = role;
  req.kind = kind;
  ORV_ASSIGN(Val r, call(std::move(req)));
  return protocol::get_u64(r, "id");
}

// The password form of connect_with, with the options left at their defaults.
Result<Client> Client::connect(std::string_view server, const std::filesystem::path& ca_file, std::string_view user,
                               std::string_view password) {
  protocol::Credential credential = protocol::req::PasswordLogin{std::string(user), std::string(password)};
  return connect_with(server, ca_file, credential, ConnectOpts{});
}

// Reads a full account record, where read_login takes only name, role and kind. Role and kind must
// pass their parsers, and the three flags read as false when absent.
Result<model::User> parse_user(const Val& e) {
  model::User u;
  ORV_ASSIGN(u.id, protocol::get_u64(e, "id"));
  ORV_ASSIGN(u.name, protocol::get_str(e, "name"));
  ORV_ASSIGN(std::string role, protocol::get_str(e, "role"));
  ORV_ASSIGN(u.role, model::Role::parse(role));
  ORV_ASSIGN(std::string kind, protocol::get_str(e, "kind"));
  ORV_ASSIGN(u.kind, model::AccountKind::parse(kind));
  auto flag = [&e](std::string_view key) {
    const Val* v = e.get(key);
    return v != nullptr && v->is_truthy();
  };
  u.headless = flag("headless");
  ORV_ASSIGN(u.max_sessions, protocol::get_u64(e, "max_sessions"));
  u.disabled = flag("disabled");
  u.restricted = flag("restricted");
  return u;
}

// One account that parse_user refuses fails the whole reply, so an incomplete list is not shown as
// the full set of users.
Result<std::vector<model::User>> read_users(const Val& reply) {
  const auto* list = list_field(reply, "users");
  if (list == nullptr) return fail(list_missing("users"));
  std::vector<model::User> out;
  for (const Val& e : *list) {
    ORV_ASSIGN(model::User u, parse_user(e));
    out.push_back(std::move(u));
  }
  return out;
}

}  // namespace orvalin::client
