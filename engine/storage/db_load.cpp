// Loading the storage state: from the directory root plus a scan of the
// blocks behind it, or by a full block scan when there is no usable root.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_set>

#include "engine/storage/db.h"
#include "engine/value/varint.h"

namespace orvdb::db {
namespace {

using directory::corrupt;
using error::Error;
using error::Kind;

using error::num;

// A count or offset of the root: an integer in [0, 2^63 - 1] or a boolean.
std::optional<uint64_t> root_int(const val::Val* v) {
  if (!v) return std::nullopt;
  auto i = v->as_i64();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

bool truthy(const val::Val& obj, std::string_view key) {
  const val::Val* v = obj.get(key);
  return v && v->is_truthy();
}

Result<uint64_t> root_field(const val::Val& root, std::string_view key) {
  auto v = root_int(root.get(key));
  if (!v) return fail(corrupt("root field " + std::string(key)));
  return *v;
}

// The first page of `pages` (a run's, in its order) that an earlier run or
// an earlier page of the run lists too; `seen` holds the pages of the runs
// before and takes the run's pages. A hash set keeps the check at the cost
// of one run: a large database has many runs of thousands of pages.
std::optional<uint64_t> listed_twice(std::unordered_set<uint64_t>& seen, const std::vector<uint64_t>& pages) {
  // No reserve here: an exact reserve per run would rehash every page seen
  // so far at each run; the set's own growth is geometric.
  for (uint64_t page : pages)
    if (!seen.insert(page).second) return page;
  return std::nullopt;
}

}  // namespace

Result<std::pair<val::Val, uint64_t>> StorageDb::load_directory(uint64_t r, uint64_t c) {
  // 1. The root block.
  ORV_ASSIGN(auto root_block, read_block(r));
  const BlockInfo& root_info = root_block.first;
  const std::vector<uint8_t>& payload = root_block.second;
  if (root_info.kind != format::kDirectory || payload.size() < 4 || std::memcmp(payload.data(), "DT17", 4) != 0)
    return fail(corrupt("block at byte " + num(r) + " is no directory root"));
  if (root_info.end > c) return fail(corrupt("root behind the commit boundary"));

  // 2. and 3. The frame and its JSON text.
  size_t pos = 4;
  ORV_ASSIGN(uint64_t n, nat::get_vu_u64(payload, pos, "root length"));
  if (n != payload.size() - pos) return fail(corrupt("root length"));
  ORV_ASSIGN(val::Val root, directory::root_json(payload, pos));

  // 4. Version.
  const val::Val* v = root.get("v");
  if (!v || v->as_i64() != std::optional<int64_t>(1)) return fail(corrupt("unknown root version"));

  // 5. Runs, each added to the indexes of its pairs.
  const val::Val* runs_val = root.get("runs");
  if (!runs_val || !runs_val->is_list()) return fail(corrupt("root runs"));
  std::vector<directory::RunMeta> runs;
  std::unordered_set<uint64_t> pages_seen;  // the pages of the runs before
  std::optional<uint64_t> prev_run;
  for (const val::Val& item : *runs_val->if_list()) {
    auto off = root_int(&item);
    if (!off || *off < format::kBlocksStart || *off >= r) return fail(corrupt("run offset"));
    if (prev_run && *off <= *prev_run) return fail(corrupt("root runs not strictly ascending"));
    prev_run = off;
    ORV_ASSIGN(auto run_block, read_block(*off));
    if (run_block.first.kind != format::kDirectory)
      return fail(corrupt("block at byte " + num(*off) + " is no directory run"));
    // The summaries go straight into the compact run parts: a run of a
    // large database lists hundreds of thousands of pages.
    struct Building {
      uint8_t kind;
      LaneKey key;
      segindex::RunPart::Builder run;
    };
    std::vector<Building> parts;
    std::vector<uint64_t> pages;
    ORV_ASSIGN(
        const uint32_t level,
        directory::decode_run_each(
            run_block.second, *off,
            [&](uint8_t kind, nat::Nat realm, uint8_t lane, uint64_t n) {
              parts.push_back(Building{kind, LaneKey{std::move(realm), lane}, segindex::RunPart::Builder(*off, n)});
            },
            [&](segindex::PageRef&& page) {
              pages.push_back(page.offset);
              parts.back().run.add(page);
            }));
    std::vector<uint8_t>().swap(run_block.second);
    if (auto twice = listed_twice(pages_seen, pages))
      return fail(corrupt("page at byte " + num(*twice) + " listed twice"));
    for (Building& part : parts) {
      auto run = std::move(part.run).finish();
      switch (part.kind) {
        case directory::kPartDense: dense[part.key].segments.add_run(std::move(run)); break;
        case directory::kPartSparse: sparse[part.key].segments.add_run(std::move(run)); break;
        default: deletes[part.key].index.add_run(std::move(run)); break;
      }
    }
    runs.push_back(directory::RunMeta{*off, level});
  }
  std::unordered_set<uint64_t>().swap(pages_seen);

  // 6. Key records: aggregates and lane marks.
  IndexMarks marks;
  const val::Val* keys = root.get("keys");
  if (!keys || !keys->is_list()) return fail(corrupt("root keys"));
  for (const val::Val& rec : *keys->if_list()) {
    const val::Val* realm_val = rec.get("realm");
    std::optional<nat::Nat> realm = realm_val ? realm_val->as_nat() : std::nullopt;
    if (!realm) return fail(corrupt("key realm"));
    const val::Val* lane_val = rec.get("lane");
    std::optional<int64_t> lane = lane_val ? lane_val->as_i64() : std::nullopt;
    if (!lane || (*lane != 0 && *lane != 1)) return fail(corrupt("key lane"));
    uint64_t fields[4];
    static constexpr const char* kNames[4] = {"dense_records", "sparse_groups", "sparse_cells", "data_max_bid"};
    for (int i = 0; i < 4; ++i) {
      auto f = root_int(rec.get(kNames[i]));
      if (!f) return fail(corrupt("key field " + std::string(kNames[i])));
      fields[i] = *f;
    }
    const val::Val* shapes_val = rec.get("shapes");
    if (!shapes_val || !shapes_val->is_list()) return fail(corrupt("key shapes"));
    std::set<uint64_t> shapes;
    for (const val::Val& s : *shapes_val->if_list()) {
      auto id = s.as_nat();
      if (!id || !id->to_u64()) return fail(corrupt("shape id"));
      shapes.insert(*id->to_u64());
    }
    LaneKey key{std::move(*realm), static_cast<uint8_t>(*lane)};
    // Segments left out of the directory: both fields or neither (roots
    // written before any was).
    std::pair<uint64_t, uint64_t> dropped[2] = {};  // (sum, count): dense, sparse
    static constexpr const char* kDropped[2][2] = {{"dense_dropped_sum", "dense_dropped_count"},
                                                   {"dropped_sum", "dropped_count"}};
    for (int k = 0; k < 2; ++k) {
      const val::Val* sum_val = rec.get(kDropped[k][0]);
      const val::Val* count_val = rec.get(kDropped[k][1]);
      if (!sum_val && !count_val) continue;
      std::optional<nat::Nat> sum = sum_val ? sum_val->as_nat() : std::nullopt;
      std::optional<uint64_t> count = root_int(count_val);
      if (!sum || !sum->to_u64() || !count) return fail(corrupt("key field " + std::string(kDropped[k][0])));
      dropped[k] = {*sum->to_u64(), *count};
    }
    if (auto d = dense.find(key); d != dense.end()) {
      d->second.dense_records = fields[0];
      d->second.shapes = std::move(shapes);
      d->second.dropped_sum = dropped[0].first;
      d->second.dropped_count = dropped[0].second;
    } else if (fields[0] != 0 || !shapes.empty() || dropped[0].second != 0) {
      return fail(corrupt("dense aggregate without dense runs"));
    }
    if (auto s = sparse.find(key); s != sparse.end()) {
      s->second.sparse_groups = fields[1];
      s->second.sparse_cells = fields[2];
      s->second.dropped_sum = dropped[1].first;
      s->second.dropped_count = dropped[1].second;
    } else if (dropped[1].second != 0) {
      return fail(corrupt("merged segments without sparse runs"));
    }
    if (const val::Val* max_u = rec.get("max_u"))
      if (auto u = max_u->as_nat()) lane_max_u[key] = std::move(*u);
    if (fields[3] != 0) lane_data_max_bid[key] = fields[3];
    if (truthy(rec, "overlay")) marks.overlay_lanes.insert(key);
    if (truthy(rec, "dense_overlap")) overlap_lanes.insert(key);
  }

  // 7. Handle-wide marks.
  ORV_ASSIGN(data_max_bid, root_field(root, "data_max_bid"));
  marks.has_overlays = truthy(root, "has_overlays");
  hooks->load_index_marks(*this, std::move(marks));

  // 8. The newest system record, checked against the first one.
  ORV_ASSIGN(uint64_t system_off, root_field(root, "system_off"));
  if (system_off < format::kBlocksStart || system_off >= r) return fail(corrupt("root system offset"));
  auto read_record = [this](uint64_t off) -> Result<val::Val> {
    ORV_ASSIGN(auto block, read_block(off));
    if (block.first.kind != format::kSystemRecord)
      return fail(corrupt("block at byte " + num(off) + " is no SYSTEM block"));
    return parse_metadata_json(block.second);
  };
  ORV_ASSIGN(val::Val newer, read_record(system_off));
  ORV_ASSIGN(val::Val first, read_record(format::kBlocksStart));
  ORV_TRY(hooks->check_record(newer, nullptr));
  ORV_TRY(hooks->check_record_bound(newer, first));

  // 9.
  const val::Val* cells = newer.get("cells");
  math_constants_stored = truthy(root, "math_constants_stored") || (cells && cells->get("9"));

  // 10. DB_CONFIG and checkpoint blocks.
  auto meta = [&](const char* key, uint8_t kind) -> Result<uint64_t> {
    ORV_ASSIGN(uint64_t off, root_field(root, key));
    if (off == 0) return off;
    if (off < format::kBlocksStart || off >= r) return fail(corrupt("root field " + std::string(key)));
    ORV_ASSIGN(auto block, read_block(off));
    if (block.first.kind != kind) return fail(corrupt("root field " + std::string(key) + ": wrong block type"));
    ORV_TRY(apply_meta_block(block.first, block.second));
    return off;
  };
  ORV_ASSIGN(uint64_t config_off, meta("config_off", format::kDbConfig));
  ORV_ASSIGN(uint64_t checkpoint_off, meta("checkpoint_off", format::kCheckpoint));

  // 11. Persisted secondary indexes.
  const val::Val* secondary_val = root.get("secondary");
  if (!secondary_val || !secondary_val->is_list()) return fail(corrupt("root secondary"));
  for (const val::Val& entry : *secondary_val->if_list()) {
    const val::List* items = entry.if_list();
    auto off = items && items->size() >= 3 ? root_int(&(*items)[2]) : std::nullopt;
    if (!off || *off < format::kBlocksStart || *off >= r) return fail(corrupt("secondary offset"));
    ORV_ASSIGN(BlockInfo info, read_header_at(*off));
    if (info.kind != format::kSecondaryRoot)
      return fail(corrupt("block at byte " + num(*off) + " is no SECONDARY block"));
    ORV_TRY(hooks->parse_secondary_directory(*this, info));
  }

  // 12. Commit the directory state.
  dir.runs = std::move(runs);
  dir.root_off = r;
  dir.covered_block_id = root_info.block_id;
  dir.system_off = system_off;
  dir.config_off = config_off;
  dir.checkpoint_off = checkpoint_off;
  dir.pending_entries = 0;
  dir.pending_bytes = 0;
  dir.from_root = true;
  return std::pair<val::Val, uint64_t>(std::move(newer), root_info.end);
}

Result<val::Val> StorageDb::load_storage_state(uint64_t c) {
  const uint64_t r = full_scan ? 0 : current_super.dir_root;
  if (r == 0) return open_scan_range(format::kBlocksStart, c, std::nullopt);
  if (r >= c || r < format::kBlocksStart) {
    warnings.push_back("block directory root at byte " + num(r) + " outside the committed range; full scan");
    dir.root_unusable = true;
    return open_scan_range(format::kBlocksStart, c, std::nullopt);
  }
  // The root may set these before it turns out unusable; the scan would
  // only ever raise them again.
  const uint64_t size_before = max_db_size;
  val::Val checkpoint_before = checkpoint_info;
  const bool constants_before = math_constants_stored;
  auto loaded = load_directory(r, c);
  if (loaded) return open_scan_range(loaded->second, c, std::move(loaded->first));
  if (loaded.error().is_io()) return fail(std::move(loaded).error());
  warnings.push_back("block directory at byte " + num(r) + " not usable (" + loaded.error().to_string() +
                     "); full scan");
  reset_in_memory_state();
  dir = directory::DirState{};
  dir.root_unusable = true;
  max_db_size = size_before;
  checkpoint_info = std::move(checkpoint_before);
  math_constants_stored = constants_before;
  return open_scan_range(format::kBlocksStart, c, std::nullopt);
}

}  // namespace orvdb::db
