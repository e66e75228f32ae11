// The storage layer of a database handle, `db::StorageDb`: one open block
// file with its side files, effective configuration, the storage state
// rebuilt in memory (block directory, per-(realm, lane) segment indexes), the
// decode caches and the commit state. The full handle `db::Db`
// (engine/schema/db.h) derives from it and adds the schema layer; the
// subsystems above keep their own state on that handle.
//
// This header holds the storage layer's fields and operations: block append
// with the size limit, block reads with once-only verification, the block
// scan, loading the storage state from the directory root or by a scan,
// segment registration, the directory page source, the directory flush and
// the merge of its levels, and record-delete blocks; and `Hooks`, the one
// table through which this layer and the schema layer reach the layers above.
//
// Promises after a failure: a failed append leaves the file at its length
// before the block and no cache holds bytes of the dropped tail; a failed
// directory flush leaves the file and the in-memory directory as before
// (apart from counters and notes). When a cut-back after a failed write
// itself fails, the handle refuses writes ("unclear") until reopened.
//
// The caller guarantees: a handle is used by one thread at a time; only
// `caches` is reached from other threads (the memory pot), always through
// its mutex, which is never held during file I/O.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <type_traits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/limiter/config.h"
#include "engine/platform/durability.h"
#include "engine/platform/platform.h"
#include "engine/storage/blockcache.h"
#include "engine/storage/caches.h"
#include "engine/storage/dirent.h"
#include "engine/storage/format.h"
#include "engine/storage/segindex.h"
#include "engine/storage/storage.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db {

class StorageDb;

inline constexpr uint64_t kDefaultMaxDbSize = 53687091200ULL;  // 50 GiB
// The contract of the database configuration record (written and checked).
inline constexpr char kDbConfigContract[] = "ORVDB_DB_CONFIG_V015";
inline constexpr uint8_t kFlushNone = 255;

// (realm, lane): the key of every per-lane map.
struct LaneKey {
  nat::Nat realm;
  uint8_t lane = 0;
  bool operator==(const LaneKey&) const = default;
  friend std::strong_ordering operator<=>(const LaneKey& a, const LaneKey& b) noexcept {
    if (auto c = nat::Nat::cmp(a.realm, b.realm); c != 0) return c;
    return a.lane <=> b.lane;
  }
};
struct LaneKeyHash {
  size_t operator()(const LaneKey& k) const noexcept { return k.realm.hash() * 31 + k.lane; }
};
template <class V>
using LaneMap = std::unordered_map<LaneKey, V, LaneKeyHash>;
using LaneSet = std::unordered_set<LaneKey, LaneKeyHash>;

// (realm, name): the key of the extension-name and index-name maps. Names
// come from users, so the hash is keyed per process.
struct RealmName {
  nat::Nat realm;
  std::string name;
  bool operator==(const RealmName&) const = default;
};
struct RealmNameHash {
  size_t operator()(const RealmName& k) const noexcept {
    return static_cast<size_t>(val::keyed_hash(k.name.data(), k.name.size(), k.realm.hash()));
  }
};

// The options of an open. Every optional field starts absent.
struct OpenOptions {
  std::optional<uint64_t> lock_timeout_ms;
  std::optional<bool> lock_enabled;
  std::optional<std::string> layout_path;
  std::optional<std::string> key_path;
  std::optional<config::Config> preloaded_config;
  std::optional<std::string> config;
  bool readonly = false;
  bool internal = false;
  bool full_scan = false;
  std::optional<platform::Durability> durability;

  // A copy with layout_path, key_path and config made absolute.
  Result<OpenOptions> absolutized() const;
  // The effective configuration: preloaded or loaded, then the overrides.
  Result<config::Config> resolve_config(const std::string& db_path) const;
  // (layout-plan path, key-file path): the options' paths, else the
  // configuration's templates, else the defaults. A template of a
  // configuration found beside the database must lead inside the database's
  // folder: config::check_inside's Value error otherwise.
  Result<std::pair<std::string, std::string>> sidecars(const std::string& db_path, const config::Config& cfg) const;
};

// Refuses side files that are folders or coincide with each other.
Result<void> validate_paths(const std::string& db_path, const std::string& layout_path, const std::string& key_path);
// ".<name>.<tag>-<12 hex>" beside the target, not existing yet.
Result<std::string> sibling_temp(const std::string& target, std::string_view tag);
// Wall-clock ns since the Unix epoch; 0 before it.
uint64_t now_ns();
// A metadata payload (system record, DB_CONFIG) read as UTF-8 JSON.
// Corruption "metadata UTF-8: {}" with the decoder's description; JSON
// errors as the reader reports them.
Result<val::Val> parse_metadata_json(std::span<const uint8_t> payload);
// Estimated heap bytes of a value, for cache accounting.
uint64_t val_heap(const val::Val& v);

// The decoded state of one superblock slot: a state or a damage message.
struct SlotState {
  std::optional<format::SuperState> state;
  std::string damage;
};
using Slots = std::array<SlotState, 2>;

// Reads min(view length, 8192) bytes at offset 0 and decodes both slots.
Result<Slots> read_slots(const storage::Storage& st);
// Decodes slot `slot` (0 or 1) of the superblock area's bytes.
SlotState slots_from_bytes(std::span<const uint8_t> bytes, uint64_t slot);

// Which superblock an open uses, and what is wrong with the two.
struct Judgement {
  bool usable = false;
  uint64_t slot = 0;
  format::SuperState state{};
  std::optional<std::string> problems;  // joined by "; "
  bool newest = false;
  bool clean = false;
};
Judgement judge_superblocks(const Slots& slots, uint64_t file_len);

// A newer clean superblock found while a read-only open catches up.
struct NewerSuper {
  SlotState other;  // the state of the other slot
  uint64_t slot = 0;
  format::SuperState state{};
  uint64_t tail = 0;  // bytes after its boundary
};

// The position an undo returns to.
struct Mark {
  uint64_t end = 0;            // storage end
  uint64_t next_block_id = 0;
  uint64_t working_end = 0;    // data_end
  bool schema_changed = false;
};

// Statistics of a lane's cached index overlays, for the commit's decisions.
struct OverlayStats {
  bool over_budget = false;            // some overlay is marked over its budget
  std::optional<uint64_t> per_u;       // largest bytes / entries of the others with entries
};

// The checked facts of one block header.
struct BlockInfo {
  uint64_t offset = 0;
  uint64_t block_id = 0;
  uint64_t payload_len = 0;
  uint64_t end = 0;  // offset of the next block
  uint32_t payload_crc = 0;
  uint16_t flags = 0;
  uint8_t kind = 0;
};

// How a caller reaches a payload: in memory, or verified on disk.
struct BlockAccess {
  blockcache::Payload cached;  // set: Cached
  uint64_t on_disk_len = 0;    // used when cached is null: OnDisk
  bool is_cached() const noexcept { return cached != nullptr; }
  uint64_t payload_len() const noexcept { return cached ? cached->size() : on_disk_len; }
};

// What a run of `block_range` reads in ascending position keeps between
// them: the cached payloads of the last few blocks it used (so that the
// next ranges of those skip the cache look-up), and one window of file
// bytes read past the range asked, which serves the next ranges of blocks
// the cache does not hold whole, this block's or the following blocks'.
// A window read just after the last one reads twice as much as it did,
// from kFirst up to kMost; any other starts again from kFirst, so that
// scattered ranges do not pay for long reads.
struct ReadAhead {
  static constexpr uint64_t kFirst = 32u << 10;
  static constexpr uint64_t kMost = 512u << 10;
  static constexpr size_t kSlots = 4;
  struct Slot {
    uint64_t block_off = 0;
    blockcache::Payload payload;  // null: slot unused
    uint64_t used = 0;
  };
  std::array<Slot, kSlots> slots{};
  uint64_t tick = 0;
  uint64_t file_from = 0;      // file position of window's first byte
  uint64_t span = 0;           // bytes of the last window read
  uint64_t window_len = 0;     // bytes of the window (its buffer may be longer)
  blockcache::Payload window;  // null: none read yet
  std::shared_ptr<std::vector<uint8_t>> buffer;  // the window's, kept for the next
};

// Header facts as `block_header_of` returns them.
struct HeaderFacts {
  uint64_t block_id = 0;
  uint64_t payload_len = 0;
  uint16_t flags = 0;
  uint8_t kind = 0;

  // Whether the header is the one a directory entry describes (NR lane flag
  // for lane 1).
  bool describes(uint64_t id, uint64_t len, uint8_t block_kind, uint8_t lane) const noexcept {
    const uint8_t header_lane = (flags & format::kFlagLaneNR) ? 1 : 0;
    return payload_len == len && block_id == id && kind == block_kind && header_lane == lane;
  }
};

namespace directory {

struct RunMeta {
  uint64_t offset = 0;
  uint32_t level = 0;
  bool operator==(const RunMeta&) const = default;
};

// The handle's directory state.
struct DirState {
  std::vector<RunMeta> runs;  // ascending offset
  std::optional<std::string> merge_note;
  std::optional<std::string> flush_note;
  uint64_t flushes = 0;
  uint64_t merges = 0;
  uint64_t dir_bytes = 0;
  uint64_t pages_written = 0;
  uint64_t failed_flushes = 0;
  uint64_t skipped_dir_blocks = 0;
  bool from_root = false;
  bool root_unusable = false;
  uint64_t root_off = 0;
  uint64_t pending_entries = 0;
  uint64_t pending_bytes = 0;
  uint64_t retry_entries = 0;
  uint64_t retry_bytes = 0;
  uint64_t tail_secondary_pages = 0;
  uint64_t covered_block_id = 0;
  uint64_t system_off = 0;
  uint64_t config_off = 0;
  uint64_t checkpoint_off = 0;
};

// Pending deletes of one (realm, lane) and its runs of delete entries.
struct DelIndex {
  segindex::SegIndex<DelEntry> index;  // runs only
  std::unordered_map<nat::Nat, uint64_t, nat::NatHash> pending;
};

}  // namespace directory

struct DenseKeyIndex {
  segindex::SegIndex<DenseSegment> segments;
  uint64_t dense_records = 0;
  std::set<uint64_t> shapes;
  // Segments the directory no longer lists because newer ones cover every u
  // of theirs (their blocks stay in the file), as for sparse segments.
  uint64_t dropped_sum = 0;
  uint64_t dropped_count = 0;
};

// What a rewrite of overlapping sparse segments wrote in their place.
struct SparseRewrite {
  std::vector<SparseSegment> written;  // ascending start, not overlapping
  uint64_t dropped_sum = 0;            // verification hashes of the replaced segments (wrapping)
};

struct SparseKeyIndex {
  segindex::SegIndex<SparseSegment> segments;
  uint64_t sparse_groups = 0;
  uint64_t sparse_cells = 0;
  // The segments a merge replaced, which the directory no longer lists
  // though their blocks stay in the file: the sum (wrapping) of their
  // verification hashes and their number, so that a deep verification
  // still accounts for every block.
  uint64_t dropped_sum = 0;
  uint64_t dropped_count = 0;

  // Grows with every segment registered, stays when a flush moves the tail
  // into a run and when a merge replaces tail segments: what the caches of
  // the lane's reads compare to tell whether they are current.
  uint64_t version() const noexcept { return segments.run_total() + segments.entries().size() + dropped_count; }
};

// A persisted secondary index as the directory root lists it.
struct SecondaryRef {
  uint64_t root_off = 0;
};

enum class DynMode : uint8_t { Off, Once, Auto };
Result<DynMode> parse_dyn_mode(std::string_view text);

// The read-ahead window of one block scan.
struct ScanBuf {
  std::vector<uint8_t> buffer;
  uint64_t length = 0;
  uint64_t offset = 0;
  uint64_t chunk = 0;

  Result<std::span<const uint8_t>> get(const storage::Storage& st, uint64_t offset, uint64_t length);
};

// The overlay marks and persisted secondary roots the directory root carries
// for the index layer.
struct IndexMarks {
  bool has_overlays = false;
  LaneSet overlay_lanes;
  // (index id, lane) -> root block offset.
  std::map<std::pair<uint64_t, uint8_t>, SecondaryRef> secondary;
};

// Services the storage and schema layers ask of the subsystems above them:
// the only way they reach upward. The table a handle uses is chosen at its
// creation: `defaults()` (which act as if no upper subsystem held anything)
// for a bare storage handle, the process-wide `current()` table for a handle
// the schema layer opens. The upper libraries write their entries into the
// process-wide table once per process, before the first open (engine/maint's
// `register_hooks` does it for the whole engine).
//
// Entries get the handle as the storage layer knows it; an entry of a layer
// above reaches its full handle through `Db::of` (engine/schema/db.h).
struct Hooks {
  // --- Index layer ---
  // Registers the secondary index whose root block is described by `info`.
  Result<void> (*parse_secondary_directory)(StorageDb& db, const BlockInfo& info) = nullptr;
  // Tells the index maintenance that `count` records of a lane were written.
  void (*ixm_note_written)(StorageDb& db, const LaneKey& key, uint64_t count) = nullptr;
  // A write the indexes cannot take by appending (sparse cells, deletes,
  // overlapping dense records) happened on the lane.
  void (*note_overlay)(StorageDb& db, const LaneKey& key) = nullptr;
  // The marks the directory root records, and the marks read back from it.
  IndexMarks (*index_marks)(const StorageDb& db) = nullptr;
  void (*load_index_marks)(StorageDb& db, IndexMarks marks) = nullptr;
  // Empties the index overlays and persisted-index state before a reload.
  void (*ixm_reset)(StorageDb& db) = nullptr;
  // An index definition was created and waits for its first build.
  void (*index_created)(StorageDb& db, uint64_t index_id) = nullptr;
  // The index upkeep after a successful commit (renew due indexes lane by
  // lane); runs after every full commit.
  void (*after_commit)(StorageDb& db) = nullptr;
  // Index services of the commit's maintenance decisions.
  bool (*index_is_fresh)(StorageDb& db, uint64_t index_id, uint8_t lane) = nullptr;
  // Total length of the u ranges of a lane written after block id `since`.
  Result<uint64_t> (*ixm_changed_len)(StorageDb& db, const LaneKey& key, uint64_t since) = nullptr;
  OverlayStats (*overlay_stats)(StorageDb& db, const LaneKey& key) = nullptr;
  // Merges the index's overlay into its persisted form when the overlay is
  // current; false: it needs a full build.
  Result<bool> (*ixm_try_merge)(StorageDb& db, uint64_t index_id, uint8_t lane) = nullptr;
  Result<void> (*build_indexes)(StorageDb& db, std::span<const uint64_t> ids) = nullptr;

  // --- Schema layer ---
  // Checks a system record (and its succession from `previous`).
  Result<void> (*check_record)(const val::Val& record, const val::Val* previous) = nullptr;
  // Checks a system record against an older bound.
  Result<void> (*check_record_bound)(const val::Val& record, const val::Val& bound) = nullptr;
  // The full commit of the handle, for storage operations asked to commit.
  Result<uint64_t> (*commit)(StorageDb& db) = nullptr;

  // --- MATH layer ---
  // The MATH layout whose physical realms contain the realm, or none.
  std::optional<uint64_t> (*math_owner_of_realm)(const StorageDb& db, const nat::Nat& realm) = nullptr;
  // Sparse writes and deletes skip the MATH ownership check (compaction
  // targets).
  bool (*math_bypass)(const StorageDb& db) = nullptr;
  bool (*math_has_layout)(const StorageDb& db, uint64_t layout_id) = nullptr;
  // The MATH states of the schema snapshot, and their import (all or the
  // first error).
  val::List (*math_export)(const StorageDb& db) = nullptr;
  Result<void> (*math_import)(StorageDb& db, const val::List& states) = nullptr;
  // Checks the stored MATH states at open and after a roll-back.
  Result<void> (*validate_math_layout_state)(const StorageDb& db) = nullptr;
  // Empties the MATH table before a reload.
  void (*math_reset)(StorageDb& db) = nullptr;

  // --- Maintenance ---
  // Upkeep at open (leftovers of an interrupted compaction, the exchange
  // folder); the open ignores their results.
  Result<void> (*remove_compaction_leftover)(StorageDb& db) = nullptr;
  Result<void> (*cleanup_exchange)(StorageDb& db) = nullptr;
  // Merges the sparse segments written since the last directory flush
  // before the flush writes them; an error only when the handle is latched.
  Result<void> (*merge_sparse_tail)(StorageDb& db) = nullptr;
  // Rewrites a group of overlapping sparse segments of one (realm, lane)
  // that a directory level merge gathers (ascending start) into fewer
  // blocks, appended but not registered; none: the group stays as it is.
  Result<std::optional<SparseRewrite>> (*rewrite_sparse)(StorageDb& db, const LaneKey& key,
                                                         const std::vector<SparseSegment>& group) = nullptr;

  static const Hooks& defaults();
  // The process-wide table; the defaults until a library registers entries.
  static const Hooks& current();
};

// Writes entries into the process-wide table (under a mutex): `fill` edits a
// copy of the current table, which then becomes current. Handles keep the
// table they were opened with, so a registration never changes a table in
// use; register before opening.
void register_hooks(const std::function<void(Hooks&)>& fill);

// The handle as the page source of one entry type.
template <class T>
class DbPageSource final : public segindex::PageSource<T> {
 public:
  explicit DbPageSource(StorageDb& db) : db_(&db) {}
  Result<segindex::PagePtr<T>> load_page(const segindex::PageRef& ref) override;

 private:
  StorageDb* db_;
};

class StorageDb : public directory::PageSink {
 public:
  // A handle over an open database file. The open and create routines fill
  // the superblock and storage state afterwards.
  StorageDb(std::string path, storage::Storage storage, platform::DbLock lock, config::Config config,
     const OpenOptions& options);
  ~StorageDb() override;
  StorageDb(const StorageDb&) = delete;
  StorageDb& operator=(const StorageDb&) = delete;

  // --- Files, configuration and identity ---
  std::string path;
  storage::Storage storage;
  platform::DbLock lock;
  config::Config config;
  std::vector<std::string> warnings;
  val::Val checkpoint_info = val::Val::dict();
  uint64_t max_db_size = kDefaultMaxDbSize;
  const Hooks* hooks = &Hooks::defaults();

  // --- Superblock and commit state ---
  uint64_t active_slot = 0;
  format::SuperState current_super{};
  std::optional<format::SuperState> previous_super;
  uint64_t pending_checkpoint = 0;
  uint64_t data_end = format::kBlocksStart;
  uint64_t next_block_id = 1;
  uint64_t data_max_bid = 0;
  bool schema_dirty = false;
  bool state_unclear = false;
  bool readonly = false;
  bool closed = false;
  bool super_written = false;
  bool internal = false;
  bool full_scan = false;
  bool math_constants_stored = false;
  uint8_t pending_flush_mode = kFlushNone;
  bool math_writes_allowed = false;
  bool maintenance_running = false;
  // Sparse writes put the group index of a written block straight into the
  // cache.
  bool cache_written_indexes = true;

  // --- Storage state ---
  directory::DirState dir;
  LaneMap<DenseKeyIndex> dense;
  LaneMap<SparseKeyIndex> sparse;
  LaneMap<directory::DelIndex> deletes;
  LaneMap<nat::Nat> lane_max_u;
  LaneMap<uint64_t> lane_data_max_bid;
  LaneSet overlap_lanes;
  std::shared_ptr<CacheSet> caches;

  // Empties the storage state, the caches and the index and MATH state
  // (through their hooks) before a reload or roll-back; the superblock
  // state, `checkpoint_info` and `max_db_size` stay. The schema maps are
  // emptied by `Db::reset_in_memory_state`, which every roll-back calls;
  // this layer calls it itself only while loading, before any schema is
  // imported.
  void reset_in_memory_state();
  // Registers the caches with the process memory pot and, unless internal,
  // the handle with the process limiter; their notes go to `warnings`.
  Result<void> register_caches();

  // --- Block append ---
  // Appends one block of 1 to 3 payload slices; schema kinds only mark the
  // schema dirty. Returns (offset, block id).
  Result<std::pair<uint64_t, uint64_t>> append_block_limit(uint8_t kind,
                                                           std::initializer_list<std::span<const uint8_t>> payload,
                                                           uint16_t flags, std::optional<uint64_t> limit);
  Result<uint64_t> set_max_db_size(uint64_t size_bytes, bool commit);
  void note_data_block(const LaneKey& key, uint64_t block_id);

  // --- Block reads ---
  Result<BlockInfo> header_info(uint64_t offset, std::span<const uint8_t> header, uint64_t file_end) const;
  Result<BlockInfo> read_header_at(uint64_t offset) const;
  Result<std::vector<uint8_t>> read_payload_checked(const BlockInfo& info) const;
  Result<std::pair<BlockInfo, std::vector<uint8_t>>> read_block(uint64_t offset) const;
  Result<blockcache::Payload> load_block_info(const BlockInfo& info);
  Result<blockcache::Payload> load_block(uint64_t offset);
  Result<blockcache::Payload> block_payload(uint64_t offset);
  Result<blockcache::Payload> block_payload_once(uint64_t offset);
  Result<HeaderFacts> block_header_of(uint64_t offset);
  Result<void> verify_streaming_info(const BlockInfo& info);
  Result<void> verify_block_streaming(uint64_t offset);
  Result<std::pair<BlockAccess, bool>> block_access_fresh_len(uint64_t offset, std::optional<uint64_t> expected_len);
  Result<blockcache::BlockBytes> access_range(const BlockAccess& access, uint64_t offset, uint64_t start,
                                              uint64_t length) const;
  Result<blockcache::BlockBytes> block_range(uint64_t offset, uint64_t start, uint64_t length);
  // The same bytes and errors; a block the cache does not hold whole is
  // read through the window of `ahead`. Every range of such a block goes
  // through the cache's checks as with `block_range` (verification on first
  // use, promotion counts); only the file read is shared.
  Result<blockcache::BlockBytes> block_range(uint64_t offset, uint64_t start, uint64_t length, ReadAhead& ahead);
  static void forget_verified(CacheSet& caches, uint64_t offset);
  static void invalidate_blocks_from(CacheSet& caches, uint64_t offset);
  static void clear_decode_caches(CacheSet& caches);
  // Per-block cap of the block cache for this handle's budget.
  uint64_t block_cache_cap() const noexcept;

  // --- Block scan and meta blocks ---
  Result<val::Val> open_scan_range(uint64_t from, uint64_t to, std::optional<val::Val> record);
  Result<void> apply_meta_block(const BlockInfo& info, std::span<const uint8_t> payload);

  // --- Storage state ---
  Result<val::Val> load_storage_state(uint64_t commit_boundary);
  // The part of the load that reads the root at `root`: fills the runs,
  // aggregates and meta offsets and returns the newest system record and
  // the end of the root block. Errors leave partial state for the caller to
  // reset.
  Result<std::pair<val::Val, uint64_t>> load_directory(uint64_t root, uint64_t commit_boundary);

  // --- Registration ---
  Result<void> register_segment(DenseSegment s);
  void register_sparse_segment(SparseSegment s);
  void register_delete(const nat::Nat& realm, uint8_t lane, const nat::Nat& u, uint64_t block_id);

  // --- Directory flush and merge ---
  Result<void> maybe_flush_directory(uint8_t mode);
  bool directory_checkpoint_pending(uint8_t mode) const;
  Result<std::pair<uint64_t, uint64_t>> append_run(uint32_t level, std::span<const directory::PartOut> parts);
  // The pending entries of every pair as pages, one part per (kind, realm,
  // lane): dense pairs, then sparse, then deletes, each by (realm, lane).
  Result<std::vector<directory::PartOut>> write_directory();
  // The root value over the given runs and the handle's aggregates.
  Result<val::Val> encode_root(std::span<const directory::RunMeta> runs) const;
  using RunMap = std::map<std::pair<uint8_t, LaneKey>, std::vector<std::pair<uint64_t, segindex::RunPtr>>>;
  Result<void> merge_levels(RunMap& run_map, std::vector<directory::RunMeta>& runs, bool full);
  // Sparse rewrites of the level merge in progress, counted into the lanes'
  // aggregates only together with the root that lists them.
  struct LevelRewrite {
    LaneKey key;
    uint64_t dropped_sum = 0;
    uint64_t dropped_count = 0;
    uint64_t groups = 0;
    uint64_t cells = 0;
    uint64_t max_block = 0;
  };
  std::vector<LevelRewrite> level_rewrites;

  // --- Record-delete blocks ---
  Result<void> delete_record_block(const nat::Nat& realm, const nat::Nat& u, uint8_t lane);
  Result<std::optional<uint64_t>> delete_block_id(const nat::Nat& realm, uint8_t lane, const nat::Nat& u);
  bool has_deletes(const LaneKey& key) const;
  Result<std::optional<DenseSegment>> resolve_segment(const nat::Nat& realm, const nat::Nat& u, uint8_t lane);

  // --- Page source (directory pages through the page cache) ---
  // Instantiated for DenseSegment, SparseSegment and DelEntry.
  template <class T>
  Result<segindex::PagePtr<T>> load_page_any(const segindex::PageRef& ref);
  template <class T>
  segindex::PageSource<T>& source() noexcept {
    if constexpr (std::is_same_v<T, DenseSegment>) return dense_source_;
    else if constexpr (std::is_same_v<T, SparseSegment>) return sparse_source_;
    else return del_source_;
  }
  // The directory page cache limit L (entries).
  uint64_t dir_cache_limit() const noexcept;

  // Page blocks of the directory writers (kind 14, flags 0).
  Result<uint64_t> append_page(std::span<const uint8_t> payload) override;

  // Refusals shared by every write.
  Result<void> check_writable() const;
  // Cuts the file back after a failed write; a failed cut latches the
  // handle ("unclear") and its error is returned.
  Result<void> cut_back(uint64_t length);

  // --- Superblocks and the writer guard (engine/storage/db_super.cpp) ---
  // Writes the next superblock into the other slot, syncs, flips.
  Result<void> commit_super();
  // Why another writer may have moved the file, or none.
  Result<std::optional<std::string>> concurrent_writer();
  // Latches and refuses (Locked) when concurrent_writer gives a reason.
  Result<void> check_no_concurrent_writer();
  Result<std::optional<NewerSuper>> newer_clean_superblock(uint64_t boundary);
  // Newest data block id of a lane, 0 for none.
  uint64_t lane_data_max(const LaneKey& key) const {
    auto it = lane_data_max_bid.find(key);
    return it == lane_data_max_bid.end() ? 0 : it->second;
  }

 private:
  DbPageSource<DenseSegment> dense_source_{*this};
  DbPageSource<SparseSegment> sparse_source_{*this};
  DbPageSource<directory::DelEntry> del_source_{*this};
};

template <class T>
Result<segindex::PagePtr<T>> DbPageSource<T>::load_page(const segindex::PageRef& ref) {
  return db_->template load_page_any<T>(ref);
}

}  // namespace orvdb::db