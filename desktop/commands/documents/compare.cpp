/*
 * Compares two sets of cells, each read from a package file or from the session's local data, and
 * answers with a report. A run gathers both sides, compares them and keeps their cells in
 * state.compare; the detail call then diffs one cell line by line from those kept cells without
 * reading a source again. A detail call therefore needs an earlier successful run.
 */
#include <filesystem>
#include <utility>

#include "core/backup/package_export.h"
#include "core/client/drafts.h"
#include "core/docs/compare.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/internal.h"
#include "desktop/core/sessions.h"
#include "engine/value/unicode.h"

namespace orvalin::desktop {

using namespace documents;
using orvdb::val::Val;

namespace {

using Rows = std::vector<orvalin::paket::CellRow>;

// Takes the rows over and moves their texts out, so the caller must not use them afterwards.
std::vector<CompareCell> cells_of(Rows&& rows) {
  std::vector<CompareCell> out;
  out.reserve(rows.size());
  for (orvalin::paket::CellRow& r : rows) out.push_back({r.lane, r.v, std::move(r.text)});
  return out;
}

CmdResult<std::vector<CompareCell>> package_side(const SideSpec& side) {
  // Surrounding white space is dropped, so "  /tmp/a.ovlp\t" opens /tmp/a.ovlp.
  const std::filesystem::path file{std::string(orvdb::unicode::trim_white_space(side.path))};
  auto read = cmd(store::paket::package_read(file));
  if (!read) return orvdb::unexpected(std::move(read.error()));
  for (orvalin::paket::UbahnRows& ub : read->second) {
    // u 0 matches at once and so picks the first u-Bahn in the file; another number must match
    // exactly, and a package without it falls through to NOT_FOUND.ubahn.
    if (side.u == 0 || ub.first == side.u) return cells_of(std::move(ub.second));
  }
  return orvdb::unexpected(
      e(error::Error::msg("NOT_FOUND.ubahn", {{"u", std::to_string(side.u)}, {"realm", "0"}})));
}

CmdResult<std::vector<CompareCell>> session_side(AppState& state, const SideSpec& side) {
  {
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    // Only a session with drafts has subscriptions to check; with an empty slot the store is read
    // directly. The lock ends with the block, before the store is used.
    if (drafts::Drafts* local = (*d)->get()) {
      CmdResult<bool> sub = cmd(local->is_subscribed(side.realm));
      if (!sub) return orvdb::unexpected(std::move(sub.error()));
      if (!*sub) {
        return orvdb::unexpected(
            e(error::Error::msg("NOT_SUBSCRIBED.realm", {{"realm", std::to_string(side.realm)}})));
      }
    }
  }
  // Always local data: the mirror, else the session's own or hosted store.
  CmdResult<Rows> rows =
      on_local_store(state, [&](store::Store& s) { return store::paket::ubahn_cells(s, side.realm, side.u); });
  if (!rows) return orvdb::unexpected(std::move(rows.error()));
  return cells_of(std::move(*rows));
}

CmdResult<std::vector<CompareCell>> gather(AppState& state, const SideSpec& side) {
  // Every kind other than "package" is read from the session.
  return side.kind == "package" ? package_side(side) : session_side(state, side);
}

std::vector<vergleich::Cell> as_cells(const std::vector<CompareCell>& in) {
  std::vector<vergleich::Cell> out;
  out.reserve(in.size());
  for (const CompareCell& c : in) out.push_back({c.lane, c.v, c.text});
  return out;
}

// The result points into cells and is valid only while they live. A missing cell gives the empty
// text, so a cell present on one side shows up as wholly added or removed.
std::string_view text_of(const std::vector<CompareCell>& cells, uint64_t v, model::Lane lane) {
  for (const CompareCell& c : cells) {
    if (c.v == v && c.lane == lane) return c.text;
  }
  return {};
}

}  // namespace

CmdResult<Json> compare_run(AppState& state, const SideSpec& left, const SideSpec& right) {
  CmdResult<std::vector<CompareCell>> l = gather(state, left);
  if (!l) return orvdb::unexpected(std::move(l.error()));
  CmdResult<std::vector<CompareCell>> r = gather(state, right);
  if (!r) return orvdb::unexpected(std::move(r.error()));
  // Has to run before the move below empties l and r. Since both sides were gathered by now, a run
  // that fails on either one leaves the previously kept result in place.
  vergleich::Report report = vergleich::compare(as_cells(*l), as_cells(*r));
  {
    auto kept = lock(state.compare);
    if (!kept) return orvdb::unexpected(std::move(kept.error()));
    **kept = CompareResult{std::move(*l), std::move(*r)};
  }
  return json(Val(vergleich::Report::to_fields(report)));
}

CmdResult<Json> compare_detail(AppState& state, uint64_t v, std::string_view lane) {
  // The lane is parsed before the slot is looked at, so a bad lane is reported even when no run
  // has taken place.
  CmdResult<model::Lane> parsed = cmd(model::Lane::parse(lane));
  if (!parsed) return orvdb::unexpected(std::move(parsed.error()));
  auto kept = lock(state.compare);
  if (!kept) return orvdb::unexpected(std::move(kept.error()));
  if (!**kept) return orvdb::unexpected(key_error("NOT_FOUND.compare"));
  // A reference into the locked slot: kept must stay alive until the lines are built, or another
  // run could replace the texts being read.
  const CompareResult& sides = ***kept;
  std::vector<vergleich::Line> lines =
      vergleich::line_diff(text_of(sides.first, v, *parsed), text_of(sides.second, v, *parsed));
  return json(Val(orvdb::val::Dict{{"lines", vergleich::lines_val(lines)}}));
}

}  // namespace orvalin::desktop
