/*
 * Keeps attachment contents in a folder tree addressed by SHA-256 and converts their records to
 * and from JSON values. Incoming bytes gather in a parts folder; import, chunked upload and
 * adoption all end in settle, which makes the file read-only and renames it to its final place.
 * What settle gets must already be synced and must match the digest, since it does not hash. Named
 * copies lie beside the content, as hard links where possible. The state is in the file system, so
 * each call looks there anew to see what is present.
 */
#include "core/attach/attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/store/export_report.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"
#include "engine/value/crypto.h"
#include "engine/value/unicode.h"

namespace orvalin::store::attach {

namespace fsys = std::filesystem;
using orvdb::val::Val;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr std::string_view kContent = "_inhalt";
constexpr std::string_view kParts = "_teile";

orvdb::platform::Fs& fs() { return orvdb::platform::fs(); }

// Must run before another call can change errno. EIO stands in when errno is 0, so a failure is
// never reported with code 0.
error::Error io_error() { return error::Error::io_errno(errno ? errno : EIO); }

// An open descriptor, closed when dropped.
struct File {
  int fd = -1;
  File() = default;
  explicit File(int f) : fd(f) {}
  // The source is left with -1, so just one of the two objects closes the descriptor.
  File(File&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) fs().close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~File() {
    if (fd >= 0) fs().close(fd);
  }
  // Closes now, reporting a failing close.
  Result<void> close() {
    // The descriptor is given up before the call, so the destructor does not close it again even
    // if this close fails; the number may belong to another file by then.
    const int f = std::exchange(fd, -1);
    if (f >= 0 && fs().close(f) != 0) return fail(io_error());
    return {};
  }
};

// Starts over when a signal interrupts the call. O_CLOEXEC is added for each caller, so programs
// started later do not inherit the descriptor.
Result<File> open_at(const fsys::path& p, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = fs().open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_error());
  return File(fd);
}

// May deliver fewer than n bytes; 0 means the end of the file. Callers advance the offset
// themselves, as pread leaves the file position alone.
Result<size_t> read_some(int fd, uint8_t* buf, size_t n, uint64_t off) {
  for (;;) {
    const ssize_t r = fs().pread(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return fail(io_error());
  }
}

// One write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
// other 6. After an error, what was already written stays in the file.
Result<void> write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = fs().write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(io_error());
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<void> sync(int fd) {
  if (fs().fsync(fd) != 0) return fail(io_error());
  return {};
}

// Syncing the folder makes a rename inside it last through a crash; syncing the file alone would
// not cover its name.
Result<void> sync_dir(const fsys::path& dir) {
  ORV_ASSIGN(File d, open_at(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  ORV_TRY(sync(d.fd));
  return d.close();
}

bool is_regular(const fsys::path& p, uint64_t* size = nullptr) {
  struct stat st {};
  // lstat does not follow links, so a link to a regular file answers false, as a missing file
  // does. The size is set only on true.
  if (fs().lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void unlink_quiet(const fsys::path& p) { fs().unlink(p.c_str()); }

Result<void> invalid_sha() { return fail(error::Error::msg("INVALID.sha256")); }

std::string_view last_component(std::string_view name) {
  // Both separators count, whatever the platform: "C:\docs\a.txt" gives "a.txt", and "docs/" gives
  // an empty name.
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}


std::string str_of(const Val* v) {
  const std::string* s = v ? v->if_str() : nullptr;
  return s ? *s : std::string();
}

// The fields every reading shares; the id is the caller's.
Attachment fields_of(const Val& v) {
  // A field that is absent or of the wrong type becomes an empty string or 0 rather than failing
  // the record. An anchor of 0 reads as no anchor.
  Attachment a;
  a.name = str_of(v.get("name"));
  a.sha256 = str_of(v.get("sha256"));
  a.user = str_of(v.get("user"));
  a.size = u64_field(v.get("size")).value_or(0);
  a.ts_ms = u64_field(v.get("ts_ms")).value_or(0);
  if (std::optional<uint64_t> anchor = u64_field(v.get("anchor")); anchor && *anchor > 0) a.anchor = anchor;
  return a;
}

// Lower case and without the dot, because is_executable_name lowers a suffix before comparing.
constexpr std::string_view kProgramSuffixes[] = {
    "exe", "com",     "bat",  "cmd",     "ps1",      "psm1", "vbs",  "vbe", "js",   "jse",     "wsf", "wsh",
    "msi", "msp",     "msc",  "scr",     "pif",      "lnk",  "url",  "hta", "cpl",  "jar",     "reg", "inf",
    "scf", "appref-ms", "app", "command", "tool",    "pkg",  "mpkg", "dmg", "workflow", "terminal", "sh", "bash",
    "zsh", "csh",     "py",   "pyw",     "pl",       "rb",   "desktop", "run", "bin", "appimage", "deb", "rpm"};
// Adding or removing a suffix needs this number changed as well.
static_assert(std::size(kProgramSuffixes) == 48);

}  // namespace

// ---- Records ----

std::string Attachment::to_cell() const {
  // The id is not written into the cell, so from_cell has to be given it. The "f" entry is what
  // from_cell checks before it accepts a text.
  Val v = Val::dict();
  v.set("anchor", anchor ? Val(*anchor) : Val());
  v.set("f", Val(std::string(kFormat)));
  v.set("name", Val(name));
  v.set("sha256", Val(sha256));
  v.set("size", Val(size));
  v.set("ts_ms", Val(ts_ms));
  v.set("user", Val(user));
  // A value that cannot be written as JSON comes out as an empty string.
  auto text = v.to_json();
  return text ? std::move(*text) : std::string();
}

std::optional<Attachment> Attachment::from_cell(uint64_t id, std::string_view text) {
  auto v = Val::from_json(text);
  if (!v || !v->is_dict()) return std::nullopt;
  const Val* f = v->get("f");
  if (!f || !f->if_str() || *f->if_str() != kFormat) return std::nullopt;
  Attachment a = fields_of(*v);
  a.id = id;
  return a;
}

Val Attachment::to_val() const {
  // Unlike the cell form this one carries the id and no format mark, and from_val refuses a value
  // whose id is missing or no integer.
  Val v = Val::dict();
  v.set("id", Val(id));
  v.set("name", Val(name));
  v.set("size", Val(size));
  v.set("sha256", Val(sha256));
  v.set("anchor", anchor ? Val(*anchor) : Val());
  v.set("user", Val(user));
  v.set("ts_ms", Val(ts_ms));
  return v;
}

std::optional<Attachment> Attachment::from_val(const Val& v) {
  if (!v.is_dict()) return std::nullopt;
  const std::optional<uint64_t> id = u64_field(v.get("id"));
  if (!id) return std::nullopt;
  Attachment a = fields_of(v);
  a.id = *id;
  return a;
}

std::optional<uint64_t> u64_field(const Val* v) {
  // Accepts a null pointer, so the result of a lookup can be passed straight in. Strings and
  // non-integer numbers give nothing.
  if (!v || !(v->is_int() || v->is_bigint())) return std::nullopt;
  const std::optional<orvdb::nat::Nat> n = v->as_nat();
  if (!n) return std::nullopt;
  return n->to_u64();
}

// ---- Names and hashing ----

bool valid_sha(std::string_view sha) noexcept {
  // Only lower-case hex passes, so a digest has one spelling and thus one folder. It also keeps
  // separators and dots out of the paths built from it, which is why the public Blobs methods
  // check it first.
  return sha.size() == 64 &&
         std::all_of(sha.begin(), sha.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> clean_name(std::string_view name) {
  // The tests below look at the sanitized name, since that is the one used on disk. The content's
  // own file name is refused because named copies lie in the same folder and would collide with
  // it.
  std::string cleaned = export_::sanitize(last_component(name));
  if (cleaned.empty() || cleaned == "." || cleaned == kContent)
    return fail(error::Error::msg("INVALID.file_name", {{"name", std::string(name)}}));
  return cleaned;
}

bool is_executable_name(std::string_view name) {
  // Trailing dots and blanks are dropped first, so "setup.exe. " is judged as "setup.exe".
  std::string_view s = last_component(name);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  // Goes through the suffixes from right to left, not just the last: "a.exe.txt" tries "txt", then
  // "exe", and answers true. A dot at position 0 ends the loop, as dot - 1 would wrap.
  for (size_t dot = s.rfind('.'); dot != std::string_view::npos; dot = dot == 0 ? std::string_view::npos : s.rfind('.', dot - 1)) {
    std::string suffix(s.substr(dot + 1));
    for (char& c : suffix)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view known : kProgramSuffixes)
      if (suffix == known) return true;
  }
  return false;
}

bool same_name(std::string_view a, std::string_view b) {
  // " Plan.PDF" and "plan.pdf " count as the same name.
  return orvdb::unicode::lower(orvdb::unicode::trim_white_space(a)) ==
         orvdb::unicode::lower(orvdb::unicode::trim_white_space(b));
}

Result<std::string> hash_file(const fsys::path& path) {
  ORV_ASSIGN(File f, open_at(path, O_RDONLY));
  orvdb::crypto::Sha256 h;
  orvdb::fileutil::PieceBuffer buf(f.fd);
  // The offset grows by what was really read, so short reads do no harm, and memory use does not
  // grow with the file.
  for (uint64_t off = 0;;) {
    ORV_ASSIGN(size_t n, read_some(f.fd, buf.data(), buf.size(), off));
    if (n == 0) break;
    h.update(std::span<const uint8_t>(buf.data(), n));
    off += n;
  }
  return h.hex_digest();
}

// ---- Blob store ----

fsys::path Blobs::sha_dir(std::string_view sha) const {
  // A digest starting with "ab12" lies under "ab", in a folder named by the full digest.
  return root_ / std::string(sha.substr(0, std::min<size_t>(2, sha.size()))) / std::string(sha);
}

fsys::path Blobs::part(std::string_view sha) const { return root_ / std::string(kParts) / (std::string(sha) + ".part"); }

// The digest is checked before it becomes a path. A link or folder in the content's place does not
// count as present.
bool Blobs::has(std::string_view sha) const { return valid_sha(sha) && is_regular(sha_dir(sha) / kContent); }

std::optional<fsys::path> Blobs::content(std::string_view sha) const {
  if (!has(sha)) return std::nullopt;
  return sha_dir(sha) / kContent;
}

uint64_t Blobs::partial(std::string_view sha) const {
  // The size of the partial file is also the offset write_chunk expects next; 0 means starting
  // from the beginning.
  uint64_t size = 0;
  if (!valid_sha(sha) || !is_regular(part(sha), &size)) return 0;
  return size;
}

Result<void> Blobs::ensure_dir(const fsys::path& dir) const {
  // The root's own parents may be anywhere (and links); from the root down
  // every level is private and never reached through a link.
  if (const fsys::path parent = root_.parent_path(); !parent.empty()) {
    auto made = orvdb::fileutil::create_dirs(parent.string());
    if (!made) return fail(std::move(made.error()));
  }
  fsys::path at = root_;
  // For the parts folder this is the single piece "_teile"; for the root itself it is ".", which
  // the loop skips.
  const fsys::path rel = dir.lexically_relative(root_);
  std::vector<fsys::path> levels{root_};
  for (const fsys::path& piece : rel) {
    if (piece == ".") continue;
    at /= piece;
    levels.push_back(at);
  }
  for (const fsys::path& level : levels) {
    // Creating first and looking afterwards also copes with another process making the same folder
    // at that moment.
    if (fs().mkdir(level.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return fail(io_error());
    struct stat st {};
    // lstat rather than stat: a link to a folder must fail here with ENOTDIR.
    if (fs().lstat(level.c_str(), &st) != 0) return fail(io_error());
    if (!S_ISDIR(st.st_mode)) return fail(error::Error::io_errno(ENOTDIR));
  }
  return {};
}

Result<void> Blobs::copy_to_new(const fsys::path& src, const fsys::path& dst) const {
  // A regular file only, read to the size it has now: blobs are copied out
  // of backup folders, where anything may have been put in their place.
  auto in = orvdb::fileutil::open_regular(src.string());
  if (!in) return fail(error::Error::from_engine(std::move(in.error())));
  // O_EXCL makes sure the file is a new one, so nothing already there is written through. Only
  // EEXIST leads to a second try, and just once.
  auto out = open_at(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!out && out.error().is<error::Error::Io>() && out.error().get_if<error::Error::Io>()->io.code == EEXIST) {
    unlink_quiet(dst);  // a leftover of an interrupted copy
    out = open_at(dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  }
  if (!out) return fail(std::move(out.error()));
  // Gathers every failure of reading, writing, syncing and closing into one result, so the
  // half-written target is removed in a single place.
  auto copy = [&]() -> Result<void> {
    uint64_t off = 0;
    auto copied = orvdb::fileutil::read_pieces(*in, src.string(), [&](const uint8_t* p, size_t n) -> orvdb::Result<void> {
      ORV_TRY(orvdb::fileutil::pwrite_all(out->fd, p, n, off));
      off += n;
      return {};
    });
    if (!copied) return fail(error::Error::from_engine(std::move(copied.error())));
    ORV_TRY(sync(out->fd));
    return out->close();
  }();
  if (!copy) unlink_quiet(dst);
  return copy;
}

Result<std::pair<std::string, uint64_t>> Blobs::import_file(const fsys::path& src) {
  const fsys::path parts = root_ / std::string(kParts);
  ORV_TRY(ensure_dir(parts));
  // The digest is known only after the last byte was read, so the file needs a random name until
  // then.
  ORV_ASSIGN(Bytes rnd, orvdb::crypto::random_bytes(8));
  const fsys::path tmp = parts / ("eingang-" + orvdb::crypto::hex(rnd) + ".part");
  ORV_ASSIGN(File in, open_at(src, O_RDONLY));
  ORV_ASSIGN(File out, open_at(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  orvdb::crypto::Sha256 h;
  uint64_t total = 0;
  auto copy = [&]() -> Result<void> {
    orvdb::fileutil::PieceBuffer buf(in.fd);
    for (;;) {
      // total serves both as the read offset and as the size returned at the end.
      ORV_ASSIGN(size_t n, read_some(in.fd, buf.data(), buf.size(), total));
      if (n == 0) break;
      h.update(std::span<const uint8_t>(buf.data(), n));
      ORV_TRY(write_all(out.fd, buf.data(), n));
      total += n;
    }
    ORV_TRY(sync(out.fd));
    return out.close();
  }();
  if (!copy) {
    unlink_quiet(tmp);
    return fail(std::move(copy.error()));
  }
  std::string sha = h.hex_digest();
  // If the same content is already stored, settle drops the new file, so importing it twice keeps
  // one blob.
  ORV_TRY(settle(sha, tmp));
  return std::pair<std::string, uint64_t>(std::move(sha), total);
}

Result<Bytes> Blobs::read_chunk(std::string_view sha, uint64_t offset, uint64_t max) const {
  if (!valid_sha(sha)) return fail(error::Error::msg("INVALID.sha256"));
  auto f = open_at(sha_dir(sha) / kContent, O_RDONLY | O_NOFOLLOW);
  if (!f) return fail(error::Error::msg("NOT_FOUND.attachment_file"));
  // The buffer is capped at kChunkMax, however much the caller asks for.
  Bytes out(static_cast<size_t>(std::min(max, kChunkMax)));
  size_t got = 0;
  // Short reads are topped up, so fewer bytes than the buffer holds mean the end was reached:
  // offset 8 in a 10-byte blob with max 4 returns 2 bytes, and an offset at the end returns none.
  while (got < out.size()) {
    ORV_ASSIGN(size_t n, read_some(f->fd, out.data() + got, out.size() - got, offset + got));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

Result<bool> Blobs::write_chunk(std::string_view sha, uint64_t size, uint64_t offset, std::span<const uint8_t> bytes,
                               bool prove) {
  if (!valid_sha(sha)) return fail(error::Error::msg("INVALID.sha256"));
  // With prove set, a blob already present does not end the call: the sender still has to deliver
  // bytes that hash to the digest.
  if (!prove && has(sha)) return true;
  ORV_TRY(ensure_dir(root_ / std::string(kParts)));
  const fsys::path p = part(sha);
  uint64_t have = 0;
  if (!is_regular(p, &have)) {
    struct stat st {};
    // Something else under that name (a link, a folder) is no partial file.
    if (fs().lstat(p.c_str(), &st) == 0) return fail(error::Error::io_errno(EEXIST));
    have = 0;
  }
  // Offset 0 starts over and drops what was collected. Otherwise the chunk must join on exactly:
  // with 100 bytes present, offset 60 is refused and the error names 100, where the sender can go
  // on.
  if (offset == 0 && have > 0) {
    if (fs().unlink(p.c_str()) != 0) return fail(io_error());
  } else if (offset != have) {
    return fail(error::Error::msg("CONFLICT.chunk_offset", {{"have", std::to_string(have)}}));
  }
  // The order matters: size - offset is computed only once offset is known not to exceed size, so
  // it cannot wrap.
  if (offset > size || bytes.size() > size - offset) return fail(error::Error::msg("INVALID.chunk_beyond_size"));
  // O_APPEND writes at the end of the partial file, which the check above has tied to offset.
  ORV_ASSIGN(File f, open_at(p, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
  ORV_TRY(write_all(f.fd, bytes.data(), bytes.size()));
  if (offset + bytes.size() < size) {
    ORV_TRY(f.close());
    return false;
  }
  // Earlier chunks were not synced one by one; this call covers the whole file before it is
  // settled.
  ORV_TRY(sync(f.fd));
  ORV_TRY(f.close());
  // The whole file is read back, since its chunks may have come from many calls. On a mismatch it
  // is removed, so the next upload begins at 0.
  ORV_ASSIGN(std::string digest, hash_file(p));
  if (digest != sha) {
    unlink_quiet(p);
    return fail(error::Error::msg("CONFLICT.checksum"));
  }
  ORV_TRY(settle(sha, p));
  return true;
}

// Takes the file over: on success nothing is left under its old name, either because it was moved
// or because the blob was already there.
Result<void> Blobs::settle(std::string_view sha, const fsys::path& file) {
  if (!valid_sha(sha)) return invalid_sha();
  if (has(sha)) {
    unlink_quiet(file);
    return {};
  }
  const fsys::path dir = sha_dir(sha);
  ORV_TRY(ensure_dir(dir));
  {
    // Named copies are hard links handed to other programs: one that saves
    // in place must not rewrite the content every record shares.
    ORV_ASSIGN(File f, open_at(file, O_RDONLY | O_NOFOLLOW));
    // Done before the rename, so the content is already read-only when it appears under its final
    // name.
    if (fs().fchmod(f.fd, 0400) != 0) return fail(io_error());
    ORV_TRY(f.close());
  }
  // The rename happens in one step: a reader finds no content or the complete one, never a part.
  if (fs().rename(file.c_str(), (dir / kContent).c_str()) != 0) return fail(io_error());
  // A record naming the blob is committed right after: the name must last.
  return sync_dir(dir);
}

Result<void> Blobs::adopt(std::string_view sha, const fsys::path& src) {
  if (!valid_sha(sha)) return invalid_sha();
  // When the blob is already here, src is not even opened.
  if (has(sha)) return {};
  const fsys::path parts = root_ / std::string(kParts);
  ORV_TRY(ensure_dir(parts));
  // A name fixed by the digest lets copy_to_new find and replace what an interrupted copy left.
  // Its ending differs from that of an upload's partial file, so partial() does not take it for
  // one.
  const fsys::path tmp = parts / (std::string(sha) + ".kopie");
  ORV_TRY(copy_to_new(src, tmp));
  auto settled = settle(sha, tmp);
  if (!settled) unlink_quiet(tmp);
  return settled;
}

Result<fsys::path> Blobs::path(std::string_view sha, std::string_view name) {
  if (!valid_sha(sha)) return fail(error::Error::msg("INVALID.sha256"));
  if (!has(sha)) return fail(error::Error::msg("NOT_FOUND.attachment_not_here"));
  ORV_ASSIGN(std::string cleaned, clean_name(name));
  const fsys::path dir = sha_dir(sha);
  const fsys::path target = dir / cleaned;
  struct stat st {};
  // A second request for the same name ends here and gets the file made by the first.
  if (fs().lstat(target.c_str(), &st) == 0) {
    // Only a regular file is handed out; a link planted there is not.
    if (!S_ISREG(st.st_mode)) return fail(error::Error::io_errno(S_ISLNK(st.st_mode) ? ELOOP : EEXIST));
    return target;
  }
  // A link takes no further space for the content. Where linking fails, for instance on a file
  // system without hard links, a real copy is made.
  if (fs().link((dir / kContent).c_str(), target.c_str()) == 0) return target;
  ORV_TRY(copy_to_new(dir / kContent, target));
  return target;
}

void Blobs::remove(std::string_view sha) {
  // This check guards more than the file name: an empty digest would make sha_dir name the root,
  // and the whole store would be deleted.
  if (!valid_sha(sha)) return;
  std::error_code ec;
  // Takes the content and the named copies beside it; the partial file lies elsewhere and goes
  // separately. Errors are dropped, so the caller is not told if something stayed.
  fsys::remove_all(sha_dir(sha), ec);
  unlink_quiet(part(sha));
}

}  // namespace orvalin::store::attach
