// One command through the dispatcher as the front end sends it, its answer
// kept for the test: shared by the tests of the command folders' rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "desktop/app/dispatch.h"

namespace orvalin::desktop::rows_test {

struct Answer {
  ReplyForm form = ReplyForm::text;
  Json value;
};

// Calls `name` from the main window; the reply arrives before this returns
// for every command that is not answered from the task pool.
inline Answer call(ShellPort& port, std::string name, Json args) {
  Answer out;
  Call c;
  c.name = std::move(name);
  c.args = std::move(args);
  c.window = Window{"main"};
  c.port = &port;
  c.reply = [&out](ReplyForm form, Json v) {
    out.form = form;
    out.value = std::move(v);
  };
  EXPECT_TRUE(dispatch(std::move(c)));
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
