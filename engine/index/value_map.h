// The in-memory maps of an index build: per (index, lane), the bucket of
// every key (u lists for VALUE, TOKEN and TRIGRAM keys, term postings and
// document lengths for FULLTEXT), the rule that turns one document into
// keys, and the memory each map is charged by fixed rules for the spill
// decision. Maps are filled unsorted; sorting happens at spill and persist.
//
// A u list grows fallibly: when its storage cannot be obtained the push
// fails with a `Memory` error and the list keeps what it had. Allocation
// of u-list storage goes through `ListAlloc`, whose test seam
// (`FailListAlloc`) makes a chosen allocation fail.
//
// A map belongs to one build on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/index/ftformat.h"
#include "engine/schema/defs.h"
#include "engine/value/error.h"
#include "engine/value/nat.h"
#include "engine/value/val.h"

namespace orvdb::db::index {

// The one reserved key of a FULLTEXT map (the document lengths).
inline constexpr std::string_view kDoclenKey = textindex::kDoclenBaseKey;

// The text of a failed allocation of `elems` elements of `elem_size` bytes
// ("memory allocation of N bytes failed", or "capacity overflow").
std::string alloc_failure_text(size_t elems, size_t elem_size);

// Whether the next allocation of u-list storage on this thread must fail
// (consumes one step of an armed FailListAlloc).
bool list_alloc_should_fail() noexcept;

// Allocator of u-list storage: std::allocator behind the test seam.
template <class T>
struct ListAlloc {
  using value_type = T;
  ListAlloc() noexcept = default;
  template <class U>
  ListAlloc(const ListAlloc<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    if (list_alloc_should_fail()) throw std::bad_alloc();
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  friend bool operator==(const ListAlloc&, const ListAlloc<U>&) noexcept {
    return true;
  }
};

template <class T>
using ListVec = std::vector<T, ListAlloc<T>>;

// Test seam: while alive, the nth allocation of u-list storage on this
// thread fails (1 = the next one); later ones succeed again.
class FailListAlloc {
 public:
  explicit FailListAlloc(uint64_t nth) noexcept;
  ~FailListAlloc();
  FailListAlloc(const FailListAlloc&) = delete;
  FailListAlloc& operator=(const FailListAlloc&) = delete;

 private:
  uint64_t saved_;
};

// The u numbers of one key in push order (no sorting, no removal of
// repeats), held as narrow as the largest u allows. The representation only
// widens: U32 -> U64 -> Big, or straight to Big.
struct UList {
  struct U32 {
    ListVec<uint32_t> items;
  };
  struct U64 {
    ListVec<uint64_t> items;
  };
  struct Big {
    ListVec<nat::Nat> items;
  };
  std::variant<U32, U64, Big> rep;  // a new list is an empty U32

  // Appends u, widening when needed. A full list grows to twice its
  // capacity (at least 4). Memory "index build: cannot grow a posting list:
  // {}" or "index build: cannot widen a posting list: {}"; the list is
  // unchanged then.
  Result<void> push(const nat::Nat& u);
  // The last u pushed (the largest once sorted), or none.
  std::optional<nat::Nat> last() const;
  std::vector<nat::Nat> to_nats() const;
  size_t size() const noexcept;
  size_t capacity() const noexcept;
};

// The postings of one FULLTEXT term while a build gathers them, packed:
// per document its u, the number of positions and the positions, each an
// unsigned LEB128 varint, one document after another in one buffer (the
// member layout of a spill run). One buffer per term instead of a vector
// per document keeps a build's allocations and cache misses down.
// Documents are kept in push order; sort() orders them stably by u when
// they did not arrive ascending.
class FtPostings {
 public:
  // Walks the documents in order, decoding each once.
  class const_iterator {
   public:
    using value_type = textindex::FtPosting;
    using difference_type = std::ptrdiff_t;
    using reference = const value_type&;
    using pointer = const value_type*;
    using iterator_category = std::input_iterator_tag;

    const_iterator() = default;
    reference operator*() const noexcept { return cur_; }
    pointer operator->() const noexcept { return &cur_; }
    const_iterator& operator++() {
      at_ = next_;
      load();
      return *this;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    friend class FtPostings;
    const_iterator(std::span<const uint8_t> bytes, size_t at) : bytes_(bytes), at_(at) { load(); }
    void load();

    std::span<const uint8_t> bytes_;
    size_t at_ = 0;  // the current document's first byte; bytes_.size() at the end
    size_t next_ = 0;
    textindex::FtPosting cur_;
  };

  FtPostings() = default;
  FtPostings(std::initializer_list<textindex::FtPosting> docs);
  FtPostings(const std::vector<textindex::FtPosting>& docs);  // NOLINT: as a list of postings

  void push(const nat::Nat& u, std::span<const uint64_t> positions);
  void push_back(const textindex::FtPosting& p) { push(p.u, p.positions); }
  // Appends every document of `other` after these.
  void append(const FtPostings& other);
  // Orders the documents by u, stably; a list that arrived ascending is
  // left as it is.
  void sort();
  // Asks the cache for the list's end, where the next push writes.
  void prefetch_end() const noexcept { __builtin_prefetch(bytes_.data() + bytes_.size(), 1); }

  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  // Whether the documents ascend (repeats allowed).
  bool sorted() const noexcept { return sorted_; }
  // The documents as a spill run's members.
  std::span<const uint8_t> bytes() const noexcept { return bytes_; }
  const_iterator begin() const { return const_iterator(bytes_, 0); }
  const_iterator end() const { return const_iterator(bytes_, bytes_.size()); }

  friend bool operator==(const FtPostings& a, const FtPostings& b) noexcept {
    return a.count_ == b.count_ && a.bytes_ == b.bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
  size_t last_at_ = 0;       // the last document's first byte
  uint64_t last_small_ = 0;  // its u when below 2^64, so a push reads no list bytes
  bool last_big_ = false;
  bool sorted_ = true;
};

using TermPostings = FtPostings;
using DocLengths = std::vector<textindex::DocLength>;

// What one key of one index lane has gathered.
struct Bucket {
  enum class Kind : uint8_t { UList, TermPostings, DocLengths };
  std::variant<UList, TermPostings, DocLengths> members;

  static Bucket of_kind(Kind k);
  Kind kind() const noexcept { return static_cast<Kind>(members.index()); }
  UList* ulist() noexcept { return std::get_if<UList>(&members); }
  const UList* ulist() const noexcept { return std::get_if<UList>(&members); }
  TermPostings* term_postings() noexcept { return std::get_if<TermPostings>(&members); }
  const TermPostings* term_postings() const noexcept { return std::get_if<TermPostings>(&members); }
  DocLengths* doc_lengths() noexcept { return std::get_if<DocLengths>(&members); }
  const DocLengths* doc_lengths() const noexcept { return std::get_if<DocLengths>(&members); }
};

// Keyed per process, so texts from outside cannot be chosen to collide.
struct TextKeyHash {
  size_t operator()(std::string_view s) const noexcept { return val::keyed_hash(s.data(), s.size()); }
};

// Positions of a map's entries by the hash of their key: open addressing
// over flat (hash, position) slots, so a lookup is one probe run in one
// array and a new key allocates nothing but an occasional doubling. Keys
// are compared by the caller (`find`'s test) on a hash match only.
class KeyIndex {
 public:
  // The position whose slot has hash h and passes same(position), or none.
  template <class Same>
  std::optional<size_t> find(uint64_t h, Same&& same) const {
    if (cap_ == 0) return std::nullopt;
    const size_t mask = cap_ - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return std::nullopt;
      if (s.hash == h && same(s.pos - 1)) return s.pos - 1;
    }
  }
  // Adds a position under h (the caller found no equal key).
  void insert(uint64_t h, size_t pos);
  // Room for n positions without growing. The slots come zeroed from the
  // system, so room that is never used costs address space, not memory.
  void reserve(size_t n);
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t pos = 0;  // position + 1; 0 marks a free slot
  };
  struct Free {
    void operator()(Slot* p) const noexcept;
  };
  void place(uint64_t h, uint64_t pos_plus_1);
  void rehash(size_t cap);
  std::unique_ptr<Slot[], Free> slots_;  // cap_ slots, a power of two, at most 70% used
  size_t cap_ = 0;
  size_t size_ = 0;
};

// The set of distinct 64-bit keys of an IntPairs: open addressing over
// flat 8-byte slots holding the key itself (0 marks a free slot; the key 0
// is kept aside), probed from a per-process keyed hash.
class IntKeySet {
 public:
  // Whether k was new (and is now held).
  bool insert(uint64_t k);
  // Takes k in after the next few keys, its slot fetched meanwhile: how
  // many of the keys taken in by this call were new (0 or 1).
  size_t defer(uint64_t k);
  // Takes in every deferred key: how many were new.
  size_t settle();
  // Room for n keys without growing; zeroed by the system, so room that is
  // never used costs address space, not memory.
  void reserve(size_t n);
  size_t size() const noexcept { return size_; }

 private:
  struct Free {
    void operator()(uint64_t* p) const noexcept;
  };
  void rehash(size_t cap);
  static constexpr size_t kAhead = 8;
  std::unique_ptr<uint64_t[], Free> slots_;  // cap_ slots, a power of two, at most 70% used
  size_t cap_ = 0;
  size_t size_ = 0;
  bool has_zero_ = false;
  uint64_t deferred_[kAhead] = {};  // a ring, oldest at first_
  size_t first_ = 0;
  size_t ndeferred_ = 0;
};

// VALUE keys that are all 64-bit Ints under u below 2^64 (a numeric field
// of dense records, the common case) gathered as flat (key, u) pairs in
// push order beside the set of distinct keys: a few bytes per document and
// no allocation per key. They become u lists only when written, sorted
// once by (key, u).
struct IntPairs {
  struct Pair {
    int64_t key = 0;
    uint64_t u = 0;
  };
  ListVec<Pair> pairs;
  IntKeySet keys;

  bool empty() const noexcept { return pairs.empty(); }
  // Orders the pairs by key, then u.
  void sort();
  // Past the last pair of the key at pairs[i] (sorted pairs).
  size_t group_end(size_t i) const noexcept;
  // Calls `f(key, from, to)` for each key of the sorted pairs, in order:
  // its canonical key bytes (a reused buffer) and its pairs [from, to).
  Result<void> each_key(const std::function<Result<void>(std::span<const uint8_t>, size_t, size_t)>& f) const;
  // The u of pairs [from, to) as the members of `out`, whose storage is
  // reused. Memory as a u-list push; `out` is unchanged then.
  Result<void> list_of(size_t from, size_t to, UList& out) const;
  // The largest u, or none.
  std::optional<nat::Nat> max_u() const;
};

// The buckets of one (index, lane).
struct ValueMap {
  // A deque, so that the keys the lookup tables point at never move while
  // the map fills. Whoever reorders the entries (the spill's sort) drops
  // the lookup tables with them.
  using Entries = std::deque<std::pair<val::Val, Bucket>>;

  // The largest u of the u lists already spilled; none before the first spill.
  std::optional<nat::Nat> max_u;
  Entries entries;  // one per key, in order of first appearance
  // VALUE keys by their canonical key (1, 1.0 and true are one key).
  KeyIndex by_value;
  // Text keys (tokens, n-grams, terms, the reserved key).
  KeyIndex by_text;
  uint64_t bytes = 0;  // memory charged by rule
  // While set, VALUE keys are gathered in `ints` instead of `entries`
  // (which stay empty) until a key or u arrives that does not fit there.
  // The charge of their new keys lags a few documents behind until
  // `settle_ints`.
  bool int_keys = false;
  IntPairs ints;

  ValueMap() = default;
  // The lookup tables point into entries: a copy would point into the
  // original.
  ValueMap(const ValueMap&) = delete;
  ValueMap& operator=(const ValueMap&) = delete;
  ValueMap(ValueMap&&) = default;
  ValueMap& operator=(ValueMap&&) = default;

  // Makes room in the VALUE key table for the keys of `documents` values,
  // or as many as a map charged at most `limit` can hold; the charge does
  // not change.
  void reserve_values(uint64_t documents, uint64_t limit);
  // Gathers VALUE keys in `ints` from now on, when nothing is gathered yet.
  void use_int_keys();
  // Adds one document of an Int key with a u below 2^64 to `ints`, charged
  // as `bucket` and a push would be. Memory "index build: cannot grow a
  // posting list: {}"; the pairs are unchanged then.
  Result<void> push_int(int64_t key, uint64_t u);
  // Brings `bytes` up to date with every pushed Int key.
  void settle_ints();
  // Moves what `ints` holds into `entries` (keys in order, members sorted)
  // and stops gathering there. On failure (Memory, as a u-list push) the
  // map is as it was.
  Result<void> expand_ints();
  // The bucket of a VALUE key; a new key gets an empty u list and keeps the
  // first value that arrived under its canonical key.
  Bucket& bucket(const val::Val& key);
  // The bucket of a text key; a new one is an empty bucket of kind `fresh`.
  // An existing bucket is returned whatever its kind.
  Bucket& bucket_str(std::string_view text, Bucket::Kind fresh);
  // The bucket of a text key, or null.
  const Bucket* find_str(std::string_view text) const;
};

// How one index definition cuts text.
struct KeyGen {
  size_t ngram = 3;  // at least 1
  bool casefold = false;

  // From the definition's normalised options; their errors pass on.
  static Result<KeyGen> of(const schema::IndexDef& def);
};

// One document's distinct FULLTEXT terms in order of first occurrence, each
// with its token positions (ascending), as a build records them.
class DocTerms {
 public:
  // The number of tokens of the document (its length).
  size_t tokens() const noexcept { return term_of_.size(); }
  size_t size() const noexcept { return terms_.size(); }
  std::string_view term(size_t t) const noexcept { return terms_[t]; }
  std::span<const uint64_t> positions(size_t t) const noexcept {
    return {positions_.data() + starts_[t], starts_[t + 1] - starts_[t]};
  }

 private:
  friend const DocTerms& doc_terms(const val::Val& value, bool casefold);
  void gather(const std::vector<std::string_view>& tokens);

  struct Slot {
    uint64_t hash = 0;
    size_t term = 0;  // term + 1; 0 marks a free slot
  };
  std::vector<Slot> slots_;              // a power of two, at most half used
  std::vector<std::string_view> terms_;  // in order of first occurrence
  std::vector<size_t> term_of_;          // per token
  std::vector<size_t> starts_;           // per term, then the end
  std::vector<uint64_t> positions_;      // grouped by term, ascending within each
};

// Splits one FULLTEXT document. The result and the term views live in
// buffers of the calling thread, valid until its next call.
const DocTerms& doc_terms(const val::Val& value, bool casefold);

// Adds one document (u and the indexed field's value) to the map of one
// (index, lane). kind: 0 VALUE, 1 TOKEN, 2 TRIGRAM, anything else FULLTEXT.
// Fails only with the error of a failed u-list push; the map keeps what it
// gathered before.
Result<void> append_index_document(ValueMap& map, uint8_t kind, size_t ngram, bool casefold, const nat::Nat& u,
                                   const val::Val& value);

// Whether the value is or contains (in a List or Dict value) a float NaN.
bool contains_nan(const val::Val& v);

}  // namespace orvdb::db::index
