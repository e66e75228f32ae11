/*
 * Checks how an Error is built, printed and passed on: which kinds show the bare message, which
 * add a code, hint or path, and what the accessors return when a part is absent. Texts are
 * compared exactly, so separators and quotes are pinned too. Near the end, two small Result
 * functions, one calling the other, show an inner failure reaching the outer caller with its text
 * intact.
 */
#include "engine/value/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace orvdb::error {
namespace {

TEST(Error, MessageKindsDisplayTheirMessageByteForByte) {
  const Kind kinds[] = {Kind::Orvdb, Kind::Corruption, Kind::Schema, Kind::Value, Kind::Locked, Kind::Memory,
                        Kind::QueryLimit};
  for (Kind k : kinds) {
    EXPECT_EQ(Error(k, "a \"quoted\" text\n").to_string(), "a \"quoted\" text\n") << kind_name(k);
    EXPECT_EQ(Error(k, "").to_string(), "");
  }
}

TEST(Error, CodedKinds) {
  EXPECT_EQ(Error::exchange("STREAM_CORRUPT", "chunk 3 damaged").to_string(), "STREAM_CORRUPT: chunk 3 damaged");
  EXPECT_EQ(Error::exchange("STREAM_CORRUPT", "").to_string(), "STREAM_CORRUPT: ");
  Error r = Error::resource_limit("cancelled", "job was cancelled");
  // Unlike for exchange errors, the code stays out of the text here, but code() still returns it.
  EXPECT_EQ(r.to_string(), "job was cancelled");
  EXPECT_STREQ(r.code(), "cancelled");
  EXPECT_EQ(Error::corruption("x").code(), nullptr);
}

TEST(Error, IoKinds) {
  IoError enoent = IoError::from_errno(ENOENT);
  EXPECT_EQ(enoent.text, "No such file or directory");
  Error io(enoent);
  EXPECT_EQ(io.kind(), Kind::Io);
  EXPECT_EQ(io.to_string(), "No such file or directory");

  Error p = Error(enoent).at_path("/tmp/a.orvdb");
  EXPECT_EQ(p.kind(), Kind::IoPath);
  EXPECT_EQ(p.to_string(), "No such file or directory: '/tmp/a.orvdb'");
  // A second path replaces the first.
  Error p2 = Error(p).at_path("/tmp/b");
  EXPECT_EQ(p2.to_string(), "No such file or directory: '/tmp/b'");
  ASSERT_NE(p2.io_error(), nullptr);
  EXPECT_EQ(p2.io_error()->code, ENOENT);

  EXPECT_EQ(Error::io_hint(enoent, std::nullopt, "opening the key").to_string(),
            "opening the key: No such file or directory");
  EXPECT_EQ(Error::io_hint(enoent, std::string("/k"), "opening the key").to_string(),
            "opening the key: No such file or directory: '/k'");
}

TEST(Error, AtPathLeavesOtherKindsAlone) {
  Error c = Error::corruption("bad block");
  Error d = std::move(c).at_path("/x");
  EXPECT_EQ(d.kind(), Kind::Corruption);
  EXPECT_EQ(d.to_string(), "bad block");
  EXPECT_EQ(d.path(), nullptr);
  Error h = Error::io_hint(IoError::from_errno(EACCES), std::nullopt, "hint").at_path("/y");
  EXPECT_EQ(h.kind(), Kind::IoHint);
  EXPECT_EQ(h.path(), nullptr);
}

TEST(Error, PathsWithInvalidUtf8ShowReplacementCharacters) {
  // The literal is split because a hex escape takes as many hex digits as follow, so the b would
  // be read as part of it. The single bad byte 0xFF turns into the three bytes of U+FFFD.
  Error p = Error(IoError::from_errno(ENOENT)).at_path(std::string("/tmp/a\xff" "b"));
  EXPECT_EQ(p.to_string(), "No such file or directory: '/tmp/a\xEF\xBF\xBD" "b'");
}

TEST(Error, DebugForm) {
  EXPECT_EQ(Error::corruption("say \"hi\"").debug(), "Corruption(\"say \\\"hi\\\"\")");
  EXPECT_EQ(Error::exchange("EXCHANGE_FORMAT", "m").debug(), "Exchange((\"EXCHANGE_FORMAT\", \"m\"))");
}

TEST(Error, ForeignPayloadTravelsAndIsNotShown) {
  struct Payload {
    int n;
  };
  Error e = Error::foreign(std::make_shared<Payload>(Payload{7}), "outer failure");
  EXPECT_EQ(e.to_string(), "outer failure");
  ASSERT_NE(e.foreign_payload<Payload>(), nullptr);
  EXPECT_EQ(e.foreign_payload<Payload>()->n, 7);
  EXPECT_EQ(e.foreign_payload<int>(), nullptr);
  // Errors move to and are shared between threads.
  std::string seen;
  // The lambda holds its own copy of e but writes seen by reference, so seen may be read only
  // after join().
  std::thread t([e, &seen] { seen = e.to_string(); });
  t.join();
  EXPECT_EQ(seen, "outer failure");
}

// Fails on negative odd numbers too: x % 2 is then -1, which also counts as true.
Result<int> half(int x) {
  if (x % 2) return fail(Kind::Value, "odd");
  return x / 2;
}

// The first failure ends the chain: quarter(8) goes 8, 4, 2, while quarter(6) gets 3 from the
// first half and fails in the second because 3 is odd.
Result<int> quarter(int x) {
  ORV_ASSIGN(int h, half(x));
  ORV_ASSIGN(int q, half(h));
  return q;
}

TEST(Error, ResultPropagation) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "odd");
}

}  // namespace
}  // namespace orvdb::error
