/*
 * Opens, creates and lists folders by descriptor; make_folder ends in open_folder, so a folder it
 * made or found passes the same check for links, and system-call failures become errors with the
 * OS number and the path.
 */
#include "engine/platform/folder.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>

#include "engine/platform/fs.h"

namespace orvdb::platform {

namespace {

error::Error io_at(int err, std::string_view path) {
  return error::Error::io_path(error::IoError::from_errno(err), std::string(path));
}

}  // namespace

Result<fileutil::Fd> open_folder(std::string_view path) {
  std::string p(path);
  int fd;
  do {
    fd = fs().open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(io_at(errno, path));
  return fileutil::Fd(fd);
}

Result<fileutil::Fd> make_folder(std::string_view path) {
  std::string p(path);
  if (auto made = fileutil::create_dirs(p, 0700); !made) return fail(std::move(made).error().at_path(p));
  return open_folder(path);
}

// Opening "." afresh, unlike dup, gives a read position apart from dirfd's, so each call lists
// from the first entry.
Result<std::vector<std::string>> folder_names(int dirfd, std::string_view path) {
  // A descriptor of its own: closedir closes what fdopendir was given.
  int fd = fs().openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fail(io_at(errno, path));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // close may overwrite errno, so it is kept first.
    int e = errno;
    fs().close(fd);
    return fail(io_at(e, path));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err) return fail(io_at(err, path));
  return names;
}

}  // namespace orvdb::platform
