// Creating MATH layouts, realm ownership and the check of all states
// against the core schema.
#include <map>
#include <set>
#include <string>
#include <utility>

#include "engine/math/math_db.h"
#include "engine/storage/format.h"

namespace orvdb::db::math {

namespace {

using big::BigInt;
using error::Kind;
using nat::Nat;

// Two owners are equal when kind and id both match. The conflict check relies on this, and so does
// the merging of neighbouring realms into one extent.
struct Owner {
  std::string kind;  // "MATH" or "CORE"
  uint64_t id = 0;
  bool operator==(const Owner&) const = default;
};

// The owner of every defined realm (MATH realms checked against the realm
// table and each other first), ascending by realm.
Result<std::map<Nat, Owner>> realm_owners(const Db& db) {
  // The map keeps its keys ascending, and the snapshot's run building depends on that order.
  std::map<Nat, Owner> owners;
  if (const State* st = find_state(db)) {
    for (const auto& [id, layout] : st->math_layouts) {
      const Owner mine{"MATH", id};
      for (const auto& [start, end] : physical_extents(layout.realm_map)) {
        // Stops at the first realm the table lacks, so a damaged extent
        // never walks further than the realm table is long.
        for (Nat r = start; r <= end; r = Nat::add_u64(r, 1)) {
          if (!db.realms.contains(r)) {
            return fail(Kind::LayoutState, "MATH " + std::to_string(id) + ": physical realm " + r.to_string() +
                                               " missing in the core");
          }
          // The first claim stays. A realm met again through the same layout passes because the
          // owners are equal, while another layout's claim fails: if MATH 2 is walked before MATH
          // 5 and both hold realm 4, the error names ('MATH', 2) as holder and MATH:5 as claimant.
          auto [it, inserted] = owners.try_emplace(r, mine);
          if (!inserted && !(it->second == mine)) {
            return fail(Kind::LayoutState, "Realm " + r.to_string() + " occupied multiple times: ('" +
                                               it->second.kind + "', " + std::to_string(it->second.id) +
                                               ") / MATH:" + std::to_string(id));
          }
        }
      }
    }
  }
  // try_emplace leaves realms already claimed by MATH untouched, so only the rest of the realm
  // table becomes core property. Running this before the MATH loop would make each MATH claim look
  // like a conflict with CORE.
  for (const auto& entry : db.realms) owners.try_emplace(entry.first, Owner{"CORE", 1});
  return owners;
}

std::string ids_text(const std::vector<uint64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

}  // namespace

std::optional<uint64_t> math_owner_of_realm(const Db& db, const Nat& realm) {
  const State* st = find_state(db);
  if (!st || st->math_layouts.empty()) return std::nullopt;
  // Extent bounds are signed big integers, so the realm is converted once for the comparisons
  // below.
  const BigInt r = realm.to_bigint();
  for (const auto& [id, layout] : st->math_layouts) {
    for (const mathlayout::MathRealmExtent& e : layout.realm_map.extents) {
      // An extent with a negative bound is ignored entirely. Without this, bounds of -1 and 5
      // would claim realm 3.
      if (e.physical_start.sign() < 0 || e.physical_end.sign() < 0) continue;
      // Both bounds are inclusive, so an extent from 4 to 4 holds exactly realm 4.
      if (e.physical_start <= r && r <= e.physical_end) return id;
    }
  }
  // No owner means only that no MATH extent covers the realm; whether the realm is defined at all
  // is not looked up.
  return std::nullopt;
}

Result<mathlayout::CoreLayoutSnapshot> math_layout_snapshot(const Db& db) {
  using Owners = std::map<Nat, Owner>;
  ORV_ASSIGN(Owners owners, realm_owners(db));
  std::vector<mathlayout::OwnedRealmExtent> extents;
  // Points into the owners map, which outlives the loop and is not changed by it. last_end is set
  // together with it, so it holds a value whenever this is non-null.
  const Owner* last_owner = nullptr;
  std::optional<Nat> last_end;
  for (const auto& [realm, owner] : owners) {
    // A run grows only while the owner is the same and the realm numbers have no gap. With CORE on
    // 1, 2 and 4 and MATH 7 on 5 and 6, the extents are 1-2, 4-4 and 5-6.
    if (last_owner && *last_owner == owner && Nat::add_u64(*last_end, 1) == realm) {
      extents.back().end = realm.to_bigint();
    } else {
      ORV_ASSIGN(mathlayout::OwnedRealmExtent e,
                 mathlayout::OwnedRealmExtent::make(realm.to_bigint(), realm.to_bigint(), owner.kind,
                                                    BigInt::from_u64(owner.id)));
      extents.push_back(std::move(e));
    }
    last_owner = &owner;
    last_end = realm;
  }
  return mathlayout::CoreLayoutSnapshot::make(BigInt::from_u64(db.next_block_id), std::move(extents));
}

Result<void> validate_math_layout_state(const Db& db) {
  const State* st = find_state(db);
  // Without MATH layouts there is nothing to conflict with, so neither the snapshot nor the core
  // tables are walked.
  if (!st || st->math_layouts.empty()) return {};

  std::vector<uint64_t> shared;
  // The loop visits all core layouts, but the list stops growing at eight ids, which bounds the
  // error text.
  for (const auto& entry : db.layouts) {
    if (st->math_layouts.contains(entry.first) && shared.size() < 8) shared.push_back(entry.first);
  }
  if (!shared.empty()) {
    return fail(error::Error::corruption("Layout IDs used by both classic and MATH layouts: " + ids_text(shared)));
  }

  auto snapshot = math_layout_snapshot(db);
  // Only the message is kept: a LayoutState error from the ownership walk leaves here as
  // Corruption.
  if (!snapshot) return fail(error::Error::corruption(snapshot.error().message()));

  // Union of the physical realms of all MATH layouts, gathered first so that each core definition
  // below needs a single lookup.
  std::set<Nat> exclusive;
  for (const auto& [id, layout] : st->math_layouts) {
    if (layout.spec.mapping.realm_span != mathexpr::default_realm_span()) {
      return fail(error::Error::corruption("MATH " + std::to_string(id) + ": realm_span does not match the core"));
    }
    if (auto ok = mathlayout::validate_map_against_snapshot(*snapshot, layout.realm_map); !ok) {
      return fail(error::Error::corruption("MATH " + std::to_string(id) + ": " + ok.error().message()));
    }
    // Every realm here is defined (the snapshot checked it), so the walk is
    // bounded by the realm table.
    for (const auto& [start, end] : physical_extents(layout.realm_map)) {
      for (Nat r = start; r <= end; r = Nat::add_u64(r, 1)) exclusive.insert(r);
    }
  }

  auto in_math = [&](const Nat& realm) { return exclusive.contains(realm); };
  for (const auto& [id, def] : db.layouts) {
    if (in_math(def.realm_id)) {
      return fail(error::Error::corruption("Layout " + std::to_string(id) + " lies in exclusive MATH realm " +
                                           def.realm_id.to_string()));
    }
  }
  for (const auto& [id, def] : db.shapes) {
    if (in_math(def.realm_id)) {
      return fail(error::Error::corruption("Shape " + std::to_string(id) + " lies in exclusive MATH realm " +
                                           def.realm_id.to_string()));
    }
  }
  for (const auto& [id, def] : db.indexes) {
    if (in_math(def.realm_id)) {
      return fail(error::Error::corruption("Index " + std::to_string(id) + " lies in exclusive MATH realm " +
                                           def.realm_id.to_string()));
    }
  }
  // Extensions carry their realm as the first part of their key, not in the definition as the
  // three tables above do.
  for (const auto& [key, def] : db.extensions) {
    if (in_math(key.first)) {
      return fail(error::Error::corruption("Extension lies in exclusive MATH realm " + key.first.to_string()));
    }
  }
  return {};
}

Result<MathLayoutState> create_math_layout(Db& db, mathexpr::MathMapLayoutSpec spec,
                                           std::optional<uint64_t> layout_id, std::string_view payload_type,
                                           bool commit) {
  if (spec.mapping.realm_span != mathexpr::default_realm_span()) {
    return fail(Kind::Schema, "MATH realm_span must equal REALM_SPAN");
  }
  State& st = state(db);
  // The table is keyed by id, so finding a duplicate name takes a scan.
  for (const auto& entry : st.math_layouts) {
    if (entry.second.spec.layout_name == spec.layout_name) {
      return fail(Kind::Schema, "MATH layout name " + val::Val::str(spec.layout_name).py_repr() + " already exists");
    }
  }
  uint64_t id = 0;
  if (layout_id) {
    if (*layout_id == 0) return fail(error::Error::value("layout_id must be > 0"));
    id = *layout_id;
  } else {
    // Takes the lowest gap across both tables: with core ids 1 and 3 and MATH id 2 in use, the new
    // id is 4.
    id = 1;
    while (db.layouts.contains(id) || st.math_layouts.contains(id)) ++id;
  }
  // Matters for an id chosen by the caller; one found by the search above is already free in both
  // tables.
  if (db.layouts.contains(id) || st.math_layouts.contains(id)) {
    return fail(Kind::Schema, "Layout ID " + std::to_string(id) + " already exists");
  }
  if (!codec::TypeCode::from_name(payload_type)) {
    return fail(Kind::Schema, "unknown payload type " + val::Val::str(payload_type).py_repr());
  }
  // The fingerprint and the limit are taken out of spec here because spec is moved into the state
  // further down.
  std::string fingerprint = spec.mapping.fingerprint();
  BigInt limit = spec.realm_auto_limit;
  ORV_ASSIGN(mathlayout::MathRealmMap map,
             mathlayout::MathRealmMap::make(BigInt::from_u64(id), std::move(fingerprint), {}, std::move(limit)));
  ORV_ASSIGN(MathLayoutState layout, MathLayoutState::make(id, std::move(spec), std::move(map), payload_type, false,
                                                           db.next_block_id, std::nullopt));
  // Set from the handle's configuration before the state is serialised below.
  layout.max_intermediate_bits = db.config.math.math_max_intermediate_bits;

  ORV_ASSIGN(std::string text, layout.to_val().to_json());
  // A view into text without a copy, so text has to stay alive and unchanged until the append
  // returns.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ORV_TRY(db.append_block_limit(format::kMathLayout, {bytes}, 0, std::nullopt));
  // Entered only after the append succeeded, so a refused block leaves no table entry. The table
  // gets a copy, as layout is still returned to the caller.
  st.math_layouts.insert_or_assign(id, layout);
  if (commit) ORV_TRY(db.commit());
  return layout;
}

}  // namespace orvdb::db::math
