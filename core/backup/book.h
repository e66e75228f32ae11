// The backup book: the file "kette.json" in a backup root that lists the
// items (full backups, partial backups continuing a chain, and standalone
// compaction copies), and the helpers that name and measure item folders.
//
// A book is written only as a whole: to "kette.json.part", synced, renamed
// onto "kette.json", the root synced. A reader trusts no book: items that do
// not read, or whose folder is not one plain name inside the root, are
// dropped on load, and `path_to` checks that a chain is whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::sicherung {

inline constexpr std::string_view kRootFolder = "Orvalin-Sicherung";
inline constexpr std::string_view kBookFile = "kette.json";
inline constexpr std::string_view kBookFormat = "orvalin-sicherung-1";
inline constexpr std::string_view kItemDb = "orvalin.orvdb";
inline constexpr std::string_view kItemBlobs = "anhaenge";

enum class Kind { Voll, Teil, Kompakt };
std::string_view kind_text(Kind k);

struct Item {
  Kind kind = Kind::Voll;
  uint64_t chain = 0;
  uint64_t no = 0;
  std::string folder;
  uint64_t from = 0;
  uint64_t to = 0;
  uint64_t ts_ms = 0;
  uint64_t bytes = 0;
  std::string sha256;
  std::string generation;

  orvdb::val::Val to_val() const;
  // None unless the kind, the five numbers and the folder read.
  static std::optional<Item> from_val(const orvdb::val::Val& v);
  friend bool operator==(const Item&, const Item&) = default;
};

struct Book {
  std::string store_id;
  std::vector<Item> items;

  // None when the root has no "kette.json"; INVALID.backup_book (`path`)
  // when it does not parse or carries another format tag; I/O errors.
  static Result<std::optional<Book>> load(const std::filesystem::path& root);
  // The book from its text (what `load` does after reading the file);
  // `path` names the file in the error.
  static Result<Book> parse(std::string_view text, const std::filesystem::path& path);
  std::string render() const;
  Result<void> save(const std::filesystem::path& root) const;

  // The non-compaction item with the greatest (chain, no), the later of
  // equal pairs.
  std::optional<std::reference_wrapper<const Item>> last_chain_item() const;
  // The items from the chain's full backup up to `folder`.
  // NOT_FOUND.backup_item, INVALID.backup_chain_broken (`folder`).
  Result<std::vector<Item>> path_to(std::string_view folder) const;
};

// The backup directory trimmed of white space, joined with the root folder.
std::filesystem::path root_of(std::string_view dir);
// The local time of `ms` (UTC when the zone is unknown) as YYYY-MM-DD_HHMMSS.
std::string stamp_of(uint64_t ms);
// The label of folder names from a server display name (none: "Orvalin").
std::string label_of(std::optional<std::string_view> name);
std::string label(store::Store& s);

}  // namespace orvalin::sicherung
