// Cutting texts into search units and testing one text against a query.
//
// Two cuts live side by side. `segment` rewrites runs of CJK characters as
// overlapping two-character units so that the engine's FULLTEXT tokenizer
// (runs of word characters) indexes them as words; search documents and
// query terms (`sequence`) go through it, so both sides agree. `words` cuts
// a text into case-folded word pieces with character positions, for matching
// a single text (`Query::matches_text`) and for placing highlights.
//
// Texts are UTF-8; a byte that starts no well-formed character reads as one
// character U+FFFD, which is neither a word nor a CJK character. Positions
// count characters. Case folding is the engine's `unicode::casefold`; accents
// are never folded. All functions are pure and may run on any thread. The
// tree walks keep within the query's depth bound (core/search/query.h).
// Matching a text costs time linear in the text plus the query's terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/search/query.h"
#include "core/store/error.h"
#include "engine/value/nat.h"

namespace orvalin::store::search {

// The character at s[i] and its byte length; an ill-formed byte is one
// character U+FFFD of length 1.
std::pair<uint32_t, size_t> char_at(std::string_view s, size_t i);
// The character that ends at byte i (i > 0); U+FFFD when the bytes before i
// are no well-formed character.
uint32_t char_before(std::string_view s, size_t i);

// A word character (Unicode 16.0 letters and numbers, "_") in the CJK blocks:
// Han, Kana, Hangul syllables and their extensions.
bool is_cjk(uint32_t cp) noexcept;

// Each run of CJK characters becomes " " plus its bigrams joined by blanks
// plus " " (a single character: " c "). With `singles`, every character of a
// run of two or more is appended once at the end, in order of first
// appearance, as "\n〇〇〇 c". A text without CJK characters comes back
// unchanged, byte for byte.
std::string segment(std::string_view text, bool singles);

// The FULLTEXT tokens (default options: case-folded) of segment(text, false),
// repeats kept; engine errors pass on.
Result<std::vector<std::string>> sequence(std::string_view text);

// The characters of a text (see the banner for ill-formed bytes).
std::u32string chars_of(std::string_view text);

struct WordPiece {
  size_t start = 0;  // characters, end exclusive
  size_t end = 0;
  std::string text;  // case-folded

  friend bool operator==(const WordPiece&, const WordPiece&) = default;
};

// The word pieces in text order: a run of non-CJK word characters is one
// piece, a CJK run of one character is that character, a longer CJK run
// gives its bigrams.
std::vector<WordPiece> words(std::u32string_view chars);

// The engine's `unicode::lower`, without its tables for texts made only of
// Latin-1 characters (well-formed).
std::string lower_text(std::string_view text);

// Each character replaced by the first character of its full lower-case
// mapping, so positions stay valid.
std::u32string lower_chars(std::string_view text);
std::u32string lower_chars(std::u32string chars);

// Every start of the needle in the haystack, overlaps allowed, ascending;
// none for an empty needle.
std::vector<size_t> find_all(std::u32string_view hay, std::u32string_view needle);

// Substring containment; with `at_word_start` only an occurrence at the
// start of the haystack or after a character that is no word character
// counts. An empty needle never occurs.
bool contains_str(std::string_view hay, std::string_view needle, bool at_word_start);

// contains_str(lower_text(text), needle, at_word_start), without building
// the lower-cased text where the text is made only of Latin-1 characters
// (well-formed): those lower-case in place, byte by byte.
bool lower_text_contains(std::string_view text, std::string_view needle, bool at_word_start);

// The tokens of a tree's terms, each term tokenized once: matching many texts
// against one query shares one cache.
class TermCache {
 public:
  const Result<std::vector<std::string>>& tokens(const Node& term);

 private:
  // A deque: references handed out stay valid as terms are added.
  std::deque<std::pair<const Node*, Result<std::vector<std::string>>>> seen_;
};

// Query::matches_text with the terms' tokens taken from `cache`, which must
// have been used only with this query.
Result<bool> match_text(const Query& query, std::string_view text, TermCache& cache);

// Evaluates a tree against a text given as its word-piece texts and its
// lower_chars. And and Or stop at the first deciding child. Errors come from
// `sequence`, or the bare "BAD_QUERY" for a tree deeper than kMaxDepth.
Result<bool> eval_text(const Node& node, std::span<const std::string> wordtexts, std::u32string_view lchars);

// Sorted lists of document numbers: inputs ascending without repeats.
std::vector<uint64_t> union_(std::span<const uint64_t> a, std::span<const uint64_t> b);
std::vector<uint64_t> intersect(std::span<const uint64_t> a, std::span<const uint64_t> b);
std::vector<uint64_t> minus(std::span<const uint64_t> a, std::span<const uint64_t> b);
// The numbers that fit 64 bits, ascending, repeats removed.
std::vector<uint64_t> nats(std::span<const orvdb::nat::Nat> list);

}  // namespace orvalin::store::search
