/*
 * Finds the layout in force for a realm and u, resolves layout references, and builds the dicts
 * that describe routing changes and address mappings. Both winner searches filter by realm and
 * range, then keep the greatest layout by sort_cmp. The Db lookups return pointers into the
 * handle's layouts map, so a pointer must not be used after its entry is gone. Spacemaps are
 * descriptions only: their formulas are text that nothing here evaluates.
 */
#include "engine/schema/routing.h"

#include <string_view>
#include <utility>
#include <vector>

#include "engine/schema/db.h"
#include "engine/value/coerce.h"

namespace orvdb::db {

using error::Kind;
using nat::Nat;
using schema::LayoutDef;
using schema::LayoutKind;
using val::Val;

namespace layout {

bool RoutingChange::contains(const Nat& u) const { return from <= u && (!to || u <= *to); }

// An absent owner still sets its three keys, with an empty value, so the dict has the same eight
// keys for every change.
Val RoutingChange::to_val() const {
  Val out = Val::dict();
  out.set("from", Val::nat(from));
  out.set("to", to ? Val::nat(*to) : Val());
  auto put = [&](const char* prefix, const std::optional<RoutingOwner>& owner) {
    std::string p(prefix);
    out.set(p + "_layout_id", owner ? Val(owner->layout_id) : Val());
    out.set(p + "_layout_name", owner ? Val(owner->layout_name) : Val());
    out.set(p + "_kind", owner ? Val(owner->kind.name()) : Val());
  };
  put("old", old);
  put("new", new_);
  return out;
}

}  // namespace layout

namespace {

// Both ends are inclusive and the realm is not looked at, so callers must compare it themselves.
bool covers(const LayoutDef& l, const Nat& u) { return l.u_start <= u && (!l.u_end || u <= *l.u_end); }

// A PACKED parameter as an integer where Python's int() takes it, else the
// value itself.
Val int_param(const Val& params, std::string_view key, int64_t fallback) {
  // Only a missing key gives the fallback. A value that is no integer is passed through as it
  // stands and so shows up in the spacemap.
  const Val* x = params.get(key);
  if (!x) return Val(fallback);
  std::optional<big::BigInt> n = codec::int_like(*x);
  return n ? Val::from_bigint(std::move(*n)) : *x;
}

}  // namespace

// Takes the candidates from the caller, so a choice can be made over a list that differs from the
// handle's own. Null entries are skipped. With equal priorities, layouts over 1 to 100 and 40 to
// 60 give the narrower one at u 50 and the wide one at u 70.
const LayoutDef* Db::winner_from(std::span<const LayoutDef* const> layouts, const Nat& realm, const Nat& u) {
  const LayoutDef* best = nullptr;
  for (const LayoutDef* l : layouts) {
    if (!l || l->realm_id != realm || !covers(*l, u)) continue;
    if (!best || LayoutDef::sort_cmp(*l, *best) > 0) best = l;
  }
  return best;
}

// Keeps the order of the realm's list and drops ids without a definition. The realm of each
// definition is not compared here; winner_from does that.
std::vector<const LayoutDef*> Db::realm_layout_defs(const Nat& realm) const {
  std::vector<const LayoutDef*> out;
  auto it = realm_layouts.find(realm);
  if (it == realm_layouts.end()) return out;
  out.reserve(it->second.size());
  for (uint64_t id : it->second) {
    auto l = layouts.find(id);
    if (l != layouts.end()) out.push_back(&l->second);
  }
  return out;
}

// Applies the same rule as winner_from directly to the realm's id list, without building a vector.
// A change to the rule must be made in both, or they will disagree on the owner.
const LayoutDef* Db::layout_at(const Nat& realm, const Nat& u) const {
  auto it = realm_layouts.find(realm);
  if (it == realm_layouts.end()) return nullptr;
  const LayoutDef* best = nullptr;
  for (uint64_t id : it->second) {
    auto found = layouts.find(id);
    if (found == layouts.end()) continue;
    const LayoutDef& l = found->second;
    // A list entry whose definition belongs to another realm never routes
    // this realm's cells.
    if (l.realm_id != realm || !covers(l, u)) continue;
    if (!best || LayoutDef::sort_cmp(l, *best) > 0) best = &l;
  }
  return best;
}

Result<const LayoutDef*> Db::layout_by_ref(const layout::LayoutRef& ref) const {
  if (const uint64_t* id = std::get_if<uint64_t>(&ref)) {
    auto it = layouts.find(*id);
    if (it == layouts.end()) return fail(Kind::Schema, "layout " + std::to_string(*id) + " missing");
    return &it->second;
  }
  const std::string& text = std::get<std::string>(ref);
  // Decimal text is always taken as an id, with no second try as a name, so a layout named "12"
  // can't be reached by that name.
  if (std::optional<uint64_t> id = nat::parse_u64_decimal(text)) {
    auto it = layouts.find(*id);
    if (it == layouts.end()) return fail(Kind::Schema, "layout " + text + " missing");
    return &it->second;
  }
  const LayoutDef* match = nullptr;
  // Searches the layouts of all realms, so one name used in two realms counts as ambiguous. The
  // loop goes on after a first match to notice a second.
  for (const auto& [id, l] : layouts) {
    if (l.name != text) continue;
    if (match) return fail(Kind::Schema, "layout name '" + text + "' is not unique; use layout_id");
    match = &l;
  }
  if (!match) return fail(Kind::Schema, "layout '" + text + "' missing");
  return match;
}

Val Db::default_spacemap(LayoutKind kind, const Val& params) {
  Val out = Val::dict();
  switch (kind) {
    case LayoutKind::CLASSIC:
      out.set("record", Val("u"));
      out.set("field", Val("v"));
      out.set("anchor", Val("v=1"));
      break;
    case LayoutKind::COLUMN:
      out.set("record", Val("v"));
      out.set("field", Val("u"));
      out.set("anchor", Val("u=anchor_u"));
      break;
    case LayoutKind::PACKED:
      out.set("u", int_param(params, "u", 1));
      // With the default span, v 250000001 gives record 3, offset 50000000 and anchor v 200000001.
      out.set("span", int_param(params, "span", 100000000));
      out.set("anchor", Val("v=(record-1)*span+1"));
      out.set("record", Val("floor((v-1)/span)+1"));
      out.set("offset", Val("(v-1)%span"));
      break;
    case LayoutKind::CUSTOM: {
      out.set("mapping", Val("runtime plugin"));
      const Val* plugin = params.get("plugin");
      out.set("plugin", plugin ? *plugin : Val(""));
      break;
    }
  }
  return out;
}

// For CUSTOM the sources are tried in order: the plug-in, the stored spacemap, then a generic dict
// naming the plug-in. An unregistered plug-in, a null entry or one without the capability moves on
// to the next source, but an error or a non-dict from spacemap() ends the call.
Result<Val> Db::effective_spacemap(const LayoutDef& layout) const {
  if (layout.kind != LayoutKind::CUSTOM) return default_spacemap(layout.kind, layout.params);
  auto it = layout_plugins.find(layout.plugin);
  if (it != layout_plugins.end() && it->second && it->second->supports(plugin::kProvidesSpacemap)) {
    ORV_ASSIGN(Val map, it->second->spacemap(layout));
    if (!map.is_dict()) {
      return fail(Kind::Schema, "CUSTOM plugin '" + layout.plugin + "': spacemap() must return a dict");
    }
    return map;
  }
  if (layout.spacemap.is_truthy()) return layout.spacemap;
  Val out = Val::dict();
  out.set("mapping", Val("runtime plugin"));
  out.set("plugin", Val(layout.plugin));
  return out;
}

}  // namespace orvdb::db
