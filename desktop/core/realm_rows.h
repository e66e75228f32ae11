// The realm rows the front end lists: one row per realm of the session or
// per realm created offline (`RealmRow`), and the short form of a realm that
// the synchronisation report names (`RealmMini`). Both are plain values
// written with every key present, in the order the front end reads them.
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

// The realms holding the snapshots and the export profiles and templates.
inline constexpr uint64_t kSnapshotRealm = 44451;
inline constexpr uint64_t kExportRealm = 44452;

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
  std::string long_;  // key "long"
  bool system = false;

  // The row of a realm created offline.
  static RealmRow local(const drafts::LocalRealm& r);
  // {realm, name, place, state, suggest_realm, suggest_name, message,
  // shadowed, subscribed, long, system}
  Json to_json() const;
  friend bool operator==(const RealmRow&, const RealmRow&) = default;
};

struct RealmMini {
  uint64_t realm = 0;
  std::string name;
  // {realm, name}
  Json to_json() const;
  friend bool operator==(const RealmMini&, const RealmMini&) = default;
};

}  // namespace orvalin::desktop
