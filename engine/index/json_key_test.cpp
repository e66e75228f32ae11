// JSON key text: the writer's form, the "__bytes__" reading and the faults.
#include "engine/index/json_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using orvtest::bytes;
using orvtest::unhex;
using val::Val;

// Checks the JSON key text in both directions: values are encoded, compared with an exact text and
// decoded again, and stored texts are decoded directly where the writer would not produce them.
// The tests are tables of cases run in a loop, and an ASSERT that fails ends the whole test, so
// the cases after it are not run. Results are tested for success before they are dereferenced.
std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Sets the items in the order listed, so a case can name "b" before "a" and still expect "a" first
// in the text.
Val dict(std::initializer_list<std::pair<const char*, Val>> items) {
  Val d = Val::dict();
  for (const auto& [k, v] : items) d.set(k, v);
  return d;
}

TEST(JsonKey, EncodesCompactSortedJsonAndReadsItBack) {
  struct Case {
    Val value;
    const char* json;
  };
  // The last two cases bound the "__bytes__" reading: a second entry keeps the Dict a Dict, and so
  // does sitting inside a List, because only the outermost value is examined.
  const Case cases[] = {
      {Val(val::List{Val(1), Val("a")}), R"([1,"a"])"},
      {dict({{"b", Val(1)}, {"a", Val(val::List{Val(2), dict({{"d", Val(1)}, {"c", Val(2.5)}})})}}),
       R"({"a":[2,{"c":2.5,"d":1}],"b":1})"},
      {Val(val::List{}), "[]"},
      {Val::dict(), "{}"},
      {Val(val::List{Val(), Val(true), Val("\xc3\xa9\n")}), "[null,true,\"\xc3\xa9\\n\"]"},
      // The value model's one-entry form stays a Dict when its value is no text.
      {dict({{"__bytes__", Val(5)}}), R"({"__bytes__":5})"},
      {dict({{"__bytes__", Val("01")}, {"x", Val(1)}}), R"({"__bytes__":"01","x":1})"},
      {Val(val::List{dict({{"__bytes__", Val("01")}})}), R"([{"__bytes__":"01"}])"},
  };
  for (const Case& c : cases) {
    auto enc = json_key_encode(c.value);
    ASSERT_TRUE(enc) << enc.error().to_string();
    EXPECT_EQ(text(*enc), c.json);
    auto dec = json_key_decode(*enc);
    ASSERT_TRUE(dec) << dec.error().to_string();
    EXPECT_EQ(*dec, c.value) << c.json;
  }
}

TEST(JsonKey, BytesEntryReadsAsBytes) {
  struct Case {
    const char* json;
    std::vector<uint8_t> bytes;
  };
  // Hex digits of either case are accepted. In the last text the two-byte character is left over
  // after the pair 7f, so the loop stops before testing whether it is a digit.
  const Case cases[] = {
      {R"({"__bytes__":"01ff"})", {0x01, 0xff}},
      {R"({"__bytes__":"AbCd"})", {0xab, 0xcd}},
      {R"({"__bytes__":"abc"})", {0xab}},  // an odd last character is not read
      {R"({"__bytes__":""})", {}},
      {"{\"__bytes__\":\"7f\xc3\xa9\"}", {0x7f}},  // nor a non-ASCII one
  };
  for (const Case& c : cases) {
    auto dec = json_key_decode(bytes(c.json));
    ASSERT_TRUE(dec) << c.json << ": " << dec.error().to_string();
    EXPECT_EQ(*dec, Val(c.bytes)) << c.json;
  }
  // A Dict key written as that one entry comes back as Bytes.
  auto enc = json_key_encode(dict({{"__bytes__", Val("01ff")}}));
  ASSERT_TRUE(enc);
  EXPECT_EQ(json_key_decode(*enc).value(), Val(val::Bytes{0x01, 0xff}));
}

TEST(JsonKey, Faults) {
  struct Case {
    std::vector<uint8_t> stored;
    error::Kind kind;
    std::string message;
  };
  // Taken from the JSON reader itself, so the test demands that its error passes through unchanged
  // without fixing its wording here.
  const std::string json_fault = Val::from_json("[1,").error().to_string();
  // The bad digit stands once in the low and once in the high place. In the third text the
  // non-ASCII character completes a pair with 0, so it is read and refused, unlike a leftover one.
  // The two UTF-8 faults show that bytes are validated before the JSON is parsed; their index
  // counts from 0, past the bracket 5b.
  const Case cases[] = {
      {bytes(R"({"__bytes__":"0g"})"), error::Kind::Corruption, "SECONDARY bytes key"},
      {bytes(R"({"__bytes__":"g0"})"), error::Kind::Corruption, "SECONDARY bytes key"},
      {bytes("{\"__bytes__\":\"0\xc3\xa9\"}"), error::Kind::Corruption, "SECONDARY bytes key"},
      {unhex("5b ff 5d"), error::Kind::Corruption, "SECONDARY key: invalid utf-8 sequence of 1 bytes from index 1"},
      {unhex("5b e2 82"), error::Kind::Corruption, "SECONDARY key: incomplete utf-8 byte sequence from index 1"},
      {bytes("[1,"), Val::from_json("[1,").error().kind(), json_fault},
      {bytes(""), Val::from_json("").error().kind(), Val::from_json("").error().to_string()},
  };
  for (const Case& c : cases) {
    auto dec = json_key_decode(c.stored);
    // Shown as hex because some of the stored bytes are not valid text.
    ASSERT_FALSE(dec) << orvtest::hex(c.stored);
    EXPECT_EQ(dec.error().kind(), c.kind);
    EXPECT_EQ(dec.error().to_string(), c.message);
  }
}

TEST(JsonKey, ValuesHoldingBytesHaveNoText) {
  // Bytes are refused inside a List and as a Dict value, even when they have no content.
  for (const Val& v : {Val(val::List{Val(val::Bytes{1})}), dict({{"k", Val(val::Bytes{})}})}) {
    auto enc = json_key_encode(v);
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().kind(), error::Kind::Type);
    EXPECT_EQ(enc.error().to_string(), "Object of type bytes is not JSON serializable");
  }
}

}  // namespace
}  // namespace orvdb::db::index
