// The write half of the Markdown import.
#include "core/serve/ladestation_apply.h"

#include <algorithm>

#include "core/store/store.h"
#include "engine/value/utf8.h"

namespace orvalin::ladestation {

using error::Error;
using model::Addr;
using model::Lane;

// The sizes are compared first, which keeps read[i] in range. Cells are matched by position, so
// both lists must come in ascending v; the same cells in another order fail.
Result<void> verify(const std::vector<Written>& written, const std::vector<std::pair<uint64_t, std::string>>& read) {
  bool same = written.size() == read.size();
  for (size_t i = 0; same && i < written.size(); ++i)
    same = written[i].v == read[i].first && written[i].text == read[i].second;
  if (!same) return fail(Error::msg("INTERNAL.ladestation_readback"));
  return {};
}

// Asks the session first, unless the drafts database says the realm is local, and then looks at
// the pending drafts. An error from either is passed on and is not an answer of "not free".
Result<bool> u_is_free(session::Session& session, drafts::DraftsApi* drafts, uint64_t realm, uint64_t u) {
  bool offline = false;
  if (drafts != nullptr) {
    ORV_ASSIGN(offline, drafts->is_local_realm(realm));
  }
  if (!offline) {
    for (Lane lane : {Lane::NL, Lane::NR}) {
      ORV_ASSIGN(auto cells, session.list(realm, u, lane));
      // The head cell belongs to an empty u-Bahn too, so it alone does not make it occupied.
      for (const auto& [v, text] : cells)
        if (v != store::kUHeadV) return false;
    }
  }
  if (drafts != nullptr) {
    ORV_ASSIGN(std::vector<drafts::Draft> pending, drafts->list());
    // The lane is not compared: a pending change on NL or NR blocks the u-Bahn.
    for (const drafts::Draft& d : pending)
      if (d.addr.realm == realm && d.addr.u == u) return false;
  }
  return true;
}

Result<ImportResult> apply(session::Session& session, drafts::DraftsApi* drafts, std::string_view bytes,
                           const Rules& rules, const ImportTarget& target) {
  if (target.sha256 && file_hash(bytes) != *target.sha256) return fail(Error::msg("CONFLICT.ladestation_changed"));
  const Report rep = analyse(bytes, rules);
  // Only the first error is returned; warnings pass and the import goes on.
  for (const Finding& f : rep.findings)
    if (!f.is_warning) return fail(f.to_error());
  if (rep.pieces.empty()) return fail(Error::msg("INVALID.ladestation_failed"));
  if (!orvdb::utf8::valid(bytes)) return fail(Error::msg("INVALID.not_utf8"));

  ORV_ASSIGN(std::string meta, meta_cell(bytes, rules, rep.pieces.size(), target));
  // The cells hold views into meta and bytes, so meta must stay alive and unchanged until the last
  // verify.
  std::vector<Written> cells;
  cells.reserve(rep.pieces.size() + 1);
  cells.push_back(Written{1, Lane::NL, meta});
  for (size_t k = 0; k < rep.pieces.size(); ++k) {
    const Piece& p = rep.pieces[k];
    // Three pieces land at 1, 2 and 3 times kAnchorStride, after the meta cell at v 1. This
    // ascending order is what verify relies on.
    cells.push_back(Written{store::kAnchorStride * (k + 1), Lane::NL, bytes.substr(p.start_byte, p.end_byte - p.start_byte)});
  }

  ImportResult result;
  result.anchors = rep.pieces.size();
  if (drafts == nullptr) {
    std::vector<store::ImportCellView> views;
    views.reserve(cells.size());
    for (const Written& c : cells) views.push_back(store::ImportCellView{c.v, c.lane, c.text});
    ORV_ASSIGN(auto range, session.import_cells(target.realm, target.u, views));
    ORV_ASSIGN(auto back, session.list(target.realm, target.u, Lane::NL));
    // The listing also returns the u-Bahn's head, which is not among the written cells and would
    // make the counts differ.
    std::erase_if(back, [](const auto& c) { return c.first == store::kUHeadV; });
    ORV_TRY(verify(cells, back));
    result.journal_range = range;
    return result;
  }

  // The drafts path does its own free check before saving; on the store path above, import_cells
  // refuses an occupied u-Bahn.
  ORV_ASSIGN(bool free, u_is_free(session, drafts, target.realm, target.u));
  if (!free)
    return fail(Error::msg("NOT_FREE.ubahn", {{"realm", std::to_string(target.realm)}, {"u", std::to_string(target.u)}}));
  if (target.realm == 0 || target.u == 0) return fail(Error::msg("INVALID.addr_min_1"));
  std::vector<std::pair<Addr, std::string>> batch;
  batch.reserve(cells.size());
  for (const Written& c : cells) batch.emplace_back(Addr{target.realm, target.u, c.v, c.lane}, std::string(c.text));
  ORV_TRY(drafts->save_new_batch(batch));
  // Frees the copied texts before the list below loads the pending drafts, among them the same
  // texts again.
  batch.clear();
  ORV_ASSIGN(std::vector<drafts::Draft> pending, drafts->list());
  std::vector<std::pair<uint64_t, std::string>> back;
  for (drafts::Draft& d : pending)
    if (d.addr.realm == target.realm && d.addr.u == target.u && d.addr.lane == Lane::NL)
      back.emplace_back(d.addr.v, std::move(d.text));
  // The drafts are put into ascending v here, so verify does not depend on the order in which list
  // returns them.
  std::sort(back.begin(), back.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ORV_TRY(verify(cells, back));
  return result;
}

}  // namespace orvalin::ladestation
