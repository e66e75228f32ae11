#include "core/backup/package_inbox.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/backup/package_archive_testutil.h"
#include "core/backup/package_store_testutil.h"

namespace orvalin::store::paket {
namespace {

namespace fsys = std::filesystem;
using package_test::write_bytes;

constexpr int64_t kNow = 1'800'000'000;

void stamp(const fsys::path& p, int64_t at) {
  struct timespec ts[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(PackageInbox, LiesBesideTheDatabase) {
  package_test::StoreDir d;
  EXPECT_EQ(package_inbox(d.st()), Store::db_path(d.dir / "s").parent_path() / "pakete");
  EXPECT_FALSE(fsys::exists(package_inbox(d.st())));
}

// The one-day boundary: 86,400 seconds stay, 86,401 go; the future stays;
// only parts and staged archives are touched.
TEST(PackageInbox, CleanupRemovesWhatIsAtLeastADayOld) {
  orvtest::TempDir dir;
  const fsys::path inbox = dir / "pakete";
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  struct Entry {
    fsys::path path;  // the file whose time counts
    int64_t age;      // seconds before now; negative: in the future
    bool stays;
  };
  const std::vector<Entry> entries = {
      {inbox / "_teile" / "p1.part", 86'400, true},
      {inbox / "_teile" / "p2.part", 86'401, false},
      {inbox / "_teile" / "p3.part", -50, true},
      {inbox / "aa" / a / "_inhalt", 86'400, true},
      {inbox / "bb" / b / "_inhalt", 86'401, false},
      {inbox / "cc" / c / "_inhalt", -1, true},
      {inbox / "orvalin-paket-0011223344556677" / "inhalt.orvx", 10 * 86'400, true},
      {inbox / "loose-file", 10 * 86'400, true},
  };
  for (const Entry& e : entries) {
    fsys::create_directories(e.path.parent_path());
    write_bytes(e.path, "x");
    stamp(e.path, kNow - e.age);
  }
  package_inbox_cleanup_at(inbox, kNow);
  for (const Entry& e : entries) EXPECT_EQ(fsys::exists(e.path), e.stays) << e.path;
  EXPECT_FALSE(fsys::exists(inbox / "bb" / b));  // the whole blob folder goes
  EXPECT_TRUE(fsys::exists(inbox / "bb"));
  // A missing inbox is no failure.
  package_inbox_cleanup_at(dir / "none", kNow);
}

// A link planted in the inbox is never followed out of it.
TEST(PackageInbox, CleanupFollowsNoLink) {
  orvtest::TempDir dir;
  const fsys::path inbox = dir / "pakete";
  const fsys::path outside = dir / "outside";
  const std::string a(64, 'a');
  fsys::create_directories(outside / a);
  write_bytes(outside / a / "_inhalt", "keep");
  stamp(outside / a / "_inhalt", kNow - 5 * 86'400);
  fsys::create_directories(inbox);
  fsys::create_directory_symlink(outside, inbox / "aa");
  fsys::create_directory_symlink(outside / a, inbox / "_teile");
  package_inbox_cleanup_at(inbox, kNow);
  EXPECT_TRUE(fsys::exists(outside / a / "_inhalt"));
}

}  // namespace
}  // namespace orvalin::store::paket
