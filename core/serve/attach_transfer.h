// The client side of attachment transfer: chunked, resumable upload of a
// blob to the other side of a session and download into the local blob
// store, and the queue of uploads that wait for a connection (a JSON file in
// the connection's folder). Runs on the calling thread, one request at a
// time; the queue file belongs to the one client using that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/docs/front.h"
#include "core/attach/attach.h"

namespace orvalin::store::attach {

// Sends the blob unless the other side has it, resuming at its "partial".
// "INVALID.local_attachment_short"; session and local read errors.
Result<void> upload(docs::Front& session, const Blobs& blobs, std::string_view sha256, uint64_t size);
// Fetches the record's content into the local blob store, resuming at the
// local partial file. "BAD_REQUEST.no_more_chunks", Base64 and write_chunk
// errors ("CONFLICT.checksum"); session errors.
Result<void> download(docs::Front& session, Blobs& blobs, uint64_t realm, uint64_t u, const Attachment& record);

struct PendingAttach {
  uint64_t realm = 0;
  uint64_t u = 0;
  std::optional<uint64_t> anchor;  // 0 counts as absent
  std::string name;
  std::string sha256;
  uint64_t size = 0;
  uint64_t ts_ms = 0;

  bool same_as(uint64_t realm, uint64_t u, std::optional<uint64_t> anchor, std::string_view name,
               std::string_view sha256) const;
  friend bool operator==(const PendingAttach&, const PendingAttach&) = default;
};

struct UploadError {
  std::string name;
  uint64_t realm = 0;
  uint64_t u = 0;
  error::ErrorInfo error;
};

struct Flushed {
  std::vector<PendingAttach> existing;
  std::vector<UploadError> errors;
  uint64_t sent = 0;
};

// The queue file ("anhaenge-ausstehend.json" in the connection's folder).
class Pending {
 public:
  explicit Pending(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& file() const noexcept { return file_; }

  // Unreadable, not JSON or not an array: empty.
  std::vector<PendingAttach> list() const;
  // The queued equal upload (nothing written), or none when appended.
  Result<std::optional<PendingAttach>> push(const PendingAttach& entry);
  // Takes out the first entry equal in every field.
  Result<void> remove(const PendingAttach& entry);
  // Written beside the file with the extension "part", then renamed over it.
  Result<void> save(const std::vector<PendingAttach>& entries);
  // Uploads and adds every queued entry; failures stay queued.
  Flushed flush(docs::Front& session, const Blobs& blobs);

 private:
  std::filesystem::path file_;
};

}  // namespace orvalin::store::attach
