// Search in every session mode and the merging of a client's drafts.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/search/query.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/documents_testutil.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::field;
using testutil::key_of;
using testutil::kS;

class SearchFx : public testutil::DocsFx {
 protected:
  // "realm/u/v/lane[/local]" of every hit, in order.
  static std::string hits_of(const Json& r) {
    std::string out;
    const Json* hits = r.find("hits");
    if (hits == nullptr || hits->if_array() == nullptr) return "no hits";
    for (const Json& h : *hits->if_array()) {
      out += field(h, "realm") + "/" + field(h, "u") + "/" + field(h, "v") + "/" + field(h, "lane");
      if (h.find("local") != nullptr) out += "/local";
      out += " ";
    }
    return out;
  }
};

TEST(SearchNoState, BadQueryRefusedBeforeAnyLock) {
  AppState state;
  EXPECT_EQ(key_of(search(state, "apfel", 300)), "NOT_AVAILABLE.no_session");
  // Poisoned slots are never reached by a query that does not parse.
  testutil::poison_slot(state.mirror);
  testutil::poison_slot(state.session);
  for (const char* q : {"(apfel", "apfel)", "-apfel", "side:mitte"}) {
    auto parsed = store::search::parse(q);
    ASSERT_FALSE(parsed) << q;
    auto r = search(state, q, 300);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().key, error::ErrorInfo::from(parsed.error()).key) << q;
    EXPECT_EQ(r.error().key.rfind("BAD_QUERY", 0), 0u) << r.error().key;
  }
  EXPECT_EQ(key_of(search(state, "apfel", 300)), "INTERNAL.lock");
}

// Where the query runs: `ok` marks the session's operation; a client's
// mirror answers without it, also once the server is gone.
TEST_F(SearchFx, WhereTheQueryRunsPerMode) {
  const Addr cell{3, 1, kS, Lane::NL};
  const std::string want = "3/1/" + std::to_string(kS) + "/\"NL\" ";
  ASSERT_NO_FATAL_FAILURE(server_put(cell, "Ein Apfel am Baum"));

  struct Row {
    const char* label;
    const char* mode;  // checked while the session can tell it
    std::function<void()> open;
    bool ok;
  };
  std::vector<Row> rows = {
      {"single", "single",
       [&] {
         ASSERT_EQ(key_of(open_single()), "ok");
         ASSERT_NO_FATAL_FAILURE(session_realm(3, "drei"));
         ASSERT_NO_FATAL_FAILURE(session_put(cell, "Ein Apfel im Korb"));
       },
       true},
      {"server", "server", [&] { ASSERT_EQ(key_of(open_hosted()), "ok"); }, true},
      {"client, server stopped", nullptr,
       [&] {
         ASSERT_EQ(key_of(connect_client()), "ok");
         ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
         ASSERT_EQ(mode(), "client");
         stop_server();
       },
       false},
      {"offline", "offline", [&] { ASSERT_EQ(key_of(go_offline()), "ok"); }, true},
      {"mirror folder", "mirror", [&] { ASSERT_EQ(key_of(open_conn_mirror()), "ok"); }, true},
      {"opened backup", "mirror", [&] { ASSERT_EQ(key_of(open_archive_at(tmp_ / "single")), "ok"); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_NO_FATAL_FAILURE(row.open());
    if (row.mode) {
      EXPECT_EQ(mode(), row.mode);
    }
    auto r = search(state(), "apfel", 300);
    ASSERT_TRUE(r) << r.error().key << " " << r.error().message;
    EXPECT_EQ(hits_of(*r), want);
    EXPECT_EQ(r->find("ok") != nullptr, row.ok);
    EXPECT_EQ(field(*r, "total"), "1");
    EXPECT_EQ(field(*r, "terms"), "[{\"kind\":\"word\",\"text\":\"apfel\"}]");
    for (const char* key : {"hits", "total", "ms", "marks", "built"}) EXPECT_NE(r->find(key), nullptr) << key;
  }
}

// The merge rules, on a client whose server stopped: the hits come from the
// mirror and the drafts alone.
TEST_F(SearchFx, DraftsMergedIntoTheMirrorsHits) {
  const Addr hidden{3, 1, kS, Lane::NL};       // the draft no longer holds the word
  const Addr kept{3, 1, 2 * kS, Lane::NL};     // untouched stored hit
  const Addr changed{3, 1, 3 * kS, Lane::NL};  // a draft now holding the word
  ASSERT_NO_FATAL_FAILURE(server_put(hidden, "Apfel und Birne"));
  ASSERT_NO_FATAL_FAILURE(server_put(kept, "Apfelbaum Apfel"));
  ASSERT_NO_FATAL_FAILURE(server_put(changed, "Kirsche"));
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_TRUE(drafts_db()->create_local_realm(7, "sieben", {}));
  ASSERT_NO_FATAL_FAILURE(draft(hidden, "Nur noch Birne"));
  ASSERT_NO_FATAL_FAILURE(draft(changed, "Kirsche\nund ein Apfel"));
  ASSERT_NO_FATAL_FAILURE(draft(Addr{3, 1, 2 * kS, Lane::NR}, "Apfel rechts"));
  ASSERT_NO_FATAL_FAILURE(draft(Addr{3, 1, 2, Lane::NL}, "Apfel-Linie"));  // a u-Bahn's name cell
  ASSERT_NO_FATAL_FAILURE(draft(Addr{3, 1, 4 * kS, Lane::NL}, "   \n"));   // blank
  ASSERT_NO_FATAL_FAILURE(draft(Addr{7, 1, kS, Lane::NL}, "Apfel offline"));
  ASSERT_NO_FATAL_FAILURE(draft(Addr{6, 1, kS, Lane::NL}, "Apfel im fremden Realm"));
  stop_server();

  auto r = search(state(), "apfel", 300);
  ASSERT_TRUE(r) << r.error().key;
  const std::string v1 = std::to_string(kS), v2 = std::to_string(2 * kS), v3 = std::to_string(3 * kS);
  // Local hits first in the drafts' order, then the stored hit left.
  const Json::Array& hits = *r->find("hits")->if_array();
  ASSERT_EQ(hits.size(), 5u) << hits_of(*r);
  std::string locals;
  for (size_t i = 0; i < 4; ++i) locals += field(hits[i], "realm") + "/" + field(hits[i], "v") + "/" + field(hits[i], "lane") + " ";
  EXPECT_NE(locals.find("3/" + v3 + "/\"NL\""), std::string::npos) << locals;
  EXPECT_NE(locals.find("3/" + v2 + "/\"NR\""), std::string::npos) << locals;
  EXPECT_NE(locals.find("7/" + v1 + "/\"NL\""), std::string::npos) << locals;
  EXPECT_NE(locals.find("6/" + v1 + "/\"NL\""), std::string::npos) << locals;
  EXPECT_EQ(field(hits[4], "v"), v2);
  EXPECT_EQ(hits[4].find("local"), nullptr);
  // One stored hit dropped (hidden), four added: 2 - 1 + 4.
  EXPECT_EQ(field(*r, "total"), "5");
  for (size_t i = 0; i < 4; ++i) {
    const Json& h = hits[i];
    SCOPED_TRACE(h.dump());
    EXPECT_EQ(field(h, "local"), "true");
    EXPECT_EQ(field(h, "kind"), "\"text\"");
    EXPECT_EQ(field(h, "current"), "true");
    EXPECT_EQ(h.find("score")->as_double(), std::numeric_limits<double>::max());
    EXPECT_EQ(field(h, "u_name"), "\"\"");
    const std::string realm = field(h, "realm");
    const std::string lane = field(h, "lane");
    EXPECT_EQ(field(h, "realm_name"), realm == "3" ? "\"drei\"" : realm == "7" ? "\"sieben\"" : "\"\"");
    if (lane == "\"NR\"") {
      EXPECT_EQ(field(h, "title"), "\"\"");
    } else if (realm == "3") {
      EXPECT_EQ(field(h, "title"), "\"Kirsche\"");
    }
  }

  // None of the drafts matches: only the dropped hits change the total.
  r = search(state(), "birne", 300);
  ASSERT_TRUE(r) << r.error().key;
  const std::string birne = hits_of(*r);
  EXPECT_NE(birne.find("3/1/" + v1 + "/\"NL\"/local"), std::string::npos) << birne;
  r = search(state(), "kirsche -apfel", 300);
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(hits_of(*r), "");
  EXPECT_EQ(field(*r, "total"), "0");
  // Filters hold for drafts too; names only merges none but still drops.
  r = search(state(), "apfel side:nr", 300);
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(hits_of(*r), "3/1/" + v2 + "/\"NR\"/local ");
  r = search(state(), "apfel realm:drei", 300);
  ASSERT_TRUE(r) << r.error().key;
  const std::string drei = hits_of(*r);
  EXPECT_EQ(r->find("hits")->if_array()->size(), 3u) << drei;
  EXPECT_NE(drei.find("3/1/" + v3 + "/\"NL\"/local"), std::string::npos) << drei;
  EXPECT_NE(drei.find("3/1/" + v2 + "/\"NR\"/local"), std::string::npos) << drei;
  EXPECT_NE(drei.find("/local 3/1/" + v2 + "/\"NL\" "), std::string::npos) << drei;
  // The terms are those of the query as written here.
  r = search(state(), "\"und ein\" apf* OR birne", 300);
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(field(*r, "terms"),
            "[{\"kind\":\"phrase\",\"text\":\"und ein\"},{\"kind\":\"prefix\",\"text\":\"apf\"},"
            "{\"kind\":\"word\",\"text\":\"birne\"}]");
}

// Offline, only the offline realms name the local hits; the session's
// operation runs on the mirror.
TEST_F(SearchFx, OfflineNamesOnlyOfflineRealms) {
  ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, kS, Lane::NL}, "Apfel"));
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_EQ(key_of(go_offline()), "ok");
  ASSERT_NO_FATAL_FAILURE(draft(Addr{3, 1, 2 * kS, Lane::NL}, "Apfel neu"));
  auto r = search(state(), "apfel", 300);
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(field(*r, "ok"), "true");
  const Json::Array& hits = *r->find("hits")->if_array();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(field(hits[0], "local"), "true");
  EXPECT_EQ(field(hits[0], "realm_name"), "\"\"");
  EXPECT_EQ(field(hits[0], "title"), "\"Apfel neu\"");
  EXPECT_EQ(field(hits[1], "realm_name"), "\"drei\"");
  EXPECT_EQ(field(*r, "total"), "2");
}

}  // namespace
}  // namespace orvalin::desktop
