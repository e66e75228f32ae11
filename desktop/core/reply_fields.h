// Reading fields of operation replies. A server's reply may lack a field or
// carry another type: readers give a default instead of failing, so a
// malformed reply never fails the command that shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/value/val.h"

namespace orvalin::desktop {

// "key" of the reply when it is an integer from 0 to 2^64 - 1, else `fallback`.
uint64_t reply_u64(const orvdb::val::Val& reply, std::string_view key, uint64_t fallback = 0);
// The truth of "key" of the reply (engine truth; false when missing).
bool reply_truth(const orvdb::val::Val& reply, std::string_view key);
// "key" of the reply when it is a text.
std::optional<std::string> reply_text(const orvdb::val::Val& reply, std::string_view key);

}  // namespace orvalin::desktop
