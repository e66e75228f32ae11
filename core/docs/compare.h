// The comparison of two versions of a u-Bahn ("vergleich"): anchor-version
// cells paired by (v, lane), attachment records paired by lower-cased name,
// and the line diff of one pair of texts.
//
// Pure functions over the caller's cells; none fails. The line diff is
// minimal (a longest common subsequence) while the middle part, after the
// common prefix and suffix are cut off, fits a table of 4 000 000 counters;
// beyond that it lists every removed line, then every added one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attach/attach.h"
#include "core/store/model.h"
#include "engine/value/val.h"

namespace orvalin::vergleich {

inline constexpr uint64_t kMaxTable = 4'000'000;
inline constexpr size_t kTitleChars = 120;

// One cell of a side.
struct Cell {
  model::Lane lane = model::Lane::NL;
  uint64_t v = 0;
  std::string text;
};

enum class Status : uint8_t { new_, missing, changed };
std::string_view status_name(Status s);

struct Entry {
  uint64_t v = 0;
  model::Lane lane = model::Lane::NL;
  uint64_t anchor = 0;
  uint64_t version = 0;
  Status status = Status::changed;
  uint64_t added = 0;
  uint64_t removed = 0;
  std::string title;
  friend bool operator==(const Entry&, const Entry&) = default;
};

struct AttachDiff {
  std::string name;
  Status status = Status::changed;
  std::optional<uint64_t> size_left;
  std::optional<uint64_t> size_right;
  friend bool operator==(const AttachDiff&, const AttachDiff&) = default;
};

struct Report {
  std::vector<Entry> entries;          // by v, then NL before NR
  std::vector<AttachDiff> attachments;  // by lower-cased name
  uint64_t same = 0;
  uint64_t left_cells = 0;
  uint64_t right_cells = 0;

  // "entries", "attachments", "same", "left_cells", "right_cells".
  static orvdb::val::Dict to_fields(const Report& report);
};

struct Line {
  char op = ' ';  // ' ', '-', '+'
  std::optional<uint64_t> left;
  std::optional<uint64_t> right;
  std::string text;
  friend bool operator==(const Line&, const Line&) = default;
};

Report compare(const std::vector<Cell>& left, const std::vector<Cell>& right);
// Lower-cased name -> record; of two records with one name the greater id.
std::map<std::string, store::attach::Attachment> attachments(const std::vector<Cell>& cells);
std::vector<Line> line_diff(std::string_view left, std::string_view right);
// [{"op", "left", "right", "text"}...]
orvdb::val::Val lines_val(const std::vector<Line>& lines);
// The first line holding anything but white space, untrimmed, cut to 120
// characters; a carriage return before the line feed is dropped.
std::string title(std::string_view text);

}  // namespace orvalin::vergleich
