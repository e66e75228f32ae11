// Room core/ops: the operations: one request against one store for one
// account.
// May use: everything below it: core/store, health, export, attach, search,
// protocol, backup, docs.
//
// The operation dispatch: runs one request against one store for one
// account and answers the reply object with a changed flag.
//
// Each operation runs its permission rule first (a failure writes nothing),
// then its store calls in order (the first failure ends it, passed on
// unchanged), then builds its reply: "ok": true followed by its fields. The
// caller holds the store exclusively for the whole call. login, logout, wait
// and sessions belong to a server connection and are refused here.
#pragma once

#include <optional>
#include <string>

#include "core/protocol/request.h"
#include "core/ops/permissions.h"
#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::store {
class Store;
struct SnapState;
}  // namespace orvalin::store

namespace orvalin::ops {

struct Outcome {
  orvdb::val::Val reply;  // protocol::ok(...) of the operation's fields
  bool changed = false;   // whether watchers of the store should wake
};

// `password_hash`: the PHC text the caller computed beforehand for password
// and user_add; none for every other operation.
Result<Outcome> execute_on_store(store::Store& s, const Ctx& ctx, protocol::Request request,
                                 std::optional<std::string> password_hash);

// What snapshot_get answers, before it becomes a reply: the same check and
// the same errors, for a caller that wants the references themselves.
Result<store::SnapState> snapshot_get(store::Store& s, const Ctx& ctx, uint64_t u, uint64_t v);

}  // namespace orvalin::ops
