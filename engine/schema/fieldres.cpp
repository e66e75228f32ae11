/*
 * Finds the declared field of a cell address in two ways that follow one set of rules.
 * `field_resolver` looks up the layout once, does the work that does not depend on v, and returns
 * a variant that `get` then asks for each v. `field_meta_for_address` tries the memo first and on
 * a miss runs `compute_field_meta` without holding the caches lock. A resolver that cannot
 * precompute sends `get` to the per-address query, so a bad placement shows up as an error there
 * and not while the resolver is built.
 */
#include "engine/schema/fieldres.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "engine/schema/routing.h"
#include "engine/schema/db.h"
#include "engine/value/coerce.h"

namespace orvdb::schema {

// Presence decides, not content: a "name" entry holding None gives the text "None", not the
// fallback. The null test comes first because a placement may carry no value.
std::string name_or(const LayoutField& placement, std::string_view fallback) {
  if (placement.f && placement.f->is_dict() && placement.f->contains_key("name")) return placement.name();
  return std::string(fallback);
}

}  // namespace orvdb::schema

namespace orvdb::db {

using codec::FieldDef;
using error::Kind;
using nat::Nat;
using schema::LayoutDef;
using schema::LayoutKind;
using val::Val;

namespace layout {

// Because each number marks its own end, (1, 23, 4) and (12, 3, 4) give different keys, which
// plain joined digits would not.
std::string field_meta_key(const Nat& realm, const Nat& u, const Nat& v) {
  std::vector<uint8_t> out;
  realm.put_vu(out);
  u.put_vu(out);
  v.put_vu(out);
  return std::string(out.begin(), out.end());
}

Result<Nat> coord(const Val& value) {
  std::optional<big::BigInt> n = codec::int_like(value);
  if (!n) return fail(Kind::Type, "int() argument must be a string or a number, not " + value.py_repr());
  if (n->sign() < 0) return Nat(0);
  return Nat::from_big(std::move(*n));
}

}  // namespace layout

namespace {

// (v - 1) mod span in arbitrary precision; none for v 0, which names no cell.
std::optional<Nat> packed_offset(const Nat& v, const Nat& span) {
  if (v.is_small() && span.is_small()) {
    // Must come before the subtraction, which would wrap round for 0. For v 5 and span 3 the next
    // line gives 4 % 3 = 1. The span must not be 0; `packed_span` fails for that.
    if (v.small() == 0) return std::nullopt;
    return Nat((v.small() - 1) % span.small());
  }
  std::optional<Nat> below = Nat::checked_sub(v, Nat(1));
  if (!below) return std::nullopt;
  return Nat::div_rem(*below, span).second;
}

const FieldDef* extension_field(const Db& db, const Nat& realm, const Nat& v) {
  auto it = db.extensions.find(std::make_pair(realm, v));
  return it == db.extensions.end() ? nullptr : &it->second.field;
}

// A missing shape id and an id that names no shape both give null, so callers go on to the
// extension fields in either case.
const schema::ShapeDef* layout_shape(const Db& db, const LayoutDef& l) {
  if (!l.shape_id) return nullptr;
  auto it = db.shapes.find(*l.shape_id);
  return it == db.shapes.end() ? nullptr : &it->second;
}

std::string column_default(const Nat& u) { return 'u' + u.to_string(); }
std::string packed_default(int64_t offset) { return "offset_" + std::to_string(offset); }

// Stops at the first placement of u. An unreadable placement after it goes unnoticed, while one
// before it hands every v to the per-address query, which meets the same placement and reports its
// error.
layout::FieldResolver column_resolver(const LayoutDef& l, const Nat& u) {
  for (const schema::LayoutField& f : l.fields()) {
    Result<Nat> at = f.u();
    if (!at) return {layout::FieldResolver::PerAddress{}};
    if (*at != u) continue;
    Result<FieldDef> field = f.to_field(Nat(1), schema::name_or(f, column_default(u)));
    if (!field) return {layout::FieldResolver::PerAddress{}};
    return {layout::FieldResolver::Column{std::move(*field)}};
  }
  return {layout::FieldResolver::Column{}};
}

// Reads the whole list, since a later `get` may ask for any offset. One unreadable placement
// therefore makes the whole layout per-address, even for offsets whose own placements are fine.
layout::FieldResolver packed_resolver(const LayoutDef& l) {
  Result<Nat> span = l.packed_span();
  if (!span) return {layout::FieldResolver::PerAddress{}};
  layout::FieldResolver::Packed packed{std::move(*span), {}};
  std::unordered_set<int64_t> seen;
  for (const schema::LayoutField& f : l.fields()) {
    Result<int64_t> offset = f.offset();
    if (!offset) return {layout::FieldResolver::PerAddress{}};
    // A remainder is never negative, so a negative offset can match no cell. A repeated offset is
    // skipped before `to_field`, so a bad type in it does no harm.
    if (*offset < 0 || !seen.insert(*offset).second) continue;
    Result<FieldDef> field = f.to_field(Nat(1), schema::name_or(f, packed_default(*offset)));
    if (!field) return {layout::FieldResolver::PerAddress{}};
    packed.fields.emplace_back(static_cast<uint64_t>(*offset), std::move(*field));
  }
  std::sort(packed.fields.begin(), packed.fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return {std::move(packed)};
}

Result<std::optional<FieldDef>> custom_field(const Db& db, const LayoutDef& l, const Nat& realm, const Nat& u,
                                             const Nat& v) {
  auto it = db.layout_plugins.find(l.plugin);
  // No plug-in, a null entry and a plug-in without this capability all mean no field, not an
  // error.
  if (it == db.layout_plugins.end() || !it->second || !it->second->supports(plugin::kAnswersFieldTypes)) {
    return std::optional<FieldDef>();
  }
  Val address = Val::dict();
  address.set("realm", Val::nat(realm));
  address.set("u", Val::nat(u));
  address.set("v", Val::nat(v));
  ORV_ASSIGN(Val answer, it->second->field_type(l, address));
  // Tested before the conversion to text, so that 0 or an empty list means no field and is not
  // looked up as a type name.
  if (!answer.is_truthy()) return std::optional<FieldDef>();
  std::string name = answer.py_str();
  std::optional<codec::TypeCode> type = codec::TypeCode::from_name(name);
  if (!type) return fail(Kind::Schema, "unknown data type '" + name + "'");
  FieldDef out;
  out.v = v;
  out.name = 'v' + v.to_string();
  out.type = *type;
  return std::optional<FieldDef>(std::move(out));
}

// The copy frees the answer from the schema maps, so the memo can keep it.
std::optional<FieldDef> copy_of(const FieldDef* f) { return f ? std::optional<FieldDef>(*f) : std::nullopt; }

}  // namespace

layout::FieldResolver Db::field_resolver(const Nat& realm, const Nat& u) const {
  const LayoutDef* l = layout_at(realm, u);
  if (!l) return {layout::FieldResolver::NoLayout{}};
  switch (l->kind) {
    case LayoutKind::CLASSIC:
      return {layout::FieldResolver::Classic{realm, layout_shape(*this, *l)}};
    case LayoutKind::COLUMN:
      return column_resolver(*l, u);
    case LayoutKind::PACKED:
      return packed_resolver(*l);
    case LayoutKind::CUSTOM:
      break;
  }
  return {layout::FieldResolver::PerAddress{}};
}

// Pass the realm and u the resolver was built for. COLUMN and PACKED answers look at neither, so a
// mismatch would go unnoticed. Their answers point into this resolver, which must outlive them.
Result<layout::FieldRef> layout::FieldResolver::get(const Db& db, const Nat& realm, const Nat& u,
                                                    const Nat& v) const {
  using R = layout::FieldRef;
  if (std::holds_alternative<NoLayout>(variant)) return R::shared(extension_field(db, realm, v));
  if (const Classic* c = std::get_if<Classic>(&variant)) {
    if (c->shape) {
      if (const FieldDef* f = c->shape->by_v(v)) return R::shared(f);
    }
    return R::shared(extension_field(db, c->realm, v));
  }
  if (const Column* c = std::get_if<Column>(&variant)) return R::shared(c->field ? &*c->field : nullptr);
  if (const Packed* p = std::get_if<Packed>(&variant)) {
    std::optional<Nat> o = packed_offset(v, p->span);
    if (!o || !o->is_small()) return R();
    auto it = std::lower_bound(p->fields.begin(), p->fields.end(), o->small(),
                               [](const auto& e, uint64_t key) { return e.first < key; });
    // `lower_bound` gives the first offset not below o, which may be a larger one: with offsets 0
    // and 4, o = 2 lands on 4.
    if (it == p->fields.end() || it->first != o->small()) return R();
    return R::shared(&it->second);
  }
  ORV_ASSIGN(std::optional<FieldDef> f, db.field_meta_for_address(realm, u, v));
  return R::owned(std::move(f));
}

// Applies the rules to one address without the memo. Placements are read in order up to the first
// match, so an address can have an answer here although the resolver gave up on its layout.
Result<std::optional<FieldDef>> Db::compute_field_meta(const Nat& realm, const Nat& u, const Nat& v) const {
  const LayoutDef* l = layout_at(realm, u);
  if (!l) return copy_of(extension_field(*this, realm, v));
  switch (l->kind) {
    case LayoutKind::CLASSIC: {
      if (const schema::ShapeDef* shape = layout_shape(*this, *l)) {
        if (const FieldDef* f = shape->by_v(v)) return std::optional<FieldDef>(*f);
      }
      return copy_of(extension_field(*this, realm, v));
    }
    case LayoutKind::COLUMN:
      for (const schema::LayoutField& f : l->fields()) {
        ORV_ASSIGN(Nat at, f.u());
        if (at != u) continue;
        ORV_ASSIGN(FieldDef field, f.to_field(v, schema::name_or(f, column_default(u))));
        return std::optional<FieldDef>(std::move(field));
      }
      return std::optional<FieldDef>();
    case LayoutKind::PACKED: {
      ORV_ASSIGN(Nat span, l->packed_span());
      std::optional<Nat> o = packed_offset(v, span);
      if (!o) return std::optional<FieldDef>();
      for (const schema::LayoutField& f : l->fields()) {
        ORV_ASSIGN(int64_t offset, f.offset());
        // The sign test guards the cast, which would turn -1 into the largest uint64_t.
        if (offset < 0 || !o->is_small() || static_cast<uint64_t>(offset) != o->small()) continue;
        ORV_ASSIGN(FieldDef field, f.to_field(v, schema::name_or(f, packed_default(offset))));
        return std::optional<FieldDef>(std::move(field));
      }
      return std::optional<FieldDef>();
    }
    case LayoutKind::CUSTOM:
      return custom_field(*this, *l, realm, u, v);
  }
  return std::optional<FieldDef>();
}

Result<std::optional<FieldDef>> Db::field_meta_for_address(const Nat& realm, const Nat& u, const Nat& v) const {
  std::string key = layout::field_meta_key(realm, u, v);
  {
    CacheGuard g(*caches);
    const uint64_t tick = ++g->field_meta_lookups;
    auto it = g->field_meta.find(key);
    if (it != g->field_meta.end()) {
      if (const auto* e = dynamic_cast<const layout::FieldMetaEntry*>(it->second.get())) {
        e->tick = tick;
        return e->field;
      }
    }
  }
  // A failure returns here, before the store, so the next call for this address computes again.
  // With the lock released, two callers may compute the same answer; the later store replaces the
  // earlier one.
  ORV_ASSIGN(std::optional<FieldDef> answer, compute_field_meta(realm, u, v));
  {
    CacheGuard g(*caches);
    auto& memo = g->field_meta;
    if (memo.size() > layout::kFieldMetaLimit) {
      // Drop the older half: everything used at or before the median tick.
      auto tick_of = [](const std::shared_ptr<const Decoded>& d) -> uint64_t {
        const auto* e = dynamic_cast<const layout::FieldMetaEntry*>(d.get());
        return e ? e->tick : 0;
      };
      std::vector<uint64_t> ticks;
      ticks.reserve(memo.size());
      for (const auto& [k, d] : memo) ticks.push_back(tick_of(d));
      // With 49153 entries this is index 24576, so 24577 entries go and 24576 stay. Ticks are
      // unique, as each comes from its own increment under the lock.
      auto mid = ticks.begin() + static_cast<std::ptrdiff_t>(ticks.size() / 2);
      std::nth_element(ticks.begin(), mid, ticks.end());
      const uint64_t median = *mid;
      std::erase_if(memo, [&](const auto& kv) { return tick_of(kv.second) <= median; });
    }
    // A fresh tick, taken after the trim, makes the new entry the most recently used one.
    const uint64_t tick = ++g->field_meta_lookups;
    memo.insert_or_assign(std::move(key), std::make_shared<const layout::FieldMetaEntry>(answer, tick));
  }
  return answer;
}

}  // namespace orvdb::db
