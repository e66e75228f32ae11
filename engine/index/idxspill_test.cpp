// Spill runs: the file, the documented run bytes, round trips of random
// buckets through several runs and their merge, every kind of damage, and
// failing file calls.
#include "engine/index/idxspill.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/index/bucket_testutil.h"
#include "engine/index/posting_codec.h"
#include "engine/index/secindex_key.h"
#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/storage/format.h"
#include "testing/testing.h"

namespace orvdb::db::idxspill {
namespace {

using index::Bucket;
using index::DocLengths;
using index::TermPostings;
using index::UList;
using nat::Nat;
using orvtest::unhex;
using platform::FaultFs;
using textindex::FtPosting;

// Builds u values past the integer types: pow2(70) has 71 bits, so it needs a Big list and 11
// varint bytes.
Nat pow2(unsigned k) { return Nat::from_big(big::BigInt::pow_ui(2, k)); }

// Pushes in the order given and does not sort, so a test can hand over a descending list on
// purpose. The list picks its own representation as it grows.
UList ulist_of(std::initializer_list<Nat> us) {
  UList l;
  for (const Nat& u : us) EXPECT_TRUE(l.push(u));
  return l;
}

using index::testutil::describe;

std::string message_of(const error::Error& e) { return e.is_io() ? e.to_string() : e.message(); }

// The angle brackets around ok keep success distinct from an error text, so one string comparison
// covers both outcomes.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? "<ok>" : message_of(r.error());
}

// The detail word of a damage error, or the whole error in brackets.
std::string damage_of(const error::Error& e) {
  // Other kinds of error come back in angle brackets, so they cannot pass for a damage word in the
  // tests below.
  if (e.kind() != error::Kind::Corruption) return "<" + e.to_string() + ">";
  const std::string p = "temporary index run damaged (";
  const std::string& m = e.message();
  // The prefix test runs first, so back() is not reached on an empty message.
  if (m.rfind(p, 0) != 0 || m.back() != ')') return "<" + m + ">";
  // Cuts the prefix and the closing parenthesis: "temporary index run damaged (kind)" has 34
  // characters, the prefix 29, which leaves 34 - 29 - 1 = 4 for "kind".
  return m.substr(p.size(), m.size() - p.size() - 1);
}

std::vector<uint8_t> key_of(const val::Val& v) { return secindex::encode_key_vec(v).value(); }

// One key with its bucket, as push() takes them. The key is already encoded, so tests can also
// give raw key bytes.
struct Entry {
  std::vector<uint8_t> key;
  Bucket bucket;
};

// Writes the entries in the order given, so the caller puts keys and members in order. If a push
// fails, the writer is dropped without finish() and the file's end offset stays where it was.
Result<SpillRun> write_run(const std::shared_ptr<SpillFile>& f, const std::vector<Entry>& entries) {
  ORV_ASSIGN(SpillWriter w, SpillWriter::create(f));
  for (const Entry& e : entries) ORV_TRY(w.push(e.key, e.bucket));
  return std::move(w).finish();
}

// Every entry of a run, taken whole.
Result<std::vector<std::pair<std::vector<uint8_t>, std::string>>> read_run(const SpillRun& run, size_t buf) {
  ORV_ASSIGN(SpillReader r, SpillReader::open(run, buf));
  std::vector<std::pair<std::vector<uint8_t>, std::string>> out;
  // The head disappears only after advance() has passed the end marker, so leaving this loop
  // without an error means the total and the CRC matched too.
  while (r.head()) {
    // The key is copied because advance() replaces the head it belongs to.
    std::vector<uint8_t> key = r.head()->key;
    ORV_ASSIGN(Bucket b, r.take_bucket());
    out.emplace_back(std::move(key), describe(b));
    ORV_TRY(r.advance());
  }
  // Compares the reader's own count with the buckets received, which the CRC cannot vouch for.
  if (r.entries_read() != out.size()) return fail(error::Error::orvdb("entry count differs"));
  return out;
}

// Reads the run's extent straight from the file, past the reader, so the written bytes can be
// compared or damaged. The vector gets its size first because read_at fills the span it is given.
std::vector<uint8_t> file_bytes(const SpillRun& run) {
  std::vector<uint8_t> b(run.end - run.start);
  EXPECT_TRUE(run.file->read_at(run.start, b));
  return b;
}

// The bytes placed behind everything already in the file, as a run.
SpillRun place(const std::shared_ptr<SpillFile>& f, const std::vector<uint8_t>& bytes) {
  const uint64_t at = f->end();
  EXPECT_TRUE(f->write_at(at, bytes));
  // Moving the end offset keeps the next placed run or writer from overwriting these bytes. The
  // returned extent is exactly the given bytes, so a shortened run ends where it was cut.
  f->set_end(at + bytes.size());
  return SpillRun{f, at, at + bytes.size()};
}

// Appends the CRC that a run needs to pass its end check. The body must start at the magic and
// reach through the entry total, since the check covers those bytes.
std::vector<uint8_t> sealed(std::vector<uint8_t> body) {
  uint8_t crc[4];
  format::put_u32(crc, format::crc32(body));
  body.insert(body.end(), crc, crc + 4);
  return body;
}

// Member order matters: folders is filled from dir, and file is created from folders. Destruction
// runs the other way, so the fixture lets go of the file before the folder is removed.
struct IdxSpillTest : ::testing::Test {
  orvtest::TempDir dir;
  std::vector<std::string> folders{dir.path().string()};
  std::shared_ptr<SpillFile> file = SpillFile::create(folders).value();
};

// ---- the file ----

TEST_F(IdxSpillTest, FileIsUnnamedPrivateAndClosesWithTheLastHandle) {
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  // A link count of 0 means that no directory entry refers to the open file.
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file->end(), 0u);

  auto run = write_run(file, {{key_of(1), Bucket{ulist_of({1})}}}).value();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // The number is kept apart from the handle so it can be probed after the handles are gone.
  // Nothing may open a descriptor in between, or the number could be in use again.
  const int fd = file->fd();
  file.reset();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // the run still holds it
  run.file.reset();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(IdxSpillFile, FolderChoice) {
  orvtest::TempDir dir;
  const std::string missing1 = (dir / "absent1").string(), missing2 = (dir / "absent2").string();
  const std::string usable = (dir / "ok").string();
  std::filesystem::create_directory(usable);

  // The missing folder comes first, so success shows that the search goes on after a failure and
  // drops that error.
  std::vector<std::string> second{missing1, usable};
  auto f = SpillFile::create(second);
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_TRUE(std::filesystem::is_empty(usable));

  std::vector<std::string> none{missing1, missing2};
  auto g = SpillFile::create(none);
  ASSERT_FALSE(g);
  ASSERT_NE(g.error().path(), nullptr) << g.error().to_string();
  // With two failing folders the error must name the first one, not the last one tried.
  EXPECT_NE(g.error().path()->find("absent1"), std::string::npos) << g.error().to_string();

  auto h = SpillFile::create(std::span<const std::string>{});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), error::Kind::Value);
  EXPECT_EQ(h.error().message(), "no directory for temporary index runs");
}

// Without O_TMPFILE the file gets an exclusive name that is removed at once.
TEST(IdxSpillFile, NamedFallbackLeavesNoName) {
  orvtest::TempDir dir;
  FaultFs faults;
  platform::ScopedFs guard(faults);
  // Fails the first open the way a file system without unnamed files does, which sends create() to
  // its named fallback.
  faults.fail_nth(FaultFs::Op::Open, 1, EOPNOTSUPP);
  std::vector<std::string> folders{dir.path().string()};
  auto f = SpillFile::create(folders);
  ASSERT_TRUE(f) << f.error().to_string();
  // One unlink proves that the fallback was taken, since the unnamed way has no name to remove.
  EXPECT_EQ(faults.count(FaultFs::Op::Unlink), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  auto run = write_run(*f, {{key_of("a"), Bucket{ulist_of({3})}}});
  ASSERT_TRUE(run);
  EXPECT_EQ(error_of(read_run(*run, 0)), "<ok>");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---- documented bytes ----

TEST_F(IdxSpillTest, RunBytes) {
  // Each case gives its entries and the hex expected between the magic and the CRC. The entries
  // are added through cases.back(), so they must follow the push of their own case.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    const char* body;  // behind the magic, through the entry total
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "00 0000000000000000"});
  // The key length is 2, the kind 0 and the count 3. The members are stored as differences: 3 - 0
  // = 3, 5 - 3 = 2 and 5 - 5 = 0, so a repeated u costs a zero byte.
  cases.push_back({"u list 3 5 5 at Str a", {}, "02 0661 00 03 03 02 00  00 0100000000000000"});
  cases.back().entries.push_back({unhex("0661"), Bucket{ulist_of({3, 5, 5})}});
  // Document 7 has 2 positions, 0 and 4. They are stored as full values, unlike the members of a u
  // list.
  cases.push_back({"term postings doc 7 at 0 and 4", {}, "02 0661 01 01 07 02 00 04  00 0100000000000000"});
  cases.back().entries.push_back({unhex("0661"), Bucket{TermPostings{{Nat(7), {0, 4}}}}});
  // Varints put the low seven bits first: 300 = 2 * 128 + 44 gives ac 02, and 128 gives 80 01.
  cases.push_back({"document lengths", {}, "01 00 02 02 09 ac02 8001 00  00 0100000000000000"});
  cases.back().entries.push_back({unhex("00"), Bucket{DocLengths{{Nat(9), 300}, {Nat(128), 0}}}});
  // The difference 2^64 - 1 takes nine ff bytes for 63 bits and a last 01 for the 64th. The u
  // itself no longer fits 64 bits although its difference does.
  cases.push_back({"u of 2^64 after 1", {}, "01 03 00 02 01 ffffffffffffffffff01  00 0100000000000000"});
  cases.back().entries.push_back({unhex("03"), Bucket{ulist_of({1, pow2(64)})}});
  // The second entry has an empty list: it is still written, with a member count of 0.
  cases.push_back({"two entries", {}, "01 01 00 01 05  01 02 00 00  00 0200000000000000"});
  cases.back().entries.push_back({unhex("01"), Bucket{ulist_of({5})}});
  cases.back().entries.push_back({unhex("02"), Bucket{UList{}}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = write_run(file, c.entries);
    ASSERT_TRUE(run) << run.error().to_string();
    std::vector<uint8_t> want = orvtest::bytes("ORVIDX01");
    auto body = unhex(c.body);
    want.insert(want.end(), body.begin(), body.end());
    // The cases share one file, so each run is read from its own start offset and not from the
    // start of the file.
    EXPECT_EQ(orvtest::hex(file_bytes(*run)), orvtest::hex(sealed(want)));
    EXPECT_EQ(run->end, file->end());
  }
}

TEST_F(IdxSpillTest, EmptyRunOpensFinished) {
  auto run = place(file, sealed(unhex("4f5256494458303100 0000000000000000")));
  // open() already moves to the first entry. For an empty run that means it meets the end marker
  // and checks it before returning.
  auto r = SpillReader::open(run, 0);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->finished());
  EXPECT_FALSE(r->head());
  // On a finished run next_entry() reports no member, while take_bucket() treats the same state as
  // an error.
  auto e = r->next_entry();
  ASSERT_TRUE(e);
  EXPECT_FALSE(*e);
  EXPECT_EQ(error_of(r->take_bucket()), "index build: no run record");
  EXPECT_TRUE(r->advance());  // stays finished
}

TEST_F(IdxSpillTest, RunsLieBackToBack) {
  auto a = write_run(file, {{key_of(1), Bucket{ulist_of({1, 2})}}}).value();
  auto b = write_run(file, {{key_of(2), Bucket{ulist_of({7})}}, {key_of(3), Bucket{DocLengths{{Nat(1), 2}}}}}).value();
  EXPECT_EQ(a.start, 0u);
  EXPECT_EQ(b.start, a.end);
  EXPECT_EQ(file->end(), b.end);
  auto ra = read_run(a, 0).value();
  auto rb = read_run(b, 0).value();
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 2u);
  EXPECT_EQ(ra[0].second, "U32[1,2,]");
  EXPECT_EQ(rb[1].second, "DL[1:2,]");
}

TEST_F(IdxSpillTest, ChunkSizeIsClamped) {
  auto run = write_run(file, {}).value();
  // Covers both sides of each bound: 4095 is raised to 4096, and 262145 is lowered to 262144.
  const std::pair<size_t, size_t> cases[] = {
      {0, 4096}, {4095, 4096}, {4096, 4096}, {100000, 100000}, {262144, 262144}, {262145, 262144}, {SIZE_MAX, 262144}};
  for (auto [asked, got] : cases) {
    auto r = SpillReader::open(run, asked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->chunk_size(), got) << asked;
  }
}

// ---- writer and reader contracts ----

TEST_F(IdxSpillTest, WriterRefusesWhatTheFormatCannotHold) {
  auto w = SpillWriter::create(file).value();
  // A key length of 0 is the byte that marks the end of the entries, so an empty key would end the
  // run early for a reader.
  EXPECT_EQ(error_of(w.push({}, Bucket{ulist_of({1})})), "index build: empty key in a spill run");
  EXPECT_EQ(error_of(w.push(key_of(1), Bucket{ulist_of({5, 3})})), "index build: spill run members out of order");
  // The same refusal for a list holding values beyond 64 bits, where the order cannot be checked
  // with plain integers.
  EXPECT_EQ(error_of(w.push(key_of(1), Bucket{ulist_of({pow2(70), 3})})), "index build: spill run members out of order");
  ASSERT_TRUE(w.push(key_of(2), Bucket{ulist_of({4})}));
  auto run = std::move(w).finish().value();
  auto got = read_run(run, 0).value();  // the refused entries left no bytes
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "U32[4,]");
}

TEST_F(IdxSpillTest, StreamingMembersOneByOne) {
  auto run = write_run(file, {{key_of(1), Bucket{ulist_of({2, 2, 9})}},
                              {key_of(2), Bucket{TermPostings{{Nat(3), {1, 5}}, {pow2(80), {}}}}},
                              {key_of(3), Bucket{DocLengths{{Nat(4), 10}}}}})
                 .value();
  auto r = SpillReader::open(run, 0).value();
  ASSERT_TRUE(r.head());
  // The count is known from the entry's head before a member has been read.
  EXPECT_EQ(r.head()->left, 3u);
  std::vector<std::string> us;
  for (;;) {
    auto e = r.next_entry().value();
    if (!e) break;
    us.push_back(merge_key(*e).to_string());
  }
  EXPECT_EQ(us, (std::vector<std::string>{"2", "2", "9"}));
  ASSERT_TRUE(r.advance());

  // An entry left half read cannot be passed.
  auto first = r.next_entry().value();
  ASSERT_TRUE(first);
  const auto& p = std::get<FtPosting>(*first);
  EXPECT_EQ(p.u, Nat(3));
  EXPECT_EQ(p.positions, (std::vector<uint64_t>{1, 5}));
  // The refusal leaves the reader where it was, so the second member can still be taken below.
  EXPECT_EQ(error_of(r.advance()), "index build: run record not read completely");
  auto rest = r.take_bucket().value();
  // Only the member not yet read comes back, not the whole entry. Its position list is empty,
  // hence nothing between the colon and the comma.
  EXPECT_EQ(describe(rest), "TP[" + pow2(80).to_string() + ":,]");
  ASSERT_TRUE(r.advance());

  auto d = r.next_entry().value();
  ASSERT_TRUE(d);
  EXPECT_EQ(std::get<textindex::DocLength>(*d), (textindex::DocLength{Nat(4), 10}));
  // The end of an entry is reported as no member. The reader does not move on by itself; advance()
  // has to be called.
  EXPECT_FALSE(r.next_entry().value());
  // After the last entry advance() reads the end marker and checks total and CRC before it drops
  // the head.
  ASSERT_TRUE(r.advance());
  EXPECT_TRUE(r.finished());
}

// u values beyond 2^224 take more than the 32 bytes looked ahead; with the
// smallest chunk many of them straddle a refill.
TEST_F(IdxSpillTest, VarintsOfAnyLength) {
  UList l;
  std::vector<FtPosting> tp;
  DocLengths dl;
  // Gives 60 members from 2^200 up to 2^2383, whose varint takes 341 bytes against the 32 looked
  // ahead. k grows, so the list is ascending as push() requires. Each entry comes to about 11 KB,
  // more than two of the smallest chunks.
  for (unsigned k = 200; k < 2400; k += 37) {
    ASSERT_TRUE(l.push(Nat::add_u64(pow2(k), k)));
    tp.push_back({Nat::add_u64(pow2(k), 1), {k}});
    dl.push_back({pow2(k), k});
  }
  auto run = write_run(file, {{key_of(1), Bucket{l}}, {key_of(2), Bucket{tp}}, {key_of(3), Bucket{dl}}}).value();
  // 0 is clamped to the smallest chunk and 5000 shifts where refills fall, while the largest chunk
  // can hold the whole run.
  for (size_t buf : {size_t{0}, size_t{5000}, kChunkMax}) {
    auto got = read_run(run, buf);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].second, describe(Bucket{l}));
    EXPECT_EQ((*got)[1].second, describe(Bucket{tp}));
    EXPECT_EQ((*got)[2].second, describe(Bucket{dl}));
  }
}

// ---- round trips and merges ----

// Random buckets spread over several runs, read back side by side key by key
// and merged, equal the buckets built from all members in memory.
TEST_F(IdxSpillTest, RandomRunsMergeToTheInMemoryResult) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(31);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const int nruns = 1 + static_cast<int>(rng() % 5);
    const int nkeys = 1 + static_cast<int>(rng() % 40);
    // Per key: its value, its kind and the members of every run.
    struct Key {
      val::Val value;
      Bucket::Kind kind;
      std::vector<Bucket> per_run;
    };
    std::vector<Key> keys;
    // Mixes the widths so that lists of one key differ between runs. Case 1 straddles the 32-bit
    // limit: adding 0 still fits 32 bits, adding 1 does not. The small default range makes
    // repeated u values likely.
    auto draw_u = [&]() -> Nat {
      switch (rng() % 8) {
        case 0: return Nat::add_u64(pow2(64 + static_cast<unsigned>(rng() % 300)), rng() % 5);
        case 1: return Nat(UINT32_MAX + (rng() % 1000));
        case 2: return Nat(rng());
        default: return Nat(rng() % 200);
      }
    };
    for (int k = 0; k < nkeys; ++k) {
      Key key;
      key.value = (k % 2) ? val::Val(static_cast<int64_t>(rng() % 1000) - 500) : val::Val("k" + std::to_string(rng() % 1000));
      key.kind = static_cast<Bucket::Kind>(rng() % 3);
      bool dup = false;
      // Equal values encode to one key, and a run must not hold a key twice, so a repeated draw is
      // skipped. A round may therefore have fewer than nkeys keys.
      for (const Key& o : keys) dup = dup || secindex::cmp_vals(o.value, key.value) == 0;
      if (dup) continue;
      const bool huge = rng() % 10 == 0;
      for (int r = 0; r < nruns; ++r) {
        Bucket b = Bucket::of_kind(key.kind);
        // About a third of the buckets are empty. Those of a huge key otherwise have 20000
        // members, so they are read over several chunks.
        const size_t n = rng() % 3 == 0 ? 0 : (huge ? 20000 : rng() % 12);
        for (size_t i = 0; i < n; ++i) {
          if (UList* l = b.ulist()) {
            ASSERT_TRUE(l->push(huge ? Nat(rng() % 100000) : draw_u()));
          } else if (TermPostings* tp = b.term_postings()) {
            std::vector<uint64_t> pos;
            // Draws up to three positions. Each step adds at least 1, so they are strictly
            // ascending, such as 2, 3, 900.
            for (uint64_t x = rng() % 3, m = rng() % 4; m > 0; --m, x += 1 + rng() % 1000) pos.push_back(x);
            tp->push_back({draw_u(), pos});
          } else {
            b.doc_lengths()->push_back({draw_u(), rng() % 100000});
          }
        }
        key.per_run.push_back(std::move(b));
      }
      keys.push_back(std::move(key));
    }

    // Each run: the build's sort of members and keys, then the writer. A
    // key empty in a run is sometimes left out of it.
    std::vector<SpillRun> runs;
    // Keys that reached at least one run. A key left out of all of them cannot be read back, so it
    // must be missing from the expected result too.
    std::set<size_t> written;
    for (int r = 0; r < nruns; ++r) {
      index::ValueMap::Entries pairs;
      for (size_t k = 0; k < keys.size(); ++k) {
        const Bucket& b = keys[k].per_run[r];
        if (rng() % 4 == 0 && std::visit([](const auto& m) { return m.size() == 0; }, b.members)) continue;
        written.insert(k);
        pairs.emplace_back(keys[k].value, b);
      }
      // The writer does not sort: members are ordered here and keys just below, before the first
      // push.
      index::sort_buckets(pairs);
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const auto& a, const auto& b) { return secindex::cmp_vals(a.first, b.first) < 0; });
      auto w = SpillWriter::create(file).value();
      for (const auto& [v, b] : pairs) ASSERT_TRUE(w.push(key_of(v), b));
      auto run = std::move(w).finish();
      ASSERT_TRUE(run) << run.error().to_string();
      if (!runs.empty()) {
        EXPECT_EQ(run->start, runs.back().end);
      }
      runs.push_back(*run);
    }

    // The in-memory result: every member, u lists sorted in the narrowest
    // form, documents sorted stably in run order.
    std::map<std::vector<uint8_t>, std::string> want;
    for (size_t k : written) {
      Bucket all = Bucket::of_kind(keys[k].kind);
      // Lists are gathered as Nats so that sorting goes by magnitude whatever width each run used.
      // Pushing them in order into an empty list then gives the narrowest form.
      std::vector<Nat> us;
      std::vector<FtPosting> docs;
      for (const Bucket& b : keys[k].per_run) {
        if (const UList* l = b.ulist()) {
          auto n = l->to_nats();
          us.insert(us.end(), n.begin(), n.end());
        } else if (const TermPostings* tp = b.term_postings()) {
          docs.insert(docs.end(), tp->begin(), tp->end());
        } else {
          all.doc_lengths()->insert(all.doc_lengths()->end(), b.doc_lengths()->begin(), b.doc_lengths()->end());
        }
      }
      if (UList* l = all.ulist()) {
        std::sort(us.begin(), us.end());
        for (const Nat& u : us) ASSERT_TRUE(l->push(u));
      } else if (TermPostings* tp = all.term_postings()) {
        // The sort has to be stable: a document found in several runs keeps its entries in run
        // order, which is also the order in which the merge gets its buckets.
        std::stable_sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.u < b.u; });
        *tp = TermPostings(docs);
      } else {
        auto* d = all.doc_lengths();
        std::stable_sort(d->begin(), d->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      }
      want[key_of(keys[k].value)] = describe(all);
    }

    // Side by side, key by key.
    const size_t buf = rng() % 2 ? 0 : 1 + rng() % 300000;
    std::vector<SpillReader> readers;
    for (const SpillRun& run : runs) {
      auto r = SpillReader::open(run, buf);
      ASSERT_TRUE(r) << r.error().to_string();
      readers.push_back(std::move(*r));
    }
    std::map<std::vector<uint8_t>, std::string> got;
    for (;;) {
      // Points at the smallest key among the heads, inside a reader. Runs are ascending, so no
      // reader can still hold a smaller one.
      const std::vector<uint8_t>* least = nullptr;
      for (const SpillReader& r : readers)
        if (r.head() && (!least || secindex::cmp_keys(r.head()->key, *least) < 0)) least = &r.head()->key;
      if (!least) break;
      // Copied because least points into a head that advance() replaces further down, while the
      // remaining readers are still compared with this key.
      const std::vector<uint8_t> key = *least;
      std::vector<Bucket> buckets;
      // Readers are visited in run order, which makes the buckets' source order match the expected
      // result.
      for (SpillReader& r : readers) {
        if (!r.head() || secindex::cmp_keys(r.head()->key, key) != 0) continue;
        auto b = r.take_bucket();
        ASSERT_TRUE(b) << b.error().to_string();
        buckets.push_back(std::move(*b));
        ASSERT_TRUE(r.advance());
      }
      auto merged = merge_buckets(std::move(buckets));
      ASSERT_TRUE(merged) << merged.error().to_string();
      // A key that turns up again would mean that some reader was left behind or that a run was
      // out of order.
      ASSERT_FALSE(got.count(key));
      got[key] = describe(*merged);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(MergeBuckets, Cases) {
  struct Case {
    const char* name;
    std::vector<Bucket> in;
    std::string want;
  };
  std::vector<Case> cases;
  // Returns a pointer into the vector's last element. The next add() may move the elements, so
  // each block fills its input before another case is added.
  auto add = [&](const char* name, std::string want) {
    cases.push_back({name, {}, std::move(want)});
    return &cases.back().in;
  };
  {
    auto* in = add("U32 and U64 give U64", "U64[1,5,9,]");
    in->push_back(Bucket{ulist_of({1, 9})});
    UList wide;
    // The representation is set by hand, because pushing 5 would give a U32 list and the widening
    // would not be tested.
    wide.rep = UList::U64{{5}};
    in->push_back(Bucket{wide});
  }
  {
    auto* in = add("U32 only stays U32, repeats kept", "U32[1,3,3,4,]");
    in->push_back(Bucket{ulist_of({3, 4})});
    in->push_back(Bucket{ulist_of({1, 3})});
  }
  {
    auto* in = add("a Big list makes the result Big, in magnitude order",
                   "Big[2," + std::to_string(UINT64_MAX) + "," + pow2(64).to_string() + "," + pow2(70).to_string() + ",]");
    // The widest list comes first and the smallest values after it, so the result shows a sort by
    // size across different source widths.
    in->push_back(Bucket{ulist_of({pow2(70)})});
    in->push_back(Bucket{ulist_of({2, UINT64_MAX})});
    in->push_back(Bucket{ulist_of({pow2(64)})});
  }
  {
    auto* in = add("term postings keep source order within a document", "TP[2:1.,4:7.,4:8.,]");
    in->push_back(Bucket{TermPostings{{Nat(4), {7}}}});
    in->push_back(Bucket{TermPostings{{Nat(2), {1}}, {Nat(4), {8}}}});
  }
  {
    auto* in = add("document lengths likewise", "DL[1:5,3:1,3:2,]");
    in->push_back(Bucket{DocLengths{{Nat(3), 1}}});
    in->push_back(Bucket{DocLengths{{Nat(1), 5}, {Nat(3), 2}}});
  }
  {
    // A single bucket is passed through without sorting: 9, 1 stays 9, 1. Its order is up to the
    // caller.
    auto* in = add("one bucket comes back unchanged", "U32[9,1,]");
    in->push_back(Bucket{ulist_of({9, 1})});
  }
  {
    auto* in = add("kinds differ", "index build: one key with different posting kinds");
    in->push_back(Bucket{ulist_of({1})});
    in->push_back(Bucket{DocLengths{{Nat(1), 1}}});
  }
  add("no bucket", "index build: no bucket to merge");
  for (Case& c : cases) {
    auto r = merge_buckets(std::move(c.in));
    // For the failing cases want holds the error message, so both outcomes share one comparison.
    EXPECT_EQ(r ? describe(*r) : r.error().message(), c.want) << c.name;
  }
}

TEST(MergeBuckets, FailedReservationIsAMemoryError) {
  for (bool wide : {false, true}) {
    std::vector<Bucket> in;
    in.push_back(Bucket{ulist_of({1, 2})});
    // The third value sets the width of the joined list: three members of 4 bytes ask for 12
    // bytes, three of 8 bytes for 24.
    in.push_back(Bucket{ulist_of({wide ? Nat(UINT64_MAX) : Nat(3)})});
    // Set up after the input lists, so that the failure hits the joined list's reservation and not
    // theirs.
    index::FailListAlloc seam(1);
    auto r = merge_buckets(std::move(in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), error::Kind::Memory);
    EXPECT_EQ(r.error().message(),
              std::string("index build: memory allocation of ") + (wide ? "24" : "12") + " bytes failed");
  }
}

// ---- damage ----

std::vector<Entry> sample_entries() {
  // Chosen for varied encodings: a zero difference, differences of two and three bytes (299 and
  // 69700), a u of 33 varint bytes, a two-byte position, an empty position list and a raw key.
  std::vector<Entry> e;
  e.push_back({key_of(-3), Bucket{ulist_of({1, 1, 300, 70000})}});
  e.push_back({key_of(5), Bucket{ulist_of({pow2(230)})}});
  e.push_back({key_of("tok"), Bucket{TermPostings{{Nat(2), {0, 129}}, {Nat(5), {}}}}});
  e.push_back({unhex("0600"), Bucket{DocLengths{{Nat(2), 3}, {Nat(200), 0}}}});
  return e;
}

// Reads a whole run; the damage word of its error, or "ok".
std::string read_outcome(const SpillRun& run, size_t buf) {
  auto r = read_run(run, buf);
  return r ? "ok" : damage_of(r.error());
}

TEST_F(IdxSpillTest, EveryFlippedByteIsReported) {
  const auto good = file_bytes(write_run(file, sample_entries()).value());
  const std::set<std::string> words{"magic", "truncated", "varint", "count", "kind", "count/CRC"};
  // 0x01 changes a value by one bit, 0x80 flips a varint's continuation bit and so shifts where
  // the following fields begin, and 0xff changes the whole byte.
  for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
    for (size_t i = 0; i < good.size(); ++i) {
      auto bad = good;
      bad[i] ^= mask;
      const std::string got = read_outcome(place(file, bad), i % 2 ? 0 : 5000);
      SCOPED_TRACE(testing::Message() << "byte " << i << " mask " << int(mask));
      EXPECT_TRUE(words.count(got)) << got;
      if (i < 8) {
        EXPECT_EQ(got, "magic");
      }
      // The last 12 bytes are the 8-byte total and the 4-byte CRC. They are fixed-width fields
      // that are compared, not decoded, so damage there can give only this word.
      if (i + 12 >= good.size()) {
        EXPECT_EQ(got, "count/CRC");
      }
    }
  }
}

TEST_F(IdxSpillTest, EveryCutIsReported) {
  const auto good = file_bytes(write_run(file, sample_entries()).value());
  // Runs from an empty extent to one byte short of the whole. Which word results depends on
  // whether the cut falls inside a varint or leaves other bytes missing.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
    const std::string got = read_outcome(place(file, cut), 0);
    EXPECT_TRUE(got == "truncated" || got == "varint") << "length " << n << ": " << got;
  }
}

TEST_F(IdxSpillTest, EveryAddedByteIsReported) {
  const auto good = file_bytes(write_run(file, sample_entries()).value());
  const std::set<std::string> words{"truncated", "varint", "count", "kind", "count/CRC", "magic"};
  // The last round, at i equal to the size, puts the byte behind the CRC, where the run's extent
  // no longer ends with its check.
  for (size_t i = 0; i <= good.size(); ++i) {
    // 0x00 can be taken for a zero count or an early end marker. 0x81 has its continuation bit
    // set, so it joins the byte behind it into one varint.
    for (uint8_t b : {uint8_t{0x00}, uint8_t{0x81}}) {
      auto bad = good;
      bad.insert(bad.begin() + static_cast<ptrdiff_t>(i), b);
      const std::string got = read_outcome(place(file, bad), 0);
      EXPECT_TRUE(words.count(got)) << "at " << i << ": " << got;
    }
  }
}

TEST_F(IdxSpillTest, DamageWords) {
  // Runs the decoders themselves must refuse; sealed ones carry a valid CRC.
  struct Case {
    const char* body;  // behind the magic
    // Unsealed cases stop before the CRC is compared. Sealed ones carry a matching CRC, so the
    // word must come from the kind or the total itself.
    bool seal;
    const char* want;
  };
  // Ten bytes ending in 7f carry 70 bits, and ten 80 bytes followed by 01 stand for 2^70. Both
  // decode as varints but do not fit 64 bits, which gives "count" and not "varint".
  const Case cases[] = {
      {"01 03 00 00", false, "varint"},                                  // cut before the end marker
      {"01 03 00 80", false, "varint"},                                  // member count cut
      {"01 03", false, "truncated"},                                     // kind missing
      {"05 03", false, "truncated"},                                     // key longer than the run
      {"01 03 00 00  00 01000000", false, "truncated"},                  // total cut
      {"01 03 00 00  00 0100000000000000", false, "truncated"},          // check missing
      {"01 03 00 ffffffffffffffffff7f", false, "count"},                 // count beyond 64 bits
      {"8080808080808080808001", false, "count"},                        // key length beyond 64 bits
      {"01 03 01 01 05 ffffffffffffffffff7f", false, "count"},           // position count beyond 64 bits
      {"01 03 03 00  00 0100000000000000", true, "kind"},
      {"00 0100000000000000", true, "count/CRC"},                        // total says 1, no entry
      {"01 03 00 00  00 0200000000000000", true, "count/CRC"},           // total says 2, one entry
      {"01 03 00 00  00 0100000000000000", true, "ok"},
  };
  for (const Case& c : cases) {
    auto bytes = orvtest::bytes("ORVIDX01");
    auto body = unhex(c.body);
    bytes.insert(bytes.end(), body.begin(), body.end());
    EXPECT_EQ(read_outcome(place(file, c.seal ? sealed(bytes) : bytes), 0), c.want) << c.body;
  }
  auto other = orvtest::bytes("ORVIDX02");
  other.push_back(0);
  // Extends the 9 bytes to 17 with eight zero bytes as the total. With its CRC this is a complete
  // empty run apart from the last character of the magic.
  other.resize(17);
  EXPECT_EQ(read_outcome(place(file, sealed(other)), 0), "magic");
}

// ---- failing file calls ----

TEST(IdxSpillFaults, FailedWriteReturnsTheErrorAndLeavesNoFile) {
  UList big;
  // Each difference of 1000 takes two varint bytes, so the entry is about 800 KB and fills the
  // writer's buffer more than three times.
  for (uint64_t u = 0; u < 400000; ++u) ASSERT_TRUE(big.push(Nat(u * 1000)));
  bool succeeded = false;
  // Each round fails one write later than the round before. The first round to succeed has nth
  // beyond the number of writes, so by then each of them has failed once.
  for (uint64_t nth = 1; !succeeded; ++nth) {
    SCOPED_TRACE(nth);
    // Stops the test if the run does not come to succeed, since the loop has no other bound.
    ASSERT_LT(nth, 20u);
    orvtest::TempDir dir;
    std::vector<std::string> folders{dir.path().string()};
    FaultFs faults;
    platform::ScopedFs guard(faults);
    auto file = SpillFile::create(folders).value();
    faults.fail_nth(FaultFs::Op::Write, nth, ENOSPC);
    auto run = write_run(file, {{key_of(1), Bucket{big}}, {key_of(2), Bucket{ulist_of({1})}}});
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    if (run) {
      succeeded = true;
      EXPECT_GT(nth, 2u);  // the run needs several writes
      continue;
    }
    EXPECT_EQ(run.error().kind(), error::Kind::Io);
    ASSERT_NE(run.error().io_error(), nullptr);
    EXPECT_EQ(run.error().io_error()->code, ENOSPC);
    EXPECT_EQ(run.error().io_error()->text.rfind("temporary index run: ", 0), 0u) << run.error().to_string();
    // finish() was not reached, so the end offset still stands at the start and a later writer
    // would reuse the bytes already written.
    EXPECT_EQ(file->end(), 0u);  // a failed run takes no room
    file.reset();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

TEST_F(IdxSpillTest, FailedReadNamesTheTemporaryRun) {
  auto run = write_run(file, sample_entries()).value();
  FaultFs faults;
  platform::ScopedFs guard(faults);
  // The run is written before the faults are in place, so the failure hits the first read, which
  // open() needs for the magic.
  faults.fail_nth(FaultFs::Op::Read, 1, EIO);
  auto r = SpillReader::open(run, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::Io);
  EXPECT_EQ(r.error().io_error()->code, EIO);
  EXPECT_EQ(r.error().io_error()->text.rfind("temporary index run: ", 0), 0u) << r.error().to_string();
}

}  // namespace
}  // namespace orvdb::db::idxspill
