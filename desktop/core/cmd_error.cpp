/*
 * Turns the failures of a command into one error object and engine values into the front end's
 * JSON. Core and system errors are first made an error::Error and pass through e, which takes
 * code, key, parameters and message from the ErrorInfo; lib builds its object directly for texts
 * that have no key. For values, json tries a direct conversion first and falls back to writing and
 * reading text, so that refusals and replacements are those of the engine's writer and the JSON
 * reader.
 */
#include "desktop/core/cmd_error.h"

#include <cmath>

#include "core/protocol/request.h"
#include "core/store/store.h"
#include "desktop/core/app_state.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop {

CmdError CmdError::from(error::ErrorInfo info) {
  CmdError c{std::move(info.code), std::move(info.key), {}, std::move(info.message)};
  // Of a repeated name the last value stays.
  for (auto& [name, value] : info.params) c.params.insert_or_assign(std::move(name), std::move(value));
  return c;
}

// Callable only on an object about to be discarded, since its strings are moved out. The names are
// copied because map keys are const.
error::ErrorInfo CmdError::into_core() && {
  error::ErrorInfo info;
  info.code = std::move(code);
  info.key = std::move(key);
  info.message = std::move(message);
  info.params.reserve(params.size());
  for (auto& [name, value] : params) info.params.emplace_back(name, std::move(value));
  return info;
}

Json CmdError::to_json() const {
  Json::Object ps;
  ps.reserve(params.size());
  for (const auto& [name, value] : params) ps.push_back({name, Json(value)});
  return Json::object({{"code", Json(code)},
                       {"key", Json(key)},
                       {"message", Json(message)},
                       {"params", Json::object(std::move(ps))}});
}

Json reject_value(CmdError&& err) { return err.to_json(); }

CmdError e(error::Error err) { return CmdError::from(error::ErrorInfo::from(std::move(err))); }

CmdError io(orvdb::error::IoError err) { return e(error::Error(std::move(err))); }

CmdError io(const std::error_code& ec) { return io(orvdb::error::IoError{ec.value(), ec.message()}); }

CmdError key_error(std::string_view key, error::Params params) { return e(error::Error::msg(key, std::move(params))); }

// The text becomes the message unchanged, and "INTERNAL" serves as both code and key.
CmdError lib(std::string_view text) { return CmdError{"INTERNAL", "INTERNAL", {}, std::string(text)}; }

CmdError lib(const std::error_code& ec) { return lib(ec.message()); }

// Binding to an rvalue reference moves nothing, so without this explicit release the lock would
// stay held as long as the caller's object lives.
CmdError poisoned(Poisoned&& p) {
  p.release();
  return e(error::Error::msg("INTERNAL.lock"));
}

namespace {

// The reader's nesting bound (root at depth 0): a deeper value takes the
// text path, which refuses it as the reader does.
constexpr uint32_t kDirectMaxDepth = 256;

// The JSON value of an engine value without writing and reading it as text.
// False where the text path would fail or change something (bytes, floats
// that are no JSON numbers, nesting too deep): the caller takes that path.
bool direct_json(const orvdb::val::Val& v, Json& out, uint32_t depth) {
  using orvdb::val::Kind;
  // The root has depth 0, so values down to depth 255 are converted here. A number inside 256
  // nested lists has depth 256 and goes to the text path. The bound also limits the recursion.
  if (depth >= kDirectMaxDepth) return false;
  switch (v.kind()) {
    case Kind::None: out = Json(); return true;
    case Kind::Bool: out = Json(*v.if_bool()); return true;
    case Kind::Int: out = Json(static_cast<int64_t>(*v.if_int())); return true;
    // Goes through its decimal digits, so no precision is lost in a double.
    case Kind::BigInt: {
      std::string digits;
      v.if_bigint()->append_decimal(digits);
      auto n = Json::number_literal(digits);
      if (!n) return false;
      out = std::move(*n);
      return true;
    }
    case Kind::Float: {
      const double f = *v.if_float();
      // NaN and infinity have no JSON form; the text path then reports them as an error.
      if (!std::isfinite(f)) return false;
      std::string repr;
      orvdb::val::append_py_float_repr(repr, f);
      auto n = Json::number_literal(repr);
      if (!n) return false;
      out = std::move(*n);
      return true;
    }
    case Kind::Str: {
      const std::string& s = *v.if_str();
      if (orvdb::utf8::valid(s)) {
        out = Json(s);
        return true;
      }
      // The writer's replacement of faulty bytes, read back.
      std::string lit;
      orvdb::val::json_str_mode(lit, s, false);
      auto j = Json::parse(lit);
      if (!j) return false;
      out = std::move(*j);
      return true;
    }
    case Kind::Bytes: return false;
    case Kind::List: {
      const orvdb::val::List& l = *v.if_list();
      // Sized in advance so that each element is converted in place. If one fails, out is left as
      // it was and the whole value takes the text path.
      Json::Array items(l.size());
      for (size_t i = 0; i < l.size(); ++i)
        if (!direct_json(l[i], items[i], depth + 1)) return false;
      out = Json::array(std::move(items));
      return true;
    }
    case Kind::Dict: {
      const orvdb::val::Dict& d = *v.if_dict();
      Json::Object members(d.size());
      for (size_t i = 0; i < d.size(); ++i) {
        members[i].key = d[i].first;
        // A faulty key ends the direct path, whereas a faulty string value above is repaired on
        // its own.
        if (!orvdb::utf8::valid(members[i].key)) return false;
        if (!direct_json(d[i].second, members[i].value, depth + 1)) return false;
      }
      out = Json::object(std::move(members));
      return true;
    }
  }
  return false;
}

}  // namespace

CmdResult<Json> json(const orvdb::val::Val& v) {
  // A direct result that failed halfway is dropped here, and the text path starts again from v.
  if (Json direct; direct_json(v, direct, 0)) return direct;
  auto text = v.to_json();
  if (!text) return orvdb::unexpected(e(error::Error(std::move(text.error()))));
  auto j = Json::parse(*text);
  if (!j) return orvdb::unexpected(lib(j.error()));
  return std::move(*j);
}

CmdResult<orvdb::val::Val> val_of(const Json& j) {
  auto v = orvdb::val::Val::from_json(j.dump());
  if (!v) return orvdb::unexpected(e(error::Error(std::move(v.error()))));
  return std::move(*v);
}

std::string expect_str(const std::optional<store::Expect>& expect) {
  orvdb::val::Val v = protocol::expect_to_val(expect);
  // Without an expectation the engine value is not a string, which gives the empty text.
  if (const std::string* s = v.if_str()) return *s;
  return "";
}

}  // namespace orvalin::desktop
