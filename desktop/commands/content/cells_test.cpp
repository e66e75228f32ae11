// Loading and saving cells in every session mode, against real back ends:
// a single-user store, the hosted server, a client with drafts and mirror,
// the offline session over that folder, a mirror folder and a read-only
// store opened as a backup.
#include <gtest/gtest.h>

#include "desktop/commands/content/content.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::key_of;

constexpr uint64_t kS = 100000000;

enum class CellMode { single, hosted, client, offline, mirror, archive };

const char* cell_mode_name(CellMode m) {
  switch (m) {
    case CellMode::single: return "single";
    case CellMode::hosted: return "hosted";
    case CellMode::client: return "client";
    case CellMode::offline: return "offline";
    case CellMode::mirror: return "mirror";
    case CellMode::archive: return "archive";
  }
  return "?";
}

class CellsFx : public testutil::DesktopServerFx {
 protected:
  // Opens the mode with `text` stored at `a` (realm 3) where the session reads.
  void open_with(CellMode m, const Addr& a, const std::string& text) {
    if (m == CellMode::single || m == CellMode::archive) {
      const std::string name = std::string("store-") + cell_mode_name(m);
      ASSERT_EQ(key_of(open_single(name)), "ok");
      ASSERT_EQ(key_of(realm_create(state(), 3, "drei", std::nullopt)), "ok");
      ASSERT_EQ(key_of(cell_save(state(), a, text, std::nullopt)), "ok");
      if (m == CellMode::archive) {
        ASSERT_EQ(key_of(open_archive_at(tmp_ / name)), "ok");
      }
      return;
    }
    session::Session server = server_side();
    ASSERT_TRUE(server.put_text(a, text));
    if (m == CellMode::hosted) {
      ASSERT_EQ(key_of(open_hosted()), "ok");
      return;
    }
    ASSERT_EQ(key_of(connect_client()), "ok");
    ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
    if (m == CellMode::offline) {
      ASSERT_EQ(key_of(go_offline()), "ok");
    }
    if (m == CellMode::mirror) {
      ASSERT_EQ(key_of(open_conn_mirror()), "ok");
    }
  }
  uint64_t journal_head() {
    auto info = session_info(state());
    return info && *info ? (*info)->journal_head : 0;
  }
};

std::string save_outcome(const CmdResult<SaveResult>& r) { return r ? r->kind : r.error().key; }

TEST_F(CellsFx, LoadAndSaveInEveryMode) {
  struct Case {
    CellMode mode;
    bool writable;
    bool client;
    const char* changed;  // the outcome of saving a changed text
  };
  const Case cases[] = {
      {CellMode::single, true, false, "stored"},   {CellMode::hosted, true, false, "stored"},
      {CellMode::client, true, true, "local"},     {CellMode::offline, true, true, "local"},
      {CellMode::mirror, false, false, "READ_ONLY.mirror"}, {CellMode::archive, false, false, "READ_ONLY.archive"},
  };
  uint64_t anchor = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(cell_mode_name(c.mode));
    const Addr a{3, 1, (anchor++) * kS, Lane::NL};
    ASSERT_NO_FATAL_FAILURE(open_with(c.mode, a, "stored text"));
    auto view = cell_load(state(), a);
    ASSERT_TRUE(view) << view.error().key;
    EXPECT_EQ(view->text, "stored text");
    EXPECT_FALSE(view->local);
    EXPECT_EQ(view->writable, c.writable);
    EXPECT_EQ(view->client, c.client);

    // The stored text is "unchanged" also where writes are refused.
    const uint64_t head = journal_head();
    auto same = cell_save(state(), a, "stored text", std::string("stored text"));
    ASSERT_EQ(save_outcome(same), "unchanged");
    EXPECT_EQ(same->seq, std::nullopt);
    EXPECT_EQ(same->to_json().dump(), "{\"kind\":\"unchanged\",\"seq\":null}");

    auto changed = cell_save(state(), a, "changed", std::string("stored text"));
    ASSERT_EQ(save_outcome(changed), c.changed);
    auto after = cell_load(state(), a);
    ASSERT_TRUE(after) << after.error().key;
    if (std::string(c.changed) == "stored") {
      // seq is the write's journal number.
      ASSERT_TRUE(changed->seq);
      EXPECT_EQ(*changed->seq, head + 1);
      EXPECT_EQ(journal_head(), *changed->seq);
      EXPECT_EQ(after->text, "changed");
      // The empty text deletes the cell.
      auto gone = cell_save(state(), a, "", std::string("changed"));
      ASSERT_EQ(save_outcome(gone), "stored");
      EXPECT_EQ(*gone->seq, head + 2);
      EXPECT_EQ(cell_load(state(), a)->text, std::nullopt);
      EXPECT_EQ(save_outcome(cell_save(state(), a, "", std::nullopt)), "unchanged");
    } else if (c.client) {
      EXPECT_EQ(changed->seq, std::nullopt);
      // Only a draft: the session still reads the stored text.
      EXPECT_EQ(after->text, "stored text");
      ASSERT_TRUE(after->local);
      EXPECT_EQ(after->local->text, "changed");
      EXPECT_EQ(after->local->base, "stored text");
      EXPECT_FALSE(after->local->pending);
      EXPECT_FALSE(after->local->conflict);
      EXPECT_EQ(after->local->error, std::nullopt);
      EXPECT_GT(after->local->updated_ms, 0u);
      EXPECT_EQ(server_side().get_text(a).value(), "stored text");
      // Typing the base back removes the draft.
      EXPECT_EQ(save_outcome(cell_save(state(), a, "stored text", std::string("stored text"))), "unchanged");
      EXPECT_FALSE(cell_load(state(), a)->local);
      // The empty text is a local deletion.
      EXPECT_EQ(save_outcome(cell_save(state(), a, "", std::string("stored text"))), "local");
      EXPECT_EQ(cell_load(state(), a)->local->text, "");
    } else {
      EXPECT_EQ(after->text, "stored text");
      EXPECT_EQ(journal_head(), head);
    }
    ASSERT_EQ(key_of(close_session(state())), "ok");
  }
}

// Without drafts the save expects the cell as the pane loaded it.
TEST_F(CellsFx, SaveChecksThePanesBase) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // before the pane's load
    std::optional<std::string> meanwhile;  // written by another party after it
    std::optional<std::string> base;
    const char* outcome;
  };
  const Case cases[] = {
      {"current base", "one", std::nullopt, "one", "stored"},
      {"stale base", "one", "two", "one", "CONFLICT.cell_changed"},
      {"null base over an absent cell", std::nullopt, std::nullopt, std::nullopt, "stored"},
      {"null base over a cell created meanwhile", std::nullopt, "two", std::nullopt, "CONFLICT.cell_changed"},
  };
  for (CellMode mode : {CellMode::single, CellMode::hosted}) {
    SCOPED_TRACE(cell_mode_name(mode));
    uint64_t anchor = 10;
    bool opened = false;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Addr a{3, 1, (anchor++) * kS, Lane::NL};
      if (!opened) {
        ASSERT_NO_FATAL_FAILURE(open_with(mode, Addr{3, 1, 99 * kS, Lane::NL}, "x"));
        opened = true;
      }
      if (c.stored) {
        ASSERT_EQ(save_outcome(cell_save(state(), a, *c.stored, std::nullopt)), "stored");
      }
      if (c.meanwhile) {
        // Another window of the same store, or (hosted) the server's own side.
        if (mode == CellMode::hosted) {
          session::Session other = server_side();
          ASSERT_TRUE(other.put_text(a, *c.meanwhile));
        } else {
          ASSERT_EQ(save_outcome(cell_save(state(), a, *c.meanwhile, c.stored)), "stored");
        }
      }
      auto saved = cell_save(state(), a, "mine", c.base);
      EXPECT_EQ(save_outcome(saved), c.outcome);
      const std::string want = std::string(c.outcome) == "stored" ? "mine" : c.meanwhile.value_or("");
      EXPECT_EQ(cell_load(state(), a)->text.value_or(""), want);
      if (!saved) {
        EXPECT_EQ(saved.error().params.at("addr"), a.to_string());
      }
    }
    ASSERT_EQ(key_of(close_session(state())), "ok");
  }
}

// A write by a client of the hosted server between the pane's load and save.
TEST_F(CellsFx, HostedPaneMeetsAClientsWrite) {
  const Addr a{3, 1, 20 * kS, Lane::NL};
  ASSERT_TRUE(server_side().put_text(a, "first"));
  // The client writes through its own state and connection.
  AppState other;
  ASSERT_EQ(key_of(client_connect(port(), other, addr(), testutil::kUser, testutil::kPassword, conn_dir_.string())),
            "ok");
  ASSERT_EQ(key_of(open_hosted()), "ok");
  auto loaded = cell_load(state(), a);
  ASSERT_TRUE(loaded);
  {
    auto s = other.session.lock();
    ASSERT_TRUE(s && **s);
    ASSERT_TRUE((**s)->put_text(a, "client's"));
  }
  EXPECT_EQ(key_of(cell_save(state(), a, "pane's", loaded->text)), "CONFLICT.cell_changed");
  EXPECT_EQ(server_side().get_text(a).value(), "client's");
  ASSERT_EQ(key_of(close_session(other)), "ok");
}

TEST_F(CellsFx, OfflineRealmCellsAreDraftsOnly) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  {
    auto d = state().drafts.lock();
    ASSERT_TRUE(d && **d);
    ASSERT_TRUE((**d)->create_local_realm(7, "sieben", {}));
  }
  const Addr a{7, 1, kS, Lane::NR};
  EXPECT_EQ(save_outcome(cell_save(state(), a, "draft", std::nullopt)), "local");
  auto view = cell_load(state(), a);
  ASSERT_TRUE(view) << view.error().key;
  EXPECT_EQ(view->text, std::nullopt);
  ASSERT_TRUE(view->local);
  EXPECT_EQ(view->local->text, "draft");
  EXPECT_TRUE(view->writable);
  EXPECT_TRUE(view->client);
  // Every key is written, absent values as null.
  const Json j = view->to_json();
  ASSERT_TRUE(j.find("text") && j.find("local") && j.find("local")->find("base"));
  EXPECT_TRUE(j.find("text")->is_null());
  EXPECT_TRUE(j.find("local")->find("base")->is_null());
  EXPECT_TRUE(j.find("local")->find("error")->is_null());
}

TEST_F(CellsFx, NoSession) {
  const Addr a{3, 1, kS, Lane::NL};
  EXPECT_EQ(key_of(cell_load(state(), a)), "NOT_AVAILABLE.no_session");
  EXPECT_EQ(key_of(cell_save(state(), a, "x", std::nullopt)), "NOT_AVAILABLE.no_session");
}

// A slot whose holder unwound answers "INTERNAL.lock" to every command
// that needs it, and no command needs the drafts slot less than these.
TEST_F(CellsFx, PoisonedDraftsSlot) {
  ASSERT_EQ(key_of(open_single()), "ok");
  try {
    auto held = state().drafts.lock();
    throw 1;
  } catch (int) {
  }
  ASSERT_TRUE(state().drafts.is_poisoned());
  const Addr a{3, 1, kS, Lane::NL};
  EXPECT_EQ(key_of(cell_load(state(), a)), "INTERNAL.lock");
  EXPECT_EQ(key_of(cell_save(state(), a, "x", std::nullopt)), "INTERNAL.lock");
  EXPECT_EQ(key_of(local_count(state())), "INTERNAL.lock");
  EXPECT_EQ(key_of(local_discard(state(), a)), "INTERNAL.lock");
  EXPECT_EQ(key_of(anchors(state(), 3, 1)), "INTERNAL.lock");
}

}  // namespace
}  // namespace orvalin::desktop
