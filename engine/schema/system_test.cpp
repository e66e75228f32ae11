/*
 * Checks the key file, the layout plan, the system record and the first blocks of a new database
 * by exact bytes, exact error texts and simulated input/output failures. The tests go from pure
 * record values through side files on disk to a whole database that is created, opened and then
 * refused once a bad record is appended. Small helpers build a valid value and change one thing in
 * it, so that a refusal can be traced to that change. Tests that need faults or need to observe
 * system calls install a replacement file system for an inner scope; outside it, calls reach the
 * real one again. Expected messages are compared as whole texts in most places, so rewording an
 * error means changing the test with it.
 */
#include "engine/schema/system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "engine/platform/fault_fs.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/db.h"
#include "engine/storage/db_testutil.h"
#include "engine/storage/format.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvdb::db::system {
namespace {

namespace fsys = std::filesystem;
using error::Kind;
using platform::Durability;
using platform::FaultFs;
using val::Val;

// Has the same length and form as kOtherId and differs only in the first group, so a mismatch
// between the two is a matter of content, never of length.
constexpr char kId[] = "11111111-2222-4333-8444-555555555555";
constexpr char kOtherId[] = "99999999-2222-4333-8444-555555555555";
// 10^100 written out: a 1 and 100 zeros, 101 digits. It is far outside 64 bits, so a record that
// prints this text has kept the number as an exact integer and not as a float.
const std::string kSpanJson = "1" + std::string(100, '0');

// Gives a printable text for either outcome, so it can be streamed into an assertion without first
// asking whether there is an error to read.
std::string message(const auto& r) { return r ? std::string("<ok>") : r.error().to_string(); }

// Compares the kind and the whole message. A fatal assertion leaves only the function it stands
// in, so an unexpected success ends this helper before error() is called, while the calling test
// carries on with its next check.
template <class R>
void expect_error(const R& r, Kind kind, const std::string& text) {
  ASSERT_FALSE(r) << "expected: " << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  EXPECT_EQ(r.error().message(), text);
}

// Fills the key with consecutive bytes from the seed: test_key() is 0 to 31, test_key(1) is 1 to
// 32. Two different seeds give keys that differ at each position, and the same seed gives the same
// key, so expected digests and MACs can be recomputed.
std::vector<uint8_t> test_key(uint8_t seed = 0) {
  std::vector<uint8_t> k(kKeySize);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

// Writes in place, with no temporary file and no mode set. Binary mode and the explicit length let
// texts with invalid UTF-8 or zero bytes arrive unchanged.
void write_text(const fsys::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  ASSERT_TRUE(f.good()) << p;
}

// The sorted, compact text, which is the form that gets digested and MAC'd. A failure is recorded
// without stopping the test, and the empty text is returned.
std::string json(const Val& v) {
  auto t = v.to_json();
  EXPECT_TRUE(t) << message(t);
  return t ? *t : std::string();
}

Val parse(std::string_view text) {
  auto v = Val::from_json(text);
  EXPECT_TRUE(v) << message(v) << " in " << text;
  return v ? *v : Val();
}

// A copy of a Dict with keys set (or, for none, removed) in order.
using Edits = std::vector<std::pair<std::string, std::optional<Val>>>;
// Takes the value by copy, so the shared original in the caller stays intact for the next case. An
// edit without a value removes the key, whereas an edit with Val() sets it to null; the two are
// different kinds of damage.
Val edited(Val v, const Edits& edits) {
  for (const auto& [k, value] : edits) {
    if (value) {
      v.set(k, *value);
    } else {
      v.remove(k);
    }
  }
  return v;
}

// Uses lstat, so a link would show its own mode and not that of its target. The mask 07777 drops
// the file type but keeps the set-id and sticky bits, so comparing with 0600 also catches those.
unsigned mode_of(const fsys::path& p) {
  struct stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A set makes the result independent of the order in which the folder is listed. Comparing the
// whole set reveals a leftover temporary file even when its random name is unknown.
std::set<std::string> names_in(const fsys::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fsys::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the umask for the life of the guard, so that modes come from the code
// under test and not from the environment.
struct Umask {
  mode_t before;
  // The umask call installs the new mask and returns the old one, which the destructor puts back.
  // The mask belongs to the whole process, so without the restore it would leak into later tests.
  explicit Umask(mode_t m) : before(::umask(m)) {}
  ~Umask() { ::umask(before); }
};

// Passes everything to the kernel; tests hook single calls.
class SpyFs final : public platform::Fs {
 public:
  // Runs after the real open and gets its result, which can be -1 when the open failed.
  std::function<void(const char*, int, mode_t, int)> on_open;
  // Runs before the bytes are written, so a test can look at the file's mode while it is still
  // empty.
  std::function<void(int)> before_pwrite;
  // Returning true makes lstat report an entry at a path where there may be none, which simulates
  // a taken name without creating a file.
  std::function<bool(const char*)> lstat_says_exists;

  int open(const char* p, int flags, mode_t mode) override {
    int fd = base().open(p, flags, mode);
    if (on_open) on_open(p, flags, mode, fd);
    return fd;
  }
  int close(int fd) override { return base().close(fd); }
  ssize_t pread(int fd, void* b, size_t n, off_t off) override { return base().pread(fd, b, n, off); }
  ssize_t pwrite(int fd, const void* b, size_t n, off_t off) override {
    if (before_pwrite) before_pwrite(fd);
    return base().pwrite(fd, b, n, off);
  }
  int fsync(int fd) override { return base().fsync(fd); }
  int fdatasync(int fd) override { return base().fdatasync(fd); }
  int ftruncate(int fd, off_t len) override { return base().ftruncate(fd, len); }
  int fstat(int fd, struct stat* st) override { return base().fstat(fd, st); }
  int fchmod(int fd, mode_t mode) override { return base().fchmod(fd, mode); }
  int flock(int fd, int op) override { return base().flock(fd, op); }
  int stat(const char* p, struct stat* st) override { return base().stat(p, st); }
  int lstat(const char* p, struct stat* st) override {
    // The faked answer is a zeroed stat structure and return value 0. That serves a caller that
    // only asks whether the name is taken; one that looks at the file type would find none set.
    if (lstat_says_exists && lstat_says_exists(p)) {
      *st = {};
      return 0;
    }
    return base().lstat(p, st);
  }
  int rename(const char* a, const char* b) override { return base().rename(a, b); }
  int rename_noreplace(const char* a, const char* b) override { return base().rename_noreplace(a, b); }
  int link(const char* a, const char* b) override { return base().link(a, b); }
  int unlink(const char* p) override { return base().unlink(p); }
  int mkdir(const char* p, mode_t mode) override { return base().mkdir(p, mode); }
  int statvfs(const char* p, struct statvfs* st) override { return base().statvfs(p, st); }

 private:
  // Goes straight to the real file system. Asking for whichever one is currently installed would
  // lead back to this object while a test has it in place.
  static platform::Fs& base() { return platform::real_fs(); }
};

// ---- Records ----

TEST(SystemRecord, BootstrapRecordIsByteExactWithCellsInOrder) {
  const Val r = bootstrap_record(kId, "main.odb", "main.odb.layout.enc", "main.odb.layout.key", 0, "abc123", 1234567);
  // The sorted text puts "cells" before "contract", although the dict itself holds "contract"
  // first. The checks below therefore walk the value in memory, since the JSON text cannot show
  // the order of insertion.
  EXPECT_EQ(json(r), std::string(R"({"cells":{"1":")") + kId +
                         R"(","2":"main.odb","3":"main.odb.layout.enc","4":"main.odb.layout.key","5":0,"6":"abc123",)"
                         R"("7":1234567,"8":"AES-256-GCM + HMAC-SHA256","9":{"lane_NL":0,"lane_NR":1,"realm_span":)" +
                         kSpanJson + R"(}},"contract":"ORVDB027_R0U1_V1"})");
  ASSERT_TRUE(r.if_dict());
  EXPECT_EQ(r.if_dict()->at(0).first, "contract");
  std::string order;
  for (const auto& [k, v] : *r.get("cells")->if_dict()) order += k;
  EXPECT_EQ(order, "123456789");
  EXPECT_TRUE(check_record(r, nullptr)) << message(check_record(r, nullptr));
}

// Builds generations 0, 1 and 2 in a chain. Neighbours must pass the strict successor check, while
// the third record is also held against the first, where a distance of 2 is fine because that
// check only sets a lower bound.
TEST(SystemRecord, NextRecordCarriesTheIdentityAndDropsTheConstants) {
  const Val first = bootstrap_record(kId, "db", "db.layout.enc", "db.layout.key", 0, "d0", 77);
  const Val second = next_record(first, 1, "d1");
  EXPECT_EQ(json(second), std::string(R"({"cells":{"1":")") + kId +
                              R"(","2":"db","3":"db.layout.enc","4":"db.layout.key","5":1,"6":"d1","7":77,)"
                              R"("8":"AES-256-GCM + HMAC-SHA256"},"contract":"ORVDB027_R0U1_V1"})");
  const Val third = next_record(second, 2, "d2");
  EXPECT_TRUE(check_record(second, &first)) << message(check_record(second, &first));
  EXPECT_TRUE(check_record(third, &second)) << message(check_record(third, &second));
  EXPECT_TRUE(check_record_bound(third, first));

  // Cells the current record lacks become null (and then fail the
  // immutability test against a record that has them).
  Val partial = parse(R"({"contract":"ORVDB027_R0U1_V1","cells":{"1":"x","5":0}})");
  // Only cells "1" and "5" exist in the source. The other copied cells come out as explicit nulls
  // instead of being left out, and "5" and "6" come from the arguments, so the old 0 becomes 1.
  EXPECT_EQ(json(next_record(partial, 1, "d")),
            R"({"cells":{"1":"x","2":null,"3":null,"4":null,"5":1,"6":"d","7":null,"8":null},)"
            R"("contract":"ORVDB027_R0U1_V1"})");
}

TEST(SystemRecord, InitialRecordFromKeepsOrDropsTheConstants) {
  const Val first = bootstrap_record(kId, "db", "p", "k", 0, "d0", 5);
  // Jumps straight from generation 0 to 4: next_record takes the number it is given, and the step
  // is judged only by check_record with a predecessor.
  const Val later = next_record(first, 4, "d4");
  const Val kept = initial_record_from(later, true);
  // The source record has no cell "9", as next_record drops it, so keeping the constants means
  // adding them anew when they are absent, not just copying them.
  EXPECT_EQ(*kept.get("cells")->get("9"), math_constants_cell());
  EXPECT_EQ(*kept.get("cells")->get("5"), Val(4));
  EXPECT_EQ(*kept.get("cells")->get("6"), Val("d4"));
  EXPECT_TRUE(check_record(kept, nullptr));
  // The opposite direction: this source does have cell "9" and the copy must lose it, while the
  // creation time 5 in cell "7" is kept.
  const Val dropped = initial_record_from(first, false);
  EXPECT_EQ(dropped.get("cells")->get("9"), nullptr);
  EXPECT_EQ(*dropped.get("cells")->get("7"), Val(5));
  // A first record of generation 4 bounds later records from below.
  EXPECT_TRUE(check_record_bound(later, kept));
  EXPECT_TRUE(check_record_bound(next_record(later, 5, "d5"), kept));
  // The bound is generation 4, so 4 and 5 passed above and 3 is refused.
  expect_error(check_record_bound(next_record(first, 3, "d3"), kept), Kind::Corruption,
               "R0,u1 layout generation goes backwards");
}

TEST(SystemRecord, CheckRecordMessagesInOrder) {
  const Val good = bootstrap_record(kId, "db", "p", "k", 3, "d", 9);
  const Val constants = math_constants_cell();
  // Damages cells of a valid record on a fresh copy, so that each case has exactly the faults it
  // lists and nothing carries over from one to the next.
  auto with_cells = [&](const Edits& edits) {
    Val r = good;
    r.set("cells", edited(*good.get("cells"), edits));
    return r;
  };
  auto with_v9 = [&](const Edits& edits) { return with_cells({{"9", edited(constants, edits)}}); };
  // One text serves for each way the constants can be wrong: a changed number, a float, an extra
  // key, a missing key or a value that is no object.
  const std::string v9 = "R0,u1,v9: fixed system constants violated (REALM_SPAN=10**100, NL=0, NR=1)";
  struct Case {
    const char* what;
    Val record;
    std::string text;
  };
  // Some rows have two faults on purpose to fix the order of the checks. With "9" null and "3"
  // missing, the constants are reported; with "3" and "6" missing, the lower number is named. The
  // span 1e100 is refused although its size is about right, because the cell must equal the exact
  // integer.
  const Case cases[] = {
      {"no object", Val(3), "R0,u1 bootstrap contract invalid"},
      {"no contract", parse(R"({"cells":{}})"), "R0,u1 bootstrap contract invalid"},
      {"other contract", parse(R"({"contract":"ORVDB027_R0U1_V2","cells":{}})"), "R0,u1 bootstrap contract invalid"},
      {"contract not text", parse(R"({"contract":1,"cells":{}})"), "R0,u1 bootstrap contract invalid"},
      {"no cells", parse(R"({"contract":"ORVDB027_R0U1_V1"})"), "R0,u1 cells missing"},
      {"cells a list", parse(R"({"contract":"ORVDB027_R0U1_V1","cells":[]})"), "R0,u1 cells missing"},
      {"span 10^99", with_v9({{"realm_span", parse("1" + std::string(99, '0'))}}), v9},
      {"span as float", with_v9({{"realm_span", parse("1e100")}}), v9},
      {"extra key", with_v9({{"x", parse("0")}}), v9},
      {"NR 0", with_v9({{"lane_NR", parse("0")}}), v9},
      {"no NL", with_v9({{"lane_NL", std::nullopt}}), v9},
      {"v9 no object", with_cells({{"9", parse("1")}}), v9},
      // The constants are checked before the missing cells.
      {"v9 and v3", with_cells({{"9", parse("null")}, {"3", std::nullopt}}), v9},
      {"no 3 and 6", with_cells({{"6", std::nullopt}, {"3", std::nullopt}}), "R0,u1,v3 missing"},
      {"no 8", with_cells({{"8", std::nullopt}}), "R0,u1,v8 missing"},
      {"no 1", with_cells({{"1", std::nullopt}}), "R0,u1,v1 missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(check_record(c.record, nullptr), Kind::Corruption, c.text);
  }
  // A missing cell "9" is valid, unlike a wrong one: records made by next_record do not carry it.
  EXPECT_TRUE(check_record(with_cells({{"9", std::nullopt}}), nullptr));
}

TEST(SystemRecord, CheckRecordSuccession) {
  const Val first = bootstrap_record(kId, "db", "p", "k", 3, "d3", 9);
  // Makes a successor to the generation 3 record and then overwrites cell "5" directly.
  // next_record accepts only an unsigned number, so text, floats, null and negative values could
  // not get in through it.
  auto at = [&](const Val& gen) {
    Val r = next_record(first, 0, "dx");
    r.get_mut("cells")->set("5", gen);
    return r;
  };
  EXPECT_TRUE(check_record(at(Val(4)), &first));
  EXPECT_TRUE(check_record(at(parse("4")), &first));
  // The predecessor has generation 3, so only the integer 4 will do. 5 skips, 3 repeats, 2 goes
  // back, and "4", 4.0 and null are not integers; they share one message.
  for (const Val& g : {Val(5), Val(3), Val(2), Val("4"), Val(4.0), Val()}) {
    SCOPED_TRACE(g.py_repr());
    expect_error(check_record(at(g), &first), Kind::Corruption, "R0,u1 layout generation skipped");
  }
  // No overflow past the largest generation.
  Val top = first;
  // Adding 1 to the largest signed 64-bit value would overflow, and with wraparound it would give
  // the smallest one. The pair of INT64_MAX and INT64_MIN would then look like a correct step, so
  // it must be refused explicitly.
  top.get_mut("cells")->set("5", Val(INT64_MAX));
  expect_error(check_record(at(Val(INT64_MIN)), &top), Kind::Corruption, "R0,u1 layout generation skipped");

  // Immutable cells: equal, or absent from both.
  for (const char* k : {"1", "2", "3", "4", "7", "8"}) {
    SCOPED_TRACE(k);
    // Generation 4 is the right successor, so the changed cell is the only reason left for a
    // refusal.
    Val changed = at(Val(4));
    changed.get_mut("cells")->set(k, Val("other"));
    expect_error(check_record(changed, &first), Kind::Corruption, "R0,u1 immutable system cells violated");
    expect_error(check_record_bound(changed, first), Kind::Corruption, "R0,u1 immutable system cells violated");
    // Here the predecessor lacks the cell and the successor has it. The message is about
    // immutability and not about a missing cell, so a cell that appears later counts as a change
    // just like one that is altered.
    Val lacking = first;
    lacking.get_mut("cells")->remove(k);
    expect_error(check_record(at(Val(4)), &lacking), Kind::Corruption, "R0,u1 immutable system cells violated");
  }
  // Cell 6 follows the generation; it is not immutable.
  Val other_digest = at(Val(4));
  // The digest describes the schema of one generation, so it has to be free to change with cell
  // "5".
  other_digest.get_mut("cells")->set("6", Val("zz"));
  EXPECT_TRUE(check_record(other_digest, &first));
}

TEST(SystemRecord, CheckRecordBoundChecksTheFirstRecordFirst) {
  const Val first = bootstrap_record(kId, "db", "p", "k", 0, "d0", 9);
  Val broken = first;
  // Two messages could apply here, since cell "2" is missing from the first record and also
  // differs between the two. The expected one shows that the first record is checked by itself
  // before any comparison.
  broken.get_mut("cells")->remove("2");
  expect_error(check_record_bound(next_record(first, 1, "d"), broken), Kind::Corruption, "R0,u1,v2 missing");
  Val current = next_record(first, 1, "d");
  // The text "1" is not taken as the number 1. A generation that is no integer gets the same
  // message as one that is too low.
  current.get_mut("cells")->set("5", Val("1"));
  expect_error(check_record_bound(current, first), Kind::Corruption, "R0,u1 layout generation goes backwards");
}

TEST(SystemRecord, HooksReplaceOnlyTheRecordChecks) {
  const Hooks& h = hooks();
  const Hooks& d = Hooks::defaults();
  // Compares function addresses: the two record checks must be the ones from this module, and the
  // three entries below must still be the defaults.
  EXPECT_EQ(h.check_record, &check_record);
  EXPECT_EQ(h.check_record_bound, &check_record_bound);
  EXPECT_EQ(h.parse_secondary_directory, d.parse_secondary_directory);
  EXPECT_EQ(h.ixm_note_written, d.ixm_note_written);
  EXPECT_EQ(h.ixm_reset, d.ixm_reset);
}

TEST(SystemState, Accessors) {
  // A default state has a null record. The accessors must cope with that: generation gives an
  // error, db_id the empty text and cell a null pointer.
  SystemState s;
  expect_error(s.generation(), Kind::Corruption, "R0,u1 layout generation invalid");
  EXPECT_EQ(s.db_id(), "");
  EXPECT_EQ(s.cell("1"), nullptr);
  s.record = bootstrap_record(kId, "db", "p", "k", 7, "d", 1);
  EXPECT_EQ(s.generation().value_or(0), 7u);
  EXPECT_EQ(s.db_id(), kId);
  ASSERT_NE(s.cell("2"), nullptr);
  EXPECT_EQ(*s.cell("2"), Val("db"));
  EXPECT_EQ(s.cell("10"), nullptr);

  // A reference into the state's own record, so each set below changes what the accessors see. It
  // stays usable only as long as s.record is not assigned again.
  Val& cells = *s.record.get_mut("cells");
  cells.set("1", Val(12));
  EXPECT_EQ(s.db_id(), "12");
  cells.set("1", Val());
  // A null cell gives "None", the Python representation, while a missing one gave the empty text
  // above. The two cases must stay apart.
  EXPECT_EQ(s.db_id(), "None");
  struct Case {
    Val gen;
    std::optional<uint64_t> want;
  };
  // The range ends at 2^63-1: 9223372036854775807 is accepted and the next integer is refused.
  // Booleans count as 0 and 1, but 1.0 and the text "1" are refused even though they look like the
  // number.
  const Case cases[] = {{Val(true), 1},
                        {Val(false), 0},
                        {parse("9223372036854775807"), 9223372036854775807ULL},
                        {parse("9223372036854775808"), std::nullopt},
                        {Val(-1), std::nullopt},
                        {Val(1.0), std::nullopt},
                        {Val("1"), std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gen.py_repr());
    cells.set("5", c.gen);
    auto g = s.generation();
    if (c.want) {
      // The fallback 12345 equals none of the wanted values, so an unexpected error cannot pass as
      // a match.
      EXPECT_EQ(g.value_or(12345), *c.want);
    } else {
      expect_error(g, Kind::Corruption, "R0,u1 layout generation invalid");
    }
  }
}

TEST(SystemState, KeyIsMoveOnlyAndEmptiesItsSource) {
  SecretKey a(test_key(1));
  SecretKey b(test_key(2));
  // The target already holds a key, which the assignment has to wipe before it takes the other
  // one. The first byte 1 checked below shows that the key from a has arrived.
  b = std::move(a);
  // Reading a moved-from object is intended here: the class clears its source itself, so being
  // empty is a promise and not a chance state of the vector.
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), kKeySize);
  EXPECT_EQ(b.bytes()[0], 1);
  SecretKey c(std::move(b));
  EXPECT_TRUE(b.empty());
  c.wipe();
  EXPECT_TRUE(c.empty());
  // A copy would put the key bytes in a second place that the owner's wipe does not reach. The
  // check turns an accidental copy constructor into a compile error.
  static_assert(!std::is_copy_constructible_v<SecretKey>);
  static_assert(std::is_nothrow_move_constructible_v<SystemState>);
}

// ---- Side-file reading ----

TEST(ReadJson, Errors) {
  orvtest::TempDir dir;
  const std::string missing = (dir / "none.json").string();
  expect_error(read_json(missing), Kind::NotFound, "[Errno 2] No such file or directory: '" + missing + "'");
  const std::string bad = (dir / "bad.json").string();
  // The byte 0xff never occurs in UTF-8, so this file fails at decoding, before its JSON is looked
  // at.
  write_text(bad, "{\"a\":\"\xff\"}");
  expect_error(read_json(bad), Kind::Corruption, bad + ": not UTF-8");
  write_text(bad, "{\"a\":");
  auto r = read_json(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Corruption);
  // The parser's own message is wrapped in parentheses after the path. Only the start and the
  // closing parenthesis are fixed, so the position and details may change without breaking the
  // test.
  EXPECT_EQ(r.error().message().rfind(bad + ": invalid JSON (invalid JSON at ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().back(), ')');
  // A folder cannot be read as a file.
  auto folder = read_json(dir.path().string());
  ASSERT_FALSE(folder);
  // The folder exists, so this must not be reported as NotFound; the path is carried as a separate
  // field of the error.
  EXPECT_EQ(folder.error().kind(), Kind::IoPath);
  EXPECT_EQ(*folder.error().path(), dir.path().string());
  write_text(bad, " {\"b\": [1, 2]} ");
  EXPECT_EQ(read_json(bad).value_or(Val()), parse(R"({"b":[1,2]})"));
}

TEST(DefaultSidecars, AppendToTheWholePath) {
  EXPECT_EQ(default_sidecars("/data/main.odb"),
            std::pair(std::string("/data/main.odb.layout.enc"), std::string("/data/main.odb.layout.key")));
  EXPECT_EQ(default_sidecars("db"), std::pair(std::string("db.layout.enc"), std::string("db.layout.key")));
}

// ---- Key file ----

TEST(KeyFile, CreateWritesTheExactFileAndLoadReadsItBack) {
  orvtest::TempDir dir;
  // With an empty mask nothing is filtered out of the requested mode, so the 0600 checked below
  // must come from key_create itself.
  Umask mask(0);
  // Neither a nor b exists yet, so key_create has to make two folder levels before it can write
  // the file.
  const std::string path = (dir / "a" / "b" / "main.odb.layout.key").string();
  auto key = key_create(path, kId, "main.odb", Durability::Fsync);
  ASSERT_TRUE(key) << message(key);
  ASSERT_EQ(key->size(), kKeySize);
  EXPECT_EQ(orvtest::read_file(path), std::string(R"({"contract":"ORVDB027_KEY_V1","db_id":")") + kId +
                                          R"(","db_name":"main.odb","key_b64":")" + crypto::b64encode(key->bytes()) +
                                          R"("})");
  EXPECT_EQ(mode_of(path), 0600u);
  // The file is written under a ".part" name first; a single name in the folder shows that it was
  // moved and not copied.
  EXPECT_EQ(names_in(dir / "a" / "b"), std::set<std::string>{"main.odb.layout.key"});
  auto loaded = key_load(path, kId, "main.odb");
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_TRUE(std::ranges::equal(loaded->bytes(), key->bytes()));
  EXPECT_FALSE(key_permission_warning(path));

  // Two keys are never alike.
  auto other = key_create((dir / "other.key").string(), kId, "main.odb", Durability::Full);
  ASSERT_TRUE(other) << message(other);
  EXPECT_FALSE(std::ranges::equal(other->bytes(), key->bytes()));
}

TEST(KeyFile, NeverOverwritesAndNeverFollowsALink) {
  orvtest::TempDir dir;
  const std::string path = (dir / "k.key").string();
  ASSERT_TRUE(key_create(path, kId, "db", Durability::Fsync));
  const std::string before = orvtest::read_file(path);
  // The second attempt asks for another database id, so even a partial overwrite would change the
  // bytes compared below.
  expect_error(key_create(path, kOtherId, "db", Durability::Fsync), Kind::Exists,
               "[Errno 17] File exists: '" + path + "'");
  EXPECT_EQ(orvtest::read_file(path), before);

  // A dangling link at the name counts as a file there; its target is not made.
  const orvtest::TempDir outside;
  const fsys::path target = outside / "stolen.key";
  const std::string link = (dir / "l.key").string();
  fsys::create_symlink(target, link);
  // The link points at nothing, so a check that follows links would find the name free. Creation
  // has to judge the link itself, and the missing target below shows that nothing was written
  // through it.
  expect_error(key_create(link, kId, "db", Durability::Fsync), Kind::Exists, "[Errno 17] File exists: '" + link + "'");
  EXPECT_FALSE(fsys::exists(target));

  // A link planted at the temporary name is replaced, not written through.
  const fsys::path victim = outside / "victim";
  write_text(victim, "victim");
  const std::string planted = (dir / "p.key").string();
  // A link at the temporary name is treated as a leftover: it is removed, not opened. If it were
  // followed, the key would end up in the victim file.
  fsys::create_symlink(victim, planted + ".part");
  ASSERT_TRUE(key_create(planted, kId, "db", Durability::Fsync));
  EXPECT_EQ(orvtest::read_file(victim), "victim");
  // symlink_status looks at the link itself. Plain exists() follows links, so it would also say no
  // for a dangling link that is still there.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(planted + ".part")));
  EXPECT_TRUE(key_load(planted, kId, "db"));
}

TEST(KeyFile, IsPrivateFromItsFirstByte) {
  orvtest::TempDir dir;
  Umask mask(0);  // a mode left to the umask would show as 0644 or wider
  const std::string path = (dir / "k.key").string();
  SpyFs spy;
  std::vector<std::string> created;
  std::vector<unsigned> modes_at_write;
  spy.on_open = [&](const char* p, int flags, mode_t mode, int fd) {
    if (flags & O_CREAT) {
      created.push_back(p);
      // O_EXCL makes the open fail when the name exists, even as a link, so the file that receives
      // the key is certain to be a new one.
      EXPECT_TRUE(flags & O_EXCL) << p;
      EXPECT_EQ(mode, 0600u) << p;
    }
  };
  spy.before_pwrite = [&](int fd) {
    struct stat st;
    // Asks the descriptor at the moment of writing. A mode tightened only afterwards would look
    // right at the end, but the key would have been readable by others for a while.
    ASSERT_EQ(::fstat(fd, &st), 0);
    modes_at_write.push_back(st.st_mode & 0777);
  };
  {
    platform::ScopedFs scoped(spy);
    ASSERT_TRUE(key_create(path, kId, "db", Durability::Fsync));
  }
  EXPECT_EQ(created, std::vector<std::string>{path + ".part"});
  // One entry means one write, and at that moment the mode was already 0600.
  EXPECT_EQ(modes_at_write, std::vector<unsigned>{0600});
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(KeyFile, FailuresLeaveNoKeyFile) {
  struct Case {
    const char* what;
    FaultFs::Op op;
    uint64_t nth;
  };
  // Each row breaks one step by its operation and its running number. The numbers depend on the
  // order of calls inside key_create: as "sub" is missing, the sync of its parent comes first,
  // then the file, then the folder. An added sync shifts these numbers.
  const Case cases[] = {
      // Syncs in order: the new folder's parent, the key file, its folder.
      {"create", FaultFs::Op::Open, 1},        {"write", FaultFs::Op::Write, 1},
      {"parent sync", FaultFs::Op::Sync, 1},   {"file sync", FaultFs::Op::Sync, 2},
      {"rename", FaultFs::Op::Rename, 1},      {"folder sync", FaultFs::Op::Sync, 3},
      {"folder", FaultFs::Op::Mkdir, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvtest::TempDir dir;
    const std::string path = (dir / "sub" / "k.key").string();
    FaultFs ffs;
    ffs.fail_nth(c.op, c.nth);
    // Starts with a placeholder error because the result has to outlive the inner scope. The
    // faults apply only inside that scope; the checks and the retry below run on the real file
    // system.
    Result<SecretKey> r = fail(Kind::Orvdb, "not run");
    {
      platform::ScopedFs scoped(ffs);
      r = key_create(path, kId, "db", Durability::Fsync);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::IoPath) << r.error().debug();
    EXPECT_EQ(*r.error().path(), path);
    // In the folder sync case the rename has already happened, so the key stands at its final name
    // when the failure comes. key_create must then remove it there and not just clean up the
    // temporary file.
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(path)));
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(path + ".part")));
    // The next attempt succeeds.
    EXPECT_TRUE(key_create(path, kId, "db", Durability::Fsync));
  }
}

TEST(KeyFile, LoadRefusesAForeignOrDamagedFile) {
  orvtest::TempDir dir;
  const std::string path = (dir / "k.key").string();
  const std::string good_b64 = crypto::b64encode(test_key());
  // Takes each field as raw JSON, quotes included, so a case can put a number where text belongs.
  auto file = [&](const std::string& contract, const std::string& id, const std::string& name,
                  const std::string& key_json) {
    return R"({"contract":)" + contract + R"(,"db_id":)" + id + R"(,"db_name":)" + name + R"(,"key_b64":)" +
           key_json + "}";
  };
  const std::string c = R"("ORVDB027_KEY_V1")", id = std::string("\"") + kId + "\"", name = R"("db")",
                    k = "\"" + good_b64 + "\"";
  const std::string wrong = "Wrong layout key file (database ID or name does not match)";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: Base64 error
  };
  // The identity is checked before the key: a wrong contract, id or name gives one shared message.
  // Lengths just below and above 32 bytes are refused after decoding. The valid key takes 44
  // Base64 characters, so dropping the first leaves 43, which is no multiple of 4.
  const Case cases[] = {
      {"other contract", file(R"("ORVDB027_KEY_V2")", id, name, k), wrong},
      {"other db id", file(c, std::string("\"") + kOtherId + "\"", name, k), wrong},
      {"other name", file(c, id, R"("db2")", k), wrong},
      {"id not text", file(c, "1", name, k), wrong},
      {"no object", "[\"" + good_b64 + "\"]", wrong},
      {"no contract", R"({"db_id":")" + std::string(kId) + R"(","db_name":"db","key_b64":)" + k + "}", wrong},
      {"key missing", R"({"contract":"ORVDB027_KEY_V1","db_id":")" + std::string(kId) + R"(","db_name":"db"})",
       "Layout key missing"},
      {"key not text", file(c, id, name, "12"), "Layout key missing"},
      {"31 bytes", file(c, id, name, "\"" + crypto::b64encode(std::vector<uint8_t>(31, 7)) + "\""),
       "Layout key length invalid"},
      {"33 bytes", file(c, id, name, "\"" + crypto::b64encode(std::vector<uint8_t>(33, 7)) + "\""),
       "Layout key length invalid"},
      {"empty key", file(c, id, name, R"("")"), "Layout key length invalid"},
      // The decoder's own message would quote key text; it is not passed on.
      {"bad Base64", file(c, id, name, "\"" + good_b64.substr(1) + "\""), "invalid Base64: layout key text not shown"},
      {"bad symbol", file(c, id, name, "\"" + good_b64.substr(0, 20) + "!" + good_b64.substr(21) + "\""),
       "invalid Base64: layout key text not shown"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    write_text(path, cs.text);
    auto r = key_load(path, kId, "db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Corruption);
    EXPECT_EQ(r.error().message(), cs.error);
    // Looks for a 20-character stretch of the valid key text in the full rendering of the error,
    // since a secret could also slip in outside the message itself.
    EXPECT_EQ(r.error().to_string().find(good_b64.substr(4, 20)), std::string::npos);
  }
  // The same helper with nothing changed must load, which shows that the refusals above come from
  // the edits and not from the way the text is put together.
  write_text(path, file(c, id, name, k));
  auto ok = key_load(path, kId, "db");
  ASSERT_TRUE(ok) << message(ok);
  EXPECT_TRUE(std::ranges::equal(ok->bytes(), test_key()));
  expect_error(key_load((dir / "none").string(), kId, "db"), Kind::NotFound,
               "[Errno 2] No such file or directory: '" + (dir / "none").string() + "'");
}

TEST(KeyFile, PermissionWarning) {
  orvtest::TempDir dir;
  const std::string path = (dir / "k.key").string();
  ASSERT_TRUE(key_create(path, kId, "db", Durability::Fsync));
  EXPECT_FALSE(key_permission_warning(path));
  // Each mode opens the file a little to someone other than the owner; 0601 has just the execute
  // bit for others, which already counts. The warning shows the mode in octal without the leading
  // zero.
  for (const auto& [mode, text] : {std::pair<mode_t, const char*>{0644, "644"}, {0640, "640"}, {0601, "601"}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(key_permission_warning(path).value_or("<none>"),
              "layout key file " + path + " is accessible by group/others (mode " + text +
                  "); restrict it with chmod 600");
    // The warning never stops the key from loading.
    EXPECT_TRUE(key_load(path, kId, "db"));
  }
  // 0400 is not 0600, but it has no group or other bit, so a key file its owner has made read-only
  // draws no warning.
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  EXPECT_FALSE(key_permission_warning(path));
  // With no file there is no mode to complain about; reporting the missing file is left to
  // key_load.
  EXPECT_FALSE(key_permission_warning((dir / "none").string()));
}

// ---- Plan entries ----

TEST(PlanEntry, EmptySchemaIsTheContractAndSixEmptyLists) {
  const Val s = empty_schema();
  EXPECT_EQ(json(s),
            R"({"contract":"ORVDB027_SCHEMA_V1","extensions":[],"indexes":[],"layouts":[],"math_layouts":[],)"
            R"("realms":[],"shapes":[]})");
  // The sorted JSON above hides the order of insertion, so the keys are collected from the value
  // itself.
  std::vector<std::string> order;
  for (const auto& [k, v] : *s.if_dict()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"contract", "realms", "shapes", "extensions", "layouts", "indexes",
                                             "math_layouts"}));
}

TEST(PlanEntry, AssociatedDataBindsIdGenerationAndDigest) {
  const std::string aad = entry_aad("db", 17, "abc");
  // The label is 8 characters long, followed by ":db:17:abc". Only its shape is tested: printable,
  // without a colon, because the colon separates the fields, and the same for different ids.
  ASSERT_EQ(aad.size(), 8u + std::string(":db:17:abc").size());
  EXPECT_EQ(aad.substr(8), ":db:17:abc");
  for (char ch : aad.substr(0, 8)) EXPECT_TRUE(ch > ' ' && ch < 0x7f && ch != ':') << int(ch);
  EXPECT_EQ(aad.substr(0, 8), entry_aad("other", 0, "").substr(0, 8));
}

TEST(PlanEntry, SealAndOpen) {
  const auto key = test_key();
  const std::string snapshot = json(empty_schema());
  auto e = seal_entry(kId, 5, crypto::as_bytes(snapshot), key);
  ASSERT_TRUE(e) << message(e);
  std::vector<std::string> order;
  for (const auto& [k, v] : *e->if_dict()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"generation", "sha256", "nonce", "ciphertext"}));
  EXPECT_EQ(*e->get("generation"), Val(5));
  EXPECT_EQ(entry_generation(*e).value_or(0), 5u);
  // The digest is computed with the key, so it is compared with schema_digest and not with a plain
  // SHA-256 of the snapshot.
  EXPECT_EQ(entry_digest(*e).value_or(""), crypto::schema_digest(key, crypto::as_bytes(snapshot)));
  auto nonce = crypto::b64decode(*e->get("nonce")->if_str());
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->size(), 12u);
  // The plaintext does not show in the entry.
  EXPECT_EQ(json(*e).find("ORVDB027_SCHEMA_V1"), std::string::npos);

  auto opened = open_entry(kId, *e, key);
  ASSERT_TRUE(opened) << message(opened);
  EXPECT_EQ(*opened, empty_schema());

  // Two seals of one snapshot differ in nonce and ciphertext.
  auto again = seal_entry(kId, 5, crypto::as_bytes(snapshot), key);
  ASSERT_TRUE(again);
  // Sealing must draw a new nonce each time, even for the same generation: with AES-GCM, repeating
  // a nonce under one key breaks both secrecy and authentication. The digest depends only on key
  // and snapshot, so it stays the same.
  EXPECT_NE(*again->get("nonce"), *e->get("nonce"));
  EXPECT_EQ(*again->get("sha256"), *e->get("sha256"));
}

TEST(PlanEntry, OpenRefusesMovedRenumberedOrDamagedEntries) {
  const auto key = test_key();
  const std::string snapshot = json(empty_schema());
  auto sealed = seal_entry(kId, 1, crypto::as_bytes(snapshot), key);
  ASSERT_TRUE(sealed);
  const Val e = *sealed;
  const std::string tag = "layout plan: decryption/authentication failed (invalid AES-GCM tag)";
  // The database id is not stored in the entry; it enters only through the associated data. An
  // entry moved to another database therefore fails at the tag, with the same message as a wrong
  // key.
  expect_error(open_entry(kOtherId, e, key), Kind::Corruption, tag);
  expect_error(open_entry(kId, e, test_key(9)), Kind::Corruption, tag);
  Val renumbered = e;
  renumbered.set("generation", Val(2));
  expect_error(open_entry(kId, renumbered, key), Kind::Corruption, tag);
  Val redigested = e;
  // The replacement is a real hash of the same snapshot, yet the tag fails first because the
  // digest is part of the associated data. To reach the later digest check, a test must seal with
  // the altered digest, as entry_with_digest does.
  redigested.set("sha256", Val(crypto::sha256_hex(crypto::as_bytes(snapshot))));
  expect_error(open_entry(kId, redigested, key), Kind::Corruption, tag);
  // Generation true reads as 1, so the entry still opens.
  Val as_bool = e;
  // The number is converted before it goes into the associated data, so true yields the same text
  // as 1 and the tag still matches.
  as_bool.set("generation", Val(true));
  EXPECT_TRUE(open_entry(kId, as_bool, key));

  expect_error(open_entry(kId, Val::list(), key), Kind::Corruption, "Layout plan: generation invalid");
  struct Case {
    const char* what;
    Edits edits;
    std::string text;
  };
  // Missing and wrongly typed fields share a message. The short nonce is well-formed Base64 for 11
  // bytes instead of 12, so it passes decoding and is refused by the cipher layer, whose message
  // begins in lower case.
  const Case cases[] = {
      {"no generation", {{"generation", std::nullopt}}, "Layout plan: generation invalid"},
      {"negative", {{"generation", parse("-1")}}, "Layout plan: generation invalid"},
      {"text", {{"generation", parse(R"("1")")}}, "Layout plan: generation invalid"},
      {"2^63", {{"generation", parse("9223372036854775808")}}, "Layout plan: generation invalid"},
      {"no digest", {{"sha256", std::nullopt}}, "Layout plan: schema digest missing"},
      {"digest a number", {{"sha256", parse("1")}}, "Layout plan: schema digest missing"},
      {"no nonce", {{"nonce", std::nullopt}}, "Layout plan: nonce missing"},
      {"no ciphertext", {{"ciphertext", parse("null")}}, "Layout plan: ciphertext missing"},
      {"short nonce", {{"nonce", Val(crypto::b64encode(std::vector<uint8_t>(11)))}}, "layout plan: invalid nonce length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(open_entry(kId, edited(e, c.edits), key), Kind::Corruption, c.text);
  }
  expect_error(entry_digest(Val(1)), Kind::Corruption, "Layout plan: schema digest missing");
  expect_error(entry_generation(Val::dict()), Kind::Corruption, "Layout plan: generation invalid");

  // Every changed character of the nonce or the ciphertext is caught.
  for (const char* field : {"nonce", "ciphertext"}) {
    const std::string text = *e.get(field)->if_str();
    for (size_t i = 0; i < text.size(); ++i) {
      Val v = e;
      std::string t = text;
      // Swaps in 'A', or 'B' where an 'A' already stands, so the text differs at each position
      // tried. Some changes may damage the Base64 and others the tag, which is why only the error
      // kind is checked.
      t[i] = t[i] == 'A' ? 'B' : 'A';
      v.set(field, Val(t));
      auto r = open_entry(kId, v, key);
      ASSERT_FALSE(r) << field << " at " << i;
      EXPECT_EQ(r.error().kind(), Kind::Corruption);
    }
  }
}

// An entry sealed with a chosen digest text, as an older or damaged writer
// would have left it.
Val entry_with_digest(std::span<const uint8_t> key, std::string_view plain, const std::string& digest) {
  // The associated data uses the chosen digest and generation 0, matching the fields set below.
  // The tag is therefore valid, and open_entry gets as far as comparing the digest with the
  // snapshot.
  const std::string aad = entry_aad(kId, 0, digest);
  auto sealed = crypto::layout_seal(key, crypto::as_bytes(plain), crypto::as_bytes(aad));
  EXPECT_TRUE(sealed);
  Val e = Val::dict();
  e.set("generation", Val(0));
  e.set("sha256", Val(digest));
  e.set("nonce", Val(sealed->first));
  e.set("ciphertext", Val(sealed->second));
  return e;
}

TEST(PlanEntry, OpenChecksTheDigestAndTheSnapshot) {
  const auto key = test_key();
  const std::string snapshot = json(empty_schema());
  // A plain SHA-256 of the snapshot is recognised as the unkeyed digest of an older database and
  // gets its own message, which tells the user what to do instead of reporting damage.
  expect_error(open_entry(kId, entry_with_digest(key, snapshot, crypto::sha256_hex(crypto::as_bytes(snapshot))), key),
               Kind::Corruption,
               "database was created by Orvdb 0.27.1 or earlier (unkeyed schema digest); this version cannot open it "
               "- export the data with Orvdb 0.27.1 and re-import it (there is no migration)");
  // 64 zeros have the length of a hexadecimal SHA-256 but match neither the keyed nor the unkeyed
  // digest, so this is an ordinary mismatch.
  expect_error(open_entry(kId, entry_with_digest(key, snapshot, std::string(64, '0')), key), Kind::Corruption,
               "Layout plan snapshot digest mismatch");
  // A digest under another key is no digest of this plan.
  expect_error(open_entry(kId,
                          entry_with_digest(key, snapshot, crypto::schema_digest(test_key(3), crypto::as_bytes(snapshot))),
                          key),
               Kind::Corruption, "Layout plan snapshot digest mismatch");

  // Seals any text with a correct tag and a correct keyed digest, so that only the checks on the
  // snapshot's content are left to refuse it.
  auto keyed = [&](std::string_view plain) {
    return open_entry(kId, entry_with_digest(key, plain, crypto::schema_digest(key, crypto::as_bytes(plain))), key);
  };
  expect_error(keyed("{\"contract\":\"\xff\"}"), Kind::Corruption, "Layout plan snapshot is not UTF-8");
  expect_error(keyed(R"({"contract":"ORVDB027_SCHEMA_V2"})"), Kind::Corruption,
               "Layout plan snapshot contract mismatch");
  expect_error(keyed(R"(["ORVDB027_SCHEMA_V1"])"), Kind::Corruption, "Layout plan snapshot contract mismatch");
  auto not_json = keyed("{\"contract\":");
  ASSERT_FALSE(not_json);
  // The parser's message comes through as it is, without the path that read_json puts in front,
  // because no file is involved here.
  EXPECT_EQ(not_json.error().message().rfind("invalid JSON at ", 0), 0u) << not_json.error().message();
  // The contract alone is enough for open_entry; the six lists are not demanded at this level.
  auto minimal = keyed(R"({"contract":"ORVDB027_SCHEMA_V1"})");
  ASSERT_TRUE(minimal) << message(minimal);
}

// ---- The plan file ----

struct PlanFixture {
  // Must stay ahead of path: members are initialised in the order of their declaration, and path
  // is built from the folder.
  orvtest::TempDir dir;
  std::string path = (dir / "db.layout.enc").string();
  std::vector<uint8_t> key = test_key();

  Val seal(uint64_t generation) {
    const std::string snapshot = json(empty_schema());
    auto e = seal_entry(kId, generation, crypto::as_bytes(snapshot), key);
    EXPECT_TRUE(e) << message(e);
    return e ? *e : Val();
  }
  // Writes an envelope over arbitrary entries, MAC'd with the key.
  void write_envelope(const std::vector<Val>& entries) {
    // envelope_bytes accepts any number of entries and gives them a valid MAC. The limit of one or
    // two is enforced on reading, which lets tests write lists that are authentic but not allowed.
    auto bytes = envelope_bytes(kId, entries, key);
    ASSERT_TRUE(bytes) << message(bytes);
    write_text(path, *bytes);
  }
  std::vector<uint64_t> generations() {
    auto r = read_envelope(path, kId, key);
    EXPECT_TRUE(r) << message(r);
    std::vector<uint64_t> out;
    // The fallback 99 is no generation used in these tests, so an unreadable entry shows up as a
    // wrong list instead of vanishing.
    if (r)
      for (const Val& e : *r) out.push_back(entry_generation(e).value_or(99));
    return out;
  }
};

TEST(PlanFile, EnvelopeIsSortedJsonWithAMacOverTheRest) {
  PlanFixture fx;
  const Val e0 = fx.seal(0);
  auto bytes = envelope_bytes(kId, std::vector<Val>{e0}, fx.key);
  ASSERT_TRUE(bytes) << message(bytes);
  const std::string body = R"({"contract":"ORVDB027_EXTERNAL_LAYOUT_V1","db_id":")" + std::string(kId) +
                           R"(","entries":[)" + json(e0) + "]}";
  // The MAC covers the sorted JSON without the "mac" field. Because "mac" sorts after the other
  // three keys, the file's text is the body with its closing brace replaced by the MAC field and a
  // new brace.
  const std::string mac = crypto::layout_mac(fx.key, crypto::as_bytes(body));
  EXPECT_EQ(*bytes, body.substr(0, body.size() - 1) + R"(,"mac":")" + mac + R"("})");
  ASSERT_TRUE(atomic_write(fx.path, crypto::as_bytes(*bytes), Durability::Fsync));
  auto entries = read_envelope(fx.path, kId, fx.key);
  ASSERT_TRUE(entries) << message(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front(), e0);
  expect_error(read_envelope(fx.path, kId, test_key(1)), Kind::Corruption, "Layout plan: integrity check failed");
}

TEST(PlanFile, KeyOrderAndWhiteSpaceDoNotMatterAnAddedKeyDoes) {
  PlanFixture fx;
  const Val e0 = fx.seal(0);
  auto bytes = envelope_bytes(kId, std::vector<Val>{e0}, fx.key);
  ASSERT_TRUE(bytes);
  const Val env = parse(*bytes);
  // Reversed key order, spaced out.
  std::string text = "{\n  \"mac\" : " + json(*env.get("mac")) + ",\n  \"entries\" : [ " +
                     *e0.to_json_unsorted() + " ],\n  \"db_id\" : \"" + kId +
                     "\",\n  \"contract\" : \"ORVDB027_EXTERNAL_LAYOUT_V1\"\n}\n";
  write_text(fx.path, text);
  auto r = read_envelope(fx.path, kId, fx.key);
  // The text on disk differs from what was MAC'd, so the reader must rebuild the sorted compact
  // form before checking. A MAC over the raw file bytes would fail here.
  ASSERT_TRUE(r) << message(r);
  EXPECT_EQ(r->front(), e0);

  Val added = env;
  // An unknown key is not ignored: it becomes part of the rebuilt text, so the old MAC no longer
  // fits.
  added.set("note", Val("hi"));
  write_text(fx.path, json(added));
  expect_error(read_envelope(fx.path, kId, fx.key), Kind::Corruption, "Layout plan: integrity check failed");
}

TEST(PlanFile, RefusalsInOrder) {
  PlanFixture fx;
  const Val e0 = fx.seal(0);
  auto bytes = envelope_bytes(kId, std::vector<Val>{e0}, fx.key);
  ASSERT_TRUE(bytes);
  const Val env = parse(*bytes);
  const std::string belongs = "External layout plan does not belong to the database";
  const std::string integrity = "Layout plan: integrity check failed";
  std::string upper_mac = *env.get("mac")->if_str();
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold. The MAC is compared as text, so the same hexadecimal value in upper case is refused.
  for (char& c : upper_mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    Val file;
    std::string text;
  };
  const Case cases[] = {
      {"no mac", edited(env, {{"mac", std::nullopt}}), integrity},
      {"numeric mac", edited(env, {{"mac", parse("1")}}), integrity},
      {"upper-case mac", edited(env, {{"mac", Val(upper_mac)}}), integrity},
      // The owner is checked before the MAC, which then never runs.
      {"other db", edited(env, {{"db_id", Val(kOtherId)}, {"mac", std::nullopt}}), belongs},
      {"db id a number", edited(env, {{"db_id", parse("1")}}), belongs},
      {"other contract", edited(env, {{"contract", Val("ORVDB027_KEY_V1")}}), belongs},
      {"no contract", edited(env, {{"contract", std::nullopt}}), belongs},
      {"no object", Val::list(), belongs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(fx.path, json(c.file));
    expect_error(read_envelope(fx.path, kId, fx.key), Kind::Corruption, c.text);
  }

  const std::string list = "Layout plan: invalid generation list";
  // Zero and three entries are both refused although the MAC is valid, so the count is a rule of
  // its own and does not follow from the integrity check.
  fx.write_envelope({});
  expect_error(read_envelope(fx.path, kId, fx.key), Kind::Corruption, list);
  fx.write_envelope({e0, fx.seal(1), fx.seal(2)});
  expect_error(read_envelope(fx.path, kId, fx.key), Kind::Corruption, list);
  // "entries" that is no list, under a valid MAC.
  Val odd = Val::dict();
  odd.set("contract", Val(kPlanContract));
  odd.set("db_id", Val(kId));
  odd.set("entries", e0);
  // The argument is evaluated before set runs, so the text being MAC'd does not contain "mac" yet.
  // That makes the envelope authentic, and only the type of "entries" is wrong.
  odd.set("mac", Val(crypto::layout_mac(fx.key, crypto::as_bytes(json(odd)))));
  write_text(fx.path, json(odd));
  expect_error(read_envelope(fx.path, kId, fx.key), Kind::Corruption, list);

  expect_error(read_envelope((fx.dir / "none").string(), kId, fx.key), Kind::NotFound,
               "[Errno 2] No such file or directory: '" + (fx.dir / "none").string() + "'");
}

TEST(PlanFile, EveryDamagedByteIsCaught) {
  PlanFixture fx;
  auto good = envelope_bytes(kId, std::vector<Val>{fx.seal(0)}, fx.key);
  ASSERT_TRUE(good);
  const std::string allowed[] = {fx.path + ": not UTF-8", fx.path + ": invalid JSON (",
                                 "External layout plan does not belong to the database",
                                 "Layout plan: integrity check failed"};
  // The place where damage is noticed depends on the byte hit, so a short list of message
  // beginnings is allowed. Anything else, such as an error from opening an entry, would mean that
  // damaged content got past the MAC.
  auto check = [&](const std::string& text, const std::string& what) {
    write_text(fx.path, text);
    auto r = read_envelope(fx.path, kId, fx.key);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), Kind::Corruption) << what;
    bool known = false;
    for (const std::string& a : allowed) known = known || r.error().message().rfind(a, 0) == 0;
    EXPECT_TRUE(known) << what << ": " << r.error().message();
  };
  for (size_t i = 0; i < good->size(); ++i) {
    // 0x01 turns a character into its neighbour, 0x20 switches the case of a letter, and 0x80
    // leaves ASCII and gives invalid UTF-8. For example '{' becomes 'z', '[' or the byte 0xfb. The
    // text is compact, so there is no spacing between fields where a change could go unnoticed.
    for (uint8_t change : {uint8_t{0x01}, uint8_t{0x20}, uint8_t{0x80}}) {
      std::string t = *good;
      t[i] = static_cast<char>(t[i] ^ change);
      check(t, "byte " + std::to_string(i) + " ^ " + std::to_string(change));
      // A fatal assertion inside the lambda only ends the lambda. Without this check, one broken
      // case would be followed by thousands more.
      if (HasFatalFailure()) return;
    }
  }
  // Tries each shorter length, from the empty file up to the file without its last byte.
  for (size_t n = 0; n < good->size(); ++n) {
    check(good->substr(0, n), "cut at " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

TEST(PlanFile, PublicationKeepsTheEntryInForceAndTheNewOne) {
  PlanFixture fx;
  Val in_force = fx.seal(0);
  fx.write_envelope({in_force});
  EXPECT_EQ(fx.generations(), (std::vector<uint64_t>{0}));
  // Follows two publications: the file goes from {0} to {0, 1} and then to {1, 2}. The entry in
  // force is written next to the new one each time, and the entry before it drops out, which keeps
  // the list within its limit of two.
  for (uint64_t g = 1; g <= 2; ++g) {
    Val next = fx.seal(g);
    fx.write_envelope({in_force, next});
    EXPECT_EQ(fx.generations(), (std::vector<uint64_t>{g - 1, g}));
    in_force = next;
  }
}

// A side file over the most it can hold is judged by its size alone: the
// corruption error names the path and the size, and not a byte is read.
TEST(PlanFile, SideFilesOverTheirBoundAreNotRead) {
  PlanFixture fx;
  fx.write_envelope({fx.seal(0)});
  const std::string key = (fx.dir / "db.layout.key").string();
  ASSERT_TRUE(key_create(key, kId, "db", Durability::Fsync));
  const uint64_t gib = uint64_t{1} << 30;
  // Growing the file leaves the valid JSON at its start and adds only zero bytes, so it takes a
  // check of the size to refuse it without reading. 2^30 is the 1073741824 in the messages below.
  fsys::resize_file(key, gib);
  fsys::resize_file(fx.path, gib);
  // No fault is set; this file system is used for its count of bytes read, which must still be
  // zero after three attempts.
  FaultFs faults;
  platform::ScopedFs guard(faults);
  expect_error(key_load(key, kId, "db"), Kind::Corruption,
               key + ": invalid JSON (file of 1073741824 bytes is larger than the 16384 bytes it may hold)");
  expect_error(read_envelope(fx.path, kId, fx.key), Kind::Corruption,
               fx.path + ": invalid JSON (file of 1073741824 bytes is larger than the 67108864 bytes it may hold)");
  // The identity probe keeps to the size limit as well, but answers with nothing instead of an
  // error.
  EXPECT_FALSE(sidecar_db_id(fx.path));
  EXPECT_EQ(faults.bytes_read(), 0u);
}

// The bounds leave room: a key file re-indented up to its bound loads.
TEST(KeyFile, LoadsUpToItsBound) {
  orvtest::TempDir dir;
  const std::string path = (dir / "k").string();
  const std::string text = R"({"contract":"ORVDB027_KEY_V1","db_id":")" + std::string(kId) +
                           R"(","db_name":"db","key_b64":")" + crypto::b64encode(test_key()) + "\"}";
  // Fills up with line breaks to exactly 16384 bytes. JSON allows white space after the value, so
  // the content stays valid and only the size matters; one more line break below gives 16385 and a
  // refusal.
  write_text(path, text + std::string(kMaxKeyFileBytes - text.size(), '\n'));
  auto ok = key_load(path, kId, "db");
  ASSERT_TRUE(ok) << message(ok);
  write_text(path, text + std::string(kMaxKeyFileBytes - text.size() + 1, '\n'));
  expect_error(key_load(path, kId, "db"), Kind::Corruption,
               path + ": invalid JSON (file of 16385 bytes is larger than the 16384 bytes it may hold)");
}

// The engine never writes a plan it would refuse to read.
TEST(PlanFile, EnvelopeOverTheBoundIsRefused) {
  PlanFixture fx;
  Val big = fx.seal(0);
  // The ciphertext alone is as long as the whole plan may be, so the fields around it push the
  // envelope over the limit. The exact total is left out of the check, as it depends on the length
  // of those fields.
  big.set("ciphertext", Val(std::string(kMaxPlanBytes, 'A')));
  auto r = envelope_bytes(kId, std::vector<Val>{big}, fx.key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::SizeLimit);
  EXPECT_TRUE(r.error().message().starts_with("layout plan of ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(" bytes is larger than the 67108864 bytes it may hold"))
      << r.error().message();
}

TEST(PlanFile, SidecarDbId) {
  orvtest::TempDir dir;
  const std::string plan = (dir / "p").string(), key = (dir / "k").string(), other = (dir / "o").string();
  // An envelope without entries would be refused by read_envelope, but the probe has no key and
  // only asks which database the file names.
  auto bytes = envelope_bytes(kId, std::vector<Val>{}, test_key());
  ASSERT_TRUE(bytes);
  write_text(plan, *bytes);
  ASSERT_TRUE(key_create(key, kOtherId, "db", Durability::Fsync));
  EXPECT_EQ(sidecar_db_id(plan).value_or(""), kId);
  EXPECT_EQ(sidecar_db_id(key).value_or(""), kOtherId);
  // None of these may give an id: a contract that belongs to no side file, an id that is a number,
  // a list, broken JSON and invalid UTF-8.
  for (const char* text : {R"({"contract":"ORVDB027_R0U1_V1","db_id":"x"})", R"({"contract":"ORVDB027_KEY_V1","db_id":3})",
                           R"(["ORVDB027_KEY_V1"])", "{", "\xff"}) {
    write_text(other, text);
    EXPECT_FALSE(sidecar_db_id(other)) << text;
  }
  EXPECT_FALSE(sidecar_db_id((dir / "none").string()));
}

// ---- Atomic side-file writes ----

TEST(AtomicWrite, CreatesTheFolderAndReplacesTheFile) {
  orvtest::TempDir dir;
  Umask mask(0);
  const fsys::path path = dir / "x" / "y" / "plan.enc";
  ASSERT_TRUE(atomic_write(path.string(), crypto::as_bytes("first"), Durability::Fsync));
  EXPECT_EQ(orvtest::read_file(path), "first");
  EXPECT_EQ(mode_of(path), 0600u);
  // The second text is longer and replaces the first completely, this time with the stricter
  // durability setting.
  ASSERT_TRUE(atomic_write(path.string(), crypto::as_bytes("second, longer"), Durability::Full));
  EXPECT_EQ(orvtest::read_file(path), "second, longer");
  EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"plan.enc"});
}

TEST(AtomicWrite, NeverReusesATakenTemporaryName) {
  orvtest::TempDir dir;
  const std::string path = (dir / "plan.enc").string();
  SpyFs spy;
  std::vector<std::string> looked;
  std::string written;
  // Records each temporary name that is looked up and reports the first as taken. The second
  // lookup makes the count 2, so that name counts as free.
  spy.lstat_says_exists = [&](const char* p) {
    if (std::string_view(p).ends_with(".tmp")) looked.push_back(p);
    return looked.size() == 1;  // the first name drawn is taken
  };
  spy.on_open = [&](const char* p, int flags, mode_t, int) {
    if (flags & O_CREAT) {
      written = p;
      // Together the two flags refuse an existing file and a link at the name, in case one appears
      // between the lookup and the open.
      EXPECT_TRUE((flags & O_EXCL) && (flags & O_NOFOLLOW)) << p;
    }
  };
  {
    platform::ScopedFs scoped(spy);
    ASSERT_TRUE(atomic_write(path, crypto::as_bytes("x"), Durability::Fsync));
  }
  ASSERT_EQ(looked.size(), 2u);
  EXPECT_NE(looked[0], looked[1]);
  // The file was created under the second name, so the writer drew a new name instead of removing
  // or reusing the taken one.
  EXPECT_EQ(written, looked[1]);
  const std::string name = fsys::path(written).filename().string();
  // ".plan.enc." + 12 hex digits + ".tmp"
  ASSERT_EQ(name.size(), std::string(".plan.enc.").size() + 12 + 4);
  EXPECT_EQ(name.rfind(".plan.enc.", 0), 0u);
  // The prefix ".plan.enc." has 10 characters, so the search starts at the first random digit.
  // With 12 hexadecimal digits the first other character is the dot of ".tmp" at position 22 of
  // 26.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 10), name.size() - 4);
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporary) {
  struct Case {
    const char* what;
    FaultFs::Op op;
    uint64_t nth;
  };
  const Case cases[] = {{"create", FaultFs::Op::Open, 1},
                        {"write", FaultFs::Op::Write, 1},
                        {"sync", FaultFs::Op::Sync, 1},
                        {"rename", FaultFs::Op::Rename, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    orvtest::TempDir dir;
    const std::string path = (dir / "plan.enc").string();
    write_text(path, "old");
    FaultFs ffs;
    ffs.fail_nth(c.op, c.nth);
    Result<void> r;
    {
      platform::ScopedFs scoped(ffs);
      r = atomic_write(path, crypto::as_bytes("new"), Durability::Fsync);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::IoPath) << r.error().debug();
    EXPECT_EQ(*r.error().path(), path);
    // The old content must survive whichever step fails, because the target itself is touched only
    // by the rename.
    EXPECT_EQ(orvtest::read_file(path), "old");
    // The temporary name is random, so the whole folder is compared instead of looking for one
    // file.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"plan.enc"});
  }
}

// ---- The initial database file ----

// A first record whose JSON text is exactly n bytes long.
Val record_of_length(size_t n) {
  // Starts from a record with an empty name and measures its text, then fills the name up. The
  // letter n needs no escape in JSON, so each one adds exactly one byte: a base of b bytes needs n
  // - b letters.
  Val r = bootstrap_record("id", "", "p", "k", 0, "d", 1);
  const size_t base = json(r).size();
  // The lengths are unsigned, so without this check n - base would wrap to a huge number and the
  // string could not be built.
  if (base > n) {
    ADD_FAILURE() << "the shortest record has " << base << " bytes";
    return r;
  }
  r.get_mut("cells")->set("2", Val(std::string(n - base, 'n')));
  EXPECT_EQ(json(r).size(), n);
  return r;
}

TEST(InitialDb, WritesSuperblocksAndTheFirstBlock) {
  orvtest::TempDir dir;
  const std::string path = (dir / "main.odb").string();
  // 300 is chosen because it does not end on a multiple of 8: 8192 bytes before the block, 32 of
  // header and 300 of payload make 8524, and 4 zero bytes bring the file to 8528.
  const Val record = record_of_length(300);
  const std::string text = json(record);
  const uint64_t before = now_ns();
  ASSERT_TRUE(write_initial_db(path, record, Durability::Fsync));
  const uint64_t after = now_ns();
  const std::string file = orvtest::read_file(path);
  ASSERT_EQ(file.size(), 8528u);
  EXPECT_EQ(mode_of(path) & 0077, 0u);
  const auto bytes = crypto::as_bytes(file);

  auto s0 = format::unpack_super(bytes.subspan(format::kSlot0, format::kSuperSize));
  auto s1 = format::unpack_super(bytes.subspan(format::kSlot1, format::kSuperSize));
  ASSERT_TRUE(s0) << message(s0);
  ASSERT_TRUE(s1) << message(s1);
  // Both slots must hold the same content, so a new file can be opened from either one.
  EXPECT_EQ(*s0, *s1);
  EXPECT_EQ(s0->generation, 0u);
  EXPECT_EQ(s0->checkpoint, 0u);
  // The boundary includes the padding, so the next block starts on a multiple of 8. The system
  // record is block 1, which makes 2 the next free number.
  EXPECT_EQ(s0->commit_boundary, 8528u);
  EXPECT_EQ(s0->next_block_id, 2u);
  EXPECT_EQ(s0->dir_root, 0u);
  EXPECT_EQ(s0->reserved, 0u);
  EXPECT_EQ(s0->created_ns, s0->committed_ns);
  EXPECT_LE(before, s0->created_ns);
  EXPECT_LE(s0->created_ns, after);

  auto h = format::unpack_block_header(bytes.subspan(8192, format::kHeaderSize));
  ASSERT_TRUE(h) << message(h);
  EXPECT_EQ(h->kind, format::kSystemRecord);
  EXPECT_EQ(h->block_id, 1u);
  EXPECT_EQ(h->flags, 0u);
  // The header gives the length without the padding, and the CRC covers just those 300 bytes. The
  // payload starts at 8224, which is 8192 plus the 32 bytes of header.
  EXPECT_EQ(h->payload_len, 300u);
  EXPECT_EQ(h->payload_crc, format::crc32(crypto::as_bytes(text)));
  EXPECT_EQ(file.substr(8224, 300), text);
  EXPECT_EQ(file.substr(8524), std::string(4, '\0'));

  auto id = read_db_identity(path);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->first, "id");
  EXPECT_EQ(id->second, std::string(*record.get("cells")->get("2")->if_str()));

  expect_error(write_initial_db(path, record, Durability::Fsync), Kind::Exists,
               "[Errno 17] File exists: '" + path + "'");
  // The refused second call must leave the existing database as it was, down to the last byte.
  EXPECT_EQ(orvtest::read_file(path), file);
}

TEST(InitialDb, BoundaryOfAnAlignedRecordAndFailedSyncs) {
  orvtest::TempDir dir;
  const std::string aligned = (dir / "a.odb").string();
  ASSERT_TRUE(write_initial_db(aligned, record_of_length(304), Durability::Fsync));
  // 8192 + 32 + 304 is 8528, already a multiple of 8, so nothing may be added. The result is the
  // same size as with 300 bytes plus padding.
  EXPECT_EQ(fsys::file_size(aligned), 8192u + 32 + 304);

  for (uint64_t nth : {1, 2}) {  // the file's sync, then the folder's
    // Each round has its own name, because a failed sync may leave the partial file behind and a
    // second attempt there would end in Exists.
    const std::string path = (dir / ("f" + std::to_string(nth))).string();
    FaultFs ffs;
    ffs.fail_nth(FaultFs::Op::Sync, nth);
    Result<void> r;
    {
      platform::ScopedFs scoped(ffs);
      r = write_initial_db(path, record_of_length(300), Durability::Fsync);
    }
    ASSERT_FALSE(r) << nth;
    EXPECT_TRUE(r.error().kind() == Kind::Io || r.error().kind() == Kind::IoPath) << r.error().debug();
  }
}

TEST(InitialDb, IdentityProbeGivesNothingForAnythingElse) {
  orvtest::TempDir dir;
  const std::string path = (dir / "x.odb").string();
  EXPECT_FALSE(read_db_identity(path));
  ASSERT_TRUE(write_initial_db(path, bootstrap_record(kId, "x.odb", "p", "k", 0, "d", 1), Durability::Fsync));
  const std::string good = orvtest::read_file(path);
  ASSERT_TRUE(read_db_identity(path));

  // A first block of the given kind over the payload; `extra` more bytes
  // announced than there are.
  auto with_block = [&](uint8_t kind, const std::string& payload, bool good_crc = true, uint64_t extra = 0) {
    format::BlockHeader h;
    h.kind = kind;
    h.block_id = 1;
    // The announced length can exceed the bytes that follow, while the CRC still fits the bytes
    // that are there. This leaves the cut payload as the only fault.
    h.payload_len = payload.size() + extra;
    h.payload_crc = good_crc ? format::crc32(crypto::as_bytes(payload)) : 0x12345678;
    const auto head = format::pack_block_header(h);
    // Keeps the valid first 8192 bytes and replaces what follows, without padding, as the probe
    // needs only the first block.
    return good.substr(0, 8192) + std::string(head.begin(), head.end()) + payload;
  };
  const std::string rec = R"({"cells":{"1":"a","2":"b"}})";
  write_text(path, with_block(13, rec));
  // A payload with just cells "1" and "2" is enough: the probe asks for neither the contract nor
  // the other cells, so it is no substitute for check_record.
  EXPECT_EQ(read_db_identity(path), std::optional(std::pair(std::string("a"), std::string("b"))));
  // One byte more than kMaxIdentityPayload, with a correct CRC, so the length is not the CRC's
  // concern. The spaces are also no JSON value, so this row would give nothing even if it were
  // read.
  const std::string big(1048577, ' ');
  struct Case {
    const char* what;
    std::string file;
  };
  // In the short file only 8 of the 32 header bytes are left. Both cells must be text, so a
  // numeric id is refused here, although SystemState::db_id would turn it into text.
  const Case cases[] = {
      {"short file", good.substr(0, 8200)},
      {"other kind", with_block(12, rec)},
      {"bad CRC", with_block(13, rec, false)},
      {"too long", with_block(13, big)},
      {"payload cut", with_block(13, rec, true, 10)},
      {"not UTF-8", with_block(13, "\"\xff\"")},
      {"not JSON", with_block(13, "{x")},
      {"id a number", with_block(13, R"({"cells":{"1":1,"2":"b"}})")},
      {"no name", with_block(13, R"({"cells":{"1":"a"}})")},
      {"cells missing", with_block(13, "{}")},
  };
  for (const Case& c : cases) {
    write_text(path, c.file);
    EXPECT_FALSE(read_db_identity(path)) << c.what;
  }
  EXPECT_FALSE(read_db_identity(dir.path().string()));
}

// ---- A new database, end to end ----

TEST(Creation, NewDatabaseOpensAndItsRecordsPassTheStorageChecks) {
  orvtest::TempDir dir;
  const std::string db_path = (dir / db_test::kDbName).string();
  const auto [plan_path, key_path] = default_sidecars(db_path);
  auto id = crypto::uuid4();
  ASSERT_TRUE(id);

  // Creation: key, plan with the empty schema as generation 0, main file.
  auto key = key_create(key_path, *id, db_test::kDbName, Durability::Fsync);
  ASSERT_TRUE(key) << message(key);
  const std::string snapshot = json(empty_schema());
  // The order of creation follows from what each part needs: the entry is sealed under the new
  // key, the plan holds the entry, and the record below names the entry's digest. The main file
  // comes last, so once it exists its side files are in place.
  auto e0 = seal_entry(*id, 0, crypto::as_bytes(snapshot), key->bytes());
  ASSERT_TRUE(e0);
  auto plan = envelope_bytes(*id, std::vector<Val>{*e0}, key->bytes());
  ASSERT_TRUE(plan);
  ASSERT_TRUE(atomic_write(plan_path, crypto::as_bytes(*plan), Durability::Fsync));
  // The record holds only the file names of the plan and the key, without their folders.
  const Val first = bootstrap_record(*id, db_test::kDbName, platform::file_name(plan_path),
                                     platform::file_name(key_path), 0, entry_digest(*e0).value_or(""), now_ns());
  ASSERT_TRUE(check_record(first, nullptr));
  ASSERT_TRUE(write_initial_db(db_path, first, Durability::Fsync));
  EXPECT_EQ(sidecar_db_id(plan_path), *id);
  EXPECT_EQ(sidecar_db_id(key_path), *id);

  // Open: the storage layer finds the record with these checks installed.
  auto db = db_test::reopen<db::Db>(db_path);
  ASSERT_TRUE(db);
  // Must be set before the state is loaded, so that the scan applies the record checks of this
  // module.
  db->hooks = &hooks();
  const uint64_t end = fsys::file_size(db_path);
  auto loaded = db->load_storage_state(end);
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_EQ(*loaded, first);
  SystemState st;
  st.record = *loaded;
  st.layout_path = plan_path;
  st.key_path = key_path;
  // Id and name come from the record that was loaded, not from the variables used at creation, so
  // the step also shows that the stored values match the key file.
  auto loaded_key = key_load(key_path, st.db_id(), *st.cell("2")->if_str());
  ASSERT_TRUE(loaded_key) << message(loaded_key);
  // SecretKey cannot be copied, so it is moved into the state; loaded_key is left holding an empty
  // key.
  st.key = std::move(*loaded_key);
  auto entries = read_envelope(plan_path, st.db_id(), st.key.bytes());
  ASSERT_TRUE(entries) << message(entries);
  st.entries = *entries;
  ASSERT_EQ(st.entries.size(), 1u);
  // The fallbacks 9 and 8 differ on purpose: if both sides failed, equal ones would make the
  // comparison pass.
  EXPECT_EQ(entry_generation(st.entries[0]).value_or(9), st.generation().value_or(8));
  EXPECT_EQ(Val(entry_digest(st.entries[0]).value_or("")), *st.cell("6"));
  auto schema = open_entry(st.db_id(), st.entries[0], st.key.bytes());
  ASSERT_TRUE(schema) << message(schema);
  EXPECT_EQ(*schema, empty_schema());

  // A later record that skips a generation is refused by the scan.
  db->next_block_id = 2;
  // Sets the end of the data by hand so that the record appended next goes directly behind the
  // first block.
  db->data_end = end;
  // Generation 2 follows 0. Neither next_record nor this append refuses the gap, so it reaches the
  // file and has to be found when the file is scanned again.
  ASSERT_TRUE(db_test::append_system_record(*db, next_record(first, 2, "d2")));
  // Clears what the first load left in memory, so the second one has to find both records in the
  // file and check them as a sequence.
  db->reset_in_memory_state();
  expect_error(db->load_storage_state(db->storage.len()), Kind::Corruption, "R0,u1 layout generation skipped");
}

}  // namespace
}  // namespace orvdb::db::system
