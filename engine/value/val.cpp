// Constructors, dictionary operations, accessors, equality and numeric order
// of `val::Val`. Keys, hashing: valkey.cpp; texts: repr.cpp; JSON: json.cpp.
#include <cmath>

#include "engine/value/val.h"

namespace orvdb::val {

namespace {

// Turns a three-way sign into an ordering. Any negative or positive number will do, and unordered
// never comes out, so NaN has to be settled before this is called.
std::partial_ordering from_int(int c) {
  return c < 0 ? std::partial_ordering::less : c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

}  // namespace

// Keeps the rule that a BigInt built here lies outside the 64-bit range: INT64_MAX stays an Int,
// INT64_MAX + 1 becomes a BigInt. The argument is 128 bits wide so that both sides of the edge can
// be passed and compared without overflow.
Val Val::int_(__int128 v) {
  if (v >= INT64_MIN && v <= INT64_MAX) return Val(static_cast<int64_t>(v));
  Val out;
  out.r_ = big::BigInt::from_i128(v);
  return out;
}

// The range test comes before the move, because b is read by it and is given up afterwards.
Val Val::from_bigint(big::BigInt b) {
  if (b.fits_i64()) return Val(b.to_i64());
  Val out;
  out.r_ = std::move(b);
  return out;
}

// A small Nat can still exceed the signed range. Without the second test 2^63 would be cast to
// INT64_MIN; it takes the BigInt path instead.
Val Val::nat(const nat::Nat& n) {
  if (n.is_small() && n.small() <= static_cast<uint64_t>(INT64_MAX)) return Val(static_cast<int64_t>(n.small()));
  Val out;
  out.r_ = n.to_big();
  return out;
}

// The pointer refers into the dictionary's own vector, so an append that reallocates or a removal
// can leave it dangling. A null result means either an absent key or a value that is no Dict.
Val* Val::get_mut(std::string_view key) noexcept {
  auto* d = if_dict();
  if (!d) return nullptr;
  for (auto& [k, v] : *d)
    if (k == key) return &v;
  return nullptr;
}

// The cast only shares the scan: get_mut itself changes nothing, and the result is const again.
const Val* Val::get(std::string_view key) const noexcept { return const_cast<Val*>(this)->get_mut(key); }

void Val::set(std::string_view key, Val v) {
  auto* d = if_dict();
  if (!d) return;
  for (auto& [k, old] : *d)
    if (k == key) {
      old = std::move(v);
      return;
    }
  d->emplace_back(std::string(key), std::move(v));
}

// Takes over the caller's string only when a new pair is appended. If the key exists, or this is
// no Dict, the string is left as it was.
void Val::set(std::string&& key, Val v) {
  auto* d = if_dict();
  if (!d) return;
  for (auto& [k, old] : *d)
    if (k == key) {
      old = std::move(v);
      return;
    }
  d->emplace_back(std::move(key), std::move(v));
}

// Erasing shifts the later pairs down, so insertion order survives at a cost linear in the size.
std::optional<Val> Val::remove(std::string_view key) {
  auto* d = if_dict();
  if (!d) return std::nullopt;
  for (auto it = d->begin(); it != d->end(); ++it)
    if (it->first == key) {
      // The value has to be moved out first, since erase overwrites or destroys the pair it sits
      // in.
      Val v = std::move(it->second);
      d->erase(it);
      return v;
    }
  return std::nullopt;
}

void Val::push(Val v) {
  if (auto* l = if_list()) l->push_back(std::move(v));
}

// A Float gives none even when it is whole, so 3.0 is not read as 3. A BigInt is tested by its
// range, not refused by its kind, because one holding a small number may occur.
std::optional<int64_t> Val::as_i64() const noexcept {
  switch (kind()) {
    case Kind::Bool: return *if_bool() ? 1 : 0;
    case Kind::Int: return *if_int();
    case Kind::BigInt:
      if (if_bigint()->fits_i64()) return if_bigint()->to_i64();
      return std::nullopt;
    default: return std::nullopt;
  }
}

std::optional<nat::Nat> Val::as_nat() const {
  switch (kind()) {
    case Kind::Bool: return nat::Nat(*if_bool() ? 1u : 0u);
    case Kind::Int:
      // The sign is checked before the cast, which would turn -1 into 2^64 - 1.
      if (*if_int() < 0) return std::nullopt;
      return nat::Nat(static_cast<uint64_t>(*if_int()));
    case Kind::BigInt: return nat::Nat::from_bigint(*if_bigint());
    default: return std::nullopt;
  }
}

std::optional<big::BigInt> Val::as_bigint() const {
  switch (kind()) {
    case Kind::Bool: return big::BigInt(*if_bool() ? 1 : 0);
    case Kind::Int: return big::BigInt(*if_int());
    case Kind::BigInt: return *if_bigint();
    default: return std::nullopt;
  }
}

// Bool becomes the integer 0 or 1 here, which is how True == 1 == 1.0 comes about in operator==.
std::optional<Num> Val::as_number() const {
  switch (kind()) {
    case Kind::Bool: return Num{int64_t(*if_bool() ? 1 : 0)};
    case Kind::Int: return Num{*if_int()};
    case Kind::BigInt: return Num{*if_bigint()};
    case Kind::Float: return Num{*if_float()};
    default: return std::nullopt;
  }
}

bool Val::is_truthy() const noexcept {
  switch (kind()) {
    case Kind::None: return false;
    case Kind::Bool: return *if_bool();
    case Kind::Int: return *if_int() != 0;
    case Kind::BigInt: return !if_bigint()->is_zero();
    case Kind::Float: return *if_float() != 0.0;  // NaN is true
    case Kind::Str: return !if_str()->empty();
    case Kind::Bytes: return !if_bytes()->empty();
    case Kind::List: return !if_list()->empty();
    case Kind::Dict: return !if_dict()->empty();
  }
  return false;
}

// Compares through the floor of f, so the integer is never rounded to a double. For -1 against
// -0.5 the floor is -1, the integers tie, and the lost fraction makes the integer less. For 0
// against -0.5 the floor is still -1 and 0 is greater.
std::partial_ordering cmp_int_float(int64_t i, double f) {
  if (std::isnan(f)) return std::partial_ordering::unordered;
  if (std::isinf(f)) return f > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  double fl = std::floor(f);
  // Doubles in [-2^63, 2^63) convert exactly; outside, the integer is
  // strictly between or beyond.
  if (fl >= 9223372036854775808.0) return std::partial_ordering::less;
  // The bound is strict because -2^63 is itself an int64_t and converts exactly. These two range
  // checks must precede the cast, which is undefined for values that do not fit.
  if (fl < -9223372036854775808.0) return std::partial_ordering::greater;
  int64_t fi = static_cast<int64_t>(fl);
  if (i != fi) return from_int(i < fi ? -1 : 1);
  return fl < f ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

// Same method without the range checks, as a BigInt can hold the floor of any finite double.
// Infinities must be gone by then, having no integer value.
std::partial_ordering cmp_int_float(const big::BigInt& i, double f) {
  if (std::isnan(f)) return std::partial_ordering::unordered;
  if (std::isinf(f)) return f > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  double fl = std::floor(f);
  big::BigInt fi = big::BigInt::from_integral_double(fl);
  auto c = i <=> fi;
  if (c != 0) return c;
  return fl < f ? std::partial_ordering::less : std::partial_ordering::equivalent;
}

std::partial_ordering Num::partial_cmp(const Num& o) const {
  const double* fa = std::get_if<double>(&v);
  const double* fb = std::get_if<double>(&o.v);
  if (fa && fb) return *fa <=> *fb;
  if (fb) {
    if (auto* ia = std::get_if<int64_t>(&v)) return cmp_int_float(*ia, *fb);
    return cmp_int_float(std::get<big::BigInt>(v), *fb);
  }
  // The helper wants the integer first, so the operands are swapped and the answer is turned
  // round. For 3.5 against 3 it says 3 is less, which becomes greater; equivalent and unordered
  // pass through.
  if (fa) {
    std::partial_ordering r = std::partial_ordering::unordered;
    if (auto* ib = std::get_if<int64_t>(&o.v))
      r = cmp_int_float(*ib, *fa);
    else
      r = cmp_int_float(std::get<big::BigInt>(o.v), *fa);
    if (r == std::partial_ordering::less) return std::partial_ordering::greater;
    if (r == std::partial_ordering::greater) return std::partial_ordering::less;
    return r;
  }
  const int64_t* ia = std::get_if<int64_t>(&v);
  const int64_t* ib = std::get_if<int64_t>(&o.v);
  if (ia && ib) return from_int(*ia < *ib ? -1 : *ia > *ib ? 1 : 0);
  if (ia) {
    const big::BigInt& b = std::get<big::BigInt>(o.v);
    if (b.fits_i64()) return from_int(*ia < b.to_i64() ? -1 : *ia > b.to_i64());
    // A BigInt outside the 64-bit range lies beyond every int64_t, so its sign alone decides.
    return b.sign() > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
  }
  if (ib) {
    const big::BigInt& a = std::get<big::BigInt>(v);
    if (a.fits_i64()) return from_int(a.to_i64() < *ib ? -1 : a.to_i64() > *ib);
    return a.sign() > 0 ? std::partial_ordering::greater : std::partial_ordering::less;
  }
  return std::get<big::BigInt>(v) <=> std::get<big::BigInt>(o.v);
}

// After the shortcut for two Ints, each non-numeric kind is settled in turn. Testing ka == kb
// first also keeps the typed pointers from being dereferenced when null.
bool operator==(const Val& a, const Val& b) {
  Kind ka = a.kind(), kb = b.kind();
  if (ka == Kind::Int && kb == Kind::Int) return *a.if_int() == *b.if_int();
  if (ka == Kind::None || kb == Kind::None) return ka == kb;
  if (ka == Kind::Str || kb == Kind::Str) return ka == kb && *a.if_str() == *b.if_str();
  if (ka == Kind::Bytes || kb == Kind::Bytes) return ka == kb && *a.if_bytes() == *b.if_bytes();
  if (ka == Kind::List || kb == Kind::List) {
    if (ka != kb) return false;
    const List& la = *a.if_list();
    const List& lb = *b.if_list();
    if (la.size() != lb.size()) return false;
    for (size_t i = 0; i < la.size(); ++i)
      if (!(la[i] == lb[i])) return false;
    return true;
  }
  if (ka == Kind::Dict || kb == Kind::Dict) {
    if (ka != kb) return false;
    const Dict& da = *a.if_dict();
    if (da.size() != b.if_dict()->size()) return false;
    // Pair order does not matter. With equal sizes and each key present once, finding all of a's
    // keys in b is enough. Each lookup is a linear scan, so the cost grows with the square of the
    // size.
    for (const auto& [k, v] : da) {
      const Val* w = b.get(k);
      if (!w || !(v == *w)) return false;
    }
    return true;
  }
  // Only Bool, Int, BigInt and Float get this far. NaN compares as unordered and so equals
  // nothing, itself included.
  auto na = a.as_number();
  auto nb = b.as_number();
  if (!na || !nb) return false;
  return na->partial_cmp(*nb) == std::partial_ordering::equivalent;
}

}  // namespace orvdb::val
