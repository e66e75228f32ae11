// Database files as a power cut leaves them, for the tests of the programs
// and of whatever opens a store. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include "engine/storage/db.h"
#include "testing/testing.h"

namespace orvdb::torntest {

// The file as after a power cut while the commit that followed `before` (the
// whole file as it was then) wrote its superblock: the superblock area of
// `before` with the slot that did not hold its newest commit torn after 41
// bytes, and the later commit's blocks after the old boundary. The engine
// cannot tell such a file from one whose last commit was complete: it opens
// only for reading.
inline void tear_commit_after(const std::filesystem::path& file, const std::string& before) {
  std::string now = orvtest::read_file(file);
  ASSERT_GT(now.size(), before.size()) << file;
  const std::span<const uint8_t> area(reinterpret_cast<const uint8_t*>(before.data()), 8192);
  const auto s0 = orvdb::db::slots_from_bytes(area, 0), s1 = orvdb::db::slots_from_bytes(area, 1);
  ASSERT_TRUE(s0.state || s1.state) << file;
  const bool newest_in_1 = s1.state && (!s0.state || s1.state->generation > s0.state->generation);
  const size_t torn = newest_in_1 ? 0 : 4096;
  now.replace(0, 8192, before.substr(0, 8192));
  now.replace(torn + 41, 4096 - 41, std::string(4096 - 41, '\0'));
  orvtest::write_file(file, now);
}

// Both superblock slots destroyed: no commit of the file can be read.
inline void destroy_superblocks(const std::filesystem::path& file) {
  std::string now = orvtest::read_file(file);
  ASSERT_GT(now.size(), 8192u) << file;
  now.replace(0, 8192, std::string(8192, '\x5a'));
  orvtest::write_file(file, now);
}

}  // namespace orvdb::torntest
