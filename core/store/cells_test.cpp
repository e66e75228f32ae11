/*
 * Checks the cell level of the store: guarded puts, deletes and appends, single, batched and
 * visited reads, and the listings. Tests write through the store, or through raw when they need a
 * state the normal writes would not produce, then compare texts, journal entries and coded errors.
 * The error strings carry their arguments, so they pin the reported addresses and numbers as well
 * as the kind of refusal. Table rows that break several rules fix the order of the checks.
 */
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"
#include "engine/schema/sparse.h"
#include "engine/schema/db.h"
#include "engine/value/codec.h"
#include "engine/value/crypto.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using error_test::coded;
using model::Addr;
using model::Lane;
using model::Op;
using orvdb::nat::Nat;
using orvdb::val::Val;
using store_test::R;

constexpr uint64_t A1 = kAnchorStride;  // first version of anchor 1

std::string sha(std::string_view text) {
  return orvdb::crypto::sha256_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A local store with the content realm R defined (no head, no u-Bahns).
struct CellFx : store_test::StoreFx {
  using StoreFx::StoreFx;

  // A failed read is recorded as a test failure and then looks like an empty cell, so tests that
  // expect an error call get_text directly.
  std::optional<std::string> text(const Addr& a) {
    auto r = s->get_text(a);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  }

};

Addr at(uint64_t u, uint64_t v, Lane lane = Lane::NL, uint64_t realm = R) { return Addr{realm, u, v, lane}; }

TEST(ExpectMatches, AbsentAndDigests) {
  struct Case {
    const char* name;
    Expect expect;
    std::optional<std::string> current;
    bool matches;
  };
  // The cases part empty text from no text and cover hex of the wrong length: 63 and 65 characters
  // instead of 64 must fail the match without reading past the shorter string.
  const std::vector<Case> cases = {
      {"absent vs no text", Expect::absent(), std::nullopt, true},
      {"absent vs empty text", Expect::absent(), std::string(), false},
      {"absent vs text", Expect::absent(), std::string("x"), false},
      {"digest of empty text", Expect::sha256(sha("")), std::string(), true},
      {"digest vs no text", Expect::sha256(sha("")), std::nullopt, false},
      {"digest of the text", Expect::sha256(sha("abc")), std::string("abc"), true},
      {"digest of another text", Expect::sha256(sha("abc")), std::string("abd"), false},
      {"upper-case digest", Expect::sha256(upper(sha("abc"))), std::string("abc"), false},
      {"digest cut short", Expect::sha256(sha("abc").substr(0, 63)), std::string("abc"), false},
      {"digest with a tail", Expect::sha256(sha("abc") + "0"), std::string("abc"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect.matches(c.current), c.matches) << c.name;
}

TEST(PutTextIf, FirstWriteIntoAUBahnCreatesHeadsThenWritesTheCell) {
  CellFx fx;
  // Realm head counting 3 u-Bahns; the write goes to u-Bahn 5.
  uint64_t counter = fx.st().journal_head();
  structure::Head rhead;
  rhead.short_ = "Notes";
  // Starts below the u-Bahn about to be written, so the write has to raise it; the extra entry in
  // others must come through that rewrite unchanged.
  rhead.counter = 3;
  rhead.others.emplace_back("x", Val("kept"));
  ASSERT_TRUE(fx.st().finish(counter, fx.st().write_realm_head(counter, R, rhead, "alice")));
  const uint64_t h0 = fx.st().journal_head();

  // Expect::absent holds because nothing is at anchor 3 yet. The head returned is the number of
  // the last entry, after two heads and the cell.
  auto head = fx.st().put_text_if(at(5, 3 * A1), "hello", "alice", Expect::absent());
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(*head, h0 + 3);
  EXPECT_EQ(fx.st().journal_head(), h0 + 3);
  EXPECT_EQ(fx.journal_after(h0), (std::vector<std::string>{"put R7 u5 v2 NL", "put R44450 u7 v1 NL",
                                                            "put R7 u5 v300000000 NL"}));
  EXPECT_EQ(fx.text(at(5, 3 * A1)), "hello");
  auto uh = fx.st().u_head(R, 5);
  ASSERT_TRUE(uh && *uh);
  EXPECT_EQ((*uh)->counter, 3u);
  auto rh = fx.st().realm_head(R);
  ASSERT_TRUE(rh && *rh);
  // Raised from 3 straight to 5, the number of the u-Bahn; no entry is written for u-Bahn 4.
  EXPECT_EQ((*rh)->counter, 5u);
  EXPECT_EQ((*rh)->short_, "Notes");
  EXPECT_EQ((*rh)->others, rhead.others);

  // The same text again under its digest: one more entry, one more head.
  auto again = fx.st().put_text_if(at(5, 3 * A1), "hello", "bob", Expect::sha256(sha("hello")));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, h0 + 4);
  // The heads already count anchor 3 and u-Bahn 5, so the cell is the one thing journalled, even
  // though its text does not change.
  EXPECT_EQ(fx.journal_after(h0 + 3), (std::vector<std::string>{"put R7 u5 v300000000 NL"}));
  auto last = fx.st().last_entry_for(at(5, 3 * A1));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->user, "bob");
  EXPECT_EQ((*last)->seq, h0 + 4);
}

TEST(PutTextIf, MetaAnchorWriteCreatesNoRealmHeadForUZeroAndPlainCellsAreWritable) {
  CellFx fx;
  // v 1 and 9 on NL, anything on NR below the anchors, are plain cells.
  for (const Addr& a : {at(1, 1), at(1, 9), at(1, kUHeadV, Lane::NR), at(1, 50, Lane::NR)}) {
    // v 2 and v 50 pass on NR because the guards for the u-Bahn head and the outline look at NL
    // alone.
    auto r = fx.st().put_text_if(a, "plain", "u", std::nullopt);
    EXPECT_TRUE(r) << a << ": " << r.error().to_string();
    EXPECT_EQ(fx.text(a), "plain") << a;
  }
}

TEST(PutTextIf, GuardsRefuseInOrderAndWriteNothing) {
  // The snapshot realm is defined too; otherwise its rows would stop at NOT_FOUND.realm and not
  // reach the snapshot guard.
  CellFx fx(StoreRole::local, {R, kSnapshotRealm});
  ASSERT_TRUE(fx.st().put_text_if(at(1, A1), "old", "u", std::nullopt));
  const std::string big(kMaxTextBytes + 1, 'x');
  const std::string wrong = sha("something else");
  struct Case {
    Addr addr;
    std::string_view text;
    std::optional<Expect> expect;
    std::string error;
  };
  // The rows follow the guard order in put_text_if. Where a row breaks two rules, the earlier one
  // must be named: an oversized text with a wrong digest reports the conflict, and the same text
  // with the right digest reports the size. Realm 44452 lies between reserved numbers but is
  // merely undefined.
  const std::vector<Case> cases = {
      {at(1, A1, Lane::NL, 44444), "t", std::nullopt, "RESERVED.realm realm=44444"},
      {at(1, A1, Lane::NL, 44450), "t", std::nullopt, "RESERVED.realm realm=44450"},
      {at(1, A1, Lane::NL, 44453), "t", std::nullopt, "RESERVED.realm realm=44453"},
      {at(1, A1, Lane::NL, 44454), "t", std::nullopt, "RESERVED.realm realm=44454"},
      {at(1, A1, Lane::NL, 44452), "t", std::nullopt, "NOT_FOUND.realm realm=44452"},
      {at(1, A1, Lane::NL, 8), "t", std::nullopt, "NOT_FOUND.realm realm=8"},
      // The realm before the expectation, the expectation before the size.
      {at(1, A1, Lane::NL, 8), big, Expect::sha256(wrong), "NOT_FOUND.realm realm=8"},
      {at(1, A1), big, Expect::sha256(wrong), "CONFLICT.cell_changed addr=R7 u1 v100000000 NL"},
      {at(1, A1), big, Expect::absent(), "CONFLICT.cell_changed addr=R7 u1 v100000000 NL"},
      {at(1, A1), big, Expect::sha256(sha("old")), "INVALID.text_too_long bytes=8388609 max=8388608"},
      // The size before the cell regions.
      {at(1, kUHeadV), big, std::nullopt, "INVALID.text_too_long bytes=8388609 max=8388608"},
      {at(1, kUHeadV), "t", std::nullopt, "RESERVED.ubahn_head addr=R7 u1 v2 NL"},
      {at(1, A1, Lane::NL, kSnapshotRealm), "t", std::nullopt, "RESERVED.snapshot addr=R44451 u1 v100000000 NL"},
      {at(1, 10), "t", std::nullopt, "RESERVED.outline addr=R7 u1 v10 NL"},
      {at(1, A1 - 1), "t", std::nullopt, "RESERVED.outline addr=R7 u1 v99999999 NL"},
      // An outline address in the snapshot realm is an outline.
      {at(1, 10, Lane::NL, kSnapshotRealm), "t", std::nullopt, "RESERVED.outline addr=R44451 u1 v10 NL"},
  };
  const uint64_t h0 = fx.st().journal_head();
  for (const Case& c : cases) {
    EXPECT_EQ(coded(fx.st().put_text_if(c.addr, c.text, "u", c.expect)), c.error) << c.addr;
  }
  EXPECT_EQ(fx.st().journal_head(), h0);
  EXPECT_TRUE(fx.journal_after(h0).empty());
  EXPECT_EQ(fx.text(at(1, A1)), "old");
  EXPECT_EQ(fx.text(at(1, 10)), std::nullopt);
  // Heads are written before the cell, so a refusal that came too late would show here as a stray
  // u-Bahn head in the snapshot realm.
  auto uh = fx.st().u_head(kSnapshotRealm, 1);
  ASSERT_TRUE(uh);
  EXPECT_FALSE(*uh);
  // NR cells of the snapshot realm's anchors are ordinary.
  EXPECT_TRUE(fx.st().put_text_if(at(1, A1, Lane::NR, kSnapshotRealm), "side", "u", std::nullopt));
}

TEST(PutTextIf, ArchiveThenMirrorComeBeforeEverything) {
  {
    CellFx fx(StoreRole::mirror);
    EXPECT_EQ(coded(fx.st().put_text_if(at(1, A1, Lane::NL, 44444), "t", "u", std::nullopt)), "READ_ONLY.mirror");
    EXPECT_EQ(coded(fx.st().delete_if(at(1, A1), "u", std::nullopt)), "READ_ONLY.mirror");
    // append_text reads the cell first. The realm is defined and the cell empty, so that read
    // succeeds and the refusal comes from the write.
    EXPECT_EQ(coded(fx.st().append_text(at(1, A1), "t", std::nullopt, "u")), "READ_ONLY.mirror");
  }
  CellFx fx;
  ASSERT_TRUE(fx.st().put_text_if(at(1, A1), "kept", "u", std::nullopt));
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  auto archive = Store::open_archive(fx.dir / "s");
  ASSERT_TRUE(archive) << archive.error().to_string();
  EXPECT_EQ(coded(archive->put_text_if(at(1, A1, Lane::NL, 44444), "t", "u", Expect::absent())), "READ_ONLY.archive");
  EXPECT_EQ(coded(archive->delete_if(at(1, A1), "u", std::nullopt)), "READ_ONLY.archive");
  auto text = archive->get_text(at(1, A1));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "kept");
}

TEST(PutTextIf, SizeLimitIsInclusive) {
  CellFx fx;
  const std::string exact(kMaxTextBytes, 'a');
  ASSERT_TRUE(fx.st().put_text_if(at(1, A1), exact, "u", Expect::absent()));
  auto back = fx.text(at(1, A1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kMaxTextBytes);
  EXPECT_EQ(*back, exact);
  // The digest has to be right here, since a failed expectation would be reported before the size.
  EXPECT_EQ(coded(fx.st().put_text_if(at(1, A1), exact + "b", "u", Expect::sha256(sha(exact)))),
            "INVALID.text_too_long bytes=8388609 max=8388608");
}

TEST(PutTextIf, OnlyTheNewestVersionIsWritableOnNL) {
  CellFx fx;
  const uint64_t a = 4 * A1;  // anchor 4, version n at a + n - 1
  ASSERT_TRUE(fx.st().put_text_if(at(1, a), "v1", "u", std::nullopt));
  ASSERT_TRUE(fx.st().put_text_if(at(1, a + 2), "v3", "u", std::nullopt));
  // Version 5 exists only as an NR cell.
  ASSERT_TRUE(fx.st().put_text_if(at(1, a + 4, Lane::NR), "side of v5", "u", std::nullopt));

  // a + 2 is version 3. The NR cell at a + 4 is enough to make version 5 the newest, which freezes
  // version 3 on NL.
  EXPECT_EQ(coded(fx.st().put_text_if(at(1, a + 2), "x", "u", std::nullopt)),
            "OLD_VERSION.not_newest version=3 anchor=4 newest=5");
  EXPECT_EQ(coded(fx.st().delete_if(at(1, a), "u", std::nullopt)), "OLD_VERSION.not_newest version=1 anchor=4 newest=5");
  // NR cells of older versions stay writable; a later version may be skipped to.
  EXPECT_TRUE(fx.st().put_text_if(at(1, a + 2, Lane::NR), "side of v3", "u", std::nullopt));
  // Jumping from version 5 to 7 is allowed; version 6 stays empty and no rule demands it.
  EXPECT_TRUE(fx.st().put_text_if(at(1, a + 6), "v7", "u", std::nullopt));
  EXPECT_EQ(coded(fx.st().put_text_if(at(1, a + 4), "v5", "u", std::nullopt)),
            "OLD_VERSION.not_newest version=5 anchor=4 newest=7");
  // Other anchors' versions do not count.
  ASSERT_TRUE(fx.st().put_text_if(at(1, 5 * A1), "anchor 5", "u", std::nullopt));
  ASSERT_TRUE(fx.st().put_text_if(at(1, 3 * A1 + 5), "anchor 3, version 6", "u", std::nullopt));
  // The neighbours at 3 * A1 + 5 and 5 * A1 lie outside 400000007 to 499999999, the range searched
  // for a later version, so version 7 is still the newest.
  EXPECT_TRUE(fx.st().put_text_if(at(1, a + 6), "v7 edited", "u", std::nullopt));
  EXPECT_EQ(coded(fx.st().put_text_if(at(1, 3 * A1), "x", "u", std::nullopt)),
            "OLD_VERSION.not_newest version=1 anchor=3 newest=6");

  // Deleted later versions no longer count.
  ASSERT_TRUE(fx.st().delete_if(at(1, a + 6), "u", Expect::sha256(sha("v7 edited"))));
  // An NR delete is not held back by newer versions. With versions 7 and 5 gone, version 3 is the
  // newest again and may be written.
  ASSERT_TRUE(fx.st().delete_if(at(1, a + 4, Lane::NR), "u", std::nullopt));
  EXPECT_TRUE(fx.st().put_text_if(at(1, a + 2), "v3 again", "u", std::nullopt));
}

TEST(PutTextIf, NewestCheckWorksAtTheTopOfTheVRange) {
  CellFx fx;
  // The last anchor's range ends at 2^64 - 1.
  const uint64_t top = UINT64_MAX;
  // base is 18446744073700000000, so the last anchor has 9551616 addressable versions instead of a
  // full stride.
  const uint64_t base = (top / kAnchorStride) * kAnchorStride;
  // The search for later versions starts at 2^64 here, one past what uint64_t holds; in 64 bits it
  // would wrap to 0.
  ASSERT_TRUE(fx.st().put_text_if(at(1, top), "last", "u", std::nullopt));
  EXPECT_EQ(coded(fx.st().put_text_if(at(1, base), "x", "u", std::nullopt)),
            "OLD_VERSION.not_newest version=1 anchor=184467440737 newest=9551616");
  auto uh = fx.st().u_head(R, 1);
  ASSERT_TRUE(uh && *uh);
  EXPECT_EQ((*uh)->counter, 184467440737u);
}

TEST(DeleteIf, ExpectationsEmptyCellsAndTheJournal) {
  CellFx fx;
  // An absent expectation is met by the empty cell, so the refusal comes from the check that there
  // is something to delete.
  EXPECT_EQ(coded(fx.st().delete_if(at(1, A1), "u", Expect::absent())), "NOT_FOUND.cell_empty addr=R7 u1 v100000000 NL");
  // A digest needs a text to compare with: even the digest of the empty text does not match a cell
  // without text.
  EXPECT_EQ(coded(fx.st().delete_if(at(1, A1), "u", Expect::sha256(sha("")))),
            "CONFLICT.cell_changed addr=R7 u1 v100000000 NL");
  EXPECT_EQ(coded(fx.st().delete_if(at(1, A1), "u", std::nullopt)), "NOT_FOUND.cell_empty addr=R7 u1 v100000000 NL");

  ASSERT_TRUE(fx.st().put_text_if(at(1, A1), "text", "u", std::nullopt));
  const uint64_t h0 = fx.st().journal_head();
  EXPECT_EQ(coded(fx.st().delete_if(at(1, A1), "u", Expect::absent())), "CONFLICT.cell_changed addr=R7 u1 v100000000 NL");
  auto head = fx.st().delete_if(at(1, A1), "carol", Expect::sha256(sha("text")));
  ASSERT_TRUE(head) << head.error().to_string();
  // A delete adds one entry and touches no head, even when the anchor's last cell goes.
  EXPECT_EQ(*head, h0 + 1);
  EXPECT_EQ(fx.journal_after(h0), (std::vector<std::string>{"delete R7 u1 v100000000 NL"}));
  EXPECT_EQ(fx.text(at(1, A1)), std::nullopt);
  EXPECT_EQ(coded(fx.st().delete_if(at(1, A1), "u", std::nullopt)), "NOT_FOUND.cell_empty addr=R7 u1 v100000000 NL");

  // The cell regions are guarded for deletes too.
  fx.raw(R, 1, 10, Lane::NL, Val("outline part"));
  EXPECT_EQ(coded(fx.st().delete_if(at(1, 10), "u", std::nullopt)), "RESERVED.outline addr=R7 u1 v10 NL");
  EXPECT_EQ(coded(fx.st().delete_if(at(1, kUHeadV), "u", std::nullopt)), "RESERVED.ubahn_head addr=R7 u1 v2 NL");
  // An empty text is a text and can be deleted.
  ASSERT_TRUE(fx.st().put_text_if(at(1, 5), "", "u", std::nullopt));
  EXPECT_TRUE(fx.st().delete_if(at(1, 5), "u", Expect::sha256(sha(""))));
}

TEST(CellReads, NonTextValues) {
  CellFx fx;
  // Realm heads read raw: nothing while realm 44450 is undefined.
  EXPECT_EQ(fx.text(at(R, 1, Lane::NL, kHeadsRealm)), std::nullopt);
  fx.raw(R, 1, A1, Lane::NL, Val(42));
  fx.raw(R, 1, A1 + 1, Lane::NL, Val());  // the empty value reads as no text
  EXPECT_EQ(coded(fx.st().get_text(at(1, A1))), "INVALID.cell_not_text addr=R7 u1 v100000000 NL value=42");
  EXPECT_EQ(fx.text(at(1, A1 + 1)), std::nullopt);
  // An expectation needs the current text, so the write fails the same way.
  EXPECT_EQ(coded(fx.st().put_text_if(at(1, A1), "t", "u", Expect::absent())),
            "INVALID.cell_not_text addr=R7 u1 v100000000 NL value=42");
  // Without one the cell is simply overwritten.
  EXPECT_TRUE(fx.st().put_text_if(at(1, A1 + 2), "t", "u", std::nullopt));

  // The write above created the realm head; a non-text value there reads as
  // no text instead of failing.
  ASSERT_TRUE(fx.text(at(R, 1, Lane::NL, kHeadsRealm)).has_value());
  // A number in the realm head's cell: read_raw passes over non-text values, where get_text
  // reports them for content cells.
  fx.raw(kHeadsRealm, R, 1, Lane::NL, Val(1.5));
  EXPECT_EQ(fx.text(at(R, 1, Lane::NL, kHeadsRealm)), std::nullopt);
  EXPECT_EQ(coded(fx.st().get_text(at(1, 1, Lane::NL, 44445))), "RESERVED.realm realm=44445");
  EXPECT_EQ(coded(fx.st().get_text(at(1, 1, Lane::NL, 99))), "NOT_FOUND.realm realm=99");
  // The same address that get_text just refused; read_raw skips the content check and treats an
  // undefined realm as empty.
  auto raw = fx.st().read_raw(at(1, 1, Lane::NL, 99));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, std::nullopt);
}

// get_texts answers each address as get_text does, in the order given.
TEST(CellReads, ManyAtOnceAsOneByOne) {
  CellFx fx;
  for (uint64_t u = 1; u <= 3; ++u) {
    for (uint64_t k = 0; k < 5; ++k) {
      ASSERT_TRUE(fx.st().put_text_if(at(u, A1 + k), "text " + std::to_string(u * 10 + k), "u", std::nullopt));
    }
  }
  ASSERT_TRUE(fx.st().put_text_if(at(2, A1, Lane::NR), "right", "u", std::nullopt));
  ASSERT_TRUE(fx.st().put_text_if(at(2, A1 + 9), "", "u", std::nullopt));
  fx.raw(R, 3, A1 + 7, Lane::NL, Val(42));
  fx.raw(R, 3, A1 + 8, Lane::NL, Val());
  // The list is out of order and names one cell twice. It mixes texts, an empty text, a number,
  // the empty value, unwritten cells, a reserved realm, an undefined realm and a realm head, so
  // the batched path and the one-by-one path are both taken.
  const std::vector<Addr> addrs = {
      at(3, A1 + 4), at(1, A1), at(2, A1, Lane::NR), at(3, A1 + 7), at(2, A1 + 9), at(1, A1),
      at(3, A1 + 8), at(9, A1), at(1, 1, Lane::NL, 44445), at(1, 1, Lane::NL, 99), at(R, 1, Lane::NL, kHeadsRealm),
      at(2, A1 + 3), at(0, 0), at(1, A1 + 4), at(2, A1 + 6),
  };
  const auto many = fx.st().get_texts(addrs);
  ASSERT_EQ(many.size(), addrs.size());
  size_t texts = 0;
  for (size_t i = 0; i < addrs.size(); ++i) {
    const auto one = fx.st().get_text(addrs[i]);
    ASSERT_EQ(many[i].has_value(), one.has_value()) << addrs[i].to_string();
    if (!one) {
      EXPECT_EQ(coded(many[i]), coded(one)) << addrs[i].to_string();
      continue;
    }
    EXPECT_EQ(*many[i], *one) << addrs[i].to_string();
    if (*one) ++texts;
  }
  // Guards against a comparison that passes because nothing was found: eight addresses have a
  // text, counting the repeated cell twice and including the empty text and the realm head.
  EXPECT_EQ(texts, 8u);
  EXPECT_EQ(coded(many[3]), "INVALID.cell_not_text addr=R7 u3 v100000007 NL value=42");
  EXPECT_TRUE(fx.st().get_texts({}).empty());
}

// visit_texts hands on each address once, as get_text answers it (heads,
// refused realms and other values included); an error of the visitor ends
// the reads and is returned.
TEST(CellReads, VisitedOnceEachUntilTheVisitorFails) {
  CellFx fx;
  for (uint64_t k = 0; k < 6; ++k) {
    ASSERT_TRUE(fx.st().put_text_if(at(1, A1 + k), "text " + std::to_string(k), "u", std::nullopt));
  }
  fx.raw(R, 1, A1 + 7, Lane::NL, Val(42));
  // Index 4 is the realm head, answered ahead of the batch; indexes 1 and 7 are the same cell and
  // each needs its own call.
  const std::vector<Addr> addrs = {at(1, A1 + 5), at(1, A1), at(9, A1), at(1, A1 + 7), at(R, 1, Lane::NL, kHeadsRealm),
                                   at(1, A1 + 2), at(1, A1 + 8), at(1, A1)};
  std::vector<int> times(addrs.size(), 0);
  auto all = fx.st().visit_texts(addrs, [&](size_t i, Result<std::optional<std::string_view>> text) -> Result<void> {
    ++times.at(i);
    const auto one = fx.st().get_text(addrs[i]);
    EXPECT_EQ(text.has_value(), one.has_value()) << addrs[i].to_string();
    if (!one) {
      EXPECT_EQ(coded(text), coded(one)) << addrs[i].to_string();
    } else if (text) {
      EXPECT_EQ(text->has_value() ? std::optional<std::string>(std::string(**text)) : std::nullopt, *one);
    }
    return {};
  });
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(times, std::vector<int>(addrs.size(), 1));

  int calls = 0;
  auto stopped = fx.st().visit_texts(addrs, [&](size_t, Result<std::optional<std::string_view>>) -> Result<void> {
    // The first call is for the realm head, so the fourth falls inside the batched read. The
    // visitor's own error must come back from there, not the one that stops the engine.
    if (++calls == 4) return fail(error::Error::msg("NOT_FOUND.cell_empty", {{"addr", "here"}}));
    return {};
  });
  EXPECT_EQ(coded(stopped), "NOT_FOUND.cell_empty addr=here");
  // Still 4: after the failure the cells left unanswered are not offered again one by one.
  EXPECT_EQ(calls, 4);
}

TEST(AppendText, JoinsWithTheSeparator) {
  CellFx fx;
  const Addr a = at(1, A1);
  ASSERT_TRUE(fx.st().append_text(a, "one", std::nullopt, "u"));
  EXPECT_EQ(fx.text(a), "one");
  ASSERT_TRUE(fx.st().append_text(a, "two", std::nullopt, "u"));
  EXPECT_EQ(fx.text(a), "one\n\ntwo");
  ASSERT_TRUE(fx.st().append_text(a, "three", std::string_view(" | "), "u"));
  EXPECT_EQ(fx.text(a), "one\n\ntwo | three");
  // An empty cell text takes the appended text alone.
  ASSERT_TRUE(fx.st().put_text_if(at(1, 3), "", "u", std::nullopt));
  ASSERT_TRUE(fx.st().append_text(at(1, 3), "x", std::nullopt, "u"));
  EXPECT_EQ(fx.text(at(1, 3)), "x");
  // The joined text is size-checked.
  const std::string half(kMaxTextBytes / 2, 'h');
  // Two halves of 4194304 bytes would fit exactly, but the default separator adds 2, giving
  // 8388610.
  ASSERT_TRUE(fx.st().put_text_if(at(1, 4), half, "u", std::nullopt));
  EXPECT_EQ(coded(fx.st().append_text(at(1, 4), half, std::nullopt, "u")),
            "INVALID.text_too_long bytes=8388610 max=8388608");
}

TEST(CellListings, WhatEachListingKeeps) {
  CellFx fx;
  ASSERT_TRUE(fx.st().put_text_if(at(1, 1), "meta", "u", std::nullopt));
  ASSERT_TRUE(fx.st().put_text_if(at(1, 5), "", "u", std::nullopt));
  ASSERT_TRUE(fx.st().put_text_if(at(1, A1), "a1", "u", std::nullopt));
  ASSERT_TRUE(fx.st().put_text_if(at(1, 2 * A1), "gone", "u", std::nullopt));
  // Leaves a tombstone at 2 * A1, which none of the listings may show.
  ASSERT_TRUE(fx.st().delete_if(at(1, 2 * A1), "u", std::nullopt));
  // A number and an empty value tell the listings apart: both are live cells, neither is a text.
  fx.raw(R, 1, 7, Lane::NL, Val(42));
  fx.raw(R, 1, 3 * A1, Lane::NL, Val());
  ASSERT_TRUE(fx.st().put_text_if(at(1, A1, Lane::NR), "side", "u", std::nullopt));
  ASSERT_TRUE(fx.st().put_text_if(at(1, 6, Lane::NR), "nr plain", "u", std::nullopt));

  using Cells = std::vector<std::pair<uint64_t, std::string>>;
  auto nl = fx.st().list(R, 1, Lane::NL);
  ASSERT_TRUE(nl) << nl.error().to_string();
  // The u-Bahn head at v 2 is an NL cell like the others and is listed. The empty text at 5 stays;
  // the number at 7, the deleted cell and the empty value at 3 * A1 drop out.
  EXPECT_EQ(*nl, (Cells{{1, "meta"}, {kUHeadV, R"({"a":2,"f":"orvalin-ubahn-1","k":"","l":""})"}, {5, ""}, {A1, "a1"}}));
  auto nr = fx.st().list(R, 1, Lane::NR);
  ASSERT_TRUE(nr);
  EXPECT_EQ(*nr, (Cells{{6, "nr plain"}, {A1, "side"}}));

  auto vs = fx.st().cell_vs(R, 1, Lane::NL);
  ASSERT_TRUE(vs);
  // cell_vs also drops v 5, whose text is empty.
  EXPECT_EQ(*vs, (std::vector<uint64_t>{1, kUHeadV, A1}));

  auto live = fx.st().live_cells(R, 1, 1, 3 * A1);
  ASSERT_TRUE(live);
  // Tombstones alone are left out, so v 7 and 3 * A1 appear. The order is NL by rising v, then NR.
  EXPECT_EQ(*live, (std::vector<Addr>{at(1, 1), at(1, kUHeadV), at(1, 5), at(1, 7), at(1, A1), at(1, 3 * A1),
                                      at(1, 6, Lane::NR), at(1, A1, Lane::NR)}));
  // Both ends belong to the window: v 5 is in, and ending at A1 - 1 keeps anchor 1 out.
  auto window = fx.st().live_cells(R, 1, 5, A1 - 1);
  ASSERT_TRUE(window);
  EXPECT_EQ(*window, (std::vector<Addr>{at(1, 5), at(1, 7), at(1, 6, Lane::NR)}));

  // The content check belongs to list alone.
  EXPECT_EQ(coded(fx.st().list(kHeadsRealm, R, Lane::NL)), "RESERVED.realm realm=44450");
  // list_raw reaches the heads realm, where the number of the described realm takes the place of
  // u.
  auto heads = fx.st().list_raw(kHeadsRealm, R, Lane::NL);
  ASSERT_TRUE(heads);
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ((*heads)[0].first, 1u);
  // No realm check here either: an undefined realm is an empty list, not an error.
  auto empty = fx.st().list_raw(99, 1, Lane::NL);
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->empty());
}

TEST(PutTextIf, FailureAfterTheFirstWriteRollsBackEverything) {
  CellFx fx;
  // Creates a realm head that counts 1, so a write to u-Bahn 2 will have to read and raise it.
  ASSERT_TRUE(fx.st().put_text_if(at(1, A1), "first", "u", std::nullopt));
  const uint64_t h0 = fx.st().journal_head();
  // A damaged realm head: the u-Bahn head of u-Bahn 2 is written first, then
  // reading the realm head fails.
  fx.raw(kHeadsRealm, R, 1, Lane::NL, Val("not json"));
  auto r = fx.st().put_text_if(at(2, A1), "second", "u", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(coded(r).rfind("INVALID.head_cell", 0), 0u) << coded(r);
  EXPECT_EQ(fx.st().journal_head(), h0);
  EXPECT_TRUE(fx.journal_after(h0).empty());
  auto uh = fx.st().u_head(R, 2);
  ASSERT_TRUE(uh);
  EXPECT_FALSE(*uh);
  EXPECT_EQ(fx.text(at(2, A1)), std::nullopt);

  // The numbers are used again by the next operation, and they survive a reopen.
  fx.raw(kHeadsRealm, R, 1, Lane::NL, std::nullopt);
  auto ok = fx.st().put_text_if(at(2, A1), "second", "u", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().to_string();
  // Clearing the damaged head makes the store create a fresh one, so the operation has three
  // entries, both heads and the cell, numbered from h0 + 1 as if the failed attempt had not run.
  EXPECT_EQ(*ok, h0 + 3);
  ASSERT_TRUE(std::move(*fx.s).close());
  fx.s.reset();
  // The reopened store must report the same head, which shows that the reused numbers were stored
  // and not merely held in memory.
  auto reopened = Store::open(fx.dir / "s");
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->journal_head(), h0 + 3);
  auto text = reopened->get_text(at(2, A1));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "second");
}

}  // namespace
}  // namespace orvalin::store
