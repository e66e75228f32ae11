/*
 * Converts the schema's records to and from Dict values and checks them on the way in. A reader
 * pulls keys out of a Dict through the small helpers, then shapes, extensions and layouts hand the
 * parts to their `make`, so a stored record meets the same tests as a new one; realms and indexes
 * are filled in directly. The first failing step returns its error, so the order of reads and
 * checks decides which error a caller sees. Writers leave out or write None for some absent parts,
 * and the readers turn both back into defaults. Field lookup and layout ordering then build on
 * what `make` established, such as fields sorted by v.
 */
#include "engine/schema/defs.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/schema/textindex_opts.h"
#include "engine/value/address.h"
#include "engine/value/coerce.h"
#include "engine/value/unicode.h"

namespace orvdb::schema {

using codec::EnumTable;
using codec::FieldDef;
using codec::TypeCode;
using error::Kind;
using nat::Nat;
using val::Val;

namespace {

// A Str's text, any other value's Python representation.
std::string text_of(const Val& v) {
  // A Str is returned as it is because its representation would add quotes.
  if (const std::string* s = v.if_str()) return *s;
  return v.py_repr();
}

// None and a missing entry read alike.
const Val* present(const Val& d, std::string_view key) {
  const Val* x = d.get(key);
  return x && !x->is_none() ? x : nullptr;
}

// The message is the quoted key alone, as in Python's KeyError: a missing fields key gives
// 'fields' with its quotes.
error::Error key_error(std::string_view key) { return error::Error(Kind::Key, val::py_str_repr(key)); }

// A missing key and an unreadable value fail differently: Key from `req`, Value from the
// conversion. There is no zero test here, so a caller that must refuse 0 has to do so itself.
Result<Nat> req_nat(const Val& d, std::string_view key) {
  ORV_ASSIGN(const Val* x, req(d, key));
  std::optional<Nat> n = codec::val_to_nat(*x);
  if (!n) return fail(Kind::Value, std::string(key) + ": positive integer expected");
  return std::move(*n);
}

// Reading rule of `name`/`description` in the extension form: None or
// missing give "", anything else its py_str text.
std::string opt_py_str(const Val& d, std::string_view key) {
  const Val* x = present(d, key);
  return x ? x->py_str() : std::string();
}

// Entries keep the table's iteration order, which therefore shows in the stored Dict and in
// `field_repr`.
Val enum_to_val(const EnumTable& table) {
  val::Dict out;
  out.reserve(table.size());
  for (const auto& [label, code] : table) out.emplace_back(label, Val(static_cast<int64_t>(code)));
  return Val(std::move(out));
}

Val id_val(uint64_t id) { return Val::nat(Nat(id)); }
// A missing id becomes None, which `present` treats like an absent key when the record is read
// back.
Val opt_id_val(const std::optional<uint64_t>& id) { return id ? id_val(*id) : Val(); }

const char* index_kind_name(uint8_t kind) {
  switch (kind) {
    case IndexDef::VALUE: return "VALUE";
    case IndexDef::TOKEN: return "TOKEN";
    case IndexDef::TRIGRAM: return "TRIGRAM";
    // `IndexDef::to_val` calls this for kinds below FULLTEXT, so it does not reach this branch.
    default: return "FULLTEXT";
  }
}

}  // namespace

// ---- Dict readers ----------------------------------------------------------

Result<const Val*> req(const Val& d, std::string_view key) {
  // Unlike `present`, a None stored under the key counts as found. The pointer is borrowed from d
  // and must not outlive it.
  const Val* x = d.get(key);
  if (!x) return fail(key_error(key));
  return x;
}

Result<uint64_t> req_id(const Val& d, std::string_view key) {
  ORV_ASSIGN(const Val* x, req(d, key));
  // A negative Int fails this test, is no big integer either, and so ends in the Corruption error:
  // -1 is refused, 0 is accepted.
  if (const int64_t* i = x->if_int(); i && *i >= 0) return static_cast<uint64_t>(*i);
  // A big integer that was not narrowed is still the same number.
  if (const big::BigInt* b = x->if_bigint(); b && b->sign() >= 0 && b->fits_i64())
    return static_cast<uint64_t>(b->to_i64());
  // A big integer of 2^63 or more lands here too, as do None, strings and other types. The text
  // shows the value as read, so the bad entry can be found.
  return fail(Kind::Corruption, std::string(key) + ": ID " + x->py_repr() + " outside 0..2^63-1");
}

std::string opt_str(const Val& d, std::string_view key) {
  // Differs from `opt_py_str` in values that are neither Str nor None: here they give their
  // representation, there their py_str text.
  const Val* x = present(d, key);
  return x ? text_of(*x) : std::string();
}

// ---- Fields ----------------------------------------------------------------

Val field_to_val(const FieldDef& field) {
  Val d = Val::dict();
  d.set("v", Val::nat(field.v));
  d.set("name", Val(field.name));
  d.set("type", Val(field.type.name()));
  // The enum and description keys are left out when there is nothing to store; `field_from_val`
  // reads the missing keys as no table and an empty text.
  if (field.enum_) d.set("enum", enum_to_val(*field.enum_));
  if (!field.description.empty()) d.set("description", Val(field.description));
  return d;
}

Result<FieldDef> field_from_val(const Val& d) {
  // The required keys come first, then the enum, then the type name, so a field with a bad enum
  // and an unknown type reports the enum error.
  ORV_ASSIGN(Nat v, req_nat(d, "v"));
  ORV_ASSIGN(const Val* name, req(d, "name"));
  ORV_ASSIGN(const Val* type, req(d, "type"));
  std::optional<EnumTable> table;
  // An enum of None is skipped like a missing one, which leaves the field without a table.
  if (const Val* e = present(d, "enum")) {
    ORV_ASSIGN(table, codec::enum_from_val(*e));
  }
  FieldDef f;
  f.v = std::move(v);
  f.name = text_of(*name);
  f.description = opt_str(d, "description");
  std::string type_text = text_of(*type);
  std::optional<TypeCode> tc = TypeCode::from_name(type_text);
  // The message uses f.v and f.name because v has already been moved into f. The table is still in
  // its local variable here and must not be moved before this point.
  if (!tc) return fail(Kind::Schema, "invalid field " + field_repr(f.v, f.name, type_text, table, f.description));
  f.type = *tc;
  f.enum_ = std::move(table);
  return f;
}

// The type comes in as text, not as a TypeCode, so that a name with no matching code can still be
// printed in an error.
std::string field_repr(const Nat& v, std::string_view name, std::string_view type_text,
                       const std::optional<EnumTable>& enum_, std::string_view description) {
  std::string out = "FieldDef(v=";
  out += v.to_string();
  out += ", name=";
  out += val::py_str_repr(name);
  out += ", type=";
  out += val::py_str_repr(type_text);
  out += ", enum=";
  out += enum_ ? enum_to_val(*enum_).py_repr() : std::string("None");
  out += ", description=";
  out += val::py_str_repr(description);
  out += ")";
  return out;
}

// ---- Realms ----------------------------------------------------------------

Val RealmDef::to_val() const {
  Val d = Val::dict();
  d.set("realm_id", Val::nat(realm_id));
  d.set("name", Val(name));
  d.set("description", Val(description));
  d.set("default_shape_id", opt_id_val(default_shape_id));
  d.set("base_reserve_to", Val::nat(base_reserve_to));
  return d;
}

Result<RealmDef> RealmDef::from_val(const Val& d) {
  RealmDef r;
  // Tested with `present` first because `req_id` would reject a None, and `to_val` writes None for
  // a realm without a default shape. A value that is there but is no valid id fails the whole
  // read.
  if (present(d, "default_shape_id")) {
    ORV_ASSIGN(r.default_shape_id, req_id(d, "default_shape_id"));
  }
  // An unreadable reserve counts as none.
  if (const Val* b = present(d, "base_reserve_to")) {
    // On failure the member keeps its default of 0, so a damaged reserve does not stop the realm
    // from loading.
    if (std::optional<Nat> n = codec::val_to_nat(*b)) r.base_reserve_to = std::move(*n);
  }
  ORV_ASSIGN(r.realm_id, req_nat(d, "realm_id"));
  ORV_ASSIGN(const Val* name, req(d, "name"));
  r.name = text_of(*name);
  r.description = opt_str(d, "description");
  return r;
}

// ---- Shapes ----------------------------------------------------------------

Result<ShapeDef> ShapeDef::make(uint64_t shape_id, Nat realm_id, std::string name, std::vector<FieldDef> fields,
                                std::string description) {
  // The bound keeps the id within a signed 64-bit integer, the range that `req_id` accepts when
  // the record is read back.
  if (shape_id > kMaxId) return fail(Kind::Value, "shape_id too large (max 2^63-1)");
  // Sorting must come before the duplicate test, which compares neighbours. `by_v` needs the
  // ascending order as well. Fields given as v 3, 1, 2 are stored as 1, 2, 3.
  std::stable_sort(fields.begin(), fields.end(), [](const FieldDef& a, const FieldDef& b) { return a.v < b.v; });
  for (size_t i = 1; i < fields.size(); ++i)
    if (fields[i].v == fields[i - 1].v) return fail(Kind::Schema, "duplicate v in shape");
  // The set holds views into the field names, so the fields must not be renamed or reallocated
  // while names are still being inserted.
  std::unordered_set<std::string_view> names;
  names.reserve(fields.size());
  for (const FieldDef& f : fields)
    if (!names.insert(f.name).second) return fail(Kind::Schema, "duplicate field name in shape");
  for (const FieldDef& f : fields) {
    // The error of the address check is dropped and replaced by one that prints the whole field,
    // so the message identifies which field was refused.
    if (!address::validate_local_v(f.v))
      return fail(Kind::Schema, "invalid field " + field_repr(f.v, f.name, f.type.name(), f.enum_, f.description) +
                                    "; local v must be in 1..10^100");
  }
  ShapeDef s;
  s.shape_id = shape_id;
  s.realm_id = std::move(realm_id);
  s.name = std::move(name);
  s.description = std::move(description);
  s.fields = std::move(fields);
  return s;
}

Val ShapeDef::to_val() const {
  Val d = Val::dict();
  d.set("shape_id", id_val(shape_id));
  d.set("realm_id", Val::nat(realm_id));
  d.set("name", Val(name));
  d.set("description", Val(description));
  val::List list;
  list.reserve(fields.size());
  // Fields are written in ascending v, the order kept by `make`.
  for (const FieldDef& f : fields) list.push_back(field_to_val(f));
  d.set("fields", Val(std::move(list)));
  return d;
}

Result<ShapeDef> ShapeDef::from_val(const Val& d) {
  ORV_ASSIGN(const Val* fv, req(d, "fields"));
  const val::List* list = fv->if_list();
  // Just a List is accepted; a missing key has already failed with Key above.
  if (!list) return fail(Kind::Schema, "fields must be a list");
  std::vector<FieldDef> fields;
  fields.reserve(list->size());
  for (const Val& e : *list) {
    // One bad field fails the whole shape, and it is reported before a missing or bad shape_id.
    ORV_ASSIGN(FieldDef f, field_from_val(e));
    fields.push_back(std::move(f));
  }
  ORV_ASSIGN(uint64_t shape_id, req_id(d, "shape_id"));
  ORV_ASSIGN(Nat realm_id, req_nat(d, "realm_id"));
  ORV_ASSIGN(const Val* name, req(d, "name"));
  // The list may be in any order, since `make` sorts it and repeats the duplicate and range
  // checks. A name that is no Str is read by its py_str text here, not by its representation as in
  // the other records.
  return make(shape_id, std::move(realm_id), name->py_str(), std::move(fields), opt_str(d, "description"));
}

const FieldDef* ShapeDef::by_v(const Nat& v) const {
  // BASE shapes hold v1..vN, so field v sits at position v-1.
  if (v.is_small() && v.small() >= 1 && v.small() <= fields.size()) {
    const FieldDef& f = fields[v.small() - 1];
    // The position is a guess that must be confirmed, as v may have gaps. With v 1, 2, 5, looking
    // up 2 hits at position 1, but looking up 3 finds 5 at position 2 and goes on to the search.
    if (f.v == v) return &f;
  }
  // Binary search, correct while the fields stay in ascending v. With v 1, 2, 5, looking up 5
  // skips the direct test because 5 exceeds the count of 3, and is found here; looking up 3 stops
  // at 5 and gives null.
  auto it = std::lower_bound(fields.begin(), fields.end(), v,
                             [](const FieldDef& f, const Nat& x) { return f.v < x; });
  return it != fields.end() && it->v == v ? &*it : nullptr;
}

const FieldDef* ShapeDef::by_name(std::string_view n) const {
  // A linear scan, since the fields are ordered by v and not by name. The returned pointer goes
  // into the fields vector and is valid until that vector changes.
  for (const FieldDef& f : fields)
    if (f.name == n) return &f;
  return nullptr;
}

// ---- Extensions ------------------------------------------------------------

Result<ExtensionDef> ExtensionDef::make(Nat realm_id, Nat v, std::string_view type_name, std::string name,
                                        const Val& enum_value, std::string description) {
  // Zero is refused before the realm is passed to the local v check, so that check sees a nonzero
  // realm.
  if (realm_id == Nat(0)) return fail(Kind::Value, "realm_id must be > 0");
  ORV_TRY(address::validate_local_v(v, &realm_id));
  std::optional<TypeCode> tc = TypeCode::from_name(type_name);
  if (!tc) return fail(Kind::Schema, "unknown extension type '" + std::string(type_name) + "'");
  ORV_ASSIGN(std::optional<EnumTable> table, codec::enum_from_val(enum_value));

  ExtensionDef e;
  // The field is filled with copies first, and the record's own members take the values by move
  // afterwards. Swapping the two halves would leave the field with moved-from values.
  e.field.v = v;
  // An empty name becomes "v7" for v 7 in the field, while the record's own name stays empty. That
  // keeps the difference between a given name and a default one in the stored form.
  e.field.name = name.empty() ? "v" + v.to_string() : name;
  e.field.type = *tc;
  e.field.enum_ = table;
  e.field.description = description;
  e.realm_id = std::move(realm_id);
  e.v = std::move(v);
  e.type = *tc;
  e.name = std::move(name);
  e.enum_ = std::move(table);
  e.description = std::move(description);
  return e;
}

// The derived field is not written, because `make` builds it again on reading. An empty name is
// left out too, so it gets its default again.
Val ExtensionDef::to_val() const {
  Val d = Val::dict();
  d.set("realm_id", Val::nat(realm_id));
  d.set("v", Val::nat(v));
  d.set("type", Val(type.name()));
  if (!name.empty()) d.set("name", Val(name));
  if (enum_) d.set("enum", enum_to_val(*enum_));
  if (!description.empty()) d.set("description", Val(description));
  return d;
}

Result<ExtensionDef> ExtensionDef::from_val(const Val& d) {
  ORV_ASSIGN(Nat realm_id, req_nat(d, "realm_id"));
  ORV_ASSIGN(Nat v, req_nat(d, "v"));
  ORV_ASSIGN(const Val* type, req(d, "type"));
  std::string type_text = text_of(*type);
  std::string name = opt_py_str(d, "name");
  const Val* e = d.get("enum");
  // A missing enum is passed on as None, so `make` has one form to deal with.
  Val enum_value = e ? *e : Val();
  return make(std::move(realm_id), std::move(v), type_text, std::move(name), enum_value,
              opt_py_str(d, "description"));
}

// ---- Indexes ---------------------------------------------------------------

Val IndexDef::to_val() const {
  Val d = Val::dict();
  d.set("index_id", id_val(index_id));
  d.set("realm_id", Val::nat(realm_id));
  d.set("name", Val(name));
  // Relies on FULLTEXT having the highest kind number; a new kind numbered above it would be
  // written through the branch below.
  if (kind < FULLTEXT) {
    d.set("v", Val::nat(v));
    d.set("description", Val(description));
    d.set("kind", Val(index_kind_name(kind)));
    // Written even when absent, as None, which the reader takes as no source field.
    d.set("source_v", source_v ? Val::nat(*source_v) : Val());
    d.set("options", options);
    return d;
  }
  // Written as a TOKEN index so that readers without FULLTEXT still load the
  // schema; the real definition travels under the v024_ keys.
  d.set("v", Val(0));
  d.set("description", Val(description));
  d.set("kind", Val("TOKEN"));
  // The source goes under v024_source_v instead. An index with source 4 is written with v 0,
  // source_v None and v024_source_v 4.
  d.set("source_v", Val());
  const Val* tok = options.get("tokenizer");
  const Val* cf = options.get("casefold");
  Val token_opts = Val::dict();
  token_opts.set("tokenizer", Val(tok ? text_of(*tok) : std::string("simple")));
  token_opts.set("casefold", Val(cf ? cf->is_truthy() : true));
  d.set("options", std::move(token_opts));
  d.set("v024_kind", Val("FULLTEXT"));
  // With no source field set, v is taken as the source. Reading such a record back gives v 0 and
  // the former v as source_v.
  d.set("v024_source_v", Val::nat(source_v ? *source_v : v));
  d.set("v024_options", options);
  return d;
}

Result<IndexDef> IndexDef::from_val(const Val& d) {
  IndexDef x;
  bool fulltext = false;
  // The marker is compared without regard to case. If it is missing or holds another text, the
  // record is read as an ordinary index.
  if (const Val* k = d.get("v024_kind")) fulltext = unicode::upper(text_of(*k)) == "FULLTEXT";
  if (fulltext) {
    const Val* o = d.get("v024_options");
    // In this branch the plain kind, v, source_v and options keys are not consulted, since
    // `to_val` fills them with the TOKEN substitute. Reading them would turn the index into a
    // TOKEN index.
    ORV_ASSIGN(x.options, textindex::normalize_options(FULLTEXT, o ? *o : Val()));
    ORV_ASSIGN(Nat src, req_nat(d, "v024_source_v"));
    x.kind = FULLTEXT;
    x.v = Nat(0);
    x.source_v = std::move(src);
  } else {
    const Val* k = d.get("kind");
    // The kind has to be settled before the options, because the options are normalised for that
    // kind.
    ORV_ASSIGN(x.kind, textindex::normalize_kind(k ? *k : Val()));
    const Val* o = d.get("options");
    ORV_ASSIGN(x.options, textindex::normalize_options(x.kind, o ? *o : Val()));
    if (const Val* s = present(d, "source_v")) {
      std::optional<Nat> n = codec::val_to_nat(*s);
      // An unreadable source is an error and not treated as absent, unlike the realm's reserve.
      if (!n) return fail(Kind::Value, "source_v: positive integer expected");
      x.source_v = std::move(*n);
    }
    // Required for every kind in this branch, including the text kinds.
    ORV_ASSIGN(x.v, req_nat(d, "v"));
  }
  ORV_ASSIGN(x.index_id, req_id(d, "index_id"));
  ORV_ASSIGN(x.realm_id, req_nat(d, "realm_id"));
  ORV_ASSIGN(const Val* name, req(d, "name"));
  x.name = text_of(*name);
  x.description = opt_str(d, "description");
  return x;
}

// ---- Layout kinds ----------------------------------------------------------

Result<LayoutKind> LayoutKind::parse(std::string_view text) {
  // The error below prints this normalised text, so " foo " is reported as 'FOO'.
  std::string t = unicode::upper(unicode::trim_space(text));
  if (t == "CLASSIC") return LayoutKind(CLASSIC);
  if (t == "COLUMN") return LayoutKind(COLUMN);
  if (t == "PACKED") return LayoutKind(PACKED);
  if (t == "CUSTOM") return LayoutKind(CUSTOM);
  return fail(Kind::Schema, "unknown layout type '" + t + "'");
}

std::optional<LayoutKind> LayoutKind::from_code(uint8_t b) noexcept {
  // CUSTOM is the highest code; a kind added after it needs this bound raised. The test comes
  // before the cast so that no other byte becomes a Code.
  if (b > CUSTOM) return std::nullopt;
  return LayoutKind(static_cast<Code>(b));
}

const char* LayoutKind::name() const noexcept {
  switch (code) {
    case CLASSIC: return "CLASSIC";
    case COLUMN: return "COLUMN";
    case PACKED: return "PACKED";
    case CUSTOM: return "CUSTOM";
  }
  // Reached just when code holds a value outside the four enumerators.
  return "CLASSIC";
}

// ---- Layout fields ---------------------------------------------------------

namespace {

// Accepts a null f, so a default-constructed LayoutField behaves like an element without keys.
const Val* field_entry(const Val* f, std::string_view key) { return f ? f->get(key) : nullptr; }

}  // namespace

Result<big::BigInt> LayoutField::u_raw() const {
  const Val* x = field_entry(f, "u");
  if (!x) return fail(key_error("u"));
  std::optional<big::BigInt> n = codec::int_like(*x);
  if (!n) return fail(Kind::Value, "invalid COLUMN u: " + x->py_repr());
  return std::move(*n);
}

Result<Nat> LayoutField::u() const {
  ORV_ASSIGN(big::BigInt n, u_raw());
  // A Nat is unsigned, so negative values are cut to 0 before the conversion: -5 gives 0. Callers
  // that need the sign use `u_raw`.
  if (n.sign() < 0) return Nat(0);
  return Nat::from_big(std::move(n));
}

Result<int64_t> LayoutField::offset() const {
  const Val* x = field_entry(f, "offset");
  if (!x) return int64_t{0};
  // The common case of a plain Int avoids building a big integer. Negative offsets pass through
  // unchanged.
  if (const int64_t* i = x->if_int()) return *i;
  std::optional<big::BigInt> n = codec::int_like(*x);
  // Covers both values that are no integer and integers beyond 64 signed bits, such as 2^63.
  if (!n || !n->fits_i64()) return fail(Kind::Value, "invalid offset: " + x->py_repr());
  return n->to_i64();
}

std::string LayoutField::name() const {
  const Val* x = field_entry(f, "name");
  // The default applies to a missing key; a None stored there is turned into its representation.
  return x ? text_of(*x) : std::string("field");
}

std::string LayoutField::type_name() const {
  const Val* x = field_entry(f, "type");
  return x ? text_of(*x) : std::string("bytes");
}

// The caller supplies v and the name, so the element's own u and name entries are not read here.
Result<FieldDef> LayoutField::to_field(const Nat& v, std::string field_name) const {
  std::string t = type_name();
  std::optional<TypeCode> tc = TypeCode::from_name(t);
  if (!tc) return fail(Kind::Schema, "unknown data type '" + t + "'");
  const Val* e = field_entry(f, "enum");
  ORV_ASSIGN(std::optional<EnumTable> table, codec::enum_from_val(e ? *e : Val()));
  FieldDef out;
  out.v = v;
  out.name = std::move(field_name);
  out.type = *tc;
  out.enum_ = std::move(table);
  // `opt_str` takes a reference, so a null f has to be tested first.
  out.description = f ? opt_str(*f, "description") : std::string();
  return out;
}

// ---- Layouts ---------------------------------------------------------------

Result<LayoutDef> LayoutDef::make(uint64_t layout_id, Nat realm_id, std::string name, std::string_view kind_text,
                                  Nat u_start, std::optional<Nat> u_end, int64_t priority,
                                  std::optional<uint64_t> shape_id, Nat base_reserve_to, Val params, Val spacemap,
                                  std::string plugin, std::string description) {
  // Zero is refused here although `req_id` lets it through, so a stored layout with id 0 fails at
  // this check.
  if (layout_id == 0) return fail(Kind::Value, "layout_id must be > 0");
  if (layout_id > kMaxId) return fail(Kind::Value, "layout_id too large (max 2^63-1)");
  if (shape_id && *shape_id > kMaxId) return fail(Kind::Value, "shape_id too large (max 2^63-1)");
  if (realm_id == Nat(0)) return fail(Kind::Value, "realm_id must be > 0");
  ORV_ASSIGN(LayoutKind kind, LayoutKind::parse(kind_text));
  if (u_start == Nat(0)) return fail(Kind::Value, "u_start must be > 0");
  if (u_end) {
    ORV_TRY(address::require_positive("u_end", *u_end));
    // Equal bounds are accepted and give a layout of width 0.
    if (*u_end < u_start) return fail(Kind::Schema, "u_end must be >= u_start");
  }
  // 0 means no reserve and lies outside the local v range, so it skips the check. This must run
  // before realm_id is moved into the record.
  if (base_reserve_to != Nat(0)) ORV_TRY(address::validate_local_v(base_reserve_to, &realm_id));

  LayoutDef l;
  l.layout_id = layout_id;
  l.realm_id = std::move(realm_id);
  l.name = std::move(name);
  l.kind = kind;
  l.u_start = std::move(u_start);
  l.u_end = std::move(u_end);
  l.priority = priority;
  l.shape_id = shape_id;
  l.base_reserve_to = std::move(base_reserve_to);
  // Later reads such as `fields` and `packed_span` can then look up keys without testing the type
  // again.
  l.params = params.is_dict() ? std::move(params) : Val::dict();
  l.spacemap = spacemap.is_dict() ? std::move(spacemap) : Val::dict();
  l.plugin = std::move(plugin);
  l.description = std::move(description);
  return l;
}

Val LayoutDef::to_val() const {
  Val d = Val::dict();
  d.set("layout_id", id_val(layout_id));
  d.set("realm_id", Val::nat(realm_id));
  d.set("name", Val(name));
  d.set("kind", Val(kind.name()));
  d.set("u_start", Val::nat(u_start));
  // None marks an open-ended layout; `from_val` reads both None and a missing key that way.
  d.set("u_end", u_end ? Val::nat(*u_end) : Val());
  d.set("priority", Val(static_cast<int64_t>(priority)));
  d.set("shape_id", opt_id_val(shape_id));
  d.set("base_reserve_to", Val::nat(base_reserve_to));
  d.set("params", params);
  d.set("spacemap", spacemap);
  d.set("plugin", Val(plugin));
  d.set("description", Val(description));
  return d;
}

Result<LayoutDef> LayoutDef::from_val(const Val& d) {
  // The first seven keys are optional; unreadable numbers become 0 and are
  // refused by `make`.
  Nat u_start(1);
  // A missing u_start means 1, but an unreadable one becomes 0 and makes `make` fail with "u_start
  // must be > 0".
  if (const Val* x = d.get("u_start")) u_start = codec::val_to_nat(*x).value_or(Nat(0));
  std::optional<Nat> u_end;
  // An unreadable end must not pass for an open-ended layout, so it becomes 0, which `make`
  // refuses.
  if (const Val* x = present(d, "u_end")) u_end = codec::val_to_nat(*x).value_or(Nat(0));
  std::optional<uint64_t> shape_id;
  if (present(d, "shape_id")) {
    ORV_ASSIGN(shape_id, req_id(d, "shape_id"));
  }
  int64_t priority = 0;
  if (const Val* x = d.get("priority")) {
    std::optional<big::BigInt> n = codec::int_like(*x);
    // Anything unreadable or beyond 64 signed bits leaves the priority at 0 without an error.
    if (n && n->fits_i64()) priority = n->to_i64();
  }
  Nat base_reserve_to;
  // An unreadable reserve ends as 0, which `make` accepts as no reserve.
  if (const Val* x = d.get("base_reserve_to")) base_reserve_to = codec::val_to_nat(*x).value_or(Nat(0));
  const Val* p = d.get("params");
  // Empty or None gives an empty Dict. Another non-Dict value is passed on and replaced in `make`.
  Val params = p && p->is_truthy() ? *p : Val::dict();
  const Val* s = d.get("spacemap");
  Val spacemap = s && s->is_truthy() ? *s : Val::dict();

  // The required keys are read last, so a bad shape_id is reported before a missing layout_id.
  ORV_ASSIGN(uint64_t layout_id, req_id(d, "layout_id"));
  ORV_ASSIGN(Nat realm_id, req_nat(d, "realm_id"));
  ORV_ASSIGN(const Val* name, req(d, "name"));
  ORV_ASSIGN(const Val* kind, req(d, "kind"));
  return make(layout_id, std::move(realm_id), text_of(*name), text_of(*kind), std::move(u_start), std::move(u_end),
              priority, shape_id, std::move(base_reserve_to), std::move(params), std::move(spacemap),
              opt_str(d, "plugin"), opt_str(d, "description"));
}

Nat LayoutDef::width() const {
  if (!u_end) return address::unbounded_width();
  // The bounds 10 and 25 give 15. The fallback of 0 covers a record whose members were changed
  // after `make` so that the end lies before the start.
  return Nat::checked_sub(*u_end, u_start).value_or(Nat(0));
}

Result<Nat> LayoutDef::packed_span() const {
  if (const Val* x = params.get("span")) {
    std::optional<Nat> n = codec::val_to_nat(*x);
    // A zero or unreadable span is reported exactly like a missing one, so a caller that gets a
    // value can rely on it being positive.
    if (n && *n != Nat(0)) return std::move(*n);
  }
  return fail(key_error("span"));
}

std::vector<LayoutField> LayoutDef::fields() const {
  std::vector<LayoutField> out;
  if (const val::List* list = params.get("fields") ? params.get("fields")->if_list() : nullptr) {
    out.reserve(list->size());
    // Each view points at an element inside params, so it refers to this layout and not to a copy
    // of it. Elements that are not Dicts get a view as well, to keep positions in step with the
    // list.
    for (const Val& e : *list) out.push_back(LayoutField{&e});
  }
  return out;
}

std::strong_ordering LayoutDef::sort_cmp(const LayoutDef& a, const LayoutDef& b) {
  // Higher priority ranks greater, and the width matters just between equal priorities.
  if (auto c = a.priority <=> b.priority; c != 0) return c;
  // The narrower layout is the greater. Open-ended widths are compared
  // without building 10^200 twice.
  std::strong_ordering w = std::strong_ordering::equal;
  if (a.u_end && b.u_end) {
    // The operands are swapped on purpose: for a of width 10 and b of width 100 this compares 100
    // with 10, so a, the narrower, comes out greater.
    w = Nat::cmp(b.width(), a.width());
  } else if (a.u_end) {
    // Here b is open-ended and counts as 10^200, so a ranks greater whenever its own width is
    // below that. When both are open-ended, w stays equal.
    w = Nat::cmp(address::unbounded_width(), a.width());
  } else if (b.u_end) {
    w = Nat::cmp(b.width(), address::unbounded_width());
  }
  if (w != 0) return w;
  // The last tie-break: with the same priority and width the larger id is greater, so layouts with
  // different ids do not compare equal.
  return a.layout_id <=> b.layout_id;
}

}  // namespace orvdb::schema
