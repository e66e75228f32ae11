#include "engine/platform/footprint.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace orvdb::limiter::footprint {
namespace {

// The value of a "Name:   1234 kB" line, in bytes.
std::optional<uint64_t> field_kb(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    size_t i = name.size() + 1;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return std::nullopt;
    uint64_t v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
      if (v > (~uint64_t{0} - 9) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    if (v > (~uint64_t{0}) / 1024) return std::nullopt;
    return v * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> from_proc_status(std::string_view text) {
  if (auto anon = field_kb(text, "RssAnon")) {
    uint64_t swap = field_kb(text, "VmSwap").value_or(0);
    return *anon + swap;
  }
  return field_kb(text, "VmRSS");
}

std::optional<uint64_t> footprint() {
  int fd;
  do {
    fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // The file is a few KiB; one buffer on the stack avoids allocating per tick.
  char buf[16384];
  size_t len = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == sizeof buf) break;
  }
  ::close(fd);
  if (len == 0) return std::nullopt;
  return from_proc_status(std::string_view(buf, len));
}

std::optional<uint64_t> phys_ram() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::nullopt;
  unsigned __int128 b = static_cast<unsigned __int128>(pages) * static_cast<unsigned __int128>(page);
  if (b > ~uint64_t{0}) return ~uint64_t{0};
  return static_cast<uint64_t>(b);
}

std::optional<uint64_t> ram_cap() { return std::nullopt; }

}  // namespace orvdb::limiter::footprint
