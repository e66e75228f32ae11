// The database handle `db::Db`: the storage layer's handle
// (`db::StorageDb`, engine/storage/db.h) with the schema layer on top: the
// schema maps and the schema layer's operations (definitions, routing, field
// resolution, sparse and dense writes and reads, record reads, commit,
// open, create, close, write scopes and roll-back).
//
// How the handle is put together, and where a subsystem goes:
//   - the storage layer's fields and operations live in the base class;
//   - the schema layer's live here, as members;
//   - each subsystem above (index, MATH, maintenance, ...) keeps its state in
//     one member of type `std::unique_ptr<Part>` here, a type this header
//     never sees, and declares its operations as free functions of its own
//     namespace, in its own folder, taking the handle:
//
//       // engine/index/state.h
//       struct State final : db::Part { LaneSet overlay_lanes; ... };
//       State& state(Db& db);  // created on first use
//       // engine/maint/delete.h
//       Result<uint64_t> delete_area(Db& db, const nat::Nat& realm, ...);
//       // a caller
//       ORV_ASSIGN(uint64_t n, maint::delete_area(*db, realm, u1, u2, v1, v2, 0, true));
//
//   - where this layer or the storage layer must call upward, it calls an
//     entry of `hooks` (engine/storage/db.h); a subsystem writes its entries
//     into the process-wide table in its `register_hooks()`, and
//     `db::maint::register_hooks()` does it once for the whole engine.
//
// The caller guarantees: a handle is used by one thread at a time; only the
// caches are reached from other threads (see engine/storage/db.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/schema/defs.h"
#include "engine/schema/dense.h"
#include "engine/schema/fieldres.h"
#include "engine/schema/routing.h"
#include "engine/schema/sparse_lookup.h"
#include "engine/schema/system.h"
#include "engine/schema/uindex.h"
#include "engine/schema/vindex.h"
#include "engine/storage/db.h"

namespace orvdb::plugin {
class LayoutPlugin;  // a CUSTOM layout plug-in; the registry stays empty
}  // namespace orvdb::plugin

namespace orvdb::db {

namespace layout {
struct LayoutSpec;
}  // namespace layout

namespace vindex {
struct TextOut;
}

// One cell to read: where it is.
struct CellKey {
  nat::Nat realm;
  nat::Nat u;
  nat::Nat v;
  uint8_t lane = 0;
};

// The state an upper subsystem keeps on the handle; owned through this base
// so that the handle needs no symbol of the subsystem.
struct Part {
  virtual ~Part() = default;
};

class Db final : public StorageDb {
 public:
  // A handle over an open database file; the open and create routines fill
  // it. A handle never moves (its page sources point at it).
  Db(std::string path, storage::Storage storage, platform::DbLock lock, config::Config config,
     const OpenOptions& options)
      : StorageDb(std::move(path), std::move(storage), std::move(lock), std::move(config), options) {}
  ~Db() override = default;

  // The full handle behind the storage layer's view, for hook entries. The
  // entries of the layers above are only ever on a Db's table: the open and
  // create routines install `Hooks::current()`.
  static Db& of(StorageDb& db) noexcept;
  static const Db& of(const StorageDb& db) noexcept;

  // --- Upper subsystems' state (created on first use by their own folders) ---
  std::unique_ptr<Part> index_part;  // engine/index: index::State
  std::unique_ptr<Part> math_part;   // engine/math: math::State

  // --- Identity ---
  // Layout key, side-file paths, plan entries and the system record.
  system::SystemState system;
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

  // Empties the schema maps (the storage state is the base's).
  void reset_schema_maps();
  // The base's reset (storage state, caches, the index and MATH state through
  // their hooks) and the schema maps.
  void reset_in_memory_state() {
    StorageDb::reset_in_memory_state();
    reset_schema_maps();
  }

  // --- Schema operations and snapshot (engine/schema) ---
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
  // Cuts back to a mark, reloads the storage state up to `tail`, imports
  // `schema_value` again (MATH states through the MATH layer's entries) and
  // checks the MATH states.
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
  // The caller's first commit, run on the new database while its files still
  // have their temporary names: the database reaches its name with it or not
  // at all.
  using Prepare = std::function<Result<void>(Db&)>;
  // Unless `overwrite`, side files found without their database file (a
  // create cut short before it named the database) are moved aside, never
  // removed, and listed in `set_aside` of the new handle.
  static Result<Handle> create(const std::string& path, bool overwrite, const OpenOptions& options,
                               const Prepare& prepare = nullptr);
  // Runs under `lock` (which may hold nothing); the final open takes it.
  static Result<Handle> create_locked(const std::string& path, bool overwrite, const OpenOptions& options,
                                      const config::Config& cfg, const std::string& layout_path,
                                      const std::string& key_path, platform::DbLock lock,
                                      const Prepare& prepare = nullptr);
  // What create moved aside: (the side file's name, its name now).
  std::vector<std::pair<std::string, std::string>> set_aside;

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
  // The same without registering the segment: its entry, for a caller that
  // lists it in the directory itself.
  Result<SparseSegment> append_sparse_segment(const nat::Nat& realm, sparse::EncodedSparse encoded, uint8_t lane);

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
  // `sparse_point` over the u's index; `ahead` (may be null) keeps block
  // bytes between the lookups of one run in ascending v.
  Result<std::optional<SVal>> sparse_point_in(const vindex::UIndex& index, const nat::Nat& realm, const nat::Nat& v,
                                              vindex::LazyResolver& resolver, ReadAhead* ahead);
  // The cell of v in one long record of the u, or none.
  Result<std::optional<SVal>> find_in_rec(const vindex::RecSpan& span, const nat::Nat& v, const nat::Nat& realm,
                                          vindex::LazyResolver& resolver, ReadAhead* ahead = nullptr);
  // The cell of a one-cell record when it holds v, else none; Corruption
  // "SPARSE record changed under the v index" when its count is not 1.
  Result<std::optional<SVal>> read_single(const vindex::Single& single, const nat::Nat& realm, const nat::Nat& u,
                                          const nat::Nat& v);
  // With `text`, a text value is handed on there as a view (see TextOut).
  Result<std::optional<SVal>> read_single(const vindex::Single& single, const nat::Nat& realm, const nat::Nat& v,
                                          vindex::LazyResolver& resolver, ReadAhead* ahead,
                                          vindex::TextOut* text = nullptr);
  // The public read of one cell: its value (possibly None), or none for no
  // cell, a tombstone, u = 0 or v = 0. Orvdb "database is closed".
  Result<std::optional<val::Val>> get_cell_value(const nat::Nat& realm, const nat::Nat& u, const nat::Nat& v,
                                                 uint8_t lane);
  // Many cells, each as `get_cell_value` reads it, answered in the order
  // asked. They are read in (realm, lane, u, v) order: the cells of one u
  // share its u index and the blocks they were read from, and a block the
  // cache does not hold whole is read in spans rather than once per cell.
  // Fails with the first error met in that order.
  Result<std::vector<std::optional<val::Val>>> get_cell_values(std::span<const CellKey> cells);
  // The same reads with each answer handed to `visit` as it is read, in the
  // read order above: a text as a view of the bytes read (valid during the
  // call only), anything else as get_cell_values answers it. An error of
  // `visit` ends the reads and is returned.
  struct CellRead {
    size_t index = 0;                  // into `cells`
    std::optional<std::string_view> text;  // set: the cell holds this text
    std::optional<val::Val>* value = nullptr;  // else: the answer (may be moved from)
  };
  Result<void> visit_cell_values(std::span<const CellKey> cells, const std::function<Result<void>(CellRead&)>& visit);

  // --- Dense batches (engine/schema/dense_write.cpp) ---
  // Writes the records as "D28D" blocks of at most `write.max_block_bytes`,
  // or `block_bytes` where given and not 0 (a larger single record stands
  // alone), the extension cells as one sparse
  // segment with the last block, and tombstones for sparse cells an old
  // shape used to hide; all of it or nothing. Answers {"records",
  // "block_offset", "block_id", "bytes", "sparse", "lane", "lane_name"}.
  Result<val::Val> put_dense_batch(const nat::Nat& realm, const nat::Nat& u_start, const dense::DenseRows& rows,
                                   std::optional<uint64_t> shape_id, const std::vector<dense::ExtRow>& extensions,
                                   uint8_t lane, bool commit, std::optional<uint64_t> block_bytes = std::nullopt);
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
  // `header`: the block's header when the caller has read it already.
  Result<void> check_dense_prefix_parts(const DenseSegment& seg, std::span<const uint8_t> bytes, uint64_t available,
                                        uint64_t payload_len, const std::optional<HeaderFacts>& header = std::nullopt);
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
  // The public Dict of a record (no derived addresses).
  val::Val record_dict(const nat::Nat& realm, const nat::Nat& u, uint8_t lane, const dense::DenseRecord& rec,
                       bool include_extensions) const;
  // The record Dicts of [from, to] (inclusive), ascending u.
  Result<val::List> range(const nat::Nat& realm, const nat::Nat& from, const nat::Nat& to, uint8_t lane,
                          std::optional<std::string_view> dyn_mode, const std::optional<nat::Nat>& dyn_v,
                          bool include_extensions);
  // The first u >= from (0 counts as 1) that a dense batch covers, or none.
  Result<std::optional<nat::Nat>> next_dense_u_checked(const nat::Nat& realm, uint8_t lane, const nat::Nat& from,
                                                       const nat::Nat& to);

  // --- Dense scans (engine/schema/dense_scan.cpp) ---
  // The records of [from, to] as `get_internal` reads them (`record_dict`
  // gives the Dict `range` holds), handed to `visit` one at a time in
  // ascending u; stops at the first error of a read or of `visit`. Blocks the block cache does not
  // hold are read in file-order spans of up to 256 KiB and checked as a
  // first use checks them (header, payload CRC, prefix against the entry),
  // but not admitted to the cache: a long scan would only evict what point
  // reads keep there, and its memory stays that of one span.
  Result<void> scan_records(const nat::Nat& realm, const nat::Nat& from, const nat::Nat& to, uint8_t lane,
                            const std::function<Result<void>(dense::DenseRecord&&)>& visit);
  // What a scan over raw records keeps between blocks: the payload the
  // cache held, or the file bytes of the last span read.
  struct ScanWindow {
    blockcache::Payload cached;
    uint64_t at = 0;
    std::vector<uint8_t> bytes;
  };
  // The payload of a DATA segment's block for a scan in file order: the
  // cache's when it holds the block (checked as `dense_block_access`
  // checks it), else read through `win` in spans of up to 256 KiB and
  // checked as `scan_records` checks it, without entering the cache. The
  // bytes stay valid until the next call with `win`.
  Result<std::span<const uint8_t>> scan_dense_payload(const DenseSegment& seg, ScanWindow& win);
  // Record `index` of a DATA segment inside its payload, located through
  // the offset table as `dense_record_bytes` locates it (same errors).
  static Result<std::span<const uint8_t>> dense_record_in(const DenseSegment& seg, std::span<const uint8_t> payload,
                                                          uint64_t index);
};

inline Db& Db::of(StorageDb& db) noexcept {
#ifndef NDEBUG
  if (dynamic_cast<Db*>(&db) == nullptr) __builtin_trap();
#endif
  return static_cast<Db&>(db);
}

inline const Db& Db::of(const StorageDb& db) noexcept { return of(const_cast<StorageDb&>(db)); }

}  // namespace orvdb::db
