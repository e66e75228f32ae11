/*
 * Pins the observable behaviour of the Markdown import with exact expected values: where texts are
 * cut, which findings arise, how rules and templates convert and validate, and what the file
 * functions accept. The analysis tests flatten a whole report into one string, so a shifted
 * offset, an extra finding or a changed order breaks the comparison. Error cases compare the coded
 * text of a failed result, params included. Limits are tested on both sides, with the largest
 * accepted size next to the first refused one.
 */
#include "core/store/ladestation.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "engine/value/val.h"
#include "testing/testing.h"

namespace orvalin::ladestation {
namespace {

using error_test::coded;
using orvdb::val::Val;

// Builds the rules through `from_levels`, so its range check applies here too. Pass only levels 1
// to 6; the refusal of others is tested separately.
Rules levels(std::vector<uint8_t> l, std::vector<std::string> custom = {}) {
  auto r = Rules::from_levels(l, std::move(custom));
  EXPECT_TRUE(r);
  return *r;
}

// "kind.level.rule@line[start,end)" per piece, then "CODE@line" per finding.
std::string summary(const Report& rep) {
  // Every piece ends with a space and every finding with `; `, so expected strings need those
  // trailing characters. A finding without a line has no `@`, as in `NO_BOUNDARY; `, and params
  // follow in their stored order.
  std::string out;
  for (const Piece& p : rep.pieces) {
    out += std::to_string(p.kind) + "." + std::to_string(p.level) + "." + std::to_string(p.rule_index) + "@" +
           std::to_string(p.line) + "[" + std::to_string(p.start_byte) + "," + std::to_string(p.end_byte) + ") ";
  }
  for (const Finding& f : rep.findings) {
    out += f.code + (f.line ? "@" + std::to_string(*f.line) : "");
    for (const auto& [k, v] : f.params) out += " " + k + "=" + v;
    out += "; ";
  }
  return out;
}

struct Case {
  const char* name;
  std::string text;
  Rules rules;
  std::string want;
};

TEST(LadestationAnalyse, Table) {
  const Rules l1 = levels({1});
  const Rules l12 = levels({1, 2});
  const Rules l2 = levels({2});
  const std::vector<Case> cases = {
      {"two headings", "# A\ntext\n## B\nmore\n", l12, "1.1.0@1[0,9) 1.2.0@3[9,19) "},
      {"preamble", "text\n# A\n", l1, "0.0.0@1[0,5) 1.1.0@2[5,9) "},
      {"blank lead joins the first piece", "\n\n# A\n", l1, "1.1.0@1[0,6) "},
      {"seven hashes", "####### x\n# A\n", l1, "0.0.0@1[0,10) 1.1.0@2[10,14) "},
      {"hash then letter", "#x\n# A\n", l1, "0.0.0@1[0,3) 1.1.0@2[3,7) "},
      {"hash tab", "x\n#\tA\n", l1, "0.0.0@1[0,2) 1.1.0@2[2,6) "},
      {"bare hashes", "x\n##\n", l2, "0.0.0@1[0,2) 1.2.0@2[2,5) "},
      {"three spaces", "x\n   # A\n", l1, "0.0.0@1[0,2) 1.1.0@2[2,9) "},
      {"four spaces is text", "# A\n    # B\n", l1, "1.1.0@1[0,12) "},
      {"level not chosen", "# A\n## B\n", l1, "1.1.0@1[0,9) "},
      {"heading inside fence", "# A\n```\n# B\n```\n", l1, "1.1.0@1[0,16) "},
      {"four backticks not closed by three", "# A\n````\n```\n# B\n````\n# C\n", l1,
       "1.1.0@1[0,22) 1.1.0@6[22,26) "},
      {"backtick in info opens nothing", "# A\n``` x`y\n# B\n", l1, "1.1.0@1[0,12) 1.1.0@3[12,16) "},
      {"tilde fence", "# A\n~~~\n# B\n~~~~ \n# C\n", l1, "1.1.0@1[0,18) 1.1.0@5[18,22) "},
      {"unclosed fence", "# A\n```\n# B\n", l1, "1.1.0@1[0,12) UNCLOSED_FENCE@2 line=2; "},
      {"crlf lines", "# A\r\ntext\r\n# B\r\n", l1, "1.1.0@1[0,11) 1.1.0@3[11,16) "},
      {"last line without lf", "x\n# A", l1, "0.0.0@1[0,2) 1.1.0@2[2,5) "},
      {"front matter preamble", "---\ntitle\n---\n# A\n", l1, "0.0.0@1[0,14) 1.1.0@4[14,18) "},
      {"front matter hides heading", "---\n# X\n...\n# A\n", l1, "0.0.0@1[0,12) 1.1.0@4[12,16) "},
      {"no closing: ordinary line", "---\n# A\n", l1, "0.0.0@1[0,4) 1.1.0@2[4,8) "},
      {"setext after heading", "# A\ntext\n===\n", l1, "1.1.0@1[0,13) SETEXT@2 line=2; "},
      {"setext of another level", "## A\ntext\n===\n", l2, "1.2.0@1[0,14) "},
      {"setext dashes", "## A\ntext\n---\n", l2, "1.2.0@1[0,14) SETEXT@2 line=2; "},
      {"setext only first", "# A\nt\n=\nu\n==\n", l1, "1.1.0@1[0,13) SETEXT@2 line=2; "},
      {"setext alone: no boundary", "text\n===\n", l1, "NO_BOUNDARY; "},
      {"images", "# A ![x](y)\n![a](b) ![c](d)\n```\n![no]\n```\n", l1, "1.1.0@1[0,42) IMAGES count=3; "},
      {"front matter images not counted", "---\n![a]\n---\n# A\n", l1, "0.0.0@1[0,13) 1.1.0@4[13,17) "},
      {"empty", "", l1, "EMPTY; "},
      {"bom", "\xEF\xBB\xBF# A\n", l1, "BOM@1; "},
      {"bom of two bytes is no bom", "\xEF\xBB", l1, "NOT_UTF8@1 byte=0; "},
      {"not utf8", "# A\nabcde\xFF\n", l1, "NOT_UTF8@2 byte=9; "},
      {"no boundary", "just text\n", l1, "NO_BOUNDARY; "},
      {"no rules", "# A\n", Rules{}, "NO_RULES; "},
      {"blank rules", "# A\n", levels({}, {" ", ""}),
       "RULE_EMPTY field=1; RULE_EMPTY field=2; NO_RULES; "},
      {"rule errors and bom", "\xEF\xBB\xBFx", levels({1}, {"a\nb", "x", " x "}),
       "RULE_INVALID field=1; RULE_DUPLICATE field=3 text=x; BOM@1; "},
  };
  for (const Case& c : cases) {
    // A non-fatal check, so one run lists all failing cases by name.
    EXPECT_EQ(summary(analyse(c.text, c.rules)), c.want) << c.name;
  }
}

TEST(LadestationAnalyse, Markers) {
  struct M {
    const char* marker;
    const char* line;
    bool match;
  };
  // A marker ending in a letter or digit must not be followed by another one, in any script:
  // `Kapitelж` and `二三` fail, while `Kapitel_` passes. A marker ending in a symbol has no such
  // limit, so `§12` and `Teil:3` match. Markers are trimmed, case counts, and leading blanks are
  // accepted only up to a limit: ten spaces match, eleven do not.
  const std::vector<M> cases = {
      {"Kapitel", "Kapitel 1", true},       {"Kapitel", "Kapitel: x", true},
      {"Kapitel", "Kapitel", true},         {"Kapitel", "          Kapitel", true},
      {"Kapitel", "\t \t Kapitel x", true}, {"Kapitel", "           Kapitel", false},
      {"Kapitel", "Kapitelx", false},       {"Kapitel", "Kapitel2", false},
      {"Kapitel", "Kapitelä", false},       {"Kapitel", "Kapitelж", false},
      {"Kapitel", "Kapitel_", true},        {"Kapitel", "kapitel", false},
      {"§", "§12", true},                   {"Teil:", "Teil:3", true},
      {"  Akt  ", "Akt 1", true},           {"Szene 1", "Szene 12", false},
      {"二", "二三", false},                {"Ⅻ", "Ⅻ.", true},
  };
  for (const M& m : cases) {
    const std::string text = std::string("x\n") + m.line + "\n";
    const Report rep = analyse(text, levels({}, {m.marker}));
    if (m.match) {
      ASSERT_EQ(rep.pieces.size(), 2u) << m.marker << " | " << m.line << " | " << summary(rep);
      EXPECT_EQ(rep.pieces[1].kind, Piece::marker);
      EXPECT_EQ(rep.pieces[1].line, 2u);
    } else {
      EXPECT_TRUE(rep.pieces.empty()) << m.marker << " | " << m.line << " | " << summary(rep);
    }
  }
  // The first matching marker wins, and a heading before any marker.
  const Report rep = analyse("# B\nB x\nA y\n", levels({1}, {"A", "B"}));
  // Markers have level 0 and carry the 0-based position of their rule: `B x` gets 1 because B is
  // the second marker, and `A y` gets 0.
  EXPECT_EQ(summary(rep), "1.1.0@1[0,4) 2.0.1@2[4,8) 2.0.0@3[8,12) ");
}

TEST(LadestationAnalyse, PieceSizeLimit) {
  for (uint64_t size : {kMaxPieceBytes, kMaxPieceBytes + 1}) {
    std::string text = "# A\n";
    // The first piece is the 4 bytes of `# A` with its break, size - 5 fillers and one line break,
    // which is exactly `size` bytes. The second heading then starts at offset `size`.
    text.append(size - 5, 'x');
    text += "\n# B";
    const Report rep = analyse(text, levels({1}));
    ASSERT_EQ(rep.pieces.size(), 2u);
    EXPECT_EQ(rep.pieces[0].end_byte, size);
    // The limit itself is allowed. One byte more adds a finding but keeps both pieces, so `passed`
    // has to look at the findings and not just at whether pieces exist.
    if (size > kMaxPieceBytes) {
      ASSERT_EQ(rep.findings.size(), 1u);
      EXPECT_EQ(rep.findings[0].code, "TOO_LARGE");
      EXPECT_EQ(rep.findings[0].message,
                "Anchor 1 (from line 1) has 8388609 bytes, at most 8388608 are allowed (8 MiB)");
      EXPECT_FALSE(rep.passed());
    } else {
      EXPECT_TRUE(rep.findings.empty());
      EXPECT_TRUE(rep.passed());
    }
  }
}

TEST(LadestationAnalyse, ReportCounts) {
  const Report bom = analyse("\xEF\xBB\xBF# A\n", levels({1}));
  // The BOM stops the analysis before lines are counted, yet `bytes` is already set: 3 for the BOM
  // plus 4 for the heading line.
  EXPECT_EQ(bom.lines, 0u);
  EXPECT_EQ(bom.bytes, 7u);
  EXPECT_FALSE(bom.passed());
  const Report warn = analyse("# A ![i](j)\nt\n===\n", levels({1}));
  EXPECT_EQ(warn.lines, 3u);
  // SETEXT comes first and the image summary second. Both are warnings, so the report still
  // passes.
  EXPECT_EQ(warn.findings.size(), 2u);
  EXPECT_TRUE(warn.passed());
  EXPECT_EQ(warn.findings[1].message,
            "1 image reference(s) found. They are kept as text; image files are not imported.");
  EXPECT_FALSE(analyse("x\n", levels({1})).passed());
}

TEST(LadestationFence, Recognition) {
  // The optional compares equal to a tuple only if it holds a value, so a line that is not
  // recognised fails here too. The rest keeps its leading space, as the next two checks show.
  EXPECT_EQ(fence("```"), std::make_tuple(size_t{3}, '`', std::string_view("")));
  EXPECT_EQ(fence("   ~~~~ c++"), std::make_tuple(size_t{4}, '~', std::string_view(" c++")));
  EXPECT_EQ(fence("~~~ a`b"), std::make_tuple(size_t{3}, '~', std::string_view(" a`b")));
  EXPECT_FALSE(fence("    ```"));
  EXPECT_FALSE(fence("``"));
  EXPECT_FALSE(fence("```a`"));
  EXPECT_FALSE(fence("\t```"));
  EXPECT_FALSE(fence(""));
}

TEST(LadestationRules, ValueForms) {
  // Levels are stored as flags, so the order and the repeated 2 are lost: [2,1,2] comes back as
  // [1,2].
  auto r = Rules::from_val(*Val::from_json(R"({"headings":[2,1,2],"custom":["§"]})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->heading_levels(), (std::vector<uint8_t>{1, 2}));
  // The unsorted form shows the order in which `to_val` adds the keys; sorted output would put
  // `custom` first.
  EXPECT_EQ(*r->to_val().to_json_unsorted(), R"({"headings":[1,2],"custom":["§"]})");
  EXPECT_EQ(*Rules::from_val(r->to_val()), *r);
  EXPECT_EQ(*Rules::from_val(*Val::from_json("{\"headings\":null}")), Rules{});

  // A wrong element type inside `headings` counts as a range error, not a list error. In the last
  // row both fields are bad, and the error for `headings` wins because it is checked first.
  const std::vector<std::pair<const char*, const char*>> bad = {
      {R"({"headings":3})", "BAD_REQUEST.headings_list"},
      {R"({"headings":[7]})", "BAD_REQUEST.headings_range"},
      {R"({"headings":[0]})", "BAD_REQUEST.headings_range"},
      {R"({"headings":["1"]})", "BAD_REQUEST.headings_range"},
      {R"({"custom":"x"})", "BAD_REQUEST.custom_list"},
      {R"({"custom":[1]})", "BAD_REQUEST.custom_text"},
      {R"({"headings":[9],"custom":[1]})", "BAD_REQUEST.headings_range"},
  };
  for (const auto& [json, want] : bad) EXPECT_EQ(coded(Rules::from_val(*Val::from_json(json))), want) << json;
  // The typed entry point reports its own error key and names the offending level, unlike the
  // value form above.
  EXPECT_EQ(coded(Rules::from_levels({1, 7}, {})), "INVALID.heading_level level=7");
}

TEST(LadestationTemplate, CellRoundTripAndChecks) {
  // The name stays untrimmed in the struct and is trimmed only on writing, so the name read back
  // differs from `t.name` while the rules are equal.
  Template t{"  Kapitel  ", levels({2, 1}, {"§", "Teil"})};
  auto cell = t.to_cell();
  ASSERT_TRUE(cell);
  EXPECT_EQ(*cell,
            R"({"custom":["§","Teil"],"format":"orvalin-ladestation-vorlage-1","headings":[1,2],"name":"Kapitel"})");
  auto back = Template::from_cell(*cell);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Kapitel");
  EXPECT_EQ(back->rules, t.rules);
  EXPECT_EQ(t.clone(), t);

  EXPECT_EQ(coded(Template::from_cell(R"({"format":"orvalin-ladestation-vorlage-2","name":"x"})")),
            "INVALID.template_format");
  // The format tag is checked before the name, and a missing tag, or JSON that is no object, gets
  // the same error as a wrong one. The name is looked at only once the tag fits.
  EXPECT_EQ(coded(Template::from_cell(R"({"name":"x"})")), "INVALID.template_format");
  EXPECT_EQ(coded(Template::from_cell("[1]")), "INVALID.template_format");
  EXPECT_EQ(coded(Template::from_cell(R"({"format":"orvalin-ladestation-vorlage-1"})")),
            "BAD_REQUEST.field_missing field=name");
  auto notjson = Template::from_cell("{x");
  ASSERT_FALSE(notjson);
  // The detail is the parser's own wording, so only the prefix is pinned.
  EXPECT_TRUE(coded(notjson).starts_with("INVALID.template_cell detail=")) << coded(notjson);
  // Nesting beyond the parser's depth is refused as a parse error, not a crash.
  EXPECT_TRUE(coded(Template::from_cell(std::string(100000, '['))).starts_with("INVALID.template_cell"));

  // 100 characters but 200 bytes in UTF-8, which shows that the name limit counts characters.
  const std::string hundred_ae = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "ä";
    return s;
  }();
  struct V {
    std::string name;
    Rules rules;
    std::string want;
  };
  // The first name is 102 characters long with its spaces and still passes, because trimming comes
  // before counting. The last two rows have a valid name, so the first rule finding becomes the
  // error; `field` is 1-based and names the second `x`.
  const std::vector<V> cases = {
      {" " + hundred_ae + " ", levels({1}), "<ok>"},
      {hundred_ae + "a", levels({1}), "INVALID.template_name"},
      {std::string(101, 'a'), levels({1}), "INVALID.template_name"},
      {"   ", levels({1}), "INVALID.template_name"},
      {"a\nb", levels({1}), "INVALID.template_name"},
      {"a\rb", levels({1}), "INVALID.template_name"},
      {"a", Rules{}, "INVALID.ls_no_rules"},
      {"a", levels({}, {"x", "x"}), "INVALID.ls_rule_duplicate field=2 text=x"},
  };
  for (const V& c : cases) EXPECT_EQ(coded(Template{c.name, c.rules}.validate()), c.want) << c.name;
}

TEST(LadestationFiles, ReadMd) {
  orvtest::TempDir dir;
  // Creates a file of the given size by writing only its last byte; the gap before it reads as
  // zeros. This spares the test from writing 256 MiB itself. The guard keeps `size - 1` from
  // wrapping at zero.
  auto write = [&](const std::string& name, uint64_t size) {
    std::ofstream f(dir / name, std::ios::binary);
    if (size > 0) {
      f.seekp(static_cast<std::streamoff>(size - 1));
      f.put('x');
    }
  };
  write("a.MD", 5);
  write("b.mdx", 1);
  write("c", 1);
  // Exactly the limit, which must still be read, next to a file one byte over it, which must be
  // refused.
  write("big.md", kMaxFileBytes);
  write("bigger.md", kMaxFileBytes + 1);
  auto a = read_md(dir / "a.MD");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 5u);
  EXPECT_EQ(coded(read_md(dir / "b.mdx")), "INVALID.ladestation_md_only");
  EXPECT_EQ(coded(read_md(dir / "c")), "INVALID.ladestation_md_only");
  // Only the failure is checked, since the error comes from the file system.
  EXPECT_FALSE(read_md(dir / "missing.md"));
  EXPECT_EQ(coded(read_md(dir / "bigger.md")), "INVALID.ladestation_too_large bytes=268435457 max=268435456");
  // Holds the full 256 MiB in memory, so this test needs that much free.
  auto big = read_md(dir / "big.md");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), kMaxFileBytes);
}

TEST(LadestationFiles, HashAndMetaCell) {
  // The well-known SHA-256 test vector for `abc`.
  EXPECT_EQ(file_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No hash is given in the target, yet the cell below must contain one: it is computed from the
  // bytes passed in.
  ImportTarget t{"a.md", "anna", 7, 1, std::nullopt};
  auto cell = meta_cell("abc", levels({2, 1}), 3, t);
  ASSERT_TRUE(cell);
  auto v = Val::from_json(*cell);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->get("format")->if_str(), "orvalin-metaanker-1");
  const Val* ls = v->get("ladestation");
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(*ls->get("rules")->to_json(), R"({"custom":[],"headings":[1,2]})");
  // The anchor count is the caller's argument, while `bytes` is the length of `abc`; that both are
  // 3 is a coincidence of the test data.
  EXPECT_EQ(ls->get("anchors")->as_i64(), 3);
  EXPECT_EQ(ls->get("bytes")->as_i64(), 3);
  EXPECT_EQ(*ls->get("sha256")->if_str(), file_hash("abc"));
  EXPECT_EQ(*ls->get("source")->if_str(), "a.md");
  EXPECT_EQ(*ls->get("user")->if_str(), "anna");
  // The time stamp changes from run to run, so it can only be checked for being positive, and the
  // cell as a whole cannot be compared.
  EXPECT_GT(*ls->get("ts_ms")->as_i64(), 0);
  // Sorted keys throughout.
  EXPECT_TRUE(cell->starts_with(R"({"format":"orvalin-metaanker-1","ladestation":{"anchors":3,"bytes":3,"rules")"));
}

}  // namespace
}  // namespace orvalin::ladestation
