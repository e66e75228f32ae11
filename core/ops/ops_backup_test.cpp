/*
 * Sends the backup requests through the dispatcher's run, so the administrator check and the
 * handlers are tested together. One test crosses roles, account kinds and the remote switch with
 * six requests; the others act as a local caller and follow the settings, then a backup from
 * creation to restore. Results are compared as coded text, where success reads "<ok>". The target
 * lies under the fixture's temporary directory and has to be set by a test before it can back up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/book.h"
#include "core/backup/settings.h"
#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::ops {
namespace {

using error_test::coded;
using orvdb::val::Val;
namespace req = protocol::req;

class BackupOps : public testutil::AccountStoreTest {
 protected:
  // Runs a request as a local caller, which passes the administrator check whatever the remote
  // switch says.
  Result<Outcome> local(protocol::Request r) { return run(Ctx::local("anna"), std::move(r)); }
  std::string target() { return (tmp_ / "b").string(); }
};

// Builds a new list on each call, since run consumes the requests. The settings request carries no
// field, so it sets no target for the requests after it.
std::vector<protocol::Request> six_rows() {
  return {req::BackupStatus{}, req::BackupSettingsSet{}, req::BackupNow{}, req::BackupVerify{}, req::BackupCompact{},
          req::BackupRestore{.folder = "x"}};
}

TEST_F(BackupOps, AdministratorsOnlyOverRolesAndKinds) {
  struct Case {
    model::Role role;
    model::AccountKind kind;
    bool remote_admin;
    const char* want;  // for every row; "" lets the row run
  };
  // The user rows keep the remote switch on, so the role alone must cause the refusal. The admin
  // rows then differ by the switch: off refuses, on lets them through.
  const Case cases[] = {
      {model::Role::user, model::AccountKind::human, true, "PERMISSION_DENIED.admin_only"},
      {model::Role::user, model::AccountKind::ai, true, "PERMISSION_DENIED.admin_only"},
      {model::Role::user, model::AccountKind::automation, true, "PERMISSION_DENIED.admin_only"},
      {model::Role::admin, model::AccountKind::human, false, "REMOTE_ADMIN_DISABLED.off"},
      {model::Role::admin, model::AccountKind::ai, false, "REMOTE_ADMIN_DISABLED.off"},
      {model::Role::admin, model::AccountKind::human, true, ""},
      {model::Role::admin, model::AccountKind::automation, true, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The switch lives in the store and carries over between cases. Setting it locally works even
    // after a case that turned it off for remote callers.
    ASSERT_TRUE(local(req::SettingsSet{.remote_admin = c.remote_admin}));
    // Each case gets its own account, acc1 to acc7.
    const Ctx ctx = account("acc" + std::to_string(++n), c.role, c.kind, false, std::nullopt);
    for (protocol::Request r : six_rows()) {
      const std::string op(r.op());
      auto got = run(ctx, std::move(r));
      if (*c.want) {
        EXPECT_EQ(coded(got), c.want) << op << " #" << n;
      } else {
        // Past the check: no backup target is set.
        const std::string k = coded(got);
        // Either result proves the check was passed: status needs no target, while verify stops
        // for lack of one.
        EXPECT_TRUE(k == "<ok>" || k == "NOT_AVAILABLE.backup_dir") << op << " #" << n << ": " << k;
      }
    }
  }
}

TEST_F(BackupOps, SettingsChangeOnlyWhatTheRequestCarries) {
  // The blanks around the path must be gone in the second reply.
  auto first = local(req::BackupSettingsSet{.dir = "  " + target() + " ", .parts = 5});
  ASSERT_TRUE(first) << coded(first);
  EXPECT_FALSE(first->changed);
  // Zero is a value that was sent, not a missing field, so it must replace the stored days while
  // dir and parts stay.
  auto second = local(req::BackupSettingsSet{.days = 0});
  ASSERT_TRUE(second) << coded(second);
  const Val& r = second->reply;
  EXPECT_EQ(*r.get("dir"), Val(target()));
  EXPECT_EQ(*r.get("days"), Val(0));
  EXPECT_EQ(*r.get("parts"), Val(5));
  // Neither request sent chains or compact_keep, so these two are the defaults.
  EXPECT_EQ(*r.get("chains"), Val(3));
  EXPECT_EQ(*r.get("compact_keep"), Val(2));
  EXPECT_EQ(coded(local(req::BackupSettingsSet{.chains = 0})), "INVALID.backup_settings");
  EXPECT_EQ(coded(local(req::BackupSettingsSet{.dir = "rel"})), "INVALID.backup_dir_relative dir=rel");
  // Reads the store directly to show that the two refused requests wrote nothing.
  auto kept = store::sicherung::backup_settings(s());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->chains, 3u);
  EXPECT_EQ(kept->dir, target());
}

// The steps build on each other: a target before the first backup, and a backup before verify,
// status, compaction and restore have something to work on.
TEST_F(BackupOps, NowVerifyCompactRestoreAndStatus) {
  EXPECT_EQ(coded(local(req::BackupVerify{})), "NOT_AVAILABLE.backup_dir");
  ASSERT_TRUE(local(req::BackupSettingsSet{.dir = target()}));
  auto now = local(req::BackupNow{});
  ASSERT_TRUE(now) << coded(now);
  EXPECT_EQ(*now->reply.get("unchanged"), Val(false));
  const Val item = *now->reply.get("item");
  ASSERT_TRUE(item.is_dict());
  EXPECT_EQ(*item.get("kind"), Val("voll"));
  const std::string folder = *item.get("folder")->if_str();
  // Nothing was written to the store since the first run, so no second item may appear; the status
  // below must still list exactly one.
  auto again = local(req::BackupNow{});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->reply.get("unchanged"), Val(true));
  EXPECT_TRUE(again->reply.get("item")->is_none());

  auto verify = local(req::BackupVerify{});
  ASSERT_TRUE(verify) << coded(verify);
  EXPECT_EQ(*verify->reply.get("bad"), Val::list());

  auto status = local(req::BackupStatus{});
  ASSERT_TRUE(status) << coded(status);
  ASSERT_EQ(status->reply.get("items")->if_list()->size(), 1u);
  EXPECT_EQ(status->reply.get("items")->if_list()->front(), item);

  // Comes after the status check, which expects the first backup as the only item.
  auto compact = local(req::BackupCompact{});
  ASSERT_TRUE(compact) << coded(compact);
  EXPECT_FALSE(compact->changed);
  EXPECT_EQ(*compact->reply.get("item")->get("kind"), Val("kompakt"));
  EXPECT_TRUE(compact->reply.get("bytes_before")->is_int());
  EXPECT_TRUE(compact->reply.get("bytes_after")->is_int());

  // Uses the folder of the first, full backup, so it also shows that this one can still be
  // restored after the compaction.
  auto restored = local(req::BackupRestore{.folder = folder});
  ASSERT_TRUE(restored) << coded(restored);
  EXPECT_TRUE(restored->changed);
  EXPECT_EQ(*restored->reply.get("item"), item);
  const Val& renamed = *restored->reply.get("renamed");
  ASSERT_TRUE(renamed.is_list());
  ASSERT_FALSE(renamed.if_list()->empty());
  // The reported paths must exist after the restore: files were moved aside under these names, not
  // removed.
  for (const Val& p : *renamed.if_list()) EXPECT_TRUE(std::filesystem::exists(*p.if_str())) << *p.if_str();
  EXPECT_EQ(coded(local(req::BackupRestore{.folder = "missing"})), "NOT_FOUND.backup_item folder=missing");
}

}  // namespace
}  // namespace orvalin::ops

#pragma GCC diagnostic pop
