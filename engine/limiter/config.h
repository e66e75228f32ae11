// The engine configuration: one plain record of tuning settings read from an
// optional TOML file "orvdb_config.toml" (explicit path, then $ORVDB_CONFIG,
// then beside the database), with built-in defaults for every missing key.
// The reader checks every value's type and range; the first fault ends the
// read with a Value error whose text names the key.
//
// A file found beside a database may come with the database from anyone, so
// the paths it sets (limiter log, layout plan, key file, exchange folder)
// must stay inside the database's folder (check_inside); a file named
// explicitly or through $ORVDB_CONFIG is trusted with any path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/durability.h"
#include "engine/limiter/limiter_config.h"
#include "engine/value/error.h"

namespace toml {
inline namespace v3 {
class node;
}
}  // namespace toml

namespace orvdb::config {

struct Config {
  struct Database {
    platform::Durability durability = platform::Durability::Fsync;
    uint64_t db_max_size_bytes = 53687091200ULL;
    bool operator==(const Database&) const = default;
  };
  struct Cache {
    uint64_t total_bytes = 4294967296ULL;
    uint64_t block_cache_bytes = 67108864;
    uint64_t sparse_cache_bytes = 134217728;
    uint64_t posting_cache_bytes = 268435456;
    uint64_t index_page_cache_bytes = 33554432;
    uint64_t vindex_max_marks = 4000000;
    uint64_t vindex_max_indexes = 4096;
    bool operator==(const Cache&) const = default;
  };
  struct Index {
    bool maintenance = true;  // "auto"
    double rebuild_ratio = 0.02;
    double crisis_ratio = 0.25;
    double bulk_commit_ratio = 0.002;
    uint64_t rebuild_min_changes = 1024;
    uint64_t overlay_max_bytes = 268435456;
    uint64_t build_memory_bytes = 536870912;
    bool operator==(const Index&) const = default;
  };
  struct Query {
    bool overlay_view = true;
    uint64_t overlay_view_max_bytes = 268435456;
    uint64_t max_result_rows = 0;
    uint64_t max_result_bytes = 4294967296ULL;
    bool operator==(const Query&) const = default;
  };
  struct Results {
    std::optional<std::string> temp_dir;
    bool compress = false;
    uint64_t budget_bytes = 0;
    uint64_t sort_memory_bytes = 268435456;
    bool operator==(const Results&) const = default;
  };
  struct Write {
    uint64_t max_block_bytes = 8388608;
    bool operator==(const Write&) const = default;
  };
  struct Lock {
    bool enabled = true;
    uint64_t timeout_ms = 0;
    bool operator==(const Lock&) const = default;
  };
  struct Paths {
    std::optional<std::string> layout_path;
    std::optional<std::string> key_path;
    bool operator==(const Paths&) const = default;
  };
  struct Math {
    uint64_t realm_auto_limit = 4096;
    uint64_t math_max_intermediate_bits = 1048576;
    bool operator==(const Math&) const = default;
  };
  struct Exchange {
    std::optional<std::string> dir;
    uint64_t quota_bytes = 0;
    uint64_t keep_seconds = 3600;
    bool quota_policy = true;  // "evict_oldest"
    uint64_t memory_bytes = 268435456;
    bool import_delete_after_success = true;
    bool operator==(const Exchange&) const = default;
  };
  struct Directory {
    uint64_t flush_blocks = 65536;
    uint64_t flush_bytes = 268435456;
    uint64_t cache_entries = 262144;
    bool operator==(const Directory&) const = default;
  };

  Database database;
  Cache cache;
  Index index;
  Query query;
  Results results;
  Write write;
  Lock lock;
  Paths paths;
  Math math;
  Exchange exchange;
  Directory directory;
  // The "limiter" section; its `log` member is the "limiter_log" section.
  limiter::LimiterConfig limiter;
  // The file the record was read from; none for defaults and parsed text.
  std::optional<std::string> source;
  // Read from the "orvdb_config.toml" found beside the database.
  bool beside_db = false;

  bool operator==(const Config&) const = default;

  // Whether the paths of this record must stay inside the database's folder
  // (it was found beside the database, not named by the caller or
  // $ORVDB_CONFIG).
  bool confined_to_db_folder() const noexcept { return beside_db; }
  // For a confined record: check_inside for the limiter log file, the
  // expanded "paths.layout_path" and "paths.key_path" and "exchange.dir";
  // nothing otherwise.
  Result<void> check_confined(const std::string& db_path) const;

  // Explicit path, else $ORVDB_CONFIG (when not empty), else
  // "orvdb_config.toml" beside the database when it is a regular file (its
  // paths checked by check_confined), else the defaults. A file beside the
  // database that cannot be looked at (other than missing) is an error, not
  // the defaults.
  static Result<Config> load(const std::optional<std::string>& explicit_path, const std::string& db_path);
  static Result<Config> from_file(const std::string& path);
  static Result<Config> from_toml_str(std::string_view text);
  // Expands "{db}" and "{db_path_hash}" and places a relative result beside
  // the database.
  static std::string resolve_template(std::string_view tmpl, const std::string& db_path);
};

// Whether `path` (a relative one taken from the database's folder) stays
// inside the folder of the database at db_path: judged on the path with "."
// and ".." resolved lexically and, as far as it exists, with its symbolic
// links resolved. Value "orvdb_config.toml: '{key}' must stay inside the
// database folder '{folder}' when the configuration file is found beside the
// database ('{path}' is outside)".
Result<void> check_inside(const std::string& db_path, const std::string& path, std::string_view key);

// The size-limit check of a database: at least 65536 bytes.
Result<void> check_db_max_size(uint64_t bytes);

// Value readers: `key` is the dotted key name for the message. Their errors
// are unprefixed messages; `err` adds the file prefix.
Result<uint64_t> as_pos_u64(const toml::node& v, std::string_view key);
Result<uint64_t> as_u64(const toml::node& v, std::string_view key);
Result<uint64_t> as_usize(const toml::node& v, std::string_view key);
Result<uint32_t> as_u32(const toml::node& v, std::string_view key);
Result<bool> as_bool(const toml::node& v, std::string_view key);
Result<double> as_ratio(const toml::node& v, std::string_view key);
Result<std::string> as_string(const toml::node& v, std::string_view key);
Result<std::string> non_empty(std::string s, std::string_view key);

// "orvdb_config.toml: <message>" as a Value error.
error::Error err(std::string_view message);
// The refusal of the fixed constants NL, NR and REALM_SPAN, naming the entry
// as written.
error::Error fixed_key_error(std::string_view name);

}  // namespace orvdb::config
