/*
 * Groups the documents of an index build by key and keeps a running estimate, `bytes`, of the
 * memory this takes. append_index_document picks the path by index kind: integer VALUE keys go
 * into a flat array of pairs while that mode lasts, other values into buckets found by value, and
 * tokens, n-grams and terms into buckets found by text. The first key the pair form cannot hold
 * makes expand_ints turn all pairs into buckets. New integer keys are charged late, so settle_ints
 * must run before `bytes` is read as exact.
 */
#include "engine/index/value_map.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "engine/index/secindex_key.h"
#include "engine/index/textindex.h"
#include "engine/platform/huge_pages.h"
#include "engine/value/varint.h"

namespace orvdb::db::index {

namespace {

using nat::Nat;

// Allocations left before the armed one fails; 0 when disarmed.
thread_local uint64_t fail_countdown = 0;

// Estimates, not measured sizes. reserve_values divides its limit by these same charges, so a
// changed charge also changes how much is reserved up front.
constexpr uint64_t kValueKeyCharge = 192;
constexpr uint64_t kValueDocCharge = 10;

unexpected<error::Error> grow_failed(size_t elems, size_t elem_size) {
  return fail(error::Kind::Memory, "index build: cannot grow a posting list: " + alloc_failure_text(elems, elem_size));
}

unexpected<error::Error> widen_failed(size_t elems, size_t elem_size) {
  return fail(error::Kind::Memory, "index build: cannot widen a posting list: " + alloc_failure_text(elems, elem_size));
}

// Appends x, doubling a full list's capacity (at least 4). On failure the
// list is unchanged (reserve and push_back give the strong guarantee).
template <class T, class X>
Result<void> append(ListVec<T>& v, X&& x) {
  // Kept outside the try block so that a failure can report the capacity that was asked for.
  size_t want = v.capacity();
  try {
    if (v.size() == v.capacity()) {
      // Capacities run 0, 4, 8, 16 and so on. Past half of max_size doubling would overflow, so
      // the request stops at max_size; a list already that long then fails in push_back with
      // length_error.
      want = std::max<size_t>(4, v.capacity() > v.max_size() / 2 ? v.max_size() : v.capacity() * 2);
      v.reserve(want);
    }
    v.push_back(std::forward<X>(x));
  } catch (const std::bad_alloc&) {
    return grow_failed(want, sizeof(T));
  } catch (const std::length_error&) {
    return grow_failed(SIZE_MAX, sizeof(T));
  }
  return {};
}

// A copy of `from` in a list of wider elements with room for exactly one
// more, then u appended.
template <class T, class From>
Result<ListVec<T>> widened(const ListVec<From>& from, const Nat& u) {
  // Built beside the source, which stays untouched, so a failure halfway loses nothing. Four
  // elements widen into a list reserved for five; the next append then doubles as usual.
  ListVec<T> out;
  try {
    out.reserve(from.size() + 1);
    for (From x : from) out.push_back(T(x));
    if constexpr (std::is_same_v<T, Nat>)
      out.push_back(u);
    else
      out.push_back(u.small());
  } catch (const std::bad_alloc&) {
    return widen_failed(from.size() + 1, sizeof(T));
  } catch (const std::length_error&) {
    return widen_failed(SIZE_MAX, sizeof(T));
  }
  return out;
}

// Bytes a key is taken to hold outside its Val. Big integers, lists and dicts count as a flat 64
// so that nested values need not be walked.
uint64_t value_key_size(const val::Val& key) {
  switch (key.kind()) {
    case val::Kind::Str: return key.if_str()->size();
    case val::Kind::Bytes: return key.if_bytes()->size();
    case val::Kind::BigInt:
    case val::Kind::List:
    case val::Kind::Dict: return 64;
    default: return 0;
  }
}

}  // namespace

// Divides instead of multiplying, because the product could wrap. Callers pass SIZE_MAX when the
// container itself refused the length, which for elements wider than one byte reads as a capacity
// overflow.
std::string alloc_failure_text(size_t elems, size_t elem_size) {
  if (elems > SIZE_MAX / elem_size) return "capacity overflow";
  return "memory allocation of " + std::to_string(elems * elem_size) + " bytes failed";
}

// Armed with 3, two calls return false while the count falls to 1, the third returns true, and
// later calls return false again because 0 means disarmed. One arming thus fails one allocation.
bool list_alloc_should_fail() noexcept {
  if (fail_countdown == 0) return false;
  return --fail_countdown == 0;
}

// Saves the outer count so that scopes can nest. The count belongs to the thread, so the object
// must be destroyed on the thread that made it.
FailListAlloc::FailListAlloc(uint64_t nth) noexcept : saved_(fail_countdown) { fail_countdown = nth; }

FailListAlloc::~FailListAlloc() { fail_countdown = saved_; }

// ---- UList -----------------------------------------------------------------

Result<void> UList::push(const Nat& u) {
  // The element type only ever widens, from U32 to U64 to Big. A list {7} given 4294967296 becomes
  // the U64 list {7, 4294967296}. `rep` is replaced only once the wider copy is complete, so a
  // failed push leaves the list as it was.
  if (auto* l = std::get_if<U32>(&rep)) {
    if (u.is_small() && u.small() <= UINT32_MAX) return append(l->items, static_cast<uint32_t>(u.small()));
    if (u.is_small()) {
      ORV_ASSIGN(auto wide, (widened<uint64_t>(l->items, u)));
      rep = U64{std::move(wide)};
      return {};
    }
    // A u beyond 64 bits skips the U64 stage, since that form could not hold it either.
    ORV_ASSIGN(auto big, (widened<Nat>(l->items, u)));
    rep = Big{std::move(big)};
    return {};
  }
  if (auto* l = std::get_if<U64>(&rep)) {
    if (u.is_small()) return append(l->items, u.small());
    ORV_ASSIGN(auto big, (widened<Nat>(l->items, u)));
    rep = Big{std::move(big)};
    return {};
  }
  return append(std::get<Big>(rep).items, u);
}

std::optional<Nat> UList::last() const {
  return std::visit(
      [](const auto& l) -> std::optional<Nat> {
        if (l.items.empty()) return std::nullopt;
        return Nat(l.items.back());
      },
      rep);
}

std::vector<Nat> UList::to_nats() const {
  return std::visit([](const auto& l) { return std::vector<Nat>(l.items.begin(), l.items.end()); }, rep);
}

size_t UList::size() const noexcept {
  return std::visit([](const auto& l) { return l.items.size(); }, rep);
}

size_t UList::capacity() const noexcept {
  return std::visit([](const auto& l) { return l.items.capacity(); }, rep);
}

// ---- FtPostings ------------------------------------------------------------

namespace {

// Decodes one document at pos of bytes the list wrote itself.
void read_doc(std::span<const uint8_t> bytes, size_t& pos, textindex::FtPosting& out) {
  // A document is stored as its u, the number of positions, then the positions, all of variable
  // length. The results are dereferenced unchecked, which holds only while `pos` is at the start
  // of a document written by push.
  out.u = *nat::get_vu(bytes, pos);
  const uint64_t n = *nat::get_vu_u64(bytes, pos, "position count");
  out.positions.resize(static_cast<size_t>(n));
  for (uint64_t& x : out.positions) x = *nat::get_vu_u64(bytes, pos, "position");
}

}  // namespace

// Documents differ in length, so the start of the following one is known only after decoding this
// one; `next_` keeps it. At the end nothing is decoded and `cur_` keeps its old content.
void FtPostings::const_iterator::load() {
  if (at_ >= bytes_.size()) return;
  next_ = at_;
  read_doc(bytes_, next_, cur_);
}

FtPostings::FtPostings(std::initializer_list<textindex::FtPosting> docs) {
  for (const textindex::FtPosting& p : docs) push_back(p);
}

FtPostings::FtPostings(const std::vector<textindex::FtPosting>& docs) {
  for (const textindex::FtPosting& p : docs) push_back(p);
}

namespace {

// The u of the document starting at `at`.
Nat doc_u(std::span<const uint8_t> bytes, size_t at) { return *nat::get_vu(bytes, at); }

}  // namespace

void FtPostings::push(const Nat& u, std::span<const uint64_t> positions) {
  // Must run before the last_ fields change, as it compares with the previous document. Two small
  // values compare directly; otherwise the previous u is decoded from the bytes. An equal u still
  // counts as sorted, and once the flag is false further pushes leave it so.
  if (count_ > 0 && sorted_) {
    if (u.is_small() && !last_big_)
      sorted_ = u.small() >= last_small_;
    else
      sorted_ = Nat::cmp(u, doc_u(bytes_, last_at_)) >= 0;
  }
  last_at_ = bytes_.size();
  last_big_ = !u.is_small();
  last_small_ = last_big_ ? 0 : u.small();
  u.put_vu(bytes_);
  nat::put_vu64(bytes_, positions.size());
  for (uint64_t x : positions) nat::put_vu64(bytes_, x);
  ++count_;
}

// Joins the encoded bytes without decoding the documents. Two sorted lists stay sorted if the
// other's first u is not below this one's last: after 9, a list starting at 9 keeps the order and
// one starting at 8 breaks it.
void FtPostings::append(const FtPostings& other) {
  if (other.empty()) return;
  if (count_ == 0)
    sorted_ = other.sorted_;
  else if (sorted_ && (!other.sorted_ || Nat::cmp(doc_u(other.bytes_, 0), doc_u(bytes_, last_at_)) < 0))
    sorted_ = false;
  // The other's offset is shifted by this list's length, so it has to be computed before the bytes
  // are inserted.
  last_at_ = bytes_.size() + other.last_at_;
  last_small_ = other.last_small_;
  last_big_ = other.last_big_;
  bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
  count_ += other.count_;
}

// Finds the byte range of each document, sorts the ranges by u and copies them in that order, so
// nothing is encoded again. The sort is stable: documents with equal u keep the order in which
// they were pushed.
void FtPostings::sort() {
  if (sorted_) return;
  struct Doc {
    Nat u;
    size_t from = 0, to = 0;
  };
  std::vector<Doc> docs;
  docs.reserve(count_);
  for (size_t pos = 0; pos < bytes_.size();) {
    Doc d;
    d.from = pos;
    d.u = *nat::get_vu(bytes_, pos);
    const uint64_t n = *nat::get_vu_u64(bytes_, pos, "position count");
    for (uint64_t i = 0; i < n; ++i) (void)*nat::get_vu_u64(bytes_, pos, "position");
    d.to = pos;
    docs.push_back(std::move(d));
  }
  std::stable_sort(docs.begin(), docs.end(), [](const Doc& a, const Doc& b) { return Nat::cmp(a.u, b.u) < 0; });
  std::vector<uint8_t> out;
  out.reserve(bytes_.size());
  for (const Doc& d : docs) out.insert(out.end(), bytes_.begin() + d.from, bytes_.begin() + d.to);
  bytes_ = std::move(out);
  // `from` and `to` are offsets into the old buffer. Only their difference still holds, and taken
  // from the new end it gives the start of the last document.
  last_at_ = bytes_.size() - (docs.back().to - docs.back().from);
  last_big_ = !docs.back().u.is_small();
  last_small_ = last_big_ ? 0 : docs.back().u.small();
  sorted_ = true;
}

// ---- Bucket and ValueMap ---------------------------------------------------

Bucket Bucket::of_kind(Kind k) {
  switch (k) {
    case Kind::UList: return Bucket{UList{}};
    case Kind::TermPostings: return Bucket{TermPostings{}};
    case Kind::DocLengths: return Bucket{DocLengths{}};
  }
  return Bucket{UList{}};
}

// The slots come from calloc, so they must go back through free, not delete[].
void KeyIndex::Free::operator()(Slot* p) const noexcept { std::free(p); }

// Linear probing from the hash's home slot. The capacity must be a power of two for the mask to
// work, and at least one slot must be free or the loop would not end. Positions are stored plus
// one because 0 marks a free slot.
void KeyIndex::place(uint64_t h, uint64_t pos_plus_1) {
  const size_t mask = cap_ - 1;
  size_t i = h & mask;
  while (slots_[i].pos != 0) i = (i + 1) & mask;
  slots_[i] = Slot{h, pos_plus_1};
}

void KeyIndex::rehash(size_t cap) {
  static_assert(std::is_trivially_copyable_v<Slot>);
  // calloc: an all-zero slot is free, and large blocks come zeroed from the
  // system without being written here.
  std::unique_ptr<Slot[], Free> fresh(static_cast<Slot*>(std::calloc(cap, sizeof(Slot))));
  if (!fresh) throw std::bad_alloc();
  // Only after the allocation has succeeded are the slots and capacity replaced, so a throw leaves
  // the table usable. Both must be new before place runs, since it reads them. The stored hashes
  // make the keys themselves unnecessary here.
  std::unique_ptr<Slot[], Free> old = std::exchange(slots_, std::move(fresh));
  const size_t old_cap = std::exchange(cap_, cap);
  for (size_t i = 0; i < old_cap; ++i)
    if (old[i].pos != 0) place(old[i].hash, old[i].pos);
}

void KeyIndex::reserve(size_t n) {
  // Besides refusing absurd sizes, this bound keeps the products by 10 and 7 below from
  // overflowing.
  if (n == 0 || n > (SIZE_MAX / sizeof(Slot)) / 4) return;  // growth decides then
  // Fills the table to at most 70 percent: 11 keys fit in 16 slots (110 <= 112), 12 need 32. It
  // never shrinks the table.
  size_t cap = std::max<size_t>(16, cap_);
  while (n * 10 > cap * 7) cap *= 2;
  if (cap != cap_) rehash(cap);
}

// Does not look for an equal key, so callers insert only after a find has missed. The growth test
// comes first to guarantee place a free slot, and it also creates the first 16 slots of an empty
// table.
void KeyIndex::insert(uint64_t h, size_t pos) {
  if ((size_ + 1) * 10 > cap_ * 7) rehash(std::max<size_t>(16, cap_ * 2));
  place(h, pos + 1);
  ++size_;
}

void IntKeySet::Free::operator()(uint64_t* p) const noexcept { std::free(p); }

namespace {

// A finalizer over the key mixed with a per-process secret: cheap, and
// keys from outside cannot be chosen to collide.
uint64_t int_key_hash(uint64_t k) noexcept {
  // Fixed once per process, so a key keeps its hash while the process runs; slot order must not be
  // relied on across runs.
  static const uint64_t secret = [] {
    const char tag[] = "int keys";
    return val::keyed_hash(tag, sizeof tag - 1);
  }();
  // Each step can be inverted, so distinct keys have distinct full hashes. Keys meet in a slot
  // only through the mask or through probing.
  k ^= secret;
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdull;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ull;
  k ^= k >> 33;
  return k;
}

}  // namespace

void IntKeySet::rehash(size_t cap) {
  std::unique_ptr<uint64_t[], Free> fresh(static_cast<uint64_t*>(std::calloc(cap, sizeof(uint64_t))));
  if (!fresh) throw std::bad_alloc();
  // Probes land all over the table.
  platform::prefer_huge_pages(fresh.get(), cap * sizeof(uint64_t));
  std::unique_ptr<uint64_t[], Free> old = std::exchange(slots_, std::move(fresh));
  const size_t old_cap = std::exchange(cap_, cap);
  const size_t mask = cap_ - 1;
  for (size_t i = 0; i < old_cap; ++i) {
    // The slots hold bare keys with 0 as the free mark, so hashes are computed anew here. The key
    // 0 lives in `has_zero_` and is not moved.
    if (old[i] == 0) continue;
    size_t j = int_key_hash(old[i]) & mask;
    while (slots_[j] != 0) j = (j + 1) & mask;
    slots_[j] = old[i];
  }
}

void IntKeySet::reserve(size_t n) {
  if (n == 0 || n > (SIZE_MAX / sizeof(uint64_t)) / 4) return;  // growth decides then
  size_t cap = std::max<size_t>(16, cap_);
  while (n * 10 > cap * 7) cap *= 2;
  if (cap != cap_) rehash(cap);
}

bool IntKeySet::insert(uint64_t k) {
  // Zero marks a free slot and so cannot be stored in one; a flag stands for it. It still counts
  // in `size_`, which makes the table grow at most one key early.
  if (k == 0) {
    if (has_zero_) return false;
    has_zero_ = true;
    ++size_;
    return true;
  }
  if ((size_ + 1) * 10 > cap_ * 7) rehash(std::max<size_t>(16, cap_ * 2));
  const size_t mask = cap_ - 1;
  for (size_t i = int_key_hash(k) & mask;; i = (i + 1) & mask) {
    if (slots_[i] == k) return false;
    if (slots_[i] == 0) {
      slots_[i] = k;
      ++size_;
      return true;
    }
  }
}

// Puts k in a ring of kAhead waiting keys and asks for its slot's cache line, so that the line may
// have arrived when k is inserted. The result says whether the oldest key, pushed out to make
// room, was new; it says nothing about k.
size_t IntKeySet::defer(uint64_t k) {
  size_t fresh = 0;
  if (ndeferred_ == kAhead) {
    fresh = insert(deferred_[first_]) ? 1 : 0;
    first_ = (first_ + 1) % kAhead;
    --ndeferred_;
  }
  // Only a hint: if the table grows before k is inserted, the wrong line was fetched but the
  // insert still probes the new table.
  if (cap_ != 0) __builtin_prefetch(&slots_[int_key_hash(k) & (cap_ - 1)]);
  deferred_[(first_ + ndeferred_) % kAhead] = k;
  ++ndeferred_;
  return fresh;
}

// Inserts the keys still waiting, oldest first, and returns how many were new. Until then neither
// the set nor its size covers them.
size_t IntKeySet::settle() {
  size_t fresh = 0;
  for (; ndeferred_ > 0; --ndeferred_, first_ = (first_ + 1) % kAhead) fresh += insert(deferred_[first_]) ? 1 : 0;
  first_ = 0;
  return fresh;
}

void IntPairs::sort() {
  // Least significant byte first, u then key (sign bit flipped, so that
  // unsigned order is signed order), only over the bytes that differ
  // between pairs; the u passes are left out when u already ascend (a
  // dense scan pushes records in u order).
  const size_t n = pairs.size();
  if (n < 2) return;
  constexpr uint64_t kSign = uint64_t{1} << 63;
  const uint64_t key0 = static_cast<uint64_t>(pairs[0].key) ^ kSign, u0 = pairs[0].u;
  uint64_t key_diff = 0, u_diff = 0;
  bool u_ascend = true;
  // A bit set in a diff means that some pair differs there from the first one. Keys 5 and 300
  // differ by 0x129, so only the two lowest bytes need a pass instead of eight.
  for (size_t i = 0; i < n; ++i) {
    key_diff |= (static_cast<uint64_t>(pairs[i].key) ^ kSign) ^ key0;
    u_diff |= pairs[i].u ^ u0;
    if (i > 0 && pairs[i].u < pairs[i - 1].u) u_ascend = false;
  }
  if (key_diff == 0 && (u_ascend || u_diff == 0)) return;
  std::vector<Pair> other(n);
  Pair* from = pairs.data();
  Pair* to = other.data();
  // One stable counting pass: counts 2, 0, 3 become start offsets 0, 2, 2, and each record then
  // goes to its digit's next place. Stability is essential, as later passes must keep the order
  // made by earlier ones.
  auto pass = [&](auto digit) {
    std::array<size_t, 256> at{};
    for (size_t i = 0; i < n; ++i) ++at[digit(from[i])];
    size_t sum = 0;
    for (size_t& c : at) sum += std::exchange(c, sum);
    for (size_t i = 0; i < n; ++i) to[at[digit(from[i])]++] = from[i];
    std::swap(from, to);
  };
  // The less significant field goes first: the key passes that follow decide the order, and u
  // remains as the order within equal keys.
  if (!u_ascend)
    for (unsigned shift = 0; shift < 64; shift += 8)
      if ((u_diff >> shift) & 0xff) pass([shift](const Pair& p) { return (p.u >> shift) & 0xff; });
  for (unsigned shift = 0; shift < 64; shift += 8)
    if ((key_diff >> shift) & 0xff)
      pass([shift](const Pair& p) { return ((static_cast<uint64_t>(p.key) ^ kSign) >> shift) & 0xff; });
  // After an odd number of passes the result lies in the scratch array and has to be copied back.
  if (from != pairs.data()) std::copy(from, from + n, pairs.data());
}

// Needs sorted pairs and i within range; in unsorted pairs it would end at the first change of
// key, not at the key's last pair.
size_t IntPairs::group_end(size_t i) const noexcept {
  const int64_t k = pairs[i].key;
  while (i < pairs.size() && pairs[i].key == k) ++i;
  return i;
}

// Call after sort, or a key may be reported several times. The encoded key is in a buffer reused
// for the next one, so f must copy what it keeps. An error from f ends the walk.
Result<void> IntPairs::each_key(
    const std::function<Result<void>(std::span<const uint8_t>, size_t, size_t)>& f) const {
  std::vector<uint8_t> key;
  for (size_t i = 0; i < pairs.size();) {
    const size_t end = group_end(i);
    key.clear();
    ORV_TRY(secindex::encode_key(val::Val(pairs[i].key), key));
    ORV_TRY(f(key, i, end));
    i = end;
  }
  return {};
}

// `out` is meant to be passed again: its U64 capacity is kept, so later groups that fit do not
// allocate. Everything that can fail comes before clear, and the pushes then stay within capacity.
Result<void> IntPairs::list_of(size_t from, size_t to, UList& out) const {
  if (!std::holds_alternative<UList::U64>(out.rep)) out.rep = UList::U64{};
  ListVec<uint64_t>& items = std::get<UList::U64>(out.rep).items;
  const size_t n = to - from;
  if (n > items.capacity()) {
    try {
      items.reserve(n);
    } catch (const std::bad_alloc&) {
      return grow_failed(n, sizeof(uint64_t));
    } catch (const std::length_error&) {
      return grow_failed(SIZE_MAX, sizeof(uint64_t));
    }
  }
  items.clear();
  for (size_t i = from; i < to; ++i) items.push_back(pairs[i].u);
  return {};
}

std::optional<Nat> IntPairs::max_u() const {
  if (pairs.empty()) return std::nullopt;
  // Looks at every pair, since sorting puts the key first and the largest u may be anywhere.
  uint64_t top = 0;
  for (const Pair& p : pairs) top = std::max(top, p.u);
  return Nat(top);
}

void ValueMap::reserve_values(uint64_t documents, uint64_t limit) {
  // Every new key is charged at least this much, so a map within the limit
  // holds no more keys than that.
  const uint64_t most = limit / (kValueKeyCharge + kValueDocCharge) + 1;
  // With a limit of 2020 and 1000 documents, 2020 / 202 + 1 gives 11 keys to reserve, not 1000.
  // Integer pairs are bounded by the document charge alone, here 2020 / 10 + 1 = 203.
  const size_t keys = static_cast<size_t>(std::min<uint64_t>({documents, most, SIZE_MAX}));
  if (!int_keys) {
    by_value.reserve(keys);
    return;
  }
  ints.keys.reserve(keys);
  // Likewise for documents; a refused reservation leaves growth to the pushes.
  const uint64_t docs = std::min<uint64_t>({documents, limit / kValueDocCharge + 1, SIZE_MAX / sizeof(IntPairs::Pair)});
  if (docs > ints.pairs.capacity()) {
    try {
      ints.pairs.reserve(static_cast<size_t>(docs));
      platform::prefer_huge_pages(ints.pairs.data(), ints.pairs.capacity() * sizeof(IntPairs::Pair));
    } catch (const std::exception&) {
    }
  }
}

// Does nothing once the map holds data, as keys would otherwise be split over two forms. Call it
// before reserve_values, which chooses the tables to size by this mode.
void ValueMap::use_int_keys() {
  if (entries.empty() && ints.empty()) int_keys = true;
}

Result<void> ValueMap::push_int(int64_t key, uint64_t u) {
  if (auto pushed = append(ints.pairs, IntPairs::Pair{key, u}); !pushed) {
    // Charged as a new key whose list was refused.
    settle_ints();
    // The key is remembered without a pair, and no document charge is made because no document was
    // added.
    if (ints.keys.insert(static_cast<uint64_t>(key))) bytes += kValueKeyCharge;
    return pushed;
  }
  // Key charges trail behind, as defer reports older keys. Pushing 5, 5, 7 and settling comes to 3
  // * 10 + 2 * 192 = 414. The cast keeps negative keys distinct.
  bytes += kValueDocCharge + kValueKeyCharge * ints.keys.defer(static_cast<uint64_t>(key));
  return {};
}

void ValueMap::settle_ints() { bytes += kValueKeyCharge * ints.keys.settle(); }

Result<void> ValueMap::expand_ints() {
  settle_ints();
  ints.sort();
  // Built aside and moved in only when every list is complete, so an error leaves the map in
  // integer mode with its pairs. `bytes` needs no change: an integer key in a bucket is charged
  // the same.
  Entries out;
  KeyIndex index;
  index.reserve(ints.keys.size());
  for (size_t i = 0; i < ints.pairs.size();) {
    const size_t end = ints.group_end(i);
    const val::Val key(ints.pairs[i].key);
    out.emplace_back(key, Bucket{UList{}});
    index.insert(val::ValKey(key).hash(), out.size() - 1);
    UList& l = *out.back().second.ulist();
    for (; i < end; ++i) ORV_TRY(l.push(Nat(ints.pairs[i].u)));
  }
  entries = std::move(out);
  by_value = std::move(index);
  ints = IntPairs();
  int_keys = false;
  return {};
}

Bucket& ValueMap::bucket(const val::Val& key) {
  const uint64_t h = val::ValKey(key).hash();
  const val::ValKey k(key);
  if (auto pos = by_value.find(h, [&](size_t p) { return val::ValKey(entries[p].first) == k; }))
    return entries[*pos].second;
  entries.emplace_back(key, Bucket{UList{}});
  by_value.insert(h, entries.size() - 1);
  // Charged only when the key is new: a 10-byte string adds 192 + 20 = 212. Documents are charged
  // by the caller.
  bytes += kValueKeyCharge + 2 * value_key_size(key);
  return entries.back().second;
}

// `fresh` matters only for a new key; an existing bucket keeps its kind, so callers check the
// pointer they get from it. Keys added here are indexed in `by_text` alone and bucket() will not
// find them.
Bucket& ValueMap::bucket_str(std::string_view text, Bucket::Kind fresh) {
  const uint64_t h = TextKeyHash()(text);
  if (auto pos = by_text.find(h, [&](size_t p) { return *entries[p].first.if_str() == text; }))
    return entries[*pos].second;
  entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::string(text)),
                       std::forward_as_tuple(Bucket::of_kind(fresh)));
  by_text.insert(h, entries.size() - 1);
  bytes += kValueKeyCharge + 2 * text.size();
  return entries.back().second;
}

const Bucket* ValueMap::find_str(std::string_view text) const {
  auto pos = by_text.find(TextKeyHash()(text), [&](size_t p) { return *entries[p].first.if_str() == text; });
  return pos ? &entries[*pos].second : nullptr;
}

// ---- Documents -------------------------------------------------------------

Result<KeyGen> KeyGen::of(const schema::IndexDef& def) {
  ORV_ASSIGN(val::Val opts, textindex::normalize_options(def.kind, def.options));
  return KeyGen{textindex::opt_ngram(opts), textindex::opt_bool(opts)};
}

namespace {

constexpr uint64_t kKeyDocCharge = 10;
constexpr uint64_t kLengthDocCharge = 48;
constexpr uint64_t kTermDocCharge = 64;
constexpr uint64_t kPositionCharge = 8;

// Each distinct key of the document once, in order of first occurrence.
template <class Keys>
Result<void> append_keys(ValueMap& map, const Keys& keys, const Nat& u) {
  // Keys already taken, by their position in `keys`.
  std::vector<std::string_view> taken;
  // Keeps a repeated token from adding u twice: for the tokens a, b, a the lists of a and b get u
  // once each. The set holds views, so `keys` must outlive the loop.
  KeyIndex seen;
  for (std::string_view key : keys) {
    const uint64_t h = TextKeyHash()(key);
    if (seen.find(h, [&](size_t p) { return taken[p] == key; })) continue;
    seen.insert(h, taken.size());
    taken.push_back(key);
    Bucket& b = map.bucket_str(key, Bucket::Kind::UList);
    if (UList* l = b.ulist()) ORV_TRY(l->push(u));
    map.bytes += kKeyDocCharge;
  }
  return {};
}

// Tokens of one document whose buffers are kept for the next.
constexpr size_t kKeptTokens = 1 << 16;

void append_fulltext(ValueMap& map, bool casefold, const Nat& u, const val::Val& value) {
  // A reference to a per-thread object that the next doc_terms call overwrites, so no such call
  // may happen before the last push below.
  const DocTerms& doc = doc_terms(value, casefold);
  Bucket& lengths = map.bucket_str(kDoclenKey, Bucket::Kind::DocLengths);
  if (DocLengths* d = lengths.doc_lengths()) d->emplace_back(u, doc.tokens());
  map.bytes += kLengthDocCharge;

  // All lists first, then the pushes with the lists a few terms ahead
  // fetched early: the lookups do not wait on each other, and a push finds
  // its list's end in cache.
  thread_local std::vector<TermPostings*> lists;
  // These pointers are used after later lookups have added entries, so `Entries` must not move its
  // elements as it grows. A null marks a term whose bucket is of another kind; the loops below
  // pass over it.
  lists.clear();
  for (size_t t = 0; t < doc.size(); ++t) {
    // For the text "a b a" this adds 2 * 64 + 3 * 8 = 152 on top of the 48 for its length, before
    // any charge for new keys.
    map.bytes += kTermDocCharge + kPositionCharge * doc.positions(t).size();
    lists.push_back(map.bucket_str(doc.term(t), Bucket::Kind::TermPostings).term_postings());
  }
  constexpr size_t kAhead = 4;
  // Covers the first four lists, which the main loop does not fetch: at t = 0 it already asks for
  // list 4.
  for (size_t t = 0; t < lists.size() && t < kAhead; ++t)
    if (lists[t]) lists[t]->prefetch_end();
  for (size_t t = 0; t < lists.size(); ++t) {
    if (t + kAhead < lists.size() && lists[t + kAhead]) lists[t + kAhead]->prefetch_end();
    if (TermPostings* p = lists[t]) p->push(u, doc.positions(t));
  }
  if (lists.capacity() > kKeptTokens) lists = {};
}

}  // namespace

// Groups token positions by distinct term, terms numbered by first occurrence. The terms are
// views, so the text behind `tokens` must live as long as they are read.
void DocTerms::gather(const std::vector<std::string_view>& tokens) {
  terms_.clear();
  term_of_.resize(tokens.size());
  // At least twice as many slots as tokens, so the probing below meets a free slot even if every
  // token is distinct.
  size_t want = 16;
  while (want < 2 * tokens.size()) want *= 2;
  slots_.assign(want, Slot{});
  const size_t mask = want - 1;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view tok = tokens[i];
    const uint64_t h = TextKeyHash()(tok);
    size_t k = h & mask;
    for (;; k = (k + 1) & mask) {
      Slot& s = slots_[k];
      if (s.term == 0) {
        terms_.push_back(tok);
        s = Slot{h, terms_.size()};
        break;
      }
      if (s.hash == h && terms_[s.term - 1] == tok) break;
    }
    // `k` still points at the slot where the token was found or added.
    term_of_[i] = slots_[k].term - 1;
  }
  // For a, b, a the counts become starts 0, 2, 3. Filling gives positions 0, 2, 1 and leaves
  // starts at 2, 3, 3; the shift at the end restores 0, 2, 3. Term a then owns the range 0 to 2
  // with positions 0 and 2, ascending.
  starts_.assign(terms_.size() + 1, 0);
  for (size_t t : term_of_) ++starts_[t + 1];
  for (size_t t = 1; t < starts_.size(); ++t) starts_[t] += starts_[t - 1];
  positions_.resize(tokens.size());
  // starts_[t] walks through term t's range and ends at term t + 1's start.
  for (size_t i = 0; i < term_of_.size(); ++i) positions_[starts_[term_of_[i]]++] = i;
  for (size_t t = terms_.size(); t > 0; --t) starts_[t] = starts_[t - 1];
  starts_[0] = 0;
}

const DocTerms& doc_terms(const val::Val& value, bool casefold) {
  thread_local textindex::TokenViews views;
  thread_local DocTerms doc;
  // A very long document does not keep its buffers past the next one.
  if (doc.term_of_.capacity() > kKeptTokens) {
    // Assigning new objects releases the memory, which clearing would keep. The test runs on the
    // following call, since the caller is still reading the buffers when this one returns.
    views = textindex::TokenViews();
    doc = DocTerms();
  }
  textindex::simple_token_views(value, casefold, views);
  doc.gather(views.tokens);
  return doc;
}

Result<void> append_index_document(ValueMap& map, uint8_t kind, size_t ngram, bool casefold, const Nat& u,
                                   const val::Val& value) {
  switch (kind) {
    case schema::IndexDef::VALUE: {
      if (map.int_keys) {
        // Pairs hold only an integer key with a 64-bit u. Anything else converts the whole map
        // first, after which integers go through buckets as well.
        if (const int64_t* k = value.if_int(); k && u.is_small()) return map.push_int(*k, u.small());
        ORV_TRY(map.expand_ints());
      }
      Bucket& b = map.bucket(value);
      if (UList* l = b.ulist()) ORV_TRY(l->push(u));
      map.bytes += kValueDocCharge;
      return {};
    }
    case schema::IndexDef::TOKEN:
      // A none value adds nothing here or under TRIGRAM, whereas under VALUE it is a key like any
      // other.
      if (value.is_none()) return {};
      return append_keys(map, textindex::simple_tokens(value, casefold), u);
    case schema::IndexDef::TRIGRAM: {
      if (value.is_none()) return {};
      // Held in a local because the slices may refer to it until append_keys has returned.
      std::string text = textindex::normalize_text(value, casefold);
      return append_keys(map, textindex::ngram_slices(text, ngram), u);
    }
    default:
      append_fulltext(map, casefold, u, value);
      return {};
  }
}

// ---- NaN test --------------------------------------------------------------

bool contains_nan(const val::Val& v) {
  // Depth first without recursion: values may nest deeply.
  std::vector<const val::Val*> todo{&v};
  while (!todo.empty()) {
    const val::Val* x = todo.back();
    todo.pop_back();
    if (const double* f = x->if_float()) {
      // NaN is the one float that differs from itself; compiler options that assume no NaN would
      // break this test.
      if (*f != *f) return true;
    } else if (const val::List* l = x->if_list()) {
      // Pushed in reverse so that the first element is popped first. For dicts only the values are
      // examined, not the keys.
      for (auto it = l->rbegin(); it != l->rend(); ++it) todo.push_back(&*it);
    } else if (const val::Dict* d = x->if_dict()) {
      for (auto it = d->rbegin(); it != d->rend(); ++it) todo.push_back(&it->second);
    }
  }
  return false;
}

}  // namespace orvdb::db::index
