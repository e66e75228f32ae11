// Files dragged onto a window from other programs. The shell keeps such
// drags (those offering a "text/uri-list") away from the web view, so the
// page never navigates to a dropped file, and hands the page its events
// instead (gtk_impl.h: watch_drops). This header holds the pure part: the
// local paths a dropped URI list names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvalin::desktop {

// The event a window's page gets about files dragged onto it.
inline constexpr std::string_view kDragDropEvent = "orvalin:drag-drop";

// The absolute local paths of a URI list, in its order. Lines end in CRLF
// or LF; blank lines and lines starting with "#" are skipped. Only
// "file:" URIs of this machine are taken: "file:///p", "file://localhost/p"
// (host in any case) or "file:/p". Each path is percent-decoded and must
// be absolute, valid UTF-8, without NUL, without an escaped "/" and without
// "." or ".." segments; a URI with a query, a fragment, a malformed escape
// or control characters is left out, as is every other scheme and host.
// Data holding a NUL byte (other than at its very end) is no URI list:
// nothing is taken from it.
std::vector<std::string> dropped_paths(std::string_view uri_list);

}  // namespace orvalin::desktop
