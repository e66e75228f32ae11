// The operation catalogue: every operation name any client of the system can
// send (106 rows: the 80 server operations, the client programs' own ones
// and the headless server control), where each is answered, who may call
// it, its fields and its reply, plus the list of error categories.
//
// `catalog_val` builds the catalog reply for a set of places; `unknown_op`
// is the error for a name the receiver does not know: it names the place a
// name belongs to, or suggests the nearest known name. The tables are static
// data; everything here is safe on any thread and cannot fail.
//
// (The request reader builds on this table, which is why it sits beside the
// wire protocol rather than above it with the operation dispatch.)
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::ops {

// Where an operation is answered.
enum class Place : uint8_t { server, client, server_local };
// Who may call it.
enum class Access : uint8_t { anyone, user, admin };

std::string_view place_name(Place p) noexcept;
std::string_view access_name(Access a) noexcept;

// One request field; a name ending in "?" marks an optional field.
struct Field {
  std::string_view name;
  std::string_view help;
};

// One catalogue row.
struct OpInfo {
  std::string_view op;
  std::span<const Field> fields;
  std::string_view returns;
  std::string_view description;
  Place place;
  Access access;
};

// The 106 rows in table order: 80 server rows, 22 client rows, 4
// server_local rows.
std::span<const OpInfo> catalog() noexcept;
// The 32 error categories in list order.
std::span<const std::string_view> codes() noexcept;

// {"ok": true, "protocol": 2, "protocols": [2], "version": "1.0.0",
// "ops": [the rows of these places, in table order], "codes": [{code,
// description}]}.
orvdb::val::Val catalog_val(std::span<const Place> places);

// Levenshtein distance over Unicode scalar values.
uint64_t edit_distance(std::string_view a, std::string_view b);

// A known name near `name` (trimmed, ASCII lower-cased; aliases first, then
// the nearest row within a third of its length, at least 2), or nullopt.
std::optional<std::string_view> suggest_op(std::string_view name);

// UNKNOWN_OP.elsewhere {op, place} for a catalogue name, else
// UNKNOWN_OP.suggest {op, suggestion} or UNKNOWN_OP.op {op}; `op` is the
// name as received.
error::Error unknown_op(std::string_view name);

}  // namespace orvalin::ops
