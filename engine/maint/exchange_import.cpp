// Import application and driver: schema objects and data items written into
// the handle's uncommitted state, then one commit, or a rollback to the last
// commit.
#include "engine/maint/exchange_import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "engine/limiter/job.h"
#include "engine/maint/delete.h"
#include "engine/math/math_db.h"
#include "engine/platform/folder.h"
#include "engine/platform/fs.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"

namespace orvdb::db::exchange {

namespace {

using error::Error;
using error::Kind;
using nat::Nat;
using val::Val;

// The largest uint64_t, handed to both put_points calls as their last argument; no item's cell
// count can exceed it.
constexpr uint64_t kOneGroup = std::numeric_limits<uint64_t>::max();

// Gives an empty result instead of an error for a null pointer, a non-integer or a number with no
// natural form, so each caller can word its own failure.
std::optional<Nat> natural(const Val* v) {
  if (!v || !(v->is_int() || v->is_bigint())) return std::nullopt;
  return v->as_nat();
}

// Separates two failures: a value of the wrong type, and an integer that as_nat cannot represent,
// such as a negative one.
Result<Nat> read_natural(const Val& v, const char* what) {
  if (!v.is_int() && !v.is_bigint()) return fail(corrupt(std::string(what) + " is not an integer"));
  auto n = v.as_nat();
  if (!n) return fail(corrupt(std::string(what) + " is not a natural number"));
  return *n;
}

// Integers beyond int64 do not fail here but come back as the lowest int64, so the caller's own
// range check rejects them with its own message. A type code of 2^70, for example, becomes a
// negative number and ends as "unknown type code" in sparse_item.
Result<int64_t> read_int64(const Val& v, const char* what) {
  if (const int64_t* i = v.if_int()) return *i;
  if (v.is_bigint()) return std::numeric_limits<int64_t>::min();  // never a valid id or index here
  return fail(corrupt(std::string(what) + " is not an integer"));
}

// The highest last u of the realm's dense and sparse segments on the lane.
Result<std::optional<Nat>> highest_u(Db& db, const Nat& realm, uint8_t lane) {
  const LaneKey key{realm, lane};
  // Stays empty when the lane has no segments of either kind, which tells clear_range that there
  // is nothing to delete.
  std::optional<Nat> top;
  if (auto it = db.dense.find(key); it != db.dense.end()) {
    ORV_ASSIGN(std::vector<DenseSegment> segs, it->second.segments.collect_by_start(db.source<DenseSegment>()));
    for (const DenseSegment& s : segs)
      if (!top || *top < s.u_end) top = s.u_end;
  }
  if (auto it = db.sparse.find(key); it != db.sparse.end()) {
    ORV_ASSIGN(std::vector<SparseSegment> segs, it->second.segments.collect_block_order(db.source<SparseSegment>()));
    for (const SparseSegment& s : segs)
      if (!top || *top < s.u_end) top = s.u_end;
  }
  return top;
}

// Deletes u from start to end, both included, over the full v range 1 to realm_span and on both
// lanes. An empty end means open-ended and is resolved for each lane separately: with start 5,
// lane 0 reaching u 9 and lane 1 empty, u 5 to 9 is deleted on lane 0 and lane 1 is skipped.
Result<void> clear_range(Db& db, const Nat& realm, const Nat& start, const std::optional<Nat>& end) {
  // No cell lives at u 0.
  const Nat from = Nat::max(start, Nat(1));
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    // A fresh copy for each lane, so that the highest u found on lane 0 is not taken as the end on
    // lane 1.
    std::optional<Nat> to = end;
    if (!to) {
      ORV_ASSIGN(to, highest_u(db, realm, lane));
      if (!to) continue;
    }
    // Skips an inverted range, as when start is 20 but the lane ends at 9, or when the end is 0
    // and from was raised to 1.
    if (*to < from) continue;
    ORV_TRY(maint::delete_area(db, realm, from, *to, Nat(1), address::realm_span(), lane, false));
  }
  return {};
}

// Registers an index definition the way the engine's own creation does,
// without resolving its field again.
Result<void> register_index(Db& db, const schema::IndexDef& def) {
  if (def.index_id > schema::kMaxId) return fail(Kind::Value, "index_id too large (max 2^63-1)");
  if (!db.has_realm(def.realm_id)) return fail(Kind::Schema, "realm missing");
  if (auto owner = db.hooks->math_owner_of_realm(db, def.realm_id))
    return fail(Kind::Schema, "Realm " + def.realm_id.to_string() + " belongs exclusively to MATH layout " +
                                  std::to_string(*owner));
  // Names are unique within one realm, while index IDs are unique across the whole handle; both
  // are checked before anything is written.
  RealmName key{def.realm_id, def.name};
  if (db.index_names.contains(key)) return fail(Kind::Schema, "Index name exists");
  if (db.indexes.contains(def.index_id))
    return fail(Kind::Schema, "index ID " + std::to_string(def.index_id) + " already exists");
  ORV_ASSIGN(std::string text, def.to_val().to_json());
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The definition block is appended before the maps change, so a failed append, for instance at
  // the size limit, leaves indexes and index_names as they were.
  ORV_TRY(db.append_block_limit(format::kIndexDef, {payload}, 0, db.max_db_size));
  // The checks above ruled out an existing entry, so this always inserts. The definition is in
  // db.indexes before the hook runs, and the hook receives only the ID.
  db.indexes.insert_or_assign(def.index_id, def);
  db.hooks->index_created(db, def.index_id);
  db.index_names.insert_or_assign(std::move(key), def.index_id);
  return {};
}

// Drops the value create_realm yields on success, so that callers can treat the call as a plain
// step that works or fails.
Result<void> create_realm_checked(Db& db, const Nat& realm, std::string name, std::string description,
                                  const Nat& reserve) {
  ORV_TRY(db.create_realm(realm, std::move(name), std::move(description), std::nullopt, reserve));
  return {};
}

// Creates what the plan calls for, the realm first because the later objects are defined in it and
// register_index refuses a missing realm. A choice without a definition or spec stands for an
// object that is already there and is skipped.
Result<void> create_classic(Db& db, const ClassicPlan& p) {
  const Nat& T = p.target_realm;
  if (p.create_realm)
    ORV_TRY(create_realm_checked(db, T, p.realm_def.name, p.realm_def.description, p.realm_def.base_reserve_to));
  for (const ShapeChoice& s : p.shapes)
    if (s.def) ORV_TRY(db.create_shape(s.target, T, s.def->name, s.def->fields, s.def->description));
  if (p.new_default_shape) ORV_TRY(db.set_realm_default_shape(T, *p.new_default_shape));
  for (const schema::ExtensionDef& e : p.extensions) {
    // The enum part is taken from the definition's serialized form; an extension without one
    // passes an empty Val.
    const Val form = e.to_val();
    const Val* en = form.get("enum");
    ORV_TRY(db.define_extension(T, e.v, e.type.name(), e.name, en ? *en : Val(), e.description, false));
  }
  for (const LayoutChoice& l : p.layouts)
    if (l.spec) ORV_TRY(db.create_layout(*l.spec));
  for (const IndexChoice& i : p.indexes)
    if (i.def) ORV_TRY(register_index(db, *i.def));
  return {};
}

// With a target the cells go into one u of a CLASSIC realm, so at most the realm is created here.
// Without a target a new MATH layout is made, and its ID is stored in the plan, which is why the
// plan is not const.
Result<void> create_math(Db& db, MathPlan& p) {
  if (p.target) {
    if (p.create_realm)
      ORV_TRY(create_realm_checked(db, p.target->first, "Realm " + p.target->first.to_string(), "", Nat(0)));
    return {};
  }
  // Works on a copy, so p.state.spec keeps the source's layout name, which classic_math_report
  // still shows as source_name after the new name is set.
  mathexpr::MathMapLayoutSpec spec = p.state.spec;
  spec.layout_name = p.name;
  ORV_ASSIGN(math::MathLayoutState made,
             math::create_math_layout(db, std::move(spec), std::nullopt, p.state.payload_type.name(), false));
  // The limit is not among the arguments of create_math_layout, so it is carried over afterwards,
  // into the stored layout and not into the returned state.
  math::state(db).math_layouts.at(made.layout_id).max_intermediate_bits = p.state.max_intermediate_bits;
  // math_item finds the layout to write to through this entry, and the final report shows it as
  // part of the plan.
  p.details.set("layout_id", Val(made.layout_id));
  return {};
}

// Totals over the whole import. next_v lives here and not in math_item because one section may
// hold several items, which continue the same track.
struct Counters {
  uint64_t cells = 0, records = 0;
  std::vector<Nat> next_v;  // per plan: the next v of a MATH u track
};

// Expects the list [tag, lane, shape, start u, bytes, offsets] and writes it as one batch of
// records at consecutive u. All checks on the item come before the write, and source shape IDs are
// translated through the section's own shape_map.
Result<void> dense_item(Db& db, const ClassicPlan& p, const std::map<uint64_t, uint64_t>& shape_map,
                        const val::List& l, Counters& n) {
  // The lane is read before the length check below, so a list that is too short must yield a null
  // pointer here instead of an access past its end.
  ORV_ASSIGN(uint8_t lane, lane_of(l.size() > 1 ? &l[1] : nullptr));
  if (l.size() != 6 || !l[4].is_bytes() || !l[5].is_list()) return fail(corrupt("dense item shape"));
  ORV_ASSIGN(int64_t source_shape, read_int64(l[2], "shape"));
  // A negative ID is sorted out before the cast, which would otherwise turn it into a huge
  // unsigned key.
  auto mapped = source_shape < 0 ? shape_map.end() : shape_map.find(static_cast<uint64_t>(source_shape));
  if (mapped == shape_map.end())
    return fail(corrupt("dense item references shape " + l[2].py_repr() + " that was not exported"));
  const val::Bytes& bytes = *l[4].if_bytes();
  std::vector<uint32_t> offsets;
  offsets.reserve(l[5].if_list()->size());
  for (const Val& o : *l[5].if_list()) {
    ORV_ASSIGN(int64_t off, read_int64(o, "offset"));
    if (off < 0 || off > int64_t{0xFFFFFFFF}) return fail(corrupt("offset"));
    offsets.push_back(static_cast<uint32_t>(off));
  }
  // These rules keep every subspan below inside the bytes: offsets start at 0, do not decrease and
  // end at the byte count. Offsets 0, 8, 20 over 20 bytes describe two records of 8 and 12 bytes.
  // At least two offsets also mean a count of 1 or more, so count - 1 cannot wrap.
  if (offsets.size() < 2 || offsets.front() != 0 || !std::is_sorted(offsets.begin(), offsets.end()) ||
      offsets.back() != bytes.size())
    return fail(corrupt("dense item offsets"));
  const uint64_t count = offsets.size() - 1;
  ORV_ASSIGN(Nat start, read_natural(l[3], "start u"));
  ORV_ASSIGN(Nat target_start, p.target_u(start));
  // Only success matters here, so the result is dropped: the last u must map as well as the first.
  // A start of 10 with 3 records checks u 12.
  ORV_TRY(p.target_u(Nat::add_u64(start, count - 1)));
  auto shape = db.shapes.find(mapped->second);
  if (shape == db.shapes.end()) return fail(corrupt("shape"));
  const std::span<const uint8_t> area(bytes.data(), bytes.size());
  for (uint64_t i = 0; i < count; ++i) {
    const std::span<const uint8_t> rec = area.subspan(offsets[i], offsets[i + 1] - offsets[i]);
    size_t pos = 0;
    // The decoded values are thrown away; the loop only proves that each record fits the fields of
    // the target shape. decode_value moves pos forward, so after the last field it must stand
    // exactly at the record's end.
    for (const codec::FieldDef& f : shape->second.fields) {
      auto v = codec::decode_value(f, rec, pos);
      if (!v) return fail(corrupt("dense record: " + v.error().to_string()));
    }
    if (pos != rec.size()) return fail(corrupt("dense record has trailing bytes"));
  }
  // The offsets are moved away here, so count has to be taken from them earlier.
  dense::DenseRows rows{dense::DenseRows::Raw{bytes, std::move(offsets)}};
  ORV_TRY(db.put_dense_batch(p.target_realm, target_start, rows, mapped->second, {}, lane, false));
  n.records += count;
  return {};
}

// Expects [tag, lane, cells] with each cell as [u, v, value, type, tombstone flag]. Only u is
// mapped to the target; v stays as it is. All cells are converted before a single put_points call,
// so a bad cell stops the item before any of it is written.
Result<void> sparse_item(Db& db, const ClassicPlan& p, const val::List& l, Counters& n) {
  ORV_ASSIGN(uint8_t lane, lane_of(l.size() > 1 ? &l[1] : nullptr));
  if (l.size() < 3 || !l[2].is_list()) return fail(corrupt("sparse item cells"));
  std::vector<sparse::CellInput> cells;
  cells.reserve(l[2].if_list()->size());
  for (const Val& c : *l[2].if_list()) {
    const val::List* cell = c.if_list();
    if (!cell) return fail(corrupt("sparse cell"));
    if (cell->size() != 5) return fail(corrupt("sparse cell shape"));
    ORV_ASSIGN(Nat u, read_natural((*cell)[0], "u"));
    ORV_ASSIGN(Nat tu, p.target_u(u));
    ORV_ASSIGN(Nat v, read_natural((*cell)[1], "v"));
    sparse::CellInput in;
    in.u = std::move(tu);
    in.v = std::move(v);
    // Only a boolean true marks a tombstone, and the cell's value and type are then ignored.
    const bool* tomb = (*cell)[4].if_bool();
    if (tomb && *tomb) {
      in.tombstone = true;
    } else {
      in.value = (*cell)[2];
      const Val& type = (*cell)[3];
      // A none type leaves type_code unset in the input; otherwise the code must lie between 1 and
      // 15, which also makes the cast to uint8_t lossless.
      if (!type.is_none()) {
        ORV_ASSIGN(int64_t code, read_int64(type, "type"));
        if (code < 1 || code > 15) return fail(corrupt("unknown type code"));
        in.type_code = static_cast<uint8_t>(code);
      }
    }
    cells.push_back(std::move(in));
  }
  // Taken before the vector is moved into put_points. An item with no cells is valid and writes
  // nothing.
  const uint64_t count = cells.size();
  if (count) ORV_TRY(db.put_points(p.target_realm, std::move(cells), lane, false, kOneGroup));
  n.cells += count;
  return {};
}

// Expects [tag, logical realm, lane, cells] with each cell as [u, v, value]. The cells go either
// to a u track of a CLASSIC realm or to the layout that create_math made, depending on p.target.
Result<void> math_item(Db& db, MathPlan& p, size_t index, const val::List& l, Counters& n) {
  auto logical = natural(l.size() > 1 ? &l[1] : nullptr);
  if (!logical || *logical == Nat(0)) return fail(corrupt("logical realm"));
  ORV_ASSIGN(uint8_t lane, lane_of(l.size() > 2 ? &l[2] : nullptr));
  if (l.size() < 4 || !l[3].is_list()) return fail(corrupt("MATH item cells"));
  // The exporter writes only logical realms of its map; anything else would
  // make the write allocate realms the plan never counted.
  const big::BigInt logical_big = logical->to_big();
  auto mapped = p.state.realm_map.resolve(logical_big);
  if (!mapped || !*mapped)
    return fail(corrupt("logical realm " + logical->to_string() + " outside the exported realm map"));
  const val::List& cells = *l[3].if_list();
  // Every cell is checked here for both ways at once; the loops below rely on it when they
  // dereference if_list() and index up to 2 without testing again.
  for (const Val& c : cells) {
    const val::List* cell = c.if_list();
    if (!cell) return fail(corrupt("MATH cell"));
    if (cell->size() != 3) return fail(corrupt("MATH cell shape"));
  }

  // On a u track the source's u, v and lane are not carried over: each value takes the next free v
  // at the target u, on lane 0. If the first item has 3 cells they get v 1 to 3, and the next item
  // starts at 4.
  if (p.target) {
    std::vector<sparse::CellInput> out;
    out.reserve(cells.size());
    for (const Val& c : cells) {
      // A reference into the counters, so the increment at the end of the loop lasts beyond this
      // item.
      Nat& v = n.next_v[index];
      // A v equal to realm_span is still usable; only the cell after it fails.
      if (address::realm_span() < v)
        return fail(ex("U_TRACK_FULL", "the MATH layout has more cells than one u track holds"));
      sparse::CellInput in;
      in.u = p.target->second;
      in.v = v;
      in.value = (*c.if_list())[2];
      // The cells carry no type of their own, so the payload type of the source layout is used for
      // all of them.
      in.type_code = static_cast<uint8_t>(p.state.payload_type.code);
      out.push_back(std::move(in));
      v = Nat::add_u64(v, 1);
    }
    const uint64_t count = out.size();
    if (count) ORV_TRY(db.put_points(p.target->first, std::move(out), 0, false, kOneGroup));
    n.cells += count;
    return {};
  }

  // Present only after create_math has run for this plan, so the schema pass must come before the
  // items.
  const Val* id = p.details.is_dict() ? p.details.get("layout_id") : nullptr;
  if (!id || !id->if_int()) return fail(Kind::Orvdb, "MATH layout of the import missing");
  const uint64_t layout_id = static_cast<uint64_t>(*id->if_int());
  auto& table = math::state(db).math_layouts;
  auto state = table.find(layout_id);
  if (state == table.end())
    return fail(Kind::MathLayoutNotFound, "MATH layout " + std::to_string(layout_id) + " does not exist");
  std::vector<std::pair<mathexpr::MathMapTarget, Val>> targets;
  targets.reserve(cells.size());
  const big::BigInt span = address::realm_span().to_big();
  for (const Val& c : cells) {
    const val::List& cell = *c.if_list();
    ORV_ASSIGN(Nat u, read_natural(cell[0], "u"));
    ORV_ASSIGN(Nat v_local, read_natural(cell[1], "v"));
    if (u == Nat(0)) return fail(Kind::Value, "MATH cell: u must be >= 1, got 0");
    mathexpr::MathMapTarget t;
    t.u = u.to_big();
    t.logical_realm = logical_big;
    t.v_local = v_local.to_big();
    t.side = lane;
    // The global v is derived from the logical realm and the local v with the realm span, so
    // export and database must use the same span; import_data checks that up front.
    ORV_ASSIGN(t.global_v, mathexpr::join_global_v(t.logical_realm, t.v_local, span));
    targets.emplace_back(std::move(t), cell[2]);
  }
  const uint64_t count = targets.size();
  if (count) {
    // A copy, so the state passed in stays fixed even if the call changes the layout's entry in
    // the table.
    const math::MathLayoutState current = state->second;
    ORV_TRY(math::put_math_targets(db, current, targets, false, false));
  }
  n.cells += count;
  return {};
}

// The "way" entry tells a reader which other keys to expect: target realm and u for a track, name
// and plan details for a layout of its own.
Val classic_math_report(const MathPlan& p) {
  Val d = Val::dict();
  d.set("source_layout_id", Val(p.state.layout_id));
  d.set("source_name", Val(p.state.spec.layout_name));
  if (p.target) {
    d.set("way", Val("u_track"));
    d.set("target_realm", Val(p.target->first));
    d.set("target_u", Val(p.target->second));
    d.set("created", Val(p.create_realm));
    d.set("replaced", Val(p.replace));
    d.set("order", Val("v = 1, 2, \u2026 in the order (logical realm, lane, u, v_local) of the source"));
  } else {
    d.set("way", Val("original"));
    d.set("name", Val(p.name));
    d.set("plan", p.details);
  }
  return d;
}

Val choice(uint64_t source, uint64_t target, bool created) {
  Val d = Val::dict();
  d.set("source", Val(source));
  d.set("target", Val(target));
  d.set("created", Val(created));
  return d;
}

// Changes only a to z, independent of the locale; other bytes, including those of multi-byte
// characters, pass through.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The handle counts as unchanged only if storage and data end exactly at the commit boundary, the
// checkpoint is the committed one and the schema is not dirty.
bool has_pending_changes(const Db& db) {
  const uint64_t boundary = db.current_super.commit_boundary;
  return db.storage.len() != boundary || db.data_end != boundary ||
         db.pending_checkpoint != db.current_super.checkpoint || db.schema_dirty;
}

// Uncommitted changes must be refused because the import shares the handle's state: its commit
// would publish them too, and its rollback would discard them.
Result<void> import_allowed(const Db& db) {
  if (db.closed) return fail(Error::orvdb("database is closed"));
  if (db.readonly) return fail(Error::orvdb("database is opened read-only (readonly=True); commit is not possible"));
  if (db.state_unclear)
    return fail(Error::orvdb("security/durability state unclear after a failed commit; reopen the database"));
  if (has_pending_changes(db))
    return fail(ex("EXCHANGE_PENDING_CHANGES",
                   "the handle has uncommitted changes; commit or roll them back before an import"));
  return {};
}

// For a path only corruption is turned into a stream error, so other failures to open the file
// keep their kind. For bytes in memory every failure is reported as a damaged stream.
Result<container::ContainerReader> open_source(const ImportSource& source) {
  if (const std::string* path = std::get_if<std::string>(&source)) {
    auto r = container::ContainerReader::open_shared(*path);
    if (!r && r.error().kind() == Kind::Corruption) return fail(corrupt(r.error().message()));
    return r;
  }
  auto r = container::ContainerReader::from_bytes(std::get<std::vector<uint8_t>>(source), "<bytes>");
  if (!r) return fail(corrupt(r.error().to_string()));
  return r;
}

// Removes the imported file when it lies in the import folder under a free
// name, through the folder's descriptor and only while it is the file read.
bool remove_source(const Db& db, const std::string& path, container::ContainerReader& reader) {
  if (!db.config.exchange.import_delete_after_success || !is_free_exchange_name(path)) return false;
  // A bare file name has no folder part and is taken as lying in the current directory.
  const std::string folder = path.find('/') == std::string::npos ? std::string(".") : platform::parent_dir(path);
  const std::string import_dir = exchange_dirs(db).import;
  auto a = platform::absolute(folder);
  auto b = platform::absolute(import_dir);
  if (!a || !b || !same_file_path(*a, *b)) return false;
  // The file's identity must be fetched before the reader is closed; remove_if_free_at then gets
  // it to compare against. Each early exit just returns false, so the import itself still counts
  // as done.
  const auto id = reader.file_id();
  if (!id) return false;
  reader.close();
  auto dirfd = platform::open_folder(import_dir);
  if (!dirfd) return false;
  return remove_if_free_at(dirfd->get(), platform::file_name(path), id);
}

}  // namespace

// ---- errors, mode, report ----

Error ex(const char* code, std::string message) { return Error::exchange(code, std::move(message)); }

Error corrupt(std::string_view message) {
  return Error::exchange("STREAM_CORRUPT", "export stream: " + std::string(message));
}

// Exchange errors keep their own code, and other kinds are mapped to one, with IMPORT_FAILED as
// the fallback. The text promises that nothing was taken over, so it may be used only once the
// changes are rolled back or the handle is blocked, as import_rollback does.
Error wrap_failure(const Error& e) {
  const char* code = "IMPORT_FAILED";
  switch (e.kind()) {
    case Kind::Exchange:
      return ex(e.code() ? e.code() : "IMPORT_FAILED", e.message() + "; nothing was taken over");
    case Kind::Corruption:
      code = "STREAM_CORRUPT";
      break;
    case Kind::Schema:
      code = "SCHEMA_INCOMPATIBLE";
      break;
    case Kind::SizeLimit:
      code = "DB_SIZE_LIMIT";
      break;
    case Kind::RealmBudget:
    case Kind::StalePlan:
    case Kind::AllocationConflict:
    case Kind::MathCellConflict:
      code = "MATH_ALLOCATION";
      break;
    case Kind::ResourceLimit:
      code = "CANCELLED";
      break;
    default:
      break;
  }
  return ex(code, "import failed, nothing was taken over: " + e.to_string());
}

Result<Mode> parse_mode(std::string_view text) {
  const std::string up = upper_ascii(text);
  if (up == "MUST_HAVE") return Mode::MustHave;
  if (up == "NICE_TO_HAVE") return Mode::NiceToHave;
  return fail(Kind::Value, "mode must be 'MUST_HAVE' or 'NICE_TO_HAVE', not " + error::quoted_literal(text));
}

// Describes the plans, not the outcome, so import_data can call it for a dry run as well.
// "created" is true where a choice carries a definition and false where an existing object is
// reused.
Val plans_report(const std::vector<Plan>& plans) {
  Val realms = Val::list(), shapes = Val::list(), layouts = Val::list(), indexes = Val::list(), maths = Val::list();
  for (const Plan& plan : plans) {
    if (const MathPlan* m = std::get_if<MathPlan>(&plan)) {
      maths.push(classic_math_report(*m));
      continue;
    }
    const ClassicPlan& p = std::get<ClassicPlan>(plan);
    auto [from, to] = p.target_range();
    Val r = Val::dict();
    r.set("source", Val(p.source_realm));
    r.set("target", Val(p.target_realm));
    r.set("created", Val(p.create_realm));
    r.set("replaced", Val(p.replace));
    r.set("u_from", Val(from));
    // An open-ended range is reported with an empty u_to.
    r.set("u_to", to ? Val(*to) : Val());
    realms.push(std::move(r));
    for (const ShapeChoice& s : p.shapes) shapes.push(choice(s.source, s.target, s.def.has_value()));
    for (const LayoutChoice& l : p.layouts) layouts.push(choice(l.source, l.target, l.spec.has_value()));
    for (const IndexChoice& i : p.indexes) indexes.push(choice(i.source, i.target, i.def.has_value()));
  }
  Val d = Val::dict();
  d.set("realms", std::move(realms));
  d.set("shapes", std::move(shapes));
  d.set("layouts", std::move(layouts));
  d.set("indexes", std::move(indexes));
  d.set("math", std::move(maths));
  return d;
}

// ---- application ----

Result<uint8_t> lane_of(const Val* v) {
  // A null pointer stands for a missing list element and fails like a wrong value. Booleans are
  // accepted besides the integers 0 and 1.
  if (v) {
    if (const bool* b = v->if_bool()) return static_cast<uint8_t>(*b ? 1 : 0);
    if (const int64_t* i = v->if_int(); i && (*i == 0 || *i == 1)) return static_cast<uint8_t>(*i);
  }
  return fail(corrupt("lane"));
}

// Writes the plans into the uncommitted state in three passes and returns the cell and record
// counts. An error leaves earlier writes in place, so the caller must roll back.
Result<std::vector<std::pair<std::string, uint64_t>>> import_apply(Db& db, std::vector<Plan>& plans,
                                                                   container::ContainerReader& reader) {
  // Pass 1: replaced ranges.
  for (const Plan& plan : plans) {
    // All ranges are cleared before any item is written, so one plan's clearing cannot wipe cells
    // that another plan has just stored in the same realm.
    if (const ClassicPlan* p = std::get_if<ClassicPlan>(&plan)) {
      if (!p->replace) continue;
      auto [from, to] = p->target_range();
      ORV_TRY(clear_range(db, p->target_realm, from, to));
    } else if (const MathPlan* m = std::get_if<MathPlan>(&plan); m->target && m->replace) {
      // A track occupies a single u, so start and end are the same.
      ORV_TRY(clear_range(db, m->target->first, m->target->second, m->target->second));
    }
  }
  // Pass 2: schema objects.
  std::vector<std::map<uint64_t, uint64_t>> shape_maps(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) {
    if (ClassicPlan* p = std::get_if<ClassicPlan>(&plans[i])) {
      ORV_TRY(create_classic(db, *p));
      // Kept apart for each plan and filled for reused shapes too, since dense items name shapes
      // by their source ID.
      for (const ShapeChoice& s : p->shapes) shape_maps[i][s.source] = s.target;
    } else {
      ORV_TRY(create_math(db, std::get<MathPlan>(plans[i])));
    }
  }
  // Pass 3: the items.
  Counters n;
  // Each track starts at v 1, the lowest v that clear_range covers.
  n.next_v.assign(plans.size(), Nat(1));
  limiter::job::Meter meter(limiter::job::RIGID, limiter::job::JobPath::Import, nullptr, kImportMeterBytes);
  // Has to be set before the first next_value call to apply to all items.
  reader.set_item_value_limit(kMaxItemValues);
  std::optional<size_t> current;
  for (;;) {
    auto next = reader.next_value();
    if (!next) {
      // Handled here because wrap_failure would otherwise report an oversized item as
      // DB_SIZE_LIMIT, as if the database were full.
      if (next.error().kind() == Kind::SizeLimit) return fail(corrupt("item too large"));
      return fail(corrupt(next.error().to_string()));
    }
    if (!*next) break;
    const Val& item = **next;
    ORV_TRY(meter.grow(approx_size(item)));
    const val::List* l = item.if_list();
    if (!l) return fail(corrupt("item is not a list"));
    const std::string* tag = l->empty() ? nullptr : l->front().if_str();
    if (!tag) return fail(corrupt("item without tag"));
    if (*tag == "R") {
      ORV_ASSIGN(int64_t index, read_int64(l->size() > 1 ? (*l)[1] : Val(), "section"));
      // Section numbers must rise strictly but may leave gaps: after section 1, another 1 or a 0
      // is refused, while 3 is accepted if there are at least four plans. A section therefore
      // cannot be reopened later.
      if (index < 0 || static_cast<uint64_t>(index) >= plans.size() ||
          (current && static_cast<size_t>(index) <= *current))
        return fail(corrupt("section order"));
      current = static_cast<size_t>(index);
      continue;
    }
    // With unknown tags refused here, whatever is neither "M" nor "D" further down must be "S".
    if (*tag != "D" && *tag != "S" && *tag != "M") return fail(corrupt("unknown item tag " + error::quoted_literal(*tag)));
    if (!current) return fail(corrupt("data before the first section"));
    Plan& plan = plans[*current];
    if (*tag == "M") {
      MathPlan* m = std::get_if<MathPlan>(&plan);
      if (!m) return fail(corrupt("MATH data in a CLASSIC section"));
      ORV_TRY(math_item(db, *m, *current, *l, n));
      continue;
    }
    const ClassicPlan* p = std::get_if<ClassicPlan>(&plan);
    if (!p) return fail(corrupt("dense or sparse data in a MATH section"));
    if (*tag == "D")
      ORV_TRY(dense_item(db, *p, shape_maps[*current], *l, n));
    else
      ORV_TRY(sparse_item(db, *p, *l, n));
  }
  // The checksum can be compared only after the last item has been read, when the data is already
  // written; a mismatch therefore depends on the caller's rollback.
  const Val* crc = reader.footer().is_dict() ? reader.footer().get("items_crc") : nullptr;
  if (!crc || !(crc->is_int() || crc->is_bigint())) return fail(corrupt("footer without items_crc"));
  const std::optional<int64_t> want = crc->as_i64();
  // The range is tested before the cast, since 4294967301 would be cut to 5 and could match a
  // checksum of 5.
  if (!want || *want < 0 || *want > int64_t{0xFFFFFFFF} || static_cast<uint32_t>(*want) != reader.item_crc())
    return fail(corrupt("item checksum mismatch (reordered or altered chunks)"));
  return std::vector<std::pair<std::string, uint64_t>>{{"cells", n.cells}, {"records", n.records}};
}

// ---- driver ----

Error import_rollback(Db& db, const Error& e) {
  // Returns an error in both cases, never a success. If the rollback fails too, state_unclear is
  // set, and import_allowed then turns away further imports on this handle.
  auto rolled = db.rollback();
  if (rolled) return wrap_failure(e);
  db.state_unclear = true;
  const Error w = wrap_failure(e);
  return ex(w.code() ? w.code() : "IMPORT_FAILED",
            w.message() + "; the rollback failed as well (" + rolled.error().to_string() +
                "): the handle is blocked, reopen the database (the last commit stays)");
}

// Opens and checks the source, plans, and only then applies and commits. Dry runs and conflicts
// both leave before import_apply, so they need no rollback.
Result<Val> import_data(Db& db, ImportSource source, const ImportOptions& options) {
  ORV_TRY(import_allowed(db));
  ORV_ASSIGN(container::ContainerReader reader, open_source(source));
  // Null for an import from bytes, in which case there is no source file to delete at the end.
  const std::string* path = std::get_if<std::string>(&source);
  (void)exchange_upkeep(db, path ? std::optional<std::string>(*path) : std::nullopt);

  if (reader.kind() != kExportKind)
    return fail(ex("EXCHANGE_FORMAT", "not an Orvdb export (payload kind " + error::quoted_literal(reader.kind()) + ")"));
  const Val& header = reader.header();
  const Val* src = header.is_dict() ? header.get("source") : nullptr;
  const Val* span = src && src->is_dict() ? src->get("realm_span") : nullptr;
  auto span_n = natural(span);
  if (!span_n || *span_n != address::realm_span())
    return fail(ex("EXCHANGE_FORMAT", "the export uses another realm span"));
  // The caller's mode wins over the one proposed in the header, and MustHave applies if neither is
  // given. An unreadable proposal fails the import even when the caller chose a mode.
  std::optional<Mode> proposed;
  if (const Val* proposal = header.get("proposal"); proposal && proposal->is_dict())
    if (const Val* m = proposal->get("mode"); m && m->if_str()) {
      auto parsed = parse_mode(*m->if_str());
      if (!parsed) return fail(ex("EXCHANGE_FORMAT", "export header: proposal: " + parsed.error().message()));
      proposed = *parsed;
    }
  const Mode mode = options.mode ? *options.mode : proposed.value_or(Mode::MustHave);

  ORV_ASSIGN(Planning planning, plan_import(db, header, options, mode == Mode::NiceToHave));

  Val report = plans_report(planning.plans);
  report.set("mode", Val(mode_name(mode)));
  const Val* unit = header.get("unit");
  report.set("unit", unit ? *unit : Val());
  const Val* app = header.get("app");
  report.set("app", app ? *app : Val());
  report.set("estimated_bytes", Val(reader.raw_length()));
  report.set("items", Val(reader.item_count()));
  Val conflicts = Val::list();
  for (const Conflict& c : planning.conflicts) {
    Val d = Val::dict();
    d.set("code", Val(c.code));
    d.set("message", Val(c.message));
    conflicts.push(std::move(d));
  }
  report.set("conflicts", std::move(conflicts));
  report.set("dry_run", Val(options.dry_run));

  // Conflicts do not make a dry run fail; they are listed in the report and set "ok" to false.
  if (options.dry_run) {
    report.set("ok", Val(planning.conflicts.empty()));
    return report;
  }
  // The first conflict supplies the error code. A single one gives its message alone; several are
  // joined with "; ", each led by its own code.
  if (!planning.conflicts.empty()) {
    std::string detail;
    if (planning.conflicts.size() == 1) {
      detail = planning.conflicts[0].message;
    } else {
      for (const Conflict& c : planning.conflicts) {
        if (!detail.empty()) detail += "; ";
        detail += std::string(c.code) + ": " + c.message;
      }
    }
    return fail(ex(planning.conflicts[0].code, "import refused, nothing was taken over: " + detail));
  }

  auto applied = import_apply(db, planning.plans, reader);
  if (!applied) return fail(import_rollback(db, applied.error()));
  for (const auto& [key, count] : *applied) report.set(key, Val(count));

  auto committed = db.commit();
  if (!committed) {
    // No rollback is tried here, because the commit may already have reached the storage; only
    // reopening shows which state holds. Other commit failures are rolled back like a failed
    // apply.
    if (db.state_unclear)
      return fail(ex("IMPORT_OUTCOME_UNKNOWN",
                     "import: the commit failed after its data may have been written (" +
                         committed.error().to_string() +
                         "); the handle is blocked, reopen the database and check whether the import is there "
                         "before repeating it"));
    return fail(import_rollback(db, committed.error()));
  }

  // create_math added the new layout IDs to the plans during the apply, so the math part is built
  // again; the classic parts did not change.
  Val again = plans_report(planning.plans);
  const Val* maths = again.get("math");
  report.set("math", maths ? *maths : Val::list());
  // The source is removed only after a successful commit, so a failed import still has its file.
  // If removal does not happen, only "source_deleted" shows it.
  const bool removed = path && remove_source(db, *path, reader);
  report.set("source_deleted", Val(removed));
  report.set("ok", Val(true));
  return report;
}

}  // namespace orvdb::db::exchange
