// Export runs on a served store: the dispatch writes the files, the shared
// state converts them with the configured pandoc outside the server lock.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/export/templates.h"
#include "core/health/health_testutil.h"
#include "core/serve/session.h"
#include "core/serve/shared.h"
#include "core/ops/account_fixture_testutil.h"
#include "core/store/error_testutil.h"
#include "testing/testing.h"

// Only for this file (popped at its end): in a unity build others follow.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvalin::server {
namespace {

namespace fs = std::filesystem;
using error_test::coded;
using orvdb::val::Val;
namespace req = protocol::req;
using ops::testutil::kPhc;

// Records the arguments of each run; the first run answers an empty tree,
// the second writes its output file.
constexpr std::string_view kStandIn = R"(#!/bin/sh
c=CONTROL
n=$(/bin/cat "$c/count" 2>/dev/null || echo 0); n=$((n+1)); echo $n > "$c/count"
for a in "$@"; do printf '%s\n' "$a"; done > "$c/args$n"
/bin/cat > /dev/null
if [ "$2" != "json" ]; then printf '{"pandoc-api-version":[1,22,2,1],"meta":{},"blocks":[]}'; exit 0; fi
printf converted > "$5"
)";

// Gives each test a server store in a temporary folder, with an administrator, an ordinary user,
// one text and a shell script in the place of pandoc. The script leaves a run counter and its
// arguments in "ctl", which `runs` and `args` read back. A test first calls `configure`, then
// `export_run`; both go through `Shared::execute`.
class SharedExport : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "ctl");
    std::string script(kStandIn);
    // Replaces the first CONTROL, 7 characters long, which is the assignment at the top of the
    // script; the other lines use the shell variable.
    script.replace(script.find("CONTROL"), 7, (dir_ / "ctl").string());
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it can be started.
    std::ofstream(pandoc()) << script;
    fs::permissions(pandoc(), fs::perms::owner_all);

    auto created = store::Store::create(dir_ / "s", store::StoreRole::server);
    ASSERT_TRUE(created) << coded(created);
    store::Store& st = *created;
    ASSERT_TRUE(st.create_realm_owned(3, "notes", "", "boss", std::nullopt));
    ASSERT_TRUE(st.add_user("boss", model::Role::admin, model::AccountKind::human, kPhc));
    ASSERT_TRUE(st.add_user("eve", model::Role::user, model::AccountKind::human, kPhc));
    ASSERT_TRUE(st.put_text_if(model::Addr{3, 1, store::kAnchorStride, model::Lane::NL}, "Title\n\ntext", "boss",
                               std::nullopt));
    ASSERT_TRUE(st.export_init("boss"));
    auto text = export_::template_text("T", "t.html", std::vector<uint8_t>{'$', 'b', 'o', 'd', 'y', '$'});
    ASSERT_TRUE(text);
    // The same text is saved twice, once by each account, so the two templates differ in their
    // writer and a refusal can be traced to that.
    auto a = st.export_item_save(export_::kTemplatesU, std::nullopt, *text, "boss");
    ASSERT_TRUE(a);
    by_admin_ = *a;
    auto b = st.export_item_save(export_::kTemplatesU, std::nullopt, *text, "eve");
    ASSERT_TRUE(b);
    by_user_ = *b;
    // Moves the store away, so direct set-up through `st` must come before this.
    shared_ = Shared::create(std::move(*created), history_);
  }
  void TearDown() override {
    // Waits up to 10000 steps of 1 ms for other holders to let go. The null check covers a set-up
    // that stopped at a failed assertion before the state existed.
    for (int i = 0; i < 10000 && shared_ && shared_.use_count() > 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  fs::path pandoc() const { return dir_ / "pandoc"; }
  int runs() const {
    std::ifstream f(dir_ / "ctl" / "count");
    // Without a count file the read fails and n stays 0, which is the right answer for a program
    // that was never started.
    int n = 0;
    f >> n;
    return n;
  }
  std::string args(int n) const {
    std::ifstream f(dir_ / "ctl" / ("args" + std::to_string(n)));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void configure(bool with_pandoc) {
    req::ExportConfigSet c;
    c.export_dir = (dir_ / "out").string();
    c.template_dir = (dir_ / "tpl").string();
    // Left unset, the store has no pandoc program and `convert_run_reply` takes its error branch.
    if (with_pandoc) c.pandoc = pandoc().string();
    ASSERT_TRUE(shared_->execute(ops::Ctx::local("boss"), c));
  }
  Result<Val> export_run(std::string_view pandoc_block) {
    req::ExportRun r;
    r.spec = *Val::from_json(R"({"realms":[3],"split":"one","pattern":"notes.md","pandoc":)" + std::string(pandoc_block) + "}");
    // Lets several runs within one test write the same notes.md again.
    r.spec.set("overwrite", Val(true));
    return shared_->execute(ops::Ctx::local("boss"), r);
  }

  // Members are destroyed in reverse order, so the order here matters: the shared state goes
  // before the history it points to, and the folder goes last, after the store in it has closed.
  orvtest::TempDir dir_;
  health_test::FakeLimiter lim_;
  health::History history_{lim_.env()};
  std::shared_ptr<Shared> shared_;
  uint64_t by_admin_ = 0, by_user_ = 0;
};

TEST_F(SharedExport, RunIsConvertedWithTheConfiguredPandoc) {
  configure(true);
  auto r = export_run(R"({"format":"html5","keep_md":false})");
  ASSERT_TRUE(r) << coded(r);
  const std::string html = (dir_ / "out" / "notes.html").string();
  ASSERT_TRUE(r->get("converted"));
  // The path passes through `Val` so that it gets the same JSON quoting as in the reply.
  EXPECT_EQ(r->get("converted")->to_json_unsorted().value_or(""), "[" + Val(html).to_json().value_or("") + "]");
  EXPECT_EQ(r->get("convert_errors")->to_json_unsorted().value_or(""), "[]");
  EXPECT_TRUE(*r->get("ok")->if_bool());
  // One conversion starts the program twice: first to read the Markdown into a tree, then to write
  // the output from that tree.
  EXPECT_EQ(runs(), 2);
  EXPECT_FALSE(fs::exists(dir_ / "out" / "notes.md"));
  EXPECT_EQ(orvtest::read_file(html), "converted");

  // Without the pandoc block the reply is the dispatch's own.
  req::ExportRun plain;
  plain.spec = *Val::from_json(R"({"realms":[3],"split":"one","pattern":"plain.md"})");
  auto p = shared_->execute(ops::Ctx::local("boss"), plain);
  ASSERT_TRUE(p) << coded(p);
  EXPECT_EQ(p->get("converted")->to_json_unsorted().value_or(""), "[]");
  // Still the two runs from before, so the plain export started nothing.
  EXPECT_EQ(runs(), 2);
}

TEST_F(SharedExport, NoPandocOnTheServerIsReported) {
  configure(false);
  auto r = export_run(R"({"format":"docx"})");
  // The request itself must succeed; the missing program shows only in the list of conversion
  // errors.
  ASSERT_TRUE(r) << coded(r);
  auto errors = r->get("convert_errors")->if_list();
  ASSERT_EQ(errors->size(), 1u);
  EXPECT_EQ(*(*errors)[0].get("key")->if_str(), "NOT_AVAILABLE.pandoc_server");
  EXPECT_TRUE(fs::exists(dir_ / "out" / "notes.md"));
  EXPECT_EQ(runs(), 0);
}

// HTML-based PDF programs read local files the template links: on a server
// only a template an administrator wrote last is used with them.
TEST_F(SharedExport, HtmlPdfProgramsTakeOnlyTemplatesAnAdministratorWroteLast) {
  configure(true);
  const std::string refused = R"({"format":"pdf","pdf_engine":"weasyprint","template":)" + std::to_string(by_user_) + "}";
  EXPECT_EQ(coded(export_run(refused)),
            "PERMISSION_DENIED.export_template_untrusted anchor=" + std::to_string(by_user_) + " engine=weasyprint");
  EXPECT_EQ(runs(), 0) << "no program may start";

  auto ok = export_run(R"({"format":"pdf","pdf_engine":"weasyprint","template":)" + std::to_string(by_admin_) + "}");
  ASSERT_TRUE(ok) << coded(ok);
  // Counts the accepted run alone: 0 after the refusal plus 2 for this conversion.
  ASSERT_EQ(runs(), 2);
  const std::string tpl = (dir_ / "tpl" / (std::to_string(by_admin_) + "_t.html")).string();
  // The second run is the one that writes the output. The script prints one argument per line, so
  // the closing newline makes this match the whole end of the argument and not just a prefix of a
  // longer path.
  EXPECT_NE(args(2).find("--template=" + tpl + "\n"), std::string::npos) << args(2);

  // Other formats keep any stored template.
  auto html = export_run(R"({"format":"html5","template":)" + std::to_string(by_user_) + "}");
  ASSERT_TRUE(html) << coded(html);
  // Two more runs on top of the earlier 2: the user's template is accepted for html5.
  EXPECT_EQ(runs(), 4);
}

}  // namespace
}  // namespace orvalin::server

#pragma GCC diagnostic pop
