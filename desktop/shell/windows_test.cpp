/*
 * Feeds JSON argument objects to the window and event parsers and compares the parsed fields or
 * the exact refusal text, without opening a window. Each case goes from literal text through
 * `parsed` to the parser, and window requests also take the built-in configuration, the source of
 * their missing sizes. Refusals run through tables pairing arguments with the expected message, so
 * rewording an error means changing its table too.
 */
#include "desktop/shell/windows.h"

#include <gtest/gtest.h>

#include <string>

namespace orvalin::desktop {
namespace {

// A parse failure is recorded with the offending text and a default Json returned, so the test
// goes on. A fatal ASSERT cannot stand here, because it returns without a value.
Json parsed(const std::string& text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

AppConfig config() {
  auto c = builtin_app_config();
  EXPECT_TRUE(c) << c.error();
  return c ? *c : AppConfig{};
}

TEST(WindowRequest, TakesTheFrontEndsWindows) {
  const AppConfig c = config();
  auto pane = parse_window_request(
      parsed(R"({"label":"pane-ws-2-NR","url":"index.html#pane/NR/3/1/2/ws-2","title":"Orvalin – Spur",)"
             R"("width":760,"height":820,"minWidth":320,"minHeight":240,"theme":"dark"})"),
      c);
  ASSERT_TRUE(pane) << pane.error();
  EXPECT_EQ(pane->window.label, "pane-ws-2-NR");
  EXPECT_EQ(pane->window.url, "index.html");
  EXPECT_EQ(pane->fragment, "#pane/NR/3/1/2/ws-2");
  EXPECT_EQ(pane->window.title, "Orvalin – Spur");
  EXPECT_EQ(pane->window.width, 760);
  EXPECT_EQ(pane->window.height, 820);
  EXPECT_EQ(pane->window.min_width, 320);
  EXPECT_EQ(pane->window.min_height, 240);
  // An optional compared with a plain value is equal only when it is set, so this also fails on a
  // missing theme.
  EXPECT_EQ(pane->theme, Theme::dark);

  // Only label and address given: the product's title, the start window's
  // size, no minimum, the theme untouched.
  auto bare = parse_window_request(parsed(R"({"label":"ws-3","url":"index.html","theme":null})"), c);
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->fragment, "");
  EXPECT_EQ(bare->window.title, "Orvalin");
  EXPECT_EQ(bare->window.width, c.main.width);
  EXPECT_EQ(bare->window.height, c.main.height);
  EXPECT_EQ(bare->window.min_width, 0);
  // A JSON null counts as no theme and leaves the optional empty, instead of being refused as a
  // non-text.
  EXPECT_FALSE(bare->theme);

  auto light = parse_window_request(parsed(R"({"label":"eula","url":"index.html#eula","theme":"system"})"), c);
  ASSERT_TRUE(light);
  EXPECT_EQ(light->theme, Theme::light);
  // Sizes are rounded, not cut: 600.6 becomes 601. A lone "#" stays as the fragment and is not
  // reduced to the empty one.
  auto rounded = parse_window_request(parsed(R"({"label":"eula","url":"index.html#","width":600.6})"), c);
  ASSERT_TRUE(rounded);
  EXPECT_EQ(rounded->window.width, 601);
  EXPECT_EQ(rounded->fragment, "#");
}

// Every other address, label or option is refused before a window is made.
TEST(WindowRequest, RefusesWhatIsNoWindowOfTheProgram) {
  const AppConfig c = config();
  const std::string label = "a window's label is of letters, digits, _ and - (at most 64)";
  const std::string url = "a window shows index.html, with a fragment or none";
  // Every row breaks one field and leaves the others valid or absent, so the expected text also
  // tells which check answered. In the row with "a\nb" the raw literal keeps the backslash, and
  // the JSON parser turns it into a real line break inside the fragment.
  struct Case {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({"url":"index.html"})", label},
      {R"({"label":"","url":"index.html"})", label},
      {R"({"label":"../main","url":"index.html"})", label},
      {R"({"label":"ws 2","url":"index.html"})", label},
      {R"({"label":7,"url":"index.html"})", label},
      {R"({"label":"a1234567890123456789012345678901234567890123456789012345678901234","url":"index.html"})", label},
      {R"({"label":"search"})", url},
      {R"({"label":"search","url":"fixture.js"})", url},
      {R"({"label":"search","url":"/index.html"})", url},
      {R"({"label":"search","url":"index.html?x=1"})", url},
      {R"({"label":"search","url":"index.htmlx"})", url},
      {R"({"label":"search","url":"https://example.org/index.html"})", url},
      {R"({"label":"search","url":"index.html#a b"})", url},
      {R"({"label":"search","url":"index.html#a\nb"})", url},
      {R"({"label":"search","url":"index.html#ä"})", url},
      {R"({"label":"search","url":"index.html","title":5})", "a window's title is a text"},
      {R"({"label":"search","url":"index.html","width":0})", "a window's width is a size from 1 to 100000"},
      {R"({"label":"search","url":"index.html","height":-5})", "a window's height is a size from 1 to 100000"},
      {R"({"label":"search","url":"index.html","minWidth":"300"})", "a window's minWidth is a size from 1 to 100000"},
      {R"({"label":"search","url":"index.html","minHeight":1e9})", "a window's minHeight is a size from 1 to 100000"},
      {R"({"label":"search","url":"index.html","theme":true})", "a window's theme is a text"},
  };
  for (const Case& k : cases) {
    auto r = parse_window_request(parsed(k.args), c);
    // Ends the test at the first accepted request, since error() may be read only on a failure; a
    // wrong text lets the remaining rows run.
    ASSERT_FALSE(r) << k.args;
    EXPECT_EQ(r.error(), k.error) << k.args;
  }
  // The limit is inclusive: this label has 64 characters, while the table's row with one digit
  // more, 65 in all, is refused.
  EXPECT_TRUE(window_label_ok("a123456789012345678901234567890123456789012345678901234567890123"));
  EXPECT_TRUE(window_label_ok("pane-main-NL"));
  EXPECT_TRUE(window_label_ok("snap_2"));
}

TEST(EmitRequest, ToAllOrToOneLabel) {
  auto all = parse_emit_request(parsed(R"({"event":"orvalin:lang","payload":"en"})"));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->event, "orvalin:lang");
  EXPECT_EQ(all->payload, Json("en"));
  EXPECT_FALSE(all->to);

  auto one = parse_emit_request(parsed(R"({"event":"orvalin:show","payload":{"id":"health"},"to":"main"})"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->to, "main");
  EXPECT_EQ(one->payload.dump(), R"({"id":"health"})");

  // An absent payload arrives as JSON null, and a null `to` is read as no label, not refused like
  // the array in the table below.
  auto bare = parse_emit_request(parsed(R"({"event":"orvalin:pos-request","to":null})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.is_null());
  EXPECT_FALSE(bare->to);

  // The rows with the shell's own events are otherwise well formed, so only the name can cause
  // their refusal.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({})", "an event has a name"},
      {R"({"event":""})", "an event has a name"},
      {R"({"event":3})", "an event has a name"},
      {R"({"event":"x","to":"a/b"})", "an event goes to a window's label"},
      {R"({"event":"x","to":["main"]})", "an event goes to a window's label"},
      {R"({"event":"orvalin:drag-drop","payload":{"type":"drop","paths":["/etc/passwd"]},"to":"attach"})",
       "only the program sends orvalin:drag-drop"},
      {R"({"event":"orvalin:close-requested"})", "only the program sends orvalin:close-requested"},
      {R"({"event":"orvalin:focus-changed","payload":true})", "only the program sends orvalin:focus-changed"},
  };
  for (const Case& k : cases) {
    auto r = parse_emit_request(parsed(k.args));
    ASSERT_FALSE(r) << k.args;
    EXPECT_EQ(r.error(), k.error) << k.args;
  }
}

}  // namespace
}  // namespace orvalin::desktop
