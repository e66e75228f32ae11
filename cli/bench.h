// `bench snapshot`: imports a folder of Markdown files into a fresh
// single-user store in a private work folder, exports a snapshot of each
// file and its outline, then saves, reads and exports one snapshot of all
// anchors in seeded random orders. Prints a Markdown report; with --out it
// also writes the report and a one-line JSON record. Every export is
// checked against the bytes it must reproduce; a mismatch fails the run
// after the report.
//
// The work folder comes from mkdtemp (0700) and is removed at the end, on
// an error and on SIGINT/SIGTERM/SIGHUP, unless --keep keeps it (then its
// name is printed); nothing outside it is ever removed. The phases show
// their progress on standard error when it is a terminal. The --out files
// go through ".part" files and a rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::bench {

struct FileRow {
  std::string name;
  uint64_t size = 0;
  uint64_t anchors = 0;
  double import_ms = 0;
  bool identical = false;
  bool outline_identical = false;
};

struct Imported {
  std::vector<model::Addr> addrs;
  std::string content;
};

Result<void> run(const std::string& dir, uint64_t runs, uint64_t seed, const std::optional<std::string>& out,
                 bool durable, bool keep);

// The entries of `dir` whose extension is exactly "md", in listing order.
std::vector<std::filesystem::path> md_files(const std::filesystem::path& dir, std::error_code& ec);
// Fisher-Yates driven by xorshift64*; a list of 0 or 1 entries leaves the
// state alone.
void shuffle(uint64_t& state, std::vector<model::Addr>& list);
// Sum of the sizes of the direct entries; unreadable ones count 0.
uint64_t dir_bytes(const std::filesystem::path& dir, std::error_code& ec);
// "YYYY-MM-DD" in UTC.
std::string date_of_ms(uint64_t ms);
// Value at min(round((k-1)*q), k-1) of a sorted list; 0 for an empty one.
double percentile(const std::vector<double>& sorted, double q);

// The command line: --dir (required), --runs, --seed, --out, --durable, --keep.
Result<void> command(const cli::Args& args);

}  // namespace orvalin::bench

namespace orvalin::snapshot {
// Not empty and not ending in a line feed.
inline bool needs_line_break(std::string_view text) { return !text.empty() && text.back() != '\n'; }
}  // namespace orvalin::snapshot
