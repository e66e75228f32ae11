// The fixture of the overlay and query tests: a database with indexes of
// every kind on realm 1, a model of what the realm holds now (dense records
// of two shapes, sparse cells and tombstones, record deletes, a PACKED
// area), random writes into both, a brute force of each index's keys, and
// trees written from the brute force. Bound to GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/doclen.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay.h"
#include "engine/index/overlay_lookup.h"
#include "engine/index/state.h"
#include "engine/index/textindex.h"
#include "engine/index/tree_build_testutil.h"
#include "engine/index/value_map.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/layout_create.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/value/query.h"

namespace orvdb::db::index::ixmaint::ov_test {

using lifecycle_test::outcome;
using nat::Nat;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;
using Us = std::vector<Nat>;

inline Us us_of(std::initializer_list<uint64_t> list) {
  Us out;
  for (uint64_t u : list) out.emplace_back(u);
  return out;
}

// ---- A database with indexes on realm 1 ----

struct Registered {
  // OvFx lists this base before DenseFx, and bases are constructed in that order, so the hooks are
  // registered before the fixture's database is set up.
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
                                  {kFt, "ft", 2, "FULLTEXT"},   {kByTag, "by_tag", 9, "VALUE"}};

inline const std::vector<std::string> kWords = {"alpha", "beta", "Gamma", "delta", "eps", "zeta"};
inline const std::vector<std::string> kStates = {"off", "on", "busy"};

// What the realm holds now, as the build decides it.
struct Model {
  // One dense record. values must hold every v that in_shape() gives its shape, because value()
  // reads them with at(), which throws on a missing one.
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
  // Shape 1 holds v 1..8; any other shape number counts as shape 2, with v 1, 2 and 9.
  static bool in_shape(uint64_t shape, uint64_t v) {
    return shape == 1 ? v >= 1 && v <= 8 : v == 1 || v == 2 || v == 9;
  }

  // Resolves one value in steps: nothing in the PACKED area, the cell alone for a v outside 1..8
  // or outside the record's shape, else whichever of cell and record has the later epoch. With a
  // record written at epoch 3 and a cell at epoch 4 the cell answers, and its tombstone gives
  // nothing; a record rewritten at epoch 5 answers itself again. The tag in column v9 of a shape 2
  // record is not read from the record, only from a cell.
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
        // Say cell v3 dates from epoch 2, a shape 1 record from epoch 5, and shape 2 is written at
        // epoch 6. Shape 2 has no v3, so value() would fall back to the old cell; the tombstone of
        // epoch 6 prevents that.
        if (!c.tomb && c.epoch < d->second.epoch && in_shape(d->second.shape, v) && !in_shape(shape, v)) {
          c = Cell{Val(), true, epoch};
        }
      }
    }
    dense[u] = Rec{shape, std::move(values), epoch};
  }
  // No value means a tombstone. The epoch advances with every write, so this cell outranks a
  // record written earlier at the same u.
  void put_cell(uint64_t u, uint64_t v, std::optional<Val> value) {
    sparse[u][v] = Cell{value.value_or(Val()), !value, ++epoch};
  }
  // Only the record goes: without it value() falls back to the cells, so a cell the record was
  // hiding shows again.
  void delete_record(uint64_t u) {
    ++epoch;
    dense.erase(u);
  }
};

// Each write helper changes the database and the model alike, and the check helpers compare
// lookups with keys derived from the model. A test that writes past these helpers must update the
// model itself. committed is a copy of the model as of the last successful commit.
struct OvFx : Registered, dense_test::DenseFx {
  Model model;
  Model committed;
  std::mt19937_64 rng{7};

  OvFx() {
    if (!db) return;
    db->config.index.maintenance = false;
    for (const IndexSpec& s : kIndexes) {
      const bool value = std::string_view(s.kind) == "VALUE";
      auto r = db->create_index_ext(s.id, Nat(1), s.name, Val(static_cast<int64_t>(s.v)), value ? Val() : Val(s.kind),
                                    Val(), std::nullopt, std::nullopt, std::nullopt, "");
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

  // Closes and opens the database again, maintenance off as at the start.
  void reopen() {
    const std::string path = db->path;
    ASSERT_EQ(outcome(db->close(false)), "<ok>");
    db.reset();
    db = lifecycle_test::open_db(path);
    ASSERT_TRUE(db);
    db->config.index.maintenance = false;
  }

  // Gives 0..n-1; n must not be 0.
  uint64_t below(uint64_t n) { return rng() % n; }
  Val title() {
    std::string t;
    for (uint64_t i = 0, n = 1 + below(3); i < n; ++i) t += (i ? " " : "") + kWords[below(kWords.size())];
    return Val(t);
  }

  // ---- Writes, into the database and the model ----
  void dense_batch(uint64_t u0, uint64_t n, uint64_t shape) {
    // Writes rows u0..u0+n-1 of one shape. The ids come from 0..19, so a key often gets several u.
    // The model gives each row its own epoch though the database takes them in one call, which
    // changes nothing, as epochs are compared within one u.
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
      // Column k of a row is the field vs[k]: in shape 2 the third column is v9, not v3.
      const std::vector<uint64_t> vs =
          shape == 1 ? std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8} : std::vector<uint64_t>{1, 2, 9};
      for (size_t k = 0; k < vs.size(); ++k) values[vs[k]] = row[k];
      rows.push_back(std::move(row));
      model.put_dense(u0 + i, shape, std::move(values));
    }
    put_rows(u0, std::move(rows), shape == 1 ? dense_test::kShape1 : dense_test::kShape2);
  }
  void cells(uint64_t u0, uint64_t n) {
    // One cell for each u from u0 on, in a random one of five fields, about a quarter of them
    // tombstones. Cells inside the PACKED area go into the model too, where value() passes over
    // them.
    std::vector<sparse::CellInput> in;
    for (uint64_t u = u0; u < u0 + n; ++u) {
      const uint64_t pick = below(5);
      const uint64_t v = std::vector<uint64_t>{1, 2, 3, 9, dense_test::kNoteV}[pick];
      if (below(4) == 0) {
        in.push_back(tomb(u, v));
        model.put_cell(u, v, std::nullopt);
        continue;
      }
      Val value = v == 1   ? Val(static_cast<int64_t>(below(20)))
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
    // The tombstones come first and cover the five fields cells() writes, 12 being kNoteV.
    // Deleting a record uncovers the cells beneath it, and those are tombstones by then.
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
  // One to three operations out of six equally likely numbers: two write dense rows, a quarter of
  // those batches in shape 2. The highest u written outside the PACKED area is 135 (start 130, six
  // cells), and cells inside it end at 221, so neither kind crosses the bounds 200 and 260.
  void random_round() {
    for (uint64_t op = 0, n = 1 + below(3); op < n; ++op) {
      switch (below(6)) {
        case 0:
        case 1:
          dense_batch(1 + below(120), 1 + below(8), below(4) == 0 ? 2 : 1);
          break;
        case 2:
          cells(1 + below(130), 1 + below(6));
          break;
        case 3:
          cells(kPackedFrom + below(20), 1 + below(3));
          break;
        case 4:
          delete_record(1 + below(130));
          break;
        default:
          delete_area(1 + below(125), 1 + below(4));
          break;
      }
    }
  }

  // ---- The brute force ----
  const schema::IndexDef& def(uint64_t id) { return db->indexes.at(id); }
  // The keys the current value of u produces for an index.
  std::vector<Val> keys(uint64_t id, uint64_t u) {
    // Gives one key for VALUE and a set of grams or tokens for the other kinds. An absent value
    // has no key, while a present none value is still a VALUE key but yields no gram.
    const schema::IndexDef& d = def(id);
    const uint64_t v = d.source_v ? d.source_v->small() : d.v.small();
    std::optional<Val> value = model.value(u, v);
    if (!value) return {};
    if (d.kind == schema::IndexDef::VALUE) return {*value};
    KeyGen gen = KeyGen::of(d).value();
    // The set drops repeats, so the title "beta beta" gives one token key, and it copies the
    // slices, which are views into text.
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
  // Every u the model has an entry for, ascending and once. Some have no value left, for instance
  // those with tombstones alone; the callers skip them through value().
  std::vector<uint64_t> all_u() {
    std::set<uint64_t> us;
    for (const auto& [u, r] : model.dense) us.insert(u);
    for (const auto& [u, c] : model.sparse) us.insert(u);
    return {us.begin(), us.end()};
  }
  // The u with at least one key that passes keep, ascending. The break lists a u once even when
  // several of its keys pass; the postings are compared as vectors, so order and repeats count.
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
    // Read once before the first tree is written, so all trees of one call name the same source.
    const uint64_t source = db->lane_data_max(LaneKey{Nat(1), 0});
    for (uint64_t id : ids) {
      std::vector<tree_test::TreeEntry> entries;
      // FULLTEXT needs positions and lengths, which keys() drops, so the tokens are taken from the
      // values again.
      if (id == kFt) {
        std::map<std::string, std::vector<textindex::FtPosting>> terms;
        std::vector<textindex::DocLength> lengths;
        KeyGen gen = KeyGen::of(def(id)).value();
        for (uint64_t u : all_u()) {
          std::optional<Val> value = model.value(u, 2);
          if (!value) continue;
          const std::vector<std::string> tokens = textindex::simple_tokens(*value, gen.casefold);
          // A present value without tokens still adds a document of length 0.
          lengths.emplace_back(Nat(u), tokens.size());
          for (size_t i = 0; i < tokens.size(); ++i) {
            auto& list = terms[tokens[i]];
            // u ascends, so looking at the last posting is enough. "beta alpha beta" at u 4 gives
            // beta the positions 0 and 2 and alpha the position 1.
            if (list.empty() || list.back().u != Nat(u)) list.push_back({Nat(u), {}});
            list.back().positions.push_back(i);
          }
        }
        for (const auto& [term, postings] : terms) entries.push_back(tree_test::term_entry(term, postings));
        if (!lengths.empty()) entries.push_back(tree_test::whole_lengths(lengths));
      } else {
        // Grouped by encoded key rather than by Val, so values with the same encoding share one
        // posting; the inner set keeps u ascending and unique.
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
    // Bounds run from -1 to 20, one past the ids on both sides, and are drawn independently, so
    // reversed ranges such as 7..3 can occur too.
    for (int i = 0; i < 6; ++i) {
      const int64_t a = static_cast<int64_t>(below(22)) - 1, b = static_cast<int64_t>(below(22)) - 1;
      expect_query(kById, index::Cond::range(Val(a), Val(b)),
                   brute(kById, [&](const Val& k) { return *query::match_raw(k, "between", Val(a), Val(b)); }),
                   "range " + std::to_string(a) + ".." + std::to_string(b));
    }
    // Bounds of mixed or foreign types: integer to text, float to integer, none to integer, and
    // text on an integer field. match_raw decides what each should find.
    for (const auto& bounds : std::vector<std::pair<Val, Val>>{
             {Val(1), Val("z")}, {Val(2.5), Val(9)}, {Val(), Val(4)}, {Val("a"), Val("z")}}) {
      const Val& lo = bounds.first;
      const Val& hi = bounds.second;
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
      expect_query(kByTag, index::Cond::eq(tag), brute(kByTag, [&](const Val& k) { return k == tag; }), tag.py_repr());
    }
    std::set<std::string> grams;
    for (const std::string& w : kWords) {
      const Val key(textindex::normalize_text(Val(w), KeyGen::of(def(kTok)).value().casefold));
      expect_query(kTok, index::Cond::eq(key), brute(kTok, [&](const Val& k) { return k == key; }), "token " + w);
      // The set probes a gram shared by two words once, such as "eta" in "beta" and "zeta" at
      // length 3. The slices are not folded, so for a gram with the capital G both sides may be
      // empty.
      for (std::string_view g : textindex::ngram_slices(w, KeyGen::of(def(kTri)).value().ngram)) grams.emplace(g);
    }
    for (const std::string& g : grams) {
      expect_query(kTri, index::Cond::eq(Val(g)), brute(kTri, [&](const Val& k) { return k == Val(g); }), "gram " + g);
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
    // The covered documents leave the base count and the overlay's enter it: 10 in the tree, 2 of
    // them covered, 1 of those still with a value gives 10 - 2 + 1 = 9. The token totals below
    // follow the same sum.
    EXPECT_EQ(base->documents - ft.base_docs + ft.doc_lengths.size(), docs);
    uint64_t overlay_tokens = 0;
    for (const auto& [u, n] : ft.doc_lengths) overlay_tokens += n;
    EXPECT_EQ(base->total_tokens - ft.base_length + overlay_tokens, tokens);
    std::map<std::string, std::vector<textindex::FtPosting>> want;
    for (uint64_t u : all_u()) {
      // Other u are answered by the tree and must not appear in the overlay's terms.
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

// A built database with u 1..10 of shape 1 (id = u, title "alpha"), then
// the writes of each case.
struct RulesFx : OvFx {
  // Commits the rows first, then builds, so a case starts with trees that match the data and its
  // own writes are what the overlay has to supply.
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

}  // namespace orvdb::db::index::ixmaint::ov_test
