// Search documents and their upkeep: which cells have a search document, the document rows of realm 44453 and the mapping cells
// of realm 44454, the current flags of anchor versions, the search state in
// meta key 20 and the full rebuild.
//
// The store runs the upkeep's order and gating on every cell write
// (`store::Store::write_cell`); `Upkeep` answers its single steps and is
// installed once per process with `install()` before any store opens.
// Without it a store reads as "search absent" and keeps no documents.
//
// Every step writes without committing; the cell write's caller commits,
// the rebuild commits itself. Engine errors pass on unchanged as the core
// error. The search data is derived only: a rebuild restores all of it.
//
// The rebuild deletes the documents of realm 44453
// over u 1 to 2^64 - 1 (v 1 to 7, lane NL), not only up to the next document
// number, so documents above a lost or stale state never come back.
// Realm 44453 gets shape 6 as its default shape through its CLASSIC layout;
// the engine's index build reads the dense fields of the default shape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::store::search {

inline constexpr uint64_t kSearchShape = 6;   // shape and layout of realm 44453
inline constexpr uint64_t kIxText = 4445301;  // FULLTEXT over `text`
inline constexpr uint64_t kIxParts = 4445302; // TRIGRAM over `text`
inline constexpr uint64_t kIxRealm = 4445304; // VALUE over `realm`
inline constexpr uint64_t kIxLane = 4445305;  // VALUE over `lane`
inline constexpr uint64_t kIxCur = 4445306;   // VALUE over `cur`
inline constexpr uint64_t k32 = uint64_t{1} << 32;
// The rebuild writes a u-Bahn's documents as DATA blocks of at most this
// many bytes (a longer document stands alone). The block cache reads a
// block whole once it is asked for often: with one block per u-Bahn, a
// query that checks a few documents of each block made one run read every
// block whole, many times slower than the runs around it.
inline constexpr uint64_t kDocBlockBytes = uint64_t{32} << 10;

inline constexpr std::string_view kSearchRealmName = "orvalin-suche";
inline constexpr std::string_view kMapRealmName = "orvalin-suche-zuordnung";

// 0 = text document (anchor version), 1 = name document (u-Bahn head).
inline constexpr uint8_t kKindText = 0;
inline constexpr uint8_t kKindName = 1;

struct DocText {
  std::string text;
  uint8_t kind = kKindText;
  friend bool operator==(const DocText&, const DocText&) = default;
};

// The document text of a cell (v, text): an anchor version's text as stored
// when it is not blank; a u-Bahn head's "short long", trimmed, when it
// parses and is not empty; none for every other v.
std::optional<DocText> doc_text(uint64_t v, std::string_view text);
// doc_text with the text segmented for indexing (singles on).
std::optional<DocText> doc_index(uint64_t v, std::string_view text);
// The seven values of a document row in field order.
std::vector<orvdb::val::Val> doc_row(const model::Addr& addr, std::string_view stored, uint8_t kind, bool current);

// A decimal unsigned 64-bit number with an optional leading "+" and nothing
// else; none when empty, a sign alone, another character or an overflow.
std::optional<uint64_t> parse_decimal(std::string_view s);

// The search state text "2:<next>" read: (current, next >= 1). Any other
// text is (false, 1).
SearchState parse_state(std::optional<std::string_view> text);
// The state of an open store; never fails.
SearchState detect(Store& store);

Result<std::optional<uint64_t>> doc_of(Store& store, const model::Addr& addr);
Result<void> map_set(Store& store, const model::Addr& addr, std::optional<uint64_t> number);
Result<void> doc_delete(Store& store, uint64_t number);
Result<void> fix_current(Store& store, uint64_t realm, uint64_t u, uint64_t anchor, model::Lane lane);

struct Rebuilt {
  uint64_t docs = 0;
  double ms = 0;
};

// Throws every search document away and derives them again, then commits.
// On an error every uncommitted write of the handle is discarded (also the
// caller's), the store's search state is read again and the error returned.
Result<Rebuilt> rebuild(Store& store);

// The store's side of the cell write.
class Upkeep final : public SearchUpkeep {
 public:
  SearchState detect(Store& store) override;
  Result<std::optional<uint64_t>> doc_of(Store& store, const model::Addr& addr) override;
  // [stored text, kind] or none.
  Result<std::optional<orvdb::val::Val>> doc_index(uint64_t v, std::string_view text) override;
  Result<std::vector<orvdb::val::Val>> doc_row(const model::Addr& addr, const orvdb::val::Val& document,
                                              bool current) override;
  Result<void> map_set(Store& store, const model::Addr& addr, bool present, uint64_t number) override;
  Result<void> doc_delete(Store& store, uint64_t number) override;
  Result<void> fix_current(Store& store, uint64_t realm, uint64_t u, uint64_t anchor, model::Lane lane) override;
};

// Installs an `Upkeep` for the process (store::install_search_upkeep).
void install();

}  // namespace orvalin::store::search
