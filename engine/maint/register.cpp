/*
 * Runs the index, math, compaction, exchange and tail-merge registrations in a fixed order behind
 * one call, whose later repeats do nothing.
 */
#include "engine/maint/register.h"

#include <mutex>

#include "engine/index/state.h"
#include "engine/maint/compact.h"
#include "engine/maint/exchange.h"
#include "engine/maint/tail_merge.h"
#include "engine/math/math_state.h"

namespace orvdb::db::maint {

void register_hooks() {
  static std::once_flag once;
  // Concurrent first callers block here until the registrations finish; if one throws, the flag
  // stays unset and the next call runs them all again.
  std::call_once(once, [] {
    index::register_hooks();
    math::register_hooks();
    register_compaction_hooks();
    exchange::register_exchange_hooks();
    register_tail_merge_hooks();
  });
}

}  // namespace orvdb::db::maint
