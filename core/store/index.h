// Cell listings: one row per listed cell, written as a Markdown table, a CSV
// file or a JSON array, or handed out as values. This module owns the row, its
// columns and the exact text of every header and row line; the callers (the
// export writer, the snapshot export) choose the cells, open the file, write
// the header, one line per row and, for JSON, the closing "\n]\n".
//
// Columns, in this fixed order: realm, realm_name, u, ubahn, anchor, version,
// v, lane, then title, chars and hash when asked for. Anchor and version
// follow the store's numbering: version n of anchor A lies at
// v = A * 100000000 + n - 1.
//
// It also holds `export_::anchor_title`, the title of an anchor text, which
// the export's Markdown writer and the search results share with the listings.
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
#include "core/store/model.h"
#include "engine/value/val.h"

namespace orvalin::index {

// The output format of a listing.
class Format {
 public:
  enum Value : uint8_t { md = 0, csv = 1, json = 2 };
  constexpr Format(Value v) noexcept : v_(v) {}

  // Exactly "md", "csv" or "json" (case-sensitive, untrimmed); else
  // INVALID.index_format with `value` = the input.
  static Result<Format> parse(std::string_view text);

  constexpr Value value() const noexcept { return v_; }
  std::string_view name() const noexcept;
  friend constexpr bool operator==(Format, Format) = default;

 private:
  Value v_;
};

// The optional columns; each adds its column at the end when set.
struct Columns {
  bool title = false;
  bool chars = false;
  bool hash = false;

  friend bool operator==(const Columns&, const Columns&) = default;
};

// One listed cell.
struct Row {
  model::Addr addr;
  std::string realm_name;
  std::string ubahn_name;
  std::optional<std::string> title;  // present only when the column was asked for
  std::optional<uint64_t> chars;     // Unicode scalar values of the cell text
  std::optional<std::string> hash;   // SHA-256 of the cell text, 64 lower-case hex digits

  // title: anchor_title of title_source ("" without one) when the column is
  // on; chars and hash: of text when their column is on and a text is given.
  static Row build(const model::Addr& addr, std::string realm_name, std::string ubahn_name, const Columns& columns,
                   const std::optional<std::string_view>& text, const std::optional<std::string_view>& title_source);

  // The (column name, value) pairs of the enabled columns in column order.
  // Address parts above 2^63 - 1 are big integers; an absent title or hash is
  // "", an absent count 0.
  std::vector<std::pair<std::string, orvdb::val::Val>> fields(const Columns& columns) const;
  // A dictionary with the same entries in the same order.
  orvdb::val::Val to_val(const Columns& columns) const;

  friend bool operator==(const Row&, const Row&) = default;
};

// The header: md two lines ("| names |" and "|" plus " --- |" per column),
// csv the names joined by ",", json "[". Each ends with a line feed.
std::string header(Format format, const Columns& columns);

// One row line. md and csv end with a line feed; json is "  {...}" for the
// first row and ",\n  {...}" for every other, without a line feed of its own.
// Fails (as Error::Db) only if the JSON writer does, which no row value makes it.
Result<std::string> line(Format format, const Columns& columns, const Row& row, bool first);

// The plain text of a field value: a text as it is, an integer in decimal,
// anything else "".
std::string plain(const orvdb::val::Val& value);

// For a Markdown table cell: "\" -> "\\", then "|" -> "\|", then every LF and
// CR -> one blank.
std::string md_cell(std::string_view text);

// For a CSV field: quoted, with quotes doubled, when the text holds a comma, a
// double quote, a line feed or a carriage return; else unchanged.
std::string csv_cell(std::string_view text);

// The first line of a text that is not blank, trimmed and cut to 120
// characters; a CR before the LF is part of the line end. "" without one.
std::string_view first_line(std::string_view text) noexcept;

}  // namespace orvalin::index

// `export` is a C++ keyword, hence `export_`.
namespace orvalin::export_ {

// The title of an anchor text: its first non-blank line (trimmed, at most 120
// characters) without leading "#" characters and trimmed again; may be "".
std::string anchor_title(std::string_view text);

}  // namespace orvalin::export_
