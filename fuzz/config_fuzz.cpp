// The engine configuration reader on arbitrary text: it either yields a
// record that satisfies every range check, or one Value error with a known
// form; it never crashes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/limiter/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = orvdb::config::Config::from_toml_str(text);
  if (r) {
    if (r->limiter.check()) std::abort();
    if (r->index.crisis_ratio < r->index.rebuild_ratio) std::abort();
    if (r->database.db_max_size_bytes < 65536) std::abort();
    if (r->source) std::abort();
  } else {
    const std::string m = r.error().to_string();
    if (r.error().kind() != orvdb::error::Kind::Value) std::abort();
    if (m.rfind("orvdb_config.toml: ", 0) != 0 && m != "durability must be 'fsync' or 'full'") std::abort();
  }
  return 0;
}
