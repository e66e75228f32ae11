// The operations the client engine answers itself: the overlay reads on
// the mirror, save (mirror and single mode), sync, discard, resolve and the
// structure writes of a mirror profile, and anchors in every mode.
#include <utility>

#include "core/client/edits.h"
#include "core/client/realm_ops.h"
#include "core/client/sync.h"
#include "core/headless/client_engine.h"
#include "core/headless/lines.h"
#include "core/headless/mirror_ops.h"
#include "core/protocol/frame.h"
#include "core/protocol/request.h"

namespace orvalin::headless {

using error::Error;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// The switch has no default: Unchanged breaks out to the return at the end, which also catches a
// value outside the named kinds.
SaveState save_state(const drafts::Saved& s) {
  switch (s.kind) {
    case drafts::Saved::Kind::Stored: return SaveState::stored;
    case drafts::Saved::Kind::Local: return SaveState::local;
    case drafts::Saved::Kind::Unchanged: break;
  }
  return SaveState::unchanged;
}

// One entry of the "conflicts" or "failed" list in a sync reply. The address lies flat beside the
// error, with the lane by its name.
Val cell_error(const model::Addr& a, const error::ErrorInfo& info) {
  return Val(orvdb::val::Dict{{"realm", num(a.realm)},
                              {"u", num(a.u)},
                              {"v", num(a.v)},
                              {"lane", Val(std::string(a.lane.name()))},
                              {"error", info.to_val()}});
}

// Shared by anchor_new, version_new and resolve with keep "version". Of the new cell's address
// only v goes out, beside the pending flag.
Val new_cell_reply(const drafts::NewCell& c) {
  return protocol::ok({{"v", num(c.addr.v)}, {"pending", Val(c.pending)}});
}

// An absent short or long name is the empty text.
std::string name_or_empty(const Val& request, std::string_view key) {
  return protocol::opt_str(request, key).value_or(std::string());
}

}  // namespace

// The `headless::` is needed: the bare name would find this method and not the free function. Like
// the two reads below it dereferences drafts_, so it must not run while offline_db_op or sync has
// the drafts moved out.
Result<void> ClientEngine::require_subscribed(uint64_t realm) {
  return headless::require_subscribed(*drafts_, *mirror_, realm);
}

Result<std::vector<LaneEntry>> ClientEngine::anchors(uint64_t realm, uint64_t u, model::Lane lane) {
  return lane_listing(*drafts_, *mirror_, realm, u, lane);
}

Result<CellRead> ClientEngine::cell_text(const model::Addr& addr) { return overlay_cell(*drafts_, *mirror_, addr); }

// Runs after a structure write. Without a connection there is nothing to fetch and the call
// succeeds; with one, a failed pull becomes the error of the whole request, although the write
// itself has gone through.
Result<void> ClientEngine::pull_if_remote() {
  if (!connected()) return {};
  ORV_TRY(pull());
  return {};
}

// Runs the operation against the mirror, with the drafts lent out as an object of their own.
// drafts_ is empty during the run, so the operation has to use the Drafts it is handed and not the
// member.
Result<Val> ClientEngine::offline_db_op(const LocalOp& op) {
  drafts::Drafts d = std::move(*drafts_);
  drafts_.reset();
  // The result is held rather than passed on at once, so that the drafts go back into drafts_
  // after a failure too.
  Result<Val> out = on_mirror(op, d);
  drafts_.emplace(std::move(d));
  return out;
}

// Runs the operation once, and a second time offline when the first run lost the link of a live
// session. The operation must therefore give the same answer when called again: it may not use up
// what it captured.
Result<Val> ClientEngine::local_db_op(const LocalOp& op) {
  drop_lost_session();
  Result<Val> r = with_local_db(op);
  // Only a call that ran on the server keeps a live session; a broken link
  // there is no reason to refuse what the mirror can answer. The offline
  // run never writes to the server, so running again sends nothing twice.
  if (r || !live_session_ || !connection_gone(r.error())) return r;
  // Dropped before the second run, so that the dead session is not taken up again by a later
  // request.
  live_session_.reset();
  return offline_db_op(op);
}

// The realm is checked before the text is read, so a request with an unknown realm and no text
// reports the realm. save_text makes the same check itself, so that it also holds for a call that
// does not come through here.
Result<Val> ClientEngine::save(const Val& request) {
  ORV_ASSIGN(model::Addr addr, protocol::get_addr(request));
  ORV_TRY(headless::require_writable(*drafts_, *mirror_, addr.realm));
  ORV_ASSIGN(std::string text, protocol::get_str(request, "text"));
  return save_text(addr, std::move(text));
}

Result<Val> ClientEngine::save_text(const model::Addr& addr, std::string text) {
  ORV_TRY(headless::require_writable(*drafts_, *mirror_, addr.realm));
  // The base is the mirror's text and not what overlay_cell would show. With "a" in the mirror, a
  // save of "b" and then one of "c" both pass "a" as the base, unless a pull changes the cell in
  // between.
  ORV_ASSIGN(std::optional<std::string> base, mirror_base(*drafts_, *mirror_, addr));
  ORV_ASSIGN(drafts::Saved saved, drafts::save_local(*drafts_, addr, text, std::move(base)));
  return save_reply(save_state(saved), saved.seq);
}

// Sends the pending changes, then pulls, and answers for both in one reply. Both steps feed the
// same progress report, and either one drops the live session when its link is gone. If the pull
// fails, the reply is that error alone, without the lists of what was sent.
Result<Val> ClientEngine::sync(const Val& request) {
  progress::Report lines;
  // Progress lines need both the flag in the request and a line writer; otherwise `lines` stays
  // empty. They are given the request's id when it has one.
  if (protocol::opt_bool(request, "progress").value_or(false) && line_writer_) {
    std::optional<Val> id;
    if (const Val* v = request.get("id")) id = *v;
    lines = progress_lines(std::move(id), line_writer_, progress::clock_ms);
  }
  // With a display, each step goes to the lines and to the display. The inner lambda holds `lines`
  // by reference, which works because `lines` is declared first and so outlives the report.
  const progress::Report report = [&]() -> progress::Report {
    if (!display_.report) return lines;
    return [&lines, this](std::string_view phase, uint64_t done, uint64_t total) {
      progress::tell(lines, phase, done, total);
      display_.report(phase, done, total);
    };
  }();
  // The display's line ends with the request, whichever way it ends.
  struct EndDisplay {
    const progress::Display& d;
    ~EndDisplay() {
      if (d.end) d.end();
    }
  } end_display{display_};
  // This has to come before the drafts are moved out: it returns on failure, and drafts_ would
  // then stay empty for the next request.
  ORV_ASSIGN(session::Session * s, session());
  drafts::Drafts d = std::move(*drafts_);
  drafts_.reset();
  // The error is looked at only after the drafts are back in drafts_; an early return here would
  // lose them.
  Result<drafts::SyncResult> sent = drafts::sync(*s, d, report);
  drafts_.emplace(std::move(d));
  if (!sent) {
    if (connection_gone(sent.error())) live_session_.reset();
    return fail(std::move(sent.error()));
  }
  // Taken after the sending and just before the pull, so that the difference to the head
  // afterwards measures the pull alone.
  const uint64_t before = mirror_->journal_head();
  auto pulled = pull(report);
  if (!pulled) {
    // What was sent stays sent; the next request logs in again.
    if (connection_gone(pulled.error())) live_session_.reset();
    return fail(std::move(pulled.error()));
  }
  // With a head of 40 before and 47 after, "pulled" is 7. With 40 before and 12 after a rebuild it
  // is 0, while "journal_head" still says 12.
  const uint64_t after = mirror_->journal_head();
  const drafts::SyncResult& r = *sent;
  List conflicts, failed, realms_sent, realms_proposed, realms_failed;
  for (const auto& [a, info] : r.conflicts) conflicts.push_back(cell_error(a, info));
  for (const auto& [a, info] : r.failed) failed.push_back(cell_error(a, info));
  for (const auto& [realm, name] : r.realms_sent) {
    realms_sent.push_back(Val(orvdb::val::Dict{{"realm", num(realm)}, {"name", Val(name)}}));
  }
  for (const drafts::LocalRealm& lr : r.realms_proposed) realms_proposed.push_back(local_realm_val(lr));
  for (const auto& [realm, info] : r.realms_failed) {
    realms_failed.push_back(Val(orvdb::val::Dict{{"realm", num(realm)}, {"error", info.to_val()}}));
  }
  // A rebuilt mirror may start below the old head: nothing counts as pulled
  // then rather than a wrapped-around number.
  const uint64_t advanced = after > before ? after - before : 0;
  // The reply is ok even when single cells or realms were refused, so a caller has to look into
  // the lists. Only "sent" is a bare count; the refused ones carry their address or realm and the
  // error.
  return protocol::ok({{"sent", num(r.sent.size())},
                       {"conflicts", Val(std::move(conflicts))},
                       {"failed", Val(std::move(failed))},
                       {"realms_sent", Val(std::move(realms_sent))},
                       {"realms_proposed", Val(std::move(realms_proposed))},
                       {"realms_failed", Val(std::move(realms_failed))},
                       {"pulled", num(advanced)},
                       {"journal_head", num(after)}});
}

// Settles a pending change in one of three ways: "server" drops it, "version" turns it into a new
// cell, "mine" keeps it on a fresh base. An absent "keep" equals none of these and ends in
// BAD_REQUEST.keep_value.
Result<Val> ClientEngine::resolve(const Val& request) {
  ORV_ASSIGN(model::Addr addr, protocol::get_addr(request));
  const std::optional<std::string> keep = protocol::opt_str(request, "keep");
  if (keep == "server") {
    // Removing the pending change is enough: overlay_cell then falls back to the mirror's text. No
    // session is needed.
    ORV_ASSIGN(bool removed, drafts_->remove(addr));
    return protocol::ok({{"discarded", Val(removed)}});
  }
  if (keep == "version") {
    return local_db_op([&addr](session::Session& s, drafts::Drafts& d) -> Result<Val> {
      ORV_ASSIGN(drafts::NewCell c, drafts::resolve_as_version(s, d, addr));
      return new_cell_reply(c);
    });
  }
  if (keep != "mine") return fail(Error::msg("BAD_REQUEST.keep_value"));
  const std::optional<std::string> replacement = protocol::opt_str(request, "text");
  std::optional<std::string> server_text;
  // A realm created offline has no text on the server, so neither a session nor the mirror is
  // asked and the base stays empty.
  ORV_ASSIGN(bool offline_realm, drafts_->is_local_realm(addr.realm));
  if (!offline_realm) {
    // A flag of its own, because the server may answer that the cell has no text. Judged by
    // server_text alone, that answer would be replaced by the older text of the mirror.
    bool from_server = false;
    // Failing to get a session is no error here; the mirror supplies the base instead.
    if (auto s = session()) {
      Result<std::optional<std::string>> read = (*s)->get_text(addr);
      if (read) {
        server_text = std::move(*read);
        from_server = true;
      } else if (connection_gone(read.error())) {
        // The link broke: as without a session, the mirror's text is the base.
        live_session_.reset();
      } else {
        // Any other error is reported before keep_mine runs, so the pending change stays as it
        // was.
        return fail(std::move(read.error()));
      }
    }
    if (!from_server) {
      ORV_ASSIGN(server_text, mirror_base(*drafts_, *mirror_, addr));
    }
  }
  ORV_ASSIGN(std::optional<drafts::Draft> kept, drafts_->keep_mine(addr, std::move(server_text), replacement));
  return protocol::ok({{"kept", Val(kept.has_value())}});
}

// Creates the realm on the server or offline, as create_realm_full decides; the variant it returns
// tells which, and "where" passes that on to the script.
Result<Val> ClientEngine::realm_create(const Val& request) {
  ORV_ASSIGN(uint64_t wanted, protocol::get_u64(request, "realm"));
  ORV_ASSIGN(std::string name, protocol::get_str(request, "name"));
  ORV_ASSIGN(drafts::KnownRealms known, mirror_->realms());
  // Stays null when no session can be had. The login error is dropped, since a realm can also be
  // created offline.
  session::Session* s = nullptr;
  if (auto got = session()) s = *got;
  ORV_ASSIGN(drafts::CreatedRealm made, drafts::create_realm_full(s, *drafts_, known, wanted, name, ""));
  if (const auto* on = std::get_if<drafts::CreatedRealm::OnServer>(&made.v)) {
    // The mirror catches up before the reply, so that the next request can find the new realm in
    // it.
    ORV_TRY(pull());
    return protocol::ok({{"where", Val("server")}, {"seq", num(on->seq)}});
  }
  const auto& off = std::get<drafts::CreatedRealm::Offline>(made.v);
  // The next request that needs the server logs in again.
  if (off.fallback) live_session_.reset();
  return protocol::ok({{"where", Val("local")}, {"local_realm", local_realm_val(off.local)}});
}

// An empty optional means that the operation is not answered here; a filled one is the final
// answer, errors included. The order matters: "anchors" is taken in every mode and "save" in
// single mode before the other modes are turned away.
std::optional<Result<Val>> ClientEngine::mirror_op(std::string_view op, const Val& request) {
  const Mode::Value mode = profile_.mode.value();
  if (op == "anchors") {
    ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
    ORV_ASSIGN(uint64_t u, protocol::get_u64(request, "u"));
    if (mode == Mode::mirror) return overview_reply(*drafts_, *mirror_, realm, u);
    session::Session* s = nullptr;
    if (mode == Mode::single) {
      ORV_ASSIGN(s, local_session());
    } else {
      ORV_ASSIGN(s, session());
    }
    ORV_ASSIGN(std::vector<session::Anchor> rows, s->anchors(realm, u));
    return session_overview(rows);
  }
  if (op == "save" && mode == Mode::single) {
    ORV_ASSIGN(model::Addr addr, protocol::get_addr(request));
    ORV_ASSIGN(std::string text, protocol::get_str(request, "text"));
    ORV_ASSIGN(session::Session * s, local_session());
    // Single mode passes neither drafts nor a base: the text goes straight into the local session,
    // with no server copy to compare it with.
    ORV_ASSIGN(drafts::Saved saved, drafts::save_cell(*s, nullptr, addr, text, std::nullopt));
    return save_reply(save_state(saved), saved.seq);
  }
  if (mode != Mode::mirror) return std::nullopt;
  // Set to false only where mirror_engine_op finds no matching name. An error from a known
  // operation thus stays an answer and is not taken for an unknown one.
  bool known = true;
  Result<Val> r = mirror_engine_op(op, request, known);
  if (!known) return std::nullopt;
  return r;
}

Result<Val> ClientEngine::mirror_engine_op(std::string_view op, const Val& request, bool& known) {
  // `d` refers into drafts_, which offline_db_op empties while it runs an operation. The lambdas
  // below therefore work on their own `dd` and never on `d`.
  drafts::Drafts& d = *drafts_;
  store::Store& m = *mirror_;
  // Reads.
  if (op == "save") return save(request);
  if (op == "sync") return sync(request);
  if (op == "list") return list_reply(d, m, request);
  if (op == "get") return get_reply(d, m, request);
  if (op == "changes") return changes_reply(d);
  if (op == "realms") return local_realms_reply(d, m);
  if (op == "status") return local_status_reply(d, m);
  if (op == "find_anchor") return find_anchor_reply(d, m, request);
  if (op == "discard") {
    // There is no realm check, so a change can still be dropped after its realm is no longer
    // subscribed.
    ORV_ASSIGN(model::Addr addr, protocol::get_addr(request));
    ORV_ASSIGN(bool removed, d.remove(addr));
    return protocol::ok({{"discarded", Val(removed)}});
  }
  if (op == "resolve") return resolve(request);
  if (op == "realm_create") return realm_create(request);
  if (op == "ubahn_list") {
    ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
    return local_db_op([realm](session::Session& s, drafts::Drafts& dd) -> Result<Val> {
      ORV_ASSIGN(std::vector<structure::UBahn> list, drafts::ubahn_list(s, &dd, realm));
      List out;
      out.reserve(list.size());
      for (const structure::UBahn& b : list) out.push_back(b.to_val());
      return protocol::ok({{"ubahns", Val(std::move(out))}});
    });
  }
  if (op == "anchor_new") {
    ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
    ORV_ASSIGN(uint64_t u, protocol::get_u64(request, "u"));
    ORV_ASSIGN(std::string text, protocol::get_str(request, "text"));
    // `text` is captured by reference and only read, not moved away, because local_db_op may run
    // the lambda a second time after a broken link.
    return local_db_op([&](session::Session& s, drafts::Drafts& dd) -> Result<Val> {
      ORV_ASSIGN(drafts::NewCell c, drafts::new_anchor(s, &dd, realm, u, text));
      return new_cell_reply(c);
    });
  }
  if (op == "version_new") {
    ORV_ASSIGN(model::Addr addr, protocol::get_addr(request));
    ORV_ASSIGN(std::string text, protocol::get_str(request, "text"));
    return local_db_op([&](session::Session& s, drafts::Drafts& dd) -> Result<Val> {
      ORV_ASSIGN(drafts::NewCell c, drafts::new_version(s, &dd, addr, text));
      return new_cell_reply(c);
    });
  }
  // Structure writes on the server when it can be reached; the mirror then
  // follows by a pull.
  if (op == "ubahn_names") {
    ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
    ORV_ASSIGN(uint64_t u, protocol::get_u64(request, "u"));
    const std::string short_name = name_or_empty(request, "short"), long_name = name_or_empty(request, "long");
    // The empty Val only satisfies the operation's return type; ORV_TRY looks at nothing but the
    // error.
    ORV_TRY(local_db_op([&](session::Session& s, drafts::Drafts& dd) -> Result<Val> {
      ORV_TRY(drafts::ubahn_names(s, &dd, realm, u, short_name, long_name));
      return Val();
    }));
    ORV_TRY(pull_if_remote());
    return protocol::ok();
  }
  if (op == "realm_names") {
    ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
    // The short name of a realm is required, whereas ubahn_names and ubahn_create take a missing
    // one as empty.
    ORV_ASSIGN(std::string short_name, protocol::get_str(request, "short"));
    const std::string long_name = name_or_empty(request, "long");
    ORV_TRY(local_db_op([&](session::Session& s, drafts::Drafts& dd) -> Result<Val> {
      ORV_TRY(drafts::realm_names(s, &dd, realm, short_name, long_name));
      return Val();
    }));
    ORV_TRY(pull_if_remote());
    return protocol::ok();
  }
  if (op == "ubahn_create") {
    ORV_ASSIGN(uint64_t realm, protocol::get_u64(request, "realm"));
    const std::string short_name = name_or_empty(request, "short"), long_name = name_or_empty(request, "long");
    // The new u leaves the lambda as a Val and is kept until after the pull, when it goes into the
    // reply.
    ORV_ASSIGN(Val made, local_db_op([&](session::Session& s, drafts::Drafts& dd) -> Result<Val> {
                 ORV_ASSIGN(uint64_t u, drafts::ubahn_create(s, &dd, realm, short_name, long_name));
                 return num(u);
               }));
    ORV_TRY(pull_if_remote());
    return protocol::ok({{"u", std::move(made)}});
  }
  // Reached only when no name matched. mirror_op throws the empty value away once it sees the
  // flag.
  known = false;
  return Val();
}

}  // namespace orvalin::headless
