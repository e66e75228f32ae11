// The screenshot tour's rows through the dispatcher, with the tour switched
// on by a configuration file in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "desktop/app/dispatch.h"
#include "desktop/app/rows_testutil.h"
#include "desktop/core/headless_port.h"
#include "testing/testing.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

// Writes the file, making its folder first.
void tour_put(const fs::path& p, std::string_view text) {
  // Folders that exist already are no error, so several files can be put into the same one.
  fs::create_directories(p.parent_path());
  orvtest::write_file(p, text);
}
using rows_test::Answer;

// Values are std::string and not C strings, so a name with a NUL byte inside reaches the command
// whole.
Json tour_args(std::initializer_list<std::pair<const char*, std::string>> members) {
  Json o = Json::object();
  for (const auto& [k, v] : members) o.set(k, Json(v));
  return o;
}

// Anything but an error with a message gives the whole reply in brackets, so a failed comparison
// shows what came instead.
std::string tour_message(const Answer& a) {
  const Json* m = a.value.find("message");
  return a.form == ReplyForm::error && m && m->if_string() ? *m->if_string() : "(" + a.value.dump() + ")";
}

// Gives an empty string for any reply that is not a string value; tests use that to notice a
// failed call.
std::string tour_text(const Answer& a) {
  return a.form == ReplyForm::value && a.value.if_string() ? *a.value.if_string() : std::string();
}

// Lists one level only. The set makes comparisons independent of the order in which the directory
// is read.
std::set<std::string> tour_listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class TourRowsFx : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither folder is made here. Tests rely on that when they check that a refused command has
    // left out_ missing, or that a missing example is reported.
    out_ = tmp_ / "bilder" / "lauf";
    example_ = tmp_ / "beispiel";
    write_config("{\"out\": \"" + out_.string() + "\", \"db\": \"" + example_.string() + "\"}");
    port_.add_window("main");
  }
  // The tour's private folder lies in the system's temporary directory and not under tmp_, so the
  // removal of tmp_ would leave it behind.
  void TearDown() override { call("tour_cleanup"); }

  // Overwrites the file that ORVALIN_FOTOTOUR points to. The commands pick the new content up on
  // their next call.
  void write_config(const std::string& text) { orvtest::write_file(tmp_ / "tour.json", text); }

  Answer call(std::string name, Json args = Json::object()) { return rows_test::call(port_, std::move(name), std::move(args)); }

  orvtest::TempDir tmp_;
  fs::path out_;
  fs::path example_;
  HeadlessPort port_{1};
  // Optional, so that a test can drop the variable midway and set it anew; nullopt as the value
  // stands for unset. It has to stay below tmp_, whose path its initialiser uses.
  std::optional<orvtest::EnvVar> tour_{std::in_place, "ORVALIN_FOTOTOUR", (tmp_ / "tour.json").string()};
};

TEST_F(TourRowsFx, EveryCommandButConfigAndCleanupFailsWhileTheTourIsOff) {
  // With a picture at hand, the capture below is refused because the tour is off and not for want
  // of a picture.
  port_.set_picture("main", "png");
  const char* invalid[] = {nullptr, "{\"out\": \"/o\"}", "{\"out\": \"/o\", \"db\": 5}", "not json"};
  for (const char* config : invalid) {
    SCOPED_TRACE(config ? config : "(unset)");
    if (config) {
      write_config(config);
    } else {
      tour_.reset();
      tour_.emplace("ORVALIN_FOTOTOUR", std::nullopt);
    }
    Answer cfg = call("tour_config");
    EXPECT_EQ(cfg.form, ReplyForm::value);
    EXPECT_TRUE(cfg.value.is_null()) << cfg.value.dump();
    // The arguments are well formed, so the refusal cannot come from them.
    const std::pair<const char*, Json> refused[] = {
        {"tour_capture", tour_args({{"label", "main"}, {"file", "a.png"}})},
        {"tour_log", tour_args({{"line", "x"}})},
        {"tour_temp_dir", tour_args({{"name", "x"}})},
        {"tour_fresh_db", Json::object()},
    };
    for (const auto& [cmd, args] : refused) {
      Answer a = call(cmd, args);
      EXPECT_EQ(rows_test::outcome(a), "INTERNAL") << cmd;
      EXPECT_EQ(a.value.dump(),
                R"({"code":"INTERNAL","key":"INTERNAL","message":"Fototour: nicht eingeschaltet","params":{}})")
          << cmd;
    }
    Answer cleanup = call("tour_cleanup");
    EXPECT_EQ(cleanup.form, ReplyForm::value);
    EXPECT_TRUE(cleanup.value.is_null());
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(TourRowsFx, ConfigGivesEveryMemberWithItsDefault) {
  const std::string base = "\"out\":\"" + out_.string() + "\",\"db\":\"" + example_.string() + "\"";
  Answer minimal = call("tour_config");
  ASSERT_EQ(minimal.form, ReplyForm::value);
  // The file gives just out and db, so all other members show their defaults: null, false, an
  // empty list or a fixed label. The dump has its keys in alphabetical order, which is why the two
  // paths stand in the middle.
  EXPECT_EQ(minimal.value.dump(), "{\"beispiele\":null,\"beispiele_label\":\"~/Orvalin/Beispiele\",\"db\":\"" +
                                      example_.string() +
                                      "\",\"db_label\":\"~/Orvalin/Beispiel\",\"db_server\":false,"
                                      "\"langs\":[\"de\"],\"messen\":[],\"only\":[],\"out\":\"" +
                                      out_.string() + "\",\"themes\":[\"light\",\"dark\"],\"user_label\":\"anna\"}");

  // Each optional member gets a value other than its default. "messen" mixes a number and an
  // object and has to come back unchanged, while the unknown "unbekannt" has to be missing from
  // the reply.
  const std::string full =
      "{" + base +
      ",\"langs\":[\"en\",\"de\"],\"themes\":[\"dark\"],\"only\":[\"editor\"],\"db_label\":\"D\","
      "\"user_label\":\"U\",\"beispiele\":\"/b\",\"beispiele_label\":\"B\",\"messen\":[1,{\"u\":2}],"
      "\"db_server\":true,\"unbekannt\":[]}";
  write_config(full);
  Answer given = call("tour_config");
  ASSERT_EQ(given.form, ReplyForm::value);
  EXPECT_EQ(given.value.dump(),
            "{\"beispiele\":\"/b\",\"beispiele_label\":\"B\",\"db\":\"" + example_.string() +
                "\",\"db_label\":\"D\",\"db_server\":true,\"langs\":[\"en\",\"de\"],\"messen\":[1,{\"u\":2}],"
                "\"only\":[\"editor\"],\"out\":\"" +
                out_.string() + "\",\"themes\":[\"dark\"],\"user_label\":\"U\"}");
}

TEST_F(TourRowsFx, CaptureWritesTheWindowsPictureInsideOut) {
  // The length is given because the bytes contain a NUL: 8 for the signature, 4 for "bild", 1 for
  // the NUL and 5 for "daten" make 18. Without it the string would end after 12 and the test would
  // not notice a picture cut short there.
  const std::string png("\x89PNG\r\n\x1a\nbild\0daten", 18);
  port_.set_picture("main", png);
  // None of the folders on this path exists yet, so the capture has to make them all, out_
  // included.
  Answer a = call("tour_capture", tour_args({{"label", "main"}, {"file", "de/light/01-start.png"}}));
  ASSERT_EQ(a.form, ReplyForm::value) << a.value.dump();
  EXPECT_EQ(tour_text(a), (out_ / "de/light/01-start.png").string());
  EXPECT_EQ(orvtest::read_file(out_ / "de/light/01-start.png"), png);
  // Taken again: the new picture replaces the old one, nothing else is left.
  port_.set_picture("main", "neu");
  ASSERT_EQ(call("tour_capture", tour_args({{"label", "main"}, {"file", "de/light/01-start.png"}})).form,
            ReplyForm::value);
  EXPECT_EQ(orvtest::read_file(out_ / "de/light/01-start.png"), "neu");
  // Any helper file left beside the picture by either capture would show up in this listing.
  EXPECT_EQ(tour_listing(out_ / "de/light"), std::set<std::string>{"01-start.png"});
}

TEST_F(TourRowsFx, CaptureRefusesNamesThatLeaveOutBeforeMakingAnything) {
  port_.set_picture("main", "png");
  // "a..b.png" would not leave the folder, but two dots anywhere in the name are refused. The last
  // name needs its length of 3, or it would end at the NUL and be a plain "a".
  const std::string names[] = {"de/../x.png", "../x.png", "..", "a..b.png", "/tmp/x.png", "", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    Answer a = call("tour_capture", tour_args({{"label", "main"}, {"file", name}}));
    EXPECT_EQ(rows_test::outcome(a), "INTERNAL") << name;
    // The message repeats the name as it was sent, the NUL byte included.
    EXPECT_EQ(tour_message(a), "Fototour: ungültiger Dateiname " + name);
  }
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(TourRowsFx, CaptureFailuresNameTheWindowOrTheShellsText) {
  port_.set_picture("main", "png");
  // SetUp adds one window, "main", so the label pane-7 finds none.
  Answer none = call("tour_capture", tour_args({{"label", "pane-7"}, {"file", "x.png"}}));
  EXPECT_EQ(tour_message(none), "Fototour: kein Fenster pane-7");

  // Makes the port's next capture fail with this text, which the command's message has to carry at
  // its end.
  port_.fail_next("capture", "the window is not shown");
  Answer failed = call("tour_capture", tour_args({{"label", "main"}, {"file", "sub/x.png"}}));
  EXPECT_EQ(rows_test::outcome(failed), "INTERNAL");
  EXPECT_EQ(tour_message(failed), "Fototour: Aufnahme fehlgeschlagen: the window is not shown");
  EXPECT_TRUE(fs::is_directory(out_ / "sub"));  // the folder comes first
  EXPECT_TRUE(fs::is_empty(out_ / "sub"));

  // A file where the picture's folder belongs: an I/O error naming it.
  tour_put(out_ / "datei", "x");
  Answer blocked = call("tour_capture", tour_args({{"label", "main"}, {"file", "datei/x.png"}}));
  EXPECT_EQ(rows_test::outcome(blocked), "IO_ERROR") << blocked.value.dump();
  EXPECT_NE(tour_message(blocked).find((out_ / "datei").string()), std::string::npos) << tour_message(blocked);
}

TEST_F(TourRowsFx, LogAppendsOneLinePerCall) {
  for (const char* line : {"start de light", "station: editor (1.2 s)", ""}) {
    Answer a = call("tour_log", tour_args({{"line", line}}));
    EXPECT_EQ(a.form, ReplyForm::value) << a.value.dump();
    EXPECT_TRUE(a.value.is_null());
  }
  // The empty third line still adds its own line break, hence the two at the end.
  EXPECT_EQ(orvtest::read_file(out_ / "_tour.log"), "start de light\nstation: editor (1.2 s)\n\n");
  // Grows across runs of the program: an earlier log is kept.
  tour_put(out_ / "_tour.log", "vorher\n");
  ASSERT_EQ(call("tour_log", tour_args({{"line", "ü"}})).form, ReplyForm::value);
  EXPECT_EQ(orvtest::read_file(out_ / "_tour.log"), "vorher\nü\n");

  // The log's place taken by a folder, and out taken by a file.
  fs::remove(out_ / "_tour.log");
  fs::create_directory(out_ / "_tour.log");
  EXPECT_EQ(rows_test::outcome(call("tour_log", tour_args({{"line", "x"}}))), "IO_ERROR");
  fs::remove_all(out_);
  tour_put(out_, "kein Ordner");
  Answer blocked = call("tour_log", tour_args({{"line", "x"}}));
  EXPECT_EQ(rows_test::outcome(blocked), "IO_ERROR");
  EXPECT_NE(tour_message(blocked).find(out_.string()), std::string::npos) << tour_message(blocked);
  // The failed call must not have replaced or extended the file that stands in the folder's place.
  EXPECT_EQ(orvtest::read_file(out_), "kein Ordner");
}

TEST_F(TourRowsFx, TempDirIsAnEmptiedFolderInThePrivateTourFolder) {
  Answer first = call("tour_temp_dir", tour_args({{"name", "import-md"}}));
  ASSERT_EQ(first.form, ReplyForm::value) << first.value.dump();
  const fs::path dir = tour_text(first);
  EXPECT_EQ(dir.filename(), "import-md");
  EXPECT_TRUE(fs::is_directory(dir) && fs::is_empty(dir));
  const fs::path tour = dir.parent_path();
  EXPECT_EQ(tour.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(tour.filename().string().starts_with("orvalin-fototour-")) << tour;
  // stat gives the raw mode; the mask drops the file type bits and keeps the permissions. 0700
  // leaves the folder to its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(tour.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Asked again: the same place, emptied; other scratch folders stay.
  tour_put(dir / "alt.md", "x");
  fs::create_directories(dir / "tief" / "er");
  // Made between the two requests for import-md, so that emptying the one folder can be seen to
  // spare the other.
  ASSERT_EQ(tour_text(call("tour_temp_dir", tour_args({{"name", "andere"}}))), (tour / "andere").string());
  EXPECT_EQ(tour_text(call("tour_temp_dir", tour_args({{"name", "import-md"}}))), dir.string());
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(tour_listing(tour), (std::set<std::string>{"andere", "import-md"}));
}

TEST_F(TourRowsFx, TempDirRefusesAnythingButOnePlainName) {
  // Unlike a capture's file, this has to be one plain name, so "a/b" is refused as well. "." would
  // name the tour folder itself.
  const std::string names[] = {"", "a/b", "/tmp", "..", "a..b", ".", "../x", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    Answer a = call("tour_temp_dir", tour_args({{"name", name}}));
    EXPECT_EQ(rows_test::outcome(a), "INTERNAL") << name;
    EXPECT_EQ(tour_message(a), "Fototour: ungültiger Name " + name);
  }
  // Nothing was made, not even the tour folder.
  Answer ok = call("tour_temp_dir", tour_args({{"name", "x"}}));
  // A valid call is needed to learn where the tour folder is. Its listing then shows x alone, with
  // no trace of the refused names.
  ASSERT_EQ(ok.form, ReplyForm::value);
  EXPECT_EQ(tour_listing(fs::path(tour_text(ok)).parent_path()), std::set<std::string>{"x"});
}

TEST_F(TourRowsFx, FreshDbKeepsOnlyTheLatestCopyWithoutTopLevelLocks) {
  // The example mixes what has to be dropped with what looks like it: two lock files at the top, a
  // lock.txt that merely has the word in its name, and a lock file one folder down.
  tour_put(example_ / "daten.orv", "seiten");
  tour_put(example_ / "db.lock", "");
  tour_put(example_ / "schreiber.lock", "");
  tour_put(example_ / "lock.txt", "bleibt");
  tour_put(example_ / "anhang" / "innen.lock", "bleibt auch");
  tour_put(example_ / "anhang" / "tief" / "bild.png", "png");
  fs::create_symlink(example_ / "daten.orv", example_ / "verweis");

  std::string paths[3];
  for (std::string& p : paths) {
    Answer a = call("tour_fresh_db");
    ASSERT_EQ(a.form, ReplyForm::value) << a.value.dump();
    p = tour_text(a);
  }
  const fs::path last = paths[2];
  const fs::path tour = last.parent_path();
  for (const std::string& p : paths) EXPECT_EQ(fs::path(p).parent_path(), tour);
  // Consecutive numbers: db<n>, db<n+1>, db<n+2>.
  const unsigned n = std::stoul(fs::path(paths[0]).filename().string().substr(2));
  EXPECT_EQ(fs::path(paths[1]).filename(), "db" + std::to_string(n + 1));
  EXPECT_EQ(last.filename(), "db" + std::to_string(n + 2));
  // Each new copy displaces the one before, so after three calls the last stands alone.
  EXPECT_EQ(tour_listing(tour), std::set<std::string>{last.filename().string()});

  // db.lock and schreiber.lock are gone from the copy, while the similar names have stayed.
  EXPECT_EQ(tour_listing(last), (std::set<std::string>{"anhang", "daten.orv", "lock.txt", "verweis"}));
  EXPECT_EQ(orvtest::read_file(last / "anhang" / "innen.lock"), "bleibt auch");
  EXPECT_EQ(orvtest::read_file(last / "anhang" / "tief" / "bild.png"), "png");
  // A link is copied as the file it names.
  EXPECT_FALSE(fs::is_symlink(last / "verweis"));
  EXPECT_EQ(orvtest::read_file(last / "verweis"), "seiten");
  // The example itself is left as it was.
  EXPECT_TRUE(fs::exists(example_ / "db.lock"));
}

TEST_F(TourRowsFx, FreshDbOfAMissingExampleIsAnIoErrorNamingIt) {
  // SetUp names the example in the configuration without making it, so the copy has no source.
  Answer a = call("tour_fresh_db");
  EXPECT_EQ(rows_test::outcome(a), "IO_ERROR") << a.value.dump();
  EXPECT_NE(tour_message(a).find(example_.string()), std::string::npos) << tour_message(a);
}

TEST_F(TourRowsFx, CleanupRemovesWhatTheTourMadeAndNothingElse) {
  // The example needs to exist, or tour_fresh_db would fail and there would be no copy for the
  // cleanup to remove.
  tour_put(example_ / "daten.orv", "x");
  ASSERT_EQ(call("tour_log", tour_args({{"line", "l"}})).form, ReplyForm::value);
  const fs::path scratch = tour_text(call("tour_temp_dir", tour_args({{"name", "s"}})));
  const fs::path copy = tour_text(call("tour_fresh_db"));
  // tour_text gives an empty string for a failed call, so this stops the test before a parent
  // folder is taken from an empty path.
  ASSERT_FALSE(scratch.empty() || copy.empty());
  const fs::path tour = scratch.parent_path();

  // Works while the tour is off too.
  tour_.reset();
  tour_.emplace("ORVALIN_FOTOTOUR", std::nullopt);
  Answer a = call("tour_cleanup");
  EXPECT_EQ(a.form, ReplyForm::value);
  EXPECT_TRUE(a.value.is_null());
  // The scratch folder and the copy both lie in the private folder and go with it. The log in out_
  // and the example itself are outside it and have to stay.
  EXPECT_FALSE(fs::exists(tour));
  EXPECT_TRUE(fs::exists(out_ / "_tour.log"));
  EXPECT_TRUE(fs::exists(example_ / "daten.orv"));

  // The next use makes a new private folder.
  tour_.reset();
  // Points to the same configuration file as before, which is still in place, so the tour is on
  // again.
  tour_.emplace("ORVALIN_FOTOTOUR", (tmp_ / "tour.json").string());
  const fs::path again = tour_text(call("tour_temp_dir", tour_args({{"name", "s"}})));
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(fs::is_directory(again));
  EXPECT_TRUE(again.parent_path().filename().string().starts_with("orvalin-fototour-"));
}

}  // namespace
}  // namespace orvalin::desktop
