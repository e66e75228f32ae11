// The attachment commands of the desktop program: attaching local files to
// a u-Bahn (or one anchor of it), listing its attachments with the uploads
// still waiting, opening or revealing one with the system's tools, showing
// an image attachment inline as a data URL, and deleting one. They work in
// every session mode through the helpers of desktop/core/attachments.h:
// a client session uploads the blob before the record is added on the
// server, an offline session queues the file for the next synchronisation.
//
// Opening and revealing start other programs with an argument vector, never
// a shell, and wait for them. What they are handed is the read-only named
// link the blob store makes of the content, never the content file itself.
//
// Locks are taken one at a time and never nested here: the helpers take the
// client and session slots, the mode test and each operation the session
// slot again, a client upload holds the session slot for one blob.
//
// Errors are CmdErrors: "NOT_AVAILABLE.no_session", "NOT_FOUND.attachment_gone",
// "INVALID.attach_executable_unconfirmed" {name}, "IO_ERROR.open" {detail},
// "IO_ERROR.open_status" {status}, "NOT_CONNECTED.attach_delete",
// "INTERNAL.lock", and the helpers', stores' and server's own unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"

namespace orvalin::desktop {

// Images larger than this are not shown inline (25 MiB).
inline constexpr uint64_t kImageMax = 26'214'400;

// A file already attached (or already waiting) with the same content.
struct AttachExisting {
  std::string name;
  std::optional<uint64_t> ts_ms;  // none when unknown or 0
  friend bool operator==(const AttachExisting&, const AttachExisting&) = default;
};

// A file held back because it would become a new version.
struct AttachAsk {
  std::string name;
  std::string path;  // exactly as passed
  friend bool operator==(const AttachAsk&, const AttachAsk&) = default;
};

struct AttachFailed {
  std::string name;
  CmdError error;
  friend bool operator==(const AttachFailed&, const AttachFailed&) = default;
};

struct AddReport {
  uint64_t added = 0;
  uint64_t queued = 0;
  uint64_t replaced = 0;
  std::vector<AttachExisting> existing;
  std::vector<AttachAsk> ask;
  std::vector<AttachFailed> errors;
  // {"added", "queued", "replaced", "existing": [{name, ts_ms}],
  //  "ask": [{name, path}], "errors": [{name, error}]}.
  Json to_json() const;
};

// One record as listed, with whether its blob is here and whether its name
// is that of a program or script.
struct AttachItem {
  uint64_t id = 0;
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  std::optional<uint64_t> anchor;
  std::string user;
  uint64_t ts_ms = 0;
  bool local = false;
  bool executable = false;
  Json to_json() const;
};

// One upload waiting in the list of a client or offline session.
struct PendingItem {
  std::string name;
  uint64_t size = 0;
  std::optional<uint64_t> anchor;
  Json to_json() const;
};

struct AttachListing {
  std::vector<AttachItem> items;
  std::vector<PendingItem> pending;
  // {"items", "pending"}.
  Json to_json() const;
};

// The programs opening and revealing start, each as the first words of an
// argument vector looked up on PATH. `show_items` asks the file manager over
// the session bus to show a file selected; without a session bus, or when
// that call fails, `open` is given the file's folder instead.
struct OpenTools {
  std::vector<std::string> open{"xdg-open"};
  std::vector<std::string> show_items{"gdbus"};
};

// Attaches each path in turn; a failing file is an entry of `errors` and the
// others go on. Fails as a whole only without a blob store or a session.
// An anchor of 0 counts as none.
CmdResult<AddReport> attach_add(AppState& state, uint64_t realm, uint64_t u, std::optional<uint64_t> anchor,
                                const std::vector<std::string>& paths, bool ask_versions);
// The u-Bahn's records in list order and its waiting uploads.
CmdResult<AttachListing> attach_list(AppState& state, uint64_t realm, uint64_t u);
// Opens the attachment with its default program once the tool ended well.
// A program or script needs `confirmed`.
CmdResult<void> attach_open(AppState& state, const OpenTools& tools, uint64_t realm, uint64_t u, uint64_t id,
                            bool confirmed);
// Asks the file manager to show the attachment; only a failure to start the
// tool is an error.
CmdResult<void> attach_reveal(AppState& state, const OpenTools& tools, uint64_t realm, uint64_t u, uint64_t id);
// The newest image attachment of that name (trimmed, leading "./" removed,
// letter case ignored) as a data URL; none for an unknown name, an image
// over kImageMax or a type that is no image.
CmdResult<std::optional<std::string>> attach_image(AppState& state, uint64_t realm, uint64_t u,
                                                   std::string_view name);
// Deletes the record on the session's store or server; refused without a
// connection (offline, an opened mirror or backup).
CmdResult<void> attach_delete(AppState& state, uint64_t realm, uint64_t u, uint64_t id);

// The media type an attachment name shows inline as, by the text after its
// last point (the whole name without one), letter case ignored.
std::optional<std::string_view> image_type(std::string_view name);
// The last component of a path as text (invalid UTF-8 replaced); empty when
// it has none ("/", "..").
std::string file_name_of(std::string_view path);

}  // namespace orvalin::desktop
