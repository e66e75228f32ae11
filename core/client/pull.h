// The mirror pull: keeps the subscribed realms of the drafts database in the
// local mirror store by replaying the server's journal into it.
//
// A pull tidies the subscriptions first (realms the server no longer lists
// are dropped and purged, the snapshot and export-profile realms are taken
// on once the server has them), then replays the journal filtered to the
// subscribed realms and fills each newly subscribed realm with its current
// texts. Every step commits on its own: a failed or cut pull keeps what was
// committed before and the next pull resumes from the mirror's head.
//
// The caller holds the connection, the mirror and the drafts database
// exclusively for the call.
#pragma once

#include <cstdint>
#include <utility>

#include "core/client/drafts.h"
#include "core/serve/session.h"
#include "core/store/error.h"
#include "core/store/progress.h"
#include "core/store/store.h"

namespace orvalin::drafts {

// System realms of snapshots and of export profiles: never dropped from the
// subscriptions, subscribed as soon as the server has them.
inline constexpr uint64_t kSnapshotRealm = 44451;
inline constexpr uint64_t kExportRealm = 44452;

// Checks the server's identity first (a wrong or replaced server changes
// nothing), tidies the subscriptions, replays the journal for them and
// backfills the realms not filled yet; returns the positions applied. A subscribed realm
// created offline (it has a record in the drafts database) is kept even
// while the server does not list it yet: its hand-over is still to come.
Result<uint64_t> pull(client::Client& client, store::Store& mirror, Drafts& drafts,
                      const progress::Report& report = {});

// pull; on CONFLICT.mirror_generation the mirror is recreated empty and
// pulled again. Returns (positions applied, whether it was rebuilt).
Result<std::pair<uint64_t, bool>> pull_or_rebuild(client::Client& client, store::Store& mirror, Drafts& drafts,
                                                  const progress::Report& report = {});

// Ends the subscription (committing) and purges the realm from the mirror.
Result<void> unsubscribe(store::Store& mirror, Drafts& drafts, uint64_t realm);

}  // namespace orvalin::drafts
