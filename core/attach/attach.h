// Room core/attach: attachments: their record cells, the blob store, file-
// name rules.
// May use: the engine, core/store.
//
// Attachments: the record cell that names a file attached to a u-Bahn (or to
// one anchor of it), and the content-addressed blob store beside the
// database that holds each content once per SHA-256 ("anhaenge"). Also the
// file-name rules (cleaning, programs and scripts, equality) and file hashing.
//
// The blob store takes no lock of its own; its caller serialises use. Content
// becomes visible only by a rename of a finished, synced, read-only file to
// "_inhalt", so no operation leaves a half-written content; partial
// transfers live in "_teile" and survive restarts. Folders are created 0700
// and files 0600; nothing under the root is opened through a symbolic link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store/error.h"
#include "engine/value/val.h"

namespace orvalin::store::attach {

// Record cells lie at v = kRecordBase + id, lane NL, of their u-Bahn.
inline constexpr uint64_t kRecordBase = 1'000'000;
inline constexpr uint64_t kRecordLast = 90'999'999;
inline constexpr uint64_t kMaxId = 89'999'999;
inline constexpr std::string_view kFormat = "orvalin-attach-1";
// Largest piece read_chunk hands out.
inline constexpr uint64_t kChunkMax = 4'194'304;
// The blob store's folder beside the database.
inline constexpr std::string_view kBlobFolder = "anhaenge";

struct Attachment {
  uint64_t id = 0;
  std::string name;
  uint64_t size = 0;
  std::string sha256;
  std::optional<uint64_t> anchor;  // never 0
  std::string user;
  uint64_t ts_ms = 0;

  // JSON object with sorted keys; the id follows from the cell's v.
  std::string to_cell() const;
  // None for text that is not a record of this format.
  static std::optional<Attachment> from_cell(uint64_t id, std::string_view text);
  // {"id", "name", "size", "sha256", "anchor", "user", "ts_ms"}.
  orvdb::val::Val to_val() const;
  // None without a non-negative integer "id".
  static std::optional<Attachment> from_val(const orvdb::val::Val& v);

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// A non-negative integer of 64 bits, else none: how records and the upload
// queue read their numbers.
std::optional<uint64_t> u64_field(const orvdb::val::Val* v);
// An anchor of 0 counts as absent.
inline std::optional<uint64_t> anchor_or_none(std::optional<uint64_t> anchor) noexcept {
  if (anchor && *anchor == 0) return std::nullopt;
  return anchor;
}

// 64 lower-case hex digits.
bool valid_sha(std::string_view sha) noexcept;
// The last path component, made safe; "INVALID.file_name" (name) when
// nothing usable is left or it is "_inhalt".
Result<std::string> clean_name(std::string_view name);
// Whether the name ends in a suffix of a program or script.
bool is_executable_name(std::string_view name);
// Equal after trimming white space and lower-casing.
bool same_name(std::string_view a, std::string_view b);
// SHA-256 of a file as 64 lower-case hex digits; I/O errors.
Result<std::string> hash_file(const std::filesystem::path& path);

class Blobs {
 public:
  explicit Blobs(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const noexcept { return root_; }

  std::filesystem::path sha_dir(std::string_view sha) const;
  std::filesystem::path part(std::string_view sha) const;
  // "_inhalt" is a regular file; false for an invalid sha.
  bool has(std::string_view sha) const;
  std::optional<std::filesystem::path> content(std::string_view sha) const;
  // Bytes of the partial transfer; 0 without one or for an invalid sha.
  uint64_t partial(std::string_view sha) const;

  // Copies a local file in under its digest: (sha, size).
  Result<std::pair<std::string, uint64_t>> import_file(const std::filesystem::path& src);
  // At most min(max, kChunkMax) bytes from offset. "INVALID.sha256",
  // "NOT_FOUND.attachment_file".
  Result<std::vector<uint8_t>> read_chunk(std::string_view sha, uint64_t offset, uint64_t max) const;
  // Appends one chunk of a transfer of `size` bytes; true once the blob is
  // present. "INVALID.sha256", "CONFLICT.chunk_offset" (have),
  // "INVALID.chunk_beyond_size", "CONFLICT.checksum" (the partial file is
  // gone then); I/O errors. With `prove`, a present blob is no shortcut:
  // the bytes are received and checked like new content (a caller proving
  // it holds the content).
  Result<bool> write_chunk(std::string_view sha, uint64_t size, uint64_t offset, std::span<const uint8_t> bytes,
                           bool prove = false);
  // Makes `file` the blob's content (or deletes it when the blob is
  // present already). I/O errors.
  Result<void> settle(std::string_view sha, const std::filesystem::path& file);
  // Copies in a file known to hold the content. "INVALID.sha256"; I/O errors.
  Result<void> adopt(std::string_view sha, const std::filesystem::path& src);
  // A named copy (hard link, else a copy) of the content for other
  // programs. "INVALID.sha256", "NOT_FOUND.attachment_not_here",
  // "INVALID.file_name"; I/O errors.
  Result<std::filesystem::path> path(std::string_view sha, std::string_view name);
  // Deletes the blob's folder and partial file; failures are ignored.
  void remove(std::string_view sha);

 private:
  Result<void> ensure_dir(const std::filesystem::path& dir) const;
  Result<void> copy_to_new(const std::filesystem::path& src, const std::filesystem::path& dst) const;

  std::filesystem::path root_;
};

}  // namespace orvalin::store::attach
