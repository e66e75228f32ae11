#include "engine/platform/footprint.h"

#include <gtest/gtest.h>

namespace orvdb::limiter::footprint {
namespace {

TEST(Footprint, FromProcStatus) {
  const std::string both = "Name:\tx\nVmRSS:\t  900 kB\nRssAnon:\t  300 kB\nRssFile:\t 600 kB\nVmSwap:\t 20 kB\n";
  EXPECT_EQ(from_proc_status(both), 320u * 1024);
  EXPECT_EQ(from_proc_status("RssAnon:\t 5 kB\n"), 5u * 1024);  // no swap line
  EXPECT_EQ(from_proc_status("VmRSS:\t 7 kB\nVmSwap:\t 1 kB\n"), 7u * 1024);
  EXPECT_FALSE(from_proc_status("Name:\tx\n"));
  EXPECT_FALSE(from_proc_status("RssAnon:\t kB\n"));
  EXPECT_FALSE(from_proc_status("RssAnon:\t 99999999999999999999999 kB\n"));
  EXPECT_FALSE(from_proc_status("RssAnonX:\t 5 kB\n"));
}

TEST(Footprint, SystemFigures) {
  auto ram = phys_ram();
  ASSERT_TRUE(ram);
  auto fp = footprint();
  ASSERT_TRUE(fp);
  EXPECT_GT(*fp, 0u);
  EXPECT_LT(*fp, *ram);
  EXPECT_FALSE(ram_cap());
}

}  // namespace
}  // namespace orvdb::limiter::footprint
