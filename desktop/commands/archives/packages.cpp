/*
 * Backs the desktop's package commands: summary, dry run, import and export. An import takes two
 * calls: package_test stages the file and returns a plan with the file's digest, and package_apply
 * wants that digest back and imports only if the file, staged anew, still has it. Both pass
 * package_client_checks before the file is touched. Export refuses while drafts of the unit wait,
 * then refreshes the mirror, fetches the blobs that are not held locally and writes from the local
 * store. Session and drafts are reached through AppState separately for each step.
 */
#include <utility>
#include <variant>

#include "core/attach/attach.h"
#include "core/backup/package_export.h"
#include "core/backup/package_write.h"
#include "core/client/drafts.h"
#include "core/serve/attach_transfer.h"
#include "core/serve/package_stage.h"
#include "core/serve/session.h"
#include "core/store/heads.h"
#include "core/store/store.h"
#include "desktop/commands/archives/archives.h"
#include "desktop/core/attachments.h"
#include "desktop/core/client_session.h"
#include "engine/value/unicode.h"

namespace orvalin::desktop {
namespace {

namespace attach = store::attach;

// The short name in a u-Bahn head; "" when there is none or it does not read.
std::string package_short(const std::optional<std::string>& head) {
  // A missing and an unreadable head end alike, so a bad head costs the summary a name but does
  // not fail it.
  if (!head) return "";
  Result<structure::Head> parsed = structure::Head::parse_ubahn(*head);
  return parsed ? parsed->short_ : std::string();
}

// The plan's fields followed by the package's digest.
CmdResult<Json> package_plan_json(const paket::Plan& plan, std::string_view sha256) {
  // The digest is added here because the caller has to hand it to package_apply after a test.
  CmdResult<Json> out = json(orvdb::val::Val(plan.to_fields()));
  if (!out) return out;
  out->set("sha256", Json(sha256));
  return out;
}

}  // namespace

Json PackageUbahn::to_json() const { return Json::object({{"u", Json(u)}, {"short", Json(short_)}}); }

Json PackageInfo::to_json() const {
  // Rows keep the order of the manifest. For a realm package "u" is written as null, so the key is
  // there in both kinds.
  Json list = Json::array();
  for (const PackageUbahn& row : ulist) list.push(row.to_json());
  return Json::object({{"unit", Json(unit)},
                       {"realm", Json(realm)},
                       {"u", u ? Json(*u) : Json()},
                       {"name", Json(name)},
                       {"realm_name", Json(realm_name)},
                       {"ubahns", Json(ubahns)},
                       {"cells", Json(cells)},
                       {"attachments", Json(attachments)},
                       {"attachment_bytes", Json(attachment_bytes)},
                       {"user", Json(user)},
                       {"ts_ms", Json(ts_ms)},
                       {"ulist", std::move(list)}});
}

Json PackageExport::to_json() const {
  return Json::object({{"path", Json(path)},
                       {"bytes", Json(bytes)},
                       {"cells", Json(cells)},
                       {"ubahns", Json(ubahns)},
                       {"attachments", Json(attachments)}});
}

// Takes no AppState: the manifest alone gives the summary, so it works without a session and
// before anything is staged.
CmdResult<PackageInfo> package_info(std::string_view path) {
  Result<paket::Manifest> read = paket::read_manifest(std::filesystem::path(std::string(path)));
  if (!read) return orvdb::unexpected(e(std::move(read.error())));
  const paket::Manifest& m = *read;
  PackageInfo out;
  out.unit = m.unit;
  out.realm = m.realm;
  // Left unset for a realm package, which is how a reader of the result can tell the two apart
  // besides the unit.
  if (m.is_ubahn()) out.u = m.u;
  out.realm_name = m.realm_name;
  // A u-Bahn package without entries has no head to name it by.
  if (!m.is_ubahn()) {
    out.name = m.realm_name;
  } else if (!m.ubahns.empty()) {
    // The first entry names the package: a head with the short name "eins" gives the name "eins".
    out.name = package_short(m.ubahns.front().head);
  }
  out.ubahns = m.ubahns.size();
  out.cells = m.cells;
  out.attachments = m.attachments.size();
  // Adds up the sizes the manifest states; no attachment is opened for it.
  for (const paket::AttachEntry& a : m.attachments) out.attachment_bytes += a.size;
  out.user = m.user;
  out.ts_ms = m.ts_ms;
  for (const paket::UEntry& entry : m.ubahns) out.ulist.push_back(PackageUbahn{entry.u, package_short(entry.head)});
  return out;
}

// Order matters for the error a user sees: no session first, then a mirror session, which has no
// server to import on, and last the drafts waiting for the target u-Bahn.
CmdResult<void> package_client_checks(AppState& state, uint64_t realm, uint64_t u) {
  CmdResult<bool> mirror =
      with_session(state, [](session::Session& s) -> CmdResult<bool> { return s.mode_name() == "mirror"; });
  if (!mirror) return orvdb::unexpected(std::move(mirror.error()));
  if (*mirror) return orvdb::unexpected(key_error("NOT_CONNECTED.package"));
  // With u 0 no existing u-Bahn is the target, so no draft can stand in the way. While a draft
  // waits in realm 3, u2, a target of 3/2 is refused and 3/0 passes.
  if (u == 0) return {};
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  // No drafts database is open, so nothing can be waiting.
  if (!**d) return {};
  Result<std::vector<drafts::Draft>> waiting = (**d)->ubahn_drafts(realm, u);
  if (!waiting) return orvdb::unexpected(e(std::move(waiting.error())));
  if (!waiting->empty()) {
    return orvdb::unexpected(
        key_error("NOT_FREE.package_ubahn", {{"realm", std::to_string(realm)}, {"u", std::to_string(u)}}));
  }
  return {};
}

CmdResult<Json> package_test(AppState& state, std::string_view path, uint64_t realm, uint64_t u) {
  if (CmdResult<void> ok = package_client_checks(state, realm, u); !ok) return orvdb::unexpected(std::move(ok.error()));
  const std::filesystem::path file{std::string(path)};
  return with_session(state, [&](session::Session& s) -> CmdResult<Json> {
    // Staging yields the digest, and the import below finds the package by that digest, not by its
    // path.
    Result<std::string> sha = paket::stage(s, file);
    if (!sha) return orvdb::unexpected(e(std::move(sha.error())));
    // The final true makes this a dry run. The target name stays empty here; package_apply passes
    // the one chosen by its caller.
    Result<paket::Plan> plan = paket::import(s, *sha, paket::Target{"", realm, u}, true);
    if (!plan) return orvdb::unexpected(e(std::move(plan.error())));
    return package_plan_json(*plan, *sha);
  });
}

CmdResult<Json> package_apply(AppState& state, std::string_view path, std::string_view sha256, uint64_t realm,
                              uint64_t u, std::string_view name) {
  if (CmdResult<void> ok = package_client_checks(state, realm, u); !ok) return orvdb::unexpected(std::move(ok.error()));
  const std::filesystem::path file{std::string(path)};
  CmdResult<paket::Plan> plan = with_session(state, [&](session::Session& s) -> CmdResult<paket::Plan> {
    // The file is staged again instead of relying on the earlier test, since it may have been
    // replaced on disk in between.
    Result<std::string> sha = paket::stage(s, file);
    if (!sha) return orvdb::unexpected(e(std::move(sha.error())));
    // What was tested is what is imported, or nothing.
    if (*sha != sha256) return orvdb::unexpected(key_error("CONFLICT.ladestation_changed"));
    return cmd(paket::import(s, *sha, paket::Target{std::string(name), realm, u}, false));
  });
  if (!plan) return orvdb::unexpected(std::move(plan.error()));
  {
    // The block gives the drafts back before the mirror is pulled.
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    if (**d) {
      // Uses the realm from the plan, not the argument: a realm package comes in with realm 0 and
      // gets its number from the import. Without the subscription the pull below would have no
      // reason to bring that realm.
      if (Result<void> sub = (**d)->subscribe(plan->realm); !sub) return orvdb::unexpected(e(std::move(sub.error())));
    }
  }
  (void)pull_mirror(state);  // the mirror catches up later when this fails
  return package_plan_json(*plan, sha256);
}

CmdResult<PackageExport> package_export(AppState& state, uint64_t realm, uint64_t u, std::string_view path) {
  // Blanks around the path are dropped, and the result reports the trimmed path.
  std::string_view trimmed = orvdb::unicode::trim_white_space(path);
  if (trimmed.empty()) return orvdb::unexpected(key_error("INVALID.export_dir_missing"));
  const std::filesystem::path target{std::string(trimmed)};
  {
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    if (**d) {
      Result<std::vector<drafts::Draft>> all = (**d)->list();
      if (!all) return orvdb::unexpected(e(std::move(all.error())));
      uint64_t count = 0;
      for (const drafts::Draft& dr : *all) {
        // u 0 exports the whole realm, so every draft in it counts. One draft in realm 3, u2 gives
        // a count of 1 for u 0 and for u 2, but 0 for u 1.
        if (dr.addr.realm == realm && (u == 0 || dr.addr.u == u)) ++count;
      }
      if (count != 0) {
        return orvdb::unexpected(key_error("CONFLICT.export_sync_first", {{"count", std::to_string(count)}}));
      }
    }
  }
  (void)pull_mirror(state);  // an older mirror still exports what it has
  CmdResult<attach::Blobs> blobs = local_blobs(state);
  if (!blobs) return orvdb::unexpected(std::move(blobs.error()));
  // The same convention as above, turned into a type: from here on the unit says whether a realm
  // or one u-Bahn is packed.
  const paket::Unit unit = u == 0 ? paket::Unit(paket::RealmUnit{realm}) : paket::Unit(paket::UbahnUnit{realm, u});
  CmdResult<std::vector<store::paket::Needed>> needs =
      on_local_store(state, [&](store::Store& s) { return store::paket::package_needs(s, unit); });
  if (!needs) return orvdb::unexpected(std::move(needs.error()));
  for (const store::paket::Needed& need : *needs) {
    // A blob already held is not fetched again, so a repeated export only downloads what is new.
    if (blobs->has(need.attachment.sha256)) continue;
    CmdResult<void> got = with_session(state, [&](session::Session& s) -> CmdResult<void> {
      // Only a remote backend has a server to download from. Any other session stops at the first
      // blob it lacks, which is why the count is always 1.
      if (!std::holds_alternative<session::Session::Remote>(s.backend())) {
        return orvdb::unexpected(key_error("NOT_FOUND.package_attachments_missing", {{"count", "1"}}));
      }
      return cmd(attach::download(s, *blobs, need.realm, need.u, need.attachment));
    });
    if (!got) return orvdb::unexpected(std::move(got.error()));
  }
  // A remote session is signed with the account name on the server, any other with the session's
  // own user.
  CmdResult<std::string> user = with_session(state, [](session::Session& s) -> CmdResult<std::string> {
    if (auto* remote = std::get_if<session::Session::Remote>(&s.backend())) return remote->client.user().name;
    return s.user();
  });
  if (!user) return orvdb::unexpected(std::move(user.error()));
  // Runs last, when each needed blob is held locally. The pair is the manifest as written and the
  // size in bytes.
  CmdResult<std::pair<paket::Manifest, uint64_t>> written = on_local_store(
      state, [&](store::Store& s) { return store::paket::package_export(s, unit, target, *blobs, *user); });
  if (!written) return orvdb::unexpected(std::move(written.error()));
  const paket::Manifest& m = written->first;
  return PackageExport{target.string(), written->second, m.cells, m.ubahns.size(), m.attachments.size()};
}

}  // namespace orvalin::desktop
