/*
 * Exercises the snapshot text codec, from fixed record bytes through malformed input to random
 * round trips. Hand-written hex records become texts through cell(), decode() or join() reads
 * them, and detail() or coded() reduces the outcome to one string that can be compared. The budget
 * tests depend on the reserve (4 * name bytes + 64) / 3 + 27, restated here as plain arithmetic,
 * so a change of the codec's estimate must be made here too. The random tests use fixed seeds, and
 * the last test passes its cases to a Python script through a temporary file.
 */
#include "core/store/snapshot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/store/error_testutil.h"
#include "engine/value/utf8.h"
#include "testing/testing.h"

namespace orvalin::snapshot {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;

constexpr uint64_t kStoreBudget = 8388608;
constexpr uint64_t kOneCharNameReserve = 49;  // (4 + 64) / 3 + 27

// Checks nothing about the bytes, so tests can build texts that the encoder would not produce,
// such as a part numbered 0 or a record cut short.
std::string cell(const std::vector<uint8_t>& bytes) { return std::string(kPrefix) + b64_encode(bytes); }

// The detail text of an INVALID.snapshot_data error, or the coded form.
template <class T>
std::string detail(const Result<T>& r) {
  // An error of another kind keeps its full coded form, so a table can mix plain details with
  // entries like "INVALID.lane_number lane=2" and a wrong error code still shows up as a mismatch.
  std::string c = coded(r);
  const std::string key = "INVALID.snapshot_data detail=";
  return c.starts_with(key) ? c.substr(key.size()) : c;
}

TEST(SnapshotCodec, EncodesTheRecordBytes) {
  std::vector<Addr> refs{{7, 2, 100000000, Lane::NL}, {300, 1, 5, Lane::NR}};
  std::string text = encode_part("ab", 1, 1, refs);
  ASSERT_TRUE(text.starts_with(kPrefix));
  auto bytes = b64_decode(text.substr(kPrefix.size()));
  ASSERT_TRUE(bytes);
  // Varints carry the low seven bits first: 300 is 2 * 128 + 44, so 44 with the continuation bit
  // set gives ac, and the 2 follows as 02. The lane byte stands before the three numbers of its
  // address.
  EXPECT_EQ(orvtest::hex(*bytes),
            "4f564c53" "01" "01" "01" "02" "6162" "02"
            "00" "07" "02" "80c2d72f"
            "01" "ac02" "01" "05");
  auto d = decode(text);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, (Part{"ab", 1, 1, refs}));
}

TEST(SnapshotCodec, EmptySnapshotIsOnePartWithoutAddresses) {
  auto texts = encode("empty", {}, kStoreBudget);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 1u);
  auto bytes = b64_decode(texts->front().substr(kPrefix.size()));
  EXPECT_EQ(orvtest::hex(*bytes), "4f564c5301010105" "656d707479" "00");
  auto j = join(*texts);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->first, "empty");
  EXPECT_TRUE(j->second.empty());
  auto none = join(std::vector<std::string>{});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, "");
}

TEST(SnapshotCodec, PartBudget) {
  // A 24-byte name reserves 80 characters; 44 must remain.
  const std::string name(24, 'n');
  std::vector<Addr> refs{{1, 1, 1, Lane::NL}};
  EXPECT_EQ(coded(encode(name, refs, 80 + 44)), "<ok>");
  EXPECT_EQ(coded(encode(name, refs, 80 + 43)), "INVALID.snapshot_part_size");
  // Zero lies below the 80 reserved characters, where an unsigned subtraction made before the
  // comparison would wrap to a huge budget. The refusal must hold here as well as just under the
  // limit.
  EXPECT_EQ(coded(encode(name, refs, 0)), "INVALID.snapshot_part_size");
  // Byte budget 33 at exactly 44: five-byte addresses go six to a part.
  std::vector<Addr> many(13, Addr{1, 1, 1, Lane::NL});
  auto texts = encode(name, many, 80 + 44);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& t : *texts) sizes.push_back(decode(t)->refs.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{6, 6, 1}));
  // An address larger than the budget still gets a part of its own.
  std::vector<Addr> big{{1, 1, 1, Lane::NL}, {UINT64_MAX, UINT64_MAX, UINT64_MAX, Lane::NR}, {1, 1, 1, Lane::NL}};
  texts = encode(name, big, 80 + 44);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->size(), 3u);
  // The store's budget keeps a hundred thousand addresses in one part.
  std::vector<Addr> lots(100000, Addr{7, 3, 123456789012, Lane::NL});
  // An address takes 9 bytes here: lane, realm and u one each, and six for v, which needs 37 bits.
  // That makes about 900,000 bytes or 1.2 million Base64 characters, well under the 8,388,608
  // allowed.
  texts = encode(name, lots, kStoreBudget);
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->size(), 1u);
}

TEST(SnapshotCodec, DecodeErrors) {
  auto rec = [](std::string_view hex) { return cell(orvtest::unhex(hex)); };
  // The order of the decoder's checks shows in the results: text prefix, Base64, identifier,
  // version, name, part numbers, addresses. The name length of 2^64 - 1 must end as "name
  // truncated", which an overflowing position sum would miss. The last two rows differ in what
  // follows ten continuation bytes: a further byte makes the number too large, the end of the data
  // makes it truncated.
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"orvalin-snapshot-1", "INVALID.not_snapshot_cell"},
      {"orvalin-snapshot-2:", "INVALID.not_snapshot_cell"},
      {"", "INVALID.not_snapshot_cell"},
      {"orvalin-snapshot-1:", "identifier missing"},
      {"orvalin-snapshot-1:T1ZM", "identifier missing"},  // "OVL"
      {"orvalin-snapshot-1:abcde", "Base64 length"},
      {"orvalin-snapshot-1:ab=c", "invalid Base64"},
      {"orvalin-snapshot-1:ab c", "invalid Base64"},
      {rec("4f564c47 01 01 01 00 00"), "identifier missing"},
      {rec("4f564c53 02 01 01 00 00"), "unknown format version 2"},
      {rec("4f564c53 01 01 01 05 6162"), "name truncated"},
      {rec("4f564c53 01 01 01 ffffffffffffffffff01"), "name truncated"},
      {rec("4f564c53 01 01 01 01 ff 00"), "name is not UTF-8"},
      {rec("4f564c53 01 00 01 00 00"), "invalid header"},
      {rec("4f564c53 01 03 02 00 00"), "invalid header"},
      {rec("4f564c53 01 01 01 00 7f 00010101"), "invalid header"},  // count above the byte length
      {rec("4f564c53 01 01 01 00 01"), "data truncated"},
      {rec("4f564c53 01 01 01 00 01 00 01 01"), "data truncated"},
      {rec("4f564c53 01 01 01 00 01 00 01 01 01 00"), "surplus data"},
      {rec("4f564c53 01 01 01 00 01 02 01 01 01"), "INVALID.lane_number lane=2"},
      {rec("4f564c53 01 01 01 00 01 00 01 00 01"), "INVALID.addr_min_1"},
      {rec("4f564c53 01 01 01 00 01 00 01 01 8080808080808080808080 01"), "number too large"},
      {rec("4f564c53 01 01 01 00 01 00 01 01 80808080808080808080"), "data truncated"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail(decode(c.text)), c.want) << c.text;
}

TEST(SnapshotCodec, RenderedMessages) {
  EXPECT_EQ(decode("x").error().message(), "Not a snapshot cell");
  EXPECT_EQ(decode("orvalin-snapshot-1:").error().message(), "Snapshot: identifier missing");
  // Even an empty name and no addresses need the header reserve of 64 / 3 + 27 = 48 characters,
  // plus the minimum of 44.
  EXPECT_EQ(encode("", {}, 10).error().message(), "Snapshot: part size too small");
}

TEST(SnapshotCodec, VarintReader) {
  // Padded forms are accepted: nine 80 bytes and a final 00 read as 0. Nine bytes hold 63 bits, so
  // the largest nine-byte value is 2^63 - 1. In the failing rows the position stays at 0.
  struct {
    const char* hex;
    const char* want;  // value or detail
    size_t pos;
  } cases[] = {
      {"00", "0", 1},
      {"7f ff", "127", 1},
      {"ac02", "300", 2},
      {"ffffffffffffffffff01", "18446744073709551615", 10},
      {"ffffffffffffffffff7f", "18446744073709551615", 10},  // tenth byte: only bit 0 counts
      {"ffffffffffffffff7f", "9223372036854775807", 9},
      {"80808080808080808000", "0", 10},
      {"", "data truncated", 0},
      {"80", "data truncated", 0},
      {"80808080808080808080", "data truncated", 0},
      {"8080808080808080808000", "number too large", 0},
  };
  for (const auto& c : cases) {
    auto bytes = orvtest::unhex(c.hex);
    size_t pos = 0;
    auto r = get_varint(bytes, pos);
    EXPECT_EQ(r ? std::to_string(*r) : detail(r), c.want) << c.hex;
    EXPECT_EQ(pos, c.pos) << c.hex;
  }
}

TEST(SnapshotCodec, Base64Wrappers) {
  EXPECT_EQ(b64_encode(orvtest::bytes("")), "");
  EXPECT_EQ(b64_encode(orvtest::bytes("ab")), "YWI=");
  // Two padded groups in a row decode to "a" and "b". Padding inside a group, as in "YW=I", is
  // refused, and so are "-" and "_" of the URL alphabet.
  EXPECT_EQ(orvtest::hex(*b64_decode("YQ==Yg==")), "6162");
  EXPECT_EQ(detail(b64_decode("YWI")), "Base64 length");
  EXPECT_EQ(detail(b64_decode("YW=I")), "invalid Base64");
  EXPECT_EQ(detail(b64_decode("YW-_")), "invalid Base64");
}

TEST(SnapshotCodec, JoinChecksPartOrder) {
  std::vector<Addr> refs;
  for (uint64_t i = 1; i <= 20; ++i) refs.push_back(Addr{1, 1, i, Lane::NL});
  // After the reserve 44 characters remain, which carry 33 bytes. Twenty addresses of at least
  // four bytes each need 80, so the split must give several parts.
  auto texts = encode("s", refs, kOneCharNameReserve + 44);
  ASSERT_TRUE(texts);
  ASSERT_GE(texts->size(), 2u);
  std::vector<std::string> swapped = *texts;
  std::swap(swapped[0], swapped[1]);
  auto r = join(swapped);
  // In the error, want and total come from the place in the list and the number of texts given,
  // while part and parts come from the decoded text. A lone part 1 therefore fails with total=1
  // against its own larger total.
  EXPECT_EQ(coded(r), "INVALID.snapshot_parts want=1 total=" + std::to_string(texts->size()) + " part=2 parts=" +
                          std::to_string(texts->size()));
  EXPECT_EQ(r.error().message(), "Snapshot: part 1 of " + std::to_string(texts->size()) + " expected, 2 of " +
                                     std::to_string(texts->size()) + " found");
  EXPECT_EQ(coded(join(std::vector<std::string>{(*texts)[0]})),
            "INVALID.snapshot_parts want=1 total=1 part=1 parts=" + std::to_string(texts->size()));
  // Parts of different snapshots whose numbers fit: the first name wins.
  std::vector<std::string> mixed{encode_part("one", 1, 2, refs), encode_part("two", 2, 2, refs)};
  auto m = join(mixed);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, "one");
  EXPECT_EQ(m->second.size(), 40u);
  // A decoding error passes through as it is.
  EXPECT_EQ(coded(join(std::vector<std::string>{"nope"})), "INVALID.not_snapshot_cell");
}

// Random names (any UTF-8 up to 200 characters) and address lists, split
// under random budgets: every part fits, carries the name and the total, and
// the join gives the input.
TEST(SnapshotCodec, RoundTripUnderRandomBudgets) {
  std::mt19937_64 rng(40);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  for (int round = 0; round < 300; ++round) {
    std::string name;
    const uint64_t chars = pick(0, 200);
    for (uint64_t c = 0; c < chars; ++c) {
      uint32_t cp;
      // Surrogates are drawn again because they have no valid UTF-8 form and the decoder would
      // refuse the name. Odd rounds stay within ASCII, so names of one byte per character are
      // covered as well as longer ones.
      do cp = static_cast<uint32_t>(pick(1, round % 2 ? 0x7f : 0x10ffff));
      while (cp >= 0xd800 && cp <= 0xdfff);
      orvdb::utf8::append(name, cp);
    }
    std::vector<Addr> refs(pick(0, 60));
    for (auto& a : refs) {
      // The random shift spreads the numbers over all varint lengths; without it nearly all would
      // take nine or ten bytes. The lower bound of 1 matters because the decoder refuses a zero in
      // an address.
      const int bits = static_cast<int>(pick(0, 63));
      auto num = [&] { return std::max<uint64_t>(1, pick(0, UINT64_MAX) >> bits); };
      a = Addr{num(), num(), num(), pick(0, 1) ? Lane::NR : Lane::NL};
    }
    const uint64_t reserve = (4 * name.size() + 64) / 3 + 27;
    const uint64_t max_chars = reserve + pick(44, 400);
    auto texts = encode(name, refs, max_chars);
    ASSERT_TRUE(texts) << texts.error();
    for (size_t p = 0; p < texts->size(); ++p) {
      auto d = decode((*texts)[p]);
      ASSERT_TRUE(d) << d.error();
      EXPECT_EQ(d->name, name);
      EXPECT_EQ(d->part, p + 1);
      EXPECT_EQ(d->parts, texts->size());
      // Multi-address parts stay within the limit.
      if (d->refs.size() > 1) {
        // A part with a single address is exempt, since an address gets a part even where it
        // exceeds the budget.
        EXPECT_LE((*texts)[p].size(), max_chars);
      }
    }
    auto j = join(*texts);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(j->first, name);
    EXPECT_EQ(j->second, refs);
  }
}

// Both directions against Python's strict base64 module.
TEST(SnapshotCodec, Base64MatchesPython) {
  orvtest::TempDir dir;
  const auto path = dir / "cases.txt";
  std::mt19937_64 rng(4);
  {
    // The inner block closes the file, so its contents are written out before the Python script
    // reads it.
    std::ofstream out(path);
    for (size_t n = 0; n < 400; ++n) {
      // Lengths 0 to 63 run through each remainder modulo 3 many times, and with it each padding
      // form. The later cases are random lengths below 3000.
      std::vector<uint8_t> raw(n < 64 ? n : rng() % 3000);
      for (auto& b : raw) b = static_cast<uint8_t>(rng());
      const std::string ours = b64_encode(raw);
      auto back = b64_decode(ours);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, raw);
      out << orvtest::hex(raw) << "\t" << ours << "\n";
    }
  }
  const std::string ref = orvtest::data_path("snapshot/b64_ref.py").string();
  EXPECT_EQ(orvtest::run_program({"python3", ref, path.string()}), 0) << "b64_ref.py found mismatches";
}

}  // namespace
}  // namespace orvalin::snapshot
