// What a mirror profile reads: the mirror store with the profile's pending
// local changes laid over it, so that a script sees its own work before it
// is synchronised, with or without a connection.
//
// The overlay leaves out the system realms (every one but 44451, the
// snapshots, and 44452, the export profiles): their mirror cells are never
// shown, only pending changes addressed there. A realm created offline has
// no mirror cells either, only its pending changes.
//
// Every function here only reads; the caller holds the drafts database and
// the mirror store for the call. A lane listing reads the drafts of its own
// u-Bahn through the drafts database's key index, never all of them.
//
// Errors: NOT_SUBSCRIBED.realm (`realm`) from require_subscribed and
// require_writable, NOT_FOUND.realm (`realm`) from require_writable; the engine
// and I/O errors of both databases, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/drafts.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::headless {

// Where a text shown to the script comes from.
enum class EntryState : uint8_t {
  synced,    // the mirror's text, no pending change
  local,     // a pending change
  conflict,  // a pending change the server refused as a conflict
};
// "synced", "local", "conflict".
std::string_view state_word(EntryState s);

// One v of a lane listing.
struct LaneEntry {
  uint64_t v = 0;
  std::string text;
  EntryState state = EntryState::synced;
  friend bool operator==(const LaneEntry&, const LaneEntry&) = default;
};

// One cell read with the overlay; no text for an empty or unknown cell and
// for a pending deletion.
struct CellRead {
  std::optional<std::string> text;
  EntryState state = EntryState::synced;
  friend bool operator==(const CellRead&, const CellRead&) = default;
};

// A system realm whose mirror cells the overlay never shows.
bool hidden_from_overlay(uint64_t realm);

// Passes a realm created offline and one the mirror does not list; a listed
// realm only while it is subscribed.
Result<void> require_subscribed(drafts::Drafts& d, store::Store& mirror, uint64_t realm);
// The same check for a new pending change, which also refuses a realm that
// exists nowhere: one not created offline, not listed by the mirror (the
// server's realms as of the last pull) and no system realm gives
// NOT_FOUND.realm (`realm`), since the change could never be synchronised.
Result<void> require_writable(drafts::Drafts& d, store::Store& mirror, uint64_t realm);

// The cells of one lane of a u-Bahn (head cell and other cells below the
// first anchor included), pending changes over mirror cells, ascending v; a
// pending deletion removes its v.
Result<std::vector<LaneEntry>> lane_listing(drafts::Drafts& d, store::Store& mirror, uint64_t realm, uint64_t u,
                                            model::Lane lane);

// One cell: its pending change if there is one, else the mirror's text.
Result<CellRead> overlay_cell(drafts::Drafts& d, store::Store& mirror, const model::Addr& addr);

// The server text a new pending change is based on, as far as the mirror
// knows it: none in a realm created offline, in a hidden system realm and in
// a realm the mirror does not define; else the mirror's text of the cell.
Result<std::optional<std::string>> mirror_base(drafts::Drafts& d, store::Store& mirror, const model::Addr& addr);

// A realm created offline as replies show it: "realm", "name", "state",
// "started", "created_ms", "suggest_realm", "suggest_name", "message" (an
// error object, or null when none is stored).
orvdb::val::Val local_realm_val(const drafts::LocalRealm& r);

}  // namespace orvalin::headless
