/*
 * Pins the byte layout of package archives and how write_archive, unpack and read_manifest treat
 * good, damaged and missing input. Broken archives, and the expected bytes of a good one, are put
 * together by hand with Craft, so reader and writer are held to the layout and not merely to each
 * other. Refusals are compared as text through coded(), where a success reads "<ok>". The later
 * tests turn to writes that fail or are cut off at successive points.
 */
#include "core/backup/package_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/backup/package_archive_testutil.h"
#include "core/backup/package_write.h"
#include "core/store/error_testutil.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "testing/testing.h"

namespace orvalin::paket {
namespace {

namespace fsys = std::filesystem;
using error_test::coded;
using package_test::Craft;
using package_test::sha_of;
using package_test::write_bytes;

// Folders that look like work folders.
int work_folders(const fsys::path& base) {
  int n = 0;
  // A base that does not exist counts as no folders; directory_iterator would throw on it.
  if (!fsys::exists(base)) return 0;
  for (const auto& e : fsys::directory_iterator(base))
    if (e.path().filename().string().rfind(kWorkPrefix, 0) == 0) ++n;
  return n;
}

TEST(PackageArchive, WrittenBytesFollowTheLayout) {
  orvtest::TempDir dir;
  write_bytes(dir / "content", "CONTENT");
  write_bytes(dir / "blob", "hello");
  const Manifest m = package_test::manifest_with({"hello"});
  ASSERT_TRUE(m.attachments.size() == 1);
  auto size = write_archive(dir / "p.orvp", m, dir / "content", {{m.attachments[0].sha256, 5, dir / "blob"}});
  ASSERT_TRUE(size) << size.error().to_string();

  Craft c;
  c.head();
  c.entry(kKindManifest, "manifest.json", *m.to_val().to_json());
  c.entry(kKindContent, "inhalt.orvx", "CONTENT");
  c.entry(kKindAttachment, m.attachments[0].sha256, "hello");
  c.end();
  // Sealing comes last because the digest covers all bytes appended so far, the end marker
  // included.
  c.seal();
  const std::string on_disk = orvtest::read_file(dir / "p.orvp");
  EXPECT_EQ(on_disk, c.text());
  EXPECT_EQ(*size, on_disk.size());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "p.orvp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PackageArchive, UnpackGivesManifestContentAndBlobsAndRemovesFolderWhenDropped) {
  orvtest::TempDir dir;
  write_bytes(dir / "content", "CONTENT");
  const Manifest m = package_test::manifest_with({"one", "two"});
  write_bytes(dir / "b1", "one");
  write_bytes(dir / "b2", "two");
  ASSERT_TRUE(write_archive(dir / "p", m, dir / "content",
                            {{sha_of("one"), 3, dir / "b1"}, {sha_of("two"), 3, dir / "b2"}}));
  // An archive without attachments: the end marker follows the content.
  const Manifest bare = package_test::manifest_with({});
  ASSERT_TRUE(write_archive(dir / "bare", bare, dir / "content", {}));

  // Declared outside the block, so the folder's path is still known after u is gone and the folder
  // should have been removed with it.
  fsys::path kept;
  {
    auto u = unpack(dir / "p", dir / "work");
    ASSERT_TRUE(u) << u.error().to_string();
    EXPECT_EQ(u->manifest, m);
    EXPECT_EQ(orvtest::read_file(u->content()), "CONTENT");
    EXPECT_EQ(orvtest::read_file(u->blob(sha_of("one"))), "one");
    EXPECT_EQ(orvtest::read_file(u->blob(sha_of("two"))), "two");
    struct stat st {};
    ASSERT_EQ(::stat(u->dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(u->content().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kept = u->dir;
    EXPECT_EQ(read_manifest(dir / "p").value(), u->manifest);
  }
  EXPECT_FALSE(fsys::exists(kept));
  auto b = unpack(dir / "bare", dir / "work");
  ASSERT_TRUE(b) << b.error().to_string();
  // is_empty throws on a missing path, so this also requires that the attachment folder is created
  // when there is nothing to put in it.
  EXPECT_TRUE(fsys::is_empty(b->dir / kAttachFolder));
  EXPECT_EQ(read_manifest(dir / "bare").value(), bare);
}

// Each case gives an archive and the exact error wanted for it. Where a case stops right after a
// faulty entry, without end() and seal(), the reader has to refuse at that entry; reading on would
// give "truncated" instead.
TEST(PackageArchive, DamagedArchivesAreRefusedWithTheirDetailAndLeaveNoWorkFolder) {
  const Manifest m = package_test::manifest_with({"hello"});
  const std::string json = *m.to_val().to_json();
  const std::string sha = sha_of("hello");
  const std::string other = sha_of("other");
  Manifest bad_f = m;
  std::string bad_json = json;
  // Both texts are 15 characters long and differ only in the last one, so the JSON stays well
  // formed and the refusal comes from the manifest's format check, not from parsing.
  bad_json.replace(bad_json.find("orvalin-paket-1"), 15, "orvalin-paket-2");

  // Each case builds on a valid archive of manifest, content and attachment.
  struct Case {
    const char* name;
    std::function<void(Craft&)> build;
    std::string want;
  };
  // Without the attachment the archive stops after the content, so a case can add a third entry of
  // its own.
  auto standard = [&](Craft& c, bool with_attachment = true) {
    c.head();
    c.entry(kKindManifest, "manifest.json", json);
    c.entry(kKindContent, "inhalt.orvx", "CONTENT");
    if (with_attachment) c.entry(kKindAttachment, sha, "hello");
  };
  const std::string file = "INVALID.package_file detail=";
  // A literal that must keep its zero bytes is passed with its length, 6 for the header, because a
  // plain one ends at the first zero: the short header case holds only the 4 bytes "OVLP".
  const std::vector<Case> cases = {
      {"valid", [&](Craft& c) { standard(c); c.end(); c.seal(); }, "<ok>"},
      {"manifest under another name", [&](Craft& c) {
         // The names of the manifest and content entries are free: "x" and "y" are accepted, since
         // the kind byte tells these entries apart.
         c.head(); c.entry(kKindManifest, "x", json); c.entry(kKindContent, "y", "CONTENT");
         c.entry(kKindAttachment, sha, "hello"); c.end(); c.seal(); }, "<ok>"},
      {"empty", [&](Craft&) {}, file + "header"},
      {"short header", [&](Craft& c) { c.raw("OVLP\x00"); }, file + "header"},
      {"magic", [&](Craft& c) { c.raw(std::string("OVLQ\x00\x01", 6)); standard(c); c.end(); c.seal(); }, file + "magic"},
      {"version 2", [&](Craft& c) { c.raw(std::string("OVLP\x00\x02", 6)); c.end(); c.seal(); }, file + "version"},
      {"content first", [&](Craft& c) { c.head(); c.entry(kKindContent, "c", "x"); }, file + "entry order"},
      {"attachment before content", [&](Craft& c) {
         c.head(); c.entry(kKindManifest, "m", json); c.entry(kKindAttachment, sha, "hello"); }, file + "entry order"},
      {"second manifest", [&](Craft& c) { standard(c, false); c.entry(kKindManifest, "m", json); }, file + "entry order"},
      {"second content", [&](Craft& c) { standard(c, false); c.entry(kKindContent, "c", "x"); }, file + "entry order"},
      {"unknown kind", [&](Craft& c) { standard(c); c.entry(7, "z", ""); }, file + "entry order"},
      {"entry name not utf8", [&](Craft& c) { c.head(); c.entry(kKindManifest, "\xff", json); }, file + "entry name"},
      {"manifest over 64 MiB", [&](Craft& c) { c.head(); c.entry_head(kKindManifest, "m", kManifestMax + 1); },
       file + "manifest size"},
      {"manifest not utf8", [&](Craft& c) { c.head(); c.entry(kKindManifest, "m", "{\"\xff\":1}"); },
       file + "manifest utf8"},
      {"manifest not json", [&](Craft& c) { c.head(); c.entry(kKindManifest, "m", "{"); }, file + "manifest json"},
      {"manifest of another format", [&](Craft& c) { c.head(); c.entry(kKindManifest, "m", bad_json); },
       "INVALID.package_manifest detail=f"},
      {"attachment not listed", [&](Craft& c) { standard(c, false); c.entry(kKindAttachment, other, "other"); },
       file + "attachment not listed"},
      {"attachment name in upper case", [&](Craft& c) {
         // The upper-case digits stand for the same digest, but the name is compared as text with
         // the one in the manifest.
         standard(c, false); std::string up = sha; for (char& ch : up) ch = static_cast<char>(std::toupper(ch));
         c.entry(kKindAttachment, up, "hello"); }, file + "attachment not listed"},
      {"attachment of another size", [&](Craft& c) { standard(c, false); c.entry(kKindAttachment, sha, "hell"); },
       file + "attachment size"},
      {"attachment twice", [&](Craft& c) { standard(c); c.entry(kKindAttachment, sha, "hello"); },
       file + "attachment size"},
      {"attachment bytes changed", [&](Craft& c) { standard(c, false); c.entry(kKindAttachment, sha, "jello"); c.end(); c.seal(); },
       "CONFLICT.package_attachment_checksum sha256=" + sha},
      {"content byte changed after sealing", [&](Craft& c) { standard(c); c.end(); c.seal(); c.flip_at("CONTENT", 6); },
       "CONFLICT.package_checksum"},
      {"trailing byte", [&](Craft& c) { standard(c); c.end(); c.seal(); c.raw("x"); }, file + "trailing bytes"},
      {"cut inside the digest", [&](Craft& c) { standard(c); c.end(); c.seal(); c.cut(5); }, file + "truncated"},
      {"cut inside the content", [&](Craft& c) { c.head(); c.entry(kKindManifest, "m", json);
         c.entry_head(kKindContent, "c", 100); c.raw("short"); }, file + "truncated"},
      {"cut inside a size", [&](Craft& c) { c.head(); c.raw(std::string("\x01\x00\x01m\x00\x00", 6)); }, file + "truncated"},
      {"no end marker", [&](Craft& c) { standard(c); }, file + "truncated"},
      {"no content entry", [&](Craft& c) { c.head(); c.entry(kKindManifest, "m", json); c.end(); c.seal(); },
       file + "incomplete"},
      {"listed attachment missing", [&](Craft& c) { standard(c, false); c.end(); c.seal(); }, file + "incomplete"},
      {"no manifest", [&](Craft& c) { c.head(); c.end(); c.seal(); }, file + "manifest missing"},
  };
  orvtest::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Craft c;
    k.build(c);
    write_bytes(dir / "a", c.text());
    auto u = unpack(dir / "a", dir / "work");
    EXPECT_EQ(coded(u), k.want);
    // On success u still owns its work folder, so the count would not be 0 there. After a refusal
    // nothing may be left, from this case or an earlier one.
    if (!u) {
      EXPECT_EQ(work_folders(dir / "work"), 0);
    }
  }
  EXPECT_EQ(coded(unpack(dir / "missing", dir / "work")),
            "NOT_FOUND.package_file path=" + (dir / "missing").string());
  EXPECT_EQ(work_folders(dir / "work"), 0);
}

// read_manifest stops after the first entry: no content, end marker or digest is needed, and the
// bytes that follow are not looked at. The file accepted here would be refused by unpack.
TEST(PackageArchive, ReadManifestChecksOnlyHeaderAndManifestEntry) {
  const Manifest m = package_test::manifest_with({});
  const std::string json = *m.to_val().to_json();
  const std::string file = "INVALID.package_file detail=";
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  auto head_with = [](std::string_view rest) { return std::string("OVLP\x00\x01", 6) + std::string(rest); };
  Craft good;
  good.head();
  good.entry(kKindManifest, "anything", json);
  good.raw("garbage after the manifest is never read");
  Craft big;
  big.head();
  // Only the announced size is there, one byte over the limit, and no data. The error must be the
  // size and not "truncated", which shows that the limit is checked before the data is read.
  big.entry_head(kKindManifest, "m", kManifestMax + 1);
  // Here the first seven bytes are judged together: six are too short a header, and version 2 or a
  // first entry of another kind both give "magic", where unpack tells them apart. After the header
  // come kind (1 byte), name length (2), name, size (8) and data. One cut case announces a name of
  // 5 bytes and holds 2, the other announces 9 bytes of data and holds 2.
  const std::vector<Case> cases = {
      {"manifest then garbage", good.text(), "<ok>"},
      {"six bytes", head_with(""), file + "header"},
      {"seventh byte not 1", head_with("\x02"), file + "magic"},
      {"version 2", std::string("OVLP\x00\x02\x01", 7), file + "magic"},
      {"cut in name", head_with(std::string("\x01\x00\x05" "ab", 5)), file + "truncated"},
      {"cut in data", head_with(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09{}", 13)), file + "truncated"},
      {"too large", big.text(), file + "manifest size"},
      {"not json", head_with(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01{", 13)), file + "manifest json"},
  };
  orvtest::TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    write_bytes(dir / "a", k.bytes);
    EXPECT_EQ(coded(read_manifest(dir / "a")), k.want);
  }
  EXPECT_EQ(coded(read_manifest(dir / "none")), "NOT_FOUND.package_file path=" + (dir / "none").string());
}

TEST(PackageArchive, ManifestOfExactly64MiBIsRead) {
  Manifest m = package_test::manifest_with({});
  // With the name emptied, bare is the JSON size without it. Each 'a' adds exactly one byte, as it
  // needs no escape, so kManifestMax - bare of them land on the limit.
  m.realm_name.clear();
  const size_t bare = m.to_val().to_json()->size();
  m.realm_name.assign(kManifestMax - bare, 'a');
  const std::string json = *m.to_val().to_json();
  ASSERT_EQ(json.size(), kManifestMax);
  orvtest::TempDir dir;
  Craft c;
  c.head();
  c.entry(kKindManifest, "m", json);
  write_bytes(dir / "a", c.text());
  c = Craft();
  auto r = read_manifest(dir / "a");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->realm_name.size(), m.realm_name.size());
}

TEST(PackageArchive, FailedWriteLeavesNoPartAndKeepsTheOldTarget) {
  orvtest::TempDir dir;
  write_bytes(dir / "content", "CONTENT");
  write_bytes(dir / "blob", "hello");
  const Manifest m = package_test::manifest_with({"hello"});
  const std::string sha = sha_of("hello");
  struct Case {
    const char* name;
    std::vector<AttachmentFile> attachments;
    fsys::path content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"blob of another size", {{sha, 6, dir / "blob"}}, dir / "content",
       "CONFLICT.package_attachment_changed sha256=" + sha},
      {"blob missing", {{sha, 5, dir / "gone"}}, dir / "content", "not coded: IO_ERROR"},
      {"content missing", {}, dir / "gone", "not coded: IO_ERROR"},
  };
  // The pass without an old archive has to come first, because the second one leaves "p" in the
  // shared folder.
  for (bool old_target : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (old_target ? " over an old archive" : ""));
      if (old_target) write_bytes(dir / "p", "old archive");
      auto r = write_archive(dir / "p", m, k.content, k.attachments);
      // Only as many characters as the case gives are compared, so the rest of an I/O error's text
      // is left open.
      EXPECT_EQ(coded(r).substr(0, k.want.size()), k.want);
      EXPECT_FALSE(fsys::exists(dir / "p.part"));
      if (old_target)
        EXPECT_EQ(orvtest::read_file(dir / "p"), "old archive");
      else
        EXPECT_FALSE(fsys::exists(dir / "p"));
    }
  }
  // A stale ".part" of a crashed run does not stop the next write.
  write_bytes(dir / "p.part", "stale");
  EXPECT_TRUE(write_archive(dir / "p", m, dir / "content", {{sha, 5, dir / "blob"}}));
  EXPECT_FALSE(fsys::exists(dir / "p.part"));
  EXPECT_TRUE(unpack(dir / "p", dir / "work"));
}

// The size stands ahead of the data in an entry, so a source that no longer fits it cannot be
// followed: too few bytes are an error, surplus bytes are left out.
TEST(PackageArchive, EntryOfAFileThatShrankIsASourceChange) {
  orvtest::TempDir dir;
  write_bytes(dir / "f", "abc");
  auto fd = orvdb::fileutil::open_file((dir / "f").string(), O_RDONLY);
  ASSERT_TRUE(fd);
  auto out = orvdb::fileutil::create_exclusive((dir / "o").string());
  ASSERT_TRUE(out);
  HashWriter w(out->get(), (dir / "o").string());
  EXPECT_EQ(coded(entry_from_reader(w, kKindContent, "c", 4, fd->get())), "CONFLICT.package_source_changed");
  // A file that grew contributes only the size announced.
  auto fd2 = orvdb::fileutil::open_file((dir / "f").string(), O_RDONLY);
  HashWriter w2(out->get(), (dir / "o").string());
  ASSERT_TRUE(entry_from_reader(w2, kKindContent, "c", 2, fd2->get()));
  // Kind 1, name length 2, name 1, size 8 and data 2 make 14 bytes; the third byte of "abc" is not
  // taken.
  EXPECT_EQ(w2.count(), 1u + 2 + 1 + 8 + 2);
}

// A cut at every point of a write: the target is the old archive or the
// complete new one, never a mixture, and a ".part" never becomes the target.
TEST(PackageArchive, CrashAtAnyPointLeavesOldOrCompleteArchive) {
  orvtest::TempDir dir;
  write_bytes(dir / "content", std::string(20'000, 'c'));
  write_bytes(dir / "blob", "hello");
  const Manifest m = package_test::manifest_with({"hello"});
  const std::vector<AttachmentFile> blobs = {{sha_of("hello"), 5, dir / "blob"}};
  // An undisturbed write gives the reference. Comparing with it byte for byte relies on the same
  // manifest and sources giving the same archive again; the manifest's time is a fixed value, not
  // the clock.
  ASSERT_TRUE(write_archive(dir / "new", m, dir / "content", blobs));
  const std::string fresh = orvtest::read_file(dir / "new");
  const std::string old = "the archive from before";

  uint64_t completed = 0;
  // The cut moves one point further each round until a write ends before reaching it. The 200 only
  // bounds the loop; the check at the end fails if that was too few.
  for (uint64_t point = 1; point < 200; ++point) {
    for (uint64_t seed : {0ull, 1ull, 2ull}) {
      SCOPED_TRACE("point " + std::to_string(point) + " seed " + std::to_string(seed));
      // Every run starts from the old archive and without a ".part", so nothing carries over from
      // the run before.
      write_bytes(dir / "p", old);
      fsys::remove(dir / "p.part");
      orvdb::platform::NoSyncFs nosync;
      orvdb::platform::FaultFs fault(nosync);
      // PointFs sits on FaultFs, which sits on NoSyncFs; at the chosen point the callback makes
      // FaultFs crash. Seed 0 takes crash_to_synced, the other seeds vary crash_random.
      orvdb::platform::PointFs points(fault, point, [seed](orvdb::platform::FaultFs& f) {
        if (seed == 0)
          f.crash_to_synced();
        else
          f.crash_random(seed);
      });
      {
        orvdb::platform::ScopedFs scoped(points);
        (void)write_archive(dir / "p", m, dir / "content", blobs);
        points.fire();
      }
      const std::string now = orvtest::read_file(dir / "p");
      EXPECT_TRUE(now == old || now == fresh) << "target holds " << now.size() << " bytes";
      if (points.points() < point) ++completed;
    }
    // Checked after the seed loop, so the last point is still run with all three seeds.
    if (completed > 0) break;
  }
  EXPECT_GT(completed, 0u) << "the matrix never reached the end of the write";
}

}  // namespace
}  // namespace orvalin::paket
