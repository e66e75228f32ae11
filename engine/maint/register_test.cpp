// The engine's hook registration: what a registered entry changes for the
// next open, and that registering twice changes nothing.
#include "engine/maint/register.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/system.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

std::vector<std::pair<uint8_t, uint64_t>> g_parsed;  // (kind, block id)

Result<void> fake_parse_secondary(StorageDb&, const BlockInfo& info) {
  g_parsed.emplace_back(info.kind, info.block_id);
  return {};
}

// A database whose committed tail holds one SECONDARY block that is only its
// tag (the index layer refuses it: the root head is missing); its block id.
uint64_t with_secondary_block(const orvtest::TempDir& dir) {
  auto db = lifecycle_test::create_db(dir);
  if (!db) return 0;
  const std::string payload = "SI28";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto placed = db->append_block_limit(format::kSecondaryRoot, {bytes}, 0, std::nullopt);
  EXPECT_TRUE(placed) << placed.error().to_string();
  EXPECT_TRUE(db->commit());
  EXPECT_TRUE(db->close(false));
  return placed ? placed->second : 0;
}

TEST(Register, SecondCallChangesNothing) {
  maint::register_hooks();
  const Hooks* table = &system::hooks();
  // The upper layers' entries are in place.
  EXPECT_NE(table->note_overlay, Hooks::defaults().note_overlay);
  EXPECT_NE(table->after_commit, Hooks::defaults().after_commit);
  EXPECT_NE(table->math_owner_of_realm, Hooks::defaults().math_owner_of_realm);
  EXPECT_NE(table->math_import, Hooks::defaults().math_import);
  EXPECT_NE(table->check_record, Hooks::defaults().check_record);
  EXPECT_NE(table->remove_compaction_leftover, Hooks::defaults().remove_compaction_leftover);
  EXPECT_NE(table->cleanup_exchange, Hooks::defaults().cleanup_exchange);
  maint::register_hooks();
  EXPECT_EQ(&Hooks::current(), table);
  EXPECT_EQ(&system::hooks(), table);
}

TEST(Register, EntryRegisteredBeforeAnOpenIsTheOneTheLoadCalls) {
  maint::register_hooks();
  orvtest::TempDir dir;
  const uint64_t block_id = with_secondary_block(dir);
  ASSERT_NE(block_id, 0u);
  const std::string path = lifecycle_test::db_path(dir);

  // The index layer's entry reads the root and refuses the missing head.
  auto refused = Db::open_with(path, OpenOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "VarUInt ends prematurely");

  const Hooks saved = Hooks::current();
  register_hooks([](Hooks& h) { h.parse_secondary_directory = fake_parse_secondary; });
  g_parsed.clear();
  {
    auto opened = Db::open_with(path, OpenOptions{});
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ((*opened)->hooks, &Hooks::current());
    EXPECT_EQ(g_parsed, (std::vector<std::pair<uint8_t, uint64_t>>{{format::kSecondaryRoot, block_id}}));
    EXPECT_TRUE((*opened)->close(false));
  }
  register_hooks([&saved](Hooks& h) { h = saved; });

  // Restored: refused again, and the fake is not called.
  g_parsed.clear();
  EXPECT_FALSE(Db::open_with(path, OpenOptions{}));
  EXPECT_TRUE(g_parsed.empty());
}

}  // namespace
}  // namespace orvdb::db
