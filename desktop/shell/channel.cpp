#include "desktop/shell/gtk_port.h"

namespace orvalin::desktop {

std::string event_script(std::string_view event, const Json& payload) {
  std::string out = R"(window.dispatchEvent(new CustomEvent("orvalin:event",{detail:{"event":)";
  Json(event).dump_to(out);
  out += R"(,"payload":)";
  payload.dump_to(out);
  out += "}}));";
  return out;
}

// Written around the value rather than built as an object, so that a large
// reply is not copied before it is written; keys in the order an object
// dumps them.
std::string reply_envelope(ReplyForm form, const Json& value) {
  std::string out = form == ReplyForm::value ? R"({"ok":true,"value":)"
                    : form == ReplyForm::error ? R"({"error":)"
                                               : R"({"ok":false,"text":)";
  value.dump_to(out);
  out += form == ReplyForm::error ? R"(,"ok":false})" : "}";
  return out;
}

}  // namespace orvalin::desktop
