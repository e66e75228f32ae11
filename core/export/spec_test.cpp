/*
 * Pins down how export settings are read from a value and written back, which file-name patterns
 * suit which settings, and which pandoc format names are accepted and what extension they give.
 * The table tests turn each result into one string, either JSON or the text of `coded`, and
 * compare that with the expected text. The round-trip test compares whole `Spec` objects instead,
 * so `random_spec` must build only settings that reading leaves unchanged. The tests share no
 * state and can run in any order.
 */
#include "core/export/spec.h"

#include <gtest/gtest.h>

#include <random>

#include "core/store/error_testutil.h"

namespace orvalin::export_ {
namespace {

using error_test::coded;
using orvdb::val::Val;

// A parse failure is recorded without ending the test, and the empty `Val` returned then keeps the
// failed result from being dereferenced.
Val json(std::string_view text) {
  auto v = Val::from_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Val();
}

// The settings read from JSON, or the coded error.
std::string read_spec(std::string_view text) {
  // The text goes through `from_val` and then `to_val`, so callers see the settings after defaults
  // and dropped entries, not the input. An error text starts with "INVALID." and JSON with a
  // brace, so the two cannot be confused.
  auto s = Spec::from_val(json(text));
  if (!s) return coded(s);
  auto j = s->to_val().to_json_unsorted();
  return j ? *j : "?";
}

TEST(SpecRead, DefaultsForEmptyAndNonDictionaries) {
  for (const char* text : {"{}", "null", "[1,2]", "\"x\"", "7"}) {
    SCOPED_TRACE(text);
    auto s = Spec::from_val(json(text));
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Spec{});
  }
  // Comparing the whole text fixes the name, position and default of every key. A new key has to
  // be added here and in the count of 21 in the round-trip test.
  EXPECT_EQ(
      read_spec("{}"),
      R"({"all_realms":true,"realms":[],"ubahns":{},"lanes":"NL","order":"ubahn_nl_nr","all_versions":false,)"
      R"("headings":"anchor","anchor_names":true,"split":"ubahn","split_lane":false,"max_bytes":0,)"
      R"("pattern":"Export_R{realm}_U{u}_{date}.md","overwrite":false,"content":"text","index_format":"md",)"
      R"("index_title":true,"index_chars":false,"index_hash":false,"anchor_from":0,"anchor_to":0,"pandoc":null})");
}

TEST(SpecRead, Cases) {
  struct Case {
    const char* in;
    const char* want;  // a coded error, or a fragment of the written value
  };
  // A name that is unknown gives an error ("nl", as names are case-sensitive), while a value of
  // the wrong kind gives the default (2 for lanes reads as NL). Lists drop zeros, negatives and
  // non-numbers but keep duplicates: [2,0,-1,"x",2] becomes [2,2]. Keys of `ubahns` that are no
  // 64-bit number are dropped, and realms named only there are appended, so [5] with keys 6 and 5
  // gives [5,6]. Naming a realm turns `all_realms` off if that key is missing.
  const Case cases[] = {
      {R"({"lanes":"nl"})", "INVALID.export_lanes value=nl"},
      {R"({"lanes":2})", R"("lanes":"NL")"},
      {R"({"lanes":"both"})", R"("lanes":"both")"},
      {R"({"order":"x","lanes":"y"})", "INVALID.export_lanes value=y"},  // lanes is read first
      {R"({"order":"anchor"})", "INVALID.export_order value=anchor"},
      {R"({"split":"page"})", "INVALID.export_split value=page"},
      {R"({"headings":"Full"})", "INVALID.export_headings value=Full"},
      {R"({"content":"idx"})", "INVALID.export_content value=idx"},
      {R"({"index_format":"xml"})", "INVALID.index_format value=xml"},
      {R"({"index_format":"csv"})", R"("index_format":"csv")"},
      {R"({"ubahns":{"3":[2,0,-1,"x",2]}})", R"("all_realms":false,"realms":[3],"ubahns":{"3":[2,2]})"},
      {R"({"ubahns":{"+4":[],"a":[1],"99999999999999999999":[1],"5":"x"}})",
       R"("realms":[4,5],"ubahns":{"4":[],"5":[]})"},
      {R"({"ubahns":{"0":[1]}})", R"("realms":[0],"ubahns":{"0":[1]})"},
      {R"({"realms":[5,5,0,7]})", R"("all_realms":false,"realms":[5,5,7])"},
      {R"({"realms":[5],"ubahns":{"6":[1],"5":[2]}})", R"("realms":[5,6])"},
      {R"({"all_realms":"yes","realms":[1]})", R"("all_realms":true,"realms":[1])"},
      {R"({"all_realms":false})", R"("all_realms":false,"realms":[])"},
      {R"({"realms":[]})", R"("all_realms":true)"},
      {R"({"anchor_from":5,"anchor_to":3})", "INVALID.export_anchor_range from=5 to=3"},
      {R"({"anchor_from":5,"anchor_to":0})", R"("anchor_from":5,"anchor_to":0)"},
      {R"({"anchor_from":-4,"anchor_to":true})", R"("anchor_from":0,"anchor_to":1)"},
      {R"({"max_bytes":-1})", R"("max_bytes":0)"},
      {R"({"max_bytes":100000})", R"("max_bytes":100000)"},
      {R"({"pattern":""})", R"("pattern":"")"},
      {R"({"pattern":7})", R"("pattern":"Export_R{realm}_U{u}_{date}.md")"},
      {R"({"overwrite":1})", R"("overwrite":false)"},
      {R"({"content":"index","pandoc":{"format":"9bad"}})", R"("content":"index")"},
      {R"({"pandoc":{"format":"9bad"}})", "INVALID.export_format format=9bad"},
      {R"({"pandoc":{"format":""}})", "INVALID.export_format format="},
      {R"({"pandoc":{}})",
       R"("pandoc":{"format":"docx","template":null,"pdf_engine":null,"toc":false,"number_sections":false,)"
       R"("standalone":true,"keep_md":true})"},
      {R"({"pandoc":{"pdf_engine":"","template":0}})", R"("template":null,"pdf_engine":null)"},
      {R"({"pandoc":{"pdf_engine":"XeLaTeX"}})",
       "INVALID.export_pdf_engine engine=XeLaTeX allowed=typst, xelatex, lualatex, pdflatex, tectonic, context, "
       "weasyprint, wkhtmltopdf"},
      {R"({"pandoc":{"format":"pdf","pdf_engine":"typst","template":4,"toc":true,"keep_md":false}})",
       R"("pandoc":{"format":"pdf","template":4,"pdf_engine":"typst","toc":true,"number_sections":false,)"
       R"("standalone":true,"keep_md":false})"},
      {R"({"pandoc":"docx"})", R"("pandoc":null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = read_spec(c.in);
    // The start of `want` picks the comparison: an error must match in full, parameters included,
    // while a fragment only has to occur somewhere. A fragment therefore proves nothing about the
    // keys it leaves out.
    if (std::string_view(c.want).starts_with("INVALID.")) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

// Builds settings that `from_val` must reproduce exactly, so each rule that reading enforces is
// kept here too: ids above zero, each u-Bahn realm also in `realms`, no reversed anchor range, and
// no pandoc part with index content. If reading gains a rule, this generator has to follow it.
Spec random_spec(std::mt19937_64& rng) {
  // Gives 0 to n - 1, so n must not be 0. Taking the remainder of the engine's output, rather than
  // using a standard distribution, keeps the sequence the same with every standard library.
  auto pick = [&rng](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  Spec s;
  for (uint64_t i = pick(4); i > 0; --i) s.realms.push_back(1 + pick(50));
  for (uint64_t i = pick(3); i > 0; --i) {
    std::vector<uint64_t> us;
    for (uint64_t j = pick(3); j > 0; --j) us.push_back(1 + pick(9));
    uint64_t realm = 1 + pick(50);
    bool dup = false;
    for (const auto& e : s.ubahns) dup = dup || e.first == realm;
    // The written form is a dictionary keyed by realm, which cannot hold the same realm twice, so
    // a repeated one is skipped.
    if (dup) continue;
    s.ubahns.emplace_back(realm, us);
    bool in = false;
    for (uint64_t r : s.realms) in = in || r == realm;
    // Reading appends realms that occur only in `ubahns`. Without this step the settings read back
    // would have a longer `realms` list than the original.
    if (!in) s.realms.push_back(realm);
  }
  // May be true even with realms listed: the key is written out explicitly, so reading does not
  // derive it from the lists.
  s.all_realms = pick(2) == 0;
  // The argument of `pick` in these casts is the number of enumerators, here 3 for `Lanes`. An
  // enumerator added to the enum is not drawn until that number is raised.
  s.lanes = static_cast<Lanes>(pick(3));
  s.order = static_cast<Order>(pick(6));
  s.all_versions = pick(2);
  s.headings = static_cast<Headings>(pick(3));
  s.anchor_names = pick(2);
  s.split = static_cast<Split>(pick(5));
  s.split_lane = pick(2);
  s.max_bytes = pick(3) == 0 ? 0 : pick(1u << 30);
  // The empty pattern is drawn on purpose: `from_val` does not check patterns, so it has to
  // survive the round trip rather than turn into the default.
  s.pattern = pick(2) ? "x{u}_{part}" : "";
  s.overwrite = pick(2);
  s.content = static_cast<Content>(pick(2));
  s.index_format = static_cast<index::Format::Value>(pick(3));
  s.index_title = pick(2);
  s.index_chars = pick(2);
  s.index_hash = pick(2);
  s.anchor_from = pick(5);
  // The upper bound is the lower one plus 0 to 4, so the range is never reversed: 3 and 0 give the
  // single anchor 3 to 3. The next line sometimes opens the upper end with 0, which is valid with
  // any lower bound.
  s.anchor_to = s.anchor_from + pick(5);
  if (pick(3) == 0) s.anchor_to = 0;
  if (s.content == Content::text && pick(2)) {
    PandocSpec p;
    p.format = pick(2) ? "html5+smart" : "pdf";
    // Starts at 1 because a template of 0 reads back as absent, which would make the two specs
    // differ.
    if (pick(2)) p.template_ = 1 + pick(100);
    if (pick(2)) p.pdf_engine = "lualatex";
    p.toc = pick(2);
    p.number_sections = pick(2);
    p.standalone = pick(2);
    p.keep_md = pick(2);
    s.pandoc = p;
  }
  return s;
}

TEST(SpecRead, WrittenValueReadsBackEqual) {
  // The fixed seed makes a failure repeatable, but adding or moving a `pick` call in `random_spec`
  // changes all settings drawn after it.
  std::mt19937_64 rng(44);
  for (int i = 0; i < 500; ++i) {
    Spec s = random_spec(rng);
    Val v = s.to_val();
    ASSERT_EQ(v.if_dict()->size(), 21u);
    // Through JSON text as well, the way it travels.
    auto text = v.to_json_unsorted();
    ASSERT_TRUE(text);
    auto back = Spec::from_val(json(*text));
    ASSERT_TRUE(back) << *text << " " << back.error().to_string();
    EXPECT_EQ(*back, s) << *text;
  }
}

TEST(Pattern, Canonical) {
  EXPECT_EQ(canonical_pattern("{part}-{anchor}.md"), "{teil}-{anker}.md");
  // Only a complete placeholder in the exact spelling is replaced, so the capitalised {Part} and
  // the unclosed {anchor stay as they are.
  EXPECT_EQ(canonical_pattern("{uline}{side}{Part}{anchor"), "{ubahn}{seite}{Part}{anchor");
  EXPECT_EQ(shown("teil"), "{part}");
  EXPECT_EQ(shown("ubahn"), "{uline}");
  EXPECT_EQ(shown("anker"), "{anchor}");
  EXPECT_EQ(shown("seite"), "{side}");
  EXPECT_EQ(shown("realm"), "{realm}");
}

TEST(Pattern, Check) {
  struct Case {
    const char* pattern;
    Split split;
    Lanes lanes;
    bool split_lane;
    uint64_t realms;
    const char* want;
  };
  const char* unknown_allowed =
      "{realm} {realmname} {u} {uline}/{ubahn} {anchor}/{anker} {version} {side}/{seite} {date} {time} {part}/{teil}";
  // The cases follow the order of the checks. A split needs its own placeholder, and more than one
  // realm needs {realm} or {realmname} once the split is finer than `one`. A placeholder that
  // could take several values within one file is refused: {realm} in a single file passes with one
  // realm but not with two, and {side} passes with lane NL but not with both lanes unsplit. When
  // {u}{version}{anker} meets an anchor split, {version} is the one reported.
  const Case cases[] = {
      {"", Split::ubahn, Lanes::NL, false, 1, "INVALID.export_pattern_missing"},
      {" \t", Split::ubahn, Lanes::NL, false, 1, "INVALID.export_pattern_missing"},
      {"a/b_{u}.md", Split::ubahn, Lanes::NL, false, 1, "INVALID.export_pattern_folder"},
      {"a\\b_{u}.md", Split::ubahn, Lanes::NL, false, 1, "INVALID.export_pattern_folder"},
      {"..{u}.md", Split::ubahn, Lanes::NL, false, 1, "INVALID.export_pattern_folder"},
      {"Export_{realm.md", Split::one, Lanes::NL, false, 1, "INVALID.export_pattern_brace"},
      {"Export_{Realm}.md", Split::one, Lanes::NL, false, 1, "INVALID.export_placeholder_unknown"},
      {"Export_{ u}.md", Split::one, Lanes::NL, false, 1, "INVALID.export_placeholder_unknown"},
      {"}{u}.md", Split::ubahn, Lanes::NL, false, 1, "<ok>"},
      {"R{realm}_U{u}.md", Split::anchor, Lanes::NL, false, 1, "INVALID.export_needs_anchor placeholders={anchor}"},
      {"{u}.md", Split::realm, Lanes::NL, false, 1, "INVALID.export_needs_realm placeholders={realm} / {realmname}"},
      {"{u}.md", Split::ubahn, Lanes::NL, false, 2, "INVALID.export_needs_realm placeholders={realm} / {realmname}"},
      {"{u}.md", Split::ubahn, Lanes::NL, false, 1, "<ok>"},
      {"{realmname}.md", Split::ubahn, Lanes::NL, false, 1, "INVALID.export_needs_ubahn placeholders={u} / {uline}"},
      {"{uline}{anchor}.md", Split::version, Lanes::NL, false, 1,
       "INVALID.export_needs_version placeholders={version}"},
      {"{u}.md", Split::ubahn, Lanes::both, true, 1, "INVALID.export_needs_side placeholders={side}"},
      {"{realm}.md", Split::one, Lanes::NL, false, 2, "INVALID.export_placeholder_split placeholder={realm}"},
      {"{realm}.md", Split::one, Lanes::NL, false, 1, "<ok>"},
      {"U{u}_{side}.md", Split::ubahn, Lanes::both, false, 1, "INVALID.export_placeholder_split placeholder={side}"},
      {"U{u}_{side}.md", Split::ubahn, Lanes::NL, false, 1, "<ok>"},
      {"{realm}{u}.md", Split::realm, Lanes::NL, false, 1, "INVALID.export_placeholder_split placeholder={u}"},
      {"{u}{anker}.md", Split::ubahn, Lanes::NL, false, 1, "INVALID.export_placeholder_split placeholder={anchor}"},
      {"{u}{version}{anker}.md", Split::anchor, Lanes::NL, false, 1,
       "INVALID.export_placeholder_split placeholder={version}"},
      {"{date}{time}{part}{teil}", Split::one, Lanes::both, false, 3, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Only the split and lane fields matter to these cases. The number of realms is passed
    // separately, so `realms` stays empty even where a case stands for two or three.
    Spec s;
    s.split = c.split;
    s.lanes = c.lanes;
    s.split_lane = c.split_lane;
    auto r = check_pattern(c.pattern, s, c.realms);
    std::string got = coded(r);
    // These cases give only the code, and the parameters are added here. The choice knows just
    // {Realm} and { u}, so a case with another unknown placeholder needs its own branch.
    if (std::string_view(c.want) == "INVALID.export_placeholder_unknown") {
      std::string placeholder = std::string_view(c.pattern).find("Realm") != std::string_view::npos ? "{Realm}" : "{ u}";
      EXPECT_EQ(got, std::string(c.want) + " placeholder=" + placeholder + " allowed=" + unknown_allowed);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(Formats, CheckAndExtension) {
  for (const char* ok : {"docx", "markdown_strict+smart", "a", "html5-raw_html"}) {
    EXPECT_TRUE(check_format(ok)) << ok;
  }
  EXPECT_TRUE(check_format(std::string(60, 'x')));
  // 61 letters is one over the limit, next to the 60 accepted above. The literal with the two-byte
  // letter is split because the following "c" is a hex digit and would otherwise be read as part
  // of the escape.
  for (std::string bad : {std::string(), std::string("5docx"), std::string("do;cx"), std::string(61, 'x'),
                          std::string("d\xc3\xb6" "cx"), std::string("_x"), std::string("doc x")}) {
    EXPECT_EQ(coded(check_format(bad)), "INVALID.export_format format=" + bad);
  }
  // Extensions switched on or off after "+" or "-" do not affect the result: latex-smart gives
  // tex. An empty name gives an empty extension instead of an error.
  const std::pair<const char*, const char*> ext[] = {
      {"html5+smart", "html"}, {"markdown_strict", "md"}, {"man", "1"},      {"epub3", "epub"},
      {"epub2+smart", "epub"}, {"epub", "epub"},
      {"docx", "docx"},        {"pdf", "pdf"},            {"", ""},          {"latex-smart", "tex"},
      {"typst", "typ"},        {"native", "hs"},          {"plain", "txt"},  {"jats_archiving", "xml"},
      {"asciidoctor", "adoc"}, {"texinfo", "texi"},       {"mediawiki", "wiki"}, {"html", "html"},
  };
  for (const auto& [f, e] : ext) EXPECT_EQ(extension(f), e) << f;
}

}  // namespace
}  // namespace orvalin::export_
