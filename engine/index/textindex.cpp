// Text analysis of the TOKEN, TRIGRAM and FULLTEXT indexes.
//
// Characters are UTF-8 scalar values; a byte that starts no well-formed
// sequence counts as one character of its own (as utf8::char_count does) and
// is never a word character, so damaged text cuts tokens but cannot make the
// analysis read past the text or loop.
#include "engine/index/textindex.h"

#include <algorithm>
#include <bitset>
#include <span>
#include <unordered_set>
#include <utility>

#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvdb::textindex {

using val::Val;

namespace {

constexpr uint8_t kToken = 1;
constexpr uint8_t kTrigram = 2;
constexpr uint8_t kFulltext = 3;

constexpr bool ascii_word(unsigned char b) noexcept {
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
}

// The text a value shows the indexes: a Str without folding is borrowed,
// everything else is made once.
class Text {
 public:
  Text(const Val& v, bool casefold) {
    if (const std::string* s = v.if_str(); s && !casefold) {
      view_ = *s;
      return;
    }
    own_ = normalize_text(v, casefold);
    view_ = own_;
  }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

// The folded form of a non-ASCII character, or nullptr when folding keeps it.
// Most blocks (CJK, kana, Hangul among them) fold nothing: a bit per
// 256-code-point page spares them the table search.
const char* fold_of(uint32_t cp) noexcept {
  static const std::span<const unicode::MapEntry> table = unicode::casefold_table();
  static const std::bitset<0x1100> pages = [] {
    std::bitset<0x1100> b;
    for (const unicode::MapEntry& e : table) b.set(e.cp >> 8);
    return b;
  }();
  if (!pages.test(cp >> 8)) return nullptr;
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const unicode::MapEntry& e, uint32_t c) { return e.cp < c; });
  return it != table.end() && it->cp == cp ? it->to : nullptr;
}

// One pass over the text, giving the tokens as (offset, length) spans.
// Without `Fold` a token is a stretch of `s` itself. With `Fold` word
// characters that stay as they are join `folded` in whole stretches, each
// other character is folded as it is met and its folded characters are
// tested, which gives the tokens of unicode::casefold(s) without making that
// text; the spans then lie in `folded`.
template <bool Fold>
void token_spans(std::string_view s, std::string& folded, std::vector<std::pair<size_t, size_t>>& spans) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  size_t from = 0;   // s[from, i): word bytes of the token not yet in `folded`
  size_t start = 0;  // with Fold: where the token being read starts in `folded`
  auto flush = [&] {
    if (Fold && i > from) folded.append(p + from, i - from);
  };
  auto end_token = [&] {
    if constexpr (Fold) {
      if (folded.size() > start) spans.emplace_back(start, folded.size() - start);
      start = folded.size();
    } else {
      if (i > from) spans.emplace_back(from, i - from);
    }
  };
  while (i < n) {
    auto b = static_cast<unsigned char>(p[i]);
    size_t len = 1;
    uint32_t cp = b;
    if (b < 0x80) {
      if (ascii_word(b)) {
        if (Fold && b >= 'A' && b <= 'Z') {
          flush();
          folded.push_back(static_cast<char>(b + 32));
          from = i + 1;
        }
        ++i;
        continue;
      }
    } else if ((len = utf8::decode(s, i, &cp)) == 0) {
      len = 1;  // a stray byte: not a word character
    } else {
      if constexpr (Fold) {
        if (const char* to = fold_of(cp)) {
          flush();
          std::string_view f(to);
          for (size_t k = 0; k < f.size();) {
            uint32_t fc = 0;
            size_t fl = utf8::decode(f, k, &fc);
            if (fl == 0) break;  // the table holds well-formed UTF-8
            if (unicode::is_word_char(fc)) folded.append(f.data() + k, fl);
            else end_token();
            k += fl;
          }
          i += len;
          from = i;
          continue;
        }
      }
      if (unicode::is_word_char(cp)) {
        i += len;
        continue;
      }
    }
    flush();
    end_token();
    i += len;
    from = i;
  }
  flush();
  end_token();
}

// The tokens of s as views into s, or into `folded` with casefold.
void token_views(std::string_view s, bool casefold, std::string& folded, std::vector<std::pair<size_t, size_t>>& spans,
                 std::vector<std::string_view>& out) {
  folded.clear();
  spans.clear();
  out.clear();
  if (casefold)
    token_spans<true>(s, folded, spans);
  else
    token_spans<false>(s, folded, spans);
  const std::string_view base = casefold ? std::string_view(folded) : s;
  out.reserve(spans.size());
  for (const auto& [at, len] : spans) out.push_back(base.substr(at, len));
}

std::vector<std::string> tokens_of(std::string_view s, bool casefold) {
  std::string folded;
  std::vector<std::pair<size_t, size_t>> spans;
  std::vector<std::string_view> views;
  token_views(s, casefold, folded, spans, views);
  return std::vector<std::string>(views.begin(), views.end());
}

std::vector<std::string> owned(const std::vector<std::string_view>& slices) {
  std::vector<std::string> out;
  out.reserve(slices.size());
  for (std::string_view w : slices) out.emplace_back(w);
  return out;
}

}  // namespace

bool is_word_char(uint32_t cp) noexcept { return unicode::is_word_char(cp); }

bool opt_bool(const Val& options) noexcept { return bool_of(options, false); }

size_t opt_ngram(const Val& options) noexcept {
  const Val* x = options.get("ngram");
  if (!x) return 3;
  int64_t n;
  if (const bool* b = x->if_bool()) n = *b ? 1 : 0;
  else if (const int64_t* i = x->if_int()) n = *i;
  else return 3;  // normalised options hold an Int; anything else reads as absent
  return n < 1 ? 1 : static_cast<size_t>(n);
}

std::string normalize_text(const Val& v, bool casefold) {
  if (v.is_none()) return {};
  if (const std::string* s = v.if_str()) return casefold ? unicode::casefold(*s) : *s;
  std::string repr = v.py_repr();
  return casefold ? unicode::casefold(repr) : repr;
}

std::vector<std::string> simple_tokens(const Val& v, bool casefold) {
  if (const std::string* s = v.if_str()) return tokens_of(*s, casefold);
  if (v.is_none()) return {};
  return tokens_of(v.py_repr(), casefold);
}

void simple_token_views(const Val& v, bool casefold, TokenViews& out) {
  if (const std::string* s = v.if_str()) return token_views(*s, casefold, out.folded, out.spans, out.tokens);
  out.made = v.is_none() ? std::string() : v.py_repr();
  token_views(out.made, casefold, out.folded, out.spans, out.tokens);
}

std::vector<std::string> unique_ordered(std::vector<std::string> items) {
  if (items.size() < 2) return items;
  // Decide on views first and move afterwards, so no view sees a moved text.
  std::vector<bool> keep(items.size());
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) keep[i] = seen.insert(items[i]).second;
  }
  size_t w = 0;
  for (size_t r = 0; r < items.size(); ++r) {
    if (!keep[r]) continue;
    if (w != r) items[w] = std::move(items[r]);
    ++w;
  }
  items.resize(w);
  return items;
}

std::vector<std::string_view> ngram_slices(std::string_view text, size_t n) {
  std::vector<std::string_view> out;
  if (n == 0 || text.size() < n) return out;  // fewer bytes than n: fewer characters too
  std::vector<size_t> starts;  // byte offset of every character, then the length
  starts.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8::decode(text, i, &cp);
    i += len == 0 ? 1 : len;
  }
  const size_t chars = starts.size();
  starts.push_back(text.size());
  if (chars < n) return out;
  out.reserve(chars - n + 1);
  for (size_t i = 0; i + n <= chars; ++i) out.push_back(text.substr(starts[i], starts[i + n] - starts[i]));
  return out;
}

std::vector<std::string> ngrams(const Val& v, size_t n, bool casefold) {
  Text t(v, casefold);
  return owned(ngram_slices(t.view(), n));
}

Result<std::vector<std::string>> fulltext_tokens(std::string_view query, const Val& options) {
  ORV_ASSIGN(Val norm, normalize_options(kFulltext, options));
  return tokens_of(query, opt_bool(norm));
}

Result<std::vector<std::string>> query_fulltext_sequence(std::string_view query, const Val& options) {
  return fulltext_tokens(query, options);
}

Result<std::vector<std::string>> query_token_keys(std::string_view query, const Val& options) {
  ORV_ASSIGN(Val norm, normalize_options(kToken, options));
  return unique_ordered(tokens_of(query, opt_bool(norm)));
}

Result<std::vector<std::string>> query_trigram_keys(std::string_view query, const Val& options) {
  ORV_ASSIGN(Val norm, normalize_options(kTrigram, options));
  const size_t n = opt_ngram(norm);
  if (!opt_bool(norm)) return unique_ordered(owned(ngram_slices(query, n)));
  std::string folded = unicode::casefold(query);
  return unique_ordered(owned(ngram_slices(folded, n)));
}

}  // namespace orvdb::textindex
