// Schema operations of the handle: realms, shapes and their BASE rules,
// extension fields, index definitions, field references and the cached v
// lists of CLASSIC shapes.
#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/defs.h"
#include "engine/schema/textindex_opts.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"
#include "engine/schema/internal.h"

namespace orvdb::db {

namespace {

using internal::schema_error;
using internal::num;

using error::Error;
using nat::Nat;

// The common tail's first half: the record's JSON goes to the append, which
// for schema kinds writes nothing and only marks the schema dirty. The text
// is still built so that a record without a JSON form is refused.
Result<void> persist(Db& db, uint8_t kind, const val::Val& form) {
  // Callers run this before they change their own maps, so a refusal here leaves the definitions
  // in memory as they were.
  ORV_ASSIGN(std::string text, form.to_json());
  // A view of text's bytes, not a copy: text has to stay alive and unchanged until the append
  // returns.
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  ORV_TRY(db.append_block_limit(kind, {payload}, 0, db.max_db_size));
  return {};
}

Result<void> require_realm(const Db& db, const Nat& realm) {
  if (!db.has_realm(realm)) return fail(schema_error("realm missing"));
  return {};
}

// Shapes, extensions and indexes are refused in a realm that a MATH layout owns. The hook decides
// ownership and names the owner for the message.
Result<void> require_not_math(const Db& db, const Nat& realm) {
  if (auto owner = db.hooks->math_owner_of_realm(db, realm)) {
    return fail(schema_error("Realm " + num(realm) + " belongs exclusively to MATH layout " +
                             std::to_string(*owner)));
  }
  return {};
}

// Serves an error message. A VALUE index would come out as FULLTEXT through the default branch, so
// the caller rules that kind out first.
const char* text_kind_name(uint8_t kind) {
  switch (kind) {
    case schema::IndexDef::TOKEN:
      return "TOKEN";
    case schema::IndexDef::TRIGRAM:
      return "TRIGRAM";
    default:
      return "FULLTEXT";
  }
}

// "v" followed by one or more ASCII digits.
std::optional<Nat> v_number(std::string_view text) {
  // The size test comes before text[0], so an empty text is not read, and a bare "v" is no number.
  // "v12" gives 12; "v0" gives 0, as the range check is left to resolve_v.
  if (text.size() < 2 || text[0] != 'v') return std::nullopt;
  for (char c : text.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return Nat::parse_decimal(text.substr(1));
}

}  // namespace

// ---- Realms ----

Result<schema::RealmDef> Db::create_realm(const nat::Nat& realm_id, std::string name, std::string description,
                                          std::optional<uint64_t> default_shape_id,
                                          const nat::Nat& base_reserve_to) {
  if (realm_id == Nat(0)) return fail(Error::value("realm_id must be > 0"));
  // This is what sets creating apart from storing: store_realm_def replaces an existing realm
  // without asking.
  if (realms.contains(realm_id)) return fail(schema_error("realm " + num(realm_id) + " already exists"));
  return store_realm_def(realm_id, std::move(name), std::move(description), default_shape_id, base_reserve_to);
}

// Stores a new or changed realm. The order is checks, persist, maps, so a failed call leaves the
// maps alone. Whether the default shape exists is not looked up here; current_base_shape treats a
// missing one as no BASE, and check_default_shape is the place for the full rules.
Result<schema::RealmDef> Db::store_realm_def(const nat::Nat& realm_id, std::string name, std::string description,
                                             std::optional<uint64_t> default_shape_id,
                                             const nat::Nat& base_reserve_to) {
  if (realm_id == Nat(0)) return fail(Error::value("realm_id must be > 0"));
  if (default_shape_id && *default_shape_id > schema::kMaxId) {
    return fail(Error::value("default_shape_id too large (max 2^63-1)"));
  }
  // 0 means that nothing is reserved, so it skips a check meant for real v numbers.
  if (base_reserve_to != Nat(0)) ORV_TRY(address::validate_local_v(base_reserve_to, &realm_id));
  schema::RealmDef def{realm_id, std::move(name), std::move(description), default_shape_id, base_reserve_to};
  ORV_TRY(persist(*this, format::kRealmDef, def.to_val()));
  // try_emplace keeps a maximum that is already there: storing a changed definition for a realm in
  // use must not set its lanes back to 0.
  lane_max_u.try_emplace(LaneKey{realm_id, 0}, Nat(0));
  lane_max_u.try_emplace(LaneKey{realm_id, 1}, Nat(0));
  realms.insert_or_assign(realm_id, def);
  // Cached decode results may rest on the former default shape or reserve, so they are dropped
  // once the new entry is in place.
  clear_decode_caches(*caches);
  return def;
}

// ---- Shapes and BASE ----

Result<schema::ShapeDef> Db::create_shape(uint64_t shape_id, const nat::Nat& realm_id, std::string name,
                                          std::vector<codec::FieldDef> fields, std::string description) {
  ORV_TRY(require_realm(*this, realm_id));
  ORV_TRY(require_not_math(*this, realm_id));
  // make() validates before the id is looked up, so a malformed shape under a taken id is reported
  // as malformed.
  ORV_ASSIGN(schema::ShapeDef shape,
             schema::ShapeDef::make(shape_id, realm_id, std::move(name), std::move(fields), std::move(description)));
  if (shapes.contains(shape_id)) {
    return fail(schema_error("shape ID " + std::to_string(shape_id) + " already exists"));
  }
  ORV_TRY(persist(*this, format::kShapeDef, shape.to_val()));
  // The id was just found to be free, so emplace cannot silently meet an existing entry. The shape
  // is copied in because it is also the return value.
  shapes.emplace(shape_id, shape);
  clear_decode_caches(*caches);
  return shape;
}

// Decides, without changing anything, whether a shape may become the realm's BASE under the given
// reserve. The reserve is a parameter so that a caller can try a new one before storing it; the
// realm's present reserve is read just for comparison.
Result<void> Db::check_default_shape(const nat::Nat& realm_id, uint64_t shape_id,
                                     const nat::Nat& base_reserve_to) const {
  auto realm_it = realms.find(realm_id);
  if (realm_it == realms.end()) return fail(schema_error("realm missing"));
  auto shape_it = shapes.find(shape_id);
  if (shape_it == shapes.end() || shape_it->second.realm_id != realm_id) {
    return fail(schema_error("Shape does not match the realm"));
  }
  const schema::RealmDef& realm = realm_it->second;
  const std::vector<codec::FieldDef>& fields = shape_it->second.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Fields v1, v2, v4 fail at i=2, where v3 is expected. The steps below build on this: the last
    // field has the highest v, and old and new BASE can be compared by index.
    if (fields[i].v != Nat(i + 1)) return fail(schema_error("BASE fields must be contiguous starting at v=1: v1..vN"));
  }
  if (!fields.empty()) {
    // A reserve of 0 sets no limit. A reserve of 10 admits v1..v10 and refuses an eleventh field.
    if (base_reserve_to != Nat(0) && base_reserve_to < fields.back().v) {
      return fail(schema_error("BASE exceeds reserved range v1..v" + num(base_reserve_to)));
    }
    // One v cannot be both BASE field and extension. With an extension at v5, a BASE of four
    // fields passes this loop and one of five is refused.
    for (const auto& f : fields) {
      if (extensions.contains({realm_id, f.v})) {
        return fail(schema_error("v" + num(f.v) + " is already defined as an extension"));
      }
    }
  }
  // A growing reserve moves the extension boundary too; an extension it
  // would cover could no longer be decoded from the records that hold it.
  if (realm.base_reserve_to < base_reserve_to) {
    // The map is ordered by realm and then v, so this finds the realm's lowest extension, or an
    // entry of a later realm, which the realm test below sorts out. If the lowest lies above the
    // reserve, the rest do too: with v12 and v20 defined, a reserve of 11 passes and 12 fails.
    auto lowest = extensions.lower_bound({realm_id, Nat(0)});
    if (lowest != extensions.end() && lowest->first.first == realm_id && lowest->first.second <= base_reserve_to) {
      return fail(schema_error("v" + num(lowest->first.second) + " is already defined as an extension"));
    }
  }
  // A BASE may grow at its end but not change: v1..v3 can be followed by v1..v5 if the first three
  // fields compare equal. The size test must come first, since the loop indexes the new fields up
  // to the old count.
  if (const schema::ShapeDef* old = current_base_shape(realm_id)) {
    if (fields.size() < old->fields.size()) return fail(schema_error("BASE must not be shrunk"));
    for (size_t i = 0; i < old->fields.size(); ++i) {
      if (!fields[i].eq(old->fields[i])) {
        return fail(schema_error("BASE must not redefine existing field v" + num(old->fields[i].v)));
      }
    }
  }
  return {};
}

Result<schema::RealmDef> Db::set_realm_default_shape(const nat::Nat& realm_id, uint64_t shape_id) {
  auto realm_it = realms.find(realm_id);
  if (realm_it == realms.end()) return fail(schema_error("realm missing"));
  // The realm's own reserve is passed in, so it does not grow and just the BASE rules apply.
  ORV_TRY(check_default_shape(realm_id, shape_id, realm_it->second.base_reserve_to));
  // Copies: the store replaces the realm's entry.
  schema::RealmDef current = realm_it->second;
  return store_realm_def(current.realm_id, std::move(current.name), std::move(current.description), shape_id,
                         current.base_reserve_to);
}

// Null covers three cases: an unknown realm, a realm without a default shape, and an id with no
// shape behind it. The pointer leads into the shapes map, so use it before that entry changes.
const schema::ShapeDef* Db::current_base_shape(const nat::Nat& realm_id) const {
  auto realm = realms.find(realm_id);
  if (realm == realms.end() || !realm->second.default_shape_id) return nullptr;
  auto shape = shapes.find(*realm->second.default_shape_id);
  return shape == shapes.end() ? nullptr : &shape->second;
}

// Scans the fields instead of taking the last one, so the result does not hang on their order. 0
// means no BASE or one without fields.
nat::Nat Db::base_max_v(const nat::Nat& realm_id) const {
  Nat max(0);
  if (const schema::ShapeDef* base = current_base_shape(realm_id)) {
    for (const auto& f : base->fields) {
      if (max < f.v) max = f.v;
    }
  }
  return max;
}

// The last v that is closed to extensions: the larger of the BASE's highest v and the reserve. A
// BASE of v1..v6 gives 10 with a reserve of 10 and 6 without one.
nat::Nat Db::extension_boundary(const nat::Nat& realm_id) const {
  Nat b = base_max_v(realm_id);
  auto realm = realms.find(realm_id);
  if (realm != realms.end() && b < realm->second.base_reserve_to) b = realm->second.base_reserve_to;
  return b;
}

// ---- Extensions ----

Result<schema::ExtensionDef> Db::define_extension(const nat::Nat& realm_id, const nat::Nat& v,
                                                  std::string_view type_name, std::string name,
                                                  const val::Val& enum_value, std::string description,
                                                  bool allow_redefine) {
  ORV_TRY(require_realm(*this, realm_id));
  ORV_TRY(require_not_math(*this, realm_id));
  ORV_TRY(address::validate_local_v(v, &realm_id));
  const Nat boundary = extension_boundary(realm_id);
  // The boundary itself is still closed: with a boundary of 10, v10 is refused and v11 is the
  // first free extension.
  if (v <= boundary) {
    return fail(schema_error("v" + num(v) + " lies in the BASE/reserve range v1..v" + num(boundary) +
                             "; extensions start after it"));
  }
  ORV_ASSIGN(schema::ExtensionDef ext, schema::ExtensionDef::make(realm_id, v, type_name, std::move(name),
                                                                  enum_value, std::move(description)));
  // allow_redefine opens the name and description to change; type and enum stay fixed either way.
  if (auto old = extensions.find({realm_id, v}); old != extensions.end()) {
    if (!allow_redefine) return fail(schema_error("Extension v" + num(v) + " is already defined"));
    if (old->second.type != ext.type || old->second.enum_ != ext.enum_) {
      return fail(schema_error("Type/enum of an existing extension must not be changed"));
    }
  }
  // resolve_v looks a text up among the BASE names first, so an extension sharing a BASE name
  // could not be reached by it. Comparing the holder's v lets a redefinition keep its own name,
  // and an unnamed extension skips these checks.
  if (!ext.name.empty()) {
    const schema::ShapeDef* base = current_base_shape(realm_id);
    if (base && base->by_name(ext.name)) {
      return fail(schema_error("Name '" + ext.name + "' already exists in BASE"));
    }
    auto taken = extension_names.find(RealmName{realm_id, ext.name});
    if (taken != extension_names.end() && taken->second != v) {
      return fail(schema_error("Extension name '" + ext.name + "' is already taken"));
    }
  }
  ORV_TRY(persist(*this, format::kExtensionDef, ext.to_val()));
  // The same step import_schema uses, so defined and loaded extensions enter the maps alike.
  install_extension(ext);
  clear_decode_caches(*caches);
  return ext;
}

Result<std::vector<std::pair<nat::Nat, val::Val>>> Db::normalize_extensions(
    const nat::Nat& realm_id, const std::vector<std::pair<val::Val, val::Val>>& pairs) const {
  // Turns keys given as numbers or names into v numbers in ascending order, and refuses the whole
  // list at the first bad pair. An empty list returns before a realm is looked up, so it succeeds
  // even for an unknown realm.
  std::vector<std::pair<Nat, val::Val>> out;
  if (pairs.empty()) return out;
  const Nat boundary = extension_boundary(realm_id);
  std::set<Nat> seen;
  out.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    ORV_ASSIGN(Nat v, resolve_v(realm_id, key));
    if (v <= boundary) {
      return fail(schema_error("v" + num(v) + " lies in the BASE/reserve range v1..v" + num(boundary) +
                               " and is not an extension"));
    }
    // Tested after resolving, so one extension given once by number and once by name counts as a
    // duplicate.
    if (!seen.insert(v).second) return fail(schema_error("Extension v" + num(v) + " duplicated in the record"));
    // None is let through without a definition, and its pair stays in the result.
    if (!value.is_none() && !extensions.contains({realm_id, v})) {
      return fail(schema_error("v" + num(v) +
                               " has a value but no extension type definition. Call define_extension() first."));
    }
    out.emplace_back(std::move(v), value);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// An unnamed or undefined extension is labelled in the form "v12", which resolve_v can read back
// unless a field bears that text as its name.
std::string Db::extension_label(const nat::Nat& realm_id, const nat::Nat& v) const {
  auto ext = extensions.find({realm_id, v});
  if (ext != extensions.end() && !ext->second.name.empty()) return ext->second.name;
  return "v" + num(v);
}

// ---- Indexes ----

Result<schema::IndexDef> Db::create_index_ext(uint64_t index_id, const nat::Nat& realm_id, std::string name,
                                              const val::Val& field, const val::Val& kind, const val::Val& options,
                                              std::optional<val::Val> tokenizer, std::optional<bool> casefold,
                                              std::optional<val::Val> ngram, std::string description) {
  if (index_id > schema::kMaxId) return fail(Error::value("index_id too large (max 2^63-1)"));
  ORV_TRY(require_realm(*this, realm_id));
  ORV_TRY(require_not_math(*this, realm_id));
  // Built while name is still intact, as name is moved into the definition further down. Names are
  // unique within a realm, ids across the handle.
  RealmName key{realm_id, name};
  if (index_names.contains(key)) return fail(schema_error("Index name exists"));
  if (indexes.contains(index_id)) {
    return fail(schema_error("index ID " + std::to_string(index_id) + " already exists"));
  }
  // The index keeps the resolved number, not the text, so renaming an extension later leaves the
  // index on the same field.
  ORV_ASSIGN(Nat v, resolve_v(realm_id, field));
  ORV_ASSIGN(uint8_t k, textindex::normalize_kind(kind));

  val::Val opts = val::Val::dict();
  if (options.is_dict()) {
    opts = options;
  } else if (!options.is_none()) {
    return fail(Error::type("options must be a mapping, not " + options.py_repr()));
  }
  // The separate arguments are set after the mapping was taken over, so they win over entries of
  // the same name. Normalizing then sees the merged result.
  if (tokenizer) opts.set("tokenizer", std::move(*tokenizer));
  if (casefold) opts.set("casefold", val::Val(*casefold));
  if (ngram) opts.set("ngram", std::move(*ngram));
  ORV_ASSIGN(opts, textindex::normalize_options(k, opts));

  // The source type comes from the BASE or else from the extension. A plain number may resolve to
  // a v that neither defines; it has no type and is refused with "None" in the message. VALUE
  // indexes skip this test.
  if (k != schema::IndexDef::VALUE) {
    std::optional<codec::TypeCode> type;
    const schema::ShapeDef* base = current_base_shape(realm_id);
    if (const codec::FieldDef* f = base ? base->by_v(v) : nullptr) {
      type = f->type;
    } else if (auto ext = extensions.find({realm_id, v}); ext != extensions.end()) {
      type = ext->second.type;
    }
    if (!type || *type != codec::TypeCode::Utf8) {
      return fail(schema_error(std::string(text_kind_name(k)) + " index requires a utf8 source field; v" + num(v) +
                               " has " + (type ? val::py_str_repr(type->name()) : std::string("None"))));
    }
  }

  schema::IndexDef def;
  def.index_id = index_id;
  def.realm_id = realm_id;
  def.name = std::move(name);
  def.description = std::move(description);
  def.kind = k;
  def.options = std::move(opts);
  // Text kinds hold 0 in v and the field in source_v, so code reading a definition must look at
  // kind before it uses v.
  if (k == schema::IndexDef::VALUE) {
    def.v = v;
  } else {
    def.v = Nat(0);
    def.source_v = v;
  }
  ORV_TRY(persist(*this, format::kIndexDef, def.to_val()));
  indexes.insert_or_assign(index_id, def);
  // The hook receives just the id, so the definition has to be in indexes before this call.
  hooks->index_created(*this, index_id);
  index_names.insert_or_assign(std::move(key), index_id);
  return def;
}

// ---- Field references ----

Result<nat::Nat> Db::resolve_v(const nat::Nat& realm_id, const val::Val& field) const {
  // Numbers are handled first; a text is tried as BASE name, extension name and finally as "v12".
  // A name thus beats the v form: an extension at v20 named "v12" makes that text mean 20.
  ORV_TRY(require_realm(*this, realm_id));
  std::optional<Nat> number;
  if (const bool* b = field.if_bool()) {
    number = Nat(*b ? 1 : 0);
  } else if (const int64_t* i = field.if_int()) {
    // Nat has no sign. A negative number becomes 0 for validate_local_v to judge, where a bare
    // cast would turn -5 into 2^64-5.
    number = *i < 0 ? Nat(0) : Nat(static_cast<uint64_t>(*i));
  } else if (const big::BigInt* big = field.if_bigint()) {
    number = Nat::from_bigint(*big).value_or(Nat(0));
  }
  if (number) {
    ORV_TRY(address::validate_local_v(*number, &realm_id));
    return *number;
  }

  // Values that are neither number nor string are matched by their Python-style text; None would
  // look for a field named "None".
  const std::string text = field.is_str() ? *field.if_str() : field.py_repr();
  if (const schema::ShapeDef* base = current_base_shape(realm_id)) {
    if (const codec::FieldDef* f = base->by_name(text)) return f->v;
  }
  if (auto named = extension_names.find(RealmName{realm_id, text}); named != extension_names.end()) {
    return named->second;
  }
  if (auto v = v_number(text)) {
    ORV_TRY(address::validate_local_v(*v, &realm_id));
    return *v;
  }
  return fail(schema_error("unknown column " + field.py_repr()));
}

// ---- CLASSIC shape cache ----

void Db::refresh_classic_shape_vs(const nat::Nat& realm_id) {
  // Gathers the v numbers of the shapes behind the realm's layouts, sorted and without repeats:
  // {1, 3} and {1, 2} give {1, 2, 3}. nullopt says that a layout of another kind is present; an
  // empty list says that no shape contributed a field.
  std::optional<std::vector<Nat>> vs(std::in_place);
  if (auto ids = realm_layouts.find(realm_id); ids != realm_layouts.end()) {
    for (uint64_t id : ids->second) {
      auto layout = layouts.find(id);
      if (layout == layouts.end()) continue;
      if (layout->second.kind != schema::LayoutKind::CLASSIC) {
        vs.reset();
        break;
      }
      // A layout without a shape, or whose shape is not found, adds nothing but does not void the
      // list.
      if (!layout->second.shape_id) continue;
      auto shape = shapes.find(*layout->second.shape_id);
      if (shape == shapes.end()) continue;
      for (const auto& f : shape->second.fields) vs->push_back(f.v);
    }
  }
  if (vs) {
    // std::unique drops neighbouring repeats, so the sort has to come first.
    std::sort(vs->begin(), vs->end());
    vs->erase(std::unique(vs->begin(), vs->end()), vs->end());
  }
  // Stored in either case, so an older list gives way to nullopt as well.
  classic_shape_vs.insert_or_assign(realm_id, std::move(vs));
}

}  // namespace orvdb::db
