// The index build driver: which definitions and lanes it builds, its report,
// the same trees with and without spills, the commit's rebuild entry, and
// what a failed or crashed build leaves behind.
#include "engine/index/build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/index/build_scan.h"
#include "engine/index/lookup.h"
#include "engine/index/overlay_testutil.h"
#include "engine/index/persist.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/value/bigint.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using ixmaint::ov_test::Registered;
using lifecycle_test::outcome;
using nat::Nat;
using platform::FaultFs;
using val::Val;

constexpr uint64_t kValueIx = 1, kTextIx = 2;

// Realm 1 (dense_test shapes) with a VALUE index on v1 ("id") and a
// FULLTEXT index on v2 ("title"); maintenance at commit is off so that only
// the test builds.
struct BuildFx : Registered, dense_test::DenseFx {
  BuildFx() {
    if (!db) return;
    prepare(*db);
    EXPECT_EQ(outcome(db->create_index_ext(kValueIx, Nat(1), "ids", Val(1), Val(), Val(), std::nullopt,
                                           std::nullopt, std::nullopt, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->create_index_ext(kTextIx, Nat(1), "titles", Val(2), Val("FULLTEXT"), Val(), std::nullopt,
                                           std::nullopt, std::nullopt, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->commit()), "<ok>");
  }
  static void prepare(Db& d) { d.config.index.maintenance = false; }

  // `n` shape-1 records with ids first .. first + n - 1.
  void put_ids(uint64_t u, int64_t first, int64_t n, uint8_t lane = 0) {
    put(u, dense_test::rows1(first, n), dense_test::kShape1, lane);
  }

  // Rows whose title is `title`, ids first .. first + n - 1.
  void put_titled(uint64_t u, int64_t first, int64_t n, const std::string& title, uint8_t lane = 0) {
    std::vector<std::vector<Val>> rows;
    for (int64_t k = first; k < first + n; ++k) {
      std::vector<Val> r = dense_test::row1(k);
      r[1] = Val(title);
      rows.push_back(std::move(r));
    }
    put_rows(u, std::move(rows), dense_test::kShape1, lane);
  }
};

Result<val::Val> build_all(Db& db, bool commit = false) { return build_indexes(db, std::nullopt, commit); }

std::vector<std::string> keys_of(const Val& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : *d.if_dict()) out.push_back(k);
  return out;
}

const Val& at(const Val& d, const char* key) {
  static const Val none;
  const Val* v = d.get(key);
  return v ? *v : none;
}

int64_t int_at(const Val& d, const char* key) { return at(d, key).as_i64().value_or(-1); }

// The u of an eq lookup as decimal texts.
std::vector<std::string> eq_us(Db& db, uint64_t id, const Val& v, uint8_t lane = 0) {
  auto p = posting_for_condition(db, id, Cond::eq(v), lane);
  EXPECT_TRUE(p) << outcome(p);
  std::vector<std::string> out;
  if (p && *p)
    for (const Nat& u : **p) out.push_back(u.to_string());
  return out;
}

TEST(IndexBuild, EmptyListAndUnknownIds) {
  BuildFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_ids(1, 1, 3);
  const uint64_t gen = fx.db->current_super.generation;
  const std::vector<uint64_t> none;
  auto r = build_indexes(*fx.db, std::span<const uint64_t>(none), true);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"scan_s", "persist_s", "total_s", "records_scanned", "indexes"}));
  ASSERT_NE(at(*r, "scan_s").if_float(), nullptr);
  EXPECT_EQ(*at(*r, "scan_s").if_float(), 0.0);
  EXPECT_EQ(at(*r, "indexes").if_list()->size(), 0u);
  EXPECT_EQ(fx.db->current_super.generation, gen + 1);  // the flag still commits

  // The first unknown id ends the call before anything is read.
  const std::vector<uint64_t> ids{kValueIx, 99, 98};
  FaultFs faults;
  platform::ScopedFs scoped(faults);
  faults.fail_nth(FaultFs::Op::Read, 1, 5, true);
  EXPECT_EQ(outcome(build_indexes(*fx.db, std::span<const uint64_t>(ids), false)), "Key: 99");
  EXPECT_FALSE(state(*fx.db).secondary.contains({kValueIx, 0}));
}

TEST(IndexBuild, ReportAndTrees) {
  BuildFx fx;
  ASSERT_TRUE(fx.db);
  // Three documents, five distinct words; lane 1 has no data.
  fx.put_titled(1, 10, 1, "alpha beta");
  fx.put_titled(2, 11, 1, "beta gamma delta");
  fx.put_titled(3, 12, 1, "epsilon alpha");
  auto r = build_all(*fx.db);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"scan_s", "persist_s", "total_s", "records_scanned", "scan_detail",
                                                   "passes", "spill_rounds", "spill_bytes", "indexes"}));
  ASSERT_NE(at(*r, "total_s").if_float(), nullptr);
  EXPECT_EQ(*at(*r, "total_s").if_float(), *at(*r, "scan_s").if_float() + *at(*r, "persist_s").if_float());
  EXPECT_EQ(int_at(*r, "records_scanned"), 3);
  EXPECT_EQ(int_at(at(*r, "scan_detail"), "dense_records_scanned"), 3);
  EXPECT_EQ(int_at(at(*r, "scan_detail"), "sparse_groups_scanned"), 0);
  EXPECT_EQ(int_at(*r, "passes"), 1);
  EXPECT_EQ(int_at(*r, "spill_rounds"), 0);

  const auto& entries = *at(*r, "indexes").if_list();
  ASSERT_EQ(entries.size(), 2u);  // lane 0 only, in definition order
  const Val& v = entries[0];
  EXPECT_EQ(keys_of(v), (std::vector<std::string>{"index_id", "name", "kind", "lane", "lane_name", "distinct_values",
                                                  "u_references", "block_offset", "block_id", "payload_bytes"}));
  EXPECT_EQ(at(v, "name").py_repr(), "'ids'");
  EXPECT_EQ(at(v, "kind").py_repr(), "'VALUE'");
  EXPECT_EQ(at(v, "lane_name").py_repr(), "'NL'");
  EXPECT_EQ(int_at(v, "distinct_values"), 3);
  EXPECT_EQ(int_at(v, "u_references"), 3);
  const Val& t = entries[1];
  EXPECT_EQ(at(t, "kind").py_repr(), "'FULLTEXT'");
  EXPECT_EQ(int_at(t, "distinct_values"), 5);
  EXPECT_EQ(int_at(t, "documents"), 3);

  // The report names the registered roots, and lookups read them.
  const SecondaryMeta* meta = secondary_meta(*fx.db, kValueIx, 0);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(static_cast<int64_t>(meta->root_offset), int_at(v, "block_offset"));
  EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(11)), std::vector<std::string>{"2"});
  EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(13)), std::vector<std::string>{});

  // Committed and reopened, the trees are still there.
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  const std::string path = fx.db->path;
  fx.db.reset();
  Db::Handle again = lifecycle_test::open_db(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(eq_us(*again, kValueIx, Val(12)), std::vector<std::string>{"3"});
}

TEST(IndexBuild, NewTreeIsReadWithoutLoadingItsPages) {
  BuildFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_ids(1, 1, 3000);
  auto r = build_all(*fx.db);
  ASSERT_TRUE(r) << outcome(r);
  const SecondaryMeta* meta = secondary_meta(*fx.db, kValueIx, 0);
  ASSERT_NE(meta, nullptr);
  ASSERT_GE(meta->height, 1u);  // leaves below the top page
  auto loads = [&] {
    CacheGuard g(*fx.db->caches);
    return g->sec_page_loads;
  };
  auto lookups = [&] {
    for (int64_t id : {1, 1500, 3000})
      EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(id)), std::vector<std::string>{std::to_string(id)});
    EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(3001)), std::vector<std::string>{});
  };
  // The written pages were kept decoded: only the top page, which lives in
  // the root block, is read.
  const uint64_t before = loads();
  lookups();
  EXPECT_LE(loads() - before, 1u);
  // Read back from the file, the pages give the same answers.
  {
    CacheGuard g(*fx.db->caches);
    g->sec_pages.clear();
    g->postings.clear();
  }
  const uint64_t cold = loads();
  lookups();
  EXPECT_GT(loads() - cold, meta->height);
}

TEST(IndexBuild, LaneWithoutDataIsBuiltOnlyWhenItHadATree) {
  BuildFx fx;
  ASSERT_TRUE(fx.db);
  fx.put_ids(1, 1, 4, 1);  // lane 1 only
  ASSERT_TRUE(build_all(*fx.db, true));
  EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(2), 1), std::vector<std::string>{"2"});
  EXPECT_FALSE(state(*fx.db).secondary.contains({kValueIx, 0}));

  // Lane 1's records deleted: the lane keeps its data block id, so the old
  // tree is replaced by an empty one and reported.
  for (uint64_t u = 1; u <= 4; ++u) ASSERT_EQ(outcome(fx.db->delete_record_block(Nat(1), Nat(u), 1)), "<ok>");
  auto r = build_all(*fx.db, true);
  ASSERT_TRUE(r) << outcome(r);
  const auto& entries = *at(*r, "indexes").if_list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(int_at(entries[0], "lane"), 1);
  EXPECT_EQ(at(entries[0], "lane_name").py_repr(), "'NR'");
  EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(2), 1), std::vector<std::string>{});
}

TEST(IndexBuild, SpillsGiveTheSameTrees) {
  std::map<std::string, std::vector<std::string>> want;
  std::vector<std::vector<int64_t>> figures;
  for (bool tiny : {false, true}) {
    SCOPED_TRACE(tiny ? "tiny limit" : "no limit");
    BuildFx fx;
    ASSERT_TRUE(fx.db);
    static const char* words[] = {"red", "green", "blue", "cyan", "magenta", "yellow", "black"};
    for (int64_t b = 0; b < 20; ++b) {
      std::string title;
      for (int64_t w = 0; w < 1 + b % 5; ++w) title += std::string(words[(b * 3 + w) % 7]) + " ";
      fx.put_titled(static_cast<uint64_t>(1 + b * 25), b * 100, 25, title, static_cast<uint8_t>(b % 2));
    }
    if (tiny) state(*fx.db).build_memory_limit = 2048;
    auto r = build_all(*fx.db);
    ASSERT_TRUE(r) << outcome(r);
    if (tiny) {
      EXPECT_GE(int_at(*r, "spill_rounds"), 1);
      EXPECT_GT(int_at(*r, "spill_bytes"), 0);
    } else {
      EXPECT_EQ(int_at(*r, "spill_rounds"), 0);
    }
    std::vector<std::vector<int64_t>> f;
    for (const Val& e : *at(*r, "indexes").if_list())
      f.push_back({int_at(e, "index_id"), int_at(e, "lane"), int_at(e, "distinct_values"), int_at(e, "u_references"),
                   int_at(e, "payload_bytes"), int_at(e, "documents")});
    std::map<std::string, std::vector<std::string>> got;
    for (int64_t id : {0, 250, 499, 1000, 1999})
      for (uint8_t lane : {0, 1}) got[std::to_string(id) + "/" + std::to_string(lane)] = eq_us(*fx.db, kValueIx, Val(id), lane);
    if (!tiny) {
      want = got;
      figures = f;
    } else {
      EXPECT_EQ(got, want);
      EXPECT_EQ(f, figures);
    }
  }
}

// The stored bytes of every block of the registered tree of (index, lane):
// root, pages (depth first) and posting chunks, each as its block payload.
Result<std::vector<uint8_t>> tree_bytes(Db& db, uint64_t id, uint8_t lane) {
  std::vector<uint8_t> out;
  const SecondaryMeta* meta = secondary_meta(db, id, lane);
  if (!meta) return out;
  const SecondaryMeta m = *meta;
  auto add_block = [&](uint64_t offset) -> Result<void> {
    ORV_ASSIGN(auto block, db.read_block(offset));
    out.insert(out.end(), block.second.begin(), block.second.end());
    return {};
  };
  ORV_TRY(add_block(m.root_offset));
  std::function<Result<void>(const secindex::SecPage&)> walk = [&](const secindex::SecPage& page) -> Result<void> {
    if (page.level == 0) {
      for (const auto& [off, block_id] : page.chunks) ORV_TRY(add_block(off));
      return {};
    }
    for (size_t i = 0; i < page.size(); ++i) {
      ORV_ASSIGN(auto child, page.child(i));
      ORV_TRY(add_block(child.first));
      ORV_ASSIGN(PagePtr p, sec_child(db, m, child.first, child.second, page.level - 1, false));
      ORV_TRY(walk(*p));
    }
    return {};
  };
  ORV_ASSIGN(PagePtr top, sec_top(db, m, false));
  ORV_TRY(walk(*top));
  return out;
}

// VALUE trees over a fixed mixed workload keep their exact bytes, built in
// memory and under a limit that spills many times: dense ids, floats,
// booleans and big numbers, sparse cells of every kind (1, 1.0 and true as
// one key, texts, lists, dicts, big integers), overrides and tombstones,
// overlapping segments, record deletes, keys with many u (chunked and
// streamed payloads), and both lanes at u widths 4, 8 and big. The digests
// were taken from the build as first written; a change of the tree format
// must change them on purpose.
TEST(IndexBuild, ValueTreesKeepTheirBytes) {
  using T = codec::TypeCode;
  using sparse_test::cell;
  const Nat two32(uint64_t{1} << 32);
  const Nat two70 = Nat::mul(Nat(uint64_t{1} << 35), Nat(uint64_t{1} << 35));
  const std::vector<uint64_t> ids{kValueIx, 3, 4, 5, 6};
  auto typed = [](uint64_t u, uint64_t v, Val x) {
    const T type = x.if_int() ? T::I64
                   : x.if_float() ? T::F64
                   : x.if_bool()  ? T::Bool
                   : x.if_str()   ? T::Utf8
                   : x.if_bytes() ? T::Bytes
                                  : T::VarInt;
    return cell(u, v, std::move(x), type);
  };
  // Shape-1 rows with ids first .. first + n - 1 (the other fields repeat).
  auto rows = [](int64_t first, int64_t n) {
    std::vector<std::vector<Val>> out;
    for (int64_t k = first; k < first + n; ++k) {
      std::vector<Val> r = dense_test::row1(k % 20000);
      r[0] = Val(k);
      out.push_back(std::move(r));
    }
    return dense_test::rows_of(std::move(out));
  };
  std::vector<std::string> digests;
  for (uint64_t limit : {uint64_t{0}, uint64_t{4096}}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    BuildFx fx;
    ASSERT_TRUE(fx.db);
    for (auto [id, v] : std::vector<std::pair<uint64_t, int64_t>>{{3, 4}, {4, 8}, {5, 6}, {6, 20}})
      ASSERT_EQ(outcome(fx.db->create_index_ext(id, Nat(1), "v" + std::to_string(v), Val(v), Val(), Val(),
                                                std::nullopt, std::nullopt, std::nullopt, "")),
                "<ok>");
    ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
    // Lane 0: 100,000 records (66,666 share ok = false: streamed once runs
    // hold it), ids repeated, a newer overlapping segment, deletes.
    fx.put(1, rows(0, 100000), dense_test::kShape1);
    fx.put(100001, rows(0, 300), dense_test::kShape1);
    fx.put(50, rows(7, 100), dense_test::kShape1);
    std::vector<std::vector<Val>> same;
    for (int64_t k = 0; k < 500; ++k) {
      std::vector<Val> r = dense_test::row1(42);
      r[3] = Val(static_cast<double>(k % 7) / 4);
      same.push_back(std::move(r));
    }
    fx.put_rows(200001, std::move(same), dense_test::kShape1);
    for (uint64_t u = 10; u <= 20; ++u) ASSERT_EQ(outcome(fx.db->delete_record_block(Nat(1), Nat(u), 0)), "<ok>");
    // Lane 1: u beyond 32 bits.
    fx.put(5, rows(3, 100), dense_test::kShape1, 1);
    ASSERT_TRUE(fx.db->put_dense_batch(Nat(1), two32, rows(0, 1000), dense_test::kShape1, {}, 1, false));
    // Sparse cells: an override and tombstones of dense fields, and values
    // of every stored kind outside the shape, one at u = 2^70.
    fx.put_cells({cell(30, 1, Val(7777), T::U32), sparse_test::tomb(31, 1), sparse_test::tomb(32, 4)});
    const std::vector<Val> mixed{Val(1), Val(1.0), Val(true), Val(false), Val(2.5), Val(-5), Val(0.0), Val(-0.0),
                                 Val("text"), Val(std::string(300, 'x')), Val(""),
                                 Val::from_bigint(*big::BigInt::parse_decimal("-123456789012345678901234567890")),
                                 Val::from_bigint(*big::BigInt::parse_decimal("98765432109876543210")),
                                 Val(val::Bytes{1, 2, 3})};
    std::vector<db::sparse::CellInput> cells;
    for (size_t k = 0; k < 400; ++k) cells.push_back(typed(300000 + k, 20, mixed[k % mixed.size()]));
    cells.push_back(typed(300500, 20, Val("gone")));
    fx.put_cells(std::move(cells));
    fx.put_cells({sparse_test::tomb(300500, 20), typed(300001, 20, Val(1))});
    db::sparse::CellInput far = typed(0, 20, Val("far"));
    far.u = two70;
    fx.put_cells({std::move(far), typed(7, 20, Val(3.0))});
    fx.put_cells({typed(9, 20, Val(int64_t{1} << 40))}, 1);

    if (limit) state(*fx.db).build_memory_limit = limit;
    auto r = build_indexes(*fx.db, std::span<const uint64_t>(ids), false);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(int_at(*r, "spill_rounds") > 100, limit != 0) << int_at(*r, "spill_rounds");
    std::vector<uint8_t> all;
    for (uint64_t id : ids)
      for (uint8_t lane : {0, 1}) {
        auto bytes = tree_bytes(*fx.db, id, lane);
        ASSERT_TRUE(bytes) << outcome(bytes);
        EXPECT_FALSE(bytes->empty()) << id << "/" << int{lane};
        const std::string d = crypto::sha256_hex(*bytes);
        all.insert(all.end(), d.begin(), d.end());
      }
    EXPECT_EQ(eq_us(*fx.db, 6, Val(true)), eq_us(*fx.db, 6, Val(1.0)));
    EXPECT_EQ(eq_us(*fx.db, 6, Val(true)).size(), 87u);

    // Lists and dicts reach a map only from values outside the stored
    // kinds: a hand-filled map persisted as the tree of (6, 1), once from
    // memory and once through runs.
    ValueMap hand;
    Spill spill(limit ? 1 : ~uint64_t{0}, {fx.dir.path().string()});
    BuildMaps maps;
    const std::vector<Val> nested{*Val::from_json(R"([1, "x", [2.5, null]])"), *Val::from_json(R"({"b": 1, "a": [true]})"),
                                  *Val::from_json("{}"), *Val::from_json("[]"), *Val::from_json(R"([1.0])"),
                                  *Val::from_json(R"([1])"), Val(1), Val("1")};
    ValueMap& m = maps[IndexLane{6, 1}];
    for (uint64_t k = 0; k < 3000; ++k) {
      ASSERT_EQ(outcome(append_index_document(m, schema::IndexDef::VALUE, 3, false, Nat(k * 3 + 1),
                                              nested[k % nested.size()])),
                "<ok>");
      if (k % 50 == 49) {
        ASSERT_EQ(outcome(spill.check(maps)), "<ok>");
      }
    }
    ASSERT_EQ(outcome(append_index_document(m, schema::IndexDef::VALUE, 3, false, two70, nested[0])), "<ok>");
    EXPECT_EQ(spill.spill_rounds > 0, limit != 0);
    const auto& runs = spill.runs[IndexLane{6, 1}];
    ASSERT_TRUE(persist_secondary(*fx.db, 6, m, runs, 1, 1, std::nullopt));
    auto bytes = tree_bytes(*fx.db, 6, 1);
    ASSERT_TRUE(bytes) << outcome(bytes);
    const std::string d = crypto::sha256_hex(*bytes);
    all.insert(all.end(), d.begin(), d.end());
    digests.push_back(crypto::sha256_hex(all));
  }
  const std::string pinned = "5cd31ff563b96fd0629bce07b2ae8e98408b5be92b089d823ca4c466d634e70f";
  EXPECT_EQ(digests, (std::vector<std::string>{pinned, pinned}));
}

TEST(IndexBuild, CommitRebuildsThroughItsEntry) {
  BuildFx fx;
  ASSERT_TRUE(fx.db);
  fx.db->config.index.maintenance = true;
  fx.put_ids(1, 1, 50);
  ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
  // Never built on a lane with data: the commit's upkeep builds it.
  ASSERT_TRUE(state(*fx.db).secondary.contains({kValueIx, 0}));
  EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(7)), std::vector<std::string>{"7"});
  const LaneKey lane0{Nat(1), 0};
  EXPECT_EQ(state(*fx.db).index_maint[lane0].failures, 0u);
}

// A build that fails at any write, sync or truncation returns the error and
// leaves the handle as it was: the earlier trees answer as before and a new
// build and a reopen work.
TEST(IndexBuild, FailedBuildLeavesEarlierTrees) {
  for (FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync, FaultFs::Op::Truncate}) {
    for (uint64_t nth = 1;; ++nth) {
      SCOPED_TRACE("op " + std::to_string(static_cast<int>(op)) + " nth " + std::to_string(nth));
      BuildFx fx;
      ASSERT_TRUE(fx.db);
      fx.put_ids(1, 1, 40);
      ASSERT_TRUE(build_all(*fx.db, true));
      fx.put_ids(41, 1000, 300);
      ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
      state(*fx.db).build_memory_limit = 4096;  // spill writes too
      bool failed = false;
      {
        FaultFs faults;
        platform::ScopedFs scoped(faults);
        faults.fail_nth(op, nth);
        auto r = build_all(*fx.db, true);
        failed = !r;
        if (failed) {
          EXPECT_TRUE(r.error().is_io()) << outcome(r);
        }
      }
      if (!failed) break;  // every point has failed once
      if (fx.db->state_unclear) {
        // A failed sync of the database file latches the handle; the
        // reopen must show the old tree.
        const std::string path = fx.db->path;
        fx.db.reset();
        fx.db = lifecycle_test::open_db(path);
        ASSERT_TRUE(fx.db);
        BuildFx::prepare(*fx.db);
      }
      const std::vector<std::string> old = eq_us(*fx.db, kValueIx, Val(1000));
      EXPECT_TRUE(old.empty() || old == std::vector<std::string>{"41"});
      EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(5)), std::vector<std::string>{"5"});
      ASSERT_TRUE(build_all(*fx.db, true));
      EXPECT_EQ(eq_us(*fx.db, kValueIx, Val(1000)), std::vector<std::string>{"41"});
      const std::string path = fx.db->path;
      fx.db.reset();
      Db::Handle again = lifecycle_test::open_db(path);
      ASSERT_TRUE(again);
      EXPECT_EQ(eq_us(*again, kValueIx, Val(1299)), std::vector<std::string>{"340"});
      ASSERT_LT(nth, 500u) << "the build never finished";
    }
  }
}

// A crash at every file-changing call of a build with commit: the reopened
// lane has its old tree or its new one, and lookups answer from it.
TEST(IndexBuild, CrashDuringBuildKeepsOldOrNewTree) {
  orvtest::TempDir base;
  std::string base_path;
  uint64_t old_source = 0;
  {
    BuildFx fx;
    ASSERT_TRUE(fx.db);
    fx.put_ids(1, 1, 30);
    ASSERT_TRUE(build_all(*fx.db, true));
    old_source = state(*fx.db).index_built.at({kValueIx, 0});
    fx.put_ids(31, 500, 200);
    ASSERT_EQ(outcome(fx.db->commit()), "<ok>");
    ASSERT_EQ(outcome(fx.db->close(false)), "<ok>");
    std::filesystem::copy(fx.dir.path(), base.path() / "db", std::filesystem::copy_options::recursive);
    base_path = (base.path() / "db" / std::string(lifecycle_test::kDbName)).string();
  }
  // Power loss (only synced bytes), a killed process (everything kept), and
  // half of each file's unsynced writes.
  const std::vector<std::function<void(FaultFs&)>> cuts = {
      [](FaultFs& f) { f.crash_to_synced(FaultFs::Entries::Undo); },
      [](FaultFs& f) { f.crash([](const std::string&, size_t n) { return FaultFs::Cut{n, 0}; }, FaultFs::Entries::Keep); },
      [](FaultFs& f) { f.crash([](const std::string&, size_t n) { return FaultFs::Cut{n / 2, 0}; }, FaultFs::Entries::Keep); },
  };
  auto run = [&](const std::string& path, uint64_t crash_before, size_t cut) -> uint64_t {
    platform::NoSyncFs kernel;
    FaultFs faults(kernel);
    platform::PointFs points(faults, crash_before, [&](FaultFs& f) { cuts[cut](f); });
    {
      platform::ScopedFs scoped(points);
      auto h = Db::open_with(path, lifecycle_test::open_options(false));
      if (h) {
        BuildFx::prepare(**h);
        (*h)->config.index.maintenance = false;
        state(**h).build_memory_limit = 4096;
        (void)build_all(**h, true);
        (void)(*h)->close(false);
      }
    }
    if (crash_before != 0 && !points.fired()) points.fire();
    return points.points();
  };
  const uint64_t total = [&] {
    orvtest::TempDir d;
    std::filesystem::copy(base.path() / "db", d.path() / "db", std::filesystem::copy_options::recursive);
    return run((d.path() / "db" / std::string(lifecycle_test::kDbName)).string(), 0, 0);
  }();
  ASSERT_GT(total, 3u);
  int old_trees = 0, new_trees = 0;
  for (size_t cut = 0; cut < cuts.size(); ++cut)
  for (uint64_t k = 1; k <= total + 1; ++k) {
    SCOPED_TRACE("cut " + std::to_string(cut) + ", crash before call " + std::to_string(k) + " of " +
                 std::to_string(total));
    orvtest::TempDir d;
    std::filesystem::copy(base.path() / "db", d.path() / "db", std::filesystem::copy_options::recursive);
    const std::string path = (d.path() / "db" / std::string(lifecycle_test::kDbName)).string();
    run(path, k, cut);
    Db::Handle h = lifecycle_test::open_db(path);
    ASSERT_TRUE(h);
    BuildFx::prepare(*h);
    const uint64_t source = state(*h).index_built.at({kValueIx, 0});
    const std::vector<std::string> got = eq_us(*h, kValueIx, Val(600));
    EXPECT_EQ(eq_us(*h, kValueIx, Val(7)), std::vector<std::string>{"7"});
    if (source == old_source) {
      ++old_trees;
      EXPECT_TRUE(got.empty());
    } else {
      ++new_trees;
      EXPECT_EQ(got, std::vector<std::string>{"131"});
    }
    // The handle writes again.
    ASSERT_TRUE(build_all(*h, true));
    EXPECT_EQ(eq_us(*h, kValueIx, Val(600)), std::vector<std::string>{"131"});
  }
  RecordProperty("crash_points", static_cast<int>(total));
  EXPECT_GT(old_trees, 0);
  EXPECT_GT(new_trees, 0);
}

}  // namespace
}  // namespace orvdb::db::index
