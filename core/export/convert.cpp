/*
 * Turns each Markdown file listed in a report into a document by feeding it through pandoc twice,
 * with a cleaning of the syntax tree in between. convert times convert_inner, which settles the
 * search folders, the PDF engine and the file extension once and then hands the files one by one
 * to convert_file. The files share the report, which collects results, notes and errors, and one
 * flag that remembers that pandoc's sandbox cannot be used. Markdown sources may be deleted only
 * at the end, once the whole report is free of errors. The rest probes a pandoc program, tests for
 * network isolation and picks a stored template for a run.
 */
#include "core/export/convert.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "core/export/pandoc_ast.h"
#include "core/export/plan.h"
#include "core/export/tex.h"
#include "core/export/templates.h"
#include "core/store/store.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/utf8.h"
#include "core/export/internal.h"

extern char** environ;

namespace orvalin::export_ {

namespace fs = std::filesystem;

namespace {

using export_::internal::space;
using export_::internal::trim;

// Size limit handed to read_file: 2^30 bytes, or 1 GiB.
constexpr uint64_t kMaxMarkdown = 1ull << 30;
// Dollar and backslash math are switched on. Citations are off, so "@name" stays text, and a
// heading or quote needs no blank line before it.
constexpr std::string_view kFirstFrom =
    "markdown+tex_math_dollars+tex_math_single_backslash-citations-blank_before_header-blank_before_blockquote";

// "html5+smart" gives "html5". Without a sign, find_first_of returns npos and substr yields the
// whole name.
std::string_view base_format(std::string_view f) { return f.substr(0, f.find_first_of("-+")); }

// A folder of one run: mode 0700, the run's TMPDIR, removed with all it holds.
class PrivateDir {
 public:
  // mkdtemp fills in the X characters in the buffer itself, so tmpl holds the real name
  // afterwards. On failure path_ stays empty, ok() is false and the callers put errno into their
  // message.
  PrivateDir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "orvalin-pandoc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // Not copyable, because two owners of one folder would each remove it.
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir() {
    // An empty path means that no folder was made. The error_code form of remove_all reports
    // trouble without throwing, which a destructor needs.
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The inherited environment with the run's temporary folder and TeX kept to
// relative paths below the working folder, without programs of its own.
std::vector<std::pair<std::string, std::string>> run_env(const fs::path& tmp,
                                                         const std::optional<std::string>& path_var) {
  // Inherited values of these names are left out of the copy and set anew below, so the list holds
  // no name twice with different values.
  static constexpr std::string_view kSet[] = {"TMPDIR", "TMP", "TEMP", "openin_any", "openout_any", "shell_escape"};
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = kv.substr(0, eq);
    // PATH is replaced only when the caller gives one; otherwise the inherited value is copied
    // like the others.
    bool replaced = path_var && k == "PATH";
    for (std::string_view s : kSet) replaced = replaced || k == s;
    if (!replaced) env.emplace_back(std::string(k), std::string(kv.substr(eq + 1)));
  }
  env.emplace_back("TMPDIR", tmp.string());
  env.emplace_back("TMP", tmp.string());
  env.emplace_back("TEMP", tmp.string());
  // TeX's file lookup takes these settings from the environment before its own configuration: "p"
  // is its paranoid mode, "f" switches shell escape off.
  env.emplace_back("openin_any", "p");
  env.emplace_back("openout_any", "p");
  env.emplace_back("shell_escape", "f");
  if (path_var) env.emplace_back("PATH", *path_var);
  return env;
}

// Environment for the version and format probes, which make no private folder and run no TeX.
std::vector<std::pair<std::string, std::string>> plain_env() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Joins at most the last eight lines. With ten lines, from is 2 and the text runs from the third
// line to the tenth, parted by " / ". No lines give an empty string, which convert_file tests for.
std::string last_lines(const std::vector<std::string>& lines) {
  std::string out;
  const size_t from = lines.size() > 8 ? lines.size() - 8 : 0;
  for (size_t i = from; i < lines.size(); ++i) out += (i == from ? "" : " / ") + lines[i];
  return out;
}

// Used for failures met before the second run, whether they come from reading, from pandoc's first
// run or from the JSON; the file name is attached so that the entry can be told from those of
// other files.
error::ErrorInfo failed(std::string_view file, std::string detail) {
  return RunErr::with_file(RunErr{RunErr::Failed{std::move(detail)}}, file);
}

// A link left at a path pandoc or we write to is removed, so nothing is
// written through it.
void unlink_if_link(const fs::path& p) {
  struct stat st {};
  // lstat looks at the link itself, where stat would look at its target. A regular file or a
  // missing path is left as it is.
  if (orvdb::platform::fs().lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    orvdb::platform::fs().unlink(p.c_str());
  }
}

// The result is ignored on purpose of use: a file that is already gone counts as removed.
void remove_file(const fs::path& p) { orvdb::platform::fs().unlink(p.c_str()); }

// The log is a diagnostic beside the output: written through "<log>.part"
// and a rename (so a link there is replaced, not followed), without syncs.
bool write_log(const fs::path& log, std::string_view text) {
  const std::string part = log.string() + ".part";
  // A leftover of an earlier run would make the exclusive creation below fail.
  orvdb::platform::fs().unlink(part.c_str());
  auto fd = orvdb::fileutil::create_exclusive(part, 0644);
  if (!fd) return false;
  // The order matters: the rename happens only after the text is written and the descriptor closed
  // without error, so a half-written log does not get the final name.
  bool ok = static_cast<bool>(orvdb::fileutil::write_all(fd->get(), text, part)) &&
            static_cast<bool>(fd->close(part)) &&
            static_cast<bool>(orvdb::fileutil::rename_file(part, log.string(), false));
  if (!ok) remove_file(part);
  return ok;
}

// Handles one file. Each early return has first put one entry into convert_errors, and the caller
// goes on with the next file. sandbox_fails is read and set here, and it carries over to later
// files.
void convert_file(Report& report, const Written& w, const PandocSpec& spec, const PandocEnv& env,
                  const std::optional<std::string>& engine_path, const std::vector<std::string>& dirs,
                  const std::optional<fs::path>& template_file, std::string_view ext, bool& sandbox_fails) {
  const fs::path m(w.path);
  const std::string n = m.filename().string();
  const std::string stem = m.has_filename() ? m.stem().string() : std::string();
  // A bare file name has no parent path; "." keeps the working folder and the joined paths usable.
  const fs::path d = m.has_parent_path() ? m.parent_path() : fs::path(".");
  fs::path output = m;
  // With the plain extension a Markdown output would land on its own source. The format goes into
  // the name instead: "Export_R1.md" written as gfm becomes "Export_R1.gfm.md".
  if (ext == "md") {
    output = d / (stem + "." + spec.format + ".md");
  } else {
    output.replace_extension(std::string(ext));
  }
  const fs::path log = d / (stem + ".pandoc-log.txt");

  auto md = orvdb::fileutil::read_file(m.string(), kMaxMarkdown);
  if (!md) {
    report.convert_errors.push_back(failed(n, md.error().to_string()));
    return;
  }
  // pandoc expects UTF-8 input; checking here gives a message with the path and saves a run.
  if (!orvdb::utf8::valid(*md)) {
    report.convert_errors.push_back(failed(n, m.string() + ": not UTF-8 text"));
    return;
  }
  // Old font commands inside formulas are rewritten, for example "$\rm d x$" to "$\mathrm{d x}$",
  // while the same command outside a formula stays.
  const std::string input = tex_compat(*md).first;

  // Declared outside the block, because the tree is all that outlives the first run; the end of
  // the block removes that run's private folder.
  orvdb::val::Val tree;
  {
    PrivateDir tmp;
    if (!tmp.ok()) {
      report.convert_errors.push_back(RunErr::with_file(RunErr{RunErr::Start{"private folder: " + std::string(strerror(errno))}}, n));
      return;
    }
    Command c;
    c.program = env.pandoc;
    c.args = first_run_args();
    c.cwd = d;
    // The first run only parses and starts no PDF program, so it keeps the inherited PATH.
    c.env = run_env(tmp.path(), std::nullopt);
    c.isolate_network = true;
    auto r = run_timeout(c, input, env.limit);
    // Two kinds of failure follow: no result at all, such as a timeout, and a result whose success
    // is false because pandoc ran and ended badly.
    if (!r) {
      report.convert_errors.push_back(RunErr::with_file(r.error(), n));
      return;
    }
    if (!r->success) {
      // Only the lines that are not warnings explain the failure: "one", a warning with its
      // follow-up, then "two" gives "one / two". If nothing is left, the exit status stands in.
      const std::string detail = last_lines(split_log(r->stderr).second);
      report.convert_errors.push_back(failed(n, detail.empty() ? r->status : detail));
      return;
    }
    auto parsed = orvdb::val::Val::from_json(r->stdout);
    if (!parsed) {
      report.convert_errors.push_back(failed(n, parsed.error().to_string()));
      return;
    }
    tree = std::move(*parsed);
  }

  // Changes the tree in place, so it must come before the tree is turned back into text for the
  // second run. The last argument says whether the output format embeds its media.
  const pandoc_ast::Counts counts = pandoc_ast::clean(tree, d, pandoc_ast::embeds_media(spec.format));
  auto json = tree.to_json_unsorted();
  if (!json) {
    report.convert_errors.push_back(failed(n, json.error().to_string()));
    return;
  }
  // A sum of zero means that cleaning changed nothing worth a note. The note is added before the
  // second run and therefore stays even when that run fails.
  if (counts.linked + counts.dropped + counts.raw + counts.removed != 0) {
    report.convert_notes.push_back(error::ErrorInfo::of("NOTE.pandoc_cleaned", {{"file", n},
                                                                                {"linked", std::to_string(counts.linked)},
                                                                                {"dropped", std::to_string(counts.dropped)},
                                                                                {"raw", std::to_string(counts.raw)},
                                                                                {"removed", std::to_string(counts.removed)}}));
  }

  PrivateDir tmp;
  if (!tmp.ok()) {
    report.convert_errors.push_back(RunErr::with_file(RunErr{RunErr::Start{"private folder: " + std::string(strerror(errno))}}, n));
    return;
  }
  // The second run searches programs only in the given folders: "/a" and "/b" become "/a:/b". A
  // folder with a colon in its name cannot be written in PATH, as it would be read as two, so
  // path_var then stays unset and the inherited PATH is used.
  std::optional<std::string> path_var;
  {
    std::string joined;
    bool ok = true;
    for (const auto& dir : dirs) {
      if (dir.find(':') != std::string::npos) ok = false;
      joined += (joined.empty() ? "" : ":") + dir;
    }
    if (ok) path_var = joined;
  }
  // Done right before the run, so that pandoc creates a new file here.
  unlink_if_link(output);
  Command c;
  c.program = env.pandoc;
  c.args = second_run_args(spec, output.string(), engine_path, template_file, stem, tmp.path());
  c.cwd = d;
  c.env = run_env(tmp.path(), path_var);
  // The document goes to the path after "-o", so nothing of use is expected on standard output.
  c.out = Command::Io::Discard;
  c.isolate_network = true;
  // Some pandoc builds cannot read their own data files (reference
  // documents, styles) inside the sandbox. For the formats that embed their
  // media the cleaned tree refers to nothing outside itself (images are data
  // URIs or links), so such a run is repeated without it, and the files
  // after it go without it at once.
  const bool may_leave_sandbox = pandoc_ast::embeds_media(spec.format);
  // erase needs an element that exists; second_run_args puts "--sandbox" into every list it
  // returns.
  if (may_leave_sandbox && sandbox_fails) c.args.erase(std::find(c.args.begin(), c.args.end(), "--sandbox"));
  auto r = run_timeout(c, *json, env.limit);
  // Repeats only a run that started and failed with this message, for a format that embeds its
  // media, and only if the sandbox was still in use. The first such file costs three runs in all,
  // later ones two. The repeat gets a full time limit of its own.
  if (r && !r->success && may_leave_sandbox && !sandbox_fails &&
      r->stderr.find("Could not find data file") != std::string::npos) {
    sandbox_fails = true;
    c.args.erase(std::find(c.args.begin(), c.args.end(), "--sandbox"));
    r = run_timeout(c, *json, env.limit);
  }
  // Judges the last run made. It returns before the log is touched, so a run without a result
  // writes no log.
  if (!r) {
    report.convert_errors.push_back(RunErr::with_file(r.error(), n));
    return;
  }

  bool logged = false;
  // Blank messages remove the log of an earlier conversion, which could otherwise be taken for
  // this one's. If writing fails, an old log goes too, and logged selects the messages that name
  // no log path.
  if (!trim(r->stderr).empty()) {
    logged = write_log(log, r->stderr);
    if (!logged) remove_file(log);
  } else {
    remove_file(log);
  }
  const std::string log_s = log.string();
  const auto [warnings, lines] = split_log(r->stderr);
  if (!r->success) {
    // A failed run that printed nothing but warnings has no lines here, so it is reported by its
    // exit status.
    if (lines.empty()) {
      report.convert_errors.push_back(
          logged ? error::ErrorInfo::of("INVALID.pandoc_exit_log", {{"file", n}, {"status", r->status}, {"log", log_s}})
                 : error::ErrorInfo::of("INVALID.pandoc_exit", {{"file", n}, {"status", r->status}}));
    } else {
      const std::string detail = last_lines(lines);
      report.convert_errors.push_back(
          logged ? error::ErrorInfo::of("INVALID.pandoc_failed_log", {{"file", n}, {"detail", detail}, {"log", log_s}})
                 : error::ErrorInfo::of("INVALID.pandoc_failed", {{"file", n}, {"detail", detail}}));
    }
    return;
  }
  report.converted.push_back(output.string());
  // Warnings become a note only for a converted file; for a failed one they are found in the log,
  // if it was written.
  if (warnings > 0) {
    const std::string count = std::to_string(warnings);
    report.convert_notes.push_back(
        logged ? error::ErrorInfo::of("NOTE.pandoc_warnings_log", {{"file", n}, {"count", count}, {"log", log_s}})
               : error::ErrorInfo::of("NOTE.pandoc_warnings", {{"file", n}, {"count", count}}));
  }
}

}  // namespace

// An engine named in the spec wins for any format, even one that is not "pdf", and is returned
// without a check that it is installed.
std::optional<std::string> chosen_engine(const PandocSpec& spec, const std::vector<std::string>& dirs) {
  if (spec.pdf_engine) return spec.pdf_engine;
  if (spec.format != "pdf") return std::nullopt;
  auto found = find_pdf_engines(dirs.empty() ? search_dirs() : dirs);
  if (found.empty()) return std::nullopt;
  return found.front().first;
}

bool html_engine(std::string_view engine) {
  // Compares the last path component only: "/opt/bin/wkhtmltopdf" gives "wkhtmltopdf", and a name
  // without a slash is taken whole.
  const std::string_view name = engine.substr(engine.rfind('/') == std::string_view::npos ? 0 : engine.rfind('/') + 1);
  return name == "weasyprint" || name == "wkhtmltopdf";
}

std::vector<std::string> first_run_args() { return {"-f", std::string(kFirstFrom), "-t", "json", "--sandbox"}; }

std::vector<std::string> second_run_args(const PandocSpec& spec, const std::string& output,
                                         const std::optional<std::string>& engine_path,
                                         const std::optional<fs::path>& template_file, std::string_view stem,
                                         const fs::path& private_dir) {
  std::vector<std::string> a = {"-f", "json", "--sandbox", "-o", output};
  static constexpr std::string_view kHtml[] = {"html",     "html4",    "html5",    "s5",         "slidy",
                                               "slideous", "dzslides", "revealjs", "chunkedhtml"};
  // Extensions are cut off for this comparison, so "html5+smart" also gets its formulas as MathML,
  // which needs no script in the page.
  const std::string_view base = base_format(spec.format);
  for (std::string_view h : kHtml) {
    if (base == h) a.emplace_back("--mathml");
  }
  // "pdf" is no output format of pandoc's own; it makes a PDF because the output name ends in
  // ".pdf".
  if (spec.format != "pdf") {
    a.emplace_back("-t");
    a.push_back(spec.format);
  }
  if (spec.standalone) a.emplace_back("-s");
  if (spec.toc) a.emplace_back("--toc");
  if (spec.number_sections) a.emplace_back("--number-sections");
  if (engine_path) {
    a.push_back("--pdf-engine=" + *engine_path);
    // Both tests together mean that the last path component is exactly this name; ends_with alone
    // would also accept a longer name with the same ending.
    if (html_engine(*engine_path) && engine_path->ends_with("wkhtmltopdf")) {
      // Pages it renders may read nothing but pandoc's own files.
      a.emplace_back("--pdf-engine-opt=--disable-local-file-access");
      // The engine takes the allowed folder as a separate argument, so the option and its value
      // are passed on one after the other, each with the prefix. Putting anything between them
      // would break the pair.
      a.emplace_back("--pdf-engine-opt=--allow");
      a.push_back("--pdf-engine-opt=" + private_dir.string());
    }
  }
  if (template_file) {
    // The office formats take their styles from a sample document, the others fill a text
    // template.
    const bool reference = spec.format == "odt" || spec.format == "docx" || spec.format == "pptx";
    a.push_back((reference ? "--reference-doc=" : "--template=") + template_file->string());
  }
  // Gives an HTML page a title without adding a title heading to its body.
  a.emplace_back("--metadata");
  a.push_back("pagetitle=" + std::string(stem));
  return a;
}

void convert_inner(Report& report, const PandocSpec& spec, const PandocEnv& env,
                   const std::optional<fs::path>& template_file) {
  const std::vector<std::string> dirs = env.dirs.empty() ? search_dirs() : env.dirs;
  const std::optional<std::string> engine = chosen_engine(spec, dirs);
  // One entry stands for the whole report, and no file is tried. Returning here also keeps the
  // Markdown, whatever keep_md says.
  if (spec.format == "pdf" && !engine) {
    report.convert_errors.push_back(error::ErrorInfo::of("NOT_AVAILABLE.pdf_engine_missing"));
    return;
  }
  std::optional<std::string> engine_path;
  // typst is passed on by name. Other engines become full paths where find_program finds them, and
  // keep their name where it does not.
  if (engine) engine_path = *engine == "typst" ? *engine : find_program(*engine, dirs).value_or(*engine);
  const std::string ext = extension(spec.format);
  // Starts anew with each call, so the sandbox gets another try in the next conversion.
  bool sandbox_fails = false;
  for (const Written& w : report.files) {
    convert_file(report, w, spec, env, engine_path, dirs, template_file, ext, sandbox_fails);
  }
  // All or nothing: one failed file keeps the Markdown of every file, including those that were
  // converted. Errors already in the report before this call count as well.
  if (!spec.keep_md && report.convert_errors.empty() && !report.files.empty()) {
    for (const Written& w : report.files) remove_file(w.path);
  }
}

void convert(Report& report, const PandocSpec& spec, const PandocEnv& env,
             const std::optional<fs::path>& template_file) {
  // The steady clock does not jump when the system time is set. The result is added, so several
  // conversions into one report sum up; 2,500,000 ns count as 2.5 ms.
  const auto start = std::chrono::steady_clock::now();
  convert_inner(report, spec, env, template_file);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  report.convert_ms += static_cast<double>(ns.count()) / 1e6;
}

// Goes through the text line by line, with in_warning telling whether an indented line belongs to
// a warning. The match is case-sensitive, so "[warning] x" is kept as an ordinary line.
std::pair<uint64_t, std::vector<std::string>> split_log(std::string_view text) {
  uint64_t warnings = 0;
  std::vector<std::string> lines;
  bool in_warning = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    // A last line without a newline moves at to the end, which finishes the loop.
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > 8 && line.starts_with("[WARNING]")) {
      ++warnings;
      in_warning = true;
    } else if (in_warning && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // part of the warning above
    } else {
      const std::string_view t = trim(line);
      if (!t.empty()) lines.emplace_back(t);
      // A blank line ends the warning too, so an indented line after it is kept as a message of
      // its own.
      in_warning = false;
    }
  }
  return {warnings, std::move(lines)};
}

orvdb::expected<std::string, error::ErrorInfo> pandoc_version(const std::string& program,
                                                             std::chrono::milliseconds limit) {
  Command c;
  c.program = program;
  c.args = {"--version"};
  c.env = plain_env();
  // The probe gets no input, so it cannot wait on the caller's standard input.
  c.in = Command::Io::Discard;
  auto r = run_timeout(c, std::nullopt, limit);
  if (!r) {
    std::string detail;
    // Other kinds of error leave the detail empty; the key and the program name are still
    // reported.
    if (auto* s = std::get_if<RunErr::Start>(&r.error().v)) detail = s->detail;
    else if (auto* w = std::get_if<RunErr::Wait>(&r.error().v)) detail = w->detail;
    else if (auto* t = std::get_if<RunErr::Timeout>(&r.error().v)) detail = "no answer within " + std::to_string(t->secs) + " s";
    return orvdb::unexpected<error::ErrorInfo>(
        error::ErrorInfo::of("INVALID.pandoc_start", {{"program", program}, {"detail", detail}}));
  }
  std::string_view first(r->stdout);
  first = first.substr(0, first.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = trim(first);
  // Only the first six characters are compared, in lower case: "PanDoc 9.1" passes and is returned
  // as printed. A failed exit is refused even when the text fits.
  std::string low(first.substr(0, 6));
  for (char& ch : low) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (!r->success || low != "pandoc") {
    return orvdb::unexpected<error::ErrorInfo>(error::ErrorInfo::of("INVALID.not_pandoc", {{"program", program}}));
  }
  return std::string(first);
}

Result<std::vector<std::string>> pandoc_formats(const std::string& program, std::chrono::milliseconds limit) {
  Command c;
  c.program = program;
  c.args = {"--list-output-formats"};
  c.env = plain_env();
  c.in = Command::Io::Discard;
  auto r = run_timeout(c, std::nullopt, limit);
  if (!r) {
    // The result type carries an errno value, so a timeout becomes ETIMEDOUT and any other failure
    // to get an answer EIO.
    int code = EIO;
    if (std::holds_alternative<RunErr::Timeout>(r.error().v)) code = ETIMEDOUT;
    return fail(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(code), program));
  }
  // The exit status is not consulted: whatever the program printed is taken, and no output leaves
  // just "pdf".
  std::vector<std::string> out;
  std::string_view rest(r->stdout);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Added before sorting, so that a program which lists "pdf" itself yields it once. unique drops
  // only neighbours that are equal and therefore relies on the sort.
  out.emplace_back("pdf");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool network_isolation_available() {
  // Leaving a namespace changes the calling process, so the attempt is made in a child that ends
  // at once. _exit keeps the child from running the parent's exit handlers and flushing its
  // buffers.
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The first form needs privileges; the second gains them through a new user namespace, where
    // the kernel permits that.
    const bool ok = ::unshare(CLONE_NEWNET) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  // A signal can interrupt the wait, which is then repeated.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

Result<fs::path> template_for_run(store::Store& s, uint64_t anchor,
                                  const std::optional<std::string>& engine, const fs::path& template_dir) {
  // Only a served store combined with an HTML engine needs the check of who wrote the template;
  // other cases go straight to materialize_template.
  if (s.role() == store::StoreRole::server && engine && html_engine(*engine)) {
    auto refused = [&]() {
      return fail(error::Error::msg("PERMISSION_DENIED.export_template_untrusted",
                                    {{"anchor", std::to_string(anchor)}, {"engine", *engine}}));
    };
    auto items = newest_per_anchor(s, kTemplatesU);
    if (!items) return fail(items.error());
    // Points into items, which must stay alive and unchanged while found is used.
    const Newest* found = nullptr;
    for (const Newest& it : *items) {
      if (it.anchor == anchor) found = &it;
    }
    if (!found) return fail(error::Error::msg("NOT_FOUND.export_template", {{"anchor", std::to_string(anchor)}}));
    // Version 1 takes the first place of the anchor's stride, so version 3 lies at anchor *
    // kAnchorStride + 2.
    const model::Addr addr{store::kExportRealm, kTemplatesU, anchor * store::kAnchorStride + found->version - 1,
                           model::Lane::NL};
    auto last = s.last_entry_for(addr);
    if (!last) return fail(last.error());
    // Without an entry for the address the writer is unknown, which is treated as not being an
    // administrator.
    if (!*last) return refused();
    auto user = s.find_user((*last)->user);
    if (!user) return fail(user.error());
    // The account is looked up now, so a writer who has since been removed, disabled or given
    // another role no longer counts.
    if (!*user || (*user)->first.role != model::Role::admin || (*user)->first.disabled) return refused();
  }
  return materialize_template(s, anchor, template_dir);
}

}  // namespace orvalin::export_
