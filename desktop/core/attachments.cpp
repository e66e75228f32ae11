/*
 * Finds the blob folder that fits the current session and serves attachment reads and downloads
 * from it. A drafts database marks a client or offline session, and its connection folder then
 * decides where blobs and waiting uploads live; otherwise the session's own store does. Reads go
 * to the mirror when the mirror slot is filled, else through the session. Downloads go through the
 * session slot and put their content in the blob folder, so a later call finds it there without a
 * server.
 */
#include "desktop/core/attachments.h"

#include <tuple>
#include <utility>
#include <variant>

#include "core/attach/attach_ops.h"
#include "core/client/drafts.h"
#include "core/ops/dispatch.h"
#include "core/ops/permissions.h"
#include "core/serve/attach_transfer.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/core/sessions.h"

namespace orvalin::desktop {

namespace fs = std::filesystem;
namespace attach = store::attach;

namespace {

// The connection folder of a client or offline session, else none. Only
// those two modes have a drafts database; the client slot alone may be a
// configuration kept from a closed session.
CmdResult<std::optional<fs::path>> client_folder(AppState& state) {
  // An empty drafts slot ends the search here, before the configuration left in the client slot
  // can be mistaken for a session.
  auto d = lock(state.drafts);
  if (!d) return orvdb::unexpected(std::move(d.error()));
  if (!**d) return std::optional<fs::path>();
  auto c = lock(state.client);
  if (!c) return orvdb::unexpected(std::move(c.error()));
  if (!**c) return std::optional<fs::path>();
  return std::optional<fs::path>((**c)->dir);
}

}  // namespace

Json AttachErr::to_json() const {
  return Json::object({{"name", Json(name)}, {"realm", Json(realm)}, {"u", Json(u)}, {"error", error.to_json()}});
}

CmdResult<orvdb::val::Val> export_read(AppState& state, protocol::Request request) {
  {
    // The mirror slot stays held while the operation runs on the store inside it. It is released
    // before with_session below, because taking the mirror slot first and the session slot second
    // is the permitted order.
    auto m = lock(state.mirror);
    if (!m) return orvdb::unexpected(std::move(m.error()));
    if (**m) {
      std::string user;
      {
        // The session slot is held just long enough to copy the user name, so the operation on the
        // mirror does not keep other users of the session waiting.
        auto s = lock(state.session);
        if (!s) return orvdb::unexpected(std::move(s.error()));
        if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
        user = (**s)->user();
      }
      Result<ops::Outcome> out = ops::execute_on_store(***m, ops::Ctx::local(user), std::move(request), std::nullopt);
      if (!out) return orvdb::unexpected(e(std::move(out.error())));
      return std::move(out->reply);
    }
  }
  return with_session(state, [&](session::Session& s) { return s.execute(std::move(request)); });
}

CmdResult<attach::Blobs> local_blobs(AppState& state) {
  CmdResult<std::optional<fs::path>> folder = client_folder(state);
  if (!folder) return orvdb::unexpected(std::move(folder.error()));
  // The connection folder is tried first because an offline session also runs on a local store,
  // the mirror, and would otherwise be given that store's blob folder.
  if (*folder) return attach::Blobs(**folder / attach::kBlobFolder);
  return on_local_store(state, [](store::Store& s) -> CmdResult<attach::Blobs> { return attach::store_blobs(s); });
}

CmdResult<std::optional<fs::path>> pending_attach(AppState& state) {
  CmdResult<std::optional<fs::path>> folder = client_folder(state);
  if (!folder) return orvdb::unexpected(std::move(folder.error()));
  if (!*folder) return std::optional<fs::path>();
  return std::optional<fs::path>(**folder / kPendingFile);
}

CmdResult<std::vector<attach::Attachment>> attachments(AppState& state, uint64_t realm, uint64_t u) {
  CmdResult<orvdb::val::Val> reply = export_read(state, protocol::req::AttachList{.realm = realm, .u = u});
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  std::vector<attach::Attachment> out;
  const orvdb::val::Val* items = reply->get("items");
  const orvdb::val::List* list = items != nullptr ? items->if_list() : nullptr;
  // A reply without an "items" list gives an empty result, not an error.
  if (list == nullptr) return out;
  for (const orvdb::val::Val& item : *list) {
    if (std::optional<attach::Attachment> rec = attach::Attachment::from_val(item)) out.push_back(std::move(*rec));
  }
  return out;
}

CmdResult<fs::path> attach_local_path(AppState& state, uint64_t realm, uint64_t u, const attach::Attachment& record) {
  CmdResult<attach::Blobs> blobs = local_blobs(state);
  if (!blobs) return orvdb::unexpected(std::move(blobs.error()));
  // A blob already present skips the session's backend altogether, which is why a downloaded
  // attachment still opens offline.
  if (!blobs->has(record.sha256)) {
    // One hold of the session slot: the session that was asked is the one
    // that downloads.
    CmdResult<void> got = with_session(state, [&](session::Session& s) -> CmdResult<void> {
      if (!std::holds_alternative<session::Session::Remote>(s.backend()))
        return orvdb::unexpected(key_error("NOT_AVAILABLE.attachment_connect"));
      return cmd(attach::download(s, *blobs, realm, u, record));
    });
    if (!got) return orvdb::unexpected(std::move(got.error()));
  }
  return cmd(blobs->path(record.sha256, record.name));
}

CmdResult<uint64_t> fetch_all_attachments(AppState& state) {
  CmdResult<attach::Blobs> blobs = local_blobs(state);
  if (!blobs) return orvdb::unexpected(std::move(blobs.error()));
  std::vector<std::tuple<uint64_t, uint64_t, attach::Attachment>> missing;
  {
    auto m = lock(state.mirror);
    if (!m) return orvdb::unexpected(std::move(m.error()));
    if (!**m) return uint64_t{0};
    store::Store& mirror = ***m;
    Result<std::vector<std::pair<uint64_t, std::string>>> realms = mirror.realms();
    if (realms) {
      for (const auto& [realm, name] : *realms) {
        Result<std::optional<structure::Head>> head = mirror.realm_head(realm);
        if (!head || !*head) continue;
        // Numbers run from 1 up to and including the counter. A number without records does not
        // end the search: with a counter of 3 and nothing under 2, number 3 is still read.
        for (uint64_t u = 1; u <= (*head)->counter; ++u) {
          Result<std::vector<attach::Attachment>> records = attach::attach_list(mirror, realm, u);
          if (!records) continue;
          for (attach::Attachment& rec : *records) {
            if (!blobs->has(rec.sha256)) missing.emplace_back(realm, u, std::move(rec));
          }
        }
      }
    }
  }
  uint64_t fetched = 0;
  for (const auto& [realm, u, rec] : missing) {
    if (blobs->has(rec.sha256)) continue;  // shared with a record fetched before
    // The session slot is taken anew for each record, after the mirror slot was released, so other
    // commands can run between two downloads. If the session closes midway, the remaining records
    // are passed over and the count so far is returned.
    auto s = state.session.lock();
    if (!s || !**s) continue;
    // Only successful downloads count: two records sharing one content, one with its own and one
    // the server has lost give 2.
    if (attach::download(***s, *blobs, realm, u, rec)) ++fetched;
  }
  return fetched;
}

}  // namespace orvalin::desktop
