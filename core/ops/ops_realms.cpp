// The realm, u-Bahn, anchor and version operations: one permission rule,
// then the store calls, then the reply fields in their fixed order.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/protocol/frame.h"
#include "core/ops/ops_impl.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Realms&&, Hash&) {
  ORV_ASSIGN(auto all, s.realms());
  // Built in full before answering: one failed rights or head read fails the
  // whole listing rather than hiding a realm.
  List out;
  // The names are moved out of the list while building the reply, so the loop needs a mutable
  // reference and the list must not be read afterwards.
  for (auto& [number, name] : all) {
    ORV_ASSIGN(auto rights, s.rights(ctx.user, number));
    // A realm without the read right is left out silently; it is not an error for the caller.
    if (!rights.first) continue;
    // A realm can exist without a head, for example one made straight in the engine; its long name
    // is then empty.
    ORV_ASSIGN(std::optional<structure::Head> head, s.realm_head(number));
    out.emplace_back(Dict{{"realm", Val(number)},
                          {"name", Val(std::move(name))},
                          {"long", Val(head ? head->long_ : std::string())}});
  }
  return reply({{"realms", Val(std::move(out))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmCreate&& r, Hash&) {
  ORV_TRY(require_realm_create(s, ctx.user));
  auto [takes_ownership, account_id] = owner(s, ctx.user);
  // Stays empty unless the account takes ownership. A creator limited by grants would otherwise
  // have no right on the realm it has just made.
  std::optional<uint64_t> owner_id;
  if (takes_ownership) owner_id = account_id;
  // The pair holds the realm's number, which the store chose if 0 was asked for, and the journal
  // position.
  ORV_ASSIGN(auto created, s.create_realm_owned(r.realm, r.name, r.long_, ctx.user.name, owner_id));
  return reply({{"realm", Val(created.first)}, {"seq", Val(created.second)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmNames&& r, Hash&) {
  // The right is checked before the store is called, so a refused request writes nothing. The
  // other writers here keep the same order.
  ORV_TRY(require_write(s, ctx.user, r.realm));
  ORV_ASSIGN(uint64_t seq, s.realm_set_names(r.realm, r.short_, r.long_, ctx.user.name));
  return reply({{"seq", Val(seq)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnList&& r, Hash&) {
  ORV_TRY(require_read(s, ctx.user, r.realm));
  ORV_ASSIGN(std::vector<structure::UBahn> ubahns, s.ubahn_list(r.realm));
  List out;
  out.reserve(ubahns.size());
  for (const structure::UBahn& u : ubahns) out.push_back(u.to_val());
  return reply({{"ubahns", Val(std::move(out))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnCreate&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  ORV_ASSIGN(uint64_t u, s.ubahn_create(r.realm, r.short_, r.long_, ctx.user.name));
  return reply({{"u", Val(u)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnNames&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  ORV_ASSIGN(uint64_t seq, s.ubahn_set_names(r.realm, r.u, r.short_, r.long_, ctx.user.name));
  return reply({{"seq", Val(seq)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AnchorCreate&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  ORV_ASSIGN(uint64_t v, s.anchor_create(r.realm, r.u, r.text, ctx.user.name));
  return reply({{"v", Val(v)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::VersionCreate&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  // r.anchor is the anchor's number, while the answer is the full v of the new version.
  ORV_ASSIGN(uint64_t v, s.version_create(r.realm, r.u, r.anchor, r.text, ctx.user.name));
  return reply({{"v", Val(v)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AnchorDelete&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  // The store counts in both modes and deletes when dry_run is false. In a dry run n.head is the
  // unchanged journal head, so the reply has the same fields either way.
  ORV_ASSIGN(store::AnchorDeleteCounts n, s.anchor_delete(r.realm, r.u, r.anchor, r.dry_run, ctx.user.name));
  return reply({{"versions", Val(n.versions)}, {"nl", Val(n.nl_cells)}, {"nr", Val(n.nr_cells)}, {"seq", Val(n.head)}},
               !r.dry_run);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnClear&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  // The write right is not enough: every account may write the snapshot realm, but only
  // administrators may clear it. The check stands before the store call, so it holds for dry runs
  // as well.
  ORV_TRY(store::Store::require_clear_right(ctx.user, r.realm));
  ORV_ASSIGN(store::ClearCounts n, s.ubahn_clear(r.realm, r.u, r.dry_run, ctx.user.name));
  return reply({{"anchors", Val(n.anchors)}, {"cells", Val(n.cells)}, {"seq", Val(n.head)}}, !r.dry_run);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmClear&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  // The same second check as for a single u-Bahn; without it the snapshot realm could be emptied
  // by any account that may write there.
  ORV_TRY(store::Store::require_clear_right(ctx.user, r.realm));
  ORV_ASSIGN(store::RealmClearCounts n, s.realm_clear(r.realm, r.dry_run, ctx.user.name));
  return reply({{"ubahns", Val(n.ubahns)}, {"anchors", Val(n.anchors)}, {"cells", Val(n.cells)}, {"seq", Val(n.head)}},
               !r.dry_run);
}

// Open to every logged-in account: it only says whether a number and a name
// are taken.
Result<Outcome> run(store::Store& s, const Ctx&, protocol::req::RealmCheck&& r, Hash&) {
  // With a taken number or name the store also suggests others, as in "FOUR (2)" for a second
  // "FOUR". Nothing is reserved, so a later create can still be refused.
  ORV_ASSIGN(store::RealmCheck c, s.realm_check(r.realm, r.name));
  return reply({{"realm_free", Val(c.realm_free)},
                {"name_free", Val(c.name_free)},
                {"suggest_realm", Val(c.suggest_realm)},
                {"suggest_name", Val(std::move(c.suggest_name))}},
               false);
}

}  // namespace orvalin::ops::impl
