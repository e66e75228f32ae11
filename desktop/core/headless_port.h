// The shell port without a window system, for the tests and the test
// bridge: folders in a private temporary folder (0700, removed with the
// port), events, menus, themes, prints and exit requests recorded, window
// pictures as the test gives them, and a
// small pool of real threads. Everything except the pool runs on the
// calling thread. All recorded state may be read from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

class HeadlessPort final : public ShellPort {
 public:
  struct Event {
    std::optional<std::string> to;  // nothing: every window
    std::string name;
    Json payload;
  };

  // A fresh temporary root holding "config" and "data" (both 0700, created
  // on first use by whoever needs them, as on a real system they may be
  // missing); `threads` pool threads.
  explicit HeadlessPort(unsigned threads = 2);
  // Waits for the pool's tasks, then removes the temporary root.
  ~HeadlessPort() override;
  HeadlessPort(const HeadlessPort&) = delete;
  HeadlessPort& operator=(const HeadlessPort&) = delete;

  ShellResult<std::filesystem::path> config_dir() override;
  ShellResult<std::filesystem::path> data_dir() override;
  void emit_all(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
  ShellResult<void> install_menu(const Menu& menu) override;
  ShellResult<void> enable_menu(const std::vector<std::string>& ids) override;
  std::vector<WindowInfo> windows() override;
  ShellResult<void> set_theme(const Window& w, Theme theme) override;
  ShellResult<void> print(const Window& w) override;
  // The bytes set_picture gave for that window; fails without them.
  ShellResult<std::string> capture_png(std::string_view label) override;
  void exit(int status) override;
  void spawn(std::function<void()> task) override;
  ShellResult<void> run(std::function<ShellResult<void>()> setup, std::function<void()> exit_requested) override;

  // ---- what the tests arrange ----
  const std::filesystem::path& root() const noexcept { return root_; }
  // Adds (or replaces) a window; `focused` nothing: its focus cannot be read.
  void add_window(std::string label, std::optional<bool> focused = false);
  void remove_window(const std::string& label);
  // What capture_png gives for the window with that label.
  void set_picture(const std::string& label, std::string png);
  // The next shell operation of that name fails with the text ("menu",
  // "theme", "print", "capture", "config_dir", "data_dir"); empty text:
  // succeed again.
  void fail_next(const std::string& op, std::string text);
  // Called for every event as it is emitted (the bridge prints them).
  void on_event(std::function<void(const Event&)> sink);

  // ---- what the tests read ----
  std::vector<Event> events() const;
  std::optional<Menu> menu() const;
  size_t menus_installed() const;
  std::optional<Theme> theme(const std::string& label) const;
  size_t prints(const std::string& label) const;
  // Every status exit() was called with, in order.
  std::vector<int> exits() const;
  // Until the pool has no queued or running task.
  void wait_idle();

 private:
  std::optional<std::string> take_failure(const std::string& op);
  void worker();

  std::filesystem::path root_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::function<void(const Event&)> sink_;
  std::optional<Menu> menu_;
  size_t menus_installed_ = 0;
  std::map<std::string, std::optional<bool>> windows_;
  std::map<std::string, Theme> themes_;
  std::map<std::string, size_t> prints_;
  std::map<std::string, std::string> pictures_;
  std::map<std::string, std::string> failures_;
  std::vector<int> exits_;
  std::function<void()> exit_requested_;

  std::mutex pool_mu_;
  std::condition_variable pool_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvalin::desktop
