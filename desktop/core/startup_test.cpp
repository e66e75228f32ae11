/*
 * Checks the native menu, the start and exit handling and the recording HeadlessPort without a
 * real desktop. The tests give the port a settings file, windows or a failure announced in
 * advance, call the code under test, and then read back what the port recorded: menus, events,
 * exits. The start and exit tests share one AppState with the port and trigger the exit handling
 * through port.exit, which works once run has stored the handler. A real TCP server and real
 * stores on disk prove that the exit lets go of its resources.
 */
#include "desktop/core/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/menu.h"
#include "desktop/core/menu_cmds.h"
#include "desktop/core/sessions.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

// Writes the settings file where the shell's config folder is.
void startup_settings(HeadlessPort& port, std::string_view text) {
  fs::path dir = port.config_dir().value();
  // The port names its folder without creating it, so the folder has to exist before the file can
  // be written.
  fs::create_directories(dir);
  orvtest::write_file(dir / "einstellungen.json", text);
}

// Whether a TCP connection to "127.0.0.1:port" is accepted.
bool startup_accepts(const std::string& address) {
  uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With no listener on the port the kernel refuses a loopback connection at once, so a stopped
  // server shows as false without a wait.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(DesktopMenu, BuildsTheSevenSubmenusFromLabels) {
  Menu m = build_menu({{"view", "Ansicht"}, {"cmd.save", "Sichern\tStrg+S"}, {"quit", "Beenden"}});
  // An assertion that ends the test, because the loop and the checks below index the submenus up
  // to 6.
  ASSERT_EQ(m.submenus.size(), 7u);
  const char* keys[] = {"app", "file", "edit", "go", "view", "window", "help"};
  // Parallel to the keys above. The one submenu with a label here is "view", so it shows "Ansicht"
  // while the other six fall back to their built-in titles.
  const char* titles[] = {"Orvalin", "File", "Edit", "Go", "Ansicht", "Window", "Help"};
  size_t commands = 0, separators = 0;
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(m.submenus[i].id, keys[i]);
    EXPECT_EQ(m.submenus[i].label, titles[i]);
    EXPECT_TRUE(m.submenus[i].enabled);
    for (const MenuItem& it : m.submenus[i].items) {
      if (it.kind == MenuItem::Kind::command) {
        ++commands;
        EXPECT_FALSE(it.enabled) << it.id;  // created disabled
      }
      // The comparison adds 1 for a separator and 0 for any other kind.
      separators += it.kind == MenuItem::Kind::separator;
    }
  }
  // 45 rows: 36 command entries and 9 separators, plus the submenus' own separators.
  EXPECT_EQ(commands, 36u);
  // That makes 17 in all. A separator added to any submenu has to be counted here as well.
  EXPECT_EQ(separators, 9u + 3 + 1 + 2 + 1 + 1);  // app 3, file 1, edit 2, view 1, window 1
  const MenuItem& file = m.submenus[1];
  EXPECT_EQ(file.items[0].id, "ov-cmd-save");
  EXPECT_EQ(file.items[0].label, "Sichern\tStrg+S");  // unchanged, tab and hint included
  EXPECT_EQ(file.items[0].accelerator, "CmdOrCtrl+S");
  EXPECT_EQ(file.items.back().id, "closeWindow");
  EXPECT_EQ(file.items.back().label, std::nullopt);  // the platform's own text
  const MenuItem& view = m.submenus[4];
  EXPECT_EQ(view.items[0].id, "ov-cmd-tools");
  // The fallback differs by kind: a submenu without a label gets a built-in title, a command entry
  // gets its bare row id without the "ov-cmd-" prefix.
  EXPECT_EQ(view.items[0].label, "tools");  // no label: the row id
  EXPECT_EQ(m.submenus[0].items.back().label, "Beenden");
  EXPECT_TRUE(m.submenus[5].window_menu);
  EXPECT_TRUE(m.submenus[6].help_menu);
  // Equal labels give equal menus. The port tests below rely on this when they compare an
  // installed menu with a freshly built one.
  EXPECT_EQ(build_menu({}), build_menu({}));
}

TEST(DesktopMenu, EnablesExactlyTheGivenRows) {
  Menu m = build_menu({});
  // Collects the enabled command entries in menu order and checks on every call that the standard
  // entries stayed enabled, since enabling commands must not touch them.
  auto enabled = [&] {
    std::vector<std::string> on;
    for (const MenuItem& s : m.submenus) {
      for (const MenuItem& it : s.items) {
        if (it.kind == MenuItem::Kind::command && it.enabled) on.push_back(it.id);
        if (it.kind == MenuItem::Kind::standard) {
          EXPECT_TRUE(it.enabled) << it.id;
        }
      }
    }
    return on;
  };
  // Three of these ids must match nothing: "nosuch" is unknown, "sav" is merely the beginning of a
  // row id, and "ov-cmd-diff" is an entry id where a row id is expected.
  enable_commands(m, {"save", "tools", "nosuch", "sav", "ov-cmd-diff"});
  EXPECT_EQ(enabled(), (std::vector<std::string>{"ov-cmd-save", "ov-cmd-tools"}));
  // Each call sets the whole state and adds nothing to the one before, so an empty list turns off
  // the two entries enabled above.
  enable_commands(m, {});
  EXPECT_TRUE(enabled().empty());
}

TEST(DesktopMenu, CommandsInstallEnableAndRouteChosenEntries) {
  HeadlessPort port(1);
  // Before any menu of the program's own: enabling succeeds, nothing shows.
  ASSERT_TRUE(menu_enable(port, {"save"}));
  EXPECT_FALSE(port.menu());

  ASSERT_TRUE(menu_set(port, {{"view", "Ansicht"}, {"cmd.save", "Sichern\tStrg+S"}}));
  ASSERT_TRUE(port.menu());
  EXPECT_EQ(*port.menu(), build_menu({{"view", "Ansicht"}, {"cmd.save", "Sichern\tStrg+S"}}));
  // The incomplete id "sav" must neither match "save" nor make the call fail.
  ASSERT_TRUE(menu_enable(port, {"save", "sav"}));
  auto on = [&] {
    std::vector<std::string> ids;
    const std::optional<Menu> menu = port.menu();  // a copy: kept while walked
    for (const MenuItem& sub : menu->submenus)
      for (const MenuItem& it : sub.items)
        if (it.kind == MenuItem::Kind::command && it.enabled) ids.push_back(it.id);
    return ids;
  };
  EXPECT_EQ(on(), std::vector<std::string>{"ov-cmd-save"});
  // A rebuild starts with every command entry disabled again.
  ASSERT_TRUE(menu_set(port, {}));
  EXPECT_TRUE(on().empty());
  // Two successful menu_set calls so far. Enabling entries changes the menu in place and does not
  // count as an install.
  EXPECT_EQ(port.menus_installed(), 2u);

  // A failing shell gives INTERNAL with its text; the menu in place stays.
  port.fail_next("menu", "no menu bar");
  auto failed = menu_set(port, {{"view", "Sicht"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INTERNAL");
  EXPECT_EQ(failed.error().message, "no menu bar");
  // Still the menu from the empty labels, so "Sicht" never reached the installed menu.
  EXPECT_EQ(*port.menu(), build_menu({}));
  // Enabling fails under the same operation name as installing, and even an empty id list reaches
  // the shell.
  port.fail_next("menu", "busy");
  EXPECT_FALSE(menu_enable(port, {}));

  // Chosen entries: the focused window gets the row id, else "main"; an
  // entry that is no command entry sends nothing.
  struct Case {
    // Label and focus of each window; no value stands for a focus that could not be read.
    std::vector<std::pair<std::string, std::optional<bool>>> windows;
    std::string chosen;
    std::optional<std::string> to;
    std::string payload;
  };
  // The payload is the entry id without its prefix, as a JSON string: "ov-cmd-save" gives "save",
  // and the bare prefix gives an empty string. A window with unknown focus is passed over for a
  // focused one, and "main" is the target even when no window exists at all.
  const std::vector<Case> cases = {
      {{{"main", false}, {"ws-1", true}}, "ov-cmd-save", "ws-1", R"("save")"},
      {{{"main", false}, {"ws-1", false}}, "ov-cmd-diff", "main", R"("diff")"},
      {{{"ws-2", std::nullopt}, {"ws-3", true}}, "ov-cmd-tools", "ws-3", R"("tools")"},
      {{}, "ov-cmd-", "main", R"("")"},
      {{{"main", true}}, "about", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // A new port for each case, so that the event count below covers this one choice.
    HeadlessPort p(1);
    for (const auto& [label, focus] : c.windows) p.add_window(label, focus);
    on_menu(p, c.chosen);
    auto events = p.events();
    if (!c.to) {
      EXPECT_TRUE(events.empty()) << c.chosen;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.chosen;
    EXPECT_EQ(events[0].name, "orvalin:menu");
    EXPECT_EQ(events[0].to, c.to) << c.chosen;
    EXPECT_EQ(events[0].payload.dump(), c.payload) << c.chosen;
  }
}

// Setup itself succeeds in every case of the table, since unusable settings merely leave the
// shell's default menu in place. What differs is whether a menu gets installed.
TEST(DesktopStartup, SetupInstallsTheSavedMenuOnly) {
  struct Case {
    const char* what;
    std::optional<std::string> settings;  // nothing: no file
    bool menu;
  };
  // An empty label object still counts as saved labels and installs a menu with the fallback
  // texts. One value that is not a string rejects the whole set, so the good "file" label beside
  // the number 1 is not used either.
  const Case cases[] = {
      {"no settings file", std::nullopt, false},
      {"no menuLabels", R"({"theme":"dark"})", false},
      {"empty menuLabels", R"({"menuLabels":{}})", true},
      {"labels", R"({"menuLabels":{"file":"Datei"}})", true},
      {"array", R"({"menuLabels":["x"]})", false},
      {"text", R"({"menuLabels":"x"})", false},
      {"null", R"({"menuLabels":null})", false},
      {"a number among the labels", R"({"menuLabels":{"file":"Datei","go":1}})", false},
      {"damaged file", R"({"menuLabels":{})", false},
      {"top level array", R"([{"menuLabels":{}}])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeadlessPort port(1);
    if (c.settings) startup_settings(port, *c.settings);
    ASSERT_TRUE(setup(port));
    EXPECT_EQ(port.menus_installed(), c.menu ? 1u : 0u);
  }
  HeadlessPort port(1);
  startup_settings(port, R"({"menuLabels":{"file":"Datei"}})");
  ASSERT_TRUE(setup(port));
  EXPECT_EQ(port.menu(), build_menu({{"file", "Datei"}}));
  // A FIFO in the file's place is not waited for.
  HeadlessPort fifo(1);
  fs::create_directories(fifo.config_dir().value());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the start.
  ASSERT_EQ(::mkfifo((fifo.config_dir().value() / "einstellungen.json").c_str(), 0600), 0);
  ASSERT_TRUE(setup(fifo));
  EXPECT_EQ(fifo.menus_installed(), 0u);
  // A failed install ends the setup with the shell's text.
  HeadlessPort failing(1);
  // Empty labels are enough to reach the install step; without saved labels setup would never call
  // the shell and the announced failure would stay unused.
  startup_settings(failing, R"({"menuLabels":{}})");
  failing.fail_next("menu", "no display");
  auto r = setup(failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no display");
}

TEST(DesktopStartup, ExitClosesTheSessionAndStopsTheServer) {
  orvtest::TempDir tmp;
  orvtest::EnvVar user("USER", "tester");
  HeadlessPort port(1);
  AppState state;
  // The headless run returns after setup, so start comes back with 0 here while the exit handler
  // stays registered for the port.exit calls below.
  ASSERT_EQ(start(port, state, [] { return ShellResult<void>{}; }), 0);
  EXPECT_EQ(port.managed(), &state);

  // Nothing open: the exit only raises the generation; twice is harmless.
  port.exit(0);
  EXPECT_EQ(state.generation.load(), 1u);
  port.exit(0);
  EXPECT_EQ(state.generation.load(), 2u);

  // A local session and a server on a free port of 127.0.0.1.
  auto made = store::Store::create(tmp / "local", store::StoreRole::local);
  // Created and closed again first, so that the session opens an existing store that nobody else
  // holds.
  ASSERT_TRUE(made && std::move(*made).close());
  ASSERT_TRUE(local_open(state, (tmp / "local").string(), false));
  auto init = server::init(tmp / "srv", "admin", "admin-password", {"localhost"}, "Desk");
  ASSERT_TRUE(init) << init.error();
  // Port 0 lets the system choose a free port, so parallel test runs do not collide; address()
  // then tells the real one.
  auto running = server::Running::start(tmp / "srv", "127.0.0.1:0");
  ASSERT_TRUE(running) << running.error();
  // Copied now, because the server object is moved into the state's slot next and is gone from
  // there after the exit.
  const std::string address = running->address();
  **state.server.lock() = std::make_unique<server::Running>(std::move(*running));
  // Shows that the server really listened, without which the refused connection after the exit
  // would prove nothing.
  ASSERT_TRUE(startup_accepts(address));

  port.exit(0);
  EXPECT_EQ(port.exits(), (std::vector<int>{0, 0, 0}));
  // The query succeeds and holds no session, which is different from a failed query.
  EXPECT_EQ(session_info(state)->has_value(), false);
  EXPECT_TRUE(**state.server.lock() == nullptr);
  // Stopped and its threads joined before the exit handling returned: the
  // port no longer takes connections, and the store can be opened again.
  EXPECT_FALSE(startup_accepts(address));
  auto again = store::Store::open(tmp / "srv");
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(std::move(*again).close());
}

TEST(DesktopStartup, PoisonedServerSlotDoesNotBlockTheExit) {
  HeadlessPort port(1);
  AppState state;
  port.manage(state);
  // Registers the exit handler directly instead of going through start, so no context, process
  // preparation or menu is involved.
  ASSERT_TRUE(port.run([] { return ShellResult<void>{}; }, [&] { exit_requested(port); }));
  // The exception unwinds through the held guard, and that is what poisons the slot. It is caught
  // here so that the test can go on with the poisoned state.
  try {
    auto g = state.server.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  port.exit(0);
  port.exit(0);
  // One step for each exit: the session is closed before the server slot is looked at, so the
  // poisoned slot does not keep that part from running.
  EXPECT_EQ(state.generation.load(), 2u);
  EXPECT_TRUE(state.server.is_poisoned());
  // Released again each time: a later lock answers at once.
  EXPECT_FALSE(state.server.lock());
}

TEST(DesktopStartup, StartFailuresEndWith101) {
  HeadlessPort port(1);
  AppState state;
  // The context is built on a thread with an 8 MiB stack.
  size_t stack = 0;
  // The builder measures the thread it runs on. Writing to the local variable from there is fine
  // because the call joins the thread before it returns.
  auto measured = build_on_big_stack([&]() -> ShellResult<void> {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return orvdb::unexpected(std::string("no attr"));
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    return {};
  });
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(stack, kContextStack);

  testing::internal::CaptureStderr();
  // The builder's own text must come out behind the fixed prefix, as one line on standard error.
  int status = start(port, state, [] { return ShellResult<void>(orvdb::unexpected(std::string("no resources"))); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kStartFailedStatus);
  EXPECT_EQ(err, "building the application context failed during its creation: no resources\n");
  // A failed context ends the start before the port's run, so setup never had a chance to install
  // a menu.
  EXPECT_EQ(port.menus_installed(), 0u);

  // A failing setup (the saved menu cannot be installed) ends the start.
  startup_settings(port, R"({"menuLabels":{}})");
  // This time the context succeeds and the failure comes from setup through run, hence the other
  // prefix in the expected line.
  port.fail_next("menu", "no display");
  testing::internal::CaptureStderr();
  status = start(port, state, [] { return ShellResult<void>{}; });
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kStartFailedStatus);
  EXPECT_EQ(err, "Orvalin GUI failed to start: no display\n");
}

TEST(DesktopStartup, PreparesTheProcess) {
  // Both variables are set beforehand, so that their absence afterwards is the work of
  // prepare_process.
  orvtest::EnvVar pw("ORVALIN_PASSWORD", "secret-1");
  orvtest::EnvVar npw("ORVALIN_NEW_PASSWORD", "secret-2");
  struct sigaction old {};
  // Signal handling belongs to the whole process, so the old action is kept here and put back at
  // the end for the tests that follow.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &old), 0);
  prepare_process();
  EXPECT_EQ(::getenv("ORVALIN_PASSWORD"), nullptr);
  EXPECT_EQ(::getenv("ORVALIN_NEW_PASSWORD"), nullptr);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // The search upkeep hook is in place, as it must be before any store is opened.
  EXPECT_NE(store::search_upkeep(), nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace orvalin::desktop

namespace orvalin::desktop {
namespace {

TEST(DesktopHeadlessPort, RecordsShellWorkAndRunsThePool) {
  // Declared outside the block so that the path can still be checked once the port is destroyed.
  fs::path root;
  {
    HeadlessPort port(2);
    root = port.root();
    ASSERT_TRUE(fs::is_directory(root));
    // Mode 0700: the owner has every right, group and others have none.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(port.config_dir().value(), root / "config");
    EXPECT_EQ(port.data_dir().value(), root / "data");

    std::vector<std::string> seen;
    // The observer hears of an event in addition to the recorded list, so both must show the same
    // two names in the same order.
    port.on_event([&](const HeadlessPort::Event& ev) { seen.push_back(ev.name); });
    port.emit_all("orvalin:sync", Json::object({{"n", 1}}));
    port.emit_to("main", "orvalin:menu", Json("save"));
    auto events = port.events();
    ASSERT_EQ(events.size(), 2u);
    // No label marks an event for all windows; emit_to records the label it was given.
    EXPECT_EQ(events[0].to, std::nullopt);
    EXPECT_EQ(events[0].payload.dump(), R"({"n":1})");
    EXPECT_EQ(events[1].to, "main");
    EXPECT_EQ(events[1].payload.dump(), R"("save")");
    EXPECT_EQ(seen, (std::vector<std::string>{"orvalin:sync", "orvalin:menu"}));

    port.add_window("main", false);
    port.add_window("ws-1", true);
    port.add_window("ws-2", std::nullopt);
    auto windows = port.windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[1].label, "ws-1");
    EXPECT_EQ(windows[1].focused, true);
    EXPECT_EQ(windows[2].focused, std::nullopt);

    ASSERT_TRUE(port.set_theme(Window{"ws-1"}, Theme::dark));
    ASSERT_TRUE(port.print(Window{"ws-1"}));
    EXPECT_EQ(port.theme("ws-1"), Theme::dark);
    // The theme is kept per window: setting it for "ws-1" leaves "main" without one.
    EXPECT_EQ(port.theme("main"), std::nullopt);
    EXPECT_EQ(port.prints("ws-1"), 1u);
    // One failure for the next operation of that name, then success again.
    port.fail_next("print", "no printer");
    auto failed = port.print(Window{"ws-1"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no printer");
    EXPECT_TRUE(port.print(Window{"ws-1"}));
    // The failed attempt is not counted: one print before it and one after it make 2.
    EXPECT_EQ(port.prints("ws-1"), 2u);

    // Enabling before a menu of the program's own exists changes nothing.
    ASSERT_TRUE(port.enable_menu({"save"}));
    EXPECT_EQ(port.menu(), std::nullopt);
    ASSERT_TRUE(port.install_menu(build_menu({})));
    ASSERT_TRUE(port.enable_menu({"save"}));
    // The first entry of the file submenu is the save command, which build_menu creates disabled.
    EXPECT_TRUE(port.menu()->submenus[1].items[0].enabled);

    // The pool runs tasks beside the caller; wait_idle waits for all.
    std::atomic<int> ran{0};
    // The tasks hold a reference to the local counter, so wait_idle must return before the counter
    // goes out of scope. It is atomic because several pool threads may raise it at once.
    for (int i = 0; i < 50; ++i) port.spawn([&] { ++ran; });
    port.wait_idle();
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(port.open_tool(), (std::vector<std::string>{"xdg-open"}));
  }
  // Destroying the port removes its whole folder.
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace orvalin::desktop
