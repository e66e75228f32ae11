// Command calls from arbitrary bytes: what a front end (or a page gone
// wrong) may send the desktop's dispatcher.
//
// Input: lines; each line is one call. Its first byte picks the name: below
// the number of commands it is that command (so most inputs reach a row),
// else the name is the line up to its first TAB. The rest of the line is the
// argument text: a JSON document when it parses, else raw bytes handed on as
// a JSON string. Each call runs against a single-user store in a temporary
// folder and must end in exactly one reply form (none for a name that is no
// command), with the right JSON for its form; the session must still be
// open afterwards.
//
// Commands that reach files or programs outside the work folder once they
// are built (paths, connections, servers, the opened page, quitting) are
// left out: the fuzzer must not write or start anything elsewhere.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "desktop/core/app_state.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"

namespace fs = std::filesystem;
namespace dk = orvalin::desktop;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

const std::set<std::string_view>& left_out() {
  static const std::set<std::string_view> names = {"open_site",         "app_quit",
                                                   "local_open",        "session_close",
                                                   "client_connect",    "client_offline",
                                                   "client_reconnect",  "client_logout",
                                                   "client_probe",      "client_trust",
                                                   "client_has_token",  "client_base_default",
                                                   "server_init",       "server_start",
                                                   "tour_capture",      "tour_log",
                                                   "tour_temp_dir",     "tour_cleanup",
                                                   "tour_fresh_db",     "outline_export",
                                                   "snapshot_export",   "ladestation_test",
                                                   "ladestation_apply", "export_local",
                                                   "export_server",     "export_template_save",
                                                   "export_config_set", "pandoc_probe",
                                                   "package_info",      "package_test",
                                                   "package_apply",     "package_export",
                                                   "archive_list",      "archive_open",
                                                   "backup_call",       "attach_add",
                                                   "attach_open",       "attach_reveal"};
  return names;
}

struct World {
  fs::path root;
  dk::AppState state;
  dk::HeadlessPort port{1};

  World() {
    char tmpl[] = "/tmp/dispatch_fuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp", "");
    root = tmpl;
    port.manage(state);
    port.add_window("main", true);
    open();
  }
  void open() {
    auto info = dk::local_open(state, (root / "store").string(), !fs::exists(root / "store"));
    if (!info) die("local_open", info.error().message);
  }
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(world().root, ec);
      fs::remove_all(world().port.root(), ec);
    });
    return made;
  }();
  return *w;
}

struct Seen {
  int calls = 0;
  dk::ReplyForm form = dk::ReplyForm::value;
  dk::Json value;
};

void check(const Seen& seen, bool handled, std::string_view name) {
  if (!handled) {
    if (seen.calls != 0) die("an unknown name was answered", name);
    for (std::string_view n : dk::command_names()) {
      if (n == name) die("a command was not handled", name);
    }
    return;
  }
  if (seen.calls != 1) die("a call not answered exactly once", name);
  switch (seen.form) {
    case dk::ReplyForm::value:
      break;
    case dk::ReplyForm::text:
      if (!seen.value.if_string()) die("a text reply that is no string", seen.value.dump());
      break;
    case dk::ReplyForm::error: {
      const dk::Json::Object* o = seen.value.if_object();
      if (!o || o->size() != 4 || !seen.value.find("code") || !seen.value.find("key") || !seen.value.find("message") ||
          !seen.value.find("params") || !seen.value.find("params")->if_object()) {
        die("an error reply that is no error object", seen.value.dump());
      }
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto names = dk::command_names();
  size_t start = 0;
  int lines = 0;
  while (start < input.size() && lines++ < 16) {
    const size_t lf = input.find('\n', start);
    std::string_view line = input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? input.size() : lf + 1;
    if (line.empty()) continue;
    std::string name;
    std::string_view rest;
    const auto pick = static_cast<unsigned char>(line[0]);
    if (pick < names.size()) {
      name = names[pick];
      rest = line.substr(1);
    } else {
      const size_t tab = line.find('\t');
      name = line.substr(0, tab);
      rest = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    if (left_out().count(name)) continue;

    dk::Call call;
    call.name = name;
    auto parsed = dk::Json::parse(rest);
    call.args = parsed ? std::move(*parsed) : dk::Json(std::string(rest));
    call.window = dk::Window{"main"};
    call.port = &w.port;
    Seen seen;
    std::mutex mu;
    call.reply = [&seen, &mu](dk::ReplyForm form, dk::Json v) {
      std::lock_guard<std::mutex> lk(mu);
      ++seen.calls;
      seen.form = form;
      seen.value = std::move(v);
    };
    const bool handled = dk::dispatch(std::move(call));
    w.port.wait_idle();
    check(seen, handled, name);
  }
  auto info = dk::session_info(w.state);
  if (!info || !*info) die("the session is gone", info ? "closed" : info.error().message);
  return 0;
}
