/*
 * Searches the stored texts, sets the terms of the locally parsed query in the reply and merges
 * the user's drafts into it. Parsing comes first, so a malformed query fails before any lock. The
 * mirror answers when its slot is filled, otherwise the session does; either way the later steps
 * change that one reply in place, and the drafts step leaves it alone when there is no drafts
 * database or no draft.
 */
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/client/drafts.h"
#include "core/search/exec.h"
#include "core/search/query.h"
#include "core/search/reply.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/internal.h"

namespace orvalin::desktop {

using namespace documents;
using orvdb::val::Val;

namespace {

// The hits of the store: the mirror's own search in client mode, else the
// session's operation.
CmdResult<Val> run_query(AppState& state, std::string_view query, uint64_t limit) {
  {
    // This lock ends with its block, so the mirror and session slots are never held together here.
    auto m = lock(state.mirror);
    if (!m) return orvdb::unexpected(std::move(m.error()));
    if (**m) {
      store::Store& mirror = ***m;
      Result<store::search::SearchResult> found = store::search::search(mirror, query, limit, std::nullopt);
      // A failed mirror search is final; the session is not asked instead.
      if (!found) return orvdb::unexpected(e(std::move(found.error())));
      return Val(store::search::result_fields(mirror, *found));
    }
  }
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  return cmd((**s)->execute(protocol::req::Search{.query = std::string(query), .limit = limit}));
}

// Drafts go before every stored hit, whatever the front end sorts by.
void rank_local_first(Val& reply) {
  Val* hits = reply.get_mut("hits");
  if (hits == nullptr || hits->if_list() == nullptr) return;
  for (Val& h : *hits->if_list()) {
    const Val* local = h.get("local");
    if (local != nullptr && local->if_bool() != nullptr && *local->if_bool()) {
      // The largest double puts drafts on top even when sorting by score; among themselves they
      // tie.
      h.set("score", Val(std::numeric_limits<double>::max()));
    }
  }
}

// Merges the pending drafts of a client or offline session into the reply.
CmdResult<void> merge_drafts(AppState& state, const store::search::Query& parsed, Val& reply) {
  // Held to the end, with the mirror slot locked inside it. Code that needs both must keep this
  // order, or two threads could block each other.
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  drafts::Drafts* local = (*d)->get();
  if (local == nullptr) return {};
  CmdResult<std::vector<drafts::Draft>> all = cmd(local->list());
  if (!all) return orvdb::unexpected(std::move(all.error()));
  if (all->empty()) return {};
  std::vector<std::pair<model::Addr, std::string>> texts;
  texts.reserve(all->size());
  // The texts are moved out, so the draft list must not be read for them afterwards.
  for (drafts::Draft& dr : *all) texts.emplace_back(dr.addr, std::move(dr.text));

  std::map<uint64_t, std::string> names;
  CmdResult<std::vector<drafts::LocalRealm>> offline = cmd(local->local_realms());
  if (!offline) return orvdb::unexpected(std::move(offline.error()));
  for (drafts::LocalRealm& r : *offline) names[r.realm] = std::move(r.name);
  {
    auto m = lock(state.mirror);
    if (!m) return orvdb::unexpected(std::move(m.error()));
    if (**m) {
      CmdResult<std::vector<std::pair<uint64_t, std::string>>> known = cmd((**m)->realms());
      if (!known) return orvdb::unexpected(std::move(known.error()));
      // Entered after the local realms, so the mirror's name wins where both know a number.
      for (auto& [n, name] : *known) names[n] = std::move(name);
    }
  }
  store::search::merge_local(reply, parsed, texts, names);
  // Must follow the merge, which brings in the hits to be raised.
  rank_local_first(reply);
  return {};
}

}  // namespace

CmdResult<Json> search(AppState& state, std::string_view query, uint64_t limit) {
  Result<store::search::Query> parsed = store::search::parse(query);
  if (!parsed) return orvdb::unexpected(e(std::move(parsed.error())));
  CmdResult<Val> reply = run_query(state, query, limit);
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  // Highlighting follows the query as written here, also for a server's reply.
  store::search::set_terms(*reply, *parsed);
  if (CmdResult<void> merged = merge_drafts(state, *parsed, *reply); !merged) {
    return orvdb::unexpected(std::move(merged.error()));
  }
  return json(*reply);
}

}  // namespace orvalin::desktop
