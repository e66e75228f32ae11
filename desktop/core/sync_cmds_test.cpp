// Synchronisation and subscriptions against a real server on loopback: the
// report item by item, the attachment stage, the stop after a lost
// connection (also a server in maintenance), the refusals per mode, and the
// subscription view and its changes.
#include "desktop/core/sync_cmds.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/client/drafts.h"
#include "core/client/edits.h"
#include "core/client/sync.h"
#include "core/serve/attach_transfer.h"
#include "core/store/store.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
using model::Addr;
using model::Lane;
using store::attach::PendingAttach;
using testutil::key_of;

constexpr uint64_t kSyA = 100'000'000;

class SyncCmdsFx : public testutil::DesktopServerFx {
 protected:
  // Runs `fn` on the drafts database of the current session.
  void with_drafts(const std::function<void(drafts::Drafts&)>& fn) {
    auto d = state().drafts.lock();
    ASSERT_TRUE(d && **d);
    fn(***d);
  }
  void draft(const Addr& a, std::string_view text, std::optional<std::string> base = std::nullopt) {
    with_drafts([&](drafts::Drafts& d) { ASSERT_TRUE(drafts::save_local(d, a, text, std::move(base))); });
  }
  void local_realm(uint64_t realm, std::string_view name) {
    with_drafts([&](drafts::Drafts& d) { ASSERT_TRUE(d.create_local_realm(realm, name, {})); });
  }
  store::attach::Pending pending() { return store::attach::Pending(conn_dir_ / "anhaenge-ausstehend.json"); }
  // Queues an upload; with `content` the blob is put into the local blob
  // store first, without it the queue names a blob that is not there.
  PendingAttach queue(uint64_t realm, uint64_t u, std::string name, std::optional<std::string> content) {
    PendingAttach p;
    p.realm = realm;
    p.u = u;
    p.name = std::move(name);
    fs::path src = tmp_ / ("queued-" + p.name);
    orvtest::write_file(src, content.value_or("not kept"));
    if (content) {
      auto imported = store::attach::Blobs(conn_dir_ / "anhaenge").import_file(src);
      EXPECT_TRUE(imported);
      if (imported) std::tie(p.sha256, p.size) = *imported;
    } else {
      auto hashed = store::attach::hash_file(src);
      EXPECT_TRUE(hashed);
      if (hashed) p.sha256 = *hashed;
      p.size = 8;
    }
    EXPECT_TRUE(pending().push(p));
    return p;
  }
  std::optional<std::string> mirror_text(const Addr& a) {
    auto m = state().mirror.lock();
    EXPECT_TRUE(m && **m);
    if (!m || !**m) return std::nullopt;
    auto t = (**m)->get_text(a);
    EXPECT_TRUE(t);
    return t ? *t : std::nullopt;
  }
  bool subscribed(uint64_t realm) {
    bool out = false;
    with_drafts([&](drafts::Drafts& d) {
      auto s = d.is_subscribed(realm);
      ASSERT_TRUE(s);
      out = *s;
    });
    return out;
  }
};

// A report of one run with an item of every kind, each list in the order
// of the run.
TEST_F(SyncCmdsFx, ReportListsEveryItemInOrder) {
  for (uint64_t r : {3, 4, 5}) server_ubahn(r, "eins");
  local(protocol::req::Put{.addr = Addr{3, 1, 2 * kSyA, Lane::NL}, .text = "server text", .expect = std::nullopt});
  ASSERT_TRUE(connect_client());
  ASSERT_TRUE(abo_set(state(), 3, true));

  const Addr fresh{3, 1, kSyA, Lane::NL};
  const Addr read_only_4{4, 1, kSyA, Lane::NL};
  const Addr changed{3, 1, 2 * kSyA, Lane::NL};
  const Addr read_only_5{5, 1, kSyA, Lane::NL};
  draft(fresh, "neu");
  draft(read_only_4, "verboten");
  draft(changed, "meins", "alt");
  draft(read_only_5, "auch verboten");
  local_realm(14, "vierzehn");
  local_realm(15, "drei");  // the server has a realm of that name

  auto report = sync_all(state(), false);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->sent, 1u);
  ASSERT_EQ(report->conflicts.size(), 1u);
  EXPECT_EQ(report->conflicts[0].addr, changed.to_string());
  ASSERT_EQ(report->failed.size(), 2u);
  EXPECT_EQ(report->failed[0].addr, read_only_4.to_string());
  EXPECT_EQ(report->failed[1].addr, read_only_5.to_string());
  for (const SyncAddr& f : report->failed) EXPECT_EQ(f.error.code, "PERMISSION_DENIED") << f.error.key;
  EXPECT_EQ(report->realms_sent, (std::vector<RealmMini>{{14, "vierzehn"}}));
  ASSERT_EQ(report->realms_proposed.size(), 1u);
  const RealmRow& proposed = report->realms_proposed[0];
  EXPECT_EQ(proposed.realm, 15u);
  EXPECT_EQ(proposed.name, "drei");
  EXPECT_EQ(proposed.place, "local");
  EXPECT_EQ(proposed.state, std::optional<std::string>("proposal"));
  ASSERT_TRUE(proposed.message);
  EXPECT_EQ(proposed.message->code, "NAME_TAKEN");
  EXPECT_FALSE(proposed.suggest_name.empty());
  EXPECT_TRUE(report->realms_failed.empty());
  // The sent draft reached the mirror: by this run's pull, or by the
  // session's watcher, which may pull the same positions first.
  EXPECT_EQ(mirror_text(fresh), std::optional<std::string>("neu"));
  EXPECT_EQ(report->attach_sent + report->attach_existing + report->attach_fetched, 0u);
  EXPECT_TRUE(report->attach_errors.empty());

  // The front end's object: every field as a key, items as objects.
  Json j = report->to_json();
  for (const char* key : {"sent", "conflicts", "failed", "realms_sent", "realms_proposed", "realms_failed", "pulled",
                          "attach_sent", "attach_existing", "attach_errors", "attach_fetched"}) {
    EXPECT_TRUE(j.find(key)) << key;
  }
  EXPECT_EQ(j.if_object()->size(), 11u);
  EXPECT_EQ(j.find("realms_sent")->dump(), R"([{"name":"vierzehn","realm":14}])");
  const Json* row = &(*j.find("realms_proposed")->if_array())[0];
  EXPECT_EQ(row->if_object()->size(), 11u);
  EXPECT_EQ(*row->find("place"), Json("local"));
  EXPECT_EQ(*row->find("long"), Json(""));
  EXPECT_EQ(*row->find("message")->find("code"), Json("NAME_TAKEN"));
  EXPECT_EQ(*j.find("failed")->if_array()->at(1).find("addr"), Json(read_only_5.to_string()));
}

TEST_F(SyncCmdsFx, FailedOfflineRealmIsNamedByItsNumber) {
  ASSERT_TRUE(connect_client());
  local_realm(12, "zwoelf");
  // Without a write grant anywhere ulla may not create realms.
  local(protocol::req::GrantSet{.user = std::string(testutil::kUser), .realm = 3, .read = true, .write = false});
  auto report = sync_all(state(), false);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->realms_failed.size(), 1u);
  EXPECT_EQ(report->realms_failed[0].addr, "R12");
  EXPECT_EQ(report->realms_failed[0].error.key, "PERMISSION_DENIED.realm_read_only");
  EXPECT_TRUE(report->realms_sent.empty());
  Json item = report->realms_failed[0].to_json();
  EXPECT_EQ(item.if_object()->size(), 2u);
  EXPECT_EQ(*item.find("addr"), Json("R12"));
  EXPECT_EQ(*item.find("error")->find("key"), Json("PERMISSION_DENIED.realm_read_only"));
}

// Queued uploads: sent, already on the server, refused and missing locally,
// the failures staying queued in their order; then the fetch of what the
// mirror names, absent flag counting as false.
TEST_F(SyncCmdsFx, AttachmentStageUploadsFetchesAndKeepsFailures) {
  server_ubahn(3, "eins");
  server_ubahn(4, "eins");
  server_attachment(3, 1, "da.txt", "schon da");
  const auto only_server = server_attachment(3, 1, "nur-server.txt", "vom server");
  ASSERT_TRUE(connect_client());
  ASSERT_TRUE(abo_set(state(), 3, true));

  queue(3, 1, "neu.txt", "neuer inhalt");
  const PendingAttach refused = queue(4, 1, "nope.txt", "nur lesen");
  queue(3, 1, "da.txt", "schon da");
  const PendingAttach missing = queue(3, 1, "fehlt.txt", std::nullopt);

  auto report = sync_all(state(), true);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->attach_sent, 1u);
  EXPECT_EQ(report->attach_existing, 1u);
  ASSERT_EQ(report->attach_errors.size(), 2u);
  EXPECT_EQ(report->attach_errors[0].name, "nope.txt");
  EXPECT_EQ(report->attach_errors[0].realm, 4u);
  EXPECT_EQ(report->attach_errors[0].error.code, "PERMISSION_DENIED");
  EXPECT_EQ(report->attach_errors[1].name, "fehlt.txt");
  EXPECT_EQ(report->attach_errors[1].u, 1u);
  EXPECT_FALSE(report->attach_errors[1].error.key.empty());
  EXPECT_EQ(pending().list(), (std::vector<PendingAttach>{refused, missing}));
  Json err = report->attach_errors[0].to_json();
  EXPECT_EQ(err.if_object()->size(), 4u);
  EXPECT_EQ(*err.find("name"), Json("nope.txt"));
  EXPECT_EQ(*err.find("realm"), Json(4));
  EXPECT_EQ(*err.find("u"), Json(1));
  EXPECT_EQ(*err.find("error")->find("code"), Json("PERMISSION_DENIED"));
  {
    auto served = shared().lock();
    ASSERT_TRUE(served);
    auto rec = store::attach::attach_by_name(**served, 3, 1, "neu.txt");
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->has_value());
  }
  // Only the server's own attachment was missing here.
  EXPECT_EQ(report->attach_fetched, 1u);
  store::attach::Blobs blobs(conn_dir_ / "anhaenge");
  EXPECT_TRUE(blobs.has(only_server.sha256));

  // fetchAll false: a new server attachment stays there.
  const auto later = server_attachment(3, 1, "spaet.txt", "spaeter");
  report = sync_all(state(), false);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->attach_fetched, 0u);
  EXPECT_EQ(report->attach_errors.size(), 2u);
  EXPECT_FALSE(blobs.has(later.sha256));
  // A record whose blob cannot be had is skipped without an error.
  const auto broken = server_attachment(3, 1, "kaputt.txt", "kaputt");
  {
    auto served = shared().lock();
    ASSERT_TRUE(served);
    store::attach::store_blobs(**served).remove(broken.sha256);
  }
  report = sync_all(state(), true);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->attach_fetched, 1u);
  EXPECT_TRUE(blobs.has(later.sha256));
  EXPECT_FALSE(blobs.has(broken.sha256));
}

// Which failed items stop the run after the drafts: any failed draft or
// realm whose connection was lost, never a conflict.
TEST(SyncCut, ConnectionErrorsStopTheRun) {
  struct Case {
    const char* code;
    bool stops;
  };
  const Case cases[] = {{"IO_ERROR", true},        {"TLS_ERROR", true},  {"NOT_CONNECTED", true},
                        {"MAINTENANCE", true},     {"CONFLICT", false},  {"PERMISSION_DENIED", false},
                        {"NOT_CONNECTED_X", false}, {"INVALID", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    error::ErrorInfo info{.code = c.code, .key = std::string(c.code) + ".x", .params = {}, .message = "m"};
    const Addr a{3, 1, kSyA, Lane::NL};
    drafts::SyncResult draft_failed;
    draft_failed.failed.emplace_back(a, info);
    EXPECT_EQ(sync_cut(draft_failed), c.stops);
    drafts::SyncResult realm_failed;
    realm_failed.realms_failed.emplace_back(12, info);
    EXPECT_EQ(sync_cut(realm_failed), c.stops);
    drafts::SyncResult conflict;
    conflict.conflicts.emplace_back(a, info);
    EXPECT_FALSE(sync_cut(conflict));
    // One lost item among others is enough.
    drafts::SyncResult mixed;
    mixed.failed.emplace_back(a, error::ErrorInfo{.code = "PERMISSION_DENIED", .key = "", .params = {}, .message = ""});
    mixed.failed.emplace_back(a, info);
    EXPECT_EQ(sync_cut(mixed), c.stops);
  }
}

// A server in maintenance refuses the drafts: the run reports them and
// zeros for the later steps, the queued upload stays; once the server is
// back the next run does the rest.
TEST_F(SyncCmdsFx, MaintenanceStopsTheRunAfterTheDrafts) {
  server_ubahn(3, "eins");
  const auto on_server = server_attachment(3, 1, "s.txt", "vom server");
  ASSERT_TRUE(connect_client());
  ASSERT_TRUE(abo_set(state(), 3, true));
  const Addr a{3, 1, kSyA, Lane::NL};
  draft(a, "waehrend der wartung");
  const PendingAttach queued = queue(3, 1, "neu.txt", "neu");
  {
    auto served = shared().lock();
    ASSERT_TRUE(served);
    store::attach::store_blobs(**served).remove(on_server.sha256);
  }
  ASSERT_TRUE(shared().enter_maintenance("MAINTENANCE.compact"));
  auto report = sync_all(state(), true);
  ASSERT_TRUE(shared().leave_maintenance());
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->sent, 0u);
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].addr, a.to_string());
  EXPECT_EQ(report->failed[0].error.code, "MAINTENANCE");
  EXPECT_EQ(report->pulled, 0u);
  EXPECT_EQ(report->attach_sent + report->attach_existing + report->attach_fetched, 0u);
  EXPECT_TRUE(report->attach_errors.empty());
  EXPECT_EQ(pending().list(), std::vector<PendingAttach>{queued});

  report = sync_all(state(), false);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->sent, 1u);
  EXPECT_TRUE(report->failed.empty());
  EXPECT_EQ(report->attach_sent, 1u);
  EXPECT_EQ(mirror_text(a), std::optional<std::string>("waehrend der wartung"));  // pulled here or by the watcher
  EXPECT_TRUE(pending().list().empty());
}

// A connection that is gone: the draft fails with the transport's error and
// the run still answers with its report instead of the pull's failure.
TEST_F(SyncCmdsFx, LostConnectionStopsTheRunAfterTheDrafts) {
  server_ubahn(3, "eins");
  ASSERT_TRUE(connect_client());
  ASSERT_TRUE(abo_set(state(), 3, true));
  const Addr a{3, 1, kSyA, Lane::NL};
  draft(a, "ohne server");
  queue(3, 1, "neu.txt", "neu");
  running_.reset();
  auto report = sync_all(state(), true);
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->failed.size(), 1u);
  const std::string code = report->failed[0].error.code;
  EXPECT_TRUE(code == "IO_ERROR" || code == "TLS_ERROR" || code == "NOT_CONNECTED") << code;
  EXPECT_EQ(report->pulled, 0u);
  EXPECT_EQ(report->attach_sent + report->attach_fetched, 0u);
  EXPECT_EQ(pending().list().size(), 1u);
  // Without the rule the pull would have failed the command.
  EXPECT_FALSE(pull_mirror(state()));
}

TEST_F(SyncCmdsFx, RefusalsPerMode) {
  struct Case {
    const char* mode;
    std::function<CmdResult<SessionInfo>()> open;  // null: none
    const char* sync;
    const char* abos;
    const char* abo_set;
  };
  const Case cases[] = {
      {"no session", nullptr, "NOT_AVAILABLE.no_session", "NOT_AVAILABLE.no_session", "NOT_AVAILABLE.no_session"},
      {"single", [this] { return open_single(); }, "NOT_CONNECTED.sync", "NOT_AVAILABLE.abos_client_only",
       "NOT_AVAILABLE.abos_client_only"},
      {"server", [this] { return open_hosted(); }, "NOT_CONNECTED.sync", "NOT_AVAILABLE.abos_client_only",
       "NOT_AVAILABLE.abos_client_only"},
      {"offline", [this] { return go_offline(); }, "NOT_CONNECTED.sync", "ok", "ok"},
      {"remote without drafts", [this] { return open_remote_bare(); }, "NOT_AVAILABLE.sync_client_only",
       "NOT_AVAILABLE.abos_client_only", "NOT_AVAILABLE.abos_client_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(reopen(c.open));
    EXPECT_EQ(key_of(sync_all(state(), true)), c.sync);
    EXPECT_EQ(key_of(abos(state())), c.abos);
    EXPECT_EQ(key_of(abo_set(state(), 3, true)), c.abo_set);
    EXPECT_EQ(key_of(abo_set(state(), 3, false)), c.abo_set);
  }
}

TEST_F(SyncCmdsFx, AbosListTheServersRealmsAndSetChangesTheMirror) {
  local(protocol::req::SnapshotInit{});
  local(protocol::req::ExportInit{});
  server_ubahn(3, "eins");
  server_ubahn(4, "eins");
  const Addr in3{3, 1, kSyA, Lane::NL};
  local(protocol::req::Put{.addr = in3, .text = "drei eins", .expect = std::nullopt});
  ASSERT_TRUE(connect_client());
  auto listed = with_session(state(), [](session::Session& s) { return s.realms(); });
  ASSERT_TRUE(listed);
  bool system_listed = false;
  for (const auto& [r, name] : *listed) system_listed |= r == store::kSnapshotRealm || r == store::kExportRealm;
  ASSERT_TRUE(system_listed) << "the session should list a system realm";

  auto rows = abos(state());
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<AboRow>{{3, "drei", false, true}, {4, "vier", false, true}, {5, "fuenf", false, true}}));
  EXPECT_EQ(rows->front().to_json().dump(), R"({"filled":true,"name":"drei","realm":3,"subscribed":false})");

  // On in client mode: subscribed and pulled at once.
  ASSERT_TRUE(abo_set(state(), 3, true));
  EXPECT_EQ(mirror_text(in3), std::optional<std::string>("drei eins"));
  // A realm made offline with a server realm's number hides that row.
  local_realm(5, "fuenf-lokal");
  rows = abos(state());
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<AboRow>{{3, "drei", true, true}, {4, "vier", false, true}}));

  // Off in client mode: the realm leaves the mirror.
  ASSERT_TRUE(abo_set(state(), 3, false));
  EXPECT_EQ(mirror_text(in3), std::nullopt);
  EXPECT_FALSE(subscribed(3));

  // On while offline only records it; the next connection fetches it.
  ASSERT_TRUE(go_offline());
  ASSERT_TRUE(abo_set(state(), 4, true));
  rows = abos(state());
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(*rows, (std::vector<AboRow>{{3, "drei", false, true}, {4, "vier", true, false}}));
  ASSERT_TRUE(connect_client());
  rows = abos(state());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(1), (AboRow{4, "vier", true, true}));
  // Off while offline purges the mirror as well.
  ASSERT_TRUE(go_offline());
  ASSERT_TRUE(abo_set(state(), 4, false));
  EXPECT_FALSE(subscribed(4));
  ASSERT_TRUE(connect_client());
  rows = abos(state());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(1), (AboRow{4, "vier", false, true}));
}

}  // namespace
}  // namespace orvalin::desktop
