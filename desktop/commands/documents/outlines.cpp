/*
 * Reads, stores and exports outlines by locking the session slot, handing the session to the
 * outline functions and reshaping their results for the caller. Reading goes through one helper
 * that takes the lock itself, so storing must release its own lock before it pulls the mirror and
 * reads the new stamp back. A malformed stamp is refused before the slot is touched.
 */
#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/docs/views.h"
#include "core/protocol/request.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/internal.h"
#include "desktop/core/client_session.h"

namespace orvalin::desktop {

using namespace documents;

namespace {

// A row without a heading keeps the key with an empty value, so the set of keys does not vary.
Json row_json(const outline::Row& r) {
  Json excerpt = Json::array();
  for (const std::string& line : r.excerpt) excerpt.push(Json(line));
  return Json::object({{"k", Json(r.k)},
                       {"v", Json(r.v)},
                       {"level", Json(static_cast<unsigned>(r.level))},
                       {"heading", r.heading ? Json(static_cast<unsigned>(*r.heading)) : Json()},
                       {"excerpt", std::move(excerpt)}});
}

// The slot is held until the view has been built; callers must not hold it already.
CmdResult<outline::View> read_outline(AppState& state, uint64_t realm, uint64_t u, uint8_t lines) {
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  return cmd(outline::get(***s, realm, u, lines));
}

}  // namespace

Json OutlineOut::to_json() const {
  Json rows = Json::array();
  for (const outline::Row& r : entries) rows.push(row_json(r));
  return Json::object({{"entries", std::move(rows)}, {"stored", Json(stored)}, {"expect", Json(expect)}});
}

Json OutlineExportRow::to_json() const {
  return Json::object({{"entries", Json(entries)},
                       {"bytes", Json(bytes)},
                       {"ms", Json::number(ms)},
                       {"adjusted", Json(adjusted)},
                       {"kept", Json(kept)}});
}

CmdResult<OutlineOut> outline_get(AppState& state, uint64_t realm, uint64_t u, uint64_t lines) {
  // The limit comes before the narrowing: 10 becomes 3, while 256 cast first would wrap to 0 and
  // give no excerpts.
  CmdResult<outline::View> view = read_outline(state, realm, u, static_cast<uint8_t>(std::min<uint64_t>(lines, 3)));
  if (!view) return orvdb::unexpected(std::move(view.error()));
  return OutlineOut{std::move(view->rows), view->stored, expect_str(view->expect)};
}

CmdResult<std::string> outline_set(AppState& state, uint64_t realm, uint64_t u,
                                   const std::vector<outline::Entry>& entries, std::string_view expect) {
  CmdResult<std::optional<store::Expect>> parsed = cmd(protocol::expect_parse(expect));
  if (!parsed) return orvdb::unexpected(std::move(parsed.error()));
  {
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<orvdb::val::Val> saved = cmd(outline::save(***s, realm, u, entries, *parsed));
    if (!saved) return orvdb::unexpected(std::move(saved.error()));
  }
  // An error here does not undo the save: the outline is already stored when the pull fails.
  if (CmdResult<uint64_t> pulled = pull_mirror(state); !pulled) return orvdb::unexpected(std::move(pulled.error()));
  // Another command may have stored in between: the stamp is that read back.
  CmdResult<outline::View> view = read_outline(state, realm, u, 0);
  if (!view) return orvdb::unexpected(std::move(view.error()));
  return expect_str(view->expect);
}

CmdResult<OutlineExportRow> outline_export(AppState& state, uint64_t realm, uint64_t u, std::string_view path) {
  // The lock lasts until the export is done, so other commands wait for the session meanwhile.
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  CmdResult<outline::ExportResult> done =
      cmd(outline::export_ubahn(***s, realm, u, std::filesystem::path(std::string(path)), true));
  if (!done) return orvdb::unexpected(std::move(done.error()));
  return OutlineExportRow{done->entries, done->bytes, done->ms, done->adjusted, done->kept};
}

}  // namespace orvalin::desktop
