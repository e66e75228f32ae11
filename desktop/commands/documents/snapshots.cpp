/*
 * Runs the snapshot commands against the open session and returns rows that turn themselves into
 * JSON. Creating a project and saving a snapshot take the drafts slot before the session slot,
 * release both, and then pull, so that a client's mirror holds the change when the call returns.
 * Listing, reading and exporting take the session slot alone. The first error ends a command and
 * is passed on unchanged.
 */
#include <filesystem>
#include <span>
#include <utility>

#include "core/client/drafts.h"
#include "core/client/realm_ops.h"
#include "core/docs/views.h"
#include "core/protocol/request.h"
#include "core/store/index.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/internal.h"
#include "desktop/core/client_session.h"

namespace orvalin::desktop {

using namespace documents;
using orvdb::val::Val;

namespace {

// Callers need only success or the error, so the number from pull_mirror is dropped. The write has
// already gone through by now, so an error here says nothing about the write.
CmdResult<void> pull_now(AppState& state) {
  CmdResult<uint64_t> pulled = pull_mirror(state);
  if (!pulled) return orvdb::unexpected(std::move(pulled.error()));
  return {};
}

// Gives each switch its own byte: title is bit 0, chars bit 8, hash bit 16. Title and hash without
// chars make 1 + 65536 = 65537.
uint32_t index_flags(const SnapIndex& ix) {
  return (ix.title ? 1u : 0u) | (ix.chars ? 1u << 8 : 0u) | (ix.hash ? 1u << 16 : 0u);
}

}  // namespace

Json SnapSavedRow::to_json() const {
  return Json::object({{"anchor", Json(anchor)},
                       {"v", Json(v)},
                       {"name", Json(name)},
                       {"parts", Json(parts)},
                       {"frozen", Json(frozen)}});
}

// The dump sorts keys by name whatever the order here; the tests expect lane, realm, title, u, v.
Json SnapEntry::to_json() const {
  return Json::object({{"realm", Json(addr.realm)},
                       {"u", Json(addr.u)},
                       {"v", Json(addr.v)},
                       {"lane", Json(std::string(addr.lane.name()))},
                       {"title", Json(title)}});
}

// A two-element array, not an object: readers take the name and the entries by position.
Json SnapView::to_json() const { return Json::array({Json(name), rows_json(entries)}); }

Json ExportRow::to_json() const {
  return Json::object({{"entries", Json(entries)}, {"bytes", Json(bytes)}, {"ms", Json::number(ms)}});
}

CmdResult<uint64_t> snapshot_project_create(AppState& state, std::string_view short_name, std::string_view long_name) {
  {
    // This guard ends before the next block. Keeping it while locking the drafts would reverse the
    // order snapshot_save uses, and two threads could then block each other.
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<Val> init = cmd((**s)->execute(protocol::req::SnapshotInit{}));
    if (!init) return orvdb::unexpected(std::move(init.error()));
  }
  uint64_t u = 0;
  {
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    drafts::Drafts* local = (*d)->get();
    // Later pulls bring the project into the mirror.
    if (local != nullptr) {
      // Comes before the creation, so a failed subscription leaves no project behind that the
      // final pull would miss.
      if (CmdResult<void> sub = cmd(local->subscribe(kSnapRealm)); !sub) return orvdb::unexpected(std::move(sub.error()));
    }
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    CmdResult<uint64_t> made = cmd(drafts::ubahn_create(***s, local, kSnapRealm, short_name, long_name));
    if (!made) return orvdb::unexpected(std::move(made.error()));
    u = *made;
  }
  if (CmdResult<void> p = pull_now(state); !p) return orvdb::unexpected(std::move(p.error()));
  return u;
}

CmdResult<SnapSavedRow> snapshot_save(AppState& state, uint64_t u, std::string_view name,
                                      std::optional<uint64_t> anchor, const std::vector<model::Addr>& refs) {
  // The lambda bounds both guards: they are gone before the pull below.
  CmdResult<Val> reply = [&]() -> CmdResult<Val> {
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    auto s = lock_session(state);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    // The drafts go along because a pending draft of a referenced cell refuses the save with
    // CONFLICT.sync_first.
    return cmd(snapshot::save(***s, (*d)->get(), u, name, anchor, refs));
  }();
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  if (CmdResult<void> p = pull_now(state); !p) return orvdb::unexpected(std::move(p.error()));
  SnapSavedRow row;
  row.anchor = reply_u64(*reply, "anchor");
  row.v = reply_u64(*reply, "v");
  row.name = reply_text(*reply, "name").value_or(std::string());
  row.parts = reply_u64(*reply, "parts");
  // The reply carries a list and the row only its length; without a list the row keeps its
  // default.
  if (const Val* frozen = reply->get("frozen"); frozen != nullptr && frozen->if_list() != nullptr) {
    row.frozen = frozen->if_list()->size();
  }
  return row;
}

CmdResult<Json> snapshot_list(AppState& state, uint64_t u) {
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  CmdResult<Val> reply = cmd((**s)->execute(protocol::req::SnapshotList{.u = u}));
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  // The reply passes through whole; a project without snapshots shows an empty list under
  // "snapshots".
  return json(*reply);
}

CmdResult<SnapView> snapshot_get(AppState& state, uint64_t u, uint64_t v) {
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  session::Session& session = ***s;
  CmdResult<std::pair<std::string, std::vector<model::Addr>>> got = cmd(snapshot::get(session, u, v));
  if (!got) return orvdb::unexpected(std::move(got.error()));
  SnapView out{std::move(got->first), {}};
  const std::vector<model::Addr>& refs = got->second;
  out.entries.reserve(refs.size());
  // Every entry exists before the texts are read, so a failed lookup still returns the full list
  // in saved order.
  for (const model::Addr& a : refs) out.entries.push_back({a, std::string()});
  // A deleted or unreadable cell keeps its empty title; the rest go on.
  Result<std::vector<Result<std::optional<std::string>>>> texts =
      session.get_texts(std::span<const model::Addr>(refs.data(), refs.size()));
  // Texts are matched to entries by position, so a differing count leaves all titles empty.
  if (texts && texts->size() == refs.size()) {
    for (size_t i = 0; i < refs.size(); ++i) {
      const Result<std::optional<std::string>>& t = (*texts)[i];
      // Two checks: t says the read worked, *t that the cell has a text.
      if (t && *t) out.entries[i].title = session::first_line(**t);
    }
  }
  return out;
}

CmdResult<ExportRow> snapshot_export(AppState& state, uint64_t u, uint64_t v, std::string_view path,
                                     const std::optional<SnapIndex>& index) {
  // Parsed before the lock, so an unknown format is refused even without a session.
  std::optional<index::Format> format;
  if (index) {
    CmdResult<index::Format> f = cmd(index::Format::parse(index->format));
    if (!f) return orvdb::unexpected(std::move(f.error()));
    format = *f;
  }
  auto s = lock_session(state);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  const std::filesystem::path target{std::string(path)};
  // format is set only when index is, which makes *index valid in the first branch. The session
  // slot stays held until the export is done.
  CmdResult<snapshot::ExportResult> done =
      format ? cmd(snapshot::export_snapshot_index(***s, u, v, target, *format, index_flags(*index), true))
             : cmd(snapshot::export_snapshot(***s, u, v, target, true));
  if (!done) return orvdb::unexpected(std::move(done.error()));
  return ExportRow{done->entries, done->bytes, done->ms};
}

}  // namespace orvalin::desktop
