/*
 * Checks the SVG cleaner against a table of inputs and runs provide_images on real temporary
 * folders. ImagesFx supplies an output folder, a folder of stored images and a resolver that logs
 * each request, so the tests can compare the files written, the requests made and the notes
 * produced. Notes are flattened to strings and compared as whole lists, which makes their order
 * and wording part of what is checked.
 */
#include "core/export/images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/export/svg.h"
#include "testing/testing.h"

namespace orvalin::export_ {
namespace {

namespace fsys = std::filesystem;
using N = orvdb::nat::Nat;

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next line of a test reads it.
void put_file(const fsys::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Turns each note into one line such as "NOTE.images_copied count=5", with the parameters in the
// order the note holds them.
std::vector<std::string> notes(const Report& r) {
  std::vector<std::string> out;
  for (const auto& n : r.convert_notes) {
    std::string line = n.key;
    for (const auto& [k, v] : n.params) line += " " + k + "=" + v;
    out.push_back(line);
  }
  return out;
}

TEST(Svg, Cleaning) {
  struct Case {
    const char* in;
    const char* out;
    uint64_t changes;
  };
  // The number is the count of changes, not of passes or tags: in the third row the external
  // DOCTYPE part and the external entity make 2, while the internal entity stays. In the row with
  // "hr href", removing the first href joins "hr" and "ef" into a new href, which must go as well,
  // again 2. Unfinished input such as "url(" is expected back unchanged with 0.
  const Case cases[] = {
      {"<svg><rect/></svg>", "<svg><rect/></svg>", 0},
      {"<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://x/svg11.dtd\"><svg/>", "<!DOCTYPE svg><svg/>", 1},
      {"<!doctype svg system \"x.dtd\" [<!ENTITY e SYSTEM \"file:///etc/passwd\"><!ENTITY f \"ok\">]><svg/>",
       "<!DOCTYPE svg [<!ENTITY f \"ok\">]><svg/>", 2},
      {"<!DOCTYPE PUBLIC \"a\"><svg/>", "<!DOCTYPE PUBLIC><svg/>", 1},
      {"<svg><use xlink:href=\"#a\"/><use xlink:href=\"http://e.org/x#a\"/></svg>", "<svg><use xlink:href=\"#a\"/><use/></svg>",
       1},
      {"<svg><image href='data:image/png;base64,AA' src = \"file:x\" SRC=x/></svg>",
       "<svg><image href='data:image/png;base64,AA' SRC=x/></svg>", 1},
      {"<svg><a data-href=\"http://x\" href=\"javascript:alert(1)\">t</a></svg>", "<svg><a data-href=\"http://x\">t</a></svg>",
       1},
      {"<style>@import url(http://x/a.css); @IMPORT 'b.css'}</style>", "<style> }</style>", 2},
      {"<rect fill=\"url(#g)\" stroke=\"url( 'http://x/p' )\"/>", "<rect fill=\"url(#g)\" stroke=\"none\"/>", 1},
      {"<a href=\"http://x", "<a href=\"http://x", 0},
      {"url(", "url(", 0},
      // Removals that join their surroundings into a new reference are
      // cleaned again.
      {"<image hr href=\"http://a\"ef=\"http://evil\"/>", "<image/>", 2},
      {"<!DOCTYPE PUBLIC><svg/>", "<!DOCTYPE PUBLIC><svg/>", 0},
      {"<!DOCTYPE\tSYSTEM[]><svg/>", "<!DOCTYPE SYSTEM []><svg/>", 1},
      {"<style>@imp@import x;ort url(http://evil);</style>", "<style></style>", 3},
      {"<g h@import y;ref=\"http://evil\"/>", "<g/>", 2},
  };
  for (const Case& c : cases) {
    auto [out, n] = pandoc_ast::clean_svg(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(n, c.changes) << c.in;
  }
  // The ending is matched without regard to case and needs its dot, so a file named just "svg"
  // does not count.
  EXPECT_TRUE(pandoc_ast::is_svg("a.SVG"));
  EXPECT_FALSE(pandoc_ast::is_svg("svg"));
  EXPECT_FALSE(pandoc_ast::is_svg("a.svgz"));
  EXPECT_TRUE(pandoc_ast::safe_ref("  #x"));
  EXPECT_TRUE(pandoc_ast::safe_ref("DATA:image/JPEG;base64,"));
  // A data URI is accepted by its media type: JPEG passes above, but an embedded SVG is refused
  // since it could carry references of its own.
  EXPECT_FALSE(pandoc_ast::safe_ref("data:image/svg+xml,<svg/>"));
  EXPECT_FALSE(pandoc_ast::safe_ref("javascript:x"));
}

struct ImagesFx {
  orvtest::TempDir out;
  orvtest::TempDir blobs;
  std::vector<std::string> asked;
  // The returned function captures `this`, so the fixture must outlive it. Stored files are named
  // by u-Bahn and image, such as "1_a.png"; the realm shows up only in the log. "broken.png"
  // stands for a failing store, and an absent file gives an empty optional instead of an error.
  Resolver resolver() {
    return [this](uint64_t realm, uint64_t u, std::string_view name) -> Result<std::optional<fsys::path>> {
      asked.push_back(std::to_string(realm) + "/" + std::to_string(u) + "/" + std::string(name));
      if (name == "broken.png") return fail(error::Error::invalid("store read failed"));
      fsys::path p = blobs / (std::to_string(u) + "_" + std::string(name));
      if (!fsys::exists(p)) return std::optional<fsys::path>();
      return std::optional<fsys::path>(p);
    };
  }
};

TEST(ProvideImages, CopiesCleansAndReports) {
  ImagesFx fx;
  put_file(fx.blobs / "1_a.png", "PNG");
  put_file(fx.blobs / "1_plain.svg", "<svg/>");
  put_file(fx.blobs / "1_ext.svg", "<svg><use href=\"http://x\"/></svg>");
  // These two bytes are not valid UTF-8, so the image must end up in the missing list without a
  // file being written.
  put_file(fx.blobs / "1_bad.svg", "\xff\xfe");
  put_file(fx.out / "here.png", "OLD");
  put_file(fx.out / "here.svg", "<svg/>");
  Report r;
  for (const char* n : {"a.png", "plain.svg", "ext.svg", "bad.svg", "here.png", "here.svg", "gone.png", "broken.png",
                        ".."}) {
    r.images.emplace_back(N(2), N(1), n);
  }
  provide_images(r, fx.out.path(), fx.resolver());
  EXPECT_EQ(orvtest::read_file(fx.out / "a.png"), "PNG");
  EXPECT_EQ(orvtest::read_file(fx.out / "plain.svg"), "<svg/>");
  EXPECT_EQ(orvtest::read_file(fx.out / "ext.svg"), "<svg><use/></svg>");
  EXPECT_EQ(orvtest::read_file(fx.out / "here.png"), "OLD");
  EXPECT_FALSE(fsys::exists(fx.out / "bad.svg"));
  EXPECT_FALSE(fsys::exists(fx.out / "gone.png"));
  // Images already in the folder are not asked for.
  EXPECT_EQ(fx.asked, (std::vector<std::string>{"2/1/a.png", "2/1/plain.svg", "2/1/ext.svg", "2/1/bad.svg",
                                                "2/1/gone.png", "2/1/broken.png"}));
  // The 5 are a.png, plain.svg, ext.svg, here.png and here.svg. gone.png appears in no note
  // because the resolver reported no such image, while broken.png carries the error's message.
  EXPECT_EQ(notes(r), (std::vector<std::string>{
                          "NOTE.images_copied count=5",
                          "NOTE.svg_cleaned count=1 list=ext.svg",
                          "NOTE.images_missing list=bad.svg, broken.png (store read failed), ..",
                      }));
  // No partial file may remain, whether an image succeeded or failed.
  for (const auto& e : fsys::directory_iterator(fx.out.path())) {
    EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
  }
}

TEST(ProvideImages, LinksInTheFolderAreNeverFollowed) {
  ImagesFx fx;
  orvtest::TempDir elsewhere;
  put_file(elsewhere / "secret.svg", "<svg><use href=\"http://x\"/></svg>");
  fsys::create_symlink(elsewhere / "secret.svg", fx.out / "x.svg");
  put_file(fx.blobs / "1_y.png", "Y");
  // This link dangles: a check that follows links would take y.png for absent, and a write through
  // it would create "nothing". The resolver could deliver y.png, so only the link keeps it from
  // being placed.
  fsys::create_symlink(elsewhere / "nothing", fx.out / "y.png");
  Report r;
  r.images.emplace_back(N(1), N(1), "x.svg");
  r.images.emplace_back(N(1), N(1), "y.png");
  provide_images(r, fx.out.path(), fx.resolver());
  // Had x.svg been followed, cleaning would have removed the href from the file behind it.
  EXPECT_EQ(orvtest::read_file(elsewhere / "secret.svg"), "<svg><use href=\"http://x\"/></svg>");
  EXPECT_FALSE(fsys::exists(elsewhere / "nothing"));
  EXPECT_TRUE(fsys::is_symlink(fx.out / "y.png"));
  EXPECT_EQ(notes(r), (std::vector<std::string>{"NOTE.images_missing list=x.svg, y.png"}));
}

TEST(ProvideImages, NothingToDoGivesNoNote) {
  ImagesFx fx;
  Report r;
  r.images.emplace_back(N(1), N(1), "unknown.png");
  provide_images(r, fx.out.path(), fx.resolver());
  EXPECT_TRUE(r.convert_notes.empty());
  Report empty;
  provide_images(empty, fx.out.path(), fx.resolver());
  EXPECT_TRUE(empty.convert_notes.empty());
}

}  // namespace
}  // namespace orvalin::export_
