#include "desktop/core/cmd_error.h"

#include "core/protocol/request.h"
#include "core/store/store.h"
#include "desktop/core/app_state.h"

namespace orvalin::desktop {

CmdError CmdError::from(error::ErrorInfo info) {
  CmdError c{std::move(info.code), std::move(info.key), {}, std::move(info.message)};
  // Of a repeated name the last value stays.
  for (auto& [name, value] : info.params) c.params.insert_or_assign(std::move(name), std::move(value));
  return c;
}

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

CmdError lib(std::string_view text) { return CmdError{"INTERNAL", "INTERNAL", {}, std::string(text)}; }

CmdError lib(const std::error_code& ec) { return lib(ec.message()); }

CmdError poisoned(Poisoned&& p) {
  p.release();
  return e(error::Error::msg("INTERNAL.lock"));
}

CmdResult<Json> json(const orvdb::val::Val& v) {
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
  if (const std::string* s = v.if_str()) return *s;
  return "";
}

}  // namespace orvalin::desktop
