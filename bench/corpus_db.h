// The shared corpus (corpus.h) in a database, for the index and search
// benchmarks: realm 1 with the shape (id u64, body utf8) as its default,
// document k at u = k + 1 with id k + 1, written in committed dense batches
// of 5,000, and the indexes the caller asks for (created before the data).
// Maintenance at commit is off, so only the benchmark builds.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_util.h"
#include "bench/corpus.h"
#include "engine/schema/dense.h"
#include "engine/value/codec.h"

namespace orvbench {

// Made once per process.
inline const Corpus& shared_corpus() {
  static const Corpus c = make_corpus();
  return c;
}

struct CorpusDb : OrvHandle {
  static constexpr uint64_t kShape = 1;

  // `indexes` creates the indexes (errors through check()).
  CorpusDb(std::string_view program, const std::function<bool(CorpusDb&)>& indexes) : OrvHandle(program) {
    using orvdb::nat::Nat;
    if (!db) return;
    using T = orvdb::codec::TypeCode;
    std::vector<orvdb::codec::FieldDef> fields(2);
    fields[0].v = Nat(1);
    fields[0].name = "id";
    fields[0].type = T::U64;
    fields[1].v = Nat(2);
    fields[1].name = "body";
    fields[1].type = T::Utf8;
    if (!check(db->create_realm(Nat(1), "docs", "", std::nullopt, Nat(0))) ||
        !check(db->create_shape(kShape, Nat(1), "doc", std::move(fields), "")) ||
        !check(db->set_realm_default_shape(Nat(1), kShape)) || !indexes(*this) || !check(db->commit())) {
      db.reset();
      return;
    }
    db->config.index.maintenance = false;
    const auto& docs = shared_corpus().docs;
    constexpr uint64_t kBatch = 5000;
    for (uint64_t first = 0; first < docs.size(); first += kBatch) {
      if (!write(first, std::min<uint64_t>(kBatch, docs.size() - first), true)) {
        db.reset();
        return;
      }
    }
  }

  // Writes documents first .. first + n - 1 of the corpus (their u and ids).
  bool write(uint64_t first, uint64_t n, bool commit, const std::vector<std::string>* texts = nullptr) {
    const auto& docs = texts ? *texts : shared_corpus().docs;
    orvdb::db::dense::DenseRows::Columns c;
    c.count = n;
    std::vector<uint64_t> ids;
    orvdb::db::dense::ColData::Texts t;
    t.text = true;
    t.offsets.push_back(0);
    for (uint64_t k = first; k < first + n; ++k) {
      ids.push_back(k + 1);
      const std::string& d = docs[texts ? k - first : k];
      t.area.insert(t.area.end(), d.begin(), d.end());
      t.offsets.push_back(t.area.size());
    }
    c.columns.push_back(orvdb::db::dense::ColData{std::move(ids)});
    c.columns.push_back(orvdb::db::dense::ColData{std::move(t)});
    return check(db->put_dense_batch(orvdb::nat::Nat(1), orvdb::nat::Nat(first + 1),
                                     orvdb::db::dense::DenseRows{std::move(c)}, kShape, {}, 0, commit));
  }

  bool add_index(uint64_t id, const char* name, int64_t v, const char* kind) {
    return check(db->create_index_ext(id, orvdb::nat::Nat(1), name, orvdb::val::Val(v),
                                      kind ? orvdb::val::Val(kind) : orvdb::val::Val(), orvdb::val::Val(), std::nullopt,
                                      std::nullopt, std::nullopt, ""));
  }
};

}  // namespace orvbench
