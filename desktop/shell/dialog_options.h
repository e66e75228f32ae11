// What a page asks of the shell's dialogs, read from its options object:
// open and save file choosers and message boxes. Only reading and checking
// lives here (no toolkit), so every refusal has its text in one place; the
// GTK side (dialogs.cpp) shows what these describe.
//
// Options the page may pass:
//   open:    title, defaultPath, directory, multiple, filters
//   save:    title, defaultPath, filters
//   message: text, title, kind ("info", "warning", "error"), buttons
// where filters is a list of {name, extensions: ["md", ...]} and buttons is
// a preset ("Ok", "OkCancel", "YesNo", "YesNoCancel") or labels: {ok},
// {ok, cancel} or {yes, no, cancel}. A missing or null option takes its
// default; other keys are ignored. A known key of the wrong shape fails
// with a text for the page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/json.h"
#include "desktop/core/shell_port.h"

namespace orvalin::desktop {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// Where a file chooser starts: a folder, a file name in it, or both.
struct DefaultPlace {
  std::optional<std::string> folder;
  std::optional<std::string> name;
};

struct FileRequest {
  bool save = false;
  std::optional<std::string> title;
  // Absolute, or (save only) a plain file name.
  std::optional<std::string> default_path;
  bool directory = false;  // open only
  bool multiple = false;   // open only
  std::vector<FileFilter> filters;
};

enum class MessageKind { info, warning, error };
enum class ButtonRole { ok, cancel, yes, no };

struct MessageButton {
  ButtonRole role;
  std::string label;  // empty: the toolkit's own word for the role
};

struct MessageRequest {
  std::string text;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::info;
  // In the order they stand, the affirmative one last.
  std::vector<MessageButton> buttons;
};

ShellResult<FileRequest> open_request(const Json& options);
ShellResult<FileRequest> save_request(const Json& options);
ShellResult<MessageRequest> message_request(const Json& args);

// The page's answer for a pressed button: "ok", "cancel", "yes" or "no".
std::string_view role_name(ButtonRole role);

// The button a box closed without one counts as: cancel where there is
// one, else no, else ok.
ButtonRole closed_role(const MessageRequest& m);

// The button Return presses: yes or ok.
ButtonRole default_role(const MessageRequest& m);

// A glob that matches the extension in any letter case ("md" gives
// "*.[mM][dD]"): file names differ in case more often than users mean them to.
std::string extension_glob(std::string_view ext);

// Splits an absolute default path: a folder is the place itself, anything
// else names a file in its parent. A plain name is a name only.
DefaultPlace default_place(std::string_view path, bool is_folder);

}  // namespace orvalin::desktop
