#include "core/client/pull.h"

#include <set>
#include <vector>

namespace orvalin::drafts {

Result<uint64_t> pull(client::Client& client, store::Store& mirror, Drafts& drafts, const progress::Report& report) {
  // Tidying the subscriptions trusts the server's realm list: a wrong or
  // replaced server must be turned away before anything is dropped.
  ORV_TRY(client.check_origin(mirror));
  ORV_ASSIGN(auto server_realms, client.realms());
  std::set<uint64_t> on_server;
  for (const auto& r : server_realms) on_server.insert(r.first);

  ORV_ASSIGN(std::vector<uint64_t> subs, drafts.subscriptions());
  for (uint64_t realm : subs) {
    if (on_server.count(realm) != 0 || realm == kSnapshotRealm || realm == kExportRealm) continue;
    // A realm made offline is not on the server until its hand-over; its
    // subscription has to survive until then.
    ORV_ASSIGN(std::optional<LocalRealm> local, drafts.local_realm(realm));
    if (local) continue;
    ORV_TRY(drafts.end_subscription(realm));
    ORV_TRY(mirror.purge_realm(realm));
  }

  for (uint64_t sys : {kSnapshotRealm, kExportRealm}) {
    if (on_server.count(sys) == 0) continue;
    ORV_ASSIGN(bool subscribed, drafts.is_subscribed(sys));
    if (!subscribed) ORV_TRY(drafts.subscribe(sys));
  }

  ORV_ASSIGN(subs, drafts.subscriptions());
  ORV_ASSIGN(auto counts, client.sync_filtered(mirror, subs, report));

  ORV_ASSIGN(std::vector<uint64_t> unfilled, drafts.unfilled());
  for (uint64_t realm : unfilled) {
    // An offline realm not handed over yet has nothing on the server; it is
    // filled once the server lists it.
    if (on_server.count(realm) == 0 && realm != kSnapshotRealm && realm != kExportRealm) {
      ORV_ASSIGN(bool local, drafts.is_local_realm(realm));
      if (local) continue;
    }
    ORV_TRY(client.backfill(mirror, realm));
    ORV_TRY(drafts.mark_filled(realm));
  }
  return std::get<2>(counts);
}

Result<std::pair<uint64_t, bool>> pull_or_rebuild(client::Client& client, store::Store& mirror, Drafts& drafts,
                                                  const progress::Report& report) {
  auto first = pull(client, mirror, drafts, report);
  if (first) return std::make_pair(*first, false);
  if (error::ErrorInfo::from(first.error()).key != "CONFLICT.mirror_generation") return fail(std::move(first.error()));
  ORV_TRY(mirror.reset_mirror());
  ORV_ASSIGN(uint64_t applied, pull(client, mirror, drafts, report));
  return std::make_pair(applied, true);
}

Result<void> unsubscribe(store::Store& mirror, Drafts& drafts, uint64_t realm) {
  ORV_TRY(drafts.end_subscription(realm));
  ORV_TRY(mirror.purge_realm(realm));
  return {};
}

}  // namespace orvalin::drafts
