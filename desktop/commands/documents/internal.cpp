#include "desktop/commands/documents/internal.h"

#include <utility>
#include <variant>

namespace orvalin::desktop::documents {

CmdError key_error(std::string_view key) { return e(error::Error::msg(key)); }

CmdResult<SessionGuard> lock_session(AppState& state) {
  auto s = lock(state.session);
  if (!s) return orvdb::unexpected(std::move(s.error()));
  if (!**s) return orvdb::unexpected(key_error("NOT_AVAILABLE.no_session"));
  return std::move(*s);
}

uint64_t reply_u64(const orvdb::val::Val& obj, std::string_view key) {
  const orvdb::val::Val* v = obj.get(key);
  if (v == nullptr) return 0;
  if (const int64_t* i = v->if_int(); i != nullptr && *i >= 0) return static_cast<uint64_t>(*i);
  if (v->is_bigint()) {
    if (std::optional<orvdb::nat::Nat> n = v->as_nat()) return n->to_u64().value_or(0);
  }
  return 0;
}

std::optional<std::string> reply_text(const orvdb::val::Val& obj, std::string_view key) {
  const orvdb::val::Val* v = obj.get(key);
  if (v == nullptr || !v->is_str()) return std::nullopt;
  return *v->if_str();
}

store::Store* mirror_kind_store(session::Session& s) {
  auto* local = std::get_if<session::Session::Local>(&s.backend());
  if (local == nullptr || local->store.role() != store::StoreRole::mirror) return nullptr;
  return &local->store;
}

}  // namespace orvalin::desktop::documents
