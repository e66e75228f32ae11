// The error object of a failed command and the conversions that turn every
// failure a command meets into it: core errors (`e`), system I/O errors
// (`io`), failures without a key of their own (`lib`: JSON, the shell,
// external programs), a poisoned slot of the application state
// (`poisoned`). Also the two converters between engine values and the
// front end's JSON, and the text form of a write expectation.
//
// None of the conversions fails; texts are taken unchanged.
#pragma once

#include "engine/value/expected.h"
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/store/error.h"
#include <vector>

#include "desktop/core/json.h"
#include "engine/value/val.h"

namespace orvalin::store {
struct Expect;
}

namespace orvalin::desktop {

class Poisoned;

struct CmdError {
  std::string code;
  std::string key;
  std::map<std::string, std::string> params;  // ascending byte order of names
  std::string message;

  // Parameters in any order; of a repeated name the last value stays.
  static CmdError from(error::ErrorInfo info);
  // Parameters in ascending order of their names.
  error::ErrorInfo into_core() &&;
  // {"code", "key", "message", "params": {...}}: what a rejected call carries.
  Json to_json() const;

  friend bool operator==(const CmdError&, const CmdError&) = default;
};

template <class T>
using CmdResult = orvdb::expected<T, CmdError>;

// The value a command call is rejected with.
Json reject_value(CmdError&& err);

CmdError e(error::Error err);
CmdError io(orvdb::error::IoError err);
CmdError io(const std::error_code& ec);
// "INTERNAL", no params, the text as message.
// The error of a message key of the catalogue, with its parameters.
CmdError key_error(std::string_view key, error::Params params = {});
CmdError lib(std::string_view text);
CmdError lib(const std::error_code& ec);
// Releases the lock the poisoned result still holds: "INTERNAL.lock".
CmdError poisoned(Poisoned&& p);

// Engine value -> JSON: the engine's writer (bytes refused: DB_ERROR), then
// the JSON reader (NaN, Infinity refused: INTERNAL).
CmdResult<Json> json(const orvdb::val::Val& v);
// JSON -> engine value through the engine's reader (DB_ERROR on refusal).
CmdResult<orvdb::val::Val> val_of(const Json& j);
// "absent", "sha256:<digest>", or "" without an expectation.
std::string expect_str(const std::optional<store::Expect>& expect);

// A core result as a command result (its error through `e`); a command
// result passes unchanged.
template <class T>
CmdResult<T> cmd(Result<T>&& r) {
  if (!r) return orvdb::unexpected(e(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}
template <class T>
CmdResult<T> cmd(CmdResult<T>&& r) {
  return std::move(r);
}

// Rows as a JSON list, each through its to_json.
template <class Row>
Json rows_json(const std::vector<Row>& rows) {
  Json out = Json::array();
  for (const Row& r : rows) out.push(r.to_json());
  return out;
}
template <class Row>
CmdResult<Json> rows_json(CmdResult<std::vector<Row>>&& rows) {
  if (!rows) return orvdb::unexpected(std::move(rows.error()));
  return rows_json(*rows);
}

}  // namespace orvalin::desktop
