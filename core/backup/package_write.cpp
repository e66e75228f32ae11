/*
 * Builds an archive as a byte stream through HashWriter: a header, the manifest entry, the content
 * entry, one entry per attachment, an end marker and the digest of all of that. write_archive
 * wraps this in creating, syncing and renaming the file, while read_manifest walks the same layout
 * from the front and stops after the first entry. Sizes are written ahead of the data they
 * describe, so a source file must deliver exactly the announced number of bytes or the write
 * fails.
 */
#include "core/backup/package_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/backup/package_archive.h"
#include "engine/platform/fs.h"

namespace orvalin::paket {

using error::Error;
namespace fsys = std::filesystem;
namespace fileutil = orvdb::fileutil;

namespace {

constexpr size_t kBuf = 8192;

// Appends the lowest `bytes` bytes of n, most significant first: put_be(out, 258, 2) appends 1, 2.
// Higher bits are dropped, so n has to fit the width.
void put_be(std::vector<uint8_t>& out, uint64_t n, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// Takes lowercase hex digits only: '7' gives 7 and 'c' gives 99 - 97 + 10 = 12.
uint8_t nibble(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

Result<uint64_t> size_now(const fsys::path& path) {
  struct stat st {};
  if (orvdb::platform::fs().stat(path.c_str(), &st) != 0) return fail(Error::io_errno(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<fileutil::Fd> open_read(const fsys::path& path) {
  auto fd = fileutil::open_file(path.string(), O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(Error::from_engine(std::move(fd.error())));
  return std::move(*fd);
}

Result<void> fill(HashWriter& w, const Manifest& manifest, const fsys::path& content,
                  const std::vector<AttachmentFile>& attachments) {
  std::vector<uint8_t> head(kMagic.begin(), kMagic.end());
  put_be(head, kVersion, 2);
  ORV_TRY(w.write(head));
  ORV_ASSIGN(std::string json, manifest.to_val().to_json());
  std::vector<uint8_t> entry;
  // 11 is the fixed part of an entry's head: 1 byte kind, 2 bytes name length, 8 bytes size.
  entry.reserve(11 + kManifestName.size());
  entry.push_back(kKindManifest);
  put_be(entry, kManifestName.size(), 2);
  entry.insert(entry.end(), kManifestName.begin(), kManifestName.end());
  put_be(entry, json.size(), 8);
  ORV_TRY(w.write(entry));
  ORV_TRY(w.write(orvdb::crypto::as_bytes(json)));

  ORV_ASSIGN(uint64_t content_size, size_now(content));
  ORV_ASSIGN(fileutil::Fd cf, open_read(content));
  ORV_TRY(entry_from_reader(w, kKindContent, kContentName, content_size, cf.get()));
  for (const AttachmentFile& a : attachments) {
    ORV_ASSIGN(uint64_t size, size_now(a.path));
    // Compared before the entry's head is written, against the size the caller expected for this
    // blob.
    if (size != a.size) return fail(Error::msg("CONFLICT.package_attachment_changed", {{"sha256", a.name}}));
    ORV_ASSIGN(fileutil::Fd af, open_read(a.path));
    ORV_TRY(entry_from_reader(w, kKindAttachment, a.name, size, af.get()));
  }
  const uint8_t end = kEndMarker;
  ORV_TRY(w.write(std::span<const uint8_t>(&end, 1)));
  // The end marker is still hashed, but the digest can't cover itself, so it goes through
  // write_raw.
  ORV_TRY(w.write_raw(w.digest()));
  return w.flush();
}

}  // namespace

Result<void> HashWriter::put(std::span<const uint8_t> bytes) {
  // Buffered bytes must reach the file before the new ones. With 8000 bytes waiting and 500
  // arriving, the 8000 are flushed and the 500 start a new buffer; a span of 8192 or more then
  // goes straight to the file.
  if (buf_.size() + bytes.size() > kBuf) ORV_TRY(flush());
  if (bytes.size() >= kBuf) {
    auto wrote = fileutil::write_all(fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                     path_);
    if (!wrote) return fail(Error::from_engine(std::move(wrote.error())));
    return {};
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> HashWriter::write(std::span<const uint8_t> bytes) {
  sha_.update(bytes);
  count_ += bytes.size();
  return put(bytes);
}

Result<void> HashWriter::write_raw(std::span<const uint8_t> bytes) { return put(bytes); }

Result<void> HashWriter::flush() {
  if (buf_.empty()) return {};
  auto wrote = fileutil::write_all(fd_, std::string_view(reinterpret_cast<const char*>(buf_.data()), buf_.size()),
                                   path_);
  // Cleared before the result is looked at, so a later flush doesn't write the same bytes again
  // after a failure.
  buf_.clear();
  if (!wrote) return fail(Error::from_engine(std::move(wrote.error())));
  return {};
}

// Turns the hex text back into bytes, two digits at a time: "a5" becomes 10 << 4 | 5 = 165.
std::vector<uint8_t> HashWriter::digest() {
  const std::string hex = sha_.hex_digest();
  std::vector<uint8_t> out;
  out.reserve(32);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

Result<void> entry_from_reader(HashWriter& w, uint8_t kind, std::string_view name, uint64_t size, int file) {
  std::vector<uint8_t> head;
  head.reserve(11 + name.size());
  head.push_back(kind);
  put_be(head, name.size(), 2);
  head.insert(head.end(), name.begin(), name.end());
  put_be(head, size, 8);
  ORV_TRY(w.write(head));
  // At most 64 KiB, and at least one byte so that an empty file still has a valid buffer.
  std::vector<uint8_t> buf(static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(size, 65'536))));
  for (uint64_t left = size; left > 0;) {
    // Capped at what is left of the announced size, so a file that has grown since is cut there
    // and the next entry starts where a reader expects it.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    const ssize_t n = orvdb::platform::fs().read(file, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io_errno(errno));
    }
    // End of file while bytes are still owed: the size is already in the stream and can't be
    // corrected.
    if (n == 0) return fail(Error::msg("CONFLICT.package_source_changed"));
    ORV_TRY(w.write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))));
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

Result<uint64_t> write_archive(const fsys::path& target, const Manifest& manifest, const fsys::path& content,
                               const std::vector<AttachmentFile>& attachments) {
  const std::string part = target.string() + ".part";
  auto created = fileutil::create_exclusive(part, 0600);
  if (!created && created.error().io_error() && created.error().io_error()->code == EEXIST) {
    // Only an earlier write cut short leaves this name behind.
    orvdb::platform::fs().unlink(part.c_str());
    // Tried once more only; if the name is taken again, the write fails with that error.
    created = fileutil::create_exclusive(part, 0600);
  }
  if (!created) return fail(Error::from_engine(std::move(created.error())));
  fileutil::Fd fd = std::move(*created);
  uint64_t size = 0;
  auto written = [&]() -> Result<void> {
    HashWriter w(fd.get(), part);
    ORV_TRY(fill(w, manifest, content, attachments));
    // count() leaves out the raw digest, hence the 32: 1000 hashed bytes make a file of 1032.
    size = w.count() + 32;
    // Sync and close come before the rename, so the target name is given only to content whose
    // flush and close succeeded.
    auto synced = fileutil::sync_file(fd.get(), orvdb::platform::Durability::Fsync);
    if (!synced) return fail(Error::from_engine(std::move(synced.error())));
    auto closed = fd.close(part);
    if (!closed) return fail(Error::from_engine(std::move(closed.error())));
    auto renamed = fileutil::rename_file(part, target.string(), false);
    if (!renamed) return fail(Error::from_engine(std::move(renamed.error())));
    return {};
  }();
  if (!written) {
    fd.reset();
    orvdb::platform::fs().unlink(part.c_str());
    return fail(std::move(written.error()));
  }
  // The archive is complete under its name; a failed folder sync is reported.
  const std::string dir = fileutil::parent_dir(target.string());
  auto synced = fileutil::sync_dir(dir, orvdb::platform::Durability::Fsync);
  if (!synced) return fail(Error::from_engine(std::move(synced.error())));
  return size;
}

Result<Manifest> read_manifest(const fsys::path& archive) {
  auto fd = fileutil::open_file(archive.string(), O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(file_not_found(archive));
  HashReader r(std::move(*fd));
  // Four bytes of magic, two of version and the kind of the first entry, which has to be the
  // manifest.
  uint8_t head[7];
  ORV_ASSIGN(bool ok, r.read_exact(head));
  if (!ok) return fail(invalid_file("header"));
  if (std::string_view(reinterpret_cast<const char*>(head), 4) != kMagic ||
      get_be(std::span<const uint8_t>(head + 4, 2)) != kVersion || head[6] != kKindManifest)
    return fail(invalid_file("magic"));
  uint8_t len[2];
  ORV_ASSIGN(ok, r.read_exact(len));
  if (!ok) return fail(invalid_file("truncated"));
  // The name is read to get to the size behind it and isn't compared. Its two-byte length keeps
  // this allocation to 65535 bytes at most.
  std::string name(static_cast<size_t>(get_be(len)), '\0');
  ORV_ASSIGN(ok, r.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(name.data()), name.size())));
  if (!ok) return fail(invalid_file("truncated"));
  uint8_t size[8];
  ORV_ASSIGN(ok, r.read_exact(size));
  if (!ok) return fail(invalid_file("truncated"));
  return read_manifest_data(r, get_be(size));
}

}  // namespace orvalin::paket
