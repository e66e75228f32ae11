/*
 * Builds, queries and prints the engine's error value. Kinds that need only a text keep it in
 * message_; the others hang an Extra on a shared pointer, and kind_ decides which of its fields
 * have meaning. Factories fill a fresh Extra and only then store it as const, so copies of an
 * error can share it. The accessors test kind_ first and return nullptr when the field does not
 * apply. to_string gives the text for people, debug a tagged form with its strings quoted.
 */
#include "engine/value/error.h"

#include <cstring>

#include "engine/value/utf8.h"

namespace orvdb::error {

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum exactly: Kind::Io is 32
// and finds "Io" at index 32. A new kind needs its name at the same position and a new count in
// the assertion, which checks the number of names but not their order.
constexpr const char* kKindNames[] = {
    "Orvdb",        "Corruption",         "Schema",        "StaleIndex",       "RealmLimit",
    "Address",      "Value",              "Key",           "Index",            "Type",
    "NotFound",     "Exists",             "Locked",        "SizeLimit",        "MathSyntax",
    "MathDomain",   "LayoutState",        "RealmBudget",   "StalePlan",        "AllocationConflict",
    "MappingFrozen", "MathCellConflict",  "MathLayoutNotFound", "IndexConfig", "Query",
    "QueryPlan",    "QueryDomain",        "SqlSyntax",     "QueryLimit",       "ResourceLimit",
    "Exchange",     "Memory",             "Io",            "IoPath",           "IoHint",
    "Foreign",
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == 36);

void debug_str(std::string& out, std::string_view s) { out += quoted_literal(s); }

// Code 2 prints as Os { code: 2, message: "No such file or directory" }, with the text quoted and
// escaped.
std::string io_debug(const IoError& io) {
  std::string s = "Os { code: " + std::to_string(io.code) + ", message: ";
  debug_str(s, io.text);
  s += " }";
  return s;
}

}  // namespace

const char* kind_name(Kind k) noexcept { return kKindNames[static_cast<size_t>(k)]; }

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* t = strerror_r(err, buf, sizeof buf);
  // The text is copied into a string because buf ends with this call.
  return IoError{err, t ? std::string(t) : std::string("Unknown error")};
}

Error::Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// message_ stays empty for the I/O kinds; their text lives in the Extra.
Error::Error(IoError io) : kind_(Kind::Io) {
  auto x = std::make_shared<Extra>();
  x->io = std::move(io);
  extra_ = std::move(x);
}

Error Error::resource_limit(const char* code, std::string message) {
  Error e(Kind::ResourceLimit, std::move(message));
  auto x = std::make_shared<Extra>();
  // Only the pointer is stored, so the code must outlive every copy of the error, as a string
  // literal does.
  x->code = code;
  e.extra_ = std::move(x);
  return e;
}

Error Error::exchange(const char* code, std::string message) {
  Error e(Kind::Exchange, std::move(message));
  auto x = std::make_shared<Extra>();
  x->code = code;
  e.extra_ = std::move(x);
  return e;
}

Error Error::io_path(IoError io, std::string path) {
  Error e(std::move(io));
  e.kind_ = Kind::IoPath;
  // The Extra made by the constructor is already const, so it is copied, extended with the path
  // and swapped in.
  auto x = std::make_shared<Extra>(*e.extra_);
  x->path = std::move(path);
  e.extra_ = std::move(x);
  return e;
}

Error Error::io_hint(IoError io, std::optional<std::string> path, std::string hint) {
  Error e(std::move(io));
  e.kind_ = Kind::IoHint;
  auto x = std::make_shared<Extra>(*e.extra_);
  x->path = std::move(path);
  x->hint = std::move(hint);
  e.extra_ = std::move(x);
  return e;
}

// An error of these kinds built with the plain constructor has no Extra, hence the second test.
const char* Error::code() const noexcept {
  if ((kind_ == Kind::ResourceLimit || kind_ == Kind::Exchange) && extra_) return extra_->code;
  return nullptr;
}

const IoError* Error::io_error() const noexcept {
  if ((kind_ == Kind::Io || kind_ == Kind::IoPath || kind_ == Kind::IoHint) && extra_) return &extra_->io;
  return nullptr;
}

const std::string* Error::path() const noexcept {
  // The pointer leads into the shared Extra and is valid only while some copy of the error holds
  // it. An IoHint made without a path gives nullptr.
  if ((kind_ == Kind::IoPath || kind_ == Kind::IoHint) && extra_ && extra_->path) return &*extra_->path;
  return nullptr;
}

const std::string* Error::hint() const noexcept {
  if (kind_ == Kind::IoHint && extra_) return &extra_->hint;
  return nullptr;
}

// Exchange shows its code before the message, while ResourceLimit falls to the default and shows
// the message alone. IoPath and IoHint read extra_ unchecked, so such errors must come from
// io_path or io_hint.
std::string Error::to_string() const {
  switch (kind_) {
    case Kind::Exchange: {
      const char* c = code();
      return std::string(c ? c : "") + ": " + message_;
    }
    case Kind::Io:
      return extra_ ? extra_->io.text : std::string();
    case Kind::IoPath:
      return extra_->io.text + ": '" + path_text(extra_->path.value_or("")) + "'";
    case Kind::IoHint:
      if (extra_->path) return extra_->hint + ": " + extra_->io.text + ": '" + path_text(*extra_->path) + "'";
      return extra_->hint + ": " + extra_->io.text;
    default:
      return message_;
  }
}

// Each kind gets one pair of parentheses; kinds whose payload is a tuple add a second, as in
// Exchange(("code", "message")). IoPath has two plain fields and keeps one pair.
std::string Error::debug() const {
  std::string s = kind_name(kind_);
  s += '(';
  switch (kind_) {
    case Kind::ResourceLimit:
    case Kind::Exchange:
      s += '(';
      debug_str(s, code() ? code() : "");
      s += ", ";
      debug_str(s, message_);
      s += ')';
      break;
    case Kind::Io:
      s += io_debug(extra_->io);
      break;
    case Kind::IoPath:
      s += io_debug(extra_->io);
      s += ", ";
      debug_str(s, path_text(extra_->path.value_or("")));
      break;
    case Kind::IoHint:
      s += '(';
      s += io_debug(extra_->io);
      s += ", ";
      if (extra_->path) {
        s += "Some(";
        debug_str(s, path_text(*extra_->path));
        s += ')';
      } else {
        s += "None";
      }
      s += ", ";
      debug_str(s, extra_->hint);
      s += ')';
      break;
    case Kind::Foreign:
      s += "_, ";
      debug_str(s, message_);
      break;
    default:
      debug_str(s, message_);
  }
  s += ')';
  return s;
}

Error Error::at_path(std::string path) && {
  // io_path gets a copy of the I/O error, so other errors sharing this Extra keep their old path.
  // IoHint is not rewritten.
  if (kind_ == Kind::Io || kind_ == Kind::IoPath) return io_path(extra_->io, std::move(path));
  return std::move(*this);
}

std::string path_text(std::string_view p) { return utf8::lossy(p); }

std::string quoted_literal(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = utf8::decode(s, i, &cp);
    if (!len) {  // keys are UTF-8; a stray byte shows as U+FFFD
      out += "\xEF\xBF\xBD";
      // Moving on by one byte lets decoding resume at the next valid sequence.
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += "\\u{";
          bool lead = true;
          for (int sh = 20; sh >= 0; sh -= 4) {
            unsigned d = (cp >> sh) & 0xF;
            if (lead && d == 0 && sh > 0) continue;
            lead = false;
            out.push_back(kHex[d]);
          }
          out.push_back('}');
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace orvdb::error
