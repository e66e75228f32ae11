/*
 * Derives search documents from the cells of the store and keeps them in step with later cell
 * changes. A rebuild clears or creates the two reserved realms, walks each eligible realm u-Bahn
 * by u-Bahn, turns cells into dense rows plus mapping cells, then builds the indexes, records the
 * state and commits. The document number `next` runs through the whole walk, and the mapping realm
 * leads from a cell's address to that number. The single-step functions use that mapping to find,
 * delete or re-flag one document, and `Upkeep` passes the store's calls on to them.
 */
#include "core/search/docs.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "core/search/internal.h"
#include "core/search/text.h"
#include "core/store/heads.h"
#include "engine/index/build.h"
#include "engine/maint/delete.h"
#include "engine/maint/livecell.h"
#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/schema/sparse.h"
#include "engine/value/address.h"
#include "engine/value/codec.h"
#include "engine/value/unicode.h"

namespace orvalin::store::search {

using orvdb::codec::FieldDef;
using orvdb::codec::TypeCode;
using orvdb::nat::Nat;
using orvdb::val::Val;

namespace {

constexpr uint64_t kPointGroup = 10'000;
// Serves both as the upper u bound of the deletions in rebuild_steps and as the overflow limit in
// parse_decimal.
constexpr uint64_t kMaxU = ~uint64_t{0};
// Ranges of u-Bahns at least this wide are first asked whether they hold any
// live cell, so a sparse realm with a high counter is not walked u by u.
constexpr uint64_t kScanSpan = 64;

constexpr std::string_view kSearchRealmDesc = "Orvalin (reserviert, abgeleitet: Suchindex)";
constexpr std::string_view kMapRealmDesc = "Orvalin (reserviert, abgeleitet: Adresse \u2192 Suchdokument)";

// The field numbers 1 to 7 are the v positions of a document row. doc_row must emit its values in
// this same order, and the deletions clear v 1 to 7, so a new field means changing all of them.
std::vector<FieldDef> doc_fields() {
  auto f = [](uint64_t v, const char* name, TypeCode t) { return FieldDef{Nat(v), name, t, std::nullopt, ""}; };
  return {f(1, "text", TypeCode::Utf8), f(2, "realm", TypeCode::VarUint), f(3, "u", TypeCode::VarUint),
          f(4, "v", TypeCode::VarUint), f(5, "lane", TypeCode::U8),      f(6, "cur", TypeCode::U8),
          f(7, "kind", TypeCode::U8)};
}

struct IndexSpec {
  uint64_t id;
  const char* name;
  const char* kind;
  const char* field;
  bool casefold;
};
// rebuild_steps creates the entries that are missing by id and then builds the whole list. An
// index whose id already exists is not created again, so a changed name, kind or field here does
// not reach a store that has the id.
constexpr IndexSpec kIndexes[] = {
    {kIxText, "suche_text", "FULLTEXT", "text", true}, {kIxParts, "suche_teile", "TRIGRAM", "text", true},
    {kIxRealm, "suche_realm", "VALUE", "realm", false}, {kIxLane, "suche_lane", "VALUE", "lane", false},
    {kIxCur, "suche_cur", "VALUE", "cur", false},
};

// Packs realm and u into one mapping u: realm 3, u 5 gives 3 * 2^32 + 5 = 12884901893. Two
// addresses stay distinct only while realm and u are both below 2^32, which is why the rebuild
// stops there.
uint64_t map_u(const model::Addr& a) { return a.realm * k32 + a.u; }

using internal::elapsed_ms;

// Gives none both for a missing field and for one that is not an integer.
std::optional<int64_t> int_field(const Val& rec, std::string_view name) {
  const Val* f = rec.get(name);
  if (f == nullptr || f->if_int() == nullptr) return std::nullopt;
  return *f->if_int();
}

// One u-Bahn's documents for the rebuild.
struct UDocs {
  // Row i becomes document number next + i, so the order of the rows must not change once the
  // mapping cells are made.
  std::vector<std::vector<Val>> rows;
  // Mapping cells by lane number, since put_points takes one lane per call.
  std::vector<orvdb::db::sparse::CellInput> maps[2];
};

// Goes over each lane twice: first to find the highest non-empty v of every anchor, then to make
// the documents, because the flag of an early version depends on the later ones. Nothing is
// written here; write_u does that with the same `next`.
Result<void> collect_u(Store& store, uint64_t realm, uint64_t u, uint64_t next, UDocs& out) {
  for (model::Lane lane : {model::Lane::NL, model::Lane::NR}) {
    ORV_ASSIGN(auto cells, store.list_raw(realm, u, lane));
    std::map<uint64_t, uint64_t> newest;
    for (const auto& [v, text] : cells) {
      // A version of white space only still counts as the newest here, though doc_text gives it no
      // document. The older versions of that anchor then all carry cur 0. fix_current applies the
      // same test, so both arrive at the same flags.
      if (v >= kAnchorStride && !text.empty()) {
        uint64_t& n = newest[v / kAnchorStride];
        n = std::max(n, v);
      }
    }
    for (const auto& [v, text] : cells) {
      // Below the first anchor only the u-Bahn head counts, and only in lane NL.
      if (!(v >= kAnchorStride || (v == kUHeadV && lane == model::Lane::NL))) continue;
      std::optional<DocText> doc = doc_text(v, text);
      if (!doc) continue;
      const std::string stored = segment(doc->text, true);
      // Name documents have no versions to compete with and are flagged current at once.
      const bool cur = v < kAnchorStride || newest[v / kAnchorStride] == v;
      orvdb::db::sparse::CellInput m;
      m.u = Nat(realm * k32 + u);
      m.v = Nat(v);
      // Must be read before the row is pushed: with next 10 and two rows collected, this document
      // is number 12, the place its row takes in the batch that starts at 10.
      m.value = Val(next + out.rows.size());
      m.type_code = static_cast<uint8_t>(TypeCode::VarUint);
      out.maps[lane.number()].push_back(std::move(m));
      out.rows.push_back(doc_row(model::Addr{realm, u, v, lane}, stored, doc->kind, cur));
    }
  }
  return {};
}

Result<void> write_u(Store& store, UDocs& docs, uint64_t& next) {
  if (docs.rows.empty()) return {};
  // The count is taken before the rows are moved away, as it is needed for advancing `next` at the
  // end.
  const uint64_t n = docs.rows.size();
  orvdb::db::dense::DenseRows rows;
  orvdb::db::dense::DenseRows::Rows r;
  r.rows = std::move(docs.rows);
  rows.form = std::move(r);
  ORV_TRY(store.db().put_dense_batch(Nat(kSearchRealm), Nat(next), rows, kSearchShape, {}, 0, false, kDocBlockBytes));
  for (uint8_t lane : {0, 1}) {
    if (docs.maps[lane].empty()) continue;
    ORV_TRY(store.db().put_points(Nat(kSearchMapRealm), std::move(docs.maps[lane]), lane, false, kPointGroup));
  }
  // Advances only after rows and mapping cells are written. A u-Bahn without documents returns
  // early and uses up no number, so the numbering has no gaps.
  next += n;
  return {};
}

// The u-Bahns lo..hi of a realm, skipping ranges without live cells.
Result<void> rebuild_range(Store& store, uint64_t realm, uint64_t lo, uint64_t hi, uint64_t& next) {
  // Both bounds are inclusive and lo must not exceed hi, or the difference wraps. For 1..200 the
  // difference 199 splits at 100, then 1..100 splits at 50, and 1..50 is walked directly. The
  // lower half goes first, so document numbers rise with u.
  if (hi - lo >= kScanSpan) {
    ORV_ASSIGN(bool any, orvdb::db::maint::has_live_cells(store.db(), Nat(realm), Nat(lo), Nat(hi)));
    if (!any) return {};
    const uint64_t mid = lo + (hi - lo) / 2;
    ORV_TRY(rebuild_range(store, realm, lo, mid, next));
    return rebuild_range(store, realm, mid + 1, hi, next);
  }
  for (uint64_t u = lo;; ++u) {
    UDocs docs;
    ORV_TRY(collect_u(store, realm, u, next, docs));
    ORV_TRY(write_u(store, docs, next));
    // Leaving at hi before the increment keeps the loop finite even for the largest 64-bit hi.
    if (u == hi) break;
  }
  return {};
}

// Returns the next free document number. Everything before the commit at the end is uncommitted,
// so rebuild can roll back a failure at any step.
Result<uint64_t> rebuild_steps(Store& store) {
  orvdb::db::Db& db = store.db();
  // Step 2 (mended): every document, whatever the state says.
  if (db.has_realm(Nat(kSearchRealm))) {
    ORV_TRY(orvdb::db::maint::delete_area(db, Nat(kSearchRealm), Nat(1), Nat(kMaxU), Nat(1), Nat(7), 0, false));
  } else {
    ORV_TRY(db.create_realm(Nat(kSearchRealm), std::string(kSearchRealmName), std::string(kSearchRealmDesc),
                            std::nullopt, Nat(0)));
    ORV_TRY(db.create_shape(kSearchShape, Nat(kSearchRealm), std::string(kSearchRealmName), doc_fields(), ""));
    ORV_TRY(db.create_classic_layout(kSearchShape, Nat(kSearchRealm), std::string(kSearchRealmName), kSearchShape,
                                     Nat(0), Nat(1), std::nullopt, 0, ""));
  }
  // Step 3.
  if (db.has_realm(Nat(kSearchMapRealm))) {
    for (uint8_t lane : {0, 1}) {
      ORV_TRY(orvdb::db::maint::delete_area(db, Nat(kSearchMapRealm), Nat(1), Nat(kMaxU), Nat(1),
                                            orvdb::address::realm_span(), lane, false));
    }
  } else {
    ORV_TRY(db.create_realm(Nat(kSearchMapRealm), std::string(kMapRealmName), std::string(kMapRealmDesc),
                            std::nullopt, Nat(0)));
  }
  // Steps 4 and 5.
  uint64_t next = 1;
  // The ids are copied out first, so no write happens while db.realms is being iterated.
  std::vector<uint64_t> realms;
  for (const auto& [id, def] : db.realms) {
    std::optional<uint64_t> r = id.to_u64();
    if (r && *r != kSnapshotRealm && *r != kExportRealm) realms.push_back(*r);
  }
  for (uint64_t r : realms) {
    ORV_ASSIGN(std::optional<structure::Head> head, store.realm_head(r));
    if (!head || head->counter == 0) continue;
    // Realms and u-Bahns from 2^32 on never have documents.
    if (r >= k32) continue;
    // The head's counter is the upper end of the walk. It is not 0 here, so the range 1..counter
    // is never reversed, and the cap keeps u within what map_u can pack.
    ORV_TRY(rebuild_range(store, r, 1, std::min(head->counter, k32 - 1), next));
  }
  // Steps 6 and 7.
  std::vector<uint64_t> ids;
  for (const IndexSpec& ix : kIndexes) {
    // The id is added before the existence check, so indexes that already exist are built anew
    // over the fresh documents too.
    ids.push_back(ix.id);
    if (db.indexes.count(ix.id)) continue;
    ORV_TRY(db.create_index_ext(ix.id, Nat(kSearchRealm), ix.name, Val(ix.field), Val(ix.kind), Val(), std::nullopt,
                                ix.casefold ? std::optional<bool>(true) : std::nullopt, std::nullopt, ""));
  }
  ORV_TRY(orvdb::db::index::build_indexes(db, std::span<const uint64_t>(ids), false));
  // Steps 8 and 9.
  ORV_TRY(store.put_meta(meta::kSearch, "search", "2:" + std::to_string(next)));
  ORV_TRY(db.commit());
  return next;
}

}  // namespace

std::optional<DocText> doc_text(uint64_t v, std::string_view text) {
  if (v >= kAnchorStride) {
    // Trimming only decides whether the text is blank; the document keeps its surrounding white
    // space.
    if (orvdb::unicode::trim_white_space(text).empty()) return std::nullopt;
    return DocText{std::string(text), kKindText};
  }
  if (v == kUHeadV) {
    auto head = structure::Head::parse_ubahn(text);
    if (!head) return std::nullopt;
    // With an empty short name the join gives a leading space, which the trim removes. `t` points
    // into `joined`, so the result has to be a copy.
    std::string joined = head->short_ + " " + head->long_;
    std::string_view t = orvdb::unicode::trim_white_space(joined);
    if (t.empty()) return std::nullopt;
    return DocText{std::string(t), kKindName};
  }
  return std::nullopt;
}

std::optional<DocText> doc_index(uint64_t v, std::string_view text) {
  std::optional<DocText> d = doc_text(v, text);
  if (d) d->text = segment(d->text, true);
  return d;
}

// `stored` must already be segmented, as this function puts it into the row unchanged. rebuild
// passes segment's result, fix_current the text read back from the old row.
std::vector<Val> doc_row(const model::Addr& addr, std::string_view stored, uint8_t kind, bool current) {
  std::vector<Val> row;
  row.reserve(7);
  row.emplace_back(std::string(stored));
  row.emplace_back(Val(addr.realm));
  row.emplace_back(Val(addr.u));
  row.emplace_back(Val(addr.v));
  row.emplace_back(Val(static_cast<int64_t>(addr.lane.number())));
  row.emplace_back(Val(static_cast<int64_t>(current ? 1 : 0)));
  row.emplace_back(Val(static_cast<int64_t>(kind)));
  return row;
}

std::optional<uint64_t> parse_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 the digit 5 still
    // fits and gives 2^64 - 1, while the digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (kMaxU - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

SearchState parse_state(std::optional<std::string_view> text) {
  if (!text) return SearchState{false, 1};
  const size_t colon = text->find(':');
  if (colon == std::string_view::npos) return SearchState{false, 1};
  SearchState s;
  s.on = text->substr(0, colon) == "2";
  // A state of another version gives no number: «1:7» reads as next 1.
  if (!s.on) return SearchState{false, 1};
  const std::optional<uint64_t> n = parse_decimal(text->substr(colon + 1));
  // "2:17" gives next 17. A zero or unreadable number after "2:" gives next 1 and leaves the state
  // on.
  s.next_doc = n && *n > 0 ? *n : 1;
  return s;
}

SearchState detect(Store& store) {
  if (!store.realm_defined(kSearchRealm)) return SearchState{false, 1};
  auto text = store.get_meta(meta::kSearch);
  // A failed read of the meta key is treated like a missing one: search is off.
  if (!text || !*text) return SearchState{false, 1};
  return parse_state(std::string_view(**text));
}

Result<std::optional<uint64_t>> doc_of(Store& store, const model::Addr& addr) {
  if (!store.realm_defined(kSearchMapRealm)) return std::optional<uint64_t>();
  ORV_ASSIGN(std::optional<Val> v,
             store.db().get_cell_value(Nat(kSearchMapRealm), Nat(map_u(addr)), Nat(addr.v), addr.lane.number()));
  // A missing mapping realm, a missing cell, a value that is not an integer and a negative one all
  // mean "no document"; only engine errors are returned as errors.
  if (!v || v->if_int() == nullptr || *v->if_int() < 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(*v->if_int()));
}

// Writes to the same place that doc_of reads: map_u, v and the lane of the address. Without a
// number the cell becomes a tombstone.
Result<void> map_set(Store& store, const model::Addr& addr, std::optional<uint64_t> number) {
  std::vector<orvdb::db::sparse::CellInput> cells(1);
  cells[0].u = Nat(map_u(addr));
  cells[0].v = Nat(addr.v);
  if (number) {
    cells[0].value = Val(*number);
    cells[0].type_code = static_cast<uint8_t>(TypeCode::VarUint);
  } else {
    cells[0].tombstone = true;
  }
  ORV_TRY(store.db().put_points(Nat(kSearchMapRealm), std::move(cells), addr.lane.number(), false, kPointGroup));
  return {};
}

// Removes the row only. The mapping cell that points to it stays until map_set is called without a
// number.
Result<void> doc_delete(Store& store, uint64_t number) {
  ORV_TRY(orvdb::db::maint::delete_area(store.db(), Nat(kSearchRealm), Nat(number), Nat(number), Nat(1), Nat(7), 0,
                                        false));
  return {};
}

// Sets the flags of one anchor's versions so that only the document of the highest non-empty
// version has cur 1. `anchor` is v / kAnchorStride, the same key collect_u groups by, and the
// range read covers exactly its versions.
Result<void> fix_current(Store& store, uint64_t realm, uint64_t u, uint64_t anchor, model::Lane lane) {
  const uint64_t lo = anchor * kAnchorStride;
  ORV_ASSIGN(auto cells, store.db().sparse_updates_for_u_range(Nat(realm), Nat(u), Nat(lo),
                                                               Nat(lo + kAnchorStride - 1), lane.number()));
  std::vector<uint64_t> vs;
  for (const auto& [v, cell] : cells) {
    if (cell.is_tombstone()) continue;
    const std::string* t = cell.value.if_str();
    std::optional<uint64_t> v64 = v.to_u64();
    if (t != nullptr && !t->empty() && v64) vs.push_back(*v64);
  }
  // Sorting puts the newest version at the back, and removing duplicates means each document is
  // looked up and rewritten at most once.
  std::sort(vs.begin(), vs.end());
  vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
  if (vs.empty()) return {};
  const uint64_t newest = vs.back();
  for (uint64_t v : vs) {
    const model::Addr addr{realm, u, v, lane};
    ORV_ASSIGN(std::optional<uint64_t> doc, doc_of(store, addr));
    // Versions without a document, such as blank ones, are passed over, but they have already
    // taken part in choosing the newest.
    if (!doc) continue;
    ORV_ASSIGN(std::optional<Val> rec, store.db().get(Nat(kSearchRealm), Nat(*doc), 0, std::nullopt, std::nullopt, false));
    if (!rec) continue;
    const bool wanted = v == newest;
    const std::optional<int64_t> cur = int_field(*rec, "cur");
    // A missing flag counts as not current. When a newer version arrives, the former newest goes
    // from 1 to 0, and older rows that already hold 0 are left unwritten.
    const bool rewrite = cur ? ((*cur == 1) != wanted) : wanted;
    if (!rewrite) continue;
    const Val* text = rec->get("text");
    const std::string stored = text != nullptr && text->if_str() != nullptr ? *text->if_str() : std::string();
    const Val* kind_v = rec->get("kind");
    const int64_t kind = kind_v != nullptr ? kind_v->as_i64().value_or(0) : 0;
    // The row is replaced under its old document number, so the mapping cell stays valid. A
    // missing kind has become 0, the text kind.
    ORV_TRY(store.put_row(kSearchRealm, kSearchShape, *doc, doc_row(addr, stored, static_cast<uint8_t>(kind), wanted)));
  }
  return {};
}

Result<Rebuilt> rebuild(Store& store) {
  const auto start = std::chrono::steady_clock::now();
  auto next = rebuild_steps(store);
  if (!next) {
    (void)store.db().rollback();
    // Must follow the rollback, so that the state is not read from the discarded writes.
    store.search_state_mut() = detect(store);
    return fail(std::move(next.error()));
  }
  store.search_state_mut() = SearchState{true, *next};
  // Numbers start at 1 without gaps, so the count is next - 1: next 6 means five documents.
  return Rebuilt{*next - 1, elapsed_ms(start)};
}

SearchState Upkeep::detect(Store& store) { return search::detect(store); }

Result<std::optional<uint64_t>> Upkeep::doc_of(Store& store, const model::Addr& addr) {
  return search::doc_of(store, addr);
}

// Packs text and kind into a two-element list, the form that doc_row below takes apart again. The
// two must change together.
Result<std::optional<Val>> Upkeep::doc_index(uint64_t v, std::string_view text) {
  std::optional<DocText> d = search::doc_index(v, text);
  if (!d) return std::optional<Val>();
  return std::optional<Val>(Val(orvdb::val::List{Val(std::move(d->text)), Val(static_cast<int64_t>(d->kind))}));
}

Result<std::vector<Val>> Upkeep::doc_row(const model::Addr& addr, const Val& document, bool current) {
  const orvdb::val::List* l = document.if_list();
  // Size and both types are checked before the pointers are dereferenced; any other shape is
  // returned as an error.
  if (l == nullptr || l->size() != 2 || (*l)[0].if_str() == nullptr || (*l)[1].if_int() == nullptr) {
    return fail(error::Error::invalid("search document value malformed"));
  }
  return search::doc_row(addr, *(*l)[0].if_str(), static_cast<uint8_t>(*(*l)[1].if_int()), current);
}

// `number` is ignored when `present` is false, and the mapping cell is then tombstoned.
Result<void> Upkeep::map_set(Store& store, const model::Addr& addr, bool present, uint64_t number) {
  return search::map_set(store, addr, present ? std::optional<uint64_t>(number) : std::nullopt);
}

Result<void> Upkeep::doc_delete(Store& store, uint64_t number) { return search::doc_delete(store, number); }

Result<void> Upkeep::fix_current(Store& store, uint64_t realm, uint64_t u, uint64_t anchor, model::Lane lane) {
  return search::fix_current(store, realm, u, anchor, lane);
}

void install() { install_search_upkeep(std::make_shared<Upkeep>()); }

}  // namespace orvalin::store::search
