/*
 * Loads a cell for a pane and saves the pane's edit of it, in sessions with and without local
 * drafts. A load pulls first, then reads the session's stored text and the draft side by side into
 * one view and leaves the choice between them to the caller. A save becomes a draft where drafts
 * exist, and otherwise a write checked against the text the pane loaded. A load locks the drafts
 * before the session, and the first step that fails ends the command with its error.
 */
#include <utility>

#include "core/client/edits.h"
#include "desktop/commands/content/content.h"
#include "desktop/commands/content/internal.h"

namespace orvalin::desktop {

using namespace content;

namespace {

LocalView local_view(const drafts::Draft& d) {
  LocalView v;
  v.text = d.text;
  v.base = d.base;
  v.updated_ms = d.updated_ms;
  v.conflict = d.conflict;
  if (std::optional<error::ErrorInfo> info = d.error_info()) v.error = CmdError::from(std::move(*info));
  // Kinds other than Edit count as pending, such as the new anchors and versions a client creates.
  v.pending = d.kind != drafts::DraftKind::Edit;
  return v;
}

}  // namespace

Json LocalView::to_json() const {
  return Json::object({{"text", Json(text)},
                       {"base", opt_json(base)},
                       {"updated_ms", Json(updated_ms)},
                       {"conflict", Json(conflict)},
                       {"error", error ? error->to_json() : Json()},
                       {"pending", Json(pending)}});
}

Json CellView::to_json() const {
  return Json::object({{"text", opt_json(text)},
                       {"local", local ? local->to_json() : Json()},
                       {"writable", Json(writable)},
                       {"client", Json(client)}});
}

Json SaveResult::to_json() const {
  return Json::object({{"kind", Json(kind)}, {"seq", seq ? Json(*seq) : Json()}});
}

CmdResult<CellView> cell_load(AppState& state, const model::Addr& addr) {
  if (CmdResult<void> p = pull_unless_offline(state, addr.realm); !p) return orvdb::unexpected(std::move(p.error()));
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  drafts::Drafts* local = (*d)->get();
  bool offline = false;
  if (local != nullptr) {
    CmdResult<bool> is = cmd(local->is_local_realm(addr.realm));
    if (!is) return orvdb::unexpected(std::move(is.error()));
    offline = *is;
  }
  CellView view;
  bool mirror = false;
  {
    // The session is held just for its own reads, while the drafts locked above stay held until
    // the return, so the realm check and the draft read see the same drafts.
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    mirror = (**s)->mode_name() == "mirror";
    // A realm created offline exists in the drafts alone, so the session is not asked and the text
    // stays null.
    if (!offline) {
      CmdResult<std::optional<std::string>> text = cmd((**s)->get_text(addr));
      if (!text) return orvdb::unexpected(std::move(text.error()));
      view.text = std::move(*text);
    }
  }
  if (local == nullptr) {
    view.writable = !mirror;
    return view;
  }
  CmdResult<std::optional<drafts::Draft>> draft = cmd(local->get(addr));
  if (!draft) return orvdb::unexpected(std::move(draft.error()));
  if (*draft) view.local = local_view(**draft);
  view.client = true;
  view.writable = true;  // offline too: edits become drafts
  return view;
}

CmdResult<SaveResult> cell_save(AppState& state, const model::Addr& addr, std::string_view text,
                                std::optional<std::string> base) {
  CmdResult<Both> held = lock_both(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  // Drafts only record the edit; without them the write checks the pane's
  // base, so a change made since the pane loaded the cell is never lost.
  Result<drafts::Saved> saved = held->drafts() != nullptr
                                    ? drafts::save_local(*held->drafts(), addr, text, std::move(base))
                                    : drafts::save_cell_checked(held->session(), addr, text, base);
  if (!saved) return orvdb::unexpected(e(std::move(saved.error())));
  SaveResult out{std::string(drafts::word(*saved)), std::nullopt};
  // The other outcomes, a draft or an unchanged text, have no journal number and leave seq null.
  if (saved->kind == drafts::Saved::Kind::Stored) out.seq = saved->seq;
  return out;
}

}  // namespace orvalin::desktop
