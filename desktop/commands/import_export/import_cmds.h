// The Markdown import commands ("Ladestation") and the saved split
// templates: which u-Bahns of a realm can take an import, the test of a
// file against split rules (what would be written, and the SHA-256 the
// write must see again), the import itself, and the templates of the
// database the session works on.
//
// The file is read before any lock (at most 256 MiB, checked from its
// metadata before reading: a FIFO or an oversized file is refused unread).
// Locks: the drafts slot before the session slot; the test holds both only
// for the target check, the apply keeps the session lock for the whole
// import and subscribes the realm after releasing it. The template
// commands lock only the session slot.
//
// Errors are CmdErrors: "NOT_AVAILABLE.no_session" without a session,
// "INTERNAL.lock" for a poisoned slot, and the file's, the analysis', the
// session's and the drafts database's own errors unchanged. Target problems
// of the test are rows of its report, never a failure of the test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/ladestation.h"
#include "desktop/core/app_state.h"
#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"

namespace orvalin::desktop {

// One finding of a test: of the analysis, or the target row.
struct FindingRow {
  bool error = false;
  std::string code;
  std::optional<uint64_t> line;
  std::string key;
  std::map<std::string, std::string> params;
  std::string message;
  Json to_json() const;
};

// One future anchor.
struct PieceRow {
  uint64_t k = 0;
  uint64_t v = 0;
  uint64_t line = 0;
  uint64_t bytes = 0;
  std::string trigger;  // "preamble", "h2", "custom:<rule>"
  std::string text;     // invalid UTF-8 replaced by U+FFFD
  Json to_json() const&;
  Json to_json() &&;  // moves the text
};

struct TestReport {
  bool passed = false;
  std::string file;
  std::string sha256;
  uint64_t bytes = 0;
  uint64_t lines = 0;
  double ms = 0;
  std::vector<FindingRow> findings;
  std::vector<PieceRow> anchors;
  Json to_json() const&;
  Json to_json() &&;  // moves the piece texts
};

struct TargetRow {
  uint64_t u = 0;
  std::string short_;
  std::string long_;
  bool free = false;
  Json to_json() const;
};

struct ApplyResult {
  uint64_t anchors = 0;
  std::string kind;  // "stored" or "local"
  std::optional<uint64_t> first_seq;
  std::optional<uint64_t> last_seq;
  Json to_json() const;
};

// A saved template as the import view lists it.
struct TemplateRow {
  std::string name;
  ladestation::Rules rules;
  Json to_json() const;
};

// {"custom": [...], "headings": [ascending levels]}.
Json rules_json(const ladestation::Rules& rules);

// ---- Markdown import ----
// The u-Bahns of the realm (drafts::ubahn_list); one with anchors is not
// free without asking further, any other as u_is_free answers.
CmdResult<std::vector<TargetRow>> ladestation_targets(AppState& state, uint64_t realm);
// Writes nothing. Fails only for the file (INVALID.ladestation_md_only,
// INVALID.ladestation_too_large, I/O) and a poisoned drafts slot.
CmdResult<TestReport> ladestation_test(AppState& state, std::string_view path, const ladestation::Rules& rules,
                                       uint64_t realm, uint64_t u);
// `sha256` must be exactly the test's digest (CONFLICT.ladestation_changed,
// also for an empty one); nothing is written when a check fails.
CmdResult<ApplyResult> ladestation_apply(AppState& state, std::string_view path, const ladestation::Rules& rules,
                                         uint64_t realm, uint64_t u, std::string_view sha256);

// ---- import templates ----
// In the session's order (by name, ignoring case).
CmdResult<std::vector<TemplateRow>> templates(AppState& state);
// The v of the stored template cell (0 when the reply carries none).
CmdResult<int64_t> template_save(AppState& state, std::string_view name, const ladestation::Rules& rules);
// Whether a template of that name was deleted.
CmdResult<bool> template_delete(AppState& state, std::string_view name);

}  // namespace orvalin::desktop
