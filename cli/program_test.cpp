// Runs the built orvalin_headless as a user would: arguments, standard input,
// environment; checks standard output, standard error and the exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/args.h"
#include "cli/program_testutil.h"
#include "cli/setup.h"
#include "cli/usage.h"
#include "core/backup/runs.h"
#include "core/backup/settings.h"
#include "core/store/store.h"
#include "engine/storage/torn_testutil.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::cli {
namespace {

using namespace progtest;
namespace fs = std::filesystem;

TEST(Program, UsageTextForNoWordAndForHelpAnywhere) {
  // Pinned independently of the source: 52 lines, 3,721 bytes.
  ASSERT_EQ(USAGE.size(), 3721u);
  EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 52);
  // The size and line count alone would miss a swapped character; the hash ties the text down byte
  // for byte. A wanted change of the usage text therefore has to update the size, the line count
  // and this hash together.
  EXPECT_EQ(sha256(USAGE), "4e5341d2af18c5b5da014927d7c807ddf3cffc7d0686fcd82ab5c42563853038");
  EXPECT_TRUE(USAGE.starts_with("Orvalin – mathematically addressed collaboration on Orvdb\n\nSetup:\n"));

  orvtest::TempDir dir;
  // The path is only named, not created, so that the check at the end can tell whether one of the
  // init lines below went to work in spite of its help option.
  const std::string d = (dir / "db").string();
  // Help is tried before, between and after other words, in both spellings. Two lines carry
  // everything `local init` needs, acceptance included, so they would create a database if the
  // command ran first. The option --accept-eula without a word counts as no command at all and
  // prints the usage too.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {},
           {"--help"},
           {"--accept-eula"},
           {"server", "init", d, "--help"},
           {"local", "init", d, "--accept-eula", "--help"},
           {"--local", d, "status", "--help"},
           {"-h"},
           {"local", "init", d, "--accept-eula", "-h"},
       }) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, USAGE);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(d)) << "--help must win over the command";
}

TEST(Program, ArgumentAndWordErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row stops at the first thing that is wrong. `server frobnicate` complains about the
  // directory, and only with a directory given about the unknown subcommand. `status --server h`
  // asks for the CA file first, and for the user once that is there. Setup words are matched with
  // their case, so SERVER falls through to the working commands.
  const std::vector<Case> cases = {
      // The parse fails before --help is looked at.
      {{"--help", "status", "--limit"}, "INVALID: --limit needs a value"},
      {{"local"}, "INVALID: subcommand missing (see orvalin_headless --help)"},
      {{"mirror", "create", "x"}, "INVALID: Expected: init DIR"},
      {{"local", "init"}, "INVALID: directory missing (see orvalin_headless --help)"},
      {{"server"}, "INVALID: subcommand (init, run, user-add, rename, fingerprint) missing (see orvalin_headless --help)"},
      {{"server", "frobnicate"}, "INVALID: directory missing (see orvalin_headless --help)"},
      {{"server", "frobnicate", "d"}, "INVALID: Unknown subcommand 'server frobnicate'"},
      {{"bench", "run"}, "INVALID: Expected: bench snapshot --dir DIR"},
      {{"ladestation", "test"}, "INVALID: file missing (see orvalin_headless --help)"},
      {{"profile", "make"}, "INVALID: Expected: profile init DIR …"},
      {{"profile", "init"}, "INVALID: profile directory missing (see orvalin_headless --help)"},
      // Not a setup word: a working command, which needs a target first.
      {{"SERVER", "init", "d"}, "INVALID: Target missing: --local DIR or --server HOST:PORT (see orvalin_headless --help)"},
      {{"frobnicate"}, "INVALID: Target missing: --local DIR or --server HOST:PORT (see orvalin_headless --help)"},
      {{"status", "--server", "h"}, "INVALID: --ca CA.crt missing (CA file of the server)"},
      {{"status", "--server", "h", "--ca", "c"}, "INVALID: --user NAME missing"},
      // Bytes that are not UTF-8 never reach a command (nor the store).
      {{"--local", "d", "put", "1", "1", "1", "NL", "a\xff"}, "INVALID: Argument 8 is not valid UTF-8 text"},
  };
  // The three variables are taken out of the environment. A value set in the shell that starts the
  // tests could otherwise fill in the server, the CA file or the user whose absence the rows above
  // expect to be reported.
  RunOptions o;
  o.env = {{"ORVALIN_SERVER", std::nullopt}, {"ORVALIN_CA", std::nullopt}, {"ORVALIN_USER", std::nullopt}};
  for (const Case& c : cases) {
    Ran r = run(c.args, o);
    EXPECT_EQ(r.status, 1) << c.err;
    // The whole of standard error is compared, so an extra warning or a second line fails the row
    // as well as a wrong message.
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(Program, EulaAndLicenses) {
  Ran e = run({"eula"});
  EXPECT_EQ(e.status, 0);
  // The command puts a heading with the version and an empty line before the text. The version 1.0
  // is written out here and again in the refusal that `local init` gives without acceptance, so a
  // new version has to change both expectations.
  EXPECT_EQ(e.out, "Orvalin EULA, version 1.0\n\n" + std::string(EULA_TEXT()));
  EXPECT_TRUE(e.out.ends_with("\n"));
  EXPECT_NE(e.out.find("Endbenutzer"), std::string::npos);

  Ran l = run({"licenses"});
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.out, NOTICES_TEXT());
  // One name per library whose notice has to be in the text. The loop reports the missing name,
  // and goes on to the next one.
  for (const char* lib : {"zlib", "OpenSSL", "libargon2", "GMP", "toml++"})
    EXPECT_NE(l.out.find(lib), std::string::npos) << lib;
}

TEST(Program, ClosedOutputPipeEndsQuietlyWithStatusOne) {
  // As `orvalin_headless eula | head -1`: the reader chose to stop; neither
  // a signal nor an error line.
  RunOptions o;
  o.close_stdout = true;
  Ran r = run({"eula"}, o);
  // Status 1 still tells a script that the output was incomplete. What sets this case apart from
  // the other failures is the empty standard error, where they print an "Error:" line.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST(Program, SetupCommandsRefuseExtraWordsAndUnknownOptions) {
  orvtest::TempDir dir;
  const std::string d = (dir / "db").string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A stray option is named before a stray word, as in `licenses --all x`. The misspelt
  // --acept-eula is reported as unknown, before the missing acceptance is. An option that `local
  // init` takes is still unknown to `mirror init`, and a tab in a word is shown as \t so that the
  // message stays on one line.
  const std::vector<Case> cases = {
      {{"eula", "now"}, "Unexpected word 'now' for 'eula'"},
      {{"licenses", "--all", "x"}, "Unknown option '--all' for 'licenses'"},
      {{"local", "init", d, "more", "--accept-eula"}, "Unexpected word 'more' for 'local init'"},
      {{"local", "init", d, "--accept-eula", "--durable"}, "Unknown option '--durable' for 'local init'"},
      {{"local", "init", d, "--acept-eula", "x"}, "Unknown option '--acept-eula' for 'local init'"},
      {{"mirror", "init", d, "--accept-eula"}, "Unknown option '--accept-eula' for 'mirror init'"},
      {{"mirror", "init", d, "a\tb"}, "Unexpected word 'a\\tb' for 'mirror init'"},
  };
  for (const Case& c : cases) {
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "Error: INVALID: " + c.err + " (see orvalin_headless --help)\n");
    EXPECT_EQ(r.out, "");
  }
  // The rows that name this path are refused while their words are checked, before the folder is
  // made. One of them even carries a valid --accept-eula.
  EXPECT_FALSE(fs::exists(d)) << "a refused line creates nothing";
}

// The README's first session, run word for word as a new user would type it
// (in a fresh home, from a folder where the program lies at the path the
// README names): every command has to succeed.
TEST(Program, ReadmeFirstSessionRunsAsWritten) {
  // The session is cut out of the README at run time: the section heading is found first, then the
  // first sh block after it. Renaming the heading, or putting another sh block in front of the
  // session, changes what this test runs.
  const std::string readme = orvtest::read_file(fs::path(source_dir()) / "README.md");
  const size_t section = readme.find("\n## A first session\n");
  ASSERT_NE(section, std::string::npos);
  const size_t open = readme.find("\n```sh\n", section);
  ASSERT_NE(open, std::string::npos);
  // The opening fence with its two line feeds is 7 characters long, so the body starts at the
  // first command.
  const size_t body = open + 7;
  const size_t close = readme.find("\n```\n", body);
  ASSERT_NE(close, std::string::npos);
  // The closing fence is found by the line feed before it. Adding 1 to the length keeps that line
  // feed in the script, so the last command ends like the others.
  const std::string session = readme.substr(body, close + 1 - body);

  orvtest::TempDir dir;
  const fs::path home = dir / "home", repo = dir / "repo";
  fs::create_directories(home);
  fs::create_directories(repo / "build/release/cli");
  // The link puts the built program at the relative path the session types. Together with cwd set
  // to this folder, the commands of the README resolve without any change to their text.
  fs::create_symlink(headless_bin(), repo / "build/release/cli/orvalin_headless");
  const fs::path script = dir / "session.sh";
  {
    FILE* f = fopen(script.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs(session.c_str(), f);
    fclose(f);
  }
  RunOptions o;
  o.program = "/bin/bash";
  o.cwd = repo.string();
  // With ORVALIN_USER unset the name comes from USER, which is why "reader" shows up in the
  // journal and status lines expected below. The fresh HOME keeps the session away from the home
  // folder of whoever runs the tests.
  o.env = {{"HOME", home.string()}, {"USER", std::string("reader")}, {"ORVALIN_USER", std::nullopt},
           {"ORVALIN_SERVER", std::nullopt}};
  // With -e and pipefail bash stops at the first command that fails, also inside a pipe, and -u
  // does the same for an unset variable. Status 0 therefore stands for the session as a whole and
  // not just for its last command.
  Ran r = run({"-euo", "pipefail", script.string()}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // These are samples of the output, matched with their line breaks so that they have to be whole
  // lines or line ends. They tie the texts, version numbers and names of the README session to
  // this test, so an edit there may need one here.
  EXPECT_NE(r.out.find("\nShopping: bread, tea\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nv300000000\t# Plan\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\treader\tdelete\tR5 u1 v200000000 NL\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nMode:     single\nUser:     reader\n"), std::string::npos) << r.out;
}

// One single-user database driven through the working commands.
class LocalProgram : public ::testing::Test {
 protected:
  // Each test starts with a fixed user name, which the expected status and journal lines repeat,
  // and without a server from the surrounding environment. The database is not created here, since
  // some tests need the folder missing or prepared beforehand; the others call init first.
  void SetUp() override {
    env_.env = {{"ORVALIN_USER", std::string("tester")}, {"ORVALIN_SERVER", std::nullopt}};
  }
  // Puts the target in front of the words, so a test lists just the command and its arguments. The
  // input becomes the standard input of the program, which matters for a `put` without a text.
  Ran cmd(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), {"--local", db_});
    RunOptions o = env_;
    o.input = std::move(input);
    return run(args, o);
  }
  // An empty standard error is part of success here. A command that works but prints a warning, as
  // reads of a torn store do, has to be checked field by field instead.
  void expect_ok(const Ran& r, const std::string& out) {
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, out);
  }
  // Standard output is left unchecked, so a test that needs it empty after a failure has to say so
  // itself. The message is given without the "Error: " prefix and the line feed.
  void expect_error(const Ran& r, const std::string& err) {
    EXPECT_EQ(r.status, 1) << err;
    EXPECT_EQ(r.err, "Error: " + err + "\n");
  }
  void init() {
    expect_ok(run({"local", "init", db_, "--accept-eula"}, env_), "Single-user database created: " + db_ + "\n");
  }

  // The order of the fields matters: db_ is built from dir_ when the fixture is constructed, so
  // dir_ has to be declared before it.
  orvtest::TempDir dir_;
  std::string db_ = (dir_ / "db").string();
  RunOptions env_;
};

TEST_F(LocalProgram, InitNeedsTheEulaAndRefusesAnExistingDatabase) {
  Ran r = run({"local", "init", db_}, env_);
  expect_error(r, "INVALID: Setting up Orvalin requires accepting the EULA (version 1.0): read it with "
                  "'orvalin_headless eula', then add --accept-eula");
  // This has to be checked before the call of init below, which creates the folder.
  EXPECT_FALSE(fs::exists(db_)) << "nothing may be created before the EULA is accepted";

  init();
  Ran again = run({"local", "init", db_, "--accept-eula"}, env_);
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(again.err.starts_with("Error: INVALID: ")) << again.err;
  EXPECT_TRUE(again.err.ends_with(" already exists\n")) << again.err;

  // A mirror needs no acceptance; written commands refuse it.
  const std::string m = (dir_ / "mirror").string();
  expect_ok(run({"mirror", "init", m}, env_), "Mirror created: " + m + "\n");
  Ran st = run({"--local", m, "status"}, env_);
  EXPECT_EQ(st.status, 0);
  EXPECT_TRUE(st.out.starts_with("Mode:     mirror\nUser:     tester\n")) << st.out;
  // The first 17 characters are exactly "Error: READ_ONLY:", 7 for the prefix and 10 for the code
  // with its colon. The rest of the message is left open.
  EXPECT_EQ(run({"--local", m, "realm-create", "5", "notes"}, env_).err.substr(0, 17), "Error: READ_ONLY:");
}

// A setup cut short between naming the side files and naming the database
// left them without it: the next setup keeps them aside and says so.
TEST_F(LocalProgram, InitKeepsSideFilesOfAnInterruptedSetupAside) {
  init();
  const std::string file = db_ + "/orvalin.orvdb";
  const std::string key = orvtest::read_file(file + ".layout.key");
  // Removing just the database file from a finished setup gives the state to be tested: the two
  // side files are there under their final names, the database they belong to is not.
  fs::remove(file);
  std::string expected;
  for (const char* side : {".layout.enc", ".layout.key"}) {
    // One line per moved file, the .enc file before the .key file, and both before the line that
    // reports the new database. The exact comparison below fixes this order.
    expected += "Moved " + file + side + " aside to " + file + side +
                ".without-database: it was left without its database by an interrupted setup\n";
  }
  expect_ok(run({"local", "init", db_, "--accept-eula"}, env_),
            expected + "Single-user database created: " + db_ + "\n");
  // The key moved aside must still hold the former bytes. The new setup writes a key file of its
  // own under the usual name, so a copy taken from there would not match.
  EXPECT_EQ(orvtest::read_file(file + ".layout.key.without-database"), key);
  EXPECT_EQ(cmd({"status"}).status, 0);
}

// Starts the program without waiting for it; its outputs go nowhere.
pid_t start(const std::vector<std::string>& args) {
  // The strings need an owner that lives until the spawn, because argv holds bare pointers into
  // them. The pointers are taken only after the last string is inserted, since a growing vector
  // would move the strings and leave earlier pointers dangling.
  std::vector<std::string> argv_store{headless_bin()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child gets a session of its own, so it has no controlling terminal and does not share the
  // process group of the test runner.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn returns the error number itself instead of setting errno, so rc is what strerror
  // gets below. On failure the function returns -1, which callers must check before they pass the
  // value to kill.
  const int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

bool store_opens(const fs::path& dir) {
  // True needs both a successful open and a successful close. Closing here also means that the
  // test process has let go of the store before the next command works on it.
  auto s = store::Store::open(dir);
  return s && std::move(*s).close();
}

// `local init` killed at random moments: every run leaves a store that opens
// or that a second `local init` completes, and the user's files stay.
TEST_F(LocalProgram, KilledInitLeavesAStoreThatOpensOrIsSetUpAgain) {
  // The length of a whole setup is the range of the kill moments.
  const auto t0 = std::chrono::steady_clock::now();
  // This first setup is timed from outside, program start included, because the kill moments below
  // are counted from the start of the process too.
  init();
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  // The fixed seed repeats the sequence of draws, but the range depends on the time just measured,
  // so the moments themselves differ from machine to machine.
  std::mt19937_64 rng(62);
  // The range goes a fifth beyond the measured length. For a setup of 100 ms the moments lie
  // between 0 and 120 ms, so runs may also be left to finish.
  std::uniform_int_distribution<int64_t> moment(0, whole.count() * 6 / 5);
  { std::ofstream(dir_ / "notes.txt") << "beside the stores"; }
  constexpr int kRuns = 100;
  int killed = 0, set_up_again = 0;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path store = dir_ / ("s" + std::to_string(i));
    // Half of the runs set up a folder that already holds a file.
    if (i % 2 == 1) {
      fs::create_directories(store);
      std::ofstream(store / "readme.txt") << "mine";
    }
    const pid_t pid = start({"local", "init", store.string(), "--accept-eula"});
    // This check protects more than the test. With a pid of -1 the kill below would send SIGKILL
    // to every process the user is allowed to signal.
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(rng)));
    kill(pid, SIGKILL);
    int ws = 0;
    // Waiting reaps the child and makes sure that it no longer writes when the store is opened
    // below. A child that finished before the kill is still there to be waited for, and its status
    // shows a normal exit.
    ASSERT_EQ(waitpid(pid, &ws, 0), pid);
    if (WIFSIGNALED(ws)) ++killed;
    const std::string label = "run " + std::to_string(i);
    // A folder that was never made counts as not opening as well, so a kill before the first step
    // of the setup also goes through the second `local init`.
    if (!store_opens(store)) {
      // The second `local init` runs in this process: the program's own
      // wrapper around it is checked above, and a start costs seconds here.
      ++set_up_again;
      const std::vector<std::string> words = {"local", "init", store.string(), "--accept-eula"};
      auto args = parse_args(words);
      ASSERT_TRUE(args) << args.error();
      auto again = local_init(store.string(), *args);
      EXPECT_TRUE(again) << label << ": " << again.error();
      EXPECT_TRUE(store_opens(store)) << label;
    }
    if (i % 2 == 1) {
      // In the odd runs the folder already held this file. It has to survive the cut setup and,
      // where there was one, the second setup too.
      EXPECT_EQ(orvtest::read_file(store / "readme.txt"), "mine") << label;
    }
    // Stops at the first failing run, before its store is removed, so that one fault is not
    // reported again for the remaining runs.
    if (HasFailure()) break;
    fs::remove_all(store);
  }
  EXPECT_EQ(orvtest::read_file(dir_ / "notes.txt"), "beside the stores");
  // The moments fall inside the setups, not only before or after them.
  EXPECT_GE(killed, kRuns / 4);
  // Without at least one store that needed the second setup, the branch above would never have run
  // and the test would pass without showing anything about it.
  EXPECT_GT(set_up_again, 0);
}

TEST_F(LocalProgram, WorkingCommandsEndToEnd) {
  init();
  // The journal number in each reply is part of the expectation, and the later ones build on it.
  // An added or removed command in this test shifts the numbers of those that follow.
  expect_ok(cmd({"realm-create", "5", "notes"}), "Realm created (journal 3)\n");
  expect_ok(cmd({"realms"}), "R5\tnotes\n");

  // From an argument, from a file, from standard input ("-" and no word).
  expect_ok(cmd({"put", "R5", "u1", "v100000000", "NL", "Erste Zeile\nzweite"}),
            "R5 u1 v100000000 NL saved (journal 5)\n");
  const fs::path file = dir_ / "in.md";
  // The preview in the listing stops after 70 characters. Here the 70th is the ä, which takes two
  // bytes in UTF-8, so a cut counted in bytes would split it. The expected listing shows 69 times
  // a, then ä, then the ellipsis.
  const std::string long_line = std::string(69, 'a') + "äöü und mehr";  // 81 characters, more bytes
  {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs((long_line + "\r\nrest").c_str(), f);
    fclose(f);
  }
  // The realm may be written as 5 or R5 and the side in small letters, while the reply uses one
  // form. With --file given, the text on the command line is not what gets stored, as the `get`
  // below shows.
  expect_ok(cmd({"put", "5", "1", "200000000", "nl", "ignored", "--file", file.string()}),
            "R5 u1 v200000000 NL saved (journal 7)\n");
  expect_ok(cmd({"put", "5", "1", "300000000", "NL", "-"}, "aus der Pipe\n"), "R5 u1 v300000000 NL saved (journal 9)\n");
  // This write moves the journal by one, from 9 to 10, whereas the NL writes before it moved it by
  // two each. Its text begins with a line feed, which matters for the listing of this side further
  // down.
  expect_ok(cmd({"put", "5", "1", "300000000", "NR"}, "\nerst leer"), "R5 u1 v300000000 NR saved (journal 10)\n");

  // The stored text has no line feed at its end, so `get` adds one. The next text was piped in
  // with its own, and there none is added.
  expect_ok(cmd({"get", "5", "1", "100000000", "NL"}), "Erste Zeile\nzweite\n");
  expect_ok(cmd({"get", "5", "1", "300000000", "NL"}), "aus der Pipe\n");  // no second line feed
  // The carriage return inside the text comes back unchanged. In the listing below it is missing
  // from the preview, which holds just the first line without its line end.
  expect_ok(cmd({"get", "5", "1", "200000000", "NL"}), long_line + "\r\nrest\n");

  // The u-Bahn head (v 2, written with the first anchor) is listed too.
  Ran listed = cmd({"list", "R5", "u1"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_TRUE(listed.out.starts_with("v2\t{")) << listed.out;
  EXPECT_TRUE(listed.out.ends_with("}\n"
                                   "v100000000\tErste Zeile\n"
                                   "v200000000\t" + std::string(69, 'a') + "ä…\n"
                                   "v300000000\taus der Pipe\n"))
      << listed.out;
  // The listing shows the first line of a text. This one starts with a line feed, so its first
  // line is empty and nothing follows the tab.
  expect_ok(cmd({"list", "5", "1", "nr"}), "v300000000\t\n");

  expect_ok(cmd({"delete", "5", "1", "100000000", "NL"}), "R5 u1 v100000000 NL deleted (journal 11)\n");
  expect_error(cmd({"get", "5", "1", "100000000", "NL"}), "INVALID: Cell is empty");

  Ran st = cmd({"status"});
  EXPECT_EQ(st.status, 0);
  // The store ID cannot be known beforehand, so 32 placeholders stand for it. The journal number
  // is exact and equals that of the delete just above.
  EXPECT_TRUE(fits(st.out, "Mode:     single\nUser:     tester\nStore ID: " + std::string(32, '%') +
                               "\nJournal:  11\n"))
      << st.out;

  const std::string t = "####-##-## ##:##:## UTC";
  Ran first = cmd({"journal", "--limit", "1"});
  EXPECT_TRUE(fits(first.out, "1\t" + t + "\ttester\trealm_create\tR5 \"notes\"\n")) << first.out;
  // --since is exclusive and accepts a plus sign: with +8 the first entry shown is 9, and the
  // limit of 2 ends the output at 10.
  Ran j = cmd({"journal", "--since", "+8", "--limit", "2"});
  EXPECT_TRUE(fits(j.out, "9\t" + t + "\ttester\tput\tR5 u1 v300000000 NL\n"
                          "10\t" + t + "\ttester\tput\tR5 u1 v300000000 NR\n"))
      << j.out;
  Ran all = cmd({"journal"});
  // One line per entry: the count matches the journal number in the status, so a listing without
  // options leaves nothing out here.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 11);
  const std::string last = "\n11\t" + t + "\ttester\tdelete\tR5 u1 v100000000 NL\n";
  // Just the end of the output is compared. If the output is shorter than the expected line, the
  // start is 0 instead of a wrapped subtraction, for which substr would throw; the comparison then
  // fails in the ordinary way with the output printed.
  const size_t tail = all.out.size() > last.size() ? all.out.size() - last.size() : 0;
  EXPECT_TRUE(fits(std::string_view(all.out).substr(tail), last)) << all.out;
  // 11 is the last entry, and since the bound is exclusive nothing is left. An empty result is a
  // success and not an error.
  expect_ok(cmd({"journal", "--since", "11"}), "");
}

TEST_F(LocalProgram, WorkingCommandErrors) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows also fix which fault is named when several are possible, and how strict numbers are:
  // --since refuses a leading blank here, while the plus sign in the test above is accepted. A
  // zero is a number, so `get 0` fails with the rule that counting starts at 1.
  const std::vector<Case> cases = {
      {{"get", "U5", "1", "100000000", "NL"}, "INVALID: realm 'U5' is not a number"},
      {{"get", "5", "x1", "100000000", "NL"}, "INVALID: u 'x1' is not a number"},
      {{"get", "5", "1", "-3", "NL"}, "INVALID: v '-3' is not a number"},
      {{"get", "5", "1", "100000000", "NX"}, "INVALID: Side 'NX' (allowed: NL, NR)"},
      {{"get", "5", "1", "100000000"}, "INVALID: side (NL/NR) missing (see orvalin_headless --help)"},
      {{"get", "0", "1", "100000000", "NL"}, "INVALID: Realm, u and v start at 1"},
      {{"list", "zz", "1", "left"}, "INVALID: Side 'left' (allowed: NL, NR)"},  // lane before numbers
      {{"put", "5", "1"}, "INVALID: v missing (see orvalin_headless --help)"},
      {{"realm-create", "6"}, "INVALID: name missing (see orvalin_headless --help)"},
      {{"journal", "--limit", "ten"}, "INVALID: --limit: number expected"},
      {{"journal", "--since", " 1"}, "INVALID: --since: number expected"},
      {{"users"}, "INVALID: Unknown command 'users' (see orvalin_headless --help)"},
      {{"frobnicate"}, "INVALID: Unknown command 'frobnicate' (see orvalin_headless --help)"},
      {{"sync", "--mirror", "m"}, "INVALID: sync needs --server (mirror with --mirror DIR)"},
      {{"put", "5", "1", "100000000", "NL", "--file", "/nonexistent/x"},
       "INVALID: /nonexistent/x: No such file or directory"},
  };
  for (const Case& c : cases) {
    Ran r = cmd(c.args);
    expect_error(r, c.err);
    // A refused command must not have printed part of a result first.
    EXPECT_EQ(r.out, "");
  }
  // The store's refusals pass through unchanged.
  expect_error(cmd({"put", "9", "1", "100000000", "NL", "x"}), "NOT_FOUND: Realm 9 does not exist");
  expect_error(cmd({"list", "9", "1"}), "NOT_FOUND: Realm 9 does not exist");
  // Deleting an empty cell is NOT_FOUND and names the cell, while reading an empty cell is INVALID
  // with a plain message. Scripts can tell the two apart by the code.
  expect_error(cmd({"delete", "5", "1", "100000000", "NL"}), "NOT_FOUND: R5 u1 v100000000 NL is empty");
  Ran taken = cmd({"realm-create", "5", "other"});
  EXPECT_EQ(taken.status, 1);
  // Only the code is compared, and the wording after it may change freely.
  EXPECT_TRUE(taken.err.starts_with("Error: REALM_TAKEN: ")) << taken.err;
}

TEST_F(LocalProgram, NonUtf8InputIsRefused) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  const fs::path file = dir_ / "bad.txt";
  {
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The first three bytes are valid and the fault comes after them, so a check of just the
    // beginning would not notice it. Neither 0xff nor 0xfe can occur anywhere in UTF-8.
    fputs("ok \xff\xfe", f);
    fclose(f);
  }
  expect_error(cmd({"put", "5", "1", "100000000", "NL", "--file", file.string()}),
               "INVALID: " + file.string() + ": stream did not contain valid UTF-8");
  // The same fault carries another code by source: a file gives INVALID with its path, standard
  // input gives IO_ERROR without one. An argument, tested further up, gives INVALID with its
  // position.
  expect_error(cmd({"put", "5", "1", "100000000", "NL"}, "ok \xff"), "IO_ERROR: stream did not contain valid UTF-8");
  expect_error(cmd({"get", "5", "1", "100000000", "NL"}), "INVALID: Cell is empty");
}

// A power cut while the commit of the second text wrote its superblock: the
// superblock area as before that commit, one slot torn, the commit's blocks
// after the boundary. Reads go on read-only, writes name the repair, and the
// repair brings the store back at the first text.
TEST_F(LocalProgram, TornCommitReadsReadOnlyAndRepairMakesItWritable) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  ASSERT_EQ(cmd({"put", "5", "1", "100000000", "NL", "first"}).status, 0);
  const fs::path file = fs::path(db_) / "orvalin.orvdb";
  // This copy serves twice: its first 8 KiB become the superblock area of the torn file, and its
  // length is what the repair has to cut the file back to.
  const std::string before = orvtest::read_file(file);
  ASSERT_EQ(cmd({"put", "5", "1", "200000000", "NL", "second"}).status, 0);
  std::string torn = orvtest::read_file(file);
  // The second commit must have made the file longer. Without blocks after the old end there would
  // be no unfinished commit to find, and the discarded byte count checked below would be
  // meaningless.
  ASSERT_GT(torn.size(), before.size());
  // Both replacements keep the length of the file. The first puts back the two 4096-byte slots as
  // they were before the second commit, while the blocks of that commit stay at the end.
  torn.replace(0, 8192, before.substr(0, 8192));
  // Tears the second slot: its first 41 bytes stay and the other 4055, from offset 4137 up to
  // 8191, become zero. The first slot is left whole, and it is what the read-only open and the
  // repair can rely on.
  torn.replace(4096 + 41, 4096 - 41, std::string(4096 - 41, '\0'));
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(torn.data(), static_cast<std::streamsize>(torn.size()));
  }

  const std::string warning = "Warning: the last commit of " + db_ +
                              " was cut short; reading the store read-only. To make it writable again, run: "
                              "orvalin_headless local repair " + db_ + "\n";
  Ran got = cmd({"get", "5", "1", "100000000", "NL"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "first\n");
  // The warning goes to standard error, so the text on standard output can still be piped on
  // unchanged, and the status stays 0.
  EXPECT_EQ(got.err, warning);
  Ran st = cmd({"status"});
  EXPECT_EQ(st.status, 0);
  EXPECT_TRUE(st.out.starts_with("Mode:     single\n")) << st.out;
  EXPECT_EQ(st.err, warning);
  Ran lost = cmd({"get", "5", "1", "200000000", "NL"});
  // The second text belongs to the cut commit and is not readable, although its blocks are still
  // in the file. The warning comes first and then the ordinary error for an empty cell.
  EXPECT_EQ(lost.err, warning + "Error: INVALID: Cell is empty\n");
  for (const std::vector<std::string>& write : std::vector<std::vector<std::string>>{
           {"put", "5", "1", "300000000", "NL", "third"}, {"delete", "5", "1", "100000000", "NL"},
           {"realm-create", "6", "more"}}) {
    Ran w = cmd(write);
    EXPECT_EQ(w.status, 1) << write[0];
    EXPECT_EQ(w.out, "");
    // The refusal names the program's way out, not the engine's functions.
    EXPECT_EQ(w.err, "Error: DB_ERROR: " + db_ +
                         ": the last commit was cut short (a power cut or crash while writing), so the store cannot "
                         "be written. To keep the last complete commit and make it writable again, run: "
                         "orvalin_headless local repair " + db_ + "\n");
  }
  // Compared with == inside EXPECT_TRUE on purpose of the output: EXPECT_EQ would print both
  // binary files when they differ. This has to come before the repair, which does change the file.
  EXPECT_TRUE(orvtest::read_file(file) == torn) << "reads and refused writes must leave the file alone";

  Ran rep = run({"local", "repair", db_}, env_);
  EXPECT_EQ(rep.status, 0) << rep.err;
  EXPECT_EQ(rep.err, "");
  EXPECT_TRUE(rep.out.starts_with("Store repaired: " + db_ + "\nKept the last complete commit (superblock generation "))
      << rep.out;
  // The discarded bytes are exactly what the second commit had appended, the difference between
  // the two lengths taken above.
  EXPECT_TRUE(rep.out.ends_with("); " + std::to_string(torn.size() - before.size()) +
                                " bytes of an unfinished commit discarded\n"))
      << rep.out;
  // Running the repair a second time is harmless: it finds a sound store, says so and ends with
  // status 0.
  expect_ok(run({"local", "repair", db_}, env_), "Nothing to repair: " + db_ + "\n");

  // Journal number 7 was given to the lost text before, and it is given out again here. The store
  // goes on from number 5 of the first text, and this write takes two numbers.
  expect_ok(cmd({"put", "5", "1", "300000000", "NL", "third"}), "R5 u1 v300000000 NL saved (journal 7)\n");
  expect_ok(cmd({"get", "5", "1", "100000000", "NL"}), "first\n");
  expect_ok(cmd({"get", "5", "1", "300000000", "NL"}), "third\n");
  expect_error(cmd({"get", "5", "1", "200000000", "NL"}), "INVALID: Cell is empty");

  const std::string none = (dir_ / "none").string();
  expect_error(run({"local", "repair", none}, env_), "INVALID: No Orvalin database in " + none);
  expect_error(run({"local", "repair"}, env_), "INVALID: directory missing (see orvalin_headless --help)");
}

// A store with a full backup and two partial ones whose first 8 KiB (both
// superblocks) are overwritten: nothing opens it, the repair has nothing to
// keep and names the restore, and the restore from the backup folder brings
// the chain's last state back, keeping the damaged files aside.
TEST_F(LocalProgram, RestoreBringsBackAStoreWhoseSuperblocksAreGone) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  const fs::path backups = dir_ / "backups";
  // A backup run as the server's schedule makes one, between the program's
  // runs.
  auto backup = [&]() -> sicherung::Item {
    // The store is opened inside the test process and closed again before the lambda returns, so
    // that the commands run between the backups can open it. The checks are EXPECT and not ASSERT,
    // because ASSERT returns without a value and this lambda has to return an Item.
    auto s = store::Store::open(db_);
    EXPECT_TRUE(s) << s.error();
    if (!s) return {};
    EXPECT_TRUE(store::sicherung::set_backup_settings(*s, {backups.string(), 7, 20, 3, 2}));
    auto r = sicherung::run(*s);
    EXPECT_TRUE(r) << r.error();
    EXPECT_TRUE(std::move(*s).close());
    // A run can succeed without having made a backup, so the result is looked at for Done. If it
    // is anything else the check below fails, and an empty Item goes back in place of a null
    // dereference.
    const auto* done = r ? std::get_if<sicherung::Done>(&*r) : nullptr;
    EXPECT_NE(done, nullptr);
    return done ? done->item : sicherung::Item{};
  };
  struct Step {
    std::vector<std::string> write;
    sicherung::Kind kind;
  };
  // The first backup has to be full and the next two partial. The last step is a delete, so the
  // restore also has to replay a removal: the cell "first" is in the full backup but must be empty
  // in the end.
  const Step steps[] = {
      {{"put", "5", "1", "100000000", "NL", "first"}, sicherung::Kind::Voll},
      {{"put", "5", "1", "200000000", "NL", "second"}, sicherung::Kind::Teil},
      {{"delete", "5", "1", "100000000", "NL"}, sicherung::Kind::Teil},
  };
  sicherung::Item last;
  for (const Step& step : steps) {
    ASSERT_EQ(cmd(step.write).status, 0) << step.write[0];
    last = backup();
    EXPECT_EQ(last.kind, step.kind) << step.write[0];
  }
  // The journal is saved between the last backup and the next write. It is the state the restore
  // has to reach, and the text written on the following line must be gone afterwards.
  const std::string journal = cmd({"journal"}).out;
  ASSERT_EQ(cmd({"put", "5", "1", "300000000", "NL", "after the last backup"}).status, 0);

  const fs::path file = fs::path(db_) / "orvalin.orvdb";
  std::string damaged = orvtest::read_file(file);
  // Overwrites the two superblocks and nothing behind them. The blocks of the store are all still
  // there, which is why the damaged file is worth keeping aside.
  damaged.replace(0, 8192, std::string(8192, '\x5a'));
  orvtest::write_file(file, damaged);
  EXPECT_EQ(cmd({"status"}).status, 1);
  Ran rep = run({"local", "repair", db_}, env_);
  EXPECT_EQ(rep.status, 1);
  // The repair gives up without touching the file. The test goes on to restore from this very
  // state and later compares the file kept aside with the damaged bytes.
  EXPECT_NE(rep.err.find("no usable superblock, nothing to keep. Nothing was changed\n"), std::string::npos)
      << rep.err;
  EXPECT_TRUE(rep.err.ends_with("\nThis is more than a torn last commit, which is all a repair undoes. To restore "
                                "the store from its backups, run: orvalin_headless local restore " + db_ +
                                " --from BACKUPDIR\n"))
      << rep.err;

  Ran res = run({"local", "restore", db_, "--from", backups.string()}, env_);
  EXPECT_EQ(res.status, 0) << res.err;
  EXPECT_EQ(res.err, "");
  // The restore names the backup it ended with, the last one of the chain, and the journal number
  // that one reaches, and not the full backup at its start.
  const std::string head = "Store restored: " + db_ + "\nFrom backup " + last.folder + " (journal " +
                           std::to_string(last.to) + ")\n";
  ASSERT_TRUE(res.out.starts_with(head)) << res.out;
  // One line per former file, the database file first, kept under its
  // name with the restore's stamp.
  const std::string kept = "Former file kept as " + file.string() + ".vor_wiederherstellung_";
  // Cuts out the first line after the heading with its line feed: from the end of the heading up
  // to one past the next line feed.
  const std::string first_line = res.out.substr(head.size(), res.out.find('\n', head.size()) + 1 - head.size());
  ASSERT_TRUE(fits(first_line, kept + "####-##-##_######\n")) << res.out;
  // Drops the 20 characters of the lead-in and the line feed at the end, so that what remains is
  // the path alone and can be opened.
  const fs::path aside = first_line.substr(std::string("Former file kept as ").size(),
                                           first_line.size() - 1 - std::string("Former file kept as ").size());
  // The file kept aside must be the damaged one byte for byte, so nothing of the former state is
  // lost by restoring.
  EXPECT_TRUE(orvtest::read_file(aside) == damaged);
  // Goes from line to line by jumping one past each line feed. Every line after the heading has to
  // start with the same 20 characters, so another kind of message in the output fails here.
  for (size_t at = head.size(); at < res.out.size(); at = res.out.find('\n', at) + 1) {
    EXPECT_EQ(res.out.compare(at, 20, "Former file kept as "), 0) << res.out;
  }

  expect_ok(cmd({"journal"}), journal);
  expect_ok(cmd({"get", "5", "1", "200000000", "NL"}), "second\n");
  expect_error(cmd({"get", "5", "1", "100000000", "NL"}), "INVALID: Cell is empty");
  // This text was written after the last backup, so it cannot come back. The write that follows
  // uses the same cell, now empty.
  expect_error(cmd({"get", "5", "1", "300000000", "NL"}), "INVALID: Cell is empty");
  // The journal goes on from the chain's end: the u-Bahn's head row, then
  // the cell's.
  expect_ok(cmd({"put", "5", "1", "300000000", "NL", "again"}),
            "R5 u1 v300000000 NL saved (journal " + std::to_string(last.to + 2) + ")\n");
  expect_ok(run({"local", "repair", db_}, env_), "Nothing to repair: " + db_ + "\n");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string none = (dir_ / "none").string();
  // The store is sound again by now, so these rows test the arguments alone. A missing store is
  // reported even though the backup folder exists, and a missing backup folder is reported with
  // the subfolder Orvalin-Sicherung in which the backups are looked for.
  const Case cases[] = {
      {{"local", "restore"}, "INVALID: directory missing (see orvalin_headless --help)"},
      {{"local", "restore", db_}, "INVALID: --from BACKUPDIR missing"},
      {{"local", "restore", db_, "x", "--from", backups.string()}, "INVALID: Unexpected word 'x' for 'local restore' (see orvalin_headless --help)"},
      {{"local", "restore", db_, "--form", backups.string()}, "INVALID: Unknown option '--form' for 'local restore' (see orvalin_headless --help)"},
      {{"local", "restore", none, "--from", backups.string()}, "INVALID: No Orvalin database in " + none},
      {{"local", "restore", db_, "--from", backups.string(), "--item", "gone"},
       "NOT_FOUND: Backup gone not found (removed by retention?)"},
      {{"local", "restore", db_, "--from", none}, "NOT_FOUND: No Orvalin backups in " + none + "/Orvalin-Sicherung"},
  };
  for (const Case& c : cases) expect_error(run(c.args, env_), c.err);
}

// One damaged block behind sound superblocks is no torn commit: the repair
// says so, names the restore and changes nothing.
TEST_F(LocalProgram, RepairReportsADamagedBlockAndNamesTheRestore) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  const std::string text = "Minutes of the meeting on the harbour bridge, kept word for word";
  // Three texts are stored that differ in their number, so the one in the middle can be found by
  // its full wording. The damage then lies between sound entries and not at the end of the file,
  // where a cut commit would be.
  for (const char* v : {"100000000", "200000000", "300000000"}) {
    ASSERT_EQ(cmd({"put", "5", "1", v, "NL", text + " " + v}).status, 0);
  }
  const fs::path file = fs::path(db_) / "orvalin.orvdb";
  std::string bytes = orvtest::read_file(file);
  const size_t at = bytes.find(text + " 200000000");
  ASSERT_NE(at, std::string::npos) << "the text is not stored as it stands";
  // The text must lie behind the first 8 KiB. A change inside the superblocks would test another
  // case, the one of the restore test above.
  ASSERT_GT(at, 8192u);
  // Flips one bit of the fourth character, which turns the u of "Minutes" into U. The length and
  // the structure stay as they were, so the checksum is what has to notice it.
  bytes[at + 3] ^= 0x20;
  orvtest::write_file(file, bytes);

  Ran listed = cmd({"list", "5", "1"});
  EXPECT_EQ(listed.status, 1);
  // A read that meets the damaged block fails with the checksum error and does not print altered
  // text. The repair must then report the same cause.
  EXPECT_NE(listed.err.find("payload CRC mismatch"), std::string::npos) << listed.err;
  Ran rep = run({"local", "repair", db_}, env_);
  EXPECT_EQ(rep.status, 1);
  EXPECT_EQ(rep.out, "");
  EXPECT_TRUE(rep.err.starts_with("Error: DB_ERROR: the store's blocks do not verify: ")) << rep.err;
  EXPECT_NE(rep.err.find("payload CRC mismatch"), std::string::npos) << rep.err;
  EXPECT_TRUE(rep.err.ends_with(". Nothing was changed\nThis is more than a torn last commit, which is all a repair "
                                "undoes. To restore the store from its backups, run: orvalin_headless local "
                                "restore " + db_ + " --from BACKUPDIR\n"))
      << rep.err;
  EXPECT_TRUE(orvtest::read_file(file) == bytes) << "the repair must leave the file alone";
}

TEST_F(LocalProgram, LocalUserComesFromTheEnvironmentNotFromTheOption) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string user;
  };
  // The first variable that is set wins, in the order ORVALIN_USER, USER, USERNAME, and "lokal"
  // stands in when none is. The last row shows that an empty value counts as set: the user is
  // empty although USER holds a name.
  const std::vector<Case> cases = {
      {{{"ORVALIN_USER", std::nullopt}, {"USER", "u1"}, {"USERNAME", "u2"}}, "u1"},
      {{{"ORVALIN_USER", std::nullopt}, {"USER", std::nullopt}, {"USERNAME", "u2"}}, "u2"},
      {{{"ORVALIN_USER", std::nullopt}, {"USER", std::nullopt}, {"USERNAME", std::nullopt}}, "lokal"},
      {{{"ORVALIN_USER", ""}, {"USER", "u1"}}, ""},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.env = c.env;
    // --user is accepted with a local store but has no effect. None of the expected names is
    // "opt".
    Ran r = run({"--local", db_, "--user", "opt", "status"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("User:     " + c.user + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(LocalProgram, WorkingCommandsRefuseExtraWordsAndUnknownOptions) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  const std::string journal_before = cmd({"journal"}).out;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row is correct up to one surplus word or option. `put` takes five words, so the sixth is
  // refused instead of being joined to the text, and a realm name with a blank has to be quoted.
  // Options known to other commands, like --since for `status`, are refused as well.
  const std::vector<Case> cases = {
      {{"put", "5", "1", "100000000", "NL", "hello", "world"}, "Unexpected word 'world' for 'put'"},
      {{"put", "5", "1", "100000000", "NL", "x", "--fiel", "f"}, "Unknown option '--fiel' for 'put'"},
      {{"journal", "--limt", "5"}, "Unknown option '--limt' for 'journal'"},
      {{"journal", "5"}, "Unexpected word '5' for 'journal'"},
      {{"status", "now"}, "Unexpected word 'now' for 'status'"},
      {{"status", "--since", "1"}, "Unknown option '--since' for 'status'"},
      {{"realms", "--accept-eula"}, "Unknown option '--accept-eula' for 'realms'"},
      {{"realm-create", "6", "my", "notes"}, "Unexpected word 'notes' for 'realm-create'"},
      {{"get", "5", "1", "100000000", "NL", "x"}, "Unexpected word 'x' for 'get'"},
      {{"get", "5", "1", "100000000", "NL", "--file", "f"}, "Unknown option '--file' for 'get'"},
      {{"list", "5", "1", "NL", "NR"}, "Unexpected word 'NR' for 'list'"},
      {{"delete", "5", "1", "100000000", "NL", "--keep"}, "Unknown option '--keep' for 'delete'"},
  };
  for (const Case& c : cases) {
    Ran r = cmd(c.args);
    expect_error(r, "INVALID: " + c.err + " (see orvalin_headless --help)");
    EXPECT_EQ(r.out, "");
  }
  // Nothing was written by the refused lines.
  EXPECT_EQ(cmd({"journal"}).out, journal_before);
  // The target's options and a text beside --file stay allowed.
  expect_ok(cmd({"realms", "--user", "x", "--server", "h", "--ca", "c"}), "R5\tnotes\n");
}

// The text of `put` is read before the store is opened: a put waiting for
// typed input holds no lock, so other commands on the store keep working.
TEST_F(LocalProgram, PutWaitingForTypedTextHoldsNoLock) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  // A pseudo-terminal stands in for a user at the keyboard. O_NOCTTY keeps it from becoming the
  // controlling terminal of the test process, and O_CLOEXEC keeps this end out of the programs
  // started meanwhile.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);

  RunOptions o = env_;
  o.stdin_fd = slave;
  Child waiting = start({"--local", db_, "put", "5", "1", "100000000", "NL"}, o);
  // The child has its own copy of this end as standard input, and the test goes on with the master
  // end alone.
  close(slave);
  // Until the child sits in read(2) on standard input.
  const std::string syscall_file = "/proc/" + std::to_string(waiting.pid) + "/syscall";
  bool reading = false;
  // Up to 600 tries with 50 ms between them, so about 30 seconds at most. The loop ends early as
  // soon as the child is seen waiting.
  for (int i = 0; i < 600 && !reading; ++i) {
    std::string line;
    if (FILE* f = fopen(syscall_file.c_str(), "r")) {
      char buf[64] = {};
      if (fgets(buf, sizeof buf, f) != nullptr) line = buf;
      fclose(f);
    }
    // The line starts with the number of the system call and its first argument. On x86-64 read is
    // number 0, and 0x0 is the descriptor of standard input, so this prefix means that the child
    // is blocked on its text.
    reading = line.starts_with("0 0x0 ");
    if (!reading) usleep(50'000);
  }
  EXPECT_TRUE(reading) << "put never waited for its text";

  // Both commands run while the child is still waiting. If it had opened the store first, they
  // would meet its lock.
  expect_ok(cmd({"realms"}), "R5\tnotes\n");
  expect_error(cmd({"get", "5", "1", "100000000", "NL"}), "INVALID: Cell is empty");

  // \x04 is what Ctrl-D sends. The terminal takes it as the end of input only at the start of a
  // line, so it has to follow the line feed; the line feed itself is part of the text.
  const std::string typed = "typed at the terminal\n\x04";
  ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  Ran r = finish(waiting, o);
  // The master end stays open until the child has ended, because closing it earlier would hang up
  // the terminal under the child.
  close(master);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "R5 u1 v100000000 NL saved (journal 5)\n");
  expect_ok(cmd({"get", "5", "1", "100000000", "NL"}), "typed at the terminal\n");
}

// A text source without end is refused after one byte beyond the limit, in
// bounded memory, with the store's text-too-long error.
TEST_F(LocalProgram, EndlessTextIsRefusedInBoundedMemory) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  // The limit is 8 MiB, 8388608 bytes. Reading stops at the first byte beyond it, so an endless
  // source is reported with 8388609 and not with a real length.
  const std::string too_long = "INVALID: Text too long (8388609 bytes, at most 8388608)";
  const std::vector<std::string> put = {"--local", db_, "put", "5", "1", "100000000", "NL"};

  // The sanitizer ends a child that grows past the bound.
  const char* asan = getenv("ASAN_OPTIONS");
  RunOptions bounded = env_;
  // The limit is added behind the options already set, joined by a colon, so that the settings of
  // the surrounding test run stay in force. A build without the sanitizer does not look at this
  // variable, and the memory check in the loop below covers it.
  bounded.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":hard_rss_limit_mb=400";
  RunOptions zero = bounded;
  zero.stdin_path = "/dev/zero";
  RunOptions pipe = bounded;
  pipe.endless_input = true;
  std::vector<std::string> file_zero = put;
  file_zero.insert(file_zero.end(), {"--file", "/dev/zero"});
  std::vector<std::string> dash = put;
  dash.push_back("-");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    RunOptions o;
  };
  // Four ways to the same limit: a device as standard input, the same device through --file, a
  // pipe that does not end, and that pipe asked for with a dash. The expected message is the same
  // in each case.
  for (const Case& c : std::vector<Case>{{"stdin /dev/zero", put, zero},
                                         {"--file /dev/zero", file_zero, bounded},
                                         {"endless pipe", put, pipe},
                                         {"endless pipe with -", dash, pipe}}) {
    Ran r = run(c.args, c.o);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.err, "Error: " + too_long + "\n") << c.what;
    // The peak is given in kB, so the bound is 409600 kB, or 400 MB, the same figure that the
    // sanitizer gets above.
    EXPECT_LT(r.max_rss_kb, 400 * 1024) << c.what;
  }
  // A regular file is judged by its size, which the error reports.
  const fs::path big = dir_ / "big.md";
  {
    FILE* f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  // Setting the size makes a file of 20 MiB, 20971520 bytes, without writing that much. The
  // message below gives this full size, whereas the endless sources report one byte over the
  // limit.
  fs::resize_file(big, 20u << 20);
  expect_error(cmd({"put", "5", "1", "100000000", "NL", "--file", big.string()}),
               "INVALID: Text too long (20971520 bytes, at most 8388608)");
  expect_error(cmd({"get", "5", "1", "100000000", "NL"}), "INVALID: Cell is empty");
}

// A store the user may not read or write names the cause and the file; "no
// database" stays for a folder that holds none.
TEST_F(LocalProgram, PermissionErrorsNameTheCauseAndThePath) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  ASSERT_EQ(cmd({"put", "5", "1", "100000000", "NL", "text"}).status, 0);
  RunOptions o = env_;
  // Root passes every permission check; without these capabilities it
  // meets them as any user does.
  if (geteuid() == 0) o.prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
  // Like cmd, but with the prefix that takes the special rights of root away. Calls through cmd
  // would pass every permission check when the tests run as root.
  auto as_user = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--local", db_});
    return run(args, o);
  };
  const std::string file = db_ + "/orvalin.orvdb";

  // A folder the user may not enter.
  ASSERT_EQ(chmod(db_.c_str(), 0), 0);
  for (const char* word : {"status", "realms"}) {
    Ran r = as_user({word});
    expect_error(r, "DB_ERROR: Permission denied: '" + file + "'");
  }
  // A store whose files the user may only read.
  ASSERT_EQ(chmod(db_.c_str(), 0500), 0);
  // Even `get` needs the store files to be writable, so read-only files stop both commands below.
  // The folder can still be entered, which makes this another case than the one above.
  for (const auto& entry : fs::directory_iterator(db_)) ASSERT_EQ(chmod(entry.path().c_str(), 0400), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "5", "1", "100000000", "NL"}, {"put", "5", "1", "100000000", "NL", "x"}}) {
    Ran r = as_user(args);
    EXPECT_EQ(r.status, 1) << args[0];
    // The message has to name a file inside the store folder, but it is left open which one, since
    // several files there are read-only.
    EXPECT_TRUE(r.err.starts_with("Error: DB_ERROR: Permission denied: '" + db_ + "/")) << r.err;
  }
  // The modes are put back so that the next command, and the removal of the temporary folder, can
  // work again. The text is then still there.
  ASSERT_EQ(chmod(db_.c_str(), 0700), 0);
  for (const auto& entry : fs::directory_iterator(db_)) ASSERT_EQ(chmod(entry.path().c_str(), 0600), 0);
  expect_ok(cmd({"get", "5", "1", "100000000", "NL"}), "text\n");

  const std::string empty = (dir_ / "empty").string();
  ASSERT_TRUE(fs::create_directory(empty));
  // The folder can be read and simply holds no store, so the message is about the missing database
  // and not about permissions.
  expect_error(run({"--local", empty, "status"}, o), "INVALID: No Orvalin database in " + empty);
}

// Damage and permissions name the way out and the path: a database with no
// usable superblock names a restore from a backup; a database file the user
// may only read, and a folder where init may not write, name the path.
TEST_F(LocalProgram, DamageAndPermissionsNameTheWayOutAndThePath) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  const std::string file = db_ + "/orvalin.orvdb";
  // The whole file is kept, so that the store can be put back after the damage and be used for the
  // permission cases below.
  const std::string whole = orvtest::read_file(file);
  orvdb::torntest::destroy_superblocks(file);
  for (const char* word : {"status", "realms"}) {
    // Unlike the torn store above there is no read-only fallback here: without a usable superblock
    // the reading commands fail too, and the message leads to a backup instead of the repair.
    expect_error(cmd({word}), "DB_ERROR: " + db_ +
                                  ": the database cannot be read (no usable superblock); restore the folder from a "
                                  "backup");
  }
  orvtest::write_file(file, whole);
  expect_ok(cmd({"realms"}), "R5\tnotes\n");

  RunOptions o = env_;
  // Root passes every permission check; without these capabilities it
  // meets them as any user does.
  if (geteuid() == 0) o.prefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search,-fowner", "--"};
  // Just the database file is read-only this time and the folder stays as it was. So the path in
  // the message is known exactly, and even `status` is refused.
  ASSERT_EQ(chmod(file.c_str(), 0400), 0);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--local", db_, "status"}, {"--local", db_, "put", "5", "1", "100000000", "NL", "x"}}) {
    expect_error(run(args, o), "DB_ERROR: Permission denied: '" + file + "'");
  }
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  const fs::path closed = dir_ / "closed";
  ASSERT_TRUE(fs::create_directory(closed));
  // The folder may be entered and listed but not written to, so init fails when it tries to make
  // the new folder inside. The message names the folder that was to be made, and not its parent.
  ASSERT_EQ(chmod(closed.c_str(), 0500), 0);
  const std::string inside = (closed / "notes").string();
  expect_error(run({"local", "init", inside, "--accept-eula"}, o), "IO_ERROR: Permission denied: '" + inside + "'");
  // Made writable again so that the temporary folder can be cleared away at the end.
  ASSERT_EQ(chmod(closed.c_str(), 0700), 0);
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(LocalProgram, ControlCharactersInNamesAreRefused) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  const std::string journal_before = cmd({"journal"}).out;
  const std::string control = "INVALID: Names cannot hold control characters (tab, line feed, …)";
  expect_error(cmd({"realm-create", "6", "fake\tcolumn"}), control);
  expect_error(cmd({"realm-create", "6", "two\nlines"}), control);
  // DEL, 0x7f, lies above the printable characters and is refused like the ones below the blank. A
  // check for small values alone would let it through.
  expect_error(cmd({"realm-create", "6", "del\x7f"}), control);
  expect_ok(cmd({"realms"}), "R5\tnotes\n");

  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {{{"ORVALIN_USER", "anna\tput\tR9"}}, "anna\\tput\\tR9"},
           {{{"ORVALIN_USER", std::nullopt}, {"USER", "bob\n2\tx"}}, "bob\\n2\\tx"},
           {{{"ORVALIN_USER", std::nullopt}, {"USER", std::nullopt}, {"USERNAME", "c\x1b[2J"}}, "c\\u{1b}[2J"},
       }) {
    RunOptions o;
    o.env = c.env;
    // A write is used because it would put the name into the journal. The tabs and the line feed
    // in the first two names are chosen to look like further columns or a second entry there.
    Ran r = run({"--local", db_, "put", "5", "1", "100000000", "NL", "x"}, o);
    EXPECT_EQ(r.status, 1) << c.shown;
    EXPECT_EQ(r.err, "Error: INVALID: User name '" + c.shown + "' (1–64 characters: a–z, 0–9, . _ -)\n");
  }
  // No entry was written with a forged user.
  EXPECT_EQ(cmd({"journal"}).out, journal_before);
}

TEST_F(LocalProgram, ClosedPipeAfterGetEndsQuietly) {
  init();
  ASSERT_EQ(cmd({"realm-create", "5", "notes"}).status, 0);
  ASSERT_EQ(cmd({"put", "5", "1", "100000000", "NL", "text"}).status, 0);
  RunOptions o = env_;
  o.close_stdout = true;
  // `eula` above needs no store; here one is open when the output fails, and the program still has
  // to end without a message.
  Ran r = run({"--local", db_, "get", "5", "1", "100000000", "NL"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
}

TEST_F(LocalProgram, InitMakesAnExistingFolderPrivate) {
  ASSERT_TRUE(fs::create_directory(db_));
  ASSERT_EQ(chmod(db_.c_str(), 0755), 0);
  // The change of the mode is reported because the folder belonged to the user before. A folder
  // made by the command itself gives the plain line, as in init.
  expect_ok(run({"local", "init", db_, "--accept-eula"}, env_),
            "Single-user database created: " + db_ + " (existing folder changed from 0755 to 0700)\n");
  struct stat st {};
  ASSERT_EQ(stat(db_.c_str(), &st), 0);
  // The mask 07777 takes in the set-user, set-group and sticky bits too, so the mode has to be
  // exactly 0700 with none of them.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // An existing private folder gives the plain line; a folder that already
  // holds a store is left as it is.
  const std::string m = (dir_ / "mirror").string();
  ASSERT_TRUE(fs::create_directory(m));
  ASSERT_EQ(chmod(m.c_str(), 0700), 0);
  expect_ok(run({"mirror", "init", m}, env_), "Mirror created: " + m + "\n");
  // The second init must fail on the existing store before it touches the mode, so 0750 is still
  // there afterwards and is not tightened to 0700.
  ASSERT_EQ(chmod(db_.c_str(), 0750), 0);
  EXPECT_EQ(run({"local", "init", db_, "--accept-eula"}, env_).status, 1);
  ASSERT_EQ(stat(db_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

// The splitter test prints the analysis of a Markdown file and writes nothing.
class SplitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string cjk = [] {
      std::string s;
      for (int i = 0; i < 75; ++i) s += "\xe6\xbc\xa2";  // 漢
      return s;
    }();
    // 70 characters of three bytes each, 210 bytes: the longest preview. The line in the file has
    // 75 of them, so it has to be cut.
    cjk70_ = cjk.substr(0, 70 * 3);
    // The figures expected below follow from this text. The four parts measure 14, 33, 234 and 13
    // bytes, together 294, on 9 lines. The third is "Q: was?" with its line feed, 8 bytes, then 75
    // characters of three bytes and a line feed, 226 bytes.
    write("a.md", "Intro line\r\n\r\n## Kapitel eins\nText ![x](a.png)\nQ: was?\n" + cjk + "\n## Zwei\n   \n\n");
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  // Sorted because a directory is read in no fixed order. The tests use the list to show that the
  // command leaves no file behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs inside the folder, so the path in the "File:" line is as typed.
  Ran test(std::vector<std::string> args) {
    args.insert(args.begin(), {"ladestation", "test"});
    RunOptions o;
    o.cwd = dir_.path().string();
    Ran r = run(args, o);
    // The analysis time is the one figure that varies.
    const size_t at = r.out.find("test in ");
    const size_t end = at == std::string::npos ? at : r.out.find(" ms\n", at);
    // Replaces what stands between "test in ", 8 characters, and " ms" by a T. If either is
    // missing the output stays as it is, and the comparison in the test shows it.
    if (end != std::string::npos) r.out.replace(at + 8, end - at - 8, "T");
    return r;
  }

  orvtest::TempDir dir_;
  std::string cjk70_;
  const std::string hint_ =
      "  Hint IMAGES: 1 image reference(s) found. They are kept as text; image files are not imported.\n";
};

TEST_F(SplitterTest, PrintsFindingsAndAnchorsByteForByte) {
  const std::vector<std::string> before = entries();
  // The levels may be written with or without the letter, in either case, and the empty entry
  // between the commas is passed over. The blanks around the custom rule are dropped, as the name
  // "Q:" in the third anchor line shows.
  Ran r = test({"a.md", "--h", "H2, ,h3", "--custom", "  Q:  ", "--show", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string head = "File: a.md (294 bytes, 9 lines), test in T ms\n" + hint_ +
                           "Test passed: 4 anchors (largest 234 bytes); all anchors together = file, byte for byte.\n";
  EXPECT_EQ(r.out, head +
                       "  anchor    1  v=100000000    line      1        14 B  text before the first boundary Intro line\n"
                       "  anchor    2  v=200000000    line      3        33 B  H2                           ## Kapitel eins\n"
                       "  anchor    3  v=300000000    line      5       234 B  rule \"Q:\"                    Q: was?\n"
                       "  … 1 more\n");

  // The file has no heading of level 3, so the rules differ but the four anchors are the same.
  // With --show 0 no anchor is listed, and the last line counts all four.
  r = test({"a.md", "--h", "2", "--custom", "Q:", "--show", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, head + "  … 4 more\n");

  // More to show than there are anchors: all of them, no "more" line. The
  // CJK line opens the anchor once Q: is no rule; it is cut at 70 characters.
  r = test({"a.md", "--h", "2", "--show", "99"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Without the custom rule the second and third part become one anchor, 33 and 234 bytes making
  // 267. The anchor after it keeps its line number 7 but moves from fourth to third place.
  EXPECT_EQ(r.out, "File: a.md (294 bytes, 9 lines), test in T ms\n" + hint_ +
                       "Test passed: 3 anchors (largest 267 bytes); all anchors together = file, byte for byte.\n"
                       "  anchor    1  v=100000000    line      1        14 B  text before the first boundary Intro line\n"
                       "  anchor    2  v=200000000    line      3       267 B  H2                           ## Kapitel eins\n"
                       "  anchor    3  v=300000000    line      7        13 B  H2                           ## Zwei\n");

  // A preview is cut at 70 characters, not bytes.
  write("c.md", cjk70_ + "\xe6\xbc\xa2\n## B\n");
  // 71 characters of three bytes and a line feed make 214 bytes. The preview holds 70 of them, so
  // 210 bytes, and drops the last one whole.
  r = test({"c.md", "--h", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("line      1       214 B  text before the first boundary " + cjk70_ + "\n"), std::string::npos)
      << r.out;
  // c.md was written by the test itself. Nothing else has appeared, although four analyses have
  // run in this folder.
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(before, std::vector<std::string>{"a.md"});
}

TEST_F(SplitterTest, ExtensionIsJudgedBeforeAnyOption) {
  write("b.MD", "## A\ntext\n");
  // The extension is accepted in capitals here, unlike in the benchmark, which takes files ending
  // in exactly ".md".
  Ran r = test({"b.MD", "--h", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Test passed: 1 anchors"), std::string::npos) << r.out;

  write("b.txt", "## A\n");
  // Both options are wrong as well, yet the message is about the file. The extension is therefore
  // judged before --show and --h are parsed.
  r = test({"b.txt", "--show", "x", "--h", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: INVALID: The Loading Station only accepts Markdown files with the extension .md\n");
}

TEST_F(SplitterTest, OptionErrors) {
  // Two messages are told apart: an entry that cannot be read as a level, like H or 256, and one
  // that reads as a number but lies outside 1 to 6, like 7 or h0. The unreadable entry is quoted
  // without the blanks around it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--h", "2,x"}, "--h: 'x' is not a level 1–6"},
      {{"--h", " q3 "}, "--h: 'q3' is not a level 1–6"},
      {{"--h", "H"}, "--h: 'H' is not a level 1–6"},
      {{"--h", "256"}, "--h: '256' is not a level 1–6"},
      {{"--h", "7"}, "Heading level 7 does not exist (1–6)"},
      {{"--h", "h0"}, "Heading level 0 does not exist (1–6)"},
      {{"--h", "2", "--show", "x"}, "--show: number expected"},
      {{"--h", "2", "--show", "-1"}, "--show: number expected"},
  };
  for (const auto& [opts, message] : cases) {
    std::vector<std::string> args = {"a.md"};
    args.insert(args.end(), opts.begin(), opts.end());
    Ran r = test(args);
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, "") << message;
    EXPECT_EQ(r.err, "Error: INVALID: " + message + "\n");
  }
}

TEST_F(SplitterTest, FailedTestPrintsItsLinesThenFails) {
  Ran r = test({"a.md"});
  EXPECT_EQ(r.status, 1);
  // The findings go to standard output even though the test fails, and just the closing error goes
  // to standard error. With no rule chosen the analysis does not get as far as the lines, so it
  // counts 0, and the hint about images is missing.
  EXPECT_EQ(r.out,
            "File: a.md (294 bytes, 0 lines), test in T ms\n"
            "  ERROR NO_RULES: No anchor rule chosen: specify at least one heading level or one custom rule\n"
            "Test NOT passed – import not possible.\n");
  EXPECT_EQ(r.err, "Error: INVALID: Test not passed\n");

  write("d.md", "no boundary here\n");
  r = test({"d.md", "--h", "2"});
  EXPECT_EQ(r.status, 1);
  // Here a rule is chosen but matches nothing in the file, which is a finding of its own.
  EXPECT_NE(r.out.find("  ERROR NO_BOUNDARY: "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Error: INVALID: Test not passed\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.md", "d.md"}));
}

// The benchmark runs a fresh store in a private folder under TMPDIR.
class BenchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(md_);
    fs::create_directories(tmp_);
    // The three files give 2, 3 and 3 anchors, 8 together. The second has a foreword before its
    // first marker, which counts as an anchor. The text file must not be counted, so the reports
    // below speak of 3 files.
    write("a.md", "## User\nHallo\n## Assistant\nAntwort\n");
    write("b.md", "Vorwort\n## User\nx\n\n## Assistant\ny\n");
    write("c.md", "## User\nq\n## Assistant\nr\n## User\ns\n");
    write("notes.txt", "## User\nnot imported\n");
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(md_ / name, std::ios::binary) << text; }
  Ran bench(std::vector<std::string> args) {
    args.insert(args.begin(), {"bench", "snapshot", "--dir", md_.string()});
    RunOptions o;
    // The work folder of the benchmark goes under TMPDIR. Pointing it at a folder of this fixture
    // lets the tests see whether something was left behind, undisturbed by other programs.
    o.env["TMPDIR"] = tmp_.string();
    return run(args, o);
  }
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every number ("12", "0.25", "1.0.0") becomes "N" unless it is part of
  // a word ("p95", "x86_64"): the figures vary, the text does not.
  static std::string masked(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      // A digit belongs to a word if a letter, a digit or an underscore stands before it. So the 9
      // of "p95" and the 6 after the underscore in "x86_64" are kept, while the 256 of "SHA-256"
      // becomes N.
      const bool in_word = i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) != 0 || s[i - 1] == '_');
      if (s[i] >= '0' && s[i] <= '9' && !in_word) {
        // A dot is taken into the number only if a digit follows it. "0.25" becomes a single N,
        // while in "5." the dot stays as a full stop.
        while (i + 1 < s.size() && ((s[i + 1] >= '0' && s[i + 1] <= '9') || (s[i + 1] == '.' && i + 2 < s.size() &&
                                                                              s[i + 2] >= '0' && s[i + 2] <= '9'))) {
          ++i;
        }
        out += 'N';
      } else {
        out += s[i];
      }
    }
    return out;
  }

  orvtest::TempDir root_;
  // Both paths are built from root_, so it has to be declared before them.
  const fs::path md_ = root_.path() / "md";
  const fs::path tmp_ = root_.path() / "tmp";
};

TEST_F(BenchProgram, ReportOnAFixtureFolder) {
  Ran r = bench({"--runs", "5"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  const std::string m = masked(r.out);
  const std::string d = md_.string();
  // The first part of the report is compared in full with its figures masked. The path is masked
  // too, since the name of a temporary folder may hold digits that the report's masking replaced
  // as well.
  EXPECT_EQ(m.substr(0, m.find("## Files")),
            "# Orvalin benchmark snapshot export (N-N-N)\n\n"
            "- Directory: `" + masked(d) + "` – N files, N anchors, N MiB\n"
            "- Runs: N, seed N, fsync: no\n"
            "- System: linux " + masked(
#if defined(__x86_64__)
                "x86_64"
#else
                "aarch64"
#endif
            ) + " · N cores · Orvalin N\n"
            "- Total time: N s · database afterwards: N MiB\n\n"
            "## Integrity\n\n"
            "- Original order = original file (byte by byte): **N of N**\n"
            "- Outline export without reordering = original file: **N of N**\n"
            "- Random orders with expected byte sequence (SHA-N): **N of N**\n\n"
            "## Export per run (all anchors, random order)\n\n"
            "| Value | Median | p95 | Max |\n|---|---|---|---|\n"
            "| Export until file closed (ms) | N | N | N |\n"
            "| Save snapshot (ms) | N | N | N |\n"
            "| Read snapshot (ms) | N | N | N |\n\n"
            "- Export size per run: N MiB · throughput (median): **N MiB/s**, **N anchors/s**\n"
            "- Freezing on first save (one snapshot per file, creates a new version per anchor): N versions in N ms; "
            "afterwards all references are older versions.\n\n");
  // Masking hides wrong figures, so those that follow from the fixture are checked once more in
  // the raw output: 3 files, 8 anchors, the 5 runs asked for, and the seed 42 used when none is
  // given.
  EXPECT_NE(r.out.find("` – 3 files, 8 anchors, 0.00 MiB\n- Runs: 5, seed 42, fsync: no\n"), std::string::npos);
  EXPECT_NE(r.out.find("byte by byte): **3 of 3**\n"), std::string::npos);
  EXPECT_NE(r.out.find("= original file: **3 of 3**\n"), std::string::npos);
  EXPECT_NE(r.out.find("(SHA-256): **5 of 5**\n"), std::string::npos);
  EXPECT_NE(r.out.find(": 8 versions in "), std::string::npos);
  EXPECT_EQ(m.substr(m.find("## Files")),
            "## Files\n\n| File | Size | Anchors | Import (ms) | identical |\n|---|---|---|---|---|\n"
            "| a.md | N MiB | N | N | yes |\n| b.md | N MiB | N | N | yes |\n| c.md | N MiB | N | N | yes |\n");
  EXPECT_NE(r.out.find("| b.md | 0.00 MiB | 3 |"), std::string::npos);
  // The work folder is gone again.
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(BenchProgram, RunsZeroAndOutFiles) {
  const fs::path out = root_.path() / "out";
  // With no runs there are no measurements, so the median, the p95 and the rates have nothing to
  // be computed from. The report has to show zeros there and still pass its integrity check.
  Ran r = bench({"--runs", "0", "--out", out.string(), "--seed", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("- Runs: 0, seed 0, fsync: no\n"), std::string::npos);
  EXPECT_NE(r.out.find("(SHA-256): **0 of 0**\n"), std::string::npos);
  EXPECT_NE(r.out.find("| Export until file closed (ms) | 0.00 | 0.00 | 0.00 |\n| Save snapshot (ms) | 0.00 | 0.00 | "
                       "0.00 |\n| Read snapshot (ms) | 0.00 | 0.00 | 0.00 |\n\n- Export size per run: 0.00 MiB · "
                       "throughput (median): **0 MiB/s**, **0 anchors/s**\n"),
            std::string::npos);

  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(out)) dirs.push_back(e.path());
  // One run makes exactly one folder below the one given with --out, with the date in its name.
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(masked(dirs[0].filename().string()), "N-N-N_snapshot_bench");
  // The output ends with a line naming that folder. The 10 characters besides the path are the
  // line feed before, "Report: " and the line feed at the end.
  EXPECT_EQ(r.out.substr(r.out.size() - dirs[0].string().size() - 10), "\nReport: " + dirs[0].string() + "\n");
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(dirs[0])) {
    std::ifstream in(e.path(), std::ios::binary);
    // "bericht_<seconds>.md" and "messwerte_<seconds>.json", one instant.
    std::string name = e.path().filename().string();
    const size_t us = name.find('_'), dot = name.find('.');
    ASSERT_TRUE(us != std::string::npos && dot != std::string::npos) << name;
    EXPECT_TRUE(parse_count(name.substr(us + 1, dot - us - 1)).has_value()) << name;
    // The seconds in the file name are replaced by N, so that the two files can be looked up under
    // fixed names. That the part between underscore and dot is a number was checked on the line
    // before.
    files[name.substr(0, us) + "_N" + name.substr(dot)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_EQ(files.size(), 2u);
  // The report file holds the same text as standard output, without the last line that names the
  // folder.
  EXPECT_EQ(files["bericht_N.md"] + "\nReport: " + dirs[0].string() + "\n", r.out);
  const std::string json = files["messwerte_N.json"];
  // The measurements are for other programs to read, so the keys, their order and the lack of
  // blanks are compared exactly. "get_ms" has no maximum, unlike the two series before it.
  EXPECT_EQ(masked(json),
            "{\"date\":\"N-N-N\",\"files\":N,\"anchors\":N,\"runs\":N,\"seed\":N,\"durable\":false,\"frozen\":N,"
            "\"freeze_ms\":N,\"identical\":N,\"random_ok\":N,\"export_ms\":{\"median\":N,\"p95\":N,\"max\":N},"
            "\"save_ms\":{\"median\":N,\"p95\":N,\"max\":N},\"get_ms\":{\"median\":N,\"p95\":N},\"bytes_per_run\":N,"
            "\"mib_s\":N,\"anchors_s\":N,\"total_s\":N,\"os\":\"linux\",\"arch\":\"" +
#if defined(__x86_64__)
                std::string("x86_64")
#else
                std::string("aarch64")
#endif
                + "\"}\n");
  // The freezing happens apart from the runs: all 8 anchors are frozen although no run took place.
  EXPECT_NE(json.find("\"files\":3,\"anchors\":8,\"runs\":0,\"seed\":0,\"durable\":false,\"frozen\":8,"),
            std::string::npos);
  EXPECT_NE(json.find("\"export_ms\":{\"median\":0.000,\"p95\":0.000,\"max\":0.000}"), std::string::npos);
  EXPECT_NE(json.find("\"bytes_per_run\":0,\"mib_s\":0.0,\"anchors_s\":0,"), std::string::npos);
  EXPECT_EQ(json.find(".part"), std::string::npos);
  EXPECT_EQ(json.find(' '), std::string::npos);
}

TEST_F(BenchProgram, SameSeedSameOrders) {
  // Two programs with one seed store the same snapshots: the kept stores
  // hold the same snapshot cells, reference order included.
  auto snapshots = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--runs", "3", "--keep"};
    args.insert(args.end(), extra.begin(), extra.end());
    Ran r = bench(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(SHA-256): **3 of 3**"), std::string::npos);
    // Takes the path out of "Work folder kept: …": it starts 2 characters after the colon, and the
    // 3 taken off the length are the colon, the blank and the line feed at the end.
    const std::string db = r.err.substr(r.err.find(": ") + 2, r.err.size() - r.err.find(": ") - 3) + "/db";
    Ran list = run({"list", "44451", "1", "NL", "--local", db});
    EXPECT_EQ(list.status, 0) << list.err;
    std::string all;
    for (size_t at = 0; at < list.out.size();) {
      // Each line starts with v, the version and a tab. Skipping one character leaves the bare
      // number, so "v100000000" gives 100000000 for the `get` below.
      const size_t tab = list.out.find('\t', at), lf = list.out.find('\n', at);
      if (tab == std::string::npos || lf == std::string::npos) break;
      Ran got = run({"get", "44451", "1", list.out.substr(at + 1, tab - at - 1), "NL", "--local", db});
      EXPECT_EQ(got.status, 0) << got.err;
      all += got.out;
      at = lf + 1;
    }
    // The store lies in the folder "db" inside the work folder, so removing its parent takes the
    // whole work folder away. With --keep nobody else does it.
    fs::remove_all(fs::path(db).parent_path());
    return all;
  };
  const std::string a = snapshots({"--seed", "7"});
  // Makes sure that snapshots were really read. Two empty strings would be equal as well, and the
  // comparisons below would show nothing.
  EXPECT_NE(a.find("orvalin-snapshot-1:"), std::string::npos) << a;
  EXPECT_EQ(snapshots({"--seed", "7"}), a);
  // The counterpart to the equality: a program that ignored the seed would pass the line before
  // but not this one.
  EXPECT_NE(snapshots({"--seed", "8"}), a);
  // Seeds 0 and 1 draw the same orders.
  EXPECT_EQ(snapshots({"--seed", "0"}), snapshots({"--seed", "1"}));
}

TEST_F(BenchProgram, Failures) {
  // A file without marker lines: the import's own error, after nothing was
  // printed; the work folder goes with the run. With --keep it stays for a
  // look and is named.
  write("d.md", "no markers here\n");
  Ran r = bench({"--runs", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with the start 0 looks at the beginning of the text only, so this tests for a prefix.
  EXPECT_EQ(r.err.rfind("Error: INVALID: ", 0), 0u) << r.err;
  EXPECT_TRUE(tmp_entries().empty());
  r = bench({"--runs", "1", "--keep"});
  EXPECT_EQ(r.status, 1);
  const std::string kept = "Work folder kept: ";
  ASSERT_EQ(r.err.rfind(kept, 0), 0u) << r.err;
  const size_t lf = r.err.find('\n');
  ASSERT_NE(lf, std::string::npos) << r.err;
  const fs::path work = r.err.substr(kept.size(), lf - kept.size());
  // The folder is kept with its store inside, also after a failed import, and the line naming it
  // comes before the error line.
  EXPECT_TRUE(fs::is_directory(work / "db")) << work;
  EXPECT_EQ(work.filename().string().rfind("orvalin_bench_", 0), 0u) << work;
  EXPECT_EQ(r.err.substr(lf + 1).rfind("Error: INVALID: ", 0), 0u) << r.err;
  fs::remove_all(work);
  // The file without markers has to go, or the following cases would stop at the import again.
  fs::remove(md_ / "d.md");

  // Export ends every text with a line feed, so a file that lacks its last
  // one does not come back byte for byte: the whole report, then the error.
  // In random orders that text gets its added line feed in the middle.
  write("b.md", "Vorwort\n## User\nx\n\n## Assistant\ny");
  r = bench({"--runs", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("byte by byte): **2 of 3**\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("= original file: **2 of 3**\n"), std::string::npos);
  // The random orders are compared with the byte sequence expected for them, added line feed
  // included. They all pass, so the failure comes from the comparison with the original file
  // alone.
  EXPECT_NE(r.out.find("(SHA-256): **4 of 4**\n"), std::string::npos);
  EXPECT_NE(r.out.find("| b.md | 0.00 MiB | 3 | "), std::string::npos);
  EXPECT_NE(r.out.find(" | **no** |\n| c.md |"), std::string::npos);
  EXPECT_EQ(r.err, "Error: INVALID: Integrity check failed (see report)\n");

  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--runs", "x"}, "Error: INVALID: --runs: number expected\n"},
      {{"--seed", "-1"}, "Error: INVALID: --seed: number expected\n"},
  };
  for (const auto& [args, err] : cases) {
    r = bench(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
  r = run({"bench", "snapshot"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--dir DIR"), std::string::npos) << r.err;

  // Only exactly ".md" counts.
  orvtest::TempDir other;
  // The endings are near misses: capitals, a further extension, the long form. Since none counts,
  // the folder is treated as one without Markdown files.
  for (const char* name : {"a.MD", "b.md.bak", "c.markdown"}) std::ofstream(other.path() / name) << "## User\nx\n";
  r = run({"bench", "snapshot", "--dir", other.path().string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: INVALID: No .md files in " + other.path().string() + "\n");
  EXPECT_TRUE(tmp_entries().empty());
}

// Ctrl-C or a stop from outside in the middle of the work: the work folder
// (with its store of hundreds of MB in a real run) goes, and the program
// ends by the signal.
TEST_F(BenchProgram, ASignalRemovesTheWorkFolder) {
  for (int sig : {SIGTERM, SIGINT}) {
    RunOptions o;
    o.env["TMPDIR"] = tmp_.string();
    // The number of runs is far more than can be done in the time of the test, so the program is
    // still at work when the signal arrives.
    Child c = start({"bench", "snapshot", "--dir", md_.string(), "--runs", "100000000"}, o);
    // As in the test of the killed setup, a pid of -1 must not reach the kill below.
    ASSERT_GT(c.pid, 0);
    // Once the store is there the work is under way; it goes on a moment
    // longer so that the signal meets the runs.
    bool working = false;
    // At most 600 rounds of 100 ms, about a minute, for the store to appear. The loop ends as soon
    // as it is there.
    for (int i = 0; i < 600 && !working; ++i) {
      for (const auto& e : fs::directory_iterator(tmp_)) working = working || fs::exists(e.path() / "db");
      if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(working) << "no work folder under " << tmp_;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(c.pid, sig);
    Ran r = finish(c, o);
    // The status is -1 because the program died by the signal. Had it caught the signal and then
    // exited by itself, there would be an exit status here.
    EXPECT_EQ(r.status, -1) << "ended by the signal " << sig << ": " << r.err;
    // This also clears the way for the second signal: a folder left by the first round would make
    // the wait above end at once.
    EXPECT_TRUE(tmp_entries().empty()) << sig;
  }
}

// Progress goes to a terminal only: each phase's line is drawn in place and
// ends at its total; piped, standard error stays empty (ReportOnAFixtureFolder).
TEST_F(BenchProgram, ProgressOnATerminal) {
  OnTty r = run_on_tty({"bench", "snapshot", "--dir", md_.string(), "--runs", "4"}, {{"TMPDIR", tmp_.string()}});
  EXPECT_EQ(r.status, 0) << r.screen;
  // The totals are 3 files, 3 snapshots frozen, one per file, and the 4 runs asked for. The
  // carriage return in front takes the cursor back to the start, so each state overwrites the one
  // before.
  for (const char* done : {"\rimport: 3/3 (", "\rfreeze: 3/3 (", "\rruns: 4/4 ("}) {
    const size_t at = r.screen.find(done);
    ASSERT_NE(at, std::string::npos) << done << "\n" << r.screen;
    // "(rate/s)", the erase to the end of the line, then the line's end.
    const size_t close = r.screen.find("/s)\x1b[K\r\n", at);
    EXPECT_NE(close, std::string::npos) << r.screen;
  }
  EXPECT_NE(r.screen.find("# Orvalin benchmark snapshot export"), std::string::npos);
  EXPECT_TRUE(tmp_entries().empty());
}

TEST_F(BenchProgram, WorkFolderIsPrivateFreshAndNamedWhenKept) {
  // A planted folder of the old predictable name is not touched.
  const fs::path planted = tmp_ / "orvalin_bench_1";
  fs::create_directories(planted);
  std::ofstream(planted / "keep.txt") << "mine";
  Ran r = bench({"--runs", "1", "--keep"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string prefix = "Work folder kept: ";
  ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  ASSERT_EQ(r.err.back(), '\n');
  // What follows the lead-in up to the line feed is the path. The store, the mode and the name of
  // the folder are then checked on the disk.
  const fs::path kept = r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
  EXPECT_EQ(kept.parent_path(), tmp_);
  EXPECT_EQ(kept.filename().string().rfind("orvalin_bench_", 0), 0u);
  EXPECT_NE(kept, planted);
  EXPECT_EQ(r.out.find(kept.string()), std::string::npos);  // standard output is the report alone
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The folder may be used by its owner alone. It holds a copy of the imported texts, and the
  // folder for temporary files is commonly open to other users.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(kept / "db"));
  // The two export files are scratch files of the work. Even with --keep they are removed, and the
  // store is what stays.
  EXPECT_FALSE(fs::exists(kept / "orig.md"));
  EXPECT_FALSE(fs::exists(kept / "zufall.md"));

  std::ifstream in(planted / "keep.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  fs::remove_all(kept);
  // After the kept folder is removed by hand the planted one is left, and nothing else: the run
  // made a single folder under TMPDIR.
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{"orvalin_bench_1"});
}

}  // namespace
}  // namespace orvalin::cli
