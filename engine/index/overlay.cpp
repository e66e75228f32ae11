// The overlay of unmerged index changes (see overlay.h).
#include "engine/index/overlay.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>

#include "engine/index/doclen.h"
#include "engine/index/state.h"
#include "engine/index/textindex.h"
#include "engine/index/value_map.h"
#include "engine/limiter/job.h"
#include "engine/storage/format.h"
#include "engine/value/codec.h"
#include "engine/value/setops.h"

namespace orvdb::db::index::ixmaint {

std::atomic<uint64_t> OV_VERSION{1};

KeyMap::const_iterator KeyMap::lower_bound(std::span<const uint8_t> key) const {
  return std::partition_point(items_.begin(), items_.end(),
                              [&](const value_type& e) { return secindex::cmp_keys(e.first, key) < 0; });
}

KeyMap::const_iterator KeyMap::find(std::span<const uint8_t> key) const {
  const auto it = lower_bound(key);
  if (it == items_.end() || secindex::cmp_keys(it->first, key) != 0) return items_.end();
  return it;
}

void DocKeys::add(uint64_t index_id, std::span<const uint8_t> key) {
  auto put = [&](uint64_t v) {
    while (v >= 0x80) {
      packed_.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    packed_.push_back(static_cast<uint8_t>(v));
  };
  put(index_id);
  put(key.size());
  packed_.insert(packed_.end(), key.begin(), key.end());
  ++count_;
}

namespace {

using nat::Nat;

// Byte estimate of an overlay: per u read, per key reference, per new key
// (plus its length), per FULLTEXT posting (plus 8 per position).
constexpr uint64_t kPerU = 96;
constexpr uint64_t kPerRef = 24;
constexpr uint64_t kPerKey = 96;
constexpr uint64_t kPerPosition = 8;
// Persisted document lengths asked per call.
constexpr size_t kDoclenBatch = 65536;

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// The field an index reads.
const Nat& field_of(const schema::IndexDef& def) { return def.source_v ? *def.source_v : def.v; }

struct Member {
  uint64_t id = 0;
  const schema::IndexDef* def = nullptr;
  KeyGen gen;
};

// The indexes of the realm whose persisted tree at the lane was built from
// `base`, ascending id.
std::vector<Member> group_of(const Db& db, const nat::Nat& realm, uint8_t lane, uint64_t base) {
  std::vector<Member> out;
  const State* st = find_state(db);
  if (!st) return out;
  for (const auto& [id, def] : db.indexes) {
    if (def.realm_id != realm) continue;
    auto it = st->index_built.find({id, lane});
    if (it != st->index_built.end() && it->second == base) out.push_back(Member{id, &def, {}});
  }
  return out;
}

// The number of u a range covers, when it fits.
std::optional<uint64_t> span_of(const URange& r) {
  std::optional<Nat> d = Nat::checked_sub(r.second, r.first);
  if (!d || !d->is_small()) return std::nullopt;
  return d->small();
}

// Whether u lies in one of the ranges (normal form).
bool covered(std::span<const URange> ranges, const Nat& u) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), u,
                             [](const Nat& x, const URange& r) { return x < r.first; });
  return it != ranges.begin() && u <= std::prev(it)->second;
}

// Removal sets: index id -> key bytes -> the u to take out. Keys equivalent
// under cmp_keys but spelt differently form separate sets that find the same
// entry.
using Removals = std::map<uint64_t, std::unordered_map<std::string, std::vector<Nat>>>;

std::string key_text(std::span<const uint8_t> key) {
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

void take_out(Overlay& ov, const Nat& u, Removals& removals) {
  auto it = ov.doc_keys.find(u);
  if (it == ov.doc_keys.end()) return;
  it->second.for_each([&](uint64_t id, std::span<const uint8_t> key) { removals[id][key_text(key)].push_back(u); });
  ov.doc_keys.erase(it);
}

std::span<const uint8_t> key_span(const std::string& k) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size());
}

// Takes the old keys of every re-read u out of the overlay.
void remove_old_keys(Overlay& ov, std::span<const URange> changed) {
  Removals removals;
  for (const URange& r : changed) {
    const std::optional<uint64_t> span = span_of(r);
    if (!span || ov.doc_keys.size() < *span) {
      // A small overlay: look its u up against the range.
      std::vector<Nat> inside;
      for (const auto& [u, keys] : ov.doc_keys) {
        if (r.first <= u && u <= r.second) inside.push_back(u);
      }
      for (const Nat& u : inside) take_out(ov, u, removals);
    } else {
      Nat u = r.first;
      for (uint64_t i = 0; i <= *span; ++i, u = Nat::add_u64(u, 1)) take_out(ov, u, removals);
    }
  }
  for (auto& [id, keys] : removals) {
    if (auto ft = ov.fulltext.find(id); ft != ov.fulltext.end()) {
      for (auto& key_us : keys) {
        const auto& key = key_us.first;
        auto& us = key_us.second;
        auto decoded = secindex::decode_key(key_span(key));
        if (!decoded || !decoded->is_str()) continue;
        auto term = ft->second.terms.find(*decoded->if_str());
        if (term == ft->second.terms.end()) continue;
        std::sort(us.begin(), us.end());
        auto& postings = term->second;
        const size_t before = postings.size();
        std::erase_if(postings, [&](const textindex::FtPosting& p) {
          return std::binary_search(us.begin(), us.end(), p.u);
        });
        ov.bytes = minus(ov.bytes, kPerRef * (before - postings.size()));
        if (postings.empty()) ft->second.terms.erase(term);
      }
      continue;
    }
    auto map = ov.entries.find(id);
    if (map == ov.entries.end()) continue;
    KeyMap::Items& items = map->second.items();
    bool emptied = false;
    for (auto& key_us : keys) {
      auto& us = key_us.second;
      const auto found = map->second.find(key_span(key_us.first));
      if (found == map->second.end()) continue;
      auto& list = items[static_cast<size_t>(found - map->second.begin())].second;
      if (list.empty()) continue;
      std::sort(us.begin(), us.end());
      const size_t before = list.size();
      std::erase_if(list, [&](const Nat& x) { return std::binary_search(us.begin(), us.end(), x); });
      ov.bytes = minus(ov.bytes, kPerRef * (before - list.size()));
      emptied = emptied || list.empty();
    }
    if (emptied) std::erase_if(items, [](const KeyMap::value_type& e) { return e.second.empty(); });
  }
}

// The values of the group's fields at one u, as the build sees them.
class UReader {
 public:
  UReader(Db& db, const nat::Nat& realm, uint8_t lane, const std::vector<Member>& group)
      : db_(db), realm_(realm), lane_(lane), group_(group) {
    if (const schema::ShapeDef* shape = db.current_base_shape(realm)) {
      for (const codec::FieldDef& f : shape->fields) base_.insert(f.v);
    }
    for (const schema::LayoutDef* l : db.realm_layout_defs(realm)) {
      if (l->kind != schema::LayoutKind::CLASSIC) layout_test_ = true;
    }
    has_sparse_ = db.sparse.contains(LaneKey{realm, lane});
  }

  // One value (or none) per group member, in group order.
  Result<std::vector<std::optional<val::Val>>> read(const Nat& u) {
    std::vector<std::optional<val::Val>> out(group_.size());
    if (layout_test_) {
      const schema::LayoutDef* l = db_.layout_at(realm_, u);
      if (l && l->kind != schema::LayoutKind::CLASSIC) return out;
    }
    vindex::MergedCellsPtr cells;
    if (has_sparse_) {
      ORV_ASSIGN(cells, db_.sparse_updates_for_u(realm_, u, lane_));
    }
    auto cell_of = [&](const Nat& v) -> const std::pair<SVal, uint64_t>* {
      if (!cells) return nullptr;
      auto it = cells->cells.find(v);
      return it == cells->cells.end() ? nullptr : &it->second;
    };
    auto sparse_value = [&](const Nat& v) -> std::optional<val::Val> {
      const auto* c = cell_of(v);
      if (!c || c->first.tombstone) return std::nullopt;
      return c->first.value;
    };

    std::optional<DenseSegment> seg;
    const schema::ShapeDef* shape = nullptr;
    std::map<Nat, std::optional<val::Val>> dense_wanted;  // v -> decoded value
    // Which source each member takes: 0 sparse, 1 dense.
    std::vector<uint8_t> from(group_.size(), 0);
    bool looked = false;
    for (size_t i = 0; i < group_.size(); ++i) {
      const Nat& v = field_of(*group_[i].def);
      if (!base_.contains(v)) continue;
      if (!looked) {
        looked = true;
        ORV_ASSIGN(seg, db_.resolve_segment(realm_, u, lane_));
        if (seg) {
          ORV_ASSIGN(shape, db_.shape_of(seg->shape));
        }
      }
      // No record in force: the sparse cell counts, as for the build.
      if (!seg || !shape->by_v(v)) continue;
      const auto* c = cell_of(v);
      if (c && c->second >= seg->block_id) continue;
      from[i] = 1;
      dense_wanted.emplace(v, std::nullopt);
    }
    if (!dense_wanted.empty()) ORV_TRY(decode_dense(*seg, *shape, u, dense_wanted));
    for (size_t i = 0; i < group_.size(); ++i) {
      const Nat& v = field_of(*group_[i].def);
      out[i] = from[i] ? dense_wanted.at(v) : sparse_value(v);
    }
    return out;
  }

 private:
  // The bytes of u's record, valid until the next call. The changed u come
  // ascending, mostly from blocks written one after another: a block the
  // cache does not hold is read through a window that grows while the
  // blocks follow each other in the file (one exact read otherwise), and is
  // checked once for all its u.
  Result<std::span<const uint8_t>> record_bytes(const DenseSegment& seg, const Nat& u) {
    const std::optional<Nat> index = Nat::checked_sub(u, seg.u_start);
    if (!index || !index->is_small() || index->small() >= seg.count || seg.payload_len > kMostSpan) {
      // A large block is read in part, and a u outside its block gets the
      // point read's error.
      ORV_ASSIGN(held_, db_.dense_record_bytes(seg, u));
      last_seg_.reset();
      return held_.bytes();
    }
    if (!last_seg_ || !(*last_seg_ == seg)) {
      last_seg_.reset();
      const uint64_t total = format::kHeaderSize + seg.payload_len;
      const uint64_t at = seg.block_off;
      const uint64_t from = win_.at;
      const uint64_t len = win_.bytes.size();
      const bool inside = len > 0 && at >= from && at - from <= len && total <= len - (at - from);
      const uint64_t file_end = db_.storage.len();
      if (!inside && at < file_end && total <= file_end - at && !cached(at)) {
        const bool onward = len > 0 && at >= from && at - from <= len + kGap;
        span_ = onward ? std::min(std::max(span_ * 2, kFirstSpan), kMostSpan) : 0;
        // The scan below reads a block the window does not hold; it is
        // filled here with the bytes after the block too.
        const uint64_t n = std::min(std::max(total, span_), file_end - at);
        win_.cached.reset();
        win_.at = at;
        if (auto r = db_.storage.read_into(at, n, win_.bytes); !r) {
          win_.bytes.clear();
          return fail(std::move(r.error()));
        }
        win_.bytes.resize(static_cast<size_t>(n));
      }
      ORV_ASSIGN(payload_, db_.scan_dense_payload(seg, win_));
      last_seg_ = seg;
    }
    return Db::dense_record_in(seg, payload_, index->small());
  }

  bool cached(uint64_t block_off) {
    CacheGuard g(*db_.caches);
    return g->blocks.get(block_off) != nullptr;
  }

  // Decodes the wanted fields of u's record, stepping over the others.
  Result<void> decode_dense(const DenseSegment& seg, const schema::ShapeDef& shape, const Nat& u,
                            std::map<Nat, std::optional<val::Val>>& wanted) {
    ORV_ASSIGN(const std::span<const uint8_t> bytes, record_bytes(seg, u));
    size_t pos = 0;
    size_t left = wanted.size();
    for (const codec::FieldDef& f : shape.fields) {
      if (left == 0) break;
      auto it = wanted.find(f.v);
      if (it == wanted.end()) {
        ORV_TRY(codec::skip_value(f, bytes, pos));
        continue;
      }
      ORV_ASSIGN(val::Val raw, codec::decode_raw(f, f.type, bytes, pos));
      it->second = codec::enum_from_raw(f, std::move(raw));
      --left;
    }
    return {};
  }

  static constexpr uint64_t kFirstSpan = 64 * 1024;
  static constexpr uint64_t kMostSpan = 2 * 1024 * 1024;
  static constexpr uint64_t kGap = 64 * 1024;  // bytes between blocks still read over

  Db& db_;
  const Nat& realm_;
  uint8_t lane_;
  const std::vector<Member>& group_;
  Db::ScanWindow win_;
  uint64_t span_ = 0;
  std::optional<DenseSegment> last_seg_;  // whose checked payload is `payload_`
  std::span<const uint8_t> payload_;
  blockcache::BlockBytes held_;
  std::set<Nat> base_;
  bool layout_test_ = false;
  bool has_sparse_ = false;
};

// The keys one computation adds to the key map of one index, gathered
// apart and merged into the map once at the end. Text and bytes keys are
// found by their bytes (equal bytes and equivalence agree there); all
// others through cmp_keys, so 1, 1.0 and true stay one key.
struct Adds {
  KeyIndex by_bytes;  // slots of text and bytes keys by the hash of their bytes
  std::map<OKey, uint32_t, OKeyLess> by_order;
  // In order of first appearance; each list ascending (u are read in order).
  std::vector<std::pair<OKey, std::vector<Nat>>> slots;
  // Per slot, what a lookup reads first: the document that listed the key
  // last and, for a short key, its bytes. One small record instead of the
  // slot, its key and its list keeps a lookup to about one cache miss.
  struct Probe {
    uint64_t doc = 0;
    uint8_t len = kLongKey;  // kLongKey: compare with the slot's key
    uint8_t bytes[23] = {};
  };
  static constexpr uint8_t kLongKey = 0xFF;
  std::vector<Probe> probes;

  bool same(size_t pos, const OKey& key) const noexcept {
    const Probe& p = probes[pos];
    if (p.len == kLongKey) return slots[pos].first == key;
    return p.len == key.size() && std::memcmp(p.bytes, key.data(), key.size()) == 0;
  }
  void push_probe(uint64_t doc, const OKey& key) {
    Probe& p = probes.emplace_back();
    p.doc = doc;
    if (key.size() <= sizeof p.bytes) {
      p.len = static_cast<uint8_t>(key.size());
      std::memcpy(p.bytes, key.data(), key.size());
    }
  }
};

// What one computation gathers besides the overlay itself.
struct Touched {
  std::map<uint64_t, Adds> adds;
  uint64_t doc = 0;  // the document being recorded, counted from 1
  // FULLTEXT lists that got a u not past their last one (may repeat).
  std::vector<std::vector<textindex::FtPosting>*> unsorted;
};

// Records the keys of one value of one member; adds to `size`. Each
// document is split once, its keys going straight into the overlay.
Result<void> record(Overlay& ov, const Member& m, const Nat& u, const val::Val& value, Touched& touched,
                    DocKeys& u_keys, uint64_t& size, OKey& buf) {
  const uint8_t kind = m.def->kind;
  auto text_key = [&buf](std::string_view text) {
    buf.resize(text.size() + 1);
    buf[0] = secindex::kTagStr;
    std::memcpy(buf.data() + 1, text.data(), text.size());
  };
  if (kind == schema::IndexDef::FULLTEXT) {
    const DocTerms& doc = doc_terms(value, m.gen.casefold);
    FtOv& ft = ov.fulltext[m.id];
    ft.doc_lengths[u] = doc.tokens();
    thread_local std::string term;
    for (size_t t = 0; t < doc.size(); ++t) {
      // The reserved key is no term (no token can spell it).
      if (doc.term(t) == kDoclenKey) continue;
      const std::span<const uint64_t> positions = doc.positions(t);
      term.assign(doc.term(t));
      auto& list = ft.terms[term];
      if (!list.empty() && !(list.back().u < u)) touched.unsorted.push_back(&list);
      list.push_back(textindex::FtPosting{u, std::vector<uint64_t>(positions.begin(), positions.end())});
      size += kPerRef + kPerPosition * positions.size();
      text_key(doc.term(t));
      u_keys.add(m.id, buf);
    }
    return {};
  }
  const KeyMap& map = ov.entries[m.id];
  Adds& adds = touched.adds[m.id];
  // The key in `buf`; a key this document listed already is skipped, so each
  // distinct key of the document counts once.
  auto add = [&]() {
    const uint8_t cls = secindex::range_class_of(buf);
    const bool hashed = cls == 1 || cls == 2;
    const uint64_t h = hashed ? val::keyed_hash(buf.data(), buf.size()) : 0;
    std::optional<size_t> slot;
    if (hashed) {
      slot = adds.by_bytes.find(h, [&](size_t pos) { return adds.same(pos, buf); });
    } else if (auto it = adds.by_order.find(buf); it != adds.by_order.end()) {
      slot = it->second;
    }
    if (slot) {
      Adds::Probe& p = adds.probes[*slot];
      if (p.doc == touched.doc) return;
      p.doc = touched.doc;
      adds.slots[*slot].second.push_back(u);
    } else {
      // New to this computation: a new key unless the map holds it.
      if (!map.contains(buf)) size += kPerKey + buf.size();
      const auto at = static_cast<uint32_t>(adds.slots.size());
      adds.slots.emplace_back(buf, std::vector<Nat>{u});
      adds.push_probe(touched.doc, buf);
      if (hashed) {
        adds.by_bytes.insert(h, at);
      } else {
        adds.by_order.emplace(buf, at);
      }
    }
    u_keys.add(m.id, buf);
    size += kPerRef;
  };
  if (kind == schema::IndexDef::VALUE) {
    buf.clear();
    ORV_TRY(secindex::encode_key(value, buf));
    add();
    return {};
  }
  if (value.is_none()) return {};
  if (kind == schema::IndexDef::TOKEN) {
    thread_local textindex::TokenViews views;
    textindex::simple_token_views(value, m.gen.casefold, views);
    for (std::string_view tok : views.tokens) {
      text_key(tok);
      add();
    }
    return {};
  }
  const std::string text = textindex::normalize_text(value, m.gen.casefold);
  for (std::string_view gram : textindex::ngram_slices(text, m.gen.ngram)) {
    text_key(gram);
    add();
  }
  return {};
}

// Merges what this computation gathered and sorts the lists it appended to.
void settle(Overlay& ov, Touched& touched) {
  auto key_less = [](const KeyMap::value_type& a, const KeyMap::value_type& b) {
    return secindex::cmp_keys(a.first, b.first) < 0;
  };
  for (auto& [id, adds] : touched.adds) {
    if (adds.slots.empty()) continue;
    adds.by_bytes = KeyIndex();
    adds.by_order.clear();
    adds.probes = {};
    // Key order; among equivalent keys the first to appear leads and names
    // the merged entry.
    KeyMap::Items fresh = std::move(adds.slots);
    std::stable_sort(fresh.begin(), fresh.end(), key_less);
    KeyMap::Items& old = ov.entries[id].items();
    KeyMap::Items out;
    out.reserve(old.size() + fresh.size());
    size_t a = 0;
    size_t b = 0;
    while (a < old.size() || b < fresh.size()) {
      if (b == fresh.size() || (a < old.size() && secindex::cmp_keys(old[a].first, fresh[b].first) < 0)) {
        out.push_back(std::move(old[a++]));
        continue;
      }
      const bool with_old = a < old.size() && secindex::cmp_keys(old[a].first, fresh[b].first) == 0;
      KeyMap::value_type e = with_old ? std::move(old[a++]) : std::move(fresh[b++]);
      while (b < fresh.size() && secindex::cmp_keys(e.first, fresh[b].first) == 0) {
        e.second = e.second.empty() ? std::move(fresh[b].second) : setops::union_sorted(e.second, fresh[b].second);
        ++b;
      }
      out.push_back(std::move(e));
    }
    old = std::move(out);
  }
  std::sort(touched.unsorted.begin(), touched.unsorted.end());
  touched.unsorted.erase(std::unique(touched.unsorted.begin(), touched.unsorted.end()), touched.unsorted.end());
  for (std::vector<textindex::FtPosting>* l : touched.unsorted) {
    auto& list = *l;
    auto by_u = [](const textindex::FtPosting& x, const textindex::FtPosting& y) { return x.u < y.u; };
    if (!std::is_sorted(list.begin(), list.end(), by_u)) std::stable_sort(list.begin(), list.end(), by_u);
    list.erase(std::unique(list.begin(), list.end(),
                           [](const textindex::FtPosting& x, const textindex::FtPosting& y) { return x.u == y.u; }),
               list.end());
  }
}

}  // namespace

Result<OverlayPtr> ov_compute(Db& db, const nat::Nat& realm, uint8_t lane, uint64_t base,
                              const OverlayPtr& previous) {
  const uint64_t upto = lane_data_max(db, realm, lane);
  std::vector<Member> group = group_of(db, realm, lane, base);
  for (Member& m : group) {
    ORV_ASSIGN(m.gen, KeyGen::of(*m.def));
  }

  auto ov = previous ? std::make_shared<Overlay>(*previous) : std::make_shared<Overlay>();
  const uint64_t since = previous ? previous->upto_block : base;
  ov->base_block = base;
  // An index rebuilt since (new source block) has left the group: its keys
  // would only take memory and budget.
  auto left = [&](uint64_t id) {
    return std::none_of(group.begin(), group.end(), [&](const Member& m) { return m.id == id; });
  };
  const size_t gone = std::erase_if(ov->entries, [&](const auto& e) { return left(e.first); }) +
                      std::erase_if(ov->fulltext, [&](const auto& e) { return left(e.first); });
  if (gone > 0) {
    for (auto& [u, keys] : ov->doc_keys) keys.drop_if(left);
  }
  bool any_fulltext = false;
  for (const Member& m : group) {
    if (m.def->kind == schema::IndexDef::FULLTEXT) {
      ov->fulltext.try_emplace(m.id);
      any_fulltext = true;
    } else {
      ov->entries.try_emplace(m.id);
    }
  }

  ORV_ASSIGN(URanges changed, ixm_changed_since(db, realm, lane, since));
  limiter::job::Meter meter(limiter::job::RIGID, limiter::job::JobPath::Postings, nullptr, limiter::job::kStepBytes);

  if (!ov->doc_keys.empty()) remove_old_keys(*ov, changed);

  UReader reader(db, realm, lane, group);
  const std::span<const URange> old_ranges = previous ? std::span<const URange>(previous->ranges)
                                                      : std::span<const URange>();
  const uint64_t budget = db.config.index.overlay_max_bytes;
  std::vector<Nat> newly;
  Touched touched;
  OKey key_buf;
  for (const URange& r : changed) {
    if (ov->over_budget) break;
    for (Nat u = r.first; u <= r.second; u = Nat::add_u64(u, 1)) {
      if (any_fulltext) {
        for (auto& [id, ft] : ov->fulltext) ft.doc_lengths.erase(u);
        if (!covered(old_ranges, u)) newly.push_back(u);
      }
      uint64_t size = kPerU;
      DocKeys u_keys;
      ++touched.doc;
      ORV_ASSIGN(std::vector<std::optional<val::Val>> values, reader.read(u));
      for (size_t i = 0; i < group.size(); ++i) {
        if (!values[i]) continue;
        ORV_TRY(record(*ov, group[i], u, *values[i], touched, u_keys, size, key_buf));
      }
      ov->doc_keys[u] = std::move(u_keys);
      ov->bytes = ov->bytes > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max()
                                                                          : ov->bytes + size;
      ORV_TRY(meter.grow(size));
      if (ov->bytes > budget) {
        ov->over_budget = true;
        break;
      }
    }
  }

  if (ov->over_budget) {
    ov->entries.clear();
    ov->fulltext.clear();
    ov->doc_keys.clear();
    ov->ranges.clear();
    ov->bytes = 0;
  } else {
    settle(*ov, touched);
    if (!newly.empty()) {
      for (auto& [id, ft] : ov->fulltext) {
        for (size_t at = 0; at < newly.size(); at += kDoclenBatch) {
          const size_t n = std::min(kDoclenBatch, newly.size() - at);
          ORV_ASSIGN(FtDocLengths found,
                     base_fulltext_doc_lengths(db, id, lane, std::span<const Nat>(newly).subspan(at, n)));
          ft.base_docs += found.lens.size();
          for (const auto& [u, len] : found.lens) ft.base_length += len;
        }
      }
    }
    URanges all = std::move(ov->ranges);
    all.insert(all.end(), changed.begin(), changed.end());
    ov->ranges = merge_ranges(std::move(all));
    ov->changed_u = ranges_len(ov->ranges);
  }
  ov->upto_block = upto;
  ov->version = OV_VERSION.fetch_add(1, std::memory_order_relaxed);
  return OverlayPtr(std::move(ov));
}

OverlayPtr ov_publish(OverlayCache& cache, const OverlayKey& key, uint64_t upto, OverlayPtr fresh) {
  const uint64_t fresh_upto = fresh->upto_block;
  OverlayPtr kept = cache.store_if(key, std::move(fresh), [&](const Overlay* current) {
    const bool current_ok =
        current && !current->over_budget && current->upto_block == upto && current->upto_block >= fresh_upto;
    return !current_ok;
  });
  if (!kept || kept->over_budget) return nullptr;
  return kept;
}

Result<OverlayPtr> ixm_overlay(Db& db, uint64_t index_id, uint8_t lane) {
  auto def = db.indexes.find(index_id);
  if (def == db.indexes.end()) return OverlayPtr();
  if (!find_state(db)) return OverlayPtr();
  State& st = state(db);
  auto built = st.index_built.find({index_id, lane});
  if (built == st.index_built.end()) return OverlayPtr();
  const uint64_t base = built->second;
  const nat::Nat& realm = def->second.realm_id;
  const uint64_t upto = lane_data_max(db, realm, lane);
  OverlayPtr cached = st.overlays.find(realm, lane, base);
  if (cached) {
    if (cached->over_budget) return OverlayPtr();
    if (cached->upto_block == upto) return cached;
  }
  ORV_ASSIGN(OverlayPtr fresh, ov_compute(db, realm, lane, base, cached));
  return ov_publish(st.overlays, OverlayKey{realm, lane, base}, upto, std::move(fresh));
}

std::vector<nat::Nat> apply_overlay(std::span<const nat::Nat> persisted, std::span<const URange> ranges,
                                    std::span<const nat::Nat> added) {
  std::vector<nat::Nat> kept;
  kept.reserve(persisted.size());
  size_t at = 0;
  for (const nat::Nat& u : persisted) {
    while (at < ranges.size() && ranges[at].second < u) ++at;
    if (at < ranges.size() && ranges[at].first <= u) continue;
    kept.push_back(u);
  }
  if (added.empty()) return kept;
  return setops::union_sorted(kept, added);
}

OverlayStats overlay_stats(Db& db, const LaneKey& key) {
  OverlayStats out;
  const State* st = find_state(db);
  if (!st) return out;
  st->overlays.visit(key.realm, key.lane, [&](uint64_t, const OverlayPtr& ov) {
    if (ov->over_budget) {
      out.over_budget = true;
      return;
    }
    if (ov->changed_u == 0) return;
    const uint64_t per_u = ov->bytes / ov->changed_u;
    out.per_u = out.per_u ? std::max(*out.per_u, per_u) : per_u;
  });
  return out;
}

}  // namespace orvdb::db::index::ixmaint
