// Test support: a limiter environment with an injected footprint, RAM size
// and clocks that the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/limiter/limiter.h"

namespace orvdb::limiter::testenv {

inline constexpr uint64_t MiB = 1048576;
inline constexpr uint64_t GiB = 1073741824;

struct Fake {
  std::atomic<uint64_t> footprint{100 * MiB};
  std::atomic<bool> footprint_fails{false};
  std::atomic<bool> footprint_throws{false};
  std::atomic<int64_t> mono_ns{1'000'000'000'000};
  std::atomic<int64_t> wall_s{1767323045};  // 2026-01-02T03:04:05Z
  std::optional<uint64_t> ram = GiB;
  std::optional<uint64_t> cap;  // the cgroup limit

  Mono mono() const { return Mono(std::chrono::nanoseconds(mono_ns.load())); }
  void advance_ms(int64_t ms) { mono_ns += ms * 1'000'000; }
  void advance_s(int64_t s) {
    mono_ns += s * 1'000'000'000;
    wall_s += s;
  }

  // A limiter without a thread: the test calls tick() itself.
  Env env(bool spawn_thread = false) {
    Env e;
    e.footprint = [this]() -> std::optional<uint64_t> {
      if (footprint_throws) throw std::runtime_error("footprint source broke");
      if (footprint_fails) return std::nullopt;
      return footprint.load();
    };
    e.phys_ram = [this] { return ram; };
    e.ram_cap = [this] { return cap; };
    e.mono_now = [this] { return mono(); };
    e.wall_now = [this] { return Wall(std::chrono::seconds(wall_s.load())); };
    e.spawn_thread = spawn_thread;
    return e;
  }
};

// How long a test waits for another thread before it calls it hung. Far
// beyond any delay a loaded machine causes: tests never judge speed.
inline constexpr std::chrono::milliseconds kHangGuard = std::chrono::minutes(5);

// Polls until the condition holds; false only when it never does.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = kHangGuard) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline const val::Val& at(const val::Val& v, const char* key) {
  static const val::Val none;
  const val::Val* x = v.get(key);
  return x ? *x : none;
}

inline int64_t num(const val::Val& v, const char* key) { return at(v, key).as_i64().value_or(-1); }

inline std::string text(const val::Val& v, const char* key) {
  const std::string* s = at(v, key).if_str();
  return s ? *s : std::string("<none>");
}

}  // namespace orvdb::limiter::testenv
