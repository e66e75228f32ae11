// Export settings, profiles and templates in each session mode.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/import_export/export_cmds.h"
#include "desktop/commands/import_export/export_testutil.h"

namespace orvalin::desktop {
namespace {

using export_test::at;
using export_test::count_at;
using export_test::js;
using export_test::text_at;
using testutil::key_of;
namespace fs = std::filesystem;
namespace req = protocol::req;

// The helpers read back through export_items, so the tests compare what the command lists and not
// what a save returned.
class ExportCmdsFx : public export_test::ExportFx {
 protected:
  // The item of that anchor in export_items, null when it is not listed.
  Json item(uint64_t u, uint64_t anchor) {
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void; a
    // failed listing marks the test failed and yields a null Json.
    auto items = export_items(state(), u);
    EXPECT_TRUE(items) << items.error().key;
    if (!items) return Json();
    for (const Json& it : *at(*items, "items").if_array()) {
      // The anchor is compared by its printed form, so 12 matches "12" whatever number type the
      // Json holds.
      if (at(it, "anchor").dump() == std::to_string(anchor)) return it;
    }
    return Json();
  }
  std::string out_dir() { return (tmp_ / "out").string(); }
  // A failed listing counts as 0, but the EXPECT has then already failed the test, so a case that
  // waits for 0 cannot pass by mistake.
  size_t item_count(uint64_t u) {
    auto items = export_items(state(), u);
    EXPECT_TRUE(items) << items.error().key;
    return items ? count_at(*items, "items") : 0;
  }
  fs::path file_of_size(const std::string& name, size_t bytes) {
    const fs::path p = tmp_ / name;
    orvtest::write_file(p, std::string(bytes, 'x'));
    return p;
  }
};

// Saving without an anchor makes a new entry, saving with one adds a version under the same
// anchor. Three saves here therefore leave two items, the first of them at version 2 with the
// newer name.
TEST_F(ExportCmdsFx, ProfilesAreSavedAsAnchorsAndVersions) {
  ASSERT_EQ(key_of(open_single()), "ok");
  const Json spec = js(R"({"realms":[3],"split":"one","pattern":"alles.md"})");
  auto first = export_profile_save(state(), std::nullopt, "Alles", spec);
  ASSERT_TRUE(first) << first.error().key;
  ASSERT_GT(*first, 0u);
  auto again = export_profile_save(state(), *first, "Alles neu", spec);
  ASSERT_TRUE(again) << again.error().key;
  EXPECT_EQ(*again, *first);
  auto second = export_profile_save(state(), std::nullopt, "Zweites", js("{}"));
  ASSERT_TRUE(second) << second.error().key;
  EXPECT_NE(*second, *first);

  EXPECT_EQ(item_count(1), 2u);
  const Json newest = item(1, *first);
  EXPECT_EQ(text_at(newest, "name"), "Alles neu");
  EXPECT_EQ(at(newest, "version").dump(), "2");
  EXPECT_EQ(text_at(at(newest, "spec"), "pattern"), "alles.md");

  ASSERT_EQ(key_of(export_delete(state(), 1, *second)), "ok");
  EXPECT_EQ(item_count(1), 1u);
  EXPECT_EQ(key_of(export_delete(state(), 1, 999)), "NOT_FOUND.export_entry");
  // Entries exist for u 1 and 2; any other u is refused by key instead of giving an empty list.
  EXPECT_EQ(key_of(export_items(state(), 3)), "INVALID.export_u");
  // The operation's own checks pass through.
  EXPECT_EQ(key_of(export_profile_save(state(), std::nullopt, "Falsch", js(R"({"split":"irgendwie"})"))),
            "INVALID.export_split");
}

// The size limit is inclusive: 5242880 bytes are saved, 5242881 are refused.
TEST_F(ExportCmdsFx, TemplateFilesAreCheckedBeforeAnythingIsSent) {
  ASSERT_EQ(key_of(open_single()), "ok");
  const fs::path exact = file_of_size("genau.html", kTemplateFileMax);
  auto saved = export_template_save(state(), std::nullopt, "Genau", exact.string());
  ASSERT_TRUE(saved) << saved.error().key;
  const Json listed = item(2, *saved);
  EXPECT_EQ(text_at(listed, "file"), "genau.html");
  EXPECT_EQ(at(listed, "size").dump(), std::to_string(kTemplateFileMax));

  const fs::path over = file_of_size("zu-gross.html", kTemplateFileMax + 1);
  auto too_large = export_template_save(state(), std::nullopt, "Zu gross", over.string());
  ASSERT_EQ(key_of(too_large), "INVALID.template_too_large");
  // The limit is reported in units of 1048576 bytes: 5242880 / 1048576 = 5.
  EXPECT_EQ(too_large.error().params, (std::map<std::string, std::string>{{"mb", "5"}}));

  // Opening a FIFO for reading normally blocks until a writer comes, and none comes here. A reader
  // that opened it that way would hang this test instead of failing it.
  const fs::path fifo = tmp_ / "fifo.html";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* why;
  };
  const Case bad[] = {
      {"nirgends/da.html", "a missing file, path relative as given"},
      {(tmp_ / "fehlt.html").string() + "  ", "blanks are part of the path"},
      {tmp_.path().string(), "a folder"},
      {fifo.string(), "a FIFO is not waited on"},
  };
  for (const Case& c : bad) {
    auto r = export_template_save(state(), std::nullopt, "Kaputt", c.path);
    // The path in the error has to equal the given one byte for byte, including the two trailing
    // blanks of the second case; unlike the folders of an export it is not trimmed.
    ASSERT_EQ(key_of(r), "IO_ERROR.file") << c.why;
    EXPECT_EQ(r.error().params.at("path"), c.path) << c.why;
    EXPECT_FALSE(r.error().params.at("detail").empty()) << c.why;
  }
  // The one template is the file of exactly the limit; the five refused attempts left no entry.
  EXPECT_EQ(item_count(2), 1u);
}

// A blank folder is trimmed to nothing and then reads as a folder inside the store's own: "export"
// or "vorlagen". The pandoc program has no such fallback and reads back as empty.
TEST_F(ExportCmdsFx, ConfigFallsBackToTheStoreFolder) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_EQ(key_of(export_config_set(state(), "  ", "  /srv/vorlagen  ", " /usr/bin/pandoc ")), "ok");
  auto config = export_config(state());
  ASSERT_TRUE(config) << config.error().key;
  EXPECT_EQ(text_at(*config, "export_dir"), (tmp_ / "single" / "export").string());
  EXPECT_EQ(text_at(*config, "template_dir"), "/srv/vorlagen");
  EXPECT_EQ(text_at(*config, "pandoc"), "/usr/bin/pandoc");
  EXPECT_EQ(at(*config, "ok").dump(), "true");
  // The call replaces all three values, so the empty template folder also drops the
  // "/srv/vorlagen" set before and brings the default back.
  ASSERT_EQ(key_of(export_config_set(state(), "/srv/export", "", "")), "ok");
  config = export_config(state());
  ASSERT_TRUE(config);
  EXPECT_EQ(text_at(*config, "export_dir"), "/srv/export");
  EXPECT_EQ(text_at(*config, "template_dir"), (tmp_ / "single" / "vorlagen").string());
  EXPECT_EQ(text_at(*config, "pandoc"), "");
}

// `save` is the key expected from the profile, template and delete commands. The folder settings
// have a column of their own because their refusal has a different key in each mode that has a
// store.
TEST_F(ExportCmdsFx, StoresThatCannotSaveRefuse) {
  struct Case {
    const char* mode;
    std::function<CmdResult<SessionInfo>()> open;
    const char* save;
    const char* config_set;
  };
  // The first case has no function to open a store: after reopen no session is left, and each
  // command reports that.
  const Case cases[] = {
      {"none", nullptr, "NOT_AVAILABLE.no_session", "NOT_AVAILABLE.no_session"},
      {"offline", [&] { return go_offline(); }, "NOT_CONNECTED.export_save", "READ_ONLY.users"},
      {"mirror", [&] { return open_mirror_folder(); }, "NOT_CONNECTED.export_save", "READ_ONLY.users"},
      // An opened backup is a store of the mirror kind too.
      {"archive", [&] { return open_archive_store(); }, "NOT_CONNECTED.export_save", "READ_ONLY.archive"},
  };
  ASSERT_EQ(key_of(connect_client()), "ok");  // the connection folder an offline session needs
  // Ten bytes are well within the limit, so a refusal below comes from the session's mode and not
  // from the file.
  const fs::path tpl = file_of_size("t.html", 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(reopen(c.open));
    EXPECT_EQ(key_of(export_profile_save(state(), std::nullopt, "P", js("{}"))), c.save);
    EXPECT_EQ(key_of(export_template_save(state(), std::nullopt, "T", tpl.string())), c.save);
    EXPECT_EQ(key_of(export_delete(state(), 1, 1)), c.save);
    EXPECT_EQ(key_of(export_config_set(state(), "/x", "/y", "")), c.config_set);
    // Without a session the listing itself fails, which item_count would count as a test failure.
    // The stores that cannot save can still be read.
    if (c.open) {
      EXPECT_EQ(item_count(1), 0u);
    }
  }
  // Nothing reached the server.
  auto on_server = server_side().execute(req::ExportItems{.u = 1});
  ASSERT_TRUE(on_server);
  EXPECT_EQ(on_server->get("items")->if_list()->size(), 0u);
}

TEST_F(ExportCmdsFx, ClientReadsTheMirrorAndWritesOnTheServer) {
  auto by_admin = server_side().execute(req::ExportProfileSave{.anchor = std::nullopt, .name = "Vom Server", .spec = orvdb::val::Val::dict()});
  ASSERT_TRUE(by_admin) << by_admin.error().to_string();
  // A restricted account sees the export realm through a grant.
  local(req::GrantSet{.user = std::string(testutil::kUser), .realm = store::kExportRealm, .read = true, .write = false});
  ASSERT_EQ(key_of(connect_client()), "ok");
  auto items = export_items(state(), 1);
  ASSERT_TRUE(items) << items.error().key;
  ASSERT_EQ(count_at(*items, "items"), 1u) << items->dump();
  EXPECT_EQ(text_at(at(*items, "items").if_array()->front(), "name"), "Vom Server");
  // The test does not subscribe the realm itself; the listing above is what does it for a client.
  auto subscribed = drafts_db()->is_subscribed(store::kExportRealm);
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(*subscribed);

  // The grant on the export realm has write = false and the save still succeeds, so that grant is
  // not what permits saving a profile.
  auto saved = export_profile_save(state(), std::nullopt, "Von Ulla", js(R"({"realms":[3]})"));
  ASSERT_TRUE(saved) << saved.error().key;
  // On the server, and in the mirror at once.
  auto on_server = server_side().execute(req::ExportItems{.u = 1});
  ASSERT_TRUE(on_server);
  // Two profiles: the one saved on the server at the start and the one the client has just sent.
  EXPECT_EQ(on_server->get("items")->if_list()->size(), 2u);
  EXPECT_EQ(text_at(item(1, *saved), "name"), "Von Ulla");

  const fs::path tpl = file_of_size("vorlage.tex", 100);
  auto tsaved = export_template_save(state(), std::nullopt, "Vorlage", tpl.string());
  ASSERT_TRUE(tsaved) << tsaved.error().key;
  EXPECT_EQ(text_at(item(2, *tsaved), "file"), "vorlage.tex");
  ASSERT_EQ(key_of(export_delete(state(), 2, *tsaved)), "ok");
  EXPECT_EQ(item_count(2), 0u);

  // The plan answers from the mirror.
  ASSERT_NO_FATAL_FAILURE(server_ubahn(3, "eins"));
  ASSERT_TRUE(server_side().put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, "Text"));
  // The text was put on the server only; this pull brings realm 3 into the mirror, where the plan
  // then finds its one entry.
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  auto plan = export_plan(state(), js(R"({"realms":[3],"split":"one","pattern":"a.md"})"));
  ASSERT_TRUE(plan) << plan.error().key;
  EXPECT_EQ(at(*plan, "entries").dump(), "1");

  // Settings of the server are not the client's to set, even for an administrator.
  EXPECT_NE(key_of(export_config_set(state(), "/x", "/y", "")), "ok");
  // With remote administration allowed, the refusal below cannot be blamed on a missing
  // administrator right: it is about setting these values through a connection at all.
  req::SettingsSet remote;
  remote.remote_admin = true;
  local(std::move(remote));
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return connect_client(server::testutil::kAdmin, server::testutil::kAdminPassword); }));
  EXPECT_EQ(key_of(export_config_set(state(), "/x", "/y", "")), "PERMISSION_DENIED.export_settings_local");
  auto config = export_config(state());
  ASSERT_TRUE(config) << config.error().key;
  EXPECT_EQ(text_at(*config, "pandoc"), "");
}

// The hosting program works on the served store itself, so a save, a delete and the folder
// settings show in the next read, and the settings refused to a client are accepted here.
TEST_F(ExportCmdsFx, HostedWritesTheServedStore) {
  ASSERT_EQ(key_of(open_hosted()), "ok");
  auto saved = export_profile_save(state(), std::nullopt, "Hier", js("{}"));
  ASSERT_TRUE(saved) << saved.error().key;
  EXPECT_EQ(item_count(1), 1u);
  EXPECT_EQ(key_of(export_delete(state(), 1, *saved)), "ok");
  EXPECT_EQ(item_count(1), 0u);
  ASSERT_EQ(key_of(export_config_set(state(), "/srv/out", "", "")), "ok");
  auto config = export_config(state());
  ASSERT_TRUE(config);
  EXPECT_EQ(text_at(*config, "export_dir"), "/srv/out");
}

TEST_F(ExportCmdsFx, PoisonedSlotsAreReported) {
  ASSERT_EQ(key_of(open_single()), "ok");
  // Only the drafts slot is poisoned at first. export_local locks it before it runs the export, so
  // it fails while the output folder does not exist yet.
  testutil::poison_slot(state().drafts);
  EXPECT_EQ(key_of(export_local(state(), js(R"({"split":"one","pattern":"a.md"})"), out_dir(), "", "")),
            "INTERNAL.lock");
  EXPECT_EQ(key_of(export_profile_save(state(), std::nullopt, "P", js("{}"))), "INTERNAL.lock");
  EXPECT_FALSE(fs::exists(out_dir()));
  // Now the session slot fails too. The print text does not look at the drafts; it finds no mirror
  // in this mode and stops at the session slot.
  testutil::poison_slot(state().session);
  EXPECT_EQ(key_of(export_config(state())), "INTERNAL.lock");
  EXPECT_EQ(key_of(export_print_text(state(), js(R"({"split":"one"})"))), "INTERNAL.lock");
}

}  // namespace
}  // namespace orvalin::desktop
