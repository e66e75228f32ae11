/*
 * Tests password hashing and token texts through their public functions, with the real hasher and
 * random source. Because salts and secrets differ on each run, the tests check shape, round trips
 * and inequality instead of fixed results; the one fixed digest is that of a known text. Failures
 * are compared as one string of code and parameters through `coded`.
 */
#include "core/protocol/auth.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"

namespace orvalin {
namespace {

using error_test::coded;

TEST(Passwords, HashIsArgon2idPhcWithFreshSalt) {
  const std::string pw = "correct horse";
  auto a = auth::hash_password(pw);
  auto b = auth::hash_password(pw);
  ASSERT_TRUE(a && b);
  // 16-byte salt and 32-byte output in unpadded Base64: 22 and 43 characters.
  const std::string head = "$argon2id$v=19$m=19456,t=2,p=1$";
  ASSERT_EQ(a->substr(0, head.size()), head) << *a;
  const std::string rest = a->substr(head.size());
  // Salt, one '$' and hash make 66 characters: 128 bits need 22 Base64 digits and 256 bits need
  // 43.
  ASSERT_EQ(rest.size(), 22u + 1 + 43u) << *a;
  EXPECT_EQ(rest[22], '$');
  for (size_t i = 0; i < rest.size(); ++i)
    if (i != 22) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '/') << *a;
    }
  // Equal passwords must give different strings, which shows that the salt is drawn anew per call.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(auth::verify_password(pw, *a));
  EXPECT_TRUE(auth::verify_password(pw, *b));
  // One changed letter, in case only, must be enough to fail.
  EXPECT_FALSE(auth::verify_password("correct horsE", *a));
  EXPECT_FALSE(auth::verify_password("", *a));
}

TEST(Passwords, LengthCountsCharactersNotBytes) {
  // Seven characters in fourteen bytes are too short; eight in sixteen pass.
  auto short_one = auth::hash_password("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8\xc3\xaa");
  EXPECT_EQ(coded(short_one), "INVALID.password_too_short min=8");
  // The plain ASCII case at the same limit: seven characters, here also seven bytes.
  EXPECT_EQ(coded(auth::hash_password("1234567")), "INVALID.password_too_short min=8");
  auto eight = auth::hash_password("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab");
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_TRUE(auth::verify_password("\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f\xc3\xa9\xc3\xa8\xc3\xaa\xc3\xab", *eight));
  // The refusal never shows the password.
  EXPECT_EQ(auth::hash_password("s3cr3t!").error().to_string().find("s3cr3t!"), std::string::npos);
}

TEST(Passwords, MalformedStoredTextsNeverVerify) {
  auto good = auth::hash_password("password-1");
  ASSERT_TRUE(good);
  // In order: empty, no PHC string, a hash cut short, a valid hash followed by NUL and "x", and a
  // valid body under another variant's name. The NUL case would pass if the text went to the C
  // library unchecked.
  const std::vector<std::string> stored = {
      "",
      "plain text",
      good->substr(0, good->size() - 5),
      *good + std::string("\0x", 2),
      "$argon2i$" + good->substr(10),
  };
  for (const auto& s : stored) EXPECT_FALSE(auth::verify_password("password-1", s)) << s;
}

TEST(Tokens, SecretsAndHashes) {
  auto a = token::new_secret();
  auto b = token::new_secret();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->first.size(), 64u);
  for (char c : a->first) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a->first;
  // The digest must belong to the secret as text, since that is what a user sends back.
  EXPECT_EQ(a->second, token::text_hash(a->first));
  EXPECT_NE(a->first, b->first);
  // The published SHA-256 test value for "abc" pins both the algorithm and the lower-case output.
  EXPECT_EQ(token::text_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Tokens, TextForm) {
  const std::string secret(64, 'c');
  EXPECT_EQ(token::format(42, secret), "orv1.42." + secret);
  auto back = token::parse(token::format(42, secret));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, 42u);
  EXPECT_EQ(back->second, secret);

  // One input and whether `parse` accepts it; refused inputs share a single expected error.
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string s64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Covers the borders of each part: surrounding white space, an optional plus, the largest 64-bit
  // id and the one above it, a wrong prefix, zero, and secrets of 63 and 65 digits. The entries
  // ending in "g" and "." have the right length, so only the digit check can refuse them.
  const std::vector<Case> cases = {
      {" \torv1.7." + s64 + "\r\n", true},
      {"orv1.+7." + s64, true},
      {"orv1.18446744073709551615." + s64, true},
      {"orv1.18446744073709551616." + s64, false},
      {"ORV1.7." + s64, false},
      {"orv1.0." + s64, false},
      {"orv1.-7." + s64, false},
      {"orv1.." + s64, false},
      {"orv1.+." + s64, false},
      {"orv1.7." + s64.substr(1), false},
      {"orv1.7." + s64 + "a", false},
      {"orv1.7." + s64.substr(1) + "g", false},
      {"orv1.7." + s64.substr(1) + ".", false},
      {"orv1." + s64, false},
      {"orv1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = token::parse(c.text);
    // Prints the text on failure, as the loop gives no other hint which case broke.
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(coded(r), "TOKEN_INVALID.form") << c.text;
    }
  }
  // Capital hex passes the form, but its digest is not the issued one.
  std::string upper = s64;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // `parse` must hand the capitals back unchanged; folding them would make two spellings of one
  // secret valid.
  auto caps = token::parse("orv1.7." + upper);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->second, upper);
  EXPECT_NE(token::text_hash(caps->second), token::text_hash(s64));
  // The error's text names the form without any part of the input.
  EXPECT_EQ(token::parse("orv1.1.bad").error().message(), "Token does not have the form orv1.<id>.<secret>");
}

TEST(Tokens, KindWords) {
  EXPECT_EQ(*token::TokenKind::parse("access"), token::TokenKind::access);
  // Kind words are matched exactly, so a capital letter is refused and the error repeats the word
  // as sent.
  EXPECT_EQ(coded(token::TokenKind::parse("Session")), "INVALID.token_kind kind=Session");
}

}  // namespace
}  // namespace orvalin
