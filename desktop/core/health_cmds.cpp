/*
 * Carries out the commands for health figures, the journal, the limiter texts and rebuilding the
 * search index. The health commands send a request through session_op and share one helper that
 * unpacks the reply, while the journal is read straight from the session. Limiter texts come from
 * the open session if it has them in the wanted language, otherwise from the built-in catalogue. A
 * search rebuild works on the local mirror when there is one and asks the session only without it.
 */
#include "desktop/core/health_cmds.h"

#include <utility>

#include "core/search/docs.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "core/store/talk.h"
#include "desktop/core/accounts.h"
#include "desktop/core/sessions.h"
#include "engine/value/unicode.h"

namespace orvalin::desktop {

namespace req = protocol::req;
using orvdb::val::Val;

namespace {

// The value under "health" of the operation's reply, as JSON.
CmdResult<Json> health_of(AppState& state, protocol::Request request) {
  CmdResult<Val> reply = session_op(state, std::move(request));
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  const Val* h = reply->get("health");
  // A reply without "health" is no error: the caller gets a default Json.
  if (h == nullptr) return Json();
  return json(*h);
}

// Blank text means no bound. Other text is passed on as given: trimming serves only the test, so "
// x " keeps its spaces.
std::optional<std::string> bound(std::string_view text) {
  if (orvdb::unicode::trim_white_space(text).empty()) return std::nullopt;
  return std::string(text);
}

// The store's reply when it carries texts of `lang`; nothing otherwise and
// on every failure, which the built-in catalogue then stands in for.
std::optional<Json> stored_limiter_reply(AppState& state, std::optional<uint64_t> have, const std::string& lang) {
  auto g = state.session.lock();
  if (!g) {
    // The error of a failed lock still holds the slot; as it is not passed on here, it has to be
    // released by hand.
    g.error().release();
    return std::nullopt;
  }
  if (!**g) return std::nullopt;
  Result<Val> reply = (**g)->execute(req::LimiterTexts{.have = have, .lang = lang});
  if (!reply) return std::nullopt;
  // A missing rev reads as 0 and counts as having no stored texts, the same rev that the built-in
  // reply carries.
  if (reply_u64(*reply, "rev", 0) == 0) return std::nullopt;
  const Val* l = reply->get("lang");
  // A reply that names no language is taken as German: it serves a request for "de" and is turned
  // down for any other.
  const std::string answered = l != nullptr && l->if_str() != nullptr ? *l->if_str() : std::string("de");
  if (answered != lang) return std::nullopt;
  CmdResult<Json> out = json(*reply);
  if (!out) return std::nullopt;
  return std::move(*out);
}

}  // namespace

JournalRow JournalRow::of(const model::JournalEntry& e) {
  return JournalRow{e.seq,        std::string(e.op.name()),
                    e.addr.realm, e.addr.u,
                    e.addr.v,     e.addr.lane == model::Lane::NR ? "NR" : "NL",
                    e.user,       e.ts_ms,
                    e.name};
}

Json JournalRow::to_json() const {
  return Json::object({{"seq", Json(seq)},
                       {"op", Json(op)},
                       {"realm", Json(realm)},
                       {"u", Json(u)},
                       {"v", Json(v)},
                       {"lane", Json(lane)},
                       {"user", Json(user)},
                       {"ts_ms", Json(ts_ms)},
                       {"name", Json(name)}});
}

Json RebuildResult::to_json() const { return Json::object({{"docs", Json(docs)}, {"ms", Json::number(ms)}}); }

req::HealthDays health_days_request(std::string_view from, std::string_view to) {
  return req::HealthDays{.from = bound(from), .to = bound(to)};
}

// Settles on a language the catalogue knows, so a missing or unknown one becomes "de" before
// either source is asked.
std::string limiter_lang(const std::optional<std::string>& lang) {
  return lang && talk::known(*lang) ? *lang : std::string("de");
}

Json builtin_limiter_reply(std::string_view lang) {
  Val texts = Val::list();
  for (const talk::Text& t : talk::builtin_lang(lang)) {
    Val record = t.to_val();
    record.remove("f");
    texts.push(std::move(record));
  }
  // The shipped catalogues hold only texts and numbers: always writable.
  CmdResult<Json> listed = json(texts);
  // Has rev 0 and "unchanged" false because the full list is sent each time, whatever revision the
  // caller already has.
  return Json::object({{"rev", Json(0)},
                       {"builtin", Json(true)},
                       {"unchanged", Json(false)},
                       {"texts", listed ? std::move(*listed) : Json::array()}});
}

CmdResult<Json> health(AppState& state) { return health_of(state, req::Health{}); }

CmdResult<Json> health_detail(AppState& state) { return health_of(state, req::HealthDetail{}); }

CmdResult<Json> health_days(AppState& state, std::string_view from, std::string_view to) {
  return health_of(state, health_days_request(from, to));
}

CmdResult<std::vector<JournalRow>> journal(AppState& state, uint64_t since, uint64_t limit) {
  return with_session(state, [&](session::Session& s) -> CmdResult<std::vector<JournalRow>> {
    Result<std::vector<model::JournalEntry>> entries = s.journal(since, limit);
    if (!entries) return orvdb::unexpected(e(std::move(entries.error())));
    // The rows are built while the session is still in use and own their strings, so they do not
    // depend on the entries afterwards.
    std::vector<JournalRow> rows;
    rows.reserve(entries->size());
    for (const model::JournalEntry& entry : *entries) rows.push_back(JournalRow::of(entry));
    return rows;
  });
}

// Has no error to return: a failed lock, a closed session or an unusable reply all end in the
// built-in texts.
Json limiter_texts(AppState& state, std::optional<uint64_t> have, const std::optional<std::string>& lang) {
  const std::string chosen = limiter_lang(lang);
  std::optional<Json> stored = stored_limiter_reply(state, have, chosen);
  return stored ? std::move(*stored) : builtin_limiter_reply(chosen);
}

CmdResult<RebuildResult> search_rebuild(AppState& state) {
  {
    // The inner block lets go of the mirror's lock before the session is asked.
    auto m = lock(state.mirror);
    if (!m) return orvdb::unexpected(std::move(m.error()));
    if (**m) {
      Result<store::search::Rebuilt> built = store::search::rebuild(***m);
      // A failed rebuild of the mirror is reported as it is; the session is not tried in its
      // place.
      if (!built) return orvdb::unexpected(e(std::move(built.error())));
      return RebuildResult{built->docs, built->ms};
    }
  }
  CmdResult<Val> reply = session_op(state, req::SearchRebuild{});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  const Val* ms = reply->get("ms");
  // Missing figures become 0, and so does an "ms" that is not a float.
  return RebuildResult{reply_u64(*reply, "docs", 0), ms != nullptr && ms->if_float() != nullptr ? *ms->if_float() : 0};
}

}  // namespace orvalin::desktop
