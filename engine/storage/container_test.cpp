/*
 * Checks the result container from both sides: writers turn encoded values into bytes or files,
 * readers must give the same values back, and damaged bytes must be refused with the expected
 * message. The helpers divide the work: row and enc make items, small_container builds a sound
 * container, layout_of finds its parts, the reseal functions repair a checksum after a deliberate
 * change, and drain reads to the end or the first error. File tests run in a temporary folder, and
 * several install a FaultFs so that a chosen write, sync, move, close or read fails. The last
 * tests take the zlib codec by itself: output limits, equality with zlib's one-shot call, and
 * extending a finished stream.
 */
#include "engine/storage/container.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <sys/file.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/platform/fs.h"
#include "engine/storage/crc32c.h"
#include "engine/platform/fault_fs.h"
#include "engine/storage/format.h"
#include "engine/storage/zlib_codec.h"
#include "engine/value/valcodec.h"
#include "testing/testing.h"

namespace orvdb::container {
namespace {

namespace fsys = std::filesystem;
using format::get_u16;
using format::get_u32;
using format::get_u64;
using format::put_u32;
using format::put_u64;
using orvtest::hex;
using orvtest::TempDir;
using val::Val;

std::vector<uint8_t> enc(const Val& v) { return valcodec::encode(v); }

// The text has i % 700 bytes, so 700 consecutive rows hold 244650 text bytes, about 350 a row.
// This decides how many rows make a chunk: 4000 rows pass the 1 MiB limit, 1500 stay well below
// it.
Val row(int64_t i) {
  val::Dict d;
  d.emplace_back("i", Val(i));
  d.emplace_back("text", Val::str(std::string(static_cast<size_t>(i % 700), char('a' + i % 26))));
  return Val(std::move(d));
}

Val header_value() {
  Val h = Val::dict();
  h.set("source", Val::str("db-1"));
  return h;
}

Val footer_value(uint64_t n) {
  Val f = Val::dict();
  f.set("rows", Val(n));
  return f;
}

std::vector<uint8_t> read_all(const fsys::path& p) {
  std::string s = orvtest::read_file(p);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Truncates an existing file in place instead of replacing it, so a reader that still has the file
// open would see the new bytes too.
void write_all(const fsys::path& p, const std::vector<uint8_t>& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Reads every item; the error text of the first failure, or "" at a clean end.
std::string drain(ContainerReader& r, std::vector<Val>* out = nullptr) {
  for (;;) {
    // There are three outcomes: an error, a value, or a good result that holds none, which is the
    // regular end. The error test comes first because there is nothing to look into after a failed
    // call.
    auto v = r.next_value();
    if (!v) return v.error().to_string();
    if (!*v) return "";
    if (out) out->push_back(std::move(**v));
  }
}

// The header depends on the kind and the header value, not on n, so containers of the same kind
// have their first chunk at the same offset. Some damage tests reuse an offset on that ground.
std::vector<uint8_t> small_container(uint8_t codec, int n = 3, std::string_view kind = "orvdb.rows/1") {
  auto w = ContainerWriter::create_memory(kind, header_value(), codec);
  EXPECT_TRUE(w);
  for (int i = 0; i < n; ++i) EXPECT_TRUE(w->push_raw(enc(row(i))));
  auto bytes = w->finish_memory(footer_value(static_cast<uint64_t>(n)));
  EXPECT_TRUE(bytes);
  return *bytes;
}

// Pins the format to literal bytes, so a change of layout fails here even if writer and reader
// change together. The header takes 18 bytes (16, a 1-byte kind, a 1-byte value) and the chunk 26
// (20, 2 stored bytes, 4 of checksum). The footer therefore starts at 44, the 2c that opens the
// trailer.
TEST(Container, ExactBytesOfATinyContainer) {
  auto w = ContainerWriter::create_memory("k", Val(), kCodecStored);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_raw(enc(Val(1))));
  auto b = w->finish_memory(Val());
  ASSERT_TRUE(b);
  EXPECT_EQ(hex(*b),
            "4f525643010001006b0100000000b57d9a27"                                          // header
            "434b00000100000002000000020000002bcf59180302bcafbd24"                          // chunk
            "465400000100000000000000010000000000000002000000000000000100000000a2f93450"  // footer
            "2c000000000000004f525643");                                                   // trailer
}

TEST(Container, RoundTripInMemoryBothCodecs) {
  for (uint8_t codec : {kCodecStored, kCodecZlib}) {
    auto w = ContainerWriter::create_memory("orvdb.rows/1", header_value(), codec);
    ASSERT_TRUE(w);
    // 4000 rows hold 1348000 text bytes, more than the 1048576 of one chunk. One chunk is thus
    // written while pushing and the rest by finish_memory, which is why the test asks for one
    // chunk before it and two after it.
    const int n = 4000;  // several chunks
    for (int i = 0; i < n; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
    EXPECT_GE(w->chunks(), 1u);
    // Taken while items are still gathered in the open chunk, so the value has to cover them as
    // well. The reader's CRC over the items it hands out must come to the same number with either
    // codec.
    uint32_t crc = w->item_crc();
    auto bytes = w->finish_memory(footer_value(n));
    ASSERT_TRUE(bytes);
    EXPECT_GE(w->chunks(), 2u);
    auto r = ContainerReader::from_bytes(*bytes, "mem");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kind(), "orvdb.rows/1");
    EXPECT_EQ(r->header(), header_value());
    EXPECT_EQ(r->footer(), footer_value(n));
    EXPECT_EQ(r->item_count(), static_cast<uint64_t>(n));
    EXPECT_EQ(r->chunk_count(), w->chunks());
    EXPECT_EQ(r->total_length(), bytes->size());
    std::vector<Val> got;
    EXPECT_EQ(drain(*r, &got), "");
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i += 397) EXPECT_EQ(got[i], row(i));
    EXPECT_EQ(r->item_crc(), crc);
    auto again = r->next_value();  // stays at the end
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    if (codec == kCodecZlib) {
      // raw_length counts the item bytes before compression. Each text is a run of a single
      // letter, so the whole container must come out at less than half of that.
      EXPECT_LT(bytes->size(), r->raw_length() / 2);
    }
  }
}

TEST(Container, EmptyContainerHasNoChunks) {
  auto w = ContainerWriter::create_memory("orvdb.export/1", Val(), kCodecZlib);
  ASSERT_TRUE(w);
  auto b = w->finish_memory(Val());
  ASSERT_TRUE(b);
  // 16 fixed header bytes, 14 of kind and 1 of header value, then 36 fixed footer bytes and 12 of
  // trailer (48) and 1 of footer value. Finishing without items adds no empty chunk.
  EXPECT_EQ(b->size(), 16u + 14 + 1 + 48 + 1);
  auto r = ContainerReader::from_bytes(*b, "empty");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->chunk_count(), 0u);
  EXPECT_EQ(r->item_count(), 0u);
  auto v = r->next_value();
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST(Container, ChunkLimits) {
  auto w = ContainerWriter::create_memory("k", Val(), kCodecStored);
  ASSERT_TRUE(w);
  // A Bytes value of exactly 1 MiB encoded: tag, 3-byte length, payload.
  std::vector<uint8_t> item = enc(Val(val::Bytes(kChunkLimit - 4, 7)));
  // The limit applies to the encoded size: 1048572 payload bytes, 1 of tag and 3 of length make
  // 1048576. Reaching the limit is enough to flush, it need not be passed.
  ASSERT_EQ(item.size(), kChunkLimit);
  ASSERT_TRUE(w->push_raw(item));
  EXPECT_EQ(w->chunks(), 1u);  // flushed at once, holding just that item
  ASSERT_TRUE(w->push_raw(enc(Val(1))));
  EXPECT_EQ(w->chunks(), 1u);
  // One byte above 64 MiB. This refusal and the one for an empty item leave the writer usable: the
  // next push succeeds, and exactly the 3 accepted items are read back.
  std::vector<uint8_t> too_big(kMaxRawLen + 1, 0);
  auto r = w->push_raw(too_big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Value);
  EXPECT_EQ(r.error().message(), "container item larger than a chunk");
  EXPECT_EQ(w->push_raw({}).error().message(), "container item is empty");
  // An item larger than the limit gets a chunk of its own.
  std::vector<uint8_t> big = enc(Val(val::Bytes(3 * kChunkLimit, 1)));
  // The open chunk with the small item has to go out first to keep the order, which makes 2
  // chunks. The 3 MiB item is then the third.
  ASSERT_TRUE(w->push_raw(big));
  EXPECT_EQ(w->chunks(), 3u);
  auto b = w->finish_memory(Val());
  ASSERT_TRUE(b);
  auto rd = ContainerReader::from_bytes(*b, "m");
  ASSERT_TRUE(rd);
  std::vector<Val> got;
  EXPECT_EQ(drain(*rd, &got), "");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].if_bytes()->size(), 3 * kChunkLimit);
  auto kind = ContainerWriter::create_memory(std::string(65536, 'k'), Val(), 0);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().message(), "container kind too long");
  // 65535 is the largest number the header's 16-bit kind length can hold, so this kind passes
  // where one more byte does not.
  EXPECT_TRUE(ContainerWriter::create_memory(std::string(65535, 'k'), Val(), 0));
}

// An item pushed in parts gives the bytes and the item CRC of the same item
// pushed whole: small items gathered in a chunk, items that fill a chunk
// alone (written from their parts) and items around the limit.
TEST(Container, ItemsInPartsWriteTheBytesOfWholeItems) {
  // Small items stand between large ones, so that an item written alone meets an open chunk:
  // Val(1) is still gathered when the 3 MiB item arrives and must be written before it.
  std::vector<std::vector<uint8_t>> items = {
      enc(row(3)),
      enc(Val(val::Bytes(kChunkLimit - 4, 7))),  // exactly the limit
      enc(Val(1)),
      enc(Val(val::Bytes(3 * kChunkLimit, 1))),
      enc(Val(val::Bytes(kChunkLimit - 5, 2))),  // one byte short of it
      enc(row(650)),
      enc(Val(val::Bytes(kChunkLimit + 9, 3))),
  };
  std::vector<uint8_t> all;
  for (const auto& item : items) all.insert(all.end(), item.begin(), item.end());
  // Cut points as fractions of an item; empty parts included.
  auto in_parts = [](std::span<const uint8_t> item) {
    // The parts are an empty one, the first third, the middle, another empty one and the last
    // byte. For the 2-byte encoding of Val(1), a is 0 and b is 1, so its bytes arrive one at a
    // time. The item must not be empty, or b would wrap around.
    const size_t a = item.size() / 3, b = item.size() - 1;
    return std::vector<std::span<const uint8_t>>{item.first(0), item.subspan(0, a), item.subspan(a, b - a),
                                                 item.subspan(b, 0), item.subspan(b)};
  };
  TempDir dir;
  for (uint8_t codec : {kCodecStored, kCodecZlib}) {
    for (bool file : {false, true}) {
      SCOPED_TRACE(testing::Message() << "codec " << int(codec) << " file " << file);
      auto make = [&](const std::string& name) {
        return file ? ContainerWriter::create((dir / name).string(), "k", Val(), codec, std::nullopt, nullptr)
                    : ContainerWriter::create_memory("k", Val(), codec);
      };
      auto whole = make("whole");
      auto split = make("split");
      ASSERT_TRUE(whole && split);
      // The items' CRC holds at every point: with a chunk still open, after
      // one was written, after an item written alone.
      std::vector<uint8_t> so_far;
      for (const auto& item : items) {
        ASSERT_TRUE(whole->push_raw(item));
        const auto parts = in_parts(item);
        ASSERT_TRUE(split->push_parts(parts));
        so_far.insert(so_far.end(), item.begin(), item.end());
        // The expected CRC is computed anew over the bytes gathered so far, so the two writers are
        // not merely compared with each other.
        EXPECT_EQ(whole->item_crc(), crc32c(so_far));
        EXPECT_EQ(split->item_crc(), whole->item_crc());
        EXPECT_EQ(split->chunks(), whole->chunks());
      }
      EXPECT_EQ(split->item_crc(), crc32c(all));
      std::vector<uint8_t> a, b;
      if (file) {
        ASSERT_TRUE(whole->finish(Val()));
        ASSERT_TRUE(split->finish(Val()));
        a = read_all(dir / "whole");
        b = read_all(dir / "split");
        // The same names come back in the second codec round, and finish refuses a final name that
        // exists.
        fsys::remove(dir / "whole");
        fsys::remove(dir / "split");
      } else {
        a = *whole->finish_memory(Val());
        b = *split->finish_memory(Val());
      }
      EXPECT_TRUE(a == b);
      // Two equal outputs could still be wrong in the same way, so one of them is also read back.
      auto rd = ContainerReader::from_bytes(b, "m");
      ASSERT_TRUE(rd);
      std::vector<Val> got;
      EXPECT_EQ(drain(*rd, &got), "");
      EXPECT_EQ(got.size(), items.size());
    }
  }
  auto w = ContainerWriter::create_memory("k", Val(), kCodecStored);
  ASSERT_TRUE(w);
  // Each half is 32 MiB and 1 byte, so the same buffer given twice makes 64 MiB and 2 bytes. No
  // part is too large alone, so the sum is what must be checked.
  const std::vector<uint8_t> half(kMaxRawLen / 2 + 1, 0);
  const std::span<const uint8_t> too_big[] = {half, half};
  EXPECT_EQ(w->push_parts(too_big).error().message(), "container item larger than a chunk");
  const std::span<const uint8_t> none[] = {std::span<const uint8_t>(), std::span<const uint8_t>()};
  EXPECT_EQ(w->push_parts(none).error().message(), "container item is empty");
  // Both refusals come before anything is counted or gathered.
  EXPECT_EQ(w->items(), 0u);
}

TEST(Container, HeaderAndFooterValuesAreBoundedLikeItems) {
  // The payload is exactly 64 MiB, and the tag and length of its encoding push it over the bound.
  // As a header value it is refused on creation, as a footer value when finishing, where it is
  // first known.
  Val big(val::Bytes(kMaxRawLen, 1));
  auto h = ContainerWriter::create_memory("k", big, 0);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), error::Kind::Value);
  EXPECT_EQ(h.error().message(), "container header value too large");
  auto w = ContainerWriter::create_memory("k", Val(), 0);
  ASSERT_TRUE(w);
  auto f = w->finish_memory(big);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "container footer value too large");
}

// finish_memory gives the bytes away and leaves the writer without an output, so later calls must
// fail instead of producing a second container.
TEST(Container, FinishedWriterRefusesMore) {
  auto w = ContainerWriter::create_memory("k", Val(), 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->finish_memory(Val()));
  EXPECT_EQ(w->push_raw(enc(Val(1))).error().message(), "container already finished");
  EXPECT_EQ(w->finish_memory(Val()).error().message(), "container already finished");
}

// The two offsets the damage tests aim from: header_end is where the first chunk starts,
// footer_off is what the trailer states.
struct Layout {
  uint64_t header_end, footer_off;
};
// Offsets inside a container's bytes.
Layout layout_of(const std::vector<uint8_t>& b) {
  // Follows the lengths in the header itself: the kind length is at byte 6 and the value length
  // comes right after the kind. The 16 are 8 bytes before the kind, 4 of value length and 4 of
  // checksum, so the tiny container gives 16 + 1 + 1 = 18. Nothing is bounds-checked here: call it
  // on bytes whose header lengths and trailer are still true.
  uint64_t k = get_u16(b.data() + 6);
  uint64_t h = get_u32(b.data() + 8 + k);
  return {16 + k + h, get_u64(b.data() + b.size() - 12)};
}

// ---- files ----

TEST(ContainerFile, WriteFinishRead) {
  TempDir dir;
  std::string path = (dir / "out.orvc").string();
  for (auto durability : {ContainerWriter::FinishSync(platform::Durability::Fsync), ContainerWriter::FinishSync()}) {
    // finish does not replace an existing file, so the result of the first round has to go before
    // the second.
    fsys::remove(path);
    auto w = ContainerWriter::create(path, "orvdb.export/1", header_value(), kCodecZlib, durability, nullptr);
    ASSERT_TRUE(w) << w.error().to_string();
    // From creation on the output lives under the ".part" name. The final name appears with
    // finish, so a half-written result is not found there.
    EXPECT_TRUE(fsys::exists(path + ".part"));
    EXPECT_FALSE(fsys::exists(path));
    EXPECT_EQ(fsys::status(path + ".part").permissions(), fsys::perms::owner_read | fsys::perms::owner_write);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
    auto n = w->finish(footer_value(3000));
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_FALSE(fsys::exists(path + ".part"));
    EXPECT_EQ(fsys::file_size(path), *n);
    auto r = ContainerReader::open_shared(path);
    ASSERT_TRUE(r) << r.error().to_string();
    std::vector<Val> got;
    EXPECT_EQ(drain(*r, &got), "");
    ASSERT_EQ(got.size(), 3000u);
    EXPECT_EQ(got[2999], row(2999));
  }
  // Only the final file is left: no ".init" or ".part".
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path()), fsys::directory_iterator()), 1);
}

TEST(ContainerFile, DamagedFilesAreRefused) {
  TempDir dir;
  std::string path = (dir / "d.orvc").string();
  auto w = ContainerWriter::create(path, "orvdb.rows/1", Val(), kCodecStored, platform::Durability::Fsync, nullptr);
  ASSERT_TRUE(w);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
  ASSERT_TRUE(w->finish(Val()));
  auto good = read_all(path);
  const uint64_t c0 = layout_of(good).header_end;
  auto flipped = good;
  // c0 + 100 is byte 80 of the stored data, behind the 20-byte chunk header. Opening checks the
  // frame alone and so succeeds; the damage shows up while draining.
  flipped[c0 + 100] ^= 1;
  write_all(path, flipped);
  auto r = ContainerReader::open_shared(path);
  ASSERT_TRUE(r);
  EXPECT_EQ(drain(*r), "result container " + path + ": chunk checksum mismatch at byte " + std::to_string(c0));
  // Five bytes off the end take the 4-byte closing magic and one byte of the footer offset, so
  // this time the opening itself fails.
  fsys::resize_file(path, good.size() - 5);
  auto cut = ContainerReader::open_shared(path);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), error::Kind::Corruption);
  EXPECT_EQ(cut.error().message(), "result container " + path + ": trailer missing (incomplete file)");
}

TEST(ContainerFile, PartIsLockedWhileWritingAndRemovedWhenDropped) {
  TempDir dir;
  std::string path = (dir / "r.orvc").string();
  {
    auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->push_raw(enc(Val(5))));
    // A flock lock belongs to the open file description, so a second open in the same process
    // competes with the writer just as another process would. LOCK_NB makes a conflict return at
    // once instead of hanging the test.
    int fd = ::open((path + ".part").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // a remover cannot take it
    EXPECT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);  // a reader can share it
    ::close(fd);
  }
  EXPECT_FALSE(fsys::exists(path + ".part"));
  EXPECT_FALSE(fsys::exists(path));
}

TEST(ContainerFile, NamesInTheWay) {
  TempDir dir;
  std::string path = (dir / "r.orvc").string();
  write_all(path + ".part", {1, 2, 3});
  // The ".init" file can be made, but its move to the taken ".part" name fails. It must then be
  // cleaned up, and the bytes of the file in the way must stay.
  auto busy = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), error::Kind::Exists);
  EXPECT_EQ(busy.error().message(), "[Errno 17] File exists: '" + path + ".part'");
  EXPECT_EQ(read_all(path + ".part"), (std::vector<uint8_t>{1, 2, 3}));  // untouched
  EXPECT_FALSE(fsys::exists(dir / ".r.orvc.part.init"));
  fsys::remove(path + ".part");

  // The name is "." + "r.orvc.part" + ".init". It is created exclusively, so a leftover blocks the
  // writer even though the ".part" name is free, and the message says which file to delete.
  std::string init = (dir / ".r.orvc.part.init").string();
  write_all(init, {});
  auto left = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().kind(), error::Kind::Exists);
  EXPECT_EQ(left.error().message(), "[Errno 17] File exists: '" + init + "' (leftover of an interrupted writer of " +
                                        path + ".part; delete it)");
  fsys::remove(init);

  // Finishing onto an existing final name.
  write_all(path, {9});
  auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_raw(enc(Val(1))));
  // Creation succeeded although the final name was taken, so the clash comes up when the file is
  // moved. The older file keeps its content and the writer's ".part" goes.
  auto fin = w->finish(Val());
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().kind(), error::Kind::Exists);
  EXPECT_EQ(fin.error().message(), "result file " + path + " already exists");
  EXPECT_FALSE(fsys::exists(path + ".part"));
  EXPECT_EQ(read_all(path), std::vector<uint8_t>{9});
}

TEST(ContainerFile, BareNameUsesTheCurrentFolder) {
  TempDir dir;
  auto cwd = fsys::current_path();
  fsys::current_path(dir.path());
  {
    // With no slash in the path, the folder for the ".init" file and for the folder sync has to be
    // taken as the current one.
    auto w = ContainerWriter::create("bare.orvc", "k", Val(), 0, platform::Durability::Fsync, nullptr);
    ASSERT_TRUE(w) << w.error().to_string();
    ASSERT_TRUE(w->finish(Val()));
  }
  // The inner scope has ended the writer by now, so the relative names it held are not looked up
  // in another folder.
  fsys::current_path(cwd);
  EXPECT_TRUE(fsys::exists(dir / "bare.orvc"));
}

TEST(ContainerFile, OpenSharedRefusesAFileBeingRemoved) {
  TempDir dir;
  std::string path = (dir / "r.orvc").string();
  auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->finish(Val()));
  int fd = ::open(path.c_str(), O_RDONLY);
  // Plays the remover. The lock can be had because finish has given up the writer's own, and it
  // conflicts with the shared lock a reader asks for. open_shared must report that instead of
  // waiting.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = ContainerReader::open_shared(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::IoPath);
  EXPECT_EQ(*r.error().path(), path);
  EXPECT_EQ(r.error().io_error()->text, "the file is locked by another process (being removed)");
  ::close(fd);
  // The same file opens once the descriptor is closed, so the refusal was due to the lock and not
  // to the content.
  EXPECT_TRUE(ContainerReader::open_shared(path));
  auto missing = ContainerReader::open_shared((dir / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Kind::IoPath);
}

TEST(ContainerFile, FinishLockedKeepsTheLock) {
  TempDir dir;
  std::string path = (dir / "r.orvc").string();
  auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Full, nullptr);
  ASSERT_TRUE(w);
  auto done = w->finish_locked(Val());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->second, fsys::file_size(path));
  int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Closing the returned descriptor frees the file although the writer object is still alive, so
  // the writer has kept no locked descriptor of its own.
  done->first.reset();
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// A budget with a cap and a visible counter. A refused reserve changes nothing, so used stays the
// sum of what was granted less what was released. Tests compare it with file sizes and set it back
// to 0 between writers.
class CountingBudget : public Budget {
 public:
  explicit CountingBudget(uint64_t cap) : cap_(cap) {}
  Result<void> reserve(uint64_t n) override {
    // The cap itself may be reached: with a cap of 100 and 18 bytes used, a request for 82 is
    // granted and one for 83 refused.
    if (used + n > cap_) return fail(error::Kind::Value, "budget exhausted");
    used += n;
    return {};
  }
  void release(uint64_t n) override { used -= n; }
  uint64_t used = 0;

 private:
  uint64_t cap_;
};

TEST(ContainerFile, BudgetCountsEveryByte) {
  TempDir dir;
  std::string path = (dir / "r.orvc").string();
  auto budget = std::make_shared<CountingBudget>(1 << 30);
  {
    auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, budget);
    ASSERT_TRUE(w);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
    auto n = w->finish(Val());
    ASSERT_TRUE(n);
    EXPECT_EQ(budget->used, *n);  // kept after finishing
  }
  EXPECT_EQ(budget->used, fsys::file_size(path));
  fsys::remove(path);
  // A finished file keeps its reservation even after the writer is gone, so the counter is cleared
  // by hand before the next writer.
  budget->used = 0;
  {
    auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, budget);
    ASSERT_TRUE(w);
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
    EXPECT_GT(budget->used, 0u);
  }
  EXPECT_EQ(budget->used, 0u);  // released by the dropped writer
  // A refusal is the write's error.
  auto tight = std::make_shared<CountingBudget>(100);
  auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, tight);
  ASSERT_TRUE(w);
  // The header has taken 18 of the 100 bytes. The footer value alone is longer than 200, so the
  // reservation is refused and the budget's own message comes out of finish unchanged.
  auto fin = w->finish(Val::str(std::string(200, 'x')));
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().message(), "budget exhausted");
}

TEST(ContainerFile, SpillToFile) {
  TempDir dir;
  std::string path = (dir / "s.orvc").string();
  auto w = ContainerWriter::create_memory("orvdb.rows/1", header_value(), kCodecZlib);
  ASSERT_TRUE(w);
  // 1500 rows hold 494250 text bytes, about half a chunk. At the spill they are still gathered,
  // and the header is the only part written, so the open chunk has to survive the move into the
  // file.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
  auto budget = std::make_shared<CountingBudget>(1 << 30);
  ASSERT_TRUE(w->spill_to_file(path, platform::Durability::Fsync, budget));
  EXPECT_FALSE(w->in_memory());
  // What was written in memory without a budget is charged at the spill, as if it had gone to the
  // file from the start.
  EXPECT_EQ(budget->used, w->bytes_written());
  for (int i = 1500; i < 3000; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
  // Neither this refusal nor the one from finish_memory harms the writer: the finish after them
  // succeeds and the rows read back complete.
  auto again = w->spill_to_file(path + "2", platform::Durability::Fsync, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "container is not in memory");
  EXPECT_EQ(w->finish_memory(Val()).error().message(), "container was moved into a file; use finish");
  auto n = w->finish(footer_value(3000));
  ASSERT_TRUE(n) << n.error().to_string();
  auto r = ContainerReader::open_shared(path);
  ASSERT_TRUE(r);
  std::vector<Val> got;
  EXPECT_EQ(drain(*r, &got), "");
  ASSERT_EQ(got.size(), 3000u);
  // The samples lie on both sides of row 1500, where the output changed: 1497 comes from before
  // the spill, 1996 from after it.
  for (int i = 0; i < 3000; i += 499) EXPECT_EQ(got[i], row(i));
  // A refused budget keeps the container in memory and leaves no file.
  auto m = ContainerWriter::create_memory("k", Val(), 0);
  ASSERT_TRUE(m);
  // One byte cannot cover the 18 header bytes already in memory, so the spill is refused.
  auto none = std::make_shared<CountingBudget>(1);
  EXPECT_FALSE(m->spill_to_file((dir / "t.orvc").string(), platform::Durability::Fsync, none));
  EXPECT_TRUE(m->in_memory());
  EXPECT_FALSE(fsys::exists(dir / "t.orvc.part"));
  EXPECT_TRUE(m->finish_memory(Val()));
}

TEST(ContainerFile, FailuresWhileFinishingLeaveNoFiles) {
  TempDir dir;
  std::string path = (dir / "f.orvc").string();
  using platform::FaultFs;
  for (auto op : {FaultFs::Op::Write, FaultFs::Op::Sync, FaultFs::Op::Rename}) {
    FaultFs faults;
    platform::ScopedFs guard(faults);
    auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->push_raw(enc(row(1))));
    // Set after create and push, so the fault meets finish and not the making of the ".part" file.
    // The one small row is still buffered, so its write also falls into finish.
    faults.fail_nth(op, 1, EIO);
    auto fin = w->finish(Val());
    ASSERT_FALSE(fin) << int(op);
    EXPECT_EQ(fin.error().kind(), error::Kind::IoPath);
    EXPECT_FALSE(fsys::exists(path + ".part"));
    EXPECT_FALSE(fsys::exists(path));
  }
  // The folder sync fails after the move: the final file goes too.
  FaultFs faults;
  platform::ScopedFs guard(faults);
  auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
  ASSERT_TRUE(w);
  // With Fsync, finish syncs the file, moves it, then syncs the folder. The second sync thus fails
  // when the final name already exists, and since the caller is told of a failure, that name has
  // to be removed again.
  faults.fail_nth(FaultFs::Op::Sync, 2, EIO);
  auto fin = w->finish(Val());
  ASSERT_FALSE(fin);
  EXPECT_EQ(*fin.error().path(), path);
  EXPECT_FALSE(fsys::exists(path + ".part"));
  EXPECT_FALSE(fsys::exists(path));
}

// The final close is the last word on the file's bytes: its failure is the
// finish's, and the file goes like after any other failed finish.
TEST(ContainerFile, FailingFinalCloseIsReported) {
  TempDir dir;
  std::string path = (dir / "c.orvc").string();
  using platform::FaultFs;
  struct {
    ContainerWriter::FinishSync sync;
    uint64_t nth;  // the folder sync's descriptor is closed first
  } cases[] = {{ContainerWriter::FinishSync(), 1}, {platform::Durability::Fsync, 2}};
  for (const auto& c : cases) {
    auto budget = std::make_shared<CountingBudget>(1 << 30);
    FaultFs faults;
    platform::ScopedFs guard(faults);
    {
      auto w = ContainerWriter::create(path, "k", Val(), 0, c.sync, budget);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->push_raw(enc(row(1))));
      faults.fail_nth(FaultFs::Op::Close, c.nth, EIO);
      auto fin = w->finish(Val());
      ASSERT_FALSE(fin) << c.nth;
      EXPECT_EQ(fin.error().kind(), error::Kind::IoPath);
      EXPECT_EQ(fin.error().io_error()->code, EIO);
      EXPECT_EQ(*fin.error().path(), path);
    }
    EXPECT_FALSE(fsys::exists(path));
    EXPECT_FALSE(fsys::exists(path + ".part"));
    // After a failed finish the dropped writer gives its bytes back, unlike after a successful
    // one, where they stay charged.
    EXPECT_EQ(budget->used, 0u);
  }
}

TEST(ContainerFile, FailedWriteStopsTheWriter) {
  TempDir dir;
  std::string path = (dir / "f.orvc").string();
  platform::FaultFs faults;
  platform::ScopedFs guard(faults);
  auto w = ContainerWriter::create(path, "k", Val(), 0, platform::Durability::Fsync, nullptr);
  ASSERT_TRUE(w);
  faults.fail_nth(platform::FaultFs::Op::Write, 1, ENOSPC);
  // An item of 2 MiB fills a chunk on its own and goes to the file within push_raw, so the full
  // disk is reported there and not first at finish.
  std::vector<uint8_t> big = enc(Val(val::Bytes(2 * kChunkLimit, 3)));  // written directly
  auto r = w->push_raw(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error()->code, ENOSPC);
  // An item this small would just be gathered, so the refusal comes from the failure the writer
  // remembers, not from another write.
  EXPECT_FALSE(w->push_raw(enc(Val(1))));
  EXPECT_FALSE(w->finish(Val()));
  EXPECT_FALSE(fsys::exists(path));
}

// ---- damaged input ----

void reseal_header(std::vector<uint8_t>& b) {
  // The checksum is the last 4 bytes of the header and covers what comes before it. The end is
  // worked out from the lengths in b, so those must still be true when this is called.
  uint64_t end = layout_of(b).header_end;
  put_u32(b.data() + end - 4, crc32c({b.data(), end - 4}));
}
// Recomputes both checksums of the chunk that starts at the given offset, so a change gets past
// them to the check behind. The stored length is read from the bytes after the change and must fit
// the buffer. The case that forges a huge stored length therefore reseals the chunk header by
// hand.
void reseal_chunk(std::vector<uint8_t>& b, uint64_t at) {
  put_u32(b.data() + at + 16, crc32c({b.data() + at, 16}));
  // The data's checksum lies right behind the data: in the tiny container, whose chunk starts at
  // 18 and stores 2 bytes, at 18 + 20 + 2 = 40.
  uint64_t s = get_u32(b.data() + at + 12);
  put_u32(b.data() + at + 20 + s, crc32c({b.data() + at + 20, s}));
}
// The footer checksum is the 4 bytes before the 12-byte trailer and covers the footer up to
// itself. In the 93-byte tiny container it covers bytes 44 to 76 and is stored at 77.
void reseal_footer(std::vector<uint8_t>& b) {
  uint64_t f = layout_of(b).footer_off;
  put_u32(b.data() + b.size() - 16, crc32c({b.data() + f, b.size() - 16 - f}));
}

// Joins the errors of opening and of reading, so a damage case names its message without saying at
// which stage it is found. An empty text means the bytes were accepted.
std::string open_error(const std::vector<uint8_t>& b) {
  auto r = ContainerReader::from_bytes(b, "x.orvc");
  if (!r) return r.error().to_string();
  return drain(*r);
}

TEST(ContainerDamage, FrameChecks) {
  const auto good = small_container(kCodecStored);
  const Layout lay = layout_of(good);
  const uint64_t c0 = lay.header_end;
  using Mut = std::function<void(std::vector<uint8_t>&)>;
  const std::string at = " at byte " + std::to_string(c0);
  // Each case changes a fresh copy. Without a reseal a change meets a checksum or a check made
  // before it; with one it reaches the checks behind. Flipping a bit of the item count gives
  // "chunk header checksum mismatch", while setting the count to 0 and resealing gives "chunk
  // lengths". A footer offset of size - 40 fails because 36 fixed footer bytes and 12 of trailer
  // need 48.
  struct Case {
    std::string detail;
    Mut mutate;
  } cases[] = {
      {"too short", [](auto& b) { b.resize(23); }},
      {"not a result container (magic)", [](auto& b) { b[0] = 'X'; }},
      {"unsupported version 2", [](auto& b) { b[4] = 2; }},
      {"unknown header flags 1", [](auto& b) { b[5] = 1; }},
      {"header length", [](auto& b) { put_u32(b.data() + 8 + 12, 0xFFFFFFF0); }},
      {"trailer missing (incomplete file)", [](auto& b) { b.pop_back(); }},
      {"header length", [](auto& b) { put_u64(b.data() + b.size() - 12, 10); }},
      {"header checksum mismatch", [](auto& b) { b[9] ^= 1; }},
      {"kind is not UTF-8", [](auto& b) { b[8] = 0xFF; reseal_header(b); }},
      {"footer offset", [](auto& b) { put_u64(b.data() + b.size() - 12, b.size() - 40); }},
      {"footer tag", [&](auto& b) { b[lay.footer_off] = 'X'; }},
      {"footer reserved bytes", [&](auto& b) { b[lay.footer_off + 2] = 1; }},
      {"footer length", [&](auto& b) { put_u32(b.data() + lay.footer_off + 28, 7); }},
      {"footer checksum mismatch", [&](auto& b) { b[lay.footer_off + 12] ^= 1; }},
      // Chunks.
      {"chunk or item count differs from the footer", [&](auto& b) { b[lay.footer_off + 12] += 1; reseal_footer(b); }},
      {"chunk or item count differs from the footer", [&](auto& b) { b[lay.footer_off + 4] += 1; reseal_footer(b); }},
      {"chunk tag" + at, [&](auto& b) { b[c0] = 'X'; }},
      {"chunk tag" + at, [&](auto& b) { b[c0 + 3] = 1; }},
      {"chunk header checksum mismatch" + at, [&](auto& b) { b[c0 + 4] ^= 1; }},
      {"chunk lengths" + at, [&](auto& b) { put_u32(b.data() + c0 + 8, kMaxRawLen + 1); reseal_chunk(b, c0); }},
      {"chunk lengths" + at, [&](auto& b) { put_u32(b.data() + c0 + 4, 0); reseal_chunk(b, c0); }},
      {"chunk lengths" + at, [&](auto& b) { put_u32(b.data() + c0 + 12, 0xFFFFFF00); put_u32(b.data() + c0 + 16, crc32c({b.data() + c0, 16})); }},
      {"chunk checksum mismatch" + at, [&](auto& b) { b[c0 + 25] ^= 1; }},
      {"unknown chunk codec 2", [&](auto& b) { b[c0 + 2] = 2; reseal_chunk(b, c0); }},
      {"chunk zlib: incorrect header check", [&](auto& b) { b[c0 + 2] = 1; reseal_chunk(b, c0); }},
      {"chunk raw length", [&](auto& b) { put_u32(b.data() + c0 + 8, get_u32(b.data() + c0 + 8) + 1); reseal_chunk(b, c0); }},
      {"chunk has bytes after its last item", [&](auto& b) { put_u32(b.data() + c0 + 4, 2); reseal_chunk(b, c0); }},
      // Eight stray bytes between the last chunk and the footer.
      {"chunk header beyond the footer",
       [&](auto& b) {
         b.insert(b.begin() + static_cast<ptrdiff_t>(lay.footer_off), 8, uint8_t{0});
         // The footer has moved by 8, so the trailer must say so or the footer would not be found.
         // Behind the last chunk the reader then has 8 bytes left before the footer, fewer than
         // the 20 of a chunk header.
         put_u64(b.data() + b.size() - 12, lay.footer_off + 8);
       }},
  };
  for (const Case& c : cases) {
    auto b = good;
    c.mutate(b);
    EXPECT_EQ(open_error(b), "result container x.orvc: " + c.detail) << c.detail;
  }
}

TEST(ContainerDamage, ValueCodecErrorsPassThrough) {
  auto b = small_container(kCodecStored, 1);
  const uint64_t c0 = layout_of(b).header_end;
  // Offset 20 is the first stored byte, right behind the chunk header, and so the tag of the first
  // item. Errors of the value codec come through without the "result container" prefix.
  b[c0 + 20] = 77;  // unknown tag at the first item
  reseal_chunk(b, c0);
  EXPECT_EQ(open_error(b), "value codec: unknown tag 77");
  // More items announced than present.
  auto b2 = small_container(kCodecStored, 1);
  // c0 is valid for b2 as well, since both have the same kind and header. The first item is still
  // delivered; the second would begin at the end of the chunk's bytes and is reported as cut
  // short.
  put_u32(b2.data() + c0 + 4, 2);
  reseal_chunk(b2, c0);
  auto r = ContainerReader::from_bytes(b2, "x.orvc");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->next_value());
  EXPECT_EQ(drain(*r), "value codec: value truncated");
}

TEST(ContainerDamage, RowsMustBeMaps) {
  auto w = ContainerWriter::create_memory("orvdb.rows/1", Val(), 0);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->push_raw(enc(row(1))));
  // The writer accepts a plain number even under the rows kind. It is the reader that insists on
  // maps there, so the first row still comes out before the error.
  ASSERT_TRUE(w->push_raw(enc(Val(5))));
  auto b = w->finish_memory(Val());
  ASSERT_TRUE(b);
  auto r = ContainerReader::from_bytes(*b, "rows");
  ASSERT_TRUE(r);
  std::vector<Val> got;
  EXPECT_EQ(drain(*r, &got), "result container rows: result row is not a map");
  EXPECT_EQ(got.size(), 1u);
  // The error sticks.
  EXPECT_EQ(r->next_value().error().message(), "result container rows: result row is not a map");
  // Any other kind takes any value.
  auto other = small_container(0, 0, "orvdb.export/1");
  EXPECT_EQ(open_error(other), "");
}

TEST(ContainerDamage, EveryCutBeforeTheTrailerIsRefused) {
  for (uint8_t codec : {kCodecStored, kCodecZlib}) {
    auto good = small_container(codec, 40);
    // Tries the prefixes from 0 bytes up to one byte short of the whole. The trailer is written
    // last, so a cut file lacks its magic however many chunks are intact; very short ones fail on
    // their length first.
    for (size_t n = 0; n < good.size(); ++n) {
      std::vector<uint8_t> cut(good.begin(), good.begin() + n);
      std::string e = open_error(cut);
      EXPECT_TRUE(e == "result container x.orvc: trailer missing (incomplete file)" ||
                  e == "result container x.orvc: too short")
          << n << ": " << e;
    }
  }
}

TEST(ContainerDamage, FlippedChunkByteIsFoundWhenItsChunkIsReached) {
  auto w = ContainerWriter::create_memory("k", Val(), kCodecZlib);
  ASSERT_TRUE(w);
  const int n = 5000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
  auto b = w->finish_memory(Val());
  ASSERT_TRUE(b);
  // Walk to the second chunk.
  uint64_t c0 = layout_of(*b).header_end;
  // Besides its stored data a chunk takes 24 bytes, 20 of header and 4 of checksum. The stored
  // length is at offset 12 and the item count at offset 4.
  uint64_t c1 = c0 + 24 + get_u32(b->data() + c0 + 12);
  uint32_t first_items = get_u32(b->data() + c0 + 4);
  (*b)[c1 + 20 + 5] ^= 0x40;
  auto r = ContainerReader::from_bytes(*b, "x.orvc");
  ASSERT_TRUE(r);
  std::vector<Val> got;
  EXPECT_EQ(drain(*r, &got), "result container x.orvc: chunk checksum mismatch at byte " + std::to_string(c1));
  // The chunk before the damaged one is delivered in full, since a chunk is checked when the
  // reader gets to it.
  EXPECT_EQ(got.size(), first_items);
}

TEST(ContainerDamage, ZlibBombIsBoundedByTheDeclaredRawLength) {
  // 8 MiB of zeros compress to about 8 KiB.
  std::vector<uint8_t> zeros(8 << 20, 0);
  auto packed = zlib::compress(zeros, 1);
  // Puts packed in place of the chunk's stored data and repairs the lengths, the chunk checksums
  // and the footer offset. What is left to object to is the claimed raw length, which the caller
  // chooses.
  auto bomb = [&](uint32_t claimed_raw) {
    auto good = small_container(kCodecZlib, 1);
    uint64_t c0 = layout_of(good).header_end;
    uint64_t s_old = get_u32(good.data() + c0 + 12);
    std::vector<uint8_t> b(good.begin(), good.begin() + c0 + 20);
    b.insert(b.end(), packed.begin(), packed.end());
    // Room for the data's checksum, which reseal_chunk fills in. The footer and trailer follow,
    // copied from behind the old chunk.
    b.resize(b.size() + 4);
    b.insert(b.end(), good.begin() + c0 + 24 + s_old, good.end());
    put_u32(b.data() + c0 + 8, claimed_raw);
    put_u32(b.data() + c0 + 12, static_cast<uint32_t>(packed.size()));
    // Both lengths must be set before this call, because it finds the data's checksum through the
    // stored length.
    reseal_chunk(b, c0);
    uint64_t shift = packed.size() - s_old;
    // The footer has moved by the difference in stored length. The trailer has no checksum of its
    // own, so nothing needs resealing afterwards.
    put_u64(b.data() + b.size() - 12, get_u64(b.data() + b.size() - 12) + shift);
    return open_error(b);
  };
  // The stream could be the zlib form of 1 MiB: inflating stops there.
  EXPECT_EQ(bomb(1 << 20), "result container x.orvc: chunk zlib: decompressed data exceeds the limit of 1048576 bytes");
  // Longer than zlib ever makes 1000 bytes: refused before inflating.
  std::string at = std::to_string(layout_of(small_container(kCodecZlib, 1)).header_end);
  // At 1032:1 at best, 8388608 zeros take at least 8129 bytes, while zlib's bound for 1000 raw
  // bytes is hardly more than 1000. The two lengths contradict each other, so the data need not be
  // read.
  EXPECT_EQ(bomb(1000), "result container x.orvc: chunk lengths at byte " + at);
}

// A file that states a huge length is refused before anything of that size
// is allocated or read: a sparse 2 GiB file takes a few KiB on disk but
// would cost 1 GiB if a stated length were believed.
TEST(ContainerDamage, StatedLengthsAreBoundedBeforeAnythingIsRead) {
  TempDir dir;
  const uint64_t L = uint64_t{2} << 30;
  const uint32_t kHuge = 1u << 30;
  const auto good = small_container(kCodecStored);
  const Layout lay = layout_of(good);
  const std::vector<uint8_t> header(good.begin(), good.begin() + static_cast<ptrdiff_t>(lay.header_end));
  // Leaves out the 12-byte trailer, which is made anew for each file because it states another
  // footer offset.
  const std::vector<uint8_t> footer(good.begin() + static_cast<ptrdiff_t>(lay.footer_off), good.end() - 12);
  auto trailer = [](uint64_t footer_off) {
    std::vector<uint8_t> t(12);
    put_u64(t.data(), footer_off);
    std::memcpy(t.data() + 8, "ORVC", 4);
    return t;
  };
  using Pieces = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;
  // The pieces are written at their offsets into an otherwise empty file; the gaps read as zeros.
  struct Case {
    std::string detail;
    Pieces pieces;
  };
  // The header claims a 1 GiB value.
  std::vector<uint8_t> big_header(header.begin(), header.begin() + 8 + get_u16(header.data() + 6));
  // Keeps the header up to the end of the kind and appends the forged value length. The trailer
  // puts the footer at L - 48, so 1 GiB would fit into the file and the 64 MiB bound is what must
  // refuse it.
  big_header.resize(big_header.size() + 4);
  put_u32(big_header.data() + big_header.size() - 4, kHuge);
  // The footer claims a 1 GiB value, its end at the end of the file.
  std::vector<uint8_t> big_footer(footer.begin(), footer.begin() + 32);
  put_u32(big_footer.data() + 28, kHuge);
  // 36 fixed footer bytes and 12 of trailer surround the claimed value: 2147483648 - 48 -
  // 1073741824 = 1073741776. The value then ends right where it should, so the file's length gives
  // no ground for refusal.
  const uint64_t big_footer_at = L - 12 - 36 - kHuge;
  // A chunk claims 1 GiB of stored bytes for 100 raw ones.
  std::vector<uint8_t> big_chunk(20);
  big_chunk[0] = 'C';
  big_chunk[1] = 'K';
  put_u32(big_chunk.data() + 4, 1);
  put_u32(big_chunk.data() + 8, 100);
  put_u32(big_chunk.data() + 12, kHuge);
  // The checksum is true, as otherwise the reader would report it and the lengths would not be put
  // to the test.
  put_u32(big_chunk.data() + 16, crc32c({big_chunk.data(), 16}));
  // 1 GiB would fit between the header and this footer, so what refuses the chunk is the bound for
  // its 100 raw bytes.
  const uint64_t footer_at = L - 12 - footer.size();
  const Case cases[] = {
      {"header length", {{0, big_header}, {L - 12, trailer(L - 48)}}},
      {"footer length", {{0, header}, {big_footer_at, big_footer}, {L - 12, trailer(big_footer_at)}}},
      {"chunk lengths at byte " + std::to_string(lay.header_end),
       {{0, header}, {lay.header_end, big_chunk}, {footer_at, footer}, {L - 12, trailer(footer_at)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    std::string path = (dir / "sparse.orvc").string();
    {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      // Growing the file this way writes no data, so its 2 GiB are nearly all hole.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(L)), 0);
      for (const auto& [at, bytes] : c.pieces)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    // No fault is set here; the object just counts the bytes read. It is installed after the file
    // has been made with plain system calls.
    platform::FaultFs counting;
    platform::ScopedFs guard(counting);
    auto r = ContainerReader::open_shared(path);
    std::string e = r ? drain(*r) : r.error().to_string();
    EXPECT_EQ(e, "result container " + path + ": " + c.detail);
    // The message alone would not show whether a huge piece had been read before the refusal.
    EXPECT_LT(counting.bytes_read(), uint64_t{1} << 20);
  }
}

// A failing read is an I/O error with the path, not damage of the file.
TEST(ContainerFile, ReadErrorsAreNotCorruption) {
  TempDir dir;
  std::string path = (dir / "r.orvc").string();
  auto w = ContainerWriter::create(path, "k", header_value(), kCodecZlib, platform::Durability::Fsync, nullptr);
  ASSERT_TRUE(w);
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(w->push_raw(enc(row(i))));
  ASSERT_TRUE(w->finish(footer_value(6000)));
  ASSERT_GE(w->chunks(), 2u);
  platform::FaultFs faults;
  platform::ScopedFs guard(faults);
  for (uint64_t nth : {1, 2, 3, 4, 5, 6}) {  // each read of the frame in turn
    // Failing the sixth read still stops the opening, so open_shared makes at least six reads. If
    // the frame came to be read in fewer steps, the last rounds would find an open that succeeds,
    // and the list above would have to shrink.
    faults.fail_nth(platform::FaultFs::Op::Read, nth, EIO);
    auto r = ContainerReader::open_shared(path);
    ASSERT_FALSE(r) << nth;
    EXPECT_EQ(r.error().kind(), error::Kind::IoPath) << nth;
    EXPECT_EQ(r.error().io_error()->code, EIO);
    EXPECT_EQ(*r.error().path(), path);
    faults.clear_faults();
  }
  auto r = ContainerReader::open_shared(path);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->next_value());  // the first chunk is in
  std::vector<Val> got;
  // Set once the first chunk is loaded, so the next read belongs to the second. The rows left in
  // the first still come out, hence got ends up neither empty nor complete.
  faults.fail_nth(platform::FaultFs::Op::Read, 1, EIO);
  auto e = drain(*r, &got);
  EXPECT_EQ(e, error::Error::io_path(error::IoError::from_errno(EIO), path).to_string());
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), 6000u);
}

TEST(Zlib, DecompressBoundsAndErrors) {
  std::vector<uint8_t> data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 / 7);
  auto z = zlib::compress(data, 1);
  auto ok = zlib::decompress_with_limit(z, data.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, data);
  // A limit equal to the data's size was enough above; one byte less is refused, and the message
  // names the limit and not the real size.
  auto tight = zlib::decompress_with_limit(z, data.size() - 1);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error(), "decompressed data exceeds the limit of 99999 bytes");
  // Deflate never beats 1032:1, so the ratio bound admits every real stream
  // while an unlimited call still allocates only that much.
  std::vector<uint8_t> zeros(4 << 20, 0);
  auto zz = zlib::compress(zeros, 9);
  auto all = zlib::decompress_with_limit(zz, UINT64_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), zeros.size());
  // Below the ratio bound the limit decides.
  auto z100 = zlib::compress(std::vector<uint8_t>(100, 0), 1);
  EXPECT_EQ(zlib::decompress_with_limit(z100, 100).value().size(), 100u);
  EXPECT_EQ(zlib::decompress_with_limit(z100, 50).error(), "decompressed data exceeds the limit of 50 bytes");
  // Half a stream must fail although the limit leaves plenty of room.
  std::vector<uint8_t> cut(z.begin(), z.begin() + z.size() / 2);
  EXPECT_FALSE(zlib::decompress_with_limit(cut, 1 << 20));
  auto trailing = z;
  // One byte behind the checksum is enough for a refusal: the input has to be exactly one stream.
  // Empty input is none at all.
  trailing.push_back(0);
  EXPECT_FALSE(zlib::decompress_with_limit(trailing, 1 << 20));
  EXPECT_FALSE(zlib::decompress_with_limit({}, 1 << 20));
}

TEST(Zlib, LargeStreamUnderAGenerousLimit) {
  // 2 MiB that do not compress, read with no limit but the ratio bound
  // (about 2 GiB): the output grows with the stream instead.
  std::vector<uint8_t> data(2 << 20);
  // A xorshift generator with a fixed start, so the data is the same on each run. The start must
  // not be 0, since the steps would then give zeros forever.
  uint64_t x = 88172645463325252ULL;
  for (uint8_t& b : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  auto z = zlib::compress(data, 1);
  // The stream is longer than its input, which confirms that the data does not compress.
  ASSERT_GT(z.size(), data.size());
  auto back = zlib::decompress_with_limit(z, UINT64_MAX);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, data);
  auto tight = zlib::decompress_with_limit(z, data.size() - 1);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error(), "decompressed data exceeds the limit of " + std::to_string(data.size() - 1) + " bytes");
}

TEST(Zlib, StoredFallbackIsAValidStream) {
  // A stored deflate block holds at most 65535 bytes. 65536 therefore needs a second block for a
  // single byte, and 200000 needs four, as three hold 196605. No data at all must still give a
  // complete stream.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i ^ (i >> 8));
    auto z = zlib::internal::compress_stored(data);
    auto back = zlib::decompress_with_limit(z, n);
    ASSERT_TRUE(back) << n << ": " << back.error();
    EXPECT_EQ(*back, data);
  }
}


// compress keeps one deflate state per thread between calls: each stream
// still comes out exactly as zlib's one-shot compress2 makes it, whatever
// was compressed before and at whatever level.
TEST(Zlib, CompressEqualsOneShotAfterAnyEarlierStream) {
  auto one_shot = [](const std::vector<uint8_t>& in, int level) {
    // compressBound is the worst case, so compress2 cannot run out of room. On return len holds
    // the real length, and the vector is cut to it.
    uLongf len = compressBound(in.size());
    std::vector<uint8_t> out(len);
    // data() of an empty vector may be null, so empty input is passed as the address of a real
    // byte with length 0.
    static const uint8_t kEmpty = 0;
    EXPECT_EQ(compress2(out.data(), &len, in.empty() ? &kEmpty : in.data(), in.size(), level), Z_OK);
    out.resize(len);
    return out;
  };
  std::vector<std::vector<uint8_t>> inputs;
  inputs.emplace_back();
  inputs.emplace_back(std::vector<uint8_t>{7});
  for (size_t n : {size_t{300}, size_t{5000}, size_t{70000}, size_t{400000}}) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 2654435761u) >> (i % 3 == 0 ? 24 : 3));
    inputs.push_back(std::move(v));
  }
  // Level 1 comes back after level 9, so a level left over from an earlier stream would show up as
  // different bytes.
  for (int level : {1, 9, 1, 6}) {
    for (size_t i = 0; i < inputs.size(); ++i) {
      const auto& in = inputs[(i * 3 + static_cast<size_t>(level)) % inputs.size()];
      EXPECT_EQ(zlib::compress(in, level), one_shot(in, level)) << in.size() << " at level " << level;
    }
  }
}

// Appending to a stream keeps its old deflate bytes and yields a stream of
// the whole, whatever blocks the old stream ended with (fixed, dynamic,
// stored, an empty payload) and however often it is extended.
TEST(Zlib, AppendExtendsAStreamWithoutRecompressingIt) {
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  // x is captured by reference, so a further call goes on in the sequence. The tail of the noise
  // case is thus new bytes and not a repeat of those before it.
  auto noise = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    return v;
  };
  // Ascending 32-bit numbers, as the postings that grow at their end hold.
  auto rising = [](uint32_t from, size_t n) {
    // The lowest byte goes first. Tails go on where the earlier range ends: rising(1, 80) stops at
    // 80, and its tail starts with 81.
    std::vector<uint8_t> v;
    for (uint32_t u = from; u < from + n; ++u)
      for (int b = 0; b < 4; ++b) v.push_back(static_cast<uint8_t>(u >> (8 * b)));
    return v;
  };
  // before holds plain bytes, stored is a zlib stream of exactly those bytes, and tail is the
  // plain data to add.
  struct Case {
    const char* what;
    std::vector<uint8_t> before;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> tail;
  };
  std::vector<Case> cases;
  // Turns one input into two cases, compressed at level 1 and kept in stored blocks, so append
  // meets different kinds of last block.
  auto both = [&](const char* what, std::vector<uint8_t> before, std::vector<uint8_t> tail) {
    cases.push_back({what, before, zlib::compress(before, 1), tail});
    cases.push_back({what, before, zlib::internal::compress_stored(before), tail});
  };
  both("empty before", {}, rising(7, 10));
  both("one byte, one byte", {42}, {43});
  both("small rising", rising(1, 80), rising(81, 3));
  both("large rising", rising(1000, 60000), rising(61000, 5000));
  both("noise", noise(100000), noise(70000));
  both("zeros", std::vector<uint8_t>(300000, 0), std::vector<uint8_t>(1, 0));
  cases.push_back({"level 9", rising(5, 20000), zlib::compress(rising(5, 20000), 9), rising(20005, 1)});

  for (const Case& c : cases) {
    std::vector<uint8_t> whole = c.before;
    std::vector<uint8_t> stream = c.stored;
    // The result of one round is the old stream of the next, so append must also cope with streams
    // it made itself. The same tail is added each time.
    for (int round = 0; round < 5; ++round) {
      auto z = zlib::append(stream, whole, c.tail, 1);
      ASSERT_TRUE(z) << c.what << " round " << round;
      // Ends found while inflating the stream give the same bytes as the
      // extension that inflates it itself.
      zlib::StreamEnds ends;
      auto inflated = zlib::decompress_with_ends(stream, UINT64_MAX, ends);
      ASSERT_TRUE(inflated) << c.what << ": " << inflated.error();
      ASSERT_EQ(*inflated, whole) << c.what << " round " << round;
      auto same = zlib::append(stream, ends, whole, c.tail, 1);
      ASSERT_TRUE(same) << c.what << " round " << round;
      EXPECT_EQ(*same, *z) << c.what << " round " << round;
      // The old stream's bytes before its last deflate byte stay, but for
      // the bit that marked its last block.
      ASSERT_GE(z->size(), stream.size() - 5) << c.what;
      size_t changed = 0;
      for (size_t i = 0; i + 5 < stream.size(); ++i) changed += (*z)[i] != stream[i];
      EXPECT_LE(changed, 1u) << c.what << " round " << round;
      // Done after the comparison with the old stream. From here on whole is what the new stream
      // must inflate to, and also the content named in the next round.
      whole.insert(whole.end(), c.tail.begin(), c.tail.end());
      auto back = zlib::decompress_with_limit(*z, UINT64_MAX);
      ASSERT_TRUE(back) << c.what << ": " << back.error();
      ASSERT_EQ(*back, whole) << c.what << " round " << round;
      stream = std::move(*z);
    }
  }
}

// A stream that is not the zlib form of exactly the bytes named is never
// extended: the caller compresses anew.
TEST(Zlib, AppendRefusesWhatItCannotExtend) {
  std::vector<uint8_t> before(5000);
  for (size_t i = 0; i < before.size(); ++i) before[i] = uint8_t(i * 7 / 3);
  const std::vector<uint8_t> z = zlib::compress(before, 1);
  const std::vector<uint8_t> tail{1, 2, 3};
  // The unchanged pair is accepted, so the refusals below are due to the changes made here.
  ASSERT_TRUE(zlib::append(z, before, tail, 1));
  std::vector<uint8_t> shorter(before.begin(), before.end() - 1);
  std::vector<uint8_t> other = before;
  other[100] ^= 1;
  std::vector<uint8_t> trailing = z;
  // Goes in before the last 4 bytes, between the end of the blocks and the checksum, which itself
  // stays right.
  trailing.insert(trailing.end() - 4, 0);
  std::vector<uint8_t> bad_sum = z;
  bad_sum.back() ^= 1;
  std::vector<uint8_t> dict_flag = z;
  dict_flag[1] = 0xBB;  // FDICT set, still a valid head checksum
  std::vector<uint8_t> small_window = z;
  small_window[0] = 0x68;  // a 16 KiB window
  // 0x6805 is 26629 = 31 * 859, so the head passes its own check and the window size is left as
  // the reason to refuse.
  small_window[1] = 0x05;
  // Takes away the last two deflate bytes but puts the checksum back, so the stream breaks off
  // early while its ending still looks right.
  std::vector<uint8_t> cut(z.begin(), z.end() - 6);
  cut.insert(cut.end(), z.end() - 4, z.end());
  // Each entry pairs a stream with the bytes it is said to hold. In the first two the stream is
  // sound and the bytes are wrong; "too short" is a bare two-byte head for empty content.
  const std::vector<std::pair<const char*, std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>> refused{
      {"other bytes", {z, other}},      {"fewer bytes", {z, shorter}},  {"byte after the blocks", {trailing, before}},
      {"checksum", {bad_sum, before}},  {"dictionary", {dict_flag, before}}, {"cut", {cut, before}},
      {"too short", {{0x78, 0x01}, {}}},  {"smaller window", {small_window, before}},
  };
  for (const auto& [what, pair] : refused) EXPECT_FALSE(zlib::append(pair.first, pair.second, tail, 1)) << what;
  // The same with the ends of the sound stream, and with no ends known.
  zlib::StreamEnds ends;
  // The ends belong to the unchanged stream and are then passed along with the changed ones, so
  // append must check what it is given and not rely on the ends alone.
  ASSERT_TRUE(zlib::decompress_with_ends(z, UINT64_MAX, ends));
  ASSERT_TRUE(zlib::append(z, ends, before, tail, 1));
  for (const auto& [what, pair] : refused)
    EXPECT_FALSE(zlib::append(pair.first, ends, pair.second, tail, 1)) << what << " with known ends";
  // A default-made StreamEnds is a refusal even for a sound stream; this form does not go and look
  // for the ends itself.
  EXPECT_FALSE(zlib::append(z, zlib::StreamEnds{}, before, tail, 1));
  // Damage is reported as by the plain inflation.
  for (const auto& bad : {trailing, bad_sum, cut}) {
    auto plain = zlib::decompress_with_limit(bad, UINT64_MAX);
    auto with_ends = zlib::decompress_with_ends(bad, UINT64_MAX, ends);
    ASSERT_FALSE(plain);
    ASSERT_FALSE(with_ends);
    // The texts must agree too, so a caller can change from one function to the other without its
    // messages changing.
    EXPECT_EQ(with_ends.error(), plain.error());
  }
}

}  // namespace
}  // namespace orvdb::container
