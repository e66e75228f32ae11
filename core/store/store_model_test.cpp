// Random sequences of store operations against a small in-memory model of
// what they must do: the realms with their heads, the u-Bahn heads, the live
// cells and the journal. The model is written from the store's rules, not
// from its code, and is compared after every step and after a reopen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/store/error_testutil.h"
#include "core/store/store.h"
#include "core/store/store_testutil.h"
#include "testing/testing.h"

namespace orvalin::store {
namespace {

using model::Addr;
using model::Lane;
using model::Op;
using store_test::digest;
using store_test::S;

// k is the short name and a the highest anchor registered so far. l stays empty, because the test
// passes an empty second name on each create and rename.
struct UHeadM {
  std::string k, l;
  uint64_t a = 0;
};
// ucount is the highest u registered, not the number of heads. A put at u 3 in a fresh realm
// leaves heads for 1 and 3 with ucount 3, so the numbers can have gaps.
struct RealmM {
  std::string k, l;
  uint64_t ucount = 0;
  std::map<uint64_t, UHeadM> heads;
};
struct EntryM {
  Op op;
  Addr addr;
  bool operator==(const EntryM&) const = default;
};
std::ostream& operator<<(std::ostream& os, const EntryM& e) { return os << e.op.name() << " " << e.addr; }

// What a step returned: a number (journal head, u, v or a count) or an error key.
struct StepOutcome {
  std::string error;  // empty: success
  std::vector<uint64_t> values;
  bool operator==(const StepOutcome&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StepOutcome& o) {
  if (!o.error.empty()) return os << o.error;
  os << "ok";
  for (uint64_t v : o.values) os << " " << v;
  return os;
}

// Keeps the text before the first blank, so steps are compared by error key and not by wording.
// Without a blank, find returns npos and the whole text is kept.
template <class T>
std::string key_of(const Result<T>& r) {
  std::string c = error_test::coded(r);
  return c.substr(0, c.find(' '));
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\n");
  return s.substr(b, e - b + 1);
}
// Names clash by this key: "Notes" and " notes" both give "notes". The cast to unsigned char is
// needed because tolower is undefined for negative char values.
std::string name_key(const std::string& s) {
  std::string t = trim(s);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// The two lists differ at 0 and 44451, which cannot be created but count as merely absent for
// content, giving NOT_FOUND.realm. 44452 is in neither list and can become an ordinary realm.
bool reserved_content(uint64_t r) { return (r >= 44444 && r <= 44450) || r == 44453 || r == 44454; }
bool reserved_new(uint64_t r) { return r == 0 || (r >= 44444 && r <= 44451) || r == 44453 || r == 44454; }

// Each operation returns the outcome the store must give and logs the entries it must journal, in
// order. Errors are returned before the first change, so a refused step leaves the model and its
// journal as they were. Heads live in realms and not in cells, which is why code that looks at
// cells has to treat kUHeadV separately.
class Model {
 public:
  std::map<uint64_t, RealmM> realms;
  std::map<Addr, std::string> cells;  // every live content cell except u-Bahn heads
  std::vector<EntryM> journal;
  // Entries of the current step.
  std::vector<EntryM> step;

  // Sequence numbers start at 1 without gaps, so the journal's size is also the number of its last
  // entry.
  uint64_t head() const { return journal.size(); }

  void log(Op op, Addr a) {
    journal.push_back({op, a});
    step.push_back({op, a});
  }

  // The reserved check comes first: 44446 is never in realms, yet must answer RESERVED.realm and
  // not NOT_FOUND.realm.
  std::optional<std::string> realm_guard(uint64_t r) const {
    if (reserved_content(r)) return "RESERVED.realm";
    if (!realms.count(r)) return "NOT_FOUND.realm";
    return std::nullopt;
  }

  // Defined in the engine: the model's realms plus the system realms there.
  bool defined(uint64_t r) const {
    return realms.count(r) || (r >= 44444 && r <= 44448) || (r == 44450 && !journal.empty());
  }

  std::optional<std::string> text(const Addr& a) const {
    auto it = cells.find(a);
    if (it == cells.end()) return std::nullopt;
    return it->second;
  }

  // The live cells of an anchor, NL in ascending v, then NR.
  std::vector<Addr> anchor_cells(uint64_t r, uint64_t u, uint64_t anchor) const {
    std::vector<Addr> out;
    for (Lane lane : {Lane::NL, Lane::NR}) {
      for (const auto& [a, t] : cells) {
        // Integer division gives the anchor of a cell, so v 2*S+3 belongs to anchor 2. Cells below
        // S would fall to anchor 0, which deliberately matches nothing.
        if (a.realm == r && a.u == u && a.lane == lane && a.v / S == anchor && anchor > 0) out.push_back(a);
      }
    }
    return out;
  }
  // One more than the highest occupied offset in either lane, or 0 for an anchor with no cells.
  // Cells at 2*S and 2*S+3 give 4, so a gap is not counted out. An NR cell alone is enough to keep
  // the anchor present.
  uint64_t top_version(uint64_t r, uint64_t u, uint64_t anchor) const {
    uint64_t top = 0;
    for (const Addr& a : anchor_cells(r, u, anchor)) top = std::max(top, a.v - anchor * S + 1);
    return top;
  }

  // Logs the u-Bahn head only; the caller must raise ucount and log the realm head itself. The
  // realm has to exist already, since operator[] would otherwise add one.
  void write_uhead(uint64_t r, uint64_t u, UHeadM h) {
    realms[r].heads[u] = std::move(h);
    log(Op::put, Addr{r, u, kUHeadV, Lane::NL});
  }
  void write_rhead(uint64_t r) { log(Op::put, Addr{kHeadsRealm, r, 1, Lane::NL}); }

  // The u-Bahn head is logged before the realm head, and neither when its counter is high enough.
  // With ucount 1, a put at u 3 under anchor 2 first logs a new head with a = 2, then the realm
  // head with ucount 3. A second put there logs just the cell.
  void register_(uint64_t r, uint64_t u, uint64_t anchor) {
    RealmM& realm = realms[r];
    auto it = realm.heads.find(u);
    if (it == realm.heads.end()) {
      write_uhead(r, u, UHeadM{"", "", anchor});
    } else if (it->second.a < anchor) {
      UHeadM h = it->second;
      h.a = anchor;
      write_uhead(r, u, h);
    }
    if (realm.ucount < u) {
      realm.ucount = u;
      write_rhead(r);
    }
  }

  // ---- Operations ----

  StepOutcome create_realm(uint64_t number, const std::string& short_name) {
    const std::string k = trim(short_name);
    if (k.empty()) return {"INVALID.short_name_missing", {}};
    // Number 0 asks for the lowest free number: with realms 1 and 2 present, the search ends at 3.
    if (number == 0) {
      number = 1;
      while (reserved_new(number) || defined(number)) ++number;
    }
    const bool realm_free = !reserved_new(number) && !defined(number);
    bool name_free = true;
    for (const auto& [n, realm] : realms) {
      if (name_key(realm.k) == name_key(k)) name_free = false;
    }
    // The combined case must be tested first, or one of the single errors would hide the other.
    if (!realm_free && !name_free) return {"REALM_TAKEN.both_this_db", {}};
    if (!realm_free) return {"REALM_TAKEN.number_this_db", {}};
    if (!name_free) return {"NAME_TAKEN.name_this_db", {}};
    // Creation makes three entries: the realm, the head of u 1 and the realm head. The returned
    // journal head includes them all, so creating realm 1 on an empty journal returns 1 and 3.
    log(Op::realm_create, Addr{number, 0, 0, Lane::NL});
    RealmM& realm = realms[number];
    write_uhead(number, 1, UHeadM{});
    realm.k = k;
    realm.ucount = 1;
    write_rhead(number);
    return {"", {number, head()}};
  }

  // An empty name is never taken, so several u-Bahns may be unnamed. except leaves out the u-Bahn
  // being renamed, which may therefore keep its own name; its fallback 0 matches no u, as
  // numbering starts at 1.
  std::optional<std::string> ubahn_name_taken(uint64_t r, std::optional<uint64_t> except, const std::string& k) {
    if (name_key(k).empty()) return std::nullopt;
    for (const auto& [u, h] : realms[r].heads) {
      if (u <= realms[r].ucount && u != except.value_or(0) && name_key(h.k) == name_key(k)) {
        return "NAME_TAKEN.ubahn_short";
      }
    }
    return std::nullopt;
  }

  StepOutcome ubahn_create(uint64_t r, const std::string& short_name) {
    if (auto e = realm_guard(r)) return {*e, {}};
    if (auto e = ubahn_name_taken(r, std::nullopt, short_name)) return {*e, {}};
    RealmM& realm = realms[r];
    uint64_t u = realm.ucount + 1;
    while (realm.heads.count(u)) ++u;
    // The named head must be written before register_, which would otherwise create an unnamed
    // one. register_ then finds it and only raises ucount, so a create makes two entries.
    write_uhead(r, u, UHeadM{trim(short_name), "", 0});
    register_(r, u, 0);
    return {"", {u}};
  }

  StepOutcome ubahn_rename(uint64_t r, uint64_t u, const std::string& short_name) {
    if (auto e = realm_guard(r)) return {*e, {}};
    auto it = realms[r].heads.find(u);
    if (it == realms[r].heads.end()) return {"NOT_FOUND.ubahn", {}};
    if (auto e = ubahn_name_taken(r, u, short_name)) return {*e, {}};
    // Works on a copy of the old head so that a survives the rename. The write is logged even if
    // the name does not change.
    UHeadM h = it->second;
    h.k = trim(short_name);
    write_uhead(r, u, h);
    return {"", {head()}};
  }

  // The guards of an ordinary write after the expectation.
  std::optional<std::string> cell_guards(const Addr& a) const {
    // The guards below apply to lane NL only; the same v in NR is an ordinary cell.
    if (a.v == kUHeadV && a.lane == Lane::NL) return "RESERVED.ubahn_head";
    if (a.lane == Lane::NL && a.v >= 10 && a.v < S) return "RESERVED.outline";
    if (a.lane == Lane::NL && a.v >= S) {
      const uint64_t anchor = a.v / S;
      // Both lanes count when looking for a newer version: an NR cell at 2*S+3 blocks an NL write
      // at 2*S+1. Writing the newest version itself, or one above it, is allowed.
      for (const Addr& c : anchor_cells(a.realm, a.u, anchor)) {
        if (c.v > a.v) return "OLD_VERSION.not_newest";
      }
    }
    return std::nullopt;
  }

  // An empty text still counts as a present cell, so Absent fails on it. A hash expectation fails
  // on a missing cell, whatever the hash.
  std::optional<std::string> expect_guard(const Addr& a, const std::optional<Expect>& expect) const {
    if (!expect) return std::nullopt;
    const auto current = text(a);
    bool ok;
    if (expect->kind == Expect::Kind::Absent) {
      ok = !current;
    } else {
      ok = current && digest(*current) == expect->hex;
    }
    return ok ? std::nullopt : std::optional<std::string>("CONFLICT.cell_changed");
  }

  // The order of the guards decides which error is seen: a wrong expectation on a reserved cell
  // reports CONFLICT.cell_changed. register_ runs before the cell is logged, so head entries come
  // first in the journal. A v below S registers anchor 0, which still creates a missing head.
  StepOutcome put(const Addr& a, const std::string& t, const std::optional<Expect>& expect) {
    if (auto e = realm_guard(a.realm)) return {*e, {}};
    if (auto e = expect_guard(a, expect)) return {*e, {}};
    if (auto e = cell_guards(a)) return {*e, {}};
    register_(a.realm, a.u, a.v / S);
    cells[a] = t;
    log(Op::put, a);
    return {"", {head()}};
  }

  StepOutcome del(const Addr& a, const std::optional<Expect>& expect) {
    if (auto e = realm_guard(a.realm)) return {*e, {}};
    if (auto e = expect_guard(a, expect)) return {*e, {}};
    // Heads are not in cells, so they need their own test of existence. Without it, deleting a
    // head would report NOT_FOUND.cell_empty and never reach RESERVED.ubahn_head.
    const bool is_head = a.v == kUHeadV && a.lane == Lane::NL && realms.at(a.realm).heads.count(a.u);
    if (!text(a) && !is_head) return {"NOT_FOUND.cell_empty", {}};
    if (auto e = cell_guards(a)) return {*e, {}};
    cells.erase(a);
    log(Op::delete_, a);
    return {"", {head()}};
  }

  StepOutcome anchor_create(uint64_t r, uint64_t u, const std::string& t) {
    if (auto e = realm_guard(r)) return {*e, {}};
    if (t.empty()) return {"INVALID.anchor_text", {}};
    auto it = realms[r].heads.find(u);
    // Numbering goes on from the head's counter, which deleting cells does not lower. With a at 3
    // the next anchor is 4, even if the cells of anchor 3 are gone; after a clear has reset a to
    // 0, it is 1 again.
    uint64_t anchor = it == realms[r].heads.end() ? 1 : it->second.a + 1;
    while (top_version(r, u, anchor) != 0) ++anchor;
    register_(r, u, anchor);
    const Addr a{r, u, anchor * S, Lane::NL};
    cells[a] = t;
    log(Op::put, a);
    return {"", {a.v}};
  }

  StepOutcome version_create(uint64_t r, uint64_t u, uint64_t anchor, const std::string& t) {
    if (auto e = realm_guard(r)) return {*e, {}};
    if (anchor == 0) return {"INVALID.meta_anchor_versions", {}};
    if (t.empty()) return {"INVALID.version_text", {}};
    const uint64_t top = top_version(r, u, anchor);
    if (top == 0) return {"NOT_FOUND.anchor", {}};
    // This logs nothing in practice: a live cell of the anchor means that its own write already
    // raised both counters far enough.
    register_(r, u, anchor);
    // top is one past the highest offset, so it is the next free slot: with 2*S and 2*S+1 present,
    // top is 2 and the new version goes to 2*S+2.
    const Addr a{r, u, anchor * S + top, Lane::NL};
    cells[a] = t;
    log(Op::put, a);
    return {"", {a.v}};
  }

  StepOutcome anchor_delete(uint64_t r, uint64_t u, uint64_t anchor, bool dry) {
    if (auto e = realm_guard(r)) return {*e, {}};
    if (anchor == 0) return {"INVALID.meta_anchor_versions", {}};
    const std::vector<Addr> doomed = anchor_cells(r, u, anchor);
    if (doomed.empty()) return {"NOT_FOUND.anchor", {}};
    // A version is a distinct v, whichever lane holds it. NL cells at 2*S and 2*S+1 plus an NR
    // cell at 2*S+1 count as 2 versions, 2 NL cells and 1 NR cell. A dry run returns the same
    // counts with an unchanged journal head.
    std::set<uint64_t> versions;
    uint64_t nl = 0, nr = 0;
    for (const Addr& a : doomed) {
      versions.insert(a.v);
      (a.lane == Lane::NL ? nl : nr) += 1;
    }
    if (!dry) {
      for (const Addr& a : doomed) {
        cells.erase(a);
        log(Op::delete_, a);
      }
    }
    return {"", {versions.size(), nl, nr, head()}};
  }

  // Clears the listed u-Bahns; (anchors, cells).
  std::pair<uint64_t, uint64_t> clear(uint64_t r, const std::vector<uint64_t>& us, bool dry) {
    uint64_t anchors = 0;
    std::vector<Addr> doomed;
    for (uint64_t u : us) {
      std::set<uint64_t> seen;
      for (Lane lane : {Lane::NL, Lane::NR}) {
        for (const auto& [a, t] : cells) {
          if (a.realm != r || a.u != u || a.lane != lane) continue;
          // Cells below S are deleted and counted as cells, but they belong to no anchor.
          if (a.v >= S) seen.insert(a.v / S);
          doomed.push_back(a);
        }
      }
      anchors += seen.size();
    }
    if (!dry) {
      for (const Addr& a : doomed) {
        cells.erase(a);
        log(Op::delete_, a);
      }
      // Head resets follow the deletions of the whole list, not of each u-Bahn in turn, and the
      // journal must show that order. A head whose counter is already 0 gets no entry. The at()
      // call requires a head for each listed u.
      for (uint64_t u : us) {
        UHeadM& h = realms[r].heads.at(u);
        if (h.a == 0) continue;
        UHeadM reset = h;
        reset.a = 0;
        write_uhead(r, u, reset);
      }
    }
    return {anchors, doomed.size()};
  }

  StepOutcome ubahn_clear(uint64_t r, uint64_t u, bool dry) {
    if (auto e = realm_guard(r)) return {*e, {}};
    if (!realms[r].heads.count(u)) return {"NOT_FOUND.ubahn", {}};
    // With NL cells at v 3 and 2*S and an NR cell at 2*S, this returns 1 anchor and 3 cells. The
    // journal head rises by 4: three deletions and one head reset.
    auto [anchors, n] = clear(r, {u}, dry);
    return {"", {anchors, n, head()}};
  }

  StepOutcome realm_clear(uint64_t r, bool dry) {
    if (auto e = realm_guard(r)) return {*e, {}};
    // The u-Bahn count in the result includes those that have nothing to clear.
    std::vector<uint64_t> us;
    for (const auto& [u, h] : realms[r].heads) {
      if (u <= realms[r].ucount) us.push_back(u);
    }
    auto [anchors, n] = clear(r, us, dry);
    return {"", {us.size(), anchors, n, head()}};
  }
};

// values runs only on success, so the lambdas may read the result without checking it.
template <class T, class F>
StepOutcome outcome_of(const Result<T>& r, F values) {
  if (!r) return {key_of(r), {}};
  return {"", values(*r)};
}

// Holds the store and its model side by side; the parameter is the random seed. The store is
// optional because close() consumes it and reopen() puts a new one in its place.
class StoreModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    auto s = Store::create(dir_.path() / "s", StoreRole::local);
    ASSERT_TRUE(s) << s.error().to_string();
    store_.emplace(std::move(*s));
  }

  void reopen() {
    // The path is copied first because the store it comes from is gone before the open.
    const auto path = store_->dir();
    ASSERT_TRUE(std::move(*store_).close());
    store_.reset();
    auto s = Store::open(path);
    ASSERT_TRUE(s) << s.error().to_string();
    store_.emplace(std::move(*s));
  }

  // The whole store against the model.
  void check_state(const std::string& where) {
    SCOPED_TRACE(where);
    Store& s = *store_;
    ASSERT_EQ(s.journal_head(), m_.head());
    auto next_row = s.row(kJournalRealm, m_.head() + 1);
    ASSERT_TRUE(next_row);
    EXPECT_FALSE(*next_row) << "a journal row above the head";

    std::vector<std::pair<uint64_t, std::string>> want_list;
    for (const auto& [n, realm] : m_.realms) want_list.emplace_back(n, realm.k);
    auto list = s.realms();
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, want_list);

    for (const auto& [n, realm] : m_.realms) {
      auto rhead = s.realm_head(n);
      ASSERT_TRUE(rhead && *rhead) << n;
      EXPECT_EQ((*rhead)->short_, realm.k);
      EXPECT_EQ((*rhead)->counter, realm.ucount) << n;

      std::vector<structure::UBahn> want_ubahns;
      for (const auto& [u, h] : realm.heads) want_ubahns.push_back({u, h.k, h.l, h.a});
      auto ubahns = s.ubahn_list(n);
      ASSERT_TRUE(ubahns) << ubahns.error().to_string();
      EXPECT_EQ(*ubahns, want_ubahns) << "realm " << n;

      // Goes one u beyond the last known one, to catch cells the store may have left just above
      // its counter.
      for (uint64_t u = 1; u <= realm.ucount + 1; ++u) {
        std::vector<Addr> want_cells;
        for (Lane lane : {Lane::NL, Lane::NR}) {
          if (lane == Lane::NL && realm.heads.count(u)) want_cells.push_back(Addr{n, u, kUHeadV, Lane::NL});
          for (const auto& [a, t] : m_.cells) {
            if (a.realm == n && a.u == u && a.lane == lane) want_cells.push_back(a);
          }
        }
        // The head was pushed before the other cells of its lane whatever its v, so the list is
        // sorted into the lane and v order expected from live_cells.
        std::sort(want_cells.begin(), want_cells.end(),
                  [](const Addr& x, const Addr& y) { return std::pair(x.lane, x.v) < std::pair(y.lane, y.v); });
        auto cells = s.live_cells(n, u, 1, UINT64_MAX);
        ASSERT_TRUE(cells);
        EXPECT_EQ(*cells, want_cells) << "R" << n << " u" << u;
        for (const Addr& a : want_cells) {
          // The model keeps no JSON text for heads; their names and counters were already compared
          // through ubahn_list.
          if (a.v == kUHeadV && a.lane == Lane::NL) continue;
          auto t = s.get_text(a);
          ASSERT_TRUE(t && *t) << a;
          EXPECT_EQ(**t, m_.cells.at(a)) << a;
        }
      }
    }
  }

  // The steps compare just their new entries, so this reads the whole history once more from the
  // start and checks that the numbers run from 1 without gaps.
  void check_journal() {
    auto all = store_->journal_since(0, UINT64_MAX);
    ASSERT_TRUE(all) << all.error().to_string();
    ASSERT_EQ(all->size(), m_.journal.size());
    for (size_t i = 0; i < all->size(); ++i) {
      EXPECT_EQ((*all)[i].seq, i + 1);
      EXPECT_EQ((EntryM{(*all)[i].op, (*all)[i].addr}), m_.journal[i]) << "entry " << i + 1;
    }
  }

  // Declared before the store so that it is destroyed after it.
  orvtest::TempDir dir_;
  std::optional<Store> store_;
  Model m_;
};

// Each step draws an operation and its arguments from the model's present state, applies them to
// the model and to the store, then compares. Every choice comes from rng, so a seed repeats its
// run with the same standard library.
TEST_P(StoreModelTest, RandomOperationsMatchTheModel) {
  std::mt19937_64 rng(GetParam());
  // n must be above 0, since n - 1 would wrap round to the largest value. Callers that pick from a
  // container check that it is not empty.
  auto pick = [&rng](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  auto chance = [&pick](int percent) { return pick(100) < static_cast<uint64_t>(percent); };

  // After trimming and lowercasing, five different names remain besides the blank one, so a run
  // never has more than five realms and 97 below is never created.
  const std::vector<std::string> realm_names = {"Notes", " notes", "Diary", "WORK", "work ", "Ideas", "x", "  "};
  const std::vector<std::string> ubahn_names = {"", "", "Intro", " intro", "Outro", "a"};
  const std::vector<std::string> texts = {"", "alpha", "beta", "gamma\ndelta", "ε"};
  const std::vector<uint64_t> odd_realms = {44446, 44450, 44452, 97};

  auto some_realm = [&]() -> uint64_t {
    if (m_.realms.empty() || chance(8)) return odd_realms[pick(odd_realms.size())];
    auto it = m_.realms.begin();
    std::advance(it, pick(m_.realms.size()));
    return it->first;
  };
  auto some_u = [&](uint64_t r) -> uint64_t {
    auto it = m_.realms.find(r);
    // Reaches two past ucount: with ucount 3 it draws 1 to 5, so absent u-Bahns and gaps in the
    // numbering occur.
    const uint64_t top = it == m_.realms.end() ? 2 : it->second.ucount + 2;
    return 1 + pick(top);
  };
  auto some_v = [&]() -> std::pair<uint64_t, Lane> {
    const Lane lane = chance(50) ? Lane::NL : Lane::NR;
    // Three quarters of the draws fall on anchors 1 to 3 with offsets 0 to 3, a range small enough
    // for writes to meet existing versions. The others hit low cells, the head and the reserved
    // outline range.
    const uint64_t roll = pick(100);
    if (roll < 15) return {3 + pick(3), lane};
    if (roll < 20) return {kUHeadV, lane};
    if (roll < 25) return {10 + pick(2), lane};
    return {(1 + pick(3)) * S + pick(4), lane};
  };
  auto some_addr = [&]() -> Addr {
    const uint64_t r = some_realm();
    const auto [v, lane] = some_v();
    return Addr{r, some_u(r), v, lane};
  };
  // Needs at least one live cell. It returns a copy, so the address stays valid when the operation
  // erases that cell from the model.
  auto some_cell = [&]() -> Addr {
    auto it = m_.cells.begin();
    std::advance(it, pick(m_.cells.size()));
    return it->first;
  };
  // Mostly the anchor of a live cell, else anything up to anchor 3.
  auto some_anchor = [&]() -> std::tuple<uint64_t, uint64_t, uint64_t> {
    if (chance(70) && !m_.cells.empty()) {
      const Addr a = some_cell();
      if (a.v >= S) return {a.realm, a.u, a.v / S};
    }
    const uint64_t r = some_realm();
    // pick(4) can give anchor 0, which versions and deletions must refuse.
    return {r, some_u(r), pick(4)};
  };
  auto some_expect = [&](const Addr& a) -> std::optional<Expect> {
    // The model does not render head texts, so heads get no expectation.
    if (a.v == kUHeadV && a.lane == Lane::NL) return std::nullopt;
    const uint64_t roll = pick(100);
    if (roll < 50) return std::nullopt;
    if (roll < 70) return Expect::absent();
    // Half the draws carry no expectation and a fifth expect absence. Rolls 70 to 89 use the true
    // digest if the cell exists; on an empty cell they fall through to the wrong digest, which
    // must conflict as well.
    const auto current = m_.realms.count(a.realm) ? m_.text(a) : std::nullopt;
    if (roll < 90 && current) return Expect::sha256(digest(*current));
    return Expect::sha256(digest("not the text"));
  };

  const int kSteps = 300;
  for (int step = 0; step < kSteps; ++step) {
    Store& s = *store_;
    // Taken before the operation so that journal_since returns exactly this step's entries;
    // m_.step is emptied for the same reason.
    const uint64_t before = m_.head();
    m_.step.clear();
    StepOutcome want, got;
    std::string what;
    const uint64_t op = pick(100);

    // Realms are created until one exists, because most other operations would only be refused.
    if (op < 8 || m_.realms.empty()) {
      const std::vector<uint64_t> numbers = {0, 0, 0, 1, 2, 3, 5, 8, 44445, 44451, 44452};
      const uint64_t number = numbers[pick(numbers.size())];
      const std::string& name = realm_names[pick(realm_names.size())];
      what = "create_realm " + std::to_string(number) + " '" + name + "'";
      want = m_.create_realm(number, name);
      got = outcome_of(s.create_realm_owned(number, name, "", "model", std::nullopt),
                       [](auto p) { return std::vector<uint64_t>{p.first, p.second}; });
    } else if (op < 16) {
      const uint64_t r = some_realm();
      const std::string& name = ubahn_names[pick(ubahn_names.size())];
      what = "ubahn_create " + std::to_string(r) + " '" + name + "'";
      want = m_.ubahn_create(r, name);
      got = outcome_of(s.ubahn_create(r, name, "", "model"), [](uint64_t u) { return std::vector<uint64_t>{u}; });
    } else if (op < 20) {
      const uint64_t r = some_realm();
      const uint64_t u = some_u(r);
      const std::string& name = ubahn_names[pick(ubahn_names.size())];
      what = "ubahn_set_names " + std::to_string(r) + " " + std::to_string(u) + " '" + name + "'";
      want = m_.ubahn_rename(r, u, name);
      got = outcome_of(s.ubahn_set_names(r, u, name, "", "model"), [](uint64_t h) { return std::vector<uint64_t>{h}; });
    } else if (op < 55) {
      const Addr a = chance(25) && !m_.cells.empty() ? some_cell() : some_addr();
      const auto expect = some_expect(a);
      const std::string& t = texts[pick(texts.size())];
      what = "put_text_if " + a.to_string() + (expect ? " with expectation" : "");
      want = m_.put(a, t, expect);
      got = outcome_of(s.put_text_if(a, t, "model", expect), [](uint64_t h) { return std::vector<uint64_t>{h}; });
    } else if (op < 67) {
      const Addr a = chance(60) && !m_.cells.empty() ? some_cell() : some_addr();
      const auto expect = some_expect(a);
      what = "delete_if " + a.to_string() + (expect ? " with expectation" : "");
      want = m_.del(a, expect);
      got = outcome_of(s.delete_if(a, "model", expect), [](uint64_t h) { return std::vector<uint64_t>{h}; });
    } else if (op < 75) {
      const uint64_t r = some_realm();
      const uint64_t u = some_u(r);
      const std::string& t = texts[pick(texts.size())];
      what = "anchor_create R" + std::to_string(r) + " u" + std::to_string(u);
      want = m_.anchor_create(r, u, t);
      got = outcome_of(s.anchor_create(r, u, t, "model"), [](uint64_t v) { return std::vector<uint64_t>{v}; });
    } else if (op < 83) {
      auto [r, u, anchor] = some_anchor();
      const std::string& t = texts[pick(texts.size())];
      what = "version_create R" + std::to_string(r) + " u" + std::to_string(u) + " A" + std::to_string(anchor);
      want = m_.version_create(r, u, anchor, t);
      got = outcome_of(s.version_create(r, u, anchor, t, "model"),
                       [](uint64_t v) { return std::vector<uint64_t>{v}; });
    } else if (op < 87) {
      auto [r, u, anchor] = some_anchor();
      const bool dry = chance(40);
      what = "anchor_delete R" + std::to_string(r) + " u" + std::to_string(u) + " A" + std::to_string(anchor) +
             (dry ? " dry" : "");
      want = m_.anchor_delete(r, u, anchor, dry);
      got = outcome_of(s.anchor_delete(r, u, anchor, dry, "model"), [](const AnchorDeleteCounts& c) {
        return std::vector<uint64_t>{c.versions, c.nl_cells, c.nr_cells, c.head};
      });
    } else if (op < 94) {
      const uint64_t r = some_realm();
      const uint64_t u = some_u(r);
      const bool dry = chance(40);
      what = "ubahn_clear R" + std::to_string(r) + " u" + std::to_string(u) + (dry ? " dry" : "");
      want = m_.ubahn_clear(r, u, dry);
      got = outcome_of(s.ubahn_clear(r, u, dry, "model"),
                       [](const ClearCounts& c) { return std::vector<uint64_t>{c.anchors, c.cells, c.head}; });
    } else if (op < 97) {
      const uint64_t r = some_realm();
      const bool dry = chance(40);
      what = "realm_clear R" + std::to_string(r) + (dry ? " dry" : "");
      want = m_.realm_clear(r, dry);
      got = outcome_of(s.realm_clear(r, dry, "model"), [](const RealmClearCounts& c) {
        return std::vector<uint64_t>{c.ubahns, c.anchors, c.cells, c.head};
      });
    } else {
      // want and got both stay empty here, so the checks below require that reopening adds no
      // journal entry and changes no state.
      what = "reopen";
      reopen();
      if (HasFatalFailure()) return;
    }

    const std::string where = "seed " + std::to_string(GetParam()) + " step " + std::to_string(step) + ": " + what;
    ASSERT_EQ(got, want) << where;
    auto entries = store_->journal_since(before, UINT64_MAX);
    ASSERT_TRUE(entries) << where;
    std::vector<EntryM> got_entries;
    for (const auto& e : *entries) got_entries.push_back({e.op, e.addr});
    ASSERT_EQ(got_entries, m_.step) << where;
    check_state(where);
    // check_state also uses EXPECT, which is not fatal, so plain failures must end the run too;
    // otherwise later steps would repeat the same difference.
    if (HasFatalFailure() || HasFailure()) return;
  }

  reopen();
  // An ASSERT inside reopen() leaves only that function, so the test has to ask for the failure
  // itself before it uses the store.
  ASSERT_FALSE(HasFatalFailure());
  check_state("after the final reopen");
  check_journal();
}

// Each seed gets a fresh fixture, with its own directory, store and empty model.
INSTANTIATE_TEST_SUITE_P(Seeds, StoreModelTest, ::testing::Values(1u, 2u, 3u, 17u, 4242u));

}  // namespace
}  // namespace orvalin::store
