// The bytes a FULLTEXT build writes, pinned: over a fixed mixed corpus
// (Latin with diacritics, CJK, repeated terms, long documents, overlapping
// segments, overrides and cells that arrive out of u order, u beyond 2^64)
// the persisted entries and payloads, with and without a memory limit that
// forces spills, and the spill runs themselves, hash to the digests below.
// A change to how the build gathers postings must leave them as they are.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/index/build.h"
#include "engine/index/build_budget.h"
#include "engine/index/build_scan.h"
#include "engine/index/idxspill.h"
#include "engine/index/overlay_testutil.h"
#include "engine/index/sectree.h"
#include "engine/index/state.h"
#include "engine/schema/dense_testutil.h"
#include "engine/value/codec.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvdb::db::index {
namespace {

using ixmaint::ov_test::Registered;
using lifecycle_test::outcome;
using nat::Nat;
using val::Val;

constexpr uint64_t kTitleIx = 2, kNoteIx = 3;
constexpr auto kUtf8 = static_cast<uint8_t>(codec::TypeCode::Utf8);

// xorshift64*: the same words on every machine.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ull;
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {
      "Straße", "straße", "STRASSE", "Ärger", "ärger", "über", "Über", "façade", "élève", "naïve", "ÉCOLE",
      "école", "Æsir", "œuvre", "ﬁnance", "İstanbul", "Ωmega", "σοφία", "Σοφία", "東京都", "日本語テキスト",
      "中文分词", "漢字", "カタカナ", "ひらがな", "한국어", "alpha", "beta", "gamma", "delta", "the", "and",
      "of", "a", "x_1", "42", "٣٤", "rock'n'roll", "e-mail", "naïve-ly"};
  return w;
}

// A document of n tokens; frequent words repeat, so many positions and
// positions past 127 occur.
std::string text(Rng& r, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const size_t k = r.below(4) == 0 ? r.below(words().size()) : r.below(6) + 26;
    out += words()[k];
    out += (i % 9 == 8) ? ".\n" : " ";
  }
  return out;
}

struct Fx : Registered, dense_test::DenseFx {
  Fx() {
    if (!db) return;
    db->config.index.maintenance = false;
    Val opts = Val::dict();
    opts.set("casefold", Val(true));
    EXPECT_EQ(outcome(db->create_index_ext(kTitleIx, Nat(1), "titles", Val(2), Val("FULLTEXT"), opts, std::nullopt,
                                           std::nullopt, std::nullopt, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->create_index_ext(kNoteIx, Nat(1), "notes", Val(int64_t{dense_test::kNoteV}),
                                           Val("FULLTEXT"), Val(), std::nullopt, std::nullopt, std::nullopt, "")),
              "<ok>");
    EXPECT_EQ(outcome(db->commit()), "<ok>");
    fill();
  }

  void titled(Rng& r, uint64_t u, int64_t n, uint8_t lane) {
    std::vector<std::vector<Val>> rows;
    for (int64_t k = 0; k < n; ++k) {
      std::vector<Val> row = dense_test::row1(k);
      row[1] = Val(text(r, r.below(5) == 0 ? 200 + r.below(400) : r.below(30)));
      rows.push_back(std::move(row));
    }
    put_rows(u, std::move(rows), dense_test::kShape1, lane);
  }

  void fill() {
    Rng r{0x9e3779b97f4a7c15ull};
    for (uint8_t lane : {0, 1}) {
      titled(r, 1, 60, lane);
      titled(r, 100, 40, lane);
      // Newer and overlapping the first: its u come before older ones.
      titled(r, 41, 30, lane);
      titled(r, (uint64_t{1} << 33) + 5, 20, lane);
    }
    // Overrides of titles (one a tombstone), and titles where no record is.
    std::vector<sparse::CellInput> cells;
    for (uint64_t u : {7u, 45u, 110u, 500u, 501u})
      cells.push_back(sparse::CellInput{Nat(u), Nat(2), Val(text(r, 3 + r.below(20))), false, kUtf8});
    cells.push_back(sparse::CellInput{Nat(8), Nat(2), Val(), true, 0});
    put_cells(cells);
    // Notes outside the default shape, in blocks whose u fall back.
    const Nat big = Nat::add_u64(Nat::mul(Nat(uint64_t{1} << 40), Nat(uint64_t{1} << 40)), 3);
    for (int round = 0; round < 3; ++round) {
      std::vector<sparse::CellInput> notes;
      for (uint64_t k = 0; k < 15; ++k) {
        const uint64_t u = 1000 - 300 * static_cast<uint64_t>(round) + 7 * k;
        notes.push_back(sparse::CellInput{Nat(u), Nat(dense_test::kNoteV), Val(text(r, 1 + r.below(150))), false, 0});
      }
      if (round == 1) notes.push_back(sparse::CellInput{big, Nat(dense_test::kNoteV), Val("Straße über 東京都"), false, 0});
      put_cells(notes, static_cast<uint8_t>(round % 2));
    }
  }
};

void put_u64(crypto::Sha256& h, uint64_t x) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(x >> (8 * i));
  h.update(b);
}

void put_bytes(crypto::Sha256& h, std::span<const uint8_t> b) {
  put_u64(h, b.size());
  h.update(b);
}

// Every entry of both FULLTEXT trees: key, count, codec and payload.
std::string tree_digest(Db& db) {
  crypto::Sha256 h;
  for (uint64_t id : {kTitleIx, kNoteIx}) {
    for (uint8_t lane : {0, 1}) {
      uint64_t n = 0;
      auto r = sec_scan(db, id, lane, std::nullopt, [&](const secindex::SecEntry& e) -> Result<bool> {
        put_bytes(h, e.key);
        put_u64(h, e.count);
        put_u64(h, e.codec);
        ORV_ASSIGN(std::vector<uint8_t> raw, sec_posting_raw(db, lane, e.location));
        put_bytes(h, raw);
        ++n;
        return true;
      });
      EXPECT_TRUE(r) << outcome(r);
      EXPECT_GT(n, 0u) << "index " << id << " lane " << int{lane};
      put_u64(h, n);
    }
  }
  return h.hex_digest();
}

// The report's figures of every tree.
std::string figures(const Val& report) {
  std::string out;
  for (const Val& e : *report.get("indexes")->if_list()) {
    for (const char* k : {"index_id", "lane", "distinct_values", "u_references", "payload_bytes", "documents"})
      out += std::to_string(e.get(k) ? e.get(k)->as_i64().value_or(-1) : -2) + ",";
    out += ";";
  }
  return out;
}

// Pinned from the build as it was before the compact posting lists.
constexpr char kTreeDigest[] = "398eef48d0020c452b414cf5aa1dfb1b9dd45532d796d1dc0436cb36b332e85a";
constexpr char kFigures[] =
    "2,0,38,1963,15309,131,;2,1,38,1732,12485,130,;3,0,38,541,3040,30,;3,1,38,290,1896,16,;";
constexpr char kRunDigest[] = "da379253febddc2b2031e4b1784a89584eaf4942f19f6860345552c610d12e31";

TEST(FulltextBytes, TreesWithAndWithoutSpillsArePinned) {
  for (uint64_t limit : {uint64_t{0}, uint64_t{6000}}) {
    SCOPED_TRACE(limit ? "small limit" : "no limit");
    Fx fx;
    ASSERT_TRUE(fx.db);
    if (limit) state(*fx.db).build_memory_limit = limit;
    auto r = build_indexes(*fx.db, std::nullopt, false);
    ASSERT_TRUE(r) << outcome(r);
    if (limit) {
      EXPECT_GE(r->get("spill_rounds")->as_i64().value_or(0), 5);
    }
    EXPECT_EQ(figures(*r), kFigures);
    EXPECT_EQ(tree_digest(*fx.db), kTreeDigest);
  }
}

TEST(FulltextBytes, SpillRunsArePinned) {
  Fx fx;
  ASSERT_TRUE(fx.db);
  std::vector<schema::IndexDef> defs{fx.db->indexes.at(kTitleIx), fx.db->indexes.at(kNoteIx)};
  Spill spill(6000, {fx.dir.path().string()});
  auto maps = build_maps(*fx.db, defs, spill);
  ASSERT_TRUE(maps) << outcome(maps);
  EXPECT_GE(spill.spill_rounds, 5u);
  crypto::Sha256 h;
  for (uint64_t id : {kTitleIx, kNoteIx}) {
    for (uint8_t lane : {0, 1}) {
      auto it = spill.runs.find(IndexLane{id, lane});
      ASSERT_NE(it, spill.runs.end()) << "index " << id << " lane " << int{lane};
      put_u64(h, it->second.size());
      for (const idxspill::SpillRun& run : it->second) {
        std::vector<uint8_t> bytes(run.end - run.start);
        ASSERT_TRUE(run.file->read_at(run.start, bytes));
        put_bytes(h, bytes);
      }
    }
  }
  EXPECT_EQ(h.hex_digest(), kRunDigest);
}

}  // namespace
}  // namespace orvdb::db::index
