// Test support: a bucket as text (its representation included), so that
// tests compare buckets with readable differences.
#pragma once

#include <string>
#include <variant>

#include "engine/index/value_map.h"

namespace orvdb::db::index::testutil {

inline std::string describe(const Bucket& b) {
  std::string s;
  if (const UList* l = b.ulist()) {
    s = std::holds_alternative<UList::U32>(l->rep)   ? "U32["
        : std::holds_alternative<UList::U64>(l->rep) ? "U64["
                                                     : "Big[";
    for (const nat::Nat& u : l->to_nats()) s += u.to_string() + ",";
  } else if (const TermPostings* tp = b.term_postings()) {
    s = "TP[";
    for (const textindex::FtPosting& p : *tp) {
      s += p.u.to_string() + ":";
      for (uint64_t x : p.positions) s += std::to_string(x) + ".";
      s += ",";
    }
  } else {
    s = "DL[";
    for (const auto& d : *b.doc_lengths()) s += d.first.to_string() + ":" + std::to_string(d.second) + ",";
  }
  return s + "]";
}

}  // namespace orvdb::db::index::testutil
