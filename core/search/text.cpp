#include "core/search/text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/index/textindex.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"
#include "engine/value/val.h"

namespace orvalin::store::search {
namespace {

using error::Error;

bool is_word(uint32_t cp) { return orvdb::unicode::is_word_char(cp); }

std::string utf8_of(std::u32string_view cs) {
  std::string out;
  out.reserve(cs.size());
  for (char32_t c : cs) orvdb::utf8::append(out, static_cast<uint32_t>(c));
  return out;
}

// Knuth-Morris-Pratt: calls hit(start) for every occurrence, left to right,
// until it returns true. Linear in both lengths, whatever the input.
template <class T, class Hit>
bool scan(std::basic_string_view<T> hay, std::basic_string_view<T> needle, Hit&& hit) {
  const size_t m = needle.size();
  if (m == 0 || m > hay.size()) return false;
  std::vector<size_t> fail(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && needle[i] != needle[k]) k = fail[k - 1];
    if (needle[i] == needle[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == m) {
      if (hit(i + 1 - m)) return true;
      k = fail[k - 1];
    }
  }
  return false;
}

// A suffix automaton over a symbol sequence: whether a sequence occurs in it
// contiguously, in time linear in the asked sequence. Building is linear in
// the indexed one, so matching many terms never rescans the text.
class SubstringIndex {
 public:
  template <class T>
  explicit SubstringIndex(std::basic_string_view<T> seq) {
    states_.push_back(State{0, -1, {}});
    next_.reserve(seq.size() * 2);
    int32_t last = 0;
    for (T sym : seq) last = extend(last, static_cast<uint32_t>(sym));
  }

  template <class T>
  bool contains(std::basic_string_view<T> q) const {
    int32_t s = 0;
    for (T sym : q) {
      auto it = next_.find(key(s, static_cast<uint32_t>(sym)));
      if (it == next_.end()) return false;
      s = it->second;
    }
    return true;
  }

 private:
  struct State {
    int32_t len;
    int32_t link;
    std::vector<uint32_t> syms;  // symbols with a transition, for cloning
  };

  static uint64_t key(int32_t state, uint32_t sym) { return (static_cast<uint64_t>(state) << 32) | sym; }

  std::optional<int32_t> get(int32_t s, uint32_t sym) const {
    auto it = next_.find(key(s, sym));
    if (it == next_.end()) return std::nullopt;
    return it->second;
  }
  void set(int32_t s, uint32_t sym, int32_t to) {
    auto [it, fresh] = next_.insert_or_assign(key(s, sym), to);
    if (fresh) states_[static_cast<size_t>(s)].syms.push_back(sym);
  }

  int32_t extend(int32_t last, uint32_t c) {
    const int32_t cur = static_cast<int32_t>(states_.size());
    states_.push_back(State{states_[static_cast<size_t>(last)].len + 1, 0, {}});
    int32_t p = last;
    while (p != -1 && !get(p, c)) {
      set(p, c, cur);
      p = states_[static_cast<size_t>(p)].link;
    }
    if (p == -1) return cur;
    const int32_t q = *get(p, c);
    if (states_[static_cast<size_t>(p)].len + 1 == states_[static_cast<size_t>(q)].len) {
      states_[static_cast<size_t>(cur)].link = q;
      return cur;
    }
    const int32_t clone = static_cast<int32_t>(states_.size());
    states_.push_back(State{states_[static_cast<size_t>(p)].len + 1, states_[static_cast<size_t>(q)].link, {}});
    const std::vector<uint32_t> syms = states_[static_cast<size_t>(q)].syms;
    for (uint32_t sym : syms) set(clone, sym, *get(q, sym));
    while (p != -1 && get(p, c) == q) {
      set(p, c, clone);
      p = states_[static_cast<size_t>(p)].link;
    }
    states_[static_cast<size_t>(q)].link = clone;
    states_[static_cast<size_t>(cur)].link = clone;
    return cur;
  }

  std::vector<State> states_;
  std::unordered_map<uint64_t, int32_t> next_;
};

// One text as eval_text sees it; the lookup structures are built on first
// use, once per text.
class TextMatcher {
 public:
  TextMatcher(std::span<const std::string> words, std::u32string_view lchars) : words_(words), lchars_(lchars) {}
  // lower_chars(text) is computed only if a term needs it.
  TextMatcher(std::span<const std::string> words, std::string_view text, TermCache& cache)
      : words_(words), text_(text), cache_(&cache) {}

  Result<bool> eval(const Node& n, int depth) {
    if (depth > kMaxDepth) return fail(Error::msg("BAD_QUERY"));
    switch (n.kind) {
      case Node::Kind::And:
        for (const Node& k : n.kids) {
          ORV_ASSIGN(bool hit, eval(k, depth + 1));
          if (!hit) return false;
        }
        return true;
      case Node::Kind::Or:
        for (const Node& k : n.kids) {
          ORV_ASSIGN(bool hit, eval(k, depth + 1));
          if (hit) return true;
        }
        return false;
      case Node::Kind::Not: {
        if (n.kids.empty()) return true;
        ORV_ASSIGN(bool hit, eval(n.kids.front(), depth + 1));
        return !hit;
      }
      case Node::Kind::Word:
      case Node::Kind::Phrase: {
        std::optional<Result<std::vector<std::string>>> own;
        if (cache_ == nullptr) own.emplace(sequence(n.text));
        const Result<std::vector<std::string>>& found = cache_ != nullptr ? cache_->tokens(n) : *own;
        if (!found) return fail(found.error());
        const std::vector<std::string>& toks = *found;
        if (toks.size() == 1) {
          std::u32string one = chars_of(toks[0]);
          if (one.size() == 1 && is_cjk(one[0])) return has_chars(one);
        }
        if (toks.empty()) return false;
        return has_run(toks);
      }
      case Node::Kind::Prefix:
        return has_prefix(orvdb::unicode::casefold(n.text));
      case Node::Kind::Part: {
        std::u32string q = lower_chars(n.text);
        return !q.empty() && q.size() <= lchars().size() && has_chars(q);
      }
    }
    return false;
  }

 private:
  std::u32string_view lchars() {
    if (text_) {
      own_lchars_ = lower_chars(*text_);
      lchars_ = own_lchars_;
      text_.reset();
    }
    return lchars_;
  }

  bool has_chars(std::u32string_view q) {
    if (!char_index_) char_index_.emplace(lchars());
    return char_index_->contains(q);
  }

  bool has_run(const std::vector<std::string>& toks) {
    // A single word needs no index over the text's words.
    if (toks.size() == 1 && !word_index_) return std::find(words_.begin(), words_.end(), toks[0]) != words_.end();
    if (!word_index_) {
      std::u32string ids;
      ids.reserve(words_.size());
      for (const std::string& w : words_) {
        auto [it, fresh] = ids_.try_emplace(w, static_cast<char32_t>(ids_.size()));
        ids.push_back(it->second);
      }
      word_index_.emplace(std::u32string_view(ids));
    }
    std::u32string q;
    q.reserve(toks.size());
    for (const std::string& t : toks) {
      auto it = ids_.find(t);
      if (it == ids_.end()) return false;
      q.push_back(it->second);
    }
    return word_index_->contains(std::u32string_view(q));
  }

  bool has_prefix(std::string_view f) {
    if (!sorted_) {
      sorted_.emplace(words_.begin(), words_.end());
      std::sort(sorted_->begin(), sorted_->end());
    }
    auto it = std::lower_bound(sorted_->begin(), sorted_->end(), f);
    return it != sorted_->end() && it->starts_with(f);
  }

  std::span<const std::string> words_;
  std::u32string_view lchars_;
  std::optional<std::string_view> text_;
  std::u32string own_lchars_;
  TermCache* cache_ = nullptr;
  std::optional<SubstringIndex> char_index_;
  std::optional<SubstringIndex> word_index_;
  std::unordered_map<std::string_view, char32_t> ids_;
  std::optional<std::vector<std::string_view>> sorted_;
};

// Folding can put a mark that is no word character into a piece (U+0130
// gives "i" U+0307, U+0390 a Greek letter with two marks). The tokenizer
// splits there, so the terms do too; cutting the piece the same way keeps a
// word matching itself.
void split_folded(std::string& piece, std::vector<std::string>& out) {
  size_t from = 0;
  for (size_t i = 0; i < piece.size();) {
    auto [cp, n] = char_at(piece, i);
    if (!is_word(cp)) {
      if (i > from) out.emplace_back(piece.substr(from, i - from));
      from = i + n;
    }
    i += n;
  }
  if (from == 0) out.push_back(std::move(piece));
  else if (from < piece.size()) out.emplace_back(piece.substr(from));
}

// A leaf's identity for marks and terms.
std::string leaf_key(const Node& n) {
  std::string k(kind_word(n.kind));
  k.push_back('\0');
  k += n.text;
  return k;
}

}  // namespace

std::pair<uint32_t, size_t> char_at(std::string_view s, size_t i) {
  uint32_t cp = 0;
  size_t n = orvdb::utf8::decode(s, i, &cp);
  if (n == 0) return {0xFFFD, 1};
  return {cp, n};
}

uint32_t char_before(std::string_view s, size_t i) {
  size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  auto [cp, n] = char_at(s, j);
  return j + n == i ? cp : 0xFFFD;
}

bool is_cjk(uint32_t cp) noexcept {
  static constexpr std::array<std::pair<uint32_t, uint32_t>, 11> kRanges = {{
      {0x3005, 0x3007},
      {0x3041, 0x309F},
      {0x30A0, 0x30FF},
      {0x31F0, 0x31FF},
      {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},
      {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF},
      {0xFF66, 0xFF9F},
      {0x20000, 0x2FA1F},
      {0x30000, 0x323AF},
  }};
  if (cp < 0x3005) return false;
  for (auto [lo, hi] : kRanges)
    if (cp >= lo && cp <= hi) return is_word(cp);
  return false;
}

std::string segment(std::string_view text, bool singles) {
  bool any = false;
  for (size_t i = 0; i < text.size() && !any;) {
    auto [cp, n] = char_at(text, i);
    any = is_cjk(cp);
    i += n;
  }
  if (!any) return std::string(text);

  std::string out;
  out.reserve(text.size() * 2);
  std::vector<uint32_t> noted;  // run characters in order of first appearance
  std::unordered_set<uint32_t> seen;
  std::vector<std::pair<std::string_view, uint32_t>> run;
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = char_at(text, i);
    if (!is_cjk(cp)) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    run.clear();
    while (i < text.size()) {
      auto [c, l] = char_at(text, i);
      if (!is_cjk(c)) break;
      run.emplace_back(text.substr(i, l), c);
      i += l;
    }
    out.push_back(' ');
    if (run.size() == 1) {
      // A lone character is indexed as itself, so it is not noted.
      out.append(run[0].first);
    } else {
      for (size_t k = 0; k + 1 < run.size(); ++k) {
        if (k > 0) out.push_back(' ');
        out.append(run[k].first);
        out.append(run[k + 1].first);
      }
      if (singles)
        for (const auto& [bytes, c] : run)
          if (seen.insert(c).second) noted.push_back(c);
    }
    out.push_back(' ');
  }
  for (uint32_t c : noted) {
    out += "\n\u3007\u3007\u3007 ";
    orvdb::utf8::append(out, c);
  }
  return out;
}

Result<std::vector<std::string>> sequence(std::string_view text) {
  // Kind 3 is FULLTEXT; its default options are those the search documents
  // are indexed with.
  static const orvdb::Result<orvdb::val::Val> kOptions = orvdb::textindex::normalize_options(3, orvdb::val::Val());
  if (!kOptions) return fail(Error(kOptions.error()));
  ORV_ASSIGN(std::vector<std::string> toks, orvdb::textindex::query_fulltext_sequence(segment(text, false), *kOptions));
  return toks;
}

std::u32string chars_of(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, n] = char_at(text, i);
    out.push_back(static_cast<char32_t>(cp));
    i += n;
  }
  return out;
}

std::vector<WordPiece> words(std::u32string_view chars) {
  std::vector<WordPiece> out;
  const size_t n = chars.size();
  auto piece = [&](size_t a, size_t b) {
    const std::u32string_view w = chars.substr(a, b - a);
    // Latin-1 letters fold by a fixed rule and CJK characters have no case:
    // only other words need the folding tables.
    if (std::all_of(w.begin(), w.end(), [](char32_t c) { return c < 0x100 || is_cjk(c); })) {
      // Folding keeps each character's UTF-8 length ("ß" → "ss", "µ" → "μ"),
      // so the exact size is known: short words stay in the string itself.
      size_t len = 0;
      for (char32_t c : w) len += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      std::string t;
      t.reserve(len);
      for (char32_t c : w) {
        if (c < 0x80) {
          t.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c));
          continue;
        }
        if (c == 0xDF) {
          t += "ss";
          continue;
        }
        if (c == 0xB5) c = 0x3BC;
        else if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c += 0x20;
        orvdb::utf8::append(t, static_cast<uint32_t>(c));
      }
      out.push_back(WordPiece{a, b, std::move(t)});
      return;
    }
    out.push_back(WordPiece{a, b, orvdb::unicode::casefold(utf8_of(w))});
  };
  // CJK characters have no case: their bigrams are their own bytes.
  auto cjk_piece = [&](size_t a, size_t b) {
    std::string t;
    for (size_t k = a; k < b; ++k) orvdb::utf8::append(t, static_cast<uint32_t>(chars[k]));
    out.push_back(WordPiece{a, b, std::move(t)});
  };
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (is_cjk(chars[i])) {
      size_t j = i;
      while (j < n && is_cjk(chars[j])) ++j;
      if (j - i == 1) cjk_piece(i, j);
      for (size_t k = i; j - i > 1 && k + 2 <= j; ++k) cjk_piece(k, k + 2);
      i = j;
    } else if (is_word(chars[i])) {
      size_t j = i;
      while (j < n && is_word(chars[j]) && !is_cjk(chars[j])) ++j;
      piece(i, j);
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

std::string lower_text(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') out[i] = static_cast<char>(b + 0x20);
      continue;
    }
    if ((b != 0xC2 && b != 0xC3) || i + 1 == out.size()) return orvdb::unicode::lower(text);
    const auto c = static_cast<unsigned char>(out[i + 1]);
    if ((c & 0xC0) != 0x80) return orvdb::unicode::lower(text);
    // U+00C0..U+00DE but U+00D7 lower by adding 0x20, which stays in the
    // second byte.
    if (b == 0xC3 && c >= 0x80 && c <= 0x9E && c != 0x97) out[i + 1] = static_cast<char>(c + 0x20);
    ++i;
  }
  return out;
}

std::u32string lower_chars(std::string_view text) { return lower_chars(chars_of(text)); }

std::u32string lower_chars(std::u32string out) {
  const auto table = orvdb::unicode::lower_table();
  for (char32_t& c : out) {
    if (c < 0x80) {
      if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
      continue;
    }
    auto it = std::lower_bound(table.begin(), table.end(), static_cast<uint32_t>(c),
                               [](const orvdb::unicode::MapEntry& e, uint32_t cp) { return e.cp < cp; });
    if (it != table.end() && it->cp == static_cast<uint32_t>(c) && it->to[0] != '\0')
      c = static_cast<char32_t>(char_at(it->to, 0).first);
  }
  return out;
}

std::vector<size_t> find_all(std::u32string_view hay, std::u32string_view needle) {
  std::vector<size_t> out;
  scan(hay, needle, [&](size_t at) {
    out.push_back(at);
    return false;
  });
  return out;
}

bool contains_str(std::string_view hay, std::string_view needle, bool at_word_start) {
  if (!at_word_start) return !needle.empty() && hay.find(needle) != std::string_view::npos;
  // Every occurrence counts, also one overlapping an earlier one.
  return scan(hay, needle, [&](size_t at) { return at == 0 || !is_word(char_before(hay, at)); });
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Whether any of the eight bytes is at least 0xC4: no Latin-1 character
// holds such a byte.
bool has_byte_from_c4(uint64_t w) { return (w & ((w & ~kHighs) + 0x3C * kOnes) & kHighs) != 0; }

// Whether any of the eight bytes, with the bits of `mask` set, equals `b`.
bool has_byte(uint64_t w, uint64_t mask, unsigned char b) {
  const uint64_t v = (w | mask) ^ (b * kOnes);
  return ((v - kOnes) & ~v & kHighs) != 0;
}

}  // namespace

bool lower_text_contains(std::string_view text, std::string_view needle, bool at_word_start) {
  if (needle.empty()) return false;
  // Only Latin-1 texts are read in place: well-formed, with no byte from
  // 0xC4 up, every byte from 0x80 up is 0xC2 or 0xC3 and a continuation
  // byte after it.
  const size_t n = text.size();
  bool latin1 = true;
  size_t i = 0;
  for (; i + 8 <= n && latin1; i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    latin1 = !has_byte_from_c4(w);
  }
  for (; i < n && latin1; ++i) latin1 = static_cast<unsigned char>(text[i]) < 0xC4;
  // A needle starting inside a character is left to the general path.
  if (!latin1 || !orvdb::utf8::valid(text) || (static_cast<unsigned char>(needle[0]) & 0xC0) == 0x80)
    return contains_str(lower_text(text), needle, at_word_start);
  // These keep their length when lower-cased.
  if (needle.size() > n) return false;
  // The lower-cased byte at i: ASCII capitals, and the second byte of
  // U+00C0..U+00DE but U+00D7, gain 0x20, as in lower_text.
  auto lowered = [&](size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b >= 'A' && b <= 'Z') return static_cast<unsigned char>(b + 0x20);
    if (b >= 0x80 && b <= 0x9E && b != 0x97 && static_cast<unsigned char>(text[at - 1]) == 0xC3)
      return static_cast<unsigned char>(b + 0x20);
    return b;
  };
  const auto first = static_cast<unsigned char>(needle[0]);
  // The needle starts at a lead byte, which lower-cases from itself or, for
  // an ASCII letter, from its capital: with bit 0x20 set, both are `first`.
  const bool letter = first >= 'a' && first <= 'z';
  const unsigned char other = letter ? static_cast<unsigned char>(first - 0x20) : first;
  const uint64_t mask = letter ? 0x20 * kOnes : 0;
  const size_t last = n - needle.size();
  for (size_t at = 0; at <= last; ++at) {
    if (at + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, text.data() + at, 8);
      if (!has_byte(w, mask, first)) {
        at += 7;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(text[at]);
    if (b != first && b != other) continue;
    size_t k = 1;
    while (k < needle.size() && lowered(at + k) == static_cast<unsigned char>(needle[k])) ++k;
    if (k < needle.size()) continue;
    if (!at_word_start || at == 0) return true;
    const auto p = static_cast<unsigned char>(text[at - 1]);
    uint32_t before = p;
    if (p >= 0x80) before = ((static_cast<unsigned char>(text[at - 2]) & 0x1Fu) << 6) | (lowered(at - 1) & 0x3Fu);
    if (!is_word(before)) return true;
  }
  return false;
}

Result<bool> eval_text(const Node& node, std::span<const std::string> wordtexts, std::u32string_view lchars) {
  TextMatcher m(wordtexts, lchars);
  return m.eval(node, 1);
}

namespace {

// Whether a text is well-formed UTF-8 made only of Latin-1 characters, and
// whether it holds one of the two whose case folding is no lower-casing:
// "ß" folds to "ss", "µ" to Greek "μ".
struct Latin1 {
  bool sharp_s = false;
  bool micro = false;
};

bool latin1_text(std::string_view s, Latin1& found) {
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHighs) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    if ((b != 0xC2 && b != 0xC3) || i + 1 == n) return false;
    const auto c = static_cast<unsigned char>(s[i + 1]);
    if ((c & 0xC0) != 0x80) return false;
    if (b == 0xC3 && c == 0x9F) found.sharp_s = true;
    if (b == 0xC2 && c == 0xB5) found.micro = true;
    i += 2;
  }
  return true;
}

// What a look at a Latin-1 text's lower-cased bytes tells of a tree before
// the text is cut into words: `no` is final; `maybe` and `defer` (a term
// that does not tokenize, a tree too deep) leave it to the full evaluation.
// A word of the text is its lower-cased piece unless "ß" or "µ" folded into
// it, which leaves "ss" or "μ" in the word; so a token without those that is
// nowhere among the lower-cased bytes cannot match. A prefix may also end
// inside the "ss" of a "ß".
enum class Look { no, maybe, defer };

Look look_latin1(const Node& n, std::string_view text, const Latin1& folds, int depth, TermCache& cache) {
  auto unsure = [&](std::string_view t, bool prefix) {
    if (folds.micro && t.find("\u03BC") != std::string_view::npos) return true;
    return folds.sharp_s && (t.find("ss") != std::string_view::npos || (prefix && t.ends_with('s')));
  };
  if (depth > kMaxDepth) return Look::defer;
  switch (n.kind) {
    case Node::Kind::And:
      // In order, as the evaluation stops: a later child's error is never
      // reached after a child that cannot match.
      for (const Node& k : n.kids) {
        const Look r = look_latin1(k, text, folds, depth + 1, cache);
        if (r != Look::maybe) return r;
      }
      return Look::maybe;
    case Node::Kind::Or: {
      for (const Node& k : n.kids) {
        const Look r = look_latin1(k, text, folds, depth + 1, cache);
        if (r != Look::no) return r;
      }
      return Look::no;
    }
    case Node::Kind::Not:
      return Look::maybe;
    case Node::Kind::Word:
    case Node::Kind::Phrase: {
      const Result<std::vector<std::string>>& toks = cache.tokens(n);
      if (!toks) return Look::defer;
      if (toks->empty()) return Look::no;
      for (const std::string& t : *toks)
        if (!unsure(t, false) && !lower_text_contains(text, t, false)) return Look::no;
      return Look::maybe;
    }
    case Node::Kind::Prefix: {
      const std::string f = orvdb::unicode::casefold(n.text);
      if (!f.empty() && !unsure(f, true) && !lower_text_contains(text, f, false)) return Look::no;
      return Look::maybe;
    }
    case Node::Kind::Part:
      return Look::maybe;
  }
  return Look::maybe;
}

// The word pieces of a Latin-1 text, decoded in place and folded by the
// fixed rule words() uses for such pieces (no piece needs cutting again).
std::vector<std::string> latin1_words(std::string_view text) {
  std::vector<std::string> out;
  const size_t n = text.size();
  auto at = [&](size_t i, uint32_t& cp) -> size_t {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      cp = b;
      return 1;
    }
    cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    return 2;
  };
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    size_t len = at(i, cp);
    if (!is_word(cp)) {
      i += len;
      continue;
    }
    std::string& w = out.emplace_back();
    while (i < n) {
      len = at(i, cp);
      if (!is_word(cp)) break;
      i += len;
      if (cp == 0xDF) {
        w += "ss";
        continue;
      }
      if (cp == 0xB5) cp = 0x3BC;
      else if ((cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 0x20;
      if (cp < 0x80) w.push_back(static_cast<char>(cp));
      else orvdb::utf8::append(w, cp);
    }
  }
  return out;
}

}  // namespace

const Result<std::vector<std::string>>& TermCache::tokens(const Node& term) {
  // A query holds few terms: a list searched in order beats hashing.
  for (const auto& [n, toks] : seen_)
    if (n == &term) return toks;
  return seen_.emplace_back(&term, sequence(term.text)).second;
}

Result<bool> match_text(const Query& query, std::string_view text, TermCache& cache) {
  if (!query.node) return false;
  std::vector<std::string> texts;
  if (Latin1 folds; latin1_text(text, folds)) {
    if (look_latin1(*query.node, text, folds, 1, cache) == Look::no) return false;
    texts = latin1_words(text);
  } else {
    for (WordPiece& p : words(chars_of(text))) split_folded(p.text, texts);
  }
  TextMatcher m(texts, text, cache);
  return m.eval(*query.node, 1);
}

Result<bool> Query::matches_text(std::string_view text) const {
  TermCache cache;
  return match_text(*this, text, cache);
}

std::vector<std::string> Query::marks() const {
  std::vector<std::string> out;
  if (!node) return out;
  std::unordered_set<std::string_view> seen;
  for (const Node* leaf : positives(*node))
    if (seen.insert(leaf->text).second) out.push_back(leaf->text);
  return out;
}

std::vector<std::pair<std::string, std::string>> Query::terms() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!node) return out;
  std::unordered_set<std::string> seen;
  for (const Node* leaf : positives(*node))
    if (seen.insert(leaf_key(*leaf)).second) out.emplace_back(leaf->text, std::string(kind_word(leaf->kind)));
  return out;
}

std::vector<uint64_t> union_(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  out.reserve(a.size() + b.size());
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<uint64_t> intersect(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<uint64_t> minus(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  std::vector<uint64_t> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::vector<uint64_t> nats(std::span<const orvdb::nat::Nat> list) {
  std::vector<uint64_t> out;
  out.reserve(list.size());
  for (const orvdb::nat::Nat& n : list)
    if (auto v = n.to_u64()) out.push_back(*v);
  // Index answers come ascending already; sort only what does not.
  if (std::adjacent_find(out.begin(), out.end(), std::greater_equal<uint64_t>()) == out.end()) return out;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace orvalin::store::search
