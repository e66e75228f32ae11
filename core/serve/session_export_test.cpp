// An export written through a local session, the way the command line and
// the desktop program's single mode reach it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/serve/session.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

namespace orvalin::session {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
namespace req = protocol::req;

// The store is made and closed before the session opens the same directory, because opening it for
// writing takes the store's writer lock.
TEST(LocalSessionExport, RunWritesTheStoresExport) {
  orvtest::TempDir dir;
  const auto store_dir = dir / "s";
  const auto out = dir / "export" / "today";
  {
    auto created = store::Store::create(store_dir, store::StoreRole::local);
    ASSERT_TRUE(created) << coded(created);
    ASSERT_TRUE(created->create_realm_owned(3, "notes", "", "anna", std::nullopt));
    ASSERT_TRUE(std::move(*created).close());
  }
  auto s = Session::open_local(store_dir, "anna");
  ASSERT_TRUE(s) << coded(s);
  ASSERT_TRUE(s->put_text(Addr{3, 1, 100000000, Lane::NL}, "# Start\nfirst"));
  // Version 100000000 appears in the export as Anchor 1 and 200000000 as Anchor 2, both as V1; the
  // heading takes the first line without its #, while the text below keeps it.
  ASSERT_TRUE(s->put_text(Addr{3, 1, 200000000, Lane::NL}, "second\n"));
  req::ExportConfigSet config;
  config.export_dir = out.string();
  ASSERT_TRUE(s->execute(config));

  req::ExportRun run;
  run.spec = orvdb::val::Val::from_json(R"({"headings":"full","pattern":"{realmname}-{u}.md"})").value();
  auto r = s->execute(run);
  ASSERT_TRUE(r) << coded(r);
  // Two entries but one file: the pattern names the realm and u, which both anchors share, so they
  // land together in notes-1.md.
  EXPECT_EQ(*r->get("entries")->if_int(), 2);
  EXPECT_EQ(orvtest::read_file(out / "notes-1.md"),
            "# notes (R3)\n\n## U1\n\n### Anchor 1 \u2013 Start, Version: V1\n\n# Start\nfirst\n"
            "\n### Anchor 2 \u2013 second, Version: V1\n\nsecond\n");
  EXPECT_EQ(r->get("files")->if_list()->size(), 1u);
  // Counting the directory itself would reveal a leftover file that the reply does not list.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out)) ++n;
  EXPECT_EQ(n, 1u);

  // Planning with the spec of the run must give the name the run wrote.
  req::ExportPlan plan;
  plan.spec = run.spec;
  auto p = s->execute(plan);
  ASSERT_TRUE(p) << coded(p);
  EXPECT_EQ(*p->get("files")->if_list()->at(0).get("name")->if_str(), "notes-1.md");
  ASSERT_TRUE(std::move(*s).close());
}

}  // namespace
}  // namespace orvalin::session
