// Reading, storing and exporting outlines through the session of each mode.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/docs/views.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/documents_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::key_of;
using testutil::kS;

class OutlineFx : public testutil::DocsFx {
 public:
  // Three anchors in u-Bahn 1 of realm 3 on the server.
  void fill_server() {
    // Four text lines follow the heading, one more than the limit of three, so a clamped excerpt
    // can be told from a full one.
    ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, kS, Lane::NL}, "# Eins\n\nerste\nzweite\ndritte\nvierte\n"));
    ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, 2 * kS, Lane::NL}, "# Zwei\nText\n"));
    ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, 3 * kS, Lane::NL}, "Nur Text\n"));
  }
  // These three wrappers share one signature, so a test can loop over them as member pointers.
  // They return void because ASSERT macros need that.
  void go_offline_ok() { ASSERT_EQ(key_of(go_offline()), "ok"); }
  void mirror_ok() { ASSERT_EQ(key_of(open_conn_mirror()), "ok"); }
  void archive_ok() { ASSERT_EQ(key_of(open_archive_at(conn_dir_ / "spiegel")), "ok"); }
  // The longest excerpt is measured because short cells have fewer lines than were asked for.
  static size_t longest_excerpt(const OutlineOut& o) {
    size_t n = 0;
    for (const outline::Row& r : o.entries) n = std::max(n, r.excerpt.size());
    return n;
  }
};

TEST(OutlineNoState, RefusalsBeforeAnySession) {
  AppState state;
  // There is no session here, so getting the stamp's error shows that the stamp is parsed first.
  // The next case differs from a valid stamp by a trailing space alone.
  EXPECT_EQ(key_of(outline_set(state, 3, 1, {}, "sha256:zz")), "BAD_REQUEST.expect");
  EXPECT_EQ(key_of(outline_set(state, 3, 1, {}, "absent ")), "BAD_REQUEST.expect");
  // An empty stamp is valid and means no expectation, so this call gets as far as the missing
  // session.
  EXPECT_EQ(key_of(outline_set(state, 3, 1, {}, "")), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(outline_get(state, 3, 1, 1)), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(outline_export(state, 3, 1, "/tmp/none.md")), "NOT_AVAILABLE.no_session");
  testutil::poison_slot(state.session);
  EXPECT_EQ(key_of(outline_get(state, 3, 1, 1)), "INTERNAL.lock");
}

// The stamp guards the stored outline; lines are clamped to three.
TEST_F(OutlineFx, StampsAndLinesOnTheHostedStore) {
  ASSERT_NO_FATAL_FAILURE(fill_server());
  ASSERT_EQ(key_of(open_hosted()), "ok");
  // Ten lines are asked for; the first cell could give four, and three come back.
  auto got = outline_get(state(), 3, 1, 10);
  ASSERT_TRUE(got) << got.error().key;
  EXPECT_FALSE(got->stored);
  EXPECT_EQ(got->expect, "absent");
  ASSERT_EQ(got->entries.size(), 3u);
  EXPECT_EQ(longest_excerpt(*got), 3u);
  EXPECT_EQ(got->entries[0].heading, std::optional<uint8_t>(1));
  EXPECT_EQ(got->entries[2].heading, std::nullopt);
  // Keys are dumped in alphabetical order, not in the order they were set, so excerpt comes before
  // k.
  EXPECT_EQ(got->to_json().dump().rfind("{\"entries\":[{\"excerpt\":[", 0), 0u) << got->to_json().dump();
  got = outline_get(state(), 3, 1, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(longest_excerpt(*got), 0u);

  // Each entry is an anchor and its level: anchor 3 on level 1, then anchors 1 and 2 below it on
  // level 2.
  const std::vector<outline::Entry> order = {{3, 1}, {1, 2}, {2, 2}};
  auto stamp = outline_set(state(), 3, 1, order, "absent");
  ASSERT_TRUE(stamp) << stamp.error().key;
  EXPECT_EQ(stamp->rfind("sha256:", 0), 0u);
  // Seven characters of prefix and the 64 hex digits of a SHA-256 digest.
  EXPECT_EQ(stamp->size(), 7u + 64u);
  // The same call that succeeded before now fails, because an outline is stored and absent no
  // longer holds.
  EXPECT_EQ(key_of(outline_set(state(), 3, 1, order, "absent")), "CONFLICT.outline_changed");
  got = outline_get(state(), 3, 1, 1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->stored);
  EXPECT_EQ(got->expect, *stamp);
  EXPECT_EQ(got->entries[0].k, 3u);
  EXPECT_EQ(got->entries[1].level, 2u);
  // The right stamp in capitals is the same stamp; the empty one checks nothing.
  std::string upper = *stamp;
  // Starts at 7 to leave the prefix in lower case; only the digits change.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  auto again = outline_set(state(), 3, 1, {{1, 1}, {2, 1}, {3, 1}}, upper);
  ASSERT_TRUE(again) << again.error().key;
  EXPECT_NE(*again, *stamp);
  // Puts the first order back over the second one, so the digest must return to the first stamp.
  auto blind = outline_set(state(), 3, 1, order, "");
  ASSERT_TRUE(blind) << blind.error().key;
  EXPECT_EQ(*blind, *stamp);  // same outline, same digest
  // The operation's checks come through unchanged; nothing is stored.
  EXPECT_EQ(key_of(outline_set(state(), 3, 1, {{1, 1}, {1, 2}}, "")), "INVALID.outline_duplicate");
  // Only anchors 1 to 3 exist, so 9 is unknown.
  EXPECT_EQ(key_of(outline_set(state(), 3, 1, {{1, 1}, {9, 1}}, "")), "NOT_FOUND.outline_anchors");
  got = outline_get(state(), 3, 1, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->expect, *stamp);
}

// Per mode: get works everywhere; set is refused over stores of the mirror
// kind; a client's mirror holds the new outline once the command is done.
TEST_F(OutlineFx, ModesAndTheClientsMirror) {
  ASSERT_NO_FATAL_FAILURE(fill_server());
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  // In client mode the command pulls before it returns, so the mirror can be checked at once
  // without another pull.
  auto stamp = outline_set(state(), 3, 1, {{2, 1}, {1, 1}, {3, 2}}, "absent");
  ASSERT_TRUE(stamp) << stamp.error().key;
  {
    // The mirror read directly, as the next offline session will see it.
    auto m = state().mirror.lock();
    ASSERT_TRUE(m && **m);
    // A local session needs to own its store, so the store is moved out of the slot and moved back
    // right after the read. This must happen before the next assertion, since a failing one
    // returns and would leave an emptied store in the slot. The lock is held throughout.
    session::Session over = session::Session::local(std::move(***m), "ulla");
    auto seen = outline::get(over, 3, 1, 0);
    **m = std::make_unique<store::Store>(std::move(std::get<session::Session::Local>(over.backend()).store));
    ASSERT_TRUE(seen) << seen.error().to_string();
    EXPECT_TRUE(seen->stored);
    EXPECT_EQ(expect_str(seen->expect), *stamp);
  }
  // All three modes read the outline the client pulled, so they must follow the client part and
  // show its stamp.
  for (auto open : {&OutlineFx::go_offline_ok, &OutlineFx::mirror_ok, &OutlineFx::archive_ok}) {
    ASSERT_NO_FATAL_FAILURE((this->*open)());
    SCOPED_TRACE(mode());
    auto got = outline_get(state(), 3, 1, 2);
    ASSERT_TRUE(got) << got.error().key;
    EXPECT_EQ(got->expect, *stamp);
    EXPECT_EQ(got->entries[0].k, 2u);
    // The empty stamp rules out a conflict, so the refusal comes from the mode itself.
    EXPECT_EQ(key_of(outline_set(state(), 3, 1, {{1, 1}}, "")), "NOT_CONNECTED.outline_set");
  }
}

// The export shifts headings to the outline levels and counts what it did.
TEST_F(OutlineFx, ExportCountsAndAMissingFolder) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_NO_FATAL_FAILURE(session_realm(3, "drei"));
  ASSERT_NO_FATAL_FAILURE(session_put(Addr{3, 1, kS, Lane::NL}, "# Eins\ntext\n"));
  ASSERT_NO_FATAL_FAILURE(session_put(Addr{3, 1, 2 * kS, Lane::NL}, "# Zwei\n###### tief\n"));
  ASSERT_NO_FATAL_FAILURE(session_put(Addr{3, 1, 3 * kS, Lane::NL}, "# Drei\n"));
  ASSERT_NO_FATAL_FAILURE(session_put(Addr{3, 1, 4 * kS, Lane::NL}, "kein Titel\n"));
  // Eins already sits on level 1. Zwei goes to level 2, which would push its level 6 heading to 7,
  // so it is kept as written. Drei moves from 1 to 2 and is the one adjusted. The fourth cell has
  // no heading to shift.
  ASSERT_TRUE(outline_set(state(), 3, 1, {{1, 1}, {2, 2}, {3, 2}, {4, 1}}, ""));
  const std::filesystem::path out = tmp_ / "linie.md";
  auto done = outline_export(state(), 3, 1, out.string());
  ASSERT_TRUE(done) << done.error().key;
  EXPECT_EQ(done->entries, 4u);
  EXPECT_EQ(done->adjusted, 1u);  // Drei moved to level 2
  EXPECT_EQ(done->kept, 1u);      // Zwei's deep heading would leave level 6
  const std::string text = orvtest::read_file(out);
  EXPECT_EQ(done->bytes, text.size());
  EXPECT_NE(text.find("## Drei"), std::string::npos) << text;
  EXPECT_NE(text.find("# Zwei"), std::string::npos) << text;
  // No partial file may stay beside the finished one.
  EXPECT_FALSE(std::filesystem::exists(out.string() + ".part"));
  EXPECT_EQ(done->to_json().dump().rfind("{\"adjusted\":1,\"bytes\":", 0), 0u);

  // The parent folder does not exist; the export must fail without creating it.
  auto missing = outline_export(state(), 3, 1, (tmp_ / "nirgends" / "x.md").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "IO_ERROR") << missing.error().key;
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "nirgends"));
  // Nothing was written to u-Bahn 2, so there is nothing to export.
  EXPECT_EQ(key_of(outline_export(state(), 3, 2, (tmp_ / "leer.md").string())), "NOT_FOUND.no_anchors");
}

}  // namespace
}  // namespace orvalin::desktop
