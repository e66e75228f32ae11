// The health view, the journal view, the limiter's dialogue texts and the
// rebuild of the full-text search index, for the current session whatever
// its mode. Each runs one operation (or the session's journal read) while
// holding the session slot, with two exceptions: the limiter texts never
// fail (without a session, on a poisoned slot, a failed operation or a store
// without texts of the language they answer with the program's built-in
// catalogue), and a client session's index rebuild works on its local
// mirror store under the mirror slot and asks the server nothing.
//
// Errors otherwise: "NOT_AVAILABLE.no_session", "INTERNAL.lock" and the
// operations' own errors unchanged ("NOT_AVAILABLE.health_mirror" among
// them on a mirror store).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/request.h"
#include "core/store/model.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"

namespace orvalin::desktop {

// One journal entry as the journal view shows it.
struct JournalRow {
  uint64_t seq = 0;
  std::string op;  // put, delete, realm_create, hidden
  uint64_t realm = 0;
  uint64_t u = 0;
  uint64_t v = 0;
  std::string lane;  // NL, NR
  std::string user;
  uint64_t ts_ms = 0;
  std::string name;

  static JournalRow of(const model::JournalEntry& e);
  Json to_json() const;
  friend bool operator==(const JournalRow&, const JournalRow&) = default;
};

// What an index rebuild did.
struct RebuildResult {
  uint64_t docs = 0;
  double ms = 0;

  Json to_json() const;  // {"docs", "ms"}
};

// The request of health_days: a bound that is blank after trimming is left
// out, any other is sent as given.
protocol::req::HealthDays health_days_request(std::string_view from, std::string_view to);

// The language the limiter texts are asked in: `lang` when a built-in
// catalogue has it, else "de".
std::string limiter_lang(const std::optional<std::string>& lang);
// {"rev": 0, "builtin": true, "unchanged": false, "texts": [...]}: the
// built-in scenes of the language, each as its stored record without "f".
Json builtin_limiter_reply(std::string_view lang);

// ---- the commands ----
// The value under "health" of the reply (null when missing).
CmdResult<Json> health(AppState& state);
CmdResult<Json> health_detail(AppState& state);
CmdResult<Json> health_days(AppState& state, std::string_view from, std::string_view to);
// The entries after `since`, at most `limit` (a server bounds it to 1000
// and hides what the user may not read), in the order returned.
CmdResult<std::vector<JournalRow>> journal(AppState& state, uint64_t since, uint64_t limit);
// The store's reply when it holds limiter texts in the asked language,
// else the built-in reply; never fails.
Json limiter_texts(AppState& state, std::optional<uint64_t> have, const std::optional<std::string>& lang);
// The mirror store's index when a client session has one, else the
// operation on the session.
CmdResult<RebuildResult> search_rebuild(AppState& state);

}  // namespace orvalin::desktop
