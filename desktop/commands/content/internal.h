// Pieces the content commands share: holding the drafts and session slots
// together, the pull before the session is asked, and reply readers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/sessions.h"
#include "desktop/core/reply_fields.h"
#include "desktop/core/json.h"
#include "engine/value/val.h"

namespace orvalin::desktop::content {

using DraftsGuard = Guard<std::unique_ptr<drafts::Drafts>>;

// The drafts slot, then the session slot; released in the opposite order.
struct Both {
  DraftsGuard d;
  SessionGuard s;
  drafts::Drafts* drafts() { return d->get(); }
  session::Session& session() { return **s; }
};

CmdResult<Both> lock_both(AppState& state);
// Whether a drafts database is open and holds `realm` as an offline realm.
CmdResult<bool> is_offline_realm(AppState& state, uint64_t realm);
// In client mode the mirror follows the server before a command asks it
// about a realm the server has (never for an offline realm, which the
// session is not asked about).
CmdResult<void> pull_unless_offline(AppState& state, uint64_t realm);
// pull_mirror without its count: in client mode the mirror follows the
// server now; nothing happens in the other modes.
CmdResult<void> pull_now(AppState& state);
// A text, or null.
Json opt_json(const std::optional<std::string>& t);

}  // namespace orvalin::desktop::content
