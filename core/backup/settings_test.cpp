/*
 * Checks the backup settings from both sides: what `set_backup_settings` accepts, refuses and
 * stores, and what `backup_settings` makes of texts already in the store. Refused settings must
 * leave the earlier ones whole, and no setting may add a journal row. Mirrors and archives are
 * opened separately to see which refusal comes first.
 */
#include "core/backup/settings.h"

#include <gtest/gtest.h>

#include "core/backup/backup_testutil.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::store::sicherung {
namespace {

using error_test::key_of;
using orvdb::val::Val;

struct Fx : store::sicherung_test::Fx {
  // Goes past `set_backup_settings` and its check, so that texts it would never write can be
  // stored and read back.
  void put_text(uint64_t key, const std::string& text) {
    ASSERT_TRUE(s->commit_or_rollback(s->put_meta(key, "k", text)));
  }
};

TEST(BackupSettings, DefaultsAndTheReplyFields) {
  Fx fx;
  auto b = backup_settings(*fx.s);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, (BackupSettings{"", 7, 20, 3, 2}));
  // The blanks must survive in the reply fields; trimming belongs to storing.
  BackupSettings odd{"  /x  ", 1, 2, 3, 4};
  const orvdb::val::Dict want = {{"dir", Val("  /x  ")}, {"days", Val(1)}, {"parts", Val(2)}, {"chains", Val(3)},
                                 {"compact_keep", Val(4)}};
  EXPECT_EQ(odd.to_fields(), want);
}

TEST(BackupSettings, RangesAndTargetsAreCheckedBeforeAnyWrite) {
  struct Case {
    BackupSettings b;
    const char* key;  // "" accepted
  };
  // The two accepted cases sit on the upper and lower limits; most of the range errors lie one
  // step beyond a limit.
  const Case cases[] = {
      {{"", 3650, 1000, 100, 100}, ""},
      {{" \t ", 0, 1, 1, 0}, ""},
      {{"/abs", 3651, 20, 3, 2}, "INVALID.backup_settings"},
      {{"/abs", 7, 20, 3, 101}, "INVALID.backup_settings"},
      {{"/abs", 7, 0, 3, 2}, "INVALID.backup_settings"},
      {{"/abs", 7, 1001, 3, 2}, "INVALID.backup_settings"},
      {{"/abs", 7, 20, 0, 2}, "INVALID.backup_settings"},
      {{"/abs", 7, 20, 101, 2}, "INVALID.backup_settings"},
      {{"rel", 3651, 20, 3, 2}, "INVALID.backup_settings"},  // ranges first
      {{"  backups ", 7, 20, 3, 2}, "INVALID.backup_dir_relative"},
      {{"./b", 7, 20, 3, 2}, "INVALID.backup_dir_relative"},
  };
  Fx fx;
  // No number here equals its counterpart in the cases or the defaults, so even one key written by
  // a refused call would show.
  const BackupSettings before{"/before", 9, 8, 7, 6};
  ASSERT_TRUE(set_backup_settings(*fx.s, before));
  const uint64_t head = fx.s->journal_head();
  for (const Case& c : cases) {
    auto r = set_backup_settings(*fx.s, c.b);
    EXPECT_EQ(key_of(r), std::string(*c.key ? c.key : "<ok>")) << c.b.dir << " " << c.b.days;
    auto now = backup_settings(*fx.s);
    ASSERT_TRUE(now);
    if (*c.key) {
      EXPECT_EQ(*now, before);
    } else {
      EXPECT_EQ(now->days, c.b.days);
      // An accepted case has replaced the settings; the later refusals are compared with `before`
      // again.
      ASSERT_TRUE(set_backup_settings(*fx.s, before));
    }
  }
  auto rel = set_backup_settings(*fx.s, {"  backups ", 7, 20, 3, 2});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "Backup target must be a full path, not backups");
  // Settings write no journal row.
  EXPECT_EQ(fx.s->journal_head(), head);
}

TEST(BackupSettings, StoredTrimmedAndReadBackLeniently) {
  Fx fx;
  // The zeros must come back as zeros, not be taken for unset keys and replaced by the defaults.
  ASSERT_TRUE(set_backup_settings(*fx.s, {"  /data/b \t", 0, 1, 100, 0}));
  auto b = backup_settings(*fx.s);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (BackupSettings{"/data/b", 0, 1, 100, 0}));
  // A 7 means the text was not read and the default stepped in. Blanks around a number are enough
  // for that, while leading zeros are not; the two longest texts are the largest 64-bit value and
  // one above it.
  const std::pair<const char*, uint64_t> texts[] = {
      {"+5", 5},   {"5 ", 7}, {"-5", 7}, {"five", 7}, {"+", 7}, {"", 7}, {" 5", 7},
      {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 7}, {"0", 0}, {"0012", 12},
  };
  for (const auto& [text, want] : texts) {
    fx.put_text(meta::kBackupDays, text);
    auto got = backup_settings(*fx.s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->days, want) << "'" << text << "'";
  }
  // Out of range by other means: read as it is.
  fx.put_text(meta::kBackupChains, "0");
  auto got = backup_settings(*fx.s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chains, 0u);
}

TEST(BackupSettings, RefusedOnMirrorsAndArchives) {
  orvtest::TempDir tmp;
  store::sicherung_test::quiet_config(tmp / "m");
  auto mirror = Store::create(tmp / "m", StoreRole::mirror);
  ASSERT_TRUE(mirror) << mirror.error();
  EXPECT_EQ(key_of(set_backup_settings(*mirror, {"/b", 7, 20, 3, 2})), "READ_ONLY.users");
  // A relative directory would fail the check too, so this key shows that the store's role is
  // looked at first.
  EXPECT_EQ(key_of(set_backup_settings(*mirror, {"rel", 7, 20, 3, 2})), "READ_ONLY.users");
  ASSERT_TRUE(std::move(*mirror).close());
  Fx fx;
  fx.reopen();
  ASSERT_TRUE(std::move(*fx.s).close());
  // The closed handle is dropped before the same directory is opened as an archive.
  fx.s.reset();
  auto archive = Store::open_archive(fx.dir);
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(key_of(set_backup_settings(*archive, {"/b", 7, 20, 3, 2})), "READ_ONLY.archive");
}

}  // namespace
}  // namespace orvalin::store::sicherung
