// Text analysis of the TOKEN, TRIGRAM and FULLTEXT indexes.
//
// Characters are UTF-8 scalar values; a byte that starts no well-formed
// sequence counts as one character of its own (as utf8::char_count does) and
// is never a word character, so damaged text cuts tokens but cannot make the
// analysis read past the text or loop.
#include "engine/index/textindex.h"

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

std::vector<std::string> tokens_of(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;  // the token being read; moved out when it ends
  auto end_token = [&] {
    if (cur.empty()) return;
    out.push_back(std::move(cur));
    cur.clear();
  };
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (ascii_word(b)) cur.push_back(static_cast<char>(b));
      else end_token();
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t len = utf8::decode(s, i, &cp);
    if (len == 0) {
      end_token();
      ++i;
    } else {
      if (unicode::is_word_char(cp)) cur.append(s.data() + i, len);
      else end_token();
      i += len;
    }
  }
  end_token();
  return out;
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
  Text t(v, casefold);
  return tokens_of(t.view());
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
  if (!opt_bool(norm)) return tokens_of(query);
  return tokens_of(unicode::casefold(query));
}

Result<std::vector<std::string>> query_fulltext_sequence(std::string_view query, const Val& options) {
  return fulltext_tokens(query, options);
}

Result<std::vector<std::string>> query_token_keys(std::string_view query, const Val& options) {
  ORV_ASSIGN(Val norm, normalize_options(kToken, options));
  if (!opt_bool(norm)) return unique_ordered(tokens_of(query));
  return unique_ordered(tokens_of(unicode::casefold(query)));
}

Result<std::vector<std::string>> query_trigram_keys(std::string_view query, const Val& options) {
  ORV_ASSIGN(Val norm, normalize_options(kTrigram, options));
  const size_t n = opt_ngram(norm);
  if (!opt_bool(norm)) return unique_ordered(owned(ngram_slices(query, n)));
  std::string folded = unicode::casefold(query);
  return unique_ordered(owned(ngram_slices(folded, n)));
}

}  // namespace orvdb::textindex
