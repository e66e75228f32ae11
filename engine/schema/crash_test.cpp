// Durability of create, commit, rollback, close and the recovering open
// under simulated power loss and failing system calls (the fault layer of
// engine/platform/fault_fs.h).
//
// The crash matrix runs one scripted workload, counts every call that
// changes a file or a folder entry, and then reruns it from scratch once per
// call and per way of losing the unsynced state, stopping the "machine" just
// before that call. After each crash the database must open and hold
// exactly the last acknowledged state or the one in flight, and a full block
// scan must agree with the directory root.
//
// The Nth-failure loops fail one system call of a kind (once, or from then
// on) during a commit, a rollback, a close, the recovering open and create:
// the call must report the failure, the handle must latch where a sync or a
// published write failed, and nothing committed may be lost.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/platform/platform.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/db.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/storage/db_payloads_testutil.h"
#include "engine/storage/flush_mode.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using platform::FaultFs;
using platform::NoSyncFs;
using platform::PointFs;
using Op = FaultFs::Op;
using crash_test::cut_choices;
using crash_test::CutChoice;
using crash_test::Outcome;
using crash_test::Recovered;
using lifecycle_test::message;
using lifecycle_test::outcome;
using lifecycle_test::own_warnings;
using nat::Nat;

constexpr uint64_t kCreateMax = uint64_t{1} << 30;
constexpr uint64_t kLaterMax = uint64_t{3} << 29;
constexpr uint64_t kMaxU = 24;  // every u the workloads write lies in 1..kMaxU
constexpr char kUnclear[] =
    "security/durability state unclear after a failed commit (fsync or schema publication); reopen the database";

// ---- file system layers ----

// ---- configuration and small writes ----

config::Config test_config() {
  config::Config c;
  c.database.db_max_size_bytes = kCreateMax;
  // A directory flush every third data block, so that the workloads write
  // directory roots and the open loads from a root plus a scan behind it.
  c.directory.flush_blocks = 3;
  // No limiter log: its writer thread would add file calls to the count.
  c.limiter.log.enabled = false;
  return c;
}

OpenOptions test_options(bool readonly = false, bool full_scan = false) {
  OpenOptions o;
  o.preloaded_config = test_config();
  o.readonly = readonly;
  o.full_scan = full_scan;
  return o;
}

// Realm `id` with a one-field shape `shape` as its default shape (schema
// only: nothing reaches the file before the commit).
Result<void> define_realm(Db& db, uint64_t id, const std::string& name, uint64_t shape) {
  ORV_TRY(db.create_realm(Nat(id), name, "", std::nullopt, Nat(0)));
  codec::FieldDef f;
  f.v = Nat(1);
  f.name = "f1";
  f.type = codec::TypeCode::U32;
  ORV_TRY(db.create_shape(shape, Nat(id), "s" + std::to_string(shape), {f}, ""));
  ORV_TRY(db.set_realm_default_shape(Nat(id), shape));
  return {};
}

// A DATA block of `count` records from u_start on, registered as the dense
// writer registers it. Returns its block id.
Result<uint64_t> put_data(Db& db, uint64_t realm, uint64_t shape, uint64_t u_start, uint64_t count) {
  const std::vector<uint8_t> payload = db_test::dense_payload(Nat(realm), shape, Nat(u_start), count);
  ORV_ASSIGN(auto placed, db.append_block_limit(format::kData, {std::span<const uint8_t>(payload)}, 0, std::nullopt));
  DenseSegment s;
  s.realm = Nat(realm);
  s.u_start = Nat(u_start);
  s.u_end = Nat(u_start + count - 1);
  s.shape = shape;
  s.count = count;
  s.block_id = placed.second;
  s.block_off = placed.first;
  s.payload_off = placed.first + format::kHeaderSize;
  s.table_off = s.payload_off + (payload.size() - 4 * (count + 1) - count);
  s.table_end = s.table_off + 4 * (count + 1);
  s.payload_len = payload.size();
  ORV_TRY(db.register_segment(std::move(s)));
  return placed.second;
}

// ---- the state a database holds ----

// What an acknowledged step left: the logical contents (schema, records,
// size limit, lane aggregates) and where the commit put them.
struct Snap {
  std::string logical;
  uint64_t boundary = 0;
  uint64_t next_block_id = 0;
  bool operator==(const Snap&) const = default;
};

std::string show(const Snap& s) {
  return "boundary " + std::to_string(s.boundary) + ", next block id " + std::to_string(s.next_block_id) + "\n" +
         s.logical;
}

// The model of the workload's contents, kept apart from the engine.
struct WorkloadModel {
  uint64_t max_size = 0;
  std::map<uint64_t, std::string> realms;
  std::map<uint64_t, uint64_t> shapes;  // shape -> realm
  struct Block {
    uint64_t realm, shape, u_start, count, id;
  };
  std::vector<Block> blocks;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> deleted;  // (realm, u) -> delete block id

  std::string describe() const {
    std::ostringstream o;
    o << "max " << max_size << "\n";
    for (const auto& [id, name] : realms) o << "realm " << id << " " << name << "\n";
    for (const auto& [id, realm] : shapes) o << "shape " << id << " of " << realm << "\n";
    for (uint64_t r = 1; r <= 2; ++r) {
      uint64_t records = 0, max_u = 0;
      for (uint64_t u = 1; u <= kMaxU; ++u) {
        const Block* hit = nullptr;
        for (const Block& b : blocks)
          if (b.realm == r && b.u_start <= u && u < b.u_start + b.count && (!hit || b.id > hit->id)) hit = &b;
        auto del = deleted.find({r, u});
        if (hit && !(del != deleted.end() && del->second > hit->id))
          o << "u " << r << "/" << u << " in block " << hit->id << " shape " << hit->shape << " from "
            << hit->u_start << " count " << hit->count << "\n";
      }
      for (const Block& b : blocks)
        if (b.realm == r) {
          records += b.count;
          max_u = std::max(max_u, b.u_start + b.count - 1);
        }
      if (records) o << "lane " << r << " records " << records << " max u " << max_u << "\n";
    }
    return o.str();
  }
};

// The same description read from a handle: every record resolved through
// the directory, every block's payload read back and compared.
std::string describe(Db& db) {
  std::ostringstream o;
  o << "max " << db.max_db_size << "\n";
  for (const auto& [id, def] : db.realms) o << "realm " << id.to_string() << " " << def.name << "\n";
  for (const auto& [id, def] : db.shapes) o << "shape " << id << " of " << def.realm_id.to_string() << "\n";
  for (uint64_t r = 1; r <= 2; ++r) {
    for (uint64_t u = 1; u <= kMaxU; ++u) {
      auto seg = db.resolve_segment(Nat(r), Nat(u), 0);
      if (!seg) {
        o << "u " << r << "/" << u << " unreadable: " << seg.error().to_string() << "\n";
        continue;
      }
      if (!*seg) continue;
      const DenseSegment& s = **seg;
      const uint64_t start = s.u_start.to_u64().value_or(0);
      o << "u " << r << "/" << u << " in block " << s.block_id << " shape " << s.shape << " from " << start
        << " count " << s.count << "\n";
      auto payload = db.load_block(s.block_off);
      if (!payload)
        o << "  payload unreadable: " << payload.error().to_string() << "\n";
      else if (**payload != db_test::dense_payload(Nat(r), s.shape, Nat(start), s.count))
        o << "  payload differs\n";
    }
    auto lane = db.dense.find(LaneKey{Nat(r), 0});
    if (lane != db.dense.end() && lane->second.dense_records) {
      auto max_u = db.lane_max_u.find(LaneKey{Nat(r), 0});
      o << "lane " << r << " records " << lane->second.dense_records << " max u "
        << (max_u == db.lane_max_u.end() ? std::string("?") : max_u->second.to_string()) << "\n";
    }
  }
  return o.str();
}

Snap snap_of(Db& db) {
  return Snap{describe(db), db.current_super.commit_boundary, db.current_super.next_block_id};
}

// ---- the scripted workload ----

// Create, schema changes, data commits (with directory flushes), a record
// delete, a rollback of flushed blocks, a writer that dies with a tail on
// disk, the open that cuts it, a size-limit change and a close with commit.
// Each acknowledged step (a call that returned success) is numbered; the
// reference run records the state after each.
struct Workload {
  std::string path;
  std::vector<Snap>* record = nullptr;  // set for the reference run
  int acked = -1;
  WorkloadModel work, done;
  Db::Handle h;

  // `live`: the handle is open and its in-memory state can be read.
  void ack(bool live = true) {
    ++acked;
    done = work;
    if (!record) return;
    Snap s{done.describe(), 0, 0};
    if (h) {
      s.boundary = h->current_super.commit_boundary;
      s.next_block_id = h->current_super.next_block_id;
      if (live) {
        EXPECT_EQ(describe(*h), s.logical) << "live handle after step " << acked;
      }
    } else {
      s.boundary = record->back().boundary;
      s.next_block_id = record->back().next_block_id;
    }
    // Another reader sees the acknowledged state at once.
    auto ro = Db::open_with(path, test_options(true));
    EXPECT_TRUE(ro) << message(ro);
    if (ro) {
      EXPECT_EQ(snap_of(**ro), s) << "read-only open after step " << acked;
    }
    record->push_back(std::move(s));
  }
  bool realm(uint64_t id, const std::string& name, uint64_t shape) {
    if (!define_realm(*h, id, name, shape)) return false;
    work.realms[id] = name;
    work.shapes[shape] = id;
    return true;
  }
  bool data(uint64_t realm, uint64_t shape, uint64_t u_start, uint64_t count) {
    auto id = put_data(*h, realm, shape, u_start, count);
    if (!id) return false;
    work.blocks.push_back({realm, shape, u_start, count, *id});
    return true;
  }
  bool del(uint64_t realm, uint64_t u) {
    const uint64_t id = h->next_block_id;
    if (!h->delete_record_block(Nat(realm), Nat(u), 0)) return false;
    work.deleted[{realm, u}] = id;
    return true;
  }
  bool commit() {
    if (!h->commit()) return false;
    ack();
    return true;
  }

  void run() {
    auto created = Db::create(path, false, test_options());
    if (!created) return;
    h = std::move(*created);
    work.max_size = kCreateMax;
    ack();  // 0
    if (!realm(1, "alpha", 10) || !commit()) return;  // 1: schema only
    if (!data(1, 10, 1, 3) || !commit()) return;      // 2
    // 3: the third data block makes the commit flush the directory.
    if (!data(1, 10, 4, 2) || !data(1, 10, 6, 4) || !commit()) return;
    // 4: schema and data in one commit.
    if (!realm(2, "beta", 20) || !data(2, 20, 1, 4) || !data(1, 10, 10, 1) || !commit()) return;
    if (!del(1, 2) || !commit()) return;  // 5
    // 6: blocks already in the file are discarded.
    if (!data(1, 10, 11, 4) || !h->storage.flush()) return;
    if (!h->rollback()) return;
    work = done;
    ack();
    if (!data(2, 20, 5, 2) || !commit()) return;  // 7
    // 8: a writer dies after appending: its buffer reaches the file, no
    // superblock does.
    if (!data(1, 10, 15, 2)) return;
    h.reset();
    work = done;
    ack();
    // 9: the next open cuts that tail.
    auto opened = Db::open_with(path, test_options());
    if (!opened) return;
    h = std::move(*opened);
    ack();
    // 10: the size limit change commits by itself.
    if (!data(1, 10, 17, 2)) return;
    if (!h->set_max_db_size(kLaterMax, true)) return;
    work.max_size = kLaterMax;
    ack();
    // 11: close with its final commit and the second superblock.
    if (!data(2, 20, 7, 3) || !h->close(true)) return;
    ack(false);
    h.reset();
  }
};

constexpr int kSteps = 12;

// A writer under the default flush thresholds commits kCloseFlushEntries
// blocks (no flush is due), then closes with commit: the closing commit's
// directory flush is the one write of the last step besides the superblocks.
struct CloseFlushWorkload : Workload {
  void run() {
    OpenOptions o = test_options();
    o.preloaded_config->directory.flush_blocks = config::Config{}.directory.flush_blocks;
    auto created = Db::create(path, false, o);
    if (!created) return;
    h = std::move(*created);
    work.max_size = kCreateMax;
    ack();                                             // 0
    if (!realm(1, "alpha", 10) || !commit()) return;  // 1
    for (uint64_t i = 0; i < kCloseFlushEntries; ++i)
      if (!data(1, 10, 1 + i % kMaxU, 1 + i % 2)) return;
    if (!commit()) return;  // 2
    if (!h->close(true)) return;
    ack(false);  // 3
    h.reset();
  }
};

// ---- the crash matrix ----

// One run of the workload over a fresh folder; crash_before 0 never crashes
// inside (the crash, if any, comes after the run).
template <class W = Workload>
Outcome run_workload(const std::string& path, uint64_t crash_before, const CutChoice* cut, uint64_t seed,
                     std::vector<Snap>* record) {
  return crash_test::run_crash(crash_before, cut, seed, [&] {
    W w;
    w.path = path;
    w.record = record;
    w.run();
    w.h.reset();
    return w.acked;
  });
}

// Checks the database after a crash.
Recovered check_recovered(const std::string& path, int acked, const std::vector<Snap>& snaps, bool may_tear) {
  Recovered out;
  std::vector<std::string>& faults = out.faults;
  const std::vector<Snap> allowed = crash_test::allowed_states(snaps, acked);
  auto allowed_text = [&] {
    std::string t;
    for (const Snap& s : allowed) t += "--- allowed:\n" + show(s);
    return t;
  };
  auto is_allowed = [&](const Snap& s) { return std::find(allowed.begin(), allowed.end(), s) != allowed.end(); };

  std::error_code ec;
  if (!fsys::exists(path, ec)) {
    if (acked >= 0) faults.push_back("the database file is gone after step " + std::to_string(acked));
    out.kind = Recovered::NoDatabase;  // create was in flight: no database is fine
    return out;
  }

  // Read-only first, while any uncommitted tail is still in the file: both
  // ways of loading the storage state must agree.
  std::optional<Snap> seen;
  for (bool full : {false, true}) {
    const std::string what = std::string("read-only open") + (full ? " with full scan" : "");
    auto r = Db::open_with(path, test_options(true, full));
    if (!r) {
      faults.push_back(what + " refused: " + message(r));
      continue;
    }
    const Snap s = snap_of(**r);
    if (!is_allowed(s) || (seen && s != *seen))
      faults.push_back(what + " holds:\n" + show(s) + (seen ? "--- the other read-only open held:\n" + show(*seen) : "") +
                       allowed_text());
    if (!seen) seen = s;
  }
  if (!seen) return out;
  out.kind = acked >= 0 && *seen == snaps[static_cast<size_t>(acked)] ? Recovered::LastAcked : Recovered::InFlight;

  auto w = Db::open_with(path, test_options());
  if (!w) {
    const std::string m = w.error().to_string();
    // A torn superblock with bytes behind the older boundary: the open
    // cannot tell whether they were committed and only reads.
    if (may_tear && crash_test::ambiguous_boundary(m))
      out.kind = Recovered::Ambiguous;
    else
      faults.push_back("writable open refused: " + m);
    return out;
  }
  Db& db = **w;
  const Snap s = snap_of(db);
  if (s != *seen) faults.push_back("writable open holds:\n" + show(s) + "--- read-only opens held:\n" + show(*seen));
  if (db.storage.len() != db.current_super.commit_boundary)
    faults.push_back("the uncommitted tail was not cut: file " + std::to_string(db.storage.len()) +
                     " bytes, boundary " + std::to_string(db.current_super.commit_boundary));
  // The recovered database takes new commits (a DB_CONFIG block that keeps
  // the limit: the logical state stays), and a scan finds them.
  auto c = db.set_max_db_size(db.max_db_size, true);
  if (!c) faults.push_back("no commit after recovery (" + message(c) + ")");
  const uint64_t boundary = db.current_super.commit_boundary;
  auto closed = db.close(false);
  if (!closed) faults.push_back("close after recovery: " + message(closed));
  w->reset();
  auto after = Db::open_with(path, test_options(true, true));
  if (!after) {
    faults.push_back("read-only open after the recovery's commit refused: " + message(after));
  } else if (snap_of(**after).logical != seen->logical || (*after)->current_super.commit_boundary != boundary) {
    faults.push_back("after the recovery's commit a full scan holds:\n" + show(snap_of(**after)));
  }
  return out;
}

// Every call that changes a file or a folder entry is a crash point; before
// each one (and after the last) the machine stops once per cut choice. The
// workload is small (a dozen acknowledged steps, a handful of blocks each)
// so that every point of every step runs in a few seconds, and yet it holds
// each kind of publication: create and its renames, schema commits (layout
// plan replaced), data commits, a directory flush, a record delete, a
// rollback that truncates, a tail cut by the open, a size-limit commit and
// the close's second superblock.
TEST(CrashMatrix, EveryCrashPointRecoversAnAcknowledgedState) {
  std::vector<Snap> snaps;
  uint64_t total = 0;
  {
    orvtest::TempDir dir;
    const Outcome ref = run_workload((dir / "t.orvdb").string(), 0, nullptr, 0, &snaps);
    ASSERT_EQ(ref.acked, kSteps - 1) << "the reference run stopped";
    ASSERT_EQ(snaps.size(), static_cast<size_t>(kSteps));
    total = ref.points;
  }
  ASSERT_GT(total, 40u);
  // The directory flush and the delete show in the reference states.
  EXPECT_NE(snaps[3].logical.find("lane 1 records 9"), std::string::npos) << snaps[3].logical;
  EXPECT_EQ(snaps[5].logical.find("u 1/2 "), std::string::npos) << snaps[5].logical;

  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, kSteps,
      [](const std::string& path, uint64_t k, const CutChoice& cut) { return run_workload(path, k, &cut, k, nullptr); },
      [&snaps](const std::string& path, const Outcome& o, const CutChoice& cut) {
        return check_recovered(path, o.acked, snaps, cut.may_tear);
      });
  const size_t runs = rep.runs;
  std::map<Recovered::Kind, size_t> kinds = rep.kinds;
  EXPECT_EQ(runs, (total + 1) * cut_choices().size());
  // The matrix reaches each outcome: crashes inside create that leave no
  // database, crashes that lose the step in flight, crashes after which it
  // is published, and torn superblocks the open will only read.
  EXPECT_GT(kinds[Recovered::NoDatabase], 0u);
  EXPECT_GT(kinds[Recovered::LastAcked], 0u);
  EXPECT_GT(kinds[Recovered::InFlight], 0u);
  EXPECT_GT(kinds[Recovered::Ambiguous], 0u);
  RecordProperty("crash_points", static_cast<int>(total));
  RecordProperty("ambiguous_read_only", static_cast<int>(kinds[Recovered::Ambiguous]));
  crash_test::expect_no_faults(rep, total);
}

// The close's directory flush of a committed tail: a crash at any of its
// writes, or at the superblocks after it, leaves the committed state, read
// through the root or by the scan.
TEST(CrashMatrix, CloseFlushOfACommittedTailRecovers) {
  std::vector<Snap> snaps;
  uint64_t total = 0;
  {
    orvtest::TempDir dir;
    const std::string path = (dir / "t.orvdb").string();
    const Outcome ref = run_workload<CloseFlushWorkload>(path, 0, nullptr, 0, &snaps);
    ASSERT_EQ(ref.acked, 3) << "the reference run stopped";
    total = ref.points;
    auto r = Db::open_with(path, test_options(true));
    ASSERT_TRUE(r) << message(r);
    EXPECT_EQ((*r)->dir.pending_entries, 0u) << "the close left the tail unflushed";
  }
  ASSERT_EQ(snaps[2].logical, snaps[3].logical);
  EXPECT_LT(snaps[2].boundary, snaps[3].boundary) << "the close wrote no directory";

  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, 4,
      [](const std::string& path, uint64_t k, const CutChoice& cut) {
        return run_workload<CloseFlushWorkload>(path, k, &cut, k, nullptr);
      },
      [&snaps](const std::string& path, const Outcome& o, const CutChoice& cut) {
        return check_recovered(path, o.acked, snaps, cut.may_tear);
      });
  std::map<Recovered::Kind, size_t> kinds = rep.kinds;
  EXPECT_GT(kinds[Recovered::LastAcked], 0u);
  EXPECT_GT(kinds[Recovered::InFlight], 0u);
  crash_test::expect_no_faults(rep, total);
}

// ---- Nth-failure loops ----

// The folder's database prepared for a faulted call, under one fault layer
// for the whole life of the test case.
struct Lab {
  orvtest::TempDir dir;
  std::string path = (dir / "t.orvdb").string();
  NoSyncFs base;
  FaultFs faults{base};
  platform::ScopedFs guard{faults};
  Db::Handle h;
  std::vector<Snap> acked;  // states a later open may show, committed first

  // A database with one realm and one committed block.
  void baseline() {
    auto c = Db::create(path, false, test_options());
    ASSERT_TRUE(c) << message(c);
    h = std::move(*c);
    ASSERT_TRUE(define_realm(*h, 1, "alpha", 10));
    ASSERT_TRUE(put_data(*h, 1, 10, 1, 2));
    ASSERT_TRUE(h->commit());
    acked = {snap_of(*h)};
  }
};

// The fault that was injected: the first failed call of the run.
std::optional<FaultFs::Event> first_failed(const FaultFs& f) {
  for (const auto& e : f.events())
    if (e.err != 0) return e;
  return std::nullopt;
}

std::string op_name(Op op) {
  switch (op) {
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::Truncate: return "truncate";
    case Op::Rename: return "rename";
    default: return "call";
  }
}

// A reopen without faults: no warning, no tail, a state from `allowed`
// (committed data never lost).
void expect_clean_reopen(Lab& lab, const std::vector<Snap>& allowed, const std::string& what) {
  lab.faults.clear_faults();
  lab.h.reset();
  auto r = Db::open_with(lab.path, test_options());
  EXPECT_TRUE(r) << what << ": reopen refused: " << message(r);
  if (!r) return;
  Db& db = **r;
  EXPECT_TRUE(own_warnings(db).empty()) << what << ": " << own_warnings(db).front();
  EXPECT_EQ(db.storage.len(), db.current_super.commit_boundary) << what;
  Snap s = snap_of(db);
  bool ok = std::find(allowed.begin(), allowed.end(), s) != allowed.end();
  std::string text;
  for (const Snap& a : allowed) text += "--- allowed:\n" + show(a);
  EXPECT_TRUE(ok) << what << ": reopened state\n" << show(s) << text;
  EXPECT_TRUE(db.close(false));
}

// Runs `act` once without faults to count the calls of each kind it makes.
uint64_t calls_in(Op op, const std::function<void(Lab&)>& prepare, const std::function<bool(Lab&)>& act) {
  Lab lab;
  prepare(lab);
  if (testing::Test::HasFatalFailure()) return 0;
  const uint64_t before = lab.faults.count(op);
  EXPECT_TRUE(act(lab)) << "the unfaulted call failed";
  return lab.faults.count(op) - before;
}

// The state the prepared commit publishes when nothing fails.
Snap committed_state(const std::function<void(Lab&)>& prepare) {
  Lab lab;
  prepare(lab);
  if (testing::Test::HasFatalFailure()) return {};
  auto c = lab.h->commit();
  EXPECT_TRUE(c) << message(c);
  return snap_of(*lab.h);
}

constexpr Op kFaultOps[] = {Op::Write, Op::Sync, Op::Truncate, Op::Rename};

// Commits with and without a schema change: every faulted call fails the
// commit; a failed sync of the database file, or a failed write once the
// commit has started to publish (a superblock, or anything after the
// system record), latches the handle; otherwise the retried commit succeeds.
TEST(NthFailure, CommitReportsLatchesAndLosesNothing) {
  for (const bool schema : {false, true}) {
    auto prepare = [schema](Lab& lab) {
      lab.baseline();
      if (testing::Test::HasFatalFailure()) return;
      if (schema) {
        ASSERT_TRUE(define_realm(*lab.h, 2, "beta", 20));
      }
      ASSERT_TRUE(put_data(*lab.h, 1, 10, 3, 2));
      ASSERT_TRUE(put_data(*lab.h, 1, 10, 5, 2));
      ASSERT_TRUE(put_data(*lab.h, 1, 10, 7, 2));  // and a directory flush
    };
    auto act = [](Lab& lab) { return lab.h->commit().has_value(); };
    const Snap next = committed_state(prepare);
    for (Op op : kFaultOps) {
      const uint64_t calls = calls_in(op, prepare, act);
      for (const bool sticky : {false, true}) {
        for (uint64_t n = 1; n <= calls; ++n) {
          const std::string what = std::string(schema ? "schema commit" : "commit") + ", " + op_name(op) + " " +
                                   std::to_string(n) + " of " + std::to_string(calls) +
                                   (sticky ? " and later" : "") + " failing";
          Lab lab;
          prepare(lab);
          ASSERT_FALSE(testing::Test::HasFatalFailure());
          lab.faults.fail_nth(op, n, EIO, sticky);
          auto r = lab.h->commit();
          EXPECT_FALSE(r) << what << ": the commit reported success";
          auto failed = first_failed(lab.faults);
          ASSERT_TRUE(failed) << what;
          lab.faults.clear_faults();
          const bool main_file = failed->path == lab.path;
          const bool latch = main_file && (failed->op == Op::Sync ||
                                           (failed->op == Op::Write && (schema || failed->offset < 8192)));
          EXPECT_EQ(lab.h->state_unclear, latch)
              << what << " (" << failed->path << " at " << failed->offset << "): " << message(r);

          std::vector<Snap> allowed = lab.acked;
          if (latch) {
            EXPECT_EQ(outcome(lab.h->commit()), "Orvdb: " + std::string(kUnclear)) << what;
            auto a = put_data(*lab.h, 1, 10, 20, 1);
            EXPECT_EQ(outcome(a), "Orvdb: security state unclear; reopen the database") << what;
            EXPECT_EQ(outcome(lab.h->rollback()), "Orvdb: " + std::string(kUnclear)) << what;
            // The published superblock may or may not have reached the file.
            allowed.push_back(next);
          } else {
            // Nothing was published: the same commit succeeds now.
            auto again = lab.h->commit();
            EXPECT_TRUE(again) << what << ": retry: " << message(again);
            allowed = {snap_of(*lab.h)};
            EXPECT_EQ(allowed[0].logical, next.logical) << what;
          }
          (void)lab.h->close(false);
          expect_clean_reopen(lab, allowed, what);
        }
      }
    }
  }
}

// A rollback that cannot cut the file reports it; the committed state stays
// and the next open removes the tail.
TEST(NthFailure, RollbackFailureKeepsTheCommittedState) {
  auto prepare = [](Lab& lab) {
    lab.baseline();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(put_data(*lab.h, 1, 10, 3, 2));
    ASSERT_TRUE(lab.h->storage.flush());
  };
  auto act = [](Lab& lab) { return lab.h->rollback().has_value(); };
  for (Op op : kFaultOps) {
    const uint64_t calls = calls_in(op, prepare, act);
    for (const bool sticky : {false, true})
      for (uint64_t n = 1; n <= calls; ++n) {
        const std::string what = "rollback, " + op_name(op) + " " + std::to_string(n) + (sticky ? " and later" : "");
        Lab lab;
        prepare(lab);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        lab.faults.fail_nth(op, n, EIO, sticky);
        auto r = lab.h->rollback();
        EXPECT_FALSE(r) << what << ": the rollback reported success";
        lab.faults.clear_faults();
        // The uncut file must not be committed over.
        auto c = lab.h->commit();
        if (c) {
          EXPECT_EQ(snap_of(*lab.h), lab.acked[0]) << what << ": a commit after the failed rollback published";
        }
        (void)lab.h->close(false);
        expect_clean_reopen(lab, lab.acked, what);
      }
  }
}

// close(commit=true): a failure either leaves the handle open for another
// try (not latched) or closes it latched; data acknowledged earlier stays.
void close_faults(const std::function<void(Lab&)>& prepare) {
  auto act = [](Lab& lab) { return lab.h->close(true).has_value(); };
  // The state a successful close leaves.
  Snap next;
  {
    Lab lab;
    prepare(lab);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_TRUE(lab.h->close(true));
    lab.h.reset();
    auto r = Db::open_with(lab.path, test_options(true));
    ASSERT_TRUE(r) << message(r);
    next = snap_of(**r);
  }
  for (Op op : kFaultOps) {
    const uint64_t calls = calls_in(op, prepare, act);
    for (const bool sticky : {false, true})
      for (uint64_t n = 1; n <= calls; ++n) {
        const std::string what = "close, " + op_name(op) + " " + std::to_string(n) + (sticky ? " and later" : "");
        Lab lab;
        prepare(lab);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        lab.faults.fail_nth(op, n, EIO, sticky);
        auto r = lab.h->close(true);
        EXPECT_FALSE(r) << what << ": close reported success";
        lab.faults.clear_faults();
        if (lab.h->state_unclear) {
          EXPECT_TRUE(lab.h->closed) << what << ": latched handle left open";
        }
        std::vector<Snap> allowed = {lab.acked[0], next};
        if (!lab.h->closed) {
          EXPECT_TRUE(lab.h->close(true)) << what << ": second close";
          allowed = {next};
        }
        expect_clean_reopen(lab, allowed, what);
      }
  }
}

// Both with a block to commit and with a committed tail that only the
// close's directory flush writes.
TEST(NthFailure, CloseWithCommitReportsAndLosesNothing) {
  auto pending_block = [](Lab& lab) {
    lab.baseline();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(put_data(*lab.h, 1, 10, 3, 2));
  };
  auto committed_tail = [](Lab& lab) {
    lab.baseline();
    if (testing::Test::HasFatalFailure()) return;
    lab.h->config.directory.flush_blocks = config::Config{}.directory.flush_blocks;
    for (uint64_t i = 0; i < kCloseFlushEntries; ++i) ASSERT_TRUE(put_data(*lab.h, 1, 10, 1 + i % kMaxU, 1));
    ASSERT_TRUE(lab.h->commit());
    ASSERT_EQ(lab.h->dir.pending_entries, kCloseFlushEntries + 1);
    lab.acked = {snap_of(*lab.h)};
  };
  {
    SCOPED_TRACE("a block to commit");
    close_faults(pending_block);
  }
  SCOPED_TRACE("a committed tail to flush");
  close_faults(committed_tail);
}

// The open that cuts an uncommitted tail: a failed cut fails the open, and
// the next open cuts it.
TEST(NthFailure, RecoveringOpenFailsWholly) {
  auto prepare = [](Lab& lab) {
    lab.baseline();
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(put_data(*lab.h, 1, 10, 3, 2));
    lab.h.reset();  // the buffer reaches the file, no superblock does
  };
  auto act = [](Lab& lab) {
    auto r = Db::open_with(lab.path, test_options());
    if (r) lab.h = std::move(*r);
    return r.has_value();
  };
  uint64_t tried = 0;
  for (Op op : kFaultOps) {
    const uint64_t calls = calls_in(op, prepare, act);
    for (const bool sticky : {false, true})
      for (uint64_t n = 1; n <= calls; ++n) {
        ++tried;
        const std::string what = "open, " + op_name(op) + " " + std::to_string(n) + (sticky ? " and later" : "");
        Lab lab;
        prepare(lab);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        lab.faults.fail_nth(op, n, EIO, sticky);
        EXPECT_FALSE(Db::open_with(lab.path, test_options())) << what << ": the open succeeded";
        expect_clean_reopen(lab, lab.acked, what);
      }
  }
  EXPECT_GT(tried, 0u) << "the open cut no tail";
}

// Create: a failure leaves no file of the set (the lock file may stay), and
// the next create succeeds and opens clean.
TEST(NthFailure, FailedCreateLeavesNoDatabase) {
  auto prepare = [](Lab&) {};
  auto act = [](Lab& lab) {
    auto r = Db::create(lab.path, false, test_options());
    if (r) lab.h = std::move(*r);
    return r.has_value();
  };
  for (Op op : kFaultOps) {
    const uint64_t calls = calls_in(op, prepare, act);
    for (const bool sticky : {false, true})
      for (uint64_t n = 1; n <= calls; ++n) {
        const std::string what = "create, " + op_name(op) + " " + std::to_string(n) + (sticky ? " and later" : "");
        Lab lab;
        lab.faults.fail_nth(op, n, EIO, sticky);
        auto r = Db::create(lab.path, false, test_options());
        EXPECT_FALSE(r) << what << ": create reported success";
        lab.faults.clear_faults();
        if (r) continue;
        std::vector<std::string> left;
        for (const auto& e : fsys::directory_iterator(lab.dir.path()))
          if (e.path().filename() != "t.orvdb.lock") left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << what << ": left " << left.front();
        auto again = Db::create(lab.path, false, test_options());
        ASSERT_TRUE(again) << what << ": create after the failure: " << message(again);
        const Snap fresh = snap_of(**again);
        EXPECT_TRUE(own_warnings(**again).empty()) << what;
        lab.h = std::move(*again);
        expect_clean_reopen(lab, {fresh}, what);
      }
  }
}

}  // namespace
}  // namespace orvdb::db
