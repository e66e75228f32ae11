// The snapshot and outline operations.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/ops/ops_impl.h"
#include "core/ops/results.h"
#include "core/store/store.h"

namespace orvalin::ops::impl {

using orvdb::val::Dict;
using orvdb::val::List;
using orvdb::val::Val;

namespace {

// Handed to both snapshot_save and outline_set, so snapshots and outlines are stored under the
// same limit per part.
constexpr uint64_t kPartLimit = 8'388'608;

// Keeps the order of the addresses; snapshot_save uses it for the frozen cells and snapshot_get
// for the references.
List addr_list(const std::vector<model::Addr>& addrs) {
  List out;
  out.reserve(addrs.size());
  for (const model::Addr& a : addrs) out.emplace_back(addr_fields_val(a));
  return out;
}

}  // namespace

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotInit&&, Hash&) {
  ORV_TRY(require_write(s, ctx.user, store::kSnapshotRealm));
  ORV_ASSIGN(uint64_t seq, s.snapshot_init(ctx.user.name));
  return reply({{"realm", Val(store::kSnapshotRealm)}, {"seq", Val(seq)}}, true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotSave&& r, Hash&) {
  // Each realm once, in order of first reference; write is needed where a
  // reference lies on NL, since saving may freeze a new version there.
  std::vector<std::pair<uint64_t, bool>> realms;
  // References to R7 on NR, R8 on NR and R7 on NL, in that order, give (7, true) and (8, false):
  // the later NL reference raises the flag of the pair already there.
  for (const model::Addr& a : r.refs) {
    auto it = std::find_if(realms.begin(), realms.end(), [&](const auto& p) { return p.first == a.realm; });
    // Inserting may move the vector's storage, so the iterator has to be taken from insert before
    // it is used below.
    if (it == realms.end()) it = realms.insert(realms.end(), {a.realm, false});
    it->second |= a.lane == model::Lane::NL;
  }
  // All rights are settled before the save starts, so a refused request freezes and writes
  // nothing. With several refusals, the realm referenced first is the one reported.
  for (const auto& [realm, on_nl] : realms) {
    ORV_TRY(require_read(s, ctx.user, realm));
    if (on_nl) ORV_TRY(require_write(s, ctx.user, realm));
  }
  // The snapshot itself is stored in its own realm, which needs write whatever the references are.
  ORV_TRY(require_write(s, ctx.user, store::kSnapshotRealm));
  ORV_ASSIGN(store::SnapSaved saved, s.snapshot_save(r.u, r.name, r.anchor, r.refs, kPartLimit, ctx.user.name));
  return reply({{"u", Val(saved.u)},
                {"anchor", Val(saved.anchor)},
                {"v", Val(saved.v)},
                {"parts", Val(saved.parts)},
                {"name", Val(saved.name)},
                {"frozen", Val(addr_list(saved.frozen))}},
               true);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotList&& r, Hash&) {
  // The right is asked for only once the snapshot realm exists; before that, the store's listing
  // decides the result.
  if (s.realm_defined(store::kSnapshotRealm)) ORV_TRY(require_read(s, ctx.user, store::kSnapshotRealm));
  ORV_ASSIGN(std::vector<store::SnapInfo> snaps, s.snapshot_list(r.u));
  List out;
  out.reserve(snaps.size());
  for (const store::SnapInfo& info : snaps) {
    List revisions;
    for (const store::SnapRevision& rev : info.revisions) {
      revisions.emplace_back(Dict{{"v", Val(rev.v)}, {"entries", Val(rev.entries)}, {"parts", Val(rev.parts)}});
    }
    out.emplace_back(
        Dict{{"anchor", Val(info.anchor)}, {"name", Val(info.name)}, {"revisions", Val(std::move(revisions))}});
  }
  return reply({{"snapshots", Val(std::move(out))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::SnapshotGet&& r, Hash&) {
  // The read check sits in ops::snapshot_get at the end, so it is not repeated here.
  ORV_ASSIGN(store::SnapState state, ops::snapshot_get(s, ctx, r.u, r.v));
  return reply({{"name", Val(state.name)}, {"parts", Val(state.parts)}, {"refs", Val(addr_list(state.refs))}}, false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::OutlineGet&& r, Hash&) {
  ORV_TRY(require_read(s, ctx.user, r.realm));
  ORV_ASSIGN(store::OutlineView view, s.outline_view(r.realm, r.u, r.lines));
  List rows;
  rows.reserve(view.rows.size());
  for (const outline::Row& row : view.rows) {
    List excerpt;
    for (const std::string& line : row.excerpt) excerpt.emplace_back(line);
    // A row without a heading carries a null there, so each entry has the same five keys.
    rows.emplace_back(Dict{{"k", Val(row.k)},
                           {"v", Val(row.v)},
                           {"level", Val(uint64_t{row.level})},
                           {"heading", row.heading ? Val(uint64_t{*row.heading}) : Val()},
                           {"excerpt", Val(std::move(excerpt))}});
  }
  // Turns the state just read into the expectation for the next write: the digest of the stored
  // outline if there is a stamp, otherwise "absent". A client can send it back with outline_set,
  // which passes its expectation on to the store.
  std::optional<store::Expect> expect =
      view.stamp ? store::Expect::sha256(*view.stamp) : store::Expect::absent();
  return reply({{"entries", Val(std::move(rows))},
                {"stored", Val(view.stored)},
                {"expect", protocol::expect_to_val(expect)}},
               false);
}

Result<Outcome> run(store::Store& s, const Ctx& ctx, protocol::req::OutlineSet&& r, Hash&) {
  ORV_TRY(require_write(s, ctx.user, r.realm));
  // The expectation is compared by the store within the write, so an outline changed since it was
  // read is not checked for here.
  ORV_ASSIGN(uint64_t seq, s.outline_set(r.realm, r.u, r.entries, r.expect, kPartLimit, ctx.user.name));
  return reply({{"seq", Val(seq)}}, true);
}

}  // namespace orvalin::ops::impl

namespace orvalin::ops {

// Declared outside impl for callers that want the SnapState itself and not a reply. It checks read
// on the snapshot realm first, so callers need not.
Result<store::SnapState> snapshot_get(store::Store& s, const Ctx& ctx, uint64_t u, uint64_t v) {
  ORV_TRY(require_read(s, ctx.user, store::kSnapshotRealm));
  return s.snapshot_get(u, v);
}

}  // namespace orvalin::ops
