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
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/export/run.h"
#include "desktop/core/json.h"
#include "testing/testing.h"

// Handed to posix_spawn so the bridge gets this process's environment, including a PATH that a
// test has changed.
extern char** environ;

namespace orvalin::desktop {
namespace {

// What one finished bridge left behind. A status of -1 means that it could not be started or did
// not exit by itself, for example after a signal.
struct BridgeRun {
  std::vector<std::string> lines;
  int status = -1;
};

// Runs the bridge with `input` on standard input; its output lines.
BridgeRun bridge_run(const std::string& input) {
  // Input and output are files rather than pipes, so neither side can block on a full pipe however
  // long the script is. The folder has to live until the output has been read at the end.
  orvtest::TempDir dir;
  orvtest::write_file(dir / "in", input);
  const std::string in = (dir / "in").string(), out = (dir / "out").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A writable array, since argv takes pointers to non-const char.
  char bin[] = ORV_CMD_BRIDGE_BIN;
  char* argv[] = {bin, nullptr};
  pid_t pid = -1;
  BridgeRun r;
  // posix_spawn returns the error number itself. When it fails there is no child, so the wait
  // below must be skipped.
  int rc = posix_spawn(&pid, bin, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0);
  if (rc != 0) return r;
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream lines(orvtest::read_file(dir / "out"));
  // Output is read only after the bridge has ended, so the lines are complete; getline drops the
  // newlines.
  for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
  return r;
}

// Seven input lines give six replies, because the blank one gets none. The replies are checked by
// position, which works as these commands answer in the order they were asked.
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
  // Most of these values depend on the build or the computer, so their presence is all that is
  // checked.
  for (const char* key : {"default_port", "os", "os_user", "release_date", "version"}) {
    EXPECT_TRUE(value->find(key)) << key << " in " << r.lines[0];
  }
  ASSERT_TRUE(value->find("os"));
  EXPECT_EQ(value->find("os")->dump(), "\"linux\"");
  // Compact, members in ascending key order.
  EXPECT_EQ(r.lines[0], info->dump());
  // `rfind` from position 0 can match nowhere but at the start, which makes this a prefix test;
  // the other tests use it the same way.
  EXPECT_EQ(r.lines[0].rfind("{\"id\":1,\"ok\":true,\"value\":{", 0), 0u) << r.lines[0];

  EXPECT_EQ(r.lines[1], "{\"id\":\"two\",\"ok\":false,\"text\":\"command no_such_command not found\"}");
  // The name and realm can be read, so `read` is the first argument to fail. The message names the
  // type found but not the value "yes", and the id comes back as the array it was.
  EXPECT_EQ(r.lines[2],
            "{\"id\":[3],\"ok\":false,\"text\":\"invalid argument `read` of command `grant_set`: expected true or "
            "false, found a string\"}");
  // The request has no "args", which counts as an empty object, so the command itself runs and
  // fails for want of a session. "error" sorts before "id", hence the different start of the line.
  EXPECT_EQ(r.lines[3],
            "{\"error\":{\"code\":\"NOT_AVAILABLE\",\"key\":\"NOT_AVAILABLE.no_session\",\"message\":"
            "\"No session open\",\"params\":{}},\"id\":4,\"ok\":false}");
  // The text goes on with the JSON parser's own message, so just the fixed part is compared.
  EXPECT_EQ(r.lines[4].rfind("{\"id\":null,\"ok\":false,\"text\":", 0), 0u) << r.lines[4];
  // This request ended without a newline. What matters is that it is answered at all, so "ok" may
  // have either value.
  EXPECT_EQ(r.lines[5].find("{\"id\":5,\"ok\":"), 0u) << r.lines[5];
}

// app_quit resolves, and the bridge ends there with status 0.
TEST(DesktopBridge, EndsAfterAppQuit) {
  // The second request is already waiting in the input when app_quit is handled; the single reply
  // line shows that the bridge did not go on to it.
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
  // Connects the bridge through two pipes: requests go down `to_`, replies and events come up
  // `from_`.
  BridgeProc() {
    int in[2], out[2];
    // Close-on-exec matters when a test runs two bridges: a second one that inherited the write
    // end of the first one's input would keep the first from ever seeing the end of it.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copies made by dup2 do not carry the close-on-exec flag, so the bridge keeps its ends as
    // descriptors 0 and 1 and loses the originals.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char bin[] = ORV_CMD_BRIDGE_BIN;
    char* argv[] = {bin, nullptr};
    EXPECT_EQ(posix_spawn(&pid_, bin, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // With the bridge's own ends closed in this process, the bridge holds the last write end of
    // its output, and `next` sees the end of file when it exits.
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~BridgeProc() {
    // The order counts: closing the input ends the bridge's reading loop, draining keeps it from
    // blocking on a full output pipe while it finishes, and the wait then collects the exited
    // process.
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
    Json reply = reply_to(cmd, args);
    // Not a fatal check: after a failed reply the caller gets null and the test runs on, so a
    // member that a test depends on should be asserted before it is read.
    EXPECT_EQ(reply.find("ok") ? reply.find("ok")->dump() : "", "true") << cmd << ": " << reply.dump();
    const Json* v = reply.find("value");
    return v ? *v : Json();
  }
  // The whole reply line to `cmd` (null when the bridge ended without one).
  Json reply_to(const std::string& cmd, const Json& args) {
    // Ids count up from 1 within one process, so a reply can be matched by comparing its dumped id
    // with the number as text.
    const int id = ++last_id_;
    Json req = Json::object({{"id", Json(uint64_t(id))}, {"cmd", Json(cmd)}, {"args", args}});
    std::string line = req.dump() + "\n";
    // The request must go out in one write; a partial write counts as a failure.
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string got;
    // Reads on until the matching reply. Lines that do not parse and replies with another id are
    // dropped, so there can be just one request under way at a time.
    while (next(got)) {
      auto j = Json::parse(got);
      if (!j) continue;
      if (j->find("event")) {
        // An event may arrive before the reply that is being waited for; it is kept so that a
        // later `event` call can still find it.
        events_.push_back(*j);
        continue;
      }
      const Json* rid = j->find("id");
      if (!rid || rid->dump() != std::to_string(id)) continue;
      return *j;
    }
    ADD_FAILURE() << cmd << ": the bridge ended without a reply";
    return Json();
  }
  // The events read so far are dropped: the next wait reads on.
  void forget_events() { events_.clear(); }
  // Waits (up to the guard) for an event of that name; its line.
  std::optional<Json> event(const std::string& name, int guard_s = 30) {
    // A found event stays in the list, so asking for the same name again gives the same event
    // until `forget_events` is called.
    for (const Json& e : events_)
      if (e.find("event")->dump() == "\"" + name + "\"") return e;
    ::alarm(guard_s);  // a hang guard, not a timing check
    // While no line comes, `next` blocks until SIGALRM, whose default action ends the whole test
    // process. An empty result therefore means that the bridge's output ended, not that time ran
    // out.
    std::string got;
    std::optional<Json> out;
    while (!out && next(got)) {
      auto j = Json::parse(got);
      // Replies read here are lost, which does no harm because `reply_to` has already waited for
      // its own before it returns.
      if (!j || !j->find("event")) continue;
      events_.push_back(*j);
      if (j->find("event")->dump() == "\"" + name + "\"") out = *j;
    }
    ::alarm(0);
    return out;
  }

 private:
  // One line without its newline; false at the end of the output, which also ends the loops in the
  // destructor and in `reply_to`.
  bool next(std::string& line) {
    if (!from_) return false;
    char* buf = nullptr;
    size_t cap = 0;
    // With a null buffer getline allocates one itself, and it has to be freed even when the read
    // fails.
    ssize_t n = ::getline(&buf, &cap, from_);
    // The count includes the newline: "ab" and a newline give 3, of which 2 are kept. A last line
    // without one is kept whole.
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

// Anything but a string becomes the empty string, so a test can take an empty result as a failed
// call.
std::string bridge_text(const Json& v) { return v.if_string() ? *v.if_string() : std::string(); }

// Trusts the server at `addr` and logs in as chef; the session's reply.
Json connect_as_chef(BridgeProc& b, const std::string& addr, const Json& fp) {
  // The order is fixed: trusting needs the fingerprint of the server, and connecting needs the
  // `dir` that trusting answers.
  Json dir = b.call("client_trust", Json::object({{"server", Json(addr)},
                                                  {"base", Json("")},
                                                  {"label", Json("Werkstatt")},
                                                  {"fingerprint", fp}}));
  EXPECT_FALSE(bridge_text(dir).empty());
  return b.call("client_connect", Json::object({{"server", Json(addr)},
                                                {"user", Json("chef")},
                                                {"password", Json("chef-password")},
                                                {"dir", dir}}));
}

// A bridge that made and started a server in `srv` on loopback: the
// fingerprint and the address it listens on.
std::pair<Json, std::string> host_server(BridgeProc& b, const std::string& srv) {
  Json fp = b.call("server_init", Json::object({{"dir", Json(srv)},
                                                 {"admin", Json("chef")},
                                                 {"password", Json("chef-password")},
                                                 {"names", Json::array({Json("127.0.0.1")})},
                                                 {"serverName", Json("Werkstatt")}}));
  EXPECT_FALSE(bridge_text(fp).empty()) << fp.dump();
  // Port 0 lets the system pick a free port, so test runs do not collide. The real address is
  // known only from `target` in the reply.
  Json hosted = b.call("server_start", Json::object({{"dir", Json(srv)}, {"listen", Json("127.0.0.1:0")}}));
  EXPECT_TRUE(hosted.find("mode")) << hosted.dump();
  // The empty address tells the caller that there is no server; the tests assert on it before
  // going further.
  if (!hosted.find("mode")) return {fp, ""};
  EXPECT_EQ(hosted.find("mode")->dump(), "\"server\"");
  return {fp, bridge_text(*hosted.find("target"))};
}

// The front end's road to a client session of the server it hosts.
TEST(DesktopBridge, HostsAServerAndConnectsToItAsAClient) {
  // Declared before the bridge and so destroyed after it: the bridge has ended before its folder
  // goes. The other tests with a live bridge keep the same order.
  orvtest::TempDir tmp;
  BridgeProc b;
  auto [fp, addr] = host_server(b, (tmp / "srv").string());
  ASSERT_FALSE(addr.empty());
  // Probed before anything is trusted: the server already shows the fingerprint that its creation
  // reported, while `dir` is still null.
  Json probed = b.call("client_probe", Json::object({{"server", Json(addr)}, {"base", Json("")}}));
  EXPECT_EQ(probed.find("fingerprint")->dump(), fp.dump());
  EXPECT_EQ(probed.find("dir")->dump(), "null");
  // The same process now hosts the server and is its client. The session changes from "server" to
  // "client", yet the server goes on answering.
  Json client = connect_as_chef(b, addr, fp);
  ASSERT_TRUE(client.find("mode")) << client.dump();
  EXPECT_EQ(client.find("mode")->dump(), "\"client\"");
  Json info = b.call("session_info", Json::object());
  EXPECT_EQ(info.find("mode")->dump(), "\"client\"");
  EXPECT_EQ(info.find("server_name")->dump(), "\"Werkstatt\"");
  // Logging in with the password left a token for this server and user.
  Json has = b.call("client_has_token", Json::object({{"server", Json(addr)}, {"user", Json("chef")}}));
  EXPECT_EQ(has.dump(), "true");
  b.call("server_stop", Json::object());
  // Stopping the hosted server leaves no session behind, not even the client one that was using
  // it.
  EXPECT_EQ(b.call("session_info", Json::object()).dump(), "null");
}

// Another client's write into a subscribed realm reaches the front end as
// a change event, after the watcher pulled it into the mirror.
TEST(DesktopBridge, AnotherClientsWriteArrivesAsAChangeEvent) {
  orvtest::TempDir tmp;
  // This bridge plays two parts, the server and the client that waits for the change; `other`
  // below is a process of its own.
  BridgeProc host;
  auto [fp, addr] = host_server(host, (tmp / "srv").string());
  ASSERT_FALSE(addr.empty());
  ASSERT_TRUE(connect_as_chef(host, addr, fp).find("mode"));
  // The client session creates the realm on the server, as `place` shows, so the other client can
  // write to it.
  Json made = host.call("realm_create", Json::object({{"realm", Json(uint64_t(7))}, {"name", Json("sieben")},
                                                      {"long", Json()}}));
  EXPECT_EQ(made.find("place")->dump(), "\"server\"") << made.dump();
  EXPECT_EQ(host.call("abo_set", Json::object({{"realm", Json(uint64_t(7))}, {"on", Json(true)}})).dump(), "null");

  BridgeProc other;
  ASSERT_TRUE(connect_as_chef(other, addr, fp).find("mode"));
  // Realm 7, u 1 and the first anchor: anchor 1 has the v 100000000, and the event is recognised
  // by that number below.
  Json addr7 = Json::object({{"realm", Json(uint64_t(7))}, {"u", Json(uint64_t(1))},
                             {"v", Json(uint64_t(100000000))}, {"lane", Json("NL")}});
  Json saved = other.call("cell_save", Json::object({{"addr", addr7}, {"text", Json("from the other client")},
                                                     {"base", Json()}}));
  // A client keeps the save as a draft until it synchronises.
  ASSERT_TRUE(saved.find("kind")) << saved.dump();
  EXPECT_EQ(saved.find("kind")->dump(), "\"local\"");
  // Synchronising sends the one draft; until then the host has nothing to be told about.
  Json report = other.call("sync_all", Json::object());
  EXPECT_EQ(report.find("sent")->dump(), "1") << report.dump();

  // The first change event naming realm 7; earlier ones (the realm's own
  // creation) may come first.
  std::optional<Json> ev;
  // At most 20 events are looked at. `event` would return a rejected one again, so the list is
  // emptied before the next wait.
  for (int i = 0; i < 20 && !ev; ++i) {
    std::optional<Json> e = host.event("orvalin:changed");
    ASSERT_TRUE(e) << "no change event";
    const Json* payload = e->find("payload");
    const Json* realms = payload ? payload->find("realms") : nullptr;
    const Json* cells = payload ? payload->find("cells") : nullptr;
    // Both conditions are needed: creating the realm also gives an event naming realm 7, but only
    // the write names the cell. The cell is found by searching the dumped list for its v.
    if (realms && realms->dump() == "[7]" && cells && cells->dump().find("\"v\":100000000") != std::string::npos)
      ev = e;
    else
      host.forget_events();
  }
  ASSERT_TRUE(ev);
  // The mirror holds the other client's text when the event arrives.
  Json cell = host.call("cell_load", Json::object({{"addr", addr7}}));
  EXPECT_EQ(cell.find("text")->dump(), "\"from the other client\"") << cell.dump();
  host.call("server_stop", Json::object());
}

// A pane's save after someone else's write: the bridge answers the
// conflict's error object and the store keeps the other write.
TEST(DesktopBridge, SaveAfterAnotherSessionsWriteIsAConflict) {
  orvtest::TempDir store;
  const std::string dir = (store / "store").string();
  const std::string addr = R"("addr":{"realm":3,"u":1,"v":100000000,"lane":"NL"})";
  // The whole script can be written beforehand because no request needs a value from an earlier
  // reply.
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
  // The sequence number that follows is left open, so just the start of the line is compared.
  EXPECT_EQ(r.lines[2].rfind("{\"id\":3,\"ok\":true,\"value\":{\"kind\":\"stored\",\"seq\":", 0), 0u) << r.lines[2];
  EXPECT_EQ(r.lines[3],
            "{\"id\":4,\"ok\":true,\"value\":{\"client\":false,\"local\":null,\"text\":\"loaded\",\"writable\":true}}");
  EXPECT_EQ(r.lines[6].rfind("{\"id\":7,\"ok\":true,\"value\":{\"kind\":\"stored\"", 0), 0u) << r.lines[6];
  // Request 8 still gives "loaded" as its base, but request 7 has made the cell "second". The
  // mismatch is refused, and the address is given both in the message and as a parameter.
  EXPECT_EQ(r.lines[7],
            "{\"error\":{\"code\":\"CONFLICT\",\"key\":\"CONFLICT.cell_changed\",\"message\":\"R3 u1 v100000000 NL: "
            "the state has changed since loading; nothing was overwritten\",\"params\":{\"addr\":\"R3 u1 v100000000 "
            "NL\"}},\"id\":8,\"ok\":false}");
  // Reads the cell once more: it holds "second", so the refused "pane" left no trace.
  EXPECT_EQ(r.lines[8],
            "{\"id\":9,\"ok\":true,\"value\":{\"client\":false,\"local\":null,\"text\":\"second\",\"writable\":true}}");
}

// The backup view's "backup now", then the start view opens that backup:
// a read-only session whose writes the store refuses.
TEST(DesktopBridge, OpensABackupMadeByBackupNowReadOnly) {
  orvtest::TempDir tmp;
  const std::string dir = (tmp / "store").string();
  const std::string backups = (tmp / "backups").string();
  const Json addr = Json::object({{"realm", Json(3)}, {"u", Json(1)}, {"v", Json(100000000)}, {"lane", Json("NL")}});
  BridgeProc b;
  b.call("local_open", Json::object({{"dir", Json(dir)}, {"create", Json(true)}}));
  b.call("realm_create", Json::object({{"realm", Json(3)}, {"name", Json("drei")}, {"long", Json()}}));
  b.call("cell_save", Json::object({{"addr", addr}, {"text", Json("gesichert")}, {"base", Json()}}));
  // Backup operations share one command, with the operation's name and its own arguments nested
  // inside. The target folder has to be set before a backup can be made.
  b.call("backup_call", Json::object({{"op", Json("backup_settings_set")},
                                      {"args", Json::object({{"dir", Json(backups)}})}}));
  Json made = b.call("backup_call", Json::object({{"op", Json("backup_now")}, {"args", Json::object()}}));
  ASSERT_TRUE(made.find("item") && made.find("item")->find("folder")) << made.dump();
  // The folder's name is chosen by the backup, so the test takes it from the report and uses it to
  // find and open the backup.
  const Json folder = *made.find("item")->find("folder");
  Json listed = b.call("archive_list", Json::object({{"dir", Json(backups)}}));
  ASSERT_EQ(listed.find("items")->if_array()->size(), 1u);
  EXPECT_EQ(listed.find("items")->if_array()->at(0).find("folder")->dump(), folder.dump());

  // Opened while the local session is still there, without closing it first; the new session takes
  // its place. The label comes back as `archive`.
  Json opened = b.call("archive_open", Json::object({{"dir", Json(backups)}, {"folder", folder}, {"label", Json("heute")}}));
  ASSERT_TRUE(opened.find("mode")) << opened.dump();
  EXPECT_EQ(opened.find("mode")->dump(), "\"mirror\"");
  EXPECT_EQ(opened.find("archive")->dump(), "\"heute\"");
  Json loaded = b.call("cell_load", Json::object({{"addr", addr}}));
  EXPECT_EQ(loaded.find("text")->dump(), "\"gesichert\"");
  // `reply_to` instead of `call`, since `call` would fail the test on a refusal. The base equals
  // the text just loaded, so the refusal can only come from the backup being read-only, not from a
  // conflict.
  Json refused = b.reply_to("cell_save", Json::object({{"addr", addr}, {"text", Json("neu")}, {"base", Json("gesichert")}}));
  EXPECT_EQ(refused.find("ok")->dump(), "false") << refused.dump();
  ASSERT_TRUE(refused.find("error")) << refused.dump();
  EXPECT_EQ(refused.find("error")->find("key")->dump(), "\"READ_ONLY.archive\"");
  b.call("session_close", Json::object());
  EXPECT_EQ(b.call("session_info", Json::object()).dump(), "null");
}

// Attachments as the front end drives them: an image attached, listed,
// shown inline and opened with the open tool the bridge finds on PATH.
TEST(DesktopBridge, AttachesShowsAndOpensAnImage) {
  orvtest::TempDir tmp;
  const std::string dir = (tmp / "store").string();
  // The content is no real picture: the image type in the answer comes from the file's name, and
  // the bytes are passed on as they are.
  orvtest::write_file(tmp / "Bild.png", "png bytes");
  std::filesystem::create_directory(tmp / "bin");
  orvtest::write_file(tmp / "bin" / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tmp / "argv").string() + "'\n");
  std::filesystem::permissions(tmp / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  const char* old = std::getenv("PATH");
  // Has to be set before the bridge starts, because a process gets its environment when it is
  // spawned.
  orvtest::EnvVar path("PATH", (tmp / "bin").string() + ":" + (old ? old : "/usr/bin:/bin"));
  const std::string where = R"("realm":3,"u":1)";
  // The image is asked for as "./bild.PNG" although it was attached as "Bild.png": a leading "./"
  // and the case of letters make no difference. The first attachment has id 1, so the later
  // requests can name it in advance.
  BridgeRun r = bridge_run(
      "{\"id\":1,\"cmd\":\"local_open\",\"args\":{\"dir\":\"" + dir + "\",\"create\":true}}\n"
      "{\"id\":2,\"cmd\":\"realm_create\",\"args\":{\"realm\":3,\"name\":\"drei\",\"long\":null}}\n"
      "{\"id\":3,\"cmd\":\"ubahn_create\",\"args\":{\"realm\":3,\"short\":\"eins\",\"long\":\"\"}}\n"
      "{\"id\":4,\"cmd\":\"attach_add\",\"args\":{" + where + ",\"paths\":[\"" + (tmp / "Bild.png").string() + "\"]}}\n"
      "{\"id\":5,\"cmd\":\"attach_image\",\"args\":{" + where + ",\"name\":\"./bild.PNG\"}}\n"
      "{\"id\":6,\"cmd\":\"attach_open\",\"args\":{" + where + ",\"id\":1}}\n"
      "{\"id\":7,\"cmd\":\"attach_delete\",\"args\":{" + where + ",\"id\":1}}\n"
      "{\"id\":8,\"cmd\":\"attach_list\",\"args\":{" + where + "}}\n");
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 8u);
  EXPECT_EQ(r.lines[3],
            R"({"id":4,"ok":true,"value":{"added":1,"ask":[],"errors":[],"existing":[],"queued":0,"replaced":0}})");
  EXPECT_EQ(r.lines[4], R"({"id":5,"ok":true,"value":"data:image/png;base64,cG5nIGJ5dGVz"})");
  // Unlike an executable file, an image opens without `confirmed`.
  EXPECT_EQ(r.lines[5], R"({"id":6,"ok":true,"value":null})");
  const std::string handed = orvtest::read_file(tmp / "argv");
  // The path begins with the store's folder, so the tool was handed the store's file and not the
  // original next to it.
  EXPECT_TRUE(handed.starts_with(dir) && handed.ends_with("/Bild.png\n")) << handed;
  EXPECT_EQ(r.lines[6], R"({"id":7,"ok":true,"value":null})");
  EXPECT_EQ(r.lines[7], R"({"id":8,"ok":true,"value":{"items":[],"pending":[]}})");
}

// The import view's road on a single store: test a file, import it with the
// digest the test reported, and find its pieces as anchors.
TEST(DesktopBridge, ImportsATestedMarkdownFile) {
  orvtest::TempDir tmp;
  // Two headings of level 1, and the rules below split at that level, so the file falls into two
  // pieces, "Anfang" and "Ende".
  orvtest::write_file(tmp / "notizen.md", "# Anfang\nDer Zaunkoenig singt.\n# Ende\nSchluss.\n");
  BridgeProc b;
  Json opened = b.call("local_open", Json::object({{"dir", Json((tmp / "store").string())}, {"create", Json(true)}}));
  EXPECT_EQ(opened.find("mode")->dump(), "\"single\"");
  b.call("realm_create", Json::object({{"realm", Json(3)}, {"name", Json("drei")}, {"long", Json()}}));
  // The realm's first u-Bahn holds only its head: free for the import.
  const Json rules = Json::object({{"headings", Json::array({Json(1)})}, {"custom", Json::array()}});
  Json args = Json::object({{"path", Json((tmp / "notizen.md").string())}, {"rules", rules}, {"realm", Json(3)}, {"u", Json(1)}});
  Json report = b.call("ladestation_test", args);
  ASSERT_TRUE(report.find("passed")) << report.dump();
  EXPECT_EQ(report.find("passed")->dump(), "true");
  EXPECT_EQ(report.find("anchors")->if_array()->size(), 2u);
  // The import gets the tested arguments unchanged, with just the digest added.
  args.set("sha256", *report.find("sha256"));
  Json done = b.call("ladestation_apply", args);
  EXPECT_EQ(done.find("kind")->dump(), "\"stored\"") << done.dump();
  // Here `anchors` is a count, while the test's report gave a list of them.
  EXPECT_EQ(done.find("anchors")->dump(), "2");
  // The first piece is anchor 1 of the u-Bahn.
  Json cell = b.call("cell_load", Json::object({{"addr", Json::object({{"realm", Json(3)},
                                                                        {"u", Json(1)},
                                                                        {"v", Json(100000000)},
                                                                        {"lane", Json("NL")}})}}));
  // The piece keeps its heading line and its last newline and stops right before "# Ende". The
  // newlines are compared in their escaped JSON form.
  EXPECT_EQ(cell.find("text")->dump(), "\"# Anfang\\nDer Zaunkoenig singt.\\n\"");
  // The imported text is found by its word at once.
  Json found = b.call("search", Json::object({{"query", Json("zaunkoenig")}, {"limit", Json(300)}}));
  // The query is in lower case and the text is not, so the search ignores case. The word stands in
  // the first piece alone, hence exactly one hit.
  const Json* hits = found.find("hits");
  ASSERT_TRUE(hits && hits->if_array()) << found.dump();
  ASSERT_EQ(hits->if_array()->size(), 1u) << found.dump();
  const Json& hit = hits->if_array()->front();
  EXPECT_EQ(hit.find("realm")->dump(), "3");
  EXPECT_EQ(hit.find("u")->dump(), "1");
  EXPECT_EQ(hit.find("v")->dump(), "100000000");
  EXPECT_EQ(hit.find("lane")->dump(), "\"NL\"");
}

// The export view's run on this computer: a single store converted to docx
// by the installed pandoc, answered from the task pool.
TEST(DesktopBridge, ExportLocalWritesTheConvertedFile) {
  // The path found here is also passed to the command, so the test and the export use the same
  // program.
  const std::optional<std::string> pandoc = export_::find_program("pandoc");
  if (!pandoc) GTEST_SKIP() << "pandoc is not installed";
  orvtest::TempDir tmp;
  const std::string out = (tmp / "export").string();
  BridgeProc b;
  b.call("local_open", Json::object({{"dir", Json((tmp / "store").string())}, {"create", Json(true)}}));
  b.call("realm_create", Json::object({{"realm", Json(3)}, {"name", Json("drei")}, {"long", Json()}}));
  b.call("ubahn_create", Json::object({{"realm", Json(3)}, {"short", Json("eins")}, {"long", Json("")}}));
  const Json addr =
      Json::object({{"realm", Json(3)}, {"u", Json(1)}, {"v", Json(uint64_t{100000000})}, {"lane", Json("NL")}});
  b.call("cell_save", Json::object({{"addr", addr}, {"text", Json("Bericht\n\nDer Text.")}, {"base", Json()}}));
  // One realm written as one file, named by the pattern; the format then asks for a conversion of
  // that file.
  auto spec = Json::parse(R"({"realms":[3],"split":"one","pattern":"bericht.md","pandoc":{"format":"docx"}})");
  ASSERT_TRUE(spec);
  // The answer comes from another thread, but `call` simply blocks until the reply with its id
  // arrives.
  Json report = b.call("export_local", Json::object({{"spec", *spec},
                                                     {"dir", Json(out)},
                                                     {"pandoc", Json(*pandoc)},
                                                     {"templateDir", Json("")}}));
  const Json* converted = report.find("converted");
  ASSERT_TRUE(converted && converted->if_array()) << report.dump();
  ASSERT_EQ(converted->if_array()->size(), 1u) << report.dump();
  // The converted file keeps the pattern's name and gets the new ending: bericht.md becomes
  // bericht.docx.
  EXPECT_EQ(bridge_text(converted->if_array()->front()), out + "/bericht.docx");
  // A docx file is a zip archive, and those begin with the letters PK.
  EXPECT_EQ(orvtest::read_file(out + "/bericht.docx").substr(0, 2), "PK");
  EXPECT_EQ(report.find("convert_errors")->dump(), "[]");
}

// A text saved through the bridge is found by `search` at once, and again
// after the store was closed and opened without building its search data.
TEST(DesktopBridge, SearchFindsASavedText) {
  orvtest::TempDir store;
  const std::string dir = (store / "store").string();
  // A request without its id. Dropping the first brace lets the test put one in front, giving
  // {"id":4,"cmd":"search" and so on, so the same search can be sent twice.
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
  // Positions count from 0, so these are the replies to requests 4 and 7, the search before
  // closing and the one after reopening.
  for (size_t i : {3u, 6u}) {
    auto reply = Json::parse(r.lines[i]);
    ASSERT_TRUE(reply) << r.lines[i];
    const Json* value = reply->find("value");
    ASSERT_TRUE(value && value->find("hits")) << r.lines[i];
    ASSERT_EQ(value->find("hits")->if_array()->size(), 1u) << r.lines[i];
    const Json& hit = (*value->find("hits")->if_array())[0];
    EXPECT_EQ(hit.find("v")->dump(), "100000000");
    // The anchor was made with this text alone, and a hit shows it as the title.
    EXPECT_EQ(hit.find("title")->dump(), "\"Ein Apfel\"");
    // Checked only for the search after reopening: a null `built` says that the search data was
    // found ready and not built anew.
    if (i == 6) {
      EXPECT_TRUE(value->find("built")->is_null()) << r.lines[i];
    }
  }
}

}  // namespace
}  // namespace orvalin::desktop
