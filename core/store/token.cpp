/*
 * Converts token kinds to their stored words and back; parse accepts just the two words name()
 * returns, compared exactly.
 */
#include "core/store/token.h"

namespace orvalin::token {

Result<TokenKind> TokenKind::parse(std::string_view text) {
  if (text == "session") return TokenKind(session);
  if (text == "access") return TokenKind(access);
  return fail(error::Error::msg("INVALID.token_kind", {{"kind", std::string(text)}}));
}

std::string_view TokenKind::name() const noexcept { return v_ == session ? "session" : "access"; }

}  // namespace orvalin::token
