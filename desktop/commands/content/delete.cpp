/*
 * Turns a kind of deletion into one protocol request, runs it through the current session and
 * turns the reply into counts. The request is built before the session slot is locked, and the
 * reply outlives that lock. The mirror is pulled only once the slot is free again, and only when
 * something was really deleted.
 */
#include <utility>

#include "core/protocol/request.h"
#include "desktop/commands/content/content.h"
#include "desktop/commands/content/internal.h"

namespace orvalin::desktop {

using namespace content;

Json DeleteCounts::to_json() const {
  return Json::object({{"anchors", Json(anchors)},
                       {"cells", Json(cells)},
                       {"nl", Json(nl)},
                       {"nr", Json(nr)},
                       {"ubahns", Json(ubahns)},
                       {"versions", Json(versions)}});
}

CmdResult<DeleteCounts> content_delete(AppState& state, std::string_view what, uint64_t realm, uint64_t u,
                                       uint64_t anchor, bool dry_run) {
  namespace req = protocol::req;
  std::optional<protocol::Request> op;
  // Each branch passes on only the numbers its request has: "ubahn" ignores `anchor`, and "realm"
  // ignores both `u` and `anchor`.
  if (what == "anchor") {
    op.emplace(req::AnchorDelete{.realm = realm, .u = u, .anchor = anchor, .dry_run = dry_run});
  } else if (what == "ubahn") {
    op.emplace(req::UbahnClear{.realm = realm, .u = u, .dry_run = dry_run});
  } else if (what == "realm") {
    op.emplace(req::RealmClear{.realm = realm, .dry_run = dry_run});
  } else {
    return orvdb::unexpected(e(error::Error::msg("BAD_REQUEST.field_missing", {{"field", "what"}})));
  }
  orvdb::val::Val reply;
  {
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    // Deleting never becomes local work: offline, mirror and backup refuse.
    if ((**s)->mode_name() == "mirror") return orvdb::unexpected(key_error("NOT_CONNECTED.delete"));
    CmdResult<orvdb::val::Val> got = cmd((**s)->execute(std::move(*op)));
    if (!got) return orvdb::unexpected(std::move(got.error()));
    reply = std::move(*got);
  }
  // A failed pull is returned as the command's error although the deletion has already been
  // carried out, so an error here does not mean that nothing was deleted.
  if (!dry_run) {
    if (CmdResult<void> p = pull_now(state); !p) return orvdb::unexpected(std::move(p.error()));
  }
  DeleteCounts out;
  out.anchors = reply_u64(reply, "anchors");
  out.cells = reply_u64(reply, "cells");
  out.nl = reply_u64(reply, "nl");
  out.nr = reply_u64(reply, "nr");
  out.ubahns = reply_u64(reply, "ubahns");
  out.versions = reply_u64(reply, "versions");
  return out;
}

}  // namespace orvalin::desktop
