/*
 * Exercises reading the engine configuration: parsing text and files into a record, the order in
 * which load looks for a file, the confinement of paths set by a file beside the database, path
 * templates and the stand-alone limit checks. Error texts are compared in full or by their start,
 * so a reworded message has to be changed here too. Cases that use load depend on the process
 * environment, so EnvVar fixes ORVDB_CONFIG for a scope and puts it back at its end. Fixture files
 * come from the test data folder; the other files are written into temporary folders.
 */
#include "engine/limiter/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "testing/testing.h"

namespace orvdb::config {
namespace {

// Tail shared by the refusals of the three constants. The quoted name in front of it keeps the
// spelling of the file ('nr', 'Realm_Span'), so the names are matched without regard to case.
const std::string kFixed =
    " is a fixed mathematical system constant (REALM_SPAN = 10**100, NL = 0, NR = 1) and not configurable";

// Opening truncates, so a test can rewrite the same configuration for its next case. The stream
// closes on return, which hands the text to the file system before the load that follows.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// Sets or clears ORVDB_CONFIG for one test and restores it afterwards.
class EnvVar {
 public:
  // nullptr clears the variable, while "" sets it to an empty value; the two are different states,
  // and the search order is tested with both.
  explicit EnvVar(const char* value) {
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid after setenv or unsetenv.
    if (const char* old = getenv("ORVDB_CONFIG")) old_ = old;
    if (value)
      setenv("ORVDB_CONFIG", value, 1);
    else
      unsetenv("ORVDB_CONFIG");
  }
  // Runs also when a failed ASSERT returns early from the test, so the setting does not leak into
  // the tests after it.
  ~EnvVar() {
    if (old_)
      setenv("ORVDB_CONFIG", old_->c_str(), 1);
    else
      unsetenv("ORVDB_CONFIG");
  }

 private:
  // None means that the variable was not set at all, so it is removed again instead of being
  // restored as an empty string.
  std::optional<std::string> old_;
};

// Runs each faulty fixture twice, as a file and as bare text, to pin both the message and the file
// name added behind it.
TEST(ConfigFile, FixtureMessagesAreExact) {
  struct Case {
    const char* file;
    std::string message;
  };
  // The two durability rows carry no "orvdb_config.toml: " prefix, unlike the others. A size limit
  // of 65535 gets the text of check_db_max_size behind the prefix, while 0 is already refused as
  // not positive. The limits written as sums are 4294967296 - 1048576 = 4293918720 for the log
  // size and 366 * 1440 = 527040 minutes for the interval.
  const Case cases[] = {
      {"unknown_key.toml", "orvdb_config.toml: unknown key 'cache.size'"},
      {"unknown_section_case.toml", "orvdb_config.toml: unknown key 'Cache.total_bytes'"},
      {"fixed_top_nl.toml", "orvdb_config.toml: 'NL'" + kFixed},
      {"fixed_section_realm_span.toml", "orvdb_config.toml: 'Realm_Span'" + kFixed},
      {"fixed_key_nr.toml", "orvdb_config.toml: 'nr'" + kFixed},
      {"not_a_section.toml", "orvdb_config.toml: 'foo' must be a section [foo]"},
      {"tick_negative.toml", "orvdb_config.toml: 'limiter.tick_ms' must be a non-negative integer"},
      {"tick_too_large.toml", "orvdb_config.toml: 'limiter.tick_ms' is too large"},
      {"tick_out_of_range.toml", "orvdb_config.toml: 'limiter.tick_ms' must be between 5 and 1000"},
      {"ratio_zero.toml", "orvdb_config.toml: 'index.rebuild_ratio' must be a number in (0, 1]"},
      {"ratio_above_one.toml", "orvdb_config.toml: 'index.rebuild_ratio' must be a number in (0, 1]"},
      {"crisis_below_rebuild.toml",
       "orvdb_config.toml: 'index.crisis_ratio' must not be smaller than 'index.rebuild_ratio'"},
      {"block_too_small.toml", "orvdb_config.toml: 'write.max_block_bytes' must be 0 or at least 65536"},
      {"db_size_too_small.toml", "orvdb_config.toml: db_max_size_bytes must be at least 65536 bytes (got 65535)"},
      {"db_size_zero.toml", "orvdb_config.toml: 'database.db_max_size_bytes' must be a positive integer"},
      {"durability_sync.toml", "durability must be 'fsync' or 'full'"},
      {"durability_empty.toml", "durability must be 'fsync' or 'full'"},
      {"quota_policy_case.toml",
       "orvdb_config.toml: 'exchange.quota_policy' must be \"evict_oldest\" or \"reject\", not \"Reject\""},
      {"maintenance_unknown.toml", "orvdb_config.toml: 'index.maintenance' must be \"auto\" or \"manual\""},
      {"two_faults.toml", "orvdb_config.toml: 'cache.total_bytes' must be a non-negative integer"},
      {"range_check_after_keys.toml", "orvdb_config.toml: 'write.max_block_bytes' must be 0 or at least 65536"},
      {"warn_sum.toml",
       "orvdb_config.toml: 'limiter.warn_percent' must be at least 1 and reserve_percent + warn_percent below 100"},
      {"ram_bytes_small.toml",
       "orvdb_config.toml: 'limiter.ram_bytes' must be 0 (physical RAM) or at least 64 MiB"},
      {"log_interval_zero.toml",
       "orvdb_config.toml: 'limiter_log.interval_min' must be between 1 and 527040 (one year)"},
      {"log_max_bytes_zip_limit.toml",
       "orvdb_config.toml: 'limiter_log.max_bytes' must be below 4293918720 (4 GiB - 1 MiB): rotation archives are "
       "written without ZIP64"},
      {"log_buffer_large.toml", "orvdb_config.toml: 'limiter_log.buffer_records' must be between 1 and 10000"},
      {"bool_not_bool.toml", "orvdb_config.toml: 'lock.enabled' must be true or false"},
      {"path_blank.toml", "orvdb_config.toml: 'paths.key_path' must not be empty"},
      {"path_not_string.toml", "orvdb_config.toml: 'paths.key_path' must be a string"},
  };
  for (const Case& c : cases) {
    // Kept as the very string given to from_file, since the message must repeat it unchanged.
    std::string path = orvtest::data_path(std::string("config/") + c.file).string();
    auto r = Config::from_file(path);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().kind(), error::Kind::Value) << c.file;
    // A file's parse failure names the file behind the message.
    EXPECT_EQ(r.error().to_string(), c.message + " (file " + path + ")") << c.file;

    // The same text without a file carries the bare message.
    auto bare = Config::from_toml_str(orvtest::read_file(path));
    // ASSERT ends the whole test at the first fixture that parses, because error() is only
    // meaningful on a failed result.
    ASSERT_FALSE(bare) << c.file;
    EXPECT_EQ(bare.error().to_string(), c.message) << c.file;
  }
}

// The numbers 1 to 24 are spread over the fields in order, so a value read into a neighbouring
// field shows up. Fields with a range take a value at its edge instead, and the flags declared in
// Config take the opposite of their default, so a key that is skipped cannot pass as read.
TEST(ConfigFile, EveryKeyIsReadIntoItsField) {
  std::string path = orvtest::data_path("config/full.toml").string();
  auto r = Config::from_file(path);
  ASSERT_TRUE(r) << r.error().to_string();
  const Config& c = *r;
  EXPECT_EQ(c.source, path);
  EXPECT_EQ(c.database.durability, platform::Durability::Full);
  // Exactly the smallest accepted size; 65535 is refused in the fixtures above.
  EXPECT_EQ(c.database.db_max_size_bytes, 65536u);
  EXPECT_EQ(c.cache.total_bytes, 0u);
  EXPECT_EQ(c.cache.block_cache_bytes, 1u);
  EXPECT_EQ(c.cache.sparse_cache_bytes, 2u);
  EXPECT_EQ(c.cache.posting_cache_bytes, 3u);
  EXPECT_EQ(c.cache.index_page_cache_bytes, 4u);
  EXPECT_EQ(c.cache.vindex_max_marks, 5u);
  EXPECT_EQ(c.cache.vindex_max_indexes, 6u);
  EXPECT_FALSE(c.index.maintenance);
  EXPECT_EQ(c.index.rebuild_ratio, 1.0);  // an integer is taken as a float
  // Equal to rebuild_ratio, which is allowed: only a smaller crisis_ratio is refused.
  EXPECT_EQ(c.index.crisis_ratio, 1.0);
  EXPECT_EQ(c.index.bulk_commit_ratio, 0.5);
  EXPECT_EQ(c.index.rebuild_min_changes, 7u);
  EXPECT_EQ(c.index.overlay_max_bytes, 8u);
  EXPECT_EQ(c.index.build_memory_bytes, 9u);
  EXPECT_FALSE(c.query.overlay_view);
  EXPECT_EQ(c.query.overlay_view_max_bytes, 10u);
  EXPECT_EQ(c.query.max_result_rows, 11u);
  EXPECT_EQ(c.query.max_result_bytes, 12u);
  EXPECT_EQ(c.results.temp_dir, "/tmp/orv results");
  EXPECT_TRUE(c.results.compress);
  EXPECT_EQ(c.results.budget_bytes, 13u);
  EXPECT_EQ(c.results.sort_memory_bytes, 14u);
  // Zero is accepted as a special value although the smallest other block size is 65536.
  EXPECT_EQ(c.write.max_block_bytes, 0u);
  EXPECT_FALSE(c.lock.enabled);
  EXPECT_EQ(c.lock.timeout_ms, 15u);
  // The placeholders are still in the text: parsing stores a template as written, and expanding it
  // is a separate step that needs the database path.
  EXPECT_EQ(c.paths.layout_path, "plans/{db}.plan");
  EXPECT_EQ(c.paths.key_path, "/keys/{db_path_hash}.key");
  EXPECT_EQ(c.math.realm_auto_limit, 16u);
  EXPECT_EQ(c.math.math_max_intermediate_bits, 17u);
  EXPECT_EQ(c.exchange.dir, "/srv/exchange");
  EXPECT_EQ(c.exchange.quota_bytes, 18u);
  EXPECT_EQ(c.exchange.keep_seconds, 0u);
  EXPECT_FALSE(c.exchange.quota_policy);
  EXPECT_EQ(c.exchange.memory_bytes, 19u);
  EXPECT_FALSE(c.exchange.import_delete_after_success);
  EXPECT_EQ(c.directory.flush_blocks, 20u);
  EXPECT_EQ(c.directory.flush_bytes, 21u);
  EXPECT_EQ(c.directory.cache_entries, 22u);
  const limiter::LimiterConfig& l = c.limiter;
  EXPECT_FALSE(l.enabled);
  EXPECT_TRUE(l.dry_run);
  EXPECT_EQ(l.tick_ms, 1000u);
  // 64 MiB, the smallest value allowed other than 0.
  EXPECT_EQ(l.ram_bytes, 67108864u);
  EXPECT_EQ(l.probe_bytes, 0u);
  // With warn_percent 9 the sum is 99, the highest that stays below 100, and 90 is itself the
  // upper end for the reserve.
  EXPECT_EQ(l.reserve_percent, 90u);
  EXPECT_EQ(l.warn_percent, 9u);
  EXPECT_EQ(l.notify_wait_s, 23u);
  EXPECT_EQ(l.wait_timeout_s, 24u);
  EXPECT_FALSE(l.cancel_over_limit);
  EXPECT_FALSE(l.log.enabled);
  EXPECT_EQ(l.log.path, "logs");
  EXPECT_EQ(l.log.interval_min, 527040u);
  // One below the exclusive limit of 4293918720.
  EXPECT_EQ(l.log.max_bytes, 4293918719u);
  EXPECT_EQ(l.log.buffer_records, 10000u);
}

// Empty text must give the built-in defaults, and forms at the edge of the rules must pass.
TEST(ConfigFile, DefaultsAndAcceptedForms) {
  auto empty = Config::from_toml_str("");
  ASSERT_TRUE(empty);
  // Compares the whole record, including source and beside_db, through the defaulted operator==. A
  // field added to Config is covered without a change here.
  EXPECT_EQ(*empty, Config{});
  EXPECT_FALSE(empty->source);
  // 50 * 1024^3, that is 50 GiB.
  EXPECT_EQ(empty->database.db_max_size_bytes, 53687091200u);
  EXPECT_EQ(empty->limiter.log.max_bytes, 60000000u);

  struct Ok {
    const char* text;
  };
  // An unknown section passes as long as it holds no key; it is a key inside it that gets refused.
  // The durability names go beyond the two that the error text lists, and their case does not
  // matter. These rows check acceptance only, not the value that results.
  const char* accepted[] = {
      "[cache]\n",                                   // known section without keys
      "[whatever]\n",                                // unknown section without keys
      "[write]\nmax_block_bytes = 65536\n",          //
      "[database]\ndurability = \"fullfsync\"\n",    //
      "[database]\ndurability = \"Normal\"\n",       //
      "[database]\ndurability = \"DEFAULT\"\n",      //
      "[limiter]\nreserve_percent = 90\nwarn_percent = 9\n",
      "[limiter]\ntick_ms = 5\n[limiter_log]\nmax_bytes = 1024\n",
  };
  for (const char* t : accepted) EXPECT_TRUE(Config::from_toml_str(t)) << t;

  auto full = Config::from_toml_str("[database]\ndurability = \"FULL\"\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->database.durability, platform::Durability::Full);
  // The maintenance value is matched without regard to case, unlike exchange.quota_policy, where
  // "Reject" is refused.
  auto manual = Config::from_toml_str("[index]\nmaintenance = \"Manual\"\n");
  ASSERT_TRUE(manual);
  EXPECT_FALSE(manual->index.maintenance);
}

TEST(ConfigFile, SyntaxErrorsCarryThePrefix) {
  auto r = Config::from_toml_str("[cache\ntotal_bytes = 1\n");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the syntax message is left open.
  EXPECT_EQ(r.error().to_string().rfind("orvdb_config.toml: ", 0), 0u) << r.error().to_string();
}

TEST(ConfigFile, QuotedLiteralEscapesControlCharacters) {
  auto r = Config::from_toml_str("[exchange]\nquota_policy = \"a\\\"b\\\\c\\n\\u0001\"\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "orvdb_config.toml: 'exchange.quota_policy' must be \"evict_oldest\" or \"reject\", not "
            "\"a\\\"b\\\\c\\n\\u{1}\"");
}

// The blocks share one folder and build on each other: the first needs it empty, the later ones
// need the two files written after it. The timeouts 7 and 9 tell which file was read.
TEST(ConfigFile, SearchOrder) {
  orvtest::TempDir dir;
  std::string db = (dir / "main.odb").string();
  {
    EnvVar none(nullptr);
    auto r = Config::load(std::nullopt, db);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Config{});
    EXPECT_FALSE(r->source);
  }
  write(dir / "orvdb_config.toml", "[lock]\ntimeout_ms = 7\n");
  write(dir / "other.toml", "[lock]\ntimeout_ms = 9\n");
  {
    EnvVar empty("");  // an empty value counts as unset
    auto r = Config::load(std::nullopt, db);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lock.timeout_ms, 7u);
    EXPECT_EQ(r->source, (dir / "orvdb_config.toml").string());
  }
  {
    EnvVar env((dir / "other.toml").c_str());
    auto r = Config::load(std::nullopt, db);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lock.timeout_ms, 9u);
    // The explicit path comes before the environment.
    auto e = Config::load((dir / "orvdb_config.toml").string(), db);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->lock.timeout_ms, 7u);
  }
  {
    // A file named by the variable must exist. The search does not fall through to the file beside
    // the database, which is present here and would give 7.
    std::string missing = (dir / "missing.toml").string();
    EnvVar env(missing.c_str());
    auto r = Config::load(std::nullopt, db);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "orvdb_config.toml '" + missing + "' not readable: No such file or directory");
  }
  {
    // A database path without a folder looks in the current folder.
    EnvVar none(nullptr);
    char cwd[4096];
    // The current folder belongs to the whole process, so it is saved first and restored below.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto r = Config::load(std::nullopt, "main.odb");
    // Changes back before the result is checked; a failing ASSERT_TRUE would otherwise return with
    // the process still inside the temporary folder.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->lock.timeout_ms, 7u);
    // The folder of a bare file name is taken as ".", which stays visible in the recorded path.
    EXPECT_EQ(r->source, "./orvdb_config.toml");
  }
  {
    // A folder of that name is not a configuration file.
    EnvVar none(nullptr);
    // A fresh folder, because the shared one already holds a regular file of that name.
    orvtest::TempDir other;
    std::filesystem::create_directory(other / "orvdb_config.toml");
    auto r = Config::load(std::nullopt, (other / "x.odb").string());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->source);
  }
}

// A configuration that lies beside a database came with it, from whoever
// made the folder: its paths may not leave that folder. One named by the
// caller or by $ORVDB_CONFIG is trusted.
TEST(ConfigFile, PathsOfAFileBesideTheDatabaseStayInItsFolder) {
  // Two separate folders: dir holds the database, outside is the place that a confined path must
  // not reach, either directly or through the link "away".
  orvtest::TempDir dir, outside;
  std::filesystem::create_directory(dir / "logs");
  std::filesystem::create_directory_symlink(outside.path(), dir / "away");
  const std::string db = (dir / "main.odb").string();
  const std::string cfg = (dir / "orvdb_config.toml").string();
  const std::string out = outside.path().string();
  // A file text and the key whose path must be refused. The row "away/../logs/x.txt" shows why the
  // lexical check is not enough: shortened as text it is logs/x.txt, but the system follows the
  // link first, and ".." then leads to the parent of the other folder. The row
  // "a/./b/../health.txt" shows that folders not yet created are no reason to refuse.
  struct Case {
    std::string toml;
    const char* refused_key;  // none: accepted
  } cases[] = {
      {"[limiter_log]\npath = \"logs\"\n", nullptr},
      {"[limiter_log]\npath = \"a/./b/../health.txt\"\n", nullptr},
      {"[limiter_log]\npath = \"" + (dir / "logs" / "x.txt").string() + "\"\n", nullptr},
      {"[paths]\nlayout_path = \"plans/{db}.plan\"\nkey_path = \"{db_path_hash}.key\"\n", nullptr},
      {"[limiter_log]\npath = \"../victim.txt\"\n", "limiter_log.path"},
      {"[limiter_log]\npath = \"logs/../../elsewhere\"\n", "limiter_log.path"},
      {"[limiter_log]\npath = \"" + out + "\"\n", "limiter_log.path"},
      {"[limiter_log]\npath = \"away/x.txt\"\n", "limiter_log.path"},  // through a symbolic link
      {"[limiter_log]\npath = \"away/../logs/x.txt\"\n", "limiter_log.path"},  // ".." after a link
      {"[paths]\nlayout_path = \"../{db}.plan\"\n", "paths.layout_path"},
      {"[paths]\nkey_path = \"/keys/{db_path_hash}.key\"\n", "paths.key_path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    write(cfg, c.toml);
    {
      EnvVar none(nullptr);
      auto r = Config::load(std::nullopt, db);
      if (!c.refused_key) {
        ASSERT_TRUE(r) << r.error().to_string();
        // An accepted record still remembers that it is confined.
        EXPECT_TRUE(r->confined_to_db_folder());
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), error::Kind::Value);
        // Only the start is compared, since the path named in the parentheses differs from case to
        // case.
        EXPECT_EQ(r.error().to_string().rfind("orvdb_config.toml: '" + std::string(c.refused_key) +
                                                  "' must stay inside the database folder '" + dir.path().string() +
                                                  "' when the configuration file is found beside the database",
                                              0),
                  0u)
            << r.error().to_string();
      }
    }
    // Named explicitly or through the environment, the same file may point anywhere.
    auto named = Config::load(cfg, db);
    // Even the rows refused above must load here: what counts is how the file was found, not where
    // it lies.
    ASSERT_TRUE(named) << named.error().to_string();
    EXPECT_FALSE(named->confined_to_db_folder());
    // Declared after the explicit load and alive until the end of the round, so the variable is
    // back to its former state before the next case.
    EnvVar env(cfg.c_str());
    auto from_env = Config::load(std::nullopt, db);
    ASSERT_TRUE(from_env) << from_env.error().to_string();
    EXPECT_FALSE(from_env->confined_to_db_folder());
  }

  // The whole message, naming the key, the folder, the path and the file.
  write(cfg, "[limiter_log]\npath = \"../victim.txt\"\n");
  EnvVar none(nullptr);
  // The message shows the joined path with its ".." still in it, not the resolved one, so the
  // reader recognises the setting.
  auto r = Config::load(std::nullopt, db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "orvdb_config.toml: 'limiter_log.path' must stay inside the database folder '" + dir.path().string() +
                "' when the configuration file is found beside the database ('" + dir.path().string() +
                "/../victim.txt' is outside) (file " + cfg + ")");

  // A database reached through a linked folder: its own folder still counts.
  std::filesystem::create_directory_symlink(dir.path(), outside / "db_link");
  write(cfg, "[limiter_log]\npath = \"logs\"\n");
  // Folder and path are both resolved through the link, so they meet in the same real folder.
  // Comparing only one resolved side would refuse this.
  EXPECT_TRUE(Config::load(std::nullopt, (outside / "db_link" / "main.odb").string()));

  // The check on its own, as the paths of the open options use it.
  EXPECT_TRUE(check_inside(db, "logs/limiter.txt", "limiter_log.path"));
  EXPECT_TRUE(check_inside(db, dir.path().string(), "limiter_log.path"));  // the folder itself
  // A plain comparison of leading characters would accept this path, so the match has to end at a
  // folder boundary.
  EXPECT_FALSE(check_inside(db, dir.path().string() + "x/f", "limiter_log.path"));  // a sibling with a longer name
  // A parent of the database folder is not inside it.
  EXPECT_FALSE(check_inside(db, "/", "paths.key_path"));
}

// A file beside the database that cannot be looked at is an error; only a
// missing one means the defaults.
TEST(ConfigFile, UnreadableFileBesideTheDatabase) {
  orvtest::TempDir dir;
  const std::string db = (dir / "main.odb").string();
  const std::string cfg = (dir / "orvdb_config.toml").string();
  write(cfg, "[lock]\ntimeout_ms = 7\n");
  EnvVar none(nullptr);
  platform::FaultFs faults;
  // Declared after faults and therefore destroyed first, so the file layer stops using the object
  // before it goes away.
  platform::ScopedFs guard(faults);
  // Makes the next stat fail. This must be reported: falling back to the defaults would silently
  // drop the settings of a file that exists.
  faults.fail_nth(platform::FaultFs::Op::Stat, 1, EACCES);
  auto r = Config::load(std::nullopt, db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Value);
  EXPECT_EQ(r.error().to_string(), "orvdb_config.toml '" + cfg + "' not readable: Permission denied");
  // The stat now succeeds, so the failure comes from reading the content and takes the same form
  // of message.
  faults.fail_nth(platform::FaultFs::Op::Read, 1, EIO);
  r = Config::load(std::nullopt, db);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "orvdb_config.toml '" + cfg + "' not readable: Input/output error");
  // ENOENT is the one stat failure that means "no file", so the defaults apply although the file
  // is still there.
  faults.fail_nth(platform::FaultFs::Op::Stat, 1, ENOENT);
  r = Config::load(std::nullopt, db);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->source);
  // With no fault left to fire the file is read again, which shows that the defaults above came
  // from the injected error.
  r = Config::load(std::nullopt, db);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lock.timeout_ms, 7u);
}

// "{db}" stands for the file name with its extension, so main.odb gives main.odb.key. A relative
// result is placed in the database's folder, an absolute one stays as it is, and a bare database
// name gives "./".
TEST(ConfigFile, PathTemplates) {
  EXPECT_EQ(Config::resolve_template("keys/{db}.key", "/data/main.odb"), "/data/keys/main.odb.key");
  EXPECT_EQ(Config::resolve_template("/abs/plan.bin", "/data/main.odb"), "/abs/plan.bin");
  EXPECT_EQ(Config::resolve_template("{db}.plan", "main.odb"), "./main.odb.plan");
  // First 16 hex digits of SHA-256("/data/main.odb").
  EXPECT_EQ(Config::resolve_template("/k/{db_path_hash}-{db}", "/data/main.odb"), "/k/23db38a73bb9145c-main.odb");
}

// Called directly, the check gives its text without the file prefix, which the configuration
// reader puts in front.
TEST(ConfigFile, DbMaxSizeCheckStandsAlone) {
  EXPECT_TRUE(check_db_max_size(65536));
  auto r = check_db_max_size(65535);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "db_max_size_bytes must be at least 65536 bytes (got 65535)");
}

TEST(LimiterConfigCheck, RulesInOrder) {
  using limiter::LimiterConfig;
  // check() returns a message only on a fault, so "ok" stands for none. The parameter is a copy,
  // so each call judges the current state of the caller's record.
  auto msg = [](LimiterConfig c) { return c.check().value_or("ok"); };
  LimiterConfig c;
  EXPECT_EQ(msg(c), "ok");
  // In 32-bit arithmetic 4294967295 + 1 wraps to 0, which would pass as "below 100". The rule has
  // to hold without that wrap.
  c.warn_percent = 4294967295u;
  c.reserve_percent = 1;
  EXPECT_EQ(msg(c), "'limiter.warn_percent' must be at least 1 and reserve_percent + warn_percent below 100");
  // Two faults: the earlier rule wins.
  c.reserve_percent = 0;
  EXPECT_EQ(msg(c), "'limiter.reserve_percent' must be between 1 and 90");
  LimiterConfig r;
  r.ram_bytes = 67108864;
  EXPECT_EQ(msg(r), "ok");
  // ram_bytes stays at its accepted minimum, so the tick is the only fault.
  r.tick_ms = 1001;
  EXPECT_EQ(msg(r), "'limiter.tick_ms' must be between 5 and 1000");
  LimiterConfig l;
  l.log.max_bytes = 1023;
  EXPECT_EQ(msg(l), "'limiter_log.max_bytes' must be at least 1024");
  // kMaxLogBytes itself is excluded, so one below it is the largest accepted size.
  l.log.max_bytes = limiter::log::kMaxLogBytes - 1;
  EXPECT_EQ(msg(l), "ok");
}

}  // namespace
}  // namespace orvdb::config
