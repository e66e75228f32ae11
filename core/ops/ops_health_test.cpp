/*
 * Sends the three health requests through execute_on_store against fresh stores and checks who is
 * answered, what the reply holds and which refusal wins. A test opens its store by role and gets
 * its callers either from remote(), which adds an account and marks the context as remote, or from
 * Ctx::local, the administrator at the machine. The rights test depends on its order: the refusal
 * of the remote administrator is checked before the remote_admin setting is switched on. The other
 * two tests cover the date bounds and the refusal by a mirror.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::ops {
namespace {

using error_test::coded;
using orvdb::val::Val;
namespace req = protocol::req;
using testutil::kPhc;

class HealthOps : public ::testing::Test {
 protected:
  // The counter gives each store a directory of its own (s1, s2, ...) under tmp_.
  store::Store open(store::StoreRole role) {
    auto created = store::Store::create(tmp_ / ("s" + std::to_string(++n_)), role);
    EXPECT_TRUE(created) << coded(created);
    return std::move(*created);
  }
  // Adds a real account and puts it into a remote context. If adding fails, the context keeps its
  // default user and the failure is already recorded.
  Ctx remote(store::Store& s, const std::string& name, model::Role role) {
    auto u = s.add_user(name, role, model::AccountKind::human, kPhc);
    EXPECT_TRUE(u) << coded(u);
    Ctx c;
    if (u) c.user = *u;
    c.remote = true;
    return c;
  }
  orvtest::TempDir tmp_;
  int n_ = 0;
};

TEST_F(HealthOps, RightsPerRow) {
  store::Store s = open(store::StoreRole::server);
  const Ctx user = remote(s, "ute", model::Role::user);
  const Ctx admin = remote(s, "ada", model::Role::admin);

  auto today = execute_on_store(s, user, req::Health{}, std::nullopt);
  ASSERT_TRUE(today) << coded(today);
  EXPECT_FALSE(today->changed);
  const Val& h = *today->reply.get("health");
  ASSERT_TRUE(h.is_dict());
  // The operation sets texts_rev after health::today() has built the dict, so it comes last.
  EXPECT_EQ(h.if_dict()->back().first, "texts_rev");
  EXPECT_EQ(h.if_dict()->back().second, Val(*s.limiter_rev()));
  EXPECT_NE(h.get("mood"), nullptr);

  struct Case {
    const Ctx* ctx;
    protocol::Request request;
    const char* want;
  };
  // The role is checked before the remote setting: a plain user gets admin_only, while a remote
  // administrator gets past the role and is stopped by the setting.
  const Case cases[] = {
      {&user, req::HealthDetail{}, "PERMISSION_DENIED.admin_only"},
      {&user, req::HealthDays{}, "PERMISSION_DENIED.admin_only"},
      {&admin, req::HealthDetail{}, "REMOTE_ADMIN_DISABLED.off"},
      {&admin, req::HealthDays{}, "REMOTE_ADMIN_DISABLED.off"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coded(execute_on_store(s, *c.ctx, c.request, std::nullopt)), c.want) << c.request.op();
  }

  ASSERT_TRUE(execute_on_store(s, Ctx::local("anna"), req::SettingsSet{.remote_admin = true}, std::nullopt));
  auto detail = execute_on_store(s, admin, req::HealthDetail{}, std::nullopt);
  ASSERT_TRUE(detail) << coded(detail);
  const Val& d = *detail->reply.get("health");
  EXPECT_EQ(d.get("db")->if_str() != nullptr ? *d.get("db")->if_str() : "",
            store::Store::db_path(s.dir()).string());
  // The Health row adds texts_rev itself; the figures nested in the detail come from
  // health::detail() and do not carry it.
  EXPECT_EQ(d.get("today")->get("texts_rev"), nullptr);
}

TEST_F(HealthOps, DayBounds) {
  store::Store s = open(store::StoreRole::server);
  const Ctx local = Ctx::local("anna");
  auto days = [&](std::optional<std::string> from, std::optional<std::string> to) {
    return execute_on_store(s, local, req::HealthDays{.from = std::move(from), .to = std::move(to)}, std::nullopt);
  };
  EXPECT_EQ(coded(days("2026-13-01", std::nullopt)), "INVALID.date date=2026-13-01");
  EXPECT_EQ(coded(days("1.1.2026", "also bad")), "INVALID.date date=1.1.2026");  // from is read first
  // With no lower bound the upper one is parsed, and the error quotes the text as sent, leading
  // blank included.
  EXPECT_EQ(coded(days(std::nullopt, " 2026-2-1")), "INVALID.date date= 2026-2-1");

  // Blank bounds do not limit: today is listed.
  auto all = days("  ", "");
  ASSERT_TRUE(all) << coded(all);
  EXPECT_EQ(all->reply.get("health")->get("days")->if_list()->size(), 1u);
  // From after to: nothing.
  auto none = days("2100-01-02", "2100-01-01");
  ASSERT_TRUE(none) << coded(none);
  EXPECT_TRUE(none->reply.get("health")->get("days")->if_list()->empty());
  // Far in the past: today falls outside.
  auto past = days(" 1990-01-01 ", "1990-12-31");
  // Blanks around a well-formed date are accepted.
  ASSERT_TRUE(past) << coded(past);
  EXPECT_TRUE(past->reply.get("health")->get("days")->if_list()->empty());
}

TEST_F(HealthOps, MirrorRefusesAll) {
  store::Store s = open(store::StoreRole::mirror);
  // The bad date shows the order of checks: the mirror is refused before the bounds are parsed,
  // otherwise this request would answer INVALID.date.
  for (protocol::Request r : {protocol::Request(req::Health{}), protocol::Request(req::HealthDetail{}),
                              protocol::Request(req::HealthDays{.from = "not a date"})}) {
    EXPECT_EQ(coded(execute_on_store(s, Ctx::local("anna"), r, std::nullopt)), "NOT_AVAILABLE.health_mirror")
        << r.op();
  }
}

}  // namespace
}  // namespace orvalin::ops

#pragma GCC diagnostic pop
