// Power cuts in a profile: during `profile_init` (a profile whose file is
// there is complete; any other is completed by a second init) and during a
// client's saves (the client starts after every cut, keeps the last complete
// commit of a drafts database or mirror whose commit was cut short, says
// so, and has every save it answered).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/client/drafts.h"
#include "core/headless/client_engine.h"
#include "core/headless/profile.h"
#include "core/store/store.h"
#include "engine/limiter/limiter.h"
#include "engine/schema/crash_testutil.h"
#include "testing/self_child.h"
#include "testing/testing.h"

namespace orvalin::headless {
namespace {

namespace fs = std::filesystem;
using orvdb::crash_test::CutChoice;
using orvdb::crash_test::Outcome;
using orvdb::crash_test::Recovered;
using orvdb::val::Val;

// In a process of its own with the limiter off: its log, started by the
// first database a process opens, would add file calls to the counts.
bool ran_elsewhere_or_quiet() {
  // True means the test body has already run in the fresh process and the caller must return at
  // once. In that process the result is false, and the body goes on with limiter and log switched
  // off.
  if (orvtest::ran_in_fresh_process()) return true;
  orvdb::limiter::LimiterConfig quiet;
  quiet.enabled = false;
  quiet.log.enabled = false;
  (void)orvdb::limiter::global().configure_for(quiet, std::nullopt, std::nullopt);
  return false;
}

// ---- profile_init ----

struct ProfileCrashCase {
  const char* name;
  Mode mode;
  // Whether the profile's folder, with a user's file in it, is there before the init.
  bool folder_exists;
};

// Built from fixed values, so two calls with one mode give equal profiles. The comparison after
// loading and the second init after a cut both rely on that.
Profile crash_profile(Mode mode) {
  Profile p;
  p.mode = mode;
  p.server = mode == Mode::single ? "" : "localhost:49494";
  p.user = "nina";
  p.instance = "0123456789ab";
  return p;
}

std::string store_folder(Mode mode) { return mode == Mode::single ? "daten" : "spiegel"; }

// Empty when the profile is whole: its file loads as written and the store
// of its mode opens as a setup made it.
std::string profile_incomplete(const fs::path& dir, Mode mode) {
  auto p = Profile::load(dir);
  if (!p) return "the profile does not load: " + p.error().to_string();
  if (!(*p == crash_profile(mode))) return "the profile differs from the one written";
  // A remote profile is whole once its file loads; no store is looked for.
  if (mode == Mode::remote) return "";
  auto s = store::Store::open(dir / store_folder(mode));
  if (!s) return "its store does not open: " + s.error().to_string();
  std::string fault;
  const store::StoreRole role = mode == Mode::single ? store::StoreRole::local : store::StoreRole::mirror;
  // A journal head of 0 means that nothing was recorded in the store after its setup.
  if (s->role() != role || s->journal_head() != 0) fault = "its store is not as a setup makes it";
  if (auto closed = std::move(*s).close(); !closed) fault = "close: " + closed.error().to_string();
  return fault;
}

Outcome run_profile_init(const fs::path& dir, Mode mode, uint64_t point, const CutChoice* cut, uint64_t seed) {
  // Success gives 0 and failure -1, so `acked == 0` later means that the init reported success,
  // not that nothing was answered.
  return orvdb::crash_test::run_crash(point, cut, seed,
                                      [&]() -> int { return profile_init(dir, crash_profile(mode)) ? 0 : -1; });
}

// Lays out files the init did not make, one beside the profile and, if the folder is to exist, one
// inside it. Otherwise the folder itself is left out, so that the init has to create it.
void place_user_files(const fs::path& dir, bool folder_exists) {
  fs::create_directories(dir.parent_path());
  std::ofstream(dir.parent_path() / "notes.txt") << "beside the profile";
  if (!folder_exists) return;
  fs::create_directories(dir);
  std::ofstream(dir / "readme.txt") << "mine";
}

Recovered check_profile(const ProfileCrashCase& c, const fs::path& dir, const Outcome& o) {
  Recovered r;
  if (orvtest::read_file(dir.parent_path() / "notes.txt") != "beside the profile") r.faults.push_back("notes.txt lost");
  if (c.folder_exists && orvtest::read_file(dir / "readme.txt") != "mine") r.faults.push_back("readme.txt lost");
  // The profile file is the mark of completeness. With it, the profile must be whole; without it,
  // a half-made folder is acceptable, but only if the init had not reported success and a second
  // init can finish it.
  const bool has_file = fs::exists(dir / kProfileFile);
  const std::string first = has_file ? profile_incomplete(dir, c.mode) : "has no profile file";
  if (first.empty()) {
    r.kind = Recovered::LastAcked;
    return r;
  }
  if (has_file) r.faults.push_back("the profile file is there, but " + first);
  if (o.acked == 0) r.faults.push_back("profile init reported success, then the profile " + first);
  // The second init runs only on a folder without faults, since it would change the state the
  // faults describe.
  if (!r.faults.empty()) return r;
  r.kind = Recovered::NoDatabase;
  // Runs over whatever the cut left, with the same profile as the first time, so an unfinished
  // store must not stand in its way.
  auto again = profile_init(dir, crash_profile(c.mode));
  if (!again) {
    r.faults.push_back("the profile " + first + ", and a second init fails: " + again.error().to_string());
    return r;
  }
  if (const std::string second = profile_incomplete(dir, c.mode); !second.empty())
    r.faults.push_back("after a second init the profile " + second);
  return r;
}

class ProfileInitCrash : public ::testing::TestWithParam<ProfileCrashCase> {};

TEST_P(ProfileInitCrash, EveryCutLeavesAWholeProfileOrOneASecondInitCompletes) {
  if (ran_elsewhere_or_quiet()) return;
  const ProfileCrashCase& c = GetParam();
  uint64_t total = 0;
  {
    orvtest::TempDir ref;
    place_user_files(ref / "p", c.folder_exists);
    // Point 0 without a cut choice runs to the end and yields the number of points at which the
    // matrix can cut.
    const Outcome o = run_profile_init(ref / "p", c.mode, 0, nullptr, 0);
    ASSERT_EQ(o.acked, 0);
    ASSERT_EQ(profile_incomplete(ref / "p", c.mode), "");
    total = o.points;
    // Guards against a matrix that passes because there was hardly anything to cut.
    ASSERT_GT(total, 10u);
  }
  const auto rep = orvdb::crash_test::run_matrix(
      total, 1,
      [&](const std::string& path, uint64_t point, const CutChoice& cut) {
        // Only the parent of the matrix's path is used; the profile and the user's files are put
        // there anew for every cut.
        const fs::path dir = fs::path(path).parent_path() / "p";
        place_user_files(dir, c.folder_exists);
        // The seed follows from the point, so a failing point can be repeated with the same one.
        return run_profile_init(dir, c.mode, point, &cut, point * 7919);
      },
      [&](const std::string& path, const Outcome& o, const CutChoice&) {
        return check_profile(c, fs::path(path).parent_path() / "p", o);
      });
  orvdb::crash_test::expect_no_faults(rep, total);
  // Both outcomes must turn up: cuts early enough to need the second init, and cuts after which
  // the profile was already whole. Otherwise one branch of the check went untested.
  EXPECT_GT(rep.kinds.count(Recovered::NoDatabase), 0u);
  EXPECT_GT(rep.kinds.count(Recovered::LastAcked), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ProfileInitCrash,
                         ::testing::Values(ProfileCrashCase{"MirrorIntoNewFolder", Mode::mirror, false},
                                           ProfileCrashCase{"SingleIntoExistingFolder", Mode::single, true}),
                         [](const ::testing::TestParamInfo<ProfileCrashCase>& i) { return std::string(i.param.name); });

// A store that is more than a setup left is never taken for a profile's.
TEST(ProfileInit, AStoreWithContentWithoutProfileFileIsRefused) {
  orvtest::TempDir tmp;
  const fs::path dir = tmp / "p";
  {
    auto s = store::Store::create(dir / "daten", store::StoreRole::local);
    ASSERT_TRUE(s) << s.error();
    // The realm is what makes this store more than a fresh setup. Without it the folder would look
    // like an init cut short, which a second init completes.
    ASSERT_TRUE(s->create_realm_owned(5, "notes", "", "nina", std::nullopt));
    ASSERT_TRUE(std::move(*s).close());
  }
  auto made = profile_init(dir, crash_profile(Mode::single));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().to_string(),
            "INVALID: " + store::Store::db_path(dir / "daten").string() + " already exists");
  // A profile file written despite the refusal would mark the folder as complete.
  EXPECT_FALSE(fs::exists(dir / kProfileFile));
}

// ---- the client's saves ----

constexpr uint64_t kOfflineRealm = 900;
constexpr int kSaves = 4;

std::string save_text(int i) { return "save " + std::to_string(i); }

// Each save goes to a cell of its own, save 3 to v 300000000, so none replaces another and the
// surviving drafts can be counted.
Val save_request(int i) {
  auto v = Val::from_json(R"({"op":"save","realm":900,"u":1,"v":)" + std::to_string(100000000 * i) +
                          R"(,"lane":"NL","text":")" + save_text(i) + "\"}");
  EXPECT_TRUE(v);
  return *v;
}

// Saves 1..kSaves through the client and closes it: the number of saves it
// answered, kSaves + 1 once the close succeeded too.
int client_saves(const fs::path& dir) {
  auto e = ClientEngine::open(dir);
  if (!e) return 0;
  int acked = 0;
  for (int i = 1; i <= kSaves; ++i) {
    auto r = e->handle("save", save_request(i));
    // A reply alone is not enough, its "ok" must be true. Stopping at the first save without it
    // keeps the result a prefix: 2 means that saves 1 and 2 were answered and no later one was.
    if (!r || r->get("ok") == nullptr || r->get("ok")->if_bool() == nullptr || !*r->get("ok")->if_bool()) break;
    acked = i;
  }
  const bool closed = std::move(*e).close().has_value();
  // Four answered saves and a clean close give 5, four with a failed close give 4, so the
  // reference run can demand the close as well.
  return acked == kSaves && closed ? kSaves + 1 : acked;
}

Recovered check_client(const fs::path& dir, const Outcome& o, const CutChoice& cut, size_t& kept) {
  Recovered r;
  // This first start after the cut does the recovery. The drafts are opened directly only after
  // the client is closed again, to see what it left on disk.
  auto e = ClientEngine::open(dir);
  if (!e) {
    r.faults.push_back("the client does not start: " + e.error().to_string());
    return r;
  }
  const std::vector<std::string> notes = e->take_notes();
  // A notice is justified only where the cut could leave a torn write; after any other cut the
  // client has to start without one.
  if (!notes.empty() && !cut.may_tear) r.faults.push_back("a note without a torn write: " + notes.front());
  for (const std::string& n : notes) {
    if (n.find("kept the last complete commit") == std::string::npos) r.faults.push_back("note: " + n);
  }
  // Adds up over all cuts of the matrix, so that the test can demand at the end that the recovery
  // happened at least once.
  kept += notes.size();
  if (auto closed = std::move(*e).close(); !closed) r.faults.push_back("close: " + closed.error().to_string());
  auto d = drafts::Drafts::open(dir);
  if (!d) {
    r.faults.push_back("the drafts do not open after the client started: " + d.error().to_string());
    return r;
  }
  auto all = d->list();
  if (!all) {
    r.faults.push_back("list: " + all.error().to_string());
    return r;
  }
  std::vector<std::string> texts;
  for (const drafts::Draft& x : *all)
    if (x.addr.realm == kOfflineRealm && x.addr.u == 1 && x.addr.v >= 100000000) texts.push_back(x.text);
  // The value 5 stands for the successful close, not a fifth save, so it is capped at 4.
  const int acked = std::min(o.acked, kSaves);
  if (static_cast<int>(texts.size()) < acked) r.faults.push_back("an answered save is gone");
  // One save more than answered is allowed, because the cut may fall after its commit but before
  // its reply. With 2 answered, 2 or 3 drafts are right.
  if (static_cast<int>(texts.size()) > acked + 1) r.faults.push_back("more saves than were made");
  // The drafts must be saves 1, 2 and so on without a gap, in the order `list` returns them; a
  // missing one in the middle shows up as a wrong text.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] != save_text(static_cast<int>(i) + 1)) r.faults.push_back("save " + std::to_string(i + 1) + " is wrong");
  }
  r.kind = static_cast<int>(texts.size()) == acked ? Recovered::LastAcked : Recovered::InFlight;
  // The client writes again.
  if (auto saved = d->save(model::Addr{kOfflineRealm, 2, 100000000, model::Lane::NL}, "after", std::nullopt); !saved)
    r.faults.push_back("no save after the cut: " + saved.error().to_string());
  (void)std::move(*d).close();
  return r;
}

TEST(ClientCrash, TheClientStartsAfterEveryCutWithEveryAnsweredSave) {
  if (ran_elsewhere_or_quiet()) return;
  orvtest::TempDir tmp;
  const fs::path tmpl = tmp / "template";
  // The profile and its realm are made once, outside the cut runs, so the counted points belong
  // only to opening the client, saving and closing.
  ASSERT_TRUE(profile_init(tmpl, crash_profile(Mode::mirror)));
  {
    auto d = drafts::Drafts::open(tmpl);
    ASSERT_TRUE(d) << d.error();
    ASSERT_TRUE(d->create_local_realm(kOfflineRealm, "offen", {}));
    ASSERT_TRUE(std::move(*d).close());
  }
  auto copy_template = [&tmpl](const fs::path& to) {
    fs::create_directories(to);
    // Overwriting lets the copy land on files already in the target folder.
    fs::copy(tmpl, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  uint64_t total = 0;
  {
    const fs::path ref = tmp / "ref";
    copy_template(ref);
    const Outcome o = orvdb::crash_test::run_crash(0, nullptr, 0, std::function<int()>([&] { return client_saves(ref); }));
    ASSERT_EQ(o.acked, kSaves + 1);
    total = o.points;
    // Demands more than 16 points for the four saves, so that cuts can also fall inside a save and
    // not just between two.
    ASSERT_GT(total, 4u * kSaves);
  }
  size_t kept = 0;
  const auto rep = orvdb::crash_test::run_matrix(
      total, kSaves + 2,
      [&](const std::string& path, uint64_t point, const CutChoice& cut) {
        const fs::path dir = fs::path(path).parent_path() / "profile";
        copy_template(dir);
        return orvdb::crash_test::run_crash(point, &cut, point * 7919,
                                            std::function<int()>([&] { return client_saves(dir); }));
      },
      [&](const std::string& path, const Outcome& o, const CutChoice& cut) {
        return check_client(fs::path(path).parent_path() / "profile", o, cut, kept);
      },
      // Every point with the torn write, and one other cut choice in turn.
      [](uint64_t point, size_t cut) { return cut == 2 || cut == point % 5; });
  orvdb::crash_test::expect_no_faults(rep, total);
  EXPECT_GT(kept, 0u) << "no cut tore a commit the client had to keep the last complete one of";
  EXPECT_GT(rep.kinds.count(Recovered::InFlight), 0u) << "no cut fell inside a save's commit";
}

}  // namespace
}  // namespace orvalin::headless
