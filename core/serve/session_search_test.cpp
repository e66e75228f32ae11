// A local store answers `search` through the session: the reply
// fields with ranked hits, snippets, names and titles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/serve/session.h"
#include "core/search/docs.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::session {
namespace {

using model::Addr;
using model::Lane;
using orvdb::val::Val;
namespace req = protocol::req;

constexpr uint64_t A1 = 100'000'000;

TEST(SessionSearch, ReplyFieldsOfALocalStore) {
  // Installed before the store is made; the end of the test clears the upkeep hook again.
  store::search::install();
  orvtest::TempDir dir;
  {
    auto created = store::Store::create(dir / "s", store::StoreRole::local);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->create_realm_owned(3, "notes", "", "anna", std::nullopt));
    // This u-Bahn becomes u 2, the number the texts below are written under.
    ASSERT_TRUE(created->ubahn_create(3, "Garten", "Der Garten", "anna"));
    ASSERT_TRUE(std::move(*created).close());
  }
  auto s = Session::open_local(dir / "s", "anna");
  ASSERT_TRUE(s) << s.error();
  ASSERT_TRUE(s->put_text(Addr{3, 2, A1, Lane::NL}, "# Beete im Garten\n\nTomaten und Bohnen im Garten."));
  // "Garden" does not match the query "garten", so this cell gives no hit. The three hits are the
  // name document, the NL text at A1 and the NR text at 2 * A1; case makes no difference.
  ASSERT_TRUE(s->put_text(Addr{3, 2, A1, Lane::NR}, "Garden beds"));
  ASSERT_TRUE(s->put_text(Addr{3, 2, 2 * A1, Lane::NR}, "Nur rechts: Garten"));

  auto r = s->execute(req::Search{"garten", std::nullopt});
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *r->if_dict()) keys.push_back(k);
  // The comparison covers the order of the fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "hits", "total", "ms", "marks", "terms", "built"}));
  EXPECT_TRUE(r->get("built")->is_dict());  // the store had no search data
  EXPECT_TRUE(r->get("ms")->is_float());
  EXPECT_EQ(r->get("marks")->to_json().value(), R"(["garten"])");
  EXPECT_EQ(r->get("terms")->to_json().value(), R"([{"kind":"word","text":"garten"}])");
  EXPECT_EQ(*r->get("total")->as_i64(), 3);
  const auto& hits = *r->get("hits")->if_list();
  ASSERT_EQ(hits.size(), 3u);
  std::vector<std::string> hit_keys;
  for (const auto& [k, v] : *hits[0].if_dict()) hit_keys.push_back(k);
  EXPECT_EQ(hit_keys, (std::vector<std::string>{"realm", "u", "v", "lane", "kind", "score", "current", "snippet",
                                                "realm_name", "u_name", "title"}));
  // The name document comes first after its boost.
  EXPECT_EQ(hits[0].get("kind")->to_json().value(), R"("name")");
  // The name document sits at v 2, below the anchor versions, and has no title. Its snippet joins
  // the short and the long name with a space, and true marks the matching pieces.
  EXPECT_EQ(*hits[0].get("v")->as_i64(), 2);
  EXPECT_EQ(hits[0].get("title")->to_json().value(), R"("")");
  EXPECT_EQ(hits[0].get("snippet")->to_json().value(), R"([["Garten",true],[" Der ",false],["Garten",true]])");
  for (const Val& h : hits) {
    EXPECT_EQ(h.get("realm_name")->to_json().value(), R"("notes")");
    EXPECT_EQ(h.get("u_name")->to_json().value(), R"("Garten")");
    EXPECT_TRUE(h.get("score")->is_float());
  }
  // Text hits: the NL version's title, also for NR hits; none without NL text.
  std::vector<std::string> rest;
  // Starts at 1 to pass over the name hit. The two text hits are sorted as strings, so the test
  // does not depend on their ranking against each other.
  for (size_t i = 1; i < hits.size(); ++i)
    rest.push_back(hits[i].get("lane")->to_json().value() + " " + hits[i].get("title")->to_json().value() + " " +
                   hits[i].get("snippet")->to_json().value());
  std::sort(rest.begin(), rest.end());
  // The title loses the # of the heading while the snippet keeps it, and the blank line after the
  // heading shrinks to one space. The NR hit has an empty title because nothing was written in NL
  // at 2 * A1.
  EXPECT_EQ(rest, (std::vector<std::string>{
                      R"("NL" "Beete im Garten" [["# Beete im ",false],["Garten",true],[" Tomaten und Bohnen im ",false],["Garten",true],[".",false]])",
                      R"("NR" "" [["Nur rechts: ",false],["Garten",true]])"}));
  ASSERT_TRUE(std::move(*s).close());
  // The hook is not tied to this store, so it is reset for tests that run later in the same
  // process.
  store::install_search_upkeep(nullptr);
}

}  // namespace
}  // namespace orvalin::session
