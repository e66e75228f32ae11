/*
 * Pins the outline codec to exact bytes, part sizes and error texts, and checks the text helpers
 * and resolve against small worked cases. Hand-written records go through cell into decode, and
 * bytes_of shows what encode wrote. A random round trip then compares join with the input of
 * encode, and validate with a second, plain statement of its rules.
 */
#include "core/store/outline.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "core/store/error_testutil.h"
#include "core/store/snapshot.h"
#include "testing/testing.h"

namespace orvalin::outline {
namespace {

using error_test::coded;

// Wraps raw record bytes as a cell text, so a test can state a damaged record byte by byte.
std::string cell(std::string_view hex) { return std::string(kPrefix) + snapshot::b64_encode(orvtest::unhex(hex)); }

// Expects a text that encode made: the prefix is cut off by length alone and the Base64 result is
// dereferenced unchecked.
std::string bytes_of(const std::string& text) {
  return orvtest::hex(*snapshot::b64_decode(std::string_view(text).substr(kPrefix.size())));
}

TEST(OutlineCodec, RecordBytes) {
  auto empty = encode({}, 8388608);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  // Identifier, version 1, part 1 of 1 and a count of 0: an empty outline is one part, not an
  // empty list of texts.
  EXPECT_EQ(bytes_of(empty->front()), "4f564c4701010100");
  EXPECT_EQ(*decode(empty->front()), (Decoded{1, 1, {}}));
  EXPECT_TRUE(join(*empty)->empty());

  std::vector<Entry> three{{1, 1}, {2, 2}, {300, 2}};
  auto texts = encode(three, 8388608);
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 1u);
  // After the count 03 come three entries. Anchor 300 needs two varint bytes, ac 02, with the low
  // seven bits first, and its level 02 follows.
  EXPECT_EQ(bytes_of(texts->front()), "4f564c47010101" "03" "0101" "0202" "ac0202");
  EXPECT_EQ(*join(*texts), three);
}

TEST(OutlineCodec, SizeLimit) {
  std::vector<Entry> small{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1}};
  // 69 leaves 11 characters after the reserve of 58, the largest remainder that is still refused.
  EXPECT_EQ(coded(encode(small, 69)), "INVALID.outline_part_size");
  // A limit below the reserve must end in the same error instead of wrapping around to a huge
  // remainder.
  EXPECT_EQ(encode(small, 0).error().message(), "Outline: part size too small");
  auto sizes = [](const std::vector<std::string>& texts) {
    std::vector<size_t> out;
    for (const auto& t : texts) out.push_back(decode(t)->entries.size());
    return out;
  };
  // 70 leaves 12 characters, a byte budget of 9.
  auto a = encode(small, 70);
  ASSERT_TRUE(a);
  // Each entry takes 2 bytes. Four make 8, and a fifth would make 10, over the budget of 9.
  EXPECT_EQ(sizes(*a), (std::vector<size_t>{4, 4, 1}));
  // 128 is the smallest and 16383 the largest anchor with a two-byte varint, so each entry here
  // takes 3 bytes. Three fill the budget of 9 exactly, which is allowed, and the fourth starts a
  // new part.
  std::vector<Entry> mid{{128, 1}, {129, 1}, {16383, 1}, {200, 1}};
  auto b = encode(mid, 70);
  ASSERT_TRUE(b);
  EXPECT_EQ(sizes(*b), (std::vector<size_t>{3, 1}));
  for (const auto& t : *b) EXPECT_LE(t.size(), 70u);
  // An entry over the budget gets a part of its own.
  std::vector<Entry> huge{{1, 1}, {UINT64_MAX, 1}, {2, 1}};
  auto c = encode(huge, 70);
  ASSERT_TRUE(c);
  EXPECT_EQ(sizes(*c), (std::vector<size_t>{1, 1, 1}));
}

TEST(OutlineCodec, DecodeErrors) {
  // The cases follow the order of the checks in decode only roughly, but each record passes every
  // check before the one it names. The count 7f claims 127 entries in a record of 10 bytes. A last
  // byte 05 is a whole varint with its level missing, which decode reports itself; 85 announces
  // another byte, so the varint reader fails first.
  struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"orvalin-outline-1", "INVALID.outline_data detail=not an outline cell"},
      {"orvalin-snapshot-1:AAAA", "INVALID.outline_data detail=not an outline cell"},
      {"orvalin-outline-1:", "INVALID.outline_data detail=identifier missing"},
      {"orvalin-outline-1:abc", "INVALID.snapshot_data detail=Base64 length"},
      {"orvalin-outline-1:ab!c", "INVALID.snapshot_data detail=invalid Base64"},
      {cell("4f564c53 01 01 01 00"), "INVALID.outline_data detail=identifier missing"},
      {cell("4f564c47 02 01 01 00"), "INVALID.outline_data detail=unknown format version 2"},
      {cell("4f564c47 01 03 02 00"), "INVALID.outline_data detail=invalid header"},
      {cell("4f564c47 01 00 01 00"), "INVALID.outline_data detail=invalid header"},
      {cell("4f564c47 01 01 01 7f 0101"), "INVALID.outline_data detail=invalid header"},
      {cell("4f564c47 01 01 01 01 05"), "INVALID.outline_data detail=data truncated"},
      {cell("4f564c47 01 01 01 01 85"), "INVALID.snapshot_data detail=data truncated"},
      {cell("4f564c47 01 01"), "INVALID.snapshot_data detail=data truncated"},
      {cell("4f564c47 01 01 01 01 0501 00"), "INVALID.outline_data detail=surplus data"},
      {cell("4f564c47 01 01 01 8080808080808080808080 01"), "INVALID.snapshot_data detail=number too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(coded(decode(c.text)), c.want) << c.text;
  // The two messages start differently because decode passes errors of the shared codecs on
  // unchanged.
  EXPECT_EQ(decode("x").error().message(), "Outline: not an outline cell");
  EXPECT_EQ(decode(cell("4f564c47 01 01 01 01 85")).error().message(), "Snapshot: data truncated");
}

TEST(OutlineCodec, JoinAndValidate) {
  // Five entries of 2 bytes against a budget of 9 split into four and one.
  auto two = encode(std::vector<Entry>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, 70);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // The second part alone sits at position 1 of 1 but says it is 2 of 2, so both the number and
  // the total disagree.
  auto r = join(std::vector<std::string>{(*two)[1]});
  EXPECT_EQ(coded(r), "INVALID.outline_parts want=1 total=1 part=2 parts=2");
  EXPECT_EQ(r.error().message(), "Outline: part 1 of 1 expected, 2 of 2 found");

  // An empty outline is valid, and levels need not rise in steps of one: 6 may follow 1. Anchor 0
  // is reported under the level key, as both checks share one condition.
  struct {
    std::vector<Entry> entries;
    std::string want;
  } cases[] = {
      {{}, "<ok>"},
      {{{5, 1}, {7, 6}}, "<ok>"},
      {{{5, 1}, {7, 7}}, "INVALID.outline_level anchor=7 level=7 max=6"},
      {{{5, 0}}, "INVALID.outline_level anchor=5 level=0 max=6"},
      {{{5, 1}, {5, 2}}, "INVALID.outline_duplicate anchor=5"},
      {{{0, 1}}, "INVALID.outline_level anchor=0 level=1 max=6"},
      {{{5, 1}, {5, 9}}, "INVALID.outline_level anchor=5 level=9 max=6"},  // rule 1 first, per entry
      {{{5, 9}, {5, 1}}, "INVALID.outline_level anchor=5 level=9 max=6"},
  };
  for (const auto& c : cases) EXPECT_EQ(coded(validate(c.entries)), c.want);
  EXPECT_EQ(validate(std::vector<Entry>{{7, 7}}).error().message(),
            "Outline: anchor 7 level 7 invalid (levels 1 … 6)");
  EXPECT_EQ(validate(std::vector<Entry>{{5, 1}, {5, 1}}).error().message(),
            "Outline: anchor 5 appears twice in the list");
}

// Random outlines under random limits join back to the input; validate
// agrees with its two rules read directly.
TEST(OutlineCodec, RoundTripAndValidateOnRandomInput) {
  // The fixed seed repeats the same draws on every run of a build, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(106);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  for (int round = 0; round < 400; ++round) {
    // Zero entries are possible too, so the single empty part takes the same way through encode
    // and join.
    std::vector<Entry> entries(pick(0, 80));
    for (auto& e : entries) {
      // Two rounds in three draw anchors from 0 to 40, which makes duplicates and the invalid 0
      // likely. The others shift a 64-bit number right by 0 to 63 bits, which spreads the varint
      // lengths from one byte to ten.
      e.k = round % 3 ? pick(0, 40) : pick(0, UINT64_MAX) >> pick(0, 63);
      // Levels outside 1 to 6 are wanted here: the codec must carry any byte unchanged, and
      // validate must refuse it.
      e.level = static_cast<uint8_t>(round % 2 ? pick(0, 8) : pick(0, 255));
    }
    // 70 is the smallest limit encode accepts, as it leaves 12 characters, so the assertion on
    // texts holds for every draw.
    const uint64_t limit = pick(70, 300);
    auto texts = encode(entries, limit);
    ASSERT_TRUE(texts);
    auto j = join(*texts);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(*j, entries);

    // Stops at the first entry that breaks a rule and tests the level before the duplicate, the
    // order validate has to keep for the same error to come out.
    std::string want = "<ok>";
    std::set<uint64_t> seen;
    for (const Entry& e : entries) {
      if (e.k == 0 || e.level == 0 || e.level > 6) {
        want = "INVALID.outline_level anchor=" + std::to_string(e.k) + " level=" + std::to_string(e.level) + " max=6";
        break;
      }
      if (seen.count(e.k)) {
        want = "INVALID.outline_duplicate anchor=" + std::to_string(e.k);
        break;
      }
      seen.insert(e.k);
    }
    EXPECT_EQ(coded(validate(entries)), want);
  }
}

TEST(OutlineText, HeadingLevelFenceExcerpt) {
  struct {
    const char* text;
    int level;  // 0: none
  } headings[] = {
      {"# A", 1},     {"###", 3},        {"###### six", 6}, {"####### seven", 0}, {"#\tTab", 0},
      {" # A", 0},    {"#A", 0},         {"", 0},           {"## B\r\nx", 2},     {"plain\n# later", 0},
      {"##\r\n", 2},
  };
  // No heading is mapped to 0, which heading_level itself cannot return.
  for (const auto& h : headings) {
    auto l = heading_level(h.text);
    EXPECT_EQ(l ? int(*l) : 0, h.level) << h.text;
  }
  EXPECT_TRUE(is_fence("```"));
  EXPECT_TRUE(is_fence("   ~~~ c"));
  EXPECT_FALSE(is_fence("    ```"));
  EXPECT_FALSE(is_fence("``"));

  // Blank lines do not count towards the 3: "a", " b" and "c" are taken past two of them, and "d"
  // is left out. The space before b stays, while the tab and carriage return after it go.
  EXPECT_EQ(excerpt("a  \n\n  \r\n b\t\r\nc\nd", 3), (std::vector<std::string>{"a", " b", "c"}));
  EXPECT_EQ(excerpt("x", 0), std::vector<std::string>{});
  EXPECT_EQ(excerpt(std::string(170, 'e') + "\n", 1), std::vector<std::string>{std::string(160, 'e')});
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";  // é
  // 200 two-byte characters are cut to 160 of them, 320 bytes; a limit counted in bytes would give
  // 160.
  EXPECT_EQ(excerpt(wide, 1).front().size(), 320u);
}

// In the last case anchor 2 goes behind 1 and takes its level 3, and 3 goes behind 2 but keeps its
// own heading level 1. Anchor 5 follows 4, which the stored outline puts first, so it lands second
// with level 2.
TEST(OutlineText, Resolve) {
  using C = Current;
  // Stored (3,2), (1,1), (3,1) over anchors 1, 2, 3 without headings.
  EXPECT_EQ(resolve(std::vector<Entry>{{3, 2}, {1, 1}, {3, 1}}, std::vector<C>{{1, {}}, {2, {}}, {3, {}}}),
            (std::vector<Entry>{{3, 2}, {1, 1}, {2, 1}}));
  // No outline: heading levels, else the level before.
  EXPECT_EQ(resolve({}, std::vector<C>{{1, 2}, {2, {}}, {3, 1}}), (std::vector<Entry>{{1, 2}, {2, 2}, {3, 1}}));
  // The first anchor has no heading and nothing before it, so it gets level 1; heading 9 is
  // clamped to 6.
  EXPECT_EQ(resolve({}, std::vector<C>{{1, {}}, {2, 9}}), (std::vector<Entry>{{1, 1}, {2, 6}}));
  // Stored entries of gone anchors count as no outline.
  EXPECT_EQ(resolve(std::vector<Entry>{{9, 3}}, std::vector<C>{{1, {}}}), (std::vector<Entry>{{1, 1}}));
  // A new first anchor goes to the front with level 1 or its own heading.
  EXPECT_EQ(resolve(std::vector<Entry>{{3, 4}, {2, 5}}, std::vector<C>{{1, {}}, {2, {}}, {3, {}}}),
            (std::vector<Entry>{{1, 1}, {3, 4}, {2, 5}}));
  // Only the new anchor takes its heading level; 3 and 2 keep the stored order and levels.
  EXPECT_EQ(resolve(std::vector<Entry>{{3, 4}, {2, 5}}, std::vector<C>{{1, 3}, {2, {}}, {3, {}}}),
            (std::vector<Entry>{{1, 3}, {3, 4}, {2, 5}}));
  // Missing anchors follow their address predecessor, in a chain.
  EXPECT_EQ(resolve(std::vector<Entry>{{4, 2}, {1, 3}}, std::vector<C>{{1, {}}, {2, {}}, {3, 1}, {4, {}}, {5, {}}}),
            (std::vector<Entry>{{4, 2}, {5, 2}, {1, 3}, {2, 3}, {3, 1}}));
}

}  // namespace
}  // namespace orvalin::outline
