// Applying parts, replacing, resetting and compacting a store, and the
// generation keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/attach/attach_ops.h"
#include "core/search/docs.h"
#include "core/backup/sicherung.h"
#include "core/backup/sicherung_testutil.h"
#include "core/store/store.h"
#include "engine/platform/fault_fs.h"
#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/value/nat.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::platform::FaultFs;
using orvdb::val::Val;
using namespace sicherung_test;

// Exercises how a store takes in backup data and swaps its own database files, checking each
// outcome against whole-store snapshots from state_of. Two fixtures supply the material: one
// writes a source in stages and keeps file copies and parts of each stage, the other pairs a live
// store with a database copied from it earlier. The tests open a copy or the live store, run one
// operation, then compare content, journal head and error key, often once more after a reopen.
// Refusals are checked both for their key and, where a snapshot was taken, for leaving the store
// as it was.
std::string key_of(const error::Error& e) { return error::ErrorInfo::from(e).key; }
error::Params params_of(const error::Error& e) { return error::ErrorInfo::from(e).params; }

// ---- The part's readers ----

TEST(PartReaders, JournalHeadText) {
  // Builds a meta row shaped like the one that holds the journal head. The value is passed in as a
  // Val so that a case can supply text or a real number.
  auto row = [](Val value) {
    Val d = Val::dict();
    d.set("name", Val("journal_head"));
    d.set("value", std::move(value));
    return std::optional<Val>(std::move(d));
  };
  // An end of std::nullopt means the row must be refused. The head is stored as decimal text: "+7"
  // reads as 7 and 18446744073709551615 is the largest value accepted, while one more overflows
  // and is refused. A numeric Val of 3 is refused too, because only text counts.
  struct Case {
    std::optional<Val> row;
    std::optional<uint64_t> end;
  } cases[] = {
      {row(Val("12")), 12},
      {row(Val("+7")), 7},
      {row(Val("0")), 0},
      {row(Val("18446744073709551615")), UINT64_MAX},
      {row(Val("18446744073709551616")), std::nullopt},
      {row(Val("-1")), std::nullopt},
      {row(Val("+")), std::nullopt},
      {row(Val("")), std::nullopt},
      {row(Val(" 3")), std::nullopt},
      {row(Val("3x")), std::nullopt},
      {row(Val(uint64_t{3})), std::nullopt},
      {std::optional<Val>(Val::dict()), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = sicherung::part_end(c.row);
    // The row may be absent in the last case, so the label must not dereference it blindly.
    const std::string label = c.row ? c.row->py_repr() : "no row";
    if (c.end) {
      ASSERT_TRUE(got) << label;
      EXPECT_EQ(*got, *c.end) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(key_of(got.error()), "INVALID.backup_part") << label;
      // The detail names the damaged row, and it is the same for a missing row, a wrong type and
      // unreadable text.
      EXPECT_EQ(params_of(got.error()), (error::Params{{"detail", "journal_head"}})) << label;
    }
  }
}

TEST(PartReaders, JournalRowsMustFollowOnWithoutGap) {
  // Makes the row for one journal entry the way a reader would see it: the fields of journal_row
  // under their column names, and the sequence number apart from them under "_u".
  auto row = [](uint64_t seq) {
    model::JournalEntry e;
    e.seq = seq;
    e.op = model::Op::put;
    e.addr = Addr{7, 1, 1, Lane::NL};
    e.user = "ann";
    Val d = Val::dict();
    // These names pair with the fields of journal_row by position, so a change of order or number
    // there has to be repeated here.
    const char* names[] = {"op", "realm", "u", "v", "lane", "user", "ts_ms", "name"};
    auto fields = sicherung::journal_row(e);
    for (size_t i = 0; i < fields.size(); ++i) d.set(names[i], fields[i]);
    d.set("_u", Val(seq));
    return d;
  };
  // The head is exclusive and the end inclusive: head 5 and end 8 need exactly the rows 6, 7, 8.
  // Rows 6, 8 leave a hole, 7, 8 start late and 6, 7 stop early. An empty list fits only when head
  // and end are equal, and a repeated 6 is refused although the last row reaches the end.
  struct Case {
    std::vector<uint64_t> seqs;
    uint64_t head, end;
    bool ok;
  } cases[] = {
      {{}, 5, 5, true},      {{6, 7, 8}, 5, 8, true}, {{6, 8}, 5, 8, false}, {{7, 8}, 5, 8, false},
      {{6, 7}, 5, 8, false}, {{}, 5, 6, false},       {{}, 6, 5, false},     {{6, 6, 7}, 5, 7, false},
  };
  for (const Case& c : cases) {
    std::vector<Val> rows;
    for (uint64_t s : c.seqs) rows.push_back(row(s));
    auto got = sicherung::part_entries(rows, c.head, c.end);
    const std::string label =
        std::to_string(c.head) + ".." + std::to_string(c.end) + " with " + std::to_string(c.seqs.size()) + " rows";
    ASSERT_EQ(got.has_value(), c.ok) << label;
    if (c.ok) {
      ASSERT_EQ(got->size(), c.seqs.size()) << label;
      for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].seq, c.seqs[i]) << label;
    } else {
      EXPECT_EQ(key_of(got.error()), "INVALID.backup_part_order") << label;
      // The error carries the range that was asked for, not the place where the rows break off.
      EXPECT_EQ(params_of(got.error()),
                (error::Params{{"from", std::to_string(c.head)}, {"to", std::to_string(c.end)}}))
          << label;
    }
  }
  // A row that is no journal entry ends the read with its parse error.
  std::vector<Val> bad{row(6)};
  bad[0].set("op", Val("nonsense"));
  auto got = sicherung::part_entries(bad, 5, 6);
  ASSERT_FALSE(got);
  EXPECT_NE(key_of(got.error()), "INVALID.backup_part_order");
}

// ---- apply_part ----

// A source written in three stages, with a file copy of each stage and the
// parts a backup run would have written between them.
struct Staged {
  Fx fx;
  uint64_t h1 = 0, h2 = 0, h3 = 0;
  std::filesystem::path c1, c2, c3;  // file copies at h1, h2, h3
  std::filesystem::path p12, p13, p23, p33;
  State at3;

  Staged() {
    c1 = fx.tmp / "c1";
    c2 = fx.tmp / "c2";
    c3 = fx.tmp / "c3";
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "one");
    // This cell is in c1 and c2 but deleted in the third stage, so applying a part has to remove
    // something the target already holds.
    fx.put(Addr{kRealm, 1, 3, Lane::NR}, "gone later");
    h1 = fx.s->journal_head();
    EXPECT_TRUE(fx.s->copy_db_files(c1));
    // The second write to the same cell makes a part carry a changed text, not just added ones.
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "one, again");
    fx.put(Addr{kRealm, 2, 4, Lane::NL}, "two");
    h2 = fx.s->journal_head();
    EXPECT_TRUE(fx.s->copy_db_files(c2));
    p12 = fx.tmp / "p12";
    // Written before the third stage, so this part ends at h2. Moved further down it would end at
    // h3 and the table would lose its part that ends early.
    EXPECT_TRUE(fx.s->write_part(p12, h1));
    // A new realm, a cell put and then deleted, a cell deleted for good.
    auto made = fx.s->create_realm_owned(0, "Second", "", "ann", std::nullopt);
    EXPECT_TRUE(made) << made.error();
    second = made->first;
    fx.put(Addr{second, 1, 5, Lane::NL}, "in the new realm");
    // Put and deleted within one stage: the journal names the cell twice, yet it has no text at
    // h3.
    fx.put(Addr{kRealm, 2, 6, Lane::NR}, "short-lived");
    fx.put(Addr{kRealm, 2, 6, Lane::NR}, std::nullopt);
    fx.put(Addr{kRealm, 1, 3, Lane::NR}, std::nullopt);
    EXPECT_TRUE(fx.s->add_user("bea", model::Role::user, model::AccountKind::human, "$hash$"));
    h3 = fx.s->journal_head();
    EXPECT_TRUE(fx.s->copy_db_files(c3));
    p13 = fx.tmp / "p13";
    p23 = fx.tmp / "p23";
    p33 = fx.tmp / "p33";
    // All three parts end at h3 and differ only in where they start. The last starts at h3 as well
    // and therefore holds no journal rows.
    EXPECT_TRUE(fx.s->write_part(p13, h1));
    EXPECT_TRUE(fx.s->write_part(p23, h2));
    EXPECT_TRUE(fx.s->write_part(p33, h3));
    at3 = state_of(*fx.s);
    // Comparing against an empty picture would let a part that brings nothing pass, so the fixture
    // checks that there are cells to compare.
    EXPECT_FALSE(at3.items[kRealm].empty()) << "the picture holds the cells";
  }
  uint64_t second = 0;
};

TEST(ApplyPart, Table) {
  Staged st;
  // Distinct cells named by the rows after h2: (second,1,5), (7,2,6), (7,1,3)
  // and the new realm's head cells.
  auto rows_after = [&st](uint64_t after) {
    // A set, because a cell counts once however often it was written: (7,2,6) has a put and a
    // delete after h2 but adds one.
    std::set<std::tuple<uint64_t, uint64_t, uint64_t, uint8_t>> cells;
    const std::vector<model::JournalEntry> entries = st.fx.s->journal_since(after, 1000).value();
    for (const auto& e : entries) {
      if (e.op == model::Op::put || e.op == model::Op::delete_) {
        cells.emplace(e.addr.realm, e.addr.u, e.addr.v, e.addr.lane.number());
      }
    }
    return cells.size();
  };
  // The wanted PartInfo gives the range really applied. Part p13 spans h1 to h3, but on a copy
  // already at h2 the result starts at h2 and counts only the cells named after it. For a refusal,
  // order holds the target's head and the part's end: c1 with p23 gives h1 and h3.
  struct Case {
    std::string name;
    std::filesystem::path copy;
    std::vector<std::filesystem::path> parts;  // applied in order; the last is checked
    std::optional<sicherung::PartInfo> want;   // none: refused with backup_part_order
    std::pair<uint64_t, uint64_t> order{};
  } cases[] = {
      {"follows on", st.c1, {st.p13}, sicherung::PartInfo{{}, st.h1, st.h3, rows_after(st.h1)}},
      {"two parts in order", st.c1, {st.p12, st.p23}, sicherung::PartInfo{{}, st.h2, st.h3, rows_after(st.h2)}},
      {"starts before the head", st.c2, {st.p13}, sicherung::PartInfo{{}, st.h2, st.h3, rows_after(st.h2)}},
      {"ends at the head", st.c3, {st.p33}, sicherung::PartInfo{{}, st.h3, st.h3, 0}},
      {"the same part twice", st.c1, {st.p13, st.p13}, sicherung::PartInfo{{}, st.h3, st.h3, 0}},
      {"a gap", st.c1, {st.p23}, std::nullopt, {st.h1, st.h3}},
      {"ends before the head", st.c3, {st.p12}, std::nullopt, {st.h3, st.h2}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::filesystem::path target = st.fx.tmp / ("t" + std::to_string(++n));
    std::filesystem::copy(c.copy, target);
    // Held in an optional so that the store can be closed and destroyed before its folder is
    // opened again below.
    std::optional<Store> t;
    t.emplace(Store::open(target).value());
    const State before = state_of(*t);
    // The starting value is only a placeholder, overwritten by the first part. An earlier part
    // that fails is not lost: if p12 were refused, p23 would no longer follow on and the last
    // result would be an error.
    Result<sicherung::PartInfo> got = sicherung::PartInfo{};
    for (const auto& p : c.parts) got = t->apply_part(p);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.name;
      // Whatever the starting copy and the parts, a successful apply must end in the same state as
      // the source at h3.
      expect_same(state_of(*t), st.at3, c.name);
      // Applying may put a working file, named after the process id, into the part's folder. None
      // may remain there afterwards.
      EXPECT_FALSE(std::filesystem::exists(c.parts.back() / ("anwenden-" + std::to_string(::getpid()) + ".orvx")))
          << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(key_of(got.error()), "INVALID.backup_part_order") << c.name;
      EXPECT_EQ(params_of(got.error()),
                (error::Params{{"from", std::to_string(c.order.first)}, {"to", std::to_string(c.order.second)}}))
          << c.name;
      expect_same(state_of(*t), before, c.name + ", unchanged");
    }
    // What was applied is what a reopen finds.
    const State now = state_of(*t);
    ASSERT_TRUE(std::move(*t).close());
    t.reset();
    auto again = Store::open(target);
    ASSERT_TRUE(again) << c.name;
    expect_same(state_of(*again), now, c.name + ", reopened");
  }
}

TEST(ApplyPart, DamagedJournalHeadChangesNothing) {
  Staged st;
  const char* damaged[] = {"", "twelve", "-3"};
  int n = 0;
  for (const char* text : damaged) {
    const std::filesystem::path part = st.fx.tmp / ("bad" + std::to_string(++n));
    // Each case damages its own copy, since the fixture's p13 must stay readable for the next one.
    std::filesystem::copy(st.p13, part);
    {
      // Opened through the engine and not as a Store, so that the head row can be given text which
      // a store would not write itself. The block closes the database before apply_part has to
      // open it.
      auto raw = orvdb::db::Db::open_with(Store::db_path(part).string(), orvdb::db::OpenOptions{});
      ASSERT_TRUE(raw);
      std::vector<Val> values{Val("journal_head"), Val(text)};
      orvdb::db::dense::DenseRows rows;
      orvdb::db::dense::DenseRows::Rows r;
      r.rows.push_back(values);
      rows.form = std::move(r);
      ASSERT_TRUE((*raw)->put_dense_batch(Nat(kMetaRealm), Nat(meta::kJournalHead), rows, 3, {}, 0, false));
      ASSERT_TRUE((*raw)->close(true));
    }
    const std::filesystem::path target = st.fx.tmp / ("tb" + std::to_string(n));
    std::filesystem::copy(st.c1, target);
    auto t = Store::open(target);
    ASSERT_TRUE(t);
    // The target is a copy at h1, which p13 would follow on from, so the damaged head is the only
    // reason to refuse.
    const State before = state_of(*t);
    auto got = t->apply_part(part);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(key_of(got.error()), "INVALID.backup_part") << text;
    expect_same(state_of(*t), before, text);
  }
  // No part database at all: the engine's open error.
  auto t = Store::open(st.c1);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->apply_part(st.fx.tmp / "nowhere"));
}

TEST(ApplyPart, RefusedOnArchivesAndMirrors) {
  Staged st;
  // The copy at h1 and the part from h1 fit together, so this refusal comes from the archive role
  // and not from the order.
  auto archive = Store::open_archive(st.c1);
  ASSERT_TRUE(archive);
  auto a = archive->apply_part(st.p13);
  ASSERT_FALSE(a);
  EXPECT_EQ(key_of(a.error()), "READ_ONLY.archive");

  orvtest::TempDir tmp;
  auto mirror = Store::create(tmp / "m", StoreRole::mirror);
  ASSERT_TRUE(mirror);
  // A mirror is refused under its own key, which lets a caller tell the two roles apart.
  auto m = mirror->apply_part(st.p13);
  ASSERT_FALSE(m);
  EXPECT_EQ(key_of(m.error()), "READ_ONLY.mirror");
}

TEST(ApplyPart, KeepsTheTargetsOwnSearchState) {
  Staged st;
  std::filesystem::copy(st.c1, st.fx.tmp / "t");
  auto t = Store::open(st.fx.tmp / "t");
  ASSERT_TRUE(t);
  // A search state the target has and the part does not.
  ASSERT_TRUE(t->db().create_realm(Nat(kSearchRealm), "orvalin-suche", "", std::nullopt, Nat(0)));
  // The commit also covers the realm created just above, so the target has a stored search state
  // before the part arrives.
  ASSERT_TRUE(t->commit_or_rollback(t->put_meta(meta::kSearch, "search", "2:41")));
  ASSERT_TRUE(t->apply_part(st.p13));
  // The part must not replace or drop this meta row. The journal head checked next does move to
  // h3, which shows that the part was really applied.
  EXPECT_EQ(t->get_meta(meta::kSearch).value(), std::optional<std::string>("2:41"));
  EXPECT_EQ(t->journal_head(), st.h3);
}

// ---- prepare_archive ----

TEST(PrepareArchive, BuildsTheSearchIndexOnlyWhenMissing) {
  // Installs the search upkeep for this test only. The destructor removes it even when an ASSERT
  // returns early, so later tests do not inherit it. As it is declared before the fixture, it
  // outlives the store.
  struct Installed {
    Installed() { install_search_upkeep(std::make_shared<search::Upkeep>()); }
    ~Installed() { install_search_upkeep(nullptr); }
  } installed;
  Fx fx;
  ASSERT_TRUE(fx.s->anchor_create(kRealm, 1, "a findable text", "ann"));
  // The text was added with search off, so the index has to be built from content that already
  // exists.
  ASSERT_FALSE(fx.s->search_state().on);
  ASSERT_TRUE(fx.s->prepare_archive());
  EXPECT_TRUE(fx.s->search_state().on);
  EXPECT_TRUE(fx.s->realm_defined(kSearchRealm));
  const auto state = fx.s->get_meta(meta::kSearch).value();
  // Present and current: nothing to do.
  ASSERT_TRUE(fx.s->prepare_archive());
  // The stored state also carries document numbering, so an unchanged text shows that the second
  // call did not rebuild.
  EXPECT_EQ(fx.s->get_meta(meta::kSearch).value(), state);
  fx.reopen();
  EXPECT_TRUE(fx.s->search_state().on) << "the rebuild is committed";
}

TEST(ApplyPart, KeepsTheSearchDocumentsOfTheTargetCurrent) {
  struct Installed {
    Installed() { install_search_upkeep(std::make_shared<search::Upkeep>()); }
    ~Installed() { install_search_upkeep(nullptr); }
  } installed;
  Fx fx;
  ASSERT_TRUE(fx.s->anchor_create(kRealm, 1, "first text", "ann"));
  const std::filesystem::path target = fx.tmp / "t";
  ASSERT_TRUE(fx.s->copy_db_files(target));
  // Read with no write since the copy, so this is also the copy's head and the part written from
  // it will follow on.
  const uint64_t from = fx.s->journal_head();
  // The source has no search index; the target builds its own.
  auto t = Store::open(target);
  ASSERT_TRUE(t);
  // Building the index must not move the target's journal head past the part's start, or the part
  // below would no longer fit.
  ASSERT_TRUE(t->prepare_archive());
  ASSERT_TRUE(t->search_state().on);
  auto v = fx.s->anchor_create(kRealm, 1, "second text", "ann");
  ASSERT_TRUE(v);
  ASSERT_TRUE(fx.s->write_part(fx.tmp / "p", from));

  ASSERT_TRUE(t->apply_part(fx.tmp / "p"));
  const Addr added{kRealm, 1, *v, Lane::NL};
  // The result holds an optional: success without a value means that the address has no document,
  // hence the two separate checks.
  auto doc = search::doc_of(*t, added);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->has_value()) << "the applied text has its document";
  const SearchState st = search::parse_state(t->get_meta(meta::kSearch).value().value_or(""));
  EXPECT_TRUE(st.on);
  // If the counter did not move past the new document, the next text indexed would be given a
  // number already taken.
  EXPECT_GT(st.next_doc, **doc) << "the next document number lies above every one in use";
  // The state kept in memory must agree with the stored one, otherwise the numbering would change
  // at the next open.
  EXPECT_EQ(st.next_doc, t->search_state().next_doc);
}

// ---- Generation keys ----

TEST(GenerationKeys, ReadWriteAndRefusals) {
  Fx fx;
  fx.put(Addr{kRealm, 1, 1, Lane::NL}, "x");
  const uint64_t head = fx.s->journal_head();
  // A key that was never set reads as empty text and not as an error.
  EXPECT_EQ(fx.s->generation().value(), "");
  EXPECT_EQ(fx.s->origin_generation().value(), "");
  ASSERT_TRUE(fx.s->set_origin_generation("00aa11bb22cc33dd"));
  ASSERT_TRUE(fx.s->set_backup_used("/backups/one"));
  EXPECT_EQ(fx.s->origin_generation().value(), "00aa11bb22cc33dd");
  EXPECT_EQ(fx.s->get_meta(meta::kBackupUsed).value(), std::optional<std::string>("/backups/one"));
  EXPECT_EQ(fx.s->journal_head(), head) << "the keys are not journalled";
  // The generation is written straight to the meta row here, inside a commit, to test the reader
  // without a replacement.
  ASSERT_TRUE(fx.s->commit_or_rollback(fx.s->put_meta(meta::kGeneration, "generation", "0123456789abcdef")));
  EXPECT_EQ(fx.s->generation().value(), "0123456789abcdef");
  fx.reopen();
  EXPECT_EQ(fx.s->journal_head(), head);
  EXPECT_EQ(fx.s->origin_generation().value(), "00aa11bb22cc33dd") << "committed";

  orvtest::TempDir tmp;
  auto mirror = Store::create(tmp / "m", StoreRole::mirror);
  ASSERT_TRUE(mirror);
  // A mirror may record the generation of its origin, but the folder of the last backup is refused
  // below under a different key.
  ASSERT_TRUE(mirror->set_origin_generation("ffff000011112222"));
  EXPECT_EQ(mirror->origin_generation().value(), "ffff000011112222");
  auto used = mirror->set_backup_used("/b");
  ASSERT_FALSE(used);
  EXPECT_EQ(key_of(used.error()), "READ_ONLY.users");

  auto archive = Store::open_archive(fx.dir);
  ASSERT_TRUE(archive);
  // Both setters are refused on an archive, so the loop holds them to the same key.
  for (auto r : {archive->set_origin_generation("x"), archive->set_backup_used("x")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(key_of(r.error()), "READ_ONLY.archive");
  }
}

// ---- replace_with ----

// A store and a database assembled from its backup, which moved on since.
struct Replacing {
  Fx fx;
  std::filesystem::path assembled;
  State old_state, new_state;
  std::string sha;

  Replacing() {
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "as restored");
    assembled = fx.tmp / "assembled";
    EXPECT_TRUE(fx.s->copy_db_files(assembled));
    {
      // The temporary stream closes at the end of the statement, so the bytes are on disk before
      // the import reads them.
      std::ofstream(fx.tmp / "blob") << "attached bytes";
      attach::Blobs blobs(assembled / attach::kBlobFolder);
      auto imported = blobs.import_file(fx.tmp / "blob");
      EXPECT_TRUE(imported);
      sha = imported->first;
    }
    {
      auto a = Store::open(assembled);
      EXPECT_TRUE(a);
      new_state = state_of(*a);
      // The blob list is set by hand to the one file imported above, which the replaced store is
      // then expected to hold.
      new_state.blobs = {sha};
    }
    fx.put(Addr{kRealm, 1, 1, Lane::NL}, "written after the backup");
    fx.put(Addr{kRealm, 1, 2, Lane::NL}, "also after");
    old_state = state_of(*fx.s);
  }
};

TEST(ReplaceWith, MovesTheOldFilesAsideAndTakesTheNewGeneration) {
  Replacing r;
  // The assembled database is a copy of this store, so the id must be the same after the
  // replacement.
  const std::string id = r.fx.s->store_id();
  size_t old_files = 0;
  // db_files names the files a database can consist of, and not all of them need exist. Only those
  // present can be moved aside, so only they are counted.
  for (const auto& f : sicherung::db_files(Store::db_path(r.fx.dir))) old_files += std::filesystem::exists(f);
  auto moved = r.fx.s->replace_with(r.assembled, "20260101-120000");
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_EQ(moved->size(), old_files);
  ASSERT_FALSE(moved->empty());
  EXPECT_EQ((*moved)[0], r.fx.dir / "orvalin.orvdb.vor_wiederherstellung_20260101-120000");
  // The moved-aside set is the whole old store.
  const auto old_dir = r.fx.tmp / "old";
  std::filesystem::create_directories(old_dir);
  for (const auto& p : *moved) {
    std::string name = p.filename().string();
    // Cutting at the marker restores the original name, "orvalin.orvdb" for the first file, so the
    // moved set can be opened as a store.
    std::filesystem::copy_file(p, old_dir / name.substr(0, name.find(".vor_wiederherstellung_")));
  }
  {
    auto old_store = Store::open(old_dir);
    ASSERT_TRUE(old_store) << old_store.error();
    State old_now = state_of(*old_store);
    // Only database files were copied into this folder, so the blobs are taken from the expected
    // state and left out of the comparison.
    old_now.blobs = r.old_state.blobs;
    expect_same(old_now, r.old_state, "moved aside");
  }
  ASSERT_TRUE(r.fx.s->is_open());
  EXPECT_EQ(r.fx.s->store_id(), id);
  EXPECT_EQ(r.fx.s->role(), StoreRole::local);
  const std::string gen = r.fx.s->generation().value();
  // A generation is 16 lowercase hex digits, newly made by the replacement.
  EXPECT_EQ(gen.size(), 16u);
  EXPECT_EQ(gen.find_first_not_of("0123456789abcdef"), std::string::npos) << gen;
  State now = state_of(*r.fx.s);
  // Meta rows are left out because the new generation is written to them and the assembled
  // database does not have it.
  expect_same(now, r.new_state, "the assembled content", /*with_meta=*/false);

  // Another replacement makes another generation; the first set stays aside.
  const std::filesystem::path again = r.fx.tmp / "again";
  ASSERT_TRUE(r.fx.s->copy_db_files(again));
  // A different stamp gives different names, so this set cannot collide with the first one.
  auto second = r.fx.s->replace_with(again, "second");
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(r.fx.s->generation().value(), gen);
  for (const auto& p : *moved) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  // Reopened, the store is the new one with its generation.
  const std::string gen2 = r.fx.s->generation().value();
  r.fx.reopen();
  EXPECT_EQ(r.fx.s->generation().value(), gen2);
}

TEST(ReplaceWith, RefusalsLeaveTheStoreOpenAndUnchanged) {
  Replacing r;
  orvtest::TempDir other;
  {
    auto o = Store::create(other / "o", StoreRole::local);
    ASSERT_TRUE(o);
  }
  struct Case {
    std::string name;
    std::filesystem::path source;
    std::string stamp;
    std::string key;  // empty: any error
  } cases[] = {
      {"another store's backup", other / "o", "s", "INVALID.restore_other_db"},
      {"no database", other / "none", "s", "INVALID.not_orvalin_db"},
      {"a stamp that leads elsewhere", r.assembled, "../x", "INVALID.file_name"},
  };
  // The cases share one live store, so each refusal must leave it open and whole for the next.
  for (const Case& c : cases) {
    auto got = r.fx.s->replace_with(c.source, c.stamp);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(key_of(got.error()), c.key) << c.name;
    ASSERT_TRUE(r.fx.s->is_open()) << c.name;
    expect_same(state_of(*r.fx.s), r.old_state, c.name);
    EXPECT_EQ(r.fx.s->generation().value(), "") << c.name;
  }
  // No file may have been renamed by a refused call, not even one that was noticed late.
  for (const auto& e : std::filesystem::directory_iterator(r.fx.dir)) {
    EXPECT_EQ(e.path().filename().string().find(".vor_wiederherstellung_"), std::string::npos) << e.path();
  }
}

TEST(ReplaceWith, RefusedOnArchivesAndMirrors) {
  Replacing r;
  // Opened on the folder of the live store, with a source that would otherwise be acceptable, so
  // the role decides.
  auto archive = Store::open_archive(r.fx.dir);
  ASSERT_TRUE(archive);
  auto a = archive->replace_with(r.assembled, "s");
  ASSERT_FALSE(a);
  EXPECT_EQ(key_of(a.error()), "READ_ONLY.archive");
  orvtest::TempDir tmp;
  auto mirror = Store::create(tmp / "m", StoreRole::mirror);
  ASSERT_TRUE(mirror);
  auto m = mirror->replace_with(r.assembled, "s");
  ASSERT_FALSE(m);
  EXPECT_EQ(key_of(m.error()), "READ_ONLY.mirror");
}

TEST(ReplaceWith, AnEarlierSetUnderTheSameStampIsNeverOverwritten) {
  Replacing r;
  // A file of an earlier replacement under the name this one would take.
  const auto aside = sicherung::moved_aside(Store::db_path(r.fx.dir), "same");
  std::ofstream(aside) << "earlier";
  auto got = r.fx.s->replace_with(r.assembled, "same");
  ASSERT_FALSE(got);
  // The call fails rather than replace the earlier file, whose content may be the only copy of an
  // older store.
  EXPECT_EQ(file_bytes(aside), "earlier");
  ASSERT_TRUE(r.fx.s->is_open());
  expect_same(state_of(*r.fx.s), r.old_state, "the old store back");
  EXPECT_TRUE(std::filesystem::exists(Store::db_path(r.assembled))) << "the source keeps its files";
}

// ---- reset_mirror ----

TEST(ResetMirror, StartsAnEmptyMirrorAndKeepsTheBlobs) {
  orvtest::TempDir tmp;
  const auto dir = tmp / "m";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
  auto m = Store::create(dir, StoreRole::mirror);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->apply_remote({}));
  ASSERT_TRUE(m->set_origin_generation("aaaaaaaaaaaaaaaa"));
  // Gives the mirror content of its own, committed so that the reset has something on disk to
  // remove.
  ASSERT_TRUE(m->db().create_realm(Nat(kRealm), "notes", "", std::nullopt, Nat(0)));
  ASSERT_TRUE(m->db().commit());
  std::ofstream(tmp / "blob") << "kept";
  attach::Blobs blobs(dir / attach::kBlobFolder);
  auto sha = blobs.import_file(tmp / "blob");
  ASSERT_TRUE(sha);
  const std::string old_id = m->store_id();

  ASSERT_TRUE(m->reset_mirror());
  ASSERT_TRUE(m->is_open());
  // A new id shows that the database was created afresh and not merely emptied.
  EXPECT_NE(m->store_id(), old_id);
  EXPECT_EQ(m->role(), StoreRole::mirror);
  EXPECT_EQ(m->journal_head(), 0u);
  EXPECT_EQ(m->origin_generation().value(), "");
  EXPECT_FALSE(m->realm_defined(kRealm));
  // Blobs lie in their own folder beside the database and survive, so attachments need not be
  // fetched again.
  EXPECT_TRUE(blobs.has(sha->first));
  const std::string new_id = m->store_id();
  ASSERT_TRUE(std::move(*m).close());
  auto again = Store::open(dir);
  ASSERT_TRUE(again);
  // The id found on reopening is the one made by the reset, so the new database is what lies on
  // disk.
  EXPECT_EQ(again->store_id(), new_id);

  Fx fx;
  // A local store is refused, as its content would be lost. The archive below gets the same key
  // although its folder holds a mirror.
  auto local = fx.s->reset_mirror();
  ASSERT_FALSE(local);
  EXPECT_EQ(key_of(local.error()), "INVALID.mirror_only_apply");
  auto archive = Store::open_archive(dir);
  ASSERT_TRUE(archive);
  auto ar = archive->reset_mirror();
  ASSERT_FALSE(ar);
  EXPECT_EQ(key_of(ar.error()), "INVALID.mirror_only_apply");
}

// ---- compact ----

TEST(Compact, ReportsBothSizesAndStaysUsableAfterAFailure) {
  Fx fx;
  // Thirty texts of 2000 bytes, about 60 kB in all, are written and then deleted so that
  // compacting has space to give back.
  for (uint64_t i = 1; i <= 30; ++i) fx.put(Addr{kRealm, 1, i, Lane::NL}, std::string(2000, 'a' + i % 26));
  for (uint64_t i = 1; i <= 30; ++i) fx.put(Addr{kRealm, 1, i, Lane::NL}, std::nullopt);
  // Taken after the deletions, since compacting must change the size but not the visible content.
  const State before = state_of(*fx.s);
  auto sizes = fx.s->compact();
  ASSERT_TRUE(sizes) << sizes.error();
  EXPECT_GT(sizes->first, 0u);
  EXPECT_GT(sizes->second, 0u);
  EXPECT_LT(sizes->second, sizes->first) << "the deleted texts are gone";
  // The second size is that of the main database file alone, as it lies on disk after the call.
  EXPECT_EQ(sizes->second, std::filesystem::file_size(Store::db_path(fx.dir)));
  expect_same(state_of(*fx.s), before, "compacted");
  fx.put(Addr{kRealm, 2, 1, Lane::NL}, "after the compaction");

  // A compaction that fails at its first rename still leaves a usable store.
  const State mid = state_of(*fx.s);
  {
    // Makes the first rename fail. The block ends before the store is checked, so the guard is
    // gone and the later writes and the reopen use the normal file system.
    FaultFs faults;
    faults.fail_nth(FaultFs::Op::Rename, 1);
    orvdb::platform::ScopedFs guard(faults);
    auto failed = fx.s->compact();
    EXPECT_FALSE(failed);
  }
  ASSERT_TRUE(fx.s->is_open());
  expect_same(state_of(*fx.s), mid, "after the failed compaction");
  // Writing and then reopening shows more than is_open does: the store must still commit to the
  // file it will find next time.
  fx.put(Addr{kRealm, 2, 2, Lane::NL}, "still writable");
  fx.reopen();
  EXPECT_EQ(fx.s->get_text(Addr{kRealm, 2, 2, Lane::NL}).value(), std::optional<std::string>("still writable"));

  auto archive = Store::open_archive(fx.dir);
  ASSERT_TRUE(archive);
  auto a = archive->compact();
  ASSERT_FALSE(a);
  EXPECT_EQ(key_of(a.error()), "READ_ONLY.archive");
}

}  // namespace
}  // namespace orvalin::store
