/*
 * Records what the application asks of its shell and runs background tasks on a few real threads.
 * Two mutexes split the state: mu_ guards the recordings, the prepared answers and the staged
 * failures, pool_mu_ the task queue with its busy count and quit flag. An operation that can be
 * made to fail first takes its staged failure and only then touches the recordings. The workers
 * start in the constructor and are joined in the destructor.
 */
#include "desktop/core/headless_port.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <system_error>

namespace orvalin::desktop {

HeadlessPort::HeadlessPort(unsigned threads) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvalin-shell-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable buffer. If it fails, root_ stays empty,
  // and config_dir and data_dir then report an error.
  if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;  // mode 0700
  // With no worker at all, spawned tasks would never run and wait_idle would block for ever.
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

HeadlessPort::~HeadlessPort() {
  {
    // The flag is set under the pool's mutex so that a worker between testing its condition and
    // falling asleep cannot miss the wakeup.
    std::lock_guard<std::mutex> lk(pool_mu_);
    quit_ = true;
  }
  pool_cv_.notify_all();
  // Workers empty the queue before they leave, so this waits for queued tasks too. The folder goes
  // only afterwards, as a task may still be using it.
  for (std::thread& t : threads_) t.join();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

// A staged failure works once: it is removed as it is handed out. This locks mu_ itself, so
// callers must not hold that mutex yet.
std::optional<std::string> HeadlessPort::take_failure(const std::string& op) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  std::string text = std::move(it->second);
  failures_.erase(it);
  return text;
}

ShellResult<std::filesystem::path> HeadlessPort::config_dir() {
  if (auto f = take_failure("config_dir")) return orvdb::unexpected(std::move(*f));
  if (root_.empty()) return orvdb::unexpected(std::string("no temporary folder"));
  return root_ / "config";
}

ShellResult<std::filesystem::path> HeadlessPort::data_dir() {
  if (auto f = take_failure("data_dir")) return orvdb::unexpected(std::move(*f));
  if (root_.empty()) return orvdb::unexpected(std::string("no temporary folder"));
  return root_ / "data";
}

void HeadlessPort::emit_all(std::string_view event, const Json& payload) {
  Event ev{std::nullopt, std::string(event), payload};
  std::lock_guard<std::mutex> lk(mu_);
  // The sink runs with mu_ held, so it sees events in the order they are stored. It must not call
  // a method of this port that takes mu_, events() for one, or it would deadlock.
  if (sink_) sink_(ev);
  events_.push_back(std::move(ev));
}

void HeadlessPort::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  Event ev{std::string(label), std::string(event), payload};
  std::lock_guard<std::mutex> lk(mu_);
  if (sink_) sink_(ev);
  events_.push_back(std::move(ev));
}

ShellResult<void> HeadlessPort::install_menu(const Menu& menu) {
  // install_menu and enable_menu share the name "menu": whichever runs first uses up the failure.
  if (auto f = take_failure("menu")) return orvdb::unexpected(std::move(*f));
  std::lock_guard<std::mutex> lk(mu_);
  menu_ = menu;
  ++menus_installed_;
  return {};
}

ShellResult<void> HeadlessPort::enable_menu(const std::vector<std::string>& ids) {
  if (auto f = take_failure("menu")) return orvdb::unexpected(std::move(*f));
  std::lock_guard<std::mutex> lk(mu_);
  // Without an installed menu the ids are dropped and the call still succeeds.
  if (menu_) enable_commands(*menu_, ids);
  return {};
}

std::vector<WindowInfo> HeadlessPort::windows() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<WindowInfo> out;
  for (const auto& [label, focused] : windows_) out.push_back({label, focused});
  return out;
}

ShellResult<void> HeadlessPort::set_theme(const Window& w, Theme theme) {
  if (auto f = take_failure("theme")) return orvdb::unexpected(std::move(*f));
  std::lock_guard<std::mutex> lk(mu_);
  themes_[w.label] = theme;
  return {};
}

ShellResult<void> HeadlessPort::print(const Window& w) {
  if (auto f = take_failure("print")) return orvdb::unexpected(std::move(*f));
  std::lock_guard<std::mutex> lk(mu_);
  ++prints_[w.label];
  return {};
}

ShellResult<std::string> HeadlessPort::capture_png(std::string_view label) {
  if (auto f = take_failure("capture")) return orvdb::unexpected(std::move(*f));
  std::lock_guard<std::mutex> lk(mu_);
  auto it = pictures_.find(std::string(label));
  if (it == pictures_.end()) return orvdb::unexpected("no picture of " + std::string(label));
  return it->second;
}

void HeadlessPort::exit(int status) {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lk(mu_);
    exits_.push_back(status);
    // The handler is copied out and called after the lock is gone, so it may use the port's other
    // methods.
    handler = exit_requested_;
  }
  // The process goes on: the tests look at what the exit handling did.
  if (handler) handler();
}

void HeadlessPort::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lk(pool_mu_);
    queue_.push_back(std::move(task));
  }
  pool_cv_.notify_one();
}

void HeadlessPort::worker() {
  std::unique_lock<std::mutex> lk(pool_mu_);
  for (;;) {
    pool_cv_.wait(lk, [&] { return quit_ || !queue_.empty(); });
    // Quitting alone does not end a worker; while tasks remain it goes on taking them.
    if (queue_.empty()) return;  // quitting with nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    // Raised under the same lock as the removal from the queue, so wait_idle cannot find an empty
    // queue and a zero count while a task is about to start.
    ++busy_;
    // Unlocked while the task runs, so other workers proceed and the task itself may spawn more.
    lk.unlock();
    task();
    lk.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
}

// Not to be called from a pool task: that task counts as busy, so it would wait for itself.
void HeadlessPort::wait_idle() {
  std::unique_lock<std::mutex> lk(pool_mu_);
  idle_cv_.wait(lk, [&] { return busy_ == 0 && queue_.empty(); });
}

ShellResult<void> HeadlessPort::run(std::function<ShellResult<void>()> setup, std::function<void()> exit_requested) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Stored before setup runs, so an exit() during setup already reaches the handler. There is no
    // event loop: run returns as soon as setup does.
    exit_requested_ = std::move(exit_requested);
  }
  return setup ? setup() : ShellResult<void>{};
}

void HeadlessPort::add_window(std::string label, std::optional<bool> focused) {
  std::lock_guard<std::mutex> lk(mu_);
  windows_[std::move(label)] = focused;
}

void HeadlessPort::set_picture(const std::string& label, std::string png) {
  std::lock_guard<std::mutex> lk(mu_);
  pictures_[label] = std::move(png);
}

void HeadlessPort::remove_window(const std::string& label) {
  std::lock_guard<std::mutex> lk(mu_);
  windows_.erase(label);
}

void HeadlessPort::fail_next(const std::string& op, std::string text) {
  std::lock_guard<std::mutex> lk(mu_);
  if (text.empty()) {
    failures_.erase(op);
  } else {
    // One text is kept per operation; staging a second before the first is used replaces it.
    failures_[op] = std::move(text);
  }
}

void HeadlessPort::on_event(std::function<void(const Event&)> sink) {
  std::lock_guard<std::mutex> lk(mu_);
  sink_ = std::move(sink);
}

std::vector<HeadlessPort::Event> HeadlessPort::events() const {
  std::lock_guard<std::mutex> lk(mu_);
  return events_;
}

std::optional<Menu> HeadlessPort::menu() const {
  std::lock_guard<std::mutex> lk(mu_);
  return menu_;
}

size_t HeadlessPort::menus_installed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return menus_installed_;
}

std::optional<Theme> HeadlessPort::theme(const std::string& label) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = themes_.find(label);
  if (it == themes_.end()) return std::nullopt;
  return it->second;
}

size_t HeadlessPort::prints(const std::string& label) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = prints_.find(label);
  return it == prints_.end() ? 0 : it->second;
}

std::vector<int> HeadlessPort::exits() const {
  std::lock_guard<std::mutex> lk(mu_);
  return exits_;
}

}  // namespace orvalin::desktop
