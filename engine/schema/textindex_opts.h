// Normalisation of secondary index definitions: the kind name of an index
// and its options dictionary, each turned into its one normalised form so
// that a definition read back from the schema equals the one created.
//
// Kind codes: 0 VALUE, 1 TOKEN, 2 TRIGRAM, 3 FULLTEXT. Normalised options,
// keys in this order:
//   VALUE     {}
//   TOKEN     tokenizer "simple", casefold (default true)
//   TRIGRAM   ngram 2..16 (default 3), casefold (default false)
//   FULLTEXT  tokenizer "simple", casefold (default true), positions true
// Other keys are dropped; options that are not a Dict count as an empty one.
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::textindex {

// None gives VALUE; IndexConfig
// "unknown index family {repr}; expected VALUE/TOKEN/TRIGRAM/FULLTEXT".
Result<uint8_t> normalize_kind(const val::Val& kind);
// Codes 3 and above are handled as FULLTEXT. IndexConfig
// "{KIND} tokenizer {repr} is not supported",
// "TRIGRAM ngram must be between 2 and 16"; Value
// "invalid literal for int() with base 10: {repr}"; Type "int() argument
// must be a string, a bytes-like object or a real number, not {repr}".
Result<val::Val> normalize_options(uint8_t kind, const val::Val& options);

// The "tokenizer" of raw options ("simple" when absent), trimmed and
// lower-cased; it must be "simple". `kind_name` ("TOKEN" or "FULLTEXT") only
// names the kind in the IndexConfig "{KIND} tokenizer {repr} is not supported".
Result<std::string> tokenizer_of(const val::Val& options, std::string_view kind_name);
// The Python truth of the "casefold" of raw options; `dflt` when the options
// are not a Dict or lack the key.
bool bool_of(const val::Val& options, bool dflt) noexcept;

}  // namespace orvdb::textindex
