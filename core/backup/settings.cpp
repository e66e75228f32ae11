/*
 * Reads, checks and stores the backup settings as texts in the store's meta realm. Writing is
 * strict and reading lenient: a bad value is refused before anything is written, while a text that
 * does not parse gives way to its default. Reading does not apply the range check, so callers can
 * be handed numbers that `check` would refuse.
 */
#include "core/backup/settings.h"

#include <optional>
#include <string_view>

#include "core/store/store.h"
#include "engine/value/unicode.h"

namespace orvalin::store::sicherung {

namespace {

using error::Error;
using orvdb::val::Val;

// An optional "+", then at least one digit, nothing else, no overflow.
// Not inlined: g++ 12 then misreads the caller's optional text as uninitialised.
[[gnu::noinline]] std::optional<uint64_t> parse_count(std::string_view t) {
  // Only one sign is dropped: in "++5" the second plus meets the digit check and fails.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since the product itself could wrap. At n = 1844674407370955161 a
    // final 5 still fits and gives UINT64_MAX; for a 6 the limit drops to 1844674407370955160 and
    // the text is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<uint64_t> read_count(Store& s, uint64_t key, uint64_t fallback) {
  ORV_ASSIGN(std::optional<std::string> v, s.get_meta(key));
  if (!v) return fallback;
  // An unreadable text counts as unset; a failed read of the key has already been returned as an
  // error.
  return parse_count(*v).value_or(fallback);
}

}  // namespace

Result<void> BackupSettings::check() const {
  // Days and compaction copies may be 0; a chain needs at least one part, and at least one chain
  // is kept.
  if (compact_keep > 100 || days > 3650 || chains < 1 || chains > 100 || parts < 1 || parts > 1000) {
    return fail(Error::msg("INVALID.backup_settings"));
  }
  const std::string_view trimmed = orvdb::unicode::trim_white_space(dir);
  if (trimmed.empty() || trimmed.front() == '/') return {};
  return fail(Error::msg("INVALID.backup_dir_relative", {{"dir", std::string(trimmed)}}));
}

orvdb::val::Dict BackupSettings::to_fields() const {
  return {{"dir", Val(dir)},
          {"days", Val(days)},
          {"parts", Val(parts)},
          {"chains", Val(chains)},
          {"compact_keep", Val(compact_keep)}};
}

Result<BackupSettings> backup_settings(Store& s) {
  BackupSettings b;
  ORV_ASSIGN(std::optional<std::string> dir, s.get_meta(meta::kBackupDir));
  b.dir = dir.value_or("");
  // These fallbacks repeat the initialisers in `BackupSettings`; change both together.
  ORV_ASSIGN(b.days, read_count(s, meta::kBackupDays, 7));
  ORV_ASSIGN(b.parts, read_count(s, meta::kBackupParts, 20));
  ORV_ASSIGN(b.chains, read_count(s, meta::kBackupChains, 3));
  ORV_ASSIGN(b.compact_keep, read_count(s, meta::kBackupCompactKeep, 2));
  return b;
}

Result<void> set_backup_settings(Store& s, const BackupSettings& b) {
  ORV_TRY(s.require_users_writable());
  ORV_TRY(b.check());
  // Gathered in a lambda so that a failed put returns into `commit_or_rollback` instead of leaving
  // the function with some keys already written.
  auto writes = [&]() -> Result<void> {
    ORV_TRY(s.put_meta(meta::kBackupDir, "backup_dir", orvdb::unicode::trim_white_space(b.dir)));
    ORV_TRY(s.put_meta(meta::kBackupDays, "backup_days", std::to_string(b.days)));
    ORV_TRY(s.put_meta(meta::kBackupParts, "backup_parts", std::to_string(b.parts)));
    ORV_TRY(s.put_meta(meta::kBackupChains, "backup_chains", std::to_string(b.chains)));
    ORV_TRY(s.put_meta(meta::kBackupCompactKeep, "backup_compact_keep", std::to_string(b.compact_keep)));
    return {};
  };
  return s.commit_or_rollback(writes());
}

}  // namespace orvalin::store::sicherung
