// Status, catalogue, accounts, access tokens, grants, settings and the
// server's display name. Every check runs before the first store read or
// write; a token's secret leaves this file only inside token_issue's reply.
#include <array>
#include <string>
#include <utility>

#include "core/protocol/auth.h"
#include "core/protocol/catalog.h"
#include "core/protocol/frame.h"
#include "core/ops/ops_impl.h"
#include "core/ops/results.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using error::Error;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

constexpr std::string_view kVersion = "1.0.0";
constexpr int kProtocol = 2;
// Lower bound for both session times in SettingsSet: 60 is accepted, 59 is refused.
constexpr uint64_t kMinSessionSeconds = 60;

// The shared permission step of the administrator operations. It passes the remote flag along with
// the role, because an administrator on a connection can be refused where a local one is not.
Result<void> admin(store::Store& s, const Ctx& ctx) { return require_admin(s, ctx.user.role, ctx.remote); }

// The caller hashes the password before dispatch, so a missing hash is a mistake in the calling
// program and is answered as INTERNAL, not as bad input.
Result<std::string> need_hash(const Hash& hash) {
  if (!hash) return fail(Error::msg("INTERNAL.password_hash_missing"));
  return *hash;
}

}  // namespace

// Has no permission step: any account may ask, and user, role and kind describe the caller itself,
// taken from the context.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Status&&, Hash&) {
  ORV_ASSIGN(std::string generation, s.generation());
  ORV_ASSIGN(std::optional<std::string> server_name, s.server_name());
  Dict d;
  d.emplace_back("store_id", Val(s.store_id()));
  d.emplace_back("journal_head", Val(s.journal_head()));
  d.emplace_back("generation", Val(std::move(generation)));
  d.emplace_back("user", Val(ctx.user.name));
  d.emplace_back("role", Val(ctx.user.role.name()));
  d.emplace_back("kind", Val(ctx.user.kind.name()));
  d.emplace_back("version", Val(kVersion));
  d.emplace_back("protocol", Val(kProtocol));
  // The key is present even when no name is set, then with a null value, so the reply keeps the
  // same shape.
  d.emplace_back("server_name", server_name ? Val(std::move(*server_name)) : Val(nullptr));
  return reply(std::move(d), false);
}

// Lists the operations placed on the server and needs neither the store nor the account, so any
// caller gets the same answer.
Result<Outcome> run(store::Store&, const Ctx&, protocol::req::Catalog&&, Hash&) {
  static constexpr std::array<Place, 1> kPlaces{Place::server};
  return Outcome{catalog_val(kPlaces), false};
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Password&&, Hash& hash) {
  // The account changes its own password; the old one was checked by the caller.
  ORV_ASSIGN(std::string phc, need_hash(hash));
  // The name comes from the context and not from the request, so a caller cannot reach another
  // account's password and no administrator right is needed.
  ORV_TRY(s.set_password(ctx.user.name, phc));
  return reply({}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Users&&, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(auto users, s.users());
  List rows;
  rows.reserve(users.size());
  for (const auto& u : users) rows.push_back(user_val(u));
  return reply({{"users", Val(std::move(rows))}}, false);
}

// The permission step comes before the hash is looked for, so a caller without the right gets the
// permission error even when no hash was passed.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UserAdd&& r, Hash& hash) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(std::string phc, need_hash(hash));
  ORV_ASSIGN(model::User added, s.add_user(r.name, r.role, r.kind, phc));
  return reply({{"id", Val(added.id)}}, true);
}

// Reads the whole record, overlays the fields the request carries and writes the record back.
// Fields left out keep their stored value. This relies on the caller holding the store
// exclusively, or a change made in between would be overwritten.
Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::UserUpdate&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(model::User rec, find(s, r.name));
  if (r.role) rec.role = *r.role;
  if (r.kind) rec.kind = *r.kind;
  if (r.headless) rec.headless = *r.headless;
  if (r.max_sessions) rec.max_sessions = *r.max_sessions;
  if (r.disabled) rec.disabled = *r.disabled;
  if (r.restricted) rec.restricted = *r.restricted;
  // Over the network an administrator must not lock themselves out; on the
  // store's own computer they can always get back in.
  const bool own = rec.name == ctx.user.name || (ctx.user.id != 0 && rec.id == ctx.user.id);
  // Looks at the merged record, not at the request alone. A remote administrator who sets their
  // own role to user or disables themselves is refused before anything is written, while a new
  // max_sessions passes. A context id of 0 never counts as a match; then the name alone decides.
  if (own && ctx.remote && (rec.disabled || rec.role == model::Role::user)) {
    return fail(Error::msg("INVALID.own_account"));
  }
  ORV_TRY(s.update_user(rec));
  return reply({}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Tokens&&, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(auto users, s.users());
  // The accounts are read as well because a token record holds just the user id, while the listing
  // shows the owner's name.
  ORV_ASSIGN(auto tokens, s.tokens());
  return reply({{"tokens", Val(token_rows(tokens, users))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TokenIssue&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(model::User owner_rec, find(s, r.user));
  // A pair: the first part is the secret for the reply, the second its hash for the store. The
  // secret itself is not put into the record.
  ORV_ASSIGN(auto secret, token::new_secret());
  token::TokenRec rec;
  rec.id = 0;  // the store numbers it
  rec.user_id = owner_rec.id;
  rec.kind = token::TokenKind::access;
  rec.name = std::move(r.name);
  rec.hash = std::move(secret.second);
  rec.created_ms = model::now_ms();
  rec.expires_ms = r.expires_ms;
  rec.idle_s = 0;
  rec.last_used_ms = 0;
  rec.revoked = false;
  // Stored before the reply is built, because the token text contains the id that the store
  // assigns. If storing fails, no token is handed out.
  ORV_ASSIGN(token::TokenRec stored, s.add_token(std::move(rec)));
  Dict d;
  d.emplace_back("id", Val(stored.id));
  d.emplace_back("token", Val(token::format(stored.id, secret.first)));
  return reply(std::move(d), true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::TokenRevoke&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(std::optional<token::TokenRec> rec, s.token(r.id));
  if (!rec) return fail(Error::msg("NOT_FOUND.token", {{"id", std::to_string(r.id)}}));
  // The record is marked and kept, not deleted, so a revoked token still appears in the listing.
  rec->revoked = true;
  ORV_TRY(s.update_token(*rec));
  return reply({}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::Grants&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  // Empty means the grants of all accounts. A name that does not exist ends in an error, not in an
  // empty list.
  std::optional<uint64_t> only;
  if (r.user) {
    ORV_ASSIGN(model::User u, find(s, *r.user));
    only = u.id;
  }
  ORV_ASSIGN(auto users, s.users());
  ORV_ASSIGN(auto grants, s.grants());
  return reply({{"grants", Val(grant_rows(grants, users, only))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::GrantSet&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(model::User u, find(s, r.user));
  // Both flags are replaced together. A request that names only write therefore sets read to its
  // default, and one with neither flag clears the grant.
  ORV_TRY(s.set_grant(model::Grant{u.id, r.realm, r.read, r.write}));
  return reply({}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SettingsGet&&, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(store::Settings st, s.settings());
  Dict d;
  d.emplace_back("headless_enabled", Val(st.headless_enabled));
  d.emplace_back("remote_admin", Val(st.remote_admin));
  d.emplace_back("session_idle_s", Val(st.session_idle_s));
  d.emplace_back("session_max_s", Val(st.session_max_s));
  d.emplace_back("attach_max_mb", Val(st.attach_max_mb));
  d.emplace_back("ai_realm_limit", Val(st.ai_realm_limit));
  return reply(std::move(d), false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SettingsSet&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  // Changes are collected in this copy and stored by the single set_settings call at the end, so a
  // refused request leaves the settings as they were.
  ORV_ASSIGN(store::Settings st, s.settings());
  if (r.headless_enabled) st.headless_enabled = *r.headless_enabled;
  if (r.remote_admin) st.remote_admin = *r.remote_admin;
  if (r.session_idle_s) st.session_idle_s = *r.session_idle_s;
  if (r.session_max_s) st.session_max_s = *r.session_max_s;
  if (r.attach_max_mb) {
    // Checked before the session times, so a request with a size of 0 and an idle time of 59 is
    // answered with INVALID.attach_max_mb. A limit of 0 for ai_realm_limit is accepted.
    if (*r.attach_max_mb == 0) return fail(Error::msg("INVALID.attach_max_mb"));
    st.attach_max_mb = *r.attach_max_mb;
  }
  if (r.ai_realm_limit) st.ai_realm_limit = *r.ai_realm_limit;
  // Checks the merged values, so both times must hold whichever of them the request changed.
  if (st.session_idle_s < kMinSessionSeconds || st.session_max_s < kMinSessionSeconds) {
    return fail(Error::msg("INVALID.session_times"));
  }
  ORV_TRY(s.set_settings(st));
  return reply({}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ServerRename&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  // The store may tidy the name, for example by trimming spaces, so the reply carries what was
  // stored and not what was sent.
  ORV_ASSIGN(std::string stored, s.set_server_name(r.server_name));
  return reply({{"server_name", Val(std::move(stored))}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx&, protocol::req::LimiterTexts&& r, Hash&) {
  // A missing or unknown language code becomes German before the store is asked.
  std::string lang = r.lang && talk::known(*r.lang) ? *r.lang : "de";
  ORV_ASSIGN(auto texts, s.limiter_texts(lang));
  // Second fallback, for a known language without texts. The reply's lang then says "de", so the
  // caller sees which language it received. If German is empty too, the list stays empty.
  if (texts.empty() && lang != "de") {
    lang = "de";
    ORV_ASSIGN(texts, s.limiter_texts(lang));
  }
  ORV_ASSIGN(uint64_t rev, s.limiter_rev());
  // Only equality counts. At revision 3, a caller that has 3 gets an empty list and unchanged
  // true; one that has 2 gets the full list.
  const bool unchanged = r.have && *r.have == rev;
  List rows;
  if (!unchanged) {
    for (const auto& [v, text] : texts) {
      Dict row{{"v", Val(v)}};
      Val record = text.to_val();
      // The version number goes first, followed by the record's own keys in their order, leaving
      // out "f". The values can be moved because `record` is a temporary copy.
      for (auto& [key, value] : *record.if_dict()) {
        if (key != "f") row.emplace_back(key, std::move(value));
      }
      rows.emplace_back(std::move(row));
    }
  }
  return reply({{"rev", Val(rev)}, {"lang", Val(std::move(lang))}, {"unchanged", Val(unchanged)},
                {"texts", Val(std::move(rows))}},
               false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportConfig&&, Hash&) {
  ORV_TRY(admin(s, ctx));
  ORV_ASSIGN(store::ExportConfig c, s.export_config());
  // An unset pandoc path is answered as an empty string, so the key is there in either case.
  return reply({{"export_dir", Val(c.export_dir.string())},
                {"template_dir", Val(c.template_dir.string())},
                {"pandoc", Val(c.pandoc.value_or(""))}},
               false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::ExportConfigSet&& r, Hash&) {
  ORV_TRY(admin(s, ctx));
  // Folders and programs of the store's computer change only from that computer.
  if (ctx.remote) return fail(Error::msg("PERMISSION_DENIED.export_settings_local"));
  // Keeps "not given" apart from "given but empty". The views point into the request's strings,
  // which live until this function returns.
  auto opt = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  ORV_TRY(s.set_export_config(opt(r.export_dir), opt(r.template_dir), opt(r.pandoc)));
  // Reports no change, so watchers of the store are not woken by new export settings.
  return reply({}, false);
}

}  // namespace orvalin::ops::impl
