// The settings file: what loading finds, the indented form a save writes,
// folder and file modes, the bound, the screenshot tour's own file, and a
// power cut at every file call of a save.
#include "desktop/core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "desktop/core/headless_port.h"
#include "desktop/core/tour.h"
#include "engine/platform/point_fs_testutil.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
using orvtest::EnvVar;

// Only names the folder and creates nothing: a test that needs it before the first save has to
// make it itself.
fs::path stg_config(HeadlessPort& port) { return port.root() / "config"; }
fs::path stg_file(HeadlessPort& port) { return stg_config(port) / "einstellungen.json"; }

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 or 0600 also fails when one of those is set. If stat fails, the zeroed struct yields 0.
mode_t stg_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a text that does
// not parse is reported and the test goes on with a default Json.
Json stg_parse(std::string_view text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The file's bytes, or nothing when it is missing.
std::optional<std::string> stg_bytes(const fs::path& p) {
  // Keeps a missing file apart from an empty one, which the power-cut test relies on: an empty
  // file after a first save counts as torn, a missing one does not.
  if (!fs::exists(p)) return std::nullopt;
  return orvtest::read_file(p);
}

TEST(DesktopSettings, LoadGivesTheFilesValueOrNoSettings) {
  // Unset so that a tour configured in the environment of the test run cannot send the settings to
  // another file.
  EnvVar no_tour("ORVALIN_FOTOTOUR", std::nullopt);
  // Three bytes of JSON and 16777213 blanks make exactly 16777216 bytes, the bound itself. Blanks
  // after a value are valid JSON, so size alone separates this case from the one with a blank
  // more.
  const std::string padded = "[7]" + std::string(kMaxSettingsBytes - 3, ' ');
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> arrange;
    const char* loaded;  // compact JSON; nullptr: the file error
  };
  // The text is captured by value because the returned lambda is stored in the table and runs long
  // after the argument is gone.
  const auto text = [](std::string t) { return [t](const fs::path& p) { orvtest::write_file(p, t); }; };
  std::vector<Case> cases = {
      {"no file", [](const fs::path&) {}, "{}"},
      {"an array", text("[1,2]"), "[1,2]"},
      {"members in any order", text("{\"b\": 1, \"a\": {}}"), "{\"a\":{},\"b\":1}"},
      {"a text", text("\"x\""), "\"x\""},
      {"indented as saved", text("{\n  \"a\": [\n    true\n  ]\n}"), "{\"a\":[true]}"},
      {"not UTF-8", text("{\"a\": \"\xff\"}"), "{}"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "{}"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "{}"},
      {"as large as the bound", text(padded), "[7]"},
      {"one byte over the bound", text(padded + " "), "{}"},
      {"only an opening brace", text("{"), nullptr},
      {"empty", text(""), nullptr},
      {"a value and more", text("{} x"), nullptr},
  };
  // Root reads a file whatever its permission bits say, so under root this case would load [1] and
  // not {}.
  if (::geteuid() != 0) {
    cases.push_back({"not readable", [](const fs::path& p) {
                       orvtest::write_file(p, "[1]");
                       fs::permissions(p, fs::perms::none);
                     },
                     "{}"});
  }
  for (const Case& c : cases) {
    // A port per case, so that a FIFO, folder or unreadable file from one case does not stand in
    // the way of the next.
    HeadlessPort port(1);
    // Several cases create a FIFO or a folder directly at the file's path, which needs the parent
    // to exist.
    fs::create_directory(stg_config(port));
    const fs::path file = stg_file(port);
    // An ASSERT inside a case's lambda leaves only that lambda; the failure is recorded, but the
    // loop still goes on to the load.
    c.arrange(file);
    // Nothing writes to the FIFO, so a load that opened it in the ordinary blocking way would hang
    // here instead of failing.
    auto got = settings_load(port);
    if (c.loaded != nullptr) {
      ASSERT_TRUE(got) << c.label << ": " << got.error().message;
      EXPECT_EQ(got->dump(), c.loaded) << c.label;
      continue;
    }
    ASSERT_FALSE(got) << c.label;
    const CmdError& err = got.error();
    EXPECT_EQ(err.code, "IO_ERROR") << c.label;
    EXPECT_EQ(err.key, "IO_ERROR.file") << c.label;
    ASSERT_EQ(err.params.size(), 2u) << c.label;
    EXPECT_EQ(err.params.at("path"), file.string()) << c.label;
    // The parser's wording is left open; only its presence, and its place after the path in the
    // message, is fixed.
    EXPECT_FALSE(err.params.at("detail").empty()) << c.label;
    EXPECT_EQ(err.message, file.string() + ": " + err.params.at("detail")) << c.label;
  }
}

TEST(DesktopSettings, SaveWritesIndentedSortedAndReadsBack) {
  EnvVar no_tour("ORVALIN_FOTOTOUR", std::nullopt);
  struct Case {
    const char* value;
    const char* bytes;
  };
  // Members are sorted on every level, while empty arrays and objects stay on one line. The
  // literal is split after \x96 because a hex escape takes in every hex digit that follows, so the
  // two letters f would become part of it; \xa4 before a backslash needs no split.
  const Case cases[] = {
      {"{\"b\": 1, \"a\": {}}", "{\n  \"a\": {},\n  \"b\": 1\n}"},
      {"null", "null"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"{\"list\": [1, [], {\"z\": true, \"y\": null}], \"t\": \"\xc3\xa4\\n\"}",
       "{\n  \"list\": [\n    1,\n    [],\n    {\n      \"y\": null,\n      \"z\": true\n    }\n  ],\n"
       "  \"t\": \"\xc3\xa4\\n\"\n}"},
      {"{\"menuLabels\": {\"ov-cmd-open\": \"\xc3\x96" "ffnen\"}}",
       "{\n  \"menuLabels\": {\n    \"ov-cmd-open\": \"\xc3\x96" "ffnen\"\n  }\n}"},
  };
  for (const Case& c : cases) {
    HeadlessPort port(1);
    const Json value = stg_parse(c.value);
    auto saved = settings_save(port, value);
    ASSERT_TRUE(saved) << c.value << ": " << saved.error().message;
    EXPECT_EQ(orvtest::read_file(stg_file(port)), c.bytes) << c.value;
    auto loaded = settings_load(port);
    ASSERT_TRUE(loaded) << c.value;
    EXPECT_EQ(*loaded, value) << c.value;
  }
}

TEST(DesktopSettings, SaveMakesAPrivateFolderAndReplacesTheFileWhole) {
  EnvVar no_tour("ORVALIN_FOTOTOUR", std::nullopt);
  HeadlessPort port(1);
  // The mode check below says something about the save only if the save itself made the folder.
  ASSERT_FALSE(fs::exists(stg_config(port)));
  // Over 4000 bytes here against 7 for the indented [1] saved later: overwriting in place without
  // truncation would leave a visible tail.
  ASSERT_TRUE(settings_save(port, stg_parse("{\"long\": \"" + std::string(4000, 'x') + "\"}")));
  EXPECT_EQ(stg_mode(stg_config(port)), 0700u);
  EXPECT_EQ(stg_mode(stg_file(port)), 0600u);

  // A ".part" left by a crash is no obstacle; a shorter value leaves nothing
  // of the longer one behind.
  const fs::path part = stg_file(port).string() + ".part";
  orvtest::write_file(part, "{\"half\": ");
  ASSERT_TRUE(settings_save(port, stg_parse("[1]")));
  EXPECT_EQ(orvtest::read_file(stg_file(port)), "[\n  1\n]");
  EXPECT_FALSE(fs::exists(part));
  // Checked again because the rename puts another file in place, whose mode comes from the part
  // file and not from the one it replaced.
  EXPECT_EQ(stg_mode(stg_file(port)), 0600u);
}

TEST(DesktopSettings, FailuresOfTheShellAndOfTheFolder) {
  EnvVar no_tour("ORVALIN_FOTOTOUR", std::nullopt);
  {
    HeadlessPort port(1);
    port.fail_next("config_dir", "no config folder");
    auto loaded = settings_load(port);
    ASSERT_FALSE(loaded);
    // Compares the whole error: a shell failure carries the shell's text as its message, with no
    // parameters and no more specific key.
    EXPECT_EQ(loaded.error(), (CmdError{"INTERNAL", "INTERNAL", {}, "no config folder"}));
    // Armed a second time, since the first failure was meant for the load.
    port.fail_next("config_dir", "no config folder");
    auto saved = settings_save(port, Json());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (CmdError{"INTERNAL", "INTERNAL", {}, "no config folder"}));
  }
  {
    // A file where the folder belongs: nothing to read, nothing written.
    HeadlessPort port(1);
    // With a regular file as parent, opening the path below it fails with "not a directory", which
    // the load treats like a missing file.
    orvtest::write_file(stg_config(port), "not a folder");
    auto loaded = settings_load(port);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->dump(), "{}");
    auto saved = settings_save(port, Json());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "IO_ERROR");
    // The bare key, unlike the "IO_ERROR.file" with path and detail that a load gives for text
    // that is no JSON.
    EXPECT_EQ(saved.error().key, "IO_ERROR");
    EXPECT_NE(saved.error().message.find(stg_config(port).string()), std::string::npos) << saved.error().message;
    EXPECT_EQ(orvtest::read_file(stg_config(port)), "not a folder");
  }
  {
    // A folder where the file belongs stays as it is.
    HeadlessPort port(1);
    // The inner folder makes the target a non-empty directory, which a rename of a file cannot
    // replace.
    fs::create_directories(stg_file(port) / "inner");
    auto saved = settings_save(port, Json());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "IO_ERROR");
    EXPECT_TRUE(fs::is_directory(stg_file(port) / "inner"));
    // A save that fails must not leave its part file behind either.
    EXPECT_FALSE(fs::exists(stg_file(port).string() + ".part"));
  }
}

TEST(DesktopSettings, TheTourKeepsItsOwnFile) {
  orvtest::TempDir tmp;
  HeadlessPort port(1);
  fs::create_directory(stg_config(port));
  // Content of its own, so that a load reaching the wrong file shows at once.
  orvtest::write_file(stg_file(port), "{\"mine\": true}");
  // Neither folder exists yet; the save below has to create both.
  const fs::path out = tmp / "out" / "run";
  orvtest::write_file(tmp / "tour.json", "{\"out\": \"" + out.string() + "\", \"db\": \"/nowhere\"}");
  {
    EnvVar tour("ORVALIN_FOTOTOUR", (tmp / "tour.json").string());
    auto path = settings_path(port);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, out / "_einstellungen.json");
    auto first = settings_load(port);
    ASSERT_TRUE(first);
    // An empty object and not {"mine":true}: while the tour is on, a missing tour file does not
    // fall back to the user's own settings.
    EXPECT_EQ(first->dump(), "{}");
    ASSERT_TRUE(settings_save(port, stg_parse("{\"tour\": 1}")));
    EXPECT_EQ(orvtest::read_file(out / "_einstellungen.json"), "{\n  \"tour\": 1\n}");
    auto again = settings_load(port);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), "{\"tour\":1}");
    // The tour is off again as soon as its configuration is no longer valid.
    orvtest::write_file(tmp / "tour.json", "{\"out\": \"" + out.string() + "\"}");
    // The variable still names the same file, which now lacks "db". The switch back shows that the
    // configuration is read anew on each call and not kept from the first.
    auto own = settings_load(port);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->dump(), "{\"mine\":true}");
  }
  // The bytes are still in the unindented form written above, so no save has touched this file,
  // not even one with an equal value.
  EXPECT_EQ(orvtest::read_file(stg_file(port)), "{\"mine\": true}");
  auto own = settings_load(port);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->dump(), "{\"mine\":true}");
}

TEST(DesktopSettings, TourConfigurationIsOnOnlyWhenValid) {
  struct Case {
    const char* text;
    bool on;
  };
  // Both "out" and "db" must be present as texts, and unknown members are ignored. A known member
  // of the wrong type turns the whole tour off instead of falling back to its default. Null passes
  // for "beispiele" but not for "only", and "messen" must be an array but may hold elements of any
  // type.
  const Case cases[] = {
      {"{\"out\": \"o\", \"db\": \"d\"}", true},
      {"{\"out\": \"o\", \"db\": \"d\", \"unknown\": [1]}", true},
      {"{\"out\": \"o\", \"db\": \"d\", \"beispiele\": null}", true},
      {"{\"out\": \"o\", \"db\": \"d\", \"messen\": [1, \"a\", {}], \"db_server\": true}", true},
      {"{\"out\": \"o\"}", false},
      {"{\"db\": \"d\"}", false},
      {"{\"out\": 1, \"db\": \"d\"}", false},
      {"{\"out\": \"o\", \"db\": \"d\", \"langs\": \"de\"}", false},
      {"{\"out\": \"o\", \"db\": \"d\", \"themes\": [\"light\", 2]}", false},
      {"{\"out\": \"o\", \"db\": \"d\", \"only\": null}", false},
      {"{\"out\": \"o\", \"db\": \"d\", \"db_label\": 5}", false},
      {"{\"out\": \"o\", \"db\": \"d\", \"db_server\": \"true\"}", false},
      {"{\"out\": \"o\", \"db\": \"d\", \"messen\": {}}", false},
      {"{\"out\": \"o\", \"db\": \"d\", \"beispiele\": 3}", false},
      {"[\"o\", \"d\"]", false},
      {"{\"out\": \"o\", \"db\": \"d\"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fototour::parse_config(c.text).has_value(), c.on) << c.text;

  // The defaults of a configuration with only out and db.
  auto minimal = fototour::parse_config("{\"out\": \"o\", \"db\": \"d\"}");
  ASSERT_TRUE(minimal);
  fototour::TourConfig want;
  want.out = "o";
  want.db = "d";
  EXPECT_EQ(*minimal, want);
  // The comparison above would still hold if a default changed in TourConfig itself, so the values
  // are also spelled out here.
  EXPECT_EQ(minimal->langs, std::vector<std::string>{"de"});
  EXPECT_EQ(minimal->themes, (std::vector<std::string>{"light", "dark"}));
  EXPECT_TRUE(minimal->only.empty() && minimal->messen.empty() && !minimal->db_server && !minimal->beispiele);

  // The variable: unset, a missing file, a FIFO (not waited for), a file.
  orvtest::TempDir tmp;
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  orvtest::write_file(tmp / "tour.json", "{\"out\": \"o\", \"db\": \"d\"}");
  struct Var {
    std::optional<std::string> value;
    bool on;
  };
  const Var vars[] = {{std::nullopt, false},
                      {(tmp / "missing.json").string(), false},
                      {(tmp / "fifo").string(), false},
                      {(tmp / "tour.json").string(), true}};
  for (const Var& v : vars) {
    EnvVar tour("ORVALIN_FOTOTOUR", v.value);
    EXPECT_EQ(fototour::config().has_value(), v.on) << v.value.value_or("(unset)");
  }
}

// A power cut at every file call of a save: afterwards the file is the old
// one or the new one, never a mix; the next save goes through.
TEST(DesktopSettings, PowerCutDuringSaveLeavesOldOrNewFile) {
  EnvVar no_tour("ORVALIN_FOTOTOUR", std::nullopt);
  using orvdb::platform::kKeepEntries;
  using orvdb::platform::kUndoEntries;
  HeadlessPort port(1);
  const Json old_value = stg_parse("{\"menuLabels\": {\"a\": \"alt\"}, \"server\": \"old:49494\"}");
  // Shares a member with the old value but differs in content and length, so a mixture of the two
  // matches neither byte string.
  const Json new_value = stg_parse("{\"eula\": \"1.0\", \"menuLabels\": {\"a\": \"neu\", \"b\": \"zwei\"}}");
  const std::string old_bytes = old_value.dump_indented();
  const std::string new_bytes = new_value.dump_indented();

  struct Start {
    const char* label;
    bool old_file;  // false: the first save, not even the folder exists
  };
  for (const Start start : {Start{"over an older file", true}, Start{"first save", false}}) {
    // Removes the whole folder, with any part file a cut left in it, and puts the old file back
    // outside the simulated cut.
    const auto arrange = [&] {
      fs::remove_all(stg_config(port));
      if (start.old_file) {
        ASSERT_TRUE(settings_save(port, old_value));
      }
    };
    arrange();
    // A run at 0 in which the save must succeed; it yields the number of file calls, which bounds
    // the loop below.
    const uint64_t points = orvdb::platform::with_power_cut(0, kUndoEntries, [&] { ASSERT_TRUE(settings_save(port, new_value)); });
    // Guards against a count too small to mean anything: writing, syncing, renaming and syncing
    // the folder already make four.
    ASSERT_GE(points, 4u) << start.label;
    size_t saw_old = 0, saw_new = 0;
    for (uint64_t entries : {kUndoEntries, kKeepEntries, uint64_t{7919}}) {
      // The last round lies past the final counted call. With 4 points, at runs from 1 to 5, which
      // makes 15 cuts per start over the three values of entries.
      for (uint64_t at = 1; at <= points + 1; ++at) {
        // Needed in each round, because the completed save at the end of the previous one left the
        // new file in place.
        arrange();
        bool acked = false;
        orvdb::platform::with_power_cut(at, entries, [&] { acked = settings_save(port, new_value).has_value(); });
        const std::string label = std::string(start.label) + ", cut before call " + std::to_string(at) +
                                  ", entries " + std::to_string(entries);
        const std::optional<std::string> bytes = stg_bytes(stg_file(port));
        // The new bytes are accepted without an acknowledgement too: the cut may fall after the
        // rename but before the save could report success. The reverse, acknowledged but not
        // there, is refused below.
        if (bytes == new_bytes) {
          ++saw_new;
        } else if (start.old_file) {
          // A missing file fails here as well, since an empty optional differs from the old bytes.
          EXPECT_EQ(bytes, old_bytes) << label << ": torn or lost";
          ++saw_old;
        } else {
          // Before a first save there is no older content, so the only other permitted state is no
          // file at all; an empty or partial one fails.
          EXPECT_EQ(bytes, std::nullopt) << label << ": torn";
          ++saw_old;
        }
        if (acked) {
          EXPECT_EQ(bytes, new_bytes) << label << ": an acknowledged save was lost";
        }
        auto loaded = settings_load(port);
        // The load must succeed after every cut, also when there is no file and it yields an empty
        // object.
        ASSERT_TRUE(loaded) << label;
        if (bytes == new_bytes) {
          EXPECT_EQ(*loaded, new_value) << label;
        }
        // The machine is back: a save completes whatever the cut left.
        ASSERT_TRUE(settings_save(port, new_value)) << label;
        EXPECT_EQ(stg_bytes(stg_file(port)), new_bytes) << label;
        EXPECT_FALSE(fs::exists(stg_file(port).string() + ".part")) << label;
        // Stops at the first bad cut, whose label names the spot. This also ends the test after an
        // ASSERT that failed inside arrange, which by itself leaves only the lambda.
        if (HasFailure()) return;
      }
    }
    // Both outcomes must have occurred; if the cuts had no effect, every round would find the new
    // file and the checks on the old state would never run.
    EXPECT_GT(saw_old, 0u) << start.label;
    EXPECT_GT(saw_new, 0u) << start.label;
  }
}

}  // namespace
}  // namespace orvalin::desktop
