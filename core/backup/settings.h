// A store's backup settings, kept as texts in its meta realm (keys 31 to
// 35): the target directory, the schedule's interval in days, the length of
// a chain, and how many chains and compaction copies are kept. Nothing
// caches them; every run, status and schedule tick reads them afresh.
#pragma once

#include <cstdint>
#include <string>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::store::sicherung {

struct BackupSettings {
  std::string dir;  // empty: backups off; else an absolute path
  uint64_t days = 7;
  uint64_t parts = 20;
  uint64_t chains = 3;
  uint64_t compact_keep = 2;

  // INVALID.backup_settings for a number out of range, then
  // INVALID.backup_dir_relative (`dir` trimmed) for a relative directory.
  Result<void> check() const;
  // "dir" (as held), "days", "parts", "chains", "compact_keep".
  orvdb::val::Dict to_fields() const;
  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};

// Unset keys and numbers that do not read give the defaults; no range check.
Result<BackupSettings> backup_settings(Store& s);
// READ_ONLY.archive, READ_ONLY.users on a mirror, then the check; the five
// keys in one commit, the journal untouched. A failure leaves the settings
// of before.
Result<void> set_backup_settings(Store& s, const BackupSettings& b);

}  // namespace orvalin::store::sicherung
