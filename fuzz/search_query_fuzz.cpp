// The search query parser and single-text matching over arbitrary bytes.
// The input is a query, optionally followed by a NUL byte and a text. A
// parse either fails with a BAD_QUERY key or gives a tree whose printed form
// parses to the same tree; matching never fails and, for small inputs,
// agrees with the literal rules applied by plain scans. Nesting is bounded,
// so deep inputs end early instead of exhausting the stack.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/search/query.h"
#include "core/search/query_testutil.h"
#include "core/search/text.h"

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
