// The realm rows the front end shows: a realm number with its name
// (`RealmMini`), and the full row of the realm list (`RealmRow`), here in the
// form a realm created offline takes. The JSON writer orders an object's keys
// itself; the members are listed in the order of the fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"

namespace orvalin::drafts {
struct LocalRealm;
}

namespace orvalin::desktop {

struct RealmMini {
  uint64_t realm = 0;
  std::string name;

  // {"realm", "name"}.
  Json to_json() const;
  friend bool operator==(const RealmMini&, const RealmMini&) = default;
};

struct RealmRow {
  uint64_t realm = 0;
  std::string name;
  std::string place;                 // "server" or "local"
  std::optional<std::string> state;  // local rows: pending, proposal, local_only
  uint64_t suggest_realm = 0;
  std::string suggest_name;
  std::optional<CmdError> message;
  bool shadowed = false;
  bool subscribed = true;
  std::string long_;
  bool system = false;

  // The row of a realm created offline: place "local", its state and
  // suggestions, the message the synchronisation stored with it (null when
  // none), subscribed, neither shadowed nor a system realm, no long name.
  static RealmRow local(const drafts::LocalRealm& r);
  // {"realm", "name", "place", "state", "suggest_realm", "suggest_name",
  // "message", "shadowed", "subscribed", "long", "system"}; absent values
  // are null.
  Json to_json() const;
  friend bool operator==(const RealmRow&, const RealmRow&) = default;
};

}  // namespace orvalin::desktop
