/*
 * Checks backup items, assembles a chain of them into a complete store folder, puts that in place
 * of a store's database, and makes compact copies. A restore runs in two stages: assemble builds
 * and checks the result in a work folder beside the store, and only then are the store's files
 * replaced, so a bad backup fails while the store is still untouched. The public entry points
 * compact, restore and restore_dir hold the mutex from running() throughout; the helpers below
 * them rely on that and don't take it themselves.
 */
#include "core/backup/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/backup/folders.h"
#include "core/backup/runs.h"
#include "core/backup/settings.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/backup/sicherung.h"
#include "core/store/store.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/value/unicode.h"

namespace orvalin::sicherung {

namespace {

using error::Error;
namespace store_s = store::sicherung;

Result<Book> book_of(const std::filesystem::path& root) {
  ORV_ASSIGN(std::optional<Book> loaded, Book::load(root));
  if (!loaded) return fail(Error::msg("NOT_FOUND.backup_book", {{"dir", root.string()}}));
  return std::move(*loaded);
}

// The regular files of a database's file set, copied into `to` (made 0700)
// under their own names and synced.
Result<void> copy_db_set(const std::filesystem::path& db, const std::filesystem::path& to) {
  ORV_TRY(make_private_folder(to));
  for (const std::filesystem::path& file : store_s::db_files(db)) {
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link is passed over, as is a listed name with no
    // file behind it.
    if (orvdb::platform::fs().lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ORV_TRY(copy_private_file(file, to / file.filename()));
  }
  return sync_tree(to);
}

// Steps of an assembly after its checks; the target exists from here on.
Result<void> build(const std::filesystem::path& root, const std::vector<Item>& chain,
                   const std::filesystem::path& target, std::string_view folder) {
  // The chain must not be empty. Its first item supplies the whole database, and the parts after
  // it are applied on top in chain order.
  ORV_TRY(copy_db_set(root / chain.front().folder / kItemDb, target));
  ORV_ASSIGN(store::Store s, store::Store::open(target));
  auto applied = [&]() -> Result<void> {
    for (const Item& it : chain) {
      // Blobs are copied for each item, the first included, and before the item's part is applied.
      ORV_TRY(copy_blobs(root / it.folder / kItemBlobs, target / kItemBlobs));
      if (it.kind != Kind::Teil) continue;
      // Applying a part writes beside its database: a copy inside the
      // target keeps the backup root untouched (and usable when read-only).
      const std::string work = ".teil_" + std::to_string(it.no);
      ORV_TRY(copy_db_set(root / it.folder / kItemDb, target / work));
      ORV_TRY(s.apply_part(target / work));
      // Removed in each round, so the finished target holds no work copies.
      ORV_TRY(remove_below(target, work));
    }
    // Having applied each part isn't enough: the journal must end exactly where the last item says
    // it does. If that item's `to` is 120 and the store stands at 115, the assembly fails.
    if (s.journal_head() != chain.back().to) {
      return fail(Error::msg("INVALID.backup_chain_broken", {{"folder", std::string(folder)}}));
    }
    return s.prepare_archive();
  }();
  if (!applied) return fail(std::move(applied.error()));
  return std::move(s).close();
}

// The restore work folder for stamp P beside the store's folder: (the
// parent, the work folder's name in it).
std::pair<std::filesystem::path, std::string> work_folder(const std::filesystem::path& dir, const std::string& P) {
  // A path with a trailing slash has no file name: "/a/s/" is first taken back to "/a/s", giving
  // the parent "/a". A bare "s" has an empty parent, which becomes ".".
  std::filesystem::path own = dir;
  if (!own.has_filename()) own = own.parent_path();
  std::filesystem::path parent = own.parent_path();
  if (parent.empty()) parent = ".";
  return {parent, ".wiederherstellung_" + P};
}

// The restore after its settings: the chain up to `folder` in `root`
// assembled beside the store, then put in place of the store's database.
Result<Restored> restore_from(store::Store& s, const std::filesystem::path& root, std::string_view folder) {
  // One stamp serves both the work folder's name and the replacement.
  const std::string P = stamp_of(now_ms());
  const auto [parent, work_name] = work_folder(s.dir(), P);
  const std::filesystem::path T = parent / work_name;
  ORV_ASSIGN(Item item, assemble(root, folder, T));
  auto replaced = s.replace_with(T, P);
  (void)remove_below(parent, work_name);
  if (!replaced) return fail(std::move(replaced.error()));
  return Restored{std::move(item), std::move(*replaced)};
}

// The restore of a store whose database does not open for writing. The
// chain is assembled and checked as for any restore; the store's id is
// compared where a read-only open still reads it, and its files are
// exchanged under its writer's lock, taken before anything is read.
Result<Restored> restore_unopened(const std::filesystem::path& dir, const std::filesystem::path& root,
                                  const std::string& folder) {
  const std::string db = store::Store::db_path(dir).string();
  auto lock = orvdb::platform::DbLock::acquire(db, 0, true);
  if (!lock) return fail(Error::from_engine(std::move(lock.error())));
  std::optional<std::pair<std::string, store::StoreRole>> own;
  // The id and role are taken out here because the read-only store lasts only for this statement.
  // If it can't be opened, own stays empty and the role comes from the assembled backup instead.
  if (auto readable = store::Store::open_readonly(dir)) own.emplace(readable->store_id(), readable->role());

  const std::string P = stamp_of(now_ms());
  const auto [parent, work_name] = work_folder(dir, P);
  const std::filesystem::path T = parent / work_name;
  ORV_ASSIGN(Item item, assemble(root, folder, T));
  auto replaced = [&]() -> Result<std::vector<std::filesystem::path>> {
    // Declared outside the block so that it outlives the assembled store, which is gone before its
    // files are exchanged.
    std::optional<store::StoreRole> role;
    {
      ORV_ASSIGN(store::Store assembled, store::Store::open_readonly(T));
      if (own && own->first != assembled.store_id()) return fail(Error::msg("INVALID.restore_other_db"));
      role = own ? own->second : assembled.role();
    }
    // A mirror is filled from its server, never from a backup.
    if (*role == store::StoreRole::mirror) return fail(Error::msg("READ_ONLY.mirror"));
    // Hands over the lock taken at the start instead of acquiring it a second time.
    return store_s::exchange_db_set(dir, T, P, role->name(),
                                    [&]() -> Result<store_s::WriterLock> { return std::move(*lock); });
  }();
  (void)remove_below(parent, work_name);
  if (!replaced) return fail(std::move(replaced.error()));
  lock->release();
  // The open completes the exchange: a new generation, the former role.
  ORV_ASSIGN(store::Store s, store::Store::open(dir));
  ORV_TRY(std::move(s).close());
  return Restored{std::move(item), std::move(*replaced)};
}

}  // namespace

// Goes through the whole book and returns the folders that fail, without stopping at the first. An
// item fails if its database file can't be hashed, differs from its recorded hash or has no path
// through the book. Without a recorded hash, being readable is enough for the file.
Result<std::vector<std::string>> verify(const std::filesystem::path& root) {
  ORV_ASSIGN(Book book, book_of(root));
  std::vector<std::string> bad;
  for (const Item& it : book.items) {
    auto sha = file_sha256(root / it.folder / kItemDb);
    const bool sound = sha && (it.sha256.empty() || it.sha256 == *sha) && book.path_to(it.folder).has_value();
    if (!sound) bad.push_back(it.folder);
  }
  return bad;
}

Result<Item> assemble(const std::filesystem::path& root, std::string_view folder, const std::filesystem::path& target) {
  ORV_ASSIGN(Book book, book_of(root));
  ORV_ASSIGN(std::vector<Item> chain, book.path_to(folder));
  // An existing target is refused, so the cleanup after a failed build can't remove a folder that
  // was there before this call.
  if (path_exists(target)) return fail(Error::msg("INVALID.file_exists", {{"path", target.string()}}));
  // The database files of the whole chain are hashed before anything is copied, so a damaged last
  // item is found before any assembling starts.
  for (const Item& it : chain) {
    ORV_ASSIGN(std::string sha, file_sha256(root / it.folder / kItemDb));
    if (!it.sha256.empty() && it.sha256 != sha) {
      return fail(Error::msg("CONFLICT.backup_checksum", {{"folder", it.folder}}));
    }
  }
  auto built = build(root, chain, target, folder);
  if (!built) {
    (void)remove_below(target.parent_path(), target.filename().string());
    return fail(std::move(built.error()));
  }
  return chain.back();
}

Result<Compacted> compact(store::Store& s) {
  std::lock_guard<std::mutex> lk(running());
  ORV_ASSIGN(store_s::BackupSettings settings, store_s::backup_settings(s));
  ORV_ASSIGN(Root root, open_root(s, settings.dir));
  const std::filesystem::path& R = root.path;
  Book& book = root.book;
  // Numbers continue from the highest listed one, not from how many there are: with copies 4 and 5
  // left after older ones were dropped, the next is 6. With none it is 1.
  uint64_t k = 0;
  for (const Item& it : book.items) {
    if (it.kind == Kind::Kompakt) k = std::max(k, it.no);
  }
  Item item;
  item.kind = Kind::Kompakt;
  item.chain = 0;
  item.no = k + 1;
  item.folder = stamp_of(now_ms()) + "_" + label(s) + "_kompakt_" + std::to_string(item.no);
  const std::string work_name = item.folder + ".part";
  const std::filesystem::path W = R / work_name;
  (void)remove_below(R, work_name);
  auto fill = [&]() -> Result<void> {
    ORV_TRY(s.copy_db_files(W));
    ORV_TRY(copy_blobs(store::attach::store_blobs(s).root(), W / kItemBlobs));
    item.to = s.journal_head();
    item.ts_ms = now_ms();
    item.bytes = dir_bytes(W);
    // Hashed from the copy, not from the live store, since verify and assemble later hash that
    // same file.
    ORV_ASSIGN(item.sha256, file_sha256(W / kItemDb));
    ORV_ASSIGN(item.generation, s.generation());
    return sync_tree(W);
  };
  if (auto filled = fill(); !filled) {
    (void)remove_below(R, work_name);
    return fail(std::move(filled.error()));
  }
  // The folder gets its final name only after it was filled and synced, and is entered in the book
  // after that, so an interrupted copy is never listed.
  ORV_TRY(rename_synced(W, R / item.folder));
  book.items.push_back(item);

  std::vector<Item> copies;
  for (const Item& it : book.items) {
    if (it.kind == Kind::Kompakt) copies.push_back(it);
  }
  std::stable_sort(copies.begin(), copies.end(), [](const Item& a, const Item& b) { return a.no < b.no; });
  // At least one copy is kept, even with a setting of 0, so the new one with the highest number
  // survives.
  const size_t keep = std::max<uint64_t>(settings.compact_keep, 1);
  std::vector<std::string> gone;
  // With copies 1 to 4 and keep 2, i runs over 0 and 1 and drops copies 1 and 2. Adding keep to i,
  // rather than subtracting it from the size, avoids wrapping below zero when there are fewer
  // copies than keep.
  for (size_t i = 0; i + keep < copies.size(); ++i) gone.push_back(copies[i].folder);
  std::erase_if(book.items,
                [&](const Item& it) { return std::find(gone.begin(), gone.end(), it.folder) != gone.end(); });
  // Listed no longer before the folders go.
  ORV_TRY(book.save(R));
  for (const std::string& folder : gone) (void)remove_below(R, folder);

  // The store itself is compacted last: any failure in making or listing the copy returns before
  // this and leaves it uncompacted.
  ORV_ASSIGN(auto sizes, s.compact());
  return Compacted{std::move(item), sizes.first, sizes.second};
}

Result<Restored> restore(store::Store& s, std::string_view folder) {
  std::lock_guard<std::mutex> lk(running());
  ORV_ASSIGN(store_s::BackupSettings settings, store_s::backup_settings(s));
  // A folder setting of white space alone counts as not set.
  const std::string_view D = orvdb::unicode::trim_white_space(settings.dir);
  if (D.empty()) return fail(Error::msg("NOT_AVAILABLE.backup_dir"));
  return restore_from(s, root_of(D), folder);
}

// A folder that holds the book file is itself the root; for any other, root_of derives the root
// from it.
std::filesystem::path given_root(const std::filesystem::path& dir) {
  if (path_exists(dir / kBookFile)) return dir;
  return root_of(dir.string());
}

Result<Restored> restore_dir(const std::filesystem::path& dir, const std::filesystem::path& root,
                             std::string_view folder) {
  // Held over both ways of restoring. Calling restore() from here would lock the same mutex twice.
  std::lock_guard<std::mutex> lk(running());
  std::string item(folder);
  // No folder given means the last item of the chain. Its name is copied out while the book is
  // still alive.
  if (item.empty()) {
    ORV_ASSIGN(Book book, book_of(root));
    auto last = book.last_chain_item();
    if (!last) return fail(Error::msg("NOT_FOUND.backup_book", {{"dir", root.string()}}));
    item = last->get().folder;
  }
  auto opened = store::Store::open(dir);
  if (opened) {
    ORV_ASSIGN(Restored done, restore_from(*opened, root, item));
    ORV_TRY(std::move(*opened).close());
    return done;
  }
  const Error::Msg* coded = opened.error().get_if<Error::Msg>();
  // A file that isn't this program's database is left alone with its error. Other failures to open
  // go on to the restore that works without an open store.
  if (coded != nullptr && coded->key == "INVALID.not_orvalin_db") return fail(std::move(opened.error()));
  return restore_unopened(dir, root, item);
}

}  // namespace orvalin::sicherung
