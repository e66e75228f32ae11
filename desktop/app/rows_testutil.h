// One command through the dispatcher as the front end sends it, its answer
// kept for the test: shared by the tests of the command folders' rows.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "desktop/app/dispatch.h"
#include "desktop/core/headless_port.h"

namespace orvalin::desktop::rows_test {

struct Answer {
  int calls = 0;
  ReplyForm form = ReplyForm::text;
  Json value;
  std::thread::id thread;  // where the reply came from
};

// A call from the main window whose reply is recorded into `out` under
// `mu`, from whichever thread answers it.
inline Call recorded(ShellPort& port, std::string name, Json args, Answer& out, std::mutex& mu) {
  Call c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.window = Window{"main"};
  c.port = &port;
  c.reply = [&out, &mu](ReplyForm form, Json v) {
    std::lock_guard<std::mutex> lk(mu);
    ++out.calls;
    out.form = form;
    out.value = std::move(v);
    out.thread = std::this_thread::get_id();
  };
  return c;
}

// Calls `name`; the reply arrives before this returns for every command
// that is not answered from the task pool.
inline Answer call(ShellPort& port, std::string name, Json args) {
  Answer out;
  std::mutex mu;
  EXPECT_TRUE(dispatch(recorded(port, std::move(name), std::move(args), out, mu)));
  return out;
}

// Calls `name` and waits for the port's task pool, so that commands
// answered from there have answered too, exactly once.
inline Answer call_and_wait(HeadlessPort& port, std::string name, Json args) {
  Answer out;
  std::mutex mu;
  EXPECT_TRUE(dispatch(recorded(port, std::move(name), std::move(args), out, mu)));
  port.wait_idle();
  EXPECT_EQ(out.calls, 1);
  return out;
}

// "ok" for a value, "text" for the shell's plain text, else the error's key
// ("?" without one).
inline std::string outcome(const Answer& a) {
  if (a.form == ReplyForm::value) return "ok";
  if (a.form == ReplyForm::text) return "text";
  const Json* key = a.value.find("key");
  return key && key->if_string() ? *key->if_string() : "?";
}

}  // namespace orvalin::desktop::rows_test
