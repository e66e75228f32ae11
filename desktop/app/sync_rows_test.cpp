// The synchronisation and subscription rows through the dispatcher, against
// a real server on loopback: their arguments reach the commands and their
// answers reach the front end as JSON.
#include <gtest/gtest.h>

#include "core/client/drafts.h"
#include "core/client/edits.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

struct SyncRowAnswer {
  int calls = 0;
  ReplyForm form = ReplyForm::text;
  Json value;
};

class SyncRowsFx : public testutil::DesktopServerFx {
 protected:
  SyncRowAnswer call(std::string name, const char* args) {
    SyncRowAnswer out;
    auto parsed = Json::parse(args);
    EXPECT_TRUE(parsed) << args;
    Call c;
    c.name = std::move(name);
    c.args = parsed ? *parsed : Json::object();
    c.port = &port();
    c.reply = [&out](ReplyForm form, Json v) {
      ++out.calls;
      out.form = form;
      out.value = std::move(v);
    };
    EXPECT_TRUE(dispatch(std::move(c)));
    port().wait_idle();
    EXPECT_EQ(out.calls, 1);
    return out;
  }
};

TEST_F(SyncRowsFx, RowsAnswerWithTheCommandsResults) {
  server_ubahn(3, "eins");
  ASSERT_TRUE(connect_client());

  SyncRowAnswer set = call("abo_set", R"({"realm":3,"on":true})");
  EXPECT_EQ(set.form, ReplyForm::value);
  EXPECT_TRUE(set.value.is_null()) << set.value.dump();
  SyncRowAnswer rows = call("abos", "{}");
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
  SyncRowAnswer report = call("sync_all", "{}");
  ASSERT_EQ(report.form, ReplyForm::value) << report.value.dump();
  EXPECT_EQ(*report.value.find("sent"), Json(1));
  EXPECT_EQ(report.value.find("failed")->dump(), "[]");
  EXPECT_EQ(*report.value.find("attach_fetched"), Json(0));
  EXPECT_EQ(report.value.if_object()->size(), 11u);

  // A refusal is the command's error; a mistyped key the shell's text.
  ASSERT_TRUE(close_session(state()));
  SyncRowAnswer refused = call("sync_all", R"({"fetchAll":true})");
  ASSERT_EQ(refused.form, ReplyForm::error);
  EXPECT_EQ(*refused.value.find("key"), Json("NOT_AVAILABLE.no_session"));
  SyncRowAnswer mistyped = call("abo_set", R"({"realm":3,"on":"ja"})");
  EXPECT_EQ(mistyped.form, ReplyForm::text);
}

}  // namespace
}  // namespace orvalin::desktop
