/*
 * Runs Markdown imports against a real local store and against a fake drafts database, then reads
 * the cells back to compare them with the input. The fixture builds a fresh store whose realm 5
 * holds three empty u-Bahns, and the tests address these by number. Refusals are checked by their
 * error code and by an unchanged journal head, cell count or batch count. The last two tests go
 * the whole way round: import a file, export it by snapshot, outline or export run, and compare
 * the bytes.
 */
#include "core/serve/ladestation_apply.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/docs/drafts_testutil.h"
#include "core/docs/views.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::ladestation {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using orvdb::val::Val;
// Piece k, counted from 1, is expected at v = k * S on lane NL.
constexpr uint64_t S = store::kAnchorStride;

// Dereferences the result unchecked, so pass only levels and custom rules that from_levels
// accepts.
Rules levels(std::vector<uint8_t> l, std::vector<std::string> custom = {}) {
  return *Rules::from_levels(l, std::move(custom));
}

// The store is created and closed before the session opens the same directory. dir is declared
// before s, so the session is destroyed first and the directory after it.
struct Fx {
  orvtest::TempDir dir;
  std::optional<session::Session> s;
  Fx() {
    auto created = store::Store::create(dir / "store", store::StoreRole::local);
    EXPECT_TRUE(created && std::move(*created).close());
    auto opened = session::Session::open_local(dir / "store", "anna");
    EXPECT_TRUE(opened) << opened.error();
    s.emplace(std::move(*opened));
    EXPECT_TRUE(s->realm_create(5, "Notes"));
    // Gives u-Bahns 1 to 3, each with nothing but its head cell; tests that expect a cell count of
    // 1 build on this.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(s->execute(protocol::req::UbahnCreate{.realm = 5}));
  }
  std::vector<std::pair<uint64_t, std::string>> nl(uint64_t u) { return *s->list(5, u, Lane::NL); }
  std::string file(const std::string& name) {
    std::ifstream f(dir / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The source name and user given here reappear in the meta cell's JSON, which the first test
  // compares literally.
  static ImportTarget target(uint64_t u, std::optional<std::string> sha = std::nullopt) {
    return ImportTarget{"book.md", "anna", 5, u, std::move(sha)};
  }
};

// The meta cell without its time stamp.
std::string meta_without_time(const std::string& cell) {
  auto v = Val::from_json(cell);
  EXPECT_TRUE(v);
  // Takes the last entry of the outer object, so "ladestation" must stay the last key of the meta
  // cell. ts_ms is removed because it differs from run to run.
  auto* ls = v->if_dict()->back().second.if_dict();
  std::erase_if(*ls, [](const auto& p) { return p.first == "ts_ms"; });
  return *v->to_json();
}

TEST(LadestationApply, StoreImportWritesMetaAndPiecesAndReadsBack) {
  Fx fx;
  const std::string md = "intro\n# A\ntext\n# B\n![x](y)\n";
  const uint64_t head = fx.s->status()->second;
  // The levels are passed as 2, 1 and are expected in the meta cell in ascending order, as [1,2].
  auto r = apply(*fx.s, nullptr, md, levels({2, 1}), Fx::target(1, file_hash(md)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->anchors, 3u);
  ASSERT_TRUE(r->journal_range);
  // The second part of status() is the journal head, so the import's first entry must be the next
  // number after it.
  EXPECT_EQ(r->journal_range->first, head + 1);
  EXPECT_EQ(r->journal_range->second, fx.s->status()->second);
  auto cells = fx.nl(1);
  // Five cells: the meta cell, the head and three anchors. The text before the first heading is a
  // piece of its own.
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_EQ(cells[0].first, 1u);
  EXPECT_EQ(cells[1].first, 2u);  // the u-Bahn head
  // The 27 bytes of md are cut at offsets 6 and 15 into pieces of 6, 9 and 12 bytes, with no byte
  // lost or repeated.
  EXPECT_EQ(cells[2], (std::pair<uint64_t, std::string>{S, "intro\n"}));
  EXPECT_EQ(cells[3], (std::pair<uint64_t, std::string>{2 * S, "# A\ntext\n"}));
  EXPECT_EQ(cells[4], (std::pair<uint64_t, std::string>{3 * S, "# B\n![x](y)\n"}));
  EXPECT_EQ(meta_without_time(cells[0].second),
            R"({"format":"orvalin-metaanker-1","ladestation":{"anchors":3,"bytes":)" + std::to_string(md.size()) +
                R"(,"rules":{"custom":[],"headings":[1,2]},"sha256":")" + file_hash(md) +
                R"(","source":"book.md","user":"anna"}})");
  // The u-Bahn head now counts the anchors.
  auto ubahns = fx.s->execute(protocol::req::UbahnList{.realm = 5});
  ASSERT_TRUE(ubahns);

  // A second import into the same u-Bahn is refused by the store.
  EXPECT_EQ(coded(apply(*fx.s, nullptr, md, levels({1}), Fx::target(1))), "NOT_FREE.ubahn_written realm=5 u=1");
}

TEST(LadestationApply, RefusalsWriteNothing) {
  Fx fx;
  const std::string md = "# A\nx\n";
  const uint64_t head = fx.s->status()->second;
  std::string changed = md;
  // Index 4 is the x after the newline. The length stays the same, so only the hash can show the
  // change.
  changed[4] = 'y';
  EXPECT_EQ(coded(apply(*fx.s, nullptr, changed, levels({1}), Fx::target(1, file_hash(md)))),
            "CONFLICT.ladestation_changed");
  EXPECT_EQ(coded(apply(*fx.s, nullptr, md, levels({1}), Fx::target(1, ""))), "CONFLICT.ladestation_changed");
  // The byte order mark is valid UTF-8, so the refusal comes from the analysis and not from the
  // later UTF-8 check.
  EXPECT_EQ(coded(apply(*fx.s, nullptr, "\xEF\xBB\xBF" + md, levels({1}), Fx::target(1))), "INVALID.ls_bom");
  EXPECT_EQ(coded(apply(*fx.s, nullptr, "x\n", levels({1}), Fx::target(1))), "INVALID.ls_no_boundary");
  EXPECT_EQ(coded(apply(*fx.s, nullptr, "# A\n```\n", levels({1}), Fx::target(1))),
            "INVALID.ls_unclosed_fence line=2");
  EXPECT_EQ(coded(apply(*fx.s, nullptr, md, Rules{}, Fx::target(1))), "INVALID.ls_no_rules");
  // One check after all the refusals is enough: a write by any of them would have moved the
  // journal head or added a cell beside the u-Bahn's own head.
  EXPECT_EQ(fx.s->status()->second, head);
  EXPECT_EQ(fx.nl(1).size(), 1u);
  // Warnings do not stop an import; without a hash it goes ahead.
  auto r = apply(*fx.s, nullptr, "# A\nt\n===\n![i](j)\n", levels({1}), Fx::target(1));
  ASSERT_TRUE(r) << r.error();
  // Only "# A" opens a piece here; the line underlined with === does not start a second one.
  EXPECT_EQ(r->anchors, 1u);
}

TEST(LadestationApply, ReadBackCheck) {
  const std::string a = "a", b = "b";
  // The second cell is on lane NR although the list read back carries no lanes: verify must accept
  // it all the same.
  const std::vector<Written> w = {{1, Lane::NL, a}, {S, Lane::NR, b}};
  EXPECT_TRUE(verify(w, {{1, "a"}, {S, "b"}}));
  EXPECT_EQ(coded(verify(w, {{1, "a"}})), "INTERNAL.ladestation_readback");
  EXPECT_EQ(coded(verify(w, {{1, "a"}, {S, "c"}})), "INTERNAL.ladestation_readback");
  // Same count and same texts, but the second v is off by one.
  EXPECT_EQ(coded(verify(w, {{1, "a"}, {S + 1, "b"}})), "INTERNAL.ladestation_readback");
  EXPECT_EQ(coded(verify(w, {{1, "a"}, {S, "b"}, {2 * S, "x"}})), "INTERNAL.ladestation_readback");
}

TEST(LadestationApply, DraftsImportAndFreeCheck) {
  Fx fx;
  drafts_test::FakeDrafts d;
  const std::string md = "# A\n# B\n";
  auto r = apply(*fx.s, &d, md, levels({1}), Fx::target(1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->journal_range);
  EXPECT_EQ(r->anchors, 2u);
  EXPECT_EQ(d.batches, 1);
  // The meta cell and two anchors, all saved in a single batch.
  ASSERT_EQ(d.pending.size(), 3u);
  EXPECT_EQ((d.pending.at(Addr{5, 1, S, Lane::NL})), "# A\n");
  EXPECT_EQ((d.pending.at(Addr{5, 1, 2 * S, Lane::NL})), "# B\n");
  EXPECT_EQ(fx.nl(1).size(), 1u);  // nothing reached the store

  // Not free: a pending change in the u-Bahn, a cell on either lane.
  EXPECT_EQ(coded(apply(*fx.s, &d, md, levels({1}), Fx::target(1))), "NOT_FREE.ubahn realm=5 u=1");
  // The note is on NR, a lane the import never writes, and still makes u-Bahn 2 occupied. It is in
  // the store, so the answer is the same with and without drafts.
  ASSERT_TRUE(fx.s->put_text(Addr{5, 2, 7, Lane::NR}, "note"));
  EXPECT_EQ(*u_is_free(*fx.s, &d, 5, 2), false);
  EXPECT_EQ(*u_is_free(*fx.s, nullptr, 5, 2), false);
  EXPECT_EQ(*u_is_free(*fx.s, &d, 5, 3), true);
  EXPECT_EQ(coded(apply(*fx.s, &d, md, levels({1}), Fx::target(2))), "NOT_FREE.ubahn realm=5 u=2");
  // Both refusals came before save_new_batch, so the count is still that of the first import.
  EXPECT_EQ(d.batches, 1);

  // A realm made offline: the server is not asked (it does not know realm 9).
  EXPECT_FALSE(u_is_free(*fx.s, &d, 9, 1));
  // Once the realm counts as local, the session is no longer listed and only pending drafts
  // decide. Those in d belong to realm 5, so u-Bahn 1 of realm 9 is free.
  d.local_realms.insert(9);
  EXPECT_EQ(*u_is_free(*fx.s, &d, 9, 1), true);
  ImportTarget t{"x.md", "anna", 9, 1, std::nullopt};
  // With a local realm the free check, the write and the read-back all go through the drafts, so
  // the session need not know realm 9.
  ASSERT_TRUE(apply(*fx.s, &d, md, levels({1}), t));
  EXPECT_EQ(d.batches, 2);

  // A cell that already has a pending change elsewhere fails the batch whole.
  drafts_test::FakeDrafts other;
  other.local_realms.insert(9);
  other.pending[Addr{9, 2, S, Lane::NL}] = "mine";
  // Realm 9 is local here as well, so the one pending anchor is the only thing that can make this
  // false.
  EXPECT_EQ(*u_is_free(*fx.s, &other, 9, 2), false);
}

// Import, export in anchor order (snapshot) and in outline order: the same
// bytes; importing the export again gives the same anchors and meta cell.
TEST(LadestationApply, RoundTrip) {
  Fx fx;
  const std::string md =
      "# Erstes Kapitel\n\nText mit *Betonung*.\n\n```\n# kein Anker\n```\n"
      "# Zweites Kapitel\n## Abschnitt\nmehr\n# Drittes\n\n";
  auto first = apply(*fx.s, nullptr, md, levels({1}), Fx::target(1));
  ASSERT_TRUE(first) << first.error();
  // With level 1 only, neither the "#" line inside the code fence nor the "##" heading starts a
  // piece.
  ASSERT_EQ(first->anchors, 3u);
  std::vector<Addr> refs;
  // The snapshot is given the anchors in file order, S, 2 * S, 3 * S; the export can equal md only
  // in that order.
  for (uint64_t k = 1; k <= 3; ++k) refs.push_back(Addr{5, 1, k * S, Lane::NL});
  auto saved = snapshot::save(*fx.s, nullptr, 1, "import", std::nullopt, refs);
  ASSERT_TRUE(saved) << saved.error();
  const uint64_t v = static_cast<uint64_t>(*saved->get("v")->as_i64());
  ASSERT_TRUE(snapshot::export_snapshot(*fx.s, 1, v, fx.dir / "snap.md", false));
  EXPECT_EQ(fx.file("snap.md"), md);
  auto outlined = outline::export_ubahn(*fx.s, 5, 1, fx.dir / "outline.md", false);
  ASSERT_TRUE(outlined) << outlined.error();
  EXPECT_EQ(fx.file("outline.md"), md);

  auto again = apply(*fx.s, nullptr, fx.file("snap.md"), levels({1}), Fx::target(2));
  ASSERT_TRUE(again) << again.error();
  // Version 1 of each anchor (the snapshot froze copies above them).
  auto firsts = [&](uint64_t u) {
    auto cells = fx.nl(u);
    // Keeps the meta cell at v 1 and the multiples of S; the head at v 2 and the frozen copies
    // between the anchors drop out.
    std::erase_if(cells, [](const auto& c) { return c.first != 1 && c.first % S != 0; });
    return cells;
  };
  auto one = firsts(1), two = firsts(2);
  ASSERT_EQ(one.size(), 4u);
  ASSERT_EQ(two.size(), 4u);
  // Starts at 1 because cell 0 is the meta cell, whose time stamp differs between the two imports;
  // it is compared without it below.
  for (size_t i = 1; i < one.size(); ++i) EXPECT_EQ(one[i], two[i]);
  EXPECT_EQ(meta_without_time(one[0].second), meta_without_time(two[0].second));
}

// An imported file, exported with headings "none" into one file, is the file
// again byte for byte.
TEST(LadestationApply, ExportWithoutHeadingsGivesTheFileBack) {
  // The second text begins before any heading and has a letter of more than one byte, so a cut or
  // count by characters would show up.
  for (const std::string& md : std::vector<std::string>{
           "# Erstes Kapitel\n\nText mit *Betonung*.\n\n```\n# kein Anker\n```\n"
           "# Zweites Kapitel\n## Abschnitt\nmehr\n# Drittes\n\n",
           "Vorwort ohne Überschrift\n# A\ntext\n# B\n![x](y)\n"}) {
    // A new store for each text, so both can be imported into the empty u-Bahn 1.
    Fx fx;
    auto imported = apply(*fx.s, nullptr, md, levels({1}), Fx::target(1));
    ASSERT_TRUE(imported) << imported.error();
    protocol::req::ExportConfigSet config;
    config.export_dir = (fx.dir / "out").string();
    // The export directory is set through its own request before the run, whose spec names only
    // u-Bahns, headings and file pattern.
    ASSERT_TRUE(fx.s->execute(config));
    protocol::req::ExportRun run;
    run.spec = Val::from_json(R"({"ubahns":{"5":[1]},"headings":"none","pattern":"R{realm}-U{u}.md"})").value();
    auto r = fx.s->execute(run);
    ASSERT_TRUE(r) << coded(r);
    // The pattern R{realm}-U{u}.md gives R5-U1.md for realm 5 and u-Bahn 1.
    EXPECT_EQ(fx.file("out/R5-U1.md"), md);
  }
}

}  // namespace
}  // namespace orvalin::ladestation

#pragma GCC diagnostic pop
