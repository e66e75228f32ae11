// Writing a tested Markdown file into an empty u-Bahn: the meta cell at v 1
// and one anchor per piece on lane NL, through the session (a store import)
// or into a drafts database (pending local changes), then read back.
//
// Every refusal (changed file, analysis errors, a u-Bahn that is not free)
// comes before anything is written; the store import and the drafts batch
// each write all cells or none. A failed read-back is reported after the
// write: INTERNAL.ladestation_readback, the cells stay.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/docs/drafts.h"
#include "core/serve/session.h"
#include "core/store/ladestation.h"

namespace orvalin::ladestation {

struct ImportResult {
  // (first journal number of the import, journal head after it); none for a
  // drafts import.
  std::optional<std::pair<uint64_t, uint64_t>> journal_range;
  uint64_t anchors = 0;
};

// CONFLICT.ladestation_changed when target.sha256 is given and differs from
// the bytes' hash; the first error finding of the analysis as its error;
// INVALID.ladestation_failed without pieces; then the import's errors
// (NOT_FREE.ubahn_written from the store; with drafts NOT_FREE.ubahn
// (`realm`, `u`), INVALID.addr_min_1, NOT_FREE.local_change_batch).
Result<ImportResult> apply(session::Session& session, drafts::DraftsApi* drafts, std::string_view bytes,
                           const Rules& rules, const ImportTarget& target);

// Whether the u-Bahn holds nothing but its head on either lane and, with a
// drafts database, no pending change. A realm made offline is not asked of
// the server.
Result<bool> u_is_free(session::Session& session, drafts::DraftsApi* drafts, uint64_t realm, uint64_t u);

// One cell as written: (v, lane, text).
struct Written {
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  std::string_view text;
};
// The same number of cells with equal v and text at each position (the
// lane is not compared), else INTERNAL.ladestation_readback.
Result<void> verify(const std::vector<Written>& written, const std::vector<std::pair<uint64_t, std::string>>& read);

}  // namespace orvalin::ladestation
