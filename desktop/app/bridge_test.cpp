// The built test bridge, run as the front-end tests run it: request lines
// in, reply lines out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// The bridge as a live process: a request line out, lines in until the
// reply with its id (events on the way are kept).
class BridgeProc {
 public:
  BridgeProc() {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char bin[] = ORV_CMD_BRIDGE_BIN;
    char* argv[] = {bin, nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~BridgeProc() {
    if (to_ >= 0) ::close(to_);
    std::string rest;
    while (next(rest)) {
    }
    if (from_) std::fclose(from_);
    int st = 0;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
  }
  // The value of the reply to `cmd`; a failed reply fails the test.
  Json call(const std::string& cmd, const Json& args) {
    const int id = ++last_id_;
    Json req = Json::object({{"id", Json(uint64_t(id))}, {"cmd", Json(cmd)}, {"args", args}});
    std::string line = req.dump() + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string got;
    while (next(got)) {
      auto j = Json::parse(got);
      if (!j) continue;
      if (j->find("event")) {
        events_.push_back(*j);
        continue;
      }
      const Json* rid = j->find("id");
      if (!rid || rid->dump() != std::to_string(id)) continue;
      EXPECT_EQ(j->find("ok")->dump(), "true") << cmd << ": " << got;
      const Json* v = j->find("value");
      return v ? *v : Json();
    }
    ADD_FAILURE() << cmd << ": the bridge ended without a reply";
    return Json();
  }
  // Waits (up to the guard) for an event of that name; its line.
  std::optional<Json> event(const std::string& name, int guard_s = 30) {
    for (const Json& e : events_)
      if (e.find("event")->dump() == "\"" + name + "\"") return e;
    ::alarm(guard_s);  // a hang guard, not a timing check
    std::string got;
    std::optional<Json> out;
    while (!out && next(got)) {
      auto j = Json::parse(got);
      if (!j || !j->find("event")) continue;
      events_.push_back(*j);
      if (j->find("event")->dump() == "\"" + name + "\"") out = *j;
    }
    ::alarm(0);
    return out;
  }

 private:
  bool next(std::string& line) {
    if (!from_) return false;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n = ::getline(&buf, &cap, from_);
    if (n > 0) line.assign(buf, buf[n - 1] == '\n' ? n - 1 : n);
    std::free(buf);
    return n > 0;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  std::FILE* from_ = nullptr;
  int last_id_ = 0;
  std::vector<Json> events_;
};

std::string bridge_text(const Json& v) { return v.if_string() ? *v.if_string() : std::string(); }

// The front end's road to a client session of the server it hosts.
TEST(DesktopBridge, HostsAServerAndConnectsToItAsAClient) {
  orvtest::TempDir tmp;
  const std::string srv = (tmp / "srv").string();
  BridgeProc b;
  Json fp = b.call("server_init", Json::object({{"dir", Json(srv)},
                                                 {"admin", Json("chef")},
                                                 {"password", Json("chef-password")},
                                                 {"names", Json::array({Json("127.0.0.1")})},
                                                 {"serverName", Json("Werkstatt")}}));
  ASSERT_FALSE(bridge_text(fp).empty()) << fp.dump();
  Json hosted = b.call("server_start", Json::object({{"dir", Json(srv)}, {"listen", Json("127.0.0.1:0")}}));
  ASSERT_TRUE(hosted.find("mode")) << hosted.dump();
  EXPECT_EQ(hosted.find("mode")->dump(), "\"server\"");
  const std::string addr = bridge_text(*hosted.find("target"));
  Json probed = b.call("client_probe", Json::object({{"server", Json(addr)}, {"base", Json("")}}));
  EXPECT_EQ(probed.find("fingerprint")->dump(), fp.dump());
  EXPECT_EQ(probed.find("dir")->dump(), "null");
  Json dir = b.call("client_trust", Json::object({{"server", Json(addr)},
                                                  {"base", Json("")},
                                                  {"label", Json("Werkstatt")},
                                                  {"fingerprint", fp}}));
  ASSERT_FALSE(bridge_text(dir).empty());
  Json client = b.call("client_connect", Json::object({{"server", Json(addr)},
                                                       {"user", Json("chef")},
                                                       {"password", Json("chef-password")},
                                                       {"dir", dir}}));
  ASSERT_TRUE(client.find("mode")) << client.dump();
  EXPECT_EQ(client.find("mode")->dump(), "\"client\"");
  Json info = b.call("session_info", Json::object());
  EXPECT_EQ(info.find("mode")->dump(), "\"client\"");
  EXPECT_EQ(info.find("server_name")->dump(), "\"Werkstatt\"");
  Json has = b.call("client_has_token", Json::object({{"server", Json(addr)}, {"user", Json("chef")}}));
  EXPECT_EQ(has.dump(), "true");
  b.call("server_stop", Json::object());
  EXPECT_EQ(b.call("session_info", Json::object()).dump(), "null");
}

// A pane's save after someone else's write: the bridge answers the
// conflict's error object and the store keeps the other write.
TEST(DesktopBridge, SaveAfterAnotherSessionsWriteIsAConflict) {
  orvtest::TempDir store;
  const std::string dir = (store / "store").string();
  const std::string addr = R"("addr":{"realm":3,"u":1,"v":100000000,"lane":"NL"})";
  BridgeRun r = bridge_run(
      "{\"id\":1,\"cmd\":\"local_open\",\"args\":{\"dir\":\"" + dir + "\",\"create\":true}}\n"
      "{\"id\":2,\"cmd\":\"realm_create\",\"args\":{\"realm\":3,\"name\":\"drei\",\"long\":null}}\n"
      "{\"id\":3,\"cmd\":\"cell_save\",\"args\":{" + addr + ",\"text\":\"loaded\",\"base\":null}}\n"
      "{\"id\":4,\"cmd\":\"cell_load\",\"args\":{" + addr + "}}\n"
      // a second session on the same store writes the cell
      "{\"id\":5,\"cmd\":\"session_close\",\"args\":{}}\n"
      "{\"id\":6,\"cmd\":\"local_open\",\"args\":{\"dir\":\"" + dir + "\",\"create\":false}}\n"
      "{\"id\":7,\"cmd\":\"cell_save\",\"args\":{" + addr + ",\"text\":\"second\",\"base\":\"loaded\"}}\n"
      // the first pane saves with the base it loaded
      "{\"id\":8,\"cmd\":\"cell_save\",\"args\":{" + addr + ",\"text\":\"pane\",\"base\":\"loaded\"}}\n"
      "{\"id\":9,\"cmd\":\"cell_load\",\"args\":{" + addr + "}}\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 9u);
  EXPECT_EQ(r.lines[2].rfind("{\"id\":3,\"ok\":true,\"value\":{\"kind\":\"stored\",\"seq\":", 0), 0u) << r.lines[2];
  EXPECT_EQ(r.lines[3],
            "{\"id\":4,\"ok\":true,\"value\":{\"client\":false,\"local\":null,\"text\":\"loaded\",\"writable\":true}}");
  EXPECT_EQ(r.lines[6].rfind("{\"id\":7,\"ok\":true,\"value\":{\"kind\":\"stored\"", 0), 0u) << r.lines[6];
  EXPECT_EQ(r.lines[7],
            "{\"error\":{\"code\":\"CONFLICT\",\"key\":\"CONFLICT.cell_changed\",\"message\":\"R3 u1 v100000000 NL: "
            "the state has changed since loading; nothing was overwritten\",\"params\":{\"addr\":\"R3 u1 v100000000 "
            "NL\"}},\"id\":8,\"ok\":false}");
  EXPECT_EQ(r.lines[8],
            "{\"id\":9,\"ok\":true,\"value\":{\"client\":false,\"local\":null,\"text\":\"second\",\"writable\":true}}");
}

// A text saved through the bridge is found by `search` at once, and again
// after the store was closed and opened without building its search data.
TEST(DesktopBridge, SearchFindsASavedText) {
  orvtest::TempDir store;
  const std::string dir = (store / "store").string();
  const std::string search = R"({"cmd":"search","args":{"query":"apfel","limit":300}})";
  BridgeRun r = bridge_run(
      "{\"id\":1,\"cmd\":\"local_open\",\"args\":{\"dir\":\"" + dir + "\",\"create\":true}}\n"
      "{\"id\":2,\"cmd\":\"realm_create\",\"args\":{\"realm\":3,\"name\":\"drei\",\"long\":null}}\n"
      "{\"id\":3,\"cmd\":\"anchor_new\",\"args\":{\"realm\":3,\"u\":1,\"text\":\"Ein Apfel\"}}\n"
      "{\"id\":4," + search.substr(1) + "\n"
      "{\"id\":5,\"cmd\":\"session_close\",\"args\":{}}\n"
      "{\"id\":6,\"cmd\":\"local_open\",\"args\":{\"dir\":\"" + dir + "\",\"create\":false}}\n"
      "{\"id\":7," + search.substr(1) + "\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 7u);
  for (size_t i : {3u, 6u}) {
    auto reply = Json::parse(r.lines[i]);
    ASSERT_TRUE(reply) << r.lines[i];
    const Json* value = reply->find("value");
    ASSERT_TRUE(value && value->find("hits")) << r.lines[i];
    ASSERT_EQ(value->find("hits")->if_array()->size(), 1u) << r.lines[i];
    const Json& hit = (*value->find("hits")->if_array())[0];
    EXPECT_EQ(hit.find("v")->dump(), "100000000");
    EXPECT_EQ(hit.find("title")->dump(), "\"Ein Apfel\"");
    if (i == 6) {
      EXPECT_TRUE(value->find("built")->is_null()) << r.lines[i];
    }
  }
}

}  // namespace
}  // namespace orvalin::desktop
