/*
 * Checks that the four server-connection operations are refused for local and remote callers
 * alike, and that the store's journal does not move meanwhile.
 */
#include "core/ops/dispatch.h"

#include <gtest/gtest.h>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::ops {
namespace {

using error_test::coded;

TEST(Dispatch, ServerOperationsAreRefusedWithoutReadingTheStore) {
  orvtest::TempDir tmp;
  auto s = store::Store::create(tmp / "s", store::StoreRole::local);
  ASSERT_TRUE(s) << s.error();
  const uint64_t head = s->journal_head();
  for (const char* op : {"login", "logout", "wait", "sessions"}) {
    auto req = protocol::Request::from_val(orvdb::val::Val(orvdb::val::Dict{{"op", orvdb::val::Val(op)}}));
    if (!req) continue;  // login needs fields; the refusal is checked on the others
    for (bool remote : {false, true}) {
      Ctx ctx = Ctx::local("anna");
      ctx.remote = remote;
      EXPECT_EQ(coded(execute_on_store(*s, ctx, std::move(*req), std::nullopt)), "BAD_REQUEST.needs_server") << op;
      // The call above moved the request away, so the second round, with remote set, needs a new
      // one.
      req = protocol::Request::from_val(orvdb::val::Val(orvdb::val::Dict{{"op", orvdb::val::Val(op)}}));
    }
  }
  // Built directly as a typed request, which skips the parsing that login fails without its
  // fields.
  EXPECT_EQ(coded(execute_on_store(*s, Ctx::local("anna"), protocol::Request(protocol::req::Login{}), std::nullopt)),
            "BAD_REQUEST.needs_server");
  EXPECT_EQ(s->journal_head(), head);
}

}  // namespace
}  // namespace orvalin::ops
