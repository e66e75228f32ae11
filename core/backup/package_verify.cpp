/*
 * Imports the package's content into a scratch database through a callback that create_database is
 * given, then walks the manifest's u-Bahn list and reads each entry's rows back. Each row feeds
 * one running digest; counts and heads are compared per entry, so a mismatch there can name its
 * u-Bahn, and the totals are compared after the last entry.
 */
#include "core/backup/package_verify.h"

#include <string>
#include <utility>

#include "core/store/store.h"
#include "engine/maint/exchange_import.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"

namespace orvalin::store::paket {

using error::Error;
using orvalin::paket::CellDigest;
using orvalin::paket::CellRow;
using orvalin::paket::Manifest;
using orvalin::paket::UbahnRows;
using orvdb::nat::Nat;

namespace {

constexpr const char* kTempDb = "temp.orvdb";

Result<std::vector<UbahnRows>> compare(orvdb::db::Db& db, const Manifest& m) {
  CellDigest digest;
  std::vector<UbahnRows> out;
  out.reserve(m.ubahns.size());
  for (const orvalin::paket::UEntry& e : m.ubahns) {
    ORV_ASSIGN(std::vector<CellRow> rows, read_ubahn(db, m.realm, e.u));
    uint64_t count = 0;
    std::optional<std::string> head;
    for (const CellRow& r : rows) {
      digest.add(e.u, r.lane, r.v, r.text);
      if (r.lane == model::Lane::NL && r.v == kUHeadV)
        head = r.text;
      else
        ++count;
    }
    // The head row is left out of the count: three cells plus a head row read back as four rows
    // and give count 3. Without a head row, head stays nullopt.
    if (count != e.cells || head != e.head)
      return fail(Error::msg("CONFLICT.package_content", {{"u", std::to_string(e.u)}}));
    out.emplace_back(e.u, std::move(rows));
  }
  if (digest.count() != m.cells || digest.finish() != m.digest) return fail(Error::msg("CONFLICT.package_digest"));
  return out;
}

}  // namespace

Result<std::vector<UbahnRows>> package_cells(const orvalin::paket::Unpacked& unpacked) {
  const Manifest& m = unpacked.manifest;
  // The content is imported before the database file gets its name: a
  // verification cut short leaves no database that looks whole.
  auto import = [&](orvdb::db::Db& db) -> Result<void> {
    orvdb::db::exchange::ImportOptions o;
    if (m.is_ubahn()) o.target.emplace(Nat(m.realm), Nat(m.u));
    auto imported = orvdb::db::exchange::import_data(db, unpacked.content().string(), o);
    if (!imported) return fail(Error::from_engine(std::move(imported.error())));
    return {};
  };
  ORV_ASSIGN(std::unique_ptr<orvdb::db::Db> db, create_database(unpacked.dir / kTempDb, import));
  // The outcome is held back so that the database is closed after a mismatch too.
  auto outcome = compare(*db, m);
  (void)db->close(false);
  return outcome;
}

}  // namespace orvalin::store::paket
