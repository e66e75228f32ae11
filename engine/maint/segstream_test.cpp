/*
 * Checks a segment stream from both sides: blocks written through the database must yield the same
 * cells as a full record decode, and hand-built or altered blocks must end in one exact error
 * text. Nearly all checks go through drain, which opens a stream, loops over head and take until
 * the end, and renders cells and the final error as a single string. That string is compared with
 * decode_all for well-formed data, or with a template filled in with block id and offset for
 * damaged data. Each fixture owns a fresh database directory, so an altered block cannot affect
 * another run.
 */
#include "engine/maint/segstream.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/schema/sp28_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/vindex.h"
#include "engine/schema/db.h"
#include "engine/storage/db_testutil.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/varint.h"
#include "testing/testing.h"

namespace orvdb::db::merge {
namespace {

using codec::TypeCode;
using nat::Nat;
using sparse::CellInput;
using val::Val;
using Bytes = std::vector<uint8_t>;
using namespace sparse_test;

// The parse result is dereferenced unchecked, so the text must be a valid decimal number.
Nat N(std::string_view dec) { return *Nat::parse_decimal(dec); }
// This is 2^70, too large for a 64-bit word, so a u or v of this size cannot take the paths that
// handle only word-sized numbers.
const Nat k2_70 = N("1180591620717411303424");
// The small buffer is shorter than some single values used below (5000, 20000 and 70000 bytes),
// which forces refills and oversized windows. The big one, 1 MiB, exceeds the largest value.
constexpr size_t kSmallBuf = 4096;
constexpr size_t kBigBuf = 1u << 20;

// Turns a result into "<ok>" or "Kind: message", so that one string comparison covers success,
// error kind and exact wording.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return "<ok>";
  return std::string(error::kind_name(r.error().kind())) + ": " + r.error().message();
}

// ---- hand-built "SP28" payloads ----------------------------------------------

// One group: u delta, record length, record.
Bytes group(const Nat& delta, const Bytes& rec) {
  // The length written here is the true size of the record. Cases that need a wrong length
  // therefore join their bytes by hand instead of calling this.
  Bytes out = vu(delta);
  nat::put_vu64(out, rec.size());
  out.insert(out.end(), rec.begin(), rec.end());
  return out;
}

struct Fx {
  // The directory must stay declared before the database: db is initialised from its path, and
  // members are destroyed in reverse order, so the database closes before its directory goes away.
  orvtest::TempDir dir;
  std::unique_ptr<Db> db = db_test::make_db<db::Db>(dir.path());

  Fx() {
    // Realm 1 is the one that the written points and the hand-built prefixes belong to.
    EXPECT_EQ(outcome(db->create_realm(Nat(1), "r1", "", std::nullopt, Nat(0))), "<ok>");
    // v2 has a declared u16, so cells there need no type byte.
    auto e2 = schema::ExtensionDef::make(Nat(1), Nat(2), "u16", "e2", Val(), "");
    EXPECT_TRUE(e2);
    if (e2) db->install_extension(std::move(*e2));
  }

  // Appends the payload as a block and answers the entry that describes it.
  SparseSegment append(const Prefix& p, const Built& b, uint8_t lane = 0, uint8_t kind = sparse::kBlockKind) {
    // The kind is a parameter so that a test can store a well-formed sparse payload under another
    // block kind.
    return append_sp28(*db, p, b, lane, kind);
  }

  std::vector<SparseSegment> segments(uint8_t lane) {
    // A lane without an entry gives an empty list and no failure, whereas a failed collection is
    // reported and then also gives an empty list. Callers check for emptiness or use at(0).
    auto it = db->sparse.find(LaneKey{Nat(1), lane});
    if (it == db->sparse.end()) return {};
    auto r = it->second.segments.collect_block_order(db->source<SparseSegment>());
    EXPECT_TRUE(r) << outcome(r);
    return r ? *r : std::vector<SparseSegment>{};
  }
};

std::string show_cell(const Nat& u, const Nat& v, const SVal& value, std::optional<uint8_t> type, uint64_t bid) {
  // For u 3, v 1, value 42 and explicit type 1 in block 7 this gives "3,1=42 t1 #7". The type part
  // is left out when the cell carries no type byte, so a stream that loses or invents an explicit
  // type changes the text.
  std::string out =
      u.to_string() + "," + v.to_string() + "=" + (value.tombstone ? std::string("tombstone") : value.value.py_repr());
  if (type) out += " t" + std::to_string(*type);
  return out + " #" + std::to_string(bid);
}

// Every cell of the block through a stream, each taken as a winner, as text;
// checks the order, the positions and the raw bytes on the way. With
// `stored` typed values come as their stored bytes, decoded here.
std::string drain(Db& db, const SparseSegment& e, size_t buf, bool check, bool keep_raw, bool stored = false) {
  // An error from open is returned bare, while one met later follows the cells read so far and a
  // "| ". The expected texts rely on this: they tell whether a finding came before or during the
  // parsing, even when no cell was read.
  auto s = SegStream::open(db, e, buf, check, keep_raw);
  if (!s) return outcome(s);
  if (stored) s->keep_stored_values();
  std::string out;
  std::optional<std::pair<Nat, Nat>> last;
  while (true) {
    // Has to come before front, take or take_stored in each round, because it is what parses
    // further cells once the queue is empty. Asking does not move past the cell; only taking or
    // dropping does.
    auto k = s->head(db, buf);
    if (!k) return out + "| " + outcome(k);
    if (!*k) break;
    const CellKey key = **k;
    EXPECT_EQ(key.block_id, e.block_id);
    if (last) {
      // Strictly ascending, by u first and by v within the same u, so a repeated key fails as
      // well.
      const bool ascending =
          Nat::cmp(last->first, key.u) < 0 || (last->first == key.u && Nat::cmp(last->second, key.v) < 0);
      EXPECT_TRUE(ascending) << key.u.to_string() << "," << key.v.to_string();
    }
    last = std::pair{key.u, key.v};
    if (stored && s->front().stored) {
      // Copied because take_stored moves the stream on to the next cell, after which front() no
      // longer describes this one. The type and value positions are still needed below.
      const Head front = s->front();
      EXPECT_TRUE(front.type && !front.value);
      Bytes spare;
      // The bytes lie either in the stream's window or in spare. A view into the window lasts only
      // until the stream parses further cells, so the value is decoded before the next head call.
      auto bytes = s->take_stored(db, spare);
      if (!bytes) return out + "| " + outcome(bytes);
      EXPECT_EQ(bytes->size(), front.value_end - front.value_start);
      codec::FieldDef f;
      f.type = *TypeCode::from_code(*front.type);
      size_t pos = 0;
      auto value = codec::decode_raw(f, f.type, *bytes, pos);
      if (!value) return out + "| " + outcome(value);
      // The decoder must stop exactly at the end of the view, which shows that value_start and
      // value_end enclose one whole value, any length prefix included.
      EXPECT_EQ(pos, bytes->size());
      if (!out.empty()) out += "; ";
      out += show_cell(key.u, key.v, SVal::of(std::move(*value)), front.type, key.block_id);
      continue;
    }
    // Cells that stay outside the stored form come this way in both modes, for instance those
    // without an explicit type. A long value that was deferred is decoded here, so value must be
    // set afterwards.
    auto h = s->take(db);
    if (!h) return out + "| " + outcome(h);
    EXPECT_TRUE(h->value.has_value());
    EXPECT_LE(h->cell_start, h->value_start);
    EXPECT_LE(h->value_start, h->value_end);
    if (keep_raw) {
      // The raw bytes are compared with the file itself at the reported positions, which tests the
      // positions and the kept copy together.
      Bytes file(h->value_end - h->value_start);
      EXPECT_TRUE(db.storage.read_exact_at(h->value_start, file));
      EXPECT_EQ(orvtest::hex(h->raw), orvtest::hex(file));
    } else {
      EXPECT_TRUE(h->raw.empty());
    }
    if (!out.empty()) out += "; ";
    out += show_cell(key.u, key.v, *h->value, h->type, key.block_id);
  }
  EXPECT_TRUE(s->done());
  // Asking again after the end stays at the end.
  auto again = s->head(db, buf);
  EXPECT_TRUE(again && !*again);
  return out;
}

// The same cells through the block readers: the group index and a decode
// of every record.
std::string decode_all(Db& db, const SparseSegment& e) {
  // Errors are returned as text instead of failing the test, so the caller has to make sure that
  // it really got cells before using the answer as the expected value.
  auto index = db.sparse_block_index(e);
  if (!index) return outcome(index);
  std::string out;
  for (const sparse::GroupEntry& g : (*index)->entries) {
    auto rec = db.read_sparse_record_bytes(e, g.u);
    if (!rec || !*rec) return "record of u" + g.u.to_string() + " missing";
    auto cells = db.decode_sparse_record(e.realm, g.u, (*rec)->bytes.bytes());
    if (!cells) return outcome(cells);
    for (const vindex::DecodedCell& c : *cells) {
      if (!out.empty()) out += "; ";
      std::optional<uint8_t> t;
      // The type code is shown only when it was stored with the cell, matching the optional type
      // of a stream's head.
      if (c.explicit_type) t = c.type_code;
      out += show_cell(g.u, c.v, c.value, t, e.block_id);
    }
  }
  return out;
}

// Type 0 stands for no explicit type. In this file untyped live cells sit at v 2, where the
// fixture's extension supplies the type; the other untyped ones are tombstones.
CellInput cell(const Nat& u, const Nat& v, Val value, uint8_t type = 0, bool tomb = false) {
  CellInput c;
  c.u = u;
  c.v = v;
  c.value = std::move(value);
  c.type_code = type;
  c.tombstone = tomb;
  return c;
}

Val blob(size_t n, uint8_t fill) { return Val(val::Bytes(n, fill)); }

// ---- the stream against a decode of all records --------------------------------

TEST(SegStream, YieldsEveryCellAsTheRecordDecodeDoes) {
  const auto u8 = static_cast<uint8_t>(TypeCode::U8);
  const auto utf8 = static_cast<uint8_t>(TypeCode::Utf8);
  const auto bytes = static_cast<uint8_t>(TypeCode::Bytes);
  struct Case {
    std::string name;
    // A function rather than a list, because the cells are built anew for each lane's database.
    std::function<std::vector<CellInput>()> cells;
  };
  const std::vector<Case> cases = {
      {"types, None and tombstones",
       [&] {
         // Covers the flag combinations: None with and without an explicit type, and tombstones
         // with and without one.
         return std::vector<CellInput>{
             cell(3, 1, "hi", utf8),      cell(3, 2, 513),          cell(3, 4, 7, u8),
             cell(5, 2, Val()),           cell(5, 7, Val(), bytes), cell(6, 1, Val(), 0, true),
             cell(6, 9, Val(), u8, true),
         };
       }},
      {"u beyond 64 bits",
       [&] {
         return std::vector<CellInput>{
             cell(1, 2, 1),
             cell(k2_70, 1, "big", utf8),
             cell(k2_70, k2_70, Val(), 0, true),
             cell(Nat::add_u64(k2_70, 5), 3, 9, u8),
         };
       }},
      {"records over 128 cells",
       [&] {
         // With at most 64 cells parsed ahead, 300 cells need at least five batches and 130 at
         // least three, so parsing has to resume in the middle of a record. In the second record
         // odd v are typed None, even v are tombstones, and every fourth v has no type.
         std::vector<CellInput> out;
         for (uint64_t v = 1; v <= 300; ++v) out.push_back(cell(4, v * 3, int64_t(v % 200), u8));
         for (uint64_t v = 1; v <= 130; ++v) out.push_back(cell(8, v, Val(), v % 4 == 0 ? 0 : u8, v % 2 == 0));
         return out;
       }},
      {"v beyond a word and heads of ten bytes",
       [&] {
         // The step from v 1 to 2^61 is 2^61 - 1. Together with the three flag bits it fills 64
         // bits, and at seven bits per byte that takes ten bytes. The later cells go past a word
         // altogether, and the last v is the largest that still fits one.
         const Nat v61 = Nat(uint64_t{1} << 61);
         return std::vector<CellInput>{
             cell(7, 1, 4, u8),
             cell(7, v61, "wide", utf8),
             cell(7, Nat::add_u64(v61, 1), 5, u8),
             cell(7, k2_70, 6, u8),
             cell(7, Nat::add_u64(k2_70, 2), Val(), 0, true),
             cell(8, Nat(~uint64_t{0}), 7, u8),
         };
       }},
      {"texts around the one-byte length prefix",
       [&] {
         // A length up to 127 fits a one-byte prefix, while 128 needs two, so typed cells switch
         // between the quick run and the general parse within one record. Empty values consist of
         // the prefix alone.
         return std::vector<CellInput>{
             cell(9, 1, std::string(127, 'a'), utf8), cell(9, 2, std::string(128, 'b'), utf8),
             cell(9, 3, blob(127, 7), bytes),         cell(9, 4, std::string(200, 'c'), utf8),
             cell(9, 5, "", utf8),                    cell(9, 6, blob(0, 0), bytes),
         };
       }},
      {"long values beside short ones",
       [&] {
         // Deferred and directly decoded values alternate here. With their two-byte prefix, 255
         // bytes make 257 stored bytes and are deferred; 5000 and 70000 bytes also exceed the
         // small buffer.
         return std::vector<CellInput>{
             cell(2, 1, blob(5000, 1), bytes),  cell(2, 2, 7),
             cell(2, 3, blob(5000, 2), bytes),  cell(2, 4, blob(5000, 3), bytes),
             cell(2, 5, blob(255, 4), bytes),   cell(2, 6, blob(256, 5), bytes),
             cell(3, 1, blob(70000, 6), bytes),
         };
       }},
  };
  for (const Case& c : cases) {
    for (uint8_t lane : {uint8_t{0}, uint8_t{1}}) {
      Fx fx;
      auto w = fx.db->put_points(Nat(1), c.cells(), lane, false, 100000);
      ASSERT_TRUE(w) << c.name << ": " << outcome(w);
      const std::vector<SparseSegment> segs = fx.segments(lane);
      ASSERT_FALSE(segs.empty()) << c.name;
      for (const SparseSegment& seg : segs) {
        const std::string want = decode_all(*fx.db, seg);
        // Each rendered cell contains a '#'. Without this check an error text or an empty answer
        // could serve as the expected value, and a stream failing the same way would pass.
        ASSERT_NE(want.find('#'), std::string::npos) << c.name << ": " << want;
        for (size_t buf : {kSmallBuf, kBigBuf}) {
          for (bool check : {false, true}) {
            for (bool raw : {false, true}) {
              for (bool stored : {false, true}) {
                SCOPED_TRACE(c.name + " lane " + std::to_string(lane) + " buf " + std::to_string(buf) + " check " +
                             std::to_string(check) + " raw " + std::to_string(raw) + " stored " +
                             std::to_string(stored));
                // Buffer size, CRC mode, raw copies and stored values may change how cells are
                // read but not which cells come out, so all sixteen combinations share one
                // expected text.
                EXPECT_EQ(drain(*fx.db, seg, buf, check, raw, stored), want);
              }
            }
          }
        }
      }
    }
  }
}

// Short values are decoded while parsing; from 257 bytes on only a winner
// is decoded, and a dropped loser never is.
TEST(SegStream, LongValuesAreDecodedOnlyForWinners) {
  Fx fx;
  const auto bytes = static_cast<uint8_t>(TypeCode::Bytes);
  // The limit counts stored bytes, length prefix included: 254 bytes take 256 and are decoded at
  // once, 255 take 257 and are deferred, and 300 take 302.
  auto w = fx.db->put_points(
      Nat(1), {cell(1, 1, blob(254, 7), bytes), cell(1, 2, blob(255, 8), bytes), cell(1, 3, blob(300, 9), bytes)}, 0,
      false, 10);
  ASSERT_TRUE(w) << outcome(w);
  const SparseSegment e = fx.segments(0).at(0);
  auto s = SegStream::open(*fx.db, e, kSmallBuf, true, false);
  ASSERT_TRUE(s) << outcome(s);

  auto k = s->head(*fx.db, kSmallBuf);
  ASSERT_TRUE(k && *k) << outcome(k);
  ASSERT_TRUE(s->front().value.has_value());
  EXPECT_EQ(s->front().value_end - s->front().value_start, 256u);  // length varint + 254 bytes
  EXPECT_EQ(s->front().value->value, blob(254, 7));
  s->drop();

  k = s->head(*fx.db, kSmallBuf);
  ASSERT_TRUE(k && *k) << outcome(k);
  EXPECT_EQ((*k)->v, Nat(2));
  EXPECT_FALSE(s->front().value.has_value());
  EXPECT_EQ(s->front().value_end - s->front().value_start, 257u);
  auto h = s->take(*fx.db);
  ASSERT_TRUE(h) << outcome(h);
  ASSERT_TRUE(h->value.has_value());
  EXPECT_EQ(h->value->value, blob(255, 8));

  k = s->head(*fx.db, kSmallBuf);
  ASSERT_TRUE(k && *k) << outcome(k);
  EXPECT_FALSE(s->front().value.has_value());
  s->drop();
  // This call runs the end checks with check_stream on. They can pass only if the bytes of the
  // dropped, never decoded value went into the CRC too.
  k = s->head(*fx.db, kSmallBuf);
  ASSERT_TRUE(k) << outcome(k);
  EXPECT_FALSE(*k);
  EXPECT_TRUE(s->done());
}

// A long value whose bytes have left the window (trimmed away) is read
// back from the file when its cell wins.
TEST(SegStream, WinnerOutsideTheWindowIsReadFromTheFile) {
  Fx fx;
  const auto bytes = static_cast<uint8_t>(TypeCode::Bytes);
  auto w = fx.db->put_points(Nat(1), {cell(1, 1, blob(20000, 3), bytes), cell(1, 2, 5)}, 0, false, 10);
  ASSERT_TRUE(w) << outcome(w);
  const SparseSegment e = fx.segments(0).at(0);
  for (bool check : {false, true}) {
    auto s = SegStream::open(*fx.db, e, kSmallBuf, check, false);
    ASSERT_TRUE(s) << outcome(s);
    auto k = s->head(*fx.db, kSmallBuf);
    ASSERT_TRUE(k && *k) << outcome(k);
    // trim acts only on a window longer than twice the buffer size, so without this the next step
    // might leave the value in place and the file read would go untested.
    ASSERT_GT(s->window_size(), 2 * kSmallBuf);
    s->trim(kSmallBuf);
    EXPECT_LE(s->window_size(), kSmallBuf);
    // At most 4096 bytes remain in the window, which cannot hold the 20000-byte value, so take has
    // to fetch it by its file positions.
    auto h = s->take(*fx.db);
    ASSERT_TRUE(h) << outcome(h);
    EXPECT_EQ(h->value->value, blob(20000, 3));
    EXPECT_EQ(drain(*fx.db, e, kSmallBuf, check, false), decode_all(*fx.db, e));
  }
}

// ---- damaged and contradicting blocks ------------------------------------------

struct Bad {
  std::string name;
  // In order: realm, first u, last u, number of groups, number of cells. It may contradict the
  // stream on purpose.
  Prefix prefix;
  Bytes stream;
  // Applied after the block is appended, so the file stays as written and only the entry
  // disagrees. The raw hook runs before the append instead.
  std::function<void(SparseSegment&)> entry;  // changes the entry
  std::function<void(Built&)> raw;            // changes the payload bytes
  // May contain {id}, {id+1}, {off} and {off+1M}, filled in once the block has been placed.
  std::string want;                           // the outcome after the cells
};

// Flag value 2 is bit 1, an explicit type, so the type code 1 follows the head and then the single
// value byte.
const Bytes kCell = cat({head(1, 2), {1}, {42}});  // v1, u8 42

TEST(SegStream, ReportsEveryDamageWithItsFinding) {
  const std::string at = "SPARSE block {id} (byte {off}): ";
  const Prefix p1{Nat(1), Nat(3), Nat(3), 1, 1};
  // The first group's u is the prefix's first u plus its delta, which must be 0: 3 + 0 = 3. Later
  // groups need a delta above 0.
  const Bytes good = group(0, record(1, kCell));
  // Some cases turn on where a limit lies. "cell count past the record" has a one-byte record
  // whose 0x80 asks for another byte; the payload goes on, but the record does not. "value outside
  // the record" keeps valid bytes after the record, so the value is complete yet crosses the
  // record's end, unlike "value cut short". "u above the range" reaches 3 + 2 = 5 with 4 as the
  // last u. "empty record" is legal and expects no error.
  const std::vector<Bad> cases = {
      {"block id",
       p1,
       good,
       [](SparseSegment& e) { e.block_id += 1; },
       {},
       "Corruption: SPARSE block {id+1} (byte {off}): header contradicts its directory entry"},
      {"payload length",
       p1,
       good,
       [](SparseSegment& e) { e.payload_len -= 1; },
       {},
       "Corruption: " + at + "header contradicts its directory entry"},
      {"lane",
       p1,
       good,
       [](SparseSegment& e) { e.lane = 1; },
       {},
       "Corruption: " + at + "header contradicts its directory entry"},
      {"offset inside the superblocks",
       p1,
       good,
       [](SparseSegment& e) { e.block_off = 4096; },
       {},
       "Corruption: invalid block offset 4096"},
      {"offset past the file",
       p1,
       good,
       [](SparseSegment& e) { e.block_off += 1u << 20; },
       {},
       "Corruption: invalid block offset {off+1M}"},
      {"offset not at a header",
       p1,
       good,
       [](SparseSegment& e) { e.block_off += 8; },
       {},
       "Corruption: block header magic/version/type invalid"},
      {"realm",
       p1,
       good,
       [](SparseSegment& e) { e.realm = Nat(2); },
       {},
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"u_start",
       p1,
       good,
       [](SparseSegment& e) { e.u_start = Nat(2); },
       {},
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"u_end",
       p1,
       good,
       [](SparseSegment& e) { e.u_end = k2_70; },
       {},
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"groups",
       p1,
       good,
       [](SparseSegment& e) { e.groups = 2; },
       {},
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"cells",
       p1,
       good,
       [](SparseSegment& e) { e.cells = 0; },
       {},
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"prefix end",
       p1,
       good,
       [](SparseSegment& e) { e.data_off += 1; },
       {},
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"prefix CRC",
       p1,
       good,
       {},
       [](Built& b) { b.payload[b.prefix_len - 1] ^= 1; },
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"magic",
       p1,
       good,
       {},
       [](Built& b) { b.payload[3] = '9'; },
       "Corruption: " + at + "prefix contradicts its directory entry"},
      {"no groups", Prefix{Nat(1), Nat(3), Nat(3), 0, 0}, {}, {}, {}, "Corruption: " + at + "no u groups"},
      {"first delta", p1, group(1, record(1, kCell)), {}, {}, "| Corruption: " + at + "u delta invalid"},
      {"later delta 0",
       Prefix{Nat(1), Nat(3), Nat(4), 2, 2},
       cat({good, group(0, record(1, kCell))}),
       {},
       {},
       "3,1=42 t1 #{id}| Corruption: " + at + "u delta invalid"},
      {"u above the range",
       Prefix{Nat(1), Nat(3), Nat(4), 2, 2},
       cat({good, group(2, record(1, kCell))}),
       {},
       {},
       "3,1=42 t1 #{id}| Corruption: " + at + "u group outside the block range"},
      {"record length 0", p1, cat({{0, 0}, record(1, kCell)}), {}, {}, "| Corruption: " + at + "record length invalid"},
      {"record past the payload",
       p1,
       cat({{0, 9}, record(1, kCell)}),
       {},
       {},
       "| Corruption: " + at + "record length invalid"},
      {"record length beyond 64 bits",
       p1,
       cat({{0}, Bytes(9, 0xff), {0x02}}),
       {},
       {},
       "| Corruption: SPARSE rec_len: value too large"},
      {"group head cut short",
       Prefix{Nat(1), Nat(3), Nat(4), 2, 1},
       cat({good, {0x81}}),
       {},
       {},
       "3,1=42 t1 #{id}| Corruption: VarUInt ends prematurely"},
      {"cell count past the record",
       p1,
       cat({{0, 1}, {0x80}, kCell}),
       {},
       {},
       "| Corruption: VarUInt ends prematurely"},
      {"cell head decoder",
       p1,
       group(0, record(1, cat({{0x02}, {1}, {42}}))),
       {},
       {},
       "| Corruption: SPARSE v delta must be >0"},
      {"value cut short",
       p1,
       group(0, record(1, cat({head(1, 2), {3}, {1, 2}}))),
       {},
       {},
       "| Corruption: " + at + "cell value incomplete"},
      {"value outside the record",
       Prefix{Nat(1), Nat(3), Nat(4), 2, 2},
       cat({{0, 4}, record(1, cat({head(1, 2), {3}, {1, 2, 3, 4}})), {0}, good}),
       {},
       {},
       "| Corruption: " + at + "cell value outside the record"},
      {"record trailing bytes",
       p1,
       group(0, cat({record(1, kCell), {7}})),
       {},
       {},
       "| Corruption: " + at + "record trailing bytes"},
      {"empty record",
       Prefix{Nat(1), Nat(3), Nat(4), 2, 1},
       cat({good, group(1, record(0, {}))}),
       {},
       {},
       "3,1=42 t1 #{id}"},
      {"trailing bytes after the last group",
       p1,
       cat({good, {0}}),
       {},
       {},
       "3,1=42 t1 #{id}| Corruption: " + at + "trailing bytes after the last u group"},
      {"stream ends below u_end",
       Prefix{Nat(1), Nat(3), Nat(9), 1, 1},
       good,
       {},
       {},
       "3,1=42 t1 #{id}| Corruption: " + at + "u range contradicts stream"},
  };
  auto fill_in = [](std::string s, const SparseSegment& e, uint64_t off) {
    auto rep = [&](const std::string& from, const std::string& to) {
      // The search resumes behind the inserted text, so a replacement is never scanned again.
      for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size()))
        s.replace(i, from.size(), to);
    };
    rep("{id+1}", std::to_string(e.block_id + 1));
    rep("{id}", std::to_string(e.block_id));
    rep("{off+1M}", std::to_string(off + (1u << 20)));
    rep("{off}", std::to_string(off));
    return s;
  };
  for (const Bad& c : cases) {
    for (bool check : {false, true}) {
      SCOPED_TRACE(c.name + " check " + std::to_string(check));
      Fx fx;
      Built b = payload(c.prefix, c.stream);
      if (c.raw) c.raw(b);
      SparseSegment e = fx.append(c.prefix, b);
      // Kept because the placeholders refer to the block as written, while the entry hook may
      // change the id or offset that the stream reports.
      const SparseSegment clean = e;
      if (c.entry) c.entry(e);
      const std::string want = fill_in(c.want, clean, clean.block_off);
      // The same text is expected in both CRC modes: faults in the groups are part of the bytes
      // the block was written with, so only parsing can find them, not the up-front verification.
      EXPECT_EQ(drain(*fx.db, e, kSmallBuf, check, false), want);
      // Typed cells left in their stored bytes meet the same findings.
      EXPECT_EQ(drain(*fx.db, e, kSmallBuf, check, false, true), want);
    }
  }
}

// Prefix, record and entry agree here, so the block kind is the only thing left to contradict.
TEST(SegStream, WrongBlockKindContradictsTheEntry) {
  Fx fx;
  const Prefix p{Nat(1), Nat(3), Nat(3), 1, 1};
  SparseSegment e = fx.append(p, payload(p, group(0, record(1, kCell))), 0, format::kData);
  EXPECT_EQ(drain(*fx.db, e, kSmallBuf, true, false), "Corruption: SPARSE block " + std::to_string(e.block_id) +
                                                          " (byte " + std::to_string(e.block_off) +
                                                          "): header contradicts its directory entry");
}

// A changed value byte that still parses: streaming finds it after the last
// cell, the up-front verification before the first.
TEST(SegStream, ChangedValueByteIsFoundByTheCrc) {
  Fx fx;
  const Prefix p{Nat(1), Nat(3), Nat(4), 2, 2};
  const Built b = payload(p, cat({group(0, record(1, kCell)), group(1, record(1, kCell))}));
  const SparseSegment e = fx.append(p, b);
  // The block has to be in the file before one of its bytes is overwritten there.
  ASSERT_TRUE(fx.db->storage.flush());
  const uint64_t value_at = e.payload_off + b.payload.size() - 1;  // the last 42
  const Bytes changed = {43};
  ASSERT_TRUE(fx.db->storage.write_file_at(changed, value_at));
  // Both calls make the following reads work from the changed file instead of what the caches may
  // hold from before the change.
  Db::invalidate_blocks_from(*fx.db->caches, e.block_off);
  Db::forget_verified(*fx.db->caches, e.block_off);

  const std::string id = std::to_string(e.block_id);
  // With check_stream the altered cell, 4,1=43, is handed out before the mismatch is known. A user
  // of the stream can rely on the cells only after head has answered none without an error.
  EXPECT_EQ(drain(*fx.db, e, kSmallBuf, true, false), "3,1=42 t1 #" + id + "; 4,1=43 t1 #" + id +
                                                          "| Corruption: SPARSE block " + id + " (byte " +
                                                          std::to_string(e.block_off) + "): payload CRC mismatch");
  const std::string up_front = drain(*fx.db, e, kSmallBuf, false, false);
  EXPECT_EQ(up_front, "Corruption: block " + id + ": payload CRC mismatch");
}

// The stream hashes the bytes it passed when its window is replaced: a
// changed byte in the first of many windows is still found at the end, and
// an unchanged block of the same size passes.
TEST(SegStream, ChangedByteInAnEarlyWindowIsFoundByTheCrc) {
  // Each group takes six bytes: delta, length, cell count, head, type and value. That makes 18000
  // bytes, above the 3 * 4096 = 12288 required below.
  constexpr uint64_t kGroups = 3000;  // far more than one small window
  const Prefix p{Nat(1), Nat(3), Nat(3 + kGroups - 1), kGroups, kGroups};
  const Bytes first = group(Nat(0), record(1, kCell));
  // The first group has delta 0 and each later one delta 1, so u runs from 3 to 3002, the last u
  // in the prefix.
  Bytes stream = first;
  for (uint64_t i = 1; i < kGroups; ++i) {
    const Bytes g = group(Nat(1), record(1, kCell));
    stream.insert(stream.end(), g.begin(), g.end());
  }
  const Built b = payload(p, stream);
  // The undamaged run is the control: it shows that hashing across window changes gives the right
  // CRC, and not merely that some mismatch is reported.
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage);
    Fx fx;
    const SparseSegment e = fx.append(p, b);
    ASSERT_GT(e.payload_len, 3 * kSmallBuf);
    if (damage) {
      ASSERT_TRUE(fx.db->storage.flush());
      const Bytes changed = {43};  // the first cell's value
      // The groups start at data_off, and the value is the last byte of the first group.
      ASSERT_TRUE(fx.db->storage.write_file_at(changed, e.data_off + first.size() - 1));
      Db::invalidate_blocks_from(*fx.db->caches, e.block_off);
      Db::forget_verified(*fx.db->caches, e.block_off);
    }
    const std::string id = std::to_string(e.block_id);
    const std::string out = drain(*fx.db, e, kSmallBuf, true, false);
    // rfind with position 0 tests only whether the text starts with these two cells.
    EXPECT_EQ(out.rfind(damage ? "3,1=43 t1 #" + id + "; 4,1=42" : "3,1=42 t1 #" + id + "; 4,1=42", 0), 0u) << out;
    const std::string crc = "| Corruption: SPARSE block " + id + " (byte " + std::to_string(e.block_off) +
                            "): payload CRC mismatch";
    // Tests whether the text ends with the CRC finding, which must hold for the damaged block and
    // only for it.
    const bool failed = out.size() >= crc.size() && out.compare(out.size() - crc.size(), crc.size(), crc) == 0;
    EXPECT_EQ(failed, damage) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    // The last cell has to appear in both runs, since the mismatch is reported only after every
    // group has been read.
    EXPECT_NE(out.find(std::to_string(3 + kGroups - 1) + ",1=42"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvdb::db::merge
