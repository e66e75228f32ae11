#include "core/client/sync.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/protocol/request.h"
#include "engine/value/crypto.h"
#include "engine/value/val.h"

namespace orvalin::drafts {
namespace {

using error::Error;
using error::ErrorInfo;
using model::Addr;

constexpr std::string_view kNotFreeKey = "NOT_FREE.local_change";

std::string category(const Error& e) { return ErrorInfo::from(e).code; }

bool is_conflict(const std::string& code) { return code == "CONFLICT" || code == "OLD_VERSION"; }
bool is_taken(const std::string& code) { return code == "REALM_TAKEN" || code == "NAME_TAKEN"; }

uint64_t anchor_of(uint64_t v) { return v / kAnchorSpan; }
constexpr uint64_t kMaxAnchor = std::numeric_limits<uint64_t>::max() / kAnchorSpan;

// Bytes the text takes inside a frame (escapes counted), without quotes.
uint64_t encoded_len(std::string_view text) {
  std::string out;
  orvdb::val::json_str_mode(out, text, false);
  return out.size() >= 2 ? out.size() - 2 : 0;
}

// ---- Phase 1 ----

// Hands one pending offline realm over; an error is this realm's failure.
Result<void> hand_over(session::Session& session, Drafts& drafts, const LocalRealm& r0) {
  ORV_ASSIGN(auto entries, drafts.realm_cells(r0.realm));
  std::vector<store::TransferCell> cells;
  cells.reserve(entries.size());
  for (auto& e : entries) {
    cells.push_back(store::TransferCell{e.second.addr.u, e.second.addr.v, e.second.addr.lane, std::move(e.second.text)});
  }
  std::vector<std::vector<store::TransferCell>> chunks = transfer_chunks(std::move(cells));

  auto first = session.transfer_realm(r0.realm, r0.name, r0.transfer, !r0.started, chunks[0]);
  if (!first && !r0.started && category(first.error()) == "REALM_TAKEN") {
    // Perhaps our own earlier run created it and was cut before it noted so.
    auto again = session.transfer_realm(r0.realm, r0.name, r0.transfer, false, chunks[0]);
    if (again) first = std::move(again);
  }
  if (!first) return fail(std::move(first.error()));

  if (!r0.started) {
    ORV_ASSIGN(std::optional<LocalRealm> now, drafts.local_realm(r0.realm));
    LocalRealm rec = now ? std::move(*now) : r0;
    rec.started = true;
    rec.message.clear();
    ORV_TRY(drafts.save_realm(rec));
  }
  for (size_t i = 1; i < chunks.size(); ++i) {
    ORV_TRY(session.transfer_realm(r0.realm, r0.name, r0.transfer, false, chunks[i]));
  }
  ORV_TRY(drafts.drop_local_realm(r0.realm));
  return {};
}

// Counts the items of one phase for the progress report: an item counts
// when its turn comes, the phase's end reports all of them. A phase without
// items reports nothing.
class Counter {
 public:
  Counter(const progress::Report& report, std::string_view phase, uint64_t total)
      : report_(report), phase_(phase), total_(total) {}
  void next() {
    if (total_ > 0) progress::tell(report_, phase_, done_++, total_);
  }
  void end() {
    if (total_ > 0) progress::tell(report_, phase_, total_, total_);
  }

 private:
  const progress::Report& report_;
  std::string_view phase_;
  uint64_t total_;
  uint64_t done_ = 0;
};

// Phase 1; true when the connection was lost.
Result<bool> send_realms(session::Session& session, Drafts& drafts, SyncResult& out, const progress::Report& report) {
  ORV_ASSIGN(std::vector<LocalRealm> realms, drafts.local_realms());
  auto pending = [](const LocalRealm& r) { return r.state == LocalState::pending; };
  Counter count(report, "realms", static_cast<uint64_t>(std::count_if(realms.begin(), realms.end(), pending)));
  for (const LocalRealm& r0 : realms) {
    if (r0.state != LocalState::pending) continue;
    count.next();
    auto outcome = hand_over(session, drafts, r0);
    if (outcome) {
      out.realms_sent.emplace_back(r0.realm, r0.name);
      continue;
    }
    const Error& e = outcome.error();
    ErrorInfo info = ErrorInfo::from(e);
    if (is_taken(info.code) && !r0.started) {
      ORV_ASSIGN(store::RealmCheck check, session.realm_check(r0.realm, r0.name));
      ORV_ASSIGN(std::optional<LocalRealm> now, drafts.local_realm(r0.realm));
      LocalRealm rec = now ? std::move(*now) : r0;
      rec.state = LocalState::proposal;
      rec.suggest_realm = check.suggest_realm;
      rec.suggest_name = check.suggest_name;
      rec.message = info.to_json();
      ORV_TRY(drafts.save_realm(rec));
      out.realms_proposed.push_back(std::move(rec));
      continue;
    }
    const bool lost = connection_lost(e);
    ORV_ASSIGN(std::optional<LocalRealm> now, drafts.local_realm(r0.realm));
    if (now) {
      now->message = info.to_json();
      ORV_TRY(drafts.save_realm(*now));
    }
    out.realms_failed.emplace_back(r0.realm, std::move(info));
    if (lost) return true;
  }
  count.end();
  return false;
}

// ---- Drafts that follow a new anchor or version ----

// The drafts of one run by row, kept equal to what the database holds.
using Rows = std::map<uint64_t, Draft>;

bool waits_on_not_free(const Draft& d) {
  if (!d.conflict) return false;
  std::optional<ErrorInfo> info = d.error_info();
  return info && info->key == kNotFreeKey;
}

// A new anchor of (realm, u, anchor) still to be created.
bool anchor_pending(const Rows& rows, uint64_t realm, uint64_t u, uint64_t anchor) {
  for (const auto& [row, d] : rows) {
    if (d.kind == DraftKind::NewAnchor && d.addr.realm == realm && d.addr.u == u && anchor_of(d.addr.v) == anchor) {
      return true;
    }
  }
  return false;
}

// A new version at (realm, u, v) still to be created.
bool version_pending(const Rows& rows, uint64_t realm, uint64_t u, uint64_t v) {
  for (const auto& [row, d] : rows) {
    if (d.kind == DraftKind::NewVersion && d.addr.realm == realm && d.addr.u == u && d.addr.v == v) return true;
  }
  return false;
}

// Whether the draft belongs to a new anchor or version that is not on the
// server yet (its own creation draft excepted).
bool awaits_creation(const Rows& rows, uint64_t self, const Draft& d) {
  for (const auto& [row, o] : rows) {
    if (row == self || o.addr.realm != d.addr.realm || o.addr.u != d.addr.u) continue;
    if (o.kind == DraftKind::NewAnchor && anchor_of(o.addr.v) == anchor_of(d.addr.v)) return true;
    if (o.kind == DraftKind::NewVersion && o.addr.v == d.addr.v) return true;
  }
  return false;
}

std::optional<uint64_t> row_at(const Rows& rows, const Addr& a) {
  for (const auto& [row, d] : rows) {
    if (d.addr == a) return row;
  }
  return std::nullopt;
}

// The moves of one readdressing: row -> new address.
using Moves = std::map<uint64_t, Addr>;

// Moves every draft of `rows` that `pick` selects by `shift`, first parking
// a pending creation that sits where they go; drafts whose new address is
// taken by anything else stay, marked NOT_FREE. `sent` is the created
// draft's row (gone after the commit). Fills `changed` with the rewrites.
template <class Pick, class Shift, class Occupant, class Park>
Result<void> plan_moves(const Rows& rows, uint64_t sent, Pick pick, Shift shift, Occupant pending_at, Park park,
                        std::map<uint64_t, Draft>& changed) {
  Moves moves;
  for (const auto& [row, d] : rows) {
    if (row == sent || !pick(d)) continue;
    ORV_ASSIGN(Addr to, shift(d.addr));
    moves.emplace(row, to);
  }
  // A pending creation in the way holds only predicted numbers: park it
  // above every number in use, where nothing can collide.
  std::set<uint64_t> parked;
  for (const auto& [row, to] : moves) {
    std::optional<uint64_t> occ = row_at(rows, to);
    if (!occ || moves.count(*occ) != 0 || parked.count(*occ) != 0) continue;
    if (!pending_at(to)) continue;
    ORV_TRY(park(to, changed, parked));
  }
  for (const auto& [row, to] : moves) {
    Draft d = rows.at(row);
    std::optional<uint64_t> occ = row_at(rows, to);
    const bool blocked = occ && moves.count(*occ) == 0 && parked.count(*occ) == 0;
    if (blocked) {
      d.conflict = true;
      d.error = ErrorInfo::of(kNotFreeKey, {{"addr", to.to_string()}}).to_json();
    } else {
      d.addr = to;
    }
    changed[row] = std::move(d);
  }
  return {};
}

// After the server created the anchor or version of draft `row` at `server_v`:
// the rewrites that make the other drafts follow it.
Result<std::map<uint64_t, Draft>> follow(const Rows& rows, uint64_t row, const Draft& made, uint64_t server_v) {
  std::map<uint64_t, Draft> changed;
  if (server_v == made.addr.v) return changed;
  const uint64_t realm = made.addr.realm, u = made.addr.u;
  const bool anchor = made.kind == DraftKind::NewAnchor;
  const uint64_t from_anchor = anchor_of(made.addr.v), to_anchor = anchor_of(server_v);

  // Largest anchor number and, per anchor, largest offset among the drafts
  // of the u-Bahn: the parking places lie above them.
  uint64_t top_anchor = to_anchor;
  std::map<uint64_t, uint64_t> top_offset;
  for (const auto& [r, d] : rows) {
    if (d.addr.realm != realm || d.addr.u != u) continue;
    top_anchor = std::max(top_anchor, anchor_of(d.addr.v));
    uint64_t& t = top_offset[anchor_of(d.addr.v)];
    t = std::max(t, d.addr.v % kAnchorSpan);
  }

  auto in_ubahn = [realm, u](const Draft& d) { return d.addr.realm == realm && d.addr.u == u; };
  if (anchor) {
    auto pick = [&](const Draft& d) { return in_ubahn(d) && anchor_of(d.addr.v) == from_anchor; };
    auto shift = [&](const Addr& a) {
      return Addr::new_(realm, u, to_anchor * kAnchorSpan + a.v % kAnchorSpan, a.lane);
    };
    auto pending_at = [&](const Addr& a) { return anchor_pending(rows, realm, u, anchor_of(a.v)); };
    auto park = [&](const Addr& a, std::map<uint64_t, Draft>& ch, std::set<uint64_t>& parked) -> Result<void> {
      const uint64_t occupied = anchor_of(a.v);
      if (top_anchor >= kMaxAnchor) return fail(Error::msg("INVALID.anchor_numbers"));
      const uint64_t spot = ++top_anchor;
      for (const auto& [r, d] : rows) {
        if (!in_ubahn(d) || anchor_of(d.addr.v) != occupied) continue;
        Draft moved = d;
        ORV_ASSIGN(moved.addr, Addr::new_(realm, u, spot * kAnchorSpan + d.addr.v % kAnchorSpan, d.addr.lane));
        ch[r] = std::move(moved);
        parked.insert(r);
      }
      return {};
    };
    ORV_TRY(plan_moves(rows, row, pick, shift, pending_at, park, changed));
  } else {
    const uint64_t from_v = made.addr.v;
    auto pick = [&](const Draft& d) { return in_ubahn(d) && d.addr.v == from_v; };
    auto shift = [&](const Addr& a) { return Addr::new_(realm, u, server_v, a.lane); };
    auto pending_at = [&](const Addr& a) { return version_pending(rows, realm, u, a.v); };
    auto park = [&](const Addr& a, std::map<uint64_t, Draft>& ch, std::set<uint64_t>& parked) -> Result<void> {
      const uint64_t occupied = a.v;
      uint64_t& top = top_offset[to_anchor];
      if (top + 1 >= kAnchorSpan) return fail(Error::msg("INVALID.versions_full", {{"anchor", std::to_string(to_anchor)}}));
      const uint64_t spot = to_anchor * kAnchorSpan + (++top);
      for (const auto& [r, d] : rows) {
        if (!in_ubahn(d) || d.addr.v != occupied) continue;
        Draft moved = d;
        ORV_ASSIGN(moved.addr, Addr::new_(realm, u, spot, d.addr.lane));
        ch[r] = std::move(moved);
        parked.insert(r);
      }
      return {};
    };
    ORV_TRY(plan_moves(rows, row, pick, shift, pending_at, park, changed));
  }
  return changed;
}

// ---- Phase 2 ----

Result<bool> send_new(session::Session& session, Drafts& drafts, SyncResult& out, const progress::Report& report) {
  ORV_ASSIGN(auto entries, drafts.entries());
  ORV_ASSIGN(std::vector<LocalRealm> locals, drafts.local_realms());
  std::set<uint64_t> offline;
  for (const LocalRealm& r : locals) offline.insert(r.realm);

  Rows rows;
  std::vector<std::pair<uint64_t, Draft>> queue;
  for (auto& e : entries) {
    if (offline.count(e.second.addr.realm) != 0) continue;
    if (e.second.kind != DraftKind::Edit) queue.push_back(e);
    rows.emplace(e.first, std::move(e.second));
  }
  std::stable_sort(queue.begin(), queue.end(), [](const auto& a, const auto& b) {
    const Draft& x = a.second;
    const Draft& y = b.second;
    return std::make_tuple(x.kind == DraftKind::NewVersion, x.addr.realm, x.addr.u, x.addr.v) <
           std::make_tuple(y.kind == DraftKind::NewVersion, y.addr.realm, y.addr.u, y.addr.v);
  });

  Counter count(report, "anchors", queue.size());
  for (const auto& q : queue) {
    count.next();
    const uint64_t row = q.first;
    auto it = rows.find(row);
    if (it == rows.end()) continue;
    Draft d = it->second;  // as readdressed so far in this run
    if (waits_on_not_free(d)) continue;
    // A version of an anchor that is not on the server yet waits for it.
    if (d.kind == DraftKind::NewVersion && anchor_pending(rows, d.addr.realm, d.addr.u, anchor_of(d.addr.v))) continue;

    Result<orvdb::val::Val> reply = [&]() -> Result<orvdb::val::Val> {
      if (d.kind == DraftKind::NewAnchor) {
        protocol::req::AnchorCreate req;
        req.realm = d.addr.realm;
        req.u = d.addr.u;
        req.text = d.text;
        return session.execute(std::move(req));
      }
      protocol::req::VersionCreate req;
      req.realm = d.addr.realm;
      req.u = d.addr.u;
      req.anchor = anchor_of(d.addr.v);
      req.text = d.text;
      return session.execute(std::move(req));
    }();
    Result<uint64_t> v = reply ? protocol::get_u64(*reply, "v") : Result<uint64_t>(fail(std::move(reply.error())));
    if (!v) {
      const bool lost = connection_lost(v.error());
      ErrorInfo info = ErrorInfo::from(v.error());
      d.error = info.to_json();
      ORV_TRY(drafts.write(row, d));
      it->second = d;
      out.failed.emplace_back(d.addr, std::move(info));
      if (lost) return true;
      continue;
    }
    ORV_ASSIGN(auto changed, follow(rows, row, d, *v));
    std::vector<std::pair<uint64_t, Draft>> rewrite(changed.begin(), changed.end());
    ORV_TRY(drafts.remove_and_write(row, rewrite));
    rows.erase(row);
    for (auto& [r, nd] : changed) rows[r] = std::move(nd);
    ORV_ASSIGN(Addr made, Addr::new_(d.addr.realm, d.addr.u, *v, model::Lane::NL));
    out.sent.emplace_back(made, 0);
  }
  count.end();
  return false;
}

// ---- Phase 3 ----

constexpr std::string_view kChangedKey = "CONFLICT.cell_changed";

// Whether the server's cell already holds the draft's text (no text for an
// emptied cell).
Result<bool> server_holds(session::Session& session, const Draft& d) {
  ORV_ASSIGN(std::optional<std::string> current, session.get_text(d.addr));
  return d.text.empty() ? !current.has_value() : current == d.text;
}

Result<void> send_edits(session::Session& session, Drafts& drafts, SyncResult& out, const progress::Report& report) {
  ORV_ASSIGN(std::vector<LocalRealm> locals, drafts.local_realms());
  std::set<uint64_t> offline;
  for (const LocalRealm& r : locals) offline.insert(r.realm);
  ORV_ASSIGN(auto entries, drafts.entries());
  Rows rows;
  for (const auto& e : entries) rows.emplace(e.first, e.second);

  auto sendable = [&offline](const Draft& d) { return d.kind == DraftKind::Edit && offline.count(d.addr.realm) == 0; };
  const auto edits = std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return sendable(e.second); });
  Counter count(report, "edits", static_cast<uint64_t>(edits));
  for (auto& [row, d] : entries) {
    if (!sendable(d)) continue;
    count.next();
    if (waits_on_not_free(d) || awaits_creation(rows, row, d)) continue;

    std::optional<store::Expect> expect = store::Expect::absent();
    if (d.base) {
      const std::string& b = *d.base;
      expect = store::Expect::sha256(orvdb::crypto::sha256_hex(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
    }
    Result<uint64_t> seq = uint64_t{0};
    if (!d.text.empty()) {
      seq = session.put_text_if(d.addr, d.text, expect);
    } else if (d.base) {
      seq = session.delete_if(d.addr, expect);
    }
    if (!seq && ErrorInfo::from(seq.error()).key == kChangedKey) {
      // A run cut after the server's commit left the draft behind: what the
      // server holds now is the edit itself, which needs no second write.
      Result<bool> held = server_holds(session, d);
      if (held && *held) seq = uint64_t{0};
    }

    std::optional<Error> err;
    if (seq) {
      auto removed = drafts.remove_row(row);
      if (removed) {
        out.sent.emplace_back(d.addr, *seq);
        continue;
      }
      err = std::move(removed.error());
    } else {
      const std::string code = category(seq.error());
      Draft stored = d;
      stored.conflict = is_conflict(code);
      stored.error = ErrorInfo::from(seq.error()).to_json();
      auto written = drafts.write(row, stored);
      err = written ? std::move(seq.error()) : std::move(written.error());
    }

    ErrorInfo info = ErrorInfo::from(*err);
    if (is_conflict(info.code)) {
      out.conflicts.emplace_back(d.addr, std::move(info));
      continue;
    }
    const bool lost = connection_lost(*err);
    out.failed.emplace_back(d.addr, std::move(info));
    if (lost) return {};
  }
  count.end();
  return {};
}

}  // namespace

std::vector<std::vector<store::TransferCell>> transfer_chunks(std::vector<store::TransferCell> cells) {
  std::vector<std::vector<store::TransferCell>> chunks(1);
  uint64_t running = 0;
  for (auto& c : cells) {
    const uint64_t size = encoded_len(c.text) + kCellOverhead;
    if (running + size > kTransferBudget && !chunks.back().empty()) {
      chunks.emplace_back();
      running = 0;
    }
    chunks.back().push_back(std::move(c));
    running += size;
  }
  return chunks;
}

Result<SyncResult> sync(session::Session& session, Drafts& drafts, const progress::Report& report) {
  SyncResult out;
  ORV_ASSIGN(bool lost, send_realms(session, drafts, out, report));
  if (lost) return out;
  ORV_ASSIGN(lost, send_new(session, drafts, out, report));
  if (lost) return out;
  ORV_TRY(send_edits(session, drafts, out, report));
  return out;
}

}  // namespace orvalin::drafts
