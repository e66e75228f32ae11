// Attachment blobs per session mode against a real server on loopback: the
// blob store and the waiting-upload list of each mode, the attachment
// records (from the mirror in a client session), the local file of one
// attachment and the download of everything missing.
#include "desktop/core/attachments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "core/attach/attach_ops.h"
#include "core/client/drafts.h"
#include "desktop/core/desktop_testutil.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;
using store::attach::Attachment;
using testutil::key_of;

class AttachmentsFx : public testutil::DesktopServerFx {
 protected:
  fs::path served_blob_root() {
    auto served = shared().lock();
    EXPECT_TRUE(served);
    return served ? store::attach::store_blobs(**served).root() : fs::path();
  }
  void drop_server_blob(const std::string& sha) {
    auto served = shared().lock();
    ASSERT_TRUE(served);
    store::attach::store_blobs(**served).remove(sha);
  }
  std::vector<Attachment> server_list(uint64_t realm, uint64_t u) {
    auto served = shared().lock();
    EXPECT_TRUE(served);
    if (!served) return {};
    auto listed = store::attach::attach_list(**served, realm, u);
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<Attachment>{};
  }
  // Subscribes the realm in the client session's drafts and pulls it in.
  void subscribe_and_pull(uint64_t realm) {
    {
      auto d = state().drafts.lock();
      ASSERT_TRUE(d && **d);
      ASSERT_TRUE((**d)->subscribe(realm));
    }
    auto pulled = pull_mirror(state());
    ASSERT_TRUE(pulled) << pulled.error().message;
  }
};

// Each mode's blob store and waiting-upload list. The client slot keeps its
// configuration from the client case on, so every later case also shows
// that it alone does not make a client session.
TEST_F(AttachmentsFx, BlobStoreAndPendingListPerMode) {
  const fs::path conn_blobs = conn_dir_ / "anhaenge";
  const fs::path conn_pending = conn_dir_ / "anhaenge-ausstehend.json";
  struct Case {
    const char* mode;
    std::function<CmdResult<SessionInfo>()> open;  // null: no session
    std::function<fs::path()> blobs;               // null: the error below
    std::optional<fs::path> pending;
    const char* refused = "NOT_AVAILABLE.no_session";
  };
  auto local_root = [this](const char* name) {
    return [this, name] { return store::Store::db_path(tmp_ / name).parent_path() / "anhaenge"; };
  };
  const Case cases[] = {
      {"no session", nullptr, nullptr, std::nullopt},
      {"single", [this] { return open_single("s1"); }, local_root("s1"), std::nullopt},
      {"client", [this] { return connect_client(); }, [&] { return conn_blobs; }, conn_pending},
      {"offline", [this] { return go_offline(); }, [&] { return conn_blobs; }, conn_pending},
      {"server", [this] { return open_hosted(); }, [this] { return served_blob_root(); }, std::nullopt},
      {"local folder after a closed client session", [this] { return open_single("s2"); }, local_root("s2"),
       std::nullopt},
      {"nothing open after a closed client session", nullptr, nullptr, std::nullopt},
      {"remote without a connection folder", [this] { return open_remote_bare(); }, nullptr, std::nullopt,
       "NOT_AVAILABLE.no_local_folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_NO_FATAL_FAILURE(reopen(c.open));
    auto blobs = local_blobs(state());
    if (c.blobs) {
      ASSERT_TRUE(blobs) << blobs.error().message;
      EXPECT_EQ(blobs->root(), c.blobs());
    } else {
      EXPECT_EQ(key_of(blobs), c.refused);
    }
    auto pending = pending_attach(state());
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, c.pending);
  }
}

TEST_F(AttachmentsFx, RecordsComeFromTheMirrorInAClientSession) {
  server_ubahn(3, "eins");
  server_attachment(3, 1, "a.txt", "alpha");
  server_attachment(3, 1, "b.txt", "beta");
  const std::vector<Attachment> two = server_list(3, 1);
  ASSERT_EQ(two.size(), 2u);

  ASSERT_TRUE(connect_client());
  ASSERT_NO_FATAL_FAILURE(subscribe_and_pull(3));
  auto listed = attachments(state(), 3, 1);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, two);
  // Added on the server after the pull: the mirror does not have it yet.
  server_attachment(3, 1, "c.txt", "gamma");
  listed = attachments(state(), 3, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, two);
  ASSERT_TRUE(pull_mirror(state()));
  listed = attachments(state(), 3, 1);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, server_list(3, 1));
  EXPECT_EQ(listed->size(), 3u);

  // Offline the session itself is the mirror; hosted, the served store.
  for (auto open : {std::function<CmdResult<SessionInfo>()>([this] { return go_offline(); }),
                    std::function<CmdResult<SessionInfo>()>([this] { return open_hosted(); })}) {
    ASSERT_TRUE(open());
    listed = attachments(state(), 3, 1);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, server_list(3, 1));
  }
  ASSERT_TRUE(close_session(state()));
  EXPECT_EQ(key_of(attachments(state(), 3, 1)), "NOT_AVAILABLE.no_session");
}

TEST_F(AttachmentsFx, LocalPathDownloadsOnceThenLinks) {
  server_ubahn(3, "eins");
  const std::string content(300'000, 'p');
  const Attachment rec = server_attachment(3, 1, "bild.png", content);
  const Attachment gone = server_attachment(3, 1, "weg.txt", "nicht mehr da");
  ASSERT_NO_FATAL_FAILURE(drop_server_blob(gone.sha256));

  // Offline, never downloaded: only a connection can bring it.
  ASSERT_TRUE(go_offline());
  EXPECT_EQ(key_of(attach_local_path(state(), 3, 1, rec)), "NOT_AVAILABLE.attachment_connect");

  ASSERT_TRUE(connect_client());
  auto first = attach_local_path(state(), 3, 1, rec);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->filename(), "bild.png");
  EXPECT_EQ(orvtest::read_file(*first), content);
  store::attach::Blobs blobs(conn_dir_ / "anhaenge");
  ASSERT_TRUE(blobs.has(rec.sha256));
  // The named file is the blob's content under another name.
  struct stat named {}, held {};
  ASSERT_EQ(::stat(first->c_str(), &named), 0);
  ASSERT_EQ(::stat(blobs.content(rec.sha256)->c_str(), &held), 0);
  EXPECT_EQ(named.st_ino, held.st_ino);

  // With the server's copy gone, a second open can only come from here.
  ASSERT_NO_FATAL_FAILURE(drop_server_blob(rec.sha256));
  auto second = attach_local_path(state(), 3, 1, rec);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, *first);
  // A blob the server no longer has fails with the server's error.
  auto lost = attach_local_path(state(), 3, 1, gone);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().key, "NOT_AVAILABLE.attachment_connect");
  EXPECT_FALSE(blobs.has(gone.sha256));

  // Offline it is at hand now.
  ASSERT_TRUE(go_offline());
  auto offline = attach_local_path(state(), 3, 1, rec);
  ASSERT_TRUE(offline) << offline.error().message;
  EXPECT_EQ(orvtest::read_file(*offline), content);

  // A single-user store that lacks the blob cannot fetch it either.
  ASSERT_TRUE(open_single());
  EXPECT_EQ(key_of(attach_local_path(state(), 3, 1, rec)), "NOT_AVAILABLE.attachment_connect");
  ASSERT_TRUE(close_session(state()));
  EXPECT_EQ(key_of(attach_local_path(state(), 3, 1, rec)), "NOT_AVAILABLE.no_session");
}

TEST_F(AttachmentsFx, FetchAllCountsDownloadsAndSkipsFailures) {
  for (const char* name : {"eins", "zwei", "drei"}) server_ubahn(3, name);
  const Attachment a = server_attachment(3, 1, "a.txt", "alpha");
  const Attachment twin = server_attachment(3, 1, "a-kopie.txt", "alpha");  // same content
  const Attachment c = server_attachment(3, 3, "c.txt", "gamma");
  const Attachment broken = server_attachment(3, 3, "d.txt", "delta");
  ASSERT_EQ(a.sha256, twin.sha256);
  ASSERT_NO_FATAL_FAILURE(drop_server_blob(broken.sha256));

  ASSERT_TRUE(open_single());
  auto none = fetch_all_attachments(state());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  ASSERT_TRUE(connect_client());
  ASSERT_NO_FATAL_FAILURE(subscribe_and_pull(3));
  // u-Bahn 2 has none; u-Bahn 3 is searched all the same. The shared
  // content comes once, the broken record is skipped.
  auto fetched = fetch_all_attachments(state());
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(*fetched, 2u);
  store::attach::Blobs blobs(conn_dir_ / "anhaenge");
  EXPECT_TRUE(blobs.has(a.sha256));
  EXPECT_TRUE(blobs.has(c.sha256));
  EXPECT_FALSE(blobs.has(broken.sha256));
  auto again = fetch_all_attachments(state());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);

  // Offline there is no mirror slot: nothing to fetch, and no error.
  ASSERT_TRUE(go_offline());
  auto offline = fetch_all_attachments(state());
  ASSERT_TRUE(offline);
  EXPECT_EQ(*offline, 0u);
}

}  // namespace
}  // namespace orvalin::desktop
