/*
 * Checks the database handle and the helpers around opening it: resolving options and sidecar
 * paths, refusing clashing paths, naming temporary files, estimating heap use, parsing modes,
 * default hooks, and resetting or dropping a handle. Fallible calls return a result that is tested
 * as a bool before its value or error is read, so a failed ASSERT stops a test before a bad
 * dereference. Tests that need files work in a temporary folder. Those about dropping a handle let
 * it go out of scope first and then inspect the file it leaves behind.
 */
#include <algorithm>
#include "engine/storage/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "engine/storage/db_blocks_testutil.h"
#include "engine/storage/db_testutil.h"
#include "testing/testing.h"

namespace orvdb::db {
namespace {

namespace fsys = std::filesystem;
using db_test::message;

// Runs a body with the current folder set to `dir`, restoring it after.
template <class F>
void in_folder(const fsys::path& dir, F&& body) {
  // The current folder belongs to the whole process, so it has to be put back for later tests. A
  // fatal ASSERT inside the body returns only from the lambda, so the restoring line still runs.
  const fsys::path before = fsys::current_path();
  fsys::current_path(dir);
  body();
  fsys::current_path(before);
}

TEST(OpenOptions, AbsolutizedMakesRelativePathsAbsoluteAgainstTheCurrentFolder) {
  orvtest::TempDir dir;
  OpenOptions o;
  o.layout_path = "plan.enc";
  o.key_path = "sub/../k.key";
  // Already absolute, so it must come back unchanged while the two relative paths are joined to
  // the current folder.
  o.config = (dir / "c.toml").string();
  in_folder(dir.path(), [&] {
    auto a = o.absolutized();
    ASSERT_TRUE(a) << message(a);
    // Asked from the system rather than taken from dir.path(), because the two spellings can
    // differ when the temporary folder is reached through a link.
    const std::string cwd = fsys::current_path().string();
    EXPECT_EQ(*a->layout_path, cwd + "/plan.enc");
    EXPECT_EQ(*a->key_path, cwd + "/sub/../k.key");  // joined, not resolved
    EXPECT_EQ(*a->config, (dir / "c.toml").string());
  });
  OpenOptions none;
  auto b = none.absolutized();
  ASSERT_TRUE(b);
  // Unset fields stay unset; no default path is invented at this stage.
  EXPECT_FALSE(b->layout_path || b->key_path || b->config);
}

TEST(OpenOptions, AbsolutizedRefusesEmptyPathsByName) {
  // The member pointer lets one loop run the same check on three different fields.
  struct Case {
    std::optional<std::string> OpenOptions::*field;
    const char* text;
  };
  for (const Case& c : {Case{&OpenOptions::layout_path, "layout_path must not be empty"},
                        Case{&OpenOptions::key_path, "key_path must not be empty"},
                        Case{&OpenOptions::config, "config must not be empty"}}) {
    OpenOptions o;
    // The assignment engages the optional, so the field counts as given. That differs from an
    // unset field, which the test above shows passing through.
    o.*c.field = "";
    auto r = o.absolutized();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), error::Kind::Value);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST(OpenOptions, ResolveConfigAppliesTheOverridesToAPreloadedConfig) {
  config::Config pre;
  // No option overrides this value, so finding it unchanged below shows that overrides are merged
  // into the preloaded config rather than replacing it. The timeout, by contrast, goes from 5 to
  // 700.
  pre.cache.block_cache_bytes = 1234567;
  pre.lock.timeout_ms = 5;
  OpenOptions o;
  o.preloaded_config = pre;
  o.durability = platform::Durability::Full;
  o.lock_timeout_ms = 700;
  o.lock_enabled = false;
  // The folder need not exist, since the preloaded config is used.
  auto c = o.resolve_config("/nowhere/db");
  ASSERT_TRUE(c) << message(c);
  EXPECT_EQ(c->cache.block_cache_bytes, 1234567u);
  EXPECT_EQ(c->database.durability, platform::Durability::Full);
  EXPECT_EQ(c->lock.timeout_ms, 700u);
  EXPECT_FALSE(c->lock.enabled);
}

TEST(OpenOptions, ResolveConfigLoadsTheNamedFileAndReturnsItsError) {
  orvtest::TempDir dir;
  const fsys::path good = dir / "good.toml";
  {
    std::FILE* f = std::fopen(good.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("[lock]\ntimeout_ms = 42\n", f);
    std::fclose(f);
  }
  OpenOptions o;
  o.config = good.string();
  auto c = o.resolve_config((dir / "db").string());
  ASSERT_TRUE(c) << message(c);
  EXPECT_EQ(c->lock.timeout_ms, 42u);
  // The config remembers which file it was loaded from.
  EXPECT_EQ(c->source, good.string());

  // A named file that cannot be loaded is an error; there is no fallback to defaults.
  o.config = (dir / "missing.toml").string();
  EXPECT_FALSE(o.resolve_config((dir / "db").string()));
}

TEST(OpenOptions, SidecarsPreferOptionsThenConfigurationThenDefaults) {
  const std::string db = "/data/x/main.odb";
  config::Config cfg;
  OpenOptions o;
  using Paths = std::pair<std::string, std::string>;
  // Captures by reference, so each call sees the latest changes to the options and the config. The
  // non-void return type rules out ASSERT, hence EXPECT and an empty pair on failure.
  auto got = [&]() -> Paths {
    auto r = o.sidecars(db, cfg);
    EXPECT_TRUE(r) << message(r);
    return r ? *r : Paths{};
  };
  // With nothing set, the suffixes are appended to the full database path.
  EXPECT_EQ(got(), Paths(db + ".layout.enc", db + ".layout.key"));

  // {db} stands for the file name, here main.odb, not the full path. The relative result is then
  // joined to /data/x, while the absolute key path keeps its own folder.
  cfg.paths.layout_path = "{db}.plan";  // relative: beside the database
  cfg.paths.key_path = "/keys/{db}.key";
  EXPECT_EQ(got(), Paths("/data/x/main.odb.plan", "/keys/main.odb.key"));

  // The config still holds its own paths here, so this shows the options winning over them.
  o.layout_path = "/given/plan";
  o.key_path = "/given/key";
  EXPECT_EQ(got(), Paths("/given/plan", "/given/key"));
}

TEST(OpenOptions, SidecarsFromAConfigurationBesideTheDatabaseStayInItsFolder) {
  orvtest::TempDir dir;
  const std::string db = (dir / "main.odb").string();
  config::Config cfg;
  // Marks the config as found next to the database, which turns on the rule that its sidecar paths
  // must stay inside that folder.
  cfg.beside_db = true;
  OpenOptions o;
  struct Case {
    std::optional<std::string> layout, key;
    const char* refused_key;  // null: accepted
  };
  // A subfolder is accepted; a parent step and a foreign absolute path are not. The last row
  // begins with the database folder's own text yet leads out through "..", so comparing string
  // prefixes would not be enough.
  const Case cases[] = {
      {"{db}.plan", "sub/{db}.key", nullptr},
      {"{db}.plan", "../{db}.key", "paths.key_path"},
      {"/elsewhere/{db}.plan", std::nullopt, "paths.layout_path"},
      {std::nullopt, dir.path().string() + "/../x/{db}.key", "paths.key_path"},
  };
  for (const Case& c : cases) {
    cfg.paths.layout_path = c.layout;
    cfg.paths.key_path = c.key;
    auto r = o.sidecars(db, cfg);
    if (!c.refused_key) {
      ASSERT_TRUE(r) << message(r);
      EXPECT_EQ(r->first, dir.path().string() + "/main.odb.plan");
      EXPECT_EQ(r->second, dir.path().string() + "/sub/main.odb.key");
      continue;
    }
    ASSERT_FALSE(r) << c.refused_key;
    EXPECT_EQ(r.error().kind(), error::Kind::Value);
    EXPECT_NE(r.error().message().find("'" + std::string(c.refused_key) + "' must stay inside the database folder"),
              std::string::npos)
        << r.error().message();
  }

  // A link inside the folder that leads out of it is followed.
  const orvtest::TempDir outside;
  fsys::create_directory_symlink(outside.path(), dir / "link");
  // Cleared so that only the key path can cause the refusal. Its text lies inside the folder, and
  // only following the link shows that it does not.
  cfg.paths.layout_path = std::nullopt;
  cfg.paths.key_path = "link/{db}.key";
  EXPECT_FALSE(o.sidecars(db, cfg));

  // Paths named by the caller, or by a configuration the caller named, are
  // trusted.
  o.key_path = "/given/key";
  EXPECT_TRUE(o.sidecars(db, cfg));
  o.key_path.reset();
  // The same linked key path now passes, so the refusal above depended on this flag alone.
  cfg.beside_db = false;
  EXPECT_TRUE(o.sidecars(db, cfg));
}

TEST(ValidatePaths, RefusalsInOrder) {
  orvtest::TempDir dir;
  const std::string db = (dir / "d.odb").string();
  const std::string folder = (dir / "sub").string();
  fsys::create_directory(folder);
  const std::string plan = db + ".layout.enc", key = db + ".layout.key";
  struct Case {
    std::string db, plan, key;
    error::Kind kind;
    std::string text;  // message, or the path of an IoPath error
  };
  // Some rows hold more than one mistake to pin the order: the first leaves both sidecars empty
  // and must name layout_path, and the second has a folder as layout plus an empty key and must
  // report the folder. In the last row "/./x" and "//x/" reduce to the same components, and the
  // message quotes the layout spelling.
  const Case cases[] = {
      {db, "", "", error::Kind::Value, "layout_path must not be empty"},
      {db, folder, "", error::Kind::IoPath, folder},
      {db, plan, "", error::Kind::Value, "key_path must not be empty"},
      {db, plan, folder, error::Kind::IoPath, folder},
      {folder, plan, key, error::Kind::IoPath, folder},
      {db, plan, db, error::Kind::Value, "database and key_path must be different files ('" + db + "')"},
      {db, db + ".lock", key, error::Kind::Value,
       "layout_path and lock file must be different files ('" + db + ".lock')"},
      {db, plan, plan, error::Kind::Value, "layout_path and key_path must be different files ('" + plan + "')"},
      // Components are compared, not spellings.
      {db, (dir / "." / "x").string(), dir.path().string() + "//x/", error::Kind::Value,
       "layout_path and key_path must be different files ('" + (dir / "." / "x").string() + "')"},
  };
  for (const Case& c : cases) {
    auto r = validate_paths(c.db, c.plan, c.key);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    if (c.kind == error::Kind::IoPath) {
      // A path that is a folder is reported as an I/O error carrying the path and EISDIR, not as a
      // message about a bad value.
      EXPECT_EQ(*r.error().path(), c.text);
      EXPECT_EQ(r.error().io_error()->code, EISDIR);
    } else {
      EXPECT_EQ(r.error().message(), c.text);
    }
  }
  // This test creates only the subfolder, so the files themselves need not exist to pass.
  EXPECT_TRUE(validate_paths(db, plan, key));
  // ".." is not resolved: these name the same file but pass.
  EXPECT_TRUE(validate_paths(db, (dir / "sub" / ".." / "d.odb").string(), key));
}

// `prefix` followed by exactly 12 lower-case hex digits.
bool temp_name_is(const std::string& name, const std::string& prefix) {
  // The length is checked first, which also keeps the iterator offset below in range. For
  // ".main.odb.creating-", 19 characters, the full name must have 31.
  if (name.size() != prefix.size() + 12 || name.compare(0, prefix.size(), prefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(SiblingTemp, NamesAFreshDotFileBesideTheTarget) {
  orvtest::TempDir dir;
  const std::string target = (dir / "main.odb").string();
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto p = sibling_temp(target, "creating");
    ASSERT_TRUE(p) << message(p);
    EXPECT_EQ(fsys::path(*p).parent_path(), dir.path());
    EXPECT_TRUE(temp_name_is(fsys::path(*p).filename().string(), ".main.odb.creating-")) << *p;
    // symlink_status does not follow links, so even a dangling link under this name would count as
    // taken.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(*p)));
    EXPECT_TRUE(seen.insert(*p).second);
    // Taken names are never handed out again.
    std::FILE* f = std::fopen(p->c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  in_folder(dir.path(), [&] {
    auto p = sibling_temp("plain", "replaced");
    ASSERT_TRUE(p);
    // A target without a folder part gets an explicit "./", so the result still names a place in
    // the current folder.
    EXPECT_TRUE(temp_name_is(*p, "./.plain.replaced-")) << *p;
  });
}

TEST(ValHeap, EstimatesByVariant) {
  std::string s = "abc";
  s.reserve(40);
  val::Val str(s);
  // Read from the stored string, since copying s need not keep the 40 reserved bytes.
  const uint64_t str_cap = str.if_str()->capacity();
  val::Val bytes(val::Bytes(10, 1));
  const uint64_t bytes_cap = bytes.if_bytes()->capacity();
  auto big = val::Val::int_(static_cast<__int128>(1) << 100);  // 101 bits
  ASSERT_TRUE(big.is_bigint());

  // Values held directly in the variant cost no heap.
  EXPECT_EQ(val_heap(val::Val()), 0u);
  EXPECT_EQ(val_heap(val::Val(true)), 0u);
  EXPECT_EQ(val_heap(val::Val(7)), 0u);
  EXPECT_EQ(val_heap(val::Val(1.5)), 0u);
  EXPECT_EQ(val_heap(str), str_cap);
  EXPECT_EQ(val_heap(bytes), bytes_cap);
  // A fixed 16 plus whole bytes of the bit length, rounded down: 101 / 8 is 12, giving 28.
  EXPECT_EQ(val_heap(big), 16u + 101 / 8);

  val::List l;
  l.reserve(4);
  l.push_back(str);
  l.push_back(val::Val(1));
  val::Val list(std::move(l));
  // Slots are charged by capacity, not by use: two items in four reserved slots cost 32 * 4 = 128.
  // Nested heap is added on top, here only the string's, as the integer has none.
  EXPECT_EQ(val_heap(list), 32 * 4 + str_cap);

  val::Dict d;
  d.reserve(3);
  d.emplace_back("key", list);
  val::Val dict(std::move(d));
  // The stored copies have their own capacities.
  const auto& [key, inner] = dict.if_dict()->front();
  const uint64_t inner_cap = inner.if_list()->capacity();
  const uint64_t inner_str_cap = inner.if_list()->front().if_str()->capacity();
  // The estimate recurses: 56 for each of the three reserved slots, or 168, then the key's
  // capacity, then the inner list counted as above.
  EXPECT_EQ(val_heap(dict), 56 * 3 + key.capacity() + 32 * inner_cap + inner_str_cap);
}

TEST(DynMode, ParsesOffOnceAutoInAnyCase) {
  const std::pair<const char*, DynMode> good[] = {{"off", DynMode::Off},   {"OFF", DynMode::Off},
                                                  {"Once", DynMode::Once}, {"oNcE", DynMode::Once},
                                                  {"auto", DynMode::Auto}, {"AUTO", DynMode::Auto}};
  for (const auto& [text, mode] : good) {
    auto r = parse_dyn_mode(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, mode) << text;
  }
  // Matching ignores case but nothing else: no trimming, no prefixes, no longer words, and no
  // extra bytes in the middle of a word.
  for (const char* text : {"on", " auto", "auto ", "", "of", "onces", "au\xe2\x80\x8bto"}) {
    auto r = parse_dyn_mode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), error::Kind::Value);
    EXPECT_EQ(r.error().message(), "dyn-address mode must be off, once or auto");
  }
}

TEST(Hooks, DefaultsActAsIfNothingAboveWasThere) {
  orvtest::TempDir dir;
  auto db = db_test::make_db(dir.path());
  ASSERT_TRUE(db);
  const Hooks& h = Hooks::defaults();
  BlockInfo info;
  // The id reappears in the error message below.
  info.block_id = 77;
  auto sec = h.parse_secondary_directory(*db, info);
  ASSERT_FALSE(sec);
  EXPECT_EQ(sec.error().kind(), error::Kind::Orvdb);
  EXPECT_EQ(sec.error().message(), "SECONDARY block 77: secondary indexes are not available in this build");

  val::Val rec = val::Val::dict();
  EXPECT_TRUE(h.check_record(rec, nullptr));
  EXPECT_TRUE(h.check_record(rec, &rec));
  auto bad = h.check_record(val::Val(3), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(bad.error().message(), "R0,u1 bootstrap contract invalid");
  // The default bound check accepts even the value that check_record has just refused.
  EXPECT_TRUE(h.check_record_bound(val::Val(3), rec));
  // These two return nothing to check; the defaults only have to be callable.
  h.ixm_note_written(*db, LaneKey{nat::Nat(1), 0}, 5);
  h.ixm_reset(*db);
}

TEST(Db, ConstructorCopiesTheOptions) {
  orvtest::TempDir dir;
  auto db = db_test::make_db(dir.path(), std::nullopt, /*readonly=*/true);
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->readonly);
  EXPECT_FALSE(db->internal || db->full_scan || db->closed || db->state_unclear);
  EXPECT_TRUE(db->checkpoint_info.is_dict());
  EXPECT_EQ(db->max_db_size, kDefaultMaxDbSize);
  // A new database holds no blocks yet, so its length is exactly the offset where the first one
  // will go.
  EXPECT_EQ(db->storage.len(), format::kBlocksStart);
  ASSERT_TRUE(db->caches);
  // The mask limits the comparison to the ordinary permission bits, which must be read and write
  // for the owner and nothing for others.
  EXPECT_EQ(fsys::status(dir / db_test::kDbName).permissions() & fsys::perms::all,
            fsys::perms::owner_read | fsys::perms::owner_write);
}

int resets = 0;
// Counts the call and then forwards to the hook it replaces, so that hook's own work still
// happens.
void count_reset(StorageDb& d) {
  ++resets;
  db_test::marking_hooks().ixm_reset(d);
}

TEST(Db, ResetInMemoryStateEmptiesStorageStateAndCaches) {
  orvtest::TempDir dir;
  auto db = db_test::make_db(dir.path());
  ASSERT_TRUE(db);
  Hooks hooks = db_test::marking_hooks();
  hooks.ixm_reset = count_reset;
  db->hooks = &hooks;

  const LaneKey key{nat::Nat(3), 1};
  // Indexing with a missing key creates an entry, which is enough because only emptiness is
  // checked after the reset.
  db->dense[key];
  db->sparse[key];
  db->deletes[key];
  db_test::marks(*db).secondary[{1, 0}] = SecondaryRef{8192};
  db->lane_max_u[key] = nat::Nat(9);
  db->note_data_block(key, 12);
  db_test::marks(*db).overlay_lanes.insert(key);
  db->overlap_lanes.insert(key);
  db_test::marks(*db).has_overlays = true;
  db->dir.runs.push_back({8192, 0});
  db->dir.pending_entries = 4;
  db->dir.root_off = 9000;
  db->max_db_size = 1 << 20;
  db->checkpoint_info.set("x", val::Val(1));
  // Kept to compare identity later: the reset must empty this cache record, not swap in another.
  auto before = db->caches;
  ASSERT_TRUE(db_test::append_system_record(*db));
  // Reading the appended block is what puts it in the cache; the count below confirms there is
  // something to clear.
  ASSERT_TRUE(db->block_payload(format::kBlocksStart));
  {
    // The braces end this guard before the reset works on the same caches.
    CacheGuard g(*db->caches);
    ASSERT_EQ(g->blocks.cached_count(), 1u);
  }

  db->reset_in_memory_state();
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(db->dense.empty() && db->sparse.empty() && db->deletes.empty());
  EXPECT_TRUE(db_test::marks(*db).secondary.empty() && db->lane_max_u.empty());
  EXPECT_TRUE(db->lane_data_max_bid.empty() && db_test::marks(*db).overlay_lanes.empty() &&
              db->overlap_lanes.empty());
  EXPECT_EQ(db->data_max_bid, 0u);
  EXPECT_FALSE(db_test::marks(*db).has_overlays);
  EXPECT_TRUE(db->dir.runs.empty());
  EXPECT_EQ(db->dir.pending_entries, 0u);
  EXPECT_EQ(db->dir.root_off, 0u);
  // Left for the caller.
  EXPECT_EQ(db->max_db_size, uint64_t{1} << 20);
  EXPECT_TRUE(db->checkpoint_info.contains_key("x"));
  EXPECT_EQ(db->next_block_id, 2u);
  // Same record (its registration stays), new contents.
  EXPECT_EQ(db->caches, before);
  CacheGuard g(*db->caches);
  EXPECT_EQ(g->blocks.cached_count(), 0u);
  // Verified offsets are tracked apart from cached blocks, so an empty cache alone would not prove
  // they were forgotten.
  EXPECT_FALSE(g->blocks.verified_set().contains(format::kBlocksStart));
  EXPECT_EQ(g->accounted_bytes(), 0u);
}

// Dropping a handle that was not closed: the buffered bytes after the last
// commit reach the file only when the handle holds the writer lock.
TEST(Db, DropWritesTheBufferOnlyUnderTheWriterLock) {
  for (bool locked : {true, false}) {
    orvtest::TempDir dir;
    const fsys::path path = dir / db_test::kDbName;
    // Declared outside the inner scope because it is needed after the handle is gone.
    uint64_t end = 0;
    {
      auto db = db_test::make_db(dir.path());
      ASSERT_TRUE(db);
      if (locked) {
        auto lock = platform::DbLock::acquire(path.string(), 0, true);
        ASSERT_TRUE(lock) << message(lock);
        db->lock = std::move(*lock);
      }
      ASSERT_TRUE(db_test::append_system_record(*db));
      // Makes sure bytes are still waiting in memory; otherwise the file size below would say
      // nothing about the drop.
      ASSERT_GT(db->storage.buffered(), 0u);
      end = db->storage.len();
    }
    // With the lock the file grows to the full logical length; without it the file still ends
    // where blocks begin.
    EXPECT_EQ(fsys::file_size(path), locked ? end : format::kBlocksStart) << "locked=" << locked;
    if (locked) {
      // The right size is not enough, so the block is read back through a new handle to show that
      // the written bytes are intact.
      auto again = db_test::reopen(path);
      ASSERT_TRUE(again);
      auto block = again->read_block(format::kBlocksStart);
      ASSERT_TRUE(block) << message(block);
      EXPECT_EQ(block->first.kind, format::kSystemRecord);
    }
  }
}

TEST(Db, DropAfterCloseWritesNothing) {
  orvtest::TempDir dir;
  const fsys::path path = dir / db_test::kDbName;
  {
    auto db = db_test::make_db(dir.path());
    ASSERT_TRUE(db);
    auto lock = platform::DbLock::acquire(path.string(), 0, true);
    ASSERT_TRUE(lock);
    db->lock = std::move(*lock);
    ASSERT_TRUE(db_test::append_system_record(*db));
    // Set directly rather than by closing, with the lock held and bytes still buffered, so this
    // flag is the only thing that separates the case from the locked one above.
    db->closed = true;
  }
  EXPECT_EQ(fsys::file_size(path), format::kBlocksStart);
}

TEST(Db, CheckWritableRefusals) {
  orvtest::TempDir dir;
  auto db = db_test::make_db(dir.path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->check_writable());
  struct Case {
    bool closed, readonly, unclear;
    const char* text;
  };
  // The flags overlap to fix the precedence: closed wins over read-only, and read-only over an
  // unclear state.
  for (const Case& c : {Case{true, true, true, "database is closed"},
                        Case{false, true, true, "database is opened read-only (readonly=True); writing is not possible"},
                        Case{false, false, true, "security state unclear; reopen the database"}}) {
    // One handle serves all rows, so each flag is assigned every time and none carries over.
    db->closed = c.closed;
    db->readonly = c.readonly;
    db->state_unclear = c.unclear;
    auto r = db->check_writable();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Orvdb);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace orvdb::db
