/*
 * Routes one request to the impl::run overload for its type: std::visit finds the type held, and
 * overload resolution picks the operation.
 */
#include "core/ops/dispatch.h"

#include <type_traits>
#include <variant>

#include "core/ops/ops_impl.h"
#include "core/store/store.h"

namespace orvalin::ops {

using error::Error;

Result<Outcome> execute_on_store(store::Store& s, const Ctx& ctx, protocol::Request request,
                                 std::optional<std::string> password_hash) {
  return std::visit(
      [&](auto& r) -> Result<Outcome> {
        using T = std::decay_t<decltype(r)>;
        // Decided at compile time, so these four types need no impl::run overload.
        if constexpr (std::is_same_v<T, protocol::req::Login> || std::is_same_v<T, protocol::req::Logout> ||
                      std::is_same_v<T, protocol::req::Wait> || std::is_same_v<T, protocol::req::Sessions>) {
          return fail(Error::msg("BAD_REQUEST.needs_server"));
        } else {
          return impl::run(s, ctx, std::move(r), password_hash);
        }
      },
      request.variant());
}

}  // namespace orvalin::ops
