/*
 * Creates, reads and checks what a database needs besides its data: the key file, the encrypted
 * layout plan, the system record R0,u1 and the first image of the main file. A schema snapshot
 * passes through seal_entry, which binds it to the database id, generation and digest, and
 * envelope_bytes, which puts a MAC over the entries; reading goes back through read_envelope and
 * open_entry with the key from key_load. The record carries generation and digest too, and
 * check_record lets the generation move by one step at a time. New files are written under a
 * temporary name and renamed, apart from the main file, which is created directly. Text that holds
 * the key is wiped after use.
 */
#include "engine/schema/system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/platform/platform.h"
#include "engine/schema/defs.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/value/address.h"
#include "engine/value/crypto.h"
#include "engine/value/utf8.h"

namespace orvdb::db::system {

namespace {

using error::Error;
using error::Kind;
using val::Val;

// Fixed domain label at the start of every entry's associated data.
constexpr std::string_view kAadLabel = "ORVPLAN1";
// The cells that keep their value for the life of a database: ids, names, creation time and cipher
// text. 5 and 6, generation and digest, change with each record, and 9 has its own check in
// check_record.
constexpr const char* kImmutableCells[] = {"1", "2", "3", "4", "7", "8"};

unexpected<Error> corruption(std::string m) { return fail(Kind::Corruption, std::move(m)); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed. It covers size() bytes, so a string has to be wiped before it is shortened.
void wipe(std::string& s) noexcept {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes the "key_b64" text of a parsed key file when leaving the scope.
struct KeyTextWiper {
  // A reference, so the wiper must be declared after the Val: it is then destroyed first, while
  // the Val still exists.
  Val& v;
  ~KeyTextWiper() {
    // Does nothing if the key is absent or not a string. Copies taken from the Val are not
    // reached.
    if (Val* k = v.get_mut("key_b64"); k && k->if_str()) wipe(*k->if_str());
  }
};

// Yields 0 for errors that do not come from the system, so comparing the result with an errno
// constant is false for them.
int io_code(const Error& e) noexcept { return e.io_error() ? e.io_error()->code : 0; }

// Worded like Python's FileExistsError.
std::string exists_text(const std::string& path) {
  return "[Errno 17] File exists: '" + error::path_text(path) + "'";
}

std::string join(const std::string& dir, std::string_view name) {
  // The root already ends in a slash; without this case the path would start with two.
  if (dir == "/") return '/' + std::string(name);
  return dir + "/" + std::string(name);
}

// size stays empty when the file outgrew the bound during reading and its final size is not known.
Error too_large(const std::string& path, std::optional<uint64_t> size, uint64_t max_bytes) {
  return Error::io_path(error::IoError{EFBIG, fileutil::too_large_text(size, max_bytes)}, path);
}

// The whole file in one buffer that is wiped when replaced, so that a key
// file's text leaves no copies behind. A file over max_bytes is refused by
// its size, unread. IoPath with the path (EFBIG over the bound).
Result<std::string> read_whole(const std::string& path, uint64_t max_bytes) {
  ORV_ASSIGN(fileutil::Fd fd, fileutil::open_file(path, O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (platform::fs().fstat(fd.get(), &st) != 0) return fail(Error::io_path(error::IoError::from_errno(errno), path));
  const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > max_bytes) return fail(too_large(path, size, max_bytes));
  // One byte more than the size lets the loop see the end of the file without growing: 100 bytes
  // arrive in the first read, and the next one has room for one byte and returns 0.
  std::string buf(static_cast<size_t>(size) + 1, '\0');
  size_t have = 0;
  for (;;) {
    // Must come before the growth step. The buffer is capped at max_bytes + 1, so reading that one
    // extra byte proves that the file is too large. With a bound of 10 and a 4-byte file that
    // keeps growing, the buffer goes 5, 10, 11, and the eleventh byte ends it.
    if (have > max_bytes) {  // grew past the bound since the fstat
      wipe(buf);
      return fail(too_large(path, std::nullopt, max_bytes));
    }
    if (have == buf.size()) {  // the file grew meanwhile
      // The buffer is full but within the bound here, so the new size is larger than the old one.
      // The copy is done by hand because a growing std::string would free its old buffer unwiped.
      std::string bigger(std::min<size_t>(buf.size() * 2, static_cast<size_t>(max_bytes) + 1), '\0');
      std::memcpy(bigger.data(), buf.data(), have);
      wipe(buf);
      buf = std::move(bigger);
    }
    ssize_t n = platform::fs().pread(fd.get(), buf.data() + have, buf.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, as later calls may change errno.
      int err = errno;
      wipe(buf);
      return fail(Error::io_path(error::IoError::from_errno(err), path));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Only shrinks, so the bytes stay in the one buffer.
  buf.resize(have);
  return buf;
}

// Cell 5 and an entry's "generation": 0..2^63-1, booleans as 0 and 1.
std::optional<uint64_t> read_generation(const Val* v) {
  if (!v) return std::nullopt;
  auto i = v->as_i64();
  // Refused before the cast, which would turn -1 into 2^64 - 1.
  if (!i || *i < 0) return std::nullopt;
  return static_cast<uint64_t>(*i);
}

const Val* cells_of(const Val& record) { return record.get("cells"); }

// Null means that either the cells or this one cell is absent; callers cannot tell the two apart.
const Val* cell_of(const Val& record, std::string_view key) {
  const Val* cells = cells_of(record);
  return cells ? cells->get(key) : nullptr;
}

// A cell missing on both sides counts as agreement, one missing on a single side does not. Whether
// the cells exist at all has to be checked separately, as check_record does.
bool immutables_agree(const Val& a, const Val& b) {
  for (const char* k : kImmutableCells) {
    const Val* x = cell_of(a, k);
    const Val* y = cell_of(b, k);
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x && !(*x == *y)) return false;
  }
  return true;
}

// False for a missing or non-string value too, so callers can pass the result of get() directly.
bool is_text(const Val* v, std::string_view text) { return v && v->is_str() && *v->if_str() == text; }

// Positional read of exactly n bytes; false on any failure or short file.
bool pread_exact(int fd, void* out, size_t n, uint64_t off) {
  auto* p = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    ssize_t r = platform::fs().pread(fd, p + done, n - done, static_cast<off_t>(off + done));
    // An interrupted read is repeated; 0 below means that the file ends before n bytes.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// ---- SystemState ----

Result<uint64_t> SystemState::generation() const {
  // Fails with corruption if cell 5 is missing, negative or not an integer.
  auto g = read_generation(cell("5"));
  if (!g) return corruption("R0,u1 layout generation invalid");
  return *g;
}

const Val* SystemState::cell(std::string_view key) const { return cell_of(record, key); }

std::string SystemState::db_id() const {
  const Val* v = cell("1");
  // A missing id gives an empty text, and one that is not a string is rendered, so this call
  // cannot fail.
  if (!v) return "";
  if (const std::string* s = v->if_str()) return *s;
  return v->py_repr();
}

// ---- Files ----

std::pair<std::string, std::string> default_sidecars(std::string_view db_path) {
  // The suffix goes after the full name: "x.db" gets "x.db.layout.enc" and "x.db.layout.key".
  return {std::string(db_path) + ".layout.enc", std::string(db_path) + ".layout.key"};
}

// Gives a missing file its own kind, so that callers can tell it from a damaged one; an oversized
// file is reported as corruption. The text is wiped on all paths, because key files are read
// through here too.
Result<Val> read_json(const std::string& path, uint64_t max_bytes) {
  auto read = read_whole(path, max_bytes);
  if (!read) {
    if (io_code(read.error()) == ENOENT)
      return fail(Kind::NotFound, "[Errno 2] No such file or directory: '" + error::path_text(path) + "'");
    if (io_code(read.error()) == EFBIG)
      return corruption(error::path_text(path) + ": invalid JSON (" + read.error().io_error()->text + ")");
    return fail(std::move(read).error().at_path(path));
  }
  std::string text = std::move(*read);
  if (!utf8::valid(text)) {
    wipe(text);
    return corruption(error::path_text(path) + ": not UTF-8");
  }
  auto parsed = Val::from_json(text);
  // Comes before the result is looked at, so a failed parse leaves no text behind either.
  wipe(text);
  if (!parsed) return corruption(error::path_text(path) + ": invalid JSON (" + parsed.error().message() + ")");
  return std::move(*parsed);
}

// Creates a random key, writes it as JSON to a ".part" file, syncs it, renames it without
// replacing anything and syncs the directory. The key is returned only after all of that has
// worked; an existing key file is left alone and reported as Exists.
Result<SecretKey> key_create(const std::string& key_path, std::string_view db_id, std::string_view db_name,
                             platform::Durability durability) {
  ORV_ASSIGN(crypto::Bytes raw, crypto::random_bytes(kKeySize));
  SecretKey key(std::move(raw));

  Val obj = Val::dict();
  obj.set("contract", Val(kKeyContract));
  obj.set("db_id", Val(db_id));
  obj.set("db_name", Val(db_name));
  obj.set("key_b64", Val(crypto::b64encode(key.bytes())));
  KeyTextWiper obj_wiper{obj};
  // Room for the worst-case escapes, so the text is never reallocated and
  // copied while it holds the key.
  std::string text;
  text.reserve(128 + 6 * (db_id.size() + db_name.size()));
  if (auto w = obj.write_json(text, /*sort_keys=*/true, /*ascii_only=*/false); !w) {
    wipe(text);
    return fail(std::move(w).error());
  }

  // Wrapped in a lambda so that each early return inside still reaches the wipe of text below.
  auto written = [&]() -> Result<void> {
    const std::string dir = fileutil::parent_dir(key_path);
    ORV_TRY(fileutil::create_dirs(dir, 0777));
    struct stat st;
    // lstat does not follow links, so a dangling link counts as taken as well. This look gives an
    // early answer; the rename below decides if the name is taken in between.
    if (platform::fs().lstat(key_path.c_str(), &st) == 0) return fail(Kind::Exists, exists_text(key_path));

    // The key reaches its name only whole and synced.
    const std::string part = key_path + ".part";
    auto created = platform::create_new(part, /*private_file=*/true);
    if (!created && created.error().kind() == Kind::Exists) {
      // Only a creation that died before its rename leaves this name.
      platform::fs().unlink(part.c_str());
      // Tried once more; a second failure is returned as it is.
      created = platform::create_new(part, true);
    }
    if (!created) return fail(std::move(created).error());
    fileutil::Fd fd = std::move(*created);
    auto moved = [&]() -> Result<void> {
      ORV_TRY(fileutil::pwrite_all(fd.get(), text.data(), text.size(), 0));
      // Synced before the rename, otherwise a crash could leave the final name pointing at
      // incomplete content.
      ORV_TRY(fileutil::sync_file(fd.get(), durability));
      // Closed explicitly, so that an error on close stops the rename.
      ORV_TRY(fd.close(part));
      // Refuses if another process created the key in the meantime; replacing that file would make
      // everything sealed with its key unreadable.
      auto r = fileutil::rename_no_replace(part, key_path);
      if (!r && io_code(r.error()) == EEXIST) return fail(Kind::Exists, exists_text(key_path));
      return r;
    }();
    if (!moved) {
      // The descriptor may still be open, depending on which step failed.
      fd.reset();
      platform::fs().unlink(part.c_str());
      return moved;
    }
    if (auto s = fileutil::sync_dir(dir, durability); !s) {
      // The rename may not be on disk yet, so the file is taken away again and the caller gets an
      // error instead of a key that might vanish.
      platform::fs().unlink(key_path.c_str());
      return s;
    }
    return {};
  }();
  wipe(text);
  if (!written) {
    // The Exists text already contains the path; the other errors get it added.
    if (written.error().kind() == Kind::Exists) return fail(std::move(written).error());
    return fail(std::move(written).error().at_path(key_path));
  }
  return key;
}

// Accepts the file if contract, database id and name all match and the decoded key has the
// expected length. The parsed text is wiped on every return after a successful read.
Result<SecretKey> key_load(const std::string& key_path, std::string_view db_id, std::string_view db_name) {
  ORV_ASSIGN(Val v, read_json(key_path, kMaxKeyFileBytes));
  KeyTextWiper wiper{v};
  if (!is_text(v.get("contract"), kKeyContract) || !is_text(v.get("db_id"), db_id) ||
      !is_text(v.get("db_name"), db_name))
    return corruption("Wrong layout key file (database ID or name does not match)");
  const Val* b64 = v.get("key_b64");
  if (!b64 || !b64->is_str()) return corruption("Layout key missing");
  auto decoded = crypto::b64decode(*b64->if_str());
  // The decoder's message quotes the offending symbol: key material.
  if (!decoded) return corruption("invalid Base64: layout key text not shown");
  SecretKey key(std::move(*decoded));
  if (key.size() != kKeySize) return corruption("Layout key length invalid");
  return key;
}

// Returns nothing both when the mode is fine and when stat fails, so it serves as a hint and not
// as a check that the file exists. Mode 0640 leaves 040 after the mask and is reported as "640".
std::optional<std::string> key_permission_warning(const std::string& key_path) {
  struct stat st;
  if (platform::fs().stat(key_path.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & 0077) == 0) return std::nullopt;
  // Enough for "777" and the terminating zero, as the value is masked to three octal digits.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 0777));
  return "layout key file " + error::path_text(key_path) + " is accessible by group/others (mode " + mode +
         "); restrict it with chmod 600";
}

// ---- Plan entries ----

Val empty_schema() {
  Val s = Val::dict();
  s.set("contract", Val(orvdb::schema::kSchemaContract));
  // Every section is present from the start, as an empty list.
  for (const char* k : {"realms", "shapes", "extensions", "layouts", "indexes", "math_layouts"}) s.set(k, Val::list());
  return s;
}

// Joins label, id, generation and digest with colons, as in "ORVPLAN1:<id>:3:<digest>". Sealing
// and opening must build the same text, otherwise decryption fails; an entry therefore cannot be
// moved to another database or generation.
std::string entry_aad(std::string_view db_id, uint64_t generation, std::string_view digest) {
  std::string out(kAadLabel);
  out += ':';
  out += db_id;
  out += ':';
  out += std::to_string(generation);
  out += ':';
  out += digest;
  return out;
}

Result<Val> seal_entry(std::string_view db_id, uint64_t generation, std::span<const uint8_t> snapshot,
                       std::span<const uint8_t> key) {
  // Computed before sealing, since the digest is part of the associated data. It depends on the
  // key as well as on the snapshot.
  std::string digest = crypto::schema_digest(key, snapshot);
  const std::string aad = entry_aad(db_id, generation, digest);
  ORV_ASSIGN(auto sealed, crypto::layout_seal(key, snapshot, crypto::as_bytes(aad)));
  Val e = Val::dict();
  e.set("generation", Val(generation));
  // Despite its name this field holds the keyed digest, not the plain SHA-256 of the snapshot.
  e.set("sha256", Val(std::move(digest)));
  e.set("nonce", Val(std::move(sealed.first)));
  e.set("ciphertext", Val(std::move(sealed.second)));
  return e;
}

// Checks that the digest is there and is a string; whether it fits the snapshot is found out in
// open_entry.
Result<std::string> entry_digest(const Val& entry) {
  const Val* d = entry.get("sha256");
  if (!d || !d->is_str()) return corruption("Layout plan: schema digest missing");
  return *d->if_str();
}

Result<uint64_t> entry_generation(const Val& entry) {
  auto g = read_generation(entry.get("generation"));
  if (!g) return corruption("Layout plan: generation invalid");
  return *g;
}

// Rebuilds the associated data from the entry's own fields, decrypts, compares the digest and
// parses last, so JSON is read only from content that passed both checks.
Result<Val> open_entry(std::string_view db_id, const Val& entry, std::span<const uint8_t> key) {
  ORV_ASSIGN(uint64_t generation, entry_generation(entry));
  ORV_ASSIGN(std::string digest, entry_digest(entry));
  const Val* nonce = entry.get("nonce");
  if (!nonce || !nonce->is_str()) return corruption("Layout plan: nonce missing");
  const Val* sealed = entry.get("ciphertext");
  if (!sealed || !sealed->is_str()) return corruption("Layout plan: ciphertext missing");
  const std::string aad = entry_aad(db_id, generation, digest);
  ORV_ASSIGN(crypto::Bytes plain, crypto::layout_open(key, *nonce->if_str(), *sealed->if_str(), crypto::as_bytes(aad)));
  if (crypto::ct_eq(crypto::schema_digest(key, plain), digest)) {
    std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
    if (!utf8::valid(text)) return corruption("Layout plan snapshot is not UTF-8");
    ORV_ASSIGN(Val schema, Val::from_json(text));
    if (!is_text(schema.get("contract"), orvdb::schema::kSchemaContract))
      return corruption("Layout plan snapshot contract mismatch");
    return schema;
  }
  // Reached when the keyed digest does not fit. A match with the plain SHA-256 does not let the
  // entry through; it picks the message for an older format.
  if (crypto::ct_eq(crypto::sha256_hex(plain), digest))
    return corruption(
        "database was created by Orvdb 0.27.1 or earlier (unkeyed schema digest); this version cannot open it - "
        "export the data with Orvdb 0.27.1 and re-import it (there is no migration)");
  return corruption("Layout plan snapshot digest mismatch");
}

// ---- The plan file ----

Result<std::string> envelope_bytes(std::string_view db_id, std::span<const Val> entries,
                                   std::span<const uint8_t> key) {
  // The MAC is taken over the JSON without the "mac" field, which is then added before the text is
  // rendered again. Pass one or two entries, because read_envelope refuses any other number.
  Val env = Val::dict();
  env.set("contract", Val(kPlanContract));
  env.set("db_id", Val(db_id));
  env.set("entries", Val(val::List(entries.begin(), entries.end())));
  ORV_ASSIGN(std::string body, env.to_json());
  env.set("mac", Val(crypto::layout_mac(key, crypto::as_bytes(body))));
  ORV_ASSIGN(std::string bytes, env.to_json());
  // Measured on the final text, MAC included.
  if (bytes.size() > kMaxPlanBytes)
    return fail(Kind::SizeLimit, "layout plan of " + std::to_string(bytes.size()) + " bytes is larger than the " +
                                     std::to_string(kMaxPlanBytes) + " bytes it may hold");
  return bytes;
}

// Returns the entries still sealed; open_entry decrypts them one by one.
Result<std::vector<Val>> read_envelope(const std::string& plan_path, std::string_view db_id,
                                       std::span<const uint8_t> key) {
  ORV_ASSIGN(Val env, read_json(plan_path));
  // Has to be removed before rendering, because the MAC was taken over the text without it. A
  // missing MAC is remembered as empty and refused below.
  std::optional<Val> mac = env.remove("mac");
  // Asked before the MAC, so a plan of another database gets its own message and not a failed
  // integrity check.
  if (!is_text(env.get("contract"), kPlanContract) || !is_text(env.get("db_id"), db_id))
    return corruption("External layout plan does not belong to the database");
  // Taken over the re-rendered text: key order and white space of the file
  // do not matter, any added key does.
  ORV_ASSIGN(std::string body, env.to_json());
  const std::string expected = crypto::layout_mac(key, crypto::as_bytes(body));
  if (!mac || !mac->is_str() || !crypto::ct_eq(*mac->if_str(), expected))
    return corruption("Layout plan: integrity check failed");
  const Val* entries = env.get("entries");
  // A plan holds one or two generations; an empty list is refused like a longer one.
  if (!entries || !entries->is_list() || entries->if_list()->empty() || entries->if_list()->size() > 2)
    return corruption("Layout plan: invalid generation list");
  return *entries->if_list();
}

// Writes the bytes to a new file in the target's directory, syncs it and puts it in place of path.
// Until that last step the old content stays as it was, and a failed attempt removes its temporary
// file.
Result<void> atomic_write(const std::string& path, std::span<const uint8_t> bytes, platform::Durability durability) {
  auto done = [&]() -> Result<void> {
    const std::string dir = fileutil::parent_dir(path);
    ORV_TRY(fileutil::create_dirs(dir, 0777));
    // Used just for the temporary name, where replaced characters do no harm; the target keeps its
    // exact path.
    const std::string name = utf8::lossy(platform::file_name(path));
    for (;;) {
      ORV_ASSIGN(crypto::Bytes random, crypto::random_bytes(6));
      // Six random bytes become 12 hex digits, so "plan" gives ".plan.<12 digits>.tmp". The same
      // directory keeps the rename within one file system.
      const std::string tmp = join(dir, "." + name + "." + crypto::hex(random) + ".tmp");
      struct stat st;
      // The name is taken, so another one is drawn.
      if (platform::fs().lstat(tmp.c_str(), &st) == 0) continue;
      auto created = fileutil::create_exclusive(tmp, 0600);
      if (!created) {
        if (io_code(created.error()) == EEXIST) continue;  // taken since the look
        return fail(std::move(created).error());
      }
      fileutil::Fd fd = std::move(*created);
      auto r = [&]() -> Result<void> {
        ORV_TRY(fileutil::pwrite_all(fd.get(), bytes.data(), bytes.size(), 0));
        ORV_TRY(fileutil::sync_file(fd.get(), durability));
        ORV_TRY(fd.close(tmp));
        // Unlike the rename in key_create, this one is meant to take over an existing file.
        return platform::atomic_replace(tmp, path, durability);
      }();
      if (!r) {
        fd.reset();
        platform::fs().unlink(tmp.c_str());
      }
      return r;
    }
  }();
  // Errors name the target, not the temporary file that the caller knows nothing about.
  if (!done) return fail(std::move(done).error().at_path(path));
  return {};
}

// ---- System records ----

Val math_constants_cell() {
  // The one place where cell 9 is built; check_record compares with it, so a change here makes
  // records with the old cell invalid.
  Val c = Val::dict();
  c.set("lane_NL", Val(0));
  c.set("lane_NR", Val(1));
  c.set("realm_span", Val::nat(address::realm_span()));
  return c;
}

// Builds the first record of a database with all nine cells. 1 to 4, 7 and 8 are copied unchanged
// into later records, 5 and 6 are replaced each time.
Val bootstrap_record(std::string_view db_id, std::string_view db_name, std::string_view plan_name,
                     std::string_view key_name, uint64_t generation, std::string_view digest, uint64_t created_ns) {
  Val cells = Val::dict();
  cells.set("1", Val(db_id));
  cells.set("2", Val(db_name));
  cells.set("3", Val(plan_name));
  cells.set("4", Val(key_name));
  cells.set("5", Val(generation));
  cells.set("6", Val(digest));
  cells.set("7", Val(created_ns));
  cells.set("8", Val(kCipherText));
  cells.set("9", math_constants_cell());
  Val r = Val::dict();
  r.set("contract", Val(kRecordContract));
  r.set("cells", std::move(cells));
  return r;
}

// Derives the following record: new generation and digest, the immutable cells copied, cell 9 left
// out, which check_record permits. The generation has to be the current one plus 1, otherwise
// check_record refuses the pair.
Val next_record(const Val& current, uint64_t generation, std::string_view digest) {
  auto copied = [&](const char* k) {
    const Val* v = cell_of(current, k);
    // A cell missing in the current record becomes an empty Val and is not left out.
    return v ? *v : Val();
  };
  Val cells = Val::dict();
  for (const char* k : {"1", "2", "3", "4"}) cells.set(k, copied(k));
  cells.set("5", Val(generation));
  cells.set("6", Val(digest));
  for (const char* k : {"7", "8"}) cells.set(k, copied(k));
  Val r = Val::dict();
  r.set("contract", Val(kRecordContract));
  r.set("cells", std::move(cells));
  return r;
}

// Copies the record and either sets cell 9 afresh or removes it; the rest is untouched. A record
// without a cells dictionary comes back unchanged.
Val initial_record_from(const Val& record, bool keep_constants) {
  Val r = record;
  if (Val* cells = r.get_mut("cells"); cells && cells->is_dict()) {
    if (keep_constants) {
      cells->set("9", math_constants_cell());
    } else {
      cells->remove("9");
    }
  }
  return r;
}

// Without a predecessor this checks the contract and the presence of cells 1 to 8. With one, the
// immutable cells must agree as well and the generation must be exactly one higher.
Result<void> check_record(const Val& record, const Val* predecessor) {
  if (!is_text(record.get("contract"), kRecordContract)) return corruption("R0,u1 bootstrap contract invalid");
  const Val* cells = cells_of(record);
  if (!cells || !cells->is_dict()) return corruption("R0,u1 cells missing");
  // Cell 9 may be absent, but if it is there it must hold the fixed constants.
  if (const Val* c9 = cells->get("9")) {
    bool fixed = *c9 == math_constants_cell();
    if (fixed) {
      auto span = c9->get("realm_span")->as_nat();
      fixed = span && *span == address::realm_span();
    }
    if (!fixed) return corruption("R0,u1,v9: fixed system constants violated (REALM_SPAN=10**100, NL=0, NR=1)");
  }
  for (int n = 1; n <= 8; ++n)
    if (!cells->get(std::to_string(n))) return corruption("R0,u1,v" + std::to_string(n) + " missing");
  if (!predecessor) return {};
  if (!immutables_agree(record, *predecessor)) return corruption("R0,u1 immutable system cells violated");
  // Cannot be null, as the loop above has found cells 1 to 8.
  const Val* g = cells->get("5");
  const Val* p = cell_of(*predecessor, "5");
  auto now = g->as_i64();
  auto before = p ? p->as_i64() : std::nullopt;
  // INT64_MAX is ruled out before the addition, which would overflow. After generation 4, only 5
  // passes.
  if (!now || !before || *before == INT64_MAX || *now != *before + 1)
    return corruption("R0,u1 layout generation skipped");
  return {};
}

// The looser relation between any later record and the first one: steps in between are not
// checked. With a first generation of 3, a current one of 3 or 7 passes and 2 does not.
Result<void> check_record_bound(const Val& current, const Val& first) {
  ORV_TRY(check_record(first, nullptr));
  if (!immutables_agree(current, first)) return corruption("R0,u1 immutable system cells violated");
  const Val* c = cell_of(current, "5");
  auto now = c ? c->as_i64() : std::nullopt;
  // The cell exists, because check_record has accepted the first record.
  auto floor = cell_of(first, "5")->as_i64();
  if (!now || !floor || *now < *floor) return corruption("R0,u1 layout generation goes backwards");
  return {};
}

// ---- The main file ----

Result<void> write_initial_db(const std::string& path, const Val& first_record, platform::Durability durability) {
  // Lays out the whole file in memory, two super slots and the system record as the first block,
  // and writes it in one go.
  ORV_ASSIGN(std::string record, first_record.to_json());
  const uint64_t end = format::block_end(format::kBlocksStart, record.size());
  const uint64_t now = now_ns();
  format::SuperState super{.generation = 0,
                           .checkpoint = 0,
                           .commit_boundary = end,
                           .next_block_id = 2,
                           .created_ns = now,
                           .committed_ns = now,
                           .dir_root = 0,
                           .reserved = 0};
  const std::vector<uint8_t> slot = format::pack_super(super);
  const auto payload = crypto::as_bytes(record);
  const auto header = format::pack_block_header(format::kSystemRecord, 1, payload, 0);
  // Filled with zeros, so the gaps between the slots, the block and its end have defined content.
  std::vector<uint8_t> image(end, 0);
  // Both slots start out the same, so either one describes a valid file.
  std::memcpy(image.data() + format::kSlot0, slot.data(), slot.size());
  std::memcpy(image.data() + format::kSlot1, slot.data(), slot.size());
  std::memcpy(image.data() + format::kBlocksStart, header.data(), header.size());
  std::memcpy(image.data() + format::kBlocksStart + format::kHeaderSize, payload.data(), payload.size());

  // Fails if the path exists, so an existing database is not overwritten.
  ORV_ASSIGN(fileutil::Fd fd, platform::create_new(path, /*private_file=*/false));
  ORV_TRY(fileutil::pwrite_all(fd.get(), image.data(), image.size(), 0));
  ORV_TRY(fileutil::sync_file(fd.get(), durability));
  ORV_TRY(fd.close(path));
  return fileutil::sync_dir(fileutil::parent_dir(path), durability);
}

// Reads id and name from the first block without opening the database. Any failure, from a missing
// file to a wrong checksum, gives an empty result, so callers cannot learn the reason here.
std::optional<std::pair<std::string, std::string>> read_db_identity(const std::string& path) {
  auto fd = platform::open_existing(path, /*writable=*/false);
  if (!fd) return std::nullopt;
  std::array<uint8_t, format::kHeaderSize> raw;
  if (!pread_exact(fd->get(), raw.data(), raw.size(), format::kBlocksStart)) return std::nullopt;
  auto h = format::unpack_block_header(raw);
  // The length comes from the file and is bounded before memory is allocated for it.
  if (!h || h->kind != format::kSystemRecord || h->payload_len > kMaxIdentityPayload) return std::nullopt;
  std::string payload(h->payload_len, '\0');
  if (!pread_exact(fd->get(), payload.data(), payload.size(), format::kBlocksStart + format::kHeaderSize))
    return std::nullopt;
  // The checksum is compared before parsing, so JSON is read only from a payload that matches its
  // header.
  if (format::crc32(crypto::as_bytes(payload)) != h->payload_crc || !utf8::valid(payload)) return std::nullopt;
  auto v = Val::from_json(payload);
  if (!v) return std::nullopt;
  const Val* id = cell_of(*v, "1");
  const Val* name = cell_of(*v, "2");
  if (!id || !id->is_str() || !name || !name->is_str()) return std::nullopt;
  return std::pair(*id->if_str(), *name->if_str());
}

// Works for plan and key files alike, told apart from other JSON by their contract. It needs no
// key, so the id is what the file states and the plan's MAC is not looked at.
std::optional<std::string> sidecar_db_id(const std::string& path) {
  auto v = read_json(path);
  if (!v) return std::nullopt;
  // The file may be a key file, whose key text must not stay in memory.
  KeyTextWiper wiper{*v};
  if (!is_text(v->get("contract"), kPlanContract) && !is_text(v->get("contract"), kKeyContract)) return std::nullopt;
  const Val* id = v->get("db_id");
  if (!id || !id->is_str()) return std::nullopt;
  return *id->if_str();
}

// Registers the record checks and the commit on the first call and returns the current hooks.
// Threads that arrive during the first call wait until the registration is done.
const db::Hooks& hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    db::register_hooks([](db::Hooks& x) {
      x.check_record = &check_record;
      x.check_record_bound = &check_record_bound;
      x.commit = [](db::StorageDb& d) { return db::Db::of(d).commit(); };
    });
  });
  return db::Hooks::current();
}

}  // namespace orvdb::db::system
