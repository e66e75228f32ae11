// Small helpers the schema layer's own files share; not part of its
// interface (nothing outside engine/schema includes this).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::internal {

inline error::Error schema_error(std::string m) { return error::Error(error::Kind::Schema, std::move(m)); }
inline error::Error closed_error() { return error::Error::orvdb("database is closed"); }
inline bool is_zero(const nat::Nat& n) noexcept { return n.is_small() && n.small() == 0; }
using error::num;
inline std::string num(const nat::Nat& n) { return n.to_string(); }

// Bytes written between two reports to the memory meter.
inline constexpr uint64_t kMeterStep = 1048576;

}  // namespace orvdb::db::internal
