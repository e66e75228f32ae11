/*
 * Runs the cell import and the realm transfer against a fresh fixture store and compares the
 * outcome with the journal, the heads and the stored texts. The refusal tests are tables: each row
 * gets its own store, a snapshot is taken before the call, and the same snapshot must come back
 * afterwards. The success tests run several calls in a row on one store, so their later steps
 * depend on the cells and counters left by the earlier ones.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using store_test::S;
using store_test::StoreFx;

// The two sides of the size limit: 8388608 bytes must be stored, 8388609 must be refused.
const std::string kMax(kMaxTextBytes, 'x');
const std::string kOver(kMaxTextBytes + 1, 'x');

// Builds the head through the store's own serializer, so the text is one that the head parser
// accepts. Only the short name and the counter are set; the long name stays empty.
std::string ubahn_head(std::string_view short_name, uint64_t counter) {
  structure::Head h;
  h.short_ = std::string(short_name);
  h.counter = counter;
  return h.to_json(structure::kUBahnHeadFormat, structure::kUBahnCounterKey).value();
}

// Everything a failed call must leave as it was.
struct Seen {
  // Holds addresses but no texts. A rewrite of an existing cell would show through the journal
  // head, not through the list.
  uint64_t head;
  std::vector<Addr> live;
  // Kept on its own because a realm left behind without cells would not appear in the list of
  // addresses.
  bool realm_12;
  friend bool operator==(const Seen&, const Seen&) = default;
};
// Looks at u 1 to 3 of realms 7 and 12, the numbers used by the tables. Realm 12 is normally
// absent, so undefined realms are passed over before their cells are asked for.
Seen seen(Store& s) {
  std::vector<Addr> live;
  for (uint64_t realm : {7, 12}) {
    if (!s.realm_defined(realm)) continue;
    for (uint64_t u : {1, 2, 3}) {
      auto cells = s.live_cells(realm, u, 1, UINT64_MAX).value();
      live.insert(live.end(), cells.begin(), cells.end());
    }
  }
  return Seen{s.journal_head(), live, s.realm_defined(12)};
}

TEST(Import, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    // Prepares the store of one row; null where the plain fixture will do.
    std::function<void(StoreFx&)> setup;
    uint64_t realm, u;
    std::vector<ImportCell> cells;
    std::string want;
  };
  // Rows with two cells put the bad one second, which shows that a good cell ahead of it is not
  // written either.
  const std::vector<Case> cases = {
      {"heads realm", nullptr, kHeadsRealm, 1, {{S, Lane::NL, "a"}}, "RESERVED.realm realm=44450"},
      {"undefined realm", nullptr, 8, 1, {{S, Lane::NL, "a"}}, "NOT_FOUND.realm realm=8"},
      {"no cells", nullptr, 7, 1, {}, "INVALID.import_nothing"},
      {"an NR cell", [](StoreFx& f) { f.raw(7, 1, 5, Lane::NR, orvdb::val::Val("x")); }, 7, 1,
       {{S, Lane::NL, "a"}}, "NOT_FREE.ubahn_written realm=7 u=1"},
      {"an empty text at v 2 on NR", [](StoreFx& f) { f.raw(7, 1, 2, Lane::NR, orvdb::val::Val("")); }, 7, 1,
       {{S, Lane::NL, "a"}}, "NOT_FREE.ubahn_written realm=7 u=1"},
      {"the head", nullptr, 7, 1, {{S, Lane::NL, "a"}, {2, Lane::NL, "h"}}, "RESERVED.import_head"},
      {"v 0", nullptr, 7, 1, {{S, Lane::NL, "a"}, {0, Lane::NR, "b"}}, "INVALID.import_cell v=0 bytes=1"},
      {"8 MiB + 1", nullptr, 7, 1, {{S, Lane::NL, kOver}}, "INVALID.import_cell v=100000000 bytes=8388609"},
      {"u 0", nullptr, 7, 0, {{S, Lane::NL, "a"}}, "INVALID.addr_min_1"},
  };
  for (const Case& c : cases) {
    StoreFx fx;
    if (c.setup) c.setup(fx);
    // Taken after the setup, so the cells that a row plants itself do not count as a change.
    const Seen before = seen(fx.st());
    EXPECT_EQ(coded(fx.st().import_cells(c.realm, c.u, c.cells, "ann")), c.want) << c.name;
    EXPECT_EQ(seen(fx.st()), before) << c.name;
  }
  // The request is otherwise valid, so the role of the store is the sole reason for the refusal.
  StoreFx mirror(StoreRole::mirror);
  EXPECT_EQ(coded(mirror.st().import_cells(7, 1, {{S, Lane::NL, "a"}}, "ann")), "READ_ONLY.mirror");
}

// Imports into a u-Bahn that has a head and into one that has none. In the first the largest
// anchor is 7 and the head already counts 9, so it stays 9; in the second the head is created with
// counter 7.
TEST(Import, WritesCellsAndRaisesCountersOnly) {
  StoreFx fx;
  // u 1 has only its head, counter 9; u 2 has no head at all.
  fx.raw(7, 1, 2, Lane::NL, orvdb::val::Val(ubahn_head("one", 9)));
  auto r = fx.st().import_cells(7, 1, {{1, Lane::NL, "meta"}, {3 * S, Lane::NL, "A3"}, {7 * S, Lane::NR, kMax},
                                       {2, Lane::NR, "note"}},
                                "ann");
  ASSERT_TRUE(r) << r.error();
  // The number is 1 although a head was planted before, because the fixture's raw write adds no
  // journal entry.
  EXPECT_EQ(r->first, 1u);
  EXPECT_EQ(r->second, fx.st().journal_head());
  EXPECT_EQ(fx.st().u_head(7, 1).value()->counter, 9u);  // never lowered
  EXPECT_EQ(fx.st().get_text(Addr{7, 1, 7 * S, Lane::NR}).value(), kMax);
  // Shares its v with the head but lies on the other lane, so it is accepted and read back as
  // plain text.
  EXPECT_EQ(fx.st().get_text(Addr{7, 1, 2, Lane::NR}).value(), "note");

  const uint64_t before = fx.st().journal_head();
  r = fx.st().import_cells(7, 2, {{3 * S, Lane::NL, "x"}, {7 * S + 4, Lane::NL, "y"}}, "ann");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first, before + 1);
  auto head = fx.st().u_head(7, 2).value();
  ASSERT_TRUE(head);
  // 7 * S + 4 is a later version of anchor 7, so the counter is 7. The names are empty because an
  // import brings none.
  EXPECT_EQ(*head, (structure::Head{"", "", 7, {}}));
  // The realm counter follows the largest u written, which is now 2.
  EXPECT_EQ(fx.st().realm_head(7).value()->counter, 2u);
  // One put row per cell, after the head upkeep.
  auto rows = fx.journal_after(before);
  // Cells are journaled in the order given, so the last cell of the request is the last row.
  EXPECT_EQ(rows.back(), "put R7 u2 v700000004 NL");
  EXPECT_EQ(rows[rows.size() - 2], "put R7 u2 v300000000 NL");
  // The u-Bahn is no longer free.
  EXPECT_EQ(coded(fx.st().import_cells(7, 2, {{9 * S, Lane::NL, "z"}}, "ann")), "NOT_FREE.ubahn_written realm=7 u=2");
}

// Each call names owner 5, so a refusal also has to leave that owner without a realm. The last row
// fails in the middle of the write and thereby tests the undo rather than the early checks.
TEST(Transfer, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    uint64_t realm;
    std::string realm_name, id;
    bool create;
    std::vector<TransferCell> cells;
    // Compared as a prefix of the error text; "*" accepts any failure, for the row whose message
    // is not pinned down.
    std::string want;
  };
  // The longest id that is accepted; one more byte makes the 101-byte row.
  const std::string id100(100, 'i');
  const std::vector<Case> cases = {
      {"empty id", 12, "Travel", "", true, {}, "INVALID.transfer_id"},
      {"101-byte id", 12, "Travel", id100 + "i", true, {}, "INVALID.transfer_id"},
      {"blank name", 12, "  ", "t", true, {}, "INVALID.short_name_missing"},
      {"long name", 12, std::string(25, 'n'), "t", true, {}, "INVALID.short_name_too_long max=24 len=25"},
      {"taken number", 7, "Travel", "t", true, {}, "REALM_TAKEN.number_this_db realm=7"},
      {"taken name", 12, " R7 ", "t", true, {}, "NAME_TAKEN.name_this_db name=R7"},
      {"reserved number", 44450, "Travel", "t", true, {}, "REALM_TAKEN.number_this_db realm=44450"},
      {"u 0", 12, "Travel", "t", true, {{0, S, Lane::NL, "a"}}, "INVALID.addr_min_1"},
      {"empty text", 12, "Travel", "t", true, {{1, S, Lane::NL, ""}}, "INVALID.transfer_text addr=R12 u1 v100000000 NL bytes=0"},
      {"8 MiB + 1", 12, "Travel", "t", true, {{1, S, Lane::NR, kOver}},
       "INVALID.transfer_text addr=R12 u1 v100000000 NR bytes=8388609"},
      {"not transferred", 7, "R7", "t", false, {}, "NOT_FOUND.transfer_realm realm=7"},
      {"undefined", 12, "Travel", "t", false, {}, "NOT_FOUND.transfer_realm realm=12"},
      // The head is checked last, inside the write: the realm made before it goes again.
      {"bad head", 12, "Travel", "t", true, {{1, S, Lane::NL, "a"}, {1, 2, Lane::NL, "no head"}}, "*"},
  };
  for (const Case& c : cases) {
    StoreFx fx;
    const Seen before = seen(fx.st());
    auto r = fx.st().transfer_realm_owned(c.realm, c.realm_name, c.id, c.create, c.cells, "ann", 5);
    if (c.want == "*") {
      EXPECT_FALSE(r) << c.name;
    } else {
      // Suggestions follow the key; only the key and the first parameters matter here.
      EXPECT_EQ(coded(r).substr(0, c.want.size()), c.want) << c.name;
    }
    // For the bad head row this proves that the realm, its first cell and the journal entries are
    // all gone again.
    EXPECT_EQ(seen(fx.st()), before) << c.name;
    EXPECT_EQ(fx.st().owned_realms(5).value(), 0u) << c.name;
  }
  StoreFx mirror(StoreRole::mirror);
  EXPECT_EQ(coded(mirror.st().transfer_realm_owned(12, "T", "t", true, {}, "ann", std::nullopt)), "READ_ONLY.mirror");
}

// Creates a realm, repeats the request as a continuation, merges a newer head and finally tries
// two continuations that must be refused. The steps share one store and build on each other.
TEST(Transfer, CreatesContinuesAndRepeatsToTheSameEnd) {
  StoreFx fx;
  const std::string id(100, 'i');  // the longest identifier
  const std::vector<TransferCell> cells = {
      {1, S, Lane::NL, "first"}, {1, 2, Lane::NL, ubahn_head("Trip", 4)}, {3, 5 * S, Lane::NR, kMax}};
  auto r = fx.st().transfer_realm_owned(12, " Travel ", id, true, cells, "ann", 5);
  ASSERT_TRUE(r) << r.error();
  // The second number counts the three cells sent, the head among them, not the journal entries.
  EXPECT_EQ(*r, (std::pair<uint64_t, uint64_t>{fx.st().journal_head(), 3}));
  EXPECT_EQ(fx.st().db().realms.at(orvdb::nat::Nat(12)).name, "Travel");
  EXPECT_EQ(fx.st().db().realms.at(orvdb::nat::Nat(12)).description, "orvalin-transfer:" + id);
  EXPECT_EQ(fx.st().owned_realms(5).value(), 1u);
  EXPECT_EQ(fx.journal_after(0).front(), "realm_create R12 u0 v0 NL");
  // The largest u is 3, so the realm counts 3 even though u 2 received nothing.
  EXPECT_EQ(fx.st().realm_head(12).value()->counter, 3u);
  // The cell at S alone would give counter 1; the sent head says 4 and the larger one wins.
  EXPECT_EQ(*fx.st().u_head(12, 1).value(), (structure::Head{"Trip", "", 4, {}}));
  // No head was sent for u 3, so it has blank names and the counter from its cell at anchor 5.
  EXPECT_EQ(*fx.st().u_head(12, 3).value(), (structure::Head{"", "", 5, {}}));

  // The reply was lost: the same request continued ends in the same state.
  auto state = [&fx] {
    // Pairs each address with its raw text, so heads are compared as stored. The journal head is
    // left out: the repeat has to match in content, not in entry numbers.
    std::vector<std::pair<Addr, std::optional<std::string>>> out;
    for (uint64_t u : {1, 2, 3}) {
      const auto cells = fx.st().live_cells(12, u, 1, UINT64_MAX).value();
      for (const Addr& a : cells) out.emplace_back(a, fx.st().read_raw(a).value());
    }
    return out;
  };
  const auto after_first = state();
  r = fx.st().transfer_realm_owned(12, "Travel", id, false, cells, "ann", 5);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, 3u);
  EXPECT_EQ(state(), after_first);
  // Owner 5 was passed again, but a continuation does not take ownership, so the count stays at 1.
  EXPECT_EQ(fx.st().owned_realms(5).value(), 1u);

  // A stored head with a higher counter keeps it and takes the sent names.
  fx.raw(12, 1, 2, Lane::NL, orvdb::val::Val(ubahn_head("Old", 9)));
  ASSERT_TRUE(fx.st().transfer_realm_owned(12, "Travel", id, false, {{1, 2, Lane::NL, ubahn_head("Trip2", 4)}}, "ann",
                                           std::nullopt));
  EXPECT_EQ(*fx.st().u_head(12, 1).value(), (structure::Head{"Trip2", "", 9, {}}));

  // Continuing with other text or under another identifier is refused.
  const Seen before = seen(fx.st());
  // The address holds "first" from the transfer above, and a different text for it stops the call
  // before its write.
  EXPECT_EQ(coded(fx.st().transfer_realm_owned(12, "Travel", id, false, {{1, S, Lane::NL, "changed"}}, "ann",
                                               std::nullopt)),
            "CONFLICT.transfer_text addr=R12 u1 v100000000 NL");
  EXPECT_EQ(coded(fx.st().transfer_realm_owned(12, "Travel", "other", false, cells, "ann", std::nullopt)),
            "NOT_FOUND.transfer_realm realm=12");
  EXPECT_EQ(seen(fx.st()), before);
}

}  // namespace
}  // namespace orvalin::store
