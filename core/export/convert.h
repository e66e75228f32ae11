// Conversion of written Markdown files with pandoc, two runs per file: the
// Markdown (formulas rewritten by tex_compat) becomes pandoc's JSON tree,
// the tree is cleaned (pandoc_ast.h), and the cleaned tree becomes the
// output file. Also the probes of a pandoc program and the reading of its
// messages.
//
// Every run gets its own private temporary folder (0700, its TMPDIR, removed
// afterwards), no network where the kernel lets it leave the namespace, TeX
// that opens no file by absolute or parent path and starts no program, and
// pandoc's sandbox. A link at an output or log path is removed, never written
// through.
//
// The conversion itself never fails: each file's failure or remark becomes
// an entry of the report's convert_errors or convert_notes; converted files
// land in `converted`. It holds no lock and runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/export/run.h"
#include "core/export/spec.h"
#include "core/store/error.h"
#include "core/store/export_report.h"

namespace orvalin::store {
class Store;
}  // namespace orvalin::store

namespace orvalin::export_ {

// What a caller hands over besides the pandoc block.
struct PandocEnv {
  std::string pandoc;  // the pandoc program's path
  // Where PDF programs are looked for; empty: search_dirs().
  std::vector<std::string> dirs;
  std::chrono::milliseconds limit = kRunLimit;  // per run
};

// Adds the wall-clock time of convert_inner to report.convert_ms.
void convert(Report& report, const PandocSpec& spec, const PandocEnv& env,
             const std::optional<std::filesystem::path>& template_file);
void convert_inner(Report& report, const PandocSpec& spec, const PandocEnv& env,
                   const std::optional<std::filesystem::path>& template_file);

// The engine a conversion uses: the one given, or for format "pdf" the first
// PDF program found; none when there is none.
std::optional<std::string> chosen_engine(const PandocSpec& spec, const std::vector<std::string>& dirs);
// Whether the engine renders HTML and so reads the local files it links.
bool html_engine(std::string_view engine);

// The argument vectors (argv[1] on) of the two runs. `engine_path` is the
// value after "--pdf-engine=", `private_dir` the run's temporary folder.
std::vector<std::string> first_run_args();
std::vector<std::string> second_run_args(const PandocSpec& spec, const std::string& output,
                                         const std::optional<std::string>& engine_path,
                                         const std::optional<std::filesystem::path>& template_file,
                                         std::string_view stem, const std::filesystem::path& private_dir);

// The version line, or INVALID.pandoc_start (`program`, `detail`) /
// INVALID.not_pandoc (`program`). The probes get the given time limit.
orvdb::expected<std::string, error::ErrorInfo> pandoc_version(const std::string& program,
                                                             std::chrono::milliseconds limit = kRunLimit);
// Output formats listed by the program, with "pdf", sorted, no repeats.
Result<std::vector<std::string>> pandoc_formats(const std::string& program,
                                                std::chrono::milliseconds limit = kRunLimit);

// (warnings, other lines): "[WARNING]" lines and their indented follow-ups
// are counted, the other non-blank lines kept trimmed.
std::pair<uint64_t, std::vector<std::string>> split_log(std::string_view text);

// Whether runs can be put in a network namespace of their own here.
bool network_isolation_available();

// The stored template file for a run on this store, written into
// `template_dir`. On a served store a run with an HTML engine takes a
// template only when an administrator wrote it last; otherwise
// PERMISSION_DENIED.export_template_untrusted (`anchor`, `engine`).
Result<std::filesystem::path> template_for_run(store::Store& s, uint64_t anchor,
                                               const std::optional<std::string>& engine,
                                               const std::filesystem::path& template_dir);

}  // namespace orvalin::export_
