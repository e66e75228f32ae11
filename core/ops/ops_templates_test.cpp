/*
 * Runs the template operations against a real store and compares whole replies as JSON text, then
 * repeats reading, saving and deleting for a table of accounts with different roles, kinds and
 * grants. The template "base" serves as the target for deletion in that table and must exist again
 * before the next row. The stored names are compared at the end, so a refused write that still
 * took effect would show.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::ops {
namespace {

using error_test::coded;
using orvdb::val::Val;
namespace req = protocol::req;
using testutil::json;
using testutil::kPhc;

// Empty levels pass from_levels, so a template without rules can be built here and is refused only
// on saving.
ladestation::Template tpl(std::string name, std::vector<uint8_t> levels = {1}, std::vector<std::string> custom = {}) {
  return ladestation::Template{std::move(name), *ladestation::Rules::from_levels(levels, std::move(custom))};
}

// Adds nothing to the shared account fixture; it only gives these tests their own suite name.
class TemplateOps : public testutil::AccountStoreTest {};

TEST_F(TemplateOps, SaveListDeleteReplies) {
  const Ctx anna = Ctx::local("anna");
  // Name and levels are given untidy on purpose: the list below shows "  Kapitel " trimmed and {2,
  // 1} as [1,2].
  auto saved = run(anna, req::TemplateSave{tpl("  Kapitel ", {2, 1}, {"§"})});
  ASSERT_TRUE(saved) << coded(saved);
  EXPECT_TRUE(saved->changed);
  EXPECT_EQ(json(saved->reply), R"({"ok":true,"v":100000000})");
  ASSERT_TRUE(run(anna, req::TemplateSave{tpl("abschnitt")}));

  auto listed = run(anna, req::Templates{});
  ASSERT_TRUE(listed) << coded(listed);
  EXPECT_FALSE(listed->changed);
  // "abschnitt" comes first although it was saved second and byte order would put the capital K
  // before it.
  EXPECT_EQ(json(listed->reply),
            R"({"ok":true,"templates":[{"name":"abschnitt","headings":[1],"custom":[]},)"
            R"({"name":"Kapitel","headings":[1,2],"custom":["§"]}]})");

  auto gone = run(anna, req::TemplateDelete{"Kapitel"});
  ASSERT_TRUE(gone) << coded(gone);
  EXPECT_EQ(json(gone->reply), R"({"ok":true,"deleted":true})");
  // Deleting a missing name is no error: the reply says false, yet the outcome still counts as
  // changed.
  auto none = run(anna, req::TemplateDelete{"Kapitel"});
  ASSERT_TRUE(none) << coded(none);
  EXPECT_EQ(json(none->reply), R"({"ok":true,"deleted":false})");
  EXPECT_TRUE(none->changed);

  EXPECT_EQ(coded(run(anna, req::TemplateSave{tpl("x", {})})), "INVALID.ls_no_rules");
  EXPECT_EQ(coded(run(anna, req::TemplateSave{tpl("")})), "INVALID.template_name");
}

// Reading is open to every account; writing needs a write right somewhere
// for accounts that grants limit.
TEST_F(TemplateOps, RightsOverRolesAndAccountKinds) {
  ASSERT_TRUE(run(Ctx::local("anna"), req::TemplateSave{tpl("base")}));
  for (const testutil::AccountRow& r : testutil::write_right_rows()) {
    const Ctx c = account(r);
    EXPECT_TRUE(run(c, req::Templates{})) << r.name;
    const std::string want = r.may_write ? "<ok>" : "PERMISSION_DENIED.templates_read_only";
    EXPECT_EQ(coded(run(c, req::TemplateSave{tpl(r.name)})), want) << r.name;
    EXPECT_EQ(coded(run(c, req::TemplateDelete{"base"})), want) << r.name;
    // A permitted row has just deleted "base"; saving it again gives the next row something to
    // delete and keeps the final list the same.
    if (r.may_write) {
      ASSERT_TRUE(run(Ctx::local("anna"), req::TemplateSave{tpl("base")}));
    }
  }
  // Refused writes left nothing behind.
  auto all = s().templates();
  ASSERT_TRUE(all);
  std::vector<std::string> names;
  for (const auto& [v, t] : *all) names.push_back(t.name);
  // Besides "base" these are the rows with may_write set, each having saved a template under its
  // own name.
  EXPECT_EQ(names, (std::vector<std::string>{"adm", "adm_ai", "ai_rw", "auto_rw", "base", "hum", "hum_r_rw"}));
}

}  // namespace
}  // namespace orvalin::ops

#pragma GCC diagnostic pop
