#include "engine/index/build_budget.h"

#include <algorithm>

#include "engine/index/posting_codec.h"
#include "engine/index/secindex_key.h"

namespace orvdb::db::index {

using nat::Nat;

uint64_t build_memory_limit(const config::Config& cfg, std::optional<uint64_t> handle_limit) {
  return handle_limit ? *handle_limit : cfg.index.build_memory_bytes;
}

Spill::Spill(uint64_t limit, std::vector<std::string> dirs, limiter::Limiter* limiter)
    : meter(limiter::job::ELASTIC, limiter::job::JobPath::IndexBuild, limiter, limiter::job::kStepBytes),
      dirs(std::move(dirs)),
      limit(limit) {}

namespace {

// Writes one map as a run: members sorted, keys in key order. The map's
// entries keep their places (the keys are ordered through pointers), so a
// failed write leaves its lookup tables valid.
Result<idxspill::SpillRun> write_map(const std::shared_ptr<idxspill::SpillFile>& file, ValueMap& map,
                                     std::optional<Nat>& max_u) {
  sort_buckets(map.entries);
  max_u = map.max_u;
  std::vector<const std::pair<val::Val, Bucket>*> order;
  order.reserve(map.entries.size());
  for (const auto& e : map.entries) {
    if (const UList* l = e.second.ulist())
      if (std::optional<Nat> last = l->last(); last && (!max_u || Nat::cmp(*last, *max_u) > 0)) max_u = std::move(last);
    order.push_back(&e);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return secindex::cmp_vals(a->first, b->first) < 0; });
  ORV_ASSIGN(idxspill::SpillWriter w, idxspill::SpillWriter::create(file));
  std::vector<uint8_t> key;
  for (const auto* e : order) {
    key.clear();
    ORV_TRY(secindex::encode_key(e->first, key));
    ORV_TRY(w.push(key, e->second));
  }
  return std::move(w).finish();
}

// The same for a map gathering Int keys: the pairs sorted once, each key's
// u as one list.
Result<idxspill::SpillRun> write_ints(const std::shared_ptr<idxspill::SpillFile>& file, ValueMap& map,
                                      std::optional<Nat>& max_u) {
  IntPairs& ints = map.ints;
  ints.sort();
  max_u = map.max_u;
  if (std::optional<Nat> top = ints.max_u(); top && (!max_u || Nat::cmp(*top, *max_u) > 0)) max_u = std::move(top);
  ORV_ASSIGN(idxspill::SpillWriter w, idxspill::SpillWriter::create(file));
  Bucket members{UList{}};
  ORV_TRY(ints.each_key([&](std::span<const uint8_t> key, size_t from, size_t to) -> Result<void> {
    ORV_TRY(ints.list_of(from, to, *members.ulist()));
    return w.push(key, members);
  }));
  return std::move(w).finish();
}

}  // namespace

Result<void> Spill::check(BuildMaps& maps) {
  uint64_t total = 0;
  for (auto& [k, m] : maps) {
    m.settle_ints();
    total += m.bytes;
  }
  const uint64_t growth = total > last_total ? total - last_total : 0;
  last_total = total;

  // Below a full step nothing is asked of the limiter.
  ORV_ASSIGN(const bool give_back, meter.grow(growth));
  if (!(total > limit || (give_back && total != 0))) return {};

  last_total = 0;
  if (!file) {
    ORV_ASSIGN(file, idxspill::SpillFile::create(dirs));
  }
  std::vector<IndexLane> keys;
  keys.reserve(maps.size());
  for (const auto& [k, m] : maps) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const IndexLane& k : keys) {
    ValueMap& map = maps.at(k);
    if (map.entries.empty() && map.ints.empty()) continue;
    std::optional<Nat> max_u;
    ORV_ASSIGN(idxspill::SpillRun run, map.int_keys ? write_ints(file, map, max_u) : write_map(file, map, max_u));
    spill_bytes = std::max(spill_bytes, run.end);
    runs[k].push_back(std::move(run));
    map.max_u = std::move(max_u);
    // Fresh containers, so the memory goes back now.
    map.entries = ValueMap::Entries();
    map.by_value = decltype(map.by_value)();
    map.by_text = decltype(map.by_text)();
    map.ints = IntPairs();
    map.bytes = 0;
  }
  ++spill_rounds;
  return {};
}

}  // namespace orvdb::db::index
