// Test support for u lists and buckets: a bucket as text (its
// representation included), so that tests compare buckets with readable
// differences; u values and the index kinds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "engine/index/value_map.h"
#include "engine/schema/defs.h"
#include "engine/value/bigint.h"
#include "engine/value/nat.h"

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

// The index kinds documents are appended under.
inline constexpr uint8_t kValue = schema::IndexDef::VALUE, kToken = schema::IndexDef::TOKEN,
                         kTrigram = schema::IndexDef::TRIGRAM, kFulltext = schema::IndexDef::FULLTEXT;

// 2^k, for u values past 64 bits.
inline nat::Nat pow2(unsigned k) { return nat::Nat::from_big(big::BigInt::pow_ui(2, k)); }

// The u values as a list.
inline std::vector<nat::Nat> nats(std::initializer_list<uint64_t> us) {
  std::vector<nat::Nat> out;
  for (uint64_t u : us) out.emplace_back(u);
  return out;
}

}  // namespace orvdb::db::index::testutil
