// The account, settings, health, journal, limiter-text and index rows through
// the dispatcher on a hosted session: keyed arguments in, the rows' JSON out.
#include <gtest/gtest.h>

#include <string>

#include "core/store/talk.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

// The form starts as text, which none of these tests accepts, so a call whose reply never ran
// fails its form check instead of passing as an empty value.
struct AcdAnswer {
  ReplyForm form = ReplyForm::text;
  Json value;
};

class DispatchAccountsFx : public testutil::DesktopServerFx {
 protected:
  // Sends one command through dispatch with the fixture's port and the window "main". The reply
  // writes into a local by reference, so the rows called here must answer before dispatch returns.
  AcdAnswer call(std::string name, Json args) {
    AcdAnswer out;
    Call c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.window = Window{"main"};
    c.port = &port();
    c.reply = [&out](ReplyForm form, Json v) {
      out.form = form;
      out.value = std::move(v);
    };
    EXPECT_TRUE(dispatch(std::move(c)));
    return out;
  }
  // The value of a call that must resolve.
  Json value(std::string name, Json args = Json::object()) {
    // The name is copied and not moved, because the failure message below still needs it.
    AcdAnswer a = call(name, std::move(args));
    EXPECT_EQ(a.form, ReplyForm::value) << name << ": " << a.value.dump();
    return a.value;
  }
};

TEST_F(DispatchAccountsFx, RowsAnswerWithTheCommandsJson) {
  ASSERT_TRUE(open_hosted());
  // An account without kind is a human one; its id comes back as a number.
  const Json id = value(
      "user_add", Json::object({{"name", Json("otto")}, {"password", Json("otto-password")}, {"role", Json("user")}}));
  // Stops here if the id is no number, since its text is spliced into the expected row below.
  ASSERT_TRUE(id.as_u64());
  const Json listed = value("users");
  ASSERT_TRUE(listed.if_array());
  ASSERT_EQ(listed.if_array()->size(), 3u);  // admin, ulla, otto
  // The dump is compared as exact text, so its keys stand in alphabetical order. The session limit
  // is still 0 here, as it is set to 2 only further down.
  EXPECT_EQ(listed.if_array()->back().dump(),
            R"({"headless":false,"id":)" + id.dump() +
                R"(,"kind":"human","max_sessions":0,"name":"otto","restricted":false,"role":"user"})");
  // A command with nothing to tell resolves with null. The grant asks for write without read, yet
  // the listing below shows read as true: write brings read with it.
  EXPECT_EQ(
      value("grant_set",
            Json::object({{"name", Json("otto")}, {"realm", Json(4)}, {"read", Json(false)}, {"write", Json(true)}})),
      Json());
  EXPECT_EQ(value("user_grants", Json::object({{"name", Json("otto")}})).dump(),
            R"([{"read":true,"realm":4,"write":true}])");
  EXPECT_EQ(value("user_set_max_sessions", Json::object({{"name", Json("otto")}, {"max", Json(2)}})), Json());

  // Settings: a change and the getters.
  EXPECT_EQ(value("ai_realm_limit_get").dump(), "100");
  // The limit reads 100 before the change and 12 after it, so the getter must see what the setter
  // stored in the same session.
  EXPECT_EQ(value("ai_realm_limit_set", Json::object({{"limit", Json(12)}})), Json());
  EXPECT_EQ(value("ai_realm_limit_get").dump(), "12");
  EXPECT_EQ(value("attach_max_get").dump(), "500");
  EXPECT_EQ(value("server_headless").dump(), "false");
  EXPECT_EQ(value("server_headless_set", Json::object({{"on", Json(true)}})), Json());
  EXPECT_EQ(value("server_headless").dump(), "true");

  // A refusal is the error object; a wrong word is checked first.
  AcdAnswer bad = call(
      "user_add",
      Json::object({{"name", Json("x")}, {"password", Json("pw")}, {"role", Json("Admin")}, {"kind", Json("human")}}));
  // The role differs from an accepted word only by its capital letter, so roles are matched with
  // regard to case.
  EXPECT_EQ(bad.form, ReplyForm::error);
  EXPECT_EQ(*bad.value.find("key")->if_string(), "INVALID.role");
  AcdAnswer zero = call("attach_max_set", Json::object({{"mb", Json(0)}}));
  EXPECT_EQ(zero.form, ReplyForm::error);
  EXPECT_EQ(*zero.value.find("key")->if_string(), "INVALID.attach_max_mb");

  // Journal rows, the health values, the index and the limiter texts.
  const Json rows = value("journal", Json::object({{"since", Json(0)}, {"limit", Json(2)}}));
  ASSERT_TRUE(rows.if_array());
  ASSERT_EQ(rows.if_array()->size(), 2u);
  EXPECT_EQ(rows.if_array()->front().find("seq")->dump(), "1");
  EXPECT_EQ(*rows.if_array()->front().find("op")->if_string(), "realm_create");
  EXPECT_TRUE(value("health").if_object());
  EXPECT_FALSE(value("health_days", Json::object({{"from", Json(" ")}, {"to", Json("")}})).is_null());
  const Json built = value("search_rebuild");
  // Only the kinds of the two numbers are checked, since the time taken differs from run to run.
  EXPECT_TRUE(built.find("docs")->as_u64());
  EXPECT_TRUE(built.find("ms")->as_double());
  const Json texts = value("limiter_texts", Json::object({{"lang", Json("ja")}}));
  EXPECT_EQ(*texts.find("lang")->if_string(), "ja");
  // The count comes from the built-in table itself, so a text added to that table does not break
  // the test.
  EXPECT_EQ(texts.find("texts")->if_array()->size(), talk::builtin_lang("ja").size());
}

TEST_F(DispatchAccountsFx, WithoutASessionRowsAnswerTheirErrorsAndTheBuiltInTexts) {
  // No session is opened in this test. The refusal is the error object with its key, not the plain
  // text used for argument errors.
  for (const char* name : {"users", "ai_realm_limit_get", "health", "search_rebuild"}) {
    AcdAnswer a = call(name, Json::object());
    EXPECT_EQ(a.form, ReplyForm::error) << name;
    EXPECT_EQ(*a.value.find("key")->if_string(), "NOT_AVAILABLE.no_session") << name;
  }
  // No language is given, and the number of texts matches the German table, so "de" is what the
  // row falls back to without a session.
  const Json texts = value("limiter_texts", Json::object({{"have", Json(5)}}));
  EXPECT_EQ(texts.find("builtin")->dump(), "true");
  EXPECT_EQ(texts.find("texts")->if_array()->size(), talk::builtin_lang("de").size());
}

}  // namespace
}  // namespace orvalin::desktop
