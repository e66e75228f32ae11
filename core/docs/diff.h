// The journal difference: what changed in a window of the journal, one row
// per changed realm, u-Bahn or cell, newest first, limited to what the
// caller may read.
//
// A window holds at most 50 000 entries, read in batches of 2 000. Head
// writes that only accompany a content change of the same user are folded
// away. Nothing is written; errors of the journal reads, of the rights
// query and of a cell's title read end the call and are passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/protocol/request.h"
#include "core/store/error.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "engine/value/val.h"

namespace orvalin::diff {

inline constexpr uint64_t kWindow = 50'000;
inline constexpr uint64_t kBatch = 2'000;
inline constexpr uint64_t kFoldMs = 50;

enum class Target : uint8_t { realm, ubahn, cell };
std::string_view target_name(Target t);

enum class Kind : uint8_t { new_, changed, deleted };
std::string_view kind_name(Kind k);

// What a journal entry changed: a realm (u = v = 0, NL), a u-Bahn (v = 0,
// NL) or a cell. Ordered, so it can key a map.
struct Key {
  Target target = Target::realm;
  uint64_t realm = 0, u = 0, v = 0;
  model::Lane lane = model::Lane::NL;
  friend auto operator<=>(const Key&, const Key&) = default;
  friend bool operator==(const Key&, const Key&) = default;
};

// The target of an entry; none for hidden entries and cells that are no
// anchor version, u-Bahn head or realm head.
std::optional<Key> classify(const model::JournalEntry& e);

struct Row {
  Key key;
  Kind kind = Kind::changed;
  uint64_t count = 0;
  uint64_t first_seq = 0;
  uint64_t last_seq = 0;
  uint64_t last_ms = 0;
  std::vector<std::string> users;  // distinct, in order of first appearance
  std::string title;
  friend bool operator==(const Row&, const Row&) = default;
};

struct Diff {
  std::vector<Row> rows;
  uint64_t from_seq = 0;
  uint64_t to_seq = 0;
  uint64_t journal_head = 0;
  uint64_t count = 0;
  bool truncated = false;
  friend bool operator==(const Diff&, const Diff&) = default;
};

// (realm number, name) pairs for realm titles.
using RealmList = std::function<Result<std::vector<std::pair<uint64_t, std::string>>>()>;

// `user_name` is compared with the entries' users by the self filters;
// `user`'s read rights decide which realms are visible (asked once per realm).
Result<Diff> compute(store::Store& s, const Query& q, std::string_view user_name, const model::User& user,
                     const RealmList& realm_list);

// The first journal number whose entry is not older than `ms` (head + 1 when
// all are); entry times are taken never to decrease with the number.
Result<uint64_t> first_seq_at(store::Store& s, uint64_t ms);

// Whether the head write `entry` (of a realm or u-Bahn target) only
// accompanies a content change among the next two entries of `rest`: same
// user, at most 50 ms apart, an anchor version in the same u-Bahn (u-Bahn
// target) or a u-Bahn head or anchor version in the same realm (realm target).
bool bookkeeping(std::span<const model::JournalEntry> rest, const model::JournalEntry& entry, const Key& target);

// rows, from_seq, to_seq, journal_head, truncated, count.
orvdb::val::Dict diff_fields(const Diff& d);

}  // namespace orvalin::diff
