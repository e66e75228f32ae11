// Dense batches, sparse cells, record deletes and area deletes in random
// order against an in-memory model of what the reads must answer, across
// commits, rollbacks and reopens.
//
// The model keeps, per u, the newest dense record written (its write stamp,
// shape and values), the newest record delete, and per (u, v) the newest
// sparse state; stamps follow the order in which blocks are appended, as
// block ids do. Reads combine them: a dense record is in force unless a newer
// record delete hides it; a sparse cell at a field of the record's shape
// counts only when it is not older than the record; other sparse cells
// always count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/dense.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/maint/delete.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using codec::FieldDef;
using codec::TypeCode;
using dense::ColData;
using dense::DenseRows;
using nat::Nat;
using val::Val;

constexpr uint64_t kMaxU = 24;           // writes stay in 1 .. kMaxU + 5
constexpr uint64_t kNoteV = dense_test::kNoteV;
// v the sparse cells go to: fields of both shapes, of one shape, the
// reserve range, the extension "note" and an undeclared v above it.
const std::vector<uint64_t> kSparseVs = {1, 2, 3, 4, 7, 9, 10, kNoteV, 15};

// Any id other than kShape1 gives the shape 2 fields, so a third shape needs its own branch here
// before a run may write it.
std::vector<FieldDef> fields_of(uint64_t shape) {
  return shape == dense_test::kShape1 ? dense_test::shape1_fields() : dense_test::shape2_fields();
}

// The pointer goes into `fields`, so it can be followed only while that vector lives. Calls that
// pass a temporary use the result as a yes/no answer and nothing more.
const FieldDef* field_at(const std::vector<FieldDef>& fields, uint64_t v) {
  for (const FieldDef& f : fields) {
    if (f.v == Nat(v)) return &f;
  }
  return nullptr;
}

// A value as a dense record gives it back: encoded for its field, decoded.
Val stored(const FieldDef& f, const Val& x) {
  // The round trip matters because the model is compared with what reads return, and a value may
  // be held differently once encoded for its field's type.
  std::vector<uint8_t> bytes;
  auto e = codec::encode_value(f, x, bytes);
  EXPECT_TRUE(e) << f.name << ": " << e.error().to_string();
  size_t pos = 0;
  auto d = codec::decode_raw(f, f.type, bytes, pos);
  EXPECT_TRUE(d) << f.name << ": " << d.error().to_string();
  // A failed decode has already failed the test; the null only keeps the optional from being
  // dereferenced.
  return d ? codec::enum_from_raw(f, std::move(*d)) : Val();
}

// An existing name keeps its position and gets the new value; an unknown name goes to the end.
void dict_set_or_push(val::Dict& d, const std::string& name, Val value) {
  for (auto& [k, v] : d) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  d.emplace_back(name, std::move(value));
}

// One dense record as its batch wrote it. All records of a batch share one stamp.
struct DenseAt {
  uint64_t stamp = 0;
  uint64_t shape = 0;
  std::vector<Val> values;  // in the shape's field order, as read back
};

// A stored null is a present optional holding Val() and counts as a live cell; only an empty
// optional is a tombstone.
struct SparseAt {
  std::optional<Val> value;  // none: tombstone
  uint64_t stamp = 0;
};

// The contents of one lane. Only the newest state per key is kept, since reads need no older one.
// Stamps decide which entry wins, so a deleted record stays in `dense` and is hidden, not erased.
struct State {
  std::map<uint64_t, DenseAt> dense;
  std::map<uint64_t, uint64_t> record_deletes;  // u -> stamp
  std::map<std::pair<uint64_t, uint64_t>, SparseAt> sparse;
};

// A dense record merged with its sparse cells. `fields` holds values by name for `get`, `base` the
// same values by v for `cell`, and `extensions` the cells at v that neither the record's shape nor
// the default shape declares. After a tombstone at a field, `fields` keeps the name with null
// while `base` loses the v.
struct Record {
  uint64_t shape = 0;
  val::Dict fields;
  std::map<uint64_t, Val> base;
  std::map<uint64_t, Val> extensions;
};

// One State per lane; the lanes never see each other's writes.
class Model {
 public:
  // Writes change only `now`. A commit copies it whole to `committed`; a rollback or reopen copies
  // it back.
  std::map<uint8_t, State> now;
  std::map<uint8_t, State> committed;
  // Not reset by a rollback: stamps are only compared with each other, so gaps do no harm, while a
  // reused number could make a new write look as old as an earlier one.
  uint64_t clock = 0;

  // Null when u has no record or a newer record delete hides it. With a record at stamp 5 and a
  // delete at 7 the record is hidden; a batch at 9 brings u back in force, though the delete entry
  // is still there.
  const DenseAt* in_force(uint8_t lane, uint64_t u) const {
    auto l = now.find(lane);
    if (l == now.end()) return nullptr;
    auto d = l->second.dense.find(u);
    if (d == l->second.dense.end()) return nullptr;
    auto del = l->second.record_deletes.find(u);
    if (del != l->second.record_deletes.end() && del->second > d->second.stamp) return nullptr;
    return &d->second;
  }

  // The sparse cells of u, ascending v.
  std::vector<std::pair<uint64_t, SparseAt>> cells_of(uint8_t lane, uint64_t u) const {
    std::vector<std::pair<uint64_t, SparseAt>> out;
    auto l = now.find(lane);
    if (l == now.end()) return out;
    const auto& sp = l->second.sparse;
    // Keys sort by u, then v, and v starts at 1, so the search for (u, 0) lands on the first cell
    // of u and the loop ends at the next u.
    for (auto it = sp.lower_bound({u, 0}); it != sp.end() && it->first.first == u; ++it) {
      out.emplace_back(it->first.second, it->second);
    }
    return out;
  }

  std::optional<Record> record(uint8_t lane, uint64_t u) const {
    const DenseAt* d = in_force(lane, u);
    if (!d) return std::nullopt;
    Record r;
    r.shape = d->shape;
    const std::vector<FieldDef> b = fields_of(d->shape);
    // A v that only this shape declares is still a named base field for a record of the other
    // shape.
    const std::vector<FieldDef> c = fields_of(dense_test::kShape1);  // the realm's current base shape
    for (size_t i = 0; i < b.size(); ++i) {
      r.fields.emplace_back(b[i].name, d->values[i]);
      r.base[*b[i].v.to_u64()] = d->values[i];
    }
    for (const auto& [v, s] : cells_of(lane, u)) {
      const FieldDef* f = field_at(b, v);
      // Age matters only at fields of the record's own shape. With the record at stamp 6, a cell
      // of stamp 4 is skipped at such a field but still counts at v 15, which the record does not
      // hold.
      if (s.stamp < d->stamp && f) continue;  // the record is newer here
      if (!s.value) {
        r.extensions.erase(v);
        // A deleted field stays in the record as a null under its name, so `get` still lists it.
        // Dropping the v from `base` makes `cell` answer null as well.
        if (f) {
          r.base.erase(v);
          for (auto& [k, x] : r.fields) {
            if (k == f->name) {
              x = Val();
              break;
            }
          }
        }
      } else if (f) {
        r.base[v] = *s.value;
        dict_set_or_push(r.fields, f->name, *s.value);
      } else if (const FieldDef* g = field_at(c, v)) {
        // The record's shape lacks this v but the default shape has it, so the value appears under
        // the default shape's field name and not as an extension.
        r.base[v] = *s.value;
        dict_set_or_push(r.fields, g->name, *s.value);
      } else {
        r.extensions[v] = *s.value;
      }
    }
    return r;
  }

  // What `get` must answer.
  std::optional<Val> get(Db& db, uint8_t lane, uint64_t u, bool include_extensions) const {
    std::optional<Record> r = record(lane, u);
    if (!r) return std::nullopt;
    val::Dict d;
    d.emplace_back("_realm", Val(1));
    d.emplace_back("_u", Val(static_cast<long long>(u)));
    d.emplace_back("_lane", Val(static_cast<int>(lane)));
    d.emplace_back("_lane_name", Val(lane == 1 ? "NR" : "NL"));
    d.emplace_back("_shape", Val(static_cast<long long>(r->shape)));
    // Set or push, so that a field whose name is already in the dict replaces that entry and does
    // not appear twice.
    for (const auto& [k, x] : r->fields) dict_set_or_push(d, k, x);
    // Default-shape fields the record has no entry for are listed as null. This runs before the
    // extensions, which fixes their place in the dict.
    for (const FieldDef& f : fields_of(dense_test::kShape1)) {  // the realm's default shape
      bool present = false;
      for (const auto& [k, x] : d) present |= k == f.name;
      if (!present) d.emplace_back(f.name, Val());
    }
    // Boundary and labels are taken from the database under test, so the model checks how they are
    // applied, not their values.
    const Nat boundary = db.extension_boundary(Nat(1));
    for (const auto& [v, x] : r->extensions) {
      // Extensions up to and including the boundary are shown in either mode; those above it only
      // on request.
      if (!include_extensions && boundary < Nat(v)) continue;
      dict_set_or_push(d, db.extension_label(Nat(1), Nat(v)), x);
    }
    return Val(std::move(d));
  }

  // What `get_cell_value` must answer.
  std::optional<Val> cell(uint8_t lane, uint64_t u, uint64_t v) const {
    if (u == 0 || v == 0) return std::nullopt;
    std::optional<Record> r = record(lane, u);
    if (!r) {
      // Without a record in force the sparse cells stand alone: a live cell gives its value, while
      // a tombstone or a missing cell gives no value.
      for (const auto& [cv, s] : cells_of(lane, u)) {
        if (cv == v) return s.value;
      }
      return std::nullopt;
    }
    // Once a record exists, a v declared by its shape or by the default shape has an answer even
    // when `base` lacks it: null, not "no value". Only an undeclared v can still give no value.
    if (field_at(fields_of(r->shape), v) || field_at(fields_of(dense_test::kShape1), v)) {
      auto b = r->base.find(v);
      return b == r->base.end() ? Val() : b->second;
    }
    auto e = r->extensions.find(v);
    if (e == r->extensions.end()) return std::nullopt;
    return e->second;
  }

  // A batch of `shape` from u_start; `values` as read back; `ext` (u ->
  // note value) written with it.
  void batch(uint8_t lane, uint64_t u_start, uint64_t shape, const std::vector<std::vector<Val>>& values,
             const std::map<uint64_t, Val>& ext) {
    // Works in two passes: first it finds, from the old records, which cells need tombstones, then
    // it writes. The old records must be read before they are overwritten.
    State& st = now[lane];
    // Live sparse cells the old record hid at v the new shape lacks.
    std::vector<std::pair<uint64_t, uint64_t>> tombs;
    const std::vector<FieldDef> s = fields_of(shape);
    for (uint64_t k = 0; k < values.size(); ++k) {
      const uint64_t u = u_start + k;
      const DenseAt* old = in_force(lane, u);
      // With no old record in force the cells were already visible, and with the same shape the
      // new record goes on hiding them, so neither case needs a tombstone.
      if (!old || old->shape == shape) continue;
      for (const FieldDef& f : fields_of(old->shape)) {
        const uint64_t v = *f.v.to_u64();
        if (field_at(s, v)) continue;
        auto c = st.sparse.find({u, v});
        // Cells outside a record's shape count at any age, so a cell hidden by the old record
        // would come back under a shape without that v. Example: cell at stamp 2, old record at 3,
        // new record at 4; the tombstone at 5 keeps the cell gone. A cell newer than the old
        // record was visible and stays.
        if (c != st.sparse.end() && c->second.value && c->second.stamp < old->stamp) tombs.emplace_back(u, v);
      }
    }
    // Records, extension cells and tombstones take rising stamps in this order. The extension
    // cells may belong to a u outside the batch.
    const uint64_t data = ++clock;
    for (uint64_t k = 0; k < values.size(); ++k) st.dense[u_start + k] = DenseAt{data, shape, values[k]};
    if (!ext.empty()) {
      const uint64_t cells = ++clock;
      for (const auto& [u, x] : ext) st.sparse[{u, kNoteV}] = SparseAt{x, cells};
    }
    if (!tombs.empty()) {
      const uint64_t t = ++clock;
      for (const auto& uv : tombs) st.sparse[uv] = SparseAt{std::nullopt, t};
    }
  }

  void points(uint8_t lane, const std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::optional<Val>>>& cells) {
    // One stamp for the whole call, so its cells are equally old and the caller must not pass the
    // same (u, v) twice.
    const uint64_t t = ++clock;
    for (const auto& [uv, x] : cells) now[lane].sparse[uv] = SparseAt{x, t};
  }

  bool delete_record(uint8_t lane, uint64_t u) {
    // A u that holds only sparse cells has no record to delete: the answer is false and no stamp
    // is used.
    if (!record(lane, u)) return false;
    now[lane].record_deletes[u] = ++clock;
    return true;
  }

  uint64_t delete_area(uint8_t lane, uint64_t u_from, uint64_t u_to, uint64_t v_from, uint64_t v_to) {
    // Record deletes and tombstones of one call share this stamp. That is enough, because no dense
    // record carries it and only "older or newer than the record" is ever asked.
    const uint64_t t = ++clock;
    uint64_t count = 0;
    std::vector<std::pair<uint64_t, uint64_t>> tombs;
    std::vector<uint64_t> record_deletes;
    for (uint64_t u = u_from; u <= u_to; ++u) {
      const DenseAt* d = in_force(lane, u);
      const auto cells = cells_of(lane, u);
      // The v of u that hold a live cell. Each field of the record's shape counts, null or not,
      // unless a newer tombstone removed it.
      std::set<uint64_t> live;
      if (d) {
        const std::vector<FieldDef> b = fields_of(d->shape);
        for (const FieldDef& f : b) live.insert(*f.v.to_u64());
        for (const auto& [v, s] : cells) {
          // The record already supplied this v, so an older cell here neither adds to the set nor
          // removes from it.
          if (s.stamp < d->stamp && field_at(b, v)) continue;
          if (!s.value) {
            live.erase(v);
          } else {
            live.insert(v);
          }
        }
      } else {
        for (const auto& [v, s] : cells) {
          if (s.value) live.insert(v);
        }
      }
      std::vector<uint64_t> in_area;
      for (uint64_t v : live) {
        if (v >= v_from && v <= v_to) in_area.push_back(v);
      }
      if (in_area.empty()) continue;
      count += in_area.size();
      // A shape 2 record has three fields; with a live cell at v 15 the set has 4. An area that
      // reaches the fields but not v 15 holds 3 of 4, so it writes three tombstones. One that
      // reaches all 4 deletes the record.
      if (!d || in_area.size() < live.size()) {
        for (uint64_t v : in_area) tombs.emplace_back(u, v);
      } else {
        record_deletes.push_back(u);
        // Includes older cells the record was hiding. With the record gone nothing would hide
        // them, so they need tombstones too, though the count has each v only once.
        for (const auto& [v, s] : cells) {
          if (s.value) tombs.emplace_back(u, v);
        }
      }
    }
    for (uint64_t u : record_deletes) now[lane].record_deletes[u] = t;
    for (const auto& uv : tombs) now[lane].sparse[uv] = SparseAt{std::nullopt, t};
    return count;
  }
};

std::string show(const std::optional<Val>& x) { return x ? x->py_repr() : std::string("<no value>"); }

// "No value" and a stored null differ here, which is what separates a missing cell from an empty
// field.
bool same(const std::optional<Val>& a, const std::optional<Val>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

// One random run. Every step is logged into `trace` so that a failure names
// the steps that led to it.
class ModelRun {
 public:
  // The seed drives the random choices and also picks the block budget.
  explicit ModelRun(uint32_t seed) : rng_(seed), seed_(seed) {}

  dense_test::DenseFx fx;
  Model model;
  std::vector<std::string> trace;

  // Both ends are included. Checks draw from the same generator as the steps, so adding or
  // removing a draw anywhere changes the rest of a seed's run.
  uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
  // Mostly NL; NR now and then.
  uint8_t pick_lane() { return pick(0, 4) == 0 ? 1 : 0; }
  static std::string lane_text(uint8_t lane) { return " lane " + std::to_string(lane); }

  // The block budget of the run: one block per batch, the default, or a
  // few records per block. A reopen restores the default; it is set again.
  void set_block_budget() {
    // Seeds 1, 4 and 7 get 8388608, seeds 2, 5 and 8 get 120, and seeds 3 and 6 get 0.
    static const uint64_t kBudgets[] = {0, 8388608, 120};
    fx.db->config.write.max_block_bytes = kBudgets[seed_ % 3];
  }

  // Steps are logged before they run, so the last line is the step that failed or the one after
  // which a check failed.
  std::string where() const {
    std::string s = "seed " + std::to_string(seed_) + ", steps:\n";
    for (size_t i = 0; i < trace.size(); ++i) s += "  " + std::to_string(i + 1) + ". " + trace[i] + "\n";
    return s;
  }

  // Row values for a shape, as given and as read back.
  std::vector<Val> row(uint64_t shape, uint64_t r) {
    // Values must stand in the shape's field order and fit its types. For r = 1234 shape 1 gets
    // 1234, "t1234", "on", 234.25, the bytes 210 and 7, 1234000, -34 and false.
    const long long k = static_cast<long long>(r);
    if (shape == dense_test::kShape2) {
      return {Val(k % 100000), Val("s" + std::to_string(k)), Val("g" + std::to_string(k))};
    }
    static const char* kStates[] = {"off", "on", "busy"};
    return {Val(k % 100000),
            Val("t" + std::to_string(k)),
            Val(kStates[k % 3]),
            Val(static_cast<double>(k % 1000) + 0.25),
            Val(val::Bytes{static_cast<uint8_t>(k & 0xff), 7}),
            Val(k * 1000),
            Val(-(k % 300)),
            Val(k % 3 == 0)};
  }

  // The same rows as typed columns.
  static DenseRows columns(uint64_t shape, const std::vector<std::vector<Val>>& rows) {
    DenseRows::Columns c;
    c.count = rows.size();
    const std::vector<FieldDef> fields = fields_of(shape);
    for (size_t f = 0; f < fields.size(); ++f) {
      ColData col;
      const std::string& name = fields[f].name;
      // Joins all values of a column into one area with one more offset than rows: "t5" and "t12"
      // give "t5t12" with offsets 0, 2, 5.
      auto texts = [&](bool text) {
        ColData::Texts t;
        t.text = text;
        t.offsets.push_back(0);
        for (const auto& r : rows) {
          if (text) {
            const std::string& s = *r[f].if_str();
            t.area.insert(t.area.end(), s.begin(), s.end());
          } else {
            const val::Bytes& b = *r[f].if_bytes();
            t.area.insert(t.area.end(), b.begin(), b.end());
          }
          t.offsets.push_back(t.area.size());
        }
        return t;
      };
      // The branch is chosen by field name, and the typed getters are dereferenced unchecked, so
      // `row` must supply the kind of value each name expects here.
      if (name == "id") {
        std::vector<uint32_t> x;
        for (const auto& r : rows) x.push_back(static_cast<uint32_t>(*r[f].if_int()));
        col.data = std::move(x);
      } else if (name == "title" || name == "tag") {
        col.data = texts(true);
      } else if (name == "data") {
        col.data = texts(false);
      } else if (name == "score") {
        std::vector<float> x;
        for (const auto& r : rows) x.push_back(static_cast<float>(*r[f].if_float()));
        col.data = std::move(x);
      } else if (name == "big") {
        std::vector<uint64_t> x;
        for (const auto& r : rows) x.push_back(static_cast<uint64_t>(*r[f].if_int()));
        col.data = std::move(x);
      } else if (name == "delta") {
        std::vector<int16_t> x;
        for (const auto& r : rows) x.push_back(static_cast<int16_t>(*r[f].if_int()));
        col.data = std::move(x);
      } else if (name == "ok") {
        ColData::Bools x;
        for (const auto& r : rows) x.values.push_back(*r[f].if_bool() ? 1 : 0);
        col.data = std::move(x);
      } else {
        // Fields without a typed branch travel as plain values, so one batch can mix typed and
        // untyped columns.
        std::vector<Val> x;
        for (const auto& r : rows) x.push_back(r[f]);
        col.data = std::move(x);
      }
      c.columns.push_back(std::move(col));
    }
    return DenseRows{std::move(c)};
  }

  void step_batch() {
    const uint8_t lane = pick_lane();
    const uint64_t shape = pick(0, 2) == 0 ? dense_test::kShape2 : dense_test::kShape1;
    const uint64_t u_start = pick(1, kMaxU);
    const uint64_t n = pick(1, 8);
    const bool by_columns = pick(0, 1) == 1;
    // Only a shape 1 batch may leave the shape out, because the model takes shape 1 as the realm's
    // default.
    const bool default_shape = shape == dense_test::kShape1 && pick(0, 1) == 1;
    std::vector<std::vector<Val>> rows, back;
    const std::vector<FieldDef> fields = fields_of(shape);
    for (uint64_t k = 0; k < n; ++k) {
      rows.push_back(row(shape, pick(0, 1000000)));
      std::vector<Val> b;
      for (size_t f = 0; f < fields.size(); ++f) b.push_back(stored(fields[f], rows.back()[f]));
      back.push_back(std::move(b));
    }
    std::map<uint64_t, Val> ext;
    std::vector<dense::ExtRow> ext_rows;
    for (uint64_t e = pick(0, 2); e > 0; --e) {
      const uint64_t u = pick(1, kMaxU + 5);
      // A u drawn twice is skipped, so each u has one extension row and the model need not know
      // which of two would win.
      if (ext.contains(u)) continue;
      // One note in four is null, which is a live cell and not a tombstone.
      Val x = pick(0, 3) == 0 ? Val() : Val("n" + std::to_string(pick(0, 999)));
      ext[u] = x;
      dense::ExtRow er;
      er.u = Nat(u);
      // The cell is named by its label or by its v; both must reach the same cell.
      er.pairs.emplace_back(pick(0, 1) ? Val("note") : Val(static_cast<long long>(kNoteV)), x);
      ext_rows.push_back(std::move(er));
    }
    trace.push_back("put_dense_batch u_start " + std::to_string(u_start) + " n " + std::to_string(n) + " shape " +
                    (default_shape ? std::string("default") : std::to_string(shape)) +
                    (by_columns ? " Columns" : " Rows") + " ext " + std::to_string(ext.size()) + lane_text(lane));
    DenseRows in = by_columns ? columns(shape, rows) : dense_test::rows_of(rows);
    auto r = fx.db->put_dense_batch(Nat(1), Nat(u_start), in,
                                    default_shape ? std::nullopt : std::optional<uint64_t>(shape), ext_rows, lane, false);
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << where();
    // The model gets the values as read back, not as given.
    model.batch(lane, u_start, shape, back, ext);
  }

  void step_points() {
    std::vector<sparse::CellInput> cells;
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::optional<Val>>> mcells;
    std::set<std::pair<uint64_t, uint64_t>> used;
    const uint8_t lane = pick_lane();
    std::string text = "put_points" + lane_text(lane);
    for (uint64_t i = pick(1, 6); i > 0; --i) {
      const uint64_t u = pick(1, kMaxU + 5);
      const uint64_t v = kSparseVs[pick(0, kSparseVs.size() - 1)];
      // Duplicates are dropped because the cells of one call share a stamp. The first draw is kept
      // in any case, so the list is not empty.
      if (!used.insert({u, v}).second) continue;
      sparse::CellInput c;
      c.u = Nat(u);
      c.v = Nat(v);
      std::optional<Val> x;
      // Of six draws one is a tombstone, one a null, two are texts and two are numbers. The type
      // does not depend on v, so a cell at a shape's field may have another type than the field.
      switch (pick(0, 5)) {
        case 0:
          c.tombstone = true;
          break;
        case 1:
          x = Val();
          c.type_code = static_cast<uint8_t>(TypeCode::Utf8);
          break;
        case 2:
        case 3:
          x = Val("p" + std::to_string(pick(0, 999)));
          c.type_code = static_cast<uint8_t>(TypeCode::Utf8);
          break;
        default:
          x = Val(static_cast<long long>(pick(0, 99999)));
          c.type_code = static_cast<uint8_t>(TypeCode::U32);
          break;
      }
      if (x) c.value = *x;
      text += " (" + std::to_string(u) + "," + std::to_string(v) + ")=" + show(x);
      cells.push_back(std::move(c));
      mcells.emplace_back(std::make_pair(u, v), x);
    }
    trace.push_back(text);
    auto r = fx.db->put_points(Nat(1), std::move(cells), lane, false, 10000);
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << where();
    model.points(lane, mcells);
  }

  void step_delete() {
    const uint8_t lane = pick_lane();
    const uint64_t u = pick(1, kMaxU + 5);
    trace.push_back("delete_ u " + std::to_string(u) + lane_text(lane));
    auto r = maint::delete_(*fx.db, Nat(1), Nat(u), lane, false);
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << where();
    // The u may have no record; then both sides must answer false.
    const bool want = model.delete_record(lane, u);
    EXPECT_EQ(*r, want) << where();
  }

  void step_delete_area() {
    uint64_t u_from = pick(1, kMaxU + 5), u_to = pick(1, kMaxU + 5);
    if (u_from > u_to) std::swap(u_from, u_to);
    uint64_t v_from = pick(1, 16), v_to = pick(1, 16);
    if (v_from > v_to) std::swap(v_from, v_to);
    // Random v ranges seldom cover a whole record, so one area in four is widened to make record
    // deletes happen often enough.
    if (pick(0, 3) == 0) {  // all v of the touched records
      v_from = 1;
      v_to = 16;
    }
    const uint8_t lane = pick_lane();
    trace.push_back("delete_area u " + std::to_string(u_from) + ".." + std::to_string(u_to) + " v " +
                    std::to_string(v_from) + ".." + std::to_string(v_to) + lane_text(lane));
    auto r = maint::delete_area(*fx.db, Nat(1), Nat(u_from), Nat(u_to), Nat(v_from), Nat(v_to), lane, false);
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << where();
    const uint64_t want = model.delete_area(lane, u_from, u_to, v_from, v_to);
    EXPECT_EQ(*r, want) << "deleted cell count\n" << where();
  }

  void step_commit() {
    trace.push_back("commit");
    auto r = fx.db->commit();
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << where();
    // Copies the state of both lanes, as one commit covers the whole database.
    model.committed = model.now;
  }

  void step_rollback() {
    trace.push_back("rollback");
    auto r = fx.db->rollback();
    ASSERT_TRUE(r) << r.error().to_string() << "\n" << where();
    model.now = model.committed;
  }

  void step_reopen() {
    trace.push_back("close without commit, reopen");
    auto c = fx.db->close(false);
    ASSERT_TRUE(c) << c.error().to_string() << "\n" << where();
    // Destroys the old handle before the same path is opened again; a plain assignment would open
    // the new one first.
    fx.db.reset();
    fx.db = lifecycle_test::open_db(lifecycle_test::db_path(fx.dir));
    ASSERT_TRUE(fx.db) << where();
    set_block_budget();
    // Closing without a commit drops what was written since the last one, as a rollback does.
    model.now = model.committed;
  }

  // Compares both reads for u (and the cells of the given v) with the model.
  void check_u(uint8_t lane, uint64_t u, const std::vector<uint64_t>& vs) {
    // Each mode is checked, since extensions above the boundary may appear in only one of them.
    for (bool include : {false, true}) {
      auto g = fx.db->get(Nat(1), Nat(u), lane, std::nullopt, std::nullopt, include);
      ASSERT_TRUE(g) << "get u " << u << ": " << g.error().to_string() << "\n" << where();
      const std::optional<Val> want = model.get(*fx.db, lane, u, include);
      EXPECT_TRUE(same(*g, want)) << "get u " << u << lane_text(lane) << " include_extensions " << include
                                  << "\n  got  " << show(*g)
                                  << "\n  want " << show(want) << "\n"
                                  << where();
    }
    for (uint64_t v : vs) {
      auto c = fx.db->get_cell_value(Nat(1), Nat(u), Nat(v), lane);
      ASSERT_TRUE(c) << "get_cell_value u " << u << " v " << v << ": " << c.error().to_string() << "\n" << where();
      const std::optional<Val> want = model.cell(lane, u, v);
      EXPECT_TRUE(same(*c, want)) << "get_cell_value u " << u << " v " << v << lane_text(lane) << "\n  got  "
                                  << show(*c)
                                  << "\n  want " << show(want) << "\n"
                                  << where();
    }
  }

  void check_sample() {
    // Stops at the first failure so that one fault does not fill the log with repeated traces.
    for (int i = 0; i < 5 && !testing::Test::HasFailure(); ++i) {
      std::vector<uint64_t> vs;
      for (int j = 0; j < 4; ++j) vs.push_back(pick(1, 16));
      check_u(pick_lane(), pick(1, kMaxU + 6), vs);
    }
  }

  void sweep() {
    std::vector<uint64_t> vs;
    // Starts at 0, as the loop over u does, to check that zero positions answer "no value" and
    // raise no error.
    for (uint64_t v = 0; v <= 16; ++v) vs.push_back(v);
    for (uint8_t lane : {0, 1}) {
      for (uint64_t u = 0; u <= kMaxU + 6 && !testing::Test::HasFailure(); ++u) check_u(lane, u, vs);
      // The listing gives the records of the u that have one, ascending.
      auto list = fx.db->range(Nat(1), Nat(0), Nat(kMaxU + 6), lane, std::nullopt, std::nullopt, true);
      ASSERT_TRUE(list) << list.error().to_string() << "\n" << where();
      val::List want;
      // The expected list starts at u 1 although the call starts at 0, because no record can exist
      // at u 0.
      for (uint64_t u = 1; u <= kMaxU + 6; ++u) {
        if (auto g = model.get(*fx.db, lane, u, true)) want.push_back(std::move(*g));
      }
      EXPECT_TRUE(Val(*list) == Val(want)) << "range" << lane_text(lane) << "\n  got  " << Val(*list).py_repr()
                                           << "\n  want " << Val(want).py_repr() << "\n"
                                           << where();
    }
  }

  void go(int steps) {
    ASSERT_TRUE(fx.db);
    set_block_budget();
    for (int i = 0; i < steps; ++i) {
      // Out of 100 draws: 32 batches, 30 point writes, 8 record deletes, 12 area deletes, 10
      // commits, 5 rollbacks and 3 reopens.
      const uint64_t op = pick(0, 99);
      if (op < 32) {
        step_batch();
      } else if (op < 62) {
        step_points();
      } else if (op < 70) {
        step_delete();
      } else if (op < 82) {
        step_delete_area();
      } else if (op < 92) {
        step_commit();
      } else if (op < 97) {
        step_rollback();
      } else {
        step_reopen();
      }
      // A failed ASSERT leaves only the helper it stands in, so the failure has to be asked for
      // here before the next check or step.
      if (testing::Test::HasFailure()) return;
      check_sample();
      if (testing::Test::HasFailure()) return;
    }
    // The first sweep sees the state with uncommitted writes still in it; the second sees the same
    // state after a commit and reopen, so a difference between them points at what was stored or
    // loaded.
    sweep();
    if (testing::Test::HasFailure()) return;
    step_commit();
    step_reopen();
    if (testing::Test::HasFailure()) return;
    sweep();
  }

 private:
  std::mt19937_64 rng_;
  uint32_t seed_;
};

TEST(DenseModel, RandomOperationsAgreeWithTheModel) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    // Each seed starts with its own database and an empty model, so a failing seed can be run
    // alone.
    ModelRun run(seed);
    run.go(80);
    if (testing::Test::HasFailure()) return;  // one seed's report is enough
  }
}

}  // namespace
}  // namespace orvdb::db
