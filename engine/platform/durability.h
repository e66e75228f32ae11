// How file writes are made durable: the ordinary fsync, or a full flush to
// the medium. Set by the engine configuration, applied by the storage layer.
#pragma once

#include <string_view>

#include "engine/value/error.h"

namespace orvdb::platform {

enum class Durability : unsigned char {
  Fsync,  // the default
  Full,   // full flush to the medium; on Linux this is also fsync
};

// "fsync", "normal", "default" -> Fsync; "full", "fullfsync" -> Full (ASCII
// case-insensitive); anything else fails with Value.
Result<Durability> parse_durability(std::string_view text);
const char* durability_name(Durability d) noexcept;

}  // namespace orvdb::platform
