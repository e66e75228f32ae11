/*
 * Tests the session's backend and then its store's role, and lends a pointer into the session, not
 * a copy.
 */
#include "desktop/commands/documents/internal.h"

#include <utility>
#include <variant>

namespace orvalin::desktop::documents {


store::Store* mirror_kind_store(session::Session& s) {
  auto* local = std::get_if<session::Session::Local>(&s.backend());
  if (local == nullptr || local->store.role() != store::StoreRole::mirror) return nullptr;
  return &local->store;
}

}  // namespace orvalin::desktop::documents
