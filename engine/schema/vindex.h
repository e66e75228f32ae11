// Reading sparse blocks: the group index of a block (which u has its record
// where), cell heads, and lazy decoding or skipping of cell values.
//
// A block's group index (`GroupIndex`) is built once from its verified
// payload by `Db::sparse_group_index` and then shared: the block-index cache
// (`Caches::sparse_groups`, keyed by block offset) and any number of readers
// hold the same immutable list. The block writer inserts the index of a block
// it has just written with `cache_group_index`.
//
// `read_head` reads one cell head of a record (the head varuint and, when
// due, the type byte); `LazyResolver` turns the value behind it into an
// `SVal`, or steps over it, building the u's field resolver and its fast type
// table only when a cell needs them. The handle's methods that use these
// types are declared in engine/schema/db.h and defined in sparse_read.cpp.
//
// Errors (all Corruption unless said):
//   "SPARSE v delta must be >0"                 head with delta 0
//   "SPARSE type code missing"                   type byte due, none left
//   "SPARSE type code {byte} unknown"            type byte 0 or above 15
//   RealmLimit of address::validate_local_v      v outside 1 .. 10^100
//   "R{realm},u{u},v{v}: type cannot be derived" no type byte, no field
//   codec errors of the value pass unchanged.
//
// The caller guarantees: a resolver is used for one lookup while the
// handle's schema maps stay unchanged, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/schema/fieldres.h"
#include "engine/schema/sparse.h"
#include "engine/storage/blockcache.h"
#include "engine/storage/caches.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvdb::db::vindex {

// The group index of one block: one entry per u group, ascending u, with
// the absolute file offset of each record's bytes.
struct GroupIndex final : Decoded {
  std::vector<sparse::GroupEntry> entries;

  // The entry of u, or null (binary search).
  const sparse::GroupEntry* find(const nat::Nat& u) const noexcept;
};
using GroupIndexPtr = std::shared_ptr<const GroupIndex>;

// Cache charge of an index: 48 + 32 per entry of capacity, and for every u
// beyond 64 bits 32 + its bit length / 8.
uint64_t group_index_charge(const GroupIndex& index);

// Inserts an index into the block-index cache at its charge and, when the
// three sparse caches then exceed `budget`, trims them to three quarters of
// it. The caller holds the caches lock.
void cache_group_index(Caches& caches, uint64_t block_offset, GroupIndexPtr index, uint64_t budget);

// The record bytes of one u and where they start inside the payload.
struct RecordBytes {
  blockcache::BlockBytes bytes;
  uint64_t payload_offset = 0;
};

// One decoded cell of a record.
struct DecodedCell {
  nat::Nat v;
  SVal value;
  bool explicit_type = false;  // the head carried a type byte
  uint8_t type_code = 0;       // that byte, else 0
};

// A cell head: v (previous v + delta) and the three flag bits.
struct CellHead {
  nat::Nat v;
  bool tombstone = false;  // bit 0
  bool typed = false;      // bit 1
  bool null = false;       // bit 2
  uint8_t type_code = 0;   // the type byte when (head & 3) == 2, else 0
};

// Reads the head at pos (moved past the head and its type byte). `prev_v`
// is 0 for the first cell of a record; `realm` only names the realm in the
// v-limit message.
Result<CellHead> read_head(std::span<const uint8_t> bytes, size_t& pos, const nat::Nat& prev_v,
                           const nat::Nat* realm = nullptr);

// Type codes of the cells of one u that skip and extent may try before
// asking the declared field: one code for every v (COLUMN), or a table by
// (v - 1) mod period (PACKED). A 0 answer means: no fast type.
struct FastTyp {
  enum class Kind : uint8_t { None, Uniform, Table };
  Kind kind = Kind::None;
  uint8_t uniform = 0;
  std::vector<uint8_t> table;
  uint64_t period = 1;

  static FastTyp from_resolver(const layout::FieldResolver& resolver);
  uint8_t lookup(const nat::Nat& v) const noexcept;
};

// The offset limit of a PACKED fast table.
inline constexpr uint64_t kFastTableMaxOffset = 4095;

// Values of the cells of one (realm, u).
class LazyResolver {
 public:
  LazyResolver(const Db& db, nat::Nat realm, nat::Nat u);

  // The cell's value at pos (moved past it). Never uses the fast types.
  Result<SVal> decode(const CellHead& head, std::span<const uint8_t> bytes, size_t& pos);
  // The cell's value as a view into `bytes` (pos moved past it) when it is a
  // text that decode would give as it is stored; else none with pos
  // unchanged, and decode answers (with its errors).
  std::optional<std::string_view> text_view(const CellHead& head, std::span<const uint8_t> bytes, size_t& pos);
  // Moves pos past the cell's value.
  Result<void> skip(const CellHead& head, std::span<const uint8_t> bytes, size_t& pos);
  // The bytes of the value starting at offset (empty for tombstones and
  // nulls; an offset beyond the end reads an empty input).
  Result<std::span<const uint8_t>> extent(const CellHead& head, std::span<const uint8_t> bytes, size_t offset);
  // The field declared for (realm, u, head.v); Corruption when none.
  Result<layout::FieldRef> declared(const CellHead& head);
  // The fast type of v, or 0.
  uint8_t fast_typ(const nat::Nat& v);

  const nat::Nat& realm() const noexcept { return realm_; }
  const nat::Nat& u() const noexcept { return u_; }

 private:
  const layout::FieldResolver& resolver();

  const Db* db_;
  nat::Nat realm_;
  nat::Nat u_;
  std::optional<layout::FieldResolver> resolver_;
  std::optional<FastTyp> fast_;
};

}  // namespace orvdb::db::vindex
