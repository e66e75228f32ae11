#include "core/export/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/export/stand_in_testutil.h"
#include "testing/testing.h"

namespace orvalin::export_ {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::split_nul;
using testutil::write_file;

// A process counts as gone once it is no longer listed or only a zombie
// waiting for whoever adopted it.
bool gone(const std::string& pid) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    std::ifstream f("/proc/" + pid + "/stat");
    std::string stat;
    if (!f || !std::getline(f, stat)) return true;
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

TEST(RunTimeout, StandInRecordsExactArgumentsEnvironmentAndFolder) {
  orvtest::TempDir dir;
  const fs::path rec = dir / "rec";
  write_file(rec,
             "#!/bin/sh\n"
             "for a in \"$0\" \"$@\"; do printf '%s\\0' \"$a\"; done > args\n"
             "printf '%s\\0' \"${ODD-unset}\" \"${ORV_RUN_SECRET-unset}\" \"$(pwd)\" > env\n"
             "printf done\n",
             true);
  orvtest::EnvVar secret("ORV_RUN_SECRET", "parent only");
  Command c;
  c.program = rec.string();
  c.args = {"plain", "", "two words", "semi;colon", "$(touch pwned)", "`touch pwned2`", "'q\"", "line\nbreak",
            "*", "--flag=\xC3\xA9", "> redirected"};
  c.cwd = dir.path();
  c.env = {{"ODD", "a b;$(x)"}};
  auto r = run_timeout(c, std::nullopt, 10s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->status, "exit status: 0");
  EXPECT_EQ(r->stdout, "done");
  EXPECT_EQ(r->stderr, "");

  std::vector<std::string> want = {rec.string()};
  want.insert(want.end(), c.args.begin(), c.args.end());
  EXPECT_EQ(split_nul(orvtest::read_file(dir / "args")), want);
  EXPECT_EQ(split_nul(orvtest::read_file(dir / "env")),
            (std::vector<std::string>{"a b;$(x)", "unset", fs::canonical(dir.path()).string()}));
  // Nothing was read by a shell.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists(dir / "pwned2"));
  EXPECT_FALSE(fs::exists(dir / "redirected"));
}

TEST(RunTimeout, OrdinaryRuns) {
  const std::string mib(1 << 20, 'x');
  struct Case {
    const char* name;
    Command cmd;
    std::optional<std::string> input;
    std::string status;
    bool success;
    std::string out, err;
  };
  Command discarded = sh("printf out; printf err >&2");
  discarded.out = Command::Io::Discard;
  Command no_in = sh("cat; printf end");
  no_in.in = Command::Io::Discard;
  Command bare = sh("printf found");
  bare.program = "sh";  // looked up on the search path
  const Case cases[] = {
      {"exit code", sh("exit 3"), std::nullopt, "exit status: 3", false, "", ""},
      {"both streams", sh("printf out; printf err >&2"), std::nullopt, "exit status: 0", true, "out", "err"},
      {"input echoed", sh("cat"), "hello\n", "exit status: 0", true, "hello\n", ""},
      {"piped input without text", sh("cat; printf end"), std::nullopt, "exit status: 0", true, "end", ""},
      {"input never read", sh("exit 0"), mib, "exit status: 0", true, "", ""},
      {"stdout discarded", discarded, std::nullopt, "exit status: 0", true, "", "err"},
      {"stdin from nothing", no_in, "ignored", "exit status: 0", true, "end", ""},
      {"invalid UTF-8", sh("printf 'a\\377b'"), std::nullopt, "exit status: 0", true, "a\xEF\xBF\xBD" "b", ""},
      {"killed by a signal", sh("kill -9 $$"), std::nullopt, "signal: 9 (SIGKILL)", false, "", ""},
      {"bare name", bare, std::nullopt, "exit status: 0", true, "found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_timeout(c.cmd, c.input, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->success, c.success);
    EXPECT_EQ(r->stdout, c.out);
    EXPECT_EQ(r->stderr, c.err);
  }
}

TEST(RunTimeout, StartFailures) {
  orvtest::TempDir dir;
  write_file(dir / "not-exec", "#!/bin/sh\n");
  struct Case {
    const char* name;
    Command cmd;
    std::string detail;
  };
  Command missing;
  missing.program = (dir / "missing").string();
  Command bare;
  bare.program = "orv-no-such-program-anywhere";
  Command plain;
  plain.program = (dir / "not-exec").string();
  Command bad_cwd = sh("true");
  bad_cwd.cwd = dir / "nowhere";
  const Case cases[] = {
      {"absolute path missing", missing, missing.program + ": No such file or directory"},
      {"bare name not found", bare, "orv-no-such-program-anywhere: No such file or directory"},
      {"not executable", plain, plain.program + ": Permission denied"},
      {"missing working folder", bad_cwd, "working folder " + (dir / "nowhere").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_timeout(c.cmd, "input", 10s);
    ASSERT_FALSE(r);
    const auto* s = std::get_if<RunErr::Start>(&r.error().v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->detail, c.detail);
  }
}

TEST(RunTimeout, OutputBeforeInputDoesNotBlock) {
  // 3 MB out and 1 MB err before the 2 MB input is read: far beyond any pipe buffer.
  const std::string input(2'000'000, 'b');
  auto r = run_timeout(sh("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' a; cat"),
                       input, 60s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->stdout, std::string(3'000'000, 'a') + input);
  EXPECT_EQ(r->stderr, std::string(1'000'000, 'e'));
}

TEST(RunTimeout, HangDiesWithItsGrandchildren) {
  orvtest::TempDir dir;
  Command c = sh("sleep 300 & echo $! > pid; printf started; wait");
  c.cwd = dir.path();
  auto r = run_timeout(c, std::nullopt, 1500ms);
  ASSERT_FALSE(r);
  const auto* t = std::get_if<RunErr::Timeout>(&r.error().v);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->secs, 2u);  // the limit, rounded up to whole seconds
  const std::string pid = trim(orvtest::read_file(dir / "pid"));
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone(pid)) << "sleep " << pid << " survived the time-out";

  auto whole = run_timeout(sh("sleep 300"), std::nullopt, 1s);
  ASSERT_FALSE(whole);
  EXPECT_EQ(std::get<RunErr::Timeout>(whole.error().v).secs, 1u);
}

TEST(RunTimeout, NormalEndKillsWhatWasLeftBehind) {
  // The left-behind sleep holds the output pipe: without the group kill the
  // readers would wait for it.
  auto r = run_timeout(sh("sleep 300 & echo $!"), std::nullopt, 60s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  const std::string pid = trim(r->stdout);
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(gone(pid)) << "sleep " << pid << " survived the run";
}

TEST(SearchDirs, OrderDuplicatesAndRelativeEntries) {
  const std::vector<std::string> fixed = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin",  "/opt/local/bin",
                                          "/Library/TeX/texbin", "/usr/texbin",  "/snap/bin"};
  auto home = [](const std::string& h) {
    std::vector<std::string> v;
    for (const char* s : {".local/bin", ".cabal/bin", ".cargo/bin", "bin", "AppData/Local/Pandoc",
                          "AppData/Local/Programs/Typst"})
      v.push_back(h + "/" + s);
    return v;
  };
  auto cat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto without = [](std::vector<std::string> v, const std::string& x) {
    std::erase(v, x);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"PATH first, its /usr/local/bin kept at its place, relative entries dropped",
       {{"PATH", "/a:/usr/local/bin:rel/bin::.:/a"}, {"HOME", "/h"}},
       cat({{"/a", "/usr/local/bin"}, without(fixed, "/usr/local/bin"), home("/h")})},
      {"USERPROFILE when HOME is unset", {{"USERPROFILE", "/u"}}, cat({fixed, home("/u")})},
      {"HOME wins over USERPROFILE", {{"HOME", "/h"}, {"USERPROFILE", "/u"}}, cat({fixed, home("/h")})},
      {"no home at all", {}, fixed},
      {"relative home dropped", {{"HOME", "h"}}, fixed},
      {"program folders",
       {{"LOCALAPPDATA", "/l"}, {"ProgramFiles", "/p"}},
       cat({fixed, {"/p/Pandoc", "/p/MiKTeX/miktex/bin/x64", "/l/Pandoc", "/l/MiKTeX/miktex/bin/x64"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    auto got = search_dirs([&env](std::string_view k) -> std::optional<std::string> {
      for (const auto& kv : env)
        if (kv.first == k) return kv.second;
      return std::nullopt;
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(FindProgram, FirstRegularFileAndPdfPrograms) {
  orvtest::TempDir a, b;
  write_file(a / "typst", "");
  write_file(b / "typst", "");
  write_file(b / "xelatex", "", true);
  fs::create_directory(a / "pdflatex");                   // a folder is no program
  fs::create_symlink(a / "nowhere", a / "lualatex");      // nor a dangling link
  write_file(b / "real", "");
  fs::create_symlink(b / "real", a / "tectonic-link");  // a link to a file is
  const std::vector<std::string> dirs = {a.path().string(), b.path().string()};

  EXPECT_EQ(find_program("typst", dirs), (a / "typst").string());
  EXPECT_EQ(find_program("tectonic-link", dirs), (a / "tectonic-link").string());
  EXPECT_EQ(find_program("pdflatex", dirs), std::nullopt);
  EXPECT_EQ(find_program("lualatex", dirs), std::nullopt);
  EXPECT_EQ(find_program("", dirs), std::nullopt);
  EXPECT_EQ(find_program((b / "real").string(), dirs), (b / "real").string());
  EXPECT_EQ(find_program((b / "nothing").string(), dirs), std::nullopt);

  const std::vector<std::pair<std::string, std::string>> want = {{"typst", (a / "typst").string()},
                                                                 {"xelatex", (b / "xelatex").string()}};
  EXPECT_EQ(find_pdf_engines(dirs), want);
}

}  // namespace
}  // namespace orvalin::export_
