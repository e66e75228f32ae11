/*
 * Tests the restore note and the settling of an interrupted exchange on real files in temporary
 * folders. The first test takes a note through writing, reading and removal and then plants
 * malformed ones; the second builds the folder as a cut at different stages would leave it and
 * compares what remains after settling. The last goes through Store::open, first while another
 * holder has the database lock and then after its release, to show that only the second open
 * changes the folder.
 */
#include "core/store/restore_mark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "engine/platform/platform.h"
#include "testing/testing.h"

namespace orvalin::store::sicherung {
namespace {

using error_test::key_of;
namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the bytes are written out before the
// next line runs.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A missing file gives nullopt and an empty file an empty string, so a comparison with expected
// bytes tells the two apart.
std::optional<std::string> at(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return orvtest::read_file(p);
}

TEST(RestoreMark, WrittenAndReadBackAndMalformedNotesRefused) {
  orvtest::TempDir tmp;
  const fs::path db = tmp / "orvalin.orvdb";
  auto none = read_restore_mark(db);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  const RestoreMark mark{"20260101_120000", "server", {"orvalin.orvdb", "orvalin.orvdb.layout.key"}};
  ASSERT_TRUE(write_restore_mark(db, mark));
  EXPECT_EQ((fs::status(restore_mark_path(db)).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  auto back = read_restore_mark(db);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, mark);
  EXPECT_EQ(key_of(write_restore_mark(db, mark)), "IO_ERROR") << "never over a note";
  ASSERT_TRUE(remove_restore_mark(db));
  EXPECT_FALSE(fs::exists(restore_mark_path(db)));
  EXPECT_TRUE(remove_restore_mark(db)) << "no note is no error";

  EXPECT_EQ(key_of(write_restore_mark(db, RestoreMark{"a/b", "local", {}})), "INVALID.restore_mark");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"one line", "stamp\n"},
      {"cut short", "stamp\nlocal"},
      {"an unknown file", "stamp\nlocal\n../other\n"},
      {"an empty stamp", "\nlocal\n"},
  };
  // put truncates, so each text replaces the note before it. The cases fail at different checks:
  // "an unknown file" splits into lines well but its name is not in db_files, and "an empty stamp"
  // has its two lines and fails only at plain_line.
  for (const Case& c : cases) {
    put(restore_mark_path(db), c.text);
    EXPECT_EQ(key_of(read_restore_mark(db)), "INVALID.restore_mark") << c.name;
  }
}

// The folder's database files before and after settling, as (name, bytes).
struct Settle {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;
  std::vector<std::string> present;  // the old set's names, as the note lists them
  bool new_stands;
  std::vector<std::pair<std::string, std::string>> after;
};

TEST(RestoreMark, SettlingLeavesOneWholeSet) {
  const std::string db = "orvalin.orvdb", enc = "orvalin.orvdb.layout.enc", key = "orvalin.orvdb.layout.key";
  // Must match the infix used by moved_aside followed by the stamp "st" that the marks below
  // carry.
  const std::string aside = ".vor_wiederherstellung_st";
  // In the third case the enc file is not listed as present, so it is removed; the new key is
  // unlinked and the old one renamed over its name, then the database follows. In the fourth the
  // database is in place with an aside copy, so settling returns true and touches nothing, which
  // is why the aside files are still expected.
  const Settle cases[] = {
      {"nothing moved yet", {{db, "old"}, {key, "old key"}}, {db, key}, false, {{db, "old"}, {key, "old key"}}},
      {"the database moved aside, its companion not yet",
       {{db + aside, "old"}, {key, "old key"}},
       {db, key},
       false,
       {{db, "old"}, {key, "old key"}}},
      {"both moved, a new companion placed, one the old set lacked",
       {{db + aside, "old"}, {key + aside, "old key"}, {key, "new key"}, {enc, "new enc"}},
       {db, key},
       false,
       {{db, "old"}, {key, "old key"}}},
      {"the new set in place",
       {{db + aside, "old"}, {key + aside, "old key"}, {db, "new"}, {key, "new key"}},
       {db, key},
       true,
       {{db, "new"}, {key, "new key"}, {db + aside, "old"}, {key + aside, "old key"}}},
  };
  for (const Settle& c : cases) {
    orvtest::TempDir tmp;
    for (const auto& [name, bytes] : c.before) put(tmp / name, bytes);
    auto got = settle_restore(tmp / db, RestoreMark{"st", "local", c.present});
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.new_stands) << c.name;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    // The count catches leftover files, which the comparison by name below would not notice.
    EXPECT_EQ(names.size(), c.after.size()) << c.name;
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(at(tmp / name), bytes) << c.name << ": " << name;
  }
  orvtest::TempDir tmp;
  // With no database file in place or aside, settling must fail before its first unlink, so the
  // companion keeps its bytes.
  put(tmp / key, "a companion alone");
  EXPECT_EQ(key_of(settle_restore(tmp / db, RestoreMark{"st", "local", {db, key}})), "INVALID.restore_incomplete");
  EXPECT_EQ(at(tmp / key), "a companion alone");
}

TEST(RestoreMark, AnOpenLeavesANoteAloneWhileItsWriterHoldsTheLock) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp / "s";
  {
    auto s = Store::create(dir, StoreRole::local);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(std::move(*s).close());
  }
  const fs::path db = Store::db_path(dir);
  // A restore in progress: the old set moved aside under the lock.
  RestoreMark mark{"st", "local", {}};
  // The list is built from what the store really created, as a companion may not exist.
  for (const fs::path& f : db_files(db)) {
    if (!fs::exists(f)) continue;
    mark.present.push_back(f.filename().string());
    fs::rename(f, moved_aside(f, "st"));
  }
  ASSERT_TRUE(write_restore_mark(db, mark));
  {
    // The lock lives in this inner scope and ends with it, before the second open.
    auto lock = orvdb::platform::DbLock::acquire(db.string(), 0, true);
    ASSERT_TRUE(lock);
    auto busy = Store::open(dir);
    ASSERT_FALSE(busy);
    // The refused open must not have begun settling: both the aside file and the note are still
    // there.
    EXPECT_TRUE(fs::exists(moved_aside(db, "st")));
    EXPECT_TRUE(fs::exists(restore_mark_path(db)));
  }
  // The writer is gone: the next open puts the old set back.
  auto s = Store::open(dir);
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(fs::exists(restore_mark_path(db)));
  for (const fs::path& f : db_files(db)) EXPECT_FALSE(fs::exists(moved_aside(f, "st"))) << f;
  EXPECT_EQ(s->generation().value(), "");
  ASSERT_TRUE(std::move(*s).close());
}

}  // namespace
}  // namespace orvalin::store::sicherung
