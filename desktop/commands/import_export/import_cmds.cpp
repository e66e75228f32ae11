/*
 * Tests a Markdown file against split rules, imports it into a u-Bahn and lists the u-Bahns that
 * could take it, with the rows these answers serialise to as JSON. A test analyses the bytes
 * before taking a lock, adds a row if the target is unfit, then cuts the bytes into numbered
 * pieces and hashes them. An import reads the file afresh and passes the caller's digest down with
 * the target, so test and import are tied by that digest alone and no state is kept between them.
 * Where both slots are locked, drafts come before the session; keep that order in new code.
 */
#include "desktop/commands/import_export/import_cmds.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "core/client/drafts.h"
#include "core/client/realm_ops.h"
#include "core/serve/ladestation_apply.h"
#include "core/serve/session.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop {

namespace {

using DraftsHold = Guard<std::unique_ptr<drafts::Drafts>>;
using SessionHold = Guard<std::unique_ptr<session::Session>>;

CmdError import_key(std::string_view key, error::Params params = {}) {
  return e(error::Error::msg(key, std::move(params)));
}

// The drafts slot, then the session slot (which must hold a session).
struct ImportLocks {
  // Members are destroyed in reverse order, so the session lock ends before the drafts lock unless
  // a caller moves `s` out earlier.
  DraftsHold d;
  SessionHold s;
};

// A drafts slot holding null is no error: callers then get a null Drafts pointer and must check
// it. An empty session slot is one, so after success `**held->s` can be dereferenced. On each
// failure the guards already taken are released by the return.
CmdResult<ImportLocks> lock_import(AppState& state) {
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(import_key("NOT_AVAILABLE.no_session"));
  return ImportLocks{std::move(*d), std::move(*s)};
}

// Only non-warnings become errors, and one error row is enough to fail a test. Copying the
// parameters into the map orders them by name.
FindingRow finding_row(const ladestation::Finding& f) {
  FindingRow row;
  row.error = !f.is_warning;
  row.code = f.code;
  row.line = f.line;
  row.key = f.key;
  for (const auto& [name, value] : f.params) row.params[name] = value;
  row.message = f.message;
  return row;
}

// `line` stays empty, since the row concerns the target and no place in the file; it becomes null
// in the JSON.
FindingRow target_row(std::string_view code, CmdError err) {
  FindingRow row;
  row.error = true;
  row.code = code;
  row.key = std::move(err.key);
  row.params = std::move(err.params);
  row.message = std::move(err.message);
  return row;
}

// The TARGET row of a failed target check, with that failure's message.
FindingRow target_failed(uint64_t realm, uint64_t u, const CmdError& why) {
  // Only the message of `why` survives, as the detail; its key is replaced. With no session, realm
  // 3 and u 1 this reads "Target R3 u1: No session open".
  return target_row("TARGET", import_key("INVALID.ladestation_target", {{"realm", std::to_string(realm)},
                                                                        {"u", std::to_string(u)},
                                                                        {"detail", why.message}}));
}

// The target check of a test: one row when the target cannot take the
// import, none when it can. Only a poisoned drafts slot fails.
CmdResult<std::optional<FindingRow>> check_target(AppState& state, uint64_t realm, uint64_t u) {
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  // Locked directly here, because a poisoned session slot must become a TARGET row, while a
  // poisoned drafts slot above ends the whole test.
  auto s = state.session.lock();
  if (!s) return target_failed(realm, u, poisoned(std::move(s.error())));
  if (!**s) return target_failed(realm, u, import_key("NOT_AVAILABLE.no_session"));
  Result<bool> free = ladestation::u_is_free(***s, (*d)->get(), realm, u);
  if (!free) return target_failed(realm, u, e(std::move(free.error())));
  if (*free) return std::optional<FindingRow>();
  return target_row("NOT_FREE", import_key("NOT_FREE.ladestation_target",
                                           {{"realm", std::to_string(realm)}, {"u", std::to_string(u)}}));
}

// `markers` must be the list check_rules returns, not the raw custom rules: the rule " Kapitel "
// shows up as "custom:Kapitel". An index beyond the list gives a bare "custom:".
std::string trigger_of(const ladestation::Piece& p, const std::vector<std::string>& markers) {
  switch (p.kind) {
    case ladestation::Piece::heading:
      return "h" + std::to_string(p.level);
    case ladestation::Piece::marker:
      return "custom:" + (p.rule_index < markers.size() ? markers[p.rule_index] : std::string());
    default:
      return "preamble";
  }
}

}  // namespace

Json FindingRow::to_json() const {
  Json p = Json::object();
  for (const auto& [name, value] : params) p.set(name, Json(value));
  return Json::object({{"error", Json(error)},
                       {"code", Json(code)},
                       {"line", line ? Json(*line) : Json()},
                       {"key", Json(key)},
                       {"params", std::move(p)},
                       {"message", Json(message)}});
}

// The copy is a temporary, so this picks the moving overload below and leaves the row itself
// intact.
Json PieceRow::to_json() const& { return PieceRow(*this).to_json(); }

Json PieceRow::to_json() && {
  // Members in key order already: no sorting for thousands of pieces.
  Json::Object m;
  // A new member belongs at its alphabetical place, and the reserve grows with it.
  m.reserve(6);
  m.push_back({"bytes", Json(bytes)});
  m.push_back({"k", Json(k)});
  m.push_back({"line", Json(line)});
  m.push_back({"text", Json(std::move(text))});
  m.push_back({"trigger", Json(std::move(trigger))});
  m.push_back({"v", Json(v)});
  return Json::object(std::move(m));
}

Json TestReport::to_json() const& { return TestReport(*this).to_json(); }

// Uses the report up: the pieces, the file name and the digest are moved out, so read nothing from
// it afterwards.
Json TestReport::to_json() && {
  Json::Array pieces;
  pieces.reserve(anchors.size());
  for (PieceRow& p : anchors) pieces.push_back(std::move(p).to_json());
  anchors.clear();
  // Pushed, not listed in braces: an initializer list would copy the
  // pieces' texts once more.
  Json::Object m;
  m.reserve(8);
  m.push_back({"anchors", Json::array(std::move(pieces))});
  m.push_back({"bytes", Json(bytes)});
  m.push_back({"file", Json(std::move(file))});
  m.push_back({"findings", rows_json(findings)});
  m.push_back({"lines", Json(lines)});
  m.push_back({"ms", Json::number(ms)});
  m.push_back({"passed", Json(passed)});
  m.push_back({"sha256", Json(std::move(sha256))});
  return Json::object(std::move(m));
}

Json TargetRow::to_json() const {
  return Json::object({{"u", Json(u)}, {"short", Json(short_)}, {"long", Json(long_)}, {"free", Json(free)}});
}

Json ApplyResult::to_json() const {
  return Json::object({{"anchors", Json(anchors)},
                       {"kind", Json(kind)},
                       {"first_seq", first_seq ? Json(*first_seq) : Json()},
                       {"last_seq", last_seq ? Json(*last_seq) : Json()}});
}

// `s` and `d` point into the locked slots and are valid only while `held` lives, which is until
// the return.
CmdResult<std::vector<TargetRow>> ladestation_targets(AppState& state, uint64_t realm) {
  CmdResult<ImportLocks> held = lock_import(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  session::Session& s = **held->s;
  drafts::Drafts* d = held->d->get();
  CmdResult<std::vector<structure::UBahn>> list = cmd(drafts::ubahn_list(s, d, realm));
  if (!list) return orvdb::unexpected(std::move(list.error()));
  std::vector<TargetRow> rows;
  rows.reserve(list->size());
  for (structure::UBahn& b : *list) {
    bool free = false;
    // Anchors settle the answer without another query. A count of 0 does not: a single cell on NR
    // or a pending draft also makes the u-Bahn busy, so u_is_free has to decide.
    if (b.anchors == 0) {
      CmdResult<bool> asked = cmd(ladestation::u_is_free(s, d, realm, b.u));
      if (!asked) return orvdb::unexpected(std::move(asked.error()));
      free = *asked;
    }
    rows.push_back({b.u, std::move(b.short_), std::move(b.long_), free});
  }
  // A u-Bahn that so far exists only as pending drafts (an import kept
  // locally) is in no list yet, but it is taken: without its row the next
  // free number offered would be that u-Bahn's.
  if (d != nullptr) {
    CmdResult<std::vector<std::pair<uint64_t, drafts::Draft>>> cells = cmd(d->realm_cells(realm));
    if (!cells) return orvdb::unexpected(std::move(cells.error()));
    // The set folds many drafts of one u-Bahn into one entry and yields them ascending. With rows
    // 1, 2, 3 and drafts in 2, 2 and 7, only 7 is left and is appended as taken, without names.
    std::set<uint64_t> pending;
    for (const auto& [row, draft] : *cells) pending.insert(draft.addr.u);
    for (const TargetRow& r : rows) pending.erase(r.u);
    for (uint64_t u : pending) rows.push_back({u, "", "", false});
  }
  return rows;
}

CmdResult<TestReport> ladestation_test(AppState& state, std::string_view path, const ladestation::Rules& rules,
                                       uint64_t realm, uint64_t u) {
  CmdResult<std::string> bytes = cmd(ladestation::read_md(std::filesystem::path(path)));
  if (!bytes) return orvdb::unexpected(std::move(bytes.error()));

  // The time covers the analysis alone, neither reading the file nor waiting for locks.
  const auto start = std::chrono::steady_clock::now();
  ladestation::Report rep = ladestation::analyse(*bytes, rules);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;

  TestReport out;
  out.file = std::string(path);
  out.ms = took.count();
  out.bytes = rep.bytes;
  out.lines = rep.lines;
  out.findings.reserve(rep.findings.size() + 1);
  for (const ladestation::Finding& f : rep.findings) out.findings.push_back(finding_row(f));

  CmdResult<std::optional<FindingRow>> target = check_target(state, realm, u);
  if (!target) return orvdb::unexpected(std::move(target.error()));
  if (*target) out.findings.push_back(std::move(**target));

  // rep.passed() knows nothing of the target row, so the combined list is searched as well; this
  // has to come after that row was added.
  out.passed = rep.passed() &&
               std::none_of(out.findings.begin(), out.findings.end(), [](const FindingRow& f) { return f.error; });

  // Called again only for the marker list that the pieces' rule_index refers to. Its findings go
  // to `scratch` and are dropped, since the analysis has already reported on the rules.
  std::vector<ladestation::Finding> scratch;
  const std::vector<std::string> markers = ladestation::check_rules(rules, scratch);
  const std::string_view all(*bytes);
  out.anchors.reserve(rep.pieces.size());
  uint64_t k = 0;
  for (const ladestation::Piece& p : rep.pieces) {
    ++k;
    // Pieces are half-open byte ranges: a first piece "Vorwort\n" runs from 0 to 8 and has 8
    // bytes. The view points into `bytes`, which must outlive the loop.
    const std::string_view piece = all.substr(p.start_byte, p.end_byte - p.start_byte);
    PieceRow row;
    row.k = k;
    // Counting starts at 1, so with a stride of 100000000 the first two pieces get 100000000 and
    // 200000000.
    row.v = k * store::kAnchorStride;
    row.line = p.line;
    // Counts the file's own bytes; `text` can differ in length once invalid sequences were
    // replaced.
    row.bytes = piece.size();
    row.trigger = trigger_of(p, markers);
    row.text = orvdb::utf8::valid(piece) ? std::string(piece) : orvdb::utf8::lossy(piece);
    out.anchors.push_back(std::move(row));
  }
  // Hashed over the bytes as read, before any replacement, because the import compares against the
  // raw file.
  out.sha256 = ladestation::file_hash(*bytes);
  return out;
}

CmdResult<ApplyResult> ladestation_apply(AppState& state, std::string_view path, const ladestation::Rules& rules,
                                         uint64_t realm, uint64_t u, std::string_view sha256) {
  const std::filesystem::path file{std::string(path)};
  CmdResult<std::string> bytes = cmd(ladestation::read_md(file));
  if (!bytes) return orvdb::unexpected(std::move(bytes.error()));
  std::string name = file.filename().string();
  // A file name that is not UTF-8 does not stop the import; it goes on with an empty source name.
  if (!orvdb::utf8::valid(name)) name.clear();

  CmdResult<ImportLocks> held = lock_import(state);
  if (!held) return orvdb::unexpected(std::move(held.error()));
  drafts::Drafts* d = held->d->get();
  // The digest is always compared: an empty one never matches.
  ladestation::ImportTarget target{std::move(name), (*held->s)->user(), realm, u, std::string(sha256)};
  // `d` is null for a session without drafts. The outcome is looked at only after the session lock
  // is gone, so a failed import releases it just as early.
  Result<ladestation::ImportResult> done = ladestation::apply(**held->s, d, *bytes, rules, target);
  {
    // Moving the guard into this block ends the lock at the closing brace. `held->s` is moved from
    // afterwards and must not be used again; `d` stays valid because `held->d` is untouched.
    SessionHold released = std::move(held->s);  // the session lock ends here, the drafts lock stays
  }
  if (!done) return orvdb::unexpected(e(std::move(done.error())));
  if (d != nullptr) {
    // Synchronisation fetches the realm the drafts went into.
    if (Result<void> sub = d->subscribe(realm); !sub) return orvdb::unexpected(e(std::move(sub.error())));
  }
  ApplyResult out;
  out.anchors = done->anchors;
  // A journal range exists only when the import was written to the store, as with head 10 giving a
  // first_seq of 11. Without one it went into the drafts, and both numbers stay empty and
  // serialise as null.
  if (done->journal_range) {
    out.kind = "stored";
    out.first_seq = done->journal_range->first;
    out.last_seq = done->journal_range->second;
  } else {
    out.kind = "local";
  }
  return out;
}

}  // namespace orvalin::desktop
