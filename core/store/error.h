// The core library's error value, its Result type and the transferable error
// record.
//
// Every fallible core call returns `orvalin::Result<T>`: the value or exactly
// one `orvalin::error::Error`. Errors are plain values, never thrown, and may
// be moved between threads. Most are coded (`Error::msg`): a key such as
// "CONFLICT.cell_changed" plus named text parameters; the English sentence is
// rendered from the message catalogue only when `message()` is asked for.
//
// `ErrorInfo` is the form an error takes in storage and on the wire (code,
// key, params, message); it is written as JSON and read back. Reading a stored
// or received record never fails: malformed input becomes an "INVALID" record
// carrying the raw text, empty input the empty record ("no error").
//
// An engine error converts implicitly into `Error::Db`, so the engine's
// ORV_TRY / ORV_ASSIGN also work inside functions returning orvalin::Result.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/value/error.h"
#include "engine/value/expected.h"
#include "engine/value/val.h"

namespace orvalin::error {

// Named text parameters in the order given: (name, value). Numbers are
// written in decimal by whoever builds the error.
using Params = std::vector<std::pair<std::string, std::string>>;

class Error;

// The transferable record of an error. Code and message both empty stands for
// "no error".
struct ErrorInfo {
  std::string code;
  std::string key;  // equal to code for errors without a key
  Params params;
  std::string message;

  static ErrorInfo from(const Error& e);
  static ErrorInfo from(Error&& e);
  // The record of Error::msg(key, params).
  static ErrorInfo of(std::string_view key, Params params = {});

  bool is_empty() const noexcept { return code.empty() && message.empty(); }

  // {"code", "key", "params": {name: value...}, "message"} in this order.
  orvdb::val::Val to_val() const;
  // Compact JSON with sorted keys; the empty text for the empty record.
  std::string to_json() const;
  // A text value gives an "INVALID" record with the text as message; an error
  // object is read by msg::error_from_val; anything else gives the empty record.
  static ErrorInfo from_val(const orvdb::val::Val& v);
  // Reads what to_json wrote; older plain texts and damaged JSON become an
  // "INVALID" record with the whole text as message; "" gives the empty record.
  static ErrorInfo from_stored(std::string_view text);

  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

class Error {
 public:
  // An engine error; message is its display text.
  struct Db {
    orvdb::error::Error err;
  };
  // An operating-system I/O error; message is its system text.
  struct Io {
    orvdb::error::IoError io;
  };
  // A failure of the TLS layer, by its display text.
  struct Tls {
    std::string text;
  };
  // A coded error: kind is the key up to its first "." (the whole key when it
  // has none) and is the error's code.
  struct Msg {
    std::string key;
    std::string kind;
    Params params;
  };
  // A free-text refusal of input, code "INVALID".
  struct Invalid {
    std::string text;
  };
  // An error received from elsewhere (a server's reply), carried as it came.
  struct Remote {
    ErrorInfo info;
  };
  using Variant = std::variant<Db, Io, Tls, Msg, Invalid, Remote>;

  // Implicit conversions: engine error -> Db, I/O error -> Io.
  Error(orvdb::error::Error e) : v_(Db{std::move(e)}) {}
  Error(orvdb::error::IoError io) : v_(Io{std::move(io)}) {}
  Error(Db d) : v_(std::move(d)) {}
  Error(Io i) : v_(std::move(i)) {}
  Error(Tls t) : v_(std::move(t)) {}
  Error(Msg m) : v_(std::move(m)) {}
  Error(Invalid i) : v_(std::move(i)) {}
  Error(Remote r) : v_(std::move(r)) {}

  // A coded error; the key names a row of the message catalogue.
  static Error msg(std::string_view key, Params params = {});
  static Error invalid(std::string text) { return Error(Invalid{std::move(text)}); }
  static Error tls(std::string text) { return Error(Tls{std::move(text)}); }
  static Error io_errno(int err) { return Error(orvdb::error::IoError::from_errno(err)); }
  // An engine error whose cause is a file-system failure is reported as that
  // I/O error; any other stays an engine error.
  static Error from_engine(orvdb::error::Error e) {
    if (const orvdb::error::IoError* io = e.io_error()) return Error(*io);
    return Error(std::move(e));
  }
  // As from_engine, but an I/O error keeps the engine's text, which names
  // the path.
  static Error from_engine_path(orvdb::error::Error e) {
    if (const orvdb::error::IoError* io = e.io_error()) return Error(orvdb::error::IoError{io->code, e.to_string()});
    return Error(std::move(e));
  }
  static Error remote(ErrorInfo info) { return Error(Remote{std::move(info)}); }

  const Variant& variant() const noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }

  // "DB_ERROR", "IO_ERROR", "TLS_ERROR", the kind of a coded error, "INVALID"
  // or a remote error's code.
  std::string code() const;
  // The English text; coded errors are rendered from the catalogue here.
  std::string message() const;
  // The JSON text of ErrorInfo::from(*this).
  std::string to_json() const;
  // "code: message".
  std::string to_string() const;

 private:
  friend struct ErrorInfo;
  Variant v_;
};

// I/O errors that name their object: the path the user gave, the server
// address with its port. The system's text alone ("No such file or
// directory") does not say which of several files or servers failed.
// An I/O error with the text "{where}: {system text of err}".
Error io_at(int err, std::string_view where);
// An engine error whose cause is a file-system failure as io_at(`where`)
// (the file the user named, not an internal one); any other unchanged.
Error from_engine_at(const orvdb::error::Error& e, std::string_view where);

std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace orvalin::error

namespace orvalin::msg {

// Reads an error object (a dictionary with a text "code", and optionally
// "key", "message" or "error", "params"); nothing when the value is no error
// object.
std::optional<error::ErrorInfo> error_from_val(const orvdb::val::Val& v);

}  // namespace orvalin::msg

namespace orvalin {

template <class T>
using Result = orvdb::expected<T, error::Error>;

inline orvdb::unexpected<error::Error> fail(error::Error e) { return orvdb::unexpected<error::Error>(std::move(e)); }

}  // namespace orvalin
