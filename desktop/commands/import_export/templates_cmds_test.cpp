// The import template commands: saving, replacing, deleting and listing in
// a single store, and where each session mode keeps or refuses them.
#include <gtest/gtest.h>

#include "desktop/commands/import_export/import_cmds.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using testutil::key_of;

// The result of from_levels is dereferenced unchecked, so pass only levels it accepts. An empty
// set with no custom words is among them, which lets the "ohne regeln" case below reach
// template_save and be refused there.
ladestation::Rules tpl_rules(std::vector<uint8_t> levels, std::vector<std::string> custom = {}) {
  return *ladestation::Rules::from_levels(levels, std::move(custom));
}

// Joins the names in list order, each closed by a semicolon, so one string comparison checks
// content, order and count together.
std::string tpl_names(const std::vector<TemplateRow>& rows) {
  std::string out;
  for (const TemplateRow& r : rows) out += r.name + ";";
  return out;
}

class TemplatesFx : public testutil::DesktopServerFx {};

TEST_F(TemplatesFx, SaveReplaceDeleteAndOrder) {
  // No session has been opened yet, so all three commands must give the same key.
  EXPECT_EQ(key_of(templates(state())), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(template_save(state(), "x", tpl_rules({1}))), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(template_delete(state(), "x")), "NOT_AVAILABLE.no_session");

  ASSERT_EQ(key_of(open_single()), "ok");
  auto none = templates(state());
  ASSERT_TRUE(none) << none.error().key;
  EXPECT_TRUE(none->empty());

  auto first = template_save(state(), "buch", tpl_rules({2, 1}, {"Kapitel"}));
  ASSERT_TRUE(first) << first.error().key;
  // A successful save returns a positive number.
  EXPECT_GT(*first, 0);
  ASSERT_TRUE(template_save(state(), "Artikel", tpl_rules({3})));
  ASSERT_TRUE(template_save(state(), "zettel", tpl_rules({}, {"Notiz", "Frage"})));
  // The same name again replaces the rules.
  auto again = template_save(state(), "buch", tpl_rules({4, 4}));
  ASSERT_TRUE(again) << again.error().key;

  auto rows = templates(state());
  ASSERT_TRUE(rows) << rows.error().key;
  // Ordered by the lower-case name: a capital A before a small b.
  EXPECT_EQ(tpl_names(*rows), "Artikel;buch;zettel;");
  // The second save of "buch" passed levels 4 and 4 and no custom words. The single 4 shows that
  // duplicates collapse, and the empty custom list shows that "Kapitel" was replaced and not
  // merged.
  EXPECT_EQ((*rows)[1].to_json().dump(), "{\"name\":\"buch\",\"rules\":{\"custom\":[],\"headings\":[4]}}");
  EXPECT_EQ((*rows)[2].to_json().dump(),
            "{\"name\":\"zettel\",\"rules\":{\"custom\":[\"Notiz\",\"Frage\"],\"headings\":[]}}");

  struct Bad {
    const char* name;
    ladestation::Rules rules;
    const char* key;
  };
  // Names that are empty, blank or contain a line break are refused, and so is a valid name whose
  // rules hold neither a level nor a custom word.
  const Bad bad[] = {
      {"", tpl_rules({1}), "INVALID.template_name"},
      {"   ", tpl_rules({1}), "INVALID.template_name"},
      {"zwei\nzeilen", tpl_rules({1}), "INVALID.template_name"},
      {"ohne regeln", tpl_rules({}), "INVALID.ls_no_rules"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(key_of(template_save(state(), b.name, b.rules)), b.key);
  }
  // The length limit lies between these two lines: 101 characters fail, 100 pass. The accepted
  // name stays in the store and turns up in the last listing of this test.
  EXPECT_EQ(key_of(template_save(state(), std::string(101, 'n'), tpl_rules({1}))), "INVALID.template_name");
  EXPECT_EQ(key_of(template_save(state(), std::string(100, 'n'), tpl_rules({1}))), "ok");

  // Deleting a name that is not there succeeds with false and is no error. "buch" appears twice,
  // so the first delete gives true and the second false.
  for (const auto& [name, deleted] : {std::pair<const char*, bool>{"unbekannt", false}, {"buch", true}, {"buch", false}}) {
    auto d = template_delete(state(), name);
    ASSERT_TRUE(d) << d.error().key;
    EXPECT_EQ(*d, deleted) << name;
  }
  rows = templates(state());
  ASSERT_TRUE(rows);
  EXPECT_EQ(tpl_names(*rows), "Artikel;" + std::string(100, 'n') + ";zettel;");
}

TEST_F(TemplatesFx, EverySessionMode) {
  // A reader of realms 4 and 5 only: no write access anywhere.
  using namespace protocol::req;
  // The account has to be added before the update and the grant can name it.
  local(UserAdd{.name = "rita", .password = "rita-password"});
  UserUpdate up;
  up.name = "rita";
  up.restricted = true;
  local(std::move(up));
  // With read but no write access, the "client reader" case can list templates but gets PERMISSION
  // on saving and deleting.
  local(GrantSet{.user = "rita", .realm = 4, .read = true, .write = false});

  struct Case {
    const char* mode;
    std::function<CmdResult<SessionInfo>()> open;
    const char* save;  // outcome of saving
  };
  // The order matters: "single" comes first because the archive case later opens the store it
  // leaves at "tpl-single", and expects a template in it.
  const Case cases[] = {
      {"single", [&] { return open_single("tpl-single"); }, "ok"},
      {"hosted", [&] { return open_hosted(); }, "ok"},
      {"client", [&] { return connect_client(); }, "ok"},
      {"client reader", [&] { return connect_client("rita", "rita-password"); }, "PERMISSION"},
      {"offline", [&] { return go_offline(); }, "READ_ONLY.mirror"},
      {"mirror", [&] { return open_conn_mirror(); }, "READ_ONLY.mirror"},
      {"archive", [&] { return open_archive_at(tmp_ / "tpl-single"); }, "READ_ONLY.archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A fatal assertion inside a helper only leaves that helper, so the macro is needed to stop
    // the test when a session fails to open.
    ASSERT_NO_FATAL_FAILURE(reopen(c.open));
    const std::string want = c.save;
    // The mode is part of the name, as in "t-hosted", so the listings at the end show which saves
    // landed in which store.
    auto saved = template_save(state(), std::string("t-") + c.mode, tpl_rules({1}));
    if (want == "ok") {
      ASSERT_TRUE(saved) << saved.error().key;
    } else {
      ASSERT_FALSE(saved);
      // Only as many characters as want has are compared, so "PERMISSION" also matches a longer
      // key that starts with it.
      EXPECT_EQ(saved.error().key.substr(0, want.size()), want) << saved.error().key;
      // Deleting must be refused as well, not answered with false. In the archive "t-single"
      // really exists, and the last check of this test shows that it survived.
      EXPECT_EQ(key_of(template_delete(state(), "t-single")).substr(0, want.size()), want);
    }
    // Reading works everywhere.
    auto rows = templates(state());
    ASSERT_TRUE(rows) << rows.error().key;
    const std::string names = tpl_names(*rows);
    if (want == "ok") {
      EXPECT_NE(names.find(std::string("t-") + c.mode + ";"), std::string::npos) << names;
    }
  }
  // The server's templates are one list for the hosted session and every
  // client account.
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return connect_client("rita", "rita-password"); }));
  auto rows = templates(state());
  ASSERT_TRUE(rows);
  // Neither "t-single" nor "t-client reader" may appear: the first went to the separate single
  // store, the second was refused.
  EXPECT_EQ(tpl_names(*rows), "t-client;t-hosted;");
  // The backup shows the single store's own template.
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return open_archive_at(tmp_ / "tpl-single"); }));
  rows = templates(state());
  ASSERT_TRUE(rows);
  // Just the one name is left, so the refused save in archive mode added nothing.
  EXPECT_EQ(tpl_names(*rows), "t-single;");
}

}  // namespace
}  // namespace orvalin::desktop
