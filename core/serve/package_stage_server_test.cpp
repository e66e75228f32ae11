// Staging and importing a package over a real server on loopback.
#include "core/serve/package_stage.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/backup/package_export.h"
#include "core/backup/package_inbox.h"
#include "core/serve/server_testutil.h"
#include "core/serve/session.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/store/export_report.h"
#include "engine/value/crypto.h"

namespace orvalin::server::testutil {
namespace {

namespace req = protocol::req;

void write_bytes(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class PackageStaging : public ServerFixture {
 protected:
  // Looks into the served store's inbox directly, under the lock, so the result does not rest on
  // what the server replies.
  bool staged(std::string_view sha) {
    auto held = shared().lock();
    EXPECT_TRUE(held);
    return store::attach::Blobs(store::paket::package_inbox(**held)).has(sha);
  }
  uint64_t partial(std::string_view sha) {
    auto held = shared().lock();
    return store::attach::Blobs(store::paket::package_inbox(**held)).partial(sha);
  }
  // The session takes over the connected client, so each call logs in anew as the admin.
  session::Session remote() {
    auto c = connect(kAdmin, kAdminPassword);
    EXPECT_TRUE(c) << c.error().to_string();
    return session::Session::remote(std::move(*c), std::string(kAdmin));
  }
};

TEST_F(PackageStaging, ChunksResumeAtThePartialLengthAndComplete) {
  start();
  // Five bytes more than one chunk: after the first 4,194,304 are uploaded by hand, stage has only
  // the last 5 left to send.
  std::string content(paket::kStageChunk + 5, 'p');
  content[17] = 'q';
  const fs::path file = tmp_ / "p.orvp";
  write_bytes(file, content);
  const std::string sha = orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(content));
  session::Session s = remote();
  // An attempt that stopped after its first chunk.
  protocol::req::PackageUpload first;
  first.sha256 = sha;
  first.size = content.size();
  first.offset = 0;
  first.data = export_::b64_encode(orvdb::crypto::as_bytes(std::string_view(content).substr(0, paket::kStageChunk)));
  auto r = s.execute(protocol::Request(std::move(first)));
  ASSERT_TRUE(r) << r.error().to_string();
  // One chunk is held as a partial upload and is not yet listed as a package; completion below
  // turns this round, with the package present and the partial length back at 0.
  EXPECT_EQ(partial(sha), paket::kStageChunk);
  EXPECT_FALSE(staged(sha));

  auto out = paket::stage(s, file);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(*out, sha);
  EXPECT_TRUE(staged(sha));
  EXPECT_EQ(partial(sha), 0u);
  // Held already: staged again without a byte sent.
  auto again = paket::stage(s, file);
  ASSERT_TRUE(again);
  EXPECT_TRUE(staged(sha));
}

TEST_F(PackageStaging, TheServersLimitRefusesTheFirstChunkAndImportRunsThere) {
  start();
  local(settings([](req::SettingsSet& set) { set.attach_max_mb = 1; }));
  const fs::path big = tmp_ / "big.orvp";
  // 1,048,577 bytes is one byte over the limit of 1 MB, and the whole file still fits in a single
  // upload request.
  write_bytes(big, std::string(1'048'577, 'b'));
  session::Session s = remote();
  EXPECT_EQ(key_of(paket::stage(s, big)), "INVALID.package_too_large");

  // A real package made from a realm of the served store, staged remotely
  // and planned by the server.
  local(req::RealmCreate{.realm = 5, .name = "Five", .long_ = ""});
  const fs::path pkg = tmp_ / "five.orvp";
  {
    // The block gives the lock back before the remote calls, which the server answers from this
    // same store.
    auto held = shared().lock();
    ASSERT_TRUE(held);
    auto made = store::paket::package_export(**held, paket::RealmUnit{5}, pkg, store::attach::store_blobs(**held),
                                             "admin");
    ASSERT_TRUE(made) << made.error().to_string();
  }
  auto sha = paket::stage(s, pkg);
  ASSERT_TRUE(sha) << sha.error().to_string();
  // A dry run only plans. The realm the package came from still holds the name "Five", so the plan
  // moves to "Five (2)", and no journal entry is reported.
  auto plan = paket::import(s, *sha, paket::Target{}, true);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(plan->name, "Five (2)");
  EXPECT_TRUE(plan->renamed);
  EXPECT_EQ(plan->journal, std::nullopt);
  // The dry run left the package staged, so the same hash can be imported for real. This time
  // there is a journal entry, and the package is gone from the inbox.
  auto done = paket::import(s, *sha, paket::Target{"Copy of five", 0, 0}, false);
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_TRUE(done->journal);
  EXPECT_FALSE(staged(*sha));
}

}  // namespace
}  // namespace orvalin::server::testutil
