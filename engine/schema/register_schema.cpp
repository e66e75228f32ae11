// The schema-bound parts of segment registration: the plausibility check of
// dense segments against the shapes, the filing of extension definitions,
// and the shape and realm lookups of the readers.
#include <string>
#include <utility>

#include "engine/schema/defs.h"
#include "engine/schema/db.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

namespace {

using internal::num;

using error::Error;

}  // namespace

Result<void> Db::check_segment_plausibility() const {
  for (const auto& [key, lane] : dense) {
    for (const DenseSegment& s : lane.segments.entries()) {
      auto shape = shapes.find(s.shape);
      if (shape == shapes.end()) {
        return fail(Error::corruption("DATA block " + num(s.block_id) + " (byte " + num(s.block_off) +
                                      ") refers to unknown shape " + num(s.shape)));
      }
      if (shape->second.realm_id != s.realm) {
        return fail(Error::corruption("DATA block " + num(s.block_id) + " (byte " + num(s.block_off) + "): realm " +
                                      num(s.realm) + " does not match realm " + num(shape->second.realm_id) +
                                      " of shape " + num(s.shape)));
      }
    }
    // Segments that only lie in directory runs are covered by the lane's set.
    for (uint64_t id : lane.shapes) {
      auto shape = shapes.find(id);
      if (shape == shapes.end()) {
        return fail(Error::corruption("DATA segments of realm " + num(key.realm) + " refer to unknown shape " +
                                      num(id)));
      }
      if (shape->second.realm_id != key.realm) {
        return fail(Error::corruption("DATA segments of realm " + num(key.realm) + " refer to shape " + num(id) +
                                      " of realm " + num(shape->second.realm_id)));
      }
    }
  }
  return {};
}

void Db::install_extension(schema::ExtensionDef e) {
  // A name entry always names the extension filed under its v (both maps
  // change only here), so the one entry that can point to this v is the
  // given name of the extension it replaces.
  if (auto old = extensions.find({e.realm_id, e.v}); old != extensions.end() && !old->second.name.empty()) {
    auto entry = extension_names.find(RealmName{e.realm_id, old->second.name});
    if (entry != extension_names.end() && entry->second == e.v) extension_names.erase(entry);
  }
  if (!e.name.empty()) extension_names.insert_or_assign(RealmName{e.realm_id, e.name}, e.v);
  std::pair<nat::Nat, nat::Nat> key{e.realm_id, e.v};
  extensions.insert_or_assign(std::move(key), std::move(e));
}

Result<const schema::ShapeDef*> Db::shape_of(uint64_t shape_id) const {
  auto shape = shapes.find(shape_id);
  if (shape == shapes.end()) {
    return fail(Error::corruption("shape " + num(shape_id) + " of the DATA segment missing"));
  }
  return &shape->second;
}

bool Db::has_realm(const nat::Nat& realm_id) const { return realms.contains(realm_id); }

}  // namespace orvdb::db
