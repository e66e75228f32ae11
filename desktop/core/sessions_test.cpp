#include "desktop/core/sessions.h"

#include <gtest/gtest.h>

#include "core/client/drafts.h"
#include "core/net/client.h"
#include "core/net/tls.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/serve/shared.h"
#include "core/store/store.h"
#include "engine/storage/torn_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

// A fresh application state over stores in a temporary folder, as the
// user "tester".
class SessionsFx : public ::testing::Test {
 protected:
  // A store of that role made and closed in tmp/<name>.
  fs::path make_store(const std::string& name, store::StoreRole role) {
    fs::path dir = tmp / name;
    auto s = store::Store::create(dir, role);
    EXPECT_TRUE(s) << s.error();
    EXPECT_TRUE(std::move(*s).close());
    return dir;
  }
  std::string mode() {
    auto i = session_info(state);
    EXPECT_TRUE(i) << i.error().key;
    return i && *i ? (*i)->mode : "<none>";
  }
  void poison(auto& slot) {
    try {
      auto g = slot.lock();
      throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
  }

  orvtest::EnvVar user{"USER", "tester"};
  orvtest::TempDir tmp;
  AppState state;
};

TEST_F(SessionsFx, LocalOpenCases) {
  fs::path local = make_store("local", store::StoreRole::local);
  fs::path mirror = make_store("mirror", store::StoreRole::mirror);
  fs::create_directories(tmp / "empty");
  ASSERT_TRUE(local_open(state, local.string(), false));
  const std::string open_target = local.string();

  struct Case {
    std::string what, dir;
    bool create;
    std::string key;  // refusal key, or "" for success
  };
  const Case refused[] = {
      {"empty", "", false, "INVALID.local_dir"},
      {"blanks only", " \t\n ", false, "INVALID.local_dir"},
      {"relative", "some/folder", false, "INVALID.local_dir"},
      {"relative, create", "new", true, "INVALID.local_dir"},
      {"no store there", (tmp / "empty").string(), false, "INVALID.not_orvalin_db"},
      {"create over a store", local.string(), true, "INVALID.file_exists"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    uint64_t gen = state.generation.load();
    auto r = local_open(state, c.dir, c.create);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, c.key);
    // The current session stays open and untouched.
    auto i = session_info(state);
    ASSERT_TRUE(i && *i);
    EXPECT_EQ((*i)->target, open_target);
    EXPECT_EQ(state.generation.load(), gen);
  }
  EXPECT_TRUE(fs::is_empty(tmp / "empty"));

  // Blanks around an absolute folder: the trimmed folder opens, the target
  // is the text as given.
  const std::string padded = "  " + mirror.string() + " \t";
  auto m = local_open(state, padded, false);
  ASSERT_TRUE(m) << m.error().key;
  EXPECT_EQ(m->mode, "mirror");
  EXPECT_EQ(m->target, padded);
  EXPECT_EQ(m->user, "tester");
  EXPECT_TRUE(m->admin);
  EXPECT_EQ(m->local_dir, std::nullopt);
  EXPECT_EQ(m->archive, std::nullopt);
  EXPECT_EQ(mode(), "mirror");

  // create: a new local store, all made before the switch.
  auto made = local_open(state, (tmp / "fresh").string(), true);
  ASSERT_TRUE(made) << made.error().key;
  EXPECT_EQ(made->mode, "single");
  EXPECT_EQ(made->journal_head, 0u);
  EXPECT_FALSE(made->store_id.empty());
  EXPECT_EQ(session_info(state)->value(), *made);
}

TEST_F(SessionsFx, LocalOpenRefusesAUserNameWithAControlCharacter) {
  fs::path local = make_store("local", store::StoreRole::local);
  orvtest::EnvVar bad("USER", "eve\nroot");
  auto r = local_open(state, local.string(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "INVALID.user_name");
  EXPECT_EQ(r.error().params.at("name"), "eve\\nroot");
  EXPECT_EQ(session_info(state)->has_value(), false);
  // USER unset: USERNAME, then "lokal".
  orvtest::EnvVar no_user("USER", std::nullopt);
  orvtest::EnvVar username("USERNAME", "win");
  auto w = local_open(state, local.string(), false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->user, "win");
  // The folder open now cannot be opened a second time beside itself (its
  // writer lock), so the next opening takes another one.
  fs::path other = make_store("other", store::StoreRole::local);
  orvtest::EnvVar no_username("USERNAME", std::nullopt);
  auto l = local_open(state, other.string(), false);
  ASSERT_TRUE(l) << l.error().key;
  EXPECT_EQ(l->user, "lokal");
}

TEST_F(SessionsFx, GenerationRisesWithEveryClose) {
  fs::path local = make_store("local", store::StoreRole::local);
  EXPECT_EQ(state.generation.load(), 0u);
  ASSERT_TRUE(close_session(state));  // nothing open: still raised
  EXPECT_EQ(state.generation.load(), 1u);
  ASSERT_TRUE(local_open(state, local.string(), false));
  EXPECT_EQ(state.generation.load(), 2u);
  fs::path other = make_store("other", store::StoreRole::local);
  ASSERT_TRUE(local_open(state, other.string(), false));  // the switch closes the first
  EXPECT_EQ(state.generation.load(), 3u);
  ASSERT_TRUE(close_session(state));
  EXPECT_EQ(state.generation.load(), 4u);
  EXPECT_EQ(session_info(state)->has_value(), false);
  // The target text stays after a close.
  EXPECT_EQ(**state.target.lock(), other.string());
  // A poisoned slot: the generation is raised all the same, then INTERNAL.lock.
  poison(state.drafts);
  auto r = close_session(state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key, "INTERNAL.lock");
  EXPECT_EQ(state.generation.load(), 5u);
}

TEST_F(SessionsFx, OfflineClientAndArchiveDescriptions) {
  fs::path conn = tmp / "conn";
  fs::path mirror = make_store("conn/mirror", store::StoreRole::mirror);
  **state.client.lock() = ClientCfg{"h:49494", (conn / "ca.crt").string(), "otto", conn};
  // Without a session: null, although the client settings remain.
  EXPECT_EQ(session_info(state)->has_value(), false);

  // The connection's mirror store with its drafts: offline.
  auto drafts = drafts::Drafts::open(conn);
  ASSERT_TRUE(drafts) << drafts.error();
  auto s = session::Session::open_local(mirror, "otto");
  ASSERT_TRUE(s) << s.error();
  auto off = set_session(state, std::move(*s), std::make_unique<drafts::Drafts>(std::move(*drafts)), "h:49494");
  ASSERT_TRUE(off) << off.error().key;
  EXPECT_EQ(off->mode, "offline");
  EXPECT_EQ(off->local_dir, conn.string());
  EXPECT_EQ(off->user, "otto");
  EXPECT_EQ(session_info(state)->value(), *off);
  EXPECT_TRUE(**state.drafts.lock() != nullptr);

  // A local folder afterwards: single, no local_dir, the client settings kept.
  fs::path local = make_store("local", store::StoreRole::local);
  auto single = local_open(state, local.string(), false);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->mode, "single");
  EXPECT_EQ(single->local_dir, std::nullopt);
  EXPECT_TRUE(**state.drafts.lock() == nullptr);
  EXPECT_EQ((**state.client.lock())->user, "otto");

  // An opened backup: mirror, not admin, its label; the close removes its folder.
  fs::path assembled = tmp / "assembled";
  make_store("assembled", store::StoreRole::local);
  auto ro = store::Store::open_archive(assembled);
  ASSERT_TRUE(ro) << ro.error();
  auto a = set_session(state, session::Session::local(std::move(*ro), "tester"), nullptr, "backup 1");
  ASSERT_TRUE(a);
  **state.archive.lock() = ArchiveOpen{"2026-12-01 10:00", assembled};
  auto shown = session_info(state);
  ASSERT_TRUE(shown && *shown);
  EXPECT_EQ((*shown)->mode, "mirror");
  EXPECT_FALSE((*shown)->admin);
  EXPECT_EQ((*shown)->archive, "2026-12-01 10:00");
  EXPECT_EQ((*shown)->to_json().dump(),
            R"({"admin":false,"archive":"2026-12-01 10:00","journal_head":0,"local_dir":null,"mode":"mirror",)"
            R"("server_name":null,"store_id":")" +
                (*shown)->store_id + R"(","target":"backup 1","user":"tester"})");
  ASSERT_TRUE(close_session(state));
  EXPECT_FALSE(fs::exists(assembled));
  EXPECT_FALSE(**state.archive.lock());
}

TEST_F(SessionsFx, WithSessionAndLocalStore) {
  // No session.
  auto none = with_session(state, [](session::Session&) -> Result<int> { return 1; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "NOT_AVAILABLE.no_session");
  auto none2 = on_local_store(state, [](store::Store&) -> Result<void> { return {}; });
  ASSERT_FALSE(none2);
  EXPECT_EQ(none2.error().key, "NOT_AVAILABLE.no_session");

  fs::path local = make_store("local", store::StoreRole::local);
  ASSERT_TRUE(local_open(state, local.string(), false));
  auto head = with_session(state, [](session::Session& s) -> Result<uint64_t> {
    auto st = s.status();
    if (!st) return fail(std::move(st.error()));
    return st->second;
  });
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, 0u);
  // A core error passes as its CmdError.
  auto failed = with_session(state, [](session::Session&) -> Result<std::string> {
    return fail(error::Error::msg("INVALID.file_exists", {{"path", "/p"}}));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().key, "INVALID.file_exists");
  EXPECT_EQ(failed.error().params.at("path"), "/p");
  // The work's own command errors too.
  auto cmd_failed = with_session(state, [](session::Session&) -> CmdResult<void> { return orvdb::unexpected(lib("x")); });
  ASSERT_FALSE(cmd_failed);
  EXPECT_EQ(cmd_failed.error().message, "x");

  // The local store of the session.
  auto role = on_local_store(state, [](store::Store& st) -> Result<std::string> { return std::string(st.role().name()); });
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "local");

  // A mirror store in its slot is preferred, and the session slot is not
  // touched (poisoned here, it would answer INTERNAL.lock).
  fs::path mirror = make_store("mirror", store::StoreRole::mirror);
  auto m = store::Store::open(mirror);
  ASSERT_TRUE(m);
  **state.mirror.lock() = std::make_unique<store::Store>(std::move(*m));
  poison(state.session);
  auto mrole = on_local_store(state, [](store::Store& st) -> Result<std::string> { return std::string(st.role().name()); });
  ASSERT_TRUE(mrole) << mrole.error().key;
  EXPECT_EQ(*mrole, "mirror");
  auto poisoned_session = with_session(state, [](session::Session&) -> Result<void> { return {}; });
  ASSERT_FALSE(poisoned_session);
  EXPECT_EQ(poisoned_session.error().key, "INTERNAL.lock");
}

TEST_F(SessionsFx, HostedSessionWorksOnTheServedStore) {
  fs::path served = make_store("served", store::StoreRole::server);
  auto st = store::Store::open(served);
  ASSERT_TRUE(st);
  auto shared = server::Shared::create(std::move(*st));
  auto i = set_session(state, session::Session::hosted(shared, "tester"), nullptr, "127.0.0.1:1");
  ASSERT_TRUE(i) << i.error().key;
  EXPECT_EQ(i->mode, "server");
  EXPECT_TRUE(i->admin);
  auto role = on_local_store(state, [](store::Store& s) -> Result<std::string> { return std::string(s.role().name()); });
  ASSERT_TRUE(role) << role.error().key;
  EXPECT_EQ(*role, "server");
  ASSERT_TRUE(close_session(state));
}

TEST_F(SessionsFx, RemoteSessionHasNoLocalStoreButItsMirror) {
  ASSERT_TRUE(server::init(tmp / "srv", "admin", "admin-password", {"localhost", "127.0.0.1"}, "Desk"));
  auto running = server::Running::start(tmp / "srv", "127.0.0.1:0");
  ASSERT_TRUE(running) << running.error();
  auto c = client::Client::connect(running->address(), tls::tls_dir(tmp / "srv") / "ca.crt", "admin", "admin-password");
  ASSERT_TRUE(c) << c.error();
  auto i = set_session(state, session::Session::remote(std::move(*c), "ignored"), nullptr, running->address());
  ASSERT_TRUE(i) << i.error().key << " " << i.error().message;
  EXPECT_EQ(i->mode, "client");
  EXPECT_EQ(i->user, "admin");  // the login's name, not the session's
  EXPECT_TRUE(i->admin);
  EXPECT_EQ(i->server_name, "Desk");
  EXPECT_EQ(i->target, running->address());

  auto none = on_local_store(state, [](store::Store&) -> Result<void> { return {}; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().key, "NOT_AVAILABLE.no_local_folder");
  // With the connection's mirror store in its slot, the work runs there.
  fs::path mirror = make_store("mirror", store::StoreRole::mirror);
  auto m = store::Store::open(mirror);
  ASSERT_TRUE(m);
  **state.mirror.lock() = std::make_unique<store::Store>(std::move(*m));
  auto role = on_local_store(state, [](store::Store& st) -> Result<std::string> { return std::string(st.role().name()); });
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "mirror");
  // The close releases the connection and closes the mirror store.
  ASSERT_TRUE(close_session(state));
  EXPECT_TRUE(**state.mirror.lock() == nullptr);
  std::move(*running).stop();
}

TEST_F(SessionsFx, TornLastCommitRefusesTheOpenAndKeepsTheSession) {
  fs::path local = make_store("local", store::StoreRole::local);
  fs::path torn = make_store("torn", store::StoreRole::local);
  const fs::path file = store::Store::db_path(torn);
  const std::string before = orvtest::read_file(file);
  {
    auto s = session::Session::open_local(torn, "tester");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->realm_create(0, "one"));
    ASSERT_TRUE(std::move(*s).close());
  }
  orvdb::torntest::tear_commit_after(file, before);
  const std::string broken = orvtest::read_file(file);
  ASSERT_TRUE(local_open(state, local.string(), false));

  auto r = local_open(state, torn.string(), false);
  ASSERT_FALSE(r);
  // The store's own refusal, as it is: it names the repair.
  EXPECT_EQ(r.error().key, "DB_ERROR.commit_cut");
  EXPECT_NE(r.error().message.find("repair"), std::string::npos) << r.error().message;
  EXPECT_TRUE(orvtest::read_file(file) == broken) << "the refusal leaves the file alone";
  auto i = session_info(state);
  ASSERT_TRUE(i && *i);
  EXPECT_EQ((*i)->target, local.string());
}

}  // namespace
}  // namespace orvalin::desktop
