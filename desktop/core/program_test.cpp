// The program facts and the small shell commands: app_info and os_user
// under each environment, the agreement and the notices, open_site through
// an xdg-open stand-in, theme and print of the calling window, the link
// window slot, and quitting.
#include "desktop/core/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/core/headless_port.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
using orvtest::EnvVar;

// An unset variable (nullopt) and an empty one ("") are different cases here, hence the optionals.
struct PgmUserCase {
  std::optional<std::string> user;
  std::optional<std::string> username;
  std::string want;
};

// USER wins whenever it is set and readable as UTF-8, even when empty. Otherwise USERNAME is tried
// under the same rule, and "lokal" is the last resort. The bytes \xff and a lone \xc3 are not
// valid UTF-8, so {"\xff", "\xc3"} falls through both variables.
const PgmUserCase kPgmUserCases[] = {
    {std::nullopt, std::nullopt, "lokal"},
    {"", "nina", ""},
    {"anna", "nina", "anna"},
    {std::nullopt, "nina", "nina"},
    {std::nullopt, "", ""},
    {"\xff\xfe", "nina", "nina"},
    {"\xff", "\xc3", "lokal"},
    // Not refused here: the session commands check the name they are given.
    {"a\tb", std::nullopt, "a\tb"},
};

// Checks os_user directly and again as the os_user member of app_info, so the two cannot drift
// apart.
TEST(DesktopProgram, OsUserAndAppInfoFollowTheEnvironment) {
  for (const PgmUserCase& c : kPgmUserCases) {
    EnvVar user("USER", c.user), username("USERNAME", c.username);
    EXPECT_EQ(os_user(), c.want) << c.user.value_or("(unset)") << " / " << c.username.value_or("(unset)");
    const Json want = Json::object({{"default_port", Json(uint64_t{49494})},
                                    {"os", Json("linux")},
                                    {"os_user", Json(c.want)},
                                    {"release_date", Json("2026-11-29")},
                                    {"version", Json("1.0.0")}});
    EXPECT_EQ(app_info(), want);
  }
  EnvVar user("USER", "anna");
  // Compares the written text as well as the value: this pins the key order, the missing blanks
  // and the port as a bare number.
  EXPECT_EQ(app_info().dump(),
            "{\"default_port\":49494,\"os\":\"linux\",\"os_user\":\"anna\",\"release_date\":\"2026-11-29\","
            "\"version\":\"1.0.0\"}");
}

// The pointer and size checks are ASSERTs because the lines after them dereference the object and
// index its members.
TEST(DesktopProgram, AgreementAndNotices) {
  const Json eula = eula_text();
  ASSERT_NE(eula.if_object(), nullptr);
  ASSERT_EQ(eula.if_object()->size(), 2u);
  EXPECT_EQ(eula.if_object()->at(0).key, "text");
  EXPECT_EQ(eula.if_object()->at(1).key, "version");
  EXPECT_EQ(*eula.find("version"), Json("1.0"));
  // The agreement is the one both programs ship.
  EXPECT_EQ(*eula.find("text")->if_string(), orvtest::read_file(orvtest::data_path("../../cli/texts/EULA.md")));

  const std::string_view notices = third_party_text();
  EXPECT_TRUE(notices.starts_with("# ")) << notices.substr(0, 80);
  // Looks only for the names of the components, so the wording of the notices may change freely.
  for (const char* component : {"zlib", "OpenSSL", "libargon2", "GMP", "toml++", "GTK", "WebKitGTK"})
    EXPECT_NE(notices.find(component), std::string_view::npos) << component;
}

// An xdg-open that writes into the folder named by PGM_STUB_OUT its
// arguments (one a line), its environment, where its standard input and
// output lead, and whether descriptor PGM_STUB_FD reached it; then it ends
// with PGM_STUB_STATUS.
struct PgmOpenStub {
  orvtest::TempDir dir;
  // Optional because they are set in the constructor's body, once the folder and the script they
  // refer to exist.
  std::optional<EnvVar> path, out, status;

  explicit PgmOpenStub(int exit_status = 0) {
    fs::create_directory(dir / "bin");
    orvtest::write_file(dir / "bin" / "xdg-open",
                        "#!/bin/sh\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$PGM_STUB_OUT/argv\"\n"
                        "env > \"$PGM_STUB_OUT/env\"\n"
                        "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1)\n"
                        "printf '%s\\n%s\\n' \"$s0\" \"$s1\" > \"$PGM_STUB_OUT/std\"\n"
                        "if [ -e /proc/$$/fd/$PGM_STUB_FD ]; then echo kept; else echo closed; fi > \"$PGM_STUB_OUT/fd\"\n"
                        "exit \"$PGM_STUB_STATUS\"\n");
    // Without the execute permission the search through PATH would not run the script.
    fs::permissions(dir / "bin" / "xdg-open", fs::perms::owner_all);
    const char* old = std::getenv("PATH");
    // The stub's folder comes first so that it hides a real xdg-open. The old PATH stays behind it
    // because the script itself needs tools such as env and readlink.
    path.emplace("PATH", (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin"));
    out.emplace("PGM_STUB_OUT", dir.path().string());
    status.emplace("PGM_STUB_STATUS", std::to_string(exit_status));
  }
  // Nothing means the stub never ran; a run without arguments would leave an empty file instead.
  std::optional<std::string> argv() const {
    if (!fs::exists(dir / "argv")) return std::nullopt;
    return orvtest::read_file(dir / "argv");
  }
  std::string env() const { return orvtest::read_file(dir / "env"); }
  std::string std_streams() const { return orvtest::read_file(dir / "std"); }
  std::string fd() const { return orvtest::read_file(dir / "fd"); }
};

// Covers which page names are accepted, the exact address each one gives, and what the started
// process inherits: arguments, environment, standard streams and descriptors.
TEST(DesktopProgram, OpenSiteRunsXdgOpenWithTheAddressAlone) {
  struct Case {
    const char* page;
    const char* address;  // nullptr: refused
  };
  // Page names must match exactly: another case, a trailing blank, an empty name or a complete
  // address are all refused.
  const Case cases[] = {
      {"updates", "https://www.orvalin.de/updates?version=1.0.0&datum=2026-11-29"},
      {"handbuch", "https://www.orvalin.de/handbuch"},
      {"Updates", nullptr},
      {"handbuch ", nullptr},
      {"", nullptr},
      {"https://example.org", nullptr},
  };
  // Set in the test's own environment, which a child process would inherit unless open_site takes
  // them out.
  EnvVar password("ORVALIN_PASSWORD", "geheim-123"), new_password("ORVALIN_NEW_PASSWORD", "neu-456");
  // A descriptor the program holds without close-on-exec (a listening
  // socket, say) must not live on in the opened browser.
  const int held = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(held, 0);
  // Tells the script which descriptor number to look for among its own; the number is only known
  // after the open above.
  EnvVar held_fd("PGM_STUB_FD", std::to_string(held));
  for (const Case& c : cases) {
    // A fresh folder for each case, so output of an earlier run cannot be taken for this one's.
    PgmOpenStub stub;
    auto opened = open_site(c.page);
    if (c.address == nullptr) {
      ASSERT_FALSE(opened) << c.page;
      EXPECT_EQ(opened.error().code, "BAD_REQUEST") << c.page;
      EXPECT_EQ(opened.error().key, "BAD_REQUEST.site_page") << c.page;
      // The refused name comes back unchanged as a parameter, trailing blank included.
      EXPECT_EQ(opened.error().params, (std::map<std::string, std::string>{{"page", c.page}})) << c.page;
      EXPECT_EQ(stub.argv(), std::nullopt) << c.page << ": nothing may start";
      continue;
    }
    ASSERT_TRUE(opened) << c.page << ": " << opened.error().message;
    // Waited for: what the stub wrote is there when the command returns.
    EXPECT_EQ(stub.argv(), std::string(c.address) + "\n") << c.page;
    const std::string env = stub.env();
    // Shows that the environment does reach the stub; without this the searches for the passwords
    // below would also pass on an empty one.
    EXPECT_NE(env.find("PGM_STUB_OUT="), std::string::npos);
    EXPECT_EQ(env.find("ORVALIN_PASSWORD"), std::string::npos) << env;
    EXPECT_EQ(env.find("ORVALIN_NEW_PASSWORD"), std::string::npos) << env;
    // Searches for the value too, in case it were passed on under another name.
    EXPECT_EQ(env.find("geheim-123"), std::string::npos);
    EXPECT_EQ(stub.std_streams(), "/dev/null\n/dev/null\n") << c.page;
    EXPECT_EQ(stub.fd(), "closed\n") << c.page;
  }
  ::close(held);
}

// Separates two failures: a tool that starts and ends with an error still counts as success, while
// a tool that cannot be started gives INTERNAL.
TEST(DesktopProgram, OpenSiteReportsOnlyAFailureToStart) {
  {
    // The tool's own failure is not the command's: the page may still open.
    PgmOpenStub stub(4);
    auto opened = open_site("handbuch");
    EXPECT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(stub.argv(), "https://www.orvalin.de/handbuch\n");
  }
  orvtest::TempDir empty;
  // PATH now names an empty folder alone, so no xdg-open can be found.
  EnvVar path("PATH", empty.path().string());
  auto opened = open_site("updates");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, "INTERNAL");
  EXPECT_EQ(opened.error().key, "INTERNAL");
  EXPECT_TRUE(opened.error().params.empty());
  EXPECT_NE(opened.error().message.find("xdg-open"), std::string::npos) << opened.error().message;
}

// Only the exact text "dark" selects the dark theme; every other text in the table, "Dark" and
// "dark " included, gives light.
TEST(DesktopProgram, ThemeAndPrintActOnTheCallingWindow) {
  struct Case {
    const char* theme;
    Theme want;
  };
  const Case cases[] = {{"dark", Theme::dark}, {"Dark", Theme::light}, {"DARK", Theme::light},
                        {"light", Theme::light}, {"", Theme::light},      {"dark ", Theme::light},
                        {"sepia", Theme::light}};
  HeadlessPort port(1);
  port.add_window("main", true);
  port.add_window("ws-2", false);
  for (const Case& c : cases) {
    // The other window is set to dark in each round, so a call for "main" that changed both
    // windows would be noticed in the light cases.
    ASSERT_TRUE(window_theme(port, Window{"ws-2"}, "dark"));
    ASSERT_TRUE(window_theme(port, Window{"main"}, c.theme)) << c.theme;
    EXPECT_EQ(port.theme("main"), c.want) << c.theme;
    EXPECT_EQ(port.theme("ws-2"), Theme::dark) << c.theme;
  }
  ASSERT_TRUE(print_window(port, Window{"ws-2"}));
  EXPECT_EQ(port.prints("ws-2"), 1u);
  EXPECT_EQ(port.prints("main"), 0u);

  // The port's next theme call fails with this text, which must arrive as the message of an
  // INTERNAL error.
  port.fail_next("theme", "no such window");
  auto themed = window_theme(port, Window{"main"}, "dark");
  ASSERT_FALSE(themed);
  EXPECT_EQ(themed.error(), (CmdError{"INTERNAL", "INTERNAL", {}, "no such window"}));
  // The last case, "sepia", left the window light, so a dark theme here would mean that the failed
  // call had still taken effect.
  EXPECT_EQ(port.theme("main"), Theme::light);
  port.fail_next("print", "printing refused");
  auto printed = print_window(port, Window{"main"});
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error(), (CmdError{"INTERNAL", "INTERNAL", {}, "printing refused"}));
}

// Labels that begin with "ws-" are stored; others are accepted without an error and leave the slot
// as it was.
TEST(DesktopProgram, LinkWindowKeepsTheLastWorkspaceLabel) {
  struct Step {
    const char* set;
    std::optional<std::string> then;
  };
  // The steps share one state and build on each other. After "ws-3" the label "main" changes
  // nothing; "ws" lacks the hyphen and is ignored, "ws-" is just enough, and " ws-4" fails because
  // of its leading blank.
  const Step steps[] = {
      {"main", std::nullopt},  {"pane-NL", std::nullopt}, {"", std::nullopt}, {"WS-1", std::nullopt},
      {"ws-3", "ws-3"},        {"main", "ws-3"},          {"ws", "ws-3"},     {"ws-", "ws-"},
      {"ws-10", "ws-10"},      {" ws-4", "ws-10"},
  };
  AppState state;
  auto before = link_window_get(state);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, std::nullopt);
  for (const Step& s : steps) {
    ASSERT_TRUE(link_window_set(state, s.set)) << s.set;
    auto got = link_window_get(state);
    ASSERT_TRUE(got) << s.set;
    EXPECT_EQ(*got, s.then) << s.set;
  }
}

// An exception that leaves the scope while the guard is held poisons the slot; afterwards both
// reading and writing must report the lock error.
TEST(DesktopProgram, PoisonedLinkWindowSlotGivesTheLockError) {
  AppState state;
  try {
    auto held = state.link_window.lock();
    ASSERT_TRUE(held);
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  const CmdError lock_error{"INTERNAL", "INTERNAL.lock", {}, "Internal error (lock poisoned)"};
  // The second round shows that reporting the error does not clear the poisoning.
  for (int round = 0; round < 2; ++round) {
    auto got = link_window_get(state);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), lock_error);
    auto set = link_window_set(state, "ws-1");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), lock_error);
  }
  // A label that is not taken never touches the slot.
  EXPECT_TRUE(link_window_set(state, "main"));
}

// Compares the whole list of exits, so a second exit request would fail the test as well as a code
// other than 0.
TEST(DesktopProgram, QuitAsksTheShellToExitWithZero) {
  HeadlessPort port(1);
  app_quit(port);
  EXPECT_EQ(port.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace orvalin::desktop
