#include "desktop/shell/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "desktop/core/json.h"
#include "desktop/shell/app_config.h"
#include "desktop/shell/gtk_port.h"

namespace orvalin::desktop {
namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' "
    "data:; connect-src 'none'; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'";

std::string brotli(std::string_view raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  size_t got = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                    reinterpret_cast<const uint8_t*>(raw.data()), &got,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(got);
  return out;
}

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
  for (const Case& c : cases) EXPECT_EQ(is_entry_url(c.url), c.ok) << c.url;
}

TEST(Brotli, RoundTripAndDamage) {
  std::string raw;
  for (int i = 0; i < 5000; ++i) raw += "Zeile " + std::to_string(i) + " äöü\n";
  std::string packed = brotli(raw);
  ASSERT_LT(packed.size(), raw.size());
  EXPECT_EQ(brotli_decode(packed, raw.size()), raw);
  EXPECT_EQ(brotli_decode(brotli(""), 0), std::string());
  // A wrong recorded size, a cut stream and garbage all fail.
  EXPECT_EQ(brotli_decode(packed, raw.size() - 1), std::nullopt);
  EXPECT_EQ(brotli_decode(packed, raw.size() + 1), std::nullopt);
  EXPECT_EQ(brotli_decode(std::string_view(packed).substr(0, packed.size() / 2), raw.size()), std::nullopt);
  EXPECT_EQ(brotli_decode("not brotli at all", 17), std::nullopt);
}

class AssetServerTest : public ::testing::Test {
 protected:
  std::string page = "<!doctype html><p>hallo</p>";
  std::string script = "export const x = 1;\n";
  std::string page_z = brotli(page);
  std::string script_z = brotli(script);
  std::string broken = "xx";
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

  r = server.serve_url("orvalin://app/assets/a.js?v=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, script);
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
}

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
  EXPECT_TRUE(r.body.find("<") == std::string::npos);
}

// The generated table holds the dist files, sorted for the lookup, each
// decoding to the bytes of its source.
TEST(AppAssets, TableMatchesTheFrontEndSources) {
  std::span<const Asset> table = app_assets();
  ASSERT_FALSE(table.empty());
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].path, table[i].path);
  struct Source {
    std::string_view path, file;
  } sources[] = {{"/index.html", "fixture/index.html"},
                 {"/fixture.js", "fixture/fixture.js"},
                 {"/fixture.css", "fixture/fixture.css"},
                 {"/core/shell.js", "src/core/shell.js"}};
  AssetServer server(table, std::string(kPolicy));
  for (const Source& s : sources) {
    AssetResponse r = server.serve_path(s.path);
    ASSERT_EQ(r.status, 200) << s.path;
    EXPECT_EQ(r.body, read_source(std::string(s.file))) << s.path;
  }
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
  for (const Label& l : labels) EXPECT_EQ(window_allowed(*c, l.label), l.allowed) << l.label;
  // The pages carry the same policy as a meta element.
  AssetServer server(app_assets(), c->policy);
  std::string page = server.serve_path("/index.html").body;
  EXPECT_NE(page.find("http-equiv=\"Content-Security-Policy\" content=\"" + c->policy + "\""), std::string::npos);
}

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
  EXPECT_EQ(reply_envelope(ReplyForm::value, Json::object({{"v", Json(1)}})), R"({"ok":true,"value":{"v":1}})");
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
