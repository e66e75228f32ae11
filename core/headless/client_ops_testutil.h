// A server on loopback with headless logins for its administrator, profiles
// pointing at it, and a second client that writes as another program would
// (tests only).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/headless/client_engine.h"
#include "core/headless/profile_testutil.h"
#include "core/headless/lines.h"
#include "core/serve/server_testutil.h"
#include "core/serve/session.h"
#include "testing/testing.h"

namespace orvalin::headless::ops_fx {

namespace fs = std::filesystem;
using orvdb::val::Val;
using server::testutil::kAdmin;
using server::testutil::kAdminPassword;

// One anchor's span of v: version 1 of anchor 1.
inline constexpr uint64_t kA = 100'000'000;

inline std::string key(const Result<Val>& r) { return r ? std::string("ok") : error_test::key_of(r.error()); }

inline Val req(std::string_view json) {
  auto v = Val::from_json(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : Val();
}

inline Result<Val> ask(ClientEngine& e, std::string_view json) {
  const Val r = req(json);
  return e.handle(op_of(r), r);
}

// The reply, or a test failure and null.
inline Val must(Result<Val> r, std::string_view what = "") {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().to_string();
    return Val();
  }
  return std::move(*r);
}

inline std::string json(const Val* v) { return v != nullptr ? v->to_json_unsorted().value_or("?") : "absent"; }

// A number field of a reply; ~0 when it is absent.
inline uint64_t number(const Val& reply, std::string_view field) {
  const Val* v = reply.get(field);
  return v != nullptr ? static_cast<uint64_t>(v->as_i64().value_or(-1)) : ~0ull;
}

class EngineFx : public server::testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    start();
    address_ = addr();
    local(server::testutil::settings([](auto& s) { s.headless_enabled = true; }));
    local(server::testutil::update(std::string(kAdmin), [](auto& u) {
      u.headless = true;
      u.max_sessions = 20;
    }));
  }
  void TearDown() override {
    writer_.reset();
    ServerFixture::TearDown();
  }

  // A profile in `mode` at tmp/name; `server` empty: this fixture's server.
  fs::path make_profile(const std::string& name, Mode mode, std::string server = "") {
    return headless::testutil::make_profile_at(tmp_ / name, mode, server.empty() ? address_ : server);
  }
  ClientEngine open(const fs::path& dir) { return headless::testutil::open_engine(dir); }
  // Opens and logs in with the password, trusting the server; the token is
  // saved for later logins.
  ClientEngine logged_in(const fs::path& dir) {
    ClientEngine e = open(dir);
    const std::string login =
        R"({"op":"login","trust":"first","password":")" + std::string(kAdminPassword) + "\"}";
    EXPECT_EQ(key(ask(e, login)), "ok");
    return e;
  }

  // Another program's connection to the server, opened on first use.
  session::Session& writer() {
    if (!writer_) {
      auto c = connect(kAdmin, kAdminPassword);
      EXPECT_TRUE(c) << c.error().to_string();
      writer_.emplace(session::Session::remote(std::move(*c), std::string(kAdmin)));
    }
    return *writer_;
  }
  uint64_t write(const model::Addr& a, std::string_view text) {
    auto seq = writer().put_text(a, text);
    EXPECT_TRUE(seq) << seq.error().to_string();
    return seq.value_or(0);
  }

  void stop_server() {
    writer_.reset();
    running_.reset();
  }
  void restart_server() {
    auto back = server::Running::start(dir_, address_, limits());
    ASSERT_TRUE(back) << back.error().to_string();
    running_.emplace(std::move(*back));
  }

  std::string address_;
  std::optional<session::Session> writer_;
};

}  // namespace orvalin::headless::ops_fx
