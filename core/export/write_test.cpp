/*
 * Exercises the exporter through real files: a test fills a store, parses a JSON spec, plans and
 * writes into a temporary folder, then compares the names and contents found there with the
 * expected ones. Looking at the folder and not only at the returned report also catches leftover
 * ".part" files and changes to files the run must not touch. `export_to` joins the two steps,
 * while the test of a cell deleted in between calls `plan` and `write` itself. The last two tests
 * need no store: one feeds texts to `image_refs`, the other checks the clock stamp under a changed
 * time zone.
 */
#include "core/export/write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/export/export_testutil.h"
#include "core/export/images.h"
#include "core/store/error_testutil.h"
#include "engine/platform/fault_fs.h"

namespace orvalin::export_ {
namespace {

namespace fsys = std::filesystem;
using error_test::coded;
using export_test::kStamp;
using export_test::kStride;
using export_test::spec_of;
using export_test::StoreFx;
using model::Addr;
using model::Lane;
using orvdb::platform::FaultFs;

// name -> content of every entry of the folder (links shown as "-> target").
std::map<std::string, std::string> listing(const fsys::path& dir) {
  std::map<std::string, std::string> out;
  // A folder that was never created gives the same empty map as an empty one, so callers can't
  // tell the two apart.
  if (!fsys::exists(dir)) return out;
  for (const auto& e : fsys::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Links have to be tested first: `is_regular_file` follows a link, so a link to a file would
    // otherwise be listed with its target's content.
    if (e.is_symlink()) {
      out[n] = "-> " + fsys::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[n] = orvtest::read_file(e.path());
    } else {
      out[n] = "<dir>";
    }
  }
  return out;
}

// Uses `plan` and `write` instead of `run`, which stamps with the current time; the fixed `kStamp`
// keeps results repeatable. A planning error comes back in the same Result as a write error, so a
// test can compare either kind the same way.
Result<Report> export_to(store::Store& s, std::string_view spec_json, const fsys::path& dir, bool durable = true) {
  const Spec spec = spec_of(spec_json);
  auto p = plan(s, spec, std::nullopt, kStamp);
  if (!p) return fail(p.error());
  return write(s, spec, *p, dir, durable);
}

// Realm 1 "Handbuch" with u-Bahn 2 "Kapitel": anchor 3 (versions 1, 2 on NL,
// 2 on NR) and anchor 4 (NR only).
struct Book : StoreFx {
  // A cell's v is anchor * 100000000 + version - 1: anchor 3 version 2 is 300000001, anchor 4
  // version 1 is 400000000. Of the current texts only "Rechts\n" ends with a newline, which lets
  // the tests show that a missing one is added and an existing one is not doubled.
  Book() {
    realm(1, "Handbuch");
    ubahn(1, "Kapitel");
    put(1, 2, 3, 1, Lane::NL, "old");
    put(1, 2, 3, 2, Lane::NL, "Einleitung\n\nText.");
    put(1, 2, 3, 2, Lane::NR, "Rechts\n");
    put(1, 2, 4, 1, Lane::NR, "nur rechts");
  }
};

TEST(Write, HeadingBlocksByteForByte) {
  Book fx;
  struct Case {
    const char* spec;
    const char* want;
  };
  // The title is taken from the NL cell, so the NR entry of anchor 3 is headed "Einleitung" too,
  // even when only NR is exported, and anchor 4 without an NL cell has no title. The lane suffix
  // appears only where both lanes are exported. The blank line between entries belongs in front of
  // a later heading, so a file never starts with one, and with headings "none" the texts follow
  // each other directly.
  const Case cases[] = {
      {R"({"headings":"full","lanes":"both","order":"anchor_nl_nr","split":"one","pattern":"a.md"})",
       "# Handbuch (R1)\n\n## U2 \u2013 Kapitel\n\n### Anchor 3 \u2013 Einleitung, Version: V2 \u00b7 NL\n\n"
       "Einleitung\n\nText.\n"
       "\n### Anchor 3 \u2013 Einleitung, Version: V2 \u00b7 NR\n\nRechts\n"
       "\n### Anchor 4, Version: V1 \u00b7 NR\n\nnur rechts\n"},
      {R"({"headings":"anchor","lanes":"both","order":"anchor_nl_nr","split":"one","pattern":"a.md"})",
       "# Anchor 3 \u2013 Einleitung, Version: V2 \u00b7 NL\n\nEinleitung\n\nText.\n"
       "\n# Anchor 3 \u2013 Einleitung, Version: V2 \u00b7 NR\n\nRechts\n"
       "\n# Anchor 4, Version: V1 \u00b7 NR\n\nnur rechts\n"},
      {R"({"headings":"anchor","anchor_names":false,"all_versions":true,"split":"one","pattern":"a.md"})",
       "# Anchor 3, Version: V1\n\nold\n\n# Anchor 3, Version: V2\n\nEinleitung\n\nText.\n"},
      {R"({"headings":"none","lanes":"both","split":"one","pattern":"a.md"})",
       "Einleitung\n\nText.\nRechts\nnur rechts\n"},
      {R"({"headings":"full","lanes":"NR","anchor_names":true,"split":"one","pattern":"a.md"})",
       "# Handbuch (R1)\n\n## U2 \u2013 Kapitel\n\n### Anchor 3 \u2013 Einleitung, Version: V2\n\nRechts\n"
       "\n### Anchor 4, Version: V1\n\nnur rechts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    orvtest::TempDir out;
    auto r = export_to(fx.st(), c.spec, out.path());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(listing(out.path()), (std::map<std::string, std::string>{{"a.md", c.want}}));
    ASSERT_EQ(r->files.size(), 1u);
    // Sizes are in bytes, not characters: the dash and the middle dot in the headings take several
    // bytes each in UTF-8.
    EXPECT_EQ(r->files[0].bytes, std::string(c.want).size());
    EXPECT_EQ(r->bytes, r->files[0].bytes);
    EXPECT_EQ(r->files[0].path, (out.path() / "a.md").string());
  }
  // A realm and a u-Bahn without names.
  const Spec spec = spec_of(R"({"headings":"full"})");
  // Left empty on purpose: without a name the headings fall back to "Realm 2" and "U1".
  Names names;
  Entry e{Addr{2, 1, kStride, Lane::NL}, true, true};
  EXPECT_EQ(heading(e, spec, names, "T"), "# Realm 2\n\n## U1\n\n### Anchor 1 \u2013 T, Version: V1\n\n");
  // The realm line depends on `new_realm` alone, so the u-Bahn line stays. An empty title also
  // drops the dash before it.
  e.new_realm = false;
  EXPECT_EQ(heading(e, spec, names, ""), "## U1\n\n### Anchor 1, Version: V1\n\n");
}

TEST(Write, PartsAndTheirNames) {
  StoreFx fx;
  fx.realm(1, "R");
  // Blocks of 30 bytes with headings "anchor" and no names.
  const std::string text(7, 'x');  // "# Anchor N, Version: V1\n\n" is 25 bytes
  // A small block is 25 + 7 + 1 = 33 bytes with its closing newline, and 34 with the blank line in
  // front when it is not the first of its part. Two make 67 and fit into 70, a third does not.
  // Anchor 3 takes 133 bytes, more than the limit by itself.
  for (uint64_t a = 1; a <= 5; ++a) fx.put(1, 1, a, 1, Lane::NL, text + (a == 3 ? std::string(100, 'y') : ""));
  struct Case {
    const char* spec;
    std::map<std::string, uint64_t> want;  // name -> entries
  };
  // An entry is never cut: one above the limit gets a part of its own, so limit 70 gives 2, 1 and
  // 2 entries and limit 10 gives five parts. Limit 0 means no splitting and leaves the name plain.
  // Without {part} in the pattern the split files are numbered "_teil1", "_teil2"; with it the
  // first keeps its planned name and later ones add "-2", "-3" to it.
  const Case cases[] = {
      {R"({"anchor_names":false,"max_bytes":70,"pattern":"E{u}.md"})",
       {{"E1_teil1.md", 2}, {"E1_teil2.md", 1}, {"E1_teil3.md", 2}}},
      {R"({"anchor_names":false,"max_bytes":70,"pattern":"E{u}_{part}.md"})",
       {{"E1_1.md", 2}, {"E1_1-2.md", 1}, {"E1_1-3.md", 2}}},
      {R"({"anchor_names":false,"max_bytes":10,"pattern":"E{u}.md"})",
       {{"E1_teil1.md", 1}, {"E1_teil2.md", 1}, {"E1_teil3.md", 1}, {"E1_teil4.md", 1}, {"E1_teil5.md", 1}}},
      {R"({"anchor_names":false,"max_bytes":0,"pattern":"E{u}.md"})", {{"E1.md", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    orvtest::TempDir out;
    auto r = export_to(fx.st(), c.spec, out.path());
    ASSERT_TRUE(r) << r.error().to_string();
    std::map<std::string, uint64_t> got;
    std::string all;
    for (const auto& w : r->files) {
      got[fsys::path(w.path).filename().string()] = w.entries;
      all += orvtest::read_file(w.path);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(listing(out.path()).size(), c.want.size());  // no ".part" left
    // Every part starts with its own heading and no blank line.
    for (const auto& w : r->files) EXPECT_TRUE(orvtest::read_file(w.path).starts_with("# Anchor ")) << w.path;
    // The total counts entries, so it is the same however they are split into parts.
    EXPECT_EQ(r->entries, 5u);
  }
}

TEST(Write, PartNameMeetingAnotherFilesNameEndsTheRunBeforeAnyRename) {
  StoreFx fx;
  fx.realm(1, "R");
  fx.ubahn(1, "x");
  // The name is chosen to collide. A block has at least 25 + 41 = 66 bytes, so two never fit into
  // 100 and u-Bahn 2 needs a part per anchor: "1x.md", then "1x-2.md". The planned name of u-Bahn
  // 3 is {part} 1 plus "x-2", which is "1x-2.md" as well.
  fx.ubahn(1, "x-2");
  for (uint64_t a = 1; a <= 3; ++a) fx.put(1, 2, a, 1, Lane::NL, std::string(40, 'a'));
  fx.put(1, 3, 1, 1, Lane::NL, "other");
  orvtest::TempDir out;
  // A file the export knows nothing of; it must be the only thing left after the failure.
  std::ofstream(out / "keep.txt") << "keep";
  auto r = export_to(fx.st(), R"({"ubahns":{"1":[2,3]},"max_bytes":100,"pattern":"{part}{uline}.md"})", out.path());
  EXPECT_EQ(coded(r), "INVALID.export_name_twice name=1x-2.md");
  EXPECT_EQ(listing(out.path()), (std::map<std::string, std::string>{{"keep.txt", "keep"}}));
  // The other way round: a planned name meeting an earlier part's name.
  auto r2 = export_to(fx.st(), R"({"ubahns":{"1":[3,2]},"max_bytes":100,"pattern":"{part}{uline}.md"})", out.path());
  EXPECT_EQ(coded(r2), "INVALID.export_name_twice name=1x-2.md");
  EXPECT_EQ(listing(out.path()).size(), 1u);
}

TEST(Write, IndexFiles) {
  Book fx;
  struct Case {
    const char* spec;
    const char* name;
    const char* want;
  };
  // The pattern has no extension, so it comes from the index format. NR rows show the NL title, as
  // headings do, and stay empty without an NL cell. The character count is of the stored text,
  // without the newline a Markdown export would add: "Rechts\n" gives 7, "nur rechts" 10.
  const Case cases[] = {
      {R"({"content":"index","lanes":"both","split":"one","pattern":"i"})", "i.md",
       "| realm | realm_name | u | ubahn | anchor | version | v | lane | title |\n"
       "| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n"
       "| 1 | Handbuch | 2 | Kapitel | 3 | 2 | 300000001 | NL | Einleitung |\n"
       "| 1 | Handbuch | 2 | Kapitel | 3 | 2 | 300000001 | NR | Einleitung |\n"
       "| 1 | Handbuch | 2 | Kapitel | 4 | 1 | 400000000 | NR |  |\n"},
      {R"({"content":"index","lanes":"NR","index_format":"csv","index_chars":true,"index_hash":true,"split":"one","pattern":"i"})",
       "i.csv",
       "realm,realm_name,u,ubahn,anchor,version,v,lane,title,chars,hash\n"
       "1,Handbuch,2,Kapitel,3,2,300000001,NR,Einleitung,7,"
       "b2520fc625a587206c4a8256560fe140ebf0e983a167029bc0d7d802bd7a599d\n"
       "1,Handbuch,2,Kapitel,4,1,400000000,NR,,10,ebc911d1e6a0eba56ede9b22579d09fa463bf569e580b275b6155b2b5029aa50\n"},
      {R"({"content":"index","lanes":"NR","index_format":"json","index_title":false,"split":"one","pattern":"i"})", "i.json",
       "[\n"
       R"(  {"realm":1,"realm_name":"Handbuch","u":2,"ubahn":"Kapitel","anchor":3,"version":2,"v":300000001,"lane":"NR"},)"
       "\n"
       R"(  {"realm":1,"realm_name":"Handbuch","u":2,"ubahn":"Kapitel","anchor":4,"version":1,"v":400000000,"lane":"NR"})"
       "\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    orvtest::TempDir out;
    auto r = export_to(fx.st(), c.spec, out.path());
    ASSERT_TRUE(r) << r.error().to_string();
    auto got = listing(out.path());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got.begin()->first, c.name);
    EXPECT_EQ(got.begin()->second, c.want);
    // Entries are the listed cells, without header or separator rows: both lanes give three, NR
    // alone two.
    EXPECT_EQ(r->files.at(0).entries, c.name == std::string_view("i.md") ? 3u : 2u);
  }
}

TEST(Write, ExistingFilesAreRefusedUnlessOverwriteIsOn) {
  StoreFx fx;
  fx.realm(1, "R");
  // Twelve files exceed what the error lists: `count` gives all twelve while `list` stops after
  // ten names. They stand in plan order, so "1A2.md" comes before "1A10.md".
  for (uint64_t a = 1; a <= 12; ++a) fx.put(1, 1, a, 1, Lane::NL, "t" + std::to_string(a));
  orvtest::TempDir out;
  std::map<std::string, std::string> before;
  for (uint64_t a = 1; a <= 12; ++a) {
    const std::string n = "1A" + std::to_string(a) + ".md";
    std::ofstream(out / n) << "old";
    before[n] = "old";
  }
  const char* spec = R"({"split":"anchor","pattern":"{u}A{anchor}.md","headings":"none"})";
  auto r = export_to(fx.st(), spec, out.path());
  EXPECT_EQ(coded(r),
            "CONFLICT.export_files_exist count=12 list=1A1.md, 1A2.md, 1A3.md, 1A4.md, 1A5.md, 1A6.md, 1A7.md, "
            "1A8.md, 1A9.md, 1A10.md");
  // The refusal has to leave every old file with its old content, not just report the conflict.
  EXPECT_EQ(listing(out.path()), before);
  auto r2 = export_to(fx.st(), R"({"split":"anchor","pattern":"{u}A{anchor}.md","headings":"none","overwrite":true})",
                      out.path());
  ASSERT_TRUE(r2) << r2.error().to_string();
  EXPECT_EQ(orvtest::read_file(out / "1A12.md"), "t12\n");
  // Twelve entries means the old files were replaced and no ".part" file stayed behind.
  EXPECT_EQ(listing(out.path()).size(), 12u);
}

TEST(Write, CellEmptiedAfterPlanningEndsTheRunWithoutFiles) {
  StoreFx fx;
  fx.realm(1, "R");
  fx.put(1, 1, 1, 1, Lane::NL, "a");
  fx.put(1, 1, 2, 1, Lane::NL, "b");
  const Spec spec = spec_of(R"({"split":"anchor","pattern":"{u}_{anchor}.md"})");
  auto p = plan(fx.st(), spec, std::nullopt, kStamp);
  ASSERT_TRUE(p);
  // Deletes the cell of anchor 2 between planning and writing; 2 * `kStride` is the v200000000
  // named in the error. Anchor 1 is still there and has a file of its own, which must not appear
  // either.
  ASSERT_TRUE(fx.st().delete_if(Addr{1, 1, 2 * kStride, Lane::NL}, "t", std::nullopt));
  orvtest::TempDir out;
  EXPECT_EQ(coded(write(fx.st(), spec, *p, out / "sub" / "dir", true)),
            "NOT_FOUND.export_cell_empty addr=R1 u1 v200000000 NL");
  // Either outcome passes here, a folder the run created and left empty or one that does not
  // exist.
  EXPECT_TRUE(listing(out / "sub" / "dir").empty());
}

TEST(Write, LinksAtPartAndFinalNamesAreReplacedNotFollowed) {
  StoreFx fx;
  fx.realm(1, "R");
  fx.put(1, 1, 1, 1, Lane::NL, "new");
  orvtest::TempDir out, elsewhere;
  std::ofstream(elsewhere / "victim") << "victim";
  std::ofstream(elsewhere / "victim2") << "victim2";
  // One link sits at the temporary name and one at the final name. Opening the first by following
  // it would overwrite "victim"; the second must be replaced by the rename, with "victim2"
  // untouched. `overwrite` is on because the link at "a.md" counts as an existing file.
  fsys::create_symlink(elsewhere / "victim", out / "a.md.part");
  fsys::create_symlink(elsewhere / "victim2", out / "a.md");
  auto r = export_to(fx.st(), R"({"split":"one","pattern":"a.md","headings":"none","overwrite":true})", out.path());
  ASSERT_TRUE(r) << r.error().to_string();
  // A link still in place would be listed as "-> target", so this also proves that "a.md" is now a
  // regular file.
  EXPECT_EQ(listing(out.path()), (std::map<std::string, std::string>{{"a.md", "new\n"}}));
  EXPECT_EQ(orvtest::read_file(elsewhere / "victim"), "victim");
  EXPECT_EQ(orvtest::read_file(elsewhere / "victim2"), "victim2");
}

TEST(Write, FailedWriteOrSyncLeavesTheFolderAsItWas) {
  StoreFx fx;
  fx.realm(1, "R");
  fx.ubahn(1, "");
  for (uint64_t u = 1; u <= 2; ++u) {
    // With the limit of 700 each cell ends up in a part of its own, four per u-Bahn, so a fault
    // can strike while earlier parts are already waiting under their ".part" names.
    for (uint64_t a = 1; a <= 4; ++a) fx.put(1, u, a, 1, Lane::NL, std::string(300, 'a' + static_cast<char>(a)));
  }
  orvtest::TempDir out;
  std::ofstream(out / "keep.md") << "keep";
  const auto before = listing(out.path());
  const char* spec = R"({"max_bytes":700,"pattern":"E{u}.md","overwrite":true})";
  for (FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync, FaultFs::Op::Open, FaultFs::Op::Close}) {
    bool done = false;
    // Fails the first call of this kind, then the second, and so on, until a run makes fewer than
    // n such calls. The bound of 100 only keeps the loop finite; the check after it fails if the
    // bound was reached first.
    for (uint64_t n = 1; n < 100 && !done; ++n) {
      SCOPED_TRACE(std::to_string(static_cast<int>(op)) + " #" + std::to_string(n));
      FaultFs ffs;
      Result<Report> r = fail(error::Error::invalid("not run"));
      {
        // The faults are in force for the export only. `ffs` lives outside this block so that its
        // counts and events can be read afterwards.
        orvdb::platform::ScopedFs scoped(ffs);
        ffs.fail_nth(op, n);
        r = export_to(fx.st(), spec, out.path());
      }
      if (r) {
        // The fault was never reached, or hit a call whose failure does not
        // matter (closing the synced folder): the run went through whole.
        EXPECT_EQ(r->files.size(), 8u);
        // Eight exported files plus "keep.md". They are removed again so that the next round
        // starts from the state in `before`.
        EXPECT_EQ(listing(out.path()).size(), 9u);
        for (const auto& e : listing(out.path())) {
          if (e.first != "keep.md") fsys::remove(out / e.first);
        }
        // Success alone is not the end: when the nth call was made and its failure tolerated,
        // later calls still have to be tried.
        done = ffs.count(op) < n;
        continue;
      }
      ASSERT_FALSE(r);
      bool renamed = false;
      // Only a rename that succeeded counts, since that is the point from which files are
      // published and no longer taken back.
      for (const auto& e : ffs.events()) renamed = renamed || (e.op == FaultFs::Op::Rename && e.err == 0);
      if (renamed) {
        // Only the folder sync after the renames is left to fail: the files are out.
        EXPECT_TRUE(op == FaultFs::Op::Sync || op == FaultFs::Op::Open || op == FaultFs::Op::Close);
        EXPECT_EQ(listing(out.path()).size(), 9u);
        for (const auto& e : listing(out.path())) {
          if (e.first != "keep.md") fsys::remove(out / e.first);
        }
        continue;
      }
      // Nothing was published, so the folder must equal its earlier state, ".part" files included.
      // It stops the test, because later rounds compare with the same state.
      ASSERT_EQ(listing(out.path()), before);
    }
    EXPECT_TRUE(done);
  }
}

TEST(Write, ImagesOfTheWrittenTextsAreCollectedOnce) {
  StoreFx fx;
  fx.realm(1, "R");
  fx.ubahn(1, "");
  fx.put(1, 1, 1, 1, Lane::NL, "![a](./p.png) ![b](p.png) ![c](q.svg)");
  fx.put(1, 1, 2, 1, Lane::NL, "![a](q.svg)");
  fx.put(1, 2, 1, 1, Lane::NL, "![a](p.png)");
  orvtest::TempDir out;
  auto r = export_to(fx.st(), R"({"split":"one","pattern":"a.md"})", out.path());
  ASSERT_TRUE(r) << r.error().to_string();
  using N = orvdb::nat::Nat;
  // A picture is listed once per realm, u-Bahn and name: "./p.png" and "p.png" are one, "q.svg" of
  // two cells is one, but "p.png" in u-Bahn 2 is an entry of its own.
  EXPECT_EQ(r->images, (std::vector<ImageRef>{{N(1), N(1), "p.png"}, {N(1), N(1), "q.svg"}, {N(1), N(2), "p.png"}}));
}

TEST(Images, References) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // Only a plain file name counts: leading "./" are stripped, repeatedly if need be, and a title
  // is dropped, while anything with a slash, a backslash or a scheme such as "data:" yields
  // nothing. Angle brackets allow spaces, and an unclosed one runs to the end. Code spans are not
  // exempt, and a name used twice is returned once.
  const Case cases[] = {
      {"![a](./x.png) and ![b](x.png)", {"x.png"}},
      {"![a](././x.png \"title\")", {"x.png"}},
      {"![a](  <my pic.png>) ![b](<open.png", {"my pic.png", "open.png"}},
      {"![a](https://e.org/x.png) ![b](data:image/png;base64,AA) ![c](d/x.png) ![d](d\\x.png)", {}},
      {"![a](data:) ![b](./) ![c]() ![d](data)", {"data"}},
      {"![a] text ](y.png) ![", {"y.png"}},
      {"no images [a](x.png)", {}},
      {"`![code](c.png)`", {"c.png"}},
      {"![a](\nz.png)", {"z.png"}},
  };
  for (const Case& c : cases) EXPECT_EQ(image_refs(c.text), c.want) << c.text;
}

TEST(Stamp, LocalDateAndTime) {
  // In a POSIX TZ value a plus sign means west of Greenwich, so local time is UTC minus 14 hours:
  // 10:00 UTC is 20:00 the day before. A stamp made from UTC would show a wrong hour, and on most
  // of such a day a wrong date. `tzset` makes the C library read the new value.
  orvtest::EnvVar tz("TZ", "UTC+14");
  tzset();
  const std::time_t t = std::time(nullptr);
  Stamp s = Stamp::now();
  std::tm tm{};
  const std::time_t shifted = t - 14 * 3600;
  gmtime_r(&shifted, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  EXPECT_EQ(s.date, date);
  ASSERT_EQ(s.time.size(), 8u);
  EXPECT_EQ(s.time[2], '-');
  // Adding 100 and dropping the first digit pads the hour to two digits: 7 becomes "107", then
  // "07".
  EXPECT_EQ(s.time.substr(0, 2), std::to_string(100 + tm.tm_hour).substr(1));
}

}  // namespace
}  // namespace orvalin::export_
