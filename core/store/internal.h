// Small helpers the store's own files share; not part of its interface
// (nothing outside core/store includes this).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "engine/value/unicode.h"

namespace orvalin::store::internal {

inline std::string dec(uint64_t n) { return std::to_string(n); }

// The last u of a track: its whole range.
inline constexpr uint64_t kLastU = std::numeric_limits<uint64_t>::max();

// The name of the system realm.
inline constexpr std::string_view kSystemRealmName = "orvalin-system";

// Names compare without case and surrounding white space.
inline std::string name_key(std::string_view name) {
  return orvdb::unicode::lower(orvdb::unicode::trim_white_space(name));
}

}  // namespace orvalin::store::internal
