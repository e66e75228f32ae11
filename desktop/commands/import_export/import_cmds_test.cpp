// The Markdown import commands over real back ends: the file checks (which
// come before any session), the report of a test, the target check, the
// digest guard of an import, and every session mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include "core/client/realm_ops.h"
#include "desktop/commands/import_export/import_cmds.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::key_of;

constexpr uint64_t kImpS = 100000000;

ladestation::Rules imp_rules(std::vector<uint8_t> levels, std::vector<std::string> custom = {}) {
  return *ladestation::Rules::from_levels(levels, std::move(custom));
}

enum class ImpMode { single, hosted, client, offline, mirror, archive };

const char* imp_mode_name(ImpMode m) {
  switch (m) {
    case ImpMode::single: return "single";
    case ImpMode::hosted: return "hosted";
    case ImpMode::client: return "client";
    case ImpMode::offline: return "offline";
    case ImpMode::mirror: return "mirror";
    case ImpMode::archive: return "archive";
  }
  return "?";
}

class ImportFx : public testutil::DesktopServerFx {
 protected:
  // A file under the test's folder with these bytes; its path.
  std::string md(const std::string& name, std::string_view bytes) {
    orvtest::write_file(tmp_ / name, bytes);
    return (tmp_ / name).string();
  }
  // Runs a request on the current session.
  void run(protocol::Request r) {
    auto s = state().session.lock();
    ASSERT_TRUE(s && **s);
    auto out = (**s)->execute(std::move(r));
    ASSERT_TRUE(out) << out.error();
  }
  void put(const Addr& a, std::string_view text) {
    auto s = state().session.lock();
    ASSERT_TRUE(s && **s);
    auto out = (**s)->put_text(a, text);
    ASSERT_TRUE(out) << out.error();
  }
  std::vector<std::pair<uint64_t, std::string>> nl(uint64_t realm, uint64_t u) {
    auto s = state().session.lock();
    EXPECT_TRUE(s && **s);
    auto got = (**s)->list(realm, u, Lane::NL);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<std::pair<uint64_t, std::string>>{};
  }
  uint64_t journal_head() {
    auto info = session_info(state());
    return info && *info ? (*info)->journal_head : 0;
  }
  // A single store with realm 3 and two u-Bahns: u 1 (made with the realm)
  // holds only its head, u 2 one anchor.
  void open_single_with_ubahns(const std::string& name) {
    ASSERT_EQ(key_of(open_single(name)), "ok");
    using namespace protocol::req;
    ASSERT_NO_FATAL_FAILURE(run(RealmCreate{.realm = 3, .name = "drei", .long_ = ""}));
    ASSERT_NO_FATAL_FAILURE(run(UbahnCreate{.realm = 3, .short_ = "voll", .long_ = "Volle Linie"}));
    ASSERT_NO_FATAL_FAILURE(put(Addr{3, 2, kImpS, Lane::NL}, "schon da"));
  }
  // Two new u-Bahns of realm 3 on the server, the second with an anchor:
  // (empty u, written u).
  std::pair<uint64_t, uint64_t> server_pair() {
    server_ubahn(3, "leer" + std::to_string(server_us_));
    server_ubahn(3, "voll" + std::to_string(server_us_));
    server_us_ += 2;
    EXPECT_TRUE(server_side().put_text(Addr{3, server_us_, kImpS, Lane::NL}, "schon da"));
    return {server_us_ - 1, server_us_};
  }
  // Opens the mode; (empty u, written u) as the session sees them.
  std::pair<uint64_t, uint64_t> open_mode(ImpMode m) {
    if (m == ImpMode::single || m == ImpMode::archive) {
      const std::string name = std::string("store-") + imp_mode_name(m);
      open_single_with_ubahns(name);
      if (m == ImpMode::archive) {
        EXPECT_EQ(key_of(open_archive_at(tmp_ / name)), "ok");
      }
      return {1, 2};
    }
    const auto us = server_pair();
    if (m == ImpMode::hosted) {
      EXPECT_EQ(key_of(open_hosted()), "ok");
      return us;
    }
    EXPECT_EQ(key_of(connect_client()), "ok");
    if (m == ImpMode::client) return us;
    subscribe_pull(3);
    if (m == ImpMode::offline) {
      EXPECT_EQ(key_of(go_offline()), "ok");
    }
    if (m == ImpMode::mirror) {
      EXPECT_EQ(key_of(open_conn_mirror()), "ok");
    }
    return us;
  }
  uint64_t server_us_ = 1;  // u 1 comes with the realm
};

std::string report_keys(const TestReport& r) {
  std::string out;
  for (const FindingRow& f : r.findings) out += f.code + (f.error ? "!" : "") + " ";
  return out;
}

TEST_F(ImportFx, FileChecksComeFirstAndReadNothingOversized) {
  // A sparse file one byte over the limit: refused from its size, unread.
  const std::filesystem::path big = tmp_ / "gross.md";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(ladestation::kMaxFileBytes + 1)), 0);
    ::close(fd);
  }
  // A FIFO without a writer: opening it to read would wait for ever.
  const std::filesystem::path fifo = tmp_ / "rohr.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(120);  // a hang guard, not a timing check

  struct Case {
    std::string path;
    const char* key;
  };
  const Case cases[] = {
      {md("gross-klein.MD", "# A\n"), "ok"},
      {md("gemischt.mD", "# A\n"), "ok"},
      {md("lang.markdown", "# A\n"), "INVALID.ladestation_md_only"},
      {md("ohne", "# A\n"), "INVALID.ladestation_md_only"},
      {md("text.txt", "# A\n"), "INVALID.ladestation_md_only"},
      {(tmp_ / "fehlt.md").string(), "IO_ERROR"},
      {big.string(), "INVALID.ladestation_too_large"},
      {fifo.string(), "IO_ERROR"},
  };
  ASSERT_NO_FATAL_FAILURE(open_single_with_ubahns("store"));
  const uint64_t head = journal_head();
  const ladestation::Rules rules = imp_rules({1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto tested = ladestation_test(state(), c.path, rules, 3, 1);
    auto applied = ladestation_apply(state(), c.path, rules, 3, 1, std::string(64, '0'));
    const std::string want = c.key;
    if (want == "ok") {
      ASSERT_TRUE(tested) << tested.error().key;
      EXPECT_TRUE(tested->passed);
      // The guard still holds: this digest is not the file's.
      EXPECT_EQ(key_of(applied), "CONFLICT.ladestation_changed");
      continue;
    }
    if (want == "IO_ERROR") {
      ASSERT_FALSE(tested);
      EXPECT_EQ(tested.error().code, "IO_ERROR") << tested.error().key;
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().code, "IO_ERROR") << applied.error().key;
      continue;
    }
    EXPECT_EQ(key_of(tested), want);
    EXPECT_EQ(key_of(applied), want);
    if (want == "INVALID.ladestation_too_large") {
      EXPECT_EQ(tested.error().params, (std::map<std::string, std::string>{{"bytes", "268435457"}, {"max", "268435456"}}));
    }
  }
  ::alarm(0);
  EXPECT_EQ(journal_head(), head);
  EXPECT_EQ(nl(3, 1).size(), 1u);  // the head alone
  // The file is checked before the session: none needed for these errors.
  ASSERT_EQ(key_of(close_session(state())), "ok");
  EXPECT_EQ(key_of(ladestation_test(state(), big.string(), rules, 3, 1)), "INVALID.ladestation_too_large");
  EXPECT_EQ(key_of(ladestation_apply(state(), fifo.string(), rules, 3, 1, "")).substr(0, 8), "IO_ERROR");
}

TEST_F(ImportFx, ReportListsFindingsAndEveryPieceInFull) {
  ASSERT_NO_FATAL_FAILURE(open_single_with_ubahns("store"));
  // A preamble, two heading levels, a custom rule, a Setext heading and an
  // image (both hints).
  const std::string text =
      "Vorwort\n"
      "# Eins\n"
      "Text ![bild](b.png)\n"
      "## Zwei\n"
      "Unter\n"
      "=====\n"
      "Kapitel drei\n"
      "Ende\n";
  const std::string path = md("buch.md", text);
  auto r = ladestation_test(state(), path, imp_rules({2, 1, 2}, {" Kapitel "}), 3, 1);
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_TRUE(r->passed) << report_keys(*r);
  EXPECT_EQ(r->file, path);
  EXPECT_EQ(r->sha256, ladestation::file_hash(text));
  EXPECT_EQ(r->bytes, text.size());
  EXPECT_EQ(r->lines, 8u);
  EXPECT_GE(r->ms, 0.0);
  ASSERT_FALSE(r->findings.empty());
  for (const FindingRow& f : r->findings) {
    EXPECT_FALSE(f.error) << f.code;
    EXPECT_FALSE(f.message.empty()) << f.code;
  }
  struct Want {
    uint64_t line;
    const char* trigger;
    const char* text;
  };
  const Want want[] = {
      {1, "preamble", "Vorwort\n"},
      {2, "h1", "# Eins\nText ![bild](b.png)\n"},
      {4, "h2", "## Zwei\nUnter\n=====\n"},
      {7, "custom:Kapitel", "Kapitel drei\nEnde\n"},
  };
  ASSERT_EQ(r->anchors.size(), std::size(want));
  uint64_t at = 0;
  for (size_t i = 0; i < std::size(want); ++i) {
    const PieceRow& p = r->anchors[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(p.k, i + 1);
    EXPECT_EQ(p.v, (i + 1) * kImpS);
    EXPECT_EQ(p.line, want[i].line);
    EXPECT_EQ(p.trigger, want[i].trigger);
    EXPECT_EQ(p.text, want[i].text);
    EXPECT_EQ(p.bytes, p.text.size());
    at += p.bytes;
  }
  EXPECT_EQ(at, text.size());  // every byte in some piece, nothing cut
  // The JSON the front end reads.
  const std::string first = r->anchors[0].to_json().dump();
  EXPECT_EQ(first, "{\"bytes\":8,\"k\":1,\"line\":1,\"text\":\"Vorwort\\n\",\"trigger\":\"preamble\",\"v\":100000000}");
  Json j = TestReport(*r).to_json();
  EXPECT_EQ(j.find("anchors")->if_array()->size(), 4u);
  EXPECT_EQ(*j.find("sha256")->if_string(), r->sha256);
  EXPECT_EQ(j.find("passed")->dump(), "true");
  const Json& hint = (*j.find("findings")->if_array())[0];
  EXPECT_EQ(hint.find("error")->dump(), "false");
  EXPECT_TRUE(hint.find("params")->if_object());
}

TEST_F(ImportFx, BlockingFindingsStopTheImport) {
  ASSERT_NO_FATAL_FAILURE(open_single_with_ubahns("store"));
  const uint64_t head = journal_head();
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;  // the blocking finding
  };
  const Case cases[] = {
      {"kein-utf8.md", std::string("# A\nbad \xff byte\n"), "NOT_UTF8"},
      {"offen.md", "# A\n```\ncode\n", "UNCLOSED_FENCE"},
      {"leer.md", "", "EMPTY"},
      {"bom.md", "\xEF\xBB\xBF# A\n", "BOM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = md(c.name, c.bytes);
    auto r = ladestation_test(state(), path, imp_rules({1}), 3, 1);
    ASSERT_TRUE(r) << r.error().key;
    EXPECT_FALSE(r->passed);
    EXPECT_NE(report_keys(*r).find(std::string(c.code) + "!"), std::string::npos) << report_keys(*r);
    if (std::string(c.code) == "NOT_UTF8") {
      // Where the bad byte stands: no piece carries it to the front end.
      EXPECT_EQ(r->findings[0].line, 2u);
      EXPECT_EQ(r->findings[0].params, (std::map<std::string, std::string>{{"byte", "8"}}));
      EXPECT_TRUE(r->anchors.empty());
    }
    auto applied = ladestation_apply(state(), path, imp_rules({1}), 3, 1, r->sha256);
    // The import answers with the first blocking finding's key.
    auto first = std::find_if(r->findings.begin(), r->findings.end(), [](const FindingRow& f) { return f.error; });
    ASSERT_NE(first, r->findings.end());
    EXPECT_EQ(key_of(applied), first->key);
  }
  EXPECT_EQ(journal_head(), head);
  // Rules that the analysis refuses are findings of the test too.
  auto none = ladestation_test(state(), md("regeln.md", "# A\n"), imp_rules({}), 3, 1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->passed);
  EXPECT_NE(report_keys(*none).find("NO_RULES!"), std::string::npos) << report_keys(*none);
}

TEST_F(ImportFx, TargetCheckOfTheTest) {
  const std::string path = md("buch.md", "# A\neins\n# B\nzwei\n");
  const ladestation::Rules rules = imp_rules({1});
  // Without a session: a TARGET row, the pieces all the same.
  auto alone = ladestation_test(state(), path, rules, 3, 1);
  ASSERT_TRUE(alone) << alone.error().key;
  EXPECT_FALSE(alone->passed);
  ASSERT_EQ(alone->findings.size(), 1u);
  const FindingRow& t = alone->findings[0];
  EXPECT_EQ(t.code, "TARGET");
  EXPECT_TRUE(t.error);
  EXPECT_EQ(t.line, std::nullopt);
  EXPECT_EQ(t.key, "INVALID.ladestation_target");
  EXPECT_EQ(t.params,
            (std::map<std::string, std::string>{{"detail", "No session open"}, {"realm", "3"}, {"u", "1"}}));
  EXPECT_EQ(t.message, "Target R3 u1: No session open");
  EXPECT_EQ(alone->anchors.size(), 2u);

  ASSERT_NO_FATAL_FAILURE(open_single_with_ubahns("store"));
  ASSERT_NO_FATAL_FAILURE(run(protocol::req::UbahnCreate{.realm = 3, .short_ = "rechts", .long_ = ""}));
  ASSERT_NO_FATAL_FAILURE(put(Addr{3, 3, 7, Lane::NR}, "rechts"));  // one cell on NR, outside the anchors
  struct Case {
    uint64_t u;
    const char* findings;
  };
  const Case cases[] = {
      {1, ""},              // only its head
      {2, "NOT_FREE! "},    // an anchor on NL
      {3, "NOT_FREE! "},    // one cell on NR
      {40, ""},             // above the highest u: nothing there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    auto r = ladestation_test(state(), path, rules, 3, c.u);
    ASSERT_TRUE(r) << r.error().key;
    EXPECT_EQ(report_keys(*r), c.findings);
    EXPECT_EQ(r->passed, std::string(c.findings).empty());
    if (!r->findings.empty()) {
      EXPECT_EQ(r->findings[0].key, "NOT_FREE.ladestation_target");
      EXPECT_EQ(r->findings[0].params, (std::map<std::string, std::string>{{"realm", "3"}, {"u", std::to_string(c.u)}}));
    }
  }
  // The target list says the same, u 2 from its anchor count.
  auto rows = ladestation_targets(state(), 3);
  ASSERT_TRUE(rows) << rows.error().key;
  std::string listed;
  for (const TargetRow& row : *rows) listed += std::to_string(row.u) + (row.free ? "f " : "b ");
  EXPECT_EQ(listed, "1f 2b 3b ");
  EXPECT_EQ((*rows)[1].to_json().dump(), "{\"free\":false,\"long\":\"Volle Linie\",\"short\":\"voll\",\"u\":2}");
  EXPECT_EQ(key_of(ladestation_targets(state(), 99)).substr(0, 9), "NOT_FOUND");
}

TEST_F(ImportFx, ApplyIsGuardedByTheDigest) {
  ASSERT_NO_FATAL_FAILURE(open_single_with_ubahns("store"));
  const std::string text = "# A\neins\n# B\nzwei\n";
  const std::string path = md("buch.md", text);
  const ladestation::Rules rules = imp_rules({1});
  auto tested = ladestation_test(state(), path, rules, 3, 1);
  ASSERT_TRUE(tested && tested->passed);
  const std::string digest = tested->sha256;
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, digest);

  const uint64_t head = journal_head();
  EXPECT_EQ(key_of(ladestation_apply(state(), path, rules, 3, 1, "")), "CONFLICT.ladestation_changed");
  EXPECT_EQ(key_of(ladestation_apply(state(), path, rules, 3, 1, upper)), "CONFLICT.ladestation_changed");
  // One byte changed after the test.
  std::string changed = text;
  changed[5] = 'E';
  md("buch.md", changed);
  EXPECT_EQ(key_of(ladestation_apply(state(), path, rules, 3, 1, digest)), "CONFLICT.ladestation_changed");
  EXPECT_EQ(journal_head(), head);
  EXPECT_EQ(nl(3, 1).size(), 1u);

  md("buch.md", text);
  auto done = ladestation_apply(state(), path, rules, 3, 1, digest);
  ASSERT_TRUE(done) << done.error().key;
  EXPECT_EQ(done->kind, "stored");
  EXPECT_EQ(done->anchors, 2u);
  ASSERT_TRUE(done->first_seq && done->last_seq);
  EXPECT_EQ(*done->first_seq, head + 1);
  EXPECT_EQ(*done->last_seq, journal_head());
  EXPECT_EQ(done->to_json().dump(), "{\"anchors\":2,\"first_seq\":" + std::to_string(head + 1) +
                                        ",\"kind\":\"stored\",\"last_seq\":" + std::to_string(journal_head()) + "}");
  auto cells = nl(3, 1);
  ASSERT_EQ(cells.size(), 4u);  // meta cell, head, two anchors
  EXPECT_EQ(cells[0].first, 1u);
  EXPECT_NE(cells[0].second.find("\"source\":\"buch.md\""), std::string::npos) << cells[0].second;
  EXPECT_EQ(cells[2], (std::pair<uint64_t, std::string>{kImpS, "# A\neins\n"}));
  EXPECT_EQ(cells[3], (std::pair<uint64_t, std::string>{2 * kImpS, "# B\nzwei\n"}));
  // The same import again meets a written u-Bahn.
  EXPECT_EQ(key_of(ladestation_apply(state(), path, rules, 3, 1, digest)), "NOT_FREE.ubahn_written");
}

TEST_F(ImportFx, EverySessionMode) {
  struct Case {
    ImpMode mode;
    const char* outcome;  // kind of the import, or its refusal
  };
  const Case cases[] = {
      {ImpMode::single, "stored"},  {ImpMode::hosted, "stored"},
      {ImpMode::client, "local"},   {ImpMode::offline, "local"},
      {ImpMode::mirror, "READ_ONLY.mirror"}, {ImpMode::archive, "READ_ONLY.archive"},
  };
  const std::string text = "Vorwort\n# A\neins\n";
  const std::string path = md("buch.md", text);
  const ladestation::Rules rules = imp_rules({1});
  for (const Case& c : cases) {
    SCOPED_TRACE(imp_mode_name(c.mode));
    const auto [empty_u, written_u] = open_mode(c.mode);
    if (HasFatalFailure()) return;
    auto rows = ladestation_targets(state(), 3);
    ASSERT_TRUE(rows) << rows.error().key;
    std::map<uint64_t, bool> free;
    for (const TargetRow& r : *rows) free[r.u] = r.free;
    EXPECT_TRUE(free.at(empty_u));
    EXPECT_FALSE(free.at(written_u));
    auto busy = ladestation_test(state(), path, rules, 3, written_u);
    ASSERT_TRUE(busy) << busy.error().key;
    EXPECT_EQ(report_keys(*busy), "NOT_FREE! ");
    auto tested = ladestation_test(state(), path, rules, 3, empty_u);
    ASSERT_TRUE(tested) << tested.error().key;
    EXPECT_TRUE(tested->passed) << report_keys(*tested);

    const bool with_drafts = c.mode == ImpMode::client || c.mode == ImpMode::offline;
    const bool subscribed_before = with_drafts && drafts_db()->is_subscribed(3).value_or(true);
    const uint64_t head = journal_head();
    auto done = ladestation_apply(state(), path, rules, 3, empty_u, tested->sha256);
    const std::string want = c.outcome;
    if (want != "stored" && want != "local") {
      EXPECT_EQ(key_of(done), want);
      EXPECT_EQ(journal_head(), head);
      continue;
    }
    ASSERT_TRUE(done) << done.error().key;
    EXPECT_EQ(done->kind, want);
    EXPECT_EQ(done->anchors, 2u);
    if (want == "stored") {
      EXPECT_EQ(done->first_seq, head + 1);
      EXPECT_EQ(done->last_seq, journal_head());
      EXPECT_EQ(nl(3, empty_u).size(), 4u);
    } else {
      EXPECT_EQ(done->to_json().dump(), "{\"anchors\":2,\"first_seq\":null,\"kind\":\"local\",\"last_seq\":null}");
      EXPECT_EQ(journal_head(), head);
      auto mine = drafts_db()->ubahn_drafts(3, empty_u);
      ASSERT_TRUE(mine);
      EXPECT_EQ(mine->size(), 3u);  // meta cell and two anchors
      EXPECT_EQ(drafts_db()->is_subscribed(3).value_or(false), true);
      if (c.mode == ImpMode::client) {
        EXPECT_FALSE(subscribed_before);
      }
    }
    // Now the u-Bahn is taken, by cells or by pending drafts.
    auto again = ladestation_test(state(), path, rules, 3, empty_u);
    ASSERT_TRUE(again);
    EXPECT_EQ(report_keys(*again), "NOT_FREE! ");
    EXPECT_EQ(key_of(ladestation_apply(state(), path, rules, 3, empty_u, tested->sha256)).substr(0, 14),
              "NOT_FREE.ubahn");
  }
}

// A remote session without drafts cannot import cells: the server refuses
// a client's direct import.
TEST_F(ImportFx, RemoteSessionWithoutDraftsIsRefused) {
  const auto [empty_u, written_u] = server_pair();
  (void)written_u;
  ASSERT_EQ(key_of(open_remote_bare()), "ok");
  const std::string path = md("buch.md", "# A\n");
  auto tested = ladestation_test(state(), path, imp_rules({1}), 3, empty_u);
  ASSERT_TRUE(tested && tested->passed);
  EXPECT_EQ(key_of(ladestation_apply(state(), path, imp_rules({1}), 3, empty_u, tested->sha256)),
            "BAD_REQUEST.import_client");
  EXPECT_EQ(server_side().list(3, empty_u, Lane::NL)->size(), 1u);
}

// In a client a pending draft makes a u-Bahn busy; a realm created offline
// lists its own u-Bahns without asking the server.
TEST_F(ImportFx, ClientDraftsAndOfflineRealms) {
  const auto [empty_u, written_u] = server_pair();
  ASSERT_EQ(key_of(connect_client()), "ok");
  const std::string path = md("buch.md", "# A\n");
  ASSERT_TRUE(drafts_db()->save_pending(Addr{3, empty_u, 5 * kImpS, Lane::NR}, "entwurf", drafts::DraftKind::NewAnchor));
  auto r = ladestation_test(state(), path, imp_rules({1}), 3, empty_u);
  ASSERT_TRUE(r);
  EXPECT_EQ(report_keys(*r), "NOT_FREE! ");
  EXPECT_EQ(key_of(ladestation_apply(state(), path, imp_rules({1}), 3, empty_u, r->sha256)), "NOT_FREE.ubahn");
  auto rows = ladestation_targets(state(), 3);
  ASSERT_TRUE(rows);
  std::string listed;
  for (const TargetRow& row : *rows) listed += std::to_string(row.u) + (row.free ? "f " : "b ");
  // u 1 stands empty; the draft and the anchor take the other two.
  EXPECT_EQ(listed, "1f " + std::to_string(empty_u) + "b " + std::to_string(written_u) + "b ");
  // A u-Bahn known only from pending drafts (a local import into a new
  // number) is listed as taken.
  const uint64_t drafted_u = written_u + 4;
  ASSERT_TRUE(drafts_db()->save_pending(Addr{3, drafted_u, kImpS, Lane::NL}, "# B", drafts::DraftKind::NewAnchor));
  rows = ladestation_targets(state(), 3);
  ASSERT_TRUE(rows);
  listed.clear();
  for (const TargetRow& row : *rows) listed += std::to_string(row.u) + (row.free ? "f " : "b ");
  EXPECT_EQ(listed, "1f " + std::to_string(empty_u) + "b " + std::to_string(written_u) + "b " +
                        std::to_string(drafted_u) + "b ");

  ASSERT_TRUE(drafts_db()->create_local_realm(9, "neun", {}));
  auto local = ladestation_targets(state(), 9);
  ASSERT_TRUE(local) << local.error().key;
  ASSERT_EQ(local->size(), 1u);
  // The head draft of u-Bahn 1 is pending: not free.
  EXPECT_EQ((*local)[0].u, 1u);
  EXPECT_FALSE((*local)[0].free);
}

TEST_F(ImportFx, PoisonedSlots) {
  const std::string path = md("buch.md", "# A\n");
  ASSERT_NO_FATAL_FAILURE(testutil::poison_slot(state().session));
  auto r = ladestation_test(state(), path, imp_rules({1}), 3, 1);
  ASSERT_TRUE(r) << r.error().key;
  ASSERT_EQ(report_keys(*r), "TARGET! ");
  EXPECT_EQ(r->findings[0].params.at("detail"), e(error::Error::msg("INTERNAL.lock")).message);
  EXPECT_EQ(key_of(ladestation_targets(state(), 3)), "INTERNAL.lock");
  EXPECT_EQ(key_of(ladestation_apply(state(), path, imp_rules({1}), 3, 1, r->sha256)), "INTERNAL.lock");
  ASSERT_NO_FATAL_FAILURE(testutil::poison_slot(state().drafts));
  EXPECT_EQ(key_of(ladestation_test(state(), path, imp_rules({1}), 3, 1)), "INTERNAL.lock");
}

}  // namespace
}  // namespace orvalin::desktop
