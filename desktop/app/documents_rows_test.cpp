// The document commands through the dispatcher: argument and query errors
// that come before any session, and the replies the front end reads.
#include <gtest/gtest.h>

#include <string>

#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;




// Sends document commands through the dispatcher as literal JSON and compares the form, the error
// key or the exact dump of each reply. The first test opens no session, so the outcome tells which
// check answers first. The second opens a single store and builds on it step by step: realm, ubahn
// and anchor come first, and the search, outline, snapshot and comparison calls then work on that
// one anchor. obj dereferences the parse result without a check, so its argument has to be valid
// JSON.
Json obj(std::string_view text) { return *Json::parse(text); }

class DocumentRowsFx : public testutil::DesktopServerFx {};

// Nothing here opens a session, so NOT_AVAILABLE.no_session means that the arguments have passed
// the checks made ahead of it.
TEST_F(DocumentRowsFx, RefusalsBeforeAnySession) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  // Neighbouring cases differ in one detail. An unclosed bracket in the search gives
  // BAD_QUERY.paren_open, the same search without it gets as far as the missing session, and
  // leaving out limit gives the shell's text. In compare_detail the lane "mitte" is refused, while
  // " nr " with its blanks passes as a lane and ends at NOT_FOUND.compare, no comparison having
  // been run.
  const Case cases[] = {
      {"search", R"({"query":"(apfel","limit":300})", "BAD_QUERY.paren_open"},
      {"search", R"({"query":"apfel","limit":300})", "NOT_AVAILABLE.no_session"},
      {"search", R"({"query":"apfel"})", "text"},
      {"diff", R"({"query":{"realms":5}})", "BAD_REQUEST.field_not_list"},
      {"diff", R"({"query":{"from_ms":2,"to_ms":1}})", "INVALID.diff_range"},
      {"diff", R"({"query":null})", "NOT_AVAILABLE.no_session"},
      {"outline_set", R"({"realm":3,"u":1,"entries":[],"expect":"sha1:00"})", "BAD_REQUEST.expect"},
      {"outline_set", R"({"realm":3,"u":1,"entries":[{"k":1}],"expect":""})", "text"},
      {"snapshot_export", R"({"u":1,"v":1,"path":"/tmp/x","index":{"format":"pdf","title":true,"chars":true,"hash":true}})",
       "INVALID.index_format"},
      {"snapshot_export", R"({"u":1,"v":1,"path":"/tmp/x","index":{"format":"md","title":true,"chars":true}})", "text"},
      {"snapshot_save", R"({"u":1,"name":"n","anchor":null,"refs":[{"realm":3,"u":1,"v":1,"lane":"XL"}]})",
       "INVALID.lane"},
      {"compare_detail", R"({"v":1,"lane":"mitte"})", "INVALID.lane"},
      {"compare_detail", R"({"v":1,"lane":" nr "})", "NOT_FOUND.compare"},
      {"compare_run", R"({"left":{"kind":"ubahn","realm":3,"u":1},"right":{"kind":"ubahn"}})",
       "NOT_AVAILABLE.no_session"},
      {"compare_run", R"({"left":{"realm":3},"right":{"kind":"ubahn"}})", "text"},
      {"compare_run", R"({"left":{"kind":"package","path":5},"right":{"kind":"ubahn"}})", "text"},
      {"outline_get", R"({"realm":3,"u":1,"lines":1})", "NOT_AVAILABLE.no_session"},
      {"snapshot_list", R"({"u":1})", "NOT_AVAILABLE.no_session"},
  };
  for (const Case& c : cases) {
    // Command names repeat in the table, so the arguments are printed too, to tell which case
    // failed.
    EXPECT_EQ(rows_test::outcome(rows_test::call(port(), c.name, obj(c.args))), c.want) << c.name << " " << c.args;
  }
}

TEST_F(DocumentRowsFx, RepliesOnASingleStore) {
  ASSERT_EQ(key_of(open_single()), "ok");
  ASSERT_EQ(rows_test::outcome(rows_test::call(port(), "realm_create", obj(R"({"realm":3,"name":"drei","long":null})"))), "ok");
  ASSERT_EQ(rows_test::outcome(rows_test::call(port(), "ubahn_create", obj(R"({"realm":3,"short":"eins","long":""})"))), "ok");
  // The \n stands in a raw string, so it is the JSON escape that makes the line break. The anchor
  // gets two lines, which the outline excerpt and compare_detail count on below.
  rows_test::Answer made = rows_test::call(port(), "anchor_new", obj(R"({"realm":3,"u":1,"text":"# Apfel\nim Korb"})"));
  ASSERT_EQ(rows_test::outcome(made), "ok") << made.value.dump();

  rows_test::Answer found = rows_test::call(port(), "search", obj(R"({"query":"apfel","limit":300})"));
  ASSERT_EQ(rows_test::outcome(found), "ok") << found.value.dump();
  // This "ok" is a member of the reply itself, apart from the "ok" that outcome gives for any
  // reply in value form.
  EXPECT_EQ(found.value.find("ok")->dump(), "true");
  EXPECT_EQ(found.value.find("total")->dump(), "1");

  // Five lines are asked for and the anchor has two, so the excerpt holds just those two.
  rows_test::Answer outline = rows_test::call(port(), "outline_get", obj(R"({"realm":3,"u":1,"lines":5})"));
  ASSERT_EQ(rows_test::outcome(outline), "ok") << outline.value.dump();
  EXPECT_EQ(outline.value.dump(),
            "{\"entries\":[{\"excerpt\":[\"# Apfel\",\"im Korb\"],\"heading\":1,\"k\":1,\"level\":1,\"v\":100000000}],"
            "\"expect\":\"absent\",\"stored\":false}");
  // The expect value is the one outline_get has just reported for an outline that is not stored
  // yet.
  rows_test::Answer stamp = rows_test::call(port(), "outline_set", obj(R"({"realm":3,"u":1,"entries":[{"k":1,"level":2,"x":0}],"expect":"absent"})"));
  ASSERT_EQ(rows_test::outcome(stamp), "ok") << stamp.value.dump();
  ASSERT_TRUE(stamp.value.if_string());
  // rfind with start 0 can match at position 0 alone, so this checks the prefix.
  EXPECT_EQ(stamp.value.if_string()->rfind("sha256:", 0), 0u);

  rows_test::Answer project = rows_test::call(port(), "snapshot_project_create", obj(R"({"short":"P","long":""})"));
  ASSERT_EQ(rows_test::outcome(project), "ok") << project.value.dump();
  // The snapshot realm comes with u-Bahn 1: the first project is the next one.
  const std::string u = project.value.dump();
  EXPECT_EQ(u, "2");
  // The dumped u is a bare number and is spliced into the JSON without quotes. The lane goes in as
  // "nl" and comes back from snapshot_get as "NL".
  rows_test::Answer saved = rows_test::call(port(), "snapshot_save",
                             obj(R"({"u":)" + u + R"(,"name":"S","anchor":null,"refs":[{"realm":3,"u":1,"v":100000000,"lane":"nl"}]})"));
  ASSERT_EQ(rows_test::outcome(saved), "ok") << saved.value.dump();
  const std::string v = saved.value.find("v")->dump();
  rows_test::Answer got = rows_test::call(port(), "snapshot_get", obj(R"({"u":)" + u + R"(,"v":)" + v + "}"));
  EXPECT_EQ(got.value.dump(), "[\"S\",[{\"lane\":\"NL\",\"realm\":3,\"title\":\"# Apfel\",\"u\":1,\"v\":100000000}]]");

  rows_test::Answer changes = rows_test::call(port(), "diff", obj(R"({"query":{"count_only":true}})"));
  ASSERT_EQ(rows_test::outcome(changes), "ok") << changes.value.dump();
  EXPECT_EQ(changes.value.find("offline")->dump(), "false");
  EXPECT_EQ(changes.value.find("rows")->dump(), "[]");

  // Both sides name the same ubahn, so there is no difference to list.
  rows_test::Answer cmp = rows_test::call(port(), "compare_run",
                           obj(R"({"left":{"kind":"ubahn","realm":3,"u":1},"right":{"kind":"ubahn","realm":3,"u":1}})"));
  ASSERT_EQ(rows_test::outcome(cmp), "ok") << cmp.value.dump();
  EXPECT_EQ(cmp.value.find("entries")->dump(), "[]");
  rows_test::Answer detail = rows_test::call(port(), "compare_detail", obj(R"({"v":100000000,"lane":"NL"})"));
  ASSERT_EQ(rows_test::outcome(detail), "ok") << detail.value.dump();
  EXPECT_EQ(detail.value.find("lines")->if_array()->size(), 2u);
}

}  // namespace
}  // namespace orvalin::desktop
