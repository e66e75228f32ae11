#include <string>
#include <utility>

#include "core/docs/diff.h"
#include "core/ops/permissions.h"
#include "core/protocol/request.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/internal.h"

namespace orvalin::desktop {

using namespace documents;
using orvdb::val::Val;

namespace {

// The difference over a store on this machine; every realm it holds counts
// as readable (a mirror holds only what its user may read).
CmdResult<Val> compute_here(store::Store& s, const diff::Query& q, const std::string& user) {
  Result<diff::Diff> d = diff::compute(s, q, user, ops::Ctx::local(user).user, [&s] { return s.realms(); });
  if (!d) return orvdb::unexpected(e(std::move(d.error())));
  orvdb::val::Dict fields = diff::diff_fields(*d);
  fields.emplace_back("offline", Val(true));
  return Val(std::move(fields));
}

// The session's own answer: a local store of the mirror kind computed
// here, any other session asked through its operation.
CmdResult<Val> from_session(AppState& state, const diff::Query& q) {
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  session::Session& session = ***s;
  if (store::Store* here = mirror_kind_store(session)) return compute_here(*here, q, session.user());
  CmdResult<Val> reply = cmd(session.execute(protocol::req::Diff{q}));
  if (!reply) return reply;
  if (reply->is_dict()) reply->set("offline", Val(false));
  return reply;
}

// A client's mirror answers when the server did not.
CmdResult<Val> from_mirror(AppState& state, const diff::Query& q, CmdError kept) {
  std::string user;
  {
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    user = (**s)->user();
  }
  auto m = lock(state.mirror);
  if (!m) return orvdb::unexpected(std::move(m.error()));
  if (!**m) return orvdb::unexpected(std::move(kept));
  return compute_here(***m, q, user);
}

}  // namespace

CmdResult<Json> diff(AppState& state, const Json& query) {
  CmdResult<Val> raw = val_of(query);
  if (!raw) return orvdb::unexpected(std::move(raw.error()));
  // Anything but an object is the empty query.
  if (!raw->is_dict()) *raw = Val::dict();
  CmdResult<diff::Query> q = cmd(diff::query_from_val(*raw));
  if (!q) return orvdb::unexpected(std::move(q.error()));
  CmdResult<Val> reply = from_session(state, *q);
  if (!reply) reply = from_mirror(state, *q, std::move(reply.error()));
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return json(*reply);
}

}  // namespace orvalin::desktop
