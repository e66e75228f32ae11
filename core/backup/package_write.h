// Writing package archives and reading only their manifest: the side of
// packages that makes and inspects archive files (the import side checks and
// unpacks them, package_archive.h).
//
// An archive appears under its name only when complete: it is written to
// "<target>.part" (created exclusively, mode 0600, a stale one from a crash
// removed first, never through a link), flushed to stable storage, renamed
// onto the target and the folder synced. A failed write removes the ".part"
// file and never touches the target.
//
// Errors: CONFLICT.package_attachment_changed (`sha256`) when a blob's size
// differs from the one expected, CONFLICT.package_source_changed when a file
// runs short while it is copied, I/O errors; `read_manifest` gives
// NOT_FOUND.package_file (`path`), INVALID.package_file (`detail`) and the
// manifest's own errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/package_manifest.h"
#include "core/store/error.h"
#include "engine/platform/fileutil.h"
#include "engine/value/crypto.h"

namespace orvalin::paket {

// Writes through an 8 KiB buffer into a file, feeding every byte into a
// running SHA-256 and counting it; `write_raw` bypasses hash and count.
class HashWriter {
 public:
  HashWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(8192); }
  Result<void> write(std::span<const uint8_t> bytes);
  Result<void> write_raw(std::span<const uint8_t> bytes);
  Result<void> flush();
  uint64_t count() const noexcept { return count_; }
  // The raw 32-byte digest of every hashed byte.
  std::vector<uint8_t> digest();

 private:
  Result<void> put(std::span<const uint8_t> bytes);

  int fd_;
  std::string path_;
  std::vector<uint8_t> buf_;
  orvdb::crypto::Sha256 sha_;
  uint64_t count_ = 0;
};

// One attachment to pack: its name (the SHA-256), the size it must have, and
// the blob's file.
struct AttachmentFile {
  std::string name;
  uint64_t size = 0;
  std::filesystem::path path;
};

// Writes one entry: kind, name, size and at most `size` bytes of `file`.
// CONFLICT.package_source_changed when the file holds fewer.
Result<void> entry_from_reader(HashWriter& w, uint8_t kind, std::string_view name, uint64_t size, int file);
// The archive's total size in bytes.
Result<uint64_t> write_archive(const std::filesystem::path& target, const Manifest& manifest,
                               const std::filesystem::path& content, const std::vector<AttachmentFile>& attachments);
// The manifest of an archive; nothing after its entry is read and the
// archive's digest is not checked.
Result<Manifest> read_manifest(const std::filesystem::path& archive);

}  // namespace orvalin::paket
