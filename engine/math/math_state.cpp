/*
 * Turns MATH layout records into values and back, checks their invariants, and keeps the table of
 * layouts attached to a database handle. Loading runs from the import hook through from_val to
 * make, so a stored record passes the same checks as a new one; export walks the table in id order
 * and calls to_val. The table is created on first write access through state, while find_state
 * only looks and may return null. register_hooks has to run before other layers can reach the
 * table through the hook table.
 */
#include "engine/math/math_state.h"

#include <memory>
#include <utility>

#include "engine/math/math_db.h"
#include "engine/value/coerce.h"

namespace orvdb::db::math {

namespace {

using big::BigInt;
using error::Kind;

// The message is the quoted key, such as 'spec', in the form of a Python KeyError.
error::Error missing_key(std::string_view key) { return error::Error(Kind::Key, val::Val::str(key).py_repr()); }

// A stored unsigned 64-bit field, coerced as Python's int() would.
Result<uint64_t> read_u64(const val::Val& entry, std::string_view key) {
  // Coercion comes before the range check: 12.9 reads as 12, "42" as 42 and true as 1, while "x",
  // -1 and infinity fail. The error shows the entry as stored, not the coerced number.
  std::optional<BigInt> n = codec::int_like(entry);
  if (!n || n->sign() < 0 || !n->fits_u64()) {
    return fail(error::Error::corruption("MATH state " + std::string(key) + ": " + entry.py_repr() + " outside 0..2^64-1"));
  }
  return n->to_u64();
}

// The entry when present and not None.
const val::Val* given(const val::Val& value, std::string_view key) {
  // Treats a stored None like a missing key, which is how to_val writes an absent first write.
  const val::Val* v = value.get(key);
  return v && !v->is_none() ? v : nullptr;
}

}  // namespace

Result<MathLayoutState> MathLayoutState::make(uint64_t layout_id, mathexpr::MathMapLayoutSpec spec,
                                              mathlayout::MathRealmMap realm_map, std::string_view payload_type_name,
                                              bool frozen, uint64_t created_block_id,
                                              std::optional<uint64_t> first_write_block_id) {
  // The id is tested before anything else, so with id 0 and a bad type the id error is returned.
  if (layout_id == 0) return fail(error::Error::value("layout_id must be > 0"));
  if (layout_id > (uint64_t{1} << 63) - 1) return fail(error::Error::value("layout_id too large (max 2^63-1)"));
  // Names must match exactly: "U8" and "u8 " are both refused.
  std::optional<codec::TypeCode> type = codec::TypeCode::from_name(payload_type_name);
  if (!type) return fail(Kind::Schema, "unknown MATH payload type " + val::Val::str(payload_type_name).py_repr());
  // Compared as big integers, so a negative or oversized id in the map cannot wrap around and
  // match by accident.
  if (realm_map.layout_id.sign() <= 0 || realm_map.layout_id != BigInt::from_u64(layout_id)) {
    return fail(Kind::Schema, "MATH RealmMap layout_id does not match");
  }
  // Ties the map to the mapping it was built for. Changing the expression, for example to "x + 2",
  // changes the fingerprint, and a map made under the old one is refused.
  if (realm_map.mapping_fingerprint != spec.mapping.fingerprint()) {
    return fail(Kind::Schema, "MATH RealmMap fingerprint does not match the mapping definition");
  }
  if (realm_map.realm_auto_limit != spec.realm_auto_limit) {
    return fail(Kind::Schema, "MATH RealmMap limit does not match the mapping definition");
  }
  if (spec.mapping.realm_span != mathexpr::default_realm_span()) {
    return fail(Kind::Schema, "MATH realm_span must equal the Orvdb REALM_SPAN");
  }
  // Mapped realms require a frozen layout, but not the reverse: a frozen layout may have an empty
  // map, with or without a first write id.
  const bool mapped = realm_map.mapped_count().sign() != 0;
  if (mapped && !frozen) return fail(Kind::Schema, "MATH with a persisted RealmMap must be frozen");
  if (!mapped && first_write_block_id && !frozen) return fail(Kind::Schema, "first_write_block_id requires frozen");

  // Reached only when every check has passed. The bit limit keeps its default here, and callers
  // that have another value set it afterwards.
  MathLayoutState s;
  s.layout_id = layout_id;
  s.spec = std::move(spec);
  s.realm_map = std::move(realm_map);
  s.payload_type = *type;
  s.frozen = frozen;
  s.created_block_id = created_block_id;
  s.first_write_block_id = first_write_block_id;
  return s;
}

Result<MathLayoutState> MathLayoutState::from_val(const val::Val& value) {
  const val::Val* contract = value.is_dict() ? value.get("contract") : nullptr;
  // A contract that is not a string is compared by its repr, so it ends in the same error as an
  // unknown one.
  const std::string tag = !contract ? std::string() : contract->is_str() ? *contract->if_str() : contract->py_repr();
  if (!contract || tag != kMathStateContract) return fail(Kind::Schema, "unknown MATH layout state contract");

  const val::Val* id_entry = value.get("layout_id");
  if (!id_entry) return fail(missing_key("layout_id"));
  ORV_ASSIGN(uint64_t layout_id, read_u64(*id_entry, "layout_id"));
  // Checked here as well as in make, so that a stored id of 2^63 counts as Corruption and not as a
  // Value error. Id 0 is left to make and does give a Value error.
  if (layout_id > (uint64_t{1} << 63) - 1) {
    return fail(error::Error::corruption("MATH state layout_id " + std::to_string(layout_id) + " outside 0..2^63-1"));
  }

  const val::Val* spec_entry = value.get("spec");
  if (!spec_entry) return fail(missing_key("spec"));
  ORV_ASSIGN(mathexpr::MathMapLayoutSpec spec, mathexpr::MathMapLayoutSpec::from_val(*spec_entry));

  const val::Val* map_entry = value.get("realm_map");
  if (!map_entry) return fail(missing_key("realm_map"));
  ORV_ASSIGN(mathlayout::MathRealmMap realm_map, mathlayout::MathRealmMap::from_val(*map_entry));

  // Missing means "bytes". A value that is not text is turned into its repr, so 10 becomes "10"
  // and make refuses it; None is not taken as missing here.
  std::string payload = "bytes";
  if (const val::Val* p = value.get("payload_type")) payload = p->is_str() ? *p->if_str() : p->py_repr();

  const val::Val* frozen_entry = value.get("frozen");
  // Follows Python truthiness: "no" and NaN count as true, 0.0 and an empty list as false.
  const bool frozen = frozen_entry && frozen_entry->is_truthy();

  uint64_t created = 0;
  if (const val::Val* c = given(value, "created_block_id")) {
    ORV_ASSIGN(created, read_u64(*c, "created_block_id"));
  }
  std::optional<uint64_t> first_write;
  if (const val::Val* f = given(value, "first_write_block_id")) {
    ORV_ASSIGN(first_write, read_u64(*f, "first_write_block_id"));
  }
  uint64_t bits = kDefaultMaxIntermediateBits;
  // Missing and None both give the default, but an explicit 0 is an error and is not replaced.
  if (const val::Val* b = given(value, "max_intermediate_bits")) {
    ORV_ASSIGN(bits, read_u64(*b, "max_intermediate_bits"));
    if (bits == 0) return fail(error::Error::corruption("MATH state max_intermediate_bits must be > 0"));
  }

  ORV_ASSIGN(MathLayoutState s, make(layout_id, std::move(spec), std::move(realm_map), payload, frozen, created,
                                     first_write));
  // make has no parameter for the limit, so it is set on the finished state; without this line
  // each load would fall back to 1048576.
  s.max_intermediate_bits = bits;
  return s;
}

val::Val MathLayoutState::to_val() const {
  val::Dict d;
  d.emplace_back("contract", val::Val::str(kMathStateContract));
  d.emplace_back("layout_id", val::Val(layout_id));
  d.emplace_back("spec", spec.to_val());
  d.emplace_back("realm_map", realm_map.to_val());
  d.emplace_back("payload_type", val::Val(payload_type.name()));
  d.emplace_back("frozen", val::Val(frozen));
  d.emplace_back("created_block_id", val::Val(created_block_id));
  // None stands for "no first write"; 0 would read back as block id 0.
  d.emplace_back("first_write_block_id", first_write_block_id ? val::Val(*first_write_block_id) : val::Val());
  d.emplace_back("max_intermediate_bits", val::Val(max_intermediate_bits));
  return val::Val(std::move(d));
}

// A single item gives "(x)", without the trailing comma that Python would print.
std::string tuple_repr(const std::vector<std::string>& items) {
  std::string out = "(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + ")";
}

std::vector<std::pair<nat::Nat, nat::Nat>> physical_extents(const mathlayout::MathRealmMap& realm_map) {
  std::vector<std::pair<nat::Nat, nat::Nat>> out;
  out.reserve(realm_map.extents.size());
  for (const mathlayout::MathRealmExtent& e : realm_map.extents) {
    // Both ends must convert, or the pair is dropped. The result can therefore be shorter than the
    // extents, and its indexes need not match theirs.
    std::optional<nat::Nat> start = nat::Nat::from_bigint(e.physical_start);
    std::optional<nat::Nat> end = nat::Nat::from_bigint(e.physical_end);
    if (start && end) out.emplace_back(std::move(*start), std::move(*end));
  }
  return out;
}

State& state(Db& db) {
  // The cast is unchecked: it relies on math_part holding nothing but this State type.
  if (!db.math_part) db.math_part = std::make_unique<State>();
  return static_cast<State&>(*db.math_part);
}

const State* find_state(const Db& db) { return static_cast<const State*>(db.math_part.get()); }

bool math_bypass(const Db& db) {
  const State* st = find_state(db);
  return st && st->math_bypass;
}

void register_hooks() {
  db::register_hooks([](Hooks& h) {
    h.math_owner_of_realm = [](const StorageDb& d, const nat::Nat& realm) {
      return math_owner_of_realm(Db::of(d), realm);
    };
    h.math_bypass = [](const StorageDb& d) { return math_bypass(Db::of(d)); };
    h.math_has_layout = [](const StorageDb& d, uint64_t id) {
      const State* st = find_state(Db::of(d));
      return st && st->math_layouts.contains(id);
    };
    // The map is ordered by id, so the same table exports in the same order. A handle without a
    // state exports an empty list.
    h.math_export = [](const StorageDb& d) {
      val::List out;
      if (const State* st = find_state(Db::of(d))) {
        for (const auto& entry : st->math_layouts) out.push_back(entry.second.to_val());
      }
      return out;
    };
    h.math_import = [](StorageDb& d, const val::List& states) -> Result<void> {
      // Returning early leaves a handle without MATH layouts with no state object at all.
      if (states.empty()) return {};
      State& st = state(Db::of(d));
      for (const val::Val& item : states) {
        ORV_ASSIGN(MathLayoutState layout, MathLayoutState::from_val(item));
        // The id is copied out before the layout is moved into the table. A repeated id replaces
        // the earlier entry, and if a later item fails, those already inserted stay.
        const uint64_t id = layout.layout_id;
        st.math_layouts.insert_or_assign(id, std::move(layout));
      }
      return {};
    };
    h.validate_math_layout_state = [](const StorageDb& d) { return validate_math_layout_state(Db::of(d)); };
    h.math_reset = [](StorageDb& d) {
      // Clears the layouts only. The bypass flag survives a reset, and no state is created just to
      // be emptied.
      if (Db& db = Db::of(d); db.math_part) state(db).math_layouts.clear();
    };
  });
}

}  // namespace orvdb::db::math
