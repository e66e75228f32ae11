// Where attachment blobs live in each session mode and how they travel
// between this program and a server: the session's blob store, the list of
// uploads that wait for a connection, the attachment records of a u-Bahn,
// the local file of one attachment (downloaded first when a client session
// lacks it) and the download of everything the mirror names but the blob
// store lacks. Also the read path the export views and the attachment list
// share: in a client session it answers from the mirror.
//
// A client or offline session (a drafts database in the drafts slot and a
// configuration in the client slot) keeps its blobs in "anhaenge" inside the
// connection folder and its waiting uploads in "anhaenge-ausstehend.json"
// beside it; every other session uses its store's own blob store and has no
// waiting uploads. The client slot alone says nothing: it keeps its
// configuration after the session closed, for a reconnect.
//
// Nothing is kept between calls. Slots are taken one at a time (the mirror
// slot with the session slot inside it for export_read); no helper holds a
// slot while it calls another. Errors: "NOT_AVAILABLE.no_session",
// "INTERNAL.lock", and those of the stores, the blob store and the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/attach/attach.h"
#include "core/protocol/request.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "engine/value/val.h"

namespace orvalin::desktop {

// The waiting uploads' file in a connection folder.
inline constexpr std::string_view kPendingFile = "anhaenge-ausstehend.json";

// One attachment transfer that failed.
struct AttachErr {
  std::string name;
  uint64_t realm = 0;
  uint64_t u = 0;
  CmdError error;

  // {"name", "realm", "u", "error"}.
  Json to_json() const;
  friend bool operator==(const AttachErr&, const AttachErr&) = default;
};

// Runs a reading operation: in a client session on the mirror store as the
// session's user, otherwise through the session.
CmdResult<orvdb::val::Val> export_read(AppState& state, protocol::Request request);

// The session's blob store. "NOT_AVAILABLE.no_local_folder" for a remote
// session without its connection folder.
CmdResult<store::attach::Blobs> local_blobs(AppState& state);
// The waiting uploads' file of a client or offline session, else none.
CmdResult<std::optional<std::filesystem::path>> pending_attach(AppState& state);
// The records of the u-Bahn (operation attach_list through export_read), in
// the reply's order; entries that are no record are skipped.
CmdResult<std::vector<store::attach::Attachment>> attachments(AppState& state, uint64_t realm, uint64_t u);
// The attachment's file under its own name in the session's blob store,
// downloaded first when the blob is missing and the session is a client
// session ("NOT_AVAILABLE.attachment_connect" for any other session).
CmdResult<std::filesystem::path> attach_local_path(AppState& state, uint64_t realm, uint64_t u,
                                                   const store::attach::Attachment& record);
// Downloads every blob the mirror's records name and the blob store lacks;
// the number downloaded. A record that cannot be had is skipped (a later
// call retries it); 0 without a mirror.
CmdResult<uint64_t> fetch_all_attachments(AppState& state);

}  // namespace orvalin::desktop
