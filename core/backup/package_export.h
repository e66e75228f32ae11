// Making package archives from a store, and the read-only operations around
// them: which u-Bahns a package covers, which attachments it needs, the
// cell rows of one u-Bahn, and reading a package file back.
//
// Nothing here changes the store. The export checks everything it can
// (realm, u-Bahn, cell values, missing blobs) before any file is written; a
// failed export leaves no archive (package_write.h) and no work folder.
//
// Errors: the store's content-realm guard (RESERVED.realm, NOT_FOUND.realm),
// RESERVED.package_system_realm (`realm`), NOT_FOUND.ubahn (`u`, `realm`),
// INVALID.package_cell_type, NOT_FOUND.package_attachments_missing
// (`count`), the engine's export errors, and those of package_write.h,
// package_archive.h and package_verify.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/backup/package_manifest.h"
#include "core/attach/attach.h"
#include "core/store/store.h"

namespace orvalin::paket {

// A whole realm, or one u-Bahn of it.
struct RealmUnit {
  uint64_t realm = 0;
};
struct UbahnUnit {
  uint64_t realm = 0;
  uint64_t u = 0;
};
using Unit = std::variant<RealmUnit, UbahnUnit>;

}  // namespace orvalin::paket

namespace orvalin::store::paket {

// One attachment record a package would carry, with where it was found.
struct Needed {
  attach::Attachment attachment;
  uint64_t realm = 0;
  uint64_t u = 0;
  friend bool operator==(const Needed&, const Needed&) = default;
};

// The u numbers the package covers, in the store's u-Bahn order.
Result<std::vector<uint64_t>> package_ubahns(Store& s, const orvalin::paket::Unit& unit);
// Writes the archive at `target` with the blobs taken from `blobs`; the
// manifest written and the archive's size.
Result<std::pair<orvalin::paket::Manifest, uint64_t>> package_export(Store& s, const orvalin::paket::Unit& unit,
                                                                       const std::filesystem::path& target,
                                                                       const attach::Blobs& blobs,
                                                                       std::string_view user);
// Every attachment record of the covered u-Bahns, u-Bahn by u-Bahn; the same
// blob named twice is listed twice.
Result<std::vector<Needed>> package_needs(Store& s, const orvalin::paket::Unit& unit);
// The cell rows of a u-Bahn of a content realm.
Result<std::vector<orvalin::paket::CellRow>> ubahn_cells(Store& s, uint64_t realm, uint64_t u);
// Unpacks (in the system's temporary folder), verifies and reads a package
// file: its manifest and the (u, rows) of its content.
Result<std::pair<orvalin::paket::Manifest, std::vector<orvalin::paket::UbahnRows>>> package_read(
    const std::filesystem::path& archive);

}  // namespace orvalin::store::paket
