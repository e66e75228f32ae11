/*
 * Turns a realm or a single u-Bahn of a store into a package archive, and reads one back.
 * package_ubahns is the gate that package_export and package_needs pass first: it refuses
 * unsuitable realms and gives the u numbers. The export then reads the rows to fill the manifest,
 * finds the blobs, has the engine export the same unit into a work folder, and hands manifest,
 * content and blobs to write_archive.
 */
#include "core/backup/package_export.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "core/backup/package_archive.h"
#include "core/backup/package_verify.h"
#include "core/backup/package_write.h"
#include "core/attach/attach_ops.h"
#include "core/store/heads.h"
#include "engine/maint/exchange_export.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"

namespace orvalin::store::paket {

using error::Error;
using orvalin::paket::CellDigest;
using orvalin::paket::CellRow;
using orvalin::paket::Manifest;
using orvalin::paket::Unit;
using orvdb::nat::Nat;
namespace fsys = std::filesystem;

namespace {

uint64_t realm_of(const Unit& unit) {
  return std::visit([](const auto& u) { return u.realm; }, unit);
}

uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // it becomes 0.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool in_record_range(uint64_t v) { return v >= attach::kRecordBase && v <= attach::kRecordLast; }

}  // namespace

Result<std::vector<uint64_t>> package_ubahns(Store& s, const Unit& unit) {
  const uint64_t realm = realm_of(unit);
  ORV_TRY(s.require_content_realm(realm));
  // The guard above lets these two realms through, so they are refused here.
  if (realm == kSnapshotRealm || realm == kExportRealm)
    return fail(Error::msg("RESERVED.package_system_realm", {{"realm", std::to_string(realm)}}));
  if (const auto* one = std::get_if<orvalin::paket::UbahnUnit>(&unit)) {
    ORV_ASSIGN(std::optional<structure::Head> head, s.u_head(realm, one->u));
    if (!head)
      return fail(Error::msg("NOT_FOUND.ubahn", {{"u", std::to_string(one->u)}, {"realm", std::to_string(realm)}}));
    return std::vector<uint64_t>{one->u};
  }
  // A realm without u-Bahns gives an empty list and not an error.
  ORV_ASSIGN(std::vector<structure::UBahn> list, s.ubahn_list(realm));
  std::vector<uint64_t> us;
  us.reserve(list.size());
  for (const structure::UBahn& b : list) us.push_back(b.u);
  return us;
}

Result<std::pair<Manifest, uint64_t>> package_export(Store& s, const Unit& unit, const fsys::path& target,
                                                      const attach::Blobs& blobs, std::string_view user) {
  ORV_ASSIGN(std::vector<uint64_t> us, package_ubahns(s, unit));
  const uint64_t realm = realm_of(unit);
  Manifest m;
  CellDigest digest;
  std::set<std::string> noted;
  for (uint64_t u : us) {
    ORV_ASSIGN(std::vector<CellRow> rows, read_ubahn(s.db(), realm, u));
    orvalin::paket::UEntry entry{u, std::nullopt, 0};
    for (const CellRow& r : rows) {
      // Each row enters the digest, heads included, whereas entry.cells leaves the head out: five
      // rows with a head among them add 5 to the digest's count and give cells of 4.
      digest.add(u, r.lane, r.v, r.text);
      if (r.lane == model::Lane::NL && r.v == kUHeadV)
        entry.head = r.text;
      else
        ++entry.cells;
      if (r.lane != model::Lane::NL || !in_record_range(r.v)) continue;
      // The range check keeps this subtraction from wrapping below zero. Text that gives no record
      // is skipped.
      std::optional<attach::Attachment> a = attach::Attachment::from_cell(r.v - attach::kRecordBase, r.text);
      // insert tells whether the digest is new, so a blob named by two records is listed once,
      // with the first record's size.
      if (a && noted.insert(a->sha256).second) m.attachments.push_back({a->sha256, a->size});
    }
    m.ubahns.push_back(std::move(entry));
  }
  std::vector<orvalin::paket::AttachmentFile> files;
  uint64_t missing = 0;
  // Runs to the end even after a miss, so the error carries the full count.
  for (const orvalin::paket::AttachEntry& a : m.attachments) {
    if (std::optional<fsys::path> p = blobs.content(a.sha256))
      files.push_back({a.sha256, a.size, *p});
    else
      ++missing;
  }
  if (missing > 0)
    return fail(Error::msg("NOT_FOUND.package_attachments_missing", {{"count", std::to_string(missing)}}));

  if (const auto* one = std::get_if<orvalin::paket::UbahnUnit>(&unit)) {
    m.unit = std::string(orvalin::paket::kUnitUbahn);
    m.u = one->u;
  } else {
    // m.unit keeps its initial value for a realm, and a realm without a head leaves realm_head
    // unset.
    ORV_ASSIGN(std::optional<structure::Head> head, s.realm_head(realm));
    if (head) {
      ORV_ASSIGN(std::string text, head->to_json(structure::kRealmHeadFormat, structure::kRealmCounterKey));
      m.realm_head = std::move(text);
    }
  }
  m.realm = realm;
  ORV_ASSIGN(auto realms, s.realms());
  for (const auto& [number, name] : realms)
    if (number == realm) m.realm_name = name;
  m.cells = digest.count();
  m.digest = digest.finish();
  m.store_id = s.store_id();
  m.user = std::string(user);
  m.ts_ms = now_ms();

  ORV_ASSIGN(fsys::path work, orvalin::paket::work_dir(std::nullopt));
  // Wrapped in a lambda so that an early return ends only the lambda and the folder is removed
  // after a failure as well. A direct return between work_dir and remove_all would leave the
  // folder behind.
  auto written = [&]() -> Result<uint64_t> {
    const fsys::path content = work / orvalin::paket::kContentName;
    orvdb::db::exchange::ExportOptions eo;
    if (m.is_ubahn())
      eo.unit = orvdb::db::exchange::UTrackUnit{Nat(realm), Nat(m.u)};
    else
      eo.unit = orvdb::db::exchange::RealmsUnit{{Nat(realm)}};
    eo.output = orvdb::db::exchange::ToPath{content.string()};
    eo.app = orvdb::val::Val(orvalin::paket::kFormat);
    auto exported = orvdb::db::exchange::export_data(s.db(), eo);
    if (!exported) return fail(Error::from_engine(std::move(exported.error())));
    return orvalin::paket::write_archive(target, m, content, files);
  }();
  std::error_code ec;
  // With an error code, a failed removal neither throws nor hides the result of the write.
  fsys::remove_all(work, ec);
  if (!written) return fail(std::move(written.error()));
  return std::make_pair(std::move(m), *written);
}

Result<std::vector<Needed>> package_needs(Store& s, const Unit& unit) {
  ORV_ASSIGN(std::vector<uint64_t> us, package_ubahns(s, unit));
  const uint64_t realm = realm_of(unit);
  std::vector<Needed> out;
  for (uint64_t u : us) {
    // The attachment store's own listing (which checks the realm again).
    ORV_ASSIGN(std::vector<attach::Attachment> records, attach::attach_list(s, realm, u));
    for (attach::Attachment& a : records) out.push_back(Needed{std::move(a), realm, u});
  }
  return out;
}

Result<std::vector<CellRow>> ubahn_cells(Store& s, uint64_t realm, uint64_t u) {
  ORV_TRY(s.require_content_realm(realm));
  return read_ubahn(s.db(), realm, u);
}

Result<std::pair<Manifest, std::vector<orvalin::paket::UbahnRows>>> package_read(const fsys::path& archive) {
  // The work folder lasts as long as unpacked, so the rows are read while it is in scope; the
  // manifest is copied out and the rows are moved.
  ORV_ASSIGN(orvalin::paket::Unpacked unpacked, orvalin::paket::unpack(archive, std::nullopt));
  ORV_ASSIGN(std::vector<orvalin::paket::UbahnRows> rows, package_cells(unpacked));
  return std::make_pair(unpacked.manifest, std::move(rows));
}

}  // namespace orvalin::store::paket
