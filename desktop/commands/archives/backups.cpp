/*
 * Finds a backup root on disk, reads its book, and either lists the items, rebuilds one as a
 * read-only session or passes a backup operation to the open session. The listing and the opening
 * resolve the root with archive_root and then load the book. Opening runs its checks first, then
 * rebuilds into a fresh folder below "archiv", opens the store there and installs the session
 * before it fills the archive slot. Up to the installed session, a failure leaves the current one
 * in place. backup_call touches no root itself and works through the session alone.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/backup/book.h"
#include "core/backup/folders.h"
#include "core/backup/restore.h"
#include "core/client/drafts.h"
#include "core/protocol/request.h"
#include "core/serve/session.h"
#include "core/store/model.h"
#include "core/store/store.h"
#include "desktop/commands/archives/archives.h"
#include "desktop/core/settings.h"
#include "engine/value/unicode.h"

namespace orvalin::desktop {
namespace {

namespace fs = std::filesystem;

// The book of a root; a root without one is NOT_FOUND.backup_book.
CmdResult<sicherung::Book> backup_book_of(const fs::path& root) {
  // Two layers: the Result carries a load error, the optional inside it says whether the root has
  // a book at all.
  Result<std::optional<sicherung::Book>> loaded = sicherung::Book::load(root);
  if (!loaded) return orvdb::unexpected(e(std::move(loaded.error())));
  if (!*loaded) return orvdb::unexpected(key_error("NOT_FOUND.backup_book", {{"dir", root.string()}}));
  return std::move(**loaded);
}

// "archiv" in the data folder, made private: it holds whole databases.
CmdResult<fs::path> backup_archive_parent(ShellPort& app) {
  ShellResult<fs::path> data = app.data_dir();
  if (!data) return orvdb::unexpected(lib(data.error()));
  fs::path parent = *data / std::string(kArchiveFolder);
  if (Result<void> made = sicherung::make_private_folder(parent); !made) {
    return orvdb::unexpected(e(std::move(made.error())));
  }
  // lstat looks at the entry itself, so a link standing in for the folder fails as not_a_directory
  // instead of being followed.
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return orvdb::unexpected(io(std::error_code(errno, std::generic_category())));
  if (!S_ISDIR(st.st_mode)) return orvdb::unexpected(io(std::make_error_code(std::errc::not_a_directory)));
  // An existing folder with wider rights is narrowed: 0755 is changed to 0700, while 0700 skips
  // the chmod.
  if ((st.st_mode & 07777) != 0700 && ::chmod(parent.c_str(), 0700) != 0) {
    return orvdb::unexpected(io(std::error_code(errno, std::generic_category())));
  }
  return parent;
}

}  // namespace

CmdResult<fs::path> archive_root(std::string_view dir) {
  std::string_view trimmed = orvdb::unicode::trim_white_space(dir);
  fs::path folder{std::string(trimmed)};
  if (trimmed.empty() || !folder.is_absolute()) return orvdb::unexpected(key_error("INVALID.local_dir"));
  std::error_code ec;
  // With the error_code form a missing or unreadable path counts as false and does not throw. "/b"
  // without the book file becomes "/b/Orvalin-Sicherung"; whether that exists is left to the
  // loading of the book.
  if (fs::is_regular_file(folder / std::string(sicherung::kBookFile), ec)) return folder;
  return folder / std::string(sicherung::kRootFolder);
}

CmdResult<Json> archive_list(std::string_view dir) {
  CmdResult<fs::path> root = archive_root(dir);
  if (!root) return orvdb::unexpected(std::move(root.error()));
  CmdResult<sicherung::Book> book = backup_book_of(*root);
  if (!book) return orvdb::unexpected(std::move(book.error()));
  Json items = Json::array();
  // Walked from the back, because the book keeps its newest item last.
  for (auto it = book->items.rbegin(); it != book->items.rend(); ++it) {
    CmdResult<Json> item = json(it->to_val());
    if (!item) return orvdb::unexpected(std::move(item.error()));
    items.push(std::move(*item));
  }
  return Json::object({{"root", Json(root->string())}, {"items", std::move(items)}});
}

CmdResult<SessionInfo> archive_open(ShellPort& app, AppState& state, std::string_view dir, std::string_view folder,
                                    std::string_view label) {
  CmdResult<fs::path> root = archive_root(dir);
  if (!root) return orvdb::unexpected(std::move(root.error()));
  // The name becomes part of a folder that closing the session removes
  // whole: only a plain name the book lists, before anything is made.
  if (!sicherung::plain_name(folder)) {
    return orvdb::unexpected(key_error("NOT_FOUND.backup_item", {{"folder", std::string(folder)}}));
  }
  CmdResult<sicherung::Book> book = backup_book_of(*root);
  if (!book) return orvdb::unexpected(std::move(book.error()));
  // The chain itself is not used; the call serves as the test that the book lists the folder, and
  // its error goes out unchanged.
  if (Result<std::vector<sicherung::Item>> chain = book->path_to(folder); !chain) {
    return orvdb::unexpected(e(std::move(chain.error())));
  }
  std::string user = os_user();
  // Checked ahead of the folder work, so a user name the model refuses leaves nothing on disk.
  if (Result<void> ok = model::check_env_user(user); !ok) return orvdb::unexpected(e(std::move(ok.error())));

  CmdResult<fs::path> parent = backup_archive_parent(app);
  if (!parent) return orvdb::unexpected(std::move(parent.error()));
  // A new name for every opening, also within one millisecond.
  uint64_t ms = model::now_ms();
  // If "x_1000" is taken, "x_1001" is tried next, and so on until a name is free.
  std::string name = std::string(folder) + "_" + std::to_string(ms);
  while (sicherung::path_exists(*parent / name)) name = std::string(folder) + "_" + std::to_string(++ms);
  const fs::path target = *parent / name;

  if (Result<sicherung::Item> built = sicherung::assemble(*root, folder, target); !built) {
    return orvdb::unexpected(e(std::move(built.error())));
  }
  // For failures after the rebuild. Its own result is dropped so that the caller gets the error
  // that caused the clean-up.
  auto drop = [&] { (void)sicherung::remove_below(*parent, name); };
  Result<store::Store> opened = store::Store::open_archive(target);
  if (!opened) {
    drop();
    return orvdb::unexpected(e(std::move(opened.error())));
  }
  // The resolved root, not the folder the user typed, becomes the target shown for the session.
  CmdResult<SessionInfo> installed =
      set_session(state, session::Session::local(std::move(*opened), std::move(user)), nullptr, root->string());
  if (!installed) {
    drop();
    return installed;
  }
  {
    auto g = lock(state.archive);
    if (!g) return orvdb::unexpected(std::move(g.error()));
    **g = ArchiveOpen{std::string(label), target};
  }
  // The info was returned before the slot was filled, so the label is added here by hand.
  installed->archive = std::string(label);
  return installed;
}

CmdResult<Json> backup_call(AppState& state, std::string_view op, const Json& args) {
  CmdResult<orvdb::val::Val> fields = val_of(args);
  if (!fields) return orvdb::unexpected(std::move(fields.error()));
  orvdb::val::Dict request;
  request.emplace_back("op", orvdb::val::Val(std::string(op)));
  if (const orvdb::val::Dict* given = fields->if_dict()) {
    for (const auto& [key, value] : *given) {
      // An "op" inside args is skipped; the parameter alone names the operation. Args that are no
      // object add no fields.
      if (key != "op") request.emplace_back(key, value);
    }
  }
  // Only the backup view's operations pass; nothing else is added.
  if (op.size() < 7 || !op.starts_with("backup_")) {
    return orvdb::unexpected(key_error("BAD_REQUEST.field_missing", {{"field", "op"}}));
  }
  // Parsed before the session is asked for, so a malformed request is refused even when no session
  // is open.
  Result<protocol::Request> parsed = protocol::Request::from_val(orvdb::val::Val(std::move(request)));
  if (!parsed) return orvdb::unexpected(e(std::move(parsed.error())));
  CmdResult<orvdb::val::Val> reply =
      with_session(state, [&](session::Session& s) { return s.execute(std::move(*parsed)); });
  if (!reply) return orvdb::unexpected(std::move(reply.error()));
  return json(*reply);
}

}  // namespace orvalin::desktop
