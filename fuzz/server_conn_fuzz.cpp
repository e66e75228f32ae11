// The server's side of one connection over arbitrary client bytes: the
// first frame and its login, then the request loop, over a plain in-memory
// stream in place of TLS.
//
// Input: one mode byte, then the bytes the client sends. Mode bit 0 set: a
// valid password login frame goes first, so the input mostly exercises the
// requests of a logged-in connection; clear: the input is the very first
// frame. The served store lives in a temporary folder for the whole run; its
// one account is a plain user whose password check is a cheap stand-in.
//
// Every input must end in well-formed replies, never a crash or a hang; the
// connection's live session is gone once it ends, and the count of
// connections before login is back where it was.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/protocol/stream_testutil.h"
#include "core/serve/server.h"

using orvdb::val::Val;
namespace server = orvalin::server;
namespace protocol = orvalin::protocol;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

constexpr std::string_view kPhc = "fuzz-phc";
constexpr std::string_view kPassword = "fuzz-password";

struct World {
  fs::path dir;
  std::shared_ptr<server::Shared> shared;
  std::shared_ptr<server::Hub> hub;
  std::string login_frame;
};

fs::path& work_dir() {
  static fs::path p;
  return p;
}

void remove_work_dir() {
  std::error_code ec;
  if (!work_dir().empty()) fs::remove_all(work_dir(), ec);
}

World& world() {
  static World* w = [] {
    auto* out = new World;
    std::string tmpl = (fs::temp_directory_path() / "orvalin-conn-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp", tmpl);
    out->dir = fs::path(tmpl) / "srv";
    work_dir() = fs::path(tmpl);
    std::atexit(remove_work_dir);
    auto st = orvalin::store::Store::create(out->dir, orvalin::store::StoreRole::server);
    if (!st) die("store", st.error().to_string());
    if (!st->add_user("fuzz", orvalin::model::Role::user, orvalin::model::AccountKind::human, kPhc))
      die("user", "");
    if (!st->create_realm_owned(3, "notes", "", "fuzz", std::nullopt)) die("realm", "");
    // Waits end at once: the input cannot hold the run.
    out->shared = server::Shared::create(std::move(*st), orvalin::health::process(),
                                         server::Options{.wait_cut = std::chrono::milliseconds(0)});
    server::Limits limits;
    limits.refusal_delay = std::chrono::milliseconds(0);
    limits.verify = [](std::string_view pw, std::string_view phc) { return pw == kPassword && phc == kPhc; };
    out->hub = std::make_shared<server::Hub>(std::move(limits));
    protocol::req::Login login;
    login.protocols = {2};
    login.credential = protocol::req::PasswordLogin{"fuzz", std::string(kPassword)};
    auto text = protocol::Request(login).to_val().to_json();
    out->login_frame = orvalin::protocol_test::frame_bytes(*text);
    return out;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  std::string in = (data[0] & 1) ? w.login_frame : std::string();
  in.append(reinterpret_cast<const char*>(data + 1), size - 1);
  orvalin::protocol_test::MemStream stream(std::move(in));

  w.hub->before_login().fetch_add(1);
  bool logged_in = false;
  server::Transport t;
  t.stream = &stream;
  t.peer = "fuzz";
  t.on_login = [&]() -> orvalin::Result<void> {
    if (logged_in) die("login counted twice", "");
    logged_in = true;
    w.hub->before_login().fetch_sub(1);
    return {};
  };
  server::converse(w.shared, *w.hub, t);
  if (!logged_in) w.hub->before_login().fetch_sub(1);
  if (w.hub->before_login().load() != 0) die("connections before login miscounted", "");

  // A password change through the input would lock later inputs out.
  {
    auto st = w.shared->lock();
    if (!st) die("lock", st.error().to_string());
    auto found = (*st)->find_user("fuzz");
    if (!found || !*found) die("account gone", "");
    if ((*found)->second != kPhc && !(*st)->set_password("fuzz", kPhc)) die("password reset", "");
  }

  auto live = w.shared->live_sessions();
  if (!live || !live->empty()) die("a live session outlived its connection", "");

  // Every reply is one well-formed frame of an object with "ok".
  orvalin::protocol_test::MemStream replies(stream.out);
  for (;;) {
    auto m = protocol::read_msg(replies);
    if (!m) die("a reply that does not read", m.error().to_string());
    if (!*m) break;
    const Val* ok = (*m)->get("ok");
    if (ok == nullptr || ok->if_bool() == nullptr) die("a reply without ok", *(*m)->to_json());
    if (!*ok->if_bool() && ((*m)->get("code") == nullptr || (*m)->get("key") == nullptr))
      die("a failure without code or key", *(*m)->to_json());
  }
  return 0;
}
