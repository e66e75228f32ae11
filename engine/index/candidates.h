// Index candidates: the one entry point through which the search asks an
// index which u can satisfy an operator. Answers are supersets checked by
// the caller: a TRIGRAM answer holds every u whose text has all n-grams of
// the pattern; a FULLTEXT answer every u whose terms match.
//
// Operators (lower-cased before use): VALUE "eq", "between" (value and
// upper inclusive); TOKEN "token", "tokens_all", "tokens_any"; TRIGRAM
// "contains", and "icontains" on a casefold index only; FULLTEXT
// "fulltext" (options {"mode": "all" | "any"}, "all" when absent) and
// "phrase".
//
// Errors made here: Orvdb "database is closed"; Schema "Index {id} missing",
// "VALUE index does not support operator {op repr}", "TOKEN index does not
// support operator {op repr}", "Index family {TRIGRAM|FULLTEXT} does not
// support operator {op repr}", "index '{name}': 'icontains' needs a casefold
// TRIGRAM index; this one tells cases apart (use sql(), which scans)";
// Value "index '{name}': pattern {value repr} is shorter than its n-gram
// length; the TRIGRAM index cannot answer it (use sql(), which scans)";
// IndexConfig "FULLTEXT mode must be 'all' or 'any'". An unsupported operator
// or mode is refused before any posting is read. Everything else (StaleIndex
// "Index {name}/{lane} is not fresh", tree, overlay, tokenizer and limiter
// errors) passes unchanged.
//
// The caller guarantees what overlay.h asks: the handle is not changed while
// this runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/db.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

// The candidate u, ascending and without repeats. `upper` serves "between"
// only; of `options` only the "mode" key is read.
Result<std::vector<nat::Nat>> index_candidates(Db& db, uint64_t index_id, std::string_view op, const val::Val& value,
                                               const val::Val& upper, uint8_t lane, const val::Val& options);

// The TOKEN keys of an operand: "token" those of the value; "tokens_all" and
// "tokens_any" those of each item of a List (or of the value alone), first
// occurrences kept. `op` is lower-case.
Result<std::vector<std::string>> token_query_keys(std::string_view op, const val::Val& value,
                                                  const schema::IndexDef& def);

}  // namespace orvdb::db::index
