/*
 * Sends the package requests through the account fixture's store and checks rights, the order of
 * the upload checks, the clean-up of the inbox and the import reply. An upload is built up chunk
 * by chunk under the SHA-256 of the whole content, and an import then names the staged package by
 * that same hash. Several steps lean on what earlier ones left in the inbox, so their order
 * matters.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/backup/package_export.h"
#include "core/backup/package_inbox.h"
#include "core/ops/account_fixture_testutil.h"
#include "core/ops/dispatch.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/store/export_report.h"
#include "engine/value/crypto.h"

namespace orvalin::ops {
namespace {

namespace fsys = std::filesystem;
namespace req = protocol::req;
using error_test::coded;
using error_test::key_of;
using model::AccountKind;
using model::Role;
using orvdb::val::Val;
using testutil::b64;

std::string sha_of(std::string_view s) { return orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(s)); }

void write_bytes(const fsys::path& p, std::string_view bytes) {
  fsys::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets the access and modification times back by the given seconds. The ASSERT leaves just this
// helper, so the calling test runs on after a failure.
void age(const fsys::path& p, time_t seconds) {
  const time_t t = std::time(nullptr) - seconds;
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

class PackageOps : public testutil::AccountStoreTest {
 protected:
  fsys::path inbox() { return store::paket::package_inbox(s()); }
  // Gives false for a failed result, a missing key and a value that is not a bool as well. A test
  // that expects false must therefore check the result itself first.
  bool flag(const Result<Outcome>& r, const char* key) {
    const Val* v = r ? r->reply.get(key) : nullptr;
    return v != nullptr && v->is_bool() && *v->if_bool();
  }
};

TEST_F(PackageOps, RightsOverRolesAndAccountKinds) {
  const std::string sha = sha_of("x");
  for (const testutil::AccountRow& r : testutil::write_right_rows()) {
    SCOPED_TRACE(r.name);
    const Ctx c = account(r);
    auto status = run(c, req::PackageStatus{sha});
    // Hashing the row's name gives each account an upload of its own. Two bytes are declared and
    // one is sent, so it stays unfinished.
    auto upload = run(c, req::PackageUpload{sha_of(r.name), 2, 0, b64("y")});
    auto new_realm = run(c, req::PackageImport{sha, 0, 0, "", true});
    auto into_7 = run(c, req::PackageImport{sha, 7, 1, "", true});
    if (r.may_write) {
      EXPECT_EQ(coded(status), "<ok>");
      EXPECT_EQ(coded(upload), "<ok>");
      // Nothing is staged under this hash, so NOT_FOUND shows that the rights check was passed.
      EXPECT_EQ(coded(new_realm), "NOT_FOUND.package_staged");
      EXPECT_EQ(coded(into_7), "NOT_FOUND.package_staged");
    } else {
      // Compares the prefix alone, since the key after it can differ between the operations.
      for (const Result<Outcome>* o : {&status, &upload, &new_realm, &into_7})
        EXPECT_EQ(key_of(*o).rfind("PERMISSION_DENIED.", 0), 0u) << key_of(*o);
    }
  }
  // The ai account without grants may not create a realm through a package.
  const Ctx ai = account("ai2", Role::user, AccountKind::ai, false, std::nullopt);
  EXPECT_EQ(coded(run(ai, req::PackageImport{sha, 0, 0, "", false})), "PERMISSION_DENIED.realm_read_only");
}

TEST_F(PackageOps, UploadChecksSizeThenDataThenChunkAndCompletes) {
  store::Settings set = s().settings().value();
  set.attach_max_mb = 5;
  ASSERT_TRUE(s().set_settings(set));
  const Ctx admin = Ctx::local("anna");
  // 4 x 1048576 bytes, the largest chunk that is accepted.
  const std::string four(4'194'304, 'q');
  struct Case {
    const char* name;
    req::PackageUpload up;
    std::string want;
  };
  const uint64_t limit = 5 * 1'048'576;
  // The rows run in order and share the inbox. The first is wrong twice, in size and in Base64,
  // and must report the size. The fourth leaves 4194304 bytes behind, which the fifth meets with
  // its offset of 7.
  const std::vector<Case> cases = {
      {"over the limit", {sha_of("a"), limit + 1, 0, "%%%"}, "INVALID.package_too_large max=5"},
      {"bad Base64 at the limit", {sha_of("a"), limit, 0, "%%%"}, "INVALID.base64_length"},
      {"chunk one byte over 4 MiB", {sha_of("a"), limit, 0, b64(four + "q")}, "INVALID.chunk_too_large"},
      {"chunk of exactly 4 MiB", {sha_of(four + "z"), four.size() + 1, 0, b64(four)}, "<ok>"},
      {"wrong offset", {sha_of(four + "z"), four.size() + 1, 7, b64("z")}, "CONFLICT.chunk_offset have=4194304"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(key_of(run(admin, k.up)), k.want.substr(0, k.want.find(' ')));
    // A want with parameters sends the request a second time to compare the full text. "<ok>" has
    // no blank, so the accepted chunk is sent once.
    if (k.want.find(' ') != std::string::npos) {
      EXPECT_EQ(coded(run(admin, k.up)), k.want);
    }
  }
  auto status = run(admin, req::PackageStatus{sha_of(four + "z")});
  ASSERT_TRUE(status);
  EXPECT_FALSE(flag(status, "present"));
  EXPECT_EQ(status->reply.get("partial")->as_i64(), 4'194'304);
  auto last = run(admin, req::PackageUpload{sha_of(four + "z"), four.size() + 1, four.size(), b64("z")});
  EXPECT_TRUE(flag(last, "complete"));
  // Completing the upload fills the inbox and leaves the realms as they were, so changed stays
  // false.
  EXPECT_FALSE(last->changed);
  status = run(admin, req::PackageStatus{sha_of(four + "z")});
  EXPECT_TRUE(flag(status, "present"));
  EXPECT_EQ(status->reply.get("partial")->as_i64(), 0);
  // Complete in the inbox, not among the attachments.
  EXPECT_TRUE(store::attach::Blobs(inbox()).has(sha_of(four + "z")));
  EXPECT_FALSE(store::attach::store_blobs(s()).has(sha_of(four + "z")));
}

TEST_F(PackageOps, FirstChunkCleansTheInboxAndLaterChunksDoNot) {
  const Ctx admin = Ctx::local("anna");
  const fsys::path stale = inbox() / "_teile" / (sha_of("old") + ".part");
  write_bytes(stale, "o");
  // Two days back, old enough for the clean-up to remove it.
  age(stale, 2 * 86'400);
  ASSERT_TRUE(run(admin, req::PackageUpload{sha_of("ab"), 2, 0, b64("a")}));
  EXPECT_FALSE(fsys::exists(stale));
  // A later chunk leaves a stale part alone.
  write_bytes(stale, "o");
  age(stale, 2 * 86'400);
  // Offset 1 continues the part left by the upload above and does not trigger the clean-up.
  EXPECT_TRUE(run(admin, req::PackageUpload{sha_of("ab"), 2, 1, b64("b")}));
  EXPECT_TRUE(fsys::exists(stale));
}

TEST_F(PackageOps, ImportReplyIsThePlanAndChangedFollowsTheDryRun) {
  // A package of realm 7, staged in the same store's inbox.
  const fsys::path p = tmp_ / "r7.orvp";
  ASSERT_TRUE(store::paket::package_export(s(), paket::RealmUnit{7}, p, store::attach::store_blobs(s()), "anna"));
  // The first member of the result is the hash under which the package is staged; the import
  // requests below name it.
  auto staged = store::attach::Blobs(inbox()).import_file(p);
  ASSERT_TRUE(staged);
  const Ctx admin = Ctx::local("anna");
  auto dry = run(admin, req::PackageImport{staged->first, 0, 0, "", true});
  ASSERT_TRUE(dry) << dry.error().to_string();
  EXPECT_FALSE(dry->changed);
  // No name was asked for, so the package's own name is used; R7 is taken in this same store and
  // gets a suffix.
  EXPECT_EQ(*dry->reply.get("name")->if_str(), "R7 (2)");
  // A dry run writes no journal entries, so there is no first one to name.
  EXPECT_TRUE(dry->reply.get("first_seq")->is_none());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *dry->reply.if_dict()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "ok");
  // "ok" and the 16 fields of the plan.
  EXPECT_EQ(keys.size(), 17u);
  auto done = run(admin, req::PackageImport{staged->first, 0, 0, "Copy", false});
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(*done->reply.get("name")->if_str(), "Copy");
  // The import's last entry is the newest in the journal.
  EXPECT_EQ(done->reply.get("last_seq")->as_i64(), static_cast<int64_t>(s().journal_head()));
}

}  // namespace
}  // namespace orvalin::ops
