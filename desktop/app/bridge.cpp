/*
 * Feeds request lines to the command dispatcher and turns its answers and the port's events back
 * into lines. `run_bridge` reads a line, `Bridge::line` makes a `Call` of it whose reply closure
 * carries the request's id, and `deliver` hands it on. The answer may come later and from another
 * thread, so replies and events alike end in `emit`, where a mutex guards the output. No request
 * is read until the constructor's setup has succeeded.
 */
#include "desktop/app/bridge.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/core/app_state.h"
#include "desktop/app/dispatch.h"
#include "desktop/core/headless_port.h"
#include "desktop/core/startup.h"

namespace orvalin::desktop {

namespace {

constexpr const char* kCallingWindow = "main";

class Bridge {
 public:
  // `write` gets each output line without its newline, one at a time.
  explicit Bridge(std::function<void(std::string_view line)> write);
  // Pending replies and the event handler hold `this`, so the port must be idle before the members
  // go.
  ~Bridge() { port_.wait_idle(); }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The start's failure (the setup step), or empty.
  const std::string& start_error() const noexcept { return start_error_; }
  void line(std::string_view text);
  bool quit_requested() const { return !port_.exits().empty(); }
  void wait_idle() { port_.wait_idle(); }

 private:
  void emit(const Json& j);

  std::function<void(std::string_view)> write_;
  std::mutex out_mu_;
  // The port outlives the state: background threads reach the port only
  // while the state lives.
  HeadlessPort port_;
  AppState state_;
  std::string start_error_;
};

Bridge::Bridge(std::function<void(std::string_view line)> write) : write_(std::move(write)) {
  // Registered before the setup runs, so events sent during the start are written too.
  port_.on_event([this](const HeadlessPort::Event& ev) {
    Json line = Json::object();
    line.set("event", Json(ev.name));
    line.set("payload", ev.payload);
    if (ev.to) line.set("to", Json(*ev.to));
    emit(line);
  });
  port_.add_window(kCallingWindow, true);
  prepare_process();
  port_.manage(state_);
  ShellResult<void> r = port_.run([this] { return setup(port_); }, [this] { exit_requested(port_); });
  // An empty `start_error_` means success, so a failure without a text gets a substitute.
  if (!r) start_error_ = r.error().empty() ? std::string("start failed") : r.error();
}

void Bridge::emit(const Json& j) {
  std::string s = j.dump();
  std::lock_guard<std::mutex> lk(out_mu_);
  write_(s);
}

void Bridge::line(std::string_view text) {
  if (text.find_first_not_of(" \t\r") == std::string_view::npos) return;
  Json id;
  auto answer = [this](Json id, ReplyForm form, Json v) {
    Json line = Json::object();
    line.set("id", std::move(id));
    line.set("ok", Json(form == ReplyForm::value));
    line.set(form == ReplyForm::value ? "value" : form == ReplyForm::error ? "error" : "text", std::move(v));
    emit(line);
  };
  auto req = Json::parse(text);
  if (!req || !req->if_object()) {
    answer(Json(), ReplyForm::text, Json(req ? std::string("a request is a JSON object") : "no JSON: " + req.error()));
    return;
  }
  // Taken before the command is checked, so that a rejected request still carries its id.
  if (const Json* i = req->find("id")) id = *i;
  const Json* cmd = req->find("cmd");
  if (!cmd || !cmd->if_string()) {
    answer(std::move(id), ReplyForm::text, Json("a request names its command as a string under \"cmd\""));
    return;
  }
  const Json* args = req->find("args");
  Call call;
  call.name = *cmd->if_string();
  call.args = args ? *args : Json::object();
  call.window = Window{kCallingWindow};
  call.port = &port_;
  // `answer` and `id` are captured by copy because the reply may come after `line` has returned.
  call.reply = [answer, id](ReplyForm form, Json v) { answer(id, form, std::move(v)); };
  deliver(std::move(call));
}

}  // namespace

int run_bridge(std::FILE* in, std::FILE* out) {
  Bridge bridge([out](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  });
  if (!bridge.start_error().empty()) {
    std::fprintf(stderr, "%s\n", bridge.start_error().c_str());
    return kStartFailedStatus;
  }
  std::string line;
  int c = 0;
  while (!bridge.quit_requested() && c != EOF) {
    line.clear();
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // A last line without a newline still counts: "abc" at the end of input is handled, while an
    // empty rest is not.
    if (!line.empty() || c != EOF) bridge.line(line);
  }
  bridge.wait_idle();
  return 0;
}

}  // namespace orvalin::desktop
