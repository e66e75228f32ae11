// Profiles and client engines for the headless tests. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "core/headless/client_engine.h"
#include "core/headless/profile.h"
#include "core/serve/server_testutil.h"

namespace orvalin::headless::testutil {

// A profile at `dir` in `mode` for the server's administrator, against
// `server` (none in single mode); its instance id names the folder.
inline std::filesystem::path make_profile_at(const std::filesystem::path& dir, Mode mode, const std::string& server) {
  Profile p;
  p.mode = mode;
  p.server = mode == Mode::single ? "" : server;
  p.user = std::string(server::testutil::kAdmin);
  p.instance = "inst-" + dir.filename().string();
  EXPECT_TRUE(profile_init(dir, p));
  return dir;
}

inline ClientEngine open_engine(const std::filesystem::path& dir) {
  auto e = ClientEngine::open(dir);
  EXPECT_TRUE(e) << e.error().to_string();
  return std::move(*e);
}

}  // namespace orvalin::headless::testutil
