// The repair of disagreeing superblocks: which slot it keeps for each shape
// of damage, that it changes nothing when the kept commit does not verify or
// another writer holds the lock, and that a crash at any point of the repair
// leaves a file that reads the kept state and that a second repair finishes.
#include "engine/maint/repair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/maint/maint_testutil.h"
#include "engine/maint/register.h"
#include "engine/platform/fault_fs.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db::maint {
namespace {

using lifecycle_test::outcome;
using maint_test::quiet;
using nat::Nat;

// The records u 1..6 of realm 1 as a reader sees them.
std::string data_of(Db& db) {
  std::string s;
  for (uint64_t u = 1; u <= 6; ++u) {
    auto g = db.get(Nat(1), Nat(u), 0, std::nullopt, std::nullopt, true);
    s += std::to_string(u) + ": " + (g ? (*g ? (*g)->py_repr() : "-") : outcome(g)) + "\n";
  }
  return s;
}

// Realm 1 with its shape (commit 1), records u 1-2 (commit 2), records u 3-4
// (commit 3); closed without the close's second superblock, so the slots
// hold commits 2 and 3. Returns the data after commits 2 and 3.
struct Made {
  std::string after2, after3;
  uint64_t boundary2 = 0, boundary3 = 0;
  uint64_t newest_slot = 0;
};

Made make_db(const std::string& path) {
  Made m;
  auto r = Db::create(path, false, quiet());
  EXPECT_TRUE(r) << outcome(r);
  if (!r) return m;
  Db& db = **r;
  auto put = [&](uint64_t first) {
    for (uint64_t u : {first, first + 1})
      EXPECT_TRUE(db.put_dense_batch(Nat(1), Nat(u), dense_test::rows1(static_cast<int64_t>(u), 1), std::nullopt, {},
                                     0, false));
    EXPECT_TRUE(db.commit());
  };
  EXPECT_TRUE(db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(10)));
  EXPECT_TRUE(db.create_shape(dense_test::kShape1, Nat(1), "s1", dense_test::shape1_fields(), ""));
  EXPECT_TRUE(db.set_realm_default_shape(Nat(1), dense_test::kShape1));
  EXPECT_TRUE(db.commit());
  put(1);
  m.after2 = data_of(db);
  m.boundary2 = db.current_super.commit_boundary;
  put(3);
  m.after3 = data_of(db);
  m.boundary3 = db.current_super.commit_boundary;
  m.newest_slot = db.active_slot;
  EXPECT_TRUE(db.close(false));
  return m;
}

// A power cut that tears a slot's write after 41 bytes: the rest reads as
// zeros.
void tear_slot(const std::string& path, uint64_t slot) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(slot * format::kSuperSize + 41));
  const std::string zeros(format::kSuperSize - 41, '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// A database made by make_db with the damage done; its bytes then.
std::string make_damaged(const std::string& path,
                         const std::function<void(const std::string& path, const Made& m)>& damage) {
  const Made m = make_db(path);
  damage(path, m);
  return orvtest::read_file(path);
}

void flip_byte(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x5a);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(&c, 1);
}

TEST(Repair, KeepsTheUsableSlotForEachShapeOfDamage) {
  register_hooks();
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const Made& m)> damage;
    bool changed;
    bool keeps_newest;      // else the commit before it
    bool refused_before;    // the writable open refused the file before the repair
  };
  const std::vector<Case> cases = {
      {"clean slots", [](const std::string&, const Made&) {}, false, true, false},
      {"newest slot torn, its commit's bytes after the older boundary",
       [](const std::string& p, const Made& m) { tear_slot(p, m.newest_slot); }, true, false, true},
      {"older slot torn, nothing after the newest boundary",
       [](const std::string& p, const Made& m) { tear_slot(p, 1 - m.newest_slot); }, true, true, false},
      {"file cut inside the newest commit",
       [](const std::string& p, const Made& m) { std::filesystem::resize_file(p, ((m.boundary2 + m.boundary3) / 2) & ~7ULL); },
       true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::TempDir dir;
    const std::string path = lifecycle_test::db_path(dir);
    const Made m = make_db(path);
    ASSERT_LT(m.boundary2, m.boundary3);
    c.damage(path, m);
    const uint64_t len_before = std::filesystem::file_size(path);
    EXPECT_EQ(!Db::open_with(path, quiet()), c.refused_before);

    auto r = repair_file(path, quiet());
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(r->changed, c.changed);
    const uint64_t kept = c.keeps_newest ? m.boundary3 : m.boundary2;
    EXPECT_EQ(r->commit_boundary, kept);
    if (c.changed) {
      EXPECT_EQ(r->discarded, len_before - kept);
      EXPECT_EQ(std::filesystem::file_size(path), kept);
      EXPECT_FALSE(r->problems.empty());
    }
    // Both slots agree again: a writable open without a word, at the kept
    // state, that takes the next commit.
    const Slots slots = lifecycle_test::file_slots(path);
    ASSERT_TRUE(slots[0].state && slots[1].state) << slots[0].damage << slots[1].damage;
    if (c.changed) {
      EXPECT_EQ(slots[0].state->commit_boundary, kept);
      EXPECT_EQ(slots[1].state->commit_boundary, kept);
    }
    auto db = Db::open_with(path, quiet());
    ASSERT_TRUE(db) << outcome(db);
    EXPECT_TRUE(lifecycle_test::own_warnings(**db).empty()) << (**db).warnings.front();
    EXPECT_EQ(data_of(**db), c.keeps_newest ? m.after3 : m.after2);
    ASSERT_TRUE((**db).put_dense_batch(Nat(1), Nat(6), dense_test::rows1(6, 1), std::nullopt, {}, 0, false));
    ASSERT_TRUE((**db).commit());
    ASSERT_TRUE((**db).close(true));
    db->reset();
    auto again = Db::open_with(path, quiet(true));
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(data_of(**again).find("6: -"), std::string::npos) << data_of(**again);
  }
}

TEST(Repair, RefusesWithoutChangingAnything) {
  register_hooks();
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const Made& m)> damage;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"both slots torn",
       [](const std::string& p, const Made&) {
         tear_slot(p, 0);
         tear_slot(p, 1);
       },
       "; no usable superblock, nothing to keep. Nothing was changed"},
      // The kept commit's own blocks are damaged: cutting to it would keep
      // a broken file.
      {"the kept commit does not verify",
       [](const std::string& p, const Made& m) {
         tear_slot(p, m.newest_slot);
         flip_byte(p, m.boundary2 - 16);
       },
       ") does not verify: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::TempDir dir;
    const std::string path = lifecycle_test::db_path(dir);
    const std::string before = make_damaged(path, c.damage);
    auto r = repair_file(path, quiet());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("Nothing was changed")) << r.error().message();
    EXPECT_TRUE(orvtest::read_file(path) == before);
  }

  // Another writer holds the lock: refused before anything is read.
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::db_path(dir);
  const Made m = make_db(path);
  tear_slot(path, 1 - m.newest_slot);
  auto writer = Db::open_with(path, quiet());
  ASSERT_TRUE(writer) << outcome(writer);
  const std::string before = orvtest::read_file(path);
  auto r = repair_file(path, quiet());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Locked) << outcome(r);
  EXPECT_TRUE(orvtest::read_file(path) == before);

  auto missing = repair_file((dir / "none.orvdb").string(), quiet());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::NotFound);
}

// Agreeing slots say nothing about the blocks behind them: `damage` names
// what a read-only open or a deep verification finds, where the repair
// itself sees nothing to do, and changes nothing either way.
TEST(Repair, DamageNamesWhatTheRepairCannotSee) {
  register_hooks();
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const Made& m)> damage;
    std::string fault_part;  // empty: the file is sound
  };
  const std::vector<Case> cases = {
      {"sound", [](const std::string&, const Made&) {}, ""},
      {"a block inside the newest commit", [](const std::string& p, const Made& m) { flip_byte(p, m.boundary3 - 16); },
       "payload CRC mismatch"},
      {"a block of an older commit", [](const std::string& p, const Made& m) { flip_byte(p, m.boundary2 - 16); },
       "payload CRC mismatch"},
      {"both slots torn",
       [](const std::string& p, const Made&) {
         tear_slot(p, 0);
         tear_slot(p, 1);
       },
       "superblock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::TempDir dir;
    const std::string path = lifecycle_test::db_path(dir);
    const std::string before = make_damaged(path, c.damage);
    auto found = damage(path, quiet());
    ASSERT_TRUE(found) << outcome(found);
    if (c.fault_part.empty()) {
      EXPECT_FALSE(*found) << **found;
    } else {
      ASSERT_TRUE(*found);
      EXPECT_NE((*found)->find(c.fault_part), std::string::npos) << **found;
    }
    auto r = repair_file(path, quiet());
    if (c.fault_part != "superblock") {
      ASSERT_TRUE(r) << outcome(r);
      EXPECT_FALSE(r->changed);
    }
    EXPECT_TRUE(orvtest::read_file(path) == before);
  }
}

// A crash at every point of the repair itself, with every way a crash may
// lose what was not synced: the file still reads the kept state, and a
// second repair (or none, when the first got far enough) makes it writable
// at that state.
TEST(Repair, CrashAtEveryPointOfTheRepair) {
  register_hooks();
  auto prepare = [](const std::string& path) {
    const Made m = make_db(path);
    tear_slot(path, m.newest_slot);
    return m;
  };
  uint64_t total = 0;
  Made ref;
  {
    orvtest::TempDir dir;
    const std::string path = lifecycle_test::db_path(dir);
    ref = prepare(path);
    const crash_test::Outcome o = crash_test::run_crash(0, nullptr, 0, [&] {
      return repair_file(path, quiet()) ? 0 : -1;
    });
    ASSERT_EQ(o.acked, 0) << "the reference repair failed";
    total = o.points;
  }
  ASSERT_GE(total, 3u);  // at least the cut, the superblock and their syncs

  size_t writable_without_second = 0;
  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, 1,
      [&](const std::string& path, uint64_t k, const crash_test::CutChoice& cut) {
        prepare(path);
        return crash_test::run_crash(k, &cut, k, [&] { return repair_file(path, quiet()) ? 0 : -1; });
      },
      [&](const std::string& path, const crash_test::Outcome&, const crash_test::CutChoice&) {
        crash_test::Recovered out;
        out.kind = crash_test::Recovered::InFlight;
        auto ro = Db::open_with(path, quiet(true));
        if (!ro) {
          out.faults.push_back("read-only open refused: " + outcome(ro));
          return out;
        }
        if (data_of(**ro) != ref.after2) out.faults.push_back("read-only open holds:\n" + data_of(**ro));
        ro->reset();
        if (Db::open_with(path, quiet())) ++writable_without_second;
        auto r = repair_file(path, quiet());
        if (!r) {
          out.faults.push_back("the second repair failed: " + outcome(r));
          return out;
        }
        auto w = Db::open_with(path, quiet());
        if (!w) {
          out.faults.push_back("writable open after the second repair refused: " + outcome(w));
          return out;
        }
        if (data_of(**w) != ref.after2) out.faults.push_back("writable open holds:\n" + data_of(**w));
        if (!lifecycle_test::own_warnings(**w).empty()) out.faults.push_back("warning: " + (**w).warnings.front());
        return out;
      });
  crash_test::expect_no_faults(rep, total);
  EXPECT_GT(writable_without_second, 0u);
}

}  // namespace
}  // namespace orvdb::db::maint
