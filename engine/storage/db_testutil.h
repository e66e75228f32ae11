// Test helpers for the database handle: a handle over a fresh block file
// (two zeroed superblock slots, no blocks), a handle over an existing file,
// and the append of a system record so that a scan finds one.
//
// Only for tests. The handles take no writer lock (DbLock::none) and load no
// storage state; callers that need one run the load themselves.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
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

// A handle over the existing file at `path`; the storage view is the whole
// file. Null (with a test failure) when the file cannot be opened.
inline std::unique_ptr<db::Db> reopen(const std::filesystem::path& path,
                                      std::optional<config::Config> cfg = std::nullopt, bool readonly = false) {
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
  return std::make_unique<db::Db>(path.string(), std::move(st), platform::DbLock::none(path.string()),
                                  std::move(c), options);
}

// A fresh file "t.orvdb" (8192 zero bytes, mode 0600) in `folder` and a
// handle over it. Null (with a test failure) when the file cannot be made.
inline std::unique_ptr<db::Db> make_db(const std::filesystem::path& folder,
                                       std::optional<config::Config> cfg = std::nullopt, bool readonly = false) {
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
  return reopen(path, std::move(cfg), readonly);
}

// Appends a system record block (kind 13) whose payload is the JSON of
// `record`, by default {"cells":{}}. Returns (offset, block id).
inline Result<std::pair<uint64_t, uint64_t>> append_system_record(db::Db& db,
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
