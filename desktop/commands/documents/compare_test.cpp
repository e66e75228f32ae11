// Comparing u-Bahns of the session and of package files, and the line
// view of one compared cell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/attach/attach_ops.h"
#include "core/backup/package_archive_testutil.h"
#include "core/backup/package_export.h"
#include "desktop/commands/documents/documents.h"
#include "desktop/commands/documents/documents_testutil.h"

namespace orvalin::desktop {
namespace {

using model::Addr;
using model::Lane;
using testutil::field;
using testutil::key_of;
using testutil::kS;

class CompareFx : public testutil::DocsFx {
 protected:
  // Realm 3 of the server with u-Bahns 1 and 2, packed whole.
  void SetUp() override {
    DocsFx::SetUp();
    ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, kS, Lane::NL}, "eins\nzwei\ndrei\n"));
    ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, 2 * kS, Lane::NL}, "bleibt\n"));
    ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 2, kS, Lane::NL}, "andere Linie\n"));
    pack_ = tmp_ / "drei.ovlp";
    auto served = shared().lock();
    ASSERT_TRUE(served);
    auto made = store::paket::package_export(**served, paket::RealmUnit{3}, pack_, store::attach::store_blobs(**served),
                                             "admin");
    ASSERT_TRUE(made) << made.error().to_string();
  }
  SideSpec package(uint64_t u) const { return SideSpec{"package", 0, u, "  " + pack_.string() + "\t"}; }
  static SideSpec ubahn(uint64_t realm, uint64_t u) { return SideSpec{"ubahn", realm, u, ""}; }
  std::filesystem::path pack_;
};

TEST(CompareNoState, DetailBeforeAnyRunAndBadLanes) {
  AppState state;
  EXPECT_EQ(key_of(compare_detail(state, kS, "NL")), "NOT_FOUND.compare");
  auto bad = compare_detail(state, kS, "links");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "INVALID.lane");
  EXPECT_EQ(bad.error().params.at("lane"), "links");
  EXPECT_EQ(key_of(compare_run(state, SideSpec{"ubahn", 3, 1, ""}, SideSpec{"ubahn", 3, 1, ""})),
            "NOT_AVAILABLE.no_session");
}

// A package's first u-Bahn against the hosted store after an edit; the
// detail answers from the kept cells, also after a failing second run.
TEST_F(CompareFx, PackageAgainstTheHostedStore) {
  ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, kS, Lane::NL}, "eins\nZWEI\ndrei\nvier\n"));
  ASSERT_NO_FATAL_FAILURE(server_put(Addr{3, 1, 3 * kS, Lane::NR}, "neu rechts\n"));
  ASSERT_EQ(key_of(open_hosted()), "ok");
  auto r = compare_run(state(), package(0), ubahn(3, 1));
  ASSERT_TRUE(r) << r.error().key << " " << r.error().message;
  EXPECT_EQ(field(*r, "same"), "1");
  EXPECT_EQ(field(*r, "left_cells"), "2");
  EXPECT_EQ(field(*r, "right_cells"), "3");
  EXPECT_EQ(field(*r, "entries"),
            "[{\"added\":2,\"k\":1,\"lane\":\"NL\",\"n\":1,\"removed\":1,\"status\":\"changed\",\"title\":\"eins\","
            "\"v\":100000000},{\"added\":1,\"k\":3,\"lane\":\"NR\",\"n\":1,\"removed\":0,\"status\":\"new\","
            "\"title\":\"neu rechts\",\"v\":300000000}]");
  EXPECT_EQ(field(*r, "attachments"), "[]");

  const std::string lines =
      "{\"lines\":[{\"left\":1,\"op\":\" \",\"right\":1,\"text\":\"eins\"},"
      "{\"left\":2,\"op\":\"-\",\"right\":null,\"text\":\"zwei\"},"
      "{\"left\":null,\"op\":\"+\",\"right\":2,\"text\":\"ZWEI\"},"
      "{\"left\":3,\"op\":\" \",\"right\":3,\"text\":\"drei\"},"
      "{\"left\":null,\"op\":\"+\",\"right\":4,\"text\":\"vier\"},"
      "{\"left\":4,\"op\":\" \",\"right\":5,\"text\":\"\"}]}";
  auto d = compare_detail(state(), kS, " nl ");
  ASSERT_TRUE(d) << d.error().key;
  EXPECT_EQ(d->dump(), lines);
  // A cell on one side only compares against the empty text.
  d = compare_detail(state(), 3 * kS, "NR");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dump(),
            "{\"lines\":[{\"left\":null,\"op\":\"+\",\"right\":1,\"text\":\"neu rechts\"},"
            "{\"left\":1,\"op\":\" \",\"right\":2,\"text\":\"\"}]}");

  // The package holds no u-Bahn 9: the first run's cells stay.
  auto missing = compare_run(state(), package(9), ubahn(3, 1));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "NOT_FOUND.ubahn");
  EXPECT_EQ(missing.error().params, (std::map<std::string, std::string>{{"realm", "0"}, {"u", "9"}}));
  d = compare_detail(state(), kS, "NL");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dump(), lines);
  // u 2 of the package is found by its number.
  r = compare_run(state(), package(2), ubahn(3, 2));
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(field(*r, "same"), "1");
  EXPECT_EQ(field(*r, "entries"), "[]");
}

// Client and offline sessions compare only subscribed realms, from the
// mirror; a remote session without a mirror has no local data at all.
TEST_F(CompareFx, SubscriptionsAndSessionsWithoutLocalData) {
  ASSERT_EQ(key_of(connect_client()), "ok");
  auto refused = compare_run(state(), ubahn(3, 1), package(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().key, "NOT_SUBSCRIBED.realm");
  EXPECT_EQ(refused.error().params.at("realm"), "3");
  ASSERT_NO_FATAL_FAILURE(subscribe_pull(3));
  stop_server();  // the comparison never asks the server
  auto r = compare_run(state(), package(0), ubahn(3, 1));
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(field(*r, "entries"), "[]");
  EXPECT_EQ(field(*r, "same"), "2");

  ASSERT_EQ(key_of(go_offline()), "ok");
  EXPECT_EQ(key_of(compare_run(state(), ubahn(4, 1), package(0))), "NOT_SUBSCRIBED.realm");
  r = compare_run(state(), ubahn(3, 1), ubahn(3, 2));
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(field(*r, "same"), "0");
}

TEST_F(CompareFx, RemoteSessionWithoutMirror) {
  ASSERT_EQ(key_of(open_remote_bare()), "ok");
  EXPECT_EQ(key_of(compare_run(state(), ubahn(3, 1), package(0))), "NOT_AVAILABLE.no_local_folder");
  // A package on both sides needs no session.
  auto r = compare_run(state(), package(1), package(2));
  ASSERT_TRUE(r) << r.error().key;
  EXPECT_EQ(field(*r, "same"), "0");
}

// Package files the front end names: damage, a FIFO and a sparse file far
// over the manifest's limit are refused without reading them whole.
TEST_F(CompareFx, DamagedFifoAndSparsePackages) {
  const std::filesystem::path junk = tmp_ / "junk.ovlp";
  orvtest::write_file(junk, "kein Paket");
  auto bad = compare_run(state(), SideSpec{"package", 0, 0, junk.string()}, package(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "INVALID.package_file");
  EXPECT_EQ(bad.error().params.at("detail"), "magic");
  EXPECT_EQ(key_of(compare_run(state(), SideSpec{"package", 0, 0, (tmp_ / "fehlt").string()}, package(0))),
            "NOT_FOUND.package_file");

  // A sparse file whose manifest claims more than 64 MiB.
  const std::filesystem::path sparse = tmp_ / "sparse.ovlp";
  package_test::Craft craft;
  craft.head();
  craft.entry_head(paket::kKindManifest, "manifest.json", paket::kManifestMax + 1);
  package_test::write_bytes(sparse, craft.text());
  std::filesystem::resize_file(sparse, 512ull << 20);
  bad = compare_run(state(), SideSpec{"package", 0, 0, sparse.string()}, package(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "INVALID.package_file");
  EXPECT_EQ(bad.error().params.at("detail"), "manifest size");

  // A FIFO: whatever a writer sends is read as a stream and refused.
  const std::filesystem::path fifo = tmp_ / "fifo.ovlp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    int fd = -1;
    while (!done.load() && fd < 0) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::yield();
    }
    if (fd < 0) return;
    const std::string bytes = std::string("OVLP\x00\x09", 6) + " und mehr";
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  });
  bad = compare_run(state(), SideSpec{"package", 0, 0, fifo.string()}, package(0));
  done = true;
  writer.join();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().key, "INVALID.package_file");
  EXPECT_NE(bad.error().params.at("detail"), "");
}

}  // namespace
}  // namespace orvalin::desktop
