// The operations the headless client engine answers from its own databases
// beyond reads and writes of cells: the subscribed realms, waiting for
// server changes, the mirror's journal and journal differences, appending
// to a cell, the realms created offline, the Markdown import and the
// document exports.
//
// `own_op` is the engine's one entry into them: it answers the names it
// knows and leaves every other name to the engine (none). The operations
// borrow the engine's drafts database, mirror, session and watch position
// through `EngineParts` and keep no state of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/client/drafts.h"
#include "core/headless/client_engine.h"
#include "core/headless/mirror_reads.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::headless {

// The engine's members as the operations here use them.
struct EngineParts {
  static drafts::Drafts& drafts(ClientEngine& e) { return *e.drafts_; }
  static store::Store& mirror(ClientEngine& e) { return *e.mirror_; }
  static std::optional<session::Session>& live_session(ClientEngine& e) { return e.live_session_; }
  static uint64_t& last_seq(ClientEngine& e) { return e.last_seq_; }
};

// The reply of `op`, or none when the name is not one of these operations
// (or not one of them in the profile's mode).
std::optional<Result<orvdb::val::Val>> own_op(ClientEngine& e, std::string_view op,
                                              const orvdb::val::Val& request);
// The subscription, wait, journal, append and offline realm operations.
std::optional<Result<orvdb::val::Val>> watch_op(ClientEngine& e, std::string_view op,
                                                const orvdb::val::Val& request);
// The Markdown import, the exports and snapshot_save.
std::optional<Result<orvdb::val::Val>> docs_op(ClientEngine& e, std::string_view op,
                                               const orvdb::val::Val& request);

}  // namespace orvalin::headless
