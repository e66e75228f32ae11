#include "engine/platform/footprint.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "engine/platform/fileutil.h"

namespace orvdb::limiter::footprint {
namespace {

// A cgroup path line or a limit: far below this.
constexpr uint64_t kMaxCgroupFileBytes = 65536;

// The next line of `text` from `at` (without its newline), advancing `at`;
// none at the end.
std::optional<std::string_view> next_line(std::string_view text, size_t& at) {
  if (at >= text.size()) return std::nullopt;
  size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(at, end - at);
  at = end + 1;
  return line;
}

// The value of a "Name:   1234 kB" line, in bytes.
std::optional<uint64_t> field_kb(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (auto next = next_line(text, at)) {
    std::string_view line = *next;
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

std::optional<uint64_t> ram_cap() { return cgroup_memory_max(""); }

namespace {

// A "memory.max" value: decimal bytes; anything else (also "max") is none.
std::optional<uint64_t> limit_value(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (~uint64_t{0} - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

// The path of the "0::" line, or none.
std::optional<std::string> v2_path(std::string_view text) {
  size_t at = 0;
  while (auto line = next_line(text, at))
    if (line->substr(0, 3) == "0::") return std::string(line->substr(3));
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> cgroup_memory_max(const std::string& root) {
  auto self = fileutil::read_file(root + "/proc/self/cgroup", kMaxCgroupFileBytes);
  if (!self) return std::nullopt;
  auto path = v2_path(*self);
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  // The components below the mount, each checked: a cgroup outside this
  // namespace shows as "/.." and its limits are not visible here.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path->size()) {
    size_t slash = path->find('/', i);
    if (slash == std::string::npos) slash = path->size();
    std::string part = path->substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(std::move(part));
  }
  std::optional<uint64_t> best;
  for (size_t depth = parts.size() + 1; depth-- > 0;) {
    std::string dir = root + "/sys/fs/cgroup";
    for (size_t k = 0; k < depth; ++k) dir += "/" + parts[k];
    auto text = fileutil::read_file(dir + "/memory.max", kMaxCgroupFileBytes);
    if (!text) continue;
    if (auto v = limit_value(*text); v && (!best || *v < *best)) best = v;
  }
  return best;
}

}  // namespace orvdb::limiter::footprint
