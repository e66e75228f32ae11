/*
 * Translates between durability settings and the enum; parsing folds only ASCII letters, accepts
 * several spellings for a mode, and the name given back parses to the same mode again.
 */
#include "engine/platform/durability.h"

#include <string>

namespace orvdb::platform {

Result<Durability> parse_durability(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (s == "fsync" || s == "normal" || s == "default") return Durability::Fsync;
  if (s == "full" || s == "fullfsync") return Durability::Full;
  return fail(error::Kind::Value, "durability must be 'fsync' or 'full'");
}

const char* durability_name(Durability d) noexcept { return d == Durability::Full ? "full" : "fsync"; }

}  // namespace orvdb::platform
