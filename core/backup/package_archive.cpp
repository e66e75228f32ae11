/*
 * Unpacks an archive in a single forward pass while checking it. `unpack` creates a work folder,
 * puts a guard on it and lets `unpack_into` pull the header, the entries and the trailer through
 * one `HashReader`, which hashes bytes as it hands them out. Each entry is checked against what
 * came before: the content needs a manifest, and an attachment needs the content and a listing in
 * the manifest. Only after the closing checks does the folder pass from the guard to an
 * `Unpacked`, whose destructor then removes it.
 */
#include "core/backup/package_archive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <utility>

#include "core/attach/attach.h"
#include "engine/platform/fs.h"
#include "engine/value/utf8.h"
#include "engine/value/val.h"

namespace orvalin::paket {

using error::Error;
namespace fsys = std::filesystem;
namespace fileutil = orvdb::fileutil;

Error invalid_file(std::string_view detail) {
  return Error::msg("INVALID.package_file", {{"detail", std::string(detail)}});
}

Error file_not_found(const fsys::path& path) { return Error::msg("NOT_FOUND.package_file", {{"path", path.string()}}); }

uint64_t get_be(std::span<const uint8_t> b) {
  uint64_t n = 0;
  // Each byte pushes the earlier ones up by eight bits: 0x01, 0x02 gives 0x0102, which is 258.
  // Input longer than 8 bytes would lose its leading bytes.
  for (uint8_t c : b) n = (n << 8) | c;
  return n;
}

namespace {

Error unexpected_eof() { return Error(orvdb::error::IoError::custom("unexpected end of file")); }

void remove_tree(const fsys::path& dir) {
  // An empty path means there is nothing to own: a moved-from `Unpacked` or a released guard. The
  // error_code overload is used because destructors call this and must not throw on a failed
  // removal.
  if (dir.empty()) return;
  std::error_code ec;
  fsys::remove_all(dir, ec);  // never follows a link inside
}

// Removes the work folder unless released.
struct FolderGuard {
  fsys::path dir;
  ~FolderGuard() { remove_tree(dir); }
};

// O_EXCL refuses any name that already exists, links included, so unpacking can't write into a
// file it did not create.
Result<fileutil::Fd> create_private(const fsys::path& target) {
  auto fd = fileutil::open_file(target.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return fail(Error(std::move(fd.error())));
  return std::move(*fd);
}

Result<void> write_bytes(int fd, std::span<const uint8_t> bytes, const fsys::path& target) {
  auto w = fileutil::write_all(fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                               target.string());
  if (!w) return fail(Error(std::move(w.error())));
  return {};
}

// Copies `size` bytes through `buf`, handing each piece to `seen`.
template <class F>
Result<void> copy_into(HashReader& reader, uint64_t size, const fsys::path& target, std::vector<uint8_t>& buf,
                       F&& seen) {
  ORV_ASSIGN(fileutil::Fd out, create_private(target));
  // `read` fills the whole request unless the file ends, so 150,000 bytes through a 65,536-byte
  // buffer arrive as 65,536, 65,536 and 18,928. Size 0 skips the loop and leaves an empty file. On
  // an error the partial file stays behind; during an unpack the folder guard clears it away.
  for (uint64_t left = size; left > 0;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    ORV_ASSIGN(size_t n, reader.read(std::span<uint8_t>(buf.data(), want)));
    if (n == 0) return fail(unexpected_eof());
    seen(std::span<const uint8_t>(buf.data(), n));
    ORV_TRY(write_bytes(out.get(), std::span<const uint8_t>(buf.data(), n), target));
    left -= n;
  }
  auto closed = out.close(target.string());
  if (!closed) return fail(Error(std::move(closed.error())));
  return {};
}

}  // namespace

// The source's `dir` is emptied explicitly, since a moved-from path has no guaranteed value and
// the source's destructor would otherwise be able to delete the folder that now belongs here.
Unpacked::Unpacked(Unpacked&& o) noexcept : manifest(std::move(o.manifest)), dir(std::exchange(o.dir, {})) {}

Unpacked& Unpacked::operator=(Unpacked&& o) noexcept {
  // Without this test a self-assignment would delete the very folder the object is keeping.
  if (this != &o) {
    remove_tree(dir);
    manifest = std::move(o.manifest);
    dir = std::exchange(o.dir, {});
  }
  return *this;
}

Unpacked::~Unpacked() { remove_tree(dir); }

// Call this only when the buffer is used up, as it discards whatever is left. A read of 0 bytes
// sets `eof_`, so later calls don't go back to the file; a read interrupted by a signal is
// repeated.
Result<void> HashReader::fill() {
  pos_ = 0;
  end_ = 0;
  for (;;) {
    const ssize_t n = orvdb::platform::fs().read(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    if (n == 0) eof_ = true;
    end_ = static_cast<size_t>(n);
    return {};
  }
}

// Hashing covers what is handed out, not what is buffered. In a 100-byte archive the first fill
// may already hold the 32 trailer bytes, yet only the 68 before them enter the hash. If a refill
// fails, bytes already taken from the buffer are not hashed, so the reader should be dropped after
// an error.
Result<size_t> HashReader::read_impl(std::span<uint8_t> out, bool hashed) {
  size_t got = 0;
  while (got < out.size()) {
    if (pos_ == end_) {
      if (eof_) break;
      ORV_TRY(fill());
      if (end_ == 0) break;
    }
    const size_t n = std::min(out.size() - got, end_ - pos_);
    std::copy_n(buf_.data() + pos_, n, out.data() + got);
    pos_ += n;
    got += n;
  }
  if (hashed && got > 0) sha_.update(std::span<const uint8_t>(out.data(), got));
  return got;
}

// An empty `out` gives true, which lets a zero-length name or manifest through to the later
// checks. When the result is false, the bytes that were there have still been consumed.
Result<bool> HashReader::read_exact(std::span<uint8_t> out, bool hashed) {
  ORV_ASSIGN(size_t n, read_impl(out, hashed));
  return n == out.size();
}

Result<fsys::path> work_dir(const std::optional<fsys::path>& base) {
  fsys::path parent;
  if (base) {
    parent = *base;
  } else {
    std::error_code ec;
    parent = fsys::temp_directory_path(ec);
    if (ec) return fail(Error::io_errno(ec.value()));
  }
  auto made = fileutil::create_dirs(parent.string(), 0700);
  if (!made) return fail(Error(std::move(made.error())));
  // mkdir tests and claims the name in one step, so two processes can't end up sharing a folder.
  // Only a name collision is retried, up to 16 times; other errors return at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    ORV_ASSIGN(orvdb::crypto::Bytes random, orvdb::crypto::random_bytes(8));
    fsys::path dir = parent / (std::string(kWorkPrefix) + orvdb::crypto::hex(random));
    if (orvdb::platform::fs().mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fail(Error::io_errno(errno));
  }
  return fail(Error::io_errno(EEXIST));
}

Result<void> copy_exact(HashReader& reader, uint64_t size, const fsys::path& target) {
  std::vector<uint8_t> buf(std::min<uint64_t>(size, 65'536));
  if (buf.empty()) buf.resize(1);
  return copy_into(reader, size, target, buf, [](std::span<const uint8_t>) {});
}

Result<std::string> copy_hashed(HashReader& reader, uint64_t size, const fsys::path& target) {
  // The buffer shrinks to the size of small attachments but keeps at least one byte. The local
  // hasher covers this entry alone, while the reader's own hash goes on over the whole archive.
  std::vector<uint8_t> buf(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(size, kCopyBytes))));
  orvdb::crypto::Sha256 own;
  ORV_TRY(copy_into(reader, size, target, buf, [&own](std::span<const uint8_t> b) { own.update(b); }));
  return own.hex_digest();
}

namespace {

// `kind` is filled in by the caller, which has to read that byte first to recognise the end
// marker, as no name or size follows it.
struct Header {
  uint8_t kind = 0;
  std::string name;
  uint64_t size = 0;
};

// Name length, name and size after the kind byte; false when cut short.
Result<bool> read_entry_head(HashReader& r, Header& h) {
  uint8_t len[2];
  ORV_ASSIGN(bool ok, r.read_exact(len));
  if (!ok) return false;
  // The length field has two bytes, so a name takes at most 65,535 bytes; 0x00, 0x0D announces 13.
  h.name.assign(static_cast<size_t>(get_be(len)), '\0');
  ORV_ASSIGN(ok, r.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(h.name.data()), h.name.size())));
  if (!ok) return false;
  uint8_t size[8];
  ORV_ASSIGN(ok, r.read_exact(size));
  if (!ok) return false;
  h.size = get_be(size);
  return true;
}

}  // namespace

Result<Manifest> read_manifest_data(HashReader& r, uint64_t size) {
  // Checked before the allocation, so an absurd size field can't claim memory.
  if (size > kManifestMax) return fail(invalid_file("manifest size"));
  std::string text(static_cast<size_t>(size), '\0');
  ORV_ASSIGN(bool ok, r.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size())));
  if (!ok) return fail(invalid_file("truncated"));
  if (!orvdb::utf8::valid(text)) return fail(invalid_file("manifest utf8"));
  auto value = orvdb::val::Val::from_json(text);
  if (!value) return fail(invalid_file("manifest json"));
  return Manifest::from_val(*value);
}

namespace {

Result<Manifest> unpack_into(const fsys::path& archive, const fsys::path& dir) {
  auto fd = fileutil::open_file(archive.string(), O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(file_not_found(archive));
  HashReader r(std::move(*fd));
  // Four bytes of magic followed by the two-byte version.
  uint8_t head[6];
  ORV_ASSIGN(bool ok, r.read_exact(head));
  if (!ok) return fail(invalid_file("header"));
  if (std::string_view(reinterpret_cast<const char*>(head), 4) != kMagic) return fail(invalid_file("magic"));
  if (get_be(std::span<const uint8_t>(head + 4, 2)) != kVersion) return fail(invalid_file("version"));
  const fsys::path blobs = dir / kAttachFolder;
  if (orvdb::platform::fs().mkdir(blobs.c_str(), 0700) != 0) return fail(Error::io_errno(errno));

  std::optional<Manifest> manifest;
  bool content = false;
  std::map<std::string, uint64_t> sizes;  // listed attachments
  std::vector<std::string> done;
  for (;;) {
    // The end marker is read through the hash like any other byte, so the trailer's digest covers
    // it as well.
    uint8_t kind = 0;
    ORV_ASSIGN(ok, r.read_exact(std::span<uint8_t>(&kind, 1)));
    if (!ok) return fail(invalid_file("truncated"));
    if (kind == kEndMarker) break;
    Header head;
    head.kind = kind;
    ORV_ASSIGN(ok, read_entry_head(r, head));
    if (!ok) return fail(invalid_file("truncated"));
    const Header* h = &head;
    // The kind byte alone decides where data goes. For the manifest and the content the name is
    // only checked for valid UTF-8; for an attachment it must match the manifest before it becomes
    // a path.
    if (!orvdb::utf8::valid(h->name)) return fail(invalid_file("entry name"));
    if (kind == kKindManifest) {
      if (manifest) return fail(invalid_file("entry order"));
      ORV_ASSIGN(Manifest m, read_manifest_data(r, h->size));
      for (const AttachEntry& a : m.attachments) sizes.emplace(a.sha256, a.size);
      manifest = std::move(m);
    } else if (kind == kKindContent) {
      if (!manifest || content) return fail(invalid_file("entry order"));
      if (!copy_exact(r, h->size, dir / kContentName)) return fail(invalid_file("truncated"));
      content = true;
    } else if (kind == kKindAttachment) {
      if (!content) return fail(invalid_file("entry order"));
      auto listed = sizes.find(h->name);
      if (listed == sizes.end()) return fail(invalid_file("attachment not listed"));
      // The size is compared before anything is written. A second entry with the same name is
      // refused here too, under the same detail.
      if (listed->second != h->size || std::find(done.begin(), done.end(), h->name) != done.end())
        return fail(invalid_file("attachment size"));
      // The name is one the manifest checked: 64 lower-case hex digits.
      auto digest = copy_hashed(r, h->size, blobs / h->name);
      if (!digest) return fail(invalid_file("truncated"));
      if (*digest != h->name) return fail(Error::msg("CONFLICT.package_attachment_checksum", {{"sha256", h->name}}));
      done.push_back(h->name);
    } else {
      return fail(invalid_file("entry order"));
    }
  }
  // Taken before the trailer is read, and the trailer itself is read unhashed, because the stored
  // digest covers only the bytes in front of it.
  const std::string digest = r.digest();
  uint8_t trailer[32];
  ORV_ASSIGN(ok, r.read_exact(trailer, false));
  if (!ok) return fail(invalid_file("truncated"));
  if (orvdb::crypto::hex(trailer) != digest) return fail(Error::msg("CONFLICT.package_checksum"));
  // Asks for one more byte: getting it means that data follows the trailer.
  uint8_t extra = 0;
  ORV_ASSIGN(size_t more, r.read_raw(std::span<uint8_t>(&extra, 1)));
  if (more != 0) return fail(invalid_file("trailing bytes"));
  if (!manifest) return fail(invalid_file("manifest missing"));
  // Comparing counts is enough, because `done` holds only listed names and none of them twice.
  if (!content || done.size() < manifest->attachments.size()) return fail(invalid_file("incomplete"));
  return std::move(*manifest);
}

}  // namespace

Result<Unpacked> unpack(const fsys::path& archive, const std::optional<fsys::path>& base) {
  ORV_ASSIGN(fsys::path dir, work_dir(base));
  FolderGuard guard{dir};
  ORV_ASSIGN(Manifest m, unpack_into(archive, dir));
  // Released only once everything has been checked. A guard still holding the path would delete
  // the folder on return, under the `Unpacked` that now owns it.
  guard.dir.clear();
  return Unpacked(std::move(m), std::move(dir));
}

}  // namespace orvalin::paket
