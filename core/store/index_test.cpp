/*
 * Pins down the exact text of cell listings and of anchor titles. Rows are built from an address,
 * two names and optional texts, then turned into values by fields and to_val or into output text
 * by line, and the results are compared literally. The Columns value is passed twice: to build,
 * where it decides what is computed, and again to the rendering call, where it decides what is
 * listed. The tests share constants and two helpers but no mutable state, so they do not depend on
 * their order. The last test covers the title rule that the listing's title column uses.
 */
#include "core/store/index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvalin::index {
namespace {

namespace val = orvdb::val;
using model::Addr;
using model::Lane;

constexpr Columns kBasic{};
// Aggregate order is title, chars, hash, so a reordering of the members of Columns would silently
// change what kTitle switches on.
constexpr Columns kAll{true, true, true};
constexpr Columns kTitle{true, false, false};

// SHA-256 of zero bytes, the hash expected for a cell that exists but is empty, as opposed to a
// row built without a text.
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The names are fixed, so expected lines differ in address and optional columns alone. Leaving out
// text means "no text given", which build treats differently from an empty text.
Row row_at(uint64_t realm, uint64_t u, uint64_t v, Lane lane, const Columns& columns,
           std::optional<std::string_view> text = std::nullopt,
           std::optional<std::string_view> title_source = std::nullopt) {
  return Row::build(Addr{realm, u, v, lane}, "Notes", "Diary", columns, text, title_source);
}

// Uses EXPECT because ASSERT returns without a value and so works only in void functions. After a
// failure it returns "", which lets the caller's comparison run without dereferencing an error.
std::string line_of(Format f, const Columns& c, const Row& r, bool first = true) {
  auto l = line(f, c, r, first);
  EXPECT_TRUE(l) << l.error();
  return l ? *l : std::string();
}

TEST(IndexFormat, ParsesExactNamesOnly) {
  // The first element names its type so that the list's element type can be deduced; the other
  // braces are converted to it.
  for (auto [text, want] : {std::pair{"md", Format::md}, {"csv", Format::csv}, {"json", Format::json}}) {
    auto f = Format::parse(text);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(*f, want);
    EXPECT_EQ(f->name(), text);
  }
  // The numeric values are fixed here as well, so inserting a format in the middle of the enum
  // fails this test.
  EXPECT_EQ(Format(Format::md).value(), 0);
  EXPECT_EQ(Format(Format::csv).value(), 1);
  EXPECT_EQ(Format(Format::json).value(), 2);

  // Covers wrong case, blanks on either side, the empty text and unknown names, since parse
  // neither trims nor folds case.
  for (std::string bad : {"MD", "Csv", " md", "json ", "", "markdown", "txt"}) {
    auto f = Format::parse(bad);
    ASSERT_FALSE(f) << bad;
    const auto* m = f.error().get_if<error::Error::Msg>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->key, "INVALID.index_format");
    ASSERT_EQ(m->params.size(), 1u);
    // The parameter must carry the input unchanged, blanks included, because the message quotes
    // it.
    EXPECT_EQ(m->params[0], (std::pair<std::string, std::string>{"value", bad}));
    EXPECT_EQ(f.error().code(), "INVALID");
    EXPECT_EQ(f.error().message(), "Directory format \"" + bad + "\" unknown (md, csv or json)");
  }
}

// Inverts v = A * 100000000 + n - 1: the anchor is the quotient and the version the remainder plus
// 1. For 300000004 that gives 3 and 4 + 1 = 5. Anchor 0 has no special case, so v = 99999999 is
// its version 100000000 and the next v starts anchor 1 at version 1.
TEST(IndexRow, AnchorAndVersionFromV) {
  struct Case {
    uint64_t v;
    int64_t anchor, version;
  } cases[] = {
      {100000000, 1, 1},
      {300000004, 3, 5},
      {2, 0, 3},
      {1, 0, 2},
      {99999999, 0, 100000000},
      {200000000, 2, 1},
  };
  for (const auto& c : cases) {
    auto fields = row_at(1, 1, c.v, Lane::NL, kBasic).fields(kBasic);
    // The size is asserted before the fixed positions 4 to 6 are read, as a shorter vector would
    // be indexed out of range.
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[4].first, "anchor");
    EXPECT_EQ(fields[4].second.as_i64(), c.anchor) << c.v;
    EXPECT_EQ(fields[5].first, "version");
    EXPECT_EQ(fields[5].second.as_i64(), c.version) << c.v;
    EXPECT_EQ(fields[6].second.as_i64(), static_cast<int64_t>(c.v));
  }
}

TEST(IndexRow, BuildFillsOnlyRequestedColumns) {
  // Columns off: nothing computed even when texts are given.
  Row off = row_at(3, 1, 200000000, Lane::NR, kBasic, "text", "# Title");
  EXPECT_FALSE(off.title);
  EXPECT_FALSE(off.chars);
  EXPECT_FALSE(off.hash);

  // Columns on: chars counts scalar values, not bytes; the hash covers the bytes.
  Row on = row_at(3, 1, 200000000, Lane::NR, kAll, "\xC3\xA4\xC3\xB6\xC3\xBC", "## Umlaute\nbody");
  // The title comes from the title source and the other two columns from the text: three
  // characters in six bytes give chars 3.
  EXPECT_EQ(on.title, "Umlaute");
  EXPECT_EQ(on.chars, 3u);
  EXPECT_EQ(on.hash, "bc329dbfa029f66476cb633afcd3136c65c840d0003ef6479583c09e64e2c33e");

  // Empty texts count as given, so chars is a real 0 and the hash that of zero bytes, unlike the
  // row without texts below.
  Row empty = row_at(3, 1, 200000000, Lane::NL, kAll, "", "");
  EXPECT_EQ(empty.title, "");
  EXPECT_EQ(empty.chars, 0u);
  EXPECT_EQ(empty.hash, kEmptyHash);

  // On but without texts: title empty, chars and hash absent and listed as 0 and "".
  Row none = row_at(3, 1, 200000000, Lane::NL, kAll);
  EXPECT_EQ(none.title, "");
  EXPECT_FALSE(none.chars);
  EXPECT_FALSE(none.hash);
  auto fields = none.fields(kAll);
  // Eight fixed columns plus three optional ones. An enabled column keeps its place even without a
  // value, which keeps all rows as wide as the header.
  ASSERT_EQ(fields.size(), 11u);
  EXPECT_EQ(fields[8], (std::pair<std::string, val::Val>{"title", val::Val("")}));
  EXPECT_EQ(fields[9], (std::pair<std::string, val::Val>{"chars", val::Val(0)}));
  EXPECT_EQ(fields[10], (std::pair<std::string, val::Val>{"hash", val::Val("")}));
}

TEST(IndexRow, FieldsAndValueInColumnOrder) {
  Row r = row_at(3, 1, 300000004, Lane::NR, kAll, "abc", "Head");
  auto fields = r.fields(kAll);
  const char* names[] = {"realm", "realm_name", "u",     "ubahn", "anchor", "version",
                         "v",     "lane",       "title", "chars", "hash"};
  ASSERT_EQ(fields.size(), std::size(names));
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].first, names[i]);
  EXPECT_EQ(fields[0].second, val::Val(3));
  EXPECT_EQ(fields[1].second, val::Val("Notes"));
  EXPECT_EQ(fields[3].second, val::Val("Diary"));
  EXPECT_EQ(fields[7].second, val::Val("NR"));
  EXPECT_TRUE(fields[7].second.is_str());

  // Only the enabled optional columns, still in their fixed order.
  auto some = r.fields(Columns{false, true, true});
  // With title off, chars moves up from position 9 to 8, so readers must go by name and not by a
  // fixed index.
  ASSERT_EQ(some.size(), 10u);
  EXPECT_EQ(some[8].first, "chars");
  EXPECT_EQ(some[9].first, "hash");

  val::Val v = r.to_val(kAll);
  const val::Dict* d = v.if_dict();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->size(), fields.size());
  // Compares whole pairs by position, so the dictionary must match in names, values and order.
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ((*d)[i], fields[i]);
}

// The largest uint64_t, 18446744073709551615, does not fit a signed 64-bit integer. Divided by
// 100000000 it gives anchor 184467440737 and remainder 9551615, hence version 9551616; both of
// these fit again.
TEST(IndexRow, AddressPartsAboveI64AreBigIntegers) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Row r = row_at(kMax, kMax, kMax, Lane::NL, kBasic);
  auto fields = r.fields(kBasic);
  EXPECT_TRUE(fields[0].second.is_bigint());
  EXPECT_EQ(plain(fields[0].second), "18446744073709551615");
  EXPECT_EQ(fields[4].second, val::Val(184467440737LL));
  EXPECT_EQ(fields[5].second, val::Val(9551616LL));
  EXPECT_EQ(line_of(Format::csv, kBasic, r),
            "18446744073709551615,Notes,18446744073709551615,Diary,184467440737,9551616,18446744073709551615,NL\n");
  // Big integers appear in JSON as bare digits, not as quoted strings.
  EXPECT_EQ(line_of(Format::json, kBasic, r),
            "  {\"realm\":18446744073709551615,\"realm_name\":\"Notes\",\"u\":18446744073709551615,"
            "\"ubahn\":\"Diary\",\"anchor\":184467440737,\"version\":9551616,\"v\":18446744073709551615,"
            "\"lane\":\"NL\"}");
}

// A boolean counts as an integer here, so true gives "1", while a float, none, a list and bytes
// give "".
TEST(IndexPlain, TextsAndIntegersOnly) {
  struct Case {
    val::Val v;
    std::string want;
  } cases[] = {
      {val::Val("a|b"), "a|b"},
      {val::Val(""), ""},
      {val::Val(42), "42"},
      {val::Val(-7), "-7"},
      {val::Val(0), "0"},
      {val::Val(true), "1"},
      {val::Val(1.5), ""},
      {val::Val(), ""},
      {val::Val::list(), ""},
      {val::Val(val::Bytes{1, 2}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plain(c.v), c.want) << c.v.py_repr();
}

// The order of the replacements matters for a backslash followed by a bar. Escaping the bar first
// and doubling afterwards would leave four backslashes and a bare bar, which ends the table cell.
// CR and LF are replaced one by one, so a CRLF becomes two blanks.
TEST(IndexCells, MarkdownEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"a|b", "a\\|b"},
      {"\\|", "\\\\\\|"},  // the backslash doubled first, then the bar escaped
      {"a\\b", "a\\\\b"},
      {"one\ntwo", "one two"},
      {"one\r\ntwo", "one  two"},
      {"\r", " "},
      {"", ""},
      {"\xC3\xA4|\xC3\xB6", "\xC3\xA4\\|\xC3\xB6"},
  };
  for (const auto& c : cases) EXPECT_EQ(md_cell(c.in), c.want) << c.in;
}

// A bar or outer blanks do not cause quoting. A single double quote becomes four: one pair around
// the field and the doubled quote inside.
TEST(IndexCells, CsvQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a|b", "a|b"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},  // a quote alone is enough to quote
      {"one\ntwo", "\"one\ntwo\""},
      {"one\rtwo", "\"one\rtwo\""},
      {"\"", "\"\"\"\""},
      {" spaced ", " spaced "},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.in), c.want) << c.in;
}

TEST(IndexHeader, ExactTexts) {
  EXPECT_EQ(header(Format::md, kBasic),
            "| realm | realm_name | u | ubahn | anchor | version | v | lane |\n"
            "| --- | --- | --- | --- | --- | --- | --- | --- |\n");
  EXPECT_EQ(header(Format::md, kAll),
            "| realm | realm_name | u | ubahn | anchor | version | v | lane | title | chars | hash |\n"
            "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  EXPECT_EQ(header(Format::csv, kBasic), "realm,realm_name,u,ubahn,anchor,version,v,lane\n");
  EXPECT_EQ(header(Format::csv, kTitle), "realm,realm_name,u,ubahn,anchor,version,v,lane,title\n");
  EXPECT_EQ(header(Format::csv, Columns{false, false, true}), "realm,realm_name,u,ubahn,anchor,version,v,lane,hash\n");
  EXPECT_EQ(header(Format::csv, kAll), "realm,realm_name,u,ubahn,anchor,version,v,lane,title,chars,hash\n");
  // The JSON header does not depend on the columns, because the names are repeated in each object.
  EXPECT_EQ(header(Format::json, kAll), "[\n");
}

TEST(IndexLine, CsvExampleWithTitle) {
  // Version 1 of anchor 2 on u 1 of realm 3.
  Row r = Row::build(Addr{3, 1, 200000000, Lane::NL}, "Notes", "Diary", kTitle, "ignored", "# Hello, world\nbody");
  // The comma in the title forces the quotes; the same row with the title "Hello" below stays
  // bare.
  EXPECT_EQ(line_of(Format::csv, kTitle, r), "3,Notes,1,Diary,2,1,200000000,NL,\"Hello, world\"\n");

  Row plain_title = Row::build(Addr{3, 1, 200000000, Lane::NL}, "Notes", "Diary", kTitle, std::nullopt, "Hello");
  EXPECT_EQ(line_of(Format::csv, kTitle, plain_title), "3,Notes,1,Diary,2,1,200000000,NL,Hello\n");
}

TEST(IndexLine, BasicColumnsGiveEightFields) {
  // The texts are passed although their columns are off, and no trace of them may reach the line.
  // With v = 2 the row shows anchor 0 and version 3.
  Row r = row_at(1, 2, 2, Lane::NR, kBasic, "text", "title");
  EXPECT_EQ(line_of(Format::md, kBasic, r), "| 1 | Notes | 2 | Diary | 0 | 3 | 2 | NR |\n");
  EXPECT_EQ(line_of(Format::csv, kBasic, r), "1,Notes,2,Diary,0,3,2,NR\n");
  EXPECT_EQ(line_of(Format::json, kBasic, r),
            "  {\"realm\":1,\"realm_name\":\"Notes\",\"u\":2,\"ubahn\":\"Diary\",\"anchor\":0,\"version\":3,"
            "\"v\":2,\"lane\":\"NR\"}");
}

TEST(IndexLine, EscapingPerFormat) {
  // A lone CR stays inside the first line, so a title can hold a line break.
  Row r = Row::build(Addr{1, 1, 100000000, Lane::NL}, "a|b", "q\"x", kAll, "x", "Top\rnext");
  // The same row goes through three escapings: Markdown escapes the bar and flattens the CR, CSV
  // quotes and doubles, JSON uses backslash escapes. Chars is 1 because it counts the text "x",
  // not the title.
  EXPECT_EQ(line_of(Format::md, kAll, r),
            "| 1 | a\\|b | 1 | q\"x | 1 | 1 | 100000000 | NL | Top next | 1 | "
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881 |\n");
  EXPECT_EQ(line_of(Format::csv, kAll, r),
            "1,a|b,1,\"q\"\"x\",1,1,100000000,NL,\"Top\rnext\",1,"
            "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\n");
  EXPECT_EQ(line_of(Format::json, kAll, r),
            "  {\"realm\":1,\"realm_name\":\"a|b\",\"u\":1,\"ubahn\":\"q\\\"x\",\"anchor\":1,\"version\":1,"
            "\"v\":100000000,\"lane\":\"NL\",\"title\":\"Top\\rnext\",\"chars\":1,"
            "\"hash\":\"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881\"}");

  // Names with line breaks: flattened in Markdown, quoted and kept in CSV.
  Row n = Row::build(Addr{1, 1, 1, Lane::NL}, "x\r\ny", "p,q", kBasic, std::nullopt, std::nullopt);
  EXPECT_EQ(line_of(Format::md, kBasic, n), "| 1 | x  y | 1 | p,q | 0 | 2 | 1 | NL |\n");
  EXPECT_EQ(line_of(Format::csv, kBasic, n), "1,\"x\r\ny\",1,\"p,q\",0,2,1,NL\n");
}

TEST(IndexLine, JsonListingReadsBack) {
  Row a = row_at(1, 1, 100000000, Lane::NL, kAll, "\xC3\xA4\xC3\xB6\xC3\xBC", "# Eins");
  // Built without texts, so it is listed with "", 0 and "". Its v of 100000001 is version 2 of
  // anchor 1.
  Row b = row_at(1, 1, 100000001, Lane::NR, kAll);
  std::string first = line_of(Format::json, kAll, a, true);
  std::string second = line_of(Format::json, kAll, b, false);
  EXPECT_EQ(first.substr(0, 3), "  {");
  EXPECT_EQ(second.substr(0, 5), ",\n  {");
  EXPECT_NE(first.back(), '\n');
  EXPECT_NE(second.back(), '\n');

  // Header and lines do not close the array; the caller appends the bracket. The comma comes with
  // the second line, so no trailing comma has to be removed.
  std::string listing = header(Format::json, kAll) + first + second + "\n]\n";
  EXPECT_EQ(listing.substr(0, 5), "[\n  {");
  auto parsed = val::Val::from_json(listing);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  const val::List* list = parsed->if_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  // Parsing must give back the same values as to_val, which ties the text form to the value form.
  EXPECT_EQ((*list)[0], a.to_val(kAll));
  EXPECT_EQ((*list)[1], b.to_val(kAll));
  EXPECT_EQ(*(*list)[0].get("chars"), val::Val(3));
  EXPECT_EQ(*(*list)[1].get("hash"), val::Val(""));
  EXPECT_EQ(*(*list)[1].get("version"), val::Val(2));
}

}  // namespace
}  // namespace orvalin::index

namespace orvalin::export_ {
namespace {

// A first line made of "#" alone gives an empty title and does not fall through to the next line.
// Only the leading run of "#" goes, so "#  # twice" keeps its second one and "###Tight###" its
// tail. In the last case "# " plus 118 letters fill the 120 characters and " z" is cut; removing
// the "#" before the cut would have kept it.
TEST(AnchorTitle, FirstLineWithoutHashes) {
  std::string long_line(130, 'x');
  std::string umlauts;
  // 125 characters in 250 bytes; the cut at 120 characters must keep 240 bytes and not split a
  // sequence.
  for (int i = 0; i < 125; ++i) umlauts += "\xC3\xA4";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\n  \n## Intro \nmore", "Intro"},
      {"#\nSecond line", ""},
      {"", ""},
      {" \n\t\r\n", ""},
      {"Plain title", "Plain title"},
      {"  # Indented heading\r\nbody", "Indented heading"},
      {"###Tight###", "Tight###"},
      {"#  # twice", "# twice"},
      {"\xE2\x80\x83## Em space\xE2\x80\x83", "Em space"},  // U+2003 is white space
      {"\xC2\xA0\nnext", "next"},                         // a line of U+00A0 only is blank
      {"a # b", "a # b"},
      {long_line, std::string(120, 'x')},
      {umlauts, umlauts.substr(0, 240)},  // 120 characters, not bytes
      {"# " + std::string(118, 'y') + " z", std::string(118, 'y')},  // cut before trimming again
  };
  for (const auto& c : cases) EXPECT_EQ(anchor_title(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvalin::export_
