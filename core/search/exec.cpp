#include "core/search/exec.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/search/internal.h"
#include "core/search/reply.h"
#include "core/search/text.h"
#include "core/store/index.h"
#include "engine/index/candidates.h"
#include "engine/index/ftmatch.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay_lookup.h"
#include "engine/schema/db.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::store::search {

using error::Error;
using orvdb::nat::Nat;
using orvdb::val::Val;

namespace {

using Docs = std::vector<uint64_t>;
using Restriction = std::optional<std::vector<uint64_t>>;

// Up to this many candidates, the filters read each candidate's record
// rather than whole postings.
constexpr size_t kFilterByRecord = 64;

using internal::elapsed_ms;

Result<Docs> value_docs(Store& store, uint64_t index, int64_t value) {
  ORV_ASSIGN(std::vector<Nat> list,
             orvdb::db::index::index_candidates(store.db(), index, "eq", Val(value), Val(), 0, Val()));
  return nats(list);
}

// The candidates (ascending) that the VALUE index lists under the value. The
// shared posting is read in place: the current-flag posting holds nearly
// every document, and copying it cost more than many queries.
Result<Docs> keep_listed(Store& store, uint64_t index, int64_t value, const Docs& cands) {
  orvdb::db::Db& db = store.db();
  if (db.closed || !db.indexes.contains(index)) {
    // The general path makes the errors.
    ORV_ASSIGN(Docs d, value_docs(store, index, value));
    return intersect(cands, d);
  }
  ORV_ASSIGN(orvdb::db::index::ixmaint::OverlayPtr ov,
             orvdb::db::index::ixmaint::ixm_for_query(db, index, 0, "is not fresh"));
  ORV_ASSIGN(orvdb::db::index::SharedPosting p,
             orvdb::db::index::ixmaint::ov_posting(db, ov, index, orvdb::db::index::Cond::eq(Val(value)), 0));
  Docs out;
  out.reserve(std::min(cands.size(), p->size()));
  auto at = p->begin();
  for (uint64_t d : cands) {
    at = std::lower_bound(at, p->end(), d, [](const Nat& n, uint64_t x) { return n.is_small() && n.small() < x; });
    if (at == p->end()) break;
    if (at->is_small() && at->small() == d) out.push_back(d);
  }
  return out;
}

uint64_t u64_of(const Val* f) {
  if (f == nullptr) return 0;
  if (const int64_t* i = f->if_int()) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  return 0;
}

// The fields of a search document that a run looks at: a number field that
// is missing or no natural number reads as 0, a missing text as "".
struct DocRec {
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  uint64_t lane = 0;
  uint64_t kind = 0;
  bool cur = false;
  std::string text;

  // A later pair of the same name wins, as in the record's Dict.
  void take(std::string_view name, Val& value) {
    if (name == "text") {
      if (std::string* t = value.if_str()) {
        text = std::move(*t);
      } else {
        text.clear();
      }
    } else if (name == "cur") {
      cur = value.if_int() != nullptr && *value.if_int() == 1;
    } else if (name == "realm") {
      realm = u64_of(&value);
    } else if (name == "u") {
      u = u64_of(&value);
    } else if (name == "v") {
      v = u64_of(&value);
    } else if (name == "lane") {
      lane = u64_of(&value);
    } else if (name == "kind") {
      kind = u64_of(&value);
    }
  }
};

// The document's record as the public record read gives it. Its fields come
// straight from the engine's decoded record, without building the record's
// Dict and copying the text into it; the public read answers where it
// would add more than those fields (a closed handle, dynamic addresses).
Result<std::optional<DocRec>> record(Store& store, uint64_t doc) {
  orvdb::db::Db& db = store.db();
  if (db.closed || db.dyn_mode_default != orvdb::db::DynMode::Off) {
    ORV_ASSIGN(std::optional<Val> rec, db.get(Nat(kSearchRealm), Nat(doc), 0, std::nullopt, std::nullopt, false));
    if (!rec) return std::optional<DocRec>();
    DocRec out;
    if (orvdb::val::Dict* d = rec->if_dict())
      for (auto& [name, value] : *d) out.take(name, value);
    return std::optional<DocRec>(std::move(out));
  }
  ORV_ASSIGN(std::optional<orvdb::db::dense::DenseRecord> rec, db.get_internal(Nat(kSearchRealm), Nat(doc), 0));
  if (!rec) return std::optional<DocRec>();
  DocRec out;
  for (auto& [name, value] : rec->fields) out.take(name, value);
  return std::optional<DocRec>(std::move(out));
}

// Every CJK character is encoded from lead byte 0xE3 up, and a byte that
// high never continues a character, so only those bytes need decoding.
bool holds_cjk(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) < 0xE3) continue;
    if (is_cjk(char_at(s, i).first)) return true;
  }
  return false;
}

// Whether a character's folding holds a character of the other kind (word
// or not): with none of them and no CJK character, the FULLTEXT tokens of a
// text are its runs of word characters.
bool folds_apart(uint32_t cp) {
  static const std::vector<uint32_t> apart = [] {
    std::vector<uint32_t> out;
    for (const orvdb::unicode::MapEntry& e : orvdb::unicode::casefold_table()) {
      const bool word = orvdb::unicode::is_word_char(e.cp);
      const std::string_view f(e.to);
      for (size_t i = 0; i < f.size(); i += char_at(f, i).second) {
        if (orvdb::unicode::is_word_char(char_at(f, i).first) != word) {
          out.push_back(e.cp);
          break;
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return std::binary_search(apart.begin(), apart.end(), cp);
}

// The byte where token k (from 0) of the text starts, found while the
// tokens are the runs of word characters; none where a character before it
// folds apart or is a CJK one, or where the text has fewer tokens.
std::optional<size_t> token_byte(std::string_view text, uint64_t k) {
  uint64_t seen = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (cp >= 0x80) {
      std::tie(cp, len) = char_at(text, i);
      if (is_cjk(cp) || folds_apart(cp)) return std::nullopt;
    }
    const bool word = orvdb::unicode::is_word_char(cp);
    if (word && !in_word) {
      if (seen == k) return i;
      ++seen;
    }
    in_word = word;
    i += len;
  }
  return std::nullopt;
}

// Records a run has read already, by document, so that the filters and the
// hits do not read them again.
using Records = std::unordered_map<uint64_t, DocRec>;
// The text bytes the records of checked candidates may hold at most.
constexpr size_t kKeptTextBytes = size_t{16} << 20;

struct Kept {
  Records records;
  size_t text_bytes = 0;
};

Result<Docs> eval_at(Store& store, PostingCache& cache, const Node& n, const Restriction& restriction, int depth,
                     Kept* kept);

Result<Docs> eval_terms(Store& store, PostingCache& cache, const std::string& text, bool phrase) {
  ORV_ASSIGN(std::vector<std::string> toks, sequence(text));
  if (toks.empty()) return Docs{};
  if (toks.size() == 1) {
    ORV_ASSIGN(orvdb::db::index::SharedFtList p, posting(store, cache, toks[0]));
    std::vector<Nat> us;
    us.reserve(p->size());
    for (const auto& e : *p) us.push_back(e.u);
    return nats(us);
  }
  if (phrase) {
    // A phrase: the engine walks the terms' payloads from the rarest one and
    // decodes positions only for the documents all terms share, instead of
    // whole lists.
    ORV_ASSIGN(std::vector<Nat> docs, orvdb::db::index::fulltext_conj_docs(store.db(), kIxText, toks, 0, true));
    return nats(docs);
  }
  // A word of several tokens (CJK runs, joined words) keeps its decoded
  // lists: measured, the walk was no faster for their short lists.
  std::vector<orvdb::textindex::FtTermView> pairs;
  std::unordered_set<std::string_view> seen;
  for (const std::string& t : toks) {
    ORV_ASSIGN(orvdb::db::index::SharedFtList p, posting(store, cache, t));
    if (p->empty()) return Docs{};
    if (seen.insert(t).second) pairs.emplace_back(t, std::span<const orvdb::textindex::FtPosting>(*p));
  }
  const std::vector<Nat> docs = orvdb::textindex::phrase_candidate_docs(toks, pairs);
  return nats(docs);
}

// The candidates (ascending) whose text holds the lower-cased needle (at a
// word start with `at_start`). Records read here are kept for the filters
// and the hits, up to kKeptTextBytes of text.
Result<Docs> check_texts(Store& store, const Docs& cands, const std::string& needle, bool at_start, Kept* kept) {
  Docs out;
  for (uint64_t d : cands) {
    if (kept != nullptr) {
      if (auto it = kept->records.find(d); it != kept->records.end()) {
        if (lower_text_contains(it->second.text, needle, at_start)) out.push_back(d);
        continue;
      }
    }
    ORV_ASSIGN(std::optional<DocRec> rec, record(store, d));
    if (!rec) continue;
    if (!lower_text_contains(rec->text, needle, at_start)) continue;
    out.push_back(d);
    if (kept != nullptr && kept->text_bytes + rec->text.size() <= kKeptTextBytes) {
      kept->text_bytes += rec->text.size();
      kept->records.emplace(d, std::move(*rec));
    }
  }
  return out;
}

// A word beginning is matched on the lower-cased text, while the term list
// holds case-folded tokens. The two differ only around the few characters
// whose folding is not their lower case (U+00DF folds to "ss", U+01F0 to
// "j" and a mark that ends the token, U+0345 to a Greek letter that joins
// the token). These are those characters' foldings as the term list sees
// them.
struct FoldGaps {
  struct Run {
    std::string text;    // word characters of a folding, from a token start in it
    bool inner = false;  // the run starts after a non-word character of the folding
    bool ends = false;   // a non-word character of the folding ends the token after it
  };
  std::vector<Run> runs;
  // The last character of each folding after which one view starts a new
  // word and the other does not.
  std::vector<uint32_t> edges;
};

const FoldGaps& fold_gaps() {
  static const FoldGaps gaps = [] {
    FoldGaps out;
    std::vector<uint32_t> cps;
    for (const orvdb::unicode::MapEntry& e : orvdb::unicode::casefold_table()) cps.push_back(e.cp);
    for (const orvdb::unicode::MapEntry& e : orvdb::unicode::lower_table()) cps.push_back(e.cp);
    std::sort(cps.begin(), cps.end());
    cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
    for (uint32_t c : cps) {
      std::string one;
      orvdb::utf8::append(one, c);
      const std::string low = orvdb::unicode::lower(one), fold = orvdb::unicode::casefold(one);
      if (low == fold) continue;
      for (size_t i = 0; i < fold.size();) {
        const size_t start = i;
        while (i < fold.size() && orvdb::unicode::is_word_char(char_at(fold, i).first)) i += char_at(fold, i).second;
        if (i > start) out.runs.push_back({fold.substr(start, i - start), start > 0, i < fold.size()});
        if (i < fold.size()) i += char_at(fold, i).second;
      }
      const uint32_t last = char_before(fold, fold.size());
      if (orvdb::unicode::is_word_char(char_before(low, low.size())) != orvdb::unicode::is_word_char(last))
        out.edges.push_back(last);
    }
    std::sort(out.edges.begin(), out.edges.end());
    out.edges.erase(std::unique(out.edges.begin(), out.edges.end()), out.edges.end());
    return out;
  }();
  return gaps;
}

// Whether a token starting with the needle could owe part of its first
// needle.size() bytes to one of the foldings above.
bool fold_may_differ(std::string_view needle) {
  for (const FoldGaps::Run& r : fold_gaps().runs) {
    for (size_t i = 0; i < needle.size() && (i == 0 || !r.inner); ++i) {
      if (r.ends && i + r.text.size() < needle.size()) continue;
      const size_t m = std::min(r.text.size(), needle.size() - i);
      if (needle.compare(i, m, r.text, 0, m) == 0) return true;
    }
  }
  return false;
}

// A word beginning through the FULLTEXT term list: the documents of every
// term starting with it. Only a beginning that is its own lower case and
// folding (the caller's check) and of word characters that are not CJK ones
// is looked up so (none otherwise). No character of fold_gaps() lower-cases
// to such characters, so a document found so differs from the text check
// only where a character of fold_gaps() stands in or just before the match.
// Those documents are checked against their text as before: all found ones
// where a folding may stand in the match, and those that the TRIGRAM index
// lists with an edge character right before the beginning's first two
// characters.
Result<std::optional<Docs>> prefix_by_terms(Store& store, const std::string& needle, const Restriction& restriction,
                                            Kept* kept) {
  const std::u32string chars = chars_of(needle);
  if (chars.size() < 2 || !std::all_of(chars.begin(), chars.end(), [](char32_t c) {
        const auto cp = static_cast<uint32_t>(c);
        return orvdb::unicode::is_word_char(cp) && !is_cjk(cp);
      })) {
    return std::optional<Docs>();
  }
  ORV_ASSIGN(std::vector<Nat> list, orvdb::db::index::fulltext_prefix_docs(store.db(), kIxText, needle, 0));
  Docs found = nats(list);
  if (restriction) found = intersect(found, *restriction);
  Docs check;
  if (fold_may_differ(needle)) check = found;
  for (uint32_t edge : fold_gaps().edges) {
    std::string probe;
    orvdb::utf8::append(probe, edge);
    for (size_t k = 0; k < 2; ++k) orvdb::utf8::append(probe, static_cast<uint32_t>(chars[k]));
    ORV_ASSIGN(list,
               orvdb::db::index::index_candidates(store.db(), kIxParts, "icontains", Val(probe), Val(), 0, Val()));
    Docs near = nats(list);
    if (restriction) near = intersect(near, *restriction);
    if (!near.empty()) check = union_(check, near);
  }
  if (check.empty()) return std::optional<Docs>(std::move(found));
  ORV_ASSIGN(Docs passed, check_texts(store, check, needle, true, kept));
  return std::optional<Docs>(union_(minus(found, check), passed));
}

Result<Docs> eval_checked(Store& store, const Node& n, const Restriction& restriction, Kept* kept) {
  const std::string f = orvdb::unicode::casefold(n.text);
  if (chars_of(f).size() < 3) return fail(Error::msg("BAD_QUERY.prefix_short", {{"term", n.text}}));
  const std::string needle = orvdb::unicode::lower(n.text);
  const bool at_start = n.kind == Node::Kind::Prefix;
  if (at_start && needle == f) {
    ORV_ASSIGN(std::optional<Docs> by_terms, prefix_by_terms(store, needle, restriction, kept));
    if (by_terms) return std::move(*by_terms);
  }
  // Parts, and beginnings the term list cannot answer: the TRIGRAM
  // candidates, each checked against its text.
  ORV_ASSIGN(std::vector<Nat> list,
             orvdb::db::index::index_candidates(store.db(), kIxParts, "icontains", Val(f), Val(), 0, Val()));
  Docs cands = nats(list);
  if (restriction) cands = intersect(cands, *restriction);
  return check_texts(store, cands, needle, at_start, kept);
}

// An And narrows with its own running result only: cheap children first,
// then the checked ones and nested groups, then the exclusions.
Result<Docs> eval_and(Store& store, PostingCache& cache, const Node& n, int depth, Kept* kept) {
  Restriction current;
  bool any = false;
  auto pass = [&](auto&& wanted) -> Result<bool> {
    for (const Node& k : n.kids) {
      if (!wanted(k.kind)) continue;
      any = true;
      ORV_ASSIGN(Docs r, eval_at(store, cache, k, current, depth + 1, kept));
      current = current ? intersect(*current, r) : std::move(r);
      if (current->empty()) return false;
    }
    return true;
  };
  ORV_ASSIGN(bool go, pass([](Node::Kind k) { return k == Node::Kind::Word || k == Node::Kind::Phrase; }));
  if (!go) return Docs{};
  ORV_ASSIGN(go, pass([](Node::Kind k) {
               return k == Node::Kind::Prefix || k == Node::Kind::Part || k == Node::Kind::And ||
                      k == Node::Kind::Or;
             }));
  if (!go) return Docs{};
  if (!any) return Docs{};
  for (const Node& k : n.kids) {
    if (k.kind != Node::Kind::Not || k.kids.empty()) continue;
    ORV_ASSIGN(Docs x, eval_at(store, cache, k.kids.front(), current, depth + 2, kept));
    current = minus(*current, x);
  }
  return std::move(*current);
}

Result<Docs> eval_at(Store& store, PostingCache& cache, const Node& n, const Restriction& restriction, int depth,
                     Kept* kept) {
  if (depth > kMaxDepth) return fail(Error::msg("BAD_QUERY"));
  switch (n.kind) {
    case Node::Kind::Word:
    case Node::Kind::Phrase:
      return eval_terms(store, cache, n.text, n.kind == Node::Kind::Phrase);
    case Node::Kind::Prefix:
    case Node::Kind::Part:
      return eval_checked(store, n, restriction, kept);
    case Node::Kind::And:
      return eval_and(store, cache, n, depth, kept);
    case Node::Kind::Or: {
      Docs out;
      for (const Node& k : n.kids) {
        ORV_ASSIGN(Docs r, eval_at(store, cache, k, restriction, depth + 1, kept));
        out = union_(out, r);
      }
      return out;
    }
    case Node::Kind::Not:
      return fail(Error::msg("BAD_QUERY.only_exclusions"));
  }
  return Docs{};
}

// The BM25 scores of the candidates (ascending), in their order.
Result<std::vector<double>> bm25(Store& store, PostingCache& cache, const Docs& cands,
                                 const std::vector<std::string>& tokens) {
  std::vector<double> scores(cands.size(), 0.0);
  if (cands.empty()) return scores;
  std::vector<Nat> wanted;
  wanted.reserve(cands.size());
  for (uint64_t d : cands) wanted.emplace_back(d);
  ORV_ASSIGN(orvdb::db::index::FtDocLengths lens, orvdb::db::index::fulltext_doc_lengths(store.db(), kIxText, 0, wanted));
  const double n_docs = static_cast<double>(std::max<uint64_t>(lens.documents, 1));
  const double avgdl = lens.documents == 0
                           ? 1.0
                           : std::max(static_cast<double>(lens.total_tokens) / static_cast<double>(lens.documents), 1.0);
  auto add = [&](size_t at, double idf, double tf) {
    auto l = lens.lens.find(wanted[at]);
    const double dl = l == lens.lens.end() ? 1.0 : static_cast<double>(l->second);
    scores[at] += ((idf * tf) * 2.2) / ((((0.75 * dl) / avgdl) + 0.25) * 1.2 + tf);
  };
  auto idf_of = [&](uint64_t documents) {
    const double df = static_cast<double>(documents);
    return std::log(((n_docs - df) + 0.5) / (df + 0.5) + 1.0);
  };
  for (const std::string& t : tokens) {
    if (auto hit = cache.find(t); hit != cache.end()) {
      // A list the run has decoded already (a word's).
      const orvdb::db::index::FtList& p = *hit->second;
      const double idf = idf_of(p.size());
      for (const auto& e : p) {
        std::optional<uint64_t> d = e.u.to_u64();
        if (!d) continue;
        auto it = std::lower_bound(cands.begin(), cands.end(), *d);
        if (it == cands.end() || *it != *d) continue;
        add(static_cast<size_t>(it - cands.begin()), idf, static_cast<double>(e.positions.size()));
      }
      continue;
    }
    // Otherwise only the term's document count and the candidates' position
    // counts are read, not its whole list.
    ORV_ASSIGN(orvdb::db::index::FtTermCounts c,
               orvdb::db::index::fulltext_term_counts(store.db(), kIxText, t, 0, wanted));
    const double idf = idf_of(c.documents);
    for (const auto& [at, tf] : c.held) add(at, idf, static_cast<double>(tf));
  }
  return scores;
}

}  // namespace

Result<orvdb::db::index::SharedFtList> posting(Store& store, PostingCache& cache, const std::string& term) {
  if (auto it = cache.find(term); it != cache.end()) return it->second;
  ORV_ASSIGN(orvdb::db::index::SharedFtList p, orvdb::db::index::fulltext_term_posting(store.db(), kIxText, term, 0));
  cache.emplace(term, p);
  return p;
}

Result<std::vector<uint64_t>> eval(Store& store, PostingCache& cache, const Node& node,
                                   const std::optional<std::vector<uint64_t>>& restriction) {
  return eval_at(store, cache, node, restriction, 1, nullptr);
}

Result<std::vector<uint64_t>> resolve_realms(Store& store, const std::vector<std::string>& texts) {
  std::vector<uint64_t> out;
  std::optional<std::vector<std::pair<uint64_t, std::string>>> named;
  for (const std::string& t : texts) {
    std::string_view s = orvdb::unicode::trim_white_space(t);
    while (!s.empty() && (s[0] == 'R' || s[0] == 'r')) s.remove_prefix(1);
    if (std::optional<uint64_t> n = parse_decimal(s); n && store.db().has_realm(Nat(*n))) {
      out.push_back(*n);
      continue;
    }
    if (!named) {
      ORV_ASSIGN(auto list, store.realms());
      named = std::move(list);
    }
    const std::string want = orvdb::unicode::lower(orvdb::unicode::trim_white_space(t));
    bool found = false;
    for (const auto& [number, name] : *named) {
      if (orvdb::unicode::lower(orvdb::unicode::trim_white_space(name)) == want) {
        out.push_back(number);
        found = true;
      }
    }
    if (!found) return fail(Error::msg("BAD_QUERY.realm_unknown", {{"value", t}}));
  }
  return out;
}

Result<SearchResult> search_query(Store& store, const Query& query, uint64_t limit, const Allowed& allowed) {
  const auto start = std::chrono::steady_clock::now();
  if (!query.node) return fail(Error::msg("BAD_QUERY.empty"));
  if (!store.search_state().on) return fail(Error::msg("NOT_AVAILABLE.search_index"));
  limit = std::clamp<uint64_t>(limit, 1, kMaxLimit);

  PostingCache cache;
  Kept checked;
  ORV_ASSIGN(Docs cands, eval_at(store, cache, *query.node, std::nullopt, 1, &checked));
  Records& records = checked.records;

  // Realm restriction.
  std::optional<std::vector<uint64_t>> realms;
  const Filters& f = query.filters;
  if (!f.realms.empty()) {
    ORV_ASSIGN(std::vector<uint64_t> r, resolve_realms(store, f.realms));
    if (allowed) {
      std::erase_if(r, [&](uint64_t x) { return std::find(allowed->begin(), allowed->end(), x) == allowed->end(); });
    }
    realms = std::move(r);
  } else if (allowed) {
    realms = *allowed;
  }
  if (realms) {
    std::sort(realms->begin(), realms->end());
    realms->erase(std::unique(realms->begin(), realms->end()), realms->end());
  }
  if (cands.size() <= kFilterByRecord) {
    // Few candidates: their own records answer the filters; the postings of
    // realm, lane and currency hold nearly every document.
    Docs kept;
    for (uint64_t d : cands) {
      std::optional<DocRec> rec;
      if (auto it = records.find(d); it != records.end()) {
        rec = std::move(it->second);
        records.erase(it);
      } else {
        ORV_ASSIGN(rec, record(store, d));
      }
      if (!rec) continue;
      if (realms && !std::binary_search(realms->begin(), realms->end(), rec->realm)) continue;
      if (f.lane && rec->lane != f.lane->number()) continue;
      if (!f.old && !rec->cur) continue;
      kept.push_back(d);
      records.emplace(d, std::move(*rec));
    }
    cands = std::move(kept);
  } else {
    if (realms) {
      Docs in_realms;
      for (uint64_t r : *realms) {
        if (r > static_cast<uint64_t>(INT64_MAX)) continue;
        ORV_ASSIGN(Docs d, value_docs(store, kIxRealm, static_cast<int64_t>(r)));
        in_realms = union_(in_realms, d);
      }
      cands = intersect(cands, in_realms);
    }
    if (f.lane) {
      ORV_ASSIGN(cands, keep_listed(store, kIxLane, f.lane->number(), cands));
    }
    if (!f.old) {
      ORV_ASSIGN(cands, keep_listed(store, kIxCur, 1, cands));
    }
  }
  if (!f.us.empty() || f.kind) {
    Docs kept;
    for (uint64_t d : cands) {
      std::optional<DocRec> rec;
      if (auto it = records.find(d); it != records.end()) {
        rec = std::move(it->second);
      } else {
        ORV_ASSIGN(rec, record(store, d));
      }
      if (!rec) continue;
      const uint64_t u = rec->u;
      const uint64_t kind = rec->kind;
      const bool u_ok = f.us.empty() || std::find(f.us.begin(), f.us.end(), u) != f.us.end();
      const bool kind_ok = !f.kind || kind == (*f.kind == Kind::text ? 0u : 1u);
      if (u_ok && kind_ok) {
        kept.push_back(d);
        records.insert_or_assign(d, std::move(*rec));
      }
    }
    cands = std::move(kept);
  }
  SearchResult out;
  out.total = cands.size();

  // Ranking terms and the bonus of word beginnings and parts.
  std::vector<std::string> tokens;
  std::unordered_set<std::string> seen;
  double bonus = 0;
  // The first token of each positive leaf, when all are words or phrases.
  std::vector<std::string> firsts;
  bool by_positions = true;
  for (const Node* leaf : positives(*query.node)) {
    if (leaf->kind == Node::Kind::Word || leaf->kind == Node::Kind::Phrase) {
      ORV_ASSIGN(std::vector<std::string> toks, sequence(leaf->text));
      if (!toks.empty()) firsts.push_back(toks.front());
      for (std::string& t : toks)
        if (seen.insert(t).second) tokens.push_back(std::move(t));
    } else {
      bonus += 1;
      by_positions = false;
    }
  }
  // A hit's first mark starts at or after the first position of one of
  // those tokens in the lists the run has decoded: the snippet need not
  // look at the text before it. Without every list at hand, it looks from
  // the text's start.
  std::vector<const orvdb::db::index::FtList*> first_lists;
  for (const std::string& t : firsts) {
    auto it = by_positions ? cache.find(t) : cache.end();
    if (it == cache.end()) {
      by_positions = false;
      break;
    }
    first_lists.push_back(it->second.get());
  }
  auto first_position = [&](uint64_t doc) {
    std::optional<uint64_t> k;
    if (!by_positions) return k;
    const Nat u(doc);
    for (const orvdb::db::index::FtList* l : first_lists) {
      auto it = std::lower_bound(l->begin(), l->end(), u,
                                 [](const orvdb::textindex::FtPosting& e, const Nat& x) { return e.u < x; });
      if (it == l->end() || it->u != u || it->positions.empty()) continue;
      const uint64_t p = *std::min_element(it->positions.begin(), it->positions.end());
      k = k ? std::min(*k, p) : p;
    }
    return k;
  };
  ORV_ASSIGN(std::vector<double> scores, bm25(store, cache, cands, tokens));
  std::vector<std::pair<uint64_t, double>> ranked;
  ranked.reserve(cands.size());
  for (size_t i = 0; i < cands.size(); ++i) ranked.emplace_back(cands[i], scores[i] + bonus);
  auto better = [](const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) {
    if (a.second > b.second) return true;
    if (b.second > a.second) return false;
    return a.first < b.first;
  };
  if (ranked.size() > limit) {
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end(), better);
    ranked.resize(limit);
  } else {
    std::sort(ranked.begin(), ranked.end(), better);
  }

  for (const auto& [doc, score] : ranked) {
    std::optional<DocRec> rec;
    if (auto it = records.find(doc); it != records.end()) {
      rec = std::move(it->second);
    } else {
      ORV_ASSIGN(rec, record(store, doc));
    }
    if (!rec) continue;
    Hit h;
    h.realm = rec->realm;
    h.u = rec->u;
    h.v = rec->v;
    h.lane = rec->lane == 1 ? model::Lane::NR : model::Lane::NL;
    h.kind = rec->kind == 1 ? kKindName : kKindText;
    h.current = rec->cur;
    std::string text = std::move(rec->text);
    std::optional<size_t> marks_from;
    if (holds_cjk(text)) {
      text.clear();
      if (store.realm_defined(h.realm)) {
        auto cell = store.db().get_cell_value(Nat(h.realm), Nat(h.u), Nat(h.v), h.lane.number());
        if (cell && *cell && (*cell)->if_str() != nullptr) {
          const std::string& source = *(*cell)->if_str();
          if (h.lane == model::Lane::NL && h.v >= kAnchorStride)
            out.titles.emplace(std::make_tuple(h.realm, h.u, h.v), export_::anchor_title(source));
          if (std::optional<DocText> d = doc_text(h.v, source)) text = std::move(d->text);
        }
      }
    } else if (std::optional<uint64_t> k = first_position(doc)) {
      marks_from = token_byte(text, *k);
    }
    h.snippet = snippet_after(text, query, marks_from);
    h.score = h.kind == kKindName ? score * 1.5 + 1.0 : score;
    out.hits.push_back(std::move(h));
  }
  std::stable_sort(out.hits.begin(), out.hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
  out.marks = query.marks();
  out.terms = query.terms();
  out.ms = elapsed_ms(start);
  return out;
}

Result<SearchResult> search(Store& store, std::string_view text, uint64_t limit, const Allowed& allowed) {
  ORV_ASSIGN(Query q, parse(text));
  std::optional<Rebuilt> built;
  if (!store.search_state().on) {
    // A read-only store (an opened backup) cannot take the rebuild's writes.
    if (store.is_archive()) return fail(Error::msg("NOT_AVAILABLE.search_index"));
    ORV_ASSIGN(Rebuilt b, rebuild(store));
    built = b;
  }
  ORV_ASSIGN(SearchResult r, search_query(store, q, limit, allowed));
  r.built = built;
  return r;
}

}  // namespace orvalin::store::search
