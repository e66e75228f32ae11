// Internal to the dispatch: one `run` overload per operation, grouped by
// file (ops_realms.cpp, ops_cells.cpp, ops_admin.cpp, ops_docs.cpp, ops_attach.cpp, ops_package.cpp, ops_bulk.cpp,
// ops_search.cpp, ops_backup.cpp). An operation without
// an overload here reaches the fallback of dispatch.cpp, which answers that
// it is not available in this build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/protocol/frame.h"
#include "core/protocol/request.h"
#include "core/ops/dispatch.h"

namespace orvalin::ops::impl {

using Hash = std::optional<std::string>;

// The reply of an operation: "ok": true and its fields, in order.
inline Outcome reply(orvdb::val::Dict fields, bool changed) {
  // The changed flag is passed through as given: the listings and dry runs pass false. So does a
  // package chunk upload, which writes to the inbox and not to the realms.
  return Outcome{protocol::ok(std::move(fields)), changed};
}

// ---- realms, u-Bahns, anchors (ops_realms.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Realms&& r, Hash& hash);
// Needs the right to create realms, since there is no realm yet to hold a write right on. Realm
// number 0 lets the store choose; the reply carries the number used and the journal position.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmCreate&& r, Hash& hash);
// Needs the write right on the realm. Sets both the short and the long name and answers with the
// journal position.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmNames&& r, Hash& hash);
// Needs the read right. Answers with the u-Bahns' own records in the order the store gives them.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnList&& r, Hash& hash);
// Answers with the number of the new u-Bahn. A realm made by RealmCreate already has number 1, so
// the first one added there is 2.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnCreate&& r, Hash& hash);
// Addresses the u-Bahn by realm and number; a number that does not exist is refused with
// NOT_FOUND.ubahn.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnNames&& r, Hash& hash);
// Answers with v, the address of the new anchor's first text: 100000000 for the first anchor of a
// u-Bahn and 200000000 for the second. An empty text is refused.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AnchorCreate&& r, Hash& hash);
// Takes the anchor's number and not its v: a second version of anchor 1 is asked for with anchor =
// 1 and is answered with v = 100000001.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::VersionCreate&& r, Hash& hash);
// Deletes an anchor with its versions. A dry run answers with the same counts, writes nothing and
// reports changed as false.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AnchorDelete&& r, Hash& hash);
// Needs the clear right on top of the write right, for a dry run too. Takes out the anchors and
// cells and keeps the u-Bahn itself.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UbahnClear&& r, Hash& hash);
// Same two rights as UbahnClear, over all u-Bahns of the realm; their heads stay, so they are
// still listed afterwards.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmClear&& r, Hash& hash);
// Asks for no right on the realm, so an account without grants gets an answer too. It writes
// nothing and suggests a number and a name.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmCheck&& r, Hash& hash);

// ---- cells, journal (ops_cells.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Put&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Append&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Delete&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Get&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::FindAnchor&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::CellInfo&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::List&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Journal&& r, Hash& hash);

// ---- search (ops_search.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Search&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SearchRebuild&& r, Hash& hash);

// ---- snapshots, outlines (ops_docs.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotInit&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotSave&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotList&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotGet&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::OutlineGet&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::OutlineSet&& r, Hash& hash);

// ---- attachments (ops_attach.cpp) ----
// Whether the caller may learn of a stored blob: a record in a realm it
// reads names it, or it proved holding the content by a checked upload.
Result<bool> known_to(store::Store& s, const Ctx& ctx, std::string_view sha);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachList&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachStatus&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachUpload&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachAdd&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachDownload&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::AttachDelete&& r, Hash& hash);

// ---- package inbox and import (ops_package.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::PackageStatus&& r, Hash& hash);
// Checks in a fixed order: write right, declared total size, Base64, size of the decoded chunk,
// then the offset when the chunk is written. The first failure is the one reported.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::PackageUpload&& r, Hash& hash);
// Realm 0 imports into a new realm and needs the right to create one; another number needs the
// write right there. The package must already be staged in the inbox under its SHA-256, and the
// reply is the plan, for a dry run as for a real one.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::PackageImport&& r, Hash& hash);

// ---- journal difference, realm transfer (ops_bulk.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Diff&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::RealmTransfer&& r, Hash& hash);

// ---- health history of the engine limiter (ops_health.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Health&& r, Hash& hash);
// The administrator check comes before the mirror check, so a plain user learns nothing about the
// store's role from the refusal.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::HealthDetail&& r, Hash& hash);
// Both bounds are optional, and blank text counts as absent. The lower one is parsed first, so its
// error wins when both are bad; a range that ends before it starts gives an empty list.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::HealthDays&& r, Hash& hash);

// ---- backups (ops_backup.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupStatus&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupSettingsSet&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupNow&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupVerify&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupCompact&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::BackupRestore&& r, Hash& hash);

// ---- status, accounts, tokens, grants, settings (ops_admin.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Status&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Catalog&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Password&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Users&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UserAdd&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UserUpdate&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Tokens&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TokenIssue&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TokenRevoke&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Grants&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::GrantSet&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SettingsGet&& r, Hash& hash);
// Switching remote_admin on here is what lets an administrator with a remote context reach the
// administrators' health rows.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SettingsSet&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ServerRename&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::LimiterTexts&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportConfig&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportConfigSet&& r, Hash& hash);

// ---- Markdown import templates (ops_templates.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Templates&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TemplateSave&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TemplateDelete&& r, Hash& hash);

// ---- stored export profiles and templates (ops_export_items.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportInit&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportItems&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportProfileSave&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportTemplateSave&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportDelete&& r, Hash& hash);

// ---- export planning, address directory, run (ops_export.cpp) ----
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportPlan&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportIndex&& r, Hash& hash);
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportRun&& r, Hash& hash);

}  // namespace orvalin::ops::impl
