#include "cli/cli.h"

#include <cerrno>
#include <csignal>
#include <new>

#include "cli/bench.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/repair.h"
#include "cli/prompt.h"
#include "cli/server_setup.h"
#include "cli/setup.h"
#include "cli/splitter.h"
#include "cli/usage.h"
#include "core/headless/loop.h"
#include "core/headless/profile.h"
#include "core/search/docs.h"
#include "engine/value/utf8.h"

namespace orvalin::cli {

using error::Error;

namespace {

constexpr std::string_view kEulaOption[] = {"--accept-eula"};
constexpr std::string_view kProfileOptions[] = {"--mode", "--server", "--ca", "--user", "--instance"};

// `profile init DIR`: the profile values from the options, then the profile.
Result<void> profile_init(const Args& args, const std::string& dir) {
  ORV_TRY(check_line(args, LineShape{"profile init", 3, kProfileOptions}));
  ORV_ASSIGN(headless::Mode mode, headless::Mode::parse(opt(args.options, "--mode").value_or("mirror")));
  headless::Profile p;
  p.mode = mode;
  p.server = with_default_port(opt(args.options, "--server").value_or(""));
  if (std::optional<std::string> ca = opt(args.options, "--ca")) p.ca = absolute_path(*ca);
  std::optional<std::string> user = opt(args.options, "--user");
  if (!user) return fail(Error::msg("INVALID.cli_option_missing", {{"option", "--user NAME"}}));
  p.user = std::move(*user);
  p.instance = opt(args.options, "--instance").value_or("");
  ORV_ASSIGN(headless::Profile made, headless::profile_init(dir, std::move(p)));
  return out("Profile created: " + dir + " (kind " + std::string(made.mode.name()) + ", instance " + made.instance +
             ")\n");
}

constexpr std::string_view kHeadlessOptions[] = {"--profile"};

// `local init DIR`, `local repair DIR` and `mirror init DIR`.
Result<void> store_setup(const Args& args) {
  const auto& w = args.words;
  ORV_ASSIGN(std::string sub, missing(w, 1, "subcommand"));
  if (w[0] == "local" && sub == "repair") {
    ORV_ASSIGN(std::string dir, missing(w, 2, "directory"));
    ORV_TRY(check_line(args, LineShape{"local repair", 3, kNoOptions}));
    return local_repair(dir);
  }
  if (sub != "init") return fail(Error::msg("INVALID.cli_usage", {{"usage", "init DIR"}}));
  ORV_ASSIGN(std::string dir, missing(w, 2, "directory"));
  if (w[0] == "local") {
    ORV_TRY(check_line(args, LineShape{"local init", 3, kEulaOption}));
    return local_init(dir, args);
  }
  ORV_TRY(check_line(args, LineShape{"mirror init", 3, kNoOptions}));
  return mirror_init(dir);
}

// A first word with a fixed second word ("bench snapshot", ...), checked
// as the entry does before handing over.
Result<void> two_words(const Args& args, std::string_view second, std::string_view usage) {
  ORV_ASSIGN(std::string sub, missing(args.words, 1, "subcommand"));
  if (sub != second) return fail(Error::msg("INVALID.cli_usage", {{"usage", std::string(usage)}}));
  return {};
}

}  // namespace

Result<void> dispatch(const Args& args) {
  const std::string& first = args.words.at(0);
  if (first == "eula" || first == "licenses") {
    ORV_TRY(check_line(args, LineShape{first, 1, kNoOptions}));
    return first == "eula" ? eula() : licenses();
  }
  if (first == "local" || first == "mirror") return store_setup(args);
  if (first == "server") return server_setup(args);
  if (first == "bench") {
    ORV_TRY(two_words(args, "snapshot", "bench snapshot --dir DIR"));
    return bench::command(args);
  }
  if (first == "ladestation") {
    ORV_TRY(two_words(args, "test", "ladestation test FILE.md"));
    ORV_TRY(missing(args.words, 2, "file"));
    return ladestation_test(args);
  }
  if (first == "profile") {
    ORV_TRY(two_words(args, "init", "profile init DIR …"));
    ORV_ASSIGN(std::string dir, missing(args.words, 2, "profile directory"));
    return profile_init(args, dir);
  }
  if (first == "headless") {
    const bool server = args.words.size() > 1 && args.words[1] == "server";
    ORV_TRY(check_line(args, LineShape{"headless", server ? size_t{3} : size_t{2}, kHeadlessOptions}));
    return headless::run_client(args.words, opt(args.options, "--profile"), 0, 1);
  }
  return run_command(args);
}

namespace {

Result<void> run_line(std::span<const std::string> arguments) {
  // Texts, names and paths from the line end up in the store, where bytes
  // that are not UTF-8 would make a cell or realm unreadable later.
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!orvdb::utf8::valid(arguments[i])) {
      return fail(Error::invalid("Argument " + std::to_string(i + 1) + " is not valid UTF-8 text"));
    }
  }
  ORV_ASSIGN(Args args, parse_args(arguments));
  if (has_flag(args.options, "--help") || args.words.empty()) return out(USAGE);
  return dispatch(args);
}

}  // namespace

uint8_t main(std::span<const std::string> arguments) {
  // A closed pipe turns a write into EPIPE, an error value, instead of
  // killing the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  // The password variables are read once, here, and leave the environment,
  // so no program started later (pandoc for an export) inherits them.
  take_secret_env();
  // Every store this process opens keeps its search documents current.
  store::search::install();

  // Running out of memory ends with an error line and status 1 like any
  // other failure, never with an abort.
  Result<void> result = [&]() -> Result<void> {
    try {
      return run_line(arguments);
    } catch (const std::bad_alloc&) {
      return fail(Error::io_errno(ENOMEM));
    }
  }();
  // The reader of standard output has gone (`get … | head`): that is the
  // reader's choice, not a failure to report.
  if (!result && stdout_gone()) return 1;
  if (result) return 0;
  (void)err("Error: " + result.error().to_string() + "\n");
  return 1;
}

}  // namespace orvalin::cli
