/*
 * Splits command-line arguments into words and options, and gives commands the means to look up,
 * convert and check them. parse_args knows nothing of the command, so it accepts unknown option
 * names; check_line compares the result with the command's LineShape afterwards. Options keep
 * their order and repeats, which the lookups rely on: opt takes the last occurrence, option_values
 * collects them in order. Bad input found here is returned as an INVALID.cli_ error.
 */
#include "cli/args.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "cli/setup.h"
#include "engine/value/error.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::cli {

using error::Error;

namespace {

// Names that take no value. Another name beginning with two dashes consumes the next argument, so
// a new flag missing here would swallow the word after it.
constexpr std::array<std::string_view, 4> kFlags = {"--accept-eula", "--durable", "--help", "--keep"};

bool is_flag(std::string_view name) {
  for (std::string_view f : kFlags)
    if (f == name) return true;
  return false;
}

}  // namespace

// Reading starts at index 0, so the caller must leave out the program name, or it becomes the
// first word.
Result<Args> parse_args(std::span<const std::string> arguments) {
  Args out;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "-h") {
      // The short form users try first.
      out.options.push_back(Option{"--help", std::nullopt});
    } else if (a.size() < 2 || a[0] != '-' || a[1] != '-') {
      // "-", "-x" and the empty string also land here as words. The size test comes first so that
      // a[1] exists.
      out.words.push_back(a);
    } else if (is_flag(a)) {
      out.options.push_back(Option{a, std::nullopt});
    } else if (i + 1 < arguments.size()) {
      // The next argument is the value even when it begins with dashes: "--role --keep" gives
      // --role the value "--keep". An equals sign is not split off either.
      out.options.push_back(Option{a, arguments[i + 1]});
      ++i;
    } else {
      return fail(Error::msg("INVALID.cli_needs_value", {{"option", a}}));
    }
  }
  return out;
}

Result<std::string> missing(const std::vector<std::string>& words, size_t index, std::string_view what) {
  if (index >= words.size()) return fail(Error::msg("INVALID.cli_missing", {{"what", std::string(what)}}));
  return words[index];
}

// Searching backwards lets the last repeat win. A flag yields nullopt just like an absent option,
// so flags need has_flag.
std::optional<std::string> opt(const std::vector<Option>& options, std::string_view name) {
  for (auto it = options.rbegin(); it != options.rend(); ++it) {
    if (it->name == name) return it->value;
  }
  return std::nullopt;
}

bool has_flag(const std::vector<Option>& options, std::string_view name) {
  for (const Option& o : options)
    if (o.name == name) return true;
  return false;
}

std::vector<std::string> option_values(const std::vector<Option>& options, std::string_view name) {
  std::vector<std::string> out;
  for (const Option& o : options)
    if (o.name == name && o.value) out.push_back(*o.value);
  return out;
}

// The default applies only when the option is absent; a value that does not parse is an error.
Result<uint64_t> option_value(const std::vector<Option>& options, std::string_view name, uint64_t def) {
  std::optional<std::string> v = opt(options, name);
  if (!v) return def;
  std::optional<uint64_t> n = parse_count(*v);
  if (!n) return fail(Error::msg("INVALID.cli_option_number", {{"option", std::string(name)}}));
  return *n;
}

// Takes decimal digits after at most one "+". An empty text, "+", "-1" and " 5" all give nullopt.
std::optional<uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still passes and reaches UINT64_MAX; a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Empty pieces are dropped after trimming: "a, ,b," gives "a" and "b".
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = orvdb::unicode::trim_ascii_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                     : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    // After a trailing comma start equals text.size(), which substr allows; the last piece is then
    // empty.
    start = comma + 1;
  }
  return out;
}

Result<model::Role> role_option(const std::vector<Option>& options) {
  return model::Role::parse(opt(options, "--role").value_or("user"));
}

Result<model::AccountKind> kind_option(const std::vector<Option>& options) {
  return model::AccountKind::parse(opt(options, "--kind").value_or("human"));
}

std::string absolute_path(std::string_view path) {
  std::error_code ec;
  // canonical() fails for a path that does not exist; the text is then returned as given, possibly
  // still relative.
  std::filesystem::path p = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::string(path);
  return orvdb::utf8::lossy(p.native());
}

std::string with_default_port(std::string_view address) {
  std::string out(address);
  // A bracketed IPv6 address without a port ends with "]".
  if (!out.empty() && (out.find(':') == std::string::npos || out.back() == ']')) {
    out += ':' + std::to_string(kDefaultPort);
  }
  return out;
}

std::string printable(std::string_view text) {
  std::string q = orvdb::error::quoted_literal(text);
  return q.size() >= 2 ? q.substr(1, q.size() - 2) : q;
}

Result<void> check_line(const Args& args, const LineShape& shape) {
  // More words than max_words means that index max_words exists: it is the first surplus word,
  // named in the error.
  if (args.words.size() > shape.max_words) {
    return fail(Error::msg("INVALID.cli_extra_word",
                           {{"command", std::string(shape.command)}, {"word", printable(args.words[shape.max_words])}}));
  }
  for (const Option& o : args.options) {
    // --help is accepted for every command without being listed in its shape.
    bool known = o.name == "--help";
    for (std::string_view name : shape.options) known = known || o.name == name;
    if (!known) {
      return fail(Error::msg("INVALID.cli_unknown_option",
                             {{"command", std::string(shape.command)}, {"option", printable(o.name)}}));
    }
  }
  return {};
}

Result<void> require_eula(const std::vector<Option>& options) {
  if (has_flag(options, "--accept-eula")) return {};
  return fail(Error::msg("INVALID.cli_eula", {{"version", std::string(EULA_VERSION)}}));
}

}  // namespace orvalin::cli
