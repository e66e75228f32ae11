/*
 * Builds the rows of an index of addresses and writes them as a Markdown table, CSV or a JSON
 * array. Row::build computes the optional columns that are switched on, and Row::fields then fixes
 * the names, values and order that all three formats share. A listing starts with header and
 * continues with one call of line per row; both must get the same Columns, or the cells no longer
 * match the heading. The title helper at the end lives in another namespace but relies on
 * first_line from here.
 */
#include "core/store/index.h"

#include "engine/value/crypto.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::index {
namespace {

namespace val = orvdb::val;

// Splits an address part v into anchor and version: v = 300000004 gives anchor 3 and version 5,
// since versions count from 1.
constexpr uint64_t kAnchorStride = 100000000;
constexpr size_t kTitleChars = 120;

using orvdb::unicode::trim_white_space;

void join(std::string& out, const std::vector<std::string>& parts, std::string_view sep) {
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
}

// Must list the same names in the same order as Row::fields; the headings come from here and the
// cells from there.
std::vector<std::string> column_names(const Columns& columns) {
  std::vector<std::string> names = {"realm", "realm_name", "u", "ubahn", "anchor", "version", "v", "lane"};
  if (columns.title) names.emplace_back("title");
  if (columns.chars) names.emplace_back("chars");
  if (columns.hash) names.emplace_back("hash");
  return names;
}

// Each field value through plain and then `escape`.
template <class Escape>
std::vector<std::string> cells(const Columns& columns, const Row& row, Escape escape) {
  std::vector<std::string> out;
  for (const auto& [name, value] : row.fields(columns)) out.push_back(escape(plain(value)));
  return out;
}

}  // namespace

// The first line that is not blank, trimmed and cut to 120 characters, or empty if there is none.
// The result is a view into `text` and must not outlive it.
std::string_view first_line(std::string_view text) noexcept {
  while (true) {
    size_t lf = text.find('\n');
    // Without a further line feed lf is npos, and substr then takes the rest of the text.
    std::string_view line = trim_white_space(text.substr(0, lf));
    // prefix_bytes turns the character limit into a byte length, so the cut does not split a UTF-8
    // character.
    if (!line.empty()) return line.substr(0, orvdb::utf8::prefix_bytes(line, kTitleChars));
    if (lf == std::string_view::npos) return {};
    text.remove_prefix(lf + 1);
  }
}


std::string_view Format::name() const noexcept {
  switch (v_) {
    case md: return "md";
    case csv: return "csv";
    case json: return "json";
  }
  // Reached only if v_ holds none of the three values.
  return "md";
}

Result<Format> Format::parse(std::string_view text) {
  if (text == "md") return Format(md);
  if (text == "csv") return Format(csv);
  if (text == "json") return Format(json);
  return fail(error::Error::msg("INVALID.index_format", {{"value", std::string(text)}}));
}

Row Row::build(const model::Addr& addr, std::string realm_name, std::string ubahn_name, const Columns& columns,
               const std::optional<std::string_view>& text, const std::optional<std::string_view>& title_source) {
  Row row{addr, std::move(realm_name), std::move(ubahn_name), std::nullopt, std::nullopt, std::nullopt};
  // A missing title source gives an empty title, whereas a missing text leaves chars and hash
  // unset; fields later shows those as 0 and an empty text.
  if (columns.title) row.title = title_source ? export_::anchor_title(*title_source) : std::string();
  if (columns.chars && text) row.chars = orvdb::utf8::char_count(*text);
  if (columns.hash && text) row.hash = orvdb::crypto::sha256_hex(orvdb::crypto::as_bytes(*text));
  return row;
}

std::vector<std::pair<std::string, val::Val>> Row::fields(const Columns& columns) const {
  // Val's unsigned constructors give a big integer above 2^63 - 1.
  std::vector<std::pair<std::string, val::Val>> out;
  out.emplace_back("realm", val::Val(static_cast<unsigned long long>(addr.realm)));
  out.emplace_back("realm_name", val::Val(realm_name));
  out.emplace_back("u", val::Val(static_cast<unsigned long long>(addr.u)));
  out.emplace_back("ubahn", val::Val(ubahn_name));
  out.emplace_back("anchor", val::Val(static_cast<unsigned long long>(addr.v / kAnchorStride)));
  out.emplace_back("version", val::Val(static_cast<unsigned long long>(addr.v % kAnchorStride + 1)));
  out.emplace_back("v", val::Val(static_cast<unsigned long long>(addr.v)));
  out.emplace_back("lane", val::Val(addr.lane.name()));
  if (columns.title) out.emplace_back("title", val::Val(title.value_or(std::string())));
  if (columns.chars) out.emplace_back("chars", val::Val(static_cast<unsigned long long>(chars.value_or(0))));
  if (columns.hash) out.emplace_back("hash", val::Val(hash.value_or(std::string())));
  return out;
}

val::Val Row::to_val(const Columns& columns) const {
  val::Dict d;
  // Keeps the order of fields, which the unsorted JSON writer in line relies on.
  for (auto& [name, value] : fields(columns)) d.emplace_back(std::move(name), std::move(value));
  return val::Val(std::move(d));
}

std::string header(Format format, const Columns& columns) {
  std::vector<std::string> names = column_names(columns);
  std::string out;
  switch (format.value()) {
    case Format::md:
      out += "| ";
      join(out, names, " | ");
      // The lone bar opens the separator row, and each column then adds its own closing bar: two
      // columns give "| --- | --- |".
      out += " |\n|";
      for (size_t i = 0; i < names.size(); ++i) out += " --- |";
      out += '\n';
      break;
    case Format::csv:
      join(out, names, ",");
      out += '\n';
      break;
    case Format::json:
      out += "[\n";
      break;
  }
  return out;
}

// One row in the given format. `first` matters only for JSON, and only JSON can fail, with the
// writer's error.
Result<std::string> line(Format format, const Columns& columns, const Row& row, bool first) {
  std::string out;
  switch (format.value()) {
    case Format::md:
      out += "| ";
      join(out, cells(columns, row, md_cell), " | ");
      out += " |\n";
      break;
    case Format::csv:
      join(out, cells(columns, row, csv_cell), ",");
      out += '\n';
      break;
    case Format::json: {
      auto json = row.to_val(columns).to_json_unsorted();
      if (!json) return fail(error::Error(std::move(json.error())));
      // The comma is written before a row rather than after it, so the last row carries none and
      // no look-ahead is needed.
      if (!first) out += ",\n";
      out += "  ";
      out += *json;
      break;
    }
  }
  return out;
}

std::string plain(const val::Val& value) {
  if (const std::string* s = value.if_str()) return *s;
  if (auto i = value.as_i64()) return std::to_string(*i);
  // An address part above 2^63 - 1 is a big integer and must not list as "".
  if (const auto* b = value.if_bigint()) return b->to_string();
  return {};
}

// Keeps a value inside its table cell: a bar would start a new column and a line break would end
// the row. Backslashes are doubled so that one already in the text cannot cancel the escape of a
// following bar. A CR LF pair becomes two spaces.
std::string md_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '|': out += "\\|"; break;
      case '\n':
      case '\r': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::string csv_cell(std::string_view text) {
  // Quotes are added only where the text needs them.
  if (text.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    // A quote inside is doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace orvalin::index

namespace orvalin::export_ {

// Title from the first non-blank line without its leading # marks: "## Intro" gives "Intro". The
// 120-character cut happens before the marks are removed, so they count towards it.
std::string anchor_title(std::string_view text) {
  std::string_view t = orvalin::index::first_line(text);
  size_t hashes = t.find_first_not_of('#');
  // A line of nothing but # marks gives an empty title; later lines are not tried.
  t.remove_prefix(hashes == std::string_view::npos ? t.size() : hashes);
  return std::string(orvdb::unicode::trim_white_space(t));
}

}  // namespace orvalin::export_
