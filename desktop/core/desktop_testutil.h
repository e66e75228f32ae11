// The desktop's state and headless port beside a real server on loopback:
// realms 3 "drei" (ulla writes), 4 "vier" and 5 "fuenf" (ulla reads), the
// connection folder that trusts the server, and the openings of every
// session mode. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/client/drafts.h"
#include "core/attach/attach_ops.h"
#include "core/client/trust.h"
#include "core/serve/server_testutil.h"
#include "core/serve/session.h"
#include "desktop/core/app_state.h"
#include "desktop/core/client_session.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"
#include "desktop/core/settings.h"
#include "desktop/core/watchers.h"
#include "testing/testing.h"

namespace orvalin::desktop::testutil {

namespace fs = std::filesystem;

inline constexpr std::string_view kUser = "ulla";
inline constexpr std::string_view kPassword = "ulla-password";

inline std::string key_of(const CmdError& err) { return err.key; }
template <class T>
std::string key_of(const CmdResult<T>& r) {
  return r ? std::string("ok") : r.error().key;
}

// Leaves the slot's scope by an exception while holding it: poisoned for ever.
template <class T>
void poison_slot(Slot<T>& slot) {
  try {
    auto g = slot.lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

class DesktopServerFx : public server::testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(start());
    using namespace protocol::req;
    local(RealmCreate{.realm = 3, .name = "drei", .long_ = ""});
    local(RealmCreate{.realm = 4, .name = "vier", .long_ = ""});
    local(RealmCreate{.realm = 5, .name = "fuenf", .long_ = ""});
    local(UserAdd{.name = std::string(kUser), .password = std::string(kPassword)});
    UserUpdate up;
    up.name = std::string(kUser);
    up.restricted = true;
    local(std::move(up));
    local(GrantSet{.user = std::string(kUser), .realm = 3, .read = true, .write = true});
    local(GrantSet{.user = std::string(kUser), .realm = 4, .read = true, .write = false});
    local(GrantSet{.user = std::string(kUser), .realm = 5, .read = true, .write = false});
    port_ = std::make_unique<HeadlessPort>();
    state_ = std::make_unique<AppState>();
    port_->manage(*state_);
    // Watchers end soon after their session: short polls and pauses.
    state_->periods.retry = std::chrono::milliseconds(50);
    state_->periods.hosted_retry = std::chrono::milliseconds(50);
    state_->periods.long_poll = std::chrono::milliseconds(300);
    background_ = state_->background;
    auto probed = connect::probe(addr(), tmp_ / "conns");
    ASSERT_TRUE(probed) << probed.error();
    auto dir = connect::trust(addr(), tmp_ / "conns", "Test", probed->probe.fingerprint);
    ASSERT_TRUE(dir) << dir.error();
    conn_dir_ = *dir;
  }
  void TearDown() override {
    if (state_) (void)close_session(*state_);
    state_.reset();
    port_.reset();
    ServerFixture::TearDown();
    // No background thread of this test outlives it.
    if (background_) {
      EXPECT_TRUE(server::testutil::eventually([&] { return background_->live() == 0; }));
    }
  }

  // client_connect as `user` (an empty password: with the stored token).
  CmdResult<SessionInfo> connect_client(std::string_view user = kUser, std::string_view password = kPassword) {
    return client_connect(*port_, *state_, addr(), user, password, conn_dir_.string());
  }
  CmdResult<SessionInfo> go_offline(std::string_view user = kUser) {
    return client_offline(*state_, addr(), user, conn_dir_.string());
  }
  // A single-user store made in a fresh folder under the test's folder.
  CmdResult<SessionInfo> open_single(std::string_view name = "single") {
    return local_open(*state_, (tmp_ / std::string(name)).string(), true);
  }
  // The running server as the session, as the server's own computer has it.
  CmdResult<SessionInfo> open_hosted() {
    return set_session(*state_, session::Session::hosted(running_->shared(), os_user()), nullptr, addr());
  }

  // A store with the role mirror made in a fresh folder and opened as a
  // local session without drafts (mode mirror).
  CmdResult<SessionInfo> open_mirror_folder(std::string_view name = "mirror") {
    return open_made(name, store::StoreRole::mirror, false);
  }
  // A local store made in a fresh folder and opened read-only as an opened
  // backup is (Store::open_archive).
  CmdResult<SessionInfo> open_archive_store(std::string_view name = "archive") {
    return open_made(name, store::StoreRole::local, true);
  }

  // A remote session as `user` with neither drafts nor mirror, which no
  // command opens: what the client-only refusals see.
  CmdResult<SessionInfo> open_remote_bare(std::string_view user = kUser, std::string_view password = kPassword) {
    auto c = connect(user, password);
    if (!c) return orvdb::unexpected(e(std::move(c.error())));
    return set_session(*state_, session::Session::remote(std::move(*c), std::string(user)), nullptr, addr());
  }

  // Closes the current session, then opens with `open` (null: nothing).
  void reopen(const std::function<CmdResult<SessionInfo>()>& open) {
    ASSERT_TRUE(close_session(*state_));
    if (!open) return;
    auto opened = open();
    ASSERT_TRUE(opened) << opened.error().message;
  }

  // The open drafts database under its slot's lock until the end of the
  // full expression (the session's watcher reads it meanwhile):
  // `drafts_db()->save(...)`. No command may run in that expression.
  template <class G>
  class DraftsHeld {
   public:
    explicit DraftsHeld(G g) : g_(std::move(g)) {}
    drafts::Drafts* operator->() {
      const bool open = g_ && **g_;
      EXPECT_TRUE(open) << "no drafts database";
      return open ? &***g_ : nullptr;
    }

   private:
    G g_;
  };
  auto drafts_db() { return DraftsHeld<decltype(state_->drafts.lock())>(state_->drafts.lock()); }
  // In client mode: subscribes the realm and pulls it into the mirror.
  void subscribe_pull(uint64_t realm) {
    {
      auto d = state_->drafts.lock();
      ASSERT_TRUE(d && **d) << "no drafts database";
      ASSERT_TRUE((**d)->subscribe(realm));
    }
    auto pulled = pull_mirror(*state_);
    ASSERT_TRUE(pulled) << pulled.error().key;
  }
  // The connection folder's mirror as a mirror folder of its own (mode
  // mirror, no drafts); the current session is closed first.
  CmdResult<SessionInfo> open_conn_mirror() {
    if (auto closed = close_session(*state_); !closed) return orvdb::unexpected(closed.error());
    auto mirror = open_mirror(conn_dir_);
    if (!mirror) return orvdb::unexpected(mirror.error());
    return set_session(*state_, session::Session::local(std::move(*mirror), os_user()), nullptr, conn_dir_.string());
  }
  // A store folder opened read-only as an opened backup (mode mirror); the
  // current session is closed first.
  CmdResult<SessionInfo> open_archive_at(const fs::path& dir) {
    if (auto closed = close_session(*state_); !closed) return orvdb::unexpected(closed.error());
    auto opened = store::Store::open_archive(dir);
    if (!opened) return orvdb::unexpected(e(opened.error()));
    return set_session(*state_, session::Session::local(std::move(*opened), os_user()), nullptr, dir.string());
  }

  // The server's side, read and written as its own computer does.
  session::Session server_side() {
    return session::Session::hosted(running_->shared(), std::string(server::testutil::kAdmin));
  }

  CmdResult<SessionInfo> open_made(std::string_view name, store::StoreRole role, bool archive) {
    const fs::path dir = tmp_ / std::string(name);
    Result<store::Store> made = store::Store::create(dir, role);
    if (!made) return orvdb::unexpected(e(std::move(made.error())));
    if (Result<void> closed = std::move(*made).close(); !closed) return orvdb::unexpected(e(std::move(closed.error())));
    Result<store::Store> opened = archive ? store::Store::open_archive(dir) : store::Store::open(dir);
    if (!opened) return orvdb::unexpected(e(std::move(opened.error())));
    return set_session(*state_, session::Session::local(std::move(*opened), os_user()), nullptr, dir.string());
  }

  // A u-Bahn made on the server's side.
  void server_ubahn(uint64_t realm, std::string_view short_name) {
    local(protocol::req::UbahnCreate{.realm = realm, .short_ = std::string(short_name), .long_ = ""});
  }
  // An attachment added on the server's side: the content put into the
  // served store's blob store, then its record; the record as listed.
  store::attach::Attachment server_attachment(uint64_t realm, uint64_t u, std::string_view name,
                                              std::string_view content) {
    fs::path src = tmp_ / ("src-" + std::to_string(++server_files_));
    orvtest::write_file(src, content);
    std::pair<std::string, uint64_t> blob;
    {
      auto served = shared().lock();
      EXPECT_TRUE(served) << served.error().to_string();
      if (!served) return {};
      auto imported = store::attach::store_blobs(**served).import_file(src);
      EXPECT_TRUE(imported) << imported.error().to_string();
      if (!imported) return {};
      blob = *imported;
    }
    local(protocol::req::AttachAdd{realm, u, std::nullopt, std::string(name), blob.first, blob.second});
    auto served = shared().lock();
    EXPECT_TRUE(served);
    if (!served) return {};
    auto listed = store::attach::attach_by_name(**served, realm, u, name);
    EXPECT_TRUE(listed && *listed) << name;
    return listed && *listed ? **listed : store::attach::Attachment{};
  }

  AppState& state() { return *state_; }
  HeadlessPort& port() { return *port_; }

  std::unique_ptr<HeadlessPort> port_;
  std::unique_ptr<AppState> state_;
  fs::path conn_dir_;
  std::shared_ptr<Background> background_;
  int server_files_ = 0;
};

}  // namespace orvalin::desktop::testutil
