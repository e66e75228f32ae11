// The export settings: what one export takes from a store (realms,
// u-Bahns, an anchor range, versions, lanes), in which order, how the cells
// are split into files and named, whether the files carry texts or index
// listings, how the Markdown is laid out and whether pandoc converts it.
//
// This module owns the value form of the settings (`Spec::from_val`,
// `Spec::to_val`), the file-name pattern language (`canonical_pattern`,
// `shown`, `check_pattern`) and the pandoc output-format names
// (`check_format`, `extension`). `sanitize` lives in core/store/export_report.h.
//
// Everything here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "core/store/index.h"
#include "engine/value/val.h"

namespace orvalin::export_ {

enum class Lanes : uint8_t { NL, NR, both };
enum class Order : uint8_t { ubahn_nl_nr, ubahn_nr_nl, anchor_nl_nr, anchor_nr_nl, all_nl_nr, all_nr_nl };
enum class Headings : uint8_t { none, anchor, full };
// Ordered: a split of at least `ubahn` is ubahn, anchor or version.
enum class Split : uint8_t { one, realm, ubahn, anchor, version };
enum class Content : uint8_t { text, index };

std::string_view name(Lanes v);
std::string_view name(Order v);
std::string_view name(Headings v);
std::string_view name(Split v);
std::string_view name(Content v);

inline constexpr std::string_view kDefaultPattern = "Export_R{realm}_U{u}_{date}.md";

struct PandocSpec {
  std::string format = "docx";
  std::optional<uint64_t> template_;  // > 0 when present
  std::optional<std::string> pdf_engine;  // never empty when present
  bool toc = false;
  bool number_sections = false;
  bool standalone = true;
  bool keep_md = true;

  friend bool operator==(const PandocSpec&, const PandocSpec&) = default;
};

struct Spec {
  bool all_realms = true;
  std::vector<uint64_t> realms;
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> ubahns;  // empty u list: every u-Bahn
  Lanes lanes = Lanes::NL;
  Order order = Order::ubahn_nl_nr;
  bool all_versions = false;
  Headings headings = Headings::anchor;
  bool anchor_names = true;
  Split split = Split::ubahn;
  bool split_lane = false;
  uint64_t max_bytes = 0;  // 0: no limit
  std::string pattern = std::string(kDefaultPattern);
  bool overwrite = false;
  Content content = Content::text;
  index::Format index_format = index::Format::md;
  bool index_title = true;
  bool index_chars = false;
  bool index_hash = false;
  uint64_t anchor_from = 0;  // 0: no lower bound
  uint64_t anchor_to = 0;    // 0: no upper bound
  std::optional<PandocSpec> pandoc;  // always absent with content index

  // Reads a value, filling every missing key with its default; a value that
  // is no dictionary gives the default settings. Values of the wrong
  // kind give their key's default. Errors: INVALID.export_lanes,
  // INVALID.export_order, INVALID.export_split, INVALID.export_headings
  // (`value`); INVALID.export_content (`value`); INVALID.index_format
  // (`value`); INVALID.export_anchor_range (`from`, `to`);
  // INVALID.export_format (`format`); INVALID.export_pdf_engine (`engine`,
  // `allowed`). The pattern is not checked here.
  static Result<Spec> from_val(const orvdb::val::Val& v);
  // All 21 keys in their fixed order; `pandoc` is none when absent.
  orvdb::val::Val to_val() const;

  friend bool operator==(const Spec&, const Spec&) = default;
};

// The pattern with the aliases {uline}, {anchor}, {side}, {part} replaced by
// {ubahn}, {anker}, {seite}, {teil}.
std::string canonical_pattern(std::string_view pattern);
// "{" + the display name + "}" of a canonical placeholder name.
std::string shown(std::string_view name);
// Whether the pattern suits the settings with `realm_count` selected
// realms. Errors, in this order: INVALID.export_pattern_missing,
// INVALID.export_pattern_folder, INVALID.export_pattern_brace,
// INVALID.export_placeholder_unknown (`placeholder`, `allowed`),
// INVALID.export_needs_realm / _ubahn / _anchor / _version / _side
// (`placeholders`), INVALID.export_placeholder_split (`placeholder`).
Result<void> check_pattern(std::string_view pattern, const Spec& spec, uint64_t realm_count);

// 1 to 60 bytes of ASCII letters, digits, "_", "+", "-", starting with a
// letter; else INVALID.export_format (`format`).
Result<void> check_format(std::string_view format);
// The file extension of pandoc's output in that format (never fails).
std::string extension(std::string_view format);

}  // namespace orvalin::export_
