/*
 * Looks up one field of a reply at a time and checks its type before reading it.
 */
#include "desktop/core/reply_fields.h"

namespace orvalin::desktop {

using orvdb::val::Val;

uint64_t reply_u64(const Val& reply, std::string_view key, uint64_t fallback) {
  const Val* v = reply.get(key);
  if (v == nullptr) return fallback;
  // A negative number gives the fallback; a cast would turn -1 into 2^64 - 1.
  if (const int64_t* i = v->if_int()) return *i >= 0 ? static_cast<uint64_t>(*i) : fallback;
  // Values from 2^63 on exceed int64_t and are read here; 2^64 no longer fits and gives the
  // fallback.
  if (const orvdb::big::BigInt* b = v->if_bigint()) return b->fits_u64() ? b->to_u64() : fallback;
  return fallback;
}

bool reply_truth(const Val& reply, std::string_view key) {
  const Val* v = reply.get(key);
  return v != nullptr && v->is_truthy();
}

std::optional<std::string> reply_text(const Val& reply, std::string_view key) {
  const Val* v = reply.get(key);
  if (v == nullptr || !v->is_str()) return std::nullopt;
  return *v->if_str();
}

}  // namespace orvalin::desktop
