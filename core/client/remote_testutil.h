// A real server on 127.0.0.1 with a client session logged in as its admin
// and a drafts database beside it, for the client's tests (tests only).
// Stopping the server under the live session is how a test loses the
// connection.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "core/client/drafts.h"
#include "core/serve/server_testutil.h"
#include "core/serve/session.h"
#include "core/store/store.h"

namespace orvalin::client_fx {

namespace fs = std::filesystem;
namespace req = protocol::req;
using server::testutil::kAdmin;
using server::testutil::kAdminPassword;

// The value of a result, or a test failure and a default value.
template <class T>
T ok(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error();
    return T{};
  }
  return std::move(*r);
}

class RemoteFx : public server::testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    start();
    address_ = addr();
    auto c = connect(kAdmin, kAdminPassword);
    ASSERT_TRUE(c) << c.error();
    remote_.emplace(session::Session::remote(std::move(*c), std::string(kAdmin)));
    auto opened = drafts::Drafts::open(tmp_ / "conn");
    ASSERT_TRUE(opened) << opened.error();
    drafts_.emplace(std::move(*opened));
  }
  void TearDown() override {
    remote_.reset();
    if (drafts_) {
      EXPECT_TRUE(std::move(*drafts_).close());
    }
    drafts_.reset();
    ServerFixture::TearDown();
  }

  session::Session& s() { return *remote_; }
  drafts::Drafts& d() { return *drafts_; }
  // The server's address, also after it stopped.
  const std::string& address() const { return address_; }
  // Ends the server and its connections; the session's next call fails.
  void stop_server() { running_.reset(); }

  // An operation the server's own computer runs; its reply.
  orvdb::val::Val run(protocol::Request r) {
    auto out = shared().execute(ops::Ctx::local(kAdmin), std::move(r));
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? std::move(*out) : orvdb::val::Val();
  }
  // A server realm with u-Bahns 1 .. ubahns (u-Bahn 1 comes with the realm).
  void server_realm(uint64_t realm, std::string name, uint64_t ubahns = 1) {
    run(req::RealmCreate{.realm = realm, .name = std::move(name), .long_ = ""});
    for (uint64_t u = 2; u <= ubahns; ++u) run(req::UbahnCreate{.realm = realm, .short_ = "u" + std::to_string(u), .long_ = ""});
  }
  // Creates anchors and versions on the server: versions[i] versions of
  // anchor i + 1.
  void server_anchors(uint64_t realm, uint64_t u, const std::vector<uint64_t>& versions) {
    for (size_t i = 0; i < versions.size(); ++i) {
      run(req::AnchorCreate{.realm = realm, .u = u, .text = "a" + std::to_string(i + 1)});
      for (uint64_t n = 2; n <= versions[i]; ++n)
        run(req::VersionCreate{.realm = realm, .u = u, .anchor = i + 1, .text = "v" + std::to_string(n)});
    }
  }

  std::string address_;
  std::optional<session::Session> remote_;
  std::optional<drafts::Drafts> drafts_;
};

// A session on a store of this computer with the given role.
inline Result<session::Session> local_session(const fs::path& dir, store::StoreRole role) {
  ORV_ASSIGN(store::Store created, store::Store::create(dir, role));
  ORV_TRY(std::move(created).close());
  return session::Session::open_local(dir, std::string(kAdmin));
}

}  // namespace orvalin::client_fx
