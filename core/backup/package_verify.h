// Verifying the content of an unpacked package against its manifest: the
// content file is imported into a temporary database inside the package's
// work folder, its cell rows read back u-Bahn by u-Bahn and compared with
// the manifest's counts, heads and digest.
//
// Errors: the engine's open and exchange-import errors,
// INVALID.package_cell_type (`realm`, `u`), CONFLICT.package_content (`u`),
// CONFLICT.package_digest.
#pragma once

#include <vector>

#include "core/backup/package_archive.h"
#include "core/backup/package_manifest.h"

namespace orvalin::store::paket {

// The (u, rows) of the content in the manifest's u-Bahn order. The
// temporary database is closed before this returns; its file goes with the
// work folder.
Result<std::vector<orvalin::paket::UbahnRows>> package_cells(const orvalin::paket::Unpacked& unpacked);

}  // namespace orvalin::store::paket
