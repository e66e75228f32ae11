/*
 * Writes cells together with their journal entries and reads the journal back. A change passes
 * through put_j, which numbers the entry, lets write_cell store the cell and update the search
 * rows, and then has journal add the row and the new head. Readers start from journal_head_ and
 * turn rows into entries through parse_entry, forwards in journal_each and backwards in
 * last_entry_for. Entry numbers are the row numbers of the journal realm.
 */
#include <algorithm>

#include "core/store/store.h"
#include "engine/schema/sparse.h"
#include "engine/value/codec.h"
#include "engine/schema/db.h"

namespace orvalin::store {

using error::Error;
using orvdb::nat::Nat;
using orvdb::val::Val;

namespace {
constexpr uint64_t kJournalShape = 2;
// Rows last_entry_for loads at a time, which bounds its memory however long the journal is.
constexpr uint64_t kWindow = 1000;
constexpr uint64_t kPointGroup = 10'000;
constexpr uint64_t k32 = uint64_t{1} << 32;
}  // namespace

// Only fills the struct and stores nothing. The number is provisional, one past the head; put_j
// replaces it with its own counter.
model::JournalEntry Store::entry(model::Op op, const model::Addr& addr, std::string_view user,
                                 std::string_view name) const {
  model::JournalEntry e;
  e.seq = journal_head_ + 1;
  e.op = op;
  e.addr = addr;
  e.user = std::string(user);
  e.ts_ms = model::now_ms();
  e.name = std::string(name);
  return e;
}

// No text means deletion. The caller's counter is raised in place, so several calls in a row get
// consecutive numbers.
Result<void> Store::put_j(uint64_t& counter, const model::Addr& addr, const std::optional<std::string>& text,
                          std::string_view user) {
  model::JournalEntry e = entry(text ? model::Op::put : model::Op::delete_, addr, user, "");
  ++counter;
  e.seq = counter;
  // The heads realm is created on the first write into it, before the cell needs it.
  if (addr.realm == kHeadsRealm && !realm_defined(kHeadsRealm)) {
    ORV_TRY(db_->create_realm(Nat(kHeadsRealm), "orvalin-koepfe", "", std::nullopt, Nat(0)));
  }
  // The cell comes first: if writing it fails, the function returns before an entry claims the
  // change.
  ORV_TRY(write_cell(addr, text));
  return journal(e);
}

// The order must match the columns of the journal's row shape. The entry number is missing here
// because it is the row number, which parse_entry reads back as "_u".
std::vector<Val> Store::journal_fields(const model::JournalEntry& e) {
  std::vector<Val> values;
  values.reserve(8);
  values.emplace_back(e.op.name());
  values.emplace_back(e.addr.realm);
  values.emplace_back(e.addr.u);
  values.emplace_back(e.addr.v);
  values.emplace_back(static_cast<unsigned>(e.addr.lane.number()));
  values.emplace_back(e.user);
  values.emplace_back(e.ts_ms);
  values.emplace_back(e.name);
  return values;
}

Result<void> Store::journal(const model::JournalEntry& e) {
  // The row goes in before the head, so the stored head does not point at a row still to be
  // written.
  ORV_TRY(put_row(kJournalRealm, kJournalShape, e.seq, journal_fields(e)));
  return put_meta(meta::kJournalHead, "journal_head", std::to_string(e.seq));
}

Result<std::vector<model::JournalEntry>> Store::journal_since(uint64_t after, uint64_t limit) {
  std::vector<model::JournalEntry> out;
  ORV_TRY(journal_each(after, limit, [&out](const model::JournalEntry& e) -> Result<void> {
    out.push_back(e);
    return {};
  }));
  return out;
}

Result<void> Store::journal_each(uint64_t after, uint64_t limit,
                                 const std::function<Result<void>(const model::JournalEntry&)>& visit) {
  const uint64_t head = journal_head_;
  // Since after is below head from here on, after + 1 cannot overflow.
  if (after >= head || limit == 0 || !realm_defined(kJournalRealm)) return {};
  // The sum is capped at the largest value instead of wrapping. With after 10, limit 5 and head
  // 12, the end is min(15, 12) = 12 and entries 11 and 12 are visited.
  const uint64_t end = std::min(after > UINT64_MAX - limit ? UINT64_MAX : after + limit, head);
  // The rows are read as a scan: one file read per span of rows, not one
  // block read per row. A refusal of the parse or of `visit` stops the scan
  // and is returned as it is.
  std::optional<Error> stopped;
  auto scanned = db_->scan_records(Nat(kJournalRealm), Nat(after + 1), Nat(end), 0,
                                   [&visit, &stopped](orvdb::db::dense::DenseRecord&& rec) -> orvdb::Result<void> {
                                     // The fields and "_u" are all the parse reads of the record's Dict.
                                     Val row(std::move(rec.fields));
                                     if (auto* d = row.if_dict()) d->emplace_back("_u", Val::nat(rec.u));
                                     auto e = parse_entry(row);
                                     Result<void> r = e ? visit(*e) : Result<void>(fail(std::move(e.error())));
                                     if (r) return {};
                                     // The scan callback can only return an engine error, so the
                                     // real one is kept here and a placeholder stops the scan.
                                     stopped = std::move(r.error());
                                     return orvdb::fail(orvdb::error::Error::orvdb("journal scan stopped"));
                                   });
  // Checked before the scan's own result, which in this case holds just the placeholder.
  if (stopped) return fail(std::move(*stopped));
  if (!scanned) return fail(Error(std::move(scanned.error())));
  return {};
}

// Searches backwards in windows, so a recent change is found without reading the whole journal.
Result<std::optional<model::JournalEntry>> Store::last_entry_for(const model::Addr& addr) {
  uint64_t b = journal_head_;
  if (b == 0) return std::optional<model::JournalEntry>();
  for (;;) {
    // From b = 2500 the windows are 1501 to 2500, 501 to 1500 and 1 to 500.
    const uint64_t lo = b > kWindow - 1 ? std::max<uint64_t>(1, b - (kWindow - 1)) : 1;
    ORV_ASSIGN(std::vector<Val> recs, rows(kJournalRealm, lo, b));
    for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
      ORV_ASSIGN(model::JournalEntry e, parse_entry(*it));
      // Other operations can carry the same address and are passed over.
      if (e.addr == addr && (e.op == model::Op::put || e.op == model::Op::delete_)) {
        return std::optional<model::JournalEntry>(std::move(e));
      }
    }
    // Ends the loop before lo - 1 would become 0.
    if (lo == 1) return std::optional<model::JournalEntry>();
    b = lo - 1;
  }
}

Result<model::JournalEntry> Store::parse_entry(const Val& row) {
  model::JournalEntry e;
  ORV_ASSIGN(e.seq, field_u64(row, "_u"));
  ORV_ASSIGN(std::string op, field_str(row, "op"));
  ORV_ASSIGN(e.op, model::Op::parse(op));
  ORV_ASSIGN(e.addr.realm, field_u64(row, "realm"));
  ORV_ASSIGN(e.addr.u, field_u64(row, "u"));
  ORV_ASSIGN(e.addr.v, field_u64(row, "v"));
  ORV_ASSIGN(uint64_t lane, field_u64(row, "lane"));
  // Checked before the narrowing cast, which would turn 256 into lane 0.
  if (lane > 255) return fail(Error::msg("INVALID.lane_number", {{"lane", std::to_string(lane)}}));
  ORV_ASSIGN(e.addr.lane, model::Lane::from_db(static_cast<uint8_t>(lane)));
  ORV_ASSIGN(e.user, field_str(row, "user"));
  ORV_ASSIGN(e.ts_ms, field_u64(row, "ts_ms"));
  ORV_ASSIGN(e.name, field_str(row, "name"));
  return e;
}

// Stores the text or a tombstone, then brings the search rows in line for the cells that are
// indexed.
Result<void> Store::write_cell(const model::Addr& addr, const std::optional<std::string>& text) {
  std::vector<orvdb::db::sparse::CellInput> cells(1);
  cells[0].u = Nat(addr.u);
  cells[0].v = Nat(addr.v);
  if (text) {
    cells[0].value = Val(*text);
    cells[0].type_code = orvdb::codec::TypeCode::Utf8;  // content realms have no schema to derive it from
  } else {
    cells[0].tombstone = true;
  }
  ORV_TRY(db_->put_points(Nat(addr.realm), std::move(cells), addr.lane.number(), false, kPointGroup));

  const bool anchor_cell = addr.v >= kAnchorStride;
  const bool u_head_cell = addr.v == kUHeadV && addr.lane == model::Lane::NL;
  // These cells are stored but not indexed: numbers of 2^32 and above, search switched off, or no
  // upkeep object.
  if (addr.realm >= k32 || addr.u >= k32 || !search_.on || !upkeep_) return {};
  if (addr.realm >= kFirstSystemRealm && addr.realm <= kLastSystemRealm) return {};
  if (!realm_defined(addr.realm) || !(anchor_cell || u_head_cell)) return {};

  ORV_ASSIGN(std::optional<uint64_t> existing, upkeep_->doc_of(*this, addr));
  std::optional<Val> doc;
  if (text) {
    ORV_ASSIGN(doc, upkeep_->doc_index(addr.v, *text));
  }
  if (doc) {
    uint64_t number = 0;
    if (existing) {
      number = *existing;
    } else {
      // A new document takes next_doc, and the raised counter is stored before the map uses the
      // number. With next_doc 7, the document gets 7 and "2:8" is stored.
      number = search_.next_doc;
      ++search_.next_doc;
      ORV_TRY(put_meta(meta::kSearch, "search", "2:" + std::to_string(search_.next_doc)));
      ORV_TRY(upkeep_->map_set(*this, addr, true, number));
    }
    ORV_ASSIGN(std::vector<Val> values, upkeep_->doc_row(addr, *doc, true));
    ORV_TRY(put_row(kSearchRealm, 6, number, std::move(values)));
  } else if (existing) {
    // Reached on deletion and also when doc_index yields no document for the new text; row and map
    // entry both go.
    ORV_TRY(upkeep_->doc_delete(*this, *existing));
    ORV_TRY(upkeep_->map_set(*this, addr, false, 0));
  }
  // Runs for deletions too, after the document rows are up to date.
  if (anchor_cell) ORV_TRY(upkeep_->fix_current(*this, addr.realm, addr.u, addr.v / kAnchorStride, addr.lane));
  return {};
}

}  // namespace orvalin::store
