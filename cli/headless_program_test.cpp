// The headless mode and profiles through the built program: requests on a
// real pipe, replies read back line by line, servers started through
// `headless server` in the same test.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/program_testutil.h"
#include "core/client/drafts.h"
#include "core/client/edits.h"
#include "core/headless/profile.h"
#include "core/store/store.h"
#include "engine/storage/torn_testutil.h"
#include "engine/value/val.h"
#include "testing/testing.h"

namespace orvalin::cli {
namespace {

using namespace progtest;
namespace fs = std::filesystem;
using orvdb::val::Val;

// Reads the file byte for byte, with no line-end translation. A file that cannot be opened gives
// "", the same as an empty one, so a test that must tell the two apart has to check existence as
// well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The options for the runs in these tests, with `input` as the requests the program reads. The
// five variables are entered with no value at all, which is different from an empty text, so that
// a server, user or password set where the tests run is not named here.
RunOptions quiet(std::string input = {}) {
  RunOptions o;
  o.input = std::move(input);
  for (const char* v : {"ORVALIN_SERVER", "ORVALIN_CA", "ORVALIN_USER", "ORVALIN_PASSWORD", "ORVALIN_NEW_PASSWORD"})
    o.env[v] = std::nullopt;
  return o;
}

// A program run that answers line by line (a headless loop).
class Talk {
 public:
  explicit Talk(const std::vector<std::string>& args) { child_ = start(args, quiet()); }
  // A failed ASSERT leaves a test early, and this still ends the child. After an explicit
  // finish_now() it does nothing, because the pid is -1 by then.
  ~Talk() { finish_now(); }
  // A copy would hold the same pid and the same pipe ends, and both objects would try to finish
  // one child.
  Talk(const Talk&) = delete;
  Talk& operator=(const Talk&) = delete;

  // Sends one request line and returns the reply line ("" when none came
  // within the hang guard).
  std::string ask(const std::string& line) {
    // `line` must be one non-blank request without a line feed of its own. The loop gives no reply
    // to a blank line, so ask() would wait out its whole guard; two requests in one call would
    // leave the second reply to be taken for the answer to the next call.
    const std::string out = line + "\n";
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function that returns
    // void.
    EXPECT_EQ(::write(child_.in, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    for (;;) {
      // The buffer is searched before the pipe is read: one read may bring several replies or only
      // a part of one. What follows the line feed stays in buf_ for the next call, and waiting
      // first could block on a reply that is already here.
      if (const size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string reply = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return reply;
      }
      pollfd p{child_.out, POLLIN, 0};
      // The 60 seconds start anew with each pass, so they limit the silence between two pieces of
      // output and not the whole wait.
      if (::poll(&p, 1, 60'000) <= 0) return "";
      char b[4096];
      const ssize_t n = ::read(child_.out, b, sizeof b);
      // Zero is the end of the output and a negative count an error. A piece of a line read before
      // that stays in buf_, where finish_now() picks it up.
      if (n <= 0) return "";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // For requests whose reply is examined as a value. A reply that does not parse, such as the ""
  // after a hang, is recorded as a failure together with the request that caused it, and the
  // caller goes on with a default value.
  Val ask_val(const std::string& line) {
    auto v = Val::from_json(ask(line));
    EXPECT_TRUE(v) << line;
    return v ? *v : Val();
  }
  // Ends the input and collects the rest: (exit status, rest of output, errors).
  Ran finish_now() {
    Ran r;
    // A second call, or one after a start that gave no pid, returns an empty result instead of
    // waiting for a process that is not there.
    if (child_.pid < 0) return r;
    RunOptions o;
    r = finish(child_, o);
    // ask() may have read further than the replies it handed out. Those bytes came first, so they
    // go in front of what finish() collects.
    r.out = buf_ + r.out;
    // Marks the child as collected, so that the destructor does not finish it a second time.
    child_.pid = -1;
    return r;
  }

 private:
  Child child_;
  std::string buf_;
};

// Looks up a text member without a null check at each call. A missing member and one of another
// type both give "<not text>", which shows up readably in a failed comparison and which one test
// expects on purpose for a reply without a text.
std::string text_of(const Val& v, std::string_view name) {
  const Val* m = v.get(name);
  return m != nullptr && m->is_str() ? *m->if_str() : "<not text>";
}

// GoogleTest builds a new fixture object for each test, so each has its own temporary directory
// and names such as "p" and "srv" can be used again without meeting another test's files.
class HeadlessProgram : public ::testing::Test {
 protected:
  // Only joins the path and creates nothing. Several tests depend on that, since they pass names
  // that must not exist yet.
  std::string dir(std::string_view name) const { return (tmp_ / name).string(); }
  orvtest::TempDir tmp_;
};

TEST_F(HeadlessProgram, SubcommandErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"headless"}, "INVALID: client or server missing (see orvalin_headless --help)"},
      {{"headless", "client"}, "INVALID: --profile DIR missing"},
      {{"headless", "server"}, "INVALID: server directory missing (see orvalin_headless --help)"},
      {{"headless", "status"}, "INVALID: Unknown subcommand 'headless status'"},
      {{"headless", "client", "--profile", dir("none")}, "INVALID: " + dir("none") + "/profile.json: "},
  };
  for (const Case& c : cases) {
    // The quit request is there for a run that gets past its arguments against expectation: it
    // would answer and end, and the checks on status and output would show it, instead of the test
    // hanging.
    Ran r = run(c.args, quiet("{\"op\":\"quit\"}\n"));
    EXPECT_EQ(r.status, 1) << c.args.back();
    // rfind with position 0 tests for a prefix. The last case needs that, because the message goes
    // on after "profile.json: " with a reason that the table does not fix.
    EXPECT_EQ(r.err.rfind("Error: " + c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << c.args.back();
  }
}

TEST_F(HeadlessProgram, TheLoopAnswersLineByLine) {
  // One profile serves all the cases. Each run gets its whole input at once, so blank lines, a
  // missing final line feed and bytes that are not UTF-8 can be sent, which Talk::ask() cannot do.
  ASSERT_EQ(run({"profile", "init", dir("p"), "--mode", "single", "--user", "ada", "--instance", "i1"}, quiet()).status,
            0);
  struct Case {
    const char* name;
    std::string input;
    std::string out;
    int status;
  };
  const std::string not_object =
      R"({"code":"BAD_REQUEST","error":"Request is not a JSON object","key":"BAD_REQUEST.request_not_object",)"
      R"("ok":false,"params":{}})";
  // Replies list their keys in alphabetical order, so an echoed "id" stands between "error" and
  // "key". The expected text is therefore cut at that place: op_error, then for example "id":1,
  // and then op_missing.
  const std::string op_missing =
      R"("key":"BAD_REQUEST.field_not_text","ok":false,"params":{"field":"op"}})";
  const std::string op_error = R"({"code":"BAD_REQUEST","error":"Field 'op' missing or not a text",)";
  // The table fixes these rules: the end of the input without a quit is still status 0, lines
  // after quit get no answer, an id of null or an object is echoed as it came, and operation names
  // are case-sensitive. In the last case the reply to the first line still comes out, but the
  // invalid byte ends the loop with status 1 and the quit after it is not answered.
  const std::vector<Case> cases = {
      {"blank lines", "\n   \n\t\n", "", 0},
      {"quit with blanks", " {\"op\":\"quit\",\"id\":7} \nnever\n", "{\"id\":7,\"ok\":true}\n", 0},
      {"array", "[1]\n", not_object + "\n", 0},
      {"ids", "{\"op\":\"profile\",\"id\":null}\n{\"id\":{\"n\":1}}\n",
       R"({"connected":false,"id":null,"ok":true,"profile":{"ca":"","format":"orvalin-profile-1","instance":"i1",)"
       R"("mode":"single","server":"","user":"ada"}})" "\n" +
           op_error + R"("id":{"n":1},)" + op_missing + "\n",
       0},
      {"number as op", "{\"op\":3,\"id\":1}\n", op_error + R"("id":1,)" + op_missing + "\n", 0},
      {"capital quit", "{\"op\":\"QUIT\"}\n{\"op\":\"quit\"}\n",
       R"({"code":"UNKNOWN_OP","error":"Unknown operation 'QUIT' – did you mean 'put'?","key":"UNKNOWN_OP.suggest",)"
       R"("ok":false,"params":{"op":"QUIT","suggestion":"put"}})" "\n{\"ok\":true}\n",
       0},
      {"CR LF and no final LF", "{\"op\":\"logout\"}\r\n{\"op\":\"quit\"}",
       R"({"code":"BAD_REQUEST","error":"This operation needs a server connection","key":"BAD_REQUEST.needs_server",)"
       R"("ok":false,"params":{}})" "\n{\"ok\":true}\n",
       0},
      {"not UTF-8", "{\"op\":\"quit\",\"id\":1}\n", "{\"id\":1,\"ok\":true}\n", 0},
      {"not UTF-8 after a reply", "{\"op\":\"login\"}\n\xFF\n{\"op\":\"quit\"}\n",
       R"({"code":"BAD_REQUEST","error":"Single-user profile: no login needed","key":"BAD_REQUEST.single_no_login",)"
       R"("ok":false,"params":{}})" "\n",
       1},
  };
  for (const Case& c : cases) {
    Ran r = run({"headless", "client", "--profile", dir("p")}, quiet(c.input));
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    // Invalid UTF-8 is a failure of the stream and not of one request, so it is reported on
    // standard error and not as a reply. The replies given before it were already compared above.
    if (c.status == 1) {
      EXPECT_NE(r.err.find("stream did not contain valid UTF-8"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
  // A cut object names the reader's complaint.
  Ran cut = run({"headless", "client", "--profile", dir("p")}, quiet("{\"op\":\n"));
  auto v = Val::from_json(cut.out);
  ASSERT_TRUE(v) << cut.out;
  // The wording of the parser's complaint is left open. What is fixed is that it is not empty and
  // that "error" is the same text with "JSON: " in front.
  EXPECT_EQ(text_of(*v, "key"), "BAD_REQUEST.json");
  EXPECT_FALSE(text_of(*v->get("params"), "detail").empty());
  EXPECT_EQ(text_of(*v, "error"), "JSON: " + text_of(*v->get("params"), "detail"));
}

// Failures about a file or a mode name what they are about: the path as
// given (not a temporary one), the profile mode that has the operation.
TEST_F(HeadlessProgram, ErrorsNameTheirObject) {
  ASSERT_EQ(run({"profile", "init", dir("s"), "--mode", "single", "--user", "ada"}, quiet()).status, 0);
  ASSERT_EQ(run({"profile", "init", dir("r"), "--mode", "remote", "--server", "127.0.0.1:1", "--user", "ada"}, quiet())
                .status,
            0);
  const std::string missing_md = dir("missing.md");
  // The folder itself is missing, not just the file, so the export cannot create its output there.
  // The last check of the test makes sure that the folder was not created on the way.
  const std::string no_folder = dir("no-folder") + "/out.md";
  struct Case {
    std::string profile;
    std::string request;
    std::string key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"s", R"({"op":"ladestation_test","realm":1,"u":2,"rules":{"headings":[1]},"path":")" + missing_md + "\"}",
       "IO_ERROR", missing_md + ": No such file or directory"},
      {"s", R"({"op":"outline_export","realm":1,"u":1,"path":")" + no_folder + "\"}", "IO_ERROR",
       no_folder + ": No such file or directory"},
      {"r", R"({"op":"watch"})", "BAD_REQUEST.mirror_only",
       "Operation 'watch' exists only in profile \"mirror\" (this profile: remote)"},
      {"s", R"({"op":"subscribe","realm":1})", "BAD_REQUEST.mirror_only",
       "Operation 'subscribe' exists only in profile \"mirror\" (this profile: single)"},
  };
  // Gives the export something to write. It is sent again for each case on profile "s", into the
  // same store, and what it answers the second time does not matter because only the last reply of
  // a run is examined.
  const std::string setup = R"({"op":"realm_create","realm":1,"name":"one"})" "\n"
                            R"({"op":"put","realm":1,"u":1,"v":100000000,"lane":"NL","text":"# A"})" "\n";
  for (const Case& c : cases) {
    // The request has no final line feed; the loop answers a last line that is cut off by the end
    // of the input all the same.
    Ran r = run({"headless", "client", "--profile", dir(c.profile)}, quiet((c.profile == "s" ? setup : "") + c.request));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string last = r.out;  // the reply to the case's request
    // The final line feed must go first. Otherwise the search below would find that one and leave
    // an empty text.
    if (!last.empty() && last.back() == '\n') last.pop_back();
    // With a single reply rfind finds nothing and returns npos; npos + 1 wraps to 0, so the whole
    // text is taken.
    auto v = Val::from_json(last.substr(last.rfind('\n') + 1));
    ASSERT_TRUE(v) << r.out;
    EXPECT_EQ(text_of(*v, "key"), c.key) << c.request << "\n" << r.out;
    EXPECT_EQ(text_of(*v, "error"), c.error) << c.request;
  }
  EXPECT_FALSE(fs::exists(dir("no-folder")));
}

TEST_F(HeadlessProgram, ProfileInit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "profile init DIR"
    int status;
    std::string json_or_err;
  };
  // The order counts: the refused cases take p0 to p3 and the first good one p4, which the second
  // init further down uses by that name. The good cases all pass --instance i1, since the line the
  // program prints is compared with that name written out.
  const std::vector<Case> cases = {
      {"remote without server", {"--mode", "remote", "--user", "ada"}, 1,
       "Error: INVALID: Specify the server (host:port)\n"},
      {"bad mode", {"--mode", "Single", "--user", "ada"}, 1,
       "Error: INVALID: Profile kind 'Single' (allowed: mirror, remote, single)\n"},
      {"no user", {"--mode", "single"}, 1, "Error: INVALID: --user NAME missing\n"},
      {"blank in user", {"--mode", "single", "--user", "a b"}, 1,
       "Error: INVALID: User name 'a b' (1–64 characters: a–z, 0–9, . _ -)\n"},
      {"single", {"--mode", "single", "--user", "ada", "--instance", "i1"}, 0,
       R"({"ca":"","format":"orvalin-profile-1","instance":"i1","mode":"single","server":"","user":"ada"})"},
      {"capital user", {"--mode", "single", "--user", "Ada", "--instance", "i1"}, 0,
       R"({"ca":"","format":"orvalin-profile-1","instance":"i1","mode":"single","server":"","user":"Ada"})"},
      {"mirror by default, host gets the port", {"--server", "host", "--user", "ada", "--instance", "i1"}, 0,
       R"({"ca":"","format":"orvalin-profile-1","instance":"i1","mode":"mirror","server":"host:49494","user":"ada"})"},
      {"bracketed IPv6 gets the port", {"--mode", "remote", "--server", "[::1]", "--user", "ada", "--instance", "i1"},
       0,
       R"({"ca":"","format":"orvalin-profile-1","instance":"i1","mode":"remote","server":"[::1]:49494","user":"ada"})"},
      {"a port is kept", {"--mode", "remote", "--server", "[::1]:7", "--user", "ada", "--instance", "i1"}, 0,
       R"({"ca":"","format":"orvalin-profile-1","instance":"i1","mode":"remote","server":"[::1]:7","user":"ada"})"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string d = dir("p" + std::to_string(n++));
    std::vector<std::string> args = {"profile", "init", d};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = run(args, quiet());
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.json_or_err) << c.name;
      // A refused init must fail before it creates the directory, so that the same command can be
      // given again with better arguments.
      EXPECT_FALSE(fs::exists(d)) << c.name;
      continue;
    }
    // The expected file content also supplies the mode for the checks below, so a case does not
    // state it twice.
    const Val p = *Val::from_json(c.json_or_err);
    EXPECT_EQ(r.out, "Profile created: " + d + " (kind " + text_of(p, "mode") + ", instance i1)\n") << c.name;
    // Compared as bytes: the keys are in alphabetical order and no line feed follows the closing
    // brace.
    EXPECT_EQ(slurp(fs::path(d) / "profile.json"), c.json_or_err) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    // The mask removes the file type bits of st_mode. What is left must be access for the owner
    // alone, whatever the umask of the test run.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    // Each mode has its own store folder: "daten" for single, "spiegel" for mirror, and neither of
    // them for remote.
    EXPECT_EQ(fs::exists(fs::path(d) / "daten"), text_of(p, "mode") == "single") << c.name;
    EXPECT_EQ(fs::exists(fs::path(d) / "spiegel"), text_of(p, "mode") == "mirror") << c.name;
  }
  // A second init is refused and changes nothing.
  const std::string d0 = dir("p4");
  const std::string before = slurp(fs::path(d0) / "profile.json");
  // The arguments are valid in themselves and differ in mode, server and user, so the refusal can
  // only come from the profile that is already there, and any overwriting would show in the file.
  Ran again = run({"profile", "init", d0, "--mode", "remote", "--server", "h:1", "--user", "bob"}, quiet());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: INVALID: " + d0 + "/profile.json already contains a profile\n");
  EXPECT_EQ(slurp(fs::path(d0) / "profile.json"), before);
  // Without --instance: 12 lower-case hex digits, new each time; --ca is
  // stored as an absolute path.
  std::ofstream(tmp_ / "x.crt") << "pem";
  // The run starts in the temporary directory, because "x.crt" is given relative to the working
  // directory and has to be found from there.
  RunOptions in_tmp = quiet();
  in_tmp.cwd = tmp_.path().string();
  Ran a = run({"profile", "init", dir("ia"), "--mode", "remote", "--server", "h:1", "--user", "u", "--ca", "x.crt"},
              in_tmp);
  Ran b = run({"profile", "init", dir("ib"), "--mode", "remote", "--server", "h:1", "--user", "u"}, quiet());
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(b.status, 0);
  const Val pa = *Val::from_json(slurp(fs::path(dir("ia")) / "profile.json"));
  const Val pb = *Val::from_json(slurp(fs::path(dir("ib")) / "profile.json"));
  EXPECT_TRUE(fits(text_of(pa, "instance"), "%%%%%%%%%%%%")) << text_of(pa, "instance");
  EXPECT_NE(text_of(pa, "instance"), text_of(pb, "instance"));
  EXPECT_EQ(a.out, "Profile created: " + dir("ia") + " (kind remote, instance " + text_of(pa, "instance") + ")\n");
  // canonical() also resolves symbolic links, so the comparison is with the fully resolved path,
  // even where the temporary directory itself is reached through a link.
  EXPECT_EQ(text_of(pa, "ca"), fs::canonical(tmp_ / "x.crt").string());
}

// A server made and started through `headless server`, a remote profile
// made through `profile init`, and two client runs one after the other.
TEST_F(HeadlessProgram, ClientAgainstAServerOfTheHeadlessServerLoop) {
  // This loop lives through the whole test: it is the engine that holds the store and, after
  // server_start, also the server that both client runs talk to.
  Talk srv({"headless", "server", dir("srv")});
  // The empty entry between the two commas in "names" must not make the init fail.
  const Val init = srv.ask_val(R"({"op":"server_init","admin":"root","password":"root-password-1",)"
                               R"("server_name":"Lab","names":"localhost,,127.0.0.1","id":1})");
  ASSERT_EQ(*init.get("ok"), Val(true)) << init.to_json().value_or("");
  // Kept to follow one certificate through the test: server_start and the client's first refused
  // login must both report this fingerprint.
  const std::string fp = text_of(init, "fingerprint");
  ASSERT_EQ(*srv.ask_val(R"({"op":"settings_set","headless_enabled":true})").get("ok"), Val(true));
  ASSERT_EQ(*srv.ask_val(R"({"op":"user_update","name":"root","headless":true,"max_sessions":5})").get("ok"),
            Val(true));
  // The new account's id is kept apart from the echo.
  const Val added = srv.ask_val(R"({"op":"user_add","name":"bob","password":"bob-password-1","id":"add"})");
  EXPECT_EQ(text_of(added, "id"), "add");
  EXPECT_TRUE(added.get("result_id") != nullptr && added.get("result_id")->as_i64().has_value());
  // The same request is sent again after server_start and succeeds there, so it is the running
  // server that makes the difference.
  EXPECT_EQ(text_of(srv.ask_val(R"({"op":"sessions"})"), "key"), "BAD_REQUEST.needs_server");
  // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
  // address really in use comes back in "listen", and the profile has to be made with that one.
  const Val started = srv.ask_val(R"({"op":"server_start","listen":"127.0.0.1:0"})");
  ASSERT_EQ(*started.get("ok"), Val(true)) << started.to_json().value_or("");
  EXPECT_EQ(text_of(started, "fingerprint"), fp);
  const std::string at = text_of(started, "listen");
  EXPECT_EQ(*srv.ask_val(R"({"op":"sessions"})").get("ok"), Val(true));

  ASSERT_EQ(run({"profile", "init", dir("p"), "--mode", "remote", "--server", at, "--user", "root"}, quiet()).status,
            0);
  std::string lower_fp = fp;
  // The fingerprint is given back in lower case to show that the comparison of "trust" ignores
  // case. The cast to unsigned char is needed because tolower is undefined for negative values.
  for (char& c : lower_fp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  {
    Talk cl({"headless", "client", "--profile", dir("p")});
    // The password is right but the server is not known yet. The reply must carry what a user
    // needs to decide, the fingerprint and the address, and no certificate may be stored before
    // that decision.
    const Val untrusted = cl.ask_val(R"({"op":"login","password":"root-password-1"})");
    EXPECT_EQ(text_of(untrusted, "key"), "UNTRUSTED.confirm");
    EXPECT_EQ(text_of(*untrusted.get("params"), "fingerprint"), fp);
    EXPECT_EQ(text_of(*untrusted.get("params"), "server"), at);
    EXPECT_FALSE(fs::exists(fs::path(dir("p")) / "ca.crt"));
    const Val in = cl.ask_val(R"({"op":"login","password":"root-password-1","trust":")" + lower_fp + "\"}");
    EXPECT_EQ(*in.get("token_saved"), Val(true)) << in.to_json().value_or("");
    EXPECT_EQ(text_of(in, "server_name"), "Lab");
    EXPECT_EQ(*cl.ask_val(R"({"op":"profile"})").get("connected"), Val(true));
    // Ends the input without a logout, so the session closes while the saved token stays for the
    // next run.
    Ran end = cl.finish_now();
    EXPECT_EQ(end.status, 0) << end.err;
  }
  struct stat st{};
  ASSERT_EQ(::stat((fs::path(dir("p")) / "token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first client's session is gone once its run has ended. The count of 1 further down
  // therefore belongs to the second client alone.
  EXPECT_EQ(*srv.ask_val(R"({"op":"server_status"})").get("sessions"), Val(0));
  {
    // A later run logs in with the token when a request needs the server;
    // the engine's hosted write is what the client reads.
    ASSERT_EQ(*srv.ask_val(R"({"op":"realm_create","realm":9,"name":"nine"})").get("ok"), Val(true));
    ASSERT_EQ(*srv.ask_val(R"({"op":"put","realm":9,"u":1,"v":1,"lane":"NL","text":"from the engine"})").get("ok"),
              Val(true));
    Talk cl({"headless", "client", "--profile", dir("p")});
    // No login request comes before this one, so a right answer shows that the client logged in by
    // itself with the token file.
    const Val got = cl.ask_val(R"({"op":"get","realm":9,"u":1,"v":1,"lane":"NL","id":5})");
    EXPECT_EQ(text_of(got, "text"), "from the engine") << got.to_json().value_or("");
    EXPECT_EQ(*got.get("id"), Val(5));
    EXPECT_EQ(*srv.ask_val(R"({"op":"server_status"})").get("sessions"), Val(1));
    // Logging out differs from ending the run: the next request is refused as not logged in, and
    // the token file is gone, which is checked after the block.
    EXPECT_EQ(cl.ask(R"({"op":"logout"})"), R"({"ok":true})");
    EXPECT_EQ(text_of(cl.ask_val(R"({"op":"status"})"), "key"), "NOT_CONNECTED.not_logged_in");
  }
  EXPECT_FALSE(fs::exists(fs::path(dir("p")) / "token"));
  // Quit is sent while the server is still listening; the loop must answer it and then end with
  // status 0.
  EXPECT_EQ(srv.ask(R"({"op":"quit","id":"q"})"), R"({"id":"q","ok":true})");
  Ran end = srv.finish_now();
  EXPECT_EQ(end.status, 0) << end.err;
}

TEST_F(HeadlessProgram, StoreOperationsMeetTheLockOfAServerRun) {
  // This run ends before the server starts. If it were still open, it would hold the store itself.
  Ran made = run({"headless", "server", dir("srv")},
                 quiet(R"({"op":"server_init","admin":"root","password":"root-password-1","server_name":"Lab"})"
                       "\n"));
  ASSERT_EQ(made.status, 0) << made.err;
  Child server = start({"server", "run", dir("srv"), "--listen", "127.0.0.1:0"}, quiet());
  ASSERT_GT(server.pid, 0);
  ::close(server.in);
  // The first line says the server is running (the store is open).
  std::string first;
  // Reads single bytes so that the loop stops exactly at the line feed. The guard is the same 60
  // seconds as in Talk; on silence or the end of the output the loop stops with what it has, and
  // the check below prints it.
  for (char c = 0; c != '\n';) {
    pollfd p{server.out, POLLIN, 0};
    if (::poll(&p, 1, 60'000) <= 0 || ::read(server.out, &c, 1) != 1) break;
    first.push_back(c);
  }
  EXPECT_EQ(first.rfind("Orvalin server running on ", 0), 0u) << first;
  // Both requests in this run, and the one-shot command after it, have to happen while the server
  // is alive, since its lock is what they are to meet. The process is killed only afterwards.
  Ran held = run({"headless", "server", dir("srv")}, quiet("{\"op\":\"status\"}\n{\"op\":\"server_start\"}\n"));
  // The one-shot command on the folder meets the same lock.
  Ran local = run({"--local", dir("srv"), "status"}, quiet());
  ::kill(server.pid, SIGKILL);
  int ws = 0;
  ::waitpid(server.pid, &ws, 0);
  ::close(server.out);
  ::close(server.err);
  // The checks on the replies come after the server is killed and reaped, so a fatal one among
  // them cannot leave the process running. Status 0 here means that a locked store is a reply for
  // each request and not the end of the loop.
  EXPECT_EQ(held.status, 0);
  const size_t lf = held.out.find('\n');
  ASSERT_NE(lf, std::string::npos) << held.out;
  const Val r1 = *Val::from_json(held.out.substr(0, lf));
  const Val r2 = *Val::from_json(held.out.substr(lf + 1));
  EXPECT_EQ(*r1.get("ok"), Val(false));
  EXPECT_EQ(local.status, 1);
  // The expected message is put together from the loop's first reply, so the test fixes that both
  // ways into the store report the same code and text, and leaves the wording open.
  EXPECT_EQ(local.err, "Error: " + text_of(r1, "code") + ": " + text_of(r1, "error") + "\n") << held.out;
  EXPECT_EQ(text_of(r2, "key"), text_of(r1, "key")) << held.out;
}

// The "key" of an error reply and its parameter `param`, as "KEY param=value".
std::string refusal(const Val& reply, std::string_view param) {
  const Val* params = reply.get("params");
  std::string out = text_of(reply, "key");
  // A reply without that parameter gives the key alone, so a wrong kind of refusal is visible in
  // the comparison instead of crashing the test.
  if (params != nullptr && params->get(param) != nullptr) {
    const Val* v = params->get(param);
    // A text is added without quotes, anything else as JSON: a realm parameter of 77 under the key
    // NOT_FOUND.realm becomes "NOT_FOUND.realm realm=77".
    out += " " + std::string(param) + "=" + (v->is_str() ? *v->if_str() : v->to_json().value_or("?"));
  }
  return out;
}

// A stand-in pandoc: the first run (Markdown to the tree) prints an empty
// document, the second writes the tree it is given to the file after "-o".
constexpr std::string_view kHeadlessPandoc = R"(#!/bin/sh
if [ "$2" != "json" ]; then
  /bin/cat > /dev/null
  printf '{"pandoc-api-version":[1,23,1],"meta":{},"blocks":[]}'
  exit 0
fi
/bin/cat > "$5"
)";

// An export of a single profile runs on this computer, and so does its
// conversion: converted files, or the reason in convert_errors.
TEST_F(HeadlessProgram, ExportRunOfASingleProfileConvertsOrSaysWhyNot) {
  const fs::path pandoc = tmp_ / "pandoc";
  // The script finds its task by the position of its arguments: "json" as the second marks the
  // second run, and the fifth is the file to write. If the program passes its arguments in another
  // order, the script has to change with it.
  orvtest::write_file(pandoc, kHeadlessPandoc);
  // Without the execute permission the program could not start the script.
  fs::permissions(pandoc, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string format;
    bool pandoc_set;
    std::string ext;  // of the converted file; empty: not converted
    std::string error;
  };
  const std::vector<Case> cases = {
      {"docx", "docx", true, ".docx", ""},
      {"EPUB of any version ends in .epub", "epub3", true, ".epub", ""},
      {"epub2 with an extension", "epub2+smart", true, ".epub", ""},
      {"no pandoc set up", "docx", false, "", "NOT_AVAILABLE.pandoc_local"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The number is raised in the second name only, so both folders of a case share it: single0
    // with out0, then single1 with out1. Each case has a fresh store, so no pandoc setting is left
    // over from the one before.
    const std::string p = dir("single" + std::to_string(n)), out = dir("out" + std::to_string(n++));
    ASSERT_EQ(run({"profile", "init", p, "--mode", "single", "--user", "ada"}, quiet()).status, 0);
    fs::create_directory(out);
    Talk cl({"headless", "client", "--profile", p});
    ASSERT_EQ(*cl.ask_val(R"({"op":"realm_create","realm":5,"name":"notes"})").get("ok"), Val(true));
    ASSERT_EQ(*cl.ask_val(R"({"op":"put","realm":5,"u":1,"v":100000000,"lane":"NL","text":"# Plan\n\nbread"})")
                   .get("ok"),
              Val(true));
    // The object is left open here, because the "pandoc" field may follow; the closing brace is
    // added when the request is sent.
    std::string config = R"({"op":"export_config_set","export_dir":")" + out + "\"";
    if (c.pandoc_set) config += R"(,"pandoc":")" + pandoc.string() + "\"";
    ASSERT_EQ(*cl.ask_val(config + "}").get("ok"), Val(true)) << c.name;
    const Val r = cl.ask_val(R"({"op":"export_run","spec":{"realms":[5],"pandoc":{"format":")" + c.format +
                             R"("}},"id":3})");
    // The run counts as done even when the conversion is not possible. The Markdown file is there
    // in all the cases, and the missing pandoc shows up only in "convert_errors".
    ASSERT_EQ(*r.get("ok"), Val(true)) << c.name << r.to_json().value_or("");
    const Val* files = r.get("files");
    ASSERT_TRUE(files != nullptr && files->is_list() && files->if_list()->size() == 1) << c.name;
    const std::string md = text_of(files->if_list()->front(), "path");
    EXPECT_TRUE(fs::exists(md)) << c.name;
    // Both lists are part of each reply, empty where there is nothing to report, so the checks can
    // tell "nothing converted" from "conversion failed" by their sizes.
    const auto& converted = *r.get("converted")->if_list();
    const auto& errors = *r.get("convert_errors")->if_list();
    if (c.ext.empty()) {
      EXPECT_TRUE(converted.empty()) << c.name;
      ASSERT_EQ(errors.size(), 1u) << c.name;
      EXPECT_EQ(text_of(errors.front(), "key"), c.error) << c.name;
      continue;
    }
    EXPECT_TRUE(errors.empty()) << c.name << r.to_json().value_or("");
    // The converted file lies beside the Markdown file under the same name, with only the
    // extension changed. Both "epub3" and "epub2+smart" have to end in plain .epub.
    const std::string want = fs::path(md).replace_extension(c.ext).string();
    ASSERT_EQ(converted.size(), 1u) << c.name;
    EXPECT_EQ(*converted.front().if_str(), want) << c.name;
    // The stand-in wrote the cleaned tree there.
    EXPECT_NE(slurp(want).find("pandoc-api-version"), std::string::npos) << c.name;
  }
}

// The line's "id" is the correlation echo: the token and the attachment an
// operation acts on come from fields of their own, and a line that repeats
// a key is refused before anything runs.
TEST_F(HeadlessProgram, ObjectNumbersComeFromTheirOwnFieldsNotFromTheEcho) {
  // No server is started in this test; the loop works on the store of the folder directly.
  Talk srv({"headless", "server", dir("srv")});
  ASSERT_EQ(*srv.ask_val(R"({"op":"server_init","admin":"root","password":"root-password-1","server_name":"Lab"})")
                 .get("ok"),
            Val(true));
  ASSERT_EQ(*srv.ask_val(R"({"op":"realm_create","realm":5,"name":"notes"})").get("ok"), Val(true));
  ASSERT_EQ(*srv.ask_val(R"({"op":"put","realm":5,"u":1,"v":100000000,"lane":"NL","text":"x"})").get("ok"),
            Val(true));
  // Reads the number the store gave to a new object. It is in "result_id", since "id" belongs to
  // the caller. "none" stands for a missing one and is checked before the cases are built from
  // these numbers.
  auto number = [](const Val& reply) {
    const Val* id = reply.get("result_id");
    return id != nullptr && id->as_i64() ? std::to_string(*id->as_i64()) : std::string("none");
  };
  std::vector<std::string> atts;
  // Each pair is a content and the same content in base64. Both contents are five bytes long,
  // which is why "size" can be written out below.
  for (const auto& [content, b64] : {std::pair<std::string, std::string>{"hello", "aGVsbG8="}, {"world", "d29ybGQ="}}) {
    const std::string sha = sha256(content);
    // The bytes are uploaded first under their hash; attach_add then links that hash to a name at
    // the cell.
    ASSERT_EQ(*srv.ask_val(R"({"op":"attach_upload","sha256":")" + sha + R"(","size":5,"offset":0,"data":")" + b64 +
                           "\"}")
                   .get("ok"),
              Val(true));
    atts.push_back(number(srv.ask_val(R"({"op":"attach_add","realm":5,"u":1,"name":")" + content +
                                      R"(.txt","sha256":")" + sha + R"(","size":5})")));
  }
  std::vector<std::string> tokens;
  for (const char* name : {"first", "second"}) {
    tokens.push_back(number(srv.ask_val(R"({"op":"token_issue","user":"root","name":")" + std::string(name) + "\"}")));
  }
  ASSERT_NE(atts[0], "none");
  ASSERT_NE(tokens[0], "none");
  // These pieces end in a comma so that a case can put its id fields straight after them.
  const std::string where = R"("realm":5,"u":1,)";
  const std::string chunk = where + R"("offset":0,"len":100,)";
  struct Case {
    std::string line;
    std::string want;  // "ok", or the refusal with its parameter
    const char* param;
  };
  // The refused lines come first and must change nothing, because the last three need both
  // attachments and both tokens still there. Among those three, the second attachment must be
  // downloaded before the line that deletes it.
  const std::vector<Case> cases = {
      {R"({"op":"attach_download",)" + chunk + R"("id":)" + atts[0] + "}", "BAD_REQUEST.field_missing field=attachment_id",
       "field"},
      {R"({"op":"attach_delete",)" + where + R"("id":)" + atts[0] + "}", "BAD_REQUEST.field_missing field=attachment_id",
       "field"},
      {R"({"op":"attach_delete",)" + where + R"("attachment_id":"one"})", "BAD_REQUEST.field_not_number field=attachment_id",
       "field"},
      {R"({"op":"token_revoke","id":)" + tokens[0] + "}", "BAD_REQUEST.field_missing field=token_id", "field"},
      {R"({"op":"token_revoke","token_id":)" + tokens[0] + R"(,"token_id":)" + tokens[1] + "}",
       "BAD_REQUEST.json detail=duplicate key \"token_id\"", "detail"},
      {R"({"op":"attach_delete",)" + where + R"("attachment_id":)" + atts[0] + R"(,"x":{"a":1,"a":2}})",
       "BAD_REQUEST.json detail=duplicate key \"a\"", "detail"},
      // Escapes are compared as the reader reads them.
      {R"({"op":"token_revoke","token_id":)" + tokens[0] + R"(,"tok\u0065n_id":)" + tokens[1] + "}",
       "BAD_REQUEST.json detail=duplicate key \"token_id\"", "detail"},
      // The echo names the first of each; the own field the second.
      {R"({"op":"attach_download",)" + chunk + R"("id":)" + atts[0] + R"(,"attachment_id":)" + atts[1] + "}", "ok",
       nullptr},
      {R"({"op":"attach_delete",)" + where + R"("id":)" + atts[0] + R"(,"attachment_id":)" + atts[1] + "}", "ok", nullptr},
      {R"({"op":"token_revoke","id":)" + tokens[0] + R"(,"token_id":)" + tokens[1] + "}", "ok", nullptr},
  };
  for (const Case& c : cases) {
    const Val r = srv.ask_val(c.line);
    if (c.want == "ok") {
      EXPECT_EQ(*r.get("ok"), Val(true)) << c.line << r.to_json().value_or("");
      // Only the download returns data. The expected text is "world" in base64, the second
      // attachment, although the echo in the same line names the first.
      if (const Val* data = r.get("data")) {
        EXPECT_EQ(*data, Val("d29ybGQ=")) << c.line;
      }
    } else {
      EXPECT_EQ(refusal(r, c.param), c.want) << c.line;
    }
  }
  // Only the second attachment and the second token are gone.
  const Val listed = srv.ask_val(R"({"op":"attach_list","realm":5,"u":1})");
  std::vector<std::string> left;
  // If the delete had followed the echo, the first attachment would be missing here and the second
  // would be left.
  for (const Val& item : *listed.get("items")->if_list()) left.push_back(std::to_string(*item.get("id")->as_i64()));
  EXPECT_EQ(left, std::vector<std::string>{atts[0]}) << listed.to_json().value_or("");
  const Val tokens_now = srv.ask_val(R"({"op":"tokens"})");
  for (const Val& t : *tokens_now.get("tokens")->if_list()) {
    const std::string id = std::to_string(*t.get("id")->as_i64());
    // Checks every token listed, not just the two from this test: exactly the second must be
    // revoked.
    EXPECT_EQ(*t.get("revoked"), Val(id == tokens[1])) << id;
  }
  // The catalogue of both loops names the fields.
  ASSERT_EQ(run({"profile", "init", dir("p"), "--mode", "single", "--user", "ada"}, quiet()).status, 0);
  Talk cl({"headless", "client", "--profile", dir("p")});
  for (Talk* t : {&srv, &cl}) {
    // Begun anew for each loop, so a field that one of them leaves out cannot be covered by the
    // other.
    std::map<std::string, std::string> named;
    const Val catalog = t->ask_val(R"({"op":"catalog"})");
    for (const Val& row : *catalog.get("ops")->if_list()) {
      const std::string op = text_of(row, "op");
      if (op != "token_revoke" && op != "attach_delete" && op != "attach_download") continue;
      // Names are joined in the order the catalogue lists them, each followed by a space, so the
      // expected texts end in a space and a changed order fails too.
      for (const Val& f : *row.get("fields")->if_list()) named[op] += text_of(f, "name") + " ";
    }
    EXPECT_EQ(named, (std::map<std::string, std::string>{{"attach_delete", "realm u attachment_id "},
                                                         {"attach_download", "realm u attachment_id offset len "},
                                                         {"token_revoke", "token_id "}}));
  }
}

// A mirror keeps no change for a realm that exists nowhere (the server does
// not list it and it was not created offline): it could never be sent. A
// change left from before can be dropped; reads of a realm the mirror does
// not follow are refused alike.
TEST_F(HeadlessProgram, AMirrorRefusesChangesForARealmThatExistsNowhere) {
  Talk srv({"headless", "server", dir("srv")});
  ASSERT_EQ(*srv.ask_val(R"({"op":"server_init","admin":"root","password":"root-password-1","server_name":"Lab",)"
                         R"("names":"localhost,127.0.0.1"})")
                 .get("ok"),
            Val(true));
  ASSERT_EQ(*srv.ask_val(R"({"op":"settings_set","headless_enabled":true})").get("ok"), Val(true));
  ASSERT_EQ(*srv.ask_val(R"({"op":"user_update","name":"root","headless":true,"max_sessions":5})").get("ok"),
            Val(true));
  // The three realm numbers of the cases come from here: 5 exists and is followed, 6 exists but is
  // not followed, and 77 exists nowhere.
  for (const char* r : {R"({"op":"realm_create","realm":5,"name":"five"})", R"({"op":"realm_create","realm":6,"name":"six"})"})
    ASSERT_EQ(*srv.ask_val(r).get("ok"), Val(true));
  const Val started = srv.ask_val(R"({"op":"server_start","listen":"127.0.0.1:0"})");
  ASSERT_EQ(*started.get("ok"), Val(true)) << started.to_json().value_or("");
  const std::string p = dir("mirror");
  ASSERT_EQ(run({"profile", "init", p, "--mode", "mirror", "--server", text_of(started, "listen"), "--user", "root"},
                quiet())
                .status,
            0);
  const std::string cell = R"("u":1,"v":100000000,"lane":"NL")";
  {
    Talk cl({"headless", "client", "--profile", p});
    ASSERT_EQ(*cl.ask_val(R"({"op":"login","password":"root-password-1","trust":"first"})").get("ok"), Val(true));
    // Only realm 5 is followed. Realm 6 is left out on purpose, so that it gives NOT_SUBSCRIBED
    // where 77 gives NOT_FOUND.
    ASSERT_EQ(*cl.ask_val(R"({"op":"subscribe","realm":5})").get("ok"), Val(true));
    const Val synced = cl.ask_val(R"({"op":"sync"})");
    ASSERT_EQ(*synced.get("ok"), Val(true)) << synced.to_json().value_or("");
    struct Case {
      std::string line;
      std::string want;  // "ok", or the refusal with its realm
    };
    const std::vector<Case> cases = {
        {R"({"op":"save","realm":77,)" + cell + R"(,"text":"lost"})", "NOT_FOUND.realm realm=77"},
        {R"({"op":"append","realm":77,)" + cell + R"(,"text":"lost"})", "NOT_FOUND.realm realm=77"},
        {R"({"op":"save","realm":6,)" + cell + R"(,"text":"unfollowed"})", "NOT_SUBSCRIBED.realm realm=6"},
        {R"({"op":"list","realm":6,"u":1,"lane":"NL"})", "NOT_SUBSCRIBED.realm realm=6"},
        {R"({"op":"get","realm":6,)" + cell + "}", "NOT_SUBSCRIBED.realm realm=6"},
        {R"({"op":"save","realm":5,)" + cell + R"(,"text":"kept"})", "ok"},
        // A system realm exists on every server.
        {R"({"op":"save","realm":44450,)" + cell + R"(,"text":"system"})", "ok"},
    };
    for (const Case& c : cases) {
      const Val r = cl.ask_val(c.line);
      // A refusal has a "key", a successful save a "state" instead. "state local" means that the
      // change is kept in the mirror and has not been sent yet.
      const std::string got = r.get("key") != nullptr ? refusal(r, "realm") : "state " + text_of(r, "state");
      EXPECT_EQ(got, c.want == "ok" ? "state local" : c.want) << c.line;
    }
    std::vector<uint64_t> pending;
    const Val changes = cl.ask_val(R"({"op":"changes"})");
    for (const Val& ch : *changes.get("changes")->if_list())
      pending.push_back(static_cast<uint64_t>(*ch.get("realm")->as_i64()));
    // The refused saves must leave nothing behind, so only the two accepted ones are pending, in
    // the order of their realms.
    EXPECT_EQ(pending, (std::vector<uint64_t>{5, 44450}));
    // Dropped so that the later sync has exactly one change to send, the one for realm 5, and the
    // count of 1 there is unambiguous.
    ASSERT_EQ(*cl.ask_val(R"({"op":"discard","realm":44450,)" + cell + "}").get("discarded"), Val(true));
  }
  // A change for realm 77 saved by an earlier program: the server refuses it
  // at every sync, and discard drops it.
  {
    // The block before has ended its client, so the drafts database can be opened here. It is
    // closed again before the next client starts.
    auto d = drafts::Drafts::open(p);
    ASSERT_TRUE(d) << d.error().to_string();
    auto addr = model::Addr::new_(77, 1, 100000000, model::Lane::NL);
    ASSERT_TRUE(addr);
    // Writing through the library goes past the check that the "save" operation makes for a realm
    // that exists nowhere, which the loop refused above for the same realm 77.
    ASSERT_TRUE(drafts::save_local(*d, *addr, "stale", std::nullopt));
    ASSERT_TRUE(std::move(*d).close());
  }
  Talk cl({"headless", "client", "--profile", p});
  const Val synced = cl.ask_val(R"({"op":"sync"})");
  // One change that the server refuses does not make the sync fail: the reply is still ok, the
  // change for realm 5 is counted in "sent", and the one for 77 is listed in "failed".
  ASSERT_EQ(*synced.get("ok"), Val(true)) << synced.to_json().value_or("");
  EXPECT_EQ(*synced.get("sent"), Val(1));
  ASSERT_EQ(synced.get("failed")->if_list()->size(), 1u) << synced.to_json().value_or("");
  EXPECT_EQ(text_of(*synced.get("failed")->if_list()->front().get("error"), "key"), "NOT_FOUND.realm");
  // Discard finds the change by its full address, so `cell` must match the one saved through the
  // library: u 1, v 100000000, lane NL.
  EXPECT_EQ(*cl.ask_val(R"({"op":"discard","realm":77,)" + cell + "}").get("discarded"), Val(true));
  EXPECT_TRUE(cl.ask_val(R"({"op":"changes"})").get("changes")->if_list()->empty());
  // The change that was sent must still be readable from the mirror after the sync and the discard
  // of its neighbour.
  EXPECT_EQ(text_of(cl.ask_val(R"({"op":"get","realm":5,)" + cell + "}"), "text"), "kept");
}

// A power cut tore the commit of a save in the drafts database, or a commit
// of the mirror: the client starts all the same, keeps the last complete
// commit of each and says so on standard error; the saves it answered
// before are there. A single-user store names its repair instead.
TEST_F(HeadlessProgram, TheClientStartsAfterACommitCutShort) {
  const fs::path p = dir("m");
  ASSERT_EQ(run({"profile", "init", p.string(), "--server", "127.0.0.1:9", "--user", "ada", "--instance", "i1"},
                quiet())
                .status,
            0);
  {
    auto d = drafts::Drafts::open(p);
    ASSERT_TRUE(d) << d.error();
    // Realm 900 is created offline in the drafts, since a mirror would refuse a save for a realm
    // that exists nowhere and no server is part of this test.
    ASSERT_TRUE(d->create_local_realm(900, "offen", {}));
    ASSERT_TRUE(std::move(*d).close());
  }
  // Each save is a program run of its own, so its commit is finished and the file is closed when
  // the test reads or cuts it.
  auto save = [&](uint64_t v, const std::string& text) {
    return run({"headless", "client", "--profile", p.string()},
               quiet(R"({"op":"save","realm":900,"u":1,"v":)" + std::to_string(v) + R"(,"lane":"NL","text":")" +
                     text + "\"}\n"));
  };
  // Counts reply lines from 0. Three outcomes stay apart: the text, "<not text>" for a reply
  // without one, and "<no reply: ...>" with the whole output when that line is not JSON.
  auto text_at = [](const Ran& r, size_t line) {
    std::istringstream in(r.out);
    std::string l;
    for (size_t i = 0; i <= line; ++i) std::getline(in, l);
    auto v = Val::from_json(l);
    return v ? text_of(*v, "text") : "<no reply: " + r.out + ">";
  };
  const std::string gets = "{\"op\":\"get\",\"realm\":900,\"u\":1,\"v\":100000000,\"lane\":\"NL\"}\n"
                           "{\"op\":\"get\",\"realm\":900,\"u\":1,\"v\":200000000,\"lane\":\"NL\"}\n";
  ASSERT_EQ(save(100000000, "answered").status, 0);
  const fs::path lokal = p / std::string(drafts::kFileName);
  // The file as it stood after the first save. It marks the boundary for the cut: what is in it
  // must survive, and only the commit that follows is torn.
  const std::string before = orvtest::read_file(lokal);
  ASSERT_EQ(save(200000000, "cut short").status, 0);
  orvdb::torntest::tear_commit_after(lokal, before);
  // Has to be measured before the client runs, because the client discards these bytes. If the
  // file was 40000 bytes before and is 43000 after the cut, the warning must say 3000.
  const size_t unfinished = fs::file_size(lokal) - before.size();

  Ran first = run({"headless", "client", "--profile", p.string()}, quiet(gets));
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "Warning: " + lokal.string() +
                           ": the last commit was cut short before it was done; kept the last complete commit (" +
                           std::to_string(unfinished) + " bytes of the unfinished commit discarded)\n");
  EXPECT_EQ(text_at(first, 0), "answered");
  // The loop did answer the second request, but without a text: the save whose commit was torn is
  // gone as a whole and not half there.
  EXPECT_EQ(text_at(first, 1), "<not text>") << first.out;
  // The warning must come once. A second one would mean that the first run left the unfinished
  // bytes in the file.
  Ran second = run({"headless", "client", "--profile", p.string()}, quiet(gets));
  EXPECT_EQ(second.err, "") << "kept once, the database is whole again";
  EXPECT_EQ(text_at(second, 0), "answered");

  // The mirror: a commit cut short there is kept back just so.
  const fs::path spiegel = p / "spiegel";
  const std::string mirror_before = orvtest::read_file(store::Store::db_path(spiegel));
  {
    auto s = store::Store::open(spiegel);
    ASSERT_TRUE(s) << s.error();
    // What is written does not matter; it is only there to give the mirror a commit that can be
    // torn.
    ASSERT_TRUE(s->commit_or_rollback(s->put_meta(store::meta::kExportDir, "export_dir", "elsewhere")));
    ASSERT_TRUE(std::move(*s).close());
  }
  orvdb::torntest::tear_commit_after(store::Store::db_path(spiegel), mirror_before);
  Ran mirror = run({"headless", "client", "--profile", p.string()}, quiet(gets));
  EXPECT_EQ(mirror.status, 0) << mirror.err;
  // Compared up to the opening bracket, because the number of discarded bytes is not worked out
  // for the mirror. The drafts are whole again by now, so the warning must name the mirror's file.
  EXPECT_TRUE(mirror.err.starts_with("Warning: " + store::Store::db_path(spiegel).string() +
                                     ": the last commit was cut short before it was done; kept the last complete "
                                     "commit ("))
      << mirror.err;
  EXPECT_EQ(text_at(mirror, 0), "answered");

  // A single-user profile's store is the user's own: the client names its
  // repair and does not start.
  const fs::path single = dir("s");
  ASSERT_EQ(run({"profile", "init", single.string(), "--mode", "single", "--user", "ada"}, quiet()).status, 0);
  const fs::path daten = single / "daten";
  const std::string daten_before = orvtest::read_file(store::Store::db_path(daten));
  // The one-shot command makes the commit to be torn, in a finished run, after the bytes before it
  // were read.
  ASSERT_EQ(run({"--local", daten.string(), "realm-create", "5", "notes"}, quiet()).status, 0);
  orvdb::torntest::tear_commit_after(store::Store::db_path(daten), daten_before);
  Ran refused = run({"headless", "client", "--profile", single.string()}, quiet("{\"op\":\"status\"}\n"));
  EXPECT_EQ(refused.status, 1);
  // Here the message names the folder, not the database file, since the folder is what the repair
  // command takes. Nothing may be dropped without the user running it.
  EXPECT_EQ(refused.err, "Error: DB_ERROR: " + daten.string() +
                             ": the last commit was cut short (a power cut or crash while writing), so the store "
                             "cannot be written. To keep the last complete commit and make it writable again, run: "
                             "orvalin_headless local repair " + daten.string() + "\n");
}

// `profile init` killed at random moments: a profile whose file is there
// is whole, and any other is completed by a second init.
TEST_F(HeadlessProgram, KilledProfileInitLeavesAWholeProfileOrOneInitedAgain) {
  // No --mode is given, so these are mirror profiles, and the check of the store's role below
  // relies on that.
  const std::vector<std::string> words = {"--server", "127.0.0.1:9", "--user", "ada", "--instance", "i1"};
  auto args_for = [&](const std::string& d) {
    std::vector<std::string> a = {"profile", "init", d};
    a.insert(a.end(), words.begin(), words.end());
    return a;
  };
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run(args_for(dir("ref")), quiet()).status, 0);
  // One undisturbed init is timed first, so that the moments for the kill fit the speed of the
  // machine.
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  std::mt19937_64 rng(18);
  // From a quarter of that time up to all of it: with 2 seconds measured, a kill falls between 0.5
  // and 2 seconds. The fixed seed repeats the same draws, but the moments still scale with the
  // time measured.
  std::uniform_int_distribution<int64_t> moment(whole.count() / 4, whole.count());
  constexpr int kRuns = 20;
  int killed = 0, stuck = 0;
  for (int i = 0; i < kRuns; ++i) {
    const std::string d = dir("k" + std::to_string(i));
    const std::string label = "run " + std::to_string(i);
    // A run may finish before its moment comes; it is not counted but goes through the same
    // checks.
    if (run_killed_after(args_for(d), quiet(), std::chrono::microseconds(moment(rng)))) ++killed;
    // Checked and completed in this process: a program start costs seconds here.
    if (!fs::exists(fs::path(d) / "profile.json")) {
      // The same values as in `words`, so that the completed profile matches the one the killed
      // run was making.
      headless::Profile p;
      p.server = "127.0.0.1:9";
      p.user = "ada";
      p.instance = "i1";
      auto again = headless::profile_init(d, p);
      if (!again) ++stuck;
      // The message after an expectation is evaluated only when it fails, so again.error() is not
      // touched after a success.
      EXPECT_TRUE(again) << label << ": " << again.error();
    }
    // Checked on both paths: a profile.json left by the killed run promises a complete mirror
    // store just as a second init does.
    auto mirror = store::Store::open(fs::path(d) / "spiegel");
    EXPECT_TRUE(mirror && mirror->role() == store::StoreRole::mirror) << label;
    if (mirror) {
      EXPECT_TRUE(std::move(*mirror).close());
    }
    EXPECT_TRUE(headless::Profile::load(d)) << label;
    // Stops at the first broken run, since each further one takes a program start and the label
    // already names the run.
    if (HasFailure()) break;
  }
  ::testing::Test::RecordProperty("killed", killed);
  ::testing::Test::RecordProperty("stuck", stuck);
  // At least 10 of the 20 runs must really have been killed. With fewer, the checks above would
  // mostly have looked at inits that ended normally and would say little about an interrupted one.
  EXPECT_GE(killed, kRuns / 2);
}

}  // namespace
}  // namespace orvalin::cli
