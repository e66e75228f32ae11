#include "engine/maint/register.h"

#include <mutex>

#include "engine/index/state.h"
#include "engine/math/math_state.h"

namespace orvdb::db::maint {

void register_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    index::register_hooks();
    math::register_hooks();
    // The maintenance layer's own entries (compaction leftovers, exchange
    // folder) keep their defaults until those subsystems exist.
  });
}

}  // namespace orvdb::db::maint
