// Export runs on this computer and on the server, the print text and the
// pandoc probe.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/export/run.h"
#include "desktop/commands/import_export/export_cmds.h"
#include "desktop/commands/import_export/export_testutil.h"

namespace orvalin::desktop {
namespace {

using export_test::at;
using export_test::count_at;
using export_test::js;
using export_test::keys_at;
using export_test::text_at;
using testutil::key_of;
namespace fs = std::filesystem;
namespace req = protocol::req;

// The length is passed explicitly because the data contains zero bytes; without it the string
// would end before the first of them.
const std::string kExportPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02\x00\x00\x00\x02\x08\x02\x00"
    "\x00\x00\xfd\xd4\x9a\x73\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\x00\x44\x0c\x10\x0a\x00\x1f"
    "\xee\x03\xfd\x8b\x5f\x14\xd4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    73);

// Left open at the end: export_one_file appends further fields, each with its leading comma, and
// then the closing brace.
constexpr const char* kExportOneFile = R"({"realms":[3],"split":"one","pattern":"alles.md")";

// The spec of one file of realm 3, with `more` (",..." or "") added.
Json export_one_file(const std::string& more = "") { return js(std::string(kExportOneFile) + more + "}"); }

// The entries of the temporary folder whose names start as a print folder's.
std::set<std::string> print_folders_now() {
  // The tests compare this set before and after a print, so folders that were there already do not
  // disturb them.
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kPrintPrefix)) out.insert(name);
  }
  return out;
}

class ExportRunsFx : public export_test::ExportFx {
 protected:
  // Each run gets a folder of its own, since an export refuses to replace files that exist.
  std::string out(const std::string& name) { return (tmp_ / name).string(); }
};

TEST_F(ExportRunsFx, RealPandocConvertsAndProvidesImages) {
  const std::optional<std::string> pandoc = export_::find_program("pandoc");
  // The conversions need the real program and its PDF engines; without pandoc there is nothing to
  // compare.
  if (!pandoc) GTEST_SKIP() << "pandoc is not installed";
  ASSERT_EQ(key_of(open_single()), "ok");
  // The link says "./Bild.PNG" while the attachment below is called "bild.png", so the image is
  // found only if case is ignored.
  fill({"Bericht\n\nDer Walross-Satz.\n\n![Bild](./Bild.PNG)\n"});
  ASSERT_NO_FATAL_FAILURE(attach("bild.png", kExportPng));
  struct Case {
    const char* name;
    const char* pandoc;
    const char* ext;
  };
  const Case cases[] = {
      {"docx", R"({"format":"docx"})", ".docx"},
      {"html5", R"({"format":"html5"})", ".html"},
      {"pdf", R"({"format":"pdf","pdf_engine":"pdflatex"})", ".pdf"},
      // No engine named: the first PDF program installed.
      {"pdf-default", R"({"format":"pdf"})", ".pdf"},
      {"pdf-html", R"({"format":"pdf","pdf_engine":"weasyprint","toc":true})", ".pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = out(std::string("out-") + c.name);
    // The blanks around folder and program are there on purpose: the run has to trim both, and the
    // paths in the report have to show the trimmed folder.
    auto report = export_local(state(), export_one_file(R"(,"pandoc":)" + std::string(c.pandoc)), "  " + dir + " ",
                               " " + *pandoc + " ", "");
    ASSERT_TRUE(report) << report.error().key << " " << report.error().message;
    // The local report carries no "ok" field; the server's reply does.
    EXPECT_EQ(report->find("ok"), nullptr);
    ASSERT_EQ(count_at(*report, "files"), 1u) << report->dump();
    const Json& file = at(*report, "files").if_array()->front();
    EXPECT_EQ(text_at(file, "path"), dir + "/alles.md");
    EXPECT_EQ(at(file, "entries").dump(), "1");
    EXPECT_EQ(at(*report, "entries").dump(), "1");
    EXPECT_TRUE(keys_at(*report, "convert_errors").empty()) << report->dump();
    ASSERT_EQ(count_at(*report, "converted"), 1u) << report->dump();
    const std::string converted = *at(*report, "converted").if_array()->front().if_string();
    // The converted file lies beside the Markdown file and differs only in its extension:
    // "alles.md" becomes "alles.docx", and for html5 "alles.html".
    EXPECT_EQ(converted, dir + "/alles" + c.ext);
    EXPECT_GT(fs::file_size(converted), 0u);
    const std::vector<std::string> notes = keys_at(*report, "convert_notes");
    // Looks for the note among the others instead of comparing the whole list, because a
    // conversion may add notes of its own.
    EXPECT_NE(std::find(notes.begin(), notes.end(), "NOTE.images_copied"), notes.end()) << report->dump();
    // The copy carries the name used in the link, not the attachment's, so that the Markdown file
    // finds it on a file system that distinguishes case.
    EXPECT_EQ(orvtest::read_file(fs::path(dir) / "Bild.PNG"), kExportPng);
  }
  const std::string docx = out("out-docx") + "/alles.docx";
  // A docx file is a ZIP archive and starts with "PK"; a PDF starts with "%PDF-". The leading
  // bytes show that the format was really produced and not just the extension.
  EXPECT_EQ(orvtest::read_file(docx).substr(0, 2), "PK");
  EXPECT_EQ(orvtest::read_file(out("out-pdf") + "/alles.pdf").substr(0, 5), "%PDF-");
  EXPECT_EQ(orvtest::read_file(out("out-pdf-default") + "/alles.pdf").substr(0, 5), "%PDF-");
  EXPECT_EQ(orvtest::read_file(out("out-pdf-html") + "/alles.pdf").substr(0, 5), "%PDF-");
  EXPECT_NE(orvtest::read_file(out("out-html5") + "/alles.html").find("Walross"), std::string::npos);
}

TEST_F(ExportRunsFx, MarkdownOnlyWithoutPandocBlockOrProgram) {
  ASSERT_EQ(key_of(open_single()), "ok");
  fill({"Eins\n\nText", "Zwei\n\nMehr Text"});
  // A program alone does not start a conversion; the settings need a pandoc block too. Both texts
  // go into one file, so the report counts two entries.
  auto plain = export_local(state(), export_one_file(), out("plain"), "/usr/bin/pandoc", "");
  ASSERT_TRUE(plain) << plain.error().key;
  EXPECT_EQ(at(*plain, "entries").dump(), "2");
  EXPECT_EQ(count_at(*plain, "converted"), 0u);
  EXPECT_EQ(count_at(*plain, "convert_errors"), 0u);
  EXPECT_TRUE(fs::exists(out("plain") + "/alles.md"));

  // The reverse case: the settings ask for docx but the program is blank. The call succeeds, the
  // Markdown is there, and the missing program stands among the conversion errors.
  auto no_program = export_local(state(), export_one_file(R"(,"pandoc":{"format":"docx"})"), out("nopandoc"), "  ", "");
  ASSERT_TRUE(no_program) << no_program.error().key;
  EXPECT_EQ(keys_at(*no_program, "convert_errors"), std::vector<std::string>{"NOT_AVAILABLE.pandoc_local"});
  EXPECT_EQ(count_at(*no_program, "converted"), 0u);
  EXPECT_TRUE(fs::exists(out("nopandoc") + "/alles.md"));

  // The folder is checked after the settings, before anything is written.
  EXPECT_EQ(key_of(export_local(state(), export_one_file(), " \t ", "", "")), "INVALID.export_dir_missing");
  // Settings and folder are both wrong here, and the key shows which is looked at first.
  EXPECT_EQ(key_of(export_local(state(), js(R"({"split":"irgendwie"})"), " ", "", "")), "INVALID.export_split");
  // Existing files are not replaced unless the settings say so.
  EXPECT_EQ(key_of(export_local(state(), export_one_file(), out("plain"), "", "")), "CONFLICT.export_files_exist");
}

TEST_F(ExportRunsFx, StoredTemplateIsWrittenIntoTheTemplateFolder) {
  ASSERT_EQ(key_of(open_single()), "ok");
  fill({"Eins\n\nText"});
  orvtest::write_file(tmp_ / "vorlage.html", "$body$\n");
  auto tpl = export_template_save(state(), std::nullopt, "Vorlage", (tmp_ / "vorlage.html").string());
  ASSERT_TRUE(tpl) << tpl.error().key;
  const std::string spec = R"(,"pandoc":{"format":"html5","template":)" + std::to_string(*tpl) + "}";
  // The program is empty, yet the template has to appear: it is written before the program is
  // looked at. The blanks around the folder have to be trimmed.
  auto report = export_local(state(), export_one_file(spec), out("mit-vorlage"), "", " " + out("vorlagen") + " ");
  ASSERT_TRUE(report) << report.error().key;
  // The file is named after the template's anchor and its original name, so anchor 5 would give
  // "5_vorlage.html". Two templates of the same file name therefore do not overwrite each other.
  EXPECT_EQ(orvtest::read_file(out("vorlagen") + "/" + std::to_string(*tpl) + "_vorlage.html"), "$body$\n");
  // Without a folder the database's own template folder is used.
  ASSERT_TRUE(export_local(state(), export_one_file(spec), out("ohne-ordner"), "", ""));
  EXPECT_TRUE(fs::exists(tmp_ / "single" / "vorlagen" / (std::to_string(*tpl) + "_vorlage.html")));
  // An unknown template fails although the Markdown is written.
  auto unknown = export_local(state(), export_one_file(R"(,"pandoc":{"format":"html5","template":77})"), out("unbekannt"),
                              "", out("vorlagen"));
  // The template is looked up after the export itself, which is why the call fails and the
  // Markdown file is there all the same.
  EXPECT_EQ(key_of(unknown), "NOT_FOUND.export_template");
  EXPECT_TRUE(fs::exists(out("unbekannt") + "/alles.md"));
}

TEST_F(ExportRunsFx, SessionModesDecideWhereTheLocalRunGoes) {
  // With neither a mirror nor a session there is no store to export from.
  EXPECT_EQ(key_of(export_local(state(), export_one_file(), out("none"), "", "")), "NOT_AVAILABLE.no_session");
  ASSERT_NO_FATAL_FAILURE(server_ubahn(3, "eins"));
  ASSERT_TRUE(server_side().put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, "Vom Server"));

  ASSERT_EQ(key_of(open_hosted()), "ok");
  EXPECT_EQ(key_of(export_local(state(), export_one_file(), out("hosted"), "", "")), "NOT_AVAILABLE.run_on_server");
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return open_remote_bare(); }));
  EXPECT_EQ(key_of(export_local(state(), export_one_file(), out("remote"), "", "")), "NOT_AVAILABLE.run_on_server");
  // Both sessions were refused before the export began, so not even the folder was made.
  EXPECT_FALSE(fs::exists(out("hosted")));
  EXPECT_FALSE(fs::exists(out("remote")));

  // A client exports its mirror, pulled first.
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return connect_client(); }));
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  // Changed on the server after the client's last pull. Only the pull inside export_local can
  // bring "Neuer Stand" into the file.
  ASSERT_TRUE(server_side().put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, "Neuer Stand"));
  auto client = export_local(state(), export_one_file(), out("client"), "", "");
  ASSERT_TRUE(client) << client.error().key;
  EXPECT_NE(orvtest::read_file(out("client") + "/alles.md").find("Neuer Stand"), std::string::npos);

  // Local changes waiting for the server refuse the run, in client and offline sessions.
  ASSERT_TRUE(drafts_db()->save(model::Addr{3, 1, 100000000, model::Lane::NL}, "Eins lokal", std::nullopt));
  // The same address in the other lane is a draft of its own, so the count below is 2.
  ASSERT_TRUE(drafts_db()->save(model::Addr{3, 1, 100000000, model::Lane::NR}, "Zwei lokal", std::nullopt));
  for (const char* mode : {"client", "offline"}) {
    SCOPED_TRACE(mode);
    // The drafts saved in the client session are still there after going offline, and the second
    // round has to count the same two.
    if (std::string(mode) == "offline") {
      ASSERT_NO_FATAL_FAILURE(reopen([&] { return go_offline(); }));
    }
    auto refused = export_local(state(), export_one_file(), out(std::string("drafts-") + mode), "", "");
    ASSERT_EQ(key_of(refused), "CONFLICT.export_sync_first");
    EXPECT_EQ(refused.error().params.at("count"), "2");
    EXPECT_FALSE(fs::exists(out(std::string("drafts-") + mode)));
  }
  // The opened stores of the mirror kind export what they hold.
  ASSERT_NO_FATAL_FAILURE(reopen([&] { return open_conn_mirror(); }));
  // The two drafts above do not stop this run: the check concerns sessions that have a drafts
  // database open.
  auto mirror = export_local(state(), export_one_file(), out("mirror"), "", "");
  ASSERT_TRUE(mirror) << mirror.error().key;
  EXPECT_EQ(at(*mirror, "entries").dump(), "1");
}

// A client's images come from its blob store, downloaded when missing.
TEST_F(ExportRunsFx, ClientDownloadsTheImagesItLacks) {
  ASSERT_NO_FATAL_FAILURE(server_ubahn(3, "eins"));
  ASSERT_TRUE(server_side().put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, "Bild\n\n![b](BILD.png)\n"));
  // Put on the server only. The client has to fetch the file during the export, and again the link
  // and the attachment differ in case.
  server_attachment(3, 1, "bild.png", kExportPng);
  ASSERT_EQ(key_of(connect_client()), "ok");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  auto report = export_local(state(), export_one_file(), out("client-bild"), "", "");
  ASSERT_TRUE(report) << report.error().key;
  // No pandoc block, so no conversion adds notes and the list can be compared as a whole.
  EXPECT_EQ(keys_at(*report, "convert_notes"), std::vector<std::string>{"NOTE.images_copied"}) << report->dump();
  // The bytes match the server's, and the name is the one written in the text.
  EXPECT_EQ(orvtest::read_file(out("client-bild") + "/BILD.png"), kExportPng);
}

TEST_F(ExportRunsFx, ServerRunsForAdministratorsOnly) {
  ASSERT_NO_FATAL_FAILURE(server_ubahn(3, "eins"));
  ASSERT_TRUE(server_side().put_text(model::Addr{3, 1, 100000000, model::Lane::NL}, "Text"));
  // Lets an administrator act through a client connection, which the second case below needs.
  req::SettingsSet remote;
  remote.remote_admin = true;
  local(std::move(remote));
  // ulla may write templates (she writes realm 3), but is no administrator.
  ASSERT_EQ(key_of(connect_client()), "ok");
  // Stored by an account that is no administrator; the server runs below have to refuse it as a
  // template.
  orvtest::write_file(tmp_ / "fremd.html", "<html>$body$</html>\n");
  auto by_ulla = export_template_save(state(), std::nullopt, "Fremd", (tmp_ / "fremd.html").string());
  ASSERT_TRUE(by_ulla) << by_ulla.error().key;
  EXPECT_EQ(key_of(export_server(state(), export_one_file())), "PERMISSION_DENIED.admin_only");

  // `overwrite` is set so that an existing file cannot be the reason for the refusal. What remains
  // is the template of a non-administrator used with a PDF engine.
  const std::string untrusted =
      R"(,"overwrite":true,"pandoc":{"format":"pdf","pdf_engine":"weasyprint","template":)" + std::to_string(*by_ulla) + "}";
  struct Case {
    const char* mode;
    std::function<CmdResult<SessionInfo>()> open;
  };
  const Case cases[] = {
      {"hosted", [&] { return open_hosted(); }},
      {"client admin",
       [&] { return connect_client(server::testutil::kAdmin, server::testutil::kAdminPassword); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(reopen(c.open));
    // Both cases write the same "server.md", so without `overwrite` the second would stop at the
    // first one's file.
    auto reply = export_server(state(), js(R"({"realms":[3],"split":"one","overwrite":true,"pattern":"server.md"})"));
    ASSERT_TRUE(reply) << reply.error().key << " " << reply.error().message;
    EXPECT_EQ(at(*reply, "ok").dump(), "true");
    EXPECT_EQ(at(*reply, "entries").dump(), "1");
    EXPECT_EQ(count_at(*reply, "files"), 1u);
    // The caller is an administrator in both cases; what counts is who stored the template.
    EXPECT_EQ(key_of(export_server(state(), export_one_file(untrusted))), "PERMISSION_DENIED.export_template_untrusted");
  }
}

// Whatever the settings split the files by, the print is the whole
// selection in one text.
TEST_F(ExportRunsFx, PrintTextIsTheWholeSelectionWhateverTheSplit) {
  ASSERT_EQ(key_of(open_single()), "ok");
  fill({"Erster Text", "Zweiter Text"});
  // Taken as given, these settings would make several files: one per u-Bahn, per anchor, per
  // version and lane, or, with max_bytes 1, a new one for nearly each text. The first has no split
  // or pattern at all.
  const char* specs[] = {
      R"({"realms":[3]})",
      R"({"realms":[3],"split":"ubahn","pattern":"x_{u}.md"})",
      R"({"realms":[3],"split":"anchor","pattern":"x_{u}_{anker}.md","max_bytes":1})",
      R"({"realms":[3],"split":"version","lanes":"both","split_lane":true,"pattern":"{u}{anker}{version}{seite}.md"})",
  };
  const std::set<std::string> before = print_folders_now();
  for (const char* spec : specs) {
    SCOPED_TRACE(spec);
    auto text = export_print_text(state(), js(spec));
    ASSERT_TRUE(text) << text.error().key << " " << text.error().message;
    // The second search starts where the first text was found, so the order of the texts is
    // checked as well as their presence.
    const size_t first = text->find("Erster Text");
    EXPECT_NE(first, std::string::npos) << *text;
    EXPECT_NE(text->find("Zweiter Text", first), std::string::npos) << *text;
  }
  // Four prints have run, and none may have left its folder behind.
  EXPECT_EQ(print_folders_now(), before);
}

TEST_F(ExportRunsFx, PrintTextUpToItsLimitLeavesNoFolder) {
  ASSERT_EQ(key_of(open_hosted()), "ok");
  // Printing needs a store this process reads directly; a hosted session is refused even though
  // the text would come from this computer.
  EXPECT_EQ(key_of(export_print_text(state(), export_one_file())), "NOT_AVAILABLE.print_on_server");

  ASSERT_NO_FATAL_FAILURE(reopen([&] { return open_single(); }));
  // Two chunks and one letter make 16000001 bytes of text, which is below the limit of 20971520
  // and leaves room to grow to it exactly.
  const std::string chunk(8000000, 'a');
  fill({chunk, chunk, "b"});
  // Headings are off so that the print begins with the text itself. Pattern and pandoc block are
  // there to show that printing ignores them.
  const Json spec = js(R"({"realms":[3],"split":"one","pattern":"x{u}.md","headings":"none",)"
                       R"("pandoc":{"format":"docx"}})");
  const std::set<std::string> before = print_folders_now();
  auto first = export_print_text(state(), spec);
  ASSERT_TRUE(first) << first.error().key;
  ASSERT_LT(first->size(), kPrintMax);
  EXPECT_TRUE(first->starts_with("aaaa"));
  EXPECT_NE(first->find('b'), std::string::npos);

  // The third text grows until the print is exactly at its limit.
  const size_t missing = kPrintMax - first->size();
  put(3, "b" + std::string(missing, 'c'));
  auto exact = export_print_text(state(), spec);
  ASSERT_TRUE(exact) << exact.error().key;
  EXPECT_EQ(exact->size(), kPrintMax);
  // One byte more than the print that has just passed.
  put(3, "b" + std::string(missing + 1, 'c'));
  EXPECT_EQ(key_of(export_print_text(state(), spec)), "INVALID.print_too_large");
  // Covers the refused print too: its file was written before the size was checked, and the folder
  // still has to go.
  EXPECT_EQ(print_folders_now(), before);
}

TEST_F(ExportRunsFx, PandocProbe) {
  // Touches no application state: no session needed.
  const std::optional<std::string> found = export_::find_program("pandoc");
  auto searched = pandoc_probe("  ");
  // The test runs with or without pandoc installed; without it, a blank path has to give the key
  // for a program not found.
  if (!found) {
    EXPECT_EQ(key_of(searched), "NOT_AVAILABLE.pandoc_not_found");
  } else {
    ASSERT_TRUE(searched) << searched.error().key;
    EXPECT_EQ(searched->path, *found);
    auto trimmed = pandoc_probe(" \t" + *found + "  ");
    ASSERT_TRUE(trimmed) << trimmed.error().key;
    EXPECT_EQ(trimmed->path, *found);
    EXPECT_TRUE(trimmed->version.starts_with("pandoc")) << trimmed->version;
    std::vector<std::string> sorted = trimmed->formats;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // Sorting and removing duplicates must change nothing, so the formats have to come sorted and
    // each just once.
    EXPECT_EQ(trimmed->formats, sorted);
    for (const char* f : {"docx", "html5", "pdf"}) {
      // binary_search needs a sorted range, which is why it goes over `sorted` and not over the
      // probe's own list.
      EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), std::string(f))) << f;
    }
    const Json j = trimmed->to_json();
    EXPECT_EQ(text_at(j, "path"), *found);
    EXPECT_EQ(count_at(j, "formats"), sorted.size());
    ASSERT_EQ(count_at(j, "engines"), trimmed->engines.size());
    for (const auto& [name, path] : trimmed->engines) {
      // The engines are reported with paths, and each has to name a file that exists.
      EXPECT_TRUE(fs::exists(path)) << name;
    }
  }

  const fs::path fake = tmp_ / "pandoc";
  // Starts and ends normally but does not call itself pandoc, which has to be told apart from a
  // program that cannot be started.
  orvtest::write_file(fake, "#!/bin/sh\necho 'hallo 1.0'\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0700), 0);
  const fs::path not_exec = tmp_ / "nicht-ausfuehrbar";
  // Its output would begin like pandoc's, but the file is not made executable, so it must fail at
  // the start and not at the name.
  orvtest::write_file(not_exec, "#!/bin/sh\necho pandoc 3\n");
  struct Case {
    std::string path;
    const char* key;
  };
  const Case cases[] = {
      {fake.string(), "INVALID.not_pandoc"},
      {(tmp_ / "fehlt").string(), "INVALID.pandoc_start"},
      {tmp_.path().string(), "INVALID.pandoc_start"},
      {not_exec.string(), "INVALID.pandoc_start"},
  };
  for (const Case& c : cases) {
    // The leading blanks must not reach the error: its "program" is the trimmed path.
    auto r = pandoc_probe("  " + c.path);
    ASSERT_EQ(key_of(r), c.key) << c.path;
    EXPECT_EQ(r.error().params.at("program"), c.path);
  }
}

}  // namespace
}  // namespace orvalin::desktop
