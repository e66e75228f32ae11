// A brute-force evaluator of the search documents and execution, for tests: the
// documents derived from the current content cells (numbered through the
// mapping realm), and a search that applies the ranking rules by scanning
// every document, without any index. Only for tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/search/docs.h"
#include "core/search/exec.h"
#include "core/search/query.h"
#include "core/search/reply.h"
#include "core/search/text.h"
#include "core/store/store.h"
#include "engine/index/textindex.h"
#include "engine/schema/db.h"
#include "engine/value/unicode.h"

namespace orvalin::store::search::model_test {

// A result as text, scores in hex so that they compare bit for bit.
inline std::string show_hits(const SearchResult& r) {
  // The kind is cast to `int` because a byte-sized value would be printed as a character. Marked
  // snippet pieces appear in angle brackets.
  std::ostringstream os;
  os << "total " << r.total << "\n";
  for (const Hit& h : r.hits) {
    os << "  R" << h.realm << " u" << h.u << " v" << h.v << " " << h.lane.name() << " k" << int(h.kind)
       << (h.current ? " cur " : " old ") << std::hexfloat << h.score << std::defaultfloat << " [";
    for (const Piece& p : h.snippet) os << (p.marked ? "<" : "") << p.text << (p.marked ? ">" : "") << "|";
    os << "]\n";
  }
  return os.str();
}

// `toks` keeps order and repeats: phrases are matched on neighbouring tokens, and the score counts
// how often a token occurs.
struct MDoc {
  uint64_t doc = 0;
  model::Addr addr;
  std::string text;    // document text
  std::string stored;  // segmented form
  uint8_t kind = 0;
  bool cur = false;
  std::vector<std::string> toks;  // FULLTEXT tokens of the stored form
};

// Uses the engine's own tokenizer, so the model is independent of the index but not of how text is
// split. A failure is reported and yields no tokens.
inline std::vector<std::string> tokens_of(const std::string& stored) {
  static const auto opts = orvdb::textindex::normalize_options(3, orvdb::val::Val());
  auto t = orvdb::textindex::query_fulltext_sequence(stored, *opts);
  EXPECT_TRUE(t);
  return t ? *t : std::vector<std::string>{};
}

// The documents the content calls for, in rebuild order, each numbered by
// its mapping cell (0 when it has none).
inline std::vector<MDoc> model_docs(Store& s) {
  std::vector<MDoc> out;
  for (const auto& [id, def] : s.db().realms) {
    auto r64 = id.to_u64();
    // Snapshot and export realms hold no searchable content, and numbers from `k32` up or beyond
    // 64 bits are skipped too.
    if (!r64 || *r64 == kSnapshotRealm || *r64 == kExportRealm || *r64 >= k32) continue;
    const uint64_t r = *r64;
    auto head = s.realm_head(r);
    EXPECT_TRUE(head);
    if (!head || !*head || (*head)->counter == 0) continue;
    for (uint64_t u = 1; u <= (*head)->counter; ++u) {
      for (model::Lane lane : {model::Lane::NL, model::Lane::NR}) {
        auto cells = s.list_raw(r, u, lane);
        EXPECT_TRUE(cells);
        // Maps each anchor, `v / kAnchorStride`, to its highest version with text. If the newest
        // cell is empty, the version below it counts as current.
        std::map<uint64_t, uint64_t> newest;
        for (const auto& [v, t] : *cells)
          if (v >= kAnchorStride && !t.empty()) newest[v / kAnchorStride] = std::max(newest[v / kAnchorStride], v);
        for (const auto& [v, t] : *cells) {
          // Below the first anchor just the u-Bahn's head cell in lane NL can give a document.
          if (!(v >= kAnchorStride || (v == kUHeadV && lane == model::Lane::NL))) continue;
          auto d = doc_text(v, t);
          if (!d) continue;
          MDoc m;
          m.addr = model::Addr{r, u, v, lane};
          auto mapped = doc_of(s, m.addr);
          EXPECT_TRUE(mapped);
          m.doc = mapped && *mapped ? **mapped : 0;
          m.text = d->text;
          m.stored = segment(d->text, true);
          m.kind = d->kind;
          // A head cell has no versions to compete with and is current by definition.
          m.cur = v < kAnchorStride || newest[v / kAnchorStride] == v;
          m.toks = tokens_of(m.stored);
          out.push_back(std::move(m));
        }
      }
    }
  }
  return out;
}

using Set = std::vector<uint64_t>;  // indexes into the model's documents, ascending doc

// Holds a fixed set of documents and a reference to the store, which has to outlive it. After a
// write or a rebuild a new model is needed.
class Model {
 public:
  Model(Store& s, std::vector<MDoc> docs) : s_(s), docs_(std::move(docs)) {
    // Puts index order in line with document order, so an ascending `Set` is also ascending by
    // document number.
    std::sort(docs_.begin(), docs_.end(), [](const MDoc& a, const MDoc& b) { return a.doc < b.doc; });
  }
  const std::vector<MDoc>& docs() const { return docs_; }

  Result<SearchResult> run(const Query& q, uint64_t limit, const Allowed& allowed) {
    if (!q.node) return fail(error::Error::msg("BAD_QUERY.empty"));
    // A limit of 0 is raised to 1 instead of returning nothing.
    limit = std::clamp<uint64_t>(limit, 1, kMaxLimit);
    ORV_ASSIGN(Set cands, eval(*q.node, std::nullopt));
    const Filters& f = q.filters;
    std::optional<std::vector<uint64_t>> realms;
    // No value in `realms` means no restriction, while an empty list matches nothing. Asking for 5
    // and 7 with just 7 allowed leaves 7; asking for 5 alone leaves an empty list and so no hits,
    // not an error.
    if (!f.realms.empty()) {
      ORV_ASSIGN(std::vector<uint64_t> r, resolve(f.realms));
      if (allowed) std::erase_if(r, [&](uint64_t x) { return std::count(allowed->begin(), allowed->end(), x) == 0; });
      realms = r;
    } else if (allowed) {
      realms = *allowed;
    }
    Set kept;
    for (uint64_t i : cands) {
      const MDoc& d = docs_[i];
      if (realms && std::count(realms->begin(), realms->end(), d.addr.realm) == 0) continue;
      if (f.lane && *f.lane != d.addr.lane) continue;
      if (!f.old && !d.cur) continue;
      if (!f.us.empty() && std::count(f.us.begin(), f.us.end(), d.addr.u) == 0) continue;
      if (f.kind && d.kind != (*f.kind == Kind::text ? 0 : 1)) continue;
      kept.push_back(i);
    }
    SearchResult out;
    // Taken before the limit applies, so it can exceed the number of hits returned.
    out.total = kept.size();
    std::vector<std::string> toks;
    double bonus = 0;
    // Word and phrase tokens are collected once each, so repeating a word in the query does not
    // raise the score. Each prefix or part adds a flat 1 to every kept document, even one that
    // matched through another branch of an OR.
    for (const Node* leaf : positives(*q.node)) {
      if (leaf->kind == Node::Kind::Word || leaf->kind == Node::Kind::Phrase) {
        ORV_ASSIGN(std::vector<std::string> leaf_toks, sequence(leaf->text));
        for (std::string& t : leaf_toks)
          if (std::find(toks.begin(), toks.end(), t) == toks.end()) toks.push_back(t);
      } else {
        bonus += 1;
      }
    }
    // BM25 over every document of the index.
    uint64_t total_tokens = 0;
    // The statistics include old versions and documents the filters dropped, so a filter changes
    // which hits appear but not their scores.
    for (const MDoc& d : docs_) total_tokens += d.toks.size();
    const uint64_t n = docs_.size();
    const double nn = static_cast<double>(std::max<uint64_t>(n, 1));
    // The floor of 1 keeps the division by `avgdl` below valid when there are no documents or no
    // tokens.
    const double avgdl = n == 0 ? 1.0 : std::max(static_cast<double>(total_tokens) / static_cast<double>(n), 1.0);
    std::vector<double> score(kept.size(), 0.0);
    for (const std::string& t : toks) {
      uint64_t df = 0;
      for (const MDoc& d : docs_) df += std::count(d.toks.begin(), d.toks.end(), t) > 0;
      // With 3 documents and the token in 1 of them this is ln(2.5 / 1.5 + 1), about 0.98. The
      // added 1 keeps the value positive even if every document has the token.
      const double idf = std::log(((nn - static_cast<double>(df)) + 0.5) / (static_cast<double>(df) + 0.5) + 1.0);
      for (size_t k = 0; k < kept.size(); ++k) {
        const MDoc& d = docs_[kept[k]];
        const auto c = std::count(d.toks.begin(), d.toks.end(), t);
        if (c == 0) continue;
        const double tf = static_cast<double>(c);
        const double dl = static_cast<double>(d.toks.size());
        // BM25 with k1 = 1.2 and b = 0.75. A document of average length with one occurrence scores
        // about the idf itself, since 2.2 / (1.2 + 1) is 1. Regrouping the terms can change the
        // last bits, which `show_hits` makes visible.
        score[k] += ((idf * tf) * 2.2) / ((((0.75 * dl) / avgdl) + 0.25) * 1.2 + tf);
      }
    }
    std::vector<std::pair<uint64_t, double>> ranked;
    for (size_t k = 0; k < kept.size(); ++k) ranked.emplace_back(kept[k], score[k] + bonus);
    std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return docs_[a.first].doc < docs_[b.first].doc;
    });
    // The cut uses the plain score, before names are raised below. With limit 1, a text at 2.0
    // keeps out a name at 1.9, although the name would have reached 3.85.
    if (ranked.size() > limit) ranked.resize(limit);
    for (const auto& [i, sc] : ranked) {
      const MDoc& d = docs_[i];
      Hit h;
      h.realm = d.addr.realm;
      h.u = d.addr.u;
      h.v = d.addr.v;
      h.lane = d.addr.lane;
      h.kind = d.kind;
      h.current = d.cur;
      // Names are lifted over texts: a plain 2.0 becomes 4.0.
      h.score = d.kind == 1 ? sc * 1.5 + 1.0 : sc;
      h.snippet = snippet(d.text, q);
      out.hits.push_back(std::move(h));
    }
    // Raising the names can change the order, so the hits are sorted again; the stable sort leaves
    // equal scores in document order.
    std::stable_sort(out.hits.begin(), out.hits.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
    return out;
  }

 private:
  // Each text is tried as a realm number first, with or without a leading R, and then as a name.
  // Names are compared trimmed and in lower case, and one shared by several realms selects them
  // all.
  Result<std::vector<uint64_t>> resolve(const std::vector<std::string>& texts) {
    std::vector<uint64_t> out;
    for (const std::string& t : texts) {
      std::string_view sv = orvdb::unicode::trim_white_space(t);
      while (!sv.empty() && (sv[0] == 'R' || sv[0] == 'r')) sv.remove_prefix(1);
      auto n = parse_decimal(sv);
      if (n && s_.realm_defined(*n)) {
        out.push_back(*n);
        continue;
      }
      bool found = false;
      const auto named = s_.realms();
      EXPECT_TRUE(named);
      for (const auto& [num, name] : *named) {
        if (orvdb::unicode::lower(orvdb::unicode::trim_white_space(name)) ==
            orvdb::unicode::lower(orvdb::unicode::trim_white_space(t))) {
          out.push_back(num);
          found = true;
        }
      }
      // One unknown realm fails the whole query instead of being ignored.
      if (!found) return fail(error::Error::msg("BAD_QUERY.realm_unknown", {{"value", t}}));
    }
    return out;
  }

  Set all(const std::optional<Set>& restriction) {
    if (restriction) return *restriction;
    Set out;
    for (uint64_t i = 0; i < docs_.size(); ++i) out.push_back(i);
    return out;
  }

  // Returns ascending indexes. `restriction` narrows the scan for prefixes and parts; words and
  // phrases ignore it, which is harmless because And intersects the results anyway.
  Result<Set> eval(const Node& n, const std::optional<Set>& restriction) {
    switch (n.kind) {
      case Node::Kind::Word:
      case Node::Kind::Phrase: {
        ORV_ASSIGN(std::vector<std::string> toks, sequence(n.text));
        Set out;
        // An empty sequence would be found in every document by `std::search`, so it is made to
        // match nothing.
        if (toks.empty()) return out;
        for (uint64_t i = 0; i < docs_.size(); ++i) {
          const auto& dt = docs_[i].toks;
          // The tokens must follow each other directly, so a word that splits into several tokens
          // is matched like a phrase.
          if (std::search(dt.begin(), dt.end(), toks.begin(), toks.end()) != dt.end()) out.push_back(i);
        }
        return out;
      }
      case Node::Kind::Prefix:
      case Node::Kind::Part: {
        if (chars_of(orvdb::unicode::casefold(n.text)).size() < 3)
          return fail(error::Error::msg("BAD_QUERY.prefix_short", {{"term", n.text}}));
        // The search runs over the segmented form, not the plain text. Prefix and Part differ just
        // in the flag given to `contains_str`.
        const std::string needle = orvdb::unicode::lower(n.text);
        Set out;
        for (uint64_t i : all(restriction))
          if (contains_str(orvdb::unicode::lower(docs_[i].stored), needle, n.kind == Node::Kind::Prefix))
            out.push_back(i);
        return out;
      }
      case Node::Kind::And: {
        std::optional<Set> cur;
        bool any = false;
        // The first pass takes words and phrases, the second the remaining positive kids, limited
        // to what is left. If a word finds nothing, a prefix beside it is not evaluated, so its
        // length error does not arise either.
        for (int pass = 0; pass < 2; ++pass) {
          for (const Node& k : n.kids) {
            const bool cheap = k.kind == Node::Kind::Word || k.kind == Node::Kind::Phrase;
            if (k.kind == Node::Kind::Not || cheap != (pass == 0)) continue;
            any = true;
            ORV_ASSIGN(Set r, eval(k, cur));
            cur = cur ? intersect(*cur, r) : r;
            if (cur->empty()) return Set{};
          }
        }
        // An And made up of exclusions alone gives an empty result, whereas a Not evaluated
        // directly is an error. Past this point `cur` holds a value.
        if (!any) return Set{};
        for (const Node& k : n.kids) {
          if (k.kind != Node::Kind::Not) continue;
          // Evaluating the excluded term within `cur` is enough, as removing other documents would
          // change nothing.
          ORV_ASSIGN(Set x, eval(k.kids.at(0), cur));
          cur = minus(*cur, x);
        }
        return *cur;
      }
      case Node::Kind::Or: {
        Set out;
        for (const Node& k : n.kids) {
          // Each branch gets the same restriction, not the result of the branch before it, and the
          // union drops duplicates.
          ORV_ASSIGN(Set r, eval(k, restriction));
          out = union_(out, r);
        }
        return out;
      }
      case Node::Kind::Not:
        return fail(error::Error::msg("BAD_QUERY.only_exclusions"));
    }
    return Set{};
  }

  // Used for looking up realms in `resolve`; the documents themselves are not read again.
  Store& s_;
  std::vector<MDoc> docs_;
};

}  // namespace orvalin::store::search::model_test
