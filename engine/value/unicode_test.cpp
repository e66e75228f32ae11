/*
 * Checks the Unicode text functions of the value layer: normalization to NFC, case mapping,
 * identifier rules, white space and word characters. Most tests walk a table of inputs and
 * expected results. Helpers build UTF-8 strings from code points and turn results back into
 * printable hex, so both sides go through the utf8 encoder and decoder. Two tests go further and
 * sweep the whole code space, one against a conformance data file and one against a count and a
 * hash.
 */
#include "engine/value/unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "engine/value/utf8.h"
#include "testing/testing.h"

namespace orvdb::unicode {
namespace {

// Lets a case spell its text as u8({'e', 0x301}). append encodes whatever number it gets, so
// callers must pass scalar values: a surrogate would come out as bytes that decode rejects.
std::string u8(std::initializer_list<uint32_t> cps) {
  std::string out;
  for (uint32_t cp : cps) utf8::append(out, cp);
  return out;
}

std::string u8(const std::vector<uint32_t>& cps) {
  std::string out;
  for (uint32_t cp : cps) utf8::append(out, cp);
  return out;
}

// Turns bytes back into code points. Each byte that starts no well-formed sequence becomes
// 0xFFFFFFFF, which no decoded character can equal since those end at 0x10FFFF: "e\xFF\xCC\x81"
// gives 65, FFFFFFFF, 301 in hex.
std::vector<uint32_t> cps_of(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8::decode(s, i, &cp);
    if (n == 0) {
      out.push_back(0xFFFFFFFF);
      // decode returned 0, so step one byte by hand; adding n would loop forever.
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

std::string show(std::string_view s) {
  std::ostringstream o;
  for (uint32_t cp : cps_of(s)) o << std::hex << std::uppercase << cp << ' ';
  return o.str();
}

// Hangul is composed by arithmetic: 0x1112, 0x1175, 0x11C2 have the indexes 18, 20 and 27, and
// 0xAC00 + (18 * 21 + 20) * 28 + 27 is 0xD7A3. Trailing index 0 would be U+11A7, which is why that
// one stays apart. Literals such as "\xFF" "e" are split because a hex escape would swallow the
// following hex digit.
TEST(Nfc, ComposesDecomposesAndOrders) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {u8({'e', 0x301}), u8({0xE9})},
      {u8({0x1100, 0x1161, 0x11A8}), u8({0xAC01})},
      {u8({0xAC00, 0x11A8}), u8({0xAC01})},
      {u8({0xAC01}), u8({0xAC01})},
      {u8({0xAC00, 0x11A7}), u8({0xAC00, 0x11A7})},  // U+11A7 is no trailing consonant
      {u8({0x1100, 0x1161, 0x11C3}), u8({0xAC00, 0x11C3})},
      {u8({0x1112, 0x1175, 0x11C2}), u8({0xD7A3})},  // the last syllable
      {u8({0x212B}), u8({0xC5})},                     // Angstrom sign
      {u8({'a', 0x323, 0x302}), u8({0x1EAD})},
      {u8({'a', 0x302, 0x323}), u8({0x1EAD})},
      {u8({0x958}), u8({0x915, 0x93C})},              // composition exclusion
      {u8({'a', 0x301, 0x301}), u8({0xE1, 0x301})},   // blocked by the same class
      {u8({0x301, 'e'}), u8({0x301, 'e'})},           // mark before any starter
      {u8({0x1E0A, 0x323}), u8({0x1E0C, 0x307})},
      {u8({0xB47, 0xB3E}), u8({0xB4B})},              // two starters compose
      {u8({0x344}), u8({0x308, 0x301})},              // singleton-like expansion
      {u8({0xFB01}), u8({0xFB01})},                   // compatibility only: kept
      {"abc", "abc"},
      {"", ""},
      // Ill-formed bytes pass through and block composition across them.
      {"e\xFF\xCC\x81", "e\xFF\xCC\x81"},
      {"\xFF" "e\xCC\x81", "\xFF\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(nfc(c.in)), show(c.want)) << show(c.in);
}

// Sorting by class moves all 3000 marks of class 220 ahead of those of class 230. The lower class
// does not block the first 0x301, which still reaches 'a' and forms 0xE1.
TEST(Nfc, LongMarkRunsSortStablyAndBlock) {
  std::vector<uint32_t> in = {'a'};
  for (int i = 0; i < 3000; ++i) {
    in.push_back(0x301);  // class 230
    in.push_back(0x316);  // class 220
  }
  std::vector<uint32_t> want = {0xE1};
  for (int i = 0; i < 3000; ++i) want.push_back(0x316);
  // One fewer than went in, as one acute is now part of 0xE1.
  for (int i = 0; i < 2999; ++i) want.push_back(0x301);
  EXPECT_EQ(nfc(u8(in)), u8(want));
}

TEST(Nfc, IsNfc) {
  EXPECT_TRUE(is_nfc(""));
  EXPECT_TRUE(is_nfc(std::string(200, 'x') + "~\t"));
  EXPECT_FALSE(is_nfc(u8({'e', 0x301})));
  EXPECT_TRUE(is_nfc(u8({0xE9})));
  // The offending character comes after 100 ASCII bytes, so an ASCII prefix alone must not settle
  // the answer. U+212B is not NFC even standing by itself.
  EXPECT_FALSE(is_nfc(std::string(100, 'x') + u8({0x212B})));
  EXPECT_TRUE(is_nfc(u8({0xAC01, 0x4E2D})));
  EXPECT_FALSE(is_nfc(u8({0x1100, 0x1161})));
}

// Unicode's conformance data: each line c1;c2;c3;c4;c5 must satisfy
// c2 == NFC(c1) == NFC(c2) == NFC(c3) and c4 == NFC(c4) == NFC(c5); every
// code point not listed in the data's "@Part1" section must be its own NFC.
TEST(Nfc, NormalizationTestConformance) {
  std::ifstream in(orvtest::data_path("nfc_test.txt"));
  ASSERT_TRUE(in) << "missing testing/data/nfc_test.txt";
  // A column holds hex code points separated by spaces, so "0044 0307" becomes the UTF-8 text of
  // two characters. stoul throws on a word that does not begin as a number.
  auto parse_col = [](const std::string& col) {
    std::vector<uint32_t> out;
    std::istringstream is(col);
    std::string h;
    while (is >> h) out.push_back(static_cast<uint32_t>(std::stoul(h, nullptr, 16)));
    return u8(out);
  };
  std::string line, part;
  std::unordered_set<uint32_t> part1;
  size_t lines = 0, failures = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      // The whole line is kept and later compared with "@Part1" exactly, so a section line in the
      // data must carry no trailing remark.
      part = line;
      continue;
    }
    std::vector<std::string> cols;
    std::istringstream ls(line);
    std::string col;
    while (std::getline(ls, col, ';')) cols.push_back(parse_col(col));
    // A closing ';' adds no empty column, because getline then finds nothing left to read. Text
    // after that ';' would count as a sixth column and end the test here.
    ASSERT_EQ(cols.size(), 5u) << line;
    ++lines;
    const std::string &c1 = cols[0], &c2 = cols[1], &c3 = cols[2], &c4 = cols[3], &c5 = cols[4];
    // The last term holds is_nfc to an exact answer in both directions: as c2 is the NFC of c1, c1
    // is normalized just when the two are equal.
    bool ok = nfc(c1) == c2 && nfc(c2) == c2 && nfc(c3) == c2 && nfc(c4) == c4 && nfc(c5) == c4 && is_nfc(c2) &&
              is_nfc(c1) == (c1 == c2);
    // The counter rises only on a failed line, and goes on rising after the twentieth message, so
    // the check below the loop still sees the full total.
    if (!ok && ++failures <= 20) ADD_FAILURE() << "line: " << line << " nfc(c1) = " << show(nfc(c1));
    if (part == "@Part1") part1.insert(cps_of(c1)[0]);
  }
  EXPECT_EQ(failures, 0u);
  // An empty or cut-off data file would give zero failures too; these lower bounds keep it from
  // passing.
  EXPECT_GT(lines, 19000u);
  ASSERT_GT(part1.size(), 10000u);
  size_t identity_failures = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are no scalar values and have no well-formed UTF-8. Code points listed in Part1
    // may change under NFC and were checked line by line above.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || part1.count(cp)) continue;
    std::string s = u8({cp});
    if (nfc(s) != s && ++identity_failures <= 20) ADD_FAILURE() << "NFC changes U+" << std::hex << cp;
  }
  EXPECT_EQ(identity_failures, 0u);
}

// The function pointer lets one table drive all three mappings. One character may grow into
// several, as 0xDF does into "SS". Folding is not the same as lowering: U+13A0 lowers to U+AB70,
// yet U+AB70 folds back to U+13A0.
TEST(CaseMaps, FullMappingsWithoutContext) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, want;
  } cases[] = {
      {upper, u8({0xDF}), "SS"},
      {casefold, u8({0xDF}), "ss"},
      {lower, u8({0xDF}), u8({0xDF})},
      {lower, u8({0x130}), u8({'i', 0x307})},
      {lower, u8({0x39F, 0x394, 0x39F, 0x3A3}), u8({0x3BF, 0x3B4, 0x3BF, 0x3C3})},  // no final sigma
      {casefold, u8({0x3C2}), u8({0x3C3})},
      {upper, u8({0x149}), u8({0x2BC, 'N'})},
      {upper, u8({0xFB01}), "FI"},
      {casefold, u8({0xFB01}), "fi"},
      {lower, "Hello, World! 123", "hello, world! 123"},
      {upper, "Hello, World! 123", "HELLO, WORLD! 123"},
      {casefold, "MASSE", "masse"},
      {lower, u8({0xC0, 0x10400}), u8({0xE0, 0x10428})},
      {upper, u8({0x1C89}), u8({0x1C89})},            // new capital in 16.0
      {lower, u8({0x1C89}), u8({0x1C8A})},
      {casefold, u8({0xAB70}), u8({0x13A0})},         // Cherokee folds to upper case
      {casefold, u8({0x13A0}), u8({0x13A0})},
      {lower, u8({0x13A0}), u8({0xAB70})},
      {upper, u8({0x4E2D}), u8({0x4E2D})},
      {lower, "A\xFF" "B", "a\xFF" "b"},             // ill-formed bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(show(c.fn(c.in)), show(c.want)) << show(c.in);
}

// The sizes are exact, so they have to change together with the table data.
TEST(CaseMaps, TablesAreSortedWithTheExpectedSizes) {
  struct T {
    std::span<const MapEntry> table;
    size_t size;
  } tables[] = {{lower_table(), 1460}, {upper_table(), 1552}, {casefold_table(), 1557}};
  for (const auto& t : tables) {
    ASSERT_EQ(t.table.size(), t.size);
    size_t ascii = 0;
    for (size_t i = 0; i < t.table.size(); ++i) {
      if (i) {
        // Strictly ascending, which also rules out two entries for one code point.
        ASSERT_LT(t.table[i - 1].cp, t.table[i].cp);
      }
      // No entry maps a character to itself; the tables list changes only.
      ASSERT_NE(std::string_view(t.table[i].to), u8({t.table[i].cp}));
      ascii += t.table[i].cp < 0x80;
    }
    EXPECT_EQ(ascii, 26u);
  }
  // map_str with an explicit table.
  auto keep = [](char c) { return c; };
  // 'A' survives although the table is the lower-case one: ASCII goes through the callback, and
  // only 0xC9 is looked up.
  EXPECT_EQ(map_str(u8({'A', 0xC9}), lower_table().data(), lower_table().size(), keep), u8({'A', 0xE9}));
  // With a size of 0 no entry may be used, even though the pointer leads to a full table.
  EXPECT_EQ(map_str(u8({0xC9}), lower_table().data(), 0, keep), u8({0xC9}));
}

// The first character has a stricter rule than the rest: 0xB7, 0x300 and digits fail in front but
// pass after 'a'. An empty string or an ill-formed byte is no identifier.
TEST(Identifier, PythonRules) {
  struct Case {
    std::string s;
    bool ident;
  } cases[] = {
      {"_x1", true},
      {"_", true},
      {"1x", false},
      {u8({0xE9}), true},
      {"x-y", false},
      {"", false},
      {"a b", false},
      {u8({0x300, 'a'}), false},
      {u8({'a', 0x300}), true},
      {u8({0x2118}), true},             // Other_ID_Start
      {u8({0xB7, 'a'}), false},         // continue only
      {u8({'a', 0xB7}), true},
      {u8({0x661}), false},             // Arabic-Indic digit one
      {u8({'a', 0x661, 0xFF11}), true},
      {u8({0x4E2D, 0x6587}), true},
      {u8({0x1F600}), false},
      {u8({'a', 0x2E2F}), false},       // vertical tilde: Lm but not XID
      {"a\xFF", false},
      {"class", true},                  // keywords are not excluded
  };
  for (const auto& c : cases) EXPECT_EQ(is_identifier(c.s), c.ident) << show(c.s);
}

// U+FB01 is left alone by NFC but needs NFKC, so is_nfc cannot stand in for this check. Ill-formed
// text is expected to answer true.
TEST(Identifier, NeedsNfkc) {
  struct Case {
    std::string s;
    bool needs;
  } cases[] = {
      {u8({0xFB01}), true},
      {u8({'e', 0x301}), true},
      {u8({0xE9}), false},
      {"plain_ascii_name", false},
      {u8({'x', 0xB2}), true},          // superscript two
      {u8({0x210C}), true},             // black-letter H
      {u8({0xAC00}), false},
      {u8({0x1100, 0x1161}), true},
      {u8({0x4E2D}), false},
      {"a\xFF", true},
  };
  for (const auto& c : cases) EXPECT_EQ(identifier_needs_nfkc(c.s), c.needs) << show(c.s);
}

// Many entries sit on either side of a boundary, such as 0x0D and 0x0E or 0x200A and 0x200B. The
// zero-width characters 0x200B and 0xFEFF do not count as space.
TEST(Space, ClassAndTrim) {
  struct Case {
    uint32_t cp;
    bool space;
  } cases[] = {
      {0x09, true},    {0x0D, true},    {0x0E, false},   {0x1C, true},    {0x1F, true},    {0x20, true},
      {0x7F, false},   {0x00, false},   {0x85, true},    {0xA0, true},    {0x1680, true},  {0x180E, false},
      {0x2000, true},  {0x200A, true},  {0x200B, false}, {0x2028, true},  {0x2029, true},  {0x202F, true},
      {0x205F, true},  {0x3000, true},  {0xFEFF, false}, {0x10FFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_space(c.cp), c.space) << std::hex << c.cp;

  // The pad mixes characters of two, three and one bytes, so trimming from the end has to step
  // back over whole characters.
  std::string pad = u8({0xA0, 0x3000, 0x1F});
  std::string inner = u8({'a', 0x3000, 'b'});
  EXPECT_EQ(trim_space(pad + inner + pad), inner);
  EXPECT_EQ(trim_space(pad), "");
  EXPECT_EQ(trim_space(""), "");
  EXPECT_EQ(trim_space(u8({0x200B, 'x', 0xFEFF})), u8({0x200B, 'x', 0xFEFF}));
  // An ill-formed byte is not space, so trimming stops at it and keeps it.
  EXPECT_EQ(trim_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_space(u8({' ', 0x85, '7', 0x85})), "7");
}


TEST(WordChar, RangesOfTheWholeCodeSpace) {
  // Walk every code point, so the table and the ASCII shortcut are checked
  // together as the tokenizers see them.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (!is_word_char(cp)) continue;
    // Extends the last range when cp follows it directly, so '0' to '9' end up as the single pair
    // {0x30, 0x39}.
    if (!ranges.empty() && ranges.back().second + 1 == cp) ranges.back().second = cp;
    else ranges.emplace_back(cp, cp);
  }
  // Fatal on mismatch, since the code below takes the first nine ranges and the last one without
  // checking that they exist.
  ASSERT_EQ(ranges.size(), 771u);
  // Every member counts, not only the range bounds: the number of word
  // characters and an FNV-1a hash over them.
  uint64_t members = 0, hash = 1469598103934665603ull;
  for (const auto& [first, last] : ranges) {
    // Each step mixes in a whole code point rather than single bytes, and the product wraps modulo
    // 2^64. The result depends on the ascending order of the walk.
    for (uint32_t cp = first; cp <= last; ++cp) hash = (hash ^ cp) * 1099511628211ull;
    // Both ends belong to the range, hence the + 1: {0x30, 0x39} adds 10.
    members += last - first + 1;
  }
  EXPECT_EQ(members, 142940u);
  EXPECT_EQ(hash, 11992834459120543713ull);
  std::vector<std::pair<uint32_t, uint32_t>> head(ranges.begin(), ranges.begin() + 9);
  std::vector<std::pair<uint32_t, uint32_t>> want = {{0x30, 0x39}, {0x41, 0x5A}, {0x5F, 0x5F},
                                                     {0x61, 0x7A}, {0xAA, 0xAA}, {0xB2, 0xB3},
                                                     {0xB5, 0xB5}, {0xB9, 0xBA}, {0xBC, 0xBE}};
  EXPECT_EQ(head, want);
  EXPECT_EQ(ranges.back(), std::make_pair(uint32_t{0x31350}, uint32_t{0x323AF}));
  // Values beyond the last code point must give false as well.
  EXPECT_FALSE(is_word_char(0x110000));
  EXPECT_FALSE(is_word_char(0xFFFFFFFF));
}

// Numbers of every kind count, including superscripts, fractions and Roman numerals, but combining
// marks do not. That differs from identifiers, where a mark such as 0x300 may follow a letter.
TEST(WordChar, LettersAndNumbersOnly) {
  struct Case {
    uint32_t cp;
    bool word;
  } cases[] = {
      {'_', true},     {'-', false},    {'0', true},     {'Z', true},     {'`', false},    {0x7F, false},
      {0x0301, false},  // combining acute
      {0x00B2, true},   // superscript two (No)
      {0x00BD, true},   // vulgar fraction one half (No)
      {0x00D7, false},  {0x00DF, true},  {0x01C5, true},  {0x02B0, true},  {0x0660, true},  {0x2160, true},
      {0x2460, true},   {0x3001, false}, {0x3007, true},  {0x30FB, false}, {0x4E00, true},  {0xFF10, true},
      {0x1F600, false}, {0x1D400, true}, {0x20000, true}, {0x10FFFF, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_word_char(c.cp), c.word) << std::hex << c.cp;
}

}  // namespace
}  // namespace orvdb::unicode
