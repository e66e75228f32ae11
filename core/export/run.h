// Running external programs for the conversion (pandoc and the PDF programs
// it starts) and finding them on disk.
//
// A run starts the program with execve and an exact argument vector, never
// through a shell. The child leads its own process group: at the time limit
// the whole group is killed, and after a normal end any member still alive
// (a TeX run left behind by pandoc) is killed too, so nothing keeps the pipes
// open and the call always returns. Runs share nothing and may be made from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/export_report.h"
#include "engine/value/expected.h"

namespace orvalin::export_ {

// One prepared program start.
struct Command {
  enum class Io { Piped, Discard };
  // An absolute path, or a bare name looked up with `find_program`.
  std::string program;
  // argv[1] on; argv[0] is the program as given.
  std::vector<std::string> args;
  // Empty: the caller's working directory.
  std::filesystem::path cwd;
  // The child's whole environment, nothing inherited.
  std::vector<std::pair<std::string, std::string>> env;
  Io in = Io::Piped;
  Io out = Io::Piped;
  Io err = Io::Piped;
  // The child gets a network namespace of its own (nothing but a loopback
  // that is down) where the kernel allows it; elsewhere it runs as it is.
  bool isolate_network = false;
};

// A finished run. The texts are the bytes written, invalid UTF-8 replaced by
// U+FFFD; a stream that was not piped gives an empty text.
struct RunOutput {
  std::string status;  // "exit status: N", or "signal: N (name)"
  std::string stderr;
  std::string stdout;
  bool success = false;  // normal end with exit code 0
};

inline constexpr std::chrono::milliseconds kRunLimit{600'000};

// Runs the command; `input` is written to a piped standard input (a child
// that does not read it is no error). Fails with Start, Timeout (the limit in
// whole seconds, rounded up) or Wait.
orvdb::expected<RunOutput, RunErr> run_timeout(const Command& cmd, std::optional<std::string_view> input,
                                               std::chrono::milliseconds limit = kRunLimit);

// Looks up an environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The folders searched for programs: PATH, then the fixed installation
// folders, then those under the home folder and the Windows program folders;
// first occurrence kept. Relative entries are left out (a program is never
// taken from wherever the process happens to stand).
std::vector<std::string> search_dirs();
std::vector<std::string> search_dirs(const EnvLookup& getenv);

// dir/name for the first folder in which a regular file of that name lies
// (links followed); an absolute name is found when it is such a file.
std::optional<std::string> find_program(std::string_view name);
std::optional<std::string> find_program(std::string_view name, const std::vector<std::string>& dirs);

// The PDF programs, in this order.
inline constexpr std::string_view kPdfEngines[] = {"typst",    "xelatex", "lualatex",   "pdflatex",
                                                   "tectonic", "context", "weasyprint", "wkhtmltopdf"};

// (name, path) of each PDF program found, in the order above.
std::vector<std::pair<std::string, std::string>> find_pdf_engines();
std::vector<std::pair<std::string, std::string>> find_pdf_engines(const std::vector<std::string>& dirs);

}  // namespace orvalin::export_
