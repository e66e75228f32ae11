// Test helpers for the database handle: a handle over a fresh block file
// (two zeroed superblock slots, no blocks), a handle over an existing file,
// and the append of a system record so that a scan finds one.
//
// Only for tests. The handles take no writer lock (DbLock::none) and load no
// storage state; callers that need one run the load themselves. `H` is the
// handle type: the storage layer's by default, `db::Db` for tests of the
// layers above.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/config.h"
#include "engine/platform/platform.h"
#include "engine/storage/db.h"
#include "engine/storage/format.h"
#include "engine/storage/storage.h"
#include "engine/value/val.h"

namespace orvdb::db_test {

inline constexpr char kDbName[] = "t.orvdb";

// Where the first block starts, just past the superblock area.
inline constexpr uint64_t kStart = format::kBlocksStart;

// `n` bytes that vary along the run (and with `seed`), so that a shifted or
// mixed-up copy shows.
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return v;
}

// A directory page of `n` default dense entries.
inline db::segindex::PagePtr<db::DenseSegment> dense_page(size_t n) {
  auto p = std::make_shared<db::segindex::Page<db::DenseSegment>>();
  p->entries.resize(n);
  return p;
}

// The index layer's marks of bare storage handles, kept as that layer keeps
// them, so that storage tests see what the storage layer reports upward
// (overlays) and what it reads from and writes into the directory root.
inline std::mutex& marks_mutex() {
  static std::mutex mu;
  return mu;
}
inline std::map<const db::StorageDb*, db::IndexMarks>& marks_book() {
  static std::map<const db::StorageDb*, db::IndexMarks> book;
  return book;
}
inline db::IndexMarks& marks(const db::StorageDb& d) {
  std::lock_guard lock(marks_mutex());
  return marks_book()[&d];
}
// The defaults with those marks; every handle made below carries it.
inline const db::Hooks& marking_hooks() {
  static const db::Hooks hooks = [] {
    db::Hooks h = db::Hooks::defaults();
    h.note_overlay = [](db::StorageDb& d, const db::LaneKey& key) {
      db::IndexMarks& m = marks(d);
      m.has_overlays = true;
      m.overlay_lanes.insert(key);
    };
    h.index_marks = [](const db::StorageDb& d) { return marks(d); };
    h.load_index_marks = [](db::StorageDb& d, db::IndexMarks in) {
      db::IndexMarks& m = marks(d);
      m.has_overlays = in.has_overlays;
      m.overlay_lanes.merge(in.overlay_lanes);
    };
    h.ixm_reset = [](db::StorageDb& d) { marks(d) = db::IndexMarks{}; };
    return h;
  }();
  return hooks;
}

// A handle over the existing file at `path`; the storage view is the whole
// file. Null (with a test failure) when the file cannot be opened.
template <class H = db::StorageDb>
std::unique_ptr<H> reopen(const std::filesystem::path& path, std::optional<config::Config> cfg = std::nullopt,
                          bool readonly = false) {
  auto fd = platform::open_existing(path.string(), !readonly);
  if (!fd) {
    ADD_FAILURE() << "open " << path << ": " << fd.error().to_string();
    return nullptr;
  }
  auto size = platform::file_size(fd->get());
  if (!size) {
    ADD_FAILURE() << "size of " << path << ": " << size.error().to_string();
    return nullptr;
  }
  config::Config c = cfg ? std::move(*cfg) : config::Config{};
  storage::Storage st(fd->release(), *size, c.database.durability, readonly);
  db::OpenOptions options;
  options.readonly = readonly;
  auto db = std::make_unique<H>(path.string(), std::move(st), platform::DbLock::none(path.string()), std::move(c),
                                options);
  if constexpr (std::is_same_v<H, db::StorageDb>) {
    {
      std::lock_guard lock(marks_mutex());
      marks_book().erase(db.get());  // a former handle at this address
    }
    db->hooks = &marking_hooks();
  }
  return db;
}

// A fresh file "t.orvdb" (8192 zero bytes, mode 0600) in `folder` and a
// handle over it. Null (with a test failure) when the file cannot be made.
template <class H = db::StorageDb>
std::unique_ptr<H> make_db(const std::filesystem::path& folder, std::optional<config::Config> cfg = std::nullopt,
                           bool readonly = false) {
  std::filesystem::path path = folder / kDbName;
  {
    auto fd = platform::create_new(path.string(), true);
    if (!fd) {
      ADD_FAILURE() << "create " << path << ": " << fd.error().to_string();
      return nullptr;
    }
    storage::Storage st(fd->release(), 0, platform::Durability::Fsync, false);
    std::vector<uint8_t> zeros(format::kBlocksStart, 0);
    auto ok = st.append(zeros);
    if (ok) ok = st.close();
    if (!ok) {
      ADD_FAILURE() << "write " << path << ": " << ok.error().to_string();
      return nullptr;
    }
  }
  return reopen<H>(path, std::move(cfg), readonly);
}

// Appends a system record block (kind 13) whose payload is the JSON of
// `record`, by default {"cells":{}}. Returns (offset, block id).
inline Result<std::pair<uint64_t, uint64_t>> append_system_record(db::StorageDb& db,
                                                                   std::optional<val::Val> record = std::nullopt) {
  val::Val v = val::Val::dict();
  if (record) {
    v = std::move(*record);
  } else {
    v.set("cells", val::Val::dict());
  }
  ORV_ASSIGN(std::string text, v.to_json());
  std::span<const uint8_t> payload(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return db.append_block_limit(format::kSystemRecord, {payload}, 0, std::nullopt);
}

}  // namespace orvdb::db_test
