// How a user's edits enter the system: saving a cell's text, creating a new
// anchor or a new version, and settling a conflict the synchronisation
// reported.
//
// Every call takes the drafts database when the caller has one (client and
// offline sessions): the change is then only recorded as a draft, and new
// anchors and versions get numbers predicted from the pending drafts and
// from the session's listings of the u-Bahn when they answer. Without it
// (single-user stores, hosted servers) the change goes straight through the
// session as a conditional write, a conditional delete, or the operations
// anchor_create and version_create.
//
// Promises: a failed call leaves the drafts database as at its last commit.
// A new version that takes the place of the old version's plain edit
// replaces that edit in the same commit, so a failure keeps the edit.
//
// The caller guarantees: exclusive use of the drafts database and of the
// session for the whole call (the desktop takes the drafts lock first).
//
// Errors (coded, besides those of the session, the drafts database and the
// reply readers; new_anchor and new_version return a lost connection met
// while listing the u-Bahn, and then save nothing):
//   INVALID.anchor_needs_text           new_anchor with an empty text
//   INVALID.version_needs_text          new_version with an empty text
//   INVALID.meta_anchor_versions        new_version for a v below 100000000
//   INVALID.addr_min_1                  realm, u or v of 0
//   NOT_FOUND.local_change (`addr`)     resolve_as_version, keep_mine: no draft
//   NOT_FREE.local_change (`addr`)      the predicted address holds a draft
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::drafts {

// The outcome of saving a text.
struct Saved {
  enum class Kind : uint8_t {
    Stored,     // written through the session; `seq` is the write's journal number
    Local,      // kept as a pending local change
    Unchanged,  // equal to the stored text or to the local change's base
  };
  Kind kind = Kind::Unchanged;
  uint64_t seq = 0;

  static Saved stored(uint64_t seq) { return Saved{Kind::Stored, seq}; }
  static Saved local() { return Saved{Kind::Local, 0}; }
  static Saved unchanged() { return Saved{Kind::Unchanged, 0}; }
  friend bool operator==(const Saved&, const Saved&) = default;
};
// "stored", "local", "unchanged".
std::string_view word(const Saved& s);

// A new anchor or version: its cell (lane NL) and whether the cell waits as
// a pending local change for the synchronisation (false: written directly,
// or a cell of a realm created offline, which travels with its realm).
struct NewCell {
  model::Addr addr;
  bool pending = false;
  friend bool operator==(const NewCell&, const NewCell&) = default;
};

// With drafts: save_local. Without: compares with the stored text and writes
// conditionally (absent expected, or the SHA-256 of the text read); an empty
// text deletes the cell.
Result<Saved> save_cell(session::Session& s, Drafts* d, const model::Addr& addr, std::string_view text,
                        std::optional<std::string> base);
// Without drafts, for a caller that read the cell earlier: the write
// expects the cell as `base` shows it (null or empty: absent), so a change
// made since then fails with CONFLICT.cell_changed and nothing is written.
// A text equal to the stored one is "unchanged" without a write; an empty
// text deletes the cell.
Result<Saved> save_cell_checked(session::Session& s, const model::Addr& addr, std::string_view text,
                                const std::optional<std::string>& base);
// Records the text as the cell's draft; a text equal to the draft's base
// (or, without a draft, to `base`) removes the draft / stores nothing.
Result<Saved> save_local(Drafts& d, const model::Addr& addr, std::string_view text, std::optional<std::string> base);

// The first version of a new anchor after the last one known.
Result<NewCell> new_anchor(session::Session& s, Drafts* d, uint64_t realm, uint64_t u, std::string_view text);
// The next version of the anchor of `addr`.
Result<NewCell> new_version(session::Session& s, Drafts* d, const model::Addr& addr, std::string_view text);

// Re-bases the cell's draft on the current server text (none in a realm
// created offline), after replacing its text when `replacement` is given;
// none when the draft was dropped because it equals the server text.
Result<std::optional<Draft>> keep_mine(session::Session& s, Drafts& d, const model::Addr& addr,
                                       std::optional<std::string> replacement);
// Saves the draft's text as a new version of its anchor; the draft of the
// old version goes.
Result<NewCell> resolve_as_version(session::Session& s, Drafts& d, const model::Addr& addr);

// The largest version number among the drafts of that anchor, 0 when none.
uint64_t known_top_version(const std::vector<Draft>& drafts, uint64_t realm, uint64_t u, uint64_t anchor);

}  // namespace orvalin::drafts
