/*
 * Exercises listing, creating, renaming and clearing of u-Bahns on a real store in a temporary
 * directory. The fixture makes realm 1 together with its u-Bahn 1, so the numbers expected in the
 * tests start at 2. Ordinary content goes in through the guarded text write, while damaged or
 * inconsistent states are planted past the guards. Results are checked through the public reads
 * and through the journal, whose entries show what was written, in which order and by whom.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "engine/schema/db.h"
#include "engine/value/nat.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using model::Op;
using structure::UBahn;

// Gives each test its own store with realm 1, "Notes", whose head already counts u-Bahn 1.
class UBahnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::create(dir_.path() / "s", StoreRole::local);
    ASSERT_TRUE(s) << s.error().to_string();
    store_.emplace(std::move(*s));
    auto r = store_->create_realm_owned(1, "Notes", "", "t", std::nullopt);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  Store& s() { return *store_; }

  // Returns 0 on failure, which is no valid u-Bahn number, so a comparison in the test fails as
  // well.
  uint64_t create(std::string_view short_name, std::string_view long_name = "") {
    auto r = s().ubahn_create(1, short_name, long_name, "t");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : 0;
  }
  std::vector<UBahn> listed(uint64_t realm = 1) {
    auto r = s().ubahn_list(realm);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<UBahn>{};
  }
  // Writes a cell past every guard, one journal entry, committed.
  void put_raw(const Addr& a, std::string text) {
    // put_j advances this counter and finish closes the write with it, so it has to start from the
    // current journal head.
    uint64_t counter = s().journal_head();
    auto outcome = s().put_j(counter, a, std::move(text), "t");
    ASSERT_TRUE(s().finish(counter, std::move(outcome)));
  }
  // The normal way in: it also creates a missing u-Bahn head and raises the counters, which
  // put_raw leaves alone.
  void put(const Addr& a, std::string_view text) {
    auto r = s().put_text_if(a, text, "t", std::nullopt);
    ASSERT_TRUE(r) << a << ": " << r.error().to_string();
  }
  std::vector<model::JournalEntry> entries_after(uint64_t after) {
    auto r = s().journal_since(after, 100000);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<model::JournalEntry>{};
  }

  // Declared before the store because members are destroyed in reverse order: the store goes
  // first, then the directory it lives in.
  orvtest::TempDir dir_;
  std::optional<Store> store_;
};

// Follows one creation down to the stored bytes: the u-Bahn's own head first, then the realm head,
// which lies in kHeadsRealm with the realm number as its u.
TEST_F(UBahnsTest, CreateTakesTheNextNumberInTwoEntries) {
  const uint64_t before = s().journal_head();
  auto u = s().ubahn_create(1, " Intro ", "The start", "ann");
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_EQ(*u, 2u);
  auto e = entries_after(before);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].addr, (Addr{1, 2, kUHeadV, Lane::NL}));
  EXPECT_EQ(e[1].addr, (Addr{kHeadsRealm, 1, 1, Lane::NL}));
  EXPECT_EQ(e[1].user, "ann");
  auto text = s().read_raw(Addr{1, 2, kUHeadV, Lane::NL});
  ASSERT_TRUE(text && *text);
  // "a" holds the counter, "k" the short name and "l" the long name, both trimmed.
  EXPECT_EQ(**text, R"({"a":0,"f":"orvalin-ubahn-1","k":"Intro","l":"The start"})");
  auto rhead = s().realm_head(1);
  ASSERT_TRUE(rhead && *rhead);
  EXPECT_EQ((*rhead)->counter, 2u);
  // Raising the counter must not cost the realm its own name.
  EXPECT_EQ((*rhead)->short_, "Notes");
  EXPECT_EQ(listed(), (std::vector<UBahn>{{1, "", "", 0}, {2, "Intro", "The start", 0}}));
}

// The candidate after counter 3 is 4, which has a planted head, so 5 is given. Clearing 5 resets
// that u-Bahn's counter but not the realm's, so the next number is 6.
TEST_F(UBahnsTest, CreateSkipsNumbersThatHaveAHead) {
  create("");
  create("");  // realm head counts 3
  // A head at 4 that the realm head does not count yet.
  put_raw(Addr{1, 4, kUHeadV, Lane::NL}, R"({"a":0,"f":"orvalin-ubahn-1","k":"","l":""})");
  EXPECT_EQ(create("Five"), 5u);
  // Numbers once given are not given again, even after a clear.
  ASSERT_TRUE(s().ubahn_clear(1, 5, false, "t"));
  EXPECT_EQ(create("Six"), 6u);
}

TEST_F(UBahnsTest, CreateInARealmWithoutHead) {
  // Goes straight to the database, so the realm exists but no realm head is written.
  ASSERT_TRUE(s().db().create_realm(orvdb::nat::Nat(9), "Bare", "", std::nullopt, orvdb::nat::Nat(0)));
  ASSERT_TRUE(s().finish(s().journal_head(), {}));
  EXPECT_TRUE(listed(9).empty());
  auto u = s().ubahn_create(9, "", "", "t");
  ASSERT_TRUE(u) << u.error().to_string();
  // Without a realm head, numbering starts at 1, and the creation writes the missing head with
  // counter 1 and blank names.
  EXPECT_EQ(*u, 1u);
  auto rhead = s().realm_head(9);
  ASSERT_TRUE(rhead && *rhead);
  EXPECT_EQ(**rhead, (structure::Head{"", "", 1, {}}));
}

// Blank names may repeat; others collide after trimming and case folding. Each refusal is followed
// by a check that the journal did not move.
TEST_F(UBahnsTest, ShortNamesAreUniqueTrimmedAndCaseBlind) {
  EXPECT_EQ(create(""), 2u);
  EXPECT_EQ(create("  "), 3u) << "blank names never collide";
  EXPECT_EQ(create("intro"), 4u);
  const uint64_t before = s().journal_head();
  // The message shows the trimmed "Intro" because ubahn_create cleans the name before the check.
  // Called directly, as below, the check reports the name as it was given, trailing blank
  // included.
  EXPECT_EQ(coded(s().ubahn_create(1, " Intro", "", "t")), "NAME_TAKEN.ubahn_short name=Intro u=4");
  EXPECT_EQ(coded(s().ubahn_create(1, std::string(25, 'k'), "", "t")), "INVALID.short_name_too_long max=24 len=25");
  EXPECT_EQ(coded(s().ubahn_create(1, "", std::string(201, 'l'), "t")), "INVALID.long_name_too_long max=200");
  EXPECT_EQ(coded(s().ubahn_create(44447, "", "", "t")), "RESERVED.realm realm=44447");
  EXPECT_EQ(coded(s().ubahn_create(8, "", "", "t")), "NOT_FOUND.realm realm=8");
  EXPECT_EQ(s().journal_head(), before);

  EXPECT_EQ(coded(s().require_unique_ubahn_name(1, std::nullopt, "INTRO ")), "NAME_TAKEN.ubahn_short name=INTRO  u=4");
  // u 4 owns the name and is excluded, so nothing is left to collide with.
  EXPECT_EQ(coded(s().require_unique_ubahn_name(1, uint64_t{4}, "INTRO")), "<ok>");
}

TEST_F(UBahnsTest, RenameKeepsCounterAndFurtherKeys) {
  EXPECT_EQ(create("Intro"), 2u);
  EXPECT_EQ(create("Outro"), 3u);
  // Plants a head with counter 4 and a key "z" that the store does not know; both have to come
  // through the rename.
  put_raw(Addr{1, 2, kUHeadV, Lane::NL}, R"({"a":4,"f":"orvalin-ubahn-1","k":"Intro","l":"","z":true})");
  const uint64_t before = s().journal_head();
  // Matches the u-Bahn's own present name once case and blanks are ignored, which is allowed. One
  // journal entry results, since the realm head does not change.
  auto head = s().ubahn_set_names(1, 2, "INTRO ", " Long ", "t");
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(*head, before + 1);
  auto text = s().read_raw(Addr{1, 2, kUHeadV, Lane::NL});
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, R"({"a":4,"f":"orvalin-ubahn-1","k":"INTRO","l":"Long","z":true})");

  EXPECT_EQ(coded(s().ubahn_set_names(1, 2, "outro", "", "t")), "NAME_TAKEN.ubahn_short name=outro u=3");
  EXPECT_EQ(coded(s().ubahn_set_names(1, 7, "x", "", "t")), "NOT_FOUND.ubahn u=7 realm=1");
  EXPECT_EQ(coded(s().ubahn_set_names(1, 2, std::string(25, 'k'), "", "t")),
            "INVALID.short_name_too_long max=24 len=25");
  // Still the number from the successful rename, so none of the three refusals wrote anything.
  EXPECT_EQ(s().journal_head(), before + 1);
}

// u 2 is a gap within the counted range, and the head at 9 lies above the realm counter of 3;
// neither appears in the list.
TEST_F(UBahnsTest, ListSkipsGapsAndEndsAtTheRealmCounter) {
  put(Addr{1, 3, kAnchorStride, Lane::NL}, "a");  // heads at 3, realm counts 3
  put_raw(Addr{1, 9, kUHeadV, Lane::NL}, R"({"a":0,"f":"orvalin-ubahn-1","k":"above","l":""})");
  EXPECT_EQ(listed(), (std::vector<UBahn>{{1, "", "", 0}, {3, "", "", 1}}));

  // A damaged head inside the counted range fails the listing and every
  // name check that rests on it.
  put_raw(Addr{1, 2, kUHeadV, Lane::NL}, "[1,2]");
  EXPECT_EQ(coded(s().ubahn_list(1)), "INVALID.head_cell_not_object");
  EXPECT_EQ(coded(s().ubahn_create(1, "x", "", "t")), "INVALID.head_cell_not_object");
  // Passes despite the damaged head, because a blank name is accepted before the list is read.
  EXPECT_EQ(coded(s().require_unique_ubahn_name(1, std::nullopt, "")), "<ok>");
}

TEST_F(UBahnsTest, ListOfAFarUBahnReadsOnlyWhatExists) {
  // One write at a huge u raises the realm counter to it; the listing must
  // still end, with the same result as walking every number.
  const uint64_t far = uint64_t{1} << 60;
  // Raises the realm counter to 2^60, so a listing that tried each number would not end in
  // reasonable time.
  put(Addr{1, far, kAnchorStride, Lane::NL}, "far away");
  put(Addr{1, 300, 5, Lane::NR}, "side note");
  put_raw(Addr{1, far - 1, 7, Lane::NL}, "a cell without head");
  // u 300 counts 0 because its only cell lies below the first anchor. u far - 1 has a live cell
  // but no head, so it is visited and left out.
  EXPECT_EQ(listed(), (std::vector<UBahn>{{1, "", "", 0}, {300, "", "", 0}, {far, "", "", 1}}));
  EXPECT_EQ(create("next"), far + 1);
}

// Compares a dry run with the real clear over cells on both lanes, then checks the journal order,
// the surviving head, a neighbouring u-Bahn and a second clear.
TEST_F(UBahnsTest, ClearDeletesEverythingButTheHead) {
  const uint64_t u = create("Work", "long");
  const std::vector<Addr> content = {
      {1, u, 5, Lane::NL},                       // meta anchor
      {1, u, 7, Lane::NR},                       // NR below the anchors
      {1, u, kAnchorStride, Lane::NL},           // anchor 1, version 1
      {1, u, kAnchorStride + 1, Lane::NL},       // anchor 1, version 2
      {1, u, kAnchorStride, Lane::NR},           // its second side
      {1, u, 3 * kAnchorStride, Lane::NR},       // anchor 3, only NR
  };
  for (const Addr& a : content) put(a, "text");
  // These two bring the content to eight cells. Both lie below the first anchor, so they raise the
  // cell count and not the anchor count.
  put_raw(Addr{1, u, 10, Lane::NL}, "outline part");
  put_raw(Addr{1, u, 2, Lane::NR}, "v 2 on NR is a plain cell");
  // A sibling u-Bahn stays untouched.
  put(Addr{1, 1, kAnchorStride, Lane::NL}, "neighbour");
  const uint64_t before = s().journal_head();

  auto dry = s().ubahn_clear(1, u, true, "t");
  ASSERT_TRUE(dry) << dry.error().to_string();
  // Anchor 1 has three cells and anchor 3 one, on NR alone, which makes two distinct anchors.
  EXPECT_EQ(dry->anchors, 2u);
  EXPECT_EQ(dry->cells, 8u);
  EXPECT_EQ(dry->head, before);
  EXPECT_EQ(s().journal_head(), before);
  EXPECT_TRUE(entries_after(before).empty());

  auto done = s().ubahn_clear(1, u, false, "eve");
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->anchors, dry->anchors);
  EXPECT_EQ(done->cells, dry->cells);
  // Eight deletes and one rewrite of the head, whose counter was 3 and becomes 0.
  EXPECT_EQ(done->head, before + 9);
  EXPECT_EQ(s().journal_head(), before + 9);

  // One delete per cell, NL in ascending v then NR, then the head.
  auto e = entries_after(before);
  ASSERT_EQ(e.size(), 9u);
  const std::vector<Addr> order = {{1, u, 5, Lane::NL},
                                   {1, u, 10, Lane::NL},
                                   {1, u, kAnchorStride, Lane::NL},
                                   {1, u, kAnchorStride + 1, Lane::NL},
                                   {1, u, 2, Lane::NR},
                                   {1, u, 7, Lane::NR},
                                   {1, u, kAnchorStride, Lane::NR},
                                   {1, u, 3 * kAnchorStride, Lane::NR}};
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(e[i].op, Op::delete_);
    EXPECT_EQ(e[i].addr, order[i]);
    EXPECT_EQ(e[i].user, "eve");
  }
  // The head comes last and as a put: it is rewritten with counter 0, not deleted.
  EXPECT_EQ(e[8].op, Op::put);
  EXPECT_EQ(e[8].addr, (Addr{1, u, kUHeadV, Lane::NL}));

  auto left = s().live_cells(1, u, 1, UINT64_MAX);
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, (std::vector<Addr>{{1, u, kUHeadV, Lane::NL}}));
  auto head = s().u_head(1, u);
  ASSERT_TRUE(head && *head);
  // Names stay and only the counter is reset.
  EXPECT_EQ(**head, (structure::Head{"Work", "long", 0, {}}));
  auto neighbour = s().get_text(Addr{1, 1, kAnchorStride, Lane::NL});
  ASSERT_TRUE(neighbour && *neighbour);
  EXPECT_EQ(**neighbour, "neighbour");

  // Cleared again: nothing to delete and the counter is 0, so no entry.
  auto again = s().ubahn_clear(1, u, false, "t");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->anchors, 0u);
  EXPECT_EQ(again->cells, 0u);
  EXPECT_EQ(again->head, before + 9);
  EXPECT_EQ(s().journal_head(), before + 9);
}

// Covers a missing u-Bahn, a reserved realm, an undefined realm and a head that cannot be parsed.
TEST_F(UBahnsTest, ClearRefusals) {
  EXPECT_EQ(coded(s().ubahn_clear(1, 6, false, "t")), "NOT_FOUND.ubahn u=6 realm=1");
  EXPECT_EQ(coded(s().ubahn_clear(44450, 1, false, "t")), "RESERVED.realm realm=44450");
  EXPECT_EQ(coded(s().ubahn_clear(3, 1, false, "t")), "NOT_FOUND.realm realm=3");
  put_raw(Addr{1, 1, kUHeadV, Lane::NL}, "{");
  // A dry run fails here too, since it reads the head first. Searching from position 0 only tests
  // for the prefix, which leaves the parser's detail text open.
  EXPECT_EQ(coded(s().ubahn_clear(1, 1, true, "t")).rfind("INVALID.head_cell detail=", 0), 0u);
}

// Reopens the fixture's directory as an archive and makes a mirror beside it, then sends both the
// same three calls.
TEST_F(UBahnsTest, ReadOnlyStoresRefuseFirst) {
  // Copied out now, because the store is closed and dropped before the path is used again.
  const auto path = s().dir();
  ASSERT_TRUE(std::move(*store_).close());
  store_.reset();
  auto archive = Store::open_archive(path);
  ASSERT_TRUE(archive) << archive.error().to_string();
  auto mirror = Store::create(dir_.path() / "m", StoreRole::mirror);
  ASSERT_TRUE(mirror);
  for (auto [store, want] : {std::pair{&*archive, "READ_ONLY.archive"}, std::pair{&*mirror, "READ_ONLY.mirror"}}) {
    // Even an invalid request is refused for the store first.
    EXPECT_EQ(coded(store->ubahn_create(44445, std::string(30, 'x'), "", "t")), want);
    // Neither store needs a u-Bahn 1 for this: the refusal comes before the head is looked up.
    EXPECT_EQ(coded(store->ubahn_set_names(1, 1, "", "", "t")), want);
    EXPECT_EQ(coded(store->ubahn_clear(1, 1, true, "t")), want);
  }
  // Reads still work in the archive.
  auto list = archive->ubahn_list(1);
  ASSERT_TRUE(list) << list.error().to_string();
  // Just u-Bahn 1 from the fixture, which also shows that the closed store's content reached the
  // disk.
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace orvalin::store
