// The command dispatcher: the one door from the front end to the command
// functions. A call names a command and carries one JSON object of keyed
// arguments; the dispatcher finds the command by exact, case-sensitive name
// (the name's length picks the few candidates), reads the arguments in the
// order of the function's parameters, adds the implicit ones (application
// state, application handle, calling window), runs the function and answers
// the call exactly once, in one of three forms:
//   value: resolved with the result's JSON (null for nothing);
//   error: rejected with the CmdError object (a command that ran and failed);
//   text:  rejected with a plain text of the shell's (an argument error, the
//          state not registered, no calling window, an unknown command).
// Nothing runs when an argument is missing or of the wrong kind; only the
// first failing argument is named, never its value.
//
// Every command but export_local and export_server runs to its end on the
// calling thread before `dispatch` returns; those two are handed whole to the
// port's task pool and answer from there (argument errors included). The
// dispatcher takes no lock and keeps no state: the commands guard the
// application state's slots themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/core/cmd_error.h"
#include "desktop/core/json.h"
#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

struct AppState;

enum class ReplyForm : uint8_t { value, error, text };

// Answers a call; called exactly once per handled call, from the command
// thread or (exports) from a pool thread.
using Reply = std::function<void(ReplyForm form, Json value)>;

struct Call {
  std::string name;
  Json args;                     // the argument object
  std::optional<Window> window;  // nothing: the page is not in a webview window
  ShellPort* port = nullptr;     // the application handle; never null
  Reply reply;
};

// The functions of the two commands that run on the task pool; a function
// left empty answers "NOT_AVAILABLE.not_built". Tests put stand-ins here.
struct ExportFns {
  std::function<CmdResult<Json>(AppState& state, Json spec, std::string dir, std::string pandoc,
                                std::string template_dir)>
      local;
  std::function<CmdResult<Json>(AppState& state, Json spec)> server;
};
// export_local and export_server of the export commands.
const ExportFns& default_exports();

// False for a name that is no command (the call is left untouched, its reply
// not called: the shell answers it); true when the call was answered or
// handed to the task pool.
bool dispatch(Call&& call, const ExportFns& exports = default_exports());

// What the shell does with a call: dispatch it, and answer an unknown name
// with the not-found text.
void deliver(Call call, const ExportFns& exports = default_exports());

// The shell's text for a name that is no command.
std::string unknown_command_text(std::string_view name);

// The error of a command whose function is still to come: key
// "NOT_AVAILABLE.not_built" (also its text), param op = the command name.
CmdError not_built(std::string_view op);

// Every command name, ascending by length, then as the dispatcher holds them.
std::span<const std::string_view> command_names();

}  // namespace orvalin::desktop
