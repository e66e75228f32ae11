// Import planning: per section of an export, where it goes and which schema
// objects it reuses or creates. Reads the header and the schema maps only.
#include <algorithm>
#include <utility>

#include "engine/maint/exchange_import.h"
#include "engine/maint/livecell.h"
#include "engine/math/math_db.h"
#include "engine/math/mathlayout_plan.h"

namespace orvdb::db::exchange {

namespace {

using error::Error;
using error::Kind;
using nat::Nat;
using val::Val;

// Also serves as a marker: plan_import compares a conflict's code with this text and does not
// retry such a section at another realm, because a damaged header stays damaged wherever the data
// goes.
constexpr const char* kCorrupt = "STREAM_CORRUPT";

using ClassicOrConflict = std::variant<ClassicPlan, Conflict>;

// A natural number: an integer >= 0 of any size (not a boolean).
std::optional<Nat> natural_number(const Val* v) {
  // A null pointer stands for a key the section does not have, so callers handle a missing field
  // and one of the wrong type with the same test.
  if (!v || !(v->is_int() || v->is_bigint())) return std::nullopt;
  return v->as_nat();
}

ClassicOrConflict conflict(const char* code, std::string message) { return Conflict{code, std::move(message)}; }

// A schema object that cannot be read becomes a conflict rather than a hard error, so plan_import
// still goes on to the remaining sections and can report their conflicts too.
ClassicOrConflict header_conflict(const Error& e) {
  return conflict(kCorrupt, "export stream header: " + e.to_string());
}

// Finds a MATH layout by a linear scan over names, as the map is keyed by id. The answer points
// into the database's own state, so it must not be kept across a change to that map; plan_math
// only tests it for null.
const math::MathLayoutState* math_named(const Db& db, const std::string& name) {
  const math::State* st = math::find_state(db);
  if (!st) return nullptr;
  for (const auto& [id, state] : st->math_layouts)
    if (state.spec.layout_name == name) return &state;
  return nullptr;
}

bool math_id_taken(const Db& db, uint64_t id) {
  const math::State* st = math::find_state(db);
  return st && st->math_layouts.count(id);
}

template <class Taken>
uint64_t next_free(uint64_t wanted, const std::set<uint64_t>& reserved, Taken taken) {
  // Keeping the exported number is preferred, so the search from 1 starts only when it is taken.
  // With 1, 2 and 7 in use, a wanted 7 becomes 3, while a wanted 9 stays 9. The answer is not
  // reserved here; a caller that asks twice without inserting it gets the same id again.
  if (!taken(wanted) && !reserved.count(wanted)) return wanted;
  for (uint64_t id = 1;; ++id)
    if (!taken(id) && !reserved.count(id)) return id;
}

// Enum tables compare as label -> code maps: a schema read back from its
// stored form lists the labels in another order.
std::optional<codec::EnumTable> sorted(std::optional<codec::EnumTable> t) {
  // Works on a copy taken by value, so the definitions being compared keep their own label order.
  if (t) std::sort(t->begin(), t->end());
  return t;
}

bool same_field(const codec::FieldDef& a, const codec::FieldDef& b) {
  return a.v == b.v && a.name == b.name && a.type == b.type && a.description == b.description &&
         sorted(a.enum_) == sorted(b.enum_);
}

// Fields are compared position by position, so the same fields in another order count as a
// different shape. The size test comes first because std::equal with one end iterator would read
// past a shorter second list.
bool same_fields(const std::vector<codec::FieldDef>& a, const std::vector<codec::FieldDef>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_field);
}

bool same_extension(const schema::ExtensionDef& a, const schema::ExtensionDef& b) {
  return a.type == b.type && a.name == b.name && sorted(a.enum_) == sorted(b.enum_);
}

// The name is not compared here because the caller has already found the existing index by its
// name.
bool same_index(const schema::IndexDef& a, const schema::IndexDef& b) {
  return a.kind == b.kind && a.v == b.v && a.source_v == b.source_v && a.options == b.options;
}

Val extent_val(const mathlayout::MathRealmExtent& e) {
  Val d = Val::dict();
  d.set("logical_start", Val::from_bigint(e.logical_start));
  d.set("logical_end", Val::from_bigint(e.logical_end));
  d.set("physical_start", Val::from_bigint(e.physical_start));
  d.set("physical_end", Val::from_bigint(e.physical_end));
  return d;
}

// The smallest realm >= 1 that is neither in the database, nor reserved, nor
// a planned target.
Nat free_realm(const Db& db, const Reserved& reserved, const std::set<Nat>& planned) {
  // Checks `planned` as well as `reserved`, since a later section's target is not reserved until
  // that section has been planned. With realms 1 and 2 in the database and 3 planned, the answer
  // is 4.
  Nat r(1);
  while (db.has_realm(r) || reserved.realms.count(r) || planned.count(r)) r = Nat::add_u64(r, 1);
  return r;
}

// Plans one MATH section in one of two ways: as plain cells at a single (realm, u), or as a new
// MATH layout with realms of its own. Unusable state is a hard error that ends planning, whereas
// an unsuitable target or name is answered as a Conflict and collected with the others.
Result<std::variant<MathPlan, Conflict>> plan_math(Db& db, const Val& section, const ImportOptions& o) {
  using Out = std::variant<MathPlan, Conflict>;
  const Val* st = section.get("state");
  if (!st) return fail(corrupt("MATH section without state"));
  auto state = math::MathLayoutState::from_val(*st);
  if (!state) return fail(corrupt("MATH state: " + state.error().to_string()));
  MathPlan p;
  p.state = std::move(*state);

  if (o.math_as_u_track) {
    if (!o.target)
      return Out(Conflict{"EXCHANGE_TARGET_REQUIRED",
                          "a MATH layout imported as a u track needs an explicit target (realm, u)"});
    const auto& [realm, u] = *o.target;
    if (u == Nat(0)) return Out(Conflict{"EXCHANGE_TARGET_INVALID", "target u must be >= 1"});
    // An ordinary u track must not land in a realm that a MATH layout manages, so ownership is
    // tested before looking at whether the realm exists or holds data.
    if (auto owner = math::math_owner_of_realm(db, realm))
      return Out(Conflict{"REALM_OWNED_BY_MATH", "target realm " + realm.to_string() + " belongs to MATH layout " +
                                                     std::to_string(*owner)});
    p.target = o.target;
    p.name = p.state.spec.layout_name;
    // A realm that does not exist yet cannot hold live cells, so the occupancy check below is
    // skipped and `replace` stays false.
    if (!db.has_realm(realm)) {
      p.create_realm = true;
      return Out(std::move(p));
    }
    // The range is the single u, given as both start and end: a u track occupies one u, and live
    // data elsewhere in the realm does not block it.
    auto live = maint::has_live_cells(db, realm, u, u);
    if (!live) return Out(Conflict{"IMPORT_FAILED", live.error().to_string()});
    if (*live && !o.replace)
      return Out(Conflict{"REALM_OCCUPIED",
                          "target realm " + realm.to_string() + ", u " + u.to_string() + " holds live data"});
    // Set from what was found, not from the option: with o.replace given but no live cells at this
    // u, the plan asks for no clearing.
    p.replace = *live;
    return Out(std::move(p));
  }

  if (o.replace)
    return Out(Conflict{"MATH_REPLACE_UNSUPPORTED", "a MATH layout cannot be replaced (MATH data cannot be deleted)"});
  p.name = o.math_name ? *o.math_name : p.state.spec.layout_name;
  if (p.name.empty()) return Out(Conflict{"MATH_NAME_INVALID", "MATH layout name must not be empty"});
  // MATH layouts are told apart by name here, so an import under a taken name is refused and the
  // caller has to choose another through math_name.
  if (math_named(db, p.name))
    return Out(Conflict{"MATH_NAME_EXISTS", "a MATH layout named " + error::quoted_literal(p.name) +
                                                " exists; import it under a new name (math_name)"});

  std::vector<big::BigInt> logical;
  // Lists the logical realms one by one with both ends included, so an extent 3..5 gives 3, 4 and
  // 5. The limit is tested inside the inner loop too, because a single extent from the file may
  // span an enormous range; once it is reached, the plan covers only the realms listed so far.
  for (const auto& e : p.state.realm_map.extents) {
    for (big::BigInt x = e.logical_start; x <= e.logical_end && logical.size() < kMaxPlannedLogicalRealms;
         x = x + big::BigInt(1))
      logical.push_back(x);
    if (logical.size() >= kMaxPlannedLogicalRealms) break;
  }
  // Only the logical numbers, the mapping's fingerprint and the automatic realm limit of the
  // exported state go into this planning. The exported physical ranges are not passed on, since
  // they describe the source database; the planner works from a snapshot of this one.
  auto fresh = mathlayout::MathRealmMap::make(big::BigInt(1), p.state.spec.mapping.fingerprint(), {},
                                              p.state.realm_map.realm_auto_limit);
  if (!fresh) return Out(Conflict{kCorrupt, fresh.error().to_string()});
  auto snapshot = math::math_layout_snapshot(db);
  if (!snapshot) return Out(Conflict{"IMPORT_FAILED", snapshot.error().to_string()});
  auto plan = mathlayout::plan_math_realms(*snapshot, *fresh, logical);
  if (!plan) return Out(Conflict{"IMPORT_FAILED", plan.error().to_string()});
  // Two failures are kept apart: an error from the planner is IMPORT_FAILED, while a completed
  // plan that was turned down hands on its own message as MATH_REALM_BUDGET.
  if (!plan->ok) return Out(Conflict{"MATH_REALM_BUDGET", plan->message});
  Val extents = Val::list();
  for (const auto& e : plan->new_extents) extents.push(extent_val(e));
  p.details = Val::dict();
  p.details.set("new_realms", Val::from_bigint(plan->new_count));
  p.details.set("proposed_extents", std::move(extents));
  return Out(std::move(p));
}

}  // namespace

// ---- ids ----

uint64_t next_free_shape(const Db& db, const Reserved& reserved, uint64_t wanted) {
  // `wanted` is the shape id from the export. The lambda looks at the database only; ids given to
  // earlier shapes of this planning run are covered by `reserved`.
  return next_free(wanted, reserved.shapes, [&](uint64_t id) { return db.shapes.count(id) > 0; });
}

uint64_t next_free_layout(const Db& db, const Reserved& reserved, uint64_t wanted) {
  // Classic and MATH layouts share one numbering; 0 is no layout id.
  return next_free(wanted, reserved.layouts,
                   [&](uint64_t id) { return id == 0 || db.layouts.count(id) > 0 || math_id_taken(db, id); });
}

uint64_t next_free_index(const Db& db, const Reserved& reserved, uint64_t wanted) {
  return next_free(wanted, reserved.indexes, [&](uint64_t id) { return db.indexes.count(id) > 0; });
}

// ---- target range ----

std::pair<Nat, std::optional<Nat>> ClassicPlan::target_range() const {
  // Without a target start the section keeps its source numbers. With one, the width is preserved:
  // source 5..9 moved to 20 becomes 20..24, both ends included.
  if (!target_u_start) return {u_from, u_to};
  if (!u_to) return {*target_u_start, std::nullopt};
  // plan_classic_at refuses a u_to below u_from before it calls this, so the subtraction has a
  // value there; the fallback of 0 gives a range of one u.
  const Nat width = Nat::checked_sub(*u_to, u_from).value_or(Nat(0));
  return {*target_u_start, Nat::add(*target_u_start, width)};
}

Result<Nat> ClassicPlan::target_u(const Nat& u) const {
  // The range is tested first because the subtraction below is dereferenced unchecked and has a
  // value only for u >= u_from. For source 5..9 moved to 20, u 7 becomes 22 and u 10 is refused.
  if (u < u_from || (u_to && *u_to < u))
    return fail(corrupt("u " + u.to_string() + " outside the exported range of realm " + source_realm.to_string()));
  if (!target_u_start) return u;
  return Nat::add(*target_u_start, *Nat::checked_sub(u, u_from));
}

// ---- one realm section ----

Result<std::variant<ClassicPlan, Conflict>> plan_classic_at(Db& db, const Val& section, const Nat& T,
                                                            const std::optional<Nat>& target_u, bool replace,
                                                            Reserved& reserved, bool whole_realms) {
  // The header comes from a file, so each required field is tested before use. A section that
  // fails is answered as a conflict, and its realm is not reserved.
  auto realm = natural_number(section.get("realm"));
  if (!realm) return conflict(kCorrupt, "section without realm");
  auto u_from = natural_number(section.get("u_from"));
  if (!u_from) return conflict(kCorrupt, "section without u_from");
  // An absent u_to is no error: it means that the range is open at the end.
  std::optional<Nat> u_to = natural_number(section.get("u_to"));
  const Val* rd = section.get("realm_def");
  if (!rd) return conflict(kCorrupt, "section without realm_def");
  auto realm_def = schema::RealmDef::from_val(*rd);
  if (!realm_def) return header_conflict(realm_def.error());
  // The range would be empty and its target undefined.
  if (u_to && *u_to < *u_from)
    return conflict(kCorrupt, "section u_to " + u_to->to_string() + " below u_from " + u_from->to_string());
  // Two entries of the realm map may name one target, such as 3 -> 7 and 4 -> 7. The first section
  // planned gets realm 7 and the second is refused here.
  if (reserved.realms.count(T))
    return conflict("REALM_TARGET_TWICE", "target realm " + T.to_string() + " is used by two sections");
  if (auto owner = math::math_owner_of_realm(db, T))
    return conflict("REALM_OWNED_BY_MATH",
                    "target realm " + T.to_string() + " belongs to MATH layout " + std::to_string(*owner));

  ClassicPlan p;
  p.source_realm = *realm;
  p.u_from = *u_from;
  p.u_to = u_to;
  p.target_realm = T;
  p.target_u_start = target_u;
  p.realm_def = std::move(*realm_def);
  const bool exists = db.has_realm(T);
  p.create_realm = !exists;

  if (exists) {
    // The check covers the range in target numbers, so it needs target_u_start to be set already.
    // Live cells outside the range do not stand in the way.
    auto [lo, hi] = p.target_range();
    auto live = maint::has_live_cells(db, T, lo, hi);
    if (!live) return conflict("IMPORT_FAILED", live.error().to_string());
    // As for MATH u tracks, `replace` is set only when there is live data to clear. Without the
    // option the same finding is a conflict.
    if (*live && replace) {
      p.replace = true;
    } else if (*live) {
      std::string where = "target realm " + T.to_string();
      if (!whole_realms) where += ", u " + lo.to_string() + ".." + (hi ? hi->to_string() : std::string("\u221E"));
      return conflict("REALM_OCCUPIED", where + " holds live data");
    }
  }

  auto listed = [&](const char* key) -> Result<val::List> {
    auto l = list(section, key);
    if (!l) return fail(l.error());
    return l;
  };

  // Shapes.
  auto shapes = listed("shapes");
  if (!shapes) return conflict(kCorrupt, shapes.error().to_string());
  // Maps exported shape ids to ids in the target. The default shape and the layouts below refer to
  // shapes by their source id, so shapes must be planned before either of them.
  std::map<uint64_t, uint64_t> shape_map;
  for (const Val& item : *shapes) {
    auto def = schema::ShapeDef::from_val(item);
    if (!def) return header_conflict(def.error());
    std::optional<uint64_t> same;
    // Only shapes that already belong to the target realm can be reused, and equal fields are
    // enough: a different name or description still reuses the shape. In a realm that is yet to be
    // created, normally every shape is new.
    for (const auto& [id, shape] : db.shapes)
      if (shape.realm_id == T && same_fields(shape.fields, def->fields)) {
        same = id;
        break;
      }
    if (same) {
      shape_map[def->shape_id] = *same;
      p.shapes.push_back(ShapeChoice{def->shape_id, *same, std::nullopt});
      continue;
    }
    const uint64_t id = next_free_shape(db, reserved, def->shape_id);
    // Reserved at once, so that the next shape, in this section or a later one, cannot be given
    // the same id before the database knows it.
    reserved.shapes.insert(id);
    shape_map[def->shape_id] = id;
    // Built anew through make instead of patching the parsed definition, because both the id and
    // the realm may differ from the exported ones.
    auto made = schema::ShapeDef::make(id, T, def->name, def->fields, def->description);
    if (!made) return header_conflict(made.error());
    p.shapes.push_back(ShapeChoice{def->shape_id, id, std::move(*made)});
  }

  // Default shape: BASE fields may only grow.
  const std::optional<uint64_t> D = p.realm_def.default_shape_id;
  bool considered = false;
  // An export of whole realms must contain its default shape. For other exports the default is
  // taken over only when the target realm is to be created and the shape was exported; an existing
  // realm then keeps its own default.
  if (whole_realms && D) {
    if (!shape_map.count(*D)) return conflict(kCorrupt, "default shape " + std::to_string(*D) + " not exported");
    considered = true;
  } else if (!whole_realms && !exists && D && shape_map.count(*D)) {
    considered = true;
  }
  if (considered) {
    // Both branches above have made sure that the map holds this key, so at() cannot throw.
    const uint64_t D2 = shape_map.at(*D);
    if (!exists) {
      p.new_default_shape = D2;
    } else {
      const schema::RealmDef& current = db.realms.at(T);
      // Nothing to plan when the realm already has this default. A realm without one simply takes
      // it; only the replacement of one default by another needs the comparison below.
      if (current.default_shape_id == D2) {
      } else if (!current.default_shape_id) {
        p.new_default_shape = D2;
      } else {
        const uint64_t B = *current.default_shape_id;
        const std::vector<codec::FieldDef>* d2_fields = nullptr;
        // The new default may be a shape that this plan creates, which is not in the database yet,
        // or a reused one, which carries no definition in the plan. Both places have to be
        // searched.
        for (const ShapeChoice& c : p.shapes)
          if (c.target == D2 && c.def) d2_fields = &c.def->fields;
        if (!d2_fields)
          if (auto it = db.shapes.find(D2); it != db.shapes.end()) d2_fields = &it->second.fields;
        // A current BASE shape missing from the map counts as having no fields. The empty list is
        // static because b_fields is a reference and needs an object that outlives the expression.
        static const std::vector<codec::FieldDef> kNone;
        auto b_it = db.shapes.find(B);
        const std::vector<codec::FieldDef>& b_fields = b_it == db.shapes.end() ? kNone : b_it->second.fields;
        // The current fields must be an unchanged prefix of the new ones. From v1, v2 to v1, v2,
        // v3 is accepted; v1, v3 or a changed type of v2 is refused. The size test keeps
        // std::equal within the new list.
        const bool grows = d2_fields && d2_fields->size() >= b_fields.size() &&
                           std::equal(b_fields.begin(), b_fields.end(), d2_fields->begin(), same_field);
        if (!grows)
          return conflict("SCHEMA_INCOMPATIBLE", "target realm " + T.to_string() + ": its BASE shape " +
                                                     std::to_string(B) + " cannot become shape " + std::to_string(D2) +
                                                     " (BASE fields may only grow)");
        p.new_default_shape = D2;
      }
    }
  }

  // Extension boundary.
  std::optional<Nat> boundary;
  // For a realm still to be created the boundary stays empty, and the range test on extensions
  // below is skipped.
  if (exists) {
    boundary = db.extension_boundary(T);
    if (p.new_default_shape) {
      const std::vector<codec::FieldDef>* fields = nullptr;
      for (const ShapeChoice& c : p.shapes)
        if (c.target == *p.new_default_shape && c.def) fields = &c.def->fields;
      if (!fields)
        if (auto it = db.shapes.find(*p.new_default_shape); it != db.shapes.end()) fields = &it->second.fields;
      // A larger BASE shape pushes the boundary up: with a boundary of v4 and a planned default
      // that has a field v6, an extension at v6 is refused and one at v7 is accepted. This is why
      // the default shape must be settled before the extensions.
      if (fields)
        for (const codec::FieldDef& f : *fields)
          if (*boundary < f.v) boundary = f.v;
    }
  }

  // Extensions.
  auto extensions = listed("extensions");
  if (!extensions) return conflict(kCorrupt, extensions.error().to_string());
  for (const Val& item : *extensions) {
    auto def = schema::ExtensionDef::from_val(item);
    if (!def) return header_conflict(def.error());
    // An extension the realm already has in the same form is left out of the plan. This test runs
    // before the boundary test, so the boundary is applied only to extensions that would be
    // created.
    if (auto it = db.extensions.find({T, def->v}); it != db.extensions.end()) {
      if (!same_extension(it->second, *def))
        return conflict("SCHEMA_INCOMPATIBLE",
                        "target realm " + T.to_string() + ": extension v" + def->v.to_string() + " is defined differently");
      continue;
    }
    if (boundary && !(*boundary < def->v))
      return conflict("SCHEMA_INCOMPATIBLE", "target realm " + T.to_string() + ": extension v" + def->v.to_string() +
                                                 " lies in the BASE/reserve range v1..v" + boundary->to_string());
    // The parsed definition still carries the source realm; without this change it would be
    // created there.
    def->realm_id = T;
    def->field.v = def->v;
    p.extensions.push_back(std::move(*def));
  }

  // Layouts.
  auto layouts = listed("layouts");
  if (!layouts) return conflict(kCorrupt, layouts.error().to_string());
  for (const Val& item : *layouts) {
    auto def = schema::LayoutDef::from_val(item);
    if (!def) return header_conflict(def.error());
    std::optional<uint64_t> shape;
    // The shape reference is translated first, because both the search for an identical layout and
    // the new spec need the id valid in the target. A layout without a shape keeps none.
    if (def->shape_id) {
      auto it = shape_map.find(*def->shape_id);
      if (it == shape_map.end())
        return conflict(kCorrupt, "layout " + std::to_string(def->layout_id) + " references shape " +
                                      std::to_string(*def->shape_id) + " that was not exported");
      shape = it->second;
    }
    std::optional<uint64_t> same;
    // The shape is compared by its translated id. A shape that was just given a new id is not yet
    // in use by a stored layout, so a layout on it is normally planned as new.
    for (const auto& [id, l] : db.layouts)
      if (l.realm_id == T && l.kind == def->kind && l.u_start == def->u_start && l.u_end == def->u_end &&
          l.priority == def->priority && l.shape_id == shape && l.params == def->params && l.plugin == def->plugin &&
          l.name == def->name) {
        same = id;
        break;
      }
    if (same) {
      p.layouts.push_back(LayoutChoice{def->layout_id, *same, std::nullopt});
      continue;
    }
    const uint64_t id = next_free_layout(db, reserved, def->layout_id);
    reserved.layouts.insert(id);
    // The id, realm and shape are the target's; the other settings are carried over from the
    // exported definition.
    layout::LayoutSpec spec = layout::LayoutSpec::make(id, T, def->name, def->kind.name());
    spec.u_start = def->u_start;
    spec.u_end = def->u_end;
    spec.priority = def->priority;
    spec.shape_id = shape;
    spec.base_reserve_to = def->base_reserve_to;
    spec.params = def->params;
    spec.description = def->description;
    if (def->kind == schema::LayoutKind::CUSTOM) spec.plugin = def->plugin;
    p.layouts.push_back(LayoutChoice{def->layout_id, id, std::move(spec)});
  }

  // Indexes.
  auto indexes = listed("indexes");
  if (!indexes) return conflict(kCorrupt, indexes.error().to_string());
  for (const Val& item : *indexes) {
    auto def = schema::IndexDef::from_val(item);
    if (!def) return header_conflict(def.error());
    // Indexes are matched by name, unlike shapes and layouts. A name can stand for one index per
    // realm, so a different definition under the same name is a conflict and cannot be solved by
    // creating a second index.
    if (auto it = db.index_names.find(RealmName{T, def->name}); it != db.index_names.end()) {
      auto existing = db.indexes.find(it->second);
      if (existing == db.indexes.end() || !same_index(existing->second, *def))
        return conflict("INDEX_NAME_CONFLICT", "target realm " + T.to_string() + ": an index named " +
                                                   error::quoted_literal(def->name) + " exists with another definition");
      p.indexes.push_back(IndexChoice{def->index_id, it->second, std::nullopt});
      continue;
    }
    const uint64_t id = next_free_index(db, reserved, def->index_id);
    reserved.indexes.insert(id);
    schema::IndexDef copy = *def;
    // The choice keeps the exported id as its source, while the copied definition gets the
    // target's id and realm.
    copy.index_id = id;
    copy.realm_id = T;
    p.indexes.push_back(IndexChoice{def->index_id, id, std::move(copy)});
  }

  // Done last, so a section refused on the way does not block its target realm for a later one.
  reserved.realms.insert(T);
  return ClassicOrConflict(std::move(p));
}

// ---- the whole header ----

Result<Planning> plan_import(Db& db, const Val& header, const ImportOptions& o, bool nice_to_have) {
  // Planning runs twice over the sections: first to collect the intended targets, then to plan
  // each in file order. Conflicts are gathered instead of ending the run, so one call can report
  // several; a missing or other unit kind leaves both flags below false.
  std::string unit_kind;
  if (const Val* unit = header.is_dict() ? header.get("unit") : nullptr; unit && unit->is_dict())
    if (const Val* k = unit->get("kind"); k && k->if_str()) unit_kind = *k->if_str();
  const Val* sections = header.is_dict() ? header.get("sections") : nullptr;
  if (!sections || !sections->is_list()) return fail(corrupt("header: 'sections' missing"));
  const bool u_track = unit_kind == "u_track";
  const bool whole = unit_kind == "realms";

  // A realm without an entry in realm_map goes to the realm of the same number.
  auto target_of = [&](const Nat& realm) {
    auto it = o.realm_map.find(realm);
    return it == o.realm_map.end() ? realm : it->second;
  };
  Reserved reserved;
  Planning out;
  std::set<Nat> planned;
  // Collected before any section is planned, so that a section moved aside does not take a realm
  // that a later section is meant for. A u track goes to the explicit target and is not moved, so
  // it needs no such list.
  if (!u_track)
    for (const Val& s : *sections->if_list())
      if (const Val* k = s.is_dict() ? s.get("kind") : nullptr; k && k->if_str() && *k->if_str() == "classic")
        if (auto realm = natural_number(s.get("realm"))) planned.insert(target_of(*realm));

  for (const Val& s : *sections->if_list()) {
    const Val* kind = s.is_dict() ? s.get("kind") : nullptr;
    const std::string* k = kind ? kind->if_str() : nullptr;
    if (!k || (*k != "classic" && *k != "math"))
      return fail(corrupt("unknown section kind " + (k ? "Some(" + error::quoted_literal(*k) + ")" : std::string("None"))));
    if (*k == "math") {
      // Hard errors leave the function here through ORV_ASSIGN; a Conflict arrives as a value and
      // is added to the list.
      ORV_ASSIGN(auto m, plan_math(db, s, o));
      if (auto* plan = std::get_if<MathPlan>(&m))
        out.plans.emplace_back(std::move(*plan));
      else
        out.conflicts.push_back(std::get<Conflict>(std::move(m)));
      continue;
    }
    auto realm = natural_number(s.get("realm"));
    if (!realm) return fail(corrupt("section without realm"));
    Nat T;
    std::optional<Nat> tu;
    if (u_track) {
      if (!o.target)
        return fail(ex("EXCHANGE_TARGET_REQUIRED", "a u track needs an explicit target (realm, u)"));
      // The target is checked only when a classic section needs it; for a MATH section plan_math
      // does its own check and answers with a conflict.
      if (o.target->second == Nat(0)) return fail(Kind::Value, "target u must be >= 1");
      T = o.target->first;
      tu = o.target->second;
    } else {
      T = target_of(*realm);
    }
    ORV_ASSIGN(ClassicOrConflict r, plan_classic_at(db, s, T, tu, o.replace, reserved, whole));
    // In nice-to-have mode a refused section gets one more attempt at an unused realm, where
    // occupied data or an incompatible schema cannot interfere. `replace` is off there since
    // nothing needs clearing. If this attempt fails as well, its conflict is reported in place of
    // the first.
    if (auto* c = std::get_if<Conflict>(&r); c && nice_to_have && !u_track && std::string_view(c->code) != kCorrupt) {
      const Nat free = free_realm(db, reserved, planned);
      ORV_ASSIGN(r, plan_classic_at(db, s, free, std::nullopt, false, reserved, whole));
    }
    if (auto* plan = std::get_if<ClassicPlan>(&r))
      out.plans.emplace_back(std::move(*plan));
    else
      out.conflicts.push_back(std::get<Conflict>(std::move(r)));
  }
  return out;
}

}  // namespace orvdb::db::exchange
