// Synchronisation and subscriptions of a client session: sync_all hands the
// drafts and the realms created offline to the server, uploads the
// attachments that wait for upload, pulls the subscribed realms into the
// mirror and, when asked, fetches every attachment missing locally, and
// answers item by item; abos and abo_set show and change which of the
// server's realms the mirror keeps.
//
// Lock order: sync_all holds the drafts slot and the session slot inside it
// while the drafts travel, and no slot of its own afterwards; abos never
// holds the session and the drafts slot together; abo_set holds the drafts
// slot with the mirror or the session slot inside it.
//
// Errors: "NOT_AVAILABLE.no_session"; "NOT_CONNECTED.sync" (sync_all in any
// mode but client); "NOT_AVAILABLE.sync_client_only" (a remote session
// without drafts); "NOT_AVAILABLE.abos_client_only" (no drafts database);
// "NOT_FOUND.mirror" (unsubscribing in client mode without a mirror);
// "INTERNAL.lock"; and those of the synchronisation, the blob folder, the
// upload run and the pull.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/core/app_state.h"
#include "desktop/core/attachments.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/realm_rows.h"

namespace orvalin::drafts {
struct SyncResult;
}

namespace orvalin::desktop {

// One item that did not go through: a draft by its address's text form, an
// offline realm as "R" and its number.
struct SyncAddr {
  std::string addr;
  CmdError error;

  // {"addr", "error"}.
  Json to_json() const;
  friend bool operator==(const SyncAddr&, const SyncAddr&) = default;
};

struct SyncReport {
  uint64_t sent = 0;
  std::vector<SyncAddr> conflicts;
  std::vector<SyncAddr> failed;
  std::vector<RealmMini> realms_sent;
  std::vector<RealmRow> realms_proposed;
  std::vector<SyncAddr> realms_failed;
  uint64_t pulled = 0;
  uint64_t attach_sent = 0;
  uint64_t attach_existing = 0;
  std::vector<AttachErr> attach_errors;
  uint64_t attach_fetched = 0;

  // The fields above as keys.
  Json to_json() const;
  friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

// One realm of the subscription view.
struct AboRow {
  uint64_t realm = 0;
  std::string name;
  bool subscribed = false;
  bool filled = true;  // false: subscribed but not yet in the mirror

  // {"realm", "name", "subscribed", "filled"}.
  Json to_json() const;
  friend bool operator==(const AboRow&, const AboRow&) = default;
};

// Whether a failed draft or offline realm of the run lost the connection
// (an I/O or TLS error, a server in maintenance, "not connected"); conflicts
// never do. Such a run stops after the drafts.
bool sync_cut(const drafts::SyncResult& result);

CmdResult<SyncReport> sync_all(AppState& state, bool fetch_all);
// The server's realms (from the mirror when offline) without the snapshot
// and export realms and without realms that exist only offline.
CmdResult<std::vector<AboRow>> abos(AppState& state);
// On: subscribes (and in client mode pulls the realm in). Off: ends the
// subscription and purges the realm from the mirror (client and offline).
CmdResult<void> abo_set(AppState& state, uint64_t realm, bool on);

}  // namespace orvalin::desktop
