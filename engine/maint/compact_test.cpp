// Compaction: the names (work file, backups with "_n", a taken ".part"), the
// refusals (readonly, missing file, existing output or side files, free
// space), the leftover removal at open, random workloads that read the same
// before compaction, after it and after a reopen (in place and with
// `output`), and the crash and fault matrices through FaultFs.
#include "engine/maint/compact.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/maint/copy_model_testutil.h"
#include "engine/maint/fmt_bytes.h"
#include "engine/maint/maint_testutil.h"
#include "engine/maint/register.h"
#include "engine/maint/verify.h"
#include "engine/math/math_state.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/schema/system.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db::maint {
namespace {

namespace fs = std::filesystem;
using lifecycle_test::outcome;
using maint_test::quiet;
using nat::Nat;
using platform::FaultFs;
using val::Val;

// Starts from the test helper's `quiet()` open options; the remaining fields keep their defaults,
// so a test turns on output, backup or index rebuild itself.
CompactOptions compact_options(uint64_t batch = 10000) {
  CompactOptions o;
  o.open = quiet();
  o.batch_records = batch;
  return o;
}

// Reads in binary mode so that byte comparisons are exact. A file that is missing or cannot be
// opened reads as empty text rather than as an error, so a comparison with non-empty expected
// bytes fails in that case.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream is a temporary that is flushed and closed at the end
// of the statement, so the bytes can be read back as soon as this returns.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lists bare names in one folder, without descending. The result is a set, so two listings compare
// equal whatever order the directory iterator gave.
std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// Every record and cell of the database in the model's read window, as text.
std::map<std::string, std::string> dump(Db& db) {
  // The window runs past `kMaxU` by 8 so that places the workload did not fill are compared too. A
  // failing read becomes an "error ..." entry instead of stopping the dump, so an error that
  // appears on only one side shows up as a difference. Keys look like "r1 L0 u4" for a record and
  // "r1 L0 u4 v2" for a cell.
  std::map<std::string, std::string> out;
  for (const auto& [realm, def] : db.realms) {
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      for (uint64_t u = 1; u <= copy_model::kMaxU + 8; ++u) {
        const std::string at = "r" + realm.to_string() + " L" + std::to_string(lane) + " u" + std::to_string(u);
        auto rec = db.get(realm, Nat(u), lane, std::nullopt, std::nullopt, true);
        out[at] = rec ? copy_model::show(*rec) : "error " + rec.error().to_string();
        for (uint64_t v : copy_model::kReadVs) {
          auto c = db.get_cell_value(realm, Nat(u), Nat(v), lane);
          out[at + " v" + std::to_string(v)] = c ? copy_model::show(*c) : "error " + c.error().to_string();
        }
      }
    }
  }
  return out;
}

// The first differences of two dumps.
std::string diff(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  // Stays empty only when both maps are equal. The loop visits the wanted keys alone; a key found
  // only in `got` is caught either by the size line or, when the sizes agree, by the wanted key
  // that must then be missing.
  std::string out;
  int shown = 0;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    const std::string g = it == got.end() ? "<missing>" : it->second;
    // `shown` is raised only when the values differ, because `&&` stops early, so the limit of 8
    // counts differences and not keys visited.
    if (g != v && shown++ < 8) out += k + ": want " + v + ", got " + g + "\n";
  }
  if (want.size() != got.size()) out += "sizes " + std::to_string(want.size()) + " / " + std::to_string(got.size());
  return out;
}

// Folds three outcomes into one text: a verify that could not run, a report whose "ok" is absent
// or false, and success, which is the empty string. Callers compare with "" and so get the whole
// report in the failure message.
std::string verify_problems(Db& db) {
  auto r = verify(db, true);
  if (!r) return "verify failed: " + r.error().to_string();
  const Val* ok = r->get("ok");
  if (ok && ok->is_truthy()) return "";
  return "verify: " + r->py_repr();
}

// A small database: realm 1 with overlapping batches, cells and a delete.
void small_db(const std::string& path, uint64_t flush_blocks = 65536) {
  // The ASSERT macros return from this helper only, not from the test that called it. That is why
  // callers check `HasFatalFailure()` right afterwards, before using a half-built database.
  auto made = Db::create(path, false, quiet(false, flush_blocks));
  ASSERT_TRUE(made) << outcome(made);
  Db& db = **made;
  ASSERT_EQ(outcome(db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(10))), "<ok>");
  ASSERT_EQ(outcome(db.create_shape(dense_test::kShape1, Nat(1), "s1", dense_test::shape1_fields(), "")), "<ok>");
  ASSERT_EQ(outcome(db.set_realm_default_shape(Nat(1), dense_test::kShape1)), "<ok>");
  ASSERT_TRUE(db.put_dense_batch(Nat(1), Nat(1), dense_test::rows1(1, 6), std::nullopt, {}, 0, false));
  // Committing here puts the first batch in an earlier commit than the writes below. The third
  // batch starts at 2, inside the range that the first one opened at 1, so the file carries
  // superseded data for compaction to leave behind.
  ASSERT_TRUE(db.commit());
  ASSERT_TRUE(db.put_dense_batch(Nat(1), Nat(3), dense_test::rows1(50, 3), std::nullopt, {}, 1, false));
  ASSERT_TRUE(db.put_dense_batch(Nat(1), Nat(2), dense_test::rows1(80, 2), std::nullopt, {}, 0, false));
  auto cells = db.put_points(Nat(1), {sparse_test::cell(4, 2, Val("x"), codec::TypeCode::Utf8), sparse_test::tomb(5, 3)}, 0, false, 10000);
  ASSERT_TRUE(cells) << outcome(cells);
  ASSERT_TRUE(db.commit());
  // The handle has to be gone before callers go on: they compare the raw bytes of the file and
  // compact it, and compaction requires that this process holds no open handle on the database.
  ASSERT_TRUE(db.close(true));
}

// The same without real syncs: the matrices make many databases.
void small_db_nosync(const std::string& path) {
  // `base` is declared before `guard` so that it outlives it; the guard is destroyed first, and no
  // file system object is still installed when `base` ends.
  platform::NoSyncFs base;
  platform::ScopedFs guard(base);
  small_db(path);
}

// ---- names ----------------------------------------------------------------------

TEST(CompactNames, SuffixesAreAppendedToThePathText) {
  // The suffix is added to the whole text and not swapped for an extension: "/d/a.b.c" keeps its
  // dots, and an empty path yields the suffix alone.
  const std::pair<std::string, std::string> cases[] = {
      {"/d/t.orvdb", "/d/t.orvdb.compacting"},
      {"t", "t.compacting"},
      {"/d/a.b.c", "/d/a.b.c.compacting"},
      {"", ".compacting"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(with_suffix_append(path, kWorkSuffix), want) << path;
  // The messages quote sizes as fmt_bytes writes them.
  EXPECT_EQ(fmt_bytes(1536), "1.50 KiB");
  // 5 * 2^50 bytes are 5 * 1024 = 5120 TiB, so the count keeps growing in TiB with a thousands
  // comma instead of moving to a larger unit.
  EXPECT_EQ(fmt_bytes(uint64_t{5} << 50), "5,120.00 TiB");
}

// Calls `backup_triad` three times with one fixed suffix on a folder where some names are already
// occupied, then checks a source without a layout plan, and last exhausts the names. The fixed
// suffix makes the numbering repeatable.
TEST(CompactNames, BackupsTakeTheNextFreeNameAndNeverAPartName) {
  register_hooks();
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::db_path(dir);
  small_db(path);
  ASSERT_FALSE(HasFatalFailure());
  const std::string original = file_bytes(path);
  const std::string plan = system::default_sidecars(path).first;
  // The plan's bytes are read up front so that the copies are compared with the state before the
  // first backup.
  const std::string plan_bytes = file_bytes(plan);
  auto cfg = quiet().resolve_config(path);
  ASSERT_TRUE(cfg);
  const std::string sfx = ".before_compact_20260413_081502";

  // Names taken beforehand: the second by a file, the third by a ".part" of
  // its layout-plan copy, the fifth by a ".part" of the database copy.
  write_bytes(path + sfx + "_2", "taken");
  write_bytes(path + sfx + "_3.layout.enc.part", "half");
  write_bytes(path + sfx + "_5.part", "half");
  // The first call finds the bare suffix free. The second skips the bare name, "_2" and "_3" and
  // takes "_4". The third also skips "_4", made by the call before, and "_5", and takes "_6".
  const std::vector<std::string> want = {path + sfx, path + sfx + "_4", path + sfx + "_6"};
  for (const std::string& w : want) {
    auto b = backup_triad(path, quiet(), *cfg, sfx);
    ASSERT_TRUE(b) << outcome(b);
    EXPECT_EQ(b->backup, w);
    ASSERT_TRUE(b->layout_plan);
    // The database copy and its plan carry the same number, so a candidate must be free for both
    // files. This is why a ".part" of the plan alone is enough to rule out "_3".
    EXPECT_EQ(*b->layout_plan, w + ".layout.enc");
    EXPECT_EQ(file_bytes(b->backup), original);
    EXPECT_EQ(file_bytes(*b->layout_plan), plan_bytes);
    EXPECT_FALSE(fs::exists(w + ".part"));
    // Masking with `perms::all` drops the bits outside the ordinary permission set; what remains
    // must be read and write for the owner and nothing for group or others.
    EXPECT_EQ(fs::status(w).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(file_bytes(path + sfx + "_2"), "taken");

  // Without a layout plan the backup is the file alone.
  const std::string lone = (dir / "lone.bin").string();
  write_bytes(lone, "payload");
  auto b = backup_triad(lone, quiet(), *cfg, ".x");
  ASSERT_TRUE(b) << outcome(b);
  EXPECT_EQ(b->backup, lone + ".x");
  EXPECT_FALSE(b->layout_plan);

  // All thousand names taken.
  for (int n = 1; n <= kBackupNameAttempts; ++n) write_bytes(lone + ".y" + (n > 1 ? "_" + std::to_string(n) : ""), "");
  auto full = backup_triad(lone, quiet(), *cfg, ".y");
  EXPECT_EQ(outcome(full), "Exists: no free backup name '" + lone + ".y[_<n>]' after 1000 attempts");
}

// ---- refusals ---------------------------------------------------------------------

// The kernel, but a volume with 4 KiB free.
class TightFs final : public platform::Fs {
 public:
  // The calls are passed through unchanged, apart from `statvfs` below, so compaction really
  // builds and removes its files while it sees a nearly full volume.
  int open(const char* p, int f, mode_t m) override { return k().open(p, f, m); }
  int close(int fd) override { return k().close(fd); }
  ssize_t pread(int fd, void* b, size_t n, off_t o) override { return k().pread(fd, b, n, o); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t o) override { return k().pwrite(fd, b, n, o); }
  int fsync(int fd) override { return k().fsync(fd); }
  int fdatasync(int fd) override { return k().fdatasync(fd); }
  int ftruncate(int fd, off_t len) override { return k().ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return k().fstat(fd, st); }
  int fchmod(int fd, mode_t m) override { return k().fchmod(fd, m); }
  int flock(int fd, int op) override { return k().flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return k().stat(p, st); }
  int lstat(const char* p, struct stat* st) override { return k().lstat(p, st); }
  int rename(const char* a, const char* b) override { return k().rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return k().rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return k().link(a, b); }
  int unlink(const char* p) override { return k().unlink(p); }
  int mkdir(const char* p, mode_t m) override { return k().mkdir(p, m); }
  // Free space is `f_bavail` * `f_frsize` = 1 * 4096 bytes, which the expected message prints as
  // "4.00 KiB". The other fields and the return value come from the real call.
  int statvfs(const char* p, struct statvfs* st) override {
    const int r = k().statvfs(p, st);
    st->f_bavail = 1;
    st->f_frsize = 4096;
    return r;
  }

 private:
  // Asks for the real file system by name rather than for the installed one: while the test runs,
  // the installed one is this object, and forwarding to it would recurse without end.
  static Fs& k() { return platform::real_fs(); }
};

// Each refusal is checked three ways: the exact error text, the unchanged bytes of the database,
// and a folder listing that shows no file added or lost.
TEST(Compact, RefusalsLeaveEverythingAsItWas) {
  register_hooks();
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::db_path(dir);
  small_db(path);
  ASSERT_FALSE(HasFatalFailure());
  const std::string original = file_bytes(path);
  const std::string out = (dir / "out.orvdb").string();
  const std::string folder = dir.path().string();

  // `setup` changes the options and may also create files that provoke the refusal. It runs inside
  // the loop, directly before the compaction, so files of a later case do not exist yet during an
  // earlier one.
  struct Case {
    const char* name;
    std::function<void(CompactOptions&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"readonly", [](CompactOptions& o) { o.open.readonly = true; },
       "Value: compact_file() cannot be combined with readonly=True"},
      {"output exists",
       [&](CompactOptions& o) {
         write_bytes(out, "x");
         o.output = out;
       },
       "Exists: [Errno 17] File exists: '" + out + "'"},
      {"output's layout plan exists",
       [&](CompactOptions& o) {
         write_bytes(out + ".layout.enc", "x");
         o.output = out;
       },
       "Exists: Target database already has a layout or key file ('" + out + ".layout.enc' / '" + out +
           ".layout.key')"},
  };
  for (const Case& c : cases) {
    const std::set<std::string> before = names_in(folder);
    CompactOptions o = compact_options();
    c.setup(o);
    // Taken after `setup`, so the planted files belong to the expected listing: a refusal must
    // leave these alone as well. `before` is kept apart to know later which names the case itself
    // added.
    std::set<std::string> prepared = names_in(folder);
    // The lock file is dropped from both listings because an earlier case may already have created
    // it, while in another case it first appears during the call.
    prepared.erase("out.orvdb.lock");
    auto r = compact_file(path, o);
    EXPECT_EQ(outcome(r), c.want) << c.name;
    EXPECT_EQ(file_bytes(path), original) << c.name;
    std::set<std::string> after = names_in(folder);
    after.erase("out.orvdb.lock");  // a lock file stays once made
    EXPECT_EQ(after, prepared) << c.name;
    // Removes what this case planted. Without it "out.orvdb" from the second case would still
    // exist in the third, which would then be refused for the existing output and not for the
    // layout plan.
    for (const std::string& n : prepared)
      if (!before.contains(n)) fs::remove(dir / n);
  }
  EXPECT_EQ(outcome(compact_file((dir / "none.orvdb").string(), compact_options())),
            "NotFound: " + (dir / "none.orvdb").string());

  // Too little room for the backup: the work file goes, the database stays.
  {
    // The guard lives in its own block, so the tight volume is gone again before the checks below.
    // `tight` is declared first because the guard refers to it.
    TightFs tight;
    platform::ScopedFs guard(tight);
    CompactOptions o = compact_options();
    o.make_backup = true;
    auto r = compact_file(path, o);
    // The needed amount in the message is the size of the database file alone, so the expected
    // text can be built from `original`; neither the plan's bytes nor a margin shows up in it.
    EXPECT_EQ(outcome(r), "Value: not enough free disk space for the backup copy of the compaction (" +
                              fmt_bytes(original.size()) + " needed, 4.00 KiB free in " + folder +
                              "); free space or compact with make_backup=False");
  }
  EXPECT_EQ(file_bytes(path), original);
  EXPECT_FALSE(fs::exists(path + kWorkSuffix));
}

// ---- leftovers ----------------------------------------------------------------------

TEST(Compact, OpeningRemovesALeftoverWorkFileUnderTheLock) {
  // Plants four situations at the work file's path in turn: a regular file seen by a reader, the
  // same file seen by a writer, a directory, and a symbolic link. Only the regular file may
  // vanish, and only when a writer opens.
  register_hooks();
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::db_path(dir);
  small_db(path);
  ASSERT_FALSE(HasFatalFailure());
  const std::string work = path + kWorkSuffix;

  // These are 11 bytes, the size that `compaction_leftover` must report below. The content is no
  // database, so the removal cannot depend on being able to read it.
  write_bytes(work, "half a file");
  {
    auto ro = Db::open_with(path, quiet(true));
    ASSERT_TRUE(ro) << outcome(ro);
    EXPECT_TRUE(fs::exists(work)) << "a reader holds no lock and removes nothing";
    auto seen = compaction_leftover(**ro);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->path, work);
    EXPECT_EQ(seen->size, 11u);
  }
  {
    // Nothing here asks for the removal; opening for writing runs the hook that `register_hooks()`
    // installed at the start of the test. The reader's handle was closed with its block, so the
    // writer lock is free.
    auto rw = Db::open_with(path, quiet());
    ASSERT_TRUE(rw) << outcome(rw);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(compaction_leftover(**rw));
    auto again = remove_compaction_leftover_unchecked(**rw);
    // Two layers are checked: the outer result says that the call succeeded, the inner optional
    // that there was nothing to remove. A missing work file is therefore no error, and the removal
    // can be repeated.
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  // Not a regular file: left in place, the open goes on.
  fs::create_directory(work);
  {
    // The hook meets a directory it refuses to remove, and that refusal must not fail the open.
    // The direct call below shows the error itself.
    auto rw = Db::open_with(path, quiet());
    ASSERT_TRUE(rw) << outcome(rw);
    EXPECT_TRUE(fs::is_directory(work));
    EXPECT_EQ(outcome(remove_compaction_leftover_unchecked(**rw)),
              "Orvdb: '" + work + "' is not a regular file; not removed");
  }
  fs::remove(work);
  // The link points at the database itself, so a check that followed it would see a regular file
  // and treat it as a leftover. The link must stay, and so must the database behind it.
  fs::create_symlink(path, work);
  {
    auto rw = Db::open_with(path, quiet());
    ASSERT_TRUE(rw) << outcome(rw);
    EXPECT_TRUE(fs::is_symlink(work));
  }
  EXPECT_TRUE(fs::exists(path));
}

// ---- differential ---------------------------------------------------------------------

TEST(CompactModel, RandomWorkloadsReadTheSameInPlaceAndIntoAnOutput) {
  // For each seed one random database is compacted twice: first into an output, which must not
  // touch the source, then in place from that same source. Both results are compared with one dump
  // taken from the original handle.
  register_hooks();
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    const std::string what = "seed " + std::to_string(seed);
    copy_model::CopyRun run(seed);
    run.setup();
    ASSERT_FALSE(HasFatalFailure());
    run.workload(45);
    ASSERT_FALSE(HasFatalFailure()) << run.where();
    const std::string path = run.fx.db->path;
    const std::string folder = run.fx.dir.path().string();
    // Dumped while the workload's handle is still open, so the expected values come from the
    // database before compaction had any part in it.
    const auto want = dump(*run.fx.db);
    const size_t math_states = math::state(*run.fx.db).math_layouts.size();
    ASSERT_TRUE(run.fx.db->close(true));
    // Destroys the handle as well as closing it, since `compact_file` opens its own and must be
    // the only one in the process.
    run.fx.db.reset();
    // Listed after the close and before the first compaction; this is the baseline that the folder
    // must return to at the end, apart from backups and the output's files.
    const std::set<std::string> names = names_in(folder);

    // Into another file, first: the source stays byte for byte.
    const std::string source_bytes = file_bytes(path);
    const std::string out = (run.fx.dir / "copy.orvdb").string();
    // Seeds 1 and 3 copy in batches of 3 records, seeds 2 and 4 in batches of 4096, so both many
    // small batches and few large ones are exercised.
    CompactOptions o = compact_options(seed % 2 ? 3 : 4096);
    o.output = out;
    o.rebuild_indexes = true;
    auto to_out = compact_file(path, o);
    ASSERT_TRUE(to_out) << what << ": " << outcome(to_out) << "\n" << run.where();
    EXPECT_EQ(file_bytes(path), source_bytes) << what;
    EXPECT_EQ(to_out->get("file")->py_repr(), Val(out).py_repr());
    EXPECT_EQ(to_out->get("replaced_original")->py_repr(), "False");
    // With an output nothing is replaced, so no saving exists to report; the value is None and not
    // 0.
    EXPECT_EQ(to_out->get("saved_bytes")->py_repr(), "None");
    // Reported as asked, also when the source defines no index.
    EXPECT_EQ(to_out->get("indexes_rebuilt")->py_repr(), "True");
    {
      // The block closes this handle before the in-place run below. The checks go through a fresh
      // open, so they read what is on disk and not state left over from the copy.
      auto opened = Db::open_with(out, quiet());
      ASSERT_TRUE(opened) << what << ": " << outcome(opened);
      EXPECT_EQ(diff(want, dump(**opened)), "") << what << " output\n" << run.where();
      EXPECT_EQ(verify_problems(**opened), "") << what;
      EXPECT_EQ(math::state(**opened).math_layouts.size(), math_states) << what;
      EXPECT_NE((*opened)->system.db_id(), "");
    }

    // In place, with a backup.
    o = compact_options(seed % 2 ? 1 : 0);
    // Seeds 1 and 3 make a backup; seeds 2 and 4 do not and reach the `else` branch below, where
    // "backup" must be None.
    o.make_backup = seed % 2 == 1;
    auto r = compact_file(path, o);
    ASSERT_TRUE(r) << what << ": " << outcome(r) << "\n" << run.where();
    const Val& rep = *r;
    static const char* const kKeys[] = {"ok", "file", "replaced_original", "backup", "backup_layout_plan",
                                        "before_bytes", "after_bytes", "saved_bytes", "records_written",
                                        "lane_records", "batches_written", "indexes_rebuilt", "seconds", "verify"};
    const val::Dict* d = rep.if_dict();
    ASSERT_NE(d, nullptr);
    size_t i = 0;
    // Checks the order of the keys as well as their presence. The assertion on `i` stops an
    // unexpected extra key from reading past `kKeys`, and the comparison after the loop catches a
    // report that ends too early.
    for (const auto& [k, v] : *d) {
      ASSERT_LT(i, std::size(kKeys));
      EXPECT_EQ(k, kKeys[i++]);
    }
    EXPECT_EQ(i, std::size(kKeys));
    const int64_t before = *rep.get("before_bytes")->if_int();
    const int64_t after = *rep.get("after_bytes")->if_int();
    // The source was just shown to be unchanged by the output run, so its saved bytes still give
    // the size before this compaction. The size after it is measured on disk, not taken from the
    // report.
    EXPECT_EQ(before, static_cast<int64_t>(source_bytes.size()));
    EXPECT_EQ(after, static_cast<int64_t>(fs::file_size(path)));
    EXPECT_EQ(*rep.get("saved_bytes")->if_int(), before - after);
    EXPECT_LT(after, before) << what << ": superseded data must make the file smaller";
    EXPECT_EQ(rep.get("replaced_original")->py_repr(), "True");
    EXPECT_EQ(rep.get("indexes_rebuilt")->py_repr(), "False");
    // One record per batch (0 counts as 1).
    EXPECT_EQ(rep.get("batches_written")->py_repr(), rep.get("records_written")->py_repr()) << what;
    // Keeps the comparison above from passing with 0 batches for 0 records.
    EXPECT_NE(rep.get("records_written")->py_repr(), "0") << what;
    if (o.make_backup) {
      const std::string* b = rep.get("backup")->if_str();
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(b->starts_with(path + ".before_compact_")) << *b;
      EXPECT_EQ(file_bytes(*b), source_bytes);
      EXPECT_EQ(*rep.get("backup_layout_plan")->if_str(), *b + ".layout.enc");
    } else {
      EXPECT_EQ(rep.get("backup")->py_repr(), "None");
    }
    std::set<std::string> now = names_in(folder);
    // Walks a second listing, because erasing from `now` while iterating over it would invalidate
    // the loop. The prefix "copy.orvdb" covers the output of the first run together with its side
    // files.
    for (const std::string& n : names_in(folder))
      if (n.find(".before_compact_") != std::string::npos || n.starts_with("copy.orvdb")) now.erase(n);
    EXPECT_EQ(now, names) << what << ": no work file or other file stays";

    auto reopened = Db::open_with(path, quiet());
    ASSERT_TRUE(reopened) << what << ": " << outcome(reopened);
    EXPECT_EQ(diff(want, dump(**reopened)), "") << what << " in place\n" << run.where();
    EXPECT_EQ(verify_problems(**reopened), "") << what;
    // Stops at the first failing seed, so the log shows one workload to replay instead of failures
    // from several.
    if (HasFailure()) break;
  }
}

// A directory page whose content is garbage under a valid block header: the
// copy meets it only when it reads the page.
TEST(Compact, DamagedDirectoryFailsOnceAndTheBlockScanRetrySucceeds) {
  // Damages one directory page but keeps its header valid, then compares a single attempt, which
  // must fail, with `compact_file`, which must recover by scanning the blocks. The expected reads
  // come from a scan too, as the directory can no longer be relied on.
  register_hooks();
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::db_path(dir);
  // Passes 1 instead of the default 65536 for `flush_blocks`; the test needs a directory page in
  // the file and asserts below that it found one.
  small_db(path, 1);
  ASSERT_FALSE(HasFatalFailure());
  std::string bytes = file_bytes(path);
  std::optional<uint64_t> page;
  // Steps from block to block by the payload length in each header and stops once a whole header
  // no longer fits. `page` is overwritten on each match, so it ends up at the last directory page
  // in the file.
  for (uint64_t off = format::kBlocksStart; off + format::kHeaderSize <= bytes.size();) {
    auto h = format::unpack_block_header(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + off, format::kHeaderSize));
    ASSERT_TRUE(h) << "block at " << off;
    if (h->kind == format::kDirectory && bytes.compare(off + format::kHeaderSize, 4, "DP17") == 0) page = off;
    off = format::block_end(off, h->payload_len);
  }
  ASSERT_TRUE(page);
  {
    auto h = format::unpack_block_header(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()) + *page, format::kHeaderSize));
    ASSERT_TRUE(h);
    // Skips the header and the four tag bytes, so the block still looks like a directory page and
    // only the content behind the tag is garbage.
    const uint64_t from = *page + format::kHeaderSize + 4;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(*page + format::kHeaderSize + h->payload_len), '\x7f');
    const std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(bytes.data()) + *page + format::kHeaderSize,
                                           h->payload_len);
    // Must come after the fill: the header is packed from the altered payload, so it agrees with
    // the garbage. Kind, id, flags and length are kept, which leaves the offsets of the following
    // blocks as they were.
    const auto header = format::pack_block_header(h->kind, h->block_id, payload, h->flags);
    std::copy(header.begin(), header.end(), bytes.begin() + static_cast<std::ptrdiff_t>(*page));
    write_bytes(path, bytes);
  }
  OpenOptions scan = quiet(true);
  scan.full_scan = true;
  std::map<std::string, std::string> want;
  {
    auto db = Db::open_with(path, scan);
    ASSERT_TRUE(db) << outcome(db);
    want = dump(**db);
  }

  // One attempt with the directory fails on the page.
  std::vector<std::string> created;
  // Calls the single attempt directly, because `compact_file` would hide the first failure behind
  // its retry.
  auto first = compact_inner(path, compact_options(), created);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), error::Kind::Corruption) << outcome(first);
  // Two messages are accepted, since the damage may be noticed while decoding the directory or
  // when an entry disagrees with the block it points to.
  EXPECT_TRUE(first.error().message().starts_with("block directory") ||
              first.error().message().find("contradicts its directory entry") != std::string::npos)
      << outcome(first);
  // `compact_inner` leaves the cleanup to its caller, so the test removes the collected files
  // itself before it starts the full compaction.
  for (const std::string& f : created) fs::remove(f);

  auto r = compact_file(path, compact_options());
  ASSERT_TRUE(r) << outcome(r);
  // Opened without `full_scan`: the fresh file must be readable through its own rebuilt directory.
  auto db = Db::open_with(path, quiet());
  ASSERT_TRUE(db) << outcome(db);
  EXPECT_EQ(diff(want, dump(**db)), "");
  EXPECT_EQ(verify_problems(**db), "");
}

// ---- crash and fault matrices -----------------------------------------------------------

enum class Form { InPlace, InPlaceBackup, Output };

// A batch size of 4 is below the 6 rows of the first batch in `small_db`, so even this small
// database does not fit into one copy batch.
CompactOptions form_options(Form form, const std::string& folder) {
  CompactOptions o = compact_options(4);
  if (form == Form::InPlaceBackup) o.make_backup = true;
  if (form == Form::Output) o.output = folder + "/out.orvdb";
  return o;
}

// `bytes` judges files that must be identical, such as a backup or an untouched database; `reads`
// judges files that may be rewritten but must answer the same.
struct Reference {
  std::map<std::string, std::string> reads;
  std::string bytes;
};

// The bytes are read before the database is opened. If the open fails, `reads` stays empty, and
// the later `diff` against a filled dump reports the mismatch in sizes.
Reference reference_of(const std::string& path) {
  Reference ref;
  ref.bytes = file_bytes(path);
  auto db = Db::open_with(path, quiet(true));
  if (db) ref.reads = dump(**db);
  return ref;
}

// What a database folder must hold after a crash or a failed compaction.
std::vector<std::string> check_folder(const std::string& path, const Reference& ref, Form form) {
  // Faults are gathered as text instead of asserted, so that the crash matrix can return them from
  // its callback and the fault test can prefix them with the failing call.
  std::vector<std::string> faults;
  const std::string folder = fs::path(path).parent_path().string();
  // Backups are complete copies or absent.
  for (const std::string& n : names_in(folder)) {
    // A ".part" file may be incomplete after a crash and is not judged. The plan copies are
    // skipped next, because they are compared with nothing here and would differ from the
    // database's bytes.
    if (n.find(".before_compact_") == std::string::npos || n.ends_with(".part")) continue;
    if (n.ends_with(".layout.enc")) continue;
    if (file_bytes(folder + "/" + n) != ref.bytes) faults.push_back("backup " + n + " is not a complete copy");
  }
  std::vector<std::string> dbs = {path};
  // The output counts only if it exists under its final name. A crash before the rename leaves it
  // absent, which is allowed; once present, it must be complete.
  if (form == Form::Output && fs::exists(folder + "/out.orvdb")) dbs.push_back(folder + "/out.orvdb");
  for (const std::string& p : dbs) {
    // Opens for writing on purpose, since that is what triggers the leftover removal that the next
    // check looks for. This changes the folder, so callers must list its files before they call
    // this function.
    auto db = Db::open_with(p, quiet());
    if (!db) {
      faults.push_back("open " + p + ": " + outcome(db));
      continue;
    }
    if (fs::exists(p + kWorkSuffix)) faults.push_back("the open left " + p + kWorkSuffix);
    const std::string d = diff(ref.reads, dump(**db));
    if (!d.empty()) faults.push_back(p + " reads otherwise:\n" + d);
    const std::string v = verify_problems(**db);
    if (!v.empty()) faults.push_back(p + ": " + v);
  }
  return faults;
}

// Runs in two stages: an undisturbed run counts the crash points, then the matrix builds a new
// database for each crash, interrupts the compaction there and lets `check_folder` judge what is
// left.
void crash_matrix(Form form) {
  register_hooks();
  uint64_t total = 0;
  {
    orvtest::TempDir dir;
    const std::string path = lifecycle_test::db_path(dir);
    small_db(path);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    const crash_test::Outcome ref = crash_test::run_crash(0, nullptr, 0, [&] {
      return compact_file(path, form_options(form, dir.path().string())) ? 0 : -1;
    });
    ASSERT_EQ(ref.acked, 0);
    total = ref.points;
  }
  // A guard against an empty matrix: with hardly any points counted, the run below would pass
  // without having tested much.
  ASSERT_GT(total, 10u);
  // Carries the expected state from the first callback to the second, keyed by path, as the
  // recovery step sees only the path of the folder it has to check.
  std::map<std::string, Reference> refs;
  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, 1,
      [&](const std::string& path, uint64_t point, const crash_test::CutChoice& cut) {
        // Built and recorded outside `run_crash`, so the crash points fall within the compaction
        // alone and the setup cannot be cut.
        small_db_nosync(path);
        refs[path] = reference_of(path);
        const std::string folder = fs::path(path).parent_path().string();
        return crash_test::run_crash(point, &cut, point, [&] {
          return compact_file(path, form_options(form, folder)) ? 0 : -1;
        });
      },
      [&](const std::string& path, const crash_test::Outcome&, const crash_test::CutChoice&) {
        crash_test::Recovered r;
        // Old and fresh files hold the same contents, so there is no earlier or later state to
        // tell apart. The kind is therefore fixed, and the verdict rests on `faults` alone.
        r.kind = crash_test::Recovered::LastAcked;
        r.faults = check_folder(path, refs[path], form);
        return r;
      });
  crash_test::expect_no_faults(rep, total);
}

TEST(CompactFaults, CrashAtEveryPointInPlace) { crash_matrix(Form::InPlace); }
TEST(CompactFaults, CrashAtEveryPointInPlaceWithBackup) { crash_matrix(Form::InPlaceBackup); }
TEST(CompactFaults, CrashAtEveryPointIntoAnOutput) { crash_matrix(Form::Output); }

// First counts how often an undisturbed compaction makes each kind of call, then repeats it with
// one of these calls failing, until each counted position has had its turn.
TEST(CompactFaults, FailingCallsLeaveTheDatabaseAndRemoveWhatWasMade) {
  register_hooks();
  using Op = FaultFs::Op;
  const Op ops[] = {Op::Open, Op::Write, Op::Sync, Op::Rename, Op::Link, Op::Unlink, Op::Mkdir};
  for (Form form : {Form::InPlaceBackup, Form::Output}) {
    std::map<Op, uint64_t> calls;
    {
      orvtest::TempDir dir;
      const std::string path = lifecycle_test::db_path(dir);
      small_db(path);
      ASSERT_FALSE(HasFatalFailure());
      // `FaultFs` sits on top of `NoSyncFs`, so sync calls can still be counted and made to fail
      // while no real sync slows the many runs down.
      platform::NoSyncFs base;
      FaultFs faults(base);
      platform::ScopedFs guard(faults);
      ASSERT_TRUE(compact_file(path, form_options(form, dir.path().string())));
      for (Op op : ops) calls[op] = faults.count(op);
    }
    for (Op op : ops) {
      // Not sticky, only call n fails and the cleanup may succeed; sticky, the later calls of that
      // kind fail too. An operation counted 3 times thus gives 6 runs, each in its own folder.
      for (bool sticky : {false, true}) {
        for (uint64_t n = 1; n <= calls[op]; ++n) {
          const std::string what = "form " + std::to_string(static_cast<int>(form)) + " op " +
                                   std::to_string(static_cast<int>(op)) + " call " + std::to_string(n) +
                                   (sticky ? " and later" : "") + " failing";
          orvtest::TempDir dir;
          const std::string path = lifecycle_test::db_path(dir);
          const std::string folder = dir.path().string();
          small_db_nosync(path);
          ASSERT_FALSE(HasFatalFailure());
          const Reference ref = reference_of(path);
          // Listed after `reference_of`, so files that merely opening the database creates are not
          // mistaken for remains of the compaction.
          const std::set<std::string> before = names_in(folder);
          bool ok = false;
          {
            platform::NoSyncFs base;
            FaultFs faults(base);
            platform::ScopedFs guard(faults);
            faults.fail_nth(op, n, EIO, sticky);
            // Only success or failure is kept. The block then ends the fault injection, so the
            // checks below work on a file system that no longer fails.
            ok = compact_file(path, form_options(form, folder)).has_value();
          }
          // A failing call need not fail the compaction. When it succeeds all the same, the
          // database may have changed, and only the checks in `check_folder` apply.
          if (!ok) {
            // Byte for byte as before, unless only the folder sync after the
            // replacing rename failed (its open or its fsync): the database
            // is then the fresh file, which check_folder reads below.
            if (file_bytes(path) != ref.bytes && op != Op::Sync && op != Op::Open)
              ADD_FAILURE() << what << ": the database changed";
            // This listing has to come before `check_folder`, whose open for writing would remove
            // a leftover work file and hide it. Lock files and finished backups may stay; a
            // backup's ".part" may not.
            for (const std::string& name : names_in(folder)) {
              if (before.contains(name) || name.ends_with(".lock")) continue;
              if (name.find(".before_compact_") != std::string::npos && !name.ends_with(".part")) continue;
              ADD_FAILURE() << what << ": " << name << " stays";
            }
          }
          for (const std::string& f : check_folder(path, ref, form)) ADD_FAILURE() << what << ": " << f;
          // Leaves at the first failing combination, because the later ones would mostly repeat it
          // and bury the useful message.
          if (HasFailure()) return;
        }
      }
    }
  }
}

// A realm of sparse cells only, half of them deleted again by tombstones.
TEST(Compact, SparseOnlyRealmWithTombstonesCompactsInPlace) {
  register_hooks();
  // The small size allows a check of each u; the large one writes 10000 * 10 = 100000 cells and
  // 50000 tombstones, far beyond a single piece of 1000.
  for (const uint64_t us : {uint64_t{20}, uint64_t{10000}}) {
    const std::string what = std::to_string(us) + " u";
    orvtest::TempDir dir;
    const std::string path = (dir.path() / "cells.orvdb").string();
    {
      platform::NoSyncFs base;
      platform::ScopedFs guard(base);
      auto made = Db::create(path, false, quiet());
      ASSERT_TRUE(made) << outcome(made);
      Db& db = **made;
      ASSERT_EQ(outcome(db.create_realm(Nat(1), "cells", "", std::nullopt, Nat(0))), "<ok>");
      ASSERT_TRUE(db.commit());
      // The first pass writes cells for each u, the second deletes those with an even u. The order
      // matters, since the tombstones must come later than the cells they hide.
      for (const bool tombs : {false, true}) {
        std::vector<sparse::CellInput> piece;
        for (uint64_t u = tombs ? 2 : 1; u <= us; u += tombs ? 2 : 1) {
          for (uint64_t v = 1; v <= 10; ++v) {
            piece.push_back(tombs ? sparse_test::tomb(u, v)
                                  : sparse_test::cell(u, v, Val("text " + std::to_string(u * 100 + v)),
                                                      codec::TypeCode::Utf8));
            // Sends a piece when it reaches 1000 cells or at the last cell of the pass. The last u
            // is the one whose next step passes `us`: for 20 u the tombstone pass ends at u = 20,
            // as 22 > 20, and sends its 100 tombstones at once.
            if (piece.size() == 1000 || (u + (tombs ? 2 : 1) > us && v == 10)) {
              auto put = db.put_points(Nat(1), std::move(piece), 0, true, 10000);
              ASSERT_TRUE(put) << what << ": " << outcome(put);
              // After the move the vector's content is unspecified; clearing it gives a known
              // empty start for the next piece.
              piece.clear();
            }
          }
        }
      }
      ASSERT_TRUE(db.close(true));
    }
    auto r = compact_file(path, compact_options());
    ASSERT_TRUE(r) << what << ": " << outcome(r);
    auto reopened = Db::open_with(path, quiet());
    ASSERT_TRUE(reopened) << what << ": " << outcome(reopened);
    EXPECT_EQ(verify_problems(**reopened), "") << what;
    // For 20 u the division gives 0 and `max` raises the step to 1, without which the loop would
    // never advance. For 10000 u the step is 200.
    for (uint64_t u = 1; u <= us; u += std::max<uint64_t>(1, us / 50)) {
      auto c = (*reopened)->get_cell_value(Nat(1), Nat(u), Nat(7), 0);
      ASSERT_TRUE(c) << what << " u " << u;
      // Column 7 of an odd u keeps its text, for example "text 307" for u = 3. For an even u the
      // read must succeed and hold no value, which is different from an error.
      const std::optional<Val> want =
          u % 2 ? std::optional<Val>(Val("text " + std::to_string(u * 100 + 7))) : std::nullopt;
      EXPECT_EQ(copy_model::show(*c), copy_model::show(want))
          << what << " u " << u;
    }
  }
}

}  // namespace
}  // namespace orvdb::db::maint
