/*
 * Works out the coordinates of a cell from realm, u and local v, and hands them out as dictionary
 * fields. dynadron_address checks its inputs, maps local v to the global v, and computes the
 * remaining coordinates from u and that global v. It first tries machine words and falls back to
 * Nat arithmetic, which gives the same values, when something does not fit. The checks have to
 * come first, because the subtractions further down dereference their result without testing it.
 */
#include "engine/value/address.h"

#include <string>

namespace orvdb::address {

using nat::Nat;

namespace {

// A 128-bit value as a canonical Nat (Big only from 2^64 on).
Nat from_u128(unsigned __int128 x) {
  if ((x >> 64) == 0) return Nat(static_cast<uint64_t>(x));
  return Nat::from_big(big::BigInt::from_u128(x));
}

// G, NL and NR when u and v are words. None when G overflows 64 bits or NR
// overflows 128 bits; the caller then takes the big-integer path.
bool n_pair_small(uint64_t u, uint64_t v, NPair& out) {
  uint64_t g;
  if (__builtin_add_overflow(u, v, &g)) return false;
  // The cast widens g before the multiplication. The largest g, 2^64 - 1, has the square 2^128 -
  // 2^65 + 1, so the product fits in 128 bits.
  unsigned __int128 g2 = static_cast<unsigned __int128>(g) * g;
  unsigned __int128 nr;
  if (__builtin_add_overflow(g2, static_cast<unsigned __int128>(v), &nr)) return false;
  // Written only after both checks have passed, so a false return leaves `out` as it was.
  out.G = Nat(g);
  out.NL = from_u128(g2 - u);  // g2 >= g >= u
  out.NR = from_u128(nr);
  return true;
}

}  // namespace

const Nat& realm_span() {
  static const Nat span = Nat::pow10(100);
  return span;
}

const Nat& unbounded_width() {
  static const Nat width = Nat::pow10(200);
  return width;
}

Result<void> require_positive(std::string_view name, const Nat& n) {
  // A Nat is Big only from 2^64 on, so zero can only appear in the small form.
  if (n.is_small() && n.small() == 0) {
    std::string msg(name);
    msg += " must be > 0";
    return fail(error::Kind::Value, std::move(msg));
  }
  return {};
}

Result<void> validate_local_v(const Nat& local_v, const Nat* realm) {
  if (local_v.is_small()) {
    if (local_v.small() == 0) return fail(error::Kind::RealmLimit, "local v must start at 1");
    return {};  // every word lies below 10^100
  }
  // Strictly greater, so 10^100 itself is accepted as the last position.
  if (Nat::cmp(local_v, realm_span()) > 0) {
    std::string msg;
    if (realm) {
      msg += "Realm ";
      msg += realm->to_string();
      msg += ": ";
    }
    msg += "local v limit reached. Allowed range is 1..10^100; use the next realm for further v positions.";
    return fail(error::Kind::RealmLimit, std::move(msg));
  }
  return {};
}

Nat global_v_unchecked(const Nat& realm, const Nat& local_v) {
  if (realm.is_small() && realm.small() <= 1) return local_v;
  // Realm 3 with local v 5 gives 2 * 10^100 + 5. A realm that is not small is at least 2^64, so
  // the subtraction has a result to dereference.
  Nat before = realm.is_small() ? Nat(realm.small() - 1) : *Nat::checked_sub(realm, Nat(1));
  return Nat::add(Nat::mul(before, realm_span()), local_v);
}

NPair n_pair(const Nat& u, const Nat& v) {
  NPair out;
  if (u.is_small() && v.is_small() && n_pair_small(u.small(), v.small(), out)) return out;
  out.G = Nat::add(u, v);
  Nat g2 = Nat::mul(out.G, out.G);
  out.NL = *Nat::checked_sub(g2, u);  // G >= u, so G^2 >= u
  out.NR = Nat::add(g2, v);
  return out;
}

Result<DynAddress> dynadron_address(const Nat& realm, const Nat& u, const Nat& local_v) {
  ORV_TRY(require_positive("realm_id", realm));
  ORV_TRY(require_positive("u", u));
  ORV_TRY(validate_local_v(local_v, &realm));

  DynAddress a;
  a.realm = realm;
  a.u = u;
  a.v_local = local_v;
  a.v = global_v_unchecked(realm, local_v);

  // Realm 1 with word-sized u and v: everything stays in machine words.
  uint64_t sb;
  // This tests the global v, so cells of realm 2 and up take the path below whatever their local
  // v. u + 2 overflows for the two largest words.
  if (a.v.is_small() && u.is_small() && !__builtin_add_overflow(u.small(), uint64_t{2}, &sb)) {
    NPair n;
    if (n_pair_small(u.small(), a.v.small(), n)) {
      uint64_t station = a.v.small() - 1;  // v >= 1
      a.G = std::move(n.G);
      a.NL = std::move(n.NL);
      a.NR = std::move(n.NR);
      // For u 2 and v 7: station 6, stufenbreite 4, stufe 6 / 4 + 1 = 2, stufenstation 6 % 4 = 2.
      a.station = Nat(station);
      a.stufenbreite = Nat(sb);
      a.stufe = Nat(station / sb + 1);  // sb >= 3, so no overflow
      a.stufenstation = Nat(station % sb);
      return a;
    }
  }

  NPair n = n_pair(u, a.v);
  a.G = std::move(n.G);
  a.NL = std::move(n.NL);
  a.NR = std::move(n.NR);
  a.station = *Nat::checked_sub(a.v, Nat(1));
  a.stufenbreite = Nat::add_u64(u, 2);
  auto [q, m] = Nat::div_rem(a.station, a.stufenbreite);
  a.stufe = Nat::add_u64(q, 1);
  a.stufenstation = std::move(m);
  return a;
}

namespace {

// Fixes the names and the order of the fields for both to_val and flatten_into.
template <class F>
void each_field(const DynAddress& a, F&& f) {
  f("realm", a.realm);
  f("u", a.u);
  f("v_local", a.v_local);
  f("v", a.v);
  f("G", a.G);
  f("station", a.station);
  f("stufenbreite", a.stufenbreite);
  f("stufe", a.stufe);
  f("stufenstation", a.stufenstation);
  f("NL", a.NL);
  f("NR", a.NR);
}

}  // namespace

val::Val DynAddress::to_val() const {
  val::Dict d;
  d.reserve(11);
  each_field(*this, [&](const char* key, const Nat& n) { d.emplace_back(key, val::Val::nat(n)); });
  return val::Val(std::move(d));
}

void DynAddress::flatten_into(val::Val& dict) const {
  if (!dict.is_dict()) return;
  std::string key;
  each_field(*this, [&](const char* name, const Nat& n) {
    // assign replaces the name left by the previous field, so one buffer serves all of them.
    key.assign("_dyn_");
    key += name;
    dict.set(std::string_view(key), val::Val::nat(n));
  });
}

}  // namespace orvdb::address
