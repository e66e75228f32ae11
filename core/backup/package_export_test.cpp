/*
 * Runs the export on small stores and compares the result with the source rows, the manifest and
 * the file on disk. Most tests share one fixture, a realm with two u-Bahns that name the same
 * blob, so records and distinct blobs can be told apart. Others cover a realm without u-Bahns,
 * refusals that must leave no file, and package_cells finding a manifest that disagrees with its
 * content.
 */
#include "core/backup/package_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/backup/package_archive.h"
#include "core/backup/package_store_testutil.h"
#include "core/backup/package_verify.h"
#include "core/backup/package_write.h"
#include "core/store/error_testutil.h"
#include "engine/schema/db.h"

namespace orvalin::store::paket {
namespace {

namespace fsys = std::filesystem;
using error_test::coded;
using model::Lane;
using orvalin::paket::CellRow;
using orvalin::paket::Manifest;
using orvalin::paket::RealmUnit;
using orvalin::paket::UbahnUnit;
using package_test::A1;
using package_test::StoreDir;

// u-Bahn 1 is used without being added, as it comes with the realm; the second gets its number
// from src.ubahn. The blob is stored in src too, so blobs() can supply it.
struct ExportFx {
  StoreDir src;
  uint64_t realm = 0;
  uint64_t u2 = 0;
  std::string sha;
  ExportFx() {
    realm = src.realm("Alpha", "The first");
    src.put(realm, 1, A1, Lane::NL, "anchor one");
    src.put(realm, 1, A1, Lane::NR, "note");
    u2 = src.ubahn(realm, "Second");
    src.put(realm, u2, 2 * A1, Lane::NL, "anchor two");
    // Two records of the same blob: one entry in the package.
    sha = src.attach(realm, 1, "a.txt", "blob bytes");
    src.attach(realm, u2, "b.txt", "blob bytes");
  }
  attach::Blobs blobs() { return attach::store_blobs(src.st()); }
};

TEST(PackageExport, RealmPackageReadsBackAsItsSource) {
  ExportFx fx;
  const fsys::path target = fx.src.dir / "alpha.orvp";
  auto made = package_export(fx.src.st(), RealmUnit{fx.realm}, target, fx.blobs(), "ann");
  ASSERT_TRUE(made) << made.error().to_string();
  const Manifest& m = made->first;
  EXPECT_EQ(made->second, fsys::file_size(target));
  EXPECT_EQ(m.unit, "realm");
  EXPECT_EQ(m.realm, fx.realm);
  EXPECT_EQ(m.realm_name, "Alpha");
  ASSERT_TRUE(m.realm_head);
  EXPECT_NE(m.realm_head->find("The first"), std::string::npos);
  // Two records name the blob but it is listed once; 10 is the length of "blob bytes".
  EXPECT_EQ(m.attachments, (std::vector<orvalin::paket::AttachEntry>{{fx.sha, 10}}));
  EXPECT_EQ(m.store_id, fx.src.st().store_id());
  EXPECT_EQ(m.user, "ann");
  EXPECT_GT(m.ts_ms, 0u);
  ASSERT_EQ(m.ubahns.size(), 2u);
  uint64_t rows = 0;
  // The count of each u-Bahn leaves out its head row while m.cells holds all rows, so the total is
  // the sum of e.cells plus one for each of the two heads.
  for (const orvalin::paket::UEntry& e : m.ubahns) {
    auto cells = ubahn_cells(fx.src.st(), fx.realm, e.u).value();
    rows += cells.size();
    EXPECT_EQ(e.cells + 1, cells.size());  // the head is not counted
    ASSERT_TRUE(e.head);
  }
  EXPECT_EQ(m.cells, rows);

  auto back = package_read(target);
  ASSERT_TRUE(back) << back.error().to_string();
  // Equality of the whole manifest, time and digest included, shows that what package_export
  // returns is what it wrote.
  EXPECT_EQ(back->first, m);
  ASSERT_EQ(back->second.size(), 2u);
  for (const auto& [u, cells] : back->second) EXPECT_EQ(cells, ubahn_cells(fx.src.st(), fx.realm, u).value());
  EXPECT_EQ(orvalin::paket::read_manifest(target).value(), m);

  // Both records are needed; the blob travels once.
  auto needs = package_needs(fx.src.st(), RealmUnit{fx.realm});
  ASSERT_TRUE(needs) << needs.error().to_string();
  ASSERT_EQ(needs->size(), 2u);
  EXPECT_EQ((*needs)[0].u, 1u);
  EXPECT_EQ((*needs)[1].u, fx.u2);
  EXPECT_EQ((*needs)[0].attachment.sha256, fx.sha);
  EXPECT_EQ((*needs)[1].attachment.name, "b.txt");
}

TEST(PackageExport, UbahnPackageCarriesOneUbahn) {
  ExportFx fx;
  const fsys::path target = fx.src.dir / "u.orvp";
  auto made = package_export(fx.src.st(), UbahnUnit{fx.realm, 1}, target, fx.blobs(), "ann");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->first.unit, "ubahn");
  EXPECT_EQ(made->first.u, 1u);
  // Only a realm package carries the realm's head.
  EXPECT_EQ(made->first.realm_head, std::nullopt);
  auto back = package_read(target);
  ASSERT_TRUE(back) << back.error().to_string();
  ASSERT_EQ(back->second.size(), 1u);
  EXPECT_EQ(back->second[0].second, ubahn_cells(fx.src.st(), fx.realm, 1).value());
  EXPECT_EQ(back->first.attachments.size(), 1u);
}

TEST(PackageExport, RefusalsWriteNoFile) {
  ExportFx fx;
  // Both realms are created first, so the refusal seen is the package's own and not that of a
  // missing realm.
  ASSERT_TRUE(fx.src.st().snapshot_init("ann"));
  ASSERT_TRUE(fx.src.st().export_init("ann"));
  StoreDir empty_blobs;  // a blob store without the blob
  struct Case {
    const char* name;
    orvalin::paket::Unit unit;
    bool own_blobs;
    std::string want;
  };
  // The last case wants count=1 although two records name the blob, because distinct blobs are
  // counted.
  const std::vector<Case> cases = {
      {"snapshot realm", RealmUnit{kSnapshotRealm}, true, "RESERVED.package_system_realm realm=44451"},
      {"export realm", RealmUnit{kExportRealm}, true, "RESERVED.package_system_realm realm=44452"},
      {"system realm", RealmUnit{44445}, true, "RESERVED.realm realm=44445"},
      {"missing realm", RealmUnit{99}, true, "NOT_FOUND.realm realm=99"},
      {"u-Bahn without head", UbahnUnit{fx.realm, 9}, true, "NOT_FOUND.ubahn u=9 realm=" + std::to_string(fx.realm)},
      {"blob missing", RealmUnit{fx.realm}, false, "NOT_FOUND.package_attachments_missing count=1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const fsys::path target = fx.src.dir / "x.orvp";
    const attach::Blobs blobs = k.own_blobs ? fx.blobs() : attach::store_blobs(empty_blobs.st());
    EXPECT_EQ(coded(package_export(fx.src.st(), k.unit, target, blobs, "ann")), k.want);
    EXPECT_FALSE(fsys::exists(target));
    // A write goes through a ".part" next to the target, so its absence is checked as well.
    EXPECT_FALSE(fsys::exists(target.string() + ".part"));
  }
}

TEST(PackageExport, RealmWithoutUbahnsHasTheDigestOfNoRows) {
  StoreDir src;
  // Made through the engine and not with the src.realm helper, so no u-Bahn is created along with
  // it.
  ASSERT_TRUE(src.st().db().create_realm(orvdb::nat::Nat(5), "bare", "", std::nullopt, orvdb::nat::Nat(0)));
  ASSERT_TRUE(src.st().db().commit());
  auto made = package_export(src.st(), RealmUnit{5}, src.dir / "p", attach::store_blobs(src.st()), "ann");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(made->first.ubahns.empty());
  EXPECT_EQ(made->first.cells, 0u);
  EXPECT_EQ(made->first.digest, package_test::sha_of(""));
  // A package without rows must pass verification too.
  EXPECT_TRUE(package_read(src.dir / "p"));
}

TEST(PackageExport, VerificationComparesCountsHeadsAndDigest) {
  ExportFx fx;
  const fsys::path target = fx.src.dir / "alpha.orvp";
  ASSERT_TRUE(package_export(fx.src.st(), RealmUnit{fx.realm}, target, fx.blobs(), "ann"));
  struct Case {
    const char* name;
    std::function<void(Manifest&)> edit;
    std::string want;
  };
  // The edits reach only the unpacked manifest in memory, after the archive's checksum has passed,
  // so package_cells alone decides. A wrong count or head is reported with its u, index 1 being
  // u=2 here; a wrong total gives the digest error. The digest edit puts 'b' over an 'a' and 'a'
  // over anything else, so the text always changes.
  const std::vector<Case> cases = {
      {"as written", [](Manifest&) {}, "<ok>"},
      {"one cell more counted", [](Manifest& m) { ++m.ubahns[1].cells; }, "CONFLICT.package_content u=2"},
      {"head differs", [](Manifest& m) { m.ubahns[0].head = "{}"; }, "CONFLICT.package_content u=1"},
      {"head missing", [](Manifest& m) { m.ubahns[0].head.reset(); }, "CONFLICT.package_content u=1"},
      {"digest differs", [](Manifest& m) { m.digest[0] = m.digest[0] == 'a' ? 'b' : 'a'; }, "CONFLICT.package_digest"},
      {"total differs", [](Manifest& m) { ++m.cells; }, "CONFLICT.package_digest"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Unpacked anew for each case, since the edit changes the manifest in place.
    auto u = orvalin::paket::unpack(target, fx.src.dir / "work");
    ASSERT_TRUE(u) << u.error().to_string();
    k.edit(u->manifest);
    EXPECT_EQ(coded(package_cells(*u)), k.want);
  }
  // Each Unpacked ended with its round, so the base folder remains but holds no work folder.
  EXPECT_TRUE(fsys::is_empty(fx.src.dir / "work"));
}

}  // namespace
}  // namespace orvalin::store::paket
