// The limiter log's tail reader and line parser on arbitrary bytes. The
// first byte picks a chunk size; whatever the chunk size, reading the whole
// tail (no cut-off) must find the same lines as reading it in one piece, and
// every line the parser accepts must carry a timestamp that reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/health/health.h"

using orvalin::health::LogLine;
using orvalin::health::Tail;

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

Tail tail(std::string_view file, size_t chunk) {
  return orvalin::health::read_tail(
      file.size(),
      [file](uint64_t at, char* buf, size_t n) -> std::optional<size_t> {
        if (at > file.size()) die("read past the end");
        const size_t take = std::min(n, file.size() - static_cast<size_t>(at));
        file.copy(buf, take, static_cast<size_t>(at));
        return take;
      },
      INT64_MIN, INT64_MIN, chunk);
}

// Independent of the order: chunks are read from the end backwards.
uint64_t digest(const Tail& t) {
  uint64_t sum = t.lines.size();
  for (const LogLine& l : t.lines) {
    uint64_t h = static_cast<uint64_t>(l.ts_ms) * 1000003 + static_cast<uint64_t>(l.pid) * 31 + l.db.size();
    for (const auto& [name, value] : l.counters) h = h * 31 + value + name.size();
    sum += h * 0x9e3779b97f4a7c15ULL;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Tail whole = tail(file, file.size() + 1);
  const Tail pieces = tail(file, chunk);
  if (whole.failed || pieces.failed) die("an in-memory read failed");
  if (digest(whole) != digest(pieces)) die("chunked reading found other lines");
  for (const LogLine& l : whole.lines) {
    if (l.ts_ms == INT64_MIN) die("impossible timestamp");
  }
  (void)orvalin::health::parse_line(file);
  (void)orvalin::health::parse_date(file);
  (void)orvalin::health::parse_timestamp(file);
  return 0;
}
