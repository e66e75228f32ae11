/*
 * Shows how a Markdown file would be split, by running the import's own analysis on its bytes and
 * printing the outcome as text. The command reads the file first, then checks the options, turns
 * them into split rules, times the analysis and builds the whole report in one string before
 * writing it out. Pieces are byte ranges into the file's bytes, so those bytes must stay alive
 * until the last preview has been cut. The helpers for levels, labels, previews and padding touch
 * no shared state.
 */
#include "cli/splitter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli/output.h"
#include "core/store/ladestation.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::cli {

using error::Error;

namespace {

constexpr size_t kPreviewChars = 70;
constexpr uint64_t kDefaultShow = 10;
// Distance between the v values shown for neighbouring anchors: the first shows 100000000, the
// second 200000000.
constexpr uint64_t kVStep = 100'000'000;

// Widths count characters; a longer value stays whole.
std::string pad_right(std::string_view s, size_t width) {
  std::string r(s);
  size_t n = orvdb::utf8::char_count(s);
  // The test also keeps the unsigned difference from wrapping when the value is wider than the
  // column.
  if (n < width) r.append(width - n, ' ');
  return r;
}

std::string pad_left(std::string_view s, size_t width) {
  size_t n = orvdb::utf8::char_count(s);
  std::string r = n < width ? std::string(width - n, ' ') : std::string();
  r += s;
  return r;
}

std::string label(const ladestation::Piece& p, const ladestation::Rules& rules) {
  switch (p.kind) {
    case ladestation::Piece::heading:
      return std::string("H").append(std::to_string(p.level));
    case ladestation::Piece::marker: {
      // An index beyond the custom list yields an empty text instead of a read outside the list.
      std::string_view text =
          p.rule_index < rules.custom.size() ? std::string_view(rules.custom[p.rule_index]) : std::string_view();
      return "rule \"" + std::string(orvdb::unicode::trim_white_space(text)) + "\"";
    }
    default:
      return "text before the first boundary";
  }
}

}  // namespace

Result<std::vector<uint8_t>> heading_levels(std::string_view text) {
  std::vector<uint8_t> levels;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view piece = orvdb::unicode::trim_white_space(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      // A whole run of H letters goes, so "hH4" gives 4. Blanks behind the letter are not trimmed
      // again, which is why "h 2" is refused.
      std::string_view digits = piece;
      while (!digits.empty() && (digits.front() == 'H' || digits.front() == 'h')) digits.remove_prefix(1);
      const std::optional<uint64_t> n = parse_count(digits);
      // The upper bound makes the narrowing cast below lossless.
      if (!n || *n > 255) return fail(Error::msg("INVALID.cli_heading_level", {{"value", std::string(piece)}}));
      levels.push_back(static_cast<uint8_t>(*n));
    }
    // Tested only after the piece was handled, so the last piece, or a text without a comma, is
    // still read.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return levels;
}

std::string anchor_preview(std::string_view bytes) {
  // Owns the characters that the views below point into; the result is copied out before it goes.
  const std::string text = orvdb::utf8::lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // A CR belongs to the line break only in front of a line feed: "last\r" at the end of the
    // bytes keeps it.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (orvdb::unicode::trim_white_space(line).empty()) continue;
    // The limit in characters is turned into a byte length first, so the cut never falls inside a
    // multi-byte character.
    return std::string(line.substr(0, orvdb::utf8::prefix_bytes(line, kPreviewChars)));
  }
  return {};
}

Result<void> ladestation_test(const Args& args) {
  const std::string& path = args.words.at(2);
  // The extension is judged before any option.
  ORV_ASSIGN(std::string bytes, ladestation::read_md(path));

  static constexpr std::string_view kOptions[] = {"--h", "--custom", "--show"};
  ORV_TRY(check_line(args, LineShape{"ladestation test", 3, kOptions}));

  std::vector<uint8_t> levels;
  if (std::optional<std::string> h = opt(args.options, "--h")) {
    ORV_ASSIGN(levels, heading_levels(*h));
  }
  ORV_ASSIGN(ladestation::Rules rules, ladestation::Rules::from_levels(levels, option_values(args.options, "--custom")));
  uint64_t show = kDefaultShow;
  if (std::optional<std::string> s = opt(args.options, "--show")) {
    std::optional<uint64_t> n = parse_count(*s);
    if (!n) return fail(Error::msg("INVALID.cli_option_number", {{"option", "--show"}}));
    show = *n;
  }

  // Only the analysis lies between the two clock readings; reading the file and building the rules
  // are not counted.
  const auto t0 = std::chrono::steady_clock::now();
  const ladestation::Report report = ladestation::analyse(bytes, rules);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  char num[64];
  std::snprintf(num, sizeof num, "%.1f", ms);
  std::string text = "File: " + path + " (" + std::to_string(report.bytes) + " bytes, " +
                     std::to_string(report.lines) + " lines), test in " + num + " ms\n";
  // Findings go in ahead of the verdict, so they are printed whether or not the test passed.
  for (const ladestation::Finding& f : report.findings) {
    text += std::string("  ") + (f.is_warning ? "Hint" : "ERROR") + " " + f.code + ": " + f.message + "\n";
  }
  if (!report.passed()) {
    text += "Test NOT passed – import not possible.\n";
    // The report goes out before the error is returned; if printing fails, that error is returned
    // instead.
    ORV_TRY(out(text));
    return fail(Error::msg("INVALID.ladestation_failed"));
  }

  uint64_t largest = 0;
  for (const ladestation::Piece& p : report.pieces) largest = std::max(largest, p.end_byte - p.start_byte);
  text += "Test passed: " + std::to_string(report.pieces.size()) + " anchors (largest " + std::to_string(largest) +
          " bytes); all anchors together = file, byte for byte.\n";
  // With 12 pieces and the default of 10, ten rows and "2 more" are printed; with 3 pieces, three
  // rows and no such line. --show 0 leaves just the count.
  const size_t shown = static_cast<size_t>(std::min<uint64_t>(show, report.pieces.size()));
  for (size_t i = 0; i < shown; ++i) {
    const ladestation::Piece& p = report.pieces[i];
    const std::string_view body = std::string_view(bytes).substr(p.start_byte, p.end_byte - p.start_byte);
    text += "  anchor " + pad_left(std::to_string(i + 1), 4) + "  v=" + pad_right(std::to_string((i + 1) * kVStep), 12) +
            " line " + pad_left(std::to_string(p.line), 6) + "  " + pad_left(std::to_string(p.end_byte - p.start_byte), 8) +
            " B  " + pad_right(label(p, rules), 28) + " " + anchor_preview(body) + "\n";
  }
  if (report.pieces.size() > shown) text += "  … " + std::to_string(report.pieces.size() - shown) + " more\n";
  return out(text);
}

}  // namespace orvalin::cli
