#include "desktop/shell/drop.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvalin::desktop {
namespace {

using namespace std::string_view_literals;
using Paths = std::vector<std::string>;

TEST(DroppedPaths, LocalFileUrisOnly) {
  struct Case {
    std::string_view list;
    Paths want;
  };
  const Case cases[] = {
      {"file:///tmp/a.txt", {"/tmp/a.txt"}},
      {"file:///", {"/"}},
      // Blanks and non-ASCII names, escaped or (leniently) raw.
      {"file:///tmp/orvalin%20drop/Gr%C3%BC%C3%9Fe%20M%C3%A4rz.txt", {"/tmp/orvalin drop/Grüße März.txt"}},
      {"file:///tmp/Grüße März.txt", {"/tmp/Grüße März.txt"}},
      {"file:///tmp/%e2%82%ac%23%25%3F.txt", {"/tmp/€#%?.txt"}},
      // This machine, however it is written.
      {"file://localhost/tmp/a", {"/tmp/a"}},
      {"FILE://LocalHost/tmp/a", {"/tmp/a"}},
      {"file:/tmp/a", {"/tmp/a"}},
      // Other machines and schemes.
      {"file://otherhost/etc/passwd", {}},
      {"file://localhost:80/tmp/a", {}},
      {"file://127.0.0.1/tmp/a", {}},
      {"file:////server/share/a", {}},
      {"file://localhost", {}},
      {"https://example.org/report.pdf", {}},
      {"smb://server/share/a", {}},
      {"trash:///a", {}},
      // Relative paths and bare paths are no local file URIs.
      {"file:tmp/a.txt", {}},
      {"file://tmp/a.txt", {}},  // "tmp" is a host here
      {"tmp/a.txt", {}},
      {"/tmp/a.txt", {}},
      // An escaped "/" or NUL names no file; neither do broken escapes.
      {"file:///tmp/a%2Fb", {}},
      {"file:///tmp/a%2fb", {}},
      {"file:///tmp/a%00b", {}},
      {"file:///tmp/a%", {}},
      {"file:///tmp/a%4", {}},
      {"file:///tmp/a%zz", {}},
      {"file:///tmp/a%G1", {}},
      {"file:///tmp/a%FFb", {}},  // not UTF-8
      // Dot segments, queries, fragments and control characters.
      {"file:///tmp/../etc/passwd", {}},
      {"file:///tmp/%2E%2E/etc/passwd", {}},
      {"file:///tmp/./a", {}},
      {"file:///tmp/..", {}},
      {"file:///tmp/..a/.b", {"/tmp/..a/.b"}},
      {"file:///tmp/a?x=1", {}},
      {"file:///tmp/a#top", {}},
      {"file:///tmp/a\tb", {}},
      {"file:///tmp/a\x7f", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dropped_paths(c.list), c.want) << c.list;
}

TEST(DroppedPaths, LinesCommentsAndOrder) {
  struct Case {
    std::string_view list;
    Paths want;
  };
  const Case cases[] = {
      {"file:///a\r\nfile:///b\r\n", {"/a", "/b"}},
      {"file:///a\nfile:///b", {"/a", "/b"}},
      {"file:///b\r\nfile:///a\r\nfile:///b\r\n", {"/b", "/a", "/b"}},
      {"# from the file manager\r\nfile:///a\r\n#file:///b\r\n", {"/a"}},
      {"\r\n\r\n  file:///a  \r\n\t\r\nfile:///b", {"/a", "/b"}},
      // One bad entry leaves the others.
      {"https://example.org/x\r\nfile:///a%20b\r\nfile://elsewhere/c\r\nfile:///d%zz\r\nfile:///e\r\n",
       {"/a b", "/e"}},
      // A lone CR does not end a line.
      {"file:///a\rfile:///b", {}},
      {"", {}},
      {"\r\n", {}},
      {"not a list of URIs at all", {}},
      // A trailing NUL is a C string's end; any other NUL makes it no text.
      {"file:///a\r\n\0"sv, {"/a"}},
      {"file:///a\r\n\0\0"sv, {"/a"}},
      {"file:///a\0\r\nfile:///b\r\n"sv, {}},
      {"\0file:///a"sv, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(dropped_paths(c.list), c.want) << testing::PrintToString(std::string(c.list));
}

}  // namespace
}  // namespace orvalin::desktop
