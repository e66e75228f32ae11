/*
 * Turns the JSON options of file and message dialogs into checked requests, and works out details
 * a dialog needs from them: the role a closed message stands for, its default button, filter globs
 * and the starting folder and name. A request is built option by option through small readers; the
 * first option that fails ends the work, and its error text goes back to the caller in place of a
 * request. Absent and null options count the same and leave a default. Nothing here opens a dialog
 * or touches the file system, and the only state is constant tables.
 */
#include "desktop/shell/dialog_options.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace orvalin::desktop {

namespace {

using Fail = orvdb::unexpected<std::string>;

// The toolkit takes C strings: an embedded NUL would cut a text short.
bool plain_text(const std::string& s) { return s.find('\0') == std::string::npos; }

// A present, non-null member.
const Json* member(const Json& o, std::string_view key) {
  const Json* j = o.find(key);
  return j && !j->is_null() ? j : nullptr;
}

// Three outcomes: an error for a wrong type or an embedded NUL, an empty optional when the option
// is absent, else the text. An empty string counts as present, so callers that care must test for
// it.
ShellResult<std::optional<std::string>> text_option(const Json& o, std::string_view key) {
  const Json* j = member(o, key);
  if (j == nullptr) return std::optional<std::string>();
  if (!j->if_string() || !plain_text(*j->if_string())) {
    return Fail("the dialog option " + std::string(key) + " is not a text");
  }
  return std::optional<std::string>(*j->if_string());
}

// Absent means false. Only a JSON boolean is taken, so the string "true" is an error.
ShellResult<bool> flag_option(const Json& o, std::string_view key) {
  const Json* j = member(o, key);
  if (j == nullptr) return false;
  if (!j->if_bool()) return Fail("the dialog option " + std::string(key) + " is not true or false");
  return *j->if_bool();
}

// Letters, digits and the few marks extensions use; never a glob's own
// characters or a path separator.
bool plain_extension(const std::string& e) {
  // The glob adds its own dot, so ".md" would become a pattern with two. Inner dots pass, as in
  // "tar.gz".
  if (e.empty() || e.front() == '.') return false;
  return std::all_of(e.begin(), e.end(), [](char c) {
    // std::isalnum is undefined for negative values, which a plain char may hold; bytes from 0x80
    // up are let through so that UTF-8 extensions work.
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '+' || u >= 0x80;
  });
}

// No option and an empty list both give no filters, but a filter that is listed must have at least
// one extension. One bad entry refuses the whole list.
ShellResult<std::vector<FileFilter>> filters_option(const Json& o) {
  std::vector<FileFilter> out;
  const Json* j = member(o, "filters");
  if (j == nullptr) return out;
  const std::string shape = "the dialog option filters is not a list of {name, extensions}";
  if (!j->if_array()) return Fail(shape);
  for (const Json& f : *j->if_array()) {
    const Json* name = f.find("name");
    const Json* exts = f.find("extensions");
    if (!name || !name->if_string() || !plain_text(*name->if_string()) || !exts || !exts->if_array()) {
      return Fail(shape);
    }
    FileFilter filter{*name->if_string(), {}};
    for (const Json& e : *exts->if_array()) {
      if (!e.if_string() || !plain_extension(*e.if_string())) {
        return Fail("the file extension " + (e.if_string() ? "\"" + *e.if_string() + "\"" : e.dump()) +
                    " is not a plain extension such as \"md\"");
      }
      filter.extensions.push_back(*e.if_string());
    }
    if (filter.extensions.empty()) return Fail("the filter \"" + filter.name + "\" has no extensions");
    out.push_back(std::move(filter));
  }
  return out;
}

bool plain_name(std::string_view s) { return !s.empty() && s != "." && s != ".." && s.find('/') == s.npos; }

ShellResult<FileRequest> file_request(const Json& o, bool save) {
  FileRequest r;
  r.save = save;
  auto title = text_option(o, "title");
  if (!title) return Fail(title.error());
  r.title = std::move(*title);
  auto path = text_option(o, "defaultPath");
  if (!path) return Fail(path.error());
  // An empty defaultPath is treated as if it were not given.
  if (*path && !(*path)->empty()) {
    const std::string& p = **path;
    // "notes.md" is accepted when saving and refused when opening; "docs/notes.md" is refused for
    // both, being neither absolute nor a single name.
    if (p.front() != '/' && !(save && plain_name(p))) {
      return Fail(save ? "the dialog option defaultPath is neither an absolute path nor a file name"
                       : "the dialog option defaultPath is not an absolute path");
    }
    r.default_path = p;
  }
  // A save request does not even look at these two flags, so a wrong type there raises no error.
  if (!save) {
    auto directory = flag_option(o, "directory");
    if (!directory) return Fail(directory.error());
    auto multiple = flag_option(o, "multiple");
    if (!multiple) return Fail(multiple.error());
    r.directory = *directory;
    r.multiple = *multiple;
  }
  auto filters = filters_option(o);
  if (!filters) return Fail(filters.error());
  r.filters = std::move(*filters);
  return r;
}

ShellResult<std::vector<MessageButton>> buttons_option(const Json& o) {
  using R = ButtonRole;
  const Json* j = member(o, "buttons");
  // An empty label means the caller gave no wording for the button; presets leave it empty too.
  if (j == nullptr) return std::vector<MessageButton>{{R::ok, ""}};
  const std::string shape =
      "the buttons are neither a preset (Ok, OkCancel, YesNo, YesNoCancel) nor labels {ok}, {ok, cancel} or "
      "{yes, no, cancel}";
  if (const std::string* preset = j->if_string()) {
    // The roles are listed in the order the buttons stand in, and preset names must match exactly,
    // including case.
    static const std::pair<std::string_view, std::vector<R>> kPresets[] = {
        {"Ok", {R::ok}},
        {"OkCancel", {R::cancel, R::ok}},
        {"YesNo", {R::no, R::yes}},
        {"YesNoCancel", {R::cancel, R::no, R::yes}},
    };
    for (const auto& [name, roles] : kPresets) {
      if (name != *preset) continue;
      std::vector<MessageButton> out;
      for (R role : roles) out.push_back({role, ""});
      return out;
    }
    return Fail(shape);
  }
  const Json::Object* labels = j->if_object();
  if (labels == nullptr) return Fail(shape);
  // The label sets, keys in the object's (sorted) order, and the order the
  // buttons stand in.
  static const std::pair<std::vector<std::string_view>, std::vector<std::pair<std::string_view, R>>> kShapes[] = {
      {{"ok"}, {{"ok", R::ok}}},
      {{"cancel", "ok"}, {{"cancel", R::cancel}, {"ok", R::ok}}},
      {{"cancel", "no", "yes"}, {{"cancel", R::cancel}, {"no", R::no}, {"yes", R::yes}}},
  };
  for (const auto& [keys, order] : kShapes) {
    // Both ranges are compared to their ends, so a missing or extra key matches no shape: {no,
    // yes} without cancel is refused. Keys in the table must stay sorted like the object's, or
    // their shape would never match. {"ok":"Save","cancel":"Back"} is met as cancel, ok and gives
    // the buttons Back, Save.
    if (!std::equal(keys.begin(), keys.end(), labels->begin(), labels->end(),
                    [](std::string_view k, const Json::Member& m) { return k == m.key; })) {
      continue;
    }
    std::vector<MessageButton> out;
    for (const auto& [key, role] : order) {
      // The match above proves that the key exists, so the result of find can be used without a
      // null test.
      const std::string* label = j->find(key)->if_string();
      if (label == nullptr || label->empty() || !plain_text(*label)) {
        return Fail("the button label " + std::string(key) + " is not a non-empty text");
      }
      out.push_back({role, *label});
    }
    return out;
  }
  return Fail(shape);
}

}  // namespace

ShellResult<FileRequest> open_request(const Json& options) { return file_request(options, false); }

ShellResult<FileRequest> save_request(const Json& options) { return file_request(options, true); }

ShellResult<MessageRequest> message_request(const Json& args) {
  MessageRequest m;
  const Json* text = args.find("text");
  // The text is the one required member; an empty string is accepted.
  if (!text || !text->if_string() || !plain_text(*text->if_string())) return Fail("the message text is missing");
  m.text = *text->if_string();
  auto title = text_option(args, "title");
  if (!title) return Fail(title.error());
  m.title = std::move(*title);
  if (const Json* kind = member(args, "kind")) {
    const std::string* k = kind->if_string();
    if (k && *k == "info") m.kind = MessageKind::info;
    else if (k && *k == "warning") m.kind = MessageKind::warning;
    else if (k && *k == "error") m.kind = MessageKind::error;
    else return Fail("the message kind " + kind->dump() + " is not info, warning or error");
  }
  auto buttons = buttons_option(args);
  if (!buttons) return Fail(buttons.error());
  m.buttons = std::move(*buttons);
  return m;
}

std::string_view role_name(ButtonRole role) {
  switch (role) {
    case ButtonRole::ok: return "ok";
    case ButtonRole::cancel: return "cancel";
    case ButtonRole::yes: return "yes";
    case ButtonRole::no: return "no";
  }
  return "ok";
}

namespace {

bool has(const MessageRequest& m, ButtonRole role) {
  return std::any_of(m.buttons.begin(), m.buttons.end(), [role](const MessageButton& b) { return b.role == role; });
}

}  // namespace

// Prefers the answer that commits to least: cancel for YesNoCancel, no for YesNo, and ok when that
// is the only button.
ButtonRole closed_role(const MessageRequest& m) {
  if (has(m, ButtonRole::cancel)) return ButtonRole::cancel;
  if (has(m, ButtonRole::no)) return ButtonRole::no;
  return ButtonRole::ok;
}

// The button sets built above hold either yes or ok, never both, so the role returned here is one
// of the buttons.
ButtonRole default_role(const MessageRequest& m) { return has(m, ButtonRole::yes) ? ButtonRole::yes : ButtonRole::ok; }

// Makes the match ignore ASCII case: "mp3" becomes "*.[mM][pP]3". Other characters are copied
// unescaped, so the extension must already have passed plain_extension.
std::string extension_glob(std::string_view ext) {
  std::string glob = "*.";
  for (char c : ext) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u) && u < 0x80) {
      glob += '[';
      glob += static_cast<char>(std::tolower(u));
      glob += static_cast<char>(std::toupper(u));
      glob += ']';
    } else {
      glob += c;
    }
  }
  return glob;
}

// Splits a path into the folder to start in and the name to propose; either may stay unset. A
// relative path is taken whole as the name.
DefaultPlace default_place(std::string_view path, bool is_folder) {
  DefaultPlace p;
  if (path.empty()) return p;
  if (path.front() != '/') {
    p.name = std::string(path);
    return p;
  }
  if (is_folder) {
    p.folder = std::string(path);
    return p;
  }
  // Trailing slashes name the folder itself, existing or not.
  std::string_view s = path;
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  // "/docs/new/" gives the folder "/docs/new" and no name.
  if (s.size() != path.size()) {
    p.folder = std::string(s);
    return p;
  }
  const size_t slash = s.rfind('/');
  // For "/a.md" the slash is at 0 and the folder would come out empty, so the root is named
  // outright. The path "/" itself gives the root and no name.
  p.folder = slash == 0 ? std::string("/") : std::string(s.substr(0, slash));
  if (slash + 1 < s.size()) p.name = std::string(s.substr(slash + 1));
  return p;
}

}  // namespace orvalin::desktop
