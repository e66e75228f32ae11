/*
 * Runs the administrative operations through execute_on_store against a real store in a temporary
 * directory, and checks replies, error codes and what was stored. The fixture offers two kinds of
 * caller: the local "anna", who exists only as a context, and remote accounts that are first added
 * to the store. Most cases compare the reply's key order as well as its values. Refusals are
 * followed by a look at the store, to show that nothing was written. State does not carry over
 * between tests, as each one creates its own store.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/auth.h"
#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

// Requests are written with designated initializers naming only the fields
// a case sets; the rest keep their defaults on purpose. Only for this file
// (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::ops {
namespace {

using error_test::coded;
using orvdb::val::Val;
namespace req = protocol::req;
using testutil::json;
using testutil::kPhc;

// Keeps the order in which the reply was built, so a comparison also pins the order of the fields.
// A value that is not a dictionary gives an empty list, which fails the comparison instead of
// crashing.
std::vector<std::string> keys(const Val& v) {
  std::vector<std::string> out;
  if (const auto* d = v.if_dict()) {
    for (const auto& [k, _] : *d) out.push_back(k);
  }
  return out;
}

// One new server store per test, with no accounts in it. Tests add the accounts and realms they
// need through the helpers.
class AdminOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = store::Store::create(tmp_ / "s", store::StoreRole::server);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so s() is not used on an empty
    // optional.
    ASSERT_TRUE(created) << created.error();
    s_.emplace(std::move(*created));
  }

  store::Store& s() { return *s_; }

  // Takes the same path as a real caller, dispatch included. The hash is none unless given, which
  // is how the tests provoke the missing-hash error.
  Result<Outcome> run(const Ctx& ctx, protocol::Request r, std::optional<std::string> hash = std::nullopt) {
    return execute_on_store(s(), ctx, std::move(r), std::move(hash));
  }
  // Runs as the local administrator; the test fails on an error.
  Outcome ok(protocol::Request r, std::optional<std::string> hash = std::nullopt) {
    // Uses EXPECT because a function that returns a value cannot contain ASSERT. After an error
    // the test goes on with an empty Outcome.
    auto out = run(Ctx::local("anna"), std::move(r), std::move(hash));
    EXPECT_TRUE(out) << coded(out);
    return out ? std::move(*out) : Outcome{};
  }

  // A stored account as a server connection would present it.
  Ctx remote(const std::string& name, model::Role role, model::AccountKind kind = model::AccountKind::human) {
    // Adds the account directly to the store, past the permission rule, so it works before any
    // administrator is set up. The context then takes the stored record with the id the store gave
    // it.
    auto u = s().add_user(name, role, kind, kPhc);
    EXPECT_TRUE(u) << coded(u);
    Ctx c;
    if (u) c.user = *u;
    c.remote = true;
    return c;
  }

  void realm(uint64_t n) {
    // The realm belongs to "anna", although no such account is stored.
    auto made = s().create_realm_owned(n, "R" + std::to_string(n), "", "anna", std::nullopt);
    ASSERT_TRUE(made) << coded(made);
  }

  void set_remote_admin(bool on) {
    // Goes through the local context, since a remote administrator cannot turn the setting on
    // while it is off.
    ASSERT_TRUE(run(Ctx::local("anna"), req::SettingsSet{.remote_admin = on}));
  }

  std::string stored_hash(const std::string& name) {
    auto f = s().find_user(name);
    return f && *f ? (*f)->second : std::string("<none>");
  }

  // Declared before s_, so the store is destroyed first and its directory after it.
  orvtest::TempDir tmp_;
  std::optional<store::Store> s_;
};

// Covers the reply on a new store, then after a rename as seen by a remote AI account, and last
// with a generation written.
TEST_F(AdminOps, StatusDescribesStoreAndAccount) {
  Outcome out = ok(req::Status{});
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(keys(out.reply), (std::vector<std::string>{"ok", "store_id", "journal_head", "generation", "user", "role",
                                                       "kind", "version", "protocol", "server_name"}));
  const Val& r = out.reply;
  EXPECT_EQ(*r.get("store_id"), Val(s().store_id()));
  EXPECT_EQ(*r.get("journal_head"), Val(s().journal_head()));
  // A store that was never replaced has an empty generation, not a null one, unlike server_name
  // below.
  EXPECT_EQ(*r.get("generation"), Val(""));
  EXPECT_EQ(*r.get("user"), Val("anna"));
  EXPECT_EQ(*r.get("role"), Val("admin"));
  EXPECT_EQ(*r.get("kind"), Val("human"));
  EXPECT_EQ(*r.get("version"), Val("1.0.0"));
  EXPECT_EQ(*r.get("protocol"), Val(2));
  EXPECT_TRUE(r.get("server_name")->is_none());

  // A named store and a limited remote account: status needs no rights.
  ok(req::ServerRename{.server_name = "Archiv Nord"});
  Ctx bot = remote("bot", model::Role::user, model::AccountKind::ai);
  auto st = run(bot, req::Status{});
  ASSERT_TRUE(st) << coded(st);
  EXPECT_EQ(*st->reply.get("server_name"), Val("Archiv Nord"));
  EXPECT_EQ(*st->reply.get("user"), Val("bot"));
  EXPECT_EQ(*st->reply.get("role"), Val("user"));
  EXPECT_EQ(*st->reply.get("kind"), Val("ai"));

  // A replaced store carries its generation.
  ASSERT_TRUE(s().commit_or_rollback(s().put_meta(store::meta::kGeneration, "generation", "00112233aabbccdd")));
  EXPECT_EQ(*ok(req::Status{}).reply.get("generation"), Val("00112233aabbccdd"));
}

// The caller is a plain remote account while remote administration is off, which shows that the
// catalogue has no permission step.
TEST_F(AdminOps, CatalogListsServerOperationsForAnyAccount) {
  auto out = run(remote("bea", model::Role::user), req::Catalog{});
  ASSERT_TRUE(out) << coded(out);
  EXPECT_FALSE(out->changed);
  EXPECT_EQ(*out->reply.get("ok"), Val(true));
  // The pointer is null when the key is missing or is not a list, and the next line ends the test
  // then.
  const auto* ops = out->reply.get("ops") ? out->reply.get("ops")->if_list() : nullptr;
  ASSERT_NE(ops, nullptr);
  std::vector<std::string> names;
  for (const Val& row : *ops) {
    ASSERT_TRUE(row.get("op") && row.get("op")->if_str());
    names.push_back(*row.get("op")->if_str());
  }
  // A fixed count, so adding or removing a server operation means changing this number too.
  EXPECT_EQ(names.size(), 80u);  // the server rows only, no client-side ones
  EXPECT_NE(std::find(names.begin(), names.end(), "token_issue"), names.end());
}

// Every administrator operation refuses plain accounts and remote
// administrators while remote administration is off, and writes nothing.
TEST_F(AdminOps, AdminOperationsRefuseOthersAndWriteNothing) {
  // The two refused callers: bea lacks the role, carl has it but comes over a connection.
  Ctx bea = remote("bea", model::Role::user);
  Ctx carl = remote("carl", model::Role::admin);
  realm(7);
  realm(9);
  // Gives bea a stored grant, so the comparison of grants below has a row to lose as well as one
  // to gain.
  ASSERT_TRUE(run(Ctx::local("anna"), req::GrantSet{.user = "bea", .realm = 7, .read = true}));
  // A function and not a list, because run moves each request away and the two callers need a
  // fresh set each.
  auto requests = [] {
    return std::vector<protocol::Request>{
        req::Users{},
        req::UserAdd{.name = "dora"},
        req::UserUpdate{.name = "bea", .role = model::Role::admin},
        req::Tokens{},
        req::TokenIssue{.user = "bea", .name = "ci"},
        req::TokenRevoke{.id = 1},
        req::Grants{},
        req::GrantSet{.user = "bea", .realm = 9, .read = true, .write = true},
        req::SettingsGet{},
        req::SettingsSet{.headless_enabled = true, .remote_admin = true},
        req::ServerRename{.server_name = "x"},
    };
  };
  const auto users_before = s().users();
  const auto grants_before = s().grants();
  const auto settings_before = s().settings();
  ASSERT_TRUE(users_before && grants_before && settings_before);
  // Read after the set-up, which itself writes, so any later movement comes from the refused
  // requests.
  const uint64_t head = s().journal_head();

  for (auto [ctx, want] : {std::pair{bea, "PERMISSION_DENIED.admin_only"}, std::pair{carl, "REMOTE_ADMIN_DISABLED.off"}}) {
    for (auto& r : requests()) {
      // Taken before the request is moved into run, since the failure message needs it afterwards.
      const std::string op(r.op());
      // No hash given: the refusal must come before user_add looks for one.
      EXPECT_EQ(coded(run(ctx, std::move(r))), want) << op << " as " << ctx.user.name;
    }
  }
  // Compared field by field with the copies from before. The journal head below covers writes that
  // these reads would not show.
  EXPECT_EQ(*s().users(), *users_before);
  EXPECT_EQ(*s().grants(), *grants_before);
  EXPECT_EQ(*s().settings(), *settings_before);
  EXPECT_TRUE(s().tokens()->empty());
  EXPECT_EQ(s().server_name()->has_value(), false);
  EXPECT_EQ(s().journal_head(), head);

  // With remote administration on, the remote administrator is let through.
  set_remote_admin(true);
  auto listed = run(carl, req::Users{});
  ASSERT_TRUE(listed) << coded(listed);
  // Two rows, bea and carl: the local "anna" is not a stored account, and the refused user_add
  // left no dora.
  EXPECT_EQ(listed->reply.get("users")->if_list()->size(), 2u);
  // Turning remote administration on helps only administrators; a plain account gets the same
  // refusal as before.
  EXPECT_EQ(coded(run(bea, req::Users{})), "PERMISSION_DENIED.admin_only");
}

TEST_F(AdminOps, PasswordChangesOwnHashAndNeedsOne) {
  Ctx bea = remote("bea", model::Role::user);
  // The request's own fields do not replace the hash: without one passed alongside, the operation
  // fails and the stored hash stays.
  EXPECT_EQ(coded(run(bea, req::Password{.old = "x", .new_ = "y"})), "INTERNAL.password_hash_missing");
  EXPECT_EQ(stored_hash("bea"), kPhc);

  // No admin right needed: the account changes its own password only.
  auto out = run(bea, req::Password{.old = "x", .new_ = "y"}, std::string("$argon2id$new"));
  ASSERT_TRUE(out) << coded(out);
  EXPECT_TRUE(out->changed);
  EXPECT_EQ(keys(out->reply), std::vector<std::string>{"ok"});
  // The text is stored as passed; hashing is the caller's work and does not happen in the
  // operation.
  EXPECT_EQ(stored_hash("bea"), "$argon2id$new");
}

TEST_F(AdminOps, UserAddStoresAccountWithHash) {
  // A password in the request is not hashed here. Without the computed hash the operation fails,
  // and the next check shows that no account was left behind.
  EXPECT_EQ(coded(run(Ctx::local("anna"), req::UserAdd{.name = "dora", .password = "geheim123"})),
            "INTERNAL.password_hash_missing");
  EXPECT_EQ(stored_hash("dora"), "<none>");

  Outcome added = ok(req::UserAdd{.name = "dora", .password = "geheim123", .kind = model::AccountKind::automation},
                     std::string(kPhc));
  EXPECT_TRUE(added.changed);
  EXPECT_EQ(keys(added.reply), (std::vector<std::string>{"ok", "id"}));
  EXPECT_EQ(stored_hash("dora"), kPhc);

  Outcome listed = ok(req::Users{});
  EXPECT_FALSE(listed.changed);
  const auto& rows = *listed.reply.get("users")->if_list();
  // Just dora, since the failed attempt above stored nothing.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].get("id"), *added.reply.get("id"));
  EXPECT_EQ(*rows[0].get("name"), Val("dora"));
  // The request named no role, so this is the default, while kind was set explicitly.
  EXPECT_EQ(*rows[0].get("role"), Val("user"));
  EXPECT_EQ(*rows[0].get("kind"), Val("automation"));
  EXPECT_EQ(json(listed.reply).find("argon2"), std::string::npos) << "the listing must not carry the hash";

  // A name already taken is refused by the store, and the error reaches the caller unchanged with
  // the name attached.
  EXPECT_EQ(coded(run(Ctx::local("anna"), req::UserAdd{.name = "dora"}, std::string(kPhc))), "USER_TAKEN.name name=dora");
}

TEST_F(AdminOps, UserUpdateChangesOnlyGivenFields) {
  // Stored as an AI account, which is not the helper's default, so an update that reset the kind
  // would show.
  remote("bea", model::Role::user, model::AccountKind::ai);
  auto before = ops::find(s(), "bea");
  ASSERT_TRUE(before);
  Outcome out = ok(req::UserUpdate{.name = "bea", .max_sessions = 4, .restricted = true});
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(keys(out.reply), std::vector<std::string>{"ok"});
  auto after = ops::find(s(), "bea");
  ASSERT_TRUE(after);
  // The expected record is the old one with two fields changed. Comparing whole records catches
  // any other field that the update touched.
  model::User want = *before;
  want.max_sessions = 4;
  want.restricted = true;
  EXPECT_EQ(*after, want);

  EXPECT_EQ(coded(run(Ctx::local("anna"), req::UserUpdate{.name = "nobody", .disabled = true})),
            "NOT_FOUND.user name=nobody");
}

// Remote administration is switched on first, so the refusals come from the own-account rule and
// not from the permission step.
TEST_F(AdminOps, RemoteAdministratorCannotLockOutOwnAccount) {
  Ctx carl = remote("carl", model::Role::admin);
  Ctx dina = remote("dina", model::Role::admin);
  set_remote_admin(true);
  // Reads the record anew at each use, so every check sees the stored state and not an earlier
  // copy.
  auto carl_now = [&] { return *ops::find(s(), "carl"); };
  const model::User original = carl_now();

  struct Case {
    req::UserUpdate r;
    const char* want;
  };
  // Either change alone is refused, and so is one combined with a harmless field: the third case
  // must not store headless either.
  const std::vector<Case> refused = {
      {{.name = "carl", .role = model::Role::user}, "INVALID.own_account"},
      {{.name = "carl", .disabled = true}, "INVALID.own_account"},
      {{.name = "carl", .role = model::Role::user, .headless = true}, "INVALID.own_account"},
  };
  for (const auto& c : refused) EXPECT_EQ(coded(run(carl, c.r)), c.want);
  EXPECT_EQ(carl_now(), original) << "a refused update writes nothing";

  // Harmless changes of the own account pass.
  ASSERT_TRUE(run(carl, req::UserUpdate{.name = "carl", .headless = true, .max_sessions = 3}));
  EXPECT_TRUE(carl_now().headless);
  EXPECT_EQ(carl_now().max_sessions, 3u);

  // Another administrator may demote them, and so may a caller on the store's own computer.
  ASSERT_TRUE(run(dina, req::UserUpdate{.name = "carl", .role = model::Role::user}));
  EXPECT_EQ(carl_now().role, model::Role::user);
  Ctx local_dina = Ctx::local("dina");
  // Here the account is the caller's own, but the context is not remote, so the update passes.
  ASSERT_TRUE(run(local_dina, req::UserUpdate{.name = "dina", .disabled = true}));
  EXPECT_TRUE(ops::find(s(), "dina")->disabled);
}

TEST_F(AdminOps, TokenSecretIsShownOnlyOnIssue) {
  remote("bea", model::Role::user);
  // The owner is looked up before a secret is made, so an unknown name leaves no token record, as
  // the next check confirms.
  EXPECT_EQ(coded(run(Ctx::local("anna"), req::TokenIssue{.user = "ghost", .name = "ci"})),
            "NOT_FOUND.user name=ghost");
  EXPECT_TRUE(s().tokens()->empty());

  Outcome issued = ok(req::TokenIssue{.user = "bea", .name = "ci", .expires_ms = 1234});
  EXPECT_TRUE(issued.changed);
  EXPECT_EQ(keys(issued.reply), (std::vector<std::string>{"ok", "id", "token"}));
  // The only place the test can get the secret from; everything after works on this text.
  const std::string text = *issued.reply.get("token")->if_str();
  auto parsed = token::parse(text);
  ASSERT_TRUE(parsed) << coded(parsed);
  EXPECT_EQ(Val(parsed->first), *issued.reply.get("id"));
  // Parsing and formatting must be inverse to each other, or a token handed out could not be
  // matched to its record.
  EXPECT_EQ(text, token::format(parsed->first, parsed->second));

  auto stored = s().token(parsed->first);
  ASSERT_TRUE(stored && *stored);
  // The store holds the hash of the secret part alone, without the id that the token text also
  // carries.
  EXPECT_EQ((*stored)->hash, token::text_hash(parsed->second));
  EXPECT_EQ((*stored)->kind, token::TokenKind::access);
  EXPECT_EQ((*stored)->name, "ci");
  EXPECT_EQ((*stored)->expires_ms, 1234u);
  EXPECT_FALSE((*stored)->revoked);

  Outcome listed = ok(req::Tokens{});
  EXPECT_FALSE(listed.changed);
  const auto& rows = *listed.reply.get("tokens")->if_list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].get("user"), Val("bea"));
  EXPECT_EQ(*rows[0].get("revoked"), Val(false));
  // Searches the whole listing as text, so neither the secret nor its hash can hide in a field the
  // test does not name.
  const std::string all = json(listed.reply);
  EXPECT_EQ(all.find(parsed->second), std::string::npos);
  EXPECT_EQ(all.find((*stored)->hash), std::string::npos);

  // A second issue gives a different secret.
  Outcome again = ok(req::TokenIssue{.user = "bea", .name = "ci"});
  EXPECT_NE(*again.reply.get("token"), *issued.reply.get("token"));
}

TEST_F(AdminOps, TokenRevokeMarksRecordOrReportsUnknownId) {
  remote("bea", model::Role::user);
  Outcome issued = ok(req::TokenIssue{.user = "bea", .name = "ci"});
  // The reply carries a signed number, while the store and the requests use unsigned ids.
  const uint64_t id = static_cast<uint64_t>(*issued.reply.get("id")->as_i64());

  // One token exists, so an id 41 higher was not assigned. The existing token must stay valid
  // after the failed call.
  EXPECT_EQ(coded(run(Ctx::local("anna"), req::TokenRevoke{.id = id + 41})),
            "NOT_FOUND.token id=" + std::to_string(id + 41));
  EXPECT_FALSE((*s().token(id))->revoked);

  Outcome out = ok(req::TokenRevoke{.id = id});
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(keys(out.reply), std::vector<std::string>{"ok"});
  EXPECT_TRUE((*s().token(id))->revoked);
  // The revoked token is still listed, now with its flag set.
  EXPECT_EQ(*(*ok(req::Tokens{}).reply.get("tokens")->if_list())[0].get("revoked"), Val(true));
}

TEST_F(AdminOps, GrantsAreSetAndListedPerAccount) {
  remote("bea", model::Role::user);
  remote("carl", model::Role::user);
  // The realms are created before the grants that refer to them.
  for (uint64_t n : {5, 6, 7}) realm(n);
  EXPECT_TRUE(ok(req::GrantSet{.user = "bea", .realm = 5, .read = true}).changed);
  ok(req::GrantSet{.user = "carl", .realm = 6, .read = true, .write = true});
  // Write without read, stored at first; the next line replaces it with neither flag, which
  // removes the row.
  ok(req::GrantSet{.user = "carl", .realm = 7, .write = true});
  ok(req::GrantSet{.user = "carl", .realm = 7});  // cleared: no longer listed
  EXPECT_EQ(coded(run(Ctx::local("anna"), req::GrantSet{.user = "ghost", .realm = 5, .read = true})),
            "NOT_FOUND.user name=ghost");

  // Gives each row as JSON text, so the comparisons below cover field names, order and values at
  // once.
  auto rows = [&](std::optional<std::string> user) {
    Outcome out = ok(req::Grants{.user = std::move(user)});
    EXPECT_FALSE(out.changed);
    std::vector<std::string> got;
    for (const Val& g : *out.reply.get("grants")->if_list()) got.push_back(json(g));
    return got;
  };
  // bea's read-only grant and carl's grant on realm 6 remain; carl's on realm 7 is gone.
  EXPECT_EQ(rows(std::nullopt), (std::vector<std::string>{
                                    R"({"user":"bea","realm":5,"read":true,"write":false})",
                                    R"({"user":"carl","realm":6,"read":true,"write":true})",
                                }));
  EXPECT_EQ(rows("carl"), (std::vector<std::string>{R"({"user":"carl","realm":6,"read":true,"write":true})"}));
  // An unknown account is an error here, not an empty list, so a mistyped name is noticed.
  EXPECT_EQ(coded(run(Ctx::local("anna"), req::Grants{.user = "ghost"})), "NOT_FOUND.user name=ghost");
}

TEST_F(AdminOps, SettingsRoundTrip) {
  Outcome got = ok(req::SettingsGet{});
  EXPECT_FALSE(got.changed);
  // Pins the defaults of a new store together with the order of the fields.
  EXPECT_EQ(json(got.reply),
            R"({"ok":true,"headless_enabled":false,"remote_admin":false,"session_idle_s":86400,)"
            R"("session_max_s":2592000,"attach_max_mb":500,"ai_realm_limit":100})");

  // Sets the smallest accepted values: 60 for both session times, 1 for the attachment size and 0
  // for the realm limit. remote_admin is left out and must stay false.
  Outcome set = ok(req::SettingsSet{.headless_enabled = true, .session_idle_s = 60, .session_max_s = 60,
                                    .attach_max_mb = 1, .ai_realm_limit = 0});
  EXPECT_TRUE(set.changed);
  EXPECT_EQ(keys(set.reply), std::vector<std::string>{"ok"});
  EXPECT_EQ(json(ok(req::SettingsGet{}).reply),
            R"({"ok":true,"headless_enabled":true,"remote_admin":false,"session_idle_s":60,)"
            R"("session_max_s":60,"attach_max_mb":1,"ai_realm_limit":0})");
}

TEST_F(AdminOps, SettingsSetRejectsWholeRequestOnBadValue) {
  const auto before = s().settings();
  ASSERT_TRUE(before);
  struct Case {
    req::SettingsSet r;
    const char* want;
  };
  // 59 is one below the smallest session time. Several cases pair a bad value with a good one,
  // which must not be stored either. The last has two bad values and shows that the attachment
  // size is checked first.
  const std::vector<Case> cases = {
      {{.headless_enabled = true, .session_idle_s = 59}, "INVALID.session_times"},
      {{.remote_admin = true, .session_max_s = 59, .ai_realm_limit = 3}, "INVALID.session_times"},
      {{.session_idle_s = 0}, "INVALID.session_times"},
      {{.attach_max_mb = 0}, "INVALID.attach_max_mb"},
      {{.headless_enabled = true, .attach_max_mb = 0}, "INVALID.attach_max_mb"},
      {{.session_idle_s = 59, .attach_max_mb = 0}, "INVALID.attach_max_mb"},
  };
  for (const auto& c : cases) EXPECT_EQ(coded(run(Ctx::local("anna"), c.r)), c.want);
  EXPECT_EQ(*s().settings(), *before) << "nothing of a refused request is stored";
}

TEST_F(AdminOps, ServerRenameAnswersStoredName) {
  // Sent with spaces at both ends; the reply and a later status must both show the trimmed name.
  Outcome out = ok(req::ServerRename{.server_name = "  Archiv Nord  "});
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(keys(out.reply), (std::vector<std::string>{"ok", "server_name"}));
  EXPECT_EQ(*out.reply.get("server_name"), Val("Archiv Nord"));
  EXPECT_EQ(*ok(req::Status{}).reply.get("server_name"), Val("Archiv Nord"));
}

}  // namespace
}  // namespace orvalin::ops

namespace orvalin::ops {
namespace {

// Builds a text that differs from others only in id and category, so the tests can compare its
// full JSON form.
talk::Text scene(std::string id, std::string cat) {
  return talk::Text{std::move(id), std::move(cat), 3, {"frage"}, {{"L", "Ja."}}};
}

TEST_F(AdminOps, LimiterTextsFallBackToGermanAndAnswerUnchanged) {
  // German gets two texts and English one, so the length of a list shows which language was
  // answered.
  ASSERT_EQ(*s().limiter_seed("de", {scene("r-1", "ruhig"), scene("y-1", "gelb")}), 2u);
  ASSERT_EQ(*s().limiter_seed("en", {scene("r-1", "ruhig")}), 1u);

  Outcome en = ok(req::LimiterTexts{.lang = "en"});
  EXPECT_FALSE(en.changed);
  EXPECT_EQ(keys(en.reply), (std::vector<std::string>{"ok", "rev", "lang", "unchanged", "texts"}));
  // Compares the complete row: the version number comes first and the record's own keys follow.
  EXPECT_EQ(json(*en.reply.get("texts")),
            R"([{"v":100000000,"id":"r-1","cat":"ruhig","rel":3,"flags":["frage"],"lines":[["L","Ja."]]}])");
  // The revision belongs to the store and not to one language: English has one text, yet the
  // answer is 3 after both seedings.
  EXPECT_EQ(json(*en.reply.get("rev")), "3");

  // An unknown code and a known language without texts both answer German.
  for (const char* lang : {"xx", "ja"}) {
    // Two ways to the same answer: "xx" is replaced before the store is read, "ja" only after its
    // empty list comes back.
    Outcome o = ok(req::LimiterTexts{.lang = lang});
    EXPECT_EQ(json(*o.reply.get("lang")), R"("de")") << lang;
    EXPECT_EQ(o.reply.get("texts")->if_list()->size(), 2u) << lang;
  }
  // With no language given, German is the default.
  Outcome none = ok(req::LimiterTexts{});
  EXPECT_EQ(json(*none.reply.get("lang")), R"("de")");

  // The caller's revision equals the store's 3, so the texts are left out of the reply.
  Outcome same = ok(req::LimiterTexts{.have = 3, .lang = "de"});
  EXPECT_EQ(json(*same.reply.get("unchanged")), "true");
  EXPECT_EQ(json(*same.reply.get("texts")), "[]");
  // One revision behind, so the reply is not marked as unchanged.
  Outcome older = ok(req::LimiterTexts{.have = 2, .lang = "de"});
  EXPECT_EQ(json(*older.reply.get("unchanged")), "false");
}

}  // namespace
}  // namespace orvalin::ops

namespace orvalin::ops {
namespace {

TEST_F(AdminOps, ExportConfigIsChangedOnlyOnTheStoresComputer) {
  Outcome before = ok(req::ExportConfig{});
  const std::string dir = s().dir().string();
  // The defaults are folders inside the store's own directory, and pandoc is unset, which is
  // answered as an empty string.
  EXPECT_EQ(json(before.reply), R"({"ok":true,"export_dir":")" + dir + R"(/export","template_dir":")" + dir +
                                    R"(/vorlagen","pandoc":""})");

  // export_dir is left out and must keep its default, while the spaces around the template folder
  // are trimmed when it is stored.
  Outcome set = ok(req::ExportConfigSet{.template_dir = " /srv/tpl ", .pandoc = "/usr/bin/pandoc"});
  EXPECT_EQ(json(set.reply), R"({"ok":true})");
  EXPECT_EQ(json(ok(req::ExportConfig{}).reply), R"({"ok":true,"export_dir":")" + dir +
                                                      R"(/export","template_dir":"/srv/tpl","pandoc":"/usr/bin/pandoc"})");

  // Over a connection every account is refused, administrators included.
  Ctx user = remote("ute", model::Role::user);
  Ctx admin = remote("adi", model::Role::admin);
  const req::ExportConfigSet change{.pandoc = "/tmp/evil"};
  // The refusals come in a fixed order: first the role, then the remote administration setting,
  // and once that is on, the rule that only a local caller may change these values.
  EXPECT_EQ(coded(run(user, change)), "PERMISSION_DENIED.admin_only");
  EXPECT_EQ(coded(run(admin, change)), "REMOTE_ADMIN_DISABLED.off");
  set_remote_admin(true);
  EXPECT_EQ(coded(run(admin, change)), "PERMISSION_DENIED.export_settings_local");
  // Still the path set locally above, so none of the three refused calls wrote anything.
  EXPECT_EQ(s().export_config()->pandoc, std::optional<std::string>("/usr/bin/pandoc"));
  // Reading the configuration also needs the administrator role, even though it changes nothing.
  EXPECT_EQ(coded(run(user, req::ExportConfig{})), "PERMISSION_DENIED.admin_only");
}

}  // namespace
}  // namespace orvalin::ops

#pragma GCC diagnostic pop
