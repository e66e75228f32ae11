/*
 * Checks how core, engine and system errors become the CmdError that a command rejects with, and
 * how engine values pass into JSON and back. A table runs the conversion helpers and compares
 * code, key, message and the dumped params. The other tests cover the round trip through
 * ErrorInfo, a slot poisoned by an exception, values that JSON cannot hold, nesting limits and the
 * texts of store expectations. System error texts come from strerror instead of being spelled out,
 * so they follow the platform's wording.
 */
#include "desktop/core/cmd_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/store/msg.h"
#include "core/store/store.h"
#include "desktop/core/app_state.h"

namespace orvalin::desktop {
namespace {

using orvdb::val::Val;

TEST(DesktopCmdError, ConversionsTable) {
  struct Case {
    const char* what;
    CmdError got;
    const char* code;
    // For a coded error the code is the part of the key before the dot, so "INVALID.file_exists"
    // goes with "INVALID". An error without a key of its own repeats its code here.
    const char* key;
    const char* params;  // the params object as compact JSON
    std::string message;
  };
  // The remote row keeps the text "as sent" instead of rendering one from its key, and its params,
  // given as b then a, come out as a then b. The coded rows have their message rendered from key
  // and params: path "/x/y" gives "/x/y already exists".
  const Case cases[] = {
      {"engine error", e(error::Error(orvdb::error::Error(orvdb::error::Kind::Corruption, "bad page"))), "DB_ERROR",
       "DB_ERROR", "{}", error::Error(orvdb::error::Error(orvdb::error::Kind::Corruption, "bad page")).message()},
      {"I/O error", e(error::Error::io_errno(ENOSPC)), "IO_ERROR", "IO_ERROR", "{}", std::strerror(ENOSPC)},
      {"io()", io(orvdb::error::IoError::from_errno(EACCES)), "IO_ERROR", "IO_ERROR", "{}", std::strerror(EACCES)},
      {"io(error_code)", io(std::error_code(ENOENT, std::generic_category())), "IO_ERROR", "IO_ERROR", "{}",
       std::strerror(ENOENT)},
      {"TLS", e(error::Error::tls("handshake failed")), "TLS_ERROR", "TLS_ERROR", "{}", "handshake failed"},
      {"invalid", e(error::Error::invalid("no such thing")), "INVALID", "INVALID", "{}", "no such thing"},
      {"coded", e(error::Error::msg("INVALID.file_exists", {{"path", "/x/y"}})), "INVALID", "INVALID.file_exists",
       R"({"path":"/x/y"})", "/x/y already exists"},
      {"coded, no params", e(error::Error::msg("NOT_AVAILABLE.no_session")), "NOT_AVAILABLE",
       "NOT_AVAILABLE.no_session", "{}", "No session open"},
      {"from a server",
       e(error::Error::remote(error::ErrorInfo{"CONFLICT", "CONFLICT.x", {{"b", "2"}, {"a", "1"}}, "as sent"})),
       "CONFLICT", "CONFLICT.x", R"({"a":"1","b":"2"})", "as sent"},
      {"lib text", lib("window gone"), "INTERNAL", "INTERNAL", "{}", "window gone"},
      {"lib error_code", lib(std::error_code(EPIPE, std::generic_category())), "INTERNAL", "INTERNAL", "{}",
       std::strerror(EPIPE)},
  };
  for (const Case& c : cases) {
    // All rows share the same expectation lines, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.code, c.code);
    EXPECT_EQ(c.got.key, c.key);
    EXPECT_EQ(c.got.message, c.message);
    Json j = c.got.to_json();
    // Fatal, because the next line dereferences the pointer that find returns.
    ASSERT_NE(j.find("params"), nullptr);
    EXPECT_EQ(j.find("params")->dump(), c.params);
  }
}

TEST(DesktopCmdError, ParamsInAnyOrderRepeatedAndRoundTrip) {
  error::ErrorInfo info{"INVALID", "INVALID.thing", {{"path", "/p"}, {"detail", "d1"}, {"detail", "d2"}}, "text"};
  CmdError c = CmdError::from(info);
  // Sorted by name, the last of a repeated name kept.
  EXPECT_EQ(c.params, (std::map<std::string, std::string>{{"detail", "d2"}, {"path", "/p"}}));
  // The rejection: members in key order, params in name order.
  EXPECT_EQ(reject_value(CmdError(c)).dump(),
            R"({"code":"INVALID","key":"INVALID.thing","message":"text","params":{"detail":"d2","path":"/p"}})");
  // A copy is converted, so that c stays whole for the comparison at the end.
  error::ErrorInfo back = CmdError(c).into_core();
  EXPECT_EQ(back.code, "INVALID");
  EXPECT_EQ(back.key, "INVALID.thing");
  EXPECT_EQ(back.message, "text");
  EXPECT_EQ(back.params, (error::Params{{"detail", "d2"}, {"path", "/p"}}));
  // The first conversion already dropped the repeated "detail", so a second pass has nothing more
  // to lose and must give an equal value.
  EXPECT_EQ(CmdError::from(back), c);
  // No params: an empty object, never null or missing.
  EXPECT_EQ(lib("x").to_json().dump(), R"({"code":"INTERNAL","key":"INTERNAL","message":"x","params":{}})");
}

TEST(DesktopCmdError, PoisonedReleasesTheLockEveryTime) {
  Slot<int> slot(Rank::target);
  // The throw unwinds through g while it holds the slot, and that is what poisons it. The
  // exception is caught here so that the test can go on to lock the slot again.
  try {
    auto g = slot.lock();
    ASSERT_TRUE(g);
    **g = 5;
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // Poisoning does not wear off: each round must fail to lock in the same way, not just the first.
  for (int round = 0; round < 3; ++round) {
    auto g = slot.lock();  // would hang if the last poisoned() kept the lock
    ASSERT_FALSE(g);
    // The error of a failed lock still holds the slot's lock. Moving it into poisoned() has to let
    // go of it, even though g itself lives to the end of the round.
    CmdError c = poisoned(std::move(g.error()));
    EXPECT_EQ(c.code, "INTERNAL");
    EXPECT_EQ(c.key, "INTERNAL.lock");
    EXPECT_TRUE(c.params.empty());
    EXPECT_EQ(c.message, msg::render("INTERNAL.lock"));
  }
}

TEST(DesktopCmdError, EngineValuesToJsonAndBack) {
  // The keys are given as z, a, l on purpose: the dump below must list them as a, l, z whatever
  // the order of insertion.
  Val v(orvdb::val::Dict{{"z", Val(int64_t{1})}, {"a", Val::str("t")}, {"l", Val(orvdb::val::List{Val(true), Val()})}});
  auto j = json(v);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"a":"t","l":[true,null],"z":1})");
  auto back = val_of(*j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json().value(), j->dump());

  struct Bad {
    const char* what;
    Val v;
    const char* code;
  };
  // Two kinds of refusal: bytes fail with DB_ERROR, numbers that are not finite with INTERNAL.
  // Infinity sits inside a list to show that elements are checked as well as the outermost value.
  const Bad bad[] = {
      {"bytes", Val(orvdb::val::Bytes{1, 2}), "DB_ERROR"},
      {"NaN", Val(std::numeric_limits<double>::quiet_NaN()), "INTERNAL"},
      {"Infinity", Val(orvdb::val::List{Val(std::numeric_limits<double>::infinity())}), "INTERNAL"},
      {"-Infinity", Val(-std::numeric_limits<double>::infinity()), "INTERNAL"},
  };
  for (const Bad& b : bad) {
    auto r = json(b.v);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().code, b.code) << b.what;
    EXPECT_EQ(r.error().key, b.code) << b.what;
    EXPECT_FALSE(r.error().message.empty()) << b.what;
  }

  // A document the engine's reader refuses (deeper than it nests) fails
  // val_of with its message.
  Json deep = Json::array();
  // Each pass wraps the previous array in a new one, so 300 passes around the empty array give 301
  // nested levels.
  for (int i = 0; i < 300; ++i) deep = Json::array({std::move(deep)});
  auto refused = val_of(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "DB_ERROR");
  EXPECT_EQ(refused.error().key, "DB_ERROR");
  // The expected message comes from giving the same text to the engine's reader directly, so no
  // wording is fixed here.
  EXPECT_EQ(refused.error().message, error::Error(Val::from_json(deep.dump()).error()).message());
}

// Engine values become JSON without a detour through text: the result is
// what writing the value and reading the text back gives, edge cases too.
TEST(DesktopCmdError, EngineValuesGiveWhatTheirTextGives) {
  using orvdb::val::Dict;
  using orvdb::val::List;
  // Wraps the number 1 in that many lists: nest(2) is [[1]].
  auto nest = [](int levels) {
    Val v(int64_t{1});
    for (int i = 0; i < levels; ++i) v = Val(List{std::move(v)});
    return v;
  };
  // The cases sit where a direct conversion could drift from the text: integers beyond 64 bits,
  // negative zero, the smallest double, control characters, and strings or keys that are not valid
  // UTF-8, such as a lead byte 0xC3 with nothing after it.
  const std::vector<std::pair<const char*, Val>> cases = {
      {"scalars", Val(List{Val(), Val(true), Val(false), Val(int64_t{-7}), Val(std::numeric_limits<int64_t>::max())})},
      {"big", Val(List{Val::from_bigint(*orvdb::big::BigInt::parse_decimal("123456789012345678901234567890")),
                       Val::from_bigint(*orvdb::big::BigInt::parse_decimal("-98765432109876543210"))})},
      {"floats", Val(List{Val(0.1), Val(1e16), Val(-0.0), Val(1e-7), Val(5e-324), Val(2.5), Val(1e300)})},
      {"texts", Val(List{Val::str(""), Val::str("ä\u00e9\"\\\n\x01\x7f"), Val::str("東京 \xF0\x9F\x98\x80")})},
      {"faulty bytes", Val(List{Val::str("a\xC3"), Val::str("\xFF\xFEx")})},
      {"keys", Val(Dict{{"z", Val(int64_t{1})}, {"\xC3\xA4", Val()}, {"A", Val()}, {"", Val()}, {"a\x01", Val()}})},
      {"faulty key", Val(Dict{{"k\xFF", Val(int64_t{2})}})},
      {"empty", Val(List{Val(List{}), Val(Dict{})})},
      {"deepest", nest(255)},
  };
  for (const auto& [what, v] : cases) {
    auto got = json(v);
    auto text = v.to_json();
    ASSERT_TRUE(text) << what;
    // The value's own text, read back, is the reference that the direct result is held against.
    auto want = Json::parse(*text);
    ASSERT_TRUE(want) << what;
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->dump(), want->dump()) << what;
    EXPECT_TRUE(*got == *want) << what;  // the texts held, not only as written
  }
  // One level deeper than the reader nests: refused as reading refuses it.
  auto too_deep = json(nest(256));
  // With 255 levels accepted above and 256 refused here, the limit is pinned from both sides.
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().code, "INTERNAL");
}

TEST(DesktopCmdError, ExpectationTexts) {
  // Sixty-four hex digits, the length of a SHA-256 digest in hex.
  const std::string digest(64, 'a');
  EXPECT_EQ(expect_str(std::nullopt), "");
  EXPECT_EQ(expect_str(store::Expect::absent()), "absent");
  EXPECT_EQ(expect_str(store::Expect::sha256(digest)), "sha256:" + digest);
}

}  // namespace
}  // namespace orvalin::desktop
