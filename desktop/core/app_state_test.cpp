#include "desktop/core/app_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/client/drafts.h"
#include "core/serve/server.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/sessions.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

// Leaves the slot's scope by an exception while holding it.
template <class T>
void slots_poison(Slot<T>& slot) {
  try {
    auto g = slot.lock();
    ASSERT_TRUE(g);
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

template <class T>
std::string slots_lock_key(Slot<T>& slot) {
  auto g = lock(slot);
  return g ? "<ok>" : g.error().key;
}

TEST(DesktopAppState, StartsEmpty) {
  AppState s;
  EXPECT_EQ(s.generation.load(), 0u);
  EXPECT_TRUE(**s.session.lock() == nullptr);
  EXPECT_TRUE(**s.drafts.lock() == nullptr);
  EXPECT_TRUE(**s.mirror.lock() == nullptr);
  EXPECT_FALSE(**s.client.lock());
  EXPECT_TRUE(**s.server.lock() == nullptr);
  EXPECT_EQ(**s.target.lock(), "");
  EXPECT_FALSE(**s.link_window.lock());
  EXPECT_FALSE(**s.archive.lock());
  EXPECT_FALSE(**s.compare.lock());
}

TEST(DesktopAppState, PoisonedSlotAnswersInternalLockForEver) {
  AppState s;
  // A holder that leaves normally poisons nothing, also after a caught
  // exception inside its scope.
  {
    auto g = s.target.lock();
    ASSERT_TRUE(g);
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
    **g = "kept";
  }
  EXPECT_EQ(slots_lock_key(s.target), "<ok>");
  EXPECT_EQ(**s.target.lock(), "kept");

  slots_poison(s.target);
  slots_poison(s.session);
  slots_poison(s.server);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(slots_lock_key(s.target), "INTERNAL.lock");
    EXPECT_EQ(slots_lock_key(s.session), "INTERNAL.lock");
    EXPECT_EQ(slots_lock_key(s.server), "INTERNAL.lock");
  }
  // The other slots are not affected.
  EXPECT_EQ(slots_lock_key(s.client), "<ok>");
  EXPECT_EQ(slots_lock_key(s.drafts), "<ok>");
  // Commands that need a poisoned slot fail with it; the others work.
  auto info = session_info(s);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().key, "INTERNAL.lock");
  EXPECT_EQ(info.error().message, "Internal error (lock poisoned)");
  EXPECT_TRUE(local_dir(s));
}

#ifndef NDEBUG
TEST(DesktopAppStateDeathTest, WrongLockOrderAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // (held, then taken): each aborts before it could wait.
  struct Case {
    const char* what;
    void (*run)(AppState&);
  };
  const Case wrong[] = {
      {"session, then drafts", [](AppState& s) { auto a = s.session.lock(); auto b = s.drafts.lock(); }},
      {"mirror, then drafts", [](AppState& s) { auto a = s.mirror.lock(); auto b = s.drafts.lock(); }},
      {"session, then mirror", [](AppState& s) { auto a = s.session.lock(); auto b = s.mirror.lock(); }},
      {"target, then session", [](AppState& s) { auto a = s.target.lock(); auto b = s.session.lock(); }},
      {"target, then client", [](AppState& s) { auto a = s.target.lock(); auto b = s.client.lock(); }},
      {"archive, then target", [](AppState& s) { auto a = s.archive.lock(); auto b = s.target.lock(); }},
      {"session twice", [](AppState& s) { auto a = s.session.lock(); auto b = s.session.lock(); }},
      {"server, then target", [](AppState& s) { auto a = s.server.lock(); auto b = s.target.lock(); }},
      {"session, then server", [](AppState& s) { auto a = s.session.lock(); auto b = s.server.lock(); }},
      {"compare, then link_window", [](AppState& s) { auto a = s.compare.lock(); auto b = s.link_window.lock(); }},
  };
  for (const Case& c : wrong) {
    AppState s;
    EXPECT_DEATH(c.run(s), "slot lock order violated") << c.what;
  }
  // The orders in use pass, and a released slot may be taken again.
  AppState s;
  {
    auto d = s.drafts.lock();
    auto m = s.mirror.lock();
    auto se = s.session.lock();
    { auto t = s.target.lock(); }
    { auto c = s.client.lock(); }
    { auto a = s.archive.lock(); }
    { auto c = s.compare.lock(); }
  }
  { auto d = s.drafts.lock(); auto se = s.session.lock(); }
  { auto se = s.session.lock(); }
  { auto sv = s.server.lock(); }
  { auto t = s.target.lock(); }
  SUCCEED();
}
#endif

// Commands switching sessions, a watcher-like thread and two export-like
// tasks on the pool at once; all keep the lock order. Built with the
// thread sanitizer this is the race check of the slots.
TEST(DesktopAppState, SwitchingUnderWatcherAndExports) {
  orvtest::TempDir tmp;
  orvtest::EnvVar user("USER", "tester");
  fs::path dirs[2] = {tmp / "a", tmp / "b"};
  for (const fs::path& d : dirs) {
    auto s = store::Store::create(d, store::StoreRole::local);
    ASSERT_TRUE(s && std::move(*s).close());
  }
  AppState state;
  HeadlessPort port(2);
  ASSERT_TRUE(local_open(state, dirs[0].string(), false));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> watcher_rounds{0};
  // Client watcher: drafts, then mirror; ends once the generation differs
  // from the one it started under, then starts over as a new watcher would.
  std::thread watcher([&] {
    while (!stop.load()) {
      uint64_t started = state.generation.load();
      while (!stop.load() && state.generation.load() == started) {
        auto d = lock(state.drafts);
        auto m = lock(state.mirror);
        ASSERT_TRUE(d && m);
        ++watcher_rounds;
        std::this_thread::yield();
      }
    }
  });
  // Export tasks: drafts, mirror, then the session through with_session.
  std::atomic<uint64_t> exported{0}, missed{0};
  std::atomic<int> tasks_done{0};
  for (int t = 0; t < 2; ++t) {
    port.spawn([&] {
      while (!stop.load()) {
        {
          auto d = lock(state.drafts);
          auto m = lock(state.mirror);
          ASSERT_TRUE(d && m);
        }
        auto head = with_session(state, [](session::Session& s) -> Result<uint64_t> {
          auto st = s.status();
          if (!st) return fail(std::move(st.error()));
          return st->second;
        });
        if (head) {
          ++exported;
        } else {
          EXPECT_EQ(head.error().key, "NOT_AVAILABLE.no_session");
          ++missed;
        }
        auto on_store = on_local_store(state, [](store::Store& st) -> Result<bool> { return st.is_archive(); });
        EXPECT_TRUE(on_store || on_store.error().key == "NOT_AVAILABLE.no_session");
      }
      ++tasks_done;
    });
  }
  // The command thread: switches back and forth and asks for the description.
  constexpr int kSwitches = 20;
  for (int i = 1; i <= kSwitches; ++i) {
    auto opened = local_open(state, dirs[i % 2].string(), false);
    ASSERT_TRUE(opened) << opened.error().key << " " << opened.error().message;
    auto info = session_info(state);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->target, dirs[i % 2].string());
  }
  ASSERT_TRUE(close_session(state));
  stop = true;
  watcher.join();
  port.wait_idle();
  EXPECT_EQ(tasks_done.load(), 2);
  // One raise per switch and one for the final close, the first opening's included.
  EXPECT_EQ(state.generation.load(), uint64_t{kSwitches} + 2);
  EXPECT_GT(exported.load() + missed.load(), 0u);
  EXPECT_GT(watcher_rounds.load(), 0u);
}

}  // namespace
}  // namespace orvalin::desktop
