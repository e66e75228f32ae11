// The database handle `db::Db`: one open block file with its side files,
// effective configuration, the storage state rebuilt in memory (block
// directory, per-(realm, lane) segment indexes), the decode caches and the
// commit state.
//
// This header holds the handle's fields and the storage layer's operations on
// them: block append with the size limit, block reads with once-only
// verification, the block scan, loading the storage state from the directory
// root or by a scan, segment registration, the directory page source, the
// directory flush and the merge of its levels, and record-delete blocks.
// The schema maps are held here too; engine/schema defines the operations on
// them (declared in the last block of the class).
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

#include "engine/index/maint_state.h"
#include "engine/limiter/config.h"
#include "engine/platform/durability.h"
#include "engine/platform/platform.h"
#include "engine/schema/defs.h"
#include "engine/schema/dense.h"
#include "engine/schema/fieldres.h"
#include "engine/schema/math_state.h"
#include "engine/schema/routing.h"
#include "engine/schema/system.h"
#include "engine/schema/sparse_lookup.h"
#include "engine/schema/uindex.h"
#include "engine/schema/vindex.h"
#include "engine/storage/blockcache.h"
#include "engine/storage/caches.h"
#include "engine/storage/dirent.h"
#include "engine/storage/format.h"
#include "engine/storage/segindex.h"
#include "engine/storage/storage.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::plugin {
class LayoutPlugin;  // a CUSTOM layout plug-in; the registry stays empty
}  // namespace orvdb::plugin

namespace orvdb::db {

class Db;
namespace layout {
struct LayoutSpec;
}  // namespace layout
namespace delete_ {
struct AreaDelete;
struct UCell;
}  // namespace delete_

inline constexpr uint64_t kDefaultMaxDbSize = 53687091200ULL;  // 50 GiB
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
};

struct SparseKeyIndex {
  segindex::SegIndex<SparseSegment> segments;
  uint64_t sparse_groups = 0;
  uint64_t sparse_cells = 0;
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

// Services the storage layer asks of the subsystems above it. A handle
// starts with the defaults, which act as if that subsystem held nothing; the
// upper libraries install theirs when they open a handle.
struct Hooks {
  // Registers the secondary index whose root block is described by `info`.
  Result<void> (*parse_secondary_directory)(Db& db, const BlockInfo& info) = nullptr;
  // Tells the index maintenance that `count` records of a lane were written.
  void (*ixm_note_written)(Db& db, const LaneKey& key, uint64_t count) = nullptr;
  // Empties the index overlays and maintenance state.
  void (*ixm_reset)(Db& db) = nullptr;
  // Checks a system record (and its succession from `previous`).
  Result<void> (*check_record)(const val::Val& record, const val::Val* previous) = nullptr;
  // Checks a system record against an older bound.
  Result<void> (*check_record_bound)(const val::Val& record, const val::Val& bound) = nullptr;

  // The full commit of the handle, for storage operations asked to commit.
  Result<uint64_t> (*commit)(Db& db) = nullptr;
  // Upkeep at open (leftovers of an interrupted compaction, the exchange
  // folder); the open ignores their results.
  Result<void> (*remove_compaction_leftover)(Db& db) = nullptr;
  Result<void> (*cleanup_exchange)(Db& db) = nullptr;
  // Index services of the commit's maintenance decisions.
  bool (*index_is_fresh)(Db& db, uint64_t index_id, uint8_t lane) = nullptr;
  // Total length of the u ranges of a lane written after block id `since`.
  Result<uint64_t> (*ixm_changed_len)(Db& db, const LaneKey& key, uint64_t since) = nullptr;
  OverlayStats (*overlay_stats)(Db& db, const LaneKey& key) = nullptr;
  // Merges the index's overlay into its persisted form when the overlay is
  // current; false: it needs a full build.
  Result<bool> (*ixm_try_merge)(Db& db, uint64_t index_id, uint8_t lane) = nullptr;
  Result<void> (*build_indexes)(Db& db, std::span<const uint64_t> ids) = nullptr;

  static const Hooks& defaults();
};

// The handle as the page source of one entry type.
template <class T>
class DbPageSource final : public segindex::PageSource<T> {
 public:
  explicit DbPageSource(Db& db) : db_(&db) {}
  Result<segindex::PagePtr<T>> load_page(const segindex::PageRef& ref) override;

 private:
  Db* db_;
};

class Db final : public directory::PageSink {
 public:
  // A handle over an open database file. The open and create routines fill
  // the superblock and storage state afterwards.
  Db(std::string path, storage::Storage storage, platform::DbLock lock, config::Config config,
     const OpenOptions& options);
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // --- Files, configuration and identity ---
  std::string path;
  storage::Storage storage;
  platform::DbLock lock;
  // Layout key, side-file paths, plan entries and the system record.
  system::SystemState system;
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
  bool has_overlays = false;
  bool math_constants_stored = false;
  uint8_t pending_flush_mode = kFlushNone;
  bool math_writes_allowed = false;
  bool maintenance_running = false;
  // Sparse writes: MATH ownership not enforced (compaction targets); the
  // group index of a written block goes straight into the cache.
  bool math_bypass = false;
  bool cache_written_indexes = true;
  // Record reads without a dyn-address mode or dyn_v use these.
  DynMode dyn_mode_default = DynMode::Off;
  std::optional<nat::Nat> dyn_v_default;

  // --- Schema maps (filled by the schema snapshot and the schema operations) ---
  std::map<nat::Nat, schema::RealmDef> realms;
  std::map<uint64_t, schema::ShapeDef> shapes;
  std::map<std::pair<nat::Nat, nat::Nat>, schema::ExtensionDef> extensions;  // (realm, v)
  std::unordered_map<RealmName, nat::Nat, RealmNameHash> extension_names;    // given names only
  std::map<uint64_t, schema::LayoutDef> layouts;
  std::unordered_map<nat::Nat, std::vector<uint64_t>, nat::NatHash> realm_layouts;  // each id once
  // The v of the fields of a realm's CLASSIC shapes; none when a layout of
  // the realm is not CLASSIC.
  std::unordered_map<nat::Nat, std::optional<std::vector<nat::Nat>>, nat::NatHash> classic_shape_vs;
  std::unordered_map<std::string, std::shared_ptr<plugin::LayoutPlugin>> layout_plugins;
  std::map<uint64_t, schema::IndexDef> indexes;
  std::unordered_map<RealmName, uint64_t, RealmNameHash> index_names;
  std::map<uint64_t, math::MathLayoutState> math_layouts;

  // --- Storage state ---
  directory::DirState dir;
  LaneMap<DenseKeyIndex> dense;
  LaneMap<SparseKeyIndex> sparse;
  LaneMap<directory::DelIndex> deletes;
  std::map<std::pair<uint64_t, uint8_t>, SecondaryRef> secondary;
  std::map<std::pair<uint64_t, uint8_t>, uint64_t> index_built;
  std::unordered_set<uint64_t> created_indexes;
  LaneMap<nat::Nat> lane_max_u;
  LaneMap<uint64_t> lane_data_max_bid;
  LaneSet overlay_lanes;
  LaneSet overlap_lanes;
  std::shared_ptr<CacheSet> caches;
  // Index maintenance per lane (memory only).
  LaneMap<index::ixmaint::MaintState> index_maint;

  // Empties the schema maps, the storage state and the caches before a
  // reload or roll-back; `layout_plugins`, `system`, the superblock state,
  // `checkpoint_info` and `max_db_size` stay.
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

  // --- Schema operations, snapshot and MATH stand-ins (engine/schema) ---
  // Every changing operation checks first, then appends its record under its
  // schema block kind (which only marks the schema dirty), then updates the
  // maps; a refusal leaves maps, caches and file unchanged.
  Result<schema::RealmDef> create_realm(const nat::Nat& realm_id, std::string name, std::string description,
                                        std::optional<uint64_t> default_shape_id, const nat::Nat& base_reserve_to);
  Result<schema::RealmDef> store_realm_def(const nat::Nat& realm_id, std::string name, std::string description,
                                           std::optional<uint64_t> default_shape_id,
                                           const nat::Nat& base_reserve_to);
  Result<schema::ShapeDef> create_shape(uint64_t shape_id, const nat::Nat& realm_id, std::string name,
                                        std::vector<codec::FieldDef> fields, std::string description);
  Result<schema::RealmDef> set_realm_default_shape(const nat::Nat& realm_id, uint64_t shape_id);
  // The BASE checks of making the shape the realm's default shape with
  // `base_reserve_to` as its reserve; a reserve above the realm's must not
  // cover an existing extension. Shared by set_realm_default_shape and
  // create_layout.
  Result<void> check_default_shape(const nat::Nat& realm_id, uint64_t shape_id,
                                   const nat::Nat& base_reserve_to) const;
  Result<schema::ExtensionDef> define_extension(const nat::Nat& realm_id, const nat::Nat& v,
                                                std::string_view type_name, std::string name,
                                                const val::Val& enum_value, std::string description,
                                                bool allow_redefine);
  Result<schema::IndexDef> create_index_ext(uint64_t index_id, const nat::Nat& realm_id, std::string name,
                                            const val::Val& field, const val::Val& kind, const val::Val& options,
                                            std::optional<val::Val> tokenizer, std::optional<bool> casefold,
                                            std::optional<val::Val> ngram, std::string description);
  // A field reference (number, BASE name, extension name or "v<digits>").
  Result<nat::Nat> resolve_v(const nat::Nat& realm_id, const val::Val& field) const;
  // The realm's default shape, or null; valid until the shapes map changes.
  const schema::ShapeDef* current_base_shape(const nat::Nat& realm_id) const;
  nat::Nat base_max_v(const nat::Nat& realm_id) const;
  // max(base_max_v, base_reserve_to): extensions live strictly above it.
  nat::Nat extension_boundary(const nat::Nat& realm_id) const;
  // (v, value) sorted by v.
  Result<std::vector<std::pair<nat::Nat, val::Val>>> normalize_extensions(
      const nat::Nat& realm_id, const std::vector<std::pair<val::Val, val::Val>>& pairs) const;
  // The extension's given name, else "v{v}".
  std::string extension_label(const nat::Nat& realm_id, const nat::Nat& v) const;
  // Recomputes the realm's entry of `classic_shape_vs`.
  void refresh_classic_shape_vs(const nat::Nat& realm_id);
  // Files the extension and its given name, dropping the old name of its v.
  void install_extension(schema::ExtensionDef e);
  // The shape of a DATA segment; Corruption when it is missing. Valid until
  // the shapes map changes.
  Result<const schema::ShapeDef*> shape_of(uint64_t shape_id) const;
  bool has_realm(const nat::Nat& realm_id) const;
  // Every dense segment refers to a known shape of its own realm.
  Result<void> check_segment_plausibility() const;
  // The schema snapshot: contract and the six definition lists.
  val::Val export_schema() const;
  // Adds a snapshot's definitions to the maps; stops at the first error.
  Result<void> import_schema(const val::Val& snapshot);
  // The MATH layout whose physical realms contain the realm, or none.
  std::optional<uint64_t> math_owner_of_realm(const nat::Nat& realm_id) const;
  // Succeeds over an empty MATH table; this build cannot check stored states.
  Result<void> validate_math_layout_state() const;
  // Cuts back to a mark, reloads the storage state up to `tail` and imports
  // `schema_value` again.
  Result<void> rollback_math_tail(uint64_t position, uint64_t next_block_id, uint64_t tail,
                                  const val::Val& schema_value, bool schema_changed);

  // --- Layout routing and field resolution (engine/schema/routing.cpp, fieldres.cpp) ---
  // The layout in force at (realm, u), or null; valid until `layouts` changes.
  const schema::LayoutDef* layout_at(const nat::Nat& realm, const nat::Nat& u) const;
  // The routing rule over a given list (layouts of other realms and nulls
  // are skipped).
  static const schema::LayoutDef* winner_from(std::span<const schema::LayoutDef* const> layouts,
                                              const nat::Nat& realm, const nat::Nat& u);
  // The stored definitions of the realm's list in `realm_layouts`, in list
  // order; ids without a definition are skipped.
  std::vector<const schema::LayoutDef*> realm_layout_defs(const nat::Nat& realm) const;
  // A layout by id, decimal id text or name; never null on success.
  Result<const schema::LayoutDef*> layout_by_ref(const layout::LayoutRef& ref) const;
  static val::Val default_spacemap(schema::LayoutKind kind, const val::Val& params);
  Result<val::Val> effective_spacemap(const schema::LayoutDef& layout) const;
  layout::FieldResolver field_resolver(const nat::Nat& realm, const nat::Nat& u) const;
  // Memoised in `caches` (see fieldres.h); the answer is a copy.
  Result<std::optional<codec::FieldDef>> field_meta_for_address(const nat::Nat& realm, const nat::Nat& u,
                                                                const nat::Nat& v) const;
  Result<std::optional<codec::FieldDef>> compute_field_meta(const nat::Nat& realm, const nat::Nat& u,
                                                            const nat::Nat& v) const;

  // --- Layout change planning and creation (engine/schema/layout_plan.cpp, layout_create.cpp) ---
  // Maximal u intervals whose owner differs between the current routing and
  // the one with `proposed` (leaving out `leave_out`), ascending u; with
  // them the intervals of a replaced layout whose new definition maps cells
  // otherwise (same id on both sides).
  std::vector<layout::RoutingChange> routing_change_intervals(const schema::LayoutDef& proposed,
                                                              std::optional<uint64_t> leave_out) const;
  // Stored data in the changed intervals (the impact dict). Intervals that
  // had no layout, or keep their layout id, count only their live sparse
  // cells without a type byte.
  Result<val::Val> occupied_routing_impact(const schema::LayoutDef& proposed,
                                           std::span<const layout::RoutingChange> changes);
  // The plan dict of a create ("create") or replace ("replace").
  Result<val::Val> plan_layout_candidate(const schema::LayoutDef& proposed, std::optional<uint64_t> leave_out,
                                         std::string_view action);
  // Creates or (spec.replace) replaces a layout; refuses unsafe changes.
  Result<schema::LayoutDef> create_layout(layout::LayoutSpec spec);
  Result<schema::LayoutDef> create_classic_layout(uint64_t layout_id, const nat::Nat& realm_id, std::string name,
                                                  uint64_t shape_id, const nat::Nat& base_reserve_to,
                                                  const nat::Nat& u_start, std::optional<nat::Nat> u_end,
                                                  int64_t priority, std::string description);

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

  // --- Commit and close (engine/schema/db_commit.cpp, db_close.cpp) ---
  Result<uint64_t> commit_core();
  Result<uint64_t> commit();
  Result<void> close(bool commit);

  // --- Open and create (engine/schema/db_open.cpp, db_create.cpp) ---
  // A handle never moves (its page sources point at it).
  using Handle = std::unique_ptr<Db>;
  using RetryHint = std::optional<std::pair<uint64_t, uint64_t>>;  // (generation, boundary)
  static Result<Handle> open_with(const std::string& path, const OpenOptions& options);
  static Result<Handle> open_locked(const std::string& path, const OpenOptions& options, const config::Config& cfg,
                                    platform::DbLock lock);
  static Result<Handle> open_attempt(const std::string& path, const OpenOptions& options, const config::Config& cfg,
                                     platform::DbLock lock, RetryHint& hint);
  static Result<Handle> create(const std::string& path, bool overwrite, const OpenOptions& options);
  // Runs under `lock` (which may hold nothing); the final open takes it.
  static Result<Handle> create_locked(const std::string& path, bool overwrite, const OpenOptions& options,
                                      const config::Config& cfg, const std::string& layout_path,
                                      const std::string& key_path, platform::DbLock lock);

  // --- Write scopes and rollback (engine/schema/db_scope.cpp) ---
  Mark mark() const noexcept { return Mark{storage.len(), next_block_id, data_end, schema_dirty}; }
  // Runs f; when it fails, undoes everything it appended and returns its error.
  template <class F>
  auto write_scope(F&& f) -> decltype(f()) {
    const Mark m = mark();
    auto r = f();
    if (!r) undo_to_mark(m);
    return r;
  }
  // A failure inside latches the handle.
  void undo_to_mark(const Mark& m);
  Result<uint64_t> rollback();

  // --- Sparse writes (engine/schema/sparse_write.cpp) ---
  // Writes the cells as "SP28" blocks of at most `group_size` consecutive u
  // (below 1 counts as 1), all of them or none; commits when asked. Answers
  // {"cells", "u_groups", "blocks", "bytes", "lane", "lane_name"}.
  Result<val::Val> put_points(const nat::Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane,
                              bool commit, uint64_t group_size);
  // The same with the caller's MATH layout id, which a MATH-owned realm
  // requires (unless `math_bypass`).
  Result<val::Val> put_points_as(const nat::Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane,
                                 bool commit, uint64_t group_size, std::optional<uint64_t> owner);
  // One group's payload; none when no u has a cell.
  Result<std::optional<sparse::EncodedSparse>> encode_sparse_segment(
      const nat::Nat& realm, std::map<nat::Nat, std::vector<sparse::CellInput>> cells_by_u);
  // Appends and registers the block, caches its group index. Answers
  // {"cells", "records", "u_groups", "block_offset", "block_id", "bytes"}.
  Result<val::Val> write_sparse_segment(const nat::Nat& realm, sparse::EncodedSparse encoded, uint8_t lane);

  // --- Sparse block readers (engine/schema/sparse_read.cpp) ---
  // The cached group index of a block, if any (a lookup only).
  static std::optional<vindex::GroupIndexPtr> cached_block_index(CacheSet& caches, uint64_t block_offset);
  // From the cache, else loaded, parsed and cached; a block that fails the
  // parse is forgotten by the block cache and checked again next time.
  Result<vindex::GroupIndexPtr> sparse_block_index(const SparseSegment& entry);
  // Parses and verifies one payload against its directory entry.
  Result<vindex::GroupIndex> sparse_group_index(const SparseSegment& entry, std::span<const uint8_t> payload);
  // The record bytes of u in the block, or none when it holds no record of u.
  Result<std::optional<vindex::RecordBytes>> read_sparse_record_bytes(const SparseSegment& entry,
                                                                     const nat::Nat& u);
  // The cells of one record, ascending v.
  Result<std::vector<vindex::DecodedCell>> decode_sparse_record(const nat::Nat& realm, const nat::Nat& u,
                                                                std::span<const uint8_t> bytes) const;

  // --- Sparse u-index (engine/schema/uindex.cpp) ---
  // Appends to out[i] the scan result of us[i]'s record in the block, for
  // every wanted u the block holds a non-empty record of; `out` has one list
  // per wanted u.
  Result<void> scan_block_groups(const nat::Nat& realm, std::span<const nat::Nat> us, const SparseSegment& entry,
                                 std::span<std::vector<vindex::Scanned>> out);
  // The u index of (realm, lane, u): cached, refreshed with the segments
  // added since, or built (with the u's neighbours that share its segments).
  // Null when the lane has no sparse segment index.
  Result<vindex::UIndexPtr> sparse_uindex(const nat::Nat& realm, const nat::Nat& u, uint8_t lane);
  // Caches an index under the "vindex_max_marks" and "vindex_max_indexes"
  // limits, dropping the oldest entries a quarter at a time when full.
  void store_uindex(const nat::Nat& realm, uint8_t lane, const nat::Nat& u, vindex::UIndexPtr index);

  // --- Sparse lookups (engine/schema/sparse_lookup.cpp; get_cell_value in record_read.cpp) ---
  // The newest stored cell of (realm, lane, u, v), or none.
  Result<std::optional<SVal>> sparse_point(const nat::Nat& realm, const nat::Nat& u, const nat::Nat& v,
                                           uint8_t lane);
  // The newest stored cell of every v in [lo, hi] that has one, ascending v
  // (tombstones included); empty when hi < lo or the lane has no sparse
  // segments.
  Result<std::vector<std::pair<nat::Nat, SVal>>> sparse_updates_for_u_range(const nat::Nat& realm,
                                                                            const nat::Nat& u,
                                                                            const nat::Nat& lo,
                                                                            const nat::Nat& hi, uint8_t lane);
  // Every sparse cell of the u: v -> (newest value, its block id). Cached per
  // (realm, lane, u), with the decoded records per (block id, u); never null.
  Result<vindex::MergedCellsPtr> sparse_updates_for_u(const nat::Nat& realm, const nat::Nat& u, uint8_t lane);
  // The cell of v in one long record of the u, or none.
  Result<std::optional<SVal>> find_in_rec(const vindex::RecSpan& span, const nat::Nat& v, const nat::Nat& realm,
                                          vindex::LazyResolver& resolver);
  // The cell of a one-cell record when it holds v, else none; Corruption
  // "SPARSE record changed under the v index" when its count is not 1.
  Result<std::optional<SVal>> read_single(const vindex::Single& single, const nat::Nat& realm, const nat::Nat& u,
                                          const nat::Nat& v);
  // The public read of one cell: its value (possibly None), or none for no
  // cell, a tombstone, u = 0 or v = 0. Orvdb "database is closed".
  Result<std::optional<val::Val>> get_cell_value(const nat::Nat& realm, const nat::Nat& u, const nat::Nat& v,
                                                 uint8_t lane);

  // --- Live-cell test (engine/maint/livecell.cpp) ---
  // Whether the realm holds a live cell with lo <= u (<= hi when given) on
  // either lane: a dense record no record deletion removed, or a sparse cell
  // whose newest version is a value (None included). Reads only.
  Result<bool> has_live_cells(const nat::Nat& realm, const nat::Nat& lo, const std::optional<nat::Nat>& hi);

  // --- Dense batches (engine/schema/dense_write.cpp) ---
  // Writes the records as "D28D" blocks of at most `write.max_block_bytes`
  // (a larger single record stands alone), the extension cells as one sparse
  // segment with the last block, and tombstones for sparse cells an old
  // shape used to hide; all of it or nothing. Answers {"records",
  // "block_offset", "block_id", "bytes", "sparse", "lane", "lane_name"}.
  Result<val::Val> put_dense_batch(const nat::Nat& realm, const nat::Nat& u_start, const dense::DenseRows& rows,
                                   std::optional<uint64_t> shape_id, const std::vector<dense::ExtRow>& extensions,
                                   uint8_t lane, bool commit);
  // Tombstones for the live sparse cells, older than the dense record in
  // force, at v an old shape has and `shape` lacks, for u_start .. +count-1.
  Result<std::vector<sparse::CellInput>> shape_change_tombstones(const nat::Nat& realm, uint8_t lane,
                                                                 const schema::ShapeDef& shape,
                                                                 const nat::Nat& u_start, uint64_t count);
  // The next block's worth of raw records from index `start` (budget: table
  // plus area bytes; at least one record).
  static Result<dense::RawTake> copy_raw_rows(std::span<const uint8_t> area, std::span<const uint32_t> offsets,
                                             uint64_t start, uint64_t budget);

  // --- Dense record decoding (engine/schema/dense_read.cpp) ---
  // The block's access; its prefix is compared with the entry on first use.
  Result<BlockAccess> dense_block_access(const DenseSegment& seg);
  Result<void> check_dense_prefix_parts(const DenseSegment& seg, std::span<const uint8_t> bytes, uint64_t available,
                                        uint64_t payload_len);
  Result<void> ensure_verified_dense(const DenseSegment& seg);
  // Guard for reads that find no dense record at u.
  Result<void> check_uncovered_u(const nat::Nat& realm, const nat::Nat& u, uint8_t lane);
  // The bytes of the record of u in the segment.
  Result<blockcache::BlockBytes> dense_record_bytes(const DenseSegment& seg, const nat::Nat& u);
  template <class F>
  auto with_record_bytes(const DenseSegment& seg, const nat::Nat& u, F&& f)
      -> Result<std::invoke_result_t<F, std::span<const uint8_t>>> {
    auto rec = dense_record_bytes(seg, u);
    if (!rec) return fail(std::move(rec.error()));
    if constexpr (std::is_void_v<std::invoke_result_t<F, std::span<const uint8_t>>>) {
      f(rec->bytes());
      return {};
    } else {
      return f(rec->bytes());
    }
  }
  Result<dense::DenseRecord> decode_dense_record(const DenseSegment& seg, std::span<const uint8_t> bytes) const;
  // None: this read does not answer (sparse segments exist or v is not a
  // field of the segment's shape).
  Result<std::optional<val::Val>> dense_base_value(const DenseSegment& seg, const nat::Nat& realm,
                                                   const nat::Nat& u, const nat::Nat& v, uint8_t lane);
  // The extension area at `pos`: (v, value) ascending and the end position.
  Result<std::pair<std::vector<std::pair<nat::Nat, val::Val>>, size_t>> decode_extensions(
      const DenseSegment& seg, std::span<const uint8_t> bytes, size_t pos) const;

  // --- Record reads (engine/schema/record_read.cpp; get_cell_value above) ---
  // The record of (realm, u, lane) with its sparse cells applied; none when
  // no dense batch is in force at u.
  Result<std::optional<dense::DenseRecord>> get_internal(const nat::Nat& realm, const nat::Nat& u, uint8_t lane);
  // The public record read as a Dict, or none.
  Result<std::optional<val::Val>> get(const nat::Nat& realm, const nat::Nat& u, uint8_t lane,
                                      std::optional<std::string_view> dyn_mode,
                                      const std::optional<nat::Nat>& dyn_v, bool include_extensions);
  // The record Dicts of [from, to] (inclusive), ascending u.
  Result<val::List> range(const nat::Nat& realm, const nat::Nat& from, const nat::Nat& to, uint8_t lane,
                          std::optional<std::string_view> dyn_mode, const std::optional<nat::Nat>& dyn_v,
                          bool include_extensions);
  // The first u >= from (0 counts as 1) that a dense batch covers, or none.
  Result<std::optional<nat::Nat>> next_dense_u_checked(const nat::Nat& realm, uint8_t lane, const nat::Nat& from,
                                                       const nat::Nat& to);

  // --- Record and area deletes (engine/maint/delete.cpp) ---
  // Deletes every live cell of [u_from, u_to] x [v_from, v_to] in one write
  // scope: record deletes where a u's whole live content lies inside,
  // tombstones otherwise. Answers the number of cells deleted.
  Result<uint64_t> delete_area(const nat::Nat& realm, const nat::Nat& u_from, const nat::Nat& u_to,
                               const nat::Nat& v_from, const nat::Nat& v_to, uint8_t lane, bool commit);
  // The walk of an area delete into `area`; no validation, no final flush.
  Result<void> delete_area_into(const nat::Nat& realm, const nat::Nat& u_from, const nat::Nat& u_to,
                                const nat::Nat& v_from, const nat::Nat& v_to, uint8_t lane,
                                delete_::AreaDelete& area);
  // One u of the walk; `cells` are the u's merged sparse cells, ascending v.
  Result<void> delete_area_u(const nat::Nat& u, std::span<const delete_::UCell> cells, const nat::Nat& v_from,
                             const nat::Nat& v_to, delete_::AreaDelete& area);
  // Deletes the dense record of u (sparse cells stay); false when there is
  // none. (`delete` is a C++ keyword.)
  Result<bool> delete_(const nat::Nat& realm, const nat::Nat& u, uint8_t lane, bool commit);
  // Open, writable, realm defined and not owned by a MATH layout.
  Result<void> check_delete_target(const nat::Nat& realm) const;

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
