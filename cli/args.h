// The parsed command line of orvalin_headless and the small readers every
// command uses on it: words, option values, numbers, flags, comma lists,
// account role and kind, and path and address helpers.
//
// The parse is loose on purpose: options may stand anywhere among the words,
// the last occurrence of an option counts, options a command does not read
// are ignored. Only the four flags (--accept-eula, --durable, --help,
// --keep) stand alone; every other "--..." argument takes the next argument
// as its value, whatever it is. "-h" standing as a word is --help. Which
// words and options a command accepts is checked by `check_line`. Nothing
// here prints or prompts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/error.h"
#include "core/store/model.h"

namespace orvalin::cli {

inline constexpr uint64_t kDefaultPort = 49494;

struct Option {
  std::string name;  // as written, "--" included
  std::optional<std::string> value;
  friend bool operator==(const Option&, const Option&) = default;
};

struct Args {
  std::vector<std::string> words;  // positional words in order; words[0] is word 1
  std::vector<Option> options;     // in order; repeats kept
};

// INVALID.cli_needs_value (`option`) when a value-taking option stands last.
Result<Args> parse_args(std::span<const std::string> arguments);

// words[index], else INVALID.cli_missing with `what`.
Result<std::string> missing(const std::vector<std::string>& words, size_t index, std::string_view what);
// The value of the last option named exactly `name`.
std::optional<std::string> opt(const std::vector<Option>& options, std::string_view name);
bool has_flag(const std::vector<Option>& options, std::string_view name);
// The values of every option with that name, in order (repeatable options).
std::vector<std::string> option_values(const std::vector<Option>& options, std::string_view name);
// `def` when absent; else the value as a decimal number, or
// INVALID.cli_option_number (`option`).
Result<uint64_t> option_value(const std::vector<Option>& options, std::string_view name, uint64_t def);
// An optional "+" and one or more ASCII digits, at most 2^64-1; no blanks.
std::optional<uint64_t> parse_count(std::string_view text);
// Pieces between commas, trimmed, empty pieces dropped.
std::vector<std::string> comma_list(std::string_view text);
// The last --role (default "user") / --kind (default "human"), parsed.
Result<model::Role> role_option(const std::vector<Option>& options);
Result<model::AccountKind> kind_option(const std::vector<Option>& options);
// The canonical absolute path (links followed, invalid UTF-8 replaced);
// the text unchanged when it cannot be resolved.
std::string absolute_path(std::string_view path);
// ":49494" appended to a non-empty text without any ":" or ending in "]".
std::string with_default_port(std::string_view address);
// What a command reads from the line: at most `max_words` words (word 1
// included) and only the named options (--help always). The first word
// beyond, else the first other option, is refused with
// INVALID.cli_extra_word (`command`, `word`) or INVALID.cli_unknown_option
// (`command`, `option`): dropping it silently would do something other
// than what was asked.
struct LineShape {
  std::string_view command;  // as named in the error, e.g. "local init"
  size_t max_words;
  std::span<const std::string_view> options;
};
// The options of a command that takes none but help.
inline constexpr std::string_view kNoOptions[] = {"--help"};
Result<void> check_line(const Args& args, const LineShape& shape);
// The text with control characters, quotes and backslashes escaped as in a
// literal, so a name from outside cannot forge lines or columns of output.
std::string printable(std::string_view text);
// INVALID.cli_eula (`version`) unless --accept-eula is on the line.
Result<void> require_eula(const std::vector<Option>& options);

}  // namespace orvalin::cli
