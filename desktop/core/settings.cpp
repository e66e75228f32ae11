/*
 * Answers each command that returns a CmdResult with the one error not_yet builds,
 * "NOT_AVAILABLE.not_built" passed through lib, without looking at its arguments. The functions
 * that have no way to report an error give fixed values instead: empty objects, an empty view and
 * the name "lokal", while app_quit returns at once. No state is kept between calls, so their order
 * does not matter.
 */
#include "desktop/core/settings.h"

namespace orvalin::desktop {

namespace {
CmdError not_yet() { return lib("NOT_AVAILABLE.not_built"); }
}  // namespace

CmdResult<std::filesystem::path> settings_path(ShellPort&) { return orvdb::unexpected(not_yet()); }
CmdResult<Json> settings_load(ShellPort&) { return orvdb::unexpected(not_yet()); }
CmdResult<void> settings_save(ShellPort&, const Json&) { return orvdb::unexpected(not_yet()); }
Json app_info() { return Json::object(); }
Json eula_text() { return Json::object(); }
std::string_view third_party_text() { return {}; }
CmdResult<std::string> site_address(std::string_view) { return orvdb::unexpected(not_yet()); }
CmdResult<void> open_site(std::string_view) { return orvdb::unexpected(not_yet()); }
CmdResult<void> window_theme(ShellPort&, const Window&, std::string_view) { return orvdb::unexpected(not_yet()); }
CmdResult<void> print_window(ShellPort&, const Window&) { return orvdb::unexpected(not_yet()); }
CmdResult<std::optional<std::string>> link_window_get(AppState&) { return orvdb::unexpected(not_yet()); }
CmdResult<void> link_window_set(AppState&, std::string_view) { return orvdb::unexpected(not_yet()); }
void app_quit(ShellPort&) {}
std::string os_user() { return "lokal"; }

}  // namespace orvalin::desktop
