/*
 * Checks the memory figures both on text written here and on the machine running the test. For
 * cgroup limits, each table row fills a CgroupTree with a membership line and memory.max files,
 * then compares the smallest limit on the path with the expected one. Reading below a root folder
 * keeps those rows independent of the machine's own cgroups.
 */
#include "engine/platform/footprint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace orvdb::limiter::footprint {
namespace {

TEST(Footprint, FromProcStatus) {
  const std::string both = "Name:\tx\nVmRSS:\t  900 kB\nRssAnon:\t  300 kB\nRssFile:\t 600 kB\nVmSwap:\t 20 kB\n";
  // 300 + 20 = 320 kB: RssAnon and VmSwap are summed, and VmRSS is left out once RssAnon is found.
  EXPECT_EQ(from_proc_status(both), 320u * 1024);
  EXPECT_EQ(from_proc_status("RssAnon:\t 5 kB\n"), 5u * 1024);  // no swap line
  EXPECT_EQ(from_proc_status("VmRSS:\t 7 kB\nVmSwap:\t 1 kB\n"), 7u * 1024);
  EXPECT_FALSE(from_proc_status("Name:\tx\n"));
  EXPECT_FALSE(from_proc_status("RssAnon:\t kB\n"));
  // The number exceeds 64 bits, so the parse gives none instead of a wrapped value.
  EXPECT_FALSE(from_proc_status("RssAnon:\t 99999999999999999999999 kB\n"));
  // The name must be followed at once by a colon; a longer name with the same start is no match.
  EXPECT_FALSE(from_proc_status("RssAnonX:\t 5 kB\n"));
}

TEST(Footprint, SystemFigures) {
  auto ram = phys_ram();
  ASSERT_TRUE(ram);
  auto fp = footprint();
  ASSERT_TRUE(fp);
  EXPECT_GT(*fp, 0u);
  EXPECT_LT(*fp, *ram);
}

// A cgroup tree under a test folder: the files the kernel shows at
// /proc/self/cgroup and below /sys/fs/cgroup.
class CgroupTree {
 public:
  void cgroup(const std::string& text) { put("proc/self/cgroup", text); }
  void max(const std::string& dir, const std::string& value) {
    put("sys/fs/cgroup" + dir + "/memory.max", value);
  }
  std::optional<uint64_t> read() const { return cgroup_memory_max(dir_.path().string()); }

 private:
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::path p = dir_ / rel;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the text is in place before
    // read() looks.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  orvtest::TempDir dir_;
};

TEST(Footprint, CgroupMemoryMax) {
  constexpr uint64_t G = 1073741824;
  struct Case {
    const char* what;
    std::string self;
    // Levels left out have no memory.max file and are passed over: with 4294967296 at /a/b/c,
    // "max" at /a/b and 1073741824 at /a, the result is 1073741824.
    std::vector<std::pair<std::string, std::string>> limits;
    std::optional<uint64_t> want;
  } cases[] = {
      {"own limit", "0::/app.slice/db.service\n", {{"/app.slice/db.service", "2147483648\n"}}, 2 * G},
      {"unlimited", "0::/app.slice/db.service\n", {{"/app.slice/db.service", "max\n"}, {"/app.slice", "max\n"}},
       std::nullopt},
      {"a parent's smaller limit wins", "0::/a/b/c\n",
       {{"/a/b/c", "4294967296\n"}, {"/a/b", "max\n"}, {"/a", "1073741824\n"}}, G},
      {"the smallest on the path", "0::/a/b\n", {{"/a/b", "1073741824\n"}, {"/a", "3221225472\n"}}, G},
      {"the namespace's top (a container)", "0::/\n", {{"", "536870912\n"}}, G / 2},
      {"v1 lines are ignored", "12:memory:/x\n0::/x\n1:cpu:/\n", {{"/x", "1073741824\n"}}, G},
      {"no v2 line", "4:memory:/x\n", {{"/x", "1073741824\n"}}, std::nullopt},
      {"outside the visible hierarchy", "0::/../../x\n", {{"/x", "1073741824\n"}}, std::nullopt},
      {"malformed and zero values set nothing", "0::/a/b\n", {{"/a/b", "12k\n"}, {"/a", "0\n"}}, std::nullopt},
      {"too large to hold", "0::/a\n", {{"/a", "99999999999999999999999\n"}}, std::nullopt},
      {"no files at all", "0::/a\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new tree per row, so that no limit of an earlier row is found.
    CgroupTree t;
    t.cgroup(c.self);
    for (const auto& [dir, value] : c.limits) t.max(dir, value);
    EXPECT_EQ(t.read(), c.want) << c.what;
  }
  orvtest::TempDir empty;
  EXPECT_FALSE(cgroup_memory_max(empty.path().string()));  // no /proc here
  // The running system gives the same figure through both doors.
  EXPECT_EQ(ram_cap(), cgroup_memory_max(""));
}

}  // namespace
}  // namespace orvdb::limiter::footprint
