#include "core/protocol/frame.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/json_testutil.h"
#include "core/protocol/stream_testutil.h"
#include "core/store/error_testutil.h"

namespace orvalin::protocol {
namespace {

using error_test::coded;
using orvdb::val::Dict;
using orvdb::val::Val;
using protocol_test::frame_bytes;
using protocol_test::MemStream;
using protocol_test::parse;

// An object whose JSON text is exactly `size` bytes: {"a":"xxx..."}.
std::string object_text(size_t size) { return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}"; }

TEST(Frame, WrittenFramesReadBackAndEndCleanly) {
  MemStream w;
  ASSERT_TRUE(write_msg(w, ok({{"b", Val(1)}, {"a", Val(2)}})));
  ASSERT_TRUE(write_msg(w, parse(R"({"z":{"y":1,"x":[{"d":1,"c":2}]}})")));
  // Keys sorted at every depth, one flush per message.
  EXPECT_EQ(w.out, frame_bytes(R"({"a":2,"b":1,"ok":true})") + frame_bytes(R"({"z":{"x":[{"c":2,"d":1}],"y":1}})"));
  EXPECT_EQ(w.flushes, 2);

  MemStream r(w.out);
  auto first = read_msg(r);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, ok({{"b", Val(1)}, {"a", Val(2)}}));
  auto second = read_msg(r);
  ASSERT_TRUE(second && *second);
  auto end = read_msg(r);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST(Frame, SixteenMebibytesIsTheLimitBothWays) {
  const std::string at_limit = object_text(kMaxFrame);
  ASSERT_EQ(at_limit.size(), 16777216u);

  MemStream w;
  ASSERT_TRUE(write_msg(w, parse(at_limit)));
  MemStream r(w.out);
  auto got = read_msg(r);
  ASSERT_TRUE(got && *got) << got.error();
  EXPECT_EQ((*got)->get("a")->if_str()->size(), kMaxFrame - 8);

  // One byte more: refused from the length alone, the payload stays unread.
  MemStream big(frame_bytes(object_text(kMaxFrame + 1)));
  auto refused = read_msg(big);
  EXPECT_EQ(coded(refused), "BAD_REQUEST.frame_too_large bytes=16777217");
  EXPECT_EQ(big.consumed(), 4u);
  // Even an announced 4 GiB costs nothing.
  MemStream huge(frame_bytes("", 0xffffffffu));
  EXPECT_EQ(coded(read_msg(huge)), "BAD_REQUEST.frame_too_large bytes=4294967295");
  // A narrower cap (a server before login) refuses from the length alone too;
  // a frame of exactly the cap passes; a cap above the default does not widen it.
  const std::string small = object_text(64 * 1024);
  MemStream at_cap(frame_bytes(small));
  EXPECT_TRUE(read_msg(at_cap, 64 * 1024).has_value());
  MemStream over_cap(frame_bytes(object_text(64 * 1024 + 1)));
  EXPECT_EQ(coded(read_msg(over_cap, 64 * 1024)), "BAD_REQUEST.frame_too_large bytes=65537");
  EXPECT_EQ(over_cap.consumed(), 4u);
  MemStream wide(frame_bytes(object_text(kMaxFrame + 1)));
  EXPECT_EQ(coded(read_msg(wide, 0xffffffffu)), "BAD_REQUEST.frame_too_large bytes=16777217");

  MemStream w2;
  EXPECT_EQ(coded(write_msg(w2, parse(object_text(kMaxFrame + 1)))), "BAD_REQUEST.message_too_large bytes=16777217");
  EXPECT_TRUE(w2.out.empty());
}

TEST(Frame, EndOfStreamIsCleanOnlyBetweenFrames) {
  const std::string frame = frame_bytes(R"({"op":"status"})");
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}}) {
    MemStream s(frame.substr(0, cut));
    auto r = read_msg(s);
    ASSERT_TRUE(r) << cut;
    EXPECT_FALSE(r->has_value()) << cut;
  }
  for (size_t cut : {size_t{4}, size_t{5}, frame.size() - 1}) {
    MemStream s(frame.substr(0, cut));
    auto r = read_msg(s);
    ASSERT_FALSE(r) << cut;
    EXPECT_EQ(r.error().code(), "IO_ERROR") << cut;
  }
  // Any other failure of the stream is an I/O error, also in the length.
  MemStream broken(frame);
  broken.fail_read_at_call = 1;
  auto r = read_msg(broken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "IO_ERROR");
}

// A large payload is read in steps as its bytes arrive; each step is taken
// from the budget first and everything is given back when the read ends,
// however it ends.
TEST(Frame, LargePayloadsAreReadInStepsAgainstTheBudget) {
  FrameBudget budget(4u << 20, std::chrono::milliseconds(0));
  struct Case {
    std::string bytes;
    bool whole;
  };
  const std::string text = object_text(3u << 20);
  const std::string frame = frame_bytes(text);
  const Case cases[] = {
      {frame, true},
      {frame.substr(0, 4 + kReadStep * 5 + 7), false},  // ended inside a step
      {frame_bytes(object_text(kReadStep)), true},       // one step exactly
      {frame_bytes(object_text(kReadStep + 1)), true},   // one byte into the second
  };
  for (const Case& c : cases) {
    MemStream s(c.bytes);
    auto got = read_msg(s, kMaxFrame, &budget);
    if (c.whole) {
      ASSERT_TRUE(got && *got) << c.bytes.size();
      EXPECT_EQ(**got, parse(c.bytes.substr(4)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), "IO_ERROR");
    }
    EXPECT_EQ(budget.in_use(), 0u) << c.bytes.size();
  }
  // The reads went in steps: the 3 MiB frame in 48 of them after its length.
  MemStream counted(frame);
  ASSERT_TRUE(read_msg(counted, kMaxFrame, &budget));
  EXPECT_EQ(counted.reads, 1 + 48);
}

TEST(Frame, ASpentBudgetEndsTheReadAfterItsWait) {
  FrameBudget budget(kReadStep * 4, std::chrono::milliseconds(50));
  ASSERT_TRUE(budget.take(kReadStep * 3));
  // Room for one step of the four this frame needs: it fails at the second,
  // has read only the first, and holds nothing afterwards.
  MemStream s(frame_bytes(object_text(kReadStep * 4)));
  auto r = read_msg(s, kMaxFrame, &budget);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "IO_ERROR");
  EXPECT_EQ(s.consumed(), 4 + size_t{kReadStep});
  EXPECT_EQ(budget.in_use(), kReadStep * 3);

  // Bytes given back during the wait let a waiting read go on.
  FrameBudget slow(kReadStep * 4, std::chrono::seconds(20));
  ASSERT_TRUE(slow.take(kReadStep * 3));
  std::thread giver([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    slow.give(kReadStep * 3);
  });
  MemStream t(frame_bytes(object_text(kReadStep * 4)));
  auto got = read_msg(t, kMaxFrame, &slow);
  giver.join();
  EXPECT_TRUE(got && *got);
  EXPECT_EQ(slow.in_use(), 0u);

  // A closed budget refuses at once.
  FrameBudget closed(kReadStep * 4, std::chrono::seconds(20));
  closed.close();
  MemStream u(frame_bytes(R"({"op":"status"})"));
  EXPECT_FALSE(read_msg(u, kMaxFrame, &closed));
  EXPECT_FALSE(closed.take(1));
}

TEST(Frame, PayloadsThatAreNotOneObjectAreRefused) {
  struct Case {
    std::string payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "BAD_REQUEST.not_object"},
      {"\"text\"", "BAD_REQUEST.not_object"},
      {"", "BAD_REQUEST.json detail="},
      {"{\"a\":\"\xff\"}", "BAD_REQUEST.not_utf8"},
      {"{\"a\":1", "BAD_REQUEST.json detail="},
      {"{} {}", "BAD_REQUEST.json detail="},
  };
  for (const auto& c : cases) {
    MemStream s(frame_bytes(c.payload));
    const std::string got = coded(read_msg(s));
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.payload;
    if (c.want.ends_with("detail=")) {
      EXPECT_GT(got.size(), c.want.size()) << "the parser's text is carried";
    }
  }
}

TEST(Frame, WriteFailuresStopAtTheFailingStep) {
  // A value without JSON form writes nothing.
  MemStream s;
  auto bytes = write_msg(s, map({{"b", Val(orvdb::val::Bytes{1, 2})}}));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().code(), "DB_ERROR");
  EXPECT_TRUE(s.out.empty());

  MemStream second;
  second.fail_write_at_call = 2;
  auto r = write_msg(second, ok());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "IO_ERROR");
  EXPECT_EQ(second.out.size(), 4u) << "the length already written stays written";
  EXPECT_EQ(second.flushes, 0);

  MemStream flush;
  flush.fail_flush = true;
  auto f = write_msg(flush, ok());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().code(), "IO_ERROR");
}

TEST(Envelope, SuccessKeepsTheGivenOrderAfterOk) {
  Val v = ok({{"seq", Val(7)}, {"changed", Val(true)}});
  const Dict& d = *v.if_dict();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].first, "ok");
  EXPECT_EQ(d[1].first, "seq");
  EXPECT_EQ(d[2].first, "changed");
  EXPECT_EQ(*v.to_json_unsorted(), R"({"ok":true,"seq":7,"changed":true})");
}

TEST(Envelope, FailureObjects) {
  Val coded_reply = err(error::Error::msg("SESSION_LIMIT.max", {{"max", "2"}, {"user", "anna"}}));
  EXPECT_EQ(*coded_reply.to_json_unsorted(),
            R"({"ok":false,"code":"SESSION_LIMIT","key":"SESSION_LIMIT.max","params":{"max":"2","user":"anna"},)"
            R"("error":"At most 2 concurrent session(s) for 'anna'"})");

  Val io = err(error::Error::io_errno(EPIPE));
  EXPECT_EQ(*io.get("code"), Val("IO_ERROR"));
  EXPECT_EQ(*io.get("key"), Val("IO_ERROR"));
  EXPECT_EQ(*io.get("params"), Val::dict());
  EXPECT_FALSE(io.get("error")->if_str()->empty());

  Val db = err(error::Error(orvdb::error::Error::corruption("broken block")));
  EXPECT_EQ(*db.get("code"), Val("DB_ERROR"));
  EXPECT_EQ(*db.get("error"), Val("broken block"));
  Val inv = err(error::Error::invalid("bad input"));
  EXPECT_EQ(*inv.get("key"), Val("INVALID"));
  EXPECT_EQ(*inv.get("error"), Val("bad input"));
}

TEST(Envelope, ReceivedFailuresBecomeRemoteErrors) {
  error::Error bare = error_of(parse(R"({"ok":false})"));
  ASSERT_TRUE(bare.is<error::Error::Remote>());
  const error::ErrorInfo& b = bare.get_if<error::Error::Remote>()->info;
  EXPECT_EQ(b.code, "INTERNAL");
  EXPECT_EQ(b.key, "INTERNAL");
  EXPECT_TRUE(b.params.empty());
  EXPECT_EQ(b.message, "unknown error");

  error::Error empty_key = error_of(parse(R"({"ok":false,"code":"AUTH_FAILED","key":"","params":[1]})"));
  EXPECT_EQ(empty_key.get_if<error::Error::Remote>()->info.key, "AUTH_FAILED");
  EXPECT_TRUE(empty_key.get_if<error::Error::Remote>()->info.params.empty());

  error::Error typed = error_of(parse(R"({"ok":false,"code":"X","params":{"n":12,"t":"a","f":true,"l":[1]}})"));
  const error::Params want = {{"n", "12"}, {"t", "a"}, {"f", "True"}, {"l", "[1]"}};
  EXPECT_EQ(typed.get_if<error::Error::Remote>()->info.params, want);

  // A server's failure passes through a client unchanged.
  const Val sent = err(error::Error::msg("UNKNOWN_OP.suggest", {{"op", "find"}, {"suggestion", "search"}}));
  error::Error got = error_of(sent);
  EXPECT_EQ(got.message(), *sent.get("error")->if_str());
  EXPECT_EQ(err(got), sent);
}

TEST(Envelope, OnlyVersionTwoIsNegotiated) {
  struct Case {
    std::vector<int64_t> offered;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{1, 3}, std::nullopt}, {{3, 2}, 2}, {{2, 2}, 2}, {{}, std::nullopt}, {{-2, 0}, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(negotiate(c.offered), c.want) << c.offered.size();
}

}  // namespace
}  // namespace orvalin::protocol
