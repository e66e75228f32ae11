/*
 * Checks Mode::parse, profile_init and Profile::load, the last two on real folders in a temporary
 * directory. The table cases run through a loop that compares the outcome as plain text, either
 * the coded error or the expected content. For init the tests look at what is on disk afterwards:
 * nothing after a refusal, exact bytes and modes after a success. For load they write the JSON by
 * hand, which also covers files that profile_init would not produce.
 */
#include "core/headless/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "testing/testing.h"

namespace orvalin::headless {
namespace {

namespace fs = std::filesystem;
using error_test::coded;

using orvtest::read_file;
using orvtest::write_file;

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with 0700. If stat fails, the test fails and the zeroed struct gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Upper-case digits are refused, since the id is promised in lower case.
bool is_hex12(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An instance left empty makes profile_init choose a new id; the tests that compare whole profiles
// pass one.
Profile make(Mode mode, std::string server, std::string user, std::string instance = "") {
  Profile p;
  p.mode = mode;
  p.server = std::move(server);
  p.user = std::move(user);
  p.instance = std::move(instance);
  return p;
}

TEST(ModeParse, OnlyTheExactNames) {
  EXPECT_EQ(Mode::parse("mirror")->value(), Mode::mirror);
  EXPECT_EQ(Mode::parse("remote")->value(), Mode::remote);
  EXPECT_EQ(Mode::parse("single")->value(), Mode::single);
  // Near misses: wrong case, a trailing blank, nothing at all, one letter short and one too many.
  for (std::string_view bad : {"Mirror", "single ", "", "singl", "remotes"}) {
    EXPECT_EQ(coded(Mode::parse(bad)), "INVALID.profile_mode mode=" + std::string(bad));
  }
}

TEST(ProfileInit, RefusalsComeBeforeAnythingIsMade) {
  orvtest::TempDir tmp;
  struct Case {
    const char* name;
    Profile profile;
    std::string error;
  };
  // Each case has a single fault, so the expected error does not depend on the order of the
  // checks.
  const std::vector<Case> cases = {
      {"remote without server", make(Mode::remote, "", "ada"), "INVALID.profile_server_missing"},
      {"mirror without server", make(Mode::mirror, "", "ada"), "INVALID.profile_server_missing"},
      {"blank in the user", make(Mode::single, "", "a da"), "INVALID.user_name name=a da"},
      {"empty user", make(Mode::single, "", ""), "INVALID.user_name name="},
      {"slash in the user", make(Mode::remote, "h:1", "a/b"), "INVALID.user_name name=a/b"},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp / c.name;
    EXPECT_EQ(coded(profile_init(dir, c.profile)), c.error) << c.name;
    // The folder is new for each case, so finding it would mean that init made it before refusing.
    EXPECT_FALSE(fs::exists(dir)) << c.name;
  }
}

TEST(ProfileInit, CreatesTheModesStoresAndTheExactFile) {
  orvtest::TempDir tmp;
  struct Case {
    Profile profile;
    std::string store;  // the store folder made, or ""
    std::string json;   // with the instance "abc"
  };
  // The members are expected sorted by name and not in the order to_val lists them, and the
  // comparison is byte for byte.
  const std::vector<Case> cases = {
      {make(Mode::single, "", "ada", "abc"), "daten",
       R"({"ca":"","format":"orvalin-profile-1","instance":"abc","mode":"single","server":"","user":"ada"})"},
      {make(Mode::mirror, "h:1", "Ada.B-c_d", "abc"), "spiegel",
       R"({"ca":"","format":"orvalin-profile-1","instance":"abc","mode":"mirror","server":"h:1","user":"Ada.B-c_d"})"},
      {make(Mode::remote, "[::1]:49494", "ada", "abc"), "",
       R"({"ca":"","format":"orvalin-profile-1","instance":"abc","mode":"remote","server":"[::1]:49494","user":"ada"})"},
  };
  for (const Case& c : cases) {
    const fs::path dir = tmp / "p" / std::string(c.profile.mode.name());
    auto made = profile_init(dir, c.profile);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_EQ(*made, c.profile);
    EXPECT_EQ(read_file(dir / "profile.json"), c.json);
    EXPECT_EQ(mode_of(dir), 0700u);
    // Both folder names are looked at in each case, so a store of the wrong mode fails as well.
    // For remote the expected name is empty and neither may exist.
    for (std::string_view s : {"daten", "spiegel"}) EXPECT_EQ(fs::exists(dir / s), s == c.store) << s;
    if (!c.store.empty()) {
      auto st = store::Store::open(dir / c.store);
      ASSERT_TRUE(st) << st.error().to_string();
      EXPECT_EQ(st->role().value(), c.profile.mode == Mode::single ? store::StoreRole::local : store::StoreRole::mirror);
      ASSERT_TRUE(std::move(*st).close());
    }
    auto back = Profile::load(dir);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.profile);

    // A second init changes nothing, whatever it asks for.
    const std::string before = read_file(dir / "profile.json");
    // The second call differs in mode, server and user and is valid in itself, so only the
    // existing file can be the reason for the refusal.
    EXPECT_EQ(coded(profile_init(dir, make(Mode::remote, "x:2", "bob"))),
              "INVALID.profile_exists path=" + (dir / "profile.json").string());
    EXPECT_EQ(read_file(dir / "profile.json"), before);
  }
}

TEST(ProfileInit, MakesADifferentInstanceIdEachTime) {
  orvtest::TempDir tmp;
  auto a = profile_init(tmp / "a", make(Mode::remote, "h:1", "ada"));
  auto b = profile_init(tmp / "b", make(Mode::remote, "h:1", "ada"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(is_hex12(a->instance)) << a->instance;
  EXPECT_TRUE(is_hex12(b->instance)) << b->instance;
  // Two ids of 6 random bytes agree by chance only once in 2^48 pairs.
  EXPECT_NE(a->instance, b->instance);
  // The id returned must also be the one written, or the next run would show up under another.
  EXPECT_EQ(Profile::load(tmp / "a")->instance, a->instance);
}

TEST(ProfileInit, ParentFoldersAreMadePrivateAndAnExistingFolderIsKept) {
  orvtest::TempDir tmp;
  // With a umask of 0 the system takes no bits away, so the modes seen are the ones asked for.
  // Under 022 a folder made with 0777 would show as 0755. The old mask is back before the first
  // ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);
  auto made = profile_init(tmp / "x" / "y", make(Mode::remote, "h:1", "ada", "i"));
  ::umask(old);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(mode_of(tmp / "x"), 0700u);
  EXPECT_EQ(mode_of(tmp / "x" / "y"), 0700u);
  EXPECT_EQ(mode_of(tmp / "x" / "y" / "profile.json"), 0600u);

  // The folder exists beforehand with a foreign file in it; init has to add to it without clearing
  // it.
  fs::create_directories(tmp / "kept");
  write_file(tmp / "kept" / "other", "x");
  ASSERT_TRUE(profile_init(tmp / "kept", make(Mode::single, "", "ada", "i")));
  EXPECT_EQ(read_file(tmp / "kept" / "other"), "x");
  // A store an earlier attempt left without the profile file is as a setup
  // made it: a second init takes it over and completes the profile.
  fs::remove(tmp / "kept" / "profile.json");
  // The "daten" store of the first call still has its role and an empty journal, so make_store
  // accepts it instead of reporting INVALID.file_exists.
  EXPECT_TRUE(profile_init(tmp / "kept", make(Mode::single, "", "ada", "i")));
  EXPECT_TRUE(fs::exists(tmp / "kept" / "profile.json"));
}

TEST(ProfileLoad, ReadsLeniantlyWhereAllowedAndStrictlyWhereNot) {
  orvtest::TempDir tmp;
  struct Case {
    const char* name;
    std::string json;
    std::string outcome;  // "mode server ca user instance" or the coded error
  };
  const std::string path = (tmp / "p" / "profile.json").string();
  // The outcome joins five fields with single blanks, so an empty server and an empty ca leave
  // three blanks in a row, as in "single   u i". Unknown members and a foreign "format" must not
  // matter.
  const std::vector<Case> cases = {
      {"no format", R"({"mode":"remote","server":"h:1","ca":"/c","user":"u","instance":"i"})", "remote h:1 /c u i"},
      {"other format", R"({"format":"x-9","mode":"single","user":"u","instance":"i","extra":[1]})", "single   u i"},
      {"number as server", R"({"mode":"mirror","server":5,"ca":null,"user":"u","instance":"i"})", "mirror   u i"},
      {"capital mode", R"({"mode":"Single","user":"u","instance":"i"})", "INVALID.profile_mode mode=Single"},
      {"mode missing", R"({"user":"u","instance":"i"})", "BAD_REQUEST.field_not_text field=mode"},
      {"user missing", R"({"mode":"single","instance":"i"})", "BAD_REQUEST.field_not_text field=user"},
      {"user a number", R"({"mode":"single","user":1,"instance":"i"})", "BAD_REQUEST.field_not_text field=user"},
      {"instance missing", R"({"mode":"single","user":"u"})", "BAD_REQUEST.field_not_text field=instance"},
  };
  fs::create_directories(tmp / "p");
  for (const Case& c : cases) {
    write_file(path, c.json);
    auto p = Profile::load(tmp / "p");
    const std::string got = p ? std::string(p->mode.name()) + " " + p->server + " " + p->ca + " " + p->user + " " +
                                    p->instance
                              : coded(p);
    EXPECT_EQ(got, c.outcome) << c.name;
  }
  // One text breaks off and the other was never JSON. Only key and path are compared, which leaves
  // the parser free in the wording of its detail.
  for (std::string_view bad : {std::string_view("{\"mode\":"), std::string_view("not json")}) {
    write_file(path, bad);
    auto p = Profile::load(tmp / "p");
    ASSERT_FALSE(p);
    EXPECT_EQ(error_test::key_of(p.error()), "INVALID.file_read");
    EXPECT_EQ(error_test::param(p.error(), "path"), path);
  }
  fs::remove(path);
  auto missing = Profile::load(tmp / "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_test::key_of(missing.error()), "INVALID.file_read");
  // A missing file has the same key as a broken one; the system's message in the detail is what
  // tells them apart.
  EXPECT_NE(error_test::param(missing.error(), "detail").find("No such file"), std::string::npos)
      << error_test::param(missing.error(), "detail");
}

}  // namespace
}  // namespace orvalin::headless
