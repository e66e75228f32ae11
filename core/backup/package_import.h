// Importing a staged package into a store: unpack and check the archive,
// plan where its content goes (which realm, which u-Bahn, which name), and,
// unless only the plan was asked for, verify the content, take over the
// attachment blobs and write cells, heads and journal rows in one engine
// transaction.
//
// A realm package always becomes a new realm; a u-Bahn package becomes a new
// u-Bahn of an existing realm or fills one that holds only its head. Every
// check runs before the first database write, the writing steps repeat the
// target checks, and a failure once writing began rolls back every write of
// the import. The staged archive leaves the inbox only with a committed
// import; the work folder (inside the inbox) is removed in every case.
//
// An attachment record of the package links a blob only when the package
// carries that blob's bytes or `may_know` (the importing account's read
// right to a realm naming the blob) allows it; other records are left out
// and counted in the plan's `records_refused`.
//
// Errors: READ_ONLY.archive, READ_ONLY.mirror, NOT_FOUND.package_staged,
// INVALID.attachment_too_large (`max`), INVALID.package_target_ubahn,
// INVALID.package_target_realm, NOT_FOUND.ubahn (`u`, `realm`),
// NOT_FREE.package_ubahn (`realm`, `u`), NAME_TAKEN.ubahn_short (`name`,
// `u`), NAME_TAKEN.realm_name (`name`, `realm`), INVALID.package_cell (`u`,
// `v`, `bytes`), CONFLICT.package_attachment_checksum (`sha256`), and those
// of unpacking, verification, the name checks and the store's writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/backup/package_archive.h"
#include "core/backup/package_manifest.h"
#include "core/store/heads.h"
#include "core/store/store.h"

namespace orvalin::store::paket {

// Whether the importing account may link a blob the package does not carry.
using MayKnow = std::function<Result<bool>(std::string_view sha256)>;

// What the writing of one u-Bahn does with its head: the package's own head,
// the package's head under a new short name, or an existing head to keep.
struct NewShort {
  std::string name;
};
using HeadChoice = std::variant<std::monostate, NewShort, structure::Head>;

struct ImportRequest {
  std::string sha256;
  orvalin::paket::Target target;
  bool dry_run = false;
  std::string user;
  std::optional<uint64_t> owner;
  uint64_t attach_max_mb = 0;
  MayKnow may_know;  // null: every blob may be linked (the store's own computer)
};

Result<orvalin::paket::Plan> package_import(Store& s, const ImportRequest& request);
// Writes a planned, verified package; the plan with its journal range.
Result<orvalin::paket::Plan> package_write(Store& s, const orvalin::paket::Unpacked& unpacked,
                                           orvalin::paket::Plan plan,
                                           const std::vector<orvalin::paket::UbahnRows>& content,
                                           std::string_view user, std::optional<uint64_t> owner);
// Writes one u-Bahn (head first, then every other row with its journal row)
// into the open transaction; no commit.
Result<void> package_put_ubahn(Store& s, uint64_t& counter, uint64_t realm, uint64_t u, const HeadChoice& head,
                               const std::vector<orvalin::paket::CellRow>& rows, std::string_view user);

}  // namespace orvalin::store::paket
