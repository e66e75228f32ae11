/*
 * Turns a chosen unit of a database (whole realms, one u track or one layout) into a container of
 * encoded items, on disk or in memory. The unit is first resolved into sections, from which the
 * header is built. Each section is then copied from the snapshot through the maintenance copier
 * into a sink, which groups records and cells into items and hands them to ExWriter; a footer with
 * the checksum and totals closes the container. Settings and the export folder come from the
 * origin database, not the snapshot. The item order must follow the header, since items refer to
 * sections by index.
 */
#include "engine/maint/exchange_export.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "engine/math/math_db.h"
#include "engine/math/math_state.h"
#include "engine/platform/folder.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"
#include "engine/value/codec.h"
#include "engine/value/utf8.h"
#include "engine/value/valcodec.h"

namespace orvdb::db::exchange {

namespace {

using error::Error;
using error::Kind;
using nat::Nat;
using val::Val;

// A section resolved from the unit, with the header's "unit" value.
struct Resolved {
  Val unit;
  // The order matters: the header lists the sections in it, and an "R" item names a section by its
  // index here.
  std::vector<Section> sections;
};

// Null both when the database has no MATH state and when the id is unknown. The pointer leads into
// the state's own map, so it lasts only as long as that entry.
const math::MathLayoutState* math_layout(const Db& db, uint64_t id) {
  const math::State* st = math::find_state(db);
  if (!st) return nullptr;
  auto it = st->math_layouts.find(id);
  return it == st->math_layouts.end() ? nullptr : &it->second;
}

const math::MathLayoutState* math_layout_named(const Db& db, const std::string& name) {
  const math::State* st = math::find_state(db);
  if (!st) return nullptr;
  // A linear scan in map order; the first layout with the name wins.
  for (const auto& [id, state] : st->math_layouts)
    if (state.spec.layout_name == name) return &state;
  return nullptr;
}

Result<void> not_math_realm(const Db& db, const Nat& realm) {
  if (auto owner = math::math_owner_of_realm(db, realm))
    return fail(Error::exchange("EXPORT_MATH_REALM", "realm " + realm.to_string() + " belongs to MATH layout " +
                                                         std::to_string(*owner) +
                                                         "; export the MATH layout instead"));
  return {};
}

Result<void> realm_exists(const Db& db, const Nat& realm) {
  if (!db.has_realm(realm)) return fail(Kind::Schema, "realm missing");
  return {};
}

std::vector<schema::LayoutDef> layouts_of(const Db& db, const Nat& realm) {
  std::vector<schema::LayoutDef> out;
  // The definitions are copied, so a section holds no pointers into the database's tables.
  for (const schema::LayoutDef* l : db.realm_layout_defs(realm)) out.push_back(*l);
  return out;
}

Result<Resolved> resolve_realms(const Db& db, const RealmsUnit& unit) {
  if (unit.realms.empty()) return fail(Kind::Value, "export: no realm given");
  Resolved r;
  std::set<Nat> seen;
  Val list = Val::list();
  for (const Nat& realm : unit.realms) {
    // A MATH layout's physical realm is no realm definition of its own; the
    // refusal names the layout to export instead.
    ORV_TRY(not_math_realm(db, realm));
    ORV_TRY(realm_exists(db, realm));
    // Realms 3, 5, 3 fail at the third entry; otherwise the same data would be written as two
    // sections.
    if (!seen.insert(realm).second) return fail(Kind::Value, "export: realm " + realm.to_string() + " given twice");
    ClassicSection s;
    s.realm = realm;
    // u counts from 1 and u_to is left unset, so the section covers the whole realm.
    s.u_from = Nat(1);
    s.layouts = layouts_of(db, realm);
    s.with_indexes = true;
    // Untyped: a cell stored without a type code goes out without one, and no field lookup is made
    // for it.
    s.typed = false;
    r.sections.emplace_back(std::move(s));
    list.push(Val(realm));
  }
  r.unit = Val::dict();
  r.unit.set("kind", Val("realms"));
  r.unit.set("realms", std::move(list));
  return r;
}

Result<Resolved> resolve_u_track(Db& db, const UTrackUnit& unit) {
  ORV_TRY(not_math_realm(db, unit.realm));
  ORV_TRY(realm_exists(db, unit.realm));
  if (unit.u < Nat(1)) return fail(Kind::Value, "export: u must be >= 1");
  ClassicSection s;
  s.realm = unit.realm;
  s.u_from = unit.u;
  s.u_to = unit.u;
  // Both lanes are read because the record at this u may have a different shape in each; the
  // filter gathers the shapes found.
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    ORV_ASSIGN(std::optional<dense::DenseRecord> rec, db.get_internal(unit.realm, unit.u, lane));
    if (rec) s.shape_filter.insert(rec->shape_id);
  }
  s.typed = true;
  Resolved r;
  r.sections.emplace_back(std::move(s));
  r.unit = Val::dict();
  r.unit.set("kind", Val("u_track"));
  r.unit.set("realm", Val(unit.realm));
  r.unit.set("u", Val(unit.u));
  return r;
}

Result<Resolved> resolve_layout(const Db& db, const layout::LayoutRef& ref) {
  const math::MathLayoutState* m = nullptr;
  if (const uint64_t* id = std::get_if<uint64_t>(&ref)) {
    m = math_layout(db, *id);
  } else {
    const std::string& text = std::get<std::string>(ref);
    // Text that parses as a decimal number is taken as an id: "12" looks for MATH layout 12, not
    // for a MATH layout named "12".
    if (auto id = nat::parse_u64_decimal(text))
      m = math_layout(db, *id);
    else
      m = math_layout_named(db, text);
  }
  Resolved r;
  r.unit = Val::dict();
  if (m) {
    r.sections.emplace_back(MathSection{m->layout_id});
    r.unit.set("kind", Val("math_layout"));
    r.unit.set("layout_id", Val(m->layout_id));
    r.unit.set("name", Val(m->spec.layout_name));
    return r;
  }
  // Reached when no MATH layout matched. The reference as given goes to the classic lookup, whose
  // error ends the resolve when nothing matches there either.
  ORV_ASSIGN(const schema::LayoutDef* l, db.layout_by_ref(ref));
  ClassicSection s;
  s.realm = l->realm_id;
  s.u_from = l->u_start;
  s.u_to = l->u_end;
  s.layouts = {*l};
  s.typed = true;
  r.unit.set("kind", Val("layout"));
  r.unit.set("layout_id", Val(l->layout_id));
  r.unit.set("name", Val(l->name));
  r.unit.set("realm", Val(l->realm_id));
  r.unit.set("u_from", Val(l->u_start));
  // None in the header stands for a layout with no upper end.
  r.unit.set("u_to", l->u_end ? Val(*l->u_end) : Val());
  r.sections.emplace_back(std::move(s));
  return r;
}

Result<Resolved> resolve_unit(Db& db, const ExportUnit& unit) {
  if (const auto* realms = std::get_if<RealmsUnit>(&unit)) return resolve_realms(db, *realms);
  if (const auto* track = std::get_if<UTrackUnit>(&unit)) return resolve_u_track(db, *track);
  // std::get throws when the variant holds another alternative, so a new kind of unit needs its
  // own branch above this line.
  return resolve_layout(db, std::get<layout::LayoutRef>(unit));
}

Result<Val> classic_descriptor(const Db& db, const ClassicSection& s) {
  auto realm = db.realms.find(s.realm);
  if (realm == db.realms.end()) return fail(Kind::Schema, "realm missing");
  Val shapes = Val::list(), extensions = Val::list(), layouts = Val::list(), indexes = Val::list();
  // An empty shape filter means no restriction: the section then lists every shape of its realm.
  for (const auto& [id, shape] : db.shapes)
    if (shape.realm_id == s.realm && (s.shape_filter.empty() || s.shape_filter.count(id))) shapes.push(shape.to_val());
  for (const auto& [key, ext] : db.extensions)
    if (key.first == s.realm) extensions.push(ext.to_val());
  for (const schema::LayoutDef& l : s.layouts) layouts.push(l.to_val());
  // Set by resolve_realms, where the whole realm leaves and its index definitions go along.
  if (s.with_indexes)
    for (const auto& [id, index] : db.indexes)
      if (index.realm_id == s.realm) indexes.push(index.to_val());
  Val d = Val::dict();
  d.set("kind", Val("classic"));
  d.set("realm", Val(s.realm));
  d.set("u_from", Val(s.u_from));
  d.set("u_to", s.u_to ? Val(*s.u_to) : Val());
  d.set("realm_def", realm->second.to_val());
  d.set("shapes", std::move(shapes));
  d.set("extensions", std::move(extensions));
  d.set("layouts", std::move(layouts));
  d.set("indexes", std::move(indexes));
  return d;
}

Result<Val> build_header(const Db& db, const ExportOptions& options, const Resolved& r) {
  Val sections = Val::list();
  // One descriptor per section in the order of r.sections, the same order in which the export loop
  // writes the "R" items.
  for (const Section& s : r.sections) {
    if (const auto* c = std::get_if<ClassicSection>(&s)) {
      ORV_ASSIGN(Val d, classic_descriptor(db, *c));
      sections.push(std::move(d));
    } else {
      uint64_t id = std::get<MathSection>(s).layout_id;
      // A MATH section carries only the layout's id, so the state is looked up again, and a
      // missing one is an error rather than an empty descriptor.
      const math::MathLayoutState* m = math_layout(db, id);
      if (!m) return fail(Kind::MathLayoutNotFound, "MATH layout " + std::to_string(id) + " missing");
      Val d = Val::dict();
      d.set("kind", Val("math"));
      d.set("state", m->to_val());
      sections.push(std::move(d));
    }
  }
  Val proposal = Val::dict();
  // The key is present in every header; its value is none when the export makes no proposal.
  proposal.set("mode", options.proposal ? Val(mode_name(*options.proposal)) : Val());
  Val source = Val::dict();
  source.set("orvdb_version", Val(format::kVersionText));
  source.set("realm_span", Val(address::realm_span()));
  Val h = Val::dict();
  h.set("format", Val(kExportKind));
  h.set("unit", r.unit);
  h.set("sections", std::move(sections));
  h.set("proposal", std::move(proposal));
  h.set("app", options.app);
  h.set("source", std::move(source));
  return h;
}

Val cell_number(const big::BigInt& b) { return Val::from_bigint(b); }

// One store is enough: a key may have dense records, sparse cells or both.
bool has_key(const Db& db, const LaneKey& key) { return db.dense.count(key) || db.sparse.count(key); }

std::string temp_folder() {
  std::error_code ec;
  // The error_code overload reports a failure instead of throwing, which lets the fallback below
  // apply.
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

Result<void> copy_classic(Db& snap, ExWriter& w, const ClassicSection& s) {
  maint::CopyScope scope;
  scope.from = s.u_from;
  scope.to = s.u_to;
  scope.path = limiter::job::JobPath::Export;
  const std::string tmp = temp_folder();
  for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
    LaneKey key{s.realm, lane};
    // A lane without any data is skipped and leaves no items behind.
    if (!has_key(snap, key)) continue;
    // Each lane gets a fresh sink, so no pending cells pass from one lane to the other. The null
    // pointer turns the field type lookup in put_cell off for untyped sections.
    ClassicSink sink(w, s, s.typed ? &snap : nullptr);
    maint::CopyStats stats;
    ORV_TRY(maint::compact_key(snap, sink, key, maint::kExportBatchRecords, tmp, stats, scope));
  }
  return {};
}

Result<void> copy_math(Db& snap, ExWriter& w, uint64_t layout_id) {
  const math::MathLayoutState* m = math_layout(snap, layout_id);
  if (!m) return fail(Kind::MathLayoutNotFound, "MATH layout " + std::to_string(layout_id) + " missing");
  std::vector<MathTriple> triples;
  for (const auto& e : m->realm_map.extents)
    triples.push_back(MathTriple{e.physical_start, e.physical_end, e.logical_start});
  // Sorting makes the order of the output independent of the order in which the layout keeps its
  // extents.
  std::sort(triples.begin(), triples.end());
  // The keys present, ascending by (realm, lane): walking them per extent is
  // the walk over every physical realm without visiting the empty ones.
  std::set<LaneKey> keys;
  // A set, because a key present in both stores must be copied once; compact_key is called per
  // key, not per store.
  for (const auto& entry : snap.dense) keys.insert(entry.first);
  for (const auto& entry : snap.sparse) keys.insert(entry.first);
  maint::CopyScope scope;
  scope.path = limiter::job::JobPath::Export;
  const std::string tmp = temp_folder();
  for (const MathTriple& t : triples) {
    // An extent whose end lies before its start, such as 10 to 9, covers no realm.
    if (t.physical_end < t.physical_start) continue;
    if (t.physical_start.sign() < 0) return fail(Kind::Corruption, "MATH realm out of range");
    for (const LaneKey& key : keys) {
      big::BigInt p = key.realm.to_big();
      // Both bounds belong to the extent: 10 to 12 takes the realms 10, 11 and 12.
      if (p < t.physical_start || t.physical_end < p) continue;
      MathSink sink(w, triples);
      maint::CopyStats stats;
      ORV_TRY(maint::compact_key(snap, sink, key, maint::kExportBatchRecords, tmp, stats, scope));
    }
  }
  return {};
}


// Items are written straight in the value codec rather than built as value
// trees first: the bytes are those valcodec::encode gives for the same item
// (tags and varints as valcodec.h lays them out).
enum Tag : uint8_t { kNone = 0, kFalse = 1, kTrue = 2, kInt = 3, kFloat = 5, kStr = 6, kBytes = 7, kList = 8 };

template <class Buf>
inline void put_var(Buf& out, uint64_t v) {
  // Seven bits per byte, the lowest first, with the high bit set while more follow: 300 becomes
  // 0xAC 0x02. The cast to a byte drops everything above the low eight bits.
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
template <class Buf>
inline void put_list(Buf& out, uint64_t n) {
  out.push_back(kList);
  put_var(out, n);
}
template <class Buf>
inline void put_tag_str(Buf& out, char c) {
  // The one is the string's length; item tags are single characters, so no varint call is needed.
  out.push_back(kStr);
  out.push_back(1);
  out.push_back(static_cast<uint8_t>(c));
}
template <class Buf>
inline void put_small(Buf& out, int64_t n) {
  out.push_back(kInt);
  // Zigzag moves the sign into the lowest bit so that small negative numbers stay short too: 3
  // gives 6, and -3 gives -6 xor all ones, which is 5.
  put_var(out, (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
}
// Through a vector of its own: valcodec::encode grows the vector it appends
// to by doubling its size, which on a large item costs more than the value.
template <class Buf>
void put_encoded(Buf& out, const Val& v) {
  const std::vector<uint8_t> enc = valcodec::encode(v);
  out.insert(out.end(), enc.begin(), enc.end());
}
template <class Buf>
inline void put_u64(Buf& out, uint64_t n) {
  // put_small takes a signed 64-bit number. Anything above INT64_MAX would turn negative in the
  // cast, so it goes through the general encoder.
  if (n <= static_cast<uint64_t>(INT64_MAX))
    put_small(out, static_cast<int64_t>(n));
  else
    put_encoded(out, Val(n));
}
template <class Buf>
inline void put_nat(Buf& out, const Nat& n) {
  if (n.is_small() && n.small() <= static_cast<uint64_t>(INT64_MAX))
    put_small(out, static_cast<int64_t>(n.small()));
  else
    put_encoded(out, Val(n));
}
template <class Buf>
inline void put_sized(Buf& out, uint8_t tag, const uint8_t* p, size_t n) {
  out.push_back(tag);
  put_var(out, n);
  out.insert(out.end(), p, p + n);
}
// A cell's value; the scalar kinds inline.
template <class Buf>
void put_value(Buf& out, const Val& v) {
  // The if_ pointers are dereferenced without a test because kind() has just named the type held.
  switch (v.kind()) {
    case val::Kind::None:
      out.push_back(kNone);
      return;
    case val::Kind::Bool:
      out.push_back(*v.if_bool() ? kTrue : kFalse);
      return;
    case val::Kind::Int:
      put_small(out, *v.if_int());
      return;
    case val::Kind::Float: {
      uint64_t bits;
      std::memcpy(&bits, v.if_float(), 8);
      uint8_t le[9];
      le[0] = kFloat;
      // Shifts rather than a memory copy, so the bytes come out lowest first on every host.
      for (int i = 0; i < 8; ++i) le[1 + i] = static_cast<uint8_t>(bits >> (8 * i));
      out.insert(out.end(), le, le + 9);
      return;
    }
    case val::Kind::Str: {
      const std::string& t = *v.if_str();
      put_sized(out, kStr, reinterpret_cast<const uint8_t*>(t.data()), t.size());
      return;
    }
    case val::Kind::Bytes: {
      const val::Bytes& b = *v.if_bytes();
      put_sized(out, kBytes, b.data(), b.size());
      return;
    }
    default:
      put_encoded(out, v);
  }
}

// Writing through a pointer into room made beforehand: a varint, a small
// integer (tag and zigzag varint).
[[gnu::noinline]] uint8_t* var_at_long(uint8_t* p, uint64_t v) {
  // A full 64-bit value takes ten bytes here. Nothing checks the room; the caller must have made
  // it.
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<uint8_t>(v);
  return p;
}
// Up to three bytes, the usual lengths, inline and without the loop.
[[gnu::always_inline]] inline uint8_t* var_at(uint8_t* p, uint64_t v) {
  if (v < 0x80) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  if (v < 0x4000) {
    p[0] = static_cast<uint8_t>(v | 0x80);
    p[1] = static_cast<uint8_t>(v >> 7);
    return p + 2;
  }
  // Three bytes hold 21 bits: 20000 becomes 0xA0 0x9C 0x01, that is 32 + 28 * 128 + 1 * 16384.
  if (v < 0x200000) {
    p[0] = static_cast<uint8_t>(v | 0x80);
    p[1] = static_cast<uint8_t>((v >> 7) | 0x80);
    p[2] = static_cast<uint8_t>(v >> 14);
    return p + 3;
  }
  return var_at_long(p, v);
}
[[gnu::always_inline]] inline uint8_t* small_at(uint8_t* p, int64_t n) {
  *p++ = kInt;
  // At most eleven bytes with the tag, the figure callers use when they size their buffers.
  return var_at(p, (static_cast<uint64_t>(n) << 1) ^ static_cast<uint64_t>(n >> 63));
}
// The type by type byte.
const std::array<std::optional<codec::TypeCode>, 256> kTypes = [] {
  std::array<std::optional<codec::TypeCode>, 256> t;
  // Codes without a type leave an empty entry. The table replaces a from_code call for each cell.
  for (size_t b = 0; b < t.size(); ++b) t[b] = codec::TypeCode::from_code(static_cast<uint8_t>(b));
  return t;
}();
// The fixed widths by type byte (0: variable or no type).
const std::array<uint8_t, 256> kFixedWidth = [] {
  // The zero fill matters: bytes that name no type must read as 0.
  std::array<uint8_t, 256> w{};
  for (size_t b = 0; b < w.size(); ++b)
    if (const std::optional<codec::TypeCode> t = codec::TypeCode::from_code(static_cast<uint8_t>(b)))
      w[b] = static_cast<uint8_t>(t->fixed_width());
  return w;
}();

// Whether the n bytes at p (n at most 32) are all ASCII, tested a word at a
// time (the words may overlap; none reaches past the n bytes).
[[gnu::always_inline]] inline bool short_ascii(const uint8_t* p, size_t n) noexcept {
  uint64_t acc = 0;
  if (n >= 8) {
    uint64_t w;
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, p + i, 8);
      acc |= w;
    }
    // The last word is read back from the end and may overlap the one before: for 13 bytes the
    // words start at 0 and 5 and together cover all of them.
    std::memcpy(&w, p + n - 8, 8);
    acc |= w;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    acc = a | b;
  } else {
    for (size_t i = 0; i < n; ++i) acc |= p[i];
  }
  // An ASCII byte has its high bit clear. The bits of all bytes were gathered in acc, so one test
  // finds a set high bit in any of them.
  return (acc & 0x8080808080808080ULL) == 0;
}

// Room a stored value may take beyond its stored length.
constexpr size_t kStoredRoom = 11;

// A typed cell's stored value bytes at p, as the value codec writes the value
// they decode to; `approx` takes the value's size estimate (approx_size).
// Null where only the decoder can tell (a fault, an integer beyond 63 bits).
// Takes at most in.size() + kStoredRoom bytes.
[[gnu::always_inline]] inline uint8_t* stored_at(uint8_t* p, uint8_t type, std::span<const uint8_t> in,
                                                uint64_t& approx) {
  using T = codec::TypeCode;
  const std::optional<T>& t = kTypes[type];
  // Null sends the caller to decode_stored, which words the error for an unknown type code.
  if (!t) return nullptr;
  // The estimate approx_size gives for a plain scalar; text and bytes replace it with their length
  // below.
  approx = 9;
  if (const size_t w = kFixedWidth[type]) {
    if (in.size() != w) return nullptr;
    uint64_t u = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Constant sizes: a copy of variable length costs more than the cell.
      switch (w) {
        case 1:
          u = in[0];
          break;
        case 2: {
          uint16_t x;
          std::memcpy(&x, in.data(), 2);
          u = x;
          break;
        }
        case 4: {
          uint32_t x;
          std::memcpy(&x, in.data(), 4);
          u = x;
          break;
        }
        case 8:
          std::memcpy(&u, in.data(), 8);
          break;
        default:
          std::memcpy(&u, in.data(), w);
      }
    } else {
      // Builds the same number as the copies above, since stored values have their lowest byte
      // first.
      for (size_t i = 0; i < w; ++i) u |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    switch (*t) {
      case T::U8:
      case T::U16:
      case T::U32:
        return small_at(p, static_cast<int64_t>(u));
      case T::U64:
        // The zigzag form covers signed 64-bit numbers only; a larger one has to go through the
        // decoder and the general encoder.
        if (u > static_cast<uint64_t>(INT64_MAX)) return nullptr;
        return small_at(p, static_cast<int64_t>(u));
      case T::I8:
        // The cast to the stored width restores the sign: the byte 0xFE is read as 254, becomes -2
        // here and is written as zigzag 3.
        return small_at(p, static_cast<int8_t>(u));
      case T::I16:
        return small_at(p, static_cast<int16_t>(u));
      case T::I32:
        return small_at(p, static_cast<int32_t>(u));
      case T::I64:
        return small_at(p, static_cast<int64_t>(u));
      case T::F32:
      case T::F64: {
        double d;
        // Items know only an eight-byte float, so a four-byte one is widened, which keeps its
        // value exactly.
        if (*t == T::F32) {
          const uint32_t bits = static_cast<uint32_t>(u);
          float g;
          std::memcpy(&g, &bits, 4);
          d = static_cast<double>(g);
        } else {
          std::memcpy(&d, &u, 8);
        }
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        *p++ = kFloat;
        for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(bits >> (8 * i));
        return p;
      }
      case T::Bool:
        *p++ = u != 0 ? kTrue : kFalse;
        return p;
      default:
        return nullptr;
    }
  }
  // A varint of at most 63 bits at the start of `in`.
  uint64_t n = 0;
  size_t used = 0;
  for (;; ++used) {
    // Nine bytes carry 63 bits, so n always fits a signed 64-bit number. A varint that runs on
    // into a tenth byte, or past the end of the input, is left to the decoder.
    if (used == in.size() || used == 9) return nullptr;
    n |= static_cast<uint64_t>(in[used] & 0x7F) << (7 * used);
    if (!(in[used] & 0x80)) break;
  }
  ++used;
  switch (*t) {
    case T::VarUint:
      // Bytes left over after the number are a fault, which the decoder has to report.
      if (used != in.size()) return nullptr;
      return small_at(p, static_cast<int64_t>(n));
    case T::VarInt:
      if (used != in.size()) return nullptr;
      // Undoes the stored zigzag: 5 gives 2 xor all ones, which is -3. small_at then applies it
      // again for the item.
      return small_at(p, static_cast<int64_t>((n >> 1) ^ (0 - (n & 1))));
    case T::Utf8:
    case T::Bytes: {
      // The length prefix must account for exactly the remaining bytes, neither fewer nor more.
      if (in.size() - used != n) return nullptr;
      const uint8_t* text = in.data() + used;
      if (*t == T::Utf8) {
        // Short ASCII text, the usual kind, needs no closer look.
        if (!(n <= 32 && short_ascii(text, static_cast<size_t>(n))) &&
            !utf8::valid(std::string_view(reinterpret_cast<const char*>(text), n)))
          return nullptr;
      }
      *p++ = *t == T::Utf8 ? kStr : kBytes;
      p = var_at(p, n);
      if (n) std::memcpy(p, text, n);
      approx = n;
      return p + n;
    }
    default:
      return nullptr;
  }
}

// stored_at onto `out`; false (nothing appended) where it gives null.
bool put_stored(ItemBytes& out, uint8_t type, std::span<const uint8_t> in, uint64_t& approx) {
  const size_t at = out.size();
  // Makes room for the longest result first and cuts back afterwards. The extra room is needed
  // because a value can grow: a U64 of eight stored bytes may take eleven, the tag and ten varint
  // bytes.
  out.resize(at + in.size() + kStoredRoom);
  uint8_t* end = stored_at(out.data() + at, type, in, approx);
  // On null the buffer returns to its old length, so anything stored_at had already written is
  // dropped.
  out.resize(end ? static_cast<size_t>(end - out.data()) : at);
  return end != nullptr;
}

// The stored value through the decoder, with its errors as a read gives them.
Result<Val> decode_stored(uint8_t type, std::span<const uint8_t> in, const Nat& v) {
  const std::optional<codec::TypeCode> t = codec::TypeCode::from_code(type);
  if (!t) return fail(Error::corruption("SPARSE type code " + std::to_string(type) + " unknown"));
  codec::FieldDef f;
  f.type = *t;
  size_t pos = 0;
  // The first attempt leaves the field's address and name empty, which spares building a name for
  // values that decode well.
  auto value = codec::decode_raw(f, f.type, in, pos);
  if (!value) {
    // Only after a failure are v and the name filled in and the value decoded again, so that the
    // error names the cell. The position must start over at 0.
    f.v = v;
    f.name = 'v' + v.to_string();
    pos = 0;
    ORV_ASSIGN(value, codec::decode_raw(f, f.type, in, pos));
  }
  // A value that decodes but leaves bytes unread is corrupt as well.
  if (pos != in.size()) return fail(Error::corruption("cell value length"));
  return std::move(*value);
}

}  // namespace

const char* mode_name(Mode m) noexcept { return m == Mode::MustHave ? "MUST_HAVE" : "NICE_TO_HAVE"; }

uint64_t approx_size(const Val& v) {
  if (const std::string* s = v.if_str()) return s->size();
  if (const val::Bytes* b = v.if_bytes()) return b->size();
  if (const val::List* l = v.if_list()) {
    // An estimate for deciding when an item is full, not the encoded length. A list of "abc" and 5
    // counts 8 + 3 + 9 = 20.
    uint64_t n = 8;
    for (const Val& x : *l) n += approx_size(x);
    return n;
  }
  if (const val::Dict* d = v.if_dict()) {
    uint64_t n = 8;
    for (const auto& [k, x] : *d) n += k.size() + approx_size(x);
    return n;
  }
  return 9;
}

// ---- item writer ----

Result<void> ExWriter::push(const Val& item) { return push_raw(valcodec::encode(item)); }

Result<void> ExWriter::push_raw(std::span<const uint8_t> enc) {
  // One item in a single part, so that push_parts stays the one place that counts items and checks
  // for a spill.
  const std::span<const uint8_t> parts[] = {enc};
  return push_parts(parts);
}

Result<void> ExWriter::push_parts(std::span<const std::span<const uint8_t>> parts) {
  ORV_TRY(container.push_parts(parts));
  // Counted only once the container has taken the item.
  ++items;
  // Checked after each item, so a memory export can pass its limit by up to the last item before
  // it moves to a file. A container already on file never enters here.
  if (spill_allowed && container.in_memory() && spill_limit < container.bytes_written() + container.buffered()) {
    ORV_TRY(platform::make_folder(export_folder));
    std::string path = new_export_path(export_folder);
    ORV_TRY(container.spill_to_file(path, durability, budget));
    // Set only after the spill has succeeded; the end of the export reads the final path from
    // here.
    file_path = std::move(path);
  }
  return {};
}

// ---- item buffers ----

void ItemBytes::reserve_for(size_t n) {
  // At least doubles, so many small appends cost few copies: with 4000 bytes used of 4096, a
  // request for 200 more gives 8192.
  const size_t cap = std::max({size_ + n, 2 * cap_, size_t{4096}});
  // Plain new[] leaves the bytes uninitialized, where make_unique would zero them. Callers must
  // write the room they take before it is read.
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[cap]);
  if (size_) std::memcpy(bigger.get(), buf_.get(), size_);
  buf_ = std::move(bigger);
  cap_ = cap;
}

void CellItem::reset() {
  // The first kRoom bytes stay reserved for the item's head, which holds the cell count and so can
  // only be written once the cells are complete.
  buf_.resize(kRoom);
  n_ = 0;
}

std::span<const uint8_t> CellItem::with_head(const std::vector<uint8_t>& head) {
  // The returned span points into buf_, so the caller has to write or copy it before it resets the
  // item or adds a cell.
  if (head.size() > kRoom) {
    // A head longer than the room (a very large number in it): the cells
    // move behind it.
    const std::vector<uint8_t> cells(buf_.begin() + kRoom, buf_.end());
    buf_.resize(0);
    buf_.insert(buf_.end(), head.begin(), head.end());
    buf_.insert(buf_.end(), cells.begin(), cells.end());
    return {buf_.data(), buf_.size()};
  }
  // The head is placed right against the first cell, and the span starts at the head; unused room
  // in front of it is left out.
  const size_t at = kRoom - head.size();
  std::copy(head.begin(), head.end(), buf_.begin() + at);
  return std::span<const uint8_t>(buf_.data(), buf_.size()).subspan(at);
}

// ---- sinks ----

Result<void> ClassicSink::dense(const Nat&, const Nat& first_u, dense::DenseRows::Raw& records,
                                std::optional<uint64_t> shape_id, uint8_t lane) {
  const auto& off = records.offsets;
  // n records have n + 1 offsets, record k lying between off[k] and off[k + 1]. Fewer than two
  // offsets mean no record.
  if (off.size() < 2) return {};
  const size_t n = off.size() - 1;
  // The record bytes go to the writer straight from the batch, between
  // the item's head and its offsets.
  std::vector<uint8_t>& head = dense_head_;
  ItemBytes& tail = dense_tail_;
  size_t s = 0;
  while (s < n) {
    const uint64_t c = off[s];
    // An item takes at least one record, even one larger than kItemBytes, so the loop always moves
    // on. With offsets 0, 40, 90, 130 and a limit of 100, the first item takes two records and the
    // second takes one.
    size_t e = s + 1;
    while (e < n && off[e + 1] - c <= kItemBytes) ++e;
    // ["D", lane, shape, u, bytes, offsets]
    const uint64_t len = off[e] - c;
    head.clear();
    put_list(head, 6);
    put_tag_str(head, 'D');
    put_small(head, lane);
    if (shape_id)
      put_u64(head, *shape_id);
    else
      head.push_back(kNone);
    // Compared by subtraction, because first_u + s could itself overflow. Larger values of u take
    // the Nat path.
    if (first_u.is_small() && first_u.small() <= static_cast<uint64_t>(INT64_MAX) - s)
      put_small(head, static_cast<int64_t>(first_u.small() + s));
    else
      put_nat(head, Nat::add_u64(first_u, s));
    // Only the tag and length of the bytes element belong to the head; its content follows as the
    // second part, uncopied, from records.area.
    head.push_back(kBytes);
    put_var(head, len);
    // The offsets: list head and small integers, at most 11 bytes each.
    tail.resize(11 * (e - s + 2));
    uint8_t* p = tail.data();
    *p++ = kList;
    p = var_at(p, e - s + 1);
    const auto* const o = off.data();  // a local: the byte stores could alias the vector
    // Offsets are made relative to the item's first byte: a record at 90 to 130 that starts an
    // item is written as 0 and 40.
    for (size_t k = s; k <= e; ++k) p = small_at(p, static_cast<int64_t>(o[k] - c));
    tail.resize(static_cast<size_t>(p - tail.data()));
    const std::span<const uint8_t> parts[] = {
        head, std::span<const uint8_t>(records.area).subspan(static_cast<size_t>(c), static_cast<size_t>(len)),
        std::span<const uint8_t>(tail.data(), tail.size())};
    ORV_TRY(w_->push_parts(parts));
    w_->records += e - s;
    s = e;
  }
  return {};
}

namespace {

// Writes the pending "S" item of `lane`.
Result<void> flush_s(ExWriter& w, uint8_t lane, CellItem& item, std::vector<uint8_t>& head) {
  // Nothing pending means no item, so callers may flush without a check of their own.
  if (item.empty()) return {};
  head.clear();
  put_list(head, 3);
  put_tag_str(head, 'S');
  put_small(head, lane);
  put_list(head, item.count());
  // The span refers to the item's buffer, so the push comes before the reset, and the count is
  // added before the reset clears it.
  ORV_TRY(w.push_raw(item.with_head(head)));
  w.cells += item.count();
  item.reset();
  return {};
}

// Writes the pending "M" item of a logical realm.
Result<void> flush_m(ExWriter& w, const Val& logical, uint8_t lane, CellItem& item, std::vector<uint8_t>& head) {
  if (item.empty()) return {};
  head.clear();
  put_list(head, 4);
  put_tag_str(head, 'M');
  // The logical realm is a big integer that may not fit 64 bits, hence the general encoder; apart
  // from this element the steps are those of flush_s.
  put_encoded(head, logical);
  put_small(head, lane);
  put_list(head, item.count());
  ORV_TRY(w.push_raw(item.with_head(head)));
  w.cells += item.count();
  item.reset();
  return {};
}

}  // namespace

Result<void> ClassicSink::points(const Nat&, std::vector<sparse::CellInput> cells, uint8_t lane) {
  CellItem& pending = cells_;
  uint64_t sum = 0;
  for (sparse::CellInput& c : cells) {
    // The value is borrowed by pointer, which holds because `cells` outlives the call. These
    // values are already decoded, so the stored bytes stay empty.
    const maint::CellOut out{c.u, c.v, c.tombstone, c.type_code, c.tombstone ? nullptr : &c.value, {}};
    ORV_ASSIGN(const uint64_t size, put_cell(pending.body(), out));
    sum += size;
    pending.counted();
    // The sum is the size estimate, not the encoded length, and starts again at 0 with each new
    // item.
    if (sum > kFlushAbove) {
      ORV_TRY(flush_s(*w_, lane, pending, head_));
      sum = 0;
    }
  }
  return flush_s(*w_, lane, pending, head_);
}

namespace {

// The usual cell, a stored value or a deletion at u and v below 2^63,
// written through a pointer into room made beforehand; its size estimate
// into `size`. False (nothing written) where put_cell must judge.
[[gnu::always_inline]] inline bool quick_cell(ItemBytes& out, const maint::CellOut& c, uint64_t& size) {
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // A type code of 0 is left to put_cell, which may have to look the type up, and so are decoded
  // values and very large addresses.
  if (!((c.tombstone || (!c.value && c.type_code != 0)) && c.u.is_small() && c.u.small() <= kMax &&
        c.v.is_small() && c.v.small() <= kMax))
    return false;
  // List head 2, u and v 11 each, type 4, deleted 1; the value its room,
  // made without zeroing (ItemBytes) and cut back to what was written.
  const size_t room = 29 + c.stored.size() + kStoredRoom;
  const size_t at = out.size();
  uint8_t* p = out.grow(room);
  *p++ = kList;
  *p++ = 5;
  p = small_at(p, static_cast<int64_t>(c.u.small()));
  p = small_at(p, static_cast<int64_t>(c.v.small()));
  uint64_t approx = 9;
  if (c.tombstone)
    *p++ = kNone;
  else
    p = stored_at(p, c.type_code, c.stored, approx);
  if (!p) {
    // stored_at may give up after the list head, u and v have been written. Cutting back lets
    // put_cell start again on a buffer without half a cell.
    out.resize(at);
    return false;
  }
  if (c.type_code != 0)
    p = small_at(p, c.type_code);
  else
    *p++ = kNone;
  *p++ = c.tombstone ? kTrue : kFalse;
  out.resize(static_cast<size_t>(p - out.data()));
  // The same formula as in put_cell, so items are cut at the same cell whichever path wrote it.
  size = approx + 32;
  return true;
}

}  // namespace

Result<uint64_t> ClassicSink::put_cell(ItemBytes& out, const maint::CellOut& c) {
  // A false result has left `out` as it was, so the full path below can simply start over.
  if (uint64_t size = 0; quick_cell(out, c, size)) return size;
  // [u, v, value, type, deleted]
  put_list(out, 5);
  put_nat(out, c.u);
  put_nat(out, c.v);
  // What a deletion counts, 9 being approx_size of none; the other cases overwrite it.
  uint64_t size = 9 + 32;
  if (c.tombstone) {
    out.push_back(kNone);
  } else if (c.value) {
    put_value(out, *c.value);
    size = approx_size(*c.value) + 32;
  } else {
    uint64_t approx = 0;
    if (!put_stored(out, c.type_code, c.stored, approx)) {
      // Either the decoder returns a value the short path could not write, or its error ends the
      // call. On an error `out` keeps the part of the cell written so far, so the item has to be
      // given up.
      ORV_ASSIGN(const Val value, decode_stored(c.type_code, c.stored, c.v));
      put_value(out, value);
      approx = approx_size(value);
    }
    size = approx + 32;
  }
  if (c.type_code != 0) {
    put_small(out, c.type_code);
  } else if (typed_ && !c.tombstone) {
    // The cell carries no type of its own, so a typed section takes it from the field that covers
    // this address, and writes none when there is no such field.
    ORV_ASSIGN(std::optional<codec::FieldDef> field, typed_->field_meta_for_address(section_->realm, c.u, c.v));
    if (field && static_cast<int>(field->type) != 0)
      put_small(out, static_cast<int>(field->type));
    else
      out.push_back(kNone);
  } else {
    out.push_back(kNone);
  }
  out.push_back(c.tombstone ? kTrue : kFalse);
  return size;
}

[[gnu::always_inline]] inline Result<void> ClassicSink::take_cell(const maint::CellOut& c, uint8_t lane) {
  uint64_t size = 0;
  // Tried here first, inlined, to spare the usual cell a call; put_cell handles the rest.
  if (!quick_cell(chunk_.body(), c, size)) {
    ORV_ASSIGN(size, put_cell(chunk_.body(), c));
  }
  chunk_.counted();
  chunk_sum_ += size;
  if (chunk_sum_ > kFlushAbove) {
    // An item complete inside the chunk waits for the chunk's end, where
    // `points` would have written it.
    head_.clear();
    put_list(head_, 3);
    put_tag_str(head_, 'S');
    put_small(head_, lane);
    put_list(head_, chunk_.count());
    const std::span<const uint8_t> item = chunk_.with_head(head_);
    // A copy is needed because the span points into chunk_, whose buffer is used again after the
    // reset. The count is kept with it for the totals.
    chunk_done_.emplace_back(std::vector<uint8_t>(item.begin(), item.end()), chunk_.count());
    chunk_.reset();
    chunk_sum_ = 0;
  }
  return {};
}

Result<void> ClassicSink::cell(const Nat&, const maint::CellOut& c, uint8_t lane) { return take_cell(c, lane); }

Result<void> ClassicSink::cells(const Nat&, std::span<const maint::CellOut> cells, uint8_t lane) {
  // An error stops at that cell; the cells taken before it remain pending and unwritten.
  for (const maint::CellOut& c : cells) ORV_TRY(take_cell(c, lane));
  return {};
}

Result<void> ClassicSink::end_cells(const Nat&, uint8_t lane) {
  // Completed items go out before the remainder in chunk_, which keeps the cells in the order they
  // arrived.
  for (auto& [item, count] : chunk_done_) {
    ORV_TRY(w_->push_raw(item));
    w_->cells += count;
  }
  chunk_done_.clear();
  // flush_s resets the item but knows nothing of this sum; left standing, it would cut the next
  // chunk's first item early.
  chunk_sum_ = 0;
  return flush_s(*w_, lane, chunk_, head_);
}

Result<void> ClassicSink::flush(ExWriter& w, uint8_t lane, val::List cells) {
  if (cells.empty()) return {};
  const uint64_t n = cells.size();
  // Gives the same ["S", lane, cells] item as flush_s, from cells that already exist as values.
  ORV_TRY(w.push(Val(val::List{Val("S"), Val(static_cast<int>(lane)), Val(std::move(cells))})));
  w.cells += n;
  return {};
}

Result<void> MathSink::dense(const Nat& realm, const Nat&, dense::DenseRows::Raw&, std::optional<uint64_t>, uint8_t) {
  // A MATH layout's items have no form for dense records, so finding one fails the export instead
  // of dropping data.
  return fail(Kind::Corruption, "MATH realm " + realm.to_string() + " holds dense records");
}

Result<void> MathSink::points(const Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane) {
  const big::BigInt p = realm.to_big();
  const MathTriple* t = nullptr;
  for (const MathTriple& x : triples_)
    if (x.physical_start <= p && p <= x.physical_end) {
      t = &x;
      break;
    }
  // copy_math picks its keys by these same extents, so a realm outside all of them is treated as
  // corruption.
  if (!t) return fail(Kind::Corruption, "realm " + realm.to_string() + " is not part of the MATH layout");
  // The distance into the physical extent is kept: with physical 100 to 109 mapped to logical 7
  // onwards, realm 103 becomes 7 + 3 = 10.
  const Val logical = cell_number(t->logical_start + (p - t->physical_start));
  CellItem& pending = cells_;
  uint64_t sum = 0;
  for (sparse::CellInput& c : cells) {
    // An "M" cell has no deleted flag, so deletions are left out; an item is written only if live
    // cells remain.
    if (c.tombstone) continue;
    ItemBytes& out = pending.body();
    // [u, v, value]
    put_list(out, 3);
    put_nat(out, c.u);
    put_nat(out, c.v);
    put_value(out, c.value);
    pending.counted();
    sum += approx_size(c.value) + 32;
    if (sum > kFlushAbove) {
      ORV_TRY(flush_m(*w_, logical, lane, pending, head_));
      sum = 0;
    }
  }
  return flush_m(*w_, logical, lane, pending, head_);
}

Result<void> MathSink::flush(ExWriter& w, const big::BigInt& logical_realm, uint8_t lane, val::List cells) {
  if (cells.empty()) return {};
  const uint64_t n = cells.size();
  // The value-tree form of flush_m's item, with the same four elements.
  ORV_TRY(w.push(
      Val(val::List{Val("M"), cell_number(logical_realm), Val(static_cast<int>(lane)), Val(std::move(cells))})));
  w.cells += n;
  return {};
}

// ---- export ----

Result<ExportResult> export_from_snapshot(Db& snapshot, const ExportOptions& options, const Db& origin) {
  ORV_ASSIGN(Resolved resolved, resolve_unit(snapshot, options.unit));
  ORV_ASSIGN(Val header, build_header(snapshot, options, resolved));
  const uint8_t codec = options.compress ? container::kCodecZlib : container::kCodecStored;
  // Taken from the origin, as are the folder and the maximum size below; the snapshot supplies the
  // data alone. For a read-only database both are the same handle.
  const config::Config::Exchange& cfg = origin.config.exchange;
  const platform::Durability durability = origin.config.database.durability;

  std::optional<ExWriter> w;
  // A path given by the caller lies outside the folder's rules: no upkeep, no byte budget and no
  // spill.
  if (const ToPath* to = std::get_if<ToPath>(&options.output)) {
    ORV_ASSIGN(container::ContainerWriter c,
               container::ContainerWriter::create(to->path, kExportKind, header, codec, durability, nullptr));
    w.emplace(std::move(c));
    w->file_path = to->path;
  } else {
    const std::string folder = exchange_dirs(origin).export_;
    ORV_TRY(platform::make_folder(folder));
    // A configured quota of 0 means the database's maximum size, not "no room".
    const uint64_t quota = cfg.quota_bytes ? cfg.quota_bytes : origin.max_db_size;
    Upkeep u;
    u.keep_seconds = cfg.keep_seconds;
    u.quota = quota;
    u.evict = cfg.quota_policy;
    // Runs before the budget is created, because the budget starts from the size of the files then
    // in the folder; expired ones should be gone by that time.
    ORV_TRY(u.run(folder));
    ORV_ASSIGN(std::shared_ptr<FolderBudget> budget,
               FolderBudget::create(folder, quota, cfg.quota_policy, cfg.keep_seconds));
    if (std::holds_alternative<ToMemory>(options.output)) {
      ORV_ASSIGN(container::ContainerWriter c, container::ContainerWriter::create_memory(kExportKind, header, codec));
      w.emplace(std::move(c));
      // A memory export starts without a file and moves into the folder once it holds more than
      // spill_limit.
      w->spill_allowed = true;
      w->spill_limit = cfg.memory_bytes;
    } else {
      std::string path = new_export_path(folder);
      ORV_ASSIGN(container::ContainerWriter c,
                 container::ContainerWriter::create(path, kExportKind, header, codec, durability, budget));
      w.emplace(std::move(c));
      w->file_path = std::move(path);
    }
    // A spill needs the folder, budget and durability, so all three must be set before the first
    // push. The budget is moved last because the file branch above still uses it.
    w->export_folder = folder;
    w->budget = std::move(budget);
    w->durability = durability;
  }

  for (size_t i = 0; i < resolved.sections.size(); ++i) {
    // Opens section i; the items that follow belong to it until the next "R".
    ORV_TRY(w->push(Val(val::List{Val("R"), Val(static_cast<uint64_t>(i))})));
    const Section& s = resolved.sections[i];
    if (const auto* c = std::get_if<ClassicSection>(&s)) {
      // Without this check a missing realm would pass as an empty section, since copy_classic
      // skips lanes that have no data.
      if (!snapshot.has_realm(c->realm)) return fail(Kind::Schema, "realm missing");
      ORV_TRY(copy_classic(snapshot, *w, *c));
    } else {
      ORV_TRY(copy_math(snapshot, *w, std::get<MathSection>(s).layout_id));
    }
  }

  Val footer = Val::dict();
  // Read after the last item; a push after this point would leave the footer's checksum and totals
  // behind the content.
  footer.set("items_crc", Val(static_cast<uint64_t>(w->container.item_crc())));
  footer.set("cells", Val(w->cells));
  footer.set("records", Val(w->records));
  footer.set("sections", Val(static_cast<uint64_t>(resolved.sections.size())));

  ExportResult out;
  uint64_t bytes = 0;
  Val path;
  // Asked only now because a memory export may have spilled on the way, in which case it finishes
  // as a file and reports a path.
  const bool in_memory = w->container.in_memory();
  if (in_memory) {
    ORV_ASSIGN(std::vector<uint8_t> data, w->container.finish_memory(footer));
    bytes = data.size();
    out.output = std::move(data);
  } else {
    std::string final_path = w->file_path.value_or(std::string());
    ORV_ASSIGN(bytes, w->container.finish(footer));
    // In the report, path stays none for an export that remained in memory.
    path = Val(final_path);
    out.output = std::move(final_path);
  }
  Val report = Val::dict();
  report.set("unit", resolved.unit);
  report.set("items", Val(w->items));
  report.set("cells", Val(w->cells));
  report.set("records", Val(w->records));
  report.set("bytes", Val(bytes));
  report.set("in_memory", Val(in_memory));
  report.set("path", std::move(path));
  out.report = std::move(report);
  return out;
}

Result<ExportResult> export_data(Db& db, const ExportOptions& options) {
  if (db.closed) return fail(Kind::Orvdb, "database is closed");
  // A read-only handle serves as its own snapshot, so no second one is opened.
  if (db.readonly) return export_from_snapshot(db, options, db);
  OpenOptions o;
  // A writable database is read through a second, read-only handle on the same path. It gets the
  // same layout and key paths and the settings already loaded, so both handles agree on them.
  o.readonly = true;
  o.layout_path = db.system.layout_path;
  o.key_path = db.system.key_path;
  o.preloaded_config = db.config;
  ORV_ASSIGN(Db::Handle snap, Db::open_with(db.path, o));
  // The result is kept rather than returned at once, so that the snapshot is closed after a failed
  // export too. The outcome of the close does not change the result.
  auto r = export_from_snapshot(*snap, options, db);
  (void)snap->close(false);
  return r;
}

}  // namespace orvdb::db::exchange
