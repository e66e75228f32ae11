// Creating a database: the key file, the layout plan and the database file
// are written under temporary sibling names, the new database is opened once
// privately to store its size limit and the caller's first commit, and only
// then moved to their final names (database file last), so that a crash
// leaves either no new database or a complete one. Side files that an
// earlier, interrupted create left without a database are moved aside.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/limiter/config.h"
#include "engine/platform/aside.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/system.h"
#include "engine/schema/db.h"
#include "engine/value/crypto.h"

namespace orvdb::db {

namespace {

using error::Error;
using error::Kind;

bool name_taken(const std::string& path) {
  struct stat st;
  return platform::fs().lstat(path.c_str(), &st) == 0;
}

void remove_quietly(const std::string& path) { (void)platform::fs().unlink(path.c_str()); }

std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Syncs each distinct folder once, in the order given. Io.
Result<void> sync_folders(std::initializer_list<const std::string*> files, platform::Durability d) {
  std::vector<std::string> done;
  for (const std::string* f : files) {
    std::string folder = platform::parent_dir(*f);
    if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
    ORV_TRY(platform::sync_dir(folder, d));
    done.push_back(std::move(folder));
  }
  return {};
}

// Removes what creates that died before installing left under their
// temporary names in the folders of `finals` (never a file at a final name).
// Only under the lock: no other create of these names can be running.
void drop_dead_temps(std::initializer_list<const std::string*> finals) {
  for (const std::string* f : finals) {
    std::string prefix = ".";
    prefix += error::path_text(platform::file_name(*f));
    prefix += ".creating-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(platform::parent_dir(*f), ec)) {
      const std::string name = entry.path().filename().string();
      // The temporary file itself, and the plan writer's own temporary of it.
      if (name.starts_with(prefix) || name.starts_with("." + prefix)) remove_quietly(entry.path().string());
    }
  }
}

}  // namespace

Result<Db::Handle> Db::create(const std::string& given, bool overwrite, const OpenOptions& options,
                              const Prepare& prepare) {
  ORV_ASSIGN(std::string path, platform::absolute(given));
  if (options.readonly) return fail(Error::value("create() cannot be combined with readonly=True"));
  ORV_ASSIGN(OpenOptions opts, options.absolutized());
  ORV_ASSIGN(config::Config cfg, opts.resolve_config(path));
  ORV_TRY(config::check_db_max_size(cfg.database.db_max_size_bytes));
  ORV_ASSIGN(auto sides, opts.sidecars(path, cfg));
  ORV_TRY(validate_paths(path, sides.first, sides.second));
  ORV_TRY(fileutil::create_dirs(platform::parent_dir(path), 0700));
  ORV_ASSIGN(platform::DbLock lock, platform::DbLock::acquire(path, cfg.lock.timeout_ms, cfg.lock.enabled));
  // On failure the lock is released when create_locked drops it. The lock
  // file stays: removing it would let a waiter lock an orphaned inode while
  // a third process locks a fresh one.
  return create_locked(path, overwrite, opts, cfg, sides.first, sides.second, std::move(lock), prepare);
}

Result<Db::Handle> Db::create_locked(const std::string& path, bool overwrite, const OpenOptions& options,
                                     const config::Config& cfg, const std::string& layout_path,
                                     const std::string& key_path, platform::DbLock lock, const Prepare& prepare) {
  const std::string* const finals[] = {&path, &layout_path, &key_path};
  const platform::Durability durability = cfg.database.durability;
  // Side files without a database file were left by a create cut short
  // before it named the database. They may hold the key of a database moved
  // elsewhere, so they are kept under a name that says what they are.
  // (An overwrite keeps its refusal of side files it cannot match.)
  std::vector<std::pair<std::string, std::string>> moved;
  if (!overwrite && !name_taken(path)) {
    for (const std::string* side : {&layout_path, &key_path}) {
      if (!name_taken(*side)) continue;
      ORV_ASSIGN(std::string aside, fileutil::move_aside(*side, ".without-database"));
      moved.emplace_back(*side, std::move(aside));
    }
    if (!moved.empty()) ORV_TRY(sync_folders({&layout_path, &key_path}, durability));
  }
  if (lock.held()) drop_dead_temps({&path, &layout_path, &key_path});
  std::vector<std::string> existing;
  for (const std::string* f : finals)
    if (name_taken(*f)) existing.push_back(error::path_text(*f));
  if (!overwrite && !existing.empty()) {
    std::string list;
    for (const std::string& e : existing) list += (list.empty() ? "" : ", ") + e;
    return fail(Kind::Exists, "DB or associated external file already exists: " + list);
  }
  if (overwrite) {
    // Side files are replaced only when they belong to the database being
    // replaced.
    const auto identity = system::read_db_identity(path);
    for (const std::string* side : {&layout_path, &key_path}) {
      if (!name_taken(*side)) continue;
      const auto owner = system::sidecar_db_id(*side);
      if (identity && owner && *owner == identity->first) continue;
      // The owner is named only when a database file is being replaced.
      const std::string suffix = owner && name_taken(path) ? " (it belongs to db_id " + *owner + ")" : "";
      return fail(Kind::Exists, "refusing to overwrite '" + error::path_text(*side) +
                                    "': it does not belong to the database '" + error::path_text(path) +
                                    "' being overwritten" + suffix +
                                    " \u2013 remove it manually or choose another layout_path/key_path");
    }
  }

  const std::string db_name = error::path_text(platform::file_name(path));
  ORV_ASSIGN(const std::string tmp_db, sibling_temp(path, "creating"));
  ORV_ASSIGN(const std::string tmp_plan, sibling_temp(layout_path, "creating"));
  ORV_ASSIGN(const std::string tmp_key, sibling_temp(key_path, "creating"));
  auto drop_temps = [&] {
    remove_quietly(tmp_db);
    remove_quietly(tmp_plan);
    remove_quietly(tmp_key);
  };

  auto prepared = [&]() -> Result<void> {
    ORV_ASSIGN(const std::string db_id, crypto::uuid4());
    auto key = system::key_create(tmp_key, db_id, db_name, durability);
    if (!key) return fail(std::move(key).error().at_path(key_path));

    ORV_ASSIGN(const std::string schema_text, system::empty_schema().to_json());
    ORV_ASSIGN(val::Val entry, system::seal_entry(db_id, 0, bytes_of(schema_text), key->bytes()));
    ORV_ASSIGN(const std::string envelope, system::envelope_bytes(db_id, std::span(&entry, 1), key->bytes()));
    if (auto w = system::atomic_write(tmp_plan, bytes_of(envelope), durability); !w)
      return fail(std::move(w).error().at_path(layout_path));

    ORV_ASSIGN(const std::string digest, system::entry_digest(entry));
    const val::Val record = system::bootstrap_record(
        db_id, db_name, error::path_text(platform::file_name(layout_path)),
        error::path_text(platform::file_name(key_path)), 0, digest, now_ns());
    ORV_TRY(system::write_initial_db(tmp_db, record, durability));

    // The private open stores the size limit while the files still have
    // their temporary names; it neither waits for nor checks the lock.
    OpenOptions inner = options;
    inner.layout_path = tmp_plan;
    inner.key_path = tmp_key;
    inner.internal = true;
    platform::DbLock exempt = platform::DbLock::none(tmp_db);
    exempt.exempt = true;
    ORV_ASSIGN(Handle db, open_locked(tmp_db, inner, cfg, std::move(exempt)));
    ORV_TRY(db->set_max_db_size(cfg.database.db_max_size_bytes, true));
    if (prepare) {
      ORV_TRY(prepare(*db));
      ORV_TRY(db->commit());
    }
    return db->close(false);
  }();
  if (!prepared) {
    drop_temps();
    return fail(std::move(prepared).error());
  }

  std::vector<std::pair<std::string, std::string>> replaced;  // (final name, name aside)
  std::vector<std::string> installed;
  auto install = [&]() -> Result<void> {
    for (const std::string* f : finals) {
      if (!name_taken(*f)) continue;
      ORV_ASSIGN(std::string aside, sibling_temp(*f, "replaced"));
      if (auto r = fileutil::rename_file(*f, aside, true); !r) return fail(std::move(r).error().at_path(*f));
      replaced.emplace_back(*f, std::move(aside));
    }
    // The old set must be gone from its names durably before the new side
    // files are: else a crash can keep an old database beside a new key.
    if (!replaced.empty()) ORV_TRY(sync_folders({&path, &layout_path, &key_path}, durability));
    // The side files must be durable at their names before the database file
    // appears at its own: a crash may keep any one unsynced rename and undo
    // another, also inside one folder.
    auto move_in = [&](const std::string& tmp, const std::string& target) -> Result<void> {
      ORV_TRY(fileutil::rename_file(tmp, target, true));
      installed.push_back(target);
      return {};
    };
    ORV_TRY(move_in(tmp_key, key_path));
    ORV_TRY(move_in(tmp_plan, layout_path));
    ORV_TRY(sync_folders({&layout_path, &key_path}, durability));
    ORV_TRY(move_in(tmp_db, path));
    return sync_folders({&path}, durability);
  }();
  if (!install) {
    for (const std::string& f : installed) remove_quietly(f);
    for (const auto& [target, aside] : replaced) (void)platform::fs().rename(aside.c_str(), target.c_str());
    drop_temps();
    return fail(std::move(install).error());
  }
  for (const auto& r : replaced) remove_quietly(r.second);

  ORV_ASSIGN(Handle db, open_locked(path, options, cfg, std::move(lock)));
  db->set_aside = std::move(moved);
  return db;
}

}  // namespace orvdb::db
