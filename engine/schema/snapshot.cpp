// The schema snapshot: the handle's schema maps as one value (published at
// commit, taken as a roll-back mark) and the import that fills the maps
// from such a value (at open and after a roll-back).
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "engine/schema/defs.h"
#include "engine/schema/db.h"

namespace orvdb::db {

namespace {

using error::Error;

// Drops the map's keys, as the import takes them again from the definitions' own fields.
template <class Map>
val::Val list_of(const Map& map) {
  val::List out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.second.to_val());
  return val::Val(std::move(out));
}

// An absent key and a value that is no list give the same error. The pointer leads into the
// snapshot, which must outlive its use.
Result<const val::List*> snapshot_list(const val::Val& snapshot, std::string_view key) {
  const val::Val* v = snapshot.get(key);
  if (!v || !v->is_list()) return fail(Error::corruption("layout plan: '" + std::string(key) + "' missing"));
  return v->if_list();
}

}  // namespace

// import_schema adds to what is there, so these maps have to be emptied first if the snapshot
// alone is to count. lane_max_u is not touched.
void Db::reset_schema_maps() {
  realms.clear();
  shapes.clear();
  extensions.clear();
  extension_names.clear();
  layouts.clear();
  realm_layouts.clear();
  classic_shape_vs.clear();
  indexes.clear();
  index_names.clear();
}

// Name maps, realm lists and the CLASSIC v lists are left out; the import rebuilds them from the
// definitions.
val::Val Db::export_schema() const {
  val::Val out = val::Val::dict();
  out.set("contract", val::Val(schema::kSchemaContract));
  out.set("realms", list_of(realms));
  out.set("shapes", list_of(shapes));
  out.set("extensions", list_of(extensions));
  out.set("layouts", list_of(layouts));
  out.set("indexes", list_of(indexes));
  out.set("math_layouts", val::Val(hooks->math_export(*this)));
  return out;
}

// The contract is compared before anything changes. An error further down returns with the earlier
// sections already loaded.
Result<void> Db::import_schema(const val::Val& snapshot) {
  const val::Val* contract = snapshot.get("contract");
  if (!contract || !contract->is_str() || *contract->if_str() != schema::kSchemaContract) {
    return fail(Error::corruption("invalid layout plan"));
  }

  ORV_ASSIGN(const val::List* realm_list, snapshot_list(snapshot, "realms"));
  for (const val::Val& item : *realm_list) {
    ORV_ASSIGN(schema::RealmDef def, schema::RealmDef::from_val(item));
    // Keeps lane maxima that are already known.
    lane_max_u.try_emplace(LaneKey{def.realm_id, 0}, nat::Nat(0));
    lane_max_u.try_emplace(LaneKey{def.realm_id, 1}, nat::Nat(0));
    // Copied out first, since def is moved in the same call that needs its id as key.
    nat::Nat id = def.realm_id;
    realms.insert_or_assign(std::move(id), std::move(def));
  }

  ORV_ASSIGN(const val::List* shape_list, snapshot_list(snapshot, "shapes"));
  for (const val::Val& item : *shape_list) {
    ORV_ASSIGN(schema::ShapeDef def, schema::ShapeDef::from_val(item));
    const uint64_t id = def.shape_id;
    shapes.insert_or_assign(id, std::move(def));
  }

  ORV_ASSIGN(const val::List* extension_list, snapshot_list(snapshot, "extensions"));
  for (const val::Val& item : *extension_list) {
    ORV_ASSIGN(schema::ExtensionDef def, schema::ExtensionDef::from_val(item));
    install_extension(std::move(def));
  }

  ORV_ASSIGN(const val::List* layout_list, snapshot_list(snapshot, "layouts"));
  for (const val::Val& item : *layout_list) {
    ORV_ASSIGN(schema::LayoutDef def, schema::LayoutDef::from_val(item));
    const uint64_t id = def.layout_id;
    std::vector<uint64_t>& ids = realm_layouts[def.realm_id];
    // Importing over existing entries must not list an id twice.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    layouts.insert_or_assign(id, std::move(def));
  }
  // Has to wait until shapes and layouts are both loaded, because the refresh reads them. Realms
  // without layouts get no entry here.
  for (const auto& entry : realm_layouts) refresh_classic_shape_vs(entry.first);

  ORV_ASSIGN(const val::List* index_list, snapshot_list(snapshot, "indexes"));
  for (const val::Val& item : *index_list) {
    ORV_ASSIGN(schema::IndexDef def, schema::IndexDef::from_val(item));
    const uint64_t id = def.index_id;
    index_names.insert_or_assign(RealmName{def.realm_id, def.name}, id);
    indexes.insert_or_assign(id, std::move(def));
  }

  ORV_ASSIGN(const val::List* math_list, snapshot_list(snapshot, "math_layouts"));
  // Runs last, so the hook is handed a handle whose other schema maps are filled.
  ORV_TRY(hooks->math_import(*this, *math_list));

  clear_decode_caches(*caches);
  return {};
}

}  // namespace orvdb::db
