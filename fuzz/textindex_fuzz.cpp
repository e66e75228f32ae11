// The text analysis of the indexes over arbitrary bytes (UTF-8 or not): the
// first byte picks the n-gram length and case folding, the rest is the text.
// Tokens are non-empty runs of word characters; folding while tokenizing
// gives the tokens of the folded text; n-gram windows tile the text's
// characters; the query keys are the de-duplicated build keys.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/index/textindex.h"
#include "engine/value/utf8.h"

namespace {

using namespace orvdb;
using val::Val;

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> dedupe(const std::vector<std::string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v)
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = 1 + data[0] % 16;
  const bool fold = (data[0] & 0x10) != 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const Val v(text);

  std::vector<std::string> tokens = textindex::simple_tokens(v, fold);
  std::string folded = textindex::normalize_text(v, fold);
  check(textindex::simple_tokens(Val(folded), false) == tokens);
  size_t token_bytes = 0;
  for (const std::string& t : tokens) {
    check(!t.empty() && utf8::valid(t));
    for (size_t i = 0; i < t.size();) {
      uint32_t cp = 0;
      size_t len = utf8::decode(t, i, &cp);
      check(len > 0 && textindex::is_word_char(cp));
      i += len;
    }
    token_bytes += t.size();
  }
  check(token_bytes <= folded.size());

  std::vector<std::string_view> windows = textindex::ngram_slices(text, n);
  const size_t chars = utf8::char_count(text);
  check(windows.size() == (chars >= n ? chars - n + 1 : 0));
  for (size_t i = 0; i < windows.size(); ++i) {
    check(utf8::char_count(windows[i]) == n);
    check(windows[i].data() >= text.data() && windows[i].data() + windows[i].size() <= text.data() + text.size());
    if (i > 0) check(windows[i].data() > windows[i - 1].data());
  }
  if (!windows.empty()) {
    check(windows.front().data() == text.data());
    check(windows.back().data() + windows.back().size() == text.data() + text.size());
  }

  Val cf(val::Dict{{"casefold", Val(fold)}});
  auto ft = textindex::fulltext_tokens(text, cf);
  check(ft && *ft == tokens);
  auto tk = textindex::query_token_keys(text, cf);
  check(tk && *tk == dedupe(tokens));
  if (n >= 2) {
    Val tri(val::Dict{{"ngram", Val(static_cast<int64_t>(n))}, {"casefold", Val(fold)}});
    auto keys = textindex::query_trigram_keys(text, tri);
    check(keys && *keys == dedupe(textindex::ngrams(v, n, fold)));
  }
  return 0;
}
