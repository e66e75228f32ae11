/*
 * Runs the drafts database in temporary folders and checks it from two sides: through its own
 * operations and through the engine handle underneath. The table of expected realms serves both
 * ways, to build incomplete databases and to verify what an open leaves behind. The tests on
 * DraftsFx start with an empty open database and can write raw records past the drafts operations.
 * A folder takes one handle at a time, so each test closes its handle before it opens the folder
 * again. Refusals are compared as coded text, key first and then the parameters.
 */
#include "core/client/drafts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/store/error_testutil.h"
#include "engine/maint/delete.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "testing/testing.h"

namespace orvalin::drafts {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::codec::FieldDef;
using orvdb::codec::TypeCode;
using orvdb::nat::Nat;
using orvdb::val::Val;
namespace fs = std::filesystem;

// A field's number is its place in the list, counted from 1, so the order of the entries matters
// as much as their names.
struct FieldSpec {
  const char* name;
  TypeCode type;
};
// One number serves as realm number, shape identifier and layout identifier, and the layout
// carries the name of the shape.
struct RealmSpec {
  uint64_t realm;
  const char* name;
  const char* description;
  const char* shape;
  std::vector<FieldSpec> fields;
};

// What a drafts database holds, written out once more by hand.
const std::vector<RealmSpec>& expected_realms() {
  // Must stay in the order of the realm numbers without gaps: make_db looks up realm r at index r
  // - 1.
  static const std::vector<RealmSpec> realms = {
      {1,
       "entwuerfe",
       "Orvalin: lokale Entwürfe",
       "entwurf",
       {{"key", TypeCode::Utf8},
        {"text", TypeCode::Utf8},
        {"base", TypeCode::Utf8},
        {"has_base", TypeCode::U8},
        {"updated_ms", TypeCode::VarUint},
        {"conflict", TypeCode::U8},
        {"error", TypeCode::Utf8}}},
      {2,
       "lokale-realms",
       "Orvalin: offline angelegte Realms",
       "lokaler-realm",
       {{"name", TypeCode::Utf8},
        {"state", TypeCode::Utf8},
        {"transfer", TypeCode::Utf8},
        {"started", TypeCode::U8},
        {"created_ms", TypeCode::VarUint},
        {"suggest_realm", TypeCode::VarUint},
        {"suggest_name", TypeCode::Utf8},
        {"message", TypeCode::Utf8}}},
      {3,
       "abos",
       "Orvalin: abonnierte Realms (automatisches Holen)",
       "abo",
       {{"since_ms", TypeCode::VarUint}, {"filled", TypeCode::U8}}},
  };
  return realms;
}

// Creates the realm, its shape and its layout, but does not commit; make_db commits once for all
// its realms.
void define(orvdb::db::Db& db, const RealmSpec& s) {
  std::vector<FieldDef> fields;
  uint64_t v = 1;
  for (const FieldSpec& f : s.fields) {
    FieldDef d;
    // Numbers run from 1, the same ones expect_schema looks for as i + 1.
    d.v = Nat(v++);
    d.name = f.name;
    d.type = f.type;
    fields.push_back(d);
  }
  ASSERT_TRUE(db.create_realm(Nat(s.realm), s.name, s.description, std::nullopt, Nat(0)));
  ASSERT_TRUE(db.create_shape(s.realm, Nat(s.realm), s.shape, fields, ""));
  ASSERT_TRUE(db.create_classic_layout(s.realm, Nat(s.realm), s.shape, s.realm, Nat(0), Nat(1), std::nullopt, 0, ""));
}

// An engine database at dir/name with the given realms of the table.
void make_db(const fs::path& dir, std::string_view name, const std::vector<uint64_t>& realms) {
  fs::create_directories(dir);
  auto db = orvdb::db::Db::create((dir / name).string(), false, orvdb::db::OpenOptions{});
  ASSERT_TRUE(db) << db.error().to_string();
  for (uint64_t r : realms) define(**db, expected_realms()[r - 1]);
  // With no realms nothing is committed, which gives the file that was cut short before its first
  // commit.
  if (!realms.empty()) {
    ASSERT_TRUE((*db)->commit());
  }
  ASSERT_TRUE((*db)->close(true));
}

void expect_schema(orvdb::db::Db& db) {
  // The exact count also catches a realm that does not belong here.
  ASSERT_EQ(db.realms.size(), 3u);
  for (const RealmSpec& s : expected_realms()) {
    SCOPED_TRACE(s.name);
    const auto realm = db.realms.find(Nat(s.realm));
    ASSERT_NE(realm, db.realms.end());
    EXPECT_EQ(realm->second.name, s.name);
    EXPECT_EQ(realm->second.description, s.description);
    const auto shape = db.shapes.find(s.realm);
    ASSERT_NE(shape, db.shapes.end());
    EXPECT_EQ(shape->second.name, s.shape);
    EXPECT_EQ(shape->second.realm_id, Nat(s.realm));
    ASSERT_EQ(shape->second.fields.size(), s.fields.size());
    for (size_t i = 0; i < s.fields.size(); ++i) {
      EXPECT_EQ(shape->second.fields[i].v, Nat(i + 1));
      EXPECT_EQ(shape->second.fields[i].name, s.fields[i].name);
      EXPECT_EQ(shape->second.fields[i].type, s.fields[i].type);
    }
    const auto layout = db.layouts.find(s.realm);
    ASSERT_NE(layout, db.layouts.end());
    EXPECT_EQ(layout->second.name, s.shape);
    EXPECT_STREQ(layout->second.kind.name(), "CLASSIC");
    EXPECT_EQ(layout->second.shape_id, s.realm);
    // The layout begins at row 1 and has no end, so it covers all rows a realm will get.
    EXPECT_EQ(layout->second.u_start, Nat(1));
    EXPECT_FALSE(layout->second.u_end.has_value());
    EXPECT_EQ(layout->second.realm_id, Nat(s.realm));
  }
}

// Only the permission bits, without the file type. If stat fails, the test fails and the result is
// 0, as the structure starts zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

Drafts open_ok(const fs::path& dir) {
  auto d = Drafts::open(dir);
  // EXPECT_ because the ASSERT_ macros return without a value and so do not compile in a function
  // that returns one.
  EXPECT_TRUE(d) << d.error();
  return std::move(*d);
}

// A and B share realm and u but differ in v and lane; C lies in another realm.
const Addr kCellA{3, 2, 100000000, Lane::NL};
const Addr kCellB{3, 2, 100000001, Lane::NR};
const Addr kCellC{4, 1, 2, Lane::NL};

TEST(DraftsOpen, NewFolderGetsTheThreeRealmsAndASecondOpenAddsNothing) {
  orvtest::TempDir tmp;
  // None of the three levels exists yet, so the open has to create the parents too.
  const fs::path dir = tmp / "a" / "b" / "verbindung";
  // With mask 0 no permission is taken away by the system, so the modes checked below can only
  // come from the open itself. The mask belongs to the whole process and is put back before an
  // assertion can leave the test.
  const mode_t old_mask = ::umask(0);  // the folder is private whatever the mask
  auto opened = Drafts::open(dir);
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "lokal.orvdb"), 0600u);
  ASSERT_TRUE(std::move(*opened).close());

  // Read back through the engine alone.
  {
    auto db = orvdb::db::Db::open_with((dir / "lokal.orvdb").string(), orvdb::db::OpenOptions{});
    ASSERT_TRUE(db) << db.error().to_string();
    expect_schema(**db);
    ASSERT_TRUE((*db)->close(false));
  }
  // Measured after the engine has closed the file, so that the second open is the only thing that
  // could change it.
  const auto size = fs::file_size(dir / "lokal.orvdb");
  Drafts again = open_ok(dir);
  expect_schema(again.db());
  ASSERT_TRUE(std::move(again).close());
  EXPECT_EQ(fs::file_size(dir / "lokal.orvdb"), size) << "a second open wrote something";
}

// Older files: realms 1 and 3 only; a file cut short before its first commit
// (no realm at all); realms 1 and 2 only (3 is added, 2 kept).
TEST(DraftsOpen, MissingRealmsAreAddedAndPresentOnesKept) {
  // The last case lacks both realm 2 and realm 3.
  const std::vector<std::vector<uint64_t>> cases = {{1, 3}, {}, {1, 2}, {1}};
  for (const auto& present : cases) {
    orvtest::TempDir tmp;
    make_db(tmp.path(), "lokal.orvdb", present);
    auto d = Drafts::open(tmp.path());
    ASSERT_TRUE(d) << d.error();
    expect_schema(d->db());
    // These three calls write to realms 1, 3 and 2, which shows that the added realms are usable
    // and not just listed.
    ASSERT_TRUE(d->save(kCellA, "x", std::nullopt));
    ASSERT_TRUE(d->subscribe(9));
    ASSERT_TRUE(d->create_local_realm(5, "Neu", {}));
    ASSERT_TRUE(std::move(*d).close());
  }
}

TEST(DraftsOpen, LegacyFilesAreRenamedUnlessTheNewFileExists) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp / "c";
  {
    Drafts d = open_ok(dir);
    ASSERT_TRUE(d.save(kCellA, "alt", std::nullopt));
    ASSERT_TRUE(std::move(d).close());
  }
  std::vector<std::string> moved;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("lokal.orvdb")) continue;
    // "lokal.orvdb" has 11 characters, so what is left is the ending: "lokal.orvdb.lock" becomes
    // "entwuerfe.orvdb.lock", and the main file has an empty ending.
    const std::string legacy = "entwuerfe.orvdb" + name.substr(11);
    fs::rename(e.path(), dir / legacy);
    moved.push_back(name);
  }
  // Makes sure the test covers more than the main file: the lock file and at least one other have
  // to move with it.
  ASSERT_NE(std::find(moved.begin(), moved.end(), "lokal.orvdb.lock"), moved.end());
  ASSERT_GE(moved.size(), 3u);
  // Begins like the old database name but is not one of its files, so it has to stay where it is.
  std::ofstream(dir / "entwuerfe.txt") << "notes";

  {
    Drafts d = open_ok(dir);
    auto got = d.get(kCellA);
    ASSERT_TRUE(got && *got) << "the renamed database lost its draft";
    EXPECT_EQ((*got)->text, "alt");
    ASSERT_TRUE(std::move(d).close());
  }
  for (const std::string& name : moved) EXPECT_TRUE(fs::exists(dir / name)) << name;
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("entwuerfe.orvdb")) << e.path();
  EXPECT_EQ(orvtest::read_file(dir / "entwuerfe.txt"), "notes");

  // Both names present: nothing moves.
  std::ofstream(dir / "entwuerfe.orvdb") << "old";
  std::ofstream(dir / "entwuerfe.orvdb.lock") << "";
  Drafts d = open_ok(dir);
  ASSERT_TRUE(std::move(d).close());
  // The old content shows that the file was neither moved nor overwritten.
  EXPECT_EQ(orvtest::read_file(dir / "entwuerfe.orvdb"), "old");
  EXPECT_TRUE(fs::exists(dir / "entwuerfe.orvdb.lock"));
}

// The legacy files of a database holding one draft of kCellA.
void make_legacy(const fs::path& dir) {
  {
    auto d = Drafts::open(dir);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->save(kCellA, "alt", std::nullopt));
    ASSERT_TRUE(std::move(*d).close());
  }
  // Gives each file the old name and keeps its ending, so the folder looks as if it had never been
  // opened under the new one.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("lokal.orvdb")) fs::rename(e.path(), dir / ("entwuerfe.orvdb" + name.substr(11)));
  }
}

// A rename that fails part-way is reported, and the next open completes the
// move: the main file moves last, so it is never found without its key.
TEST(DraftsOpen, InterruptedLegacyRenameIsCompletedByTheNextOpen) {
  // Each round stops the move at a different rename, from the first to the fourth. The legacy
  // folder is built before the faults are installed, so only the open under test runs into them.
  for (uint64_t nth = 1; nth <= 4; ++nth) {
    orvtest::TempDir tmp;
    make_legacy(tmp.path());
    orvdb::platform::FaultFs faults;
    {
      orvdb::platform::ScopedFs guard(faults);
      faults.fail_nth(orvdb::platform::FaultFs::Op::Rename, nth, EIO, true);
      auto failed = Drafts::open(tmp.path());
      ASSERT_FALSE(failed) << "rename " << nth;
      EXPECT_EQ(failed.error().code(), "IO_ERROR") << failed.error();
    }
    // Holds in all four rounds, because the main file has not moved by the fourth rename either.
    // Its old name is what tells the next open that there is work left.
    EXPECT_TRUE(fs::exists(tmp / "entwuerfe.orvdb"));
    EXPECT_FALSE(fs::exists(tmp / "lokal.orvdb"));
    // The guard has ended with its block, so this open runs without faults.
    auto d = Drafts::open(tmp.path());
    ASSERT_TRUE(d) << d.error();
    auto got = d->get(kCellA);
    ASSERT_TRUE(got && *got) << "rename " << nth;
    EXPECT_EQ((*got)->text, "alt");
  }
}

TEST(DraftsOpen, SecondHandleOnTheFolderFailsWithTheLockError) {
  orvtest::TempDir tmp;
  Drafts first = open_ok(tmp.path());
  auto second = Drafts::open(tmp.path());
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().is<error::Error::Db>()) << second.error();
  // Matches part of the message, so this test has to change along with its wording.
  EXPECT_NE(second.error().message().find("already being written"), std::string::npos) << second.error();
  // The refused open must not disturb the handle that holds the lock.
  ASSERT_TRUE(first.save(kCellA, "still mine", std::nullopt));
  ASSERT_TRUE(std::move(first).close());
  // Closing gives up the lock, so the folder opens again.
  Drafts third = open_ok(tmp.path());
  EXPECT_EQ(third.get(kCellA).value()->text, "still mine");
}

// Each test gets its own folder with an open, empty database. The handle is declared after the
// folder and is therefore destroyed before it.
struct DraftsFx : ::testing::Test {
  orvtest::TempDir tmp;
  std::optional<Drafts> d;
  void SetUp() override { d.emplace(open_ok(tmp.path())); }
  void reopen() {
    ASSERT_TRUE(std::move(*d).close());
    // Needed before the emplace: open_ok runs first, as its argument, and the old handle object
    // would otherwise still exist during the new open.
    d.reset();
    d.emplace(open_ok(tmp.path()));
  }
  // Reads the key straight from the record in realm 1, because a Draft shows only the address and
  // the kind, not the suffix as stored.
  std::string stored_key(uint64_t row) {
    auto rec = d->db().get(Nat(1), Nat(row), 0, std::nullopt, std::nullopt, false);
    EXPECT_TRUE(rec && *rec);
    if (!rec || !*rec) return "";
    const Val* k = (*rec)->get("key");
    return k && k->is_str() ? *k->if_str() : "<not text>";
  }
  // A record of realm 1 written as another program version might have.
  void put_raw(uint64_t row, std::string key, int64_t has_base = 0) {
    orvdb::db::dense::DenseRows rows;
    orvdb::db::dense::DenseRows::Rows r;
    // The values follow the field order of realm 1: key, text, base, has_base, updated_ms,
    // conflict, error. A new field there needs a value here.
    r.rows.push_back({Val(std::move(key)), Val("t"), Val("b"), Val(has_base), Val(1), Val(0), Val("")});
    rows.form = std::move(r);
    ASSERT_TRUE(d->db().put_dense_batch(Nat(1), Nat(row), rows, 1, {}, 0, true));
  }
};

TEST_F(DraftsFx, KeysAreStoredWithTheirSuffixAndFoundWithout) {
  ASSERT_TRUE(d->save(kCellA, "edit", std::nullopt));
  auto anchor = d->save_pending(Addr{1, 2, 100000000, Lane::NL}, "first", DraftKind::NewAnchor);
  ASSERT_TRUE(anchor) << anchor.error();
  ASSERT_TRUE(d->save_pending(kCellB, "v2", DraftKind::NewVersion));
  // Rows are given out in the order of the saves, from 1. An ordinary edit has no suffix.
  EXPECT_EQ(stored_key(1), "3/2/100000000/NL");
  EXPECT_EQ(stored_key(2), "1/2/100000000/NL#anchor");
  EXPECT_EQ(stored_key(3), "3/2/100000001/NR#version");

  auto got = d->get(Addr{1, 2, 100000000, Lane::NL});
  // The first test is for a call that worked, the second for a draft that was found.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->kind, DraftKind::NewAnchor);
  EXPECT_EQ((*got)->text, "first");
  EXPECT_FALSE((*got)->base.has_value());
  EXPECT_EQ(coded(d->save_pending(Addr{1, 2, 100000000, Lane::NL}, "again", DraftKind::NewAnchor)),
            "NOT_FREE.local_change addr=R1 u2 v100000000 NL");
  // Any kind collides with any kind.
  EXPECT_EQ(coded(d->save_pending(kCellA, "x", DraftKind::NewVersion)),
            "NOT_FREE.local_change addr=R3 u2 v100000000 NL");
  EXPECT_EQ(coded(d->save_pending(kCellB, "x", DraftKind::Edit)), "NOT_FREE.local_change addr=R3 u2 v100000001 NR");
  // A save on a "#version" draft keeps its kind.
  auto saved = d->save(kCellB, "v2 again", std::string("ignored"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kind, DraftKind::NewVersion);
  EXPECT_EQ(stored_key(3), "3/2/100000001/NR#version");
  // The base passed to the save counts only for a new draft, so this one still has none.
  EXPECT_FALSE(saved->base.has_value());
}

TEST(DraftsDecode, KeysOfRecords) {
  struct Case {
    std::string key;
    std::string want;  // "<ok> R.. kind" or the coded error
  };
  // The cases fix the order of the checks: three readable numbers first, then the lane, then the
  // minimum of 1. So "1/2" is a bad key, while "1/2/3" is a missing lane. An unknown suffix or
  // further parts after the lane are ignored and give an edit. A leading plus is accepted, a plus
  // alone is not. The largest number is 18446744073709551615; one more is refused.
  const std::vector<Case> cases = {
      {"3/2/100000000/NL", "R3 u2 v100000000 NL edit"},
      {"+3/+2/+7/nr#anchor", "R3 u2 v7 NR anchor"},
      {"1/2/3/NL#version", "R1 u2 v3 NL version"},
      {"1/2/3/NL#other", "R1 u2 v3 NL edit"},
      {"1/2/3/NL#anchorx", "R1 u2 v3 NL edit"},
      {"1/2/3/NL/extra/parts", "R1 u2 v3 NL edit"},
      {"1/2/x/NL", "INVALID.draft_key key=1/2/x/NL"},
      {"1/2/x/NL#anchor", "INVALID.draft_key key=1/2/x/NL#anchor"},
      {"1/-2/3/NL", "INVALID.draft_key key=1/-2/3/NL"},
      {"1/+/3/NL", "INVALID.draft_key key=1/+/3/NL"},
      {"1/2", "INVALID.draft_key key=1/2"},
      {"", "INVALID.draft_key key="},
      {"1/2/18446744073709551616/NL", "INVALID.draft_key key=1/2/18446744073709551616/NL"},
      {"1/2/18446744073709551615/NL", "R1 u2 v18446744073709551615 NL edit"},
      {"1/2/3", "INVALID.lane lane="},
      {"1/2/3/XL", "INVALID.lane lane=XL"},
      {"0/2/3/NL", "INVALID.addr_min_1"},
  };
  for (const Case& c : cases) {
    // The fields left out here must not keep a record from being decoded.
    Val rec = Val::dict();
    rec.set("key", Val(c.key));
    rec.set("text", Val("t"));
    rec.set("_u", Val(4));
    auto d = Drafts::to_draft(rec);
    std::string got;
    if (d) {
      got = d->addr.to_string() + (d->kind == DraftKind::Edit     ? " edit"
                                   : d->kind == DraftKind::NewAnchor ? " anchor"
                                                                     : " version");
    } else {
      // The error names the key as stored, with its suffix.
      got = coded(d);
    }
    EXPECT_EQ(got, c.want) << c.key;
  }
}

TEST(DraftsDecode, FieldsTakeOnlyTheirOwnKind) {
  Val rec = Val::dict();
  rec.set("key", Val("1/1/1/NL"));
  rec.set("text", Val(5));              // not a text: empty
  rec.set("base", Val("server"));       // kept only with has_base
  rec.set("has_base", Val("1"));        // not an integer: no base
  rec.set("updated_ms", Val(2.5));      // not integral: 0
  rec.set("conflict", Val(1));
  rec.set("error", Val("boom"));
  auto d = Drafts::to_draft(rec);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->text, "");
  EXPECT_FALSE(d->base.has_value());
  EXPECT_EQ(d->updated_ms, 0u);
  EXPECT_TRUE(d->conflict);
  // The same record with an integer flag now yields its base, so it was the type of the flag that
  // withheld it before.
  rec.set("has_base", Val(1));
  // The largest 64-bit value has to come back unchanged, which a signed reading could not do.
  rec.set("updated_ms", Val(18446744073709551615ull));
  d = Drafts::to_draft(rec);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->base, std::optional<std::string>("server"));
  EXPECT_EQ(d->updated_ms, 18446744073709551615ull);
}

TEST_F(DraftsFx, RowNumbersReuseOnlyTheLargest) {
  const Addr cells[] = {{1, 1, 2, Lane::NL}, {1, 1, 3, Lane::NL}, {1, 1, 4, Lane::NL}, {1, 1, 5, Lane::NL}};
  EXPECT_EQ(d->next_row().value(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(d->save(cells[i], "x", std::nullopt));
  EXPECT_EQ(d->row_of(cells[2]).value()->first, 3u);
  // The first removal answers true, the second finds nothing and answers false without an error.
  ASSERT_TRUE(d->remove(cells[2]).value());
  EXPECT_FALSE(d->remove(cells[2]).value());
  ASSERT_TRUE(d->save(cells[3], "x", std::nullopt));
  // Row 3 was the largest and is free again, so the new draft gets it.
  EXPECT_EQ(d->row_of(cells[3]).value()->first, 3u);
  ASSERT_TRUE(d->remove(cells[1]).value());
  // After reopening, the next number can only come from the stored rows. Row 2 is free but row 3
  // is still there, so the next draft gets 4.
  reopen();
  ASSERT_TRUE(d->save(cells[2], "x", std::nullopt));
  EXPECT_EQ(d->row_of(cells[2]).value()->first, 4u);
  auto rows = d->entries();
  ASSERT_TRUE(rows);
  std::vector<uint64_t> got;
  for (const auto& e : *rows) got.push_back(e.first);
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 3, 4}));
}

TEST_F(DraftsFx, LookupTakesTheLowestRowAndIgnoresTheSuffix) {
  // The higher row is written first, so a lookup that went by the order of writing would find the
  // wrong one.
  put_raw(5, "3/2/100000000/NL#version");
  put_raw(2, "3/2/100000000/NL");
  auto found = d->row_of(kCellA);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->first, 2u);
  // One past row 5, the largest, although row 2 was written last.
  EXPECT_EQ(d->next_row().value(), 6u);
  // Written behind the handle's back: the lookup follows the engine.
  put_raw(1, "3/2/100000000/NL#anchor");
  EXPECT_EQ(d->row_of(kCellA).value()->first, 1u);
}

TEST_F(DraftsFx, SaveKeepsBaseKindAndAConflictsError) {
  ASSERT_TRUE(d->save(kCellA, "one", std::string("server 1")));
  Draft conflicted = d->get(kCellA).value().value();
  EXPECT_EQ(conflicted.base, std::optional<std::string>("server 1"));
  conflicted.conflict = true;
  conflicted.error = error::ErrorInfo::of("CONFLICT.cell_changed").to_json();
  // Row 1 is the only draft in this fresh database. The write stores the conflict as it is given,
  // without the rules of a save.
  ASSERT_TRUE(d->write(1, conflicted));
  auto saved = d->save(kCellA, "two", std::string("server 2"));
  ASSERT_TRUE(saved);
  // "server 2" is dropped: a draft keeps the base it was created with.
  EXPECT_EQ(saved->base, std::optional<std::string>("server 1"));
  EXPECT_TRUE(saved->conflict);
  EXPECT_EQ(saved->error, conflicted.error);

  // Without a conflict the error goes.
  Draft failed = *saved;
  failed.conflict = false;
  failed.error = "{\"code\":\"IO_ERROR\"}";
  ASSERT_TRUE(d->write(1, failed));
  saved = d->save(kCellA, "three", std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->error, "");
  EXPECT_EQ(saved->base, std::optional<std::string>("server 1"));
  // Compares what the save returned with what the file holds, so the answer cannot differ from
  // what was stored.
  reopen();
  Draft back = d->get(kCellA).value().value();
  EXPECT_EQ(back, *saved);
  EXPECT_GT(back.updated_ms, 0u);
}

TEST_F(DraftsFx, UndecodableRecordFailsListingsButNotKeyOperations) {
  ASSERT_TRUE(d->save(kCellC, "fine", std::nullopt));
  put_raw(2, "1/2/x/NL");
  EXPECT_EQ(coded(d->list()), "INVALID.draft_key key=1/2/x/NL");
  EXPECT_EQ(coded(d->entries()), "INVALID.draft_key key=1/2/x/NL");
  // An address without a draft is simply not found, even though an unreadable record lies in the
  // same realm.
  EXPECT_EQ(coded(d->get(Addr{1, 2, 5, Lane::NL})), "<ok>");
  // The unreadable row 2 still counts for the numbering; otherwise the next draft would overwrite
  // it.
  EXPECT_EQ(d->next_row().value(), 3u);
  ASSERT_TRUE(d->save_pending(kCellA, "new", DraftKind::Edit));
  EXPECT_EQ(d->row_of(kCellA).value()->first, 3u);
  ASSERT_TRUE(d->remove(kCellC).value());
  // Unreadable in another way, since its lane is missing. The listing still reports row 2, the
  // lower one.
  put_raw(4, "1/2/3");
  EXPECT_EQ(coded(d->list()), "INVALID.draft_key key=1/2/x/NL");
}

TEST_F(DraftsFx, BatchWritesChunksInOneCommitOrNothing) {
  // Takes row 1, so the batch below starts at row 2.
  ASSERT_TRUE(d->save(kCellC, "before", std::nullopt));
  std::vector<std::pair<Addr, std::string>> cells;
  for (uint64_t i = 0; i < 600; ++i) cells.emplace_back(Addr{7, 1, 100000000 + i, Lane::NL}, "cell " + std::to_string(i));

  // Refusals first: an existing draft of any kind, or an address twice.
  ASSERT_TRUE(d->save_pending(Addr{7, 1, 100000300, Lane::NL}, "v", DraftKind::NewVersion));
  // The blocking draft is cell 300 of the batch, well past the first chunk, and the message names
  // its address.
  EXPECT_EQ(coded(d->save_new_batch(cells)), "NOT_FREE.local_change_batch addr=R7 u1 v100000300 NL");
  ASSERT_TRUE(d->remove(Addr{7, 1, 100000300, Lane::NL}).value());
  auto twice = cells;
  twice.push_back(cells[10]);
  EXPECT_EQ(coded(d->save_new_batch(twice)), "NOT_FREE.local_change_batch addr=R7 u1 v100000010 NL");
  // Only the first draft is left: neither refusal wrote any cell.
  EXPECT_EQ(d->list().value().size(), 1u);

  // One commit: as many syncs as a single save makes.
  orvdb::platform::FaultFs counting;
  uint64_t one_save = 0;
  {
    orvdb::platform::ScopedFs guard(counting);
    // Sets the measure: the syncs of one ordinary save. The counter is reset afterwards, so the
    // batch is counted by itself.
    ASSERT_TRUE(d->save(kCellC, "before 2", std::nullopt));
    one_save = counting.count(orvdb::platform::FaultFs::Op::Sync);
    counting.reset();
    auto r = d->save_new_batch(cells);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(counting.count(orvdb::platform::FaultFs::Op::Sync), one_save);
  }
  // First row and length of each chunk: 600 cells make 256, 256 and 88. With row 1 taken, they
  // start at 2, 2 + 256 = 258 and 258 + 256 = 514.
  const std::pair<uint64_t, uint64_t> chunks[] = {{2, 256}, {258, 256}, {514, 88}};
  for (const auto& [start, count] : chunks) {
    auto seg = d->db().resolve_segment(Nat(1), Nat(start), 0);
    ASSERT_TRUE(seg && *seg);
    EXPECT_EQ((*seg)->u_start, Nat(start));
    EXPECT_EQ((*seg)->count, count);
  }
  reopen();
  auto all = d->entries();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 601u);
  for (uint64_t i = 0; i < 600; ++i) {
    // Index 0 is the draft in row 1, so cell i is at index i + 1 and in row i + 2.
    const auto& [row, draft] = (*all)[i + 1];
    EXPECT_EQ(row, i + 2);
    EXPECT_EQ(draft.addr, cells[i].first);
    EXPECT_EQ(draft.text, cells[i].second);
    EXPECT_EQ(draft.kind, DraftKind::Edit);
    EXPECT_FALSE(draft.base.has_value());
  }
  // The draft in realm 4 is not counted.
  EXPECT_EQ(d->realm_cells(7).value().size(), 600u);
}

TEST_F(DraftsFx, BatchFailingInTheEngineLeavesNoRow) {
  std::vector<std::pair<Addr, std::string>> cells;
  // 300 cells need two chunks, 256 and 44, so a failure could leave the first one behind if each
  // were committed alone.
  for (uint64_t i = 0; i < 300; ++i) cells.emplace_back(Addr{7, 1, 2 + i, Lane::NL}, "c");
  orvdb::platform::FaultFs faults;
  {
    orvdb::platform::ScopedFs guard(faults);
    faults.fail_nth(orvdb::platform::FaultFs::Op::Sync, 1);
    EXPECT_FALSE(d->save_new_batch(cells));
    // A failed sync leaves the handle refusing writes until it is reopened.
    EXPECT_FALSE(d->save(kCellC, "x", std::nullopt));
  }
  // Dropped without a checked close, since this handle no longer takes writes.
  d.reset();
  d.emplace(open_ok(tmp.path()));
  EXPECT_TRUE(d->list().value().empty());
  ASSERT_TRUE(d->save(kCellC, "x", std::nullopt));
  // The failed batch used up no row numbers either.
  EXPECT_EQ(d->row_of(kCellC).value()->first, 1u);
}

TEST_F(DraftsFx, KeepMine) {
  struct Case {
    const char* name;
    std::optional<std::string> server;
    std::optional<std::string> replacement;
    bool removed;
    std::string text;
  };
  // The replacement, if there is one, becomes the text and is then compared with the server's; no
  // server text counts as empty. Equal texts remove the draft, others keep it with the server's
  // text as its new base. For removed drafts the expected text is not looked at.
  const std::vector<Case> cases = {
      {"server text differs", std::string("srv"), std::nullopt, false, "mine"},
      {"replacement equals server", std::string("srv"), std::string("srv"), true, ""},
      {"text equals server", std::string("mine"), std::nullopt, true, ""},
      {"offline realm, empty replacement", std::nullopt, std::string(""), true, ""},
      {"offline realm, own text", std::nullopt, std::nullopt, false, "mine"},
      {"replacement kept", std::string("srv"), std::string("other"), false, "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new draft in conflict. Its base differs from all the server texts,
    // so an unchanged base would be noticed.
    ASSERT_TRUE(d->save(kCellA, "mine", std::string("old base")));
    Draft cf = d->get(kCellA).value().value();
    cf.conflict = true;
    cf.error = "{\"code\":\"CONFLICT\"}";
    ASSERT_TRUE(d->write(d->row_of(kCellA).value()->first, cf));
    auto r = d->keep_mine(kCellA, c.server, c.replacement);
    ASSERT_TRUE(r) << r.error();
    // The call succeeds either way; an empty answer means that the draft was removed.
    EXPECT_EQ(!r->has_value(), c.removed);
    auto stored = d->get(kCellA).value();
    EXPECT_EQ(stored.has_value(), !c.removed);
    if (stored) {
      EXPECT_EQ(stored->text, c.text);
      EXPECT_EQ(stored->base, c.server);
      EXPECT_FALSE(stored->conflict);
      EXPECT_EQ(stored->error, "");
      EXPECT_EQ(*stored, **r);
      // Clears the address for the next case, where a save would otherwise keep the row and base
      // of this one.
      ASSERT_TRUE(d->remove(kCellA).value());
    }
  }
  // The last case removed its draft in the loop, so there is nothing left to keep.
  EXPECT_EQ(coded(d->keep_mine(kCellA, std::nullopt, std::nullopt)), "NOT_FOUND.local_change addr=R3 u2 v100000000 NL");
}

TEST_F(DraftsFx, Subscriptions) {
  EXPECT_EQ(coded(d->subscribe(0)), "INVALID.realm_min_1");
  ASSERT_TRUE(d->subscribe(9));
  ASSERT_TRUE(d->subscribe(4));
  // Reads the time from the subscription's record itself, as the listings return only realm
  // numbers; -1 stands for no record.
  auto since = [&](uint64_t r) {
    auto rec = d->db().get(Nat(3), Nat(r), 0, std::nullopt, std::nullopt, false).value();
    return rec ? rec->get("since_ms")->as_i64().value_or(-1) : -1;
  };
  const int64_t first = since(9);
  ASSERT_GT(first, 0);
  ::usleep(3000);
  // The pause before this lets the millisecond clock move on. Without it a rewritten time could
  // equal the first, and mark_filled below might not show a later one.
  ASSERT_TRUE(d->subscribe(9));  // already: nothing changes
  EXPECT_EQ(since(9), first);
  ASSERT_TRUE(d->mark_filled(12));  // not subscribed: nothing happens
  EXPECT_FALSE(d->is_subscribed(12).value());
  // In order of realm number, although 9 was subscribed before 4.
  EXPECT_EQ(d->subscriptions().value(), (std::vector<uint64_t>{4, 9}));
  EXPECT_EQ(d->unfilled().value(), (std::vector<uint64_t>{4, 9}));
  ASSERT_TRUE(d->mark_filled(9));
  EXPECT_GT(since(9), first);
  reopen();
  EXPECT_EQ(d->unfilled().value(), (std::vector<uint64_t>{4}));
  EXPECT_EQ(d->subscriptions().value(), (std::vector<uint64_t>{4, 9}));
  EXPECT_TRUE(d->is_subscribed(4).value());
  // Asking about realm 0 is answered with no; only subscribing to it is an error.
  EXPECT_FALSE(d->is_subscribed(0).value());
  // Ending a subscription is an engine delete of its row.
  ASSERT_TRUE(orvdb::db::maint::delete_(d->db(), Nat(3), Nat(4), 0, true));
  // The engine deleted the row without the drafts operations taking part, so the list has to come
  // from what is stored.
  EXPECT_EQ(d->subscriptions().value(), (std::vector<uint64_t>{9}));
  // Through the interface the document views use.
  DraftsApi& api = *d;
  ASSERT_TRUE(api.subscribe(44451));
  EXPECT_TRUE(d->is_subscribed(44451).value());
}

TEST(DraftsErrors, StoredErrorTexts) {
  struct Case {
    std::string stored;
    std::optional<std::string> code;
    std::string message;
  };
  const std::string json = error::ErrorInfo::of("CONFLICT.cell_changed", {{"addr", "R1 u1 v2 NL"}}).to_json();
  // An empty text means no error. Readable JSON gives back its code and message. Anything else,
  // broken JSON included, becomes the message itself under the code INVALID, so no stored text is
  // lost.
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {json, "CONFLICT", error::ErrorInfo::of("CONFLICT.cell_changed", {{"addr", "R1 u1 v2 NL"}}).message},
      {"server went away", "INVALID", "server went away"},
      {"{broken", "INVALID", "{broken"},
  };
  for (const Case& c : cases) {
    Draft d;
    d.error = c.stored;
    LocalRealm r;
    r.message = c.stored;
    // Drafts and offline realms store their errors in the same form, and both have to read them
    // alike.
    for (const std::optional<error::ErrorInfo>& info : {d.error_info(), r.message_info()}) {
      EXPECT_EQ(info.has_value(), c.code.has_value()) << c.stored;
      if (!info || !c.code) continue;
      EXPECT_EQ(info->code, *c.code);
      EXPECT_EQ(info->message, c.message);
    }
  }
  Draft d;
  d.error = json;
  // Key and parameters survive being stored, not only the finished message.
  EXPECT_EQ(d.error_info()->key, "CONFLICT.cell_changed");
  EXPECT_EQ(d.error_info()->params, (error::Params{{"addr", "R1 u1 v2 NL"}}));
}

TEST(ConnectionLost, OnlyTheFourConnectionCodesCount) {
  struct Case {
    error::Error e;
    bool lost;
  };
  // The code decides, not where the error came from: IO_ERROR counts whether it arose here or was
  // sent by the other side, and a corruption reported by the engine does not count.
  const std::vector<Case> cases = {
      {error::Error(orvdb::error::IoError::custom("reset")), true},
      {error::Error::tls("handshake"), true},
      {error::Error::msg("MAINTENANCE.compact"), true},
      {error::Error::msg("NOT_CONNECTED.rename"), true},
      {error::Error::remote(error::ErrorInfo::of("MAINTENANCE.restore")), true},
      {error::Error::remote(error::ErrorInfo::of("IO_ERROR")), true},
      {error::Error(orvdb::error::Error::corruption("bad block")), false},
      {error::Error::invalid("not a number"), false},
      {error::Error::msg("CONFLICT.cell_changed"), false},
      {error::Error::msg("PERMISSION_DENIED.no_write"), false},
      {error::Error::remote(error::ErrorInfo::of("REALM_TAKEN")), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_lost(c.e), c.lost) << c.e.code();
  }
}

}  // namespace
}  // namespace orvalin::drafts
