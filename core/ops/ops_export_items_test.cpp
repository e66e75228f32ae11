/*
 * Exercises the stored export profiles and templates through the operations that create their
 * realm and save, list and delete them. Requests go through the shared account fixture, which
 * supplies the store and the account contexts, and results are compared as JSON or as error codes.
 * One test follows a single store from before the realm exists to the deletion of a profile; the
 * other runs a table of accounts against one store. In both, the steps build on each other, so
 * moving one changes what later ones expect.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/export_report.h"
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
using testutil::b64;
using testutil::json;
using testutil::kPhc;

// Dereferences the parse result, so the text has to be valid JSON.
Val spec(std::string_view text) { return *Val::from_json(text); }

// Adds nothing to the shared fixture; it gives these tests their own suite name.
class ExportItemOps : public testutil::AccountStoreTest {};

TEST_F(ExportItemOps, SaveListDeleteReplies) {
  const Ctx anna = Ctx::local("anna");
  // Without the export realm nothing is listed and nothing is checked.
  auto empty = run(anna, req::ExportItems{.u = 2});
  ASSERT_TRUE(empty) << coded(empty);
  EXPECT_EQ(json(empty->reply), R"({"ok":true,"items":[]})");

  auto init = run(anna, req::ExportInit{});
  ASSERT_TRUE(init) << coded(init);
  EXPECT_TRUE(init->changed);
  EXPECT_EQ(json(init->reply), R"({"ok":true,"seq":)" + std::to_string(s().journal_head()) + "}");

  auto p = run(anna, req::ExportProfileSave{.name = " Weekly ", .spec = spec(R"({"realms":[7]})")});
  ASSERT_TRUE(p) << coded(p);
  EXPECT_EQ(json(p->reply), R"({"ok":true,"anchor":1})");
  // Naming anchor 1 adds a version to the same profile instead of making a second one; the list
  // below expects one item at version 2.
  ASSERT_TRUE(run(anna, req::ExportProfileSave{.anchor = 1, .name = "Weekly", .spec = spec(R"({"realms":[7,8]})")}));
  // Both refusals, for the unknown lane value and for the name made of a blank, must leave no item
  // behind, or the count below would not be 1.
  EXPECT_EQ(coded(run(anna, req::ExportProfileSave{.name = "x", .spec = spec(R"({"lanes":"up"})")})),
            "INVALID.export_lanes value=up");
  EXPECT_EQ(coded(run(anna, req::ExportProfileSave{.name = " ", .spec = spec("{}")})), "INVALID.export_profile_name");

  auto t = run(anna, req::ExportTemplateSave{.name = "Brief", .file = "brief.docx", .data = b64("abc")});
  ASSERT_TRUE(t) << coded(t);
  // Anchor 1 again: templates lie under u 2 and are numbered apart from the profiles under u 1.
  EXPECT_EQ(json(t->reply), R"({"ok":true,"anchor":1})");
  // Three characters can't be whole padded base64, which comes in groups of four.
  EXPECT_EQ(coded(run(anna, req::ExportTemplateSave{.name = "B", .file = "b", .data = "abc"})),
            "INVALID.base64_length");
  // No characters stand for zero bytes, so this is refused for its size and not for its encoding.
  EXPECT_EQ(coded(run(anna, req::ExportTemplateSave{.name = "B", .file = "b", .data = ""})),
            "INVALID.export_template_size mb=5");

  auto profiles = run(anna, req::ExportItems{.u = 1});
  ASSERT_TRUE(profiles) << coded(profiles);
  const Val& items = *profiles->reply.get("items");
  ASSERT_EQ(items.if_list()->size(), 1u);
  const Val& first = (*items.if_list())[0];
  EXPECT_EQ(json(*first.get("version")), "2");
  EXPECT_EQ(json(*first.get("name")), R"("Weekly")");
  EXPECT_EQ(json(*first.get("spec")->get("realms")), "[7,8]");

  auto templates = run(anna, req::ExportItems{.u = 2});
  ASSERT_TRUE(templates) << coded(templates);
  // size and sha256 describe the decoded bytes "abc", so size is 3 and not the length of the
  // base64 text.
  EXPECT_EQ(json(templates->reply),
            R"({"ok":true,"items":[{"anchor":1,"version":1,"name":"Brief","file":"brief.docx","size":3,)"
            R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}]})");

  // Numbers on both sides of the valid 1 and 2 are tried, 3 on listing and 0 on deleting.
  EXPECT_EQ(coded(run(anna, req::ExportItems{.u = 3})), "INVALID.export_u");
  EXPECT_EQ(coded(run(anna, req::ExportDelete{.u = 0, .anchor = 1})), "INVALID.export_u");
  auto del = run(anna, req::ExportDelete{.u = 1, .anchor = 1});
  ASSERT_TRUE(del) << coded(del);
  EXPECT_EQ(json(del->reply), R"({"ok":true,"seq":)" + std::to_string(s().journal_head()) + "}");
  // The first delete removed the anchor, so repeating it is an error rather than a silent success.
  EXPECT_EQ(coded(run(anna, req::ExportDelete{.u = 1, .anchor = 1})), "NOT_FOUND.export_entry anchor=1");
  auto after = run(anna, req::ExportItems{.u = 1});
  ASSERT_TRUE(after);
  EXPECT_EQ(json(after->reply), R"({"ok":true,"items":[]})");
}

// Writing needs a write right somewhere for accounts that grants limit;
// listing needs read on the export realm once it exists.
TEST_F(ExportItemOps, RightsOverRolesAndAccountKinds) {
  using model::AccountKind;
  using model::Role;
  // restricted puts a human account under grants, as ai and automation accounts are anyway. An
  // empty write_grant stands for no grant, false for one without write and true for one with
  // write. may_write and may_list are the expected results.
  struct Row {
    const char* name;
    Role role;
    AccountKind kind;
    bool restricted;
    std::optional<bool> write_grant;
    bool may_write;
    bool may_list;
  };
  // The rows with write_grant true may write but not list: a write right on some realm is enough
  // for saving, while listing asks for read on the export realm itself, 44452, which their grant
  // does not cover. An admin is not limited, even one of kind ai.
  const std::vector<Row> rows = {
      {"adm", Role::admin, AccountKind::human, false, std::nullopt, true, true},
      {"adm_ai", Role::admin, AccountKind::ai, false, std::nullopt, true, true},
      {"hum", Role::user, AccountKind::human, false, std::nullopt, true, true},
      {"hum_r", Role::user, AccountKind::human, true, std::nullopt, false, false},
      {"hum_r_ro", Role::user, AccountKind::human, true, false, false, false},
      {"hum_r_rw", Role::user, AccountKind::human, true, true, true, false},
      {"ai", Role::user, AccountKind::ai, false, std::nullopt, false, false},
      {"ai_rw", Role::user, AccountKind::ai, false, true, true, false},
      {"auto", Role::user, AccountKind::automation, false, std::nullopt, false, false},
      {"auto_rw", Role::user, AccountKind::automation, false, true, true, false},
  };
  std::vector<Ctx> ctxs;
  // ctxs runs parallel to rows, so index i means the same account in both.
  for (const Row& r : rows) ctxs.push_back(account(r.name, r.role, r.kind, r.restricted, r.write_grant));
  // Before the export realm exists listing is open to all.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(run(ctxs[i], req::ExportItems{.u = 1})) << rows[i].name;

  // The first row must be one that may write, as its init creates the export realm that the later
  // rows are checked against.
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Ctx& c = ctxs[i];
    const std::string want = r.may_write ? "<ok>" : "PERMISSION_DENIED.templates_read_only";
    EXPECT_EQ(coded(run(c, req::ExportInit{})), want) << r.name;
    if (!s().realm_defined(store::kExportRealm)) continue;
    // A fresh profile and template are laid down in each round, so the delete below has a target
    // that an earlier round can't have removed.
    ASSERT_TRUE(run(Ctx::local("anna"), req::ExportProfileSave{.anchor = std::nullopt, .name = "base", .spec = spec("{}")}));
    auto base = run(Ctx::local("anna"), req::ExportTemplateSave{.name = "base", .file = "b.html", .data = b64("x")});
    ASSERT_TRUE(base);
    // The anchor differs from round to round, so it is read from the reply.
    const uint64_t base_anchor = static_cast<uint64_t>(*base->reply.get("anchor")->as_i64());
    EXPECT_EQ(coded(run(c, req::ExportProfileSave{.name = r.name, .spec = spec("{}")})), want) << r.name;
    EXPECT_EQ(coded(run(c, req::ExportTemplateSave{.name = r.name, .file = "f.html", .data = b64("x")})), want)
        << r.name;
    // A writer removes the base template and a refused account leaves it, which is why entries
    // named base may remain in the final list.
    EXPECT_EQ(coded(run(c, req::ExportDelete{.u = 2, .anchor = base_anchor})), want) << r.name;
    // By now the realm exists, so the read check applies that the listing loop above ran without.
    EXPECT_EQ(coded(run(c, req::ExportItems{.u = 2})),
              r.may_list ? "<ok>" : "PERMISSION_DENIED.no_read realm=44452")
        << r.name;
  }
  // Refused writes left nothing behind: only the writers' own templates and
  // the base entries saved for them are there.
  auto listed = run(Ctx::local("anna"), req::ExportItems{.u = 2});
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const Val& it : *listed->reply.get("items")->if_list()) names.push_back(*it.get("name")->if_str());
  std::vector<std::string> want;
  for (const Row& r : rows) {
    if (r.may_write) want.push_back(r.name);
  }
  // Looks names up instead of comparing whole lists, so leftover base entries don't matter. This
  // needs row names that are unique and differ from base.
  for (const auto& n : want) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  for (const Row& r : rows) {
    if (!r.may_write) {
      EXPECT_EQ(std::find(names.begin(), names.end(), r.name), names.end()) << r.name;
    }
  }
}

}  // namespace
}  // namespace orvalin::ops

#pragma GCC diagnostic pop
