// The journal difference per session mode, with the client's fallback to
// its mirror.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/documents_testutil.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::field;
using testutil::key_of;
using testutil::kS;

class DiffFx : public testutil::DocsFx {
 protected:
  // The parsed value is taken without a check, so the text must be valid JSON.
  static Json q(std::string_view text) { return *Json::parse(text); }
  // "target:kind:realm/v" of each row.
  static std::string rows_of(const Json& r) {
    // Fields are dumped as JSON: strings keep their quotes and numbers have none, so a new cell
    // reads "cell":"new":3/100000000 with a space behind it. That space closes the version, so a
    // search for 3/100000000 cannot match the start of a longer number.
    std::string out;
    for (const Json& row : *r.find("rows")->if_array()) {
      out += field(row, "target") + ":" + field(row, "kind") + ":" + field(row, "realm") + "/" + field(row, "v") + " ";
    }
    return out;
  }
};

TEST(DiffNoState, BadQueriesBeforeAnyLock) {
  AppState state;
  // Locking a poisoned slot gives INTERNAL.lock, so a query error returned here proves that the
  // query was refused before the session slot was touched.
  testutil::poison_slot(state.session);
  struct Case {
    const char* query;
    const char* key;
  };
  for (const Case& c : std::vector<Case>{{R"({"realms":5})", "BAD_REQUEST.field_not_list"},
                                         {R"({"from_ms":10,"to_ms":5})", "INVALID.diff_range"},
                                         {R"({"exclude_self":true,"only_self":true})", "INVALID.diff_self_both"},
                                         {R"({"since":"x"})", "BAD_REQUEST.field_not_number"}}) {
    EXPECT_EQ(key_of(diff(state, *Json::parse(c.query))), c.key) << c.query;
  }
  // A sound query reaches the (poisoned) slot.
  EXPECT_EQ(key_of(diff(state, Json::object())), "INTERNAL.lock");
  AppState none;
  // All four count as the empty query, so they pass the parser and fail only for want of a
  // session. The fallback locks the session slot again for the user's name and fails there with
  // the same key.
  for (const char* any : {"null", "5", "[1]", "{}"}) {
    EXPECT_EQ(key_of(diff(none, *Json::parse(any))), "NOT_AVAILABLE.no_session") << any;
  }
}

// Who computes in each mode, told by `offline` and `ok`. A mirror's
// journal holds what pulls brought after the realm was first filled: the
// client writes its cell once subscribed.
TEST_F(DiffFx, WhoComputesPerMode) {
  // Written before the client subscribes, so this cell belongs to the realm's first filling and
  // not to a later pull.
  ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, kS, Lane::NL}, "Erster Stand\nmehr"));
  struct Row {
    const char* name;
    std::function<void()> open;
    bool offline;
    uint64_t v;  // the new cell the rows must show
  };
  // The order matters, because the rows share one fixture. Stopping the server needs the client
  // connected by the row before it, the offline and mirror rows read what that client pulled, and
  // the archive row expects the cell written by the single row.
  std::vector<Row> rows = {
      {"single",
       [&] {
         ASSERT_EQ(key_of(open_single()), "ok");
         ASSERT_NO_FATAL_FAILURE(session_realm(3, "drei"));
         ASSERT_NO_FATAL_FAILURE(session_put(Addr{3, 1, kS, Lane::NL}, "Erster Stand"));
       },
       false, kS},
      {"server", [&] { ASSERT_EQ(key_of(open_hosted()), "ok"); }, false, kS},
      {"client",
       [&] {
         ASSERT_EQ(key_of(connect_client()), "ok");
         // The first pull fills realm 3. The cell at 200000000 is written afterwards, so the
         // second pull brings it as a change and the mirror's journal has a row for it.
         ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
         ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, 2 * kS, Lane::NL}, "Zweiter Stand"));
         ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
       },
       false, 2 * kS},
      {"client, server stopped", [&] { stop_server(); }, true, 2 * kS},
      {"offline", [&] { ASSERT_EQ(key_of(go_offline()), "ok"); }, true, 2 * kS},
      {"mirror", [&] { ASSERT_EQ(key_of(open_conn_mirror()), "ok"); }, true, 2 * kS},
      {"archive", [&] { ASSERT_EQ(key_of(open_archive_at(tmp_ / "single")), "ok"); }, true, kS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An ASSERT inside the lambda leaves just the lambda; this wrapper is what ends the test.
    ASSERT_NO_FATAL_FAILURE(row.open());
    auto r = diff(state(), q(R"({"realms":[3]})"));
    ASSERT_TRUE(r) << r.error().key << " " << r.error().message;
    EXPECT_EQ(field(*r, "offline"), row.offline ? "true" : "false");
    // The reply of the session's operation carries ok. A difference computed here is built from
    // the diff fields plus offline, so ok is missing exactly when offline is true.
    EXPECT_EQ(r->find("ok") != nullptr, !row.offline);
    const std::string got = rows_of(*r);
    EXPECT_NE(got.find("\"cell\":\"new\":3/" + std::to_string(row.v) + " "), std::string::npos) << got;
    for (const char* key : {"from_seq", "to_seq", "journal_head", "truncated", "count"}) {
      EXPECT_NE(r->find(key), nullptr) << key;
    }
    // The same width is expected in each mode, so a row computed here has as many fields as one
    // from the server.
    const Json& first = (*r->find("rows")->if_array())[0];
    EXPECT_EQ(first.if_object()->size(), 13u) << first.dump();
  }
}

// count_only with exclude_self at the head counts nothing; offline, the
// own user's entries are left out by exclude_self.
TEST_F(DiffFx, SelfFiltersAndCounts) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, kS, Lane::NL}, "vom Admin"));
  // The client's own write goes through its session as user ulla, one anchor after the admin's.
  // The pull that follows brings both cells into the mirror for the offline half of the test.
  auto mine = with_session(state(), [&](session::Session& s) { return s.put_text(Addr{3, 1, 2 * kS, Lane::NL}, "von Ulla"); });
  ASSERT_TRUE(mine) << mine.error().key;
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));

  auto all = diff(state(), Json::object());
  ASSERT_TRUE(all) << all.error().key;
  // The head is dumped as a bare number, so it can be spliced into the query text as the value of
  // since.
  const std::string head = field(*all, "journal_head");
  auto none = diff(state(), q(R"({"count_only":true,"exclude_self":true,"since":)" + head + "}"));
  ASSERT_TRUE(none) << none.error().key;
  EXPECT_EQ(field(*none, "count"), "0");
  EXPECT_EQ(field(*none, "rows"), "[]");
  // With count_only the rows stay empty while the count still tells how many matched.
  auto counted = diff(state(), q(R"({"count_only":true,"realms":[3]})"));
  ASSERT_TRUE(counted) << counted.error().key;
  EXPECT_EQ(field(*counted, "rows"), "[]");
  EXPECT_NE(field(*counted, "count"), "0");

  // From here on the answer is computed from the mirror, with the offline session's user deciding
  // what counts as self.
  ASSERT_EQ(key_of(go_offline()), "ok");
  const std::string v1 = std::to_string(kS), v2 = std::to_string(2 * kS);
  auto others = diff(state(), q(R"({"exclude_self":true,"realms":[3]})"));
  ASSERT_TRUE(others) << others.error().key;
  EXPECT_EQ(field(*others, "offline"), "true");
  EXPECT_NE(rows_of(*others).find("3/" + v1 + " "), std::string::npos) << rows_of(*others);
  EXPECT_EQ(rows_of(*others).find("3/" + v2 + " "), std::string::npos) << rows_of(*others);
  auto own = diff(state(), q(R"({"only_self":true,"realms":[3]})"));
  ASSERT_TRUE(own) << own.error().key;
  // Compared as a whole, not searched: the admin's cell at 100000000 must not appear beside the
  // user's own.
  EXPECT_EQ(rows_of(*own), "\"cell\":\"new\":3/" + v2 + " ");
  EXPECT_EQ(field((*own->find("rows")->if_array())[0], "users"), "[\"ulla\"]");
}

// A remote session without a mirror has nothing to fall back on: the
// session's error stays.
TEST_F(DiffFx, RemoteWithoutMirrorKeepsTheServersError) {
  ASSERT_EQ(key_of(open_remote_bare()), "ok");
  // Stopped after opening, so the session still exists and it is its operation that fails.
  stop_server();
  auto r = diff(state(), Json::object());
  ASSERT_FALSE(r);
  // The mirror slot is empty, so the first error is handed back. Its exact key is left open; it
  // must just not claim that there is no session.
  EXPECT_NE(r.error().key, "NOT_AVAILABLE.no_session");
}

}  // namespace
}  // namespace orvalin::desktop
