/*
 * Answers requests in mirror mode about subscriptions, server changes, journal entries,
 * differences, appends and realms created offline, and joins these with the document operations
 * behind one entry point. Each handler reads its fields from the request, works on the engine's
 * drafts database and mirror, and returns either a reply or the first error it meets. Waiting
 * needs a server session and pulls relevant changes into the mirror before it replies. A
 * difference prefers the server and falls back to the mirror, while an append becomes a local
 * save. The watch position lives in the engine, so it carries over from one wait to the next.
 */
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/client/edits.h"
#include "core/client/pull.h"
#include "core/docs/diff.h"
#include "core/headless/client_ops.h"
#include "core/headless/lines.h"
#include "core/protocol/frame.h"
#include "core/serve/watch.h"
#include "core/ops/permissions.h"
#include "core/store/system_schema.h"
#include "engine/schema/db.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// Used when a watch request gives no "timeout_ms"; a given value is passed on without a cap.
constexpr uint64_t kDefaultWaitMs = 30'000;
// The most journal entries one reply holds, whatever limit the caller asks for.
constexpr uint64_t kJournalPage = 1000;


// System realms whose mirror cells the overlay reads never show.

bool mirror_only(const ClientEngine& e) { return e.profile().mode == Mode::mirror; }

// ---- Subscriptions ----

Result<Val> subscriptions_op(ClientEngine& e) {
  ORV_ASSIGN(std::vector<uint64_t> realms, EngineParts::drafts(e).subscriptions());
  std::sort(realms.begin(), realms.end());
  List out;
  for (uint64_t r : realms) out.push_back(num(r));
  return protocol::ok({{"realms", Val(std::move(out))}});
}

// Records the subscription in the drafts database and pulls nothing itself, so the reply doesn't
// mean that the realm's cells are in the mirror.
Result<Val> subscribe_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
  ORV_TRY(EngineParts::drafts(e).subscribe(realm));
  return protocol::ok();
}

Result<Val> unsubscribe_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
  // The same two steps as drafts::unsubscribe, keeping whether there was one.
  ORV_ASSIGN(bool removed, EngineParts::drafts(e).end_subscription(realm));
  // Runs even when no subscription was found, so repeating the request also clears cells left
  // behind by a purge that failed after the subscription had ended.
  ORV_TRY(EngineParts::mirror(e).purge_realm(realm));
  return protocol::ok({{"removed", Val(removed)}});
}

// ---- Waiting for server changes ----

// After a lost connection the next request logs in anew with the saved token.
Result<Val> watch_op_(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(std::optional<uint64_t> given, protocol::opt_u64(request, "timeout_ms"));
  const uint64_t timeout = given.value_or(kDefaultWaitMs);
  ORV_ASSIGN(session::Session * s, e.session());
  ORV_ASSIGN(std::vector<uint64_t> subs, EngineParts::drafts(e).subscriptions());
  const std::set<uint64_t> subscribed(subs.begin(), subs.end());
  uint64_t& last_seq = EngineParts::last_seq(e);
  // Changes that don't concern this client are not pulled, so the mirror's head can lag behind
  // what was already reported. With the mirror at 40 and a last reported head of 45, the wait
  // starts at 45; starting at 40 would report the same changes again.
  const uint64_t since = std::max(EngineParts::mirror(e).journal_head(), last_seq);
  auto* remote = std::get_if<session::Session::Remote>(&s->backend());
  if (remote == nullptr) return fail(Error::msg("INTERNAL.no_server_session"));

  Result<watch::Watch> waited = watch::watch_health(remote->client, since, timeout, subscribed, std::nullopt);
  if (!waited) {
    // Only a lost connection drops the session; after any other error it stays for the next
    // request. The pointers taken from it above must not be used past this reset.
    if (drafts::connection_lost(waited.error())) EngineParts::live_session(e).reset();
    return fail(std::move(waited).error());
  }
  // The wait ended without a change: the caller gets the starting position back as the head, and
  // the stored watch position stays as it was.
  if (!waited->first) return protocol::ok({{"changed", Val(false)}, {"journal_head", num(since)}});

  const watch::Changes& changes = *waited->first;
  // This is a reference into the engine, so the new position is kept for the next wait even when
  // nothing is pulled below.
  last_seq = changes.head;
  const bool relevant = changes.system || !changes.realms.empty();
  uint64_t pulled = 0;
  if (relevant) {
    // Pulling before the reply is built lets the caller read the mirror as soon as it hears of the
    // change.
    ORV_ASSIGN(auto p, e.pull());
    pulled = p.first;
  }
  List realms;
  for (uint64_t r : changes.realms) realms.push_back(num(r));
  List cells;
  for (const model::Addr& a : changes.addrs) {
    cells.push_back(Val(Dict{{"realm", num(a.realm)},
                             {"u", num(a.u)},
                             {"v", num(a.v)},
                             {"lane", Val(std::string(a.lane.name()))}}));
  }
  return protocol::ok({{"changed", Val(true)},
                       {"relevant", Val(relevant)},
                       {"journal_head", num(changes.head)},
                       {"realm_list", Val(changes.system)},
                       {"realms", Val(std::move(realms))},
                       {"cells", Val(std::move(cells))},
                       {"pulled", num(pulled)}});
}

// ---- The mirror's journal and differences ----

Result<Val> local_journal_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(uint64_t since, protocol::get_u64(request, "since"));
  ORV_ASSIGN(uint64_t limit, protocol::get_u64(request, "limit"));
  // A limit of 0 becomes 1 and 5000 becomes 1000, so a caller must be ready to page.
  limit = std::clamp<uint64_t>(limit, 1, kJournalPage);
  store::Store& mirror = EngineParts::mirror(e);
  // Taken before the entries are read, as the fixed upper end of this reply.
  const uint64_t head = mirror.journal_head();
  List entries;
  if (since < head) {
    ORV_ASSIGN(std::vector<model::JournalEntry> read, mirror.journal_since(since, limit));
    for (const model::JournalEntry& entry : read) {
      // Keeps entries and reported head consistent: if the head was 10 and entry 11 arrives before
      // the read, 11 is left out here and remains for a later request. Stopping at the first such
      // entry relies on ascending sequence numbers.
      if (entry.seq > head) break;
      entries.push_back(protocol::entry_to_val(entry));
    }
  }
  return protocol::ok({{"entries", Val(std::move(entries))}, {"journal_head", num(head)}});
}

Result<Val> diff_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(diff::Query query, diff::query_from_val(request));
  // Any failure on this path, whether no session, an error reply or a reply that is not a dict,
  // falls through to the mirror instead of reaching the caller. The "offline" field tells which
  // side answered.
  if (auto s = e.session()) {
    Result<Val> reply = (*s)->execute(protocol::Request(protocol::req::Diff{query}));
    if (reply && reply->is_dict()) {
      reply->set("offline", Val(false));
      return reply;
    }
  }
  // No server, or it did not answer: the mirror holds only realms this user
  // may read, so its own difference stands in.
  store::Store& mirror = EngineParts::mirror(e);
  const std::string& user = e.profile().user;
  ORV_ASSIGN(diff::Diff d, diff::compute(mirror, query, user, ops::Ctx::local(user).user,
                                         [&mirror] { return mirror.realms(); }));
  Dict fields = diff::diff_fields(d);
  fields.emplace_back("offline", Val(true));
  return protocol::ok(std::move(fields));
}

// ---- Appending to a cell ----

Result<Val> append_op(ClientEngine& e, const Val& request) {
  drafts::Drafts& d = EngineParts::drafts(e);
  store::Store& mirror = EngineParts::mirror(e);
  ORV_ASSIGN(model::Addr addr, protocol::get_addr(request));
  ORV_TRY(require_subscribed(d, mirror, addr.realm));
  // Read through the overlay, so the new text follows local changes that are not yet on the
  // server.
  ORV_ASSIGN(CellRead current, overlay_cell(d, mirror, addr));
  ORV_ASSIGN(std::string text, protocol::get_str(request, "text"));
  // Stays empty when "sep" is absent or null, which is distinct from a separator given as an empty
  // string.
  std::optional<std::string> sep;
  if (const Val* given = request.get("sep"); given != nullptr && !given->is_none()) {
    ORV_ASSIGN(sep, protocol::get_str(request, "sep"));
  }
  // A view into `current`, which must therefore outlive the join below. It stays empty for a cell
  // without text.
  std::optional<std::string_view> existing;
  if (current.text) existing = *current.text;
  // Kept as a local change like a save.
  return e.save_text(addr, store::append_joined(existing, text, sep));
}

// ---- Realms created offline ----

Result<Val> local_realms_op(ClientEngine& e) {
  ORV_ASSIGN(std::vector<drafts::LocalRealm> realms, EngineParts::drafts(e).local_realms());
  std::sort(realms.begin(), realms.end(),
            [](const drafts::LocalRealm& a, const drafts::LocalRealm& b) { return a.realm < b.realm; });
  List out;
  for (const drafts::LocalRealm& r : realms) out.push_back(local_realm_val(r));
  return protocol::ok({{"local_realms", Val(std::move(out))}});
}

Error not_local_realm(uint64_t realm) {
  return Error::msg("NOT_FOUND.local_realm", {{"realm", std::to_string(realm)}});
}

// Serves both keep and retry, which differ just in the state they set.
Result<Val> local_realm_state_op(ClientEngine& e, const Val& request, drafts::LocalState state) {
  ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
  ORV_ASSIGN(drafts::LocalRealm changed, EngineParts::drafts(e).set_local_state(realm, state));
  return protocol::ok({{"local_realm", local_realm_val(changed)}});
}

Result<Val> local_realm_accept_op(ClientEngine& e, const Val& request) {
  ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
  drafts::Drafts& d = EngineParts::drafts(e);
  ORV_ASSIGN(std::optional<drafts::LocalRealm> local, d.local_realm(realm));
  if (!local) return fail(not_local_realm(realm));
  ORV_ASSIGN(std::optional<uint64_t> new_realm, protocol::opt_u64(request, "new_realm"));
  std::string new_name;
  if (const Val* given = request.get("new_name"); given != nullptr && !given->is_none()) {
    ORV_ASSIGN(new_name, protocol::get_str(request, "new_name"));
  } else {
    // Without a name in the request the suggested one is taken, or the present name if there is no
    // suggestion.
    new_name = local->suggest_name.empty() ? local->name : local->suggest_name;
  }
  // The request's number wins, then the suggestion, then the present number, with a suggestion of
  // 0 meaning none. For realm 7 with suggestion 9, a request for 12 gives 12, no request gives 9,
  // and without a suggestion it stays 7.
  const uint64_t number = new_realm.value_or(local->suggest_realm != 0 ? local->suggest_realm : local->realm);
  // Part of it is on the server under its present number and name already.
  if (local->started) {
    return fail(Error::msg("INVALID.local_realm_transferring", {{"realm", std::to_string(realm)}}));
  }
  ORV_ASSIGN(drafts::KnownRealms known, EngineParts::mirror(e).realms());
  ORV_ASSIGN(drafts::LocalRealm changed, d.renumber_local_realm(realm, number, new_name, known));
  return protocol::ok({{"local_realm", local_realm_val(changed)}});
}

}  // namespace

std::optional<Result<Val>> watch_op(ClientEngine& e, std::string_view op, const Val& request) {
  if (!mirror_only(e)) return std::nullopt;
  if (op == "subscriptions") return subscriptions_op(e);
  if (op == "subscribe") return subscribe_op(e, request);
  if (op == "unsubscribe") return unsubscribe_op(e, request);
  if (op == "watch") return watch_op_(e, request);
  if (op == "journal") return local_journal_op(e, request);  // routed here only with a true "local"
  if (op == "diff") return diff_op(e, request);
  if (op == "append") return append_op(e, request);
  if (op == "local_realms") return local_realms_op(e);
  if (op == "local_realm_keep") return local_realm_state_op(e, request, drafts::LocalState::local_only);
  if (op == "local_realm_retry") return local_realm_state_op(e, request, drafts::LocalState::pending);
  if (op == "local_realm_accept") return local_realm_accept_op(e, request);
  return std::nullopt;
}

// The test is on the optional, not on the result inside it: a failed operation still counts as
// answered and its error is returned, without trying the document operations. Outside mirror mode
// the first call yields none, so every name goes on to them.
std::optional<Result<Val>> own_op(ClientEngine& e, std::string_view op, const Val& request) {
  if (auto r = watch_op(e, op, request)) return r;
  return docs_op(e, op, request);
}

}  // namespace orvalin::headless
