// One connection: login, the operations only a server connection has, and
// the request loop.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <variant>

#include "core/protocol/auth.h"
#include "core/serve/server.h"
#include "core/store/token.h"
#include "engine/value/crypto.h"
#include "engine/value/error.h"
#include "engine/value/utf8.h"

namespace orvalin::server {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::Val;
namespace req = protocol::req;

namespace {

// A hash of the product's parameters that no password matches in practice:
// an unknown name costs one verification like a known one, so the reply
// time does not tell which names exist.
const std::string& stand_in_hash() {
  // The hash is made once per process, and callers arriving meanwhile wait for it. Later calls
  // only return the finished text.
  static std::once_flag once;
  static std::string phc;
  std::call_once(once, [] {
    auto secret = token::new_secret();
    auto h = auth::hash_password(secret ? secret->first : std::string("stand-in password"));
    if (h) phc = std::move(*h);
  });
  return phc;
}

// Clamped at 0, since the clock may be set back: with now 5 and then 7 the plain unsigned
// difference would be a huge number and every idle limit would seem passed.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// A list of what is allowed, so a new request type stays closed to watch connections until it is
// named here. The loop asks before handle does, so a second login on a watch connection is
// answered with watch_only.
bool watch_allowed(const protocol::Request& r) {
  return r.get_if<req::Logout>() || r.get_if<req::Status>() || r.get_if<req::Realms>() || r.get_if<req::Journal>() ||
         r.get_if<req::Wait>();
}

// The account a refused login tried, for the log: the name quoted on one
// line and cut, or the token's number (never its secret).
std::string tried(const protocol::Credential& credential) {
  if (const auto* p = std::get_if<req::PasswordLogin>(&credential)) {
    // Counted in characters and turned into a byte length by prefix_bytes, so the cut does not
    // split a multi-byte character.
    constexpr size_t kChars = 64;
    std::string_view name = p->user;
    const bool cut = orvdb::utf8::char_count(name) > kChars;
    if (cut) name = name.substr(0, orvdb::utf8::prefix_bytes(name, kChars));
    return "user " + orvdb::error::quoted_literal(name) + (cut ? "…" : "");
  }
  // Relies on a credential being either a password or a token login; with a third kind std::get
  // would throw here.
  auto parsed = token::parse(std::get<req::TokenLogin>(credential).token);
  return parsed ? "token " + std::to_string(parsed->first) : std::string("malformed token");
}

std::string list_text(const std::vector<int64_t>& xs) {
  std::string out = "[";
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(xs[i]);
  }
  return out + "]";
}

}  // namespace

// Makes the hash ahead of time; otherwise the first login with an unknown name would take longer
// by one hashing.
void warm_stand_in_hash() { (void)stand_in_hash(); }

// Takes the session out of the live list on whichever way converse ends. An entry left behind
// would go on counting towards the account's max_sessions.
SessionGuard::~SessionGuard() {
  auto ss = shared_->sessions();
  if (ss) (*ss)->live.erase(id_);
}

// Notes each use in Sessions but writes the store only when the stored time is at least an hour
// old (3'600'000 ms), which spares a write per login. The stored time may therefore lag, and login
// prefers the one in Sessions.
Result<void> touch_token(Shared& shared, uint64_t id) {
  const uint64_t now = model::now_ms();
  {
    // The block gives Sessions back before the store is taken. The functions here never hold both
    // at once, so there is no lock order between them to keep; new code should hold to that.
    ORV_ASSIGN(Access<Sessions> ss, shared.sessions());
    ss->token_last_use[id] = now;
  }
  ORV_ASSIGN(Access<store::Store> s, shared.lock());
  ORV_ASSIGN(std::optional<token::TokenRec> rec, s->token(id));
  if (rec && since(now, rec->last_used_ms) > 3'599'999) {
    rec->last_used_ms = now;
    ORV_TRY(s->update_token(*rec));
  }
  return {};
}

// Checks the credential, then the account, then the headless rules, and only then issues a token
// and enters the session as live. The caller has to remove that entry again; converse hands the id
// to a SessionGuard at once.
Result<LoginResult> login(Shared& shared, Hub& hub, const protocol::Credential& credential, model::ClientKind client,
                          std::string_view instance, bool want_token, std::string_view peer) {
  model::User user;
  std::optional<uint64_t> token_id;
  const auto* by_password = std::get_if<req::PasswordLogin>(&credential);
  if (by_password != nullptr) {
    std::optional<std::pair<model::User, std::string>> found;
    {
      // The store is given back before the password is verified: verification is slow by design,
      // and other connections would wait for it.
      ORV_ASSIGN(Access<store::Store> s, shared.lock());
      ORV_ASSIGN(found, s->find_user(by_password->user));
    }
    // Must run for an unknown name too, so the test of found comes after it and not before. Both
    // failures return the same error.
    const bool match = hub.verify(by_password->password, found ? std::string_view(found->second) : stand_in_hash());
    if (!found || !match) return fail(Error::msg("AUTH_FAILED.login"));
    user = std::move(found->first);
  } else {
    ORV_ASSIGN(auto parsed, token::parse(std::get<req::TokenLogin>(credential).token));
    std::optional<token::TokenRec> rec;
    {
      ORV_ASSIGN(Access<store::Store> s, shared.lock());
      ORV_ASSIGN(rec, s->token(parsed.first));
    }
    if (!rec) return fail(Error::msg("TOKEN_INVALID.unknown"));
    // The store keeps only the secret's hash, so the given secret is hashed and compared. A wrong
    // secret gets the same reply as an unknown token number.
    const std::string digest = token::text_hash(parsed.second);
    if (digest.size() != rec->hash.size() || !orvdb::crypto::ct_eq(digest, rec->hash))
      return fail(Error::msg("TOKEN_INVALID.unknown"));
    // The time in Sessions wins over the stored one, which touch_token may leave up to an hour
    // behind. Without this a token in regular use could count as idle.
    uint64_t last_use = rec->last_used_ms;
    {
      ORV_ASSIGN(Access<Sessions> ss, shared.sessions());
      if (auto it = ss->token_last_use.find(rec->id); it != ss->token_last_use.end()) last_use = it->second;
    }
    const uint64_t now = model::now_ms();
    // An idle_s of 0 means no idle limit. Otherwise the time runs from the creation or the last
    // use, whichever is later: with 1800 the token is out once 1'800'000 ms have passed.
    const bool idle_out =
        rec->idle_s != 0 && since(now, std::max(rec->created_ms, last_use)) >= rec->idle_s * 1000;
    // An expires_ms of 0 means no fixed end. Expired, revoked and idle tokens all get the same
    // reply.
    if ((rec->expires_ms != 0 && now >= rec->expires_ms) || rec->revoked || idle_out)
      return fail(Error::msg("TOKEN_INVALID.expired"));
    {
      ORV_ASSIGN(Access<Sessions> ss, shared.sessions());
      // A token is revoked if either its record or this set says so; disabled accounts are
      // likewise looked up in both places below.
      if (ss->revoked_tokens.count(rec->id) != 0) return fail(Error::msg("TOKEN_INVALID.expired"));
    }
    std::optional<model::User> owner;
    {
      ORV_ASSIGN(Access<store::Store> s, shared.lock());
      ORV_ASSIGN(owner, s->user_by_id(rec->user_id));
    }
    if (!owner) return fail(Error::msg("TOKEN_INVALID.account_missing"));
    user = std::move(*owner);
    token_id = rec->id;
  }

  // Both kinds of login meet here with the account in user, so the checks from here on apply to
  // each alike.
  if (user.disabled) return fail(Error::msg("ACCOUNT_DISABLED.disabled"));
  {
    ORV_ASSIGN(Access<Sessions> ss, shared.sessions());
    if (ss->disabled_accounts.count(user.id) != 0) return fail(Error::msg("ACCOUNT_DISABLED.disabled"));
  }
  store::Settings settings;
  {
    ORV_ASSIGN(Access<store::Store> s, shared.lock());
    ORV_ASSIGN(settings, s->settings());
  }
  // The account's kind counts as well as the client's: an account that is not human needs both
  // headless switches even with an ordinary client, and so does a human using a headless one.
  if (client == model::ClientKind::headless || user.kind != model::AccountKind::human) {
    if (!settings.headless_enabled) return fail(Error::msg("HEADLESS_DISABLED.server"));
    if (!user.headless) return fail(Error::msg("HEADLESS_DISABLED.account"));
  }

  LoginResult out;
  // Only a password login can get a new token; a login by token goes on with the one it came with.
  if (by_password != nullptr && want_token) {
    ORV_ASSIGN(auto secret, token::new_secret());
    const uint64_t now = model::now_ms();
    token::TokenRec rec;
    rec.user_id = user.id;
    rec.kind = token::TokenKind::session;
    rec.name = std::string(client.name()) + " " + std::string(instance);
    // The record takes the hash alone. The secret itself leaves through out.issued in the login
    // reply and cannot be read back from the store later.
    rec.hash = std::move(secret.second);
    rec.created_ms = now;
    rec.last_used_ms = now;
    rec.expires_ms = now + settings.session_max_s * 1000;
    rec.idle_s = settings.session_idle_s;
    {
      ORV_ASSIGN(Access<store::Store> s, shared.lock());
      // The returned record replaces rec because it carries the id, which the token's text and
      // token_id below need.
      ORV_ASSIGN(rec, s->add_token(std::move(rec)));
    }
    out.issued = std::pair{token::format(rec.id, secret.first), rec.expires_ms};
    token_id = rec.id;
  }
  if (token_id) ORV_TRY(touch_token(shared, *token_id));

  {
    // Counting and entering happen under one access; apart, two logins at the same moment could
    // both take the last free place.
    ORV_ASSIGN(Access<Sessions> ss, shared.sessions());
    const bool watching = client == model::ClientKind::watch;
    uint64_t count = 0;
    // Watch connections are counted apart from the others: with max_sessions at 2 an account may
    // have two of each. A limit of 0 means none.
    for (const auto& [id, live] : ss->live)
      if (live.user_id == user.id && (live.client == model::ClientKind::watch) == watching) ++count;
    if (user.max_sessions != 0 && count >= user.max_sessions)
      return fail(Error::msg("SESSION_LIMIT.max", {{"max", std::to_string(user.max_sessions)}, {"user", user.name}}));
    out.session_id = ++ss->next_id;
    LiveSession live;
    live.token = token_id;
    live.user = user.name;
    live.instance = std::string(instance);
    live.peer = std::string(peer);
    live.id = out.session_id;
    live.user_id = user.id;
    live.since_ms = model::now_ms();
    live.kind = user.kind;
    live.client = client;
    ss->live.emplace(out.session_id, std::move(live));
  }
  out.token_id = token_id;
  out.user = std::move(user);
  return out;
}

// Answers what concerns the connection or the server's sessions itself and passes everything else
// to shared.execute. Errors are returned to the loop, which sends them as replies.
Result<Val> handle(Shared& shared, Hub& hub, const ops::Ctx& ctx, std::optional<uint64_t> token,
                   protocol::Request request) {
  // The loop has checked this already, but maintenance may have begun since then.
  ORV_TRY(shared.check_maintenance());
  if (request.get_if<req::Login>() != nullptr) return fail(Error::msg("BAD_REQUEST.already_logged_in"));
  if (request.get_if<req::Logout>() != nullptr) {
    if (token) {
      ORV_ASSIGN(Access<store::Store> s, shared.lock());
      ORV_ASSIGN(std::optional<token::TokenRec> rec, s->token(*token));
      // Logout revokes only a token of the session kind, such as login issues; other kinds stay
      // valid for the next connection. Without a token there is nothing to revoke and the reply is
      // still ok.
      if (rec && rec->kind == token::TokenKind::session) {
        rec->revoked = true;
        ORV_TRY(s->update_token(*rec));
      }
    }
    return protocol::ok();
  }
  if (const auto* w = request.get_if<req::Wait>()) {
    // The call may block for up to timeout_ms, so it gets the hub's stop flag, and no store access
    // is held here meanwhile.
    ORV_ASSIGN(auto got, shared.wait_health(w->since, std::chrono::milliseconds(w->timeout_ms), w->health,
                                            &hub.stopping()));
    Dict fields;
    fields.emplace_back("changed", Val(got.first));
    fields.emplace_back("journal_head", Val(got.second));
    fields.emplace_back("health", Val(shared.health().generation()));
    return protocol::ok(std::move(fields));
  }
  if (const auto* p = request.get_if<req::Password>()) {
    std::optional<std::pair<model::User, std::string>> found;
    {
      ORV_ASSIGN(Access<store::Store> s, shared.lock());
      ORV_ASSIGN(found, s->find_user(ctx.user.name));
    }
    // The old password is checked here, with the store given back, and only then does the change
    // itself go to execute. An account that has vanished still costs one verification.
    const bool match = hub.verify(p->old, found ? std::string_view(found->second) : stand_in_hash());
    if (!found || !match) {
      // The same delay as for a refused login, so trying passwords here is no quicker.
      std::this_thread::sleep_for(hub.limits().refusal_delay);
      return fail(Error::msg("AUTH_FAILED.old_password"));
    }
    return shared.execute(ctx, std::move(request));
  }
  if (request.get_if<req::Sessions>() != nullptr) {
    {
      ORV_ASSIGN(Access<store::Store> s, shared.lock());
      // The role is tested before the setting, so an account that is not an admin is not told
      // whether remote administration is on.
      if (ctx.user.role != model::Role::admin) return fail(Error::msg("PERMISSION_DENIED.admin_only"));
      ORV_ASSIGN(store::Settings settings, s->settings());
      if (!settings.remote_admin) return fail(Error::msg("REMOTE_ADMIN_DISABLED.off"));
    }
    // Called after the block above has given the store back, since sessions_val works on shared
    // itself.
    ORV_ASSIGN(orvdb::val::List list, sessions_val(shared));
    Dict fields;
    fields.emplace_back("sessions", Val(std::move(list)));
    return protocol::ok(std::move(fields));
  }
  return shared.execute(ctx, std::move(request));
}

// Runs one connection from its first frame to its end: a login that has to succeed, then one
// request and one reply at a time. Every return ends the conversation, with guard and busy
// cleaning up.
void converse(const std::shared_ptr<Shared>& sp, Hub& hub, Transport& t) {
  Shared& shared = *sp;
  const auto send = [&](const Val& v) { return protocol::write_msg(*t.stream, v); };
  const auto timed_out = [&] { return t.expired && t.expired(); };
  const auto close_notify = [&] {
    if (t.close_notify) t.close_notify();
  };

  // Ends the handling of a request begun with begin.
  struct Busy {
    Transport& t;
    bool on = false;
    // A missing hook counts as consent. False means that no request may start any more, and the
    // callers return without a reply.
    bool begin() {
      on = !t.begin_request || t.begin_request();
      return on;
    }
    // May be called twice, as on is cleared: the loop calls it after each reply, and the
    // destructor covers the early returns.
    void end() {
      if (on && t.end_request) t.end_request();
      on = false;
    }
    ~Busy() { end(); }
  } busy{t};
  const auto stopping = [&] { return hub.stopping().load(); };

  auto first = protocol::read_msg(*t.stream, kLoginFrameMax, &hub.frames());
  if (!first) {
    // A passed deadline shows up as a failed read or as an end of stream, so both cases ask
    // timed_out and log ETIMEDOUT instead. A peer that just closes before its first frame is not
    // logged.
    ended(t.peer, timed_out() ? Error::io_errno(ETIMEDOUT) : first.error());
    return;
  }
  if (!*first) {
    if (timed_out()) ended(t.peer, Error::io_errno(ETIMEDOUT));
    return;
  }
  if (t.first_frame) t.first_frame();
  if (!busy.begin()) return;
  auto parsed = protocol::Request::from_val(**first);
  if (!parsed) {
    (void)send(protocol::err(parsed.error()));
    return;
  }
  const auto* request = parsed->get_if<req::Login>();
  if (request == nullptr) {
    (void)send(protocol::err(Error::msg("NOT_LOGGED_IN.first")));
    return;
  }
  // Comes before login because login takes the server lock, which maintenance holds throughout.
  if (auto gate = shared.check_maintenance(); !gate) {
    (void)send(protocol::err(gate.error()));
    return;
  }
  // Settled before the credential is looked at. An offer of 1 and 3 is refused with offered "[1,
  // 3]" and supported "[2]".
  if (!protocol::negotiate(request->protocols)) {
    (void)send(protocol::err(
        Error::msg("PROTOCOL_UNSUPPORTED.versions", {{"offered", list_text(request->protocols)}, {"supported", "[2]"}})));
    return;
  }
  auto in = login(shared, hub, request->credential, request->client, request->instance, request->want_token, t.peer);
  if (!in) {
    const std::string code = in.error().code();
    // Only wrong credentials are delayed; a disabled account or a full session limit is answered
    // at once.
    if (code == "AUTH_FAILED" || code == "TOKEN_INVALID") std::this_thread::sleep_for(hub.limits().refusal_delay);
    log(t.peer, "login rejected: " + code + " (" + tried(request->credential) + ")");
    (void)send(protocol::err(in.error()));
    return;
  }
  // Has to follow the login directly, so that each return below removes the session. Being
  // declared after busy it is destroyed first: the session is gone before the request is reported
  // as ended.
  SessionGuard guard(sp, in->session_id);
  if (t.on_login) {
    if (auto r = t.on_login(); !r) {
      ended(t.peer, r.error());
      return;
    }
  }
  const model::ClientKind client = request->client;
  log(t.peer, "logged in: " + in->user.name + " (" + std::string(in->user.role.name()) + ", " +
                  std::string(in->user.kind.name()) + ", " + std::string(client.name()) + ") session " +
                  std::to_string(in->session_id));
  std::optional<std::string> server_name;
  {
    // The block limits the lock to reading the name; the reply is written after it, so a slow peer
    // does not hold up the store.
    auto s = shared.lock();
    if (!s) {
      ended(t.peer, s.error());
      return;
    }
    auto n = (*s)->server_name();
    if (!n) {
      ended(t.peer, n.error());
      return;
    }
    server_name = std::move(*n);
  }
  Dict fields;
  fields.emplace_back("protocol", Val(protocol::kProtocolVersion));
  fields.emplace_back("server_name", server_name ? Val(*server_name) : Val());
  fields.emplace_back("user", Val(in->user.name));
  fields.emplace_back("role", Val(in->user.role.name()));
  fields.emplace_back("kind", Val(in->user.kind.name()));
  fields.emplace_back("session_id", Val(in->session_id));
  if (in->issued) {
    fields.emplace_back("token", Val(in->issued->first));
    fields.emplace_back("token_expires_ms", Val(in->issued->second));
  }
  if (auto w = send(protocol::ok(std::move(fields))); !w) {
    ended(t.peer, w.error());
    return;
  }
  // The login counts as a request until its reply is written; from here on the connection is idle.
  busy.end();

  // Lives as long as the connection, but its user is replaced before each request by the account
  // as stored then.
  ops::Ctx ctx{in->user, true};
  const std::optional<uint64_t> token = in->token_id;
  for (;;) {
    if (stopping()) {
      close_notify();
      return;
    }
    auto frame = protocol::read_msg(*t.stream, protocol::kMaxFrame, &hub.frames());
    if (!frame) {
      // A stop cuts the reads of idle connections: not worth a line each.
      if (!stopping()) ended(t.peer, frame.error());
      return;
    }
    if (!*frame) {
      close_notify();
      return;
    }
    // Begun only once a frame has arrived, so waiting for the next request does not count as
    // handling one.
    if (!busy.begin()) return;
    // A compaction or restore holds the server lock throughout: answer with
    // the maintenance at once rather than wait behind the account check.
    if (auto gate = shared.check_maintenance(); !gate) {
      if (auto w = send(protocol::err(gate.error())); !w) {
        ended(t.peer, w.error());
        return;
      }
      // Maintenance does not end the connection: the request is closed and the loop waits for the
      // next frame.
      busy.end();
      continue;
    }
    bool revoked = false;
    {
      auto ss = shared.sessions();
      if (!ss) {
        ended(t.peer, ss.error());
        return;
      }
      // Looks in Sessions first, which needs no store access; the account's record is read only if
      // nothing is found here.
      revoked = (token && (*ss)->revoked_tokens.count(*token) != 0) || (*ss)->disabled_accounts.count(ctx.user.id) != 0;
    }
    if (!revoked) {
      // The account as it is now: a role or kind changed since the login
      // applies to this request, a removed or disabled one ends the session.
      auto s = shared.lock();
      if (!s) {
        ended(t.peer, s.error());
        return;
      }
      auto now = (*s)->user_by_id(ctx.user.id);
      if (!now) {
        ended(t.peer, now.error());
        return;
      }
      if (!*now || (*now)->disabled) {
        revoked = true;
      } else {
        ctx.user = std::move(**now);
      }
    }
    if (revoked) {
      (void)send(protocol::err(Error::msg("TOKEN_INVALID.revoked")));
      close_notify();
      return;
    }
    // The frame was read whole, so a request that does not parse gets an error reply and the next
    // one can still be read. The same holds for refused and failed requests: only a failed write
    // ends the session from here on.
    auto req = protocol::Request::from_val(**frame);
    Result<void> w;
    if (!req) {
      w = send(protocol::err(req.error()));
    } else if (client == model::ClientKind::watch && !watch_allowed(*req)) {
      w = send(protocol::err(Error::msg("PERMISSION_DENIED.watch_only")));
    } else {
      auto out = handle(shared, hub, ctx, token, std::move(*req));
      w = out ? send(*out) : send(protocol::err(out.error()));
    }
    if (!w) {
      ended(t.peer, w.error());
      return;
    }
    // Comes after the reply is written, so the request counts as running until the client has been
    // answered.
    busy.end();
  }
}

}  // namespace orvalin::server
