// The replies of the operations a mirror profile answers from its own
// databases without the engine's session: the overlay reads of
// mirror_reads.h turned into reply objects. Request fields are read in the
// order the operation names them; the first failing reader is the reply.
#pragma once

#include <cstdint>
#include <vector>

#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "core/store/error.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::headless {

// list: {"cells": [{"v", "text", "state"}]}.
Result<orvdb::val::Val> list_reply(drafts::Drafts& d, store::Store& mirror, const orvdb::val::Val& request);
// get: {"text" or null, "state"}.
Result<orvdb::val::Val> get_reply(drafts::Drafts& d, store::Store& mirror, const orvdb::val::Val& request);
// anchors: both lanes merged, {"anchors": [{"v", "nl", "nr", "local"}]}.
Result<orvdb::val::Val> overview_reply(drafts::Drafts& d, store::Store& mirror, uint64_t realm, uint64_t u);
// anchors of a session (no overlay): every row "local" false.
orvdb::val::Val session_overview(const std::vector<session::Anchor>& anchors);
// realms with "local": the mirror's realms, then those created offline.
Result<orvdb::val::Val> local_realms_reply(drafts::Drafts& d, store::Store& mirror);
// status with "local": "store_id", "origin", "journal_head", "changes".
Result<orvdb::val::Val> local_status_reply(drafts::Drafts& d, store::Store& mirror);
// find_anchor on the mirror; "limit" none: 50, then at least 1, at most 1000.
Result<orvdb::val::Val> find_anchor_reply(drafts::Drafts& d, store::Store& mirror, const orvdb::val::Val& request);
// changes: every pending change with its state and stored error.
Result<orvdb::val::Val> changes_reply(drafts::Drafts& d);

}  // namespace orvalin::headless
