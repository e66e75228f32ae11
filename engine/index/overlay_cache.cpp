// The handle's overlay cache, compiled once here for every user of the
// index state.
#include "engine/index/overlay_cache.h"

namespace orvdb::db::index::ixmaint {

template class OverlayCacheT<Overlay>;

}  // namespace orvdb::db::index::ixmaint
