/*
 * Builds an export plan in stages: choose the realms, collect the cells of their u-Bahnen, group
 * them into files, name the files and mark where realms and u-Bahnen begin. Each stage keeps the
 * order it receives, so the sequence in which plan_ubahn appends cells settles the order of files
 * and of entries alike. The first error ends the run, which makes the order of the checks visible
 * to callers. newest_per_anchor stands apart and reads texts back from the export realm.
 */
#include "core/export/plan.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "core/store/export_report.h"
#include "core/store/store.h"
#include "engine/value/unicode.h"
#include "core/export/internal.h"

namespace orvalin::export_ {

using error::Error;
using model::Lane;
using store::kAnchorStride;

Stamp Stamp::now() {
  // One clock reading feeds both strings, so date and time cannot fall on different sides of
  // midnight.
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  char time[32];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  std::strftime(time, sizeof time, "%H-%M-%S", &tm);
  return Stamp{date, time};
}

std::string name_key(std::string_view name) { return orvdb::unicode::lower(name); }

namespace {

using export_::internal::replace_all;

struct Cell {
  model::Addr addr;
};

// The order matters beyond display: positions in this list break ties between cells of equal v,
// and the front lane leads in the all_ orders.
std::vector<Lane> lane_list(const Spec& spec) {
  if (spec.lanes == Lanes::NL) return {Lane::NL};
  if (spec.lanes == Lanes::NR) return {Lane::NR};
  const bool nr_first =
      spec.order == Order::ubahn_nr_nl || spec.order == Order::anchor_nr_nl || spec.order == Order::all_nr_nl;
  if (nr_first) return {Lane::NR, Lane::NL};
  return {Lane::NL, Lane::NR};
}

// The planned cells of one u-Bahn, appended to `out` in the order the
// export settings ask for.
Result<void> plan_ubahn(store::Store& s, const Spec& spec, const std::vector<Lane>& lanes, uint64_t realm, uint64_t u,
                        std::vector<model::Addr>& out) {
  auto view = s.outline_view(realm, u, 0);
  if (!view) return fail(view.error());
  std::vector<uint64_t> anchors;
  std::set<uint64_t> listed;
  for (const auto& row : view->rows) {
    anchors.push_back(row.k);
    listed.insert(row.k);
  }
  // Both lanes are read whatever the lane list; vs[lane number].
  std::vector<uint64_t> vs[2];
  for (Lane lane : {Lane::NL, Lane::NR}) {
    auto r = s.cell_vs(realm, u, lane);
    if (!r) return fail(r.error());
    vs[lane.number()] = std::move(*r);
  }
  // Anchors with cells but no outline row follow the outline ones in ascending order. A v below
  // one stride would be anchor 0 and is passed over.
  std::set<uint64_t> more;
  for (const auto& lane_vs : vs) {
    for (uint64_t v : lane_vs) {
      if (v >= kAnchorStride && !listed.count(v / kAnchorStride)) more.insert(v / kAnchorStride);
    }
  }
  anchors.insert(anchors.end(), more.begin(), more.end());

  const bool by_anchor = spec.order == Order::anchor_nl_nr || spec.order == Order::anchor_nr_nl;
  std::vector<model::Addr> lane_cells[2];  // by position in the lane list
  for (uint64_t a : anchors) {
    // Both ends are inclusive, and anchor_to 0 means no upper limit.
    if (a < spec.anchor_from || (spec.anchor_to != 0 && a > spec.anchor_to)) continue;
    // The upper bound also keeps (a + 1) * kAnchorStride within 64 bits, so hi cannot wrap.
    if (a == 0 || a > UINT64_MAX / kAnchorStride - 1) continue;  // no cell of such an anchor is ever listed
    const uint64_t lo = a * kAnchorStride;
    const uint64_t hi = lo + kAnchorStride;
    // (v, position in the lane list) of the anchor's cells on listed lanes.
    std::vector<std::pair<uint64_t, size_t>> cells;
    for (size_t i = 0; i < lanes.size(); ++i) {
      const auto& lv = vs[lanes[i].number()];
      // The binary search needs cell_vs to return v in ascending order.
      for (auto it = std::lower_bound(lv.begin(), lv.end(), lo); it != lv.end() && *it < hi; ++it) {
        cells.emplace_back(*it, i);
      }
    }
    if (cells.empty()) continue;
    std::sort(cells.begin(), cells.end());
    // Newest is judged over the listed lanes together: with NL at version 3 and NR at version 2,
    // only the NL cell stays.
    const uint64_t newest_v = cells.back().first;
    for (const auto& [v, i] : cells) {
      if (!spec.all_versions && v != newest_v) continue;
      model::Addr addr{realm, u, v, lanes[i]};
      if (by_anchor) {
        out.push_back(addr);
      } else {
        lane_cells[i].push_back(addr);
      }
    }
  }
  // Empty for the anchor orders, which wrote to out directly; otherwise one lane's cells for the
  // whole u-Bahn precede the other's.
  for (auto& lc : lane_cells) out.insert(out.end(), lc.begin(), lc.end());
  return {};
}

}  // namespace

Result<Plan> plan(store::Store& s, const Spec& spec, const std::optional<std::vector<uint64_t>>& readable,
                  const Stamp& stamp) {
  // A. Realms.
  auto all = s.realms();
  if (!all) return fail(all.error());
  std::map<uint64_t, std::string> realm_names;
  for (auto& [n, name] : *all) {
    // Leaving these two out here keeps them from all_realms and makes naming one a NOT_FOUND
    // error.
    if (n != store::kSnapshotRealm && n != store::kExportRealm) realm_names.emplace(n, std::move(name));
  }
  std::vector<uint64_t> chosen;
  if (spec.all_realms) {
    for (const auto& entry : realm_names) chosen.push_back(entry.first);
  } else {
    chosen = spec.realms;
  }
  std::sort(chosen.begin(), chosen.end());
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  // Runs before the readable filter, so an undefined realm is an error while an unreadable one is
  // merely dropped. After sorting, the lowest undefined number is the one reported.
  for (uint64_t r : chosen) {
    if (!realm_names.count(r)) return fail(Error::msg("NOT_FOUND.export_realm", {{"realm", std::to_string(r)}}));
  }
  if (readable) {
    std::erase_if(chosen, [&readable](uint64_t r) {
      return std::find(readable->begin(), readable->end(), r) == readable->end();
    });
  }
  if (chosen.empty()) return fail(Error::msg("INVALID.export_no_realms"));

  // B, C. Lanes and cells.
  const std::vector<Lane> lanes = lane_list(spec);
  std::map<std::pair<uint64_t, uint64_t>, std::string> ubahn_names;
  std::vector<model::Addr> cells;
  for (uint64_t realm : chosen) {
    std::vector<uint64_t> us;
    // The first entry for a realm wins; an empty list there acts like no entry and selects every
    // u-Bahn.
    for (const auto& [r, list] : spec.ubahns) {
      if (r != realm) continue;
      us = list;
      break;
    }
    if (us.empty()) {
      auto listed = s.ubahn_list(realm);
      if (!listed) return fail(listed.error());
      for (const auto& ub : *listed) us.push_back(ub.u);
    }
    for (uint64_t u : us) {
      auto head = s.u_head(realm, u);
      if (!head) return fail(head.error());
      if (*head) ubahn_names[{realm, u}] = (*head)->short_;
      if (auto r = plan_ubahn(s, spec, lanes, realm, u, cells); !r) return fail(r.error());
    }
  }
  // plan_ubahn ordered lanes only within one u-Bahn. The stable partition lifts that to the whole
  // export and keeps realm, u-Bahn and anchor order inside each lane.
  if (spec.lanes == Lanes::both && (spec.order == Order::all_nl_nr || spec.order == Order::all_nr_nl)) {
    const Lane first = lanes.front();
    std::stable_partition(cells.begin(), cells.end(), [first](const model::Addr& a) { return a.lane == first; });
  }

  // D. Files.
  std::map<FileKey, size_t> file_of;
  Plan p;
  for (const auto& addr : cells) {
    // Parts the split does not reach stay 0 and so do not separate cells. For v 200000001 the
    // anchor is 2 and the version 1 + 1 = 2.
    FileKey k;
    if (spec.split >= Split::realm) k.realm = addr.realm;
    if (spec.split >= Split::ubahn) k.u = addr.u;
    if (spec.split >= Split::anchor) k.anchor = addr.v / kAnchorStride;
    if (spec.split == Split::version) k.version = addr.v % kAnchorStride + 1;
    if (spec.split_lane) k.side = static_cast<uint8_t>(addr.lane.number() + 1);
    // The map only finds the index; files stand in order of their first cell, not in key order.
    auto [it, fresh] = file_of.emplace(k, p.files.size());
    if (fresh) p.files.emplace_back();
    p.files[it->second].entries.push_back(Entry{addr, false, false});
  }
  // Comes before the empty test, so an unsuitable pattern is reported even when no cell matched.
  if (auto ok = check_pattern(spec.pattern, spec, chosen.size()); !ok) return fail(ok.error());
  if (p.files.empty()) return fail(Error::msg("NOT_FOUND.export_no_texts"));

  // E. Names.
  const std::string pattern = canonical_pattern(spec.pattern);
  std::set<std::string> taken;
  for (auto& f : p.files) {
    // The first cell supplies the values for the whole file's name.
    const model::Addr& a = f.entries.front().addr;
    std::string n = pattern;
    auto put = [&n](std::string_view ph, std::string_view value) { replace_all(n, ph, sanitize(value)); };
    auto rn = realm_names.find(a.realm);
    put("{realmname}", rn == realm_names.end() ? "" : rn->second);
    put("{realm}", std::to_string(a.realm));
    auto un = ubahn_names.find({a.realm, a.u});
    put("{ubahn}", un == ubahn_names.end() ? "" : un->second);
    put("{u}", std::to_string(a.u));
    put("{anker}", std::to_string(a.v / kAnchorStride));
    put("{version}", "V" + std::to_string(a.v % kAnchorStride + 1));
    const Lane side = spec.lanes == Lanes::NL ? Lane::NL : spec.lanes == Lanes::NR ? Lane::NR : a.lane;
    put("{seite}", side.name());
    put("{date}", stamp.date);
    put("{time}", stamp.time);
    if (spec.content == Content::index || spec.max_bytes == 0 || n.find("{teil}") != std::string::npos) {
      put("{teil}", "1");
    } else {
      // Only a lower-case ending is cut: x.md becomes x_teil1.md, but x.MD becomes x.MD_teil1.md.
      if (n.ends_with(".md")) n.resize(n.size() - 3);
      n += "_teil1.md";
    }
    // The values were sanitised one by one, but the pattern's own text was not.
    n = sanitize(n);
    if (!name_key(n).ends_with(".md")) n += ".md";
    // The name ends in .md by now, so three bytes mean the bare extension.
    if (n.size() < 4) return fail(Error::msg("INVALID.export_name_empty"));
    if (spec.content == Content::index) {
      if (n.ends_with(".md")) n.resize(n.size() - 3);
      n += ".";
      n += spec.index_format.name();
    }
    if (!taken.insert(name_key(n)).second) return fail(Error::msg("INVALID.export_name_twice", {{"name", n}}));
    f.name = std::move(n);
  }

  // F, G. Flags and totals.
  for (auto& f : p.files) {
    for (size_t i = 0; i < f.entries.size(); ++i) {
      Entry& e = f.entries[i];
      if (i == 0) {
        e.new_realm = e.new_ubahn = true;
        continue;
      }
      const model::Addr& prev = f.entries[i - 1].addr;
      e.new_realm = e.addr.realm != prev.realm;
      // u numbers repeat across realms, so a new realm also begins a new u-Bahn.
      e.new_ubahn = e.new_realm || e.addr.u != prev.u;
    }
    p.entries += f.entries.size();
  }
  p.journal_head = s.journal_head();
  return p;
}

Result<std::vector<Newest>> newest_per_anchor(store::Store& s, uint64_t u) {
  std::vector<Newest> out;
  if (!s.realm_defined(store::kExportRealm)) return out;
  auto vs = s.cell_vs(store::kExportRealm, u, Lane::NL);
  if (!vs) return fail(vs.error());
  std::map<uint64_t, uint64_t> newest;
  for (uint64_t v : *vs) {
    if (v >= kAnchorStride) newest[v / kAnchorStride] = std::max(newest[v / kAnchorStride], v);
  }
  for (const auto& [anchor, v] : newest) {
    auto text = s.get_text(model::Addr{store::kExportRealm, u, v, Lane::NL});
    if (!text) return fail(text.error());
    // An older version that has text does not stand in for the newest.
    if (*text) out.push_back(Newest{anchor, v % kAnchorStride + 1, std::move(**text)});
  }
  return out;
}

}  // namespace orvalin::export_
