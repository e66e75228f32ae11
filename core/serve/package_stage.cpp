/*
 * Brings a package file into the inbox of the session's store and then asks the session to import
 * it by hash. stage chooses the way by backend: Local and Hosted sessions copy the file directly
 * through import_into, and others upload it through send. Both ways return the file's SHA-256,
 * which is what import expects, so stage has to succeed before import can find the package.
 */
#include "core/serve/package_stage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "core/backup/package_archive.h"
#include "core/backup/package_inbox.h"
#include "core/protocol/request.h"
#include "core/attach/attach.h"
#include "core/store/export_report.h"
#include "engine/platform/fileutil.h"
#include "engine/platform/fs.h"

namespace orvalin::paket {

using error::Error;
using orvdb::val::Val;
namespace fsys = std::filesystem;

namespace {

Result<std::string> import_into(const fsys::path& inbox, const fsys::path& path) {
  store::attach::Blobs blobs(inbox);
  ORV_ASSIGN(auto imported, blobs.import_file(path));
  return std::move(imported.first);
}

Result<std::string> send(session::Session& session, const fsys::path& path) {
  // The whole file is hashed before anything is sent, because both the status request and each
  // chunk name the package by its hash.
  ORV_ASSIGN(std::string sha, store::attach::hash_file(path));
  struct stat st {};
  if (orvdb::platform::fs().stat(path.c_str(), &st) != 0) return fail(Error::io_errno(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  ORV_ASSIGN(Val status, session.execute(protocol::Request(protocol::req::PackageStatus{sha})));
  if (const Val* present = status.get("present"); present != nullptr && present->is_bool() && *present->if_bool())
    return sha;
  // A partial length that is missing or no number counts as 0, so the upload starts from the
  // beginning.
  uint64_t offset = store::attach::u64_field(status.get("partial")).value_or(0);

  auto fd = orvdb::fileutil::open_file(path.string(), O_RDONLY | O_CLOEXEC);
  if (!fd) return fail(Error(std::move(fd.error())));
  std::vector<uint8_t> buf(kStageChunk);
  for (;;) {
    size_t got = 0;
    // pread may return less than asked, so the buffer is filled until it is full or the file ends;
    // got is 0 only at the end of the file.
    while (got < buf.size()) {
      const ssize_t n = orvdb::platform::fs().pread(fd->get(), buf.data() + got, buf.size() - got,
                                                    static_cast<off_t>(offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::io_errno(errno));
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Ending before size means the file shrank after the stat. With offset equal to size, say 10
    // of 10, the empty chunk is still sent, since only a reply can report completion.
    if (got == 0 && offset < size) return fail(Error::msg("CONFLICT.package_source_changed"));
    protocol::req::PackageUpload up;
    up.sha256 = sha;
    up.size = size;
    up.offset = offset;
    up.data = export_::b64_encode(std::span<const uint8_t>(buf.data(), got));
    ORV_ASSIGN(Val reply, session.execute(protocol::Request(std::move(up))));
    if (const Val* done = reply.get("complete"); done != nullptr && done->is_bool() && *done->if_bool()) return sha;
    offset += got;
    // All bytes are sent and the server still lacks the package, so another round could add
    // nothing.
    if (offset >= size) return fail(Error::msg("CONFLICT.package_source_changed"));
  }
}

}  // namespace

Result<std::string> stage(session::Session& session, const fsys::path& path) {
  struct stat st {};
  if (orvdb::platform::fs().stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(file_not_found(path));
  auto& back = session.backend();
  if (auto* local = std::get_if<session::Session::Local>(&back))
    return import_into(store::paket::package_inbox(local->store), path);
  if (auto* hosted = std::get_if<session::Session::Hosted>(&back)) {
    // The path is copied out so that the lock is released before the file is copied, which may
    // take long.
    fsys::path inbox;
    {
      ORV_ASSIGN(auto held, hosted->shared->lock());
      inbox = store::paket::package_inbox(*held);
    }
    return import_into(inbox, path);
  }
  return send(session, path);
}

Result<Plan> import(session::Session& session, std::string_view sha256, const Target& target, bool dry_run) {
  protocol::req::PackageImport req;
  req.sha256 = std::string(sha256);
  req.realm = target.realm;
  req.u = target.u;
  req.name = target.name;
  req.dry_run = dry_run;
  ORV_ASSIGN(Val reply, session.execute(protocol::Request(std::move(req))));
  return Plan::from_val(reply);
}

}  // namespace orvalin::paket
