/*
 * Runs tex_compat over a table of inputs and compares both the text and the number of rewrites.
 * The rows cover the switches and their arguments, the kinds of formula delimiters, and the places
 * where nothing may change, such as code and unclosed formulas.
 */
#include "core/export/tex.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalin::export_ {
namespace {

TEST(TexCompat, Table) {
  struct Case {
    const char* name;
    std::string in, out;
    uint64_t count;
  };
  // Rows with count 0 expect their input back unchanged. Only the first of them lacks the
  // sequences needs_work looks for; the others go through the whole scan. Switches and stars add
  // up in the count: `\bf a\*b\*c` has one switch and two stars, which gives 3. A new row for a
  // rule should come with its opposite, as the fence rows do for three and four backticks.
  const Case cases[] = {
      {"nothing to do, formulas and all", "$x^2$ and $$\\frac{a}{b}$$ and \\(y\\)", "$x^2$ and $$\\frac{a}{b}$$ and \\(y\\)", 0},
      {"braced switch", "$ {\\bf v} + w $", "$ {\\mathbf{v}} + w $", 1},
      {"switch to the end", "$\\rm d x$", "$\\mathrm{d x}$", 1},
      {"argument with braces", "$\\cal{A}_n$", "$\\mathcal{{A}_n}$", 1},
      {"star", "$a \\* b$", "$a * b$", 1},
      {"two stars and a switch", "$\\bf a\\*b\\*c$", "$\\mathbf{a*b*c}$", 3},
      {"second switch inside the first", "$\\bf a \\it b$", "$\\mathbf{a \\mathit{b}}$", 2},
      {"switch at the very end", "$\\bf$", "$\\mathbf{}$", 1},
      {"trailing white space left out of the argument", "$\\tt  x  $", "$\\mathtt{x}$", 1},
      {"escaped brace inside the argument", "${\\sf a\\}b}$", "${\\mathsf{a\\}b}}$", 1},
      {"TeX line break and longer names stay", "$a \\\\rm b \\rmfamily \\itemsep$", "$a \\\\rm b \\rmfamily \\itemsep$", 0},
      {"display, brackets and parentheses", "$$\\rm a$$ \\[\\bf b\\] \\(\\it c\\)",
       "$$\\mathrm{a}$$ \\[\\mathbf{b}\\] \\(\\mathit{c}\\)", 3},
      {"display over lines, white space before the close dropped", "$$\n\\rm a\n$$", "$$\n\\mathrm{a}$$", 1},
      {"star outside any formula", "a \\* b and $x\\*y$", "a \\* b and $x*y$", 1},
      {"escaped dollar opens nothing", "price \\$5 \\rm and $6", "price \\$5 \\rm and $6", 0},
      {"closing dollar beyond a blank line", "$\\rm a\n\nb$", "$\\rm a\n\nb$", 0},
      {"closing dollar on the next line", "$\\rm a\nb$", "$\\mathrm{a\nb}$", 1},
      {"inline code", "`$\\rm a$` $\\rm b$", "`$\\rm a$` $\\mathrm{b}$", 1},
      {"double backtick code holding a single one", "``a ` $\\rm x$`` $\\rm y$", "``a ` $\\rm x$`` $\\mathrm{y}$", 1},
      {"unclosed backtick is plain text", "`a $\\rm b$", "`a $\\mathrm{b}$", 1},
      {"fenced block", "```\n$\\rm a$\n```\n$\\rm b$", "```\n$\\rm a$\n```\n$\\mathrm{b}$", 1},
      {"four backticks not closed by three", "````\n$\\rm a$\n```\n$\\rm b$\n````\n$\\rm c$",
       "````\n$\\rm a$\n```\n$\\rm b$\n````\n$\\mathrm{c}$", 1},
      {"tilde fence with info, indented close", "~~~ tex\n$\\bf a$\n   ~~~~  \n$\\bf b$",
       "~~~ tex\n$\\bf a$\n   ~~~~  \n$\\mathbf{b}$", 1},
      {"close needs the same character", "~~~\n$\\bf a$\n```\n$\\bf b$", "~~~\n$\\bf a$\n```\n$\\bf b$", 0},
      {"four spaces make no fence", "    ```\n$\\bf a$", "    ```\n$\\mathbf{a}$", 1},
      {"backtick in the info string makes no fence", "``` a`b\n$\\bf a$", "``` a`b\n$\\mathbf{a}$", 1},
      {"unclosed fence to the end", "```\n$\\bf a$\n", "```\n$\\bf a$\n", 0},
      {"dollar without partner is text", "a $ b \\rm c", "a $ b \\rm c", 0},
  };
  for (const auto& c : cases) {
    // The name of the row is added to a failure message, and as the checks are EXPECTs, the
    // remaining rows still run.
    SCOPED_TRACE(c.name);
    const auto [text, n] = tex_compat(c.in);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(n, c.count);
  }
}

}  // namespace
}  // namespace orvalin::export_
