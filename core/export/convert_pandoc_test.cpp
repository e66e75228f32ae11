// The conversion with the real pandoc (and PDF programs) where installed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/export/convert.h"
#include "core/export/export_testutil.h"
#include "core/export/write.h"
#include "testing/testing.h"

namespace orvalin::export_ {
namespace {

namespace fs = std::filesystem;
using export_test::StoreFx;

// The length is given because the bytes contain zeros, at which a string made from the bare
// literal would end.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x10\x0a\x00\x1f"
    "\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// Runs a helper program; its standard output, or none when it failed.
std::optional<std::string> tool(const std::string& program, std::vector<std::string> args,
                                std::string_view input = {}) {
  // A program that is not installed gives the same empty result as one that failed, so callers
  // that need the difference look it up first.
  auto path = find_program(program);
  if (!path) return std::nullopt;
  Command c;
  c.program = *path;
  c.args = std::move(args);
  // The helper sees nothing but these two variables, and the home folder does not exist, so
  // personal settings cannot change what it prints.
  c.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}};
  auto r = run_timeout(c, input);
  if (!r || !r->success) return std::nullopt;
  return r->stdout;
}

class RealPandoc : public ::testing::Test {
 protected:
  // A skip here also skips the test body. Otherwise it stores two anchors, which the split by
  // anchor turns into two Markdown files: one with text, picture, script and links, one with a
  // formula that inputs a file by absolute path.
  void SetUp() override {
    auto p = find_program("pandoc");
    if (!p) GTEST_SKIP() << "pandoc is not installed";
    env.pandoc = *p;
    const uint64_t r = fx.realm(7, "Notes");
    fx.put(r, 1, 1, 1, model::Lane::NL,
           "Quarterly Heading\n\nThe walrus sentence.\n\n![chart](./chart.png)\n\n"
           "<script>alert(1)</script>\n\n[click](javascript:alert(2))\n\n$a^2 + \\rm b$\n");
    std::ofstream(fx.dir / "secret.tex") << "SECRETWORD\n";
    fx.put(r, 1, 2, 1, model::Lane::NL, "Formula\n\n$\\input{" + (fx.dir / "secret.tex").string() + "}$ end\n");
    auto spec = Spec::from_val(*orvdb::val::Val::from_json(R"({"realms":[7],"split":"anchor",)"
                                                           R"("pattern":"Export_U{u}_A{anchor}.md"})"));
    ASSERT_TRUE(spec) << spec.error().to_string();
    fs::create_directory(out());
    auto rep = run(fx.st(), *spec, std::nullopt, out());
    ASSERT_TRUE(rep) << rep.error().to_string();
    report = std::move(*rep);
    ASSERT_EQ(report.files.size(), 2u);
    // Written after the export and beside the Markdown, because "./chart.png" is resolved from the
    // folder of that file.
    std::ofstream(out() / "chart.png", std::ios::binary) << kPng;
  }
  fs::path out() const { return fx.dir / "out"; }

  // Converts a copy of the Markdown report.
  Report convert_to(std::string_view format, std::optional<std::string> engine = std::nullopt) {
    // Works on a copy, so every conversion starts from the same list of files with no results or
    // errors in it.
    Report rep = report;
    PandocSpec spec;
    spec.format = std::string(format);
    spec.pdf_engine = std::move(engine);
    convert(rep, spec, env, std::nullopt);
    return rep;
  }

  StoreFx fx;
  PandocEnv env;
  Report report;
};

std::string keys(const std::vector<error::ErrorInfo>& v) {
  std::string out;
  for (const auto& e : v) out += e.key + " " + e.message + "\n";
  return out;
}

TEST_F(RealPandoc, DocxAndOdtAreDocumentsPandocReadsBack) {
  for (std::string_view fmt : {"docx", "odt"}) {
    Report rep = convert_to(fmt);
    ASSERT_EQ(rep.converted.size(), 2u) << keys(rep.convert_errors);
    // Reading the document back with pandoc shows that it is well formed, not merely that a file
    // was written.
    auto text = tool("pandoc", {"-f", std::string(fmt), "-t", "plain", rep.converted[0]});
    ASSERT_TRUE(text) << fmt;
    EXPECT_NE(text->find("walrus"), std::string::npos) << *text;
    EXPECT_EQ(text->find("javascript"), std::string::npos);
    // The script shows as code, not as markup.
    auto json = tool("pandoc", {"-f", std::string(fmt), "-t", "json", rep.converted[0]});
    ASSERT_TRUE(json);
    EXPECT_EQ(json->find("RawBlock"), std::string::npos);
    EXPECT_NE(json->find("\"Image\""), std::string::npos) << "the chart is embedded";
    ASSERT_FALSE(rep.convert_notes.empty());
    EXPECT_EQ(rep.convert_notes[0].key, "NOTE.pandoc_cleaned");
    // The chart exists locally, so nothing is linked or dropped; the one raw element is the script
    // block, which is kept as code.
    EXPECT_EQ(rep.convert_notes[0].params,
              (error::Params{{"file", "Export_U1_A1.md"}, {"linked", "0"}, {"dropped", "0"}, {"raw", "1"}, {"removed", "1"}}));
  }
}

TEST_F(RealPandoc, HtmlCarriesNoScriptAndMarkdownStaysBeside) {
  Report rep = convert_to("html5");
  ASSERT_EQ(rep.converted.size(), 2u) << keys(rep.convert_errors);
  const std::string html = orvtest::read_file(rep.converted[0]);
  EXPECT_NE(html.find("walrus"), std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
  // Together with the missing "<script" this shows that the script was kept as escaped text and
  // not lost.
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
  EXPECT_NE(html.find("<math"), std::string::npos);
  EXPECT_TRUE(tool("pandoc", {"-f", "html", "-t", "plain", rep.converted[0]}));

  // Converts the same Markdown again, now to a Markdown dialect, whose output must not replace its
  // source.
  Report md = convert_to("gfm");
  ASSERT_EQ(md.converted.size(), 2u) << keys(md.convert_errors);
  EXPECT_TRUE(md.converted[0].ends_with(".gfm.md"));
  EXPECT_NE(orvtest::read_file(md.converted[0]).find("walrus"), std::string::npos);
  EXPECT_TRUE(fs::exists(report.files[0].path));
}

TEST_F(RealPandoc, PdfOpensWithItsTextAndTexReadsNoOutsideFile) {
  // Counts the engines that are installed; with none of them the test is skipped, so that it does
  // not pass without having checked a PDF.
  int tried = 0;
  for (const char* engine : {"pdflatex", "weasyprint"}) {
    if (!find_program(engine)) continue;
    ++tried;
    Report rep = convert_to("pdf", std::string(engine));
    // Only the first file must succeed. The one with the absolute input may fail, so two results
    // are not demanded.
    ASSERT_FALSE(rep.converted.empty()) << engine << "\n" << keys(rep.convert_errors);
    EXPECT_EQ(rep.converted[0], (out() / "Export_U1_A1.pdf").string());
    // The "-" makes pdftotext print to standard output, which tool returns.
    auto text = tool("pdftotext", {rep.converted[0], "-"});
    ASSERT_TRUE(text) << engine;
    EXPECT_NE(text->find("walrus"), std::string::npos) << engine;
    // The formula that inputs a file by absolute path either fails or shows
    // without the file.
    for (const auto& pdf : rep.converted) {
      auto t = tool("pdftotext", {pdf, "-"});
      ASSERT_TRUE(t);
      EXPECT_EQ(t->find("SECRETWORD"), std::string::npos) << engine;
    }
  }
  if (tried == 0) GTEST_SKIP() << "no PDF program installed";
}

}  // namespace
}  // namespace orvalin::export_
