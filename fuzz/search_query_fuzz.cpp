// The search query parser, single-text matching, snippets and the search
// state text over arbitrary bytes. The input is a query, optionally followed
// by a NUL byte and a text. A parse either fails with a BAD_QUERY key or
// gives a tree whose printed form parses to the same tree; matching never
// fails and, for small inputs, agrees with the literal rules applied by
// plain scans; a snippet is a window of at most 220 characters of the text
// with whitespace runs collapsed, its marked and unmarked pieces
// alternating; the query bytes read as a search state give a next number of
// at least 1, current only after "2:". Nesting is bounded, so deep inputs
// end early instead of exhausting the stack.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/docs.h"
#include "core/search/query.h"
#include "core/search/query_testutil.h"
#include "core/search/reply.h"
#include "core/search/text.h"
#include "engine/value/unicode.h"

namespace {

using namespace orvalin::store::search;

void check(bool ok) {
  if (!ok) std::abort();
}

bool bad_query(const orvalin::error::Error& e) {
  const auto* m = e.get_if<orvalin::error::Error::Msg>();
  return m != nullptr && m->kind == "BAD_QUERY";
}

constexpr size_t kMaxQuery = 16u << 20;
constexpr size_t kMaxText = 64u << 10;
constexpr size_t kNaiveLimit = 2048;  // the reference is quadratic

// The window's pieces: ellipses only at the ends, marked and unmarked
// pieces alternating, no piece empty, whitespace collapsed to single blanks,
// at most 220 characters.
void check_snippet(const Snippet& s) {
  const std::string lead = "\u2026 ", tail = " \u2026";
  size_t from = 0, to = s.size();
  if (to > 0 && s[0].text == lead && !s[0].marked) ++from;
  if (to > from && s[to - 1].text == tail && !s[to - 1].marked) --to;
  size_t chars = 0;
  bool blank = false;
  for (size_t i = from; i < to; ++i) {
    check(!s[i].text.empty());
    if (i > from) check(s[i].marked != s[i - 1].marked);
    for (char32_t c : chars_of(s[i].text)) {
      ++chars;
      const bool ws = orvdb::unicode::is_white_space(static_cast<uint32_t>(c));
      check(!ws || (c == U' ' && !blank));
      blank = ws;
    }
  }
  check(chars <= kSnippetChars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view query = in;
  std::string_view text = "Hello, Wörld_2 東京都 STRASSE école a-b";
  if (size_t nul = in.find('\0'); nul != std::string_view::npos) {
    query = in.substr(0, nul);
    text = in.substr(nul + 1);
  }
  if (query.size() > kMaxQuery || text.size() > kMaxText) return 0;

  // Segmentation leaves texts without CJK alone.
  const std::u32string chars = chars_of(text);
  bool cjk = false;
  for (char32_t c : chars) cjk = cjk || is_cjk(c);
  if (!cjk) check(segment(text, true) == text);
  check(sequence(text).has_value());

  std::vector<std::string> pieces;
  size_t last_start = 0;
  for (WordPiece& p : words(chars)) {
    check(p.start < p.end && p.end <= chars.size() && p.start >= last_start && !p.text.empty());
    last_start = p.start;
    pieces.push_back(std::move(p.text));
  }
  const std::u32string lchars = lower_chars(text);
  check(lchars.size() == chars.size());

  // The query bytes as a search state text.
  const orvalin::store::SearchState st = parse_state(query);
  check(st.next_doc >= 1);
  check(st.on == query.starts_with("2:"));
  if (!st.on) check(st.next_doc == 1);

  orvalin::Result<Query> q = parse(query);
  if (!q) {
    check(bad_query(q.error()));
    return 0;
  }
  orvalin::Result<bool> hit = q->matches_text(text);
  check(hit.has_value());
  if (!q->node) {
    check(!*hit && q->marks().empty() && q->terms().empty());
    return 0;
  }
  check(q->terms().size() >= q->marks().size());
  check_snippet(snippet(text, *q));
  if (query.size() <= kNaiveLimit && text.size() <= kNaiveLimit) {
    orvalin::Result<bool> direct = eval_text(*q->node, pieces, lchars);
    check(direct.has_value() && *direct == testutil::naive_eval(*q->node, pieces, lchars));
  }

  // The printer may add parentheses, so a tree near the nesting bound can
  // come back refused; anything else must be the same tree.
  const std::string printed = testutil::to_query(*q->node);
  orvalin::Result<Query> again = parse(printed);
  if (!again) {
    const auto* m = again.error().get_if<orvalin::error::Error::Msg>();
    check(m != nullptr && m->key == "BAD_QUERY");
    return 0;
  }
  check(again->node == q->node);
  return 0;
}
