// Text analysis of the TOKEN, TRIGRAM and FULLTEXT indexes: the text of a
// value as the indexes see it, the simple tokenizer, character n-grams and
// the keys of queries. The same functions serve builds and queries, so a
// query finds exactly what a build wrote. Pure functions, no state.
//
// Characters are those of UTF-8; a byte that starts no well-formed sequence
// counts as one character of its own and is never a word character.
//
// Kind and option normalisation (`normalize_kind`, `normalize_options`,
// `tokenizer_of`, `bool_of`) live in engine/schema/textindex_opts.h, which
// the schema needs when it reads a definition; this header re-exports them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/textindex_opts.h"
#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::textindex {

// "_" and every code point that is a letter or has a numeric value
// (Unicode 16.0); ASCII is decided without the table.
bool is_word_char(uint32_t cp) noexcept;

// The "casefold" flag of normalised options (Python truth), false when absent.
bool opt_bool(const val::Val& options) noexcept;
// The "ngram" length of normalised options, at least 1; 3 when absent.
size_t opt_ngram(const val::Val& options) noexcept;

// None gives ""; a Str as it is; anything else its Python repr. Case-folded
// (full Unicode folding, no NFC) when `casefold`.
std::string normalize_text(const val::Val& v, bool casefold);
// Maximal runs of word characters of normalize_text(v, casefold), in text
// order, repeats kept.
std::vector<std::string> simple_tokens(const val::Val& v, bool casefold);
// The tokens of simple_tokens(v, casefold) as views, without a text per
// token: into the value's own text, or into the buffers below. Each call
// replaces the previous tokens; the views live as long as the value and
// this object, until the next call.
struct TokenViews {
  std::vector<std::string_view> tokens;
  std::string made;    // the repr of a value that is not a Str
  std::string folded;  // the folded tokens, one after another
  std::vector<std::pair<size_t, size_t>> spans;
};
void simple_token_views(const val::Val& v, bool casefold, TokenViews& out);
// First occurrence of each item, order kept.
std::vector<std::string> unique_ordered(std::vector<std::string> items);
// The n-character windows of `text` (characters, not bytes), as slices of
// it; none when the text has fewer than n characters, or for n = 0.
std::vector<std::string_view> ngram_slices(std::string_view text, size_t n);
// The n-grams of the whole normalised text, owned, repeats kept.
std::vector<std::string> ngrams(const val::Val& v, size_t n, bool casefold);

// Query keys; errors of normalize_options pass on.
Result<std::vector<std::string>> fulltext_tokens(std::string_view query, const val::Val& options);
Result<std::vector<std::string>> query_fulltext_sequence(std::string_view query, const val::Val& options);
Result<std::vector<std::string>> query_token_keys(std::string_view query, const val::Val& options);
Result<std::vector<std::string>> query_trigram_keys(std::string_view query, const val::Val& options);

}  // namespace orvdb::textindex
