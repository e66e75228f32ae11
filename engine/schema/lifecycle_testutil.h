// Test helpers for whole databases: a path in a temporary folder, creating a
// database there and opening one, each failing the test (and returning null)
// when the engine refuses, plus the names a folder holds, the superblock
// slots a file holds and the texts results are compared by.
//
// Only for tests. The handles are the engine's own (`Db::create`,
// `Db::open_with`) with the default configuration unless options are given.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/limiter/limiter.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvdb::lifecycle_test {

inline constexpr std::string_view kDbName = "t.orvdb";

inline std::string db_path(const orvtest::TempDir& dir, std::string_view name = kDbName) {
  return (dir / name).string();
}

// The display text of a failed result, "<ok>" for a success.
template <class T>
std::string message(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().to_string();
}

// "<ok>" for a success, else the error's kind name and message.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "<ok>";
  return std::string(error::kind_name(r.error().kind())) + ": " + r.error().message();
}

// The refusal a handle answers with once a failed commit left its durable
// state unknown.
inline constexpr char kUnclearCommit[] =
    "Orvdb: security/durability state unclear after a failed commit (fsync or schema publication); reopen the "
    "database";

// The refusal of a write once a failed write left the security state unknown.
inline constexpr char kUnclearWrite[] = "security state unclear; reopen the database";

// The value form of a MATH layout state whose realm map holds the physical
// extents given (as the MATH layer reads it).
inline val::Val math_state(uint64_t id, std::vector<std::pair<val::Val, val::Val>> extents) {
  val::List list;
  for (auto& [start, end] : extents) {
    val::Val e = val::Val::dict();
    e.set("logical_start", 1);
    e.set("logical_end", 1);
    e.set("physical_start", start);
    e.set("physical_end", end);
    list.push_back(std::move(e));
  }
  val::Val map = val::Val::dict();
  map.set("layout_id", id);
  map.set("extents", val::Val(std::move(list)));
  val::Val state = val::Val::dict();
  state.set("layout_id", id);
  state.set("spec", val::Val(val::Dict{{"name", val::Val("m")}}));
  state.set("realm_map", std::move(map));
  state.set("payload_type", "f64");
  return state;
}

// Runs a test binary with the process limiter disabled: the first
// configuration of a process is the one that holds, so it is made before any
// test opens a handle. Disabled, the limiter reads green whatever this
// machine's memory looks like, and writes no log whose file calls would add
// to the crash tests' counts. Register once per binary with
// ::testing::AddGlobalTestEnvironment.
class DisabledLimiter : public ::testing::Environment {
 public:
  void SetUp() override {
    limiter::LimiterConfig cfg;
    cfg.enabled = false;
    cfg.log.enabled = false;
    (void)limiter::global().configure_for(cfg, std::nullopt, std::nullopt);
  }
};

// An appended block the open understands: a DB_CONFIG block that keeps the
// default size limit.
inline Result<uint64_t> append_config(db::Db& db) { return db.set_max_db_size(db::kDefaultMaxDbSize, false); }

// Both superblock slots as the file at `path` holds them now.
inline db::Slots file_slots(const std::string& path) {
  const std::string bytes = orvtest::read_file(path);
  std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return {db::slots_from_bytes(s, 0), db::slots_from_bytes(s, 1)};
}

// A new database `name` in `dir`, open and writable; null after a test
// failure when the creation is refused.
inline db::Db::Handle create_db(const orvtest::TempDir& dir, std::string_view name = kDbName,
                                const db::OpenOptions& options = {}) {
  auto r = db::Db::create(db_path(dir, name), false, options);
  if (!r) {
    ADD_FAILURE() << "create " << name << ": " << r.error().to_string();
    return nullptr;
  }
  return std::move(*r);
}

inline db::OpenOptions open_options(bool readonly) {
  db::OpenOptions o;
  o.readonly = readonly;
  return o;
}

// The database at `path` opened through the public open; null after a test
// failure when the open is refused.
inline db::Db::Handle open_db(const std::string& path, bool readonly = false) {
  auto r = db::Db::open_with(path, open_options(readonly));
  if (!r) {
    ADD_FAILURE() << "open " << path << ": " << r.error().to_string();
    return nullptr;
  }
  return std::move(*r);
}

// Creates a database and closes it (no final commit), leaving the files.
inline std::string created_path(const orvtest::TempDir& dir, std::string_view name = kDbName) {
  auto db = create_db(dir, name);
  if (db) {
    auto c = db->close(false);
    EXPECT_TRUE(c) << c.error().to_string();
  }
  return db_path(dir, name);
}

// The handle's warnings without the process limiter's notes, which depend on
// the handles opened before in the same process.
inline std::vector<std::string> own_warnings(const db::Db& db) {
  std::vector<std::string> out;
  for (const std::string& w : db.warnings)
    if (w.rfind("[limiter]", 0) != 0) out.push_back(w);
  return out;
}

// The names in a folder, sorted. The process limiter's log ("limiter.txt"),
// which the first open of a process may place beside its database, is left
// out.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "limiter.txt") out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvdb::lifecycle_test
