// The journal difference and the realm transfer.
#include <optional>
#include <utility>
#include <vector>

#include "core/docs/diff.h"
#include "core/ops/ops_impl.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using orvdb::val::Val;

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Diff&& r, Hash&) {
  // No check of its own: rows of realms the account may not read are left out.
  ORV_ASSIGN(diff::Diff d, diff::compute(s, r.query, ctx.user.name, ctx.user, [&s] { return s.realms(); }));
  return reply(diff::diff_fields(d), false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmTransfer&& r, Hash&) {
  ORV_TRY(require_realm_create(s, ctx.user));
  // Continuing writes into an existing realm, which needs the write right.
  if (!r.create) ORV_TRY(require_write(s, ctx.user, r.realm));
  auto [takes_ownership, account_id] = owner(s, ctx.user);
  std::optional<uint64_t> owner_id;
  if (takes_ownership) owner_id = account_id;
  std::vector<store::TransferCell> cells;
  cells.reserve(r.cells.size());
  for (protocol::req::TransferCell& c : r.cells) cells.push_back({c.u, c.v, c.lane, std::move(c.text)});
  ORV_ASSIGN(auto done, s.transfer_realm_owned(r.realm, r.name, r.transfer, r.create, cells, ctx.user.name, owner_id));
  return reply({{"journal_head", Val(done.first)}, {"written", Val(done.second)}}, done.second != 0 || r.create);
}

}  // namespace orvalin::ops::impl
