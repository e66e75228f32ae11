// The checkpoint: its payloads as tables, the handle's state around it, the
// flush level it asks for, reading it back at open, its refusals, and a
// checkpoint that fails at each write and sync or crashes
// before any call leaves the database holding its last commit.
#include "engine/maint/checkpoint.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/index/state.h"
#include "engine/maint/maint_testutil.h"
#include "engine/maint/register.h"
#include "engine/maint/repair.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/crash_testutil.h"
#include "engine/schema/dense_testutil.h"
#include "engine/schema/lifecycle_testutil.h"
#include "engine/schema/sparse_testutil.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db::maint {
namespace {

using lifecycle_test::outcome;
using maint_test::json;
using nat::Nat;
using platform::FaultFs;
using val::Val;

// The payload of the block at `offset` as text, after checking its header.
std::string block_text(Db& db, uint64_t offset) {
  // A failed read comes back as text, so the caller's comparison fails and prints the reason
  // instead of an empty string.
  auto b = db.read_block(offset);
  if (!b) return "error " + outcome(b);
  EXPECT_EQ(b->first.kind, format::kCheckpoint);
  EXPECT_EQ(b->first.flags, 0);
  return std::string(b->second.begin(), b->second.end());
}

TEST(Checkpoint, PayloadOfAnEmptyDatabase) {
  orvtest::TempDir dir;
  Db::Handle db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  // Taken before the call, because the record is built before its own block is appended.
  const uint64_t n = db->data_max_bid;
  auto off = checkpoint(*db);
  ASSERT_TRUE(off) << outcome(off);
  const std::string want = "CP10{\"data_max_block_id\":" + std::to_string(n) +
                           ",\"realms\":{},\"secondary_source_block\":{},\"version\":11}";
  EXPECT_EQ(block_text(*db, *off), want);
  // The record kept by the handle and the bytes in the file must be the same text once the tag is
  // put in front.
  EXPECT_EQ("CP10" + json(db->checkpoint_info), want);
  // Committed: the superblock names the block.
  EXPECT_EQ(db->current_super.checkpoint, *off);
  EXPECT_EQ(db->pending_checkpoint, *off);
  // The file ends exactly at the commit boundary, so nothing was written beyond what the
  // superblock covers.
  EXPECT_EQ(db->storage.len(), db->current_super.commit_boundary);
}

TEST(Checkpoint, PayloadsAsTables) {
  dense_test::DenseFx fx;
  ASSERT_TRUE(fx.db);
  Db& db = *fx.db;
  ASSERT_EQ(outcome(db.create_realm(Nat(10), "r10", "", std::nullopt, Nat(0))), "<ok>");
  ASSERT_EQ(outcome(db.create_realm(Nat(2), "r2", "", std::nullopt, Nat(0))), "<ok>");
  // 10^25 + 7 does not fit in 64 bits, so this realm id shows that keys are written in full
  // decimal.
  const Nat huge = Nat::add_u64(Nat::pow10(25), 7);
  ASSERT_EQ(outcome(db.create_realm(huge, "huge", "", std::nullopt, Nat(0))), "<ok>");
  // Two batches in lane 0: u 5 to 7 and u 20 to 21, hence "max_u" 21 and two segments. The single
  // row at u 3 in lane 1 gives 3 and 1.
  fx.put(5, dense_test::rows1(1, 3));
  fx.put(20, dense_test::rows1(1, 2));
  fx.put(3, dense_test::rows1(1, 1), std::nullopt, 1);
  fx.put_cells({sparse_test::cell(90, 1, Val(1), codec::TypeCode::U32)});  // sparse cells are not counted
  // A u end beyond 64 bits, as the storage state records it.
  db.lane_max_u[LaneKey{Nat(10), 1}] = Nat::add_u64(Nat::mul(Nat(uint64_t{1} << 40), Nat(uint64_t{1} << 30)), 0);
  // Source blocks of three (index, lane) pairs.
  index::State& ix = index::state(db);
  // Entered out of text order on purpose of the check below: the map yields 7 before 12, but the
  // JSON sorts keys as strings, so "12:0" comes before "7:0". Realms sort the same way: "1", "10",
  // "1000...7", "2".
  ix.index_built[{7, 0}] = 42;
  ix.index_built[{7, 1}] = 43;
  ix.index_built[{12, 0}] = 5;

  const std::string zero = R"({"NL":{"max_u":0,"segments":0},"NR":{"max_u":0,"segments":0}})";
  const std::string want = "CP10{\"data_max_block_id\":" + std::to_string(db.data_max_bid) + ",\"realms\":{" +
                           R"("1":{"NL":{"max_u":21,"segments":2},"NR":{"max_u":3,"segments":1}},)" +
                           "\"10\":" + R"({"NL":{"max_u":0,"segments":0},"NR":{"max_u":1180591620717411303424,)" +
                           R"("segments":0}},)" + "\"10000000000000000000000007\":" + zero + ",\"2\":" + zero +
                           R"(},"secondary_source_block":{"12:0":5,"7:0":42,"7:1":43},"version":11})";
  auto payload = checkpoint_payload(checkpoint_record(db));
  ASSERT_TRUE(payload) << outcome(payload);
  EXPECT_EQ(*payload, want);
  // These entries were put in by hand, with no index created here, so they are taken out again
  // before the fixture is torn down.
  ix.index_built.clear();
}

TEST(Checkpoint, ReadBackAtOpen) {
  dense_test::DenseFx fx;
  ASSERT_TRUE(fx.db);
  fx.put(5, dense_test::rows1(1, 3));
  auto off = checkpoint(*fx.db);
  ASSERT_TRUE(off) << outcome(off);
  const std::string first = json(fx.db->checkpoint_info);
  // Three rows starting at u 5 end at u 7, in one segment.
  EXPECT_NE(first.find("\"max_u\":7,\"segments\":1"), std::string::npos) << first;
  const std::string path = lifecycle_test::db_path(fx.dir);
  // Closed without a commit: the checkpoint has already committed, so whatever the reopen finds
  // was put there by it.
  ASSERT_TRUE(fx.db->close(false));
  fx.db.reset();
  // Gives a null handle after a failed open, so each caller asserts on the result before using it.
  auto reopen = [&](bool full) {
    OpenOptions o;
    o.full_scan = full;
    auto db = Db::open_with(path, o);
    EXPECT_TRUE(db) << outcome(db);
    return db ? std::move(*db) : nullptr;
  };
  // The normal open and the full scan reach the record by different ways and must agree on both
  // the text and the offset.
  for (bool full : {false, true}) {
    auto db = reopen(full);
    ASSERT_TRUE(db);
    EXPECT_EQ(json(db->checkpoint_info), first) << "full scan " << full;
    EXPECT_EQ(db->current_super.checkpoint, *off);
  }
  // A second checkpoint replaces the record and moves the offset.
  std::string second;
  uint64_t second_off = 0;
  {
    auto db = reopen(false);
    ASSERT_TRUE(db);
    fx.db = std::move(db);
    // Two rows from u 30 in lane 1, so the NR entry goes from zeros to "max_u" 31 with one
    // segment, and the second record cannot equal the first.
    fx.put(30, dense_test::rows1(1, 2), std::nullopt, 1);
    auto again = checkpoint(*fx.db);
    ASSERT_TRUE(again) << outcome(again);
    // Blocks are appended, so the newer checkpoint lies further into the file.
    EXPECT_GT(*again, *off);
    second = json(fx.db->checkpoint_info);
    second_off = *again;
    EXPECT_NE(second, first);
    EXPECT_NE(second.find("\"NR\":{\"max_u\":31,\"segments\":1}"), std::string::npos) << second;
    ASSERT_TRUE(fx.db->close(false));
    fx.db.reset();
  }
  for (bool full : {false, true}) {
    auto db = reopen(full);
    ASSERT_TRUE(db);
    EXPECT_EQ(json(db->checkpoint_info), second) << "full scan " << full;
    EXPECT_EQ(db->current_super.checkpoint, second_off);
  }
  // A rollback empties the record and reloads it from the committed file.
  auto db = reopen(false);
  ASSERT_TRUE(db);
  // Emptied by hand, so the old text can only return if the rollback reads it from the file again.
  // The uncommitted row at u 40 gives the rollback something to drop.
  db->checkpoint_info = Val::dict();
  fx.db = std::move(db);
  fx.put(40, dense_test::rows1(1, 1));
  ASSERT_TRUE(fx.db->rollback());
  EXPECT_EQ(json(fx.db->checkpoint_info), second);
}

// Appends a kind-6 block with the given payload and commits it as the newest
// checkpoint.
void append_raw_checkpoint(Db& db, const std::string& payload) {
  // Goes through the same append, offsets and commit as checkpoint(), but leaves `checkpoint_info`
  // alone and builds no record, so the payload may be malformed. The span refers to the caller's
  // string for the length of the append.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  auto placed = db.append_block_limit(format::kCheckpoint, {bytes}, 0, std::nullopt);
  ASSERT_TRUE(placed) << outcome(placed);
  db.pending_checkpoint = placed->first;
  db.dir.checkpoint_off = placed->first;
  ASSERT_TRUE(db.commit());
}

TEST(Checkpoint, UnreadableRecordsAtOpen) {
  orvtest::TempDir dir;
  Db::Handle db = lifecycle_test::create_db(dir);
  ASSERT_TRUE(db);
  const std::string path = lifecycle_test::db_path(dir);
  ASSERT_TRUE(checkpoint(*db));
  // The later valid checkpoints in this test produce the same text, since no records are written
  // in between. That lets the last check compare with this one.
  const std::string good = json(db->checkpoint_info);
  // "CP10" and invalid JSON: the open goes on with an empty record.
  append_raw_checkpoint(*db, "CP10{\"version\":");
  ASSERT_TRUE(db->close(false));
  db.reset();
  // A damaged record must not stop either kind of open, because the record is only informational.
  for (bool full : {false, true}) {
    OpenOptions o;
    o.full_scan = full;
    auto r = Db::open_with(path, o);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(json((*r)->checkpoint_info), "{}") << "full scan " << full;
  }
  // Invalid UTF-8 after the tag: the same.
  {
    auto r = Db::open_with(path, OpenOptions{});
    ASSERT_TRUE(r);
    ASSERT_TRUE(checkpoint(**r));
    // The byte 0xff cannot occur in UTF-8, so the string is invalid although its quotes are
    // balanced.
    append_raw_checkpoint(**r, std::string("CP10\"\xff\""));
    ASSERT_TRUE((*r)->close(false));
    auto again = Db::open_with(path, OpenOptions{});
    ASSERT_TRUE(again);
    EXPECT_EQ(json((*again)->checkpoint_info), "{}");
    // A kind-6 block without the tag leaves the record as the scan had it.
    ASSERT_TRUE(checkpoint(**again));
    append_raw_checkpoint(**again, "XXXX{}");
    ASSERT_TRUE((*again)->close(false));
  }
  // A full scan is used here because it passes the valid checkpoint before it meets the untagged
  // block that is now the newest.
  OpenOptions scan;
  scan.full_scan = true;
  auto r = Db::open_with(path, scan);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(json((*r)->checkpoint_info), good);
}

TEST(Checkpoint, AsksForTheCheckpointFlushLevelOnly) {
  // A run exists and one entry is pending: level 3 flushes it, level 2
  // (below its thresholds) does not.
  for (uint8_t preset : {kFlushNone, kFlushCompaction}) {
    dense_test::DenseFx fx;
    ASSERT_TRUE(fx.db);
    // With a threshold of two, the first two puts and their commit give one run and leave nothing
    // pending. The put at u 3 is then the single entry whose fate tells the levels apart.
    fx.db->config.directory.flush_blocks = 2;
    fx.put(1, dense_test::rows1(1, 1));
    fx.put(2, dense_test::rows1(2, 1));
    ASSERT_TRUE(fx.db->commit());
    ASSERT_EQ(fx.db->dir.runs.size(), 1u);
    ASSERT_EQ(fx.db->dir.pending_entries, 0u);
    fx.put(3, dense_test::rows1(3, 1));
    fx.db->pending_flush_mode = preset;
    ASSERT_TRUE(checkpoint(*fx.db));
    // Level 2 leaves the one entry pending, because 1 is below the threshold of 2. Level 3 flushes
    // it, leaving 0.
    EXPECT_EQ(fx.db->dir.pending_entries, preset == kFlushNone ? 1u : 0u) << int(preset);
    // The commit uses up the request, so it does not carry over to the next commit.
    EXPECT_EQ(fx.db->pending_flush_mode, kFlushNone);
  }
}

TEST(Checkpoint, Refusals) {
  orvtest::TempDir dir;
  const std::string path = lifecycle_test::created_path(dir);
  {
    // Lives in its own scope, so the read-only handle is gone before the same file is opened for
    // writing.
    auto ro = lifecycle_test::open_db(path, true);
    ASSERT_TRUE(ro);
    EXPECT_EQ(outcome(checkpoint(*ro)), "Orvdb: database is opened read-only (readonly=True); writing is not possible");
    EXPECT_EQ(json(ro->checkpoint_info), "{}");
  }
  auto db = lifecycle_test::open_db(path);
  ASSERT_TRUE(db);
  const uint64_t end = db->storage.len();
  const uint64_t before = db->pending_checkpoint;
  // Leaves room for 8 bytes, less than the tag and JSON alone, so the append is refused before
  // anything reaches the file.
  db->max_db_size = end + 8;
  auto r = checkpoint(*db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::SizeLimit);
  // rfind with position 0 tests for a prefix, which leaves the exact "next=" size open.
  EXPECT_EQ(r.error().message().rfind("DB maximum exceeded: current=" + std::to_string(end) + ", next=", 0), 0u)
      << r.error().message();
  // The append failed before checkpoint() assigned anything, so length, offsets, record and flush
  // request must all be as they were.
  EXPECT_EQ(db->storage.len(), end);
  EXPECT_EQ(db->pending_checkpoint, before);
  EXPECT_EQ(db->dir.checkpoint_off, 0u);
  EXPECT_EQ(json(db->checkpoint_info), "{}");
  EXPECT_EQ(db->pending_flush_mode, kFlushNone);
  // The limit is lifted again so that the last refusal comes from the closed handle and not from
  // the size.
  db->max_db_size = kDefaultMaxDbSize;
  ASSERT_TRUE(db->close(false));
  EXPECT_EQ(outcome(checkpoint(*db)), "Orvdb: database is closed");
}

// ---- failures and crashes ----

// No limiter log, and a directory flush every 3 blocks.
OpenOptions checkpoint_options(bool readonly = false, bool full_scan = false) {
  // All opens and creations in the fault and crash tests use these options, so the calls counted
  // in a reference run match those of the later runs.
  OpenOptions o;
  config::Config c;
  c.limiter.log.enabled = false;
  c.directory.flush_blocks = 3;  // the checkpoint's commit writes the directory too
  o.preloaded_config = c;
  o.readonly = readonly;
  o.full_scan = full_scan;
  return o;
}

// Realm 1 with shape 1, records and cells, committed.
Result<void> fill(Db& db) {
  // Every step returns its error at once, so a workload cut off by a crash stops here instead of
  // going on with a broken handle. The schema and the data are committed separately.
  ORV_TRY(db.create_realm(Nat(1), "r1", "", std::nullopt, Nat(10)));
  ORV_TRY(db.create_shape(dense_test::kShape1, Nat(1), "s1", dense_test::shape1_fields(), ""));
  ORV_TRY(db.set_realm_default_shape(Nat(1), dense_test::kShape1));
  ORV_TRY(db.commit());
  // Two rows per batch, so lane 0 holds u 1 to 2, 4 to 5 and 6 to 7 when the second commit is
  // made.
  for (uint64_t u : {1, 4, 6}) ORV_TRY(db.put_dense_batch(Nat(1), Nat(u), dense_test::rows1(static_cast<int64_t>(u), 2),
                                                         std::nullopt, {}, 0, false));
  ORV_TRY(db.put_points(Nat(1), {sparse_test::cell(3, 2, Val("x"), codec::TypeCode::Utf8), sparse_test::tomb(4, 1)}, 1,
                       false, 100));
  ORV_TRY(db.commit());
  return {};
}

// Three more batches, not committed: the checkpoint's commit publishes them
// and writes the block directory (three pending entries).
Result<void> more(Db& db) {
  // Three batches of one row reach the `flush_blocks` threshold of 3 from checkpoint_options.
  for (uint64_t u : {10, 12, 14}) ORV_TRY(db.put_dense_batch(Nat(1), Nat(u), dense_test::rows1(static_cast<int64_t>(u), 1),
                                                            std::nullopt, {}, 0, false));
  return {};
}

// What a reader sees: the records and cells, and the checkpoint record.
struct Snap {
  std::string data;
  std::string record;
  bool operator==(const Snap&) const = default;
};

// Reads u 1 to 16 in both lanes, which goes past the highest u written (14), so a stray record
// would show too. A missing value is "-" and a failed read is its error text, so either makes two
// snapshots differ.
Snap snap_of(Db& db) {
  Snap s;
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    for (uint64_t u = 1; u <= 16; ++u) {
      auto g = db.get(Nat(1), Nat(u), lane, std::nullopt, std::nullopt, true);
      s.data += g ? (*g ? (*g)->py_repr() : "-") : outcome(g);
      auto c = db.get_cell_value(Nat(1), Nat(u), Nat(2), lane);
      s.data += " " + (c ? (*c ? (*c)->py_repr() : "-") : outcome(c)) + "\n";
    }
  }
  s.record = json(db.checkpoint_info);
  return s;
}

std::string show(const Snap& s) { return s.data + "record " + s.record + "\n"; }

TEST(CheckpointFaults, FailingWriteOrSyncKeepsTheLastCommit) {
  register_hooks();
  using Op = FaultFs::Op;
  // Reference: the calls the checkpoint makes, and the states.
  Snap committed, checkpointed;
  std::map<Op, uint64_t> calls;
  {
    orvtest::TempDir dir;
    platform::NoSyncFs base;
    FaultFs faults(base);
    // Declared after `faults` and before the handle. Destruction runs the other way round, so the
    // handle closes while the counting file system is still installed.
    platform::ScopedFs guard(faults);
    auto db = Db::create(lifecycle_test::db_path(dir), false, checkpoint_options());
    ASSERT_TRUE(db) << outcome(db);
    ASSERT_TRUE(fill(**db));
    committed = snap_of(**db);
    ASSERT_TRUE(more(**db));
    // Counts from before the call are subtracted afterwards, so creation and filling are left out
    // and only the checkpoint's own writes and syncs remain.
    const uint64_t w = faults.count(Op::Write), s = faults.count(Op::Sync);
    ASSERT_TRUE(checkpoint(**db));
    checkpointed = snap_of(**db);
    calls[Op::Write] = faults.count(Op::Write) - w;
    calls[Op::Sync] = faults.count(Op::Sync) - s;
  }
  ASSERT_EQ(committed.record, "{}");
  ASSERT_NE(checkpointed.record, "{}");
  // If both states looked the same, the comparisons after a fault could not tell a lost commit
  // from a finished one.
  EXPECT_NE(committed.data, checkpointed.data);
  // Without these lower bounds the loops below could run zero times and pass.
  ASSERT_GE(calls[Op::Write], 2u);
  ASSERT_GE(calls[Op::Sync], 1u);

  size_t runs = 0;
  for (Op op : {Op::Write, Op::Sync}) {
    // Not sticky fails just the nth call; sticky fails that call and those after it, so the
    // engine's own cleanup meets errors as well.
    for (bool sticky : {false, true}) {
      for (uint64_t n = 1; n <= calls[op]; ++n) {
        const std::string what = std::string(op == Op::Write ? "write " : "sync ") + std::to_string(n) + " of " +
                                 std::to_string(calls[op]) + (sticky ? " and later" : "") + " failing";
        orvtest::TempDir dir;
        const std::string path = lifecycle_test::db_path(dir);
        platform::NoSyncFs base;
        FaultFs faults(base);
        {
          platform::ScopedFs guard(faults);
          auto db = Db::create(path, false, checkpoint_options());
          ASSERT_TRUE(db) << outcome(db);
          ASSERT_TRUE(fill(**db));
          ASSERT_TRUE(more(**db));
          // Armed only after the uncommitted batches are in, so n walks through the checkpoint's
          // calls as counted in the reference run.
          faults.fail_nth(op, n, EIO, sticky);
          auto r = checkpoint(**db);
          EXPECT_FALSE(r) << what;
          // Cleared first, so that destroying the handle on the next step runs on a working file
          // system.
          faults.clear_faults();
          // The handle refuses or holds a state a reopen also finds.
          db->reset();
        }
        ++runs;
        auto re = Db::open_with(path, checkpoint_options());
        ASSERT_TRUE(re) << what << ": " << outcome(re);
        const Snap s = snap_of(**re);
        // The failure may come before or after the commit took effect in the file, so both whole
        // states are accepted, but never a mixture.
        EXPECT_TRUE(s == committed || s == checkpointed) << what << "\n" << show(s);
        // The reopened database takes the next checkpoint (after the writes
        // again when they were lost).
        if (s == committed) {
          ASSERT_TRUE(more(**re)) << what;
        }
        auto again = checkpoint(**re);
        EXPECT_TRUE(again) << what << ": " << outcome(again);
        EXPECT_EQ(snap_of(**re), checkpointed) << what;
      }
    }
  }
  // Each call is tried twice, once alone and once sticky.
  EXPECT_EQ(runs, 2 * (calls[Op::Write] + calls[Op::Sync]));
}

// ---- the crash matrix ----

constexpr int kSteps = 3;

// Step 0: created; 1: filled and committed; 2: checkpointed.
crash_test::Outcome run_workload(const std::string& path, uint64_t crash_before, const crash_test::CutChoice* cut,
                                 uint64_t seed, std::vector<Snap>* record) {
  return crash_test::run_crash(crash_before, cut, seed, [&] {
    // -1 means that not even the creation was acknowledged.
    int acked = -1;
    auto ack = [&](Db& db) {
      ++acked;
      // One snapshot per acknowledged step, so the position in `record` equals the step number.
      if (record) record->push_back(snap_of(db));
    };
    auto db = Db::create(path, false, checkpoint_options());
    if (!db) return acked;
    ack(**db);
    if (!fill(**db)) return acked;
    ack(**db);
    // The batches and the checkpoint form one step, because the batches are first committed by the
    // checkpoint. A crash between them still counts as step 1 acknowledged.
    if (!more(**db) || !checkpoint(**db)) return acked;
    ack(**db);
    return acked;
  });
}

// Checks a crashed file in a fixed order: read-only opens first, then a writable open with a
// repair if needed, then a new checkpoint. Problems are collected as text, not asserted, so the
// matrix can go on to the next crash point.
crash_test::Recovered check_recovered(const std::string& path, int acked, const std::vector<Snap>& snaps,
                                      bool may_tear) {
  crash_test::Recovered out;
  const std::vector<Snap> allowed = crash_test::allowed_states(snaps, acked);
  auto allowed_text = [&] {
    std::string t;
    for (const Snap& s : allowed) t += "--- allowed:\n" + show(s);
    return t;
  };
  std::error_code ec;
  // A missing file is fine only while the creation was unacknowledged.
  if (!std::filesystem::exists(path, ec)) {
    if (acked >= 0) out.faults.push_back("the database file is gone after step " + std::to_string(acked));
    out.kind = crash_test::Recovered::NoDatabase;
    return out;
  }
  std::optional<Snap> seen;
  // Both opens are read-only, so they show the file as the crash left it, before the writable open
  // can change it. They must also agree with each other on the data.
  for (bool full : {false, true}) {
    auto r = Db::open_with(path, checkpoint_options(true, full));
    if (!r) {
      // A crash inside the creation may leave a file no open accepts.
      if (acked < 0) return out;
      out.faults.push_back(std::string("read-only open") + (full ? " with full scan" : "") +
                           " refused: " + outcome(r));
      continue;
    }
    const Snap s = snap_of(**r);
    if (std::find(allowed.begin(), allowed.end(), s) == allowed.end() || (seen && s.data != seen->data))
      out.faults.push_back(std::string("read-only open") + (full ? " with full scan" : "") + " holds:\n" + show(s) +
                           allowed_text());
    if (!seen) seen = s;
  }
  // Neither open worked, and the reasons are already in `faults`.
  if (!seen) return out;
  // LastAcked means that the file shows exactly the last acknowledged step. Another allowed state
  // means that the step in progress had already taken effect.
  out.kind = acked >= 0 && *seen == snaps[static_cast<size_t>(acked)] ? crash_test::Recovered::LastAcked
                                                                       : crash_test::Recovered::InFlight;
  auto w = Db::open_with(path, checkpoint_options());
  if (!w) {
    const std::string m = w.error().to_string();
    // A refusal is accepted only if this cut could tear a write and the message reports an unclear
    // boundary. In other cases it is a fault.
    if (!may_tear || !crash_test::ambiguous_boundary(m)) {
      out.faults.push_back("writable open refused: " + m);
      return out;
    }
    // A torn superblock: the repair keeps what the read-only opens showed.
    out.kind = crash_test::Recovered::Ambiguous;
    auto repaired = repair_file(path, checkpoint_options());
    if (!repaired) {
      out.faults.push_back("repair refused: " + outcome(repaired));
      return out;
    }
    w = Db::open_with(path, checkpoint_options());
    if (!w) {
      out.faults.push_back("writable open after the repair refused: " + outcome(w));
      return out;
    }
  }
  // Compares the whole snapshot, so neither a writable open nor a repair may change the records,
  // cells or checkpoint record that readers saw.
  if (snap_of(**w) != *seen) out.faults.push_back("writable open holds:\n" + show(snap_of(**w)));
  // The recovered database takes a checkpoint.
  auto c = checkpoint(**w);
  if (!c) out.faults.push_back("checkpoint after recovery: " + outcome(c));
  return out;
}

TEST(CheckpointFaults, CrashAtEveryPointKeepsACommittedState) {
  register_hooks();
  std::vector<Snap> snaps;
  uint64_t total = 0;
  {
    orvtest::TempDir dir;
    const crash_test::Outcome ref = run_workload((dir / "t.orvdb").string(), 0, nullptr, 0, &snaps);
    // Steps are numbered from 0, so three finished steps give 2. Otherwise the reference snapshots
    // would be incomplete.
    ASSERT_EQ(ref.acked, kSteps - 1);
    total = ref.points;
  }
  ASSERT_EQ(snaps.size(), static_cast<size_t>(kSteps));
  EXPECT_NE(snaps[1].data, snaps[2].data);
  EXPECT_EQ(snaps[1].record, "{}");
  EXPECT_NE(snaps[2].record, "{}");
  // Each run takes its crash point as the seed too, so a reported failure can be repeated with the
  // same numbers.
  const crash_test::MatrixReport rep = crash_test::run_matrix(
      total, kSteps,
      [](const std::string& path, uint64_t k, const crash_test::CutChoice& cut) {
        return run_workload(path, k, &cut, k, nullptr);
      },
      [&snaps](const std::string& path, const crash_test::Outcome& o, const crash_test::CutChoice& cut) {
        return check_recovered(path, o.acked, snaps, cut.may_tear);
      });
  // Copied because operator[] may insert a missing kind, which the const report does not allow.
  std::map<crash_test::Recovered::Kind, size_t> kinds = rep.kinds;
  // Shows that the matrix really reached each kind of outcome, so that the checks for it did not
  // pass unused.
  EXPECT_GT(kinds[crash_test::Recovered::LastAcked], 0u);
  EXPECT_GT(kinds[crash_test::Recovered::InFlight], 0u);
  EXPECT_GT(kinds[crash_test::Recovered::Ambiguous], 0u);  // repaired, then checkpointed
  crash_test::expect_no_faults(rep, total);
}

}  // namespace
}  // namespace orvdb::db::maint
