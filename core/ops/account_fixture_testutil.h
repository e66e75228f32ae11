// A server store with realm 7 owned by "anna", and accounts of any role, kind,
// restriction and grant on it: the fixture of the rights tables. Also the
// small helpers the operation tests share.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/export_report.h"
#include "core/store/store.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::ops::testutil {

// A well-formed hash nobody logs in with.
inline constexpr const char* kPhc =
    "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0c2FsdA$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaGhhc2g";

// Version 1 of anchor 1: one anchor's span of v.
inline constexpr uint64_t S = store::kAnchorStride;

// The reply with its keys in the order they were built; throws when it has
// no JSON form.
inline std::string js(const orvdb::val::Val& v) { return v.to_json_unsorted().value(); }
// The same, or "<no json>".
inline std::string json(const orvdb::val::Val& v) {
  auto j = v.to_json_unsorted();
  return j ? *j : std::string("<no json>");
}

inline std::string b64(std::string_view s) { return export_::b64_encode(orvdb::crypto::as_bytes(s)); }

// One account of the rights tables, and whether the write rule lets it
// write somewhere.
struct AccountRow {
  const char* name;
  model::Role role;
  model::AccountKind kind;
  bool restricted;
  std::optional<bool> write_grant;
  bool may_write;
};
// Every role, kind, restriction and grant that the write rule tells apart.
inline const std::vector<AccountRow>& write_right_rows() {
  using model::AccountKind;
  using model::Role;
  static const std::vector<AccountRow> rows = {
      {"adm", Role::admin, AccountKind::human, false, std::nullopt, true},
      {"adm_ai", Role::admin, AccountKind::ai, false, std::nullopt, true},
      {"hum", Role::user, AccountKind::human, false, std::nullopt, true},
      {"hum_r", Role::user, AccountKind::human, true, std::nullopt, false},
      {"hum_r_ro", Role::user, AccountKind::human, true, false, false},
      {"hum_r_rw", Role::user, AccountKind::human, true, true, true},
      {"ai", Role::user, AccountKind::ai, false, std::nullopt, false},
      {"ai_ro", Role::user, AccountKind::ai, false, false, false},
      {"ai_rw", Role::user, AccountKind::ai, false, true, true},
      {"auto", Role::user, AccountKind::automation, false, std::nullopt, false},
      {"auto_rw", Role::user, AccountKind::automation, false, true, true},
  };
  return rows;
}

class AccountStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = store::Store::create(tmp_ / "s", store::StoreRole::server);
    ASSERT_TRUE(created) << created.error();
    s_.emplace(std::move(*created));
    auto made = s().create_realm_owned(7, "R7", "", "anna", std::nullopt);
    ASSERT_TRUE(made) << error_test::coded(made);
  }
  store::Store& s() { return *s_; }
  Result<Outcome> run(const Ctx& ctx, protocol::Request r) { return execute_on_store(s(), ctx, std::move(r), {}); }

  // A remote context of a new account; `write_grant` adds a read grant on
  // realm 7 with that write flag.
  Ctx account(const std::string& name, model::Role role, model::AccountKind kind, bool restricted,
              std::optional<bool> write_grant) {
    auto u = s().add_user(name, role, kind, kPhc);
    EXPECT_TRUE(u) << error_test::coded(u);
    if (restricted) {
      protocol::req::UserUpdate up;
      up.name = name;
      up.restricted = true;
      EXPECT_TRUE(run(Ctx::local("anna"), up));
    }
    if (write_grant) {
      protocol::req::GrantSet g;
      g.user = name;
      g.realm = 7;
      g.read = true;
      g.write = *write_grant;
      EXPECT_TRUE(run(Ctx::local("anna"), g));
    }
    auto f = s().find_user(name);
    Ctx c;
    if (f && *f) c.user = (*f)->first;
    c.remote = true;
    return c;
  }

  Ctx account(const AccountRow& r) { return account(r.name, r.role, r.kind, r.restricted, r.write_grant); }

  orvtest::TempDir tmp_;
  std::optional<store::Store> s_;
};

}  // namespace orvalin::ops::testutil
