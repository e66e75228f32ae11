/*
 * Runs exports against a store held by this process, passes them to the session for the server,
 * and examines pandoc programs. The local export and the print text share one helper that picks
 * the mirror or the local session's store and keeps its slot locked while the work runs. A local
 * export checks settings, folder and waiting drafts, pulls the mirror, writes files and template
 * under the lock, and then adds images and conversion without it. One report passes through these
 * steps, is extended by each, and becomes the reply.
 */
#include <stdlib.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "core/client/drafts.h"
#include "core/export/convert.h"
#include "core/export/images.h"
#include "core/export/run.h"
#include "core/export/spec.h"
#include "core/export/templates.h"
#include "core/export/write.h"
#include "core/ops/results.h"
#include "core/serve/session.h"
#include "core/store/store.h"
#include "desktop/commands/import_export/export_cmds.h"
#include "desktop/commands/import_export/export_internal.h"
#include "desktop/core/attachments.h"
#include "desktop/core/client_session.h"
#include "desktop/core/sessions.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop {

namespace fs = std::filesystem;
namespace req = protocol::req;
using orvdb::val::Val;

namespace export_cmd {

std::string trimmed(std::string_view s) { return std::string(orvdb::unicode::trim_white_space(s)); }

// Fails in two ways: the Json cannot be turned into a value, or the settings themselves are
// refused, as with an unknown split. Callers do this before they take a lock or write a file.
CmdResult<export_::Spec> spec_of(const Json& spec) {
  CmdResult<Val> v = val_of(spec);
  if (!v) return orvdb::unexpected(std::move(v.error()));
  return cmd(export_::Spec::from_val(*v));
}

// Runs the work on the mirror store of a client session while holding its
// slot, else on the store of a local session while holding the session slot;
// a hosted or remote session gets `elsewhere`.
template <class T, class F>
CmdResult<T> on_export_store(AppState& state, std::string_view elsewhere, F&& work) {
  {
    // The inner block ends the mirror lock before with_session takes the session slot, so this
    // function does not hold both.
    auto m = lock(state.mirror);
    if (!m) return orvdb::unexpected(std::move(m.error()));
    // `*m` is the guard, `**m` the slot's content, which may be empty, and `***m` the store. The
    // guard goes when this returns, so a result must not refer into the store.
    if (**m) return work(***m);
  }
  return with_session(state, [&](session::Session& s) -> CmdResult<T> {
    auto* local = std::get_if<session::Session::Local>(&s.backend());
    if (local == nullptr) return orvdb::unexpected(key_error(elsewhere));
    return work(local->store);
  });
}

// A private folder (mkdtemp, 0700) removed with everything in it, links not
// followed, when this goes.
class PrintFolder {
 public:
  static CmdResult<PrintFolder> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return orvdb::unexpected(io(ec));
    // mkdtemp replaces the six X in place and needs a writable buffer, hence a string of its own.
    // "orvalin-druck-XXXXXX" becomes something like "orvalin-druck-a1B2c3", and that is the name
    // kept.
    std::string name = (base / (std::string(kPrintPrefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) return orvdb::unexpected(io(std::error_code(errno, std::generic_category())));
    return PrintFolder(fs::path(name));
  }
  // The source is emptied explicitly, since a moved-from path has no guaranteed value. If it kept
  // the name, its destructor would remove the folder while the new owner still uses it.
  PrintFolder(PrintFolder&& o) noexcept : dir_(std::exchange(o.dir_, fs::path())) {}
  PrintFolder& operator=(PrintFolder&&) = delete;
  ~PrintFolder() {
    if (dir_.empty()) return;
    // With an error code, remove_all reports file system errors here instead of throwing them out
    // of a destructor; a failed removal does not change the result of the print.
    std::error_code ec;
    fs::remove_all(dir_, ec);  // removes links themselves, never their targets
  }
  const fs::path& path() const noexcept { return dir_; }

 private:
  explicit PrintFolder(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// What a local run leaves for the steps without a lock.
struct LocalRun {
  export_::Report report;
  std::optional<fs::path> template_file;
};

}  // namespace export_cmd

// Settings are checked before the folder: a wrong split together with a blank folder reports the
// split. All checks, the one for waiting drafts included, come before the first file is written.
CmdResult<Json> export_local(AppState& state, Json spec_json, std::string dir, std::string pandoc,
                             std::string template_dir) {
  CmdResult<export_::Spec> spec = export_cmd::spec_of(spec_json);
  if (!spec) return orvdb::unexpected(std::move(spec.error()));
  const std::string out = export_cmd::trimmed(dir);
  if (out.empty()) return orvdb::unexpected(key_error("INVALID.export_dir_missing"));
  const std::string templates = export_cmd::trimmed(template_dir);

  {
    // An empty slot means there is no drafts database, and the check is skipped. The block lets go
    // of the slot before the mirror is pulled and locked. Two waiting drafts give the count "2".
    auto d = lock(state.drafts);
    if (!d) return orvdb::unexpected(std::move(d.error()));
    if (**d) {
      auto waiting = (**d)->list();
      if (!waiting) return orvdb::unexpected(e(std::move(waiting.error())));
      if (!waiting->empty()) {
        return orvdb::unexpected(
            key_error("CONFLICT.export_sync_first", {{"count", std::to_string(waiting->size())}}));
      }
    }
  }
  // A client exports what the server has now; an unreachable server leaves
  // the mirror as it is.
  (void)pull_mirror(state);

  using export_cmd::LocalRun;
  CmdResult<LocalRun> done =
      export_cmd::on_export_store<LocalRun>(state, "NOT_AVAILABLE.run_on_server", [&](store::Store& s) -> CmdResult<LocalRun> {
        Result<export_::Report> report = export_::run(s, *spec, std::nullopt, out);
        if (!report) return orvdb::unexpected(e(std::move(report.error())));
        LocalRun run{std::move(*report), std::nullopt};
        // The template is read from the store and so has to be written while the slot is held.
        // This comes after the export: an unknown template fails the call, but the Markdown files
        // stay. It also happens when no pandoc program is given.
        if (spec->pandoc && spec->pandoc->template_) {
          fs::path folder = templates;
          if (folder.empty()) {
            // No folder given: the database's own template folder.
            Result<store::ExportConfig> config = s.export_config();
            if (!config) return orvdb::unexpected(e(std::move(config.error())));
            folder = config->template_dir;
          }
          Result<fs::path> file = export_::materialize_template(s, *spec->pandoc->template_, folder);
          if (!file) return orvdb::unexpected(e(std::move(file.error())));
          run.template_file = std::move(*file);
        }
        return run;
      });
  if (!done) return orvdb::unexpected(std::move(done.error()));
  export_::Report& report = done->report;

  // Images go next to the first Markdown file: "/x/alles.md" gives "/x". An export without files
  // falls back to the output folder.
  const fs::path base = report.files.empty() ? fs::path(out) : fs::path(report.files.front().path).parent_path();
  // The lookup may go through `state` again because the store's slot was let go when
  // on_export_store returned. It has three outcomes: a path, an error, or an empty optional when
  // no attachment has that name.
  export_::provide_images(
      report, base, [&state](uint64_t realm, uint64_t u, std::string_view name) -> Result<std::optional<fs::path>> {
        CmdResult<std::vector<store::attach::Attachment>> records = attachments(state, realm, u);
        if (!records) return fail(error::Error::remote(std::move(records.error()).into_core()));
        // Both names are case-folded, so a link to "Bild.PNG" finds the attachment "bild.png". Of
        // names that differ only in case, the first in the list is taken.
        const std::string wanted = orvdb::unicode::casefold(name);
        for (const store::attach::Attachment& rec : *records) {
          if (orvdb::unicode::casefold(rec.name) != wanted) continue;
          CmdResult<fs::path> file = attach_local_path(state, realm, u, rec);
          if (!file) return fail(error::Error::remote(std::move(file.error()).into_core()));
          return std::optional<fs::path>(std::move(*file));
        }
        return std::optional<fs::path>();
      });

  if (spec->pandoc) {
    const std::string program = export_cmd::trimmed(pandoc);
    // The Markdown is already on disk at this point, so a blank program becomes an entry in the
    // report and the call still succeeds.
    if (program.empty()) {
      report.convert_errors.push_back(error::ErrorInfo::of("NOT_AVAILABLE.pandoc_local"));
    } else {
      export_::PandocEnv env;
      env.pandoc = program;
      export_::convert(report, *spec->pandoc, env, done->template_file);
    }
  }
  // Unlike the server's reply, this object has no "ok" field.
  return json(Val(ops::report_fields(report)));
}

CmdResult<Json> export_server(AppState& state, Json spec) {
  // The settings become a value but not a Spec: they are judged where the request is executed.
  CmdResult<Val> v = val_of(spec);
  if (!v) return orvdb::unexpected(std::move(v.error()));
  // The value is moved into the request, so this lambda can run only once.
  CmdResult<Val> reply =
      with_session(state, [&](session::Session& s) { return s.execute(req::ExportRun{.spec = std::move(*v)}); });
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return json(*reply);
}

CmdResult<std::string> export_print_text(AppState& state, const Json& spec_json) {
  CmdResult<export_::Spec> spec = export_cmd::spec_of(spec_json);
  if (!spec) return orvdb::unexpected(std::move(spec.error()));
  // The caller's pattern and pandoc block are dropped: the file name is fixed and the print is
  // plain Markdown.
  spec->pattern = std::string(kPrintFile);
  spec->pandoc.reset();
  // The whole selection prints as one text: a split by u-Bahn, anchor,
  // lane or size would refuse the fixed name or print only its first file.
  spec->split = export_::Split::one;
  spec->split_lane = false;
  spec->max_bytes = 0;

  // Has to live until the text is read below; its destructor then removes the folder on each way
  // out, errors included.
  CmdResult<export_cmd::PrintFolder> folder = export_cmd::PrintFolder::make();
  if (!folder) return orvdb::unexpected(std::move(folder.error()));
  CmdResult<export_::Report> report = export_cmd::on_export_store<export_::Report>(
      state, "NOT_AVAILABLE.print_on_server",
      [&](store::Store& s) { return cmd(export_::run(s, *spec, std::nullopt, folder->path())); });
  if (!report) return orvdb::unexpected(std::move(report.error()));
  // Checked on the reported size, before the file is read into memory. 20971520 bytes pass,
  // 20971521 do not.
  if (report->bytes > kPrintMax) return orvdb::unexpected(key_error("INVALID.print_too_large"));
  if (report->files.empty()) return std::string();

  std::ifstream in(report->files.front().path, std::ios::binary);
  // A stream need not set errno when it fails to open, and code 0 would read as success, so EIO
  // stands in.
  if (!in) return orvdb::unexpected(io(std::error_code(errno != 0 ? errno : EIO, std::generic_category())));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return orvdb::unexpected(io(std::error_code(EIO, std::generic_category())));
  // The result is handed on as text, so bytes that are not UTF-8 end as an EILSEQ error.
  if (!orvdb::utf8::valid(text)) return orvdb::unexpected(io(std::error_code(EILSEQ, std::generic_category())));
  return text;
}

Json PandocInfo::to_json() const {
  Json fmts = Json::array();
  for (const std::string& f : formats) fmts.push(Json(f));
  Json engs = Json::array();
  for (const auto& [name, p] : engines) engs.push(Json::object({{"name", Json(name)}, {"path", Json(p)}}));
  return Json::object(
      {{"path", Json(path)}, {"version", Json(version)}, {"formats", std::move(fmts)}, {"engines", std::move(engs)}});
}

CmdResult<PandocInfo> pandoc_probe(std::string_view path) {
  std::string program = export_cmd::trimmed(path);
  if (program.empty()) {
    std::optional<std::string> found = export_::find_program("pandoc");
    if (!found) return orvdb::unexpected(key_error("NOT_AVAILABLE.pandoc_not_found"));
    program = std::move(*found);
  }
  // The version comes first because it shows whether the program starts and is a pandoc; one that
  // fails here is not asked for its formats.
  auto version = export_::pandoc_version(program);
  if (!version) return orvdb::unexpected(CmdError::from(std::move(version.error())));
  Result<std::vector<std::string>> formats = export_::pandoc_formats(program);
  if (!formats) return orvdb::unexpected(e(std::move(formats.error())));
  PandocInfo info;
  info.path = std::move(program);
  info.version = std::move(*version);
  info.formats = std::move(*formats);
  // The engines are searched for independently of `program`; finding none leaves the list empty
  // and is no error.
  info.engines = export_::find_pdf_engines();
  return info;
}

}  // namespace orvalin::desktop
