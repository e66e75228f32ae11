/*
 * Checks the pieces a backup is made of: the contents of a part, the layout of a journal row, the
 * listing and copying of blobs, and the copy of the database files. Most tests write through Fx,
 * then open the output as a store of its own and compare it with the source. The crash and fault
 * tests close the store with prepare_source, take a baseline with source_of, and repeat one
 * operation with a power cut or a failing file call at successive positions. Each round calls
 * check_source on the source and clears its output before the next.
 */
#include "core/backup/sicherung.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "core/store/system_schema.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using model::Addr;
using model::Lane;
using orvdb::nat::Nat;
using orvdb::platform::FaultFs;
using orvdb::platform::kUndoEntries;
using orvdb::platform::with_power_cut;

constexpr uint64_t kRealm = 7;

// A file that can't be opened gives an empty string and no failure, so callers check for existence
// first where a missing file matters.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself, not at the target of a link. The mask drops the file type,
// leaving values such as 0700. On failure the zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A store with content realm 7 and no limiter log (its writer thread would
// add file calls of its own to the crash counts).
struct Fx {
  // The order of the members matters: dir is built from tmp, and s is destroyed before the folder
  // it lives in.
  orvtest::TempDir tmp;
  std::filesystem::path dir = tmp / "s";
  std::optional<Store> s;

  Fx() {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "orvdb_config.toml") << "[limiter_log]\nenabled = false\n";
    auto r = Store::create(dir, StoreRole::local);
    EXPECT_TRUE(r) << r.error();
    s.emplace(std::move(*r));
    // Made through the engine and not the store, so no journal row is added. The head is still 0
    // here and 1 after the first put, which the tests with fixed positions rely on.
    EXPECT_TRUE(s->db().create_realm(Nat(kRealm), "notes", "", std::nullopt, Nat(0)));
    EXPECT_TRUE(s->db().commit());
  }
  // One journalled write (none: a deletion) in its own commit.
  void put(const Addr& a, std::optional<std::string> text) {
    uint64_t counter = s->journal_head();
    auto outcome = s->put_j(counter, a, text, "ann");
    auto head = s->finish(counter, std::move(outcome));
    ASSERT_TRUE(head) << head.error();
  }
  // A journal row for a realm the engine does not define.
  void journal_only(const Addr& a) {
    uint64_t counter = s->journal_head();
    model::JournalEntry e = s->entry(model::Op::put, a, "ann", "");
    // The row must carry the number after the head, and finish gets the same value: with the head
    // at 5, both are 6. No put_j is involved, so the journal names a cell that was never written.
    e.seq = ++counter;
    auto head = s->finish(counter, s->journal(e));
    ASSERT_TRUE(head) << head.error();
  }
  // The old store is closed and destroyed before the folder is opened again. If opening fails, s
  // stays empty, and the ASSERT ends only this method.
  void reopen() {
    ASSERT_TRUE(std::move(*s).close());
    s.reset();
    auto r = Store::open(dir);
    ASSERT_TRUE(r) << r.error();
    s.emplace(std::move(*r));
  }
};

// The text of an attachment's cell. No blob is stored for it in these tests, so a hash that
// write_part reports can only come from the record.
std::string record(uint64_t id, const std::string& sha) {
  attach::Attachment a;
  a.id = id;
  a.name = "f" + std::to_string(id) + ".txt";
  a.size = 3;
  a.sha256 = sha;
  a.user = "ann";
  a.ts_ms = 1;
  return a.to_cell();
}

const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

TEST(WritePart, AtTheHeadHoldsTheSystemRealmsAndAnEmptyJournal) {
  Fx fx;
  fx.put(Addr{kRealm, 1, 5, Lane::NL}, "before");
  const uint64_t head = fx.s->journal_head();
  // Neither p nor p/1 exists yet, so the mode checks below cover the created parent folder as
  // well.
  auto info = fx.s->write_part(fx.tmp / "p" / "1", head);
  ASSERT_TRUE(info) << info.error();
  // One put leaves the head at 1, so from and to are both 1 and there is no row between them: no
  // cells and no blobs.
  EXPECT_EQ(*info, (sicherung::PartInfo{{}, head, head, 0}));
  EXPECT_FALSE(std::filesystem::exists(fx.tmp / "p" / "1" / "system.orvx"));
  EXPECT_EQ(mode_of(fx.tmp / "p" / "1"), 0700u);
  EXPECT_EQ(mode_of(fx.tmp / "p"), 0700u);

  auto part = Store::open(fx.tmp / "p" / "1");
  ASSERT_TRUE(part) << part.error();
  EXPECT_EQ(part->journal_head(), head) << "the part's end is the copied journal head";
  EXPECT_EQ(part->store_id(), fx.s->store_id());
  for (uint64_t realm : {44444, 44445, 44446, 44447, 44448}) EXPECT_TRUE(part->db().has_realm(Nat(realm))) << realm;
  EXPECT_FALSE(part->db().has_realm(Nat(kRealm)));
  EXPECT_TRUE(part->journal_since(0, 100).value().empty());
}

TEST(WritePart, AheadOfTheJournalCreatesNothing) {
  Fx fx;
  fx.put(Addr{kRealm, 1, 5, Lane::NL}, "x");
  // The journal ends at 1, so a part from 2 would start after a row that does not exist. The
  // refusal must name both numbers and leave no folder behind.
  auto info = fx.s->write_part(fx.tmp / "p", 2);
  ASSERT_FALSE(info);
  const auto got = error::ErrorInfo::from(info.error());
  EXPECT_EQ(got.key, "INVALID.backup_journal_ahead");
  EXPECT_EQ(got.params, (error::Params{{"from", "2"}, {"to", "1"}}));
  EXPECT_FALSE(std::filesystem::exists(fx.tmp / "p"));
}

TEST(WritePart, CarriesTheRowsAndTheCurrentStateOfTheirCells) {
  Fx fx;
  const Addr early{kRealm, 1, 4, Lane::NL};
  fx.put(early, "before the part");
  const uint64_t from = fx.s->journal_head();
  const Addr churn{kRealm, 2, 9, Lane::NR};
  for (const char* t : {"one", "two", "three"}) fx.put(churn, std::string(t));
  fx.put(churn, std::nullopt);
  const Addr kept{kRealm, 1, 5, Lane::NL};
  fx.put(kept, "first");
  fx.put(kept, "kept");
  fx.journal_only(Addr{99, 1, 1, Lane::NL});  // realm 99 is not defined
  // Two records of one content, one of another, one that is no record.
  fx.put(Addr{kRealm, 3, attach::kRecordBase + 1, Lane::NL}, record(1, kShaB));
  fx.put(Addr{kRealm, 3, attach::kRecordBase + 2, Lane::NL}, record(2, kShaA));
  fx.put(Addr{kRealm, 4, attach::kRecordBase + 1, Lane::NL}, record(1, kShaB));
  fx.put(Addr{kRealm, 4, attach::kRecordBase + 2, Lane::NL}, std::string("not a record"));
  fx.put(Addr{kRealm, 4, 50, Lane::NR}, record(50, std::string(64, 'c')));  // outside the record range
  const uint64_t to = fx.s->journal_head();

  auto info = fx.s->write_part(fx.tmp / "p", from);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->from, from);
  EXPECT_EQ(info->to, to);
  // The head moves from 1 to 13: four rows for churn, two for kept, one for realm 99 and five for
  // the record cells make 12. They name eight addresses, and without realm 99 seven remain.
  EXPECT_EQ(info->cells, 7u) << "each cell once; the undefined realm's cell left out";
  // kShaB appears in two records but is listed once. It comes before kShaA because it is met
  // first; the list is not sorted by hash.
  EXPECT_EQ(info->blobs, (std::vector<std::string>{kShaB, kShaA}));

  auto part = Store::open(fx.tmp / "p");
  ASSERT_TRUE(part) << part.error();
  auto rows = part->journal_since(0, 1000);
  ASSERT_TRUE(rows);
  auto source = fx.s->journal_since(from, 1000);
  ASSERT_TRUE(source);
  EXPECT_EQ(*rows, *source) << "exactly the rows from + 1 .. to";
  ASSERT_EQ(rows->size(), to - from);
  EXPECT_EQ(rows->front().seq, from + 1);

  auto cell = [&part](const Addr& a) { return part->db().get_cell_value(Nat(a.realm), Nat(a.u), Nat(a.v), a.lane.number()).value(); };
  EXPECT_EQ(cell(churn), std::nullopt) << "put three times, then deleted";
  // get_cell_value gives nothing both for a deleted cell and for one never written, so the raw
  // entry is read here. Without it, applying the part could not remove an older text from the
  // target. The last argument is the lane, 1 for NR.
  EXPECT_TRUE(part->db().sparse_point(Nat(kRealm), Nat(2), Nat(9), 1).value().has_value())
      << "the deletion itself travels";
  EXPECT_EQ(cell(kept), std::optional<orvdb::val::Val>(orvdb::val::Val("kept")));
  EXPECT_EQ(cell(early), std::nullopt) << "a cell no copied row names stays out";
  EXPECT_FALSE(part->db().has_realm(Nat(99)));
  EXPECT_EQ(fx.s->journal_head(), to);
}

TEST(JournalRow, IsTheEightFieldsInOrder) {
  model::JournalEntry e;
  // The expected row has no 9 in it: the sequence number is not among the eight fields.
  e.seq = 9;
  e.op = model::Op::delete_;
  e.addr = Addr{7, 2, 3, Lane::NR};
  e.user = "ann";
  e.ts_ms = 1234;
  e.name = "n";
  using orvdb::val::Val;
  EXPECT_EQ(sicherung::journal_row(e), (std::vector<Val>{Val("delete"), Val(uint64_t{7}), Val(uint64_t{2}),
                                                          Val(uint64_t{3}), Val(1u), Val("ann"), Val(uint64_t{1234}),
                                                          Val("n")}));
}

TEST(Blobs, ListAndCopy) {
  orvtest::TempDir tmp;
  attach::Blobs src(tmp / "a"), dst(tmp / "b");
  std::vector<std::string> shas;
  for (const char* body : {"alpha", "beta", "gamma"}) {
    std::ofstream(tmp / "in") << body;
    auto r = src.import_file(tmp / "in");
    ASSERT_TRUE(r) << r.error();
    shas.push_back(r->first);
  }
  // list_blobs returns its hashes in ascending order, while the imports above follow the order of
  // the bodies.
  std::sort(shas.begin(), shas.end());
  // Entries that are not blob folders.
  std::filesystem::create_directories(tmp / "a" / "abc");
  // A valid hash under a folder that does not fit it. If the parent's name were ignored, shas[0]
  // would be listed twice.
  std::filesystem::create_directories(tmp / "a" / "_t" / shas[0]);
  std::ofstream(tmp / "a" / "zz") << "file";
  std::filesystem::create_directories(tmp / "a" / "ff" / "notasha");
  EXPECT_EQ(sicherung::list_blobs(src), shas);
  EXPECT_TRUE(sicherung::list_blobs(dst).empty()) << "a missing root lists nothing";

  struct Case {
    std::string sha;
    // False means nothing was copied, and it is no error: the second case finds the blob already
    // in dst, the third names one that src does not hold.
    bool copied;
  } cases[] = {{shas[1], true}, {shas[1], false}, {std::string(64, '0'), false}};
  for (const Case& c : cases) {
    auto r = sicherung::copy_blob(src, dst, c.sha);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.copied) << c.sha;
  }
  EXPECT_EQ(sicherung::list_blobs(dst), (std::vector<std::string>{shas[1]}));
  EXPECT_EQ(file_bytes(*dst.content(shas[1])), file_bytes(*src.content(shas[1])));
}

TEST(CopyDbFiles, CopiesTheFileSetPrivatelyAndSkipsLinks) {
  Fx fx;
  fx.put(Addr{kRealm, 1, 5, Lane::NL}, "copied");
  fx.reopen();
  const auto files = sicherung::db_files(Store::db_path(fx.dir));
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].filename(), "orvalin.orvdb.layout.enc");
  EXPECT_EQ(files[2].filename(), "orvalin.orvdb.layout.key");
  uint64_t expected = 0;
  // A companion may be absent. It then adds 0 to the sum, and the loop below skips it.
  for (const auto& f : files) expected += std::filesystem::exists(f) ? std::filesystem::file_size(f) : 0;

  auto n = fx.s->copy_db_files(fx.tmp / "full" / "x");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, expected);
  EXPECT_EQ(mode_of(fx.tmp / "full" / "x"), 0700u);
  for (const auto& f : files) {
    if (!std::filesystem::exists(f)) continue;
    EXPECT_EQ(file_bytes(fx.tmp / "full" / "x" / f.filename()), file_bytes(f));
    EXPECT_EQ(mode_of(fx.tmp / "full" / "x" / f.filename()), 0600u);
  }
  {
    auto copy = Store::open(fx.tmp / "full" / "x");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(copy->journal_head(), fx.s->journal_head());
  }

  // A link in place of a companion is not followed.
  std::ofstream(fx.tmp / "secret") << "elsewhere";
  std::filesystem::remove(files[2]);
  std::filesystem::create_symlink(fx.tmp / "secret", files[2]);
  // The link is passed over, not refused: the call succeeds and the name is missing from the
  // target.
  auto again = fx.s->copy_db_files(fx.tmp / "full" / "y");
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(std::filesystem::exists(fx.tmp / "full" / "y" / files[2].filename()));
}

// ---- Faults and power cuts ----

// The part's source is a store written before the cut; its state must not
// move, and the copies must never show bytes other than the source's.
struct Source {
  // The main database file alone, without its two companions.
  std::string db_bytes;
  uint64_t head = 0;
};

Source source_of(const std::filesystem::path& dir) {
  Source s;
  s.db_bytes = file_bytes(Store::db_path(dir));
  auto st = Store::open(dir);
  EXPECT_TRUE(st) << st.error();
  if (st) {
    s.head = st->journal_head();
    EXPECT_TRUE(std::move(*st).close());
  }
  // Taken after an open and a close, so that anything these write belongs to the baseline. The
  // rounds open and close the store as well and are compared with it byte for byte.
  s.db_bytes = file_bytes(Store::db_path(dir));
  return s;
}

// Leaves a closed store with six journal rows: four texts, one record and the deletion of v 2. A
// part from 2 therefore covers rows 3 to 6. The text at v 3 is the one check_source looks for.
void prepare_source(Fx& fx) {
  for (uint64_t k = 1; k <= 4; ++k) fx.put(Addr{kRealm, 1, k, Lane::NL}, "text " + std::to_string(k));
  fx.put(Addr{kRealm, 1, attach::kRecordBase + 1, Lane::NL}, record(1, kShaA));
  fx.put(Addr{kRealm, 1, 2, Lane::NL}, std::nullopt);
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
}

// Closes the store again, so the caller can compare the file's bytes afterwards.
void check_source(const std::filesystem::path& dir, const Source& before, const std::string& label) {
  auto st = Store::open(dir);
  ASSERT_TRUE(st) << label << ": " << st.error();
  EXPECT_EQ(st->journal_head(), before.head) << label;
  auto v = st->db().get_cell_value(Nat(kRealm), Nat(1), Nat(3), 0);
  ASSERT_TRUE(v) << label;
  EXPECT_EQ(*v, std::optional<orvdb::val::Val>(orvdb::val::Val("text 3"))) << label;
  EXPECT_TRUE(std::move(*st).close());
}

// A cut part leaves its source as it was, and no part database under its
// name unless it is whole.
TEST(BackupCrash, WritePartNeverTouchesItsSourceNorNamesAPartCutShort) {
  Fx fx;
  prepare_source(fx);
  const Source before = source_of(fx.dir);
  // Opens the source, writes a part and closes, with the power cut before file call number at; 0
  // means no cut. It returns the number of calls and whether the part was finished. An open or
  // close that fails is accepted, since the cut may fall there. The output is checked and removed
  // after the cut has ended.
  auto run = [&](uint64_t at, const std::filesystem::path& out, const std::string& label) {
    bool done = false;
    const uint64_t calls = with_power_cut(at, kUndoEntries, [&] {
      auto st = Store::open(fx.dir);
      if (!st) return;
      auto info = st->write_part(out, 2);
      done = info.has_value();
      (void)std::move(*st).close();
    });
    if (std::filesystem::exists(Store::db_path(out))) {
      auto part = Store::open_readonly(out);
      EXPECT_TRUE(part) << label << ": a part database with its name does not open: " << part.error();
      if (part) {
        EXPECT_EQ(part->journal_head(), before.head) << label;
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    return std::make_pair(calls, done);
  };
  const auto clean = run(0, fx.tmp / "p0", "uncut");
  ASSERT_TRUE(clean.second);
  ASSERT_GT(clean.first, 10u);
  // The uncut run has counted the calls, so the cuts fall before each of them in turn, including
  // those of opening and closing.
  for (uint64_t at = 1; at <= clean.first; ++at) {
    const std::string label = "cut before call " + std::to_string(at) + " of " + std::to_string(clean.first);
    run(at, fx.tmp / "p", label);
    check_source(fx.dir, before, label);
    EXPECT_EQ(file_bytes(Store::db_path(fx.dir)), before.db_bytes) << label;
  }
}

TEST(BackupCrash, CopiedFilesAreWholeOrAbsent) {
  Fx fx;
  prepare_source(fx);
  const Source before = source_of(fx.dir);
  const auto files = sicherung::db_files(Store::db_path(fx.dir));
  uint64_t at = 1;
  // No count is taken beforehand. The cut moves one call further each round until copy_db_files
  // succeeds, which means it came after the last call the copy needs. Up to then a file may be
  // missing from the copy, but one that has its name must be complete.
  for (;; ++at) {
    const std::filesystem::path out = fx.tmp / "full";
    bool done = false;
    with_power_cut(at, kUndoEntries, [&] {
      auto st = Store::open(fx.dir);
      if (!st) return;
      auto n = st->copy_db_files(out);
      done = n.has_value();
      (void)std::move(*st).close();
    });
    const std::string label = "cut before call " + std::to_string(at);
    check_source(fx.dir, before, label);
    for (const auto& f : files) {
      const auto copy = out / f.filename();
      if (!std::filesystem::exists(copy)) continue;
      EXPECT_EQ(file_bytes(copy), file_bytes(f)) << label << ": " << copy;
    }
    if (done) {
      // A finished copy must have the same set of files as the source, so a companion is neither
      // lost nor made up.
      for (const auto& f : files) {
        EXPECT_EQ(std::filesystem::exists(out / f.filename()), std::filesystem::exists(f)) << label;
      }
      break;
    }
    std::error_code ec;
    std::filesystem::remove_all(out, ec);
    ASSERT_LT(at, 10000u);
  }
  EXPECT_GT(at, 10u) << "the cuts reached the copies";
}

TEST(BackupFaults, EveryFailingCallIsReportedAndTheStoreStaysUsable) {
  Fx fx;
  prepare_source(fx);
  const Source before = source_of(fx.dir);
  const FaultFs::Op ops[] = {FaultFs::Op::Open, FaultFs::Op::Write, FaultFs::Op::Sync,
                             FaultFs::Op::Rename, FaultFs::Op::Unlink, FaultFs::Op::Mkdir};
  for (FaultFs::Op op : ops) {
    // The count runs on from write_part into copy_db_files. If the first made three Sync calls and
    // the second two, nth 1 to 3 would hit the part, 4 and 5 the copy, and 6 neither. The round in
    // which both succeed ends the loop for this kind of call.
    for (uint64_t nth = 1;; ++nth) {
      auto st = Store::open(fx.dir);
      ASSERT_TRUE(st) << st.error();
      const std::filesystem::path part = fx.tmp / "p", full = fx.tmp / "full";
      bool part_ok = false, copy_ok = false;
      {
        FaultFs faults;
        faults.fail_nth(op, nth);
        // Faults apply only inside this block: the opening before it and the checks after it run
        // without them. The guard is declared after faults and so is destroyed first.
        orvdb::platform::ScopedFs guard(faults);
        part_ok = st->write_part(part, 1).has_value();
        auto n = st->copy_db_files(full);
        copy_ok = n.has_value();
      }
      const std::string label = "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(nth);
      if (copy_ok) {
        auto copy = Store::open(full);
        EXPECT_TRUE(copy) << label;
        if (copy) {
          EXPECT_EQ(copy->journal_head(), before.head) << label;
        }
      }
      if (part_ok) {
        auto p = Store::open(part);
        EXPECT_TRUE(p) << label;
        if (p) {
          EXPECT_EQ(p->journal_head(), before.head) << label;
        }
      }
      // The store that met the fault must still close, and check_source then opens it afresh to
      // see that its state has not moved.
      ASSERT_TRUE(std::move(*st).close()) << label;
      check_source(fx.dir, before, label);
      std::error_code ec;
      std::filesystem::remove_all(part, ec);
      std::filesystem::remove_all(full, ec);
      if (part_ok && copy_ok) break;
      ASSERT_LT(nth, 5000u) << label;
    }
  }
}

}  // namespace
}  // namespace orvalin::store
