// Creating and replacing layouts (see layout_create.h).
#include "engine/schema/layout_create.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/fieldres.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"
#include "engine/value/unicode.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

using error::Error;
using error::Kind;
using nat::Nat;
using schema::LayoutDef;
using schema::LayoutField;
using schema::LayoutKind;
using val::Val;

namespace {

using internal::schema_error;

// Used when PACKED params carry no "span"; normalize_packed writes it into params, so the stored
// definition names the span explicitly.
constexpr uint64_t kDefaultSpan = 100000000;

// Compares the exact spelling by linear scan, without trimming or case folding, so "u8" passes and
// "U8" is refused by check_placements.
bool known_type(std::string_view name) {
  static constexpr std::string_view kTypes[] = {"u8",  "u16", "u32",  "u64",     "i8",     "i16",  "i32",  "i64",
                                                "f32", "f64", "bool", "varuint", "varint", "utf8", "bytes"};
  for (std::string_view t : kTypes) {
    if (t == name) return true;
  }
  return false;
}

// A parameter read as a coordinate, or `fallback` when absent.
Result<Nat> coord_param(const Val& params, std::string_view key, const Nat& fallback) {
  const Val* x = params.get(key);
  // The fallback covers a missing key and nothing else: a value that is present goes through
  // layout::coord, and a failure there reaches the caller.
  if (!x) return fallback;
  return layout::coord(*x);
}

// The PACKED span and u, written back into params as integers. Returns the
// span.
Result<Nat> normalize_packed(Val& params, const layout::LayoutSpec& spec) {
  ORV_ASSIGN(Nat span, coord_param(params, "span", Nat(kDefaultSpan)));
  ORV_TRY(address::require_positive("span", span));
  ORV_ASSIGN(Nat packed_u, coord_param(params, "u", spec.u_start));
  ORV_TRY(address::require_positive("packed u", packed_u));
  // Stored before the range checks below, which does no harm on refusal because create_layout
  // passes its own copy of the params. The spacemap is later derived from these normalised values.
  params.set("span", Val::nat(span));
  params.set("u", Val::nat(packed_u));
  if (address::realm_span() < span) return fail(schema_error("PACKED span must not exceed REALM_SPAN"));
  // Both ends are inclusive: with a layout range of 5 to 9, a packed u of 5 or 9 passes and 10
  // fails. Without u_end there is no upper limit.
  if (packed_u < spec.u_start || (spec.u_end && *spec.u_end < packed_u)) {
    return fail(schema_error("PACKED u must lie within the layout u range"));
  }
  return span;
}

// The checks of the field placements of COLUMN, PACKED and CUSTOM layouts;
// sets COLUMN's default "anchor_u".
Result<void> check_placements(Val& params, std::string_view kind, const layout::LayoutSpec& spec,
                              const std::optional<Nat>& span) {
  const Val* list = params.get("fields");
  // Fields are optional here: a missing or non-list "fields" passes, and no anchor_u is set.
  if (!list || !list->is_list()) return {};
  std::set<std::string> names;
  std::set<Nat> us;
  std::set<int64_t> offsets;
  std::optional<big::BigInt> anchor;
  for (const Val& item : *list->if_list()) {
    // The field is a view of an item inside params, so params must not be changed while this loop
    // runs; anchor_u is therefore set after it.
    const LayoutField field{&item};
    const std::string type = field.type_name();
    if (!known_type(type)) return fail(schema_error("unknown data type '" + type + "'"));
    std::string name = field.name();
    // Type and name are checked for all three kinds, and for CUSTOM nothing else is. The set's
    // insert reports false when the name was already there.
    if (!names.insert(name).second) return fail(schema_error("layout field name '" + name + "' is duplicated"));
    if (kind == "COLUMN") {
      ORV_ASSIGN(Nat u, field.u());
      ORV_TRY(address::require_positive("column u", u));
      if (!us.insert(u).second) return fail(schema_error("COLUMN fields must have unique u"));
      if (u < spec.u_start || (spec.u_end && *spec.u_end < u)) {
        return fail(schema_error("COLUMN field u" + u.to_string() + " lies outside the layout range"));
      }
      ORV_ASSIGN(big::BigInt raw, field.u_raw());
      // Keeps the lowest raw u seen so far, whatever the list order: raw values 7, 3, 5 leave 3 as
      // the anchor.
      if (!anchor || raw < *anchor) anchor = std::move(raw);
    } else if (kind == "PACKED") {
      ORV_ASSIGN(int64_t offset, field.offset());
      // The sign test must come first, since casting -1 to uint64_t would give a huge positive
      // number. With span 100 the valid offsets are 0 to 99. The caller must have filled `span`
      // for PACKED.
      if (offset < 0 || !(Nat(static_cast<uint64_t>(offset)) < *span)) {
        return fail(schema_error("PACKED field offset outside span"));
      }
      if (!offsets.insert(offset).second) return fail(schema_error("PACKED fields must have unique offsets"));
    }
  }
  // An anchor_u given by the caller is kept, and an empty field list sets none.
  if (kind == "COLUMN" && anchor && !params.get("anchor_u")) params.set("anchor_u", Val::from_bigint(*anchor));
  return {};
}

}  // namespace

// Works in three stages: check and normalise the request into a LayoutDef, ask the plan about
// stored data, then append the record and bring the in-memory maps into line. Checks return early
// on the first failure, so their order decides which error a caller sees.
Result<LayoutDef> Db::create_layout(layout::LayoutSpec spec) {
  if (!realms.contains(spec.realm_id)) return fail(schema_error("realm missing"));
  if (spec.layout_id == 0) return fail(Error::value("layout_id must be > 0"));
  if (hooks->math_has_layout(*this, spec.layout_id)) {
    return fail(schema_error("layout ID " + std::to_string(spec.layout_id) + " already belongs to a MATH layout"));
  }
  if (auto owner = hooks->math_owner_of_realm(*this, spec.realm_id)) {
    return fail(schema_error("Realm " + spec.realm_id.to_string() + " belongs exclusively to MATH layout " +
                             std::to_string(*owner)));
  }
  // Stays empty when the ID is new, even if `replace` was set; the request then goes on as a plain
  // create.
  std::optional<uint64_t> old_id;
  if (auto old = layouts.find(spec.layout_id); old != layouts.end()) {
    if (!spec.replace) {
      return fail(schema_error("layout " + std::to_string(spec.layout_id) +
                               " already exists; use replace=True for evolution"));
    }
    if (old->second.realm_id != spec.realm_id) {
      return fail(schema_error("an existing layout must not change its realm"));
    }
    old_id = spec.layout_id;
  }

  Val params = spec.params.is_dict() ? spec.params : Val::dict();
  const std::string kind = unicode::upper(unicode::trim_space(spec.kind));

  // Applies to any kind that names a shape, not just CLASSIC.
  if (spec.shape_id) {
    auto shape = shapes.find(*spec.shape_id);
    if (shape == shapes.end() || shape->second.realm_id != spec.realm_id) {
      return fail(schema_error("shape missing or does not match the realm"));
    }
  }
  if (kind == "CLASSIC" && !spec.shape_id) return fail(schema_error("CLASSIC requires shape_id"));
  std::optional<Nat> span;
  if (kind == "PACKED") {
    ORV_ASSIGN(Nat s, normalize_packed(params, spec));
    span = std::move(s);
  }
  // Must follow normalize_packed, which supplies the span that bounds the offsets. An unknown kind
  // skips these branches and is refused by LayoutKind::parse below.
  if (kind == "COLUMN" || kind == "PACKED" || kind == "CUSTOM") ORV_TRY(check_placements(params, kind, spec, span));
  if (kind == "CUSTOM" && unicode::trim_space(spec.plugin).empty()) {
    return fail(schema_error("CUSTOM requires a persisted plugin ID"));
  }
  ORV_ASSIGN(LayoutKind parsed, LayoutKind::parse(kind));

  Val spacemap;
  if (parsed == LayoutKind::CUSTOM) {
    // An empty dict is not truthy, so it is replaced by the default map just as a missing one is.
    if (spec.spacemap && spec.spacemap->is_truthy()) {
      spacemap = *spec.spacemap;
    } else {
      spacemap = Val::dict();
      spacemap.set("mapping", Val("runtime plugin"));
      spacemap.set("plugin", Val(spec.plugin));
    }
  } else {
    // Derived after normalisation, so defaults such as span, u and anchor_u are already in params.
    // A caller may still pass a spacemap, provided it equals the derived one.
    spacemap = default_spacemap(parsed, params);
    if (spec.spacemap && !(*spec.spacemap == spacemap)) {
      return fail(schema_error(std::string(parsed.name()) +
                               " SpaceMap is read-only and derived from the actual mapping logic"));
    }
  }

  // Params, spacemap and several spec strings are moved from here; later steps must read them from
  // `def`.
  ORV_ASSIGN(LayoutDef def,
             LayoutDef::make(spec.layout_id, spec.realm_id, std::move(spec.name), parsed.name(), spec.u_start,
                             spec.u_end, spec.priority, spec.shape_id, spec.base_reserve_to, std::move(params),
                             std::move(spacemap), std::move(spec.plugin), std::move(spec.description)));

  ORV_ASSIGN(Val plan, plan_layout_candidate(def, old_id, old_id ? "replace" : "create"));
  const Val* impact = plan.get("occupied_impact");
  const Val* unsafe = impact ? impact->get("unsafe") : nullptr;
  if (unsafe && unsafe->is_truthy()) {
    // Dereferencing `impact` is sound here because `unsafe` can be non-null only when `impact` is.
    // A missing key shows as empty text.
    auto shown = [&](std::string_view key) {
      const Val* x = impact->get(key);
      return x ? x->py_repr() : std::string();
    };
    return fail(schema_error("layout change would re-route already materialized space (dense<=" +
                             shown("dense_records_at_risk_upper_bound") +
                             ", sparse_cells=" + shown("sparse_cells_at_risk") + ", sample_u=" +
                             shown("sample_u") + "). Check the routing/migration plan first."));
  }

  // A CLASSIC layout over the whole realm, or the realm's first default
  // shape: the shape becomes the BASE. Its checks run before anything is
  // recorded, so a refusal leaves no layout behind.
  std::optional<schema::RealmDef> base_update;
  if (def.kind == LayoutKind::CLASSIC) {
    const schema::RealmDef& realm = realms.at(def.realm_id);
    // An unbounded layout from u 1 takes over the default shape even if the realm has one; a
    // narrower layout does so only while the realm has none.
    if (!realm.default_shape_id || (def.u_start == Nat(1) && !def.u_end)) {
      // The larger reserve wins, so a layout cannot shrink the realm's: 10 in the realm and 4 in
      // the layout give 10.
      const Nat& reserve = Nat::max(realm.base_reserve_to, def.base_reserve_to);
      ORV_TRY(check_default_shape(def.realm_id, *def.shape_id, reserve));
      base_update = schema::RealmDef{realm.realm_id, realm.name, realm.description, def.shape_id, reserve};
    }
  }

  ORV_ASSIGN(std::string text, def.to_val().to_json());
  // A view of `text`, not a copy, so `text` must outlive the append.
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The append comes before the map updates: if it fails, the function returns with the layout
  // maps still describing the old state.
  ORV_TRY(append_block_limit(format::kLayoutDef, {payload}, 0, max_db_size));

  layouts.insert_or_assign(def.layout_id, def);
  std::vector<uint64_t>& ids = realm_layouts[def.realm_id];
  // On a replace the ID is already listed; it keeps its position and is not added twice.
  if (std::find(ids.begin(), ids.end(), def.layout_id) == ids.end()) ids.push_back(def.layout_id);
  // Runs once both maps hold the new definition. The decode caches are cleared next, so nothing
  // cached under the previous layouts is reused.
  refresh_classic_shape_vs(def.realm_id);
  clear_decode_caches(*caches);

  if (base_update) {
    ORV_TRY(store_realm_def(base_update->realm_id, std::move(base_update->name),
                            std::move(base_update->description), base_update->default_shape_id,
                            base_update->base_reserve_to));
  }
  return def;
}

// Fills a LayoutSpec and hands it to create_layout, so the same checks apply. `replace` stays
// false, so an ID already in use is refused, and with no spacemap given the derived one is used.
Result<LayoutDef> Db::create_classic_layout(uint64_t layout_id, const nat::Nat& realm_id, std::string name,
                                            uint64_t shape_id, const nat::Nat& base_reserve_to,
                                            const nat::Nat& u_start, std::optional<nat::Nat> u_end,
                                            int64_t priority, std::string description) {
  layout::LayoutSpec spec = layout::LayoutSpec::make(layout_id, realm_id, std::move(name), "CLASSIC");
  spec.shape_id = shape_id;
  spec.base_reserve_to = base_reserve_to;
  spec.u_start = u_start;
  spec.u_end = std::move(u_end);
  spec.priority = priority;
  spec.description = std::move(description);
  return create_layout(std::move(spec));
}

}  // namespace orvdb::db
