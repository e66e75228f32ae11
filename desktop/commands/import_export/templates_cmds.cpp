/*
 * Answers the import template commands of the desktop by passing them to the open session, and
 * turns rule sets and template rows into JSON. Listing, saving and deleting first go through
 * template_session, which yields the locked session slot or an error, so a call without an open
 * session ends before any template is touched.
 */
#include <memory>
#include <utility>

#include "core/serve/session.h"
#include "desktop/commands/import_export/import_cmds.h"

namespace orvalin::desktop {

namespace {

// The session slot for a template call; nothing is kept on this side.
CmdResult<Guard<std::unique_ptr<session::Session>>> template_session(AppState& state) {
  // Two levels are checked: the lock itself may fail, and the slot behind the guard may hold a
  // null session pointer. After both checks callers may write (**s)-> freely.
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(e(error::Error::msg("NOT_AVAILABLE.no_session")));
  // The guard moves out to the caller, so the slot stays locked for as long as the caller keeps
  // the result.
  return std::move(*s);
}

}  // namespace

Json rules_json(const ladestation::Rules& rules) {
  Json headings = Json::array();
  for (uint8_t level : rules.heading_levels()) headings.push(Json(static_cast<unsigned>(level)));
  Json custom = Json::array();
  for (const std::string& c : rules.custom) custom.push(Json(c));
  return Json::object({{"headings", std::move(headings)}, {"custom", std::move(custom)}});
}

Json TemplateRow::to_json() const { return Json::object({{"name", Json(name)}, {"rules", rules_json(rules)}}); }

CmdResult<std::vector<TemplateRow>> templates(AppState& state) {
  // Declared outside the block so the list outlives the guard, which is released before the rows
  // are built.
  std::vector<ladestation::Template> got;
  {
    auto s = template_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<std::vector<ladestation::Template>> listed = cmd((**s)->templates());
    if (!listed) return orvdb::unexpected(std::move(listed.error()));
    got = std::move(*listed);
  }
  std::vector<TemplateRow> rows;
  rows.reserve(got.size());
  for (ladestation::Template& t : got) rows.push_back({std::move(t.name), std::move(t.rules)});
  return rows;
}

CmdResult<int64_t> template_save(AppState& state, std::string_view name, const ladestation::Rules& rules) {
  auto s = template_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  return cmd((**s)->template_save(ladestation::Template{std::string(name), rules}));
}

CmdResult<bool> template_delete(AppState& state, std::string_view name) {
  auto s = template_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  return cmd((**s)->template_delete(std::string(name)));
}

}  // namespace orvalin::desktop
