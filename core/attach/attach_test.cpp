/*
 * Tests the name rules, the record forms and the blob store against real files in temporary
 * folders. Most blob tests build a BlobFx, drive a transfer or import through Blobs, and then
 * check the files themselves for content, mode or absence. Failures are compared as short strings
 * through outcome and key_of. The last tests disturb a transfer with planted links, injected file
 * system errors and a killed child process, and check that no wrong content appears and, for the
 * errors and the kill, that the transfer can still be completed.
 */
#include "core/attach/attach.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::store::attach {
namespace {

namespace fsys = std::filesystem;
using orvdb::val::Val;
using Bytes = std::vector<uint8_t>;

// SHA-256 of zero bytes. It serves as the real digest of the empty file, as a well-formed value in
// record tests, and as a blob that is not in the store.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Message errors are told apart by their key, such as "INVALID.sha256"; other kinds fall back to
// their code, such as "IO_ERROR".
std::string key_of(const error::Error& e) {
  const auto* m = e.get_if<error::Error::Msg>();
  return m ? m->key : e.code();
}
template <class T>
std::string outcome(const Result<T>& r) {
  // The angle brackets keep success from looking like an error key.
  return r ? std::string("<ok>") : key_of(r.error());
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string sha_of(const Bytes& b) { return orvdb::crypto::sha256_hex(b); }

// The fixed seed gives the same bytes in each run, so a failure can be repeated; different seeds
// stand for different contents.
Bytes random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

void write_file(const fsys::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes read_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

mode_t mode_of(const fsys::path& p) {
  // lstat reports on a link itself, so a link in place of the file would not pass with the mode of
  // its target.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The order of the members matters: blobs takes its root from dir, which must be constructed
// first.
struct BlobFx {
  orvtest::TempDir dir;
  Blobs blobs{dir / "anhaenge"};
};

TEST(AttachNames, CleanExecutableSame) {
  // A null second entry means that the name must be refused. Both slash and backslash separate
  // components, while the colon in "a:b?.txt" is not a separator and becomes an underscore.
  const std::pair<const char*, const char*> clean[] = {
      {"C:\\Users\\x\\Bericht.pdf", "Bericht.pdf"}, {"/tmp/Bericht.pdf", "Bericht.pdf"},
      {"a:b?.txt", "a_b_.txt"},                      {"  Notiz .md ", "Notiz .md"},
      {"..", nullptr}, {".", nullptr}, {"  ", nullptr}, {"_inhalt", nullptr}, {"dir/_inhalt", nullptr}, {"x/", nullptr},
  };
  for (const auto& [in, want] : clean) {
    auto r = clean_name(in);
    if (want) {
      ASSERT_TRUE(r) << in;
      EXPECT_EQ(*r, want) << in;
    } else {
      ASSERT_FALSE(r) << in;
      EXPECT_EQ(key_of(r.error()), "INVALID.file_name") << in;
      const auto* m = r.error().get_if<error::Error::Msg>();
      // The error carries the name as it was given, so "dir/_inhalt" is reported whole and not as
      // its last component.
      EXPECT_EQ(m->params, (error::Params{{"name", in}})) << in;
    }
  }
  // The last suffix decides, after trailing dots and blanks: "install.sh." counts as a script. In
  // the list below, "notes.exe.txt" ends in a harmless suffix and the leading dot of ".bashrc"
  // starts no suffix.
  for (const char* yes : {"Setup.EXE", "install.sh.", "x.appref-ms", "Tool.app", "Setup.EXE ", "run.sh", ".bashrc.sh",
                          "a/b\\c.PY"})
    EXPECT_TRUE(is_executable_name(yes)) << yes;
  for (const char* no : {"notes.exe.txt", "archive.tar.gz", "README", ".bashrc", "exe", "x.", ""})
    EXPECT_FALSE(is_executable_name(no)) << no;
  EXPECT_TRUE(same_name(" Bericht.PDF ", "bericht.pdf"));
  // Lower-casing has to reach beyond ASCII for this pair.
  EXPECT_TRUE(same_name("ÄRGER.txt", "ärger.txt"));
  EXPECT_FALSE(same_name("a.txt", "b.txt"));
}

TEST(AttachRecords, CellAndValueForms) {
  Attachment a{7, "Bericht.pdf", 1234, kEmptySha, 3, "anna", 1700000000000};
  // Compared as a whole string, because this text is what the store holds: a change of key order
  // or spelling would show here. The id 7 is missing from it, so from_cell is handed the id
  // separately.
  EXPECT_EQ(a.to_cell(),
            "{\"anchor\":3,\"f\":\"orvalin-attach-1\",\"name\":\"Bericht.pdf\",\"sha256\":\"" + kEmptySha +
                "\",\"size\":1234,\"ts_ms\":1700000000000,\"user\":\"anna\"}");
  EXPECT_EQ(Attachment::from_cell(7, a.to_cell()), a);
  Attachment whole = a;
  whole.anchor.reset();
  // A record for the whole u-Bahn writes its anchor as null and does not leave the key out.
  EXPECT_NE(whole.to_cell().find("\"anchor\":null"), std::string::npos);
  EXPECT_EQ(Attachment::from_cell(7, whole.to_cell()), whole);
  EXPECT_EQ(Attachment::from_val(a.to_val()), a);

  struct Case {
    const char* text;
    bool record;
  };
  // The format tag decides: an object with nothing but the right tag is a record, while one with a
  // name and no tag, or with another tag, is not.
  const Case cells[] = {
      {"not json", false},
      {"[1]", false},
      {R"({"f":"orvalin-attach-2","name":"x"})", false},
      {R"({"name":"x"})", false},
      {R"({"f":"orvalin-attach-1"})", true},
  };
  for (const Case& c : cells) EXPECT_EQ(Attachment::from_cell(1, c.text).has_value(), c.record) << c.text;
  // Unusable fields fall back one by one without spoiling the record: size -5 and the text "x"
  // become 0, the number 7 as a name becomes empty, and anchor 0 becomes none.
  auto odd = Attachment::from_cell(2, R"({"f":"orvalin-attach-1","anchor":0,"size":-5,"ts_ms":"x","name":7})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(*odd, (Attachment{2, "", 0, "", std::nullopt, "", 0}));

  // In this form the id comes from the value itself, so a negative or missing one leaves no record
  // to build.
  Val no_id = a.to_val();
  no_id.set("id", Val(-1));
  EXPECT_FALSE(Attachment::from_val(no_id));
  no_id.remove("id");
  EXPECT_FALSE(Attachment::from_val(no_id));
}

TEST(AttachBlobs, ChunkedTransferRules) {
  BlobFx fx;
  const Bytes content = random_bytes(10, 1);
  const std::string sha = sha_of(content);
  auto chunk = [&](uint64_t off, size_t n) { return std::span<const uint8_t>(content.data() + off, n); };

  EXPECT_EQ(outcome(fx.blobs.write_chunk("ABC", 10, 0, chunk(0, 3))), "INVALID.sha256");
  ASSERT_EQ(outcome(fx.blobs.write_chunk(sha, 10, 0, chunk(0, 3))), "<ok>");
  EXPECT_EQ(fx.blobs.partial(sha), 3u);
  EXPECT_EQ(mode_of(fx.blobs.part(sha)), 0600u);
  // Three bytes are held, so a chunk at offset 5 would leave a gap. The refusal returns the 3 so
  // that the sender knows where to go on.
  auto off5 = fx.blobs.write_chunk(sha, 10, 5, chunk(5, 2));
  ASSERT_FALSE(off5);
  EXPECT_EQ(key_of(off5.error()), "CONFLICT.chunk_offset");
  EXPECT_EQ(off5.error().get_if<error::Error::Msg>()->params, (error::Params{{"have", "3"}}));
  // The offset 3 is right this time, but 3 + 8 = 11 goes past the announced 10 bytes.
  const Bytes eight(8, 1);
  EXPECT_EQ(outcome(fx.blobs.write_chunk(sha, 10, 3, eight)), "INVALID.chunk_beyond_size");
  // A restart at 0 starts afresh.
  ASSERT_EQ(outcome(fx.blobs.write_chunk(sha, 10, 0, chunk(0, 4))), "<ok>");
  EXPECT_EQ(fx.blobs.partial(sha), 4u);
  // 4 + 6 = 10 reaches the announced size, so this chunk also runs the digest check and puts the
  // content in place.
  auto done = fx.blobs.write_chunk(sha, 10, 4, chunk(4, 6));
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
  EXPECT_TRUE(fx.blobs.has(sha));
  // The finished file was moved out of "_teile", so nothing partial remains.
  EXPECT_EQ(fx.blobs.partial(sha), 0u);
  EXPECT_EQ(read_file(*fx.blobs.content(sha)), content);
  EXPECT_EQ(mode_of(*fx.blobs.content(sha)), 0400u);
  EXPECT_EQ(mode_of(fx.blobs.sha_dir(sha)), 0700u);
  EXPECT_EQ(mode_of(fx.blobs.root()), 0700u);
  // Present: answered at once.
  auto again = fx.blobs.write_chunk(sha, 10, 7, chunk(0, 1));
  // Offset 7 and a byte that belongs at offset 0 do no harm here: without prove, a present blob is
  // answered before either matters.
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);

  // Wrong content: the partial file goes, the next try starts at 0.
  const Bytes other = random_bytes(6, 2);
  const std::string claimed = sha_of(random_bytes(6, 3));
  // All 6 bytes arrive in one chunk, so the digest is checked at once, against a claim made from
  // other bytes.
  EXPECT_EQ(outcome(fx.blobs.write_chunk(claimed, 6, 0, other)), "CONFLICT.checksum");
  EXPECT_FALSE(fx.blobs.has(claimed));
  EXPECT_EQ(fx.blobs.partial(claimed), 0u);
  EXPECT_FALSE(fsys::exists(fx.blobs.part(claimed)));

  // A zero-byte file completes with an empty chunk.
  auto empty = fx.blobs.write_chunk(kEmptySha, 0, 0, {});
  ASSERT_TRUE(empty) << outcome(empty);
  EXPECT_TRUE(*empty);
  EXPECT_TRUE(fx.blobs.has(kEmptySha));

  // Upper-case hex is refused everywhere, also where the blob exists.
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(fx.blobs.has(upper));
  // A digest shaped like a path is treated as invalid and gives 0, not the size of something
  // outside the root.
  EXPECT_EQ(fx.blobs.partial("../../x"), 0u);
}

TEST(AttachBlobs, ReadImportAdoptPathRemove) {
  BlobFx fx;
  // 5,242,897 bytes, more than kChunkMax, so a single read cannot return the file and the cap
  // becomes visible below.
  const Bytes big = random_bytes(5 * 1048576 + 17, 4);
  write_file(fx.dir / "src.bin", big);
  auto imported = fx.blobs.import_file(fx.dir / "src.bin");
  ASSERT_TRUE(imported) << outcome(imported);
  const std::string sha = imported->first;
  EXPECT_EQ(sha, sha_of(big));
  EXPECT_EQ(imported->second, big.size());
  EXPECT_EQ(*hash_file(fx.dir / "src.bin"), sha);

  auto first = fx.blobs.read_chunk(sha, 0, 10'000'000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kChunkMax);
  EXPECT_TRUE(std::equal(first->begin(), first->end(), big.begin()));
  // Only 5 bytes are left at this offset, so 5 come back although 100 were asked for.
  auto tail = fx.blobs.read_chunk(sha, big.size() - 5, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, Bytes(big.end() - 5, big.end()));
  // Reading past the end is no error but gives an empty piece.
  EXPECT_TRUE(fx.blobs.read_chunk(sha, big.size() + 10, 100)->empty());
  EXPECT_TRUE(fx.blobs.read_chunk(sha, 0, 0)->empty());
  EXPECT_EQ(outcome(fx.blobs.read_chunk(kEmptySha, 0, 1)), "NOT_FOUND.attachment_file");
  EXPECT_EQ(outcome(fx.blobs.read_chunk("zz", 0, 1)), "INVALID.sha256");

  // Importing the same bytes again keeps the one content.
  auto twice = fx.blobs.import_file(fx.dir / "src.bin");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->first, sha);
  // An import that finds its content present must also clear away its own working file.
  EXPECT_TRUE(fsys::is_empty(fx.blobs.root() / "_teile"));

  // Named copies: two names, one folder; asked again, the same link.
  auto a = fx.blobs.path(sha, "/x/Bericht.pdf");
  auto b = fx.blobs.path(sha, "Kopie.pdf");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->parent_path(), fx.blobs.sha_dir(sha));
  EXPECT_EQ(b->parent_path(), fx.blobs.sha_dir(sha));
  // The earlier call passed "/x/Bericht.pdf", which is cleaned to this name, so both lead to the
  // same path.
  EXPECT_EQ(*fx.blobs.path(sha, "Bericht.pdf"), *a);
  EXPECT_EQ(read_file(*b), big);
  // This name belongs to the content file in the same folder, so a named copy may not take it.
  EXPECT_EQ(outcome(fx.blobs.path(sha, "_inhalt")), "INVALID.file_name");
  EXPECT_EQ(outcome(fx.blobs.path(kEmptySha, "x")), "NOT_FOUND.attachment_not_here");
  // A link planted under a name is never handed out.
  ASSERT_EQ(::symlink("/etc/passwd", (fx.blobs.sha_dir(sha) / "evil.txt").c_str()), 0);
  EXPECT_EQ(outcome(fx.blobs.path(sha, "evil.txt")), "IO_ERROR");

  // adopt copies in without hashing; a present blob is left alone.
  const Bytes small = bytes_of("hello");
  write_file(fx.dir / "h.txt", small);
  ASSERT_EQ(outcome(fx.blobs.adopt(sha_of(small), fx.dir / "h.txt")), "<ok>");
  EXPECT_EQ(read_file(*fx.blobs.content(sha_of(small))), small);
  // The source does not exist, yet the call succeeds, because the blob is present and needs no
  // copy.
  ASSERT_EQ(outcome(fx.blobs.adopt(sha_of(small), fx.dir / "missing")), "<ok>");
  EXPECT_EQ(outcome(fx.blobs.adopt("bad", fx.dir / "h.txt")), "INVALID.sha256");

  fx.blobs.remove(sha);
  EXPECT_FALSE(fx.blobs.has(sha));
  EXPECT_FALSE(fsys::exists(fx.blobs.sha_dir(sha)));
  fx.blobs.remove("../..");  // does nothing
  // Still there, so the path-like digest did not lead the deletion out of the blob root.
  EXPECT_TRUE(fsys::exists(fx.dir / "src.bin"));
}

// A partial file or folder replaced by a link is refused, never followed.
TEST(AttachBlobs, LinksUnderTheRootAreRefused) {
  BlobFx fx;
  const Bytes content = bytes_of("abc");
  const std::string sha = sha_of(content);
  // Three of six announced bytes leave the transfer open, so its partial file exists and can be
  // swapped for a link.
  ASSERT_TRUE(fx.blobs.write_chunk(sha, 6, 0, content));  // creates "_teile"
  ::unlink(fx.blobs.part(sha).c_str());
  write_file(fx.dir / "victim", bytes_of("keep"));
  ASSERT_EQ(::symlink((fx.dir / "victim").c_str(), fx.blobs.part(sha).c_str()), 0);
  // With the size now 3, this chunk would complete the transfer. Following the link would
  // overwrite the victim file, which the next check rules out.
  EXPECT_FALSE(fx.blobs.write_chunk(sha, 3, 0, content));
  EXPECT_EQ(read_file(fx.dir / "victim"), bytes_of("keep"));

  fsys::create_directories(fx.dir / "elsewhere");
  // Blob folders are grouped by the first two digits of the digest, which are "ba" for "abc". With
  // that level replaced by a link, an import would place its content outside the root.
  ASSERT_EQ(::symlink((fx.dir / "elsewhere").c_str(), (fx.blobs.root() / sha.substr(0, 2)).c_str()), 0);
  write_file(fx.dir / "c.bin", content);
  EXPECT_FALSE(fx.blobs.import_file(fx.dir / "c.bin"));
  EXPECT_TRUE(fsys::is_empty(fx.dir / "elsewhere"));
}

// A failing write or sync during the last chunk never leaves a content.
TEST(AttachBlobs, FailuresLeaveNoContent) {
  using orvdb::platform::FaultFs;
  const Bytes content = random_bytes(1000, 9);
  const std::string sha = sha_of(content);
  for (FaultFs::Op op : {FaultFs::Op::Write, FaultFs::Op::Sync, FaultFs::Op::Rename}) {
    // A new folder for each kind of failure, so that no round finds a blob or partial file from
    // the one before.
    BlobFx fx;
    ASSERT_TRUE(fx.blobs.write_chunk(sha, 1000, 0, std::span<const uint8_t>(content.data(), 500)));
    FaultFs faults;
    {
      orvdb::platform::ScopedFs guard(faults);
      // The first 500 bytes are already stored, so the failure hits the chunk that would finish
      // the transfer.
      faults.fail_nth(op, 1);
      auto r = fx.blobs.write_chunk(sha, 1000, 500, std::span<const uint8_t>(content.data() + 500, 500));
      EXPECT_EQ(outcome(r), "IO_ERROR");
    }
    EXPECT_FALSE(fx.blobs.has(sha));
    // The transfer resumes where the partial file ends.
    const uint64_t have = fx.blobs.partial(sha);
    auto resumed = fx.blobs.write_chunk(sha, 1000, have, std::span<const uint8_t>(content.data() + have, 1000 - have));
    ASSERT_TRUE(resumed) << outcome(resumed);
    EXPECT_TRUE(*resumed);
    EXPECT_EQ(read_file(*fx.blobs.content(sha)), content);
  }
}

// A process killed anywhere in a transfer never leaves a content under
// another digest: "_inhalt" appears only by rename after the check.
TEST(AttachBlobs, KilledTransferNeverLeavesWrongContent) {
  const Bytes content = random_bytes(6 * 1048576, 21);
  const std::string sha = sha_of(content);
  Bytes wrong = content;
  // Flips one bit in the first byte of the sixth MiB. The first five chunks equal the right
  // content, so the damage cannot show before the digest of the complete file is checked.
  wrong[5 * 1048576] ^= 1;
  // The rounds kill the child after roughly 3, 10, 17, 24, 31 and 38 ms, to catch different points
  // of the transfer.
  for (int round = 0; round < 6; ++round) {
    // Created before the fork, so parent and child work on the same folder. The child never leaves
    // its loop, so it does not run the fixture's cleanup.
    BlobFx fx;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Sends the damaged bytes first (refused at the end), then the right
      // ones, over and over.
      for (int k = 0;; ++k) {
        const Bytes& body = k % 2 == 0 ? wrong : content;
        for (uint64_t off = 0; off < body.size(); off += 1048576)
          (void)fx.blobs.write_chunk(sha, body.size(), off, std::span<const uint8_t>(body.data() + off, 1048576));
        // Once the right content is in place, later passes would return at once. Removing the blob
        // from the fifth pass on makes the child transfer again.
        if (k > 3) fx.blobs.remove(sha);
      }
    }
    ::usleep(static_cast<useconds_t>(3000 + round * 7000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that ended by itself would make the round meaningless.
    ASSERT_TRUE(WIFSIGNALED(status));
    // Presence is not required, since the kill may come before the first rename; but a content
    // that exists must match its digest.
    if (fx.blobs.has(sha)) {
      EXPECT_EQ(*hash_file(*fx.blobs.content(sha)), sha) << round;
    }
    // What was received so far resumes and completes correctly.
    Blobs& b = fx.blobs;
    if (!b.has(sha)) {
      const uint64_t have = b.partial(sha);
      auto done = b.write_chunk(sha, content.size(), have,
                                std::span<const uint8_t>(content.data() + have, content.size() - have));
      // The failed check has deleted the partial file, so offset 0 is accepted again.
      if (!done) {  // the partial held the damaged bytes: start again
        done = b.write_chunk(sha, content.size(), 0, content);
      }
      ASSERT_TRUE(done) << outcome(done);
    }
    EXPECT_EQ(read_file(*b.content(sha)), content) << round;
  }
}

}  // namespace
}  // namespace orvalin::store::attach
