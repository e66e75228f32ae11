/*
 * Rewrites old font switches and `\*` inside the formulas of a Markdown text and counts the
 * rewrites. tex_compat walks the text once from left to right: it copies fenced blocks and code
 * spans as they are, finds the formulas between them and hands the content of each to
 * rewrite_formula. That function first replaces the switches one at a time through rewrite_switch
 * and then the stars. Formulas and code spans have to close before the next blank line, or their
 * opening characters count as plain text.
 */
#include "core/export/tex.h"

#include <array>

namespace orvalin::export_ {
namespace {

struct Switch {
  std::string_view short_name, long_name;
};
constexpr std::array<Switch, 6> kSwitches = {{{"rm", "mathrm"},
                                              {"bf", "mathbf"},
                                              {"it", "mathit"},
                                              {"sf", "mathsf"},
                                              {"tt", "mathtt"},
                                              {"cal", "mathcal"}}};

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// A cheap test that may say yes too often, for example for `\rmfamily`; the full pass then copies
// the text and reports 0. It must cover every sequence that can be rewritten, or such texts would
// be returned untouched.
bool needs_work(std::string_view t) {
  for (std::string_view seq : {"\\*", "\\rm", "\\bf", "\\it", "\\sf", "\\tt", "\\cal"})
    if (t.find(seq) != std::string_view::npos) return true;
  return false;
}

// One font switch rewritten; false when none is left.
bool rewrite_switch(std::string& c) {
  for (size_t j = 0; j < c.size(); ++j) {
    // A backslash after another one belongs to a TeX line break: in `a \\rm b` neither of the two
    // starts a switch.
    if (c[j] != '\\' || (j > 0 && c[j - 1] == '\\')) continue;
    const std::string_view rest = std::string_view(c).substr(j + 1);
    for (const auto& s : kSwitches) {
      if (rest.substr(0, s.short_name.size()) != s.short_name) continue;
      const size_t after = j + 1 + s.short_name.size();
      // A letter right after the name means a longer command, such as `\itemsep` for "it".
      if (after < c.size() && ascii_letter(c[after])) continue;
      size_t a = after;
      while (a < c.size() && c[a] == ' ') ++a;
      // The argument runs to the brace that closes the group around the switch, or to the end of
      // the formula. An escaped character is stepped over as a pair, so in `{\sf a\}b}` the first
      // closing brace isn't counted and the argument is `a\}b`.
      size_t e = a;
      int depth = 0;
      while (e < c.size()) {
        if (c[e] == '\\') {
          e += 2;
          continue;
        }
        if (c[e] == '{') ++depth;
        if (c[e] == '}' && depth-- == 0) break;
        ++e;
      }
      if (e > c.size()) e = c.size();  // a backslash at the very end
      // White space before the end is dropped, since copying resumes at `e`: `\tt  x  ` becomes
      // `\mathtt{x}`.
      size_t arg_end = e;
      while (arg_end > a && white(c[arg_end - 1])) --arg_end;
      std::string out;
      // A rewrite adds at most six characters, "math" and two braces, so the text fits without
      // growing again.
      out.reserve(c.size() + 8);
      out.append(c, 0, j);
      out += '\\';
      out += s.long_name;
      out += '{';
      out.append(c, a, arg_end - a);
      out += '}';
      out.append(c, e, std::string::npos);
      c = std::move(out);
      return true;
    }
  }
  return false;
}

// Each call of rewrite_switch starts from the front and also finds switches inside an argument
// just braced: `\bf a \it b` becomes `\mathbf{a \it b}`, then `\mathbf{a \mathit{b}}`. The loop
// ends because no new command begins with an old short name.
uint64_t rewrite_formula(std::string& c) {
  uint64_t n = 0;
  while (rewrite_switch(c)) ++n;
  std::string out;
  size_t from = 0;
  for (size_t p = c.find("\\*"); p != std::string::npos; p = c.find("\\*", from)) {
    out.append(c, from, p - from);
    out += '*';
    from = p + 2;
    ++n;
  }
  if (from > 0) {
    out.append(c, from, std::string::npos);
    c = std::move(out);
  }
  return n;
}

struct FenceLine {
  bool is = false;
  char ch = 0;
  size_t run = 0;
  std::string_view rest;
};

// Accepts up to three spaces and then at least three equal backticks or tildes. A backtick later
// on a backtick line rules it out as a fence.
FenceLine fence_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= 4 || i >= line.size() || (line[i] != '`' && line[i] != '~')) return {};
  const char ch = line[i];
  size_t r = i;
  while (r < line.size() && line[r] == ch) ++r;
  if (r - i < 3) return {};
  const std::string_view rest = line.substr(r);
  if (ch == '`' && rest.find('`') != std::string_view::npos) return {};
  return {true, ch, r - i, rest};
}

// The first "\n\n" at or after `from`, or the end.
size_t paragraph_end(std::string_view t, size_t from) {
  const size_t p = t.find("\n\n", from);
  return p == std::string_view::npos ? t.size() : p;
}

}  // namespace

std::pair<std::string, uint64_t> tex_compat(std::string_view t) {
  if (!needs_work(t)) return {std::string(t), 0};
  std::string out;
  out.reserve(t.size() + 16);
  uint64_t count = 0;
  bool in_fence = false;
  char fence_ch = 0;
  size_t fence_run = 0;
  size_t i = 0;
  while (i < t.size()) {
    // Fences are looked for only where the scan stands at a line start. Line starts inside a
    // formula or code span are jumped over with it.
    if (i == 0 || t[i - 1] == '\n') {
      const size_t eol = t.find('\n', i);
      const size_t line_end = eol == std::string_view::npos ? t.size() : eol;
      const size_t next = eol == std::string_view::npos ? t.size() : eol + 1;
      const FenceLine f = fence_line(t.substr(i, line_end - i));
      // Set before the state changes, so that the closing fence line is copied untouched as well.
      bool whole_line = in_fence || f.is;
      if (in_fence) {
        bool only_white = true;
        for (char c : f.rest) only_white = only_white && white(c);
        // The closing fence needs the same character, at least the opening length and nothing but
        // white space after it: four backticks are not closed by three.
        if (f.is && f.ch == fence_ch && f.run >= fence_run && only_white) in_fence = false;
      } else if (f.is) {
        in_fence = true;
        fence_ch = f.ch;
        fence_run = f.run;
      }
      if (whole_line) {
        out.append(t.substr(i, next - i));
        i = next;
        continue;
      }
    }
    const char c = t[i];
    if (c == '`') {
      size_t r = i;
      while (r < t.size() && t[r] == '`') ++r;
      const size_t n = r - i;
      const size_t end = paragraph_end(t, r);
      const size_t close = t.substr(0, end).find(t.substr(i, n), r);
      // Without a matching run only the backticks are copied, and formulas after them are still
      // found.
      const size_t to = close == std::string_view::npos ? r : close + n;
      out.append(t.substr(i, to - i));
      i = to;
      continue;
    }
    std::string_view open, close;
    // Tested before the single dollar, which would otherwise take `$$` for an empty formula.
    if (t.substr(i, 2) == "$$") {
      open = "$$";
      close = "$$";
    } else if (c == '$' && (i == 0 || t[i - 1] != '\\')) {
      open = "$";
      close = "$";
    } else if (t.substr(i, 2) == "\\(") {
      open = "\\(";
      close = "\\)";
    } else if (t.substr(i, 2) == "\\[") {
      open = "\\[";
      close = "\\]";
    }
    if (open.empty()) {
      out += c;
      ++i;
      continue;
    }
    const size_t cs = i + open.size();
    const size_t end = paragraph_end(t, cs);
    const size_t ce = t.substr(0, end).find(close, cs);
    // Only one character is copied here, so the second dollar of an unclosed `$$` still gets its
    // own try as an opener.
    if (ce == std::string_view::npos) {
      out += c;
      ++i;
      continue;
    }
    std::string content(t.substr(cs, ce - cs));
    count += rewrite_formula(content);
    out.append(open);
    out.append(content);
    out.append(close);
    i = ce + close.size();
  }
  return {std::move(out), count};
}

}  // namespace orvalin::export_
