/*
 * Sends JSON requests through a real engine and checks the replies, the error keys and the files
 * on disk. The fixture writes documents into a temporary directory and builds the request texts;
 * one small document of three pieces is tested, imported, exported and saved in snapshots. Single
 * mode covers most rules, a remote profile without login shows which step fails first, and the
 * mirror tests stop the server to show what still works offline. Within a test the order counts,
 * because an import takes its target and later requests rely on that.
 */
#include <gtest/gtest.h>

#include "core/client/pull.h"
#include "core/client/sync.h"
#include "core/headless/client_ops.h"
#include "core/headless/client_ops_testutil.h"
#include "core/store/ladestation.h"
#include "testing/testing.h"

namespace orvalin::headless {
namespace {

using namespace ops_fx;
using orvdb::val::Val;
namespace req = protocol::req;

using orvtest::read_file;
using orvtest::write_file;
// Gives the text with its quotes and escapes, so that a path can be pasted into a request as it
// is. The "?" is no valid JSON.
std::string jstr(std::string_view s) { return Val(std::string(s)).to_json().value_or("?"); }

// "# One" and "# Two" with a preamble, split at level 1.
constexpr std::string_view kDoc = "Vorwort\n\n# One\n\nText one.\n\n# Two\n\nText two.\n";
// A bare member without outer braces, made to be pasted into the object that call() builds.
constexpr std::string_view kRules = R"("rules":{"headings":[1]})";

class Docs : public EngineFx {
 protected:
  std::string file(const std::string& name, std::string_view text) {
    const fs::path p = tmp_ / name;
    write_file(p, text);
    return p.string();
  }
  // {"op": op, rules, "realm", "u", "path", rest...}
  static std::string call(std::string_view op, uint64_t realm, uint64_t u, const std::string& path,
                          std::string_view rest = "", std::string_view rules = kRules) {
    // The optional parts bring their own comma, so an empty one leaves no gap. Only the path is
    // escaped; op, rest and rules are pasted as given and must already be valid JSON.
    std::string r = R"({"op":")" + std::string(op) + "\"";
    if (!rules.empty()) r += "," + std::string(rules);
    r += R"(,"realm":)" + std::to_string(realm) + R"(,"u":)" + std::to_string(u) + R"(,"path":)" + jstr(path);
    if (!rest.empty()) r += "," + std::string(rest);
    return r + "}";
  }
  // Hashes what is on disk with the same function that fills "sha256" in the reply of
  // ladestation_test.
  std::string sha(const std::string& path) { return ladestation::file_hash(read_file(path)); }
};

TEST_F(Docs, TheRulesComeFromTheRequestOrANamedTemplate) {
  ClientEngine e = open(make_profile("s", Mode::single));
  ASSERT_TRUE(ask(e, R"({"op":"realm_create","realm":3,"name":"three"})"));
  auto s = e.local_session();
  ASSERT_TRUE(s);
  // This template splits at level 2, the level of the headings in the document below.
  auto rules = ladestation::Rules::from_levels({2}, {});
  ASSERT_TRUE(rules);
  ASSERT_TRUE((*s)->template_save(ladestation::Template{"Kapitel", *rules}));
  // The text begins with a heading, so there is no preamble, and a split at level 2 gives two
  // pieces.
  const std::string doc = file("a.md", "## A\n\nx\n\n## B\n\ny\n");

  struct Case {
    std::string rules;
    std::string want;  // the reply key, and for "ok" the number of anchors
    size_t anchors = 0;
  };
  // The first row names a template that does not exist, so it succeeds only if the request's own
  // rules win. The two NOT_FOUND rows differ from the saved name by case and by a trailing blank.
  const std::vector<Case> cases = {
      {R"("rules":{"headings":[2]},"template":"nope")", "ok", 2},
      {R"("template":"Kapitel")", "ok", 2},
      // "rules" null stands: no rules, so no pieces and a failed test.
      {R"("rules":null,"template":"Kapitel")", "ok", 0},
      {R"("template":"kapitel")", "NOT_FOUND.ladestation_template"},
      {R"("template":"Kapitel ")", "NOT_FOUND.ladestation_template"},
      {R"("template":5)", "BAD_REQUEST.ladestation_rules"},
      {R"("other":1)", "BAD_REQUEST.ladestation_rules"},
      {R"("rules":{"headings":[9]})", "BAD_REQUEST.headings_range"},
  };
  for (const Case& c : cases) {
    for (std::string_view op : {"ladestation_test", "ladestation_apply"}) {
      // The apply's hash is wrong on purpose: nothing is written here.
      auto r = ask(e, call(op, 3, 1, doc, R"("sha256":"")", c.rules));
      // The hash is compared after the rules are accepted, so this conflict proves that an apply
      // got past the rules step. Rows with bad rules must give the same error for both ops.
      if (op == "ladestation_apply" && c.want == "ok") {
        EXPECT_EQ(key(r), "CONFLICT.ladestation_changed") << c.rules;
        continue;
      }
      ASSERT_EQ(key(r), c.want) << op << " " << c.rules;
      if (!r) continue;
      EXPECT_EQ(r->get("anchors")->if_list()->size(), c.anchors) << c.rules;
      // Follows the number of pieces: two pieces pass, none fail, though the request itself
      // succeeds in both cases.
      EXPECT_EQ(*r->get("passed"), Val(c.anchors > 0)) << c.rules;
    }
  }
  // Realm, u and path are left out, yet the error is about the template, because the rules are
  // worked out before those fields are read.
  auto missing = ask(e, R"({"op":"ladestation_test","template":"Fehlt"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_test::param(missing.error(), "name"), "Fehlt");
  // The rules come first, then the fields in their order.
  EXPECT_EQ(key(ask(e, R"({"op":"ladestation_test"})")), "BAD_REQUEST.ladestation_rules");
  // With good rules the next field in line is the realm, and a missing number is reported as not
  // being a number.
  EXPECT_EQ(key(ask(e, R"({"op":"ladestation_test","rules":{"headings":[1]}})")), "BAD_REQUEST.field_not_number");
  // a.txt was not created, so this error shows that the file's ending is checked before the file
  // is opened.
  EXPECT_EQ(key(ask(e, call("ladestation_test", 3, 1, (tmp_ / "a.txt").string()))), "INVALID.ladestation_md_only");
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Docs, TheTestReportsAnchorsFindingsAndTheTarget) {
  ClientEngine e = open(make_profile("s", Mode::single));
  ASSERT_TRUE(ask(e, R"({"op":"realm_create","realm":3,"name":"three"})"));
  // The ending in capitals shows that the check for md files ignores case.
  const std::string doc = file("doc.MD", kDoc);
  // "texts" goes by truth, not by type: "yes" turns it on here, and 0 turns it off further down.
  auto r = must(ask(e, call("ladestation_test", 3, 1, doc, R"("texts":"yes")")));
  EXPECT_EQ(*r.get("passed"), Val(true));
  EXPECT_EQ(json(r.get("sha256")), jstr(sha(doc)));
  EXPECT_EQ(number(r, "bytes"), kDoc.size());
  // The line break at the end does not open a tenth line.
  EXPECT_EQ(number(r, "lines"), 9u);
  EXPECT_TRUE(r.get("ms")->is_float()) << json(r.get("ms"));
  EXPECT_EQ(json(r.get("findings")), "[]");
  const auto& anchors = *r.get("anchors")->if_list();
  // The preamble has 9 bytes, the part from "# One" 18 and the part from "# Two" 17, which
  // together make the 44 bytes of the document.
  ASSERT_EQ(anchors.size(), 3u);
  // Comparing the whole JSON also pins the order of the keys, with "text" last.
  EXPECT_EQ(json(&anchors[0]),
            R"({"k":1,"v":100000000,"line":1,"bytes":9,"trigger":"preamble","first_line":"Vorwort","text":"Vorwort\n\n"})");
  EXPECT_EQ(json(anchors[1].get("trigger")), R"("h1")");
  EXPECT_EQ(number(anchors[1], "v"), 2 * kA);
  EXPECT_EQ(number(anchors[1], "line"), 3u);
  EXPECT_EQ(json(anchors[2].get("first_line")), R"("# Two")");
  // Without "texts" the anchors carry no text.
  auto plain = must(ask(e, call("ladestation_test", 3, 1, doc, R"("texts":0)")));
  // A null pointer means that the key is missing, which is not the same as a key holding null.
  EXPECT_EQ((*plain.get("anchors")->if_list())[0].get("text"), nullptr);

  // A custom marker is shown trimmed; a heading alone is anchor 1.
  const std::string marked = file("m.md", "Start\n---cut---\nRest\n");
  auto custom = must(ask(e, call("ladestation_test", 3, 1, marked, "", R"("rules":{"custom":["  ---cut---  "]})")));
  // "Start" before the marker is a preamble at index 0, so the marker's piece is at index 1. The
  // blanks around the rule do not keep it from matching the line.
  EXPECT_EQ(json((*custom.get("anchors")->if_list())[1].get("trigger")), R"("custom:---cut---")");
  const std::string single = file("h.md", "# Only\n\nbody\n");
  auto alone = must(ask(e, call("ladestation_test", 3, 1, single)));
  const Val& only = (*alone.get("anchors")->if_list())[0];
  // A file that starts with its heading gets no empty preamble, so the heading is piece 1 and its
  // v is one stride.
  EXPECT_EQ(number(only, "k"), 1u);
  EXPECT_EQ(number(only, "v"), kA);
  EXPECT_EQ(json(only.get("trigger")), R"("h1")");

  // Hints alone still pass; no piece never does.
  const std::string hinted = file("s.md", "# A\n\nTitle\n=====\n\ntext\n");
  auto hints = must(ask(e, call("ladestation_test", 3, 1, hinted)));
  ASSERT_FALSE(hints.get("findings")->if_list()->empty()) << json(&hints);
  EXPECT_EQ(json((*hints.get("findings")->if_list())[0].get("error")), "false");
  EXPECT_EQ(*hints.get("passed"), Val(true));
  const std::string empty = file("e.md", "");
  // An empty file is a valid request with a negative result: must() accepts the reply, and
  // "passed" is false because there are no pieces.
  EXPECT_EQ(*must(ask(e, call("ladestation_test", 3, 1, empty))).get("passed"), Val(false));

  // Once written, the target is taken: a finding, and the anchors still shown.
  auto applied = must(ask(e, call("ladestation_apply", 3, 1, doc, R"("sha256":)" + jstr(sha(doc)))));
  EXPECT_EQ(json(applied.get("kind")), R"("stored")");
  auto taken = must(ask(e, call("ladestation_test", 3, 1, doc)));
  EXPECT_EQ(*taken.get("passed"), Val(false));
  // The finding about the target is added after those of the analysis, so it is the last one.
  const Val& last = taken.get("findings")->if_list()->back();
  EXPECT_EQ(json(last.get("code")), R"("NOT_FREE")");
  // The finding concerns the target and not a place in the document, so it has no line.
  EXPECT_EQ(json(last.get("line")), "null");
  EXPECT_EQ(json(last.get("error")), "true");
  EXPECT_EQ(json(last.get("info")->get("key")), R"("NOT_FREE.ladestation_target")");
  EXPECT_EQ(taken.get("anchors")->if_list()->size(), 3u);
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Docs, TheImportChecksTheHashAndWritesByMode) {
  ClientEngine e = open(make_profile("s", Mode::single));
  ASSERT_TRUE(ask(e, R"({"op":"realm_create","realm":3,"name":"three"})"));
  const std::string doc = file("doc.md", kDoc);
  std::string upper = sha(doc);
  // The hash is compared as text, so the right digits in capitals are refused. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& wrong : {std::string(64, '0'), std::string(), upper}) {
    EXPECT_EQ(key(ask(e, call("ladestation_apply", 3, 1, doc, R"("sha256":)" + jstr(wrong)))),
              "CONFLICT.ladestation_changed")
        << wrong;
  }
  // Without a hash the request fails on the field itself and gets no conflict, since the field is
  // read before the file.
  EXPECT_EQ(key(ask(e, call("ladestation_apply", 3, 1, doc))), "BAD_REQUEST.field_not_text");
  // Nothing was written: the target is still free.
  EXPECT_EQ(*must(ask(e, call("ladestation_test", 3, 1, doc))).get("passed"), Val(true));

  auto stored = must(ask(e, call("ladestation_apply", 3, 1, doc, R"("sha256":)" + jstr(sha(doc)))));
  EXPECT_EQ(number(stored, "anchors"), 3u);
  EXPECT_EQ(json(stored.get("kind")), R"("stored")");
  EXPECT_GT(number(stored, "first_seq"), 0u);
  EXPECT_LE(number(stored, "first_seq"), number(stored, "last_seq"));
  // The second piece has v 2 * kA. Its text keeps the blank line before "# Two", because a piece
  // runs up to the start of the next one.
  auto text = (*e.local_session())->get_text({3, 1, 2 * kA, model::Lane::NL});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "# One\n\nText one.\n\n");

  // A fresh import comes back out byte for byte in outline order.
  const fs::path out = tmp_ / "out.md";
  auto exported = must(ask(e, R"({"op":"outline_export","realm":3,"u":1,"path":)" + jstr(out.string()) + "}"));
  // Holds only if the pieces cover the file without gaps and the export adds nothing between them:
  // 9 + 18 + 17 = 44 bytes.
  EXPECT_EQ(read_file(out), kDoc);
  EXPECT_EQ(number(exported, "entries"), 3u);
  EXPECT_EQ(number(exported, "bytes"), kDoc.size());
  EXPECT_TRUE(exported.get("adjusted") != nullptr && exported.get("kept") != nullptr);
  EXPECT_EQ(key(ask(e, R"({"op":"outline_export","realm":3,"u":7,"path":"x.md"})")), "NOT_FOUND.no_anchors");
  ASSERT_TRUE(std::move(e).close());

  // A remote profile has no local database for an import.
  ClientEngine remote = open(make_profile("r", Mode::remote));
  // The request has no rules and no fields, yet the error is about the mode, so the mode is
  // checked before anything is read from the request.
  EXPECT_EQ(key(ask(remote, R"({"op":"ladestation_apply"})")), "BAD_REQUEST.remote_no_local_db");
  // Without a session the analysis runs, the target check fails; with a
  // template the rules step fails first.
  EXPECT_EQ(key(ask(remote, call("ladestation_test", 3, 1, doc))), "NOT_CONNECTED.not_logged_in");
  // The file is read before a session is sought, so a missing file wins over the missing login.
  EXPECT_EQ(key(ask(remote, call("ladestation_test", 3, 1, (tmp_ / "none.md").string()))), "IO_ERROR");
  EXPECT_EQ(key(ask(remote, R"({"op":"ladestation_test","template":"x"})")), "NOT_CONNECTED.not_logged_in");
  ASSERT_TRUE(std::move(remote).close());
}

TEST_F(Docs, AMirrorImportsOfflineAndTheNextSyncSendsTheAnchors) {
  local(req::RealmCreate{4, "four", ""});
  local(req::UbahnCreate{4, "leer", ""});
  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":4})"));
  // The pull must come before the server stops, as it gives the mirror the realm that the offline
  // steps work on.
  ASSERT_TRUE(e.pull());
  // Followed no longer, though the mirror still knows the realm: the import
  // subscribes it again.
  ASSERT_TRUE(EngineParts::drafts(e).end_subscription(4));
  stop_server();
  EXPECT_FALSE(ask(e, R"({"op":"status"})"));  // the engine notices the loss
  const std::string doc = file("doc.md", kDoc);
  // With the server gone, the target is judged by the mirror and its drafts.
  auto tested = must(ask(e, call("ladestation_test", 4, 2, doc)));
  EXPECT_EQ(*tested.get("passed"), Val(true)) << json(&tested);
  auto r = must(ask(e, call("ladestation_apply", 4, 2, doc, R"("sha256":)" + jstr(sha(doc)))));
  // No journal range exists for changes that are still pending, so the kind is "local" and both
  // numbers are null.
  EXPECT_EQ(json(&r), R"({"ok":true,"anchors":3,"kind":"local","first_seq":null,"last_seq":null})");
  EXPECT_EQ(json(must(ask(e, R"({"op":"subscriptions"})")).get("realms")), "[4]");
  // Now taken by the pending changes.
  auto again = must(ask(e, call("ladestation_test", 4, 2, doc)));
  // The server knows nothing of the import yet. The target counts as taken because the check is
  // given the drafts as well as the session.
  EXPECT_EQ(*again.get("passed"), Val(false));

  restart_server();
  auto c = connect(kAdmin, kAdminPassword);
  ASSERT_TRUE(c) << c.error().to_string();
  // A second connection straight to the server. The drafts are sent through it and the text is
  // read back through it, so the check below sees the server's state and not the mirror's.
  session::Session s = session::Session::remote(std::move(*c), std::string(kAdmin));
  auto synced = drafts::sync(s, EngineParts::drafts(e));
  ASSERT_TRUE(synced) << synced.error().to_string();
  // More is sent than the three anchor texts, hence at least four.
  EXPECT_GE(synced->sent.size(), 4u);
  // 3 * kA is the third piece, the one from "# Two".
  auto text = s.get_text({4, 2, 3 * kA, model::Lane::NL});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "# Two\n\nText two.\n");
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Docs, SnapshotExportsTextsAndListingsInEveryFormat) {
  ClientEngine e = open(make_profile("s", Mode::single));
  ASSERT_TRUE(ask(e, R"({"op":"realm_create","realm":3,"name":"three"})"));
  const std::string doc = file("doc.md", kDoc);
  ASSERT_TRUE(ask(e, call("ladestation_apply", 3, 1, doc, R"("sha256":)" + jstr(sha(doc)))));
  // The two refs name the second and third piece, so exports of this snapshot have two entries and
  // leave the preamble out.
  auto saved = must(ask(e, R"({"op":"snapshot_save","name":"s1","refs":[)"
                           R"({"realm":3,"u":1,"v":200000000,"lane":"NL"},)"
                           R"({"realm":3,"u":1,"v":300000000,"lane":"NL"}]})"));
  const uint64_t v = number(saved, "v");
  // The exports below send no u and rely on the default of 1, so the snapshot has to be there.
  ASSERT_EQ(number(saved, "u"), 1u) << json(&saved);
  // Left open on purpose: each request adds the path's value, further members and the closing
  // brace. The v comes from the reply, since the save assigns it.
  const std::string at = R"({"op":"snapshot_export","v":)" + std::to_string(v) + R"(,"path":)";
  auto path = [&](const std::string& name) { return jstr((tmp_ / name).string()); };

  // Texts: by default, for "text", and for a content that is not a text.
  for (std::string_view content : {"", R"(,"content":"text")", R"(,"content":5)", R"(,"content":null)"}) {
    auto r = must(ask(e, at + path("t.md") + std::string(content) + "}"), content);
    EXPECT_EQ(number(r, "entries"), 2u) << content;
    // The same file is written again in each round, so equal sizes also show that nothing of an
    // earlier export is left in it.
    EXPECT_EQ(number(r, "bytes"), fs::file_size(tmp_ / "t.md")) << content;
    EXPECT_TRUE(r.get("ms") != nullptr);
  }
  EXPECT_NE(read_file(tmp_ / "t.md").find("Text two."), std::string::npos);
  auto refused = ask(e, at + path("i.md") + R"(,"content":"Index"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_test::key_of(refused.error()), "INVALID.export_content");
  EXPECT_EQ(error_test::param(refused.error(), "value"), "Index");
  // The refusal comes before the export opens its target, so no file appears.
  EXPECT_FALSE(fs::exists(tmp_ / "i.md"));
  EXPECT_EQ(key(ask(e, at + path("i.md") + R"(,"content":"index","index_format":"xml"})")),
            "INVALID.index_format");

  // Listings: md by default, csv and json; the title column unless turned off.
  for (std::string_view format : {"", "md", "csv", "json"}) {
    // The empty format leaves "index_format" out of the request and writes to its own file,
    // list.default, which is compared with list.md after the loop.
    const std::string name = "list." + std::string(format.empty() ? "default" : format);
    const std::string fmt = format.empty() ? "" : R"(,"index_format":")" + std::string(format) + "\"";
    auto titled = must(ask(e, at + path(name) + R"(,"content":"index")" + fmt + "}"), format);
    EXPECT_EQ(number(titled, "entries"), 2u);
    const std::string with_title = read_file(tmp_ / name);
    EXPECT_NE(with_title.find("One"), std::string::npos) << format << "\n" << with_title;
    // A listing carries the title but not the body of a text.
    EXPECT_EQ(with_title.find("Text one."), std::string::npos) << format;
    must(ask(e, at + path(name) + R"(,"content":"index","index_title":false)" + fmt + "}"), format);
    EXPECT_EQ(read_file(tmp_ / name).find("One"), std::string::npos) << format;
    must(ask(e, at + path(name) + R"(,"content":"index","index_hash":1,"index_chars":"y")" + fmt + "}"), format);
    // The hash covers the whole piece with its heading and its final blank line. The switches are
    // sent as 1 and "y" and count as true; the title stays on by default, so the flags are 1 + 256
    // + 65536 = 65793.
    EXPECT_NE(read_file(tmp_ / name).find(ladestation::file_hash("# One\n\nText one.\n\n")), std::string::npos)
        << format;
  }
  // Both files were last written with the same switches, so equal bytes mean that md is the
  // default.
  EXPECT_EQ(read_file(tmp_ / "list.default"), read_file(tmp_ / "list.md"));

  // "durable" by its truth; an unrelated "list.part" beside the target stays.
  write_file(tmp_ / "list.part", "not ours");
  for (std::string_view durable : {"1", R"("yes")", "0", R"("")", "true", "null"}) {
    auto r = ask(e, at + path("list.csv") + R"(,"content":"index","index_format":"csv","durable":)" +
                        std::string(durable) + "}");
    EXPECT_EQ(key(r), "ok") << durable;
  }
  EXPECT_EQ(read_file(tmp_ / "list.part"), "not ours");
  // Swapping the ending of list.csv would give list.part, and appending to it gives list.csv.part.
  // The first must keep its content, and the second must not be left behind.
  EXPECT_FALSE(fs::exists(tmp_ / "list.csv.part"));

  EXPECT_EQ(key(ask(e, R"({"op":"snapshot_export","path":"x.md"})")), "BAD_REQUEST.field_not_number");
  EXPECT_EQ(key(ask(e, R"({"op":"snapshot_export","v":1})")), "BAD_REQUEST.field_not_text");
  // A u of the wrong type is an error and does not fall back to 1.
  EXPECT_EQ(key(ask(e, R"({"op":"snapshot_export","u":"a","v":1,"path":"x.md"})")), "BAD_REQUEST.field_not_number");
  ASSERT_TRUE(std::move(e).close());
}

TEST_F(Docs, AMirrorSavesSnapshotsOnlineAndExportsThemOffline) {
  local(req::RealmCreate{4, "four", ""});
  local(req::Put{model::Addr{4, 1, kA, model::Lane::NL}, "# Eins\n", std::nullopt});
  // The two texts sit at one and two strides, which are the v values 100000000 and 200000000 named
  // in the refs.
  local(req::Put{model::Addr{4, 1, 2 * kA, model::Lane::NL}, "# Zwei\n", std::nullopt});
  const std::string refs = R"("refs":[{"realm":4,"u":1,"v":100000000,"lane":"NL"},)"
                           R"({"realm":4,"u":1,"v":200000000,"lane":"NL"}])";

  // No session and no token.
  ClientEngine none = open(make_profile("n", Mode::mirror));
  EXPECT_EQ(key(ask(none, R"({"op":"snapshot_save",)" + refs + "}")), "NOT_CONNECTED.snapshot_save");
  // Without refs the field error comes first, although there is no session either: the request is
  // parsed before the session is asked for.
  EXPECT_EQ(key(ask(none, R"({"op":"snapshot_save"})")), "BAD_REQUEST.field_missing");
  ASSERT_TRUE(std::move(none).close());

  ClientEngine e = logged_in(make_profile("m", Mode::mirror));
  ASSERT_TRUE(ask(e, R"({"op":"subscribe","realm":4})"));
  ASSERT_TRUE(e.pull());
  ASSERT_TRUE(ask(e, R"({"op":"append","realm":4,"u":1,"v":200000000,"lane":"NL","text":"mehr"})"));
  // The append left a pending change on one of the texts named in the refs, and the save refuses
  // until it is gone. Removing that draft next clears the way.
  EXPECT_EQ(key(ask(e, R"({"op":"snapshot_save",)" + refs + "}")), "CONFLICT.sync_first");
  ASSERT_TRUE(EngineParts::drafts(e).remove({4, 1, 2 * kA, model::Lane::NL}));
  // Ended here so that the list of subscriptions read after the save cannot pass on an older one;
  // the save has to bring it back.
  ASSERT_TRUE(EngineParts::drafts(e).end_subscription(drafts::kSnapshotRealm));

  auto saved = must(ask(e, R"({"op":"snapshot_save","name":"stand",)" + refs + "}"));
  EXPECT_EQ(json(saved.get("name")), R"("stand")");
  const uint64_t v = number(saved, "v");
  auto subs = must(ask(e, R"({"op":"subscriptions"})"));
  EXPECT_NE(json(subs.get("realms")).find("44451"), std::string::npos);
  // Pulled: the mirror holds the snapshot, so the export works offline.
  stop_server();
  EXPECT_FALSE(ask(e, R"({"op":"status"})"));
  const fs::path out = tmp_ / "snap.md";
  // No u is sent, so the export looks under u 1, this time in the mirror.
  auto exported = must(ask(e, R"({"op":"snapshot_export","v":)" + std::to_string(v) + R"(,"path":)" +
                                  jstr(out.string()) + "}"));
  EXPECT_EQ(number(exported, "entries"), 2u);
  const std::string text = read_file(out);
  EXPECT_NE(text.find("# Eins"), std::string::npos) << text;
  EXPECT_NE(text.find("# Zwei"), std::string::npos) << text;
  // A save needs the server and is not kept for later, while the export just before worked from
  // the mirror.
  EXPECT_EQ(key(ask(e, R"({"op":"snapshot_save",)" + refs + "}")), "NOT_CONNECTED.snapshot_save");
  ASSERT_TRUE(std::move(e).close());
}

}  // namespace
}  // namespace orvalin::headless
