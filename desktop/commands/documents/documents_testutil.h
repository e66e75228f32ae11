// The desktop fixture with what the document command tests add: content
// written on the server's side or into the current local session, drafts,
// the session's mode, the server stopped under a client, and the search
// upkeep installed as the program does. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/protocol/request.h"
#include "core/search/docs.h"
#include "core/serve/session.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/core/desktop_testutil.h"
#include "desktop/core/sessions.h"

namespace orvalin::desktop::testutil {

inline constexpr uint64_t kS = 100000000;

class DocsFx : public DesktopServerFx {
 protected:
  // Search data kept up with every write, as the program installs it at
  // start, before any store opens.
  void SetUp() override {
    store::search::install();
    DesktopServerFx::SetUp();
  }
  void TearDown() override {
    DesktopServerFx::TearDown();
    store::install_search_upkeep(nullptr);
  }
  std::string mode() {
    auto i = session_info(state());
    return i && *i ? (*i)->mode : std::string("none");
  }
  // A cell written on the server's side (u-Bahns made as needed).
  void server_put(const model::Addr& a, std::string_view text) {
    session::Session s = server_side();
    ensure_ubahn(s, a.realm, a.u);
    auto put = s.put_text(a, text);
    ASSERT_TRUE(put) << put.error().to_string();
  }
  // A cell written into the current session (single or hosted).
  void session_put(const model::Addr& a, std::string_view text) {
    auto r = with_session(state(), [&](session::Session& s) -> Result<uint64_t> {
      ensure_ubahn(s, a.realm, a.u);
      return s.put_text(a, text);
    });
    ASSERT_TRUE(r) << r.error().key;
  }
  // A realm of the current session (single).
  void session_realm(uint64_t realm, std::string_view name) {
    auto r = with_session(state(), [&](session::Session& s) { return s.realm_create(realm, name); });
    ASSERT_TRUE(r) << r.error().key;
  }
  // A draft of the open drafts database on top of the cell's text.
  void draft(const model::Addr& a, std::string_view text) {
    auto saved = drafts_db()->save(a, text, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  // The client whose server went away.
  void stop_server() { running_.reset(); }

  static void ensure_ubahn(session::Session& s, uint64_t realm, uint64_t u) {
    for (;;) {
      auto listed = s.execute(protocol::req::UbahnList{.realm = realm});
      if (!listed) return;
      const orvdb::val::Val* rows = listed->get("ubahns");
      uint64_t have = rows != nullptr && rows->if_list() != nullptr ? rows->if_list()->size() : 0;
      if (have >= u) return;
      if (!s.execute(protocol::req::UbahnCreate{.realm = realm, .short_ = "u" + std::to_string(have + 1), .long_ = ""}))
        return;
    }
  }
};

// The value of a key of a JSON object, "?" when missing.
inline std::string field(const Json& j, std::string_view key) {
  const Json* v = j.find(key);
  return v == nullptr ? std::string("?") : v->dump();
}

}  // namespace orvalin::desktop::testutil
