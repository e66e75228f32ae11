// Import: random databases exported and imported read back equal (also with
// a realm map, a u track at a target u, a MATH layout as a u track, the
// NICE_TO_HAVE redirect and replace); planning decisions and conflicts;
// outcome codes and messages; dry runs, pending changes and source removal;
// tampered files; failures and crashes at every write of an import.
#include "engine/maint/exchange_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/maint/delete.h"
#include "engine/maint/maint_testutil.h"
#include "engine/maint/register.h"
#include "engine/math/math_db.h"
#include "engine/math/math_state.h"
#include "engine/limiter/config.h"
#include "engine/math/math_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/maint/exchange_testutil.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/storage/container.h"
#include "engine/storage/crc32c.h"
#include "engine/value/address.h"
#include "engine/value/valcodec.h"
#include "testing/peak.h"
#include "testing/self_child.h"
#include "testing/testing.h"

namespace orvdb::db::exchange {
namespace {

namespace fs = std::filesystem;
using lifecycle_test::outcome;
using maint_test::json;
using nat::Nat;
using platform::FaultFs;
using sparse_test::cell;
using sparse_test::tomb;
using val::Val;

// Builds "Kind CODE: message", leaving the code out when the error has none, as in "Value: target
// u must be >= 1". The expected strings all through these tests are compared with this exact form.
std::string err_text(const error::Error& e) {
  return std::string(error::kind_name(e.kind())) + (e.code() ? std::string(" ") + e.code() : std::string()) + ": " +
         e.message();
}
// Reduces a result to one string, so that a single EXPECT_EQ checks for success or for one exact
// error and prints the error text when it fails. The value itself is dropped.
template <class T>
std::string got(const Result<T>& r) {
  return r ? std::string("<ok>") : err_text(r.error());
}

// The live content of an export: dense records by (lane, u) and sparse or
// MATH cells by address, in the order they were written, each section apart.
struct Dump {
  std::vector<Val> sections;  // header sections as exported
  // A dense record of shape 11 at u 5 on lane 0 of the first section sits under "0/D0/5" as "11:"
  // plus the repr of its bytes. A sparse cell sits under "0/S0/5/20" as value, type and deletion
  // flag joined by "|". The map sorts the keys, so the order and batching of the items do not
  // affect a comparison.
  std::map<std::string, std::string> data;
};

// Reads items to the end of the stream and takes batches apart into single records and cells, so
// two exports that cut the same content into different batches still compare equal. `u_key` turns
// each u into its part of the key, which lets a caller compare tracks that lie at different u.
Dump dump_items(container::ContainerReader reader, const std::function<std::string(const Nat&)>& u_key) {
  Dump d;
  if (const Val* s = reader.header().get("sections"))
    for (const Val& x : *s->if_list()) d.sections.push_back(x);
  std::string sec;
  for (;;) {
    auto v = reader.next_value();
    EXPECT_TRUE(v) << outcome(v);
    // A failed read ends the loop just as the end of the stream does; the expectation above has
    // marked the test as failed by then, and the dump holds what was read so far.
    if (!v || !*v) break;
    const val::List& l = *(*v)->if_list();
    const std::string tag = *l[0].if_str();
    if (tag == "R") {
      // An R item carries the number of the section that the items after it belong to. It prefixes
      // their keys, so equal lanes and u of different realms stay apart. The prefix is the section
      // number and not the realm number, which is why a realm imported under another number can
      // still give an equal dump.
      sec = json(l[1]);
    } else if (tag == "D") {
      // A dense item holds several records of consecutive u in one byte string, with one more
      // offset than it has records. Offsets {0, 4, 8} and start u 1 give bytes 0..3 for u 1 and
      // bytes 4..7 for u 2.
      const auto& offs = *l[5].if_list();
      const val::Bytes& b = *l[4].if_bytes();
      const Nat start = *l[3].as_nat();
      // Written as `i + 1 < size` because `size - 1` would wrap around for an empty offset list.
      for (size_t i = 0; i + 1 < offs.size(); ++i) {
        const auto a = static_cast<size_t>(*offs[i].as_i64()), e = static_cast<size_t>(*offs[i + 1].as_i64());
        // The shape id is part of the value, so two dumps are equal only if the import kept the
        // shape ids as well as the record bytes.
        d.data[sec + "/D" + json(l[1]) + "/" + u_key(Nat::add_u64(start, i))] =
            json(l[2]) + ":" + Val(val::Bytes(b.begin() + a, b.begin() + e)).py_repr();
      }
    } else if (tag == "S") {
      // A cell is the list [u, v, value, type code, deletion flag]. The flag goes last into the
      // text, and live() recognises deletions by that ending.
      for (const Val& c : *l[2].if_list()) {
        const val::List& x = *c.if_list();
        d.data[sec + "/S" + json(l[1]) + "/" + u_key(*x[0].as_nat()) + "/" + json(x[1])] =
            x[2].py_repr() + "|" + json(x[3]) + "|" + json(x[4]);
      }
    } else {
      // A MATH item has two address parts of its own, and each of its cells adds two more. All
      // four go into the key, so the dump does not depend on the layout id, which may differ
      // between two databases.
      for (const Val& c : *l[3].if_list()) {
        const val::List& x = *c.if_list();
        d.data[sec + "/M" + json(l[1]) + "/" + json(l[2]) + "/" + json(x[0]) + "/" + json(x[1])] = x[2].py_repr();
      }
    }
  }
  return d;
}

std::string same_u(const Nat& u) { return u.to_string(); }

// Exports the unit to memory and reads that export back. Two databases are thus compared by their
// logical content and not by their files, whose bytes may differ after a different history of
// writes.
Result<Dump> dump_of(Db& db, ExportUnit unit, const std::function<std::string(const Nat&)>& u_key = same_u) {
  ExportOptions o;
  o.unit = std::move(unit);
  o.output = ToMemory{};
  ORV_ASSIGN(ExportResult r, export_data(db, o));
  ORV_ASSIGN(container::ContainerReader reader,
             container::ContainerReader::from_bytes(std::get<std::vector<uint8_t>>(r.output), "dump"));
  return dump_items(std::move(reader), u_key);
}

// The schema part of a classic section, its realm number left out.
std::string schema_of(const Val& section) {
  // The five keys are taken in a fixed order, one line each, so a mismatch shows which part
  // differs. Each key must be present, because the lookup is dereferenced unchecked; a MATH
  // section cannot be passed here.
  std::string out;
  for (const char* k : {"realm_def", "shapes", "extensions", "layouts", "indexes"}) {
    Val v = *section.get(k);
    out += std::string(k) + "=" + json(v) + "\n";
  }
  return out;
}

using lifecycle_test::create_db;

// A database in its own folder, with the engine's hooks in place.
struct Place {
  // Declared before `db`, because members are destroyed in reverse order: the handle goes first
  // and its folder after it.
  orvtest::TempDir dir;
  Db::Handle db;
  // The hooks are registered before the database is created, so the handle has them from its
  // start. A failed creation leaves `db` null, which a constructor cannot assert, so the tests
  // check it themselves.
  Place() {
    maint::register_hooks();
    db = create_db(dir);
  }
  std::string path(const char* name) const { return (dir / name).string(); }
};

// Random content: realms 1..3 with two shapes, an extension, a layout and
// indexes; dense batches that overlap, record and area deletes, sparse cells
// with deletions and extension values on both lanes; a MATH layout.
struct Source : Place {
  // Stays 0 when no MATH layout was asked for or its creation failed, so only a Source built with
  // one may export it.
  uint64_t math_id = 0;
  // The seed decides only the data. Realms, shapes, extension, layout and indexes come out the
  // same for every seed, which lets one Source be imported over another with `replace`.
  explicit Source(uint32_t seed, bool with_math = true) {
    if (!db) return;
    std::mt19937 rng(seed);
    // Draws 0..n-1 by remainder. The output of mt19937 is fixed by the C++ standard while that of
    // the library's distributions is not, so a seed gives the same draws on every platform.
    auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
    for (uint64_t r = 1; r <= 3; ++r) {
      const Nat realm(r);
      EXPECT_EQ(got(db->create_realm(realm, "realm" + std::to_string(r), "d" + std::to_string(r), std::nullopt,
                                     Nat(10))),
                "<ok>");
      // Realm 1 gets shapes 11 and 12, realm 3 gets 31 and 32; layouts count from 101, indexes
      // from 201 and 301. No id repeats between realms, so an import into an empty database finds
      // all of them free, and dumps that contain shape ids can match.
      const uint64_t s1 = r * 10 + 1, s2 = r * 10 + 2;
      EXPECT_EQ(got(db->create_shape(s1, realm, "s1", dense_test::shape1_fields(), "main")), "<ok>");
      EXPECT_EQ(got(db->create_shape(s2, realm, "s2", dense_test::shape2_fields(), "")), "<ok>");
      EXPECT_EQ(got(db->set_realm_default_shape(realm, s1)), "<ok>");
      EXPECT_EQ(got(db->define_extension(realm, Nat(dense_test::kNoteV), "utf8", "note", Val(), "n", false)), "<ok>");
      EXPECT_EQ(got(db->create_classic_layout(100 + r, realm, "lay" + std::to_string(r), s1, Nat(10), Nat(1),
                                              std::nullopt, 0, "")),
                "<ok>");
      EXPECT_EQ(got(db->create_index_ext(200 + r, realm, "by_title", Val(2), Val("TOKEN"), Val(), std::nullopt,
                                         std::nullopt, std::nullopt, "")),
                "<ok>");
      EXPECT_EQ(got(db->create_index_ext(300 + r, realm, "by_id", Val(1), Val("VALUE"), Val(), std::nullopt,
                                         std::nullopt, std::nullopt, "")),
                "<ok>");
      // Each round writes, commits, deletes and commits again, so later rounds write over records
      // and deletions that are already committed.
      for (int round = 0; round < 3; ++round) {
        for (int b = 0; b < 4; ++b) {
          // Start u 1..60 and 1..20 rows reach at most u 79, so batches often overlap. Each row's
          // content depends on u and on the round, so rewriting a record in a later round gives it
          // another value.
          const uint64_t u = 1 + pick(60), n = 1 + pick(20);
          const uint8_t lane = static_cast<uint8_t>(pick(2));
          const bool second = pick(3) == 0;
          std::vector<std::vector<Val>> rows;
          for (uint64_t k = 0; k < n; ++k)
            rows.push_back(second ? dense_test::row2(static_cast<int64_t>(u + k + round))
                                  : dense_test::row1(static_cast<int64_t>(u + k + round)));
          auto put = db->put_dense_batch(realm, Nat(u), dense_test::rows_of(std::move(rows)), second ? s2 : s1, {},
                                         lane, false);
          EXPECT_TRUE(put) << outcome(put);
        }
        // Keyed by (u, v), so the batch handed to put_points holds each address at most once; when
        // the same address is drawn twice, the later draw wins.
        std::map<std::pair<uint64_t, uint64_t>, sparse::CellInput> by_address;
        for (int c = 0; c < 12; ++c) {
          const uint64_t u = 1 + pick(80);
          const uint64_t v = pick(2) ? dense_test::kNoteV : 20 + pick(5);
          // About one draw in five is a deletion, and it may fall on an address that was never
          // written. Note cells are passed without a type code, since their v is the extension
          // defined above; the others state I64.
          if (pick(5) == 0)
            by_address.insert_or_assign({u, v}, tomb(u, v));
          else if (v == dense_test::kNoteV)
            by_address.insert_or_assign({u, v}, cell(u, v, Val("note" + std::to_string(u))));
          else
            by_address.insert_or_assign({u, v}, cell(u, v, Val(static_cast<int64_t>(pick(1000))), codec::TypeCode::I64));
        }
        std::vector<sparse::CellInput> cells;
        for (auto& entry : by_address) cells.push_back(std::move(entry.second));
        auto put = db->put_points(realm, std::move(cells), static_cast<uint8_t>(pick(2)), false, 10000);
        EXPECT_TRUE(put) << outcome(put);
        EXPECT_EQ(got(db->commit()), "<ok>");
        // The round's writes are committed by now, so the deletions meet committed data. Both
        // calls may hit nothing, and that has to succeed too.
        auto del = maint::delete_(*db, realm, Nat(1 + pick(60)), 0, false);
        EXPECT_TRUE(del) << outcome(del);
        const uint64_t a = 1 + pick(60);
        // `a + pick(5)` is at least `a`, so the range never runs backwards and covers at most five
        // u.
        auto area = maint::delete_area(*db, realm, Nat(a), Nat(a + pick(5)), Nat(1), Nat(3), 1, false);
        EXPECT_TRUE(area) << outcome(area);
        EXPECT_EQ(got(db->commit()), "<ok>");
      }
    }
    if (!with_math) return;
    auto made = math::create_math_layout(*db, math::testutil::spec("grid", 16), std::nullopt, "f64", true);
    EXPECT_TRUE(made) << outcome(made);
    if (!made) return;
    math_id = made->layout_id;
    std::vector<std::pair<mathexpr::MathMapTarget, Val>> batch;
    // Targets already drawn are skipped, since each draw carries another value and a repeated
    // target would ask for two values in one batch.
    std::set<std::tuple<int, int, int, int>> seen;
    for (int i = 0; i < 30; ++i) {
      const int lr = 1 + static_cast<int>(pick(3)), u = 1 + static_cast<int>(pick(9)), v = 1 + static_cast<int>(pick(9)),
                side = static_cast<int>(pick(2));
      if (!seen.insert({lr, u, v, side}).second) continue;
      // Multiples of 0.25 up to 7.25 are exact in binary, so the values compare as text without
      // rounding.
      batch.push_back({math::testutil::target(lr, u, v, side), Val(0.25 * i)});
    }
    auto w = math::put_math_targets(*db, *made, batch, false, true);
    EXPECT_TRUE(w) << outcome(w);
  }
};

// Hands the path back even when the export failed; the expectation reports it, and the import that
// follows would then fail on the file.
std::string export_to(Db& db, ExportUnit unit, const std::string& path, std::optional<Mode> proposal = std::nullopt) {
  ExportOptions o;
  o.unit = std::move(unit);
  o.output = ToPath{path};
  o.proposal = proposal;
  auto r = export_data(db, o);
  EXPECT_TRUE(r) << outcome(r);
  return path;
}

// Loads a file for the import overload that takes bytes. A file that cannot be opened gives an
// empty vector.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Exactly the realms that Source creates.
const RealmsUnit kAll{{Nat(1), Nat(2), Nat(3)}};

// The realms go in from a path and the MATH layout from bytes, so both ways of handing over an
// export are covered. Both imports go into the same database, one after the other.
TEST(ImportRoundTrip, RandomDatabasesReadBackEqual) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Source src(seed);
    ASSERT_TRUE(src.db);
    const std::string file = export_to(*src.db, kAll, src.path("all.orvx"));
    const std::string mfile = export_to(*src.db, layout::LayoutRef{src.math_id}, src.path("m.orvx"));
    Place dst;
    ASSERT_TRUE(dst.db);
    auto r = import_data(*dst.db, file, {});
    ASSERT_TRUE(r) << got(r);
    EXPECT_EQ(json(*r->get("ok")), "true");
    auto rm = import_data(*dst.db, file_bytes(mfile), {});
    ASSERT_TRUE(rm) << got(rm);

    auto a = dump_of(*src.db, kAll);
    auto b = dump_of(*dst.db, kAll);
    ASSERT_TRUE(a && b);
    // Two empty dumps would be equal as well, so the source must have shown some data.
    EXPECT_FALSE(a->data.empty());
    EXPECT_EQ(a->data, b->data);
    // Asserted, not merely expected, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(a->sections.size(), b->sections.size());
    for (size_t i = 0; i < a->sections.size(); ++i) EXPECT_EQ(schema_of(a->sections[i]), schema_of(b->sections[i]));

    // The MATH layout by logical address, under its own name and spec.
    const Val* plan = r->get("math");
    ASSERT_TRUE(plan);
    const math::State* st = math::find_state(*dst.db);
    // With exactly one layout in the destination, `begin()` is sure to be the imported one,
    // whatever id it was given.
    ASSERT_TRUE(st && st->math_layouts.size() == 1);
    const math::MathLayoutState& imported = st->math_layouts.begin()->second;
    EXPECT_EQ(imported.spec, math::state(*src.db).math_layouts.at(src.math_id).spec);
    EXPECT_EQ(imported.payload_type, codec::TypeCode::F64);
    // Each side is exported under its own layout id; the keys hold only logical addresses, so the
    // dumps can still be equal.
    auto ma = dump_of(*src.db, layout::LayoutRef{src.math_id});
    auto mb = dump_of(*dst.db, layout::LayoutRef{imported.layout_id});
    ASSERT_TRUE(ma && mb);
    EXPECT_FALSE(ma->data.empty());
    EXPECT_EQ(ma->data, mb->data);

    // A reopen reads the same: the import was committed.
    const std::string path = dst.db->path;
    // The path is copied before the handle is closed and replaced. The comparison after the reopen
    // reads from disk, so changes that lived only in the first handle's memory would show up as
    // missing.
    ASSERT_EQ(got(dst.db->close(false)), "<ok>");
    dst.db = lifecycle_test::open_db(path);
    ASSERT_TRUE(dst.db);
    auto c = dump_of(*dst.db, kAll);
    ASSERT_TRUE(c);
    EXPECT_EQ(a->data, c->data);
  }
}


// Entries that stand for a deletion are left out: an import writes them
// over nothing, so only what is live must read back the same.
std::map<std::string, std::string> live(const Dump& d) {
  // Relies on dump_items putting the deletion flag last: a sparse value ending in "|false" stays,
  // one ending in "|true" goes. Dense values carry no such flag and are all kept.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : d.data)
    if (!v.ends_with("|true")) out.emplace(k, v);
  return out;
}

// A u with a dense record on NL in realm 1.
uint64_t dense_u(Db& db) {
  for (uint64_t u = 1; u < 100; ++u) {
    auto rec = db.get_internal(Nat(1), Nat(u), 0);
    if (rec && *rec) return u;
  }
  return 0;
}

// The files and the expected dumps are taken once from the source. Each block then imports one of
// them into a database of its own, so no block depends on what another has left behind.
TEST(ImportRoundTrip, RealmMapUTrackMathTrackRedirectAndReplace) {
  Source src(11);
  ASSERT_TRUE(src.db);
  const std::string r2 = export_to(*src.db, RealmsUnit{{Nat(2)}}, src.path("r2.orvx"));
  const std::string r1 = export_to(*src.db, RealmsUnit{{Nat(1)}}, src.path("r1.orvx"));
  const uint64_t u0 = dense_u(*src.db);
  ASSERT_GT(u0, 0u);
  const std::string track = export_to(*src.db, UTrackUnit{Nat(1), Nat(u0)}, src.path("u.orvx"));
  const std::string mfile = export_to(*src.db, layout::LayoutRef{src.math_id}, src.path("m.orvx"));
  auto want2 = dump_of(*src.db, RealmsUnit{{Nat(2)}});
  auto want1 = dump_of(*src.db, RealmsUnit{{Nat(1)}});
  ASSERT_TRUE(want2 && want1);

  {  // realm_map: realm 2 lands in realm 7.
    Place dst;
    ImportOptions o;
    o.realm_map[Nat(2)] = Nat(7);
    auto r = import_data(*dst.db, r2, o);
    ASSERT_TRUE(r) << got(r);
    // `u_to` is null because a whole realm is exported with an open upper end.
    EXPECT_EQ(json(*r->get("realms")),
              R"([{"created":true,"replaced":false,"source":2,"target":7,"u_from":1,"u_to":null}])");
    // The source number must not turn up next to the mapped one.
    EXPECT_FALSE(dst.db->has_realm(Nat(2)));
    auto b = dump_of(*dst.db, RealmsUnit{{Nat(7)}});
    ASSERT_TRUE(b);
    // The dumps can be equal although the realm numbers differ, because the keys hold the section
    // number, which is 0 on both sides.
    EXPECT_EQ(want2->data, b->data);
  }
  {  // One u track at u 40 of a new realm 5.
    Place dst;
    ImportOptions o;
    // The target is a pair of realm and u. Realm 5 does not exist yet, so the import has to create
    // it, which the report below confirms with "created":true.
    o.target = {Nat(5), Nat(40)};
    auto r = import_data(*dst.db, track, o);
    ASSERT_TRUE(r) << got(r);
    // The track moves from `u0` to 40, so u has to vanish from the keys before they can match.
    // Nothing gets mixed up, as each of the two exports holds a single u.
    auto one = [](const Nat&) { return std::string("X"); };
    auto a = dump_of(*src.db, UTrackUnit{Nat(1), Nat(u0)}, one);
    auto b = dump_of(*dst.db, UTrackUnit{Nat(5), Nat(40)}, one);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->data.empty());
    EXPECT_EQ(a->data, b->data);
    EXPECT_EQ(json(*r->get("realms")),
              R"([{"created":true,"replaced":false,"source":1,"target":5,"u_from":40,"u_to":40}])");
  }
  {  // The MATH layout as the cells of u 3 of realm 9: v 1, 2, ... in stream order, all on NL.
    Place dst;
    ImportOptions o;
    o.math_as_u_track = true;
    o.target = {Nat(9), Nat(3)};
    auto r = import_data(*dst.db, mfile, o);
    ASSERT_TRUE(r) << got(r);
    // The expected cells come straight from the items in the file. The import numbers v in stream
    // order, and a dump, being sorted by address, has lost that order.
    auto reader = container::ContainerReader::open_shared(mfile);
    ASSERT_TRUE(reader);
    std::vector<std::string> values;
    // Records which lanes the file uses. Only if the source has MATH cells on both does the check
    // that everything arrives on lane 0 mean something.
    bool both_lanes[2] = {false, false};
    for (;;) {
      auto v = reader->next_value();
      ASSERT_TRUE(v);
      if (!*v) break;
      const val::List& l = *(*v)->if_list();
      if (*l[0].if_str() != "M") continue;
      both_lanes[*l[2].as_i64()] = true;
      for (const Val& c : *l[3].if_list()) values.push_back((*c.if_list())[2].py_repr());
    }
    EXPECT_TRUE(both_lanes[0] && both_lanes[1]);
    auto b = dump_of(*dst.db, UTrackUnit{Nat(9), Nat(3)});
    ASSERT_TRUE(b);
    std::map<std::string, std::string> want;
    // The first value gets v 1, so the third one is expected under "0/S0/3/3". All keys say S0,
    // whichever lane the value had in the source.
    for (size_t i = 0; i < values.size(); ++i)
      want["0/S0/3/" + std::to_string(i + 1)] = values[i] + "|" + std::to_string(int(codec::TypeCode::F64)) + "|false";
    EXPECT_EQ(b->data, want);
    EXPECT_EQ(json(*(*r->get("math")->if_list())[0].get("way")), R"("u_track")");
  }
  {  // NICE_TO_HAVE: realm 1 is taken, the section goes to realm 2.
    Place dst;
    // The taken realm needs live data, since an existing but empty realm is accepted as a target.
    // It is committed because an import refuses a handle with pending changes.
    ASSERT_EQ(got(dst.db->create_realm(Nat(1), "mine", "", std::nullopt, Nat(0))), "<ok>");
    ASSERT_EQ(got(dst.db->put_points(Nat(1), {cell(4, 1, Val("x"), codec::TypeCode::Utf8)}, 0, false, 100)), "<ok>");
    ASSERT_EQ(got(dst.db->commit()), "<ok>");
    // Without options and without a proposal in the file, a conflict refuses the import. The same
    // database is used again below, so the refusal must also leave it fit for the next attempt.
    auto refused = import_data(*dst.db, r1, {});
    EXPECT_EQ(got(refused),
              "Exchange REALM_OCCUPIED: import refused, nothing was taken over: target realm 1 holds live data");
    ImportOptions o;
    o.mode = Mode::NiceToHave;
    auto r = import_data(*dst.db, r1, o);
    ASSERT_TRUE(r) << got(r);
    EXPECT_EQ(json(*(*r->get("realms")->if_list())[0].get("target")), "2");
    auto b = dump_of(*dst.db, RealmsUnit{{Nat(2)}});
    ASSERT_TRUE(b);
    EXPECT_EQ(want1->data, b->data);
  }
  {  // replace: another database's realm 1 (same schema) is overwritten.
    // Another seed gives other data under the same schema, so realm 1 is occupied with records and
    // cells that must disappear, while its shapes can be kept.
    Source dst(12, false);
    ASSERT_TRUE(dst.db);
    ImportOptions o;
    o.replace = true;
    auto r = import_data(*dst.db, r1, o);
    ASSERT_TRUE(r) << got(r);
    EXPECT_EQ(json(*r->get("realms")),
              R"([{"created":false,"replaced":true,"source":1,"target":1,"u_from":1,"u_to":null}])");
    // Shapes 11 and 12 match the ones already there, so they are reused under their own ids and
    // not created.
    EXPECT_EQ(json(*r->get("shapes")),
              R"([{"created":false,"source":11,"target":11},{"created":false,"source":12,"target":12}])");
    auto b = dump_of(*dst.db, RealmsUnit{{Nat(1)}});
    ASSERT_TRUE(b);
    // Only live entries are compared here, unlike in the blocks that import into a new realm: the
    // overwritten realm had content of its own, and deletions recorded over it need not match
    // those of the source.
    EXPECT_EQ(live(*want1), live(*b));
  }
}

// ---- planning ----

Val shape_val(uint64_t id, uint64_t realm, const std::string& name, const std::vector<codec::FieldDef>& fields) {
  // Goes through ShapeDef::make, so the value has the form a real export writes. A definition it
  // rejects gives a null value and a failed expectation.
  auto d = schema::ShapeDef::make(id, Nat(realm), name, fields, "");
  EXPECT_TRUE(d) << outcome(d);
  return d ? d->to_val() : Val();
}

Val realm_def_val(uint64_t realm, std::optional<uint64_t> default_shape) {
  return schema::RealmDef{Nat(realm), "src", "", default_shape, Nat(0)}.to_val();
}

// The smallest complete classic section, with empty schema lists and by default no shapes. A null
// `u_to` means an open range. Tests damage a section by removing or overwriting single keys of it.
Val section(uint64_t realm, Val u_from, Val u_to, Val shapes = Val::list(), std::optional<uint64_t> dflt = std::nullopt) {
  Val d = Val::dict();
  d.set("kind", Val("classic"));
  d.set("realm", Val(realm));
  d.set("u_from", std::move(u_from));
  d.set("u_to", std::move(u_to));
  d.set("realm_def", realm_def_val(realm, dflt));
  d.set("shapes", std::move(shapes));
  d.set("extensions", Val::list());
  d.set("layouts", Val::list());
  d.set("indexes", Val::list());
  return d;
}

// Holds only the unit kind and the sections. That is enough for plan_import, which is called
// directly; import_data also wants the source's realm span, which with_source() adds.
Val header(const char* unit, std::vector<Val> sections) {
  Val u = Val::dict();
  u.set("kind", Val(unit));
  Val h = Val::dict();
  h.set("unit", std::move(u));
  h.set("sections", Val(val::List(std::move(sections))));
  return h;
}

// Plans as "source>target" with +created, !replace, @u range, and
// conflicts as "CODE: message"; or the hard error.
std::string plan_text(Db& db, const Val& h, const ImportOptions& o, bool nice) {
  auto r = plan_import(db, h, o, nice);
  if (!r) return err_text(r.error());
  std::string out;
  for (const Plan& p : r->plans) {
    if (!out.empty()) out += " ";
    if (const ClassicPlan* c = std::get_if<ClassicPlan>(&p)) {
      auto [a, b] = c->target_range();
      out += c->source_realm.to_string() + ">" + c->target_realm.to_string() + (c->create_realm ? "+" : "") +
             (c->replace ? "!" : "") + "@" + a.to_string() + ".." + (b ? b->to_string() : "open");
    } else {
      out += "math:" + std::get<MathPlan>(p).name;
    }
  }
  for (const Conflict& c : r->conflicts) out += " | " + std::string(c.code) + ": " + c.message;
  return out;
}

// Sets up the three states a target can be in: realm 1 with live data in u 5..9, realm 3 existing
// but empty, and other numbers free. The redirect cases count on 2 being the lowest free realm
// number.
struct PlanFx : dense_test::DenseFx {
  PlanFx() {
    maint::register_hooks();
    if (!db) return;
    put(5, dense_test::rows1(5, 5), dense_test::kShape1, 0);  // live data in u 5..9 of realm 1
    EXPECT_EQ(got(db->create_realm(Nat(3), "empty", "", std::nullopt, Nat(0))), "<ok>");
    EXPECT_EQ(got(db->commit()), "<ok>");
  }
};

TEST(ImportPlan, TargetsConflictsAndRedirects) {
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  ImportOptions none;
  ImportOptions mapped;
  // Two sources are sent to the same target on purpose.
  mapped.realm_map = {{Nat(5), Nat(8)}, {Nat(6), Nat(8)}};
  // Live data ends at u 9, so u 10 is the first place behind it and u 9 the last one occupied. u 3
  // lies before the data and collides only if the track is open and runs into it. u 0 is not a
  // valid position.
  ImportOptions at10, at9, at3, at0, replace;
  at10.target = {Nat(1), Nat(10)};
  at9.target = {Nat(1), Nat(9)};
  at3.target = {Nat(1), Nat(3)};
  at0.target = {Nat(1), Nat(0)};
  replace.replace = true;
  // One section lacks a required key, the other ends at u 4 before it starts at u 5. Both concern
  // the file itself, so no other target could help.
  Val no_u_from = section(7, Val(1), Val());
  no_u_from.remove("u_from");
  Val below = section(7, Val(5), Val(4));
  Val math_section = Val::dict();
  math_section.set("kind", Val("math"));
  math_section.set("state", math::testutil::layout_state(4).to_val());
  Val other = section(1, Val(1), Val());
  other.set("kind", Val("weird"));
  Val kindless = section(1, Val(1), Val());
  kindless.remove("kind");
  // Copied from `at0`, so it keeps realm 1, u 0 as its target and only adds the request to import
  // as a track.
  ImportOptions math_track0 = at0;
  math_track0.math_as_u_track = true;

  // `nice` is passed to the planner by itself and stands for the mode already decided; the `mode`
  // field of the options plays no part in these cases.
  struct Case {
    const char* what;
    Val h;
    const ImportOptions* o;
    bool nice;
    std::string want;
  };
  // A result without " | " in front is either a list of plans or an error that ends planning
  // altogether. A track at u 0 shows both kinds: for a classic section it is such an error, for a
  // MATH section a conflict. Tracks are not moved elsewhere in the lenient mode, only whole realms
  // are. `replace` on the empty realm 3 gives no "!", since there is nothing to overwrite.
  const Case cases[] = {
      {"no sections", header("realms", {}), &none, false, ""},
      {"header not a dict", Val("x"), &none, false, "Exchange STREAM_CORRUPT: export stream: header: 'sections' missing"},
      {"unknown kind", header("realms", {other}), &none, false,
       "Exchange STREAM_CORRUPT: export stream: unknown section kind Some(\"weird\")"},
      {"no kind", header("realms", {kindless}), &none, false,
       "Exchange STREAM_CORRUPT: export stream: unknown section kind None"},
      {"two onto one", header("realms", {section(5, Val(1), Val()), section(6, Val(1), Val())}), &mapped, false,
       "5>8+@1..open | REALM_TARGET_TWICE: target realm 8 is used by two sections"},
      // 1 and 3 exist, 8 is reserved and planned: the first free number is 2.
      {"two onto one, redirected", header("realms", {section(5, Val(1), Val()), section(6, Val(1), Val())}),
       &mapped, true, "5>8+@1..open 6>2+@1..open"},
      {"damage is not redirected", header("realms", {no_u_from, below}), &none, true,
       " | STREAM_CORRUPT: section without u_from | STREAM_CORRUPT: section u_to 4 below u_from 5"},
      {"occupied realm", header("realms", {section(1, Val(1), Val())}), &none, false,
       " | REALM_OCCUPIED: target realm 1 holds live data"},
      {"occupied realm, redirected", header("realms", {section(1, Val(1), Val())}), &none, true, "1>2+@1..open"},
      {"occupied, replaced", header("realms", {section(1, Val(1), Val())}), &replace, false, "1>1!@1..open"},
      {"replace over nothing", header("realms", {section(3, Val(1), Val())}), &replace, false, "3>3@1..open"},
      {"u track after the data", header("u_track", {section(4, Val(1), Val(1))}), &at10, true, "4>1@10..10"},
      {"u track onto the data", header("u_track", {section(4, Val(1), Val(1))}), &at9, true,
       " | REALM_OCCUPIED: target realm 1, u 9..9 holds live data"},
      {"open u track onto the data", header("u_track", {section(4, Val(1), Val())}), &at3, true,
       " | REALM_OCCUPIED: target realm 1, u 3..\u221E holds live data"},
      {"u track without target", header("u_track", {section(4, Val(1), Val(1))}), &none, false,
       "Exchange EXCHANGE_TARGET_REQUIRED: a u track needs an explicit target (realm, u)"},
      {"u track at u 0", header("u_track", {section(4, Val(1), Val(1))}), &at0, false,
       "Value: target u must be >= 1"},
      {"MATH track at u 0", header("math_layout", {math_section}), &math_track0, false,
       " | EXCHANGE_TARGET_INVALID: target u must be >= 1"},
      {"MATH with replace", header("math_layout", {math_section}), &replace, false,
       " | MATH_REPLACE_UNSUPPORTED: a MATH layout cannot be replaced (MATH data cannot be deleted)"},
      {"MATH", header("math_layout", {math_section}), &none, true, "math:grid"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_text(db, c.h, *c.o, c.nice), c.want) << c.what;
}

TEST(ImportPlan, ShapeIdsReuseAndBaseGrowth) {
  PlanFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  using T = codec::TypeCode;
  // `c2` sits at position 2 like `b` but has another type, so a shape with it clashes with one
  // that holds `a` and `b`, whereas `c` at position 3 only adds to it.
  const auto a = dense_test::field(1, "a", T::U32), b = dense_test::field(2, "b", T::Utf8),
             c = dense_test::field(3, "c", T::I64), c2 = dense_test::field(2, "c", T::I64);
  // Shape 7 belongs to realm 3 and still blocks id 7 for the import, because its fields differ
  // from those of the incoming shape 7. Shape 30 becomes the realm's base shape, which the growth
  // cases below are measured against.
  ASSERT_EQ(got(db.create_shape(7, Nat(3), "seven", {c}, "")), "<ok>");
  ASSERT_EQ(got(db.create_shape(30, Nat(3), "ab", {a, b}, "")), "<ok>");
  ASSERT_EQ(got(db.set_realm_default_shape(Nat(3), 30)), "<ok>");

  // Same fields under another name: reused; wanted ids taken (1, 2, 7 and
  // 30 are): 3, then 4.
  Val shapes = Val(val::List{shape_val(9, 3, "other name", {a, b}), shape_val(7, 3, "x", {a}),
                             shape_val(2, 3, "y", {b})});
  auto r = plan_import(db, header("realms", {section(3, Val(1), Val(), shapes, 9)}), {}, false);
  ASSERT_TRUE(r) << got(r);
  ASSERT_EQ(r->plans.size(), 1u);
  const ClassicPlan& p = std::get<ClassicPlan>(r->plans[0]);
  std::string ids;
  // A "+" marks a choice that carries a definition, meaning the shape has to be created; without
  // it an existing shape is reused.
  for (const ShapeChoice& s : p.shapes) ids += std::to_string(s.source) + ">" + std::to_string(s.target) + (s.def ? "+ " : " ");
  EXPECT_EQ(ids, "9>30 7>3+ 2>4+ ");
  EXPECT_FALSE(p.new_default_shape);  // 30 is the default already

  struct Case {
    std::vector<codec::FieldDef> fields;
    std::string want;
  };
  const std::string refuse =
      " | SCHEMA_INCOMPATIBLE: target realm 3: its BASE shape 30 cannot become shape 8 (BASE fields may only grow)";
  // The realm's base shape has the fields a and b. Adding c at the end is growth and is accepted;
  // putting another type at position 2 or leaving b out is not.
  const Case cases[] = {{{a, b, c}, "3>3@1..open"}, {{a, c2}, refuse}, {{a}, refuse}};
  for (const Case& k : cases) {
    Val one = Val(val::List{shape_val(8, 3, "base", k.fields)});
    EXPECT_EQ(plan_text(db, header("realms", {section(3, Val(1), Val(), one, 8)}), {}, false), k.want);
  }
  // A default shape a realms export does not carry.
  EXPECT_EQ(plan_text(db, header("realms", {section(3, Val(1), Val(), Val::list(), 8)}), {}, false),
            " | STREAM_CORRUPT: default shape 8 not exported");
  // The number 7 stands where the list of shapes belongs. A damaged section is reported as a
  // conflict of that section and does not abort the planning.
  EXPECT_EQ(plan_text(db, header("realms", {section(3, Val(1), Val(), Val(7))}), {}, false),
            " | STREAM_CORRUPT: STREAM_CORRUPT: export stream: header: 'shapes' missing");

  // The target range of a moved u track and the u it refuses.
  ClassicPlan moved;
  moved.source_realm = Nat(4);
  moved.u_from = Nat(1);
  moved.u_to = Nat(10);
  moved.target_u_start = Nat(100);
  EXPECT_EQ(moved.target_range().first, Nat(100));
  EXPECT_EQ(moved.target_range().second, Nat(109));
  EXPECT_EQ(got(moved.target_u(Nat(10))), "<ok>");
  EXPECT_EQ(*moved.target_u(Nat(10)), Nat(109));
  // u 11 lies one past the exported end, so it is refused as damage to the stream and not shifted
  // to 110.
  EXPECT_EQ(got(moved.target_u(Nat(11))),
            "Exchange STREAM_CORRUPT: export stream: u 11 outside the exported range of realm 4");
}

// ---- driver and application ----

// An export container built by hand: header, raw items, footer with the
// items' checksum (or `crc` when given).
std::vector<uint8_t> craft(const Val& h, const std::vector<std::vector<uint8_t>>& items,
                           std::optional<Val> footer = std::nullopt, const char* kind = kExportKind) {
  auto w = container::ContainerWriter::create_memory(kind, h, container::kCodecStored);
  EXPECT_TRUE(w);
  for (const auto& i : items) EXPECT_EQ(got(w->push_raw(i)), "<ok>");
  Val f = Val::dict();
  // Read only after all items have been pushed, since the checksum has to cover every one of them,
  // in order.
  f.set("items_crc", Val(static_cast<uint64_t>(w->item_crc())));
  auto bytes = w->finish_memory(footer ? *footer : f);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

std::vector<uint8_t> enc(const Val& v) { return valcodec::encode(v); }

// The driver compares this span with its own before it looks at anything else in the plan. The
// default is the span in use, and a test passes another value to provoke the refusal.
Val with_source(Val h, Val span = Val(address::realm_span())) {
  Val src = Val::dict();
  src.set("realm_span", std::move(span));
  h.set("source", std::move(src));
  return h;
}

// Shared by small_header() and u32_record(), so the records made by hand always fit the shape
// announced in the header.
const std::vector<codec::FieldDef> kOneField = {dense_test::field(1, "a", codec::TypeCode::U32)};

// Realm 1, u 1..2, one shape (id 1, one u32 field) as its default.
Val small_header(const char* mode = nullptr) {
  Val h = with_source(header("realms", {section(1, Val(1), Val(2), Val(val::List{shape_val(1, 1, "s", kOneField)}), 1)}));
  if (mode) {
    Val p = Val::dict();
    p.set("mode", Val(mode));
    h.set("proposal", std::move(p));
  }
  return h;
}

// Uses the engine's own codec, so the record has the exact length and layout the import expects.
// The tests take the offsets from its size instead of assuming a number of bytes.
Val u32_record(uint32_t x) {
  std::vector<uint8_t> out;
  EXPECT_EQ(got(codec::encode_value(kOneField[0], Val(static_cast<int64_t>(x)), out)), "<ok>");
  return Val(val::Bytes(out.begin(), out.end()));
}

// Takes bare values for all parts, so a test can put a wrong type or an impossible number in any
// place.
Val dense_item(Val lane, Val shape, Val u, Val bytes, Val offsets) {
  return Val(val::List{Val("D"), std::move(lane), std::move(shape), std::move(u), std::move(bytes), std::move(offsets)});
}

Val offsets(std::initializer_list<int64_t> xs) {
  val::List l;
  for (int64_t x : xs) l.push_back(Val(x));
  return Val(std::move(l));
}

// Holds when the file has no bytes beyond the last commit, no schema change is waiting and the
// handle does not doubt its state. A refused or rolled back import has to leave the handle like
// this.
bool at_last_commit(const Db& db) {
  return db.storage.len() == db.current_super.commit_boundary && !db.schema_dirty && !db.state_unclear;
}

TEST(ImportApply, DamagedItemsEndTheImportAtTheLastCommit) {
  const Val R0 = Val(val::List{Val("R"), Val(0)});
  const Val rec = u32_record(7);
  const val::Bytes& rb = *rec.if_bytes();
  // Two records back to back, to be used with the offsets {0, n, 2n}.
  val::Bytes two(rb);
  two.insert(two.end(), rb.begin(), rb.end());
  // One byte more than the shape's fields use up. The offsets include it, so they are consistent
  // and only the decoding of the record can notice it.
  val::Bytes longer(rb);
  longer.push_back(0);
  const int64_t n = static_cast<int64_t>(rb.size());
  // Encoded by hand, with one zero byte for each None, so the test need not build a list of over
  // four million values just to encode it.
  std::vector<uint8_t> too_large = {8};  // a list of 4194305 Nones
  uint64_t count = kMaxItemValues + 1;
  // The count is written seven bits at a time, lowest first, with the top bit set on all bytes but
  // the last. 4194305 becomes 81 80 80 02 in hex.
  for (; count >= 0x80; count >>= 7) too_large.push_back(static_cast<uint8_t>((count & 0x7F) | 0x80));
  too_large.push_back(static_cast<uint8_t>(count));
  too_large.resize(too_large.size() + kMaxItemValues + 1, 0);
  auto sparse = [](Val cells, Val lane = Val(0)) { return Val(val::List{Val("S"), std::move(lane), std::move(cells)}); };
  auto one_cell = [](Val u, Val v, Val value, Val type, Val tomb) {
    return Val(val::List{Val(val::List{std::move(u), std::move(v), std::move(value), std::move(type), std::move(tomb)})});
  };
  // Both footers replace the right one: the first has no checksum at all, the second a number that
  // does not belong to the items.
  Val no_crc = Val::dict();
  no_crc.set("cells", Val(0));
  Val bad_crc = Val::dict();
  bad_crc.set("items_crc", Val(12345));

  struct Case {
    const char* what;
    std::vector<std::vector<uint8_t>> items;
    std::optional<Val> footer;
    std::string want;  // the detail after "export stream: "
  };
  // Most cases open section 0 with a sound R item first, so the damage is met after the section
  // has begun and the import has something to undo. In "beyond u_to" two records start at u 2, so
  // the second falls on u 3 while the header allows only 1..2. The two footer cases have sound
  // items and fail only at the end.
  const Case cases[] = {
      {"not a list", {enc(Val(3))}, {}, "item is not a list"},
      {"no tag", {enc(Val(val::List{Val(1)}))}, {}, "item without tag"},
      {"unknown tag", {enc(R0), enc(Val(val::List{Val("X")}))}, {}, "unknown item tag \"X\""},
      {"section index", {enc(Val(val::List{Val("R"), Val("0")}))}, {}, "section is not an integer"},
      {"section past the plans", {enc(Val(val::List{Val("R"), Val(1)}))}, {}, "section order"},
      {"section again", {enc(R0), enc(R0)}, {}, "section order"},
      {"data first", {enc(dense_item(Val(0), Val(1), Val(1), rec, offsets({0, n})))}, {}, "data before the first section"},
      {"lane", {enc(R0), enc(dense_item(Val(2), Val(1), Val(1), rec, offsets({0, n})))}, {}, "lane"},
      {"dense shape", {enc(R0), enc(Val(val::List{Val("D"), Val(0), Val(1), Val(1), rec}))}, {}, "dense item shape"},
      {"unknown shape", {enc(R0), enc(dense_item(Val(0), Val(5), Val(1), rec, offsets({0, n})))}, {},
       "dense item references shape 5 that was not exported"},
      {"offset range", {enc(R0), enc(dense_item(Val(0), Val(1), Val(1), rec, offsets({0, -1})))}, {}, "offset"},
      {"offsets end", {enc(R0), enc(dense_item(Val(0), Val(1), Val(1), rec, offsets({0, n - 1})))}, {},
       "dense item offsets"},
      {"start u", {enc(R0), enc(dense_item(Val(0), Val(1), Val(-1), rec, offsets({0, n})))}, {},
       "start u is not a natural number"},
      {"beyond u_to", {enc(R0), enc(dense_item(Val(0), Val(1), Val(2), Val(two), offsets({0, n, 2 * n})))}, {},
       "u 3 outside the exported range of realm 1"},
      {"trailing bytes", {enc(R0), enc(dense_item(Val(0), Val(1), Val(1), Val(longer), offsets({0, n + 1})))}, {},
       "dense record has trailing bytes"},
      {"sparse cells", {enc(R0), enc(Val(val::List{Val("S"), Val(0), Val(1)}))}, {}, "sparse item cells"},
      {"sparse cell", {enc(R0), enc(sparse(Val(val::List{Val(1)})))}, {}, "sparse cell"},
      {"sparse cell shape", {enc(R0), enc(sparse(Val(val::List{Val(val::List{Val(1), Val(2)})})))}, {}, "sparse cell shape"},
      {"type code", {enc(R0), enc(sparse(one_cell(Val(1), Val(3), Val(1), Val(99), Val(false))))}, {}, "unknown type code"},
      {"sparse v", {enc(R0), enc(sparse(one_cell(Val(1), Val(-3), Val(1), Val(), Val(false))))}, {}, "v is not a natural number"},
      {"MATH in a realm section", {enc(R0), enc(Val(val::List{Val("M"), Val(1), Val(0), Val::list()}))}, {},
       "MATH data in a CLASSIC section"},
      {"too many values", {enc(R0), too_large}, {}, "item too large"},
      {"footer without checksum", {enc(R0)}, no_crc, "footer without items_crc"},
      {"checksum", {enc(R0)}, bad_crc, "item checksum mismatch (reordered or altered chunks)"},
  };
  Place p;
  ASSERT_TRUE(p.db);
  // All cases run on the same database, so every import also shows that the failed one before it
  // left the handle usable.
  for (const Case& c : cases) {
    auto r = import_data(*p.db, craft(small_header(), c.items, c.footer), {});
    EXPECT_EQ(got(r), "Exchange STREAM_CORRUPT: export stream: " + c.want + "; nothing was taken over") << c.what;
    EXPECT_TRUE(at_last_commit(*p.db)) << c.what;
    // The header announces realm 1 as new, so finding it here would mean that a part of the failed
    // import stayed.
    EXPECT_FALSE(p.db->has_realm(Nat(1))) << c.what;
  }
  // The same frame with sound items goes in.
  auto r = import_data(*p.db,
                       craft(small_header(), {enc(R0), enc(dense_item(Val(1), Val(1), Val(1), Val(two), offsets({0, n, 2 * n}))),
                                              enc(sparse(one_cell(Val(2), Val(3), Val("x"), Val(int(codec::TypeCode::Utf8)), Val(false)), Val(true)))}),
                       {});
  ASSERT_TRUE(r) << got(r);
  // The two counts are joined as text: 2 records and 1 cell give "21".
  EXPECT_EQ(json(*r->get("records")) + json(*r->get("cells")), "21");
  // The second record lies at u 2, one after the item's start u, and on lane 1 as the item says.
  auto rec1 = p.db->get_internal(Nat(1), Nat(2), 1);
  ASSERT_TRUE(rec1 && *rec1);
}

TEST(ImportDriver, RefusalsModesAndReport) {
  Place p;
  ASSERT_TRUE(p.db);
  Db& db = *p.db;
  const Val R0 = Val(val::List{Val("R"), Val(0)});
  const std::vector<std::vector<uint8_t>> items = {enc(R0)};
  ImportOptions must, dry;
  must.mode = Mode::MustHave;
  dry.dry_run = true;

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const ImportOptions* o;
    std::string want;
  };
  // Has no `source` entry, so the driver finds no realm span to compare with.
  Val no_span = header("realms", {});
  const Case cases[] = {
      {"another kind", craft(small_header(), items, {}, "orvdb.rows/1"), &must,
       "Exchange EXCHANGE_FORMAT: not an Orvdb export (payload kind \"orvdb.rows/1\")"},
      {"no span", craft(no_span, items), &must, "Exchange EXCHANGE_FORMAT: the export uses another realm span"},
      {"other span", craft(with_source(no_span, Val(10)), items), &must,
       "Exchange EXCHANGE_FORMAT: the export uses another realm span"},
      {"bad proposal", craft(small_header("maybe"), items), &must,
       "Exchange EXCHANGE_FORMAT: export header: proposal: mode must be 'MUST_HAVE' or 'NICE_TO_HAVE', not \"maybe\""},
      {"damaged bytes", std::vector<uint8_t>(40, 7), &must, "Exchange STREAM_CORRUPT: export stream: "},
  };
  // Only the beginning is compared, because the damaged container's message goes on with a detail
  // that this test does not fix.
  for (const Case& c : cases) {
    auto r = import_data(db, c.bytes, *c.o);
    EXPECT_TRUE(got(r).starts_with(c.want)) << c.what << ": " << got(r);
  }

  // Realm 1 holds data: two sections conflict.
  ASSERT_EQ(got(db.create_realm(Nat(1), "mine", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_EQ(got(db.put_points(Nat(1), {cell(1, 1, Val("x"), codec::TypeCode::Utf8)}, 0, false, 100)), "<ok>");
  ASSERT_EQ(got(db.commit()), "<ok>");
  // The second section lacks `u_from`, so two conflicts of different kinds arise. With the unit
  // kind "layout" the first message names the u range 1..2, where a realms export would name only
  // the realm.
  Val two = small_header();
  Val broken = section(1, Val(1), Val());
  broken.remove("u_from");
  two.get_mut("sections")->push(broken);
  two.get_mut("unit")->set("kind", Val("layout"));
  auto refused = import_data(db, craft(two, items), {});
  // With several conflicts the error takes the code of the first, and each one in the text is
  // preceded by its own code.
  EXPECT_EQ(got(refused),
            "Exchange REALM_OCCUPIED: import refused, nothing was taken over: REALM_OCCUPIED: target realm 1, u 1..2 "
            "holds live data; STREAM_CORRUPT: section without u_from");
  const uint64_t len = db.storage.len();
  // The same conflicts that refuse a real import are returned as a report with `ok` false when it
  // is a dry run. The call itself succeeds, and the unchanged storage length shows that nothing
  // was written.
  auto dry_run = import_data(db, craft(two, items), dry);
  ASSERT_TRUE(dry_run) << got(dry_run);
  EXPECT_EQ(json(*dry_run->get("ok")) + json(*dry_run->get("dry_run")), "falsetrue");
  EXPECT_EQ(dry_run->get("conflicts")->if_list()->size(), 2u);
  EXPECT_EQ(db.storage.len(), len);

  // The proposal in small letters counts; the options' mode wins over it.
  auto nice = import_data(db, craft(small_header("nice_to_have"), items), dry);
  ASSERT_TRUE(nice) << got(nice);
  EXPECT_EQ(json(*nice->get("mode")) + json(*nice->get("ok")), R"("NICE_TO_HAVE"true)");
  // The file proposes the lenient mode, which would avoid the occupied realm; MustHave in the
  // options overrides that, so the conflict refuses the import again.
  auto forced = import_data(db, craft(small_header("nice_to_have"), items), must);
  EXPECT_EQ(got(forced).substr(0, 30), "Exchange REALM_OCCUPIED: impor");

  // Pending changes refuse, and stay.
  ASSERT_EQ(got(db.put_points(Nat(1), {cell(2, 1, Val("y"), codec::TypeCode::Utf8)}, 0, false, 100)), "<ok>");
  const uint64_t pending = db.storage.len();
  EXPECT_EQ(got(import_data(db, craft(small_header(), items), {})),
            "Exchange EXCHANGE_PENDING_CHANGES: the handle has uncommitted changes; commit or roll them back before an "
            "import");
  EXPECT_EQ(db.storage.len(), pending);
  ASSERT_EQ(got(db.commit()), "<ok>");

  // A successful import's report, keys in order.
  auto ok = import_data(db, craft(small_header("NICE_TO_HAVE"), items), {});
  ASSERT_TRUE(ok) << got(ok);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *ok->if_dict()) keys.push_back(k);
  // Compared as a list and not as a set, so the order of the keys is checked along with their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"realms", "shapes", "layouts", "indexes", "math", "mode", "unit", "app",
                                            "estimated_bytes", "items", "conflicts", "dry_run", "cells", "records",
                                            "source_deleted", "ok"}));
  // Realm 1 is occupied and the file's proposal is lenient, so the section lands in realm 2; its u
  // range 1..2 is unchanged.
  EXPECT_EQ(json(*ok->get("realms")),
            R"([{"created":true,"replaced":false,"source":1,"target":2,"u_from":1,"u_to":2}])");
  EXPECT_EQ(json(*ok->get("source_deleted")), "false");

  // The handle's own refusals.
  db.state_unclear = true;
  EXPECT_EQ(got(import_data(db, craft(small_header(), items), {})),
            "Orvdb: security/durability state unclear after a failed commit; reopen the database");
  db.state_unclear = false;
  // Copied while the handle is open, for the read-only reopen further down.
  const std::string path = db.path;
  ASSERT_EQ(got(db.close(false)), "<ok>");
  EXPECT_EQ(got(import_data(db, craft(small_header(), items), {})), "Orvdb: database is closed");
  auto ro = lifecycle_test::open_db(path, true);
  ASSERT_TRUE(ro);
  EXPECT_EQ(got(import_data(*ro, craft(small_header(), items), {})),
            "Orvdb: database is opened read-only (readonly=True); commit is not possible");
}

// Someone else's file with a MATH layout whose mapping text is 4 MiB of
// 65536-bit powers (whose folding alone once took about 4 GiB): the import
// refuses it, in a process of its own whose peak memory shows the cost.
TEST(ImportDriver, HugeMappingTextIsRefusedWithinBoundedMemory) {
  // Peak memory is a figure for the whole process, so other tests run before in the same process
  // could hide the growth. The process that only starts the child leaves here.
  if (orvtest::ran_in_fresh_process()) return;
  Place p;
  ASSERT_TRUE(p.db);
  const std::string file = p.path("fremd.orvx");
  {
    Val state = math::testutil::layout_state(4).to_val();
    // Each term is a number of 65536 bits written in a few characters, so the text is small
    // compared with the numbers it describes.
    std::string text = "2 ** 65535";
    while (text.size() < (4u << 20)) text += " + 2 ** 65535";
    state.get_mut("spec")->get_mut("mapping")->set("u", Val(std::move(text)));
    Val section = Val::dict();
    section.set("kind", Val("math"));
    section.set("state", std::move(state));
    const std::vector<uint8_t> bytes = craft(with_source(header("math_layout", {std::move(section)})), {});
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  // Created after the file is written and read right after the import, so the figure covers the
  // import alone.
  const orvtest::PeakGrowth peak;
  auto r = import_data(*p.db, file, {});
  const double mib = peak.mib();
  EXPECT_EQ(got(r), "Exchange STREAM_CORRUPT: export stream: MATH state: expression too long (more than 262144 bytes)");
  // A negative figure means the system reports none; without this check the upper limit below
  // would pass by accident.
  ASSERT_GE(mib, 0) << "no peak memory figure on this system";
  // The file's header is read and decoded (a few copies of 4 MiB); the
  // text is not compiled.
  EXPECT_LT(mib, 128) << "peak growth in MiB";
  std::cout << "[ peak ] importing a 4 MiB mapping text: " << mib << " MiB\n";
}

TEST(ImportDriver, SourceRemovedOnlyFromTheImportFolderUnderAFreeName) {
  Source src(21, false);
  ASSERT_TRUE(src.db);
  const std::string file = export_to(*src.db, RealmsUnit{{Nat(2)}}, src.path("r2.orvx"));
  Place dst;
  ASSERT_TRUE(dst.db);
  const std::string import_dir = exchange_dirs(*dst.db).import;
  fs::create_directories(import_dir);
  struct Case {
    std::string path;
    bool delete_after;
    bool removed;
  };
  // The file goes only if the setting is on, the file lies in the import folder and its name is
  // not marked as pinned. Each of the last three cases breaks one of these conditions and keeps
  // the others.
  const Case cases[] = {
      {import_dir + "/a.orvx", true, true},
      {import_dir + "/b.pinned.orvx", true, false},
      {import_dir + "/c.orvx", false, false},
      {dst.path("d.orvx"), true, false},
  };
  // Every import gets a realm of its own from 10 upwards; a second import into the same one would
  // be refused as occupied.
  uint64_t target = 10;
  for (const Case& c : cases) {
    // The import gets a copy, since it may delete the file and the exported original is needed for
    // the next case.
    fs::copy_file(file, c.path);
    dst.db->config.exchange.import_delete_after_success = c.delete_after;
    ImportOptions o;
    o.realm_map[Nat(2)] = Nat(target++);
    auto r = import_data(*dst.db, c.path, o);
    ASSERT_TRUE(r) << c.path << ": " << got(r);
    EXPECT_EQ(json(*r->get("source_deleted")), c.removed ? "true" : "false") << c.path;
    EXPECT_EQ(fs::exists(c.path), !c.removed) << c.path;
  }
  ImportOptions o;
  o.realm_map[Nat(2)] = Nat(target);
  // The setting is still on from the last case, but bytes from memory have no file behind them, so
  // nothing can be deleted.
  auto r = import_data(*dst.db, file_bytes(file), o);
  ASSERT_TRUE(r) << got(r);
  EXPECT_EQ(json(*r->get("source_deleted")), "false");
}

// wrap_failure turns an internal error into one that an importer can act on. Kinds without a code
// of their own end up as IMPORT_FAILED, while the original message is kept in every case.
TEST(ImportDriver, OutcomeCodesAndModes) {
  using K = error::Kind;
  struct Case {
    error::Error e;
    std::string want;
  };
  const std::string nothing = ": import failed, nothing was taken over: ";
  // An error that already is an exchange error, like U_TRACK_FULL, keeps its code and only gets
  // the remark about nothing being taken over at its end. The others get a code by their kind and
  // the remark in front of their message. Error number 5 is EIO, whose system text appears in the
  // last case.
  const Case cases[] = {
      {error::Error(K::Corruption, "bad"), "STREAM_CORRUPT" + nothing + "bad"},
      {error::Error(K::Schema, "s"), "SCHEMA_INCOMPATIBLE" + nothing + "s"},
      {error::Error(K::SizeLimit, "full"), "DB_SIZE_LIMIT" + nothing + "full"},
      {error::Error(K::RealmBudget, "b"), "MATH_ALLOCATION" + nothing + "b"},
      {error::Error(K::StalePlan, "p"), "MATH_ALLOCATION" + nothing + "p"},
      {error::Error(K::AllocationConflict, "a"), "MATH_ALLOCATION" + nothing + "a"},
      {error::Error(K::MathCellConflict, "c"), "MATH_ALLOCATION" + nothing + "c"},
      {error::Error::resource_limit("MEM", "stop"), "CANCELLED" + nothing + "stop"},
      {error::Error::exchange("U_TRACK_FULL", "full"), "U_TRACK_FULL: full; nothing was taken over"},
      {error::Error(K::Value, "v"), "IMPORT_FAILED" + nothing + "v"},
      {error::Error::io_path(error::IoError::from_errno(5), "/x"), "IMPORT_FAILED" + nothing + "Input/output error: '/x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(wrap_failure(c.e).to_string(), c.want);

  // The letter case does not matter, but the underscores do. The refusal quotes the text as it was
  // given.
  EXPECT_EQ(got(parse_mode("must_HAVE")), "<ok>");
  EXPECT_EQ(*parse_mode("must_HAVE"), Mode::MustHave);
  EXPECT_EQ(*parse_mode("Nice_To_Have"), Mode::NiceToHave);
  EXPECT_EQ(got(parse_mode("nice to have")),
            "Value: mode must be 'MUST_HAVE' or 'NICE_TO_HAVE', not \"nice to have\"");
}

// ---- tampering, failures, crashes ----

// R0 and three sparse items of about 1.1 MB each: every item is a chunk of
// its own.
std::vector<uint8_t> three_chunks() {
  std::vector<std::vector<uint8_t>> items = {enc(Val(val::List{Val("R"), Val(0)}))};
  for (int k = 0; k < 3; ++k) {
    // u runs 1, 2, 1 and so stays within the header's range 1..2, while v runs 3, 4, 5. The three
    // addresses therefore differ, and the result would be the same whatever order the items came
    // in.
    Val c = Val(val::List{Val(1 + k % 2), Val(3 + k), Val(std::string(1100000, static_cast<char>('A' + k))),
                          Val(int(codec::TypeCode::Utf8)), Val(false)});
    items.push_back(enc(Val(val::List{Val("S"), Val(0), Val(val::List{std::move(c)})})));
  }
  return craft(small_header(), items);
}

TEST(ImportTamper, AlteredOrSwappedChunksFailTheFooterCheckAndRollBack) {
  const std::vector<uint8_t> good = three_chunks();
  uint64_t header_end = 0, footer_off = 0;
  std::vector<exchange_test::ChunkAt> chunks;
  ASSERT_TRUE(exchange_test::frame(good, header_end, footer_off, chunks));
  // One chunk for the R item and one for each sparse item; the index arithmetic below depends on
  // it, with chunk 2 holding the second sparse item.
  ASSERT_EQ(chunks.size(), 4u);

  std::vector<uint8_t> altered = good;  // one letter of the second item, its chunk resealed
  // 100 bytes before the chunk's end is still inside the long run of letters, so the item decodes
  // as before and only its text differs.
  altered[chunks[2].offset + chunks[2].size - 100] = 'Z';
  {
    std::vector<uint8_t> resealed = altered;
    // With all checksums renewed the altered file is accepted. This proves that the refusal below
    // comes from the old footer and not from the altered letter itself.
    exchange_test::reseal(resealed);  // the control: sealed all through, it goes in
    Place p;
    ASSERT_TRUE(p.db);
    EXPECT_EQ(got(import_data(*p.db, resealed, {})), "<ok>");
  }
  // Reseal only the chunk: keep the old footer.
  const uint64_t at = chunks[2].offset, size = chunks[2].size;
  // A chunk ends in a 4-byte CRC-32C of what follows its first 20 bytes, hence the length of size
  // - 24. With it renewed, the chunk passes by itself and only the footer can tell.
  format::put_u32(altered.data() + at + size - 4,
                  container::crc32c(std::span<const uint8_t>(altered).subspan(at + 20, size - 24)));
  std::vector<uint8_t> swapped(good.begin(), good.begin() + static_cast<ptrdiff_t>(chunks[2].offset));
  // Copies chunk 3 before chunk 2. Both stay whole with valid checksums of their own, so only a
  // checksum that depends on the order of the items notices the exchange.
  for (size_t i : {3u, 2u})
    swapped.insert(swapped.end(), good.begin() + static_cast<ptrdiff_t>(chunks[i].offset),
                   good.begin() + static_cast<ptrdiff_t>(chunks[i].offset + chunks[i].size));
  swapped.insert(swapped.end(), good.begin() + static_cast<ptrdiff_t>(footer_off), good.end());

  for (const auto* bytes : {&altered, &swapped}) {
    Place p;
    ASSERT_TRUE(p.db);
    // The mismatch is known only once the footer is read, when all items have already been
    // processed, so all of that has to be taken back.
    auto r = import_data(*p.db, *bytes, {});
    EXPECT_EQ(got(r),
              "Exchange STREAM_CORRUPT: export stream: item checksum mismatch (reordered or altered chunks); nothing "
              "was taken over");
    EXPECT_TRUE(at_last_commit(*p.db));
    EXPECT_FALSE(p.db->has_realm(Nat(1)));
    EXPECT_EQ(got(import_data(*p.db, good, {})), "<ok>");  // the handle goes on
  }
}

// Whether realm 2 of `db` reads as in `want` (the whole import) or is
// absent (none of it).
std::string all_or_nothing(Db& db, const Dump& want) {
  // The destination starts out empty, so without the realm there must be no shapes or indexes
  // either; any that remain are a leftover of a half undone import.
  if (!db.has_realm(Nat(2))) return db.shapes.empty() && db.indexes.empty() ? "none" : "schema without realm";
  auto d = dump_of(db, RealmsUnit{{Nat(2)}});
  if (!d) return "dump: " + err_text(d.error());
  return d->data == want.data ? "all" : "part";
}

OpenOptions quiet_options() {
  OpenOptions o;
  config::Config c;
  c.limiter.log.enabled = false;
  o.preloaded_config = c;
  return o;
}

// Lets the first call of an operation fail, then in a new database the second, and so on, until an
// import runs through because it makes fewer calls than that. Each write, sync and cut of the
// import has then failed once.
TEST(ImportFaults, FailedWritesSyncsAndCutsGiveTheirOutcome) {
  Source src(31, false);
  ASSERT_TRUE(src.db);
  ExportOptions eo;
  eo.unit = RealmsUnit{{Nat(2)}};
  eo.output = ToMemory{};
  auto exported = export_data(*src.db, eo);
  ASSERT_TRUE(exported);
  const std::vector<uint8_t> bytes = std::get<std::vector<uint8_t>>(exported->output);
  auto want = dump_of(*src.db, RealmsUnit{{Nat(2)}});
  ASSERT_TRUE(want);

  using Op = FaultFs::Op;
  std::map<std::string, int> seen;
  for (Op op : {Op::Write, Op::Sync, Op::Truncate}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("op " + std::to_string(int(op)) + " call " + std::to_string(n));
      Place dst;
      ASSERT_TRUE(dst.db);
      FaultFs ffs;
      ffs.fail_nth(op, n, 5, true);
      // The failing file system is in place only while the import runs. Creating the database
      // before and closing and reopening it afterwards use the normal one, so they do not count as
      // calls.
      Result<Val> r = [&] {
        platform::ScopedFs scoped(ffs);
        return import_data(*dst.db, bytes, {});
      }();
      // Read now, because the handle is gone by the time the reopened state is judged.
      const bool unclear = dst.db->state_unclear;
      // The failure was set for a call that did not take place, so this kind of operation is
      // covered and the loop over n ends.
      if (r) {
        EXPECT_EQ(all_or_nothing(*dst.db, *want), "all");
        break;
      }
      const std::string m = err_text(r.error());
      // Three endings are allowed. If the commit's fate is unknown or the rollback failed too, the
      // handle must declare its state unclear. In any other case it must be back at the last
      // commit with nothing of the import visible.
      if (m.find("IMPORT_OUTCOME_UNKNOWN") != std::string::npos) {
        EXPECT_TRUE(unclear) << m;
        ++seen["unknown"];
      } else if (m.find("the rollback failed as well") != std::string::npos) {
        EXPECT_TRUE(unclear) << m;
        ++seen["rollback failed"];
      } else {
        EXPECT_NE(m.find("nothing was taken over"), std::string::npos) << m;
        EXPECT_TRUE(at_last_commit(*dst.db)) << m;
        EXPECT_EQ(all_or_nothing(*dst.db, *want), "none") << m;
        ++seen["rolled back"];
      }
      // A reopen holds the whole import or none of it.
      const std::string path = dst.db->path;
      (void)dst.db->close(false);
      // The old handle is destroyed before the path is opened again. The result of closing is
      // ignored, as a handle with an unclear state may refuse to close properly.
      dst.db.reset();
      auto again = Db::open_with(path, quiet_options());
      ASSERT_TRUE(again) << got(again);
      const std::string state = all_or_nothing(**again, *want);
      EXPECT_TRUE(state == "all" || state == "none") << state << " after " << m;
      // A handle that said it was rolled back has promised that nothing remains. Only an unclear
      // one may turn out to hold the whole import after a reopen.
      if (!unclear) {
        EXPECT_EQ(state, "none") << m;
      }
      // Stops a loop that would otherwise never end if the import kept failing for every n.
      ASSERT_LT(n, 500u) << "no end";
    }
  }
  // Makes sure the loop really met both endings; otherwise the checks belonging to them would have
  // passed without running.
  EXPECT_GT(seen["rolled back"], 0);
  EXPECT_GT(seen["unknown"], 0);
}

TEST(ImportFaults, CrashAtEveryPointReopensWithAllOrNothing) {
  Source src(41, false);
  ASSERT_TRUE(src.db);
  ExportOptions eo;
  eo.unit = RealmsUnit{{Nat(2)}};
  eo.output = ToMemory{};
  auto exported = export_data(*src.db, eo);
  ASSERT_TRUE(exported);
  const std::vector<uint8_t> bytes = std::get<std::vector<uint8_t>>(exported->output);
  auto want = dump_of(*src.db, RealmsUnit{{Nat(2)}});
  ASSERT_TRUE(want);

  // Runs outside the crash run, so creating the database adds no crash points. The scoped file
  // system is in force only until the lambda returns.
  auto setup = [](const std::string& path) {
    platform::NoSyncFs base;
    platform::ScopedFs guard(base);
    auto db = Db::create(path, false, quiet_options());
    EXPECT_TRUE(db) << got(db);
    if (db) {
      EXPECT_EQ(got((*db)->close(false)), "<ok>");
    }
  };
  // Returns 0 only if the import reported success. Opening and closing belong to the workload, so
  // crashes are also placed before and after the import itself.
  auto workload = [&](const std::string& path) {
    auto db = Db::open_with(path, quiet_options());
    if (!db) return -1;
    const int acked = import_data(**db, bytes, {}) ? 0 : -1;
    (void)(*db)->close(false);
    return acked;
  };
  uint64_t total = 0;
  {
    orvtest::TempDir dir;
    const std::string path = (dir / "t.orvdb").string();
    setup(path);
    // A run without a crash, which shows that the workload succeeds and counts the points at which
    // the matrix can stop it.
    const crash_test::Outcome ref = crash_test::run_crash(0, nullptr, 0, [&] { return workload(path); });
    ASSERT_EQ(ref.acked, 0);
    total = ref.points;
  }
  ASSERT_GT(total, 5u);
  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, 1,
      [&](const std::string& path, uint64_t point, const crash_test::CutChoice& cut) {
        // Every run starts from a newly created database, so the state found after a crash comes
        // from that one crash alone.
        setup(path);
        return crash_test::run_crash(point, &cut, point, [&] { return workload(path); });
      },
      [&](const std::string& path, const crash_test::Outcome& o, const crash_test::CutChoice&) {
        crash_test::Recovered r;
        r.kind = crash_test::Recovered::LastAcked;
        auto db = Db::open_with(path, quiet_options());
        if (!db) {
          // Only a torn superblock may leave an open that refuses to guess.
          if (!crash_test::ambiguous_boundary(db.error().to_string()))
            r.faults.push_back("open: " + db.error().to_string());
          return r;
        }
        const std::string state = all_or_nothing(**db, *want);
        // Once the import has reported success, all of it must be there. Before that, either state
        // is right, since the crash may fall after the commit reached the disk but before the call
        // returned. A partial import is a fault in both cases.
        if (o.acked == 0 ? state != "all" : (state != "all" && state != "none"))
          r.faults.push_back("reads " + state);
        return r;
      });
  crash_test::expect_no_faults(rep, total);
}

}  // namespace
}  // namespace orvdb::db::exchange
