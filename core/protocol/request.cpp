/*
 * Converts request objects to typed records and back, along with the expectations, journal entries
 * and diff queries that travel in them. Request::from_val finds the index of the "op" name and
 * calls the reader at that index, which fills a fresh record through the fields overload for its
 * type. Request::to_val visits the stored record and runs the same overload with a Writer. Reader
 * and Writer offer the same method names, so most operations need a single field list for both
 * directions. kOpNames, Request::Variant and kReaders must keep one common order, which the static
 * assertions check at compile time. The first failing field ends a read and decides the error.
 */
#include "core/protocol/request.h"

#include <algorithm>
#include <type_traits>

#include "core/protocol/catalog.h"
#include "core/protocol/frame.h"
#include "engine/value/unicode.h"

namespace orvalin::protocol {

using orvdb::val::Dict;
using orvdb::val::Val;

namespace {

error::Error field_error(std::string_view key, std::string_view field) {
  return error::Error::msg(key, {{"field", std::string(field)}});
}

const Val* lookup(const Val& obj, std::string_view key) { return obj.get(key); }

// The integer view of a request number: 0 to 2^63 - 1.
std::optional<uint64_t> as_count(const Val& v) {
  auto i = v.as_i64();
  if (!i || *i < 0) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

}  // namespace

// ---- Field readers ----

Result<std::string> get_str(const Val& obj, std::string_view key) {
  const Val* v = lookup(obj, key);
  if (v == nullptr || !v->is_str()) return fail(field_error("BAD_REQUEST.field_not_text", key));
  return *v->if_str();
}

// An absent field, a null, a negative number and a value without an integer view all end in the
// same error, so -1 is reported just like a field that was not sent.
Result<uint64_t> get_u64(const Val& obj, std::string_view key) {
  const Val* v = lookup(obj, key);
  std::optional<uint64_t> n = v != nullptr ? as_count(*v) : std::nullopt;
  if (!n) return fail(field_error("BAD_REQUEST.field_not_number", key));
  return *n;
}

// A value of another type counts as absent and gives no error. opt_u64 is stricter: there only an
// absent or null field counts as not given.
std::optional<std::string> opt_str(const Val& obj, std::string_view key) {
  const Val* v = lookup(obj, key);
  if (v == nullptr || !v->is_str()) return std::nullopt;
  return *v->if_str();
}

Result<std::optional<uint64_t>> opt_u64(const Val& obj, std::string_view key) {
  const Val* v = lookup(obj, key);
  if (v == nullptr || v->is_none()) return std::optional<uint64_t>();
  std::optional<uint64_t> n = as_count(*v);
  if (!n) return fail(field_error("BAD_REQUEST.field_not_number", key));
  return n;
}

// Takes any value that is not null by its truthiness, so a wrong type is not refused. nullopt
// means absent or null, which lets callers choose their own default.
std::optional<bool> opt_bool(const Val& obj, std::string_view key) {
  const Val* v = lookup(obj, key);
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->is_truthy();
}

// The parts are read one after another and the first bad one is reported: with both realm and lane
// wrong, the error names realm.
Result<model::Addr> get_addr(const Val& obj) {
  ORV_ASSIGN(uint64_t realm, get_u64(obj, "realm"));
  ORV_ASSIGN(uint64_t u, get_u64(obj, "u"));
  ORV_ASSIGN(uint64_t v, get_u64(obj, "v"));
  ORV_ASSIGN(std::string lane_text, get_str(obj, "lane"));
  ORV_ASSIGN(model::Lane lane, model::Lane::parse(lane_text));
  return model::Addr::new_(realm, u, v, lane);
}

// Uses the same four keys that get_addr reads. Writer::addr places them at the top level of a
// request, while write_refs makes an object of them for each list element.
Dict addr_fields(const model::Addr& a) {
  Dict d;
  d.reserve(4);
  d.emplace_back("realm", Val(a.realm));
  d.emplace_back("u", Val(a.u));
  d.emplace_back("v", Val(a.v));
  d.emplace_back("lane", Val(a.lane.name()));
  return d;
}

// ---- Expectations ----

namespace {

constexpr std::string_view kShaPrefix = "sha256:";

// Shared by the request field and the plain text form, so both accept the same spellings. Success
// with an empty optional means that nothing is expected; a value in neither accepted form, or one
// that is not text, is an error.
Result<std::optional<store::Expect>> expect_of(const Val* v) {
  using R = std::optional<store::Expect>;
  if (v == nullptr || v->is_none()) return R();
  if (const std::string* s = v->if_str()) {
    if (*s == "absent") return R(store::Expect::absent());
    // The prefix has 7 characters, so only a text of 71 characters can match. Letters A to F are
    // lowered below, so that both spellings of a digest give the same stored text.
    if (s->size() == kShaPrefix.size() + 64 && s->starts_with(kShaPrefix)) {
      std::string hex = s->substr(kShaPrefix.size());
      for (char& c : hex)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return R(store::Expect::sha256(std::move(hex)));
    }
  }
  return fail(error::Error::msg("BAD_REQUEST.expect"));
}

}  // namespace

Result<std::optional<store::Expect>> expect_from_val(const Val& obj) { return expect_of(lookup(obj, "expect")); }

// The inverse of expect_of: no expectation becomes null, which expect_of reads as none again.
Val expect_to_val(const std::optional<store::Expect>& e) {
  if (!e) return Val();
  if (e->kind == store::Expect::Kind::Absent) return Val("absent");
  return Val(std::string(kShaPrefix) + e->hex);
}

Result<std::optional<store::Expect>> expect_parse(std::string_view text) {
  // Only here does an empty text mean no expectation. An empty "expect" field in a request matches
  // neither accepted form and is refused by expect_of.
  if (text.empty()) return std::optional<store::Expect>();
  const Val v{std::string(text)};
  return expect_of(&v);
}

// ---- Journal entries ----

namespace {

Dict entry_pairs(const model::JournalEntry& e) {
  Dict d;
  // Nine pairs are added here; the tenth place is for the "value" that one entry_to_val overload
  // appends.
  d.reserve(10);
  d.emplace_back("seq", Val(e.seq));
  d.emplace_back("op", Val(e.op.name()));
  d.emplace_back("realm", Val(e.addr.realm));
  d.emplace_back("u", Val(e.addr.u));
  d.emplace_back("v", Val(e.addr.v));
  d.emplace_back("lane", Val(e.addr.lane.name()));
  d.emplace_back("user", Val(e.user));
  d.emplace_back("ts_ms", Val(e.ts_ms));
  d.emplace_back("name", Val(e.name));
  return d;
}

}  // namespace

Val entry_to_val(const model::JournalEntry& e) { return map(entry_pairs(e)); }

Val entry_to_val(const model::JournalEntry& e, const std::optional<std::string>& value) {
  Dict d = entry_pairs(e);
  // The key is written even without a value, as null, whereas the other overload leaves it out.
  // entry_from_val reads both forms as nullopt.
  d.emplace_back("value", value ? Val(*value) : Val());
  return map(std::move(d));
}

Result<std::pair<model::JournalEntry, std::optional<std::string>>> entry_from_val(const Val& obj) {
  model::JournalEntry e;
  ORV_ASSIGN(e.seq, get_u64(obj, "seq"));
  ORV_ASSIGN(std::string op, get_str(obj, "op"));
  ORV_ASSIGN(e.op, model::Op::parse(op));
  ORV_ASSIGN(e.addr.realm, get_u64(obj, "realm"));
  ORV_ASSIGN(e.addr.u, get_u64(obj, "u"));
  ORV_ASSIGN(e.addr.v, get_u64(obj, "v"));
  ORV_ASSIGN(std::string lane, get_str(obj, "lane"));
  ORV_ASSIGN(e.addr.lane, model::Lane::parse(lane));
  ORV_ASSIGN(e.user, get_str(obj, "user"));
  ORV_ASSIGN(e.ts_ms, get_u64(obj, "ts_ms"));
  ORV_ASSIGN(e.name, get_str(obj, "name"));
  // A "value" that is absent, null or not text gives nullopt and does not fail the entry, unlike
  // the fields above, which are all required.
  return std::pair{std::move(e), opt_str(obj, "value")};
}

// ---- The operation table ----

std::optional<size_t> op_index(std::string_view name) noexcept {
  // Turns away names of impossible length before the table is searched. A new operation whose name
  // has fewer than 3 or more than 20 characters would never be found, so these bounds must move
  // with such a name.
  if (name.size() < 3 || name.size() > 20) return std::nullopt;
  // The position returned is also the index of the record type in Request::Variant and of its
  // function in kReaders.
  for (size_t i = 0; i < kOpCount; ++i)
    if (kOpNames[i].size() == name.size() && kOpNames[i] == name) return i;
  return std::nullopt;
}

// ---- Field codecs ----
//
// Each operation lists its fields once, in `fields(v, record)`; the reader
// and the writer walk that list. A reader stops at the first failing field.

namespace {

// How an optional field without value is written.
enum class Omit : uint8_t { null_, absent };

template <class T>
struct Tag {};

// Reads fields from one request object and remembers the first failure, after which the field
// methods do nothing. It holds only a reference to the object, which must outlive it. The constant
// reading lets a fields overload choose its branch with if constexpr, so code that only suits one
// direction is not instantiated for the other.
class Reader {
 public:
  static constexpr bool reading = true;
  explicit Reader(const Val& obj) : obj_(obj) {}

  const Val& obj() const { return obj_; }
  bool failed() const { return err_.has_value(); }
  // Call only when failed() is true, as an empty err_ must not be dereferenced. The optional stays
  // engaged after the move, so failed() remains true.
  error::Error take_error() { return std::move(*err_); }

  // Keeps the first failure; later fields are not looked at.
  template <class T, class U>
  void set(Result<T> r, U& out) {
    // Does not look for an earlier failure and would overwrite it, so callers test failed() first.
    // On failure out keeps the value it had.
    if (!r) {
      err_ = std::move(r.error());
      return;
    }
    out = std::move(*r);
  }
  void fail_with(error::Error e) {
    if (!err_) err_ = std::move(e);
  }

  void num(std::string_view k, uint64_t& x) {
    if (!failed()) set(get_u64(obj_, k), x);
  }
  void num_or(std::string_view k, uint64_t& x, uint64_t def) {
    if (failed()) return;
    // A separate optional is needed to tell "not given" from a number. With def = 30000, an absent
    // or null field gives 30000, a 0 stays 0, and a negative number is a failure.
    std::optional<uint64_t> o;
    set(opt_u64(obj_, k), o);
    x = o.value_or(def);
  }
  // The unnamed Omit matters only when writing. It is accepted here so that one call in a field
  // list compiles for both directions.
  void opt_num(std::string_view k, std::optional<uint64_t>& x, Omit) {
    if (!failed()) set(opt_u64(obj_, k), x);
  }
  void text(std::string_view k, std::string& x) {
    if (!failed()) set(get_str(obj_, k), x);
  }
  // An absent field and one that is not text both become an empty text without a failure; use text
  // for a field that must be there.
  void text_or(std::string_view k, std::string& x) {
    if (!failed()) x = opt_str(obj_, k).value_or(std::string());
  }
  void opt_text(std::string_view k, std::optional<std::string>& x, Omit) {
    if (!failed()) x = opt_str(obj_, k);
  }
  void flag(std::string_view k, bool& x, bool def) {
    if (!failed()) x = opt_bool(obj_, k).value_or(def);
  }
  void opt_flag(std::string_view k, std::optional<bool>& x) {
    if (!failed()) x = opt_bool(obj_, k);
  }
  void addr(model::Addr& a) {
    if (!failed()) set(get_addr(obj_), a);
  }
  void expect(std::optional<store::Expect>& e) {
    if (!failed()) set(expect_from_val(obj_), e);
  }
  // Copies the value without looking at its type. An absent key gives a null value and no failure,
  // so the record cannot tell the two apart.
  void raw(std::string_view k, Val& x) {
    if (failed()) return;
    const Val* v = lookup(obj_, k);
    x = v != nullptr ? *v : Val();
  }

 private:
  const Val& obj_;
  std::optional<error::Error> err_;
};

// Collects pairs in the order of the calls and has no failure state. Repeated keys are not noticed
// here; Request::to_val merges them when it passes the pairs to map.
class Writer {
 public:
  static constexpr bool reading = false;

  Dict& pairs() { return pairs_; }
  Dict take() { return std::move(pairs_); }
  void put(std::string_view k, Val v) { pairs_.emplace_back(std::string(k), std::move(v)); }

  void num(std::string_view k, uint64_t x) { put(k, Val(x)); }
  // The default is ignored and the number is written even when it equals it, so the receiver does
  // not depend on having the same default.
  void num_or(std::string_view k, uint64_t x, uint64_t) { put(k, Val(x)); }
  // With Omit::null_ an empty optional is sent as null, with Omit::absent the key is left out.
  // opt_u64 reads both as nullopt, so the choice changes the text sent but not the record read
  // from it.
  void opt_num(std::string_view k, const std::optional<uint64_t>& x, Omit omit) {
    if (x)
      put(k, Val(*x));
    else if (omit == Omit::null_)
      put(k, Val());
  }
  void text(std::string_view k, const std::string& x) { put(k, Val(x)); }
  void text_or(std::string_view k, const std::string& x) { put(k, Val(x)); }
  void opt_text(std::string_view k, const std::optional<std::string>& x, Omit omit) {
    if (x)
      put(k, Val(*x));
    else if (omit == Omit::null_)
      put(k, Val());
  }
  void flag(std::string_view k, bool x, bool) { put(k, Val(x)); }
  // Has no Omit choice: an empty flag is sent as null, which opt_bool reads as nullopt and so
  // keeps apart from false.
  void opt_flag(std::string_view k, const std::optional<bool>& x) { put(k, x ? Val(*x) : Val()); }
  void addr(const model::Addr& a) {
    for (auto& p : addr_fields(a)) pairs_.push_back(std::move(p));
  }
  void expect(const std::optional<store::Expect>& e) { put("expect", expect_to_val(e)); }
  void raw(std::string_view k, const Val& x) { put(k, x); }

 private:
  Dict pairs_;
};

// ---- Readers and writers of the composite fields ----

// A required list field: absent or not a list is BAD_REQUEST.field_missing.
const orvdb::val::List* required_list(Reader& r, std::string_view k) {
  // The pointer returned points into the request object and is valid only as long as that object
  // is. A null field is refused too, since it is not a list.
  const Val* v = lookup(r.obj(), k);
  if (v == nullptr || !v->is_list()) {
    r.fail_with(field_error("BAD_REQUEST.field_missing", k));
    return nullptr;
  }
  return v->if_list();
}

// An optional list field: absent or null is nullptr without error; another
// type is BAD_REQUEST.field_not_list.
const orvdb::val::List* optional_list(Reader& r, std::string_view k) {
  // nullptr can mean "not given" or "wrong type"; only r.failed() tells them apart.
  const Val* v = lookup(r.obj(), k);
  if (v == nullptr || v->is_none()) return nullptr;
  if (!v->is_list()) {
    r.fail_with(field_error("BAD_REQUEST.field_not_list", k));
    return nullptr;
  }
  return v->if_list();
}

Result<outline::Entry> entry_of(const Val& e) {
  ORV_ASSIGN(uint64_t level, get_u64(e, "level"));
  ORV_ASSIGN(uint64_t k, get_u64(e, "k"));
  // Must come before the narrowing below: 255 fits, but 256 cast to uint8_t would turn into 0 and
  // pass as a valid level.
  if (level >= 256) return fail(error::Error::msg("BAD_REQUEST.level_too_large"));
  return outline::Entry{k, static_cast<uint8_t>(level)};
}

Result<req::TransferCell> cell_of(const Val& e) {
  req::TransferCell c;
  ORV_ASSIGN(c.u, get_u64(e, "u"));
  ORV_ASSIGN(c.v, get_u64(e, "v"));
  ORV_ASSIGN(std::string lane, get_str(e, "lane"));
  ORV_ASSIGN(c.lane, model::Lane::parse(lane));
  ORV_ASSIGN(c.text, get_str(e, "text"));
  return c;
}

// The elements of `list` read with `one`, stopping at the first failure.
template <class T, class F>
void read_elements(Reader& r, const orvdb::val::List* list, std::vector<T>& out, F one) {
  // Without a list, out is left exactly as it was, so a caller with an optional list has to clear
  // it beforehand.
  if (list == nullptr || r.failed()) return;
  out.clear();
  out.reserve(list->size());
  for (const Val& e : *list) {
    auto x = one(e);
    if (!x) {
      // Elements read before the bad one stay in out. That does no harm, because read_op drops the
      // whole record once the reader has failed.
      r.fail_with(std::move(x.error()));
      return;
    }
    out.push_back(std::move(*x));
  }
}

void read_refs(Reader& r, std::vector<model::Addr>& refs) {
  if (r.failed()) return;
  read_elements(r, required_list(r, "refs"), refs, [](const Val& e) { return get_addr(e); });
}
void write_refs(Writer& w, const std::vector<model::Addr>& refs) {
  orvdb::val::List l;
  l.reserve(refs.size());
  for (const auto& a : refs) l.push_back(map(addr_fields(a)));
  w.put("refs", Val(std::move(l)));
}

void read_entries(Reader& r, std::vector<outline::Entry>& entries) {
  if (r.failed()) return;
  // Needed because read_elements does not touch its target when the list is absent or null.
  entries.clear();
  read_elements(r, optional_list(r, "entries"), entries, entry_of);
}
void write_entries(Writer& w, const std::vector<outline::Entry>& entries) {
  orvdb::val::List l;
  l.reserve(entries.size());
  for (const auto& e : entries) l.push_back(map({{"k", Val(e.k)}, {"level", Val(static_cast<int>(e.level))}}));
  w.put("entries", Val(std::move(l)));
}

void read_cells(Reader& r, std::vector<req::TransferCell>& cells) {
  if (r.failed()) return;
  read_elements(r, required_list(r, "cells"), cells, cell_of);
}
void write_cells(Writer& w, const std::vector<req::TransferCell>& cells) {
  orvdb::val::List l;
  l.reserve(cells.size());
  for (const auto& c : cells)
    l.push_back(map({{"u", Val(c.u)}, {"v", Val(c.v)}, {"lane", Val(c.lane.name())}, {"text", Val(c.text)}}));
  w.put("cells", Val(std::move(l)));
}

// Realm numbers of a journal filter: elements that are no count are skipped
// (a negative one could name no realm).
void read_realm_filter(Reader& r, std::optional<std::vector<uint64_t>>& realms) {
  if (r.failed()) return;
  realms.reset();
  const orvdb::val::List* l = optional_list(r, "realms");
  if (l == nullptr) return;
  std::vector<uint64_t> out;
  for (const Val& e : *l)
    if (auto n = as_count(e)) out.push_back(*n);
  // A list that was given yields a vector even if nothing is left in it: [3, -1, 5] becomes 3, 5
  // and [-1] becomes an empty vector. nullopt is kept for "no filter given".
  realms = std::move(out);
}
Val u64_list(const std::vector<uint64_t>& xs) {
  orvdb::val::List l;
  l.reserve(xs.size());
  for (uint64_t x : xs) l.push_back(Val(x));
  return Val(std::move(l));
}

template <class E>
void read_enum_or(Reader& r, std::string_view k, E& x) {
  // When the field is absent or not text, x keeps the value the record was created with. A text
  // that E::parse does not know is a failure.
  if (r.failed()) return;
  if (auto t = opt_str(r.obj(), k)) r.set(E::parse(*t), x);
}
template <class E>
void read_opt_enum(Reader& r, std::string_view k, std::optional<E>& x) {
  if (r.failed()) return;
  // Here an absent field leaves an empty optional instead of a default, so the record shows
  // whether the field was sent.
  x.reset();
  if (auto t = opt_str(r.obj(), k)) r.set(E::parse(*t), x);
}
template <class E>
Val enum_val(const std::optional<E>& x) {
  return x ? Val(x->name()) : Val();
}

// ---- The fields of each operation ----

// Operations without fields.
template <class V, class R>
  requires std::is_empty_v<std::remove_const_t<R>>
void fields(V&, R&) {}

// Written out by hand because a login has two spellings of the protocol offer and two kinds of
// credential, and reading accepts more forms than writing produces.
template <class V, class R>
  requires std::same_as<std::remove_const_t<R>, req::Login>
void fields(V& v, R& r) {
  if constexpr (V::reading) {
    Reader& rd = v;
    // The list form wins; a single "protocol" is looked at only if "protocols" is absent or not a
    // list. Values without an integer view are skipped, so the offer may end up empty without an
    // error here.
    const Val* list = lookup(rd.obj(), "protocols");
    if (list != nullptr && list->is_list()) {
      for (const Val& e : *list->if_list())
        if (auto i = e.as_i64()) r.protocols.push_back(*i);
    } else if (const Val* one = lookup(rd.obj(), "protocol"); one != nullptr) {
      if (auto i = one->as_i64()) r.protocols.push_back(*i);
    }
    // A text token decides the kind of login, and user and password are then not read. A token
    // that is null or not text falls through to the password form, where both fields are required.
    if (auto token = opt_str(rd.obj(), "token")) {
      r.credential = req::TokenLogin{std::move(*token)};
    } else {
      req::PasswordLogin p;
      rd.text("user", p.user);
      rd.text("password", p.password);
      // Leaves before rd.set below, which would overwrite the error about user or password with
      // the outcome of parsing the client.
      if (rd.failed()) return;
      r.credential = std::move(p);
    }
    std::string client = opt_str(rd.obj(), "client").value_or("cli");
    rd.set(model::ClientKind::parse(client), r.client);
    rd.text_or("instance", r.instance);
    rd.flag("want_token", r.want_token, false);
  } else {
    Writer& w = v;
    orvdb::val::List l;
    // Sends the list form even for a single version, so an offer of 2 goes out as "protocols":
    // [2].
    for (int64_t p : r.protocols) l.push_back(Val(static_cast<long long>(p)));
    w.put("protocols", Val(std::move(l)));
    if (const auto* t = std::get_if<req::TokenLogin>(&r.credential)) {
      w.put("token", Val(t->token));
    } else {
      const auto& p = std::get<req::PasswordLogin>(r.credential);
      w.put("user", Val(p.user));
      w.put("password", Val(p.password));
    }
    w.put("client", Val(r.client.name()));
    w.put("instance", Val(r.instance));
    w.put("want_token", Val(r.want_token));
  }
}

// Opens a fields overload for exactly one record type. The const is stripped before comparing
// because Request::to_val visits const records while read_op passes a mutable one. The order of
// calls in a body sets the order of keys when writing and, when reading, which of several bad
// fields is reported.
#define ORV_FIELDS(T)   \
  template <class V, class R> \
    requires std::same_as<std::remove_const_t<R>, req::T> \
  void fields(V& v, R& r)

ORV_FIELDS(RealmCreate) {
  v.num_or("realm", r.realm, 0);
  v.text("name", r.name);
  v.text_or("long", r.long_);
}
ORV_FIELDS(RealmNames) {
  v.num("realm", r.realm);
  v.text("short", r.short_);
  v.text_or("long", r.long_);
}
ORV_FIELDS(UbahnList) { v.num("realm", r.realm); }
ORV_FIELDS(UbahnCreate) {
  v.num("realm", r.realm);
  v.text_or("short", r.short_);
  v.text_or("long", r.long_);
}
ORV_FIELDS(UbahnNames) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.text_or("short", r.short_);
  v.text_or("long", r.long_);
}
ORV_FIELDS(AnchorCreate) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.text("text", r.text);
}
ORV_FIELDS(SnapshotSave) {
  if constexpr (V::reading)
    read_refs(v, r.refs);
  else
    write_refs(v, r.refs);
  // Becomes 1 when absent or null, unlike most number fields here, which are required.
  v.num_or("u", r.u, 1);
  v.text_or("name", r.name);
  v.opt_num("anchor", r.anchor, Omit::null_);
}
ORV_FIELDS(SnapshotList) { v.num("u", r.u); }
ORV_FIELDS(SnapshotGet) {
  v.num("u", r.u);
  v.num("v", r.v);
}
ORV_FIELDS(OutlineGet) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  if constexpr (V::reading) {
    uint64_t lines = 0;
    v.num_or("lines", lines, 0);
    // Limits the number before narrowing it: 256 becomes 3, whereas a bare cast to uint8_t would
    // make it 0. The writing branch sends the stored value as it is.
    r.lines = static_cast<uint8_t>(std::min<uint64_t>(lines, 3));
  } else {
    v.put("lines", Val(static_cast<int>(r.lines)));
  }
}
ORV_FIELDS(OutlineSet) {
  if constexpr (V::reading) {
    // The entries come first when reading: a bad entry wins over a bad realm.
    read_entries(v, r.entries);
    v.num("realm", r.realm);
    v.num("u", r.u);
    v.expect(r.expect);
  } else {
    v.num("realm", r.realm);
    v.num("u", r.u);
    write_entries(v, r.entries);
    v.expect(r.expect);
  }
}
ORV_FIELDS(VersionCreate) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.num("anchor", r.anchor);
  v.text("text", r.text);
}
ORV_FIELDS(AnchorDelete) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.num("anchor", r.anchor);
  v.flag("dry_run", r.dry_run, false);
}
ORV_FIELDS(UbahnClear) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.flag("dry_run", r.dry_run, false);
}
ORV_FIELDS(RealmClear) {
  v.num("realm", r.realm);
  v.flag("dry_run", r.dry_run, false);
}
ORV_FIELDS(RealmCheck) {
  v.num("realm", r.realm);
  v.text("name", r.name);
}
ORV_FIELDS(RealmTransfer) {
  // Cells are read first but written last, so a bad cell is reported ahead of a bad realm while
  // the keys go out with "cells" at the end.
  if constexpr (V::reading) read_cells(v, r.cells);
  v.num("realm", r.realm);
  v.text("name", r.name);
  v.text("transfer", r.transfer);
  // The default is true here, in contrast to the other flags in these lists: leaving the field out
  // asks for creation.
  v.flag("create", r.create, true);
  if constexpr (!V::reading) write_cells(v, r.cells);
}
ORV_FIELDS(Put) {
  v.addr(r.addr);
  v.text("text", r.text);
  v.expect(r.expect);
}
ORV_FIELDS(Append) {
  v.addr(r.addr);
  v.text("text", r.text);
  // An empty text is kept apart from no separator: the first is sent as "sep" with an empty text,
  // the second leaves the key out.
  v.opt_text("sep", r.sep, Omit::absent);
}
ORV_FIELDS(Delete) {
  v.addr(r.addr);
  v.expect(r.expect);
}
ORV_FIELDS(Get) { v.addr(r.addr); }
ORV_FIELDS(Diff) {
  if constexpr (V::reading) {
    // The query takes its keys straight from the request object, beside "op", and not from a
    // nested one. The test for an earlier failure is needed because set would overwrite it.
    if (!v.failed()) v.set(diff::query_from_val(v.obj()), r.query);
  } else {
    for (auto& p : diff::query_fields(r.query)) v.pairs().push_back(std::move(p));
  }
}
ORV_FIELDS(FindAnchor) {
  v.text("text", r.text);
  v.opt_num("realm", r.realm, Omit::absent);
  v.opt_num("u", r.u, Omit::absent);
  v.opt_num("limit", r.limit, Omit::absent);
}
ORV_FIELDS(CellInfo) { v.addr(r.addr); }
ORV_FIELDS(List) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  if constexpr (V::reading) {
    std::string lane;
    v.text("lane", lane);
    // Without this test, parsing the still empty lane would replace the error that "lane" is
    // absent or not text.
    if (!v.failed()) v.set(model::Lane::parse(lane), r.lane);
  } else {
    v.put("lane", Val(r.lane.name()));
  }
}
ORV_FIELDS(Journal) {
  v.num("since", r.since);
  v.num("limit", r.limit);
  v.flag("values", r.values, false);
  // The optional itself decides, not the length: an engaged but empty filter is sent as an empty
  // list, so it does not turn into "no filter" on the way.
  if constexpr (V::reading)
    read_realm_filter(v, r.realms);
  else if (r.realms)
    v.put("realms", u64_list(*r.realms));
}
ORV_FIELDS(Wait) {
  v.num("since", r.since);
  // An absent or null timeout becomes 30000, while an explicit 0 is kept.
  v.num_or("timeout_ms", r.timeout_ms, 30000);
  v.opt_num("health", r.health, Omit::absent);
}
ORV_FIELDS(HealthDays) {
  v.opt_text("from", r.from, Omit::null_);
  v.opt_text("to", r.to, Omit::null_);
}
ORV_FIELDS(LimiterTexts) {
  v.opt_num("have", r.have, Omit::null_);
  v.opt_text("lang", r.lang, Omit::absent);
}
ORV_FIELDS(Search) {
  v.text("query", r.query);
  v.opt_num("limit", r.limit, Omit::null_);
}
ORV_FIELDS(AttachList) {
  v.num("realm", r.realm);
  v.num("u", r.u);
}
ORV_FIELDS(AttachStatus) { v.text("sha256", r.sha256); }
// The four fields are all required, so the first chunk has to send its offset 0 as well. The data
// travels as text and is stored as received, without decoding.
ORV_FIELDS(AttachUpload) {
  v.text("sha256", r.sha256);
  v.num("size", r.size);
  v.num("offset", r.offset);
  v.text("data", r.data);
}
// Settings without a value are left out of the request, and absent or null ones are read as
// nullopt. The record therefore shows which settings were sent, and a 0 counts as sent.
ORV_FIELDS(BackupSettingsSet) {
  v.opt_text("dir", r.dir, Omit::absent);
  v.opt_num("days", r.days, Omit::absent);
  v.opt_num("parts", r.parts, Omit::absent);
  v.opt_num("chains", r.chains, Omit::absent);
  v.opt_num("compact_keep", r.compact_keep, Omit::absent);
}
ORV_FIELDS(BackupRestore) { v.text("folder", r.folder); }
ORV_FIELDS(PackageStatus) { v.text("sha256", r.sha256); }
ORV_FIELDS(PackageUpload) {
  v.text("sha256", r.sha256);
  v.num("size", r.size);
  v.num("offset", r.offset);
  v.text("data", r.data);
}
ORV_FIELDS(PackageImport) {
  v.text("sha256", r.sha256);
  v.num_or("realm", r.realm, 0);
  v.num_or("u", r.u, 0);
  v.text_or("name", r.name);
  v.flag("dry_run", r.dry_run, false);
}
ORV_FIELDS(AttachAdd) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.opt_num("anchor", r.anchor, Omit::null_);
  v.text("name", r.name);
  v.text("sha256", r.sha256);
  v.num("size", r.size);
}
ORV_FIELDS(AttachDownload) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.num("id", r.id);
  v.num("offset", r.offset);
  v.num("len", r.len);
}
ORV_FIELDS(AttachDelete) {
  v.num("realm", r.realm);
  v.num("u", r.u);
  v.num("id", r.id);
}
ORV_FIELDS(ExportItems) { v.num("u", r.u); }
ORV_FIELDS(ExportProfileSave) {
  v.opt_num("anchor", r.anchor, Omit::null_);
  v.text("name", r.name);
  // Handed through unparsed: no type is checked here, and an absent "spec" arrives as null instead
  // of failing the read.
  v.raw("spec", r.spec);
}
ORV_FIELDS(ExportTemplateSave) {
  v.opt_num("anchor", r.anchor, Omit::null_);
  v.text("name", r.name);
  v.text("file", r.file);
  v.text("data", r.data);
}
ORV_FIELDS(ExportDelete) {
  v.num("u", r.u);
  v.num("anchor", r.anchor);
}
ORV_FIELDS(ExportPlan) { v.raw("spec", r.spec); }
ORV_FIELDS(ExportIndex) {
  v.raw("spec", r.spec);
  v.num_or("offset", r.offset, 0);
  v.opt_num("limit", r.limit, Omit::null_);
}
ORV_FIELDS(ExportRun) { v.raw("spec", r.spec); }
ORV_FIELDS(ExportConfigSet) {
  v.opt_text("export_dir", r.export_dir, Omit::null_);
  v.opt_text("template_dir", r.template_dir, Omit::null_);
  v.opt_text("pandoc", r.pandoc, Omit::null_);
}
ORV_FIELDS(Password) {
  v.text("old", r.old);
  v.text("new", r.new_);
}
ORV_FIELDS(UserAdd) {
  v.text("name", r.name);
  v.text("password", r.password);
  // Role and kind may be left out when reading and then keep the defaults of the new record;
  // writing sends both by name.
  if constexpr (V::reading) {
    read_enum_or(v, "role", r.role);
    read_enum_or(v, "kind", r.kind);
  } else {
    v.put("role", Val(r.role.name()));
    v.put("kind", Val(r.kind.name()));
  }
}
// Apart from the name, each field is optional and is sent as null when it has no value.
// "disabled": false is thus a value of its own and differs from leaving the flag open.
ORV_FIELDS(UserUpdate) {
  v.text("name", r.name);
  if constexpr (V::reading) {
    read_opt_enum(v, "role", r.role);
    read_opt_enum(v, "kind", r.kind);
  } else {
    v.put("role", enum_val(r.role));
    v.put("kind", enum_val(r.kind));
  }
  v.opt_flag("headless", r.headless);
  v.opt_num("max_sessions", r.max_sessions, Omit::null_);
  v.opt_flag("disabled", r.disabled);
  v.opt_flag("restricted", r.restricted);
}
ORV_FIELDS(TokenIssue) {
  v.text("user", r.user);
  v.text("name", r.name);
  v.num_or("expires_ms", r.expires_ms, 0);
}
ORV_FIELDS(TokenRevoke) { v.num("id", r.id); }
ORV_FIELDS(Grants) { v.opt_text("user", r.user, Omit::absent); }
// Flags that are not sent are read as false, not as "unchanged": a request with only "read": true
// gives a record with write = false.
ORV_FIELDS(GrantSet) {
  v.text("user", r.user);
  v.num("realm", r.realm);
  v.flag("read", r.read, false);
  v.flag("write", r.write, false);
}
ORV_FIELDS(SettingsSet) {
  v.opt_flag("headless_enabled", r.headless_enabled);
  v.opt_flag("remote_admin", r.remote_admin);
  v.opt_num("session_idle_s", r.session_idle_s, Omit::null_);
  v.opt_num("session_max_s", r.session_max_s, Omit::null_);
  v.opt_num("attach_max_mb", r.attach_max_mb, Omit::null_);
  v.opt_num("ai_realm_limit", r.ai_realm_limit, Omit::null_);
}
ORV_FIELDS(ServerRename) { v.text("server_name", r.server_name); }
ORV_FIELDS(TemplateSave) {
  if constexpr (V::reading) {
    // from_val receives the whole request object because the template's name and rules lie at its
    // top level, next to "op".
    if (!v.failed()) v.set(ladestation::Template::from_val(v.obj()), r.tpl);
  } else {
    v.put("name", Val(orvdb::unicode::trim_white_space(r.tpl.name)));
    // Kept in a named variable because the loop walks a Dict inside it; a temporary would be gone
    // before the first step. The rules must convert to an object, since if_dict() is dereferenced
    // without a test.
    Val rules = r.tpl.rules.to_val();
    for (auto& p : *rules.if_dict()) v.pairs().push_back(std::move(p));
  }
}
ORV_FIELDS(TemplateDelete) { v.text("name", r.name); }

#undef ORV_FIELDS

// The operation names of the table and of the records agree.
template <size_t... I>
constexpr bool names_agree(std::index_sequence<I...>) {
  // Compares name and record type position by position. If two entries were swapped in only one of
  // the lists, op_index would lead to the reader of another operation, so the build stops instead.
  return ((std::variant_alternative_t<I, Request::Variant>::op == kOpNames[I]) && ...);
}
static_assert(std::variant_size_v<Request::Variant> == kOpCount);
static_assert(names_agree(std::make_index_sequence<kOpCount>{}));

template <size_t I>
Result<Request> read_op(const Val& obj) {
  using T = std::variant_alternative_t<I, Request::Variant>;
  // Value-initialised, so that fields which a reader leaves alone, such as a role that was not
  // sent, hold the record's own defaults.
  T rec{};
  Reader rd(obj);
  fields(rd, rec);
  if (rd.failed()) return fail(rd.take_error());
  return Request(Request::Variant(std::in_place_index<I>, std::move(rec)));
}

using ReadFn = Result<Request> (*)(const Val&);
// Builds one function pointer per operation at compile time. The index sequence instantiates
// read_op for each position, so an operation added to the variant and the name table gets its
// entry here without further work.
template <size_t... I>
constexpr std::array<ReadFn, kOpCount> make_readers(std::index_sequence<I...>) {
  return {&read_op<I>...};
}
constexpr auto kReaders = make_readers(std::make_index_sequence<kOpCount>{});

}  // namespace

Result<Request> Request::from_val(const Val& obj) {
  // An absent or non-text "op" is reported as a field error, while a text that is not in the table
  // gives the unknown_op error with that name.
  ORV_ASSIGN(std::string name, get_str(obj, "op"));
  std::optional<size_t> i = op_index(name);
  if (!i) return fail(ops::unknown_op(name));
  return kReaders[*i](obj);
}

Val Request::to_val() const {
  Writer w;
  w.put("op", Val(op()));
  // Records are const here, so the overloads run with const R and the Writer only reads from them.
  std::visit([&w](const auto& r) { fields(w, r); }, v_);
  return map(w.take());
}

}  // namespace orvalin::protocol

// ---- The document-view records that requests carry ----

namespace orvalin::diff {

using orvdb::val::Dict;
using orvdb::val::Val;

Result<Query> query_from_val(const Val& obj) {
  Query q;
  if (const Val* realms = obj.get("realms"); realms != nullptr && !realms->is_none()) {
    if (!realms->is_list())
      return fail(error::Error::msg("BAD_REQUEST.field_not_list", {{"field", "realms"}}));
    for (const Val& e : *realms->if_list())
      if (auto n = e.as_i64(); n && *n > 0) q.realms.push_back(static_cast<uint64_t>(*n));
  }
  ORV_ASSIGN(q.since, protocol::opt_u64(obj, "since"));
  ORV_ASSIGN(q.from_ms, protocol::opt_u64(obj, "from_ms"));
  ORV_ASSIGN(q.to_ms, protocol::opt_u64(obj, "to_ms"));
  q.exclude_self = protocol::opt_bool(obj, "exclude_self").value_or(false);
  q.only_self = protocol::opt_bool(obj, "only_self").value_or(false);
  q.count_only = protocol::opt_bool(obj, "count_only").value_or(false);
  // The checks across fields come last, when each field has been read on its own. Equal bounds
  // pass: 100 to 100 is accepted and 101 to 100 refused. With only one bound given there is
  // nothing to compare.
  if (q.exclude_self && q.only_self) return fail(error::Error::msg("INVALID.diff_self_both"));
  if (q.from_ms && q.to_ms && *q.from_ms > *q.to_ms) return fail(error::Error::msg("INVALID.diff_range"));
  return q;
}

// Writes only what differs from an empty query. Empty lists and false flags can be left out
// because query_from_val reads an absent key as exactly that, so a query with nothing set produces
// no pairs at all.
Dict query_fields(const Query& q) {
  Dict d;
  if (q.since) d.emplace_back("since", Val(*q.since));
  if (q.from_ms) d.emplace_back("from_ms", Val(*q.from_ms));
  if (q.to_ms) d.emplace_back("to_ms", Val(*q.to_ms));
  if (!q.realms.empty()) {
    orvdb::val::List l;
    for (uint64_t r : q.realms) l.push_back(Val(r));
    d.emplace_back("realms", Val(std::move(l)));
  }
  if (q.exclude_self) d.emplace_back("exclude_self", Val(true));
  if (q.only_self) d.emplace_back("only_self", Val(true));
  if (q.count_only) d.emplace_back("count_only", Val(true));
  return d;
}

}  // namespace orvalin::diff

