// The records that describe a package and its import: the manifest with its
// u-Bahn and attachment entries, the cell rows of a u-Bahn as a package sees
// them with their digest, the plan (and outcome) of an import, the wanted
// target of an import, and the choice of a free name.
//
// A manifest is only trusted after `Manifest::from_val` checked it; a plan
// read back from a reply is read leniently and never fails. Everything here
// is pure except `store::paket::read_ubahn`, which reads an engine database.
//
// Errors: INVALID.package_manifest (`detail`: the key that failed),
// INVALID.package_cell_type (`realm`, `u`), and the engine's read errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"
#include "engine/value/crypto.h"
#include "engine/value/val.h"

namespace orvdb::db {
class Db;
}  // namespace orvdb::db

namespace orvalin::paket {

inline constexpr std::string_view kFormat = "orvalin-paket-1";
inline constexpr std::string_view kUnitRealm = "realm";
inline constexpr std::string_view kUnitUbahn = "ubahn";

// One u-Bahn of a package.
struct UEntry {
  uint64_t u = 0;
  std::optional<std::string> head;  // the head cell's text (NL, v 2)
  uint64_t cells = 0;               // its rows without the head cell
  friend bool operator==(const UEntry&, const UEntry&) = default;
};

// One attachment blob a package carries.
struct AttachEntry {
  std::string sha256;
  uint64_t size = 0;
  friend bool operator==(const AttachEntry&, const AttachEntry&) = default;
};

struct Manifest {
  std::string unit = std::string(kUnitRealm);  // "realm" or "ubahn"
  uint64_t realm = 0;
  uint64_t u = 0;  // only for unit "ubahn"
  std::optional<std::string> realm_head;
  std::string realm_name;
  std::vector<UEntry> ubahns;
  uint64_t cells = 0;
  std::string digest;
  std::vector<AttachEntry> attachments;
  std::string store_id;
  std::string user;
  uint64_t ts_ms = 0;

  bool is_ubahn() const noexcept { return unit == kUnitUbahn; }
  // A dictionary: "f", "unit", "realm", ("u"), "realm_head", "realm_name",
  // "ubahns", "cells", "digest", "attachments", "store_id", "user", "ts_ms".
  orvdb::val::Val to_val() const;
  // INVALID.package_manifest (`detail`), the first failing check winning.
  static Result<Manifest> from_val(const orvdb::val::Val& v);
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One cell of a u-Bahn: NL rows in ascending v, then NR rows.
struct CellRow {
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  std::string text;
  friend bool operator==(const CellRow&, const CellRow&) = default;
};
using UbahnRows = std::pair<uint64_t, std::vector<CellRow>>;  // (u, rows)

// The digest over cell rows: for each row u (8 bytes, big-endian), the lane
// (1 byte), v (8), the text's length (8) and its bytes.
class CellDigest {
 public:
  void add(uint64_t u, model::Lane lane, uint64_t v, std::string_view text);
  uint64_t count() const noexcept { return count_; }
  // 64 lower-case hex digits; call once.
  std::string finish() { return sha_.hex_digest(); }

 private:
  orvdb::crypto::Sha256 sha_;
  uint64_t count_ = 0;
};

// The plan of an import and, once written, its outcome.
struct Plan {
  std::string unit;
  uint64_t source_realm = 0;
  std::optional<uint64_t> source_u;
  std::string source_name;
  uint64_t realm = 0;
  std::optional<uint64_t> u;
  std::string name;
  bool renamed = false;
  bool create = false;
  uint64_t ubahns = 0;
  uint64_t cells = 0;
  uint64_t attachments = 0;
  uint64_t attachment_bytes = 0;
  std::optional<std::pair<uint64_t, uint64_t>> journal;  // (first, last)
  // Attachment records left out because the package neither carried their
  // blob nor was the importing account allowed to know it.
  uint64_t records_refused = 0;

  // "unit", "source_realm", "source_u", "source_name", "realm", "u", "name",
  // "renamed", "create", "ubahns", "cells", "attachments",
  // "attachment_bytes", "first_seq", "last_seq", "records_refused"; absent
  // numbers are null.
  orvdb::val::Dict to_fields() const;
  // Lenient: wrong or missing fields give empty texts, 0 and false.
  static Plan from_val(const orvdb::val::Val& v);
  friend bool operator==(const Plan&, const Plan&) = default;
};

// Where an import should go; 0 stands for none.
struct Target {
  std::string name;
  uint64_t realm = 0;
  uint64_t u = 0;
};

// Trimmed and lower-cased, for comparing names.
std::string fold_name(std::string_view name);
// The trimmed wanted name when no taken name equals it (folded), else the
// first of "<name cut> (2)", " (3)", ... that is free, cut so that the whole
// stays within 24 characters. Empty taken names never count.
std::string free_name(std::string_view wanted, const std::vector<std::string>& taken);

}  // namespace orvalin::paket

namespace orvalin::store::paket {

// The live text cells of the u-Bahn: NL ascending v, then NR ascending v
// (the head cell among them). Empty for a realm the database lacks;
// INVALID.package_cell_type (`realm`, `u`) for a live cell not holding text.
Result<std::vector<orvalin::paket::CellRow>> read_ubahn(orvdb::db::Db& db, uint64_t realm, uint64_t u);

}  // namespace orvalin::store::paket
