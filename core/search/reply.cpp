#include "core/search/reply.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "core/search/docs.h"
#include "core/search/text.h"
#include "core/store/heads.h"
#include "core/store/index.h"
#include "engine/schema/db.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::store::search {

using orvdb::nat::Nat;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// Adds one run [a, b) of marked characters to the difference counts.
void mark_run(std::vector<int64_t>& diff, size_t a, size_t b) {
  if (a >= b) return;
  diff[a] += 1;
  diff[b] -= 1;
}

// Every start i where the piece texts i .. i + n - 1 equal the tokens
// (Knuth-Morris-Pratt over whole pieces, linear in both counts).
template <class Hit>
void find_runs(const std::vector<WordPiece>& pieces, const std::vector<std::string>& toks, Hit&& hit) {
  const size_t m = toks.size();
  if (m == 0 || m > pieces.size()) return;
  std::vector<size_t> fail(m, 0);
  for (size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && toks[i] != toks[k]) k = fail[k - 1];
    if (toks[i] == toks[k]) ++k;
    fail[i] = k;
  }
  for (size_t i = 0, k = 0; i < pieces.size(); ++i) {
    while (k > 0 && pieces[i].text != toks[k]) k = fail[k - 1];
    if (pieces[i].text == toks[k]) ++k;
    if (k == m) {
      hit(i + 1 - m);
      k = fail[k - 1];
    }
  }
}

// The nearest place at or before `at` where the pieces of chars[from..] are
// exactly the pieces of chars that start there or later: not inside a word,
// and not inside a CJK run with one character left after it (that character
// would be a piece of its own).
size_t piece_start(std::u32string_view chars, size_t at) {
  const size_t n = chars.size();
  for (size_t p = std::min(at, n); p > 0; --p) {
    if (p == n) return p;
    const char32_t a = chars[p - 1], b = chars[p];
    if (!orvdb::unicode::is_word_char(a) || !orvdb::unicode::is_word_char(b)) return p;
    const bool ca = is_cjk(a), cb = is_cjk(b);
    if (ca != cb) return p;
    if (ca && p + 1 < n && is_cjk(chars[p + 1])) return p;
  }
  return 0;
}

bool white(char32_t c) { return orvdb::unicode::is_white_space(static_cast<uint32_t>(c)); }

std::optional<uint64_t> val_u64(const Val* v) {
  if (v == nullptr || v->if_int() == nullptr || *v->if_int() < 0) return std::nullopt;
  return static_cast<uint64_t>(*v->if_int());
}

std::string lower_trim(std::string_view s) { return orvdb::unicode::lower(orvdb::unicode::trim_white_space(s)); }

Val snippet_val(const Snippet& s) {
  List out;
  out.reserve(s.size());
  for (const Piece& p : s) out.emplace_back(List{Val(p.text), Val(p.marked)});
  return Val(std::move(out));
}

}  // namespace

namespace {

// A positive leaf of the query, prepared once for every look at the text.
struct MarkLeaf {
  Node::Kind kind;
  std::vector<std::string> toks;  // Word, Phrase
  char32_t cjk_one = 0;           // a lone CJK character: marked wherever it stands
  // One CJK bigram: it is a piece exactly where its two characters stand
  // side by side, so no piece list is needed.
  std::array<char32_t, 2> cjk_pair{0, 0};
  std::string folded;             // Prefix
  std::u32string part;            // Part, lower-cased
};

// The first place where the needle (lower-case ASCII letters, digits and
// "_") stands in the bytes at a word's start, ignoring ASCII case; a byte
// from 0x80 up counts as a word's. Only a guess where a mark may be.
std::optional<size_t> ascii_word_find(std::string_view hay, std::string_view needle) {
  auto word_byte = [](unsigned char b) { return b >= 0x80 || b == '_' || std::isalnum(b) != 0; };
  if (needle.empty() || needle.size() > hay.size()) return std::nullopt;
  const char first = needle[0];
  const char other = first >= 'a' && first <= 'z' ? static_cast<char>(first - 0x20) : first;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (hay[i] != first && hay[i] != other) continue;
    if (i > 0 && word_byte(static_cast<unsigned char>(hay[i - 1]))) continue;
    size_t k = 1;
    while (k < needle.size() && (hay[i + k] == needle[k] ||
                                 (needle[k] >= 'a' && needle[k] <= 'z' && hay[i + k] == needle[k] - 0x20)))
      ++k;
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

// A character of a word piece, as `words` cuts them.
bool piece_char(uint32_t cp) { return orvdb::unicode::is_word_char(cp) && !is_cjk(cp); }

// The case-folded bytes of one character: the casefold table's, or its own
// (written into `buf`, which must outlive the result).
std::string_view fold_of(uint32_t cp, std::string& buf) {
  buf.clear();
  if (cp < 0x80) {
    buf.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 0x20 : cp));
    return buf;
  }
  const auto table = orvdb::unicode::casefold_table();
  auto it = std::lower_bound(table.begin(), table.end(), cp,
                             [](const orvdb::unicode::MapEntry& e, uint32_t c) { return e.cp < c; });
  if (it != table.end() && it->cp == cp) return it->to;
  orvdb::utf8::append(buf, cp);
  return buf;
}

// Whether the characters `next` gives (none past the piece's end), each
// case-folded, make a text starting with the needle. Only the characters
// that agree with the needle are folded.
template <class Next>
bool folds_to(Next&& next, std::string_view needle) {
  std::string buf;
  size_t k = 0;
  while (k < needle.size()) {
    const std::optional<uint32_t> cp = next();
    if (!cp) return false;
    const std::string_view f = fold_of(*cp, buf);
    const size_t l = std::min(f.size(), needle.size() - k);
    if (f.compare(0, l, needle.substr(k, l)) != 0) return false;
    k += l;
  }
  return true;
}

// Whether the folded piece starts with the needle.
bool piece_folds_to(std::u32string_view piece, std::string_view needle) {
  size_t i = 0;
  return folds_to(
      [&]() -> std::optional<uint32_t> {
        if (i == piece.size()) return std::nullopt;
        return static_cast<uint32_t>(piece[i++]);
      },
      needle);
}

// The byte offset of the first word piece (a run of word characters that
// are not CJK, as `words` cuts them) whose case-folded text starts with one
// of the needles; none when no piece anywhere in the text does. Each
// character is folded on its own as it is compared, so nothing is built and
// a piece costs only the characters that agree with a needle.
std::optional<size_t> first_prefix_piece(std::string_view text, const std::vector<std::string_view>& needles) {
  auto next = [&](size_t i) -> std::pair<uint32_t, size_t> {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return {b, 1};
    return char_at(text, i);
  };
  // Whether the piece starting at byte i folds to a text starting with the needle.
  auto starts_with = [&](size_t i, std::string_view needle) {
    return folds_to(
        [&]() -> std::optional<uint32_t> {
          if (i >= text.size()) return std::nullopt;
          auto [cp, len] = next(i);
          if (!piece_char(cp)) return std::nullopt;
          i += len;
          return cp;
        },
        needle);
  };
  // A piece folds to a text starting with a needle only where its first
  // character folds to one starting with the needle's first byte: an ASCII
  // character or its capital, a character of the fold table whose fold
  // starts so, or an unmapped character with that lead byte. Only the bytes
  // that start such characters are looked at; they are never continuation
  // bytes, so each starts a character as the whole text is decoded.
  using Bytes = std::array<bool, 256>;
  // By a fold's first byte: the first bytes of the characters that fold so.
  static const std::array<Bytes, 256> kFoldFirst = [] {
    std::array<Bytes, 256> out{};
    for (size_t b = 0; b < 256; ++b) out[b][b] = true;
    for (size_t b = 'a'; b <= 'z'; ++b) out[b][b - 0x20] = true;
    for (const orvdb::unicode::MapEntry& e : orvdb::unicode::casefold_table()) {
      std::string lead;
      orvdb::utf8::append(lead, e.cp);
      out[static_cast<unsigned char>(e.to[0])][static_cast<unsigned char>(lead[0])] = true;
    }
    return out;
  }();
  Bytes firsts{};
  for (std::string_view n : needles) {
    if (n.empty()) {
      firsts.fill(true);
      break;
    }
    const Bytes& row = kFoldFirst[static_cast<unsigned char>(n[0])];
    for (size_t b = 0; b < 256; ++b) firsts[b] = firsts[b] || row[b];
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (!firsts[static_cast<unsigned char>(text[i])]) continue;
    if (!piece_char(next(i).first)) continue;
    if (i > 0 && piece_char(char_before(text, i))) continue;
    for (std::string_view n : needles)
      if (starts_with(i, n)) return i;
  }
  return std::nullopt;
}

}  // namespace

// The first look: a window of 220 characters around a match among the
// first ~160 characters; later first matches take one more look at four
// times the length, and a look costs time linear in its length.
constexpr size_t kFirstLook = 384;

namespace {
Snippet snippet_at(std::string_view text, const Query& query, size_t first_chars, std::optional<size_t> marks_from);
}  // namespace

Snippet snippet(std::string_view text, const Query& query) { return snippet_at(text, query, kFirstLook, std::nullopt); }

Snippet snippet(std::string_view text, const Query& query, size_t first_chars) {
  return snippet_at(text, query, first_chars, std::nullopt);
}

Snippet snippet_after(std::string_view text, const Query& query, std::optional<size_t> marks_from) {
  return snippet_at(text, query, kFirstLook, marks_from);
}

namespace {

Snippet snippet_at(std::string_view text, const Query& query, size_t first_chars, std::optional<size_t> marks_from) {
  const std::string_view whole_text = text;
  std::vector<MarkLeaf> leaves;
  size_t max_toks = 1, max_part = 0;
  if (query.node) {
    for (const Node* leaf : positives(*query.node)) {
      MarkLeaf m{};
      m.kind = leaf->kind;
      switch (leaf->kind) {
        case Node::Kind::Word:
        case Node::Kind::Phrase: {
          auto toks = sequence(leaf->text);
          if (!toks) continue;
          m.toks = std::move(*toks);
          if (m.toks.size() == 1) {
            const std::u32string one = chars_of(m.toks[0]);
            if (one.size() == 1 && is_cjk(one[0])) m.cjk_one = one[0];
            // Looking at the whole text at once keeps the piece list, as the
            // reference the shortcuts are tested against.
            if (first_chars != SIZE_MAX && one.size() == 2 && is_cjk(one[0]) && is_cjk(one[1]))
              m.cjk_pair = {one[0], one[1]};
          }
          max_toks = std::max(max_toks, m.toks.size());
          break;
        }
        case Node::Kind::Prefix:
          m.folded = orvdb::unicode::casefold(leaf->text);
          break;
        case Node::Kind::Part:
          m.part = lower_chars(leaf->text);
          max_part = std::max(max_part, m.part.size());
          break;
        default:
          continue;
      }
      leaves.push_back(std::move(m));
    }
  }

  // Long texts are looked at from their beginning only as far as the window
  // needs: a prefix cut before a non-word character, or inside a CJK run
  // after two of its characters, has the whole text's pieces up to the cut,
  // so every mark lying wholly inside it is found alike.
  size_t want = std::max<size_t>(first_chars, 1);
  // CJK characters have no case, so a token made of them is found in the raw
  // bytes where it can first be marked: the prefix starts out just long
  // enough to hold it and its window. Only a starting size; the checks below
  // still decide.
  std::optional<size_t> hint;
  // Whether every leaf that needs the piece list starts with a CJK token;
  // none of their marks then starts before the first raw occurrence.
  bool cjk_led = first_chars != SIZE_MAX;
  for (const MarkLeaf& m : leaves) {
    if (first_chars == SIZE_MAX) break;
    if (m.kind == Node::Kind::Part) continue;
    cjk_led = cjk_led && m.kind != Node::Kind::Prefix;
    if ((m.kind != Node::Kind::Word && m.kind != Node::Kind::Phrase) || m.toks.empty()) continue;
    const std::string& t = m.toks.front();
    const std::u32string tc = chars_of(t);
    if (tc.empty() || !std::all_of(tc.begin(), tc.end(), [](char32_t c) { return is_cjk(c); })) {
      cjk_led = false;
      continue;
    }
    if (const size_t at = text.find(t); at != std::string_view::npos && (!hint || at < *hint)) hint = at;
  }
  // When every leaf is marked by comparing characters, nothing is marked
  // before the first raw occurrence, and the window's start looks back at
  // most kSnippetLead + 1 characters from it: the look may begin a little
  // before that occurrence instead of at the text's start. A byte that
  // continues no character is where a character begins, and each character
  // holds at most one such byte, so counting them counts no more
  // characters than there are.
  const bool raw_only = first_chars != SIZE_MAX && !leaves.empty() &&
                        std::all_of(leaves.begin(), leaves.end(),
                                    [](const MarkLeaf& m) { return m.cjk_one != 0 || m.cjk_pair[0] != 0; });
  // Word beginnings alone are found exactly in the raw text: the look starts
  // shortly before the first marked piece, and its pieces start at that
  // piece, or, where no piece anywhere is marked, the look covers the
  // window only.
  const bool prefix_only = first_chars != SIZE_MAX && !leaves.empty() &&
                           std::all_of(leaves.begin(), leaves.end(),
                                       [](const MarkLeaf& m) { return m.kind == Node::Kind::Prefix; });
  std::optional<size_t> prefix_at;
  bool unmarked = false;
  if (prefix_only) {
    std::vector<std::string_view> needles;
    for (const MarkLeaf& m : leaves) needles.push_back(m.folded);
    prefix_at = first_prefix_piece(text, needles);
    unmarked = !prefix_at;
  }
  // Words and phrases alone, whose first mark the caller places at or after
  // a word start: the look starts shortly before it, and its pieces at it.
  std::optional<size_t> known_at;
  if (marks_from && *marks_from <= text.size() && first_chars != SIZE_MAX && !leaves.empty() && !raw_only &&
      std::all_of(leaves.begin(), leaves.end(),
                  [](const MarkLeaf& m) { return m.kind == Node::Kind::Word || m.kind == Node::Kind::Phrase; })) {
    known_at = marks_from;
  }
  std::optional<size_t>& lead_at = prefix_only ? prefix_at : known_at ? known_at : hint;
  if ((raw_only || prefix_only || known_at) && lead_at) {
    constexpr size_t kBack = kSnippetLead + 24;
    size_t p = *lead_at, seen = 0;
    auto continues = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    while (p > 0 && seen < kBack) {
      --p;
      if (!continues(p)) ++seen;
    }
    if (p > 0) {
      text.remove_prefix(p);
      *lead_at -= p;
    }
  }
  // The piece list may start at this character instead of the text's start.
  size_t pieces_from = 0;
  if (known_at) {
    size_t before = 0;
    for (size_t i = 0; i < *known_at; ++before) i += char_at(text, i).second;
    want = before + kSnippetChars + 64;
    pieces_from = before;
  } else if (hint) {
    // Counting lead bytes never counts more characters than chars_of gives,
    // so this is a lower bound of the first occurrence's character index.
    const size_t before = static_cast<size_t>(std::count_if(
        text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*hint),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    want = before + kSnippetChars + 64;
    if (cjk_led) pieces_from = before;
  } else if (prefix_at) {
    size_t before = 0;
    for (size_t i = 0; i < *prefix_at; ++before) i += char_at(text, i).second;
    want = before + kSnippetChars + 64;
    pieces_from = before;
  } else if (unmarked) {
    want = kSnippetChars + 1;
  } else if (first_chars != SIZE_MAX) {
    // Tokens and word beginnings of ASCII characters are looked for in the
    // raw bytes: the first look reaches past the first place found and its
    // window. Only a starting size again.
    std::optional<size_t> near;
    for (const MarkLeaf& m : leaves) {
      std::string_view needle;
      if (m.kind == Node::Kind::Prefix) needle = m.folded;
      if ((m.kind == Node::Kind::Word || m.kind == Node::Kind::Phrase) && !m.toks.empty()) needle = m.toks.front();
      if (needle.empty() || !std::all_of(needle.begin(), needle.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
          }))
        continue;
      if (std::optional<size_t> at = ascii_word_find(text, needle); at && (!near || *at < *near)) near = at;
    }
    if (near) {
      const size_t before = static_cast<size_t>(std::count_if(
          text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*near),
          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
      want = std::max(want, before + kSnippetChars + 64);
    }
  }
  for (;;) {
    std::u32string chars;
    chars.reserve(std::min(text.size(), want + 16));
    size_t pos = 0;
    while (pos < text.size()) {
      uint32_t cp = static_cast<unsigned char>(text[pos]);
      size_t len = 1;
      if (cp >= 0x80) std::tie(cp, len) = char_at(text, pos);
      if (chars.size() >= want) {
        if (!orvdb::unicode::is_word_char(cp)) break;
        // Inside a run of CJK characters, once two of them lie before the
        // cut, the prefix's bigrams are the whole text's up to the cut.
        const size_t k = chars.size();
        if (k >= 2 && is_cjk(cp) && is_cjk(chars[k - 1]) && is_cjk(chars[k - 2])) break;
      }
      chars.push_back(static_cast<char32_t>(cp));
      pos += len;
    }
    const bool whole = pos >= text.size();
    const size_t n = chars.size();

    std::vector<WordPiece> pieces;
    bool have_pieces = false;
    std::optional<std::u32string> lchars;
    std::vector<int64_t> diff(n + 1, 0);
    for (const MarkLeaf& m : leaves) {
      if (m.kind == Node::Kind::Part) {
        if (!lchars) lchars = lower_chars(chars);
        if (m.part.empty() || m.part.size() > lchars->size()) continue;
        for (size_t k : find_all(*lchars, m.part)) mark_run(diff, k, k + m.part.size());
        continue;
      }
      if (m.cjk_one != 0) {
        for (size_t i = 0; i < n; ++i)
          if (chars[i] == m.cjk_one) mark_run(diff, i, i + 1);
        continue;
      }
      if (m.cjk_pair[0] != 0) {
        for (size_t i = 0; i + 1 < n; ++i)
          if (chars[i] == m.cjk_pair[0] && chars[i + 1] == m.cjk_pair[1]) mark_run(diff, i, i + 2);
        continue;
      }
      if (unmarked) continue;
      if (prefix_only) {
        // Word beginnings alone need no piece texts: each piece is folded
        // character by character only as far as a needle reaches.
        const std::u32string_view cs(chars);
        for (size_t i = piece_start(cs, pieces_from); i < n;) {
          if (!piece_char(static_cast<uint32_t>(cs[i]))) {
            ++i;
            continue;
          }
          size_t j = i + 1;
          while (j < n && piece_char(static_cast<uint32_t>(cs[j]))) ++j;
          if (piece_folds_to(cs.substr(i, j - i), m.folded)) mark_run(diff, i, j);
          i = j;
        }
        continue;
      }
      if (!have_pieces) {
        const size_t from = piece_start(chars, pieces_from);
        pieces = words(std::u32string_view(chars).substr(from));
        for (WordPiece& p : pieces) {
          p.start += from;
          p.end += from;
        }
        have_pieces = true;
      }
      if (m.kind == Node::Kind::Prefix) {
        for (const WordPiece& p : pieces)
          if (p.text.starts_with(m.folded)) mark_run(diff, p.start, p.end);
      } else {
        find_runs(pieces, m.toks, [&](size_t i) { mark_run(diff, pieces[i].start, pieces[i + m.toks.size() - 1].end); });
      }
    }
    std::vector<bool> marked(n, false);
    std::optional<size_t> first;
    for (size_t i = 0, run = 0; i < n; ++i) {
      run = static_cast<size_t>(static_cast<int64_t>(run) + diff[i]);
      marked[i] = run > 0;
      if (marked[i] && !first) first = i;
    }
    // A place the caller gave wrongly, with no mark after it: the whole text
    // decides.
    if (known_at && whole && !first) return snippet_at(whole_text, query, first_chars, std::nullopt);

    size_t start = 0;
    if (first && *first > kSnippetLead) {
      const size_t f = *first;
      start = f;
      for (size_t s = f - kSnippetLead; s < f; ++s) {
        if (white(chars[s - 1]) || is_cjk(chars[s])) {
          start = s;
          break;
        }
      }
    }
    const size_t end = std::min(n, start + kSnippetChars);

    if (!whole) {
      // The prefix decides only if the first mark lies in it and every run
      // that could touch the window ends inside it: the last piece starting
      // in the window needs max_toks - 1 pieces after it, a part match its
      // length.
      bool enough = (first.has_value() && n >= start + kSnippetChars + max_part) || (unmarked && n > kSnippetChars);
      if (enough && have_pieces) {
        const size_t in_window = static_cast<size_t>(
            std::partition_point(pieces.begin(), pieces.end(),
                                 [&](const WordPiece& p) { return p.start < start + kSnippetChars; }) -
            pieces.begin());
        enough = in_window == 0 || pieces.size() >= in_window - 1 + max_toks;
      }
      if (!enough) {
        want = want > text.size() / 4 ? text.size() : want * 4;
        continue;
      }
    }

    Snippet out;
    if (start > 0) out.push_back(Piece{"\u2026 ", false});
    Piece cur;
    bool blank = false;
    for (size_t i = start; i < end; ++i) {
      const bool ws = white(chars[i]);
      if (ws && blank) continue;
      if (marked[i] != cur.marked) {
        if (!cur.text.empty()) out.push_back(std::move(cur));
        cur = Piece{"", marked[i]};
      }
      if (ws) {
        cur.text.push_back(' ');
        blank = true;
      } else {
        orvdb::utf8::append(cur.text, static_cast<uint32_t>(chars[i]));
        blank = false;
      }
    }
    if (!cur.text.empty()) out.push_back(std::move(cur));
    if (end < n || !whole) out.push_back(Piece{" \u2026", false});
    return out;
  }
}

}  // namespace

Val hit_val(const Hit& hit, std::string_view realm_name, std::string_view u_name, std::string_view title) {
  Dict d;
  d.reserve(11);
  d.emplace_back("realm", Val(hit.realm));
  d.emplace_back("u", Val(hit.u));
  d.emplace_back("v", Val(hit.v));
  d.emplace_back("lane", Val(std::string(hit.lane.name())));
  d.emplace_back("kind", Val(hit.kind == kKindName ? "name" : "text"));
  d.emplace_back("score", Val(hit.score));
  d.emplace_back("current", Val(hit.current));
  d.emplace_back("snippet", snippet_val(hit.snippet));
  d.emplace_back("realm_name", Val(std::string(realm_name)));
  d.emplace_back("u_name", Val(std::string(u_name)));
  d.emplace_back("title", Val(std::string(title)));
  return Val(std::move(d));
}

Val terms_val(const Query& query) {
  List out;
  for (auto& [text, kind] : query.terms()) out.emplace_back(Dict{{"text", Val(text)}, {"kind", Val(kind)}});
  return Val(std::move(out));
}

void set_terms(Val& reply, const Query& query) {
  Dict* d = reply.if_dict();
  if (d == nullptr) return;
  std::erase_if(*d, [](const auto& e) { return e.first == "terms"; });
  d->emplace_back("terms", terms_val(query));
}

Dict result_fields(Store& store, const SearchResult& result) {
  // Only the hits' realms are named: each one's head is read once.
  std::map<uint64_t, std::string> realm_names;
  for (const Hit& h : result.hits) {
    // A realm the list leaves out gets no name, as one it lacks.
    if (!realm_names.contains(h.realm)) realm_names.emplace(h.realm, store.realm_list_name(h.realm).value_or(""));
  }
  std::map<std::pair<uint64_t, uint64_t>, std::string> u_names;
  // The titles the run did not keep are read in one batch, where the cells
  // of one u-Bahn share its index and blocks; a batch that fails is read
  // cell by cell, so a read problem leaves only its own title empty.
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::string> read_titles;
  {
    std::vector<orvdb::db::CellKey> keys;
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> wanted;
    for (const Hit& h : result.hits) {
      const std::tuple<uint64_t, uint64_t, uint64_t> at{h.realm, h.u, h.v};
      if (h.v < kAnchorStride || result.titles.contains(at) || !store.realm_defined(h.realm)) continue;
      if (!read_titles.try_emplace(at).second) continue;
      keys.push_back(orvdb::db::CellKey{Nat(h.realm), Nat(h.u), Nat(h.v), 0});
      wanted.push_back(at);
    }
    std::optional<std::vector<std::optional<Val>>> batch;
    if (!keys.empty()) {
      if (auto cells = store.db().get_cell_values(keys)) batch = std::move(*cells);
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      std::optional<Val> cell;
      if (batch) {
        cell = std::move((*batch)[i]);
      } else if (auto one = store.db().get_cell_value(keys[i].realm, keys[i].u, keys[i].v, 0)) {
        cell = std::move(*one);
      }
      if (cell && cell->if_str() != nullptr) read_titles[wanted[i]] = export_::anchor_title(*cell->if_str());
    }
  }
  List hits;
  hits.reserve(result.hits.size());
  for (const Hit& h : result.hits) {
    auto rn = realm_names.find(h.realm);
    auto [un, fresh] = u_names.try_emplace({h.realm, h.u});
    if (fresh) {
      auto head = store.u_head(h.realm, h.u);
      if (head && *head) un->second = (*head)->short_;
    }
    std::string title;
    if (auto known = result.titles.find({h.realm, h.u, h.v}); known != result.titles.end()) {
      title = known->second;
    } else if (auto got = read_titles.find({h.realm, h.u, h.v}); got != read_titles.end()) {
      title = got->second;
    }
    hits.push_back(hit_val(h, rn == realm_names.end() ? std::string_view() : std::string_view(rn->second),
                           un->second, title));
  }
  List marks;
  for (const std::string& m : result.marks) marks.emplace_back(m);
  List terms;
  for (const auto& [text, kind] : result.terms) terms.emplace_back(Dict{{"text", Val(text)}, {"kind", Val(kind)}});
  Dict out;
  out.emplace_back("hits", Val(std::move(hits)));
  out.emplace_back("total", Val(result.total));
  out.emplace_back("ms", Val(result.ms));
  out.emplace_back("marks", Val(std::move(marks)));
  out.emplace_back("terms", Val(std::move(terms)));
  if (result.built) {
    out.emplace_back("built", Val(Dict{{"docs", Val(result.built->docs)}, {"ms", Val(result.built->ms)}}));
  } else {
    out.emplace_back("built", Val());
  }
  return out;
}

void merge_local(Val& reply, const Query& query, const std::vector<std::pair<model::Addr, std::string>>& locals,
                 const std::map<uint64_t, std::string>& realm_names) {
  if (reply.if_dict() == nullptr) return;
  Val* hits_v = reply.get_mut("hits");
  if (hits_v == nullptr || hits_v->if_list() == nullptr) return;
  List& hits = *hits_v->if_list();

  std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint8_t>> changed;
  for (const auto& [a, text] : locals) changed.emplace(a.realm, a.u, a.v, a.lane.number());
  const size_t before = hits.size();
  std::erase_if(hits, [&](const Val& h) {
    auto realm = val_u64(h.get("realm"));
    auto u = val_u64(h.get("u"));
    auto v = val_u64(h.get("v"));
    const Val* lane_v = h.get("lane");
    if (!realm || !u || !v || lane_v == nullptr || lane_v->if_str() == nullptr) return false;
    auto lane = model::Lane::parse(*lane_v->if_str());
    if (!lane) return false;
    return changed.count({*realm, *u, *v, lane->number()}) > 0;
  });
  const uint64_t removed = before - hits.size();

  // The drafts that pass the filters; matching and snippets are the cost.
  std::vector<const std::pair<model::Addr, std::string>*> candidates;
  const Filters& f = query.filters;
  if (f.kind != Kind::name) {
    for (const auto& local : locals) {
      const auto& [a, x] = local;
      if (a.v < kAnchorStride || orvdb::unicode::trim_white_space(x).empty()) continue;
      if (f.lane && *f.lane != a.lane) continue;
      if (!f.us.empty() && std::find(f.us.begin(), f.us.end(), a.u) == f.us.end()) continue;
      if (!f.realms.empty()) {
        auto name = realm_names.find(a.realm);
        bool any = false;
        for (const std::string& t : f.realms) {
          std::string_view s = orvdb::unicode::trim_white_space(t);
          while (!s.empty() && (s[0] == 'R' || s[0] == 'r')) s.remove_prefix(1);
          if (parse_decimal(s) == a.realm ||
              (name != realm_names.end() && lower_trim(name->second) == lower_trim(t))) {
            any = true;
            break;
          }
        }
        if (!any) continue;
      }
      candidates.push_back(&local);
    }
  }

  std::vector<std::optional<Val>> made(candidates.size());
  auto make = [&](size_t from, size_t to) {
    TermCache terms;
    for (size_t k = from; k < to; ++k) {
      const auto& [a, x] = *candidates[k];
      auto hit = match_text(query, x, terms);
      if (!hit || !*hit) continue;
      Hit h;
      h.realm = a.realm;
      h.u = a.u;
      h.v = a.v;
      h.lane = a.lane;
      h.current = true;
      h.kind = kKindText;
      h.score = 0;
      h.snippet = snippet(x, query);
      auto name = realm_names.find(a.realm);
      const std::string title = a.lane == model::Lane::NL ? std::string(index::first_line(x)) : std::string();
      Val v = hit_val(h, name == realm_names.end() ? std::string_view() : std::string_view(name->second), "", title);
      v.if_dict()->emplace_back("local", Val(true));
      made[k] = std::move(v);
    }
  };
  // A client may hold thousands of drafts: past a few hundred they are
  // matched on a few threads, each over its own slice, and kept in order.
  constexpr size_t kPerThread = 128;
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  const size_t workers = std::min({cores, size_t{8}, candidates.size() / kPerThread});
  if (workers <= 1) {
    make(0, candidates.size());
  } else {
    const size_t slice = (candidates.size() + workers - 1) / workers;
    std::vector<std::jthread> running;
    running.reserve(workers - 1);
    for (size_t w = 1; w < workers; ++w) {
      const size_t from = w * slice, to = std::min(candidates.size(), (w + 1) * slice);
      try {
        running.emplace_back(make, from, to);
      } catch (const std::system_error&) {
        make(from, to);  // no thread to be had: this slice here
      }
    }
    make(0, std::min(candidates.size(), slice));
  }
  List fresh;
  fresh.reserve(candidates.size() + hits.size());
  for (std::optional<Val>& v : made)
    if (v) fresh.push_back(std::move(*v));
  const uint64_t added = fresh.size();
  for (Val& h : hits) fresh.push_back(std::move(h));
  hits = std::move(fresh);

  if (Val* total = reply.get_mut("total")) {
    const int64_t old = total->if_int() != nullptr ? *total->if_int() : 0;
    const int64_t now = old - static_cast<int64_t>(removed) + static_cast<int64_t>(added);
    *total = Val(std::max<int64_t>(0, now));
  }
}

}  // namespace orvalin::store::search
