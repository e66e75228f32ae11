// The import and template commands through the dispatcher: the split rules
// are checked before any session is looked at, and the replies carry what
// the import view reads.
#include <gtest/gtest.h>

#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {



// "ok", the error key with its level parameter, or the shell's text.
std::string import_outcome(const rows_test::Answer& a) {
  if (a.form == ReplyForm::value) return "ok";
  if (a.form == ReplyForm::text) return "text";
  // Error replies are expected to carry both key and params, which are dereferenced unchecked. A
  // level of "7" in params gives "INVALID.heading_level level=7", so a case also pins which level
  // was blamed.
  std::string out = *a.value.find("key")->if_string();
  if (const Json* level = a.value.find("params")->find("level")) out += " level=" + *level->if_string();
  return out;
}

// Both members are written even when empty, because rules lacking one are answered with text; the
// cases that need that are built by hand. Levels go in unchecked, so that bad ones can be sent.
Json import_rules_json(std::vector<int> levels, std::vector<std::string> custom = {}) {
  Json h = Json::array();
  for (int l : levels) h.push(Json(l));
  Json c = Json::array();
  for (const std::string& s : custom) c.push(Json(s));
  return Json::object({{"headings", std::move(h)}, {"custom", std::move(c)}});
}

class ImportRowsFx : public testutil::DesktopServerFx {
 protected:
  std::string md(const std::string& name, std::string_view bytes) {
    orvtest::write_file(tmp_ / name, bytes);
    return (tmp_ / name).string();
  }
  // These arguments serve ladestation_test as they are; ladestation_apply needs sha256 set on top.
  Json test_args(const std::string& path, Json rules, uint64_t u = 1) {
    return Json::object({{"path", Json(path)}, {"rules", std::move(rules)}, {"realm", Json(3)}, {"u", Json(u)}});
  }
};

TEST_F(ImportRowsFx, RulesAreCheckedBeforeTheSession) {
  const std::string path = md("buch.md", "# A\n## B\n");
  struct Case {
    Json rules;
    const char* outcome;
  };
  // In {1, 9} the error names 9, the level at fault, and not the first in the list. 256 gets the
  // shell's text, where 7 and 9 get the command's own error.
  const Case cases[] = {
      {import_rules_json({0}), "INVALID.heading_level level=0"},
      {import_rules_json({7}), "INVALID.heading_level level=7"},
      {import_rules_json({1, 9}), "INVALID.heading_level level=9"},
      {Json::object({{"headings", Json::array()}}), "text"},
      {Json::object({{"custom", Json::array()}}), "text"},
      {import_rules_json({256}), "text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules.dump());
    // No session is open: the rule errors still come first.
    EXPECT_EQ(import_outcome(rows_test::call(port(), "ladestation_test", test_args(path, c.rules))), c.outcome);
    // The same rules go through all three commands that take them, and each has to give the same
    // outcome.
    Json apply = test_args(path, c.rules);
    apply.set("sha256", Json(""));
    EXPECT_EQ(import_outcome(rows_test::call(port(), "ladestation_apply", apply)), c.outcome);
    EXPECT_EQ(import_outcome(rows_test::call(port(), "template_save",
                                         Json::object({{"name", Json("t")}, {"rules", c.rules}}))),
              c.outcome);
  }
  // These three commands take no rules, so the missing session is what they report.
  EXPECT_EQ(import_outcome(rows_test::call(port(), "templates", Json::object())), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(import_outcome(rows_test::call(port(), "template_delete", Json::object({{"name", Json("t")}}))),
            "NOT_AVAILABLE.no_session");
  EXPECT_EQ(import_outcome(rows_test::call(port(), "ladestation_targets", Json::object({{"realm", Json(3)}}))),
            "NOT_AVAILABLE.no_session");
}

TEST_F(ImportRowsFx, RepliesOfTestApplyAndTemplates) {
  ASSERT_EQ(testutil::key_of(open_single()), "ok");
  {
    // The block gives the session lock back before the commands below, which work on that session.
    // The check covers both the lock and the slot being filled.
    auto s = state().session.lock();
    ASSERT_TRUE(s && **s);
    ASSERT_TRUE((**s)->execute(protocol::req::RealmCreate{.realm = 3, .name = "drei", .long_ = ""}));
  }
  const std::string path = md("buch.md", "# A\n## B\n");
  // A level given twice behaves like once.
  rows_test::Answer once = rows_test::call(port(), "ladestation_test", test_args(path, import_rules_json({2})));
  rows_test::Answer twice = rows_test::call(port(), "ladestation_test", test_args(path, import_rules_json({2, 2})));
  ASSERT_EQ(import_outcome(once), "ok") << once.value.dump();
  Json a = *once.value.find("anchors");
  EXPECT_EQ(a.dump(), twice.value.find("anchors")->dump());
  ASSERT_EQ(a.if_array()->size(), 2u);
  EXPECT_EQ((*a.if_array())[1].dump(),
            "{\"bytes\":5,\"k\":2,\"line\":2,\"text\":\"## B\\n\",\"trigger\":\"h2\",\"v\":200000000}");
  // The whole key list is compared, so a member added to the reply or dropped from it fails here.
  std::vector<std::string> keys;
  for (const Json::Member& m : *once.value.if_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"anchors", "bytes", "file", "findings", "lines", "ms", "passed", "sha256"}));
  EXPECT_EQ(once.value.find("passed")->dump(), "true");
  EXPECT_EQ(once.value.find("findings")->dump(), "[]");

  Json apply = test_args(path, import_rules_json({2}));
  // The apply hands back the sha256 that the test run reported for this file.
  apply.set("sha256", *once.value.find("sha256"));
  rows_test::Answer done = rows_test::call(port(), "ladestation_apply", apply);
  ASSERT_EQ(import_outcome(done), "ok") << done.value.dump();
  EXPECT_EQ(done.value.find("kind")->dump(), "\"stored\"");
  EXPECT_EQ(done.value.find("anchors")->dump(), "2");
  rows_test::Answer targets = rows_test::call(port(), "ladestation_targets", Json::object({{"realm", Json(3)}}));
  // No command here creates u 1 by itself, yet after the apply it is listed, with empty names and
  // no longer free.
  EXPECT_EQ(targets.value.dump(), "[{\"free\":false,\"long\":\"\",\"short\":\"\",\"u\":1}]");

  // The headings go in as 2, 1 and come back from templates as 1, 2.
  rows_test::Answer saved = rows_test::call(port(), "template_save",
                                   Json::object({{"name", Json("buch")}, {"rules", import_rules_json({2, 1}, {"K"})}}));
  ASSERT_EQ(import_outcome(saved), "ok") << saved.value.dump();
  EXPECT_TRUE(saved.value.as_u64());
  EXPECT_EQ(rows_test::call(port(), "templates", Json::object()).value.dump(),
            "[{\"name\":\"buch\",\"rules\":{\"custom\":[\"K\"],\"headings\":[1,2]}}]");
  EXPECT_EQ(rows_test::call(port(), "template_delete", Json::object({{"name", Json("buch")}})).value.dump(), "true");
}

}  // namespace
}  // namespace orvalin::desktop
