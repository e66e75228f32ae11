// Pieces the document commands share: the session slot with its "no
// session" refusal and readers of operation replies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/serve/session.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/sessions.h"
#include "desktop/core/reply_fields.h"
#include "engine/value/val.h"

namespace orvalin::desktop::documents {


// The store of a local session over a store of the mirror kind (an offline
// client, an opened mirror folder or backup), else null.
store::Store* mirror_kind_store(session::Session& s);

}  // namespace orvalin::desktop::documents
