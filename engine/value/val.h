// The engine's dynamic value.
//
// `val::Val` is None, Bool, Int (signed 64-bit), BigInt (only outside the
// 64-bit range), Float, Str (UTF-8), Bytes, List or Dict (pairs in insertion
// order, each key once). Equality, numeric order and dictionary keys follow
// Python: True == 1 == 1.0, NaN equals nothing. It is also the in-memory form
// of every JSON document of the system. JSON reading and writing and the
// Python-style texts live in this module too (json.cpp, repr.cpp).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/value/bigint.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::val {

class Val;
using Bytes = std::vector<uint8_t>;
using List = std::vector<Val>;
using Dict = std::vector<std::pair<std::string, Val>>;

enum class Kind : uint8_t { None, Bool, Int, BigInt, Float, Str, Bytes, List, Dict };

// The exact numeric view of a value: an integer of any size or a float.
struct Num {
  // int64_t and BigInt are both integers; BigInt may hold a value inside the
  // 64-bit range (readers accept it as the same number).
  std::variant<int64_t, big::BigInt, double> v;

  bool is_float() const noexcept { return std::holds_alternative<double>(v); }
  std::partial_ordering partial_cmp(const Num& other) const;
};

// Exact order of an integer and a float (unordered for NaN).
std::partial_ordering cmp_int_float(const big::BigInt& i, double f);
std::partial_ordering cmp_int_float(int64_t i, double f);

class Val {
 public:
  using Repr = std::variant<std::monostate, bool, int64_t, big::BigInt, double, std::string, Bytes, List, Dict>;

  Val() noexcept = default;  // None
  Val(std::nullptr_t) noexcept {}
  Val(bool b) noexcept : r_(b) {}
  Val(int v) noexcept : r_(static_cast<int64_t>(v)) {}
  Val(long v) noexcept : r_(static_cast<int64_t>(v)) {}
  Val(long long v) noexcept : r_(static_cast<int64_t>(v)) {}
  Val(unsigned v) noexcept : r_(static_cast<int64_t>(v)) {}
  Val(unsigned long v) : Val(int_(static_cast<__int128>(v))) {}
  Val(unsigned long long v) : Val(int_(static_cast<__int128>(v))) {}
  Val(double f) noexcept : r_(f) {}
  Val(std::string s) noexcept : r_(std::move(s)) {}
  Val(std::string_view s) : r_(std::string(s)) {}
  Val(const char* s) : r_(std::string(s)) {}
  Val(Bytes b) noexcept : r_(std::move(b)) {}
  Val(List l) noexcept : r_(std::move(l)) {}
  Val(Dict d) noexcept : r_(std::move(d)) {}
  Val(const nat::Nat& n) : Val(nat(n)) {}

  // Canonical constructors. (`int` is a C++ keyword, hence `int_`.)
  static Val str(std::string_view s) { return Val(std::string(s)); }
  static Val int_(__int128 v);
  static Val from_bigint(big::BigInt b);
  static Val nat(const nat::Nat& n);
  static Val opt_nat(const nat::Nat* n) { return n ? nat(*n) : Val(); }
  static Val list() { return Val(List{}); }
  static Val dict() { return Val(Dict{}); }

  Kind kind() const noexcept { return static_cast<Kind>(r_.index()); }
  const Repr& repr() const noexcept { return r_; }
  Repr& repr() noexcept { return r_; }

  bool is_none() const noexcept { return kind() == Kind::None; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_int() const noexcept { return kind() == Kind::Int; }
  bool is_bigint() const noexcept { return kind() == Kind::BigInt; }
  bool is_float() const noexcept { return kind() == Kind::Float; }
  bool is_str() const noexcept { return kind() == Kind::Str; }
  bool is_bytes() const noexcept { return kind() == Kind::Bytes; }
  bool is_list() const noexcept { return kind() == Kind::List; }
  bool is_dict() const noexcept { return kind() == Kind::Dict; }

  // Typed payload pointers: nullptr when the value is of another kind.
  const bool* if_bool() const noexcept { return std::get_if<bool>(&r_); }
  const int64_t* if_int() const noexcept { return std::get_if<int64_t>(&r_); }
  const big::BigInt* if_bigint() const noexcept { return std::get_if<big::BigInt>(&r_); }
  const double* if_float() const noexcept { return std::get_if<double>(&r_); }
  const std::string* if_str() const noexcept { return std::get_if<std::string>(&r_); }
  std::string* if_str() noexcept { return std::get_if<std::string>(&r_); }
  const Bytes* if_bytes() const noexcept { return std::get_if<Bytes>(&r_); }
  const List* if_list() const noexcept { return std::get_if<List>(&r_); }
  List* if_list() noexcept { return std::get_if<List>(&r_); }
  const Dict* if_dict() const noexcept { return std::get_if<Dict>(&r_); }
  Dict* if_dict() noexcept { return std::get_if<Dict>(&r_); }

  // Dictionary operations: linear scans over the pairs by exact key bytes.
  Val* get_mut(std::string_view key) noexcept;
  const Val* get(std::string_view key) const noexcept;
  bool contains_key(std::string_view key) const noexcept { return get(key) != nullptr; }
  // Replaces in place or appends; does nothing on a non-Dict.
  void set(std::string_view key, Val v);
  void set(std::string&& key, Val v);
  // A literal key would be ambiguous between the two above.
  void set(const char* key, Val v) { set(std::string_view(key), std::move(v)); }
  std::optional<Val> remove(std::string_view key);
  // Appends to a List; does nothing on other kinds.
  void push(Val v);

  // Accessors; none when the value is not of a fitting kind.
  std::optional<int64_t> as_i64() const noexcept;
  std::optional<nat::Nat> as_nat() const;
  std::optional<big::BigInt> as_bigint() const;
  std::optional<Num> as_number() const;
  bool is_truthy() const noexcept;

  // Python-style texts.
  std::string py_repr() const;
  std::string py_str() const;

  // JSON.
  static Result<Val> from_json(std::string_view text);
  Result<std::string> to_json() const;
  Result<std::string> to_json_unsorted() const;
  Result<void> write_json(std::string& out, bool sort_keys, bool ascii_only) const;

  friend bool operator==(const Val& a, const Val& b);

 private:
  Repr r_;
};

// Python's dictionary-key view of a value: 1, 1.0, True and a BigInt 1 are
// one key; lists and dicts key by their representation text.
class ValKey {
 public:
  explicit ValKey(const Val& v) noexcept : v_(&v) {}
  const Val& value() const noexcept { return *v_; }

  struct Canonical {
    enum class K : uint8_t { None, Int, Float, Text, Bytes, Repr } k;
    big::BigInt i;              // Int (the fast path keeps small values in i64)
    int64_t small = 0;          // Int when fits
    bool small_valid = false;
    uint64_t float_bits = 0;    // Float
    std::string_view borrowed;  // Text, Bytes
    std::string owned;          // Repr
  };
  Canonical canonical() const;

  friend bool operator==(const ValKey& a, const ValKey& b);
  size_t hash() const;

 private:
  const Val* v_;
};

struct ValKeyHash {
  size_t operator()(const ValKey& k) const { return k.hash(); }
};

// Per-process randomly keyed hash of bytes (keys are never stored).
uint64_t keyed_hash(const void* data, size_t len, uint64_t tweak = 0) noexcept;

// Python-style texts of parts of values.
std::string py_str_repr(std::string_view s);
std::string py_bytes_repr(const Bytes& b);
std::string py_float_repr(double f);
void append_py_float_repr(std::string& out, double f);
// Whether a code point is printable in Python's sense (Unicode 16.0).
bool is_printable(uint32_t cp) noexcept;

// Appends one JSON string literal.
void json_str_mode(std::string& out, std::string_view s, bool ascii_only);

// The JSON reader's state (exposed for the reader's own tests and fuzzing).
class JsonParser {
 public:
  explicit JsonParser(std::string_view in) noexcept : in_(in) {}
  Result<Val> value();
  Result<std::string> string();
  Result<uint32_t> hex4();
  size_t pos() const noexcept { return pos_; }

 private:
  friend class Val;
  void skip_ws() noexcept;
  Result<Val> number();
  Result<Val> list();
  Result<Val> dict();
  error::Error err(size_t at, const char* what) const;

  // The reader proper: parses in place and records the first fault in
  // err_at_/err_what_, so no Result is built per element.
  static constexpr uint32_t kMaxDepth = 256;
  bool parse_value(Val& out);
  bool parse_string(std::string& out);
  bool parse_hex4(uint32_t& out);
  bool parse_number(Val& out);
  bool parse_list(Val& out);
  bool parse_dict(Val& out);
  bool fail_at(size_t at, const char* what) noexcept {
    err_at_ = at;
    err_what_ = what;
    return false;
  }

  std::string_view in_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  size_t err_at_ = 0;
  const char* err_what_ = "";
};

}  // namespace orvdb::val

namespace orvdb::query {
// Quoted representation of a text, as `val::py_str_repr`.
inline std::string repr(std::string_view s) { return val::py_str_repr(s); }
}  // namespace orvdb::query
