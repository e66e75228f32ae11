/*
 * Writes a stretch of a store's journal as a database of its own, and copies whole database files
 * and attachment contents for a backup. A part is built in a fixed order: system realms, journal
 * rows, content realms, then the cells those rows name, because each cell needs its realm and the
 * rows decide which realms and cells are needed. Cells get the value the store holds while the
 * part is written, not the value at the time of their journal row. The hashes of attachments met
 * on the way are handed back with the part's range and cell count, while the contents themselves
 * are copied blob by blob through separate functions.
 */
#include "core/search/sicherung.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "core/store/store.h"
#include "core/store/system_schema.h"
#include "engine/maint/exchange_export.h"
#include "engine/maint/exchange_import.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/folder.h"
#include "engine/platform/fs.h"
#include "engine/schema/db.h"
#include "engine/schema/dense.h"
#include "engine/schema/sparse.h"
#include "engine/value/codec.h"
#include "engine/value/nat.h"

namespace orvalin::store {

namespace {

using orvdb::nat::Nat;
using orvdb::val::Val;
using orvalin::error::Error;

// Upper limit of journal rows read from the store at once, so a long journal is not held in memory
// whole.
constexpr uint64_t kBatch = 10'000;
constexpr std::string_view kExchangeName = "system.orvx";
// These are copied whole whatever `from` is, while the journal is copied only for the asked range.
constexpr uint64_t kPartSystemRealms[] = {44444, 44446, 44447, 44448, 44449};

// An engine error as the store's error, keeping a file-system failure an
// I/O error.
Error engine_error(orvdb::error::Error e) {
  if (const orvdb::error::IoError* io = e.io_error()) return Error(*io);
  return Error(std::move(e));
}

// The folder and its missing parents, 0700, the last component not a link.
Result<void> make_private_folder(const std::filesystem::path& dir) {
  auto made = orvdb::platform::make_folder(dir.string());
  if (!made) return fail(engine_error(std::move(made.error())));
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
    if (!exported) return fail(engine_error(std::move(exported.error())));
    auto imported = orvdb::db::exchange::import_data(part, exchange, orvdb::db::exchange::ImportOptions{});
    if (!imported) return fail(engine_error(std::move(imported.error())));
    // Here a missing file is an error too, unlike above, since the export has just written it.
    if (orvdb::platform::fs().unlink(exchange.c_str()) != 0) return fail(Error::io_errno(errno));
  }

  uint64_t journal_shape = 0;
  for (const SystemRealmDef& def : system_schema()) {
    if (def.realm != kJournalRealm) continue;
    ORV_TRY(create_system_realm(part, def.realm, def.id, def.name, def.fields));
    journal_shape = def.id;
  }

  // A cell named by many rows is kept once. If row 7 puts "a" and row 9 puts "b" into the same
  // cell, the part has both journal rows but one cell, holding "b".
  std::set<CellKey> cells;
  std::set<uint64_t> realms;
  // The range leaves out `from` and includes `to`. With from = 5 and to = 20007 the batches are
  // 6..10005, 10006..20005 and 20006..20007. The minimum keeps the last batch from passing `to`.
  // With from == to nothing is read, and the part has no journal rows or cells.
  for (uint64_t b = from; b < to; b += std::min(kBatch, to - b)) {
    const uint64_t last = b + std::min(kBatch, to - b);
    ORV_ASSIGN(std::vector<Val> rows, store.rows(kJournalRealm, b + 1, last));
    for (const Val& row : rows) {
      ORV_ASSIGN(model::JournalEntry e, Store::parse_entry(row));
      orvdb::db::dense::DenseRows dense;
      orvdb::db::dense::DenseRows::Rows r;
      // The row is stored under its own seq, so journal numbers in the part are the same as in the
      // store.
      r.rows.push_back(sicherung::journal_row(e));
      dense.form = std::move(r);
      auto put = part.put_dense_batch(Nat(kJournalRealm), Nat(e.seq), dense, journal_shape, {}, 0, false);
      if (!put) return fail(engine_error(std::move(put.error())));
      // Only put and delete_ rows add a cell. A realm_create adds its realm even if no cell in it
      // was touched; other operations leave just their journal row.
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
    if (!made) return fail(engine_error(std::move(made.error())));
  }

  sicherung::PartInfo info;
  info.from = from;
  info.to = to;
  for (const CellKey& key : cells) {
    const auto [realm, u, v, lane] = key;
    // Cells of a realm that was not created above, because the store no longer has it, are left
    // out and not counted.
    if (!part.has_realm(Nat(realm))) continue;
    std::optional<Val> value;
    if (db.has_realm(Nat(realm))) {
      auto got = db.get_cell_value(Nat(realm), Nat(u), Nat(v), lane);
      if (!got) return fail(engine_error(std::move(got.error())));
      value = std::move(*got);
    }
    std::vector<orvdb::db::sparse::CellInput> in(1);
    in[0].u = Nat(u);
    in[0].v = Nat(v);
    if (value && value->is_str()) {
      const std::string& text = *value->if_str();
      // The range check comes before the subtraction: v is unsigned, so a v below kRecordBase
      // would wrap around.
      if (lane == model::Lane::NL && v >= attach::kRecordBase && v <= attach::kRecordLast) {
        auto record = attach::Attachment::from_cell(v - attach::kRecordBase, text);
        // Each hash is listed once, in order of first appearance. A text that does not parse as a
        // record adds no hash but is still written as a cell.
        if (record && std::find(info.blobs.begin(), info.blobs.end(), record->sha256) == info.blobs.end()) {
          info.blobs.push_back(record->sha256);
        }
      }
      in[0].value = Val(text);
      in[0].type_code = orvdb::codec::TypeCode::Utf8;
    } else {
      // A cell that is absent or holds no string is written as a tombstone, so the part tells a
      // deleted cell from one that was never touched.
      in[0].tombstone = true;
    }
    auto put = part.put_points(Nat(realm), std::move(in), lane, false, 1);
    if (!put) return fail(engine_error(std::move(put.error())));
    // Tombstones count as well.
    ++info.cells;
  }
  // An error return above never reaches this commit.
  auto committed = part.commit();
  if (!committed) return fail(engine_error(std::move(committed.error())));
  return info;
}

// Copies one file to `to` as a new private file, synced, renamed into place
// and its folder synced. The source is opened without following a link.
Result<uint64_t> copy_file_durable(const std::string& from, const std::string& to) {
  auto src = orvdb::fileutil::open_file(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!src) return fail(engine_error(std::move(src.error())));
  uint64_t copied = 0;
  auto fill = [&src, &copied, &from](int fd, const std::string&) -> orvdb::Result<void> {
    std::vector<char> buf(1 << 20);
    for (;;) {
      // `copied` is both the read and the write offset, so a short read simply continues where it
      // ended, and an interrupted one is repeated at the same place.
      const ssize_t n = orvdb::platform::fs().pread(src->get(), buf.data(), buf.size(), static_cast<off_t>(copied));
      if (n < 0) {
        if (errno == EINTR) continue;
        return orvdb::fail(orvdb::error::Error::io_path(orvdb::error::IoError::from_errno(errno), from));
      }
      // The end is found by an empty read, not from a size taken beforehand.
      if (n == 0) return {};
      ORV_TRY(orvdb::fileutil::pwrite_all(fd, buf.data(), static_cast<size_t>(n), copied));
      copied += static_cast<uint64_t>(n);
    }
  };
  auto written = orvdb::fileutil::write_file_durable_by(to, fill, false);
  if (!written) return fail(engine_error(std::move(written.error())));
  return copied;
}

}  // namespace

Result<sicherung::PartInfo> Store::write_part(const std::filesystem::path& folder, uint64_t from) {
  // The head is read once, so the range stays fixed while the part is filled.
  const uint64_t to = journal_head_;
  // A start beyond the head is refused: from = 120 with a head of 100 fails before any folder is
  // made. Equal values pass.
  if (to < from) {
    return fail(Error::msg("INVALID.backup_journal_ahead", {{"from", std::to_string(from)}, {"to", std::to_string(to)}}));
  }
  ORV_TRY(make_private_folder(folder));
  auto created = orvdb::db::Db::create((folder / kDbFileName).string(), false, orvdb::db::OpenOptions{});
  if (!created) return fail(engine_error(std::move(created.error())));
  std::unique_ptr<orvdb::db::Db> part = std::move(*created);
  auto filled = fill_part(*this, *part, folder, from, to);
  // The part is closed before either result is looked at, so a failed fill closes it too. If both
  // fail, the fill's error is the one returned.
  auto closed = part->close(false);
  if (!filled) return filled;
  if (!closed) return fail(engine_error(std::move(closed.error())));
  return filled;
}

Result<uint64_t> Store::copy_db_files(const std::filesystem::path& target) {
  ORV_TRY(make_private_folder(target));
  uint64_t total = 0;
  for (const std::filesystem::path& file : sicherung::db_files(db_path(dir_))) {
    struct stat st {};
    // A path that is missing or no regular file is skipped without an error; lstat does not follow
    // a link, so links are skipped too. The total counts only bytes really copied.
    if (orvdb::platform::fs().lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ORV_ASSIGN(uint64_t n, copy_file_durable(file.string(), (target / file.filename()).string()));
    total += n;
  }
  return total;
}

namespace sicherung {

std::vector<std::filesystem::path> db_files(const std::filesystem::path& db_file) {
  std::filesystem::path enc = db_file, key = db_file;
  // += appends to the file name without a separator: "x.db" gives "x.db.layout.enc". The paths are
  // only built here, so the files need not exist.
  enc += ".layout.enc";
  key += ".layout.key";
  return {db_file, enc, key};
}

// Folders that cannot be opened or read are passed over silently, so an empty or shorter list can
// also mean a read failure.
std::vector<std::string> list_blobs(const attach::Blobs& blobs) {
  std::vector<std::string> out;
  const std::string root = blobs.root().string();
  auto root_fd = orvdb::platform::open_folder(root);
  if (!root_fd) return out;
  auto names = orvdb::platform::folder_names(root_fd->get(), root);
  if (!names) return out;
  for (const std::string& prefix : *names) {
    // Blobs lie in subfolders with two-character names. "_t" has that length as well, so it must
    // be excluded by name.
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
  // Folder entries come in no set order; sorting makes the list the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Returns true only if the content was copied now. False covers two cases: the target already has
// the blob, or the source has no content for it. A caller that must tell them apart has to ask the
// target.
Result<bool> copy_blob(const attach::Blobs& source, attach::Blobs& target, std::string_view sha256) {
  if (target.has(sha256)) return false;
  std::optional<std::filesystem::path> content = source.content(sha256);
  if (!content) return false;
  ORV_TRY(target.adopt(sha256, *content));
  return true;
}

std::vector<Val> journal_row(const model::JournalEntry& e) { return Store::journal_fields(e); }

}  // namespace sicherung
}  // namespace orvalin::store
