/*
 * Checks the cleaning of pandoc trees at two levels. Tables of inputs with expected verdicts cover
 * the free functions for raw text and attributes, and direct calls those for output formats and
 * data URIs; the Clean tests build small documents from JSON text, clean them in place and compare
 * the resulting JSON or the counts. Image tests share a fixture whose temporary folder plays the
 * part of the folder beside the Markdown, so files must be written before clean runs. The last
 * test sends Markdown through the real pandoc, cleans the tree and lets pandoc read it again; it
 * is skipped where pandoc is absent.
 */
#include "core/export/pandoc_ast.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/export/run.h"
#include "testing/testing.h"

namespace orvalin::pandoc_ast {
namespace {

namespace fs = std::filesystem;
using orvdb::val::Val;

Val json(std::string_view text) {
  auto v = Val::from_json(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Val();
}

// Leaves the keys unsorted, so expected strings must list them in the order the tree has: "t"
// before "c" for nodes made by node. A value that cannot be written gives "?".
std::string to_json(const Val& v) { return v.to_json_unsorted().value_or("?"); }

// A document of the given blocks (JSON text of a list).
Val doc(std::string_view blocks, std::string_view meta = "{}") {
  return json(R"({"pandoc-api-version":[1,22,2,1],"meta":)" + std::string(meta) + R"(,"blocks":)" +
              std::string(blocks) + "}");
}

// A document holding one paragraph with one inline.
Val para(std::string_view inl) { return doc("[{\"t\":\"Para\",\"c\":[" + std::string(inl) + "]}]"); }

const Val& first_inline(const Val& d) { return (*(*d.get("blocks")->if_list())[0].get("c")->if_list())[0]; }

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller goes on.
void write_file(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The format is matched without regard to case, as "HTML5" shows, and an empty format is refused
// even with an allowed tag.
TEST(RawAllowed, JudgesHtmlAndTexPieces) {
  struct Case {
    std::string_view format, text;
    bool kept;
  };
  const Case cases[] = {
      {"html", "<span>x</span>", true},
      {"HTML5", "a<br/>b<BR >c< /b >", true},
      {"html", "", true},
      {"html", "plain words", true},
      {"html", "<!-- a note -->", true},
      {"html", "<span class=\"x\">x</span>", false},  // attributes, even on allowed tags
      {"html", "<script>alert(1)</script>", false},
      {"html", "<img src=x onerror=alert(1)>", false},
      {"html", "1 > 0", false},                   // ">" with no "<"
      {"html", "<b>1 > 0", false},
      {"html", "<b", false},                       // "<" without ">"
      {"html", "<!--[if IE]><script>x</script><![endif]-->", false},
      {"html", "<!-- open", false},
      // comments a browser ends early, so what follows would be markup
      {"html", "<!--><img src=x onerror=alert(1)>-->", false},
      {"html", "<!---><img src=x onerror=alert(1)>-->", false},
      {"html", "<!-- --!><img src=x onerror=alert(1)> -->", false},
      {"html4", "<em>e</em>", true},
      {"latex", "  \\newpage \n", true},
      {"tex", "\\clearpage", true},
      {"latex", "\\pagebreak", true},
      {"latex", "\\section{x}", false},
      {"latex", "\\input{/etc/passwd}", false},
      {"rtf", "{\\rtf1 x}", false},
      {"openxml", "<w:p/>", false},
      {"", "<b>x</b>", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raw_allowed(c.format, c.text), c.kept) << c.format << ": " << c.text;
  }
}

// Two of the four elements are refused: \section and the span with an attribute. The kept page
// break still has its spaces in the output, since trimming serves the comparison alone.
TEST(Clean, RejectedRawElementsBecomeCodeWithTheirText) {
  Val d = doc(R"([{"t":"RawBlock","c":["latex","\\section{x}"]},
                  {"t":"RawBlock","c":["latex"," \\newpage "]},
                  {"t":"Para","c":[{"t":"RawInline","c":["html","<span class=\"c\">"]},
                                   {"t":"RawInline","c":["html","<span>"]}]}])");
  const Counts c = clean(d, ".", false);
  EXPECT_EQ(c.raw, 2u);
  EXPECT_EQ(to_json(*d.get("blocks")),
            R"([{"t":"CodeBlock","c":[["",[],[]],"\\section{x}"]},)"
            R"({"t":"RawBlock","c":["latex"," \\newpage "]},)"
            R"({"t":"Para","c":[{"t":"Code","c":[["",[],[]],"<span class=\"c\">"]},)"
            R"({"t":"RawInline","c":["html","<span>"]}]}])");
}

// The two removals are header-includes and "Title", which differs from the kept "title" in case.
// The script inside the title shows that kept entries are walked, and the version list that
// another top-level key is left alone.
TEST(Clean, MetaKeepsOnlyDescriptiveEntriesAndIsWalked) {
  Val d = doc("[]", R"({"title":{"t":"MetaInlines","c":[{"t":"RawInline","c":["html","<script>"]}]},
                       "header-includes":{"t":"MetaBlocks","c":[]},
                       "Title":{"t":"MetaString","c":"x"},
                       "lang":{"t":"MetaString","c":"de"}})");
  const Counts c = clean(d, ".", false);
  EXPECT_EQ(c.removed, 2u);
  EXPECT_EQ(c.raw, 1u);
  const auto& meta = *d.get("meta")->if_dict();
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[0].first, "title");
  EXPECT_EQ(meta[1].first, "lang");
  EXPECT_EQ(d.get("pandoc-api-version")->if_list()->size(), 4u);
}

TEST(Clean, RiskyAttributePairsAreDropped) {
  // The text holds a closing parenthesis followed by a quote after url(x, which would end the
  // literal without the J delimiter.
  Val d = doc(R"J([{"t":"Div","c":[["id",["c"],[["onclick","x"],["style","color: red"],
                                               ["style","background: url(x)"]]],[]]}])J");
  const Counts c = clean(d, ".", false);
  EXPECT_EQ(c.removed, 2u);
  EXPECT_EQ(to_json((*(*d.get("blocks")->if_list())[0].get("c")->if_list())[0]),
            R"(["id",["c"],[["style","color: red"]]])");
}

// The last rows are near misses: "data-x" only begins like the listed key "data", and "on" stands
// in the value of lang, not in the key.
TEST(RiskyAttr, KeysAndValues) {
  struct Case {
    std::string_view key, value;
    bool risky;
  };
  const Case cases[] = {
      {"onclick", "x", true},      {"OnLoad", "", true},         {"href", "#a", true},
      {"XLINK:HREF", "#a", true},  {"formaction", "/", true},    {"srcset", "a.png", true},
      {"style", "x:URL(a)", true}, {"style", "@IMPORT x", true}, {"title", "JavaScript:go", true},
      {"style", "width: expression(1)", true},
      {"style", "color: red", false}, {"width", "50%", false},   {"data-x", "1", false},
      {"lang", "on", false},
  };
  for (const Case& c : cases) EXPECT_EQ(risky_attr(c.key, c.value), c.risky) << c.key << "=" << c.value;
}

// Refused links keep their text in a Span without a target. The second list must come through
// unchanged, with a PNG data URI in it, while the HTML and SVG ones are refused.
TEST(Clean, ScriptLinksBecomeTheirText) {
  const char* risky[] = {"javascript:alert(1)", " JavaScript:alert(1)", "java\tscript:x", "vbscript:msgbox",
                         "data:text/html;base64,PHNjcmlwdD4=", "data:image/svg+xml,<svg onload=x>"};
  for (const char* url : risky) {
    // to_json turns the URL into a quoted JSON string, so the tab in one of them is escaped and
    // reaches the tree intact.
    Val d = para(R"({"t":"Link","c":[["",[],[]],[{"t":"Str","c":"go"}],[)" + to_json(Val(url)) + R"(,""]]})");
    const Counts c = clean(d, ".", false);
    EXPECT_EQ(c.removed, 1u) << url;
    EXPECT_EQ(to_json(first_inline(d)), R"({"t":"Span","c":[["",[],[]],[{"t":"Str","c":"go"}]]})") << url;
  }
  const char* fine[] = {"https://example.org/a", "#sec", "mailto:a@b", "data:image/png;base64,AA==", "other.md"};
  for (const char* url : fine) {
    Val d = para(R"({"t":"Link","c":[["",[],[]],[{"t":"Str","c":"go"}],[)" + to_json(Val(url)) + R"(,""]]})");
    const std::string before = to_json(d);
    EXPECT_EQ(clean(d, ".", false), Counts{}) << url;
    EXPECT_EQ(to_json(d), before);
  }
}

// The id "i" and the title "tt" mark the parts of an image, so the expected JSON shows which of
// them a replacement carries over.
class CleanImages : public ::testing::Test {
 protected:
  Val image(std::string_view url, std::string_view description = R"([{"t":"Str","c":"alt"}])") {
    return para(R"({"t":"Image","c":[["i",[],[]],)" + std::string(description) + ",[" + to_json(Val(url)) +
                R"(,"tt"]]})");
  }
  orvtest::TempDir dir;
};

// Both "./" prefixes are stripped and %20 is decoded, so the URL names "a b.png". With embedding
// the target is replaced and the title kept; without it the URL must stay exactly as written.
TEST_F(CleanImages, LocalFileIsEmbeddedWhenTheFormatCarriesMedia) {
  write_file(dir / "a b.png", std::string("\x89PNG", 4));
  Val d = image("././a%20b.png");
  const Counts c = clean(d, dir.path(), true);
  EXPECT_EQ(c, (Counts{1, 0, 0, 0, 0}));
  EXPECT_EQ(to_json(first_inline(d)),
            R"({"t":"Image","c":[["i",[],[]],[{"t":"Str","c":"alt"}],["data:image/png;base64,iVBORw==","tt"]]})");

  Val kept = image("./a%20b.png");
  const std::string before = to_json(kept);
  EXPECT_EQ(clean(kept, dir.path(), false), Counts{});
  EXPECT_EQ(to_json(kept), before);
}

// sub/x.png exists, so it is refused for its slash and not for being absent. The link and the pipe
// are refused because a regular file is required; a blocking open of the pipe would hang the test.
TEST_F(CleanImages, OtherTargetsAreLinkedOrDropped) {
  fs::create_directory(dir / "sub");
  write_file(dir / "sub" / "x.png", "x");
  fs::create_symlink("/etc/hostname", dir / "l.png");
  ::mkfifo((dir / "f.png").c_str(), 0600);
  struct Case {
    std::string_view url;
    bool web;
  };
  const Case cases[] = {{"sub/x.png", false}, {"../x.png", false},  {"/etc/hostname", false},
                        {"missing.png", false}, {"l.png", false},   {"f.png", false},
                        {"a%zz.png", false},  {"a%2fb.png", false}, {"javascript:x", false},
                        {"HTTP://e.org/a.png", true}, {"ftp://e.org/a.png", true}};
  // Run both ways because embedding opens the file while the other path first looks at it with
  // lstat; the outcome must be the same.
  for (bool embed : {true, false}) {
    for (const Case& k : cases) {
      Val d = image(k.url);
      const Counts c = clean(d, dir.path(), embed);
      if (k.web) {
        EXPECT_EQ(c.linked, 1u) << k.url;
        EXPECT_EQ(to_json(first_inline(d)), R"({"t":"Link","c":[["i",[],[]],[{"t":"Str","c":"alt"}],[)" +
                                                to_json(Val(k.url)) + R"(,"tt"]]})");
      } else {
        EXPECT_EQ(c.dropped, 1u) << k.url << " embed " << embed;
        EXPECT_EQ(to_json(first_inline(d)), R"({"t":"Span","c":[["",[],[]],[{"t":"Str","c":"alt"}]]})") << k.url;
      }
    }
  }
  Val bare = image("https://e.org/a.png", "[]");
  clean(bare, dir.path(), false);
  EXPECT_EQ(to_json((*first_inline(bare).get("c")->if_list())[1]), R"([{"t":"Str","c":"https://e.org/a.png"}])");
}

// The scheme is matched in any case, and the image is left before a file or a count is touched.
TEST_F(CleanImages, DataUrisStayAsWritten) {
  Val d = image("DATA:image/svg+xml;base64,PHN2Zz4=");
  const std::string before = to_json(d);
  EXPECT_EQ(clean(d, dir.path(), true), Counts{});
  EXPECT_EQ(to_json(d), before);
}

// Embedding can store a cleaned copy, so bad.svg goes in without its href. Without embedding the
// URL would lead to the file as it is, so bad.svg is dropped, and good.svg, whose "#a" reference
// needs no change, stays an Image.
TEST_F(CleanImages, SvgIsCleanedWhenEmbeddedAndDroppedWhenItWouldNeedIt) {
  write_file(dir / "bad.svg", R"(<svg><image href="https://e.org/x.png"/></svg>)");
  write_file(dir / "good.svg", R"(<svg><use href="#a"/></svg>)");
  Val d = image("bad.svg");
  const Counts c = clean(d, dir.path(), true);
  EXPECT_EQ(c.embedded, 1u);
  EXPECT_EQ(c.removed, 1u);
  const std::string uri = *(*(*first_inline(d).get("c")->if_list())[2].if_list())[0].if_str();
  ASSERT_TRUE(uri.starts_with("data:image/svg+xml;base64,"));
  // 26 is the length of the prefix checked above: 5 for "data:", 13 for the type and 8 for
  // ";base64,".
  auto bytes = export_::b64_decode(uri.substr(26));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "<svg><image/></svg>");

  Val dropped = image("bad.svg");
  EXPECT_EQ(clean(dropped, dir.path(), false).dropped, 1u);
  Val kept = image("good.svg");
  EXPECT_EQ(clean(kept, dir.path(), false), Counts{});
  EXPECT_EQ(*first_inline(kept).get("t")->if_str(), "Image");
}

// The missing image first turns into a Span, and only then is the figure found to hold no image
// and replaced. The caption "cap" is absent from the expected Div, which takes over the third part
// of the contents alone.
TEST_F(CleanImages, FigureWithoutImageBecomesDiv) {
  const std::string fig = R"([{"t":"Figure","c":[["f",[],[]],[null,[{"t":"Plain","c":[{"t":"Str","c":"cap"}]}]],
      [{"t":"Plain","c":[{"t":"Image","c":[["",[],[]],[{"t":"Str","c":"alt"}],[URL,""]]}]}]]}])";
  auto with = [&](std::string_view url) {
    std::string s = fig;
    s.replace(s.find("URL"), 3, to_json(Val(url)));
    return doc(s);
  };
  Val gone = with("missing.png");
  EXPECT_EQ(clean(gone, dir.path(), false).dropped, 1u);
  EXPECT_EQ(to_json(*gone.get("blocks")),
            R"([{"t":"Div","c":[["",[],[]],[{"t":"Plain","c":[{"t":"Span","c":[["",[],[]],[{"t":"Str","c":"alt"}]]}]}]]}])");

  write_file(dir / "here.png", "x");
  Val stays = with("here.png");
  clean(stays, dir.path(), false);
  EXPECT_EQ(*(*stays.get("blocks")->if_list())[0].get("t")->if_str(), "Figure");
}

// The items break what the code expects in different ways: contents that are no list, too few
// parts, a tag that is a number, a class that is no string, a pair without a value, meta that is
// no dictionary.
TEST(Clean, MalformedShapesPassThrough) {
  const char* trees[] = {
      R"({"blocks":[{"t":"Image","c":"x"},{"t":"RawBlock"},{"t":"Link","c":[1,2]},{"t":7},["a",["b",1],[]],
          ["a",[],[["k"]]],{"t":"Figure","c":[1]}],"meta":[1]})",
      R"({"blocks":{"t":"Para"}})",
      R"([1,2,3])",
  };
  for (const char* t : trees) {
    Val d = json(t);
    // A copy to compare with, since clean works in place. The first tree is left out of that
    // comparison because its RawBlock does change.
    Val before = d;
    const Counts c = clean(d, ".", true);
    // A RawBlock without contents judges as an empty text of no format.
    if (std::string_view(t).find("RawBlock") != std::string_view::npos) {
      EXPECT_EQ(c.raw, 1u);
    } else {
      EXPECT_EQ(c, Counts{});
      EXPECT_EQ(d, before);
    }
  }
}

TEST(EmbedsMedia, BaseFormatDecides) {
  EXPECT_TRUE(embeds_media("docx"));
  EXPECT_TRUE(embeds_media("docx+styles"));
  EXPECT_TRUE(embeds_media("epub3-smart"));
  EXPECT_TRUE(embeds_media("odt"));
  EXPECT_FALSE(embeds_media("DOCX"));
  EXPECT_FALSE(embeds_media("html5"));
  EXPECT_FALSE(embeds_media("pdf"));
  EXPECT_FALSE(embeds_media(""));
}

// The type comes from the name and not from the bytes: "abc" is a PNG if the name says so. An
// unknown extension gives the generic type, and an empty span leaves nothing after the comma.
TEST(DataUri, MimeTypeFollowsTheExtension) {
  const uint8_t b[] = {'a', 'b', 'c'};
  EXPECT_EQ(data_uri("x.PNG", b), "data:image/png;base64,YWJj");
  EXPECT_EQ(data_uri("x.jpeg", b), "data:image/jpeg;base64,YWJj");
  EXPECT_EQ(data_uri("x.tif", b), "data:image/tiff;base64,YWJj");
  EXPECT_EQ(data_uri("x.svg", {}), "data:image/svg+xml;base64,");
  EXPECT_EQ(data_uri("png", b), "data:image/png;base64,YWJj");
  EXPECT_EQ(data_uri("x.exe", b), "data:application/octet-stream;base64,YWJj");
}

// pandoc is the reference of its JSON: every cleaned tree of hostile
// Markdown is read back by pandoc itself.
TEST(Clean, PandocReadsEveryCleanedTree) {
  const auto pandoc = export_::find_program("pandoc");
  if (!pandoc) GTEST_SKIP() << "pandoc is not installed";
  orvtest::TempDir dir;
  write_file(dir / "a.png", std::string("\x89PNG\r\n", 6));
  write_file(dir / "d.svg", R"(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://x/s.dtd"><svg/>)");
  const std::string texts[] = {
      "# T\n\n<script>alert(1)</script>\n\n<span onclick=\"x\">a</span> <b>ok</b>\n",
      "---\ntitle: x\nheader-includes: '\\input{/etc/passwd}'\n---\n\n```{=latex}\n\\input{/etc/passwd}\n```\n",
      "![alt](./a.png) ![w](https://e.org/x.png) ![](http://e.org/y.png) ![s](d.svg) ![p](../a.png)\n",
      "![cap](missing.png)\n\nnext\n",
      "[x](javascript:alert(1)){onmouseover=\"y\" style=\"a:url(z)\"} `c`{.k onclick=z}\n\n$x\\rm y$\n",
      "::: {#d .c data-x=1 onload=x}\ntext <!--[if IE]>x<![endif]-->\n:::\n\n| a | b |\n|---|---|\n| 1 | 2 |\n",
      "",
  };
  // Each text is converted anew for both settings, because clean changes the tree it gets.
  for (const std::string& md : texts) {
    for (bool embed : {true, false}) {
      export_::Command to_json_cmd;
      to_json_cmd.program = *pandoc;
      to_json_cmd.args = {"-f", "markdown", "-t", "json"};
      to_json_cmd.env = {{"HOME", dir.path().string()}, {"PATH", "/usr/bin:/bin"}};
      auto r = export_::run_timeout(to_json_cmd, md);
      ASSERT_TRUE(r && r->success) << md;
      auto tree = Val::from_json(r->stdout);
      ASSERT_TRUE(tree);
      clean(*tree, dir.path(), embed);
      const std::string cleaned = to_json(*tree);
      // The searches cover the whole JSON text, so the words must not survive as plain text or
      // code either.
      EXPECT_EQ(cleaned.find("javascript:"), std::string::npos);
      EXPECT_EQ(cleaned.find("onclick"), std::string::npos);
      EXPECT_EQ(cleaned.find("\"RawBlock\",\"c\":[\"latex\""), std::string::npos);
      // Program and environment stay the same and only the formats change. A failure here means
      // that clean built a shape pandoc's JSON reader refuses.
      export_::Command back = to_json_cmd;
      back.args = {"-f", "json", "-t", "json"};
      auto again = export_::run_timeout(back, cleaned);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->success) << md << "\n" << again->stderr << "\n" << cleaned;
    }
  }
}

}  // namespace
}  // namespace orvalin::pandoc_ast
