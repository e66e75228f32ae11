/*
 * Pins the outputs and error texts of the crypto module. Digests, the AES-GCM seal and Base64 are
 * compared with fixed strings, so a change to a domain prefix, the sealed layout or a message text
 * breaks a test here. Random bytes, UUIDs and layout_seal give different output on each run, so
 * they are checked by shape, by inequality and by round trip instead. The tests build their own
 * keys and inputs and share no state, so they can run in any order.
 */
#include "engine/value/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/testing.h"

namespace orvdb::crypto {
namespace {

using orvtest::bytes;
using orvtest::unhex;

TEST(Crypto, Hex) {
  EXPECT_EQ(hex({}), "");
  // A zero byte keeps both of its digits. The longer input below holds each digit from 0 to f, so
  // it walks the whole digit table.
  EXPECT_EQ(hex(unhex("00ab")), "00ab");
  EXPECT_EQ(hex(unhex("0123456789abcdeffe")), "0123456789abcdeffe");
}

TEST(Crypto, RandomBytes) {
  // Zero bytes is a valid request and gives an empty vector, not an error.
  auto none = random_bytes(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // 1000 bytes take four pieces, 3 × 256 + 232. The tail checked below starts at 744, so it spans
  // the last 24 bytes of the third piece and the whole shorter fourth one.
  auto many = random_bytes(1000);  // more than one 256-byte piece
  ASSERT_TRUE(many);
  EXPECT_EQ(many->size(), 1000u);
  auto other = random_bytes(1000);
  EXPECT_NE(*many, *other);
  // Every piece was filled, not just the first.
  EXPECT_NE(std::vector<uint8_t>(many->begin() + 744, many->end()), std::vector<uint8_t>(256, 0));
}

TEST(Crypto, Uuid4) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid4();
    ASSERT_TRUE(u);
    ASSERT_EQ(u->size(), 36u);
    // The groups have 8, 4, 4, 4 and 12 digits, which puts the dashes at 8, 13, 18 and 23. Offset
    // 14 then opens the third group and holds the version; offset 19 opens the fourth and holds
    // the variant, whose top bits 10 leave only 8, 9, a or b.
    for (size_t k : {8, 13, 18, 23}) EXPECT_EQ((*u)[k], '-');
    EXPECT_EQ((*u)[14], '4');
    EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos) << *u;
    EXPECT_EQ(u->find_first_not_of("0123456789abcdef-"), std::string::npos);
    seen.insert(*u);
  }
  // A version-4 UUID has 122 random bits, so a repeat among 200 means a broken generator, not bad
  // luck.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Crypto, Digests) {
  EXPECT_EQ(sha256_hex(bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto mac = hmac_sha256(bytes("key"), bytes("The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(hex(mac), "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // Keys longer than a block are hashed first (RFC 4231 case 6).
  auto long_key = hmac_sha256(std::vector<uint8_t>(131, 0xaa), bytes("Test Using Larger Than Block-Size Key - Hash Key First"));
  EXPECT_EQ(hex(long_key), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Crypto, KeyedDigestsAreSeparatedByDomain) {
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i);
  // SHA-256(prefix ‖ key) as the HMAC key.
  EXPECT_EQ(layout_mac(key, bytes("plan bytes")), "730d4662ec5d6078aec8806a984c031867e31e36db273258f24719a11bc73af7");
  // Same key and message as for layout_mac, yet another digest: only the domain prefix differs, so
  // a digest of one kind cannot pass for the other.
  EXPECT_EQ(schema_digest(key, bytes("plan bytes")), "b4b64ac7b65b642b71394266d244dc316a138997d77370beccaaf1d2fbd9c2db");
  // One flipped key bit must change the digest, which shows that the key enters the hash and not
  // just the prefix.
  key[0] ^= 1;
  EXPECT_NE(layout_mac(key, bytes("plan bytes")), "730d4662ec5d6078aec8806a984c031867e31e36db273258f24719a11bc73af7");
}

TEST(Crypto, ConstantTimeCompare) {
  // The shorter input is a prefix of the longer one, so comparing only the common length would
  // wrongly return true.
  EXPECT_FALSE(ct_eq(bytes("abc"), bytes("abcd")));
  EXPECT_TRUE(ct_eq(std::string_view(), std::string_view()));
  EXPECT_TRUE(ct_eq("digest", "digest"));
  EXPECT_FALSE(ct_eq("digest", "digesT"));
  EXPECT_FALSE(ct_eq("Digest", "digest"));
}

TEST(Crypto, AesGcmKnownAnswer) {
  // NIST GCM test case 16 (AES-256, 60-byte plaintext, 20-byte AAD).
  auto key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto nonce = unhex("cafebabefacedbaddecaf888");
  auto pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto sealed = aes_gcm_seal_with_nonce(key, nonce, pt, aad);
  ASSERT_TRUE(sealed);
  // The first literal is the 60-byte ciphertext (120 digits), the second the 16-byte tag (32
  // digits). Their order is the sealed format that aes_gcm_open expects.
  EXPECT_EQ(hex(*sealed),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = aes_gcm_open(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, pt);
}

TEST(Crypto, AesGcmRefusals) {
  std::vector<uint8_t> key(32, 7), nonce(12, 9);
  // Six plaintext bytes seal to 22. In the cases below, flipping s[0] therefore damages the
  // ciphertext and flipping s.back() damages the tag. The 15-byte input is too short to hold a
  // tag, and it gets the same message as a failed tag check.
  auto sealed = aes_gcm_seal_with_nonce(key, nonce, bytes("schema"), bytes("ad"));
  ASSERT_TRUE(sealed);
  const std::string tag_msg = "layout plan: decryption/authentication failed (invalid AES-GCM tag)";
  struct Case {
    std::vector<uint8_t> key, nonce, sealed, aad;
    error::Kind kind;
    std::string message;
  } cases[] = {
      {key, nonce, *sealed, bytes("other ad"), error::Kind::Corruption, tag_msg},
      {std::vector<uint8_t>(32, 8), nonce, *sealed, bytes("ad"), error::Kind::Corruption, tag_msg},
      {key, nonce, [&] { auto s = *sealed; s[0] ^= 1; return s; }(), bytes("ad"), error::Kind::Corruption, tag_msg},
      {key, nonce, [&] { auto s = *sealed; s.back() ^= 1; return s; }(), bytes("ad"), error::Kind::Corruption, tag_msg},
      {key, nonce, std::vector<uint8_t>(15, 0), bytes("ad"), error::Kind::Corruption, tag_msg},
      {key, std::vector<uint8_t>(11, 9), *sealed, bytes("ad"), error::Kind::Corruption, "layout plan: invalid nonce length"},
      {std::vector<uint8_t>(16, 7), nonce, *sealed, bytes("ad"), error::Kind::Value, "layout key must be 32 bytes"},
      // The nonce is checked before the key.
      {std::vector<uint8_t>(16, 7), std::vector<uint8_t>(13), *sealed, bytes("ad"), error::Kind::Corruption,
       "layout plan: invalid nonce length"},
  };
  for (const Case& c : cases) {
    auto r = aes_gcm_open(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto short_key = aes_gcm_seal_with_nonce(std::vector<uint8_t>(16, 7), nonce, bytes("x"), {});
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().kind(), error::Kind::Value);
  EXPECT_EQ(short_key.error().message(), "layout key must be 32 bytes");
  // Both arguments are wrong here, and the message names the nonce: sealing also checks the nonce
  // before the key. Only the texts differ between the two directions, since opening reports a bad
  // nonce as damaged data.
  auto bad_nonce = aes_gcm_seal_with_nonce(std::vector<uint8_t>(16, 7), std::vector<uint8_t>(8), bytes("x"), {});
  ASSERT_FALSE(bad_nonce);
  EXPECT_EQ(bad_nonce.error().message(), "nonce must be 12 bytes");
}

TEST(Crypto, LayoutSealRoundTrip) {
  auto key = random_bytes(32);
  ASSERT_TRUE(key);
  auto sealed = layout_seal(*key, bytes("{\"contract\":\"x\"}"), bytes("db-id"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->first.size(), 16u);  // Base64 of 12 bytes
  auto back = layout_open(*key, sealed->first, sealed->second, bytes("db-id"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes("{\"contract\":\"x\"}"));
  // Key, plaintext and additional data are all the same as before, so only the nonce can make the
  // two results differ. Reusing a nonce under one key would break GCM.
  auto again = layout_seal(*key, bytes("{\"contract\":\"x\"}"), bytes("db-id"));
  EXPECT_NE(again->first, sealed->first);  // a fresh nonce every time
  auto bad = layout_open(*key, "not base64!", sealed->second, bytes("db-id"));
  ASSERT_FALSE(bad);
  // rfind with start position 0 matches only at the beginning, so this is a prefix test. It shows
  // that layout_open passes the decoder's error on and does not turn it into a tag failure.
  EXPECT_EQ(bad.error().message().rfind("invalid Base64: ", 0), 0u);
  // An empty plaintext still seals to a 16-byte tag, so opening it must succeed with no bytes and
  // not be taken for truncated input.
  auto empty = layout_seal(*key, {}, {});
  ASSERT_TRUE(empty);
  auto empty_back = layout_open(*key, empty->first, empty->second, {});
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->empty());
}

TEST(Crypto, Base64Encode) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto c : cases) {
    EXPECT_EQ(b64encode(bytes(c.in)), c.out);
    auto d = b64decode(c.out);
    ASSERT_TRUE(d) << c.out;
    EXPECT_EQ(*d, bytes(c.in));
  }
  // The bits of fb ff split into 111110, 111111 and 1111 padded with 00, that is 62, 63 and 60, or
  // "+", "/" and "8". This covers the two symbols in which the URL-safe alphabet differs.
  EXPECT_EQ(b64encode(unhex("fbff")), "+/8=");
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  EXPECT_EQ(*b64decode(b64encode(all)), all);
}

TEST(Crypto, Base64DecodeIsStrict) {
  // Trailing bits: "Zh==" is 011001 100001, so the byte 0x66 is followed by 0001 where canonical
  // text has 0000. "Zm9=" likewise leaves 01 after its two bytes. Offsets in the messages count
  // from the start of the text, not of the group.
  struct {
    const char* in;
    const char* message;
  } cases[] = {
      {"Zg=", "invalid Base64: length 3 is not a multiple of 4"},
      {"Zg", "invalid Base64: length 2 is not a multiple of 4"},
      {"Zm9vY", "invalid Base64: length 5 is not a multiple of 4"},
      {"Zm9v!mFy", "invalid Base64: invalid symbol '!' at offset 4"},
      {"Zm9v mFy", "invalid Base64: invalid symbol byte 0x20 at offset 4"},
      {"Zm9-", "invalid Base64: invalid symbol '-' at offset 3"},  // URL-safe alphabet refused
      {"Zh==", "invalid Base64: invalid last symbol 'h' at offset 1 (trailing bits not zero)"},
      {"Zm9=", "invalid Base64: invalid last symbol '9' at offset 2 (trailing bits not zero)"},
      {"Z===", "invalid Base64: misplaced padding at offset 1"},
      {"====", "invalid Base64: misplaced padding at offset 0"},
      {"Zg==Zm9v", "invalid Base64: misplaced padding at offset 2"},
      {"Zm=v", "invalid Base64: misplaced padding at offset 2"},
  };
  for (auto c : cases) {
    auto r = b64decode(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().kind(), error::Kind::Corruption);
    EXPECT_EQ(r.error().message(), c.message);
  }
  auto empty = b64decode("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Each group stands alone: padding anywhere in a group shortens only that
// group, and the bits below the kept bytes are ignored.
TEST(Crypto, Base64PaddedGroups) {
  // Missing symbols count as zero bits: in "Z===" the Z is 011001, and two zero bits complete
  // 01100100, or 0x64. By the same rule "====" gives one zero byte, while strict mode refuses both
  // texts.
  struct {
    const char* in;
    const char* hex;  // nullptr: refused
  } cases[] = {
      {"", ""},
      {"Zm9v", "666f6f"},
      {"Zg==Zg==", "6666"},
      {"Zm8=Zg==", "666f66"},
      {"Zh==", "66"},          // trailing bits not checked
      {"Z===", "64"},          // two or more "=" give one byte
      {"====", "00"},
      {"Zm=v", nullptr},       // a symbol after "=" in its group
      {"=Zm9", nullptr},
      {"Zm9v Zg=", nullptr},   // length
      {"Zm9 ", nullptr},
      {"Zm9-", nullptr},
      {"Zm9_", nullptr},
      {"Zm9\n", nullptr},
  };
  for (auto c : cases) {
    auto r = b64decode(c.in, B64Mode::padded_groups);
    // Only the refusal is checked for these inputs, not its message.
    if (c.hex == nullptr) {
      EXPECT_FALSE(r) << c.in;
      continue;
    }
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(hex(*r), c.hex) << c.in;
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = uint8_t(i);
  // Canonical text must decode the same in both modes. 256 bytes are 85 full groups and one byte
  // over, so the text ends in "==" and the padding path runs too.
  EXPECT_EQ(*b64decode(b64encode(all), B64Mode::padded_groups), all);
}

}  // namespace
}  // namespace orvdb::crypto
