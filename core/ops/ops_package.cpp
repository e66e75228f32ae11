// The package operations: the state of an upload into the package inbox,
// the upload of one chunk, and the import of a staged package.
#include <optional>
#include <utility>
#include <vector>

#include "core/backup/package_import.h"
#include "core/backup/package_inbox.h"
#include "core/ops/ops_impl.h"
#include "core/attach/attach.h"
#include "core/store/export_report.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

namespace attach = store::attach;
namespace pk = store::paket;
using orvdb::val::Val;

namespace {

constexpr uint64_t kOneMiB = 1'048'576;

// Compares in bytes without overflowing: a limit above UINT64_MAX / kOneMiB has no byte count that
// fits, so no size can exceed it and the answer is false. With max_mb = 5 a size of 5242880 passes
// and 5242881 is over.
bool over_limit(uint64_t size, uint64_t max_mb) { return max_mb <= UINT64_MAX / kOneMiB && size > max_mb * kOneMiB; }

}  // namespace

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::PackageStatus&& r, Hash&) {
  ORV_TRY(require_any_write(s, ctx.user));
  const attach::Blobs inbox(pk::package_inbox(s));
  return reply({{"present", Val(inbox.has(r.sha256))}, {"partial", Val(inbox.partial(r.sha256))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::PackageUpload&& r, Hash&) {
  ORV_TRY(require_any_write(s, ctx.user));
  ORV_ASSIGN(store::Settings settings, s.settings());
  // Tested on the declared total before decoding, so an oversized package is refused at its first
  // chunk.
  if (over_limit(r.size, settings.attach_max_mb))
    return fail(error::Error::msg("INVALID.package_too_large", {{"max", std::to_string(settings.attach_max_mb)}}));
  ORV_ASSIGN(std::vector<uint8_t> chunk, export_::b64_decode(r.data));
  if (chunk.size() > attach::kChunkMax) return fail(error::Error::msg("INVALID.chunk_too_large"));
  // The first chunk of an upload clears out what waited too long.
  if (r.offset == 0) pk::package_inbox_cleanup(s);
  attach::Blobs inbox(pk::package_inbox(s));
  ORV_ASSIGN(bool complete, inbox.write_chunk(r.sha256, r.size, r.offset, chunk));
  return reply({{"complete", Val(complete)}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::PackageImport&& r, Hash&) {
  // Realm 0 stands for a realm still to be made, so there is no realm right to ask for.
  if (r.realm != 0) {
    ORV_TRY(require_write(s, ctx.user, r.realm));
  } else {
    ORV_TRY(require_realm_create(s, ctx.user));
  }
  ORV_ASSIGN(store::Settings settings, s.settings());
  const auto [takes_ownership, account_id] = owner(s, ctx.user);
  pk::ImportRequest req;
  req.sha256 = r.sha256;
  req.target = paket::Target{r.name, r.realm, r.u};
  req.dry_run = r.dry_run;
  req.user = ctx.user.name;
  // The owner stays unset unless owner() says that this account takes ownership of what it
  // creates.
  if (takes_ownership) req.owner = account_id;
  req.attach_max_mb = settings.attach_max_mb;
  // Captures s and ctx by reference, so req must not outlive this call.
  req.may_know = [&s, &ctx](std::string_view sha) { return known_to(s, ctx, sha); };
  ORV_ASSIGN(paket::Plan plan, pk::package_import(s, req));
  return reply(plan.to_fields(), !r.dry_run);
}

}  // namespace orvalin::ops::impl
