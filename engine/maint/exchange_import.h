// Import: brings an exchange file (exchange_export.h) into the database as
// one all-or-nothing step. Planning decides, section by section, where the
// data goes and which shapes, extensions, layouts, indexes and MATH layouts
// are reused or created; it reads only the header and the schema maps. The
// application creates the schema objects and writes the items through the
// dense, sparse and MATH write paths without committing. The driver checks
// the handle and the file, plans, applies, commits, and on any failure
// rolls the handle back to its last commit.
//
//   exchange::ImportOptions o;
//   o.realm_map[Nat(3)] = Nat(7);
//   ORV_ASSIGN(val::Val report, exchange::import_data(db, std::string("/x/r3.orvx"), o));
//
// Promises: nothing is committed before the application ended without
// error; a failed application or commit is rolled back (the database is at
// its last commit) unless the commit failed after it may have written, which
// leaves the handle latched (IMPORT_OUTCOME_UNKNOWN). No path is taken from
// a file's content. An item is decoded only when it holds at most
// `kMaxItemValues` values, and MATH cells only land in logical realms of
// the exported realm map, so a crafted file cannot make the import allocate
// far more than the file's size or realms the plan did not foresee.
//
// Errors are exchange errors with an upper-case code (see each call), the
// handle's refusals (Orvdb), and errors of opening a file source.
//
// The caller guarantees: the handle is writable and used by one thread for
// the whole import.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/maint/exchange_export.h"
#include "engine/math/math_state.h"
#include "engine/schema/db.h"
#include "engine/schema/defs.h"
#include "engine/schema/layout_create.h"
#include "engine/storage/container.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::exchange {

// An item of more values than this is refused before it is decoded.
inline constexpr uint64_t kMaxItemValues = 4194304;
// The logical realms a MATH plan lists at most.
inline constexpr size_t kMaxPlannedLogicalRealms = 1000000;
// The approximate item bytes between two limiter checkpoints.
inline constexpr uint64_t kImportMeterBytes = 1048576;

struct ImportOptions {
  std::optional<std::pair<nat::Nat, nat::Nat>> target;  // (realm, u)
  std::optional<std::string> math_name;
  std::map<nat::Nat, nat::Nat> realm_map;  // source realm -> target realm
  bool math_as_u_track = false;
  bool replace = false;
  bool dry_run = false;
  std::optional<Mode> mode;  // none: the mode the export proposes
};

// The source: the container's bytes, or the path of an exchange file.
using ImportSource = std::variant<std::vector<uint8_t>, std::string>;

struct Conflict {
  const char* code = "";  // a static upper-case code
  std::string message;
};

struct ShapeChoice {
  uint64_t source = 0, target = 0;
  std::optional<schema::ShapeDef> def;  // none: an identical shape is reused
};
struct LayoutChoice {
  uint64_t source = 0, target = 0;
  std::optional<layout::LayoutSpec> spec;  // none: an identical layout is reused
};
struct IndexChoice {
  uint64_t source = 0, target = 0;
  std::optional<schema::IndexDef> def;  // none: an identical index is reused
};

struct ClassicPlan {
  nat::Nat source_realm;
  nat::Nat u_from;
  std::optional<nat::Nat> u_to;  // none: open end
  nat::Nat target_realm;
  std::optional<nat::Nat> target_u_start;  // the section's u range moves to start here
  schema::RealmDef realm_def;
  std::optional<uint64_t> new_default_shape;
  std::vector<ShapeChoice> shapes;
  std::vector<schema::ExtensionDef> extensions;  // set to the target realm
  std::vector<LayoutChoice> layouts;
  std::vector<IndexChoice> indexes;
  bool create_realm = false;
  bool replace = false;

  // (start, end or none for an open end) of the target.
  std::pair<nat::Nat, std::optional<nat::Nat>> target_range() const;
  // The target u of a source u; STREAM_CORRUPT "export stream: u {u}
  // outside the exported range of realm {source realm}".
  Result<nat::Nat> target_u(const nat::Nat& u) const;
};

struct MathPlan {
  math::MathLayoutState state;                           // as exported
  std::optional<std::pair<nat::Nat, nat::Nat>> target;  // a u track's (realm, u)
  bool create_realm = false;
  std::string name;
  val::Val details;  // none for a u track; else new_realms, proposed_extents (and layout_id once created)
  bool replace = false;
};

using Plan = std::variant<ClassicPlan, MathPlan>;

// Numbers handed out during one planning run.
struct Reserved {
  std::set<nat::Nat> realms;
  std::set<uint64_t> shapes, layouts, indexes;
};

struct Planning {
  std::vector<Plan> plans;
  std::vector<Conflict> conflicts;
};

// Exchange errors.
error::Error ex(const char* code, std::string message);
// STREAM_CORRUPT "export stream: {message}".
error::Error corrupt(std::string_view message);
// The outcome of a failed application or commit: STREAM_CORRUPT,
// SCHEMA_INCOMPATIBLE, DB_SIZE_LIMIT, MATH_ALLOCATION, CANCELLED or
// IMPORT_FAILED with "import failed, nothing was taken over: {text}"; an
// exchange error keeps its code and gets "; nothing was taken over".
error::Error wrap_failure(const error::Error& e);
// Case-insensitive "MUST_HAVE" / "NICE_TO_HAVE"; Value "mode must be
// 'MUST_HAVE' or 'NICE_TO_HAVE', not {text quoted}".
Result<Mode> parse_mode(std::string_view text);
// {"realms", "shapes", "layouts", "indexes", "math"}.
val::Val plans_report(const std::vector<Plan>& plans);

// --- Planning (reads only) ---

// Hard errors: STREAM_CORRUPT (header, section kind, realm, MATH state),
// EXCHANGE_TARGET_REQUIRED, Value "target u must be >= 1".
Result<Planning> plan_import(Db& db, const val::Val& header, const ImportOptions& options, bool nice_to_have);
// One realm section at a target; updates `reserved`.
Result<std::variant<ClassicPlan, Conflict>> plan_classic_at(Db& db, const val::Val& section,
                                                            const nat::Nat& target_realm,
                                                            const std::optional<nat::Nat>& target_u, bool replace,
                                                            Reserved& reserved, bool whole_realms);
// `wanted` when free in the database and in `reserved`, else the smallest
// free id >= 1. The caller reserves the answer.
uint64_t next_free_shape(const Db& db, const Reserved& reserved, uint64_t wanted);
uint64_t next_free_layout(const Db& db, const Reserved& reserved, uint64_t wanted);
uint64_t next_free_index(const Db& db, const Reserved& reserved, uint64_t wanted);

// --- Application (writes, commits nothing) ---

// A lane from an item element: 0/false NL, 1/true NR; STREAM_CORRUPT
// "export stream: lane" otherwise.
Result<uint8_t> lane_of(const val::Val* v);
// Clears replaced ranges, creates the planned schema objects and writes the
// items; checks the footer's item checksum at the end. Answers
// [("cells", n), ("records", n)].
Result<std::vector<std::pair<std::string, uint64_t>>> import_apply(Db& db, std::vector<Plan>& plans,
                                                                   container::ContainerReader& reader);

// --- Driver ---

// The import report (see the header banner). EXCHANGE_PENDING_CHANGES,
// STREAM_CORRUPT, EXCHANGE_FORMAT, the conflicts' codes ("import refused,
// nothing was taken over: ..."), IMPORT_OUTCOME_UNKNOWN, and the outcome
// codes of wrap_failure.
Result<val::Val> import_data(Db& db, ImportSource source, const ImportOptions& options);
// Rolls the handle back after an import failed with `e` and answers the
// error to hand on; a failed rollback latches the handle.
error::Error import_rollback(Db& db, const error::Error& e);

}  // namespace orvdb::db::exchange
