// The search operations: `search` over the realms the account may
// read, `search_rebuild` for administrators.
#include <optional>
#include <vector>

#include "core/ops/ops_impl.h"
#include "core/search/exec.h"
#include "core/search/reply.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using orvdb::val::Val;

namespace {
constexpr uint64_t kSearchDefaultLimit = 300;
}  // namespace

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Search&& r, Hash&) {
  // No check of its own: a grant-limited account searches its readable
  // realms only (none at all without read grants).
  ORV_ASSIGN(std::optional<std::vector<uint64_t>> realms, readable_realms(s, ctx.user));
  ORV_ASSIGN(store::search::SearchResult result,
             store::search::search(s, r.query, r.limit.value_or(kSearchDefaultLimit), realms));
  return reply(store::search::result_fields(s, result), false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SearchRebuild&&, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(store::search::Rebuilt built, store::search::rebuild(s));
  return reply({{"docs", Val(built.docs)}, {"ms", Val(built.ms)}}, false);
}

}  // namespace orvalin::ops::impl
