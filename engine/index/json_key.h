// The text form of List and Dict keys of secondary indexes: the value's
// compact JSON with sorted dictionary keys, read back with one extension (a
// one-entry Dict {"__bytes__": hex} reads as Bytes). No state.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "engine/value/error.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

// The JSON text of a List or Dict as bytes. The JSON writer's error passes
// on (a value holding Bytes: Type "Object of type bytes is not JSON
// serializable").
Result<std::vector<uint8_t>> json_key_encode(const val::Val& value);

// The value of a stored JSON key text.
// Corruption "SECONDARY key: {UTF-8 fault}" for bytes that are not UTF-8,
// Corruption "SECONDARY bytes key" for a "__bytes__" text with a pair that
// is not two hex digits; the JSON reader's errors pass on.
Result<val::Val> json_key_decode(std::span<const uint8_t> bytes);

}  // namespace orvdb::db::index
