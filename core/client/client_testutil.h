// A real server on loopback with a client under test beside it: its drafts
// database, its mirror and a remote session whose connection records every
// request it carries and can be cut before a chosen one. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/client/drafts.h"
#include "core/net/client.h"
#include "core/protocol/frame.h"
#include "core/serve/server_testutil.h"
#include "core/serve/session.h"
#include "core/store/store.h"

namespace orvalin::drafts::testutil {

using orvdb::val::Val;

// What a tapped connection carried, and where to cut it.
struct Tap {
  std::vector<Val> requests;
  // Asked before each request goes out; true drops the connection instead.
  std::function<bool(const Val&)> cut_before;
  // Asked after each request went out; true drops the connection before its
  // reply is read (the server still carries the request out).
  std::function<bool(const Val&)> cut_after;
  bool dead = false;

  // The requests of one operation, in order.
  std::vector<Val> of(std::string_view op) const {
    std::vector<Val> out;
    for (const Val& r : requests) {
      const Val* o = r.get("op");
      if (o != nullptr && o->is_str() && *o->if_str() == op) out.push_back(r);
    }
    return out;
  }
};

// Passes a stream through, collecting each frame until its flush.
class TapStream final : public protocol::ByteStream {
 public:
  TapStream(std::unique_ptr<protocol::ByteStream> inner, std::shared_ptr<Tap> tap)
      : inner_(std::move(inner)), tap_(std::move(tap)) {}
  Result<bool> read_exact(std::span<uint8_t> out) override {
    if (tap_->dead) return fail(error::Error::io_errno(ECONNRESET));
    return inner_->read_exact(out);
  }
  Result<void> write_all(std::span<const uint8_t> data) override {
    if (tap_->dead) return fail(error::Error::io_errno(EPIPE));
    pending_.insert(pending_.end(), data.begin(), data.end());
    return {};
  }
  Result<void> flush() override {
    if (tap_->dead) return fail(error::Error::io_errno(EPIPE));
    std::vector<uint8_t> frame = std::move(pending_);
    pending_.clear();
    bool cut_after = false;
    if (frame.size() > 4) {
      auto v = Val::from_json(std::string_view(reinterpret_cast<const char*>(frame.data()) + 4, frame.size() - 4));
      if (v) {
        if (tap_->cut_before && tap_->cut_before(*v)) {
          tap_->dead = true;
          return fail(error::Error::io_errno(ECONNRESET));
        }
        cut_after = tap_->cut_after && tap_->cut_after(*v);
        tap_->requests.push_back(std::move(*v));
      }
    }
    ORV_TRY(inner_->write_all(frame));
    ORV_TRY(inner_->flush());
    if (cut_after) tap_->dead = true;
    return {};
  }

 private:
  std::unique_ptr<protocol::ByteStream> inner_;
  std::shared_ptr<Tap> tap_;
  std::vector<uint8_t> pending_;
};

inline bool is_op(const Val& req, std::string_view op) {
  const Val* o = req.get("op");
  return o != nullptr && o->is_str() && *o->if_str() == op;
}
inline uint64_t u64_of(const Val& v, std::string_view key) {
  const Val* f = v.get(key);
  const int64_t* i = f != nullptr ? f->if_int() : nullptr;
  return i != nullptr && *i >= 0 ? static_cast<uint64_t>(*i) : 0;
}

inline constexpr std::string_view kUser = "ulla";
inline constexpr std::string_view kPassword = "ulla-password";
inline constexpr uint64_t A = 100'000'000;  // one anchor's span of v

// Server with realms 3 "drei" (ulla writes), 4 "vier" (ulla reads) and
// 5 "fuenf" (ulla reads); the client's folder holds its drafts and mirror.
class ClientFx : public server::testutil::ServerFixture {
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
    auto d = Drafts::open(tmp_ / "client");
    ASSERT_TRUE(d) << d.error();
    drafts.emplace(std::move(*d));
    auto m = store::Store::create(tmp_ / "client" / "spiegel", store::StoreRole::mirror);
    ASSERT_TRUE(m) << m.error();
    mirror.emplace(std::move(*m));
    ASSERT_NO_FATAL_FAILURE(reconnect());
  }
  void TearDown() override {
    session.reset();
    mirror.reset();
    drafts.reset();
    ServerFixture::TearDown();
  }

  // A fresh tapped connection as ulla in place of the session's.
  void reconnect() {
    session.reset();
    tap = std::make_shared<Tap>();
    auto cfg = tls::client_config(ca());
    ASSERT_TRUE(cfg) << cfg.error();
    auto name = tls::server_name(addr());
    ASSERT_TRUE(name) << name.error();
    auto tcp = client::connect_tcp(addr());
    ASSERT_TRUE(tcp) << tcp.error();
    ASSERT_TRUE(tcp->set_timeouts(30'000, 30'000));
    auto s = tls::Stream::connect(*cfg, addr(), *name, std::move(*tcp));
    ASSERT_TRUE(s) << s.error();
    auto c = client::Client::login(std::make_unique<TapStream>(std::make_unique<tls::Stream>(std::move(*s)), tap),
                                   addr(), protocol::req::PasswordLogin{std::string(kUser), std::string(kPassword)},
                                   server::testutil::opts());
    ASSERT_TRUE(c) << c.error();
    tap->requests.clear();
    session.emplace(session::Session::remote(std::move(*c), std::string(kUser)));
  }
  client::Client& client() { return std::get<session::Session::Remote>(session->backend()).client; }

  // The server's side, read and written as its own computer does.
  session::Session server() { return session::Session::hosted(running_->shared(), std::string(server::testutil::kAdmin)); }
  std::optional<std::string> server_text(const model::Addr& a) {
    auto s = server();
    auto t = s.get_text(a);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::nullopt;
  }
  void server_put(const model::Addr& a, std::string_view text) {
    auto s = server();
    auto r = s.put_text(a, text);
    ASSERT_TRUE(r) << r.error();
  }
  uint64_t server_anchor(uint64_t realm, uint64_t u, std::string_view text) {
    auto s = server();
    auto r = s.execute(protocol::req::AnchorCreate{.realm = realm, .u = u, .text = std::string(text)});
    EXPECT_TRUE(r) << r.error();
    return r ? u64_of(*r, "v") : 0;
  }
  uint64_t server_head() {
    auto s = server();
    auto st = s.status();
    EXPECT_TRUE(st) << st.error();
    return st ? st->second : 0;
  }
  std::optional<std::string> mirror_text(const model::Addr& a) {
    auto t = mirror->get_text(a);
    return t ? *t : std::nullopt;
  }
  std::vector<std::pair<uint64_t, Draft>> entries() {
    auto e = drafts->entries();
    EXPECT_TRUE(e) << e.error();
    return e ? *e : std::vector<std::pair<uint64_t, Draft>>{};
  }

  std::shared_ptr<Tap> tap;
  std::optional<Drafts> drafts;
  std::optional<store::Store> mirror;
  std::optional<session::Session> session;
};

}  // namespace orvalin::drafts::testutil
