/*
 * Runs package_import from a source store to a target store: the source exports an archive, the
 * target stages it, and the import is then planned or carried out. Planning tests are tables of
 * dry runs whose plan or coded error is compared as text. Writing tests compare cells, heads,
 * blobs and the journal with the source. The last two tests make the file system fail or lose
 * power at stepped positions, open the store again and demand the whole import or none of it. A
 * committed import consumes the staged archive, so a test that imports again has to stage again.
 */
#include "core/backup/package_import.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/backup/package_archive.h"
#include "core/backup/package_export.h"
#include "core/backup/package_inbox.h"
#include "core/backup/package_store_testutil.h"
#include "core/backup/package_write.h"
#include "core/store/error_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/db.h"

namespace orvalin::store::paket {
namespace {

namespace fsys = std::filesystem;
using error_test::coded;
using model::Lane;
using orvalin::paket::Plan;
using orvalin::paket::RealmUnit;
using orvalin::paket::Target;
using orvalin::paket::UbahnUnit;
using package_test::A1;
using package_test::StoreDir;

// A source store with realm "Alpha" (u-Bahns 1 and 2, an attachment) and a
// target store.
struct ImportFx {
  StoreDir src;
  StoreDir dst;
  // The number of Alpha in src. The target gives out its own numbers, so tests take the new
  // realm's number from the finished plan.
  uint64_t realm = 0;
  std::string blob_sha;

  // The rows cover both lanes in u-Bahn 1 and an anchor above 1 in u-Bahn 2. The put after it
  // relies on Second getting number 2.
  ImportFx() {
    realm = src.realm("Alpha", "The first");
    src.put(realm, 1, A1, Lane::NL, "anchor one");
    src.put(realm, 1, A1, Lane::NR, "note");
    src.ubahn(realm, "Second", "Long second");
    src.put(realm, 2, 7 * A1, Lane::NL, "anchor seven");
    blob_sha = src.attach(realm, 1, "a.txt", "blob bytes");
  }
  // Exports and stages in the target store; the staged digest.
  std::string staged(const orvalin::paket::Unit& unit) {
    // Other tests stage this same file in further stores by its path, so the name and place matter
    // beyond this method.
    const fsys::path p = src.dir / "p.orvp";
    auto made = package_export(src.st(), unit, p, attach::store_blobs(src.st()), "ann");
    EXPECT_TRUE(made) << made.error().to_string();
    return dst.stage(p);
  }
  // The defaults stay out of the way: 500 MiB is far above the fixture's 10 bytes, and a null
  // may_know lets any record through. A test passes just the value it is about.
  Result<Plan> run(const std::string& sha, Target target, bool dry_run = false, uint64_t max_mb = 500,
                   MayKnow may_know = nullptr) {
    ImportRequest req;
    req.sha256 = sha;
    req.target = std::move(target);
    req.dry_run = dry_run;
    req.user = "bob";
    req.attach_max_mb = max_mb;
    req.may_know = std::move(may_know);
    return package_import(dst.st(), req);
  }
};

// The dry run goes first because it must leave the archive staged for the real import, which uses
// the same digest.
TEST(PackageImport, RealmRoundTripGivesEqualRowsAndBlobsAndConsumesTheStagedArchive) {
  ImportFx fx2;
  const std::string sha2 = fx2.staged(RealmUnit{fx2.realm});
  auto planned = fx2.run(sha2, {}, true);
  ASSERT_TRUE(planned) << planned.error().to_string();
  EXPECT_EQ(planned->journal, std::nullopt);
  EXPECT_TRUE(fx2.dst.staged(sha2));
  auto done = fx2.run(sha2, {});
  ASSERT_TRUE(done) << done.error().to_string();
  // The journal range is the one field in which a finished import differs from its dry run, so it
  // is cleared before the two are compared.
  Plan without_range = *done;
  without_range.journal.reset();
  EXPECT_EQ(without_range, *planned);
  EXPECT_EQ(done->unit, "realm");
  EXPECT_EQ(done->name, "Alpha");
  EXPECT_FALSE(done->renamed);
  EXPECT_TRUE(done->create);
  EXPECT_EQ(done->ubahns, 2u);
  EXPECT_EQ(done->attachments, 1u);
  // The fixture attaches the text "blob bytes", which is 10 bytes long.
  EXPECT_EQ(done->attachment_bytes, 10u);
  EXPECT_FALSE(fx2.dst.staged(sha2));
  EXPECT_EQ(coded(fx2.run(sha2, {})), "NOT_FOUND.package_staged");

  // Equal rows per u-Bahn; the blob arrived; the journal range is the head.
  const uint64_t r = done->realm;
  // The head rows have to match too: a realm import keeps each u-Bahn's names, and the packed
  // counters already cover the anchors here.
  for (uint64_t u : {1, 2}) EXPECT_EQ(ubahn_cells(fx2.dst.st(), r, u).value(), ubahn_cells(fx2.src.st(), fx2.realm, u).value());
  EXPECT_TRUE(attach::store_blobs(fx2.dst.st()).has(fx2.blob_sha));
  // Readers of the new realm know the blob through its derived list.
  EXPECT_EQ(attach::naming_realms(fx2.dst.st(), fx2.blob_sha).value(), std::vector<uint64_t>{r});
  ASSERT_TRUE(done->journal);
  EXPECT_EQ(done->journal->second, fx2.dst.st().journal_head());
  // journal_since returns entries after the given number, so first - 1 with a limit of 1 yields
  // the first entry of the range.
  auto entries = fx2.dst.st().journal_since(done->journal->first - 1, 1).value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].op, model::Op::realm_create);
  auto rhead = fx2.dst.st().realm_head(r).value();
  ASSERT_TRUE(rhead);
  EXPECT_EQ(rhead->long_, "The first");
  // u-Bahns 1 and 2 were written, so the counter must have reached 2 at least.
  EXPECT_GE(rhead->counter, 2u);
  // No work folder is left in the inbox.
  for (const auto& e : fsys::directory_iterator(package_inbox(fx2.dst.st())))
    EXPECT_NE(e.path().filename().string().rfind("orvalin-paket-", 0), 0u) << e.path();
}

// Each case plans in a fresh store holding just the realms it lists, so a case with two of them
// must be given realm 3.
TEST(PackageImport, RealmPlanningPicksFreeNamesAndRefusesTargets) {
  ImportFx fx;
  const std::string sha = fx.staged(RealmUnit{fx.realm});
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    Target target;
    std::string want;  // plan name, or the error
  };
  // In the third case both Alpha, in capitals, and Alpha (2) are in use, so the search ends at
  // Alpha (3). Wishes are trimmed before they are compared, which is why the error names beta
  // without its blank. The last wish has 25 letters, one above the limit of 24.
  const std::vector<Case> cases = {
      {"free", {}, {}, "Alpha"},
      {"taken", {"alpha"}, {}, "Alpha (2)"},
      {"taken twice", {"ALPHA ", "Alpha (2)"}, {}, "Alpha (3)"},
      {"wanted name", {"Alpha"}, {"  Beta "}, "Beta"},
      {"wanted name taken", {"Beta"}, {" beta"}, "NAME_TAKEN.realm_name name=beta realm=1"},
      {"target realm", {}, {"", 3, 0}, "INVALID.package_target_realm"},
      {"target u", {}, {"", 0, 2}, "INVALID.package_target_realm"},
      {"name too long", {}, {std::string(25, 'x')}, "INVALID.short_name_too_long max=24 len=25"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StoreDir dst;
    for (const std::string& n : k.existing) dst.realm(n);
    // The fixture already exported this file; staging the same bytes in another store must give
    // the same digest.
    const std::string staged = dst.stage(fx.src.dir / "p.orvp");
    ASSERT_EQ(staged, sha);
    ImportRequest req;
    req.sha256 = sha;
    req.target = k.target;
    req.dry_run = true;
    req.attach_max_mb = 500;
    auto plan = package_import(dst.st(), req);
    // One text stands for both outcomes, so an unexpected error shows up in the message in place
    // of the name.
    EXPECT_EQ(plan ? plan->name : coded(plan), k.want);
    if (plan) {
      // The package's own name is Alpha, so any other planned name must count as a rename.
      EXPECT_EQ(plan->renamed, k.want != "Alpha");
      EXPECT_EQ(plan->realm, k.existing.size() + 1);
      EXPECT_EQ(plan->u, std::nullopt);
      EXPECT_EQ(plan->source_name, "Alpha");
    }
    // Holds for refused cases as well as planned ones, since a dry run does not consume the
    // archive.
    EXPECT_TRUE(dst.staged(sha));
  }
}

TEST(PackageImport, UbahnPlanningTargetsNewOrEmptyUbahns) {
  ImportFx fx;
  const std::string sha = fx.staged(UbahnUnit{fx.realm, 2});
  struct Case {
    const char* name;
    std::function<void(StoreDir&, uint64_t)> prepare;  // the target realm is "Home"
    std::function<Target(uint64_t)> target;
    std::string want;  // "name u create renamed", or the error
  };
  // Builds the target later, from the realm number of the case's own store, which does not exist
  // yet when the table is written.
  auto in = [](std::string name, uint64_t u = 0) { return [=](uint64_t r) { return Target{name, r, u}; }; };
  auto nothing = [](StoreDir&, uint64_t) {};
  // A fresh Home has 2 as its first free number. With x and y at 2 and 3 the package is planned at
  // 4. Filling u-Bahn 2 gives Keep and not the wished name, since the existing head decides.
  const std::vector<Case> cases = {
      {"new u-Bahn under its own name", nothing, in(""), "Second u=2 create=1 renamed=0"},
      {"own name taken", [](StoreDir& d, uint64_t r) { d.ubahn(r, "second"); }, in(""), "Second (2) u=3 create=1 renamed=1"},
      {"wanted name", nothing, in(" Third "), "Third u=2 create=1 renamed=1"},
      {"wanted name differs only in case", [](StoreDir& d, uint64_t r) { d.ubahn(r, "Third"); }, in(" tHIRD "),
       "NAME_TAKEN.ubahn_short name=tHIRD u=2"},
      {"counter skips used numbers", [](StoreDir& d, uint64_t r) { d.ubahn(r, "x"); d.ubahn(r, "y"); }, in(""),
       "Second u=4 create=1 renamed=0"},
      {"fill an empty u-Bahn", [](StoreDir& d, uint64_t r) { d.ubahn(r, "Keep"); }, in("ignored", 2),
       "Keep u=2 create=0 renamed=0"},
      {"u-Bahn holds a cell", [](StoreDir& d, uint64_t r) { d.ubahn(r, "Keep"); d.put(r, 2, 3, Lane::NR, "x"); },
       in("", 2), "NOT_FREE.package_ubahn realm=1 u=2"},
      {"u-Bahn missing", nothing, in("", 9), "NOT_FOUND.ubahn u=9 realm=1"},
      {"no target realm", nothing, [](uint64_t) { return Target{}; }, "INVALID.package_target_ubahn"},
      {"system realm", nothing, [](uint64_t) { return Target{"", 44445, 0}; }, "RESERVED.realm realm=44445"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    StoreDir dst;
    const uint64_t r = dst.realm("Home");
    k.prepare(dst, r);
    ASSERT_EQ(dst.stage(fx.src.dir / "p.orvp"), sha);
    ImportRequest req;
    req.sha256 = sha;
    req.target = k.target(r);
    req.dry_run = true;
    req.attach_max_mb = 500;
    auto plan = package_import(dst.st(), req);
    // Joins the four planned values in the form of the table's last column; u falls back to 0 if
    // the plan has none.
    const std::string got = plan ? plan->name + " u=" + std::to_string(plan->u.value_or(0)) +
                                       " create=" + std::to_string(plan->create) +
                                       " renamed=" + std::to_string(plan->renamed)
                                 : coded(plan);
    EXPECT_EQ(got, k.want);
    if (plan) {
      // These describe where the package came from, so they are the same whatever target the case
      // chose.
      EXPECT_EQ(plan->source_u, 2u);
      EXPECT_EQ(plan->source_name, "Second");
    }
  }
}

TEST(PackageImport, UbahnImportWritesCellsRaisesCountersAndKeepsAnExistingHead) {
  ImportFx fx;
  // A cell at anchor 9 written past the head upkeep: the package's head
  // counter stays below it.
  ASSERT_TRUE(fx.src.st().write_cell(model::Addr{fx.realm, 2, 9 * A1, Lane::NR}, std::string("raw")));
  ASSERT_TRUE(fx.src.st().db().commit());
  // Makes sure the setup works: if the packed counter had already reached 9, the check for 9 after
  // the import would pass without any raising.
  ASSERT_LT(fx.src.st().u_head(fx.realm, 2).value()->counter, 9u);
  const std::string sha = fx.staged(UbahnUnit{fx.realm, 2});
  const uint64_t r = fx.dst.realm("Home");
  auto done = fx.run(sha, Target{"", r, 0});
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_EQ(done->u, 2u);
  auto rows = ubahn_cells(fx.dst.st(), r, 2).value();
  auto src_rows = ubahn_cells(fx.src.st(), fx.realm, 2).value();
  ASSERT_EQ(rows.size(), src_rows.size());
  // Starts at 1 because row 0 is the head, which is expected to differ: its counter was raised
  // during the import.
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], src_rows[i]);
  // The cell at anchor 9 raises the new head's anchor counter.
  EXPECT_EQ(fx.dst.st().u_head(r, 2).value()->counter, 9u);
  EXPECT_GE(fx.dst.st().realm_head(r).value()->counter, 2u);

  // Filling an existing empty u-Bahn keeps its names.
  ImportFx fx2;
  // Repeats the raw cell in the second source, so the filled u-Bahn is tested with rows above the
  // packed counter as well.
  ASSERT_TRUE(fx2.src.st().write_cell(model::Addr{fx2.realm, 2, 9 * A1, Lane::NR}, std::string("raw")));
  ASSERT_TRUE(fx2.src.st().db().commit());
  const std::string sha2 = fx2.staged(UbahnUnit{fx2.realm, 2});
  const uint64_t r2 = fx2.dst.realm("Home");
  fx2.dst.ubahn(r2, "Keep", "Kept long");
  auto filled = fx2.run(sha2, Target{"", r2, 2});
  ASSERT_TRUE(filled) << filled.error().to_string();
  EXPECT_FALSE(filled->create);
  auto head = fx2.dst.st().u_head(r2, 2).value();
  EXPECT_EQ(head->short_, "Keep");
  EXPECT_EQ(head->long_, "Kept long");
  // The names above come from the target and the counter from the package's highest row, so the
  // kept head is merged and not simply left alone.
  EXPECT_EQ(head->counter, 9u);
}

TEST(PackageImport, LimitsAndFailuresKeepTheStagedArchiveAndWriteNothing) {
  ImportFx fx;
  const std::string sha = fx.staged(RealmUnit{fx.realm});
  // Taken before the first refusal and compared after the last, so it covers every refused import
  // in between.
  const uint64_t head = fx.dst.st().journal_head();
  // 10 bytes of attachment: a limit of 0 MiB refuses it, before any plan.
  EXPECT_EQ(coded(fx.run(sha, {}, false, 0)), "INVALID.attachment_too_large max=0");
  EXPECT_EQ(coded(fx.run(std::string(64, 'f'), {})), "NOT_FOUND.package_staged");
  // A text that is no digest at all gets the same answer as a digest nobody staged.
  EXPECT_EQ(coded(fx.run("../../etc", {})), "NOT_FOUND.package_staged");
  EXPECT_TRUE(fx.dst.staged(sha));
  EXPECT_EQ(fx.dst.st().journal_head(), head);

  // A mirror and an archive refuse before looking at the inbox.
  StoreDir mirror(StoreRole::mirror);
  ImportRequest req;
  req.sha256 = sha;
  // Nothing was staged in this store, so an answer of NOT_FOUND would mean that the inbox was
  // asked before the role.
  EXPECT_EQ(coded(package_import(mirror.st(), req)), "READ_ONLY.mirror");
}

TEST(PackageImport, AttachmentLimitIsInclusive) {
  StoreDir src;
  const uint64_t r = src.realm("Big");
  // Exactly 1 MiB, the limit used below. The second package carries one byte more and must be
  // refused.
  const std::string mib(1'048'576, 'm');
  src.attach(r, 1, "exact.bin", mib);
  auto made = package_export(src.st(), RealmUnit{r}, src.dir / "p", attach::store_blobs(src.st()), "ann");
  ASSERT_TRUE(made) << made.error().to_string();
  StoreDir dst;
  const std::string sha = dst.stage(src.dir / "p");
  ImportRequest req;
  req.sha256 = sha;
  req.attach_max_mb = 1;
  // A dry run is enough, because the limit is checked before planning starts.
  req.dry_run = true;
  EXPECT_TRUE(package_import(dst.st(), req));

  StoreDir src2;
  const uint64_t r2 = src2.realm("Big");
  src2.attach(r2, 1, "over.bin", mib + "x");
  ASSERT_TRUE(package_export(src2.st(), RealmUnit{r2}, src2.dir / "p", attach::store_blobs(src2.st()), "ann"));
  req.sha256 = dst.stage(src2.dir / "p");
  EXPECT_EQ(coded(package_import(dst.st(), req)), "INVALID.attachment_too_large max=1");
}

// Cells come from the package's own content file; one past the largest
// text a cell may hold is refused before anything is written.
TEST(PackageImport, CellTextSizeIsCheckedBeforeWriting) {
  // With extra at 0 the text has 8388608 bytes and is accepted; with 1 it has 8388609 and is
  // refused.
  for (size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    StoreDir src;
    const uint64_t r = src.realm("Texts");
    const std::string text(kMaxTextBytes + extra, 't');
    ASSERT_TRUE(src.st().write_cell(model::Addr{r, 1, A1, Lane::NL}, text));
    ASSERT_TRUE(src.st().db().commit());
    ASSERT_TRUE(package_export(src.st(), RealmUnit{r}, src.dir / "p", attach::store_blobs(src.st()), "ann"));
    StoreDir dst;
    const std::string sha = dst.stage(src.dir / "p");
    // The exported file is gone before the import, which therefore has to work from the staged
    // copy.
    fsys::remove(src.dir / "p");
    const uint64_t head = dst.st().journal_head();
    ImportRequest req;
    req.sha256 = sha;
    req.attach_max_mb = 500;
    auto done = package_import(dst.st(), req);
    if (extra == 0) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(dst.st().get_text(model::Addr{done->realm, 1, A1, Lane::NL}).value()->size(), text.size());
    } else {
      EXPECT_EQ(coded(done), "INVALID.package_cell u=1 v=100000000 bytes=8388609");
      // The size scan runs ahead of the first row, so neither a journal entry nor a realm may
      // exist after the refusal.
      EXPECT_EQ(dst.st().journal_head(), head);
      EXPECT_EQ(dst.st().realms().value().size(), 0u);
      EXPECT_TRUE(dst.staged(sha));
    }
  }
}

// A dry run neither verifies the content nor checks cells: an archive whose
// content contradicts its manifest plans normally and fails only for real.
TEST(PackageImport, ContentAgainstManifestIsCheckedOnlyWhenWriting) {
  ImportFx fx;
  const fsys::path p = fx.src.dir / "p.orvp";
  ASSERT_TRUE(package_export(fx.src.st(), RealmUnit{fx.realm}, p, attach::store_blobs(fx.src.st()), "ann"));
  auto u = orvalin::paket::unpack(p, fx.src.dir / "w").value();
  orvalin::paket::Manifest m = u.manifest;
  // Only the digest in the manifest is changed. The content and the blobs stay as exported, so the
  // archive still unpacks and the mismatch appears when the content is compared with it.
  m.digest = std::string(64, '0');
  std::vector<orvalin::paket::AttachmentFile> files;
  // The blobs are taken from what u unpacked, so u has to stay alive until the new archive is
  // written.
  for (const auto& a : m.attachments) files.push_back({a.sha256, a.size, u.blob(a.sha256)});
  ASSERT_TRUE(orvalin::paket::write_archive(fx.src.dir / "bad.orvp", m, u.content(), files));
  const std::string sha = fx.dst.stage(fx.src.dir / "bad.orvp");
  EXPECT_TRUE(fx.run(sha, {}, true));
  EXPECT_EQ(coded(fx.run(sha, {})), "CONFLICT.package_digest");
  EXPECT_TRUE(fx.dst.st().realms().value().empty());
  EXPECT_TRUE(fx.dst.staged(sha));
}

// A crafted package that names a blob without carrying it cannot reach the
// blob through its digest: the record is left out and counted.
TEST(PackageImport, RecordOfABlobNotCarriedNeedsTheRightToKnowIt) {
  ImportFx fx;
  const fsys::path p = fx.src.dir / "p.orvp";
  ASSERT_TRUE(package_export(fx.src.st(), UbahnUnit{fx.realm, 1}, p, attach::store_blobs(fx.src.st()), "ann"));
  auto u = orvalin::paket::unpack(p, fx.src.dir / "w").value();
  orvalin::paket::Manifest m = u.manifest;
  m.attachments.clear();  // the record stays in the content, the bytes go
  ASSERT_TRUE(orvalin::paket::write_archive(fx.src.dir / "crafted.orvp", m, u.content(), {}));
  // The target store holds the blob already (another realm's secret).
  const uint64_t secret = fx.dst.realm("Secret");
  // The same bytes as in the fixture have the same digest, so the blob that the packed record
  // names really exists in this store.
  fx.dst.attach(secret, 1, "secret.txt", "blob bytes");
  const uint64_t home = fx.dst.realm("Home");

  // The refusing round must come first: after the permitted one home does name the blob, and the
  // count of 0 would fail. Each round also needs its own u-Bahn name, since both import into home.
  for (bool may : {false, true}) {
    SCOPED_TRACE(may);
    // Staged inside the loop because the first round's committed import removes the archive.
    const std::string sha = fx.dst.stage(fx.src.dir / "crafted.orvp");
    std::vector<std::string> asked;
    auto done = fx.run(sha, Target{may ? "Known" : "Unknown", home, 0}, false, 500,
                       [&asked, may](std::string_view s) -> Result<bool> {
                         asked.emplace_back(s);
                         return may;
                       });
    ASSERT_TRUE(done) << done.error().to_string();
    // One record names the blob, so there must be exactly one question, carrying that digest,
    // whatever the answer is.
    EXPECT_EQ(asked, std::vector<std::string>{fx.blob_sha});
    EXPECT_EQ(done->records_refused, may ? 0u : 1u);
    auto records = attach::attach_list(fx.dst.st(), home, *done->u).value();
    EXPECT_EQ(records.size(), may ? 1u : 0u);
    const std::vector<uint64_t> naming = attach::naming_realms(fx.dst.st(), fx.blob_sha).value();
    // Secret names the blob in both rounds, so the count looks for home alone.
    EXPECT_EQ(std::count(naming.begin(), naming.end(), home), may ? 1 : 0);
  }
}

// Every write of an import failing in turn: the store has all of the import
// or none of it, and the staged archive stays unless the import committed.
TEST(PackageImport, FaultAtAnyWriteLeavesAllOrNothing) {
  ImportFx fx;
  const fsys::path p = fx.src.dir / "p.orvp";
  ASSERT_TRUE(package_export(fx.src.st(), RealmUnit{fx.realm}, p, attach::store_blobs(fx.src.st()), "ann"));
  uint64_t succeeded = 0;
  // Tries positions 1, 4, 7 and so on until an import succeeds, which happens once the fault lies
  // beyond its last operation. Both kinds of fault are still tried at that position.
  for (uint64_t nth = 1; nth < 400 && succeeded == 0; nth += 3) {
    for (orvdb::platform::FaultFs::Op op : {orvdb::platform::FaultFs::Op::Write, orvdb::platform::FaultFs::Op::Sync}) {
      SCOPED_TRACE("fault " + std::to_string(nth));
      StoreDir dst;
      const std::string sha = dst.stage(p);
      const fsys::path dir = dst.dir / "s";
      const uint64_t head = dst.st().journal_head();
      // Needs a value to start with, since it is assigned inside the block and read after the
      // failing file system is gone.
      Result<Plan> done = fail(error::Error::msg("INTERNAL.none"));
      {
        orvdb::platform::FaultFs fault;
        fault.fail_nth(op, nth);
        orvdb::platform::ScopedFs scoped(fault);
        ImportRequest req;
        req.sha256 = sha;
        req.attach_max_mb = 500;
        done = package_import(dst.st(), req);
      }
      // Closes the store before its folder is opened again, so the checks read what reached the
      // files and not what the old store held in memory.
      dst.s.reset();
      auto reopened = Store::open(dir);
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      auto realms = reopened->realms().value();
      if (done) {
        ++succeeded;
        ASSERT_EQ(realms.size(), 1u);
        EXPECT_EQ(reopened->journal_head(), done->journal->second);
        for (uint64_t u : {1, 2})
          EXPECT_EQ(ubahn_cells(*reopened, done->realm, u).value(), ubahn_cells(fx.src.st(), fx.realm, u).value());
      } else {
        EXPECT_TRUE(realms.empty()) << done.error().to_string();
        EXPECT_EQ(reopened->journal_head(), head);
        // dst has no store any more, so the inbox is reached through the reopened one.
        EXPECT_TRUE(attach::Blobs(package_inbox(*reopened)).has(sha)) << done.error().to_string();
      }
    }
  }
  // Without a success the loop would have tested only the half where nothing may remain.
  EXPECT_GT(succeeded, 0u);
}

// A power cut at every step of an import: after the store is opened again
// the new realm is there whole or not at all, and while it is not there the
// staged archive still waits in the inbox.
TEST(PackageImportCrash, PowerCutAtAnyPointLeavesAllOrNothing) {
  ImportFx fx;
  const fsys::path p = fx.src.dir / "p.orvp";
  ASSERT_TRUE(package_export(fx.src.st(), RealmUnit{fx.realm}, p, attach::store_blobs(fx.src.st()), "ann"));
  // reached_end counts runs whose import finished before the chosen point, landed those where the
  // realm exists after reopening. The two differ when the cut comes after the commit but before
  // the import ends.
  uint64_t reached_end = 0, landed = 0, runs = 0;
  for (uint64_t point = 1; point < 2000 && reached_end == 0; point += 5) {
    // Seed 0 selects crash_to_synced and any other seed crash_random, where a fixed seed lets a
    // failing run be repeated.
    for (uint64_t seed : {0ull, 7ull}) {
      SCOPED_TRACE("point " + std::to_string(point) + " seed " + std::to_string(seed));
      StoreDir dst;
      const std::string sha = dst.stage(p);
      const fsys::path dir = dst.dir / "s";
      const uint64_t head = dst.st().journal_head();
      {
        // Stacked from the inside out: fault works on nosync, and points works on fault, which its
        // callback then crashes at the chosen point.
        orvdb::platform::NoSyncFs nosync;
        orvdb::platform::FaultFs fault(nosync);
        orvdb::platform::PointFs points(fault, point, [seed](orvdb::platform::FaultFs& f) {
          if (seed == 0)
            f.crash_to_synced();
          else
            f.crash_random(seed);
        });
        orvdb::platform::ScopedFs scoped(points);
        ImportRequest req;
        req.sha256 = sha;
        req.attach_max_mb = 500;
        (void)package_import(dst.st(), req);
        // Fewer points than asked for means the import ended before the cut. The count has to be
        // read before fire() is called, which brings the crash about in that case too.
        if (points.points() < point) ++reached_end;
        points.fire();
        dst.s.reset();  // the dead machine writes nothing more
      }
      ++runs;
      auto reopened = Store::open(dir);
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      auto realms = reopened->realms().value();
      // The import's own result was discarded, since after a crash just the reopened store can
      // tell which of the two states was reached.
      if (realms.empty()) {
        EXPECT_EQ(reopened->journal_head(), head);
        EXPECT_TRUE(attach::Blobs(package_inbox(*reopened)).has(sha));
      } else {
        ++landed;
        ASSERT_EQ(realms.size(), 1u);
        // The realm's number comes from the reopened store for the same reason. Both u-Bahns must
        // be complete, as a realm with part of its rows would be neither all nor nothing.
        for (uint64_t u : {1, 2})
          EXPECT_EQ(ubahn_cells(*reopened, realms[0].first, u).value(), ubahn_cells(fx.src.st(), fx.realm, u).value());
      }
    }
  }
  EXPECT_GT(reached_end, 0u) << "the matrix never got past the import";
  // Shows that the branch comparing the rows was entered at least once.
  EXPECT_GT(landed, 0u);
  RecordProperty("crash_runs", static_cast<int>(runs));
}

}  // namespace
}  // namespace orvalin::store::paket
