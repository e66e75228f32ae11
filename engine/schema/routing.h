// Layout routing: which layout owns the cells of (realm, u), and the
// read-only address-mapping descriptions ("spacemaps") of the layout kinds.
//
// A realm's layouts may overlap; at every u at most one is in force: the
// greatest covering layout by `schema::LayoutDef::sort_cmp` (higher priority,
// then the narrower, then the higher layout id). The handle's methods
// (`Db::layout_at`, `Db::winner_from`, `Db::realm_layout_defs`,
// `Db::layout_by_ref`, `Db::default_spacemap`, `Db::effective_spacemap`) are
// declared in engine/schema/db.h and defined in routing.cpp; they read the
// handle's `layouts`, `realm_layouts` and `layout_plugins` and change nothing.
//
// This header also owns the interface of a CUSTOM layout plug-in. Only
// plug-ins compiled into the program can exist: nothing in the engine fills
// the registry, and a plug-in id read from a file is only ever a lookup key,
// never a library to load.
//
// Errors (all Schema):
//   layout_by_ref        "layout {id} missing", "layout '{name}' missing",
//                        "layout name '{name}' is not unique; use layout_id"
//   effective_spacemap   "CUSTOM plugin '{id}': spacemap() must return a dict",
//                        and a plug-in's own error unchanged
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/schema/defs.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::plugin {

// Capability codes of `LayoutPlugin::supports`.
inline constexpr uint32_t kAnswersFieldTypes = 2;
inline constexpr uint32_t kProvidesSpacemap = 3;

// A CUSTOM layout plug-in, registered in `Db::layout_plugins` under its id by
// the program that compiles it in. Its operations may be called for any
// layout that names its id.
class LayoutPlugin {
 public:
  virtual ~LayoutPlugin() = default;
  // Whether the plug-in offers a capability (codes above).
  virtual bool supports(uint32_t capability) const = 0;
  // The stored type name of the cell at `address`, a Dict {"realm", "u",
  // "v"}; a value false by the truth test means no declared field.
  virtual Result<val::Val> field_type(const schema::LayoutDef& layout, const val::Val& address) const = 0;
  // The layout's spacemap; must be a Dict.
  virtual Result<val::Val> spacemap(const schema::LayoutDef& layout) const = 0;
};

}  // namespace orvdb::plugin

namespace orvdb::db::layout {

// A layout by id, or by a text (decimal id or name); see `Db::layout_by_ref`.
using LayoutRef = std::variant<uint64_t, std::string>;

// The layout that owns an interval before or after a routing change.
struct RoutingOwner {
  uint64_t layout_id = 0;
  std::string layout_name;
  schema::LayoutKind kind;

  static RoutingOwner of(const schema::LayoutDef& layout) {
    return RoutingOwner{layout.layout_id, layout.name, layout.kind};
  }
  bool operator==(const RoutingOwner&) const = default;
};

// One maximal u interval of a realm whose owning layout changes.
struct RoutingChange {
  nat::Nat from;                 // first u, inclusive
  std::optional<nat::Nat> to;    // last u, inclusive; none: no upper end
  std::optional<RoutingOwner> old;
  std::optional<RoutingOwner> new_;

  // from <= u and (no upper end or u <= to).
  bool contains(const nat::Nat& u) const;
  // Dict "from", "to", "old_layout_id", "old_layout_name", "old_kind",
  // "new_layout_id", "new_layout_name", "new_kind"; an absent owner or upper
  // end gives None.
  val::Val to_val() const;
};

}  // namespace orvdb::db::layout
