// The heading boundaries of the analysis against cmark's top-level headings,
// on generated documents and on the ATX-heading and fenced-code examples of
// the CommonMark spec.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/store/ladestation.h"

#ifdef ORV_HAVE_CMARK
#include <cmark.h>
#endif

namespace orvalin::ladestation {
namespace {

#ifdef ORV_HAVE_CMARK

// Start lines of cmark's top-level headings of the chosen levels.
std::vector<uint64_t> cmark_lines(const std::string& text, const Rules& rules) {
  // Only direct children of the document node are walked, so a heading nested in a list or block
  // quote would not be counted. Level 1 to 6 indexes `levels` directly, because slot 0 of that
  // array is unused.
  std::vector<uint64_t> out;
  cmark_node* doc = cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT);
  for (cmark_node* n = cmark_node_first_child(doc); n != nullptr; n = cmark_node_next(n)) {
    if (cmark_node_get_type(n) != CMARK_NODE_HEADING) continue;
    const int level = cmark_node_get_heading_level(n);
    if (rules.levels[static_cast<size_t>(level)]) out.push_back(static_cast<uint64_t>(cmark_node_get_start_line(n)));
  }
  // Freeing the document node releases the whole tree, so no child pointer may be used after this;
  // `out` holds plain line numbers.
  cmark_node_free(doc);
  return out;
}

// The analysis' heading boundaries; the text starts with a paragraph, so
// every boundary's piece keeps its own line.
std::vector<uint64_t> our_lines(const std::string& text, const Rules& rules) {
  std::vector<uint64_t> out;
  for (const Piece& p : analyse(text, rules).pieces)
    if (p.kind == Piece::heading) out.push_back(p.line);
  return out;
}

// One line without its line break, near or at a valid ATX heading: 0 to 3 spaces, then 1 to 7
// hashes. Seven hashes, or a title glued to the run, make ordinary text, so both parsers must also
// agree on what is no heading.
std::string heading(std::mt19937& rng) {
  std::string s(rng() % 4, ' ');
  s += std::string(1 + rng() % 7, '#');
  switch (rng() % 5) {
    case 0:
      break;  // nothing after the run
    case 1:
      s += "\ttitle";
      break;
    case 2:
      s += " title ##";
      break;
    case 3:
      s += "title";  // no space: no heading
      break;
    default:
      s += " title";
  }
  if (rng() % 4 == 0) s += "  ";
  return s;
}

// None of these lines may consist only of `=` or `-`. cmark would turn the paragraph above into a
// setext heading, which the analysis deliberately does not cut at, and the comparison would fail.
std::string paragraph_line(std::mt19937& rng) {
  static const char* words[] = {"alpha", "beta *gamma*", "delta `x`", "epsilon", "zeta # not", "eta ~~"};
  return words[rng() % 6];
}

// Builds a complete fenced block with an opening run of 3 to 5. No generated inner line can close
// it, so the block ends exactly at the last line and the caller's next block starts outside any
// fence.
std::string fence_block(std::mt19937& rng) {
  const char c = rng() % 2 ? '`' : '~';
  const size_t run = 3 + rng() % 3;
  std::string s(rng() % 4, ' ');
  s += std::string(run, c);
  // Only a tilde fence may carry backticks in its info text; after a backtick run they would keep
  // the line from opening a fence at all.
  if (rng() % 2) s += c == '~' ? " info `x`" : " info";
  s += "\n";
  const int lines = static_cast<int>(rng() % 4);
  for (int i = 0; i < lines; ++i) {
    switch (rng() % 4) {
      case 0:
        // Looks like a heading but lies inside the fence, so neither side may report it.
        s += heading(rng) + "\n";
        break;
      case 1:
        s += std::string(run, c == '`' ? '~' : '`') + "\n";  // the other character stays inside
        break;
      case 2:
        s += std::string(run + 1, c) + " x\n";  // with text: no closing fence
        break;
      default:
        s += paragraph_line(rng) + "\n";
    }
  }
  // A valid closing line: at most 3 spaces of indent, a run as long as the opening one or one
  // longer, and nothing but an optional space after it.
  s += std::string(rng() % 4, ' ') + std::string(run + rng() % 2, c) + std::string(rng() % 2, ' ') + "\n";
  return s;
}

TEST(LadestationCmark, GeneratedDocuments) {
  // The fixed seed lets a failing round be repeated in the same build; the round number and the
  // text are printed on failure.
  std::mt19937 rng(4343);
  size_t boundaries = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text = "intro\n";
    const int blocks = 1 + static_cast<int>(rng() % 12);
    for (int b = 0; b < blocks; ++b) {
      switch (rng() % 6) {
        case 0:
          text += heading(rng) + "\n";
          break;
        case 1:
          text += "\n";
          break;
        case 2:
          // With 4 to 6 leading spaces `# indented` is never a heading: it continues an open
          // paragraph or is indented code.
          text += std::string(4 + rng() % 3, ' ') + (rng() % 2 ? "# indented\n" : "code\n");
          break;
        case 3:
          text += fence_block(rng);
          break;
        default:
          text += paragraph_line(rng) + "\n";
      }
    }
    Rules rules;
    for (size_t l = 1; l <= 6; ++l) rules.levels[l] = rng() % 2 == 0;
    // Forces at least one chosen level. Without one the analysis stops at NO_RULES and the round
    // would only compare two empty lists.
    rules.levels[1 + rng() % 6] = true;
    const std::vector<uint64_t> ours = our_lines(text, rules);
    ASSERT_EQ(ours, cmark_lines(text, rules)) << "round " << round << ":\n" << text;
    boundaries += ours.size();
  }
  // Guards against a generator change that leaves both lists empty, where every round would agree
  // without testing anything.
  EXPECT_GT(boundaries, 500u);  // the documents do hold headings
}

TEST(LadestationCmark, SpecExamples) {
  struct Ex {
    const char* text;
    bool differs;  // intended divergence
  };
  // In the fence examples the heading text states the expectation: `# after` must be seen because
  // the fence is closed or never opened, while `# inside` must stay hidden because the fence is
  // still open.
  const std::vector<Ex> examples = {
      // ATX headings.
      {"# foo\n## foo\n### foo\n#### foo\n##### foo\n###### foo\n", false},
      {"####### foo\n", false},
      {"#5 bolt\n\n#hashtag\n", false},
      {"\\## foo\n", false},
      {"# foo *bar* \\*baz\\*\n", false},
      {"#                  foo                     \n", false},
      {" ### foo\n  ## foo\n   # foo\n", false},
      {"    # foo\n", false},
      {"foo\n    # bar\n", false},
      {"## foo ##\n  ###   bar    ###\n", false},
      {"# foo ##################################\n##### foo ##\n", false},
      {"### foo ###     \n", false},
      {"### foo ### b\n", false},
      {"# foo#\n", false},
      {"### foo \\###\n## foo #\\##\n# foo \\#\n", false},
      {"****\n## foo\n****\n", false},
      {"Foo bar\n# baz\nBar foo\n", false},
      {"## \n#\n### ###\n", false},
      // Fenced code blocks, each followed by a heading.
      {"```\n<\n >\n```\n# after\n", false},
      {"~~~\n<\n >\n~~~\n# after\n", false},
      {"``\nfoo\n``\n# after\n", false},
      {"```\naaa\n~~~\n```\n# after\n", false},
      {"~~~\naaa\n```\n~~~\n# after\n", false},
      {"````\naaa\n```\n``````\n# after\n", false},
      {"~~~~\naaa\n~~~\n~~~~\n# after\n", false},
      {"```\n# inside\n", false},
      {"`````\n\n```\naaa\n# inside\n", false},
      {"```\n\n  \n```\n# after\n", false},
      {"```\n```\n# after\n", false},
      {" ```\n aaa\naaa\n```\n# after\n", false},
      {"   ```\n   aaa\n    aaa\n  aaa\n   ```\n# after\n", false},
      {"    ```\n    aaa\n    ```\n# after\n", false},
      {"```\naaa\n  ```\n# after\n", false},
      {"```\naaa\n    ```\n# inside\n", false},
      {"``` ```\naaa\n# after\n", false},
      {"~~~~~~\naaa\n~~~ ~~\n# inside\n", false},
      {"foo\n```\nbar\n```\nbaz\n# after\n", false},
      {"```ruby\ndef foo(x)\n  return 3\nend\n```\n# after\n", false},
      {"````;\n````\n# after\n", false},
      {"``` aa ```\nfoo\n# after\n", false},
      {"~~~ aa ``` ~~~\nfoo\n~~~\n# after\n", false},
      {"```\n``` aaa\n```\n# after\n", false},
      // Setext headings start no piece (a warning names the first).
      {"foo\n---\n~~~\nbar\n~~~\n# baz\n", true},
      {"Foo *bar*\n=========\n", true},
  };
  Rules rules;
  for (size_t l = 1; l <= 6; ++l) rules.levels[l] = true;
  for (const Ex& e : examples) {
    // The intro keeps leading blank lines out of the first heading's piece, and the blank line
    // ends that paragraph, so an example such as `    # foo` is read as indented code and not as a
    // continuation.
    const std::string text = std::string("intro\n\n") + e.text;
    if (e.differs) {
      EXPECT_NE(our_lines(text, rules), cmark_lines(text, rules)) << e.text;
    } else {
      EXPECT_EQ(our_lines(text, rules), cmark_lines(text, rules)) << e.text;
    }
  }
}

#else

// Keeps the test name in a build without cmark, so the run shows a skip with its reason instead of
// silently leaving the comparison out.
TEST(LadestationCmark, GeneratedDocuments) { GTEST_SKIP() << "libcmark-dev is not installed"; }

#endif

}  // namespace
}  // namespace orvalin::ladestation
