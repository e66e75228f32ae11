// The export commands through the dispatcher: the replies' shapes the
// front end reads, and export_local answering from the pool while the
// command thread goes on.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/desktop_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

// Runs export commands through the dispatcher against a store holding one short text, and checks
// both what they reply and which thread replies. single_with_realm has to run first, as it opens
// the store and writes the text to be exported. The fixture's call waits for the task pool, so
// pool and command thread replies can be checked alike; the last test dispatches by hand to look
// at the state before the pool has answered. Arguments that do not parse are reported as a test
// failure and sent on as a default Json.
Json parse(std::string_view text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

class ExportRowsFx : public testutil::DesktopServerFx {
 protected:
  // The recorder keeps references to the locals a and mu, so the wait for the pool has to come
  // before the return. A reply arriving later would write into dead objects.
  rows_test::Answer call(std::string name, std::string_view args) {
    rows_test::Answer a;
    std::mutex mu;
    EXPECT_TRUE(dispatch(rows_test::recorded(port(), std::move(name), parse(args), a, mu)));
    port().wait_idle();
    return a;
  }
  // A failed ASSERT leaves just this helper, not the test that called it. Callers therefore wrap
  // it in ASSERT_NO_FATAL_FAILURE.
  void single_with_realm() {
    ASSERT_EQ(testutil::key_of(open_single()), "ok");
    auto made = with_session(state(), [](session::Session& s) {
      return s.execute(protocol::req::RealmCreate{.realm = 3, .name = "drei", .long_ = ""});
    });
    ASSERT_TRUE(made) << made.error().key;
    // The lambda names its return type because its branches return different things: an unexpected
    // error or an empty success.
    auto written = with_session(state(), [](session::Session& s) -> CmdResult<void> {
      auto u = s.execute(protocol::req::UbahnCreate{.realm = 3, .short_ = "eins", .long_ = ""});
      if (!u) return orvdb::unexpected(e(std::move(u.error())));
      auto put = s.put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, "Inhalt");
      if (!put) return orvdb::unexpected(e(std::move(put.error())));
      return {};
    });
    ASSERT_TRUE(written) << written.error().key;
  }
};

TEST_F(ExportRowsFx, RepliesAsTheFrontEndReadsThem) {
  ASSERT_NO_FATAL_FAILURE(single_with_realm());
  orvtest::write_file(tmp_ / "t.html", "$body$");
  struct Case {
    const char* name;
    std::string args;
    const char* reply;  // the reply's JSON, or its start when it ends in "*"
  };
  // The cases share one store and run in order: export_config reads back the /srv/x that
  // export_config_set has stored.
  const Case cases[] = {
      {"export_profile_save", R"({"anchor":null,"name":"P","spec":{}})", "1"},
      {"export_template_save",
       R"({"anchor":null,"name":"T","path":")" + (tmp_ / "t.html").string() + R"("})", "1"},
      {"export_config_set", R"({"exportDir":"/srv/x","templateDir":"","pandoc":""})", "null"},
      {"export_delete", R"({"u":1,"anchor":1})", "null"},
      {"export_items", R"({"u":1})", R"({"items":[],"ok":true})"},
      {"export_print_text", R"({"spec":{"split":"one","headings":"none"}})", R"("Inhalt*)"},
      {"export_config", "{}", R"({"export_dir":"/srv/x",*)"},
      {"export_plan", R"({"spec":{"split":"one","pattern":"a.md"}})", R"({"entries":1,*)"},
      {"export_local", R"({"spec":{"split":"one","pattern":"a.md"},"dir":")" + (tmp_ / "out").string() +
           R"(","pandoc":"","templateDir":""})", R"({"bytes":*)"},
  };
  for (const Case& c : cases) {
    rows_test::Answer a = call(c.name, c.args);
    ASSERT_EQ(a.calls, 1) << c.name;
    ASSERT_EQ(a.form, ReplyForm::value) << c.name << ": " << a.value.dump();
    // For a reply ending in "*" the star is cut off and the rest has to be the start of the dump.
    // "Inhalt* keeps its opening quote and has no closing one, so more text may follow in the same
    // JSON string.
    std::string want = c.reply;
    if (want.ends_with('*')) {
      want.pop_back();
      EXPECT_EQ(a.value.dump().rfind(want, 0), 0u) << c.name << ": " << a.value.dump();
    } else {
      EXPECT_EQ(a.value.dump(), want) << c.name;
    }
  }
  rows_test::Answer probe = call("pandoc_probe", R"({"path":"  /nicht/da  "})");
  ASSERT_EQ(probe.form, ReplyForm::error);
  EXPECT_EQ(probe.value.find("key")->dump(), "\"INVALID.pandoc_start\"");
}

// export_local waits on the drafts slot held here; the command thread
// answers another command meanwhile, and the export answers from the pool.
TEST_F(ExportRowsFx, ExportLocalAnswersFromThePool) {
  ASSERT_NO_FATAL_FAILURE(single_with_realm());
  // Declared outside the inner block because the pool writes to exp after that block has ended.
  std::mutex mu;
  rows_test::Answer exp, config;
  const std::string args =
      R"({"spec":{"split":"one","pattern":"a.md"},"dir":")" + (tmp_ / "pool").string() +
      R"(","pandoc":"","templateDir":""})";
  {
    // The slot has to be released before wait_idle below; with it still held the export could not
    // finish and the wait would not end.
    auto held = state().drafts.lock();
    ASSERT_TRUE(held);
    ASSERT_TRUE(dispatch(rows_test::recorded(port(), "export_local", parse(args), exp, mu)));
    ASSERT_TRUE(dispatch(rows_test::recorded(port(), "export_config", Json::object(), config, mu)));
    // Locked after both dispatches, since export_config replies on this very thread and its
    // recorder takes mu, which cannot be locked twice. Being declared after held, it is also
    // released before the slot is.
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(config.calls, 1);
    EXPECT_EQ(config.thread, std::this_thread::get_id());
    EXPECT_EQ(exp.calls, 0);
  }
  port().wait_idle();
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(exp.calls, 1);
  EXPECT_EQ(exp.form, ReplyForm::value) << exp.value.dump();
  EXPECT_NE(exp.thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace orvalin::desktop
