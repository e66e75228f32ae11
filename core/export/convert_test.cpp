/*
 * Tests the conversion against a shell script that plays pandoc, so no installed pandoc is needed.
 * The fixture writes the script and points PandocEnv at it; files in a control folder tell the
 * script how to behave, and it leaves numbered records of each run there. A test writes Markdown
 * and control files, calls convert, and then compares the records, the report and the output
 * folder. The argument builder, the log splitter and the probes are tested without the fixture,
 * the probes with small scripts of their own.
 */
#include "core/export/convert.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/export/pandoc_ast.h"
#include "core/export/stand_in_testutil.h"
#include "testing/testing.h"

namespace orvalin::export_ {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::split_nul;
using testutil::write_file;

// A missing file reads as empty text, so a record that was not written shows up as a failed
// comparison.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string env_of(const std::string& env, std::string_view key) {
  std::istringstream in(env);
  std::string line;
  // The "=" belongs to the prefix, so asking for TMP does not match the TMPDIR line. A variable
  // set to nothing gives an empty string, unlike "<unset>".
  const std::string prefix = std::string(key) + "=";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "<unset>";
}

// One line per entry, the key and then " name=value" for each parameter in its stored order, so a
// whole list can be compared with one string.
std::string describe(const std::vector<error::ErrorInfo>& v) {
  std::string out;
  for (const auto& e : v) {
    out += e.key;
    for (const auto& [k, val] : e.params) out += " " + k + "=" + val;
    out += "\n";
  }
  return out;
}

// A stand-in pandoc: it records each run (arguments, environment, working
// folder, standard input, its private folder's mode) in the control folder
// and behaves as the control files say.
constexpr std::string_view kStandIn = R"(#!/bin/sh
c=CONTROL
n=$(/bin/cat "$c/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$c/count"
for a in "$0" "$@"; do printf '%s\0' "$a"; done > "$c/args$n"
/usr/bin/env > "$c/env$n"
pwd > "$c/cwd$n"
/usr/bin/stat -c %a "$TMPDIR" > "$c/tmpmode$n"
echo "$TMPDIR" > "$c/tmp$n"
/bin/cat "/proc/net/dev" > "$c/net$n"
/bin/cat > "$c/in$n"
if [ "$2" != "json" ]; then
  if /bin/grep -q HANG "$c/in$n"; then /bin/sleep 30; fi
  if /bin/grep -q FAILFIRST "$c/in$n"; then printf 'one\n[WARNING] w\n  more\ntwo\n' >&2; exit 2; fi
  if /bin/grep -q NOJSON "$c/in$n"; then printf 'not json'; exit 0; fi
  if [ -f "$c/tree" ]; then /bin/cat "$c/tree"; else printf '{"pandoc-api-version":[1,22,2,1],"meta":{},"blocks":[]}'; fi
  exit 0
fi
if [ -f "$c/nosandbox" ]; then
  for a in "$@"; do [ "$a" = "--sandbox" ] && { echo 'Could not find data file data/docx/x.xml' >&2; exit 97; }; done
fi
[ -f "$c/stderr" ] && /bin/cat "$c/stderr" >&2
[ -f "$c/fail" ] && exit 3
printf converted > "$5"
exit 0
)";

// Records are numbered from 1 in the order of the runs: "args2" or "in2" belong to the second. The
// script takes a run for the second one when its second argument is "json", and writes its output
// to the fifth, so the order of the first arguments in second_run_args matters here.
class Convert : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(ctl());
    fs::create_directory(out());
    fs::create_directory(bin());
    std::string script(kStandIn);
    // The control folder is written into the script text, as the command lines under test have no
    // room for it. The script calls its tools by full path because the second run's PATH holds
    // only the folders of env.dirs.
    script.replace(script.find("CONTROL"), 7, ctl().string());
    write_file(pandoc(), script, true);
    env.pandoc = pandoc().string();
    // This folder starts empty, so PDF programs installed on the machine are not found.
    env.dirs = {bin().string()};
  }

  fs::path ctl() const { return dir / "ctl"; }
  fs::path out() const { return dir / "out"; }
  fs::path bin() const { return dir / "bin"; }
  fs::path pandoc() const { return dir / "pandoc"; }
  // The script creates the count file on its first run; no file means that it was never started.
  int runs() const { return fs::exists(ctl() / "count") ? std::stoi(read(ctl() / "count")) : 0; }
  // Arguments are recorded with a zero byte after each, so spaces and line breaks in them survive.
  // Element 0 is the program itself.
  std::vector<std::string> args(int n) const { return split_nul(read(ctl() / ("args" + std::to_string(n)))); }
  std::string run_file(std::string_view what, int n) const { return read(ctl() / (std::string(what) + std::to_string(n))); }

  // A written Markdown file in out().
  Written md(std::string_view name, std::string_view text) {
    // Writes the file and returns the entry that an export would have put into the report for it.
    write_file(out() / name, text);
    return Written{(out() / name).string(), text.size(), 1};
  }

  orvtest::TempDir dir;
  PandocEnv env;
};

TEST_F(Convert, TwoRunsWithExactCommandLinesAndAPrivateFolderEach) {
  Report rep;
  rep.files = {md("Bericht.md", "$\\rm d x$ and \\rm outside\n")};
  PandocSpec spec;
  spec.format = "docx";
  spec.toc = true;
  spec.number_sections = true;
  // Only the path is passed on to the script, so the template file does not have to exist.
  const fs::path tpl = dir / "3_Vorlage.docx";
  convert(rep, spec, env, tpl);

  ASSERT_EQ(runs(), 2);
  // Spelled out instead of calling first_run_args, so that a change of the command line is noticed
  // here.
  EXPECT_EQ(args(1), (std::vector<std::string>{pandoc().string(), "-f",
                                               "markdown+tex_math_dollars+tex_math_single_backslash-citations-"
                                               "blank_before_header-blank_before_blockquote",
                                               "-t", "json", "--sandbox"}));
  const std::string docx = (out() / "Bericht.docx").string();
  EXPECT_EQ(args(2), (std::vector<std::string>{pandoc().string(), "-f", "json", "--sandbox", "-o", docx, "-t", "docx",
                                               "-s", "--toc", "--number-sections",
                                               "--reference-doc=" + tpl.string(), "--metadata",
                                               "pagetitle=Bericht"}));
  // Formulas reach pandoc rewritten; the JSON goes to the second run.
  EXPECT_EQ(run_file("in", 1), "$\\mathrm{d x}$ and \\rm outside\n");
  // The script printed this tree in its first run. It holds nothing to clean, so it must arrive
  // unchanged, with its keys in the same order.
  EXPECT_EQ(run_file("in", 2), R"({"pandoc-api-version":[1,22,2,1],"meta":{},"blocks":[]})");
  for (int n : {1, 2}) {
    const std::string e = run_file("env", n);
    EXPECT_EQ(run_file("cwd", n), out().string() + "\n");
    EXPECT_EQ(run_file("tmpmode", n), "700\n");
    // Cuts off the newline that echo added to the recorded path.
    const std::string tmp = run_file("tmp", n).substr(0, run_file("tmp", n).size() - 1);
    EXPECT_EQ(env_of(e, "TMPDIR"), tmp);
    // Both folders must be gone once convert has returned; that they existed during the run is
    // shown by the recorded mode.
    EXPECT_FALSE(fs::exists(tmp)) << "private folder left behind";
    EXPECT_EQ(env_of(e, "openin_any"), "p");
    EXPECT_EQ(env_of(e, "openout_any"), "p");
    EXPECT_EQ(env_of(e, "shell_escape"), "f");
  }
  // Each run has a folder of its own, so nothing left by the first can reach the second.
  EXPECT_NE(run_file("tmp", 1), run_file("tmp", 2));
  // The first run keeps the inherited PATH, while the second gets exactly the folders of env.dirs.
  EXPECT_NE(env_of(run_file("env", 1), "PATH"), bin().string());
  EXPECT_EQ(env_of(run_file("env", 2), "PATH"), bin().string());

  EXPECT_EQ(rep.converted, std::vector<std::string>{docx});
  EXPECT_TRUE(rep.convert_errors.empty()) << describe(rep.convert_errors);
  EXPECT_TRUE(rep.convert_notes.empty()) << describe(rep.convert_notes);
  EXPECT_TRUE(fs::exists(out() / "Bericht.md"));
  EXPECT_GT(rep.convert_ms, 0.0);
}

TEST_F(Convert, RunsHaveNoNetworkWhereTheKernelAllows) {
  if (!network_isolation_available()) GTEST_SKIP() << "no network namespaces here";
  Report rep;
  rep.files = {md("a.md", "x")};
  convert(rep, PandocSpec{}, env, std::nullopt);
  ASSERT_EQ(runs(), 2);
  for (int n : {1, 2}) {
    std::istringstream in(run_file("net", n));
    std::string line;
    std::vector<std::string> ifaces;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      // The two heading lines of /proc/net/dev have no colon, whereas each interface line has one
      // after its name.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Interface names are padded with blanks on the left.
      name.erase(0, name.find_first_not_of(' '));
      ifaces.push_back(name);
    }
    // A new network namespace starts with the loopback interface alone; any other name would mean
    // that the run still saw the machine's network.
    EXPECT_EQ(ifaces, std::vector<std::string>{"lo"});
  }
  EXPECT_EQ(rep.converted.size(), 1u) << describe(rep.convert_errors);
}

TEST(SecondRunArgs, FormatsEnginesAndTemplates) {
  struct Case {
    std::string format;
    std::optional<std::string> engine;
    std::optional<std::string> tpl;
    std::vector<std::string> middle;  // between "-o out" and "--metadata"
  };
  // The cases show that an extension after "+" does not hide an HTML format, that "pdf" gets no
  // "-t", that an engine is passed on for other formats too, and that only wkhtmltopdf gets the
  // extra engine options.
  const std::vector<Case> cases = {
      {"html5+smart", std::nullopt, "t.html", {"--mathml", "-t", "html5+smart", "-s", "--template=t.html"}},
      {"revealjs", std::nullopt, std::nullopt, {"--mathml", "-t", "revealjs", "-s"}},
      {"pdf", "/usr/bin/pdflatex", "t.tex", {"-s", "--pdf-engine=/usr/bin/pdflatex", "--template=t.tex"}},
      {"docx", "typst", "r.docx", {"-t", "docx", "-s", "--pdf-engine=typst", "--reference-doc=r.docx"}},
      {"odt", std::nullopt, "r.odt", {"-t", "odt", "-s", "--reference-doc=r.odt"}},
      {"pptx", std::nullopt, "r.pptx", {"-t", "pptx", "-s", "--reference-doc=r.pptx"}},
      {"docx+styles", std::nullopt, "r.docx", {"-t", "docx+styles", "-s", "--template=r.docx"}},
      {"pdf",
       "/opt/bin/wkhtmltopdf",
       std::nullopt,
       {"-s", "--pdf-engine=/opt/bin/wkhtmltopdf", "--pdf-engine-opt=--disable-local-file-access",
        "--pdf-engine-opt=--allow", "--pdf-engine-opt=/tmp/priv"}},
  };
  for (const Case& c : cases) {
    PandocSpec spec;
    spec.format = c.format;
    std::optional<fs::path> tpl;
    if (c.tpl) tpl = *c.tpl;
    auto a = second_run_args(spec, "out", c.engine, tpl, "S", "/tmp/priv");
    std::vector<std::string> want = {"-f", "json", "--sandbox", "-o", "out"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.insert(want.end(), {"--metadata", "pagetitle=S"});
    EXPECT_EQ(a, want) << c.format;
  }
  // Without the standalone switch "-s" is missing, the default format is docx, and an empty stem
  // still gives a "pagetitle=" argument.
  PandocSpec bare;
  bare.standalone = false;
  EXPECT_EQ(second_run_args(bare, "o", std::nullopt, std::nullopt, "", "/p"),
            (std::vector<std::string>{"-f", "json", "--sandbox", "-o", "o", "-t", "docx", "--metadata", "pagetitle="}));
}

TEST_F(Convert, PdfWithoutAnyEngineConvertsNothing) {
  Report rep;
  rep.files = {md("a.md", "x")};
  PandocSpec spec;
  spec.format = "pdf";
  // Deletion is asked for, yet the Markdown must stay, as nothing was converted.
  spec.keep_md = false;
  convert(rep, spec, env, std::nullopt);
  // The missing engine is noticed before any process is started.
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(describe(rep.convert_errors), "NOT_AVAILABLE.pdf_engine_missing\n");
  EXPECT_TRUE(rep.converted.empty());
  EXPECT_TRUE(fs::exists(out() / "a.md"));
}

TEST_F(Convert, PdfTakesTheFirstEngineFound) {
  // Both programs are found. The choice of xelatex, which comes later in the alphabet and was
  // created last, shows that the order of preference is the search's own.
  write_file(bin() / "tectonic", "#!/bin/sh\n", true);
  write_file(bin() / "xelatex", "#!/bin/sh\n", true);
  Report rep;
  rep.files = {md("a.md", "x")};
  PandocSpec spec;
  spec.format = "pdf";
  convert(rep, spec, env, std::nullopt);
  ASSERT_EQ(runs(), 2);
  const auto a = args(2);
  EXPECT_NE(std::find(a.begin(), a.end(), "--pdf-engine=" + (bin() / "xelatex").string()), a.end());
  EXPECT_EQ(std::find(a.begin(), a.end(), "-t"), a.end());
  EXPECT_EQ(rep.converted, std::vector<std::string>{(out() / "a.pdf").string()});
}

TEST_F(Convert, MarkdownOutputGetsItsOwnNameAndTheSourceGoesWhenAsked) {
  Report rep;
  // One name has an extension and one has none; both must get the format and ".md" after the stem.
  rep.files = {md("Export_R1.md", "x"), md("noext", "y")};
  PandocSpec spec;
  spec.format = "gfm";
  spec.keep_md = false;
  convert(rep, spec, env, std::nullopt);
  EXPECT_EQ(rep.converted,
            (std::vector<std::string>{(out() / "Export_R1.gfm.md").string(), (out() / "noext.gfm.md").string()}));
  EXPECT_EQ(read(out() / "Export_R1.gfm.md"), "converted");
  // With no errors in the report and keep_md off, both sources are removed, and the outputs
  // survive because their names differ.
  EXPECT_FALSE(fs::exists(out() / "Export_R1.md"));
  EXPECT_FALSE(fs::exists(out() / "noext"));
}

TEST_F(Convert, WarningsAreCountedAndLogged) {
  // The indented line belongs to the first warning, so three lines count as two warnings.
  const std::string err = "[WARNING] Could not convert TeX math \\foo\n  rendering as TeX\n[WARNING] x y z\n";
  write_file(ctl() / "stderr", err);
  Report rep;
  rep.files = {md("a.md", "x")};
  PandocSpec spec;
  spec.format = "html5";
  convert(rep, spec, env, std::nullopt);
  const fs::path log = out() / "a.pandoc-log.txt";
  EXPECT_EQ(rep.converted, std::vector<std::string>{(out() / "a.html").string()});
  EXPECT_EQ(describe(rep.convert_notes), "NOTE.pandoc_warnings_log file=a.md count=2 log=" + log.string() + "\n");
  // The log keeps the messages in full, including the follow-up line that the count leaves out.
  EXPECT_EQ(read(log), err);
}

TEST_F(Convert, FailedSecondRunsReportStatusOrMessages) {
  // The script now ends with status 3 and prints nothing, so only the status can be reported.
  write_file(ctl() / "fail", "");
  write_file(out() / "a.pandoc-log.txt", "old");
  Report rep;
  rep.files = {md("a.md", "x")};
  PandocSpec spec;
  spec.keep_md = false;
  convert(rep, spec, env, std::nullopt);
  EXPECT_EQ(describe(rep.convert_errors), "INVALID.pandoc_exit file=a.md status=exit status: 3\n");
  // The log of an earlier conversion must go, as this run had no messages.
  EXPECT_FALSE(fs::exists(out() / "a.pandoc-log.txt"));
  EXPECT_TRUE(fs::exists(out() / "a.md"));

  std::string err;
  for (int i = 1; i <= 10; ++i) err += "line " + std::to_string(i) + "\n";
  write_file(ctl() / "stderr", "[WARNING] w\n " + err);
  Report rep2;
  rep2.files = {md("a.md", "x")};
  convert(rep2, PandocSpec{}, env, std::nullopt);
  const std::string log = (out() / "a.pandoc-log.txt").string();
  EXPECT_EQ(describe(rep2.convert_errors),
            "INVALID.pandoc_failed_log file=a.md detail=line 3 / line 4 / line 5 / line 6 / line 7 / line 8 / line 9 "
            "/ line 10 log=" + log + "\n");
}

TEST_F(Convert, OneFailingFileDoesNotStopTheOthers) {
  // Long enough for the stand-in's own few programs on a busy machine.
  env.limit = 3000ms;
  Report rep;
  // Each of the first three fails in its own way: no answer in time, a failed exit with messages,
  // and a good exit with output that is not JSON. The last one must still be converted.
  rep.files = {md("hang.md", "HANG"), md("bad.md", "FAILFIRST"), md("nojson.md", "NOJSON"), md("good.md", "x")};
  write_file(out() / "gone.md", "x");
  // Listed in the report but never written, so it already fails at reading.
  rep.files.push_back(Written{(out() / "missing.md").string(), 0, 0});
  PandocSpec spec;
  spec.keep_md = false;
  const auto start = std::chrono::steady_clock::now();
  convert(rep, spec, env, std::nullopt);
  // The hanging script sleeps for 30 seconds, so finishing sooner proves that the time limit ended
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  ASSERT_EQ(rep.convert_errors.size(), 4u) << describe(rep.convert_errors);
  EXPECT_EQ(rep.convert_errors[0].key, "INTERNAL.pandoc_timeout");
  EXPECT_EQ(rep.convert_errors[0].params, (error::Params{{"file", "hang.md"}, {"secs", "3"}}));
  EXPECT_EQ(describe({rep.convert_errors[1]}), "INVALID.pandoc_failed file=bad.md detail=one / two\n");
  EXPECT_EQ(rep.convert_errors[2].key, "INVALID.pandoc_failed");
  EXPECT_EQ(rep.convert_errors[2].params[0].second, "nojson.md");
  EXPECT_EQ(rep.convert_errors[3].key, "INVALID.pandoc_failed");
  EXPECT_EQ(rep.convert_errors[3].params[0].second, "missing.md");
  EXPECT_EQ(rep.converted, std::vector<std::string>{(out() / "good.docx").string()});
  // Even good.md stays, although it was converted and keep_md is off, because other files failed.
  for (const char* f : {"hang.md", "bad.md", "nojson.md", "good.md"}) EXPECT_TRUE(fs::exists(out() / f)) << f;
}

TEST_F(Convert, CleaningIsNotedAndReachesTheSecondRun) {
  // The tree holds one item of each kind to be counted: a metadata field that is removed, a raw
  // block, and a picture with a web address that becomes a link.
  write_file(ctl() / "tree", R"({"pandoc-api-version":[1,22,2,1],"meta":{"header-includes":{"t":"MetaBlocks","c":[]}},)"
                             R"("blocks":[{"t":"RawBlock","c":["html","<script>x</script>"]},)"
                             R"({"t":"Para","c":[{"t":"Image","c":[["",[],[]],[],["https://e.org/i.png",""]]}]}]})");
  Report rep;
  rep.files = {md("a.md", "x")};
  // The second run fails, which shows that the note about cleaning does not depend on its success.
  write_file(ctl() / "fail", "");
  convert(rep, PandocSpec{}, env, std::nullopt);
  EXPECT_EQ(describe(rep.convert_notes), "NOTE.pandoc_cleaned file=a.md linked=1 dropped=0 raw=1 removed=1\n");
  EXPECT_EQ(rep.convert_errors.size(), 1u);
  const std::string second = run_file("in", 2);
  // The raw block must arrive as a code block with the same text, so readers see the script and it
  // is not run.
  EXPECT_NE(second.find(R"({"t":"CodeBlock","c":[["",[],[]],"<script>x</script>"]})"), std::string::npos) << second;
  EXPECT_EQ(second.find("header-includes"), std::string::npos);
}

TEST_F(Convert, LinksAtOutputAndLogPathsAreNotWrittenThrough) {
  write_file(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", out() / "a.docx");
  fs::create_symlink(dir / "victim", out() / "a.pandoc-log.txt");
  // Messages are needed here, as without them no log would be written and that link would merely
  // be removed.
  write_file(ctl() / "stderr", "[WARNING] w\n");
  Report rep;
  rep.files = {md("a.md", "x")};
  convert(rep, PandocSpec{}, env, std::nullopt);
  // The script's plain redirection would follow a link, so the kept text shows that the link was
  // gone before the run.
  EXPECT_EQ(read(dir / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(out() / "a.docx"));
  EXPECT_FALSE(fs::is_symlink(out() / "a.pandoc-log.txt"));
  EXPECT_EQ(read(out() / "a.pandoc-log.txt"), "[WARNING] w\n");
}

// A pandoc whose sandbox cannot read its own data files: formats that embed
// their media are written without it, others fail.
TEST_F(Convert, SandboxWithoutDataFilesIsLeftOnlyForSelfContainedFormats) {
  write_file(ctl() / "nosandbox", "");
  Report rep;
  rep.files = {md("a.md", "x"), md("b.md", "y")};
  convert(rep, PandocSpec{}, env, std::nullopt);
  EXPECT_EQ(rep.converted.size(), 2u) << describe(rep.convert_errors);
  ASSERT_EQ(runs(), 5);  // a: first, sandboxed second, second; b: first, second
  auto has_sandbox = [&](int n) {
    const auto a = args(n);
    return std::find(a.begin(), a.end(), "--sandbox") != a.end();
  };
  EXPECT_TRUE(has_sandbox(1));
  EXPECT_TRUE(has_sandbox(2));
  EXPECT_FALSE(has_sandbox(3));
  // The first run of b.md keeps the sandbox; only the second run goes without it.
  EXPECT_TRUE(has_sandbox(4));
  EXPECT_FALSE(has_sandbox(5));

  Report html;
  html.files = {md("c.md", "z")};
  PandocSpec spec;
  spec.format = "html5";
  convert(html, spec, env, std::nullopt);
  EXPECT_TRUE(html.converted.empty());
  EXPECT_EQ(describe(html.convert_errors), "INVALID.pandoc_failed_log file=c.md detail=Could not find data file "
                                           "data/docx/x.xml log=" + (out() / "c.pandoc-log.txt").string() + "\n");
  // Five runs from before plus two: for html5 the failed second run is not repeated.
  EXPECT_EQ(runs(), 7);
}

TEST(SplitLog, WarningsAndTheirFollowUpsAreCounted) {
  struct Case {
    std::string_view text;
    uint64_t warnings;
    std::vector<std::string> lines;
  };
  // A bare "[WARNING]" counts while the lower-case form does not, carriage returns are cut off,
  // and a blank or unindented line ends a warning, so indented lines after it are kept.
  const std::vector<Case> cases = {
      {"[WARNING] a\n  indented\nother\n", 1, {"other"}},
      {"", 0, {}},
      {"  x  \r\n\n\t\ny", 0, {"x", "y"}},
      {"[WARNING]\n[warning] x\n x\n", 1, {"[warning] x", "x"}},
      {"[WARNING] a\r\n\tb\n[WARNING] c\n d\n\ne\n f\n", 2, {"e", "f"}},
      {"[WARNING] a\nnot indented\n more\n", 1, {"not indented", "more"}},
  };
  for (const Case& c : cases) {
    const auto [w, lines] = split_log(c.text);
    EXPECT_EQ(w, c.warnings) << c.text;
    EXPECT_EQ(lines, c.lines) << c.text;
  }
}

TEST(PandocProbe, VersionAndFormats) {
  orvtest::TempDir dir;
  // Mixed case and a carriage return: the name must still be accepted and the line returned
  // without its ending.
  write_file(dir / "p", "#!/bin/sh\nprintf 'PanDoc 9.1\\r\\nmore\\n'\n", true);
  write_file(dir / "notp", "#!/bin/sh\necho hello\n", true);
  write_file(dir / "failp", "#!/bin/sh\necho pandoc 1\nexit 1\n", true);
  // exec replaces the shell with sleep, so ending that one process ends the probe.
  write_file(dir / "hang", "#!/bin/sh\nexec sleep 30\n", true);
  // Blanks, an empty line, a repeat and a listed "pdf" are mixed in. The exit status 4 does not
  // spoil the list.
  write_file(dir / "formats", "#!/bin/sh\nprintf ' html5 \\n\\ndocx\\npdf\\nasciidoc\\ndocx\\n'\nexit 4\n", true);
  write_file(dir / "silent", "#!/bin/sh\n", true);

  auto v = pandoc_version((dir / "p").string());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "PanDoc 9.1");
  // One prints something else, the other prints the right name but exits with 1; both count as not
  // being pandoc.
  for (const char* p : {"notp", "failp"}) {
    auto e = pandoc_version((dir / p).string());
    ASSERT_FALSE(e) << p;
    EXPECT_EQ(describe({e.error()}), "INVALID.not_pandoc program=" + (dir / p).string() + "\n");
  }
  auto missing = pandoc_version((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "INVALID.pandoc_start");
  auto hang = pandoc_version((dir / "hang").string(), 200ms);
  ASSERT_FALSE(hang);
  EXPECT_EQ(hang.error().key, "INVALID.pandoc_start");

  auto f = pandoc_formats((dir / "formats").string());
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::vector<std::string>{"asciidoc", "docx", "html5", "pdf"}));
  auto s = pandoc_formats((dir / "silent").string());
  ASSERT_TRUE(s);
  // A program that prints nothing still yields "pdf", which is added by the probe itself.
  EXPECT_EQ(*s, std::vector<std::string>{"pdf"});
  EXPECT_FALSE(pandoc_formats((dir / "none").string()));
  EXPECT_FALSE(pandoc_formats((dir / "hang").string(), 200ms));
}

}  // namespace
}  // namespace orvalin::export_
