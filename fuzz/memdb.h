// A database handle for fuzz targets over an anonymous memory file that
// holds a given image, so that every input runs against its own file and
// nothing reaches the disk.
//
// The handle has no lock and the default configuration; its path names a
// folder that does not exist. The image goes straight into the file: the
// storage's write buffer would reserve 8 MiB per input.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/limiter/config.h"
#include "engine/platform/platform.h"
#include "engine/schema/db.h"
#include "engine/storage/format.h"
#include "engine/storage/storage.h"

namespace orvfuzz {

// Null when the memory file cannot be made or written. `name` names the
// memory file and the handle's path ("/nonexistent/<name>.orvdb").
inline std::unique_ptr<orvdb::db::Db> memory_handle(const std::vector<uint8_t>& file, const char* name) {
  using namespace orvdb;
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  size_t done = 0;
  while (done < file.size()) {
    ssize_t n = ::pwrite(fd, file.data() + done, file.size() - done, static_cast<off_t>(done));
    if (n <= 0) {
      ::close(fd);
      return nullptr;
    }
    done += static_cast<size_t>(n);
  }
  storage::Storage st(fd, file.size(), platform::Durability::Fsync, false);
  const std::string path = "/nonexistent/" + std::string(name) + ".orvdb";
  return std::make_unique<db::Db>(path, std::move(st), platform::DbLock::none(path), config::Config{},
                                  db::OpenOptions{});
}

// Replaces the 4 bytes after the first `pos` bytes with the CRC-32C seal of
// those bytes, so a mutated prefix still reaches the decoder behind it.
inline void reseal_prefix(std::vector<uint8_t>& payload, size_t pos) {
  std::vector<uint8_t> prefix(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(pos));
  orvdb::format::seal_prefix(prefix);
  std::copy(prefix.begin() + static_cast<ptrdiff_t>(pos), prefix.end(), payload.begin() + static_cast<ptrdiff_t>(pos));
}

// A property a target checks does not hold: report and stop.
[[noreturn]] inline void broken(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

}  // namespace orvfuzz
