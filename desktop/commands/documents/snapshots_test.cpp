// Snapshot projects, saving, listing, reading and exporting snapshots.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/backup/package_export.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/documents_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::field;
using testutil::key_of;
using testutil::kS;

// The addresses hold no text until a test puts some there. With kS at 100000000, as the expected
// dump below shows, they lie at 1, 2 and 3 times kS, so dividing v by kS gives anchors 1, 2 and 3.
class SnapFx : public testutil::DocsFx {
 protected:
  const Addr a1{3, 1, kS, Lane::NL};
  const Addr a2{3, 1, 2 * kS, Lane::NL};
  const Addr a3{3, 1, 3 * kS, Lane::NL};
};

// Pins the order of the checks: each slot is poisoned in turn, and the error key tells which check
// came first.
TEST(SnapNoState, RefusalsBeforeAnySession) {
  AppState state;
  auto bad = snapshot_export(state, 1, kS, "/tmp/x", SnapIndex{"xml", true, false, false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "INVALID.index_format");
  EXPECT_EQ(bad.error().params.at("value"), "xml");
  // A known format passes the parser, so the missing session is now what refuses the call.
  EXPECT_EQ(key_of(snapshot_export(state, 1, kS, "/tmp/x", SnapIndex{"csv", true, false, false})),
            "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(snapshot_project_create(state, "p", "")), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(snapshot_save(state, 1, "n", std::nullopt, {})), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(snapshot_list(state, 1)), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(snapshot_get(state, 1, kS)), "NOT_AVAILABLE.no_session");
  testutil::poison_slot(state.drafts);
  // The same call gave no_session above. The changed key shows that saving locks the drafts slot
  // before it looks for a session.
  EXPECT_EQ(key_of(snapshot_save(state, 1, "n", std::nullopt, {})), "INTERNAL.lock");
  // The format is read before the session slot is looked at.
  testutil::poison_slot(state.session);
  // Format names are case-sensitive: "MD" is refused here, while "md" exports in the next test.
  EXPECT_EQ(key_of(snapshot_export(state, 1, kS, "/tmp/x", SnapIndex{"MD", true, false, false})),
            "INVALID.index_format");
  // Without an index there is no format to parse, so the poisoned session slot is reached.
  EXPECT_EQ(key_of(snapshot_export(state, 1, kS, "/tmp/x", std::nullopt)), "INTERNAL.lock");
}

// A single store from project to exports; a deleted cell keeps its entry
// with an empty title.
TEST_F(SnapFx, SingleStoreRoundTrip) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(session_realm(3, "drei"));
  // The leading newline and the padding tell the two uses apart: the title is trimmed to "Erster
  // Text", while the export keeps the spaces around it.
  ASSERT_NO_FATAL_FAILURE(session_put(a1, "\n  Erster Text  \nmehr\n"));
  ASSERT_NO_FATAL_FAILURE(session_put(a2, "Zweiter"));
  ASSERT_NO_FATAL_FAILURE(session_put(a3, "Dritter"));
  auto u = snapshot_project_create(state(), "Projekt", "");
  ASSERT_TRUE(u) << u.error().key;
  // The references are deliberately out of address order, so the dump below can show that the
  // order given is kept.
  auto saved = snapshot_save(state(), *u, "Lesung", std::nullopt, {a2, a1, a3});
  ASSERT_TRUE(saved) << saved.error().key << " " << saved.error().message;
  EXPECT_EQ(saved->name, "Lesung");
  EXPECT_GE(saved->parts, 1u);
  EXPECT_EQ(saved->frozen, 3u);
  // A revision lies inside its anchor's block of kS positions, so integer division leads back from
  // v to the anchor.
  EXPECT_EQ(saved->v / kS, saved->anchor);
  EXPECT_EQ(saved->to_json().dump().rfind("{\"anchor\":", 0), 0u);

  auto listed = snapshot_list(state(), *u);
  ASSERT_TRUE(listed) << listed.error().key;
  EXPECT_EQ(field(*listed, "ok"), "true");
  const Json* snaps = listed->find("snapshots");
  ASSERT_TRUE(snaps && snaps->if_array() && snaps->if_array()->size() == 1u) << listed->dump();
  EXPECT_EQ(field((*snaps->if_array())[0], "name"), "\"Lesung\"");

  // Anchor 3 is the cell a3, since 300000000 / kS = 3. It goes after the save, so the snapshot now
  // refers to a cell that is gone.
  auto removed = with_session(state(), [&](session::Session& s) {
    return s.execute(protocol::req::AnchorDelete{.realm = 3, .u = 1, .anchor = 3});
  });
  ASSERT_TRUE(removed) << removed.error().key;
  auto got = snapshot_get(state(), *u, saved->v);
  ASSERT_TRUE(got) << got.error().key;
  // Titles are looked up at reading time: a3 was readable when saved and now shows an empty title,
  // yet keeps its place at the end.
  EXPECT_EQ(got->to_json().dump(),
            "[\"Lesung\",[{\"lane\":\"NL\",\"realm\":3,\"title\":\"Zweiter\",\"u\":1,\"v\":200000000},"
            "{\"lane\":\"NL\",\"realm\":3,\"title\":\"Erster Text\",\"u\":1,\"v\":100000000},"
            "{\"lane\":\"NL\",\"realm\":3,\"title\":\"\",\"u\":1,\"v\":300000000}]]");

  // A second revision of the same snapshot, then the exports.
  auto second = snapshot_save(state(), *u, "Lesung", saved->anchor, {a2, a1});
  ASSERT_TRUE(second) << second.error().key;
  // Passing the anchor adds a revision to the same snapshot: the anchor stays and v moves on. This
  // revision leaves out a3, so it can be exported although that cell is deleted.
  EXPECT_EQ(second->anchor, saved->anchor);
  EXPECT_NE(second->v, saved->v);
  const std::filesystem::path text = tmp_ / "lesung.md";
  auto written = snapshot_export(state(), *u, second->v, text.string(), std::nullopt);
  ASSERT_TRUE(written) << written.error().key;
  EXPECT_EQ(written->entries, 2u);
  // One blank line separates the texts. The newline that opened a1's text is gone, but its
  // indentation, trailing spaces and final newline remain.
  EXPECT_EQ(orvtest::read_file(text), "Zweiter\n\n  Erster Text  \nmehr\n");
  // The count covers the separators too: 7 + 2 for "Zweiter" and the gap, 15 + 1 for the padded
  // line, 4 + 1 for "mehr", 30 in all.
  EXPECT_EQ(written->bytes, orvtest::read_file(text).size());
  for (const char* format : {"md", "csv", "json"}) {
    SCOPED_TRACE(format);
    const std::filesystem::path ix = tmp_ / (std::string("index.") + format);
    // All three switches are on, so each format has to carry the title and the hash looked for
    // below.
    auto made = snapshot_export(state(), *u, second->v, ix.string(), SnapIndex{format, true, true, true});
    ASSERT_TRUE(made) << made.error().key;
    EXPECT_EQ(made->entries, 2u);
    const std::string body = orvtest::read_file(ix);
    EXPECT_EQ(made->bytes, body.size());
    EXPECT_NE(body.find("Zweiter"), std::string::npos) << body;
    // SHA-256 of "Zweiter".
    EXPECT_NE(body.find("245ee173f8fc"), std::string::npos) << body;
  }
  // The deleted cell makes the first revision unexportable.
  auto broken = snapshot_export(state(), *u, saved->v, (tmp_ / "kaputt.md").string(), std::nullopt);
  ASSERT_FALSE(broken);
  // One unreadable cell refuses the whole text export, where snapshot_get only left a title empty.
  EXPECT_EQ(broken.error().key, "NOT_FOUND.export_unreadable");
  // The failed export must not leave a partial target behind.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "kaputt.md"));
}

// A client creates the project on the server, subscribes the snapshot
// realm and finds the project in its mirror; a pending draft blocks a save.
TEST_F(SnapFx, ClientProjectsAndPendingDrafts) {
  ASSERT_NO_FATAL_FAILURE(server_put(a1, "Eins"));
  ASSERT_NO_FATAL_FAILURE(server_put(a2, "Zwei"));
  ASSERT_EQ(key_of(connect_client()), "ok");
  // Only realm 3 is subscribed by hand, so the subscription checked below can come only from
  // creating the project.
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  auto u = snapshot_project_create(state(), "Mappe", "");
  ASSERT_TRUE(u) << u.error().key << " " << u.error().message;
  EXPECT_EQ(drafts_db()->is_subscribed(kSnapRealm).value_or(false), true);
  {
    // Reads the mirror directly, not through the session, which could answer from the server. The
    // block gives the slot back before the next command runs.
    auto m = state().mirror.lock();
    ASSERT_TRUE(m && **m);
    auto cells = store::paket::ubahn_cells(***m, kSnapRealm, *u);
    EXPECT_TRUE(cells) << cells.error().to_string();
  }

  // Only a2 gets a draft, hence the count of 1 below. The draft stays pending, and a save that
  // refers to a1 alone still goes through.
  ASSERT_NO_FATAL_FAILURE(draft(a2, "Zwei geaendert"));
  auto refused = snapshot_save(state(), *u, "S", std::nullopt, {a1, a2});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "CONFLICT.sync_first");
  EXPECT_EQ(refused.error().params.at("count"), "1");
  EXPECT_NE(refused.error().params.at("list").find("3"), std::string::npos);
  auto listed = snapshot_list(state(), *u);
  ASSERT_TRUE(listed) << listed.error().key;
  // The refused save must leave nothing in the project.
  EXPECT_EQ(field(*listed, "snapshots"), "[]");

  auto saved = snapshot_save(state(), *u, "S", std::nullopt, {a1});
  ASSERT_TRUE(saved) << saved.error().key;
  auto got = snapshot_get(state(), *u, saved->v);
  ASSERT_TRUE(got) << got.error().key;
  EXPECT_EQ(got->name, "S");
  ASSERT_EQ(got->entries.size(), 1u);
  EXPECT_EQ(got->entries[0].title, "Eins");

  // Offline: saving and creating are refused; reading uses the mirror.
  ASSERT_EQ(key_of(go_offline()), "ok");
  // The two commands refuse differently offline: saving reports the missing connection, creating a
  // project the read-only mirror.
  EXPECT_EQ(key_of(snapshot_save(state(), *u, "S", std::nullopt, {a1})), "NOT_CONNECTED.snapshot_save");
  EXPECT_EQ(key_of(snapshot_project_create(state(), "Neu", "")), "READ_ONLY.mirror");
  got = snapshot_get(state(), *u, saved->v);
  ASSERT_TRUE(got) << got.error().key;
  EXPECT_EQ(got->entries[0].title, "Eins");
  EXPECT_EQ(key_of(snapshot_list(state(), *u)), "ok");

  ASSERT_EQ(key_of(open_conn_mirror()), "ok");
  EXPECT_EQ(key_of(snapshot_project_create(state(), "Neu", "")), "READ_ONLY.mirror");
  // Opens the mirror folder itself as an archive. The data are the same, but the refusals now name
  // the archive instead of the mirror.
  ASSERT_EQ(key_of(open_archive_at(conn_dir_ / "spiegel")), "ok");
  EXPECT_EQ(key_of(snapshot_project_create(state(), "Neu", "")), "READ_ONLY.archive");
  EXPECT_EQ(key_of(snapshot_save(state(), *u, "S", std::nullopt, {a1})), "READ_ONLY.archive");
  const std::filesystem::path out = tmp_ / "aus-archiv.csv";
  // Exporting writes only to the target path, so a read-only archive can still serve it.
  auto ix = snapshot_export(state(), *u, saved->v, out.string(), SnapIndex{"csv", true, false, false});
  ASSERT_TRUE(ix) << ix.error().key;
  EXPECT_EQ(ix->entries, 1u);
}

TEST_F(SnapFx, HostedServerSavesUnderItsLock) {
  ASSERT_NO_FATAL_FAILURE(server_put(a1, "Eins"));
  ASSERT_EQ(key_of(open_hosted()), "ok");
  auto u = snapshot_project_create(state(), "Hier", "lang");
  ASSERT_TRUE(u) << u.error().key;
  auto saved = snapshot_save(state(), *u, "H", std::nullopt, {a1});
  ASSERT_TRUE(saved) << saved.error().key;
  // A snapshot needs at least one reference.
  EXPECT_EQ(key_of(snapshot_save(state(), *u, "H", std::nullopt, {})), "INVALID.snapshot_empty");
  // A given anchor has to exist already: 999 is refused, not created.
  EXPECT_EQ(key_of(snapshot_save(state(), *u, "H", 999, {a1})), "NOT_FOUND.snapshot_anchor");
  auto got = snapshot_get(state(), *u, saved->v);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->entries[0].title, "Eins");
}

// Both exports write "<target>.part" exclusively: a link planted there is
// never written through, a stale regular file from a failed run is replaced.
TEST_F(SnapFx, ExportsNeverWriteThroughALink) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(session_realm(3, "drei"));
  ASSERT_NO_FATAL_FAILURE(session_put(a1, "# Eins\n"));
  // Gives the outline export an outline over the cell at anchor 1, so its output contains "Eins"
  // like the other two.
  ASSERT_TRUE(outline_set(state(), 3, 1, {{1, 1}}, ""));
  auto u = snapshot_project_create(state(), "P", "");
  ASSERT_TRUE(u) << u.error().key;
  auto saved = snapshot_save(state(), *u, "S", std::nullopt, {a1});
  ASSERT_TRUE(saved) << saved.error().key;
  const std::filesystem::path victim = tmp_ / "victim.txt";
  orvtest::write_file(victim, "unberuehrt");
  // Reduces each export to a target path and a success flag, so one loop puts all three through
  // the same steps.
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> run;
  };
  const Case cases[] = {
      {"outline", [&](const std::string& p) { return outline_export(state(), 3, 1, p).has_value(); }},
      {"snapshot texts", [&](const std::string& p) { return snapshot_export(state(), *u, saved->v, p, std::nullopt).has_value(); }},
      {"snapshot index",
       [&](const std::string& p) {
         return snapshot_export(state(), *u, saved->v, p, SnapIndex{"json", true, true, true}).has_value();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path target = tmp_ / (std::string(c.name) + ".out");
    const std::filesystem::path part = target.string() + ".part";
    // The link points to an existing file with known content, so any write through it would show
    // in the victim.
    std::filesystem::create_symlink(victim, part);
    EXPECT_FALSE(c.run(target.string()));
    EXPECT_EQ(orvtest::read_file(victim), "unberuehrt");
    EXPECT_FALSE(std::filesystem::exists(target));
    // Removes the link, not the file it points to. It has to go first: write_file on the same path
    // would otherwise follow it into the victim.
    std::filesystem::remove(part);
    orvtest::write_file(part, "alter Rest");
    EXPECT_TRUE(c.run(target.string()));
    // After success only the target remains; the stale "alter Rest" went with the part file.
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_NE(orvtest::read_file(target).find("Eins"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvalin::desktop
