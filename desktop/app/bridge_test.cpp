// The built test bridge, run as the front-end tests run it: request lines
// in, reply lines out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "desktop/core/json.h"
#include "testing/testing.h"

extern char** environ;

namespace orvalin::desktop {
namespace {

struct BridgeRun {
  std::vector<std::string> lines;
  int status = -1;
};

// Runs the bridge with `input` on standard input; its output lines.
BridgeRun bridge_run(const std::string& input) {
  orvtest::TempDir dir;
  orvtest::write_file(dir / "in", input);
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char bin[] = ORV_CMD_BRIDGE_BIN;
  char* argv[] = {bin, nullptr};
  pid_t pid = -1;
  BridgeRun r;
  int rc = posix_spawn(&pid, bin, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return r;
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream lines(orvtest::read_file(dir / "out"));
  for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
  return r;
}

TEST(DesktopBridge, AnswersEachRequestLineWithItsId) {
  BridgeRun r = bridge_run(
      "{\"id\":1,\"cmd\":\"app_info\",\"args\":{}}\n"
      "{\"id\":\"two\",\"cmd\":\"no_such_command\",\"args\":{}}\n"
      "\n"
      "{\"id\":[3],\"cmd\":\"grant_set\",\"args\":{\"name\":\"n\",\"realm\":1,\"read\":\"yes\",\"write\":true}}\n"
      "{\"id\":4,\"cmd\":\"abos\"}\n"
      "not json\n"
      "{\"id\":5,\"cmd\":\"session_info\",\"args\":{}}");  // no final newline
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 6u);

  // app_info: resolved with the program facts.
  auto info = Json::parse(r.lines[0]);
  ASSERT_TRUE(info) << r.lines[0];
  EXPECT_EQ(info->find("id")->dump(), "1");
  EXPECT_EQ(*info->find("ok"), Json(true));
  const Json* value = info->find("value");
  ASSERT_TRUE(value && value->if_object()) << r.lines[0];
  for (const char* key : {"default_port", "os", "os_user", "release_date", "version"}) {
    EXPECT_TRUE(value->find(key)) << key << " in " << r.lines[0];
  }
  ASSERT_TRUE(value->find("os"));
  EXPECT_EQ(value->find("os")->dump(), "\"linux\"");
  // Compact, members in ascending key order.
  EXPECT_EQ(r.lines[0], info->dump());
  EXPECT_EQ(r.lines[0].rfind("{\"id\":1,\"ok\":true,\"value\":{", 0), 0u) << r.lines[0];

  EXPECT_EQ(r.lines[1], "{\"id\":\"two\",\"ok\":false,\"text\":\"command no_such_command not found\"}");
  EXPECT_EQ(r.lines[2],
            "{\"id\":[3],\"ok\":false,\"text\":\"invalid argument `read` of command `grant_set`: expected true or "
            "false, found a string\"}");
  EXPECT_EQ(r.lines[3],
            "{\"error\":{\"code\":\"NOT_AVAILABLE\",\"key\":\"NOT_AVAILABLE.no_session\",\"message\":"
            "\"No session open\",\"params\":{}},\"id\":4,\"ok\":false}");
  EXPECT_EQ(r.lines[4].rfind("{\"id\":null,\"ok\":false,\"text\":", 0), 0u) << r.lines[4];
  EXPECT_EQ(r.lines[5].find("{\"id\":5,\"ok\":"), 0u) << r.lines[5];
}

// app_quit resolves, and the bridge ends there with status 0.
TEST(DesktopBridge, EndsAfterAppQuit) {
  BridgeRun r = bridge_run(
      "{\"id\":1,\"cmd\":\"app_quit\",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"app_info\",\"args\":{}}\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "{\"id\":1,\"ok\":true,\"value\":null}");
}

}  // namespace
}  // namespace orvalin::desktop
