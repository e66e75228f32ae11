/*
 * Checks the asset server, the configuration reader and the text sent to pages. The first tests
 * use small tables packed on the spot, so that damage and odd URLs can be tried at will. Later
 * ones walk the two generated tables and compare their decoded bytes with the files on disk under
 * ORV_FRONTEND_DIR and ORV_FRONTEND_DIST, so those folders must match what the tables were
 * generated from. The policy in kPolicy ties the parts together: it is given to the servers here
 * and compared with the built-in configuration.
 */
#include "desktop/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "desktop/core/json.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/gtk_port.h"

namespace orvalin::desktop {
namespace {

// Must equal the configured policy character for character, because BuiltInWindowAndPolicy
// compares the two as plain text. A change of the policy has to be made here as well.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' "
    "data:; connect-src 'none'; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

// Packs test data for brotli_decode. The length variable goes in as the buffer's capacity and
// comes back as the number of bytes written, which the resize then applies.
std::string brotli(std::string_view raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t got = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &got,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(got);
  return out;
}

// A file that cannot be opened reads as empty text, so a wrong path shows up as a mismatch of
// bytes and not as an error of its own.
std::string read_source(const std::string& rel) {
  std::ifstream in(std::string(ORV_FRONTEND_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(ContentType, ByExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/app-3f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/index.CSS", "text/css; charset=utf-8"},
      {"/assets/KaTeX_Main-Regular.woff2", "font/woff2"},
      {"/assets/KaTeX_Main-Regular.woff", "font/woff"},
      {"/assets/KaTeX_Main-Regular.ttf", "font/ttf"},
      {"/icons/128x128.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/README", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  // The rows cover an upper-case extension, a dot in a folder name, a double extension and a name
  // with no dot at all.
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(EntryUrl, OnlyTheEntryDocumentWithAnyFragment) {
  struct Case {
    std::string_view url;
    bool ok;
  } cases[] = {
      {"orvalin://app/index.html", true},
      {"orvalin://app/index.html#self-test", true},
      {"orvalin://app/index.html#pane-main-3", true},
      {"orvalin://app/index.html?x=1", false},
      {"orvalin://app/index.htmlx", false},
      {"orvalin://app/", false},
      {"orvalin://app/fixture.js", false},
      {"orvalin://other/index.html", false},
      {"https://example.org/", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"", false},
  };
  // The entry check is narrower than serve_url: a query is refused here although the server would
  // ignore it, and a script's URL is refused even if the table holds it.
  for (const Case& c : cases) EXPECT_EQ(is_entry_url(c.url), c.ok) << c.url;
}

TEST(Brotli, RoundTripAndDamage) {
  std::string raw;
  // The umlauts take two bytes each in UTF-8, so the sizes used below are byte counts and not
  // character counts.
  for (int i = 0; i < 5000; ++i) raw += "Zeile " + std::to_string(i) + " äöü\n";
  std::string packed = brotli(raw);
  ASSERT_LT(packed.size(), raw.size());
  EXPECT_EQ(brotli_decode(packed, raw.size()), raw);
  // Empty content still packs into a non-empty stream, and it has to come back as an empty string,
  // not as the missing value that means failure.
  EXPECT_EQ(brotli_decode(brotli(""), 0), std::string());
  // A wrong recorded size, a cut stream and garbage all fail.
  EXPECT_EQ(brotli_decode(packed, raw.size() - 1), std::nullopt);
  // Here the decoder itself succeeds; only the comparison of the produced length with the recorded
  // size turns the result into a failure.
  EXPECT_EQ(brotli_decode(packed, raw.size() + 1), std::nullopt);
  EXPECT_EQ(brotli_decode(std::string_view(packed).substr(0, packed.size() / 2), raw.size()), std::nullopt);
  EXPECT_EQ(brotli_decode("not brotli at all", 17), std::nullopt);
}

// The order of the members matters. The rows hold views into script_z, page_z and broken, and the
// server holds a span over the rows, so each must be declared after what it refers to. Members are
// initialised in that order, and changing a text later would leave its row with an outdated view
// or size.
class AssetServerTest : public ::testing::Test {
 protected:
  std::string page = "<!doctype html><p>hallo</p>";
  std::string script = "export const x = 1;\n";
  std::string page_z = brotli(page);
  std::string script_z = brotli(script);
  std::string broken = "xx";
  // In ascending path order, as the server's binary search needs; a new row has to go in its
  // sorted place.
  Asset rows[3] = {
      {"/assets/a.js", script.size(), script_z},
      {"/broken.css", 10, broken},
      {"/index.html", page.size(), page_z},
  };
  AssetServer server{rows, std::string(kPolicy)};
};

TEST_F(AssetServerTest, AnswersKnownPathsWithBytesTypeAndPolicy) {
  AssetResponse r = server.serve_url("orvalin://app/index.html#self-test");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, page);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(header(r, "Content-Security-Policy"), kPolicy);

  // The query is cut before the lookup, so the content type also comes from ".js" and not from
  // what follows it.
  r = server.serve_url("orvalin://app/assets/a.js?v=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, script);
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
}

// Covers the near misses: no index page stands in for a folder, paths are case-sensitive, a
// trailing slash makes another path, and the origin without its slash is outside the scheme's
// files.
TEST_F(AssetServerTest, UnknownPathsAnswer404WithThePolicy) {
  for (std::string_view url : {"orvalin://app/", "orvalin://app/nope.html", "orvalin://app/assets/", "orvalin://app/INDEX.html",
                               "orvalin://app/assets/a.js/", "orvalin://elsewhere/index.html", "orvalin://app"}) {
    AssetResponse r = server.serve_url(url);
    EXPECT_EQ(r.status, 404) << url;
    EXPECT_EQ(header(r, "Content-Security-Policy"), kPolicy) << url;
  }
}

TEST_F(AssetServerTest, ADamagedRowAnswers500) {
  AssetResponse r = server.serve_path("/broken.css");
  EXPECT_EQ(r.status, 500);
  // The answer's body is just the reason phrase, so it holds no markup.
  EXPECT_TRUE(r.body.find("<") == std::string::npos);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The URL paths a page or module names: src and href values of the entry
// document, and the relative modules ("./x.js") a module imports. A plain
// scan: bundled modules are large for a regex.
std::vector<std::string> named_paths(std::string_view path, std::string_view body) {
  std::vector<std::string> out;
  auto scan = [&](std::string_view open, std::string_view chars, auto&& take) {
    for (size_t at = body.find(open); at != std::string_view::npos; at = body.find(open, at + 1)) {
      const size_t from = at + open.size();
      const size_t end = body.find_first_not_of(chars, from);
      if (end != std::string_view::npos && body[end] == body[at + open.find_first_of("\"'")]) {
        take(body.substr(from, end - from));
      }
    }
  };
  constexpr std::string_view kUrl = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_./-";
  if (path.ends_with(".html")) {
    // Values are taken as written, so a page has to name its files with a leading slash to be
    // found in the table.
    for (std::string_view open : {"src=\"", "href=\""}) {
      scan(open, kUrl, [&](std::string_view v) { out.emplace_back(v); });
    }
  } else if (path.ends_with(".js")) {
    // Keeps the closing slash. The "./" is already part of each search text below, so "./b.js"
    // imported by "/assets/a.js" becomes "/assets/b.js".
    const std::string dir(path.substr(0, path.rfind('/') + 1));
    // Only import and export specifiers: bundled libraries hold other
    // strings that look like module names.
    for (std::string_view open : {"from\"./", "import\"./", "import(\"./", "from'./", "import'./", "import('./"}) {
      scan(open, kUrl, [&](std::string_view v) {
        if (v.ends_with(".js")) out.push_back(dir + std::string(v));
      });
    }
  }
  return out;
}

// What must hold for either table: rows sorted for the lookup, each
// decoding, and every path a page or module of it names present.
void expect_sound_table(std::span<const Asset> table, std::string_view name) {
  // A failed ASSERT leaves only this helper; the test that called it carries on with its own
  // checks.
  ASSERT_FALSE(table.empty()) << name;
  // Strictly ascending, which rules out duplicate paths as well as wrong order.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path) << name;
  AssetServer server(table, std::string(kPolicy));
  ASSERT_NE(server.find("/index.html"), nullptr) << name;
  for (const Asset& a : table) {
    AssetResponse r = server.serve_path(a.path);
    ASSERT_EQ(r.status, 200) << name << " " << a.path;
    // Only pages and ".js" modules yield names; for other types the list is empty and the row just
    // has to decode.
    for (const std::string& p : named_paths(a.path, r.body)) {
      EXPECT_NE(server.find(p), nullptr) << name << ": " << a.path << " names " << p << ", which is missing";
    }
  }
}

// The fixture table holds the fixture's files, each decoding to the bytes
// of its source.
TEST(AppAssets, FixtureTableMatchesItsSources) {
  expect_sound_table(fixture_assets(), "fixture");
  // Pairs each served path with its source, since the two differ: "/core/shell.js" comes from
  // "src/core/shell.js". Rows outside this list are covered by expect_sound_table alone.
  struct Source {
    std::string_view path, file;
  } sources[] = {{"/index.html", "fixture/index.html"},
                 {"/fixture.js", "fixture/fixture.js"},
                 {"/fixture.css", "fixture/fixture.css"},
                 {"/core/shell.js", "src/core/shell.js"}};
  AssetServer server(fixture_assets(), std::string(kPolicy));
  for (const Source& s : sources) {
    AssetResponse r = server.serve_path(s.path);
    ASSERT_EQ(r.status, 200) << s.path;
    EXPECT_EQ(r.body, read_source(std::string(s.file))) << s.path;
  }
}

// The program's table is the bundle: exactly the files of the dist folder,
// the entry document naming its hashed modules and the two stylesheets.
TEST(AppAssets, BundleTableIsTheDistFolder) {
  std::span<const Asset> table = app_assets();
  expect_sound_table(table, "bundle");
  std::vector<std::string> dist;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ORV_FRONTEND_DIST)) {
    // Rebuilds the table's form of a path: relative to the dist folder, with forward slashes and a
    // leading one.
    if (e.is_regular_file()) dist.push_back("/" + e.path().lexically_relative(ORV_FRONTEND_DIST).generic_string());
  }
  // Directory iteration has no fixed order. Sorting by bytes gives the table's own order, so the
  // loop below can compare both lists index by index.
  std::sort(dist.begin(), dist.end());
  // Has to stop the test on a difference, because the loop indexes dist by the table's length.
  ASSERT_EQ(dist.size(), table.size());
  AssetServer server(table, std::string(kPolicy));
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].path, dist[i]);
    EXPECT_EQ(server.serve_path(dist[i]).body, read_file(std::string(ORV_FRONTEND_DIST) + dist[i])) << dist[i];
  }
  const std::string page = server.serve_path("/index.html").body;
  EXPECT_NE(page.find("<html lang=\"de\">"), std::string::npos);
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos);
  // The part after "index-" is matched by pattern, not by value, so a rebuilt bundle with other
  // names still passes as long as they use capitals and digits.
  static const std::regex entry(R"re(<script type="module" src="/assets/index-[A-Z0-9]+\.js"></script>)re");
  EXPECT_TRUE(std::regex_search(page, entry)) << page;
  // Pins the order too: the markdown stylesheet stands directly before the index one, with a
  // single line break between them, so rules of equal weight in the index sheet win.
  static const std::regex styles(
      R"re(<link rel="stylesheet" href="/assets/markdown-[A-Z0-9]+\.css">\n<link rel="stylesheet" href="/assets/index-[A-Z0-9]+\.css">)re");
  EXPECT_TRUE(std::regex_search(page, styles)) << page;
}

TEST(AppConfig, BuiltInWindowAndPolicy) {
  auto c = builtin_app_config();
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->product, "Orvalin");
  EXPECT_EQ(c->version, "1.0.0");
  EXPECT_EQ(c->main.label, "main");
  EXPECT_EQ(c->main.url, "index.html");
  EXPECT_EQ(c->main.title, "Orvalin");
  EXPECT_EQ(std::pair(c->main.width, c->main.height), std::pair(1280, 820));
  EXPECT_EQ(std::pair(c->main.min_width, c->main.min_height), std::pair(360, 280));
  EXPECT_EQ(c->policy, kPolicy);
  // The labels the front end opens, and nothing else, may call the program.
  struct Label {
    std::string_view label;
    bool allowed;
  } labels[] = {{"main", true},        {"pane-main-NL", true}, {"ws-3", true},  {"search", true},
                {"drittlizenzen", true}, {"mainx", false},     {"pane", false}, {"ws", false},
                {"", false},           {"Main", false},        {"fototour", false}};
  // "mainx" shows that "main" is an exact label, "ws" and "pane" that a bare stem without its
  // suffix is not enough, and "Main" that case counts.
  for (const Label& l : labels) EXPECT_EQ(window_allowed(*c, l.label), l.allowed) << l.label;
  // The pages of both tables carry the same policy as a meta element.
  for (std::span<const Asset> table : {app_assets(), fixture_assets()}) {
    // The meta element must repeat the configured text exactly, since the search includes its
    // quotes on both sides. A policy changed in only one of the two places fails here.
    AssetServer server(table, c->policy);
    std::string page = server.serve_path("/index.html").body;
    EXPECT_NE(page.find("http-equiv=\"Content-Security-Policy\" content=\"" + c->policy + "\""), std::string::npos);
  }
}

// Each text gets a step further through parse_app_config than the checks before it, so the
// expected name also pins the order of those checks. The lone "{" does not parse at all, so only
// the general prefix is expected. The last two differ in the cause, a missing capability and an
// empty label, but name the same field.
TEST(AppConfig, BrokenTextsNameTheField) {
  struct Case {
    std::string_view text, names;
  } cases[] = {
      {"[]", "productName"},
      {"{", "app configuration"},
      {R"({"productName":"O","version":"1"})", "security"},
      {R"({"productName":"O","version":"1","security":{"csp":"x"},"windows":[]})", "windows"},
      {R"({"productName":"O","version":"1","security":{"csp":"x"},"windows":[{"label":"main","url":"index.html","title":"O","width":0,"height":1,"minWidth":1,"minHeight":1}]})",
       "width"},
      {R"({"productName":"O","version":"1","security":{"csp":"x"},"windows":[{"label":"main","url":"index.html","title":"O","width":1,"height":1,"minWidth":1}]})",
       "minHeight"},
      {R"({"productName":"O","version":"1","security":{"csp":"x"},"windows":[{"label":"main","url":"index.html","title":"O","width":1,"height":1,"minWidth":1,"minHeight":1}]})",
       "capability.windows"},
      {R"({"productName":"O","version":"1","security":{"csp":"x"},"capability":{"windows":["main",""]},"windows":[{"label":"main","url":"index.html","title":"O","width":1,"height":1,"minWidth":1,"minHeight":1}]})",
       "capability.windows"},
  };
  for (const Case& c : cases) {
    auto r = parse_app_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
  }
}

TEST(Channel, EnvelopesAndEventScripts) {
  // Whole strings are compared, so the order of the keys is fixed as well: "error" comes before
  // "ok", and "ok" before "text" and "value".
  EXPECT_EQ(reply_envelope(ReplyForm::value, Json::object({{"v", Json(1)}})), R"({"ok":true,"value":{"v":1}})");
  // An empty result is still spelled out as null, so the "value" key is present in the reply.
  EXPECT_EQ(reply_envelope(ReplyForm::value, Json()), R"({"ok":true,"value":null})");
  EXPECT_EQ(reply_envelope(ReplyForm::error, Json::object({{"key", Json("NOT_FOUND.x")}})),
            R"({"error":{"key":"NOT_FOUND.x"},"ok":false})");
  EXPECT_EQ(reply_envelope(ReplyForm::text, Json("command x not found")), R"({"ok":false,"text":"command x not found"})");
  // Names and payloads travel as JSON literals, so quotes cannot end the script early.
  EXPECT_EQ(event_script("a\"b", Json::object({{"t", Json("</script>\")")}})),
            R"js(window.dispatchEvent(new CustomEvent("orvalin:event",{detail:{"event":"a\"b","payload":{"t":"</script>\")"}}}));)js");
}

}  // namespace
}  // namespace orvalin::desktop
