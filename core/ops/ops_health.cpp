// The health rows: today's figures for everyone, the detail and the past
// days for administrators. A mirror refuses them: its limiter is not the
// server's.
#include <string_view>

#include "core/health/health.h"
#include "core/ops/ops_impl.h"
#include "core/store/store.h"

namespace orvalin::ops {

using error::Error;
using orvdb::val::Val;

namespace {

// Makes sure the process history runs for this store; the revision of the
// stored limiter texts.
Result<uint64_t> health_start(store::Store& s) {
  if (s.role() == store::StoreRole::mirror) return fail(Error::msg("NOT_AVAILABLE.health_mirror"));
  health::start(store::Store::db_path(s.dir()).string());
  return s.limiter_rev();
}

// Absent, empty or blank: no bound.
Result<std::optional<health::Date>> bound(const std::optional<std::string>& text) {
  if (!text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  ORV_ASSIGN(health::Date d, health::parse_date(*text));
  return d;
}

}  // namespace

namespace impl {

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Health&&, Hash&) {
  ORV_ASSIGN(uint64_t rev, health_start(s));
  ORV_ASSIGN(Val today, health::today());
  if (today.is_dict()) today.set("texts_rev", Val(rev));
  return reply({{"health", std::move(today)}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::HealthDetail&&, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_TRY(health_start(s));
  ORV_ASSIGN(Val detail, health::detail());
  return reply({{"health", std::move(detail)}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::HealthDays&& r, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_TRY(health_start(s));
  ORV_ASSIGN(auto from, bound(r.from));
  ORV_ASSIGN(auto to, bound(r.to));
  ORV_ASSIGN(Val days, health::days(from, to));
  return reply({{"health", std::move(days)}}, false);
}

}  // namespace impl
}  // namespace orvalin::ops
