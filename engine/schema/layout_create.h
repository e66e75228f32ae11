// Creating and replacing layouts: the request (`LayoutSpec`) that
// `Db::create_layout` consumes, and the checks, normalisation and safety plan
// it runs before a layout is recorded.
//
// `Db::create_layout` validates the request against the realm, its shapes and
// the MATH layouts, normalises the parameters (PACKED span and u, COLUMN
// anchor_u), derives the read-only spacemap, asks the layout change plan
// (`Db::plan_layout_candidate`, layout_plan.cpp) whether stored data would be
// re-routed or read through another declared field and refuses then, and
// only after every check records the layout
// (schema block kind 9, which marks the schema dirty; the next commit
// publishes it) and updates the routing maps. A refusal before the record
// leaves maps, caches and file unchanged. A CLASSIC layout over the whole
// realm (or the realm's first CLASSIC layout) makes its shape the realm's
// default shape; the BASE checks for that run before anything is recorded,
// so a shape that may not become the BASE refuses the whole layout.
//
// The handle's methods are declared in engine/schema/db.h and defined in
// layout_create.cpp (creation) and layout_plan.cpp (planning).
//
// Errors of create_layout (first failure wins, in this order):
//   Schema "realm missing"
//   Value  "layout_id must be > 0"
//   Schema "layout ID {id} already belongs to a MATH layout"
//   Schema "Realm {realm} belongs exclusively to MATH layout {id}"
//   Schema "layout {id} already exists; use replace=True for evolution"
//   Schema "an existing layout must not change its realm"
//   Schema "shape missing or does not match the realm"
//   Schema "CLASSIC requires shape_id"
//   Value  "span must be > 0", "packed u must be > 0", "column u must be > 0"
//   Type   "int() argument must be a string or a number, not {repr}"
//   Schema "PACKED span must not exceed REALM_SPAN"
//   Schema "PACKED u must lie within the layout u range"
//   Schema "unknown data type '{type}'", "layout field name '{name}' is
//          duplicated", "COLUMN fields must have unique u", "COLUMN field
//          u{u} lies outside the layout range", "PACKED field offset outside
//          span", "PACKED fields must have unique offsets"
//   Schema "CUSTOM requires a persisted plugin ID"
//   Schema "unknown layout type '{TEXT}'"
//   Schema "{KIND} SpaceMap is read-only and derived from the actual mapping
//          logic"
//   errors of `schema::LayoutDef::make`
//   Schema "layout change would re-route already materialized space
//          (dense<={n}, sparse_cells={n}, sample_u=[...]). Check the
//          routing/migration plan first."
//   the BASE errors of `Db::set_realm_default_shape` (default-shape case)
//   the append's refusals (closed, read-only, unclear handle)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::layout {

// The request to create (or, with `replace`, replace) one layout.
struct LayoutSpec {
  uint64_t layout_id = 0;
  nat::Nat realm_id;
  std::string name;
  std::string kind;  // trimmed and upper-cased before use
  nat::Nat u_start{1};
  std::optional<nat::Nat> u_end;  // none: no upper end
  int64_t priority = 0;
  std::optional<uint64_t> shape_id;
  nat::Nat base_reserve_to{0};
  val::Val params = val::Val::dict();  // anything but a Dict counts as an empty Dict
  std::optional<val::Val> spacemap;
  std::string plugin;  // CUSTOM plug-in id
  std::string description;
  bool replace = false;  // an existing layout with this id may be replaced

  // The four given fields and the defaults above. (`new` is a keyword.)
  static LayoutSpec make(uint64_t layout_id, nat::Nat realm_id, std::string name, std::string kind) {
    LayoutSpec s;
    s.layout_id = layout_id;
    s.realm_id = std::move(realm_id);
    s.name = std::move(name);
    s.kind = std::move(kind);
    return s;
  }
};

}  // namespace orvdb::db::layout
