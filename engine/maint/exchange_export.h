// Export: one unit of a database (whole realms, one u track, one layout's u
// range or one MATH layout) with the schema needed to recreate it, written
// as an exchange file: a container (engine/storage/container.h) of kind
// "orvdb.export/1" whose header describes unit and sections, whose items
// carry the data and whose footer carries counts and the items' CRC-32C.
//
//   ["R", i]                                 section i starts
//   ["D", lane, shape, u, bytes, offsets]     dense records u, u+1, ... (BASE bytes)
//   ["S", lane, [[u, v, value, type, deleted], ...]]  sparse cells
//   ["M", logical realm, lane, [[u, v, value], ...]]  MATH cells
//
//   exchange::ExportOptions o;
//   o.unit = exchange::RealmsUnit{{Nat(7)}};
//   o.output = exchange::ToPath{"/x/r7.orvx"};
//   ORV_ASSIGN(exchange::ExportResult r, exchange::export_data(db, o));
//
// The data is read through the cell copy (cell_copy.h) from a read-only
// second handle, so a writable handle's uncommitted writes never travel.
// Every check of the unit runs before the output exists. An export that
// fails leaves no file under a final name: the container writer discards
// its ".part" file.
//
// Errors: Orvdb "database is closed"; Value "export: no realm given",
// "export: u must be >= 1", "export: realm {r} given twice"; Schema "realm
// missing"; Exchange EXPORT_MATH_REALM "realm {r} belongs to MATH layout
// {id}; export the MATH layout instead"; MathLayoutNotFound "MATH layout
// {id} missing"; Corruption "MATH realm out of range", "realm {r} is not
// part of the MATH layout", "MATH realm {r} holds dense records"; IoPath
// for an export folder that cannot be made; and those of the second open,
// the reads, the folder upkeep and budget, the cell copy and the container.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/maint/cell_copy.h"
#include "engine/maint/exchange.h"
#include "engine/schema/db.h"
#include "engine/schema/defs.h"
#include "engine/schema/routing.h"
#include "engine/storage/container.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::exchange {

inline constexpr char kExportKind[] = "orvdb.export/1";
// Items stay near this size.
inline constexpr uint64_t kItemBytes = 0x800000;          // dense record bytes per item
inline constexpr uint64_t kFlushAbove = 0x7FFFFF;         // sparse and MATH items flush above this

enum class Mode : uint8_t { MustHave, NiceToHave };
const char* mode_name(Mode m) noexcept;

struct RealmsUnit {
  std::vector<nat::Nat> realms;
};
struct UTrackUnit {
  nat::Nat realm;
  nat::Nat u;
};
// A layout number, or a text that is a decimal number or a name.
using ExportUnit = std::variant<RealmsUnit, UTrackUnit, layout::LayoutRef>;

struct ToMemory {};
struct ToExportFolder {};
struct ToPath {
  std::string path;
};
using ExportOutput = std::variant<ToMemory, ToExportFolder, ToPath>;

struct ExportOptions {
  ExportUnit unit = RealmsUnit{};
  ExportOutput output = ToExportFolder{};
  val::Val app;  // copied into the header as it is
  bool compress = false;
  std::optional<Mode> proposal;
};

struct ClassicSection {
  nat::Nat realm;
  nat::Nat u_from;
  std::optional<nat::Nat> u_to;     // none: open end
  std::set<uint64_t> shape_filter;  // empty: every shape of the realm
  std::vector<schema::LayoutDef> layouts;
  bool with_indexes = false;
  bool typed = false;
};
struct MathSection {
  uint64_t layout_id = 0;
};
using Section = std::variant<ClassicSection, MathSection>;

struct ExportResult {
  // The container's bytes (in memory) or the finished file's path.
  std::variant<std::vector<uint8_t>, std::string> output;
  // unit, items, cells, records, bytes, in_memory, path.
  val::Val report;
};

// Size estimate of a value for item cutting: text and bytes their length, a
// list 8 plus its elements, a dict 8 plus key lengths and values, else 9.
uint64_t approx_size(const val::Val& v);

// The item writer: encodes, appends, counts, and moves an in-memory export
// into the export folder once it passes `spill_limit`.
class ExWriter {
 public:
  explicit ExWriter(container::ContainerWriter writer) : container(std::move(writer)) {}

  Result<void> push(const val::Val& item);
  // One item already in the value codec.
  Result<void> push_raw(std::span<const uint8_t> item);
  // One item in consecutive parts (container::ContainerWriter::push_parts).
  Result<void> push_parts(std::span<const std::span<const uint8_t>> parts);

  container::ContainerWriter container;
  bool spill_allowed = false;
  uint64_t spill_limit = 0;
  std::string export_folder;
  std::shared_ptr<FolderBudget> budget;
  platform::Durability durability = platform::Durability::Fsync;
  std::optional<std::string> file_path;  // the final name once the export is a file
  uint64_t items = 0, cells = 0, records = 0;
};

// Bytes of an item in the making. Room is made inline and never zeroed, so
// that a cell is written through a pointer into it (grow, then cut back with
// resize). Appends only: insert takes end() as its position.
class ItemBytes {
 public:
  uint8_t* data() noexcept { return buf_.get(); }
  const uint8_t* data() const noexcept { return buf_.get(); }
  size_t size() const noexcept { return size_; }
  uint8_t* begin() noexcept { return buf_.get(); }
  uint8_t* end() noexcept { return buf_.get() + size_; }
  // n more bytes, unset; where they start.
  [[gnu::always_inline]] uint8_t* grow(size_t n) {
    if (cap_ - size_ < n) reserve_for(n);
    uint8_t* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  void resize(size_t n) {
    if (n > size_)
      grow(n - size_);
    else
      size_ = n;
  }
  void push_back(uint8_t b) { *grow(1) = b; }
  template <class It>
  void insert(uint8_t*, It first, It last) {
    const size_t n = static_cast<size_t>(std::distance(first, last));
    if (n) std::copy(first, last, grow(n));
  }

 private:
  void reserve_for(size_t n);

  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// The cells of the next "S" or "M" item, already encoded, behind room for
// the item's head, which is written last (its count is known only then).
class CellItem {
 public:
  static constexpr size_t kRoom = 64;

  CellItem() { reset(); }
  ItemBytes& body() { return buf_; }
  uint64_t count() const { return n_; }
  void counted() { ++n_; }
  bool empty() const { return n_ == 0; }
  void reset();
  // The whole item: `head` followed by the cells (valid until the next call).
  std::span<const uint8_t> with_head(const std::vector<uint8_t>& head);

 private:
  ItemBytes buf_;
  uint64_t n_ = 0;
};

class ClassicSink final : public maint::CopySink {
 public:
  // `typed_source`: the read handle whose schema types untyped cells (a
  // `typed` section), else null.
  ClassicSink(ExWriter& w, const ClassicSection& section, Db* typed_source)
      : w_(&w), section_(&section), typed_(typed_source) {}
  Result<void> dense(const nat::Nat& realm, const nat::Nat& first_u, dense::DenseRows::Raw& records,
                     std::optional<uint64_t> shape_id, uint8_t lane) override;
  Result<void> points(const nat::Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane) override;
  // The sparse cells one at a time: each chunk gives the "S" items that
  // `points` would give for it, written at `end_cells`.
  bool takes_cells() const override { return true; }
  Result<void> cell(const nat::Nat& realm, const maint::CellOut& cell, uint8_t lane) override;
  Result<void> cells(const nat::Nat& realm, std::span<const maint::CellOut> cells, uint8_t lane) override;
  Result<void> end_cells(const nat::Nat& realm, uint8_t lane) override;
  // One "S" item; nothing for no cells.
  static Result<void> flush(ExWriter& w, uint8_t lane, val::List cells);

 private:
  // The cell's [u, v, value, type, deleted] onto `out`; its size estimate.
  Result<uint64_t> put_cell(ItemBytes& out, const maint::CellOut& c);
  // One cell into the open chunk (cell and cells).
  Result<void> take_cell(const maint::CellOut& c, uint8_t lane);

  ExWriter* w_;
  const ClassicSection* section_;
  Db* typed_;
  CellItem cells_;
  // A dense item's bytes before and after its record bytes.
  std::vector<uint8_t> head_, dense_head_;
  ItemBytes dense_tail_;  // room made without zeroing
  // The open chunk of single cells: its last item, the items complete before
  // it (head included, with their cell counts) and the last item's size sum.
  CellItem chunk_;
  std::vector<std::pair<std::vector<uint8_t>, uint64_t>> chunk_done_;
  uint64_t chunk_sum_ = 0;
};

// (physical start, physical end, logical start).
struct MathTriple {
  big::BigInt physical_start, physical_end, logical_start;
  friend auto operator<=>(const MathTriple&, const MathTriple&) = default;
  friend bool operator==(const MathTriple&, const MathTriple&) = default;
};

class MathSink final : public maint::CopySink {
 public:
  MathSink(ExWriter& w, std::vector<MathTriple> sorted) : w_(&w), triples_(std::move(sorted)) {}
  Result<void> dense(const nat::Nat& realm, const nat::Nat& first_u, dense::DenseRows::Raw& records,
                     std::optional<uint64_t> shape_id, uint8_t lane) override;
  Result<void> points(const nat::Nat& realm, std::vector<sparse::CellInput> cells, uint8_t lane) override;
  // One "M" item; nothing for no cells.
  static Result<void> flush(ExWriter& w, const big::BigInt& logical_realm, uint8_t lane, val::List cells);

 private:
  ExWriter* w_;
  std::vector<MathTriple> triples_;
  CellItem cells_;
  std::vector<uint8_t> head_;
};

// Exports from a read-only second handle on the database's file (or from the
// handle itself when it is read-only).
Result<ExportResult> export_data(Db& db, const ExportOptions& options);
// The work: schema and data from `snapshot`; exchange folder and settings
// from `origin`.
Result<ExportResult> export_from_snapshot(Db& snapshot, const ExportOptions& options, const Db& origin);

}  // namespace orvdb::db::exchange
