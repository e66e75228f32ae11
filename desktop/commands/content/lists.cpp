/*
 * Builds the lists a pane shows by laying local work over what the session reports. The lists of
 * realms, u-Bahns and anchors first bring the mirror up to date, then lock, read and merge; the
 * local counts need only the drafts database. Realms are merged by number and anchors by v, and
 * without a drafts database the session's rows stand alone.
 */
#include <algorithm>
#include <map>
#include <utility>

#include "core/client/realm_ops.h"
#include "core/protocol/request.h"
#include "desktop/commands/content/content.h"
#include "desktop/commands/content/internal.h"

namespace orvalin::desktop {

using namespace content;

namespace {

constexpr uint64_t kStride = store::kAnchorStride;

// A server row from one entry of the reply of `realms`.
RealmRow server_row(const orvdb::val::Val& entry) {
  RealmRow row;
  row.realm = reply_u64(entry, "realm");
  // A missing name becomes an empty text, so one incomplete entry does not fail the whole list.
  row.name = reply_text(entry, "name").value_or(std::string());
  row.long_ = reply_text(entry, "long").value_or(std::string());
  row.place = "server";
  row.system = row.realm == kSnapshotRealm || row.realm == kExportRealm;
  return row;
}

}  // namespace

Json UBahnRow::to_json() const {
  return Json::object(
      {{"u", Json(u)}, {"short", Json(short_)}, {"long", Json(long_)}, {"anchors", Json(anchors)}});
}

Json AnchorRow::to_json() const {
  // Built in key order, without the copies of an initializer list: a
  // u-Bahn may list ten thousands of these.
  Json::Object m;
  m.reserve(5);
  m.push_back({"local", Json(local)});
  m.push_back({"nl", opt_json(nl)});
  m.push_back({"nr", opt_json(nr)});
  m.push_back({"pending", Json(pending)});
  m.push_back({"v", Json(v)});
  return Json::object(std::move(m));
}

CmdResult<std::vector<RealmRow>> realms(AppState& state) {
  // A failed pull ends the command, so a list from an outdated mirror is not shown as current.
  if (CmdResult<void> p = pull_now(state); !p) return orvdb::unexpected(std::move(p.error()));
  std::vector<RealmRow> rows;
  {
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<orvdb::val::Val> reply = cmd((**s)->execute(protocol::req::Realms{}));
    if (!reply) return orvdb::unexpected(std::move(reply.error()));
    // A reply without a "realms" list gives no server rows and is not an error; local realms can
    // still follow.
    if (const orvdb::val::Val* list = reply->get("realms"); list != nullptr && list->is_list()) {
      for (const orvdb::val::Val& entry : *list->if_list()) rows.push_back(server_row(entry));
    }
  }
  // The session slot is already released here. Taking the drafts slot while holding it would
  // reverse the lock order and could deadlock with a command that uses lock_both.
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  std::vector<drafts::LocalRealm> locals;
  if (**d) {
    CmdResult<std::vector<drafts::LocalRealm>> got = cmd((**d)->local_realms());
    if (!got) return orvdb::unexpected(std::move(got.error()));
    locals = std::move(*got);
  }
  // This runs before the local realms are appended, so it marks server rows only.
  for (RealmRow& row : rows) {
    row.shadowed = std::any_of(locals.begin(), locals.end(),
                               [&](const drafts::LocalRealm& l) { return l.realm == row.realm; });
    // A failed subscription lookup counts as not subscribed instead of failing the list.
    if (**d) row.subscribed = (**d)->is_subscribed(row.realm).value_or(false);
  }
  for (const drafts::LocalRealm& l : locals) rows.push_back(RealmRow::local(l));
  // A local realm comes directly before the server realm it shadows.
  std::stable_sort(rows.begin(), rows.end(), [](const RealmRow& a, const RealmRow& b) {
    // False sorts before true: for realm 7 the local row has the key (7, false) and the server row
    // (7, true), so the local one comes first.
    return std::pair(a.realm, a.place != "local") < std::pair(b.realm, b.place != "local");
  });
  return rows;
}

CmdResult<std::vector<UBahnRow>> ubahns(AppState& state, uint64_t realm) {
  if (CmdResult<void> p = pull_unless_offline(state, realm); !p) return orvdb::unexpected(std::move(p.error()));
  // Locked only after the pull, which must run with no slot held; both slots then stay held while
  // the list is read.
  CmdResult<Both> held = lock_both(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  CmdResult<std::vector<structure::UBahn>> list = cmd(drafts::ubahn_list(held->session(), held->drafts(), realm));
  if (!list) return orvdb::unexpected(std::move(list.error()));
  std::vector<UBahnRow> rows;
  rows.reserve(list->size());
  for (structure::UBahn& b : *list) rows.push_back({b.u, std::move(b.short_), std::move(b.long_), b.anchors});
  return rows;
}

CmdResult<std::vector<AnchorRow>> anchors(AppState& state, uint64_t realm, uint64_t u) {
  if (CmdResult<void> p = pull_unless_offline(state, realm); !p) return orvdb::unexpected(std::move(p.error()));
  // Held until the return, so the offline check and the drafts read below see the same state of
  // the database.
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  drafts::Drafts* local = (*d)->get();
  bool offline = false;
  if (local != nullptr) {
    CmdResult<bool> is = cmd(local->is_local_realm(realm));
    if (!is) return orvdb::unexpected(std::move(is.error()));
    offline = *is;
  }
  std::vector<session::Anchor> listed;
  // For an offline realm the session is not asked; `listed` stays empty and all rows come from
  // drafts.
  if (!offline) {
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<std::vector<session::Anchor>> got = cmd((**s)->anchors(realm, u));
    if (!got) return orvdb::unexpected(std::move(got.error()));
    listed = std::move(*got);
  }
  std::vector<AnchorRow> rows;
  rows.reserve(listed.size());
  for (session::Anchor& a : listed) rows.push_back({a.v, std::move(a.nl), std::move(a.nr), false, false});
  // The session lists occupied vs in ascending order.
  if (local == nullptr) return rows;
  // The drafts of this u-Bahn's anchors lie over what the session listed.
  CmdResult<std::vector<drafts::Draft>> mine = cmd(local->ubahn_drafts(realm, u));
  if (!mine) return orvdb::unexpected(std::move(mine.error()));
  // The map finds the row a draft belongs to and keeps the rows in ascending v, also when a draft
  // adds a v the session did not list.
  std::map<uint64_t, AnchorRow> by_v;
  for (AnchorRow& r : rows) {
    const uint64_t v = r.v;
    by_v.insert_or_assign(v, std::move(r));
  }
  for (const drafts::Draft& dr : *mine) {
    // A v below the stride is no ordinary anchor, so its drafts add no row.
    if (dr.addr.realm != realm || dr.addr.u != u || dr.addr.v < kStride) continue;
    // An existing row is kept as it is; an empty one is added only for a new v.
    AnchorRow& row = by_v.try_emplace(dr.addr.v, AnchorRow{dr.addr.v, std::nullopt, std::nullopt, false, false})
                         .first->second;
    row.local = true;
    // Drafts of both lanes can meet in one row, so the flag is only ever set: a later Edit does
    // not clear it.
    if (dr.kind != drafts::DraftKind::Edit) row.pending = true;
    std::optional<std::string> line;
    // An empty draft clears its lane. With nl "a" and nr "b" listed, an empty NL draft leaves nl
    // null, nr "b" and `local` true.
    if (!dr.text.empty()) line = session::first_line(dr.text);
    (dr.addr.lane == model::Lane::NL ? row.nl : row.nr) = std::move(line);
  }
  rows.clear();
  for (auto& [v, row] : by_v) {
    // A row whose lanes were both emptied by drafts stays visible because `local` is set; a row
    // with neither text nor draft is dropped.
    if (row.nl || row.nr || row.local) rows.push_back(std::move(row));
  }
  return rows;
}

CmdResult<std::array<uint64_t, 3>> local_count(AppState& state) {
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  std::array<uint64_t, 3> out{0, 0, 0};
  if (!**d) return out;
  CmdResult<std::vector<drafts::Draft>> all = cmd((**d)->list());
  if (!all) return orvdb::unexpected(std::move(all.error()));
  CmdResult<std::vector<drafts::LocalRealm>> locals = cmd((**d)->local_realms());
  if (!locals) return orvdb::unexpected(std::move(locals.error()));
  out[0] = all->size();
  // Drafts in conflict are also part of the first count: five drafts, two of them in conflict,
  // give 5 and 2.
  out[1] = static_cast<uint64_t>(std::count_if(all->begin(), all->end(), [](const drafts::Draft& x) { return x.conflict; }));
  out[2] = static_cast<uint64_t>(std::count_if(locals->begin(), locals->end(), [](const drafts::LocalRealm& l) {
    return l.state == drafts::LocalState::proposal;
  }));
  return out;
}

}  // namespace orvalin::desktop
