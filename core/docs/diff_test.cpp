/*
 * Checks the journal difference in two ways: against a second, plain reading of the same rules on
 * random journals, and against results worked out by hand on short ones. Both rest on a fixture
 * that owns a store in a temporary directory and numbers the entries it appends from 1. A test
 * first adds its entries, then commits them, then runs its queries. The model tests draw their
 * journals from seeded generators and compare whole Diff values, so a rule changed in compute()
 * has to change in the reference here as well.
 */
#include "core/docs/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "core/store/error_testutil.h"
#include "core/store/index.h"
#include "engine/schema/db.h"
#include "testing/testing.h"

namespace orvalin::diff {
namespace {

using error_test::coded;
using model::Addr;
using model::JournalEntry;
using model::Lane;
using model::Op;

// The distance in v from one anchor to the next. The reply test expects v = 3 * S + 1 as 300000001
// under anchor 3, so S is 100000000.
constexpr uint64_t S = store::kAnchorStride;
constexpr uint64_t kT0 = 1'000'000;

std::string head_json(std::string_view short_name, uint64_t counter) {
  structure::Head h;
  h.short_ = std::string(short_name);
  h.counter = counter;
  return h.to_json(structure::kUBahnHeadFormat, structure::kUBahnCounterKey).value();
}

std::string realm_head_json(uint64_t realm) {
  structure::Head h;
  h.short_ = "Realm" + std::to_string(realm);
  h.counter = 2;
  return h.to_json(structure::kRealmHeadFormat, structure::kRealmCounterKey).value();
}

// A store whose journal is written entry by entry with chosen users and
// times; cell entries also change their cells, so titles can be read.
struct Fx {
  // Declared before the store and so destroyed after it; the directory object outlives the store
  // that lives inside it.
  orvtest::TempDir dir;
  std::optional<store::Store> st;
  // The number of the last entry added. add() raises it before use, so the first entry is 1, and
  // commit() hands it to the store.
  uint64_t counter = 0;
  model::User anna, ben, kai;  // administrator, unlimited human, ai with grants

  Fx() {
    auto c = store::Store::create(dir / "s", store::StoreRole::local);
    EXPECT_TRUE(c) << c.error();
    st.emplace(std::move(*c));
    for (uint64_t r : {3, 7, 9, 44451, 44452}) {
      EXPECT_TRUE(s().db().create_realm(orvdb::nat::Nat(r), "r" + std::to_string(r), "", std::nullopt,
                                        orvdb::nat::Nat(0)));
    }
    EXPECT_TRUE(s().db().create_realm(orvdb::nat::Nat(store::kHeadsRealm), "orvalin-koepfe", "", std::nullopt,
                                      orvdb::nat::Nat(0)));
    // Realm heads and u-Bahn heads for titles, without journal rows.
    for (uint64_t r : {3, 7, 9}) {
      // In the heads realm, u carries the number of the realm that the head describes; target_of()
      // relies on this to get from such a cell back to its realm.
      EXPECT_TRUE(s().write_cell(Addr{store::kHeadsRealm, r, 1, Lane::NL}, realm_head_json(r)));
      for (uint64_t u : {1, 2}) {
        EXPECT_TRUE(s().write_cell(Addr{r, u, 2, Lane::NL}, head_json("line" + std::to_string(u), 3)));
      }
    }
    EXPECT_TRUE(s().db().commit());
    anna = s().add_user("anna", model::Role::admin, model::AccountKind::human, "x").value();
    ben = s().add_user("ben", model::Role::user, model::AccountKind::human, "x").value();
    kai = s().add_user("kai", model::Role::user, model::AccountKind::ai, "x").value();
    // The three grants differ in their flags, and realms 7 and 44451 get none, so queries run as
    // kai meet both visible and hidden realms.
    EXPECT_TRUE(s().set_grant(model::Grant{kai.id, 3, true, true}));
    EXPECT_TRUE(s().set_grant(model::Grant{kai.id, 44452, true, false}));
    EXPECT_TRUE(s().set_grant(model::Grant{kai.id, 9, false, true}));
  }
  store::Store& s() { return *st; }

  // Appends one entry (not committed); cell entries write their cell.
  void add(Op op, Addr a, std::string_view user, uint64_t ts, std::optional<std::string> text = std::nullopt,
           std::string name = "") {
    JournalEntry e;
    e.seq = ++counter;
    e.op = op;
    e.addr = a;
    e.user = std::string(user);
    e.ts_ms = ts;
    e.name = std::move(name);
    ASSERT_TRUE(s().journal(e));
    // Entries that create a realm or are hidden touch the journal alone. A delete writes nullopt
    // to its cell, and a put without text stores an empty string.
    if (op == Op::put || op == Op::delete_) {
      ASSERT_TRUE(s().write_cell(a, op == Op::put ? std::optional<std::string>(text.value_or("")) : std::nullopt));
    }
  }
  // Called once per journal here, after the last add() and before the first query.
  void commit() { ASSERT_TRUE(s().finish(counter, Result<void>{})); }

  Result<Diff> run(const Query& q, const model::User& u) {
    return compute(s(), q, u.name, u, [this] { return s().realms(); });
  }
};

// ---- The reading of the rules, entry by entry over the whole journal ----

std::optional<Key> target_of(const JournalEntry& e) {
  const bool cell = e.op == Op::put || e.op == Op::delete_;
  if (e.op == Op::realm_create) return Key{Target::realm, e.addr.realm, 0, 0, Lane::NL};
  if (!cell) return std::nullopt;
  // Must come before the tests on v: a realm head is written with v = 1, which would otherwise
  // fall through to no target.
  if (e.addr.realm == store::kHeadsRealm) return Key{Target::realm, e.addr.u, 0, 0, Lane::NL};
  if (e.addr.v == 2 && e.addr.lane == Lane::NL) return Key{Target::ubahn, e.addr.realm, e.addr.u, 0, Lane::NL};
  if (e.addr.v >= S) return Key{Target::cell, e.addr.realm, e.addr.u, e.addr.v, e.addr.lane};
  return std::nullopt;
}

// Looks at the two entries after position i, whatever they are: a hidden entry or one by another
// user uses up a place too. Since `taken` ends where the window ends, a content change beyond the
// window cannot fold a head inside it.
bool folds(const std::vector<JournalEntry>& taken, size_t i, const Key& k) {
  const JournalEntry& h = taken[i];
  for (size_t j = i + 1; j < taken.size() && j <= i + 2; ++j) {
    const JournalEntry& n = taken[j];
    // The larger time minus the smaller, because an unsigned difference would wrap if the times
    // were ever out of order. A gap of exactly 50 still folds.
    const uint64_t gap = n.ts_ms > h.ts_ms ? n.ts_ms - h.ts_ms : h.ts_ms - n.ts_ms;
    if (n.user != h.user || gap > 50 || (n.op != Op::put && n.op != Op::delete_)) continue;
    if (n.addr.realm == store::kHeadsRealm || n.addr.realm != k.realm) continue;
    const bool anchor = n.addr.v >= S;
    const bool uhead = n.addr.v == 2 && n.addr.lane == Lane::NL;
    if (k.target == Target::ubahn && anchor && n.addr.u == k.u) return true;
    if (k.target == Target::realm && (anchor || uhead)) return true;
  }
  return false;
}

// The expected result, built with plain scans over the whole journal held in memory: fix the
// start, collect the window, fold it into rows, then add kinds and titles. It has no batches, so a
// slip at a batch edge in compute() shows up as a difference.
Diff reference(store::Store& s, const Query& q, const model::User& user) {
  const std::vector<JournalEntry> all = s.journal_since(0, UINT64_MAX).value();
  const uint64_t head = s.journal_head();
  Diff d;
  d.journal_head = head;
  uint64_t start = q.since && *q.since != UINT64_MAX ? *q.since + 1 : 1;
  if (q.from_ms) {
    // Stays at head + 1 when all entries are older than from_ms, which makes the window empty
    // below.
    uint64_t at = head + 1;
    for (const JournalEntry& e : all) {
      if (e.ts_ms >= *q.from_ms) {
        at = e.seq;
        break;
      }
    }
    // `since` and from_ms both bound the start, and the later one wins.
    start = std::max(start, at);
  }
  if (head < start) return d;
  // Both ends count, so start = 1 gives 1 to 50000, exactly 50000 entries.
  const uint64_t window_end = start + 49'999;
  std::vector<JournalEntry> taken;
  bool stopped = false;
  for (const JournalEntry& e : all) {
    if (e.seq < start || e.seq > std::min(head, window_end)) continue;
    // Ending at the first later entry is enough because times do not decrease with the number.
    // `stopped` keeps such a window from being reported as truncated, even if the journal goes on
    // past window_end.
    if (q.to_ms && e.ts_ms > *q.to_ms) {
      stopped = true;
      break;
    }
    taken.push_back(e);
  }
  d.truncated = window_end < head && !stopped;
  std::vector<Row> rows;
  std::map<uint64_t, bool> readable;
  for (size_t i = 0; i < taken.size(); ++i) {
    const JournalEntry& e = taken[i];
    std::optional<Key> k = target_of(e);
    if (!k) continue;
    // Folding comes before the filters and sees the unfiltered window. A deleted head or a
    // realm_create entry is not a put and therefore keeps its row.
    if (e.op == Op::put && k->target != Target::cell && folds(taken, i, *k)) continue;
    if (!q.realms.empty() && std::count(q.realms.begin(), q.realms.end(), k->realm) == 0) continue;
    // Counting leaves out these two realms even when q.realms names them; a full query still lists
    // them.
    if (q.count_only && (k->realm == 44451 || k->realm == 44452)) continue;
    if (readable.count(k->realm) == 0) readable[k->realm] = s.rights(user, k->realm).value().first;
    if (!readable[k->realm]) continue;
    if (q.exclude_self && e.user == user.name) continue;
    if (q.only_self && e.user != user.name) continue;
    auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.key == *k; });
    if (it == rows.end()) {
      // The count starts at 0 because the shared update below adds this first entry as well.
      rows.push_back(Row{*k, Kind::changed, 0, e.seq, e.seq, e.ts_ms, {}, ""});
      it = rows.end() - 1;
    }
    it->count++;
    it->last_seq = e.seq;
    it->last_ms = e.ts_ms;
    // The last entry decides: a cell deleted and then written again is not reported as deleted.
    it->kind = e.op == Op::delete_ ? Kind::deleted : Kind::changed;
    if (std::count(it->users.begin(), it->users.end(), e.user) == 0) it->users.push_back(e.user);
  }
  // Set before the early return, so a count-only query gets its number while rows, from_seq and
  // to_seq stay empty or 0.
  d.count = rows.size();
  if (rows.empty() || q.count_only) return d;
  d.from_seq = start;
  // The last entry read, even if it produced no row, so a caller can pass it as the next `since`
  // without reading it again.
  d.to_seq = taken.back().seq;
  const auto realms = s.realms().value();
  // Targets touched before the window, by any user and without folding. A row whose key is missing
  // here becomes new, unless it ends deleted.
  std::set<Key> earlier;
  for (const JournalEntry& e : all) {
    if (e.seq >= start) break;
    if (auto k = target_of(e)) earlier.insert(*k);
  }
  for (Row& r : rows) {
    const bool before = earlier.count(r.key) != 0;
    if (r.kind != Kind::deleted && !before) r.kind = Kind::new_;
    if (r.key.target == Target::realm) {
      for (const auto& [n, name] : realms) {
        if (n == r.key.realm) r.title = name;
      }
    } else if (r.key.target == Target::ubahn) {
      // Titles come from the store as it is now, not as it was when the entry was written. If the
      // list cannot be read, the title stays empty.
      auto list = s.ubahn_list(r.key.realm);
      if (list) {
        for (const auto& b : *list) {
          if (b.u == r.key.u) r.title = b.short_;
        }
      }
    } else if (r.kind != Kind::deleted) {
      auto text = s.get_text(Addr{r.key.realm, r.key.u, r.key.v, r.key.lane}).value();
      if (text) r.title = std::string(index::first_line(*text));
    }
  }
  // An entry belongs to at most one row, so no two rows share a last_seq and the order is
  // unambiguous.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.last_seq > b.last_seq; });
  d.rows = rows;
  return d;
}

// ---- Random journals ----

void random_journal(Fx& fx, std::mt19937_64& rng, size_t n, uint64_t& ts) {
  const char* users[] = {"anna", "ben", "kai"};
  const uint64_t realms[] = {3, 7, 9, 44451, 44452};
  auto pick = [&rng](uint64_t k) { return static_cast<uint64_t>(rng() % k); };
  const uint64_t steps[] = {0, 1, 10, 30, 60, 200};
  for (size_t i = 0; i < n; ++i) {
    // The steps lie on both sides of the 50 ms limit, and 0 gives neighbours with the same time.
    ts += steps[pick(6)];
    const std::string user = users[pick(3)];
    const uint64_t realm = realms[pick(5)];
    const uint64_t u = 1 + pick(2);
    // Three anchors with two versions each in two lanes: few enough addresses that entries often
    // hit the same cell and share a row.
    const Addr cell{realm, u, (1 + pick(3)) * S + pick(2), pick(2) ? Lane::NL : Lane::NR};
    const std::string text = "  \nTitle " + std::to_string(i) + "\nbody";
    switch (pick(10)) {
      case 0:
        fx.add(Op::realm_create, Addr{realm, 0, 0, Lane::NL}, user, ts, std::nullopt, "r");
        break;
      case 1: {  // a realm head, then often the same user's content change 30 or 60 ms later
        fx.add(Op::put, Addr{store::kHeadsRealm, realm, 1, Lane::NL}, user, ts, realm_head_json(realm));
        if (pick(2)) fx.add(Op::put, cell, pick(3) ? user : "ben", ts += pick(2) ? 30 : 60, text);
        break;
      }
      case 2: {  // a u-Bahn head, likewise
        fx.add(Op::put, Addr{realm, u, 2, Lane::NL}, user, ts, head_json("line" + std::to_string(u), 3));
        if (pick(2)) fx.add(Op::put, cell, user, ts += pick(2) ? 30 : 60, text);
        break;
      }
      case 3:
        fx.add(Op::delete_, cell, user, ts);
        break;
      case 4:
        // Neither v = 5 nor v = 15 has a target, so these entries give no row but still take up
        // numbers and places in the folding.
        fx.add(Op::put, Addr{realm, u, pick(2) ? 5u : 15u, Lane::NL}, user, ts, text);
        break;
      case 5:
        fx.add(Op::hidden, Addr{realm, u, 7, Lane::NL}, user, ts);
        break;
      default:
        fx.add(Op::put, cell, user, ts, text);
    }
  }
}

Query random_query(std::mt19937_64& rng, uint64_t head, uint64_t t_end) {
  auto pick = [&rng](uint64_t k) { return static_cast<uint64_t>(rng() % k); };
  Query q;
  // Ranges from 0 to head + 2, so some windows begin past the end of the journal.
  if (pick(2)) q.since = pick(head + 3);
  if (pick(3) == 0) q.from_ms = kT0 + pick(t_end - kT0 + 100);
  // Counted from from_ms when that is set, so the time range is never reversed.
  if (pick(3) == 0) q.to_ms = q.from_ms.value_or(kT0) + pick(t_end - kT0 + 100);
  if (pick(3) == 0) {
    for (uint64_t r : {3, 7, 9, 44451, 44452}) {
      if (pick(2)) q.realms.push_back(r);
    }
  }
  // One draw for both filters, so they are never set together; 0 and 3 leave both off.
  const uint64_t self = pick(4);
  q.exclude_self = self == 1;
  q.only_self = self == 2;
  q.count_only = pick(4) == 0;
  return q;
}

std::string show(const Query& q) { return orvdb::val::Val(query_fields(q)).to_json_unsorted().value(); }

TEST(DiffModel, RandomJournalsMatchTheRuleByRuleReading) {
  for (uint64_t seed : {1, 2, 3}) {
    Fx fx;
    std::mt19937_64 rng(seed);
    uint64_t ts = kT0;
    random_journal(fx, rng, 400, ts);
    fx.commit();
    for (int i = 0; i < 40; ++i) {
      const Query q = random_query(rng, fx.s().journal_head(), ts);
      for (const model::User* u : {&fx.anna, &fx.ben, &fx.kai}) {
        auto got = fx.run(q, *u);
        ASSERT_TRUE(got) << got.error();
        const Diff want = reference(fx.s(), q, *u);
        ASSERT_EQ(*got, want) << "seed " << seed << " user " << u->name << " query " << show(q) << "\n got  "
                              << orvdb::val::Val(diff_fields(*got)).to_json_unsorted().value() << "\n want "
                              << orvdb::val::Val(diff_fields(want)).to_json_unsorted().value();
      }
    }
  }
}

TEST(DiffModel, WindowAndBatchBoundaries) {
  Fx fx;
  std::mt19937_64 rng(7);
  uint64_t ts = kT0;
  random_journal(fx, rng, 48'500, ts);
  fx.commit();
  const uint64_t head = fx.s().journal_head();
  // Two of ten cases add a second entry half the time, so 48500 steps give about 53350 entries,
  // more than one window.
  ASSERT_GT(head, 52'000u);
  std::vector<Query> queries;
  // With head - 50001 the window ends at head - 1 and is truncated by a single entry; with head -
  // 50000 it ends exactly at head. 1999 and 2000 shift the start around a batch edge, and head -
  // 2000 leaves exactly one full batch.
  for (uint64_t since : {0ul, 1999ul, 2000ul, head - 50'001, head - 50'000, head - 2000}) {
    Query q;
    q.since = since;
    queries.push_back(q);
    if (since % 2000 == 0) {
      q.count_only = true;
      queries.push_back(q);
    }
  }
  Query stop_inside;  // to_ms inside the window: not truncated
  stop_inside.to_ms = kT0 + (ts - kT0) / 2;
  queries.push_back(stop_inside);
  for (const Query& q : queries) {
    auto got = fx.run(q, fx.kai);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(*got, reference(fx.s(), q, fx.kai)) << show(q);
  }
  // The first window reads 1 to 50 000 and says so; the next one goes on there.
  auto first = fx.run(Query{}, fx.anna).value();
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.from_seq, 1u);
  EXPECT_EQ(first.to_seq, 50'000u);
  Query next;
  // Equal to the first window's to_seq, so the two windows meet without a gap or an overlap.
  next.since = 50'000;
  auto second = fx.run(next, fx.anna).value();
  EXPECT_FALSE(second.truncated);
  EXPECT_EQ(second.from_seq, 50'001u);
  EXPECT_EQ(second.to_seq, head);
  auto stopped = fx.run(stop_inside, fx.anna).value();
  EXPECT_FALSE(stopped.truncated);
}

// ---- Named cases ----

TEST(Diff, HeadWritesFoldIntoTheSameUsersSaveWithin50Ms) {
  Fx fx;
  const Addr cell{3, 1, S, Lane::NL};
  // 30 ms: folded; 60 ms or another user: a u-Bahn row of its own.
  fx.add(Op::put, Addr{3, 1, 2, Lane::NL}, "ben", kT0, head_json("line1", 3));
  fx.add(Op::put, cell, "ben", kT0 + 30, "First\nx");
  fx.add(Op::put, Addr{7, 2, 2, Lane::NL}, "ben", kT0 + 100, head_json("line2", 3));
  fx.add(Op::put, Addr{7, 2, 2 * S, Lane::NR}, "ben", kT0 + 160, "Second");
  fx.add(Op::put, Addr{9, 1, 2, Lane::NL}, "ben", kT0 + 200, head_json("line1", 3));
  fx.add(Op::put, Addr{9, 1, S, Lane::NL}, "kai", kT0 + 200, "Third");
  fx.commit();
  Diff d = fx.run(Query{}, fx.anna).value();
  std::vector<std::string> got;
  for (const Row& r : d.rows) {
    got.push_back(std::string(target_name(r.key.target)) + " " + std::to_string(r.key.realm) + " " +
                  std::string(kind_name(r.kind)) + " " + r.title);
  }
  // Six entries give five rows: only the first head write is folded. The head in realm 9 shares
  // its millisecond with the next entry but has another user.
  EXPECT_EQ(got, (std::vector<std::string>{"cell 9 new Third", "ubahn 9 new line1", "cell 7 new Second",
                                           "ubahn 7 new line2", "cell 3 new First"}));
  EXPECT_EQ(d.count, 5u);
  EXPECT_EQ(d.from_seq, 1u);
  EXPECT_EQ(d.to_seq, 6u);
}

TEST(Diff, RowsFoldRepeatedWritesAndKnowWhatCameBefore) {
  Fx fx;
  const Addr a{3, 1, S, Lane::NL}, b{3, 1, 2 * S, Lane::NL};
  fx.add(Op::put, b, "ben", kT0, "old");
  fx.add(Op::put, a, "ben", kT0 + 1, "one");
  fx.add(Op::put, a, "kai", kT0 + 2, "two");
  fx.add(Op::put, b, "ben", kT0 + 3, "B again");
  fx.add(Op::put, a, "ben", kT0 + 4, "\n three \n");
  fx.add(Op::delete_, b, "kai", kT0 + 5);
  fx.commit();
  Query q;
  // The window starts at entry 2. Cell b was written by entry 1 and is deleted by entry 6; cell a
  // first appears in entry 2 and is therefore new, with its title taken from the first line that
  // has text.
  q.since = 1;
  Diff d = fx.run(q, fx.anna).value();
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[0], (Row{Key{Target::cell, 3, 1, 2 * S, Lane::NL}, Kind::deleted, 2, 4, 6, kT0 + 5, {"ben", "kai"}, ""}));
  EXPECT_EQ(d.rows[1], (Row{Key{Target::cell, 3, 1, S, Lane::NL}, Kind::new_, 3, 2, 5, kT0 + 4, {"ben", "kai"}, "three"}));
  // Rewritten after an entry before the window: changed, not new.
  q.since = 4;
  d = fx.run(q, fx.anna).value();
  ASSERT_EQ(d.rows.size(), 2u);
  EXPECT_EQ(d.rows[1].kind, Kind::changed);

  // Empty windows keep the head and report no numbers.
  q.since = 6;
  EXPECT_EQ(fx.run(q, fx.anna).value(), (Diff{{}, 0, 0, 6, 0, false}));
  Query late;
  late.from_ms = kT0 + 1000;
  EXPECT_EQ(fx.run(late, fx.anna).value(), (Diff{{}, 0, 0, 6, 0, false}));
  // from_ms equal to to_ms selects that millisecond.
  Query ms;
  ms.from_ms = ms.to_ms = kT0 + 2;
  d = fx.run(ms, fx.anna).value();
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0].users, std::vector<std::string>{"kai"});
  EXPECT_EQ(first_seq_at(fx.s(), kT0 + 2).value(), 3u);
  EXPECT_EQ(first_seq_at(fx.s(), 0).value(), 1u);
  EXPECT_EQ(first_seq_at(fx.s(), kT0 + 6).value(), 7u);
}

TEST(Diff, ReplyFieldsInOrder) {
  Fx fx;
  fx.add(Op::put, Addr{3, 2, 3 * S + 1, Lane::NR}, "ben", kT0, "Hello\nworld");
  fx.commit();
  Diff d = fx.run(Query{}, fx.kai).value();
  // The unsorted form is compared as text, so the order of the fields is part of what is checked.
  EXPECT_EQ(orvdb::val::Val(diff_fields(d)).to_json_unsorted().value(),
            R"({"rows":[{"target":"cell","kind":"new","realm":3,"u":2,"v":300000001,"lane":"NR","anchor":3,)"
            R"("count":1,"first_seq":1,"last_seq":1,"last_ms":1000000,"users":["ben"],"title":"Hello"}],)"
            R"("from_seq":1,"to_seq":1,"journal_head":1,"truncated":false,"count":1})");
}

}  // namespace
}  // namespace orvalin::diff
