// Record and area deletes: the working state of one area delete
// (`db::delete_::AreaDelete`) and the merged sparse cell of one u it looks at
// (`db::delete_::UCell`), and the operations (`db::maint::delete_area`,
// `delete_area_into`, `delete_area_u`, `delete_`, `check_delete_target`).
//
// An area delete walks the sparse merge and the dense records in ascending u
// and writes, per u, one record delete when the u's whole live content lies
// in the area, else one tombstone per live cell in the area. Tombstones
// gather in `pending` and go out as one sparse write of one group once 8192
// are pending (between two u) and at the end.
//
// Promises: `delete_area` runs in one write scope; any failure (validation
// aside, which writes nothing) leaves the file and the in-memory state as
// before the call. `flush` leaves `cache_written_indexes` as it found it.
// Errors of `delete_area`, in the order they are checked:
//   Orvdb "database is closed"
//   Orvdb "database is opened read-only (readonly=True); writing is not possible"
//   Schema "realm missing"
//   Schema "Realm {r} belongs exclusively to MATH layout {id}; direct deletes blocked"
//   Value "u_from must be > 0", "u_to must be > 0"
//   RealmLimit of address::validate_local_v (v_from, then v_to)
//   Value "u_from ({}) must not be greater than u_to ({})"
//   Value "v_from ({}) must not be greater than v_to ({})"
//   Corruption "shape {} of the DATA segment missing"
//   the limiter's cancellation, and the errors of the merge, the record
//   reads, the record delete, the sparse write and the commit.
//
// The caller guarantees one thread per handle, as for every write.
#pragma once

#include <cstdint>
#include <vector>

#include <span>

#include "engine/limiter/job.h"
#include "engine/schema/db.h"
#include "engine/schema/sparse.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db::delete_ {

// Tombstones pending before a flush between two u.
inline constexpr size_t kFlushCells = 8192;
// Meter weights: per u walked, per tombstone flushed.
inline constexpr uint64_t kBytesPerU = 64;
inline constexpr uint64_t kBytesPerCell = 72;

// The newest stored state of one (u, v) in the sparse segments.
struct UCell {
  nat::Nat v;
  bool tombstone = false;
  uint64_t block = 0;  // id of the block holding that state
};

// The state of one area delete. Not movable (the meter owns a job slot).
struct AreaDelete {
  nat::Nat realm;
  uint8_t lane = 0;
  limiter::job::Meter meter{limiter::job::RIGID, limiter::job::JobPath::Write, nullptr, limiter::job::kStepBytes};
  std::vector<sparse::CellInput> pending;  // tombstones still to write
  uint64_t count = 0;                      // cells deleted so far

  AreaDelete(nat::Nat realm, uint8_t lane) : realm(std::move(realm)), lane(lane) {}

  // Writes the pending tombstones as one sparse write of one group (no
  // commit) and empties the list; nothing when it is empty.
  Result<void> flush(Db& db);
};

}  // namespace orvdb::db::delete_

namespace orvdb::db::maint {

// Deletes every live cell of [u_from, u_to] x [v_from, v_to] in one write
// scope: record deletes where a u's whole live content lies inside,
// tombstones otherwise. Answers the number of cells deleted.
Result<uint64_t> delete_area(Db& db, const nat::Nat& realm, const nat::Nat& u_from, const nat::Nat& u_to,
                             const nat::Nat& v_from, const nat::Nat& v_to, uint8_t lane, bool commit);
// The walk of an area delete into `area`; no validation, no final flush.
Result<void> delete_area_into(Db& db, const nat::Nat& realm, const nat::Nat& u_from, const nat::Nat& u_to,
                              const nat::Nat& v_from, const nat::Nat& v_to, uint8_t lane,
                              delete_::AreaDelete& area);
// One u of the walk; `cells` are the u's merged sparse cells, ascending v.
Result<void> delete_area_u(Db& db, const nat::Nat& u, std::span<const delete_::UCell> cells,
                           const nat::Nat& v_from, const nat::Nat& v_to, delete_::AreaDelete& area);
// Deletes the dense record of u (sparse cells stay); false when there is
// none. (`delete` is a C++ keyword.)
Result<bool> delete_(Db& db, const nat::Nat& realm, const nat::Nat& u, uint8_t lane, bool commit);
// Open, writable, realm defined and not owned by a MATH layout.
Result<void> check_delete_target(const Db& db, const nat::Nat& realm);

}  // namespace orvdb::db::maint
