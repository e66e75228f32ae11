/*
 * Keeps the store's own settings and marks as text values in the rows of one meta realm, one key
 * each. Reads go through get_meta, which reports an absent value as nullopt, and the typed readers
 * on top turn that into a default. Writes go through put_meta, which does not commit; each setter
 * first checks role, archive state or write permission and then hands its writes to
 * commit_or_rollback. Setters with several keys gather them in one lambda, so they are stored
 * together or not at all.
 */
#include "core/store/store.h"
#include "engine/value/nat.h"

#include "engine/schema/db.h"
#include "engine/value/unicode.h"

namespace orvalin::store {

using error::Error;
using orvdb::val::Val;

namespace {

// Exactly "1" means on. An absent value, "0", "true" or "01" all read as off.
bool read_flag(const std::optional<std::string>& v) { return v && v->size() == 1 && v->front() == '1'; }

// Text that does not parse as a decimal u64 falls back to the default just like an absent value,
// so a damaged row does not make settings() fail.
uint64_t read_number(const std::optional<std::string>& v, uint64_t dflt) {
  if (!v) return dflt;
  return orvdb::nat::parse_u64_decimal(*v).value_or(dflt);
}

std::string trimmed(std::string_view s) { return std::string(orvdb::unicode::trim_white_space(s)); }

}  // namespace

// A missing row and a value that is no string both come back as nullopt; an error means that the
// read itself failed.
Result<std::optional<std::string>> Store::get_meta(uint64_t key) {
  ORV_ASSIGN(std::optional<Val> rec, row(kMetaRealm, key));
  if (!rec) return std::optional<std::string>();
  const Val* v = rec->get("value");
  if (v == nullptr || !v->is_str()) return std::optional<std::string>();
  return std::optional<std::string>(*v->if_str());
}

// Writes the row without committing, so that several calls can share one commit. The caller must
// pass the outcome to commit_or_rollback.
Result<void> Store::put_meta(uint64_t key, std::string_view name, std::string_view value) {
  return put_row(kMetaRealm, 3, key, {Val(name), Val(value)});
}

// Absent numbers take the defaults of a fresh Settings, while absent flags are off whatever
// Settings declares.
Result<Settings> Store::settings() {
  Settings s;
  ORV_ASSIGN(auto headless, get_meta(meta::kHeadlessEnabled));
  s.headless_enabled = read_flag(headless);
  ORV_ASSIGN(auto remote, get_meta(meta::kRemoteAdmin));
  s.remote_admin = read_flag(remote);
  ORV_ASSIGN(auto idle, get_meta(meta::kSessionIdle));
  s.session_idle_s = read_number(idle, Settings{}.session_idle_s);
  ORV_ASSIGN(auto max, get_meta(meta::kSessionMax));
  s.session_max_s = read_number(max, Settings{}.session_max_s);
  ORV_ASSIGN(auto attach, get_meta(meta::kAttachMaxMb));
  s.attach_max_mb = read_number(attach, Settings{}.attach_max_mb);
  ORV_ASSIGN(auto ai, get_meta(meta::kAiRealmLimit));
  s.ai_realm_limit = read_number(ai, Settings{}.ai_realm_limit);
  return s;
}

// Writes all six keys, including unchanged ones, in the forms that read_flag and read_number
// understand.
Result<void> Store::set_settings(const Settings& s) {
  ORV_TRY(require_users_writable());
  auto writes = [&]() -> Result<void> {
    ORV_TRY(put_meta(meta::kHeadlessEnabled, "headless_enabled", s.headless_enabled ? "1" : "0"));
    ORV_TRY(put_meta(meta::kRemoteAdmin, "remote_admin", s.remote_admin ? "1" : "0"));
    ORV_TRY(put_meta(meta::kSessionIdle, "session_idle_s", std::to_string(s.session_idle_s)));
    ORV_TRY(put_meta(meta::kSessionMax, "session_max_s", std::to_string(s.session_max_s)));
    ORV_TRY(put_meta(meta::kAttachMaxMb, "attach_max_mb", std::to_string(s.attach_max_mb)));
    ORV_TRY(put_meta(meta::kAiRealmLimit, "ai_realm_limit", std::to_string(s.ai_realm_limit)));
    return {};
  };
  return commit_or_rollback(writes());
}

// Stores of other roles have no server name, and a name of nothing but white space counts as none.
Result<std::optional<std::string>> Store::server_name() {
  if (role_ != StoreRole::server) return std::optional<std::string>();
  ORV_ASSIGN(std::optional<std::string> v, get_meta(meta::kServerName));
  if (!v) return std::optional<std::string>();
  std::string t = trimmed(*v);
  if (t.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(t));
}

// Returns the name as check_server_name gave it back, which is the form stored and may differ from
// the argument.
Result<std::string> Store::set_server_name(std::string_view name) {
  if (role_ != StoreRole::server) {
    return fail(Error::msg("INVALID.not_server_db", {{"path", db_path(dir_).string()}}));
  }
  ORV_ASSIGN(std::string clean, model::check_server_name(name));
  // An archive is never a server store (it opens as a mirror), but the
  // engine would refuse the write anyway.
  ORV_TRY(commit_or_rollback(put_meta(meta::kServerName, "server_name", clean)));
  return clean;
}

Result<void> Store::set_origin(std::string_view origin) {
  if (archive_) return fail(Error::msg("READ_ONLY.archive"));
  // The origin belongs to a mirror that has not pulled anything yet, so a journal head above 0
  // refuses it.
  if (role_ != StoreRole::mirror || journal_head_ != 0) {
    return fail(Error::msg("INVALID.origin_new_mirror"));
  }
  ORV_ASSIGN(std::optional<std::string> existing, get_meta(meta::kOrigin));
  // Presence alone decides: even an empty stored origin blocks a second one.
  if (existing) return fail(Error::msg("INVALID.origin_new_mirror"));
  return commit_or_rollback(put_meta(meta::kOrigin, "origin", origin));
}

Result<ExportConfig> Store::export_config() {
  ExportConfig c;
  const std::filesystem::path base = db_path(dir_).parent_path();
  ORV_ASSIGN(auto ed, get_meta(meta::kExportDir));
  ORV_ASSIGN(auto td, get_meta(meta::kTemplateDir));
  ORV_ASSIGN(auto pd, get_meta(meta::kPandoc));
  // A blank value counts as unset, which lets a caller return to the default by storing an empty
  // string.
  auto used = [](const std::optional<std::string>& v) { return v && !trimmed(*v).empty(); };
  // Both default folders lie beside the database file, so they move along with the store.
  c.export_dir = used(ed) ? std::filesystem::path(*ed) : base / "export";
  c.template_dir = used(td) ? std::filesystem::path(*td) : base / "vorlagen";
  if (used(pd)) c.pandoc = *pd;
  return c;
}

// An argument of nullopt leaves its key as it is, while an empty one overwrites it and brings the
// default back on the next read. Values are trimmed first, so "  out " is stored as "out".
Result<void> Store::set_export_config(std::optional<std::string_view> export_dir,
                                      std::optional<std::string_view> template_dir,
                                      std::optional<std::string_view> pandoc) {
  ORV_TRY(require_users_writable());
  auto writes = [&]() -> Result<void> {
    if (export_dir) ORV_TRY(put_meta(meta::kExportDir, "export_dir", trimmed(*export_dir)));
    if (template_dir) ORV_TRY(put_meta(meta::kTemplateDir, "template_dir", trimmed(*template_dir)));
    if (pandoc) ORV_TRY(put_meta(meta::kPandoc, "pandoc", trimmed(*pandoc)));
    return {};
  };
  return commit_or_rollback(writes());
}


// A generation that was never written reads as an empty string, the same as one stored empty.
Result<std::string> Store::generation() {
  ORV_ASSIGN(std::optional<std::string> v, get_meta(meta::kGeneration));
  return v.value_or("");
}

Result<std::string> Store::origin_generation() {
  ORV_ASSIGN(std::optional<std::string> v, get_meta(meta::kOriginGeneration));
  return v.value_or("");
}

Result<void> Store::set_origin_generation(std::string_view text) {
  // No role check: the mirror synchronisation writes it into mirrors.
  if (archive_) return fail(Error::msg("READ_ONLY.archive"));
  return commit_or_rollback(put_meta(meta::kOriginGeneration, "origin_generation", text));
}

Result<void> Store::set_backup_used(std::string_view text) {
  ORV_TRY(require_users_writable());
  return commit_or_rollback(put_meta(meta::kBackupUsed, "backup_used", text));
}

}  // namespace orvalin::store
