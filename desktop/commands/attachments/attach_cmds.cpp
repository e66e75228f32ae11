/*
 * Carries out the desktop's attachment commands: adding files, listing, opening, showing in the
 * folder, inlining images and deleting. Adding imports each file into the local blob store,
 * compares it with the known records and the waiting list, and then queues it, asks back or sends
 * it. The commands that need the file itself look up the record first and get a path from
 * attach_local_path. Once a change has gone through the session the mirror is pulled, and a failed
 * pull does not turn the command into a failure. When adding, trouble with a single file goes into
 * the report and the other files continue.
 */
#include "desktop/commands/attachments/attach_cmds.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <system_error>
#include <utility>
#include <variant>

#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/serve/attach_transfer.h"
#include "core/serve/session.h"
#include "core/store/export_report.h"
#include "desktop/core/attachments.h"
#include "desktop/core/child.h"
#include "desktop/core/client_session.h"
#include "desktop/core/sessions.h"
#include "engine/platform/fileutil.h"
#include "engine/value/unicode.h"
#include "engine/value/utf8.h"

namespace orvalin::desktop {

namespace fs = std::filesystem;
namespace attach = store::attach;
namespace req = protocol::req;

namespace {

Json opt_u64(const std::optional<uint64_t>& n) { return n ? Json(*n) : Json(); }
// A time of 0 stands for "not known" in the records and turns into null in the JSON, instead of a
// date in 1970.
std::optional<uint64_t> nonzero(uint64_t n) { return n == 0 ? std::nullopt : std::optional<uint64_t>(n); }

// Wall clock time since the epoch, so it can be compared with times from other machines but may
// jump when the clock is set.
uint64_t now_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The record of that id, first of the list.
CmdResult<attach::Attachment> record_of(AppState& state, uint64_t realm, uint64_t u, uint64_t id) {
  CmdResult<std::vector<attach::Attachment>> records = attachments(state, realm, u);
  if (!records) return orvdb::unexpected(std::move(records.error()));
  // The list is local to this call, so the match can be moved out of it instead of copied.
  for (attach::Attachment& rec : *records)
    if (rec.id == id) return std::move(rec);
  return orvdb::unexpected(key_error("NOT_FOUND.attachment_gone"));
}

// Whether a session bus can be reached: its address is given, or the
// user's runtime folder holds the usual socket.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable that is set but empty counts as not set, here and for the runtime folder.
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st{};
  // The type is checked as well, so an ordinary file named "bus" does not count. That a socket
  // exists does not prove that anyone answers on it.
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A file URI with every byte outside the unreserved set and "/" escaped:
// no quote or backslash can reach the call's argument text.
std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The bytes have to be unsigned: a negative char would give a negative index into kHex. The
  // letter ü is C3 BC in UTF-8 and becomes "%C3%BC"; a single quote becomes "%27".
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The tool is taken by value, so the arguments are added to a copy and the configured command
// stays as it is.
std::vector<std::string> with_args(std::vector<std::string> tool, std::initializer_list<std::string> args) {
  tool.insert(tool.end(), args.begin(), args.end());
  return tool;
}

}  // namespace

// ---- results ----

Json AddReport::to_json() const {
  // Existing, ask and errors hold one entry per file, while the other three are plain counts. Each
  // error is nested as a whole object, keeping its key and parameters.
  Json ex = Json::array();
  for (const AttachExisting& x : existing) ex.push(Json::object({{"name", Json(x.name)}, {"ts_ms", opt_u64(x.ts_ms)}}));
  Json as = Json::array();
  for (const AttachAsk& a : ask) as.push(Json::object({{"name", Json(a.name)}, {"path", Json(a.path)}}));
  Json er = Json::array();
  for (const AttachFailed& f : errors) er.push(Json::object({{"name", Json(f.name)}, {"error", f.error.to_json()}}));
  return Json::object({{"added", Json(added)},
                       {"queued", Json(queued)},
                       {"replaced", Json(replaced)},
                       {"existing", std::move(ex)},
                       {"ask", std::move(as)},
                       {"errors", std::move(er)}});
}

Json AttachItem::to_json() const {
  return Json::object({{"id", Json(id)},
                       {"name", Json(name)},
                       {"size", Json(size)},
                       {"sha256", Json(sha256)},
                       {"anchor", opt_u64(anchor)},
                       {"user", Json(user)},
                       {"ts_ms", Json(ts_ms)},
                       {"local", Json(local)},
                       {"executable", Json(executable)}});
}

Json PendingItem::to_json() const {
  return Json::object({{"name", Json(name)}, {"size", Json(size)}, {"anchor", opt_u64(anchor)}});
}

Json AttachListing::to_json() const {
  return Json::object({{"items", rows_json(items)}, {"pending", rows_json(pending)}});
}

// ---- names ----

std::string file_name_of(std::string_view path) {
  // Keeps the last part that is neither empty nor ".". So "/a/b/./" gives "b", while "/" and an
  // empty path give an empty name.
  std::string_view last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    // For the final part slash equals the length of the path, so pos ends up past it and the loop
    // stops.
    pos = slash + 1;
  }
  // A path ending in ".." points to some folder whose name is not in the text, so no name is
  // given.
  if (last == "..") return {};
  // File names on Linux may be any bytes; those that are not valid UTF-8 are replaced, because the
  // name goes into JSON.
  return orvdb::utf8::lossy(last);
}

std::optional<std::string_view> image_type(std::string_view name) {
  // A name without a dot is taken whole as the ending, so "png" counts as an image. Case is
  // ignored: "Bild.JPG" gives image/jpeg. The views returned point to literals and stay valid.
  const size_t dot = name.rfind('.');
  const std::string ext = orvdb::unicode::lower(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "bmp") return "image/bmp";
  // The editor offers AVIF images too, and the web view decodes them.
  if (ext == "avif") return "image/avif";
  return std::nullopt;
}

// ---- commands ----

CmdResult<AddReport> attach_add(AppState& state, uint64_t realm, uint64_t u, std::optional<uint64_t> anchor,
                                const std::vector<std::string>& paths, bool ask_versions) {
  // Problems up to the loop concern all files alike and end the command, while from there on each
  // file stands for itself.
  CmdResult<attach::Blobs> blobs = local_blobs(state);
  if (!blobs) return orvdb::unexpected(std::move(blobs.error()));
  CmdResult<std::optional<fs::path>> pending_file = pending_attach(state);
  if (!pending_file) return orvdb::unexpected(std::move(pending_file.error()));
  bool remote = false;
  {
    // The session is only looked at here and given back at the end of the block, before
    // with_session asks for it again further down.
    auto s = lock(state.session);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
    remote = std::holds_alternative<session::Session::Remote>((**s)->backend());
  }
  // An offline session has the waiting list but no server to ask.
  const bool offline = !remote && pending_file->has_value();
  // Done once before the loop, so that the comparisons, the waiting entry and the request all see
  // the same form of the anchor.
  anchor = attach::anchor_or_none(anchor);

  AddReport report;
  for (const std::string& path : paths) {
    const std::string name = file_name_of(path);
    auto failed = [&](CmdError err) { report.errors.push_back({name, std::move(err)}); };

    // Comes first because the digest is needed to tell an identical file from a new version. A
    // file that is then reported as existing or asked about has therefore been imported already.
    Result<std::pair<std::string, uint64_t>> imported = blobs->import_file(path);
    if (!imported) {
      failed(e(std::move(imported.error())));
      continue;
    }
    const std::string sha = std::move(imported->first);
    const uint64_t size = imported->second;
    // A name that cannot be used is reported here, before anything is queued or sent.
    Result<std::string> cleaned = attach::clean_name(name);
    if (!cleaned) {
      failed(e(std::move(cleaned.error())));
      continue;
    }

    // Read afresh for every file: an earlier file of this call counts.
    std::vector<attach::Attachment> records = attachments(state, realm, u).value_or(std::vector<attach::Attachment>{});
    std::vector<attach::PendingAttach> waiting;
    if (*pending_file) waiting = attach::Pending(**pending_file).list();

    // Identical means there is nothing to do. NameTaken means the name is in use with other
    // content, which makes this file a new version.
    const attach::Classified found = attach::classify(records, *cleaned, sha, anchor);
    if (found.kind == attach::Kind::Identical) {
      report.existing.push_back({name, nonzero(found.record.ts_ms)});
      continue;
    }
    // The waiting list is searched for the same two cases. If "bild.png" waits in this u-Bahn with
    // another digest, version becomes true; if the very same file waits, same points to its entry
    // in waiting.
    const attach::PendingAttach* same = nullptr;
    bool version = found.kind == attach::Kind::NameTaken;
    for (const attach::PendingAttach& p : waiting) {
      if (same == nullptr && p.same_as(realm, u, anchor, name, sha)) same = &p;
      if (p.realm == realm && p.u == u && p.sha256 != sha && attach::same_name(p.name, name)) version = true;
    }
    // Already queued, so a second entry would send the file twice.
    if (same != nullptr) {
      report.existing.push_back({name, nonzero(same->ts_ms)});
      continue;
    }
    // Nothing is queued or sent yet. The path goes back along with the name, so the caller can
    // pass just these files again with ask_versions off.
    if (version && ask_versions) {
      report.ask.push_back({name, path});
      continue;
    }

    if (offline) {
      const attach::PendingAttach entry{realm, u, anchor, name, sha, size, now_ms()};
      // A value in the result is an entry that was waiting already, and its time is reported; an
      // empty result means the new entry was stored.
      Result<std::optional<attach::PendingAttach>> pushed = attach::Pending(**pending_file).push(entry);
      if (!pushed) {
        failed(e(std::move(pushed.error())));
      } else if (*pushed) {
        report.existing.push_back({name, nonzero((*pushed)->ts_ms)});
      } else {
        ++report.queued;
        if (version) ++report.replaced;
      }
      continue;
    }

    if (remote) {
      // The bytes go ahead of the request, which names the blob only by its digest. If the upload
      // fails, no record is asked for. A store opened directly needs no upload.
      CmdResult<void> sent = with_session(
          state, [&](session::Session& s) -> CmdResult<void> { return cmd(attach::upload(s, *blobs, sha, size)); });
      if (!sent) {
        failed(std::move(sent.error()));
        continue;
      }
    }
    CmdResult<orvdb::val::Val> reply = with_session(state, [&](session::Session& s) {
      return s.execute(req::AttachAdd{.realm = realm, .u = u, .anchor = anchor, .name = name, .sha256 = sha, .size = size});
    });
    if (!reply) {
      failed(std::move(reply.error()));
      continue;
    }
    // The answer outranks the local comparison: somebody else may have added the same file since
    // the records were last pulled. It then counts as existing and not as added.
    const orvdb::val::Val* existing = reply->get("existing");
    if (existing != nullptr && existing->if_bool() != nullptr && *existing->if_bool()) {
      report.existing.push_back({name, nonzero(attach::u64_field(reply->get("ts_ms")).value_or(0))});
      continue;
    }
    ++report.added;
    const orvdb::val::Val* older = reply->get("replaces_older");
    // Either the local check or the reply can tell that an older version was there. The file
    // counts in both numbers: one new version gives added 1 and replaced 1.
    if (version || (older != nullptr && older->if_bool() != nullptr && *older->if_bool())) ++report.replaced;
  }
  // The change is made; a failed pull only leaves the mirror behind for now.
  if (report.added > 0) (void)pull_mirror(state);
  return report;
}

CmdResult<AttachListing> attach_list(AppState& state, uint64_t realm, uint64_t u) {
  CmdResult<attach::Blobs> blobs = local_blobs(state);
  if (!blobs) return orvdb::unexpected(std::move(blobs.error()));
  CmdResult<std::vector<attach::Attachment>> records = attachments(state, realm, u);
  if (!records) return orvdb::unexpected(std::move(records.error()));
  CmdResult<std::optional<fs::path>> pending_file = pending_attach(state);
  if (!pending_file) return orvdb::unexpected(std::move(pending_file.error()));

  AttachListing out;
  out.items.reserve(records->size());
  for (attach::Attachment& rec : *records) {
    // Both flags are worked out before the row is built, because the name and the digest are moved
    // out of the record there.
    const bool local = blobs->has(rec.sha256);
    const bool executable = attach::is_executable_name(rec.name);
    out.items.push_back({rec.id, std::move(rec.name), rec.size, std::move(rec.sha256), rec.anchor, std::move(rec.user),
                         rec.ts_ms, local, executable});
  }
  if (*pending_file) {
    // One waiting list serves all realms, so the entries of other u-Bahns are skipped. Sessions
    // without such a list show nothing as pending.
    for (attach::PendingAttach& p : attach::Pending(**pending_file).list())
      if (p.realm == realm && p.u == u) out.pending.push_back({std::move(p.name), p.size, attach::anchor_or_none(p.anchor)});
  }
  return out;
}

CmdResult<void> attach_open(AppState& state, const OpenTools& tools, uint64_t realm, uint64_t u, uint64_t id,
                            bool confirmed) {
  CmdResult<attach::Attachment> rec = record_of(state, realm, u, id);
  if (!rec) return orvdb::unexpected(std::move(rec.error()));
  // Asked before the file is located, so a refusal costs no transfer. The name goes along for the
  // question to the user, and a repeated call with confirmed set gets past this point.
  if (attach::is_executable_name(rec->name) && !confirmed)
    return orvdb::unexpected(key_error("INVALID.attach_executable_unconfirmed", {{"name", rec->name}}));
  CmdResult<fs::path> file = attach_local_path(state, realm, u, *rec);
  if (!file) return orvdb::unexpected(std::move(file.error()));
  // An error here means that the tool could not be started and carries an errno; how the tool
  // ended is judged separately below.
  auto ran = run_wait(with_args(tools.open, {file->string()}));
  if (!ran) return orvdb::unexpected(key_error("IO_ERROR.open", {{"detail", std::strerror(ran.error())}}));
  // WEXITSTATUS only has a meaning after a normal exit, so WIFEXITED comes first. A tool killed by
  // a signal counts as failed too.
  if (!WIFEXITED(*ran) || WEXITSTATUS(*ran) != 0)
    return orvdb::unexpected(key_error("IO_ERROR.open_status", {{"status", describe_status(*ran)}}));
  return {};
}

CmdResult<void> attach_reveal(AppState& state, const OpenTools& tools, uint64_t realm, uint64_t u, uint64_t id) {
  CmdResult<attach::Attachment> rec = record_of(state, realm, u, id);
  if (!rec) return orvdb::unexpected(std::move(rec.error()));
  CmdResult<fs::path> file = attach_local_path(state, realm, u, *rec);
  if (!file) return orvdb::unexpected(std::move(file.error()));
  // Both are needed: a bus to reach the file manager on and a configured tool to make the call.
  if (has_session_bus() && !tools.show_items.empty()) {
    auto shown = run_wait(with_args(tools.show_items,
                                    {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                                     "/org/freedesktop/FileManager1", "--method",
                                     "org.freedesktop.FileManager1.ShowItems", "--timeout", "10",
                                     "['" + file_uri(*file) + "']", ""}));
    // Only a clean exit ends the command here. Any other outcome is dropped without an error and
    // leads to the folder below.
    if (shown && WIFEXITED(*shown) && WEXITSTATUS(*shown) == 0) return {};
  }
  // No file manager to ask: its folder opened is the next best thing.
  auto ran = run_wait(with_args(tools.open, {file->parent_path().string()}));
  if (!ran) return orvdb::unexpected(io(std::error_code(ran.error(), std::generic_category())));
  return {};
}

// An empty result means there is no image to show: no such name, too large, or not a known type.
// Errors are kept for cases where reading the records or the file went wrong.
CmdResult<std::optional<std::string>> attach_image(AppState& state, uint64_t realm, uint64_t u,
                                                   std::string_view name) {
  std::string_view trimmed = orvdb::unicode::trim_white_space(name);
  while (trimmed.starts_with("./")) trimmed.remove_prefix(2);
  // Both sides are lowered before comparing, so "./Bild.PNG" in a text finds the attachment
  // "bild.png".
  const std::string key = orvdb::unicode::lower(trimmed);

  CmdResult<std::vector<attach::Attachment>> records = attachments(state, realm, u);
  if (!records) return orvdb::unexpected(std::move(records.error()));
  const attach::Attachment* rec = nullptr;
  // Searched from the end, so of several records with the same name the one furthest back in the
  // list wins.
  for (auto it = records->rbegin(); it != records->rend() && rec == nullptr; ++it)
    if (orvdb::unicode::lower(it->name) == key) rec = &*it;
  // The recorded size is enough to turn down a large image before its file is fetched.
  if (rec == nullptr || rec->size > kImageMax) return std::optional<std::string>();

  CmdResult<fs::path> file = attach_local_path(state, realm, u, *rec);
  if (!file) return orvdb::unexpected(std::move(file.error()));
  // The limit is given again because the size in the record is only a statement; this one holds
  // for the bytes really read.
  auto bytes = orvdb::fileutil::read_regular(file->string(), kImageMax);
  if (!bytes) return orvdb::unexpected(e(error::Error::from_engine_path(std::move(bytes.error()))));
  const std::optional<std::string_view> type = image_type(rec->name);
  if (!type) return std::optional<std::string>();

  // Encoded straight into the URL in pieces of a multiple of three bytes
  // (no padding inside), which spares a second buffer of the whole text.
  constexpr size_t kPiece = 3 * 16384;
  const std::span<const uint8_t> all(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  std::string url;
  // 5 for "data:", 8 for ";base64," and 4 characters for every 3 bytes begun. A PNG of 10 bytes
  // needs 5 + 9 + 8 + 16 = 38, so the string does not have to grow.
  url.reserve(5 + type->size() + 8 + (all.size() + 2) / 3 * 4);
  url.append("data:").append(*type).append(";base64,");
  // Only the last piece can be shorter or end in padding. An empty file skips the loop and leaves
  // just the prefix.
  for (size_t at = 0; at < all.size(); at += kPiece)
    url.append(export_::b64_encode(all.subspan(at, std::min(kPiece, all.size() - at))));
  return std::optional<std::string>(std::move(url));
}

CmdResult<void> attach_delete(AppState& state, uint64_t realm, uint64_t u, uint64_t id) {
  std::string mode;
  {
    auto s = lock(state.session);
    if (!s) return orvdb::unexpected(std::move(s.error()));
    if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
    // Copied into a string of its own, so it can still be read after the session is given back.
    mode = (**s)->mode_name();
  }
  // Offline sessions, opened mirrors and opened backups: nothing to ask.
  if (mode == "mirror") return orvdb::unexpected(key_error("NOT_CONNECTED.attach_delete"));
  // Whether the id exists is left to the session, whose error is passed on. The content of a
  // successful reply is not needed.
  CmdResult<orvdb::val::Val> done = with_session(
      state, [&](session::Session& s) { return s.execute(req::AttachDelete{.realm = realm, .u = u, .id = id}); });
  if (!done) return orvdb::unexpected(std::move(done.error()));
  (void)pull_mirror(state);
  return {};
}

}  // namespace orvalin::desktop
