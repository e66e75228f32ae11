// The backup rows, all for administrators: status, settings, a run on
// request, verification, compaction and restore. The server gates the last
// two behind its maintenance mode; here they only run.
#include <utility>

#include "core/backup/restore.h"
#include "core/backup/runs.h"
#include "core/backup/settings.h"
#include "core/ops/ops_impl.h"
#include "core/ops/permissions.h"
#include "core/store/store.h"
#include "engine/value/unicode.h"

namespace orvalin::ops::impl {

using error::Error;
using orvdb::val::Val;
namespace ss = store::sicherung;

// Like each handler here, it starts with the administrator check, which takes the role and whether
// the call is remote; a failure returns before the backup code is reached.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupStatus&&, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(orvdb::val::Dict fields, sicherung::status(s));
  return reply(std::move(fields), false);
}

// Loads the stored settings, overlays the fields the request carries and saves the whole set. With
// parts stored as 5, a request carrying only days leaves parts at 5.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupSettingsSet&& r, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(ss::BackupSettings b, ss::backup_settings(s));
  // Tests presence, not value, so a zero or an empty text that was sent is still applied.
  if (r.dir) b.dir = std::string(orvdb::unicode::trim_white_space(*r.dir));
  if (r.days) b.days = *r.days;
  if (r.parts) b.parts = *r.parts;
  if (r.chains) b.chains = *r.chains;
  if (r.compact_keep) b.compact_keep = *r.compact_keep;
  ORV_TRY(ss::set_backup_settings(s, b));
  return reply(b.to_fields(), false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupNow&&, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(sicherung::Outcome out, sicherung::run(s));
  // Only the Done alternative carries a new item; any other successful result is answered as
  // unchanged with an empty item.
  if (const auto* done = std::get_if<sicherung::Done>(&out)) {
    return reply({{"unchanged", Val(false)}, {"item", done->item.to_val()}}, false);
  }
  return reply({{"unchanged", Val(true)}, {"item", Val()}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupVerify&&, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(ss::BackupSettings b, ss::backup_settings(s));
  // A view into b.dir, so b has to outlive its use.
  const std::string_view dir = orvdb::unicode::trim_white_space(b.dir);
  // Fails instead of replying with an empty list, which would read as a verification that found
  // nothing bad.
  if (dir.empty()) return fail(Error::msg("NOT_AVAILABLE.backup_dir"));
  ORV_ASSIGN(std::vector<std::string> bad, sicherung::verify(sicherung::root_of(dir)));
  Val list = Val::list();
  for (std::string& f : bad) list.push(Val(std::move(f)));
  return reply({{"bad", std::move(list)}}, false);
}

// The changed flag stays false, as for BackupNow, though a backup item results.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupCompact&&, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(sicherung::Compacted c, sicherung::compact(s));
  return reply({{"item", c.item.to_val()}, {"bytes_before", Val(c.bytes_before)}, {"bytes_after", Val(c.bytes_after)}},
               false);
}

// The one backup request that reports a change on success. The renamed list holds paths as text,
// for the caller to find on disk.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupRestore&& r, Hash&) {
  ORV_TRY(require_admin(s, ctx.user.role, ctx.remote));
  ORV_ASSIGN(sicherung::Restored done, sicherung::restore(s, r.folder));
  Val renamed = Val::list();
  for (const auto& p : done.renamed) renamed.push(Val(p.string()));
  return reply({{"item", done.item.to_val()}, {"renamed", std::move(renamed)}}, true);
}

}  // namespace orvalin::ops::impl
