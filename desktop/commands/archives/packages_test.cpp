// Package files from the desktop: the summary, the dry run and the import
// in every kind of session, the refusals that come before the file is read,
// and writing a package with the blobs a client has to fetch first.
#include <gtest/gtest.h>

#include "core/backup/package_archive.h"
#include "core/backup/package_write.h"
#include "desktop/commands/archives/archives.h"
#include "desktop/core/attachments.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;
namespace fs = std::filesystem;

std::string pkg_text(const Json& j, std::string_view key) {
  const Json* v = j.find(key);
  return v && v->if_string() ? *v->if_string() : (v ? v->dump() : std::string("<none>"));
}

// Supplies the package folder and a small source store to the tests below, on top of the server
// and session helpers it inherits.
class PackagesFx : public testutil::DesktopServerFx {
 protected:
  fs::path pkg(std::string_view name) {
    // Made on each call, which does nothing when the folder exists, so a test can use the path
    // without any setup.
    fs::create_directories(tmp_ / "pakete");
    return tmp_ / "pakete" / std::string(name);
  }
  // A single store with R3 "drei", u1 "eins", one anchor and one attachment.
  void open_source() {
    ASSERT_EQ(key_of(open_single("quelle")), "ok");
    using namespace protocol::req;
    // The file goes into the blob store first, because the attachment request further down names
    // it only by digest and size.
    auto blobs = local_blobs(state());
    ASSERT_TRUE(blobs);
    orvtest::write_file(tmp_ / "bild.png", "PNG-Inhalt");
    auto blob = blobs->import_file(tmp_ / "bild.png");
    ASSERT_TRUE(blob);
    auto made = with_session(state(), [&](session::Session& s) -> Result<void> {
      // The order is that of dependence: the realm, then its u-Bahn, then what lies in the u-Bahn.
      // ORV_TRY leaves at the first request that fails, and the assertion after the block shows
      // its message.
      ORV_TRY(s.execute(RealmCreate{.realm = 3, .name = "drei", .long_ = ""}));
      ORV_TRY(s.execute(UbahnNames{.realm = 3, .u = 1, .short_ = "eins", .long_ = ""}));
      ORV_TRY(s.execute(AnchorCreate{.realm = 3, .u = 1, .text = "Anfang"}));
      ORV_TRY(s.execute(AttachAdd{3, 1, std::nullopt, "bild.png", blob->first, blob->second}));
      return {};
    });
    ASSERT_TRUE(made) << made.error().message;
  }
  std::vector<std::string> realm_names() {
    // A failed read is recorded as a test failure and yields an empty list, so callers can compare
    // the result directly.
    auto r = with_session(state(), [](session::Session& s) { return s.realms(); });
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> out;
    if (r)
      for (auto& [n, name] : *r) out.push_back(name);
    return out;
  }
};

// Walks one realm package and one u-Bahn package from a first store to a second one, checking
// summary, plan and result on the way.
TEST_F(PackagesFx, SummaryTestAndApplyBetweenStores) {
  ASSERT_NO_FATAL_FAILURE(open_source());
  // The blanks around the path are deliberate: the reported path has to come back without them.
  auto realm_pkg = package_export(state(), 3, 0, "  " + pkg("drei.ovlp").string() + " ");
  ASSERT_TRUE(realm_pkg) << realm_pkg.error().message;
  EXPECT_EQ(realm_pkg->path, pkg("drei.ovlp").string());
  EXPECT_EQ(realm_pkg->bytes, fs::file_size(pkg("drei.ovlp")));
  EXPECT_EQ(realm_pkg->ubahns, 1u);
  EXPECT_EQ(realm_pkg->attachments, 1u);
  auto u_pkg = package_export(state(), 3, 1, pkg("eins.ovlp").string());
  ASSERT_TRUE(u_pkg) << u_pkg.error().message;

  auto realm_info = package_info(pkg("drei.ovlp").string());
  ASSERT_TRUE(realm_info) << realm_info.error().message;
  // The number of cells and the time are taken from the result itself, as the test cannot know
  // them beforehand. The 10 attachment bytes are the length of "PNG-Inhalt".
  EXPECT_EQ(realm_info->to_json().dump(),
            Json::object({{"unit", Json("realm")},
                          {"realm", Json(3)},
                          {"u", Json()},
                          {"name", Json("drei")},
                          {"realm_name", Json("drei")},
                          {"ubahns", Json(1)},
                          {"cells", Json(realm_info->cells)},
                          {"attachments", Json(1)},
                          {"attachment_bytes", Json(10)},
                          {"user", Json(os_user())},
                          {"ts_ms", Json(realm_info->ts_ms)},
                          {"ulist", Json::array({Json::object({{"u", Json(1)}, {"short", Json("eins")}})})}})
                .dump());
  // Needed because the comparison above sets the cell count against itself and would accept 0.
  EXPECT_GT(realm_info->cells, 0u);
  auto u_info = package_info(pkg("eins.ovlp").string());
  ASSERT_TRUE(u_info) << u_info.error().message;
  EXPECT_EQ(u_info->unit, "ubahn");
  EXPECT_EQ(u_info->u, 1u);
  EXPECT_EQ(u_info->name, "eins");
  EXPECT_EQ(u_info->realm_name, "drei");

  // A file that is absent and a file that is no package must give different keys.
  auto missing = package_info(pkg("fehlt.ovlp").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "NOT_FOUND.package_file");
  orvtest::write_file(pkg("kaputt.ovlp"), "kein Paket");
  EXPECT_EQ(key_of(package_info(pkg("kaputt.ovlp").string())), "INVALID.package_file");

  // Into a second store: the dry run writes nothing, the apply writes.
  ASSERT_EQ(key_of(open_single("ziel")), "ok");
  // Realm 0 and u 0 leave the target open, so the plan has to announce a new realm.
  auto plan = package_test(state(), pkg("drei.ovlp").string(), 0, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(pkg_text(*plan, "unit"), "realm");
  EXPECT_EQ(pkg_text(*plan, "create"), "true");
  // No sequence number exists yet, because the dry run writes nothing; after the apply the same
  // field must be filled.
  EXPECT_EQ(pkg_text(*plan, "first_seq"), "null");
  EXPECT_EQ(pkg_text(*plan, "records_refused"), "0");
  const std::string sha = pkg_text(*plan, "sha256");
  // A SHA-256 digest in hexadecimal has 64 digits.
  EXPECT_EQ(sha.size(), 64u);
  // The store was opened empty, so any realm here would have been written by the dry run.
  EXPECT_TRUE(realm_names().empty());
  auto applied = package_apply(state(), pkg("drei.ovlp").string(), sha, 0, 0, pkg_text(*plan, "name"));
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_NE(pkg_text(*applied, "first_seq"), "null");
  EXPECT_EQ(pkg_text(*applied, "sha256"), sha);
  EXPECT_EQ(realm_names(), std::vector<std::string>{"drei"});
  const uint64_t r = std::stoull(pkg_text(*applied, "realm"));  // the target picks the number
  // The number announced by the dry run must be the one the import then uses.
  EXPECT_EQ(pkg_text(*applied, "realm"), pkg_text(*plan, "realm"));
  // Reads the anchor through the imported realm's number, to show that the content came along and
  // not just the names.
  auto text = with_session(state(), [&](session::Session& s) { return s.get_text({r, 1, 100000000, model::Lane::NL}); });
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "Anfang");
  auto records = attachments(state(), r, 1);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);

  // The u-Bahn package as a new u-Bahn of the imported realm.
  auto u_plan = package_test(state(), pkg("eins.ovlp").string(), r, 0);
  ASSERT_TRUE(u_plan) << u_plan.error().message;
  // u 0 within an existing realm asks for a new u-Bahn. The realm package already brought u1, so
  // this one becomes u2.
  auto u_applied = package_apply(state(), pkg("eins.ovlp").string(), pkg_text(*u_plan, "sha256"), r, 0,
                                 pkg_text(*u_plan, "name"));
  ASSERT_TRUE(u_applied) << u_applied.error().message;
  EXPECT_EQ(pkg_text(*u_applied, "u"), "2");
}

// Covers the digest comparison in package_apply, which has to stop the import before anything is
// written.
TEST_F(PackagesFx, AFileChangedAfterTheTestIsNotImported) {
  ASSERT_NO_FATAL_FAILURE(open_source());
  ASSERT_TRUE(package_export(state(), 3, 0, pkg("drei.ovlp").string()));
  ASSERT_TRUE(package_export(state(), 3, 1, pkg("eins.ovlp").string()));
  ASSERT_EQ(key_of(open_hosted()), "ok");
  // The store already has realms of its own, so the check at the end compares with this list
  // instead of expecting an empty one.
  const std::vector<std::string> before = realm_names();
  auto plan = package_test(state(), pkg("drei.ovlp").string(), 0, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(pkg_text(*plan, "renamed"), "true");  // the server has a "drei"
  // The replacement is itself a valid package, so only the changed digest can be the reason for
  // the refusal.
  fs::copy_file(pkg("eins.ovlp"), pkg("drei.ovlp"), fs::copy_options::overwrite_existing);
  auto applied =
      package_apply(state(), pkg("drei.ovlp").string(), pkg_text(*plan, "sha256"), 0, 0, pkg_text(*plan, "name"));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().key, "CONFLICT.ladestation_changed");
  EXPECT_TRUE(applied.error().params.empty());
  // The refusal must leave the realms as they were.
  EXPECT_EQ(realm_names(), before);
}

// The path does not exist, so reading it would give NOT_FOUND.package_file. Any other key shows
// that the session check came first.
TEST_F(PackagesFx, MirrorSessionsAreRefusedBeforeTheFileIsRead) {
  const std::string nowhere = (tmp_ / "gibt-es-nicht.ovlp").string();
  EXPECT_EQ(key_of(package_test(state(), nowhere, 3, 0)), "NOT_AVAILABLE.no_session");
  ASSERT_EQ(key_of(connect_client()), "ok");
  // Three different ways to open a session that reports itself as a mirror; each must be refused
  // in the same way.
  const std::vector<std::function<CmdResult<SessionInfo>()>> opens = {
      [&] { return go_offline(); }, [&] { return open_mirror_folder(); }, [&] { return open_archive_store(); }};
  for (size_t i = 0; i < opens.size(); ++i) {
    // Puts the index of the opener into failure messages, since the loop body is the same for all
    // of them.
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(reopen(opens[i]));
    EXPECT_EQ(key_of(package_test(state(), nowhere, 3, 1)), "NOT_CONNECTED.package");
    // The digest is made up, which does no harm here: the refusal comes before it is compared.
    EXPECT_EQ(key_of(package_apply(state(), nowhere, std::string(64, 'a'), 3, 0, "x")), "NOT_CONNECTED.package");
  }
  // A session that can import reads the file: now its absence shows.
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return open_single("leer"); }));
  auto read = package_test(state(), nowhere, 0, 0);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().key, "NOT_FOUND.package_file");
}

// Follows a client through export and import: offline without the blob, connected with a waiting
// draft, and connected without one.
TEST_F(PackagesFx, ClientSessionsExportFetchingBlobsAndImportOnTheServer) {
  server_ubahn(3, "zwei");  // u2 beside the realm's first u-Bahn
  // Attached on the server side, so the client learns of the record by pulling but does not hold
  // its bytes yet.
  const auto record = server_attachment(3, 2, "bild.png", "PNG-Inhalt");
  const model::Addr cell{3, 2, 100000000, model::Lane::NL};
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  // A path of blanks counts as no path at all.
  EXPECT_EQ(key_of(package_export(state(), 3, 2, "   ")), "INVALID.export_dir_missing");

  // Offline the blob that was never fetched cannot be packed.
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return go_offline(); }));
  auto offline = package_export(state(), 3, 2, pkg("offline.ovlp").string());
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().key, "NOT_FOUND.package_attachments_missing");
  // The missing blob is noticed before writing starts, so no half-made file stays behind.
  EXPECT_FALSE(fs::exists(pkg("offline.ovlp")));

  // Connected: unsent drafts first, then the blob is fetched and packed.
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return connect_client(); }));
  ASSERT_TRUE(drafts_db()->save(cell, "Entwurf", std::nullopt));
  // The draft lies in u2, so both the export of the whole realm and that of u2 alone must count it
  // once.
  for (uint64_t u : {0, 2}) {
    auto waiting = package_export(state(), 3, u, pkg("eins.ovlp").string());
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().key, "CONFLICT.export_sync_first");
    EXPECT_EQ(waiting.error().params.at("count"), "1");
  }
  // This package is never written, so the key also shows that the drafts are checked before the
  // file is read.
  auto busy = package_test(state(), pkg("nie.ovlp").string(), 3, 2);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().key, "NOT_FREE.package_ubahn");
  EXPECT_EQ(busy.error().params, (std::map<std::string, std::string>{{"realm", "3"}, {"u", "2"}}));
  // A new u-Bahn passes the check; the missing file is what stops it then.
  EXPECT_EQ(key_of(package_test(state(), pkg("nie.ovlp").string(), 3, 0)), "NOT_FOUND.package_file");
  // With the draft gone, the same export must now go through.
  ASSERT_TRUE(drafts_db()->remove(cell));

  auto exported = package_export(state(), 3, 2, pkg("eins.ovlp").string());
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->attachments, 1u);
  auto blobs = local_blobs(state());
  ASSERT_TRUE(blobs);
  // The download leaves the blob in the local store, so it is there for later exports too.
  EXPECT_TRUE(blobs->has(record.sha256));
  auto info = package_info(exported->path);
  ASSERT_TRUE(info);
  // A connected client writes the account's name, unlike the single store above, which writes the
  // user of the system.
  EXPECT_EQ(info->user, std::string(testutil::kUser));

  // Imported on the server as a new u-Bahn; the mirror follows at once.
  auto plan = package_test(state(), exported->path, 3, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  auto applied = package_apply(state(), exported->path, pkg_text(*plan, "sha256"), 3, 0, pkg_text(*plan, "name"));
  ASSERT_TRUE(applied) << applied.error().message;
  const uint64_t new_u = std::stoull(pkg_text(*applied, "u"));
  // u1 and u2 are taken in realm 3, so the new u-Bahn gets 3.
  EXPECT_EQ(new_u, 3u);
  // Reads the local store without pulling first: the text can only be there because package_apply
  // refreshed the mirror itself.
  auto in_mirror = on_local_store(state(), [&](store::Store& s) { return s.get_text({3, new_u, 2, model::Lane::NL}); });
  ASSERT_TRUE(in_mirror) << in_mirror.error().message;
  EXPECT_TRUE(in_mirror->has_value());
}

// A package that names a blob without carrying it: the server leaves out
// the record whose blob only a realm the account cannot read holds, and the
// plan counts it.
TEST_F(PackagesFx, RecordsTheServerRefusesAreCounted) {
  ASSERT_NO_FATAL_FAILURE(open_source());
  ASSERT_TRUE(package_export(state(), 3, 1, pkg("eins.ovlp").string()));
  {
    // Taken apart and written again, since package_export does not produce a package that lacks
    // the bytes of its records.
    auto unpacked = paket::unpack(pkg("eins.ovlp"), tmp_.path());
    ASSERT_TRUE(unpacked) << unpacked.error().to_string();
    paket::Manifest m = unpacked->manifest;
    m.attachments.clear();  // the record stays in the content, the bytes go
    ASSERT_TRUE(paket::write_archive(pkg("ohne.ovlp"), m, unpacked->content(), {}));
  }
  local(protocol::req::RealmCreate{.realm = 6, .name = "sechs", .long_ = ""});  // ulla has no grant
  // Same content as the packaged image, hence the same digest: the server does hold the blob, but
  // only in realm 6.
  server_attachment(6, 1, "geheim.png", "PNG-Inhalt");
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  auto plan = package_test(state(), pkg("ohne.ovlp").string(), 3, 0);
  ASSERT_TRUE(plan) << plan.error().message;
  auto applied = package_apply(state(), pkg("ohne.ovlp").string(), pkg_text(*plan, "sha256"), 3, 0,
                               pkg_text(*plan, "name"));
  ASSERT_TRUE(applied) << applied.error().message;
  // One record was left out, yet the import as a whole succeeds.
  EXPECT_EQ(pkg_text(*applied, "records_refused"), "1");
  auto records = attachments(state(), 3, std::stoull(pkg_text(*applied, "u")));
  ASSERT_TRUE(records);
  // The u-Bahn exists, but the refused record must not show up in it.
  EXPECT_TRUE(records->empty());
}

}  // namespace
}  // namespace orvalin::desktop
