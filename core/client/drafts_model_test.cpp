// Random runs of the drafts operations against a plain in-memory model,
// compared after every step and again after closing and reopening.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

#include "core/client/drafts.h"
#include "core/store/error_testutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/point_fs_testutil.h"
#include "engine/schema/db.h"
#include "engine/value/unicode.h"
#include "testing/testing.h"

namespace orvalin::drafts {
namespace {

using model::Addr;
using model::Lane;
using orvdb::nat::Nat;

// The model's copy of one draft. It has no time of change, because that cannot be predicted;
// expect_same compares the other fields together with the row number.
struct MDraft {
  Addr addr;
  std::string text;
  std::optional<std::string> base;
  DraftKind kind = DraftKind::Edit;
  bool conflict = false;
  std::string error;
};

// The model's copy of an offline realm. The transfer cannot be computed here, so it is taken over
// from the database's answer and must then stay the same until a renumber replaces it.
struct MRealm {
  std::string name;
  LocalState state = LocalState::pending;
  bool started = false;
  uint64_t suggest_realm = 0;
  std::string suggest_name;
  std::string message;
  std::string transfer;
};

// The drafts database as the operations describe it.
struct Model {
  std::map<uint64_t, MDraft> drafts;  // by row
  std::map<uint64_t, bool> subs;      // realm -> filled
  std::map<uint64_t, MRealm> locals;

  // Only the address counts, not the kind. A renumber onto a realm number that already has drafts
  // can leave two rows with one address; the ascending scan then settles on the lower row.
  std::optional<uint64_t> row_of(const Addr& a) const {
    for (const auto& [row, d] : drafts) {
      if (d.addr == a) return row;
    }
    return std::nullopt;
  }
  // One past the largest row, so gaps are not refilled: of rows 1, 2 and 3, removing 3 gives 3
  // again, while removing 2 gives 4.
  uint64_t next_row() const { return drafts.empty() ? 1 : drafts.rbegin()->first + 1; }

  // An existing draft keeps its row, base, kind and conflict flag; the base passed in counts only
  // for a new row. The error stays as long as the conflict does.
  void save(const Addr& a, const std::string& text, std::optional<std::string> base) {
    if (auto row = row_of(a)) {
      MDraft& d = drafts[*row];
      d.text = text;
      if (!d.conflict) d.error.clear();
      return;
    }
    drafts[next_row()] = MDraft{a, text, std::move(base), DraftKind::Edit, false, ""};
  }

  // "" when free, else the key of the refusal.
  std::string check_free(uint64_t realm, const std::string& name, std::optional<uint64_t> leave_out) const {
    const std::string key = orvdb::unicode::lower(name);
    // Number 0 counts as taken from the start, so it is refused even when there is no offline
    // realm.
    bool number = realm == 0, named = false;
    for (const auto& [r, l] : locals) {
      // A renumber leaves out its own realm, so keeping the number or the name is no clash with
      // itself.
      if (leave_out && r == *leave_out) continue;
      number |= r == realm;
      // Names clash regardless of case: "Alpha" and "ALPHA" are one name.
      named |= orvdb::unicode::lower(l.name) == key;
    }
    if (number && named) return "REALM_TAKEN.both_local";
    if (number) return "REALM_TAKEN.number_local";
    if (named) return "NAME_TAKEN.name_local";
    return "";
  }
};

// Cuts the parameters off: "NOT_FREE.local_change addr=R3 u2" becomes "NOT_FREE.local_change".
// Without a space, find returns npos and the whole text stays.
std::string key_of(const std::string& coded) { return coded.substr(0, coded.find(' ')); }

template <class T>
std::string outcome(const Result<T>& r) {
  // Success is the empty text, so a step whose want stays empty has to succeed.
  return r ? "" : key_of(error_test::coded(r));
}

// Both sides are written out as text in row order, so one comparison covers content, order and
// missing or extra rows. A failed ASSERT_ leaves only this function; run_model therefore asks
// HasFailure afterwards.
void expect_same(Drafts& d, const Model& m, const std::string& where) {
  auto entries = d.entries();
  ASSERT_TRUE(entries) << where << ": " << entries.error();
  std::ostringstream got, want;
  for (const auto& [row, x] : *entries) {
    // The brackets keep an empty base apart from no base, which prints as "-".
    got << row << " " << draft_key(x.addr, x.kind) << " [" << x.text << "] " << (x.base ? "[" + *x.base + "]" : "-")
        << " " << x.conflict << " [" << x.error << "]\n";
  }
  for (const auto& [row, x] : m.drafts) {
    want << row << " " << draft_key(x.addr, x.kind) << " [" << x.text << "] " << (x.base ? "[" + *x.base + "]" : "-")
         << " " << x.conflict << " [" << x.error << "]\n";
  }
  std::vector<uint64_t> subs, unfilled;
  for (const auto& [r, filled] : m.subs) {
    subs.push_back(r);
    if (!filled) unfilled.push_back(r);
  }
  EXPECT_EQ(d.subscriptions().value(), subs) << where;
  EXPECT_EQ(d.unfilled().value(), unfilled) << where;
  EXPECT_EQ(d.next_row().value(), m.next_row()) << where;
  auto locals = d.local_realms();
  ASSERT_TRUE(locals) << where;
  for (const LocalRealm& r : *locals) {
    got << "realm " << r.realm << " " << r.name << " " << state_name(r.state) << " " << r.started << " "
        << r.suggest_realm << " " << r.suggest_name << " [" << r.message << "] " << r.transfer << "\n";
  }
  for (const auto& [n, r] : m.locals) {
    want << "realm " << n << " " << r.name << " " << state_name(r.state) << " " << r.started << " "
         << r.suggest_realm << " " << r.suggest_name << " [" << r.message << "] " << r.transfer << "\n";
  }
  EXPECT_EQ(got.str(), want.str()) << where;
}

// Successful steps per operation, over all runs.
std::map<uint64_t, int> g_done;

// Each step applies one random operation to the database and to the model, then compares the
// outcome and the whole content. It stops at the first difference, since later steps would only
// repeat it.
void run_model(uint64_t seed, int steps) {
  orvtest::TempDir tmp;
  orvdb::platform::NoSyncFs nosync;
  // Declared before the handle, so it is still in place when the handle is destroyed.
  orvdb::platform::ScopedFs guard(nosync);
  std::mt19937_64 rng(seed);
  auto pick = [&rng](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  const char* names[] = {"Alpha", "beta", "ALPHA", "Gamma", "delta"};
  const char* texts[] = {"", "a", "b", "text", "{\"x\":1}"};
  auto addr = [&] {
    // Few values on purpose, so that operations often meet the same address: v is 2 or one of six
    // numbers from 100000000 to 300000001. With u 1 and lane NL, v 2 is also where a new offline
    // realm puts its first draft.
    const uint64_t v = pick(3) == 0 ? 2 : (pick(3) + 1) * 100000000 + pick(2);
    return Addr{pick(6) + 1, pick(3) + 1, v, pick(4) == 0 ? Lane::NR : Lane::NL};
  };
  // No text and an empty text both occur, because keep_mine and the base treat them as different
  // values.
  auto opt_text = [&]() -> std::optional<std::string> {
    if (pick(3) == 0) return std::nullopt;
    return std::string(texts[pick(5)]);
  };

  Model m;
  std::optional<Drafts> d;
  {
    auto opened = Drafts::open(tmp.path());
    ASSERT_TRUE(opened) << opened.error();
    d.emplace(std::move(*opened));
  }
  for (int step = 0; step < steps; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    // Operations 0 to 2 are all a save, which makes it three times as frequent as the others.
    const uint64_t op = pick(14);
    std::string got, want;
    if (op <= 2) {
      const Addr a = addr();
      const std::string t = texts[pick(5)];
      const auto base = opt_text();
      got = outcome(d->save(a, t, base));
      m.save(a, t, base);
    } else if (op == 3) {
      const Addr a = addr();
      const DraftKind k = static_cast<DraftKind>(pick(3));
      const std::string t = texts[pick(5)];
      got = outcome(d->save_pending(a, t, k));
      // A draft of any kind blocks the address, whichever kind is asked for.
      if (m.row_of(a)) {
        want = "NOT_FREE.local_change";
      } else {
        m.drafts[m.next_row()] = MDraft{a, t, std::nullopt, k, false, ""};
      }
    } else if (op == 4) {
      const Addr a = addr();
      auto r = d->remove(a);
      got = outcome(r);
      const auto row = m.row_of(a);
      if (r) {
        // Removing a draft that is not there succeeds and answers false.
        EXPECT_EQ(*r, row.has_value()) << where;
      }
      if (row) m.drafts.erase(*row);
    } else if (op == 5) {
      std::vector<std::pair<Addr, std::string>> cells;
      const uint64_t n = pick(4) + 1;
      for (uint64_t i = 0; i < n; ++i) cells.emplace_back(addr(), texts[pick(5)]);
      got = outcome(d->save_new_batch(cells));
      // One cell that has a draft, or an address given twice, refuses the whole batch. The model
      // then adds nothing, so a partly written batch would show up in expect_same.
      bool clash = false;
      for (size_t i = 0; i < cells.size(); ++i) {
        clash |= m.row_of(cells[i].first).has_value();
        for (size_t j = 0; j < i; ++j) clash |= cells[j].first == cells[i].first;
      }
      if (clash) {
        want = "NOT_FREE.local_change_batch";
      } else {
        // Taken once before the loop, since next_row moves with each row added; the cells get
        // consecutive rows in their order.
        const uint64_t first = m.next_row();
        for (size_t i = 0; i < cells.size(); ++i) m.drafts[first + i] = MDraft{cells[i].first, cells[i].second, std::nullopt, DraftKind::Edit, false, ""};
      }
    } else if (op == 6) {
      const Addr a = addr();
      const auto server = opt_text();
      const auto replacement = opt_text();
      got = outcome(d->keep_mine(a, server, replacement));
      const auto row = m.row_of(a);
      if (!row) {
        want = "NOT_FOUND.local_change";
      } else {
        MDraft& x = m.drafts[*row];
        if (replacement) x.text = *replacement;
        // The replacement is already in place here, and no server text counts as empty. With no
        // server text and the replacement "", the draft goes; with "a" it stays, without a base.
        if (x.text == server.value_or("")) {
          m.drafts.erase(*row);
        } else {
          x.base = server;
          x.conflict = false;
          x.error.clear();
        }
      }
    } else if (op == 7) {
      // What a refused send writes: a conflict with its error.
      const Addr a = addr();
      const auto row = m.row_of(a);
      if (row) {
        // Both unwraps rely on the comparison after the previous step, which showed that the
        // database holds this row. Starting from the stored draft changes nothing but conflict and
        // error.
        Draft x = d->get(a).value().value();
        x.conflict = pick(2) == 0;
        x.error = "{\"code\":\"CONFLICT\"}";
        got = outcome(d->write(*row, x));
        m.drafts[*row].conflict = x.conflict;
        m.drafts[*row].error = x.error;
      }
    } else if (op == 8) {
      const uint64_t r = pick(7);
      if (pick(2) == 0) {
        got = outcome(d->subscribe(r));
        if (r == 0) {
          want = "INVALID.realm_min_1";
        } else {
          // Subscribing again must not turn a filled realm back into an unfilled one, so an
          // existing entry is left alone.
          m.subs.try_emplace(r, false);
        }
      } else {
        got = outcome(d->mark_filled(r));
        // The check is needed because operator[] would add a subscription, while marking an
        // unsubscribed realm changes nothing.
        if (m.subs.count(r)) m.subs[r] = true;
      }
    } else if (op == 9) {
      const uint64_t r = pick(7);
      const std::string name = names[pick(5)];
      auto created = d->create_local_realm(r, name, {});
      got = outcome(created);
      // Asked before the model adds the realm, which would otherwise clash with itself.
      want = m.check_free(r, name, std::nullopt);
      if (want.empty()) {
        MRealm x;
        x.name = name;
        x.transfer = created ? created->transfer : "";
        m.locals[r] = x;
        // Unlike subscribe, creating a realm sets an existing subscription back to unfilled.
        m.subs[r] = false;
        // Follows the rules of a save: a draft already at this address keeps its row, base and
        // kind and takes the new text.
        m.save(Addr{r, 1, 2, Lane::NL}, structure::Head{}.to_json("orvalin-ubahn-1", "a").value(), std::nullopt);
      }
    } else if (op == 10) {
      const uint64_t from = pick(7), to = pick(7);
      const std::string name = names[pick(5)];
      auto moved = d->renumber_local_realm(from, to, name, {});
      got = outcome(moved);
      auto it = m.locals.find(from);
      // The refusals have an order: an unknown realm first, then a started transfer with a changed
      // number, then a clash. A started realm may still change its name under the same number.
      if (it == m.locals.end()) {
        want = "NOT_FOUND.local_realm";
      } else if (it->second.started && to != from) {
        want = "INVALID.local_realm_transferring";
      } else {
        want = m.check_free(to, name, from);
      }
      if (want.empty()) {
        // A copy, because erasing the old entry ends the iterator.
        MRealm x = it->second;
        if (moved) {
          // A started transfer keeps its identifier; one that has not started gets a new one.
          EXPECT_EQ(moved->transfer == x.transfer, x.started) << where;
          x.transfer = moved->transfer;
        }
        x.name = name;
        x.state = LocalState::pending;
        x.suggest_realm = 0;
        x.suggest_name.clear();
        x.message.clear();
        m.locals.erase(from);
        m.locals[to] = x;
        // The drafts keep their rows and change only the realm in their address. A subscription
        // moves along and becomes unfilled, but none is made where there was none.
        if (to != from) {
          for (auto& [row, dr] : m.drafts) {
            if (dr.addr.realm == from) dr.addr.realm = to;
          }
          if (m.subs.erase(from) != 0) m.subs[to] = false;
        }
      }
    } else if (op == 11) {
      const uint64_t r = pick(7);
      auto dropped = d->drop_local_realm(r);
      got = outcome(dropped);
      const bool had = m.locals.erase(r) != 0;
      if (dropped) {
        EXPECT_EQ(*dropped, had) << where;
      }
      // Drafts go only with a realm that was offline; those under any other number stay, and so
      // does the subscription.
      if (had) std::erase_if(m.drafts, [r](const auto& e) { return e.second.addr.realm == r; });
    } else if (op == 12) {
      const uint64_t r = pick(7);
      const LocalState s = static_cast<LocalState>(pick(3));
      got = outcome(d->set_local_state(r, s));
      auto it = m.locals.find(r);
      if (it == m.locals.end()) {
        want = "NOT_FOUND.local_realm";
      } else if (s == LocalState::proposal) {
        // A proposal cannot be set this way, as it needs its suggestions; save_realm writes those
        // together. An unknown realm is reported first.
        want = "INVALID.local_state_proposal";
      } else {
        it->second.state = s;
        it->second.message.clear();
      }
    } else {
      // What the synchronisation writes: started, or refused with suggestions.
      const uint64_t r = pick(7);
      auto it = m.locals.find(r);
      if (it != m.locals.end()) {
        LocalRealm x = d->local_realm(r).value().value();
        if (pick(2) == 0) {
          x.started = true;
          x.message.clear();
        } else {
          x.state = LocalState::proposal;
          x.suggest_realm = r + 10;
          x.suggest_name = "Vorschlag";
          x.message = "{\"code\":\"NAME_TAKEN\"}";
        }
        got = outcome(d->save_realm(x));
        it->second.started = x.started;
        it->second.state = x.state;
        it->second.suggest_realm = x.suggest_realm;
        it->second.suggest_name = x.suggest_name;
        it->second.message = x.message;
      }
    }
    ASSERT_EQ(got, want) << where << " op " << op;
    if (got.empty()) ++g_done[op];
    expect_same(*d, m, where);
    if (::testing::Test::HasFailure()) return;
    // About every 25th step the handle is closed and replaced, so the rest of the run works on
    // what the file holds.
    if (pick(25) == 0) {
      ASSERT_TRUE(std::move(*d).close());
      d.reset();
      auto opened = Drafts::open(tmp.path());
      ASSERT_TRUE(opened) << opened.error();
      d.emplace(std::move(*opened));
      expect_same(*d, m, where + " after reopening");
    }
  }
  ASSERT_TRUE(std::move(*d).close());
  d.reset();
  auto opened = Drafts::open(tmp.path());
  ASSERT_TRUE(opened) << opened.error();
  expect_same(*opened, m, "seed " + std::to_string(seed) + " at the end");
}

// Four runs make 1000 steps, about 71 for each operation number, and the counts add up over the
// seeds.
TEST(DraftsModel, RandomRunsMatchTheModel) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    run_model(seed, 250);
    if (HasFailure()) return;
  }
  // Every operation succeeded somewhere (the runs reach the interesting paths).
  for (uint64_t op = 0; op < 14; ++op) EXPECT_GT(g_done[op], 0) << "operation " << op;
}

}  // namespace
}  // namespace orvalin::drafts
