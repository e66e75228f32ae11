/*
 * Feeds JSON literals to the readers of dialog options and checks the requests or refusal texts
 * that come back; no window is opened. Text goes through parsed() into open_request, save_request
 * or message_request, and accepted message requests go on to closed_role and default_role. The
 * remaining tests call extension_glob and default_place directly with plain strings. Most tests
 * walk a table of cases and stream the input into the failure message, so a failing row can be
 * told from its neighbours. Refusals are compared as whole strings, so rewording one in the reader
 * means changing it here too.
 */
#include "desktop/shell/dialog_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvalin::desktop {
namespace {

// A literal that does not parse marks the test as failed but does not stop it: the caller goes on
// with a default Json, and the streamed text shows which literal was bad.
Json parsed(const char* text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

TEST(DialogOptions, OpenReadsEveryOption) {
  // "recursive" is not a known key; it stands here to show that an extra key does not make the
  // request fail.
  auto r = open_request(parsed(R"({"title":"Pick","defaultPath":"/home/u/notes","directory":false,"multiple":true,
      "filters":[{"name":"Markdown","extensions":["md","markdown"]},{"name":"Text","extensions":["txt"]}],
      "recursive":true})"));
  // Ends the test on a refusal, since the lines below reach through r for the request.
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->save);
  EXPECT_EQ(r->title, "Pick");
  EXPECT_EQ(r->default_path, "/home/u/notes");
  EXPECT_FALSE(r->directory);
  EXPECT_TRUE(r->multiple);
  ASSERT_EQ(r->filters.size(), 2u);
  EXPECT_EQ(r->filters[0].name, "Markdown");
  EXPECT_EQ(r->filters[0].extensions, (std::vector<std::string>{"md", "markdown"}));
  EXPECT_EQ(r->filters[1].extensions, (std::vector<std::string>{"txt"}));

  // Absent, null and empty options take their defaults.
  for (const char* text : {"{}", R"({"title":null,"defaultPath":null,"directory":null,"filters":null})",
                           R"({"defaultPath":""})"}) {
    auto d = open_request(parsed(text));
    ASSERT_TRUE(d) << text << ": " << d.error();
    // For title and default_path this asks whether the optional holds a value at all, so an empty
    // defaultPath has to come back as no path, not as a path of no characters.
    EXPECT_FALSE(d->title || d->default_path || d->directory || d->multiple) << text;
    EXPECT_TRUE(d->filters.empty()) << text;
  }
}

TEST(DialogOptions, SaveTakesAPathOrAPlainName) {
  auto named = save_request(parsed(R"({"defaultPath":"U 12.md","filters":[{"name":"Markdown","extensions":["md"]}]})"));
  ASSERT_TRUE(named) << named.error();
  EXPECT_TRUE(named->save);
  // The name comes back whole, space included; splitting it into folder and name is left to
  // default_place.
  EXPECT_EQ(named->default_path, "U 12.md");
  auto full = save_request(parsed(R"({"defaultPath":"/srv/export/snapshot.md"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->default_path, "/srv/export/snapshot.md");
  // A save chooser has no folder or multiple mode to ask for.
  auto plain = save_request(parsed(R"({"directory":true,"multiple":true})"));
  ASSERT_TRUE(plain) << plain.error();
  // The flags are ignored rather than refused. They must stay false because run_file_chooser hands
  // multiple on for save choosers too, and on_file_response would then answer with a list instead
  // of a single path.
  EXPECT_FALSE(plain->directory || plain->multiple);
}

TEST(DialogOptions, MalformedFileOptionsAreRefused) {
  struct Case {
    bool save;
    const char* options;
    const char* text;
  };
  // A bare "a.md" is refused for open but would pass for save, while ".." is refused even for save
  // although it has no slash. The title with an escaped NUL is refused as well: GTK gets titles as
  // C strings, which would end at "a". Extensions become glob patterns, so "*" and "m[d]" may not
  // get through. A refused value is quoted as JSON, hence 3 without quotes and "*" with them.
  const Case cases[] = {
      {false, R"({"title":7})", "the dialog option title is not a text"},
      {false, R"({"title":"a\u0000b"})", "the dialog option title is not a text"},
      {false, R"({"directory":"yes"})", "the dialog option directory is not true or false"},
      {false, R"({"multiple":1})", "the dialog option multiple is not true or false"},
      {false, R"({"defaultPath":["/tmp"]})", "the dialog option defaultPath is not a text"},
      {false, R"({"defaultPath":"notes/a.md"})", "the dialog option defaultPath is not an absolute path"},
      {false, R"({"defaultPath":"a.md"})", "the dialog option defaultPath is not an absolute path"},
      {true, R"({"defaultPath":"../a.md"})",
       "the dialog option defaultPath is neither an absolute path nor a file name"},
      {true, R"({"defaultPath":".."})", "the dialog option defaultPath is neither an absolute path nor a file name"},
      {false, R"({"filters":"md"})", "the dialog option filters is not a list of {name, extensions}"},
      {false, R"({"filters":[{"extensions":["md"]}]})", "the dialog option filters is not a list of {name, extensions}"},
      {true, R"({"filters":[{"name":"M","extensions":"md"}]})",
       "the dialog option filters is not a list of {name, extensions}"},
      {true, R"({"filters":[{"name":"M","extensions":[]}]})", "the filter \"M\" has no extensions"},
      {false, R"({"filters":[{"name":"M","extensions":["*"]}]})",
       "the file extension \"*\" is not a plain extension such as \"md\""},
      {false, R"({"filters":[{"name":"M","extensions":[".md"]}]})",
       "the file extension \".md\" is not a plain extension such as \"md\""},
      {false, R"({"filters":[{"name":"M","extensions":["m[d]"]}]})",
       "the file extension \"m[d]\" is not a plain extension such as \"md\""},
      {true, R"({"filters":[{"name":"M","extensions":["a/b"]}]})",
       "the file extension \"a/b\" is not a plain extension such as \"md\""},
      {true, R"({"filters":[{"name":"M","extensions":[3]}]})",
       "the file extension 3 is not a plain extension such as \"md\""},
  };
  for (const Case& c : cases) {
    auto r = c.save ? save_request(parsed(c.options)) : open_request(parsed(c.options));
    // Stops at the first options wrongly accepted, because error() is only meaningful on a
    // refusal; later rows are then not run.
    ASSERT_FALSE(r) << c.options;
    EXPECT_EQ(r.error(), c.text) << c.options;
  }
}

// Flattens the buttons into one string so that order, role and label are compared at once. Each
// button adds a trailing space, so a lone ok with the toolkit's own word gives "ok= ".
std::string roles(const MessageRequest& m) {
  std::string out;
  for (const MessageButton& b : m.buttons) out += std::string(role_name(b.role)) + "=" + b.label + " ";
  return out;
}

TEST(DialogOptions, MessageButtonsFromPresetsAndLabels) {
  struct Case {
    const char* args;
    const char* buttons;  // in the order they stand
    // The role reported when the response matches none of the buttons; on_message_response starts
    // from it.
    const char* on_close;
    const char* on_return;
  };
  // The order comes from the roles, not from how the page wrote the keys: ok before cancel in the
  // object still gives "cancel=Behalten ok=Löschen ". Presets leave the labels empty, so YesNo
  // gives "no= yes= ", closes as no and takes Return as yes.
  const Case cases[] = {
      {R"({"text":"t"})", "ok= ", "ok", "ok"},
      {R"({"text":"t","buttons":"Ok"})", "ok= ", "ok", "ok"},
      {R"({"text":"t","buttons":"OkCancel"})", "cancel= ok= ", "cancel", "ok"},
      {R"({"text":"t","buttons":"YesNo"})", "no= yes= ", "no", "yes"},
      {R"({"text":"t","buttons":"YesNoCancel"})", "cancel= no= yes= ", "cancel", "yes"},
      {R"({"text":"t","buttons":{"ok":"Verstanden"}})", "ok=Verstanden ", "ok", "ok"},
      {R"({"text":"t","buttons":{"ok":"Löschen","cancel":"Behalten"}})", "cancel=Behalten ok=Löschen ", "cancel",
       "ok"},
      {R"({"text":"t","buttons":{"yes":"Ja","no":"Nein","cancel":"Zurück"}})", "cancel=Zurück no=Nein yes=Ja ",
       "cancel", "yes"},
  };
  for (const Case& c : cases) {
    auto m = message_request(parsed(c.args));
    ASSERT_TRUE(m) << c.args << ": " << m.error();
    EXPECT_EQ(roles(*m), c.buttons) << c.args;
    EXPECT_EQ(role_name(closed_role(*m)), c.on_close) << c.args;
    EXPECT_EQ(role_name(default_role(*m)), c.on_return) << c.args;
  }
  auto full = message_request(parsed(R"({"text":"Weg damit?","title":"Orvalin","kind":"warning"})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->text, "Weg damit?");
  EXPECT_EQ(full->title, "Orvalin");
  EXPECT_EQ(full->kind, MessageKind::warning);
  EXPECT_EQ(message_request(parsed(R"({"text":"x","kind":"error"})"))->kind, MessageKind::error);
  // A null kind counts as a missing one and gives info, whereas an unknown kind is refused.
  EXPECT_EQ(message_request(parsed(R"({"text":"x","kind":null})"))->kind, MessageKind::info);
}

TEST(DialogOptions, MalformedMessagesAreRefused) {
  const std::string shape =
      "the buttons are neither a preset (Ok, OkCancel, YesNo, YesNoCancel) nor labels {ok}, {ok, cancel} or "
      "{yes, no, cancel}";
  struct Case {
    const char* args;
    // A std::string, unlike the table above, so that rows can copy the shared shape text.
    std::string text;
  };
  // Preset names are matched with their letter case, so "okcancel" fails. The set of label keys is
  // checked as a whole: yes and no without cancel fail, though the YesNo preset exists. Once the
  // keys fit, a bad label is refused by its name, and a null label is an error here, not a
  // default.
  const Case cases[] = {
      {R"({})", "the message text is missing"},
      {R"({"text":5})", "the message text is missing"},
      {R"({"text":"t","kind":"fatal"})", "the message kind \"fatal\" is not info, warning or error"},
      {R"({"text":"t","kind":1})", "the message kind 1 is not info, warning or error"},
      {R"({"text":"t","title":false})", "the dialog option title is not a text"},
      {R"({"text":"t","buttons":"okcancel"})", shape},
      {R"({"text":"t","buttons":["Ok"]})", shape},
      {R"({"text":"t","buttons":{}})", shape},
      {R"({"text":"t","buttons":{"yes":"Ja","no":"Nein"}})", shape},
      {R"({"text":"t","buttons":{"ok":"A","cancel":"B","extra":"C"}})", shape},
      {R"({"text":"t","buttons":{"cancel":"B"}})", shape},
      {R"({"text":"t","buttons":{"ok":""}})", "the button label ok is not a non-empty text"},
      {R"({"text":"t","buttons":{"ok":"A","cancel":null}})", "the button label cancel is not a non-empty text"},
  };
  for (const Case& c : cases) {
    auto m = message_request(parsed(c.args));
    ASSERT_FALSE(m) << c.args;
    EXPECT_EQ(m.error(), c.text) << c.args;
  }
}

// Letters turn into bracket pairs, while dots and digits stand as they are: "mp3" ends in a bare
// 3.
TEST(DialogOptions, ExtensionGlobsIgnoreLetterCase) {
  EXPECT_EQ(extension_glob("md"), "*.[mM][dD]");
  EXPECT_EQ(extension_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
  EXPECT_EQ(extension_glob("mp3"), "*.[mM][pP]3");
}

TEST(DialogOptions, DefaultPlaces) {
  struct Case {
    const char* path;
    // Passed in rather than looked up, so the paths need not exist on the machine running the
    // test; run_file_chooser gets it from g_file_test.
    bool is_folder;
    std::optional<std::string> folder, name;
  };
  // A trailing slash leaves no name, so "/srv/gone/" gives only the folder "/srv/gone". The parent
  // of "/a.md" is "/", not an empty string.
  const Case cases[] = {
      {"/srv/export", true, "/srv/export", std::nullopt},
      {"/srv/export/U 3.md", false, "/srv/export", "U 3.md"},
      {"/srv/gone/", false, "/srv/gone", std::nullopt},
      {"/a.md", false, "/", "a.md"},
      {"/", true, "/", std::nullopt},
      {"snapshot.md", false, std::nullopt, "snapshot.md"},
  };
  for (const Case& c : cases) {
    DefaultPlace p = default_place(c.path, c.is_folder);
    // Comparing the optionals keeps a missing folder apart from an empty one: nullopt equals only
    // nullopt.
    EXPECT_EQ(p.folder, c.folder) << c.path;
    EXPECT_EQ(p.name, c.name) << c.path;
  }
}

}  // namespace
}  // namespace orvalin::desktop
