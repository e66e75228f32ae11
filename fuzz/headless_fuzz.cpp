// Headless request lines from arbitrary bytes: what an agent or script may
// write to a headless loop.
//
// Input: the data, split into lines at LF as the loop reads it. Each line
// goes to a client engine over a single-user profile and to a server engine
// whose directory can never hold a server. Each line must give one reply
// line or none (a blank line), never a crash; a reply is one JSON object on
// one line (or the fixed fallback line), and both engines must answer the
// next request after it.
//
// Operations that name files or folders of the computer are left out: the
// fuzzer must not write outside its work folder.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "core/headless/client_engine.h"
#include "core/headless/lines.h"
#include "core/headless/loop.h"
#include "core/headless/server_engine.h"
#include "core/protocol/request.h"
#include "engine/value/utf8.h"

using orvdb::val::Val;
namespace fs = std::filesystem;
namespace hl = orvalin::headless;

namespace {

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The operations a fuzzed line may reach: the store's own and the
// engines'; nothing that reads or writes a named file, and no password
// hashing per input.
bool allowed(std::string_view op) {
  if (!orvalin::protocol::op_index(op)) return true;  // unknown: refused by name
  for (std::string_view ok : {"status", "catalog", "realms", "realm_create", "realm_names", "ubahn_list",
                              "ubahn_create", "ubahn_names", "anchor_create", "version_create", "get", "put",
                              "delete", "append", "list", "journal", "users", "login", "logout",
                              "realm_check", "outline_get"}) {
    if (op == ok) return true;
  }
  return false;
}

// The work folder, removed when the process ends.
fs::path& root_dir() {
  static fs::path root;
  return root;
}

struct World {
  fs::path root;
  std::optional<hl::ClientEngine> client;
  std::optional<hl::ServerEngine> server;

  World() {
    char tmpl[] = "/tmp/headless_fuzz.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) die("mkdtemp", "");
    root = tmpl;
    root_dir() = root;
    hl::Profile p;
    p.mode = hl::Mode::single;
    p.user = "fuzz";
    p.instance = "fuzz";
    auto made = hl::profile_init(root / "profile", p);
    if (!made) die("profile", made.error().to_string());
    auto e = hl::ClientEngine::open(root / "profile");
    if (!e) die("open", e.error().to_string());
    client.emplace(std::move(*e));
    // A file where the server folder's parent would be: no store, no
    // server, ever.
    std::ofstream(root / "blocked") << "x";
    server.emplace(root / "blocked" / "srv");
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root_dir(), ec);
    });
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void check(const std::optional<std::pair<std::string, bool>>& reply, std::string_view line) {
  if (!reply) {
    auto parsed = hl::parse_request(line);
    if (!parsed || *parsed) die("no reply to a request line", line);
    return;
  }
  const std::string& text = reply->first;
  if (text.find('\n') != std::string::npos) die("a reply over two lines", text);
  auto v = Val::from_json(text);
  if (!v || !v->is_dict()) die("a reply that is no JSON object", text);
  if (v->get("ok") == nullptr) die("a reply without ok", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  int lines = 0;
  while (start <= input.size() && lines++ < 16) {
    const size_t lf = input.find('\n', start);
    std::string_view line = input.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    start = lf == std::string_view::npos ? input.size() + 1 : lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The reader stops the loop at a line that is not UTF-8.
    if (!orvdb::utf8::valid(line)) break;
    if (auto parsed = hl::parse_request(line); parsed && *parsed && !allowed(hl::op_of(**parsed))) continue;
    check(hl::handle_line(*w.client, line), line);
    check(w.server->handle(line), line);
    if (w.server->running()) die("a server started", line);
  }
  auto next = hl::handle_line(*w.client, R"({"op":"profile","id":1})");
  if (!next || next->first.find(R"("ok":true)") == std::string::npos) die("client engine gone", next ? next->first : "");
  auto status = w.server->handle(R"({"op":"server_status"})");
  if (!status || status->first.find(R"("running":false)") == std::string::npos) {
    die("server engine gone", status ? status->first : "");
  }
  return 0;
}
