/*
 * Folds a stretch of the journal into one row for each changed realm, u-Bahn or cell, with the
 * number of changes, the users and the last time. compute finds the start from a sequence number
 * or a time, copies at most one window of entries, drops accompanying head writes and what the
 * user may not read, and groups the rest by key. It then reads the journal before the window to
 * tell new targets from changed ones, and looks up titles. diff_fields turns the result into named
 * values.
 */
#include "core/docs/diff.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/store/index.h"

namespace orvalin::diff {

using model::JournalEntry;
using model::Lane;
using model::Op;
using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// Stops at the greatest value instead of wrapping, since a wrapped window end would lie before its
// start.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

bool writes_cell(const JournalEntry& e) { return e.op == Op::put || e.op == Op::delete_; }

// Subtracts the smaller from the greater, because unsigned values would wrap if a later entry
// carried an earlier time.
bool close_in_time(uint64_t a, uint64_t b) { return (a > b ? a - b : b - a) <= kFoldMs; }

// Reads entries first..last (both included) as one scan; `take` returns
// false to stop. Returns whether the journal ended before `last`.
template <class Take>
Result<bool> read_range(store::Store& s, uint64_t first, uint64_t last, Take take) {
  if (last < first) return false;
  // The scan starts after the number it is given, so `first` must be at least 1. If nothing is
  // read, this value still counts as ending before `last`.
  uint64_t seen = first - 1;
  bool stopped = false;
  auto scanned = s.journal_each(first - 1, last - first + 1, [&](const JournalEntry& e) -> Result<void> {
    seen = e.seq;
    if (take(e)) return {};
    stopped = true;
    // An error is how the callback breaks off the scan. `stopped` is tested before the result, so
    // this error is dropped there.
    return fail(error::Error::msg("INTERNAL"));  // never leaves read_range
  });
  if (stopped) return false;
  if (!scanned) return fail(std::move(scanned.error()));
  return seen < last;
}

}  // namespace

std::string_view target_name(Target t) {
  switch (t) {
    case Target::realm: return "realm";
    case Target::ubahn: return "ubahn";
    case Target::cell: return "cell";
  }
  return "cell";
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::new_: return "new";
    case Kind::changed: return "changed";
    case Kind::deleted: return "deleted";
  }
  return "changed";
}

// The order of the tests matters: in the heads realm u is the number of the realm described, so
// such an entry must not pass as a u-Bahn or cell. Fields a target does not need are set to 0,
// which makes all entries of one target share a key. Other cells below the first anchor have no
// target.
std::optional<Key> classify(const JournalEntry& e) {
  if (e.op == Op::hidden) return std::nullopt;
  if (e.op == Op::realm_create) return Key{Target::realm, e.addr.realm, 0, 0, Lane::NL};
  if (e.addr.realm == store::kHeadsRealm) return Key{Target::realm, e.addr.u, 0, 0, Lane::NL};
  if (e.addr.lane == Lane::NL && e.addr.v == store::kUHeadV) return Key{Target::ubahn, e.addr.realm, e.addr.u, 0, Lane::NL};
  if (e.addr.v >= store::kAnchorStride) return Key{Target::cell, e.addr.realm, e.addr.u, e.addr.v, e.addr.lane};
  return std::nullopt;
}

// Tells whether a head was written only along with other work: one of the next two entries is a
// write by the same user, close in time and in the same realm. For a u-Bahn it must be a cell of
// that u-Bahn; for a realm, a cell or a u-Bahn head will do. So a head put followed at once by a
// cell put leaves only the cell's row. An unsuitable first entry does not end the search.
bool bookkeeping(std::span<const JournalEntry> rest, const JournalEntry& entry, const Key& target) {
  for (size_t i = 0; i < rest.size() && i < 2; ++i) {
    const JournalEntry& next = rest[i];
    if (next.user != entry.user || !close_in_time(next.ts_ms, entry.ts_ms) || !writes_cell(next)) continue;
    const std::optional<Key> k = classify(next);
    if (!k || k->realm != target.realm) continue;
    if (target.target == Target::ubahn) {
      if (k->target == Target::cell && k->u == target.u) return true;
    } else if (target.target == Target::realm) {
      if (k->target == Target::cell || k->target == Target::ubahn) return true;
    }
  }
  return false;
}

// Binary search for the first entry not older than `ms`, relying on times that rise with the
// sequence. With times 10, 20, 30 and ms = 20 it tries entry 2, then entry 1, and returns 2. When
// every entry is older, the result is one past the head.
Result<uint64_t> first_seq_at(store::Store& s, uint64_t ms) {
  const uint64_t head = s.journal_head();
  if (head == 0) return uint64_t{1};
  uint64_t lo = 1, hi = head + 1;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    ORV_ASSIGN(std::vector<JournalEntry> one, s.journal_since(mid - 1, 1));
    if (!one.empty() && one.front().ts_ms < ms) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

Result<Diff> compute(store::Store& s, const Query& q, std::string_view user_name, const model::User& user,
                     const RealmList& realm_list) {
  Diff d;
  // `since` is the last entry already known, so reading starts one after it.
  uint64_t start = q.since && *q.since < UINT64_MAX ? *q.since + 1 : 1;
  if (q.from_ms) {
    ORV_ASSIGN(uint64_t at, first_seq_at(s, *q.from_ms));
    // With both bounds given, the later start wins.
    start = std::max(start, at);
  }
  const uint64_t head = s.journal_head();
  d.journal_head = head;
  if (head < start) return d;

  const uint64_t window_last = sat_add(start, kWindow - 1);
  const uint64_t last = std::min(head, window_last);
  std::vector<JournalEntry> taken;
  bool stopped = false;
  // Reading ends at the first entry later than `to_ms`. The entries are copied because the
  // bookkeeping test has to look ahead.
  ORV_ASSIGN(bool ended_early, read_range(s, start, last, [&](const JournalEntry& e) {
               if (q.to_ms && e.ts_ms > *q.to_ms) {
                 stopped = true;
                 return false;
               }
               taken.push_back(e);
               return true;
             }));
  const bool reached_end = !taken.empty() && taken.back().seq >= last;
  // True only if the window size ended the reading, not the time bound or the end of the journal.
  d.truncated = window_last < head && reached_end && !stopped && !ended_early;
  // The last entry read, even if it is filtered out below, so that continuing from here does not
  // read it again.
  const uint64_t to_seq = taken.empty() ? 0 : taken.back().seq;

  std::map<uint64_t, bool> readable;
  // Holds positions and not pointers, because `rows` moves its elements as it grows.
  std::map<Key, size_t> row_of;
  std::vector<Row> rows;
  for (size_t i = 0; i < taken.size(); ++i) {
    const JournalEntry& e = taken[i];
    const std::optional<Key> key = classify(e);
    if (!key) continue;
    const bool head_put = e.op == Op::put && (key->target == Target::realm || key->target == Target::ubahn);
    // Tested before the filters, on the unfiltered entries, so that the following write is seen
    // even if it gets no row itself.
    if (head_put && bookkeeping(std::span<const JournalEntry>(taken).subspan(i + 1), e, *key)) continue;

    const uint64_t realm = key->realm;
    if (!q.realms.empty() && std::find(q.realms.begin(), q.realms.end(), realm) == q.realms.end()) continue;
    // A mere count leaves these two realms out, so it can be lower than the number of rows of a
    // full query.
    if (q.count_only && (realm == store::kSnapshotRealm || realm == store::kExportRealm)) continue;
    auto known = readable.find(realm);
    if (known == readable.end()) {
      // Rights are asked once for each realm. Entries of an unreadable realm are passed over
      // without an error.
      ORV_ASSIGN(auto rw, s.rights(user, realm));
      known = readable.emplace(realm, rw.first).first;
    }
    if (!known->second) continue;
    if (q.exclude_self && e.user == user_name) continue;
    if (q.only_self && e.user != user_name) continue;

    auto [it, fresh] = row_of.emplace(*key, rows.size());
    if (fresh) {
      Row r;
      r.key = *key;
      r.first_seq = e.seq;
      rows.push_back(std::move(r));
    }
    Row& r = rows[it->second];
    r.count += 1;
    r.last_seq = e.seq;
    r.last_ms = e.ts_ms;
    // Overwritten by every entry, so the last one decides: a cell deleted and then put again is
    // changed.
    r.kind = e.op == Op::delete_ ? Kind::deleted : Kind::changed;
    if (std::find(r.users.begin(), r.users.end(), e.user) == r.users.end()) r.users.push_back(e.user);
  }

  d.count = rows.size();
  // Without rows to fill in, the costly steps below are skipped, and the sequence bounds keep
  // their defaults.
  if (rows.empty() || q.count_only) return d;
  d.from_seq = start;
  d.to_seq = to_seq;

  // Targets already changed before the window are not new. Reading stops
  // once every row's target has been seen.
  std::set<Key> before;
  if (start > 1) {
    ORV_TRY(read_range(s, 1, start - 1, [&](const JournalEntry& e) {
      if (const std::optional<Key> key = classify(e); key && row_of.count(*key) != 0) before.insert(*key);
      // A target that is really new never turns up here, so one such row makes the scan run
      // through to start - 1.
      return before.size() < row_of.size();
    }));
  }

  // Titles of cells are read in address order: neighbours share blocks.
  std::vector<Row*> cells;
  for (Row& r : rows) {
    // These pointers hold because `rows` no longer grows; the final sort has to wait until they
    // are done with. Deleted cells have no text to read.
    if (r.key.target == Target::cell && r.kind != Kind::deleted) cells.push_back(&r);
  }
  std::sort(cells.begin(), cells.end(), [](const Row* a, const Row* b) { return a->key < b->key; });
  for (Row* r : cells) {
    ORV_ASSIGN(std::optional<std::string> text, s.get_text(model::Addr{r->key.realm, r->key.u, r->key.v, r->key.lane}));
    if (text) r->title = std::string(index::first_line(*text));
  }

  std::optional<std::vector<std::pair<uint64_t, std::string>>> realm_names;
  std::map<uint64_t, std::vector<structure::UBahn>> ubahns;
  for (Row& r : rows) {
    // A deletion stays a deletion even if the target first appeared in the window. A cell put at
    // 60 and 70 with a start of 50 is new, but with an earlier put at 40 it is changed.
    if (r.kind != Kind::deleted && before.count(r.key) == 0) r.kind = Kind::new_;
    switch (r.key.target) {
      case Target::realm: {
        // The list is fetched only when a realm row needs it, and then once. Unlike with the
        // u-Bahns, a failure here fails the whole call.
        if (!realm_names) {
          auto listed = realm_list ? realm_list() : Result<std::vector<std::pair<uint64_t, std::string>>>{};
          if (!listed) return fail(std::move(listed.error()));
          realm_names = std::move(*listed);
        }
        for (const auto& entry : *realm_names) {
          if (entry.first == r.key.realm) r.title = entry.second;
        }
        break;
      }
      case Target::ubahn: {
        auto found = ubahns.find(r.key.realm);
        // A failed listing is remembered as an empty one, so it is not tried again for the next
        // row.
        if (found == ubahns.end()) {
          auto listed = s.ubahn_list(r.key.realm);
          // A realm whose listing fails only loses its u-Bahn titles.
          found = ubahns.emplace(r.key.realm, listed ? std::move(*listed) : std::vector<structure::UBahn>{}).first;
        }
        for (const structure::UBahn& b : found->second) {
          if (b.u == r.key.u) r.title = b.short_;
        }
        break;
      }
      case Target::cell:
        break;
    }
  }
  // Newest change first. An entry belongs to one row only, so no two rows tie.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.last_seq > b.last_seq; });
  d.rows = std::move(rows);
  return d;
}

Dict diff_fields(const Diff& d) {
  List rows;
  rows.reserve(d.rows.size());
  for (const Row& r : d.rows) {
    List users;
    for (const std::string& u : r.users) users.emplace_back(u);
    // Only cells have an anchor: v = 200000003 gives 2, and other targets give 0.
    const uint64_t anchor = r.key.target == Target::cell ? r.key.v / store::kAnchorStride : 0;
    rows.emplace_back(Dict{{"target", Val(target_name(r.key.target))},
                           {"kind", Val(kind_name(r.kind))},
                           {"realm", Val(r.key.realm)},
                           {"u", Val(r.key.u)},
                           {"v", Val(r.key.v)},
                           {"lane", Val(r.key.lane.name())},
                           {"anchor", Val(anchor)},
                           {"count", Val(r.count)},
                           {"first_seq", Val(r.first_seq)},
                           {"last_seq", Val(r.last_seq)},
                           {"last_ms", Val(r.last_ms)},
                           {"users", Val(std::move(users))},
                           {"title", Val(r.title)}});
  }
  return Dict{{"rows", Val(std::move(rows))},
              {"from_seq", Val(d.from_seq)},
              {"to_seq", Val(d.to_seq)},
              {"journal_head", Val(d.journal_head)},
              {"truncated", Val(d.truncated)},
              {"count", Val(d.count)}};
}

}  // namespace orvalin::diff
