// Room core/protocol: the wire protocol: frames, request records, the
// catalogue, passwords and tokens.
// May use: the engine, core/store.
//
// Request records: the one value type that names an operation with its
// arguments, and its codec to and from request objects.
//
// A request object is a JSON object with the operation's name under "op" and
// its fields beside it. `Request` is a tagged union of the 80 operations; the
// alternative's index is the operation's index in `kOpNames`, which dispatch
// and the catalogue follow too. `Request::from_val` reads the fields of an
// operation in a fixed order and stops at the first one that fails, with
// that field's coded error (BAD_REQUEST.field_not_text, field_not_number,
// field_missing, field_not_list, expect, level_too_large; INVALID.lane,
// addr_min_1, role, account_kind, client_kind; the errors of the difference
// query and template readers); nothing of a failed read survives. Keys an
// operation does not name are ignored. `Request::to_val` writes "op" first,
// then the fields; reading that object back gives an equal record (a
// template's name comes back trimmed, numbers above 2^63 - 1 do not come
// back). An unknown name fails with the catalogue's UNKNOWN_OP error.
//
// The field readers here are also what the client uses on reply objects.
// The codec keeps no state: any thread may use it. Error parameters only
// ever name fields, never their values, so passwords and tokens in a
// request cannot leak into an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/store/error.h"
#include "core/store/ladestation.h"
#include "core/store/model.h"
#include "core/store/outline.h"
#include "core/store/store.h"
#include "engine/value/val.h"

// ---- Records of the document views that requests carry ----
// Only what the request codec needs of them; they move to the document views
// when those land. (The outline entry lives with the outline cell format.)

namespace orvalin::diff {

// The journal difference query.
struct Query {
  std::optional<uint64_t> since;
  std::optional<uint64_t> from_ms;
  std::optional<uint64_t> to_ms;
  std::vector<uint64_t> realms;  // empty: every realm
  bool exclude_self = false;
  bool only_self = false;
  bool count_only = false;
  friend bool operator==(const Query&, const Query&) = default;
};

// Reads the top-level keys "realms", "since", "from_ms", "to_ms",
// "exclude_self", "only_self", "count_only". BAD_REQUEST.field_not_list
// {field "realms"}, the number readers' errors, INVALID.diff_self_both,
// INVALID.diff_range.
Result<Query> query_from_val(const orvdb::val::Val& obj);
// since, from_ms, to_ms when given, realms when not empty, then the three
// flags, each only when set.
orvdb::val::Dict query_fields(const Query& q);

}  // namespace orvalin::diff

namespace orvalin::protocol {

// ---- Field readers ----
// A key of a value that is not an object reads as absent. Numbers: a JSON
// integer, a big integer within int64 or a boolean, from 0 to 2^63 - 1.

// BAD_REQUEST.field_not_text {field} when absent, null or not a text.
Result<std::string> get_str(const orvdb::val::Val& obj, std::string_view key);
// BAD_REQUEST.field_not_number {field} when absent, null or not a number.
Result<uint64_t> get_u64(const orvdb::val::Val& obj, std::string_view key);
// nullopt when absent, null or not a text.
std::optional<std::string> opt_str(const orvdb::val::Val& obj, std::string_view key);
// nullopt when absent or null; BAD_REQUEST.field_not_number for other types.
Result<std::optional<uint64_t>> opt_u64(const orvdb::val::Val& obj, std::string_view key);
// nullopt when absent or null, else the value's truth.
std::optional<bool> opt_bool(const orvdb::val::Val& obj, std::string_view key);
// "realm", "u", "v", then "lane"; INVALID.lane, INVALID.addr_min_1.
Result<model::Addr> get_addr(const orvdb::val::Val& obj);
// ("realm", "u", "v", "lane") in this order.
orvdb::val::Dict addr_fields(const model::Addr& a);

// ---- Write expectations ----
// "expect": absent or null: none; "absent"; "sha256:" and 64 bytes (taken
// in lower case); anything else BAD_REQUEST.expect.
Result<std::optional<store::Expect>> expect_from_val(const orvdb::val::Val& obj);
orvdb::val::Val expect_to_val(const std::optional<store::Expect>& e);
// The empty text is no expectation; any other text reads as a value of
// "expect".
Result<std::optional<store::Expect>> expect_parse(std::string_view text);

// ---- Journal entries ----
// seq, op, realm, u, v, lane, user, ts_ms, name.
orvdb::val::Val entry_to_val(const model::JournalEntry& e);
// The same with a tenth key "value": the text, or null.
orvdb::val::Val entry_to_val(const model::JournalEntry& e, const std::optional<std::string>& value);
// The entry and its "value" when that is a text. INVALID.journal_op,
// INVALID.lane and the readers' errors; the address is taken as it is.
Result<std::pair<model::JournalEntry, std::optional<std::string>>> entry_from_val(const orvdb::val::Val& obj);

// ---- The operation table ----
inline constexpr size_t kOpCount = 80;
inline constexpr std::array<std::string_view, kOpCount> kOpNames = {
    "login",          "logout",
    "status",         "catalog",
    "realms",         "realm_create",
    "realm_names",    "ubahn_list",
    "ubahn_create",   "ubahn_names",
    "anchor_create",  "snapshot_init",
    "snapshot_save",  "snapshot_list",
    "snapshot_get",   "outline_get",
    "outline_set",    "version_create",
    "anchor_delete",  "ubahn_clear",
    "realm_clear",    "realm_check",
    "realm_transfer", "put",
    "append",         "delete",
    "get",            "diff",
    "find_anchor",    "cell_info",
    "list",           "journal",
    "wait",           "health",
    "health_detail",  "health_days",
    "limiter_texts",  "search",
    "search_rebuild", "attach_list",
    "attach_status",  "attach_upload",
    "backup_status",  "backup_settings_set",
    "backup_now",     "backup_verify",
    "backup_compact", "backup_restore",
    "package_status", "package_upload",
    "package_import", "attach_add",
    "attach_download", "attach_delete",
    "export_init",    "export_items",
    "export_profile_save", "export_template_save",
    "export_delete",  "export_plan",
    "export_index",   "export_run",
    "export_config",  "export_config_set",
    "password",       "users",
    "user_add",       "user_update",
    "tokens",         "token_issue",
    "token_revoke",   "grants",
    "grant_set",      "sessions",
    "settings_get",   "settings_set",
    "server_rename",  "templates",
    "template_save",  "template_delete",
};

// The index of an operation name (exact bytes), or nullopt.
std::optional<size_t> op_index(std::string_view name) noexcept;

// ---- The records of the 80 operations ----
namespace req {

struct PasswordLogin {
  std::string user;
  std::string password;
  friend bool operator==(const PasswordLogin&, const PasswordLogin&) = default;
};
struct TokenLogin {
  std::string token;
  friend bool operator==(const TokenLogin&, const TokenLogin&) = default;
};

// One cell of a realm transfer; u and v as received.
struct TransferCell {
  uint64_t u = 0;
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  std::string text;
  friend bool operator==(const TransferCell&, const TransferCell&) = default;
};

#define ORV_REQ(T, NAME)                  \
  static constexpr std::string_view op = NAME; \
  friend bool operator==(const T&, const T&) = default

struct Login {
  std::vector<int64_t> protocols;
  std::variant<PasswordLogin, TokenLogin> credential;
  model::ClientKind client = model::ClientKind::cli;
  std::string instance;
  bool want_token = false;
  ORV_REQ(Login, "login");
};
struct Logout { ORV_REQ(Logout, "logout"); };
struct Status { ORV_REQ(Status, "status"); };
struct Catalog { ORV_REQ(Catalog, "catalog"); };
struct Realms { ORV_REQ(Realms, "realms"); };
struct RealmCreate {
  uint64_t realm = 0;  // 0: the server picks
  std::string name;
  std::string long_;
  ORV_REQ(RealmCreate, "realm_create");
};
struct RealmNames {
  uint64_t realm = 0;
  std::string short_;
  std::string long_;
  ORV_REQ(RealmNames, "realm_names");
};
struct UbahnList {
  uint64_t realm = 0;
  ORV_REQ(UbahnList, "ubahn_list");
};
struct UbahnCreate {
  uint64_t realm = 0;
  std::string short_;
  std::string long_;
  ORV_REQ(UbahnCreate, "ubahn_create");
};
struct UbahnNames {
  uint64_t realm = 0, u = 0;
  std::string short_;
  std::string long_;
  ORV_REQ(UbahnNames, "ubahn_names");
};
struct AnchorCreate {
  uint64_t realm = 0, u = 0;
  std::string text;
  ORV_REQ(AnchorCreate, "anchor_create");
};
struct SnapshotInit { ORV_REQ(SnapshotInit, "snapshot_init"); };
struct SnapshotSave {
  std::vector<model::Addr> refs;
  uint64_t u = 1;
  std::string name;
  std::optional<uint64_t> anchor;
  ORV_REQ(SnapshotSave, "snapshot_save");
};
struct SnapshotList {
  uint64_t u = 0;
  ORV_REQ(SnapshotList, "snapshot_list");
};
struct SnapshotGet {
  uint64_t u = 0, v = 0;
  ORV_REQ(SnapshotGet, "snapshot_get");
};
struct OutlineGet {
  uint64_t realm = 0, u = 0;
  uint8_t lines = 0;  // 0 to 3
  ORV_REQ(OutlineGet, "outline_get");
};
struct OutlineSet {
  uint64_t realm = 0, u = 0;
  std::vector<outline::Entry> entries;
  std::optional<store::Expect> expect;
  ORV_REQ(OutlineSet, "outline_set");
};
struct VersionCreate {
  uint64_t realm = 0, u = 0, anchor = 0;
  std::string text;
  ORV_REQ(VersionCreate, "version_create");
};
struct AnchorDelete {
  uint64_t realm = 0, u = 0, anchor = 0;
  bool dry_run = false;
  ORV_REQ(AnchorDelete, "anchor_delete");
};
struct UbahnClear {
  uint64_t realm = 0, u = 0;
  bool dry_run = false;
  ORV_REQ(UbahnClear, "ubahn_clear");
};
struct RealmClear {
  uint64_t realm = 0;
  bool dry_run = false;
  ORV_REQ(RealmClear, "realm_clear");
};
struct RealmCheck {
  uint64_t realm = 0;
  std::string name;
  ORV_REQ(RealmCheck, "realm_check");
};
struct RealmTransfer {
  uint64_t realm = 0;
  std::string name;
  std::string transfer;
  bool create = true;
  std::vector<TransferCell> cells;
  ORV_REQ(RealmTransfer, "realm_transfer");
};
struct Put {
  model::Addr addr;
  std::string text;
  std::optional<store::Expect> expect;
  ORV_REQ(Put, "put");
};
struct Append {
  model::Addr addr;
  std::string text;
  std::optional<std::string> sep;
  ORV_REQ(Append, "append");
};
struct Delete {
  model::Addr addr;
  std::optional<store::Expect> expect;
  ORV_REQ(Delete, "delete");
};
struct Get {
  model::Addr addr;
  ORV_REQ(Get, "get");
};
struct Diff {
  diff::Query query;
  ORV_REQ(Diff, "diff");
};
struct FindAnchor {
  std::string text;
  std::optional<uint64_t> realm, u, limit;
  ORV_REQ(FindAnchor, "find_anchor");
};
struct CellInfo {
  model::Addr addr;
  ORV_REQ(CellInfo, "cell_info");
};
struct List {
  uint64_t realm = 0, u = 0;
  model::Lane lane = model::Lane::NL;
  ORV_REQ(List, "list");
};
struct Journal {
  uint64_t since = 0, limit = 0;
  bool values = false;
  std::optional<std::vector<uint64_t>> realms;  // nullopt: no filter
  ORV_REQ(Journal, "journal");
};
struct Wait {
  uint64_t since = 0;
  uint64_t timeout_ms = 30000;
  std::optional<uint64_t> health;
  ORV_REQ(Wait, "wait");
};
struct Health { ORV_REQ(Health, "health"); };
struct HealthDetail { ORV_REQ(HealthDetail, "health_detail"); };
struct HealthDays {
  std::optional<std::string> from, to;
  ORV_REQ(HealthDays, "health_days");
};
struct LimiterTexts {
  std::optional<uint64_t> have;
  std::optional<std::string> lang;
  ORV_REQ(LimiterTexts, "limiter_texts");
};
struct Search {
  std::string query;
  std::optional<uint64_t> limit;
  ORV_REQ(Search, "search");
};
struct SearchRebuild { ORV_REQ(SearchRebuild, "search_rebuild"); };
struct AttachList {
  uint64_t realm = 0, u = 0;
  ORV_REQ(AttachList, "attach_list");
};
struct AttachStatus {
  std::string sha256;
  ORV_REQ(AttachStatus, "attach_status");
};
struct AttachUpload {
  std::string sha256;
  uint64_t size = 0, offset = 0;
  std::string data;
  ORV_REQ(AttachUpload, "attach_upload");
};
struct BackupStatus { ORV_REQ(BackupStatus, "backup_status"); };
struct BackupSettingsSet {
  std::optional<std::string> dir;
  std::optional<uint64_t> days, parts, chains, compact_keep;
  ORV_REQ(BackupSettingsSet, "backup_settings_set");
};
struct BackupNow { ORV_REQ(BackupNow, "backup_now"); };
struct BackupVerify { ORV_REQ(BackupVerify, "backup_verify"); };
struct BackupCompact { ORV_REQ(BackupCompact, "backup_compact"); };
struct BackupRestore {
  std::string folder;
  ORV_REQ(BackupRestore, "backup_restore");
};
struct PackageStatus {
  std::string sha256;
  ORV_REQ(PackageStatus, "package_status");
};
struct PackageUpload {
  std::string sha256;
  uint64_t size = 0, offset = 0;
  std::string data;
  ORV_REQ(PackageUpload, "package_upload");
};
struct PackageImport {
  std::string sha256;
  uint64_t realm = 0, u = 0;
  std::string name;
  bool dry_run = false;
  ORV_REQ(PackageImport, "package_import");
};
struct AttachAdd {
  uint64_t realm = 0, u = 0;
  std::optional<uint64_t> anchor;
  std::string name;
  std::string sha256;
  uint64_t size = 0;
  ORV_REQ(AttachAdd, "attach_add");
};
struct AttachDownload {
  uint64_t realm = 0, u = 0, id = 0, offset = 0, len = 0;
  ORV_REQ(AttachDownload, "attach_download");
};
struct AttachDelete {
  uint64_t realm = 0, u = 0, id = 0;
  ORV_REQ(AttachDelete, "attach_delete");
};
struct ExportInit { ORV_REQ(ExportInit, "export_init"); };
struct ExportItems {
  uint64_t u = 0;
  ORV_REQ(ExportItems, "export_items");
};
// `spec` is the export job exactly as received; it is read when the
// operation runs.
struct ExportProfileSave {
  std::optional<uint64_t> anchor;
  std::string name;
  orvdb::val::Val spec;
  ORV_REQ(ExportProfileSave, "export_profile_save");
};
struct ExportTemplateSave {
  std::optional<uint64_t> anchor;
  std::string name;
  std::string file;
  std::string data;
  ORV_REQ(ExportTemplateSave, "export_template_save");
};
struct ExportDelete {
  uint64_t u = 0, anchor = 0;
  ORV_REQ(ExportDelete, "export_delete");
};
struct ExportPlan {
  orvdb::val::Val spec;
  ORV_REQ(ExportPlan, "export_plan");
};
struct ExportIndex {
  orvdb::val::Val spec;
  uint64_t offset = 0;
  std::optional<uint64_t> limit;
  ORV_REQ(ExportIndex, "export_index");
};
struct ExportRun {
  orvdb::val::Val spec;
  ORV_REQ(ExportRun, "export_run");
};
struct ExportConfig { ORV_REQ(ExportConfig, "export_config"); };
struct ExportConfigSet {
  std::optional<std::string> export_dir, template_dir, pandoc;
  ORV_REQ(ExportConfigSet, "export_config_set");
};
struct Password {
  std::string old;
  std::string new_;
  ORV_REQ(Password, "password");
};
struct Users { ORV_REQ(Users, "users"); };
struct UserAdd {
  std::string name;
  std::string password;
  model::Role role = model::Role::user;
  model::AccountKind kind = model::AccountKind::human;
  ORV_REQ(UserAdd, "user_add");
};
struct UserUpdate {
  std::string name;
  std::optional<model::Role> role;
  std::optional<model::AccountKind> kind;
  std::optional<bool> headless;
  std::optional<uint64_t> max_sessions;
  std::optional<bool> disabled;
  std::optional<bool> restricted;
  ORV_REQ(UserUpdate, "user_update");
};
struct Tokens { ORV_REQ(Tokens, "tokens"); };
struct TokenIssue {
  std::string user;
  std::string name;
  uint64_t expires_ms = 0;  // 0: never
  ORV_REQ(TokenIssue, "token_issue");
};
struct TokenRevoke {
  uint64_t id = 0;
  ORV_REQ(TokenRevoke, "token_revoke");
};
struct Grants {
  std::optional<std::string> user;
  ORV_REQ(Grants, "grants");
};
struct GrantSet {
  std::string user;
  uint64_t realm = 0;
  bool read = false, write = false;
  ORV_REQ(GrantSet, "grant_set");
};
struct Sessions { ORV_REQ(Sessions, "sessions"); };
struct SettingsGet { ORV_REQ(SettingsGet, "settings_get"); };
struct SettingsSet {
  std::optional<bool> headless_enabled, remote_admin;
  std::optional<uint64_t> session_idle_s, session_max_s, attach_max_mb, ai_realm_limit;
  ORV_REQ(SettingsSet, "settings_set");
};
struct ServerRename {
  std::string server_name;
  ORV_REQ(ServerRename, "server_rename");
};
struct Templates { ORV_REQ(Templates, "templates"); };
struct TemplateSave {
  ladestation::Template tpl;
  ORV_REQ(TemplateSave, "template_save");
};
struct TemplateDelete {
  std::string name;
  ORV_REQ(TemplateDelete, "template_delete");
};

#undef ORV_REQ

}  // namespace req

// The credential of a login: a user name with a password, or a token.
using Credential = std::variant<req::PasswordLogin, req::TokenLogin>;

class Request {
 public:
  // In the order of kOpNames.
  using Variant = std::variant<
      req::Login, req::Logout, req::Status, req::Catalog, req::Realms, req::RealmCreate, req::RealmNames,
      req::UbahnList, req::UbahnCreate, req::UbahnNames, req::AnchorCreate, req::SnapshotInit, req::SnapshotSave,
      req::SnapshotList, req::SnapshotGet, req::OutlineGet, req::OutlineSet, req::VersionCreate,
      req::AnchorDelete, req::UbahnClear, req::RealmClear, req::RealmCheck, req::RealmTransfer, req::Put,
      req::Append, req::Delete, req::Get, req::Diff, req::FindAnchor, req::CellInfo, req::List, req::Journal,
      req::Wait, req::Health, req::HealthDetail, req::HealthDays, req::LimiterTexts, req::Search,
      req::SearchRebuild, req::AttachList, req::AttachStatus, req::AttachUpload, req::BackupStatus,
      req::BackupSettingsSet, req::BackupNow, req::BackupVerify, req::BackupCompact, req::BackupRestore,
      req::PackageStatus, req::PackageUpload, req::PackageImport, req::AttachAdd, req::AttachDownload,
      req::AttachDelete, req::ExportInit, req::ExportItems, req::ExportProfileSave, req::ExportTemplateSave,
      req::ExportDelete, req::ExportPlan, req::ExportIndex, req::ExportRun, req::ExportConfig,
      req::ExportConfigSet, req::Password, req::Users, req::UserAdd, req::UserUpdate, req::Tokens,
      req::TokenIssue, req::TokenRevoke, req::Grants, req::GrantSet, req::Sessions, req::SettingsGet,
      req::SettingsSet, req::ServerRename, req::Templates, req::TemplateSave, req::TemplateDelete>;

  Request(Variant v) : v_(std::move(v)) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  Request(T&& r) : v_(std::forward<T>(r)) {}

  static Result<Request> from_val(const orvdb::val::Val& obj);
  orvdb::val::Val to_val() const;
  // The operation's name (static text).
  std::string_view op() const noexcept { return kOpNames[v_.index()]; }
  size_t index() const noexcept { return v_.index(); }

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const Request&, const Request&) = default;

 private:
  Variant v_;
};

}  // namespace orvalin::protocol
