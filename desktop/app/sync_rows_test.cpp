// The synchronisation and subscription rows through the dispatcher, against
// a real server on loopback: their arguments reach the commands and their
// answers reach the front end as JSON.
#include <gtest/gtest.h>

#include "core/client/drafts.h"
#include "core/client/edits.h"
#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

class SyncRowsFx : public testutil::DesktopServerFx {
 protected:
  rows_test::Answer call(std::string name, const char* args) {
    auto parsed = Json::parse(args);
    EXPECT_TRUE(parsed) << args;
    return rows_test::call_and_wait(port(), std::move(name), parsed ? *parsed : Json::object());
  }
};

TEST_F(SyncRowsFx, RowsAnswerWithTheCommandsResults) {
  server_ubahn(3, "eins");
  ASSERT_TRUE(connect_client());

  rows_test::Answer set = call("abo_set", R"({"realm":3,"on":true})");
  EXPECT_EQ(set.form, ReplyForm::value);
  EXPECT_TRUE(set.value.is_null()) << set.value.dump();
  rows_test::Answer rows = call("abos", "{}");
  ASSERT_EQ(rows.form, ReplyForm::value);
  EXPECT_EQ(rows.value.dump(),
            R"([{"filled":true,"name":"drei","realm":3,"subscribed":true},)"
            R"({"filled":true,"name":"vier","realm":4,"subscribed":false},)"
            R"({"filled":true,"name":"fuenf","realm":5,"subscribed":false}])");

  const model::Addr a{3, 1, 100'000'000, model::Lane::NL};
  {
    auto d = state().drafts.lock();
    ASSERT_TRUE(d && **d);
    ASSERT_TRUE(drafts::save_local(***d, a, "ueber die zeile", std::nullopt));
  }
  // fetchAll may be left out.
  rows_test::Answer report = call("sync_all", "{}");
  ASSERT_EQ(report.form, ReplyForm::value) << report.value.dump();
  EXPECT_EQ(*report.value.find("sent"), Json(1));
  EXPECT_EQ(report.value.find("failed")->dump(), "[]");
  EXPECT_EQ(*report.value.find("attach_fetched"), Json(0));
  EXPECT_EQ(report.value.if_object()->size(), 11u);

  // A refusal is the command's error; a mistyped key the shell's text.
  ASSERT_TRUE(close_session(state()));
  rows_test::Answer refused = call("sync_all", R"({"fetchAll":true})");
  ASSERT_EQ(refused.form, ReplyForm::error);
  EXPECT_EQ(*refused.value.find("key"), Json("NOT_AVAILABLE.no_session"));
  rows_test::Answer mistyped = call("abo_set", R"({"realm":3,"on":"ja"})");
  EXPECT_EQ(mistyped.form, ReplyForm::text);
}

}  // namespace
}  // namespace orvalin::desktop
