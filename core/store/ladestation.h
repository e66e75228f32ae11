// The Markdown import ("Ladestation"): split rules and saved templates, and
// the read-only analysis that cuts a Markdown file into the pieces that
// become anchors.
//
// The analysis holds nothing but the caller's bytes: a piece is a byte range
// into them (offsets, line, kind), no line is copied, nothing recurses. It
// never fails; every problem is a `Finding`, and `Report::passed` decides.
// Writing the pieces (apply) lives with the session; the store keeps the
// templates (Store::templates, template_save, template_delete).
//
// Everything here is pure and keeps no state: any thread may use it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::ladestation {

inline constexpr uint64_t kMaxPieceBytes = 8'388'608;   // one cell text
inline constexpr uint64_t kMaxFileBytes = 268'435'456;  // read at all
inline constexpr std::string_view kMetaFormat = "orvalin-metaanker-1";
inline constexpr std::string_view kTemplateFormat = "orvalin-ladestation-vorlage-1";

// One result of a check; anything but a warning stops an import.
struct Finding {
  std::optional<uint64_t> line;  // 1-based
  error::Params params;
  std::string message;  // rendered when the finding is made
  std::string code;     // "BOM", "TOO_LARGE", ...
  std::string key;      // "INVALID.ls_..."
  bool is_warning = false;

  // The coded error with the finding's key and params.
  error::Error to_error() const;
};

// Renders the message from key and params.
Finding finding(bool warning, std::string_view code, std::optional<uint64_t> line, std::string_view key,
                error::Params params = {});

// Split rules of a Markdown import: heading levels 1 to 6 and custom markers.
struct Rules {
  std::array<bool, 7> levels{};  // levels[1..6]
  std::vector<std::string> custom;  // as entered

  // INVALID.heading_level (`level`) for a level outside 1..6; a level given
  // twice is harmless.
  static Result<Rules> from_levels(const std::vector<uint8_t>& levels, std::vector<std::string> custom);
  // "headings": absent or null gives none, else a list of integers 1..6
  // (BAD_REQUEST.headings_list, BAD_REQUEST.headings_range); "custom":
  // absent or null gives none, else a list of texts (BAD_REQUEST.custom_list,
  // BAD_REQUEST.custom_text). The first failure is returned.
  static Result<Rules> from_val(const orvdb::val::Val& obj);
  // {"headings": the set levels ascending, "custom": the markers}.
  orvdb::val::Val to_val() const;
  std::vector<uint8_t> heading_levels() const;
  // The findings of check_rules for these rules.
  std::vector<Finding> errors() const;
  friend bool operator==(const Rules&, const Rules&) = default;
};

// Appends the rule findings (RULE_EMPTY, RULE_INVALID, RULE_DUPLICATE,
// NO_RULES) and returns the trimmed markers, one per custom rule.
std::vector<std::string> check_rules(const Rules& rules, std::vector<Finding>& findings);

// A fence line (at most 3 leading spaces, a run of at least 3 backticks or
// tildes; a backtick fence's rest holds no backtick): (run length, fence
// character, rest of the line). `line` is without its line break.
std::optional<std::tuple<size_t, char, std::string_view>> fence(std::string_view line);

// A saved set of split rules.
struct Template {
  std::string name;
  Rules rules;

  // "name" must be a text (else BAD_REQUEST.field_missing {field "name"}),
  // taken as it stands; then the rules from the same object.
  static Result<Template> from_val(const orvdb::val::Val& obj);
  // INVALID.template_cell (`detail`: the parser's text) for a text that is
  // no JSON, INVALID.template_format without the exact format tag, then
  // from_val.
  static Result<Template> from_cell(std::string_view text);
  // {"name": trimmed, "headings", "custom"} in this order.
  orvdb::val::Val to_val() const;
  // The value form with "format" added, as JSON with sorted keys.
  Result<std::string> to_cell() const;
  // INVALID.template_name unless the trimmed name has 1 to 100 characters
  // and no line break; then the first rule finding as its error.
  Result<void> validate() const;
  Template clone() const { return Template{name, rules}; }
  friend bool operator==(const Template&, const Template&) = default;
};

// One future anchor: the bytes [start_byte, end_byte) of the file.
struct Piece {
  enum Kind : uint8_t { preamble = 0, heading = 1, marker = 2 };
  uint8_t kind = preamble;
  uint8_t level = 0;       // heading: 1..6
  uint32_t rule_index = 0;  // marker: 0-based index of the custom rule
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  uint64_t line = 1;
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Report {
  std::vector<Piece> pieces;      // file order; empty after an early stop
  std::vector<Finding> findings;  // in the order made
  uint64_t bytes = 0;
  uint64_t lines = 0;  // 0 when the analysis stopped before the line loop

  // At least one piece and nothing but warnings.
  bool passed() const;
};

// Cuts the text at the boundaries the rules choose. Never fails.
Report analyse(std::string_view text, const Rules& rules);

// The bytes of a ".md" file (extension in any case) of at most 256 MiB.
// INVALID.ladestation_md_only, INVALID.ladestation_too_large (`bytes`,
// `max`), the file system's errors.
Result<std::string> read_md(const std::filesystem::path& path);

// SHA-256 of the bytes, 64 lower-case hexadecimal digits.
std::string file_hash(std::string_view bytes);

// Who imports what into which u-Bahn.
struct ImportTarget {
  std::string source;  // file name as the caller gives it
  std::string user;
  uint64_t realm = 0;
  uint64_t u = 0;
  std::optional<std::string> sha256;  // the hash the test showed
};

// The JSON (sorted keys) of the meta cell that records an import.
Result<std::string> meta_cell(std::string_view bytes, const Rules& rules, uint64_t pieces,
                              const ImportTarget& target);

}  // namespace orvalin::ladestation
