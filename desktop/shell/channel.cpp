#include "desktop/shell/gtk_port.h"

namespace orvalin::desktop {

std::string event_script(std::string_view event, const Json& payload) {
  Json detail = Json::object();
  detail.set("event", Json(event));
  detail.set("payload", payload);
  return "window.dispatchEvent(new CustomEvent(\"orvalin:event\",{detail:" + detail.dump() + "}));";
}

std::string reply_envelope(ReplyForm form, const Json& value) {
  Json e = Json::object();
  e.set("ok", Json(form == ReplyForm::value));
  e.set(form == ReplyForm::value ? "value" : form == ReplyForm::error ? "error" : "text", value);
  return e.dump();
}

}  // namespace orvalin::desktop
