/*
 * Drives the export plan, index and run operations through execute_on_store on a store in a
 * temporary directory, and checks replies, error codes and written files. Each test starts with
 * realms 5 and 6, both with two anchors under u 1, so an unrestricted export has four entries. The
 * first anchor of each realm refers to pic.png, which only the image test attaches. Runs write to
 * the out folder of the same directory and refuse to replace files, so repeated runs within a test
 * need patterns that give new names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/attach/attach_ops.h"
#include "engine/value/crypto.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::ops {
namespace {

namespace fsys = std::filesystem;
using error_test::coded;
using model::AccountKind;
using model::Lane;
using model::Role;
using orvdb::val::Val;
namespace req = protocol::req;
using testutil::js;
using testutil::S;

Val parse_json(std::string_view text) { return Val::from_json(text).value(); }

class ExportOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::create(tmp / "store", store::StoreRole::server);
    ASSERT_TRUE(s) << s.error();
    store_.emplace(std::move(*s));
    for (uint64_t realm : {5, 6}) {
      ASSERT_TRUE(st().create_realm_owned(realm, "r" + std::to_string(realm), "", "anna", std::nullopt));
      ASSERT_TRUE(st().anchor_create(realm, 1, "# Head\ntext ![p](./pic.png)", "anna"));
      // The 1 passed here is u, not the anchor; the store numbers the anchors itself, so this one
      // becomes anchor 2, seen as 5_1_2.md in the plan test.
      ASSERT_TRUE(st().anchor_create(realm, 1, "# Second", "anna"));
    }
    // Runs take their target folder from this setting and not from the request, so the files land
    // below tmp.
    ASSERT_TRUE(st().set_export_config((tmp / "out").string(), std::nullopt, std::nullopt));
  }
  store::Store& st() { return *store_; }
  Result<Outcome> run(const Ctx& ctx, protocol::Request r) {
    return execute_on_store(st(), ctx, std::move(r), std::nullopt);
  }
  // Returns the existing user when the name is known; role and kind are then ignored, and just
  // remote comes from the call. The rights table needs this, as it uses admhuman and usrhuman both
  // locally and remotely.
  Ctx account(std::string name, Role role, AccountKind kind, bool remote) {
    auto u = st().find_user(name);
    model::User user;
    // Two checks in one: the lookup itself succeeded, and it found a user.
    if (u && *u) {
      user = (*u)->first;
    } else {
      auto made = st().add_user(name, role, kind, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
      EXPECT_TRUE(made) << made.error();
      user = *made;
    }
    Ctx c;
    c.user = user;
    c.remote = remote;
    return c;
  }
  static req::ExportPlan plan_req(std::string_view spec) {
    req::ExportPlan r;
    r.spec = parse_json(spec);
    return r;
  }
  static req::ExportRun run_req(std::string_view spec) {
    req::ExportRun r;
    r.spec = parse_json(spec);
    return r;
  }
  // An empty limit stays empty in the request, which leaves the operation's default of 1000 in
  // force.
  static req::ExportIndex index_req(std::string_view spec, uint64_t offset, std::optional<uint64_t> limit) {
    req::ExportIndex r;
    r.spec = parse_json(spec);
    r.offset = offset;
    r.limit = limit;
    return r;
  }

  // Stands before store_, since members are destroyed in reverse order and the store's files lie
  // in here.
  orvtest::TempDir tmp;
  std::optional<store::Store> store_;
};

// Planning is open to these accounts within the realms they can read, while running needs an
// administrator, who must also be local unless remote_admin is on. An account that can read no
// realm gets INVALID.export_no_realms from planning, not an empty plan.
TEST_F(ExportOpsTest, RightsOverRolesAndAccountKinds) {
  struct Case {
    Role role;
    AccountKind kind;
    bool remote;
    const char* plan;  // planned file names, or the error
    const char* run;   // "ok" or the error
  };
  // The ai account may read realm 5 only; the automation account nothing.
  const Case cases[] = {
      {Role::admin, AccountKind::human, false, "E5_1.md E6_1.md", "ok"},
      {Role::admin, AccountKind::ai, false, "E5_1.md E6_1.md", "ok"},
      {Role::admin, AccountKind::human, true, "E5_1.md E6_1.md", "REMOTE_ADMIN_DISABLED.off"},
      {Role::user, AccountKind::human, false, "E5_1.md E6_1.md", "PERMISSION_DENIED.admin_only"},
      {Role::user, AccountKind::human, true, "E5_1.md E6_1.md", "PERMISSION_DENIED.admin_only"},
      {Role::user, AccountKind::ai, true, "E5_1.md", "PERMISSION_DENIED.admin_only"},
      {Role::user, AccountKind::automation, true, "INVALID.export_no_realms", "PERMISSION_DENIED.admin_only"},
  };
  // Numbers the file names, so the runs give E5_1_1.md, then E5_1_2.md, and don't collide in the
  // shared folder.
  int n = 0;
  for (const Case& c : cases) {
    // The name comes from role and kind alone, so the local and the remote row of a pair share one
    // account.
    const std::string name = std::string(c.role == Role::admin ? "adm" : "usr") + std::string(model::AccountKind(c.kind).name());
    SCOPED_TRACE(name + (c.remote ? " remote" : " local"));
    Ctx ctx = account(name, c.role, c.kind, c.remote);
    // This row alone gets a grant: the admins aren't limited by grants, and the automation account
    // stays without one.
    if (c.kind == AccountKind::ai && c.role == Role::user) {
      ASSERT_TRUE(st().set_grant(model::Grant{ctx.user.id, 5, true, false}));
    }
    auto p = run(ctx, plan_req(R"({"pattern":"E{realm}_{u}.md"})"));
    std::string files;
    if (p) {
      // Joins the planned names with blanks in plan order, so the table also fixes the order of
      // the realms.
      for (const Val& f : *p->reply.get("files")->if_list()) {
        files += (files.empty() ? "" : " ") + *f.get("name")->if_str();
      }
    } else {
      files = coded(p);
    }
    EXPECT_EQ(files, c.plan);
    // A fresh folder name per run: nothing to refuse as existing.
    auto r = run(ctx, run_req(R"({"pattern":"E{realm}_{u}_)" + std::to_string(++n) + R"(.md"})"));
    EXPECT_EQ(r ? std::string("ok") : coded(r), c.run);
    if (r) {
      // The files go to the export folder, and the reply does not count that as a change.
      EXPECT_FALSE(r->changed);
    }
  }
  // With remote administration on, a remote administrator may run exports.
  auto settings = st().settings().value();
  // With the setting off, the same account was refused with REMOTE_ADMIN_DISABLED.off in the table
  // above.
  settings.remote_admin = true;
  ASSERT_TRUE(st().set_settings(settings));
  // account finds admhuman from the first row of the table; the R prefix keeps these files apart
  // from those written before.
  auto r = run(account("admhuman", Role::admin, AccountKind::human, true), run_req(R"({"pattern":"R{realm}_{u}.md"})"));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(ExportOpsTest, PlanReply) {
  auto p = run(Ctx::local("anna"), plan_req(R"({"split":"anchor","pattern":"{realm}_{u}_{anchor}.md"})"));
  ASSERT_TRUE(p) << p.error();
  // Read after the plan, which works because planning leaves the journal head where it was.
  const uint64_t head = st().journal_head();
  // Split by anchor, each file holds one entry, and the files are ordered by realm and then by
  // anchor.
  EXPECT_EQ(js(p->reply), R"({"ok":true,"files":[{"name":"5_1_1.md","entries":1},{"name":"5_1_2.md","entries":1},)"
                          R"({"name":"6_1_1.md","entries":1},{"name":"6_1_2.md","entries":1}],"entries":4,)"
                          R"("journal_head":)" + std::to_string(head) + "}");
  EXPECT_FALSE(p->changed);
  EXPECT_EQ(coded(run(Ctx::local("anna"), plan_req(R"({"lanes":"nl"})"))), "INVALID.export_lanes value=nl");
}

TEST_F(ExportOpsTest, IndexWindowAndSettings) {
  const Ctx local = Ctx::local("anna");
  auto rows = [&](std::string_view spec, uint64_t offset, std::optional<uint64_t> limit) {
    auto r = run(local, index_req(spec, offset, limit));
    EXPECT_TRUE(r) << r.error();
    return r ? r->reply : Val();
  };
  // Split, split by lane and pattern of the request are ignored.
  Val all = rows(R"({"split":"version","split_lane":true,"pattern":"{nonsense}"})", 0, std::nullopt);
  EXPECT_EQ(*all.get("total")->if_int(), 4);
  ASSERT_EQ(all.get("rows")->if_list()->size(), 4u);
  // The title is the heading text without its # mark, and ubahn is empty as the fixture sets no
  // name for it. Version 1 of anchor 1 has v 100000000.
  EXPECT_EQ(js(all.get("rows")->if_list()->at(0)),
            R"({"realm":5,"realm_name":"r5","u":1,"ubahn":"","anchor":1,"version":1,"v":100000000,"lane":"NL","title":"Head"})");
  EXPECT_EQ(*all.get("journal_head")->if_int(), static_cast<int64_t>(st().journal_head()));

  Val end = rows("{}", 4, 10);
  // An offset equal to total lies past the last row: rows is empty, yet total and offset still
  // come back. An offset of 99 is no error either.
  EXPECT_TRUE(end.get("rows")->if_list()->empty());
  EXPECT_EQ(*end.get("total")->if_int(), 4);
  EXPECT_EQ(*end.get("offset")->if_int(), 4);
  EXPECT_TRUE(rows("{}", 99, 10).get("rows")->if_list()->empty());
  // A limit of 0 counts as 1. Offset 2 skips both anchors of realm 5, so the row is the first of
  // realm 6.
  Val one = rows("{}", 2, 0);
  ASSERT_EQ(one.get("rows")->if_list()->size(), 1u);
  EXPECT_EQ(*one.get("rows")->if_list()->at(0).get("realm")->if_int(), 6);
  // The title column follows anchor_names.
  Val untitled = rows(R"({"anchor_names":false,"index_title":true,"index_chars":true})", 0, 1);
  // The title is absent though index_title was sent as true, because anchor_names is false. chars
  // is 27: 6 for the heading, 1 for the line break and 20 for the text line with its image
  // reference.
  EXPECT_EQ(js(untitled.get("rows")->if_list()->at(0)),
            R"({"realm":5,"realm_name":"r5","u":1,"ubahn":"","anchor":1,"version":1,"v":100000000,"lane":"NL","chars":27})");

  // A grant-limited account sees only what it may read.
  auto u = st().add_user("bot", Role::user, AccountKind::ai, "$argon2id$v=19$m=8,t=1,p=1$c2FsdA$aGFzaA");
  ASSERT_TRUE(u);
  ASSERT_TRUE(st().set_grant(model::Grant{u->id, 6, true, false}));
  Ctx bot{*u, true};
  auto limited = run(bot, index_req("{}", 0, std::nullopt));
  ASSERT_TRUE(limited) << limited.error();
  // total counts the two anchors of realm 6 alone, so the number doesn't disclose that realm 5
  // holds more.
  EXPECT_EQ(*limited->reply.get("total")->if_int(), 2);
}

// With 10005 anchors the realm passes the cap by five. A limit of 50000 brings 10000 rows while
// total still says 10005, which tells a client that more remain.
TEST_F(ExportOpsTest, IndexLimitIsCappedAtTenThousand) {
  ASSERT_TRUE(st().create_realm_owned(7, "big", "", "anna", std::nullopt));
  std::vector<store::ImportCell> cells;
  // a * S is the address of the first version of anchor a; for a = 3 that is 300000000.
  for (uint64_t a = 1; a <= 10005; ++a) cells.push_back(store::ImportCell{a * S, Lane::NL, "t"});
  ASSERT_TRUE(st().import_cells(7, 1, cells, "anna"));
  auto r = run(Ctx::local("anna"), index_req(R"({"realms":[7],"anchor_names":false})", 0, 50000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->reply.get("total")->if_int(), 10005);
  EXPECT_EQ(r->reply.get("rows")->if_list()->size(), 10000u);
}

// Follows an image from its attachment into the export folder. Both exported files name pic.png,
// but it is attached in realm 5 alone, and the note still counts 2. The last run repeats the file
// pattern and must fail with both names in one error.
TEST_F(ExportOpsTest, RunWritesFilesAndPlacesImages) {
  // pic.png is an attachment of realm 5's u-Bahn 1.
  const fsys::path src = tmp / "pic.png";
  std::ofstream(src, std::ios::binary) << "PNGDATA";
  const std::string data = "PNGDATA";
  const std::string sha = orvdb::crypto::sha256_hex(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  // The bytes enter the blob store under their SHA-256, and the attachment then refers to that
  // hash. The export looks the attachment up by name and the blob by hash, so both calls need the
  // same value.
  ASSERT_TRUE(store::attach::store_blobs(st()).adopt(sha, src));
  auto added = store::attach::attach_add_checked(st(), 5, 1, std::nullopt, "pic.png", sha, data.size(), "anna");
  ASSERT_TRUE(added) << added.error();
  auto r = run(Ctx::local("anna"), run_req(R"({"pattern":"E{realm}_{u}.md","headings":"none"})"));
  ASSERT_TRUE(r) << r.error();
  const Val& reply = r->reply;
  ASSERT_EQ(reply.get("files")->if_list()->size(), 2u);
  EXPECT_EQ(*reply.get("entries")->if_int(), 4);
  // With headings set to none the file holds the anchor texts alone, each ended by one line break.
  EXPECT_EQ(orvtest::read_file(tmp / "out" / "E5_1.md"), "# Head\ntext ![p](./pic.png)\n# Second\n");
  // The picture lies beside the Markdown files, so the relative link ./pic.png in them resolves.
  EXPECT_EQ(orvtest::read_file(tmp / "out" / "pic.png"), "PNGDATA");
  // Realm 6 names pic.png as well: it finds the file placed for realm 5.
  EXPECT_EQ(js(*reply.get("convert_notes")),
            R"([{"code":"NOTE","key":"NOTE.images_copied","params":{"count":"2"},)"
            R"("message":"2 image(s) from the attachments placed in the export folder"}])");
  // The second run into the same folder refuses to replace the files.
  EXPECT_EQ(coded(run(Ctx::local("anna"), run_req(R"({"pattern":"E{realm}_{u}.md"})"))),
            "CONFLICT.export_files_exist count=2 list=E5_1.md, E6_1.md");
}

}  // namespace
}  // namespace orvalin::ops
