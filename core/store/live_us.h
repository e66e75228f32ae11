// The walk over the u numbers of a realm that hold live cells, shared by the
// u-Bahn listing and the purge of a mirror realm.
#pragma once

#include <cstdint>
#include <functional>

#include "core/store/error.h"

namespace orvalin::store {

class Store;

// Calls `visit` for u in lo..hi (both included), ascending. Spans up to 256
// numbers are visited u by u; larger ones are first asked whether they hold
// any live cell and skipped whole when not, so one cell at a huge u does not
// make the walk visit billions of empty numbers. The first error ends it.
Result<void> for_each_live_u(Store& s, uint64_t realm, uint64_t lo, uint64_t hi,
                             const std::function<Result<void>(uint64_t u)>& visit);

}  // namespace orvalin::store
