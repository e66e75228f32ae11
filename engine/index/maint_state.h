// The maintenance state of one (realm, lane) of the secondary indexes: how
// many u changed since the persisted indexes were built, and what the last
// commit decided about renewing them. Lives only in memory; a handle starts
// without any.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvdb::db::index::ixmaint {

struct MaintState {
  std::optional<uint64_t> decided;
  std::string note;
  std::optional<std::string> last_error;
  uint64_t changed = 0;
  uint64_t changed_seen = 0;
  uint64_t retry_at = 0;
  uint64_t rebuilds = 0;
  uint64_t merge_rebuilds = 0;
  uint64_t deferrals = 0;
  uint64_t failures = 0;
  double last_rebuild_ms = 0.0;
  bool changed_exact = false;
};

}  // namespace orvdb::db::index::ixmaint
