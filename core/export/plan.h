// Room core/export: export of cells to Markdown and, through pandoc, to other
// formats.
// May use: the engine, core/store.
//
// Export planning: turns checked export settings into the list of output
// files, each with its name and the cells that go into it, in writing order.
// The planning only reads the store (realm and u-Bahn lists, u-Bahn heads,
// outlines, cell lists) and writes nothing; the same plan is the preview of
// an export and the input of its writer (write.h).
//
// A store read error ends the planning with that error; no partial plan is
// returned. The caller holds the store for the whole call.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/export/spec.h"
#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::export_ {

// The moment of a run in local time: date "%Y-%m-%d", time "%H-%M-%S".
struct Stamp {
  std::string date;
  std::string time;
  static Stamp now();
};

struct Entry {
  model::Addr addr;
  bool new_realm = false;  // realm differs from the previous entry's (true for the first)
  bool new_ubahn = false;  // realm or u differs from the previous entry's (true for the first)
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct PlannedFile {
  std::string name;  // no folder; ".md", or the index format's extension
  std::vector<Entry> entries;  // never empty
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

struct Plan {
  std::vector<PlannedFile> files;
  uint64_t entries = 0;
  uint64_t journal_head = 0;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// The grouping key of a cell; a component is 0 where the split does not
// separate files by it. side: 0, or the lane number + 1 with split_lane.
struct FileKey {
  uint64_t realm = 0, u = 0, anchor = 0, version = 0;
  uint8_t side = 0;
  friend auto operator<=>(const FileKey&, const FileKey&) = default;
};

// `readable`: the realms the caller may read, none for no restriction.
// Errors, besides the store's: NOT_FOUND.export_realm (`realm`),
// INVALID.export_no_realms, check_pattern's, NOT_FOUND.export_no_texts,
// INVALID.export_name_empty, INVALID.export_name_twice (`name`).
Result<Plan> plan(store::Store& s, const Spec& spec, const std::optional<std::vector<uint64_t>>& readable,
                  const Stamp& stamp);

// The newest text of each anchor of u-Bahn u of the export realm, ascending
// by anchor; empty without that realm. Anchors whose newest cell has no text
// are left out.
struct Newest {
  uint64_t anchor = 0;
  uint64_t version = 0;
  std::string text;
  friend bool operator==(const Newest&, const Newest&) = default;
};
Result<std::vector<Newest>> newest_per_anchor(store::Store& s, uint64_t u);

// File names compare ignoring case in this form.
std::string name_key(std::string_view name);

}  // namespace orvalin::export_
