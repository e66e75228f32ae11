/*
 * Answers one index query with the u its postings give for an operator. index_candidates looks up
 * the definition, obtains the overlay, which fails when the index is not fresh, and hands over to
 * one helper per index kind. The VALUE helper reads a single posting; the TOKEN and TRIGRAM
 * helpers turn the operand into keys, fetch a posting per key through the overlay and intersect or
 * merge them. The FULLTEXT helper passes its terms to the full-text query functions. Each helper
 * checks its operator before it reads a posting, and shared postings are copied before they are
 * combined.
 */
#include "engine/index/candidates.h"

#include <algorithm>
#include <utility>

#include "engine/index/ftmatch.h"
#include "engine/index/ftquery.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay_lookup.h"
#include "engine/index/textindex.h"
#include "engine/index/value_map.h"
#include "engine/value/setops.h"
#include "engine/value/unicode.h"

namespace orvdb::db::index {

namespace {

using nat::Nat;
using val::Val;
using Us = std::vector<Nat>;

unexpected<error::Error> schema_error(std::string m) { return fail(error::Kind::Schema, std::move(m)); }

std::string op_repr(std::string_view op) { return val::py_str_repr(op); }

// The text of an operand as the indexes read a value.
std::string operand_text(const Val& v) { return textindex::normalize_text(v, false); }

// The postings of the keys, each as an equality through the overlay if any.
Result<std::vector<SharedPosting>> key_postings(Db& db, const ixmaint::OverlayPtr& ov, uint64_t index_id,
                                                const std::vector<std::string>& keys, uint8_t lane) {
  std::vector<SharedPosting> out;
  out.reserve(keys.size());
  for (const std::string& k : keys) {
    // An error on one key ends the call, so a partial set of postings is never combined as if it
    // were complete.
    ORV_ASSIGN(SharedPosting p, ixmaint::ov_posting(db, ov, index_id, Cond::eq(Val(k)), lane));
    out.push_back(std::move(p));
  }
  return out;
}

// Moves only the shared pointers, not the lists behind them; postings of equal length keep their
// query order.
std::vector<SharedPosting> by_length(std::vector<SharedPosting> postings) {
  std::stable_sort(postings.begin(), postings.end(),
                   [](const SharedPosting& a, const SharedPosting& b) { return a->size() < b->size(); });
  return postings;
}

// Empty when any posting is; else their intersection, shortest first.
Us intersect_all(std::vector<SharedPosting> postings) {
  // No postings means no u, not all of them.
  if (postings.empty()) return {};
  for (const SharedPosting& p : postings) {
    if (p->empty()) return {};
  }
  postings = by_length(std::move(postings));
  // A copy, because the posting is shared. The result cannot outgrow this shortest list: lengths
  // 2, 40 and 100 leave at most 2 u, and the loop stops once none is left.
  Us out = *postings.front();
  for (size_t i = 1; i < postings.size() && !out.empty(); ++i) out = setops::intersect_sorted(out, *postings[i]);
  return out;
}

// Merges the short lists first, so that a long one is walked late and once: with lengths 1, 3 and
// 100 the first merge handles only 4 entries.
Us union_all(std::vector<SharedPosting> postings) {
  std::erase_if(postings, [](const SharedPosting& p) { return p->empty(); });
  if (postings.empty()) return {};
  postings = by_length(std::move(postings));
  Us out = *postings.front();
  for (size_t i = 1; i < postings.size(); ++i) out = setops::union_sorted(out, *postings[i]);
  return out;
}

Result<Us> value_candidates(Db& db, const ixmaint::OverlayPtr& ov, uint64_t index_id, const std::string& op,
                            const Val& value, const Val& upper, uint8_t lane) {
  if (op != "eq" && op != "between") return schema_error("VALUE index does not support operator " + op_repr(op));
  const Cond cond = op == "eq" ? Cond::eq(value) : Cond::range(value, upper);
  ORV_ASSIGN(SharedPosting p, ixmaint::ov_posting(db, ov, index_id, cond, lane));
  return *p;
}

Result<Us> token_candidates(Db& db, const ixmaint::OverlayPtr& ov, const schema::IndexDef& def, const std::string& op,
                            const Val& value, uint8_t lane) {
  if (op != "token" && op != "tokens_all" && op != "tokens_any") {
    return schema_error("TOKEN index does not support operator " + op_repr(op));
  }
  ORV_ASSIGN(std::vector<std::string> keys, token_query_keys(op, value, def));
  // A "token" operand has to come down to exactly one key; one that yields none or several matches
  // nothing, and no posting is read for it.
  if (keys.empty() || (op == "token" && keys.size() != 1)) return Us{};
  ORV_ASSIGN(std::vector<SharedPosting> postings, key_postings(db, ov, def.index_id, keys, lane));
  if (op == "tokens_any") return union_all(std::move(postings));
  return intersect_all(std::move(postings));
}

Result<Us> trigram_candidates(Db& db, const ixmaint::OverlayPtr& ov, const schema::IndexDef& def, const std::string& op,
                              const Val& value, uint8_t lane) {
  if (op != "contains" && op != "icontains") {
    return schema_error("Index family TRIGRAM does not support operator " + op_repr(op));
  }
  // The keys of a case-sensitive index would miss the pattern's case variants.
  ORV_ASSIGN(KeyGen gen, KeyGen::of(def));
  if (op == "icontains" && !gen.casefold) {
    return schema_error("index '" + def.name +
                        "': 'icontains' needs a casefold TRIGRAM index; this one tells cases apart (use sql(), "
                        "which scans)");
  }
  ORV_ASSIGN(std::vector<std::string> keys, textindex::query_trigram_keys(operand_text(value), def.options));
  // Without a key there is nothing to look up, and an empty answer would wrongly say that no text
  // matches, so the call fails instead.
  if (keys.empty()) {
    return fail(error::Kind::Value, "index '" + def.name + "': pattern " + value.py_repr() +
                                        " is shorter than its n-gram length; the TRIGRAM index cannot answer it "
                                        "(use sql(), which scans)");
  }
  ORV_ASSIGN(std::vector<SharedPosting> postings, key_postings(db, ov, def.index_id, keys, lane));
  // Holding all n-grams does not prove a match: with n-grams of three, the text "abc bcd" has both
  // keys of "abcd" without containing it.
  return intersect_all(std::move(postings));
}

Result<Us> fulltext_candidates(Db& db, const schema::IndexDef& def, const std::string& op, const Val& value,
                               uint8_t lane, const Val& options) {
  if (op != "fulltext" && op != "phrase") {
    return schema_error("Index family FULLTEXT does not support operator " + op_repr(op));
  }
  // Options that are not a dict count as having no mode. A mode of another type is compared as its
  // text, so the number 3 is refused for "fulltext" like an unknown word.
  const Val* given = options.is_dict() ? options.get("mode") : nullptr;
  const std::string mode = given ? unicode::lower(given->py_str()) : "all";
  // Checked before any read: an unknown mode must not pass as "no documents".
  if (op == "fulltext" && mode != "all" && mode != "any") {
    return fail(error::Kind::IndexConfig, "FULLTEXT mode must be 'all' or 'any'");
  }
  ORV_ASSIGN(std::vector<std::string> terms, textindex::fulltext_tokens(operand_text(value), def.options));
  if (terms.empty()) return Us{};
  FtPayloads pairs;
  // A conjunction needs only documents that all terms share, so it goes to fulltext_conj_docs; the
  // last argument asks for consecutive positions too.
  if (op == "phrase" || mode == "all") return fulltext_conj_docs(db, def.index_id, terms, lane, op == "phrase");
  ORV_ASSIGN(pairs, fulltext_payloads(db, def.index_id, terms, lane));
  std::vector<textindex::FtTermView> views;
  views.reserve(pairs.size());
  for (const auto& [t, list] : pairs) views.emplace_back(t, *list);
  const bool any = op == "fulltext" && mode == "any";
  if (!any) {
    for (const auto& v : views) {
      if (v.second.empty()) return Us{};
    }
  }
  if (op == "phrase") return textindex::phrase_candidate_docs(terms, views);
  return textindex::fulltext_candidate_docs(views, mode);
}

}  // namespace

Result<std::vector<std::string>> token_query_keys(std::string_view op, const Val& value, const schema::IndexDef& def) {
  if (op == "token") return textindex::query_token_keys(operand_text(value), def.options);
  std::vector<std::string> keys;
  // One item can yield several keys. They are appended flat, so "tokens_all" then asks for each
  // word of each item.
  auto add = [&](const Val& item) -> Result<void> {
    ORV_ASSIGN(std::vector<std::string> k, textindex::query_token_keys(operand_text(item), def.options));
    for (std::string& s : k) keys.push_back(std::move(s));
    return {};
  };
  // A List is unpacked for the two "tokens" operators only. The items "zzz", "beta", "zzz" end as
  // the keys "zzz", "beta", so each posting is fetched once.
  if (const val::List* items = value.if_list()) {
    for (const Val& item : *items) ORV_TRY(add(item));
  } else {
    ORV_TRY(add(value));
  }
  return textindex::unique_ordered(std::move(keys));
}

Result<std::vector<Nat>> index_candidates(Db& db, uint64_t index_id, std::string_view op, const Val& value,
                                          const Val& upper, uint8_t lane, const Val& options) {
  if (db.closed) return fail(error::Error::orvdb("database is closed"));
  auto found = db.indexes.find(index_id);
  if (found == db.indexes.end()) return schema_error("Index " + std::to_string(index_id) + " missing");
  // A reference into the handle's own map, one reason why the handle must not change while this
  // runs.
  const schema::IndexDef& def = found->second;
  // Comes before the operator is looked at, so an index that is not fresh reports that even for an
  // operator it does not support.
  ORV_ASSIGN(ixmaint::OverlayPtr ov, ixmaint::ixm_for_query(db, index_id, lane, "is not fresh"));
  // The helpers compare exact lower-case names, and errors quote this form: "Like" is reported as
  // 'like'.
  const std::string name = unicode::lower(op);
  switch (def.kind) {
    case schema::IndexDef::VALUE:
      return value_candidates(db, ov, index_id, name, value, upper, lane);
    case schema::IndexDef::TOKEN:
      return token_candidates(db, ov, def, name, value, lane);
    case schema::IndexDef::TRIGRAM:
      return trigram_candidates(db, ov, def, name, value, lane);
    default:
      return fulltext_candidates(db, def, name, value, lane, options);
  }
}

}  // namespace orvdb::db::index
