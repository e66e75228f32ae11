/*
 * Builds small databases with a writer handle, reopens the file on fresh handles and checks that a
 * load through the directory root yields the same state as a full scan. LoadFx carries the flow:
 * blocks are appended and registered through sync_scan, flush() puts them into a root, and load()
 * opens a new handle with a chosen root offset. describe_state turns a handle into text and
 * same_state compares two such texts. The damage tests append altered roots or runs, or flip bytes
 * on disk, and expect an exact warning and the scan's state. Failing reads must instead fail the
 * load.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/storage/db.h"
#include "engine/storage/db_blocks_testutil.h"
#include "engine/storage/db_testutil.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

using db_test::add;
using db_test::message;
using nat::Nat;

// Serves maps and sets alike, yielding the map's key or the set's element. Sorting makes the text
// built from the keys independent of the container's iteration order, so two handles that were
// filled in different orders can be compared.
template <class M>
std::vector<LaneKey> sorted_keys(const M& m) {
  std::vector<LaneKey> keys;
  for (const auto& kv : m) {
    // kv is a const reference, so its type must be decayed before it can equal LaneKey. The branch
    // that does not fit the element type is discarded at compile time.
    if constexpr (std::is_same_v<std::decay_t<decltype(kv)>, LaneKey>)
      keys.push_back(kv);
    else
      keys.push_back(kv.first);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// LaneKey{3, 0} becomes "3/0".
std::string lane_name(const LaneKey& k) { return k.realm.to_string() + "/" + std::to_string(k.lane); }

// The whole storage state a load produces, as text; the pending counters and
// the directory's own bookkeeping are left out (they differ by design
// between a load from the root and a full scan).
std::string describe_state(StorageDb& d) {
  // Keys and values go out in a fixed order with one fact per line, so that same_state can point
  // at the first fact that differs.
  std::ostringstream o;
  for (const LaneKey& k : sorted_keys(d.dense)) {
    const DenseKeyIndex& idx = d.dense.at(k);
    o << "dense " << lane_name(k) << " records=" << idx.dense_records << " shapes=";
    for (uint64_t s : idx.shapes) o << s << ",";
    o << "\n";
    // Collecting through the source brings entries held in memory and entries kept in directory
    // pages into one list ordered by start. That makes a handle with runs comparable to one with
    // pending entries; it also means that this function reads pages.
    auto all = idx.segments.collect_by_start(d.source<DenseSegment>());
    // A fatal assertion cannot be used in a function that returns a string. The failed expectation
    // already marks the test, and the loop goes on with the next lane.
    EXPECT_TRUE(all) << message(all);
    if (!all) continue;
    for (const DenseSegment& e : *all)
      o << "  [" << e.u_start.to_string() << "," << e.u_end.to_string() << "] shape=" << e.shape
        << " count=" << e.count << " bid=" << e.block_id << " off=" << e.block_off << " payload=" << e.payload_off
        << "+" << e.payload_len << " table=" << e.table_off << ".." << e.table_end << " lane=" << int(e.lane)
        << " realm=" << e.realm.to_string() << "\n";
  }
  for (const LaneKey& k : sorted_keys(d.sparse)) {
    const SparseKeyIndex& idx = d.sparse.at(k);
    o << "sparse " << lane_name(k) << " groups=" << idx.sparse_groups << " cells=" << idx.sparse_cells << "\n";
    auto all = idx.segments.collect_by_start(d.source<SparseSegment>());
    EXPECT_TRUE(all) << message(all);
    if (!all) continue;
    for (const SparseSegment& e : *all)
      o << "  [" << e.u_start.to_string() << "," << e.u_end.to_string() << "] g=" << e.groups << " c=" << e.cells
        << " bid=" << e.block_id << " off=" << e.block_off << " data=" << e.data_off << " len=" << e.payload_len
        << " lane=" << int(e.lane) << " realm=" << e.realm.to_string() << "\n";
  }
  for (const LaneKey& k : sorted_keys(d.deletes)) {
    // The newest delete per u, wherever it is kept.
    const directory::DelIndex& idx = d.deletes.at(k);
    std::map<Nat, uint64_t> newest;
    // operator[] starts an unseen u at 0, so max takes the first block id as it is and later keeps
    // the larger one. If u 7 is pending at block 5 and indexed at block 9, the text says 7@9. The
    // map also keeps the u values ascending.
    for (const auto& [u, bid] : idx.pending) newest[u] = std::max(newest[u], bid);
    auto all = idx.index.collect_by_start(d.source<directory::DelEntry>());
    EXPECT_TRUE(all) << message(all);
    if (all)
      for (const auto& e : *all) newest[e.u] = std::max(newest[e.u], e.block_id);
    o << "deletes " << lane_name(k) << ":";
    for (const auto& [u, bid] : newest) o << " " << u.to_string() << "@" << bid;
    o << "\n";
  }
  for (const LaneKey& k : sorted_keys(d.lane_max_u)) o << "max_u " << lane_name(k) << "=" << d.lane_max_u.at(k).to_string() << "\n";
  for (const LaneKey& k : sorted_keys(d.lane_data_max_bid))
    o << "data_max_bid " << lane_name(k) << "=" << d.lane_data_max_bid.at(k) << "\n";
  for (const LaneKey& k : sorted_keys(db_test::marks(d).overlay_lanes)) o << "overlay " << lane_name(k) << "\n";
  for (const LaneKey& k : sorted_keys(d.overlap_lanes)) o << "overlap " << lane_name(k) << "\n";
  auto info = d.checkpoint_info.to_json();
  // next_block_id, data_end and the covered block id are part of the comparison, so a load from
  // the root must also agree with the scan on where the data ends and how far it has been covered.
  o << "has_overlays=" << db_test::marks(d).has_overlays << " data_max_bid=" << d.data_max_bid << " system_off=" << d.dir.system_off
    << " config_off=" << d.dir.config_off << " checkpoint_off=" << d.dir.checkpoint_off
    << " max_db_size=" << d.max_db_size << " constants=" << d.math_constants_stored
    << " checkpoint=" << (info ? *info : "?") << " next_block_id=" << d.next_block_id << " data_end=" << d.data_end
    << " covered=" << d.dir.covered_block_id << "\n";
  return o.str();
}

// Compares two state texts; on a difference names the first differing line
// instead of printing both texts whole.
::testing::AssertionResult same_state(const std::string& a, const std::string& b) {
  // Both texts come from describe_state, which ends each line with a newline. Unequal texts
  // therefore differ in some line, and the endless loop below returns there.
  if (a == b) return ::testing::AssertionSuccess();
  std::istringstream sa(a), sb(b);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool ha = static_cast<bool>(std::getline(sa, la)), hb = static_cast<bool>(std::getline(sb, lb));
    if (!ha) la = "<end>";
    if (!hb) lb = "<end>";
    if (la != lb)
      return ::testing::AssertionFailure() << "state line " << line << " differs:\n  " << la << "\n  " << lb;
  }
}

// Changes the flush threshold alone; the other settings keep their defaults.
config::Config small_flushes(uint64_t flush_blocks) {
  config::Config cfg;
  cfg.directory.flush_blocks = flush_blocks;
  return cfg;
}

// A writer that appends blocks, registers them through the scan as an open
// would, and flushes the directory; loads run on fresh handles over the file.
struct LoadFx {
  // Declared before the handles on purpose: members are built in this order and destroyed in
  // reverse, so the directory exists when the writer is made and outlives both handles.
  orvtest::TempDir dir;
  std::unique_ptr<StorageDb> w;
  std::unique_ptr<StorageDb> db;  // the last loaded handle
  uint64_t record_off = 0;
  // The SYSTEM record as the writer's last scan returned it; a load is expected to return an equal
  // one.
  val::Val record;

  // Appends a SYSTEM record with empty cells before the first scan, which starts at kBlocksStart
  // and takes the record from there. EXPECT is used because a constructor cannot contain a fatal
  // assertion.
  explicit LoadFx(uint64_t flush_blocks = 1) : w(db_test::make_db(dir.path(), small_flushes(flush_blocks))) {
    record = val::Val::dict();
    record.set("cells", val::Val::dict());
    auto r = db_test::append_system_record(*w, record);
    EXPECT_TRUE(r) << message(r);
    record_off = r ? r->first : 0;
    sync_scan(format::kBlocksStart);
  }
  // Registers the blocks from `from` to the end in the writer.
  void sync_scan(uint64_t from) {
    // A scan from the first block finds the SYSTEM record by itself. One that starts later may not
    // meet any, so it is given the record known so far; what it returns replaces that record.
    std::optional<val::Val> known;
    if (from > format::kBlocksStart) known = record;
    auto r = w->open_scan_range(from, w->storage.len(), known);
    ASSERT_TRUE(r) << message(r);
    record = *r;
  }
  std::pair<uint64_t, uint64_t> write(uint8_t kind, const std::vector<uint8_t>& payload, uint16_t flags = 0) {
    // Taken before the append, since the length at this point is where the scan has to begin to
    // cover the new block.
    uint64_t from = w->storage.len();
    auto placed = add(*w, kind, payload, flags);
    sync_scan(from);
    return placed;
  }
  // Asks for a flush; whether one takes place depends on the writer's flush_blocks setting. A new
  // root shows up in w->dir.root_off.
  void flush() {
    auto r = w->maybe_flush_directory(1);
    ASSERT_TRUE(r) << message(r);
  }
  // Loads a fresh handle over the file as the open does.
  Result<val::Val> load(std::optional<uint64_t> root = std::nullopt, std::optional<uint64_t> boundary = std::nullopt,
                        bool full_scan = false) {
    // The new handle reads the file itself, so the writer's storage is flushed first.
    EXPECT_TRUE(w->storage.flush());
    // Replaces the handle of the previous load, so references into the old one end here. A test
    // that still needs the old state must have described it before calling load again.
    db = db_test::reopen(dir / db_test::kDbName, small_flushes(1));
    // Without an argument the writer's current root is used; an explicit 0 stands for a database
    // without a root.
    db->current_super.dir_root = root ? *root : w->dir.root_off;
    db->next_block_id = w->next_block_id;
    db->full_scan = full_scan;
    // The boundary is the end of the committed range and defaults to the file's length. A test
    // passes a smaller one to cut the range inside a block.
    return db->load_storage_state(boundary ? *boundary : db->storage.len());
  }
  // Appends a copy of the current root changed by `edit`; returns its offset.
  uint64_t edited_root(const std::function<void(val::Val&)>& edit) {
    auto block = w->read_block(w->dir.root_off);
    EXPECT_TRUE(block) << message(block);
    // The JSON lies behind four bytes and a varint length. Reading the length moves pos to the
    // start of the JSON; the value itself is not needed here.
    size_t pos = 4;
    EXPECT_TRUE(nat::get_vu_u64(block->second, pos, "root length"));
    auto root = directory::root_json(block->second, pos);
    EXPECT_TRUE(root) << message(root);
    edit(*root);
    auto json = root->to_json();
    EXPECT_TRUE(json);
    return raw_root(*json);
  }
  // Frames the given JSON as a root and appends it, again without registering it in the writer.
  uint64_t raw_root(std::string_view json) {
    return add(*w, format::kDirectory, directory::encode_root_frame(json)).first;
  }
};

// A small database: dense data in two lanes, sparse data, deletes, a
// DB_CONFIG and a checkpoint block, flushed into a root.
struct BaseFx : LoadFx {
  uint64_t config_off = 0, checkpoint_off = 0, data_off = 0;
  // The threshold stays at 1000 while the blocks are written and is lowered to 1 just before
  // flush(), so that these few blocks suffice for a root. Lane 0 of realm 3 gets u 1 to 50 and 51
  // to 100, which do not overlap; the block flagged NR starts at u 20 but belongs to the other
  // lane.
  BaseFx() : LoadFx(1000) {
    data_off = write(format::kData, db_test::dense_payload(3, 7, 1, 50)).first;
    write(format::kData, db_test::dense_payload(3, 8, 51, 50));
    write(format::kData, db_test::dense_payload(3, 7, 20, 5), format::kFlagLaneNR);
    write(format::kSparse, db_test::sparse_payload(4, 10, 20, 1, 2));
    write(format::kRecordDelete, db_test::delete_payload(3, 7));
    config_off =
        write(format::kDbConfig,
              db_test::text_payload(R"({"contract":"ORVDB_DB_CONFIG_V015","max_db_size_bytes":99999999})"))
            .first;
    checkpoint_off = write(format::kCheckpoint, db_test::checkpoint_payload(R"({"c":1})")).first;
    w->config.directory.flush_blocks = 1;
    flush();
    EXPECT_NE(w->dir.root_off, 0u);
  }
};

TEST(Load, FromTheRootEqualsAFullScan) {
  BaseFx fx;
  auto from_root = fx.load();
  ASSERT_TRUE(from_root) << message(from_root);
  StorageDb& r = *fx.db;
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.dir.from_root);
  EXPECT_FALSE(r.dir.root_unusable);
  EXPECT_EQ(r.dir.root_off, fx.w->dir.root_off);
  EXPECT_EQ(r.dir.runs, fx.w->dir.runs);
  // The flush took in what was written, so nothing remains for the scan behind the root.
  EXPECT_EQ(r.dir.pending_entries, 0u);
  EXPECT_EQ(r.dir.config_off, fx.config_off);
  EXPECT_EQ(r.dir.checkpoint_off, fx.checkpoint_off);
  EXPECT_EQ(r.max_db_size, 99999999u);
  EXPECT_EQ(*from_root, fx.record);
  // The segment indexes hold runs only; no page was read.
  EXPECT_TRUE(r.dense.at(LaneKey{3, 0}).segments.entries().empty());
  {
    // The guard ends with this block, before describe_state goes through the page source.
    CacheGuard g(*r.caches);
    EXPECT_TRUE(g->dir_pages.empty());
  }
  // Must come after the cache check, because collecting the segments reads pages, and before the
  // next load, which destroys the handle r refers to.
  const std::string root_state = describe_state(r);

  // A full scan ignores the good root and records no warning.
  auto scanned = fx.load(std::nullopt, std::nullopt, true);
  ASSERT_TRUE(scanned) << message(scanned);
  EXPECT_TRUE(fx.db->warnings.empty());
  EXPECT_FALSE(fx.db->dir.from_root);
  EXPECT_EQ(fx.db->dir.root_off, 0u);
  // Three dense blocks, one sparse block and one delete make five. The SYSTEM, config and
  // checkpoint blocks add no pending entry.
  EXPECT_EQ(fx.db->dir.pending_entries, 5u);
  EXPECT_TRUE(same_state(describe_state(*fx.db), root_state));

  // Without a root: a full scan, no warning.
  auto none = fx.load(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(fx.db->warnings.empty());
  EXPECT_TRUE(same_state(describe_state(*fx.db), root_state));
}

TEST(Load, TailBehindTheRootIsScannedAsPending) {
  BaseFx fx;
  // The writes below are not followed by a flush, so this root stays the newest and the three
  // blocks form its tail.
  const uint64_t root = fx.w->dir.root_off;
  fx.write(format::kData, db_test::dense_payload(3, 7, 101, 10));
  fx.write(format::kRecordDelete, db_test::delete_payload(3, 105));
  fx.write(format::kSecondaryPages, db_test::text_payload("pp"));
  auto r = fx.load(root);
  ASSERT_TRUE(r) << message(r);
  EXPECT_TRUE(fx.db->dir.from_root);
  // The dense block and the delete count as pending; the secondary pages block has a counter of
  // its own, checked next.
  EXPECT_EQ(fx.db->dir.pending_entries, 2u);
  EXPECT_EQ(fx.db->dir.tail_secondary_pages, 1u);
  // The one segment held in memory is the tail's, starting at u 101. The two flushed segments of
  // this lane stay in the run.
  EXPECT_EQ(fx.db->dense.at(LaneKey{3, 0}).segments.entries().size(), 1u);
  EXPECT_EQ(fx.db->data_end, fx.db->storage.len());
  const std::string root_state = describe_state(*fx.db);
  ASSERT_TRUE(fx.load(root, std::nullopt, true));
  EXPECT_TRUE(same_state(describe_state(*fx.db), root_state));
}

TEST(Load, RootsOutsideTheCommittedRangeFallBackToAScan) {
  BaseFx fx;
  const uint64_t root = fx.w->dir.root_off;
  const uint64_t end = fx.w->storage.len();
  // One offset lies before the blocks, one exactly at the end of the range and one behind it; the
  // end itself is already outside.
  for (uint64_t bad : {uint64_t{4096}, end, end + 8}) {
    SCOPED_TRACE(bad);
    auto r = fx.load(bad);
    ASSERT_TRUE(r) << message(r);
    ASSERT_EQ(fx.db->warnings.size(), 1u);
    EXPECT_EQ(fx.db->warnings[0],
              "block directory root at byte " + std::to_string(bad) + " outside the committed range; full scan");
    EXPECT_TRUE(fx.db->dir.root_unusable);
    EXPECT_FALSE(fx.db->dir.from_root);
  }
  // A root that ends behind the boundary is not used; the scan up to a
  // boundary inside the root block then fails.
  auto r = fx.load(root, root + 8);
  // The load as a whole fails here, so r is not asserted. The warning about the root is recorded
  // before the scan reaches the cut block and returns its error.
  ASSERT_GE(fx.db->warnings.size(), 1u);
  EXPECT_EQ(fx.db->warnings[0], "block directory at byte " + std::to_string(root) +
                                    " not usable (block directory: root behind the commit boundary); full scan");
  EXPECT_EQ(message(r), "system bootstrap: incomplete commit block");
}

// A number of n decimal digits: digits(4) is "1000". n must be at least 1, since n - 1 would wrap
// around at 0.
std::string digits(size_t n) { return "1" + std::string(n - 1, '0'); }

TEST(Load, DamagedRootsFallBackWithTheirReason) {
  // One change to an otherwise good root and the reason the warning must give. The edit also
  // receives the fixture, because block offsets are known only once it has been built.
  struct Case {
    const char* name;
    std::function<void(val::Val&, BaseFx&)> edit;
    std::string detail;  // "" = usable
  };
  // The returned function holds its own value but just the pointer of the key, so keys must
  // outlive it, as string literals do.
  auto set = [](const char* key, val::Val v) {
    return [key, v](val::Val& root, BaseFx&) { root.set(key, v); };
  };
  // Changes the first key record. The list is accessed unchecked, which relies on the fixture's
  // root having at least one key.
  auto key0 = [](const char* key, val::Val v) {
    return [key, v](val::Val& root, BaseFx&) { (*root.get_mut("keys")->if_list())[0].set(key, v); };
  };
  // Each case breaks one rule, so the reason in the warning comes from that check. The last two
  // mark the limit for a number's length: 1001 digits are refused and 1000 accepted.
  std::vector<Case> cases = {
      {"version", set("v", 2), "block directory: unknown root version"},
      {"runs not a list", set("runs", 5), "block directory: root runs"},
      {"run in the superblock", set("runs", val::List{4096}), "block directory: run offset"},
      {"run twice",
       [](val::Val& root, BaseFx&) {
         // Listing the same offset twice breaks the strict order, which requires each run to lie
         // behind the one before it.
         val::Val off = (*root.get("runs")->if_list())[0];
         root.set("runs", val::List{off, off});
       },
       "block directory: root runs not strictly ascending"},
      {"run is a data block",
       [](val::Val& root, BaseFx& fx) { root.set("runs", val::List{val::Val(fx.data_off)}); },
       "block directory: block at byte {data} is no directory run"},
      {"keys", set("keys", val::Val::dict()), "block directory: root keys"},
      {"key lane 2", key0("lane", 2), "block directory: key lane"},
      {"key realm negative", key0("realm", -1), "block directory: key realm"},
      {"dense_records -1", key0("dense_records", -1), "block directory: key field dense_records"},
      {"sparse_cells text", key0("sparse_cells", "1"), "block directory: key field sparse_cells"},
      {"data_max_bid missing",
       [](val::Val& root, BaseFx&) { (*root.get_mut("keys")->if_list())[0].remove("data_max_bid"); },
       "block directory: key field data_max_bid"},
      {"shapes not a list", key0("shapes", 1), "block directory: key shapes"},
      {"shape negative", key0("shapes", val::List{-1}), "block directory: shape id"},
      {"dense aggregate without runs",
       [](val::Val& root, BaseFx&) {
         // The fixture writes nothing for realm 77, so the five dense records claimed here have no
         // dense run to back them.
         val::Val rec = (*root.get("keys")->if_list())[0];
         rec.set("realm", 77);
         rec.set("dense_records", 5);
         root.get_mut("keys")->push(rec);
       },
       "block directory: dense aggregate without dense runs"},
      {"root data_max_bid", [](val::Val& root, BaseFx&) { root.remove("data_max_bid"); },
       "block directory: root field data_max_bid"},
      {"system_off in the superblock", set("system_off", 4096), "block directory: root system offset"},
      {"system_off at a data block",
       [](val::Val& root, BaseFx& fx) { root.set("system_off", val::Val(fx.data_off)); },
       "block directory: block at byte {data} is no SYSTEM block"},
      {"system_off missing", [](val::Val& root, BaseFx&) { root.remove("system_off"); },
       "block directory: root field system_off"},
      {"config at a checkpoint",
       [](val::Val& root, BaseFx& fx) { root.set("config_off", val::Val(fx.checkpoint_off)); },
       "block directory: root field config_off: wrong block type"},
      {"checkpoint at a config",
       [](val::Val& root, BaseFx& fx) { root.set("checkpoint_off", val::Val(fx.config_off)); },
       "block directory: root field checkpoint_off: wrong block type"},
      {"config_off in the superblock", set("config_off", 100), "block directory: root field config_off"},
      {"secondary not a list", set("secondary", 1), "block directory: root secondary"},
      {"secondary of two items", set("secondary", val::List{val::Val(val::List{1, 0})}), "block directory: secondary offset"},
      {"secondary at a data block",
       [](val::Val& root, BaseFx& fx) { root.set("secondary", val::List{val::Val(val::List{1, 0, val::Val(fx.data_off)})}); },
       "block directory: block at byte {data} is no SECONDARY block"},
      {"number of 1001 digits", set("x", val::Val::from_json(digits(1001)).value()),
       "block directory: root number too long"},
      {"number of 1000 digits", set("x", val::Val::from_json(digits(1000)).value()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case keeps the edited root of one case out of the scan of the next.
    BaseFx fx;
    uint64_t root = fx.edited_root([&](val::Val& v) { c.edit(v, fx); });
    auto r = fx.load(root);
    ASSERT_TRUE(r) << message(r);
    if (c.detail.empty()) {
      // The streamed message is evaluated only if the expectation fails, so warnings[0] is not
      // touched while the list is empty.
      EXPECT_TRUE(fx.db->warnings.empty()) << fx.db->warnings[0];
      EXPECT_TRUE(fx.db->dir.from_root);
      continue;
    }
    std::string detail = c.detail;
    // The data block's offset differs from what a constant table could hold, so the six characters
    // of the placeholder are replaced once the fixture exists.
    if (auto i = detail.find("{data}"); i != std::string::npos) detail.replace(i, 6, std::to_string(fx.data_off));
    ASSERT_EQ(fx.db->warnings.size(), 1u);
    EXPECT_EQ(fx.db->warnings[0],
              "block directory at byte " + std::to_string(root) + " not usable (" + detail + "); full scan");
    EXPECT_TRUE(fx.db->dir.root_unusable);
    EXPECT_FALSE(fx.db->dir.from_root);
    // The fallback also has to clear what the attempt with the root may have set: no run and no
    // root offset may remain.
    EXPECT_TRUE(fx.db->dir.runs.empty());
    EXPECT_EQ(fx.db->dir.root_off, 0u);
    // The fallback state is the full scan's, not a mix with the partial load.
    const std::string fallback = describe_state(*fx.db);
    // The same damaged root is passed again, but full_scan makes the load ignore it. The text of
    // the fallback was taken first because this call replaces the handle.
    ASSERT_TRUE(fx.load(root, std::nullopt, true));
    EXPECT_TRUE(same_state(fallback, describe_state(*fx.db)));
  }
}

TEST(Load, KeyRecordValues) {
  BaseFx fx;
  // Booleans count as 0 or 1; sparse aggregates of a pair without sparse
  // runs are dropped; lane marks and max_u come from the record.
  uint64_t root = fx.edited_root([](val::Val& root) {
    val::List& keys = *root.get_mut("keys")->if_list();
    // Only the record of realm 3, lane 0 is changed. true must be read as a count of 1, and the
    // values 1 and "yes" must set the overlay and overlap marks although they are not booleans.
    for (val::Val& rec : keys)
      if (rec.get("realm")->as_i64() == 3 && rec.get("lane")->as_i64() == 0) {
        rec.set("dense_records", true);
        rec.set("max_u", 12345);
        rec.set("overlay", 1);
        rec.set("dense_overlap", "yes");
      }
    // No run carries realm 88. A dense count of 0 is accepted without runs, whereas a positive one
    // would reject the root. The sparse counts of 9 must vanish, and neither the 0 in data_max_bid
    // nor the empty max_u may create an entry.
    val::Val extra = val::Val::dict();
    extra.set("realm", 88);
    extra.set("lane", 1);
    extra.set("dense_records", 0);
    extra.set("shapes", val::List{});
    extra.set("sparse_groups", 9);
    extra.set("sparse_cells", 9);
    extra.set("data_max_bid", 0);
    extra.set("max_u", val::Val());
    keys.push_back(extra);
    root.set("config_off", 0);
    root.set("checkpoint_off", 0);
  });
  auto r = fx.load(root);
  ASSERT_TRUE(r) << message(r);
  StorageDb& d = *fx.db;
  ASSERT_TRUE(d.warnings.empty()) << d.warnings[0];
  LaneKey k{3, 0};
  EXPECT_EQ(d.dense.at(k).dense_records, 1u);
  EXPECT_EQ(d.lane_max_u.at(k), Nat(12345));
  EXPECT_TRUE(db_test::marks(d).overlay_lanes.contains(k));
  EXPECT_TRUE(d.overlap_lanes.contains(k));
  LaneKey extra{88, 1};
  EXPECT_FALSE(d.sparse.contains(extra));
  EXPECT_FALSE(d.lane_max_u.contains(extra));
  EXPECT_FALSE(d.lane_data_max_bid.contains(extra));
  // config_off and checkpoint_off 0: nothing applied.
  EXPECT_EQ(d.dir.config_off, 0u);
  // The config block on disk still says 99999999, so the default size below shows that it was not
  // applied.
  EXPECT_EQ(d.dir.checkpoint_off, 0u);
  EXPECT_EQ(d.max_db_size, kDefaultMaxDbSize);
  EXPECT_EQ(d.checkpoint_info, val::Val::dict());
}

TEST(Load, DamagedRootFramesAndPagesListedTwice) {
  {
    BaseFx fx;
    // A frame whose length does not match its payload.
    std::vector<uint8_t> frame = directory::encode_root_frame("{}");
    frame.push_back(' ');
    uint64_t root = add(*fx.w, format::kDirectory, frame).first;
    ASSERT_TRUE(fx.load(root));
    ASSERT_EQ(fx.db->warnings.size(), 1u);
    EXPECT_EQ(fx.db->warnings[0],
              "block directory at byte " + std::to_string(root) + " not usable (block directory: root length); full scan");
  }
  {
    BaseFx fx;
    // The block is intact but of the wrong kind, so the refusal comes from the kind and not from a
    // checksum.
    ASSERT_TRUE(fx.load(fx.data_off));
    ASSERT_EQ(fx.db->warnings.size(), 1u);
    EXPECT_EQ(fx.db->warnings[0], "block directory at byte " + std::to_string(fx.data_off) +
                                      " not usable (block directory: block at byte " + std::to_string(fx.data_off) +
                                      " is no directory root); full scan");
  }
  {
    // A second run that lists the pages of the first.
    BaseFx fx;
    const uint64_t run = fx.w->dir.runs.at(0).offset;
    auto block = fx.w->read_block(run);
    ASSERT_TRUE(block);
    auto decoded = directory::decode_run(block->second, run);
    ASSERT_TRUE(decoded) << message(decoded);
    // The copy has its own offset but refers to the same pages as the first run.
    uint64_t copy = add(*fx.w, format::kDirectory, directory::encode_run(0, decoded->second)).first;
    // The copy was appended later, so the two offsets ascend and the order check passes; that lets
    // the load get as far as the pages.
    uint64_t root = fx.edited_root([&](val::Val& root) { root.set("runs", val::List{val::Val(run), val::Val(copy)}); });
    ASSERT_TRUE(fx.load(root));
    ASSERT_EQ(fx.db->warnings.size(), 1u);
    EXPECT_EQ(fx.db->warnings[0], "block directory at byte " + std::to_string(root) +
                                      " not usable (block directory: page at byte " +
                                      std::to_string(decoded->second.at(0).pages.at(0).offset) +
                                      " listed twice); full scan");
  }
  {
    // One run that lists the same part twice.
    BaseFx fx;
    const uint64_t run = fx.w->dir.runs.at(0).offset;
    auto block = fx.w->read_block(run);
    ASSERT_TRUE(block);
    auto decoded = directory::decode_run(block->second, run);
    ASSERT_TRUE(decoded) << message(decoded);
    std::vector<directory::PartOut> parts = decoded->second;
    // The repeated part is the last one, so the first page seen twice is that part's first page,
    // as the expected text says.
    parts.push_back(decoded->second.back());
    uint64_t twice = add(*fx.w, format::kDirectory, directory::encode_run(0, parts)).first;
    uint64_t root = fx.edited_root([&](val::Val& root) { root.set("runs", val::List{val::Val(twice)}); });
    ASSERT_TRUE(fx.load(root));
    ASSERT_EQ(fx.db->warnings.size(), 1u);
    EXPECT_EQ(fx.db->warnings[0], "block directory at byte " + std::to_string(root) +
                                      " not usable (block directory: page at byte " +
                                      std::to_string(decoded->second.back().pages.at(0).offset) +
                                      " listed twice); full scan");
  }
}

TEST(Load, ReadErrorsFailTheLoadWhileDamageFallsBack) {
  BaseFx fx;
  // With a tail the load reads both the directory blocks and the blocks behind the root, so the
  // failing read can fall into either phase.
  fx.write(format::kData, db_test::dense_payload(3, 7, 200, 3));  // a tail
  const uint64_t root = fx.w->dir.root_off;
  ASSERT_TRUE(fx.w->storage.flush());
  const uint64_t end = fx.w->storage.len();
  // Every single failing read, wherever it falls, fails the load with Io.
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    auto d = db_test::reopen(fx.dir / db_test::kDbName);
    d->current_super.dir_root = root;
    platform::FaultFs faults;
    // Installed after the handle is opened, so the count starts with the load. Being declared
    // after faults, it is also removed before faults is destroyed.
    platform::ScopedFs scope(faults);
    faults.fail_nth(platform::FaultFs::Op::Read, n);
    auto r = d->load_storage_state(end);
    if (faults.count(platform::FaultFs::Op::Read) < n) {
      ASSERT_TRUE(r) << message(r);
      EXPECT_TRUE(d->dir.from_root);
      // Guards against a loop that proves nothing because hardly any read was counted.
      EXPECT_GT(n, 3u);
      break;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Io);
    // A read error says nothing about the directory's content, so it must not be turned into a
    // warning and a scan.
    EXPECT_TRUE(d->warnings.empty());
    ASSERT_LT(n, 1000u);
  }
  // A payload CRC mismatch in a run block falls back to the scan.
  const uint64_t run = fx.w->dir.runs.at(0).offset;
  // Read before the byte is flipped; the expected warning names the run by its block id.
  auto run_info = fx.w->read_header_at(run);
  ASSERT_TRUE(run_info);
  db_test::flip_byte(*fx.w, run + 32 + 5);
  auto r = fx.load(root);
  ASSERT_TRUE(r) << message(r);
  ASSERT_EQ(fx.db->warnings.size(), 1u);
  EXPECT_EQ(fx.db->warnings[0], "block directory at byte " + std::to_string(root) + " not usable (block " +
                                    std::to_string(run_info->block_id) + ": payload CRC mismatch); full scan");
  EXPECT_TRUE(fx.db->dir.root_unusable);
}

// Thousands of random blocks written with many small flushes (several runs
// and merges): the load from the root gives the state of a full scan, also
// when a directory block is damaged.
TEST(Load, DifferentialAgainstTheFullScan) {
  LoadFx fx(7);
  // The fixed seed lets a failing sequence be repeated.
  std::mt19937_64 rng(20240611);
  // Gives 0 to n - 1, so n must not be 0. The calls below add at least 1 to nu for that reason.
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Too large for 64 bits, so the long form of a realm is covered as well.
  const Nat big_realm = Nat::pow10(50);
  std::map<std::pair<int, uint8_t>, uint64_t> next_u;
  int records = 0;
  for (int i = 0; i < 2500; ++i) {
    const uint64_t from = fx.w->storage.len();
    const int r = static_cast<int>(pick(4));
    const Nat realm = r == 3 ? big_realm : Nat(r + 1);
    const auto lane = static_cast<uint8_t>(pick(2));
    const uint16_t flags = lane ? format::kFlagLaneNR : 0;
    // Starts at 0 for a new pair. The reference stays valid while other pairs are inserted, as
    // std::map does not move its elements.
    uint64_t& nu = next_u[{r, lane}];
    const uint64_t what = pick(100);
    if (what < 55) {
      // Mostly ascending dense batches, sometimes a rewrite of older u.
      uint64_t count = pick(12);
      // Realm 2 only ever ascends: its lanes never overlap.
      uint64_t lo = pick(10) == 0 && r != 1 ? 1 + pick(nu + 1) : nu + 1 + pick(3);
      add(*fx.w, format::kData, db_test::dense_payload(realm, 1 + pick(3), lo, count), flags);
      // A rewrite of old u must not move the mark back. The mark is one past the last u of the
      // batch: lo 21 with 5 records gives 26.
      nu = std::max(nu, lo + count);
    } else if (what < 75) {
      uint64_t lo = 1 + pick(nu + 5);
      add(*fx.w, format::kSparse, db_test::sparse_payload(realm, lo, lo + pick(9), 1 + pick(3), 1 + pick(5)), flags);
    } else if (what < 92) {
      // The u may lie above what has been written so far, so deletes without a matching record
      // occur too.
      add(*fx.w, format::kRecordDelete, db_test::delete_payload(realm, 1 + pick(nu + 3)), flags);
    } else if (what < 94) {
      // The size depends on i, so the state text shows whether the newest config block was the one
      // applied.
      add(*fx.w, format::kDbConfig,
          db_test::text_payload(R"({"contract":"ORVDB_DB_CONFIG_V015","max_db_size_bytes":)" +
                                std::to_string(1000000000 + i) + "}"));
    } else if (what < 96) {
      add(*fx.w, format::kCheckpoint, db_test::checkpoint_payload("{\"i\":" + std::to_string(i) + "}"));
    } else if (what < 98) {
      val::Val rec = val::Val::dict();
      val::Val cells = val::Val::dict();
      // The first five records keep empty cells and later ones hold a cell, so both forms occur in
      // the sequence.
      if (++records > 5) cells.set("9", 1);
      rec.set("cells", cells);
      rec.set("n", i);
      ASSERT_TRUE(db_test::append_system_record(*fx.w, rec));
    } else {
      add(*fx.w, format::kSecondaryPages, db_test::text_payload("sp"));
    }
    fx.sync_scan(from);
    if (pick(3) == 0) fx.flush();
  }
  // A tail behind the last root.
  fx.write(format::kData, db_test::dense_payload(1, 1, next_u[{0, 0}] + 1, 3));
  fx.write(format::kRecordDelete, db_test::delete_payload(2, 1), format::kFlagLaneNR);
  // These checks make sure that the random sequence produced several flushes, a merge, a pending
  // tail, and both an overlapping lane and one without overlap. Without them the comparison below
  // could pass on a trivial database.
  ASSERT_GT(fx.w->dir.flushes, 50u);
  ASSERT_GT(fx.w->dir.merges, 0u);
  ASSERT_GE(fx.w->dir.pending_entries, 2u);
  ASSERT_TRUE(fx.w->overlap_lanes.contains(LaneKey{1, 0}));
  ASSERT_FALSE(fx.w->overlap_lanes.contains(LaneKey{2, 1}));
  const uint64_t root = fx.w->dir.root_off;

  auto scanned = fx.load(root, std::nullopt, true);
  ASSERT_TRUE(scanned) << message(scanned);
  const std::string expect = describe_state(*fx.db);
  auto loaded = fx.load(root);
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_TRUE(fx.db->warnings.empty());
  EXPECT_TRUE(fx.db->dir.from_root);
  // The tail that the load scans must match what the writer itself has not flushed yet.
  EXPECT_EQ(fx.db->dir.pending_entries, fx.w->dir.pending_entries);
  EXPECT_EQ(*loaded, *scanned);
  EXPECT_TRUE(same_state(describe_state(*fx.db), expect));

  // Damage in a run's payload, then in the root's header: both fall back to
  // the same state; the damaged root header is also skipped by the scan.
  const uint64_t run = fx.w->dir.runs.back().offset;
  db_test::flip_byte(*fx.w, run + 32 + 9, 0x40);
  auto damaged_run = fx.load(root);
  ASSERT_TRUE(damaged_run) << message(damaged_run);
  // The one warning is about the unusable root; the scan adds none for a run block whose payload
  // is damaged.
  EXPECT_EQ(fx.db->warnings.size(), 1u);
  EXPECT_TRUE(fx.db->dir.root_unusable);
  EXPECT_TRUE(same_state(describe_state(*fx.db), expect));

  db_test::flip_byte(*fx.w, root + 9, 0x10);
  auto damaged_root = fx.load(root);
  ASSERT_TRUE(damaged_root) << message(damaged_root);
  // The first warning rejects the root and the second comes from the scan that steps over the same
  // block. The run damaged above stays damaged and still adds no warning.
  ASSERT_EQ(fx.db->warnings.size(), 2u);
  EXPECT_EQ(fx.db->warnings[1], "damaged block directory block at byte " + std::to_string(root) +
                                    " skipped (block header CRC mismatch)");
  EXPECT_EQ(fx.db->dir.skipped_dir_blocks, 1u);
  EXPECT_TRUE(same_state(describe_state(*fx.db), expect));
}

}  // namespace
}  // namespace orvdb::db
