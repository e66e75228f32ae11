/*
 * Converts an offline realm into the row shown to the front end and writes rows and short forms as
 * JSON objects.
 */
#include "desktop/core/realm_rows.h"

#include <utility>

#include "core/client/drafts.h"

namespace orvalin::desktop {

// The fields not set here keep their defaults: shadowed and system false, subscribed true, long_
// empty.
RealmRow RealmRow::local(const drafts::LocalRealm& r) {
  RealmRow row;
  row.realm = r.realm;
  row.name = r.name;
  row.place = "local";
  row.state = std::string(drafts::state_name(r.state));
  row.suggest_realm = r.suggest_realm;
  row.suggest_name = r.suggest_name;
  // message_info returns its own optional, so the error can be moved out without touching r.
  if (std::optional<error::ErrorInfo> info = r.message_info()) row.message = CmdError::from(std::move(*info));
  return row;
}

// An absent state or message is written as a default Json value, so its key stays in the object.
Json RealmRow::to_json() const {
  return Json::object({{"realm", Json(realm)},
                       {"name", Json(name)},
                       {"place", Json(place)},
                       {"state", state ? Json(*state) : Json()},
                       {"suggest_realm", Json(suggest_realm)},
                       {"suggest_name", Json(suggest_name)},
                       {"message", message ? message->to_json() : Json()},
                       {"shadowed", Json(shadowed)},
                       {"subscribed", Json(subscribed)},
                       {"long", Json(long_)},
                       {"system", Json(system)}});
}

Json RealmMini::to_json() const { return Json::object({{"realm", Json(realm)}, {"name", Json(name)}}); }

}  // namespace orvalin::desktop
