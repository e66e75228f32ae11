/*
 * Runs the file side of a screenshot tour that is on only while an environment variable names a
 * readable, valid config file. Window pictures and log lines go to the configured output folder;
 * scratch folders and database copies go under one temporary folder per process. The commands read
 * the config anew on each call, so nothing of it is cached between them. tour_dir makes the
 * temporary folder on first need and tour_cleanup removes it, both under one mutex; a later
 * command then simply gets a new one.
 */
#include "desktop/core/tour.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "core/store/error.h"
#include "engine/platform/fileutil.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop::fototour {
namespace {

namespace fs = std::filesystem;
namespace fu = orvdb::fileutil;

constexpr std::string_view kLogFile = "_tour.log";
constexpr std::string_view kOff = "nicht eingeschaltet";

// A file-system failure with the path in its text.
CmdError io_failure(orvdb::error::Error err) { return e(error::Error::from_engine_path(std::move(err))); }

// Keeps the errno value and its text next to the path, in the engine's error type, so that
// copy_dir can return it directly and the commands convert it with io_failure.
orvdb::error::Error path_error(const std::error_code& ec, const fs::path& path) {
  return orvdb::error::Error::io_path(orvdb::error::IoError{ec.value(), ec.message()}, path.string());
}

// The tour folder of this process; empty until it is made.
std::mutex g_dir_mu;
// Read and written only with g_dir_mu held; tour_dir therefore returns a copy of the path.
fs::path g_dir;

CmdResult<fs::path> tour_dir() {
  std::lock_guard<std::mutex> lk(g_dir_mu);
  std::error_code ec;
  // Made anew when something outside removed it: never recreated by a
  // plain mkdir under the old name.
  if (!g_dir.empty() && fs::is_directory(fs::symlink_status(g_dir, ec))) return g_dir;
  // Cleared before the attempt: if a step below fails, tour_cleanup finds no stale path to delete.
  g_dir.clear();
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return orvdb::unexpected(io(ec));
  std::string tmpl = (tmp / "orvalin-fototour-XXXXXX").string();
  // mkdtemp replaces the six X in place, so the buffer must be writable and holds the real name
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return orvdb::unexpected(io_failure(path_error(std::error_code(errno, std::generic_category()), tmpl)));
  }
  g_dir = tmpl;
  return g_dir;
}

// Matches two dots anywhere, not just as a path component: "../x" is refused, and so is
// "a..b.png".
bool has_dots(std::string_view s) { return s.find("..") != std::string_view::npos; }
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool tour_text(const Json& j, std::string& out) {
  const std::string* s = j.if_string();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

// Collects into a local list first, so one item that is not a string refuses the whole array and
// leaves out unchanged. An empty array is accepted.
bool tour_texts(const Json& j, std::vector<std::string>& out) {
  const Json::Array* a = j.if_array();
  if (a == nullptr) return false;
  std::vector<std::string> v;
  v.reserve(a->size());
  for (const Json& item : *a) {
    const std::string* s = item.if_string();
    if (s == nullptr) return false;
    v.push_back(*s);
  }
  out = std::move(v);
  return true;
}

}  // namespace

// Only "out" and "db" are required. A missing optional key keeps the default of TourConfig, while
// a present key of the wrong type refuses the whole config instead of being skipped. Unknown keys
// are ignored.
std::optional<TourConfig> parse_config(std::string_view text) {
  auto doc = Json::parse(text);
  if (!doc || doc->if_object() == nullptr) return std::nullopt;
  TourConfig c;
  const Json* out = doc->find("out");
  const Json* db = doc->find("db");
  if (out == nullptr || db == nullptr || !tour_text(*out, c.out) || !tour_text(*db, c.db)) return std::nullopt;
  bool ok = true;
  if (const Json* j = doc->find("langs")) ok = ok && tour_texts(*j, c.langs);
  if (const Json* j = doc->find("themes")) ok = ok && tour_texts(*j, c.themes);
  if (const Json* j = doc->find("only")) ok = ok && tour_texts(*j, c.only);
  if (const Json* j = doc->find("db_label")) ok = ok && tour_text(*j, c.db_label);
  if (const Json* j = doc->find("user_label")) ok = ok && tour_text(*j, c.user_label);
  // Null counts as absent here, unlike for the other keys, because to_json writes null when there
  // is no value; its output thus parses again.
  if (const Json* j = doc->find("beispiele"); j != nullptr && !j->is_null()) {
    c.beispiele.emplace();
    ok = ok && tour_text(*j, *c.beispiele);
  }
  if (const Json* j = doc->find("beispiele_label")) ok = ok && tour_text(*j, c.beispiele_label);
  // Only the array itself is checked; its items are kept as they are, whatever their type.
  if (const Json* j = doc->find("messen")) {
    const Json::Array* a = j->if_array();
    ok = ok && a != nullptr;
    if (a != nullptr) c.messen = *a;
  }
  if (const Json* j = doc->find("db_server")) {
    const bool* b = j->if_bool();
    ok = ok && b != nullptr;
    if (b != nullptr) c.db_server = *b;
  }
  if (!ok) return std::nullopt;
  return c;
}

Json TourConfig::to_json() const {
  auto texts = [](const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const std::string& s : v) a.push(Json(s));
    return a;
  };
  Json o = Json::object();
  o.set("out", Json(out));
  o.set("db", Json(db));
  o.set("langs", texts(langs));
  o.set("themes", texts(themes));
  o.set("only", texts(only));
  o.set("db_label", Json(db_label));
  o.set("user_label", Json(user_label));
  o.set("beispiele", beispiele ? Json(*beispiele) : Json());
  o.set("beispiele_label", Json(beispiele_label));
  o.set("messen", Json::array(messen));
  o.set("db_server", Json(db_server));
  return o;
}

// Every failure, from an unset variable to invalid UTF-8 or a refused key, gives the same empty
// result, which the callers treat as the tour being off.
std::optional<TourConfig> config() {
  const char* path = std::getenv(std::string(kEnvVar).c_str());
  if (path == nullptr) return std::nullopt;
  auto text = orvdb::fileutil::read_regular(path, kMaxTourConfigBytes);
  if (!text || !orvdb::utf8::valid(*text)) return std::nullopt;
  return parse_config(*text);
}

std::atomic<uint32_t> RUN{0};

CmdError fail(std::string_view text) { return lib("Fototour: " + std::string(text)); }

// Copies recursively and stops at the first error, leaving what was copied so far. A file already
// present in the target is such an error, since copy_file does not overwrite by default.
orvdb::Result<void> copy_dir(const fs::path& from, const fs::path& to) {
  ORV_TRY(fu::create_dirs(to.string(), 0777));
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return orvdb::unexpected(path_error(ec, from));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& source = it->path();
    const fs::path target = to / source.filename();
    // Links are not followed here, so a link to a directory is not descended into; it goes to
    // copy_file, which fails on it.
    const fs::file_status kind = it->symlink_status(ec);
    if (ec) return orvdb::unexpected(path_error(ec, source));
    if (fs::is_directory(kind)) {
      ORV_TRY(copy_dir(source, target));
    } else if (!fs::copy_file(source, target, ec)) {
      return orvdb::unexpected(path_error(ec, source));
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop like a normal
  // finish; only this check tells the two apart.
  if (ec) return orvdb::unexpected(path_error(ec, from));
  return {};
}

// Answers null instead of an error when the tour is off, so a caller can ask without handling a
// failure.
Json tour_config() {
  std::optional<TourConfig> c = config();
  return c ? c->to_json() : Json();
}

CmdResult<std::string> tour_capture(ShellPort& app, std::string_view label, std::string_view file) {
  std::optional<TourConfig> c = config();
  if (!c) return orvdb::unexpected(fail(kOff));
  // Subfolders are allowed, as in "de/start.png". An absolute name must be refused because joining
  // it with / would drop the output folder and keep only the name.
  if (file.empty() || has_dots(file) || has_nul(file) || fs::path(file).is_absolute()) {
    return orvdb::unexpected(fail("ungültiger Dateiname " + std::string(file)));
  }
  const fs::path target = fs::path(c->out) / file;
  auto made = fu::create_dirs(target.parent_path().string(), 0777);
  if (!made) return orvdb::unexpected(io_failure(std::move(made.error())));
  bool found = false;
  for (const WindowInfo& w : app.windows()) found = found || w.label == label;
  if (!found) return orvdb::unexpected(fail("kein Fenster " + std::string(label)));
  auto png = app.capture_png(label);
  if (!png) return orvdb::unexpected(fail("Aufnahme fehlgeschlagen: " + png.error()));
  // A picture is whole or not there: an interrupted tour leaves no torn file.
  auto written = fu::write_file_durable(target.string(), *png, false);
  if (!written) return orvdb::unexpected(io_failure(std::move(written.error())));
  return target.string();
}

CmdResult<void> tour_log(std::string_view line) {
  std::optional<TourConfig> c = config();
  if (!c) return orvdb::unexpected(fail(kOff));
  auto made = fu::create_dirs(c->out, 0777);
  if (!made) return orvdb::unexpected(io_failure(std::move(made.error())));
  const std::string path = (fs::path(c->out) / kLogFile).string();
  auto fd = fu::open_append(path, 0666);
  if (!fd) return orvdb::unexpected(io_failure(std::move(fd.error())));
  // One write per line: lines of several writers never interleave.
  std::string text(line);
  text += '\n';
  auto written = fu::write_all(fd->get(), text, path);
  if (!written) return orvdb::unexpected(io_failure(std::move(written.error())));
  // Closed explicitly because some file systems report a failed write only at this point.
  auto closed = fd->close(path);
  if (!closed) return orvdb::unexpected(io_failure(std::move(closed.error())));
  return {};
}

CmdResult<std::string> tour_temp_dir(std::string_view name) {
  if (!config()) return orvdb::unexpected(fail(kOff));
  // The name must be a single component below the tour folder: "." would make the remove_all below
  // empty the tour folder itself, database copies included.
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos || has_dots(name) || has_nul(name)) {
    return orvdb::unexpected(fail("ungültiger Name " + std::string(name)));
  }
  auto dir = tour_dir();
  if (!dir) return orvdb::unexpected(std::move(dir.error()));
  const fs::path scratch = *dir / name;
  std::error_code ignored;
  // Leftovers of an earlier call with the same name go first. Errors are ignored here, also the
  // harmless case that nothing exists yet.
  fs::remove_all(scratch, ignored);
  auto made = fu::create_dirs(scratch.string(), 0777);
  if (!made) return orvdb::unexpected(io_failure(std::move(made.error())));
  return scratch.string();
}

CmdResult<std::string> tour_fresh_db() {
  std::optional<TourConfig> c = config();
  if (!c) return orvdb::unexpected(fail(kOff));
  // Each call takes its own number, even if the copy fails later. The third call gets 2, removes
  // "db1" and copies into "db2".
  const uint32_t n = RUN.fetch_add(1);
  auto dir = tour_dir();
  if (!dir) return orvdb::unexpected(std::move(dir.error()));
  std::error_code ec;
  if (n > 0) fs::remove_all(*dir / ("db" + std::to_string(n - 1)), ec);
  const fs::path copy = *dir / ("db" + std::to_string(n));
  auto copied = copy_dir(c->db, copy);
  if (!copied) return orvdb::unexpected(io_failure(std::move(copied.error())));
  fs::directory_iterator it(copy, ec);
  if (ec) return orvdb::unexpected(io_failure(path_error(ec, copy)));
  // The example may have been copied from an open database: its locks would
  // keep the copy from opening.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    // Looks at the top level of the copy only. A directory whose name ends in ".lock" stays.
    if (orvdb::utf8::lossy(it->path().filename().string()).ends_with(".lock") &&
        !fs::is_directory(it->symlink_status(ignored))) {
      fs::remove(it->path(), ignored);
    }
  }
  return copy.string();
}

// Paths handed out earlier are invalid afterwards. RUN is not reset, so numbering goes on in the
// next folder.
void tour_cleanup() {
  std::lock_guard<std::mutex> lk(g_dir_mu);
  if (g_dir.empty()) return;
  std::error_code ignored;
  fs::remove_all(g_dir, ignored);
  g_dir.clear();
}

}  // namespace orvalin::desktop::fototour
