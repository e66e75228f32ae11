// The package archive file: its byte layout, and the checking reader that
// unpacks a whole archive into a private work folder.
//
// Layout (integers unsigned, big-endian): "OVLP", version 1 (2 bytes), the
// manifest entry, the content entry, one entry per attachment, the end
// marker 0xFF, then the SHA-256 of every byte before it (32 bytes, raw). An
// entry is kind (1 byte: 1 manifest, 2 content, 3 attachment), name length
// (2), name, data size (8), data.
//
// Unpacking streams every byte once through fixed buffers; only the manifest
// (at most 64 MiB) is held in memory. Entry names from the archive never
// become paths except attachment names that the manifest lists (64 hex
// digits). The work folder is made exclusively with mode 0700 under a random
// name, its files 0600, and no link is followed inside it. A failed unpack
// leaves no work folder behind; an `Unpacked` removes its folder when dropped.
//
// Errors: INVALID.package_file (`detail`: "header", "magic", "version",
// "truncated", "entry name", "entry order", "manifest size", "manifest utf8",
// "manifest json", "attachment not listed", "attachment size", "trailing
// bytes", "manifest missing", "incomplete"), NOT_FOUND.package_file
// (`path`), CONFLICT.package_checksum, CONFLICT.package_attachment_checksum
// (`sha256`), INVALID.package_manifest (`detail`), and I/O errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/package_manifest.h"
#include "core/store/error.h"
#include "engine/platform/fileutil.h"
#include "engine/value/crypto.h"

namespace orvalin::paket {

inline constexpr std::string_view kMagic = "OVLP";
inline constexpr uint16_t kVersion = 1;
inline constexpr uint8_t kKindManifest = 1, kKindContent = 2, kKindAttachment = 3, kEndMarker = 0xFF;
inline constexpr uint64_t kManifestMax = 67'108'864;
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kContentName = "inhalt.orvx";
inline constexpr std::string_view kAttachFolder = "anhaenge";
inline constexpr std::string_view kWorkPrefix = "orvalin-paket-";
inline constexpr size_t kBufferBytes = 8192;
inline constexpr size_t kCopyBytes = 1'048'576;

// INVALID.package_file with the detail.
error::Error invalid_file(std::string_view detail);
// NOT_FOUND.package_file with the path as text.
error::Error file_not_found(const std::filesystem::path& path);

// A checked, unpacked archive. Owns its work folder: dropping the value
// removes the folder with everything in it (failures are ignored).
class Unpacked {
 public:
  Unpacked(Manifest manifest, std::filesystem::path dir) : manifest(std::move(manifest)), dir(std::move(dir)) {}
  Unpacked(Unpacked&& o) noexcept;
  Unpacked& operator=(Unpacked&& o) noexcept;
  Unpacked(const Unpacked&) = delete;
  Unpacked& operator=(const Unpacked&) = delete;
  ~Unpacked();

  std::filesystem::path content() const { return dir / kContentName; }
  std::filesystem::path blob(std::string_view sha) const { return dir / kAttachFolder / sha; }

  Manifest manifest;
  std::filesystem::path dir;  // empty once moved from
};

// Reads a file through an 8 KiB buffer, feeding what it hands out into a
// running SHA-256. `read_raw` bypasses the hash (for the trailer).
class HashReader {
 public:
  explicit HashReader(orvdb::fileutil::Fd fd) : fd_(std::move(fd)), buf_(kBufferBytes) {}
  // Up to out.size() bytes; 0 only at the end of the file.
  Result<size_t> read(std::span<uint8_t> out) { return read_impl(out, true); }
  Result<size_t> read_raw(std::span<uint8_t> out) { return read_impl(out, false); }
  // Fills `out` completely: true, or the file ended first: false.
  Result<bool> read_exact(std::span<uint8_t> out, bool hashed = true);
  // The digest of every hashed byte so far (the hasher starts afresh).
  std::string digest() { return sha_.hex_digest(); }

 private:
  Result<size_t> read_impl(std::span<uint8_t> out, bool hashed);
  Result<void> fill();

  orvdb::fileutil::Fd fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  orvdb::crypto::Sha256 sha_;
};

// A fresh, empty folder "orvalin-paket-" + 16 random hex digits in `base`
// (created with its parents when missing) or in the system's temporary
// folder: made exclusively, mode 0700; a name that exists draws anew.
Result<std::filesystem::path> work_dir(const std::optional<std::filesystem::path>& base);
// Copies exactly `size` bytes into a new file (0600, never through a link);
// an I/O error "unexpected end of file" when the reader ends first.
Result<void> copy_exact(HashReader& reader, uint64_t size, const std::filesystem::path& target);
// The same through a 1 MiB buffer, returning the SHA-256 of the copied bytes.
Result<std::string> copy_hashed(HashReader& reader, uint64_t size, const std::filesystem::path& target);
// Checks and unpacks the whole archive into a new work folder.
Result<Unpacked> unpack(const std::filesystem::path& archive, const std::optional<std::filesystem::path>& base);

// Big-endian reading of the fixed-width fields.
uint64_t get_be(std::span<const uint8_t> b);
// The manifest entry's data of `size` bytes, checked: "manifest size",
// "truncated", "manifest utf8", "manifest json", then the manifest's own
// check.
Result<Manifest> read_manifest_data(HashReader& reader, uint64_t size);

}  // namespace orvalin::paket
