/*
 * Carries out the desktop's synchronisation with the server and manages which realms are
 * subscribed. A sync first sends the local drafts, then, if the connection held, the waiting
 * attachments, then pulls the mirror, and gathers the outcome of every step in one report for the
 * front end. The commands share the session, drafts and mirror slots of AppState, each with its
 * own lock and each possibly empty, so a slot is checked whenever it is taken. Where locks nest,
 * drafts comes first and session or mirror inside it.
 */
#include "desktop/core/sync_cmds.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "core/client/drafts.h"
#include "core/client/pull.h"
#include "core/client/sync.h"
#include "core/serve/attach_transfer.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/core/client_session.h"
#include "desktop/core/sessions.h"

namespace orvalin::desktop {

namespace {

// The stored error details are wrapped as a remote error again, because the test for a lost
// connection takes an error and not its details.
bool sync_lost(const error::ErrorInfo& info) { return drafts::connection_lost(error::Error::remote(info)); }

SyncAddr sync_addr(std::string addr, error::ErrorInfo info) { return SyncAddr{std::move(addr), CmdError::from(std::move(info))}; }

// Whether the current session is remote; "NOT_AVAILABLE.no_session".
CmdResult<bool> session_is_remote(AppState& state) {
  // The lock ends with this call, so later steps take the session again and check it anew.
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  return std::holds_alternative<session::Session::Remote>((**s)->backend());
}

// The drafts of the run sent to the server, with the session held inside
// the drafts slot.
CmdResult<drafts::SyncResult> sync_drafts(AppState& state) {
  // Drafts before session, the order abo_set uses too; nesting them the other way round elsewhere
  // could deadlock. Both stay locked until the sending is over.
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  if (!**d) return orvdb::unexpected(key_error("NOT_AVAILABLE.sync_client_only"));
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  return cmd(drafts::sync(***s, ***d));
}

// The waiting uploads sent: their counts and errors into the report.
CmdResult<void> sync_uploads(AppState& state, SyncReport& report) {
  CmdResult<store::attach::Blobs> blobs = local_blobs(state);
  if (!blobs) return orvdb::unexpected(std::move(blobs.error()));
  CmdResult<std::optional<std::filesystem::path>> list = pending_attach(state);
  if (!list) return orvdb::unexpected(std::move(list.error()));
  // Without a list of waiting uploads there is nothing to send. That is a success, and the report
  // keeps its initial counts.
  if (!*list) return {};
  store::attach::Flushed flushed;
  // The result leaves through the captured variable, since the callback itself reports just
  // success or failure. Uploads that fail one by one do not fail this call; they arrive in
  // flushed.errors.
  CmdResult<void> ran = with_session(state, [&](session::Session& s) -> CmdResult<void> {
    flushed = store::attach::Pending(**list).flush(s, *blobs);
    return {};
  });
  if (!ran) return ran;
  report.attach_sent = flushed.sent;
  report.attach_existing = flushed.existing.size();
  for (store::attach::UploadError& err : flushed.errors) {
    report.attach_errors.push_back(AttachErr{std::move(err.name), err.realm, err.u, CmdError::from(std::move(err.error))});
  }
  return {};
}

}  // namespace

Json SyncAddr::to_json() const { return Json::object({{"addr", Json(addr)}, {"error", error.to_json()}}); }

// Every key is written even when its list is empty or its count is zero, so the reader need not
// test for missing keys.
Json SyncReport::to_json() const {
  auto list = [](const auto& items) {
    Json::Array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(item.to_json());
    return Json::array(std::move(out));
  };
  return Json::object({{"sent", Json(sent)},
                       {"conflicts", list(conflicts)},
                       {"failed", list(failed)},
                       {"realms_sent", list(realms_sent)},
                       {"realms_proposed", list(realms_proposed)},
                       {"realms_failed", list(realms_failed)},
                       {"pulled", Json(pulled)},
                       {"attach_sent", Json(attach_sent)},
                       {"attach_existing", Json(attach_existing)},
                       {"attach_errors", list(attach_errors)},
                       {"attach_fetched", Json(attach_fetched)}});
}

Json AboRow::to_json() const {
  return Json::object(
      {{"realm", Json(realm)}, {"name", Json(name)}, {"subscribed", Json(subscribed)}, {"filled", Json(filled)}});
}

// One lost connection among the failed drafts or realms is enough. Other failures do not count as
// a cut, and conflicts are not looked at.
bool sync_cut(const drafts::SyncResult& result) {
  return std::any_of(result.failed.begin(), result.failed.end(), [](const auto& f) { return sync_lost(f.second); }) ||
         std::any_of(result.realms_failed.begin(), result.realms_failed.end(),
                     [](const auto& f) { return sync_lost(f.second); });
}

CmdResult<SyncReport> sync_all(AppState& state, bool fetch_all) {
  CmdResult<bool> remote = session_is_remote(state);
  if (!remote) return orvdb::unexpected(std::move(remote.error()));
  // A local session has no server to send to, so the call is refused before any draft is touched.
  if (!*remote) return orvdb::unexpected(key_error("NOT_CONNECTED.sync"));
  CmdResult<drafts::SyncResult> done = sync_drafts(state);
  if (!done) return orvdb::unexpected(std::move(done.error()));
  drafts::SyncResult& result = *done;

  SyncReport report;
  // After a lost connection the remaining network steps are skipped, yet the call still succeeds:
  // the report names what was sent and what failed, with the pull and attachment fields left at
  // their initial values.
  if (!sync_cut(result)) {
    if (CmdResult<void> up = sync_uploads(state, report); !up) return orvdb::unexpected(std::move(up.error()));
    // Pulled after the sending, so that the mirror can take in what this run has just changed on
    // the server.
    CmdResult<uint64_t> pulled = pull_mirror(state);
    if (!pulled) return orvdb::unexpected(std::move(pulled.error()));
    report.pulled = *pulled;
    // Fetching attachments is an extra: its failure is reported as 0 fetched and does not spoil a
    // sync that has otherwise succeeded.
    if (fetch_all) report.attach_fetched = fetch_all_attachments(state).value_or(0);
  }

  report.sent = result.sent.size();
  // These loops move the error details out of the result, so sync_cut, which reads them, has to
  // run before this point.
  for (auto& [addr, info] : result.conflicts) report.conflicts.push_back(sync_addr(addr.to_string(), std::move(info)));
  for (auto& [addr, info] : result.failed) report.failed.push_back(sync_addr(addr.to_string(), std::move(info)));
  for (auto& [realm, name] : result.realms_sent) report.realms_sent.push_back(RealmMini{realm, std::move(name)});
  for (const drafts::LocalRealm& r : result.realms_proposed) report.realms_proposed.push_back(RealmRow::local(r));
  for (auto& [realm, info] : result.realms_failed) {
    // A realm has no entry address, so its number stands in the address field: realm 7 becomes
    // "R7".
    report.realms_failed.push_back(sync_addr("R" + std::to_string(realm), std::move(info)));
  }
  return report;
}

CmdResult<std::vector<AboRow>> abos(AppState& state) {
  std::vector<std::pair<uint64_t, std::string>> realms;
  {
    // The session is held for the listing alone and released before drafts is locked, which avoids
    // nesting the two in the opposite order to sync_drafts.
    auto s = lock(state.session);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
    Result<std::vector<std::pair<uint64_t, std::string>>> listed = (**s)->realms();
    if (!listed) return orvdb::unexpected(e(std::move(listed.error())));
    realms = std::move(*listed);
  }
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  if (!**d) return orvdb::unexpected(key_error("NOT_AVAILABLE.abos_client_only"));
  drafts::Drafts& db = ***d;
  Result<std::vector<uint64_t>> subs = db.subscriptions();
  if (!subs) return orvdb::unexpected(e(std::move(subs.error())));
  Result<std::vector<uint64_t>> unfilled = db.unfilled();
  if (!unfilled) return orvdb::unexpected(e(std::move(unfilled.error())));
  Result<std::vector<drafts::LocalRealm>> locals = db.local_realms();
  if (!locals) return orvdb::unexpected(e(std::move(locals.error())));

  const std::set<uint64_t> subscribed(subs->begin(), subs->end());
  // Holds the realms not yet filled, despite the short name; a row counts as filled when its realm
  // is absent here.
  const std::set<uint64_t> empty(unfilled->begin(), unfilled->end());
  // Realms that cannot be subscribed to are not offered: the snapshot and export realms and those
  // that exist as local drafts.
  std::set<uint64_t> left_out = {store::kSnapshotRealm, store::kExportRealm};
  for (const drafts::LocalRealm& r : *locals) left_out.insert(r.realm);
  std::vector<AboRow> rows;
  for (auto& [realm, name] : realms) {
    if (left_out.count(realm)) continue;
    // Example: realm 7 in both the subscriptions and the unfilled list gives subscribed true and
    // filled false. A realm in neither list gives subscribed false and filled true.
    rows.push_back(AboRow{realm, std::move(name), subscribed.count(realm) > 0, empty.count(realm) == 0});
  }
  return rows;
}

CmdResult<void> abo_set(AppState& state, uint64_t realm, bool on) {
  // Asked before drafts is locked, because this check takes the session lock itself. The answer
  // decides below which store an unsubscribe works on and whether a subscribe is followed by a
  // pull.
  CmdResult<bool> remote = session_is_remote(state);
  if (!remote) return orvdb::unexpected(std::move(remote.error()));
  {
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    if (!**d) return orvdb::unexpected(key_error("NOT_AVAILABLE.abos_client_only"));
    drafts::Drafts& db = ***d;
    if (!on) {
      // With a remote session the realm's local copy is in the mirror, so the unsubscribe works on
      // that store; with a local session it works on the session's own store.
      if (*remote) {
        auto m = lock(state.mirror);
        if (!m) return orvdb::unexpected(std::move(m.error()));
        if (!**m) return orvdb::unexpected(key_error("NOT_FOUND.mirror"));
        return cmd(drafts::unsubscribe(***m, db, realm));
      }
      auto s = lock(state.session);
      if (!s) return orvdb::unexpected(std::move(s.error()));
      if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
      if (auto* local = std::get_if<session::Session::Local>(&(**s)->backend())) {
        return cmd(drafts::unsubscribe(local->store, db, realm));
      }
      return {};
    }
    // The subscription is recorded for local sessions too. The block then ends and releases drafts
    // before the pull starts.
    if (Result<void> sub = db.subscribe(realm); !sub) return orvdb::unexpected(e(std::move(sub.error())));
  }
  // Without a server there is nothing to pull, so a local session is done once the subscription is
  // recorded.
  if (!*remote) return {};
  CmdResult<uint64_t> pulled = pull_mirror(state);
  if (!pulled) return orvdb::unexpected(std::move(pulled.error()));
  return {};
}

}  // namespace orvalin::desktop
