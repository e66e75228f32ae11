/*
 * Checks template and profile records first as plain text, then through a real store in a
 * temporary directory, and last as files on disk. The fixture opens a local store before each of
 * its tests; the served-store test replaces it with one in the server role. The helpers save raw
 * record text, so tests can also store broken or foreign records and see how the readers treat
 * them.
 */
#include "core/export/templates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/export/convert.h"
#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::export_ {
namespace {

namespace fs = std::filesystem;
using error_test::coded;
using orvdb::val::Val;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class Templates : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it.
  void open(store::StoreRole role) {
    auto r = store::Store::create(dir / "s", role);
    ASSERT_TRUE(r) << r.error().to_string();
    s.emplace(std::move(*r));
    ASSERT_TRUE(s->export_init("t"));
  }
  void SetUp() override { open(store::StoreRole::local); }

  // Without an anchor this starts a new item; with one it adds a version to that item. The
  // function returns a value, so it can't use ASSERT and reports a failure through EXPECT and a 0
  // instead.
  uint64_t save(uint64_t u, std::optional<uint64_t> anchor, std::string_view text, std::string_view user = "t") {
    auto r = s->export_item_save(u, anchor, text, user);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  uint64_t save_template(std::string_view name, std::string_view file, std::string_view content,
                         std::optional<uint64_t> anchor = std::nullopt, std::string_view user = "t") {
    auto text = template_text(name, file, bytes(content));
    EXPECT_TRUE(text) << text.error().to_string();
    return save(kTemplatesU, anchor, text.value_or(""), user);
  }

  // Declared before the store so that it is destroyed after it: the store is gone before its
  // directory is.
  orvtest::TempDir dir;
  std::optional<store::Store> s;
};

TEST(TemplateText, RecordAndItsChecks) {
  // Both names are trimmed and the colon in the file name becomes "_". "YWJj" is the Base64 form
  // of the three bytes "abc", and the size counts those raw bytes, not the encoded text.
  auto t = template_text("  Bericht ", " Vor:lage.docx ", bytes("abc"));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t,
            R"({"data":"YWJj","f":"orvalin-export-template-1","file":"Vor_lage.docx","name":"Bericht",)"
            R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3})");
  // The limit itself is allowed: 5242880 bytes pass, and one byte more is refused.
  const std::vector<uint8_t> max(kMaxTemplateBytes, 'x');
  EXPECT_TRUE(template_text("n", "f", max));
  std::vector<uint8_t> over = max;
  over.push_back('x');
  EXPECT_EQ(coded(template_text("n", "f", over)), "INVALID.export_template_size mb=5");
  EXPECT_EQ(coded(template_text("n", "f", {})), "INVALID.export_template_size mb=5");
  EXPECT_EQ(coded(template_text(" \t", "f", bytes("x"))), "INVALID.export_template_name");
  EXPECT_EQ(coded(template_text("n", " ... ", bytes("x"))), "INVALID.export_template_file");
  // Name first, then size, then file.
  EXPECT_EQ(coded(template_text("", "..", {})), "INVALID.export_template_name");
  EXPECT_EQ(coded(template_text("n", "..", {})), "INVALID.export_template_size mb=5");
}

TEST(TemplateOf, ReadsFieldsAndRefusesForeignRecords) {
  // The digest "x" is taken over without a check, and the size -3 reads as 0.
  auto t = template_of(4, 2, R"({"data":"YWJj","f":"orvalin-export-template-1","file":"a.docx","name":"N",)"
                             R"("sha256":"x","size":-3})", true);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "N");
  EXPECT_EQ(t->file, "a.docx");
  EXPECT_EQ(t->size, 0u);
  EXPECT_EQ(t->content, bytes("abc"));
  EXPECT_EQ(t->anchor, 4u);
  EXPECT_EQ(t->version, 2u);
  // Bad data counts only when the content is asked for.
  const char* bad_data = R"({"f":"orvalin-export-template-1","data":"@@@@","size":9})";
  EXPECT_FALSE(template_of(1, 1, bad_data, true));
  ASSERT_TRUE(template_of(1, 1, bad_data, false));
  EXPECT_EQ(template_of(1, 1, bad_data, false)->size, 9u);
  // The tag is compared exactly, so another number at its end or a capital letter makes the record
  // foreign.
  EXPECT_FALSE(template_of(1, 1, R"({"f":"orvalin-export-template-2"})", false));
  EXPECT_FALSE(template_of(1, 1, R"({"f":"Orvalin-export-template-1"})", false));
  EXPECT_FALSE(template_of(1, 1, "not json", false));
}

TEST_F(Templates, ProfilesKeepReadableNewestRecords) {
  Spec spec;
  spec.realms = {3};
  spec.all_realms = false;
  auto text = profile_text("  Weekly  ", spec);
  ASSERT_TRUE(text);
  EXPECT_EQ(coded(profile_text("   ", spec)), "INVALID.export_profile_name");
  const uint64_t a = save(kProfilesU, std::nullopt, *text);
  // The tag is right but the spec can't be read, so this record must be missing from the list.
  save(kProfilesU, std::nullopt, R"({"f":"orvalin-export-profile-1","name":"bad","spec":{"lanes":"sideways"}})");
  // Neither name nor spec is present; the profile is still listed, with an empty name and a
  // default Spec.
  const uint64_t c = save(kProfilesU, std::nullopt, R"({"f":"orvalin-export-profile-1"})");
  const uint64_t d = save(kProfilesU, std::nullopt, *text);
  save(kProfilesU, d, "{broken");  // the newest version decides
  // The space after the tag is enough to make the record foreign.
  save(kProfilesU, std::nullopt, R"({"f":"orvalin-export-profile-1 ","name":"x"})");
  auto list = profiles(*s);
  ASSERT_TRUE(list);
  // Of five anchors only the first and third remain, in the order they were saved.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Weekly");
  EXPECT_EQ((*list)[0].spec, spec);
  EXPECT_EQ((*list)[0].anchor, a);
  EXPECT_EQ((*list)[0].version, 1u);
  EXPECT_EQ((*list)[1].name, "");
  EXPECT_EQ((*list)[1].spec, Spec{});
  EXPECT_EQ((*list)[1].anchor, c);
}

TEST_F(Templates, ListingAndFetchingUseTheNewestVersion) {
  const uint64_t a = save_template("A", "a.docx", "first");
  save_template("A2", "a2.docx", "second", a);
  const uint64_t b = save_template("B", "b.html", "bee");
  // This version has no tag. As the newest one it hides the readable first version of B from both
  // the listing and the fetch.
  save(kTemplatesU, b, "{}");
  auto list = templates(*s);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "A2");
  EXPECT_EQ((*list)[0].version, 2u);
  // Six is the length of "second", the content of version 2; "first" would give 5.
  EXPECT_EQ((*list)[0].size, 6u);
  EXPECT_TRUE((*list)[0].content.empty());
  auto got = template_get(*s, a);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, bytes("second"));
  EXPECT_EQ(coded(template_get(*s, b)), "NOT_FOUND.export_template anchor=" + std::to_string(b));
  EXPECT_EQ(coded(template_get(*s, 999)), "NOT_FOUND.export_template anchor=999");
}

TEST_F(Templates, MaterialisingWritesOnceAndRepairsEdits) {
  const uint64_t a = save_template("A", "Bericht.docx", "content one");
  const fs::path folder = dir / "vorlagen" / "deep";
  auto p = materialize_template(*s, a, folder);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(*p, folder / (std::to_string(a) + "_Bericht.docx"));
  EXPECT_EQ(orvtest::read_file(*p), "content one");
  const auto stamp = fs::last_write_time(*p);
  // The time is set back an hour because a rewrite would stamp the file with the current time. If
  // the old time survives the next call, nothing was written.
  fs::last_write_time(*p, stamp - std::chrono::hours(1));
  ASSERT_TRUE(materialize_template(*s, a, folder));
  EXPECT_EQ(fs::last_write_time(*p), stamp - std::chrono::hours(1)) << "an unchanged file is kept";

  // The edit changes the digest, so the next call has to restore the stored content.
  std::ofstream(*p) << "edited by hand";
  ASSERT_TRUE(materialize_template(*s, a, folder));
  EXPECT_EQ(orvtest::read_file(*p), "content one");

  save_template("A", "Bericht.docx", "content two", a);
  ASSERT_TRUE(materialize_template(*s, a, folder));
  EXPECT_EQ(orvtest::read_file(*p), "content two");

  // A link at the path is replaced, never written through.
  std::ofstream(dir / "victim") << "content two";
  // The link's target holds the very bytes of the current record. A digest read through the link
  // would match and leave the link in place, so only refusing to follow it leads to the rewrite.
  fs::remove(*p);
  fs::create_symlink(dir / "victim", *p);
  ASSERT_TRUE(materialize_template(*s, a, folder));
  EXPECT_FALSE(fs::is_symlink(*p));
  // With new content the file must be written again; were the path still a link, the change could
  // show up in "victim".
  save_template("A", "Bericht.docx", "content three", a);
  ASSERT_TRUE(materialize_template(*s, a, folder));
  EXPECT_EQ(orvtest::read_file(dir / "victim"), "content two");
  EXPECT_EQ(coded(materialize_template(*s, 77, folder)), "NOT_FOUND.export_template anchor=77");
}

// On a served store the HTML-based PDF programs take a stored template only
// when an administrator wrote it last.
TEST_F(Templates, ServedStoreTrustsOnlyTemplatesAdministratorsWroteLast) {
  // The store is destroyed before its directory is removed, then a new one is created at the same
  // path in the server role.
  s.reset();
  fs::remove_all(dir / "s");
  open(store::StoreRole::server);
  ASSERT_TRUE(s->add_user("boss", model::Role::admin, model::AccountKind::human, "x"));
  ASSERT_TRUE(s->add_user("eve", model::Role::user, model::AccountKind::human, "x"));
  const uint64_t by_admin = save_template("A", "a.html", "<html>$body$</html>", std::nullopt, "boss");
  const uint64_t by_user = save_template("B", "b.html", "<html>$body$</html>", std::nullopt, "eve");
  // The author of the newest version counts, not the creator: this template starts with the
  // administrator and is then changed by a user. The next one goes the other way and is accepted.
  const uint64_t edited = save_template("C", "c.html", "<html>$body$</html>", std::nullopt, "boss");
  save_template("C", "c.html", "<html><img src=\"/etc/passwd\">$body$</html>", edited, "eve");
  const uint64_t fixed = save_template("D", "d.html", "x", std::nullopt, "eve");
  save_template("D", "d.html", "y", fixed, "boss");
  const fs::path folder = dir / "tpl";

  // The last entry shows that a program given by its full path is treated like its bare name.
  for (const char* engine : {"weasyprint", "wkhtmltopdf", "/usr/bin/weasyprint"}) {
    EXPECT_TRUE(template_for_run(*s, by_admin, std::string(engine), folder)) << engine;
    EXPECT_TRUE(template_for_run(*s, fixed, std::string(engine), folder)) << engine;
    for (uint64_t a : {by_user, edited}) {
      EXPECT_EQ(coded(template_for_run(*s, a, std::string(engine), folder)),
                "PERMISSION_DENIED.export_template_untrusted anchor=" + std::to_string(a) + " engine=" + engine);
      // The refusal comes before anything is written, so no file for these anchors may exist in
      // the folder.
      EXPECT_FALSE(fs::exists(folder / (std::to_string(a) + "_" + (a == by_user ? "b" : "c") + ".html")));
    }
  }
  // Other programs, and no program, keep the stored template.
  EXPECT_TRUE(template_for_run(*s, by_user, std::string("pdflatex"), folder));
  EXPECT_TRUE(template_for_run(*s, edited, std::nullopt, folder));
}

// With the local role the author of a template plays no part, even for a program that is
// restricted on a served store.
TEST_F(Templates, LocalStoreUsesAnyTemplate) {
  const uint64_t a = save_template("A", "a.html", "x", std::nullopt, "someone");
  EXPECT_TRUE(template_for_run(*s, a, std::string("weasyprint"), dir / "tpl"));
}

}  // namespace
}  // namespace orvalin::export_
