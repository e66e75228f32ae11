#include "core/backup/sicherung.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unistd.h>
#include <utility>

#include "core/search/docs.h"
#include "core/store/store.h"
#include "core/store/system_schema.h"
#include "engine/maint/exchange_export.h"
#include "engine/maint/compact.h"
#include "engine/maint/exchange_import.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/folder.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/schema/sparse.h"
#include "engine/storage/container.h"
#include "engine/value/codec.h"
#include "engine/value/crypto.h"
#include "engine/value/nat.h"

namespace orvalin::store {

namespace {

using orvdb::nat::Nat;
using orvdb::val::Val;
using orvalin::error::Error;

constexpr uint64_t kBatch = 10'000;
constexpr std::string_view kExchangeName = "system.orvx";
constexpr uint64_t kPartSystemRealms[] = {44444, 44446, 44447, 44448, 44449};

// An engine error as the store's error, keeping a file-system failure an
// I/O error.

// The folder and its missing parents, 0700, the last component not a link.
Result<void> make_private_folder(const std::filesystem::path& dir) {
  auto made = orvdb::platform::make_folder(dir.string());
  if (!made) return fail(Error::from_engine(std::move(made.error())));
  return {};
}

// A cell a journal row names.
using CellKey = std::tuple<uint64_t, uint64_t, uint64_t, uint8_t>;

// Writes the part's content into its open database; no commit.
Result<sicherung::PartInfo> fill_part(Store& store, orvdb::db::Db& part, const std::filesystem::path& folder,
                                      uint64_t from, uint64_t to) {
  orvdb::db::Db& db = store.db();
  // The system realms go through the exchange file: a plain export of the
  // realms the store has, imported whole into the fresh database.
  orvdb::db::exchange::RealmsUnit unit;
  for (uint64_t realm : kPartSystemRealms) {
    if (db.has_realm(Nat(realm))) unit.realms.emplace_back(realm);
  }
  if (!unit.realms.empty()) {
    const std::string exchange = (folder / kExchangeName).string();
    // A stale file of an earlier run is not taken for this one.
    if (orvdb::platform::fs().unlink(exchange.c_str()) != 0 && errno != ENOENT) return fail(Error::io_errno(errno));
    orvdb::db::exchange::ExportOptions eo;
    eo.unit = std::move(unit);
    eo.output = orvdb::db::exchange::ToPath{exchange};
    auto exported = orvdb::db::exchange::export_data(db, eo);
    if (!exported) return fail(Error::from_engine(std::move(exported.error())));
    auto imported = orvdb::db::exchange::import_data(part, exchange, orvdb::db::exchange::ImportOptions{});
    if (!imported) return fail(Error::from_engine(std::move(imported.error())));
    if (orvdb::platform::fs().unlink(exchange.c_str()) != 0) return fail(Error::io_errno(errno));
  }

  uint64_t journal_shape = 0;
  for (const SystemRealmDef& def : system_schema()) {
    if (def.realm != kJournalRealm) continue;
    ORV_TRY(create_system_realm(part, def.realm, def.id, def.name, def.fields));
    journal_shape = def.id;
  }

  std::set<CellKey> cells;
  std::set<uint64_t> realms;
  for (uint64_t b = from; b < to; b += std::min(kBatch, to - b)) {
    const uint64_t last = b + std::min(kBatch, to - b);
    ORV_ASSIGN(std::vector<Val> rows, store.rows(kJournalRealm, b + 1, last));
    for (const Val& row : rows) {
      ORV_ASSIGN(model::JournalEntry e, Store::parse_entry(row));
      orvdb::db::dense::DenseRows dense;
      orvdb::db::dense::DenseRows::Rows r;
      r.rows.push_back(sicherung::journal_row(e));
      dense.form = std::move(r);
      auto put = part.put_dense_batch(Nat(kJournalRealm), Nat(e.seq), dense, journal_shape, {}, 0, false);
      if (!put) return fail(Error::from_engine(std::move(put.error())));
      if (e.op == model::Op::put || e.op == model::Op::delete_) {
        cells.emplace(e.addr.realm, e.addr.u, e.addr.v, e.addr.lane.number());
        realms.insert(e.addr.realm);
      } else if (e.op == model::Op::realm_create) {
        realms.insert(e.addr.realm);
      }
    }
  }

  // Content realms with the store's definition as it stands now; a realm
  // gone from the store keeps its journal rows but no cells.
  for (uint64_t realm : realms) {
    auto def = db.realms.find(Nat(realm));
    if (def == db.realms.end() || part.has_realm(Nat(realm))) continue;
    auto made = part.create_realm(Nat(realm), def->second.name, def->second.description, std::nullopt,
                                  def->second.base_reserve_to);
    if (!made) return fail(Error::from_engine(std::move(made.error())));
  }

  sicherung::PartInfo info;
  info.from = from;
  info.to = to;
  for (const CellKey& key : cells) {
    const auto [realm, u, v, lane] = key;
    if (!part.has_realm(Nat(realm))) continue;
    std::optional<Val> value;
    if (db.has_realm(Nat(realm))) {
      auto got = db.get_cell_value(Nat(realm), Nat(u), Nat(v), lane);
      if (!got) return fail(Error::from_engine(std::move(got.error())));
      value = std::move(*got);
    }
    std::vector<orvdb::db::sparse::CellInput> in(1);
    in[0].u = Nat(u);
    in[0].v = Nat(v);
    if (value && value->is_str()) {
      const std::string& text = *value->if_str();
      if (lane == model::Lane::NL && v >= attach::kRecordBase && v <= attach::kRecordLast) {
        auto record = attach::Attachment::from_cell(v - attach::kRecordBase, text);
        if (record && std::find(info.blobs.begin(), info.blobs.end(), record->sha256) == info.blobs.end()) {
          info.blobs.push_back(record->sha256);
        }
      }
      in[0].value = Val(text);
      in[0].type_code = orvdb::codec::TypeCode::Utf8;
    } else {
      in[0].tombstone = true;
    }
    auto put = part.put_points(Nat(realm), std::move(in), lane, false, 1);
    if (!put) return fail(Error::from_engine(std::move(put.error())));
    ++info.cells;
  }
  auto committed = part.commit();
  if (!committed) return fail(Error::from_engine(std::move(committed.error())));
  return info;
}

// Copies one file to `to` as a new private file, synced, renamed into place
// and its folder synced. The source is opened without following a link and
// copied up to the size it had when opened.
Result<uint64_t> copy_file_durable(const std::string& from, const std::string& to) {
  auto src = orvdb::fileutil::open_regular(from);
  if (!src) return fail(Error::from_engine(std::move(src.error())));
  uint64_t copied = 0;
  auto fill = [&src, &copied, &from](int fd, const std::string&) -> orvdb::Result<void> {
    auto read = orvdb::fileutil::read_pieces(*src, from, [&](const uint8_t* p, size_t n) -> orvdb::Result<void> {
      ORV_TRY(orvdb::fileutil::pwrite_all(fd, p, n, copied));
      copied += n;
      return {};
    });
    if (!read) return orvdb::fail(std::move(read.error()));
    return {};
  };
  auto written = orvdb::fileutil::write_file_durable_by(to, fill, false);
  if (!written) return fail(Error::from_engine(std::move(written.error())));
  return copied;
}

// ---- Applying parts, replacing and compacting ----

bool is_regular(const std::filesystem::path& p) {
  struct stat st {};
  return orvdb::platform::fs().lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

uint64_t journal_shape() {
  for (const SystemRealmDef& def : system_schema()) {
    if (def.realm == kJournalRealm) return def.id;
  }
  return 0;
}

Error closed_error() { return Error::invalid("the store's database is closed; open the store again"); }

// Rows (dicts with "_u") of a dense realm of any handle, u_from .. u_to.
Result<std::vector<Val>> db_rows(orvdb::db::Db& db, uint64_t realm, uint64_t u_from, uint64_t u_to) {
  std::vector<Val> out;
  if (u_to < u_from || !db.has_realm(Nat(realm))) return out;
  const Nat to(u_to);
  Nat cursor(u_from);
  for (;;) {
    auto next = db.next_dense_u_checked(Nat(realm), 0, cursor, to);
    if (!next) return fail(Error::from_engine(std::move(next.error())));
    if (!*next || **next > to) break;
    const uint64_t u = (*next)->to_u64().value_or(0);
    auto rec = db.get(Nat(realm), **next, 0, std::nullopt, std::nullopt, false);
    if (!rec) return fail(Error::from_engine(std::move(rec.error())));
    if (*rec) {
      Val row = std::move(**rec);
      if (auto* d = row.if_dict()) d->emplace_back("_u", Val(u));
      out.push_back(std::move(row));
    }
    if (u == UINT64_MAX) break;
    cursor = Nat(u + 1);
  }
  return out;
}

// Brings the part's system realms into `target` through an exchange file in
// the part folder, without committing: the caller's commit takes them
// together with the journal and the cells.
Result<void> import_system_realms(orvdb::db::Db& part, orvdb::db::Db& target, const std::filesystem::path& folder) {
  orvdb::db::exchange::RealmsUnit unit;
  for (uint64_t realm : kPartSystemRealms) {
    if (part.has_realm(Nat(realm))) unit.realms.emplace_back(realm);
  }
  if (unit.realms.empty()) return {};
  const std::string exchange = (folder / ("anwenden-" + std::to_string(::getpid()) + ".orvx")).string();
  // A file left by an earlier run under this process id is not read.
  if (orvdb::platform::fs().unlink(exchange.c_str()) != 0 && errno != ENOENT) return fail(Error::io_errno(errno));
  orvdb::db::exchange::ExportOptions eo;
  eo.unit = std::move(unit);
  eo.output = orvdb::db::exchange::ToPath{exchange};
  auto exported = orvdb::db::exchange::export_data(part, eo);
  if (!exported) return fail(Error::from_engine(std::move(exported.error())));
  auto applied = [&]() -> Result<void> {
    auto reader = orvdb::container::ContainerReader::open_shared(exchange);
    if (!reader) return fail(Error::from_engine(std::move(reader.error())));
    if (reader->kind() != orvdb::db::exchange::kExportKind) {
      return fail(Error::invalid("the part's exchange file is not an export"));
    }
    orvdb::db::exchange::ImportOptions io;
    io.replace = true;  // the store's realms hold cells already
    auto planning = orvdb::db::exchange::plan_import(target, reader->header(), io, false);
    if (!planning) return fail(Error::from_engine(std::move(planning.error())));
    if (!planning->conflicts.empty()) {
      const auto& c = planning->conflicts.front();
      return fail(Error::from_engine(orvdb::db::exchange::ex(c.code, "import refused: " + c.message)));
    }
    auto written = orvdb::db::exchange::import_apply(target, planning->plans, *reader);
    if (!written) return fail(Error::from_engine(std::move(written.error())));
    return {};
  }();
  (void)orvdb::platform::fs().unlink(exchange.c_str());
  return applied;
}

// The cell's final state in the part: its text, or none.
Result<std::optional<std::string>> part_text(orvdb::db::Db& part, const model::Addr& a) {
  if (!part.has_realm(Nat(a.realm))) return std::optional<std::string>();
  auto got = part.get_cell_value(Nat(a.realm), Nat(a.u), Nat(a.v), a.lane.number());
  if (!got) return fail(Error::from_engine(std::move(got.error())));
  if (!*got || !(*got)->is_str()) return std::optional<std::string>();
  return std::optional<std::string>(*(*got)->if_str());
}

uint64_t file_size_of(const std::filesystem::path& p, int& err) {
  struct stat st {};
  if (orvdb::platform::fs().stat(p.c_str(), &st) != 0) {
    err = errno;
    return 0;
  }
  err = 0;
  return static_cast<uint64_t>(st.st_size);
}

Result<void> sync_folder(const std::filesystem::path& dir) {
  auto synced = orvdb::fileutil::sync_dir(dir.string(), orvdb::platform::Durability::Fsync);
  if (!synced) return fail(Error::from_engine(std::move(synced.error())));
  return {};
}

}  // namespace

Result<sicherung::PartInfo> Store::write_part(const std::filesystem::path& folder, uint64_t from) {
  const uint64_t to = journal_head_;
  if (to < from) {
    return fail(Error::msg("INVALID.backup_journal_ahead", {{"from", std::to_string(from)}, {"to", std::to_string(to)}}));
  }
  ORV_TRY(make_private_folder(folder));
  // The part is filled before its database file gets its name: a run cut
  // short leaves no part that looks whole.
  sicherung::PartInfo info;
  auto fill = [&](orvdb::db::Db& part) -> Result<void> {
    ORV_ASSIGN(info, fill_part(*this, part, folder, from, to));
    return {};
  };
  ORV_ASSIGN(std::unique_ptr<orvdb::db::Db> part, create_database(folder / kDbFileName, fill));
  auto closed = part->close(false);
  if (!closed) return fail(Error::from_engine(std::move(closed.error())));
  return info;
}

Result<uint64_t> Store::copy_db_files(const std::filesystem::path& target) {
  ORV_TRY(make_private_folder(target));
  uint64_t total = 0;
  for (const std::filesystem::path& file : sicherung::db_files(db_path(dir_))) {
    struct stat st {};
    if (orvdb::platform::fs().lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ORV_ASSIGN(uint64_t n, copy_file_durable(file.string(), (target / file.filename()).string()));
    total += n;
  }
  return total;
}

Result<sicherung::PartInfo> Store::apply_part(const std::filesystem::path& folder) {
  ORV_TRY(require_content_writable());
  if (!db_) return fail(closed_error());
  orvdb::db::OpenOptions ro;
  ro.readonly = true;
  auto opened = orvdb::db::Db::open_with((folder / kDbFileName).string(), ro);
  if (!opened) return fail(Error::from_engine(std::move(opened.error())));
  std::unique_ptr<orvdb::db::Db> part = std::move(*opened);
  auto applied = [&]() -> Result<sicherung::PartInfo> {
    const uint64_t head = journal_head_;
    ORV_ASSIGN(std::vector<Val> meta_rows, db_rows(*part, kMetaRealm, meta::kJournalHead, meta::kJournalHead));
    std::optional<Val> meta_row;
    if (!meta_rows.empty()) meta_row = std::move(meta_rows.front());
    ORV_ASSIGN(const uint64_t end, sicherung::part_end(meta_row));
    if (end < head) return fail(sicherung::part_entries({}, head, end).error());
    ORV_ASSIGN(std::vector<Val> rows, db_rows(*part, kJournalRealm, head + 1, end));
    ORV_ASSIGN(std::vector<model::JournalEntry> entries, sicherung::part_entries(rows, head, end));
    rows.clear();

    // The search state is this store's own: the part's meta realm carries
    // the source's.
    const bool has_search = realm_defined(kSearchRealm);
    std::optional<std::string> search_text;
    if (has_search) {
      ORV_ASSIGN(search_text, get_meta(meta::kSearch));
    }
    sicherung::PartInfo info;
    info.from = head;
    info.to = end;
    auto writes = [&]() -> Result<void> {
      ORV_TRY(import_system_realms(*part, *db_, folder));
      if (has_search) ORV_TRY(put_meta(meta::kSearch, "search", search_text.value_or("")));
      for (const auto& [number, def] : part->realms) {
        const std::optional<uint64_t> realm = number.to_u64();
        if (!realm || (*realm >= kFirstSystemRealm && *realm <= kSystemRealm) || realm_defined(*realm)) continue;
        auto made = db_->create_realm(number, def.name, def.description, std::nullopt, def.base_reserve_to);
        if (!made) return fail(Error::from_engine(std::move(made.error())));
      }
      std::set<CellKey> handled;
      for (const model::JournalEntry& e : entries) {
        ORV_TRY(put_row(kJournalRealm, journal_shape(), e.seq, sicherung::journal_row(e)));
        if (e.op != model::Op::put && e.op != model::Op::delete_) continue;
        if (!handled.emplace(e.addr.realm, e.addr.u, e.addr.v, e.addr.lane.number()).second) continue;
        ORV_ASSIGN(std::optional<std::string> text, part_text(*part, e.addr));
        if (text) {
          ORV_TRY(write_cell(e.addr, text));
        } else if (realm_defined(e.addr.realm)) {
          ORV_TRY(write_cell(e.addr, std::nullopt));
        }
        ++info.cells;
      }
      return put_meta(meta::kJournalHead, "journal_head", std::to_string(end));
    };
    const SearchState search_before = search_;
    auto done = finish(end, writes());
    if (!done) {
      search_ = search_before;  // the document counter went back with the rollback
      return fail(std::move(done.error()));
    }
    return info;
  }();
  (void)part->close(false);
  return applied;
}

namespace sicherung {

Result<std::vector<std::filesystem::path>> exchange_db_set(const std::filesystem::path& dir,
                                                           const std::filesystem::path& source,
                                                           std::string_view stamp, std::string_view role,
                                                           const std::function<Result<WriterLock>()>& writer) {
  // The stamp ends a file name and a line of the restore note: it must not
  // lead elsewhere.
  if (stamp.empty() || stamp.find('/') != std::string_view::npos || stamp.find('\0') != std::string_view::npos ||
      stamp.find('\n') != std::string_view::npos) {
    return fail(Error::msg("INVALID.file_name", {{"name", std::string(stamp)}}));
  }
  const std::filesystem::path path = Store::db_path(dir);
  const std::vector<std::filesystem::path> targets = db_files(path);
  RestoreMark mark{std::string(stamp), std::string(role), {}};
  for (const std::filesystem::path& file : targets) {
    if (is_regular(file)) mark.present.push_back(file.filename().string());
    // Never over an earlier replacement's files; and a moved-aside name
    // found after a cut is then always this exchange's own.
    const std::filesystem::path aside = moved_aside(file, stamp);
    struct stat st {};
    if (orvdb::platform::fs().lstat(aside.c_str(), &st) == 0) {
      return fail(Error(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(EEXIST), aside.string())));
    }
  }
  // Blobs first: extra blobs harm no database, while a restored database
  // must never name blobs the store lacks.
  {
    const attach::Blobs from_blobs(source / attach::kBlobFolder);
    attach::Blobs to_blobs(dir / attach::kBlobFolder);
    for (const std::string& sha : list_blobs(from_blobs)) {
      auto copied = copy_blob(from_blobs, to_blobs, sha);
      if (!copied) return fail(std::move(copied.error()));
    }
  }
  ORV_TRY(write_restore_mark(path, mark));
  // Held from here to the end of the exchange, so that no other process
  // opens or settles a half-exchanged set.
  auto lock = writer();
  if (!lock) {
    (void)remove_restore_mark(path);
    return fail(std::move(lock.error()));
  }

  // Moved aside: (former name, name now). Taken in: (source, target, renamed).
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
  struct Placed {
    std::filesystem::path from, to;
    bool renamed = false;
  };
  std::vector<Placed> placed;
  // The folder is synced between the steps, since the file system may keep
  // any unsynced rename and drop another: the database file leaves first and
  // comes last, so a cut never pairs a database file with the other set's
  // companions, and the next open finds the old set, the new set, or the
  // note and the moved-aside names to put the old set back with.
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  auto exchange = [&]() -> Result<void> {
    for (const std::filesystem::path& file : targets) {
      if (!is_regular(file)) continue;
      const std::filesystem::path aside = moved_aside(file, stamp);
      // Never over an earlier replacement's files.
      auto renamed = orvdb::fileutil::rename_file(file.string(), aside.string(), true);
      if (!renamed) return fail(Error::from_engine(std::move(renamed.error())));
      moved.emplace_back(file, aside);
      if (file == targets.front()) ORV_TRY(sync_folder(folder));
    }
    ORV_TRY(sync_folder(folder));
    const std::vector<std::filesystem::path> sources = db_files(source / kDbFileName);
    for (size_t k = std::min(sources.size(), targets.size()); k-- > 0;) {
      if (!is_regular(sources[k])) continue;
      if (k == 0) ORV_TRY(sync_folder(folder));
      if (orvdb::fileutil::rename_file(sources[k].string(), targets[k].string(), true)) {
        placed.push_back({sources[k], targets[k], true});
        continue;
      }
      ORV_TRY(copy_file_durable(sources[k].string(), targets[k].string()));
      placed.push_back({sources[k], targets[k], false});
    }
    ORV_TRY(sync_folder(folder));
    return sync_folder(source);
  }();
  if (!exchange) {
    // What was taken in goes back to the source, the database file first;
    // then the note's own rules put the old set back under its names.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
      if (it->renamed) {
        (void)orvdb::fileutil::rename_file(it->to.string(), it->from.string(), true);
      } else {
        (void)orvdb::platform::fs().unlink(it->to.c_str());
      }
      (void)sync_folder(folder);
    }
    if (moved.empty()) {
      (void)remove_restore_mark(path);
    } else if (auto settled = settle_restore(path, mark); settled && !*settled) {
      (void)remove_restore_mark(path);
    }
    return fail(std::move(exchange.error()));
  }
  std::vector<std::filesystem::path> result;
  for (const auto& entry : moved) result.push_back(entry.second);
  return result;
}

}  // namespace sicherung

Result<std::vector<std::filesystem::path>> Store::replace_with(const std::filesystem::path& source,
                                                               std::string_view stamp) {
  ORV_TRY(require_content_writable());
  if (!db_) return fail(closed_error());
  {
    ORV_ASSIGN(Store assembled, Store::open_archive(source));
    if (assembled.store_id() != store_id_) return fail(Error::msg("INVALID.restore_other_db"));
  }
  const std::string path = db_path(dir_).string();
  bool closed = false;
  auto moved = sicherung::exchange_db_set(dir_, source, stamp, role_.name(), [&]() -> Result<sicherung::WriterLock> {
    auto shut = db_->close(true);
    db_.reset();
    if (!shut) return fail(Error::from_engine(std::move(shut.error())));
    closed = true;
    auto lock = orvdb::platform::DbLock::acquire(path, 0, true);
    if (!lock) return fail(Error::from_engine(std::move(lock.error())));
    return std::move(*lock);
  });
  // The open finishes or undoes an exchange the note still records; a
  // successful one it completes: a new generation, the former role.
  if (!moved && !closed) return moved;
  auto again = Store::open(dir_);
  if (!moved) {
    if (again) *this = std::move(*again);
    return moved;
  }
  if (!again) return fail(std::move(again.error()));
  *this = std::move(*again);
  return moved;
}

Result<void> Store::reset_mirror() {
  if (archive_ || role_ != StoreRole::mirror) return fail(Error::msg("INVALID.mirror_only_apply"));
  if (!db_) return fail(closed_error());
  const std::filesystem::path path = db_path(dir_);
  {
    auto closed = db_->close(true);
    db_.reset();
    if (!closed) return fail(Error::from_engine(std::move(closed.error())));
  }
  for (const std::filesystem::path& file : sicherung::db_files(path)) {
    if (orvdb::platform::fs().unlink(file.c_str()) != 0 && errno != ENOENT) return fail(Error::io_errno(errno));
  }
  ORV_ASSIGN(Store fresh, Store::create(dir_, StoreRole::mirror));
  *this = std::move(fresh);
  return {};
}

Result<std::pair<uint64_t, uint64_t>> Store::compact() {
  ORV_TRY(require_content_writable());
  if (!db_) return fail(closed_error());
  const std::string path = db_path(dir_).string();
  int err = 0;
  const uint64_t before = file_size_of(path, err);
  if (err != 0) return fail(Error::io_errno(err));
  {
    auto closed = db_->close(true);
    db_.reset();
    if (!closed) return fail(Error::from_engine(std::move(closed.error())));
  }
  orvdb::db::maint::CompactOptions co;
  co.open = orvdb::db::OpenOptions{};
  co.batch_records = 10'000;
  co.make_backup = false;
  co.rebuild_indexes = true;
  auto compacted = orvdb::db::maint::compact_file(path, co);
  // Usable again whether or not the compaction worked.
  auto opened = orvdb::db::Db::open_with(path, orvdb::db::OpenOptions{});
  if (!opened) return fail(Error::from_engine(std::move(opened.error())));
  db_ = std::move(*opened);
  search_ = upkeep_ ? upkeep_->detect(*this) : SearchState{};
  if (!compacted) return fail(Error::from_engine(std::move(compacted.error())));
  const uint64_t after = file_size_of(path, err);
  if (err != 0) return fail(Error::io_errno(err));
  return std::make_pair(before, after);
}

Result<void> Store::prepare_archive() {
  if (!db_) return fail(closed_error());
  if (search_.on) return {};
  auto rebuilt = search::rebuild(*this);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  return {};
}

namespace sicherung {

std::vector<std::string> list_blobs(const attach::Blobs& blobs) {
  std::vector<std::string> out;
  const std::string root = blobs.root().string();
  auto root_fd = orvdb::platform::open_folder(root);
  if (!root_fd) return out;
  auto names = orvdb::platform::folder_names(root_fd->get(), root);
  if (!names) return out;
  for (const std::string& prefix : *names) {
    if (prefix.size() != 2 || prefix == "_t") continue;
    const std::string sub = (blobs.root() / prefix).string();
    auto fd = orvdb::platform::open_folder(sub);
    if (!fd) continue;
    auto entries = orvdb::platform::folder_names(fd->get(), sub);
    if (!entries) continue;
    for (const std::string& name : *entries) {
      if (blobs.has(name)) out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<bool> copy_blob(const attach::Blobs& source, attach::Blobs& target, std::string_view sha256) {
  if (target.has(sha256)) return false;
  std::optional<std::filesystem::path> content = source.content(sha256);
  if (!content) return false;
  ORV_TRY(target.adopt(sha256, *content));
  return true;
}

Result<uint64_t> part_end(const std::optional<Val>& meta_row) {
  const Val* value = meta_row ? meta_row->get("value") : nullptr;
  const std::optional<uint64_t> end =
      value != nullptr && value->is_str() ? search::parse_decimal(*value->if_str()) : std::nullopt;
  if (!end) return fail(Error::msg("INVALID.backup_part", {{"detail", "journal_head"}}));
  return *end;
}

Result<std::vector<model::JournalEntry>> part_entries(const std::vector<Val>& rows, uint64_t head, uint64_t end) {
  auto order = [head, end]() {
    return Error::msg("INVALID.backup_part_order", {{"from", std::to_string(head)}, {"to", std::to_string(end)}});
  };
  if (end < head) return fail(order());
  std::vector<model::JournalEntry> entries;
  entries.reserve(std::min<size_t>(rows.size(), kBatch));
  for (const Val& row : rows) {
    ORV_ASSIGN(model::JournalEntry e, Store::parse_entry(row));
    entries.push_back(std::move(e));
  }
  if (entries.size() != end - head) return fail(order());
  // One row for each number after the head, in order.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].seq != head + 1 + i) return fail(order());
  }
  return entries;
}

std::vector<Val> journal_row(const model::JournalEntry& e) { return Store::journal_fields(e); }

}  // namespace sicherung
}  // namespace orvalin::store
