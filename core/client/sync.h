// The synchronisation: hands everything the drafts database holds to the
// server in one pass and reports, item by item, what went through.
//
// Three phases in this order: realms created offline (in chunks of at most
// kTransferBudget encoded bytes, resumable under their transfer id), then
// anchors and versions created offline, then edits of cells as conditional
// writes against the text they were based on. Each item's outcome is
// committed to the drafts database on its own, so a cut run loses nothing
// and the next run goes on from there. An edit refused because its cell
// changed counts as sent when the server holds exactly the edit's text (or,
// for an emptied cell, none): a run cut after the server's commit leaves
// such a draft behind.
//
// When the server numbers a new anchor or version differently than it was
// predicted offline, every draft still addressed to it follows to the
// server's number in the commit that removes the sent draft; a draft whose
// new anchor or version is not on the server yet waits.
//
// The caller holds the session and the drafts database exclusively.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/progress.h"

namespace orvalin::drafts {

// Upper bound of one realm_transfer request's cells, and what each cell
// counts beside its encoded text.
inline constexpr uint64_t kTransferBudget = 8u << 20;
inline constexpr uint64_t kCellOverhead = 64;
// An anchor's number is a cell's v divided by this.
inline constexpr uint64_t kAnchorSpan = 100'000'000;

struct SyncResult {
  // Written or deleted on the server with the journal sequence; 0 for a
  // new anchor or version, for a draft that needed no request and for an
  // edit the server already held.
  std::vector<std::pair<model::Addr, uint64_t>> sent;
  std::vector<std::pair<model::Addr, error::ErrorInfo>> conflicts;
  std::vector<std::pair<model::Addr, error::ErrorInfo>> failed;
  std::vector<std::pair<uint64_t, std::string>> realms_sent;
  std::vector<LocalRealm> realms_proposed;
  std::vector<std::pair<uint64_t, error::ErrorInfo>> realms_failed;
};

// The cells of a realm cut into transfer chunks: a cell counts its text as
// the frame encodes it plus kCellOverhead; a chunk is closed before a cell
// would take it past kTransferBudget (a larger cell travels alone). An
// empty realm gives one empty chunk.
std::vector<std::vector<store::TransferCell>> transfer_chunks(std::vector<store::TransferCell> cells);

// Runs the three phases. An error means a local failure stopped the run
// (what was committed stays); a lost connection ends it with the result so
// far. Each phase with items reports them to `report` as "realms",
// "anchors" and "edits".
Result<SyncResult> sync(session::Session& session, Drafts& drafts, const progress::Report& report = {});

}  // namespace orvalin::drafts
