/*
 * Runs the template and export-realm calls of Store, each test on its own StoreFx store. Anchor n
 * starts at v n * 100'000'000, so the expected values show which anchor a write landed on. The
 * template tests look at position, listing order and the absence of journal rows, while the export
 * tests compare exact journal lines and so pin the number and order of writes. fx.raw plants cells
 * that template_save would not write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store_testutil.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using ladestation::Rules;
using ladestation::Template;
using model::Addr;
using model::Lane;
using store_test::StoreFx;

// The levels let a test tell apart two templates of the same name.
Template tpl(std::string name, std::vector<uint8_t> levels = {1}) {
  return Template{std::move(name), *Rules::from_levels(levels, {})};
}

// Gives "anchor:name" in the order of templates(), so one comparison covers both position and
// sorting.
std::vector<std::string> listed(Store& s) {
  auto r = s.templates();
  EXPECT_TRUE(r) << r.error().to_string();
  std::vector<std::string> out;
  for (const auto& [v, t] : *r) out.push_back(std::to_string(v / kAnchorStride) + ":" + t.name);
  return out;
}

TEST(Templates, SaveReplacesByTrimmedNameAndListsByLowerName) {
  StoreFx fx;
  Store& s = fx.st();
  EXPECT_TRUE(listed(s).empty());
  const uint64_t head = s.journal_head();
  EXPECT_EQ(*s.template_save(tpl("Kapitel")), 100'000'000u);
  // Trimmed, the name equals the first one, so the cell is overwritten in place. The next save
  // differs in case and gets a new anchor.
  EXPECT_EQ(*s.template_save(tpl(" Kapitel ", {2})), 100'000'000u);
  EXPECT_EQ(*s.template_save(tpl("kapitel")), 200'000'000u);
  EXPECT_EQ(*s.template_save(tpl("Abschnitt")), 300'000'000u);
  // "abschnitt" sorts first; Kapitel and kapitel share the key "kapitel" and stay in the order of
  // their anchors, 1 before 2.
  EXPECT_EQ(listed(s), (std::vector<std::string>{"3:Abschnitt", "1:Kapitel", "2:kapitel"}));
  auto all = s.templates();
  // Index 1 is Kapitel; level 2 shows that the second save replaced the rules too.
  EXPECT_EQ(all->at(1).second.rules.heading_levels(), std::vector<uint8_t>{2});
  EXPECT_EQ(s.journal_head(), head);  // no journal rows

  // Blanks are trimmed but case counts, so this removes anchor 2 and leaves Kapitel.
  EXPECT_EQ(*s.template_delete("  kapitel"), true);
  EXPECT_EQ(*s.template_delete("kapitel"), false);
  EXPECT_EQ(listed(s), (std::vector<std::string>{"3:Abschnitt", "1:Kapitel"}));
  EXPECT_EQ(coded(s.template_save(tpl(std::string(101, 'a')))), "INVALID.template_name");
  EXPECT_EQ(coded(s.template_save(Template{"x", Rules{}})), "INVALID.ls_no_rules");
}

TEST(Templates, NextVAboveEveryLiveCell) {
  StoreFx fx;
  Store& s = fx.st();
  EXPECT_EQ(*s.template_save(tpl("a")), 100'000'000u);
  // A cell that is no template still counts for the next free v, and is not
  // listed; cells below the first anchor are ignored.
  fx.raw(kSystemRealm, 1, 300'000'000, Lane::NL, orvdb::val::Val("not a template"));
  // This one would parse as a template; only its v of 5, below the first anchor, keeps it out of
  // the list.
  fx.raw(kSystemRealm, 1, 5, Lane::NL, orvdb::val::Val(*tpl("low").to_cell()));
  EXPECT_EQ(listed(s), std::vector<std::string>{"1:a"});
  EXPECT_EQ(*s.template_save(tpl("b")), 400'000'000u);
  // A v inside anchor 4 is rounded down before the stride is added, hence 500'000'000 and not
  // 500'000'017.
  fx.raw(kSystemRealm, 1, 400'000'017, Lane::NL, orvdb::val::Val(7));
  EXPECT_EQ(*s.template_save(tpl("c")), 500'000'000u);
}

TEST(Templates, ReadOnlyStoresRefuse) {
  StoreFx mirror(StoreRole::mirror);
  EXPECT_EQ(coded(mirror.st().template_save(tpl("a"))), "READ_ONLY.mirror");
  // The write check comes before any lookup: deleting an unknown name would otherwise return
  // false.
  EXPECT_EQ(coded(mirror.st().template_delete("a")), "READ_ONLY.mirror");
  EXPECT_EQ(coded(mirror.st().export_init("u")), "READ_ONLY.mirror");
  EXPECT_EQ(coded(mirror.st().export_item_save(1, std::nullopt, "x", "u")), "READ_ONLY.mirror");
  EXPECT_EQ(coded(mirror.st().export_item_delete(1, 1, "u")), "READ_ONLY.mirror");

  StoreFx fx;
  ASSERT_TRUE(fx.st().template_save(tpl("a")));
  // Copied, because the store it comes from is closed and reset before the directory is opened
  // again.
  const auto dir = fx.st().dir();
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  auto archive = Store::open_archive(dir);
  ASSERT_TRUE(archive);
  EXPECT_EQ(coded(archive->template_save(tpl("b"))), "READ_ONLY.archive");
  EXPECT_EQ(coded(archive->template_delete("a")), "READ_ONLY.archive");
  // Listing needs no write access and still works on an archive.
  EXPECT_EQ(listed(*archive), std::vector<std::string>{"1:a"});
}

TEST(ExportRealm, FirstSaveSetsUpTheRealm) {
  StoreFx fx;
  Store& s = fx.st();
  const uint64_t head = s.journal_head();
  auto a = s.export_item_save(1, std::nullopt, "profile v1", "anna");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(*a, 1u);
  // The realm and both u-Bahn heads come first, then the realm's own head, kept at u 44452 of
  // realm 44450. The entry is last, after a second write of the head of u 1.
  EXPECT_EQ(fx.journal_after(head),
            (std::vector<std::string>{"realm_create R44452 u0 v0 NL", "put R44452 u1 v2 NL", "put R44452 u2 v2 NL",
                                      "put R44450 u44452 v1 NL", "put R44452 u1 v2 NL",
                                      "put R44452 u1 v100000000 NL"}));
  auto rh = s.realm_head(kExportRealm);
  ASSERT_TRUE(rh && *rh);
  EXPECT_EQ((*rh)->short_, "Export");
  EXPECT_EQ((*rh)->long_, "Exportprofile und Vorlagen (Orvalin)");
  EXPECT_EQ((*rh)->counter, 2u);
  auto u2 = s.u_head(kExportRealm, 2);
  ASSERT_TRUE(u2 && *u2);
  EXPECT_EQ((*u2)->short_, "Vorlagen");
  EXPECT_EQ((*u2)->long_, "Pandoc-Vorlagen");

  // export_init on an existing realm writes nothing.
  const uint64_t after = s.journal_head();
  EXPECT_EQ(*s.export_init("anna"), after);
}

TEST(ExportRealm, VersionsAndDeletes) {
  StoreFx fx;
  Store& s = fx.st();
  // With no export realm yet, a delete reports a missing entry and does not set the realm up,
  // unlike a save.
  EXPECT_EQ(coded(s.export_item_delete(1, 1, "anna")), "NOT_FOUND.export_entry anchor=1");
  ASSERT_TRUE(s.export_init("anna"));
  EXPECT_EQ(*s.export_item_save(1, std::nullopt, "p1", "anna"), 1u);
  EXPECT_EQ(*s.export_item_save(1, 1, "p1b", "anna"), 1u);
  EXPECT_EQ(*s.export_item_save(1, 1, "p1c", "anna"), 1u);
  // Each u-Bahn numbers its entries separately, so the first one in u 2 is 1 again.
  EXPECT_EQ(*s.export_item_save(2, std::nullopt, "t1", "anna"), 1u);
  // Versions of anchor 1 follow each other from 100'000'000. The row at v 2 is the u-Bahn head; it
  // is read back here, as its text is not what this test checks.
  EXPECT_EQ(*s.list(kExportRealm, 1, Lane::NL),
            (std::vector<std::pair<uint64_t, std::string>>{
                {2, *s.read_raw(Addr{kExportRealm, 1, 2, Lane::NL}).value()},
                {100'000'000, "p1"},
                {100'000'001, "p1b"},
                {100'000'002, "p1c"}}));
  // A caller cannot choose a number: saving to an anchor that has no version fails instead of
  // creating it.
  EXPECT_EQ(coded(s.export_item_save(1, 5, "x", "anna")), "NOT_FOUND.export_entry anchor=5");
  EXPECT_EQ(coded(s.export_item_save(3, std::nullopt, "x", "anna")), "INVALID.export_u");

  const uint64_t head = s.journal_head();
  auto del = s.export_item_delete(1, 1, "anna");
  ASSERT_TRUE(del);
  EXPECT_EQ(fx.journal_after(head),
            (std::vector<std::string>{"delete R44452 u1 v100000000 NL", "delete R44452 u1 v100000001 NL",
                                      "delete R44452 u1 v100000002 NL"}));
  EXPECT_EQ(*del, s.journal_head());
  // The counter stays: a new entry gets a new number.
  EXPECT_EQ(*s.export_item_save(1, std::nullopt, "p2", "anna"), 2u);
  // The delete in u 1 leaves the entry with the same anchor number in u 2 alone.
  EXPECT_EQ(s.list(kExportRealm, 2, Lane::NL)->back().second, "t1");
}

TEST(ExportRealm, AnchorZeroIsNoEntry) {
  StoreFx fx;
  Store& s = fx.st();
  ASSERT_TRUE(s.export_init("anna"));
  const uint64_t head = s.journal_head();
  // The u-Bahn head lives at v 2 of anchor 0; it is never an entry.
  EXPECT_EQ(coded(s.export_item_delete(1, 0, "anna")), "NOT_FOUND.export_entry anchor=0");
  EXPECT_EQ(coded(s.export_item_save(1, 0, "x", "anna")), "NOT_FOUND.export_entry anchor=0");
  EXPECT_EQ(s.journal_head(), head);
  EXPECT_TRUE(*s.u_head(kExportRealm, 1));
}

}  // namespace
}  // namespace orvalin::store
