// The overlay of unmerged index changes and the lookups through it: a model
// of random writes after a build checked against a brute force (incremental
// against cold overlays, across commits, rollbacks and a reopen), the rules
// case by case, the byte budget, a failing read, and two threads publishing
// one overlay through one cache.
#include "engine/index/overlay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/index/doclen.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay_lookup.h"
#include "engine/index/state.h"
#include "engine/index/textindex.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/index/value_map.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/layout_create.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/value/query.h"

namespace orvdb::db::index::ixmaint {
namespace {

using lifecycle_test::outcome;
using nat::Nat;
using platform::FaultFs;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;
using Us = std::vector<Nat>;

Us us_of(std::initializer_list<uint64_t> list) {
  Us out;
  for (uint64_t u : list) out.emplace_back(u);
  return out;
}

// ---- apply_overlay ----

TEST(IndexOverlay, ApplyOverlay) {
  struct Case {
    const char* name;
    Us persisted;
    URanges ranges;
    Us added;
    Us want;
  } cases[] = {
      {"re-indexed u dropped, added united", us_of({1, 2, 3, 7}), {{2, 3}}, us_of({3, 9}), us_of({1, 3, 7, 9})},
      {"nothing to apply", us_of({1, 2}), {}, {}, us_of({1, 2})},
      {"all covered", us_of({4, 5, 6}), {{1, 10}}, {}, {}},
      {"several ranges", us_of({1, 3, 5, 7, 9}), {{2, 3}, {6, 8}}, us_of({2}), us_of({1, 2, 5, 9})},
      {"only added", {}, {{1, 1}}, us_of({1}), us_of({1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_overlay(c.persisted, c.ranges, c.added), c.want);
  }
}

// ---- A database with indexes on realm 1 ----

struct Registered {
  Registered() { register_hooks(); }
};

constexpr uint64_t kById = 1;     // VALUE on v1 (BASE)
constexpr uint64_t kByState = 2;  // VALUE on v3 (BASE, enum)
constexpr uint64_t kTok = 3;      // TOKEN on v2 (BASE)
constexpr uint64_t kTri = 4;      // TRIGRAM on v12 (extension)
constexpr uint64_t kFt = 5;       // FULLTEXT on v2
constexpr uint64_t kByTag = 6;    // VALUE on v9 (shape 2 only, not BASE)
constexpr uint64_t kPackedFrom = 200, kPackedTo = 260;

struct IndexSpec {
  uint64_t id;
  const char* name;
  uint64_t v;
  const char* kind;
};
constexpr IndexSpec kIndexes[] = {{kById, "by_id", 1, "VALUE"}, {kByState, "by_state", 3, "VALUE"},
                                  {kTok, "tok", 2, "TOKEN"},    {kTri, "tri", dense_test::kNoteV, "TRIGRAM"},
                                  {kFt, "ft", 2, "FULLTEXT"},    {kByTag, "by_tag", 9, "VALUE"}};

const std::vector<std::string> kWords = {"alpha", "beta", "Gamma", "delta", "eps", "zeta"};
const std::vector<std::string> kStates = {"off", "on", "busy"};

// What the realm holds now, as the build decides it.
struct Model {
  struct Rec {
    uint64_t shape = 1;
    std::map<uint64_t, Val> values;
    uint64_t epoch = 0;
  };
  struct Cell {
    Val value;
    bool tomb = false;
    uint64_t epoch = 0;
  };
  std::map<uint64_t, Rec> dense;
  std::map<uint64_t, std::map<uint64_t, Cell>> sparse;
  uint64_t epoch = 0;

  static bool packed(uint64_t u) { return u >= kPackedFrom && u <= kPackedTo; }
  static bool in_shape(uint64_t shape, uint64_t v) { return shape == 1 ? v >= 1 && v <= 8 : v == 1 || v == 2 || v == 9; }

  std::optional<Val> value(uint64_t u, uint64_t v) const {
    if (packed(u)) return std::nullopt;
    const Cell* c = nullptr;
    if (auto s = sparse.find(u); s != sparse.end()) {
      if (auto it = s->second.find(v); it != s->second.end()) c = &it->second;
    }
    auto live = [&]() -> std::optional<Val> {
      if (!c || c->tomb) return std::nullopt;
      return c->value;
    };
    const bool base = v >= 1 && v <= 8;
    if (!base) return live();
    auto d = dense.find(u);
    if (d == dense.end() || !in_shape(d->second.shape, v)) return live();
    if (c && c->epoch >= d->second.epoch) return live();
    return d->second.values.at(v);
  }

  void put_dense(uint64_t u, uint64_t shape, std::map<uint64_t, Val> values) {
    ++epoch;
    if (auto d = dense.find(u); d != dense.end() && d->second.shape != shape) {
      // The writer hides again the cells the old shape hid.
      for (auto& [v, c] : sparse[u]) {
        if (!c.tomb && c.epoch < d->second.epoch && in_shape(d->second.shape, v) && !in_shape(shape, v)) {
          c = Cell{Val(), true, epoch};
        }
      }
    }
    dense[u] = Rec{shape, std::move(values), epoch};
  }
  void put_cell(uint64_t u, uint64_t v, std::optional<Val> value) {
    sparse[u][v] = Cell{value.value_or(Val()), !value, ++epoch};
  }
  void delete_record(uint64_t u) {
    ++epoch;
    dense.erase(u);
  }
};

struct OvFx : Registered, dense_test::DenseFx {
  Model model;
  Model committed;
  std::mt19937_64 rng{7};

  OvFx() {
    if (!db) return;
    db->config.index.maintenance = false;
    for (const IndexSpec& s : kIndexes) {
      const bool value = std::string_view(s.kind) == "VALUE";
      auto r = db->create_index_ext(s.id, Nat(1), s.name, Val(static_cast<int64_t>(s.v)),
                                    value ? Val() : Val(s.kind), Val(), std::nullopt, std::nullopt, std::nullopt, "");
      EXPECT_TRUE(r) << outcome(r);
    }
    layout::LayoutSpec packed = layout::LayoutSpec::make(9, Nat(1), "packed", "PACKED");
    packed.u_start = Nat(kPackedFrom);
    packed.u_end = Nat(kPackedTo);
    packed.params = *Val::from_json(R"({"span": 1, "fields": [{"offset": 0, "name": "p", "type": "u8"}]})");
    auto l = db->create_layout(std::move(packed));
    EXPECT_TRUE(l) << outcome(l);
    commit();
  }

  void commit() {
    auto c = db->commit();
    ASSERT_TRUE(c) << outcome(c);
    committed = model;
  }

  uint64_t below(uint64_t n) { return rng() % n; }
  Val title() {
    std::string t;
    for (uint64_t i = 0, n = 1 + below(3); i < n; ++i) t += (i ? " " : "") + kWords[below(kWords.size())];
    return Val(t);
  }

  // ---- Writes, into the database and the model ----
  void dense_batch(uint64_t u0, uint64_t n, uint64_t shape) {
    std::vector<std::vector<Val>> rows;
    for (uint64_t i = 0; i < n; ++i) {
      const int64_t id = static_cast<int64_t>(below(20));
      std::map<uint64_t, Val> values;
      std::vector<Val> row;
      if (shape == 1) {
        row = dense_test::row1(id);
        row[1] = title();
        row[2] = Val(kStates[below(3)]);
      } else {
        row = {Val(id), title(), Val("tag" + std::to_string(below(4)))};
      }
      const std::vector<uint64_t> vs = shape == 1 ? std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}
                                                  : std::vector<uint64_t>{1, 2, 9};
      for (size_t k = 0; k < vs.size(); ++k) values[vs[k]] = row[k];
      rows.push_back(std::move(row));
      model.put_dense(u0 + i, shape, std::move(values));
    }
    put_rows(u0, std::move(rows), shape == 1 ? dense_test::kShape1 : dense_test::kShape2);
  }
  void cells(uint64_t u0, uint64_t n) {
    std::vector<sparse::CellInput> in;
    for (uint64_t u = u0; u < u0 + n; ++u) {
      const uint64_t pick = below(5);
      const uint64_t v = std::vector<uint64_t>{1, 2, 3, 9, dense_test::kNoteV}[pick];
      if (below(4) == 0) {
        in.push_back(tomb(u, v));
        model.put_cell(u, v, std::nullopt);
        continue;
      }
      Val value = v == 1 ? Val(static_cast<int64_t>(below(20)))
                  : v == 3 ? Val(kStates[below(3)])
                  : v == 9 ? Val("tag" + std::to_string(below(4)))
                           : title();
      in.push_back(cell(u, v, value, v == 1 ? codec::TypeCode::U32 : codec::TypeCode::Utf8));
      model.put_cell(u, v, value);
    }
    put_cells(std::move(in));
  }
  void delete_record(uint64_t u) {
    ASSERT_EQ(outcome(db->delete_record_block(Nat(1), Nat(u), 0)), "<ok>");
    model.delete_record(u);
  }
  // Every cell of u0..u0+n-1 goes: record deletes and tombstones.
  void delete_area(uint64_t u0, uint64_t n) {
    std::vector<sparse::CellInput> in;
    for (uint64_t u = u0; u < u0 + n; ++u) {
      for (uint64_t v : {1, 2, 3, 9, 12}) {
        in.push_back(tomb(u, v));
        model.put_cell(u, v, std::nullopt);
      }
    }
    put_cells(std::move(in));
    for (uint64_t u = u0; u < u0 + n; ++u) delete_record(u);
  }
  void random_round() {
    for (uint64_t op = 0, n = 1 + below(3); op < n; ++op) {
      switch (below(6)) {
        case 0:
        case 1: dense_batch(1 + below(120), 1 + below(8), below(4) == 0 ? 2 : 1); break;
        case 2: cells(1 + below(130), 1 + below(6)); break;
        case 3: cells(kPackedFrom + below(20), 1 + below(3)); break;
        case 4: delete_record(1 + below(130)); break;
        default: delete_area(1 + below(125), 1 + below(4)); break;
      }
    }
  }

  // ---- The brute force ----
  const schema::IndexDef& def(uint64_t id) { return db->indexes.at(id); }
  // The keys the current value of u produces for an index.
  std::vector<Val> keys(uint64_t id, uint64_t u) {
    const schema::IndexDef& d = def(id);
    const uint64_t v = d.source_v ? d.source_v->small() : d.v.small();
    std::optional<Val> value = model.value(u, v);
    if (!value) return {};
    if (d.kind == schema::IndexDef::VALUE) return {*value};
    KeyGen gen = KeyGen::of(d).value();
    std::set<std::string> out;
    if (d.kind == schema::IndexDef::TRIGRAM) {
      if (value->is_none()) return {};
      const std::string text = textindex::normalize_text(*value, gen.casefold);
      for (std::string_view s : textindex::ngram_slices(text, gen.ngram)) out.emplace(s);
    } else {
      for (std::string& t : textindex::simple_tokens(*value, gen.casefold)) out.insert(std::move(t));
    }
    std::vector<Val> vals;
    for (const std::string& s : out) vals.emplace_back(s);
    return vals;
  }
  std::vector<uint64_t> all_u() {
    std::set<uint64_t> us;
    for (const auto& [u, r] : model.dense) us.insert(u);
    for (const auto& [u, c] : model.sparse) us.insert(u);
    return {us.begin(), us.end()};
  }
  template <class Keep>
  Us brute(uint64_t id, Keep keep) {
    Us out;
    for (uint64_t u : all_u()) {
      for (const Val& k : keys(id, u)) {
        if (keep(k)) {
          out.emplace_back(u);
          break;
        }
      }
    }
    return out;
  }

  // Writes every index's tree from the brute force, registered with the
  // lane's newest data block as its source, and commits.
  void build(std::span<const uint64_t> ids) {
    const uint64_t source = db->lane_data_max(LaneKey{Nat(1), 0});
    for (uint64_t id : ids) {
      std::vector<tree_test::TreeEntry> entries;
      if (id == kFt) {
        std::map<std::string, std::vector<textindex::FtPosting>> terms;
        std::vector<textindex::DocLength> lengths;
        KeyGen gen = KeyGen::of(def(id)).value();
        for (uint64_t u : all_u()) {
          std::optional<Val> value = model.value(u, 2);
          if (!value) continue;
          const std::vector<std::string> tokens = textindex::simple_tokens(*value, gen.casefold);
          lengths.emplace_back(Nat(u), tokens.size());
          for (size_t i = 0; i < tokens.size(); ++i) {
            auto& list = terms[tokens[i]];
            if (list.empty() || list.back().u != Nat(u)) list.push_back({Nat(u), {}});
            list.back().positions.push_back(i);
          }
        }
        for (const auto& [term, postings] : terms) entries.push_back(tree_test::term_entry(term, postings));
        if (!lengths.empty()) entries.push_back(tree_test::whole_lengths(lengths));
      } else {
        std::map<std::vector<uint8_t>, std::set<uint64_t>, OKeyLess> map;
        for (uint64_t u : all_u()) {
          for (const Val& k : keys(id, u)) map[tree_test::key_of(k)].insert(u);
        }
        for (const auto& [k, us] : map) {
          const std::vector<uint64_t> list(us.begin(), us.end());
          entries.push_back(tree_test::u64_posting(k, list));
        }
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return secindex::cmp_keys(a.key, b.key) < 0; });
      auto meta = tree_test::write_tree(*db, id, 0, entries, source);
      ASSERT_TRUE(meta) << outcome(meta);
    }
    commit();
  }
  void build_all() {
    std::vector<uint64_t> ids;
    for (const IndexSpec& s : kIndexes) ids.push_back(s.id);
    build(ids);
  }

  // ---- Lookups through the overlay ----
  Result<Us> query(uint64_t id, const index::Cond& c) {
    ORV_ASSIGN(OverlayPtr ov, ixm_for_query(*db, id, 0, "is not fresh"));
    ORV_ASSIGN(SharedPosting p, ov_posting(*db, ov, id, c, 0));
    return *p;
  }
  void expect_query(uint64_t id, const index::Cond& c, const Us& want, const std::string& what) {
    auto got = query(id, c);
    ASSERT_TRUE(got) << what << ": " << outcome(got);
    EXPECT_EQ(*got, want) << what;
  }

  void check_lookups() {
    for (int64_t i = 0; i < 20; ++i) {
      expect_query(kById, index::Cond::eq(Val(i)), brute(kById, [&](const Val& k) { return k == Val(i); }),
                   "id " + std::to_string(i));
    }
    expect_query(kById, index::Cond::eq(Val(3.0)), brute(kById, [](const Val& k) { return k == Val(3); }), "3.0");
    for (int i = 0; i < 6; ++i) {
      const int64_t a = static_cast<int64_t>(below(22)) - 1, b = static_cast<int64_t>(below(22)) - 1;
      expect_query(kById, index::Cond::range(Val(a), Val(b)),
                   brute(kById, [&](const Val& k) { return *query::match_raw(k, "between", Val(a), Val(b)); }),
                   "range " + std::to_string(a) + ".." + std::to_string(b));
    }
    for (const auto& [lo, hi] : std::vector<std::pair<Val, Val>>{{Val(1), Val("z")}, {Val(2.5), Val(9)},
                                                                  {Val(), Val(4)}, {Val("a"), Val("z")}}) {
      expect_query(kById, index::Cond::range(lo, hi),
                   brute(kById, [&](const Val& k) { return *query::match_raw(k, "between", lo, hi); }),
                   "range " + lo.py_repr() + ".." + hi.py_repr());
    }
    for (const std::string& s : kStates) {
      expect_query(kByState, index::Cond::eq(Val(s)), brute(kByState, [&](const Val& k) { return k == Val(s); }), s);
    }
    expect_query(kByState, index::Cond::range(Val("n"), Val("z")),
                 brute(kByState, [](const Val& k) { return *query::match_raw(k, "between", Val("n"), Val("z")); }),
                 "state n..z");
    for (int t = 0; t < 4; ++t) {
      const Val tag("tag" + std::to_string(t));
      expect_query(kByTag, index::Cond::eq(tag), brute(kByTag, [&](const Val& k) { return k == tag; }),
                   tag.py_repr());
    }
    std::set<std::string> grams;
    for (const std::string& w : kWords) {
      const Val key(textindex::normalize_text(Val(w), KeyGen::of(def(kTok)).value().casefold));
      expect_query(kTok, index::Cond::eq(key), brute(kTok, [&](const Val& k) { return k == key; }), "token " + w);
      for (std::string_view g : textindex::ngram_slices(w, KeyGen::of(def(kTri)).value().ngram)) grams.emplace(g);
    }
    for (const std::string& g : grams) {
      expect_query(kTri, index::Cond::eq(Val(g)), brute(kTri, [&](const Val& k) { return k == Val(g); }),
                   "gram " + g);
    }
    check_fulltext();
  }

  // The overlay's FULLTEXT part against the brute force: postings and
  // lengths of the covered u, and the corrected document totals.
  void check_fulltext() {
    auto ov = ixm_ft_overlay(*db, kFt, 0);
    ASSERT_TRUE(ov) << outcome(ov);
    KeyGen gen = KeyGen::of(def(kFt)).value();
    uint64_t docs = 0, tokens = 0;
    for (uint64_t u : all_u()) {
      if (std::optional<Val> v = model.value(u, 2)) {
        ++docs;
        tokens += textindex::simple_tokens(*v, gen.casefold).size();
      }
    }
    auto base = base_fulltext_doc_lengths(*db, kFt, 0, {});
    ASSERT_TRUE(base) << outcome(base);
    if (!*ov) {
      EXPECT_EQ(base->documents, docs);
      EXPECT_EQ(base->total_tokens, tokens);
      return;
    }
    const FtOv& ft = (*ov)->fulltext.at(kFt);
    EXPECT_EQ(base->documents - ft.base_docs + ft.doc_lengths.size(), docs);
    uint64_t overlay_tokens = 0;
    for (const auto& [u, n] : ft.doc_lengths) overlay_tokens += n;
    EXPECT_EQ(base->total_tokens - ft.base_length + overlay_tokens, tokens);
    std::map<std::string, std::vector<textindex::FtPosting>> want;
    for (uint64_t u : all_u()) {
      if (!covered((*ov)->ranges, Nat(u))) continue;
      std::optional<Val> v = model.value(u, 2);
      if (!v) continue;
      const std::vector<std::string> toks = textindex::simple_tokens(*v, gen.casefold);
      for (size_t i = 0; i < toks.size(); ++i) {
        auto& list = want[toks[i]];
        if (list.empty() || list.back().u != Nat(u)) list.push_back({Nat(u), {}});
        list.back().positions.push_back(i);
      }
    }
    const std::map<std::string, std::vector<textindex::FtPosting>> got(ft.terms.begin(), ft.terms.end());
    EXPECT_EQ(got, want);
  }
  static bool covered(const URanges& ranges, const Nat& u) {
    for (const auto& [a, b] : ranges) {
      if (a <= u && u <= b) return true;
    }
    return false;
  }
};

// The content of an overlay, without its version and byte estimate (an
// extension counts bytes differently from a cold computation).
std::string content(const Overlay& ov) {
  std::string out = "ranges";
  for (const auto& [a, b] : ov.ranges) out += " " + a.to_string() + "-" + b.to_string();
  out += " changed " + std::to_string(ov.changed_u) + " upto " + std::to_string(ov.upto_block) + " base " +
         std::to_string(ov.base_block) + (ov.over_budget ? " over" : "") + "\n";
  for (const auto& [id, map] : ov.entries) {
    out += "index " + std::to_string(id) + ":";
    for (const auto& [k, us] : map) {
      out += " " + secindex::decode_key(k).value().py_repr() + "=";
      for (const Nat& u : us) out += u.to_string() + ",";
    }
    out += "\n";
  }
  for (const auto& [id, ft] : ov.fulltext) {
    out += "ft " + std::to_string(id) + " base " + std::to_string(ft.base_docs) + "/" +
           std::to_string(ft.base_length) + ":";
    const std::map<std::string, std::vector<textindex::FtPosting>> terms(ft.terms.begin(), ft.terms.end());
    for (const auto& [t, ps] : terms) {
      out += " " + t + "=";
      for (const auto& p : ps) {
        out += p.u.to_string() + "(";
        for (uint64_t x : p.positions) out += std::to_string(x) + " ";
        out += ")";
      }
    }
    for (const auto& [u, n] : ft.doc_lengths) out += " len" + u.to_string() + "=" + std::to_string(n);
    out += "\n";
  }
  std::map<Nat, size_t> docs;
  for (const auto& [u, keys] : ov.doc_keys) docs[u] = keys.size();
  for (const auto& [u, n] : docs) out += "u" + u.to_string() + ":" + std::to_string(n) + " ";
  return out;
}

// ---- The model ----

TEST(IndexOverlay, RandomWritesAfterABuildMatchABruteForce) {
  lifecycle_test::DisabledLimiter().SetUp();
  OvFx fx;
  ASSERT_TRUE(fx.db);
  fx.dense_batch(1, 60, 1);
  fx.dense_batch(61, 20, 2);
  fx.cells(40, 30);
  fx.commit();
  fx.build_all();
  fx.check_lookups();

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fx.random_round();
    if (round % 3 == 2) fx.commit();
    if (round % 7 == 6) {
      // The uncommitted writes go; the overlay cache with them.
      ASSERT_EQ(outcome(fx.db->rollback()), "<ok>");
      fx.model = fx.committed;
    }
    if (round == 15) {
      fx.commit();
      const std::string path = fx.db->path;
      ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
      fx.db.reset();
      fx.db = lifecycle_test::open_db(path);
      ASSERT_TRUE(fx.db);
      fx.db->config.index.maintenance = false;
    }
    if (round == 20) fx.build(std::vector<uint64_t>{kById, kTok});  // two source blocks from now on
    fx.check_lookups();
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The incremental overlay equals a cold one of the same data.
    std::set<uint64_t> bases;
    for (const IndexSpec& s : kIndexes) {
      auto ov = ixm_overlay(*fx.db, s.id, 0);
      ASSERT_TRUE(ov) << outcome(ov);
      if (!*ov) continue;
      if (!bases.insert((*ov)->base_block).second) continue;
      auto cold = ov_compute(*fx.db, Nat(1), 0, (*ov)->base_block, nullptr);
      ASSERT_TRUE(cold) << outcome(cold);
      EXPECT_EQ(content(**ov), content(**cold));
    }
    // The statistics the commit reads are those of the overlays computed.
    OverlayStats want;
    state(*fx.db).overlays.visit(Nat(1), 0, [&](uint64_t base, const OverlayPtr& ov) {
      EXPECT_TRUE(bases.contains(base));
      if (ov->changed_u == 0) return;
      want.per_u = std::max(want.per_u.value_or(0), ov->bytes / ov->changed_u);
    });
    const OverlayStats got = fx.db->hooks->overlay_stats(*fx.db, LaneKey{Nat(1), 0});
    EXPECT_FALSE(got.over_budget);
    EXPECT_EQ(got.per_u, want.per_u);
  }
}


// ---- The rules, case by case ----

// A built database with u 1..10 of shape 1 (id = u, title "alpha"), then
// the writes of each case.
struct RulesFx : OvFx {
  RulesFx() {
    if (!db) return;
    std::vector<std::vector<Val>> rows;
    for (int64_t u = 1; u <= 10; ++u) {
      std::vector<Val> row = dense_test::row1(u);
      row[1] = Val("alpha");
      std::map<uint64_t, Val> values;
      for (size_t k = 0; k < row.size(); ++k) values[k + 1] = row[k];
      model.put_dense(static_cast<uint64_t>(u), 1, values);
      rows.push_back(std::move(row));
    }
    put_rows(1, std::move(rows));
    commit();
    build_all();
  }
  // Writes row1(k) at u, in the model too.
  void row(uint64_t u, int64_t k) {
    std::vector<Val> r = dense_test::row1(k);
    std::map<uint64_t, Val> values;
    for (size_t i = 0; i < r.size(); ++i) values[i + 1] = r[i];
    model.put_dense(u, 1, values);
    put_rows(u, {std::move(r)});
  }
  void put(std::vector<sparse::CellInput> in) {
    for (const auto& c : in) {
      model.put_cell(c.u.small(), c.v.small(), c.tombstone ? std::nullopt : std::optional<Val>(c.value));
    }
    put_cells(std::move(in));
  }
  Us eq(uint64_t id, const Val& v) {
    auto r = query(id, index::Cond::eq(v));
    EXPECT_TRUE(r) << outcome(r);
    return r ? *r : Us{};
  }
  size_t cached_postings() {
    CacheGuard g(*db->caches);
    return g->postings.size();
  }
};

TEST(IndexOverlay, Rules) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  // Fresh: no overlay is asked for; the overlay itself holds nothing.
  auto fresh = ixm_for_query(*fx.db, kById, 0, "is not fresh");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, nullptr);
  auto empty = ixm_overlay(*fx.db, kById, 0);
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->ranges.empty());
  EXPECT_TRUE((*empty)->entries.at(kById).empty());
  // No tree at lane 1: no overlay; unknown index: none either.
  EXPECT_EQ(ixm_overlay(*fx.db, kById, 1).value(), nullptr);
  EXPECT_EQ(ixm_overlay(*fx.db, 99, 0).value(), nullptr);

  // u 5 moves from id 5 to id 7; its old key goes with it.
  fx.row(5, 7);
  EXPECT_EQ(fx.eq(kById, Val(5)), Us{});
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5, 7}));
  auto ov = ixm_overlay(*fx.db, kById, 0).value();
  ASSERT_NE(ov, nullptr);
  EXPECT_FALSE(ov->entries.at(kById).contains(tree_test::key_of(Val(5))));
  // All indexes of the realm share the one overlay.
  for (const IndexSpec& s : kIndexes) EXPECT_EQ(ixm_overlay(*fx.db, s.id, 0).value(), ov) << s.name;

  struct Case {
    const char* name;
    std::vector<sparse::CellInput> cells;
    uint64_t index;
    Val value;
    Us want;
  } cases[] = {
      {"a newer sparse cell beats the record", {cell(3, 1, Val(42), codec::TypeCode::U32)}, kById, Val(42),
       us_of({3})},
      {"a newer tombstone leaves no value", {tomb(4, 1)}, kById, Val(4), {}},
      {"a BASE field without a record takes its sparse cell", {cell(50, 1, Val(43), codec::TypeCode::U32)}, kById,
       Val(43), us_of({50})},
      {"a field outside the BASE set takes its sparse cell", {cell(51, 9, Val("tag7"), codec::TypeCode::Utf8)},
       kByTag, Val("tag7"), us_of({51})},
      {"a cell under the PACKED layout gives no key", {cell(kPackedFrom, 9, Val("tag8"), codec::TypeCode::Utf8)},
       kByTag, Val("tag8"), {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.put(std::move(c.cells));
    EXPECT_EQ(fx.eq(c.index, c.value), c.want);
  }
  // The record written after the cell wins again.
  fx.row(3, 3);
  EXPECT_EQ(fx.eq(kById, Val(42)), Us{});
  EXPECT_EQ(fx.eq(kById, Val(3)), us_of({3}));
  // A deleted record has no values any more, though the tree still lists it.
  fx.delete_record(2);
  EXPECT_EQ(fx.eq(kById, Val(2)), Us{});
  EXPECT_EQ(fx.eq(kTok, Val("alpha")), us_of({1, 4, 6, 7, 8, 9, 10}));
  // The PACKED u counted its 96 bytes though it gave no key.
  ov = ixm_overlay(*fx.db, kById, 0).value();
  EXPECT_TRUE(ov->doc_keys.at(Nat(kPackedFrom)).empty());

  // Ranges: mixed bounds walk every key, and no Int orders against "z";
  // an empty range takes nothing.
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(1), Val("z"))).value(), Us{});
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(true), Val(6.5))).value(), us_of({1, 3, 6}));
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(5), Val(3))).value(), Us{});
  EXPECT_EQ(fx.query(kById, index::Cond::range(Val(42), Val(43))).value(), us_of({50}));

  // Equality through the posting cache: NaN is neither matched nor cached;
  // a new overlay misses the entries of the old one.
  const size_t before = fx.cached_postings();
  EXPECT_EQ(fx.eq(kById, Val(std::nan(""))), Us{});
  EXPECT_EQ(fx.cached_postings(), before);
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5, 7}));
  fx.row(7, 8);
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5}));

  // After a rebuild of one index the others keep the old overlay.
  fx.build(std::vector<uint64_t>{kById});
  EXPECT_EQ(fx.query(kById, index::Cond::eq(Val(8))).value(), us_of({7, 8}));
  fx.row(9, 8);
  auto mine = ixm_overlay(*fx.db, kById, 0).value();
  auto theirs = ixm_overlay(*fx.db, kTok, 0).value();
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(mine->base_block, theirs->base_block);
  EXPECT_FALSE(theirs->entries.contains(kById));
  EXPECT_EQ(fx.eq(kById, Val(8)), us_of({7, 8, 9}));
}

TEST(IndexOverlay, OverBudgetEveryPathFailsStale) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->config.index.overlay_max_bytes = 1;
  fx.put_rows(5, {dense_test::row1(7)});
  for (const IndexSpec& s : kIndexes) {
    SCOPED_TRACE(s.name);
    auto q = ixm_for_query(*fx.db, s.id, 0, "is not fresh");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), error::Kind::StaleIndex);
    EXPECT_EQ(q.error().message(), "Index '" + std::string(s.name) + "'/NL is not fresh");
    EXPECT_EQ(ixm_overlay(*fx.db, s.id, 0).value(), nullptr);
  }
  auto ft = ixm_ft_overlay(*fx.db, kFt, 0);
  ASSERT_FALSE(ft);
  EXPECT_EQ(ft.error().message(), "Index 'ft'/NL is not fresh");
  // Lane 1 has no tree: stale as soon as it holds data.
  fx.put_rows(1, {dense_test::row1(1)}, std::nullopt, 1);
  EXPECT_EQ(outcome(ixm_for_query(*fx.db, kById, 1, "is not fresh")), "StaleIndex: Index 'by_id'/NR is not fresh");
  EXPECT_EQ(stale_index_error(*fx.db, 99, 0, "x").message(), "Index ''/NL x");

  // The over-budget overlay stays cached, empty, and the commit sees it.
  auto cached = state(*fx.db).overlays.find(Nat(1), 0, fx.db->indexes.empty() ? 0 : state(*fx.db).index_built.at({kById, 0}));
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(cached->over_budget);
  EXPECT_TRUE(cached->entries.empty() && cached->doc_keys.empty() && cached->ranges.empty());
  EXPECT_EQ(cached->bytes, 0u);
  EXPECT_TRUE(fx.db->hooks->overlay_stats(*fx.db, LaneKey{Nat(1), 0}).over_budget);
  // A rollback empties the cache; with room again the overlay answers.
  ASSERT_EQ(outcome(fx.db->rollback()), "<ok>");
  EXPECT_FALSE(fx.db->hooks->overlay_stats(*fx.db, LaneKey{Nat(1), 0}).over_budget);
  fx.db->config.index.overlay_max_bytes = 1 << 20;
  fx.put_rows(5, {dense_test::row1(7)});
  EXPECT_EQ(fx.eq(kById, Val(7)), us_of({5, 7}));
}

TEST(IndexOverlay, AFailedReadLeavesTheCacheUnchanged) {
  RulesFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_rows(5, {dense_test::row1(7)});
  fx.put_cells({cell(6, 2, Val("beta"), codec::TypeCode::Utf8)});
  fx.commit();
  const std::string path = fx.db->path;
  ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
  fx.db = lifecycle_test::open_db(path);
  ASSERT_TRUE(fx.db);
  const uint64_t base = state(*fx.db).index_built.at({kById, 0});
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    Result<OverlayPtr> got = OverlayPtr();
    {
      FaultFs faults;
      platform::ScopedFs guard(faults);
      faults.fail_nth(FaultFs::Op::Read, nth);
      got = ixm_overlay(*fx.db, kTok, 0);
      if (got) {
        // Past the last read: the whole computation ran.
        EXPECT_LT(faults.count(FaultFs::Op::Read), nth);
        break;
      }
    }
    EXPECT_EQ(got.error().kind(), error::Kind::Io) << outcome(got);
    EXPECT_EQ(state(*fx.db).overlays.find(Nat(1), 0, base), nullptr);
    ASSERT_LT(nth, 100u);
  }
  EXPECT_EQ(fx.eq(kTok, Val("beta")), us_of({6}));
  EXPECT_NE(state(*fx.db).overlays.find(Nat(1), 0, base), nullptr);
}

// Two threads, each with its own database holding the same writes, compute
// the overlay of each stage and publish it through one cache: whatever the
// cache keeps or hands back is a whole overlay of that stage.
TEST(IndexOverlay, TwoThreadsPublishThroughOneCache) {
  RulesFx a, b;
  ASSERT_TRUE(a.db && b.db);
  ASSERT_EQ(state(*a.db).index_built.at({kById, 0}), state(*b.db).index_built.at({kById, 0}));
  const uint64_t base = state(*a.db).index_built.at({kById, 0});
  const OverlayKey key{Nat(1), 0, base};
  OverlayCache cache;
  constexpr int kStages = 12;
  std::barrier sync(2);
  std::vector<std::string> seen[2];
  std::vector<std::string> want[2];
  auto run = [&](RulesFx& fx, int me) {
    for (int stage = 0; stage < kStages; ++stage) {
      fx.random_round();
      sync.arrive_and_wait();
      const uint64_t upto = fx.db->lane_data_max(LaneKey{Nat(1), 0});
      OverlayPtr prev = cache.find(Nat(1), 0, base);
      auto fresh = ov_compute(*fx.db, Nat(1), 0, base, prev && prev->upto_block <= upto ? prev : nullptr);
      auto cold = ov_compute(*fx.db, Nat(1), 0, base, nullptr);
      if (!fresh || !cold) {
        ADD_FAILURE() << outcome(fresh) << " " << outcome(cold);
        return;
      }
      OverlayPtr got = ov_publish(cache, key, upto, *fresh);
      seen[me].push_back(got ? content(*got) : "none");
      want[me].push_back(content(**cold));
      sync.arrive_and_wait();
    }
  };
  std::thread t1(run, std::ref(a), 0);
  std::thread t2(run, std::ref(b), 1);
  t1.join();
  t2.join();
  EXPECT_EQ(seen[0], want[0]);
  EXPECT_EQ(seen[1], want[1]);
  EXPECT_EQ(want[0], want[1]);
}

}  // namespace
}  // namespace orvdb::db::index::ixmaint
