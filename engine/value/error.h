// The engine's error value and its Result type.
//
// Every fallible engine call returns `orvdb::Result<T>`: the value or exactly
// one `orvdb::error::Error`. The error is a closed set of kinds; most carry a
// complete message text written by the raiser, a few carry an I/O error, a
// path, a machine-readable code or an opaque foreign payload. `to_string()` is
// the one text meant for people.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "engine/value/expected.h"

namespace orvdb::error {

// Declaration order is fixed; it is never stored or sent.
enum class Kind : uint8_t {
  Orvdb,
  Corruption,
  Schema,
  StaleIndex,
  RealmLimit,
  Address,
  Value,
  Key,
  Index,
  Type,
  NotFound,
  Exists,
  Locked,
  SizeLimit,
  MathSyntax,
  MathDomain,
  LayoutState,
  RealmBudget,
  StalePlan,
  AllocationConflict,
  MappingFrozen,
  MathCellConflict,
  MathLayoutNotFound,
  IndexConfig,
  Query,
  QueryPlan,
  QueryDomain,
  SqlSyntax,
  QueryLimit,
  ResourceLimit,
  Exchange,
  Memory,
  Io,
  IoPath,
  IoHint,
  Foreign,
};

const char* kind_name(Kind k) noexcept;

// A platform I/O error: the OS error number (0 when the error was made up by
// the engine) and the platform's text for it.
struct IoError {
  int code = 0;
  std::string text;

  static IoError from_errno(int err);
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
  bool operator==(const IoError&) const = default;
};

class Error {
 public:
  // A message-text kind (every kind except ResourceLimit, Exchange, Io,
  // IoPath, IoHint and Foreign).
  Error(Kind kind, std::string message);
  // Conversion from a platform I/O error gives Io.
  explicit Error(IoError io);

  static Error orvdb(std::string m) { return Error(Kind::Orvdb, std::move(m)); }
  static Error corruption(std::string m) { return Error(Kind::Corruption, std::move(m)); }
  static Error value(std::string m) { return Error(Kind::Value, std::move(m)); }
  static Error type(std::string m) { return Error(Kind::Type, std::move(m)); }
  static Error memory(std::string m) { return Error(Kind::Memory, std::move(m)); }
  static Error resource_limit(const char* code, std::string message);
  static Error exchange(const char* code, std::string message);
  static Error io(IoError io) { return Error(std::move(io)); }
  static Error io_errno(int err) { return Error(IoError::from_errno(err)); }
  static Error io_path(IoError io, std::string path);
  static Error io_hint(IoError io, std::optional<std::string> path, std::string hint);
  template <class T>
  static Error foreign(std::shared_ptr<T> payload, std::string message) {
    Error e(Kind::Foreign, std::move(message));
    auto x = std::make_shared<Extra>();
    x->foreign = std::move(payload);
    x->foreign_type = &typeid(T);
    e.extra_ = std::move(x);
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // A platform failure (Io or IoPath), as opposed to a refusal or damage.
  bool is_io() const noexcept { return kind_ == Kind::Io || kind_ == Kind::IoPath; }
  // The message of a message-text kind, ResourceLimit, Exchange or Foreign;
  // empty for the I/O kinds.
  const std::string& message() const noexcept { return message_; }
  // The code of ResourceLimit and Exchange, else nullptr.
  const char* code() const noexcept;
  const IoError* io_error() const noexcept;
  const std::string* path() const noexcept;
  const std::string* hint() const noexcept;
  // The foreign payload when it is of type T.
  template <class T>
  std::shared_ptr<T> foreign_payload() const {
    if (kind_ != Kind::Foreign || !extra_ || extra_->foreign_type != &typeid(T)) return nullptr;
    return std::static_pointer_cast<T>(extra_->foreign);
  }

  // The display text.
  std::string to_string() const;
  // Kind name and payload, for diagnostics only.
  std::string debug() const;

  // Io becomes IoPath with the path; IoPath takes the new path; every other
  // kind is returned unchanged.
  Error at_path(std::string path) &&;

 private:
  struct Extra {
    const char* code = nullptr;
    IoError io;
    std::optional<std::string> path;
    std::string hint;
    std::shared_ptr<void> foreign;
    const std::type_info* foreign_type = nullptr;
  };
  Kind kind_;
  std::string message_;
  // Shared and never changed after construction, so copies stay cheap and
  // an error can be shared between threads.
  std::shared_ptr<const Extra> extra_;
};

// A path shown as text: bytes that are not valid UTF-8 become U+FFFD.
std::string path_text(std::string_view path);

// A text as a double-quoted literal for messages and debug forms: quote,
// backslash, \n, \r, \t and \0 escaped, other control characters as \u{hex},
// a byte that is not UTF-8 as U+FFFD.
std::string quoted_literal(std::string_view s);

// A count or offset as it stands in a message.
inline std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace orvdb::error

namespace orvdb {

template <class T>
using Result = expected<T, error::Error>;

inline unexpected<error::Error> fail(error::Error e) { return unexpected<error::Error>(std::move(e)); }
inline unexpected<error::Error> fail(error::Kind k, std::string message) {
  return unexpected<error::Error>(error::Error(k, std::move(message)));
}

}  // namespace orvdb

#define ORV_CONCAT_INNER(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define ORV_TRY(expr)                                                         \
  do {                                                                        \
    auto&& orv_try_r_ = (expr);                                               \
    if (!orv_try_r_) return ::orvdb::unexpected(std::move(orv_try_r_).error()); \
  } while (0)

// Declares `lhs` from the value of a Result, or returns its error.
#define ORV_ASSIGN(lhs, expr) ORV_ASSIGN_IMPL(ORV_CONCAT(orv_assign_r_, __LINE__), lhs, expr)
#define ORV_ASSIGN_IMPL(tmp, lhs, expr)                          \
  auto tmp = (expr);                                             \
  if (!tmp) return ::orvdb::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
