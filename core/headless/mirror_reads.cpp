/*
 * Answers read requests by laying pending drafts over the cells of a mirror store. A request for a
 * listing, a cell or an overview first passes a realm check, then the drafts and the mirror are
 * merged: a draft wins over the mirror cell at the same address, and a draft with empty text
 * stands for a deletion. Where the mirror's cells may not be shown, drafts alone make up the
 * result. The reply builders turn these merged results into protocol values, while the anchor
 * search asks only the mirror and the change list only the drafts.
 */
#include "core/headless/mirror_reads.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <utility>

#include "core/headless/lines.h"
#include "core/headless/mirror_ops.h"
#include "core/protocol/frame.h"
#include "core/protocol/request.h"
#include "core/serve/session.h"
#include "core/ops/results.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// The mirror's database defines the realm (its cells may be read).
bool mirror_has(store::Store& mirror, uint64_t realm) { return mirror.db().has_realm(orvdb::nat::Nat(realm)); }

// Whether the mirror's cells of the realm can be shown at all.
Result<bool> mirror_shows(drafts::Drafts& d, store::Store& mirror, uint64_t realm) {
  // The two cheap refusals come first, so the drafts are asked about a local realm only when the
  // mirror could otherwise serve it.
  if (hidden_from_overlay(realm) || !mirror_has(mirror, realm)) return false;
  ORV_ASSIGN(bool offline, d.is_local_realm(realm));
  return !offline;
}

// Tells only conflict from local; a draft that carries an error still reads as local here, while
// changes_reply reports it separately.
EntryState draft_state(const drafts::Draft& d) { return d.conflict ? EntryState::conflict : EntryState::local; }

}  // namespace

std::string_view state_word(EntryState s) {
  switch (s) {
    // These words go out in the "state" field of replies, so changing one changes what clients
    // receive.
    case EntryState::local: return "local";
    case EntryState::conflict: return "conflict";
    case EntryState::synced: break;
  }
  return "synced";
}

// The one test for realms whose mirror cells must stay out of merged reads; the realm check and
// mirror_base use it too.
bool hidden_from_overlay(uint64_t realm) { return store::reserved_for_content(realm); }

namespace {

// Shared rule behind require_subscribed and require_writable. A local realm passes, a realm listed
// by the mirror needs a subscription, and must_exist matters only for a realm that is neither: it
// then fails with NOT_FOUND instead of passing.
Result<void> check_realm(drafts::Drafts& d, store::Store& mirror, uint64_t realm, bool must_exist) {
  ORV_ASSIGN(bool offline, d.is_local_realm(realm));
  // Local realms leave before the mirror's list is read, so they need no subscription and no entry
  // there.
  if (offline) return {};
  ORV_ASSIGN(auto realms, mirror.realms());
  const bool listed = std::any_of(realms.begin(), realms.end(), [realm](const auto& r) { return r.first == realm; });
  if (!listed) {
    // A hidden realm that the mirror doesn't list passes even when must_exist is set.
    if (must_exist && !hidden_from_overlay(realm)) {
      return fail(Error::msg("NOT_FOUND.realm", {{"realm", std::to_string(realm)}}));
    }
    return {};
  }
  ORV_ASSIGN(bool subscribed, d.is_subscribed(realm));
  if (subscribed) return {};
  return fail(Error::msg("NOT_SUBSCRIBED.realm", {{"realm", std::to_string(realm)}}));
}

}  // namespace

// Lets an unknown realm through, so a read of it goes on to the merge rather than failing here.
Result<void> require_subscribed(drafts::Drafts& d, store::Store& mirror, uint64_t realm) {
  return check_realm(d, mirror, realm, false);
}

Result<void> require_writable(drafts::Drafts& d, store::Store& mirror, uint64_t realm) {
  return check_realm(d, mirror, realm, true);
}

// Builds the lane in two layers: mirror cells go in as synced, then drafts replace, add or erase
// entries by v. With mirror cells at v 1, 2 and 3, an empty draft at 2 and a draft "x" at 4, the
// result is 1 synced, 3 synced, 4 local.
Result<std::vector<LaneEntry>> lane_listing(drafts::Drafts& d, store::Store& mirror, uint64_t realm, uint64_t u,
                                            model::Lane lane) {
  // The ordered map keeps one entry per v and makes the listing come out in ascending v.
  std::map<uint64_t, std::pair<std::string, EntryState>> by_v;
  ORV_ASSIGN(bool shows, mirror_shows(d, mirror, realm));
  if (shows) {
    ORV_ASSIGN(auto cells, mirror.list(realm, u, lane));
    for (auto& [v, text, state] : mark_synced(std::move(cells))) {
      (void)state;
      by_v.insert_or_assign(v, std::make_pair(std::move(text), EntryState::synced));
    }
  }
  ORV_ASSIGN(std::vector<drafts::Draft> pending, d.ubahn_drafts(realm, u));
  for (drafts::Draft& p : pending) {
    // The drafts are fetched for the whole u, so those of other lanes have to be skipped.
    if (p.addr.lane != lane) continue;
    // A deletion leaves no trace in the listing, not even its conflict state; erasing a v that the
    // mirror never had does nothing.
    if (p.text.empty()) {
      by_v.erase(p.addr.v);
    } else {
      by_v.insert_or_assign(p.addr.v, std::make_pair(std::move(p.text), draft_state(p)));
    }
  }
  std::vector<LaneEntry> out;
  out.reserve(by_v.size());
  for (auto& [v, entry] : by_v) out.push_back(LaneEntry{v, std::move(entry.first), entry.second});
  return out;
}

// Single-cell counterpart of lane_listing. A draft settles the answer without consulting the
// mirror, and a pending deletion still shows: the text is absent but the state is local or
// conflict.
Result<CellRead> overlay_cell(drafts::Drafts& d, store::Store& mirror, const model::Addr& addr) {
  ORV_ASSIGN(std::optional<drafts::Draft> pending, d.get(addr));
  if (pending) {
    CellRead r;
    if (!pending->text.empty()) r.text = std::move(pending->text);
    r.state = draft_state(*pending);
    return r;
  }
  ORV_ASSIGN(bool shows, mirror_shows(d, mirror, addr.realm));
  if (!shows) return CellRead{};
  ORV_ASSIGN(std::optional<std::string> text, mirror.get_text(addr));
  // An empty stored text is reported like a missing cell, so callers have just one form of "no
  // text" to handle.
  if (text && text->empty()) text.reset();
  return CellRead{std::move(text), EntryState::synced};
}

// Reads the mirror's own text and ignores any draft at the address. Unlike overlay_cell, it passes
// an empty stored text on as it is.
Result<std::optional<std::string>> mirror_base(drafts::Drafts& d, store::Store& mirror, const model::Addr& addr) {
  ORV_ASSIGN(bool offline, d.is_local_realm(addr.realm));
  if (offline || hidden_from_overlay(addr.realm) || !mirror_has(mirror, addr.realm)) {
    return std::optional<std::string>();
  }
  return mirror.get_text(addr);
}

Val local_realm_val(const drafts::LocalRealm& r) {
  const std::optional<error::ErrorInfo> message = r.message_info();
  // The message entry is present even without a message, holding a default Val, so the set of keys
  // stays the same.
  return Val(orvdb::val::Dict{{"realm", num(r.realm)},
                              {"name", Val(r.name)},
                              {"state", Val(std::string(drafts::state_name(r.state)))},
                              {"started", Val(r.started)},
                              {"created_ms", num(r.created_ms)},
                              {"suggest_realm", num(r.suggest_realm)},
                              {"suggest_name", Val(r.suggest_name)},
                              {"message", message ? message->to_val() : Val()}});
}

// ---- Replies of the read operations ----

Result<Val> list_reply(drafts::Drafts& d, store::Store& mirror, const Val& request) {
  ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
  ORV_ASSIGN(uint64_t u, protocol::get_u64(request, "u"));
  ORV_ASSIGN(std::string lane_text, protocol::get_str(request, "lane"));
  ORV_ASSIGN(model::Lane lane, model::Lane::parse(lane_text));
  // The realm check must precede the listing, which does not look at subscriptions itself.
  ORV_TRY(require_subscribed(d, mirror, realm));
  ORV_ASSIGN(std::vector<LaneEntry> entries, lane_listing(d, mirror, realm, u, lane));
  List cells;
  cells.reserve(entries.size());
  for (LaneEntry& e : entries) {
    cells.push_back(Val(orvdb::val::Dict{
        {"v", num(e.v)}, {"text", Val(std::move(e.text))}, {"state", Val(std::string(state_word(e.state)))}}));
  }
  return protocol::ok({{"cells", Val(std::move(cells))}});
}

Result<Val> get_reply(drafts::Drafts& d, store::Store& mirror, const Val& request) {
  ORV_ASSIGN(model::Addr addr, protocol::get_addr(request));
  ORV_TRY(require_subscribed(d, mirror, addr.realm));
  ORV_ASSIGN(CellRead r, overlay_cell(d, mirror, addr));
  return protocol::ok(
      {{"text", r.text ? Val(std::move(*r.text)) : Val()}, {"state", Val(std::string(state_word(r.state)))}});
}

// Joins the two lane listings into one row per v, keeping only the first line of each text. If v 7
// has a synced NL cell and its NR cell is deleted by a draft, the row has nl filled, nr left as a
// default Val and local true.
Result<Val> overview_reply(drafts::Drafts& d, store::Store& mirror, uint64_t realm, uint64_t u) {
  ORV_TRY(require_subscribed(d, mirror, realm));
  ORV_ASSIGN(std::vector<LaneEntry> nl, lane_listing(d, mirror, realm, u, model::Lane::NL));
  ORV_ASSIGN(std::vector<LaneEntry> nr, lane_listing(d, mirror, realm, u, model::Lane::NR));
  struct Row {
    Val nl, nr;
    bool local = false;
  };
  // Indexing creates the row on first use, so a v found in one lane only still gets a row.
  std::map<uint64_t, Row> rows;
  for (const LaneEntry& e : nl) {
    Row& r = rows[e.v];
    r.nl = Val(session::first_line(e.text));
    r.local = r.local || e.state != EntryState::synced;
  }
  for (const LaneEntry& e : nr) {
    Row& r = rows[e.v];
    r.nr = Val(session::first_line(e.text));
    // The flag is combined with its earlier value so that a synced NR cell cannot clear a change
    // already noted for NL.
    r.local = r.local || e.state != EntryState::synced;
  }
  // A pending deletion hides its cell from the listing, yet the row still
  // shows a local change when the other lane keeps it.
  ORV_ASSIGN(std::vector<drafts::Draft> pending, d.ubahn_drafts(realm, u));
  for (const drafts::Draft& p : pending) {
    // Uses find, not indexing: a v whose cells are all gone must not come back as an empty row.
    auto it = rows.find(p.addr.v);
    if (p.text.empty() && it != rows.end()) it->second.local = true;
  }
  List out;
  out.reserve(rows.size());
  for (auto& [v, r] : rows) {
    out.push_back(Val(orvdb::val::Dict{
        {"v", num(v)}, {"nl", std::move(r.nl)}, {"nr", std::move(r.nr)}, {"local", Val(r.local)}}));
  }
  return protocol::ok({{"anchors", Val(std::move(out))}});
}

// Gives session anchors the same row shape as overview_reply; drafts play no part, so local is
// false throughout.
Val session_overview(const std::vector<session::Anchor>& anchors) {
  List out;
  out.reserve(anchors.size());
  for (const session::Anchor& a : anchors) {
    out.push_back(Val(orvdb::val::Dict{{"v", num(a.v)},
                                       {"nl", a.nl ? Val(*a.nl) : Val()},
                                       {"nr", a.nr ? Val(*a.nr) : Val()},
                                       {"local", Val(false)}}));
  }
  return protocol::ok({{"anchors", Val(std::move(out))}});
}

// Lists the mirror's realms first, subscribed or not, then the local ones. Entries differ by
// "where": server entries carry "subscribed", local entries carry "state".
Result<Val> local_realms_reply(drafts::Drafts& d, store::Store& mirror) {
  ORV_ASSIGN(std::vector<uint64_t> subs, d.subscriptions());
  ORV_ASSIGN(auto realms, mirror.realms());
  List out;
  for (auto& [number, name] : realms) {
    const bool subscribed = std::find(subs.begin(), subs.end(), number) != subs.end();
    out.push_back(Val(orvdb::val::Dict{{"realm", num(number)},
                                       {"name", Val(std::move(name))},
                                       {"where", Val("server")},
                                       {"subscribed", Val(subscribed)}}));
  }
  ORV_ASSIGN(std::vector<drafts::LocalRealm> offline, d.local_realms());
  for (drafts::LocalRealm& r : offline) {
    out.push_back(Val(orvdb::val::Dict{{"realm", num(r.realm)},
                                       {"name", Val(std::move(r.name))},
                                       {"where", Val("local")},
                                       {"state", Val(std::string(drafts::state_name(r.state)))}}));
  }
  return protocol::ok({{"realms", Val(std::move(out))}});
}

Result<Val> local_status_reply(drafts::Drafts& d, store::Store& mirror) {
  ORV_ASSIGN(std::optional<std::string> origin, mirror.get_meta(store::meta::kOrigin));
  ORV_ASSIGN(std::vector<drafts::Draft> pending, d.list());
  // The "changes" number counts pending drafts of every kind, deletions and conflicts included.
  return protocol::ok({{"store_id", Val(mirror.store_id())},
                       {"origin", origin ? Val(std::move(*origin)) : Val()},
                       {"journal_head", num(mirror.journal_head())},
                       {"changes", num(pending.size())}});
}

Result<Val> find_anchor_reply(drafts::Drafts& d, store::Store& mirror, const Val& request) {
  constexpr uint64_t kDefaultLimit = 50, kMaxLimit = 1000;
  ORV_ASSIGN(std::optional<uint64_t> realm, protocol::opt_u64(request, "realm"));
  std::vector<uint64_t> realms;
  if (realm) {
    // A realm named in the request is checked; without one, the search covers the subscribed
    // realms, which need no check.
    ORV_TRY(require_subscribed(d, mirror, *realm));
    realms.push_back(*realm);
  } else {
    ORV_ASSIGN(realms, d.subscriptions());
  }
  ORV_ASSIGN(std::optional<uint64_t> limit, protocol::opt_u64(request, "limit"));
  // A missing limit becomes 50, 0 becomes 1 and 5000 becomes 1000.
  const uint64_t n = std::clamp<uint64_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
  ORV_ASSIGN(std::string text, protocol::get_str(request, "text"));
  ORV_ASSIGN(std::optional<uint64_t> u, protocol::opt_u64(request, "u"));
  // The separate flag tells an absent u from a request for u 0, since both pass 0 as the value.
  ORV_ASSIGN(std::vector<store::AnchorHit> hits, mirror.find_anchors(text, realms, u.has_value(), u.value_or(0), n));
  return protocol::ok({{"anchors", Val(ops::find_hits_val(hits))}});
}

Result<Val> changes_reply(drafts::Drafts& d) {
  ORV_ASSIGN(std::vector<drafts::Draft> pending, d.list());
  List out;
  out.reserve(pending.size());
  for (const drafts::Draft& p : pending) {
    // Conflict outranks error: a draft with both reads "conflict", though its error details are
    // still looked up for the "error" field.
    const std::string_view state = p.conflict ? "conflict" : !p.error.empty() ? "error" : "local";
    const std::optional<error::ErrorInfo> info = p.error_info();
    out.push_back(Val(orvdb::val::Dict{{"realm", num(p.addr.realm)},
                                       {"u", num(p.addr.u)},
                                       {"v", num(p.addr.v)},
                                       {"lane", Val(std::string(p.addr.lane.name()))},
                                       {"state", Val(std::string(state))},
                                       {"error", info ? info->to_val() : Val()},
                                       {"updated_ms", num(p.updated_ms)}}));
  }
  return protocol::ok({{"changes", Val(std::move(out))}});
}

}  // namespace orvalin::headless
