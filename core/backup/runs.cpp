/*
 * Backs a store up into its configured root as chains, each a full item followed by parts, and
 * reports when the next backup is due. `run` holds `running()`, prepares the root, then compares
 * journal head, generation and a digest of the system realms with the last chain item. If they
 * differ, the next item is built in a work folder, renamed into place and listed in the book, and
 * surplus chains are dropped. `due` and `status` only read settings and book. Item digests and the
 * last error live in memory behind separate mutexes, so a new process starts without them.
 */
#include "core/backup/runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include "core/backup/folders.h"
#include "core/backup/settings.h"
#include "core/attach/attach.h"
#include "core/attach/attach_ops.h"
#include "core/backup/sicherung.h"
#include "core/store/store.h"
#include "core/store/system_schema.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/schema/db.h"
#include "engine/value/crypto.h"
#include "engine/value/nat.h"
#include "engine/value/unicode.h"

namespace orvalin::sicherung {

namespace {

using error::Error;
using orvdb::nat::Nat;
using orvdb::val::Val;
namespace store_s = store::sicherung;

constexpr uint64_t kDayMs = 86'400'000;
// The digest feeds the realms in this order, so the order counts as much as the set: both sides of
// a comparison must use the same list.
constexpr uint64_t kDigestRealms[] = {store::kUsersRealm, store::kMetaRealm, store::kTokensRealm,
                                      store::kGrantsRealm, store::kSystemRealm};

std::atomic<Clock> g_clock{nullptr};

// Has its own mutex so that `last_error` can answer while a backup still holds `running()`.
struct LastError {
  std::mutex mu;
  std::optional<std::pair<uint64_t, std::string>> value;
};
LastError& last_error_slot() {
  static LastError slot;
  return slot;
}

struct DigestCache {
  std::mutex mu;
  std::map<std::string, std::string> by_folder;
};
DigestCache& digest_cache() {
  static DigestCache cache;
  return cache;
}

// Meta keys that say nothing about the content a restore must bring back:
// the journal head (compared by itself), the search state, the target last
// prepared and the seeding fingerprint.
bool bookkeeping(uint64_t realm, uint64_t u) {
  return realm == store::kMetaRealm &&
         (u == store::meta::kJournalHead || u == store::meta::kSearch || u == store::meta::kBackupUsed ||
          u == store::meta::kLimiterSeeded);
}

// Hashes one line per realm heading and one per record, in ascending order of `u`, so equal
// content gives an equal digest whatever the file layout. An absent realm adds nothing, while a
// present but empty one still adds its heading.
Result<std::string> digest_of(orvdb::db::Db& db) {
  orvdb::crypto::Sha256 h;
  auto feed = [&h](std::string_view t) {
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
    h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("\n"), 1));
  };
  const Nat last(UINT64_MAX);
  for (uint64_t realm : kDigestRealms) {
    if (!db.has_realm(Nat(realm))) continue;
    feed("realm " + std::to_string(realm));
    Nat cursor(1);
    for (;;) {
      auto next = db.next_dense_u_checked(Nat(realm), 0, cursor, last);
      if (!next) return fail(Error::from_engine(std::move(next.error())));
      if (!*next) break;
      const uint64_t u = (*next)->to_u64().value_or(UINT64_MAX);
      if (!bookkeeping(realm, u)) {
        auto rec = db.get(Nat(realm), **next, 0, std::nullopt, std::nullopt, true);
        if (!rec) return fail(Error::from_engine(std::move(rec.error())));
        if (*rec) {
          auto json = (*rec)->to_json();
          feed(std::to_string(u) + " " + (json ? *json : std::string("?")));
        }
      }
      // Stops at the largest key, since `u + 1` would wrap to 0 and start the walk again.
      if (u == UINT64_MAX) break;
      cursor = Nat(u + 1);
    }
  }
  return h.hex_digest();
}

// The database's checksum in the key: a folder name used again (a root
// begun afresh within the same second) never finds the digest of another file.
std::string cache_key(const std::filesystem::path& root, const Item& item) {
  return (root / item.folder).string() + "\n" + item.sha256;
}

void remember(const std::filesystem::path& root, const Item& item, std::string digest) {
  DigestCache& c = digest_cache();
  std::lock_guard<std::mutex> lk(c.mu);
  c.by_folder[cache_key(root, item)] = std::move(digest);
}

// Copies blobs of `source` into an item's blob folder in the blob store's
// layout, read-only. The copies are not synced one by one: the item folder
// is synced whole before its rename publishes it, so one sync per file
// (in `sync_tree`) is all a finished item needs.
Result<void> put_blobs(const store::attach::Blobs& source, const std::filesystem::path& to,
                       const std::vector<std::string>& shas) {
  const store::attach::Blobs target(to);
  for (const std::string& sha : shas) {
    // A blob without content in the source is skipped, not reported, and one already in the target
    // is not copied again, so duplicates in `shas` do no harm.
    std::optional<std::filesystem::path> content = source.content(sha);
    if (!content || target.has(sha)) continue;
    const std::filesystem::path dir = target.sha_dir(sha);
    ORV_TRY(make_private_folder(dir));
    ORV_TRY(copy_private_file(*content, dir / content->filename(), false, 0400));
  }
  return {};
}

std::string trimmed(std::string_view dir) { return std::string(orvdb::unicode::trim_white_space(dir)); }

// Whether the store stands where `last` left it: head, generation and the
// system realms.
Result<bool> same_as(store::Store& s, const std::filesystem::path& root, const Item& last, uint64_t head,
                     const std::string& generation) {
  // The cheap comparisons come first; digests are worked out only when head and generation already
  // agree. An item whose digest cannot be read counts as different.
  if (last.to != head || last.generation != generation) return false;
  ORV_ASSIGN(std::string now, system_digest(s));
  std::optional<std::string> then = item_digest(root, last);
  return then && *then == now;
}

// The caller must hold `running()`: two runs at once could choose the same item number and
// overwrite each other's book.
Result<Outcome> run_inner(store::Store& s) {
  ORV_ASSIGN(store_s::BackupSettings settings, store_s::backup_settings(s));
  ORV_ASSIGN(Root root, open_root(s, settings.dir));
  const std::filesystem::path& R = root.path;
  Book& book = root.book;
  const uint64_t H = s.journal_head();
  ORV_ASSIGN(std::string G, s.generation());
  ORV_ASSIGN(std::string digest, system_digest(s));

  std::optional<Item> L;
  if (auto l = book.last_chain_item()) L = l->get();
  // Unchanged needs all three to match. The head alone is not enough, because the system realms
  // can differ while the head stands still.
  bool realms_same = false;
  if (L && L->to == H && L->generation == G) {
    std::optional<std::string> then = item_digest(R, *L);
    realms_same = then && *then == digest;
    if (realms_same) return Outcome{Unchanged{}};
  }

  Item item;
  // A part needs the same generation, a head that has not fallen behind the last item, and room in
  // the chain. `parts` counts the full item too: with `parts` 3 a chain holds numbers 1, 2 and 3,
  // and as 3 < 3 fails, the next item is a full one. When only the system realms changed, the part
  // has `from` equal to `to`.
  const bool partial = L && L->generation == G && L->no < settings.parts && (H > L->to || (H == L->to && !realms_same));
  if (partial) {
    item.kind = Kind::Teil;
    item.chain = L->chain;
    item.no = L->no + 1;
    item.from = L->to;
  } else {
    item.kind = Kind::Voll;
    item.chain = L ? L->chain + 1 : 1;
    item.no = 1;
    item.from = 0;
  }
  item.folder = stamp_of(now_ms()) + "_" + label(s) + "_k" + std::to_string(item.chain) + "_" +
                std::string(kind_text(item.kind)) + "_" + std::to_string(item.no);
  // The work folder lies in the root itself, so the later rename stays within one filesystem. A
  // leftover of the same name is cleared first.
  const std::string work_name = item.folder + ".part";
  const std::filesystem::path W = R / work_name;
  (void)remove_below(R, work_name);

  // Gathers every step that can fail while the work folder is being filled, so that one place
  // below removes the folder on any error. A part takes the blobs `write_part` names, a full item
  // all that the store lists.
  auto fill = [&]() -> Result<std::string> {
    const store::attach::Blobs source = store::attach::store_blobs(s);
    if (partial) {
      ORV_ASSIGN(store_s::PartInfo info, s.write_part(W, L->to));
      ORV_TRY(put_blobs(source, W / kItemBlobs, info.blobs));
    } else {
      ORV_TRY(s.copy_db_files(W));
      ORV_TRY(put_blobs(source, W / kItemBlobs, store_s::list_blobs(source)));
    }
    ORV_ASSIGN(std::string sha, file_sha256(W / kItemDb));
    ORV_TRY(sync_tree(W));
    return sha;
  };
  auto filled = fill();
  if (!filled) {
    (void)remove_below(R, work_name);
    return fail(std::move(filled.error()));
  }
  item.to = H;
  // Taken after the copying, so the interval in `due` counts from the end of the backup, while the
  // folder name carries the time it began.
  item.ts_ms = now_ms();
  item.bytes = dir_bytes(W);
  item.sha256 = std::move(*filled);
  item.generation = G;
  // Comes before the book is saved: a cut in between leaves a folder the book does not list, not
  // an entry without a folder.
  ORV_TRY(rename_synced(W, R / item.folder));
  book.items.push_back(item);

  // Retention: the oldest chains beyond `chains`. The book is saved without
  // them before their folders go, so it never lists a missing folder.
  std::set<uint64_t> chains;
  // Compaction copies are neither counted nor dropped here. The set is ordered, so the lowest
  // chain numbers go first: with chains 1 to 4 and `chains` 3, chain 1 is dropped and the loop
  // ends at 4 - 1 <= 3.
  for (const Item& it : book.items) {
    if (it.kind != Kind::Kompakt) chains.insert(it.chain);
  }
  std::set<uint64_t> dropped;
  for (uint64_t c : chains) {
    if (chains.size() - dropped.size() <= settings.chains) break;
    dropped.insert(c);
  }
  std::vector<std::string> gone;
  std::vector<Item> kept;
  for (Item& it : book.items) {
    if (it.kind != Kind::Kompakt && dropped.count(it.chain) != 0) {
      gone.push_back(it.folder);
    } else {
      kept.push_back(std::move(it));
    }
  }
  book.items = std::move(kept);
  ORV_TRY(book.save(R));
  // Lets the next comparison use the digest already worked out instead of opening the item's
  // database.
  remember(R, item, digest);
  for (const std::string& folder : gone) (void)remove_below(R, folder);
  return Outcome{Done{std::move(item)}};
}

}  // namespace

uint64_t now_ms() {
  if (Clock c = g_clock.load()) return c();
  return model::now_ms();
}

// A null clock brings back `model::now_ms`.
void set_clock(Clock clock) { g_clock.store(clock); }

// Not recursive: code that already holds it must not call `run`, which would lock it again.
std::mutex& running() {
  static std::mutex mu;
  return mu;
}

Result<std::string> system_digest(store::Store& s) {
  if (!s.is_open()) return fail(Error::invalid("the store's database is closed; open the store again"));
  return digest_of(s.db());
}

// Answers from memory first, without touching the file. The lock is released before the database
// is read, so two threads may both compute a digest, which does no harm. Failures give nullopt and
// are not remembered, so a later call tries again.
std::optional<std::string> item_digest(const std::filesystem::path& root, const Item& item) {
  const std::string key = cache_key(root, item);
  {
    DigestCache& c = digest_cache();
    std::lock_guard<std::mutex> lk(c.mu);
    if (auto it = c.by_folder.find(key); it != c.by_folder.end()) return it->second;
  }
  // The engine's open follows links and waits on a FIFO: only a regular
  // file is handed to it.
  const std::filesystem::path db = root / item.folder / kItemDb;
  struct stat st {};
  if (orvdb::platform::fs().lstat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  orvdb::db::OpenOptions ro;
  ro.readonly = true;
  auto opened = orvdb::db::Db::open_with(db.string(), ro);
  if (!opened) return std::nullopt;
  auto d = digest_of(**opened);
  if (!d) return std::nullopt;
  remember(root, item, *d);
  return *d;
}

Result<void> copy_blobs(const std::filesystem::path& from, const std::filesystem::path& to) {
  const store::attach::Blobs source(from);
  store::attach::Blobs target(to);
  for (const std::string& sha : store_s::list_blobs(source)) ORV_TRY(store_s::copy_blob(source, target, sha));
  return {};
}

// Changes the root and the store's meta when the target is new, so code that only wants to look
// should load the book directly, as `due` and `status` do.
Result<Root> open_root(store::Store& s, std::string_view dir) {
  const std::string D = trimmed(dir);
  if (D.empty()) return fail(Error::msg("NOT_AVAILABLE.backup_dir"));
  Root root{root_of(D), Book{}};
  const std::filesystem::path& R = root.path;
  if (auto made = make_private_folder(R); !made) {
    return fail(Error::msg("NOT_AVAILABLE.backup_dir_write", {{"dir", R.string()}, {"detail", made.error().message()}}));
  }
  ORV_ASSIGN(std::optional<Book> loaded, Book::load(R));
  // Checked before anything is removed, so another store's backups are refused and stay untouched.
  if (loaded && loaded->store_id != s.store_id()) {
    return fail(Error::msg("INVALID.backup_other_db", {{"dir", R.string()}}));
  }
  ORV_ASSIGN(std::optional<std::string> used, s.get_meta(store::meta::kBackupUsed));
  // Only the target last prepared is remembered. Going back to an earlier one therefore counts as
  // new, and the items its book lists are removed.
  if (used && !used->empty() && *used == D) {
    if (loaded) {
      root.book = std::move(*loaded);
    } else {
      root.book.store_id = s.store_id();
    }
    return root;
  }
  // A new target: the book goes first, so a cut never leaves it listing a
  // folder already removed.
  if (orvdb::platform::fs().unlink((R / kBookFile).c_str()) == 0) {
    (void)orvdb::fileutil::sync_dir(R.string(), orvdb::platform::Durability::Fsync);
  }
  if (loaded) {
    for (const Item& it : loaded->items) (void)remove_below(R, it.folder);
  }
  // Recorded last: if a step before it fails, the target still counts as new on the next run.
  ORV_TRY(s.set_backup_used(D));
  root.book.store_id = s.store_id();
  return root;
}

Result<bool> due(store::Store& s, uint64_t now) {
  ORV_ASSIGN(store_s::BackupSettings settings, store_s::backup_settings(s));
  const std::string D = trimmed(settings.dir);
  if (settings.days == 0 || D.empty()) return false;
  ORV_ASSIGN(std::optional<std::string> used, s.get_meta(store::meta::kBackupUsed));
  if (!used || used->empty() || *used != D) return true;
  const std::filesystem::path R = root_of(D);
  auto loaded = Book::load(R);
  // An unreadable book counts as due too, so that `run` meets the error and records it for
  // `last_error`.
  if (!loaded || !*loaded) return true;
  auto last = (*loaded)->last_chain_item();
  if (!last) return true;
  const Item& L = last->get();
  if (L.to == s.journal_head()) {
    ORV_ASSIGN(std::string G, s.generation());
    if (L.generation == G) {
      ORV_ASSIGN(bool same, same_as(s, R, L, s.journal_head(), G));
      if (same) return false;
    }
  }
  // A clock set back gives 0 instead of wrapping to a huge interval. Only whole days count: with
  // `days` 7, an item 6 days and 23 hours old gives 6 and is not yet due.
  const uint64_t since = now > L.ts_ms ? now - L.ts_ms : 0;
  return since / kDayMs >= settings.days;
}

Result<Outcome> run(store::Store& s) {
  std::lock_guard<std::mutex> lk(running());
  Result<Outcome> out = run_inner(s);
  LastError& slot = last_error_slot();
  std::lock_guard<std::mutex> lk2(slot.mu);
  // A run that found nothing changed also counts as success and clears the former error.
  if (out) {
    slot.value.reset();
  } else {
    slot.value = std::make_pair(now_ms(), out.error().message());
  }
  return out;
}

std::optional<std::pair<uint64_t, std::string>> last_error() {
  LastError& slot = last_error_slot();
  std::lock_guard<std::mutex> lk(slot.mu);
  return slot.value;
}

Result<orvdb::val::Dict> status(store::Store& s) {
  ORV_ASSIGN(store_s::BackupSettings settings, store_s::backup_settings(s));
  orvdb::val::Dict out = settings.to_fields();
  const std::string D = trimmed(settings.dir);
  ORV_ASSIGN(std::optional<std::string> used, s.get_meta(store::meta::kBackupUsed));
  ORV_ASSIGN(std::string generation, s.generation());
  const bool new_target = !D.empty() && (!used || used->empty() || *used != D);
  Val items = Val::list();
  std::optional<Item> last;
  // A new target shows no items even if its folder holds a book, since the next run would begin it
  // afresh. A book that cannot be loaded leaves the list empty and is no error here.
  if (!D.empty() && !new_target && path_exists(root_of(D))) {
    auto loaded = Book::load(root_of(D));
    if (loaded && *loaded) {
      for (const Item& it : (*loaded)->items) items.push(it.to_val());
      if (auto l = (*loaded)->last_chain_item()) last = l->get();
    }
  }
  out.emplace_back("root", D.empty() ? Val() : Val(root_of(D).string()));
  out.emplace_back("new_target", Val(new_target));
  out.emplace_back("items", std::move(items));
  if (settings.days == 0) {
    out.emplace_back("next_ms", Val());
  } else {
    // Without a last item this is 0, a time already past, so the backup is due at once; null above
    // means no schedule is set.
    out.emplace_back("next_ms", Val(last ? last->ts_ms + settings.days * kDayMs : uint64_t{0}));
  }
  // Compares the journal head alone; the digest comparison is left to `due` and `run`.
  out.emplace_back("changed", Val(!last || last->to != s.journal_head()));
  out.emplace_back("journal_head", Val(s.journal_head()));
  out.emplace_back("generation", Val(generation));
  auto err = last_error();
  out.emplace_back("last_error", err ? Val(err->second) : Val());
  out.emplace_back("last_error_ms", err ? Val(err->first) : Val());
  return out;
}

}  // namespace orvalin::sicherung
