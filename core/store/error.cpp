/*
 * Turns the alternatives of an `Error` into a code and a message, and converts errors to and from
 * the flat `ErrorInfo` record. On the way out, `ErrorInfo::from` builds the record, `to_val` makes
 * it a dictionary and `to_json` writes that as text. On the way in, `from_stored` parses text, and
 * both it and `from_val` hand the value to `msg::error_from_val`, falling back to a record when
 * that declines. Coded errors stay unrendered until their message or record is requested.
 */
#include "core/store/error.h"

#include <ostream>

#include "core/store/msg.h"

namespace orvalin::error {
namespace {

constexpr const char* kDbCode = "DB_ERROR";
constexpr const char* kIoCode = "IO_ERROR";
constexpr const char* kTlsCode = "TLS_ERROR";
constexpr const char* kInvalidCode = "INVALID";

ErrorInfo keyless(std::string code, std::string message) {
  ErrorInfo r;
  // Copied before `code` is moved from on the next line; swapping the two would leave the key
  // unspecified.
  r.key = code;
  r.code = std::move(code);
  r.message = std::move(message);
  return r;
}

ErrorInfo invalid_record(std::string_view text) { return keyless(kInvalidCode, std::string(text)); }

}  // namespace

// ---- Error ----

Error Error::msg(std::string_view key, Params params) {
  Msg m;
  m.key = std::string(key);
  // Without a dot, `find` returns npos and `substr` takes the whole key: "CONFLICT.cell_changed"
  // gives "CONFLICT", "BUSY" gives "BUSY".
  m.kind = std::string(key.substr(0, key.find('.')));
  m.params = std::move(params);
  return Error(std::move(m));
}

std::string Error::code() const {
  // The branches cover the six alternatives of `Variant`. A new alternative needs its own branch
  // here and in `message()`, or the lambda ends without returning a string.
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Db>) return kDbCode;
        if constexpr (std::is_same_v<T, Io>) return kIoCode;
        if constexpr (std::is_same_v<T, Tls>) return kTlsCode;
        if constexpr (std::is_same_v<T, Msg>) return x.kind;
        if constexpr (std::is_same_v<T, Invalid>) return kInvalidCode;
        if constexpr (std::is_same_v<T, Remote>) return x.info.code;
      },
      v_);
}

std::string Error::message() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Db>) return x.err.to_string();
        if constexpr (std::is_same_v<T, Io>) return x.io.text;
        if constexpr (std::is_same_v<T, Tls>) return x.text;
        if constexpr (std::is_same_v<T, Msg>) return msg::render(x.key, x.params);
        if constexpr (std::is_same_v<T, Invalid>) return x.text;
        if constexpr (std::is_same_v<T, Remote>) return x.info.message;
      },
      v_);
}

std::string Error::to_json() const { return ErrorInfo::from(*this).to_json(); }

std::string Error::to_string() const { return code() + ": " + message(); }

std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }

// ---- ErrorInfo ----

ErrorInfo ErrorInfo::from(const Error& e) {
  // Handled apart from the fallback below, which would replace the full key with the code and lose
  // the parameters.
  if (const auto* m = e.get_if<Error::Msg>()) {
    ErrorInfo r;
    r.code = m->kind;
    r.key = m->key;
    r.params = m->params;
    r.message = e.message();
    return r;
  }
  if (const auto* rem = e.get_if<Error::Remote>()) return rem->info;
  return keyless(e.code(), e.message());
}

ErrorInfo ErrorInfo::from(Error&& e) {
  // Reads `v_` directly because the public `get_if` yields a pointer to const, from which nothing
  // could be moved.
  if (auto* m = std::get_if<Error::Msg>(&e.v_)) {
    ErrorInfo r;
    // Rendering reads the key and parameters, so it has to come before they are moved out below.
    r.message = e.message();
    r.code = std::move(m->kind);
    r.key = std::move(m->key);
    r.params = std::move(m->params);
    return r;
  }
  if (auto* rem = std::get_if<Error::Remote>(&e.v_)) return std::move(rem->info);
  return keyless(e.code(), e.message());
}

ErrorInfo ErrorInfo::of(std::string_view key, Params params) {
  // The temporary selects the rvalue overload, so the parameters are moved through and the message
  // is rendered at once.
  return ErrorInfo::from(Error::msg(key, std::move(params)));
}

orvdb::val::Val ErrorInfo::to_val() const {
  // Parameters a=1, b=2, a=3 become {a: 1, b: 2}, in order of first appearance.
  orvdb::val::Dict ps;
  ps.reserve(params.size());
  for (const auto& [name, value] : params) {
    // Rendering uses the first parameter of a name, so the record keeps that one.
    bool seen = false;
    for (const auto& p : ps) seen = seen || p.first == name;
    if (!seen) ps.emplace_back(name, orvdb::val::Val(value));
  }
  orvdb::val::Dict d;
  d.reserve(4);
  d.emplace_back("code", orvdb::val::Val(code));
  d.emplace_back("key", orvdb::val::Val(key));
  d.emplace_back("params", orvdb::val::Val(std::move(ps)));
  d.emplace_back("message", orvdb::val::Val(message));
  return orvdb::val::Val(std::move(d));
}

std::string ErrorInfo::to_json() const {
  // Emptiness looks at code and message alone, so a key or parameters without them are not
  // written. `from_stored` turns the empty text back into an empty record.
  if (is_empty()) return std::string();
  // The writer only fails on bytes values, and the record holds texts only.
  return to_val().to_json().value_or(std::string());
}

ErrorInfo ErrorInfo::from_val(const orvdb::val::Val& v) {
  // The text is not parsed, even if it looks like JSON, and an empty one still gives an "INVALID"
  // record, unlike in `from_stored`.
  if (const std::string* s = v.if_str()) return invalid_record(*s);
  if (auto r = msg::error_from_val(v)) return std::move(*r);
  return ErrorInfo();
}

ErrorInfo ErrorInfo::from_stored(std::string_view text) {
  if (text.empty()) return ErrorInfo();
  // The brace must be the very first character; text with leading blanks is kept as plain text. An
  // object without a text "code", such as {"message": "x"}, also falls through and becomes the
  // message whole.
  if (text.front() == '{') {
    if (auto v = orvdb::val::Val::from_json(text)) {
      if (auto r = msg::error_from_val(*v)) return std::move(*r);
    }
  }
  return invalid_record(text);
}

Error io_at(int err, std::string_view where) {
  orvdb::error::IoError io = orvdb::error::IoError::from_errno(err);
  // For a missing file and `where` "a.db" the text becomes "a.db: No such file or directory"; the
  // error number in `io` is untouched.
  io.text = std::string(where) + ": " + io.text;
  return Error(std::move(io));
}

Error from_engine_at(const orvdb::error::Error& e, std::string_view where) {
  // Just the error number is taken over, so the engine's own wording is replaced by the system
  // text behind `where`.
  if (const orvdb::error::IoError* io = e.io_error()) return io_at(io->code, where);
  return Error(e);
}

}  // namespace orvalin::error

namespace orvalin::msg {

std::optional<error::ErrorInfo> error_from_val(const orvdb::val::Val& v) {
  const orvdb::val::Val* code = v.get("code");
  // A text "code" is the sole requirement; an empty one is accepted, and with no message the
  // result then counts as empty.
  if (code == nullptr || !code->is_str()) return std::nullopt;
  error::ErrorInfo r;
  r.code = *code->if_str();

  const orvdb::val::Val* key = v.get("key");
  // An empty key is treated like a missing one, keeping the rule that a record without its own key
  // repeats the code.
  if (key != nullptr && key->is_str() && !key->if_str()->empty()) {
    r.key = *key->if_str();
  } else {
    r.key = r.code;
  }

  // "message" wins whenever present, even when it is not a text; "error" is
  // the older name of the field.
  const orvdb::val::Val* message = v.get("message");
  if (message == nullptr) message = v.get("error");
  // With {"message": 7, "error": "x"} the message stays empty, as the fallback applies only when
  // "message" is absent.
  if (message != nullptr && message->is_str()) r.message = *message->if_str();

  // Missing or non-dictionary "params" leave the list empty without rejecting the record.
  if (const orvdb::val::Dict* ps = v.get("params") ? v.get("params")->if_dict() : nullptr) {
    r.params.reserve(ps->size());
    for (const auto& [name, value] : *ps) {
      // Texts as they are; integers in decimal and everything else Python-style.
      r.params.emplace_back(name, value.is_str() ? *value.if_str() : value.py_str());
    }
  }
  return r;
}

}  // namespace orvalin::msg
